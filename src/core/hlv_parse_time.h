#ifndef HLV_PARSE_TIME_H_INCLUDED_
#define HLV_PARSE_TIME_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

#endif /* HLV_PARSE_TIME_H_INCLUDED_ */
