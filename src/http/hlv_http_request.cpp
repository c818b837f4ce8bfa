/*
 * Drives a client connection by swapping event handlers: an optional TLS handshake, the wait for
 * the first bytes, the request line, the header lines, and then hlv_http_request_handler(), which
 * passes events on to the active request. c->data is the hlv_http_connection_t while no request
 * exists and the active request otherwise, so a switch of handler goes with a switch of c->data.
 * The main request's count tells how many users it has; hlv_http_finalize_request() decides what
 * follows an outcome, and hlv_http_close_request() frees the request when the count reaches zero
 * and nothing blocks it. With keep-alive the connection goes idle instead and starts over.
 */
#include <hlv_http.h>
#include <hlv_http_v2.h>

/*
 * An HTTP/1.x connection from its first byte to its last: reading the
 * request line and header, filing the known headers, choosing the
 * virtual server, running, finalising and freeing requests, keep-alive,
 * pipelining and lingering close.
 */

static void hlv_http_ssl_handshake(hlv_event_t *rev);
static void hlv_http_ssl_handshake_handler(hlv_connection_t *c);
static void hlv_http_wait_request_handler(hlv_event_t *ev);
static bool hlv_http_ssl_chose_h2(hlv_connection_t *c);
static hlv_http_request_t *hlv_http_alloc_request(hlv_connection_t *c);
static void hlv_http_process_request_line(hlv_event_t *rev);
static void hlv_http_process_request_headers(hlv_event_t *rev);
static ssize_t hlv_http_read_request_header(hlv_http_request_t *r);
static hlv_int_t hlv_http_alloc_large_header_buffer(hlv_http_request_t *r,
    hlv_uint_t request_line);

static hlv_int_t hlv_http_process_header_line(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset);
static hlv_int_t hlv_http_process_unique_header_line(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset);
static hlv_int_t hlv_http_process_host(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset);
static hlv_int_t hlv_http_process_connection(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset);
static hlv_int_t hlv_http_process_user_agent(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset);

static hlv_int_t hlv_http_find_virtual_server(hlv_connection_t *c,
    hlv_http_virtual_names_t *virtual_names, hlv_str_t *host,
    hlv_http_request_t *r, hlv_http_core_srv_conf_t **cscfp);

static void hlv_http_request_handler(hlv_event_t *ev);
static void hlv_http_terminate_request(hlv_http_request_t *r, hlv_int_t rc);
static void hlv_http_terminate_handler(hlv_http_request_t *r);
static void hlv_http_finalize_connection(hlv_http_request_t *r);
static hlv_int_t hlv_http_set_write_handler(hlv_http_request_t *r);
static void hlv_http_writer(hlv_http_request_t *r);
static void hlv_http_request_finalizer(hlv_http_request_t *r);

static void hlv_http_set_keepalive(hlv_http_request_t *r);
static void hlv_http_keepalive_handler(hlv_event_t *ev);
static void hlv_http_keepalive_last_request(hlv_connection_t *c,
    hlv_msec_t timeout);
static void hlv_http_set_lingering_close(hlv_connection_t *c);
static void hlv_http_lingering_close_handler(hlv_event_t *ev);
static hlv_int_t hlv_http_post_action(hlv_http_request_t *r);
static void hlv_http_log_request(hlv_http_request_t *r);

static u_char *hlv_http_log_error(hlv_log_t *log, u_char *buf, size_t len);
static u_char *hlv_http_log_error_handler(hlv_http_request_t *r,
    hlv_http_request_t *sr, u_char *buf, size_t len);


// Indexed by the parser's result minus HLV_HTTP_CLIENT_ERROR, so the order of the strings has to
// follow the order of the parser's codes. A new code needs its text at the matching position.
static const char  *hlv_http_client_errors[] = {

    /* HLV_HTTP_PARSE_INVALID_METHOD */
    "client sent invalid method",

    /* HLV_HTTP_PARSE_INVALID_REQUEST */
    "client sent invalid request",

    /* HLV_HTTP_PARSE_INVALID_VERSION */
    "client sent invalid version",

    /* HLV_HTTP_PARSE_INVALID_09_METHOD */
    "client sent invalid method in HTTP/0.9 request"
};


// The byte offset of a header's slot within headers_in. It lets one handler serve many headers:
// the handler adds the offset to the address of headers_in and gets the slot to fill.
#define hlv_http_hin(field)  offsetof(hlv_http_headers_in_t, field)

// The known request headers, each with the slot it is filed in and the handler that files it. The
// unique handler makes a repeated header an error, while the plain one links repeats into a list
// in order of arrival. The choice matters for headers that frame the body or decide access, where
// two values would contradict each other.
hlv_http_header_t  hlv_http_headers_in[] = {
    { hlv_string("Host"), hlv_http_hin(host), hlv_http_process_host },

    { hlv_string("Connection"), hlv_http_hin(connection),
                 hlv_http_process_connection },

    { hlv_string("If-Modified-Since"), hlv_http_hin(if_modified_since),
                 hlv_http_process_unique_header_line },

    { hlv_string("If-Unmodified-Since"), hlv_http_hin(if_unmodified_since),
                 hlv_http_process_unique_header_line },

    { hlv_string("If-Match"), hlv_http_hin(if_match),
                 hlv_http_process_unique_header_line },

    { hlv_string("If-None-Match"), hlv_http_hin(if_none_match),
                 hlv_http_process_unique_header_line },

    { hlv_string("User-Agent"), hlv_http_hin(user_agent),
                 hlv_http_process_user_agent },

    { hlv_string("Referer"), hlv_http_hin(referer),
                 hlv_http_process_header_line },

    { hlv_string("Content-Length"), hlv_http_hin(content_length),
                 hlv_http_process_unique_header_line },

    { hlv_string("Content-Range"), hlv_http_hin(content_range),
                 hlv_http_process_unique_header_line },

    { hlv_string("Content-Type"), hlv_http_hin(content_type),
                 hlv_http_process_header_line },

    { hlv_string("Range"), hlv_http_hin(range),
                 hlv_http_process_header_line },

    { hlv_string("If-Range"), hlv_http_hin(if_range),
                 hlv_http_process_unique_header_line },

    { hlv_string("Transfer-Encoding"), hlv_http_hin(transfer_encoding),
                 hlv_http_process_unique_header_line },

    { hlv_string("TE"), hlv_http_hin(te), hlv_http_process_header_line },

    { hlv_string("Expect"), hlv_http_hin(expect),
                 hlv_http_process_unique_header_line },

    { hlv_string("Upgrade"), hlv_http_hin(upgrade),
                 hlv_http_process_header_line },

    { hlv_string("Accept-Encoding"), hlv_http_hin(accept_encoding),
                 hlv_http_process_header_line },

    { hlv_string("Via"), hlv_http_hin(via), hlv_http_process_header_line },

    { hlv_string("Authorization"), hlv_http_hin(authorization),
                 hlv_http_process_unique_header_line },

    { hlv_string("Keep-Alive"), hlv_http_hin(keep_alive),
                 hlv_http_process_header_line },

    { hlv_string("X-Forwarded-For"), hlv_http_hin(x_forwarded_for),
                 hlv_http_process_header_line },

    { hlv_string("Accept"), hlv_http_hin(accept),
                 hlv_http_process_header_line },

    { hlv_string("Accept-Language"), hlv_http_hin(accept_language),
                 hlv_http_process_header_line },

    { hlv_string("Cookie"), hlv_http_hin(cookie),
                 hlv_http_process_header_line },

    { hlv_null_string, 0, NULL }
};


/* what an error-log line may quote of a header line */
static constexpr size_t  LOGGED_HEADER_LEN = 1748;


/* the connection's log follows the error_log of the server or location */
static void
hlv_http_set_connection_log(hlv_connection_t *c, hlv_log_t *l)
{
    // Only these fields are copied, so the connection's log keeps the handler, data, action and
    // connection number given to it in hlv_http_init_connection(). Lines written after a change of
    // server still name the client and the request.
    c->log->file = l->file;
    c->log->next = l->next;
    c->log->writer = l->writer;
    c->log->wdata = l->wdata;
    c->log->log_level = l->log_level;
}


/*
 * Header values that carry credentials are logged by name only.
 */
static bool
secret_header(u_char *name, size_t len)
{
    static hlv_str_t  secrets[] = {
        hlv_string("Authorization"),
        hlv_string("Proxy-Authorization"),
        hlv_string("Cookie"),
    };

    // The length is compared first, so "Cookie2" and "Auth" do not match. Case is ignored because
    // header names are case-insensitive.
    for (auto &s : secrets) {
        if (len == s.len && hlv_strncasecmp(name, s.data, len) == 0) {
            return true;
        }
    }

    return false;
}


static const hlv_str_t *
shown_value(hlv_table_elt_t *h)
{
    // The caller prints the result with %V, which takes the address of a string. The placeholder
    // is static so that its address stays valid after the return.
    static const hlv_str_t  hidden = hlv_string("...");

    return secret_header(h->key.data, h->key.len) ? &hidden : &h->value;
}


void
hlv_http_init_connection(hlv_connection_t *c)
{
    hlv_uint_t              i;
    hlv_event_t            *rev;
    struct sockaddr_in     *sin;
    hlv_http_port_t        *port;
    hlv_http_in_addr_t     *addr;
    hlv_http_log_ctx_t     *ctx;
    hlv_http_connection_t  *hc;
    hlv_http_core_srv_conf_t  *cscf;
    hlv_http_ssl_srv_conf_t   *sscf;
    struct sockaddr_in6    *sin6;
    hlv_http_in6_addr_t    *addr6;

    // Zeroed, because busy, free, nbusy, ssl_servername and the flags are tested later without
    // having been set first. The memory comes from the connection's pool and so serves all of its
    // requests.
    hc = hlv_pcalloc_type<hlv_http_connection_t>(c->pool);
    if (hc == NULL) {
        hlv_http_close_connection(c);
        return;
    }

    c->data = hc;

    /* find the server configuration for the address:port */

    port = (hlv_http_port_t *) c->listening->servers;

    if (port->naddrs > 1) {

        /*
         * a listening socket on a wildcard address serves several
         * addresses of its port: only the local address tells which
         */

        if (hlv_connection_local_sockaddr(c, NULL, 0) != HLV_OK) {
            hlv_http_close_connection(c);
            return;
        }

        switch (c->local_sockaddr->sa_family) {

        case AF_INET6:
            sin6 = (struct sockaddr_in6 *) c->local_sockaddr;

            addr6 = (hlv_http_in6_addr_t *) port->addrs;

            /* the last address is "*" */

            for (i = 0; i < port->naddrs - 1; i++) {
                if (hlv_memcmp(&addr6[i].addr6, &sin6->sin6_addr, 16) == 0) {
                    break;
                }
            }

            // When no address matches, the loop ends with i at naddrs - 1, the wildcard entry.
            // With three addresses, indexes 0 and 1 are compared and 2 is the fallback.
            hc->addr_conf = &addr6[i].conf;

            break;

        default: /* AF_INET */
            sin = (struct sockaddr_in *) c->local_sockaddr;

            addr = (hlv_http_in_addr_t *) port->addrs;

            /* the last address is "*" */

            for (i = 0; i < port->naddrs - 1; i++) {
                if (addr[i].addr == sin->sin_addr.s_addr) {
                    break;
                }
            }

            hc->addr_conf = &addr[i].conf;

            break;
        }

    } else {

        switch (c->local_sockaddr->sa_family) {

        case AF_INET6:
            addr6 = (hlv_http_in6_addr_t *) port->addrs;
            hc->addr_conf = &addr6[0].conf;
            break;

        default: /* AF_INET, AF_UNIX */
            addr = (hlv_http_in_addr_t *) port->addrs;
            hc->addr_conf = &addr[0].conf;
            break;
        }
    }

    /* the default server configuration for the address:port */
    hc->conf_ctx = hc->addr_conf->default_server->ctx;

    // The log context lives as long as the connection. hlv_http_create_request() enters the
    // request in it and hlv_http_free_request() takes it out again, so that log lines do not
    // follow a pointer into a pool that has been given up.
    ctx = hlv_palloc_type<hlv_http_log_ctx_t>(c->pool);
    if (ctx == NULL) {
        hlv_http_close_connection(c);
        return;
    }

    ctx->connection = c;
    ctx->request = NULL;
    ctx->current_request = NULL;

    c->log->connection = c->number;
    c->log->handler = hlv_http_log_error;
    c->log->data = ctx;
    c->log->action = (char *) "waiting for request";

    c->log_error = HLV_ERROR_INFO;

    rev = c->read;
    rev->handler = hlv_http_wait_request_handler;
    c->write->handler = hlv_http_empty_handler;

    /* TLS goes first: its handshake turns to HTTP/2 when ALPN chose it */

    if (hc->addr_conf->http2) {
        rev->handler = hlv_http_v2_init;
    }

    sscf = hlv_http_conf_ctx_srv_conf<hlv_http_ssl_srv_conf_t>(
               hc->conf_ctx, hlv_http_ssl_module);

    // The later assignment wins: on an address with both TLS and HTTP/2 the handshake replaces
    // hlv_http_v2_init(), which is then called once ALPN has chosen it. hc->ssl is remembered
    // because hlv_http_process_request() uses it to refuse a request that came without TLS.
    if (sscf->enable || hc->addr_conf->ssl) {
        hc->ssl = 1;
        c->log->action = (char *) "SSL handshaking";
        rev->handler = hlv_http_ssl_handshake;
    }

    if (hc->addr_conf->proxy_protocol) {
        hc->proxy_protocol = 1;
        c->log->action = (char *) "reading PROXY protocol";
    }

    // Data is here already, so no event needs to be waited for. With the accept mutex in use the
    // handler is queued rather than run, which keeps the work on the request out of the accepting
    // of connections.
    if (rev->ready) {
        /* the deferred accept */

        if (hlv_use_accept_mutex) {
            hlv_post_event(rev, &hlv_posted_events);
            return;
        }

        rev->handler(rev);
        return;
    }

    cscf = hlv_http_conf_ctx_srv_conf<hlv_http_core_srv_conf_t>(
               hc->conf_ctx, hlv_http_core_module);

    // The later handlers add a timer only when none is set, so this one limit covers the whole way
    // to the end of the header and is not extended by each read.
    hlv_add_timer(rev, cscf->client_header_timeout);
    hlv_reusable_connection(c, 1);

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }
}


/*
 * The first byte tells a ClientHello (a TLS record of type 22, or the
 * high bit of an SSLv2 header) from plain HTTP, which is read as usual
 * and refused with 497 once its header is in.
 */
static void
hlv_http_ssl_handshake(hlv_event_t *rev)
{
    u_char                    *p, buf[HLV_PROXY_PROTOCOL_MAX_HEADER + 1];
    size_t                     size;
    ssize_t                    n;
    hlv_err_t                  err;
    hlv_int_t                  rc;
    hlv_connection_t          *c;
    hlv_http_connection_t     *hc;
    hlv_http_ssl_srv_conf_t   *sscf;
    hlv_http_core_loc_conf_t  *clcf;
    hlv_http_core_srv_conf_t  *cscf;

    c = (hlv_connection_t *) rev->data;
    hc = (hlv_http_connection_t *) c->data;

    if (rev->timedout) {
        hlv_log_error(HLV_LOG_INFO, c->log, HLV_ETIMEDOUT, "client timed out");
        hlv_http_close_connection(c);
        return;
    }

    if (c->close) {
        hlv_http_close_connection(c);
        return;
    }

    /* while a PROXY header is due, enough of it to hold the longest one */

    size = hc->proxy_protocol ? sizeof(buf) : 1;

    // Peeking leaves the bytes in the socket: the TLS library must see its ClientHello from the
    // first byte, and plain HTTP is read again by hlv_http_wait_request_handler(). The error code
    // is fetched right after the call, before another call can change it.
    n = recv(c->fd, (char *) buf, size, MSG_PEEK);

    err = hlv_socket_errno;

    if (n == -1) {
        if (err == HLV_EAGAIN) {
            rev->ready = 0;

            if (!rev->timer_set) {
                cscf = hlv_http_conf_ctx_srv_conf<hlv_http_core_srv_conf_t>(
                           hc->conf_ctx, hlv_http_core_module);
                hlv_add_timer(rev, cscf->client_header_timeout);
                hlv_reusable_connection(c, 1);
            }

            if (hlv_handle_read_event(rev, 0) != HLV_OK) {
                hlv_http_close_connection(c);
            }

            return;
        }

        hlv_connection_error(c, err, "recv() failed");
        hlv_http_close_connection(c);

        return;
    }

    if (n == 0) {
        hlv_log_error(HLV_LOG_INFO, c->log, 0, "client closed connection");
        hlv_http_close_connection(c);
        return;
    }

    p = buf;

    // Cleared first, so that the header is expected once although this handler may run again. If
    // 40 bytes were peeked and the header takes 30, exactly 30 are consumed and the 31st decides
    // between TLS and HTTP.
    if (hc->proxy_protocol) {
        hc->proxy_protocol = 0;

        p = hlv_proxy_protocol_read(c, buf, buf + n);
        if (p == NULL) {
            hlv_http_close_connection(c);
            return;
        }

        /* take exactly the header off the socket: the rest is TLS's */

        size = p - buf;

        if (c->recv(c, buf, size) != (ssize_t) size) {
            hlv_http_close_connection(c);
            return;
        }

        c->log->action = (char *) "SSL handshaking";

        // Nothing came after the PROXY header yet. The event is posted so that this handler runs
        // again, now peeking a single byte or arming the read event when there is none.
        if (n == (ssize_t) size) {
            hlv_post_event(rev, &hlv_posted_events);
            return;
        }

        /* the first byte after the header decides */
        buf[0] = *p;
    }

    // 0x16 has its high bit clear, so it needs a test of its own. A plain request starting with
    // "G" (0x47) has neither mark and goes on as HTTP.
    if (!(buf[0] & 0x80) && buf[0] != 0x16) {
        c->log->action = (char *) "waiting for request";

        rev->handler = hlv_http_wait_request_handler;
        hlv_http_wait_request_handler(rev);

        return;
    }

    clcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
               hc->conf_ctx, hlv_http_core_module);

    // Set before the handshake, since its small messages would otherwise be held back by Nagle's
    // algorithm.
    if (clcf->tcp_nodelay && hlv_tcp_nodelay(c) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }

    sscf = hlv_http_conf_ctx_srv_conf<hlv_http_ssl_srv_conf_t>(
               hc->conf_ctx, hlv_http_ssl_module);

    if (hlv_ssl_create_connection(&sscf->ssl, c, HLV_SSL_BUFFER) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }

    // Until hlv_http_process_request() takes the mark away, the connection may still be reclaimed
    // when connections run short.
    hlv_unfinished_connection(c, 1);

    rc = hlv_ssl_handshake(c);

    // The handshake needs more from the client, and c->ssl->handler is called when it has ended.
    // If it ended at once, well or badly, the same function is called directly below, so both ways
    // meet in one place.
    if (rc == HLV_AGAIN) {

        if (!rev->timer_set) {
            cscf = hlv_http_conf_ctx_srv_conf<hlv_http_core_srv_conf_t>(
                       hc->conf_ctx, hlv_http_core_module);
            hlv_add_timer(rev, cscf->client_header_timeout);
        }

        c->ssl->handler = hlv_http_ssl_handshake_handler;
        return;
    }

    hlv_http_ssl_handshake_handler(c);
}


static void
hlv_http_ssl_handshake_handler(hlv_connection_t *c)
{
    // This flag alone tells success. A timeout, a failed handshake and a client that went away all
    // fall through to the close at the end.
    if (c->ssl->handshaked) {

        /*
         * a client that closes without close_notify is the rule; waiting
         * for one would only hold the connection
         */

        c->ssl->no_wait_shutdown = 1;

        if (hlv_http_ssl_chose_h2(c)) {
            // From here the HTTP/2 code owns the connection, so none of the HTTP/1.x set-up below
            // may follow.
            hlv_http_v2_init(c->read);
            return;
        }

        c->log->action = (char *) "waiting for request";

        c->read->handler = hlv_http_wait_request_handler;
        c->write->handler = hlv_http_empty_handler;

        hlv_reusable_connection(c, 1);

        // Called at once rather than left to the next event: the first request bytes may have been
        // read from the socket together with the end of the handshake, and then the socket has
        // nothing new to report.
        hlv_http_wait_request_handler(c->read);

        return;
    }

    if (c->read->timedout) {
        hlv_log_error(HLV_LOG_INFO, c->log, HLV_ETIMEDOUT, "client timed out");
    }

    hlv_http_close_connection(c);
}


static bool
hlv_http_ssl_chose_h2(hlv_connection_t *c)
{
    unsigned int              len;
    const unsigned char      *data;
    hlv_http_connection_t    *hc;

    hc = (hlv_http_connection_t *) c->data;

    if (!hc->addr_conf->http2) {
        return false;
    }

    // The name is not NUL-terminated, so the length is tested before the bytes. When no protocol
    // was negotiated the length is 0 and the data is not looked at.
    SSL_get0_alpn_selected(c->ssl->connection, &data, &len);

    return len == 2 && data[0] == 'h' && data[1] == '2';
}


/*
 * The header buffers of connections gone idle, for the next ones that
 * read a request: an idle connection holds no buffer, and a request on a
 * kept-alive one then costs no malloc() and free().  A worker keeps a few
 * of one size (client_header_buffer_size, nearly always one for all).
 */

#define HLV_HTTP_HEADER_BUFS_KEPT  64

static u_char      *hlv_http_header_bufs;   /* each holds the next's address */
static size_t       hlv_http_header_bufs_size;
static hlv_uint_t   hlv_http_header_bufs_n;


// Takes the first kept buffer if its size is the one wanted, otherwise new memory from the pool.
// The list is threaded through the buffers themselves, so the address of the next one is read out
// before this one is handed over. hlv_pool_attach() makes the buffer the pool's again and undoes
// the detach in hlv_http_header_buf_put(). Callers close the connection when the result is NULL.
static u_char *
hlv_http_header_buf_get(hlv_connection_t *c, size_t size)
{
    u_char  *p;

    if (hlv_http_header_bufs == NULL || size != hlv_http_header_bufs_size) {
        return hlv_palloc_type<u_char>(c->pool, size);
    }

    p = hlv_http_header_bufs;
    hlv_memcpy(&hlv_http_header_bufs, p, sizeof(u_char *));
    hlv_http_header_bufs_n--;

    return (u_char *) hlv_pool_attach(c->pool, p);
}


/* 1: the connection's buffer is no longer its own; 0: it is (pool memory) */

static hlv_uint_t
hlv_http_header_buf_put(hlv_connection_t *c, u_char *p, size_t size)
{
    // Detaching comes first, because memory that the pool still owns may be neither kept for
    // another connection nor passed to hlv_free(). When it fails nothing has changed, and the
    // caller goes on using the buffer.
    if (hlv_pool_detach(c->pool, p) != HLV_OK) {
        return 0;
    }

    // An empty list takes on the size of the buffer being returned, so a different size can take
    // over only after the list has drained. Until then a buffer of another size is freed, as is
    // the 65th of the right one.
    if (hlv_http_header_bufs_n == 0) {
        hlv_http_header_bufs_size = size;
    }

    if (size != hlv_http_header_bufs_size || size < sizeof(u_char *)
        || hlv_http_header_bufs_n == HLV_HTTP_HEADER_BUFS_KEPT)
    {
        hlv_free(p);
        return 1;
    }

    hlv_memcpy(p, &hlv_http_header_bufs, sizeof(u_char *));
    hlv_http_header_bufs = p;
    hlv_http_header_bufs_n++;

    return 1;
}


// Waits for the first bytes and creates the request only when they are there, so a silent
// connection costs no request pool. It is entered after the accept, after a TLS handshake, or when
// plain HTTP comes in on a TLS address, with c->data being the hlv_http_connection_t in each case.
static void
hlv_http_wait_request_handler(hlv_event_t *rev)
{
    u_char                    *p;
    size_t                     size;
    ssize_t                    n;
    hlv_buf_t                 *b;
    hlv_connection_t          *c;
    hlv_http_connection_t     *hc;
    hlv_http_core_srv_conf_t  *cscf;

    c = (hlv_connection_t *) rev->data;

    if (rev->timedout) {
        hlv_log_error(HLV_LOG_INFO, c->log, HLV_ETIMEDOUT, "client timed out");
        hlv_http_close_connection(c);
        return;
    }

    if (c->close) {
        hlv_http_close_connection(c);
        return;
    }

    hc = (hlv_http_connection_t *) c->data;
    cscf = hlv_http_conf_ctx_srv_conf<hlv_http_core_srv_conf_t>(
               hc->conf_ctx, hlv_http_core_module);

    size = cscf->client_header_buffer_size;

    // There are two states without memory: c->buffer is NULL on a connection that has not read
    // yet, and b->start is NULL on one whose memory was returned after a read that found nothing.
    // In the second case the buffer's descriptor is reused and its pointers are set anew.
    b = c->buffer;

    if (b == NULL) {
        b = hlv_create_temp_buf(c->pool, size);
        if (b == NULL) {
            hlv_http_close_connection(c);
            return;
        }

        c->buffer = b;

    } else if (b->start == NULL) {

        b->start = hlv_http_header_buf_get(c, size);
        if (b->start == NULL) {
            hlv_http_close_connection(c);
            return;
        }

        b->pos = b->start;
        b->last = b->start;
        b->end = b->last + size;
    }

    size = b->end - b->last;

    n = c->recv(c, b->last, size);

    if (n == HLV_AGAIN) {

        if (!rev->timer_set) {
            hlv_add_timer(rev, cscf->client_header_timeout);
            hlv_reusable_connection(c, 1);
        }

        if (hlv_handle_read_event(rev, 0) != HLV_OK) {
            hlv_http_close_connection(c);
            return;
        }

        /* an idle connection keeps no buffer memory */

        if (hlv_http_header_buf_put(c, b->start, b->end - b->start)) {
            b->start = NULL;
        }

        return;
    }

    if (n == HLV_ERROR) {
        hlv_http_close_connection(c);
        return;
    }

    if (n == 0) {
        hlv_log_error(HLV_LOG_INFO, c->log, 0,
                      "client closed connection");
        hlv_http_close_connection(c);
        return;
    }

    b->last += n;

    // The PROXY header and the request may come in one read; pos then moves past the header and
    // parsing starts there. If nothing follows, the buffer is rewound so that the request has its
    // full size, and the posted event reads again.
    if (hc->proxy_protocol) {
        hc->proxy_protocol = 0;

        p = hlv_proxy_protocol_read(c, b->pos, b->last);

        if (p == NULL) {
            hlv_http_close_connection(c);
            return;
        }

        b->pos = p;

        if (b->pos == b->last) {
            /* the request itself is still to come */
            c->log->action = (char *) "waiting for request";
            b->pos = b->start;
            b->last = b->start;
            hlv_post_event(rev, &hlv_posted_events);
            return;
        }
    }

    c->log->action = (char *) "reading client request line";

    hlv_unfinished_connection(c, 1);

    // hlv_http_create_request() takes the hlv_http_connection_t out of c->data, so the field is
    // replaced only by its result.
    c->data = hlv_http_create_request(c);
    if (c->data == NULL) {
        hlv_http_close_connection(c);
        return;
    }

    rev->handler = hlv_http_process_request_line;
    hlv_http_process_request_line(rev);
}


hlv_http_request_t *
hlv_http_create_request(hlv_connection_t *c)
{
    hlv_http_request_t        *r;
    hlv_http_log_ctx_t        *ctx;
    hlv_http_core_loc_conf_t  *clcf;

    r = hlv_http_alloc_request(c);
    if (r == NULL) {
        return NULL;
    }

    c->requests++;

    clcf = hlv_http_core_loc_conf(r);

    // The log follows the server known so far, chosen by address or TLS name.
    // hlv_http_set_virtual_server() switches it again if the request names another one.
    hlv_http_set_connection_log(c, clcf->error_log);

    ctx = (hlv_http_log_ctx_t *) c->log->data;
    ctx->request = r;
    ctx->current_request = r;

    return r;
}


/* a worker's request pools, kept between requests */
static hlv_pool_keep_t  hlv_http_request_pools;


// Builds a request without touching c->data, the request counter or the log context. That lets
// hlv_http_ssl_certificate() use one as a mere holder of variables during a handshake. c->data
// must be the hlv_http_connection_t on entry. A failure after the pool was obtained destroys the
// pool, and with it whatever was allocated so far.
static hlv_http_request_t *
hlv_http_alloc_request(hlv_connection_t *c)
{
    hlv_pool_t                 *pool;
    hlv_time_t                 *tp;
    hlv_http_request_t         *r;
    hlv_http_connection_t      *hc;
    hlv_http_core_srv_conf_t   *cscf;
    hlv_http_core_main_conf_t  *cmcf;

    hc = (hlv_http_connection_t *) c->data;

    cscf = hlv_http_conf_ctx_srv_conf<hlv_http_core_srv_conf_t>(
               hc->conf_ctx, hlv_http_core_module);

    pool = hlv_pool_kept(&hlv_http_request_pools, cscf->request_pool_size,
                         c->log);
    if (pool == NULL) {
        return NULL;
    }

    r = hlv_pcalloc_type<hlv_http_request_t>(pool);
    if (r == NULL) {
        hlv_destroy_pool(pool);
        return NULL;
    }

    r->pool = pool;

    r->http_connection = hc;
    r->signature = HLV_HTTP_MODULE;
    r->connection = c;

    // The starting point is the server chosen by address or by TLS name. srv_conf and loc_conf are
    // replaced when the request's host picks another server; main_conf stays the same.
    r->main_conf = hc->conf_ctx->main_conf;
    r->srv_conf = hc->conf_ctx->srv_conf;
    r->loc_conf = hc->conf_ctx->loc_conf;

    r->read_event_handler = hlv_http_block_reading;

    // A busy large buffer at this point holds a pipelined request that hlv_http_set_keepalive()
    // left there, so parsing goes on in it and not in c->buffer.
    r->header_in = hc->busy ? hc->busy->buf : c->buffer;

    /* the TLS layer writes from memory only */
    if (c->ssl && !c->ssl->sendfile) {
        r->main_filter_need_in_memory = 1;
    }

    if (hlv_list_init(&r->headers_out.headers, r->pool,
                      HLV_HTTP_HEADER_LINES_PART, sizeof(hlv_table_elt_t))
        != HLV_OK)
    {
        hlv_destroy_pool(r->pool);
        return NULL;
    }

    if (hlv_list_init(&r->headers_out.trailers, r->pool, 4,
                      sizeof(hlv_table_elt_t))
        != HLV_OK)
    {
        hlv_destroy_pool(r->pool);
        return NULL;
    }

    // One slot per HTTP module, zeroed, so a module can tell by NULL that it has no context for
    // this request yet.
    r->ctx = (void **) hlv_pcalloc(r->pool,
                                   sizeof(void *) * hlv_http_max_module);
    if (r->ctx == NULL) {
        hlv_destroy_pool(r->pool);
        return NULL;
    }

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
               r, hlv_http_core_module);

    r->variables = hlv_pcalloc_type<hlv_http_variable_value_t>(r->pool,
        cmcf->variables.nelts);
    if (r->variables == NULL) {
        hlv_destroy_pool(r->pool);
        return NULL;
    }

    r->main = r;
    // This one reference belongs to the handling of the request itself. Whoever else needs the
    // request adds one, and hlv_http_close_request() takes one off.
    r->count = 1;

    tp = hlv_timeofday();
    r->start_sec = tp->sec;
    r->start_msec = tp->msec;

    r->method = HLV_HTTP_UNKNOWN;
    r->http_version = HLV_HTTP_VERSION_10;

    // -1 stands for "not given", since 0 is a valid length.
    r->headers_in.content_length_n = -1;
    r->headers_in.keep_alive_n = -1;
    r->headers_out.content_length_n = -1;
    r->headers_out.last_modified_time = -1;

    // One above the limits, because these counters run down and reaching 0 means used up, as
    // hlv_http_post_action() reads uri_changes.
    r->uri_changes = HLV_HTTP_MAX_URI_CHANGES + 1;
    r->subrequests = HLV_HTTP_MAX_SUBREQUESTS + 1;

    r->http_state = HLV_HTTP_READING_REQUEST_STATE;

    r->log_handler = hlv_http_log_error_handler;

    return r;
}


// Alternates between reading and parsing until the line is complete, wrong, or in need of more
// input. rc starts as HLV_AGAIN to force a first read, which hands back bytes already in the
// buffer without asking the socket. The ways out of the loop meet at
// hlv_http_run_posted_requests(), which looks at c->destroyed before anything else because the
// request may be gone by then.
static void
hlv_http_process_request_line(hlv_event_t *rev)
{
    ssize_t              n;
    hlv_int_t            rc, rv;
    hlv_str_t            host;
    hlv_connection_t    *c;
    hlv_http_request_t  *r;

    c = (hlv_connection_t *) rev->data;
    r = (hlv_http_request_t *) c->data;

    if (rev->timedout) {
        hlv_log_error(HLV_LOG_INFO, c->log, HLV_ETIMEDOUT, "client timed out");
        c->timedout = 1;
        hlv_http_close_request(r, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (c->close) {

        /* reclaimed while connections run short: said once for all */

        hlv_http_close_request(r, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    rc = HLV_AGAIN;

    for ( ;; ) {

        if (rc == HLV_AGAIN) {
            n = hlv_http_read_request_header(r);

            // After HLV_ERROR the reader has already closed or finalized the request, so r must
            // not be used here any more.
            if (n == HLV_AGAIN || n == HLV_ERROR) {
                break;
            }
        }

        rc = hlv_http_parse_request_line(r, r->header_in);

        if (rc == HLV_OK) {

            /* the request line has been parsed successfully */

            r->request_line.len = r->request_end - r->request_start;
            r->request_line.data = r->request_start;

            /* a pipelined request counts from its own first byte */
            r->request_length = r->header_in->pos - r->request_start;

            // method_end points at the last byte of the method, not past it, hence the + 1: for
            // "GET" the difference is 2 and the length 3.
            r->method_name.len = r->method_end - r->request_start + 1;
            r->method_name.data = r->request_line.data;

            if (r->http_protocol.data) {
                r->http_protocol.len = r->request_end - r->http_protocol.data;
            }

            // On failure the function has answered the client itself, as
            // hlv_http_set_virtual_server() below does too. Finalizing again here would drop a
            // second reference.
            if (hlv_http_process_request_uri(r) != HLV_OK) {
                break;
            }

            if (r->schema_end) {
                r->schema.len = r->schema_end - r->schema_start;
                r->schema.data = r->schema_start;
            }

            if (r->host_end) {

                host.len = r->host_end - r->host_start;
                host.data = r->host_start;

                rc = hlv_http_validate_host(&host, r->pool, 0);

                if (rc == HLV_DECLINED) {
                    hlv_log_error(HLV_LOG_INFO, c->log, 0,
                                  "client sent invalid host in request line");
                    hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
                    break;
                }

                if (rc == HLV_ERROR) {
                    hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
                    break;
                }

                if (hlv_http_set_virtual_server(r, &host) == HLV_ERROR) {
                    break;
                }

                // A host in the request line wins over the Host header: hlv_http_process_host()
                // still validates that header, but returns before choosing a server when this
                // field is set.
                r->headers_in.server = host;
            }

            // HTTP/0.9 has no header lines, so the request runs as soon as its line is parsed.
            // Without a name the empty one is looked up, since a server may be configured for it.
            if (r->http_version < HLV_HTTP_VERSION_10) {

                if (r->headers_in.server.len == 0
                    && hlv_http_set_virtual_server(r, &r->headers_in.server)
                       == HLV_ERROR)
                {
                    break;
                }

                hlv_http_process_request(r);
                break;
            }

            if (hlv_list_init(&r->headers_in.headers, r->pool,
                              HLV_HTTP_HEADER_LINES_PART, sizeof(hlv_table_elt_t))
                != HLV_OK)
            {
                hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            c->log->action = (char *) "reading client request headers";

            // The handler is set before the direct call, because that call may return for want of
            // input, and the next event must then continue with the header and not with the
            // request line.
            rev->handler = hlv_http_process_request_headers;
            hlv_http_process_request_headers(rev);

            break;
        }

        if (rc != HLV_AGAIN) {

            /* there was error while a request line parsing */

            hlv_log_error(HLV_LOG_INFO, c->log, 0, "%s",
                          hlv_http_client_errors[rc - HLV_HTTP_CLIENT_ERROR]);

            if (rc == HLV_HTTP_PARSE_INVALID_VERSION) {
                hlv_http_finalize_request(r, HLV_HTTP_VERSION_NOT_SUPPORTED);

            } else {
                hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
            }

            break;
        }

        /* HLV_AGAIN: a request line parsing is still incomplete */

        if (r->header_in->pos == r->header_in->end) {

            // The buffer is parsed to its end and the line is still unfinished, so only another
            // buffer can take more. HLV_DECLINED says that the line has outgrown a large buffer or
            // that the allowed number is in use, which is the client's doing and not a server
            // error.
            rv = hlv_http_alloc_large_header_buffer(r, 1);

            if (rv == HLV_ERROR) {
                hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            if (rv == HLV_DECLINED) {
                // Records the part that was received, so that log entries for the refused request
                // can show it.
                r->request_line.len = r->header_in->end - r->request_start;
                r->request_line.data = r->request_start;

                hlv_log_error(HLV_LOG_INFO, c->log, 0,
                              "client sent too long URI");
                hlv_http_finalize_request(r, HLV_HTTP_REQUEST_URI_TOO_LARGE);
                break;
            }
        }
    }

    hlv_http_run_posted_requests(c);
}


// Derives the uri, arguments and extension from the pointers left by the parser. args_start is one
// past the "?", so for "/a.html?x=1" the uri length is args_start - 1 - uri_start, which is 7, and
// the arguments are "x=1". The strings point into the header buffer without a copy, except for a
// uri that first has to be normalised.
hlv_int_t
hlv_http_process_request_uri(hlv_http_request_t *r)
{
    hlv_http_core_srv_conf_t  *cscf;

    if (r->args_start) {
        r->uri.len = r->args_start - 1 - r->uri_start;
    } else {
        r->uri.len = r->uri_end - r->uri_start;
    }

    if (r->complex_uri || r->quoted_uri || r->empty_path_in_uri) {

        // An empty path has length 0 at this point; the extra byte makes room for the "/" it
        // stands for.
        if (r->empty_path_in_uri) {
            r->uri.len++;
        }

        r->uri.data = hlv_pnalloc_type<u_char>(r->pool, r->uri.len);
        if (r->uri.data == NULL) {
            hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return HLV_ERROR;
        }

        cscf = hlv_http_core_srv_conf(r);

        if (hlv_http_parse_complex_uri(r, cscf->merge_slashes) != HLV_OK) {
            // The new memory may be filled only in part, so the length is cleared before logging
            // or the error response can use the uri.
            r->uri.len = 0;

            hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                          "client sent invalid request");
            hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
            return HLV_ERROR;
        }

    } else {
        r->uri.data = r->uri_start;
    }

    r->unparsed_uri.len = r->uri_end - r->uri_start;
    r->unparsed_uri.data = r->uri_start;

    // The raw text can stand for the uri unless the client left the path out, because then it
    // lacks the path the request is served under.
    r->valid_unparsed_uri = r->empty_path_in_uri ? 0 : 1;

    if (r->uri_ext) {
        if (r->args_start) {
            r->exten.len = r->args_start - 1 - r->uri_ext;
        } else {
            r->exten.len = r->uri_end - r->uri_ext;
        }

        r->exten.data = r->uri_ext;
    }

    if (r->args_start && r->uri_end > r->args_start) {
        r->args.len = r->uri_end - r->args_start;
        r->args.data = r->args_start;
    }

    return HLV_OK;
}


// Handles one header line per round: parse it, store it in headers_in.headers, and let the handler
// found in the hash file it. When more input is needed it first checks for a full buffer, since a
// read with no room left would return 0 and look like a closed connection.
static void
hlv_http_process_request_headers(hlv_event_t *rev)
{
    u_char                     *p;
    size_t                      len;
    ssize_t                     n;
    hlv_int_t                   rc, rv;
    hlv_table_elt_t            *h;
    hlv_connection_t           *c;
    hlv_http_header_t          *hh;
    hlv_http_request_t         *r;
    hlv_http_core_srv_conf_t   *cscf;
    hlv_http_core_main_conf_t  *cmcf;

    c = (hlv_connection_t *) rev->data;
    r = (hlv_http_request_t *) c->data;

    if (rev->timedout) {
        hlv_log_error(HLV_LOG_INFO, c->log, HLV_ETIMEDOUT, "client timed out");
        c->timedout = 1;
        hlv_http_close_request(r, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (c->close) {

        /* reclaimed while connections run short: said once for all */

        hlv_http_close_request(r, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
               r, hlv_http_core_module);

    rc = HLV_AGAIN;

    for ( ;; ) {

        if (rc == HLV_AGAIN) {

            if (r->header_in->pos == r->header_in->end) {

                rv = hlv_http_alloc_large_header_buffer(r, 0);

                if (rv == HLV_ERROR) {
                    hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
                    break;
                }

                if (rv == HLV_DECLINED) {
                    p = r->header_name_start;

                    // The client may still be sending. Closing with unread data in the socket
                    // could reset the connection and destroy the response before the client reads
                    // it.
                    r->lingering_close = 1;

                    if (p == NULL) {
                        hlv_log_error(HLV_LOG_INFO, c->log, 0,
                                      "client sent too large request");
                        hlv_http_finalize_request(r,
                                            HLV_HTTP_REQUEST_HEADER_TOO_LARGE);
                        break;
                    }

                    // What is in the buffer is quoted up to LOGGED_HEADER_LEN bytes, and just the
                    // name if the header carries credentials. While the name has no end beyond p
                    // its length counts as 0, which matches no name in the list.
                    len = r->header_in->end - p;

                    if (len > LOGGED_HEADER_LEN) {
                        len = LOGGED_HEADER_LEN;
                    }

                    if (secret_header(p, r->header_name_end > p
                                         ? (size_t) (r->header_name_end - p)
                                         : 0))
                    {
                        len = r->header_name_end - p;
                    }

                    hlv_log_error(HLV_LOG_INFO, c->log, 0,
                                "client sent too long header line: \"%*s...\"",
                                len, r->header_name_start);

                    hlv_http_finalize_request(r,
                                            HLV_HTTP_REQUEST_HEADER_TOO_LARGE);
                    break;
                }
            }

            n = hlv_http_read_request_header(r);

            if (n == HLV_AGAIN || n == HLV_ERROR) {
                break;
            }
        }

        /* the host header could change the server configuration context */
        cscf = hlv_http_core_srv_conf(r);

        rc = hlv_http_parse_header_line(r, r->header_in,
                                        cscf->underscores_in_headers);

        if (rc == HLV_OK) {

            r->request_length += r->header_in->pos - r->header_name_start;

            // The line is skipped and the request goes on. rc stays HLV_OK, so the next round
            // parses further without a read. With ignore_invalid_headers off the line is stored
            // like a valid one.
            if (r->invalid_header && cscf->ignore_invalid_headers) {

                /* there was error while a header line parsing */

                hlv_log_error(HLV_LOG_INFO, c->log, 0,
                              "client sent invalid header line: \"%*s\"",
                              r->header_end - r->header_name_start,
                              r->header_name_start);
                continue;
            }

            /* a header line has been parsed successfully */

            h = (hlv_table_elt_t *) hlv_list_push(&r->headers_in.headers);
            if (h == NULL) {
                hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            h->hash = r->header_hash;

            h->key.len = r->header_name_end - r->header_name_start;
            h->key.data = r->header_name_start;
            // The terminators overwrite bytes the parser has already passed, directly after the
            // name and the value. Handlers depend on them: the substring searches for Connection
            // and User-Agent are given no length of the text they search.
            h->key.data[h->key.len] = '\0';

            h->value.len = r->header_end - r->header_start;
            h->value.data = r->header_start;
            h->value.data[h->value.len] = '\0';

            h->lowcase_key = hlv_pnalloc_type<u_char>(r->pool, h->key.len);
            if (h->lowcase_key == NULL) {
                hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
                break;
            }

            h->next = NULL;

            // Equal lengths mean that the parser has lowercased the whole name on its way, and a
            // copy is enough. Otherwise it is lowercased from the original here.
            if (h->key.len == r->lowcase_index) {
                hlv_memcpy(h->lowcase_key, r->lowcase_header, h->key.len);

            } else {
                hlv_strlow(h->lowcase_key, h->key.data, h->key.len);
            }

            hh = (hlv_http_header_t *) hlv_hash_find(&cmcf->headers_in_hash,
                                                     h->hash, h->lowcase_key,
                                                     h->key.len);

            // A handler that fails has already finalized or closed the request, so all that is
            // left is to leave the loop.
            if (hh && hh->handler(r, h, hh->offset) != HLV_OK) {
                break;
            }

            continue;
        }

        if (rc == HLV_HTTP_PARSE_HEADER_DONE) {

            /* a whole header has been parsed successfully */

            r->request_length += r->header_in->pos - r->header_name_start;

            r->http_state = HLV_HTTP_PROCESS_REQUEST_STATE;

            if (hlv_http_process_request_header(r) != HLV_OK) {
                break;
            }

            hlv_http_process_request(r);

            break;
        }

        if (rc == HLV_AGAIN) {

            /* a header line parsing is still not complete */

            continue;
        }

        /* rc == HLV_HTTP_PARSE_INVALID_HEADER */

        len = r->header_end - r->header_name_start;

        // The error may come before the name has ended, so header_name_end is used only when it is
        // set and lies within this line. A header with credentials is then cut down to its name.
        if (r->header_name_end && r->header_name_end <= r->header_end
            && secret_header(r->header_name_start,
                             r->header_name_end - r->header_name_start))
        {
            len = r->header_name_end - r->header_name_start;
        }

        hlv_log_error(HLV_LOG_INFO, c->log, 0,
                      "client sent invalid header line: \"%*s\\x%02xd...\"",
                      len, r->header_name_start, *r->header_end);

        hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
        break;
    }

    hlv_http_run_posted_requests(c);
}


// Returns the number of unparsed bytes, taken from the buffer if it has any and from the socket
// otherwise. On HLV_AGAIN the timer and the read event are armed. On HLV_ERROR the request has
// been closed or finalized and the caller must let go of it.
static ssize_t
hlv_http_read_request_header(hlv_http_request_t *r)
{
    ssize_t                    n;
    hlv_event_t               *rev;
    hlv_connection_t          *c;
    hlv_http_core_srv_conf_t  *cscf;

    c = r->connection;
    rev = c->read;

    n = r->header_in->last - r->header_in->pos;

    if (n > 0) {
        return n;
    }

    if (rev->ready) {
        n = c->recv(c, r->header_in->last,
                    r->header_in->end - r->header_in->last);
    } else {
        n = HLV_AGAIN;
    }

    if (n == HLV_AGAIN) {
        if (!rev->timer_set) {
            cscf = hlv_http_core_srv_conf(r);
            hlv_add_timer(rev, cscf->client_header_timeout);
        }

        if (hlv_handle_read_event(rev, 0) != HLV_OK) {
            hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return HLV_ERROR;
        }

        return HLV_AGAIN;
    }

    if (n == 0) {
        hlv_log_error(HLV_LOG_INFO, c->log, 0,
                      "client prematurely closed connection");
    }

    if (n == 0 || n == HLV_ERROR) {
        // The error flag turns the finalizing below into a termination, as there is nobody left to
        // send a page to. The status still reaches the log, because nothing has been sent.
        c->error = 1;
        c->log->action = (char *) "reading client request headers";

        hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
        return HLV_ERROR;
    }

    r->header_in->last += n;

    return n;
}


/* moves a parser pointer that is set along with a copied partial line */
static inline void
shift(u_char **p, u_char *from, u_char *to)
{
    // NULL means that the parser has not come to this part yet and has to stay NULL. Otherwise the
    // distance from the start of the line is kept: with a line at 1000 and a pointer at 1012, a
    // new buffer at 5000 gives 5012.
    if (*p) {
        *p = to + (*p - from);
    }
}


// Gives the parser another buffer when header_in is full. A line has to lie in one piece, because
// the request's strings point into it, so the unfinished part is copied over and the parser's
// pointers move along. Finished lines stay where they are, and the old buffer therefore has to
// live as long as the request. HLV_DECLINED stands for a limit reached, HLV_ERROR for a failure on
// this side.
static hlv_int_t
hlv_http_alloc_large_header_buffer(hlv_http_request_t *r,
    hlv_uint_t request_line)
{
    u_char                    *old, *anew;
    hlv_buf_t                 *b;
    hlv_chain_t               *cl;
    hlv_http_connection_t     *hc;
    hlv_http_core_srv_conf_t  *cscf;

    if (request_line && r->state == 0) {

        /* the client fills up the buffer with "\r\n" */

        r->header_in->pos = r->header_in->start;
        r->header_in->last = r->header_in->start;

        return HLV_OK;
    }

    old = request_line ? r->request_start : r->header_name_start;

    cscf = hlv_http_core_srv_conf(r);

    // If large buffers have 8192 bytes and the line already takes 8192, another one of that size
    // could not hold a single byte more. A finished line leaves nothing to carry over, so the test
    // does not apply to it.
    if (r->state != 0
        && (size_t) (r->header_in->pos - old)
                                     >= cscf->large_client_header_buffers.size)
    {
        return HLV_DECLINED;
    }

    hc = r->http_connection;

    // Buffers left by an earlier request of the connection are used first. New ones come from the
    // connection's pool and not the request's, because a pipelined request may continue in one
    // after this request is freed.
    if (hc->free) {
        cl = hc->free;
        hc->free = cl->next;

        b = cl->buf;

    } else if (hc->nbusy < cscf->large_client_header_buffers.num) {

        b = hlv_create_temp_buf(r->connection->pool,
                                cscf->large_client_header_buffers.size);
        if (b == NULL) {
            return HLV_ERROR;
        }

        cl = hlv_alloc_chain_link(r->connection->pool);
        if (cl == NULL) {
            return HLV_ERROR;
        }

        cl->buf = b;

    } else {
        return HLV_DECLINED;
    }

    cl->next = hc->busy;
    hc->busy = cl;
    hc->nbusy++;

    if (r->state == 0) {
        /*
         * r->state == 0 means that a header line was parsed successfully
         * and we do not need to copy incomplete header line and
         * to relocate the parser header pointers
         */

        r->header_in = b;

        return HLV_OK;
    }

    // The size was compared with the current server's setting, but a buffer from hc->free may have
    // been allocated under another server with a smaller one. This check keeps the copy within the
    // buffer actually taken.
    if ((size_t) (r->header_in->pos - old) > (size_t) (b->end - b->start)) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "too large header to copy");
        return HLV_ERROR;
    }

    // Callers come here with pos at the end of a full buffer, so the bytes from old to pos are the
    // entire unfinished line and no unparsed data is left behind.
    hlv_memcpy(b->start, old, r->header_in->pos - old);

    b->pos = b->start + (r->header_in->pos - old);
    b->last = b->start + (r->header_in->pos - old);

    anew = b->start;

    if (request_line) {
        r->request_start = anew;

        shift(&r->request_end, old, anew);
        shift(&r->method_end, old, anew);
        shift(&r->uri_start, old, anew);
        shift(&r->uri_end, old, anew);

        if (r->schema_start) {
            shift(&r->schema_start, old, anew);
            shift(&r->schema_end, old, anew);
        }

        shift(&r->host_start, old, anew);
        shift(&r->host_end, old, anew);

        if (r->port_start) {
            shift(&r->port_start, old, anew);
            shift(&r->port_end, old, anew);
        }

        shift(&r->uri_ext, old, anew);
        shift(&r->args_start, old, anew);
        shift(&r->http_protocol.data, old, anew);

    } else {
        r->header_name_start = anew;

        shift(&r->header_name_end, old, anew);
        shift(&r->header_start, old, anew);
        shift(&r->header_end, old, anew);
    }

    r->header_in = b;

    return HLV_OK;
}


// Appends the header to the list in its slot. ph walks over the addresses of the links, so an
// empty slot and the end of a list are served by the same assignment.
static hlv_int_t
hlv_http_process_header_line(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    hlv_table_elt_t  **ph;

    ph = (hlv_table_elt_t **) ((char *) &r->headers_in + offset);

    while (*ph) { ph = &(*ph)->next; }

    *ph = h;
    h->next = NULL;

    return HLV_OK;
}


// Accepts a header once and answers a repeat with an error. Two Content-Length lines, for example,
// would leave open where the body ends, and taking either one would be a guess.
static hlv_int_t
hlv_http_process_unique_header_line(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    hlv_table_elt_t  **ph;

    ph = (hlv_table_elt_t **) ((char *) &r->headers_in + offset);

    if (*ph == NULL) {
        *ph = h;
        h->next = NULL;
        return HLV_OK;
    }

    hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                  "client sent duplicate header line: \"%V: %V\", "
                  "previous value: \"%V: %V\"",
                  &h->key, shown_value(h), &(*ph)->key, shown_value(*ph));

    hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);

    return HLV_ERROR;
}


static hlv_int_t
hlv_http_process_host(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    hlv_int_t  rc;
    hlv_str_t  host;

    (void) offset;

    if (r->headers_in.host) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate host header: \"%V: %V\", "
                      "previous value: \"%V: %V\"",
                      &h->key, &h->value, &r->headers_in.host->key,
                      &r->headers_in.host->value);
        hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
        return HLV_ERROR;
    }

    r->headers_in.host = h;
    h->next = NULL;

    // Works on a copy of the string descriptor, so the stored header keeps what the client sent.
    // From "Example.com:8080" the header still reads the same, while headers_in.server becomes
    // "example.com".
    host = h->value;

    rc = hlv_http_validate_host(&host, r->pool, 0);

    if (rc == HLV_DECLINED) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid host header");
        hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
        return HLV_ERROR;
    }

    if (rc == HLV_ERROR) {
        hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    if (r->headers_in.server.len) {
        return HLV_OK;
    }

    if (hlv_http_set_virtual_server(r, &host) == HLV_ERROR) {
        return HLV_ERROR;
    }

    r->headers_in.server = host;

    return HLV_OK;
}


// The value may be a list, so it is searched for the word; "close" is tried first, and
// "keep-alive, close" therefore closes. With several Connection lines the last one that names
// either word decides. The count passed to the search is the word's length less one.
static hlv_int_t
hlv_http_process_connection(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    if (hlv_http_process_header_line(r, h, offset) != HLV_OK) {
        return HLV_ERROR;
    }

    if (hlv_strcasestrn(h->value.data, (char *) "close", 5 - 1)) {
        r->headers_in.connection_type = HLV_HTTP_CONNECTION_CLOSE;

    } else if (hlv_strcasestrn(h->value.data, (char *) "keep-alive", 10 - 1)) {
        r->headers_in.connection_type = HLV_HTTP_CONNECTION_KEEP_ALIVE;
    }

    return HLV_OK;
}


// Files the header and drops any earlier result. hlv_http_browser() does the actual search when it
// is first asked.
static hlv_int_t
hlv_http_process_user_agent(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    /* the browsers are told apart only when a setting asks */

    r->headers_in.browser_known = 0;

    return hlv_http_process_header_line(r, h, offset);
}


// Order matters here, because these strings imitate one another. Finding "Opera" takes back the
// msie flags set just before, and "Chrome/" is tested ahead of "Safari/" since strings with the
// first usually carry the second as well. The value must be NUL-terminated.
static void
hlv_http_examine_user_agent(hlv_http_request_t *r, hlv_table_elt_t *h)
{
    u_char  *user_agent, *msie;

    user_agent = h->value.data;

    msie = hlv_strstrn(user_agent, (char *) "MSIE ", 5 - 1);

    // In "MSIE 6.0" index 5 is the digit and index 6 the dot. The bound requires eight bytes from
    // msie on, so msie + 8 below reaches at most the closing NUL. "MSIE 10.0" has a "0" at index 6
    // and sets msie but not msie6.
    if (msie && msie + 7 < user_agent + h->value.len) {

        r->headers_in.msie = 1;

        if (msie[6] == '.') {

            switch (msie[5]) {
            case '4':
            case '5':
                r->headers_in.msie6 = 1;
                break;
            case '6':
                if (hlv_strstrn(msie + 8, (char *) "SV1", 3 - 1) == NULL) {
                    r->headers_in.msie6 = 1;
                }
                break;
            }
        }
    }

    if (hlv_strstrn(user_agent, (char *) "Opera", 5 - 1)) {
        r->headers_in.opera = 1;
        r->headers_in.msie = 0;
        r->headers_in.msie6 = 0;
    }

    if (!r->headers_in.msie && !r->headers_in.opera) {

        if (hlv_strstrn(user_agent, (char *) "Gecko/", 6 - 1)) {
            r->headers_in.gecko = 1;

        } else if (hlv_strstrn(user_agent, (char *) "Chrome/", 7 - 1)) {
            r->headers_in.chrome = 1;

        } else if (hlv_strstrn(user_agent, (char *) "Safari/", 7 - 1)
                   && hlv_strstrn(user_agent, (char *) "Mac OS X", 8 - 1))
        {
            r->headers_in.safari = 1;

        } else if (hlv_strstrn(user_agent, (char *) "Konqueror", 9 - 1)) {
            r->headers_in.konqueror = 1;
        }
    }
}


// Searches once and answers from the flags afterwards, until hlv_http_process_user_agent() files
// another header. The flags are cleared before the search so that nothing of an earlier value
// survives; several User-Agent lines add up their findings.
hlv_http_headers_in_t *
hlv_http_browser(hlv_http_request_t *r)
{
    if (!r->headers_in.browser_known) {
        r->headers_in.browser_known = 1;

        r->headers_in.msie = 0;
        r->headers_in.msie6 = 0;
        r->headers_in.opera = 0;
        r->headers_in.gecko = 0;
        r->headers_in.chrome = 0;
        r->headers_in.safari = 0;
        r->headers_in.konqueror = 0;

        for (hlv_table_elt_t *h = r->headers_in.user_agent; h; h = h->next) {
            hlv_http_examine_user_agent(r, h);
        }
    }

    return &r->headers_in;
}


// Checks that need the complete header. Whenever this returns HLV_ERROR the client has been
// answered or the request closed, so the caller only has to stop.
hlv_int_t
hlv_http_process_request_header(hlv_http_request_t *r)
{
    if (r->headers_in.server.len == 0
        && hlv_http_set_virtual_server(r, &r->headers_in.server)
           == HLV_ERROR)
    {
        return HLV_ERROR;
    }

    // HTTP/1.1 makes Host compulsory and HTTP/1.0 does not. HTTP/2 is left out because it may name
    // the host in a pseudo-header instead.
    if (r->headers_in.host == NULL && r->http_version > HLV_HTTP_VERSION_10
        && r->http_version < HLV_HTTP_VERSION_20)
    {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                   "client sent HTTP/1.1 request without \"Host\" header");
        hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
        return HLV_ERROR;
    }

    // The value must convert to a number or the request is refused. Without the header
    // content_length_n stays -1, which tells "no length" from a length of 0.
    if (r->headers_in.content_length) {
        r->headers_in.content_length_n =
                            hlv_atoof(r->headers_in.content_length->value.data,
                                      r->headers_in.content_length->value.len);

        if (r->headers_in.content_length_n == HLV_ERROR) {
            hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                          "client sent invalid \"Content-Length\" header");
            hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
            return HLV_ERROR;
        }
    }

    if (r->headers_in.transfer_encoding) {

        if (r->http_version < HLV_HTTP_VERSION_11) {
            hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                          "client sent HTTP/1.0 request with "
                          "\"Transfer-Encoding\" header");
            hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
            return HLV_ERROR;
        }

        // Only the exact value "chunked" is accepted, in any case; a list such as "gzip, chunked"
        // is longer than 7 bytes and ends as not implemented. Together with Content-Length it is
        // refused, because two parties reading the same bytes could disagree on where the body
        // ends.
        if (r->headers_in.transfer_encoding->value.len == 7
            && hlv_strncasecmp(r->headers_in.transfer_encoding->value.data,
                               (u_char *) "chunked", 7) == 0)
        {
            if (r->headers_in.content_length) {
                hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                              "client sent \"Content-Length\" and "
                              "\"Transfer-Encoding\" headers "
                              "at the same time");
                hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
                return HLV_ERROR;
            }

            r->headers_in.chunked = 1;

        } else {
            hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                          "client sent unknown \"Transfer-Encoding\": \"%V\"",
                          &r->headers_in.transfer_encoding->value);
            hlv_http_finalize_request(r, HLV_HTTP_NOT_IMPLEMENTED);
            return HLV_ERROR;
        }
    }

    if (r->headers_in.connection_type == HLV_HTTP_CONNECTION_KEEP_ALIVE) {
        if (r->headers_in.keep_alive) {
            r->headers_in.keep_alive_n =
                            hlv_atotm(r->headers_in.keep_alive->value.data,
                                      r->headers_in.keep_alive->value.len);
        }
    }

    // CONNECT asks for a tunnel and TRACE for an echo of the request with its headers; both are
    // turned down here, before any phase runs.
    if (r->method == HLV_HTTP_CONNECT) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent CONNECT method");
        hlv_http_finalize_request(r, HLV_HTTP_NOT_ALLOWED);
        return HLV_ERROR;
    }

    if (r->method == HLV_HTTP_TRACE) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent TRACE method");
        hlv_http_finalize_request(r, HLV_HTTP_NOT_ALLOWED);
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* the verification failures that optional_no_ca lets through */
static bool
hlv_http_ssl_verify_error_optional(long n)
{
    // These five mean that the chain leads to no trusted issuer. An expired certificate, for
    // instance, reports another code and is still refused under optional_no_ca.
    return n == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
           || n == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
           || n == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
           || n == X509_V_ERR_CERT_UNTRUSTED
           || n == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}


/* plain HTTP on a TLS address and the client certificate checks */
static hlv_int_t
hlv_http_ssl_refused(hlv_http_request_t *r)
{
    long                      rc;
    X509                     *cert;
    const char               *s;
    hlv_int_t                 status;
    SSL_SESSION              *sess;
    hlv_connection_t         *c;
    hlv_http_ssl_srv_conf_t  *sscf;

    c = r->connection;

    // The address is a TLS one, yet there is no TLS state: hlv_http_ssl_handshake() saw a first
    // byte that began no ClientHello and let the request be read in plain text.
    if (c->ssl == NULL) {
        hlv_log_error(HLV_LOG_INFO, c->log, 0,
                      "client sent plain HTTP request to HTTPS port");
        hlv_http_finalize_request(r, HLV_HTTP_TO_HTTPS);
        return HLV_ERROR;
    }

    sscf = hlv_http_get_module_srv_conf<hlv_http_ssl_srv_conf_t>(
               r, hlv_http_ssl_module);

    if (!sscf->verify) {
        return HLV_OK;
    }

    // The result is also X509_V_OK when the client sent no certificate at all. That is why its
    // presence is tested separately below, and only when a certificate is required.
    rc = SSL_get_verify_result(c->ssl->connection);

    if (rc != X509_V_OK
        && (sscf->verify != HLV_HTTP_SSL_VERIFY_OPTIONAL_NO_CA
            || !hlv_http_ssl_verify_error_optional(rc)))
    {
        hlv_log_error(HLV_LOG_INFO, c->log, 0,
                      "client SSL certificate verify error: (%l:%s)",
                      rc, X509_verify_cert_error_string(rc));
        status = HLV_HTTPS_CERT_ERROR;
        goto refused;
    }

    if (sscf->verify == HLV_HTTP_SSL_VERIFY_ON) {
        cert = hlv_ssl_get_peer_certificate(c->ssl->connection);

        if (cert == NULL) {
            hlv_log_error(HLV_LOG_INFO, c->log, 0,
                          "client sent no required SSL certificate");
            status = HLV_HTTPS_NO_CERT;
            goto refused;
        }

        X509_free(cert);
    }

    if (hlv_ssl_ocsp_get_status(c, &s) != HLV_OK) {
        hlv_log_error(HLV_LOG_INFO, c->log, 0,
                      "client SSL certificate verify error: %s", s);
        status = HLV_HTTPS_CERT_ERROR;
        goto refused;
    }

    return HLV_OK;

refused:

    /* a session that failed the checks must not get past them later */

    sess = SSL_get0_session(c->ssl->connection);

    // SSL_get0_session() takes no reference, so there is nothing to release. Out of the cache, the
    // session cannot be resumed from there, and the next handshake has to present the certificate
    // again.
    if (sess) {
        hlv_ssl_remove_cached_session(c->ssl->session_ctx, sess);
    }

    hlv_http_finalize_request(r, status);

    return HLV_ERROR;
}


// The step from reading to running. The TLS checks come first, then the header timer is stopped,
// both events go to hlv_http_request_handler(), and the phases start. Reading is blocked
// meanwhile, so a body or a pipelined request waits in the socket until something asks for it.
void
hlv_http_process_request(hlv_http_request_t *r)
{
    hlv_connection_t  *c;

    c = r->connection;

    /* the header is in: shortage of connections no longer closes it */

    if (c->unfinished) {
        hlv_reusable_connection(c, 0);
    }

    if (r->http_connection->ssl && hlv_http_ssl_refused(r) != HLV_OK) {
        return;
    }

    if (c->read->timer_set) {
        hlv_del_timer(c->read);
    }

    c->read->handler = hlv_http_request_handler;
    c->write->handler = hlv_http_request_handler;
    r->read_event_handler = hlv_http_block_reading;

    hlv_http_handler(r);
}


// Cuts off the port and a final dot and lowercases the name. In "Example.COM.:8080" the colon sets
// host_len to 12, the last dot is at 11, and so the result is "example.com" with 11 bytes.
// HLV_DECLINED means a malformed name, HLV_ERROR no memory. A caller whose text does not outlive
// the call passes alloc as 1 to get a copy in any case; otherwise a copy is made only when there
// are capitals.
hlv_int_t
hlv_http_validate_host(hlv_str_t *host, hlv_pool_t *pool, hlv_uint_t alloc)
{
    u_char  *h, ch;
    size_t   i, dot_pos, host_len;

    enum {
        sw_usual = 0,
        sw_literal,
        sw_rest
    } state;

    // The length is no valid index and so stands for "no dot yet". For a dot at index 0, i - 1
    // wraps round to the largest size_t, which does not match it either.
    dot_pos = host->len;
    host_len = host->len;

    h = host->data;

    state = sw_usual;

    for (i = 0; i < host->len; i++) {
        ch = h[i];

        switch (ch) {

        case '.':
            // Two dots in a row enclose an empty label, so "a..b" is refused.
            if (dot_pos == i - 1) {
                return HLV_DECLINED;
            }
            dot_pos = i;
            break;

        case ':':
            if (state == sw_usual) {
                host_len = i;
                state = sw_rest;
            }
            break;

        case '[':
            // In "[::1]:80" the colons within the brackets belong to the address. This state keeps
            // them from ending the host, which then ends after the "]" with 5 bytes. A bracket
            // further on has no special meaning.
            if (i == 0) {
                state = sw_literal;
            }
            break;

        case ']':
            if (state == sw_literal) {
                host_len = i + 1;
                state = sw_rest;
            }
            break;

        default:

            if (ch <= 0x20 || ch == 0x7f || ch == '/') {
                return HLV_DECLINED;
            }

            if (ch >= 'A' && ch <= 'Z') {
                alloc = 1;
            }

            break;
        }
    }

    if (dot_pos == host_len - 1) {
        host_len--;
    }

    // An empty value, ":80" and "." all leave nothing and are refused here.
    if (host_len == 0) {
        return HLV_DECLINED;
    }

    if (alloc) {
        host->data = hlv_pnalloc_type<u_char>(pool, host_len);
        if (host->data == NULL) {
            return HLV_ERROR;
        }

        hlv_strlow(host->data, h, host_len);
    }

    host->len = host_len;

    return HLV_OK;
}


/*
 * A server that checks client certificates may be reached only on a
 * connection whose handshake it made: another server's CA (or none)
 * judged the certificate otherwise.
 */
static bool
hlv_http_ssl_misdirected(hlv_connection_t *c, hlv_http_connection_t *hc,
    hlv_http_core_srv_conf_t *cscf)
{
    hlv_http_ssl_srv_conf_t  *sscf;

    if (c->ssl == NULL) {
        return false;
    }

    sscf = hlv_http_conf_ctx_srv_conf<hlv_http_ssl_srv_conf_t>(
               cscf->ctx, hlv_http_ssl_module);

    if (!sscf->verify) {
        return false;
    }

    // Two signs of a wrong handshake: a TLS name was given, and since an equal host has returned
    // earlier in hlv_http_set_virtual_server() this one differs from it; or the connection runs on
    // another context than the wanted server's.
    return hc->ssl_servername != NULL
           || sscf->ssl.ctx != SSL_get_SSL_CTX(c->ssl->connection);
}


// Moves the request to the server that answers to host. A host nobody answers to is no error: the
// default server of the address serves it. On HLV_ERROR the request has been closed or finalized.
// The host may be empty when neither the request line nor a header gave one.
hlv_int_t
hlv_http_set_virtual_server(hlv_http_request_t *r, hlv_str_t *host)
{
    hlv_int_t                  rc;
    hlv_connection_t          *c;
    hlv_http_connection_t     *hc;
    hlv_http_core_loc_conf_t  *clcf;
    hlv_http_core_srv_conf_t  *cscf;

    c = r->connection;
    hc = r->http_connection;

    /* a server chosen by the TLS server name is kept when the host agrees */

    if (hc->ssl_servername
        && host->len == hc->ssl_servername->len
        && hlv_memcmp(host->data, hc->ssl_servername->data, host->len) == 0)
    {
        if (hc->ssl_servername_regex
            && hlv_http_regex_exec(r, hc->ssl_servername_regex,
                                   hc->ssl_servername)
               != HLV_OK)
        {
            hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return HLV_ERROR;
        }

        return HLV_OK;
    }

    rc = hlv_http_find_virtual_server(c, hc->addr_conf->virtual_names,
                                      host, r, &cscf);

    if (rc == HLV_ERROR) {
        hlv_http_close_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    if (rc == HLV_DECLINED) {

        if (hc->ssl_servername == NULL) {
            return HLV_OK;
        }

        // With a TLS name the request began in that name's server, so an unknown host has to be
        // moved to the default of the address explicitly. Without one it is there already.
        cscf = hc->addr_conf->default_server;
    }

    if (hlv_http_ssl_misdirected(c, hc, cscf)) {
        hlv_log_error(HLV_LOG_INFO, c->log, 0,
                      "client attempted to request the server name "
                      "different from the one that was negotiated");
        hlv_http_finalize_request(r, HLV_HTTP_MISDIRECTED_REQUEST);
        return HLV_ERROR;
    }

    r->srv_conf = cscf->ctx->srv_conf;
    r->loc_conf = cscf->ctx->loc_conf;

    clcf = hlv_http_core_loc_conf(r);

    hlv_http_set_connection_log(c, clcf->error_log);

    return HLV_OK;
}


/*
 * Without a request (the TLS server name) regex captures have nowhere
 * to go: the match is recorded and run again for the request.
 */
static hlv_int_t
hlv_http_find_virtual_server(hlv_connection_t *c,
    hlv_http_virtual_names_t *virtual_names, hlv_str_t *host,
    hlv_http_request_t *r, hlv_http_core_srv_conf_t **cscfp)
{
    hlv_int_t                  n;
    hlv_uint_t                 i;
    hlv_http_server_name_t    *sn;
    hlv_http_connection_t     *hc;
    hlv_http_core_srv_conf_t  *cscf;

    if (virtual_names == NULL) {
        return HLV_DECLINED;
    }

    // The hash goes first and the regular expressions after it, in their stored order, the first
    // match winning. The key is made from the bytes as they are, so host must be lowercased
    // beforehand, as hlv_http_validate_host() does.
    cscf = (hlv_http_core_srv_conf_t *)
               hlv_hash_find_combined(&virtual_names->names,
                                      hlv_hash_key(host->data, host->len),
                                      host->data, host->len);

    if (cscf) {
        *cscfp = cscf;
        return HLV_OK;
    }

    if (host->len == 0 || virtual_names->nregex == 0) {
        return HLV_DECLINED;
    }

    sn = virtual_names->regex;

    if (r) {
        for (i = 0; i < virtual_names->nregex; i++) {

            n = hlv_http_regex_exec(r, sn[i].regex, host);

            if (n == HLV_DECLINED) {
                continue;
            }

            if (n == HLV_OK) {
                *cscfp = sn[i].server;
                return HLV_OK;
            }

            return HLV_ERROR;
        }

        return HLV_DECLINED;
    }

    // No request exists yet on this path, so c->data is still the hlv_http_connection_t and can
    // keep the matching expression for later.
    hc = (hlv_http_connection_t *) c->data;

    for (i = 0; i < virtual_names->nregex; i++) {

        n = hlv_regex_exec(sn[i].regex->regex, host, NULL, 0);

        if (n == HLV_REGEX_NO_MATCHED) {
            continue;
        }

        if (n >= 0) {
            hc->ssl_servername_regex = sn[i].regex;

            *cscfp = sn[i].server;
            return HLV_OK;
        }

        hlv_log_error(HLV_LOG_ALERT, c->log, 0,
                      "pcre_exec() failed: %i on \"%V\" using \"%V\"",
                      n, host, &sn[i].regex->name);

        return HLV_ERROR;
    }

    return HLV_DECLINED;
}


/*
 * The ClientHello's server name picks the server, and with it the
 * context, the log and the output buffer size of the connection.
 */
int
hlv_http_ssl_servername(SSL *ssl_conn, int *ad, void *arg)
{
    hlv_int_t                  rc;
    hlv_str_t                  host;
    const char                *servername;
    hlv_connection_t          *c;
    hlv_http_connection_t     *hc;
    hlv_http_ssl_srv_conf_t   *sscf;
    hlv_http_core_loc_conf_t  *clcf;
    hlv_http_core_srv_conf_t  *cscf;

    (void) arg;

    c = hlv_ssl_get_connection(ssl_conn);

    // A new ClientHello after the handshake would be a renegotiation, and it must not move a
    // running connection to another server.
    if (c->ssl->handshaked) {
        *ad = SSL_AD_NO_RENEGOTIATION;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    hc = (hlv_http_connection_t *) c->data;

    servername = SSL_get_servername(ssl_conn, TLSEXT_NAMETYPE_host_name);

    // A missing name is no error, and neither is a malformed or unknown one below. The connection
    // stays with the default server, whose reject_handshake setting is still applied at the end.
    if (servername == NULL || servername[0] == '\0') {
        goto done;
    }

    host.len = hlv_strlen(servername);
    host.data = (u_char *) servername;

    // The copy is forced, as the text belongs to the TLS library while hc->ssl_servername is
    // compared with the host of later requests.
    rc = hlv_http_validate_host(&host, c->pool, 1);

    if (rc == HLV_ERROR) {
        goto error;
    }

    if (rc == HLV_DECLINED) {
        goto done;
    }

    rc = hlv_http_find_virtual_server(c, hc->addr_conf->virtual_names, &host,
                                      NULL, &cscf);

    if (rc == HLV_ERROR) {
        goto error;
    }

    if (rc == HLV_DECLINED) {
        goto done;
    }

    hc->ssl_servername = hlv_palloc_type<hlv_str_t>(c->pool);
    if (hc->ssl_servername == NULL) {
        goto error;
    }

    *hc->ssl_servername = host;

    // Requests created from now on start in this server, because hlv_http_alloc_request() takes
    // its configuration from here.
    hc->conf_ctx = cscf->ctx;

    clcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
               hc->conf_ctx, hlv_http_core_module);

    hlv_http_set_connection_log(c, clcf->error_log);

    sscf = hlv_http_conf_ctx_srv_conf<hlv_http_ssl_srv_conf_t>(
               hc->conf_ctx, hlv_http_ssl_module);

    c->ssl->buffer_size = sscf->buffer_size;

    if (sscf->ssl.ctx) {
        if (SSL_set_SSL_CTX(ssl_conn, sscf->ssl.ctx) == NULL) {
            goto error;
        }

        /*
         * the verify settings and the options stay with the object;
         * they follow the new context by hand
         */

        SSL_set_verify(ssl_conn, SSL_CTX_get_verify_mode(sscf->ssl.ctx),
                       SSL_CTX_get_verify_callback(sscf->ssl.ctx));

        SSL_set_verify_depth(ssl_conn,
                             SSL_CTX_get_verify_depth(sscf->ssl.ctx));

        // First the options that the new context lacks are removed, then those it has are added.
        // With 0111 on the object and 0101 in the context, the mask is 0010 and the object ends
        // with 0101.
        SSL_clear_options(ssl_conn, SSL_get_options(ssl_conn)
                                    & ~SSL_CTX_get_options(sscf->ssl.ctx));

        SSL_set_options(ssl_conn, SSL_CTX_get_options(sscf->ssl.ctx));

        // Set again by hand, because the clearing above may have removed it when the context
        // itself does not carry it.
        SSL_set_options(ssl_conn, SSL_OP_NO_RENEGOTIATION);
    }

done:

    sscf = hlv_http_conf_ctx_srv_conf<hlv_http_ssl_srv_conf_t>(
               hc->conf_ctx, hlv_http_ssl_module);

    // Tested after the choice, so it is the named server's setting if one was found and the
    // default server's otherwise.
    if (sscf->reject_handshake) {
        c->ssl->handshake_rejected = 1;
        *ad = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    return SSL_TLSEXT_ERR_OK;

error:

    *ad = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}


/*
 * Certificates named with variables are loaded per handshake; the
 * variables are read through a request that lives for the loading only.
 */
int
hlv_http_ssl_certificate(SSL *ssl_conn, void *arg)
{
    int                        ok;
    hlv_str_t                  cert, key, name;
    hlv_uint_t                 i, nelts;
    const char                *sent;
    hlv_connection_t          *c;
    hlv_http_request_t        *r;
    hlv_http_ssl_srv_conf_t   *sscf;
    hlv_http_complex_value_t  *certs, *keys;

    c = hlv_ssl_get_connection(ssl_conn);

    if (c->ssl->handshaked) {
        return 0;
    }

    sscf = (hlv_http_ssl_srv_conf_t *) arg;

    r = hlv_http_alloc_request(c);
    if (r == NULL) {
        return 0;
    }

    // Marked as logged, so that freeing it writes no access log entry for a request that no client
    // has sent.
    r->logged = 1;

    // The callback's answer to the TLS library: 0 fails the handshake and 1 lets it go on. It
    // becomes 1 only when all pairs have been loaded.
    ok = 0;

    /* a name that is no host name must not steer which files are read */

    sent = SSL_get_servername(ssl_conn, TLSEXT_NAMETYPE_host_name);

    if (sent && sent[0] != '\0') {
        if (hlv_ssl_get_server_name(c, r->pool, &name) != HLV_OK) {
            goto done;
        }

        if (name.len == 0) {
            hlv_log_error(HLV_LOG_INFO, c->log, 0,
                          "client sent invalid server name in SSL handshake");
            goto done;
        }
    }

    // The two arrays run in parallel: the key at index i belongs to the certificate at index i.
    // The names are evaluated anew for this handshake.
    nelts = sscf->certificate_values->nelts;
    certs = hlv_array_elts<hlv_http_complex_value_t>(sscf->certificate_values);
    keys =
        hlv_array_elts<hlv_http_complex_value_t>(sscf->certificate_key_values);

    for (i = 0; i < nelts; i++) {

        if (hlv_http_complex_value(r, &certs[i], &cert) != HLV_OK) {
            goto done;
        }

        if (hlv_http_complex_value(r, &keys[i], &key) != HLV_OK) {
            goto done;
        }

        if (hlv_ssl_connection_certificate(c, r->pool, &cert, &key,
                                           sscf->passwords)
            != HLV_OK)
        {
            goto done;
        }
    }

    ok = 1;

done:

    hlv_http_free_request(r, 0);

    // hlv_http_free_request() has left the marks of a finished request, another log action and the
    // destroyed flag. The connection goes on, so both are put back; otherwise posted requests
    // would later be ignored.
    c->log->action = (char *) "SSL handshaking";
    c->destroyed = 0;

    return ok;
}


// Receives both events of the connection while a request runs. c->data is the active request,
// which may be a subrequest whose turn it is to write. Posted requests run last, because handlers
// queue follow-up work there instead of calling each other.
static void
hlv_http_request_handler(hlv_event_t *ev)
{
    hlv_connection_t    *c;
    hlv_http_request_t  *r;

    c = (hlv_connection_t *) ev->data;
    r = (hlv_http_request_t *) c->data;

    hlv_http_set_log_request(c->log, r);

    // The added reference makes up for the one that termination drops, since this path holds none
    // of its own.
    if (c->close) {
        r->main->count++;
        hlv_http_terminate_request(r, 0);
        hlv_http_run_posted_requests(c);
        return;
    }

    // When a delayed event's timer runs out, a hold has ended and nobody was too slow. Both flags
    // are cleared before the handler runs, as hlv_http_writer() would take timedout for a client
    // that has stopped reading.
    if (ev->delayed && ev->timedout) {
        ev->delayed = 0;
        ev->timedout = 0;
    }

    if (ev->write) {
        r->write_event_handler(r);

    } else {
        r->read_event_handler(r);
    }

    hlv_http_run_posted_requests(c);
}


// Runs the queue until it is empty. c->destroyed and c->data are read anew in each round, because
// the handler just run may have freed the request or made another one active. An entry is unlinked
// before its handler is called, so the handler may post the same request again.
void
hlv_http_run_posted_requests(hlv_connection_t *c)
{
    hlv_http_request_t         *r;
    hlv_http_posted_request_t  *pr;

    for ( ;; ) {

        if (c->destroyed) {
            return;
        }

        r = (hlv_http_request_t *) c->data;
        pr = r->main->posted_requests;

        if (pr == NULL) {
            return;
        }

        r->main->posted_requests = pr->next;

        r = pr->request;

        hlv_http_set_log_request(c->log, r);

        r->write_event_handler(r);
    }
}


// Puts the request at the end of the queue, so requests run in the order they were posted. Nothing
// is run here, which keeps handlers from nesting. A caller that cannot afford a failed allocation
// brings its own entry, as hlv_http_terminate_request() does.
hlv_int_t
hlv_http_post_request(hlv_http_request_t *r, hlv_http_posted_request_t *pr)
{
    hlv_http_posted_request_t  **p;

    if (pr == NULL) {
        pr = hlv_palloc_type<hlv_http_posted_request_t>(r->pool);
        if (pr == NULL) {
            return HLV_ERROR;
        }
    }

    pr->request = r;
    pr->next = NULL;

    for (p = &r->main->posted_requests; *p; p = &(*p)->next) { /* void */ }

    *p = pr;

    return HLV_OK;
}


// Takes the outcome of a step and decides what follows. HLV_DONE gives up a reference,
// HLV_DECLINED sends the request back to the phases, an error or a lost client terminates it, and
// an error status is turned into a response whose result is finalized in turn. Anything else ends
// the request once its output is out. The request may be freed in here, so callers must not use it
// afterwards.
void
hlv_http_finalize_request(hlv_http_request_t *r, hlv_int_t rc)
{
    hlv_connection_t          *c;
    hlv_http_request_t        *pr;
    hlv_http_core_loc_conf_t  *clcf;

    c = r->connection;

    if (rc == HLV_DONE) {
        hlv_http_finalize_connection(r);
        return;
    }

    if (rc == HLV_OK && r->filter_finalize) {
        c->error = 1;
    }

    if (rc == HLV_DECLINED) {
        r->content_handler = NULL;
        r->write_event_handler = hlv_http_core_run_phases;
        hlv_http_core_run_phases(r);
        return;
    }

    // The callback may replace the result, so it runs before the tests below look at it.
    if (r != r->main && r->post_subrequest) {
        rc = r->post_subrequest->handler(r, r->post_subrequest->data, rc);
    }

    if (rc == HLV_ERROR
        || rc == HLV_HTTP_REQUEST_TIME_OUT
        || rc == HLV_HTTP_CLIENT_CLOSED_REQUEST
        || c->error)
    {
        if (hlv_http_post_action(r) == HLV_OK) {
            return;
        }

        hlv_http_terminate_request(r, rc);
        return;
    }

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE
        || rc == HLV_HTTP_CREATED
        || rc == HLV_HTTP_NO_CONTENT)
    {
        // The connection is dropped without a response. Counting it as timed out lets
        // hlv_http_free_request() reset the socket if reset_timedout_connection is on.
        if (rc == HLV_HTTP_CLOSE) {
            c->timedout = 1;
            hlv_http_terminate_request(r, rc);
            return;
        }

        if (r == r->main) {
            if (c->read->timer_set) {
                hlv_del_timer(c->read);
            }

            if (c->write->timer_set) {
                hlv_del_timer(c->write);
            }
        }

        c->read->handler = hlv_http_request_handler;
        c->write->handler = hlv_http_request_handler;

        hlv_http_finalize_request(r, hlv_http_special_response_handler(r, rc));
        return;
    }

    if (r != r->main) {

        // Output is still held in the filters or queued behind another subrequest, so the request
        // is not over. hlv_http_writer() finalizes it again when nothing is left.
        if (r->buffered || r->postponed) {

            if (hlv_http_set_write_handler(r) != HLV_OK) {
                hlv_http_terminate_request(r, 0);
            }

            return;
        }

        pr = r->parent;

        // An active subrequest has sent all it had, so it can be logged and its parent made
        // active. One that finishes before its turn leaves hlv_http_request_finalizer() as its
        // handler and comes through here again when hlv_http_postpone_filter() activates and posts
        // it.
        if (r == c->data || r->background) {

            if (!r->logged) {

                clcf = hlv_http_core_loc_conf(r);

                if (clcf->log_subrequest) {
                    hlv_http_log_request(r);
                }

                /* marked even when not logged: finalising twice shows */
                r->logged = 1;

            } else {
                hlv_log_error(HLV_LOG_ALERT, c->log, 0,
                              "subrequest: \"%V?%V\" logged again",
                              &r->uri, &r->args);
            }

            r->done = 1;

            if (r->background) {
                hlv_http_finalize_connection(r);
                return;
            }

            r->main->count--;

            if (pr->postponed && pr->postponed->request == r) {
                pr->postponed = pr->postponed->next;
            }

            c->data = pr;

        } else {

            r->write_event_handler = hlv_http_request_finalizer;

            // A waited subrequest counts as done as soon as its result is known, although its
            // output has yet to be sent, so that whoever waits for the result can go on.
            if (r->waited) {
                r->done = 1;
            }
        }

        if (hlv_http_post_request(pr, NULL) != HLV_OK) {
            r->main->count++;
            hlv_http_terminate_request(r, 0);
            return;
        }

        return;
    }

    if (r->buffered || c->buffered || r->postponed) {

        if (hlv_http_set_write_handler(r) != HLV_OK) {
            hlv_http_terminate_request(r, 0);
        }

        return;
    }

    // While a subrequest is active the main request may not end: c->data would be left pointing to
    // a request in a pool about to be given up.
    if (r != c->data) {
        hlv_log_error(HLV_LOG_ALERT, c->log, 0,
                      "http finalize non-active request: \"%V?%V\"",
                      &r->uri, &r->args);
        return;
    }

    r->done = 1;

    r->read_event_handler = hlv_http_block_reading;
    r->write_event_handler = hlv_http_request_empty_handler;

    if (!r->post_action) {
        r->request_complete = 1;
    }

    if (hlv_http_post_action(r) == HLV_OK) {
        return;
    }

    if (c->read->timer_set) {
        hlv_del_timer(c->read);
    }

    if (c->write->timer_set) {
        c->write->delayed = 0;
        hlv_del_timer(c->write);
    }

    hlv_http_finalize_connection(r);
}


// Ends the whole request whatever its reference count. The cleanup list is detached before it is
// run, so hlv_http_free_request() finds it empty and runs nothing twice. The closing is posted and
// not done here, because callers further up may still use the request;
// hlv_http_terminate_handler() then sets the count to 1 so that a single close is enough.
static void
hlv_http_terminate_request(hlv_http_request_t *r, hlv_int_t rc)
{
    hlv_http_cleanup_t    *cln;
    hlv_http_request_t    *mr;
    hlv_http_ephemeral_t  *e;

    mr = r->main;

    // Once bytes have gone out under a status, that status is what the client saw, and the log
    // must not show another.
    if (rc > 0 && (mr->headers_out.status == 0 || mr->connection->sent == 0)) {
        mr->headers_out.status = rc;
    }

    cln = mr->cleanup;
    mr->cleanup = NULL;

    while (cln) {
        if (cln->handler) {
            cln->handler(cln->data);
        }

        cln = cln->next;
    }

    if (mr->write_event_handler) {

        // Something still works with the request's memory, so it cannot be freed yet. When r runs
        // again, the error flag leads hlv_http_finalize_request() back to termination.
        if (mr->blocked) {
            r->connection->error = 1;
            r->write_event_handler = hlv_http_request_finalizer;

            return;
        }

        // The entry was set aside in advance, so posting cannot fail for lack of memory. Emptying
        // the queue first keeps subrequests that were waiting in it from running on a request that
        // is going away.
        e = (hlv_http_ephemeral_t *) hlv_http_ephemeral(mr);
        mr->posted_requests = NULL;
        mr->write_event_handler = hlv_http_terminate_handler;
        (void) hlv_http_post_request(mr, &e->terminal_posted_request);
        return;
    }

    hlv_http_close_request(mr, rc);
}


static void
hlv_http_terminate_handler(hlv_http_request_t *r)
{
    r->count = 1;

    hlv_http_close_request(r, 0);
}


// Decides what becomes of the connection once a request's work is over. While others still hold
// the request, this only gives up one reference. For the last holder the order of the tests
// counts: a stream and a client already gone are closed at once, keep-alive comes next, then
// lingering, and a plain close is what remains.
static void
hlv_http_finalize_connection(hlv_http_request_t *r)
{
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_http_core_loc_conf(r);

    if (r->main->count != 1) {

        if (r->discard_body) {
            r->read_event_handler = hlv_http_discarded_request_body_handler;
            hlv_add_timer(r->connection->read, clcf->lingering_timeout);

            // The end of the lingering is kept as an absolute second, while the setting is in
            // milliseconds: at second 1000 a setting of 30000 gives 1030. It is set once, so later
            // calls do not extend it.
            if (r->lingering_time == 0) {
                r->lingering_time = hlv_time()
                                      + (time_t) (clcf->lingering_time / 1000);
            }
        }

        hlv_http_close_request(r, 0);
        return;
    }

    r = r->main;

    /* a stream's connection is a fake over the client's socket: no
     * keep-alive or lingering of its own */
    if (r->stream) {
        hlv_http_close_request(r, 0);
        return;
    }

    if (r->connection->read->eof) {
        hlv_http_close_request(r, 0);
        return;
    }

    // The unread rest of the body would be taken for the next request line, so the connection
    // cannot be kept.
    if (r->reading_body) {
        r->keepalive = 0;
        r->lingering_close = 1;
    }

    /* a response that went out with keep-alive before the worker began
     * to shut down was promised the connection for another request */

    if (!hlv_terminate
         && r->keepalive
         && clcf->keepalive_timeout > 0)
    {
        hlv_http_set_keepalive(r);
        return;
    }

    // Closing a socket with unread input can make the kernel send a reset, and the client may then
    // lose a response it has not read yet. With lingering "on" three signs call for the wait: an
    // explicit request for it, bytes left in the header buffer, and a readable socket.
    if (clcf->lingering_close == HLV_HTTP_LINGERING_ALWAYS
        || (clcf->lingering_close == HLV_HTTP_LINGERING_ON
            && (r->lingering_close
                || r->header_in->pos < r->header_in->last
                || r->connection->read->ready)))
    {
        if (r->lingering_time == 0) {
            r->lingering_time = hlv_time()
                                  + (time_t) (clcf->lingering_time / 1000);
        }

        hlv_http_set_lingering_close(r->connection);
        return;
    }

    hlv_http_close_request(r, 0);
}


// Leaves the rest of the output to hlv_http_writer(), to be sent as the socket allows. Meanwhile
// the read side either goes on discarding the body or watches for the client closing. A delayed
// write gets no send timer here, because the timer on that event measures the delay.
static hlv_int_t
hlv_http_set_write_handler(hlv_http_request_t *r)
{
    hlv_event_t               *wev;
    hlv_http_core_loc_conf_t  *clcf;

    r->http_state = HLV_HTTP_WRITING_REQUEST_STATE;

    r->read_event_handler = r->discard_body
                                ? hlv_http_discarded_request_body_handler
                                : hlv_http_test_reading;
    r->write_event_handler = hlv_http_writer;

    wev = r->connection->write;

    if (wev->ready && wev->delayed) {
        return HLV_OK;
    }

    clcf = hlv_http_core_loc_conf(r);
    if (!wev->delayed) {
        hlv_add_timer(wev, clcf->send_timeout);
    }

    if (hlv_handle_write_event(wev, clcf->send_lowat) != HLV_OK) {
        hlv_http_close_request(r, 0);
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Sends what is still held whenever the socket can take more; a NULL chain asks the filters to go
// on with their own data. The timer is set again after each attempt, so send_timeout limits the
// pause between two writes and not the whole response.
static void
hlv_http_writer(hlv_http_request_t *r)
{
    hlv_int_t                  rc;
    hlv_event_t               *wev;
    hlv_connection_t          *c;
    hlv_http_core_loc_conf_t  *clcf;

    c = r->connection;
    wev = c->write;

    clcf = hlv_http_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               r->main, hlv_http_core_module);

    if (wev->timedout) {
        hlv_log_error(HLV_LOG_INFO, c->log, HLV_ETIMEDOUT,
                      "client timed out");
        c->timedout = 1;

        hlv_http_finalize_request(r, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (wev->delayed || r->aio) {

        if (!wev->delayed) {
            hlv_add_timer(wev, clcf->send_timeout);
        }

        if (hlv_handle_write_event(wev, clcf->send_lowat) != HLV_OK) {
            hlv_http_close_request(r, 0);
        }

        return;
    }

    rc = hlv_http_output_filter(r, NULL);

    if (rc == HLV_ERROR) {
        hlv_http_finalize_request(r, rc);
        return;
    }

    // A subrequest is finished even if its last bytes still sit in the connection's buffer. Only
    // the main request has to wait until that is empty too.
    if (r->buffered || r->postponed || (r == r->main && c->buffered)) {

        if (!wev->delayed) {
            hlv_add_timer(wev, clcf->send_timeout);
        }

        if (hlv_handle_write_event(wev, clcf->send_lowat) != HLV_OK) {
            hlv_http_close_request(r, 0);
        }

        return;
    }

    // Replaced first, so that a late write event does not finalize the request a second time.
    r->write_event_handler = hlv_http_request_empty_handler;

    hlv_http_finalize_request(r, rc);
}


static void
hlv_http_request_finalizer(hlv_http_request_t *r)
{
    hlv_http_finalize_request(r, 0);
}


// A level-triggered method would report unread data again and again while nobody reads it, so the
// event is removed. Edge-triggered methods report it once and need nothing done.
void
hlv_http_block_reading(hlv_http_request_t *r)
{
    /* aio does not call this handler */

    if ((hlv_event_flags & HLV_USE_LEVEL_EVENT)
        && r->connection->read->active)
    {
        if (hlv_del_event(r->connection->read, HLV_READ_EVENT, 0) != HLV_OK) {
            hlv_http_close_request(r, 0);
        }
    }
}


/*
 * Holds r back for delay ms, the client's closing still noticed; handler
 * is the write handler, run early by other wake-ups and once by the timer.
 */
hlv_int_t
hlv_http_hold_request(hlv_http_request_t *r, hlv_msec_t delay,
    hlv_http_event_handler_pt handler)
{
    // Input that is already waiting may bring no new event, so the read handler is queued by hand
    // to look at it.
    if (r->connection->read->ready) {
        hlv_post_event(r->connection->read, &hlv_posted_events);

    } else if (hlv_handle_read_event(r->connection->read, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    r->read_event_handler = hlv_http_test_reading;
    r->write_event_handler = handler;

    // While the flag is set hlv_http_held() answers true. It is cleared in
    // hlv_http_request_handler() when this timer runs out, and the write handler then runs for
    // good.
    r->connection->write->delayed = 1;
    hlv_add_timer(r->connection->write, delay);

    return HLV_OK;
}


/* in a held request's write handler: whether the hold still lasts */
bool
hlv_http_held(hlv_http_request_t *r)
{
    hlv_event_t  *wev;

    wev = r->connection->write;

    if (!wev->delayed) {
        return false;
    }

    // Woken early, the event is armed again for the time that remains. The caller has to return on
    // true in either case, since a failure here has already finalized the request.
    if (hlv_handle_write_event(wev, 0) != HLV_OK) {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
    }

    return true;
}


// Notices a client that goes away while its response is being prepared or sent. It takes no bytes
// from the socket, so a pipelined request stays there for later.
void
hlv_http_test_reading(hlv_http_request_t *r)
{
    int                n;
    char               buf[1];
    hlv_err_t          err;
    hlv_event_t       *rev;
    hlv_connection_t  *c;

    c = r->connection;
    rev = c->read;

    if (r->stream) {
        /* the socket is the client connection's: its reader notices
         * a close and marks the stream's fake connection */
        if (c->error) {
            err = 0;
            goto closed;
        }

        return;
    }

    // With this epoll feature the kernel reports the client's closing itself. A test read would
    // miss it when pipelined bytes are still queued in front of the end.
    if ((hlv_event_flags & HLV_USE_EPOLL_EVENT) && hlv_use_epoll_rdhup) {
        socklen_t  len;

        if (!rev->pending_eof) {
            return;
        }

        rev->eof = 1;
        c->error = 1;
        err = 0;

        len = sizeof(hlv_err_t);

        /*
         * BSDs and Linux return 0 and set a pending error in err
         * Solaris returns -1 and sets errno
         */

        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (void *) &err, &len)
            == -1)
        {
            err = hlv_socket_errno;
        }

        if (err) {
            rev->error = 1;
        }

        goto closed;
    }

    // 0 means that the client has closed. A byte or EAGAIN both mean that it is still there.
    n = recv(c->fd, buf, 1, MSG_PEEK);

    if (n == 0) {
        rev->eof = 1;
        c->error = 1;
        err = 0;

        goto closed;

    } else if (n == -1) {
        err = hlv_socket_errno;

        if (err != HLV_EAGAIN) {
            rev->eof = 1;
            c->error = 1;

            goto closed;
        }
    }

    /* aio does not call this handler */

    if ((hlv_event_flags & HLV_USE_LEVEL_EVENT) && rev->active) {

        if (hlv_del_event(rev, HLV_READ_EVENT, 0) != HLV_OK) {
            hlv_http_close_request(r, 0);
        }
    }

    return;

closed:

    // The peer is gone, so a later TLS shutdown need not send it a close_notify.
    if (c->ssl) {
        c->ssl->no_send_shutdown = 1;
    }

    hlv_log_error(HLV_LOG_INFO, c->log, err,
                  "client prematurely closed connection");

    hlv_http_finalize_request(r, HLV_HTTP_CLIENT_CLOSED_REQUEST);
}


// Frees the request and keeps its connection. Bytes beyond the request already in the buffer start
// the next one right away; otherwise the connection gives its memory back and waits in
// hlv_http_keepalive_handler(). b is noted before the request is freed, because header_in goes
// with it, while the buffer itself belongs to the connection.
static void
hlv_http_set_keepalive(hlv_http_request_t *r)
{
    hlv_buf_t                 *b, *f;
    hlv_chain_t               *cl, *ln;
    hlv_event_t               *rev, *wev;
    hlv_connection_t          *c;
    hlv_http_connection_t     *hc;
    hlv_http_core_loc_conf_t  *clcf;

    c = r->connection;
    rev = c->read;

    clcf = hlv_http_core_loc_conf(r);

    c->log->action = (char *) "closing request";

    hc = r->http_connection;
    b = r->header_in;

    if (b->pos < b->last) {

        /* the pipelined request */

        if (b != c->buffer) {

            /*
             * the large header buffers are still busy by the pipelined
             * request; keep only the one that holds it
             */

            for (cl = hc->busy; cl; /* void */) {
                ln = cl;
                cl = cl->next;

                // Only the link of the buffer in use is released, not the buffer; a new link for
                // it is made after the loop. The other buffers are emptied and moved to the free
                // list for the next long header.
                if (ln->buf == b) {
                    hlv_free_chain(c->pool, ln);
                    continue;
                }

                f = ln->buf;
                f->pos = f->start;
                f->last = f->start;

                ln->next = hc->free;
                hc->free = ln;
            }

            cl = hlv_alloc_chain_link(c->pool);
            if (cl == NULL) {
                hlv_http_close_request(r, 0);
                return;
            }

            cl->buf = b;
            cl->next = NULL;

            hc->busy = cl;
            hc->nbusy = 1;
        }
    }

    /* guard against recursive call from hlv_http_finalize_connection() */
    r->keepalive = 0;

    hlv_http_free_request(r, 0);

    // Back to the state without a request, which hlv_http_create_request() and the keep-alive
    // handler expect.
    c->data = hc;

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }

    wev = c->write;
    wev->handler = hlv_http_empty_handler;

    if (b->pos < b->last) {

        c->log->action = (char *) "reading client pipelined request line";

        r = hlv_http_create_request(c);
        if (r == NULL) {
            hlv_http_close_connection(c);
            return;
        }

        r->pipeline = 1;

        c->data = r;

        hlv_unfinished_connection(c, 1);

        // sent counts the bytes of one response. destroyed was set when the old request was freed,
        // and left so it would make hlv_http_run_posted_requests() return without running anything
        // for the new one.
        c->sent = 0;
        c->destroyed = 0;

        if (rev->timer_set) {
            hlv_del_timer(rev);
        }

        // Posted and not called, as a long series of pipelined requests would otherwise nest on
        // the stack and keep other connections waiting.
        rev->handler = hlv_http_process_request_line;
        hlv_post_event(rev, &hlv_posted_events);
        return;
    }

    /*
     * an idle keep-alive connection keeps no buffers: they are bigger
     * than the pool's small allocations, so each goes back on its own
     */

    b = c->buffer;

    if (hlv_http_header_buf_put(c, b->start, b->end - b->start)) {

        /*
         * the special note for hlv_http_keepalive_handler() that
         * c->buffer's memory was freed
         */

        b->pos = NULL;

    } else {
        b->pos = b->start;
        b->last = b->start;
    }

    if (hc->free) {
        for (cl = hc->free; cl; /* void */) {
            ln = cl;
            cl = cl->next;
            hlv_pfree(c->pool, ln->buf->start);
            hlv_free_chain(c->pool, ln);
        }

        hc->free = NULL;
    }

    if (hc->busy) {
        for (cl = hc->busy; cl; /* void */) {
            ln = cl;
            cl = cl->next;
            hlv_pfree(c->pool, ln->buf->start);
            hlv_free_chain(c->pool, ln);
        }

        hc->busy = NULL;
        hc->nbusy = 0;
    }

    if (c->ssl) {
        hlv_ssl_free_buffer(c);
    }

    rev->handler = hlv_http_keepalive_handler;

    // An idle socket is nearly always writable, so a level-triggered method would wake the worker
    // for it without end.
    if (wev->active && (hlv_event_flags & HLV_USE_LEVEL_EVENT)) {
        if (hlv_del_event(wev, HLV_WRITE_EVENT, 0) != HLV_OK) {
            hlv_http_close_connection(c);
            return;
        }
    }

    c->log->action = (char *) "keepalive";

    // A corked socket may hold back the last partial segment of the response; removing the cork
    // sends it.
    if (c->tcp_nopush == HLV_TCP_NOPUSH_SET) {
        if (hlv_tcp_push(c->fd) == -1) {
            hlv_connection_error(c, hlv_socket_errno,
                                 "setsockopt(!TCP_CORK) failed");
            hlv_http_close_connection(c);
            return;
        }

        c->tcp_nopush = HLV_TCP_NOPUSH_UNSET;
    }

    /*
     * even just uncorked: under Nagle the pushed tail of a response would
     * wait for the client's delayed ACK of what went before it
     */

    if (clcf->tcp_nodelay && hlv_tcp_nodelay(c) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }

    c->idle = 1;

    // In a worker that is exiting, the usual timer is set first and then cut down to the shorter
    // wait, and the connection is not offered for reuse.
    if (hlv_exiting) {
        hlv_add_timer(rev, clcf->keepalive_timeout);
        hlv_http_keepalive_last_request(c, clcf->lingering_timeout);

    } else {
        hlv_reusable_connection(c, 1);
        hlv_add_timer(rev, clcf->keepalive_timeout);
    }

    // The next request may have arrived before the connection became idle, and no further event
    // need follow for it.
    if (rev->ready) {
        hlv_post_event(rev, &hlv_posted_events);
    }
}


/*
 * A worker that shuts down gracefully closes no kept-alive connection
 * under a client that is sending, or about to send, its next request: a
 * client that does not retry would lose it.  The connection waits for
 * that one request at most lingering_timeout, answers it with
 * "Connection: close" and closes.  It is no longer reusable, so nothing
 * but its timer, the client or the shutdown timer ends the wait.
 */

static void
hlv_http_keepalive_last_request(hlv_connection_t *c, hlv_msec_t timeout)
{
    hlv_event_t  *rev;

    rev = c->read;

    c->close = 0;
    hlv_reusable_connection(c, 0);

    // The wait is shortened if need be and not extended: with 2000 ms left and a timeout of 5000
    // the timer stays. The signed difference gives the right answer even when the millisecond
    // counter has wrapped round.
    if (!rev->timer_set
        || (hlv_msec_int_t) (rev->timer.key - hlv_current_msec)
           > (hlv_msec_int_t) timeout)
    {
        hlv_add_timer(rev, timeout);
    }
}


static void
hlv_http_keepalive_handler(hlv_event_t *rev)
{
    size_t                  size;
    ssize_t                 n;
    hlv_buf_t              *b;
    hlv_connection_t       *c;
    hlv_http_connection_t  *hc;

    c = (hlv_connection_t *) rev->data;

    if (c->close && !c->error && !rev->timedout && hlv_exiting) {

        /* the graceful shutdown: a request already received, or one on
         * its way, is still answered */

        hc = (hlv_http_connection_t *) c->data;
        hlv_http_keepalive_last_request(
            c, hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
                   hc->conf_ctx, hlv_http_core_module)->lingering_timeout);
    }

    // In the graceful case above hlv_http_keepalive_last_request() has cleared c->close, so such a
    // connection passes this test and is read once more.
    if (rev->timedout || c->close) {
        hlv_http_close_connection(c);
        return;
    }

    // start and end give the size even when the memory itself has been returned; until they are
    // set again below they are only subtracted, not followed.
    b = c->buffer;
    size = b->end - b->start;

    if (b->pos == NULL) {

        /*
         * the buffer's memory went back to the pool when the connection
         * became idle: take the same size again
         */

        b->pos = hlv_http_header_buf_get(c, size);
        if (b->pos == NULL) {
            hlv_http_close_connection(c);
            return;
        }

        b->start = b->pos;
        b->last = b->pos;
        b->end = b->pos + size;
    }

    /* some browsers end an idle connection with a reset: not worth a line */

    c->log_error = HLV_ERROR_IGNORE_ECONNRESET;
    // Cleared because the message for a closed connection prints the error number, and a read that
    // returns 0 does not set it.
    hlv_set_socket_errno(0);

    n = c->recv(c, b->last, size);
    c->log_error = HLV_ERROR_INFO;

    if (n == HLV_AGAIN) {
        if (hlv_handle_read_event(rev, 0) != HLV_OK) {
            hlv_http_close_connection(c);
            return;
        }

        /* an idle connection holds no buffer memory while it waits */

        if (hlv_http_header_buf_put(c, b->start, size)) {

            /* pos == NULL: taken again on the next read */

            b->pos = NULL;
        }

        return;
    }

    if (n == HLV_ERROR) {
        hlv_http_close_connection(c);
        return;
    }

    // The log handler is switched off for the message below, which names the client itself; the
    // handler would name it a second time.
    c->log->handler = NULL;

    if (n == 0) {
        hlv_log_error(HLV_LOG_INFO, c->log, hlv_socket_errno,
                      "client %V closed keepalive connection", &c->addr_text);
        hlv_http_close_connection(c);
        return;
    }

    b->last += n;

    c->log->handler = hlv_http_log_error;
    c->log->action = (char *) "reading client request line";

    c->idle = 0;
    hlv_unfinished_connection(c, 1);

    c->data = hlv_http_create_request(c);
    if (c->data == NULL) {
        hlv_http_close_connection(c);
        return;
    }

    c->sent = 0;
    c->destroyed = 0;

    // Ends the keep-alive wait. hlv_http_read_request_header() starts client_header_timeout when
    // it has to wait for the rest of the header.
    hlv_del_timer(rev);

    rev->handler = hlv_http_process_request_line;
    hlv_http_process_request_line(rev);
}


// Shuts only the sending side, so the client sees the end of the response while its remaining data
// is read and dropped. It takes a connection because it also serves as c->ssl->handler: when the
// TLS shutdown has to wait, the function runs again from the top and finds the deadline already
// set, so the time is not extended.
static void
hlv_http_set_lingering_close(hlv_connection_t *c)
{
    hlv_event_t               *rev, *wev;
    hlv_http_request_t        *r;
    hlv_http_core_loc_conf_t  *clcf;

    r = (hlv_http_request_t *) c->data;

    clcf = hlv_http_core_loc_conf(r);

    if (r->lingering_time == 0) {
        r->lingering_time = hlv_time() + (time_t) (clcf->lingering_time / 1000);
    }

    if (c->ssl) {
        hlv_int_t  rc;

        /* the lingering reads still go through TLS */

        c->ssl->shutdown_without_free = 1;

        rc = hlv_ssl_shutdown(c);

        if (rc == HLV_ERROR) {
            hlv_http_close_request(r, 0);
            return;
        }

        if (rc == HLV_AGAIN) {
            c->ssl->handler = hlv_http_set_lingering_close;
            return;
        }
    }

    rev = c->read;
    rev->handler = hlv_http_lingering_close_handler;

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        hlv_http_close_request(r, 0);
        return;
    }

    wev = c->write;
    wev->handler = hlv_http_empty_handler;

    if (wev->active && (hlv_event_flags & HLV_USE_LEVEL_EVENT)) {
        if (hlv_del_event(wev, HLV_WRITE_EVENT, 0) != HLV_OK) {
            hlv_http_close_request(r, 0);
            return;
        }
    }

    if (hlv_shutdown_socket(c->fd, HLV_WRITE_SHUTDOWN) == -1) {
        hlv_connection_error(c, hlv_socket_errno,
                             hlv_shutdown_socket_n " failed");
        hlv_http_close_request(r, 0);
        return;
    }

    // A mark to close left from before would end the lingering at its first event. The connection
    // becomes reusable, so it can still be given up when connections run short.
    c->close = 0;
    hlv_reusable_connection(c, 1);

    hlv_add_timer(rev, clcf->lingering_timeout);

    if (rev->ready) {
        hlv_http_lingering_close_handler(rev);
    }
}


static void
hlv_http_lingering_close_handler(hlv_event_t *rev)
{
    ssize_t                    n;
    hlv_msec_t                 timer;
    hlv_connection_t          *c;
    hlv_http_request_t        *r;
    hlv_http_core_loc_conf_t  *clcf;
    u_char                     buffer[HLV_HTTP_LINGERING_BUFFER_SIZE];

    c = (hlv_connection_t *) rev->data;
    r = (hlv_http_request_t *) c->data;

    if (rev->timedout || c->close) {
        hlv_http_close_request(r, 0);
        return;
    }

    // The signed view makes a deadline that has passed negative instead of a huge unsigned number.
    timer = (hlv_msec_t) r->lingering_time - (hlv_msec_t) hlv_time();
    if ((hlv_msec_int_t) timer <= 0) {
        hlv_http_close_request(r, 0);
        return;
    }

    do {
        n = c->recv(c, buffer, HLV_HTTP_LINGERING_BUFFER_SIZE);

        if (n == HLV_AGAIN) {
            break;
        }

        if (n == HLV_ERROR || n == 0) {
            hlv_http_close_request(r, 0);
            return;
        }

    } while (rev->ready);

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        hlv_http_close_request(r, 0);
        return;
    }

    clcf = hlv_http_core_loc_conf(r);

    // Two limits apply: the deadline for all of the lingering, in seconds, and lingering_timeout
    // for the next piece of data, in milliseconds. With 3 seconds left and a timeout of 5000, the
    // timer is set to 3000.
    timer *= 1000;

    if (timer > clcf->lingering_timeout) {
        timer = clcf->lingering_timeout;
    }

    hlv_add_timer(rev, timer);
}


// For an event that has to have a handler while there is nothing to do, such as a write event on
// an idle connection.
void
hlv_http_empty_handler(hlv_event_t *wev)
{
    (void) wev;
}


void
hlv_http_request_empty_handler(hlv_http_request_t *r)
{
    (void) r;
}


// Sends a buffer without data that carries only flags down the filters. last_buf ends the whole
// response, so only the main request sets it, and not while its post_action runs. A subrequest
// marks just the end of its own chain.
hlv_int_t
hlv_http_send_special(hlv_http_request_t *r, hlv_uint_t flags)
{
    hlv_buf_t    *b;
    hlv_chain_t   out;

    b = hlv_calloc_buf(r->pool);
    if (b == NULL) {
        return HLV_ERROR;
    }

    if (flags & HLV_HTTP_LAST) {

        if (r == r->main && !r->post_action) {
            b->last_buf = 1;

        } else {
            b->sync = 1;
            b->last_in_chain = 1;
        }
    }

    if (flags & HLV_HTTP_FLUSH) {
        b->flush = 1;
    }

    out.buf = b;
    out.next = NULL;

    return hlv_http_output_filter(r, &out);
}


// Sends a finished request through the location named by post_action: a value starting with "/" is
// a uri, anything else a named location. HLV_OK means that the request lives on and the caller
// must leave it alone. The check of uri_changes stops post actions that lead to one another.
static hlv_int_t
hlv_http_post_action(hlv_http_request_t *r)
{
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_http_core_loc_conf(r);

    if (clcf->post_action.data == NULL) {
        return HLV_DECLINED;
    }

    if (r->post_action && r->uri_changes == 0) {
        return HLV_DECLINED;
    }

    r->main->count--;

    // The client already has its response. HTTP/0.9 knows no response header and header_only
    // leaves out the body, so this second pass adds nothing to it.
    r->http_version = HLV_HTTP_VERSION_9;
    r->header_only = 1;
    r->post_action = 1;

    r->read_event_handler = hlv_http_block_reading;

    if (clcf->post_action.data[0] == '/') {
        hlv_http_internal_redirect(r, &clcf->post_action, NULL);

    } else {
        hlv_http_named_location(r, &clcf->post_action);
    }

    return HLV_OK;
}


// Drops one reference of the main request, whichever of its requests was passed. At zero, and with
// nothing blocked, the request is freed before the connection, because its cleanup and logging
// still use that. A request on a stream closes the stream only and leaves the client's connection
// to the others.
void
hlv_http_close_request(hlv_http_request_t *r, hlv_int_t rc)
{
    hlv_connection_t  *c;

    r = r->main;
    c = r->connection;

    if (r->count == 0) {
        hlv_log_error(HLV_LOG_ALERT, c->log, 0, "http request count is zero");
    }

    r->count--;

    if (r->count || r->blocked) {
        return;
    }

    if (r->stream) {
        hlv_http_v2_close_stream(r->stream, rc);
        return;
    }

    hlv_http_free_request(r, rc);
    hlv_http_close_connection(c);
}


// Runs the cleanup handlers, writes the access log and gives the pool back, in that order, since
// the log reads strings that live in the pool. The connection is left open, which is what
// keep-alive and hlv_http_ssl_certificate() rely on. A pool that is already NULL shows a second
// call and is only reported.
void
hlv_http_free_request(hlv_http_request_t *r, hlv_int_t rc)
{
    hlv_log_t                 *log;
    hlv_pool_t                *pool;
    struct linger              linger;
    hlv_http_cleanup_t        *cln;
    hlv_http_log_ctx_t        *ctx;
    hlv_http_core_loc_conf_t  *clcf;

    log = r->connection->log;

    if (r->pool == NULL) {
        hlv_log_error(HLV_LOG_ALERT, log, 0, "http request already closed");
        return;
    }

    cln = r->cleanup;
    r->cleanup = NULL;

    while (cln) {
        if (cln->handler) {
            cln->handler(cln->data);
        }

        cln = cln->next;
    }

    if (rc > 0 && (r->headers_out.status == 0 || r->connection->sent == 0)) {
        r->headers_out.status = rc;
    }

    if (!r->logged) {
        log->action = (char *) "logging request";

        hlv_http_log_request(r);
    }

    log->action = (char *) "closing request";

    /* a timed-out stream must not reset the socket its siblings share */
    if (r->connection->timedout && r->stream == NULL) {
        clcf = hlv_http_core_loc_conf(r);

        if (clcf->reset_timedout_connection) {
            // Lingering switched on with a time of 0 makes the close send a reset and discard
            // unsent data. The kernel then does not keep the socket around for a client that has
            // stopped answering.
            linger.l_onoff = 1;
            linger.l_linger = 0;

            if (setsockopt(r->connection->fd, SOL_SOCKET, SO_LINGER,
                           (const void *) &linger, sizeof(struct linger)) == -1)
            {
                hlv_log_error(HLV_LOG_ALERT, log, hlv_socket_errno,
                              "setsockopt(SO_LINGER) failed");
            }
        }
    }

    /* the various request strings were allocated from r->pool */
    ctx = (hlv_http_log_ctx_t *) log->data;
    ctx->request = NULL;

    r->request_line.len = 0;

    r->connection->destroyed = 1;

    /*
     * Setting r->pool to NULL will increase probability to catch double close
     * of request since the request object is allocated from its own pool.
     */

    pool = r->pool;
    r->pool = NULL;

    // The request itself lies in this pool, so r must not be touched from here on.
    hlv_pool_keep(&hlv_http_request_pools, pool);
}


// Calls the handlers of the log phase one after another and ignores their results, so one that
// fails does not keep the others from writing.
static void
hlv_http_log_request(hlv_http_request_t *r)
{
    hlv_uint_t                  i, n;
    hlv_http_handler_pt        *log_handler;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
               r, hlv_http_core_module);

    log_handler = (hlv_http_handler_pt *)
                      cmcf->phases[HLV_HTTP_LOG_PHASE].handlers.elts;
    n = cmcf->phases[HLV_HTTP_LOG_PHASE].handlers.nelts;

    for (i = 0; i < n; i++) {
        log_handler[i](r);
    }
}


// Closes a connection whose request, if any, has been freed. A TLS shutdown that has to wait calls
// this function again from the top when it can go on. The pool's address is noted first, as c may
// not be used once hlv_close_connection() has given it back, and the pool goes last because the
// connection's own data lies in it.
void
hlv_http_close_connection(hlv_connection_t *c)
{
    hlv_pool_t  *pool;

    if (c->ssl && hlv_ssl_shutdown(c) == HLV_AGAIN) {
        c->ssl->handler = hlv_http_close_connection;
        return;
    }

    c->destroyed = 1;

    pool = c->pool;

    hlv_close_connection(c);

    hlv_destroy_pool(pool);
}


// Adds the circumstances to an error line: the action, the client, and then the details from the
// request's own handler, or the listening address when there is no request. Each step moves the
// position and reduces len, so the text ends where the line does.
static u_char *
hlv_http_log_error(hlv_log_t *log, u_char *buf, size_t len)
{
    u_char              *p;
    hlv_http_request_t  *r;
    hlv_http_log_ctx_t  *ctx;

    if (log->action) {
        p = hlv_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    ctx = (hlv_http_log_ctx_t *) log->data;

    p = hlv_snprintf(buf, len, ", client: %V", &ctx->connection->addr_text);
    len -= p - buf;

    r = ctx->request;

    if (r) {
        return r->log_handler(r, ctx->current_request, p, len);

    } else {
        p = hlv_snprintf(p, len, ", server: %V",
                         &ctx->connection->listening->addr_text);
    }

    return p;
}


// r is the request entered in the log context and sr the one being worked on. The server, request
// line, host and referrer come from r, while the upstream comes from sr, as a subrequest has its
// own.
static u_char *
hlv_http_log_error_handler(hlv_http_request_t *r, hlv_http_request_t *sr,
    u_char *buf, size_t len)
{
    char                      *uri_separator;
    hlv_http_upstream_t       *u;
    u_char                    *p;
    hlv_http_core_srv_conf_t  *cscf;

    cscf = hlv_http_core_srv_conf(r);

    p = hlv_snprintf(buf, len, ", server: %V", &cscf->server_name);
    len -= p - buf;
    buf = p;

    // The request line is not set while it is still being parsed or after it proved wrong. What
    // has been received up to the first line end is shown instead, and kept for later messages.
    if (r->request_line.data == NULL && r->request_start) {
        for (p = r->request_start; p < r->header_in->last; p++) {
            if (*p == CR || *p == LF) {
                break;
            }
        }

        r->request_line.len = p - r->request_start;
        r->request_line.data = r->request_start;
    }

    if (r->request_line.len) {
        p = hlv_snprintf(buf, len, ", request: \"%V\"", &r->request_line);
        len -= p - buf;
        buf = p;
    }

    if (r != sr) {
        p = hlv_snprintf(buf, len, ", subrequest: \"%V\"", &sr->uri);
        len -= p - buf;
        buf = p;
    }

    u = sr->upstream;

    if (u && u->peer.name) {

        uri_separator = (char *) "";

        // The name of a Unix socket is a path, so a ":" is put between it and the uri, which
        // starts with a path as well.
        if (u->peer.sockaddr && u->peer.sockaddr->sa_family == AF_UNIX) {
            uri_separator = (char *) ":";
        }

        p = hlv_snprintf(buf, len, ", upstream: \"%V%V%s%V\"",
                         &u->schema, u->peer.name,
                         uri_separator, &u->uri);
        len -= p - buf;
        buf = p;
    }

    if (r->headers_in.host) {
        p = hlv_snprintf(buf, len, ", host: \"%V\"",
                         &r->headers_in.host->value);
        len -= p - buf;
        buf = p;
    }

    if (r->headers_in.referer) {
        p = hlv_snprintf(buf, len, ", referrer: \"%V\"",
                         &r->headers_in.referer->value);
        buf = p;
    }

    return buf;
}
