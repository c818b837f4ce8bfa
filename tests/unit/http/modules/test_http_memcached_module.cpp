/*
 * Checks the two steps of reading a memcached reply: parsing the first line, then separating the
 * value from the end marker that follows it. The first test runs whole lines through the parser
 * and compares its code and, for a found value, the fields it fills in. The second passes a body
 * in pieces to the body function, whose counters carry its state from one piece to the next.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_memcached.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>


TEST(Memcached, ReplyLine)
{
    struct {
        std::string               reply;
        // A mask for the reply's flags, where 0 leaves them unread. With 2, flags of 3 mean gzip,
        // as 3 & 2 is not zero, while flags of 1 do not.
        hlv_uint_t                gzip_flag;
        hlv_http_memcached_rc_e   rc;
        // Compared only when a value is expected; the zeros in the other rows are fillers.
        off_t                     length;
        bool                      gzip;
    } cases[] = {
        { "VALUE /k 0 5\r\nhello", 0, hlv_http_memcached_value, 5, false },
        { "VALUE /k 0 5", 0, hlv_http_memcached_again, 0, false },
        { "END\r\n", 0, hlv_http_memcached_not_found, 0, false },
        { "END\n", 0, hlv_http_memcached_invalid, 0, false },
        { "\n", 0, hlv_http_memcached_invalid, 0, false },
        { "ENDX\r\n", 0, hlv_http_memcached_invalid, 0, false },
        { "VALUE /j 0 5\r\n", 0, hlv_http_memcached_invalid_key, 0, false },
        { "VALUE /k\r\n", 0, hlv_http_memcached_invalid, 0, false },
        { "VALUE /\r\n", 0, hlv_http_memcached_invalid_key, 0, false },
        { "VALUE /kk 0 5\r\n", 0, hlv_http_memcached_invalid, 0, false },
        { "VALUE /k 0\r\n", 0, hlv_http_memcached_invalid, 0, false },
        { "VALUE /k 0 5x\r\n", 0, hlv_http_memcached_invalid_length, 0,
          false },
        { "VALUE /k 0 \r\n", 0, hlv_http_memcached_invalid_length, 0, false },
        /* flags are read only with a gzip flag */
        { "VALUE /k zz 5\r\n", 0, hlv_http_memcached_value, 5, false },
        { "VALUE /k zz 5\r\n", 2, hlv_http_memcached_invalid_flags, 0,
          false },
        { "VALUE /k 3 5\r\n", 2, hlv_http_memcached_value, 5, true },
        { "VALUE /k 1 5\r\n", 2, hlv_http_memcached_value, 5, false },
        { "VALUE /k 0 99999999999999999999999\r\n", 0,
          hlv_http_memcached_invalid_length, 0, false },
        { "SERVER_ERROR out of memory\r\n", 0, hlv_http_memcached_invalid, 0,
          false },
    };

    // Against this key "/j" is a wrong key, but "/kk" matches both bytes and then lacks the space,
    // so the line counts as invalid.
    hlv_str_t  key = hlv_string("/k");

    for (auto &c : cases) {
        // The parser writes into the line, so it gets a copy and c.reply keeps the LF that is
        // searched for below.
        std::string                  buf = c.reply;
        hlv_http_memcached_reply_t   reply;
        u_char                      *p = (u_char *) buf.data();

        auto rc = hlv_http_memcached_parse_reply(p, p + buf.size(), &key,
                                                 c.gzip_flag, &reply);
        EXPECT_EQ(rc, c.rc) << c.reply;

        // The reply starts uninitialised, so its fields are read only after a value was reported.
        if (rc == hlv_http_memcached_value) {
            EXPECT_EQ(reply.length, c.length) << c.reply;
            EXPECT_EQ((bool) reply.gzip, c.gzip) << c.reply;
            // The next pointer stands just past the LF: in the first case the LF is at offset 13,
            // so the body starts at 14.
            EXPECT_EQ(reply.next - p, (off_t) c.reply.find('\n') + 1)
                << c.reply;
            /* the line's LF became a NUL */
            EXPECT_EQ(reply.next[-1], '\0');
        }
    }
}


/* the body of a value of length 5 as the pieces come: value bytes out */
static std::string
feed(const std::vector<std::string> &pieces, off_t value_len, bool *ok,
    off_t *left)
{
    // Counts the value and its marker together. For "hello" that is 5 + 7 = 12, so after the 9
    // bytes of "hello\r\nEN" 3 are left.
    off_t        length = value_len + HLV_HTTP_MEMCACHED_END;
    size_t       rest = HLV_HTTP_MEMCACHED_END, value;
    std::string  out;

    *ok = true;

    for (const auto &piece : pieces) {
        if (length == 0) {
            break;
        }

        // Both counters must live across the calls, since a marker can be split between pieces. A
        // failure is remembered but does not leave the loop: value is still used below, and a
        // length set to 0 ends the loop at the next piece.
        if (hlv_http_memcached_body((const u_char *) piece.data(),
                                    piece.size(), &length, &rest, &value)
            != HLV_OK)
        {
            *ok = false;
        }

        out.append(piece, 0, value);
    }

    *left = length;

    return out;
}


TEST(Memcached, BodyAndMarker)
{
    struct {
        std::vector<std::string>  pieces;
        std::string               value;
        bool                      ok;
        off_t                     left;
    } cases[] = {
        { { "hello\r\nEND\r\n" }, "hello", true, 0 },
        { { "hel", "lo", "\r\nEND\r\n" }, "hello", true, 0 },
        /* the marker split over reads */
        { { "hello\r\nE", "ND\r\n" }, "hello", true, 0 },
        { { "hello", "\r\nE", "ND", "\r\n" }, "hello", true, 0 },
        { { "hello\r\nEN" }, "hello", true, 3 },
        { { "hello" }, "hello", true, 7 },
        /* a broken marker: the value still counts, the rest ends */
        { { "helloXXXXXXX" }, "hello", false, 0 },
        { { "hello\r\nEND\r\nmore" }, "hello", false, 0 },
        { { "hello\r\n", "ENX" }, "hello", false, 0 },
        { { "hello\r\nEND\r", "\nX" }, "hello", false, 0 },
        /* a marker-like value */
        { { "\r\nEND\r\nEND\r\n" }, "\r\nEND", true, 0 },
    };

    // The expected value also gives the declared length. The end is therefore found by counting,
    // which is why a value of "\r\nEND" comes out whole.
    for (const auto &c : cases) {
        bool   ok;
        off_t  left;
        auto   out = feed(c.pieces, (off_t) c.value.size(), &ok, &left);

        EXPECT_EQ(out, c.value) << c.pieces[0];
        EXPECT_EQ(ok, c.ok) << c.pieces[0];
        EXPECT_EQ(left, c.left) << c.pieces[0];
    }

    /* an empty value is all marker */
    bool   ok;
    off_t  left;

    EXPECT_EQ(feed({ "\r\nEND\r\n" }, 0, &ok, &left), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(left, 0);
}
