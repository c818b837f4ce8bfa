/*
 * Runs a table of CGI Status values through the parser and compares each result with the expected
 * number or with HLV_ERROR.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_cgi.h>

#include <gtest/gtest.h>

#include <cstring>


/* a Status value must be three digits from 100 to 999 */
TEST(Cgi, StatusCode)
{
    // Text after the third digit is accepted: "404 Not Found" gives 404.
    struct {
        const char  *value;
        hlv_int_t    status;
    } cases[] = {
        { "404 Not Found", 404 },
        { "201", 201 },
        { "999 Top", 999 },
        { "100", 100 },
        { "000", HLV_ERROR },
        { "099 Low", HLV_ERROR },
        { "20", HLV_ERROR },
        { "abc", HLV_ERROR },
        { "2x0", HLV_ERROR },
        { "", HLV_ERROR },
    };

    for (auto &c : cases) {
        hlv_str_t  v = { strlen(c.value), (u_char *) c.value };

        EXPECT_EQ(hlv_http_cgi_status_code(&v), c.status) << c.value;
    }
}
