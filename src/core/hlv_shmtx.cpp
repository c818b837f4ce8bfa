/*
 * Provides locks built on one atomic word that processes can share: a mutex that stores the
 * holder's pid, a plain spinlock and a reader-writer lock. Waiters spin through hlv_spin and then
 * yield the CPU, or sleep on a semaphore when the mutex has one. An unlock then goes through
 * hlv_shmtx_wakeup, which uses the wait count to decide whether to post.
 */
#include <hlv_config.h>
#include <hlv_core.h>


static void hlv_shmtx_wakeup(hlv_shmtx_t *mtx);


/*
 * One attempt, then doubling bursts of pause instructions between attempts
 * while the host has another CPU that could release the word; false once
 * the bursts reach the limit.  The plain read before each compare-and-swap
 * keeps a contended word out of locked cycles.
 */

template <typename Try>
static inline bool
hlv_spin(hlv_uint_t spin, Try attempt)
{
    hlv_uint_t  i, n;

    if (attempt()) {
        return true;
    }

    if (hlv_ncpu > 1) {

        // With spin at 2048 the bursts run 1, 2, 4 up to 1024 pauses, which makes 2047 pauses and
        // 12 attempts counting the first.
        for (n = 1; n < spin; n <<= 1) {

            for (i = 0; i < n; i++) {
                hlv_cpu_pause();
            }

            if (attempt()) {
                return true;
            }
        }
    }

    return false;
}


static inline bool
hlv_lock_word(hlv_atomic_t *lock, hlv_atomic_uint_t value)
{
    return *lock == 0 && hlv_atomic_cmp_set(lock, 0, value);
}


hlv_int_t
hlv_shmtx_create(hlv_shmtx_t *mtx, hlv_shmtx_sh_t *addr, u_char *name)
{
    (void) name;

    mtx->lock = &addr->lock;

    if (mtx->spin == HLV_SHMTX_NO_SEM) {
        return HLV_OK;
    }

    mtx->spin = HLV_SHMTX_SPIN;

    mtx->wait = &addr->wait;

    // The 1 shares the semaphore between processes, which requires mtx itself to be in shared
    // memory; the initial 0 makes the first sem_wait sleep until a post. While semaphore stays
    // zero, waiters use sched_yield instead.
    if (sem_init(&mtx->sem, 1, 0) == -1) {
        hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, hlv_errno,
                      "sem_init() failed");
    } else {
        mtx->semaphore = 1;
    }

    return HLV_OK;
}


void
hlv_shmtx_destroy(hlv_shmtx_t *mtx)
{
    if (mtx->semaphore) {
        if (sem_destroy(&mtx->sem) == -1) {
            hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, hlv_errno,
                          "sem_destroy() failed");
        }
    }
}


hlv_uint_t
hlv_shmtx_trylock(hlv_shmtx_t *mtx)
{
    return hlv_lock_word(mtx->lock, (hlv_atomic_uint_t) hlv_pid);
}


void
hlv_shmtx_lock(hlv_shmtx_t *mtx)
{
    hlv_err_t          err;
    hlv_atomic_uint_t  pid;

    pid = (hlv_atomic_uint_t) hlv_pid;

    auto  attempt = [mtx, pid] { return hlv_lock_word(mtx->lock, pid); };

    for ( ;; ) {

        if (hlv_spin(mtx->spin, attempt)) {
            return;
        }

        // Joining the wait count before one more attempt closes a gap: an unlock that came after
        // the last failed attempt is noticed here, and a later one sees the count and posts.
        if (mtx->semaphore) {
            (void) hlv_atomic_fetch_add(mtx->wait, 1);

            if (attempt()) {
                (void) hlv_atomic_fetch_add(mtx->wait, -1);
                return;
            }

            /* the waker takes us off the wait count before posting */

            while (sem_wait(&mtx->sem) == -1) {
                err = hlv_errno;

                if (err != HLV_EINTR) {
                    hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, err,
                             "sem_wait() failed while waiting on shmtx");
                    break;
                }
            }

            // Being woken does not hand over the lock, so compete for it again.
            continue;
        }

        sched_yield();
    }
}


void
hlv_shmtx_unlock(hlv_shmtx_t *mtx)
{
    if (hlv_atomic_cmp_set(mtx->lock, (hlv_atomic_uint_t) hlv_pid, 0)) {
        hlv_shmtx_wakeup(mtx);
    }
}


hlv_uint_t
hlv_shmtx_force_unlock(hlv_shmtx_t *mtx, hlv_pid_t pid)
{
    if (hlv_atomic_cmp_set(mtx->lock, (hlv_atomic_uint_t) pid, 0)) {
        hlv_shmtx_wakeup(mtx);
        return 1;
    }

    return 0;
}


static void
hlv_shmtx_wakeup(hlv_shmtx_t *mtx)
{
    hlv_atomic_uint_t  wait;

    if (!mtx->semaphore) {
        return;
    }

    for ( ;; ) {

        wait = *mtx->wait;

        // A waiter that got the lock on its extra attempt may take itself off after a waker
        // already did, so the count can dip to -1 and is compared as signed.
        if ((hlv_atomic_int_t) wait <= 0) {
            return;
        }

        if (hlv_atomic_cmp_set(mtx->wait, wait, wait - 1)) {
            break;
        }
    }

    if (sem_post(&mtx->sem) == -1) {
        hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, hlv_errno,
                      "sem_post() failed while wake shmtx");
    }
}


void
hlv_spinlock(hlv_atomic_t *lock, hlv_atomic_int_t value, hlv_uint_t spin)
{
    auto  attempt = [lock, value] {
        return hlv_lock_word(lock, (hlv_atomic_uint_t) value);
    };

    while (!hlv_spin(spin, attempt)) {
        sched_yield();
    }
}


void
hlv_rwlock_wlock(hlv_atomic_t *lock)
{
    auto  attempt = [lock] { return hlv_lock_word(lock, HLV_RWLOCK_WLOCK); };

    while (!hlv_spin(HLV_RWLOCK_SPIN, attempt)) {
        sched_yield();
    }
}


void
hlv_rwlock_rlock(hlv_atomic_t *lock)
{
    auto  attempt = [lock] {
        hlv_atomic_uint_t  readers = *lock;

        return readers != HLV_RWLOCK_WLOCK
               && hlv_atomic_cmp_set(lock, readers, readers + 1);
    };

    while (!hlv_spin(HLV_RWLOCK_SPIN, attempt)) {
        sched_yield();
    }
}


void
hlv_rwlock_unlock(hlv_atomic_t *lock)
{
    // A writer's word is all ones and becomes 0; otherwise the word counts readers and drops by
    // one, so 3 becomes 2.
    if (*lock == HLV_RWLOCK_WLOCK
        && hlv_atomic_cmp_set(lock, HLV_RWLOCK_WLOCK, 0))
    {
        return;
    }

    (void) hlv_atomic_fetch_add(lock, -1);
}


void
hlv_rwlock_downgrade(hlv_atomic_t *lock)
{
    // Going straight to one reader leaves no moment in which another writer could get in.
    if (*lock == HLV_RWLOCK_WLOCK) {
        *lock = 1;
    }
}
