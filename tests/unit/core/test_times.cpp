/*
 * Compares the cached clock and the date formatters with independent sources: Python for calendar
 * and zone strings, the C library for local time, and direct clock reads for the second itself.
 * The cache is global: hlv_time_init sets it up, and each refresh either stays in the current slot
 * or publishes the next one, which the tests detect by comparing pointers. Tests that change TZ
 * keep the old value and put it back at the end, because later tests read the same environment.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include "hlv_test_python.h"
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Cuts the input into lines for hlv_test_python. A final newline adds no empty line, so
// "0\n951782400\n" gives two, and a last line without a newline, such as the single number sent by
// the zone test, is kept.
static std::vector<std::string>
python(const std::string &program, const std::string &input)
{
    std::vector<std::string>  lines;
    size_t                    b = 0, e;

    while ((e = input.find('\n', b)) != std::string::npos) {
        lines.push_back(input.substr(b, e - b));
        b = e + 1;
    }

    if (b < input.size()) {
        lines.push_back(input.substr(b));
    }

    return hlv_test_python(program, lines);
}

// Unlike python(), this keeps what follows the last separator even when it is empty: "a|" gives
// "a" and "", and an empty string gives one empty part.
static std::vector<std::string>
split(const std::string &s)
{
    std::vector<std::string>  parts;
    size_t                    b = 0, e;

    while ((e = s.find('|', b)) != std::string::npos) {
        parts.push_back(s.substr(b, e - b));
        b = e + 1;
    }

    parts.push_back(s.substr(b));
    return parts;
}

// Builds the string from the stored length, so no terminating NUL is needed, and the copy stays as
// it is when the cache moves to another slot.
static std::string
str(volatile hlv_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

TEST(TimeCache, HttpAndCookieDatesMatchPython)
{
    // The fixed seed gives the same 2000 values on every run, so a failing timestamp can be
    // reproduced.
    std::mt19937_64 rnd(7);
    // The fixed values sit on both sides of the edges: midnight, leap days, and the end of 2037,
    // where the cookie year changes form. 2000 has a February 29 but 2100 has none, so 4107456000
    // is followed a day later by March 1.
    std::vector<time_t> ts = {
        0, 1, 86399, 86400, 951782400 /* 2000-02-29 */, 951868800,
        1078012800 /* 2004-02-29 */, 1078099200, 4107456000 /* 2100-02-28 */,
        4107542400, 2145916799 /* 2037-12-31 */, 2145916800,
        253402300799 /* 9999-12-31 23:59:59 */, 1709251199, 1709251200,
    };
    for (int i = 0; i < 2000; i++) {
        // The modulus is one past 9999-12-31 23:59:59, so the year fits four digits and stays
        // within what Python's datetime can hold.
        ts.push_back((time_t) (rnd() % 253402300800ULL));
    }

    std::string input;
    for (time_t t : ts) input += std::to_string(t) + "\n";

    // Each output line holds the HTTP date and the cookie date with a bar between them. The cookie
    // year has two digits up to 2037 and four after it: 2145916799 gives 37 and 2145916800 gives
    // 2038.
    auto out = python(
        "import sys, email.utils, datetime\n"
        "for l in sys.stdin:\n"
        "    t = int(l)\n"
        "    d = datetime.datetime(1970,1,1) + datetime.timedelta(seconds=t)\n"
        "    wd = \"Mon Tue Wed Thu Fri Sat Sun\".split()[d.weekday()]\n"
        "    mo = \"Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec\".split()[d.month-1]\n"
        "    y = d.year if d.year > 2037 else d.year % 100\n"
        "    print(\"%s, %02d %s %04d %02d:%02d:%02d GMT|%s, %02d-%s-%02d %02d:%02d:%02d GMT\" % ("
        "wd, d.day, mo, d.year, d.hour, d.minute, d.second,"
        "wd, d.day, mo, y, d.hour, d.minute, d.second))\n",
        input);

    ASSERT_EQ(out.size(), ts.size());

    /* an independent check of the oracle itself on two values */
    auto em = python("import sys, email.utils\nfor l in sys.stdin:\n"
                     "    print(email.utils.formatdate(int(l), usegmt=True))",
                     "0\n951782400\n");
    // The two values given to formatdate are entries 0 and 4 of ts, which is why those lines of
    // the output are compared.
    ASSERT_EQ(em.size(), 2u);
    EXPECT_EQ(out[0].substr(0, out[0].find('|')), em[0]);
    EXPECT_EQ(out[4].substr(0, out[4].find('|')), em[1]);

    for (size_t i = 0; i < ts.size(); i++) {
        // The formatters return the end of what they wrote, and the length comes from that
        // pointer. The first result is copied into got before the buffer is used again.
        u_char buf[64];
        u_char *p = hlv_http_time(buf, ts[i]);
        std::string got((char *) buf, p - buf);
        // An HTTP date has a fixed width: "Thu, 01 Jan 1970 00:00:00 GMT" is 29 characters.
        EXPECT_EQ(got.size(), 29u);
        p = hlv_http_cookie_time(buf, ts[i]);
        got += "|" + std::string((char *) buf, p - buf);
        EXPECT_EQ(got, out[i]) << ts[i];
    }
}

TEST(TimeCache, GmtimeClampsBothEnds)
{
    hlv_tm_t tm;

    // A negative time becomes the epoch, a Thursday. hlv_tm_t holds the full year and a month
    // counted from 1, unlike the C library's struct tm.
    hlv_gmtime(-5, &tm);
    EXPECT_EQ(tm.tm_year, 1970);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_wday, 4);
    EXPECT_EQ(tm.tm_hour + tm.tm_min + tm.tm_sec, 0);

    // 400000000000 lies beyond 253402300799, the last second of year 9999, and is held at that
    // second.
    hlv_gmtime((time_t) 400000000000LL, &tm);
    EXPECT_EQ(tm.tm_year, 9999);
    EXPECT_EQ(tm.tm_mon, 12);
    EXPECT_EQ(tm.tm_mday, 31);
    EXPECT_EQ(tm.tm_hour, 23);
    EXPECT_EQ(tm.tm_min, 59);
    EXPECT_EQ(tm.tm_sec, 59);
}

// Sleeps until 20 ms past the next full second: at 300000 microseconds that is 720000 more. Nearly
// a whole second then remains for a refresh and the checks that follow it.
static void
wait_next_second()
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    usleep(1000000 - tv.tv_usec + 20000);
}

TEST(TimeCache, LocalStringsInSeveralZones)
{
    // Three of these zones have offsets that are not whole hours and two lie west of UTC, so both
    // the minutes and the sign of the offset are tested.
    const char *zones[] = { "UTC", "America/St_Johns", "Asia/Kathmandu",
                            "Pacific/Chatham", "America/New_York" };
    const char *saved = getenv("TZ");
    // setenv may invalidate the pointer from getenv, so the text is copied first; after that saved
    // just tells whether TZ was set at all.
    std::string old = saved ? saved : "";

    hlv_time_init();

    for (const char *z : zones) {
        setenv("TZ", z, 1);
        tzset();
        // A refresh within the same second keeps the strings it has, so without this wait they
        // could still show the previous zone.
        wait_next_second();
        hlv_time_update();

        time_t sec = hlv_cached_time->sec;
        // Python returns five fields joined by bars in the order of the checks below. The last is
        // the offset in minutes, the unit of gmtoff: Asia/Kathmandu gives 345.
        auto out = python(
            "import sys, datetime, zoneinfo\n"
            "t = int(sys.stdin.read())\n"
            "d = datetime.datetime.fromtimestamp(t, zoneinfo.ZoneInfo(\"" + std::string(z) + "\"))\n"
            "print(\"\\n\".join([d.strftime(\"%Y/%m/%d %H:%M:%S\"),"
            " d.strftime(\"%d/%b/%Y:%H:%M:%S %z\"), d.isoformat(),"
            " d.strftime(\"%b \") + (\"%2d\" % d.day) + d.strftime(\" %H:%M:%S\"),"
            " str(int(d.utcoffset().total_seconds()) // 60)]).replace(\"\\n\", \"|\"))\n",
            std::to_string(sec));
        ASSERT_EQ(out.size(), 1u) << z;
        out = split(out[0]);
        ASSERT_EQ(out.size(), 5u) << z;

        EXPECT_EQ(str(hlv_cached_err_log_time), out[0]) << z;
        EXPECT_EQ(str(hlv_cached_http_log_time), out[1]) << z;
        EXPECT_EQ(str(hlv_cached_http_log_iso8601), out[2]) << z;
        EXPECT_EQ(str(hlv_cached_syslog_time), out[3]) << z;
        EXPECT_EQ(hlv_cached_time->gmtoff, std::stol(out[4])) << z;

        u_char buf[64];
        u_char *p = hlv_http_time(buf, sec);
        EXPECT_EQ(str(hlv_cached_http_time), std::string((char *) buf, p - buf));
    }

    // An unset TZ and an empty one mean different things, so a variable that was not there is
    // removed, not set to an empty string.
    if (saved) setenv("TZ", old.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST(TimeCache, SameSecondKeepsStringsNewSecondMovesThem)
{
    /* an offset of 5:45, so that a lost offset shows in the local strings */
    const char *saved = getenv("TZ");
    std::string old = saved ? saved : "";
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();

    hlv_time_init();
    wait_next_second();
    hlv_time_update();

    volatile hlv_time_t *tp = hlv_cached_time;
    u_char *http = hlv_cached_http_time.data;
    hlv_msec_t m1 = hlv_current_msec;

    usleep(5000);
    hlv_time_update();

    // On a slow machine the sleep may run into the next second, and then a new slot is correct;
    // the pointers are compared just when the second is the same.
    if (hlv_cached_time->sec == tp->sec) {
        EXPECT_EQ(hlv_cached_time, tp);
        EXPECT_EQ(hlv_cached_http_time.data, http);
    }
    // The millisecond clock advances on a refresh that leaves the strings alone.
    EXPECT_GE(hlv_current_msec, m1 + 4);

    /* a signal-safe refresh in a new second moves only two strings */
    wait_next_second();
    u_char *err = hlv_cached_err_log_time.data;
    u_char *sys = hlv_cached_syslog_time.data;
    http = hlv_cached_http_time.data;
    tp = hlv_cached_time;
    // The pointers taken just before tell which strings move: the error-log and syslog ones do,
    // the HTTP string and the time slot do not.
    hlv_time_sigsafe_update();
    EXPECT_NE(hlv_cached_err_log_time.data, err);
    EXPECT_NE(hlv_cached_syslog_time.data, sys);

    /* its local time comes from the offset kept by the full refresh */
    time_t now = time(NULL);
    struct tm lt;
    char want[64];
    // The C library works out the same local time on its own; a refresh that had lost the offset
    // would be 5:45 behind it.
    localtime_r(&now, &lt);
    strftime(want, sizeof(want), "%Y/%m/%d %H:%M:%S", &lt);
    EXPECT_EQ(str(hlv_cached_err_log_time), want);
    strftime(want, sizeof(want), "%b ", &lt);
    // The syslog format pads the day with a space: day 5 is " 5" and day 12 is "12".
    std::string syslog = want + std::string(lt.tm_mday < 10 ? " " : "")
                         + std::to_string(lt.tm_mday);
    strftime(want, sizeof(want), " %H:%M:%S", &lt);
    EXPECT_EQ(str(hlv_cached_syslog_time), syslog + want);
    EXPECT_EQ(hlv_cached_http_time.data, http);
    EXPECT_EQ(hlv_cached_time, tp);

    /* the next full refresh rebuilds every string in the following slot */
    u_char *err2 = hlv_cached_err_log_time.data;
    // hlv_cached_time still stands on the earlier second, so this refresh moves on even if the
    // clock has not reached another second since the signal-safe one.
    hlv_time_update();
    EXPECT_NE(hlv_cached_http_time.data, http);
    EXPECT_NE(hlv_cached_err_log_time.data, err2);
    EXPECT_NE(hlv_cached_time, tp);

    if (saved) setenv("TZ", old.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST(TimeCache, SlotsWrapAfterTheLastOfSixtyFour)
{
    hlv_time_init();

    /*
     * a slot that reads as another second makes the next refresh take
     * the following slot, as a new second does
     */
    std::vector<volatile hlv_time_t *>  seen;
    std::vector<u_char *>               http;

    /* every refresh publishes the clock's second, in every slot: a slot
     * left unwritten would read 1970 */
    for (int i = 0; i <= 2 * 64; i++) {
        struct timeval  before, after;

        // The loop makes 129 refreshes, two full turns of the 64 slots and one more, without
        // waiting for 129 real seconds.
        hlv_cached_time->sec = 0;
        gettimeofday(&before, NULL);
        hlv_time_update();
        gettimeofday(&after, NULL);

        seen.push_back(hlv_cached_time);
        http.push_back((u_char *) hlv_cached_http_time.data);

        time_t  sec = hlv_cached_time->sec;

        // The published second must lie between two reads of the same clock taken around the
        // refresh, which holds even if the second changes in between.
        ASSERT_GE(sec, before.tv_sec) << "refresh " << i;
        ASSERT_LE(sec, after.tv_sec) << "refresh " << i;

        u_char  want[64];
        u_char *end = hlv_http_time(want, sec);

        ASSERT_EQ(str(hlv_cached_http_time),
                  std::string((char *) want, end - want)) << "refresh " << i;

        struct tm  lt;
        char       local[64];

        localtime_r(&sec, &lt);
        strftime(local, sizeof(local), "%Y/%m/%d %H:%M:%S", &lt);
        ASSERT_EQ(str(hlv_cached_err_log_time), local) << "refresh " << i;
    }

    // 64 different addresses, the highest 63 elements above the lowest, mean that the slots used
    // are the whole of one contiguous array.
    std::set<volatile hlv_time_t *>  distinct(seen.begin(), seen.begin() + 64);
    EXPECT_EQ(distinct.size(), 64u);
    EXPECT_EQ(*distinct.rbegin() - *distinct.begin(), 63);

    /* the 65th refresh is back in the first slot, strings and all */
    EXPECT_EQ(seen[64], seen[0]);
    EXPECT_EQ(http[64], http[0]);
    // Without this check the two lines above would also pass if the strings stayed in one place
    // all the time.
    EXPECT_NE(http[63], http[0]);

    /* the last refresh read the clock again; time() is a coarse clock
     * that may lag it by a tick, so the bounds come from the same clock */
    struct timeval  after;

    gettimeofday(&after, NULL);
    EXPECT_LE(hlv_cached_time->sec, after.tv_sec);
    EXPECT_GE(hlv_cached_time->sec, after.tv_sec - 1);
}

TEST(TimeCache, MsleepTakesAnExpression)
{
    struct timespec a, b;
    int half = 10;

    clock_gettime(CLOCK_MONOTONIC, &a);
    // The argument is a sum on purpose: if it were multiplied by 1000 without parentheses, 10 + 10
    // * 1000 microseconds would sleep about 10 ms, not 20.
    hlv_msleep(half + half);
    clock_gettime(CLOCK_MONOTONIC, &b);

    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 20);
}

TEST(TimeCache, NextTimeIsTomorrowWhenPassed)
{
    hlv_time_init();
    time_t now = hlv_time();
    struct tm tm;
    localtime_r(&now, &tm);
    // Seconds since local midnight, the form in which hlv_next_time takes its argument.
    time_t today = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;

    // At midnight there is no earlier second today, so 0 is passed; a time equal to now must also
    // move to tomorrow, as the strict comparison below demands.
    time_t passed = hlv_next_time(today > 0 ? today - 1 : 0);
    EXPECT_GT(passed, now);
    // The extra hour covers a day made longer by clocks going back.
    EXPECT_LE(passed, now + 86400 + 3600);

    // In the last seconds of a day today + 10 would pass 86399 and no longer be a time of day, so
    // the check is left out.
    if (today < 86399 - 10) {
        EXPECT_EQ(hlv_next_time(today + 10), now + 10);
    }
}

} // namespace
