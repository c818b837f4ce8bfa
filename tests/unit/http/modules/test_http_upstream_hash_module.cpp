#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_python.h"
#include "hlv_test_upstream.h"

#include <string>
#include <vector>

/* the first pick of the plain method for keys /k0 ... /k59 over a of
 * weight 1 and b of weight 2: python's CRC-32 says which */
TEST(HttpUpstreamHash, FirstStepByWeight)
{
    hlv_test_upstream         t;
    std::vector<std::string>  keys;

    ASSERT_EQ(t.load("upstream u { hash $uri;\n"
                     "    server 127.0.0.1:10; server 127.0.0.1:11 weight=2;"
                     " }\n"), HLV_CONF_OK) << t.last();

    for (int i = 0; i < 60; i++) {
        keys.push_back("/k" + std::to_string(i));
    }

    auto  want = hlv_test_python(
        "import sys, zlib\n"
        "for k in sys.stdin.read().split():\n"
        "    w = ((zlib.crc32(k.encode()) >> 16) & 0x7fff) % 3\n"
        "    print(\"127.0.0.1:10\" if w == 0 else \"127.0.0.1:11\")\n",
        keys);

    for (size_t i = 0; i < keys.size() && i < want.size(); i++) {
        hlv_http_request_t  *r = t.start("u");

        t.set_uri(r, keys[i]);
        ASSERT_EQ(t.group("u")->peer.init(r, t.group("u")), HLV_OK);
        EXPECT_EQ(t.attempt(r), want[i]) << keys[i];
        t.release(r, 0);
    }
}


/* a retry goes on from the hash reached: the second step folds "1" and
 * the key into it, and never takes the peer tried */
TEST(HttpUpstreamHash, RetryRehashesFromTheHashReached)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load("upstream u { hash $uri;\n"
                     "    server 127.0.0.1:10; server 127.0.0.1:11;"
                     " server 127.0.0.1:12; server 127.0.0.1:13; }\n"),
              HLV_CONF_OK) << t.last();

    std::vector<std::string>  keys = { "/a", "/b", "/c", "/d", "/e" };

    auto  want = hlv_test_python(
        "import sys, zlib\n"
        "for k in sys.stdin.read().split():\n"
        "    h, seen, picks = 0, set(), []\n"
        "    for n in range(30):\n"
        "        pre = str(n).encode() if n else b\"\"\n"
        "        h = (h + ((zlib.crc32(pre + k.encode()) >> 16) & 0x7fff))"
        " & 0xffffffff\n"
        "        p = h % 4\n"
        "        if p not in seen:\n"
        "            seen.add(p)\n"
        "            picks.append(\"127.0.0.1:1%d\" % p)\n"
        "        if len(picks) == 3:\n"
        "            break\n"
        "    print(\" \".join(picks))\n",
        keys);

    for (size_t i = 0; i < keys.size() && i < want.size(); i++) {
        hlv_http_request_t  *r = t.start("u");
        std::string          got;

        t.set_uri(r, keys[i]);
        ASSERT_EQ(t.group("u")->peer.init(r, t.group("u")), HLV_OK);

        for (int n = 0; n < 3; n++) {
            got += (n ? " " : "") + t.attempt(r);
            t.release(r, HLV_PEER_NEXT);
        }

        EXPECT_EQ(got, want[i]) << keys[i];
    }
}


struct hash_case {
    const char  *name;
    const char  *block;
    const char  *picks;   /* ports 10.. as digits 0.., "-" busy */
};

static const hash_case  hash_cases[] = {
    /* no key: round robin alternates */
    { "empty key", "hash $arg_none; server 127.0.0.1:10; "
      "server 127.0.0.1:11;", "0101" },
    { "empty key, consistent", "hash $arg_none consistent; "
      "server 127.0.0.1:10; server 127.0.0.1:11;", "0101" },
    /* hashing would land on the down peer every time */
    { "single server", "hash $uri; server 127.0.0.1:10;", "000" },
    /* the ring of a down peer and its only other one: 20 steps find
     * nothing usable past them, then round robin does */
    { "all but one down", "hash $uri consistent; "
      "server 127.0.0.1:10 down; server 127.0.0.1:11 down; "
      "server 127.0.0.1:12;", "222" },
    { "all down", "hash $uri consistent; server 127.0.0.1:10 down; "
      "server 127.0.0.1:11 down;", "--" },
};

TEST(HttpUpstreamHash, PicksOfATable)
{
    for (const auto &c : hash_cases) {
        hlv_test_upstream  t;

        ASSERT_EQ(t.load(std::string("upstream u { ") + c.block + " }\n"),
                  HLV_CONF_OK) << c.name << ": " << t.last();

        std::string  want;

        for (const char *p = c.picks; *p; p++) {
            want += *p == '-' ? "BUSY" : "127.0.0.1:1" + std::string(1, *p);
            want += ",";
        }

        std::string  got;

        for (auto &s : t.requests("u", strlen(c.picks))) {
            got += s + ",";
        }

        EXPECT_EQ(got, want) << c.name;
    }
}
