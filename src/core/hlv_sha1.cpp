#include <hlv_config.h>
#include <hlv_core.h>


static const u_char *hlv_sha1_body(hlv_sha1_t *ctx, const u_char *data,
    size_t size);


void
hlv_sha1_init(hlv_sha1_t *ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->e = 0xc3d2e1f0;

    ctx->bytes = 0;
}


void
hlv_sha1_update(hlv_sha1_t *ctx, const void *data, size_t size)
{
    hlv_digest_update<hlv_sha1_t, hlv_sha1_body>(ctx, data, size);
}


static inline u_char *
hlv_sha1_put32(u_char *p, uint32_t v)
{
    p[0] = (u_char) (v >> 24);
    p[1] = (u_char) (v >> 16);
    p[2] = (u_char) (v >> 8);
    p[3] = (u_char) v;

    return p + 4;
}


void
hlv_sha1_final(u_char result[20], hlv_sha1_t *ctx)
{
    uint64_t  bits;

    bits = hlv_digest_pad<hlv_sha1_t, hlv_sha1_body>(ctx);

    (void) hlv_sha1_put32(&ctx->buffer[56], (uint32_t) (bits >> 32));
    (void) hlv_sha1_put32(&ctx->buffer[60], (uint32_t) bits);

    (void) hlv_sha1_body(ctx, ctx->buffer, 64);

    result = hlv_sha1_put32(result, ctx->a);
    result = hlv_sha1_put32(result, ctx->b);
    result = hlv_sha1_put32(result, ctx->c);
    result = hlv_sha1_put32(result, ctx->d);
    (void) hlv_sha1_put32(result, ctx->e);

    hlv_memzero(ctx, sizeof(*ctx));
}


static inline uint32_t
hlv_sha1_get(const u_char *p)
{
    uint32_t  v;

    hlv_memcpy(&v, p, 4);

    return __builtin_bswap32(v);
}


#define ROTATE(bits, word)  (((word) << (bits)) | ((word) >> (32 - (bits))))

#define F1(b, c, d)  ((d) ^ ((b) & ((c) ^ (d))))
#define F2(b, c, d)  ((b) ^ (c) ^ (d))
#define F3(b, c, d)  (((b) & (c)) | (((b) | (c)) & (d)))

#define STEP(f, a, b, c, d, e, w, t)                                          \
    temp = ROTATE(5, (a)) + f((b), (c), (d)) + (e) + (w) + (t);               \
    (e) = (d);                                                                \
    (d) = (c);                                                                \
    (c) = ROTATE(30, (b));                                                    \
    (b) = (a);                                                                \
    (a) = temp;


static const u_char *
hlv_sha1_body(hlv_sha1_t *ctx, const u_char *data, size_t size)
{
    uint32_t    a, b, c, d, e, temp;
    uint32_t    saved_a, saved_b, saved_c, saved_d, saved_e;
    uint32_t    words[80];
    hlv_uint_t  i;

    a = ctx->a;
    b = ctx->b;
    c = ctx->c;
    d = ctx->d;
    e = ctx->e;

    do {
        saved_a = a;
        saved_b = b;
        saved_c = c;
        saved_d = d;
        saved_e = e;

        /* load data block */

        for (i = 0; i < 16; i++) {
            words[i] = hlv_sha1_get(&data[i * 4]);
        }

        /* extend data block */

        for (i = 16; i < 80; i++) {
            words[i] = ROTATE(1, words[i - 3] ^ words[i - 8] ^ words[i - 14]
                                 ^ words[i - 16]);
        }

        for (i = 0; i < 20; i++) {
            STEP(F1, a, b, c, d, e, words[i], 0x5a827999);
        }

        for (i = 20; i < 40; i++) {
            STEP(F2, a, b, c, d, e, words[i], 0x6ed9eba1);
        }

        for (i = 40; i < 60; i++) {
            STEP(F3, a, b, c, d, e, words[i], 0x8f1bbcdc);
        }

        for (i = 60; i < 80; i++) {
            STEP(F2, a, b, c, d, e, words[i], 0xca62c1d6);
        }

        a += saved_a;
        b += saved_b;
        c += saved_c;
        d += saved_d;
        e += saved_e;

        data += 64;

    } while (size -= 64);

    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;
    ctx->e = e;

    return data;
}
