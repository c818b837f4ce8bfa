/*
 * Wraps malloc() and posix_memalign() so that a failure is logged at emergency level and still
 * handed back as NULL, and holds the page and cache line sizes with their starting values.
 */
#include <hlv_config.h>
#include <hlv_core.h>

/* until the machine probe runs; the bootstrap pool is made before it */
hlv_uint_t  hlv_pagesize = 4096;
// Must stay in step with the page size: 1 << 12 is 4096.
hlv_uint_t  hlv_pagesize_shift = 12;
hlv_uint_t  hlv_cacheline_size = 64;


void *
hlv_alloc(size_t size, hlv_log_t *log)
{
    void  *p;

    p = malloc(size);
    if (p == NULL) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno, "malloc(%uz) failed", size);
    }

    return p;
}


void *
hlv_calloc(size_t size, hlv_log_t *log)
{
    void  *p;

    p = hlv_alloc(size, log);
    if (p) {
        hlv_memzero(p, size);
    }

    return p;
}


void *
hlv_memalign(size_t alignment, size_t size, hlv_log_t *log)
{
    void  *p;
    int    err;

    // The error comes back as the return value, not through errno, so err is what gets logged.
    err = posix_memalign(&p, alignment, size);
    if (err) {
        hlv_log_error(HLV_LOG_EMERG, log, err,
                      "posix_memalign(%uz, %uz) failed", alignment, size);
        p = NULL;
    }

    return p;
}
