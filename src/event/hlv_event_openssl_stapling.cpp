#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_event_connect.h>
#include <hlv_event_openssl_stapling.h>


static void hlv_ssl_ocsp_connect(hlv_ssl_ocsp_ctx_t *ctx);
static void hlv_ssl_ocsp_next(hlv_ssl_ocsp_ctx_t *ctx);
static void hlv_ssl_ocsp_write_handler(hlv_event_t *wev);
static void hlv_ssl_ocsp_read_handler(hlv_event_t *rev);
static void hlv_ssl_ocsp_dummy_handler(hlv_event_t *ev);

static hlv_int_t hlv_ssl_ocsp_create_request(hlv_ssl_ocsp_ctx_t *ctx);
static hlv_int_t hlv_ssl_ocsp_process_status_line(hlv_ssl_ocsp_ctx_t *ctx);
static hlv_int_t hlv_ssl_ocsp_parse_status_line(hlv_ssl_ocsp_ctx_t *ctx);
static hlv_int_t hlv_ssl_ocsp_process_headers(hlv_ssl_ocsp_ctx_t *ctx);
static hlv_int_t hlv_ssl_ocsp_parse_header_line(hlv_ssl_ocsp_ctx_t *ctx);
static hlv_int_t hlv_ssl_ocsp_process_body(hlv_ssl_ocsp_ctx_t *ctx);

static time_t hlv_ssl_stapling_time(ASN1_GENERALIZEDTIME *asn1time);

static u_char *hlv_ssl_ocsp_log_error(hlv_log_t *log, u_char *buf,
    size_t len);


/* the whole response must fit: it is verified in one piece */
static constexpr size_t  hlv_ssl_ocsp_response_size = 16384;


hlv_ssl_ocsp_ctx_t *
hlv_ssl_ocsp_start(hlv_log_t *log)
{
    hlv_log_t           *l;
    hlv_pool_t          *pool;
    hlv_ssl_ocsp_ctx_t  *ctx;

    pool = hlv_create_pool(2048, log);
    if (pool == NULL) {
        return NULL;
    }

    ctx = hlv_pcalloc_type<hlv_ssl_ocsp_ctx_t>(pool);
    l = hlv_palloc_type<hlv_log_t>(pool);

    if (ctx == NULL || l == NULL) {
        hlv_destroy_pool(pool);
        return NULL;
    }

    *l = *pool->log;

    l->handler = hlv_ssl_ocsp_log_error;
    l->data = ctx;
    l->action = (char *) "requesting certificate status";

    pool->log = l;
    ctx->log = l;
    ctx->pool = pool;

    return ctx;
}


void
hlv_ssl_ocsp_done(hlv_ssl_ocsp_ctx_t *ctx)
{
    if (ctx->peer.connection) {
        hlv_close_connection(ctx->peer.connection);
    }

    hlv_destroy_pool(ctx->pool);
}


void
hlv_ssl_ocsp_error(hlv_ssl_ocsp_ctx_t *ctx)
{
    /* no 200 response: the handler's verification fails */
    ctx->code = 0;
    ctx->handler(ctx);
}


void
hlv_ssl_ocsp_request(hlv_ssl_ocsp_ctx_t *ctx)
{
    if (hlv_ssl_ocsp_create_request(ctx) != HLV_OK) {
        hlv_ssl_ocsp_error(ctx);
        return;
    }

    hlv_ssl_ocsp_connect(ctx);
}


static void
hlv_ssl_ocsp_connect(hlv_ssl_ocsp_ctx_t *ctx)
{
    hlv_int_t    rc;
    hlv_addr_t  *addr;

    addr = &ctx->addrs[ctx->naddr];

    ctx->peer.sockaddr = addr->sockaddr;
    ctx->peer.socklen = addr->socklen;
    ctx->peer.name = &addr->name;
    ctx->peer.get = hlv_event_get_peer;
    ctx->peer.log = ctx->log;
    ctx->peer.log_error = HLV_ERROR_ERR;

    rc = hlv_event_connect_peer(&ctx->peer);

    if (rc == HLV_ERROR) {
        hlv_ssl_ocsp_error(ctx);
        return;
    }

    if (rc == HLV_BUSY || rc == HLV_DECLINED) {
        hlv_ssl_ocsp_next(ctx);
        return;
    }

    ctx->peer.connection->data = ctx;
    ctx->peer.connection->pool = ctx->pool;

    ctx->peer.connection->read->handler = hlv_ssl_ocsp_read_handler;
    ctx->peer.connection->write->handler = hlv_ssl_ocsp_write_handler;

    ctx->process = hlv_ssl_ocsp_process_status_line;

    if (ctx->timeout) {
        hlv_add_timer(ctx->peer.connection->read, ctx->timeout);
        hlv_add_timer(ctx->peer.connection->write, ctx->timeout);
    }

    if (rc == HLV_OK) {
        hlv_ssl_ocsp_write_handler(ctx->peer.connection->write);
    }
}


static void
hlv_ssl_ocsp_next(hlv_ssl_ocsp_ctx_t *ctx)
{
    if (++ctx->naddr >= ctx->naddrs) {
        hlv_ssl_ocsp_error(ctx);
        return;
    }

    ctx->request->pos = ctx->request->start;

    if (ctx->response) {
        ctx->response->last = ctx->response->pos;
    }

    if (ctx->peer.connection) {
        hlv_close_connection(ctx->peer.connection);
        ctx->peer.connection = NULL;
    }

    ctx->state = 0;
    ctx->count = 0;
    ctx->done = 0;
    ctx->code = 0;

    hlv_ssl_ocsp_connect(ctx);
}


/* the request of an event's connection; null once a timeout is handled */
static hlv_ssl_ocsp_ctx_t *
hlv_ssl_ocsp_event(hlv_event_t *ev)
{
    hlv_connection_t    *c;
    hlv_ssl_ocsp_ctx_t  *ctx;

    c = (hlv_connection_t *) ev->data;
    ctx = (hlv_ssl_ocsp_ctx_t *) c->data;

    if (ev->timedout) {
        hlv_log_error(HLV_LOG_ERR, ev->log, HLV_ETIMEDOUT,
                      "OCSP responder timed out");
        hlv_ssl_ocsp_next(ctx);
        return NULL;
    }

    return ctx;
}


static void
hlv_ssl_ocsp_write_handler(hlv_event_t *wev)
{
    ssize_t              n, size;
    hlv_connection_t    *c;
    hlv_ssl_ocsp_ctx_t  *ctx;

    ctx = hlv_ssl_ocsp_event(wev);
    if (ctx == NULL) {
        return;
    }

    c = ctx->peer.connection;

    size = ctx->request->last - ctx->request->pos;

    n = hlv_send(c, ctx->request->pos, size);

    if (n == HLV_ERROR) {
        hlv_ssl_ocsp_next(ctx);
        return;
    }

    if (n > 0) {
        ctx->request->pos += n;

        if (n == size) {
            wev->handler = hlv_ssl_ocsp_dummy_handler;

            if (wev->timer_set) {
                hlv_del_timer(wev);
            }

            if (hlv_handle_write_event(wev, 0) != HLV_OK) {
                hlv_ssl_ocsp_error(ctx);
            }

            return;
        }
    }

    if (!wev->timer_set && ctx->timeout) {
        hlv_add_timer(wev, ctx->timeout);
    }
}


static void
hlv_ssl_ocsp_read_handler(hlv_event_t *rev)
{
    ssize_t              n, size;
    hlv_int_t            rc;
    hlv_connection_t    *c;
    hlv_ssl_ocsp_ctx_t  *ctx;

    ctx = hlv_ssl_ocsp_event(rev);
    if (ctx == NULL) {
        return;
    }

    c = ctx->peer.connection;

    if (ctx->response == NULL) {
        ctx->response = hlv_create_temp_buf(ctx->pool,
                                            hlv_ssl_ocsp_response_size);
        if (ctx->response == NULL) {
            hlv_ssl_ocsp_error(ctx);
            return;
        }
    }

    for ( ;; ) {

        size = ctx->response->end - ctx->response->last;

        n = hlv_recv(c, ctx->response->last, size);

        if (n > 0) {
            ctx->response->last += n;

            rc = ctx->process(ctx);

            if (rc == HLV_ERROR) {
                hlv_ssl_ocsp_next(ctx);
                return;
            }

            continue;
        }

        if (n == HLV_AGAIN) {

            if (hlv_handle_read_event(rev, 0) != HLV_OK) {
                hlv_ssl_ocsp_error(ctx);
            }

            return;
        }

        /* the end of the response, an error, or no room left */
        break;
    }

    ctx->done = 1;

    rc = ctx->process(ctx);

    if (rc == HLV_DONE) {
        /* ctx may be freed now */
        return;
    }

    hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                  "OCSP responder prematurely closed connection");

    hlv_ssl_ocsp_next(ctx);
}


static void
hlv_ssl_ocsp_dummy_handler(hlv_event_t *)
{
}


static hlv_int_t
hlv_ssl_ocsp_create_request(hlv_ssl_ocsp_ctx_t *ctx)
{
    int            len;
    u_char        *p;
    uintptr_t      escape;
    hlv_str_t      binary, base64;
    hlv_buf_t     *b;
    OCSP_CERTID   *id;
    OCSP_REQUEST  *ocsp;

    ocsp = OCSP_REQUEST_new();
    if (ocsp == NULL) {
        hlv_ssl_error(HLV_LOG_CRIT, ctx->log, 0, "OCSP_REQUEST_new() failed");
        return HLV_ERROR;
    }

    id = OCSP_cert_to_id(NULL, ctx->cert, ctx->issuer);
    if (id == NULL) {
        hlv_ssl_error(HLV_LOG_CRIT, ctx->log, 0, "OCSP_cert_to_id() failed");
        goto failed;
    }

    if (OCSP_request_add0_id(ocsp, id) == NULL) {
        hlv_ssl_error(HLV_LOG_CRIT, ctx->log, 0,
                      "OCSP_request_add0_id() failed");
        OCSP_CERTID_free(id);
        goto failed;
    }

    len = i2d_OCSP_REQUEST(ocsp, NULL);
    if (len <= 0) {
        hlv_ssl_error(HLV_LOG_CRIT, ctx->log, 0, "i2d_OCSP_REQUEST() failed");
        goto failed;
    }

    binary.len = len;
    binary.data = hlv_palloc_type<u_char>(ctx->pool, len);
    if (binary.data == NULL) {
        goto failed;
    }

    p = binary.data;
    len = i2d_OCSP_REQUEST(ocsp, &p);
    if (len <= 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ctx->log, 0,
                      "i2d_OCSP_REQUEST() failed");
        goto failed;
    }

    base64.len = hlv_base64_encoded_length(binary.len);
    base64.data = hlv_palloc_type<u_char>(ctx->pool, base64.len);
    if (base64.data == NULL) {
        goto failed;
    }

    hlv_encode_base64(&base64, &binary);

    escape = hlv_escape_uri(NULL, base64.data, base64.len,
                            HLV_ESCAPE_URI_COMPONENT);

    len = sizeof("GET ") - 1 + ctx->uri.len + sizeof("/") - 1
          + base64.len + 2 * escape + sizeof(" HTTP/1.0" CRLF) - 1
          + sizeof("Host: ") - 1 + ctx->host.len + sizeof(CRLF) - 1
          + sizeof(CRLF) - 1;

    b = hlv_create_temp_buf(ctx->pool, len);
    if (b == NULL) {
        goto failed;
    }

    p = b->last;

    p = hlv_cpymem(p, "GET ", sizeof("GET ") - 1);
    p = hlv_cpymem(p, ctx->uri.data, ctx->uri.len);

    if (ctx->uri.len == 0 || ctx->uri.data[ctx->uri.len - 1] != '/') {
        *p++ = '/';
    }

    if (escape == 0) {
        p = hlv_cpymem(p, base64.data, base64.len);

    } else {
        p = (u_char *) hlv_escape_uri(p, base64.data, base64.len,
                                      HLV_ESCAPE_URI_COMPONENT);
    }

    p = hlv_cpymem(p, " HTTP/1.0" CRLF, sizeof(" HTTP/1.0" CRLF) - 1);
    p = hlv_cpymem(p, "Host: ", sizeof("Host: ") - 1);
    p = hlv_cpymem(p, ctx->host.data, ctx->host.len);
    *p++ = CR; *p++ = LF;

    /* end of request */
    *p++ = CR; *p++ = LF;

    b->last = p;
    ctx->request = b;

    OCSP_REQUEST_free(ocsp);

    return HLV_OK;

failed:

    OCSP_REQUEST_free(ocsp);

    return HLV_ERROR;
}


/* the status line's states */
enum hlv_ssl_ocsp_status_state_e : hlv_uint_t {
    /* states 0 to 4 match the bytes of "HTTP/" */
    sw_start = 0,
    sw_first_major_digit = 5,
    /* each of these four moves on to the next */
    sw_major_digit,
    sw_first_minor_digit,
    sw_minor_digit,
    sw_status,
    sw_space_after_status,
    sw_status_text,
    sw_almost_done
};


static hlv_int_t
hlv_ssl_ocsp_process_status_line(hlv_ssl_ocsp_ctx_t *ctx)
{
    hlv_int_t  rc;

    rc = hlv_ssl_ocsp_parse_status_line(ctx);

    if (rc == HLV_OK) {
        ctx->process = hlv_ssl_ocsp_process_headers;
        return ctx->process(ctx);
    }

    if (rc == HLV_AGAIN) {
        return HLV_AGAIN;
    }

    /* rc == HLV_ERROR */

    hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                  "OCSP responder sent invalid response");

    return HLV_ERROR;
}


static hlv_int_t
hlv_ssl_ocsp_parse_status_line(hlv_ssl_ocsp_ctx_t *ctx)
{
    u_char      ch, *p;
    hlv_buf_t  *b;
    hlv_uint_t  state;

    b = ctx->response;
    state = ctx->state;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case 0: case 1: case 2: case 3: case 4:
            if (ch != "HTTP/"[state]) {
                return HLV_ERROR;
            }
            state++;
            break;

        /* the version: "1" to "9", digits, ".", a digit, digits, " " */
        case sw_first_major_digit:
        case sw_first_minor_digit:
            if (ch < (state == sw_first_major_digit ? '1' : '0') || ch > '9') {
                return HLV_ERROR;
            }
            state++;
            break;

        case sw_major_digit:
        case sw_minor_digit:
            if (ch == (state == sw_major_digit ? '.' : ' ')) {
                state++;
                break;
            }
            if (ch < '0' || ch > '9') {
                return HLV_ERROR;
            }
            break;

        /* HTTP status code */
        case sw_status:
            if (ch == ' ') {
                break;
            }
            if (ch < '0' || ch > '9') {
                return HLV_ERROR;
            }

            ctx->code = ctx->code * 10 + (ch - '0');

            if (++ctx->count == 3) {
                state = sw_space_after_status;
                ctx->header_start = p - 2;
            }
            break;

        /* space or end of line */
        case sw_space_after_status:
            switch (ch) {
            case ' ':
                state = sw_status_text;
                break;
            case '.':                    /* IIS may send 403.1, 403.2, etc */
                state = sw_status_text;
                break;
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                ctx->header_end = p;
                goto done;
            default:
                return HLV_ERROR;
            }
            break;

        /* any text until end of line */
        case sw_status_text:
            switch (ch) {
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                ctx->header_end = p;
                goto done;
            }
            break;

        /* end of status line */
        case sw_almost_done:
            switch (ch) {
            case LF:
                ctx->header_end = p - 1;
                goto done;
            default:
                return HLV_ERROR;
            }
        }
    }

    b->pos = p;
    ctx->state = state;

    return HLV_AGAIN;

done:

    b->pos = p + 1;
    ctx->state = sw_start;

    return HLV_OK;
}


static hlv_int_t
hlv_ssl_ocsp_process_headers(hlv_ssl_ocsp_ctx_t *ctx)
{
    size_t     len;
    hlv_int_t  rc;

    for ( ;; ) {
        rc = hlv_ssl_ocsp_parse_header_line(ctx);

        if (rc == HLV_OK) {
            len = ctx->header_name_end - ctx->header_name_start;

            if (len == sizeof("Content-Type") - 1
                && hlv_strncasecmp(ctx->header_name_start,
                                   (u_char *) "Content-Type",
                                   sizeof("Content-Type") - 1)
                   == 0)
            {
                len = ctx->header_end - ctx->header_start;

                if (len != sizeof("application/ocsp-response") - 1
                    || hlv_strncasecmp(ctx->header_start,
                                       (u_char *) "application/ocsp-response",
                                       sizeof("application/ocsp-response") - 1)
                       != 0)
                {
                    hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                                  "OCSP responder sent invalid "
                                  "\"Content-Type\" header: \"%*s\"",
                                  len, ctx->header_start);
                    return HLV_ERROR;
                }
            }

            continue;
        }

        if (rc == HLV_DONE) {
            break;
        }

        if (rc == HLV_AGAIN) {
            return HLV_AGAIN;
        }

        /* rc == HLV_ERROR */

        hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                      "OCSP responder sent invalid response");

        return HLV_ERROR;
    }

    ctx->process = hlv_ssl_ocsp_process_body;
    return ctx->process(ctx);
}


/* the header lines' states */
enum hlv_ssl_ocsp_header_state_e : hlv_uint_t {
    sw_hstart = 0,
    sw_name,
    sw_space_before_value,
    sw_value,
    sw_space_after_value,
    sw_halmost_done,
    sw_header_almost_done
};


static hlv_int_t
hlv_ssl_ocsp_parse_header_line(hlv_ssl_ocsp_ctx_t *ctx)
{
    u_char      c, ch, *p;
    hlv_uint_t  state;

    state = ctx->state;

    for (p = ctx->response->pos; p < ctx->response->last; p++) {
        ch = *p;

        switch (state) {

        /* first char */
        case sw_hstart:

            switch (ch) {
            case CR:
                ctx->header_end = p;
                state = sw_header_almost_done;
                break;
            case LF:
                ctx->header_end = p;
                goto header_done;
            default:
                state = sw_name;
                ctx->header_name_start = p;

                c = (u_char) (ch | 0x20);
                if (c >= 'a' && c <= 'z') {
                    break;
                }

                if (ch >= '0' && ch <= '9') {
                    break;
                }

                return HLV_ERROR;
            }
            break;

        /* header name */
        case sw_name:
            c = (u_char) (ch | 0x20);
            if (c >= 'a' && c <= 'z') {
                break;
            }

            if (ch == ':') {
                ctx->header_name_end = p;
                state = sw_space_before_value;
                break;
            }

            if (ch == '-') {
                break;
            }

            if (ch >= '0' && ch <= '9') {
                break;
            }

            if (ch == CR) {
                ctx->header_name_end = p;
                ctx->header_start = p;
                ctx->header_end = p;
                state = sw_halmost_done;
                break;
            }

            if (ch == LF) {
                ctx->header_name_end = p;
                ctx->header_start = p;
                ctx->header_end = p;
                goto done;
            }

            return HLV_ERROR;

        /* space* before header value */
        case sw_space_before_value:
            switch (ch) {
            case ' ':
                break;
            case CR:
                ctx->header_start = p;
                ctx->header_end = p;
                state = sw_halmost_done;
                break;
            case LF:
                ctx->header_start = p;
                ctx->header_end = p;
                goto done;
            default:
                ctx->header_start = p;
                state = sw_value;
                break;
            }
            break;

        /* header value */
        case sw_value:
            switch (ch) {
            case ' ':
                ctx->header_end = p;
                state = sw_space_after_value;
                break;
            case CR:
                ctx->header_end = p;
                state = sw_halmost_done;
                break;
            case LF:
                ctx->header_end = p;
                goto done;
            }
            break;

        /* space* before end of header line */
        case sw_space_after_value:
            switch (ch) {
            case ' ':
                break;
            case CR:
                state = sw_halmost_done;
                break;
            case LF:
                goto done;
            default:
                state = sw_value;
                break;
            }
            break;

        /* end of header line */
        case sw_halmost_done:
            switch (ch) {
            case LF:
                goto done;
            default:
                return HLV_ERROR;
            }

        /* end of header */
        case sw_header_almost_done:
            switch (ch) {
            case LF:
                goto header_done;
            default:
                return HLV_ERROR;
            }
        }
    }

    ctx->response->pos = p;
    ctx->state = state;

    return HLV_AGAIN;

done:

    ctx->response->pos = p + 1;
    ctx->state = sw_hstart;

    return HLV_OK;

header_done:

    ctx->response->pos = p + 1;
    ctx->state = sw_hstart;

    return HLV_DONE;
}


static hlv_int_t
hlv_ssl_ocsp_process_body(hlv_ssl_ocsp_ctx_t *ctx)
{
    /* the body is all that comes until the responder closes */

    if (ctx->done) {
        ctx->handler(ctx);
        return HLV_DONE;
    }

    return HLV_AGAIN;
}


hlv_int_t
hlv_ssl_ocsp_verify(hlv_ssl_ocsp_ctx_t *ctx)
{
    int                    n;
    size_t                 len;
    X509_STORE            *store;
    const u_char          *p;
    OCSP_CERTID           *id;
    OCSP_RESPONSE         *ocsp;
    OCSP_BASICRESP        *basic;
    ASN1_GENERALIZEDTIME  *thisupdate, *nextupdate;

    ocsp = NULL;
    basic = NULL;
    id = NULL;

    if (ctx->code != 200) {
        goto error;
    }

    /* check the response */

    len = ctx->response->last - ctx->response->pos;
    p = ctx->response->pos;

    ocsp = d2i_OCSP_RESPONSE(NULL, &p, len);
    if (ocsp == NULL) {
        hlv_ssl_error(HLV_LOG_ERR, ctx->log, 0, "d2i_OCSP_RESPONSE() failed");
        goto error;
    }

    n = OCSP_response_status(ocsp);

    if (n != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                      "OCSP response not successful (%d: %s)",
                      n, OCSP_response_status_str(n));
        goto error;
    }

    basic = OCSP_response_get1_basic(ocsp);
    if (basic == NULL) {
        hlv_ssl_error(HLV_LOG_ERR, ctx->log, 0,
                      "OCSP_response_get1_basic() failed");
        goto error;
    }

    store = SSL_CTX_get_cert_store(ctx->ssl_ctx);
    if (store == NULL) {
        hlv_ssl_error(HLV_LOG_CRIT, ctx->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        goto error;
    }

    if (OCSP_basic_verify(basic, ctx->chain, store, ctx->flags) != 1) {
        hlv_ssl_error(HLV_LOG_ERR, ctx->log, 0, "OCSP_basic_verify() failed");
        goto error;
    }

    id = OCSP_cert_to_id(NULL, ctx->cert, ctx->issuer);
    if (id == NULL) {
        hlv_ssl_error(HLV_LOG_CRIT, ctx->log, 0, "OCSP_cert_to_id() failed");
        goto error;
    }

    if (OCSP_resp_find_status(basic, id, &ctx->status, NULL, NULL,
                              &thisupdate, &nextupdate)
        != 1)
    {
        hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                      "certificate status not found in the OCSP response");
        goto error;
    }

    if (OCSP_check_validity(thisupdate, nextupdate, 300, -1) != 1) {
        hlv_ssl_error(HLV_LOG_ERR, ctx->log, 0, "OCSP_check_validity() failed");
        goto error;
    }

    if (nextupdate) {
        ctx->valid = hlv_ssl_stapling_time(nextupdate);
        if (ctx->valid == (time_t) HLV_ERROR) {
            hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                          "invalid nextUpdate time in certificate status");
            goto error;
        }

    } else {
        ctx->valid = HLV_MAX_TIME_T_VALUE;
    }

    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(ocsp);

    return HLV_OK;

error:

    if (id) {
        OCSP_CERTID_free(id);
    }

    if (basic) {
        OCSP_BASICRESP_free(basic);
    }

    if (ocsp) {
        OCSP_RESPONSE_free(ocsp);
    }

    return HLV_ERROR;
}


/*
 * The library prints a generalized time as "Jan  1 00:00:00 2027 GMT";
 * behind a weekday that is a date the HTTP date parser reads.
 */
static time_t
hlv_ssl_stapling_time(ASN1_GENERALIZEDTIME *asn1time)
{
    BIO     *bio;
    char    *value;
    size_t   len;
    time_t   time;

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        return HLV_ERROR;
    }

    /* the weekday is not checked */
    BIO_write(bio, "Tue ", sizeof("Tue ") - 1);

    if (ASN1_GENERALIZEDTIME_print(bio, asn1time) != 1) {
        BIO_free(bio);
        return HLV_ERROR;
    }

    len = BIO_get_mem_data(bio, &value);

    time = hlv_parse_http_time((u_char *) value, len);

    BIO_free(bio);

    return time;
}


static u_char *
hlv_ssl_ocsp_log_error(hlv_log_t *log, u_char *buf, size_t len)
{
    u_char              *p;
    hlv_ssl_ocsp_ctx_t  *ctx;

    p = buf;

    if (log->action) {
        p = hlv_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    ctx = (hlv_ssl_ocsp_ctx_t *) log->data;

    if (ctx) {
        p = hlv_snprintf(buf, len, ", responder: %V", &ctx->host);
        len -= p - buf;
        buf = p;
    }

    if (ctx && ctx->peer.name) {
        p = hlv_snprintf(buf, len, ", peer: %V", ctx->peer.name);
        len -= p - buf;
        buf = p;
    }

    if (ctx && ctx->name) {
        p = hlv_snprintf(buf, len, ", certificate: \"%s\"", ctx->name);
        len -= p - buf;
        buf = p;
    }

    return p;
}
