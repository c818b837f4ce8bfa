/*
 * Checks how a backend's response header lines are read and turned into the client's response. The
 * first tests call single helpers over tables of inputs: seconds, content type and store path. The
 * later ones build a real request with an upstream through a fixture, push header lines into its
 * list one at a time, and look at the upstream state, the response headers and the captured log.
 * Lines must be pushed before the copy step runs, since that step works from what the pushes left
 * behind. Each table case that uses the fixture gets a new one, so no header, flag or log line
 * carries over.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>


// The function-local static runs the initialiser on the first call alone; later calls find it done
// and do nothing.
static void
time_once()
{
    static bool  once = [] { hlv_time_init(); return true; }();
    (void) once;
}


TEST(UpstreamHeaders, MaxAgeSeconds)
{
    // The limit checked below is relative to the current time, so the clock has to be set up
    // before the first parse.
    time_once();

    struct {
        const char  *text;
        hlv_int_t    rc;
        time_t       n;
    } cases[] = {
        { "3600", HLV_OK, 3600 },
        { "60, must-revalidate", HLV_OK, 60 },
        { "60;x", HLV_OK, 60 },
        { "", HLV_OK, 0 },
        { "0", HLV_OK, 0 },
        { "12a", HLV_ERROR, 0 },
        { "-1", HLV_ERROR, 0 },
        /* past time_t: the digits alone would overflow */
        { "99999999999999999999999", HLV_ERROR, 0 },
        /* fits time_t, but now + n does not */
        { "9223372036854775807", HLV_ERROR, 0 },
        { "9223372036854775000", HLV_ERROR, 0 },
    };

    for (const auto &c : cases) {
        // A value no case expects: for "" and "0" the parser must really store 0, as an untouched
        // n would still be -7. After an error n is not looked at.
        time_t   n = -7;
        u_char  *p = (u_char *) c.text;

        EXPECT_EQ(hlv_http_upstream_parse_seconds(p, p + strlen(c.text), &n),
                  c.rc) << c.text;

        if (c.rc == HLV_OK) {
            EXPECT_EQ(n, c.n) << c.text;
        }
    }

    /* the largest value that still fits now + n */
    std::string  top = std::to_string(HLV_MAX_TIME_T_VALUE - hlv_time());
    u_char      *p = (u_char *) top.data();
    time_t       n;

    EXPECT_EQ(hlv_http_upstream_parse_seconds(p, p + top.size(), &n), HLV_OK);
    // Holds only if the clock reads the same here as when the string was built: n is the limit
    // minus that time, so the sum lands exactly on the limit.
    EXPECT_EQ(hlv_time() + n, HLV_MAX_TIME_T_VALUE);
}


TEST(UpstreamHeaders, ContentTypeCharset)
{
    struct {
        const char  *value;
        // Length of what stays in front of the charset parameter. Other parameters before it are
        // kept: "text/plain; format=flowed" is 10 + 2 + 13 = 25 bytes. With no charset found the
        // whole value counts, so "text/html; " gives 11, trailing space included.
        size_t       type_len;
        const char  *charset;
    } cases[] = {
        { "text/html", 9, "" },
        { "text/html; charset=utf-8", 9, "utf-8" },
        { "text/html;charset=\"utf-8\"", 9, "utf-8" },
        { "text/html; CharSet=koi8-r", 9, "koi8-r" },
        { "text/plain; format=flowed; charset=ascii", 25, "ascii" },
        { "text/plain; format=flowed", 25, "" },
        { "text/html; ", 11, "" },
        /* a lone quote: nothing is left for the closing one to take */
        { "text/html; charset=\"", 9, "" },
        { "text/html; charset=\"\"", 9, "" },
        { "text/html; charset=a\"", 9, "a" },
    };

    for (const auto &c : cases) {
        hlv_str_t  value, charset;
        size_t     type_len;

        // The cast drops const from a string literal, so the function may only read through this
        // pointer.
        value.data = (u_char *) c.value;
        value.len = strlen(c.value);

        hlv_http_upstream_split_content_type(&value, &type_len, &charset);

        EXPECT_EQ(type_len, c.type_len) << c.value;
        EXPECT_EQ(std::string((char *) charset.data, charset.len),
                  c.charset) << c.value;
    }
}


TEST(UpstreamRelay, StorePathSafe)
{
    struct {
        // A std::string, to hold a NUL inside the path: the explicit 14 counts 12 bytes up to "a",
        // the NUL and "b". Without it the string would end at "/var/store/a". Dots matter only as
        // a whole segment, so "a..b" and ".hidden" pass while ".." and "." do not.
        std::string  path;
        bool         safe;
    } cases[] = {
        { "/var/store/a/b.html", true },
        { "/var/store/a..b/c", true },
        { "/var/store/.hidden", true },
        { "/var/store/../etc/passwd", false },
        { "/var/store/a/./b", false },
        { std::string("/var/store/a\0b", 14), false },
    };

    for (const auto &c : cases) {
        hlv_str_t  s;

        s.data = (u_char *) c.path.data();
        s.len = c.path.size();

        EXPECT_EQ(hlv_http_upstream_store_path_safe(&s), c.safe) << c.path;
    }
}


/*
 * The table over a request: the lines a protocol parser would push, then
 * the copy into the response, under memcached's settings (a module that
 * hides nothing and builds no hide hash).
 */
#include "hlv_test_http.h"

struct upstream_headers_test : hlv_test_http {
    hlv_http_request_t   *r = nullptr;
    hlv_http_upstream_t  *u = nullptr;

    // The order matters: the request needs the loaded configuration, and r->upstream is read only
    // after the create call has set it.
    upstream_headers_test()
    {
        EXPECT_EQ(load("server { listen 127.0.0.1:1; }\n"), HLV_CONF_OK)
            << last();

        r = request(0, "/");
        EXPECT_EQ(hlv_http_upstream_create(r), HLV_OK);
        u = r->upstream;
        // This points at the location's own record, not a copy, so a test that writes through
        // u->conf changes the configuration of its fixture.
        u->conf = static_cast<hlv_http_upstream_conf_t *>(
                      r->loc_conf[hlv_http_memcached_module.ctx_index]);
        u->buffering = 1;
        EXPECT_EQ(hlv_list_init(&u->headers_in.headers, pool, 8,
                                sizeof(hlv_table_elt_t)), HLV_OK);
        // -1 and not 0, because zero is itself a length or a time that a backend can send.
        u->headers_in.content_length_n = -1;
        u->headers_in.last_modified_time = -1;
    }

    /* one parsed line, as a parser hands it over */
    hlv_int_t
    line(const char *key, const char *value)
    {
        auto  *h = hlv_list_push_type<hlv_table_elt_t>(&u->headers_in.headers);

        h->key.len = strlen(key);
        h->key.data = copy(key);
        h->value.len = strlen(value);
        h->value.data = copy(value);
        // The name is kept in both cases: the hash comes from the lowercase one, so "ETag" and
        // "etag" hash alike, while log messages show the name as it was sent.
        h->lowcase_key = hlv_pnalloc_type<u_char>(pool, h->key.len);
        hlv_strlow(h->lowcase_key, h->key.data, h->key.len);
        h->hash = hlv_hash_key(h->lowcase_key, h->key.len);
        // Lines of the same name are chained through this field, as the second Set-Cookie is, so a
        // new line must start as the end of its chain.
        h->next = NULL;

        return hlv_http_upstream_header_in(r, h);
    }

    /* NUL-terminated, as parsers leave values */
    u_char *
    copy(const char *s)
    {
        auto  *p = hlv_pnalloc_type<u_char>(pool, strlen(s) + 1);

        memcpy(p, s, strlen(s) + 1);

        return p;
    }

    bool
    logged(const std::string &text) const
    {
        // A substring match over lines of any level, so the text around the message does not
        // matter.
        for (const auto &l : lines) {
            if (l.text.find(text) != std::string::npos) {
                return true;
            }
        }

        return false;
    }

    std::string
    out(const char *key)
    {
        std::string  all;

        for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(
                                      &r->headers_out.headers))
        {
            // An element with a zero hash counts as removed and is skipped. Names are compared
            // with their case. Repeated lines are joined in list order, as in "a=1|b=2"; an absent
            // name and a single empty value both give "".
            if (h.hash && str(h.key) == key) {
                all += (all.empty() ? "" : "|") + str(h.value);
            }
        }

        return all;
    }
};


TEST(UpstreamHeaders, CopyWithoutHideHash)
{
    upstream_headers_test  t;

    ASSERT_EQ(t.u->conf->hide_headers_hash.buckets, nullptr);

    EXPECT_EQ(t.line("X-Tag", "a"), HLV_OK);
    EXPECT_EQ(t.line("ETag", "\"1\""), HLV_OK);
    EXPECT_EQ(t.line("etag", "\"2\""), HLV_OK);
    EXPECT_EQ(t.line("Set-Cookie", "a=1"), HLV_OK);
    EXPECT_EQ(t.line("Set-Cookie", "b=2"), HLV_OK);
    EXPECT_EQ(t.line("Location", "/relative"), HLV_OK);
    EXPECT_EQ(t.line("Content-Length", "12"), HLV_OK);
    // "Close" is the second item of a list and has a capital letter, and must still set
    // connection_close.
    EXPECT_EQ(t.line("Connection", "keep-alive, Close"), HLV_OK);
    EXPECT_EQ(t.line("Server", ""), HLV_OK);
    // Set by hand, as no status line is parsed here; it has to reach the response's status.
    t.u->headers_in.status_n = 203;

    ASSERT_EQ(hlv_http_upstream_process_headers(t.r, t.u), HLV_OK);

    EXPECT_EQ(t.out("X-Tag"), "a");
    /* the second of a single-valued line is dropped with a warning */
    EXPECT_EQ(t.out("ETag"), "\"1\"");
    EXPECT_TRUE(t.logged("upstream sent duplicate header line: \"etag: "
                         "\"2\"\", previous value: \"ETag: \"1\"\", "
                         "ignored"));
    EXPECT_EQ(t.out("Set-Cookie"), "a=1|b=2");
    ASSERT_NE(t.u->headers_in.set_cookie, nullptr);
    EXPECT_NE(t.u->headers_in.set_cookie->next, nullptr);
    /* a relative Location is copied, not made the response's own */
    EXPECT_EQ(t.out("Location"), "/relative");
    EXPECT_EQ(t.r->headers_out.location, nullptr);
    /* framing and connection lines are the server's own business */
    EXPECT_EQ(t.out("Content-Length"), "");
    EXPECT_EQ(t.out("Connection"), "");
    EXPECT_TRUE(t.u->headers_in.connection_close);
    /* an empty Server line keeps the server's own out */
    EXPECT_EQ(t.out("Server"), "");
    EXPECT_EQ(t.r->headers_out.status, 203u);
    EXPECT_EQ(t.r->headers_out.content_length_n, 12);
    // The announced 12 goes to the response's content length; the upstream's own length is a
    // separate field and is -1 here.
    EXPECT_EQ(t.u->length, -1);
}


TEST(UpstreamHeaders, FramingErrors)
{
    struct {
        std::vector<std::pair<const char *, const char *>>  lines;
        hlv_int_t                                           rc;
        const char                                         *message;
    } cases[] = {
        { { { "Content-Length", "1" }, { "Content-Length", "1" } },
          HLV_HTTP_UPSTREAM_INVALID_HEADER,
          "upstream sent duplicate header line: \"Content-Length: 1\", "
          "previous value: \"Content-Length: 1\"" },
        { { { "Content-Length", "1" }, { "Transfer-Encoding", "chunked" } },
          HLV_HTTP_UPSTREAM_INVALID_HEADER,
          "upstream sent \"Content-Length\" and \"Transfer-Encoding\" "
          "headers at the same time" },
        { { { "Transfer-Encoding", "gzip" } },
          HLV_HTTP_UPSTREAM_INVALID_HEADER,
          "upstream sent unknown \"Transfer-Encoding\": \"gzip\"" },
        { { { "Content-Length", "-5" } }, HLV_HTTP_UPSTREAM_INVALID_HEADER,
          "upstream sent invalid \"Content-Length\" header: "
          "\"Content-Length: -5\"" },
        { { { "Transfer-Encoding", "CHUNKED" } }, HLV_OK, nullptr },
    };

    for (const auto &c : cases) {
        upstream_headers_test  t;
        hlv_int_t              rc = HLV_OK;

        for (const auto &l : c.lines) {
            // Only the last line's result is kept, so in each failing case the offending line
            // comes last. A repeated Content-Length fails even with an equal value, unlike a
            // repeated ETag, which is dropped.
            rc = t.line(l.first, l.second);
        }

        EXPECT_EQ(rc, c.rc) << c.lines[0].first;

        if (c.message) {
            EXPECT_TRUE(t.logged(c.message)) << c.message;

        } else {
            EXPECT_TRUE(t.u->headers_in.chunked);
        }
    }
}


TEST(UpstreamHeaders, AccelLines)
{
    struct {
        const char  *key, *value;
        hlv_uint_t   ignore;
        unsigned     change_buffering;
        // The fixture starts with buffering at 1, so a 0 shows that the line was obeyed. "no" in
        // either case does that, but only with change_buffering set and the line not ignored;
        // "maybe" leaves the 1.
        int          buffering;     /* after the line */
        size_t       limit_rate;
        const char  *charset;
    } cases[] = {
        { "X-Accel-Buffering", "no", 0, 1, 0, 0, nullptr },
        { "X-Accel-Buffering", "NO", 0, 1, 0, 0, nullptr },
        { "X-Accel-Buffering", "maybe", 0, 1, 1, 0, nullptr },
        /* memcached's own setting: the backend may not change it */
        { "X-Accel-Buffering", "no", 0, 0, 1, 0, nullptr },
        { "X-Accel-Buffering", "no", HLV_HTTP_UPSTREAM_IGN_XA_BUFFERING, 1,
          1, 0, nullptr },
        { "X-Accel-Limit-Rate", "1000", 0, 0, 1, 1000, nullptr },
        { "X-Accel-Limit-Rate", "x", 0, 0, 1, 0, nullptr },
        { "X-Accel-Limit-Rate", "1000", HLV_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE,
          0, 1, 0, nullptr },
        { "X-Accel-Charset", "koi8-r", 0, 0, 1, 0, "koi8-r" },
        { "X-Accel-Charset", "koi8-r", HLV_HTTP_UPSTREAM_IGN_XA_CHARSET, 0, 1,
          0, nullptr },
    };

    for (const auto &c : cases) {
        upstream_headers_test  t;

        // Both settings must be in place before the line is pushed, because the line takes effect
        // during that call.
        t.u->conf->ignore_headers = c.ignore;
        t.u->conf->change_buffering = c.change_buffering;

        EXPECT_EQ(t.line(c.key, c.value), HLV_OK);

        std::string  what = std::string(c.key) + ": " + c.value;

        EXPECT_EQ(t.u->buffering, (unsigned) c.buffering) << what;
        EXPECT_EQ(t.r->limit_rate, c.limit_rate) << what;
        // The flag must follow the rate: "1000" sets both, while an unreadable "x" or an ignored
        // line leaves the rate 0 and the flag clear.
        EXPECT_EQ(t.r->limit_rate_set, c.limit_rate != 0) << what;

        if (c.charset) {
            ASSERT_NE(t.r->headers_out.override_charset, nullptr) << what;
            EXPECT_EQ(t.str(*t.r->headers_out.override_charset), c.charset);

        } else {
            EXPECT_EQ(t.r->headers_out.override_charset, nullptr) << what;
        }
    }
}
