/*
 * Computes SHA-1 digests incrementally. The shared digest templates drive hlv_sha1_body, which
 * hashes whole 64-byte blocks, while the context carries five chaining words and the message
 * length between calls. A context needs hlv_sha1_init first, and again after hlv_sha1_final, which
 * clears it.
 */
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


void
hlv_sha1_final(u_char result[20], hlv_sha1_t *ctx)
{
    uint64_t  bits;

    // The bit count goes big-endian into bytes 56 to 63, the end of the last block, and has to be
    // there before that block is hashed.
    bits = hlv_digest_pad<hlv_sha1_t, hlv_sha1_body>(ctx);

    (void) hlv_put_be64(&ctx->buffer[56], bits);

    (void) hlv_sha1_body(ctx, ctx->buffer, 64);

    result = hlv_put_be32(result, ctx->a);
    result = hlv_put_be32(result, ctx->b);
    result = hlv_put_be32(result, ctx->c);
    result = hlv_put_be32(result, ctx->d);
    (void) hlv_put_be32(result, ctx->e);

    hlv_memzero(ctx, sizeof(*ctx));
}


static inline uint32_t
hlv_sha1_get(const u_char *p)
{
    uint32_t  v;

    // Copying through memcpy allows input at any alignment; the swap then reads bytes 01 02 03 04
    // as 0x01020304 on a little-endian host.
    hlv_memcpy(&v, p, 4);

    return __builtin_bswap32(v);
}


#define ROTATE(bits, word)  (((word) << (bits)) | ((word) >> (32 - (bits))))

// A set bit of b picks the bit of c, a clear one that of d.
#define F1(b, c, d)  ((d) ^ ((b) & ((c) ^ (d))))
#define F2(b, c, d)  ((b) ^ (c) ^ (d))
#define F3(b, c, d)  (((b) & (c)) | (((b) | (c)) & (d)))

/* the message schedule in a ring of 16 words, extended as it is used */

#define W(t)                                                                  \
    ((t) < 16 ? w[t]                                                          \
     : (w[(t) & 15] = ROTATE(1, w[((t) - 3) & 15] ^ w[((t) - 8) & 15]        \
                                ^ w[((t) - 14) & 15] ^ w[(t) & 15])))

/* a step with the roles of the words renamed instead of the words moved */

#define STEP(f, k, a, b, c, d, e, t)                                          \
    (e) += ROTATE(5, (a)) + f((b), (c), (d)) + W(t) + (k);                    \
    (b) = ROTATE(30, (b))

// After five steps the renamed words are back in their starting roles, so the next group can use
// the same order.
#define STEP5(f, k, t)                                                        \
    STEP(f, k, a, b, c, d, e, (t));                                           \
    STEP(f, k, e, a, b, c, d, (t) + 1);                                       \
    STEP(f, k, d, e, a, b, c, (t) + 2);                                       \
    STEP(f, k, c, d, e, a, b, (t) + 3);                                       \
    STEP(f, k, b, c, d, e, a, (t) + 4)

#define STEP20(f, k, t)                                                       \
    STEP5(f, k, (t));                                                         \
    STEP5(f, k, (t) + 5);                                                     \
    STEP5(f, k, (t) + 10);                                                    \
    STEP5(f, k, (t) + 15)


static const u_char *
hlv_sha1_body(hlv_sha1_t *ctx, const u_char *data, size_t size)
{
    uint32_t    a, b, c, d, e;
    uint32_t    saved_a, saved_b, saved_c, saved_d, saved_e;
    // W(t) overwrites a slot once t reaches 16, so the steps must run once each and in order:
    // W(16) reads slots 13, 8, 2 and 0, then replaces slot 0.
    uint32_t    w[16];
    hlv_uint_t  i;

    a = ctx->a;
    b = ctx->b;
    c = ctx->c;
    d = ctx->d;
    e = ctx->e;

    // size must be a nonzero multiple of 64; zero or a remainder would make the subtraction wrap
    // instead of ending at 0.
    do {
        saved_a = a;
        saved_b = b;
        saved_c = c;
        saved_d = d;
        saved_e = e;

        for (i = 0; i < 16; i++) {
            w[i] = hlv_sha1_get(&data[i * 4]);
        }

        STEP20(F1, 0x5a827999, 0);
        STEP20(F2, 0x6ed9eba1, 20);
        STEP20(F3, 0x8f1bbcdc, 40);
        STEP20(F2, 0xca62c1d6, 60);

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
