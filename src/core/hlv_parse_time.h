/*
 * Declares the HTTP date parser, which takes bytes with a length and returns epoch seconds or
 * HLV_ERROR.
 */
#ifndef HLV_PARSE_TIME_H_INCLUDED_
#define HLV_PARSE_TIME_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_parse_time.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

time_t hlv_parse_http_time(u_char *value, size_t len);

HLV_C_END

#endif /* HLV_PARSE_TIME_H_INCLUDED_ */
