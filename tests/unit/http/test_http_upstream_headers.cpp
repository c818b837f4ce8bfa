#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include <gtest/gtest.h>

#include <string>


static void
time_once()
{
    static bool  once = [] { hlv_time_init(); return true; }();
    (void) once;
}


TEST(UpstreamHeaders, MaxAgeSeconds)
{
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
    EXPECT_EQ(hlv_time() + n, HLV_MAX_TIME_T_VALUE);
}


TEST(UpstreamHeaders, ContentTypeCharset)
{
    struct {
        const char  *value;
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
