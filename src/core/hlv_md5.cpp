/*
 * Computes MD5 digests of data that may arrive in pieces. A caller runs init, then update as often
 * as needed, then final, all on one context. The shared templates hlv_digest_update and
 * hlv_digest_pad do the buffering and hand whole 64-byte blocks to hlv_md5_body, which folds them
 * into the four state words.
 */
#include <hlv_config.h>
#include <hlv_core.h>


// Declared early because update and final name it as a template argument before its definition.
static const u_char *hlv_md5_body(hlv_md5_t *ctx, const u_char *data,
    size_t size);


void
hlv_md5_init(hlv_md5_t *ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;

    // The low six bits of bytes tell how much of buffer is filled, so zero also marks it empty and
    // buffer needs no clearing.
    ctx->bytes = 0;
}


void
hlv_md5_update(hlv_md5_t *ctx, const void *data, size_t size)
{
    // On a fresh context, 100 bytes send 64 straight to hlv_md5_body and leave 36 in buffer; 28
    // more complete that block.
    hlv_digest_update<hlv_md5_t, hlv_md5_body>(ctx, data, size);
}


static inline u_char *
hlv_md5_put32(u_char *p, uint32_t v)
{
    // Shifts put the low byte first: 0x67452301 is written as 01 23 45 67.
    p[0] = (u_char) v;
    p[1] = (u_char) (v >> 8);
    p[2] = (u_char) (v >> 16);
    p[3] = (u_char) (v >> 24);

    return p + 4;
}


void
hlv_md5_final(u_char result[16], hlv_md5_t *ctx)
{
    uint64_t  bits;

    // A tail of 55 bytes still fits with 0x80 and the length in one block; 56 bytes force an extra
    // one. The length then goes in low word first.
    bits = hlv_digest_pad<hlv_md5_t, hlv_md5_body>(ctx);

    (void) hlv_md5_put32(&ctx->buffer[56], (uint32_t) bits);
    (void) hlv_md5_put32(&ctx->buffer[60], (uint32_t) (bits >> 32));

    (void) hlv_md5_body(ctx, ctx->buffer, 64);

    result = hlv_md5_put32(result, ctx->a);
    result = hlv_md5_put32(result, ctx->b);
    result = hlv_md5_put32(result, ctx->c);
    (void) hlv_md5_put32(result, ctx->d);

    // This leaves zeros, not the start values, so the context needs hlv_md5_init before another
    // message.
    hlv_memzero(ctx, sizeof(*ctx));
}


/* the four round functions of RFC 1321, with fewer operations */

#define F(x, y, z)  ((z) ^ ((x) & ((y) ^ (z))))
// Each bit of z picks x where set and y where clear; F does the same with x choosing between y and
// z.
#define G(x, y, z)  ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z)  ((x) ^ (y) ^ (z))
#define I(x, y, z)  ((y) ^ ((x) | ~(z)))

// Adds, rotates left by s, then adds b. It expands to several statements, so it must not be the
// lone body of an if, and s must stay within 1 to 31.
#define STEP(f, a, b, c, d, x, t, s)                                          \
    (a) += f((b), (c), (d)) + (x) + (t);                                      \
    (a) = (((a) << (s)) | (((a) & 0xffffffff) >> (32 - (s))));                \
    (a) += (b)

/* little-endian words, loaded in place; a plain load on x86-64 */

static inline uint32_t
hlv_md5_get(const u_char *p)
{
    // The input may start at any address, so the word is copied rather than read through a cast
    // pointer.
    uint32_t  v;

    hlv_memcpy(&v, p, 4);

    return v;
}

// Relies on a variable called data in the calling scope; n runs from 0 to 15.
#define GET(n)  hlv_md5_get(&data[(n) * 4])


// Needs size to be a nonzero multiple of 64, as the loop tests it only after subtracting. Returns
// the first byte not consumed, where hlv_digest_update finds the tail.
static const u_char *
hlv_md5_body(hlv_md5_t *ctx, const u_char *data, size_t size)
{
    uint32_t  a, b, c, d;
    uint32_t  saved_a, saved_b, saved_c, saved_d;

    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "words are loaded as they lie");

    a = ctx->a;
    b = ctx->b;
    c = ctx->c;
    d = ctx->d;

    do {
        saved_a = a;
        saved_b = b;
        saved_c = c;
        saved_d = d;

        // The variables change roles from step to step instead of swapping values. This round
        // reads the words in order.
        STEP(F, a, b, c, d, GET(0),  0xd76aa478, 7);
        STEP(F, d, a, b, c, GET(1),  0xe8c7b756, 12);
        STEP(F, c, d, a, b, GET(2),  0x242070db, 17);
        STEP(F, b, c, d, a, GET(3),  0xc1bdceee, 22);
        STEP(F, a, b, c, d, GET(4),  0xf57c0faf, 7);
        STEP(F, d, a, b, c, GET(5),  0x4787c62a, 12);
        STEP(F, c, d, a, b, GET(6),  0xa8304613, 17);
        STEP(F, b, c, d, a, GET(7),  0xfd469501, 22);
        STEP(F, a, b, c, d, GET(8),  0x698098d8, 7);
        STEP(F, d, a, b, c, GET(9),  0x8b44f7af, 12);
        STEP(F, c, d, a, b, GET(10), 0xffff5bb1, 17);
        STEP(F, b, c, d, a, GET(11), 0x895cd7be, 22);
        STEP(F, a, b, c, d, GET(12), 0x6b901122, 7);
        STEP(F, d, a, b, c, GET(13), 0xfd987193, 12);
        STEP(F, c, d, a, b, GET(14), 0xa679438e, 17);
        STEP(F, b, c, d, a, GET(15), 0x49b40821, 22);

        // The word number now advances by 5 modulo 16 from 1: 1, 6, 11, 0.
        STEP(G, a, b, c, d, GET(1),  0xf61e2562, 5);
        STEP(G, d, a, b, c, GET(6),  0xc040b340, 9);
        STEP(G, c, d, a, b, GET(11), 0x265e5a51, 14);
        STEP(G, b, c, d, a, GET(0),  0xe9b6c7aa, 20);
        STEP(G, a, b, c, d, GET(5),  0xd62f105d, 5);
        STEP(G, d, a, b, c, GET(10), 0x02441453, 9);
        STEP(G, c, d, a, b, GET(15), 0xd8a1e681, 14);
        STEP(G, b, c, d, a, GET(4),  0xe7d3fbc8, 20);
        STEP(G, a, b, c, d, GET(9),  0x21e1cde6, 5);
        STEP(G, d, a, b, c, GET(14), 0xc33707d6, 9);
        STEP(G, c, d, a, b, GET(3),  0xf4d50d87, 14);
        STEP(G, b, c, d, a, GET(8),  0x455a14ed, 20);
        STEP(G, a, b, c, d, GET(13), 0xa9e3e905, 5);
        STEP(G, d, a, b, c, GET(2),  0xfcefa3f8, 9);
        STEP(G, c, d, a, b, GET(7),  0x676f02d9, 14);
        STEP(G, b, c, d, a, GET(12), 0x8d2a4c8a, 20);

        // Here it advances by 3 from 5: 5, 8, 11, 14, 1.
        STEP(H, a, b, c, d, GET(5),  0xfffa3942, 4);
        STEP(H, d, a, b, c, GET(8),  0x8771f681, 11);
        STEP(H, c, d, a, b, GET(11), 0x6d9d6122, 16);
        STEP(H, b, c, d, a, GET(14), 0xfde5380c, 23);
        STEP(H, a, b, c, d, GET(1),  0xa4beea44, 4);
        STEP(H, d, a, b, c, GET(4),  0x4bdecfa9, 11);
        STEP(H, c, d, a, b, GET(7),  0xf6bb4b60, 16);
        STEP(H, b, c, d, a, GET(10), 0xbebfbc70, 23);
        STEP(H, a, b, c, d, GET(13), 0x289b7ec6, 4);
        STEP(H, d, a, b, c, GET(0),  0xeaa127fa, 11);
        STEP(H, c, d, a, b, GET(3),  0xd4ef3085, 16);
        STEP(H, b, c, d, a, GET(6),  0x04881d05, 23);
        STEP(H, a, b, c, d, GET(9),  0xd9d4d039, 4);
        STEP(H, d, a, b, c, GET(12), 0xe6db99e5, 11);
        STEP(H, c, d, a, b, GET(15), 0x1fa27cf8, 16);
        STEP(H, b, c, d, a, GET(2),  0xc4ac5665, 23);

        // Here it advances by 7 from 0: 0, 7, 14, 5.
        STEP(I, a, b, c, d, GET(0),  0xf4292244, 6);
        STEP(I, d, a, b, c, GET(7),  0x432aff97, 10);
        STEP(I, c, d, a, b, GET(14), 0xab9423a7, 15);
        STEP(I, b, c, d, a, GET(5),  0xfc93a039, 21);
        STEP(I, a, b, c, d, GET(12), 0x655b59c3, 6);
        STEP(I, d, a, b, c, GET(3),  0x8f0ccc92, 10);
        STEP(I, c, d, a, b, GET(10), 0xffeff47d, 15);
        STEP(I, b, c, d, a, GET(1),  0x85845dd1, 21);
        STEP(I, a, b, c, d, GET(8),  0x6fa87e4f, 6);
        STEP(I, d, a, b, c, GET(15), 0xfe2ce6e0, 10);
        STEP(I, c, d, a, b, GET(6),  0xa3014314, 15);
        STEP(I, b, c, d, a, GET(13), 0x4e0811a1, 21);
        STEP(I, a, b, c, d, GET(4),  0xf7537e82, 6);
        STEP(I, d, a, b, c, GET(11), 0xbd3af235, 10);
        STEP(I, c, d, a, b, GET(2),  0x2ad7d2bb, 15);
        STEP(I, b, c, d, a, GET(9),  0xeb86d391, 21);

        // Adding the state from before the block chains the blocks together; the sums wrap modulo
        // 2^32.
        a += saved_a;
        b += saved_b;
        c += saved_c;
        d += saved_d;

        data += 64;

    } while (size -= 64);

    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;

    return data;
}
