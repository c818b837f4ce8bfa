/*
 * Drives the slab allocator on a real shared mapping and then reads the pool's own page table,
 * free list and slot statistics to see that they agree. make() builds a fresh zone for the page
 * size chosen by set_pagesize(), so a change of page size must come before it. Log output goes
 * through capture() into log_lines, which lets tests require an exact message or silence. Most
 * scenarios end by freeing what they took and asking pool_is_whole() whether the pool is back in
 * its first state. A random model, forked workers and a plain mapping test close the set.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hlv_test_fork.h"

namespace {

// Global because the log writer is a plain function that knows nothing of the fixture. A forked
// child fills its own copy, so the parent sees just the lines it logged itself.
std::vector<std::string>  log_lines;

// Copies the text by length, so buf needs no terminating zero and may be reused by the logger
// after the call.
void
capture(hlv_log_t *, hlv_uint_t, u_char *buf, size_t len)
{
    log_lines.emplace_back((char *) buf, len);
}


// A stretch of free pages: the index of its first page in pool->pages and its length in pages.
struct FreeRun {
    size_t  first;
    size_t  len;
    bool operator==(const FreeRun &o) const { return first == o.first && len == o.len; }
};


/* a zone as the cycle makes it: mapping, pool header, mutex, layout */
struct SlabTest : ::testing::Test {
    hlv_log_t         log{};
    hlv_cycle_t       cycle{};
    hlv_shm_t         shm{};
    // Null while no zone is mapped; unmap() relies on that.
    hlv_slab_pool_t  *pool = nullptr;
    hlv_uint_t        saved_pagesize = 0, saved_shift = 0, saved_stderr = 0;
    size_t            npages = 0;
    // Set as the pool's log_ctx and expected at the end of the allocator's messages, so the tests
    // can match whole line ends.
    u_char            ctx[32] = " in zone \"test\"";

    void SetUp() override
    {
        saved_pagesize = hlv_pagesize;
        saved_shift = hlv_pagesize_shift;
        saved_stderr = hlv_use_stderr;
        hlv_use_stderr = 0;

        hlv_time_init();

        // The most verbose level, so that an alert or crit message is not filtered out before it
        // reaches capture().
        log.log_level = HLV_LOG_DEBUG;
        log.writer = capture;
        cycle.log = &log;
        hlv_cycle = &cycle;
        log_lines.clear();

        // Fixes the page size whatever the machine uses, since the offsets and page counts in the
        // tests are worked out for 4096.
        set_pagesize(4096);
    }

    void TearDown() override
    {
        unmap();
        hlv_pagesize = saved_pagesize;
        hlv_pagesize_shift = saved_shift;
        // The slab size limits are derived from hlv_pagesize, so they are computed again once the
        // old value is back; otherwise later tests would run with limits of another page size.
        hlv_slab_sizes_init();
        hlv_use_stderr = saved_stderr;
    }

    void set_pagesize(hlv_uint_t p)
    {
        hlv_pagesize = p;
        // Counts how often p can be halved before it reaches zero, which is the base-two logarithm
        // for a power of two: 4096 gives 12 and 65536 gives 16.
        for (hlv_pagesize_shift = 0; (p >>= 1); hlv_pagesize_shift++) { }
        hlv_slab_sizes_init();
    }

    // Destroys the mutex while its memory is still mapped. Clearing pool makes a second call do
    // nothing, so both make() and TearDown() can call it freely.
    void unmap()
    {
        if (pool) {
            hlv_shmtx_destroy(&pool->mutex);
            hlv_shm_free(&shm);
            pool = nullptr;
        }
    }

    // Replaces any earlier zone, so a test may call it in a loop. The header fields and the mutex
    // are set up first and hlv_slab_init() then lays out the slots, statistics and page table
    // behind the header. Pointers into the old zone are dead after the call.
    void make(size_t size)
    {
        unmap();
        shm.size = size;
        shm.log = &log;
        ASSERT_EQ(hlv_shm_alloc(&shm), HLV_OK);

        pool = (hlv_slab_pool_t *) shm.addr;
        pool->end = shm.addr + size;
        // Makes the smallest chunk 1 << 3 = 8 bytes. The "- 3" in the slot computations of the
        // tests is this same value.
        pool->min_shift = 3;
        pool->addr = shm.addr;
        ASSERT_EQ(hlv_shmtx_create(&pool->mutex, &pool->lock, NULL), HLV_OK);
        hlv_slab_init(pool);

        pool->log_ctx = ctx;
        // The page table has one entry per usable page, so its length is the page count of the
        // zone.
        npages = pool->last - pool->pages;
    }

    // One slot for each power of two from 8 bytes to half a page: 12 - 3 = 9 slots with 4096-byte
    // pages, 13 with 65536.
    size_t nslots() { return hlv_pagesize_shift - pool->min_shift; }

    // The list heads, one per slot, start right behind the pool header. A head whose next points
    // to itself is an empty list.
    hlv_slab_page_t *slots() { return (hlv_slab_page_t *) (pool + 1); }

    size_t page_of(void *p)
    {
        // Gives the same index for any address within a page: start + 5000 is in page 1. The
        // pointer must not lie below start.
        return ((u_char *) p - pool->start) >> hlv_pagesize_shift;
    }

    /* the free runs as the list links them; checks the links on the way */
    std::vector<FreeRun> runs()
    {
        std::vector<FreeRun>  v;
        hlv_slab_page_t  *prev = &pool->free;

        for (hlv_slab_page_t *page = pool->free.next; page != &pool->free;
             prev = page, page = page->next)
        {
            EXPECT_GE(page, pool->pages);
            EXPECT_LT(page, pool->last);
            // EXPECT does not stop the function, so the walk has to leave before it follows a link
            // that points out of the table.
            if (page < pool->pages || page >= pool->last) {
                break;
            }
            // The low two bits of prev carry the page type and are zero for a free page. They are
            // masked off before prev is compared as a pointer.
            EXPECT_EQ(page->prev & 3, 0u);
            EXPECT_EQ((hlv_slab_page_t *) (page->prev & ~(uintptr_t) 3), prev);
            // In the first page of a free run, slab holds the length of the run in pages.
            EXPECT_GE(page->slab, 1u);
            v.push_back({(size_t) (page - pool->pages), (size_t) page->slab});
            // There can be no more runs than pages, so a longer list must be going in circles.
            if (v.size() > npages) {
                ADD_FAILURE() << "free list loops";
                break;
            }
        }

        return v;
    }

    // The list order depends on the order of frees and splits, so runs are sorted by position
    // before neighbours are compared.
    std::vector<FreeRun> sorted_runs()
    {
        std::vector<FreeRun> v = runs();
        std::sort(v.begin(), v.end(),
                  [](const FreeRun &a, const FreeRun &b) { return a.first < b.first; });
        return v;
    }

    /* free runs are disjoint, never adjacent, and add up to pfree */
    void check_free_runs()
    {
        std::vector<FreeRun>  v = sorted_runs();
        size_t            sum = 0;

        for (size_t i = 0; i < v.size(); i++) {
            sum += v[i].len;
            ASSERT_LE(v[i].first + v[i].len, npages);
            // The last page of a longer run points back to its first, which is how a free of the
            // page behind it can find the run and merge. For the run {5, 2}, pages[6].prev must be
            // the address of pages[5].
            if (v[i].len > 1) {
                EXPECT_EQ(pool->pages[v[i].first + v[i].len - 1].prev,
                          (uintptr_t) &pool->pages[v[i].first]);
            }
            if (i > 0) {
                // Strictly less, because equality would mean two touching runs: {0, 4} and {5, 2}
                // pass, with page 4 in use between them, while {0, 4} and {4, 3} would not.
                EXPECT_LT(v[i - 1].first + v[i - 1].len, v[i].first)
                    << "runs not merged";
            }
        }

        EXPECT_EQ(sum, pool->pfree);
    }

    std::vector<hlv_slab_stat_t> stats()
    {
        return std::vector<hlv_slab_stat_t>(pool->stats, pool->stats + nslots());
    }

    /* chunks a page of this slot hands out */
    size_t per_page(size_t slot)
    {
        size_t shift = slot + pool->min_shift;
        size_t chunks = hlv_pagesize >> shift;

        // Chunks below the exact size keep their bitmap at the start of the page, one bit per
        // chunk, and the chunks it covers are never handed out. With 4096-byte pages, 8-byte
        // chunks give 512 / 64 = 8 lost and 504 left; 32-byte chunks give 128 / 256 = 0, raised to
        // 1, so 127 are left.
        if (shift < hlv_slab_exact_shift) {
            size_t k = chunks / ((1 << shift) * 8);
            return chunks - (k ? k : 1);
        }

        return chunks;
    }

    bool pool_is_whole()
    {
        std::vector<FreeRun> v = runs();

        // Whole means one free run over all pages, and in the loop below no chunk in use, no page
        // counted for a slot and an empty list in each slot.
        bool clean = v.size() == 1 && v[0].first == 0 && v[0].len == npages
                     && pool->pfree == npages;

        for (size_t i = 0; i < nslots(); i++) {
            clean = clean && pool->stats[i].used == 0 && pool->stats[i].total == 0
                    && slots()[i].next == &slots()[i];
        }

        return clean;
    }

    std::string last_line()
    {
        return log_lines.empty() ? "" : log_lines.back();
    }
};


// The model's own rounding to a size class: the next power of two, but at least 8, so 0 gives 8, 9
// gives 16 and 64 stays 64. It knows no upper limit, so it suits only sizes up to
// hlv_slab_max_size.
size_t
chunk_of(size_t size)
{
    size_t c = 8;

    while (c < size) {
        c <<= 1;
    }

    return c;
}


TEST_F(SlabTest, SizeConstantsFollowPageSize)
{
    // The largest chunk is half a page. The exact size is the one whose chunks in a page number
    // 64, as many as a 64-bit slab word has bits: 4096 / 64 = 64 and 65536 / 64 = 1024.
    EXPECT_EQ(hlv_slab_max_size, 2048u);
    EXPECT_EQ(hlv_slab_exact_size, 64u);
    EXPECT_EQ(hlv_slab_exact_shift, 6u);

    set_pagesize(65536);
    EXPECT_EQ(hlv_slab_max_size, 32768u);
    EXPECT_EQ(hlv_slab_exact_size, 1024u);
    EXPECT_EQ(hlv_slab_exact_shift, 10u);
}


TEST_F(SlabTest, LayoutUsesOnlyWholePages)
{
    // One zone of whole pages and three with a tail of 100, 4095 or 1 byte, which must not be
    // counted as a page.
    size_t sizes[] = { 64 * 4096, 64 * 4096 + 100, 64 * 4096 + 4095, 10 * 4096 + 1 };

    for (size_t size : sizes) {
        make(size);

        EXPECT_EQ(pool->min_size, 8u);
        EXPECT_EQ((uintptr_t) pool->start % 4096, 0u);
        // The 9 is the number of slots with 4096-byte pages. Slot heads, statistics and page table
        // follow the header without gaps.
        EXPECT_EQ((u_char *) pool->stats,
                  (u_char *) pool + sizeof(hlv_slab_pool_t)
                  + 9 * sizeof(hlv_slab_page_t));
        EXPECT_EQ((u_char *) pool->pages,
                  (u_char *) pool->stats + 9 * sizeof(hlv_slab_stat_t));
        EXPECT_GE(pool->start, (u_char *) pool->last);
        EXPECT_LE(pool->start + npages * 4096, pool->end);
        // One more page would run past the end, so together with the line above this pins npages
        // to the largest count that fits.
        EXPECT_GT(pool->start + (npages + 1) * 4096, pool->end) << size;
        EXPECT_EQ(pool->log_nomem, 1u);
        EXPECT_TRUE(pool_is_whole());

        /* every page can be had, the last one ends inside the zone */
        std::vector<void *> got;
        for (size_t i = 0; i < npages; i++) {
            got.push_back(hlv_slab_alloc(pool, 4096));
            ASSERT_NE(got.back(), nullptr);
        }
        EXPECT_EQ(pool->pfree, 0u);
        EXPECT_LE((u_char *) got.back() + 4096, pool->end);
        for (void *p : got) {
            hlv_slab_free(pool, p);
        }
        EXPECT_TRUE(pool_is_whole());
    }

    EXPECT_TRUE(log_lines.empty());
}


/* the zone said to be big enough for a set of blocks holds them, and a page
 * less does not */
TEST_F(SlabTest, PagesForASetOfBlocks)
{
    // Blocks of one class share a page, so 120 and 128 need one, while 25 goes to the 32-byte
    // class and adds a second. Sizes above 2048 take whole pages of their own: 9000 needs three,
    // which with the page for 120 makes four.
    struct {
        std::vector<size_t>  sizes;
        hlv_uint_t           pages;
    } cases[] = {
        { { 1 }, 1 },
        { { 120, 128 }, 1 },
        { { 120, 25, 128 }, 2 },
        { { 8, 16, 64, 128 }, 4 },
        { { 2048, 2049 }, 2 },
        { { 120, 9000 }, 4 },
    };

    for (auto &c : cases) {
        hlv_uint_t  n = (hlv_uint_t) c.sizes.size();

        SCOPED_TRACE(c.pages);
        // The first argument is the minimum shift and matches the min_shift that make() sets.
        ASSERT_EQ(hlv_slab_pages_for(3, c.sizes.data(), n), c.pages);

        make(hlv_slab_min_size(3, c.pages));
        EXPECT_EQ(npages, c.pages);
        for (size_t size : c.sizes) {
            EXPECT_NE(hlv_slab_alloc(pool, size), nullptr) << size;
        }

        make(hlv_slab_min_size(3, c.pages) - 4096);
        // The failure is expected here, so the message about missing memory is turned off.
        pool->log_nomem = 0;
        bool all = true;
        for (size_t size : c.sizes) {
            // Once one allocation has failed, the short circuit skips the rest; a single failure
            // is enough to show that the set does not fit.
            all = all && hlv_slab_alloc(pool, size) != nullptr;
        }
        EXPECT_FALSE(all);
    }
}


TEST_F(SlabTest, SizeClassesAndFirstChunkOffsets)
{
    // The offset is the space taken by a bitmap inside the page, in whole chunks. For 8-byte
    // chunks 512 bits fill 64 bytes, for 16-byte chunks 256 bits fill 32, and for 32-byte chunks
    // 128 bits need 16 bytes but cost one full chunk of 32. From 64 bytes up the bits live in the
    // page's table entry and the first chunk is at 0.
    struct {
        size_t  size;
        size_t  chunk;     /* 0: whole pages */
        size_t  pages;
        size_t  offset;    /* of the first chunk in a fresh page */
    } cases[] = {
        { 0,    8,    1, 64 },
        { 1,    8,    1, 64 },
        { 8,    8,    1, 64 },
        { 9,    16,   1, 32 },
        { 17,   32,   1, 32 },
        { 33,   64,   1, 0 },
        { 64,   64,   1, 0 },
        { 65,   128,  1, 0 },
        { 2047, 2048, 1, 0 },
        { 2048, 2048, 1, 0 },
        { 2049, 0,    1, 0 },
        { 4096, 0,    1, 0 },
        { 4097, 0,    2, 0 },
        { 3 * 4096, 0, 3, 0 },
        { 3 * 4096 + 1, 0, 4, 0 },
    };

    for (auto &c : cases) {
        // A new zone per case, so the block is sure to be the first one in an untouched page.
        make(32 * 4096);
        size_t before = pool->pfree;

        u_char *p = (u_char *) hlv_slab_alloc(pool, c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(before - pool->pfree, c.pages) << c.size;
        EXPECT_EQ((size_t) (p - pool->start) % 4096, c.offset) << c.size;

        // Requests above the largest chunk bypass the slots, so no slot may have counted them.
        if (c.chunk == 0) {
            for (size_t i = 0; i < nslots(); i++) {
                EXPECT_EQ(pool->stats[i].reqs, 0u);
            }
            hlv_slab_free(pool, p);
            EXPECT_TRUE(pool_is_whole()) << c.size;
            continue;
        }

        // The number of trailing zero bits is the shift of the chunk size: 128 is 1 << 7, which is
        // slot 4.
        size_t slot = __builtin_ctzl(c.chunk) - 3;
        EXPECT_EQ(pool->stats[slot].reqs, 1u) << c.size;
        EXPECT_EQ(pool->stats[slot].used, 1u) << c.size;
        // total counts the chunks the page can hand out, without those under the bitmap.
        EXPECT_EQ(pool->stats[slot].total, per_page(slot)) << c.size;

        /* the next chunk follows in the same page */
        u_char *q = (u_char *) hlv_slab_alloc(pool, c.size);
        EXPECT_EQ(q, p + c.chunk) << c.size;
        EXPECT_EQ(pool->pfree, before - 1);

        hlv_slab_free(pool, q);
        hlv_slab_free(pool, p);
        EXPECT_TRUE(pool_is_whole()) << c.size;
    }

    EXPECT_TRUE(log_lines.empty());
}


/* a full page leaves its list; a free in it brings it back first */
TEST_F(SlabTest, FullPagesLeaveAndRejoinTheirList)
{
    for (size_t size : { 8, 16, 64, 128, 2048 }) {
        make(16 * 4096);

        // From 504 chunks for size 8 down to 2 for size 2048, so the loop below fills exactly one
        // page.
        size_t n = per_page(__builtin_ctzl(size) - 3);
        std::vector<u_char *> a;

        for (size_t i = 0; i < n; i++) {
            a.push_back((u_char *) hlv_slab_alloc(pool, size));
            ASSERT_EQ(page_of(a.back()), page_of(a[0])) << size;
        }
        EXPECT_EQ(pool->pfree, npages - 1);

        u_char *other = (u_char *) hlv_slab_alloc(pool, size);
        EXPECT_NE(page_of(other), page_of(a[0])) << size;
        EXPECT_EQ(pool->pfree, npages - 2);

        // The freed chunk is the only hole in the first page, while the page of other still has
        // room. Getting the same address back shows that the first page was put ahead of it.
        hlv_slab_free(pool, a[n / 2]);
        EXPECT_EQ(hlv_slab_alloc(pool, size), a[n / 2]) << size;

        for (u_char *p : a) {
            hlv_slab_free(pool, p);
        }
        hlv_slab_free(pool, other);
        EXPECT_TRUE(pool_is_whole()) << size;
    }

    EXPECT_TRUE(log_lines.empty());
}


TEST_F(SlabTest, PageRunsMergeOnBothSides)
{
    make(8 * 4096 + 2000);
    // The header, the tables and the alignment of start use up the rest, leaving seven of the
    // eight and a half pages.
    ASSERT_EQ(npages, 7u);

    // Pages are cut from the front of the single run: a gets 0, b gets 1 and 2, c gets 3 and d
    // gets 4, with 5 and 6 left over.
    void *a = hlv_slab_alloc(pool, 4096);
    void *b = hlv_slab_alloc(pool, 2 * 4096);
    void *c = hlv_slab_alloc(pool, 4096);
    void *d = hlv_slab_alloc(pool, 4096);
    ASSERT_EQ(page_of(a), 0u);
    ASSERT_EQ(page_of(b), 1u);
    ASSERT_EQ(page_of(c), 3u);
    ASSERT_EQ(page_of(d), 4u);
    EXPECT_EQ(sorted_runs(), (std::vector<FreeRun>{{5, 2}}));

    hlv_slab_free(pool, a);
    hlv_slab_free(pool, c);
    // Pages 0 and 3 touch no other free page, since b still holds 1 and 2 and d holds 4, so they
    // stay runs of one.
    EXPECT_EQ(sorted_runs(), (std::vector<FreeRun>{{0, 1}, {3, 1}, {5, 2}}));
    check_free_runs();

    // b fills the gap between pages 0 and 3, so one free has to merge with the run before and the
    // run behind.
    hlv_slab_free(pool, b);
    EXPECT_EQ(sorted_runs(), (std::vector<FreeRun>{{0, 4}, {5, 2}}));
    check_free_runs();

    /* first fit: a one-page request splits the run at the list head */
    void *e = hlv_slab_alloc(pool, 100);
    EXPECT_EQ(page_of(e), 0u);
    check_free_runs();
    hlv_slab_free(pool, e);

    // Page 4 is the last one in use; freeing it joins {0, 4} and {5, 2} into all seven pages.
    hlv_slab_free(pool, d);
    EXPECT_EQ(sorted_runs(), (std::vector<FreeRun>{{0, 7}}));
    check_free_runs();
    EXPECT_TRUE(pool_is_whole());
    EXPECT_TRUE(log_lines.empty());
}


TEST_F(SlabTest, CallocZeroes)
{
    make(8 * 4096);

    for (size_t size : { 5, 64, 700, 3000, 9000 }) {
        u_char *p = (u_char *) hlv_slab_alloc(pool, size);
        // Dirties the block first, so that zeros found later must come from the calloc call.
        memset(p, 0xa5, size);
        hlv_slab_free(pool, p);

        u_char *q = (u_char *) hlv_slab_calloc(pool, size);
        // Needed for the check below to mean anything: it must be the dirtied block that comes
        // back.
        ASSERT_EQ(q, p);
        EXPECT_EQ(std::count(q, q + size, 0), (long) size) << size;
        hlv_slab_free(pool, q);

        // The locked form leaves locking to its caller. The mutex is not recursive, so the plain
        // form could not be called at this point, and the free has to wait until after the unlock.
        hlv_shmtx_lock(&pool->mutex);
        q = (u_char *) hlv_slab_calloc_locked(pool, size);
        hlv_shmtx_unlock(&pool->mutex);
        EXPECT_EQ(std::count(q, q + size, 0), (long) size) << size;
        hlv_slab_free(pool, q);
    }

    EXPECT_TRUE(pool_is_whole());
}


TEST_F(SlabTest, BadFreesAreLoggedAndChangeNothing)
{
    // The extra 1000 bytes leave a partial page at the end, which is inside the mapping but not
    // part of the pool.
    make(16 * 4096 + 1000);

    u_char *small = (u_char *) hlv_slab_alloc(pool, 16);
    u_char *exact = (u_char *) hlv_slab_alloc(pool, 64);
    u_char *big = (u_char *) hlv_slab_alloc(pool, 512);
    u_char *two = (u_char *) hlv_slab_alloc(pool, 8000);
    u_char *one = (u_char *) hlv_slab_alloc(pool, 4096);
    hlv_slab_free(pool, one);

    /* keep each chunk page in use by a second chunk */
    hlv_slab_alloc(pool, 16);
    hlv_slab_alloc(pool, 64);
    hlv_slab_alloc(pool, 512);

    // These are proper frees; the first three cases repeat them. As a second chunk keeps each page
    // in use, the repeat is caught by the chunk's bit and not by the state of the page.
    hlv_slab_free(pool, small);
    hlv_slab_free(pool, exact);
    hlv_slab_free(pool, big);

    // Rounds down to the start of the page, where the bitmap of the 16-byte chunks lies; small
    // itself is 32 bytes further on.
    u_char *small_page = small - ((small - pool->start) % 4096);

    // Wrong pointers of each kind: freed twice, inside a chunk, over the bitmap, in the second
    // page of a two-page block, in a free page, and just below, in the tail of or beyond the pool.
    // The expected text tells which check must catch it.
    struct {
        void        *p;
        const char  *text;
    } cases[] = {
        { small, "chunk is already free" },
        { exact, "chunk is already free" },
        { big, "chunk is already free" },
        { small + 1, "pointer to wrong chunk" },
        { small + 8, "pointer to wrong chunk" },
        { exact + 32, "pointer to wrong chunk" },
        { big + 256, "pointer to wrong chunk" },
        { small_page, "pointer to wrong chunk" },       /* its bitmap */
        { small_page + 16, "pointer to wrong chunk" },
        { two + 4096, "pointer to wrong page" },
        { two + 100, "pointer to wrong chunk" },
        { one, "page is already free" },
        { pool->start - 1, "outside of pool" },
        { pool->start + npages * 4096, "outside of pool" },   /* partial page */
        { pool->end, "outside of pool" },
        { pool->end + 4096, "outside of pool" },
    };

    for (auto &c : cases) {
        // Takes a full copy of the pool's state before the bad free: page table, page contents,
        // statistics and free list.
        std::vector<hlv_slab_page_t> pages(pool->pages, pool->last);
        std::vector<u_char> data(pool->start, pool->start + npages * 4096);
        std::vector<hlv_slab_stat_t> st = stats();
        hlv_uint_t pfree = pool->pfree;
        std::vector<FreeRun> v = runs();

        log_lines.clear();
        hlv_slab_free(pool, c.p);

        // Exactly one line, so a bad free is reported once and stops there.
        ASSERT_EQ(log_lines.size(), 1u) << c.text;
        EXPECT_NE(last_line().find(std::string("[alert] ")), std::string::npos);
        EXPECT_NE(last_line().find(std::string("hlv_slab_free(): ") + c.text
                                   + " in zone \"test\"\n"),
                  std::string::npos) << last_line();

        EXPECT_EQ(memcmp(pages.data(), pool->pages,
                         pages.size() * sizeof(hlv_slab_page_t)), 0) << c.text;
        // The page contents include the bitmaps of the small chunks, so a flipped bit would show
        // up here even if the counters still agreed.
        EXPECT_EQ(memcmp(data.data(), pool->start, data.size()), 0) << c.text;
        EXPECT_EQ(memcmp(st.data(), pool->stats,
                         st.size() * sizeof(hlv_slab_stat_t)), 0) << c.text;
        EXPECT_EQ(pool->pfree, pfree);
        EXPECT_EQ(runs(), v);
    }
}


TEST_F(SlabTest, ExhaustionCountsFailsAndLogsUnlessAsked)
{
    make(4 * 4096);
    // One of the four pages goes to the header and tables.
    ASSERT_EQ(npages, 3u);

    void *all = hlv_slab_alloc(pool, 3 * 4096);
    ASSERT_NE(all, nullptr);
    EXPECT_TRUE(log_lines.empty());

    EXPECT_EQ(hlv_slab_alloc(pool, 8), nullptr);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_NE(last_line().find("[crit] "), std::string::npos);
    EXPECT_NE(last_line().find("hlv_slab_alloc() failed: no memory in zone \"test\"\n"),
              std::string::npos) << last_line();
    // A request counts in its slot even when it fails, so reqs and fails both go up.
    EXPECT_EQ(pool->stats[0].reqs, 1u);
    EXPECT_EQ(pool->stats[0].fails, 1u);

    pool->log_nomem = 0;
    EXPECT_EQ(hlv_slab_alloc(pool, 8), nullptr);
    EXPECT_EQ(hlv_slab_alloc(pool, 4096), nullptr);
    EXPECT_EQ(log_lines.size(), 1u);
    // Of the two failed requests just made, only the one for 8 bytes belongs to a slot; the one
    // for 4096 leaves the statistics alone.
    EXPECT_EQ(pool->stats[0].fails, 2u);

    /* whole-page requests are not counted in any class */
    for (size_t i = 1; i < nslots(); i++) {
        EXPECT_EQ(pool->stats[i].reqs, 0u);
    }

    hlv_slab_free(pool, all);

    /* two free pages, not adjacent: a two-page request cannot be met */
    void *a = hlv_slab_alloc(pool, 4096);
    // This page is kept and separates the other two, so pfree is 2 while the longest run is 1.
    hlv_slab_alloc(pool, 4096);
    void *c = hlv_slab_alloc(pool, 4096);
    hlv_slab_free(pool, a);
    hlv_slab_free(pool, c);
    EXPECT_EQ(hlv_slab_alloc(pool, 2 * 4096), nullptr);
    EXPECT_EQ(pool->pfree, 2u);
    check_free_runs();
}


/* a listed page found full is reported and a fresh page serves */
TEST_F(SlabTest, ListedFullPageIsReportedAndSkipped)
{
    for (size_t size : { 8, 64, 1024 }) {
        make(8 * 4096);

        u_char *first = (u_char *) hlv_slab_alloc(pool, size);
        hlv_slab_page_t *page = &pool->pages[page_of(first)];

        // Marks each chunk as taken behind the allocator's back, leaving the page on its slot
        // list. For 8-byte chunks the bitmap is the 64 bytes in front of the first chunk.
        if (size < hlv_slab_exact_size) {
            memset(first - 64, 0xff, 64);      /* the whole bitmap */
        } else {
            // For 64-byte chunks the whole slab word is the bitmap. For larger ones just the upper
            // 32 bits are, and the OR leaves the lower half as the allocator set it.
            page->slab |= (size == 64) ? ~(uintptr_t) 0 : 0xffffffff00000000;
        }

        log_lines.clear();
        u_char *p = (u_char *) hlv_slab_alloc(pool, size);

        ASSERT_EQ(log_lines.size(), 1u) << size;
        EXPECT_NE(last_line().find("[alert] "), std::string::npos);
        EXPECT_NE(last_line().find("hlv_slab_alloc(): page is busy in zone \"test\"\n"),
                  std::string::npos) << last_line();

        ASSERT_NE(p, nullptr);
        EXPECT_NE(page_of(p), page_of(first)) << size;
        // The full page stays in use and the fresh one is added, so two pages are gone from the
        // free count.
        EXPECT_EQ(pool->pfree, npages - 2);
        // The fresh page is now first in the slot list, so the next request no longer meets the
        // full one.
        EXPECT_EQ(slots()[__builtin_ctzl(size) - 3].next, &pool->pages[page_of(p)]);
    }
}


/* with debug points set to abort, the inconsistency ends the process */
TEST_F(SlabTest, ListedFullPageHitsTheDebugPoint)
{
    make(8 * 4096);

    // Has to come before hlv_core_module.index is used below to size and fill the context array.
    ASSERT_EQ(hlv_preinit_modules(), HLV_OK);

    /* the core configuration is too large for the stack */
    std::vector<u_char>  conf(sizeof(hlv_core_conf_t));
    // Just long enough to have an entry at the core module's index; the other entries stay null.
    std::vector<void *>  ctx(hlv_core_module.index + 1);

    hlv_core_conf_t *ccf = (hlv_core_conf_t *) conf.data();
    ccf->debug_points = HLV_DEBUG_POINTS_ABORT;
    ctx[hlv_core_module.index] = ccf;
    cycle.conf_ctx = (void ****) ctx.data();

    u_char *first = (u_char *) hlv_slab_alloc(pool, 64);
    // Sets all 64 chunk bits, so the listed page looks full to the next request of this class.
    pool->pages[page_of(first)].slab = ~(uintptr_t) 0;

    // The abort has to happen in a child, as it would take the whole test program down with it.
    pid_t pid = hlv_test_spawn([this](int) {
        struct rlimit  none = { 0, 0 };
        // A core size limit of zero keeps the expected abort from leaving a core file behind.
        setrlimit(RLIMIT_CORE, &none);
        hlv_slab_alloc(pool, 64);
        return 0;
    }, 0);

    ASSERT_GT(pid, 0);
    // Death by a signal is reported as 128 plus its number. A plain 0 would mean that the
    // allocation returned and nothing aborted.
    EXPECT_EQ(hlv_test_reap(pid), 128 + SIGABRT);

    // conf_ctx points into the local vectors, so it is cleared before they go out of scope.
    cycle.conf_ctx = NULL;
}


/*
 * Random allocations and frees of every class against a model of what is
 * handed out: no block overlaps another or the page bitmaps, every block
 * lies in the pool, the statistics and free pages balance, and freeing
 * everything gives the pool back whole.
 */

struct SlabRandom : SlabTest, ::testing::WithParamInterface<hlv_uint_t> {};

TEST_P(SlabRandom, ShadowModel)
{
    // Must come before make(), which lays the zone out for the current page size, and before
    // nslots() is used to size the model's vectors.
    set_pagesize(GetParam());
    const size_t P = hlv_pagesize;

    struct Block {
        size_t   size;    /* bytes the class gives: chunk or pages */
        // The index into the model's per-slot counters; -1 sends a block to the page count
        // instead.
        int      slot;    /* -1 for whole pages */
        u_char   fill;
    };

    // Fixed seeds give the same sequence on each run, so a failure can be repeated.
    for (unsigned seed : { 1u, 2u, 3u }) {
        // The third of a page at the end makes sure that a zone of uneven size is covered as well.
        make(200 * P + P / 3);
        pool->log_nomem = 0;

        std::mt19937                      rng(seed);
        // Ordered by address, which lets a new block be compared with its direct neighbours alone.
        std::map<uintptr_t, Block>        live;
        std::vector<size_t>               per_slot(nslots());
        std::vector<hlv_uint_t>           reqs(nslots()), fails(nslots());
        // Counts pages held by whole-page blocks, not the blocks themselves: a block of three
        // pages adds 3.
        size_t                            page_blocks = 0;
        u_char                            fill = 0;

        auto check_fill = [&](uintptr_t p, const Block &b) {
            const u_char *s = (const u_char *) p;
            return std::all_of(s, s + b.size, [&](u_char c) { return c == b.fill; });
        };

        // Checks the contents before the free, because after it the memory belongs to the
        // allocator again. The entry is erased last, as the iterator is needed until then.
        auto release = [&](std::map<uintptr_t, Block>::iterator it) {
            ASSERT_TRUE(check_fill(it->first, it->second)) << "block overwritten";
            if (it->second.slot < 0) {
                page_blocks -= it->second.size / P;
            } else {
                per_slot[it->second.slot]--;
            }
            hlv_slab_free(pool, (void *) it->first);
            live.erase(it);
        };

        for (int op = 0; op < 6000; op++) {

            // Slightly more allocations than frees, so blocks pile up and the zone comes under
            // pressure. An empty model has nothing to free and must allocate.
            if (live.empty() || rng() % 100 < 55) {
                size_t size;

                if (rng() % 8 == 0) {
                    // From one byte above the largest chunk up to four pages more: 2049 to 18432
                    // bytes with 4096-byte pages, which takes one to five pages.
                    size = hlv_slab_max_size + 1 + rng() % (4 * P);
                } else {
                    // Picks the power of two first and the size around it second, so small classes
                    // come up as often as large ones. For 16 the result is 9 to 24; around 2048 it
                    // would reach 3072 and is cut to the largest chunk.
                    size_t bits = rng() % (hlv_pagesize_shift);
                    size = (size_t) 1 << bits;
                    size = size / 2 + 1 + rng() % size;
                    size = std::min(size, (size_t) hlv_slab_max_size);
                    if (rng() % 16 == 0) {
                        // Now and then a size of 0 or 1, both of which belong to the 8-byte class.
                        size = rng() % 2;
                    }
                }

                Block b;
                if (size > hlv_slab_max_size) {
                    // Rounds up to whole pages: 4097 bytes become 8192 with 4096-byte pages.
                    b.size = (size + P - 1) / P * P;
                    b.slot = -1;
                } else {
                    b.size = chunk_of(size);
                    b.slot = __builtin_ctzl(b.size) - 3;
                    // Counted before the call, since a request that fails counts too.
                    reqs[b.slot]++;
                }

                uintptr_t p = (uintptr_t) hlv_slab_alloc(pool, size);

                if (p == 0) {
                    if (b.slot >= 0) {
                        fails[b.slot]++;
                        // A chunk request may fail only if there is no free page to start and no
                        // listed page with room in its slot.
                        EXPECT_EQ(pool->pfree, 0u);
                        EXPECT_EQ(slots()[b.slot].next, &slots()[b.slot]);
                    } else {
                        // A whole-page request may fail with free pages left, but not if a single
                        // run is long enough for it.
                        for (const FreeRun &r : runs()) {
                            EXPECT_LT(r.len * P, b.size);
                        }
                    }
                    continue;
                }

                ASSERT_GE(p, (uintptr_t) pool->start);
                ASSERT_LE(p + b.size, (uintptr_t) pool->start + npages * P);
                // A chunk is aligned to its own size and a whole-page block to the page, hence the
                // smaller of the two.
                ASSERT_EQ(p % std::min(b.size, P), 0u);

                if (b.slot >= 0 && b.size < hlv_slab_exact_size) {
                    size_t chunks = P / b.size;
                    // The number of leading chunks covered by the bitmap, as in per_page(). With
                    // 65536-byte pages and 8-byte chunks it is 8192 / 64 = 128, so the first chunk
                    // may start at 1024 at the earliest.
                    size_t k = std::max<size_t>(1, chunks / (b.size * 8));
                    ASSERT_GE((p - (uintptr_t) pool->start) % P, k * b.size)
                        << "chunk over the page bitmap";
                }

                // Finds the first live block at or above p. The blocks already in the map do not
                // overlap, so checking this one and the one before it covers them all.
                auto next = live.lower_bound(p);
                if (next != live.end()) {
                    ASSERT_LE(p + b.size, next->first) << "overlap";
                }
                if (next != live.begin()) {
                    auto prev = std::prev(next);
                    ASSERT_LE(prev->first + prev->second.size, p) << "overlap";
                }

                b.fill = ++fill;
                // Fills the full class size, not just the requested bytes, so the check in
                // release() also covers the rounding space that the caller owns.
                memset((void *) p, b.fill, b.size);
                live[p] = b;

                if (b.slot < 0) {
                    page_blocks += b.size / P;
                } else {
                    per_slot[b.slot]++;
                }

            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                release(it);
            }

            /* the books balance after every step */
            size_t chunk_pages = 0;
            for (size_t i = 0; i < nslots(); i++) {
                ASSERT_EQ(pool->stats[i].used, per_slot[i]) << "slot " << i;
                ASSERT_EQ(pool->stats[i].reqs, reqs[i]);
                ASSERT_EQ(pool->stats[i].fails, fails[i]);
                ASSERT_GE(pool->stats[i].total, pool->stats[i].used);
                // Chunks are added and removed by whole pages, so total is a multiple of what one
                // page holds, and dividing gives the slot's page count.
                ASSERT_EQ(pool->stats[i].total % per_page(i), 0u);
                chunk_pages += pool->stats[i].total / per_page(i);
            }
            // A page is either free, part of a whole-page block or cut into chunks; a page lost or
            // counted twice breaks the sum.
            ASSERT_EQ(pool->pfree + page_blocks + chunk_pages, npages);

            check_free_runs();
        }

        // Frees the rest in random order, so that merging is not tested with rising addresses
        // alone.
        while (!live.empty()) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            release(it);
        }

        EXPECT_TRUE(pool_is_whole()) << "seed " << seed;
        EXPECT_TRUE(log_lines.empty()) << last_line();
    }
}

// The exact size moves from 64 to 1024 between the two, so classes such as 128 keep their bits in
// the page table with one and in the page itself with the other.
INSTANTIATE_TEST_SUITE_P(PageSizes, SlabRandom, ::testing::Values(4096, 65536));


/* workers share a zone: the locking forms keep it consistent */
TEST_F(SlabTest, ForkedProcessesShareAZone)
{
    make(64 * 4096);
    pool->log_nomem = 0;

    // All children allocate and free in the one zone with no locking of their own. The number n
    // seeds each generator, so they follow different sequences.
    hlv_test_run_children(4, [this](int n) {
        std::mt19937 rng(n);
        std::vector<std::pair<u_char *, size_t>> mine;

        for (int i = 0; i < 4000; i++) {
            if (mine.size() < 20 && rng() % 2) {
                // Sizes of 1 to 3000 mix chunks with whole pages, which start above 2048.
                size_t size = 1 + rng() % 3000;
                u_char *p = (u_char *) hlv_slab_alloc(pool, size);
                if (p) {
                    // The fill value differs from child to child, so a block handed to two of them
                    // shows up as foreign bytes at the check before the free.
                    memset(p, n + 1, size);
                    mine.emplace_back(p, size);
                }
            } else if (!mine.empty()) {
                auto [p, size] = mine.back();
                mine.pop_back();
                if (std::count(p, p + size, n + 1) != (long) size) {
                    return 1;
                }
                hlv_slab_free(pool, p);
            }
        }

        // Blocks still held must go back before the child ends; its exit frees nothing in the zone
        // and the parent expects the pool to be whole.
        for (auto [p, size] : mine) {
            hlv_slab_free(pool, p);
        }
        return 0;
    });

    // A lock word of zero means that no child left while holding the mutex.
    EXPECT_EQ(pool->lock.lock, 0u);
    EXPECT_TRUE(pool_is_whole());
    EXPECT_TRUE(log_lines.empty());
}


TEST(ShmTest, MappingIsSharedWithChildren)
{
    hlv_log_t  log{};
    hlv_shm_t  shm{};

    log.log_level = HLV_LOG_EMERG;
    shm.size = 3 * 4096;
    shm.log = &log;

    ASSERT_EQ(hlv_shm_alloc(&shm), HLV_OK);
    EXPECT_EQ(shm.exists, 0u);
    EXPECT_EQ((uintptr_t) shm.addr % 4096, 0u);
    EXPECT_EQ(shm.addr[0], 0);

    hlv_test_run_children(1, [&](int) {
        // Writes the last byte of the three pages, offset 12287, which also shows that the mapping
        // reaches its full size.
        shm.addr[3 * 4096 - 1] = 42;
        return 0;
    });
    // With a private mapping the child would have changed its own copy and the parent would still
    // read 0.
    EXPECT_EQ(shm.addr[3 * 4096 - 1], 42);

    hlv_shm_free(&shm);
}

} // namespace
