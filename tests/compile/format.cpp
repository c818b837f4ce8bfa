/*
 * Formats checked at compile time: each case but the first must not build.
 * Built once per case by tests/compile/CMakeLists.txt with -DCASE_<name>.
 */

#include <hlv_config.h>
#include <hlv_core.h>


void
format_case(u_char *buf, hlv_str_t *s, hlv_log_t *log, hlv_int_t n)
{
#if defined CASE_matching
    buf = hlv_sprintf(buf, "%V %i %s %p", s, n, "text", buf);
    buf = hlv_snprintf(buf, 8, "%*s", (size_t) 2, "text");
    hlv_log_error(HLV_LOG_ERR, log, 0, "\"%V\" %ui", s, (hlv_uint_t) n);
#elif defined CASE_int_for_string
    buf = hlv_sprintf(buf, "%V", n);
#elif defined CASE_cstring_for_str
    buf = hlv_sprintf(buf, "%V", "text");
#elif defined CASE_too_few
    buf = hlv_sprintf(buf, "%V and %i", s);
#elif defined CASE_too_many
    buf = hlv_sprintf(buf, "%i", n, n);
#elif defined CASE_log_mismatch
    hlv_log_error(HLV_LOG_ERR, log, 0, "\"%s\" failed", s);
#endif
    (void) buf; (void) s; (void) log; (void) n;
}
