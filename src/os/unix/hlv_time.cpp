#include <hlv_config.h>
#include <hlv_core.h>


void
hlv_timezone_update(void)
{
    time_t      s;
    struct tm  *t;
    char        buf[4];

    /* makes the C library read the time zone again */

    s = time(0);

    t = localtime(&s);

    strftime(buf, 4, "%H", t);
}


void
hlv_localtime(time_t s, hlv_tm_t *tm)
{
    (void) localtime_r(&s, tm);

    tm->hlv_tm_mon++;
    tm->hlv_tm_year += 1900;
}


void
hlv_libc_localtime(time_t s, struct tm *tm)
{
    (void) localtime_r(&s, tm);
}


void
hlv_libc_gmtime(time_t s, struct tm *tm)
{
    (void) gmtime_r(&s, tm);
}
