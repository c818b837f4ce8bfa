#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include "hlv_test_alloc.h"
#include <string>
#include <vector>

namespace {

struct PoolTest : ::testing::Test {
    hlv_log_t   log{};
    hlv_pool_t *pool = nullptr;

    void SetUp() override { log.log_level = HLV_LOG_EMERG; }
    void TearDown() override { if (pool) hlv_destroy_pool(pool); }
};

static size_t
nblocks(hlv_pool_t *p)
{
    size_t n = 0;
    for (; p; p = p->d.next) n++;
    return n;
}

static size_t
nlarge(hlv_pool_t *p)
{
    size_t n = 0;
    for (hlv_pool_large_t *l = p->large; l; l = l->next) n++;
    return n;
}

TEST_F(PoolTest, MaxFollowsBlockAndPageSize)
{
    pool = hlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->max, 1024 - sizeof(hlv_pool_t));
    hlv_destroy_pool(pool);

    pool = hlv_create_pool(16384, &log);
    EXPECT_EQ(pool->max, hlv_pagesize - 1);
}

TEST_F(PoolTest, MaxIsSmallMaxPlusOneIsLarge)
{
    pool = hlv_create_pool(16384, &log);
    void *a = hlv_palloc(pool, pool->max);
    EXPECT_EQ(nlarge(pool), 0u);
    EXPECT_GE((u_char *) a, (u_char *) pool);
    EXPECT_LT((u_char *) a, pool->d.end);

    void *b = hlv_palloc(pool, pool->max + 1);
    EXPECT_EQ(nlarge(pool), 1u);
    EXPECT_EQ(pool->large->alloc, b);
}

TEST_F(PoolTest, AlignmentAndUnalignedStrings)
{
    pool = hlv_create_pool(1024, &log);
    EXPECT_EQ((uintptr_t) pool % 16, 0u);
    u_char *s = (u_char *) hlv_pnalloc(pool, 3);
    u_char *t = (u_char *) hlv_pnalloc(pool, 1);
    EXPECT_EQ(t, s + 3);
    void *a = hlv_palloc(pool, 1);
    EXPECT_EQ((uintptr_t) a % 8, 0u);
    u_char *z = (u_char *) hlv_pcalloc(pool, 64);
    for (int i = 0; i < 64; i++) EXPECT_EQ(z[i], 0);
}

TEST_F(PoolTest, DuplicatesOfEmptyStringsWithNoData)
{
    pool = hlv_create_pool(1024, &log);
    hlv_str_t  empty = hlv_null_string;
    hlv_str_t  word = hlv_string("word");

    EXPECT_NE(hlv_pstrdup(pool, &empty), nullptr);

    u_char *d = hlv_pstrdup(pool, &word);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string((char *) d, 4), "word");
}

TEST_F(PoolTest, FailedBlocksAreSkipped)
{
    pool = hlv_create_pool(1024, &log);
    size_t big = pool->max;

    /* each request fills a block, so every call makes a new one */
    hlv_palloc(pool, big);
    for (int made = 1; made <= 7; made++) {
        hlv_palloc(pool, big);
        EXPECT_EQ(nblocks(pool), (size_t) made + 1);
        if (made < 7) {
            EXPECT_EQ(pool->current, pool) << made;
        }
    }

    /* the first block was counted from the second new block on */
    EXPECT_NE(pool->current, pool);
    EXPECT_EQ(pool->current, pool->d.next);
}

TEST_F(PoolTest, FreedLargeEntriesAreReused)
{
    pool = hlv_create_pool(1024, &log);
    void *a = hlv_palloc(pool, 5000);
    void *b = hlv_palloc(pool, 5000);
    EXPECT_EQ(hlv_pfree(pool, a), HLV_OK);
    EXPECT_EQ(hlv_pfree(pool, a), HLV_DECLINED);

    void *small = hlv_palloc(pool, 8);
    EXPECT_EQ(hlv_pfree(pool, small), HLV_DECLINED);

    void *c = hlv_palloc(pool, 6000);
    EXPECT_EQ(nlarge(pool), 2u);
    (void) b;
    (void) c;

    /* an aligned piece never takes a free entry */
    EXPECT_EQ(hlv_pfree(pool, c), HLV_OK);
    void *d = hlv_pmemalign(pool, 4096, 512);
    EXPECT_EQ((uintptr_t) d % 512, 0u);
    EXPECT_EQ(nlarge(pool), 3u);
}

TEST_F(PoolTest, DetachedPiecesOutliveThePoolAndAttachedOnesGoWithIt)
{
    pool = hlv_create_pool(1024, &log);
    u_char *a = (u_char *) hlv_palloc(pool, 5000);
    EXPECT_EQ(hlv_pool_detach(pool, a), HLV_OK);
    EXPECT_EQ(hlv_pool_detach(pool, a), HLV_DECLINED);
    EXPECT_EQ(hlv_pfree(pool, a), HLV_DECLINED);

    /* pool memory is never the pool's to hand out */
    EXPECT_EQ(hlv_pool_detach(pool, hlv_palloc(pool, 8)), HLV_DECLINED);

    hlv_destroy_pool(pool);
    pool = nullptr;
    memset(a, 'x', 5000);             /* still ours: the sanitizer says so */

    /* handed to another pool it takes the freed slot, and goes with it */
    pool = hlv_create_pool(1024, &log);
    void *b = hlv_palloc(pool, 5000);
    EXPECT_EQ(hlv_pfree(pool, b), HLV_OK);
    EXPECT_EQ(hlv_pool_attach(pool, a), a);
    EXPECT_EQ(nlarge(pool), 1u);
    EXPECT_EQ(hlv_pfree(pool, a), HLV_OK);
}

TEST_F(PoolTest, ReuseScansOnlyFiveEntries)
{
    pool = hlv_create_pool(1024, &log);
    void *first = hlv_palloc(pool, 5000);
    for (int i = 0; i < 5; i++) hlv_palloc(pool, 5000);
    /* the oldest entry is sixth from the head now */
    hlv_pfree(pool, first);
    hlv_palloc(pool, 5000);
    EXPECT_EQ(nlarge(pool), 7u);
}

TEST_F(PoolTest, TakenAgainAPieceFillsAnyEmptiedEntry)
{
    pool = hlv_create_pool(1024, &log);
    void *oldest[3];
    for (auto &p : oldest) p = hlv_palloc(pool, 5000);
    for (int i = 0; i < 6; i++) hlv_palloc(pool, 5000);

    /* given back and taken again, many times over, deep in the list */
    for (int round = 0; round < 100; round++) {
        for (auto &p : oldest) {
            ASSERT_EQ(hlv_pfree(pool, p), HLV_OK);
        }
        for (auto &p : oldest) {
            p = hlv_palloc_large_again(pool, 5000);
            ASSERT_NE(p, nullptr);
            memset(p, 'x', 5000);
        }
    }

    EXPECT_EQ(nlarge(pool), 9u);

    /* with no emptied entry it makes one, and the pool frees its piece */
    void *more = hlv_palloc_large_again(pool, 5000);
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(nlarge(pool), 10u);
    EXPECT_EQ(pool->large->alloc, more);
}

static std::vector<int> order;

static void record(void *data) { order.push_back(*(int *) data); }

TEST_F(PoolTest, CleanupsRunNewestFirstAndSkipNull)
{
    pool = hlv_create_pool(1024, &log);
    order.clear();
    for (int i = 1; i <= 3; i++) {
        hlv_pool_cleanup_t *c = hlv_pool_cleanup_add(pool, sizeof(int));
        ASSERT_NE(c, nullptr);
        *(int *) c->data = i;
        if (i != 2) c->handler = record;
    }
    hlv_pool_cleanup_t *none = hlv_pool_cleanup_add(pool, 0);
    EXPECT_EQ(none->data, nullptr);
    hlv_destroy_pool(pool);
    pool = nullptr;
    EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

static hlv_test_free_watch  *large_watch;
static int                   large_freed_in_cleanup = -1;

static void
see_large(void *)
{
    large_freed_in_cleanup = large_watch->freed;
}

TEST_F(PoolTest, CleanupsRunWhileLargeAllocationsAreStillThere)
{
    pool = hlv_create_pool(1024, &log);

    /* larger than the pool's small limit: a block of its own */
    u_char *large = (u_char *) hlv_palloc(pool, 8192);
    ASSERT_NE(large, nullptr);
    ASSERT_EQ(nlarge(pool), 1u);

    hlv_pool_cleanup_t *c = hlv_pool_cleanup_add(pool, 0);
    ASSERT_NE(c, nullptr);
    c->handler = see_large;

    /* the order of the frees, without reading the freed memory */
    hlv_test_free_watch  watch(large);

    large_watch = &watch;
    large_freed_in_cleanup = -1;

    hlv_destroy_pool(pool);
    pool = nullptr;

    EXPECT_EQ(large_freed_in_cleanup, 0);
    EXPECT_TRUE(watch.freed);
}

static int
add_file_cleanup(hlv_pool_t *pool, hlv_log_t *log, const char *name,
    hlv_pool_cleanup_pt handler)
{
    int fd = open(name, O_CREAT | O_RDWR, 0600);
    hlv_pool_cleanup_t *c = hlv_pool_cleanup_add(pool, sizeof(hlv_pool_cleanup_file_t));
    auto *cf = (hlv_pool_cleanup_file_t *) c->data;
    cf->fd = fd;
    cf->name = (u_char *) name;
    cf->log = log;
    c->handler = handler;
    return fd;
}

TEST_F(PoolTest, FileCleanups)
{
    char name[] = "/tmp/hlv_pool_test_XXXXXX";
    int tmp = mkstemp(name);
    close(tmp);

    pool = hlv_create_pool(1024, &log);
    int fd = add_file_cleanup(pool, &log, name, hlv_pool_cleanup_file);

    hlv_pool_run_cleanup_file(pool, 9999);             /* no entry: nothing */
    EXPECT_NE(fcntl(fd, F_GETFD), -1);

    hlv_pool_run_cleanup_file(pool, fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(pool->cleanup->handler, nullptr);

    /* the descriptor number is reused: the cleanup must not close it again */
    int again = open(name, O_RDONLY);
    EXPECT_EQ(again, fd);
    hlv_pool_run_cleanup_file(pool, fd);
    EXPECT_NE(fcntl(again, F_GETFD), -1);
    close(again);

    int dfd = add_file_cleanup(pool, &log, name, hlv_pool_delete_file);
    unlink(name);                       /* already gone: still closed */
    hlv_destroy_pool(pool);
    pool = nullptr;
    EXPECT_EQ(fcntl(dfd, F_GETFD), -1);
}

TEST_F(PoolTest, ResetRewindsBlocksAndFreesLarge)
{
    pool = hlv_create_pool(1024, &log);
    hlv_palloc(pool, pool->max);
    hlv_palloc(pool, pool->max);
    hlv_palloc(pool, 5000);
    hlv_reset_pool(pool);
    EXPECT_EQ(pool->large, nullptr);
    EXPECT_EQ(pool->current, pool);
    for (hlv_pool_t *p = pool; p; p = p->d.next) {
        EXPECT_EQ(p->d.last, (u_char *) p + sizeof(hlv_pool_t));
        EXPECT_EQ(p->d.failed, 0u);
    }
}

struct with_defaults {
    hlv_int_t     unset = -1;
    void         *ptr = HLV_CONF_UNSET_PTR;
    hlv_uint_t    plain;
    hlv_str_t     text;
    unsigned      bit:1 = 1;
    unsigned      other:1;
    hlv_uint_t    many[3];
};

/* dirty memory underneath: what is not given a default comes out zero */
TEST_F(PoolTest, InitSetsTheDefaultsAndZeroesTheRest)
{
    pool = hlv_create_pool(1024, &log);

    u_char  *dirty = static_cast<u_char *>(hlv_palloc(pool, 512));
    memset(dirty, 0xa5, 512);
    hlv_reset_pool(pool);

    auto  *w = hlv_palloc_init<with_defaults>(pool);

    ASSERT_NE(w, nullptr);
    EXPECT_EQ((void *) w, (void *) dirty);
    EXPECT_EQ(w->unset, -1);
    EXPECT_TRUE(w->ptr == HLV_CONF_UNSET_PTR);
    EXPECT_EQ(w->plain, 0u);
    EXPECT_EQ(w->text.len, 0u);
    EXPECT_EQ(w->text.data, nullptr);
    EXPECT_EQ(w->bit, 1u);
    EXPECT_EQ(w->other, 0u);
    EXPECT_EQ(w->many[0] | w->many[1] | w->many[2], 0u);
}

/*
 * A kept pool comes back emptied with its blocks, its cleanups run and its
 * large pieces freed; one of another size, one of three blocks, one too
 * large and one past the count are destroyed instead (the sanitizer build keeps none, so
 * that a use after a request's end is still found).
 */
TEST_F(PoolTest, KeptPoolsComeBackEmptyOfOneSizeWithinTheBound)
{
    hlv_pool_keep_t  keep{};

    order.clear();
    hlv_pool_t *p = hlv_pool_kept(&keep, 1024, &log);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(hlv_palloc(p, 600), nullptr);
    }
    EXPECT_EQ(nblocks(p), 3u);
    hlv_pool_keep(&keep, p);
    EXPECT_EQ(keep.n, 0u);

    p = hlv_pool_kept(&keep, 1024, &log);
    ASSERT_NE(hlv_palloc(p, 600), nullptr);
    ASSERT_NE(hlv_palloc(p, 600), nullptr);
    ASSERT_NE(hlv_palloc(p, 4096), nullptr);
    hlv_pool_cleanup_t *c = hlv_pool_cleanup_add(p, sizeof(int));
    ASSERT_NE(c, nullptr);
    *(int *) c->data = 7;
    c->handler = record;
    hlv_pool_t *second = p->d.next;
    hlv_pool_keep(&keep, p);
    EXPECT_EQ(order, (std::vector<int>{7}));

#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(keep.n, 0u);
#else
    ASSERT_EQ(keep.n, 1u);
    hlv_log_t  other{};
    pool = hlv_pool_kept(&keep, 1024, &other);
    EXPECT_EQ(pool, p);
    EXPECT_EQ(pool->log, &other);
    EXPECT_EQ(pool->d.next, second);
    EXPECT_EQ(pool->d.last, (u_char *) pool + sizeof(hlv_pool_t));
    EXPECT_EQ(pool->current, pool);
    EXPECT_EQ(pool->large, nullptr);
    EXPECT_EQ(pool->cleanup, nullptr);
    hlv_destroy_pool(pool);
    EXPECT_EQ(order, (std::vector<int>{7}));

    /* too large a block to hold on to */
    hlv_pool_keep(&keep, hlv_create_pool(HLV_POOL_KEPT_SIZE + 1024, &log));
    EXPECT_EQ(keep.n, 0u);

    /* another size: the kept one goes, a new one is made */
    hlv_pool_keep(&keep, hlv_create_pool(2048, &log));
    pool = hlv_pool_kept(&keep, 1024, &log);
    EXPECT_EQ(keep.n, 0u);
    EXPECT_EQ(pool->d.end - (u_char *) pool, 1024);

    hlv_pool_t *made[HLV_POOLS_KEPT + 1];
    for (auto &m : made) {
        m = hlv_create_pool(1024, &log);
    }
    for (auto &m : made) {
        hlv_pool_keep(&keep, m);
    }
    EXPECT_EQ(keep.n, (hlv_uint_t) HLV_POOLS_KEPT);
    while (keep.n) {
        hlv_destroy_pool(keep.pools[--keep.n]);
    }
#endif
    (void) second;
}

} // namespace
