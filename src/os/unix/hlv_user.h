#ifndef HLV_USER_H_INCLUDED_
#define HLV_USER_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

HLV_C_BEGIN

typedef uid_t  hlv_uid_t;
typedef gid_t  hlv_gid_t;

HLV_C_END

#endif /* HLV_USER_H_INCLUDED_ */
