/*
 * Unit tests that pin down the exact observable results of the hlv string layer: formatted output,
 * number parsing, comparison, copying, searching, case folding and sorting. Most formatter checks
 * go through one helper that renders into a stack buffer and hands back a std::string, so they
 * compare whole outputs, while the truncation and cut-off cases call the formatter directly to
 * look at its end pointer. The converter tests walk tables of input and expected value, where -1
 * stands for rejected input. Tests share no mutable state and can run in any order.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <string>

namespace {

// The string's length comes from the returned end pointer, not from a terminator, so embedded NULs
// survive. room is the output limit and must stay within the 256 bytes of buf.
template <typename... Args>
std::string
fmt(size_t room, hlv_fmt_t<Args...> f, Args... args)
{
    u_char  buf[256];
    u_char *p = hlv_slprintf_unchecked(buf, buf + room, f.fmt, args...);
    return std::string((char *) buf, p - buf);
}

#define F(...)  fmt(200, __VA_ARGS__)

TEST(Formatter, Numbers)
{
    // u, x and X are modifiers in front of a type letter, so "%ud" is one directive, not "%u"
    // followed by a literal d.
    EXPECT_EQ(F("%d|%ud|%xd|%Xd", -42, 42u, 255u, 255u), "-42|42|ff|FF");
    EXPECT_EQ(F("%i %ui %l %ul", (hlv_int_t) -7, (hlv_uint_t) 7,
                (long) -8, (u_long) 8), "-7 7 -8 8");
    EXPECT_EQ(F("%z %uz", (ssize_t) -3, (size_t) 3), "-3 3");
    EXPECT_EQ(F("%D %uD", (int32_t) INT32_MIN, (uint32_t) UINT32_MAX),
              "-2147483648 4294967295");
    EXPECT_EQ(F("%L", (int64_t) INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(F("%uL", (uint64_t) UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(F("%A %uA", (hlv_atomic_int_t) -1, (hlv_atomic_uint_t) 5), "-1 5");
    // off_t stays signed under u and x: -255 comes out as a minus sign and the hex of its
    // magnitude, "-ff".
    EXPECT_EQ(F("%uO|%xO|%XO", (off_t) -1, (off_t) -255, (off_t) 255),
              "-1|-ff|FF");
    EXPECT_EQ(F("%T %P %r", (time_t) -2, (pid_t) 123, (rlim_t) RLIM_INFINITY),
              "-2 123 -1");
    EXPECT_EQ(F("%M %M", (hlv_msec_t) -1, (hlv_msec_t) 5), "-1 5");
    EXPECT_EQ(F("%p", (void *) 0x1f), "000000000000001F");
}

TEST(Formatter, WidthAndPadding)
{
    // The sign is written before the padding and is not counted in the width, so -3 at width 5
    // takes six characters.
    EXPECT_EQ(F("%05i", (hlv_int_t) -3), "-00003");
    EXPECT_EQ(F("%5i", (hlv_int_t) -3), "-    3");
    EXPECT_EQ(F("%03d|%3d|%02d", 7, 7, 123), "007|  7|123");
    EXPECT_EQ(F("%mi|", (hlv_int_t) 1), std::string(19, ' ') + "1|");
    EXPECT_EQ(F("%08Xd", 0xbeefu), "0000BEEF");
}

TEST(Formatter, Strings)
{
    hlv_str_t  s = hlv_string("abc");
    u_char     hx[] = { 0x0a, 0xff };
    hlv_str_t  h = { 2, hx };
    hlv_variable_value_t vv{};

    vv.len = 2;
    vv.data = (u_char *) "vv";

    EXPECT_EQ(F("%s|%V|%v", "nul", &s, &vv), "nul|abc|vv");
    EXPECT_EQ(F("%*s", (size_t) 3, "abcdef"), "abc");
    EXPECT_EQ(F("%xV %XV", &h, &h), "0aff 0AFF");
    // One byte yields two digits; with room for three, the second pair does not fit and the last
    // byte stays unused.
    EXPECT_EQ(fmt(3, "%xV", &h), "0a");        /* no half pair */
    EXPECT_EQ(F("%10s|", "x"), "x|");          /* width ignored */

    /* an empty string that points nowhere, as an absent query is */
    hlv_str_t  none = hlv_null_string;
    EXPECT_EQ(F("[%V|%xV|%v]", &none, &none, &vv), "[||vv]");
}

TEST(Formatter, FloatsAndSpecials)
{
    // Rounding the fraction must carry into the integer part: 1.999 at two places becomes 2.00,
    // not 1.100 or 1.00.
    EXPECT_EQ(F("%.2f", 1.999), "2.00");
    EXPECT_EQ(F("%.2f", -0.5), "-0.50");
    // Without a precision the fraction is dropped, not rounded.
    EXPECT_EQ(F("%f", 3.99), "3");
    EXPECT_EQ(F("%.3f", 0.0005), "0.001");
    // An unknown directive such as %q prints its letter and takes no argument, so 'A' is still
    // there for %c.
    EXPECT_EQ(F("%q%%%N%c", 'A'), "q%\nA");
    std::string z = F("a%Zb");
    EXPECT_EQ(z, std::string("a\0b", 3));
}

TEST(Formatter, Truncation)
{
    u_char  buf[16];
    // All five bytes go to digits and no terminator is added, hence the explicit length in the
    // comparison below.
    u_char *p = hlv_snprintf(buf, 5, "%d", 123456);
    EXPECT_EQ(p, buf + 5);
    EXPECT_EQ(std::string((char *) buf, 5), "12345");

    EXPECT_EQ(fmt(4, "%s", "abcdef"), "abcd");
    EXPECT_EQ(fmt(4, "%08d", 1), "0000");
    EXPECT_EQ(fmt(3, "%.2f", 1.5), "1.5");
    EXPECT_EQ(fmt(0, "abc"), "");
}

TEST(Formatter, StopsAtTheEndOfTheFormat)
{
    /* a directive cut off by the format's NUL must not read past it */
    static const char  tails[][12] = {
        "ab%\0XYZ", "ab%5\0XYZ", "ab%u\0XYZ", "ab%.2\0XYZ",
    };
    u_char  buf[32];

    for (auto &t : tails) {
        // The XYZ behind each NUL lies inside the same array, so reading on would show up as extra
        // output.
        u_char *p = hlv_slprintf_unchecked(buf, buf + sizeof(buf), t);
        EXPECT_EQ(std::string((char *) buf, p - buf), "ab") << t;
    }
}

TEST(Converters, Decimal)
{
    // Since -1 signals an error, no sign is accepted. INT64_MAX is the last valid value; one more
    // is already rejected.
    struct { const char *in; hlv_int_t out; } cases[] = {
        { "0", 0 }, { "123", 123 },
        { "9223372036854775807", INT64_MAX },
        { "9223372036854775808", -1 }, { "99999999999999999999", -1 },
        { "", -1 }, { "+1", -1 }, { "-1", -1 }, { " 1", -1 }, { "1a", -1 },
    };

    for (auto &c : cases) {
        size_t n = strlen(c.in);
        EXPECT_EQ(hlv_atoi((u_char *) c.in, n), c.out) << c.in;
        EXPECT_EQ(hlv_atosz((u_char *) c.in, n), (ssize_t) c.out) << c.in;
        EXPECT_EQ(hlv_atoof((u_char *) c.in, n), (off_t) c.out) << c.in;
        EXPECT_EQ(hlv_atotm((u_char *) c.in, n), (time_t) c.out) << c.in;
    }
}

TEST(Converters, FixedPointAndHex)
{
    // point is the number of decimal places to scale by: "10.5" at 2 gives 1050. More fraction
    // digits than point is an error, as is a scaled result above INT64_MAX, which is why
    // 922337203685477580 passes at 1 and fails at 2.
    struct { const char *in; size_t point; hlv_int_t out; } fp[] = {
        { "10.5", 2, 1050 }, { "3", 2, 300 }, { "0.125", 2, -1 },
        { "1.2.3", 3, -1 }, { "1", 0, -1 }, { ".", 0, -1 }, { "", 2, -1 },
        { ".5", 1, 5 }, { "922337203685477580", 2, -1 },
        { "922337203685477580", 1, 9223372036854775800 },
        { "92233720368547758", 2, 9223372036854775800 },
    };

    for (auto &c : fp) {
        EXPECT_EQ(hlv_atofp((u_char *) c.in, strlen(c.in), c.point), c.out)
            << c.in;
    }

    EXPECT_EQ(hlv_hextoi((u_char *) "7fffffffffffffff", 16), INT64_MAX);
    EXPECT_EQ(hlv_hextoi((u_char *) "8000000000000000", 16), -1);
    EXPECT_EQ(hlv_hextoi((u_char *) "aBcD", 4), 0xabcd);
    EXPECT_EQ(hlv_hextoi((u_char *) "0x1", 3), -1);
    EXPECT_EQ(hlv_hextoi((u_char *) "", 0), -1);
}

TEST(Strings, Compares)
{
    // In plain byte order '/' and '.' both sort after '-'; these two compares must place them
    // before it.
    EXPECT_LT(hlv_filename_cmp((u_char *) "a/b", (u_char *) "a-b", 3), 0);
    EXPECT_LT(hlv_dns_strcmp((u_char *) "a.b", (u_char *) "a-b"), 0);
    // This one compares from the end and folds to upper case, so '_' (0x5f) sorts after 'A'
    // (0x41).
    EXPECT_GT(hlv_rstrncasecmp((u_char *) "x_", (u_char *) "xa", 2), 0);
    /* lower-case folding orders '_' before letters */
    EXPECT_LT(hlv_strcasecmp((u_char *) "x_", (u_char *) "xA"), 0);
    EXPECT_EQ(hlv_strcasecmp((u_char *) "HeLLo", (u_char *) "hello"), 0);
    EXPECT_EQ(hlv_strncasecmp((u_char *) "ab", (u_char *) "AB", 10), 0);
    EXPECT_EQ(hlv_strncasecmp((u_char *) "abX", (u_char *) "ABy", 2), 0);
    // With an equal common prefix the shorter string sorts first.
    EXPECT_EQ(hlv_memn2cmp((u_char *) "ab", (u_char *) "abc", 2, 3), -1);
    EXPECT_EQ(hlv_memn2cmp((u_char *) "abc", (u_char *) "ab", 3, 2), 1);
    EXPECT_EQ(hlv_rstrncmp((u_char *) "xab", (u_char *) "yab", 0), 0);
    EXPECT_LT(hlv_rstrncmp((u_char *) "xab", (u_char *) "yab", 3), 0);
    /* bytes above 0x7f are not letters */
    EXPECT_NE(hlv_strcasecmp((u_char *) "\xc4", (u_char *) "\xe4"), 0);
}

TEST(Strings, CopiesAndSearches)
{
    u_char  dst[8];

    // The filler makes sure the NUL found later was written by the copy.
    memset(dst, 'z', sizeof(dst));
    // The limit counts the terminator: 3 leaves room for "he" and a NUL, and the result points at
    // that NUL.
    EXPECT_EQ(hlv_cpystrn(dst, (u_char *) "hello", 3), dst + 2);
    EXPECT_EQ(std::string((char *) dst, 3), std::string("he\0", 3));
    EXPECT_EQ(hlv_cpystrn(dst, (u_char *) "x", 0), dst);

    u_char hay[] = "find the needle";
    // The needle occupies offsets 9 to 14, so a limit of 14 cuts off its last byte and finds
    // nothing.
    EXPECT_EQ(hlv_strnstr(hay, (char *) "needle", sizeof(hay) - 1), hay + 9);
    EXPECT_EQ(hlv_strnstr(hay, (char *) "needle", 14), nullptr);
    // The last argument is the needle's length minus one: 2 for "the", 5 for "NEEDLE".
    EXPECT_EQ(hlv_strstrn(hay, (char *) "the", 2), hay + 5);
    EXPECT_EQ(hlv_strcasestrn(hay, (char *) "NEEDLE", 5), hay + 9);
    EXPECT_EQ(hlv_strlcasestrn(hay, hay + 15, (u_char *) "NEEDLE", 5), hay + 9);
    EXPECT_EQ(hlv_strlcasestrn(hay, hay + 14, (u_char *) "NEEDLE", 5), nullptr);
    EXPECT_EQ(hlv_strnlen((u_char *) "ab\0cd", 5), 2u);

    /* the folding functions take any expression */
    unsigned wide = 0x100 | 'A';
    EXPECT_EQ(hlv_tolower(wide & 0xff), 'a');
    EXPECT_EQ(hlv_toupper((wide & 0xff) | 0x20), 'A');

    u_char low[] = "MiXeD_1";
    hlv_strlow(low, low, 7);
    EXPECT_STREQ((char *) low, "mixed_1");
}

TEST(Strings, FoldingAndBoundsEvaluateTheirArgumentsOnce)
{
    for (unsigned c = 0; c < 256; c++) {
        u_char lower = (c >= 'A' && c <= 'Z') ? (u_char) (c + 32) : (u_char) c;
        u_char upper = (c >= 'a' && c <= 'z') ? (u_char) (c - 32) : (u_char) c;

        EXPECT_EQ(hlv_tolower((u_char) c), lower) << c;
        EXPECT_EQ(hlv_toupper((u_char) c), upper) << c;
    }

    u_char   word[] = "Ab";
    u_char  *p = word;

    // Evaluating an argument twice would advance p too far, which the final position check
    // catches.
    EXPECT_EQ(hlv_tolower(*p++), 'a');
    EXPECT_EQ(hlv_toupper(*p++), 'B');
    EXPECT_EQ(p, word + 2);

    int  calls = 0;
    auto next = [&calls]() { return ++calls; };

    EXPECT_EQ(hlv_max(next(), 0), 1);
    EXPECT_EQ(hlv_min(next(), 100), 2);
    EXPECT_EQ(calls, 2);

    /* mixed types meet in their common type, as the operators would */
    size_t  size = 10;
    off_t   left = 3;
    EXPECT_EQ(hlv_min(size, left), 3u);
    EXPECT_EQ(hlv_max(left, (u_char) 200), 200);
    static_assert(hlv_min(2, 7L) == 2L && hlv_max('a', 'b') == 'b');
}


// seq records the starting position, so the order of equal keys can be checked after sorting.
struct Pair { int key; int seq; };

static hlv_int_t
cmp_pair(const void *a, const void *b)
{
    return ((const Pair *) a)->key - ((const Pair *) b)->key;
}

struct Big { int key; int seq; char pad[300]; };

static hlv_int_t
cmp_big(const void *a, const void *b)
{
    return ((const Big *) a)->key - ((const Big *) b)->key;
}

TEST(Strings, SortIsStableForAnyElementSize)
{
    Pair p[50];
    static Big b[50];

    for (int i = 0; i < 50; i++) {
        // Keys cycle through 0, 2, 4, 1, 3, giving ten elements per key.
        p[i] = { (i * 7) % 5, i };
        b[i].key = (i * 7) % 5;
        b[i].seq = i;
    }

    hlv_sort(p, 50, sizeof(Pair), cmp_pair);
    hlv_sort(b, 50, sizeof(Big), cmp_big);

    for (int i = 1; i < 50; i++) {
        // Equal keys must keep rising seq values; that is what makes the sort stable.
        EXPECT_TRUE(p[i - 1].key < p[i].key
                    || (p[i - 1].key == p[i].key && p[i - 1].seq < p[i].seq));
        EXPECT_TRUE(b[i - 1].key < b[i].key
                    || (b[i - 1].key == b[i].key && b[i - 1].seq < b[i].seq));
    }
}

} // namespace
