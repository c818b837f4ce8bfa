#ifndef HLV_TIME_H_INCLUDED_
#define HLV_TIME_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_time.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef hlv_uint_t      hlv_msec_t;
typedef hlv_int_t       hlv_msec_int_t;

typedef struct tm       hlv_tm_t;

#define hlv_tm_sec      tm_sec
#define hlv_tm_min      tm_min
#define hlv_tm_hour     tm_hour
#define hlv_tm_mday     tm_mday
#define hlv_tm_mon      tm_mon
#define hlv_tm_year     tm_year
#define hlv_tm_wday     tm_wday
#define hlv_tm_isdst    tm_isdst

#define hlv_tm_sec_t    int
#define hlv_tm_min_t    int
#define hlv_tm_hour_t   int
#define hlv_tm_mday_t   int
#define hlv_tm_mon_t    int
#define hlv_tm_year_t   int
#define hlv_tm_wday_t   int

#define hlv_tm_gmtoff   tm_gmtoff
#define hlv_tm_zone     tm_zone

void hlv_timezone_update(void);
void hlv_localtime(time_t s, hlv_tm_t *tm);
void hlv_libc_localtime(time_t s, struct tm *tm);
void hlv_libc_gmtime(time_t s, struct tm *tm);

#define hlv_gettimeofday(tp)  (void) gettimeofday(tp, NULL);
#define hlv_msleep(ms)        (void) usleep((ms) * 1000)
#define hlv_sleep(s)          (void) sleep(s)

HLV_C_END

#endif /* HLV_TIME_H_INCLUDED_ */
