/*
 * Exercises the locks that processes share through a mapped zone: the shmtx mutex, the
 * reader/writer lock and the spinlock. The fixture maps one Shared struct, so lock words, mutex
 * and data sit at the same address in the parent and in the children it forks. Some tests play
 * several owners in one process by changing hlv_pid; others let children work on the same words
 * and have the parent check the totals afterwards. Children report a broken rule by a nonzero
 * return, since gtest expectations in a child would not reach the parent.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>

#include "hlv_test_fork.h"

namespace {

/* what the processes share: lock words, the mutex itself and the data */
struct Shared {
    hlv_shmtx_sh_t  sh;
    hlv_shmtx_t     mtx;
    hlv_atomic_t    word;
    // Plain on purpose: its total comes out right only when a lock covers both the read and the
    // write back.
    uint64_t        counter;
    // Writers raise a and b under one write lock, so a reader that finds them different has seen a
    // write half done.
    uint64_t        a;
    uint64_t        b;
    hlv_atomic_t    torn;
};

struct ShmtxTest : ::testing::Test {
    hlv_log_t    log{};
    hlv_cycle_t  cycle{};
    hlv_shm_t    shm{};
    Shared      *s = nullptr;
    hlv_pid_t    saved_pid = 0;
    hlv_int_t    saved_ncpu = 0;

    void SetUp() override
    {
        log.log_level = HLV_LOG_EMERG;
        cycle.log = &log;
        hlv_cycle = &cycle;

        saved_pid = hlv_pid;
        saved_ncpu = hlv_ncpu;
        // The mutex stores hlv_pid in its lock word as the owner, so it has to be this process's
        // own nonzero pid.
        hlv_pid = getpid();
        hlv_ncpu = sysconf(_SC_NPROCESSORS_ONLN);

        shm.size = sizeof(Shared);
        shm.log = &log;
        ASSERT_EQ(hlv_shm_alloc(&shm), HLV_OK);
        s = (Shared *) shm.addr;
    }

    void TearDown() override
    {
        // The mutex lies inside the mapping, so it is destroyed before the memory goes. Tests of
        // the other locks never call create(), so this also runs on an mtx that was never created.
        if (s) {
            hlv_shmtx_destroy(&s->mtx);
            hlv_shm_free(&shm);
        }
        hlv_pid = saved_pid;
        hlv_ncpu = saved_ncpu;
    }

    // Sets spin before hlv_shmtx_create(), which reads it to choose the mode. Left at zero, it
    // gives a semaphore and a spin of 2048; HLV_SHMTX_NO_SEM gives no semaphore and stays as set.
    void create(bool semaphore)
    {
        if (!semaphore) {
            s->mtx.spin = HLV_SHMTX_NO_SEM;
        }
        ASSERT_EQ(hlv_shmtx_create(&s->mtx, &s->sh, NULL), HLV_OK);
    }

    int sem_value()
    {
        // Starts at -1 so that a failed sem_getvalue() cannot pass for a real count of 0.
        int v = -1;
        sem_getvalue(&s->mtx.sem, &v);
        return v;
    }
};


TEST_F(ShmtxTest, CreateWithAndWithoutSemaphore)
{
    create(true);
    EXPECT_EQ(s->mtx.lock, &s->sh.lock);
    EXPECT_EQ(s->mtx.wait, &s->sh.wait);
    EXPECT_EQ(s->mtx.semaphore, 1u);
    EXPECT_EQ(s->mtx.spin, 2048u);
    EXPECT_EQ(sem_value(), 0);

    hlv_shmtx_t local{};
    hlv_shmtx_sh_t words{};
    local.spin = HLV_SHMTX_NO_SEM;
    ASSERT_EQ(hlv_shmtx_create(&local, &words, (u_char *) "ignored"), HLV_OK);
    EXPECT_EQ(local.lock, &words.lock);
    EXPECT_EQ(local.wait, nullptr);
    EXPECT_EQ(local.semaphore, 0u);
    EXPECT_EQ(local.spin, HLV_SHMTX_NO_SEM);
}


TEST_F(ShmtxTest, TrylockUnlockAndForeignPids)
{
    create(true);

    // Changing hlv_pid makes the one process act as different owners, because ownership is nothing
    // more than the pid in the lock word.
    hlv_pid = 1234;
    EXPECT_EQ(hlv_shmtx_trylock(&s->mtx), 1u);
    EXPECT_EQ(s->sh.lock, 1234u);

    /* not recursive, and nobody else gets it either */
    EXPECT_EQ(hlv_shmtx_trylock(&s->mtx), 0u);
    hlv_pid = 999;
    EXPECT_EQ(hlv_shmtx_trylock(&s->mtx), 0u);

    /* a sleeper announced itself: a foreign unlock must not wake it */
    s->sh.wait = 1;
    hlv_shmtx_unlock(&s->mtx);
    EXPECT_EQ(s->sh.lock, 1234u);
    EXPECT_EQ(s->sh.wait, 1u);
    EXPECT_EQ(sem_value(), 0);

    EXPECT_EQ(hlv_shmtx_force_unlock(&s->mtx, 999), 0u);
    EXPECT_EQ(s->sh.lock, 1234u);
    EXPECT_EQ(s->sh.wait, 1u);

    /* the holder's unlock takes the sleeper off the count and posts once */
    hlv_pid = 1234;
    hlv_shmtx_unlock(&s->mtx);
    EXPECT_EQ(s->sh.lock, 0u);
    EXPECT_EQ(s->sh.wait, 0u);
    EXPECT_EQ(sem_value(), 1);

    /* nobody waiting: no post */
    hlv_shmtx_lock(&s->mtx);
    EXPECT_EQ(s->sh.lock, 1234u);
    hlv_shmtx_unlock(&s->mtx);
    // Still the post from above: taking a free lock does not consume it, and an unlock with a zero
    // wait count adds none.
    EXPECT_EQ(sem_value(), 1);

    /* a negative wait count (as a signed word) means nobody to wake */
    s->sh.wait = (hlv_atomic_uint_t) -1;
    EXPECT_EQ(hlv_shmtx_trylock(&s->mtx), 1u);
    EXPECT_EQ(hlv_shmtx_force_unlock(&s->mtx, 1234), 1u);
    EXPECT_EQ(s->sh.lock, 0u);
    EXPECT_EQ(s->sh.wait, (hlv_atomic_uint_t) -1);
    EXPECT_EQ(sem_value(), 1);
}


TEST_F(ShmtxTest, TrylockAcrossProcesses)
{
    create(true);

    ASSERT_EQ(hlv_shmtx_trylock(&s->mtx), 1u);

    // The parent holds the lock here, so the child succeeds, returning 0, when its trylock fails.
    hlv_test_run_children(1, [this](int) {
        return hlv_shmtx_trylock(&s->mtx) == 0 ? 0 : 1;
    });

    hlv_shmtx_unlock(&s->mtx);

    hlv_test_run_children(1, [this](int) {
        if (hlv_shmtx_trylock(&s->mtx) != 1
            || s->sh.lock != (hlv_atomic_uint_t) hlv_pid)
        {
            return 1;
        }
        hlv_shmtx_unlock(&s->mtx);
        return s->sh.lock == 0 ? 0 : 2;
    });

    EXPECT_EQ(s->sh.lock, 0u);
}


/* (semaphore, ncpu): with one CPU the lock goes straight to sleeping */
struct ShmtxCount : ShmtxTest,
                    ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(ShmtxCount, ForkedIncrementsAreExact)
{
    const int  procs = 6, rounds = 20000;

    create(std::get<0>(GetParam()));
    // Set before the fork so that the children inherit it. Parameter 0 forces one CPU; 1 keeps the
    // count SetUp() read.
    hlv_ncpu = std::get<1>(GetParam()) ? hlv_ncpu : 1;

    hlv_test_run_children(procs, [this](int) {
        for (int i = 0; i < rounds; i++) {
            hlv_shmtx_lock(&s->mtx);

            if (s->sh.lock != (hlv_atomic_uint_t) hlv_pid) {
                return 1;
            }

            /* a torn read-modify-write shows up in the total */
            uint64_t v = s->counter;
            // Giving up the CPU between the read and the write back, on one round in 64, widens
            // the window in which a lock that fails to exclude would lose an increment.
            if ((i & 63) == 0) {
                sched_yield();
            }
            s->counter = v + 1;

            hlv_shmtx_unlock(&s->mtx);
        }
        return 0;
    });

    EXPECT_EQ(s->counter, (uint64_t) procs * rounds);
    EXPECT_EQ(s->sh.lock, 0u);
    if (s->mtx.semaphore) {
        /*
         * A sleeper that wins its second try after a waker already took
         * its announcement takes it back once more, so the word may end
         * below zero, never above: nobody is left asleep.
         */
        hlv_atomic_int_t  wait = (hlv_atomic_int_t) s->sh.wait;

        EXPECT_LE(wait, 0);
        EXPECT_GE(wait, -procs);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ShmtxCount,
    ::testing::Combine(::testing::Bool(), ::testing::Values(0, 1)));


TEST_F(ShmtxTest, ForceUnlockOfDeadHolderWakesSleeper)
{
    create(true);

    /* the holder dies with the lock taken */
    pid_t dead = hlv_test_spawn([this](int) {
        hlv_shmtx_lock(&s->mtx);
        return 0;
    }, 0);
    ASSERT_GT(dead, 0);
    // Reaping first means the child has finished, so the lock word can no longer change. It must
    // still hold the dead child's pid.
    ASSERT_EQ(hlv_test_reap(dead), 0);
    ASSERT_EQ(s->sh.lock, (hlv_atomic_uint_t) dead);

    pid_t waiter = hlv_test_spawn([this](int) {
        hlv_shmtx_lock(&s->mtx);
        s->counter = 1;
        hlv_shmtx_unlock(&s->mtx);
        return 0;
    }, 0);
    ASSERT_GT(waiter, 0);

    /* the waiter announces itself before it sleeps */
    for (int i = 0; i < 5000 && s->sh.wait == 0; i++) {
        usleep(1000);
    }
    EXPECT_EQ(s->sh.wait, 1u);
    EXPECT_EQ(s->counter, 0u);

    EXPECT_EQ(hlv_shmtx_force_unlock(&s->mtx, dead + 1), 0u);
    EXPECT_EQ(s->sh.lock, (hlv_atomic_uint_t) dead);

    // Naming the real holder clears the lock word and takes the waiter off the count, so the
    // waiter can go on and set counter.
    EXPECT_EQ(hlv_shmtx_force_unlock(&s->mtx, dead), 1u);

    EXPECT_EQ(hlv_test_reap(waiter), 0);
    EXPECT_EQ(s->counter, 1u);
    EXPECT_EQ(s->sh.lock, 0u);
    EXPECT_EQ(s->sh.wait, 0u);
}


TEST_F(ShmtxTest, RwlockStates)
{
    hlv_atomic_t *w = &s->word;

    // The word is either HLV_RWLOCK_WLOCK for a writer or the number of readers. A downgrade turns
    // the writer into one reader, and the same unlock call serves both kinds of holder.
    hlv_rwlock_wlock(w);
    EXPECT_EQ(*w, HLV_RWLOCK_WLOCK);
    hlv_rwlock_downgrade(w);
    EXPECT_EQ(*w, 1u);
    hlv_rwlock_unlock(w);
    EXPECT_EQ(*w, 0u);

    hlv_rwlock_rlock(w);
    hlv_rwlock_rlock(w);
    EXPECT_EQ(*w, 2u);

    /* downgrade touches only a writer's word */
    hlv_rwlock_downgrade(w);
    EXPECT_EQ(*w, 2u);

    hlv_rwlock_unlock(w);
    EXPECT_EQ(*w, 1u);
    hlv_rwlock_unlock(w);
    EXPECT_EQ(*w, 0u);

    hlv_rwlock_wlock(w);
    hlv_rwlock_unlock(w);
    EXPECT_EQ(*w, 0u);
}


TEST_F(ShmtxTest, RwlockReadersNeverSeeHalfAWrite)
{
    const int  procs = 6, rounds = 20000;

    hlv_test_run_children(procs, [this](int n) {
        for (int i = 0; i < rounds; i++) {
            // One round in four writes, shifted by n so that the children do not all write in the
            // same round. That makes 5000 writes per child and 30000 in total.
            if ((i + n) % 4 == 0) {
                hlv_rwlock_wlock(&s->word);
                s->a++;
                // A multiple of 32 is also a multiple of 4, so this yield is reached only in
                // children whose n is divisible by four. It leaves a ahead of b while others run.
                if ((i & 31) == 0) {
                    sched_yield();
                }
                s->b++;
                hlv_rwlock_unlock(&s->word);

            } else {
                hlv_rwlock_rlock(&s->word);
                if (s->a != s->b || s->word == HLV_RWLOCK_WLOCK) {
                    // Readers hold the lock together, so this count needs an atomic add where a
                    // and b do not.
                    hlv_atomic_fetch_add(&s->torn, 1);
                }
                hlv_rwlock_unlock(&s->word);
            }
        }
        return 0;
    });

    EXPECT_EQ(s->torn, 0u);
    EXPECT_EQ(s->a, (uint64_t) procs * rounds / 4);
    EXPECT_EQ(s->b, s->a);
    EXPECT_EQ(s->word, 0u);
}


TEST_F(ShmtxTest, SpinlockCountsExact)
{
    const int  procs = 6, rounds = 20000;

    hlv_test_run_children(procs, [this](int) {
        for (int i = 0; i < rounds; i++) {
            hlv_spinlock(&s->word, hlv_pid, 1024);
            // The spinlock stores the value it is given, here the pid, so the holder can tell that
            // the word is its own.
            if (s->word != (hlv_atomic_uint_t) hlv_pid) {
                return 1;
            }
            uint64_t v = s->counter;
            s->counter = v + 1;
            hlv_unlock(&s->word);
        }
        return 0;
    });

    EXPECT_EQ(s->counter, (uint64_t) procs * rounds);
    EXPECT_EQ(s->word, 0u);
}

} // namespace
