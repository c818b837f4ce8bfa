/*
 * Declares the parsers of sizes, offsets and durations, which report unusable text as HLV_ERROR in
 * the returned value itself.
 */
#ifndef HLV_PARSE_H_INCLUDED_
#define HLV_PARSE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_parse.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

ssize_t hlv_parse_size(hlv_str_t *line);
off_t hlv_parse_offset(hlv_str_t *line);
hlv_int_t hlv_parse_time(hlv_str_t *line, hlv_uint_t is_sec);

HLV_C_END

#endif /* HLV_PARSE_H_INCLUDED_ */
