#ifndef HLV_PALLOC_H_INCLUDED_
#define HLV_PALLOC_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_palloc.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* the most a small request may take when a pool is bigger than a page */
#define HLV_MAX_ALLOC_FROM_POOL  (hlv_pagesize - 1)

#define HLV_DEFAULT_POOL_SIZE    (16 * 1024)
#define HLV_POOL_ALIGNMENT       16
#define HLV_MIN_POOL_SIZE                                                     \
    hlv_align((sizeof(hlv_pool_t) + 2 * sizeof(hlv_pool_large_t)),            \
              HLV_POOL_ALIGNMENT)

typedef void (*hlv_pool_cleanup_pt)(void *data);

typedef struct hlv_pool_cleanup_s  hlv_pool_cleanup_t;

struct hlv_pool_cleanup_s {
    hlv_pool_cleanup_pt   handler;
    void                 *data;
    hlv_pool_cleanup_t   *next;
};

typedef struct hlv_pool_large_s  hlv_pool_large_t;

struct hlv_pool_large_s {
    hlv_pool_large_t     *next;
    void                 *alloc;
};

typedef struct {
    u_char               *last;
    u_char               *end;
    hlv_pool_t           *next;
    hlv_uint_t            failed;
} hlv_pool_data_t;

struct hlv_pool_s {
    hlv_pool_data_t       d;
    size_t                max;
    hlv_pool_t           *current;
    hlv_chain_t          *chain;
    hlv_pool_large_t     *large;
    hlv_pool_cleanup_t   *cleanup;
    hlv_log_t            *log;
};

typedef struct {
    hlv_fd_t              fd;
    u_char               *name;
    hlv_log_t            *log;
} hlv_pool_cleanup_file_t;

hlv_pool_t *hlv_create_pool(size_t size, hlv_log_t *log);
void hlv_destroy_pool(hlv_pool_t *pool);
void hlv_reset_pool(hlv_pool_t *pool);

void *hlv_palloc(hlv_pool_t *pool, size_t size);
void *hlv_pnalloc(hlv_pool_t *pool, size_t size);
void *hlv_pcalloc(hlv_pool_t *pool, size_t size);
void *hlv_pmemalign(hlv_pool_t *pool, size_t size, size_t alignment);
hlv_int_t hlv_pfree(hlv_pool_t *pool, void *p);

/*
 * A heap piece noted in the pool as hlv_pnalloc() notes a large one, but
 * in any entry a hlv_pfree() emptied: a user that gives a piece back and
 * takes one again, for as long as the pool lives, never lengthens its list.
 */
void *hlv_palloc_large_again(hlv_pool_t *pool, size_t size);

/*
 * A piece of heap memory handed to a pool, freed with it (NULL, and the
 * piece freed, when the pool has no room to note it), and taken back
 * from it unfreed (HLV_DECLINED: not the pool's).
 */
void *hlv_pool_attach(hlv_pool_t *pool, void *p);
hlv_int_t hlv_pool_detach(hlv_pool_t *pool, void *p);

/*
 * Pools of one size kept for reuse by a worker (its requests' pools): one
 * given back is emptied as hlv_destroy_pool() would (its cleanups run, its
 * large pieces freed) and kept with its blocks, up to HLV_POOLS_KEPT of
 * them of at most two blocks of HLV_POOL_KEPT_SIZE each (2 MiB at most
 * held); others are destroyed.
 */
#define HLV_POOLS_KEPT      64
#define HLV_POOL_KEPT_SIZE  (16 * 1024)

typedef struct {
    hlv_pool_t           *pools[HLV_POOLS_KEPT];
    hlv_uint_t            n;
} hlv_pool_keep_t;

hlv_pool_t *hlv_pool_kept(hlv_pool_keep_t *keep, size_t size, hlv_log_t *log);
void hlv_pool_keep(hlv_pool_keep_t *keep, hlv_pool_t *pool);

hlv_pool_cleanup_t *hlv_pool_cleanup_add(hlv_pool_t *p, size_t size);
void hlv_pool_run_cleanup_file(hlv_pool_t *p, hlv_fd_t fd);
void hlv_pool_cleanup_file(void *data);
void hlv_pool_delete_file(void *data);

HLV_C_END

/* typed pool allocation for C++ callers */
template <typename T>
static inline T *
hlv_pcalloc_type(hlv_pool_t *pool, size_t n = 1)
{
    return static_cast<T *>(hlv_pcalloc(pool, n * sizeof(T)));
}

template <typename T>
static inline T *
hlv_palloc_type(hlv_pool_t *pool, size_t n = 1)
{
    return static_cast<T *>(hlv_palloc(pool, n * sizeof(T)));
}

template <typename T>
static inline T *
hlv_pnalloc_type(hlv_pool_t *pool, size_t n = 1)
{
    return static_cast<T *>(hlv_pnalloc(pool, n * sizeof(T)));
}

/*
 * One T from the pool as its default member initialisers set it, the
 * members without one zero: a configuration structure names its unset
 * values in its own declaration.
 */
template <typename T>
static inline T *
hlv_palloc_init(hlv_pool_t *pool)
{
    static_assert(std::is_trivially_copyable_v<T>,
                  "pool memory is never destroyed");

    T  *p = static_cast<T *>(hlv_palloc(pool, sizeof(T)));

    if (p != nullptr) {
        *p = T{};
    }

    return p;
}

#endif /* HLV_PALLOC_H_INCLUDED_ */
