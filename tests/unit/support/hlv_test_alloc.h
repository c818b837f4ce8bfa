#ifndef HLV_TEST_ALLOC_H_INCLUDED_
#define HLV_TEST_ALLOC_H_INCLUDED_

/*
 * Allocation failures on demand.  The unit binary is linked so that the
 * server's calls of malloc(), posix_memalign() and free() go through wrappers
 * (hlv_test_alloc.cpp); while an hlv_test_alloc_failure lives, the
 * wrappers fail the allocations it names, in the thread that made it
 * only (a client thread of a test goes on as before).
 */

#include <cstddef>
#include <cstdint>

struct hlv_test_alloc_failure {
    size_t    min;          /* sizes from min to max bytes fail */
    size_t    max;
    unsigned  skip;         /* so many of them are let through first */
    unsigned  count;        /* then so many fail */
    unsigned  failed = 0;   /* how many did */

    hlv_test_alloc_failure(size_t min_size, size_t max_size,
                           unsigned skip_first = 0, unsigned fail = 1);
    ~hlv_test_alloc_failure();

    hlv_test_alloc_failure(const hlv_test_alloc_failure &) = delete;
    hlv_test_alloc_failure &operator=(const hlv_test_alloc_failure &)
        = delete;
};

/*
 * Tells whether free() was given p while the watch lives (in the thread
 * that made it), so that a test sees the order of frees without reading
 * freed memory.
 */
struct hlv_test_free_watch {
    const void  *p;
    bool         freed = false;

    explicit hlv_test_free_watch(const void *ptr);
    ~hlv_test_free_watch();

    hlv_test_free_watch(const hlv_test_free_watch &) = delete;
    hlv_test_free_watch &operator=(const hlv_test_free_watch &) = delete;
};

#endif /* HLV_TEST_ALLOC_H_INCLUDED_ */
