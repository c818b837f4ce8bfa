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
    hlv_http_upstream_conf_t  upstream;
} fake_conf_t;

static void *
fake_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<fake_conf_t>(cf->pool);
}

template <int I>
static char *
fake_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    return hlv_http_upstream_merge_conf(cf,
                                        &static_cast<fake_conf_t *>(child)
                                            ->upstream,
                                        &static_cast<fake_conf_t *>(parent)
                                            ->upstream,
                                        &hlv_http_upstream_module_confs[I]);
}

template <int I>
struct fake_module {
    static inline hlv_http_upstream_commands_t<HLV_HTTP_UPSTREAM_FAMILY_ROWS>
        commands{hlv_http_upstream_module_confs[I], nullptr};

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

static hlv_module_t *const  fake_modules[] = {
    &fake_module<0>::module, &fake_module<1>::module,
    &fake_module<2>::module, &fake_module<3>::module,
    &fake_module<4>::module,
    /* the program's own: its location configuration starts the same */
    &hlv_http_memcached_module,
};

static const char *const  fake_names[] = {
    "fake_proxy", "fake_fastcgi", "fake_uwsgi", "fake_scgi", "fake_grpc",
    "hlv_http_memcached_module",
};


struct upstream_conf_test : hlv_test_http {
    hlv_uint_t  m;

    explicit upstream_conf_test(hlv_uint_t m_) : m(m_)
    {
        if (fake_modules[m] != &hlv_http_memcached_module) {
            EXPECT_EQ(add(fake_modules[m], fake_names[m]), HLV_OK);
        }
    }

    std::string
    word() const
    {
        return str(hlv_http_upstream_module_confs[m].word);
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
    EXPECT_EQ(t.last().find("\"proxy_busy_buffers_size\" must be less"), 0u)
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

        EXPECT_EQ(t.loc()->next_upstream, 0x80000001u) << t.word();

        if (t.has("send_lowat")) {
            EXPECT_EQ(t.loc()->send_lowat, 0u);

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

    ASSERT_EQ(t.load("proxy_hide_header X-Foo;\n"
                     "server { listen 127.0.0.1:1; }\n"
                     "server { listen 127.0.0.1:2; }\n"
                     "server { listen 127.0.0.1:3; proxy_hide_header X-Bar; }\n"),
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
