/*
 * Keeps the current time ready as numbers and formatted strings, and converts times to calendar
 * dates and HTTP text. hlv_time_init() sets the string lengths, then hlv_time_update() reads the
 * clock and, when the second has changed, fills the next slot of a ring and points the cached
 * variables at it. hlv_time_sigsafe_update() does the same for the error log and syslog strings
 * alone. Both take hlv_time_lock without waiting, and set the pointers behind a memory barrier
 * once the text is complete.
 */
#include <hlv_config.h>
#include <hlv_core.h>


static hlv_msec_t hlv_monotonic_time(void);
static hlv_time_t *hlv_time_next_slot(void);


/*
 * Readers may still hold the previous slot's pointers while a new second
 * is written, so the strings are rebuilt in a slot nobody reads.
 */

#define HLV_TIME_SLOTS   64

static hlv_uint_t        slot;
static hlv_atomic_t      hlv_time_lock;

// Milliseconds of the monotonic clock, for measuring intervals; they have no fixed relation to the
// wall-clock seconds in hlv_cached_time.
volatile hlv_msec_t      hlv_current_msec;
volatile hlv_time_t     *hlv_cached_time;
volatile hlv_str_t       hlv_cached_err_log_time;
volatile hlv_str_t       hlv_cached_http_time;
volatile hlv_str_t       hlv_cached_http_log_time;
volatile hlv_str_t       hlv_cached_http_log_iso8601;
volatile hlv_str_t       hlv_cached_syslog_time;

// Minutes east of UTC from the last full update, kept for hlv_time_sigsafe_update().
static hlv_int_t         cached_gmtoff;

static hlv_time_t        cached_time[HLV_TIME_SLOTS];
static u_char            cached_err_log_time[HLV_TIME_SLOTS]
                                    [sizeof("1970/09/28 12:00:00")];
static u_char            cached_http_time[HLV_TIME_SLOTS]
                                    [sizeof("Mon, 28 Sep 1970 06:00:00 GMT")];
static u_char            cached_http_log_time[HLV_TIME_SLOTS]
                                    [sizeof("28/Sep/1970:12:00:00 +0600")];
static u_char            cached_http_log_iso8601[HLV_TIME_SLOTS]
                                    [sizeof("1970-09-28T12:00:00+06:00")];
static u_char            cached_syslog_time[HLV_TIME_SLOTS]
                                    [sizeof("Sep 28 12:00:00")];


static const char  *week[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
static const char  *months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

static_assert(sizeof(cached_err_log_time[0]) == 20, "err log time");
static_assert(sizeof(cached_http_time[0]) == 30, "http time");
static_assert(sizeof(cached_http_log_time[0]) == 27, "http log time");
static_assert(sizeof(cached_http_log_iso8601[0]) == 26, "iso8601 time");
static_assert(sizeof(cached_syslog_time[0]) == 16, "syslog time");


void
hlv_time_init(void)
{
    // The lengths are set only here and the updates change only data, so each format must produce
    // exactly the width of its sample.
    hlv_cached_err_log_time.len = sizeof("1970/09/28 12:00:00") - 1;
    hlv_cached_http_time.len = sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1;
    hlv_cached_http_log_time.len = sizeof("28/Sep/1970:12:00:00 +0600") - 1;
    hlv_cached_http_log_iso8601.len = sizeof("1970-09-28T12:00:00+06:00") - 1;
    hlv_cached_syslog_time.len = sizeof("Sep 28 12:00:00") - 1;

    /* slot 0 on the first call; a later call must not unpublish the cache */
    hlv_cached_time = &cached_time[slot];

    hlv_time_update();
}


static u_char *
hlv_time_err_log(u_char *p, hlv_tm_t *tm)
{
    return hlv_sprintf(p, "%4d/%02d/%02d %02d:%02d:%02d",
                       tm->hlv_tm_year, tm->hlv_tm_mon,
                       tm->hlv_tm_mday, tm->hlv_tm_hour,
                       tm->hlv_tm_min, tm->hlv_tm_sec);
}


static u_char *
hlv_time_syslog(u_char *p, hlv_tm_t *tm)
{
    return hlv_sprintf(p, "%s %2d %02d:%02d:%02d",
                       months[tm->hlv_tm_mon - 1], tm->hlv_tm_mday,
                       tm->hlv_tm_hour, tm->hlv_tm_min, tm->hlv_tm_sec);
}


void
hlv_time_update(void)
{
    u_char          *p0, *p1, *p2, *p3, *p4;
    hlv_tm_t         tm;
    time_t           sec;
    hlv_uint_t       msec;
    hlv_time_t      *tp;
    struct timeval   tv;

    if (!hlv_trylock(&hlv_time_lock)) {
        return;
    }

    hlv_gettimeofday(&tv);

    sec = tv.tv_sec;
    msec = tv.tv_usec / 1000;

    // Done before the test of the second, so it advances on every call that gets the lock.
    hlv_current_msec = hlv_monotonic_time();

    tp = &cached_time[slot];

    if (tp->sec == sec) {
        tp->msec = msec;
        hlv_unlock(&hlv_time_lock);
        return;
    }

    tp = hlv_time_next_slot();

    tp->sec = sec;
    tp->msec = msec;

    p0 = &cached_http_time[slot][0];

    (void) hlv_http_time(p0, sec);

    hlv_localtime(sec, &tm);
    cached_gmtoff = (hlv_int_t) (tm.hlv_tm_gmtoff / 60);
    tp->gmtoff = cached_gmtoff;

    p1 = &cached_err_log_time[slot][0];

    (void) hlv_time_err_log(p1, &tm);

    // The sign is printed apart from the digits, since -30 minutes gives 0 hours and would lose
    // it. An offset of -210 gives -3 and -30, which hlv_abs() turns into the digits of -0330.
    p2 = &cached_http_log_time[slot][0];

    (void) hlv_sprintf(p2, "%02d/%s/%d:%02d:%02d:%02d %c%02i%02i",
                       tm.hlv_tm_mday, months[tm.hlv_tm_mon - 1],
                       tm.hlv_tm_year, tm.hlv_tm_hour,
                       tm.hlv_tm_min, tm.hlv_tm_sec,
                       tp->gmtoff < 0 ? '-' : '+',
                       hlv_abs(tp->gmtoff / 60), hlv_abs(tp->gmtoff % 60));

    p3 = &cached_http_log_iso8601[slot][0];

    (void) hlv_sprintf(p3, "%4d-%02d-%02dT%02d:%02d:%02d%c%02i:%02i",
                       tm.hlv_tm_year, tm.hlv_tm_mon,
                       tm.hlv_tm_mday, tm.hlv_tm_hour,
                       tm.hlv_tm_min, tm.hlv_tm_sec,
                       tp->gmtoff < 0 ? '-' : '+',
                       hlv_abs(tp->gmtoff / 60), hlv_abs(tp->gmtoff % 60));

    p4 = &cached_syslog_time[slot][0];

    (void) hlv_time_syslog(p4, &tm);

    // Text first, pointers after: without the barrier a reader could follow a new pointer to a
    // half-written string.
    hlv_memory_barrier();

    hlv_cached_time = tp;
    hlv_cached_http_time.data = p0;
    hlv_cached_err_log_time.data = p1;
    hlv_cached_http_log_time.data = p2;
    hlv_cached_http_log_iso8601.data = p3;
    hlv_cached_syslog_time.data = p4;

    hlv_unlock(&hlv_time_lock);
}


/* the next slot, so that readers holding the current one see it unchanged */

static hlv_time_t *
hlv_time_next_slot(void)
{
    // After 63 comes 0. A slot is written again after 64 moves, so a reader must not keep a
    // pointer longer than that.
    slot = (slot == HLV_TIME_SLOTS - 1) ? 0 : slot + 1;

    return &cached_time[slot];
}


static hlv_msec_t
hlv_monotonic_time(void)
{
    struct timespec  ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);

    return (hlv_msec_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}


// The variant for signal handlers. It avoids hlv_localtime() and works out local time from
// cached_gmtoff by arithmetic. It must not wait for the lock either: a handler that interrupted
// the holder would wait forever. hlv_cached_time and the HTTP strings keep their old slot.
void
hlv_time_sigsafe_update(void)
{
    u_char          *p, *p2;
    hlv_tm_t         tm;
    time_t           sec;
    hlv_time_t      *tp;
    struct timeval   tv;

    if (!hlv_trylock(&hlv_time_lock)) {
        return;
    }

    hlv_gettimeofday(&tv);

    sec = tv.tv_sec;

    tp = &cached_time[slot];

    if (tp->sec == sec) {
        hlv_unlock(&hlv_time_lock);
        return;
    }

    tp = hlv_time_next_slot();

    /* a new second for the next full refresh, which rebuilds every string */
    tp->sec = 0;

    // A change of the offset, as with daylight saving, shows only after the next full update.
    hlv_gmtime(sec + cached_gmtoff * 60, &tm);

    p = &cached_err_log_time[slot][0];

    (void) hlv_time_err_log(p, &tm);

    p2 = &cached_syslog_time[slot][0];

    (void) hlv_time_syslog(p2, &tm);

    hlv_memory_barrier();

    hlv_cached_err_log_time.data = p;
    hlv_cached_syslog_time.data = p2;

    hlv_unlock(&hlv_time_lock);
}


static inline u_char *
hlv_time_2digits(u_char *p, hlv_uint_t n)
{
    *p++ = (u_char) ('0' + n / 10);
    *p++ = (u_char) ('0' + n % 10);

    return p;
}


/* written digit by digit: every response with a file carries one */

u_char *
hlv_http_time(u_char *buf, time_t t)
{
    hlv_tm_t    tm;
    hlv_uint_t  year;

    hlv_gmtime(t, &tm);

    year = (hlv_uint_t) tm.hlv_tm_year;

    buf = hlv_cpymem(buf, week[tm.hlv_tm_wday], 3);
    *buf++ = ','; *buf++ = ' ';
    buf = hlv_time_2digits(buf, (hlv_uint_t) tm.hlv_tm_mday);
    *buf++ = ' ';
    buf = hlv_cpymem(buf, months[tm.hlv_tm_mon - 1], 3);
    *buf++ = ' ';

    if (tm.hlv_tm_year >= 1000 && year <= 9999) {
        buf = hlv_time_2digits(buf, year / 100);
        buf = hlv_time_2digits(buf, year % 100);

    } else {
        buf = hlv_sprintf(buf, "%4d", tm.hlv_tm_year);
    }

    *buf++ = ' ';
    buf = hlv_time_2digits(buf, (hlv_uint_t) tm.hlv_tm_hour);
    *buf++ = ':';
    buf = hlv_time_2digits(buf, (hlv_uint_t) tm.hlv_tm_min);
    *buf++ = ':';
    buf = hlv_time_2digits(buf, (hlv_uint_t) tm.hlv_tm_sec);

    return hlv_cpymem(buf, " GMT", 4);
}


u_char *
hlv_http_cookie_time(u_char *buf, time_t t)
{
    hlv_tm_t  tm;

    hlv_gmtime(t, &tm);

    // Years after 2037 are written with four digits, earlier ones with two, so 2037 gives 37 and
    // 2038 gives 2038; the result is then two bytes longer.
    if (tm.hlv_tm_year > 2037) {
        return hlv_sprintf(buf, "%s, %02d-%s-%d %02d:%02d:%02d GMT",
                           week[tm.hlv_tm_wday],
                           tm.hlv_tm_mday,
                           months[tm.hlv_tm_mon - 1],
                           tm.hlv_tm_year,
                           tm.hlv_tm_hour,
                           tm.hlv_tm_min,
                           tm.hlv_tm_sec);
    }

    return hlv_sprintf(buf, "%s, %02d-%s-%02d %02d:%02d:%02d GMT",
                       week[tm.hlv_tm_wday],
                       tm.hlv_tm_mday,
                       months[tm.hlv_tm_mon - 1],
                       tm.hlv_tm_year % 100,
                       tm.hlv_tm_hour,
                       tm.hlv_tm_min,
                       tm.hlv_tm_sec);
}


// Integer arithmetic only, with no library call. Times before 1970 are taken as 0 and times after
// 9999 as its last second. In the result the month runs from 1 to 12 and the year is the full one,
// unlike in struct tm.
void
hlv_gmtime(time_t t, hlv_tm_t *tp)
{
    hlv_int_t   yday;
    hlv_uint_t  sec, min, hour, mday, mon, year, wday, days, leap;

    if (t < 0) {
        t = 0;
    }

    days = (hlv_uint_t) (t / 86400);
    sec = (hlv_uint_t) (t % 86400);

    /* 9999-12-31 23:59:59 at most */

    if (days > 2932896) {
        days = 2932896;
        sec = 86399;
    }

    // 1 January 1970 was a Thursday, day 4 counted from Sunday as 0.
    wday = (4 + days) % 7;

    hour = sec / 3600;
    sec %= 3600;
    min = sec / 60;
    sec %= 60;

    /* days since March 1, 1 BC, so that February is the last month */

    days = days - (31 + 28) + 719527;

    // The divisor is the 146097 days of 400 years. The estimate can be one year too high near the
    // end of a year, which shows as a negative yday below. For time 0, days is 719468, year 1969
    // and yday 306.
    year = (days + 2) * 400 / (365 * 400 + 100 - 4 + 1);

    yday = (hlv_int_t) (days - (365 * year + year / 4 - year / 100 + year / 400));

    if (yday < 0) {
        // The February that closes the previous March-based year lies in the calendar year held
        // here, so the leap test comes before the decrement.
        leap = (year % 4 == 0) && (year % 100 || (year % 400 == 0));
        yday = 365 + leap + yday;
        year--;
    }

    mon = (yday + 31) * 10 / 306;

    // 367 * mon / 12 - 30 is the number of days before the month, counted from March: 0, 31, 61
    // and so on. For time 0, mon is 11 and mday 306 - 306 + 1 = 1.
    mday = yday - (367 * mon / 12 - 30) + 1;

    // March to December have 306 days; from there on it is January or February of the next
    // calendar year. Time 0 becomes month 1 of 1970.
    if (yday >= 306) {

        year++;
        mon -= 10;

    } else {

        mon += 2;
    }

    tp->hlv_tm_sec = (hlv_tm_sec_t) sec;
    tp->hlv_tm_min = (hlv_tm_min_t) min;
    tp->hlv_tm_hour = (hlv_tm_hour_t) hour;
    tp->hlv_tm_mday = (hlv_tm_mday_t) mday;
    tp->hlv_tm_mon = (hlv_tm_mon_t) mon;
    tp->hlv_tm_year = (hlv_tm_year_t) year;
    tp->hlv_tm_wday = (hlv_tm_wday_t) wday;
}


// when is a time of day in seconds after local midnight, so 9000 means 02:30:00. Returns the next
// moment it occurs, strictly later than now, or -1 when mktime() fails.
time_t
hlv_next_time(time_t when)
{
    time_t     now, next;
    struct tm  tm;

    now = hlv_time();

    hlv_libc_localtime(now, &tm);

    tm.tm_hour = (int) (when / 3600);
    when %= 3600;
    tm.tm_min = (int) (when / 60);
    tm.tm_sec = (int) (when % 60);

    next = mktime(&tm);

    if (next == -1) {
        return -1;
    }

    if (next - now > 0) {
        return next;
    }

    tm.tm_mday++;

    /* mktime() normalises the date (31 December, daylight saving) */

    next = mktime(&tm);

    if (next != -1) {
        return next;
    }

    return -1;
}
