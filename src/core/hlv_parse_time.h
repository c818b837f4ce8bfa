#ifndef HLV_PARSE_TIME_H_INCLUDED_
#define HLV_PARSE_TIME_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

HLV_C_BEGIN

time_t hlv_parse_http_time(u_char *value, size_t len);

HLV_C_END

#endif /* HLV_PARSE_TIME_H_INCLUDED_ */
