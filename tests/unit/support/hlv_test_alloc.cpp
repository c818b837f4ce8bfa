/*
 * Two file-level slots, one for a failure plan and one for a free watch, are filled by the
 * constructors and emptied by the destructors. The allocation wrappers consult the first and the
 * free wrapper the second, then hand over to the real function unless a failure is due.
 */
#include "hlv_test_alloc.h"

#include <cerrno>
#include <cstdlib>

#include <pthread.h>

namespace {

hlv_test_alloc_failure  *armed;
pthread_t                owner;

hlv_test_free_watch     *watch;
pthread_t                watcher;


bool
fails(size_t size)
{
    hlv_test_alloc_failure  *f = armed;

    if (f == nullptr || !pthread_equal(owner, pthread_self())
        || size < f->min || size > f->max || f->failed == f->count)
    {
        return false;
    }

    // Only allocations that passed the thread and size tests use up the skip. With skip 1 and
    // count 2, the first match succeeds, the next two fail and later ones succeed.
    if (f->skip) {
        f->skip--;
        return false;
    }

    f->failed++;

    return true;
}

}  // namespace


hlv_test_alloc_failure::hlv_test_alloc_failure(size_t min_size,
    size_t max_size, unsigned skip_first, unsigned fail)
    : min(min_size), max(max_size), skip(skip_first), count(fail)
{
    owner = pthread_self();
    armed = this;
}


hlv_test_alloc_failure::~hlv_test_alloc_failure()
{
    // Empties the slot without restoring an earlier plan, so plans do not nest.
    armed = nullptr;
}


hlv_test_free_watch::hlv_test_free_watch(const void *ptr) : p(ptr)
{
    watcher = pthread_self();
    watch = this;
}


hlv_test_free_watch::~hlv_test_free_watch()
{
    watch = nullptr;
}


extern "C" {

void  *__real_malloc(size_t size);
int    __real_posix_memalign(void **p, size_t alignment, size_t size);
void   __real_free(void *p);

void *__wrap_malloc(size_t size);
int __wrap_posix_memalign(void **p, size_t alignment, size_t size);
void __wrap_free(void *p);


void
__wrap_free(void *p)
{
    hlv_test_free_watch  *w = watch;

    if (w && p == w->p && pthread_equal(watcher, pthread_self())) {
        w->freed = true;
    }

    __real_free(p);
}


void *
__wrap_malloc(size_t size)
{
    if (fails(size)) {
        errno = ENOMEM;
        return nullptr;
    }

    return __real_malloc(size);
}


int
__wrap_posix_memalign(void **p, size_t alignment, size_t size)
{
    if (fails(size)) {
        // posix_memalign() reports errors by its return value, so errno and *p stay untouched.
        return ENOMEM;
    }

    return __real_posix_memalign(p, alignment, size);
}

}
