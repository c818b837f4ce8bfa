/*
 * Computes CRC-32 two ways with the same result: hlv_crc32_short() walks a 16-entry table by
 * nibbles, hlv_crc32_long() a 256-entry table by bytes. Data that comes in pieces goes through
 * hlv_crc32_init(), hlv_crc32_update() for each piece in order, then hlv_crc32_final().
 */
#ifndef HLV_CRC32_H_INCLUDED_
#define HLV_CRC32_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_crc32.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* the reflected CRC-32 of IEEE 802.3 (polynomial 0xedb88320), as zlib's */

extern const uint32_t   hlv_crc32_table256[256];
extern const uint32_t   hlv_crc32_table16[16];
/* hlv_crc32_short() loads this pointer on entry, so it must point at the 16 entries before the
   first call. */
extern const uint32_t  *hlv_crc32_table_short;

hlv_int_t hlv_crc32_table_init(void);

#define hlv_crc32_init(crc)                                                   \
    crc = 0xffffffff

#define hlv_crc32_final(crc)                                                  \
    crc ^= 0xffffffff

HLV_C_END


/* one cache line of table, two nibble steps per byte: for short names */

static inline uint32_t
hlv_crc32_short(const u_char *p, size_t len)
{
    u_char           c;
    uint32_t         crc;
    const uint32_t  *t;

    t = hlv_crc32_table_short;
    crc = 0xffffffff;

    while (len--) {
        c = *p++;
        /* The low nibble goes first, as the CRC is reflected: for 0x61 the steps take 1, then 6. */
        crc = t[(crc ^ (c & 0xf)) & 0xf] ^ (crc >> 4);
        crc = t[(crc ^ (c >> 4)) & 0xf] ^ (crc >> 4);
    }

    return crc ^ 0xffffffff;
}


/* *crc holds the uninverted running value, so a next piece can continue from it; zero length
   leaves it unchanged. */
static inline void
hlv_crc32_update(uint32_t *crc, const u_char *p, size_t len)
{
    uint32_t  c;

    c = *crc;

    while (len--) {
        c = hlv_crc32_table256[(c ^ *p++) & 0xff] ^ (c >> 8);
    }

    *crc = c;
}


static inline uint32_t
hlv_crc32_long(const u_char *p, size_t len)
{
    uint32_t  crc;

    hlv_crc32_init(crc);
    hlv_crc32_update(&crc, p, len);

    return crc ^ 0xffffffff;
}

#endif /* HLV_CRC32_H_INCLUDED_ */
