#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_upstream.h"

#include <map>
#include <string>
#include <vector>

static std::string
port(int n)
{
    return "127.0.0.1:" + std::to_string(n);
}


/* draws follow the weights: 1:2:5 over 4000 requests, loosely */
TEST(HttpUpstreamRandom, DrawsByWeight)
{
    hlv_test_upstream           t;
    std::map<std::string, int>  n;

    ASSERT_EQ(t.load("upstream u { random; server 127.0.0.1:10; "
                     "server 127.0.0.1:11 weight=2; "
                     "server 127.0.0.1:12 weight=5; }\n"), HLV_CONF_OK)
        << t.last();

    for (auto &p : t.requests("u", 4000)) {
        n[p]++;
    }

    EXPECT_NEAR(n[port(10)], 500, 150);
    EXPECT_NEAR(n[port(11)], 1000, 200);
    EXPECT_NEAR(n[port(12)], 2500, 250);
    EXPECT_EQ(n.size(), 3u);
}


/* of two servers both are drawn: the one holding fewer attempts for its
 * weight always wins */
TEST(HttpUpstreamRandom, TwoTakesTheLessLoaded)
{
    for (const char *how : { "random two;", "random two least_conn;" }) {
        hlv_test_upstream  t;

        ASSERT_EQ(t.load(std::string("upstream u { ") + how
                         + " server 127.0.0.1:10; server 127.0.0.1:11; }\n"),
                  HLV_CONF_OK) << t.last();

        t.peer("u", port(10))->conns = 3;

        for (int i = 0; i < 20; i++) {
            auto  *r = t.start("u");

            EXPECT_EQ(t.attempt(r), port(11)) << how << i;
            /* held: 11 now has 1, then 2, then 3 ... */
            if (t.peer("u", port(11))->conns >= 3) {
                t.release(r, 0);
            }
        }
    }
}


/* a down peer is never drawn; a single server is round robin's */
TEST(HttpUpstreamRandom, DownAndSingle)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load("upstream u { random two; server 127.0.0.1:10 down; "
                     "server 127.0.0.1:11; server 127.0.0.1:12; }\n"
                     "upstream one { random; server 127.0.0.1:13; }\n"
                     "upstream gone { random; server 127.0.0.1:13 down; "
                     "server 127.0.0.1:14 down; }\n"),
              HLV_CONF_OK) << t.last();

    for (auto &p : t.requests("u", 200)) {
        EXPECT_NE(p, port(10));
    }

    EXPECT_EQ(t.requests("one", 3),
              (std::vector<std::string>{ port(13), port(13), port(13) }));
    /* 20 draws find nothing, and round robin neither */
    EXPECT_EQ(t.requests("gone", 2),
              (std::vector<std::string>{ "BUSY", "BUSY" }));
}


/* equal loads for the weight: the second of the two drawn is taken; the
 * draws are predicted from the same seed, each random() % total weight
 * falling in a peer's share (weights 1, 1, 2: shares 0, 1, 2-3) */
TEST(HttpUpstreamRandom, TwoTiesTakeTheSecond)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load("upstream u { random two; server 127.0.0.1:10; "
                     "server 127.0.0.1:11; server 127.0.0.1:12 weight=2; }\n"),
              HLV_CONF_OK) << t.last();

    static const int  share[] = { 10, 11, 12, 12 };

    for (unsigned seed = 1; seed <= 30; seed++) {
        srandom(seed);

        int  first = share[random() % 4];
        int  second;

        do {
            second = share[random() % 4];
        } while (second == first);

        /* loads 0, 0, 0: every pair ties */
        srandom(seed);

        auto  *r = t.start("u");

        EXPECT_EQ(t.attempt(r), port(second)) << seed;
        t.release(r, 0);
    }
}
