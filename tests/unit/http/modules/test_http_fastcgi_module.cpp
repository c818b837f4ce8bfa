/*
 * Calls the FastCGI record helpers directly on bytes in memory, with no connection or request
 * behind them. The header parser keeps its progress in a context, so the tests move the input
 * window and call it again while it returns HLV_AGAIN. The remaining tests compare encoded
 * lengths, padding, trimmed stderr text and synthetic records with values worked out by hand.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_fastcgi.h>

#include <gtest/gtest.h>

#include "hlv_test_log.h"

#include <string>
#include <vector>


/* a record header fed in pieces of every size gives the same result */
TEST(FastCGI, RecordHeaderInPieces)
{
    // Version 1, type 6 (STDOUT), request id 1, content length 0x1234 with the high byte first,
    // padding 5, and a reserved byte whose 0xff must not matter.
    const u_char  rec[] = { 1, 6, 0, 1, 0x12, 0x34, 5, 0xff };

    for (size_t piece = 1; piece <= sizeof(rec); piece++) {
        hlv_test_log            l;
        hlv_http_fastcgi_ctx_t  f{};
        hlv_int_t               rc = HLV_AGAIN;
        size_t                  at = 0;

        while (rc == HLV_AGAIN && at < sizeof(rec)) {
            size_t  n = hlv_min(piece, sizeof(rec) - at);

            // Only the window moves; f itself is kept, since its state says which header byte
            // comes next.
            f.pos = (u_char *) rec + at;
            f.last = f.pos + n;
            rc = hlv_http_fastcgi_process_record(&f, &l.log);
            at += n;
        }

        ASSERT_EQ(rc, HLV_OK) << piece;
        EXPECT_EQ(f.state, hlv_http_fastcgi_st_data);
        EXPECT_EQ(f.type, (hlv_uint_t) HLV_HTTP_FASTCGI_STDOUT);
        EXPECT_EQ(f.length, (size_t) 0x1234);
        EXPECT_EQ(f.padding, (size_t) 5);
        // The parser stops right after the header, where the record's content would begin.
        EXPECT_EQ(f.pos, rec + sizeof(rec));
    }
}


TEST(FastCGI, RecordHeaderErrors)
{
    // Four bytes are only half a header, so the error has to come at the bad byte, not once the
    // header is complete.
    struct {
        std::vector<u_char>  bytes;
        const char          *message;
    } cases[] = {
        { { 2, 6, 0, 1 }, "unsupported FastCGI protocol version: 2" },
        { { 1, 4, 0, 1 }, "invalid FastCGI record type: 4" },
        { { 1, 9, 0, 1 }, "invalid FastCGI record type: 9" },
        { { 1, 6, 1, 1 }, "unexpected FastCGI request id high byte: 1" },
        { { 1, 6, 0, 2 }, "unexpected FastCGI request id low byte: 2" },
    };

    for (auto &c : cases) {
        hlv_test_log            l;
        hlv_http_fastcgi_ctx_t  f{};

        f.pos = c.bytes.data();
        f.last = f.pos + c.bytes.size();

        EXPECT_EQ(hlv_http_fastcgi_process_record(&f, &l.log), HLV_ERROR);
        EXPECT_NE(l.text.find(c.message), std::string::npos) << l.text;
    }
}


TEST(FastCGI, LengthFields)
{
    // Up to 127 a length takes one byte; from 128 on it takes four, with the top bit set: 300 is
    // 0x12c, hence 80 00 01 2c.
    struct {
        size_t               len;
        std::vector<u_char>  bytes;
    } cases[] = {
        { 0, { 0 } },
        { 127, { 127 } },
        { 128, { 0x80, 0, 0, 0x80 } },
        { 300, { 0x80, 0, 0x01, 0x2c } },
        { 65536, { 0x80, 0x01, 0, 0 } },
    };

    for (auto &c : cases) {
        u_char  buf[4];
        u_char *end = hlv_http_fastcgi_length(buf, c.len);

        EXPECT_EQ(std::vector<u_char>(buf, end), c.bytes) << c.len;
        EXPECT_EQ(hlv_http_fastcgi_length_size(c.len), c.bytes.size());
    }

    // Padding fills the content up to a multiple of 8: 5 + 3 = 8, 65535 + 1 = 65536.
    EXPECT_EQ(hlv_http_fastcgi_padding(0), (size_t) 0);
    EXPECT_EQ(hlv_http_fastcgi_padding(5), (size_t) 3);
    EXPECT_EQ(hlv_http_fastcgi_padding(65535), (size_t) 1);
    EXPECT_EQ(hlv_http_fastcgi_padding(32768), (size_t) 0);
}


TEST(FastCGI, StderrTrim)
{
    // Trailing dots, spaces and line ends go, but one character is kept: "..." becomes ".".
    struct {
        std::string  in;
        std::string  logged;
    } cases[] = {
        { "Warning: x.\r\n", "Warning: x" },
        { "...", "." },
        { "\n", "\n" },
        { "a \n . ", "a" },
        { "plain", "plain" },
    };

    for (auto &c : cases) {
        size_t  n = hlv_http_fastcgi_stderr_trim((const u_char *) c.in.data(),
                                                 c.in.size());

        EXPECT_EQ(c.in.substr(0, n), c.logged);
    }
}


/* the synthetic STDERR records tile the region, each within 16 bits */
TEST(FastCGI, StderrCoverNeverWraps)
{
    // One record covers at most 8 + 65535 = 65543 bytes. A region of 65544 would leave 1 byte, too
    // few for another header, so its first record must be shorter; 65551 leaves exactly 8, an
    // empty record.
    const size_t  sizes[] = { 8, 9, 100, 65535 + 8, 65535 + 9, 65535 + 15,
                              65535 + 16, 65535 + 17, 2 * 65543,
                              2 * 65543 + 3, 300000, 1048576 };

    for (size_t region : sizes) {
        // The filler makes a header byte that was not written show up as 'e'.
        std::vector<u_char>  buf(region, 'e');

        hlv_http_fastcgi_stderr_cover(buf.data(), region);

        size_t  at = 0;

        while (at < region) {
            ASSERT_LE(at + 8, region) << region;
            ASSERT_EQ(buf[at], 1);
            ASSERT_EQ(buf[at + 1], HLV_HTTP_FASTCGI_STDERR);
            ASSERT_EQ(buf[at + 3], 1);
            ASSERT_EQ(buf[at + 6], 0);

            size_t  len = (buf[at + 4] << 8) | buf[at + 5];

            at += 8 + len;
        }

        EXPECT_EQ(at, region) << region;
    }
}
