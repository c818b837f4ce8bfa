#ifndef HLV_MURMURHASH_H_INCLUDED_
#define HLV_MURMURHASH_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

HLV_C_BEGIN

uint32_t hlv_murmur_hash2(const u_char *data, size_t len);

HLV_C_END

#endif /* HLV_MURMURHASH_H_INCLUDED_ */
