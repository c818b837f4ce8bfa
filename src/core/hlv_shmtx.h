#ifndef HLV_SHMTX_H_INCLUDED_
#define HLV_SHMTX_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

#endif /* HLV_SHMTX_H_INCLUDED_ */
