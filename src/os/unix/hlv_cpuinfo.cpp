/*
 * Asks the processor for its vendor and signature through CPUID and adjusts hlv_cacheline_size to
 * match.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <cpuid.h>


/*
 * The cache line of the processor from its vendor and its CPUID leaf 1
 * signature; other vendors keep the size found so far.
 */

hlv_uint_t
hlv_cpuid_cacheline_size(const u_char *vendor, uint32_t signature,
    hlv_uint_t size)
{
    uint32_t  family, model;

    if (hlv_strcmp(vendor, "GenuineIntel") == 0) {

        // Signature 0x306a9 gives family 6 and model 0x3a, the extended model 3 placed above the
        // base model 0xa, hence 64 bytes.
        family = (signature >> 8) & 0xf;
        model = (((signature >> 16) & 0xf) << 4) | ((signature >> 4) & 0xf);

        switch (family) {
        case 5:
            return 32;

        case 6:
            return (model < 0xd) ? 32 : 64;

        case 15:
            return 128;
        }

    } else if (hlv_strcmp(vendor, "AuthenticAMD") == 0) {
        return 64;
    }

    return size;
}


void
hlv_cpuinfo(void)
{
    u_char        vendor[16];
    unsigned int  eax, ebx, ecx, edx;

    __cpuid(0, eax, ebx, ecx, edx);

    // Leaf 0 returns the highest supported leaf in eax; with 0 there is no leaf 1 to ask.
    if (eax == 0) {
        return;
    }

    // The vendor string is spelled in the order ebx, edx, ecx.
    hlv_memcpy(vendor, &ebx, 4);
    hlv_memcpy(vendor + 4, &edx, 4);
    hlv_memcpy(vendor + 8, &ecx, 4);
    vendor[12] = '\0';

    __cpuid(1, eax, ebx, ecx, edx);

    hlv_cacheline_size = hlv_cpuid_cacheline_size(vendor, eax,
                                                  hlv_cacheline_size);
}
