/*
 * Runs the header field, string, table size and control frame writers into local buffers and
 * checks the octets they leave. A writer takes the position to write at and returns the position
 * after its output, so calls chain and the length is the difference of two pointers. Short outputs
 * are compared with fixed hex; whole header blocks are decoded again by hlv_test_hpack or by a
 * Python script that exchanges hex lines. Hex keeps NULs and line feeds in the data from upsetting
 * the line format.
 */
#include <hlv_http_v2.h>

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "hlv_test_hpack.h"
#include "hlv_test_log.h"
#include "hlv_test_python.h"

/*
 * The field writers a header block is built from, read back by the
 * server's own decoder and by python's hpack, which share no code with
 * them.
 */

namespace {

struct block {
    u_char   buf[4096];
    // Points into the object's own buf, so a copied block would go on writing into the one it was
    // copied from.
    u_char  *pos = buf;
    // Scratch space handed to the field writers; the longest string written through it here has
    // 300 octets.
    u_char   tmp[1024];

    std::string bytes() const
    {
        // Built with an explicit length because encoded data may contain NULs.
        return std::string((const char *) buf, pos - buf);
    }
};

// Returns the encoded string, length prefix included, cut to what the encoder reports as written.
// The 5 spare octets in dst are for that prefix: one with a 7-bit length and up to four
// continuation octets. A nonzero lower asks for lower-cased output.
std::string
encode_string(const std::string &s, hlv_uint_t lower)
{
    std::string  tmp(s.size() + 1, '\0'), dst(s.size() + 5, '\0');
    u_char      *end;

    end = hlv_http_v2_string_encode((u_char *) dst.data(),
                                    (u_char *) s.data(), s.size(),
                                    (u_char *) tmp.data(), lower);

    return dst.substr(0, end - (u_char *) dst.data());
}


// Borrows the characters instead of copying them, with const cast away: given a literal, the
// result must only be read. The length ends at the first NUL.
hlv_str_t
str(const char *s)
{
    return { strlen(s), (u_char *) s };
}

}  // namespace


TEST(HttpV2Encode, TableSizeUpdate)
{
    // The size occupies the low 5 bits of an octet starting at 0x20. 30 still fits and gives 0x3e;
    // 31 fills the prefix, 0x3f, and so needs a further octet even for a remainder of 0.
    struct {
        size_t       size;
        const char  *hex;
    } cases[] = {
        { 0, "20" },
        { 30, "3e" },
        { 31, "3f00" },
        { 4096, "3fe11f" },     /* 31 + 4065, 4065 = 97 + 31 * 128 */
    };

    for (auto &c : cases) {
        block  b;

        b.pos = hlv_http_v2_write_table_size(b.pos, c.size);
        EXPECT_EQ(hlv_test_hex(b.bytes()), c.hex) << c.size;
    }
}


TEST(HttpV2Encode, FieldsDecodeAsWritten)
{
    hlv_test_log    log;
    hlv_test_hpack  hp(&log.log);
    block           b;
    hlv_str_t       name = str("X-Mixed-Case"), value = str("Some Value");
    // Long enough that its length, Huffman coded or raw, exceeds the 7-bit prefix and takes
    // continuation octets.
    std::string     longer(300, 'v');
    hlv_str_t       lname = str("x-long"),
                    lvalue = { longer.size(), (u_char *) longer.data() };

    *b.pos++ = hlv_http_v2_indexed(HLV_HTTP_V2_STATUS_INDEX);
    b.pos = hlv_http_v2_write_indexed_name(b.pos, HLV_HTTP_V2_VARY_INDEX,
                                           (u_char *) "Accept-Encoding",
                                           15, b.tmp);
    // Octets outside ASCII have to come back unchanged.
    b.pos = hlv_http_v2_write_indexed_name(b.pos, HLV_HTTP_V2_LOCATION_INDEX,
                                           (u_char *) "\xff\x01/", 3, b.tmp);
    b.pos = hlv_http_v2_write_literal(b.pos, &name, &value, b.tmp);
    b.pos = hlv_http_v2_write_literal(b.pos, &lname, &lvalue, b.tmp);

    const hlv_test_headers  want = {
        { ":status", "200" },
        { "vary", "Accept-Encoding" },
        { "location", "\xff\x01/" },
        { "x-mixed-case", "Some Value" },
        { "x-long", longer },
    };

    std::string       bytes = b.bytes();
    hlv_test_headers  got;

    ASSERT_TRUE(hp.decode((const u_char *) bytes.data(), bytes.size(), &got))
        << log.text;
    EXPECT_EQ(got, want);

    /* indexed names go to the dynamic table, literals do not */
    EXPECT_EQ(hp.table(), (hlv_test_headers{ { "location", "\xff\x01/" },
                                              { "vary", "Accept-Encoding" } }));

    /* and a size update to 0, as the server sends, empties it */
    block  u;

    // Goes to the same hp, whose dynamic table still holds the two entries just checked.
    u.pos = hlv_http_v2_write_table_size(u.pos, 0);
    ASSERT_TRUE(hp.decode(u.buf, u.pos - u.buf, &got));
    EXPECT_EQ(hp.table(), hlv_test_headers{});

    std::vector<std::string>  out = hlv_test_python(
        "import sys, binascii\n"
        "from hpack import Decoder\n"
        "for line in sys.stdin:\n"
        "    for n, v in Decoder().decode(binascii.unhexlify(line.strip()),\n"
        "                                 raw=True):\n"
        "        print(n.hex(), v.hex(), end=\" \")\n"
        "    print()\n",
        { hlv_test_hex(bytes) });

    // The script prints a space after every value, so the expected line ends in one as well.
    std::string  expect;

    for (auto &h : want) {
        expect += hlv_test_hex(h.first) + " " + hlv_test_hex(h.second) + " ";
    }

    // Stops here if the script gave no line, before out[0] is read.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], expect);
}


TEST(HttpV2Encode, ControlFrames)
{
    /* head: length (3), type, flags, stream id with its reserved bit 0 */
    struct {
        const char  *what;
        // Lambdas without captures convert to this pointer, which gives writers with different
        // arguments one signature.
        u_char    *(*write)(u_char *p);
        const char  *hex;
    } cases[] = {
        { "WINDOW_UPDATE",
          [](u_char *p) { return hlv_http_v2_write_window_update(p, 1,
                                                  HLV_HTTP_V2_MAX_WINDOW); },
          "000004" "08" "00" "00000001" "7fffffff" },
        { "RST_STREAM, the reserved bit dropped",
          [](u_char *p) { return hlv_http_v2_write_rst_stream(p, 0x80000003,
                                                  HLV_HTTP_V2_CANCEL); },
          "000004" "03" "00" "00000003" "00000008" },
        { "GOAWAY, on stream 0",
          [](u_char *p) { return hlv_http_v2_write_goaway(p, 0x7fffffff,
                                             HLV_HTTP_V2_ENHANCE_YOUR_CALM); },
          "000008" "07" "00" "00000000" "7fffffff" "0000000b" },
        { "PING ACK",
          [](u_char *p) { return hlv_http_v2_write_ping(p,
                                             HLV_HTTP_V2_ACK_FLAG,
                                             (const u_char *) "shutdown"); },
          "000008" "06" "01" "00000000" "73687574646f776e" },
        { "two SETTINGS parameters",
          [](u_char *p) {
              // Only the parameters are written, without a frame head: a 16-bit identifier and a
              // 32-bit value each, 12 octets for the two.
              p = hlv_http_v2_write_setting(p, HLV_HTTP_V2_MAX_STREAMS_SETTING,
                                            128);
              return hlv_http_v2_write_setting(p,
                                           HLV_HTTP_V2_MAX_FRAME_SIZE_SETTING,
                                           HLV_HTTP_V2_MAX_FRAME_SIZE); },
          "0003" "00000080" "0005" "00ffffff" },
    };

    for (auto &c : cases) {
        u_char  buf[64];

        // Filled before the write so that the octet at end has a known value; the longest case
        // takes 17 of the 64.
        memset(buf, 0xaa, sizeof(buf));

        u_char  *end = c.write(buf);

        EXPECT_EQ(hlv_test_hex(std::string((char *) buf, end - buf)), c.hex)
            << c.what;
        EXPECT_EQ(end[0], 0xaa) << c.what << ": nothing past the end";
    }
}


TEST(HttpV2Encode, StringEncoder)
{
    /* a raw literal for what Huffman coding does not shorten */
    EXPECT_EQ(hlv_test_hex(encode_string("a", 0)), "0161");
    EXPECT_EQ(hlv_test_hex(encode_string("", 0)), "00");
    // The codes of a, b and c have 5, 6 and 5 bits, exactly two octets; 0x82 is the Huffman flag
    // 0x80 plus length 2. A lone "a" pads to one octet, which saves nothing, hence raw above.
    EXPECT_EQ(hlv_test_hex(encode_string("abc", 0)), "821c64");
    EXPECT_EQ(hlv_test_hex(encode_string("ABC", 1)), "821c64");
    EXPECT_EQ(encode_string("\x01Q\x01", 1), "\x03\x01q\x01") << "raw, lowered";
    EXPECT_EQ(encode_string("Content-Type", 1), encode_string("content-type", 0));

    std::string  binary(127, '\xff');
    // 127 just fills the length prefix, so a zero octet follows. It is added as a counted string
    // since a NUL would end a literal.
    EXPECT_EQ(encode_string(binary, 0), "\x7f" + std::string(1, '\0') + binary);

    std::string  longer(300, '\xfe');
    EXPECT_EQ(encode_string(longer, 0).substr(0, 3), "\x7f\xad\x01")
        << "300 = 127 + 45 + 1 * 128";
}


TEST(HttpV2Encode, PythonDecodesOurLiterals)
{
    // A fixed seed repeats the same inputs on each run.
    std::mt19937              rng(2);
    std::vector<std::string>  in, want;

    for (int i = 0; i < 200; i++) {
        // Names have 1 to 30 characters; values may be empty, and in the second hundred reach 2999
        // octets.
        std::string  n(1 + rng() % 30, 'x'), v(rng() % (i < 100 ? 20 : 3000), 'x');

        for (char &c : n) c = "abcXYZ-_019"[rng() % 11];
        // Every third value is made of arbitrary octets, the others of printable ASCII.
        for (char &c : v) c = (char) (i % 3 ? ' ' + rng() % 95 : rng() & 0xff);

        std::string  lower = n;
        for (char &c : lower) c = (char) tolower((unsigned char) c);

        /* a literal without indexing and with a new name */
        in.push_back(hlv_test_hex(std::string(1, '\0') + encode_string(n, 1)
                                  + encode_string(v, 0)));
        // The name was encoded with lower set and the value without, so only the name changes
        // case.
        want.push_back(hlv_test_hex(lower) + " " + hlv_test_hex(v));
    }

    std::vector<std::string>  out = hlv_test_python(
        "import sys, binascii\n"
        "from hpack import Decoder\n"
        "for line in sys.stdin:\n"
        "    d = Decoder()\n"
        "    d.max_header_list_size = 1 << 20\n"
        "    for n, v in d.decode(binascii.unhexlify(line.strip()), raw=True):\n"
        "        print(n.hex(), v.hex())\n",
        in);

    // One field per block means one line printed per input, in the same order.
    EXPECT_EQ(out, want);
}
