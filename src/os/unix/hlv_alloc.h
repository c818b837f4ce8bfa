/*
 * Declares the logging allocators and the shared size variables; memory from all three allocators
 * is released with hlv_free, which is plain free().
 */
#ifndef HLV_ALLOC_H_INCLUDED_
#define HLV_ALLOC_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_alloc.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

void *hlv_alloc(size_t size, hlv_log_t *log);
void *hlv_calloc(size_t size, hlv_log_t *log);
void *hlv_memalign(size_t alignment, size_t size, hlv_log_t *log);

#define hlv_free  free

extern hlv_uint_t  hlv_pagesize;
extern hlv_uint_t  hlv_pagesize_shift;
extern hlv_uint_t  hlv_cacheline_size;

HLV_C_END

#endif /* HLV_ALLOC_H_INCLUDED_ */
