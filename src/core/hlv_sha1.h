/*
 * Holds the running state of a SHA-1 digest and declares its calls, made in the order init, any
 * number of updates, then final, which writes 20 bytes.
 */
#ifndef HLV_SHA1_H_INCLUDED_
#define HLV_SHA1_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_sha1.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct {
    uint64_t  bytes;
    uint32_t  a, b, c, d, e, f;
    u_char    buffer[64];
} hlv_sha1_t;

void hlv_sha1_init(hlv_sha1_t *ctx);
void hlv_sha1_update(hlv_sha1_t *ctx, const void *data, size_t size);
void hlv_sha1_final(u_char result[20], hlv_sha1_t *ctx);

HLV_C_END

#endif /* HLV_SHA1_H_INCLUDED_ */
