/*
 * These tests check the HPACK dynamic table and the decoder built on it, through hpack_fixture,
 * which holds one connection's table and its log. Each test feeds the table either with headers
 * inserted straight through add() or with encoded blocks through block(). It then compares the
 * table, read newest entry first, and its byte count with expected values. The table carries over
 * between calls on one fixture, so the order of calls matters, and a fresh fixture means a new
 * connection. The last two tests compare long random runs with a simple model and with blocks made
 * by the Python hpack encoder.
 */
#include <hlv_http_v2.h>

#include <gtest/gtest.h>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "hlv_test_hpack.h"
#include "hlv_test_log.h"
#include "hlv_test_python.h"

namespace {

struct hpack_fixture {
    // Declared before hp, because members are built in this order and hp is given the address of
    // log.log.
    hlv_test_log    log;
    hlv_test_hpack  hp{&log.log};

    // Inserts a header straight into the dynamic table, bypassing the decoder. The header only
    // points at the caller's bytes, with explicit lengths, so empty strings and strings with zero
    // bytes inside are passed on exactly as they are.
    hlv_int_t add(const std::string &name, const std::string &value)
    {
        hlv_http_v2_header_t  h;

        h.name = { name.size(), (u_char *) name.data() };
        h.value = { value.size(), (u_char *) value.data() };

        return hlv_http_v2_add_header(&hp.h2c, &h);
    }

    // Bytes charged to the table, found as the current maximum minus what is still free. An entry
    // costs its name length plus its value length plus 32, so "a" with "1" costs 34.
    size_t used() const
    {
        return hp.h2c.hpack.size - hp.h2c.hpack.free;
    }

    // Decodes one block given as hex and returns its headers in order. The table keeps what the
    // block inserted, so later blocks may refer to it. EXPECT is used because ASSERT needs a
    // function returning void; after a failed decode the list is still returned, and the caller's
    // comparison fails as well.
    hlv_test_headers block(const std::string &hex)
    {
        std::string       b = hlv_test_unhex(hex);
        hlv_test_headers  out;

        EXPECT_TRUE(hp.decode((const u_char *) b.data(), b.size(), &out))
            << hex << "\n" << log.text;

        return out;
    }
};

const hlv_test_headers  REQ1 = {
    { ":method", "GET" }, { ":scheme", "http" }, { ":path", "/" },
    { ":authority", "www.example.com" },
};

const hlv_test_headers  REQ2 = {
    { ":method", "GET" }, { ":scheme", "http" }, { ":path", "/" },
    { ":authority", "www.example.com" }, { "cache-control", "no-cache" },
};

const hlv_test_headers  REQ3 = {
    { ":method", "GET" }, { ":scheme", "https" }, { ":path", "/index.html" },
    { ":authority", "www.example.com" }, { "custom-key", "custom-value" },
};

// Newest first, the order in which the dynamic table is indexed: custom-key was inserted last and
// therefore comes first.
const hlv_test_headers  REQ_TABLE3 = {
    { "custom-key", "custom-value" }, { "cache-control", "no-cache" },
    { ":authority", "www.example.com" },
};

const std::string  DATE1 = "Mon, 21 Oct 2013 20:13:21 GMT";
const std::string  DATE2 = "Mon, 21 Oct 2013 20:13:22 GMT";
const std::string  LOC = "https://www.example.com";
const std::string  COOKIE =
    "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";

const hlv_test_headers  RESP1 = {
    { ":status", "302" }, { "cache-control", "private" }, { "date", DATE1 },
    { "location", LOC },
};

const hlv_test_headers  RESP2 = {
    { ":status", "307" }, { "cache-control", "private" }, { "date", DATE1 },
    { "location", LOC },
};

const hlv_test_headers  RESP3 = {
    { ":status", "200" }, { "cache-control", "private" }, { "date", DATE2 },
    { "location", LOC }, { "content-encoding", "gzip" },
    { "set-cookie", COOKIE },
};

} // namespace


TEST(HttpV2Table, RfcRequestExamples)
{
    static const struct {
        const char  *what;
        const char  *block[3];
    } cases[] = {
        { "raw", {
            "828684410f7777772e6578616d706c652e636f6d",
            "828684be58086e6f2d6361636865",
            "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565" } },
        { "huffman", {
            "828684418cf1e3c2e5f23a6ba0ab90f4ff",
            "828684be5886a8eb10649cbf",
            "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf" } },
    };

    for (const auto &t : cases) {
        // Both encodings start from an empty table. They have to end with equal sizes, because an
        // entry is charged for its decoded length and not for its Huffman-coded one.
        hpack_fixture  f;

        EXPECT_EQ(f.block(t.block[0]), REQ1) << t.what;
        EXPECT_EQ(f.hp.table(),
                  (hlv_test_headers{ { ":authority", "www.example.com" } }));
        EXPECT_EQ(f.used(), 57u);

        EXPECT_EQ(f.block(t.block[1]), REQ2) << t.what;
        // The new cache-control entry adds 13 + 8 + 32 = 53 to the 57 already there. The authority
        // repeated in this request must not be inserted a second time.
        EXPECT_EQ(f.used(), 110u);

        EXPECT_EQ(f.block(t.block[2]), REQ3) << t.what;
        EXPECT_EQ(f.hp.table(), REQ_TABLE3) << t.what;
        // custom-key adds 10 + 12 + 32 = 54, so 110 becomes 164, still far from the default
        // maximum and with nothing evicted.
        EXPECT_EQ(f.used(), 164u);
    }
}


TEST(HttpV2Table, RfcResponseExamplesWithEvictions)
{
    static const struct {
        const char  *what;
        const char  *block[3];
    } cases[] = {
        { "raw", {
            "4803333032580770726976617465611d4d6f6e2c203231204f63742032303133"
            "2032303a31333a323120474d546e1768747470733a2f2f7777772e6578616d70"
            "6c652e636f6d",
            "4803333037c1c0bf",
            "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d"
            "54c05a04677a69707738666f6f3d4153444a4b48514b425a584f5157454f5049"
            "5541585157454f49553b206d61782d6167653d333630303b2076657273696f6e"
            "3d31" } },
        { "huffman", {
            "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a6"
            "2d1bff6e919d29ad171863c78f0b97c8e9ae82ae43d3",
            "4883640effc1c0bf",
            "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab"
            "77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f"
            "9587316065c003ed4ee5b1063d5007" } },
    };

    for (const auto &t : cases) {
        hpack_fixture  f;

        /* the maximum set before anything is inserted holds for them all */
        ASSERT_EQ(hlv_http_v2_table_size(&f.hp.h2c, 256), HLV_OK);

        EXPECT_EQ(f.block(t.block[0]), RESP1) << t.what;
        EXPECT_EQ(f.hp.table(), (hlv_test_headers{
                      { "location", LOC }, { "date", DATE1 },
                      { "cache-control", "private" }, { ":status", "302" } }));
        // The four entries cost 42 for :status, 52 for cache-control, 65 for date and 63 for
        // location. The sum of 222 leaves 34 bytes of the 256 free.
        EXPECT_EQ(f.used(), 222u);

        EXPECT_EQ(f.block(t.block[1]), RESP2) << t.what;
        EXPECT_EQ(f.hp.table(), (hlv_test_headers{
                      { ":status", "307" }, { "location", LOC },
                      { "date", DATE1 }, { "cache-control", "private" } }));
        // The new :status needs 42 bytes and 34 are free, so the oldest entry, the former :status,
        // goes. It cost 42 too, which is why the total stays at 222.
        EXPECT_EQ(f.used(), 222u);

        EXPECT_EQ(f.block(t.block[2]), RESP3) << t.what;
        EXPECT_EQ(f.hp.table(), (hlv_test_headers{
                      { "set-cookie", COOKIE }, { "content-encoding", "gzip" },
                      { "date", DATE2 } }));
        // Evictions happen inside the block. The new date (65) pushes out cache-control,
        // content-encoding (52) pushes out the old date, and set-cookie (98) pushes out both
        // location and :status. What remains is 65 + 52 + 98 = 215. An entry may thus be referred
        // to early in a block and be gone by its end.
        EXPECT_EQ(f.used(), 215u);
    }
}


// Indexes run from 1 to 61 for the static table and from 62 for the dynamic one, where 62 is the
// newest entry. Index 0 is invalid.
TEST(HttpV2Table, IndexBounds)
{
    hpack_fixture  f;

    EXPECT_EQ(hlv_http_v2_get_indexed_header(&f.hp.h2c, 0, 0), HLV_ERROR);
    EXPECT_NE(f.log.text.find("client sent invalid hpack table index 0"),
              std::string::npos);

    /* static entries are handed out as they are, also with name_only */
    for (hlv_uint_t i : { 1u, 2u, 17u, 61u }) {
        // Comparing data pointers rather than texts shows that the header refers to the static
        // table itself and not to a copy.
        ASSERT_EQ(hlv_http_v2_get_indexed_header(&f.hp.h2c, i, 1), HLV_OK);
        EXPECT_EQ(f.hp.h2c.state.header.name.data,
                  hlv_http_v2_get_static_name(i)->data);
        EXPECT_EQ(f.hp.h2c.state.header.value.data,
                  hlv_http_v2_get_static_value(i)->data);
    }

    EXPECT_EQ(hlv_test_hpack::str(*hlv_http_v2_get_static_name(1)),
              ":authority");
    EXPECT_EQ(hlv_test_hpack::str(*hlv_http_v2_get_static_value(1)), "");
    EXPECT_EQ(hlv_test_hpack::str(*hlv_http_v2_get_static_value(8)), "200");
    EXPECT_EQ(hlv_test_hpack::str(*hlv_http_v2_get_static_name(61)),
              "www-authenticate");

    // 62 is the first dynamic index, so with nothing inserted it is already out of range.
    EXPECT_EQ(hlv_http_v2_get_indexed_header(&f.hp.h2c, 62, 0), HLV_ERROR)
        << "an empty table";

    ASSERT_EQ(f.add("first", "1"), HLV_OK);
    ASSERT_EQ(f.add("second", "2"), HLV_OK);
    ASSERT_EQ(f.add("third", "3"), HLV_OK);

    EXPECT_EQ(f.hp.table(), (hlv_test_headers{
                  { "third", "3" }, { "second", "2" }, { "first", "1" } }));

    f.log.text.clear();
    // Three entries take the indexes 62 to 64, so 65 is one too far. The message gives the
    // position counted from zero inside the dynamic table: 65 - 62 = 3.
    EXPECT_EQ(hlv_http_v2_get_indexed_header(&f.hp.h2c, 65, 0), HLV_ERROR);
    EXPECT_NE(f.log.text.find(
                  "client sent out of bound hpack table index: 3"),
              std::string::npos) << f.log.text;

    /* name_only leaves the value alone */
    f.hp.h2c.state.header.value.len = 12345;
    // 64 is the oldest of the three entries. The length 12345 set just before is a marker no entry
    // here could produce, so finding it again proves that the value was not written.
    ASSERT_EQ(hlv_http_v2_get_indexed_header(&f.hp.h2c, 64, 1), HLV_OK);
    EXPECT_EQ(hlv_test_hpack::str(f.hp.h2c.state.header.name), "first");
    EXPECT_EQ(f.hp.h2c.state.header.value.len, 12345u);
}


TEST(HttpV2Table, SizeLimits)
{
    {
        hpack_fixture  f;

        ASSERT_EQ(f.add("a", "1"), HLV_OK);
        // 1 + 4064 + 32 = 4097, one more than the maximum. Such an insertion reports success, yet
        // it evicts everything and is not stored itself.
        ASSERT_EQ(f.add("b", std::string(4096 - 32, 'x')), HLV_OK);
        EXPECT_EQ(f.hp.table().size(), 0u)
            << "one byte over the maximum empties the table";
        EXPECT_EQ(f.used(), 0u);

        // With an empty name the same value costs exactly 4096, which pins down the comparison at
        // the limit: equal still fits.
        ASSERT_EQ(f.add("", std::string(4096 - 32, 'x')), HLV_OK);
        EXPECT_EQ(f.hp.table().size(), 1u) << "exactly the maximum fits";
        EXPECT_EQ(f.used(), 4096u);
    }

    {
        hpack_fixture  f;

        ASSERT_EQ(f.add("a", "1"), HLV_OK);
        ASSERT_EQ(hlv_http_v2_table_size(&f.hp.h2c, 0), HLV_OK);
        EXPECT_EQ(f.hp.table().size(), 0u);
        ASSERT_EQ(f.add("b", "2"), HLV_OK);
        EXPECT_EQ(f.hp.table().size(), 0u) << "a table of size 0 stays empty";
        EXPECT_EQ(f.used(), 0u);

        ASSERT_EQ(hlv_http_v2_table_size(&f.hp.h2c, 100), HLV_OK);
        ASSERT_EQ(f.add("c", "3"), HLV_OK);
        ASSERT_EQ(f.add("d", "4"), HLV_OK);
        ASSERT_EQ(f.add("e", "5"), HLV_OK);
        // These entries cost 34 each. Three would need 102 of the 100 bytes, so "c" is evicted
        // when "e" arrives and 68 bytes stay in use.
        EXPECT_EQ(f.hp.table(), (hlv_test_headers{ { "e", "5" }, { "d", "4" } }));

        /* shrinking evicts the oldest until the rest fits */
        ASSERT_EQ(hlv_http_v2_table_size(&f.hp.h2c, 40), HLV_OK);
        EXPECT_EQ(f.hp.table(), (hlv_test_headers{ { "e", "5" } }));
        // Of the 68 bytes in use the 40 allow just one entry, so "d" goes as well, and 40 - 34 = 6
        // are left.
        EXPECT_EQ(f.hp.h2c.hpack.free, 6u);

        f.log.text.clear();
        // An update may not go beyond 4096, whatever the current size is. The 4096 accepted right
        // after it shows that the refused update did no lasting harm.
        EXPECT_EQ(hlv_http_v2_table_size(&f.hp.h2c, 4097), HLV_ERROR);
        EXPECT_NE(f.log.text.find(
                      "client sent invalid table size update: 4097"),
                  std::string::npos);
        EXPECT_EQ(hlv_http_v2_table_size(&f.hp.h2c, 4096), HLV_OK);
        // Growing the table keeps its contents: "e" is still charged with 34.
        EXPECT_EQ(f.hp.h2c.hpack.free, 4096u - 34);
    }
}


TEST(HttpV2Table, StringsWrapAroundTheRing)
{
    hpack_fixture  f;
    std::string    value, name;

    /* 901 bytes an entry: the fifth value runs past the end of the 4096 */
    for (int i = 0; i < 5; i++) {
        value = std::string(900, (char) ('A' + i));
        // A different last byte makes a copy that ends one byte early or late visible at the end
        // of the text.
        value[899] = '!';
        ASSERT_EQ(f.add("n", value), HLV_OK);
    }

    hlv_test_headers  t = f.hp.table();

    // Two limits are at work. The bytes stored are 901 an entry, but the charge is 933, so four
    // entries (3732) fit and a fifth (4665) does not. The fifth value starts at byte 3605 of the
    // ring, has 491 bytes before the end and continues with 409 at the start.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], (std::make_pair(std::string("n"), value)));

    /* from byte 409 on, 1000 bytes a name: the fourth name wraps */
    for (int i = 0; i < 4; i++) {
        name = std::string(1000, (char) ('a' + i));
        // Marks at both ends show a name whose two parts were joined in the wrong place.
        name[0] = '<';
        name[999] = '>';
        ASSERT_EQ(f.add(name, ""), HLV_OK);
    }

    t = f.hp.table();

    // A name costs 1032, so three fit (3096) and four do not (4128). The fourth starts at 409 + 3
    // * 1000 = 3409 and runs past the end at 4096. The oldest survivor is the second name,
    // recognised by 'b' at position 1, since position 0 holds the mark.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], (std::make_pair(name, std::string())));
    EXPECT_EQ(t[2].first[1], 'b');

    // Strings fetched from the table must be followed by a NUL outside their length, also for the
    // entry that had to be joined from two parts.
    for (hlv_uint_t i = 62; i < 65; i++) {
        ASSERT_EQ(hlv_http_v2_get_indexed_header(&f.hp.h2c, i, 0), HLV_OK);
        EXPECT_EQ(f.hp.h2c.state.header.name.data
                      [f.hp.h2c.state.header.name.len], '\0');
        EXPECT_EQ(f.hp.h2c.state.header.value.data
                      [f.hp.h2c.state.header.value.len], '\0');
    }
}


TEST(HttpV2Table, PointerRingGrowsOldestFirst)
{
    hpack_fixture  f;
    // 65 entries of 3 + 32 = 35 bytes cost 2275, so nothing is evicted and the ring of pointers
    // has to grow from 64 to 128 at the last one. The padded names keep the length at three.
    for (int i = 0; i < 65; i++) {
        std::string  name = std::string(i < 10 ? "k0" : "k") + std::to_string(i);

        ASSERT_EQ(f.add(name, ""), HLV_OK);
        EXPECT_EQ(f.hp.h2c.hpack.allocated, i < 64 ? 64u : 128u) << i;
    }

    // After growing, the oldest entry must be at position 0 and the newest at 64. A plain
    // enlargement of a ring that had turned around would break that order.
    EXPECT_EQ(hlv_test_hpack::str(f.hp.h2c.hpack.entries[0]->name), "k00");
    EXPECT_EQ(hlv_test_hpack::str(f.hp.h2c.hpack.entries[64]->name), "k64");

    hlv_test_headers  t = f.hp.table();

    ASSERT_EQ(t.size(), 65u);
    EXPECT_EQ(t.front().first, "k64");
    EXPECT_EQ(t.back().first, "k00");
}


TEST(HttpV2Table, AgreesWithAModelTable)
{
    std::mt19937  rng(7541);

    for (int round = 0; round < 20; round++) {
        hpack_fixture                                      f;
        std::deque<std::pair<std::string, std::string>>   model;
        size_t                                             max = 4096;

        // The charge is summed anew from the model on each call, so an error in the running count
        // of the real table cannot be hidden by the same error here.
        auto  model_used = [&] {
            size_t  n = 0;
            for (auto &e : model) {
                n += e.first.size() + e.second.size() + 32;
            }
            return n;
        };

        for (int i = 0; i < 300; i++) {
            if (rng() % 25 == 0) {
                // The range includes both 0, where nothing can be stored, and 4096, the largest
                // size accepted.
                max = rng() % 4097;
                ASSERT_EQ(hlv_http_v2_table_size(&f.hp.h2c, max), HLV_OK);
                while (model_used() > max) {
                    model.pop_back();
                }

            } else {
                // Values get longer with the round, up to 39 bytes in the first and 419 in the
                // last, so early rounds hold many small entries and later ones evict more often.
                std::string  n(rng() % 40, 'n'), v(rng() % (round * 20 + 40), 'v');

                for (char &c : n) c = (char) ('a' + rng() % 26);
                for (char &c : v) c = (char) (rng() & 0xff);

                ASSERT_EQ(f.add(n, v), HLV_OK);

                // The model inserts first and evicts afterwards. An entry larger than the maximum
                // thus removes all others and then itself, the behaviour expected from the table.
                model.emplace_front(n, v);
                while (model_used() > max) {
                    model.pop_back();
                }
            }

            // Compared after each step, so a failure names the first operation at which the two
            // differ.
            ASSERT_EQ(f.hp.table(), hlv_test_headers(model.begin(), model.end()))
                << "round " << round << " step " << i;
            ASSERT_EQ(f.used(), model_used());
        }

        /* evicted records are reused: the pointer ring grew only as far as
         * the most entries ever live at once (at most 4096 / 32) */
        EXPECT_LE(f.hp.h2c.hpack.allocated, 128u);
    }
}


TEST(HttpV2Table, DecodesPythonBlocks)
{
    std::mt19937  rng(41);
    const char   *names[] = {
        ":method", ":path", ":authority", "user-agent", "accept",
        "cookie", "x-custom", "x-trace-id", "content-type", "referer",
    };

    for (int conn = 0; conn < 10; conn++) {
        std::vector<std::string>       in;
        std::vector<hlv_test_headers>  lists;

        for (int b = 0; b < 30; b++) {
            hlv_test_headers  h;
            std::string       line;
            // -1 tells the Python program to leave the table size alone. A size from 0 to 4096 is
            // set on its encoder before the block is encoded.
            int               size = -1;

            if (rng() % 6 == 0) {
                size = (int) (rng() % 4097);
            }

            size_t  n = rng() % 12;

            for (size_t i = 0; i < n; i++) {
                std::string  v(rng() % (rng() % 4 ? 30 : 600), 'v');

                for (char &c : v) c = (char) ('!' + rng() % 90);
                /* the program is given quoted text: no quotes, no escapes */
                for (char &c : v) if (c == '"' || c == '\\' || c == '\'') c = '_';

                h.emplace_back(names[rng() % 10], v);
            }

            /* size; huffman; header names and values */
            line = std::to_string(size) + " " + std::to_string(rng() % 2);
            // Hex keeps spaces and colons inside a value from being taken for separators. An empty
            // value still leaves its colon, so the program's split gives two parts.
            for (auto &e : h) {
                line += " " + hlv_test_hex(e.first) + ":" + hlv_test_hex(e.second);
            }

            in.push_back(line);
            lists.push_back(h);
        }

        // One encoder serves all lines of a connection, so its table grows from block to block, as
        // the decoder's must. The program prints one line for each block, also when the block is
        // empty.
        std::vector<std::string>  out = hlv_test_python(
            "import sys, binascii\n"
            "from hpack import Encoder\n"
            "e = Encoder()\n"
            "for line in sys.stdin:\n"
            "    w = line.split()\n"
            "    if int(w[0]) >= 0:\n"
            "        e.header_table_size = int(w[0])\n"
            "    h = [tuple(binascii.unhexlify(x) for x in p.split(\":\"))"
            " for p in w[2:]]\n"
            "    print(e.encode(h, huffman=w[1] == \"1\").hex())\n",
            in);

        ASSERT_EQ(out.size(), in.size());

        // Created once for the connection and outside the loop, because later blocks refer to
        // entries made by earlier ones. Decoding the blocks in another order, or skipping one,
        // would put the two tables out of step.
        hpack_fixture  f;

        for (size_t b = 0; b < out.size(); b++) {
            ASSERT_EQ(f.block(out[b]), lists[b])
                << "connection " << conn << " block " << b;
        }
    }
}
