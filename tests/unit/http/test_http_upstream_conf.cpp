#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_http.h"

#include <regex>
#include <string>


/*
 * Six loaded modules, one per protocol module's record, each a location
 * configuration of the shared settings alone with the rows its families
 * make: the merge's cross-checks run for every module word.
 */

typedef struct {
    hlv_http_upstream_conf_t      upstream;
    hlv_http_upstream_ssl_conf_t  ssl;
    hlv_http_complex_value_t      cache_key{};

    /* the module's own step: when it ran (0 never, -1 after the hidden
     * headers), and what it returns */
    int                           own_step = 0;
    char                         *own_rv = HLV_CONF_OK;
} fake_conf_t;

static void *
fake_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<fake_conf_t>(cf->pool);
}

static char *
fake_own_merge(hlv_conf_t *cf, void *conf, void *prev)
{
    auto  *c = static_cast<fake_conf_t *>(conf);

    (void) cf;
    (void) prev;

    /* 2: the TLS settings are merged already */
    c->own_step = c->upstream.hide_headers_hash.buckets != nullptr ? -1
                  : c->ssl.ssl_ciphers.data != nullptr ? 2 : 1;

    return c->own_rv;
}

/* the shared records, the proxy's under a word of its own: the program's
 * proxy module answers to "proxy" */
static hlv_http_upstream_module_conf_t
fake_record(int i)
{
    hlv_http_upstream_module_conf_t  m = hlv_http_upstream_module_confs[i];

    if (i == 0) {
        hlv_str_set(&m.word, "fproxy");
        hlv_str_set(&m.temp_path.name, "fproxy_temp");
    }

    return m;
}

static hlv_http_upstream_module_conf_t  fake_records[] = {
    fake_record(0), fake_record(1), fake_record(2), fake_record(3),
    fake_record(4), fake_record(5),
};

template <int I>
static char *
fake_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *conf = static_cast<fake_conf_t *>(child);
    auto  *prev = static_cast<fake_conf_t *>(parent);

    hlv_http_upstream_merge_t  own{};

    own.conf = conf;
    own.prev = prev;
    own.cache_key = &conf->cache_key;
    own.prev_cache_key = &prev->cache_key;
    own.ssl = &conf->ssl;
    own.prev_ssl = &prev->ssl;
    own.merge = fake_own_merge;

    return hlv_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                        &fake_records[I],
                                        &own);
}

static char *(*const  fake_merges[])(hlv_conf_t *, void *, void *) = {
    fake_merge_loc_conf<0>, fake_merge_loc_conf<1>, fake_merge_loc_conf<2>,
    fake_merge_loc_conf<3>, fake_merge_loc_conf<4>, fake_merge_loc_conf<5>,
};

template <int I>
struct fake_module {
    static inline hlv_http_upstream_commands_t<HLV_HTTP_UPSTREAM_FAMILY_ROWS>
        commands{fake_records[I], nullptr};

    static inline hlv_http_module_t  ctx = {
        .create_loc_conf = fake_create_loc_conf,
        .merge_loc_conf = fake_merge_loc_conf<I>,
    };

    static inline hlv_module_t  module = {
        .ctx = &ctx,
        .commands = commands.rows,
        .type = HLV_HTTP_MODULE,
    };
};

/* the program's own where it has them: their location configurations
 * start the same, and their directives are found first */
static hlv_module_t *const  fake_modules[] = {
    &fake_module<0>::module, &hlv_http_fastcgi_module,
    &hlv_http_uwsgi_module, &hlv_http_scgi_module,
    &fake_module<4>::module,
    &hlv_http_memcached_module,
};

static const char *const  fake_names[] = {
    "fake_proxy", "hlv_http_fastcgi_module", "hlv_http_uwsgi_module",
    "hlv_http_scgi_module", "fake_grpc", "hlv_http_memcached_module",
};


/* whether the record of module m is a fake one, of fake_conf_t */
static bool
fake(hlv_uint_t m)
{
    return fake_modules[m] == &fake_module<0>::module
           || fake_modules[m] == &fake_module<4>::module;
}


struct upstream_conf_test : hlv_test_http {
    hlv_uint_t  m;

    explicit upstream_conf_test(hlv_uint_t m_) : m(m_)
    {
        if (fake(m)) {
            EXPECT_EQ(add(fake_modules[m], fake_names[m]), HLV_OK);
        }
    }

    std::string
    word() const
    {
        return str(fake_records[m].word);
    }

    /* text with WORD replaced by the module's word */
    std::string
    subst(std::string text) const
    {
        for (size_t p; (p = text.find("WORD")) != std::string::npos; ) {
            text.replace(p, 4, word());
        }

        return text;
    }

    char *
    load_loc(const std::string &text)
    {
        return load("server { listen 127.0.0.1:1;\n" + subst(text) + "\n}\n");
    }

    /* the server's level, merged with the http level's */
    hlv_http_upstream_conf_t *
    loc()
    {
        return &static_cast<fake_conf_t *>(
                    server(0)->ctx->loc_conf[fake_modules[m]->ctx_index])
                    ->upstream;
    }

    /* the records the module's directives set: the program's own gRPC
     * module comes before the fake and takes the rows of its word; every
     * protocol module's record starts with the shared settings, and a
     * module with TLS has its TLS settings right after them */
    hlv_http_upstream_tls_conf_t *
    directed_tls()
    {
        hlv_module_t  *own = m == 4 ? &hlv_http_grpc_module : fake_modules[m];

        return static_cast<hlv_http_upstream_tls_conf_t *>(
                   server(0)->ctx->loc_conf[own->ctx_index]);
    }

    hlv_http_upstream_conf_t *
    directed()
    {
        return &directed_tls()->upstream;
    }

    /* one more merge of hand-set records, as a level below the server:
     * the settings no directive sets yet */
    char *
    merge(fake_conf_t *conf, fake_conf_t *prev)
    {
        cf.ctx = server(0)->ctx;

        return fake_merges[m](&cf, prev, conf);
    }

    bool
    has(const char *suffix)
    {
        std::string  name = word() + "_" + suffix;

        for (auto *c = fake_modules[m]->commands; c->name.len; c++) {
            if (str(c->name) == name) {
                return true;
            }
        }

        return false;
    }
};


TEST(HttpUpstreamConf, DefaultsOfEveryModule)
{
    for (hlv_uint_t m = 0; m < 6; m++) {
        upstream_conf_test  t(m);

        ASSERT_EQ(t.load_loc(""), HLV_CONF_OK) << t.word() << t.last();

        auto  *c = t.loc();

        EXPECT_EQ(t.str(c->module), t.word());
        EXPECT_EQ(c->connect_timeout, 60000u);
        EXPECT_EQ(c->send_timeout, 60000u);
        EXPECT_EQ(c->read_timeout, 60000u);
        EXPECT_EQ(c->next_upstream_timeout, 0u);
        EXPECT_EQ(c->next_upstream_tries, 0u);
        EXPECT_EQ(c->buffer_size, (size_t) hlv_pagesize);
        EXPECT_EQ(c->next_upstream, 0x7u);
        EXPECT_EQ(c->ignore_headers, 1u);
        /* memcached fixes these two: values relayed as they come, a
         * missing key an error page */
        bool  fixed = fake_modules[m] == &hlv_http_memcached_module;

        EXPECT_EQ(c->buffering, fixed ? 0 : 1);
        EXPECT_EQ(c->request_buffering, 1);
        EXPECT_EQ(c->intercept_errors, fixed ? 1 : 0);
        EXPECT_EQ(c->cache, 0);
        EXPECT_EQ(c->store, 0);
        EXPECT_EQ(c->local, nullptr);

        if (t.has("buffers")) {
            EXPECT_EQ(c->bufs.num, 8) << t.word();
            EXPECT_EQ(c->bufs.size, (size_t) hlv_pagesize);
            EXPECT_EQ(c->busy_buffers_size, 2 * (size_t) hlv_pagesize);
            EXPECT_EQ(c->temp_file_write_size, 2 * (size_t) hlv_pagesize);
            EXPECT_EQ(c->max_temp_file_size, 1024u * 1024 * 1024);
            ASSERT_NE(c->temp_path, nullptr);
            EXPECT_NE(t.str(c->temp_path->name).find(t.word() + "_temp"),
                      std::string::npos);
        }

        auto  *own = static_cast<fake_conf_t *>(
                         t.server(0)->ctx->loc_conf[fake_modules[m]->ctx_index]);


        bool  tls = m == 0 || m == 2 || m == 4;

        /* after the TLS settings, before the hidden headers (the
         * program's modules have steps of their own) */
        if (fake(m)) {
            EXPECT_EQ(own->own_step, tls ? 2 : 1) << t.word();
        }

        if (m < 4) {
            EXPECT_EQ(c->cache_min_uses, 1u);
            EXPECT_EQ(c->cache_use_stale, 0x80000001u);
            EXPECT_EQ(c->cache_methods, 0x6u);
            EXPECT_EQ(c->cache_max_range_offset,
                      (off_t) 9223372036854775807LL);
            EXPECT_EQ(c->cache_lock, 0);
            EXPECT_EQ(c->cache_lock_timeout, 5000u);
            EXPECT_EQ(c->cache_lock_age, 5000u);
            EXPECT_EQ(c->cache_revalidate, 0);
            EXPECT_EQ(c->cache_background_update, 0);
            EXPECT_EQ(c->cache_convert_head, m == 0 ? 1 : 0) << t.word();
            EXPECT_EQ(c->cache_valid, nullptr);
        }

        EXPECT_EQ(c->ssl != nullptr, tls) << t.word();

        if (tls) {
            EXPECT_EQ(own->ssl.ssl_protocols, 0x39u);
            EXPECT_EQ(t.str(own->ssl.ssl_ciphers), "DEFAULT");
            EXPECT_EQ(own->ssl.ssl_verify_depth, 1u);
            EXPECT_EQ(c->ssl_session_reuse, 1);
            /* the backend is checked and named by default */
            EXPECT_EQ(c->ssl_verify, 1);
            EXPECT_EQ(c->ssl_server_name, 1);
            EXPECT_EQ(c->ssl_certificate, nullptr);
            /* nothing to connect to by TLS: no library context */
            EXPECT_EQ(c->ssl->ctx, nullptr);
        }
    }
}


TEST(HttpUpstreamConf, OwnStepStopsTheLoad)
{
    upstream_conf_test  t(1);

    ASSERT_EQ(t.load_loc(""), HLV_CONF_OK) << t.last();

    fake_conf_t  prev, conf;

    conf.own_rv = HLV_CONF_ERROR;

    EXPECT_EQ(t.merge(&conf, &prev), HLV_CONF_ERROR);
    /* the hidden headers come after it, and are not reached */
    EXPECT_EQ(conf.upstream.hide_headers_hash.buckets, nullptr);
}


/* the disk cache's settings, set by hand until its directives exist */
TEST(HttpUpstreamConf, CacheSettings)
{
    const hlv_uint_t  set = 1, error = 0x2, timeout = 0x4, updating = 0x800,
                      nolive = 0x40000000, off = 0x80000000, post = 0x8;

    const struct {
        hlv_uint_t  stale, prev_stale, stale_merged;
        hlv_uint_t  methods, prev_methods, methods_merged;
    } rows[] = {
        { 0, 0, set|off, 0, 0, 0x6 },
        /* error also serves stale content when no backend is alive */
        { set|error, 0, set|error|nolive, set|post, 0, set|post|0x6 },
        { set|error|updating|off, 0, set|off, 0, set|post, set|post|0x6 },
        { 0, set|timeout, set|timeout, 0, 0x4, 0x6 },
    };

    for (hlv_uint_t m = 0; m < 4; m++) {
        upstream_conf_test  t(m);

        ASSERT_EQ(t.load_loc(""), HLV_CONF_OK) << t.last();

        for (const auto &r : rows) {
            fake_conf_t  prev, conf;

            conf.upstream.cache_use_stale = r.stale;
            prev.upstream.cache_use_stale = r.prev_stale;
            conf.upstream.cache_methods = r.methods;
            prev.upstream.cache_methods = r.prev_methods;

            ASSERT_EQ(t.merge(&conf, &prev), HLV_CONF_OK) << t.last();
            EXPECT_EQ(conf.upstream.cache_use_stale, r.stale_merged)
                << t.word() << " " << r.stale;
            EXPECT_EQ(conf.upstream.cache_methods, r.methods_merged)
                << t.word() << " " << r.methods;
        }
    }
}


TEST(HttpUpstreamConf, CacheZoneStoreAndKey)
{
    hlv_shm_zone_t  unknown{}, known{};
    int             cache_data;

    unknown.shm.name = hlv_string("z");
    known.shm.name = hlv_string("k");
    known.data = &cache_data;

    for (hlv_uint_t m = 0; m < 4; m++) {
        upstream_conf_test  t(m);

        ASSERT_EQ(t.load_loc(""), HLV_CONF_OK) << t.last();

        /* the directive that named it, as the zone keeps it */
        std::string  by = t.subst("WORD_cache");

        unknown.named_by.len = by.size();
        unknown.named_by.data = (u_char *) by.data();

        /* a zone no cache path declared, here or inherited */
        for (bool inherited : { false, true }) {
            fake_conf_t  prev, conf;
            auto        *at = inherited ? &prev : &conf;

            at->upstream.cache = 1;
            at->upstream.cache_zone = &unknown;

            EXPECT_EQ(t.merge(&conf, &prev), HLV_CONF_ERROR) << t.word();
            EXPECT_EQ(t.last(), t.subst("\"WORD_cache\" zone \"z\" is unknown"));
        }

        /* a level that stores does not inherit the cache, nor the other
         * way round */
        {
            fake_conf_t  prev, conf;

            prev.upstream.cache = 1;
            prev.upstream.cache_zone = &known;
            conf.upstream.store = 1;

            ASSERT_EQ(t.merge(&conf, &prev), HLV_CONF_OK) << t.last();
            EXPECT_EQ(conf.upstream.cache, 0);
            EXPECT_EQ(conf.upstream.store, 1);

            fake_conf_t  below;

            below.upstream.cache = 1;
            below.upstream.cache_zone = &known;

            ASSERT_EQ(t.merge(&below, &conf), HLV_CONF_OK) << t.last();
            EXPECT_EQ(below.upstream.store, 0);
            EXPECT_EQ(below.upstream.cache_zone, &known);
        }

        /* the key is inherited whole; without one only the proxy, which
         * builds its own, stays silent */
        {
            fake_conf_t  prev, conf, keyless;

            prev.cache_key.value = hlv_string("$uri");
            conf.upstream.cache = 1;
            conf.upstream.cache_zone = &known;

            ASSERT_EQ(t.merge(&conf, &prev), HLV_CONF_OK) << t.last();
            EXPECT_EQ(t.str(conf.cache_key.value), "$uri");

            size_t  before = t.lines.size();

            keyless.upstream.cache = 1;
            keyless.upstream.cache_zone = &known;

            fake_conf_t  top;

            ASSERT_EQ(t.merge(&keyless, &top), HLV_CONF_OK) << t.last();

            if (m == 0) {
                EXPECT_EQ(t.lines.size(), before);

            } else {
                ASSERT_EQ(t.lines.size(), before + 1) << t.word();
                EXPECT_EQ(t.lines.back().level, (hlv_uint_t) HLV_LOG_WARN);
                EXPECT_EQ(t.last(), t.subst("no \"WORD_cache_key\" for "
                                            "\"WORD_cache\""));
            }
        }
    }
}


/* the TLS families: in proxy, uwsgi and gRPC only, each directive in its
 * field of the shared record or of the TLS record after it */
TEST(HttpUpstreamConf, TlsFamiliesSetTheirFields)
{
    for (hlv_uint_t m = 0; m < 6; m++) {
        upstream_conf_test  t(m);
        bool                tls = m == 0 || m == 2 || m == 4;

        EXPECT_EQ(t.has("ssl_protocols"), tls) << t.word();
        EXPECT_EQ(t.has("ssl_password_file"), tls) << t.word();

        if (!tls) {
            continue;
        }

        ASSERT_EQ(t.load_loc("WORD_ssl_protocols TLSv1.2 TLSv1.3;\n"
                             "WORD_ssl_ciphers HIGH;\n"
                             "WORD_ssl_verify_depth 3;\n"
                             "WORD_ssl_trusted_certificate ca.pem;\n"
                             "WORD_ssl_crl crl.pem;\n"
                             "WORD_ssl_name $host;\n"
                             "WORD_ssl_server_name off;\n"
                             "WORD_ssl_verify off;\n"
                             "WORD_ssl_session_reuse off;\n"
                             "WORD_ssl_certificate $host.crt;\n"
                             "WORD_ssl_certificate_key $host.key;\n"
                             "WORD_ssl_conf_command Options -SessionTicket;"),
                  HLV_CONF_OK) << t.word() << t.last();

        auto  *c = t.directed();
        auto  *own = t.directed_tls();

        EXPECT_EQ(own->ssl.ssl_protocols, 0x20u|0x40);
        EXPECT_EQ(t.str(own->ssl.ssl_ciphers), "HIGH");
        EXPECT_EQ(own->ssl.ssl_verify_depth, 3u);
        EXPECT_EQ(t.str(own->ssl.ssl_trusted_certificate), "ca.pem");
        EXPECT_EQ(t.str(own->ssl.ssl_crl), "crl.pem");
        ASSERT_NE(own->ssl.ssl_conf_commands, nullptr);
        EXPECT_EQ(own->ssl.ssl_conf_commands->nelts, 1u);

        ASSERT_NE(c->ssl_name, nullptr);
        EXPECT_NE(c->ssl_name->lengths, nullptr);
        EXPECT_EQ(c->ssl_server_name, 0);
        EXPECT_EQ(c->ssl_verify, 0);
        EXPECT_EQ(c->ssl_session_reuse, 0);
        ASSERT_NE(c->ssl_certificate, nullptr);
        EXPECT_NE(c->ssl_certificate->lengths, nullptr);
        ASSERT_NE(c->ssl_certificate_key, nullptr);

        EXPECT_EQ(t.load_loc("WORD_ssl_password_file /nonexistent/pw;"),
                  HLV_CONF_ERROR) << t.word();
    }
}


/* TLS to the backend, set by hand */
TEST(HttpUpstreamConf, TlsRecordSharedAndBuilt)
{
    for (hlv_uint_t m : { 0u, 2u, 4u }) {
        upstream_conf_test  t(m);

        ASSERT_EQ(t.load_loc(""), HLV_CONF_OK) << t.last();

        /* the levels below one without TLS settings share one record,
         * kept by that level, built once */
        fake_conf_t  top, a, b, own;

        a.ssl.ssl = 1;
        b.ssl.ssl = 1;
        own.ssl.ssl_protocols = 1|0x40;

        ASSERT_EQ(t.merge(&a, &top), HLV_CONF_OK) << t.word() << t.last();
        ASSERT_EQ(t.merge(&b, &top), HLV_CONF_OK) << t.last();
        ASSERT_EQ(t.merge(&own, &top), HLV_CONF_OK) << t.last();

        ASSERT_NE(a.upstream.ssl, nullptr);
        EXPECT_EQ(top.upstream.ssl, a.upstream.ssl);
        EXPECT_EQ(b.upstream.ssl, a.upstream.ssl);
        EXPECT_NE(a.upstream.ssl->ctx, nullptr);
        EXPECT_NE(own.upstream.ssl, a.upstream.ssl);
        /* a pass target without TLS builds no context */
        EXPECT_EQ(own.upstream.ssl->ctx, nullptr);
        EXPECT_EQ(own.ssl.ssl_protocols, 0x41u);

        /* the checks of a level that connects by TLS */
        hlv_http_complex_value_t  cert{};

        cert.value = hlv_string("c.pem");

        fake_conf_t  nokey, untrusted, plain;

        nokey.ssl.ssl = 1;
        nokey.upstream.ssl_certificate = &cert;

        EXPECT_EQ(t.merge(&nokey, &top), HLV_CONF_ERROR);
        EXPECT_EQ(t.last(), t.subst("no \"WORD_ssl_certificate_key\" is "
                                    "defined for certificate \"c.pem\""));

        untrusted.ssl.ssl = 1;
        untrusted.upstream.ssl_verify = 1;

        /* no trusted certificate named: the system's, not a refusal */
        EXPECT_EQ(t.merge(&untrusted, &top), HLV_CONF_OK) << t.last();
        ASSERT_NE(untrusted.upstream.ssl->ctx, nullptr);
        EXPECT_NE(SSL_CTX_get_verify_callback(untrusted.upstream.ssl->ctx),
                  nullptr);

        /* without TLS to the backend neither is checked */
        plain.upstream.ssl_certificate = &cert;
        plain.upstream.ssl_verify = 1;

        EXPECT_EQ(t.merge(&plain, &top), HLV_CONF_OK) << t.last();
    }
}


/* one cross-check, run for every module that has the family */
struct cross_check {
    const char  *family;    /* the suffix the modules must have */
    const char  *text;      /* server-level directives, WORD for the word */
    const char  *message;   /* the EMERG that stops the load, or null */
};

static const cross_check  cross_checks[] = {
    { "buffers", "WORD_buffers 1 8k;",
      "there must be at least 2 \"WORD_buffers\"" },
    { "buffers", "WORD_buffers 2 8k; WORD_busy_buffers_size 8k;", nullptr },
    { "buffers", "WORD_buffers 2 8k; WORD_busy_buffers_size 8193;",
      "\"WORD_busy_buffers_size\" must be less than the size of all "
      "\"WORD_buffers\" minus one buffer" },
    { "buffers", "WORD_busy_buffers_size 1k;",
      "\"WORD_busy_buffers_size\" must be equal to or greater than the "
      "maximum of the value of \"WORD_buffer_size\" and one of the "
      "\"WORD_buffers\"" },
    { "buffers", "WORD_temp_file_write_size 1k;",
      "\"WORD_temp_file_write_size\" must be equal to or greater than the "
      "maximum of the value of \"WORD_buffer_size\" and one of the "
      "\"WORD_buffers\"" },
    { "buffers", "WORD_max_temp_file_size 1k;",
      "\"WORD_max_temp_file_size\" must be equal to zero to disable "
      "temporary files usage or must be equal to or greater than the "
      "maximum of the value of \"WORD_buffer_size\" and one of the "
      "\"WORD_buffers\"" },
    { "buffers", "WORD_max_temp_file_size 0; WORD_buffer_size 64k;"
                 " WORD_buffers 8 64k;", nullptr },
    { "buffers", "WORD_read_timeout 1s; WORD_read_timeout 2s;",
      "\"WORD_read_timeout\" directive is duplicate" },
    { "next_upstream", "WORD_next_upstream error bogus;",
      "invalid value \"bogus\"" },
};

TEST(HttpUpstreamConf, CrossChecksOfEveryModule)
{
    const std::regex  where(" in .*test\\.conf:[0-9]+$");

    for (const auto &c : cross_checks) {
        for (hlv_uint_t m = 0; m < 6; m++) {
            upstream_conf_test  t(m);

            if (!t.has(c.family)) {
                continue;
            }

            char  *rv = t.load_loc(c.text);

            if (c.message == nullptr) {
                EXPECT_EQ(rv, HLV_CONF_OK) << t.subst(c.text) << t.last();
                continue;
            }

            EXPECT_NE(rv, HLV_CONF_OK) << t.subst(c.text);

            std::string  line = t.last();
            std::smatch  at;

            ASSERT_TRUE(std::regex_search(line, at, where))
                << t.subst(c.text) << ": " << line;
            EXPECT_EQ(line.substr(0, at.position(0)), t.subst(c.message))
                << t.subst(c.text);
        }
    }
}


/* a 4k page: default buffers of 4k and a 16k header buffer make the
 * default busy size 32k, more than 7 x 4k */
TEST(HttpUpstreamConf, DefaultBusySizeCanFail)
{
    if (hlv_pagesize != 4096) {
        GTEST_SKIP() << "page size " << hlv_pagesize;
    }

    upstream_conf_test  t(0);

    EXPECT_NE(t.load_loc("WORD_buffer_size 16k;"), HLV_CONF_OK);
    EXPECT_EQ(t.last().find("\"fproxy_busy_buffers_size\" must be less"), 0u)
        << t.last();
}


TEST(HttpUpstreamConf, NextUpstreamOffAndLowat)
{
    for (hlv_uint_t m = 0; m < 6; m++) {
        upstream_conf_test  t(m);

        std::string  text = "WORD_next_upstream error off;";

        if (t.has("send_lowat")) {
            text += " WORD_send_lowat 1k;";
        }

        ASSERT_EQ(t.load_loc(text), HLV_CONF_OK) << t.word() << t.last();

        EXPECT_EQ(t.directed()->next_upstream, 0x80000001u) << t.word();

        if (t.has("send_lowat")) {
            EXPECT_EQ(t.directed()->send_lowat, 0u);

            bool  warned = false;

            for (const auto &l : t.lines) {
                warned |= l.level == HLV_LOG_WARN
                          && l.text.find(t.subst("\"WORD_send_lowat\" is not "
                                                 "supported, ignored in "))
                             == 0;
            }

            EXPECT_TRUE(warned) << t.word();
        }
    }
}


TEST(HttpUpstreamConf, FamiliesByModule)
{
    /* a family a module lacks is no directive of it */
    const struct { hlv_uint_t m; const char *suffix; bool has; } rows[] = {
        { 0, "send_lowat", true }, { 2, "send_lowat", false },
        { 4, "buffers", false }, { 4, "intercept_errors", true },
        { 5, "hide_header", false }, { 5, "next_upstream", true },
        { 3, "pass_request_body", true }, { 5, "bind", true },
    };

    for (const auto &r : rows) {
        upstream_conf_test  t(r.m);

        EXPECT_EQ(t.has(r.suffix), r.has) << t.word() << " " << r.suffix;
    }

    upstream_conf_test  t(4);

    EXPECT_NE(t.load_loc("grpc_buffers 8 4k;"), HLV_CONF_OK);
    EXPECT_EQ(t.last().find("unknown directive \"grpc_buffers\""), 0u)
        << t.last();
}


TEST(HttpUpstreamConf, HiddenHeaders)
{
    /* the module's defaults, plus the hidden one, less the passed one */
    upstream_conf_test  t(0);

    ASSERT_EQ(t.load_loc("WORD_hide_header X-Foo; WORD_pass_header Server;"),
              HLV_CONF_OK) << t.last();

    hlv_hash_t  *h = &t.loc()->hide_headers_hash;

    auto  hidden = [h](const char *lc) {
        return hlv_hash_find(h, hlv_hash_key((u_char *) lc, strlen(lc)),
                             (u_char *) lc, strlen(lc)) != nullptr;
    };

    EXPECT_TRUE(hidden("x-foo"));
    EXPECT_TRUE(hidden("date"));
    EXPECT_TRUE(hidden("x-accel-redirect"));
    EXPECT_FALSE(hidden("server"));
    EXPECT_FALSE(hidden("content-type"));
}


TEST(HttpUpstreamConf, HiddenHeadersBuiltOnceForLevelsThatSetNothing)
{
    upstream_conf_test  t(0);

    ASSERT_EQ(t.load("fproxy_hide_header X-Foo;\n"
                     "server { listen 127.0.0.1:1; }\n"
                     "server { listen 127.0.0.1:2; }\n"
                     "server { listen 127.0.0.1:3; fproxy_hide_header X-Bar; }\n"),
              HLV_CONF_OK) << t.last();

    auto  conf = [&t](hlv_uint_t n) {
        return &static_cast<fake_conf_t *>(
                    t.server(n)->ctx->loc_conf[fake_modules[0]->ctx_index])
                    ->upstream;
    };

    ASSERT_NE(conf(0)->hide_headers_hash.buckets, nullptr);
    EXPECT_EQ(conf(0)->hide_headers_hash.buckets,
              conf(1)->hide_headers_hash.buckets);
    EXPECT_NE(conf(0)->hide_headers_hash.buckets,
              conf(2)->hide_headers_hash.buckets);
}
