/*
 * Exercises the gRPC upstream code on plain memory: decoding a response's HPACK block, validating
 * header names and values, and cutting a request's header block into HTTP/2 frames. For decoding,
 * a fixture owns the log and the pool, and turns the parser's results into one string that a table
 * can be compared with. Each block is decoded at several piece sizes, so the parser has to keep
 * its place between calls. The splitting test goes the other way: it builds one oversized frame,
 * has it split, then walks the frames and joins their contents again.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_v2.h>
#include <hlv_http_grpc.h>

#include "hlv_test_log.h"

#include <string>
#include <vector>


/*
 * A backend's header block decoded field by field, whole and fed a byte
 * at a time: the same fields, or the same error, either way.
 */

struct grpc_fields {
    // The log is declared before the pool because members are initialized in that order and the
    // pool is created with a pointer to it; it also outlives the pool.
    hlv_test_log   tl;
    hlv_pool_t    *pool = hlv_create_pool(1024, &tl.log);

    ~grpc_fields() { hlv_destroy_pool(pool); }

    /* "name: value" lines, or "ERROR" after them; "AGAIN" at a cut end */
    std::string
    decode(const std::string &block, size_t piece)
    {
        std::string            out;
        std::vector<u_char>    bytes(block.begin(), block.end());
        // One context serves the whole block, so a field cut by a piece boundary goes on in the
        // next call.
        hlv_http_grpc_hpack_t  f{};
        u_char                *p = bytes.data(), *last = p + bytes.size();

        while (p < last) {
            // The piece is counted from where the parser stopped, not from a fixed grid: after a
            // one-byte field in a two-byte piece, the next piece starts at the second byte.
            u_char     *end = p + hlv_min(piece, (size_t) (last - p));
            hlv_int_t   rc = hlv_http_grpc_parse_fragment(&f, &p, end, pool,
                                                          &tl.log);

            if (rc == HLV_ERROR) {
                return out + "ERROR";
            }

            if (rc == HLV_AGAIN) {
                // HLV_AGAIN must mean that the piece was used up; a parser that left p in place
                // would keep this loop running forever.
                EXPECT_EQ(p, end);
                continue;
            }

            EXPECT_EQ(rc, HLV_OK);
            // Names and values must carry a null just past their length, which the length does not
            // count.
            EXPECT_EQ(f.name.data[f.name.len], '\0');
            EXPECT_EQ(f.value.data[f.value.len], '\0');

            out += std::string((char *) f.name.data, f.name.len) + ": "
                   + std::string((char *) f.value.data, f.value.len) + "\n";
        }

        // A nonzero state after the last byte means that the block ended inside a field.
        return f.state ? out + "AGAIN" : out;
    }
};


static std::string
lit(const std::string &s)
{
    // A string literal with the Huffman bit clear: lit("x-a") is 03 followed by the three letters.
    // This form holds up to 126 bytes; 127 in the length byte announces more length bytes.
    return std::string(1, (char) s.size()) + s;
}


TEST(GrpcHpack, FieldsWholeAndByteByByte)
{
    /* "www.example.com" Huffman-coded, from RFC 7541 C.4.1 */
    const std::string  huff_host("\x8c\xf1\xe3\xc2\xe5\xf2\x3a\x6b\xa0\xab"
                                 "\x90\xf4\xff", 13);
    // 300 does not fit the 7-bit prefix, so the table writes this length as 7f ad 01: 127 + 45 + 1
    // * 128.
    const std::string  long_value(300, 'v');

    struct {
        // Blocks with a zero byte are built with an explicit size, as a plain literal would end
        // there. The static table has 61 entries, so index 62 is the first one refused: be is 0x80
        // + 62, and 0f 2f is 15 + 47.
        std::string  block;
        std::string  fields;
        std::string  message;
    } cases[] = {
        { "\x88", ":status: 200\n", "" },
        { std::string("\x88\xbd", 2), ":status: 200\nwww-authenticate: \n",
          "" },
        /* literal with indexing: the static name, nothing kept */
        { "\x5f\x10" "application/grpc",
          "content-type: application/grpc\n", "" },
        /* without indexing and never indexed, a literal name */
        { std::string("\x00", 1) + lit("grpc-status") + lit("0"),
          "grpc-status: 0\n", "" },
        { std::string("\x10", 1) + lit("x-a") + lit(""), "x-a: \n", "" },
        /* a 4-bit index of 15 goes on in a second byte */
        { std::string("\x0f\x13", 2) + lit("x"), "etag: x\n", "" },
        { std::string("\x41", 1) + huff_host, ":authority: www.example.com\n",
          "" },
        /* a length past the prefix: 127 and more bytes */
        { std::string("\x00", 1) + lit("x-l")
          + std::string("\x7f\xad\x01", 3) + long_value,
          "x-l: " + long_value + "\n", "" },
        /* a table size update to 0 is taken and skipped */
        { std::string("\x20\x88", 2), ":status: 200\n", "" },

        { "\x3f\xe1\x1f", "ERROR",
          "upstream sent invalid http2 dynamic table size update: 31" },
        { "\xbe", "ERROR", "upstream sent invalid http2 table index: 62" },
        { std::string("\x80", 1), "ERROR",
          "upstream sent invalid http2 table index: 0" },
        { "\x7f", "ERROR", "upstream sent invalid http2 table index: 63" },
        { std::string("\x0f\x2f", 2) + lit("x"), "ERROR",
          "upstream sent invalid http2 table index: 62" },
        { std::string("\x0f\x81", 2), "ERROR",
          "upstream sent http2 table index with continuation flag" },
        { std::string("\x00\x00", 2), "ERROR",
          "upstream sent zero http2 header name length" },
        { std::string("\x00\x7f\x80\x80\x80", 5), "ERROR",
          "upstream sent too large http2 header name length" },
        { std::string("\x00", 1) + lit("x") + "\x7f\xff\xff\xff", "ERROR",
          "upstream sent too large http2 header value length" },
        { std::string("\x00", 1) + lit("X-a") + lit("b"), "ERROR",
          "upstream sent invalid header: \"X-a: b\"" },
        { std::string("\x00", 1) + lit("x:a") + lit("b"), "ERROR",
          "upstream sent invalid header: \"x:a: b\"" },
        { std::string("\x00", 1) + lit("x a") + lit("b"), "ERROR",
          "upstream sent invalid header: \"x a: b\"" },
        { std::string("\x00", 1) + lit("x") + lit("b\rc"), "ERROR",
          "upstream sent invalid header: \"x: b\rc\"" },
        { std::string("\x5f\x03" "a\nb", 5), "ERROR",
          "upstream sent invalid header: \"content-type: a\nb\"" },
        /* a Huffman string ending in a code that is not padding */
        { std::string("\x00", 1) + lit("x") + std::string("\x81\x00", 2),
          "ERROR",
          "upstream sent invalid encoded header" },
        /* the block ends inside a field */
        { std::string("\x00", 1) + lit("x") + "\x05" "ab", "AGAIN", "" },
    };

    for (const auto &c : cases) {
        for (size_t piece : { (size_t) 1 << 20, (size_t) 1, (size_t) 2 }) {
            // A new log and pool for each run, so that a message from an earlier piece size cannot
            // satisfy this one.
            grpc_fields  t;

            std::string  out = t.decode(c.block, piece);
            // "ERROR" and "AGAIN" are both five letters long, so the tail is enough to tell them;
            // fields decoded before them are not compared.
            std::string  got = out.size() >= 5
                               ? out.substr(out.size() - 5) : out;

            if (c.fields == "ERROR" || c.fields == "AGAIN") {
                EXPECT_EQ(got, c.fields) << c.message << " piece " << piece;

            } else {
                EXPECT_EQ(out, c.fields) << "piece " << piece;
            }

            if (c.message.empty()) {
                EXPECT_EQ(t.tl.text, "") << piece;

            } else {
                // The search covers the level before the message and the line end after it, so a
                // longer message with the same beginning does not match.
                EXPECT_NE(t.tl.text.find("[error] 0#0: " + c.message + "\n"),
                          std::string::npos)
                    << c.message << " in " << t.tl.text;
            }
        }
    }
}


TEST(GrpcHpack, Validation)
{
    struct {
        const char  *name;
        bool         name_ok;
        bool         value_ok;
    } cases[] = {
        { ":status", true, true },
        { "grpc-status", true, true },
        { "a:b", false, false },
        { "Upper", false, true },
        { "tab\t", false, false },
        { "del\x7f", false, true },
    };

    // A colon is accepted in front, as in ":status", but not later, as in "a:b"; upper case and
    // control characters are refused too.
    for (const auto &c : cases) {
        hlv_str_t  s = { strlen(c.name), (u_char *) c.name };

        EXPECT_EQ(hlv_http_grpc_validate_header_name(&s), c.name_ok)
            << c.name;
    }

    for (const char *v : { "ok value", "tab\tok", "" }) {
        hlv_str_t  s = { strlen(v), (u_char *) v };

        EXPECT_TRUE(hlv_http_grpc_validate_header_value(&s)) << v;
    }

    // The explicit size 3 keeps the null inside the value; without it the string would be just
    // "a".
    for (std::string v : { std::string("a\rb"), std::string("a\nb"),
                           std::string("a\0b", 3) })
    {
        hlv_str_t  s = { v.size(), (u_char *) v.data() };

        EXPECT_FALSE(hlv_http_grpc_validate_header_value(&s));
    }
}


/* a request's header block of n bytes cut into frames of 16384 */
TEST(GrpcRequest, HeaderBlockSplit)
{
    // Exact multiples of 16384 must not gain an empty frame at the end, 16385 needs a second frame
    // for one byte, and an empty block still needs its HEADERS frame.
    for (size_t n : { (size_t) 0, (size_t) 100, (size_t) 16384,
                      (size_t) 16385, (size_t) 40000, (size_t) 3 * 16384 })
    {
        // Room for the first frame head, the block, and more heads than the split adds: for 40000
        // bytes there is space for three, and two are used.
        std::vector<u_char>  mem(9 + n + (n / 16384 + 1) * 9);
        hlv_buf_t            b{};

        b.start = b.pos = mem.data();
        b.end = mem.data() + mem.size();

        u_char  *head = b.pos;

        // Length 0 and stream 1 are overwritten by the split, which is given stream 7; END_HEADERS
        // is left out here because only the split knows the last frame.
        b.last = hlv_http_v2_write_frame_head(head, 0,
                                              HLV_HTTP_V2_HEADERS_FRAME,
                                              HLV_HTTP_V2_END_STREAM_FLAG, 1);

        // 251 does not divide 16384, so frames start at different values and a swapped or shifted
        // piece is noticed.
        for (size_t i = 0; i < n; i++) {
            *b.last++ = (u_char) (i % 251);
        }

        hlv_http_grpc_split_headers(&b, head, 7);

        /* the frames, their block joined again */
        std::vector<u_char>  block;
        size_t               frames = 0;

        for (u_char *p = b.pos; p < b.last; frames++) {
            size_t  len = hlv_http_v2_parse_length(p);
            bool    last = p + 9 + len == b.last;

            // Checked before the copy below, which would otherwise read past the buffer on a wrong
            // length.
            ASSERT_LE(p + 9 + len, b.last);
            EXPECT_EQ(p[3], frames ? HLV_HTTP_V2_CONTINUATION_FRAME
                                   : HLV_HTTP_V2_HEADERS_FRAME);
            EXPECT_EQ(hlv_http_v2_parse_sid(p + 5), 7u);
            EXPECT_EQ(!!(p[4] & HLV_HTTP_V2_END_HEADERS_FLAG), last) << n;
            /* END_STREAM stays with the HEADERS frame */
            EXPECT_EQ(!!(p[4] & HLV_HTTP_V2_END_STREAM_FLAG), frames == 0);
            // Every frame but the last is full; for 40000 bytes the third holds 40000 - 2 * 16384
            // = 7232.
            EXPECT_EQ(len, last ? n - frames * 16384 : (size_t) 16384) << n;

            block.insert(block.end(), p + 9, p + 9 + len);
            p += 9 + len;
        }

        // Division rounded up: (40000 + 16383) / 16384 is 3.
        EXPECT_EQ(frames, n ? (n + 16383) / 16384 : 1) << n;
        ASSERT_EQ(block.size(), n);

        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(block[i], (u_char) (i % 251)) << n << " at " << i;
        }
    }
}
