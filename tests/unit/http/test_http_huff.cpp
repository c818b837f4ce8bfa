/*
 * Tests the Huffman coding of HPACK strings in both directions: against fixed pairs, against a
 * Python encoder, and on hand-made endings. encode() and decode() wrap the C functions, which
 * write into a buffer owned by the caller. The decoder can be fed in pieces: one state byte
 * carries an unfinished code from call to call, and a flag marks the piece after which the string
 * must end properly. The encoder gives length 0 when coding wouldn't make the string shorter.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "hlv_test_log.h"
#include "hlv_test_python.h"

/* python's hpack package is the oracle of the code itself */

namespace {

// Reads and prints one string a line in hexadecimal, so that a line feed or a NUL inside a string
// can't break the exchange.
const std::string  PY_HUFFMAN =
    "import sys, binascii\n"
    "from hpack.huffman import HuffmanEncoder\n"
    "from hpack.huffman_constants import REQUEST_CODES, REQUEST_CODES_LENGTH\n"
    "e = HuffmanEncoder(REQUEST_CODES, REQUEST_CODES_LENGTH)\n"
    "for line in sys.stdin:\n"
    "    print(e.encode(binascii.unhexlify(line.strip())).hex())\n";

struct decoded {
    hlv_int_t    rc;
    std::string  out;
    u_char       state;
};

/* decodes in pieces cut at the given offsets, last set on the final one */
decoded
decode(const std::string &coded, std::vector<size_t> cuts = {},
    u_char state = 0)
{
    hlv_test_log  log;
    // The shortest code has 5 bits, so n bytes hold at most 8n/5 symbols: 5 bytes give up to 8.
    // The 1 added covers the part lost in the division.
    std::string   buf(coded.size() * 8 / 5 + 1, '\0');
    u_char       *dst = (u_char *) buf.data();
    size_t        from = 0;
    hlv_int_t     rc = HLV_OK;

    // The end of the string is added as the last cut, so the cuts passed in must be ascending. One
    // equal to the size leaves an empty last piece.
    cuts.push_back(coded.size());

    // Stops at the first error, so out then holds the symbols decoded before it.
    for (size_t i = 0; i < cuts.size() && rc == HLV_OK; i++) {
        rc = hlv_http_huff_decode(&state, (u_char *) coded.data() + from,
                                  cuts[i] - from, &dst, i + 1 == cuts.size(),
                                  &log.log);
        from = cuts[i];
    }

    EXPECT_EQ(log.text, "") << "the decoder logs nothing";

    return { rc, buf.substr(0, dst - (u_char *) buf.data()), state };
}

std::string
encode(const std::string &s, hlv_uint_t lower = 0)
{
    std::string  buf(s.size() + 1, '\0');
    // A result of 0 means that the coded form isn't shorter, which callers see as an empty string.
    size_t       n = hlv_http_huff_encode((u_char *) s.data(), s.size(),
                                          (u_char *) buf.data(), lower);

    return buf.substr(0, n);
}

std::string
random_text(std::mt19937 &rng, size_t max, bool binary)
{
    const std::string  alpha = "abcdefghijklmnopqrstuvwxyz0123456789-_./ :";
    // max itself is never reached, and a length of 0 can occur.
    std::string        s(rng() % max, '\0');

    for (char &c : s) {
        c = binary ? (char) (rng() & 0xff) : alpha[rng() % alpha.size()];
    }

    return s;
}

} // namespace


TEST(HttpHuff, RfcExamplesBothWays)
{
    static const struct {
        const char  *plain;
        const char  *coded;
    } cases[] = {
        { "www.example.com", "f1e3c2e5f23a6ba0ab90f4ff" },
        { "no-cache", "a8eb10649cbf" },
        { "custom-key", "25a849e95ba97d7f" },
        { "custom-value", "25a849e95bb8e8b4bf" },
        { "302", "6402" },
        { "private", "aec3771a4b" },
        { "Mon, 21 Oct 2013 20:13:21 GMT",
          "d07abe941054d444a8200595040b8166e082a62d1bff" },
        { "https://www.example.com",
          "9d29ad171863c78f0b97c8e9ae82ae43d3" },
        { "gzip", "9bd9ab" },
        { "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
          "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587"
          "316065c003ed4ee5b1063d5007" },
    };

    for (const auto &t : cases) {
        std::string  coded = hlv_test_unhex(t.coded);

        EXPECT_EQ(hlv_test_hex(encode(t.plain)), t.coded) << t.plain;

        decoded  d = decode(coded);

        EXPECT_EQ(d.rc, HLV_OK) << t.plain;
        EXPECT_EQ(d.out, t.plain);
        EXPECT_EQ(d.state, 0);

        /* every cut of the string into two pieces gives the same bytes */
        for (size_t cut = 0; cut <= coded.size(); cut++) {
            // The first and the last cut make one of the pieces empty.
            d = decode(coded, { cut });
            EXPECT_EQ(d.rc, HLV_OK) << t.plain << " cut at " << cut;
            EXPECT_EQ(d.out, t.plain) << " cut at " << cut;
        }
    }
}


TEST(HttpHuff, EverySymbolDecodes)
{
    std::vector<std::string>  in;

    /* each symbol alone (codes of 5 to 30 bits), and after a symbol of
     * another length so that codes start inside a byte */
    for (int b = 0; b < 256; b++) {
        in.push_back(hlv_test_hex(std::string(1, (char) b)));
        in.push_back(hlv_test_hex(std::string("a") + (char) b + "\xfe"));
    }

    std::vector<std::string>  out = hlv_test_python(PY_HUFFMAN, in);

    // One Python run codes all 512 strings, and the loop pairs them by index, so a missing line
    // has to stop the test.
    ASSERT_EQ(out.size(), in.size());

    for (size_t i = 0; i < in.size(); i++) {
        std::string  coded = hlv_test_unhex(out[i]);
        decoded      d = decode(coded);

        EXPECT_EQ(d.rc, HLV_OK) << in[i];
        EXPECT_EQ(hlv_test_hex(d.out), in[i]);

        /* one byte per piece */
        std::vector<size_t>  cuts;
        // A code of 30 bits that starts inside a byte is spread over five pieces here, so the
        // state has to last over several calls.
        for (size_t c = 1; c < coded.size(); c++) {
            cuts.push_back(c);
        }

        d = decode(coded, cuts);
        EXPECT_EQ(hlv_test_hex(d.out), in[i]) << "byte by byte";
    }
}


TEST(HttpHuff, EncoderAgreesWithPython)
{
    // The fixed seed gives the same strings on each run, so a failure can be repeated.
    std::mt19937              rng(18);
    std::vector<std::string>  plain, in;

    for (int i = 0; i < 400; i++) {
        // One string in four is made of random bytes. Many of those have long codes, which brings
        // up strings that coding doesn't shorten.
        plain.push_back(random_text(rng, 200, i % 4 == 0));
        in.push_back(hlv_test_hex(plain.back()));
    }

    /* over 8 bytes coded, so that whole 64-bit words are written */
    plain.push_back(std::string(100, 'e'));
    // 'e' has a 5-bit code: 100 of them take 500 bits, 63 bytes with the padding.
    in.push_back(hlv_test_hex(plain.back()));

    std::vector<std::string>  out = hlv_test_python(PY_HUFFMAN, in);

    ASSERT_EQ(out.size(), in.size());

    for (size_t i = 0; i < in.size(); i++) {
        std::string  ours = encode(plain[i]);
        std::string  theirs = hlv_test_unhex(out[i]);

        // Python codes regardless of the length gained, while the encoder here declines, also when
        // both lengths are equal.
        if (theirs.size() >= plain[i].size()) {
            EXPECT_EQ(ours, "") << "not shorter, so not coded: " << in[i];
            continue;
        }

        EXPECT_EQ(hlv_test_hex(ours), out[i]) << in[i];

        /* and back, in random pieces */
        std::vector<size_t>  cuts;
        // Steps of 1 to 7 bytes. The first cut is at 0, so decoding starts with an empty piece.
        for (size_t c = 0; c < ours.size(); c += 1 + rng() % 7) {
            cuts.push_back(c);
        }

        EXPECT_EQ(decode(ours, cuts).out, plain[i]);
    }
}


TEST(HttpHuff, OnlyStrictlyShorterIsCoded)
{
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("a"), "") << "a single character never shrinks";
    // The codes have 5, 6 and 5 bits: 16 bits, two full bytes without padding. The 5 bits of "a"
    // alone still fill one byte, so nothing is saved there.
    EXPECT_EQ(hlv_test_hex(encode("abc")), "1c64");
    EXPECT_EQ(encode(std::string(3, '\x01')), "");

    /* lower-casing table: the codes of the lower-case letters */
    EXPECT_EQ(encode("Content-Type", 1), encode("content-type"));
    EXPECT_NE(encode("Content-Type"), encode("content-type"));
    EXPECT_EQ(encode("[X]", 1), encode("[x]")) << "only letters change";
}


TEST(HttpHuff, Endings)
{
    // The code of 'a' is 00011 and that of '0' is 00000. So 1f is 'a' and three ones, and 18 is
    // 'a' and three zeros, which can't be padding. EOS is 30 ones: 1fffffff has 27 after the 'a'
    // and passes, while one byte more makes 35 and fails. plain lists what was decoded before an
    // error.
    static const struct {
        const char  *coded;
        hlv_int_t    rc;
        const char  *plain;
        const char  *what;
    } cases[] = {
        { "1f", HLV_OK, "a", "a and 3 bits of padding" },
        { "1fff", HLV_OK, "a", "11 bits of padding are taken too" },
        { "1fffffff", HLV_OK, "a", "27 bits of padding" },
        { "ffffffff", HLV_ERROR, "", "32 one bits hold EOS" },
        { "1fffffffff", HLV_ERROR, "a", "EOS after a symbol" },
        { "00", HLV_ERROR, "0", "0 and a cut-off code of 000" },
        { "18", HLV_ERROR, "a", "a and a cut-off code of 000" },
        { "fe", HLV_ERROR, "", "8 bits: a code that is not all ones" },
        { "", HLV_OK, "", "nothing" },
    };

    for (const auto &t : cases) {
        decoded  d = decode(hlv_test_unhex(t.coded));

        EXPECT_EQ(d.rc, t.rc) << t.what;
        EXPECT_EQ(d.out, t.plain) << t.what;

        // The state is checked only after success; an error leaves it open.
        if (d.rc == HLV_OK) {
            EXPECT_EQ(d.state, 0) << t.what;
        }
    }
}


TEST(HttpHuff, EmptyLastPieceStillChecksTheEnd)
{
    /* a piece ending inside a code is fine until the string ends there */
    decoded  d = decode(hlv_test_unhex("00"), { 1 });
    EXPECT_EQ(d.rc, HLV_ERROR) << "an empty last piece after 000";

    d = decode(hlv_test_unhex("1f"), { 1 });
    EXPECT_EQ(d.rc, HLV_OK) << "an empty last piece after padding";
    EXPECT_EQ(d.out, "a");
    EXPECT_EQ(d.state, 0);

    /* a piece that is not the last leaves its partial code in the state */
    hlv_test_log  log;
    u_char        state = 0, buf[8], *dst = buf;
    u_char        zero = 0;

    // Eight zero bits are '0', which is written out at once, and three bits that stay in the
    // state.
    EXPECT_EQ(hlv_http_huff_decode(&state, &zero, 1, &dst, 0, &log.log),
              HLV_OK);
    EXPECT_NE(state, 0);
    EXPECT_EQ(dst - buf, 1);
    // The length is 0, so no byte is read: the error comes from the three bits kept in the state.
    EXPECT_EQ(hlv_http_huff_decode(&state, &zero, 0, &dst, 1, &log.log),
              HLV_ERROR);
}
