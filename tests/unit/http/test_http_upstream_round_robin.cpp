/*
 * Checks which upstream server each request is given, and how weights, failures, down and backup
 * flags, connection limits and retries change that choice. The tests load an upstream block named
 * u, take peers through attempt or requests, and hand them back with release, whose state tells
 * the balancer how the attempt went. Scores, fail counts and connection counts carry over from one
 * request to the next within a test, so removing or reordering a step changes the later picks.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_upstream.h"

#include <set>
#include <string>
#include <vector>

/* the server lines a, b, c, ... are 127.0.0.1 on ports 10, 11, 12, ... */
static std::string
addr(char name)
{
    return "127.0.0.1:" + std::to_string(10 + (name - 'a'));
}

static std::vector<std::string>
addrs(const std::string &names)
{
    std::vector<std::string>  v;

    for (char c : names) {
        v.push_back(c == '-' ? "BUSY" : addr(c));
    }

    return v;
}


/*
 * One request per step, each released at once with the step's state: the
 * peers taken in order, for groups written as "a weight=5; b; c".
 */
struct rr_case {
    const char  *name;
    const char  *servers;   /* lines after "server ", ";" between them */
    hlv_uint_t   state;
    const char  *picks;     /* one letter per request, "-" for BUSY */
};

static std::string
block(const std::string &servers)
{
    std::string  out = "upstream u {\n";
    size_t       start = 0;

    while (start < servers.size()) {
        size_t       end = servers.find(';', start);
        std::string  line = servers.substr(start, end - start);

        while (!line.empty() && line[0] == ' ') {
            line.erase(0, 1);
        }

        out += "    server " + addr(line[0]) + line.substr(1) + ";\n";

        if (end == std::string::npos) {
            break;
        }

        start = end + 1;
    }

    return out + "}\n";
}

// In the row with the fail window b has no max_fails, yet its single failure takes it out too, so
// the third request already finds nobody.
static const rr_case  rr_cases[] = {
    { "smooth weights 5:1:1", "a weight=5; b; c", 0, "aabacaaaabacaa" },
    { "two equal peers alternate from the first", "a; b", 0, "ababab" },
    { "down peers are skipped", "a down; b; c", 0, "bcbc" },
    { "all primaries down: the backup", "a down; b down; c backup", 0,
      "ccc" },
    { "all down, no backup: busy", "a down; b down", 0, "--" },
    { "failures disable peers for their window", "a max_fails=1; b", 4,
      "ab--" },
    { "try next does not count as a failure", "a max_fails=1; b", 2,
      "abab" },
    { "a failure is forgiven for a single peer", "a", 4, "aaa" },
};

TEST(HttpUpstreamRoundRobin, PicksOfATable)
{
    for (const auto &c : rr_cases) {
        hlv_test_upstream  t;

        ASSERT_EQ(t.load(block(c.servers)), HLV_CONF_OK)
            << c.name << ": " << t.last();

        EXPECT_EQ(t.requests("u", strlen(c.picks), c.state), addrs(c.picks))
            << c.name;
    }
}


// A pick adds the weights to the scores and takes the total, 7, from the winner. From 0 0 0 the
// scores go -2 1 1, -4 2 2, 1 -4 3, -1 -3 4, 4 -2 -2, 2 -1 -1 and back to 0 0 0.
TEST(HttpUpstreamRoundRobin, SmoothWeightsEndAtZero)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load(block("a weight=5; b; c")), HLV_CONF_OK) << t.last();

    EXPECT_EQ(t.requests("u", 7), addrs("aabacaa"));

    for (char p : std::string("abc")) {
        EXPECT_EQ(t.peer("u", addr(p))->current_weight, 0) << p;
    }
}


TEST(HttpUpstreamRoundRobin, FailuresLowerTheWeightThenDisable)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load(block("a weight=10 max_fails=2; b")), HLV_CONF_OK)
        << t.last();

    auto  *a = t.peer("u", addr('a'));

    /* the first request takes a (10 against 1) and it fails */
    auto  *r = t.start("u");
    ASSERT_EQ(t.attempt(r), addr('a'));
    t.release(r, HLV_PEER_FAILED);
    // A failure costs weight / max_fails, here 10 / 2 = 5.
    EXPECT_EQ(a->effective_weight, 5);
    EXPECT_EQ(a->fails, 1u);

    /* a round it takes part in gives one back */
    EXPECT_EQ(t.requests("u", 1), addrs("a"));
    EXPECT_EQ(a->effective_weight, 6);

    /* a success within the window does not forget the failure ... */
    EXPECT_EQ(a->fails, 1u);

    /* ... and the second failure disables it */
    r = t.start("u");
    // Still a, but barely: the scores stand at -2 and 2, and the weights 6 and 1 make them 4
    // against 3.
    ASSERT_EQ(t.attempt(r), addr('a'));
    t.release(r, HLV_PEER_FAILED);

    EXPECT_EQ(t.last(), "upstream server temporarily disabled");
    EXPECT_EQ(t.requests("u", 3), addrs("bbb"));
}


TEST(HttpUpstreamRoundRobin, BackAfterTheFailWindow)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load(block("a max_fails=1 fail_timeout=1s; b")),
              HLV_CONF_OK) << t.last();

    auto  *r = t.start("u");
    ASSERT_EQ(t.attempt(r), addr('a'));
    t.release(r, HLV_PEER_FAILED);

    EXPECT_EQ(t.requests("u", 2), addrs("bb"));

    /* after the window it takes part again, from an effective weight of
     * 0 and a score behind b's; the success of the probe forgives */
    sleep(2);
    // The balancer reads a cached clock, which the sleep alone does not move.
    hlv_time_update();

    // The scores start at -1 for a and 1 for b. The rounds raise them to -1 and 2, then 0 and 2,
    // then 1 and 1, where the tie goes to the earlier peer.
    EXPECT_EQ(t.requests("u", 3), addrs("bba"));
    EXPECT_EQ(t.peer("u", addr('a'))->fails, 0u);
}


TEST(HttpUpstreamRoundRobin, OneRequestTriesEachPeerOnceThenTheBackups)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load(block("a; b; c backup; d backup")), HLV_CONF_OK)
        << t.last();

    auto  *r = t.start("u");

    EXPECT_EQ(r->upstream->peer.tries, 4u);

    std::vector<std::string>  picks;

    for (int i = 0; i < 5; i++) {
        picks.push_back(t.attempt(r));

        if (picks.back() != "BUSY") {
            t.release(r, HLV_PEER_FAILED);
        }
    }

    EXPECT_EQ(picks, addrs("abcd-"));
    EXPECT_EQ(r->upstream->peer.tries, 0u);
    // With no peer left, the name is the group's own.
    EXPECT_EQ(t.str(*r->upstream->peer.name), "u");
}


TEST(HttpUpstreamRoundRobin, SinglePeerGivesUpAfterOneAttempt)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load(block("a max_fails=1")), HLV_CONF_OK) << t.last();

    auto  *r = t.start("u");

    ASSERT_EQ(t.attempt(r), addr('a'));
    t.release(r, HLV_PEER_FAILED);

    EXPECT_EQ(r->upstream->peer.tries, 0u);
    /* never marked unavailable */
    EXPECT_EQ(t.requests("u", 2), addrs("aa"));
}


TEST(HttpUpstreamRoundRobin, MaxConnsSkipsAHeldPeer)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load(block("a max_conns=1; b max_conns=1")), HLV_CONF_OK)
        << t.last();

    auto  *r1 = t.start("u");
    auto  *r2 = t.start("u");
    auto  *r3 = t.start("u");

    EXPECT_EQ(t.attempt(r1), addr('a'));
    EXPECT_EQ(t.attempt(r2), addr('b'));
    EXPECT_EQ(t.attempt(r3), "BUSY");

    t.release(r1, 0);
    EXPECT_EQ(t.peer("u", addr('a'))->conns, 0u);
    // The earlier BUSY did not mark a as tried for r3, so the same request can have it now.
    EXPECT_EQ(t.attempt(r3), addr('a'));
}


TEST(HttpUpstreamRoundRobin, MoreThanAWordOfPeers)
{
    hlv_test_upstream  t;
    std::string        body = "upstream u {\n";

    for (int i = 0; i < 70; i++) {
        body += "    server 127.0.0.1:" + std::to_string(1000 + i) + ";\n";
    }

    ASSERT_EQ(t.load(body + "}\n"), HLV_CONF_OK) << t.last();

    auto  *r = t.start("u");

    // Tried peers are bits in a map that sits in data while one word can hold them; 70 do not fit
    // in 64 bits.
    EXPECT_NE(t.rrp(r)->tried, &t.rrp(r)->data);

    std::set<std::string>  seen;

    for (int i = 0; i < 70; i++) {
        std::string  p = t.attempt(r);

        ASSERT_NE(p, "BUSY") << i;
        seen.insert(p);
        // This state does not count as a failure, so it is the tried bits alone that keep a peer
        // from coming up twice.
        t.release(r, HLV_PEER_NEXT);
    }

    EXPECT_EQ(seen.size(), 70u);
    EXPECT_EQ(t.attempt(r), "BUSY");
}

