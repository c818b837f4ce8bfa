/*
 * Drives complete OCSP exchanges over loopback TCP and checks what the completion handler saw,
 * what was logged and that connections are returned. A CA directory built once for the suite
 * supplies the certificates and a ready response. Each test builds a request context with a list
 * of addresses, sends it and turns the event loop on its own thread, while a responder answers
 * from another thread or process. The handler verifies the response, copies the outcome into the
 * fixture's result and ends the request, so result must be reset before the next one.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_event_connect.h>
#include <hlv_event_openssl_stapling.h>

#include "hlv_test_event.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

/*
 * One OCSP request through the event loop, against "openssl ocsp" as the
 * responder and against a responder of the test's own that answers with
 * bytes chosen per test (a response made by "openssl ocsp" offline).
 */

namespace {

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, which lets
// a caller poll for a log that does not exist yet.
std::string
slurp(const std::string &path)
{
    std::ifstream       f(path, std::ios::binary);
    std::ostringstream  s;

    s << f.rdbuf();
    return s.str();
}

// The caller owns the certificate and frees it with X509_free. A missing or unreadable file fails
// the test and returns null.
X509 *
load_cert(const std::string &path)
{
    FILE  *f = fopen(path.c_str(), "r");
    X509  *x = f ? PEM_read_X509(f, NULL, NULL, NULL) : NULL;

    if (f) {
        fclose(f);
    }

    EXPECT_NE(x, nullptr) << path;
    return x;
}

// Binds to port 0, so the kernel picks a free port, which getsockname then reads back. The caller
// closes the returned socket.
int
listen_loopback(in_port_t *port)
{
    struct sockaddr_in  sin{};
    socklen_t           len = sizeof(sin);
    int                 s = socket(AF_INET, SOCK_STREAM, 0);

    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    EXPECT_EQ(bind(s, (struct sockaddr *) &sin, len), 0);
    EXPECT_EQ(listen(s, 8), 0);
    EXPECT_EQ(getsockname(s, (struct sockaddr *) &sin, &len), 0);

    *port = ntohs(sin.sin_port);
    return s;
}


/* the CA, its certificates and a response for the good leaf, made once */
struct Ca {
    std::string  dir;
    in_port_t    port = 0;
    std::string  response;

    Ca()
    {
        char  tmpl[] = "/tmp/hlv_test_ocsp_XXXXXX";
        int   lfd;

        // mkdtemp replaces the X characters in place, hence the writable array.
        dir = mkdtemp(tmpl);

        /* the port of the real responder, which starts later */
        lfd = listen_loopback(&port);
        close(lfd);

        std::string  src = getenv("HLV_TEST_SRC") ? getenv("HLV_TEST_SRC") : ".";
        // The steps are joined by &&, so any failure shows in the exit status checked below. After
        // the script, one openssl call writes a request for the leaf and another answers it from
        // the index without a network. The request has no nonce, so the stored response fits every
        // later request for the leaf; -nmin 60 sets its nextUpdate an hour ahead.
        std::string  cmd = src + "/tests/unit/support/ocsp_ca.sh " + dir + " "
                           + std::to_string(port) + " >/dev/null 2>&1"
                           " && cd " + dir + " && openssl ocsp -issuer ca.pem"
                           " -cert leaf.pem -no_nonce -reqout req.der"
                           " >/dev/null 2>&1"
                           " && openssl ocsp -index index.txt -CA ca.pem"
                           " -rsigner ocsp.pem -rkey ocsp.key -nmin 60"
                           " -reqin req.der -respout resp.der >/dev/null 2>&1";

        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;

        response = slurp(dir + "/resp.der");
    }

    ~Ca() { (void) !system(("rm -rf " + dir).c_str()); }
};

// Created in SetUpTestSuite rather than at program start, so the openssl commands run only when
// this suite does.
Ca  *ca;


/* a responder that answers every connection with `reply` */
struct FakeResponder {
    // reply_close ends the connection after the reply, reply_keep_open sends the reply and holds
    // the connection, and silent reads the request but never answers.
    enum mode_e { reply_close, reply_keep_open, silent };

    int                        lfd = -1;
    in_port_t                  port = 0;
    std::thread                thread;
    // Set by the destructor while the thread is reading it, hence atomic.
    std::atomic<bool>          stop{false};
    // Fill this and mode before start(), because the thread reads both. Every mode but silent
    // needs at least one entry.
    std::vector<std::string>   replies;
    std::vector<std::string>   requests;
    mode_e                     mode = reply_close;

    void start()
    {
        // Listening begins before the thread does, so a client can connect as soon as start()
        // returns and the port is known.
        lfd = listen_loopback(&port);
        thread = std::thread([this] { run(); });
    }

    void run()
    {
        for (size_t n = 0; !stop; n++) {
            struct pollfd  pfd = { lfd, POLLIN, 0 };

            // The wait is cut to 50 ms so that stop is noticed even when nobody connects.
            if (poll(&pfd, 1, 50) <= 0) {
                continue;
            }

            int          fd = accept(lfd, NULL, NULL);
            std::string  req;
            char         buf[4096];

            // The request may arrive in pieces, so reading goes on to the blank line that ends the
            // head. A peer that closes early ends it too, and whatever came is recorded.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t  r = recv(fd, buf, sizeof(buf), 0);
                if (r <= 0) {
                    break;
                }
                req.append(buf, r);
            }

            // Recorded before the reply is sent, so a request is already in the list when its
            // answer reaches the client.
            requests.push_back(req);

            if (mode != silent) {
                // MSG_NOSIGNAL makes a send to a closed connection return an error instead of
                // raising SIGPIPE, which would end the whole test program.
                const std::string  &reply = replies[hlv_min(n,
                                                    replies.size() - 1)];
                (void) !send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }

            // The replies carry no Content-Length, so closing the connection is what marks their
            // end.
            if (mode == reply_close) {
                close(fd);
                continue;
            }

            // In the other two modes the first connection is held until the destructor runs, and
            // no further one is accepted.
            while (!stop) {
                usleep(10000);
            }

            close(fd);
        }
    }

    ~FakeResponder()
    {
        // The order matters: the thread has to see stop and finish before the listening socket it
        // polls is closed. A responder that was never started has neither to clean up.
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (lfd >= 0) {
            close(lfd);
        }
    }
};


struct Result {
    bool        called = false;
    hlv_uint_t  code = 0;
    // Starts as neither HLV_OK nor HLV_ERROR, so an untouched result passes for neither success
    // nor failure.
    hlv_int_t   verified = HLV_DECLINED;
    int         status = -1;
    time_t      valid = 0;
};

// Verification comes first because status and valid are read from its outcome. Everything is
// copied out before hlv_ssl_ocsp_done, after which the context must not be used.
void
record(hlv_ssl_ocsp_ctx_t *ctx)
{
    auto  *r = (Result *) ctx->data;

    r->called = true;
    r->code = ctx->code;
    r->verified = hlv_ssl_ocsp_verify(ctx);
    r->status = ctx->status;
    r->valid = ctx->valid;

    hlv_ssl_ocsp_done(ctx);
}


struct OcspExchange : ::testing::Test {
    hlv_test_events  e{" worker_connections 16; "};
    SSL_CTX         *ssl_ctx = nullptr;
    X509            *leaf = nullptr, *revoked = nullptr, *issuer = nullptr;
    Result           result;
    // Free connections before the first request, compared again in the destructor.
    hlv_uint_t       slots = 0;

    static void SetUpTestSuite() { ca = new Ca; }
    static void TearDownTestSuite() { delete ca; }

    void SetUp() override
    {
        ASSERT_EQ(e.start(), HLV_OK);
        slots = e.t.cycle->free_connection_n;

        // The suite's CA goes into the trust store, against which the signer of a response is
        // verified.
        ssl_ctx = SSL_CTX_new(TLS_method());
        ASSERT_NE(ssl_ctx, nullptr);
        ASSERT_EQ(SSL_CTX_load_verify_locations(
                      ssl_ctx, (ca->dir + "/ca.pem").c_str(), NULL), 1);

        leaf = load_cert(ca->dir + "/leaf.pem");
        revoked = load_cert(ca->dir + "/revoked.pem");
        issuer = load_cert(ca->dir + "/ca.pem");
    }

    void TearDown() override
    {
        X509_free(leaf);
        X509_free(revoked);
        X509_free(issuer);
        SSL_CTX_free(ssl_ctx);
    }

    /* a request to the given loopback ports, not yet sent */
    hlv_ssl_ocsp_ctx_t *make(X509 *cert, std::vector<in_port_t> ports,
        const char *uri = "/", const char *host = "ocsp.test")
    {
        // The addresses are allocated from the context's own pool, so they last as long as the
        // request does. Name, host and uri are only pointed to, so the caller's strings have to
        // outlive it.
        hlv_ssl_ocsp_ctx_t  *ctx = hlv_ssl_ocsp_start(&e.t.log);

        EXPECT_NE(ctx, nullptr);

        ctx->ssl_ctx = ssl_ctx;
        ctx->cert = cert;
        ctx->issuer = issuer;
        ctx->name = (u_char *) "leaf.pem";
        ctx->host.data = (u_char *) host;
        ctx->host.len = strlen(host);
        ctx->uri.data = (u_char *) uri;
        ctx->uri.len = strlen(uri);
        ctx->timeout = 5000;
        ctx->handler = record;
        // All requests of a test report into the same Result.
        ctx->data = &result;

        ctx->addrs = hlv_pcalloc_type<hlv_addr_t>(ctx->pool, ports.size());
        ctx->naddrs = ports.size();

        // Each address needs the binary form to connect with and a text form, port included, which
        // appears as the peer in log lines.
        for (size_t i = 0; i < ports.size(); i++) {
            auto  *sin = hlv_pcalloc_type<struct sockaddr_in>(ctx->pool);
            auto  *text = hlv_pnalloc(ctx->pool, HLV_SOCKADDR_STRLEN);

            sin->sin_family = AF_INET;
            sin->sin_port = htons(ports[i]);
            sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);

            ctx->addrs[i].sockaddr = (struct sockaddr *) sin;
            ctx->addrs[i].socklen = sizeof(*sin);
            ctx->addrs[i].name.data = (u_char *) text;
            ctx->addrs[i].name.len = hlv_sock_ntop(
                (struct sockaddr *) sin, sizeof(*sin), (u_char *) text,
                HLV_SOCKADDR_STRLEN, 1);
        }

        return ctx;
    }

    /* runs the loop until the handler has run or `ms` have passed */
    void run(hlv_msec_t ms = 5000)
    {
        // Each turn counts as 20 ms whatever it really took, so 5000 means at most 250 turns. If
        // called is still true from an earlier request, the loop does not turn at all.
        for (hlv_msec_t waited = 0; !result.called && waited < ms;
             waited += 20)
        {
            (void) hlv_process_events(e.t.cycle, 20, HLV_UPDATE_TIME);
            hlv_event_expire_timers();
        }
    }

    // Once the handler has run the context is finished, so a caller may use ctx afterwards only if
    // result.called is still false.
    void request(hlv_ssl_ocsp_ctx_t *ctx, hlv_msec_t ms = 5000)
    {
        hlv_ssl_ocsp_request(ctx);
        run(ms);
    }

    std::string ok(const std::string &head = "HTTP/1.0 200 OK\r\n"
                   "Content-Type: application/ocsp-response\r\n\r\n")
    {
        return head + ca->response;
    }

    // A fatal assertion in here returns from this helper only; the calling test goes on.
    void expect_good()
    {
        ASSERT_TRUE(result.called);
        EXPECT_EQ(result.code, 200u);
        EXPECT_EQ(result.verified, HLV_OK);
        EXPECT_EQ(result.status, HLV_SSL_OCSP_GOOD);
    }

    // The handler runs after a failed exchange as well, so a failure means it was called and
    // verification gave HLV_ERROR.
    void expect_failed()
    {
        ASSERT_TRUE(result.called);
        EXPECT_EQ(result.verified, HLV_ERROR);
    }

    ~OcspExchange()
    {
        /* every request gives its connection back */
        EXPECT_EQ(e.t.cycle->free_connection_n, slots);
    }
};


TEST_F(OcspExchange, OpensslResponderGoodAndRevoked)
{
    // exec replaces the shell with openssl, so the pid from fork is the responder itself and the
    // SIGTERM below reaches it.
    std::string  cmd = "cd " + ca->dir + " && exec openssl ocsp -index index.txt"
                       " -CA ca.pem -rsigner ocsp.pem -rkey ocsp.key -nmin 5"
                       " -port " + std::to_string(ca->port)
                       + " >responder.log 2>&1";
    pid_t        pid = fork();

    ASSERT_GE(pid, 0);

    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *) NULL);
        // Reached only if execl fails. _exit leaves the child without running the exit handlers
        // inherited from the test program.
        _exit(127);
    }

    /* an empty connection would hang it: wait for its word instead */
    for (int i = 0; i < 250; i++) {
        if (slurp(ca->dir + "/responder.log").find("waiting for OCSP client")
            != std::string::npos)
        {
            break;
        }
        usleep(20000);
    }

    // Taken before the request. With -nmin 5 the expected time is now + 300, and ten seconds
    // either way allow for delays.
    time_t  now = time(NULL);

    request(make(leaf, { ca->port }));
    expect_good();
    /* nextUpdate is five minutes on */
    EXPECT_GE(result.valid, now + 290);
    EXPECT_LE(result.valid, now + 310);

    result = Result();
    request(make(revoked, { ca->port }));
    ASSERT_TRUE(result.called);
    // A revoked certificate is still a successful verification: the response is genuine, and only
    // status carries the bad news.
    EXPECT_EQ(result.verified, HLV_OK);
    EXPECT_EQ(result.status, HLV_SSL_OCSP_REVOKED);

    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
}


TEST_F(OcspExchange, RequestLine)
{
    FakeResponder  r;

    r.replies = { ok() };
    r.start();

    // With and without a trailing slash, "/ocsp" must lead to the same path, and "/" must not end
    // up doubled.
    for (const char *uri : { "/", "/ocsp", "/ocsp/" }) {
        result = Result();
        request(make(leaf, { r.port }, uri, "ocsp.example"));
        expect_good();
    }

    ASSERT_EQ(r.requests.size(), 3u);

    for (size_t i = 0; i < 3; i++) {
        const std::string  &q = r.requests[i];
        // A DER request begins with the SEQUENCE byte 0x30. Its top six bits are 001100, or 12,
        // which base64 writes as 'M', so the encoded part always starts with that letter.
        const char         *want = i == 0 ? "GET /M" : "GET /ocsp/M";

        EXPECT_EQ(q.substr(0, strlen(want)), want) << q;
        EXPECT_EQ(q.find("//M"), std::string::npos) << q;

        /* one request line, the host without a port, nothing else */
        size_t  eol = q.find("\r\n");
        ASSERT_NE(eol, std::string::npos);
        // " HTTP/1.0" is nine characters long, so it starts at eol - 9 and the encoded request
        // ends there.
        EXPECT_EQ(q.substr(eol - 9, 9), " HTTP/1.0");
        EXPECT_EQ(q.substr(eol), "\r\nHost: ocsp.example\r\n\r\n");

        /* base64 in a path: '+', '/' and '=' are escaped, in upper case */
        std::string  path = q.substr(i == 0 ? 5 : 10, eol - 9 - (i == 0 ? 5 : 10));
        // The path begins after "GET /", 5 characters, or after "GET /ocsp/", 10 characters, so
        // the separating slashes are not part of it.
        EXPECT_EQ(path.find_first_of("+/="), std::string::npos) << path;
        EXPECT_NE(path.find("%2F"), std::string::npos) << path;
        for (size_t p = path.find('%'); p != std::string::npos;
             p = path.find('%', p + 1))
        {
            EXPECT_TRUE(path.substr(p, 3) == "%2B" || path.substr(p, 3) == "%2F"
                        || path.substr(p, 3) == "%3D")
                << path;
        }
    }
}


TEST_F(OcspExchange, ResponseHeads)
{
    // Each head is followed by the same good response, so the head alone decides. Accepted are any
    // letter case, bare line feeds, extra spaces, a missing reason phrase and a missing
    // Content-Type. A null message on a failing case marks the 404.
    struct {
        std::string  head;
        bool         good;
        const char  *message;
    } cases[] = {
        { "HTTP/1.1 200 OK\r\ncontent-TYPE: Application/OCSP-Response\r\n"
          "X-Other: 1\r\n\r\n", true, NULL },
        { "HTTP/1.0 200 OK\nServer: x\n\n", true, NULL },
        { "HTTP/1.0 200\r\n\r\n", true, NULL },
        { "HTTP/1.1    200 OK\r\nContent-Type:  application/ocsp-response  "
          "\r\n\r\n", true, NULL },
        { "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response; "
          "charset=x\r\n\r\n", false,
          "OCSP responder sent invalid \"Content-Type\" header: "
          "\"application/ocsp-response; charset=x\"" },
        { "HTTP/1.0 404 Not Found\r\n\r\n", false, NULL },
        { "HTTP/1.0 2000 OK\r\n\r\n", false,
          "OCSP responder sent invalid response" },
        { "HTTP/0.9 200 OK\r\n\r\n", false,
          "OCSP responder sent invalid response" },
        { "HTTP/1.0 200 OK\r\n\r Bad\r\n\r\n", false,
          "OCSP responder sent invalid response" },
        { "HTTP/1.0 200 OK\r\n:bad\r\n\r\n", false,
          "OCSP responder sent invalid response" },
        { "ICY 200 OK\r\n\r\n", false,
          "OCSP responder sent invalid response" },
    };

    for (auto &t : cases) {
        FakeResponder  r;

        r.replies = { ok(t.head) };
        r.start();

        result = Result();
        // Drops the lines of earlier cases, so the counts below belong to this head alone.
        e.t.lines.clear();

        request(make(leaf, { r.port }));

        ASSERT_TRUE(result.called) << t.head;

        if (t.good) {
            expect_good();
        } else {
            expect_failed();
        }

        if (t.message) {
            EXPECT_EQ(e.count(t.message), 1u) << t.head;
        }

        if (!t.good && !t.message) {
            /* a 404 is read to the end and fails without a word of its own */
            EXPECT_EQ(result.code, 404u);
            EXPECT_EQ(e.count("OCSP"), 0u);
        }
    }
}


TEST_F(OcspExchange, NextAddressAfterARefusalAndAPartialResponse)
{
    in_port_t      refused;
    FakeResponder  partial, good;

    // Listening and closing at once yields a port number on which nobody listens, so connecting to
    // it is refused.
    close(listen_loopback(&refused));

    // The reply stops inside the status line and the connection closes, so the response is
    // incomplete.
    partial.replies = { "HTTP/1.1 20" };
    partial.start();
    good.replies = { ok() };
    good.start();

    // Addresses are tried in this order. The two failing ones come first, so each logs its error
    // once before the third answers.
    request(make(leaf, { refused, partial.port, good.port }));

    expect_good();
    EXPECT_EQ(e.count("(111: Connection refused)"), 1u);
    EXPECT_EQ(partial.requests.size(), 1u);
    EXPECT_EQ(good.requests.size(), 1u);

    /* every line says what was being done and with whom */
    EXPECT_EQ(e.count("OCSP responder prematurely closed connection while "
                      "requesting certificate status, responder: ocsp.test, "
                      "peer: 127.0.0.1:" + std::to_string(partial.port)
                      + ", certificate: \"leaf.pem\""), 1u);
}


TEST_F(OcspExchange, AllAddressesFailing)
{
    FakeResponder  r;

    // The head is fine and only the body is not DER. The code is therefore 200, and the failure
    // appears when the handler verifies the response.
    r.replies = { "HTTP/1.0 200 OK\r\n\r\nnot DER" };
    r.start();

    request(make(leaf, { r.port }));

    expect_failed();
    EXPECT_EQ(result.code, 200u);
    EXPECT_EQ(e.count("d2i_OCSP_RESPONSE() failed"), 1u);
}


TEST_F(OcspExchange, TimeoutTriesTheNextAddress)
{
    FakeResponder  silent, good;

    silent.mode = FakeResponder::silent;
    silent.start();
    good.replies = { ok() };
    good.start();

    hlv_ssl_ocsp_ctx_t  *ctx = make(leaf, { silent.port, good.port });
    // Well below the 5000 ms that run() allows, so the silent address can time out and the next
    // one still answer.
    ctx->timeout = 200;

    request(ctx);

    expect_good();
    EXPECT_EQ(e.count("OCSP responder timed out"), 1u);
}


TEST_F(OcspExchange, AnOpenConnectionWithoutTimeoutWaitsForItsOwner)
{
    FakeResponder  r;

    r.mode = FakeResponder::reply_keep_open;
    r.replies = { ok() };
    r.start();

    hlv_ssl_ocsp_ctx_t  *ctx = make(leaf, { r.port });
    // The reply arrives but has no stated length, and its end, the close, never comes. With no
    // timeout either, nothing completes the request during the 500 ms given below.
    ctx->timeout = 0;

    request(ctx, 500);

    EXPECT_FALSE(result.called);
    // The waiting request still holds one connection. It has to be cancelled here, or the count
    // checked in the fixture's destructor would be one short.
    EXPECT_EQ(e.t.cycle->free_connection_n, slots - 1);

    /* the owner cancels it */
    hlv_ssl_ocsp_done(ctx);
}


TEST_F(OcspExchange, VerificationFailures)
{
    FakeResponder  r;

    r.replies = { ok() };
    r.start();

    /* the response is about the leaf, not about this one */
    request(make(revoked, { r.port }));
    expect_failed();
    EXPECT_EQ(e.count("certificate status not found in the OCSP response"),
              1u);

    /* a store that does not trust the CA */
    SSL_CTX  *empty = SSL_CTX_new(TLS_method());
    hlv_ssl_ocsp_ctx_t  *ctx = make(leaf, { r.port });

    // Replaces the fixture's context set by make(). No CA was loaded into this one, so the
    // responder's signature cannot be traced to a trusted root.
    ctx->ssl_ctx = empty;
    result = Result();
    request(ctx);
    expect_failed();
    EXPECT_EQ(e.count("OCSP_basic_verify() failed"), 1u);

    /* with verification off the same response is taken */
    ctx = make(leaf, { r.port });
    ctx->ssl_ctx = empty;
    // Skips the signature and trust checks only. The certificate still has to be found in the
    // response, as expect_good() also wants its status.
    ctx->flags = OCSP_NOVERIFY;
    result = Result();
    request(ctx);
    expect_good();

    // Both requests above point to this context, so it is freed only after they have finished.
    SSL_CTX_free(empty);
}

}  // namespace
