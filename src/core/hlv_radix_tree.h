#ifndef HLV_RADIX_TREE_H_INCLUDED_
#define HLV_RADIX_TREE_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

#endif /* HLV_RADIX_TREE_H_INCLUDED_ */
