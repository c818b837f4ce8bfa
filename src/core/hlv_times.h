/*
 * Declares a cached clock: one current time, ready-made time strings for logs and headers, and a
 * monotonic millisecond counter, which readers take from globals while the update functions
 * refresh them.
 */
#ifndef HLV_TIMES_H_INCLUDED_
#define HLV_TIMES_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_times.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct {
    time_t      sec;
    hlv_uint_t  msec;
    hlv_int_t   gmtoff;
} hlv_time_t;

void hlv_time_init(void);
void hlv_time_update(void);
void hlv_time_sigsafe_update(void);
u_char *hlv_http_time(u_char *buf, time_t t);
u_char *hlv_http_cookie_time(u_char *buf, time_t t);
void hlv_gmtime(time_t t, hlv_tm_t *tp);

time_t hlv_next_time(time_t when);
#define hlv_next_time_n      "mktime()"

extern volatile hlv_time_t  *hlv_cached_time;

/* Both macros follow the pointer at each use, so two uses can give different times if an update
   comes between them. */
#define hlv_time()           hlv_cached_time->sec
#define hlv_timeofday()      (hlv_time_t *) hlv_cached_time

extern volatile hlv_str_t    hlv_cached_err_log_time;
extern volatile hlv_str_t    hlv_cached_http_time;
extern volatile hlv_str_t    hlv_cached_http_log_time;
extern volatile hlv_str_t    hlv_cached_http_log_iso8601;
extern volatile hlv_str_t    hlv_cached_syslog_time;

/* monotonic milliseconds: the time base of every timer */
extern volatile hlv_msec_t   hlv_current_msec;

HLV_C_END

#endif /* HLV_TIMES_H_INCLUDED_ */
