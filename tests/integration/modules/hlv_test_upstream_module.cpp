/*
 * A protocol module the tests build apart and load with load_module, so
 * that the upstream machinery runs against python backends before any
 * real protocol module exists.  It sends
 *
 *     METHOD URI HTTP/1.0 CRLF Content-Length: N CRLF CRLF body
 *
 * and parses an HTTP/1 status line and header lines into the backend
 * header list (WWW-Authenticate lines also into their own field); the
 * machinery answers the client with the backend's status.
 * A target with variables is evaluated per request: a configured group's
 * name, a literal address or a host the resolver is asked for.
 * Its settings are the shared ones under the word "test", with every
 * family the proxy has; the body is relayed buffered (through the event
 * pipe, as the backend sent it) unless test_buffering is off.  A target
 * beginning with "https://" speaks TLS to the backend.  An empty answer
 * with "Connection: keep-alive" leaves the connection to be kept.  Cached
 * requests are keyed by test_cache_key (the request URI when none), and a
 * revalidation sends the expired entry's If-Modified-Since and
 * If-None-Match:
 *
 *     location / { test_pass backend; test_next_upstream error http_503; }

 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


typedef struct {
    hlv_http_upstream_conf_t   upstream;
    hlv_http_upstream_ssl_conf_t  ssl;
    /* a target with variables, evaluated per request */
    hlv_http_complex_value_t  *target = nullptr;
    hlv_http_complex_value_t  *cache_key = nullptr;
} test_upstream_conf_t;


typedef struct {
    hlv_http_status_t          status;
    hlv_uint_t                 in_headers;
} test_upstream_ctx_t;


extern hlv_module_t  hlv_test_upstream_module;


/* the expired entry's validators, when the request revalidates it */
static u_char *
test_upstream_validators(hlv_http_request_t *r, u_char *p)
{
    hlv_http_upstream_t  *u = r->upstream;

    if (r->cache == NULL || !u->conf->cache_revalidate
        || u->cache_status != HLV_HTTP_CACHE_EXPIRED)
    {
        return p;
    }

    if (r->cache->last_modified != -1) {
        p = hlv_cpymem(p, "If-Modified-Since: ",
                       sizeof("If-Modified-Since: ") - 1);
        p = hlv_http_time(p, r->cache->last_modified);
        *p++ = CR; *p++ = LF;
    }

    if (r->cache->etag.len) {
        p = hlv_sprintf(p, "If-None-Match: %V\r\n", &r->cache->etag);
    }

    return p;
}


static hlv_int_t
test_upstream_create_request(hlv_http_request_t *r)
{
    size_t        len;
    off_t         body;
    hlv_buf_t    *b;
    hlv_str_t    *method;
    hlv_chain_t  *cl;

    body = r->headers_in.content_length_n > 0
           ? r->headers_in.content_length_n : 0;

    method = r->upstream->method.len ? &r->upstream->method : &r->method_name;

    len = method->len + 1 + r->unparsed_uri.len
          + sizeof(" HTTP/1.0\r\nContent-Length: \r\n\r\n") - 1
          + HLV_OFF_T_LEN
          + sizeof("If-Modified-Since: Mon, 28 Sep 1970 06:00:00 GMT\r\n")
          + sizeof("If-None-Match: \r\n") + HLV_HTTP_CACHE_ETAG_LEN;

    b = hlv_create_temp_buf(r->pool, len);
    cl = hlv_alloc_chain_link(r->pool);
    if (b == NULL || cl == NULL) {
        return HLV_ERROR;
    }

    b->last = hlv_sprintf(b->last, "%V %V HTTP/1.0\r\nContent-Length: %O"
                          "\r\n", method, &r->unparsed_uri, body);
    b->last = test_upstream_validators(r, b->last);
    *b->last++ = CR; *b->last++ = LF;

    /* a TLS connection buffers what it sends until told to flush */
    b->flush = 1;

    /* the client body's buffers follow the head; a streamed body's come
     * as they are read */
    cl->buf = b;
    cl->next = r->request_body_no_buffering ? NULL
                                            : r->upstream->request_bufs;
    r->upstream->request_bufs = cl;

    r->state = 0;

    return HLV_OK;
}


static hlv_int_t
test_upstream_reinit_request(hlv_http_request_t *r)
{
    test_upstream_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<test_upstream_ctx_t>(
              r, hlv_test_upstream_module);
    if (ctx) {
        hlv_memzero(ctx, sizeof(test_upstream_ctx_t));
    }

    r->state = 0;

    return HLV_OK;
}


static hlv_int_t
test_upstream_header_line(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_table_elt_t  *h;

    h = hlv_list_push_type<hlv_table_elt_t>(&u->headers_in.headers);
    if (h == NULL) {
        return HLV_ERROR;
    }

    h->hash = r->header_hash;
    h->key.len = r->header_name_end - r->header_name_start;
    h->value.len = r->header_end - r->header_start;

    h->key.data = hlv_pnalloc_type<u_char>(r->pool,
                                           h->key.len + 1 + h->value.len + 1
                                           + h->key.len);
    if (h->key.data == NULL) {
        return HLV_ERROR;
    }

    h->value.data = h->key.data + h->key.len + 1;
    h->lowcase_key = h->key.data + h->key.len + 1 + h->value.len + 1;

    hlv_memcpy(h->key.data, r->header_name_start, h->key.len);
    h->key.data[h->key.len] = '\0';
    hlv_memcpy(h->value.data, r->header_start, h->value.len);
    h->value.data[h->value.len] = '\0';
    hlv_strlow(h->lowcase_key, h->key.data, h->key.len);
    h->next = NULL;

    /* the table chains the challenges an intercepted 401 keeps */
    return hlv_http_upstream_header_in(r, h);
}


static hlv_int_t
test_upstream_process_header(hlv_http_request_t *r)
{
    hlv_int_t             rc;
    hlv_http_upstream_t  *u;
    test_upstream_ctx_t  *ctx;

    u = r->upstream;

    ctx = hlv_http_get_ctx<test_upstream_ctx_t>(
              r, hlv_test_upstream_module);
    if (ctx == NULL) {
        ctx = hlv_pcalloc_type<test_upstream_ctx_t>(r->pool);
        if (ctx == NULL) {
            return HLV_ERROR;
        }

        hlv_http_set_ctx(r, ctx, hlv_test_upstream_module);
    }

    if (!ctx->in_headers) {
        rc = hlv_http_parse_status_line(r, &u->buffer, &ctx->status);

        if (rc == HLV_AGAIN) {
            return HLV_AGAIN;
        }

        if (rc == HLV_ERROR) {
            return HLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        u->headers_in.status_n = ctx->status.code;

        /* a switch of protocols makes the exchange a tunnel */
        u->upgrade = ctx->status.code == HLV_HTTP_SWITCHING_PROTOCOLS;

        /* the try's status is the protocol's to record */
        if (u->state && u->state->status == 0) {
            u->state->status = ctx->status.code;
        }
        u->headers_in.status_line.len = ctx->status.end - ctx->status.start;
        u->headers_in.status_line.data = ctx->status.start;

        ctx->in_headers = 1;
        r->state = 0;
    }

    for ( ;; ) {

        rc = hlv_http_parse_header_line(r, &u->buffer, 1);

        if (rc == HLV_OK) {
            rc = test_upstream_header_line(r, u);
            if (rc != HLV_OK) {
                return rc;
            }

            continue;
        }

        if (rc == HLV_HTTP_PARSE_HEADER_DONE) {
            /* nothing more to read on a connection the backend keeps */
            u->keepalive = u->headers_in.content_length_n == 0
                           && u->headers_in.connection
                           && hlv_strcasestrn(
                                  u->headers_in.connection->value.data,
                                  (char *) "keep-alive", 10 - 1);
            return HLV_OK;
        }

        if (rc == HLV_AGAIN) {
            return HLV_AGAIN;
        }

        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }
}


/* the buffered body is the backend's bytes as they are */
static hlv_int_t
test_upstream_input_filter_init(void *data)
{
    hlv_http_request_t   *r = static_cast<hlv_http_request_t *>(data);
    hlv_http_upstream_t  *u = r->upstream;

    if (u->buffering) {
        u->pipe->length = u->headers_in.content_length_n;

    } else {
        u->length = u->headers_in.content_length_n;
    }

    return HLV_OK;
}


static hlv_int_t
test_upstream_create_key(hlv_http_request_t *r)
{
    hlv_str_t             *key;
    test_upstream_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<test_upstream_conf_t>(
               r, hlv_test_upstream_module);

    key = hlv_array_push_type<hlv_str_t>(&r->cache->keys);
    if (key == NULL) {
        return HLV_ERROR;
    }

    if (conf->cache_key == NULL) {
        *key = r->unparsed_uri;
        return HLV_OK;
    }

    return hlv_http_complex_value(r, conf->cache_key, key);
}


static void
test_upstream_finalize_request(hlv_http_request_t *r, hlv_int_t rc)
{
    (void) r;
    (void) rc;
}


/* the backend of this request, from the target's value */
static hlv_int_t
test_upstream_resolve(hlv_http_request_t *r, test_upstream_conf_t *conf)
{
    hlv_url_t   url;
    hlv_str_t   target;

    if (hlv_http_complex_value(r, conf->target, &target) != HLV_OK) {
        return HLV_ERROR;
    }

    hlv_memzero(&url, sizeof(hlv_url_t));

    url.url = target;

    if (hlv_http_upstream_parse_target(r, &url) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_http_upstream_set_resolved(r, &url);
}


static hlv_int_t
test_upstream_handler(hlv_http_request_t *r)
{
    hlv_int_t              rc;
    hlv_http_upstream_t   *u;
    test_upstream_conf_t  *conf;

    if (hlv_http_upstream_create(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u = r->upstream;

    conf = hlv_http_get_module_loc_conf<test_upstream_conf_t>(
               r, hlv_test_upstream_module);

    u->conf = &conf->upstream;

    if (conf->target && test_upstream_resolve(r, conf) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u->output.tag = (hlv_buf_tag_t) &hlv_test_upstream_module;
    u->ssl = conf->ssl.ssl;

    hlv_str_set(&u->schema, "test://");

    u->create_key = test_upstream_create_key;
    u->create_request = test_upstream_create_request;
    u->reinit_request = test_upstream_reinit_request;
    u->process_header = test_upstream_process_header;
    u->finalize_request = test_upstream_finalize_request;

    u->pipe = hlv_pcalloc_type<hlv_event_pipe_t>(r->pool);
    if (u->pipe == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u->pipe->input_filter = hlv_event_pipe_copy_input_filter;
    u->pipe->input_ctx = r;
    u->input_filter_init = test_upstream_input_filter_init;
    u->input_filter = hlv_http_upstream_non_buffered_filter;
    u->input_filter_ctx = r;

    if (!conf->upstream.request_buffering) {
        r->request_body_no_buffering = 1;
    }

    rc = hlv_http_read_client_request_body(r, hlv_http_upstream_init);

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return HLV_DONE;
}


static char *
test_upstream_pass(hlv_conf_t *cf, hlv_command_t *cmd, void *c)
{
    hlv_str_t             *value;
    hlv_url_t              u;
    test_upstream_conf_t  *conf;

    (void) cmd;

    conf = static_cast<test_upstream_conf_t *>(c);

    if (conf->upstream.upstream || conf->target) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (value[1].len > 8
        && hlv_strncasecmp(value[1].data, (u_char *) "https://", 8) == 0)
    {
        conf->ssl.ssl = 1;
        value[1].data += 8;
        value[1].len -= 8;
    }

    if (hlv_http_script_variables_count(&value[1])) {
        hlv_http_compile_complex_value_t  ccv{};

        conf->target = hlv_pcalloc_type<hlv_http_complex_value_t>(cf->pool);
        if (conf->target == NULL) {
            return HLV_CONF_ERROR;
        }

        ccv.cf = cf;
        ccv.value = &value[1];
        ccv.complex_value = conf->target;

        if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
            return HLV_CONF_ERROR;
        }

    } else {
        conf->upstream.upstream = hlv_http_upstream_pass_add(cf, &u,
                                                             &value[1], 0);
        if (conf->upstream.upstream == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    hlv_http_upstream_pass_location(cf, test_upstream_handler, false);

    return HLV_CONF_OK;
}


/* the proxy's families and tables under the word "test" */
static hlv_http_upstream_module_conf_t
test_upstream_module_conf()
{
    hlv_http_upstream_module_conf_t  m = hlv_http_upstream_module_confs[0];

    hlv_str_set(&m.word, "test");
    hlv_str_set(&m.temp_path.name, "test_temp");
    m.hide_hash_name = "test_headers_hash";

    return m;
}

static hlv_http_upstream_module_conf_t  test_upstream_record =
    test_upstream_module_conf();

static_assert(offsetof(test_upstream_conf_t, ssl)
              == offsetof(hlv_http_upstream_tls_conf_t, ssl),
              "the TLS settings follow the shared ones");


static hlv_command_t  test_upstream_own_commands[] = {
    { .name = hlv_string("test_pass"),
      .type = HLV_HTTP_LOC_CONF|HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = test_upstream_pass,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("test_cache_key"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_set_complex_value_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(test_upstream_conf_t, cache_key) },

      hlv_null_command
};

static hlv_http_upstream_commands_t<HLV_HTTP_UPSTREAM_FAMILY_ROWS + 2>
    test_upstream_commands(test_upstream_record, test_upstream_own_commands);


static void *
test_upstream_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<test_upstream_conf_t>(cf->pool);
}


static bool
test_upstream_target_vars(const void *conf)
{
    return static_cast<const test_upstream_conf_t *>(conf)->target != NULL;
}


static void
test_upstream_inherit_target(void *conf, const void *prev)
{
    static_cast<test_upstream_conf_t *>(conf)->target =
        static_cast<const test_upstream_conf_t *>(prev)->target;
}


static char *
test_upstream_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<test_upstream_conf_t *>(parent);
    auto  *conf = static_cast<test_upstream_conf_t *>(child);

    hlv_http_upstream_merge_t  own{};

    if (conf->cache_key == NULL) {
        conf->cache_key = prev->cache_key;
    }

    own.conf = conf;
    own.prev = prev;
    own.ssl = &conf->ssl;
    own.prev_ssl = &prev->ssl;
    own.target_vars = test_upstream_target_vars;
    own.inherit_target = test_upstream_inherit_target;
    own.handler = test_upstream_handler;

    return hlv_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                        &test_upstream_record, &own);
}


static hlv_http_module_t  test_upstream_ctx = {
    .create_loc_conf = test_upstream_create_loc_conf,
    .merge_loc_conf = test_upstream_merge_loc_conf,
};


hlv_module_t  hlv_test_upstream_module = {
    .ctx = &test_upstream_ctx,
    .commands = test_upstream_commands.rows,
    .type = HLV_HTTP_MODULE,
};


extern "C" {

hlv_module_t  *hlv_modules[] = { &hlv_test_upstream_module, NULL };
char          *hlv_module_names[] = { (char *) "hlv_test_upstream_module",
                                      NULL };

}
