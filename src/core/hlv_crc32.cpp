#include <hlv_config.h>
#include <hlv_core.h>


static constexpr uint32_t
hlv_crc32_entry(uint32_t n, unsigned bits)
{
    for (unsigned i = 0; i < bits; i++) {
        n = (n & 1) ? (n >> 1) ^ 0xedb88320 : n >> 1;
    }

    return n;
}


#define HLV_CRC32_E1(n, b)  hlv_crc32_entry(n, b)
#define HLV_CRC32_E4(n, b)                                                    \
    HLV_CRC32_E1(n, b), HLV_CRC32_E1(n + 1, b),                               \
    HLV_CRC32_E1(n + 2, b), HLV_CRC32_E1(n + 3, b)
#define HLV_CRC32_E16(n, b)                                                   \
    HLV_CRC32_E4(n, b), HLV_CRC32_E4(n + 4, b),                               \
    HLV_CRC32_E4(n + 8, b), HLV_CRC32_E4(n + 12, b)
#define HLV_CRC32_E64(n, b)                                                   \
    HLV_CRC32_E16(n, b), HLV_CRC32_E16(n + 16, b),                            \
    HLV_CRC32_E16(n + 32, b), HLV_CRC32_E16(n + 48, b)


/* a byte per step: the entry of n is n shifted through eight bits */

alignas(64) constinit const uint32_t  hlv_crc32_table256[256] = {
    HLV_CRC32_E64(0, 8), HLV_CRC32_E64(64, 8),
    HLV_CRC32_E64(128, 8), HLV_CRC32_E64(192, 8)
};


/* a nibble per step: 64 bytes, one cache line */

alignas(64) constinit const uint32_t  hlv_crc32_table16[16] = {
    HLV_CRC32_E16(0, 4)
};


const uint32_t  *hlv_crc32_table_short = hlv_crc32_table16;


static_assert(sizeof(hlv_crc32_table16) == 64, "one cache line");
static_assert(hlv_crc32_entry(1, 8) == 0x77073096, "byte table");
static_assert(hlv_crc32_entry(255, 8) == 0x2d02ef8d, "byte table");
static_assert(hlv_crc32_entry(1, 4) == 0x1db71064, "nibble table");
static_assert(hlv_crc32_entry(15, 4) == 0xbdbdf21c, "nibble table");


hlv_int_t
hlv_crc32_table_init(void)
{
    void  *p;

    if (((uintptr_t) hlv_crc32_table_short
          & ~((uintptr_t) hlv_cacheline_size - 1))
        == (uintptr_t) hlv_crc32_table_short)
    {
        return HLV_OK;
    }

    p = hlv_alloc(16 * sizeof(uint32_t) + hlv_cacheline_size, hlv_cycle->log);
    if (p == NULL) {
        return HLV_ERROR;
    }

    p = hlv_align_ptr(p, hlv_cacheline_size);

    hlv_memcpy(p, hlv_crc32_table16, 16 * sizeof(uint32_t));

    hlv_crc32_table_short = (const uint32_t *) p;

    return HLV_OK;
}
