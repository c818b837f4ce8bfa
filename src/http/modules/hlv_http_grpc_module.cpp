/*
 * gRPC backends: an HTTP/2 client for one purpose.  One stream at a time
 * per backend connection, HPACK with the static table only (the backend
 * is told the table size is 0), the request body streamed as DATA frames
 * within the windows, and the response's headers, DATA and trailers
 * relayed unbuffered.
 *
 *     location / { grpc_pass 127.0.0.1:50051; }
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_v2.h>
#include <hlv_http_grpc.h>


typedef struct {
    /* lowercased; what the client may not send in its place */
    hlv_str_t                      name;
    /* null: the header is removed */
    hlv_http_complex_value_t      *value;
} hlv_http_grpc_header_t;


typedef struct {
    /* of hlv_http_grpc_header_t, the ones with a value, in order */
    hlv_array_t                   *fields;
    /* every name of the merged list */
    hlv_hash_t                     hash;
} hlv_http_grpc_headers_t;


typedef struct {
    hlv_http_upstream_conf_t       upstream;
    /* right after the shared record: where the TLS families write */
    hlv_http_upstream_ssl_conf_t   ssl;

    hlv_http_grpc_headers_t        headers{};
    hlv_array_t                   *headers_source = HLV_CONF_UNSET_PTR;

    hlv_str_t                      host{};
    hlv_uint_t                     host_set = 0;

    hlv_array_t                   *grpc_lengths = nullptr;
    hlv_array_t                   *grpc_values = nullptr;
} hlv_http_grpc_loc_conf_t;

static_assert(offsetof(hlv_http_grpc_loc_conf_t, ssl)
              == offsetof(hlv_http_upstream_tls_conf_t, ssl),
              "the TLS settings follow the shared ones");


/* the frame reader's states */
typedef enum {
    hlv_http_grpc_st_start = 0,
    hlv_http_grpc_st_length_2,
    hlv_http_grpc_st_length_3,
    hlv_http_grpc_st_type,
    hlv_http_grpc_st_flags,
    hlv_http_grpc_st_stream_id,
    hlv_http_grpc_st_stream_id_2,
    hlv_http_grpc_st_stream_id_3,
    hlv_http_grpc_st_stream_id_4,
    hlv_http_grpc_st_payload,
    hlv_http_grpc_st_padding
} hlv_http_grpc_state_e;


/* one per backend connection, kept with it in the keep-alive cache */
typedef struct {
    size_t                         init_window;
    size_t                         send_window;
    size_t                         recv_window;
    hlv_uint_t                     last_stream_id;
} hlv_http_grpc_conn_t;


typedef struct {
    hlv_http_grpc_state_e          state;
    hlv_uint_t                     frame_state;

    /* request body not yet framed, and how much of its first buffer is */
    hlv_chain_t                   *in;
    off_t                          in_framed;
    /* control frames waiting to be sent */
    hlv_chain_t                   *out;
    hlv_chain_t                   *free;
    hlv_chain_t                   *busy;

    hlv_http_grpc_conn_t          *connection;

    hlv_uint_t                     id;

    hlv_uint_t                     pings;
    hlv_uint_t                     settings;

    off_t                          length;

    ssize_t                        send_window;
    size_t                         recv_window;

    size_t                         rest;
    hlv_uint_t                     stream_id;
    u_char                         type;
    u_char                         flags;
    size_t                         padding;

    hlv_uint_t                     error;
    hlv_uint_t                     window_update;
    hlv_uint_t                     last_stream_id;

    hlv_uint_t                     setting_id;
    hlv_uint_t                     setting_value;

    u_char                         ping_data[8];

    /* the header field being decoded */
    hlv_http_grpc_hpack_t          field;

    unsigned                       header_sent:1;
    unsigned                       output_closed:1;
    unsigned                       output_blocked:1;
    unsigned                       parsing_headers:1;
    unsigned                       end_stream:1;
    unsigned                       done:1;
    unsigned                       status:1;
    unsigned                       rst:1;
    unsigned                       goaway:1;

    hlv_http_request_t            *request;

    hlv_str_t                      host;
} hlv_http_grpc_ctx_t;


#define HLV_HTTP_GRPC_START_SIZE      64
#define HLV_HTTP_GRPC_CTL_SIZE        26
#define HLV_HTTP_GRPC_FRAME           HLV_HTTP_V2_FRAME_HEADER_SIZE
#define HLV_HTTP_GRPC_MAX_FRAME       HLV_HTTP_V2_DEFAULT_FRAME_SIZE
#define HLV_HTTP_GRPC_MAX_WINDOW      ((size_t) HLV_HTTP_V2_MAX_WINDOW)

/* a connection whose next stream id would pass this is not kept */
#define HLV_HTTP_GRPC_LAST_STREAM_ID  (0x7fffffff - 2)

#define HLV_HTTP_GRPC_FLOOD           1000


static const u_char  hlv_http_grpc_connection_start[] =
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"      /* connection preface */

    "\x00\x00\x12\x04\x00\x00\x00\x00\x00"  /* settings frame */
    "\x00\x01\x00\x00\x00\x00"              /* header table size */
    "\x00\x02\x00\x00\x00\x00"              /* disable push */
    "\x00\x04\x7f\xff\xff\xff"              /* initial window */

    "\x00\x00\x04\x08\x00\x00\x00\x00\x00"  /* window update frame */
    "\x7f\xff\x00\x00";

static_assert(sizeof(hlv_http_grpc_connection_start) - 1
              == HLV_HTTP_GRPC_START_SIZE, "the connection start is 64 bytes");


static hlv_keyval_t  hlv_http_grpc_headers[] = {
    { hlv_string("Content-Length"), hlv_string("$content_length") },
    { hlv_string("TE"), hlv_string("$grpc_internal_trailers") },
    { hlv_string("Host"), hlv_string("") },
    { hlv_string("Connection"), hlv_string("") },
    { hlv_string("Transfer-Encoding"), hlv_string("") },
    { hlv_string("Keep-Alive"), hlv_string("") },
    { hlv_string("Expect"), hlv_string("") },
    { hlv_string("Upgrade"), hlv_string("") },
    { hlv_null_string, hlv_null_string }
};


/* marks the output filter's own buffers */
static u_char  hlv_http_grpc_output_tag;


static hlv_int_t hlv_http_grpc_body_output_filter(void *data,
    hlv_chain_t *in);


static hlv_http_grpc_loc_conf_t *
hlv_http_grpc_conf(hlv_http_request_t *r)
{
    return hlv_http_get_module_loc_conf<hlv_http_grpc_loc_conf_t>(
               r, hlv_http_grpc_module);
}


/* connection state */

/* the marker of the connection state's pool cleanup: nothing to free */
static void
hlv_http_grpc_cleanup(void *data)
{
    (void) data;
}


static hlv_int_t
hlv_http_grpc_get_connection_data(hlv_http_request_t *r,
    hlv_http_grpc_ctx_t *ctx, hlv_peer_connection_t *pc)
{
    hlv_connection_t      *c = pc->connection;
    hlv_pool_cleanup_t    *cln;
    hlv_http_grpc_conn_t  *conn;

    if (pc->cached) {

        for (cln = c->pool->cleanup; cln; cln = cln->next) {
            if (cln->handler == hlv_http_grpc_cleanup) {
                ctx->connection = static_cast<hlv_http_grpc_conn_t *>(
                                      cln->data);
                break;
            }
        }

        if (ctx->connection == NULL) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "no connection data found for "
                          "keepalive http2 connection");
            return HLV_ERROR;
        }

        conn = ctx->connection;

        ctx->send_window = conn->init_window;
        ctx->recv_window = HLV_HTTP_GRPC_MAX_WINDOW;

        conn->last_stream_id += 2;
        ctx->id = conn->last_stream_id;

        return HLV_OK;
    }

    cln = hlv_pool_cleanup_add(c->pool, sizeof(hlv_http_grpc_conn_t));
    if (cln == NULL) {
        return HLV_ERROR;
    }

    cln->handler = hlv_http_grpc_cleanup;

    conn = static_cast<hlv_http_grpc_conn_t *>(cln->data);

    conn->init_window = HLV_HTTP_V2_DEFAULT_WINDOW;
    conn->send_window = HLV_HTTP_V2_DEFAULT_WINDOW;
    conn->recv_window = HLV_HTTP_GRPC_MAX_WINDOW;
    conn->last_stream_id = 1;

    ctx->connection = conn;
    ctx->send_window = HLV_HTTP_V2_DEFAULT_WINDOW;
    ctx->recv_window = HLV_HTTP_GRPC_MAX_WINDOW;
    ctx->id = 1;

    return HLV_OK;
}


static hlv_http_grpc_ctx_t *
hlv_http_grpc_get_ctx(hlv_http_request_t *r)
{
    hlv_http_grpc_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_grpc_ctx_t>(r, hlv_http_grpc_module);

    if (ctx->connection == NULL
        && hlv_http_grpc_get_connection_data(r, ctx, &r->upstream->peer)
           != HLV_OK)
    {
        return NULL;
    }

    return ctx;
}


/* whether the backend connection may carry the next request */
static bool
hlv_http_grpc_reusable(hlv_http_grpc_ctx_t *ctx)
{
    return ctx->in == NULL && ctx->out == NULL && ctx->output_closed
           && !ctx->output_blocked && !ctx->goaway
           && ctx->state == hlv_http_grpc_st_start
           && ctx->id < HLV_HTTP_GRPC_LAST_STREAM_ID;
}


static void
hlv_http_grpc_post_write(hlv_http_request_t *r)
{
    hlv_post_event(r->upstream->peer.connection->write, &hlv_posted_events);
}


/* request */

static hlv_int_t
hlv_http_grpc_internal_trailers_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_table_elt_t  *te;

    (void) data;

    te = r->headers_in.te;

    if (te == NULL
        || hlv_strlcasestrn(te->value.data, te->value.data + te->value.len,
                            (u_char *) "trailers", 8 - 1) == NULL)
    {
        v->not_found = 1;
        return HLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    v->data = (u_char *) "trailers";
    v->len = sizeof("trailers") - 1;

    return HLV_OK;
}


/* the text of :path */
static hlv_int_t
hlv_http_grpc_path(hlv_http_request_t *r, hlv_str_t *path)
{
    size_t      escape;
    u_char     *p;

    if (r->valid_unparsed_uri) {
        *path = r->unparsed_uri;
        return HLV_OK;
    }

    escape = 2 * hlv_escape_uri(NULL, r->uri.data, r->uri.len,
                                HLV_ESCAPE_URI);

    if (escape == 0 && r->args.len == 0) {
        *path = r->uri;
        return HLV_OK;
    }

    path->len = r->uri.len + escape + (r->args.len ? 1 + r->args.len : 0);
    path->data = hlv_pnalloc_type<u_char>(r->pool, path->len);
    if (path->data == NULL) {
        return HLV_ERROR;
    }

    if (escape) {
        p = (u_char *) hlv_escape_uri(path->data, r->uri.data, r->uri.len,
                                      HLV_ESCAPE_URI);
    } else {
        p = hlv_cpymem(path->data, r->uri.data, r->uri.len);
    }

    if (r->args.len) {
        *p++ = '?';
        p = hlv_cpymem(p, r->args.data, r->args.len);
    }

    path->len = p - path->data;

    return HLV_OK;
}


/* the client's headers that go along: not named by the header program */
static bool
hlv_http_grpc_passed(hlv_http_grpc_loc_conf_t *glcf, hlv_table_elt_t *h)
{
    return hlv_hash_find(&glcf->headers.hash, h->hash, h->lowcase_key,
                         h->key.len) == NULL;
}


void
hlv_http_grpc_split_headers(hlv_buf_t *b, u_char *head, hlv_uint_t sid)
{
    size_t   len, rest, n;
    u_char  *p, *last_head;

    len = b->last - head - HLV_HTTP_GRPC_FRAME;
    last_head = head;

    if (len <= HLV_HTTP_GRPC_MAX_FRAME) {
        hlv_http_v2_write_frame_head(head, len, HLV_HTTP_V2_HEADERS_FRAME,
                                     head[4], sid);

    } else {
        hlv_http_v2_write_frame_head(head, HLV_HTTP_GRPC_MAX_FRAME,
                                     HLV_HTTP_V2_HEADERS_FRAME, head[4], sid);

        p = head + HLV_HTTP_GRPC_FRAME + HLV_HTTP_GRPC_MAX_FRAME;
        rest = len - HLV_HTTP_GRPC_MAX_FRAME;

        while (rest) {
            hlv_memmove(p + HLV_HTTP_GRPC_FRAME, p, rest);
            b->last += HLV_HTTP_GRPC_FRAME;

            n = hlv_min(rest, (size_t) HLV_HTTP_GRPC_MAX_FRAME);

            hlv_http_v2_write_frame_head(p, n, HLV_HTTP_V2_CONTINUATION_FRAME,
                                         HLV_HTTP_V2_NO_FLAG, sid);
            last_head = p;

            p += HLV_HTTP_GRPC_FRAME + n;
            rest -= n;
        }
    }

    last_head[4] |= HLV_HTTP_V2_END_HEADERS_FLAG;
}


static hlv_int_t
hlv_http_grpc_create_request(hlv_http_request_t *r)
{
    size_t                     len, tmp_len, n;
    u_char                    *tmp, *head;
    hlv_buf_t                 *b;
    hlv_str_t                  path, *values, name;
    hlv_uint_t                 i;
    hlv_chain_t               *cl, *body, **ll;
    hlv_http_upstream_t       *u = r->upstream;
    hlv_http_grpc_ctx_t       *ctx;
    hlv_http_grpc_header_t     *fields;
    hlv_http_grpc_loc_conf_t  *glcf = hlv_http_grpc_conf(r);

    auto  client = hlv_list_items<hlv_table_elt_t>(&r->headers_in.headers);

    ctx = hlv_http_get_ctx<hlv_http_grpc_ctx_t>(r, hlv_http_grpc_module);

    if (hlv_http_grpc_path(r, &path) != HLV_OK) {
        return HLV_ERROR;
    }

    /* the sizes: every string literal takes at most 4 bytes of length */

    len = HLV_HTTP_GRPC_START_SIZE + HLV_HTTP_GRPC_FRAME;
    tmp_len = hlv_max(path.len, ctx->host.len);

    if (r->method == HLV_HTTP_GET || r->method == HLV_HTTP_POST) {
        len += 1;

    } else {
        len += 1 + 4 + r->method_name.len;
        tmp_len = hlv_max(tmp_len, r->method_name.len);
    }

    len += 1 + 1 + 4 + path.len;

    if (!glcf->host_set) {
        len += 1 + 4 + ctx->host.len;
    }

    fields = hlv_array_elts<hlv_http_grpc_header_t>(glcf->headers.fields);
    n = glcf->headers.fields->nelts;

    values = hlv_pnalloc_type<hlv_str_t>(r->pool, n + 1);
    if (values == NULL) {
        return HLV_ERROR;
    }

    for (i = 0; i < n; i++) {
        if (hlv_http_complex_value(r, fields[i].value, &values[i])
            != HLV_OK)
        {
            return HLV_ERROR;
        }

        if (values[i].len) {
            len += 1 + 4 + fields[i].name.len + 4 + values[i].len;
            tmp_len = hlv_max(tmp_len, fields[i].name.len);
            tmp_len = hlv_max(tmp_len, values[i].len);
        }
    }

    for (hlv_table_elt_t &h : client) {
        if (hlv_http_grpc_passed(glcf, &h)) {
            len += 1 + 4 + h.key.len + 4 + h.value.len;
            tmp_len = hlv_max(tmp_len, hlv_max(h.key.len, h.value.len));
        }
    }

    /* a literal longer than a 4-byte length can say: not sent */
    if (tmp_len > HLV_HTTP_V2_MAX_FIELD) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "too long header in request to gRPC backend");
        return HLV_ERROR;
    }

    tmp = hlv_pnalloc_type<u_char>(r->pool, tmp_len + 1);

    b = hlv_create_temp_buf(r->pool, len + (len / HLV_HTTP_GRPC_MAX_FRAME)
                                          * HLV_HTTP_GRPC_FRAME);
    cl = hlv_alloc_chain_link(r->pool);

    if (tmp == NULL || b == NULL || cl == NULL) {
        return HLV_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    b->last = hlv_cpymem(b->last, hlv_http_grpc_connection_start,
                         HLV_HTTP_GRPC_START_SIZE);

    head = b->last;
    b->last = hlv_http_v2_write_frame_head(head, 0,
                                           HLV_HTTP_V2_HEADERS_FRAME,
                                           HLV_HTTP_V2_NO_FLAG, 1);

    /* the header block */

    if (r->method == HLV_HTTP_GET) {
        *b->last++ = hlv_http_v2_indexed(2);

    } else if (r->method == HLV_HTTP_POST) {
        *b->last++ = hlv_http_v2_indexed(3);

    } else {
        b->last = hlv_http_v2_write_indexed_name(b->last, 2,
                                                 r->method_name.data,
                                                 r->method_name.len, tmp);
    }

    *b->last++ = hlv_http_v2_indexed(u->ssl ? 7 : 6);

    if (r->valid_unparsed_uri && path.len == 1 && path.data[0] == '/') {
        *b->last++ = hlv_http_v2_indexed(4);

    } else {
        b->last = hlv_http_v2_write_indexed_name(b->last, 4, path.data,
                                                 path.len, tmp);
    }

    if (!glcf->host_set) {
        b->last = hlv_http_v2_write_indexed_name(b->last, 1, ctx->host.data,
                                                 ctx->host.len, tmp);
    }

    for (i = 0; i < n; i++) {
        if (values[i].len) {
            name = fields[i].name;
            b->last = hlv_http_v2_write_literal(b->last, &name, &values[i],
                                                tmp);
        }
    }

    for (hlv_table_elt_t &h : client) {
        if (hlv_http_grpc_passed(glcf, &h)) {
            b->last = hlv_http_v2_write_literal(b->last, &h.key, &h.value,
                                                tmp);
        }
    }

    /* the body follows as it arrives, or is the chain already read */

    if (r->request_body_no_buffering) {
        u->request_bufs = cl;

    } else {
        body = u->request_bufs;
        u->request_bufs = cl;
        ll = &cl->next;

        for ( /* void */ ; body; body = body->next) {
            b = hlv_alloc_buf(r->pool);
            *ll = hlv_alloc_chain_link(r->pool);

            if (b == NULL || *ll == NULL) {
                return HLV_ERROR;
            }

            hlv_memcpy(b, body->buf, sizeof(hlv_buf_t));

            (*ll)->buf = b;
            (*ll)->next = NULL;
            ll = &(*ll)->next;
        }

        b = cl->buf;

        if (cl->next) {
            for (body = cl; body->next; body = body->next) { /* void */ }
            body->buf->last_buf = 1;

        } else {
            head[4] |= HLV_HTTP_V2_END_STREAM_FLAG;
            b->last_buf = 1;
        }
    }

    hlv_http_grpc_split_headers(cl->buf, head, 1);

    for (body = cl; body->next; body = body->next) { /* void */ }
    body->buf->flush = 1;

    u->output.output_filter = hlv_http_grpc_body_output_filter;
    u->output.filter_ctx = r;

    return HLV_OK;
}


static hlv_int_t
hlv_http_grpc_reinit_request(hlv_http_request_t *r)
{
    hlv_http_grpc_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_grpc_ctx_t>(r, hlv_http_grpc_module);

    if (ctx == NULL) {
        return HLV_OK;
    }

    ctx->state = hlv_http_grpc_st_start;
    ctx->frame_state = 0;
    ctx->field.state = 0;

    /* nothing of the failed attempt goes to the next connection */
    ctx->in = NULL;
    ctx->in_framed = 0;
    ctx->out = NULL;
    ctx->free = NULL;
    ctx->busy = NULL;

    ctx->header_sent = 0;
    ctx->output_closed = 0;
    ctx->output_blocked = 0;
    ctx->parsing_headers = 0;
    ctx->end_stream = 0;
    ctx->done = 0;
    ctx->status = 0;
    ctx->rst = 0;
    ctx->goaway = 0;

    ctx->connection = NULL;

    return HLV_OK;
}


/* output */

/* a control-frame buffer of 26 bytes, or a descriptor reset for a piece */
static hlv_chain_t *
hlv_http_grpc_get_buf(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx)
{
    u_char       *start;
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    cl = hlv_chain_get_free_buf(r->pool, &ctx->free);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;
    start = b->start;

    if (start == NULL) {
        start = hlv_pnalloc_type<u_char>(r->pool, HLV_HTTP_GRPC_CTL_SIZE);
        if (start == NULL) {
            return NULL;
        }
    }

    hlv_memzero(b, sizeof(hlv_buf_t));

    b->start = start;
    b->pos = start;
    b->last = start;
    b->end = start + HLV_HTTP_GRPC_CTL_SIZE;

    b->tag = (hlv_buf_tag_t) &hlv_http_grpc_output_tag;
    b->temporary = 1;
    b->flush = 1;

    return cl;
}


static void
hlv_http_grpc_queue(hlv_http_grpc_ctx_t *ctx, hlv_chain_t *cl)
{
    hlv_chain_t  **ll;

    for (ll = &ctx->out; *ll; ll = &(*ll)->next) { /* void */ }

    *ll = cl;
}


/* a descriptor over the next n bytes of the first buffer of ctx->in */
static hlv_chain_t *
hlv_http_grpc_piece(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx,
    off_t n)
{
    hlv_buf_t    *b, *in;
    hlv_chain_t  *cl;

    cl = hlv_http_grpc_get_buf(r, ctx);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;
    in = ctx->in->buf;

    b->shadow = in;

    if (hlv_buf_in_memory(in)) {
        b->temporary = in->temporary;
        b->memory = in->memory;
        b->mmap = in->mmap;
        b->pos = in->pos + ctx->in_framed;
        b->last = b->pos + n;

    } else {
        b->in_file = 1;
        b->file = in->file;
        b->file_pos = in->file_pos + ctx->in_framed;
        b->file_last = b->file_pos + n;
        b->pos = b->start;
        b->last = b->start;
    }

    ctx->in_framed += n;

    if (ctx->in_framed == hlv_buf_size(in)) {
        b->last_shadow = 1;
    }

    return cl;
}


/* frames what the windows allow of ctx->in at *ll; the last frame header */
static hlv_int_t
hlv_http_grpc_frame_body(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx,
    hlv_chain_t ***ll, hlv_buf_t **data, bool *last)
{
    off_t                  limit, size, n;
    hlv_buf_t             *in;
    hlv_chain_t           *hcl, *pcl;
    hlv_http_grpc_conn_t  *conn = ctx->connection;

    limit = hlv_min((off_t) hlv_max(ctx->send_window, (ssize_t) 0),
                    (off_t) conn->send_window);

    while (ctx->in) {
        in = ctx->in->buf;
        size = hlv_buf_size(in) - ctx->in_framed;

        if (size == 0) {
            *last = *last || in->last_buf;
            ctx->in = ctx->in->next;
            ctx->in_framed = 0;
            continue;
        }

        if (limit == 0) {
            break;
        }

        n = hlv_min(hlv_min(size, limit), (off_t) HLV_HTTP_GRPC_MAX_FRAME);

        hcl = hlv_http_grpc_get_buf(r, ctx);
        if (hcl == NULL) {
            return HLV_ERROR;
        }

        hcl->buf->last = hlv_http_v2_write_frame_head(hcl->buf->last, n,
                                                      HLV_HTTP_V2_DATA_FRAME,
                                                      HLV_HTTP_V2_NO_FLAG,
                                                      ctx->id);

        pcl = hlv_http_grpc_piece(r, ctx, n);
        if (pcl == NULL) {
            return HLV_ERROR;
        }

        **ll = hcl;
        hcl->next = pcl;
        *ll = &pcl->next;

        *data = hcl->buf;

        limit -= n;
        ctx->send_window -= n;
        conn->send_window -= n;

        if (n == size) {
            *last = *last || in->last_buf;
            ctx->in = ctx->in->next;
            ctx->in_framed = 0;
        }
    }

    **ll = NULL;

    return HLV_OK;
}


/* the input buffers whose last piece has been sent are done with */
static void
hlv_http_grpc_release(hlv_http_grpc_ctx_t *ctx)
{
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    for (cl = ctx->free; cl; cl = cl->next) {

        b = cl->buf->shadow;

        if (b == NULL) {
            continue;
        }

        if (cl->buf->last_shadow) {
            b->pos = b->last;
            b->file_pos = b->file_last;
        }

        cl->buf->shadow = NULL;
        cl->buf->last_shadow = 0;
    }
}


static hlv_int_t
hlv_http_grpc_body_output_filter(void *data, hlv_chain_t *in)
{
    bool                  last;
    u_char               *p;
    size_t                len;
    hlv_int_t             rc;
    hlv_buf_t            *b, *data_head;
    hlv_chain_t          *out, **ll, *cl;
    hlv_http_request_t   *r = static_cast<hlv_http_request_t *>(data);
    hlv_http_upstream_t  *u = r->upstream;
    hlv_http_grpc_ctx_t  *ctx;

    ctx = hlv_http_grpc_get_ctx(r);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    if (in && hlv_chain_add_copy(r->pool, &ctx->in, in) != HLV_OK) {
        return HLV_ERROR;
    }

    out = NULL;
    ll = &out;

    if (!ctx->header_sent) {
        ctx->header_sent = 1;

        b = ctx->in->buf;
        p = b->pos + HLV_HTTP_GRPC_START_SIZE;

        if (ctx->id != 1) {
            /* a kept connection has had its start */
            b->pos = p;
        }

        /* a retry may use another connection: the ids are always written */
        for ( /* void */ ; p < b->last; p += HLV_HTTP_GRPC_FRAME + len)
        {
            len = hlv_http_v2_parse_length(p);
            hlv_put_be32(p + 5, (uint32_t) ctx->id);
        }

        if (b->last_buf) {
            ctx->output_closed = 1;
        }

        cl = ctx->in;
        ctx->in = cl->next;
        ctx->in_framed = 0;

        cl->next = NULL;
        *ll = cl;
        ll = &cl->next;
    }

    if (ctx->out) {
        *ll = ctx->out;

        for (cl = ctx->out; cl->next; cl = cl->next) { /* void */ }
        ll = &cl->next;

        ctx->out = NULL;
    }

    last = false;
    data_head = NULL;

    if (!ctx->output_closed
        && hlv_http_grpc_frame_body(r, ctx, &ll, &data_head, &last)
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (last) {
        ctx->output_closed = 1;

        if (data_head) {
            data_head->pos[4] |= HLV_HTTP_V2_END_STREAM_FLAG;

        } else {
            cl = hlv_http_grpc_get_buf(r, ctx);
            if (cl == NULL) {
                return HLV_ERROR;
            }

            cl->buf->last = hlv_http_v2_write_frame_head(
                                cl->buf->last, 0, HLV_HTTP_V2_DATA_FRAME,
                                HLV_HTTP_V2_END_STREAM_FLAG, ctx->id);
            *ll = cl;
            ll = &cl->next;
        }

        for (cl = out; cl->next; cl = cl->next) { /* void */ }
        cl->buf->last_buf = 1;
    }

    rc = hlv_chain_writer(&u->writer, out);

    hlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (hlv_buf_tag_t) &hlv_http_grpc_output_tag);

    hlv_http_grpc_release(ctx);

    if (rc == HLV_OK && ctx->in) {
        rc = HLV_AGAIN;
    }

    ctx->output_blocked = (rc == HLV_AGAIN);

    if (ctx->done) {
        /* the response is complete: the read side finishes the request */
        u->length = 0;

        if (hlv_http_grpc_reusable(ctx)) {
            u->keepalive = 1;
        }

        hlv_post_event(u->peer.connection->read, &hlv_posted_events);
    }

    return rc;
}


/* response: frames */

static hlv_int_t
hlv_http_grpc_parse_frame(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx,
    hlv_buf_t *b)
{
    u_char                 ch, *p;
    hlv_http_grpc_state_e  state;

    state = ctx->state;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case hlv_http_grpc_st_start:
            ctx->rest = (size_t) ch << 16;
            state = hlv_http_grpc_st_length_2;
            break;

        case hlv_http_grpc_st_length_2:
            ctx->rest |= (size_t) ch << 8;
            state = hlv_http_grpc_st_length_3;
            break;

        case hlv_http_grpc_st_length_3:
            ctx->rest |= ch;

            if (ctx->rest > HLV_HTTP_GRPC_MAX_FRAME) {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent too large http2 frame: %uz",
                              ctx->rest);
                return HLV_ERROR;
            }

            state = hlv_http_grpc_st_type;
            break;

        case hlv_http_grpc_st_type:
            ctx->type = ch;
            state = hlv_http_grpc_st_flags;
            break;

        case hlv_http_grpc_st_flags:
            ctx->flags = ch;
            state = hlv_http_grpc_st_stream_id;
            break;

        case hlv_http_grpc_st_stream_id:
            ctx->stream_id = (hlv_uint_t) (ch & 0x7f) << 24;
            state = hlv_http_grpc_st_stream_id_2;
            break;

        case hlv_http_grpc_st_stream_id_2:
            ctx->stream_id |= (hlv_uint_t) ch << 16;
            state = hlv_http_grpc_st_stream_id_3;
            break;

        case hlv_http_grpc_st_stream_id_3:
            ctx->stream_id |= (hlv_uint_t) ch << 8;
            state = hlv_http_grpc_st_stream_id_4;
            break;

        case hlv_http_grpc_st_stream_id_4:
            ctx->stream_id |= ch;

            b->pos = p + 1;

            ctx->state = hlv_http_grpc_st_payload;
            ctx->frame_state = 0;

            return HLV_OK;

        /* states past the header: not reached here */
        case hlv_http_grpc_st_payload:
        case hlv_http_grpc_st_padding:
            break;
        }
    }

    b->pos = p;
    ctx->state = state;

    return HLV_AGAIN;
}


/* the frame's rest of payload skipped; HLV_OK at its end */
static hlv_int_t
hlv_http_grpc_skip(hlv_http_grpc_ctx_t *ctx, hlv_buf_t *b)
{
    size_t  n;

    n = hlv_min(ctx->rest, (size_t) (b->last - b->pos));

    b->pos += n;
    ctx->rest -= n;

    if (ctx->rest) {
        return HLV_AGAIN;
    }

    ctx->state = hlv_http_grpc_st_start;

    return HLV_OK;
}


bool
hlv_http_grpc_validate_header_name(hlv_str_t *s)
{
    u_char      ch;
    hlv_uint_t  i;

    for (i = 0; i < s->len; i++) {
        ch = s->data[i];

        if (ch == ':' && i > 0) {
            return false;
        }

        if (ch <= 0x20 || ch == 0x7f || (ch >= 'A' && ch <= 'Z')) {
            return false;
        }
    }

    return true;
}


bool
hlv_http_grpc_validate_header_value(hlv_str_t *s)
{
    u_char      ch;
    hlv_uint_t  i;

    for (i = 0; i < s->len; i++) {
        ch = s->data[i];

        if (ch == '\0' || ch == CR || ch == LF) {
            return false;
        }
    }

    return true;
}


enum {
    sw_field_start = 0,
    sw_index,
    sw_name_length,
    sw_name_length_2,
    sw_name_length_3,
    sw_name_length_4,
    sw_name,
    sw_name_bytes,
    sw_value_length,
    sw_value_length_2,
    sw_value_length_3,
    sw_value_length_4,
    sw_value,
    sw_value_bytes
};


/* a string's bytes as they come, decoded into s; HLV_OK when complete */
static hlv_int_t
hlv_http_grpc_field_bytes(hlv_http_grpc_hpack_t *f, hlv_str_t *s, u_char **pp,
    u_char *end, hlv_log_t *log)
{
    size_t  n;

    n = hlv_min(f->rest, (size_t) (end - *pp));

    if (f->huffman) {
        if (hlv_http_huff_decode(&f->huff_state, *pp, n, &f->end,
                                 f->rest == n, log)
            != HLV_OK)
        {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "upstream sent invalid encoded header");
            return HLV_ERROR;
        }

    } else {
        f->end = hlv_cpymem(f->end, *pp, n);
    }

    *pp += n;
    f->rest -= n;

    if (f->rest) {
        return HLV_AGAIN;
    }

    s->len = f->end - s->data;
    *f->end = '\0';

    return HLV_OK;
}


/* room for a string of f->length bytes as it arrives */
static hlv_int_t
hlv_http_grpc_field_alloc(hlv_http_grpc_hpack_t *f, hlv_str_t *s,
    hlv_pool_t *pool)
{
    size_t  size;

    size = f->huffman ? f->length * 8 / 5 + 1 : f->length + 1;

    s->len = 0;
    s->data = hlv_pnalloc_type<u_char>(pool, size);
    if (s->data == NULL) {
        return HLV_ERROR;
    }

    f->end = s->data;
    f->rest = f->length;
    f->huff_state = 0;

    return HLV_OK;
}


/* the static table's name (and value when whole) of an index */
static hlv_int_t
hlv_http_grpc_static(hlv_http_grpc_hpack_t *f, bool whole, hlv_log_t *log)
{
    if (f->index == 0 || f->index > HLV_HTTP_V2_STATIC_TABLE_ENTRIES) {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "upstream sent invalid http2 table index: %ui",
                      f->index);
        return HLV_ERROR;
    }

    f->name = *hlv_http_v2_get_static_name(f->index);

    if (whole) {
        f->value = *hlv_http_v2_get_static_value(f->index);
    }

    return HLV_OK;
}


/*
 * One header field from the block bytes in [*pp, end): HLV_OK with the
 * field in f->name and f->value, HLV_AGAIN when the bytes ran out
 * inside one, HLV_ERROR after a message.
 */
hlv_int_t
hlv_http_grpc_parse_fragment(hlv_http_grpc_hpack_t *f, u_char **pp,
    u_char *end, hlv_pool_t *pool, hlv_log_t *log)
{
    u_char     ch, *p;
    hlv_int_t  rc;
    hlv_str_t *str;

    p = *pp;

    while (p < end) {
        ch = *p;

        switch (f->state) {

        case sw_field_start:
            p++;

            f->index = 0;
            f->literal = 0;
            f->name.len = 0;
            f->value.len = 0;

            if (ch & 0x80) {
                f->index = ch & 0x7f;

                if (hlv_http_grpc_static(f, true, log) != HLV_OK) {
                    return HLV_ERROR;
                }

                *pp = p;
                return HLV_OK;
            }

            if (ch & 0x40) {
                f->index = ch & 0x3f;

            } else if (ch & 0x20) {
                /* only the table we said: none */
                if ((ch & 0x1f) != 0) {
                    hlv_log_error(HLV_LOG_ERR, log, 0,
                                  "upstream sent invalid http2 "
                                  "dynamic table size update: %ui",
                                  (hlv_uint_t) (ch & 0x1f));
                    return HLV_ERROR;
                }

                break;

            } else {
                f->index = ch & 0x0f;

                if (f->index == 0x0f) {
                    f->state = sw_index;
                    break;
                }
            }

            f->literal = 1;

            if (f->index) {
                if (hlv_http_grpc_static(f, false, log) != HLV_OK) {
                    return HLV_ERROR;
                }

                f->state = sw_value_length;

            } else {
                f->state = sw_name_length;
            }

            break;

        case sw_index:
            p++;

            if (ch & 0x80) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "upstream sent http2 table index "
                              "with continuation flag");
                return HLV_ERROR;
            }

            f->index += ch & 0x7f;
            f->literal = 1;

            if (hlv_http_grpc_static(f, false, log) != HLV_OK) {
                return HLV_ERROR;
            }

            f->state = sw_value_length;
            break;

        case sw_name_length:
        case sw_value_length:
            p++;

            f->huffman = (ch & 0x80) ? 1 : 0;
            f->length = ch & 0x7f;

            if (f->length == 0x7f) {
                f->state++;
                break;
            }

            f->state += 4;

            if (f->state == sw_name && f->length == 0) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "upstream sent zero http2 header name length");
                return HLV_ERROR;
            }

            break;

        case sw_name_length_2:
        case sw_name_length_3:
        case sw_name_length_4:
        case sw_value_length_2:
        case sw_value_length_3:
        case sw_value_length_4:
        {
            bool  name = f->state < sw_value_length;

            p++;

            f->length += (size_t) (ch & 0x7f)
                << (7 * (f->state
                         - (name ? sw_name_length_2 : sw_value_length_2)));

            if (!(ch & 0x80)) {
                f->state = name ? sw_name : sw_value;
                break;
            }
        }

            if (f->state == sw_name_length_4) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "upstream sent too large http2 header name "
                              "length");
                return HLV_ERROR;
            }

            if (f->state == sw_value_length_4) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "upstream sent too large http2 header value "
                              "length");
                return HLV_ERROR;
            }

            f->state++;
            break;

        case sw_name:
        case sw_value:
            str = f->state == sw_name ? &f->name : &f->value;

            if (hlv_http_grpc_field_alloc(f, str, pool) != HLV_OK) {
                return HLV_ERROR;
            }

            f->state++;
            break;

        case sw_name_bytes:
        case sw_value_bytes:
            str = f->state == sw_name_bytes ? &f->name
                                                       : &f->value;

            rc = hlv_http_grpc_field_bytes(f, str, &p, end, log);
            if (rc != HLV_OK) {
                return rc == HLV_AGAIN ? (*pp = p, HLV_AGAIN) : rc;
            }

            if (f->state == sw_value_bytes) {
                goto done;
            }

            f->state = sw_value_length;
            break;
        }

        /* an empty value is complete with its length */
        if (f->state == sw_value && f->length == 0) {
            f->value.data = (u_char *) "";
            f->value.len = 0;
            goto done;
        }
    }

    *pp = p;

    return HLV_AGAIN;

done:

    *pp = p;
    f->state = sw_field_start;

    if ((f->index == 0 && !hlv_http_grpc_validate_header_name(&f->name))
        || !hlv_http_grpc_validate_header_value(&f->value))
    {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "upstream sent invalid header: \"%V: %V\"",
                      &f->name, &f->value);
        return HLV_ERROR;
    }

    return HLV_OK;
}


enum {
    sw_start = 0,
    sw_padding_length,
    sw_dependency,
    sw_dependency_2,
    sw_dependency_3,
    sw_dependency_4,
    sw_weight,
    sw_fragment,
    sw_padding
};


/*
 * The block of a HEADERS or CONTINUATION frame: HLV_OK with one field,
 * HLV_DONE at the end of the block, HLV_AGAIN when more bytes are needed
 * (ctx->state back at the start: the block goes on in the next frame),
 * HLV_ERROR after a message.
 */
static hlv_int_t
hlv_http_grpc_parse_header(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx,
    hlv_buf_t *b)
{
    u_char      ch, *p, *start;
    size_t      min, n;
    hlv_int_t   rc;
    hlv_uint_t  state;
    hlv_log_t  *log = r->connection->log;

    state = ctx->frame_state;

    if (state == sw_start) {
        ctx->padding = 0;

        if (ctx->type == HLV_HTTP_V2_HEADERS_FRAME) {
            ctx->parsing_headers = 1;
            ctx->field.state = 0;

            min = (ctx->flags & HLV_HTTP_V2_PADDED_FLAG ? 1 : 0)
                  + (ctx->flags & HLV_HTTP_V2_PRIORITY_FLAG ? 5 : 0);

            if (ctx->rest < min) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "upstream sent headers frame "
                              "with invalid length: %uz", ctx->rest);
                return HLV_ERROR;
            }

            if (ctx->flags & HLV_HTTP_V2_END_STREAM_FLAG) {
                ctx->end_stream = 1;
            }

            if (ctx->flags & HLV_HTTP_V2_PADDED_FLAG) {
                state = sw_padding_length;

            } else if (ctx->flags & HLV_HTTP_V2_PRIORITY_FLAG) {
                state = sw_dependency;

            } else {
                state = sw_fragment;
            }

        } else {
            state = sw_fragment;
        }
    }

    for (p = b->pos; state < sw_fragment; /* void */) {

        if (p == b->last) {
            b->pos = p;
            ctx->frame_state = state;
            return HLV_AGAIN;
        }

        ch = *p++;
        ctx->rest--;

        if (state == sw_padding_length) {
            ctx->padding = ch;
            state = ctx->flags & HLV_HTTP_V2_PRIORITY_FLAG ? sw_dependency
                                                            : sw_fragment;

        } else {
            /* priorities mean nothing to a client */
            state++;
        }

        if (state == sw_fragment && ctx->padding > ctx->rest) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "upstream sent http2 frame with too long "
                          "padding: %d in frame %uz",
                          (int) ctx->padding, ctx->rest);
            return HLV_ERROR;
        }
    }

    b->pos = p;

    if (state == sw_fragment) {

        if (ctx->rest > ctx->padding) {
            n = hlv_min(ctx->rest - ctx->padding, (size_t) (b->last - p));

            if (n == 0) {
                ctx->frame_state = state;
                return HLV_AGAIN;
            }

            start = p;

            rc = hlv_http_grpc_parse_fragment(&ctx->field, &p, p + n,
                                              r->pool, log);

            ctx->rest -= p - start;
            b->pos = p;
            ctx->frame_state = state;

            if (rc != HLV_AGAIN) {
                return rc;
            }

            if (ctx->rest > ctx->padding) {
                return HLV_AGAIN;
            }
        }

        state = sw_padding;
    }

    /* state == sw_padding */

    if (hlv_http_grpc_skip(ctx, b) == HLV_AGAIN) {
        ctx->frame_state = state;
        return HLV_AGAIN;
    }

    if (!(ctx->flags & HLV_HTTP_V2_END_HEADERS_FLAG)) {
        return HLV_AGAIN;
    }

    if (ctx->field.state != 0) {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "upstream sent truncated http2 header");
        return HLV_ERROR;
    }

    ctx->parsing_headers = 0;

    return HLV_DONE;
}


/* the next up to 4 bytes of a frame's fixed fields into *v */
static hlv_int_t
hlv_http_grpc_read_u32(hlv_http_grpc_ctx_t *ctx, hlv_buf_t *b,
    hlv_uint_t *v, hlv_uint_t first)
{
    while (ctx->frame_state < first + 4) {
        if (b->pos == b->last) {
            return HLV_AGAIN;
        }

        if (ctx->frame_state == first) {
            *v = 0;
        }

        *v = (*v << 8) | *b->pos++;
        ctx->rest--;
        ctx->frame_state++;
    }

    return HLV_OK;
}


static hlv_chain_t *
hlv_http_grpc_control(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx)
{
    hlv_chain_t  *cl;

    cl = hlv_http_grpc_get_buf(r, ctx);
    if (cl != NULL) {
        hlv_http_grpc_queue(ctx, cl);
    }

    return cl;
}


static hlv_int_t
hlv_http_grpc_send_settings_ack(hlv_http_request_t *r,
    hlv_http_grpc_ctx_t *ctx)
{
    hlv_chain_t  *cl = hlv_http_grpc_control(r, ctx);

    if (cl == NULL) {
        return HLV_ERROR;
    }

    cl->buf->last = hlv_http_v2_write_frame_head(cl->buf->last, 0,
                                                 HLV_HTTP_V2_SETTINGS_FRAME,
                                                 HLV_HTTP_V2_ACK_FLAG, 0);

    return HLV_OK;
}


static hlv_int_t
hlv_http_grpc_send_ping_ack(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx)
{
    hlv_chain_t  *cl = hlv_http_grpc_control(r, ctx);

    if (cl == NULL) {
        return HLV_ERROR;
    }

    cl->buf->last = hlv_http_v2_write_ping(cl->buf->last,
                                           HLV_HTTP_V2_ACK_FLAG,
                                           ctx->ping_data);

    return HLV_OK;
}


static hlv_int_t
hlv_http_grpc_send_window_update(hlv_http_request_t *r,
    hlv_http_grpc_ctx_t *ctx)
{
    hlv_chain_t           *cl = hlv_http_grpc_control(r, ctx);
    hlv_http_grpc_conn_t  *conn = ctx->connection;

    if (cl == NULL) {
        return HLV_ERROR;
    }

    cl->buf->last = hlv_http_v2_write_window_update(
                        cl->buf->last, 0,
                        HLV_HTTP_GRPC_MAX_WINDOW - conn->recv_window);
    cl->buf->last = hlv_http_v2_write_window_update(
                        cl->buf->last, ctx->id,
                        HLV_HTTP_GRPC_MAX_WINDOW - ctx->recv_window);

    conn->recv_window = HLV_HTTP_GRPC_MAX_WINDOW;
    ctx->recv_window = HLV_HTTP_GRPC_MAX_WINDOW;

    hlv_http_grpc_post_write(r);

    return HLV_OK;
}


/* a flood of frames each wanting an answer before any answer left */
static bool
hlv_http_grpc_flood(hlv_http_grpc_ctx_t *ctx, hlv_uint_t *counter)
{
    return ctx->free == NULL && (*counter)++ > HLV_HTTP_GRPC_FLOOD;
}


enum {
    sw_settings_start = 0,
    sw_id,
    sw_id_2,
    sw_value_1,
    sw_value_2,
    sw_value_3,
    sw_value_4
};


static hlv_int_t
hlv_http_grpc_apply_setting(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx)
{
    ssize_t                window;
    hlv_http_grpc_conn_t  *conn = ctx->connection;

    if (ctx->setting_id != HLV_HTTP_V2_INIT_WINDOW_SIZE_SETTING) {
        return HLV_OK;
    }

    window = (ssize_t) ctx->setting_value - (ssize_t) conn->init_window;

    if (ctx->setting_value > HLV_HTTP_GRPC_MAX_WINDOW
        || (ctx->send_window > 0
            && window > (ssize_t) HLV_HTTP_GRPC_MAX_WINDOW - ctx->send_window))
    {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent settings frame "
                      "with too large initial window size: %ui",
                      ctx->setting_value);
        return HLV_ERROR;
    }

    ctx->send_window += window;
    conn->init_window = ctx->setting_value;

    return HLV_OK;
}


static hlv_int_t
hlv_http_grpc_parse_settings(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx,
    hlv_buf_t *b)
{
    u_char     ch;
    hlv_log_t *log = r->connection->log;

    if (ctx->frame_state == sw_settings_start) {

        if (ctx->stream_id) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "upstream sent settings frame "
                          "with non-zero stream id: %ui", ctx->stream_id);
            return HLV_ERROR;
        }

        if (ctx->flags & HLV_HTTP_V2_ACK_FLAG) {
            if (ctx->rest != 0) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "upstream sent settings frame "
                              "with ack flag and non-zero length: %uz",
                              ctx->rest);
                return HLV_ERROR;
            }

            ctx->state = hlv_http_grpc_st_start;
            return HLV_OK;
        }

        if (ctx->rest % HLV_HTTP_V2_SETTINGS_PARAM_SIZE) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "upstream sent settings frame "
                          "with invalid length: %uz", ctx->rest);
            return HLV_ERROR;
        }

        if (hlv_http_grpc_flood(ctx, &ctx->settings)) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "upstream sent too many settings frames");
            return HLV_ERROR;
        }

        ctx->frame_state = sw_id;
    }

    while (ctx->rest) {

        if (b->pos == b->last) {
            return HLV_AGAIN;
        }

        ch = *b->pos++;
        ctx->rest--;

        switch (ctx->frame_state) {

        case sw_id:
            ctx->setting_id = (hlv_uint_t) ch << 8;
            break;

        case sw_id_2:
            ctx->setting_id |= ch;
            break;

        case sw_value_1:
            ctx->setting_value = (hlv_uint_t) ch << 24;
            break;

        case sw_value_2:
            ctx->setting_value |= (hlv_uint_t) ch << 16;
            break;

        case sw_value_3:
            ctx->setting_value |= (hlv_uint_t) ch << 8;
            break;

        case sw_value_4:
            ctx->setting_value |= ch;

            if (hlv_http_grpc_apply_setting(r, ctx) != HLV_OK) {
                return HLV_ERROR;
            }

            ctx->frame_state = sw_id;
            continue;
        }

        ctx->frame_state++;
    }

    if (hlv_http_grpc_send_settings_ack(r, ctx) != HLV_OK) {
        return HLV_ERROR;
    }

    ctx->state = hlv_http_grpc_st_start;

    return HLV_OK;
}


static hlv_int_t
hlv_http_grpc_parse_ping(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx,
    hlv_buf_t *b)
{
    hlv_log_t  *log = r->connection->log;

    if (ctx->frame_state == 0) {

        if (ctx->stream_id) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "upstream sent ping frame "
                          "with non-zero stream id: %ui", ctx->stream_id);
            return HLV_ERROR;
        }

        if (ctx->rest != HLV_HTTP_V2_PING_SIZE) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "upstream sent ping frame "
                          "with invalid length: %uz", ctx->rest);
            return HLV_ERROR;
        }

        if (ctx->flags & HLV_HTTP_V2_ACK_FLAG) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "upstream sent ping frame with ack flag");
            return HLV_ERROR;
        }

        if (hlv_http_grpc_flood(ctx, &ctx->pings)) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "upstream sent too many ping frames");
            return HLV_ERROR;
        }
    }

    while (ctx->rest) {
        if (b->pos == b->last) {
            return HLV_AGAIN;
        }

        ctx->ping_data[HLV_HTTP_V2_PING_SIZE - ctx->rest] = *b->pos++;
        ctx->rest--;
        ctx->frame_state++;
    }

    if (hlv_http_grpc_send_ping_ack(r, ctx) != HLV_OK) {
        return HLV_ERROR;
    }

    hlv_http_grpc_post_write(r);

    ctx->state = hlv_http_grpc_st_start;

    return HLV_OK;
}


static hlv_int_t
hlv_http_grpc_parse_window_update(hlv_http_request_t *r,
    hlv_http_grpc_ctx_t *ctx, hlv_buf_t *b)
{
    size_t                 inc;
    hlv_int_t              rc;
    hlv_http_grpc_conn_t  *conn = ctx->connection;

    if (ctx->frame_state == 0
        && ctx->rest != HLV_HTTP_V2_WINDOW_UPDATE_SIZE)
    {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent window update frame "
                      "with invalid length: %uz", ctx->rest);
        return HLV_ERROR;
    }

    rc = hlv_http_grpc_read_u32(ctx, b, &ctx->window_update, 0);
    if (rc != HLV_OK) {
        return rc;
    }

    inc = ctx->window_update & 0x7fffffff;

    if (ctx->stream_id) {
        if (ctx->send_window > (ssize_t) (HLV_HTTP_GRPC_MAX_WINDOW - inc)) {
            goto too_large;
        }

        ctx->send_window += inc;

    } else {
        if (conn->send_window > HLV_HTTP_GRPC_MAX_WINDOW - inc) {
            goto too_large;
        }

        conn->send_window += inc;
    }

    ctx->state = hlv_http_grpc_st_start;

    return HLV_OK;

too_large:

    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                  "upstream sent too large window update");
    return HLV_ERROR;
}


static hlv_int_t
hlv_http_grpc_parse_goaway(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx,
    hlv_buf_t *b)
{
    hlv_int_t  rc;

    if (ctx->frame_state == 0) {

        if (ctx->stream_id) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent goaway frame "
                          "with non-zero stream id: %ui", ctx->stream_id);
            return HLV_ERROR;
        }

        if (ctx->rest < HLV_HTTP_V2_GOAWAY_SIZE) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent goaway frame "
                          "with invalid length: %uz", ctx->rest);
            return HLV_ERROR;
        }
    }

    rc = hlv_http_grpc_read_u32(ctx, b, &ctx->last_stream_id, 0);
    if (rc != HLV_OK) {
        return rc;
    }

    rc = hlv_http_grpc_read_u32(ctx, b, &ctx->error, 4);
    if (rc != HLV_OK) {
        return rc;
    }

    ctx->last_stream_id &= 0x7fffffff;

    /* the debug data */
    return hlv_http_grpc_skip(ctx, b);
}


static hlv_int_t
hlv_http_grpc_parse_rst_stream(hlv_http_request_t *r,
    hlv_http_grpc_ctx_t *ctx, hlv_buf_t *b)
{
    hlv_int_t  rc;

    if (ctx->frame_state == 0
        && ctx->rest != HLV_HTTP_V2_RST_STREAM_SIZE)
    {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent rst stream frame "
                      "with invalid length: %uz", ctx->rest);
        return HLV_ERROR;
    }

    rc = hlv_http_grpc_read_u32(ctx, b, &ctx->error, 0);
    if (rc != HLV_OK) {
        return rc;
    }

    ctx->state = hlv_http_grpc_st_start;

    return HLV_OK;
}


/*
 * The frame-order rules both readers share, once a frame header is read:
 * HLV_OK, or HLV_ERROR after a message.
 */
static hlv_int_t
hlv_http_grpc_check_frame(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx,
    bool body)
{
    if ((!body && ctx->type == HLV_HTTP_V2_DATA_FRAME)
        || (ctx->type == HLV_HTTP_V2_CONTINUATION_FRAME
            && !ctx->parsing_headers)
        || (ctx->type != HLV_HTTP_V2_CONTINUATION_FRAME
            && ctx->parsing_headers))
    {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent unexpected http2 frame: %d",
                      (int) ctx->type);
        return HLV_ERROR;
    }

    if (body && ctx->type == HLV_HTTP_V2_DATA_FRAME
        && ctx->stream_id != ctx->id)
    {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent data frame for unknown stream %ui",
                      ctx->stream_id);
        return HLV_ERROR;
    }

    /* a header block belongs to a stream, never to the connection */
    if ((ctx->stream_id && ctx->stream_id != ctx->id)
        || (ctx->stream_id == 0
            && (ctx->type == HLV_HTTP_V2_HEADERS_FRAME
                || ctx->type == HLV_HTTP_V2_CONTINUATION_FRAME)))
    {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent frame for unknown stream %ui",
                      ctx->stream_id);
        return HLV_ERROR;
    }

    return HLV_OK;
}


/*
 * The control frames either reader takes at any time: HLV_OK when the
 * frame was one and is done, HLV_AGAIN, HLV_ERROR, or HLV_DECLINED for
 * another type.
 */
static hlv_int_t
hlv_http_grpc_control_frame(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx,
    hlv_buf_t *b)
{
    hlv_int_t  rc;

    switch (ctx->type) {

    case HLV_HTTP_V2_SETTINGS_FRAME:
        rc = hlv_http_grpc_parse_settings(r, ctx, b);
        break;

    case HLV_HTTP_V2_WINDOW_UPDATE_FRAME:
        rc = hlv_http_grpc_parse_window_update(r, ctx, b);
        break;

    case HLV_HTTP_V2_PING_FRAME:
        return hlv_http_grpc_parse_ping(r, ctx, b);

    case HLV_HTTP_V2_GOAWAY_FRAME:
        rc = hlv_http_grpc_parse_goaway(r, ctx, b);

        if (rc != HLV_OK) {
            return rc;
        }

        if (ctx->last_stream_id < ctx->id) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent goaway with error %ui", ctx->error);
            return HLV_ERROR;
        }

        ctx->goaway = 1;
        return HLV_OK;

    case HLV_HTTP_V2_PUSH_PROMISE_FRAME:
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent unexpected push promise frame");
        return HLV_ERROR;

    default:
        return HLV_DECLINED;
    }

    /* the body waiting for the windows may go on */
    if (rc == HLV_OK && ctx->in) {
        hlv_http_grpc_post_write(r);
    }

    return rc;
}


/* response: header */

static hlv_int_t
hlv_http_grpc_status(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx)
{
    hlv_int_t             status;
    hlv_log_t            *log = r->connection->log;
    hlv_http_upstream_t  *u = r->upstream;

    if (ctx->field.name.len != sizeof(":status") - 1
        || hlv_strncmp(ctx->field.name.data, ":status", sizeof(":status") - 1)
           != 0)
    {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "upstream sent invalid header \"%V: %V\"",
                      &ctx->field.name, &ctx->field.value);
        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    if (ctx->status) {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "upstream sent duplicate :status header");
        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    status = ctx->field.value.len == 3
             ? hlv_atoi(ctx->field.value.data, 3) : HLV_ERROR;

    if (status == HLV_ERROR) {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "upstream sent invalid :status \"%V\"",
                      &ctx->field.value);
        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    if (status < HLV_HTTP_OK) {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "upstream sent unexpected :status \"%V\"",
                      &ctx->field.value);
        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    u->headers_in.status_n = status;

    if (u->state && u->state->status == 0) {
        u->state->status = status;
    }

    ctx->status = 1;

    return HLV_OK;
}


/* a decoded field pushed onto a header list */
static hlv_table_elt_t *
hlv_http_grpc_push_field(hlv_http_grpc_ctx_t *ctx, hlv_list_t *list)
{
    hlv_table_elt_t  *h;

    h = hlv_list_push_type<hlv_table_elt_t>(list);
    if (h == NULL) {
        return NULL;
    }

    h->key = ctx->field.name;
    h->value = ctx->field.value;
    h->lowcase_key = ctx->field.name.data;
    h->hash = hlv_hash_key(ctx->field.name.data, ctx->field.name.len);
    h->next = NULL;

    return h;
}


static hlv_int_t
hlv_http_grpc_header_field(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx)
{
    hlv_table_elt_t      *h;
    hlv_http_upstream_t  *u = r->upstream;

    if (ctx->field.name.len && ctx->field.name.data[0] == ':') {
        return hlv_http_grpc_status(r, ctx);
    }

    if (!ctx->status) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent no :status header");
        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    h = hlv_http_grpc_push_field(ctx, &u->headers_in.headers);
    if (h == NULL) {
        return HLV_ERROR;
    }

    return hlv_http_upstream_header_in(r, h);
}


/* the header phase wants more bytes; consumed frames leave the buffer */
static hlv_int_t
hlv_http_grpc_header_again(hlv_http_grpc_ctx_t *ctx, hlv_buf_t *b)
{
    if (!ctx->parsing_headers) {
        b->pos = b->start;
        b->last = b->start;
    }

    return HLV_AGAIN;
}


/* the whole response header is in: HLV_OK */
static hlv_int_t
hlv_http_grpc_header_done(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx)
{
    hlv_http_upstream_t  *u = r->upstream;

    if (!ctx->status) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent no :status header");
        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    if (ctx->end_stream) {
        /* a length said stays, for the body set-up to refuse */
        if (u->headers_in.content_length_n == -1) {
            u->headers_in.content_length_n = 0;
        }

        if (hlv_http_grpc_reusable(ctx) && u->buffer.pos == u->buffer.last) {
            u->keepalive = 1;
        }
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_grpc_process_header(hlv_http_request_t *r)
{
    hlv_int_t             rc;
    hlv_buf_t            *b;
    hlv_http_grpc_ctx_t  *ctx;

    ctx = hlv_http_grpc_get_ctx(r);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    b = &r->upstream->buffer;

    for ( ;; ) {

        if (ctx->state < hlv_http_grpc_st_payload) {

            rc = hlv_http_grpc_parse_frame(r, ctx, b);

            if (rc == HLV_AGAIN) {
                return hlv_http_grpc_header_again(ctx, b);
            }

            if (rc != HLV_OK
                || hlv_http_grpc_check_frame(r, ctx, false) != HLV_OK)
            {
                return HLV_HTTP_UPSTREAM_INVALID_HEADER;
            }
        }

        if (ctx->type == HLV_HTTP_V2_RST_STREAM_FRAME) {
            rc = hlv_http_grpc_parse_rst_stream(r, ctx, b);

            if (rc == HLV_AGAIN) {
                return hlv_http_grpc_header_again(ctx, b);
            }

            if (rc == HLV_OK) {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream rejected request with error %ui",
                              ctx->error);
            }

            return HLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        if (ctx->type != HLV_HTTP_V2_HEADERS_FRAME
            && ctx->type != HLV_HTTP_V2_CONTINUATION_FRAME)
        {
            rc = hlv_http_grpc_control_frame(r, ctx, b);

            if (rc == HLV_DECLINED) {
                rc = hlv_http_grpc_skip(ctx, b);
            }

            if (rc == HLV_AGAIN) {
                return hlv_http_grpc_header_again(ctx, b);
            }

            if (rc != HLV_OK) {
                return HLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            continue;
        }

        /* the header block, a field at a time */

        for ( ;; ) {
            rc = hlv_http_grpc_parse_header(r, ctx, b);

            if (rc == HLV_OK) {
                rc = hlv_http_grpc_header_field(r, ctx);

                if (rc != HLV_OK) {
                    return rc;
                }

                continue;
            }

            if (rc == HLV_DONE) {
                return hlv_http_grpc_header_done(r, ctx);
            }

            if (rc == HLV_AGAIN) {
                if (ctx->state == hlv_http_grpc_st_start) {
                    break;
                }

                return HLV_AGAIN;
            }

            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent invalid header");
            return HLV_HTTP_UPSTREAM_INVALID_HEADER;
        }
    }
}


/* response: body */

static hlv_int_t
hlv_http_grpc_filter_init(void *data)
{
    hlv_http_grpc_ctx_t  *ctx = static_cast<hlv_http_grpc_ctx_t *>(data);
    hlv_http_request_t   *r = ctx->request;
    hlv_http_upstream_t  *u = r->upstream;

    if (u->headers_in.status_n == HLV_HTTP_NO_CONTENT
        || u->headers_in.status_n == HLV_HTTP_NOT_MODIFIED
        || r->method == HLV_HTTP_HEAD)
    {
        ctx->length = 0;

    } else {
        ctx->length = u->headers_in.content_length_n;
    }

    if (!ctx->end_stream) {
        u->length = 1;
        return HLV_OK;
    }

    if (ctx->length > 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream prematurely closed stream");
        return HLV_ERROR;
    }

    u->length = 0;
    ctx->done = 1;

    return HLV_OK;
}


/* the bytes ran out: HLV_OK when the exchange is complete */
static hlv_int_t
hlv_http_grpc_body_again(hlv_http_grpc_ctx_t *ctx)
{
    hlv_http_request_t   *r = ctx->request;
    hlv_http_upstream_t  *u = r->upstream;

    if (!ctx->done) {
        return HLV_AGAIN;
    }

    if (ctx->length > 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream prematurely closed stream");
        return HLV_ERROR;
    }

    /* the answers go out first: the output filter finishes */
    if (ctx->out) {
        hlv_http_grpc_post_write(r);
        return HLV_AGAIN;
    }

    u->length = 0;

    if (hlv_http_grpc_reusable(ctx)) {
        u->keepalive = 1;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_grpc_data_frame(hlv_http_grpc_ctx_t *ctx)
{
    hlv_http_request_t    *r = ctx->request;
    hlv_http_grpc_conn_t  *conn = ctx->connection;

    if (ctx->rest > ctx->recv_window) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream violated stream flow control, "
                      "received %uz data frame with window %uz",
                      ctx->rest, ctx->recv_window);
        return HLV_ERROR;
    }

    if (ctx->rest > conn->recv_window) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream violated connection flow control, "
                      "received %uz data frame with window %uz",
                      ctx->rest, conn->recv_window);
        return HLV_ERROR;
    }

    ctx->recv_window -= ctx->rest;
    conn->recv_window -= ctx->rest;

    if (ctx->recv_window < HLV_HTTP_GRPC_MAX_WINDOW / 4
        || conn->recv_window < HLV_HTTP_GRPC_MAX_WINDOW / 4)
    {
        return hlv_http_grpc_send_window_update(r, ctx);
    }

    return HLV_OK;
}


/* a DATA payload's bytes as body buffers: HLV_OK at the frame's end */
static hlv_int_t
hlv_http_grpc_data(hlv_http_grpc_ctx_t *ctx, hlv_buf_t *b)
{
    size_t                n;
    hlv_http_request_t   *r = ctx->request;
    hlv_http_upstream_t  *u = r->upstream;

    if (ctx->state == hlv_http_grpc_st_payload) {

        if (ctx->frame_state == 0) {
            ctx->padding = 0;

            if (ctx->flags & HLV_HTTP_V2_PADDED_FLAG) {
                if (ctx->rest == 0) {
                    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent too short http2 frame");
                    return HLV_ERROR;
                }

                if (b->pos == b->last) {
                    return HLV_AGAIN;
                }

                ctx->padding = *b->pos++;
                ctx->rest--;

                if (ctx->padding > ctx->rest) {
                    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent http2 frame with too long "
                                  "padding: %d in frame %uz",
                                  (int) ctx->padding, ctx->rest);
                    return HLV_ERROR;
                }
            }

            ctx->frame_state = 1;
        }

        n = hlv_min(ctx->rest - ctx->padding, (size_t) (b->last - b->pos));

        if (n) {
            if (ctx->length != -1) {
                if ((off_t) n > ctx->length) {
                    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent response body larger "
                                  "than indicated content length");
                    return HLV_ERROR;
                }

                ctx->length -= n;
            }

            if (hlv_http_upstream_out_buf(r, u, b->pos, n) == NULL) {
                return HLV_ERROR;
            }

            b->pos += n;
            ctx->rest -= n;
        }

        if (ctx->rest > ctx->padding) {
            return HLV_AGAIN;
        }

        ctx->state = hlv_http_grpc_st_padding;
    }

    /* the padding */

    if (hlv_http_grpc_skip(ctx, b) == HLV_AGAIN) {
        return HLV_AGAIN;
    }

    if (ctx->flags & HLV_HTTP_V2_END_STREAM_FLAG) {
        ctx->done = 1;
    }

    return HLV_OK;
}


/* trailer fields until the end of the block */
static hlv_int_t
hlv_http_grpc_trailers(hlv_http_grpc_ctx_t *ctx, hlv_buf_t *b)
{
    hlv_int_t             rc;
    hlv_http_request_t   *r = ctx->request;
    hlv_http_upstream_t  *u = r->upstream;

    for ( ;; ) {
        rc = hlv_http_grpc_parse_header(r, ctx, b);

        if (rc == HLV_AGAIN) {
            return HLV_AGAIN;
        }

        if (rc == HLV_ERROR) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent invalid trailer");
            return HLV_ERROR;
        }

        if (rc == HLV_DONE) {
            if (!ctx->end_stream) {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent trailer without "
                              "end stream flag");
                return HLV_ERROR;
            }

            ctx->done = 1;
            return HLV_OK;
        }

        if (ctx->field.name.len && ctx->field.name.data[0] == ':') {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent invalid trailer \"%V: %V\"",
                          &ctx->field.name, &ctx->field.value);
            return HLV_ERROR;
        }

        if (hlv_http_grpc_push_field(ctx, &u->headers_in.trailers) == NULL) {
            return HLV_ERROR;
        }
    }
}


static hlv_int_t
hlv_http_grpc_filter(void *data, ssize_t bytes)
{
    hlv_int_t             rc;
    hlv_buf_t            *b;
    hlv_http_grpc_ctx_t  *ctx = static_cast<hlv_http_grpc_ctx_t *>(data);
    hlv_http_request_t   *r = ctx->request;

    b = &r->upstream->buffer;

    b->pos = b->last;
    b->last += bytes;

    for ( ;; ) {

        if (ctx->state < hlv_http_grpc_st_payload) {

            rc = hlv_http_grpc_parse_frame(r, ctx, b);

            if (rc == HLV_AGAIN) {
                rc = hlv_http_grpc_body_again(ctx);
                return rc == HLV_AGAIN ? HLV_OK : rc;
            }

            if (rc != HLV_OK
                || hlv_http_grpc_check_frame(r, ctx, true) != HLV_OK)
            {
                return HLV_ERROR;
            }

            if (ctx->stream_id && ctx->done
                && ctx->type != HLV_HTTP_V2_WINDOW_UPDATE_FRAME
                && ctx->type != HLV_HTTP_V2_RST_STREAM_FRAME)
            {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent frame for closed stream %ui",
                              ctx->stream_id);
                return HLV_ERROR;
            }

            if (ctx->type == HLV_HTTP_V2_DATA_FRAME
                && hlv_http_grpc_data_frame(ctx) != HLV_OK)
            {
                return HLV_ERROR;
            }
        }

        switch (ctx->type) {

        case HLV_HTTP_V2_DATA_FRAME:
            rc = hlv_http_grpc_data(ctx, b);
            break;

        case HLV_HTTP_V2_HEADERS_FRAME:
        case HLV_HTTP_V2_CONTINUATION_FRAME:
            rc = hlv_http_grpc_trailers(ctx, b);
            break;

        case HLV_HTTP_V2_RST_STREAM_FRAME:
            rc = hlv_http_grpc_parse_rst_stream(r, ctx, b);

            if (rc != HLV_OK) {
                break;
            }

            if (ctx->error || !ctx->done) {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream rejected request with error %ui",
                              ctx->error);
                return HLV_ERROR;
            }

            if (ctx->rst) {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent frame for closed stream %ui",
                              ctx->stream_id);
                return HLV_ERROR;
            }

            ctx->rst = 1;
            break;

        default:
            rc = hlv_http_grpc_control_frame(r, ctx, b);

            if (rc == HLV_DECLINED) {
                rc = hlv_http_grpc_skip(ctx, b);
            }

            break;
        }

        if (rc == HLV_AGAIN) {
            rc = hlv_http_grpc_body_again(ctx);
            return rc == HLV_AGAIN ? HLV_OK : rc;
        }

        if (rc != HLV_OK) {
            return HLV_ERROR;
        }
    }
}


static void
hlv_http_grpc_abort_request(hlv_http_request_t *r)
{
    (void) r;
}


static void
hlv_http_grpc_finalize_request(hlv_http_request_t *r, hlv_int_t rc)
{
    (void) r;
    (void) rc;
}


/* content handler */

/* the ":authority" of an address as written */
static void
hlv_http_grpc_set_host(hlv_url_t *u, hlv_str_t *host)
{
    if (u->family == AF_UNIX) {
        hlv_str_set(host, "localhost");

    } else if (u->no_port) {
        *host = u->host;

    } else {
        host->data = u->host.data;
        host->len = u->port_text.data + u->port_text.len - u->host.data;
    }
}


/* a pass URL with variables, evaluated for the request */
static hlv_int_t
hlv_http_grpc_eval(hlv_http_request_t *r, hlv_http_grpc_ctx_t *ctx,
    hlv_http_grpc_loc_conf_t *glcf)
{
    size_t                 add;
    hlv_url_t              url;
    hlv_http_upstream_t   *u = r->upstream;

    hlv_memzero(&url, sizeof(hlv_url_t));

    if (hlv_http_script_run(r, &url.url, glcf->grpc_lengths->elts, 0,
                            glcf->grpc_values->elts)
        == NULL)
    {
        return HLV_ERROR;
    }

    if (url.url.len > 7
        && hlv_strncasecmp(url.url.data, (u_char *) "grpc://", 7) == 0)
    {
        add = 7;

    } else if (url.url.len > 8
               && hlv_strncasecmp(url.url.data, (u_char *) "grpcs://", 8)
                  == 0)
    {
        add = 8;
        u->ssl = 1;

    } else {
        add = 0;
    }

    if (add) {
        u->schema.len = add;
        u->schema.data = url.url.data;

        url.url.data += add;
        url.url.len -= add;

    } else {
        hlv_str_set(&u->schema, "grpc://");
    }

    if (hlv_http_upstream_parse_target(r, &url) != HLV_OK
        || hlv_http_upstream_set_resolved(r, &url) != HLV_OK)
    {
        return HLV_ERROR;
    }

    hlv_http_grpc_set_host(&url, &ctx->host);

    return HLV_OK;
}


static hlv_int_t
hlv_http_grpc_handler(hlv_http_request_t *r)
{
    hlv_int_t                  rc;
    hlv_http_upstream_t       *u;
    hlv_http_grpc_ctx_t       *ctx;
    hlv_http_grpc_loc_conf_t  *glcf = hlv_http_grpc_conf(r);

    if (hlv_http_upstream_create(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = hlv_pcalloc_type<hlv_http_grpc_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->request = r;

    hlv_http_set_ctx(r, ctx, hlv_http_grpc_module);

    u = r->upstream;

    if (glcf->grpc_lengths) {
        if (hlv_http_grpc_eval(r, ctx, glcf) != HLV_OK) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

    } else {
        ctx->host = glcf->host;

        u->ssl = glcf->ssl.ssl ? 1 : 0;

        if (u->ssl) {
            hlv_str_set(&u->schema, "grpcs://");

        } else {
            hlv_str_set(&u->schema, "grpc://");
        }
    }

    u->output.tag = (hlv_buf_tag_t) &hlv_http_grpc_module;

    u->conf = &glcf->upstream;

    u->create_request = hlv_http_grpc_create_request;
    u->reinit_request = hlv_http_grpc_reinit_request;
    u->process_header = hlv_http_grpc_process_header;
    u->abort_request = hlv_http_grpc_abort_request;
    u->finalize_request = hlv_http_grpc_finalize_request;

    u->input_filter_init = hlv_http_grpc_filter_init;
    u->input_filter = hlv_http_grpc_filter;
    u->input_filter_ctx = ctx;

    r->request_body_no_buffering = 1;

    rc = hlv_http_read_client_request_body(r, hlv_http_upstream_init);

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return HLV_DONE;
}


/* configuration */

static char *
hlv_http_grpc_pass(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    size_t                     add;
    hlv_str_t                 *value, *url;
    hlv_url_t                  u;
    hlv_uint_t                 n;
    hlv_http_grpc_loc_conf_t  *glcf;

    (void) cmd;

    glcf = static_cast<hlv_http_grpc_loc_conf_t *>(conf);

    if (glcf->upstream.upstream || glcf->grpc_lengths) {
        return (char *) "is duplicate";
    }

    hlv_http_upstream_pass_location(cf, hlv_http_grpc_handler, true);

    value = hlv_array_elts<hlv_str_t>(cf->args);

    url = &value[1];

    n = hlv_http_script_variables_count(url);

    if (n) {
        if (hlv_http_upstream_pass_compile(cf, url, n, &glcf->grpc_lengths,
                                           &glcf->grpc_values)
            != HLV_CONF_OK)
        {
            return HLV_CONF_ERROR;
        }

        glcf->ssl.ssl = 1;

        return HLV_CONF_OK;
    }

    if (url->len > 7
        && hlv_strncasecmp(url->data, (u_char *) "grpc://", 7) == 0)
    {
        add = 7;

    } else if (url->len > 8
               && hlv_strncasecmp(url->data, (u_char *) "grpcs://", 8) == 0)
    {
        add = 8;
        glcf->ssl.ssl = 1;

    } else {
        add = 0;
    }

    glcf->upstream.upstream = hlv_http_upstream_pass_add(cf, &u, url, add);
    if (glcf->upstream.upstream == NULL) {
        return HLV_CONF_ERROR;
    }

    hlv_http_grpc_set_host(&u, &glcf->host);

    return HLV_CONF_OK;
}


/* the header program: the grpc_set_header pairs, then the defaults */
static hlv_int_t
hlv_http_grpc_init_headers(hlv_conf_t *cf, hlv_http_grpc_loc_conf_t *conf,
    hlv_http_grpc_loc_conf_t *prev)
{
    hlv_uint_t                        i, n;
    hlv_array_t                       names;
    hlv_keyval_t                     *src, *dflt;
    hlv_hash_key_t                   *hk;
    hlv_hash_init_t                   hash;
    hlv_http_grpc_header_t            *field;
    hlv_http_compile_complex_value_t  ccv;

    hlv_conf_merge_ptr_value(conf->headers_source, prev->headers_source,
                             NULL);

    if (conf->headers_source == prev->headers_source) {
        conf->headers = prev->headers;
        conf->host_set = prev->host_set;
    }

    if (conf->headers.fields) {
        return HLV_OK;
    }

    conf->headers.fields = hlv_array_create(cf->pool, 8,
                                            sizeof(hlv_http_grpc_header_t));

    if (conf->headers.fields == NULL
        || hlv_array_init(&names, cf->temp_pool, 8, sizeof(hlv_hash_key_t))
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    n = conf->headers_source ? conf->headers_source->nelts : 0;
    src = conf->headers_source
          ? hlv_array_elts<hlv_keyval_t>(conf->headers_source) : NULL;

    for (i = 0; i < n; i++) {
        if (src[i].key.len == 4
            && hlv_strncasecmp(src[i].key.data, (u_char *) "Host", 4) == 0)
        {
            conf->host_set = 1;
        }
    }

    /* the pairs first, then the defaults not overridden by one */

    for (i = 0; ; i++) {
        hlv_keyval_t  *kv;

        if (i < n) {
            kv = &src[i];

        } else {
            dflt = &hlv_http_grpc_headers[i - n];

            if (dflt->key.len == 0) {
                break;
            }

            bool  overridden = false;

            for (hlv_uint_t j = 0; j < n; j++) {
                if (src[j].key.len == dflt->key.len
                    && hlv_strncasecmp(src[j].key.data, dflt->key.data,
                                       dflt->key.len) == 0)
                {
                    overridden = true;
                    break;
                }
            }

            if (overridden) {
                continue;
            }

            kv = dflt;
        }

        hk = hlv_array_push_type<hlv_hash_key_t>(&names);
        if (hk == NULL) {
            return HLV_ERROR;
        }

        hk->key.len = kv->key.len;
        hk->key.data = hlv_pnalloc_type<u_char>(cf->pool, kv->key.len);
        if (hk->key.data == NULL) {
            return HLV_ERROR;
        }

        hlv_strlow(hk->key.data, kv->key.data, kv->key.len);
        hk->key_hash = hlv_hash_key(hk->key.data, hk->key.len);
        hk->value = (void *) 1;

        if (kv->value.len == 0) {
            continue;
        }

        field = hlv_array_push_type<hlv_http_grpc_header_t>(
                    conf->headers.fields);
        if (field == NULL) {
            return HLV_ERROR;
        }

        field->name = hk->key;
        field->value = hlv_palloc_type<hlv_http_complex_value_t>(cf->pool);
        if (field->value == NULL) {
            return HLV_ERROR;
        }

        ccv = hlv_http_compile_complex_value_t{};
        ccv.cf = cf;
        ccv.value = &kv->value;
        ccv.complex_value = field->value;

        if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    hash.hash = &conf->headers.hash;
    hash.key = hlv_hash_key_lc;
    hash.max_size = 512;
    hash.bucket_size = hlv_align(64, hlv_cacheline_size);
    hash.name = (char *) "grpc_headers_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (hlv_hash_init(&hash, hlv_array_elts<hlv_hash_key_t>(&names),
                      names.nelts)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (prev->headers.fields == NULL
        && conf->headers_source == prev->headers_source)
    {
        prev->headers = conf->headers;
        prev->host_set = conf->host_set;
    }

    return HLV_OK;
}


static void *
hlv_http_grpc_create_loc_conf(hlv_conf_t *cf)
{
    hlv_http_grpc_loc_conf_t  *conf;

    conf = hlv_palloc_init<hlv_http_grpc_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    /* what this protocol fixes: streams in both directions */
    conf->upstream.send_lowat = 0;
    conf->upstream.limit_rate = 0;
    conf->upstream.buffering = 0;
    conf->upstream.request_buffering = 0;
    conf->upstream.pass_request_headers = 1;
    conf->upstream.pass_request_body = 1;
    conf->upstream.ignore_client_abort = 0;
    conf->upstream.force_ranges = 0;

    conf->upstream.change_buffering = 0;
    conf->upstream.pass_trailers = 1;
    conf->upstream.preserve_output = 1;

    return conf;
}


static bool
hlv_http_grpc_target_vars(const void *data)
{
    return static_cast<const hlv_http_grpc_loc_conf_t *>(data)->grpc_lengths
           != nullptr;
}


static void
hlv_http_grpc_inherit_target(void *data, const void *parent)
{
    auto        *conf = static_cast<hlv_http_grpc_loc_conf_t *>(data);
    const auto  *prev = static_cast<const hlv_http_grpc_loc_conf_t *>(parent);

    conf->host = prev->host;
    conf->grpc_lengths = prev->grpc_lengths;
    conf->grpc_values = prev->grpc_values;
}


static char *
hlv_http_grpc_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_grpc_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_grpc_loc_conf_t *>(child);

    hlv_http_upstream_merge_t  own{};

    own.conf = conf;
    own.prev = prev;
    own.ssl = &conf->ssl;
    own.prev_ssl = &prev->ssl;
    own.target_vars = hlv_http_grpc_target_vars;
    own.inherit_target = hlv_http_grpc_inherit_target;
    own.handler = hlv_http_grpc_handler;

    if (hlv_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                     &hlv_http_upstream_module_confs[4],
                                     &own)
        != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    if (hlv_http_grpc_init_headers(cf, conf, prev) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


static hlv_http_variable_t  hlv_http_grpc_vars[] = {

    { hlv_string("grpc_internal_trailers"), NULL,
      hlv_http_grpc_internal_trailers_variable, 0,
      HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_NOHASH, 0 },

    hlv_http_null_variable
};


static hlv_int_t
hlv_http_grpc_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_grpc_vars);
}


static hlv_command_t  hlv_http_grpc_own_commands[] = {

    { .name = hlv_string("grpc_pass"),
      .type = HLV_HTTP_LOC_CONF|HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_grpc_pass,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("grpc_set_header"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE2,
      .set = hlv_conf_set_keyval_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_grpc_loc_conf_t, headers_source) },

      hlv_null_command
};

static hlv_http_upstream_commands_t<HLV_HTTP_UPSTREAM_FAMILY_ROWS + 3>
    hlv_http_grpc_commands(hlv_http_upstream_module_confs[4],
                           hlv_http_grpc_own_commands);


static hlv_http_module_t  hlv_http_grpc_module_ctx = {
    .preconfiguration = hlv_http_grpc_add_variables,
    .create_loc_conf = hlv_http_grpc_create_loc_conf,
    .merge_loc_conf = hlv_http_grpc_merge_loc_conf,
};


hlv_module_t  hlv_http_grpc_module = {
    .ctx = &hlv_http_grpc_module_ctx,
    .commands = hlv_http_grpc_commands.rows,
    .type = HLV_HTTP_MODULE,
};
