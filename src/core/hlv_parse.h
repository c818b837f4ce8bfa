#ifndef HLV_PARSE_H_INCLUDED_
#define HLV_PARSE_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

HLV_C_BEGIN

ssize_t hlv_parse_size(hlv_str_t *line);
off_t hlv_parse_offset(hlv_str_t *line);
hlv_int_t hlv_parse_time(hlv_str_t *line, hlv_uint_t is_sec);

HLV_C_END

#endif /* HLV_PARSE_H_INCLUDED_ */
