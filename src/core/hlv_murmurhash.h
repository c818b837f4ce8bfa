#ifndef HLV_MURMURHASH_H_INCLUDED_
#define HLV_MURMURHASH_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

#endif /* HLV_MURMURHASH_H_INCLUDED_ */
