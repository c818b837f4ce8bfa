/*
 * Gives the system's user and group id types local names, after checking for the core header.
 */
#ifndef HLV_USER_H_INCLUDED_
#define HLV_USER_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_user.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef uid_t  hlv_uid_t;
typedef gid_t  hlv_gid_t;

HLV_C_END

#endif /* HLV_USER_H_INCLUDED_ */
