/*
 * Runs one TLS connection per hlv_test_tls_serve() call, with a blocking client in its own thread
 * and a non-blocking server side on the caller's event loop. The server's state is reached through
 * c->data: the handshake handler records what the getters return and hands over to the read
 * handler, which ends in a shutdown. Closing the connection sets done, which stops the loop; then
 * the thread is joined and the pool destroyed. The client reports through a result of its own, and
 * hlv_test_pki supplies the key and certificate files.
 */
#ifndef HLV_TEST_TLS_H_INCLUDED_
#define HLV_TEST_TLS_H_INCLUDED_

/*
 * TLS over loopback: certificates made with the openssl tool once per test
 * run, a client written directly against the library that runs in its own
 * thread, and a server connection driven by the real event loop, whose
 * handlers read a line, answer "pong" and shut TLS down.
 */

#include "hlv_test_event.h"

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>


struct hlv_test_pki {
    std::string  dir;
    /* Empty when all steps worked, otherwise the first command that failed; check it before
       relying on the files. */
    std::string  error;

    std::string
    path(const std::string &name) const
    {
        return dir + "/" + name;
    }

    static const hlv_test_pki &
    get()
    {
        /* A function-local static, so make() runs on the first call and later calls share the same
           directory. */
        static hlv_test_pki  pki = make();
        return pki;
    }

    static hlv_test_pki
    make()
    {
        hlv_test_pki  p;
        char          tmpl[] = "/tmp/hlv_test_pki_XXXXXX";

        p.dir = mkdtemp(tmpl);

        /* Static because a lambda without captures cannot reach p. It is built before atexit() is
           called, so at exit the handler runs first and the string is destroyed after it. */
        static std::string  made = p.dir;
        atexit([] {
            (void) !system(("rm -rf '" + made + "'").c_str());
        });

        /* the system policy must not decide what the tests may use */
        std::ofstream(p.dir + "/openssl.cnf") << "# empty\n";
        /* Set before the steps below so that each openssl command inherits it. */
        setenv("OPENSSL_CONF", (p.dir + "/openssl.cnf").c_str(), 1);

        const std::string  ec = " -newkey ec -pkeyopt "
                                "ec_paramgen_curve:prime256v1 -nodes ";
        std::string  d = p.dir + "/";

        /* Written ahead of the steps because signing srv.crt reads it. */
        std::ofstream(d + "srv.ext")
            << "subjectAltName=DNS:localhost,DNS:example.com\n";

        /* Order matters: the CA comes first because later steps sign with it, and each request
           precedes its certificate. cli.crt and cli1.crt come from one request, so both go with
           cli.key and differ in serial number and lifetime. self.crt and other.crt are self-signed
           and do not chain to the CA. */
        const std::vector<std::string>  steps = {
            "openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d
                + "ca.crt -days 3 -subj '/CN=Test CA'",
            "openssl req" + ec + "-keyout " + d + "srv.key -out " + d
                + "srv.csr -subj '/CN=localhost'",
            "openssl x509 -req -in " + d + "srv.csr -CA " + d + "ca.crt"
                " -CAkey " + d + "ca.key -CAcreateserial -out " + d
                + "srv.crt -days 3 -extfile " + d + "srv.ext",
            "openssl req" + ec + "-keyout " + d + "cli.key -out " + d
                + "cli.csr -subj '/C=XX/O=Test/CN=client'",
            "openssl x509 -req -in " + d + "cli.csr -CA " + d + "ca.crt"
                " -CAkey " + d + "ca.key -set_serial 0x1234ABCD -out " + d
                + "cli.crt -days 3",
            "openssl x509 -req -in " + d + "cli.csr -CA " + d + "ca.crt"
                " -CAkey " + d + "ca.key -set_serial 2 -out " + d
                + "cli1.crt -days 1",
            "openssl req -x509" + ec + "-keyout " + d + "self.key -out " + d
                + "self.crt -days 3 -subj '/CN=stranger'",
            "openssl req -x509" + ec + "-keyout " + d + "other.key -out " + d
                + "other.crt -days 3 -subj '/CN=other'",
            "openssl pkey -in " + d + "srv.key -aes256 -passout pass:secret2"
                " -out " + d + "srv_enc.key",
        };

        for (auto &cmd : steps) {
            /* Later steps may need the output of earlier ones, so the first failure ends the run. */
            if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
                p.error = "failed: " + cmd;
                break;
            }
        }

        return p;
    }
};


/* what the client does and what it saw */

struct hlv_test_client_opts {
    /* 0 leaves that end of the version range to the library. */
    int           max_version = 0;
    int           min_version = 0;
    const char   *sni = nullptr;
    /* When cert is set, key must be set too, since both are loaded together. */
    const char   *cert = nullptr;
    const char   *key = nullptr;
    /* Each name follows its length byte: "h2" is the bytes 2, 'h', '2', with alpn_len 3. */
    const char   *alpn = nullptr;        /* wire format */
    size_t        alpn_len = 0;
    /* Offered for resumption; the caller keeps its own reference and still has to free it. */
    SSL_SESSION  *session = nullptr;
    std::string   early;
    /* The newline matters: the server's read handler answers once it has seen one. */
    std::string   send = "ping\n";
    bool          tickets = true;

    /* stop after connecting, before any TLS byte */
    bool          close_at_once = false;

    /* plain bytes instead of a handshake */
    std::string   raw;
};

/* The defaults remain when the connection is refused, when close_at_once or raw is used, and when
   the handshake fails. connected therefore speaks of TLS, not of TCP. */
struct hlv_test_client_result {
    bool          connected = false;
    bool          reused = false;
    int           early_status = -1;
    std::string   version;
    std::string   reply;
    /* An owned reference: the receiver of the result releases it with SSL_SESSION_free(). */
    SSL_SESSION  *session = nullptr;
    std::string   ticket;
};


static inline hlv_test_client_result
hlv_test_tls_client(int port, const hlv_test_client_opts &o)
{
    hlv_test_client_result  r;
    int                     fd;
    struct sockaddr_in      sin{};

    fd = socket(AF_INET, SOCK_STREAM, 0);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    if (connect(fd, (struct sockaddr *) &sin, sizeof(sin)) != 0) {
        close(fd);
        return r;
    }

    /* Limits each blocking read to five seconds, so a silent server cannot hold up the thread, and
       the join() that waits for it, for ever. */
    struct timeval  tv = { 5, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    if (o.close_at_once) {
        close(fd);
        return r;
    }

    if (!o.raw.empty()) {
        char  buf[512];

        (void) !write(fd, o.raw.data(), o.raw.size());
        /* Waits for the server to close or for the timeout; closing at once could reset the
           connection before the server has dealt with the bytes. */
        while (read(fd, buf, sizeof(buf)) > 0) { /* void */ }
        close(fd);
        return r;
    }

    SSL_CTX  *ctx = SSL_CTX_new(TLS_client_method());

    SSL_CTX_set_min_proto_version(ctx, o.min_version);
    SSL_CTX_set_max_proto_version(ctx, o.max_version);
    /* a session in the client's own cache is spoilt when that is freed */
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    if (!o.tickets) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }

    if (o.cert) {
        SSL_CTX_use_certificate_file(ctx, o.cert, SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, o.key, SSL_FILETYPE_PEM);
    }

    SSL  *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);

    if (o.sni) {
        SSL_set_tlsext_host_name(ssl, o.sni);
    }

    if (o.alpn) {
        SSL_set_alpn_protos(ssl, (const u_char *) o.alpn, o.alpn_len);
    }

    if (o.session) {
        SSL_set_session(ssl, o.session);
    }

    /* Early data has to be written before SSL_connect(), which then completes the handshake begun
       here. */
    if (!o.early.empty()) {
        size_t  written = 0;

        SSL_write_early_data(ssl, o.early.data(), o.early.size(), &written);
    }

    if (SSL_connect(ssl) == 1) {
        char  buf[1024];
        int   n;

        r.connected = true;
        r.version = SSL_get_version(ssl);

        /* To let early data alone carry the line, the caller empties send; with its default,
           "ping\n" is sent again after the handshake. */
        if (o.early.empty() || !o.send.empty()) {
            SSL_write(ssl, o.send.data(), (int) o.send.size());
        }

        /* The reply may arrive in pieces, so reading goes on to the newline, the end of the
           connection or the timeout. */
        while (r.reply.find('\n') == std::string::npos
               && (n = SSL_read(ssl, buf, sizeof(buf))) > 0)
        {
            r.reply.append(buf, n);
        }

        r.reused = SSL_session_reused(ssl);
        r.early_status = SSL_get_early_data_status(ssl);
        /* Taken after the reply because TLS 1.3 tickets arrive after the handshake and are
           processed by SSL_read(). The added reference lets the session outlive ssl. */
        r.session = SSL_get1_session(ssl);

        if (r.session && SSL_SESSION_has_ticket(r.session)) {
            const u_char  *t;
            size_t         len;

            /* t points into the session, so the bytes are copied, by length since a ticket is
               binary. */
            SSL_SESSION_get0_ticket(r.session, &t, &len);
            r.ticket.assign((const char *) t, len);
        }

        /* Sends the closing alert, then reads on so that the server's side of the shutdown can
           finish before the socket goes away. */
        SSL_shutdown(ssl);

        while (SSL_read(ssl, buf, sizeof(buf)) > 0) { /* void */ }
    }

    /* SSL_free() does not close a descriptor given by SSL_set_fd(), hence the separate close(). */
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);

    return r;
}


/* a server connection and what its handlers saw */

struct hlv_test_tls_conn {
    hlv_connection_t  *c = nullptr;
    hlv_pool_t        *pool = nullptr;
    /* The flag hlv_test_run_until() watches; it is set on success and failure alike. */
    bool               done = false;
    bool               handshaked = false;
    bool               failed = false;
    /* Once set, the connection must not be touched again, though the pool still has to be
       destroyed. */
    bool               closed = false;
    std::string        got;
    /* HLV_AGAIN while the shutdown waits for the client, then replaced by its final result. */
    hlv_int_t          shutdown_rc = HLV_OK;

    /* the getters' results once the handshake handler runs */
    std::map<std::string, std::string>  vars;
    bool               have_vars = false;

    /* Optional; runs after the getters and before the first read, and must be set before
       hlv_test_tls_serve() is called. */
    std::function<void(hlv_connection_t *)>  on_handshake;
};


typedef hlv_int_t (*hlv_test_getter_pt)(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);

static inline void
hlv_test_tls_collect(hlv_test_tls_conn *t)
{
    static const std::pair<const char *, hlv_test_getter_pt>  pool_getters[] = {
        { "ciphers", hlv_ssl_get_ciphers },
        { "curve", hlv_ssl_get_curve },
        { "curves", hlv_ssl_get_curves },
        { "session_id", hlv_ssl_get_session_id },
        { "session_reused", hlv_ssl_get_session_reused },
        { "early_data", hlv_ssl_get_early_data },
        { "server_name", hlv_ssl_get_server_name },
        { "alpn", hlv_ssl_get_alpn_protocol },
        { "raw_cert", hlv_ssl_get_raw_certificate },
        { "cert", hlv_ssl_get_certificate },
        { "escaped_cert", hlv_ssl_get_escaped_certificate },
        { "s_dn", hlv_ssl_get_subject_dn },
        { "i_dn", hlv_ssl_get_issuer_dn },
        { "s_dn_legacy", hlv_ssl_get_subject_dn_legacy },
        { "i_dn_legacy", hlv_ssl_get_issuer_dn_legacy },
        { "serial", hlv_ssl_get_serial_number },
        { "fingerprint", hlv_ssl_get_fingerprint },
        { "verify", hlv_ssl_get_client_verify },
        { "v_start", hlv_ssl_get_client_v_start },
        { "v_end", hlv_ssl_get_client_v_end },
        { "v_remain", hlv_ssl_get_client_v_remain },
    };

    hlv_connection_t  *c = t->c;
    hlv_str_t          s;

    /* These two take no pool, and their results are read up to a terminating zero, not by len. */
    hlv_ssl_get_protocol(c, NULL, &s);
    t->vars["protocol"] = (char *) s.data;
    hlv_ssl_get_cipher_name(c, NULL, &s);
    t->vars["cipher"] = (char *) s.data;

    for (auto &g : pool_getters) {
        /* Cleared so that no value carries over from the previous getter. A getter with nothing to
           report is still expected to return HLV_OK. */
        s.len = 0;
        s.data = NULL;
        EXPECT_EQ(g.second(c, c->pool, &s), HLV_OK) << g.first;
        t->vars[g.first] = std::string((char *) s.data, s.len);
    }

    t->have_vars = true;
}


/* as an owner does once TLS is over: the connection is closed at once */

static inline void
hlv_test_tls_closed(hlv_connection_t *c)
{
    /* Fetched before the close, because c must not be read afterwards. The timer goes first too,
       so that it cannot fire for a closed connection. */
    auto  *t = (hlv_test_tls_conn *) c->data;

    if (c->read->timer_set) {
        hlv_event_del_timer(c->read);
    }

    hlv_close_connection(c);

    t->closed = true;
    t->done = true;
}


static void
hlv_test_tls_shutdown_done(hlv_connection_t *c)
{
    auto  *t = (hlv_test_tls_conn *) c->data;

    /* Reached when a shutdown that had returned HLV_AGAIN ends; running out of time counts as an
       error. */
    t->shutdown_rc = c->timedout ? HLV_ERROR : HLV_OK;
    hlv_test_tls_closed(c);
}


static inline void
hlv_test_tls_finish(hlv_connection_t *c)
{
    auto  *t = (hlv_test_tls_conn *) c->data;

    if (c->ssl) {
        /* Set before the shutdown starts, because on HLV_AGAIN this function returns and leaves
           the close to that handler. With another result the close happens below, so each path
           closes once. */
        c->ssl->handler = hlv_test_tls_shutdown_done;

        t->shutdown_rc = hlv_ssl_shutdown(c);

        if (t->shutdown_rc == HLV_AGAIN) {
            return;
        }
    }

    hlv_test_tls_closed(c);
}


/* Fills the handler slot of events that need no action: the write event after the handshake, and
   the guard timer. */
static void
hlv_test_tls_nothing(hlv_event_t *ev)
{
    (void) ev;
}


static void
hlv_test_tls_read(hlv_event_t *rev)
{
    hlv_connection_t  *c = (hlv_connection_t *) rev->data;
    auto              *t = (hlv_test_tls_conn *) c->data;
    u_char             buf[256];
    ssize_t            n;

    for ( ;; ) {
        n = c->recv(c, buf, sizeof(buf));

        if (n > 0) {
            t->got.append((char *) buf, n);

            /* The line may span several reads, so the search covers all that has been gathered.
               After the finish, c may already be closed, so the handler returns without touching
               it. */
            if (t->got.find('\n') != std::string::npos) {
                EXPECT_EQ(c->send(c, (u_char *) "pong\n", 5), 5);
                hlv_test_tls_finish(c);
                return;
            }

            continue;
        }

        /* Nothing more to read for now: the event is armed again and the loop calls this handler
           later. End of file and errors fall through to the finish. */
        if (n == HLV_AGAIN) {
            EXPECT_EQ(hlv_handle_read_event(rev, 0), HLV_OK);
            return;
        }

        hlv_test_tls_finish(c);
        return;
    }
}


static void
hlv_test_tls_handshaked(hlv_connection_t *c)
{
    auto  *t = (hlv_test_tls_conn *) c->data;

    /* A failed handshake goes through the finish as well, since that is what leads to done and
       ends the loop. */
    if (c->read->timedout || !c->ssl->handshaked) {
        t->failed = true;
        hlv_test_tls_finish(c);
        return;
    }

    t->handshaked = true;

    hlv_test_tls_collect(t);

    if (t->on_handshake) {
        t->on_handshake(c);
    }

    c->read->handler = hlv_test_tls_read;
    c->write->handler = hlv_test_tls_nothing;

    /* Called directly because the client's line may already sit in the library's buffer, in which
       case no new socket event would announce it. */
    hlv_test_tls_read(c->read);
}


/* a listening loopback socket on a free port */

static inline int
hlv_test_listen(int *port)
{
    int                 fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in  sin{};
    socklen_t           len = sizeof(sin);

    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    /* The port is left 0, so the kernel picks a free one, and getsockname() reads it back. */
    EXPECT_EQ(bind(fd, (struct sockaddr *) &sin, sizeof(sin)), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    EXPECT_EQ(getsockname(fd, (struct sockaddr *) &sin, &len), 0);

    *port = ntohs(sin.sin_port);

    return fd;
}


/* runs the loop until the flag is set, or for at most ms */

static inline void
hlv_test_run_until(hlv_cycle_t *cycle, hlv_log_t *log, const bool &flag,
    hlv_msec_t ms = 5000)
{
    hlv_event_t  guard{};

    guard.handler = hlv_test_tls_nothing;
    guard.log = log;

    /* The deadline is worked out from the cached clock, so that is refreshed first. */
    hlv_time_update();
    hlv_msec_t  deadline = hlv_current_msec + ms;

    while (!flag && hlv_current_msec < deadline) {
        /* Wakes the loop about every 50 ms; with no other event it could otherwise block past the
           deadline. */
        if (!guard.timer_set) {
            hlv_event_add_timer(&guard, 50);
        }

        hlv_process_events_and_timers(cycle);
    }

    /* guard is on the stack, so it must leave the timer tree before this function returns. */
    if (guard.timer_set) {
        hlv_event_del_timer(&guard);
    }
}


/*
 * One connection: the client runs in a thread, the server side goes
 * through the handshake and the echo handlers on the event loop.
 */

struct hlv_test_tls_run {
    hlv_test_tls_conn       server;
    /* Written by the client thread; read it after hlv_test_tls_serve() has returned, which is
       after the join. */
    hlv_test_client_result  client;
};


static inline void
hlv_test_tls_close(hlv_test_tls_conn *t)
{
    if (t->c == nullptr) {
        return;
    }

    /* Still open when the loop ran into its deadline. The two flags ask for a shutdown that
       neither sends an alert nor waits for one, as the loop no longer runs to complete it. */
    if (!t->closed && t->c->ssl) {
        t->c->ssl->no_wait_shutdown = 1;
        t->c->ssl->no_send_shutdown = 1;
        (void) hlv_ssl_shutdown(t->c);
    }

    if (!t->closed) {
        if (t->c->read->timer_set) {
            hlv_event_del_timer(t->c->read);
        }

        hlv_close_connection(t->c);
    }

    /* Goes last, after the connection that uses it. Clearing c makes a second call do nothing. */
    hlv_destroy_pool(t->pool);
    t->c = nullptr;
}


static inline void
hlv_test_tls_serve(hlv_test_events &e, hlv_ssl_t *ssl,
    const hlv_test_client_opts &opts, hlv_test_tls_run *run,
    hlv_uint_t log_error = HLV_ERROR_INFO, hlv_uint_t flags = HLV_SSL_BUFFER)
{
    int  port;
    int  lfd = hlv_test_listen(&port);

    /* The socket already listens, so the client can connect before accept() is reached. The lambda
       holds references to port, opts and run, which stay valid until the join below. */
    std::thread  client([&] { run->client = hlv_test_tls_client(port, opts); });

    int  fd = accept(lfd, NULL, NULL);
    close(lfd);

    EXPECT_GE(fd, 0);
    /* The event loop needs a non-blocking socket; accept() itself was meant to block. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    hlv_test_tls_conn  *t = &run->server;

    t->c = e.connection(fd);
    t->pool = hlv_create_pool(1024, &e.t.log);
    t->c->pool = t->pool;
    t->c->log = &e.t.log;
    t->c->log_error = log_error;
    /* The handlers find their state through this pointer, so it is set before the handshake can
       call them. */
    t->c->data = t;

    EXPECT_EQ(hlv_ssl_create_connection(ssl, t->c, flags), HLV_OK);

    t->c->ssl->handler = hlv_test_tls_handshaked;

    /* A handshake that ends within this first call, well or badly, does not go through the
       handler, so it is called here; it checks handshaked to tell the two apart. */
    if (hlv_ssl_handshake(t->c) != HLV_AGAIN) {
        hlv_test_tls_handshaked(t->c);
    }

    hlv_test_run_until(e.t.cycle, &e.t.log, t->done);

    client.join();

    hlv_test_tls_close(t);
}

#endif /* HLV_TEST_TLS_H_INCLUDED_ */
