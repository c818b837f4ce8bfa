#ifndef HLV_OPEN_FILE_CACHE_H_INCLUDED_
#define HLV_OPEN_FILE_CACHE_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

#endif /* HLV_OPEN_FILE_CACHE_H_INCLUDED_ */
