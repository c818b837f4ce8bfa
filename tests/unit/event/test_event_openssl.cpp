/*
 * Exercises the TLS layer on top of OpenSSL: contexts, handshakes, error levels, session
 * resumption, early data, certificate variables, buffered output and shutdown. Most tests build a
 * context with the fixture's context(), describe a client in hlv_test_client_opts and let
 * hlv_test_tls_serve() play both ends; the results are then read from run.server and run.client.
 * Log lines collected in the test events show who was blamed for a failure. Resumption tests pass
 * the session of one run to the options of the next and free the client sessions at the end.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>

#include "hlv_test_tls.h"

#include <openssl/proverr.h>

#include <fstream>
#include <sstream>


// Holds what the TLS tests share: the test certificates and helpers for contexts, logs and shell
// tools. The events object is created by each test itself, so log lines and pools do not leak from
// one test to another.
class Tls : public ::testing::Test {
protected:
    // TlsTickets inherits this, so it can run more than once in a process; the function-local
    // statics keep hlv_ssl_init() to a single call and remember its result.
    static void SetUpTestSuite()
    {
        const hlv_test_pki  &pki = hlv_test_pki::get();

        // No test events exist yet at this point, so the library is initialised with a log whose
        // writer discards everything.
        static hlv_log_t  log = [] {
            hlv_log_t  l{};
            l.log_level = HLV_LOG_ALERT;
            l.writer = [](hlv_log_t *, hlv_uint_t, u_char *, size_t) {};
            return l;
        }();

        static hlv_int_t  rc = hlv_ssl_init(&log);

        ASSERT_EQ(pki.error, "");
        ASSERT_EQ(rc, HLV_OK);
    }

    const hlv_test_pki  &pki = hlv_test_pki::get();

    // Copies into the events' pool, so the result lives as long as that pool. The length leaves
    // out the terminating NUL, which is copied as well: "srv" gives len 3 in 4 allocated bytes.
    hlv_str_t
    str(hlv_test_events &e, const std::string &s)
    {
        hlv_str_t  v;

        v.len = s.size();
        v.data = (u_char *) hlv_pnalloc(e.t.pool, s.size() + 1);
        memcpy(v.data, s.c_str(), s.size() + 1);

        return v;
    }

    /* a context as a server block's merge would make it */
    void
    context(hlv_test_events &e, hlv_ssl_t *ssl, hlv_uint_t protocols,
        const std::string &cert = "srv", hlv_array_t *passwords = nullptr)
    {
        hlv_str_t  c = str(e, pki.path(cert + ".crt"));
        hlv_str_t  k = str(e, pki.path(cert + ".key"));

        // The structure is usually an uninitialised local of the test, so it is cleared before the
        // log is set and the context created.
        hlv_memzero(ssl, sizeof(hlv_ssl_t));
        ssl->log = &e.t.log;

        ASSERT_EQ(hlv_ssl_create(ssl, protocols, NULL), HLV_OK);

        // Registered only once the context exists. The size is 0 because the handler gets the
        // caller's own structure and needs no extra data block.
        hlv_pool_cleanup_t  *cln = hlv_pool_cleanup_add(e.t.pool, 0);
        cln->handler = hlv_ssl_cleanup_ctx;
        cln->data = ssl;

        // The certificate and the key share a base name, so "srv" loads srv.crt and srv.key.
        ASSERT_EQ(hlv_ssl_certificate(&e.t.cf, ssl, &c, &k, passwords), HLV_OK)
            << e.t.last();

        hlv_str_t  ciphers = hlv_string("HIGH:!aNULL:!MD5");
        ASSERT_EQ(hlv_ssl_ciphers(&e.t.cf, ssl, &ciphers, 0), HLV_OK);
    }

    // Offers both versions, so a test picks one by capping the client's max_version instead of
    // changing the server.
    static constexpr hlv_uint_t  all = HLV_SSL_TLSv1_2 | HLV_SSL_TLSv1_3;

    // Matches one level exactly and not the more severe ones, which is why callers add up the crit
    // and alert counts.
    hlv_uint_t
    lines_at(hlv_test_events &e, hlv_uint_t level)
    {
        hlv_uint_t  n = 0;

        for (auto &l : e.t.lines) {
            n += (l.level == level);
        }

        return n;
    }

    // Runs a shell command and returns its standard output without trailing newlines, as $(...) in
    // a shell would, so the result can be compared with a variable directly.
    std::string
    tool(const std::string &cmd)
    {
        std::string  out;
        char         buf[512];
        FILE        *f = popen(cmd.c_str(), "r");
        size_t       n;

        // Output longer than the 512-byte buffer is gathered piece by piece until fread() returns
        // 0.
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            out.append(buf, n);
        }

        pclose(f);

        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }

        return out;
    }
};


TEST_F(Tls, HandshakeEchoAndShutdownOverTheEventLoop)
{
    for (int version : { TLS1_2_VERSION, TLS1_3_VERSION }) {
        // Fresh events for each version, so the log check at the end of the loop body covers one
        // handshake only.
        hlv_test_events  e(" worker_connections 16; ");
        ASSERT_EQ(e.start(), HLV_OK);

        hlv_ssl_t  ssl;
        context(e, &ssl, all);

        hlv_test_client_opts  o;
        o.max_version = version;
        // Mixed case on purpose: the server name has to come back exactly as the client sent it.
        o.sni = "Example.com";

        hlv_test_tls_run  run;
        hlv_test_tls_serve(e, &ssl, o, &run);

        EXPECT_TRUE(run.server.handshaked);
        EXPECT_TRUE(run.client.connected);
        EXPECT_EQ(run.server.got, "ping\n");
        EXPECT_EQ(run.client.reply, "pong\n");
        EXPECT_EQ(run.server.shutdown_rc, HLV_OK);

        auto  &v = run.server.vars;
        EXPECT_EQ(v["protocol"], version == TLS1_3_VERSION ? "TLSv1.3"
                                                           : "TLSv1.2");
        EXPECT_EQ(v["protocol"], run.client.version);
        EXPECT_FALSE(v["cipher"].empty());
        // A full handshake is reported as a dot, a resumed one as "r"; the resumption tests below
        // rely on both.
        EXPECT_EQ(v["session_reused"], ".");
        EXPECT_EQ(v["early_data"], "");
        EXPECT_EQ(v["server_name"], "Example.com");
        EXPECT_EQ(v["alpn"], "");
        EXPECT_EQ(v["curve"], "");

        /* the client's own offer, in its order */
        EXPECT_NE(v["ciphers"].find(v["cipher"]), std::string::npos)
            << v["ciphers"];
        // The list is joined by colons, with none left over after the last name.
        EXPECT_NE(v["ciphers"].find(':'), std::string::npos);
        EXPECT_NE(v["ciphers"].back(), ':');
        // prime256v1 is OpenSSL's name for the P-256 curve.
        EXPECT_NE(v["curves"].find("prime256v1"), std::string::npos)
            << v["curves"];

        /* no client certificate */
        EXPECT_EQ(v["verify"], "NONE");
        EXPECT_EQ(v["raw_cert"], "");
        EXPECT_EQ(v["s_dn"], "");
        EXPECT_EQ(v["v_remain"], "");

        /* the library's session id, two hex digits a byte */
        EXPECT_EQ(v["session_id"].size() % 2, 0u);

        EXPECT_EQ(lines_at(e, HLV_LOG_CRIT) + lines_at(e, HLV_LOG_ALERT), 0u)
            << e.t.last();
    }
}


TEST_F(Tls, ServerNameWithBytesAHeaderCannotCarryIsNotGiven)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_ssl_t  ssl;
    context(e, &ssl, all);

    // A space, an empty label between two dots, and a slash. The handshake still succeeds in each
    // case; only the variable stays empty.
    for (const char *name : { "a b.example", "a..b", "x/y" }) {
        hlv_test_client_opts  o;
        o.sni = name;

        hlv_test_tls_run  run;
        hlv_test_tls_serve(e, &ssl, o, &run);

        EXPECT_TRUE(run.server.handshaked) << name;
        EXPECT_EQ(run.server.vars["server_name"], "") << name;
    }

    /* without the extension there is nothing either */
    hlv_test_tls_run  run;
    hlv_test_tls_serve(e, &ssl, hlv_test_client_opts(), &run);
    EXPECT_EQ(run.server.vars["server_name"], "");
}


TEST_F(Tls, ProtocolsAreChosenByTheDisablingOptionsOnly)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_ssl_t  only13;
    context(e, &only13, HLV_SSL_TLSv1_3);

    uint64_t  opts = SSL_CTX_get_options(only13.ctx);
    // The requested versions are expressed by switching off the others, so asking for TLS 1.3
    // alone sets the "no" bit of each older version and leaves the one for 1.3 clear.
    EXPECT_TRUE(opts & SSL_OP_NO_SSLv3);
    EXPECT_TRUE(opts & SSL_OP_NO_TLSv1);
    EXPECT_TRUE(opts & SSL_OP_NO_TLSv1_1);
    EXPECT_TRUE(opts & SSL_OP_NO_TLSv1_2);
    EXPECT_FALSE(opts & SSL_OP_NO_TLSv1_3);
    // With this option OpenSSL treats a peer that closes without close_notify as a normal end of
    // the connection instead of a protocol error.
    EXPECT_TRUE(opts & SSL_OP_IGNORE_UNEXPECTED_EOF);
    EXPECT_TRUE(opts & SSL_OP_NO_COMPRESSION);
    // OpenSSL's own replay protection would make TLS 1.3 tickets single-use whenever early data is
    // enabled.
    EXPECT_TRUE(opts & SSL_OP_NO_ANTI_REPLAY);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(only13.ctx), TLS1_3_VERSION);
    EXPECT_EQ(only13.buffer_size, 16384u);

    // A client that stops at TLS 1.2 has no version in common with a server limited to 1.3, so the
    // handshake must fail on both ends.
    hlv_test_client_opts  o12;
    o12.max_version = TLS1_2_VERSION;

    hlv_test_tls_run  refused;
    hlv_test_tls_serve(e, &only13, o12, &refused);
    EXPECT_FALSE(refused.client.connected);
    EXPECT_TRUE(refused.server.failed);

    /* the default set: a TLS 1.3 client falls back to 1.2 */
    hlv_ssl_t  deflt;
    // TLS 1.3 is left out of the mask, so the highest version both sides know is 1.2.
    context(e, &deflt, HLV_SSL_TLSv1 | HLV_SSL_TLSv1_1 | HLV_SSL_TLSv1_2);

    hlv_test_tls_run  fallback;
    hlv_test_tls_serve(e, &deflt, hlv_test_client_opts(), &fallback);
    EXPECT_TRUE(fallback.client.connected);
    EXPECT_EQ(fallback.client.version, "TLSv1.2");
}


TEST_F(Tls, APeerThatGoesAwayMidHandshakeIsAClientMatter)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_ssl_t  ssl;
    context(e, &ssl, all);

    hlv_test_client_opts  o;
    o.close_at_once = true;

    hlv_test_tls_run  run;
    hlv_test_tls_serve(e, &ssl, o, &run);

    EXPECT_TRUE(run.server.failed);
    EXPECT_EQ(e.count("peer closed connection in SSL handshake"), 1u)
        << e.t.last();
    // The peer simply closed, so the line must carry no text from the library's error queue.
    EXPECT_EQ(e.t.last().find("(SSL:"), std::string::npos) << e.t.last();
    EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_INFO);
    EXPECT_EQ(lines_at(e, HLV_LOG_CRIT), 0u);
}


TEST_F(Tls, PlainHttpOnATlsSocketIsLoggedAtTheConnectionsLevel)
{
    /* the library names it an HTTP request: a reason a peer can cause */
    const struct {
        // The first column is the level set on the connection, the second the level the line must
        // have. Only the alert setting gives a different name, crit; ignoring connection resets
        // still logs this error at info.
        hlv_uint_t  log_error;
        hlv_uint_t  level;
    }  cases[] = {
        { HLV_ERROR_INFO, HLV_LOG_INFO },
        { HLV_ERROR_IGNORE_ECONNRESET, HLV_LOG_INFO },
        { HLV_ERROR_ERR, HLV_LOG_ERR },
        { HLV_ERROR_ALERT, HLV_LOG_CRIT },
    };

    for (auto &k : cases) {
        hlv_test_events  e(" worker_connections 16; ");
        ASSERT_EQ(e.start(), HLV_OK);

        hlv_ssl_t  ssl;
        context(e, &ssl, all);

        hlv_test_client_opts  o;
        // Sent as plain bytes where the server expects a ClientHello.
        o.raw = "GET / HTTP/1.0\r\n\r\n";

        hlv_test_tls_run  run;
        hlv_test_tls_serve(e, &ssl, o, &run, k.log_error);

        ASSERT_TRUE(run.server.failed);

        bool  seen = false;

        for (auto &l : e.t.lines) {
            // A position of 0 means that the line starts with this text; other lines of the run
            // are skipped, and the flag makes sure that one did match.
            if (l.text.find("SSL_do_handshake() failed (SSL:") == 0) {
                seen = true;
                EXPECT_EQ(l.level, k.level) << l.text;
                EXPECT_NE(l.text.find("http request"), std::string::npos)
                    << l.text;
                EXPECT_EQ(l.text.back(), ')');
            }
        }

        EXPECT_TRUE(seen) << e.t.last();
        // OpenSSL keeps one error queue per thread, so an entry left here would be blamed on the
        // next connection served.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}


/*
 * The TLS library's own reason decides, not what OpenSSL 3.0 queues before
 * it: a record that does not decrypt after a TLS 1.2 handshake is the
 * provider's "cipher operation failed" first, then the peer's "decryption
 * failed or bad record mac".
 */
TEST_F(Tls, TheTlsLibrarysOwnReasonDecidesWhoIsAtFault)
{
    // The number means something only together with its library: the same value raised under
    // ERR_LIB_EVP in the table below must not count as the peer's fault.
    const int  bad_mac = SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC;

    const struct {
        const char                       *name;
        // Listed oldest first, in the order in which the entries are raised.
        std::vector<std::pair<int, int>>  queue;   /* library, reason */
        hlv_uint_t                        log_error;
        hlv_uint_t                        level;
    }  cases[] = {
        { "provider first", { { ERR_LIB_PROV, PROV_R_CIPHER_OPERATION_FAILED },
                              { ERR_LIB_SSL, bad_mac } },
          HLV_ERROR_INFO, HLV_LOG_INFO },
        { "alone", { { ERR_LIB_SSL, bad_mac } }, HLV_ERROR_INFO,
          HLV_LOG_INFO },
        { "at the connection's level", { { ERR_LIB_PROV,
                                           PROV_R_CIPHER_OPERATION_FAILED },
                                         { ERR_LIB_SSL, bad_mac } },
          HLV_ERROR_ERR, HLV_LOG_ERR },
        { "the provider's alone", { { ERR_LIB_PROV,
                                      PROV_R_CIPHER_OPERATION_FAILED } },
          HLV_ERROR_INFO, HLV_LOG_CRIT },
        /* a listed number in another library is that library's matter */
        { "another library's number", { { ERR_LIB_EVP, bad_mac } },
          HLV_ERROR_INFO, HLV_LOG_CRIT },
        { "a reason off the list", { { ERR_LIB_SSL,
                                       SSL_R_CERTIFICATE_VERIFY_FAILED } },
          HLV_ERROR_INFO, HLV_LOG_CRIT },
        { "nothing queued", {}, HLV_ERROR_INFO, HLV_LOG_CRIT },
    };

    for (auto &k : cases) {
        SCOPED_TRACE(k.name);

        hlv_test_events   e(" worker_connections 16; ");
        auto             &t = e.t;
        // No handshake takes place: the error handler is called directly on a zeroed connection
        // that has only a log and an error level.
        hlv_connection_t  c{};

        // Drops lines from the set-up, so that exactly one line can be expected after the call.
        t.lines.clear();
        c.log = &t.log;
        c.log_error = k.log_error;

        // The queue belongs to the thread and may hold entries from earlier work, which would
        // change both the level and the count.
        ERR_clear_error();

        for (auto &q : k.queue) {
            ERR_raise(q.first, q.second);
        }

        // The errno argument is 0, so the level can come only from the queued errors and the
        // connection's setting.
        hlv_ssl_connection_error(&c, SSL_ERROR_SSL, 0, "SSL_read() failed");

        ASSERT_EQ(t.lines.size(), 1u);
        EXPECT_EQ(t.lines[0].level, k.level) << t.lines[0].text;
        EXPECT_EQ(t.lines[0].text.find("SSL_read() failed"), 0u);

        /* the whole queue is still told, and gone */
        size_t  told = 0;

        // Counts the queued errors printed in the line; stepping one past each match keeps find()
        // from returning the same one again. The "provider first" case must give 2 and the empty
        // queue 0.
        for (size_t at = 0;
             (at = t.lines[0].text.find(" error:", at)) != std::string::npos;
             at++)
        {
            told++;
        }

        EXPECT_EQ(told, k.queue.size()) << t.lines[0].text;
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}


/* a context with a shared cache in a zone of its own */

struct hlv_test_zone {
    // Sets up by hand a shared zone with a slab pool and a session cache inside. The constructor's
    // steps depend on each other: the segment must exist before the pool header is written into
    // it, and the pool before the cache is placed there.
    hlv_shm_zone_t  zone{};

    explicit hlv_test_zone(hlv_log_t *log, size_t size = 128 * 1024)
    {
        hlv_slab_sizes_init();

        zone.shm.size = size;
        zone.shm.log = log;
        // sizeof counts the terminating NUL, so one is taken off and the length is 3.
        zone.shm.name.len = sizeof("SSL") - 1;
        zone.shm.name.data = (u_char *) "SSL";

        EXPECT_EQ(hlv_shm_alloc(&zone.shm), HLV_OK);

        // The pool header lies at the very start of the segment and describes the rest of it, with
        // end pointing one past the last byte.
        auto  *sp = (hlv_slab_pool_t *) zone.shm.addr;
        sp->end = zone.shm.addr + size;
        sp->min_shift = 3;
        sp->addr = zone.shm.addr;

        // The lock word is part of the pool header, so it sits in the shared memory itself.
        EXPECT_EQ(hlv_shmtx_create(&sp->mutex, &sp->lock, NULL), HLV_OK);
        hlv_slab_init(sp);

        // Fills in zone.data, which cache() reads, so neither cache() nor sessions() may be used
        // before this.
        EXPECT_EQ(hlv_ssl_session_cache_init(&zone, NULL), HLV_OK);
    }

    hlv_ssl_session_cache_t *
    cache()
    {
        return (hlv_ssl_session_cache_t *) zone.data;
    }

    // Walks the expiry queue from its head to the sentinel; an empty queue gives 0. It changes
    // nothing, so tests may call it between runs.
    hlv_uint_t
    sessions()
    {
        hlv_uint_t    n = 0;
        hlv_queue_t  *q;

        for (q = hlv_queue_head(&cache()->expire_queue);
             q != hlv_queue_sentinel(&cache()->expire_queue);
             q = hlv_queue_next(q))
        {
            n++;
        }

        return n;
    }

    // The mutex goes first, because its lock word lies in the segment that is freed next.
    ~hlv_test_zone()
    {
        auto  *sp = (hlv_slab_pool_t *) zone.shm.addr;

        hlv_shmtx_destroy(&sp->mutex);
        hlv_shm_free(&zone.shm);
    }
};


TEST_F(Tls, SessionsResumeByIdThroughTheSharedZoneOnAnotherContext)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    // Declared after the events, so it is destroyed before the log it uses.
    hlv_test_zone  z(&e.t.log);
    hlv_str_t      http = hlv_string("HTTP");

    /* two workers' worth: contexts that share only the zone */
    hlv_ssl_t  a, b, other;
    context(e, &a, all);
    context(e, &b, all);
    context(e, &other, all, "other");

    for (hlv_ssl_t *s : { &a, &b, &other }) {
        // Without tickets a TLS 1.2 client can resume only by session id, which forces the lookup
        // into the zone.
        SSL_CTX_set_options(s->ctx, SSL_OP_NO_TICKET);
        ASSERT_EQ(hlv_ssl_session_cache(s, &http, NULL,
                                        HLV_SSL_SCACHE_SHARED_ONLY, &z.zone,
                                        300), HLV_OK);
    }

    EXPECT_EQ(SSL_CTX_get_session_cache_mode(a.ctx), 0x302);
    EXPECT_EQ(SSL_CTX_get_timeout(a.ctx), 300);

    hlv_test_client_opts  o;
    // Resumption by a plain session id is a feature of TLS 1.2 and older.
    o.max_version = TLS1_2_VERSION;

    hlv_test_tls_run  first;
    hlv_test_tls_serve(e, &a, o, &first);
    ASSERT_TRUE(first.client.connected);
    ASSERT_NE(first.client.session, nullptr);
    EXPECT_EQ(first.server.vars["session_reused"], ".");
    EXPECT_EQ(z.sessions(), 1u);

    o.session = first.client.session;

    hlv_test_tls_run  again;
    // Context b has never seen this session, so it can have found it only in the shared zone.
    hlv_test_tls_serve(e, &b, o, &again);
    EXPECT_TRUE(again.client.reused);
    EXPECT_EQ(again.server.vars["session_reused"], "r");
    // A resumed session keeps its id, so both runs must report the same one.
    EXPECT_EQ(again.server.vars["session_id"],
              first.server.vars["session_id"]);

    /* a context with another certificate has another id context */
    hlv_test_tls_run  elsewhere;
    // The session is turned down, but the connection goes on with a full handshake, and that
    // stores a second session in the zone.
    hlv_test_tls_serve(e, &other, o, &elsewhere);
    EXPECT_TRUE(elsewhere.client.connected);
    EXPECT_FALSE(elsewhere.client.reused);

    /* removed, as a failed client check does: no more resumption */
    SSL_SESSION  *sess = first.client.session;
    // The zone held two sessions, the first and the one from elsewhere; removing the first leaves
    // one.
    hlv_ssl_remove_cached_session(a.ctx, sess);
    EXPECT_EQ(z.sessions(), 1u);   /* only the elsewhere session is left */

    hlv_test_tls_run  gone;
    // The client still offers its copy of the session, so a refusal here shows that the server
    // side has forgotten it.
    hlv_test_tls_serve(e, &b, o, &gone);
    EXPECT_FALSE(gone.client.reused);

    // Each run hands over its own reference, even where the handshake was a resumption, so each is
    // freed once.
    for (auto *r : { &first, &again, &elsewhere, &gone }) {
        SSL_SESSION_free(r->client.session);
    }
}


TEST_F(Tls, WithoutACacheAnIdIsOfferedButNeverResumed)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_str_t  http = hlv_string("HTTP");
    hlv_ssl_t  ssl;
    context(e, &ssl, all);
    SSL_CTX_set_options(ssl.ctx, SSL_OP_NO_TICKET);

    // This mode needs no zone, hence the NULL.
    ASSERT_EQ(hlv_ssl_session_cache(&ssl, &http, NULL, HLV_SSL_SCACHE_NONE,
                                    NULL, 300), HLV_OK);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ssl.ctx), 0x282);
    // OpenSSL takes a cache size of 0 as unlimited, so 1 is the smallest real limit.
    EXPECT_EQ(SSL_CTX_sess_get_cache_size(ssl.ctx), 1);

    hlv_test_client_opts  o;
    o.max_version = TLS1_2_VERSION;

    hlv_test_tls_run  first;
    hlv_test_tls_serve(e, &ssl, o, &first);
    // The client does get an id, yet the second run shows that offering it back leads to a full
    // handshake.
    EXPECT_NE(first.server.vars["session_id"], "");

    o.session = first.client.session;

    hlv_test_tls_run  again;
    hlv_test_tls_serve(e, &ssl, o, &again);
    EXPECT_TRUE(again.client.connected);
    EXPECT_FALSE(again.client.reused);

    SSL_SESSION_free(first.client.session);
    SSL_SESSION_free(again.client.session);
}


TEST_F(Tls, AFullZoneEvictsTheOldestSession)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    /* eight pages: the header and a handful of sessions */
    hlv_test_zone  z(&e.t.log, 8 * hlv_pagesize);
    hlv_str_t      http = hlv_string("HTTP");

    hlv_ssl_t  ssl;
    context(e, &ssl, all);
    SSL_CTX_set_options(ssl.ctx, SSL_OP_NO_TICKET);
    ASSERT_EQ(hlv_ssl_session_cache(&ssl, &http, NULL,
                                    HLV_SSL_SCACHE_SHARED_ONLY, &z.zone, 300),
              HLV_OK);

    hlv_test_client_opts  o;
    o.max_version = TLS1_2_VERSION;

    std::vector<SSL_SESSION *>  kept;
    // The highest number of sessions seen in the zone at any time.
    hlv_uint_t                  most = 0;

    // Each run is a full handshake without a session to offer, so each one adds a new entry.
    for (int i = 0; i < 150; i++) {
        hlv_test_tls_run  run;
        hlv_test_tls_serve(e, &ssl, o, &run);
        ASSERT_TRUE(run.client.connected);
        kept.push_back(run.client.session);
        // Measured after each run, so a later drop below the peak would show in the comparison
        // that follows.
        most = std::max(most, z.sessions());
    }

    /* the zone filled up and kept its size: each new one pushed one out */
    EXPECT_LT(most, 150u);
    // Fewer than 150 were ever held at once, and the last count equals the peak, so old entries
    // made room without the zone shrinking.
    EXPECT_EQ(z.sessions(), most);
    EXPECT_EQ(e.count("could not allocate new session"), 0u) << e.t.last();

    /* the newest resumes, the oldest is gone */
    o.session = kept.back();
    // The newest is tried first: the oldest falls back to a full handshake, which stores another
    // session and pushes out one more.
    hlv_test_tls_run  newest;
    hlv_test_tls_serve(e, &ssl, o, &newest);
    EXPECT_TRUE(newest.client.reused);

    o.session = kept.front();
    hlv_test_tls_run  oldest;
    hlv_test_tls_serve(e, &ssl, o, &oldest);
    EXPECT_FALSE(oldest.client.reused);

    for (auto *s : kept) {
        SSL_SESSION_free(s);
    }

    SSL_SESSION_free(newest.client.session);
    SSL_SESSION_free(oldest.client.session);
}


TEST_F(Tls, ASessionExpiringThisSecondIsNotResumedAndLeavesTheZone)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_test_zone  z(&e.t.log);
    hlv_str_t      http = hlv_string("HTTP");

    hlv_ssl_t  ssl;
    context(e, &ssl, all);
    SSL_CTX_set_options(ssl.ctx, SSL_OP_NO_TICKET);
    ASSERT_EQ(hlv_ssl_session_cache(&ssl, &http, NULL,
                                    HLV_SSL_SCACHE_SHARED_ONLY, &z.zone, 300),
              HLV_OK);

    hlv_test_client_opts  o;
    o.max_version = TLS1_2_VERSION;

    hlv_test_tls_run  first;
    hlv_test_tls_serve(e, &ssl, o, &first);
    // Fatal, because the head of an empty queue is the sentinel and not a session that could be
    // changed below.
    ASSERT_EQ(z.sessions(), 1u);

    /* the stored expiry is the current second */
    hlv_queue_t  *q = hlv_queue_head(&z.cache()->expire_queue);
    // hlv_time() returns a cached second, so the cache is refreshed first to get the present one.
    hlv_time_update();
    // Equality is the boundary under test: an expiry equal to the current second already counts as
    // expired. Should the clock tick before the lookup, the entry is merely older and the result
    // stays the same.
    hlv_queue_data(q, hlv_ssl_sess_id_t, queue)->expire = hlv_time();

    o.session = first.client.session;

    hlv_test_tls_run  again;
    hlv_test_tls_serve(e, &ssl, o, &again);
    EXPECT_FALSE(again.client.reused);

    /* the lookup removed it; the full handshake stored a new one */
    EXPECT_EQ(z.sessions(), 1u);
    // The count alone would not tell the old entry from its replacement; the changed id does.
    EXPECT_NE(again.server.vars["session_id"],
              first.server.vars["session_id"]);

    SSL_SESSION_free(first.client.session);
    SSL_SESSION_free(again.client.session);
}


// Adds helpers that write ticket key files and pass them on in a chosen order.
class TlsTickets : public Tls {
protected:
    std::string
    key_file(hlv_test_events &e, const std::string &name, size_t size,
        char fill)
    {
        // The fill character makes up everything after the name: "first" with size 48 and 'a'
        // gives those 5 letters followed by 43 times 'a'.
        std::string  bytes(size, fill);

        /* the first 16 bytes are the key's name */
        bytes.replace(0, name.size(), name);

        return e.t.write(name + ".key", bytes);
    }

    hlv_array_t *
    paths(hlv_test_events &e, std::vector<std::string> files)
    {
        // The initial room is for two names. The order is kept and matters: the first file's key
        // encrypts new tickets, later ones are only for accepting old tickets.
        hlv_array_t  *a = hlv_array_create(e.t.pool, 2, sizeof(hlv_str_t));

        for (auto &f : files) {
            *(hlv_str_t *) hlv_array_push(a) = str(e, f);
        }

        return a;
    }
};


TEST_F(TlsTickets, KeyFilesOf48And80BytesAndRotation)
{
    // Both accepted file sizes go through the same steps, each with its own events and contexts.
    for (size_t size : { 48u, 80u }) {
        hlv_test_events  e(" worker_connections 16; ");
        ASSERT_EQ(e.start(), HLV_OK);

        // Different names let a ticket be matched to its key, and different fill characters let
        // the key bytes be told apart.
        std::string  k1 = key_file(e, "first", size, 'a');
        std::string  k2 = key_file(e, "second", size, 'b');
        std::string  k3 = key_file(e, "third", size, 'c');

        hlv_ssl_t  one, rotated, unknown;
        context(e, &one, all);
        context(e, &rotated, all);
        context(e, &unknown, all);

        ASSERT_EQ(hlv_ssl_session_ticket_keys(&e.t.cf, &one,
                                              paths(e, { k1 })), HLV_OK)
            << e.t.last();
        // The new key comes first and the old one second, as after a rotation.
        ASSERT_EQ(hlv_ssl_session_ticket_keys(&e.t.cf, &rotated,
                                              paths(e, { k2, k1 })), HLV_OK);
        ASSERT_EQ(hlv_ssl_session_ticket_keys(&e.t.cf, &unknown,
                                              paths(e, { k3 })), HLV_OK);

        // The parsed keys hang on the context as extra data, so the test can look at them
        // directly.
        auto  *keys = (hlv_array_t *) SSL_CTX_get_ex_data(rotated.ctx,
                                             hlv_ssl_session_ticket_keys_index);
        ASSERT_EQ(keys->nelts, 2u);
        auto  *key = (hlv_ssl_session_ticket_key_t *) keys->elts;
        EXPECT_EQ(key[0].size, size);
        // The name is a fixed 16-byte field without a NUL, so the string is built with an explicit
        // length.
        EXPECT_EQ(std::string((char *) key[0].name, 6), "second");
        // Index 1 is the old key, and its AES bytes lie past the name, so they hold the fill
        // character 'a'.
        EXPECT_EQ(key[1].aes_key[0], (u_char) 'a');

        hlv_test_client_opts  o;
        o.max_version = TLS1_2_VERSION;

        hlv_test_tls_run  first;
        hlv_test_tls_serve(e, &one, o, &first);
        ASSERT_TRUE(first.client.connected);
        ASSERT_NE(first.client.ticket, "");

        /* the key's name travels in clear at the front of the ticket */
        EXPECT_EQ(first.client.ticket.substr(0, 5), "first");

        /* under the old key: accepted and replaced by a ticket of the new */
        o.session = first.client.session;

        hlv_test_tls_run  renewed;
        // Only the second key of this context can open the ticket. Reuse together with a ticket
        // named "second" shows both the acceptance and the renewal.
        hlv_test_tls_serve(e, &rotated, o, &renewed);
        EXPECT_TRUE(renewed.client.reused) << size;
        EXPECT_EQ(renewed.client.ticket.substr(0, 6), "second");

        /* a name no key has: a full handshake */
        hlv_test_tls_run  full;
        // Still offers the ticket of the first run, whose name this context does not have.
        hlv_test_tls_serve(e, &unknown, o, &full);
        EXPECT_TRUE(full.client.connected);
        EXPECT_FALSE(full.client.reused);

        /* TLS 1.3: accepted and renewed even under the first key */
        hlv_test_client_opts  o13;

        hlv_test_tls_run  t13;
        hlv_test_tls_serve(e, &one, o13, &t13);
        ASSERT_TRUE(t13.client.connected);
        // The TLS 1.3 session needs options of its own, because the others are capped at 1.2.
        o13.session = t13.client.session;

        hlv_test_tls_run  t13again;
        hlv_test_tls_serve(e, &one, o13, &t13again);
        EXPECT_TRUE(t13again.client.reused);

        for (auto *r : { &first, &renewed, &full, &t13, &t13again }) {
            SSL_SESSION_free(r->client.session);
        }

        EXPECT_EQ(lines_at(e, HLV_LOG_ALERT), 0u) << e.t.last();
    }
}


TEST_F(TlsTickets, AKeyFileOfAnyOtherSizeIsRefused)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_ssl_t  ssl;
    context(e, &ssl, all);

    // 64 lies between the two accepted sizes, so a mere minimum or maximum check would let it
    // through.
    std::string  k = key_file(e, "odd", 64, 'x');

    EXPECT_EQ(hlv_ssl_session_ticket_keys(&e.t.cf, &ssl, paths(e, { k })),
              HLV_ERROR);
    EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);
    EXPECT_EQ(e.t.last().find("\"" + k + "\" must be 48 or 80 bytes"), 0u)
        << e.t.last();

    // A missing file is refused as well, with the system's open() error in place of the size
    // message.
    EXPECT_EQ(hlv_ssl_session_ticket_keys(&e.t.cf, &ssl,
                                          paths(e, { e.t.prefix + "none" })),
              HLV_ERROR);
    EXPECT_NE(e.t.last().find("open() \"" + e.t.prefix + "none\" failed"),
              std::string::npos) << e.t.last();
}


TEST_F(Tls, EarlyDataIsServedBeforeTheHandshakeEnds)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_ssl_t  ssl;
    context(e, &ssl, all);
    // Must come before the first handshake: the ticket issued there carries the early data limit
    // that the client obeys later.
    ASSERT_EQ(hlv_ssl_early_data(&e.t.cf, &ssl, 1), HLV_OK);
    EXPECT_EQ(SSL_CTX_get_max_early_data(ssl.ctx), 16384u);

    /* a first full handshake gives a ticket that allows early data */
    hlv_test_tls_run  first;
    hlv_test_tls_serve(e, &ssl, hlv_test_client_opts(), &first);
    ASSERT_TRUE(first.client.connected);
    ASSERT_NE(first.client.session, nullptr);
    // Fatal, because without a limit in the session the client could not send early data and the
    // second run would prove nothing.
    ASSERT_GT(SSL_SESSION_get_max_early_data(first.client.session), 0u);
    EXPECT_EQ(first.server.vars["early_data"], "");

    hlv_test_client_opts  o;
    o.session = first.client.session;
    o.early = "ping\n";
    // The line already travels as early data, so nothing is sent after the handshake; a single
    // "ping" must reach the server.
    o.send = "";

    hlv_test_tls_run  early;
    hlv_test_tls_serve(e, &ssl, o, &early);

    EXPECT_TRUE(early.client.connected);
    EXPECT_EQ(early.client.early_status, SSL_EARLY_DATA_ACCEPTED);
    EXPECT_EQ(early.server.got, "ping\n");
    EXPECT_EQ(early.client.reply, "pong\n");
    EXPECT_EQ(early.server.vars["early_data"], "1");
    // Early data is possible only on a resumed session, so both variables are set together.
    EXPECT_EQ(early.server.vars["session_reused"], "r");
    EXPECT_EQ(lines_at(e, HLV_LOG_CRIT) + lines_at(e, HLV_LOG_ALERT), 0u)
        << e.t.last();

    SSL_SESSION_free(first.client.session);
    SSL_SESSION_free(early.client.session);
}


TEST_F(Tls, ClientCertificateGetters)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_ssl_t  ssl;
    context(e, &ssl, all);

    hlv_str_t  ca = str(e, pki.path("ca.crt"));
    ASSERT_EQ(hlv_ssl_client_certificate(&e.t.cf, &ssl, &ca, 1), HLV_OK);
    // SSL_VERIFY_PEER alone asks for a certificate but does not insist on one, so clients without
    // any can still connect.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ssl.ctx), SSL_VERIFY_PEER);
    // The CA names are sent to the client as a hint which certificate to choose.
    EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(ssl.ctx)), 1);

    hlv_test_client_opts  o;
    // The options keep only the character pointers, so these strings must stay alive until the run
    // is over.
    std::string           cert = pki.path("cli.crt"), key = pki.path("cli.key");
    o.cert = cert.c_str();
    o.key = key.c_str();

    /* whole days left, as the clock reads before and after the run */
    auto  days = [&](const std::string &file, time_t now) {
        // The shell takes the part after "notAfter=" and lets date turn it into seconds since the
        // epoch.
        time_t  end = std::stol(tool("date -d \"$(openssl x509 -noout"
                                     " -enddate -in " + file
                                     + " | sed 's/.*=//')\" +%s"));
        // Whole days, rounded down: three days less 10 seconds is 259190 / 86400 = 2. Anything
        // below one day, including an expired certificate, gives 0.
        return std::to_string(end - now >= 86400 ? (end - now) / 86400 : 0);
    };

    // The number of days can change while the handshake runs, so a result matching either clock
    // reading is accepted.
    time_t  before = time(NULL);

    hlv_test_tls_run  run;
    hlv_test_tls_serve(e, &ssl, o, &run);
    ASSERT_TRUE(run.server.handshaked);

    time_t  after = time(NULL);

    auto  &v = run.server.vars;

    std::ifstream      in(cert);
    std::stringstream  pem;
    pem << in.rdbuf();

    EXPECT_EQ(v["raw_cert"], pem.str());
    EXPECT_EQ(v["verify"], "SUCCESS");
    // This form lists the name parts in reverse order with commas, as RFC 2253 does; the legacy
    // form keeps the certificate's order and uses slashes.
    EXPECT_EQ(v["s_dn"], "CN=client,O=Test,C=XX");
    EXPECT_EQ(v["i_dn"], "CN=Test CA");
    EXPECT_EQ(v["s_dn_legacy"], "/C=XX/O=Test/CN=client");
    EXPECT_EQ(v["i_dn_legacy"], "/CN=Test CA");
    EXPECT_EQ(v["serial"], "1234ABCD");

    /* the tool's colon-separated upper-case SHA-1, our plain lower-case */
    std::string  fp = tool("openssl x509 -noout -fingerprint -sha1 -in "
                           + cert + " | sed 's/.*=//; s/://g' | tr A-F a-f");
    EXPECT_EQ(v["fingerprint"], fp);
    EXPECT_EQ(v["v_end"], tool("openssl x509 -noout -enddate -in " + cert
                               + " | sed 's/.*=//'"));
    EXPECT_EQ(v["v_start"], tool("openssl x509 -noout -startdate -in " + cert
                                 + " | sed 's/.*=//'"));

    /* three days ahead, less the seconds since the certificate was made */
    EXPECT_TRUE(v["v_remain"] == days(cert, before)
                || v["v_remain"] == days(cert, after)) << v["v_remain"];
    EXPECT_TRUE(v["v_remain"] == "3" || v["v_remain"] == "2");

    /* one line for a header: a TAB after each inner line feed, none last */
    std::string  header = pem.str();
    // Drops the final line feed, so no TAB is put after the last line.
    header.pop_back();
    // Stepping by 2 passes the line feed and the new TAB: "A\nB" becomes "A\n\tB" with p going
    // from 1 to 3.
    for (size_t p = 0; (p = header.find('\n', p)) != std::string::npos; p += 2) {
        header.insert(p + 1, "\t");
    }
    EXPECT_EQ(v["cert"], header);

    // The space is escaped as %20 and the line feed as %0A, so the value holds no raw line breaks.
    EXPECT_EQ(v["escaped_cert"].find("-----BEGIN%20CERTIFICATE-----%0A"), 0u)
        << v["escaped_cert"];
    EXPECT_EQ(v["escaped_cert"].find('\n'), std::string::npos);

    /* a day ahead: one whole day only in the second it was made */
    std::string  cert1 = pki.path("cli1.crt");
    // The key option is left as it was, so this certificate is used with the same private key.
    o.cert = cert1.c_str();

    before = time(NULL);

    hlv_test_tls_run  short_lived;
    hlv_test_tls_serve(e, &ssl, o, &short_lived);

    after = time(NULL);

    std::string  remain = short_lived.server.vars["v_remain"];
    EXPECT_TRUE(remain == days(cert1, before) || remain == days(cert1, after))
        << remain;
    EXPECT_TRUE(remain == "1" || remain == "0");

    /* a certificate of a CA the server does not trust */
    std::string  self = pki.path("self.crt"), self_key = pki.path("self.key");
    o.cert = self.c_str();
    o.key = self_key.c_str();

    hlv_test_tls_run  stranger;
    hlv_test_tls_serve(e, &ssl, o, &stranger);
    ASSERT_TRUE(stranger.server.handshaked);   /* the callback accepts all */
    EXPECT_EQ(stranger.server.vars["verify"],
              "FAILED:self-signed certificate");
}


TEST_F(Tls, BufferedOutputWaitsForAFlushOrAFullBuffer)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_ssl_t  ssl;
    context(e, &ssl, all);
    // Set before the connection is made, so the handshake's connection starts with a 64-byte
    // output buffer.
    ssl.buffer_size = 64;

    std::string  seen;

    hlv_test_tls_run  run;
    // Runs on the server side once the handshake is done, with the connection still open, so
    // output can be pushed through send_chain step by step.
    run.server.on_handshake = [&](hlv_connection_t *c) {
        hlv_buf_t    b1{}, b2{}, fl{};
        hlv_chain_t  c1{}, c2{}, c3{};
        u_char       small[] = "abc";
        u_char       big[100];

        memset(big, 'z', sizeof(big));

        b1.pos = small;
        b1.last = small + 3;
        b1.memory = 1;
        c1.buf = &b1;

        // NULL means that the whole chain was taken, not that it was written: the three bytes sit
        // in the buffer and sent stays 0.
        EXPECT_EQ(c->send_chain(c, &c1, 0), nullptr);
        EXPECT_EQ(c->ssl->buf->last - c->ssl->buf->pos, 3);
        EXPECT_TRUE(c->buffered & HLV_SSL_BUFFERED);
        EXPECT_EQ(c->sent, 0);

        /* more than the buffer holds: whole buffers go out */
        b2.pos = big;
        b2.last = big + sizeof(big);
        b2.memory = 1;
        c2.buf = &b2;

        EXPECT_EQ(c->send_chain(c, &c2, 0), nullptr);
        // 3 waiting bytes plus 100 new ones make 103; one full buffer of 64 goes out and 39 stay
        // behind.
        EXPECT_EQ(c->sent, 64);
        EXPECT_EQ(c->ssl->buf->last - c->ssl->buf->pos, 39);

        /* a flush mark sends the rest */
        fl.flush = 1;
        c3.buf = &fl;

        EXPECT_EQ(c->send_chain(c, &c3, 0), nullptr);
        // The flush buffer carries no data of its own, so the total is the 103 bytes given so far.
        EXPECT_EQ(c->sent, 103);
        EXPECT_FALSE(c->buffered & HLV_SSL_BUFFERED);

        /* a small block stays with the pool */
        u_char  *small_start = c->ssl->buf->start;
        hlv_ssl_free_buffer(c);
        EXPECT_EQ(c->ssl->buf->start, small_start);

        /* a large one goes back while the connection idles, and returns */
        c->ssl->buf = NULL;
        // Forgetting the old buffer above makes the next send allocate one of this larger size.
        c->ssl->buffer_size = 8192;
        // Sending moved pos to the end of the data, so it is set back to offer "abc" again.
        b1.pos = small;
        EXPECT_EQ(c->send_chain(c, &c1, 0), nullptr);
        hlv_ssl_free_buffer(c);
        EXPECT_EQ(c->ssl->buf->start, nullptr);

        b1.pos = small;
        b1.flush = 1;
        // The block is allocated again on demand, and the flush mark pushes the data out in the
        // same call.
        EXPECT_EQ(c->send_chain(c, &c1, 0), nullptr);
        EXPECT_NE(c->ssl->buf->start, nullptr);
        // 103 + 3: the three bytes that were waiting in the released block are not part of the
        // total, and the client sees "abc" only once at offset 103.
        EXPECT_EQ(c->sent, 106);
    };

    hlv_test_client_opts  o;
    hlv_test_tls_serve(e, &ssl, o, &run);

    EXPECT_TRUE(run.server.handshaked);
    EXPECT_EQ(run.client.reply.substr(0, 4), "abcz");
    EXPECT_EQ(run.client.reply.substr(103, 3), "abc");
}


TEST_F(Tls, AReadIntoASmallBufferComesBackOnTheNextLoopTurn)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_ssl_t  ssl;
    context(e, &ssl, all);

    hlv_test_tls_run  run;
    run.server.on_handshake = [&](hlv_connection_t *c) {
        u_char  b[2];

        /* wait until the client's line is decrypted into the library */
        for (int i = 0; i < 100; i++) {
            // Reads the first letter of "ping" and tries up to 100 times, 10 ms apart, so it waits
            // about one second at most.
            if (c->recv(c, b, 1) == 1) {
                break;
            }
            usleep(10 * 1000);
        }

        /* the socket said: 3 bytes; the record held more than asked for */
        c->read->available = 1;
        c->read->ready = 1;

        // Takes the second letter. The single byte counted as available is used up, so the counter
        // drops to 0.
        EXPECT_EQ(c->recv(c, b, 1), 1);
        EXPECT_EQ(c->read->available, 0);

        c->read->available = 0;

        // Takes the third letter. With nothing left on the socket the event is no longer ready,
        // yet the library still holds decrypted bytes; posting the event brings the reader back
        // without waiting for the socket.
        EXPECT_EQ(c->recv(c, b, 1), 1);
        EXPECT_FALSE(c->read->ready);
        EXPECT_TRUE(c->read->posted);
        EXPECT_EQ(c->read->queue.next, &hlv_posted_next_events);

        // Undoes the posting and marks the event ready, so the rest of the run can pick up the
        // remaining bytes, which no new socket event would announce.
        hlv_delete_posted_event(c->read);
        c->read->ready = 1;
        // The three letters read here are handed over, so the remaining "g\n" completes the line.
        run.server.got = "pin";
    };

    hlv_test_tls_serve(e, &ssl, hlv_test_client_opts(), &run);

    EXPECT_EQ(run.server.got, "ping\n");
    EXPECT_EQ(run.client.reply, "pong\n");
}


TEST_F(Tls, AShutdownOnATimedOutConnectionSendsNothing)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_ssl_t  ssl;
    context(e, &ssl, all);

    hlv_test_tls_run  run;
    run.server.on_handshake = [&](hlv_connection_t *c) {
        c->timedout = 1;

        EXPECT_EQ(hlv_ssl_shutdown(c), HLV_OK);
        // The shutdown finishes at once: the TLS state is dropped, the plain recv function is back
        // and no timer waits for the peer's answer.
        EXPECT_EQ(c->ssl, nullptr);
        EXPECT_EQ(c->recv, hlv_io.recv);
        EXPECT_FALSE(c->read->timer_set);

        // Clears the mark and sets the plain functions, so the rest of the run can go on without
        // TLS.
        c->timedout = 0;
        c->recv = hlv_io.recv;
        c->send = hlv_io.send;
        run.server.got = "\n";
    };

    hlv_test_tls_serve(e, &ssl, hlv_test_client_opts(), &run);

    /* no close_notify, no reply: the client reads plain nothing */
    EXPECT_EQ(run.client.reply, "");
}


TEST_F(Tls, CheckHostAgainstTheServersCertificate)
{
    hlv_test_events  e(" worker_connections 16; ");
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_ssl_t  server;
    context(e, &server, all);

    hlv_ssl_t  client;
    // This context is only for the client side and loads no certificate, so it is built by hand
    // instead of with context().
    hlv_memzero(&client, sizeof(client));
    client.log = &e.t.log;
    ASSERT_EQ(hlv_ssl_create(&client, all, NULL), HLV_OK);

    int  port;
    int  lfd = hlv_test_listen(&port);

    /* the server end is a plain openssl server in a thread */
    std::thread  peer([&] {
        // Blocking calls are fine in this thread; the read loop goes on until the client closes
        // its end.
        int   fd = accept(lfd, NULL, NULL);
        SSL  *s = SSL_new(server.ctx);
        char  buf[16];

        SSL_set_fd(s, fd);
        if (SSL_accept(s) == 1) {
            while (SSL_read(s, buf, sizeof(buf)) > 0) { /* void */ }
        }
        SSL_free(s);
        close(fd);
    });

    int                 fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in  sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (struct sockaddr *) &sin, sizeof(sin)), 0);
    // The connect itself is done in blocking mode; only then does the socket become non-blocking
    // for the event loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    hlv_test_tls_conn  t;
    t.c = e.connection(fd);
    t.pool = hlv_create_pool(1024, &e.t.log);
    t.c->pool = t.pool;
    t.c->log = &e.t.log;
    // The handler below gets only the connection, so it finds its state through this pointer.
    t.c->data = &t;

    ASSERT_EQ(hlv_ssl_create_connection(&client, t.c, HLV_SSL_CLIENT), HLV_OK);

    t.c->ssl->handler = [](hlv_connection_t *c) {
        ((hlv_test_tls_conn *) c->data)->done = true;
    };

    // The handler matters only when the handshake could not finish at once; the loop then turns
    // until it sets done.
    if (hlv_ssl_handshake(t.c) == HLV_AGAIN) {
        hlv_test_run_until(e.t.cycle, &e.t.log, t.done);
    }

    ASSERT_TRUE(t.c->ssl->handshaked) << e.t.last();

    const struct {
        // Upper and lower case count as equal, while a foreign name and an empty one are both
        // refused.
        const char  *name;
        hlv_int_t    rc;
    }  cases[] = {
        { "localhost", HLV_OK },
        { "example.com", HLV_OK },
        { "EXAMPLE.com", HLV_OK },
        { "other.example", HLV_ERROR },
        { "", HLV_ERROR },
    };

    for (auto &k : cases) {
        hlv_str_t  name = str(e, k.name);
        EXPECT_EQ(hlv_ssl_check_host(t.c, &name), k.rc) << k.name;
    }

    // Closing comes before the join: the thread leaves its read loop only when the connection
    // ends, so the other order would wait forever.
    hlv_test_tls_close(&t);
    peer.join();
}


TEST_F(Tls, ThePasswordCallbackCopiesEvenAnEmptyPassword)
{
    char        buf[16];
    hlv_str_t   empty = { 0, NULL };
    hlv_str_t   pwd = hlv_string("right");

    /* an empty line of a password file has no bytes behind it */
    EXPECT_EQ(hlv_ssl_password_callback(buf, sizeof(buf), 0, &empty), 0);
    // Without any password data the callback also answers with length 0.
    EXPECT_EQ(hlv_ssl_password_callback(buf, sizeof(buf), 0, NULL), 0);

    // The return value is the length, 5 for "right"; the comparison uses it instead of relying on
    // a terminating NUL.
    ASSERT_EQ(hlv_ssl_password_callback(buf, sizeof(buf), 0, &pwd), 5);
    EXPECT_EQ(std::string(buf, 5), "right");
}
