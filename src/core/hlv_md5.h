#ifndef HLV_MD5_H_INCLUDED_
#define HLV_MD5_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_md5.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct {
    uint64_t  bytes;
    uint32_t  a, b, c, d;
    u_char    buffer[64];
} hlv_md5_t;

void hlv_md5_init(hlv_md5_t *ctx);
void hlv_md5_update(hlv_md5_t *ctx, const void *data, size_t size);
void hlv_md5_final(u_char result[16], hlv_md5_t *ctx);

HLV_C_END


/*
 * The buffering of 64-byte block digests: a partial block waits in
 * ctx->buffer, whole blocks go to the compression function straight from
 * the input.
 */

template <typename Ctx>
using hlv_digest_body_pt = const u_char *(*)(Ctx *ctx, const u_char *data,
    size_t size);


template <typename Ctx, hlv_digest_body_pt<Ctx> body>
static inline void
hlv_digest_update(Ctx *ctx, const void *data, size_t size)
{
    size_t         used, free;
    const u_char  *p;

    p = (const u_char *) data;

    used = (size_t) (ctx->bytes & 0x3f);
    ctx->bytes += size;

    if (used) {
        free = 64 - used;

        if (size < free) {
            hlv_memcpy(&ctx->buffer[used], p, size);
            return;
        }

        hlv_memcpy(&ctx->buffer[used], p, free);
        p += free;
        size -= free;
        (void) body(ctx, ctx->buffer, 64);
    }

    if (size >= 64) {
        p = body(ctx, p, size & ~(size_t) 0x3f);
        size &= 0x3f;
    }

    hlv_memcpy(ctx->buffer, p, size);
}


/*
 * Appends 0x80 and zeros, leaving the last 8 bytes of ctx->buffer for the
 * length in bits, which is returned.
 */

template <typename Ctx, hlv_digest_body_pt<Ctx> body>
static inline uint64_t
hlv_digest_pad(Ctx *ctx)
{
    size_t  used, free;

    used = (size_t) (ctx->bytes & 0x3f);

    ctx->buffer[used++] = 0x80;

    free = 64 - used;

    if (free < 8) {
        hlv_memzero(&ctx->buffer[used], free);
        (void) body(ctx, ctx->buffer, 64);
        used = 0;
        free = 64;
    }

    hlv_memzero(&ctx->buffer[used], free - 8);

    return ctx->bytes << 3;
}

#endif /* HLV_MD5_H_INCLUDED_ */
