/*
 * Tests OCSP lookups over loopback sockets, in three fixtures that build on one another's helpers.
 * The first drives a bare request context by hand and checks the request line, response parsing,
 * address failover, timeouts and verification. The second runs TLS handshakes in which a server
 * staples a response that it fetches and refreshes in the background, and the third checks client
 * certificates, with or without a shared memory cache. They share a generated CA directory, which
 * is built when a suite starts and deleted when it ends. The event loop runs in the test's own
 * thread while the canned responder answers from a second one, so a test has to turn the loop
 * before it looks at a result.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_event_connect.h>
#include <hlv_event_openssl_stapling.h>

#include "hlv_test_alloc.h"
#include "hlv_test_event.h"
#include "hlv_test_tls.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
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

// A file that does not exist gives an empty string and no error. The loops that wait for a
// responder's log rely on this, as they start reading before the log is there.
std::string
slurp(const std::string &path)
{
    std::ifstream       f(path, std::ios::binary);
    std::ostringstream  s;

    s << f.rdbuf();
    return s.str();
}

// The caller owns the certificate and releases it with X509_free(). A file that cannot be opened
// or parsed gives a null pointer and a non-fatal test failure, so the caller goes on running.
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

// Binds with port 0, left so by the zeroed address, so that the kernel picks a free port;
// getsockname() then reads the choice back. The socket is listening on return, so a client can
// connect before accept() is called. The caller closes it.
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
        // mkdtemp() writes the final name over the X characters, so this has to be a writable
        // array and not a string literal.
        char  tmpl[] = "/tmp/hlv_test_ocsp_XXXXXX";
        int   lfd;

        dir = mkdtemp(tmpl);

        /* the port of the real responder, which starts later */
        lfd = listen_loopback(&port);
        // Only the number is kept. The socket has to be closed here, since the responder started
        // later binds the same port itself.
        close(lfd);

        std::string  src = getenv("HLV_TEST_SRC") ? getenv("HLV_TEST_SRC") : ".";
        // The steps are joined with "&&", so the first one to fail gives the non-zero status
        // checked below. The port is handed to the script because the certificates it makes name
        // the responder. The request has no nonce, so the response is not tied to one exchange and
        // can be replayed to any number of connections. "-nmin 60" puts its nextUpdate an hour
        // ahead.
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

    // The negation and the cast drop the result of system() even where the compiler warns about
    // ignoring it.
    ~Ca() { (void) !system(("rm -rf " + dir).c_str()); }
};

// Null between suites: teardown deletes the object and resets the pointer, and the next suite
// builds a new CA in a new directory. Paths and certificates therefore must not be carried from
// one suite to another.
Ca  *ca;


/* a responder that answers every connection with `reply` */
struct FakeResponder {
    // With reply_close the end of the connection marks the end of the response. With
    // reply_keep_open the reply is sent but the connection stays open, and with silent the request
    // is read and nothing is sent. The last two hold the thread until the destructor runs, so such
    // a responder serves a single connection.
    enum mode_e { reply_close, reply_keep_open, silent };

    int                        lfd = -1;
    in_port_t                  port = 0;
    std::thread                thread;
    // Set by the destructor in the test's thread and polled by run() in the other one, hence
    // atomic.
    std::atomic<bool>          stop{false};
    // Needs at least one entry before a connection arrives, unless the mode is silent: run()
    // computes size() - 1, which would wrap round for an empty vector.
    std::vector<std::string>   replies;
    // Gets one entry per accepted connection, which is an empty string if the peer closed without
    // sending. Tests use its size as the number of requests made.
    std::vector<std::string>   requests;
    mode_e                     mode = reply_close;

    void start()
    {
        // Listening starts here and not in the thread, so `port` is known when start() returns and
        // an early connection waits in the backlog.
        lfd = listen_loopback(&port);
        thread = std::thread([this] { run(); });
    }

    void run()
    {
        /* the n-th connection gets the n-th reply, the last one after */
        for (size_t n = 0; !stop; ) {
            struct pollfd  pfd = { lfd, POLLIN, 0 };

            // The wait is limited to 50 ms so that `stop` is noticed even when nobody connects.
            if (poll(&pfd, 1, 50) <= 0) {
                continue;
            }

            int          fd = accept(lfd, NULL, NULL);
            std::string  req;
            char         buf[4096];

            // The request is a GET without a body, so the blank line ends it. It may arrive in
            // pieces, and a close or an error ends the loop with what has been read so far.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t  r = recv(fd, buf, sizeof(buf), 0);
                if (r <= 0) {
                    break;
                }
                req.append(buf, r);
            }

            // Stored before the reply goes out, so a test that has seen the reply also finds its
            // request here.
            requests.push_back(req);

            if (mode != silent) {
                // With three replies, successive connections get the entries 0, 1, 2, 2, 2 and so
                // on. The counter keeps growing past the end, which matters to tests that put in a
                // shorter vector later.
                size_t              i = std::min(n++, replies.size() - 1);
                const std::string  &reply = replies[i];
                (void) !send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }

            // The canned heads carry no Content-Length, so it is this close that tells the client
            // the response is complete.
            if (mode == reply_close) {
                close(fd);
                continue;
            }

            while (!stop) {
                usleep(10000);
            }

            close(fd);
        }
    }

    ~FakeResponder()
    {
        // The order matters: the thread must have ended before the listening socket is closed and
        // before the vectors that it uses are destroyed. The thread is not joinable if start() was
        // never called.
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (lfd >= 0) {
            close(lfd);
        }
    }
};


// The initial values differ from what a finished request is expected to leave: `verified` starts
// as HLV_DECLINED, while the tests look for HLV_OK or HLV_ERROR.
struct Result {
    bool        called = false;
    hlv_uint_t  code = 0;
    hlv_int_t   verified = HLV_DECLINED;
    int         status = -1;
    time_t      valid = 0;
};

// Completion handler of the requests that make() builds. It runs the verification itself, then
// copies the status and the validity time, which are read only after that call. The context is not
// touched once hlv_ssl_ocsp_done() has been called, so whatever a test wants to check has to be
// copied before it.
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


// Each test gets an event loop of its own, a trust store holding the test CA, and a single Result.
// Requests therefore run one at a time, and `result` has to be reset between two of them, or run()
// would see the old `called` flag and return at once.
struct OcspExchange : ::testing::Test {
    hlv_test_events  e{" worker_connections 16; "};
    SSL_CTX         *ssl_ctx = nullptr;
    X509            *leaf = nullptr, *revoked = nullptr, *issuer = nullptr;
    Result           result;
    // The number of free connections right after the start, against which the destructor looks for
    // leaks.
    hlv_uint_t       slots = 0;

    static void SetUpTestSuite() { ca = new Ca; }
    static void TearDownTestSuite() { delete ca; ca = nullptr; }

    void SetUp() override
    {
        ASSERT_EQ(e.start(), HLV_OK);
        slots = e.t.cycle->free_connection_n;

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
        // These calls accept null, so teardown also works when an assertion has ended SetUp()
        // early.
        X509_free(leaf);
        X509_free(revoked);
        X509_free(issuer);
        SSL_CTX_free(ssl_ctx);
    }

    /* a request to the given loopback ports, not yet sent */
    hlv_ssl_ocsp_ctx_t *make(X509 *cert, std::vector<in_port_t> ports,
        const char *uri = "/", const char *host = "ocsp.test")
    {
        // The addresses and their text come from the context's own pool and live as long as it
        // does. The host, the URI and the certificate name are stored as bare pointers, so the
        // caller's strings have to outlive the request; the tests pass literals.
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
        // In milliseconds. A test that wants another value changes it between make() and
        // request().
        ctx->timeout = 5000;
        ctx->handler = record;
        ctx->data = &result;

        ctx->addrs = hlv_pcalloc_type<hlv_addr_t>(ctx->pool, ports.size());
        ctx->naddrs = ports.size();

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
        // Counts turns and not real time: the default of 5000 allows at most 250 turns of 20 ms,
        // and a turn that ends early because of an event still counts as 20.
        for (hlv_msec_t waited = 0; !result.called && waited < ms;
             waited += 20)
        {
            (void) hlv_process_events(e.t.cycle, 20, HLV_UPDATE_TIME);
            // Timeouts take effect from here. Without this call a silent responder would keep a
            // request waiting until the turns ran out.
            hlv_event_expire_timers();
        }
    }

    void request(hlv_ssl_ocsp_ctx_t *ctx, hlv_msec_t ms = 5000)
    {
        // If the handler has already run by the time this returns, run() makes no turn at all.
        hlv_ssl_ocsp_request(ctx);
        run(ms);
    }

    std::string ok(const std::string &head = "HTTP/1.0 200 OK\r\n"
                   "Content-Type: application/ocsp-response\r\n\r\n")
    {
        // The body is binary DER and may contain zero bytes, which std::string carries unchanged.
        return head + ca->response;
    }

    void expect_good()
    {
        // A fatal assertion in a helper leaves only the helper, so the calling test goes on after
        // it.
        ASSERT_TRUE(result.called);
        EXPECT_EQ(result.code, 200u);
        EXPECT_EQ(result.verified, HLV_OK);
        EXPECT_EQ(result.status, HLV_SSL_OCSP_GOOD);
    }

    void expect_failed()
    {
        // The HTTP code is left to the caller, since a failure can come with 200 and a bad body as
        // well as with an error code.
        ASSERT_TRUE(result.called);
        EXPECT_EQ(result.verified, HLV_ERROR);
    }

    ~OcspExchange()
    {
        /* every request gives its connection back */
        EXPECT_EQ(e.t.cycle->free_connection_n, slots);
    }
};


// The certificates are checked against a responder written independently of the code under test,
// once for a good and once for a revoked one.
TEST_F(OcspExchange, OpensslResponderGoodAndRevoked)
{
    std::string  cmd = "cd " + ca->dir + " && exec openssl ocsp -index index.txt"
                       " -CA ca.pem -rsigner ocsp.pem -rkey ocsp.key -nmin 5"
                       " -port " + std::to_string(ca->port)
                       + " >responder.log 2>&1";
    // The command uses "exec", so the shell is replaced by openssl and this pid is the responder
    // itself. Without it the SIGTERM below could end the shell and leave the responder running.
    pid_t        pid = fork();

    ASSERT_GE(pid, 0);

    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *) NULL);
        // Reached only if the shell could not be started. _exit() keeps the child from running the
        // test program's own exit handlers.
        _exit(127);
    }

    /* an empty connection would hang it: wait for its word instead */
    for (int i = 0; i < 250; i++) {
        // At most 250 rounds of 20 ms, so about five seconds. If the message never comes, the test
        // goes on and fails at the request.
        if (slurp(ca->dir + "/responder.log").find("waiting for OCSP client")
            != std::string::npos)
        {
            break;
        }
        usleep(20000);
    }

    // Taken before the request, since the response is made after it. "-nmin 5" puts nextUpdate 300
    // seconds on, and the bounds of 290 and 310 leave ten seconds either way for delay and
    // rounding.
    time_t  now = time(NULL);

    request(make(leaf, { ca->port }));
    expect_good();
    /* nextUpdate is five minutes on */
    EXPECT_GE(result.valid, now + 290);
    EXPECT_LE(result.valid, now + 310);

    result = Result();
    request(make(revoked, { ca->port }));
    ASSERT_TRUE(result.called);
    // A revoked certificate is a successful verification: the response is valid and it is about
    // this certificate. The verdict is in `status` alone.
    EXPECT_EQ(result.verified, HLV_OK);
    EXPECT_EQ(result.status, HLV_SSL_OCSP_REVOKED);

    kill(pid, SIGTERM);
    // Collects the child so that it does not stay behind as a zombie.
    waitpid(pid, NULL, 0);
}


TEST_F(OcspExchange, RequestLine)
{
    FakeResponder  r;

    r.replies = { ok() };
    r.start();

    // "/ocsp" and "/ocsp/" have to give the same path, with exactly one slash before the encoded
    // request.
    for (const char *uri : { "/", "/ocsp", "/ocsp/" }) {
        result = Result();
        request(make(leaf, { r.port }, uri, "ocsp.example"));
        expect_good();
    }

    ASSERT_EQ(r.requests.size(), 3u);

    for (size_t i = 0; i < 3; i++) {
        const std::string  &q = r.requests[i];
        // The "M" is the first character of the encoded request. DER starts a SEQUENCE with the
        // byte 0x30, whose upper six bits are 12, and 12 is "M" in base64.
        const char         *want = i == 0 ? "GET /M" : "GET /ocsp/M";

        EXPECT_EQ(q.substr(0, strlen(want)), want) << q;
        EXPECT_EQ(q.find("//M"), std::string::npos) << q;

        /* one request line, the host without a port, nothing else */
        size_t  eol = q.find("\r\n");
        ASSERT_NE(eol, std::string::npos);
        // " HTTP/1.0" is nine characters long, so it has to start nine before the end of the line.
        EXPECT_EQ(q.substr(eol - 9, 9), " HTTP/1.0");
        EXPECT_EQ(q.substr(eol), "\r\nHost: ocsp.example\r\n\r\n");

        /* base64 in a path: '+', '/' and '=' are escaped, in upper case */
        std::string  path = q.substr(i == 0 ? 5 : 10, eol - 9 - (i == 0 ? 5 : 10));
        // The path starts after "GET /", five characters, or after "GET /ocsp/", ten, and the nine
        // characters of the version are cut from its end. What remains is the encoded request
        // alone.
        EXPECT_EQ(path.find_first_of("+/="), std::string::npos) << path;
        EXPECT_NE(path.find("%2F"), std::string::npos) << path;
        // Visits each percent sign and compares it with the two characters that follow. The
        // comparison is exact, so a lower-case "%2f" would fail.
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
    // Each head is followed by the same valid response, so the head alone decides the outcome.
    // Accepted are header names and values in any letter case, bare line feeds, a missing reason
    // phrase and extra spaces. Refused are a parameter after the content type, a four-digit code,
    // version 0.9, a stray carriage return, an empty header name and another protocol name.
    struct {
        std::string  head;
        bool         good;
        // A text that has to be logged exactly once, or NULL where none is required. The one case
        // that is neither good nor has a message is the 404.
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
        // A new responder for each case, so its reply counter and its list of requests start from
        // nothing.
        FakeResponder  r;

        r.replies = { ok(t.head) };
        r.start();

        result = Result();
        // The log lines pile up over the whole test, so without this the counts below would
        // include earlier cases.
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

    // The port was just given out by the kernel and nobody listens on it any more, so a connection
    // to it is refused.
    close(listen_loopback(&refused));

    // Cut off in the middle of the status line and then closed, so the failure shows only at the
    // end of the connection.
    partial.replies = { "HTTP/1.1 20" };
    partial.start();
    good.replies = { ok() };
    good.start();

    // The order is the point of the test: the good responder comes last, so it is reached only if
    // both failures before it lead on to the next address.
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


// The exchange itself succeeds, hence the code of 200. It is the parsing during verification that
// fails, so `verified` is HLV_ERROR.
TEST_F(OcspExchange, AllAddressesFailing)
{
    FakeResponder  r;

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

    // This responder needs no replies, because in this mode run() never looks at the vector.
    silent.mode = FakeResponder::silent;
    silent.start();
    good.replies = { ok() };
    good.start();

    hlv_ssl_ocsp_ctx_t  *ctx = make(leaf, { silent.port, good.port });
    // Must be well below the 5000 ms that run() allows, so that the timeout and the second
    // exchange both fit.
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
    // Without a timer and without the peer closing, nothing tells the client that the response is
    // complete, although all of its bytes have arrived.
    ctx->timeout = 0;

    // 500 ms is 25 turns of the loop, spent in full because the handler is not expected to run.
    request(ctx, 500);

    EXPECT_FALSE(result.called);
    // The request still holds its one connection. The cancelling call below has to give it back,
    // or the fixture's destructor would find one missing.
    EXPECT_EQ(e.t.cycle->free_connection_n, slots - 1);

    /* the owner cancels it */
    hlv_ssl_ocsp_done(ctx);
}


TEST_F(OcspExchange, VerificationFailures)
{
    FakeResponder  r;

    // The one reply serves all three requests below, so the different outcomes come from the
    // client's side alone.
    r.replies = { ok() };
    r.start();

    /* the response is about the leaf, not about this one */
    request(make(revoked, { r.port }));
    expect_failed();
    EXPECT_EQ(e.count("certificate status not found in the OCSP response"),
              1u);

    /* a store that does not trust the CA */
    SSL_CTX  *empty = SSL_CTX_new(TLS_method());
    // make() fills in the fixture's trust store, so the empty one has to be put in before the
    // request is sent.
    hlv_ssl_ocsp_ctx_t  *ctx = make(leaf, { r.port });

    ctx->ssl_ctx = empty;
    result = Result();
    request(ctx);
    expect_failed();
    EXPECT_EQ(e.count("OCSP_basic_verify() failed"), 1u);

    /* with verification off the same response is taken */
    ctx = make(leaf, { r.port });
    ctx->ssl_ctx = empty;
    // The flag skips the check of the signature and its chain. The status is still looked up in
    // the response, which is why it comes out as good.
    ctx->flags = OCSP_NOVERIFY;
    result = Result();
    request(ctx);
    expect_good();

    // Freed last, since the contexts above point to it while their requests run.
    SSL_CTX_free(empty);
}

/*
 * Stapling and client-certificate checks: real handshakes over the event
 * loop, with the test's responder answering from responses that
 * "openssl ocsp" made for the test CA.
 */

std::string
sh_in(const std::string &dir, const std::string &cmd)
{
    // The parentheses make the directory and the redirection apply to the whole command, even if
    // it is several commands joined by "&&". A failure is recorded and the test goes on.
    std::string  full = "cd " + dir + " && (" + cmd + ") >/dev/null 2>&1";

    EXPECT_EQ(system(full.c_str()), 0) << full;
    return full;
}


/* a response for `cert`; `validity` as "openssl ocsp" takes it, or none */
std::string
response_for(const std::string &cert, const std::string &validity = "-nmin 60")
{
    // Each call overwrites r.req and r.der in the CA directory, so a test that needs the file and
    // not just the returned bytes has to copy it before the next call. With an empty `validity`
    // the response has no nextUpdate.
    sh_in(ca->dir, "openssl ocsp -issuer ca.pem -cert " + cert
                   + " -no_nonce -reqout r.req && openssl ocsp -index"
                   " index.txt -CA ca.pem -rsigner ocsp.pem -rkey ocsp.key "
                   + validity + " -reqin r.req -respout r.der");

    return slurp(ca->dir + "/r.der");
}


std::string
http_ok(const std::string &body)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\n\r\n"
           + body;
}


// A test here calls context(), then stapling(), then handshake(). The handshake that finds a
// refresh due starts it, and settle() waits for it to end. The configuration objects come from the
// test's pool, so they stay valid until the fixture goes away.
struct OcspTls : ::testing::Test {
    hlv_test_events  e{" worker_connections 16; "};
    hlv_ssl_t       *ssl = nullptr;

    static void SetUpTestSuite()
    {
        // Function statics, so the library is set up once per process although this runs for each
        // suite that uses the fixture.
        static hlv_log_t  log{};
        static hlv_int_t  rc = hlv_ssl_init(&log);

        ASSERT_EQ(rc, HLV_OK);

        if (ca == nullptr) {
            ca = new Ca;
        }

        // The order counts: the server's own certificate comes first and its issuer after it.
        sh_in(ca->dir, "cat leaf.pem ca.pem > leaf_chain.pem");
    }

    static void TearDownTestSuite() { delete ca; ca = nullptr; }

    void SetUp() override { ASSERT_EQ(e.start(), HLV_OK); }

    // Copies into the pool with a terminating zero that `len` does not count: "abc" takes four
    // bytes and has a length of 3. The copy outlives the argument, which is often a temporary.
    hlv_str_t str(const std::string &v)
    {
        hlv_str_t  r;

        r.len = v.size();
        r.data = (u_char *) hlv_pnalloc(e.t.pool, v.size() + 1);
        memcpy(r.data, v.c_str(), v.size() + 1);

        return r;
    }

    /* a server context with `cert` and its key, as a server's merge makes */
    void context(const std::string &cert, const std::string &key)
    {
        hlv_str_t  c = str(cert), k = str(key);

        /* a context of its own each time, freed with the pool */
        ssl = hlv_pcalloc_type<hlv_ssl_t>(e.t.pool);
        ssl->log = &e.t.log;
        ASSERT_EQ(hlv_ssl_create(ssl, HLV_SSL_TLSv1_2 | HLV_SSL_TLSv1_3,
                                 NULL), HLV_OK);

        // Registered after the context has been created, so the handler never meets one that was
        // not, and before the certificate is loaded, so a failure there still frees it.
        hlv_pool_cleanup_t  *cln = hlv_pool_cleanup_add(e.t.pool, 0);
        cln->handler = hlv_ssl_cleanup_ctx;
        cln->data = ssl;

        ASSERT_EQ(hlv_ssl_certificate(&e.t.cf, ssl, &c, &k, NULL), HLV_OK)
            << e.t.last();
    }

    // The stapling state hangs on the certificate and not on the SSL context. It has to be fetched
    // again after each context(), which loads a new certificate.
    hlv_ssl_stapling_t *staple()
    {
        X509  *cert = (X509 *) SSL_CTX_get_ex_data(ssl->ctx,
                                                   hlv_ssl_certificate_index);
        return (hlv_ssl_stapling_t *) X509_get_ex_data(cert,
                                                   hlv_ssl_stapling_index);
    }

    // An empty `file` means that the response is fetched, and an empty `responder` means that the
    // URL is taken from the certificate.
    hlv_int_t stapling(const std::string &responder,
        const std::string &file = "", hlv_uint_t verify = 0)
    {
        hlv_str_t  f = str(file), r = str(responder);

        return hlv_ssl_stapling(&e.t.cf, ssl, &f, &r, verify);
    }

    /* one client connection asking for the certificate status */
    hlv_test_tls_run handshake(hlv_test_client_opts o = {})
    {
        hlv_test_tls_run  run;

        // The options are passed by value, so this does not change the caller's. A test of a
        // client that does not ask has to call hlv_test_tls_serve() itself.
        o.status = true;
        hlv_test_tls_serve(e, ssl, o, &run);

        return run;
    }

    /* runs the loop until a refresh has ended */
    void settle(hlv_ssl_stapling_t *st)
    {
        // Waits for about five seconds at most, and returns at once if no refresh is under way. It
        // is needed because a handshake can be over before the refresh that it started.
        for (int i = 0; i < 250 && st->loading; i++) {
            (void) hlv_process_events(e.t.cycle, 20, HLV_UPDATE_TIME);
            hlv_event_expire_timers();
        }

        EXPECT_FALSE(st->loading);
    }

    std::string responder_url(const FakeResponder &r)
    {
        // An address literal, so no name has to be resolved. The encoded request follows after
        // "/ocsp/".
        return "http://127.0.0.1:" + std::to_string(r.port) + "/ocsp";
    }
};


TEST_F(OcspTls, FirstClientGetsNoStapleLaterOnesDo)
{
    /* the issuer found in the certificate's chain and in the trust store */
    for (bool in_chain : { true, false }) {
        FakeResponder  r;
        std::string    good = response_for("leaf.pem");

        r.replies = { http_ok(good) };
        r.start();

        context(ca->dir + (in_chain ? "/leaf_chain.pem" : "/leaf.pem"),
                ca->dir + "/leaf.key");

        // Has to come before stapling(), which looks for the issuer while the configuration is
        // read.
        if (!in_chain) {
            ASSERT_EQ(SSL_CTX_load_verify_locations(
                          ssl->ctx, (ca->dir + "/ca.pem").c_str(), NULL), 1);
        }

        ASSERT_EQ(stapling(responder_url(r)), HLV_OK) << e.t.last();

        hlv_ssl_stapling_t  *st = staple();

        // This handshake does not wait for the responder: it only starts the refresh, and its
        // client gets nothing.
        auto  first = handshake();
        EXPECT_TRUE(first.client.connected);
        EXPECT_EQ(first.client.ocsp, "");

        settle(st);
        ASSERT_EQ(r.requests.size(), 1u);
        EXPECT_EQ(r.requests[0].substr(0, 10), "GET /ocsp/");

        for (int i = 0; i < 2; i++) {
            auto  later = handshake();
            EXPECT_EQ(later.client.ocsp, good) << "in chain " << in_chain;
        }

        /* the served response is fresh: no more requests */
        EXPECT_EQ(r.requests.size(), 1u);

        /* a client that does not ask gets nothing and starts nothing */
        hlv_test_tls_run  plain;
        // Served with default options, because handshake() would ask for the status.
        hlv_test_tls_serve(e, ssl, {}, &plain);
        EXPECT_EQ(plain.client.ocsp, "");

    }
}


TEST_F(OcspTls, NamedResponderWithoutNameServers)
{
    FakeResponder  r;

    r.replies = { http_ok(response_for("leaf.pem")) };
    r.start();

    context(ca->dir + "/leaf_chain.pem", ca->dir + "/leaf.key");

    /* resolved while the configuration is read, then no name servers */
    ASSERT_EQ(stapling("http://localhost:" + std::to_string(r.port) + "/"),
              HLV_OK) << e.t.last();

    // A resolver with no name servers. The refresh has to fall back on the addresses found while
    // the configuration was read, and to say so in one warning.
    hlv_resolver_t  *none = hlv_resolver_create(&e.t.cf, NULL, 0);
    ASSERT_NE(none, nullptr);
    ASSERT_EQ(hlv_ssl_stapling_resolver(&e.t.cf, ssl, none, 1000), HLV_OK);

    hlv_ssl_stapling_t  *st = staple();

    handshake();
    settle(st);

    EXPECT_GT(st->staple.len, 0u) << e.t.last();

    size_t  warned = 0;
    // The level and the text have to match on the same line, which a plain count of the text would
    // not show.
    for (auto &l : e.t.lines) {
        warned += l.level == HLV_LOG_WARN
                  && l.text.find("no resolver defined to resolve localhost")
                     != std::string::npos;
    }
    EXPECT_EQ(warned, 1u);
    EXPECT_NE(r.requests[0].find("\r\nHost: localhost\r\n"), std::string::npos);
}


TEST_F(OcspTls, RefreshTimes)
{
    // The refresh is due five minutes before the response expires, but at least 300 and at most
    // 3600 seconds from now. With 600 seconds left that is 600 - 300 = 300. With 60 it would be
    // -240, which is raised to 300, and with 86400 it would be 86100, which is cut to 3600.
    struct {
        const char  *validity;
        time_t       valid;      /* from now; 0: none */
        time_t       refresh;    /* from now */
    }  cases[] = {
        { "-nmin 10",   600,  300 },    /* five minutes before it expires */
        { "-nmin 1",     60,  300 },    /* not sooner than five minutes */
        { "-ndays 1", 86400, 3600 },    /* not later than an hour */
        { "",             0, 3600 },    /* no nextUpdate */
    };

    context(ca->dir + "/leaf_chain.pem", ca->dir + "/leaf.key");

    for (auto &k : cases) {
        FakeResponder  r;

        r.replies = { http_ok(response_for("leaf.pem", k.validity)) };
        r.start();

        // A new context for each case, so that the stapling state starts without a response and
        // the first handshake starts a refresh.
        context(ca->dir + "/leaf_chain.pem", ca->dir + "/leaf.key");
        ASSERT_EQ(stapling(responder_url(r)), HLV_OK);

        hlv_ssl_stapling_t  *st = staple();

        time_t  now = time(NULL);
        handshake();
        settle(st);

        ASSERT_GT(st->staple.len, 0u) << k.validity;

        if (k.valid) {
            EXPECT_NEAR((double) (st->valid - now), (double) k.valid, 5)
                << k.validity;
        } else {
            // With no nextUpdate the response is taken as one that never expires, and the upper
            // limit of an hour alone decides the refresh.
            EXPECT_EQ(st->valid, (time_t) HLV_MAX_TIME_T_VALUE);
        }

        EXPECT_NEAR((double) (st->refresh - now), (double) k.refresh, 5)
            << k.validity;
    }
}


TEST_F(OcspTls, FailedRefreshesKeepTheServedResponse)
{
    FakeResponder  r;
    std::string    good = response_for("leaf.pem");

    // Used in order by the first refresh and the two failing ones. The last is a valid response
    // signed by the right CA, but for another certificate.
    r.replies = { http_ok(good),
                  "HTTP/1.0 404 Not Found\r\n\r\n",
                  http_ok(response_for("revoked.pem")) };
    r.start();

    context(ca->dir + "/leaf_chain.pem", ca->dir + "/leaf.key");
    ASSERT_EQ(stapling(responder_url(r)), HLV_OK);

    hlv_ssl_stapling_t  *st = staple();

    handshake();
    settle(st);
    ASSERT_EQ(st->staple.len, good.size());

    /* a 404, then a response about another certificate */
    for (size_t n = 2; n <= 3; n++) {
        // Makes the refresh due at once. The handshake below then starts it and is still served
        // the old response. `n` is also the total number of requests after the round, the first
        // successful one included.
        st->refresh = 0;

        time_t  now = time(NULL);
        auto    run = handshake();

        EXPECT_EQ(run.client.ocsp, good);

        settle(st);
        EXPECT_EQ(r.requests.size(), n);
        // A failed refresh is tried again after 300 seconds and not at the next handshake.
        EXPECT_NEAR((double) (st->refresh - now), 300, 5);
        EXPECT_EQ(std::string((char *) st->staple.data, st->staple.len), good);
    }

    EXPECT_EQ(e.count("certificate status not found in the OCSP response"),
              1u);

    /* once it has expired it is no longer served */
    st->valid = time(NULL) - 1;
    // Set in the future so that no refresh starts. The empty staple then comes from the expired
    // validity alone.
    st->refresh = time(NULL) + 100;
    EXPECT_EQ(handshake().client.ocsp, "");
}


TEST_F(OcspTls, ARefreshThatCannotStartIsTriedAgainLater)
{
    FakeResponder  r;
    std::string    good = response_for("leaf.pem");

    r.replies = { http_ok(good) };
    r.start();

    context(ca->dir + "/leaf_chain.pem", ca->dir + "/leaf.key");
    ASSERT_EQ(stapling(responder_url(r)), HLV_OK);

    hlv_ssl_stapling_t  *st = staple();
    time_t               now = time(NULL);

    {
        /* the pool of the request's context */
        hlv_test_alloc_failure  nomem(2048, 2048);

        // The client connects as usual: a refresh that cannot start does not disturb the handshake
        // that wanted it. The allocation failure ends with this block, so the handshakes after it
        // run normally.
        EXPECT_TRUE(handshake().client.connected);
        EXPECT_EQ(nomem.failed, 1u);
    }

    /* not left loading for ever, nor asked again at every handshake */
    EXPECT_FALSE(st->loading);
    EXPECT_NEAR((double) (st->refresh - now), 300, 5);

    // The next attempt is not due yet, so this handshake neither gets a response nor asks for one.
    EXPECT_EQ(handshake().client.ocsp, "");
    EXPECT_FALSE(st->loading);
    EXPECT_TRUE(r.requests.empty());

    /* its time come, the refresh starts and the response is served */
    st->refresh = time(NULL) - 1;
    handshake();
    settle(st);
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(handshake().client.ocsp, good);
}


TEST_F(OcspTls, RevokedServerCertificateIsNotStapled)
{
    FakeResponder  r;

    sh_in(ca->dir, "cat revoked.pem ca.pem > revoked_chain.pem");

    r.replies = { http_ok(response_for("revoked.pem")) };
    r.start();

    context(ca->dir + "/revoked_chain.pem", ca->dir + "/revoked.key");
    ASSERT_EQ(stapling(responder_url(r)), HLV_OK);

    hlv_ssl_stapling_t  *st = staple();
    time_t               now = time(NULL);

    handshake();
    settle(st);

    // The response itself verifies, but a status other than good is not kept for stapling. The
    // next attempt is put off by 300 seconds, as after a failure.
    EXPECT_EQ(st->staple.len, 0u);
    EXPECT_NEAR((double) (st->refresh - now), 300, 5);
    EXPECT_EQ(e.count("certificate status \"revoked\" in the OCSP response"),
              1u);
    EXPECT_EQ(handshake().client.ocsp, "");
}


TEST_F(OcspTls, StaplingFileIsServedFromTheFirstClient)
{
    std::string  good = response_for("leaf.pem");

    // Takes the file that response_for() has just left behind.
    sh_in(ca->dir, "cp r.der staple.der");

    /* no issuer needed, and no responder is ever asked */
    context(ca->dir + "/leaf.pem", ca->dir + "/leaf.key");
    ASSERT_EQ(stapling("", ca->dir + "/staple.der"), HLV_OK) << e.t.last();

    EXPECT_EQ(staple()->host.len, 0u);
    EXPECT_EQ(handshake().client.ocsp, good);
    EXPECT_EQ(handshake().client.ocsp, good);

    /* a file that is not a response stops the configuration */
    sh_in(ca->dir, "echo junk > junk.der");
    // A broken file is an error that the caller sees, unlike an unusable certificate or responder,
    // which only turns stapling off with a warning.
    EXPECT_EQ(stapling("", ca->dir + "/junk.der"), HLV_ERROR);
    EXPECT_EQ(e.count("d2i_OCSP_RESPONSE_bio(\"" + ca->dir + "/junk.der\") "
                      "failed"), 1u);
}


TEST_F(OcspTls, StaplingIgnoredForOneCertificate)
{
    const hlv_test_pki  &pki = hlv_test_pki::get();

    // In the first case neither the chain nor the trust store has the issuer. The second has an
    // issuer, but its certificate names no responder. The last two are given a responder whose
    // scheme or port cannot be used, 99999 being above the limit of 65535.
    struct {
        std::string  cert, key, trust, responder, warning;
    }  cases[] = {
        { ca->dir + "/leaf.pem", ca->dir + "/leaf.key", "", "",
          "\"ssl_stapling\" ignored, issuer certificate not found for "
          "certificate \"" + ca->dir + "/leaf.pem\"" },
        { pki.path("srv.crt"), pki.path("srv.key"), pki.path("ca.crt"), "",
          "\"ssl_stapling\" ignored, no OCSP responder URL in the "
          "certificate \"" + pki.path("srv.crt") + "\"" },
        { ca->dir + "/leaf_chain.pem", ca->dir + "/leaf.key", "",
          "ftp://127.0.0.1/",
          "\"ssl_stapling\" ignored, invalid URL prefix in OCSP responder "
          "\"ftp://127.0.0.1/\" in the certificate \"" + ca->dir
          + "/leaf_chain.pem\"" },
        { ca->dir + "/leaf_chain.pem", ca->dir + "/leaf.key", "",
          "http://127.0.0.1:99999/",
          "\"ssl_stapling\" ignored, invalid port in OCSP responder "
          "\"http://127.0.0.1:99999/\" in the certificate \"" + ca->dir
          + "/leaf_chain.pem\"" },
    };

    for (auto &k : cases) {

        context(k.cert, k.key);

        // Lets the search for the issuer succeed, so that the case gets as far as the missing
        // responder URL.
        if (!k.trust.empty()) {
            ASSERT_EQ(SSL_CTX_load_verify_locations(ssl->ctx, k.trust.c_str(),
                                                    NULL), 1);
        }

        // The call still returns HLV_OK, so one unusable certificate does not stop the
        // configuration.
        ASSERT_EQ(stapling(k.responder), HLV_OK) << k.warning;
        EXPECT_EQ(e.count(k.warning), 1u) << k.warning << "\n" << e.t.last();

        /* the handshake goes on without a staple and nothing is asked */
        auto  run = handshake();
        EXPECT_TRUE(run.client.connected);
        EXPECT_EQ(run.client.ocsp, "");
        // The state object is there even when stapling is ignored; it just never starts loading.
        EXPECT_FALSE(staple()->loading);
    }
}


/* client certificates */

struct OcspClient : OcspTls {
    hlv_shm_zone_t  zone{};
    hlv_log_t       zone_log{};
    // Tells verifying() not to build the zone twice and the destructor whether there is one to
    // release. It is set last, after each step of the setup has succeeded.
    bool            zone_made = false;

    /* the result the owner reads once the handshake is over */
    hlv_int_t       status = HLV_AGAIN;
    // Empty when the status call gives no text, as for a certificate that was accepted.
    std::string     reason;

    void verifying(const std::string &client_ca, const std::string &responder,
        hlv_uint_t depth, bool cache, hlv_resolver_t *resolver = nullptr)
    {
        context(ca->dir + "/leaf_chain.pem", ca->dir + "/leaf.key");

        hlv_str_t  cca = str(client_ca), rsp = str(responder);

        ASSERT_EQ(hlv_ssl_client_certificate(&e.t.cf, ssl, &cca, 3), HLV_OK);

        // Does by hand what is needed before the cache can use the zone. The pool header lies at
        // the start of the shared memory, and its bounds, smallest slot size (shift 3, so 8 bytes)
        // and mutex are filled in before the slab calls. The cache allocates from that pool, so
        // its own setup comes last.
        if (cache && !zone_made) {
            zone.shm.size = 64 * 1024;
            zone.shm.log = &zone_log;
            zone.shm.name = str("OCSP");
            ASSERT_EQ(hlv_shm_alloc(&zone.shm), HLV_OK);

            auto  *pool = (hlv_slab_pool_t *) zone.shm.addr;
            pool->end = zone.shm.addr + zone.shm.size;
            pool->min_shift = 3;
            pool->addr = zone.shm.addr;
            ASSERT_EQ(hlv_shmtx_create(&pool->mutex, &pool->lock, NULL),
                      HLV_OK);
            hlv_slab_sizes_init();
            hlv_slab_init(pool);

            ASSERT_EQ(hlv_ssl_ocsp_cache_init(&zone, NULL), HLV_OK);
            zone_made = true;
        }

        // A `depth` of 1 checks the certificates of the chain except its last one, and 2 checks
        // the leaf alone. Without a zone each connection asks the responder again.
        ASSERT_EQ(hlv_ssl_ocsp(&e.t.cf, ssl, &rsp, depth,
                               cache ? &zone : NULL), HLV_OK) << e.t.last();

        if (resolver) {
            ASSERT_EQ(hlv_ssl_ocsp_resolver(&e.t.cf, ssl, resolver, 1000),
                      HLV_OK);
        }
    }

    /* a client presenting `name`.pem */
    hlv_test_tls_run connect(const std::string &name)
    {
        hlv_test_tls_run      run;
        hlv_test_client_opts  o;
        std::string           cert = ca->dir + "/" + name + ".pem";
        std::string           key = ca->dir + "/" + name + ".key";

        // The options keep pointers into the two strings above, which live until this function
        // returns and so outlast the handshake.
        o.cert = cert.c_str();
        o.key = key.c_str();

        // Cleared for each connection, so that a handler that never runs cannot pass for the
        // previous result.
        status = HLV_AGAIN;
        reason.clear();

        // The result is read inside the callback, while the connection still exists, and the
        // reason is copied into a string of the fixture's own.
        run.server.on_handshake = [this](hlv_connection_t *c) {
            const char  *s = nullptr;

            status = hlv_ssl_ocsp_get_status(c, &s);
            reason = s ? s : "";
        };

        hlv_test_tls_serve(e, ssl, o, &run);

        return run;
    }

    ~OcspClient()
    {
        if (zone_made) {
            // The mutex lies inside the shared memory, so it has to be destroyed before the memory
            // is released.
            auto  *pool = (hlv_slab_pool_t *) zone.shm.addr;
            hlv_shmtx_destroy(&pool->mutex);
            hlv_shm_free(&zone.shm);
        }
    }
};


TEST_F(OcspClient, GoodAndRevokedLeaves)
{
    FakeResponder  r;

    r.replies = { http_ok(response_for("leaf.pem")),
                  http_ok(response_for("revoked.pem")) };
    r.start();

    verifying(ca->dir + "/ca.pem", responder_url(r), 1, false);

    auto  good = connect("leaf");
    EXPECT_TRUE(good.server.handshaked);
    EXPECT_EQ(status, HLV_OK);
    EXPECT_EQ(good.client.reply, "pong\n");

    auto  bad = connect("revoked");
    // The handshake completes for a revoked certificate too. The verdict is reported apart from
    // it, for the owner of the connection to act on.
    EXPECT_TRUE(bad.server.handshaked);
    EXPECT_EQ(status, HLV_DECLINED);
    EXPECT_EQ(reason, "certificate revoked");
    EXPECT_EQ(bad.server.vars["verify"], "FAILED:certificate revoked");

    /* one request each, for the leaf only: the CA is the chain's last */
    EXPECT_EQ(r.requests.size(), 2u);

    /* a response that cannot be verified: the request failed */
    r.replies = { "HTTP/1.0 500 Oops\r\n\r\n" };
    // The responder has counted two replies by now, and with a vector of one entry the index is
    // min(2, 0) = 0, so the new reply is the one sent. No cache is in use, so the earlier good
    // result for this leaf does not answer.
    connect("leaf");
    EXPECT_EQ(status, HLV_DECLINED);
    EXPECT_EQ(reason, "certificate status request failed");
}


TEST_F(OcspClient, DepthOfTheCheck)
{
    /* root, intermediate (in the root's database), a leaf of the latter */
    std::ofstream(ca->dir + "/int.ext")
        << "basicConstraints = critical, CA:true\n"
           "keyUsage = keyCertSign, cRLSign, digitalSignature\n";
    // A second CA configuration with a database of its own, so certificates issued by the
    // intermediate are not mixed with the root's. The temporary stream is closed at the end of the
    // statement, so the file is complete before the commands read it.
    std::ofstream(ca->dir + "/int.cnf")
        << "[ ca ]\ndefault_ca = int_ca\n[ int_ca ]\ndir = .\n"
           "database = int_index.txt\nnew_certs_dir = new\n"
           "serial = int_serial\ndefault_md = sha256\ndefault_days = 30\n"
           "policy = anything\nunique_subject = no\n"
           "[ anything ]\ncommonName = supplied\n"
           "[ leaf_ext ]\nbasicConstraints = CA:false\n"
           "keyUsage = digitalSignature\nextendedKeyUsage = clientAuth\n";

    // The root signs the intermediate and records it in its own index, which lets response_for()
    // answer for it later. The intermediate then signs the leaf, and also the leaf's OCSP response
    // with its own key. deep1.pem holds the leaf alone, for the OCSP request, while deep.pem adds
    // the intermediate after it for the client to present.
    sh_in(ca->dir,
          "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1"
          " -out int.key && openssl req -config ca.cnf -new -key int.key"
          " -subj '/CN=Test Intermediate' -out int.csr"
          " && openssl ca -config ca.cnf -batch -notext -extfile int.ext"
          " -cert ca.pem -keyfile ca.key -in int.csr -out int.pem"
          " && : > int_index.txt && echo 3000 > int_serial"
          " && openssl req -config ca.cnf -new -key leaf.key -subj /CN=deep"
          " -out deep.csr && openssl ca -config int.cnf -batch -notext"
          " -extensions leaf_ext -cert int.pem -keyfile int.key -in deep.csr"
          " -out deep1.pem && cat deep1.pem int.pem > deep.pem"
          " && cp leaf.key deep.key"
          " && openssl ocsp -issuer int.pem -cert deep1.pem -no_nonce"
          " -reqout deep.req && openssl ocsp -index int_index.txt -CA int.pem"
          " -rsigner int.pem -rkey int.key -nmin 60 -reqin deep.req"
          " -respout deep.der");

    std::string  deep = slurp(ca->dir + "/deep.der");
    std::string  mid = response_for("int.pem");

    struct {
        hlv_uint_t  depth;
        size_t      requests;
    }  cases[] = {
        { 1, 2 },     /* "on": the leaf and the intermediate, not the root */
        { 2, 1 },     /* "leaf" */
    };

    for (auto &k : cases) {
        FakeResponder  r;

        // The order is that of the questions: the leaf first and the intermediate second. With a
        // depth of 2 the second reply is never used.
        r.replies = { http_ok(deep), http_ok(mid) };
        r.start();

        verifying(ca->dir + "/ca.pem", responder_url(r), k.depth, false);

        auto  run = connect("deep");
        EXPECT_TRUE(run.server.handshaked);
        EXPECT_EQ(status, HLV_OK) << reason << "\n" << e.t.last();
        EXPECT_EQ(r.requests.size(), k.requests) << "depth " << k.depth;
    }
}


TEST_F(OcspClient, SharedCacheAnswersTheSecondTime)
{
    FakeResponder  r;

    r.replies = { http_ok(response_for("leaf.pem")),
                  http_ok(response_for("revoked.pem")) };
    r.start();

    verifying(ca->dir + "/ca.pem", responder_url(r), 2, true);

    // Six connections in all, of which the first for each certificate asks the responder and the
    // other four are answered from the zone. A revoked result is cached just like a good one.
    for (int i = 0; i < 3; i++) {
        connect("leaf");
        EXPECT_EQ(status, HLV_OK);
        connect("revoked");
        EXPECT_EQ(reason, "certificate revoked");
    }

    EXPECT_EQ(r.requests.size(), 2u);

    /* an expired entry is asked again */
    auto  *cache = (hlv_ssl_ocsp_cache_t *) zone.data;
    for (hlv_queue_t *q = hlv_queue_head(&cache->expire_queue);
         q != hlv_queue_sentinel(&cache->expire_queue);
         q = hlv_queue_next(q))
    {
        // The queue link is embedded in the node, and this gets from the link to the node around
        // it. A validity of one second after the epoch is long past, so the entry counts as
        // expired.
        hlv_queue_data(q, hlv_ssl_ocsp_cache_node_t, queue)->valid = 1;
    }

    // The counter stands at 2, so the only entry left, index 0, answers the next request.
    r.replies = { http_ok(response_for("leaf.pem")) };
    connect("leaf");
    EXPECT_EQ(status, HLV_OK);
    EXPECT_EQ(r.requests.size(), 3u);
}


TEST_F(OcspClient, ResponderFromTheCertificate)
{
    /* the responder the certificates name: "openssl ocsp" itself */
    std::string  cmd = "cd " + ca->dir + " && exec openssl ocsp -index index.txt"
                       " -CA ca.pem -rsigner ocsp.pem -rkey ocsp.key -nmin 5"
                       " -port " + std::to_string(ca->port)
                       + " >responder2.log 2>&1";
    // Here too the command replaces the shell, so the signal at the end reaches the responder.
    pid_t        pid = fork();

    ASSERT_GE(pid, 0);

    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *) NULL);
        _exit(127);
    }

    for (int i = 0; i < 250; i++) {
        if (slurp(ca->dir + "/responder2.log").find("waiting for OCSP client")
            != std::string::npos)
        {
            break;
        }
        usleep(20000);
    }

    /* an address literal needs no name servers */
    hlv_resolver_t  *none = hlv_resolver_create(&e.t.cf, NULL, 0);
    ASSERT_NE(none, nullptr);

    // The empty responder makes the check use the URL in each certificate, whose port is the one
    // that the CA was set up with.
    verifying(ca->dir + "/ca.pem", "", 1, false, none);

    connect("leaf");
    EXPECT_EQ(status, HLV_OK) << reason << "\n" << e.t.last();

    connect("revoked");
    EXPECT_EQ(reason, "certificate revoked");

    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
}


TEST_F(OcspClient, UnusableResponderInTheCertificate)
{
    const hlv_test_pki  &pki = hlv_test_pki::get();

    /* certificates of the test CA naming odd responders */
    struct {
        // `name` serves as the file name and the common name, `url` goes into the certificate, and
        // `message` has to be logged once.
        std::string  name, url, message;
    }  cases[] = {
        { "spaced", "http://127.0.0.1:1/a b",
          "invalid character in OCSP responder \"http://127.0.0.1:1/a b\" "
          "in certificate" },
        { "ftp", "ftp://127.0.0.1/",
          "invalid URL prefix in OCSP responder \"ftp://127.0.0.1/\" "
          "in certificate" },
        { "named", "http://ocsp.invalid/",
          "no resolver defined to resolve ocsp.invalid" },
    };

    hlv_resolver_t  *none = hlv_resolver_create(&e.t.cf, NULL, 0);
    ASSERT_NE(none, nullptr);

    verifying(ca->dir + "/ca.pem", "", 1, false, none);

    for (auto &k : cases) {
        // The stream is a temporary, so the file is flushed and closed before openssl reads it in
        // the next statement.
        std::ofstream(ca->dir + "/" + k.name + ".ext")
            << "authorityInfoAccess = OCSP;URI:" << k.url << "\n";

        // The serial number comes from the length of the name: 6, 3 and 5 letters give 0x76, 0x73
        // and 0x75. A further case needs a name of another length, or two certificates of this CA
        // would share a serial number. The key of the good leaf is used again for each.
        sh_in(ca->dir, "openssl req -new -key leaf.key -subj /CN=" + k.name
                       + " -out " + k.name + ".csr && openssl x509 -req -in "
                       + k.name + ".csr -CA ca.pem -CAkey ca.key -days 2"
                       " -set_serial 0x" + std::to_string(k.name.size() + 70)
                       + " -extfile " + k.name + ".ext -out " + k.name
                       + ".pem && cp leaf.key " + k.name + ".key");

        connect(k.name);
        EXPECT_EQ(status, HLV_DECLINED) << k.name;
        EXPECT_EQ(reason, "certificate status request failed") << k.name;
        EXPECT_EQ(e.count(k.message), 1u) << k.message << "\n" << e.t.last();
    }

    /* a CA of its own, whose certificates name no responder */
    verifying(pki.path("ca.crt"), "", 1, false, none);

    // Served by hand, as connect() looks for certificates in the CA directory only.
    hlv_test_tls_run      run;
    hlv_test_client_opts  o;
    std::string           cert = pki.path("cli.crt"), key = pki.path("cli.key");

    o.cert = cert.c_str();
    o.key = key.c_str();
    run.server.on_handshake = [this](hlv_connection_t *c) {
        const char  *s = nullptr;
        status = hlv_ssl_ocsp_get_status(c, &s);
        reason = s ? s : "";
    };
    hlv_test_tls_serve(e, ssl, o, &run);

    EXPECT_EQ(reason, "certificate status request failed");
    EXPECT_EQ(e.count("no OCSP responder URL in certificate"), 1u);
}


TEST_F(OcspClient, NothingToAsk)
{
    FakeResponder  r;

    // A usable reply is ready on purpose: a request sent by mistake would be answered, and would
    // show in the count at the end.
    r.replies = { http_ok(response_for("leaf.pem")) };
    r.start();

    /* a chain of one certificate: the client's own, trusted as it is */
    const hlv_test_pki  &pki = hlv_test_pki::get();

    // The client's certificate is also the trusted one, so it is the last of its chain, and the
    // last one is not asked about.
    verifying(pki.path("self.crt"), responder_url(r), 1, false);

    hlv_test_tls_run      run;
    hlv_test_client_opts  o;
    std::string           cert = pki.path("self.crt"), key = pki.path("self.key");

    o.cert = cert.c_str();
    o.key = key.c_str();
    run.server.on_handshake = [this](hlv_connection_t *c) {
        const char  *s = nullptr;
        status = hlv_ssl_ocsp_get_status(c, &s);
    };
    hlv_test_tls_serve(e, ssl, o, &run);

    EXPECT_TRUE(run.server.handshaked);
    EXPECT_EQ(status, HLV_OK);

    /* no client certificate at all */
    hlv_test_tls_run  anon;
    anon.server.on_handshake = [this](hlv_connection_t *c) {
        const char  *s = nullptr;
        status = hlv_ssl_ocsp_get_status(c, &s);
    };
    // The connection before left HLV_OK here, which would hide a handler that did not run.
    status = HLV_AGAIN;
    hlv_test_tls_serve(e, ssl, {}, &anon);
    EXPECT_EQ(status, HLV_OK);

    EXPECT_EQ(r.requests.size(), 0u);
}


}  // namespace
