/*
 * Allocates memory in a fixed zone that processes share, as whole pages or as power-of-two chunks
 * cut from pages. Behind the pool header lie a list head per chunk size, the statistics, a
 * descriptor per page and then the pages. Free page runs and partly used chunk pages are kept in
 * lists; hlv_slab_alloc_pages splits runs and hlv_slab_free_pages merges them. A block is freed by
 * its address alone, since the page descriptor tells type and size. hlv_slab_sizes_init must run
 * before allocating or freeing, and the _locked calls expect the pool mutex to be held.
 */
#include <hlv_config.h>
#include <hlv_core.h>


// The low two bits of a descriptor's prev hold the page type. Descriptors contain pointer-sized
// fields, so their addresses leave those bits clear.
#define HLV_SLAB_PAGE_MASK   3
#define HLV_SLAB_PAGE        0
#define HLV_SLAB_BIG         1
#define HLV_SLAB_EXACT       2
#define HLV_SLAB_SMALL       3

#define HLV_SLAB_PAGE_FREE   0
// In an allocated run of whole pages, the first descriptor holds HLV_SLAB_PAGE_START plus the page
// count and the others hold this value: three pages give 0x8000000000000003 and twice all ones.
#define HLV_SLAB_PAGE_BUSY   0xffffffffffffffff
#define HLV_SLAB_PAGE_START  0x8000000000000000

// A page of chunks above the exact size keeps the chunk shift in the low four bits of slab and the
// in-use map in the upper 32. With 4096-byte pages that is at most 32 chunks, of 128 bytes.
#define HLV_SLAB_SHIFT_MASK  0x000000000000000f
#define HLV_SLAB_MAP_MASK    0xffffffff00000000
#define HLV_SLAB_MAP_SHIFT   32

#define HLV_SLAB_BUSY        0xffffffffffffffff

#define HLV_SLAB_WORD_BITS   (8 * sizeof(uintptr_t))


static hlv_slab_page_t *hlv_slab_alloc_pages(hlv_slab_pool_t *pool,
    hlv_uint_t pages);
static void hlv_slab_free_pages(hlv_slab_pool_t *pool, hlv_slab_page_t *page,
    hlv_uint_t pages);
static void hlv_slab_error(hlv_slab_pool_t *pool, hlv_uint_t level,
    const char *text);


hlv_uint_t  hlv_slab_max_size;
hlv_uint_t  hlv_slab_exact_size;
hlv_uint_t  hlv_slab_exact_shift;


static inline hlv_slab_page_t *
hlv_slab_slots(hlv_slab_pool_t *pool)
{
    return (hlv_slab_page_t *) ((u_char *) pool + sizeof(hlv_slab_pool_t));
}


static inline hlv_uint_t
hlv_slab_page_type(hlv_slab_page_t *page)
{
    return page->prev & HLV_SLAB_PAGE_MASK;
}


static inline hlv_slab_page_t *
hlv_slab_page_prev(hlv_slab_page_t *page)
{
    return (hlv_slab_page_t *) (page->prev & ~(uintptr_t) HLV_SLAB_PAGE_MASK);
}


static inline uintptr_t
hlv_slab_page_addr(hlv_slab_pool_t *pool, hlv_slab_page_t *page)
{
    return ((uintptr_t) (page - pool->pages) << hlv_pagesize_shift)
           + (uintptr_t) pool->start;
}


/* the chunks at the start of a small-chunk page that hold its bitmap */

static inline hlv_uint_t
hlv_slab_bitmap_chunks(hlv_uint_t shift)
{
    // The number of chunks divided by the bits one chunk can hold. On a 4096-byte page, 8-byte
    // chunks give 512 / 64 = 8, and 32-byte chunks give 128 / 256 = 0, which is raised to 1.
    hlv_uint_t  n;

    n = (hlv_pagesize >> shift) / ((1 << shift) * 8);

    return n ? n : 1;
}


static inline void
hlv_slab_unlink(hlv_slab_page_t *page)
{
    hlv_slab_page_t  *prev;

    prev = hlv_slab_page_prev(page);
    prev->next = page->next;
    page->next->prev = page->prev;
}


/* a full chunk page leaves its slot list and keeps only its type */

static inline void
hlv_slab_unlink_full(hlv_slab_page_t *page, hlv_uint_t type)
{
    hlv_slab_unlink(page);

    // A null next marks a page that is in no list; the freeing code tests for it before it links
    // or unlinks a page.
    page->next = NULL;
    page->prev = type;
}


static inline void
hlv_slab_push(hlv_slab_page_t *slot, hlv_slab_page_t *page, hlv_uint_t type)
{
    page->next = slot->next;
    page->prev = (uintptr_t) slot | type;
    page->next->prev = (uintptr_t) page | type;
    slot->next = page;
}


void
hlv_slab_sizes_init(void)
{
    hlv_uint_t  n;

    hlv_slab_max_size = hlv_pagesize / 2;
    hlv_slab_exact_size = hlv_pagesize / HLV_SLAB_WORD_BITS;

    for (n = hlv_slab_exact_size, hlv_slab_exact_shift = 0;
         n >>= 1;
         hlv_slab_exact_shift++)
    {
        /* void */
    }
}


/*
 * The smallest page-aligned zone that holds the header, the slot and
 * statistics tables, and pages usable pages with their descriptors.
 */

size_t
hlv_slab_min_size(size_t min_shift, hlv_uint_t pages)
{
    size_t  n;

    n = hlv_pagesize_shift - min_shift;

    return hlv_align(sizeof(hlv_slab_pool_t)
                     + n * (sizeof(hlv_slab_page_t) + sizeof(hlv_slab_stat_t))
                     + pages * sizeof(hlv_slab_page_t), hlv_pagesize)
           + pages * hlv_pagesize;
}


/* the chunk shift of a block no larger than the largest chunk */
static hlv_uint_t
hlv_slab_shift(size_t min_shift, size_t size)
{
    size_t      s;
    hlv_uint_t  shift;

    if (size <= ((size_t) 1 << min_shift)) {
        return min_shift;
    }

    // Rounds up to a power of two. Size 100 starts from 99, which halves to a nonzero value six
    // times, so shift ends at 7 and the chunk is 128 bytes; starting from size - 1 keeps 128
    // itself at 7.
    shift = 1;
    for (s = size - 1; s >>= 1; shift++) { /* void */ }

    return shift;
}


hlv_uint_t
hlv_slab_pages_for(size_t min_shift, const size_t *sizes, hlv_uint_t n)
{
    hlv_uint_t  i, pages, classes;

    pages = 0;
    classes = 0;

    for (i = 0; i < n; i++) {
        if (sizes[i] > hlv_slab_max_size) {
            pages += (hlv_uint_t) ((sizes[i] + hlv_pagesize - 1)
                                   >> hlv_pagesize_shift);
            continue;
        }

        // One page is counted for a chunk size however many entries share it: with 4096-byte
        // pages, sizes 100 and 120 share a page and 5000 takes two, 3 in all.
        classes |= (hlv_uint_t) 1 << hlv_slab_shift(min_shift, sizes[i]);
    }

    return pages + (hlv_uint_t) __builtin_popcountl(classes);
}


void
hlv_slab_init(hlv_slab_pool_t *pool)
{
    u_char           *p;
    size_t            size;
    hlv_uint_t        i, n, pages;
    hlv_slab_page_t  *slots, *page;

    // The caller must have set min_shift and end; the mutex is not prepared here.
    pool->min_size = (size_t) 1 << pool->min_shift;

    slots = hlv_slab_slots(pool);

    p = (u_char *) slots;
    size = pool->end - p;

    n = hlv_pagesize_shift - pool->min_shift;

    for (i = 0; i < n; i++) {
        /* only "next" is used in list head */
        slots[i].slab = 0;
        slots[i].next = &slots[i];
        slots[i].prev = 0;
    }

    p += n * sizeof(hlv_slab_page_t);

    pool->stats = (hlv_slab_stat_t *) p;
    hlv_memzero(pool->stats, n * sizeof(hlv_slab_stat_t));

    p += n * sizeof(hlv_slab_stat_t);

    size -= n * (sizeof(hlv_slab_page_t) + sizeof(hlv_slab_stat_t));

    // A first estimate: a page costs its own size plus a descriptor. Aligning start can then eat
    // into the space, so the count is lowered below to what really fits.
    pages = (hlv_uint_t) (size / (hlv_pagesize + sizeof(hlv_slab_page_t)));

    pool->pages = (hlv_slab_page_t *) p;
    hlv_memzero(pool->pages, pages * sizeof(hlv_slab_page_t));

    pool->start = hlv_align_ptr(p + pages * sizeof(hlv_slab_page_t),
                                hlv_pagesize);

    /* a partial page at the end is not used */

    n = (hlv_uint_t) (pool->end - pool->start) / hlv_pagesize;

    if (n < pages) {
        pages = n;
    }

    page = pool->pages;

    pool->free.slab = 0;
    pool->free.next = page;
    pool->free.prev = 0;

    page->slab = pages;
    page->next = &pool->free;
    page->prev = (uintptr_t) &pool->free;

    // The last page of a free run points back at the first, which lets hlv_slab_free_pages find
    // the head of a run that ends just before the page it frees. A one-page run is its own last
    // page and needs its prev as the list link.
    if (pages > 1) {
        page[pages - 1].prev = (uintptr_t) page;
    }

    pool->last = pool->pages + pages;
    pool->pfree = pages;

    pool->log_nomem = 1;
    pool->log_ctx = &pool->zero;
    pool->zero = '\0';
}


void *
hlv_slab_alloc(hlv_slab_pool_t *pool, size_t size)
{
    void  *p;

    // The mutex is not recursive: a caller that already holds it would wait for itself here and
    // must use the _locked call.
    hlv_shmtx_lock(&pool->mutex);

    p = hlv_slab_alloc_locked(pool, size);

    hlv_shmtx_unlock(&pool->mutex);

    return p;
}


void *
hlv_slab_alloc_locked(hlv_slab_pool_t *pool, size_t size)
{
    uintptr_t         p, m, mask, *bitmap;
    hlv_uint_t        i, n, slot, shift, map;
    hlv_slab_page_t  *page, *slots;

    if (size > hlv_slab_max_size) {

        page = hlv_slab_alloc_pages(pool, (size >> hlv_pagesize_shift)
                                          + ((size % hlv_pagesize) ? 1 : 0));
        if (page == NULL) {
            return NULL;
        }

        return (void *) hlv_slab_page_addr(pool, page);
    }

    shift = hlv_slab_shift(pool->min_shift, size);
    slot = shift - pool->min_shift;

    pool->stats[slot].reqs++;

    slots = hlv_slab_slots(pool);
    page = slots[slot].next;

    // An empty slot head points at itself, so its next equals it; a real page's next is another
    // page or the head.
    if (page->next != page) {

        if (shift < hlv_slab_exact_shift) {

            bitmap = (uintptr_t *) hlv_slab_page_addr(pool, page);

            map = (hlv_pagesize >> shift) / HLV_SLAB_WORD_BITS;

            for (n = 0; n < map; n++) {

                if (bitmap[n] == HLV_SLAB_BUSY) {
                    continue;
                }

                for (m = 1, i = 0; m; m <<= 1, i++) {
                    if (bitmap[n] & m) {
                        continue;
                    }

                    bitmap[n] |= m;

                    // Bit i of word n stands for chunk n * 64 + i, counted from the page start,
                    // where the bitmap lies: n = 1, i = 2 and 8-byte chunks give offset 66 * 8 =
                    // 528.
                    p = (uintptr_t) bitmap
                        + ((n * HLV_SLAB_WORD_BITS + i) << shift);

                    pool->stats[slot].used++;

                    if (bitmap[n] == HLV_SLAB_BUSY) {
                        // The words before n were found full by the search, so checking the later
                        // ones is enough to tell that the page is full.
                        for (n = n + 1; n < map; n++) {
                            if (bitmap[n] != HLV_SLAB_BUSY) {
                                return (void *) p;
                            }
                        }

                        hlv_slab_unlink_full(page, HLV_SLAB_SMALL);
                    }

                    return (void *) p;
                }
            }

        } else if (shift == hlv_slab_exact_shift) {

            // With this chunk size a page has as many chunks as slab has bits, so slab itself is
            // the map and takes no space from the page.
            for (m = 1, i = 0; m; m <<= 1, i++) {
                if (page->slab & m) {
                    continue;
                }

                page->slab |= m;

                if (page->slab == HLV_SLAB_BUSY) {
                    hlv_slab_unlink_full(page, HLV_SLAB_EXACT);
                }

                pool->stats[slot].used++;

                return (void *) (hlv_slab_page_addr(pool, page) + (i << shift));
            }

        } else { /* shift > hlv_slab_exact_shift */

            // One bit per chunk, moved to the upper half: 1024-byte chunks on a 4096-byte page
            // give 0xf shifted by 32, or 0x0000000f00000000.
            mask = ((uintptr_t) 1 << (hlv_pagesize >> shift)) - 1;
            mask <<= HLV_SLAB_MAP_SHIFT;

            for (m = (uintptr_t) 1 << HLV_SLAB_MAP_SHIFT, i = 0;
                 m & mask;
                 m <<= 1, i++)
            {
                if (page->slab & m) {
                    continue;
                }

                page->slab |= m;

                if ((page->slab & HLV_SLAB_MAP_MASK) == mask) {
                    hlv_slab_unlink_full(page, HLV_SLAB_BIG);
                }

                pool->stats[slot].used++;

                return (void *) (hlv_slab_page_addr(pool, page) + (i << shift));
            }
        }

        // Full pages leave their list, so a listed page without a free chunk means the pool's data
        // is inconsistent. After logging it, a fresh page is tried.
        hlv_slab_error(pool, HLV_LOG_ALERT, "hlv_slab_alloc(): page is busy");
        hlv_debug_point();
    }

    page = hlv_slab_alloc_pages(pool, 1);

    if (page == NULL) {
        pool->stats[slot].fails++;
        return NULL;
    }

    if (shift < hlv_slab_exact_shift) {
        bitmap = (uintptr_t *) hlv_slab_page_addr(pool, page);

        /* the bitmap chunks and the one returned are taken */

        n = hlv_slab_bitmap_chunks(shift);

        // Marks n + 1 chunks as used. For 8-byte chunks on a 4096-byte page n is 8, so the loop
        // writes no full word and word 0 then gets 0x1ff, nine bits.
        for (i = 0; i < (n + 1) / HLV_SLAB_WORD_BITS; i++) {
            bitmap[i] = HLV_SLAB_BUSY;
        }

        m = ((uintptr_t) 1 << ((n + 1) % HLV_SLAB_WORD_BITS)) - 1;
        bitmap[i] = m;

        map = (hlv_pagesize >> shift) / HLV_SLAB_WORD_BITS;

        for (i = i + 1; i < map; i++) {
            bitmap[i] = 0;
        }

        page->slab = shift;
        hlv_slab_push(&slots[slot], page, HLV_SLAB_SMALL);

        pool->stats[slot].total += (hlv_pagesize >> shift) - n;
        pool->stats[slot].used++;

        return (void *) ((uintptr_t) bitmap + (n << shift));
    }

    if (shift == hlv_slab_exact_shift) {
        page->slab = 1;
        hlv_slab_push(&slots[slot], page, HLV_SLAB_EXACT);

        pool->stats[slot].total += HLV_SLAB_WORD_BITS;

    } else { /* shift > hlv_slab_exact_shift */
        // Chunk 0 is the one returned: 2048-byte chunks store 0x10000000b, bit 32 for the chunk
        // and 11 for the shift.
        page->slab = ((uintptr_t) 1 << HLV_SLAB_MAP_SHIFT) | shift;
        hlv_slab_push(&slots[slot], page, HLV_SLAB_BIG);

        pool->stats[slot].total += hlv_pagesize >> shift;
    }

    pool->stats[slot].used++;

    return (void *) hlv_slab_page_addr(pool, page);
}


void *
hlv_slab_calloc(hlv_slab_pool_t *pool, size_t size)
{
    void  *p;

    hlv_shmtx_lock(&pool->mutex);

    p = hlv_slab_calloc_locked(pool, size);

    hlv_shmtx_unlock(&pool->mutex);

    return p;
}


void *
hlv_slab_calloc_locked(hlv_slab_pool_t *pool, size_t size)
{
    void  *p;

    p = hlv_slab_alloc_locked(pool, size);
    if (p) {
        // Clears size bytes, not the whole chunk: for 100 bytes the last 28 of a 128-byte chunk
        // keep their old content.
        hlv_memzero(p, size);
    }

    return p;
}


void
hlv_slab_free(hlv_slab_pool_t *pool, void *p)
{
    hlv_shmtx_lock(&pool->mutex);

    hlv_slab_free_locked(pool, p);

    hlv_shmtx_unlock(&pool->mutex);
}


void
hlv_slab_free_locked(hlv_slab_pool_t *pool, void *p)
{
    size_t            size;
    uintptr_t         slab, m, *bitmap;
    hlv_uint_t        i, n, k, type, slot, shift, map;
    hlv_slab_page_t  *slots, *page;

    /*
     * Only whole pages that have a descriptor belong to the pool: a pointer
     * into the partial page at the end would index past the descriptors.
     */

    if ((u_char *) p < pool->start
        || (u_char *) p >= pool->start
                           + ((size_t) (pool->last - pool->pages)
                              << hlv_pagesize_shift))
    {
        hlv_slab_error(pool, HLV_LOG_ALERT, "hlv_slab_free(): outside of pool");
        return;
    }

    n = ((u_char *) p - pool->start) >> hlv_pagesize_shift;
    page = &pool->pages[n];
    slab = page->slab;
    type = hlv_slab_page_type(page);

    slots = hlv_slab_slots(pool);

    switch (type) {

    case HLV_SLAB_SMALL:

        shift = slab & HLV_SLAB_SHIFT_MASK;
        size = (size_t) 1 << shift;

        if ((uintptr_t) p & (size - 1)) {
            goto wrong_chunk;
        }

        n = ((uintptr_t) p & (hlv_pagesize - 1)) >> shift;
        k = hlv_slab_bitmap_chunks(shift);

        /* the page's own bitmap is never handed out */

        if (n < k) {
            goto wrong_chunk;
        }

        m = (uintptr_t) 1 << (n % HLV_SLAB_WORD_BITS);
        n /= HLV_SLAB_WORD_BITS;
        bitmap = (uintptr_t *) ((uintptr_t) p & ~((uintptr_t) hlv_pagesize - 1));

        if (!(bitmap[n] & m)) {
            goto chunk_already_free;
        }

        slot = shift - pool->min_shift;

        // A page without a next was full and unlinked; now that a chunk comes free it goes back to
        // its slot, where allocations look.
        if (page->next == NULL) {
            hlv_slab_push(&slots[slot], page, HLV_SLAB_SMALL);
        }

        bitmap[n] &= ~m;

        pool->stats[slot].used--;

        /* bits below k are the bitmap chunks: still in use is k and above */

        if (bitmap[k / HLV_SLAB_WORD_BITS]
            & ~(((uintptr_t) 1 << (k % HLV_SLAB_WORD_BITS)) - 1))
        {
            return;
        }

        map = (hlv_pagesize >> shift) / HLV_SLAB_WORD_BITS;

        for (i = k / HLV_SLAB_WORD_BITS + 1; i < map; i++) {
            if (bitmap[i]) {
                return;
            }
        }

        hlv_slab_free_pages(pool, page, 1);

        pool->stats[slot].total -= (hlv_pagesize >> shift) - k;

        return;

    case HLV_SLAB_EXACT:

        m = (uintptr_t) 1
            << (((uintptr_t) p & (hlv_pagesize - 1)) >> hlv_slab_exact_shift);
        size = hlv_slab_exact_size;

        if ((uintptr_t) p & (size - 1)) {
            goto wrong_chunk;
        }

        if (!(slab & m)) {
            goto chunk_already_free;
        }

        slot = hlv_slab_exact_shift - pool->min_shift;

        // slab is the value from before the bit is cleared, so this tells whether the page was
        // full and out of its list.
        if (slab == HLV_SLAB_BUSY) {
            hlv_slab_push(&slots[slot], page, HLV_SLAB_EXACT);
        }

        page->slab &= ~m;

        pool->stats[slot].used--;

        if (page->slab) {
            return;
        }

        hlv_slab_free_pages(pool, page, 1);

        pool->stats[slot].total -= HLV_SLAB_WORD_BITS;

        return;

    case HLV_SLAB_BIG:

        shift = slab & HLV_SLAB_SHIFT_MASK;
        size = (size_t) 1 << shift;

        if ((uintptr_t) p & (size - 1)) {
            goto wrong_chunk;
        }

        m = (uintptr_t) 1 << ((((uintptr_t) p & (hlv_pagesize - 1)) >> shift)
                              + HLV_SLAB_MAP_SHIFT);

        if (!(slab & m)) {
            goto chunk_already_free;
        }

        slot = shift - pool->min_shift;

        if (page->next == NULL) {
            hlv_slab_push(&slots[slot], page, HLV_SLAB_BIG);
        }

        page->slab &= ~m;

        pool->stats[slot].used--;

        if (page->slab & HLV_SLAB_MAP_MASK) {
            return;
        }

        hlv_slab_free_pages(pool, page, 1);

        pool->stats[slot].total -= hlv_pagesize >> shift;

        return;

    default: /* HLV_SLAB_PAGE */

        if ((uintptr_t) p & (hlv_pagesize - 1)) {
            goto wrong_chunk;
        }

        if (!(slab & HLV_SLAB_PAGE_START)) {
            hlv_slab_error(pool, HLV_LOG_ALERT,
                           "hlv_slab_free(): page is already free");
            return;
        }

        // All ones has the start bit too, so this case passes the test above: p points at a page
        // of a run other than its first.
        if (slab == HLV_SLAB_PAGE_BUSY) {
            hlv_slab_error(pool, HLV_LOG_ALERT,
                           "hlv_slab_free(): pointer to wrong page");
            return;
        }

        hlv_slab_free_pages(pool, page, slab & ~HLV_SLAB_PAGE_START);

        return;
    }

wrong_chunk:

    hlv_slab_error(pool, HLV_LOG_ALERT, "hlv_slab_free(): pointer to wrong chunk");

    return;

chunk_already_free:

    hlv_slab_error(pool, HLV_LOG_ALERT, "hlv_slab_free(): chunk is already free");
}


static hlv_slab_page_t *
hlv_slab_alloc_pages(hlv_slab_pool_t *pool, hlv_uint_t pages)
{
    hlv_slab_page_t  *page, *p, *rest;

    // First fit: the list holds one entry per free run, its head, whose slab is the run's length.
    for (page = pool->free.next; page != &pool->free; page = page->next) {

        if (page->slab < pages) {
            continue;
        }

        if (page->slab > pages) {

            /* the remainder takes the run's place in the free list */

            rest = &page[pages];

            // Must come before the writes to rest: when one page is left over, page[page->slab -
            // 1] is rest itself, and its prev must end up as the list link. For a run of 10 and a
            // request for 3, page[9] points at page[3], which gets length 7.
            page[page->slab - 1].prev = (uintptr_t) rest;

            rest->slab = page->slab - pages;
            rest->next = page->next;
            rest->prev = page->prev;

            p = hlv_slab_page_prev(page);
            p->next = rest;
            page->next->prev = (uintptr_t) rest;

        } else {
            hlv_slab_unlink(page);
        }

        page->slab = pages | HLV_SLAB_PAGE_START;
        page->next = NULL;
        page->prev = HLV_SLAB_PAGE;

        pool->pfree -= pages;

        for (p = page + 1; p < page + pages; p++) {
            p->slab = HLV_SLAB_PAGE_BUSY;
            p->next = NULL;
            p->prev = HLV_SLAB_PAGE;
        }

        return page;
    }

    if (pool->log_nomem) {
        hlv_slab_error(pool, HLV_LOG_CRIT, "hlv_slab_alloc() failed: no memory");
    }

    return NULL;
}


static void
hlv_slab_free_pages(hlv_slab_pool_t *pool, hlv_slab_page_t *page,
    hlv_uint_t pages)
{
    hlv_slab_page_t  *join;

    pool->pfree += pages;

    // From here pages is the offset of the run's last page from its head, not a count: three pages
    // leave slab at 3 and pages at 2.
    page->slab = pages--;

    if (pages) {
        hlv_memzero(&page[1], pages * sizeof(hlv_slab_page_t));
    }

    if (page->next) {
        hlv_slab_unlink(page);
    }

    join = page + page->slab;

    if (join < pool->last) {

        // A busy whole run has type HLV_SLAB_PAGE as well but a null next, so both tests are
        // needed to know that the run is in the free list.
        if (hlv_slab_page_type(join) == HLV_SLAB_PAGE && join->next != NULL) {

            /* the run that follows is free */

            pages += join->slab;
            page->slab += join->slab;

            hlv_slab_unlink(join);

            join->slab = HLV_SLAB_PAGE_FREE;
            join->next = NULL;
            join->prev = HLV_SLAB_PAGE;
        }
    }

    if (page > pool->pages) {
        join = page - 1;

        if (hlv_slab_page_type(join) == HLV_SLAB_PAGE) {

            if (join->slab == HLV_SLAB_PAGE_FREE) {
                /* the last page of a longer run points at its head */
                join = hlv_slab_page_prev(join);
            }

            if (join != NULL && join->next != NULL) {

                /* the run that precedes is free */

                pages += join->slab;
                join->slab += page->slab;

                hlv_slab_unlink(join);

                // This has to follow the unlink: if the preceding run has one page, page[-1] is
                // join itself and its prev was still the list link.
                page[-1].prev = HLV_SLAB_PAGE;

                page->slab = HLV_SLAB_PAGE_FREE;
                page->next = NULL;
                page->prev = HLV_SLAB_PAGE;

                page = join;
            }
        }
    }

    // Sets the back pointer of the merged run: 4 free pages before 3 freed ones give offset 2 + 4
    // = 6, the last of 7.
    if (pages) {
        page[pages].prev = (uintptr_t) page;
    }

    page->prev = (uintptr_t) &pool->free;
    page->next = pool->free.next;

    page->next->prev = (uintptr_t) page;

    pool->free.next = page;
}


static void
hlv_slab_error(hlv_slab_pool_t *pool, hlv_uint_t level, const char *text)
{
    hlv_log_error(level, hlv_cycle->log, 0, "%s%s", text, pool->log_ctx);
}
