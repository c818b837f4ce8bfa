#ifndef HLV_SLAB_H_INCLUDED_
#define HLV_SLAB_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_slab.h>"
#include <the build stops at the error above>
#endif

#include <type_traits>

HLV_C_BEGIN

typedef struct hlv_slab_page_s  hlv_slab_page_t;

/*
 * One descriptor per page.  The page type sits in the two low bits of
 * prev; what slab holds depends on it (run length, chunk shift, bitmap).
 */

struct hlv_slab_page_s {
    uintptr_t         slab;
    hlv_slab_page_t  *next;
    uintptr_t         prev;
};


typedef struct {
    hlv_uint_t        total;   /* chunks in pages of this class */
    hlv_uint_t        used;    /* chunks handed out */

    hlv_uint_t        reqs;
    hlv_uint_t        fails;
} hlv_slab_stat_t;


typedef struct {
    hlv_shmtx_sh_t    lock;

    size_t            min_size;
    size_t            min_shift;

    hlv_slab_page_t  *pages;
    hlv_slab_page_t  *last;
    hlv_slab_page_t   free;

    hlv_slab_stat_t  *stats;
    hlv_uint_t        pfree;

    u_char           *start;
    u_char           *end;

    hlv_shmtx_t       mutex;

    u_char           *log_ctx;
    u_char            zero;

    unsigned          log_nomem:1;

    void             *data;
    void             *addr;
} hlv_slab_pool_t;


void hlv_slab_sizes_init(void);
void hlv_slab_init(hlv_slab_pool_t *pool);
size_t hlv_slab_min_size(size_t min_shift, hlv_uint_t pages);
/* the pages a fresh pool spends on one block of each of these sizes */
hlv_uint_t hlv_slab_pages_for(size_t min_shift, const size_t *sizes,
    hlv_uint_t n);
void *hlv_slab_alloc(hlv_slab_pool_t *pool, size_t size);
void *hlv_slab_alloc_locked(hlv_slab_pool_t *pool, size_t size);
void *hlv_slab_calloc(hlv_slab_pool_t *pool, size_t size);
void *hlv_slab_calloc_locked(hlv_slab_pool_t *pool, size_t size);
void hlv_slab_free(hlv_slab_pool_t *pool, void *p);
void hlv_slab_free_locked(hlv_slab_pool_t *pool, void *p);

extern hlv_uint_t  hlv_slab_max_size;
extern hlv_uint_t  hlv_slab_exact_size;
extern hlv_uint_t  hlv_slab_exact_shift;

HLV_C_END


/* every process reads the same zone header and descriptors */
static_assert(std::is_standard_layout_v<hlv_slab_pool_t>);
static_assert(offsetof(hlv_slab_pool_t, lock) == 0);
static_assert(std::is_standard_layout_v<hlv_slab_page_t>);
static_assert(sizeof(hlv_slab_page_t) == 3 * sizeof(uintptr_t));
static_assert(std::is_standard_layout_v<hlv_slab_stat_t>);
static_assert(sizeof(hlv_slab_stat_t) == 4 * sizeof(hlv_uint_t));
/* an exact page's 64 chunks are tracked by one slab word */
static_assert(sizeof(uintptr_t) * 8 == 64);

#endif /* HLV_SLAB_H_INCLUDED_ */
