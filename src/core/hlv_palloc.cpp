/*
 * Serves memory from chained blocks that are given up together: a small request moves a pointer
 * along inside a block, while a larger one is a heap piece noted in the pool's large list. The
 * first block carries the whole hlv_pool_t header and later blocks just the leading
 * hlv_pool_data_t. List nodes and cleanup records lie in the blocks themselves, so teardown runs
 * the cleanups, then frees the large pieces, and frees the blocks last. Nothing here locks, so a
 * pool must not be used by two threads at once.
 */
#include <hlv_config.h>
#include <hlv_core.h>


static inline void *hlv_palloc_small(hlv_pool_t *pool, size_t size,
    hlv_uint_t align);
static void *hlv_palloc_block(hlv_pool_t *pool, size_t size);
static void *hlv_palloc_large(hlv_pool_t *pool, size_t size);
static void *hlv_palloc_large_entry(hlv_pool_t *pool, void *p);


hlv_pool_t *
hlv_create_pool(size_t size, hlv_log_t *log)
{
    hlv_pool_t  *p;

    p = (hlv_pool_t *) hlv_memalign(HLV_POOL_ALIGNMENT, size, log);
    if (p == NULL) {
        return NULL;
    }

    // The header sits at the start of its own block, so size must be larger than
    // sizeof(hlv_pool_t); the subtraction below is unsigned.
    p->d.last = (u_char *) p + sizeof(hlv_pool_t);
    p->d.end = (u_char *) p + size;
    p->d.next = NULL;
    p->d.failed = 0;

    size = size - sizeof(hlv_pool_t);
    // Requests above max go to the heap. With 4096-byte pages a 16384-byte pool gets 4095, while a
    // pool smaller than a page gets what is left after its header.
    p->max = (size < HLV_MAX_ALLOC_FROM_POOL) ? size : HLV_MAX_ALLOC_FROM_POOL;

    p->current = p;
    p->chain = NULL;
    p->large = NULL;
    p->cleanup = NULL;
    p->log = log;

    return p;
}


void
hlv_destroy_pool(hlv_pool_t *pool)
{
    hlv_pool_t          *p, *n;
    hlv_pool_large_t    *l;
    hlv_pool_cleanup_t  *c;

    // New cleanups are added at the head, so they run newest first, and before anything is freed,
    // because their data may lie in the pool.
    for (c = pool->cleanup; c; c = c->next) {
        if (c->handler) {
            c->handler(c->data);
        }
    }

    for (l = pool->large; l; l = l->next) {
        if (l->alloc) {
            hlv_free(l->alloc);
        }
    }

    // The next link is stored in the block being freed, so n is read before p goes.
    for (p = pool, n = pool->d.next; /* void */; p = n, n = n->d.next) {
        hlv_free(p);

        if (n == NULL) {
            break;
        }
    }
}


// Takes the pool kept last. One whose first block has another size is destroyed rather than put
// back, so the store may shrink by several pools before a match or a fresh pool is returned.
hlv_pool_t *
hlv_pool_kept(hlv_pool_keep_t *keep, size_t size, hlv_log_t *log)
{
    hlv_pool_t  *pool;

    while (keep->n) {
        pool = keep->pools[--keep->n];

        if ((size_t) (pool->d.end - (u_char *) pool) == size) {
            // The kept pool still points at its former user's log.
            pool->log = log;
            return pool;
        }

        /* another server's request_pool_size */
        hlv_destroy_pool(pool);
    }

    return hlv_create_pool(size, log);
}


void
hlv_pool_keep(hlv_pool_keep_t *keep, hlv_pool_t *pool)
{
    hlv_pool_cleanup_t  *c;

#if defined(__SANITIZE_ADDRESS__)
    /* freed memory stays poisoned: a use after the pool's end is found */
    hlv_destroy_pool(pool);
    return;
#endif

    // A pool is kept if there is a free slot, its block size is within the limit and it has no
    // third block; later blocks have the first one's size, so checking that one is enough.
    if (keep->n == HLV_POOLS_KEPT
        || pool->d.end - (u_char *) pool > HLV_POOL_KEPT_SIZE
        || (pool->d.next && pool->d.next->d.next))
    {
        hlv_destroy_pool(pool);
        return;
    }

    for (c = pool->cleanup; c; c = c->next) {
        if (c->handler) {
            c->handler(c->data);
        }
    }

    // hlv_reset_pool() neither runs nor clears cleanups. Left in the list, these would run a
    // second time when the pool is next given back or destroyed.
    pool->cleanup = NULL;
    hlv_reset_pool(pool);

    keep->pools[keep->n++] = pool;
}


void
hlv_reset_pool(hlv_pool_t *pool)
{
    hlv_pool_t        *p;
    hlv_pool_large_t  *l;

    for (l = pool->large; l; l = l->next) {
        if (l->alloc) {
            hlv_free(l->alloc);
        }
    }

    for (p = pool; p; p = p->d.next) {
        // Later blocks have a shorter header, yet they too are rewound to sizeof(hlv_pool_t),
        // which gives up a few bytes in each.
        p->d.last = (u_char *) p + sizeof(hlv_pool_t);
        p->d.failed = 0;
    }

    pool->current = pool;
    pool->chain = NULL;
    pool->large = NULL;
}


void *
hlv_palloc(hlv_pool_t *pool, size_t size)
{
    if (size <= pool->max) {
        return hlv_palloc_small(pool, size, 1);
    }

    return hlv_palloc_large(pool, size);
}


void *
hlv_pnalloc(hlv_pool_t *pool, size_t size)
{
    if (size <= pool->max) {
        return hlv_palloc_small(pool, size, 0);
    }

    return hlv_palloc_large(pool, size);
}


// Starts at current rather than at the first block, so blocks that have often been too full are
// passed over. With align 0 the bytes are packed without padding, which suits strings but not
// structures.
static inline void *
hlv_palloc_small(hlv_pool_t *pool, size_t size, hlv_uint_t align)
{
    u_char      *m;
    hlv_pool_t  *p;

    p = pool->current;

    do {
        m = p->d.last;

        if (align) {
            m = hlv_align_ptr(m, HLV_ALIGNMENT);
        }

        if ((size_t) (p->d.end - m) >= size) {
            p->d.last = m + size;

            return m;
        }

        p = p->d.next;

    } while (p);

    return hlv_palloc_block(pool, size);
}


// Adds a block as large as the first. The request fits without a check: it is at most max, which
// was computed with the longer hlv_pool_t header taken off.
static void *
hlv_palloc_block(hlv_pool_t *pool, size_t size)
{
    u_char      *m;
    size_t       psize;
    hlv_pool_t  *p, *n;

    psize = (size_t) (pool->d.end - (u_char *) pool);

    m = (u_char *) hlv_memalign(HLV_POOL_ALIGNMENT, psize, pool->log);
    if (m == NULL) {
        return NULL;
    }

    n = (hlv_pool_t *) m;

    n->d.end = m + psize;
    n->d.next = NULL;
    n->d.failed = 0;

    m += sizeof(hlv_pool_data_t);
    m = hlv_align_ptr(m, HLV_ALIGNMENT);
    n->d.last = m + size;

    // Each block searched in vain counts a failure. The test reads the count before raising it, so
    // on the sixth failure (5 > 4) current moves past the block. The loop stops at the last block,
    // where the new one is linked.
    for (p = pool->current; p->d.next; p = p->d.next) {
        if (p->d.failed++ > 4) {
            pool->current = p->d.next;
        }
    }

    p->d.next = n;

    return m;
}


static void *
hlv_palloc_large(hlv_pool_t *pool, size_t size)
{
    void  *p;

    p = hlv_alloc(size, pool->log);
    if (p == NULL) {
        return NULL;
    }

    return hlv_pool_attach(pool, p);
}


// Looks for an emptied entry among the first five only, so the cost stays bounded however long the
// list is; past those a new entry is made.
void *
hlv_pool_attach(hlv_pool_t *pool, void *p)
{
    hlv_uint_t         n;
    hlv_pool_large_t  *large;

    n = 0;

    for (large = pool->large; large; large = large->next) {
        if (large->alloc == NULL) {
            large->alloc = p;
            return p;
        }

        if (n++ > 3) {
            break;
        }
    }

    return hlv_palloc_large_entry(pool, p);
}


void *
hlv_palloc_large_again(hlv_pool_t *pool, size_t size)
{
    void              *p;
    hlv_pool_large_t  *large;

    p = hlv_alloc(size, pool->log);
    if (p == NULL) {
        return NULL;
    }

    // The whole list is searched here, trading time for a list that does not grow while an emptied
    // entry exists.
    for (large = pool->large; large; large = large->next) {
        if (large->alloc == NULL) {
            large->alloc = p;
            return p;
        }
    }

    return hlv_palloc_large_entry(pool, p);
}


/* a new entry at the head of the large list; the piece is freed on failure */

static void *
hlv_palloc_large_entry(hlv_pool_t *pool, void *p)
{
    hlv_pool_large_t  *large;

    // The entry comes from the blocks, not through hlv_palloc(), so noting a large piece cannot
    // itself need another large piece.
    large = (hlv_pool_large_t *) hlv_palloc_small(pool, sizeof(hlv_pool_large_t), 1);
    if (large == NULL) {
        hlv_free(p);
        return NULL;
    }

    large->alloc = p;
    large->next = pool->large;
    pool->large = large;

    return p;
}


void *
hlv_pmemalign(hlv_pool_t *pool, size_t size, size_t alignment)
{
    void  *p;

    p = hlv_memalign(alignment, size, pool->log);
    if (p == NULL) {
        return NULL;
    }

    return hlv_palloc_large_entry(pool, p);
}


hlv_int_t
hlv_pool_detach(hlv_pool_t *pool, void *p)
{
    hlv_pool_large_t  *l;

    // The entry stays in the list with a NULL alloc: teardown skips it and a later large piece can
    // fill it. Only the exact start address matches.
    for (l = pool->large; l; l = l->next) {
        if (p == l->alloc) {
            l->alloc = NULL;
            return HLV_OK;
        }
    }

    return HLV_DECLINED;
}


// Works for large pieces only. Memory cut from a block gives HLV_DECLINED and stays taken until
// the pool is reset or destroyed.
hlv_int_t
hlv_pfree(hlv_pool_t *pool, void *p)
{
    if (hlv_pool_detach(pool, p) != HLV_OK) {
        return HLV_DECLINED;
    }

    hlv_free(p);

    return HLV_OK;
}


void *
hlv_pcalloc(hlv_pool_t *pool, size_t size)
{
    void  *p;

    p = hlv_palloc(pool, size);
    if (p) {
        hlv_memzero(p, size);
    }

    return p;
}


// The caller sets the handler after this returns; until then the record is skipped at teardown.
// The data area is not zeroed, and a record whose data could not be allocated is never linked.
hlv_pool_cleanup_t *
hlv_pool_cleanup_add(hlv_pool_t *p, size_t size)
{
    hlv_pool_cleanup_t  *c;

    c = hlv_palloc_type<hlv_pool_cleanup_t>(p);
    if (c == NULL) {
        return NULL;
    }

    if (size) {
        c->data = hlv_palloc(p, size);
        if (c->data == NULL) {
            return NULL;
        }

    } else {
        c->data = NULL;
    }

    c->handler = NULL;
    c->next = p->cleanup;

    p->cleanup = c;

    return c;
}


void
hlv_pool_run_cleanup_file(hlv_pool_t *p, hlv_fd_t fd)
{
    hlv_pool_cleanup_t       *c;
    hlv_pool_cleanup_file_t  *cf;

    for (c = p->cleanup; c; c = c->next) {
        // The handler tells what type data has, so it is compared before the cast. Files
        // registered with hlv_pool_delete_file() are not matched.
        if (c->handler == hlv_pool_cleanup_file) {

            cf = (hlv_pool_cleanup_file_t *) c->data;

            if (cf->fd == fd) {
                c->handler(cf);
                // Keeps the descriptor from being closed again at teardown, when its number may
                // already belong to another file.
                c->handler = NULL;
                return;
            }
        }
    }
}


void
hlv_pool_cleanup_file(void *data)
{
    hlv_pool_cleanup_file_t  *c = (hlv_pool_cleanup_file_t *) data;

    if (hlv_close_file(c->fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, c->log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", c->name);
    }
}


void
hlv_pool_delete_file(void *data)
{
    hlv_pool_cleanup_file_t  *c = (hlv_pool_cleanup_file_t *) data;

    hlv_err_t  err;

    if (hlv_delete_file(c->name) == HLV_FILE_ERROR) {
        err = hlv_errno;

        // A file already gone is the wanted result, so it is not logged.
        if (err != HLV_ENOENT) {
            hlv_log_error(HLV_LOG_CRIT, c->log, err,
                          hlv_delete_file_n " \"%s\" failed", c->name);
        }
    }

    if (hlv_close_file(c->fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, c->log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", c->name);
    }
}
