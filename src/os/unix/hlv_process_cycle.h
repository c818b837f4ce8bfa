#ifndef HLV_PROCESS_CYCLE_H_INCLUDED_
#define HLV_PROCESS_CYCLE_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

#endif /* HLV_PROCESS_CYCLE_H_INCLUDED_ */
