#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_http.h"

#include <string>
#include <vector>

namespace {

hlv_uint_t  logged;

std::vector<std::string>
alerts(const hlv_test_http &t)
{
    std::vector<std::string>  out;

    for (auto &l : t.lines) {
        if (l.level <= HLV_LOG_WARN) {
            out.push_back(l.text);
        }
    }

    return out;
}

hlv_int_t
count_log(hlv_http_request_t *r)
{
    (void) r;
    logged++;
    return HLV_OK;
}

}  // namespace


/*
 * A background subrequest finalised twice would end its reference to the
 * main request twice: the second time must be seen, whether the location
 * logs subrequests or not.
 */
TEST(HttpFinalizeRequest, ASubrequestFinalisedTwiceIsSeenWithOrWithoutItsLog)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("access_log off;\n"
                     "server {\n"
                     "  location /off/ { }\n"
                     "  location /on/ { log_subrequest on; }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    auto  *h = hlv_array_push_type<hlv_http_handler_pt>(
                   &t.cmcf()->phases[HLV_HTTP_LOG_PHASE].handlers);
    ASSERT_NE(h, nullptr);
    *h = count_log;

    for (std::string uri : { "/off/x", "/on/x" }) {
        SCOPED_TRACE(uri);

        hlv_uint_t  logs = uri == "/on/x" ? 1 : 0;

        hlv_http_request_t  *r = t.request(0, "/");
        hlv_http_request_t  *sr = t.request(0, uri);

        ASSERT_EQ(hlv_http_core_find_location(sr), HLV_DECLINED);

        sr->main = r;
        sr->parent = r;
        sr->connection = r->connection;
        sr->background = 1;
        r->connection->data = r;

        /* the main request's own reference, the subrequest's, and one
         * that the wrong second finalisation takes */
        r->count = 3;
        logged = 0;
        t.lines.clear();

        hlv_http_finalize_request(sr, HLV_OK);

        EXPECT_TRUE(sr->logged);
        EXPECT_TRUE(sr->done);
        EXPECT_EQ(logged, logs);
        EXPECT_EQ(r->count, 2u);
        EXPECT_TRUE(alerts(t).empty()) << t.last();

        hlv_http_finalize_request(sr, HLV_OK);

        EXPECT_EQ(logged, logs);
        EXPECT_EQ(alerts(t), std::vector<std::string>{
                      "subrequest: \"" + uri + "?\" logged again" });
    }
}
