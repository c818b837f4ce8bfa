/*
 * Checks ip_hash peer selection on four weighted servers, with from() building a started request
 * whose connection carries a chosen client address. The expected picks come either from a Python
 * model of the hash or from earlier picks of the same test. A request takes its peers through
 * attempt(), and release() ends each attempt before the next one.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_python.h"
#include "hlv_test_upstream.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <set>
#include <string>
#include <vector>

/* clients as text: IPv4, IPv6, or "unix" for a Unix-domain socket */
static hlv_http_request_t *
from(hlv_test_upstream &t, const std::string &client)
{
    // The memory is zeroed and comes from the fixture's pool, so fields not set below, such as the
    // port, are zero and the address outlives this function.
    auto  *sa = hlv_pcalloc_type<hlv_sockaddr_t>(t.pool);
    auto  *r = t.start("u");

    // A colon can only occur in the IPv6 texts, so it is enough to tell the two IP families apart.
    if (client == "unix") {
        reinterpret_cast<struct sockaddr_un *>(sa)->sun_family = AF_UNIX;

    } else if (client.find(':') != std::string::npos) {
        auto  *sin6 = reinterpret_cast<struct sockaddr_in6 *>(sa);

        sin6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, client.c_str(), &sin6->sin6_addr), 1);

    } else {
        auto  *sin = reinterpret_cast<struct sockaddr_in *>(sa);

        sin->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, client.c_str(), &sin->sin_addr), 1);
    }

    r->connection->sockaddr = reinterpret_cast<struct sockaddr *>(sa);

    /* the address is read when the request's balancer is set up */
    EXPECT_EQ(t.group("u")->peer.init(r, t.group("u")), HLV_OK);

    return r;
}


/* the servers of weights 1, 2, 1, 3 on ports 10 to 13 */
static const char  *servers =
    "upstream u { ip_hash; server 127.0.0.1:10; server 127.0.0.1:11 weight=2;"
    " server 127.0.0.1:12; server 127.0.0.1:13 weight=3; }\n";


TEST(HttpUpstreamIpHash, ByNetworkAgainstPython)
{
    hlv_test_upstream         t;
    std::vector<std::string>  clients;

    ASSERT_EQ(t.load(servers), HLV_CONF_OK) << t.last();

    // The factors keep each text valid: i * 6 ends at 234, within an octet, and i * 13 ends at
    // 507, whose digits are read as one hexadecimal group.
    for (int i = 0; i < 40; i++) {
        clients.push_back("10." + std::to_string(i * 6) + "."
                          + std::to_string(i) + ".9");
        clients.push_back("2001:db8::" + std::to_string(i * 13));
    }

    auto  want = hlv_test_python(
        "import sys, ipaddress\n"
        "for a in sys.stdin.read().split():\n"
        "    ip = ipaddress.ip_address(a)\n"
        "    h = 89\n"
        "    for b in (ip.packed[:3] if ip.version == 4 else ip.packed):\n"
        "        h = (h * 113 + b) % 6271\n"
        "    w = h % 7\n"
        "    for p, wt in ((10, 1), (11, 2), (12, 1), (13, 3)):\n"
        "        if w < wt:\n"
        "            break\n"
        "        w -= wt\n"
        "    print(\"127.0.0.1:%d\" % p)\n",
        clients);

    for (size_t i = 0; i < clients.size() && i < want.size(); i++) {
        auto  *r = from(t, clients[i]);

        EXPECT_EQ(t.attempt(r), want[i]) << clients[i];
        t.release(r, 0);
    }
}


TEST(HttpUpstreamIpHash, OneNetworkOneServer)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load(servers), HLV_CONF_OK) << t.last();

    auto  *r = from(t, "192.0.2.1");
    auto   first = t.attempt(r);

    t.release(r, 0);

    for (const char *c : { "192.0.2.77", "192.0.2.254" }) {
        r = from(t, c);
        EXPECT_EQ(t.attempt(r), first) << c;
        t.release(r, 0);
    }

    /* all Unix-domain clients hash as 0.0.0.x */
    r = from(t, "0.0.0.5");
    first = t.attempt(r);
    t.release(r, 0);

    r = from(t, "unix");
    EXPECT_EQ(t.attempt(r), first);
    t.release(r, 0);
}


/* the candidates of a client follow one fixed sequence: a retry skips
 * the peer tried, and a down peer is passed over the same way */
TEST(HttpUpstreamIpHash, RetryFollowsTheSequence)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load(servers), HLV_CONF_OK) << t.last();

    auto         *r = from(t, "198.51.100.3");
    std::string   seq[4];

    // One request makes all four attempts without a new init(), so the peers it has tried stay
    // remembered.
    for (auto &s : seq) {
        s = t.attempt(r);
        ASSERT_NE(s, "BUSY");
        t.release(r, HLV_PEER_NEXT);
    }

    /* each peer once */
    EXPECT_EQ(std::set<std::string>(seq, seq + 4).size(), 4u);

    t.peer("u", seq[0])->down = 1;

    // The same first three octets give the same sequence, and this new request has tried nothing,
    // so only the down flag can move it to the second peer.
    r = from(t, "198.51.100.200");
    EXPECT_EQ(t.attempt(r), seq[1]);
}
