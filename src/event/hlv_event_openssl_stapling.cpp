/*
 * Fetches OCSP certificate statuses over plain HTTP, both to staple them to the server's own
 * certificates and to check a client's chain. Either user fills a context from
 * hlv_ssl_ocsp_start() and passes it to hlv_ssl_ocsp_request(), which tries the responder's
 * addresses in turn. Read events run ctx->process, which moves from status line to headers to
 * body. Success and failure both end in ctx->handler, which calls hlv_ssl_ocsp_verify() and frees
 * the context, so callers must not touch it after a call that may get there. Client results can be
 * kept in a shared memory cache under its mutex.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_event_connect.h>
#include <hlv_event_openssl_stapling.h>


static void hlv_ssl_ocsp_resolve_handler(hlv_resolver_ctx_t *resolve);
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

/* the text of a resolved address with its port */
static constexpr size_t  hlv_ssl_ocsp_addr_text_size = 113;


// Creates a request context in a pool of its own, so that hlv_ssl_ocsp_done() can drop the whole
// request at once. The context is zero-filled and later code relies on that: a null
// peer.connection, response or shm_zone and a zero timeout mean "not in use". Returns NULL on
// failure with nothing left allocated. The caller fills in certificate, responder and handler
// before hlv_ssl_ocsp_request().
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

    // The log is a private copy, so this request's messages can name its responder and certificate
    // without changing the log it was copied from.
    l->handler = hlv_ssl_ocsp_log_error;
    l->data = ctx;
    l->action = (char *) "requesting certificate status";

    pool->log = l;
    ctx->log = l;
    ctx->pool = pool;

    return ctx;
}


// Ends a request. The connection goes first because it still points at the context's pool and log.
// The context itself lies in that pool, so nothing may be read from it afterwards.
void
hlv_ssl_ocsp_done(hlv_ssl_ocsp_ctx_t *ctx)
{
    if (ctx->peer.connection) {
        hlv_close_connection(ctx->peer.connection);
    }

    hlv_destroy_pool(ctx->pool);
}


// Reports a failure through the same handler as a success. Both handlers set in this code free the
// context, so a caller returns right after this call.
void
hlv_ssl_ocsp_error(hlv_ssl_ocsp_ctx_t *ctx)
{
    /* no 200 response: the handler's verification fails */
    ctx->code = 0;
    ctx->handler(ctx);
}


// Starts the exchange, which normally goes on after the return, but an early failure runs
// ctx->handler before this function is left. With a resolver the host is looked up for each
// request and the result replaces the addresses already in the context; those serve as a fallback
// when the answer is HLV_NO_RESOLVER.
void
hlv_ssl_ocsp_request(hlv_ssl_ocsp_ctx_t *ctx)
{
    hlv_resolver_ctx_t  *resolve, temp{};

    if (hlv_ssl_ocsp_create_request(ctx) != HLV_OK) {
        hlv_ssl_ocsp_error(ctx);
        return;
    }

    if (ctx->resolver) {
        /* an address literal is answered at once, without name servers */

        temp.name = ctx->host;

        resolve = hlv_resolve_start(ctx->resolver, &temp);
        if (resolve == NULL) {
            hlv_ssl_ocsp_error(ctx);
            return;
        }

        if (resolve == HLV_NO_RESOLVER) {
            if (ctx->naddrs == 0) {
                hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                              "no resolver defined to resolve %V",
                              &ctx->host);

                hlv_ssl_ocsp_error(ctx);
                return;
            }

            hlv_log_error(HLV_LOG_WARN, ctx->log, 0,
                          "no resolver defined to resolve %V", &ctx->host);
            goto connect;
        }

        resolve->name = ctx->host;
        resolve->handler = hlv_ssl_ocsp_resolve_handler;
        resolve->data = ctx;
        resolve->timeout = ctx->resolver_timeout;

        // From here on hlv_ssl_ocsp_resolve_handler() carries the request.
        if (hlv_resolve_name(resolve) != HLV_OK) {
            hlv_ssl_ocsp_error(ctx);
            return;
        }

        return;
    }

    if (ctx->naddrs == 0) {
        /* a responder named in a client certificate is never resolved early */
        hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                      "no resolver defined to resolve %V", &ctx->host);

        hlv_ssl_ocsp_error(ctx);
        return;
    }

connect:

    hlv_ssl_ocsp_connect(ctx);
}


// Copies the resolved addresses into the context's pool, with a printable name for each, and
// connects to the first. The copies are needed because hlv_ssl_ocsp_next() still walks the list
// after resolve has been handed back.
static void
hlv_ssl_ocsp_resolve_handler(hlv_resolver_ctx_t *resolve)
{
    u_char              *p;
    size_t               len;
    socklen_t            socklen;
    hlv_uint_t           i;
    struct sockaddr     *sockaddr;
    hlv_ssl_ocsp_ctx_t  *ctx;

    ctx = (hlv_ssl_ocsp_ctx_t *) resolve->data;

    if (resolve->state) {
        hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                      "%V could not be resolved (%i: %s)",
                      &resolve->name, resolve->state,
                      hlv_resolver_strerror(resolve->state));
        goto failed;
    }

    ctx->naddrs = resolve->naddrs;
    ctx->naddr = 0;
    ctx->addrs = hlv_pcalloc_type<hlv_addr_t>(ctx->pool, ctx->naddrs);
    if (ctx->addrs == NULL) {
        goto failed;
    }

    for (i = 0; i < resolve->naddrs; i++) {

        socklen = resolve->addrs[i].socklen;

        sockaddr = (struct sockaddr *) hlv_palloc(ctx->pool, socklen);
        if (sockaddr == NULL) {
            goto failed;
        }

        hlv_memcpy(sockaddr, resolve->addrs[i].sockaddr, socklen);
        // The port goes into the copy, which leaves the resolver's own address as it was.
        hlv_inet_set_port(sockaddr, ctx->port);

        ctx->addrs[i].sockaddr = sockaddr;
        ctx->addrs[i].socklen = socklen;

        p = hlv_palloc_type<u_char>(ctx->pool, hlv_ssl_ocsp_addr_text_size);
        if (p == NULL) {
            goto failed;
        }

        len = hlv_sock_ntop(sockaddr, socklen, p,
                            hlv_ssl_ocsp_addr_text_size, 1);

        ctx->addrs[i].name.len = len;
        ctx->addrs[i].name.data = p;
    }

    // resolve is given back before connecting, because hlv_ssl_ocsp_connect() can end the request
    // and free the context.
    hlv_resolve_name_done(resolve);

    hlv_ssl_ocsp_connect(ctx);
    return;

failed:

    hlv_resolve_name_done(resolve);
    hlv_ssl_ocsp_error(ctx);
}


// Tries the address at ctx->naddr. HLV_ERROR ends the whole request, while a busy or declined
// address moves on to the next one. Otherwise the connect is either complete or still in progress,
// and in the second case the write event starts the sending.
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

    // The event handlers find their request through the connection's data.
    ctx->peer.connection->data = ctx;
    ctx->peer.connection->pool = ctx->pool;

    ctx->peer.connection->read->handler = hlv_ssl_ocsp_read_handler;
    ctx->peer.connection->write->handler = hlv_ssl_ocsp_write_handler;

    // Each address sends an answer of its own, so parsing goes back to the status line.
    ctx->process = hlv_ssl_ocsp_process_status_line;

    // Both timers start here, so they bound the connect as well. With a zero timeout neither is
    // set.
    if (ctx->timeout) {
        hlv_add_timer(ctx->peer.connection->read, ctx->timeout);
        hlv_add_timer(ctx->peer.connection->write, ctx->timeout);
    }

    // Already connected, so there is no need to wait for a write event. This stays the last step
    // because the call may free ctx.
    if (rc == HLV_OK) {
        hlv_ssl_ocsp_write_handler(ctx->peer.connection->write);
    }
}


// Gives up on the current address and repeats the request at the following one. With naddrs 2, the
// first call moves naddr from 0 to 1 and connects; the second reaches 2 and fails the request. The
// caller must return at once, as the context may be gone.
static void
hlv_ssl_ocsp_next(hlv_ssl_ocsp_ctx_t *ctx)
{
    if (++ctx->naddr >= ctx->naddrs) {
        hlv_ssl_ocsp_error(ctx);
        return;
    }

    // The same request is sent again from its first byte.
    ctx->request->pos = ctx->request->start;

    // Empties the buffer, so that leftovers of the failed answer are not parsed as part of the
    // next one.
    if (ctx->response) {
        ctx->response->last = ctx->response->pos;
    }

    if (ctx->peer.connection) {
        hlv_close_connection(ctx->peer.connection);
        ctx->peer.connection = NULL;
    }

    // The parser's progress lives in the context and has to be cleared. If an answer broke off
    // after "20", code 20 and count 2 would remain, and the first digit of the next "200" would
    // give 20 * 10 + 2 = 202 as the final code.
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

    // hlv_ssl_ocsp_next() may free the context or close the connection this event belongs to, so
    // the caller gets null and must stop.
    if (ev->timedout) {
        hlv_log_error(HLV_LOG_ERR, ev->log, HLV_ETIMEDOUT,
                      "OCSP responder timed out");
        hlv_ssl_ocsp_next(ctx);
        return NULL;
    }

    return ctx;
}


// Sends what is left of the request, with pos marking how far earlier calls got. If 100 of 250
// bytes go out, pos moves on by 100 and the next write event sends the other 150.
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

    // A send error is put down to this address, so the next one is tried.
    if (n == HLV_ERROR) {
        hlv_ssl_ocsp_next(ctx);
        return;
    }

    if (n > 0) {
        ctx->request->pos += n;

        if (n == size) {
            // The request is out. Further write events go to a handler that does nothing, and the
            // read timer alone now limits the wait for the answer.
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

    // Reached after a partial send or when the socket takes no data for now. A timer that is
    // already running is left alone, so slow progress does not extend it.
    if (!wev->timer_set && ctx->timeout) {
        hlv_add_timer(wev, ctx->timeout);
    }
}


// Collects the answer and runs ctx->process after each successful read. The steps keep their state
// in the context, so the answer may be split at any byte. They return HLV_AGAIN for more data and
// HLV_ERROR to give up on this address; HLV_DONE comes only after done is set below.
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

    // Allocated on the first read and kept when hlv_ssl_ocsp_next() changes the address.
    if (ctx->response == NULL) {
        ctx->response = hlv_create_temp_buf(ctx->pool,
                                            hlv_ssl_ocsp_response_size);
        if (ctx->response == NULL) {
            hlv_ssl_ocsp_error(ctx);
            return;
        }
    }

    for ( ;; ) {

        // The buffer is neither grown nor moved, so the pointers the parsers store into it stay
        // valid from one read to the next.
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

        // Nothing to read for now: the event is armed again, and the next one continues with the
        // same buffer and state.
        if (n == HLV_AGAIN) {

            if (hlv_handle_read_event(rev, 0) != HLV_OK) {
                hlv_ssl_ocsp_error(ctx);
            }

            return;
        }

        /* the end of the response, an error, or no room left */
        break;
    }

    // With done set, the body step takes what has arrived as complete. If the headers are not
    // finished, the current step finds no new bytes and returns HLV_AGAIN, which counts as a
    // premature close. A body cut short gets through here, but it still has to be decoded in
    // hlv_ssl_ocsp_verify().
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


// Builds the GET request: the OCSP request is DER-encoded, turned into base64, escaped and
// appended to the responder's path. The buffers come from the context's pool and need no release
// on failure, but the library's request object does, hence the failed label. HTTP/1.0 fits
// hlv_ssl_ocsp_process_body(), which takes the close of the connection as the end of the body.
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

    // With a null digest the library uses SHA-1 for the id. hlv_ssl_ocsp_verify() builds the id
    // the same way to find its certificate in the answer.
    id = OCSP_cert_to_id(NULL, ctx->cert, ctx->issuer);
    if (id == NULL) {
        hlv_ssl_error(HLV_LOG_CRIT, ctx->log, 0, "OCSP_cert_to_id() failed");
        goto failed;
    }

    // On success the request owns id and OCSP_REQUEST_free() releases it too. On failure it still
    // belongs to this function and is freed by hand.
    if (OCSP_request_add0_id(ocsp, id) == NULL) {
        hlv_ssl_error(HLV_LOG_CRIT, ctx->log, 0,
                      "OCSP_request_add0_id() failed");
        OCSP_CERTID_free(id);
        goto failed;
    }

    // The first call just measures. The second one writes and moves its pointer past the end,
    // which is why p is passed and not binary.data.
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

    // With a null destination the function counts the bytes to escape. Base64 can contain '+', '/'
    // and '=', which have a meaning of their own in a URI.
    escape = hlv_escape_uri(NULL, base64.data, base64.len,
                            HLV_ESCAPE_URI_COMPONENT);

    // An escaped byte grows from one character to three, hence 2 * escape: two such bytes add
    // four. The slash is counted even if the path already ends in one, so the sum is an upper
    // bound, and b->last is later set from what was really written.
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

    // Adds the separating slash where the path lacks one: "/ocsp" becomes "/ocsp/", while "/"
    // stays as it is.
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
    // The value has to stay 5, because the parser gets here by counting up from 0 over the five
    // matched bytes.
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


// The first value of ctx->process. Once the status line is complete it runs the header step at
// once, because the bytes already read may hold headers for which no further read event need come.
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


// Parses as much of the status line as has arrived. HLV_OK leaves pos on the first byte after the
// line, HLV_AGAIN leaves it at last with the state saved. The code is not judged here:
// hlv_ssl_ocsp_verify() turns down anything but 200.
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
            // The state doubles as the index of the expected byte: in state 2 only 'T' is
            // accepted.
            if (ch != "HTTP/"[state]) {
                return HLV_ERROR;
            }
            state++;
            break;

        /* the version: "1" to "9", digits, ".", a digit, digits, " " */
        case sw_first_major_digit:
        case sw_first_minor_digit:
            // The major version cannot start with 0 but the minor one can, so "1.0" passes and
            // "0.9" does not.
            if (ch < (state == sw_first_major_digit ? '1' : '0') || ch > '9') {
                return HLV_ERROR;
            }
            state++;
            break;

        case sw_major_digit:
        case sw_minor_digit:
            // The separator ends the number, and any other byte has to be one more digit, so "1.10
            // " passes as well.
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
            // Extra spaces before the code are skipped.
            if (ch == ' ') {
                break;
            }
            if (ch < '0' || ch > '9') {
                return HLV_ERROR;
            }

            // The code grows digit by digit: 2, 20, 200. The third digit ends it, and a fourth
            // would be refused by the next state. Both code and count are in the context, so the
            // digits may come in separate reads.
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
                // p is at the LF, so this points at the CR: header_end is an exclusive end, as it
                // is for header lines.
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

    // Steps over the LF. The state goes back to 0, which is also the state in which the header
    // parser has to start.
    b->pos = p + 1;
    ctx->state = sw_start;

    return HLV_OK;
}


// Runs through the complete header lines and looks at one of them: Content-Type, if present, must
// be application/ocsp-response in any letter case. A value with parameters after it differs in
// length and is refused. The other headers are parsed and ignored, Content-Length among them.
static hlv_int_t
hlv_ssl_ocsp_process_headers(hlv_ssl_ocsp_ctx_t *ctx)
{
    size_t     len;
    hlv_int_t  rc;

    for ( ;; ) {
        rc = hlv_ssl_ocsp_parse_header_line(ctx);

        if (rc == HLV_OK) {
            len = ctx->header_name_end - ctx->header_name_start;

            // The length is compared as well, so a longer name that merely begins with
            // "Content-Type" does not match.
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

    // The empty line has been found, and whatever follows it in the buffer already belongs to the
    // body.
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


// Parses one line, returning HLV_OK for a header and HLV_DONE for the empty line that ends the
// headers. A header's name and value are given as pointers into the response buffer. They are kept
// in the context, so a line may be spread over several reads.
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

                // Setting bit 0x20 turns 'A' to 'Z' into 'a' to 'z', so one range test covers both
                // cases. A name may start with a letter or a digit; a hyphen is accepted only
                // further on.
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

            // A line without a colon is accepted as a name with an empty value.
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
            // A space may end the value or be part of it, so header_end is set on trial. For "a b
            // " it is first set after "a"; "b" leads back to sw_value, and the next space sets it
            // again after "b". That setting stays, which trims the trailing spaces.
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
            // After CR only LF is accepted, so a lone CR makes the whole answer invalid.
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


// The last parsing step. Data just gathers between pos and last until hlv_ssl_ocsp_read_handler()
// sets done. The handler frees the context, so nothing is read from it after that call.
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


// Checks the answer and fills ctx->status and ctx->valid. HLV_OK means that a current status for
// this certificate was found in a response that passed verification, not that the status is good:
// the callers look at ctx->status themselves. The body between pos and last is left as it was.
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

    // Set to null up front, because the jump to error can come before they are assigned.
    ocsp = NULL;
    basic = NULL;
    id = NULL;

    // This test has to come first. hlv_ssl_ocsp_error() sets code to 0 and can get here before any
    // read, when ctx->response is still null.
    if (ctx->code != 200) {
        goto error;
    }

    /* check the response */

    len = ctx->response->last - ctx->response->pos;
    // The decoder moves the pointer it is given, so it gets a copy.
    // hlv_ssl_stapling_ocsp_handler() later copies the body from ctx->response->pos.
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

    // The flags decide how the signer is trusted. Stapling passes OCSP_NOVERIFY, which skips the
    // check of the signer's certificate but not of the signature, or OCSP_TRUSTOTHER, which
    // accepts a signer found in ctx->chain. Client checks leave the flags at zero, so the signer
    // has to verify against the store.
    if (OCSP_basic_verify(basic, ctx->chain, store, ctx->flags) != 1) {
        hlv_ssl_error(HLV_LOG_ERR, ctx->log, 0, "OCSP_basic_verify() failed");
        goto error;
    }

    id = OCSP_cert_to_id(NULL, ctx->cert, ctx->issuer);
    if (id == NULL) {
        hlv_ssl_error(HLV_LOG_CRIT, ctx->log, 0, "OCSP_cert_to_id() failed");
        goto error;
    }

    // thisupdate and nextupdate point into basic, so they have to be used before it is freed.
    // nextupdate is null when the responder gives no such time.
    if (OCSP_resp_find_status(basic, id, &ctx->status, NULL, NULL,
                              &thisupdate, &nextupdate)
        != 1)
    {
        hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                      "certificate status not found in the OCSP response");
        goto error;
    }

    // Allows 300 seconds of clock difference and sets no limit on the age of thisUpdate. An answer
    // whose nextUpdate passed 200 seconds ago is therefore accepted, with a ctx->valid that lies
    // in the past.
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
        // Stands for "no end given". The staple refresh and the cache each replace it with an
        // interval of 3600 seconds.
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

    // value points into the BIO's own memory and has no terminating null, so it is parsed by
    // length and before the BIO is freed.
    len = BIO_get_mem_data(bio, &value);

    time = hlv_parse_http_time((u_char *) value, len);

    BIO_free(bio);

    return time;
}


// Appends to a request's log messages, giving for example " while requesting certificate status,
// responder: host, peer: address". Parts that are not set are left out. len shrinks by what each
// part wrote, so together they stay within the buffer.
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

    // Set when an address is tried, so errors before the first connect show no peer.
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


/* stapling */


static hlv_int_t hlv_ssl_stapling_certificate(hlv_conf_t *cf, hlv_ssl_t *ssl,
    X509 *cert, hlv_str_t *file, hlv_str_t *responder, hlv_uint_t verify);
static hlv_int_t hlv_ssl_stapling_file(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_ssl_stapling_t *staple, hlv_str_t *file);
static hlv_int_t hlv_ssl_stapling_issuer(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_ssl_stapling_t *staple);
static hlv_int_t hlv_ssl_stapling_responder(hlv_conf_t *cf,
    hlv_ssl_stapling_t *staple, hlv_str_t *responder);
static void hlv_ssl_stapling_update(hlv_ssl_stapling_t *staple);
static void hlv_ssl_stapling_ocsp_handler(hlv_ssl_ocsp_ctx_t *ctx);
static void hlv_ssl_stapling_cleanup(void *data);

static hlv_int_t hlv_ssl_ocsp_responder_url(X509 *cert, hlv_pool_t *pool,
    hlv_str_t *url);
static hlv_int_t hlv_ssl_ocsp_url_prefix(hlv_str_t *url);
static void hlv_ssl_ocsp_validate_next(hlv_connection_t *c);
static hlv_int_t hlv_ssl_ocsp_certificate_responder(hlv_connection_t *c,
    hlv_ssl_ocsp_ctx_t *ctx);
static void hlv_ssl_ocsp_finish(hlv_connection_t *c);
static void hlv_ssl_ocsp_handler(hlv_ssl_ocsp_ctx_t *ctx);
static hlv_int_t hlv_ssl_ocsp_create_key(hlv_ssl_ocsp_ctx_t *ctx);
static hlv_int_t hlv_ssl_ocsp_cache_lookup(hlv_ssl_ocsp_ctx_t *ctx);
static hlv_int_t hlv_ssl_ocsp_cache_store(hlv_ssl_ocsp_ctx_t *ctx);


/* failed refreshes and the shortest refresh interval */
static constexpr time_t  hlv_ssl_stapling_retry = 300;
static constexpr time_t  hlv_ssl_stapling_max_refresh = 3600;

/* how long a client-certificate result without nextUpdate is cached */
static constexpr time_t  hlv_ssl_ocsp_cache_default = 3600;

/* the status of a certificate without a response */
static constexpr int  hlv_ssl_status_noack = SSL_TLSEXT_ERR_NOACK;


// Sets up stapling for each certificate of the context. The certificates form a list through ex
// data: the context holds the head and each certificate the one after it. The callback is
// installed even if some of them cannot be stapled, and it then answers without a response for
// those.
hlv_int_t
hlv_ssl_stapling(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *file,
    hlv_str_t *responder, hlv_uint_t verify)
{
    X509  *cert;

    for (cert = (X509 *) SSL_CTX_get_ex_data(ssl->ctx,
                                             hlv_ssl_certificate_index);
         cert;
         cert = (X509 *) X509_get_ex_data(cert,
                                          hlv_ssl_next_certificate_index))
    {
        if (hlv_ssl_stapling_certificate(cf, ssl, cert, file, responder,
                                         verify)
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    SSL_CTX_set_tlsext_status_cb(ssl->ctx,
                                 hlv_ssl_certificate_status_callback);

    return HLV_OK;
}


// Attaches a staple record to one certificate and fills it from a file or by finding the issuer
// and the responder. Lacking either of the two is not a configuration error: the record stays with
// an empty host, for which hlv_ssl_stapling_update() does nothing.
static hlv_int_t
hlv_ssl_stapling_certificate(hlv_conf_t *cf, hlv_ssl_t *ssl, X509 *cert,
    hlv_str_t *file, hlv_str_t *responder, hlv_uint_t verify)
{
    hlv_int_t            rc;
    hlv_pool_cleanup_t  *cln;
    hlv_ssl_stapling_t  *staple;

    staple = hlv_pcalloc_type<hlv_ssl_stapling_t>(cf->pool);
    if (staple == NULL) {
        return HLV_ERROR;
    }

    // Registered while the record is still all zero, so after a failure at any later step the
    // cleanup frees just the fields that were set.
    cln = hlv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return HLV_ERROR;
    }

    cln->handler = hlv_ssl_stapling_cleanup;
    cln->data = staple;

    // The handshake callback and hlv_ssl_stapling_resolver() find the record through this index.
    if (X509_set_ex_data(cert, hlv_ssl_stapling_index, staple) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0, "X509_set_ex_data() failed");
        return HLV_ERROR;
    }

    /* the extra chain of this certificate, not of the last one loaded */

    SSL_CTX_select_current_cert(ssl->ctx, cert);
    // The pointer is borrowed: the chain still belongs to the context, and
    // hlv_ssl_stapling_cleanup() leaves it alone.
    SSL_CTX_get0_chain_certs(ssl->ctx, &staple->chain);

    staple->ssl_ctx = ssl->ctx;
    staple->timeout = 60000;
    staple->verify = verify ? 1 : 0;
    staple->cert = cert;
    staple->name = (u_char *) X509_get_ex_data(cert,
                                               hlv_ssl_certificate_name_index);

    // A file takes precedence over a responder. Issuer and host stay unset, so such a staple is
    // not refreshed.
    if (file->len) {
        return hlv_ssl_stapling_file(cf, ssl, staple, file);
    }

    rc = hlv_ssl_stapling_issuer(cf, ssl, staple);

    if (rc == HLV_DECLINED) {
        return HLV_OK;
    }

    if (rc != HLV_OK) {
        return rc;
    }

    rc = hlv_ssl_stapling_responder(cf, staple, responder);

    if (rc == HLV_DECLINED) {
        return HLV_OK;
    }

    return rc;
}


// Loads a ready response. Decoding it and encoding it again means that a file that is not a DER
// response stops the configuration here. Signature, status and dates are not examined, and valid
// is set to the maximum, so the staple does not expire.
static hlv_int_t
hlv_ssl_stapling_file(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_ssl_stapling_t *staple, hlv_str_t *file)
{
    int             len;
    BIO            *bio;
    u_char         *p, *buf;
    OCSP_RESPONSE  *response;

    if (hlv_conf_full_name(cf->cycle, file, 1) != HLV_OK) {
        return HLV_ERROR;
    }

    bio = BIO_new_file((char *) file->data, "rb");
    if (bio == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "BIO_new_file(\"%s\") failed", file->data);
        return HLV_ERROR;
    }

    response = d2i_OCSP_RESPONSE_bio(bio, NULL);
    if (response == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "d2i_OCSP_RESPONSE_bio(\"%s\") failed", file->data);
        BIO_free(bio);
        return HLV_ERROR;
    }

    len = i2d_OCSP_RESPONSE(response, NULL);
    if (len <= 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "i2d_OCSP_RESPONSE(\"%s\") failed", file->data);
        goto failed;
    }

    // Taken from the heap and not from the pool, because hlv_ssl_stapling_cleanup() releases it
    // with hlv_free().
    buf = (u_char *) hlv_alloc(len, ssl->log);
    if (buf == NULL) {
        goto failed;
    }

    p = buf;
    len = i2d_OCSP_RESPONSE(response, &p);
    if (len <= 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "i2d_OCSP_RESPONSE(\"%s\") failed", file->data);
        hlv_free(buf);
        goto failed;
    }

    OCSP_RESPONSE_free(response);
    BIO_free(bio);

    staple->staple.data = buf;
    staple->staple.len = len;
    staple->valid = HLV_MAX_TIME_T_VALUE;

    return HLV_OK;

failed:

    OCSP_RESPONSE_free(response);
    BIO_free(bio);

    return HLV_ERROR;
}


/* HLV_DECLINED: no issuer, and this certificate is never stapled */

static hlv_int_t
hlv_ssl_stapling_issuer(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_ssl_stapling_t *staple)
{
    // Searches the certificate's own chain first and the context's store second. Either way
    // staple->issuer holds a reference of its own, which the cleanup drops.
    int              i, n, rc;
    X509            *issuer;
    X509_STORE      *store;
    X509_STORE_CTX  *store_ctx;

    (void) cf;

    // For a null chain the library returns -1, so the loop is skipped.
    n = sk_X509_num(staple->chain);

    for (i = 0; i < n; i++) {
        issuer = sk_X509_value(staple->chain, i);

        if (X509_check_issued(issuer, staple->cert) == X509_V_OK) {
            // The chain keeps its own reference, so one more is taken here. The store lookup below
            // already returns a new one.
            X509_up_ref(issuer);
            staple->issuer = issuer;
            return HLV_OK;
        }
    }

    store = SSL_CTX_get_cert_store(ssl->ctx);
    if (store == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        return HLV_ERROR;
    }

    store_ctx = X509_STORE_CTX_new();
    if (store_ctx == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "X509_STORE_CTX_new() failed");
        return HLV_ERROR;
    }

    // No certificate is given, because the context serves just for the issuer lookup.
    if (X509_STORE_CTX_init(store_ctx, store, NULL, NULL) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "X509_STORE_CTX_init() failed");
        X509_STORE_CTX_free(store_ctx);
        return HLV_ERROR;
    }

    // Gives 1 when an issuer was found, 0 when there is none and -1 on an error. issuer may be
    // used only in the first case.
    rc = X509_STORE_CTX_get1_issuer(&issuer, store_ctx, staple->cert);

    X509_STORE_CTX_free(store_ctx);

    if (rc == -1) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "X509_STORE_CTX_get1_issuer() failed");
        return HLV_ERROR;
    }

    if (rc == 0) {
        hlv_log_error(HLV_LOG_WARN, ssl->log, 0,
                      "\"ssl_stapling\" ignored, "
                      "issuer certificate not found for certificate \"%s\"",
                      staple->name);
        return HLV_DECLINED;
    }

    staple->issuer = issuer;

    return HLV_OK;
}


/* HLV_DECLINED: no usable responder, and the staple is never refreshed */

static hlv_int_t
hlv_ssl_stapling_responder(hlv_conf_t *cf, hlv_ssl_stapling_t *staple,
    hlv_str_t *responder)
{
    // Takes the responder from the configuration, or from the certificate if none is configured,
    // and splits it into host, port, path and addresses. A bad URL is logged and declined, so it
    // costs this certificate its staple but does not keep the configuration from loading.
    hlv_url_t   u;
    hlv_str_t   rsp;

    // Works on a copy, because the certificate's URL may be written into it and the caller passes
    // the same string again for the next certificate.
    rsp = *responder;

    if (rsp.len == 0) {
        if (hlv_ssl_ocsp_responder_url(staple->cert, cf->pool, &rsp)
            != HLV_OK)
        {
            if (rsp.data == NULL) {
                hlv_log_error(HLV_LOG_WARN, cf->log, 0,
                              "\"ssl_stapling\" ignored, "
                              "no OCSP responder URL in the certificate \"%s\"",
                              staple->name);
                return HLV_DECLINED;
            }

            return HLV_ERROR;
        }
    }

    if (hlv_ssl_ocsp_url_prefix(&rsp) != HLV_OK) {
        hlv_log_error(HLV_LOG_WARN, cf->log, 0,
                      "\"ssl_stapling\" ignored, "
                      "invalid URL prefix in OCSP responder \"%V\" "
                      "in the certificate \"%s\"",
                      &rsp, staple->name);
        return HLV_DECLINED;
    }

    hlv_memzero(&u, sizeof(hlv_url_t));

    u.url.len = rsp.len - (sizeof("http://") - 1);
    u.url.data = rsp.data + sizeof("http://") - 1;
    u.default_port = 80;
    u.uri_part = 1;

    if (hlv_parse_url(cf->pool, &u) != HLV_OK) {
        // A failure with err set is treated as a bad URL, one without it as an error that stops
        // the configuration.
        if (u.err) {
            hlv_log_error(HLV_LOG_WARN, cf->log, 0,
                          "\"ssl_stapling\" ignored, "
                          "%s in OCSP responder \"%V\" "
                          "in the certificate \"%s\"",
                          u.err, &rsp, staple->name);
            return HLV_DECLINED;
        }

        return HLV_ERROR;
    }

    staple->addrs = u.addrs;
    staple->naddrs = u.naddrs;
    staple->host = u.host;
    staple->uri = u.uri;
    staple->port = u.port;

    if (staple->uri.len == 0) {
        hlv_str_set(&staple->uri, "/");
    }

    return HLV_OK;
}


/*
 * The first OCSP URL of a certificate, copied into the pool; HLV_DECLINED
 * with url->data null when it has none.
 */

static hlv_int_t
hlv_ssl_ocsp_responder_url(X509 *cert, hlv_pool_t *pool, hlv_str_t *url)
{
    char                    *s;
    size_t                   len;
    STACK_OF(OPENSSL_STRING) *aia;

    url->len = 0;
    url->data = NULL;

    // The returned list belongs to this function. X509_email_free() is the library's release call
    // for it, despite its name.
    aia = X509_get1_ocsp(cert);
    if (aia == NULL) {
        return HLV_DECLINED;
    }

    s = sk_OPENSSL_STRING_value(aia, 0);
    if (s == NULL) {
        X509_email_free(aia);
        return HLV_DECLINED;
    }

    len = hlv_strlen(s);

    url->data = (u_char *) hlv_pnalloc(pool, len);
    if (url->data == NULL) {
        X509_email_free(aia);
        return HLV_ERROR;
    }

    // The string goes away with the list, so it is copied. No terminating null is stored, and
    // users have to go by url->len.
    hlv_memcpy(url->data, s, len);
    url->len = len;

    X509_email_free(aia);

    return HLV_OK;
}


/* "http://" in any letter case, with more after it */

static hlv_int_t
hlv_ssl_ocsp_url_prefix(hlv_str_t *url)
{
    if (url->len > sizeof("http://") - 1
        && hlv_strncasecmp(url->data, (u_char *) "http://",
                           sizeof("http://") - 1)
           == 0)
    {
        return HLV_OK;
    }

    return HLV_DECLINED;
}


// Hands the resolver to the staple of each certificate. It must run after hlv_ssl_stapling() on
// the same context, because the loop counts on the records attached there.
hlv_int_t
hlv_ssl_stapling_resolver(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_resolver_t *resolver, hlv_msec_t resolver_timeout)
{
    X509                *cert;
    hlv_ssl_stapling_t  *staple;

    (void) cf;

    for (cert = (X509 *) SSL_CTX_get_ex_data(ssl->ctx,
                                             hlv_ssl_certificate_index);
         cert;
         cert = (X509 *) X509_get_ex_data(cert,
                                          hlv_ssl_next_certificate_index))
    {
        staple = (hlv_ssl_stapling_t *) X509_get_ex_data(cert,
                                                     hlv_ssl_stapling_index);
        staple->resolver = resolver;
        staple->resolver_timeout = resolver_timeout;
    }

    return HLV_OK;
}


// Called by the library when a client asks for a certificate status. It sends the staple at hand
// if that is still valid and does not wait for a responder; the refresh started at the end serves
// later handshakes. The first client after a start therefore gets no staple unless one was loaded
// from a file.
int
hlv_ssl_certificate_status_callback(SSL *ssl_conn, void *)
{
    int                  rc;
    X509                *cert;
    u_char              *p;
    hlv_connection_t    *c;
    hlv_ssl_stapling_t  *staple;

    c = hlv_ssl_get_connection(ssl_conn);

    rc = hlv_ssl_status_noack;

    // With several certificates loaded, this is the one chosen for this connection.
    cert = SSL_get_certificate(ssl_conn);
    if (cert == NULL) {
        return rc;
    }

    staple = (hlv_ssl_stapling_t *) X509_get_ex_data(cert,
                                                     hlv_ssl_stapling_index);
    if (staple == NULL) {
        return rc;
    }

    if (staple->staple.len && staple->valid >= hlv_time()) {

        /* the library frees what it is given */

        p = (u_char *) OPENSSL_malloc(staple->staple.len);
        if (p == NULL) {
            hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "OPENSSL_malloc() failed");
            return hlv_ssl_status_noack;
        }

        hlv_memcpy(p, staple->staple.data, staple->staple.len);

        SSL_set_tlsext_status_ocsp_resp(ssl_conn, p, staple->staple.len);

        rc = SSL_TLSEXT_ERR_OK;
    }

    // Called for a missing or expired staple too, which is how the first one gets loaded.
    hlv_ssl_stapling_update(staple);

    return rc;
}


// Starts a refresh unless there is no responder, a request is already running or it is too early.
// refresh is 0 at first, so the first handshake that asks for a status starts the first request.
static void
hlv_ssl_stapling_update(hlv_ssl_stapling_t *staple)
{
    hlv_ssl_ocsp_ctx_t  *ctx;

    if (staple->host.len == 0
        || staple->loading || staple->refresh >= hlv_time())
    {
        return;
    }

    // Set before the request, because hlv_ssl_stapling_ocsp_handler(), which clears it, can run
    // within hlv_ssl_ocsp_request().
    staple->loading = 1;

    // Uses the cycle's log and not a connection's, as the request can go on after the connection
    // that caused it is closed.
    ctx = hlv_ssl_ocsp_start(hlv_cycle->log);
    if (ctx == NULL) {
        /* without this the certificate would never be refreshed again */
        staple->loading = 0;
        staple->refresh = hlv_time() + hlv_ssl_stapling_retry;
        return;
    }

    ctx->ssl_ctx = staple->ssl_ctx;
    ctx->cert = staple->cert;
    ctx->issuer = staple->issuer;
    ctx->chain = staple->chain;
    ctx->name = staple->name;
    ctx->flags = staple->verify ? OCSP_TRUSTOTHER : OCSP_NOVERIFY;

    // These are shared with the staple record and not copied. A lookup by the resolver replaces
    // addrs in the context and leaves the record's list as it is.
    ctx->addrs = staple->addrs;
    ctx->naddrs = staple->naddrs;
    ctx->host = staple->host;
    ctx->uri = staple->uri;
    ctx->port = staple->port;
    ctx->timeout = staple->timeout;

    ctx->resolver = staple->resolver;
    ctx->resolver_timeout = staple->resolver_timeout;

    ctx->handler = hlv_ssl_stapling_ocsp_handler;
    ctx->data = staple;

    hlv_ssl_ocsp_request(ctx);
}


// Ends a refresh. On an error the old staple is kept and can still be sent until its own end date,
// and the next attempt waits 300 seconds.
static void
hlv_ssl_stapling_ocsp_handler(hlv_ssl_ocsp_ctx_t *ctx)
{
    time_t               now;
    u_char              *p;
    size_t               len;
    hlv_ssl_stapling_t  *staple;

    staple = (hlv_ssl_stapling_t *) ctx->data;
    now = hlv_time();

    if (hlv_ssl_ocsp_verify(ctx) != HLV_OK) {
        goto error;
    }

    // A revoked or unknown status is logged but not stapled.
    if (ctx->status != V_OCSP_CERTSTATUS_GOOD) {
        hlv_log_error(HLV_LOG_ERR, ctx->log, 0,
                      "certificate status \"%s\" in the OCSP response",
                      OCSP_cert_status_str(ctx->status));
        goto error;
    }

    /* copy the response into the heap: it outlives the request */

    len = ctx->response->last - ctx->response->pos;

    p = (u_char *) hlv_alloc(len, hlv_cycle->log);
    if (p == NULL) {
        goto error;
    }

    hlv_memcpy(p, ctx->response->pos, len);

    // The old staple is freed only now that the new copy exists, so a failed allocation leaves it
    // in place.
    if (staple->staple.data) {
        hlv_free(staple->staple.data);
    }

    staple->staple.data = p;
    staple->staple.len = len;
    staple->valid = ctx->valid;

    /* five minutes before it expires, between five minutes and an hour */

    staple->loading = 0;
    // With nextUpdate 7200 seconds away, min(6900, 3600) gives 3600. With 1000 it gives 700, and
    // with 400 it gives 100, which is raised to 300.
    staple->refresh = hlv_max(hlv_min(ctx->valid - hlv_ssl_stapling_retry,
                                      now + hlv_ssl_stapling_max_refresh),
                              now + hlv_ssl_stapling_retry);

    hlv_ssl_ocsp_done(ctx);
    return;

error:

    staple->loading = 0;
    staple->refresh = now + hlv_ssl_stapling_retry;

    hlv_ssl_ocsp_done(ctx);
}


// Releases what a record owns. Fields that were not set are null and skipped, and the chain is
// left out because it is borrowed.
static void
hlv_ssl_stapling_cleanup(void *data)
{
    hlv_ssl_stapling_t  *staple = (hlv_ssl_stapling_t *) data;

    if (staple->issuer) {
        X509_free(staple->issuer);
    }

    if (staple->staple.data) {
        hlv_free(staple->staple.data);
    }
}


/* client certificates */


hlv_int_t
hlv_ssl_ocsp(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *responder,
    hlv_uint_t depth, hlv_shm_zone_t *shm_zone)
{
    // Stores the settings for client checks in the context, where hlv_ssl_ocsp_validate() looks
    // for them. An empty responder leaves host empty, which later means that the URL in each
    // certificate is used. Unlike in stapling, a bad URL is an error here, as it can only come
    // from the configuration.
    hlv_url_t             u;
    hlv_ssl_ocsp_conf_t  *ocf;

    ocf = hlv_pcalloc_type<hlv_ssl_ocsp_conf_t>(cf->pool);
    if (ocf == NULL) {
        return HLV_ERROR;
    }

    ocf->depth = depth;
    ocf->shm_zone = shm_zone;

    if (responder->len) {
        if (hlv_ssl_ocsp_url_prefix(responder) != HLV_OK) {
            hlv_log_error(HLV_LOG_EMERG, ssl->log, 0,
                          "invalid URL prefix in OCSP responder \"%V\" "
                          "in \"ssl_ocsp_responder\"", responder);
            return HLV_ERROR;
        }

        hlv_memzero(&u, sizeof(hlv_url_t));

        u.url.len = responder->len - (sizeof("http://") - 1);
        u.url.data = responder->data + sizeof("http://") - 1;
        u.default_port = 80;
        u.uri_part = 1;

        if (hlv_parse_url(cf->pool, &u) != HLV_OK) {
            if (u.err) {
                hlv_log_error(HLV_LOG_EMERG, ssl->log, 0,
                              "%s in OCSP responder \"%V\" "
                              "in \"ssl_ocsp_responder\"", u.err, responder);
            }

            return HLV_ERROR;
        }

        ocf->addrs = u.addrs;
        ocf->naddrs = u.naddrs;
        ocf->host = u.host;
        ocf->uri = u.uri;
        ocf->port = u.port;
    }

    if (SSL_CTX_set_ex_data(ssl->ctx, hlv_ssl_ocsp_index, ocf) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Must follow hlv_ssl_ocsp() on the same context, because it writes into the settings stored
// there.
hlv_int_t
hlv_ssl_ocsp_resolver(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_resolver_t *resolver, hlv_msec_t resolver_timeout)
{
    hlv_ssl_ocsp_conf_t  *ocf;

    (void) cf;

    ocf = (hlv_ssl_ocsp_conf_t *) SSL_CTX_get_ex_data(ssl->ctx,
                                                      hlv_ssl_ocsp_index);
    ocf->resolver = resolver;
    ocf->resolver_timeout = resolver_timeout;

    return HLV_OK;
}


// Starts the check of a client's chain. HLV_AGAIN means that the handshake has to wait until
// ssl->handler is called. HLV_OK means that there is nothing to wait for: either no check applies,
// or it is already over and hlv_ssl_ocsp_get_status() gives the outcome.
hlv_int_t
hlv_ssl_ocsp_validate(hlv_connection_t *c)
{
    X509                 *cert;
    SSL_CTX              *ssl_ctx;
    hlv_int_t             rc;
    X509_STORE           *store;
    X509_STORE_CTX       *store_ctx;
    STACK_OF(X509)       *chain;
    hlv_ssl_ocsp_t       *ocsp;
    hlv_ssl_ocsp_conf_t  *ocf;

    // Called again while the check is running: the events are armed once more and the caller goes
    // on waiting.
    if (c->ssl->in_ocsp) {
        if (hlv_handle_read_event(c->read, 0) != HLV_OK) {
            return HLV_ERROR;
        }

        if (hlv_handle_write_event(c->write, 0) != HLV_OK) {
            return HLV_ERROR;
        }

        return HLV_AGAIN;
    }

    /* the context after any switch by server name */

    ssl_ctx = SSL_get_SSL_CTX(c->ssl->connection);

    ocf = (hlv_ssl_ocsp_conf_t *) SSL_CTX_get_ex_data(ssl_ctx,
                                                      hlv_ssl_ocsp_index);
    if (ocf == NULL) {
        return HLV_OK;
    }

    // A chain that failed verification is not asked about. That result stays readable from the
    // library.
    if (SSL_get_verify_result(c->ssl->connection) != X509_V_OK) {
        return HLV_OK;
    }

    // This is a reference of its own, which each way out below has to free.
    cert = hlv_ssl_get_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return HLV_OK;
    }

    ocsp = hlv_pcalloc_type<hlv_ssl_ocsp_t>(c->pool);
    if (ocsp == NULL) {
        X509_free(cert);
        return HLV_ERROR;
    }

    c->ssl->ocsp = ocsp;

    // Pending, and good until a responder says otherwise. The first certificate with another
    // status overwrites cert_status and ends the check.
    ocsp->status = HLV_AGAIN;
    ocsp->cert_status = V_OCSP_CERTSTATUS_GOOD;
    ocsp->conf = ocf;

    chain = SSL_get0_verified_chain(c->ssl->connection);

    if (chain) {
        // Takes a reference on each certificate, so the list does not depend on the session it
        // came from. hlv_ssl_ocsp_cleanup() releases it.
        ocsp->certs = X509_chain_up_ref(chain);
        if (ocsp->certs == NULL) {
            X509_free(cert);
            return HLV_ERROR;
        }

    } else {
        /* a resumed session has no verified chain: build it again */

        rc = HLV_ERROR;
        store_ctx = NULL;

        store = SSL_CTX_get_cert_store(ssl_ctx);
        if (store == NULL) {
            hlv_ssl_error(HLV_LOG_ERR, c->log, 0,
                          "SSL_CTX_get_cert_store() failed");
            goto chain_done;
        }

        store_ctx = X509_STORE_CTX_new();
        if (store_ctx == NULL) {
            hlv_ssl_error(HLV_LOG_ERR, c->log, 0,
                          "X509_STORE_CTX_new() failed");
            goto chain_done;
        }

        // The certificates the client sent, if there are any, serve as untrusted links on the way
        // to the store.
        if (X509_STORE_CTX_init(store_ctx, store, cert,
                                SSL_get_peer_cert_chain(c->ssl->connection))
            == 0)
        {
            hlv_ssl_error(HLV_LOG_ERR, c->log, 0,
                          "X509_STORE_CTX_init() failed");
            goto chain_done;
        }

        if (X509_verify_cert(store_ctx) <= 0) {
            hlv_ssl_error(HLV_LOG_ERR, c->log, 0, "X509_verify_cert() failed");
            goto chain_done;
        }

        ocsp->certs = X509_STORE_CTX_get1_chain(store_ctx);
        if (ocsp->certs == NULL) {
            hlv_ssl_error(HLV_LOG_ERR, c->log, 0,
                          "X509_STORE_CTX_get1_chain() failed");
            goto chain_done;
        }

        rc = HLV_OK;

    chain_done:

        if (store_ctx) {
            X509_STORE_CTX_free(store_ctx);
        }

        if (rc != HLV_OK) {
            X509_free(cert);
            return HLV_ERROR;
        }
    }

    X509_free(cert);

    hlv_ssl_ocsp_validate_next(c);

    // in_ocsp is set only after the call. If the cache or an early failure has settled the check
    // by now, hlv_ssl_ocsp_finish() found the flag clear and did not call the handshake's handler,
    // so the return value reports the end instead.
    if (ocsp->status == HLV_AGAIN) {
        c->ssl->in_ocsp = 1;
        return HLV_AGAIN;
    }

    return HLV_OK;
}


// Checks the chain from the client's certificate towards the anchor, one at a time. Cached results
// are handled inside the loop. A certificate that needs a request leaves the function, and
// hlv_ssl_ocsp_handler() calls it again for the next one. The request and the finish may run the
// connection's handler, so nothing follows them.
static void
hlv_ssl_ocsp_validate_next(hlv_connection_t *c)
{
    int                   status;
    hlv_int_t             rc;
    hlv_uint_t            n;
    hlv_ssl_ocsp_t       *ocsp;
    hlv_ssl_ocsp_ctx_t   *ctx;
    hlv_ssl_ocsp_conf_t  *ocf;

    ocsp = c->ssl->ocsp;
    ocf = ocsp->conf;

    n = sk_X509_num(ocsp->certs);

    for ( ;; ) {

        /* the last certificate is the anchor: nobody answers for it */

        if (ocsp->ncert + 1 >= n || (ocf->depth == 2 && ocsp->ncert == 1)) {
            break;
        }

        ctx = hlv_ssl_ocsp_start(c->log);
        if (ctx == NULL) {
            goto failed;
        }

        // Remembered so that the failed label or hlv_ssl_ocsp_cleanup() can drop an unfinished
        // request.
        ocsp->ctx = ctx;

        ctx->ssl_ctx = SSL_get_SSL_CTX(c->ssl->connection);
        ctx->cert = sk_X509_value(ocsp->certs, ocsp->ncert);
        ctx->issuer = sk_X509_value(ocsp->certs, ocsp->ncert + 1);
        ctx->chain = ocsp->certs;

        ctx->resolver = ocf->resolver;
        ctx->resolver_timeout = ocf->resolver_timeout;

        ctx->handler = hlv_ssl_ocsp_handler;
        ctx->data = c;

        ctx->shm_zone = ocf->shm_zone;

        ctx->addrs = ocf->addrs;
        ctx->naddrs = ocf->naddrs;
        ctx->host = ocf->host;
        ctx->uri = ocf->uri;
        ctx->port = ocf->port;

        // Without a configured responder the certificate has to name a usable one, or the whole
        // check fails.
        if (ctx->host.len == 0
            && hlv_ssl_ocsp_certificate_responder(c, ctx) != HLV_OK)
        {
            goto failed;
        }

        if (ctx->uri.len == 0) {
            hlv_str_set(&ctx->uri, "/");
        }

        // Advanced before the request, because its handler comes back into this function and has
        // to find the next certificate.
        ocsp->ncert++;

        if (ctx->shm_zone == NULL) {
            hlv_ssl_ocsp_request(ctx);
            return;
        }

        if (hlv_ssl_ocsp_create_key(ctx) != HLV_OK) {
            goto failed;
        }

        rc = hlv_ssl_ocsp_cache_lookup(ctx);

        if (rc == HLV_DECLINED) {
            hlv_ssl_ocsp_request(ctx);
            return;
        }

        /* a cached result; the context goes with its pool */

        status = ctx->status;

        ocsp->ctx = NULL;
        hlv_ssl_ocsp_done(ctx);

        // One status other than good settles the chain, so the certificates above are not asked
        // about.
        if (status != V_OCSP_CERTSTATUS_GOOD) {
            ocsp->cert_status = status;
            break;
        }
    }

    ocsp->status = HLV_OK;
    hlv_ssl_ocsp_finish(c);
    return;

failed:

    // Null when hlv_ssl_ocsp_start() itself failed, because a finished request has cleared it.
    if (ocsp->ctx) {
        hlv_ssl_ocsp_done(ocsp->ctx);
        ocsp->ctx = NULL;
    }

    ocsp->status = HLV_ERROR;
    hlv_ssl_ocsp_finish(c);
}


/* the URL is the client's text, so it is logged escaped */

static void
hlv_ssl_ocsp_refuse_certificate_responder(hlv_connection_t *c,
    const char *why, hlv_str_t *url)
{
    u_char  *p;
    u_char   text[HLV_MAX_ERROR_STR];

    // The message takes the text's length from p - text and does not need a terminating null.
    p = hlv_escape_log_text(text, text + sizeof(text), url->data, url->len);

    hlv_log_error(HLV_LOG_ERR, c->log, 0,
                  "%s in OCSP responder \"%*s\" in certificate",
                  why, (size_t) (p - text), text);
}


/*
 * The responder a client certificate names.  Its host and path go into
 * the request line and the Host header as they are, so a byte that would
 * end or split either is refused.
 */

static hlv_int_t
hlv_ssl_ocsp_certificate_responder(hlv_connection_t *c,
    hlv_ssl_ocsp_ctx_t *ctx)
{
    hlv_url_t  u;
    hlv_str_t  url;

    // The URL is taken from the context's pool, so it lasts as long as the request that uses it.
    if (hlv_ssl_ocsp_responder_url(ctx->cert, ctx->pool, &url) != HLV_OK) {
        if (url.data == NULL) {
            hlv_log_error(HLV_LOG_ERR, c->log, 0,
                          "no OCSP responder URL in certificate");
        }

        return HLV_ERROR;
    }

    if (hlv_ssl_ocsp_url_prefix(&url) != HLV_OK) {
        hlv_ssl_ocsp_refuse_certificate_responder(c, "invalid URL prefix",
                                                  &url);
        return HLV_ERROR;
    }

    hlv_memzero(&u, sizeof(hlv_url_t));

    u.url.len = url.len - (sizeof("http://") - 1);
    u.url.data = url.data + sizeof("http://") - 1;
    u.default_port = 80;
    u.uri_part = 1;
    // The host name is not looked up while parsing, as this runs during a handshake.
    // hlv_ssl_ocsp_request() leaves the lookup to the resolver.
    u.no_resolve = 1;

    if (hlv_parse_url(ctx->pool, &u) != HLV_OK) {
        if (u.err) {
            hlv_ssl_ocsp_refuse_certificate_responder(c, u.err, &url);
        }

        return HLV_ERROR;
    }

    if (u.host.len == 0) {
        hlv_log_error(HLV_LOG_ERR, c->log, 0,
                      "empty host in OCSP responder in certificate");
        return HLV_ERROR;
    }

    hlv_str_t  *parts[] = { &u.host, &u.uri };

    for (hlv_str_t *part : parts) {
        for (size_t i = 0; i < part->len; i++) {
            // The first test covers the space and the control bytes below it, such as CR, LF and
            // tab; 0x7f is the one ASCII control byte above them. A path like "/a b" is refused at
            // its space, which would otherwise end the path early in the request line.
            if (part->data[i] <= ' ' || part->data[i] == 0x7f) {
                hlv_ssl_ocsp_refuse_certificate_responder(
                    c, "invalid character", &url);
                return HLV_ERROR;
            }
        }
    }

    ctx->addrs = u.addrs;
    ctx->naddrs = u.naddrs;
    ctx->host = u.host;
    ctx->uri = u.uri;
    ctx->port = u.port;

    return HLV_OK;
}


/* the check is over: a handshake that waited for it goes on */

static void
hlv_ssl_ocsp_finish(hlv_connection_t *c)
{
    // If the check ends before hlv_ssl_ocsp_validate() has returned, the flag is still clear and
    // that function reports the end itself. handshaked is set after a failed check too, so it says
    // nothing about the status.
    if (c->ssl->in_ocsp) {
        c->ssl->handshaked = 1;
        c->ssl->handler(c);
    }
}


// Receives the answer for one certificate of the chain. A good status leads on to the next
// certificate, another status or a failure ends the check. The cache is filled before the status
// is looked at, so revoked and unknown results are cached as well.
static void
hlv_ssl_ocsp_handler(hlv_ssl_ocsp_ctx_t *ctx)
{
    hlv_connection_t  *c;
    hlv_ssl_ocsp_t    *ocsp;

    c = (hlv_connection_t *) ctx->data;
    ocsp = c->ssl->ocsp;
    // Cleared first, because this function frees ctx itself and hlv_ssl_ocsp_cleanup() must not do
    // it again.
    ocsp->ctx = NULL;

    if (hlv_ssl_ocsp_verify(ctx) != HLV_OK) {
        ocsp->status = HLV_ERROR;
        goto done;
    }

    if (hlv_ssl_ocsp_cache_store(ctx) != HLV_OK) {
        ocsp->status = HLV_ERROR;
        goto done;
    }

    if (ctx->status != V_OCSP_CERTSTATUS_GOOD) {
        ocsp->cert_status = ctx->status;
        // HLV_OK says that the check was completed; cert_status carries the bad result.
        ocsp->status = HLV_OK;
        goto done;
    }

    // The context is freed before the next step, which creates a new one and may run the
    // connection's handler.
    hlv_ssl_ocsp_done(ctx);

    hlv_ssl_ocsp_validate_next(c);

    return;

done:

    hlv_ssl_ocsp_done(ctx);
    hlv_ssl_ocsp_finish(c);
}


// Turns the result into HLV_OK, or HLV_DECLINED with a reason in *s, which is left untouched
// otherwise. It is meant for the time after the check, because cert_status starts out as good. A
// failed request counts as a refusal, while a connection for which no check was started passes.
hlv_int_t
hlv_ssl_ocsp_get_status(hlv_connection_t *c, const char **s)
{
    hlv_ssl_ocsp_t  *ocsp;

    ocsp = c->ssl->ocsp;
    if (ocsp == NULL) {
        return HLV_OK;
    }

    if (ocsp->status == HLV_ERROR) {
        *s = "certificate status request failed";
        return HLV_DECLINED;
    }

    switch (ocsp->cert_status) {

    case V_OCSP_CERTSTATUS_GOOD:
        return HLV_OK;

    case V_OCSP_CERTSTATUS_REVOKED:
        *s = "certificate revoked";
        break;

    default: /* V_OCSP_CERTSTATUS_UNKNOWN */
        *s = "certificate status unknown";
    }

    return HLV_DECLINED;
}


// Releases what the check holds. The request goes first because it borrows its certificate, issuer
// and chain from certs. The pointers are cleared, so a second call does nothing.
void
hlv_ssl_ocsp_cleanup(hlv_connection_t *c)
{
    hlv_ssl_ocsp_t  *ocsp;

    ocsp = c->ssl->ocsp;
    if (ocsp == NULL) {
        return;
    }

    if (ocsp->ctx) {
        hlv_ssl_ocsp_done(ocsp->ctx);
        ocsp->ctx = NULL;
    }

    if (ocsp->certs) {
        sk_X509_pop_free(ocsp->certs, X509_free);
        ocsp->certs = NULL;
    }
}


/* the cache of client-certificate results */


hlv_int_t
hlv_ssl_ocsp_cache_init(hlv_shm_zone_t *shm_zone, void *data)
{
    // Sets up the cache in its zone. A cache passed in as data is taken over with its entries, and
    // a zone that already exists keeps the one shpool->data points to. Otherwise a new, empty one
    // is built.
    size_t                 len;
    hlv_slab_pool_t       *shpool;
    hlv_ssl_ocsp_cache_t  *cache;

    if (data) {
        shm_zone->data = data;
        return HLV_OK;
    }

    shpool = (hlv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        shm_zone->data = shpool->data;
        return HLV_OK;
    }

    cache = (hlv_ssl_ocsp_cache_t *)
                hlv_slab_alloc(shpool, sizeof(hlv_ssl_ocsp_cache_t));
    if (cache == NULL) {
        return HLV_ERROR;
    }

    shpool->data = cache;
    shm_zone->data = cache;

    hlv_rbtree_init(&cache->rbtree, &cache->sentinel,
                    hlv_str_rbtree_insert_value);

    hlv_queue_init(&cache->expire_queue);

    // sizeof counts the terminating null, so the length covers the fixed text, the zone's name and
    // the end of the string.
    len = sizeof(" in OCSP cache \"\"") + shm_zone->shm.name.len;

    shpool->log_ctx = (u_char *) hlv_slab_alloc(shpool, len);
    if (shpool->log_ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_sprintf(shpool->log_ctx, " in OCSP cache \"%V\"%Z",
                &shm_zone->shm.name);

    /* a full zone evicts the oldest entry and says so itself */

    shpool->log_nomem = 0;

    return HLV_OK;
}


// Builds a key of fixed length from the SHA-1 of the issuer's name, the SHA-1 of its public key
// and the certificate's serial number, with 20 bytes for each.
static hlv_int_t
hlv_ssl_ocsp_create_key(hlv_ssl_ocsp_ctx_t *ctx)
{
    u_char        *p;
    X509_NAME     *name;
    unsigned int   len;
    ASN1_INTEGER  *serial;

    p = (u_char *) hlv_pnalloc(ctx->pool, HLV_SSL_OCSP_KEY_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    ctx->key.data = p;
    ctx->key.len = HLV_SSL_OCSP_KEY_LEN;

    name = X509_get_subject_name(ctx->issuer);
    if (X509_NAME_digest(name, EVP_sha1(), p, &len) == 0) {
        return HLV_ERROR;
    }

    p += len;

    if (X509_pubkey_digest(ctx->issuer, EVP_sha1(), p, &len) == 0) {
        return HLV_ERROR;
    }

    p += len;

    serial = X509_get_serialNumber(ctx->cert);
    // A longer serial would not fit its 20 bytes. The check then fails, and no shortened key is
    // used.
    if (serial->length > 20) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(p, serial->data, serial->length);
    // A serial of 3 bytes is followed by 17 zero bytes, so the whole key is defined and the same
    // certificate gives the same key each time.
    hlv_memzero(p, 20 - serial->length);

    return HLV_OK;
}


/* HLV_OK with ctx->status from a valid entry, or HLV_DECLINED */

static hlv_int_t
hlv_ssl_ocsp_cache_lookup(hlv_ssl_ocsp_ctx_t *ctx)
{
    uint32_t                    hash;
    hlv_slab_pool_t            *shpool;
    hlv_ssl_ocsp_cache_t       *cache;
    hlv_ssl_ocsp_cache_node_t  *node;

    shpool = (hlv_slab_pool_t *) ctx->shm_zone->shm.addr;
    cache = (hlv_ssl_ocsp_cache_t *) ctx->shm_zone->data;

    hash = hlv_hash_key(ctx->key.data, ctx->key.len);

    // The mutex covers the tree, the queue and the slab, which other processes change too. The
    // _locked slab calls are the ones to use while it is held.
    hlv_shmtx_lock(&shpool->mutex);

    node = (hlv_ssl_ocsp_cache_node_t *)
               hlv_str_rbtree_lookup(&cache->rbtree, &ctx->key, hash);

    if (node) {
        // An entry whose time equals the current second already counts as expired.
        if (node->valid > hlv_time()) {
            // Copied under the lock, as another process can free the node once it is released.
            ctx->status = node->status;
            hlv_shmtx_unlock(&shpool->mutex);
            return HLV_OK;
        }

        // The node has to leave both the queue and the tree before its memory is freed.
        hlv_queue_remove(&node->queue);
        hlv_rbtree_delete(&cache->rbtree, &node->node.node);
        hlv_slab_free_locked(shpool, node);
    }

    hlv_shmtx_unlock(&shpool->mutex);

    return HLV_DECLINED;
}


// Stores a verified status until ctx->valid. HLV_OK is also returned when there is no cache or the
// answer has already expired. HLV_ERROR means that no room could be made, and the caller then
// fails the check.
static hlv_int_t
hlv_ssl_ocsp_cache_store(hlv_ssl_ocsp_ctx_t *ctx)
{
    time_t                      now, valid;
    uint32_t                    hash;
    hlv_queue_t                *q;
    hlv_slab_pool_t            *shpool;
    hlv_ssl_ocsp_cache_t       *cache;
    hlv_ssl_ocsp_cache_node_t  *node;

    if (ctx->shm_zone == NULL) {
        return HLV_OK;
    }

    now = hlv_time();
    valid = ctx->valid;

    // Possible because hlv_ssl_ocsp_verify() tolerates 300 seconds of clock difference. Such an
    // answer is used this once and not stored.
    if (valid < now) {
        return HLV_OK;
    }

    if (valid == HLV_MAX_TIME_T_VALUE) {
        valid = now + hlv_ssl_ocsp_cache_default;
    }

    shpool = (hlv_slab_pool_t *) ctx->shm_zone->shm.addr;
    cache = (hlv_ssl_ocsp_cache_t *) ctx->shm_zone->data;

    hash = hlv_hash_key(ctx->key.data, ctx->key.len);

    hlv_shmtx_lock(&shpool->mutex);

    node = (hlv_ssl_ocsp_cache_node_t *)
               hlv_slab_alloc_locked(shpool, sizeof(hlv_ssl_ocsp_cache_node_t)
                                             + ctx->key.len);
    if (node == NULL) {

        // New entries go in at the head and lookups do not move them, so the last one is the
        // oldest. It is evicted, and the allocation is tried once more.
        if (!hlv_queue_empty(&cache->expire_queue)) {
            q = hlv_queue_last(&cache->expire_queue);
            node = hlv_queue_data(q, hlv_ssl_ocsp_cache_node_t, queue);

            hlv_rbtree_delete(&cache->rbtree, &node->node.node);
            hlv_queue_remove(q);
            hlv_slab_free_locked(shpool, node);

            node = (hlv_ssl_ocsp_cache_node_t *)
                       hlv_slab_alloc_locked(shpool,
                                      sizeof(hlv_ssl_ocsp_cache_node_t)
                                      + ctx->key.len);
        }

        if (node == NULL) {
            hlv_shmtx_unlock(&shpool->mutex);
            hlv_log_error(HLV_LOG_ALERT, ctx->log, 0,
                          "could not allocate new entry%s", shpool->log_ctx);
            return HLV_ERROR;
        }
    }

    // The key's bytes lie right behind the node in the same allocation, so freeing the node frees
    // them too.
    node->node.str.len = ctx->key.len;
    node->node.str.data = (u_char *) node + sizeof(hlv_ssl_ocsp_cache_node_t);

    hlv_memcpy(node->node.str.data, ctx->key.data, ctx->key.len);

    // Hash and string have to be in place before the insert, because the tree is ordered and
    // searched by them.
    node->node.node.key = hash;
    node->status = ctx->status;
    node->valid = valid;

    hlv_rbtree_insert(&cache->rbtree, &node->node.node);
    hlv_queue_insert_head(&cache->expire_queue, &node->queue);

    hlv_shmtx_unlock(&shpool->mutex);

    return HLV_OK;
}
