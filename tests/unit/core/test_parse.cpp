/*
 * Checks the size, offset, time and HTTP date parsers against tables of inputs with their expected
 * values, with -1 as the answer to refused text. Dates are judged a second time by Python: one
 * script reads the table's own dates, another makes up dates from numbered seeds and sends back
 * the seconds they stand for. The script prints one line for each line it is given, so results are
 * matched to inputs by index and the counts must agree before the comparison starts. The last test
 * cuts valid dates at each length to find where a date becomes complete.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <hlv_test_python.h>

#include <string>
#include <vector>

namespace {

// Borrows the bytes of the string instead of copying them, so the std::string has to outlive the
// result. The length travels with the pointer, and the parsers are handed no promise of a closing
// zero byte.
hlv_str_t
str(const std::string &s)
{
    return hlv_str_t{ s.size(), (u_char *) s.data() };
}


// One input goes through both parsers because they share their rules except for the g suffix,
// which offsets take and sizes refuse. The big numbers sit on either side of the signed 64-bit
// limit: 9007199254740991k still fits, while 9007199254740992k is 2^53 * 2^10 = 2^63, one more
// than the largest value, and must give -1 instead of wrapping round.
TEST(Parse, SizesAndOffsets)
{
    struct {
        std::string  in;
        // The two expected values differ just in the rows with a valid g: "1g" is -1 as a size and
        // 1073741824 as an offset.
        ssize_t      size;
        off_t        offset;
    } cases[] = {
        { "16k", 16384, 16384 },
        { "16K", 16384, 16384 },
        { "1M", 1048576, 1048576 },
        { "1m", 1048576, 1048576 },
        { "1g", -1, 1073741824 },
        { "3G", -1, 3LL * 1073741824 },
        { "0", 0, 0 },
        { "123", 123, 123 },
        { "", -1, -1 },
        { "k", -1, -1 },
        { "g", -1, -1 },
        { "-1", -1, -1 },
        { "+1", -1, -1 },
        { "1.5k", -1, -1 },
        { "10 k", -1, -1 },
        { " 10", -1, -1 },
        { "10kk", -1, -1 },
        { "1t", -1, -1 },
        { "9007199254740991k", 9007199254740991LL * 1024, 9007199254740991LL * 1024 },
        { "9007199254740992k", -1, -1 },
        { "8796093022207m", 8796093022207LL * 1048576, 8796093022207LL * 1048576 },
        { "8796093022208m", -1, -1 },
        { "8589934591g", -1, 8589934591LL * 1073741824 },
        { "8589934592g", -1, -1 },
        { "9223372036854775807", INT64_MAX, INT64_MAX },
        { "9223372036854775808", -1, -1 },
        { "99999999999999999999", -1, -1 },
    };

    for (const auto &c : cases) {
        hlv_str_t  s = str(c.in);

        // The input is quoted in the message so that an empty string or a leading space can be
        // told apart when a case fails.
        EXPECT_EQ(hlv_parse_size(&s), c.size) << '"' << c.in << '"';
        EXPECT_EQ(hlv_parse_offset(&s), c.offset) << '"' << c.in << '"';
    }
}


// Units must go from the larger to the smaller, each used once: "1h 30m" is 3600 + 1800 = 5400,
// while "30m 1h" and "1m1m" are refused. Spaces between the parts are optional. A month is 30 days
// and a year 365, so "1M" is 2592000 and "1y" 31536000.
TEST(Parse, Times)
{
    struct {
        std::string  in;
        // Expected when seconds are asked for. A part in ms is then refused, even where the total
        // would be whole seconds or larger, as in "1s 500ms".
        hlv_int_t    sec;
        // Expected when milliseconds are asked for. Here y and M are refused, and a bare number
        // still counts seconds, so "10" is 10000. The limit is reached a thousand times sooner:
        // "9223372036854776" fits as seconds but gives -1 here.
        hlv_int_t    msec;
    } cases[] = {
        { "1h 30m", 5400, 5400000 },
        { "1h30m", 5400, 5400000 },
        { "1h  30m  ", 5400, 5400000 },
        { "30m 1h", -1, -1 },
        { "1d1d", -1, -1 },
        { "1m1m", -1, -1 },
        { "10", 10, 10000 },
        { "5", 5, 5000 },
        { "0", 0, 0 },
        { "1y", 31536000, -1 },
        { "1M", 2592000, -1 },
        { "1y1M1w1d1h1m1s", 31536000 + 2592000 + 604800 + 86400 + 3600 + 61,
          -1 },
        { "1w1d1h1m1s1ms", -1, (604800 + 86400 + 3600 + 61) * 1000LL + 1 },
        { "500ms", -1, 500 },
        { "1s", 1, 1000 },
        { "1m 30s", 90, 90000 },
        { "1s 500ms", -1, 1500 },
        { "500ms 1s", -1, -1 },
        { "1m 5", 65, 65000 },
        { "10 20", 30, 30000 },
        { "10 20 30", -1, -1 },
        { "10 1h", -1, -1 },
        { "10 20s", -1, -1 },
        { "1s 10", 11, 11000 },
        /* one bare number may follow the seconds, not two */
        { "1s 10 20", -1, -1 },
        { "", -1, -1 },
        { "h", -1, -1 },
        { "ms", -1, -1 },
        { "1x", -1, -1 },
        { "-1", -1, -1 },
        { "1.5h", -1, -1 },
        { "1H", -1, -1 },
        /* limits: the largest signed 64-bit value and one more */
        { "9223372036854775807", INT64_MAX, -1 },
        { "9223372036854775808", -1, -1 },
        { "9223372036854775807s", INT64_MAX, -1 },
        { "9223372036854775807ms", -1, INT64_MAX },
        { "9223372036854775", 9223372036854775LL, 9223372036854775000LL },
        { "9223372036854776", 9223372036854776LL, -1 },
        { "292471208677y", 292471208677LL * 31536000, -1 },
        { "292471208678y", -1, -1 },
        { "292471208677y 1y", -1, -1 },
        { "1d 1d", -1, -1 },
        /* a day's limit: the largest value / 86400, and / 1000 in ms */
        { "106751991167300d", 106751991167300LL * 86400, -1 },
        { "106751991167301d", -1, -1 },
        { "106751991167d", 106751991167LL * 86400,
          106751991167LL * 86400000 },
        { "106751991168d", 106751991168LL * 86400, -1 },
        /* the total overflows although each part fits */
        { "9223372036854775807s 1", -1, -1 },
        { "106751991167300d 86400s", -1, -1 },
        { "106751991167d 86400s", 106751991168LL * 86400, -1 },
    };

    for (const auto &c : cases) {
        hlv_str_t  s = str(c.in);

        // The second argument picks the unit of the result, 1 for seconds and 0 for milliseconds.
        // Overflow has to be caught on the sum as well as on each part: 106751991167300d is
        // 9223372036854720000 seconds and fits, but another 86400s brings it to
        // 9223372036854806400, past the limit.
        EXPECT_EQ(hlv_parse_time(&s, 1), c.sec) << '"' << c.in << "\" s";
        EXPECT_EQ(hlv_parse_time(&s, 0), c.msec) << '"' << c.in << "\" ms";
    }
}


// Returns seconds since 1970, which are negative for earlier dates: the 1960 case expects
// -315619200. Of the negative results, just -1 is read as a refusal in these tables.
time_t
http_time(const std::string &s)
{
    return hlv_parse_http_time((u_char *) s.data(), s.size());
}


/*
 * email.utils judges each date too; where it reads a date differently
 * the case says so and the expected value is ours alone.
 */

const char  email_utils[] =
    "import sys, calendar, email.utils\n"
    "for line in sys.stdin:\n"
    "    s = bytes.fromhex(line.strip()).decode(\"latin-1\")\n"
    "    try:\n"
    "        d = email.utils.parsedate_to_datetime(s)\n"
    "        print(calendar.timegm(d.utctimetuple()))\n"
    "    except Exception:\n"
    "        print(-1)\n";


// Covers the three date forms, leap years, field ranges and each month name. The day 0 case shows
// how the arithmetic runs on: 783593377 is 784111777 less six days, which makes "00 Nov" the last
// day of October. "Jxn" gives the time of 6 June, since the middle letter is not looked at.
TEST(Parse, HttpDates)
{
    struct {
        std::string  in;
        time_t       t;
        // True when Python must give the same number, a refusal by both included. False demands a
        // different answer, so a case wrongly listed as a difference fails too.
        bool         agree;
    } cases[] = {
        { "Sun, 06 Nov 1994 08:49:37 GMT", 784111777, true },
        { "Sunday, 06-Nov-94 08:49:37 GMT", 784111777, true },
        { "Sun Nov  6 08:49:37 1994", 784111777, true },
        { "Sun Nov 6 08:49:37 1994", 784111777, true },
        { "Wed Nov 16 08:49:37 1994", 784975777, true },
        { "Sun,   06 Nov 1994 08:49:37 GMT", 784111777, true },
        { "Sun, 06 Nov 1994 08:49:37", 784111777, true },
        { "Thu, 01 Jan 1970 00:00:00 GMT", 0, true },
        { "Fri, 01 Jan 1960 00:00:00 GMT", -315619200, true },
        { "Fri, 31 Dec 9999 23:59:59 GMT", 253402300799LL, true },
        { "Tue, 29 Feb 2000 12:00:00 GMT", 951825600, true },
        { "Mon, 29 Feb 2016 00:00:00 GMT", 1456704000, true },
        { "Thu, 29 Feb 1900 12:00:00 GMT", -1, true },
        { "Sat, 29 Feb 2003 12:00:00 GMT", -1, true },
        { "Mon, 30 Feb 2004 12:00:00 GMT", -1, true },
        { "Thu, 31 Apr 2004 12:00:00 GMT", -1, true },
        { "Sat, 01 Jan 2000 00:00:00 GMT", 946684800, true },
        { "Sat, 01-Jan-00 00:00:00 GMT", 946684800, true },
        { "Fri, 31 Dec 1999 23:59:59 GMT", 946684799, true },
        { "Sun, 06 Nov 1994 24:00:00 GMT", -1, true },
        { "Sun, 06 Nov 1994 08:60:37 GMT", -1, true },
        { "Sun, 06 Nov 1994 08:49:60 GMT", -1, true },
        { "Sun, 06 Xyz 1994 08:49:37 GMT", -1, true },
        { "Sun, 06 Nov 19x4 08:49:37 GMT", -1, true },
        { "garbage", -1, true },
        { "", -1, true },
        { ",", -1, true },
        /* each month, by the letters that decide it */
        { "Sat, 15 Jan 2022 10:00:00 GMT", 1642240800, true },
        { "Tue, 15 Feb 2022 10:00:00 GMT", 1644919200, true },
        { "Tue, 15 Mar 2022 10:00:00 GMT", 1647338400, true },
        { "Fri, 15 Apr 2022 10:00:00 GMT", 1650016800, true },
        { "Sun, 15 May 2022 10:00:00 GMT", 1652608800, true },
        { "Wed, 15 Jun 2022 10:00:00 GMT", 1655287200, true },
        { "Fri, 15 Jul 2022 10:00:00 GMT", 1657879200, true },
        { "Mon, 15 Aug 2022 10:00:00 GMT", 1660557600, true },
        { "Thu, 15 Sep 2022 10:00:00 GMT", 1663236000, true },
        { "Sat, 15 Oct 2022 10:00:00 GMT", 1665828000, true },
        { "Tue, 15 Nov 2022 10:00:00 GMT", 1668506400, true },
        { "Thu, 15 Dec 2022 10:00:00 GMT", 1671098400, true },

        /* where email.utils differs */
        /* two-digit years below 70 are this century, 69 included */
        { "Sunday, 06-Nov-69 08:49:37 GMT", 3150953377LL, false },
        /* the zone is never read: dates are GMT */
        { "Sun, 06 Nov 1994 08:49:37 +0100", 784111777, false },
        /* day 0 is not refused */
        { "Sun, 00 Nov 1994 08:49:37 GMT", 783593377, false },
        /* only the deciding letters of a month name are read */
        { "Sun, 06 Jxn 1994 08:49:37 GMT", 770892577, false },
        /* RFC 1123 and RFC 850 days have two digits */
        { "Sun, 6 Nov 1994 08:49:37 GMT", -1, false },
        /* no comma makes it asctime */
        { "Sun 06 Nov 1994 08:49:37 GMT", -1, false },
        /* a field cut short */
        { "Sun, 06 Nov 1994 08:49:3", -1, false },
        { "Sun, 06 Nov 1994 08:49", -1, false },
        { "Sun, 06 Nov 94 08:49:37 GMT", -1, false },
        { "Sun, 06-Nov-1994 08:49:37 GMT", -1, false },
    };

    std::vector<std::string>  in;

    for (const auto &c : cases) {
        // The script decodes each line from hex, which lets an empty date or one with odd bytes
        // travel as a single line of input.
        in.push_back(hlv_test_hex(c.in));
    }

    std::vector<std::string>  out = hlv_test_python(email_utils, in);
    // Stops the test here because out is indexed by case below. The script prints -1 when Python
    // raises an exception, which keeps a refused date from shifting the results after it.
    ASSERT_EQ(out.size(), std::size(cases));

    for (size_t i = 0; i < std::size(cases); i++) {
        const auto  &c = cases[i];

        EXPECT_EQ(http_time(c.in), c.t) << '"' << c.in << '"';

        if (c.agree) {
            EXPECT_EQ(out[i], std::to_string(c.t)) << '"' << c.in << '"';
        } else {
            EXPECT_NE(out[i], std::to_string(c.t)) << '"' << c.in << '"';
        }
    }
}


/*
 * Random instants written in the three forms by python; the RFC 850 years
 * stay within the century its two digits name (1970-2069).
 */

const char  dates[] =
    "import sys, random, datetime\n"
    "days = [\"Mon\", \"Tue\", \"Wed\", \"Thu\", \"Fri\", \"Sat\", \"Sun\"]\n"
    "long = [\"Monday\", \"Tuesday\", \"Wednesday\", \"Thursday\", \"Friday\",\n"
    "        \"Saturday\", \"Sunday\"]\n"
    "mons = [\"Jan\", \"Feb\", \"Mar\", \"Apr\", \"May\", \"Jun\", \"Jul\",\n"
    "        \"Aug\", \"Sep\", \"Oct\", \"Nov\", \"Dec\"]\n"
    "epoch = datetime.datetime(1970, 1, 1)\n"
    "for line in sys.stdin:\n"
    "    r = random.Random(int(line))\n"
    "    lo, hi = (1970, 2069) if int(line) % 2 else (1000, 9999)\n"
    "    d = datetime.datetime(r.randint(lo, hi), 1, 1) + datetime.timedelta(\n"
    "        seconds=r.randrange(366 * 86400))\n"
    "    if d.year > hi: d = d.replace(year=hi, month=1)\n"
    "    t = int((d - epoch).total_seconds())\n"
    "    w, m = d.weekday(), mons[d.month - 1]\n"
    "    hms = \"%02d:%02d:%02d\" % (d.hour, d.minute, d.second)\n"
    "    a = \"%s, %02d %s %04d %s GMT\" % (days[w], d.day, m, d.year, hms)\n"
    "    b = \"%s, %02d-%s-%02d %s GMT\" % (long[w], d.day, m, d.year % 100, hms)\n"
    "    c = \"%s %s %2d %s %04d\" % (days[w], m, d.day, hms, d.year)\n"
    "    print(\"%d|%s|%s|%s\" % (t, a, b, c))\n";


// The seed is the loop number, so a failing date comes out the same on the next run. Odd seeds
// give years 1970 to 2069, even ones 1000 to 9999, which tests the calendar arithmetic far from
// the present and before 1970.
TEST(Parse, HttpDatesAgreeWithPythonsCalendar)
{
    std::vector<std::string>  in;

    for (int i = 0; i < 2000; i++) {
        in.push_back(std::to_string(i));
    }

    std::vector<std::string>  out = hlv_test_python(dates, in);
    ASSERT_EQ(out.size(), in.size());

    for (size_t i = 0; i < out.size(); i++) {
        std::vector<std::string>  f;
        size_t                    from = 0, bar;

        // Cuts "t|a|b|c" at its bars. The loop stores the three fields that end in a bar, and the
        // push after it stores the last one, which has none.
        while ((bar = out[i].find('|', from)) != std::string::npos) {
            f.push_back(out[i].substr(from, bar - from));
            from = bar + 1;
        }
        f.push_back(out[i].substr(from));
        // Guards the fixed indexes f[0] to f[3] used below.
        ASSERT_EQ(f.size(), 4u) << out[i];

        // Wide enough for the year 9999, and signed for the years before 1970.
        time_t  t = std::stoll(f[0]);

        // These two forms write the year in four digits, so they are exact for each seed.
        EXPECT_EQ(http_time(f[1]), t) << f[1];
        EXPECT_EQ(http_time(f[3]), t) << f[3];

        // Only odd seeds keep to the years that two digits can name. A year 1500 from an even seed
        // would be written as 00 and read back as 2000.
        if (i % 2) {
            EXPECT_EQ(http_time(f[2]), t) << f[2];
        }
    }
}


/* every prefix of a valid date is refused without reading past its end */

TEST(Parse, HttpDatePrefixesStayInBounds)
{
    /* the zone name is not needed, the asctime year is */
    struct {
        const char  *form;
        // The shortest length that is accepted. "Sun, 06 Nov 1994 08:49:37" has 25 characters, so
        // the first form is complete without its zone.
        size_t       needed;
    } forms[] = {
        { "Sun, 06 Nov 1994 08:49:37 GMT", 25 },
        { "Sunday, 06-Nov-94 08:49:37 GMT", 26 },
        { "Sun Nov  6 08:49:37 1994", 24 },
    };

    for (const auto &[form, needed] : forms) {
        size_t  n = strlen(form);

        // Runs from the empty prefix to the whole text, both included. For length 0 one byte is
        // requested, because malloc(0) may return null.
        for (size_t len = 0; len <= n; len++) {
            /* an exact-size heap copy lets the sanitizer see any overread */
            u_char  *p = (u_char *) malloc(len ? len : 1);
            time_t   t;

            // No closing zero is copied, so the length is the parser's only sign of where the text
            // ends.
            memcpy(p, form, len);
            t = hlv_parse_http_time(p, len);
            free(p);

            // For the first form, 24 characters end in "08:49:3" and give -1, 25 complete the
            // seconds and give 784111777, and the longer prefixes, which cut through the zone
            // name, give the same time.
            EXPECT_EQ(t, len >= needed ? 784111777 : -1)
                << '"' << std::string(form, len) << '"';
        }
    }
}

} // namespace
