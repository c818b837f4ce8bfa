/*
 * An SCGI application server as the content handler: one netstring of
 * NUL-separated CGI variables with CONTENT_LENGTH first, then the body;
 * the response is plain HTTP.
 *
 *     location / { scgi_param REQUEST_URI $request_uri; scgi_pass 127.0.0.1:4000; }
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_cgi.h>


// The cgi member must keep the offset it has in hlv_http_cgi_loc_conf_t; the assertion below stops
// the build if a member added or removed before it moves it.
typedef struct {
    hlv_http_upstream_conf_t         upstream;
    /* unused: no TLS to SCGI backends */
    hlv_http_upstream_ssl_conf_t     ssl;
    hlv_http_cgi_conf_t              cgi;
} hlv_http_scgi_loc_conf_t;

static_assert(offsetof(hlv_http_scgi_loc_conf_t, cgi)
              == offsetof(hlv_http_cgi_loc_conf_t, cgi),
              "the settings start as every gateway's do");


// Length of one encoded pair: name, NUL, value, NUL. REQUEST_URI with the value /a takes 11 + 1 +
// 2 + 1 = 15 bytes. It must agree with what the writers below emit, because the total is sent
// ahead of the pairs.
static size_t
hlv_http_scgi_pair_size(size_t n, size_t v)
{
    return n + 1 + v + 1;
}


// Pairs carry no length prefix, so nothing is written before the name and the position comes back
// unchanged.
static u_char *
hlv_http_scgi_pair_name(u_char *p, size_t n, size_t v)
{
    (void) n;
    (void) v;
    return p;
}


// The NUL that ends the name and lets the value start.
static u_char *
hlv_http_scgi_pair_value(u_char *p, size_t v)
{
    (void) v;
    *p++ = '\0';
    return p;
}


static u_char *
hlv_http_scgi_pair_end(u_char *p)
{
    *p++ = '\0';
    return p;
}


// Filled by position, so the order of the four functions matters.
static const hlv_http_cgi_encoder_t  hlv_http_scgi_encoder = {
    hlv_http_scgi_pair_size,
    hlv_http_scgi_pair_name,
    hlv_http_scgi_pair_value,
    hlv_http_scgi_pair_end
};


static hlv_http_scgi_loc_conf_t *
hlv_http_scgi_conf(hlv_http_request_t *r)
{
    return hlv_http_get_module_loc_conf<hlv_http_scgi_loc_conf_t>(
               r, hlv_http_scgi_module);
}


/* the body's length as CONTENT_LENGTH announces it */
static off_t
hlv_http_scgi_body_length(hlv_http_request_t *r,
    hlv_http_scgi_loc_conf_t *scf)
{
    off_t         len;
    hlv_chain_t  *cl;

    if (!scf->upstream.pass_request_body) {
        return 0;
    }

    // The body may not be collected yet, so the client's own length is announced; an unknown,
    // negative length becomes 0.
    if (r->request_body_no_buffering) {
        return r->headers_in.content_length_n > 0
               ? r->headers_in.content_length_n : 0;
    }

    // A buffered body is measured by the buffers that will be linked after the netstring, not by
    // the client's header.
    len = 0;

    for (cl = r->upstream->request_bufs; cl; cl = cl->next) {
        len += hlv_buf_size(cl->buf);
    }

    return len;
}


// Builds the request in two passes over the same cgi description: first the size, then the bytes.
// The size stands at the front of the netstring, so the passes have to agree to the byte.
static hlv_int_t
hlv_http_scgi_create_request(hlv_http_request_t *r)
{
    size_t                     len;
    u_char                    *p, content_length[HLV_OFF_T_LEN];
    hlv_buf_t                 *b;
    hlv_str_t                  body;
    hlv_chain_t               *cl;
    hlv_http_cgi_t             cgi{};
    hlv_http_upstream_t       *u = r->upstream;
    hlv_http_scgi_loc_conf_t  *scf = hlv_http_scgi_conf(r);

    body.data = content_length;
    body.len = hlv_sprintf(content_length, "%O",
                           hlv_http_scgi_body_length(r, scf))
               - content_length;

    cgi.request = r;
    // A cacheable request uses the parameter set prepared for caching.
    cgi.params = u->cacheable ? &scf->cgi.params_cache : &scf->cgi.params;
    cgi.encoder = &hlv_http_scgi_encoder;
    cgi.headers = scf->upstream.pass_request_headers;

    if (hlv_http_cgi_size(&cgi, &len) != HLV_OK) {
        return HLV_ERROR;
    }

    // sizeof counts the name's NUL: a 27-byte body adds 15 + 2 + 1 = 18 bytes.
    len += sizeof("CONTENT_LENGTH") + body.len + 1;

    /* the size in decimal, ':' and ',' */
    b = hlv_create_temp_buf(r->pool, len + HLV_SIZE_T_LEN + 2);
    cl = hlv_alloc_chain_link(r->pool);
    if (b == NULL || cl == NULL) {
        return HLV_ERROR;
    }

    cl->buf = b;

    // len covers just what lies between ':' and ','. With no other variables and a 27-byte body
    // this writes 18, a colon, CONTENT_LENGTH, NUL, 27, NUL, and then the comma.
    p = hlv_sprintf(b->last, "%uz:CONTENT_LENGTH%Z%V%Z", len, &body);
    p = hlv_http_cgi_write(&cgi, p);
    *p++ = ',';

    b->last = p;

    // The netstring goes out alone when the body is not passed, or is not buffered and so cannot
    // be linked here.
    if (r->request_body_no_buffering || !scf->upstream.pass_request_body) {
        u->request_bufs = cl;
        cl->next = NULL;
        return HLV_OK;
    }

    return hlv_http_upstream_link_body(r, cl);
}


static hlv_int_t
hlv_http_scgi_process_header(hlv_http_request_t *r)
{
    return hlv_http_cgi_process_header(r,
               hlv_http_get_ctx<hlv_http_cgi_ctx_t>(r, hlv_http_scgi_module));
}


static hlv_int_t
hlv_http_scgi_reinit_request(hlv_http_request_t *r)
{
    hlv_http_cgi_reinit(r,
        hlv_http_get_ctx<hlv_http_cgi_ctx_t>(r, hlv_http_scgi_module));

    return HLV_OK;
}


// The response has no framing of its own, so the context is the plain hlv_http_cgi_ctx_t; ctx_size
// has to match the type that process_header and reinit_request fetch.
static const hlv_http_cgi_gateway_t  hlv_http_scgi_gateway = {
    .module = &hlv_http_scgi_module,
    .scheme = NULL,
    .schema = "scgi://",
    .ctx_size = sizeof(hlv_http_cgi_ctx_t),
    .create_request = hlv_http_scgi_create_request,
    .reinit_request = hlv_http_scgi_reinit_request,
    .process_header = hlv_http_scgi_process_header,
    .input_filter_init = hlv_http_cgi_input_filter_init,
    .input_filter = hlv_http_upstream_non_buffered_filter,
    .pipe_input_filter = hlv_event_pipe_copy_input_filter,
    .stream_chunked = 0,
};


static hlv_int_t
hlv_http_scgi_handler(hlv_http_request_t *r)
{
    return hlv_http_cgi_handler(r, &hlv_http_scgi_gateway);
}


static char *
hlv_http_scgi_pass(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *scf = static_cast<hlv_http_scgi_loc_conf_t *>(conf);

    (void) cmd;

    return hlv_http_cgi_pass(cf, &scf->upstream, &scf->cgi,
                             hlv_http_scgi_handler, 0, false);
}


static hlv_command_t  hlv_http_scgi_own_commands[] = {

    { .name = hlv_string("scgi_pass"),
      .type = HLV_HTTP_LOC_CONF|HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_scgi_pass,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("scgi_cache_key"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_upstream_cache_key_set_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_scgi_loc_conf_t, cgi.cache_key) },

    { .name = hlv_string("scgi_param"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE23,
      .set = hlv_http_upstream_param_set_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_scgi_loc_conf_t, cgi.params_source) },

      hlv_null_command
};

// Entry 3 of hlv_http_upstream_module_confs is used here and in the merge below; both places must
// name the same entry.
static hlv_http_upstream_commands_t<HLV_HTTP_UPSTREAM_FAMILY_ROWS + 8>
    hlv_http_scgi_commands(hlv_http_upstream_module_confs[3],
                            hlv_http_scgi_own_commands);


static void *
hlv_http_scgi_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_scgi_loc_conf_t>(cf->pool);
}


// Takes child before parent, the reverse of hlv_http_scgi_merge_loc_conf; swapped arguments would
// still compile, as both are void pointers.
static char *
hlv_http_scgi_merge_own(hlv_conf_t *cf, void *child, void *parent)
{
    auto  *prev = static_cast<hlv_http_scgi_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_scgi_loc_conf_t *>(child);

    return hlv_http_cgi_merge_params(cf, &conf->cgi, &prev->cgi,
                                     conf->upstream.cache == 1,
                                     "scgi_params_hash");
}


static char *
hlv_http_scgi_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    return hlv_http_cgi_merge_loc_conf(cf, parent, child,
                                       &hlv_http_upstream_module_confs[3],
                                       hlv_http_scgi_handler,
                                       hlv_http_scgi_merge_own, NULL, NULL);
}


static hlv_http_module_t  hlv_http_scgi_module_ctx = {
    .create_loc_conf = hlv_http_scgi_create_loc_conf,
    .merge_loc_conf = hlv_http_scgi_merge_loc_conf,
};


hlv_module_t  hlv_http_scgi_module = {
    .ctx = &hlv_http_scgi_module_ctx,
    .commands = hlv_http_scgi_commands.rows,
    .type = HLV_HTTP_MODULE,
};
