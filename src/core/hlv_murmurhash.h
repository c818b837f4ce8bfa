/*
 * Declares the 32-bit string hash and stops the build unless the core header has come first.
 */
#ifndef HLV_MURMURHASH_H_INCLUDED_
#define HLV_MURMURHASH_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_murmurhash.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

uint32_t hlv_murmur_hash2(const u_char *data, size_t len);

HLV_C_END

#endif /* HLV_MURMURHASH_H_INCLUDED_ */
