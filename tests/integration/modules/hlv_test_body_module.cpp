#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * A consumer of request bodies for the tests: "test_body" in a location
 * reads the body and answers with one line telling where it was kept
 * ("memory N K" or "file N K": its size and how many buffers hold data),
 * followed by the body itself, from memory or from the temporary file.
 *
 * "test_body_unbuffered" reads the body without buffering, pulling each
 * piece as it arrives, and answers "unbuffered N P" (size, and how many
 * pulls found data) followed by the body.
 *
 * "test_subrequests URI ..." answers with a subrequest for each URI (one
 * starting with "bg:" in the background, one starting with "mem:" kept
 * in memory, its body logged at notice; one starting with "clone:" a
 * clone, which answers "clone METHOD URI\n" from the same handler) and
 * then "end\n" of its own.
 */

typedef struct {
    hlv_array_t  *uris;
} sub_loc_conf_t;

extern hlv_module_t  hlv_test_body_module;

/* sends out (length bytes) as a 200 answer and finalises the request */
static void
body_answer(hlv_http_request_t *r, hlv_chain_t *out, off_t length)
{
    hlv_int_t     rc;
    hlv_chain_t  *cl;

    for (cl = out; cl->next; cl = cl->next) { /* void */ }
    cl->buf->last_buf = 1;

    r->headers_out.status = HLV_HTTP_OK;
    r->headers_out.content_length_n = length;
    hlv_str_set(&r->headers_out.content_type, "text/plain");

    rc = hlv_http_send_header(r);

    if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
        hlv_http_finalize_request(r, rc);
        return;
    }

    hlv_http_finalize_request(r, hlv_http_output_filter(r, out));
}


static void
body_done(hlv_http_request_t *r)
{
    off_t                     size;
    hlv_uint_t                n;
    hlv_buf_t                *b;
    hlv_chain_t              *cl, *out, **ll;
    hlv_http_request_body_t  *rb;

    rb = r->request_body;

    size = 0;
    n = 0;

    for (cl = rb ? rb->bufs : NULL; cl; cl = cl->next) {
        size += hlv_buf_size(cl->buf);
        n += hlv_buf_size(cl->buf) ? 1 : 0;
    }

    b = hlv_create_temp_buf(r->pool, 64);
    if (b == NULL) {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    b->last = hlv_sprintf(b->last, "%s %O %ui\n",
                          rb && rb->temp_file ? "file" : "memory", size, n);

    out = hlv_alloc_chain_link(r->pool);
    if (out == NULL) {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    out->buf = b;
    ll = &out->next;

    for (cl = rb ? rb->bufs : NULL; cl; cl = cl->next) {
        if (hlv_buf_size(cl->buf) == 0) {
            continue;
        }

        *ll = hlv_alloc_chain_link(r->pool);
        if (*ll == NULL) {
            hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        (*ll)->buf = hlv_calloc_buf(r->pool);
        if ((*ll)->buf == NULL) {
            hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        *(*ll)->buf = *cl->buf;
        (*ll)->buf->last_buf = 0;
        ll = &(*ll)->next;
    }

    *ll = NULL;

    body_answer(r, out, b->last - b->pos + size);
}


static hlv_int_t
body_handler(hlv_http_request_t *r)
{
    hlv_int_t  rc;

    rc = hlv_http_read_client_request_body(r, body_done);

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return HLV_DONE;
}


/* what an unbuffered read has gathered so far */
typedef struct {
    hlv_buf_t   *data;
    hlv_uint_t   pulls;
} unbuffered_ctx_t;


/*
 * Takes what the body filters passed on, as a consumer would send it on:
 * the number of bytes, or -1.
 */
static ssize_t
unbuffered_take(hlv_http_request_t *r, unbuffered_ctx_t *ctx)
{
    size_t        n, got;
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    got = 0;

    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        n = cl->buf->last - cl->buf->pos;
        got += n;

        if ((size_t) (ctx->data->end - ctx->data->last) < n) {
            b = hlv_create_temp_buf(r->pool,
                                    2 * (ctx->data->end - ctx->data->start) + n);
            if (b == NULL) {
                return -1;
            }

            b->last = hlv_cpymem(b->last, ctx->data->pos,
                                 ctx->data->last - ctx->data->pos);
            ctx->data = b;
        }

        if (n) {
            ctx->data->last = hlv_cpymem(ctx->data->last, cl->buf->pos, n);
            cl->buf->pos = cl->buf->last;
        }
    }

    r->request_body->bufs = NULL;

    if (got) {
        ctx->pulls++;
    }

    return got;
}


static void
unbuffered_answer(hlv_http_request_t *r, unbuffered_ctx_t *ctx)
{
    hlv_buf_t    *head;
    hlv_chain_t  *out;

    head = hlv_create_temp_buf(r->pool, 64);
    out = hlv_alloc_chain_link(r->pool);
    if (head == NULL || out == NULL
        || (out->next = hlv_alloc_chain_link(r->pool)) == NULL)
    {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    head->last = hlv_sprintf(head->last, "unbuffered %uz %ui\n",
                             (size_t) (ctx->data->last - ctx->data->pos),
                             ctx->pulls);

    out->buf = head;
    out->next->buf = ctx->data;
    out->next->next = NULL;

    body_answer(r, out, hlv_buf_size(head) + hlv_buf_size(ctx->data));
}


/*
 * The read handler while the body comes in: take what is there and read
 * on while reads bring more (a full buffer waits for the taking), then
 * answer once the body has ended.
 */
static void
unbuffered_pull(hlv_http_request_t *r)
{
    ssize_t            got;
    hlv_int_t          rc;
    unbuffered_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<unbuffered_ctx_t>(r, hlv_test_body_module);

    got = unbuffered_take(r, ctx);

    while (got != -1) {
        if (!r->reading_body) {
            unbuffered_answer(r, ctx);
            return;
        }

        rc = hlv_http_read_unbuffered_request_body(r);

        if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
            hlv_http_finalize_request(r, rc);
            return;
        }

        got = unbuffered_take(r, ctx);

        if (got == 0 && r->reading_body) {
            return;
        }
    }

    hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
}


/* called before the body is all there: from now on the pulls take it */
static void
unbuffered_start(hlv_http_request_t *r)
{
    unbuffered_ctx_t  *ctx;

    ctx = hlv_pcalloc_type<unbuffered_ctx_t>(r->pool);
    if (ctx == NULL
        || (ctx->data = hlv_create_temp_buf(r->pool, 256)) == NULL)
    {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    hlv_http_set_ctx(r, ctx, hlv_test_body_module);

    r->read_event_handler = unbuffered_pull;

    unbuffered_pull(r);
}


static hlv_int_t
unbuffered_handler(hlv_http_request_t *r)
{
    hlv_int_t  rc;

    r->request_body_no_buffering = 1;

    rc = hlv_http_read_client_request_body(r, unbuffered_start);

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return HLV_DONE;
}


static char *
body_set(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_http_core_loc_conf_t  *clcf;

    (void) conf;

    clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               cf, hlv_http_core_module);
    clcf->handler = cmd->name.len == sizeof("test_body") - 1
                    ? body_handler : unbuffered_handler;

    return HLV_CONF_OK;
}


static hlv_int_t
sub_in_memory_done(hlv_http_request_t *r, void *data, hlv_int_t rc)
{
    hlv_buf_t  *b;

    (void) data;

    b = r->out ? r->out->buf : NULL;

    hlv_log_error(HLV_LOG_NOTICE, r->connection->log, 0,
                  "in-memory subrequest %i: \"%*s\"", rc,
                  b ? (size_t) (b->last - b->pos) : 0,
                  b ? b->pos : (u_char *) "");

    return rc;
}


static hlv_http_post_subrequest_t  sub_in_memory = { sub_in_memory_done, NULL };


static hlv_int_t
sub_handler(hlv_http_request_t *r)
{
    hlv_int_t                    rc;
    hlv_str_t                   *uri, u;
    hlv_uint_t                   i, flags;
    hlv_buf_t                   *b;
    hlv_chain_t                  out;
    sub_loc_conf_t              *slcf;
    hlv_http_request_t          *sr;
    hlv_http_post_subrequest_t  *ps;

    slcf = hlv_http_get_module_loc_conf<sub_loc_conf_t>(r,
                                                        hlv_test_body_module);

    if (hlv_http_get_ctx<void>(r, hlv_test_body_module)) {
        /* a clone: here without a location lookup of its own URI */
        b = hlv_create_temp_buf(r->pool, 64 + r->uri.len);
        if (b == NULL) {
            return HLV_ERROR;
        }

        b->last = hlv_sprintf(b->last, "clone %V %V\n", &r->method_name,
                              &r->uri);
        b->last_in_chain = 1;

        out.buf = b;
        out.next = NULL;

        return hlv_http_output_filter(r, &out);
    }

    if (r == r->main) {
        rc = hlv_http_discard_request_body(r);
        if (rc != HLV_OK) {
            return rc;
        }

        r->headers_out.status = HLV_HTTP_OK;
        hlv_str_set(&r->headers_out.content_type, "text/plain");

        rc = hlv_http_send_header(r);
        if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
            return rc;
        }
    }

    uri = hlv_array_elts<hlv_str_t>(slcf->uris);

    for (i = 0; i < slcf->uris->nelts; i++) {
        u = uri[i];
        flags = 0;
        ps = NULL;

        if (u.len > 3 && hlv_strncmp(u.data, "bg:", 3) == 0) {
            u.data += 3;
            u.len -= 3;
            flags = HLV_HTTP_SUBREQUEST_BACKGROUND;

        } else if (u.len > 4 && hlv_strncmp(u.data, "mem:", 4) == 0) {
            u.data += 4;
            u.len -= 4;
            flags = HLV_HTTP_SUBREQUEST_IN_MEMORY|HLV_HTTP_SUBREQUEST_WAITED;
            ps = &sub_in_memory;

        } else if (u.len > 6 && hlv_strncmp(u.data, "clone:", 6) == 0) {
            u.data += 6;
            u.len -= 6;
            flags = HLV_HTTP_SUBREQUEST_CLONE;
        }

        if (hlv_http_subrequest(r, &u, NULL, &sr, ps, flags) != HLV_OK) {
            return HLV_ERROR;
        }

        if (flags == HLV_HTTP_SUBREQUEST_CLONE) {
            hlv_http_set_ctx(sr, (void *) slcf, hlv_test_body_module);
        }
    }

    b = hlv_calloc_buf(r->pool);
    if (b == NULL) {
        return HLV_ERROR;
    }

    b->pos = (u_char *) "end\n";
    b->last = b->pos + 4;
    b->memory = 1;
    b->last_buf = (r == r->main);
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return hlv_http_output_filter(r, &out);
}


static char *
sub_set(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                      *slcf = (sub_loc_conf_t *) conf;
    hlv_str_t                 *value, *uri;
    hlv_uint_t                 i;
    hlv_http_core_loc_conf_t  *clcf;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    slcf->uris = hlv_array_create(cf->pool, 4, sizeof(hlv_str_t));
    if (slcf->uris == NULL) {
        return HLV_CONF_ERROR;
    }

    for (i = 1; i < cf->args->nelts; i++) {
        uri = hlv_array_push_type<hlv_str_t>(slcf->uris);
        if (uri == NULL) {
            return HLV_CONF_ERROR;
        }

        *uri = value[i];
    }

    clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               cf, hlv_http_core_module);
    clcf->handler = sub_handler;

    return HLV_CONF_OK;
}


static void *
sub_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_pcalloc_type<sub_loc_conf_t>(cf->pool);
}


static hlv_command_t  body_commands[] = {
    { .name = hlv_string("test_subrequests"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_1MORE,
      .set = sub_set,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("test_body"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_NOARGS,
      .set = body_set },

    { .name = hlv_string("test_body_unbuffered"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_NOARGS,
      .set = body_set },

      hlv_null_command
};


static hlv_http_module_t  body_ctx = {
    NULL, NULL, NULL, NULL, NULL, NULL, sub_create_loc_conf, NULL
};


hlv_module_t  hlv_test_body_module = {
    .ctx = &body_ctx,
    .commands = body_commands,
    .type = HLV_HTTP_MODULE,
};


extern "C" {

hlv_module_t  *hlv_modules[] = { &hlv_test_body_module, NULL };
char          *hlv_module_names[] = { (char *) "hlv_test_body_module", NULL };

}
