/*
 * Sets up the HTTP/2 directives with their defaults and limits, and the "http2" variable. While
 * the configuration is read, a setter from the command table stores the value in a main, server or
 * location structure, and an attached post handler then checks or rewrites it in place. The init
 * and merge functions run afterwards and fill what was left unset from the outer level or from a
 * default, without calling a post handler. A default must therefore be written in the form that
 * its post handler would leave behind.
 */
#include <hlv_http_v2.h>


static hlv_int_t hlv_http_v2_add_variables(hlv_conf_t *cf);
static hlv_int_t hlv_http_v2_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);
static hlv_int_t hlv_http_v2_module_init(hlv_cycle_t *cycle);

static void *hlv_http_v2_create_main_conf(hlv_conf_t *cf);
static char *hlv_http_v2_init_main_conf(hlv_conf_t *cf, void *conf);
static void *hlv_http_v2_create_srv_conf(hlv_conf_t *cf);
static char *hlv_http_v2_merge_srv_conf(hlv_conf_t *cf, void *parent,
    void *child);
static void *hlv_http_v2_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_v2_merge_loc_conf(hlv_conf_t *cf, void *parent,
    void *child);

static char *hlv_http_v2_push(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);

static char *hlv_http_v2_recv_buffer_size(hlv_conf_t *cf, void *post,
    void *data);
static char *hlv_http_v2_pool_size(hlv_conf_t *cf, void *post, void *data);
static char *hlv_http_v2_preread_size(hlv_conf_t *cf, void *post, void *data);
static char *hlv_http_v2_streams_index_mask(hlv_conf_t *cf, void *post,
    void *data);
static char *hlv_http_v2_chunk_size(hlv_conf_t *cf, void *post, void *data);
static char *hlv_http_v2_obsolete(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


// The smallest accepted http2_pool_size. It is itself a multiple of the alignment, 7 * 16 = 112,
// so it passes both tests in hlv_http_v2_pool_size().
#define HLV_HTTP_V2_MIN_POOL_SIZE  112
#define HLV_HTTP_V2_POOL_ALIGN     16


// These wrap the check functions so that the command table can refer to them through .post. A
// check gets the address of the stored value, so it can change the value as well as refuse it.
static hlv_conf_post_t  hlv_http_v2_recv_buffer_size_post =
    { hlv_http_v2_recv_buffer_size };
static hlv_conf_post_t  hlv_http_v2_pool_size_post =
    { hlv_http_v2_pool_size };
static hlv_conf_post_t  hlv_http_v2_preread_size_post =
    { hlv_http_v2_preread_size };
static hlv_conf_post_t  hlv_http_v2_streams_index_mask_post =
    { hlv_http_v2_streams_index_mask };
static hlv_conf_post_t  hlv_http_v2_chunk_size_post =
    { hlv_http_v2_chunk_size };


/* the obsolete directives and the ones that replace them */
static hlv_str_t  hlv_http_v2_keepalive_requests =
    hlv_string("keepalive_requests");
static hlv_str_t  hlv_http_v2_large_client_header_buffers =
    hlv_string("large_client_header_buffers");
static hlv_str_t  hlv_http_v2_client_header_timeout =
    hlv_string("client_header_timeout");
static hlv_str_t  hlv_http_v2_keepalive_timeout =
    hlv_string("keepalive_timeout");


// .conf picks the structure and .offset the field in it, and the two must agree, because the slot
// setters write through a bare offset that no type check covers. The obsolete entries have
// neither, as their handler stores nothing, and their .post is the name of a replacement
// directive, not a check. http2_push has no .offset because its handler works on two fields. The
// null command ends the table and must stay last.
static hlv_command_t  hlv_http_v2_commands[] = {

    { .name = hlv_string("http2_recv_buffer_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_size_slot,
      .conf = HLV_HTTP_MAIN_CONF_OFFSET,
      .offset = offsetof(hlv_http_v2_main_conf_t, recv_buffer_size),
      .post = &hlv_http_v2_recv_buffer_size_post },

    { .name = hlv_string("http2_pool_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_size_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_v2_srv_conf_t, pool_size),
      .post = &hlv_http_v2_pool_size_post },

    { .name = hlv_string("http2_max_concurrent_streams"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_v2_srv_conf_t, concurrent_streams) },

    { .name = hlv_string("http2_max_concurrent_pushes"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_v2_srv_conf_t, concurrent_pushes) },

    { .name = hlv_string("http2_max_requests"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_v2_obsolete,
      .post = &hlv_http_v2_keepalive_requests },

    { .name = hlv_string("http2_max_field_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_v2_obsolete,
      .post = &hlv_http_v2_large_client_header_buffers },

    { .name = hlv_string("http2_max_header_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_v2_obsolete,
      .post = &hlv_http_v2_large_client_header_buffers },

    { .name = hlv_string("http2_body_preread_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_size_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_v2_srv_conf_t, preread_size),
      .post = &hlv_http_v2_preread_size_post },

    { .name = hlv_string("http2_streams_index_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_v2_srv_conf_t, streams_index_mask),
      .post = &hlv_http_v2_streams_index_mask_post },

    { .name = hlv_string("http2_recv_timeout"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_v2_obsolete,
      .post = &hlv_http_v2_client_header_timeout },

    { .name = hlv_string("http2_idle_timeout"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_v2_obsolete,
      .post = &hlv_http_v2_keepalive_timeout },

    { .name = hlv_string("http2_chunk_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_size_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_v2_loc_conf_t, chunk_size),
      .post = &hlv_http_v2_chunk_size_post },

    { .name = hlv_string("http2_push_preload"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_v2_loc_conf_t, push_preload) },

    { .name = hlv_string("http2_push"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_v2_push,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    hlv_null_command
};


// A field added to one of the structures also needs a line in the matching init or merge function,
// or it keeps its unset value at run time. The main level has an init function instead of a merge,
// as there is no outer level to inherit from.
static hlv_http_module_t  hlv_http_v2_module_ctx = {
    .preconfiguration = hlv_http_v2_add_variables,
    .postconfiguration = NULL,
    .create_main_conf = hlv_http_v2_create_main_conf,
    .init_main_conf = hlv_http_v2_init_main_conf,
    .create_srv_conf = hlv_http_v2_create_srv_conf,
    .merge_srv_conf = hlv_http_v2_merge_srv_conf,
    .create_loc_conf = hlv_http_v2_create_loc_conf,
    .merge_loc_conf = hlv_http_v2_merge_loc_conf,
};


// The address of this object also identifies the module when its settings are looked up, as the
// frame reader does to get preread_size.
hlv_module_t  hlv_http_v2_module = {
    .ctx = &hlv_http_v2_module_ctx,
    .commands = hlv_http_v2_commands,
    .type = HLV_HTTP_MODULE,
    .init_module = hlv_http_v2_module_init,
};


static hlv_http_variable_t  hlv_http_v2_vars[] = {
    { hlv_string("http2"), NULL, hlv_http_v2_variable, 0, 0, 0 },
    hlv_http_null_variable
};


static hlv_int_t
hlv_http_v2_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_v2_vars);
}


// Gives "h2" over TLS, "h2c" without it, and an empty string for a request that has no HTTP/2
// stream.
static hlv_int_t
hlv_http_v2_variable(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    (void) data;

    // Set ahead of the branches because all three results count as found, the empty one too. The
    // protocol of a request does not change, so the value may be cached.
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    if (r->stream == NULL) {
        v->len = 0;
        v->data = (u_char *) "";
        return HLV_OK;
    }

    // The first connection is the HTTP/2 one and the second is the client connection beneath it,
    // which carries the TLS state.
    if (r->stream->connection->connection->ssl) {
        v->len = sizeof("h2") - 1;
        v->data = (u_char *) "h2";

    } else {
        v->len = sizeof("h2c") - 1;
        v->data = (u_char *) "h2c";
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_v2_module_init(hlv_cycle_t *cycle)
{
    (void) cycle;

    return HLV_OK;
}


// The init and merge functions replace a field just when it still holds the unset marker, so new
// structures have to start out with that marker and not with a usable number.
static void *
hlv_http_v2_create_main_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_v2_main_conf_t>(cf->pool);
}


static char *
hlv_http_v2_init_main_conf(hlv_conf_t *cf, void *conf)
{
    auto  *h2mcf = static_cast<hlv_http_v2_main_conf_t *>(conf);

    (void) cf;

    hlv_conf_init_size_value(h2mcf->recv_buffer_size, 256 * 1024);

    return HLV_CONF_OK;
}


static void *
hlv_http_v2_create_srv_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_v2_srv_conf_t>(cf->pool);
}


// The server's own value wins, then the one from the http level, then the default. With 8k set for
// the pool at the http level and nothing in the server, the result is 8192; with neither it is
// 4096.
static char *
hlv_http_v2_merge_srv_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_v2_srv_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_v2_srv_conf_t *>(child);

    (void) cf;

    hlv_conf_merge_size_value(conf->pool_size, prev->pool_size, 4096);
    hlv_conf_merge_uint_value(conf->concurrent_streams,
                              prev->concurrent_streams, 128);
    hlv_conf_merge_uint_value(conf->concurrent_pushes,
                              prev->concurrent_pushes, 10);
    hlv_conf_merge_size_value(conf->preread_size, prev->preread_size, 65536);
    // This field holds a mask, not a size: 31 is what the post handler would have made of 32. An
    // inherited value has been converted already and must not be reduced again.
    hlv_conf_merge_uint_value(conf->streams_index_mask,
                              prev->streams_index_mask, 32 - 1);

    return HLV_CONF_OK;
}


static void *
hlv_http_v2_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_v2_loc_conf_t>(cf->pool);
}


static char *
hlv_http_v2_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_v2_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_v2_loc_conf_t *>(child);

    (void) cf;

    hlv_conf_merge_size_value(conf->chunk_size, prev->chunk_size, 8 * 1024);

    // push has three states: unset, 0 after "off", and 1 after a URI. It is settled first because
    // the inheritance of the list below depends on it.
    hlv_conf_merge_value(conf->push, prev->push, 1);

    // A list is inherited whole, and just when this level has none; two lists are not joined. With
    // /a.css in the server and /b.js in a location, that location pushes /b.js alone. After "off"
    // the list stays NULL. The inherited array is shared with the outer level, so it must not be
    // added to here.
    if (conf->push && conf->pushes == NULL) {
        conf->pushes = prev->pushes;
    }

    hlv_conf_merge_value(conf->push_preload, prev->push_preload, 0);

    return HLV_CONF_OK;
}


// Takes either "off" or a URI, and may be repeated to add more URIs. The two forms exclude each
// other within one level, whichever comes first. A returned text is the error message;
// HLV_CONF_ERROR stands for a failed allocation or compilation.
static char *
hlv_http_v2_push(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                              *h2lcf =
                                          static_cast<hlv_http_v2_loc_conf_t *>(conf);
    hlv_str_t                         *value;
    hlv_http_complex_value_t          *cv;
    hlv_http_compile_complex_value_t   ccv;

    (void) cmd;

    // Element 0 is the directive's own name, so the argument is element 1, which HLV_CONF_TAKE1
    // guarantees to exist.
    value = static_cast<hlv_str_t *>(cf->args->elts);

    if (hlv_strcmp(value[1].data, "off") == 0) {

        if (h2lcf->pushes) {
            return (char *) "\"off\" parameter cannot be used with URI";
        }

        // push is still unset at the first "off", so a zero here comes from an earlier one at the
        // same level.
        if (h2lcf->push == 0) {
            return (char *) "is duplicate";
        }

        h2lcf->push = 0;
        return HLV_CONF_OK;
    }

    if (h2lcf->push == 0) {
        return (char *) "URI cannot be used with \"off\" parameter";
    }

    h2lcf->push = 1;

    // The array is created with the first URI, so that a NULL list keeps meaning that this level
    // named none, which the merge relies on. One element is just the starting size.
    if (h2lcf->pushes == NULL) {
        h2lcf->pushes = hlv_array_create(cf->pool, 1,
                                         sizeof(hlv_http_complex_value_t));
        if (h2lcf->pushes == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    // The URI is compiled straight into the array slot. The slot has to be filled before another
    // push, which may move the elements.
    cv = static_cast<hlv_http_complex_value_t *>(
             hlv_array_push(h2lcf->pushes));
    if (cv == NULL) {
        return HLV_CONF_ERROR;
    }

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = cv;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// The limit itself is refused: with 16 bytes for each part, 32 would leave no room for a read, and
// 33 is the smallest value that passes.
static char *
hlv_http_v2_recv_buffer_size(hlv_conf_t *cf, void *post, void *data)
{
    size_t  *sp = static_cast<size_t *>(data);

    (void) cf;
    (void) post;

    /* a read goes behind up to 16 carried-over bytes and keeps 16 spare */
    if (*sp <= 2 * HLV_HTTP_V2_STATE_BUFFER_SIZE) {
        return (char *) "value is too small";
    }

    return HLV_CONF_OK;
}


// For example, 100 is below the minimum, 120 is refused because 120 % 16 = 8, and 128 passes.
static char *
hlv_http_v2_pool_size(hlv_conf_t *cf, void *post, void *data)
{
    size_t  *sp = static_cast<size_t *>(data);

    (void) post;

    if (*sp < HLV_HTTP_V2_MIN_POOL_SIZE) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "the pool size must be no less than %uz",
                           (size_t) HLV_HTTP_V2_MIN_POOL_SIZE);
        return HLV_CONF_ERROR;
    }

    if (*sp % HLV_HTTP_V2_POOL_ALIGN) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "the pool size must be a multiple of %uz",
                           (size_t) HLV_HTTP_V2_POOL_ALIGN);
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


static char *
hlv_http_v2_preread_size(hlv_conf_t *cf, void *post, void *data)
{
    size_t  *sp = static_cast<size_t *>(data);

    (void) post;

    if (*sp > HLV_HTTP_V2_MAX_WINDOW) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "the maximum body preread buffer size is %uz",
                           (size_t) HLV_HTTP_V2_MAX_WINDOW);
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Replaces the configured number of index slots by a mask in the same field. A power of two shares
// no bit with the number below it: 32 & 31 = 0, so 32 is accepted and 31 stored, while 24 & 23 =
// 16 is refused.
static char *
hlv_http_v2_streams_index_mask(hlv_conf_t *cf, void *post, void *data)
{
    hlv_uint_t  *np = static_cast<hlv_uint_t *>(data);
    hlv_uint_t   mask;

    (void) cf;
    (void) post;

    mask = *np - 1;

    // Zero needs its own test: 0 - 1 wraps to all ones and 0 & mask is 0, which would pass as a
    // power of two. One is accepted and gives the mask 0.
    if (*np == 0 || (*np & mask)) {
        return (char *) "must be a power of two";
    }

    *np = mask;

    return HLV_CONF_OK;
}


// Zero is an error, but a value above the largest frame size is lowered without a message, since
// one DATA frame cannot carry more.
static char *
hlv_http_v2_chunk_size(hlv_conf_t *cf, void *post, void *data)
{
    size_t  *sp = static_cast<size_t *>(data);

    (void) post;

    if (*sp == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "the http2 chunk size cannot be zero");
        return HLV_CONF_ERROR;
    }

    if (*sp > HLV_HTTP_V2_MAX_FRAME_SIZE) {
        *sp = HLV_HTTP_V2_MAX_FRAME_SIZE;
    }

    return HLV_CONF_OK;
}


// The argument is neither checked nor stored, so an old configuration still loads and just draws a
// warning.
static char *
hlv_http_v2_obsolete(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    // A command that uses this setter must point .post at an hlv_str_t; the cast would misread a
    // regular post structure.
    auto  *instead = static_cast<hlv_str_t *>(cmd->post);

    (void) conf;

    hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                       "the \"%V\" directive is obsolete, "
                       "use the \"%V\" directive instead",
                       &cmd->name, instead);

    return HLV_CONF_OK;
}
