/*
 * A uwsgi application server as the content handler: one packet of
 * 16-bit length-prefixed CGI variables and the raw uwsgi_string, then the
 * body; the response is plain HTTP.
 *
 *     location / { uwsgi_param PATH_INFO $uri; uwsgi_pass 127.0.0.1:3031; }
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_cgi.h>


typedef struct {
    hlv_http_upstream_conf_t         upstream;
    hlv_http_upstream_ssl_conf_t     ssl;
    hlv_http_cgi_conf_t              cgi;

    hlv_str_t                        uwsgi_string{};
    hlv_uint_t                       modifier1 = HLV_CONF_UNSET_UINT;
    hlv_uint_t                       modifier2 = HLV_CONF_UNSET_UINT;
} hlv_http_uwsgi_loc_conf_t;

static_assert(offsetof(hlv_http_uwsgi_loc_conf_t, cgi)
              == offsetof(hlv_http_cgi_loc_conf_t, cgi),
              "the settings start as every gateway's do");


#define HLV_HTTP_UWSGI_MAX  65535


static hlv_conf_num_bounds_t  hlv_http_uwsgi_modifier_bounds = {
    hlv_conf_check_num_bounds, 0, 255
};


static size_t
hlv_http_uwsgi_pair_size(size_t n, size_t v)
{
    return 2 + n + 2 + v;
}


static u_char *
hlv_http_uwsgi_size16(u_char *p, size_t n)
{
    *p++ = (u_char) (n & 0xff);
    *p++ = (u_char) ((n >> 8) & 0xff);

    return p;
}


static u_char *
hlv_http_uwsgi_pair_name(u_char *p, size_t n, size_t v)
{
    (void) v;
    return hlv_http_uwsgi_size16(p, n);
}


static u_char *
hlv_http_uwsgi_pair_end(u_char *p)
{
    return p;
}


static const hlv_http_cgi_encoder_t  hlv_http_uwsgi_encoder = {
    hlv_http_uwsgi_pair_size,
    hlv_http_uwsgi_pair_name,
    hlv_http_uwsgi_size16,
    hlv_http_uwsgi_pair_end
};


static hlv_http_uwsgi_loc_conf_t *
hlv_http_uwsgi_conf(hlv_http_request_t *r)
{
    return hlv_http_get_module_loc_conf<hlv_http_uwsgi_loc_conf_t>(
               r, hlv_http_uwsgi_module);
}


static hlv_int_t
hlv_http_uwsgi_create_request(hlv_http_request_t *r)
{
    size_t                      len;
    u_char                     *p;
    hlv_buf_t                  *b;
    hlv_chain_t                *cl;
    hlv_http_cgi_t              cgi{};
    hlv_http_upstream_t        *u = r->upstream;
    hlv_http_uwsgi_loc_conf_t  *uwcf = hlv_http_uwsgi_conf(r);

    cgi.request = r;
    cgi.params = u->cacheable ? &uwcf->cgi.params_cache : &uwcf->cgi.params;
    cgi.encoder = &hlv_http_uwsgi_encoder;
    cgi.headers = uwcf->upstream.pass_request_headers;

    if (hlv_http_cgi_size(&cgi, &len) != HLV_OK) {
        return HLV_ERROR;
    }

    len += uwcf->uwsgi_string.len;

    if (len > HLV_HTTP_UWSGI_MAX) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "uwsgi request is too big: %uz", len);
        return HLV_ERROR;
    }

    b = hlv_create_temp_buf(r->pool, len + 4);
    cl = hlv_alloc_chain_link(r->pool);
    if (b == NULL || cl == NULL) {
        return HLV_ERROR;
    }

    cl->buf = b;

    p = b->last;

    *p++ = (u_char) uwcf->modifier1;
    p = hlv_http_uwsgi_size16(p, len);
    *p++ = (u_char) uwcf->modifier2;

    p = hlv_http_cgi_write(&cgi, p);

    b->last = hlv_cpymem(p, uwcf->uwsgi_string.data, uwcf->uwsgi_string.len);
    b->flush = 1;

    if (r->request_body_no_buffering || !uwcf->upstream.pass_request_body) {
        u->request_bufs = cl;
        cl->next = NULL;
        return HLV_OK;
    }

    return hlv_http_upstream_link_body(r, cl);
}


static hlv_int_t
hlv_http_uwsgi_process_header(hlv_http_request_t *r)
{
    return hlv_http_cgi_process_header(r,
               hlv_http_get_ctx<hlv_http_cgi_ctx_t>(r, hlv_http_uwsgi_module));
}


static hlv_int_t
hlv_http_uwsgi_reinit_request(hlv_http_request_t *r)
{
    hlv_http_cgi_reinit(r,
        hlv_http_get_ctx<hlv_http_cgi_ctx_t>(r, hlv_http_uwsgi_module));

    return HLV_OK;
}


/* the scheme before a script's address: uwsgi:// or suwsgi:// (TLS); a
 * literal address has the location's */
static size_t
hlv_http_uwsgi_scheme(hlv_http_request_t *r, hlv_str_t *url)
{
    hlv_http_upstream_t  *u = r->upstream;

    if (url == NULL) {
        u->ssl = hlv_http_uwsgi_conf(r)->ssl.ssl;

        if (u->ssl) {
            hlv_str_set(&u->schema, "suwsgi://");

        } else {
            hlv_str_set(&u->schema, "uwsgi://");
        }

        return 0;
    }

    if (url->len > 8
        && hlv_strncasecmp(url->data, (u_char *) "uwsgi://", 8) == 0)
    {
        u->schema.len = 8;
        u->schema.data = url->data;
        return 8;
    }

    if (url->len > 9
        && hlv_strncasecmp(url->data, (u_char *) "suwsgi://", 9) == 0)
    {
        u->ssl = 1;
        u->schema.len = 9;
        u->schema.data = url->data;
        return 9;
    }

    hlv_str_set(&u->schema, "uwsgi://");

    return 0;
}


static const hlv_http_cgi_gateway_t  hlv_http_uwsgi_gateway = {
    .module = &hlv_http_uwsgi_module,
    .scheme = hlv_http_uwsgi_scheme,
    .schema = "uwsgi://",
    .ctx_size = sizeof(hlv_http_cgi_ctx_t),
    .create_request = hlv_http_uwsgi_create_request,
    .reinit_request = hlv_http_uwsgi_reinit_request,
    .process_header = hlv_http_uwsgi_process_header,
    .input_filter_init = hlv_http_cgi_input_filter_init,
    .input_filter = hlv_http_upstream_non_buffered_filter,
    .pipe_input_filter = hlv_event_pipe_copy_input_filter,
    .stream_chunked = 0,
};


static hlv_int_t
hlv_http_uwsgi_handler(hlv_http_request_t *r)
{
    return hlv_http_cgi_handler(r, &hlv_http_uwsgi_gateway);
}


static char *
hlv_http_uwsgi_pass(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    size_t                      skip;
    hlv_str_t                  *value;
    hlv_http_uwsgi_loc_conf_t  *uwcf;

    (void) cmd;

    uwcf = static_cast<hlv_http_uwsgi_loc_conf_t *>(conf);

    value = hlv_array_elts<hlv_str_t>(cf->args);

    skip = 0;

    if (hlv_http_script_variables_count(&value[1])) {
        /* each request decides by its scheme */
        uwcf->ssl.ssl = 1;

    } else if (hlv_strncasecmp(value[1].data, (u_char *) "uwsgi://", 8) == 0) {
        skip = 8;

    } else if (hlv_strncasecmp(value[1].data, (u_char *) "suwsgi://", 9) == 0) {
        skip = 9;
        uwcf->ssl.ssl = 1;
    }

    return hlv_http_cgi_pass(cf, &uwcf->upstream, &uwcf->cgi,
                             hlv_http_uwsgi_handler, skip, false);
}


static hlv_command_t  hlv_http_uwsgi_own_commands[] = {

    { .name = hlv_string("uwsgi_pass"),
      .type = HLV_HTTP_LOC_CONF|HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_uwsgi_pass,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("uwsgi_modifier1"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_uwsgi_loc_conf_t, modifier1),
      .post = &hlv_http_uwsgi_modifier_bounds },

    { .name = hlv_string("uwsgi_modifier2"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_uwsgi_loc_conf_t, modifier2),
      .post = &hlv_http_uwsgi_modifier_bounds },

    { .name = hlv_string("uwsgi_cache_key"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_upstream_cache_key_set_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_uwsgi_loc_conf_t, cgi.cache_key) },

    { .name = hlv_string("uwsgi_param"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE23,
      .set = hlv_http_upstream_param_set_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_uwsgi_loc_conf_t, cgi.params_source) },

    { .name = hlv_string("uwsgi_string"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_uwsgi_loc_conf_t, uwsgi_string) },

      hlv_null_command
};

static hlv_http_upstream_commands_t<HLV_HTTP_UPSTREAM_FAMILY_ROWS + 8>
    hlv_http_uwsgi_commands(hlv_http_upstream_module_confs[2],
                            hlv_http_uwsgi_own_commands);


static void *
hlv_http_uwsgi_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_uwsgi_loc_conf_t>(cf->pool);
}


static char *
hlv_http_uwsgi_merge_own(hlv_conf_t *cf, void *child, void *parent)
{
    auto  *prev = static_cast<hlv_http_uwsgi_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_uwsgi_loc_conf_t *>(child);

    hlv_conf_merge_str_value(conf->uwsgi_string, prev->uwsgi_string, "");
    hlv_conf_merge_uint_value(conf->modifier1, prev->modifier1, 0);
    hlv_conf_merge_uint_value(conf->modifier2, prev->modifier2, 0);

    return hlv_http_cgi_merge_params(cf, &conf->cgi, &prev->cgi,
                                     conf->upstream.cache == 1,
                                     "uwsgi_params_hash");
}


static char *
hlv_http_uwsgi_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_uwsgi_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_uwsgi_loc_conf_t *>(child);

    return hlv_http_cgi_merge_loc_conf(cf, parent, child,
                                       &hlv_http_upstream_module_confs[2],
                                       hlv_http_uwsgi_handler,
                                       hlv_http_uwsgi_merge_own, &conf->ssl, &prev->ssl);
}


static hlv_http_module_t  hlv_http_uwsgi_module_ctx = {
    .create_loc_conf = hlv_http_uwsgi_create_loc_conf,
    .merge_loc_conf = hlv_http_uwsgi_merge_loc_conf,
};


hlv_module_t  hlv_http_uwsgi_module = {
    .ctx = &hlv_http_uwsgi_module_ctx,
    .commands = hlv_http_uwsgi_commands.rows,
    .type = HLV_HTTP_MODULE,
};
