#ifndef HLV_USER_H_INCLUDED_
#define HLV_USER_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

#endif /* HLV_USER_H_INCLUDED_ */
