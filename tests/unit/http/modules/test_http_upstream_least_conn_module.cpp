#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_upstream.h"

#include <string>
#include <vector>

static std::string
port(int n)
{
    return "127.0.0.1:" + std::to_string(n);
}


/* a (weight 1) holding 2 attempts and b (weight 2) holding 3: b, since
 * 3 x 1 < 2 x 2 */
TEST(HttpUpstreamLeastConn, FewestForTheWeight)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load("upstream u { least_conn; server 127.0.0.1:10; "
                     "server 127.0.0.1:11 weight=2; }\n"), HLV_CONF_OK)
        << t.last();

    t.peer("u", port(10))->conns = 2;
    t.peer("u", port(11))->conns = 3;

    auto  *r = t.start("u");

    EXPECT_EQ(t.attempt(r), port(11));
    EXPECT_EQ(t.peer("u", port(11))->conns, 4u);

    /* 2 x 2 = 4 x 1: tied, the smooth weights give b (weight 2) ... */
    EXPECT_EQ(t.attempt(t.start("u")), port(11));

    /* ... and then 2 x 2 < 5 x 1: a */
    EXPECT_EQ(t.attempt(t.start("u")), port(10));
}


/* held attempts steer each new one; equal loads go by the smooth
 * weights among the tied */
TEST(HttpUpstreamLeastConn, HeldAttemptsAndTies)
{
    hlv_test_upstream                  t;
    std::vector<hlv_http_request_t *>  held;
    std::vector<std::string>           picks;

    ASSERT_EQ(t.load("upstream u { least_conn; server 127.0.0.1:10; "
                     "server 127.0.0.1:11; server 127.0.0.1:12; }\n"),
              HLV_CONF_OK) << t.last();

    for (int i = 0; i < 6; i++) {
        held.push_back(t.start("u"));
        picks.push_back(t.attempt(held.back()));
    }

    /* among the tied the running scores carry on: 10 then 11 of the
     * first round are behind 12 in the second */
    EXPECT_EQ(picks, (std::vector<std::string>{ port(10), port(11), port(12),
                                                port(12), port(11),
                                                port(10) }));

    /* 11 is freed twice: the next two go there */
    t.release(held[1], 0);
    t.release(held[4], 0);

    EXPECT_EQ(t.requests("u", 1), std::vector<std::string>{ port(11) });
    EXPECT_EQ(t.attempt(t.start("u")), port(11));
    EXPECT_EQ(t.attempt(t.start("u")), port(11));
}


TEST(HttpUpstreamLeastConn, BackupsThenBusy)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load("upstream u { least_conn; server 127.0.0.1:10 down; "
                     "server 127.0.0.1:11 down; "
                     "server 127.0.0.1:12 backup; }\n"
                     "upstream v { least_conn; server 127.0.0.1:10 down; "
                     "server 127.0.0.1:11 down; }\n"), HLV_CONF_OK)
        << t.last();

    EXPECT_EQ(t.requests("u", 2),
              (std::vector<std::string>{ port(12), port(12) }));

    auto  *r = t.start("v");

    EXPECT_EQ(t.attempt(r), "BUSY");
    EXPECT_EQ(t.str(*r->upstream->peer.name), "v");

    /* a request that tried every primary moves to the backups */
    hlv_test_upstream  t2;

    ASSERT_EQ(t2.load("upstream w { least_conn; server 127.0.0.1:10; "
                     "server 127.0.0.1:11; server 127.0.0.1:12 backup; }\n"),
              HLV_CONF_OK) << t2.last();

    r = t2.start("w");

    std::string  got;

    for (int i = 0; i < 4; i++) {
        std::string  p = t2.attempt(r);

        got += p + " ";

        if (p != "BUSY") {
            t2.release(r, HLV_PEER_FAILED);
        }
    }

    EXPECT_EQ(got, port(10) + " " + port(11) + " " + port(12) + " BUSY ");
}
