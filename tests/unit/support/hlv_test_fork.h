#ifndef HLV_TEST_FORK_H_INCLUDED_
#define HLV_TEST_FORK_H_INCLUDED_

/*
 * Runs a body in forked processes that share the parent's anonymous shared
 * mappings, as workers do.  Each child takes its own pid as hlv_pid (the
 * value the locks write) and reports through its exit status: 0 is
 * success.  A child that hangs is killed by its alarm.
 */

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

static inline pid_t
hlv_test_spawn(const std::function<int(int)> &body, int n)
{
    pid_t pid = fork();

    if (pid == 0) {
        hlv_pid = getpid();
        alarm(30);
        _exit(body(n));
    }

    return pid;
}


/* exit status of the child, or 128 + signal when it was killed */
static inline int
hlv_test_reap(pid_t pid)
{
    int status;

    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }

    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }

    return WEXITSTATUS(status);
}


/* the children start their bodies together, so that they contend */
static inline void
hlv_test_run_children(int n, const std::function<int(int)> &body)
{
    std::vector<pid_t> pids;

    void *m = mmap(NULL, sizeof(long), PROT_READ|PROT_WRITE,
                   MAP_ANON|MAP_SHARED, -1, 0);
    ASSERT_NE(m, MAP_FAILED);

    volatile long *arrived = (volatile long *) m;
    *arrived = 0;

    auto together = [&](int i) {
        __sync_fetch_and_add(arrived, 1);
        while (*arrived < n) {
            sched_yield();
        }
        return body(i);
    };

    for (int i = 0; i < n; i++) {
        pid_t pid = hlv_test_spawn(together, i);
        EXPECT_GT(pid, 0);
        if (pid > 0) {
            pids.push_back(pid);
        }
    }

    if ((int) pids.size() < n) {
        /* a missing child would hold the others at the start forever */
        *arrived = n;
    }

    for (size_t i = 0; i < pids.size(); i++) {
        EXPECT_EQ(hlv_test_reap(pids[i]), 0) << "child " << i;
    }

    munmap(m, sizeof(long));
}

#endif /* HLV_TEST_FORK_H_INCLUDED_ */
