#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_http.h"

#include <string>

namespace {

/*
 * Runs a location's rewrite program the way the rewrite phase does, on a
 * request whose pool is small: each replacement buffer is an allocation
 * of its own, so the sanitizer build sees a write past its end.
 */
struct rewrite_test : hlv_test_http {
    hlv_pool_t  *rpool = nullptr;

    ~rewrite_test()
    {
        if (rpool) {
            hlv_destroy_pool(rpool);
        }
    }

    hlv_int_t
    run(hlv_http_request_t *r)
    {
        hlv_http_phase_engine_t  *pe = &cmcf()->phase_engine;

        EXPECT_EQ(hlv_http_core_find_location(r), HLV_DECLINED);

        rpool = hlv_create_pool(256, &conn_log);
        r->pool = rpool;
        r->phase_handler = pe->location_rewrite_index;

        return pe->handlers[pe->location_rewrite_index].handler(r);
    }
};


std::string
times(const std::string &s, int n)
{
    std::string  out;

    while (n--) {
        out += s;
    }

    return out;
}


/*
 * The two reproducers: overlapping captures escaped one by one into the
 * arguments of a rule without length codes, and a later rule whose
 * length codes must count the escapes that the first rule's arguments
 * mark turns on for its captures.
 */
TEST(HttpRewrite, ReplacementsFitTheirBuffers)
{
    static const struct {
        const char   *rules;
        std::string   uri;
        std::string   new_uri, new_args;
    } cases[] = {
        { "rewrite ^/(a/(.*))$ /x?p=$1&q=$2;",
          "/a/" + times("&", 40),
          "/x", "p=a/" + times("%26", 40) + "&q=" + times("%26", 40) },
        { "rewrite ^/(.*)$ /i$1?a=1; rewrite ^/i(.*)$ /s/$1$1;",
          "/" + times("&", 40),
          "/s/" + times("%26", 80), "a=1" },
        { "rewrite ^/(.*)$ /i$1?a=1; set $v $1; rewrite ^/i(.*)$ /s/$v$1;",
          "/" + times("&", 40),
          "/s/" + times("%26", 80), "a=1" },
    };

    for (const auto &c : cases) {
        rewrite_test  t;

        ASSERT_EQ(t.load(std::string("server { location / { ") + c.rules
                         + " } }\n"),
                  HLV_CONF_OK) << t.last();

        hlv_http_request_t  *r = t.request(0, c.uri);

        /* the URI came with its "&" escaped */
        r->quoted_uri = 1;

        EXPECT_EQ(t.run(r), HLV_DECLINED) << c.rules;
        EXPECT_EQ(hlv_test_http::str(r->uri), c.new_uri) << c.rules;
        EXPECT_EQ(hlv_test_http::str(r->args), c.new_args) << c.rules;
    }
}


/* the statuses a program leaves and the flags the phase checker reads */
TEST(HttpRewrite, ProgramsLeaveTheirStatusAndFlags)
{
    static const struct {
        const char  *rules;
        const char  *uri;
        hlv_int_t    status;
        bool         uri_changed, valid_location;
        const char  *new_uri;
    } cases[] = {
        { "rewrite ^ /n last; return 403;", "/o", HLV_DECLINED, true, true,
          "/n" },
        { "rewrite ^ /n break; return 403;", "/o", HLV_DECLINED, false,
          false, "/n" },
        { "rewrite ^ /n; return 403;", "/o", 403, true, true, "/n" },
        { "rewrite ^ /n; break; return 403;", "/o", HLV_DECLINED, false,
          false, "/n" },
        { "rewrite ^/x /n; return 404;", "/o", 404, false, true, "/o" },
        /* a redirect changes the URI as well, but its status ends all */
        { "rewrite ^ /n redirect;", "/o", 302, true, true, "/o" },
        { "rewrite ^ http://h/n;", "/o", 302, true, true, "/o" },
        { "rewrite ^ https://h/n permanent;", "/o", 301, true, true, "/o" },
        { "if ($uri = /o) { return 410; } return 200;", "/o", 410, false,
          true, "/o" },
        { "if ($uri != /o) { return 410; } return 404;", "/o", 404, false,
          true, "/o" },
        { "set $a x; if ($a = x) { return 418; }", "/o", 418, false, true,
          "/o" },
        /* the test's captures, until a rule's own replace them */
        { "if ($uri ~ ^/(o)$) { set $c $1$1; rewrite ^ /$c; } return 499;",
          "/o", 499, true, true, "/oo" },
    };

    for (const auto &c : cases) {
        rewrite_test  t;

        ASSERT_EQ(t.load(std::string("server { location / { ") + c.rules
                         + " } }\n"),
                  HLV_CONF_OK) << t.last();

        hlv_http_request_t  *r = t.request(0, c.uri);

        EXPECT_EQ(t.run(r), c.status) << c.rules;
        EXPECT_EQ((bool) r->uri_changed, c.uri_changed) << c.rules;
        EXPECT_EQ((bool) r->valid_location, c.valid_location) << c.rules;

        if (c.status == 302 || c.status == 301) {
            ASSERT_NE(r->headers_out.location, nullptr) << c.rules;
            continue;
        }

        EXPECT_EQ(hlv_test_http::str(r->uri), c.new_uri) << c.rules;
    }
}


/* a request without a location runs the server's program only once */
TEST(HttpRewrite, TheServerProgramIsNotRunAgainWithoutALocation)
{
    rewrite_test  t;

    ASSERT_EQ(t.load("server { return 403; location /a/ { } }\n"),
              HLV_CONF_OK) << t.last();

    hlv_http_request_t       *r = t.request(0, "/b");
    hlv_http_phase_engine_t  *pe = &t.cmcf()->phase_engine;

    EXPECT_EQ(pe->handlers[pe->server_rewrite_index].handler(r), 403);

    r->phase_handler = pe->location_rewrite_index;
    EXPECT_EQ(pe->handlers[pe->location_rewrite_index].handler(r),
              HLV_DECLINED);
}

}  // namespace
