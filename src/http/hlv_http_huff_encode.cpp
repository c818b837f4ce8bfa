/*
 * Packs the codes of the input bytes into a 64-bit accumulator, most significant bit first, writes
 * it out eight bytes at a time, and gives up with 0 as soon as the output could no longer be
 * shorter than the input.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_huff_table.h>


static inline u_char *
hlv_http_huff_encode_put(u_char *dst, uint64_t bits, size_t n)
{
    /* the top n bytes, most significant first */
    for (size_t i = 0; i < n; i++) {
        *dst++ = (u_char) (bits >> (56 - 8 * i));
    }

    return dst;
}


size_t
hlv_http_huff_encode(u_char *src, size_t len, u_char *dst, hlv_uint_t lower)
{
    u_char                             *p, *end;
    size_t                              hlen, pending, n;
    uint64_t                            bits;
    const hlv_http_huff_encode_code_t  *table;

    if (len == 0) {
        return 0;
    }

    table = lower ? hlv_http_huff_encode_table_lc : hlv_http_huff_encode_table;

    bits = 0;
    pending = 0;
    hlen = 0;

    for (p = src, end = src + len; p != end; p++) {
        uint64_t  code = table[*p].code;

        pending += table[*p].len;

        if (pending < 64) {
            bits |= code << (64 - pending);
            continue;
        }

        if (hlen + 8 >= len) {
            return 0;
        }

        pending -= 64;
        bits |= code >> pending;

        dst = hlv_http_huff_encode_put(dst, bits, 8);
        hlen += 8;

        // A shift by 64 is undefined, so a code that ended exactly on the boundary leaves an empty
        // accumulator instead.
        bits = pending ? code << (64 - pending) : 0;
    }

    if (pending == 0) {
        return hlen;
    }

    // Rounded up to whole bytes: 13 pending bits take 2 bytes, 3 bits of them padding.
    n = (pending + 7) / 8;

    if (hlen + n >= len) {
        return 0;
    }

    /* the rest of the last byte is padded with the prefix of EOS */
    bits |= ~(uint64_t) 0 >> pending;

    hlv_http_huff_encode_put(dst, bits, n);

    return hlen + n;
}
