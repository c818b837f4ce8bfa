/*
 * Tests process spawning, child reaping, signal handling and the master-to-child channel by
 * running real children and real sockets and checking the outcome. ProcessTest points the
 * process-wide globals at its own cycle and log. Its tests spawn children into the process table,
 * wait until they are dead but unreaped, call the signal handler directly as a plain function, and
 * then read the slots, the flags and the captured log text. ChannelTest sends messages over a
 * socket pair without any child. The debug point test forks its own children and judges them by
 * their wait status. Checks that would change or end the test process run in a child, which
 * reports through its exit code.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>

#include "hlv_test_cycle.h"
#include "hlv_test_fork.h"
#include "hlv_test_log.h"

#include <string>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

/* the process table, flags and the current cycle are process-wide */
struct ProcessTest : ::testing::Test {
    hlv_test_log            tlog;
    hlv_cycle_t             cycle{};
    // The four saved_ fields hold what SetUp() replaces, so that TearDown() can put it back for
    // tests that run later in the same binary.
    volatile hlv_cycle_t   *saved_cycle = nullptr;
    hlv_uint_t              saved_process = 0;
    hlv_pid_t               saved_parent = 0;
    void                  (*saved_sigio)(int) = NULL;

    void SetUp() override
    {
        // The globals are saved before the lines below overwrite them; the order matters, since
        // TearDown() restores from these copies.
        saved_cycle = hlv_cycle;
        saved_process = hlv_process;
        saved_parent = hlv_parent;

        cycle.log = &tlog.log;
        hlv_cycle = &cycle;
        // hlv_pid must be this process: the spawn test compares it with the owner set on the
        // master's channel end, which is the process that gets SIGIO.
        hlv_pid = getpid();
        hlv_parent = getppid();

        /* the master's channel ends raise SIGIO when a child goes away */
        saved_sigio = signal(SIGIO, SIG_IGN);

        // Starting from an empty table is what lets the tests expect the first child in slot 0,
        // the next in slot 1 and so on.
        clear();
    }

    void TearDown() override
    {
        // Only the first hlv_last_process slots are visited, so a test that fills slots by hand
        // decides through that number what is cleaned up here.
        for (hlv_int_t i = 0; i < hlv_last_process; i++) {
            hlv_process_t  *p = &hlv_processes[i];

            // A slot marked exited was already reaped, and its pid may belong to another process
            // by now, so it must not be signalled. A child that has ended but was not reaped is
            // still a zombie: kill() succeeds on it and waitpid() collects it.
            if (p->pid > 0 && !p->exited) {
                kill(p->pid, SIGKILL);
                waitpid(p->pid, NULL, 0);
            }

            // Detached children have -1 here and zeroed slots have 0, so this test passes over
            // both and closes only real channel pairs.
            if (p->channel[0] > 0) {
                close(p->channel[0]);
                close(p->channel[1]);
            }
        }

        clear();
        hlv_cycle = saved_cycle;
        hlv_process = saved_process;
        hlv_parent = saved_parent;
        signal(SIGIO, saved_sigio);
    }

    // Resets memory only. Children and descriptors still recorded in the table are forgotten, not
    // ended or closed, so a caller has to deal with them first. hlv_process and hlv_parent are
    // left as they are.
    static void clear()
    {
        hlv_memzero(hlv_processes, sizeof(hlv_processes));
        hlv_last_process = 0;
        hlv_reap = hlv_sigio = hlv_sigalrm = hlv_terminate = hlv_quit = 0;
        hlv_debug_quit = hlv_noaccept = hlv_reconfigure = hlv_reopen = 0;
        hlv_change_binary = 0;
        hlv_new_binary = 0;
        hlv_daemonized = 0;
    }

    /* waits until the child has exited, leaving it for the handler to reap */
    static void wait_exited(hlv_pid_t pid)
    {
        siginfo_t  info;

        // WNOWAIT keeps the child a zombie. Without it this call would collect the exit status
        // itself, and the waitpid() in the handler would find nothing to report. Waiting first
        // also removes the race between the child's exit and the call of the handler.
        ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED|WNOWAIT), 0);
    }

    // Runs the handler synchronously, as the master would on SIGCHLD, so the results can be
    // checked on the next line. Call wait_exited() for the children concerned first, or the
    // handler may run before they have ended.
    void sigchld()
    {
        siginfo_t  info{};

        info.si_pid = 0;
        hlv_process = HLV_PROCESS_MASTER;
        hlv_signal_handler(SIGCHLD, &info, NULL);
    }

    /* one line of that level holds the text ("\n" marks its end) */
    bool logged(const std::string &level, const std::string &text) const
    {
        size_t  start = 0, end;

        while ((end = tlog.text.find('\n', start)) != std::string::npos) {
            // The newline is kept in the line, which lets a caller pin the end of a message: "from
            // 4242\n" matches a line that stops there, but not "from 4242, ignoring".
            std::string  line = tlog.text.substr(start, end - start + 1);

            if (line.find("[" + level + "] ") != std::string::npos
                && line.find(text) != std::string::npos)
            {
                return true;
            }

            start = end + 1;
        }

        return false;
    }
};


void
exit_with_data(hlv_cycle_t *, void *data)
{
    // The data pointer carries the exit code as a plain integer: (void *) 2 ends the child with
    // code 2. _exit() skips the exit handlers and stdio buffers that the child inherited from the
    // test binary.
    _exit((int) (intptr_t) data);
}


void
sleep_forever(hlv_cycle_t *, void *)
{
    /* a test binary that dies (a crash, a timeout) takes it along */
    prctl(PR_SET_PDEATHSIG, SIGKILL);

    // pause() returns once a signal handler has run, so the loop puts the child back to sleep; it
    // ends only by a signal that kills it.
    for ( ;; ) {
        pause();
    }
}


TEST_F(ProcessTest, SpawnKindsSetTheSlotBits)
{
    // Each row gives a spawn kind and the three slot bits it must produce. The rows are spawned in
    // order into an empty table, so row i lands in slot i.
    struct {
        hlv_int_t  kind;
        unsigned   respawn, just_spawn, detached;
    } kinds[] = {
        { HLV_SPAWN_ONCE,        0, 0, 0 },
        { HLV_SPAWN_ONCE_NEW,    0, 1, 0 },
        { HLV_SPAWN_RESPAWN,     1, 0, 0 },
        { HLV_SPAWN_RESPAWN_NEW, 1, 1, 0 },
        { HLV_SPAWN_DETACHED,    0, 0, 1 },
    };

    for (hlv_int_t i = 0; i < (hlv_int_t) (sizeof(kinds) / sizeof(kinds[0]));
         i++)
    {
        hlv_pid_t  pid = hlv_spawn_process(&cycle, sleep_forever, NULL,
                                           (char *) "worker process",
                                           kinds[i].kind);
        ASSERT_GT(pid, 0);

        hlv_process_t  *p = &hlv_processes[i];

        // The slot count grows by one for each child: after row 0 it is 1 and hlv_process_slot is
        // 0, after row 4 they are 5 and 4.
        EXPECT_EQ(hlv_last_process, i + 1);
        EXPECT_EQ(hlv_process_slot, i);
        EXPECT_EQ(p->pid, pid);
        EXPECT_EQ(p->respawn, kinds[i].respawn) << i;
        EXPECT_EQ(p->just_spawn, kinds[i].just_spawn) << i;
        EXPECT_EQ(p->detached, kinds[i].detached) << i;
        EXPECT_EQ(p->exited, 0u);
        EXPECT_EQ(p->proc, sleep_forever);
        EXPECT_TRUE(logged("notice", "start worker process "
                                     + std::to_string(pid)));

        // A detached child gets no channel, so both ends must read -1 and the descriptor checks
        // below do not apply to it.
        if (kinds[i].detached) {
            EXPECT_EQ(p->channel[0], -1);
            EXPECT_EQ(p->channel[1], -1);
            continue;
        }

        // hlv_channel is the end meant for the child, channel[1]; the parent keeps channel[0].
        EXPECT_EQ(hlv_channel, p->channel[1]);

        for (int end = 0; end < 2; end++) {
            // Both ends must be non-blocking, so that a full or empty channel cannot stall a
            // process, and close-on-exec, so that a program started later does not inherit them.
            EXPECT_TRUE(fcntl(p->channel[end], F_GETFL) & O_NONBLOCK);
            EXPECT_TRUE(fcntl(p->channel[end], F_GETFD) & FD_CLOEXEC);
        }

        // O_ASYNC with an owner makes the kernel send SIGIO to that process when something happens
        // on the socket. It is wanted on the parent's end only.
        EXPECT_TRUE(fcntl(p->channel[0], F_GETFL) & O_ASYNC);
        EXPECT_EQ(fcntl(p->channel[0], F_GETOWN), hlv_pid);
    }
}


/* every signal flag a process acts on, as the handler sets them */
sig_atomic_t  *signal_flags[] = {
    &hlv_reap, &hlv_sigio, &hlv_sigalrm, &hlv_terminate, &hlv_quit,
    &hlv_debug_quit, &hlv_noaccept, &hlv_reconfigure, &hlv_reopen,
    &hlv_change_binary,
};


void
exit_with_flags_set(hlv_cycle_t *, void *)
{
    // The exit code is the number of flags still set: 0 means a clean start, 2 would mean that two
    // of the ten were carried over.
    int  n = 0;

    for (sig_atomic_t *flag : signal_flags) {
        n += (*flag != 0);
    }

    _exit(n);
}


TEST_F(ProcessTest, ANewProcessStartsWithNoSignalPending)
{
    /* a reload followed by a reopen: the master has not acted on both */
    for (sig_atomic_t *flag : signal_flags) {
        *flag = 1;
    }

    // fork() copies the parent's memory, so the child begins with the ten flags at 1 unless the
    // spawn code resets them before it calls the process function.
    hlv_pid_t  pid = hlv_spawn_process(&cycle, exit_with_flags_set, NULL,
                                       (char *) "worker process",
                                       HLV_SPAWN_RESPAWN);

    // Only the child's copy is under test. The parent's flags stay set across the spawn and are
    // reset here by hand.
    for (sig_atomic_t *flag : signal_flags) {
        *flag = 0;
    }

    ASSERT_GT(pid, 0);

    int  status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "flags inherited";
}


// Covers the search for a slot: a gap inside the table is filled before the table grows, and a
// full table refuses the child.
TEST_F(ProcessTest, FreeSlotsAreReusedAndTheTableHasAnEnd)
{
    for (hlv_int_t i = 0; i < 3; i++) {
        // Made-up pids mark slots 0 to 2 as taken; no such children exist, so the entries have to
        // be gone before TearDown() could signal them.
        hlv_processes[i].pid = 100000 + i;
    }

    // A pid of -1 marks a free slot. With slots 0 and 2 taken, the new child must go into slot 1
    // and hlv_last_process must stay 3.
    hlv_processes[1].pid = -1;
    hlv_last_process = 3;

    hlv_pid_t  pid = hlv_spawn_process(&cycle, sleep_forever, NULL,
                                       (char *) "worker process",
                                       HLV_SPAWN_DETACHED);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(hlv_processes[1].pid, pid);
    EXPECT_EQ(hlv_last_process, 3);

    // The real child is ended and collected here, because the loop below overwrites the slot that
    // holds its pid.
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    hlv_processes[1].exited = 1;
    hlv_processes[0].pid = hlv_processes[2].pid = 0;

    /* all 1024 slots taken: the next child is refused */
    for (hlv_int_t i = 0; i < HLV_MAX_PROCESSES; i++) {
        // Any pid other than -1 makes the slot count as taken. The exited mark and the -1 channel
        // keep TearDown() from signalling pid 1 or closing anything if the test stops early.
        hlv_processes[i].pid = 1;
        hlv_processes[i].exited = 1;
        hlv_processes[i].channel[0] = -1;
    }
    hlv_last_process = HLV_MAX_PROCESSES;

    EXPECT_EQ(hlv_spawn_process(&cycle, sleep_forever, NULL,
                                (char *) "worker process", HLV_SPAWN_ONCE),
              HLV_INVALID_PID);
    EXPECT_TRUE(logged("alert", "no more than 1024 processes can be spawned"));

    // Drops the 1024 made-up entries, so that TearDown() has no slots to walk.
    clear();
}


// The last argument of hlv_spawn_process() is either a spawn kind or the number of an existing
// slot. With a slot number, the function, data, name and bits come from the slot.
TEST_F(ProcessTest, RespawnIntoASlotKeepsItsDescription)
{
    ASSERT_GT(hlv_spawn_process(&cycle, exit_with_data, (void *) 0,
                                (char *) "worker process",
                                HLV_SPAWN_RESPAWN_NEW), 0);
    wait_exited(hlv_processes[0].pid);
    sigchld();
    ASSERT_EQ(hlv_processes[0].exited, 1u);
    // The new spawn stores a fresh channel pair in the slot, so the old pair has to be closed
    // first or its numbers would be lost.
    close(hlv_processes[0].channel[0]);
    close(hlv_processes[0].channel[1]);

    // Slot 0 is respawned with a different function, data and name. None of the three may be
    // stored: the checks below still expect exit_with_data, 0 and "worker process", and only the
    // pid and the exited mark change.
    hlv_pid_t  pid = hlv_spawn_process(&cycle, sleep_forever, (void *) 7,
                                       (char *) "other", 0);
    ASSERT_GT(pid, 0);

    hlv_process_t  *p = &hlv_processes[0];

    EXPECT_EQ(p->pid, pid);
    EXPECT_EQ(p->exited, 0u);
    EXPECT_EQ(p->proc, exit_with_data);
    EXPECT_EQ(p->data, (void *) 0);
    EXPECT_STREQ(p->name, "worker process");
    EXPECT_EQ(p->respawn, 1u);
    EXPECT_EQ(p->just_spawn, 1u);
    // Reusing the slot must not lengthen the table.
    EXPECT_EQ(hlv_last_process, 1);
}


/*
 * A respawn whose fork fails leaves the slot for the next reaping to try
 * again: the channel it had made must be gone from the slot, or that
 * reaping would close the numbers again once they name other descriptors.
 */
TEST_F(ProcessTest, AFailedRespawnLeavesNoDescriptorInTheSlot)
{
    // Runs in a child because giving up root and lowering the process limit cannot be undone. The
    // return value names the step that failed, 10 to 15, and 0 means success.
    pid_t  pid = hlv_test_spawn([this](int) {

        /* no process more for this user: fork() fails with EAGAIN */
        if (geteuid() == 0 && (setgid(65534) == -1 || setuid(65534) == -1)) {
            return 10;
        }

        // The limit does not bind root, which is why the user was changed first, and the group
        // before the user, since setgid() needs the rights that setuid() gives up. With a limit of
        // 0 the user is already over it, so the next fork() fails.
        struct rlimit  none = { 0, 0 };

        if (setrlimit(RLIMIT_NPROC, &none) == -1) {
            return 11;
        }

        hlv_process_t  *p = &hlv_processes[0];

        // Slot 0 is set up like a reaped worker that waits for its respawn: exited, respawn bit
        // set, channel already closed.
        p->pid = 4242;
        p->exited = 1;
        p->respawn = 1;
        p->channel[0] = -1;
        p->channel[1] = -1;
        hlv_last_process = 1;

        // dup() returns the lowest free descriptor. Its number is noted here and compared after
        // the failed spawn. If 5 was free before and the socket pair had leaked into 5 and 6, the
        // second dup() would give 7.
        int  lowest = dup(0);
        close(lowest);

        if (hlv_spawn_process(&cycle, sleep_forever, NULL,
                              (char *) "worker process", 0)
            != HLV_INVALID_PID)
        {
            return 12;
        }

        if (tlog.text.find("fork() failed while spawning \"worker process\"")
            == std::string::npos)
        {
            return 13;
        }

        if (p->channel[0] != -1 || p->channel[1] != -1) {
            return 14;
        }

        /* and the socketpair itself is closed */
        int  again = dup(0);
        close(again);

        return again == lowest ? 0 : 15;
    }, 0);

    ASSERT_GT(pid, 0);
    EXPECT_EQ(hlv_test_reap(pid), 0);
}


// Ends three children in different ways and reaps them in a single handler call, as happens when
// several SIGCHLD signals merge into one.
TEST_F(ProcessTest, ReapingLogsHowChildrenEnded)
{
    // Exit code 2 from a child that is to be respawned counts as fatal: the handler logs an alert
    // and clears the respawn bit, so the master does not restart it in a loop.
    hlv_pid_t  fatal = hlv_spawn_process(&cycle, exit_with_data, (void *) 2,
                                         (char *) "worker process",
                                         HLV_SPAWN_RESPAWN);
    hlv_pid_t  once = hlv_spawn_process(&cycle, exit_with_data, (void *) 2,
                                        (char *) "cache loader process",
                                        HLV_SPAWN_ONCE);
    hlv_pid_t  killed = hlv_spawn_process(&cycle, sleep_forever, NULL,
                                          (char *) "worker process",
                                          HLV_SPAWN_RESPAWN);
    ASSERT_GT(fatal, 0);
    ASSERT_GT(once, 0);
    ASSERT_GT(killed, 0);

    kill(killed, SIGKILL);

    wait_exited(fatal);
    wait_exited(once);
    wait_exited(killed);

    // One call has to collect the three children, since no further signal is promised for the
    // others.
    sigchld();

    EXPECT_EQ(hlv_reap, 1);
    for (hlv_int_t i = 0; i < 3; i++) {
        EXPECT_EQ(hlv_processes[i].exited, 1u) << i;
    }

    std::string  f = std::to_string(fatal);

    EXPECT_TRUE(logged("notice", "worker process " + f + " exited with code 2"));
    EXPECT_TRUE(logged("alert", "worker process " + f
                       + " exited with fatal code 2 and cannot be respawned"));
    EXPECT_EQ(hlv_processes[0].respawn, 0u);
    // The slot keeps the raw wait status, so the usual W macros can still be applied to it after
    // reaping.
    EXPECT_TRUE(WIFEXITED(hlv_processes[0].status));

    /* a child that was never to be respawned is not called fatal */
    EXPECT_TRUE(logged("notice", "cache loader process "
                       + std::to_string(once) + " exited with code 2"));
    EXPECT_EQ(tlog.text.find("cache loader process " + std::to_string(once)
                             + " exited with fatal"), std::string::npos);

    EXPECT_TRUE(logged("alert", "worker process " + std::to_string(killed)
                       + " exited on signal 9"));
    // Death by a signal is not fatal in this sense, so this worker stays marked for respawn.
    EXPECT_EQ(hlv_processes[2].respawn, 1u);

    /* nothing left: ECHILD with no child reaped in this call */
    tlog.text.clear();
    sigchld();
    // Error 10 is ECHILD. It is logged at the info level because a SIGCHLD can arrive after an
    // earlier call has already collected the child.
    EXPECT_TRUE(logged("info", "waitpid() failed (10: "));
}


// A worker that dies inside a critical section would leave the shared mutex locked for good, so
// reaping has to unlock the zones that the dead pid still holds.
TEST_F(ProcessTest, LocksOfADeadChildAreReleased)
{
    hlv_pool_t  *pool = hlv_create_pool(HLV_DEFAULT_POOL_SIZE, &tlog.log);

    ASSERT_NE(pool, nullptr);
    // One element per list part forces the second zone into a new part, so the handler has to
    // follow the part links to find the held lock. The check of part.next further down confirms
    // this layout.
    ASSERT_EQ(hlv_list_init(&cycle.shared_memory, pool, 1,
                            sizeof(hlv_shm_zone_t)), HLV_OK);

    /*
     * two zones, in two parts of the list: the child dies holding the
     * second one's mutex only
     */
    hlv_slab_pool_t  *sp[2];
    hlv_shm_zone_t   *zones[2];

    for (int i = 0; i < 2; i++) {
        hlv_shm_zone_t  *zone = hlv_list_push_type<hlv_shm_zone_t>(&cycle.shared_memory);
        ASSERT_NE(zone, nullptr);
        zones[i] = zone;
        hlv_memzero(zone, sizeof(hlv_shm_zone_t));
        zone->shm.size = 65536;
        zone->shm.log = &tlog.log;
        zone->shm.name.data = (u_char *) (i ? "held" : "free");
        zone->shm.name.len = 4;
        ASSERT_EQ(hlv_shm_alloc(&zone->shm), HLV_OK);

        // The slab pool header sits at the start of the mapping. The mutex works on the lock word
        // inside it, which is what makes the lock visible to other processes.
        sp[i] = (hlv_slab_pool_t *) zone->shm.addr;
        // Has to be set before hlv_shmtx_create(), which gets the mutex with this value already in
        // it.
        sp[i]->mutex.spin = HLV_SHMTX_NO_SEM;
        ASSERT_EQ(hlv_shmtx_create(&sp[i]->mutex, &sp[i]->lock, NULL),
                  HLV_OK);
    }

    /* a declared zone that has no mapping yet is passed over */
    hlv_shm_zone_t  *unmapped = hlv_list_push_type<hlv_shm_zone_t>(&cycle.shared_memory);
    // Zeroed, so its address is NULL; the handler must not look for a lock word there.
    hlv_memzero(unmapped, sizeof(hlv_shm_zone_t));

    hlv_pid_t  pid = hlv_spawn_process(&cycle, exit_with_data, (void *) 0,
                                       (char *) "worker process",
                                       HLV_SPAWN_RESPAWN);
    ASSERT_GT(pid, 0);
    wait_exited(pid);

    /* as if the child had taken the lock before it died */
    sp[1]->lock.lock = pid;

    sigchld();

    EXPECT_TRUE(logged("alert", "shared memory zone \"held\" was locked by "
                                + std::to_string(pid) + "\n"));
    // The first zone was not locked by the dead child, so no alert may name it.
    EXPECT_FALSE(logged("alert", "\"free\""));
    // The lock word holds the pid of the owner and 0 when free. The trylock on the next line shows
    // that the mutex can be taken again, not just that the word was reset.
    EXPECT_EQ(sp[1]->lock.lock, 0u);
    EXPECT_TRUE(hlv_shmtx_trylock(&sp[1]->mutex));

    EXPECT_NE(cycle.shared_memory.part.next, nullptr);

    // The mappings are released before the pool, because the zone structures that describe them
    // live in the pool.
    for (hlv_shm_zone_t *z : zones) {
        hlv_shm_free(&z->shm);
    }

    hlv_destroy_pool(pool);
    // The cycle outlives the pool, so its list is zeroed to leave no pointers into freed memory.
    hlv_memzero(&cycle.shared_memory, sizeof(hlv_list_t));
}


TEST_F(ProcessTest, UnknownChildIsReapedByName)
{
    // Forked directly, not through hlv_spawn_process(), so no slot holds this pid and the handler
    // has to fall back to the name "unknown process".
    hlv_pid_t  pid = fork();

    if (pid == 0) {
        _exit(3);
    }

    ASSERT_GT(pid, 0);
    wait_exited(pid);
    sigchld();

    EXPECT_TRUE(logged("notice", "unknown process " + std::to_string(pid)
                                 + " exited with code 3"));
}


TEST_F(ProcessTest, SignalsSetTheFlagsOfTheProcessType)
{
    // Each row is a process type, a signal and the daemonized state, with the one flag that must
    // be set, or NULL for none, and the text that must be logged. A trailing "\n" in the text
    // means that no action may be named after the sender.
    struct {
        hlv_uint_t           process;
        int                  signo;
        hlv_uint_t           daemonized;
        volatile sig_atomic_t  *flag;
        const char          *text;
    } cases[] = {
        { HLV_PROCESS_MASTER, SIGQUIT, 0, &hlv_quit,
          "signal 3 (SIGQUIT) received from 4242, shutting down" },
        { HLV_PROCESS_MASTER, SIGTERM, 0, &hlv_terminate,
          "signal 15 (SIGTERM) received from 4242, exiting" },
        { HLV_PROCESS_SINGLE, SIGINT, 0, &hlv_terminate,
          "signal 2 (SIGINT) received from 4242, exiting" },
        { HLV_PROCESS_MASTER, SIGHUP, 0, &hlv_reconfigure,
          "signal 1 (SIGHUP) received from 4242, reconfiguring" },
        { HLV_PROCESS_MASTER, SIGUSR1, 0, &hlv_reopen,
          "signal 10 (SIGUSR1) received from 4242, reopening logs" },
        { HLV_PROCESS_MASTER, SIGWINCH, 1, &hlv_noaccept,
          "signal 28 (SIGWINCH) received from 4242, stop accepting "
          "connections" },
        { HLV_PROCESS_MASTER, SIGWINCH, 0, NULL,
          "signal 28 (SIGWINCH) received from 4242\n" },
        { HLV_PROCESS_MASTER, SIGALRM, 0, &hlv_sigalrm,
          "signal 14 (SIGALRM) received from 4242\n" },
        { HLV_PROCESS_MASTER, SIGIO, 0, &hlv_sigio,
          "signal 29 (SIGIO) received from 4242\n" },
        { HLV_PROCESS_WORKER, SIGQUIT, 0, &hlv_quit,
          "signal 3 (SIGQUIT) received from 4242, shutting down" },
        { HLV_PROCESS_WORKER, SIGWINCH, 1, &hlv_quit,
          "signal 28 (SIGWINCH) received from 4242, shutting down" },
        { HLV_PROCESS_WORKER, SIGWINCH, 0, NULL,
          "signal 28 (SIGWINCH) received from 4242\n" },
        { HLV_PROCESS_HELPER, SIGTERM, 0, &hlv_terminate,
          "signal 15 (SIGTERM) received from 4242, exiting" },
        { HLV_PROCESS_WORKER, SIGUSR1, 0, &hlv_reopen,
          "signal 10 (SIGUSR1) received from 4242, reopening logs" },
        { HLV_PROCESS_WORKER, SIGHUP, 0, NULL,
          "signal 1 (SIGHUP) received from 4242, ignoring" },
        { HLV_PROCESS_WORKER, SIGUSR2, 0, NULL,
          "signal 12 (SIGUSR2) received from 4242, ignoring" },
        { HLV_PROCESS_HELPER, SIGIO, 0, NULL,
          "signal 29 (SIGIO) received from 4242, ignoring" },
    };

    // The complete list is checked for each row, so a signal that sets a flag besides the expected
    // one is caught as well.
    volatile sig_atomic_t  *all[] = {
        &hlv_reap, &hlv_sigio, &hlv_sigalrm, &hlv_terminate, &hlv_quit,
        &hlv_debug_quit, &hlv_noaccept, &hlv_reconfigure, &hlv_reopen,
        &hlv_change_binary
    };

    for (auto &c : cases) {
        // Must come before the assignments below: clear() also resets hlv_daemonized, and it
        // removes the flags that the previous row left set.
        clear();
        tlog.text.clear();
        hlv_process = c.process;
        hlv_daemonized = c.daemonized;

        siginfo_t  info{};
        info.si_pid = 4242;
        hlv_signal_handler(c.signo, &info, NULL);

        /* a daemonized worker marks a WINCH as a debug quit too */
        volatile sig_atomic_t  *also = (c.process == HLV_PROCESS_WORKER
                                        && c.signo == SIGWINCH)
                                       ? &hlv_debug_quit : NULL;

        for (size_t i = 0; i < sizeof(all) / sizeof(all[0]); i++) {
            // For a worker with SIGWINCH and daemonized 1, hlv_quit and hlv_debug_quit must both
            // be 1 and the rest 0. With daemonized 0 the row has no flag, so the debug quit is not
            // expected either.
            EXPECT_EQ(*all[i], (all[i] == c.flag || (all[i] == also && c.flag))
                               ? 1 : 0)
                << c.text << " flag " << i;
        }

        EXPECT_TRUE(logged("notice", c.text)) << c.text << "\n" << tlog.text;
    }

    /* without a sender */
    clear();
    tlog.text.clear();
    hlv_process = HLV_PROCESS_MASTER;
    // A NULL siginfo must be accepted; the message then leaves out the "from" part.
    hlv_signal_handler(SIGHUP, NULL, NULL);
    EXPECT_TRUE(logged("notice", "signal 1 (SIGHUP) received, reconfiguring"));
}


// SIGUSR2 depends on two more globals, hlv_parent and hlv_new_binary, so the master's case is
// tested here and not in the table above. Two refusals are followed by the case where neither
// condition holds.
TEST_F(ProcessTest, ChangingBinaryIsRefusedWhileAnOldOrNewMasterRuns)
{
    siginfo_t  info{};

    info.si_pid = 4242;
    hlv_process = HLV_PROCESS_MASTER;

    /* the parent that started this process still runs */
    hlv_parent = getppid();
    hlv_signal_handler(SIGUSR2, &info, NULL);
    EXPECT_EQ(hlv_change_binary, 0);
    EXPECT_TRUE(logged("notice", "received from 4242, ignoring"));
    EXPECT_TRUE(logged("crit", "the changing binary signal is ignored: you "
                       "should shutdown or terminate before either old or "
                       "new binary's process"));

    /* a new executable started by this master still runs */
    tlog.text.clear();
    // hlv_parent no longer comes from getppid(), so the refusal now rests on the pid in
    // hlv_new_binary.
    hlv_parent = 1;
    hlv_new_binary = 4343;
    hlv_signal_handler(SIGUSR2, &info, NULL);
    EXPECT_EQ(hlv_change_binary, 0);
    EXPECT_TRUE(logged("crit", "the changing binary signal is ignored"));

    tlog.text.clear();
    hlv_new_binary = 0;
    hlv_signal_handler(SIGUSR2, &info, NULL);
    // With both obstacles gone the flag is set and no crit line appears.
    EXPECT_EQ(hlv_change_binary, 1);
    EXPECT_TRUE(logged("notice", "signal 12 (SIGUSR2) received from 4242, "
                                 "changing binary"));
    EXPECT_EQ(tlog.text.find("[crit]"), std::string::npos);
}


TEST_F(ProcessTest, HandlerKeepsErrno)
{
    hlv_process = HLV_PROCESS_MASTER;
    // A handler can interrupt code between a failed system call and its look at errno, so whatever
    // the handler calls must not change the value. EBADF is simply a value to recognise
    // afterwards.
    errno = EBADF;
    hlv_signal_handler(SIGHUP, NULL, NULL);
    EXPECT_EQ(errno, EBADF);
}


TEST_F(ProcessTest, InitSignalsInstallsTheTable)
{
    // Signal handlers are set for the whole process, so they are installed in a child and
    // disappear with it. The exit codes 10 to 13 tell which check failed.
    hlv_pid_t  pid = fork();

    if (pid == 0) {
        struct sigaction  sa;

        if (hlv_init_signals(&tlog.log) != HLV_OK) {
            _exit(10);
        }

        // The table ends with an entry whose signo is 0.
        for (hlv_signal_t *sig = signals; sig->signo; sig++) {
            if (sigaction(sig->signo, NULL, &sa) == -1) {
                _exit(11);
            }

            if (sig->handler) {
                // SA_SIGINFO is what makes the kernel pass the siginfo that holds the sender's
                // pid; without the flag the handler's second argument would not be valid.
                if (!(sa.sa_flags & SA_SIGINFO)
                    || sa.sa_sigaction != hlv_signal_handler)
                {
                    _exit(12);
                }

            } else if (sa.sa_handler != SIG_IGN) {
                _exit(13);
            }
        }

        _exit(0);
    }

    int  status;

    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}


TEST_F(ProcessTest, IgnoredSignalsLeaveTheProcessRunning)
{
    hlv_pid_t  pid = fork();

    if (pid == 0) {
        if (hlv_init_signals(&tlog.log) != HLV_OK) {
            _exit(10);
        }

        /* a write to a closed peer, a system call the kernel refuses */
        raise(SIGPIPE);
        raise(SIGSYS);
        _exit(0);
    }

    int  status;

    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}


TEST_F(ProcessTest, SignalProcessByName)
{
    const struct { const char *name; int signo; } cases[] = {
        { "stop", SIGTERM }, { "quit", SIGQUIT },
        { "reopen", SIGUSR1 }, { "reload", SIGHUP },
    };

    sigset_t  set, old;

    // The set is filled with the four signals before the loop, so a child that gets the wrong one
    // still returns from sigwait() and reports its number.
    sigemptyset(&set);

    for (const auto &c : cases) {
        sigaddset(&set, c.signo);
    }

    for (const auto &c : cases) {
        // Blocked before fork() so that the child inherits the mask. A signal that arrives before
        // the child reaches sigwait() then stays pending and does not kill it.
        sigprocmask(SIG_BLOCK, &set, &old);

        hlv_pid_t  pid = fork();

        if (pid == 0) {
            int  signo;

            // Limits the wait: if no signal comes, SIGALRM ends the child after 10 seconds and the
            // test fails at WIFEXITED without hanging.
            alarm(10);
            sigwait(&set, &signo);
            // The child answers with the signal it received, so "stop" must give exit code 15.
            _exit(signo);
        }

        sigprocmask(SIG_SETMASK, &old, NULL);
        ASSERT_GT(pid, 0);

        /* only the four names of -s: no row without a name matches */
        EXPECT_EQ(hlv_os_signal_process(&cycle, (char *) "bogus", pid), 1);
        EXPECT_EQ(hlv_os_signal_process(&cycle, (char *) "", pid), 1);
        // An unknown name returns 1 without a log line, unlike the failed kill() below, which
        // returns 1 and logs an alert.
        EXPECT_EQ(tlog.text, "");

        EXPECT_EQ(hlv_os_signal_process(&cycle, (char *) c.name, pid), 0);

        int  status;

        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.signo) << c.name;

        /* the pid is gone now */
        EXPECT_EQ(hlv_os_signal_process(&cycle, (char *) c.name, pid), 1);
        // Error 3 is ESRCH. The waitpid() above has released the pid, so kill() finds no such
        // process.
        EXPECT_TRUE(logged("alert", "kill(" + std::to_string(pid) + ", "
                                    + std::to_string(c.signo)
                                    + ") failed (3: "))
            << c.name;
        tlog.text.clear();
    }
}


TEST_F(ProcessTest, ExecuteStartsADetachedProgram)
{
    // The shell exits with 7 only if the variable arrived exactly as given, otherwise with 1. Code
    // 7 thus shows that both the argument list and the environment were passed on.
    char  *argv[] = { (char *) "/bin/sh", (char *) "-c",
                      (char *) "test \"$HALVO\" = '5;' && exit 7", NULL };
    char  *envp[] = { (char *) "HALVO=5;", NULL };

    hlv_exec_ctx_t  ctx = { argv[0], (char *) "new binary process", argv,
                            envp };

    hlv_pid_t  pid = hlv_execute(&cycle, &ctx);

    ASSERT_GT(pid, 0);
    EXPECT_EQ(hlv_processes[0].detached, 1u);
    EXPECT_EQ(hlv_processes[0].channel[0], -1);
    EXPECT_TRUE(logged("notice", "start new binary process "
                                 + std::to_string(pid)));

    wait_exited(pid);
    sigchld();
    EXPECT_TRUE(logged("notice", "new binary process " + std::to_string(pid)
                                 + " exited with code 7"));

    /* a program that cannot be started ends its child with status 1 */
    ctx.path = (char *) "/nonexistent/halvo";
    // The call still returns a valid pid, because fork() succeeds and only the exec in the child
    // fails. The caller learns of it through the exit code when the child is reaped.
    pid = hlv_execute(&cycle, &ctx);
    ASSERT_GT(pid, 0);
    wait_exited(pid);
    sigchld();
    EXPECT_TRUE(logged("notice", "new binary process " + std::to_string(pid)
                                 + " exited with code 1"));
}


// Gives each test a connected pair of non-blocking sockets, so that reading an empty channel or
// writing to a full one returns at once.
struct ChannelTest : ::testing::Test {
    hlv_test_log  tlog;
    // An end that is -1 is not open. A test that closes an end itself must set it to -1, or
    // TearDown() would close the number a second time.
    int           s[2] = { -1, -1 };

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
        ASSERT_EQ(hlv_nonblocking(s[0]), 0);
        ASSERT_EQ(hlv_nonblocking(s[1]), 0);
    }

    void TearDown() override
    {
        if (s[0] != -1) {
            close(s[0]);
        }
        if (s[1] != -1) {
            close(s[1]);
        }
    }
};


// Sender and receiver exchange the raw structure, so its layout is the protocol. This test fixes
// the size, the field offsets and the byte order.
TEST_F(ChannelTest, MessageLayoutOnTheWire)
{
    hlv_channel_t  ch;

    // The structure has padding after pid and fd that is sent along. Zeroing it first makes the
    // bytes predictable for the memcmp() below.
    hlv_memzero(&ch, sizeof(hlv_channel_t));
    ch.command = HLV_CHANNEL_QUIT;
    // Four different bytes make the order visible: 0x01020304 must arrive as 4, 3, 2, 1.
    ch.pid = 0x01020304;
    ch.slot = -2;
    ch.fd = -1;

    ASSERT_EQ(hlv_write_channel(s[0], &ch, sizeof(hlv_channel_t), &tlog.log),
              HLV_OK);

    // Larger than the message, so that a longer one would show up in the returned count.
    u_char  raw[64];

    ASSERT_EQ(recv(s[1], raw, sizeof(raw), 0), 32);

    // Four groups of eight bytes: the command, the pid with four bytes of padding, the slot, where
    // -2 is 0xfe followed by seven 0xff, and the descriptor, where -1 is four 0xff, with padding.
    const u_char  want[32] = {
        3, 0, 0, 0, 0, 0, 0, 0,
        4, 3, 2, 1, 0, 0, 0, 0,
        0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0
    };

    EXPECT_EQ(memcmp(raw, want, 32), 0);
}


TEST_F(ChannelTest, OpenPassesADescriptor)
{
    int  pfd[2];

    ASSERT_EQ(pipe(pfd), 0);

    hlv_channel_t  ch;

    hlv_memzero(&ch, sizeof(hlv_channel_t));
    ch.command = HLV_CHANNEL_OPEN;
    ch.pid = 77;
    ch.slot = 5;
    ch.fd = pfd[1];

    ASSERT_EQ(hlv_write_channel(s[0], &ch, sizeof(hlv_channel_t), &tlog.log),
              HLV_OK);
    // Closing the sender's copy is fine once the message is sent, because the kernel keeps its own
    // reference to the open pipe while the message is in flight.
    close(pfd[1]);

    hlv_channel_t  got;

    hlv_memzero(&got, sizeof(hlv_channel_t));
    ASSERT_EQ(hlv_read_channel(s[1], &got, sizeof(hlv_channel_t), &tlog.log),
              32);
    // The fields are compared one by one except fd: the receiver gets its own descriptor, whose
    // number may differ from the sender's.
    EXPECT_EQ(got.command, (hlv_uint_t) HLV_CHANNEL_OPEN);
    EXPECT_EQ(got.pid, 77);
    EXPECT_EQ(got.slot, 5);

    /* the sender's descriptor is closed: this one came with the message */
    ASSERT_NE(got.fd, -1);
    // Writing through the received descriptor and reading at the other end of the pipe proves that
    // it refers to the same pipe, not just that some number arrived.
    ASSERT_EQ(write(got.fd, "x", 1), 1);
    close(got.fd);

    char  c;

    EXPECT_EQ(read(pfd[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(pfd[0]);

    // The single message has been consumed, so a further read finds an empty channel, which is
    // reported as HLV_AGAIN and not logged.
    EXPECT_EQ(hlv_read_channel(s[1], &got, sizeof(hlv_channel_t), &tlog.log),
              HLV_AGAIN);
    EXPECT_EQ(tlog.text, "");
}


// The cases share one socket pair, so each rejected message must be read completely; leftover
// bytes would shift the start of the next one.
TEST_F(ChannelTest, MalformedMessagesAreRejected)
{
    hlv_channel_t  ch;

    /* fewer than 32 bytes */
    u_char  raw[32] = { 3 };

    ASSERT_EQ(send(s[0], raw, 16, 0), 16);
    EXPECT_EQ(hlv_read_channel(s[1], &ch, sizeof(hlv_channel_t), &tlog.log),
              HLV_ERROR);
    EXPECT_NE(tlog.text.find("[alert] "), std::string::npos);
    EXPECT_NE(tlog.text.find("recvmsg() returned not enough data: 16"),
              std::string::npos);

    /* an open message without a descriptor */
    tlog.text.clear();
    hlv_memzero(raw, sizeof(raw));
    // The command is the first field and little-endian, so setting the first byte of a zeroed
    // message is enough to choose it.
    raw[0] = HLV_CHANNEL_OPEN;
    ASSERT_EQ(send(s[0], raw, 32, 0), 32);
    EXPECT_EQ(hlv_read_channel(s[1], &ch, sizeof(hlv_channel_t), &tlog.log),
              HLV_ERROR);
    EXPECT_NE(tlog.text.find("recvmsg() returned too small ancillary data"),
              std::string::npos);

    /* an open message carrying credentials in place of a descriptor */
    tlog.text.clear();
    int  on = 1;
    // With SO_PASSCRED on the receiving side the kernel attaches the sender's credentials.
    // Ancillary data is then present but of the wrong type, so checking its size alone would not
    // do.
    ASSERT_EQ(setsockopt(s[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
    ASSERT_EQ(send(s[0], raw, 32, 0), 32);
    EXPECT_EQ(hlv_read_channel(s[1], &ch, sizeof(hlv_channel_t), &tlog.log),
              HLV_ERROR);
    EXPECT_NE(tlog.text.find("[alert] "), std::string::npos) << tlog.text;

    /* other commands need no ancillary data */
    tlog.text.clear();
    on = 0;
    // Switched off again so that the next message really arrives without ancillary data.
    ASSERT_EQ(setsockopt(s[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
    raw[0] = HLV_CHANNEL_REOPEN;
    ASSERT_EQ(send(s[0], raw, 32, 0), 32);
    EXPECT_EQ(hlv_read_channel(s[1], &ch, sizeof(hlv_channel_t), &tlog.log),
              32);
    EXPECT_EQ(ch.command, (hlv_uint_t) HLV_CHANNEL_REOPEN);

    /* the peer closed its end: an error without a message */
    tlog.text.clear();
    close(s[0]);
    s[0] = -1;
    // recvmsg() returns 0 at end of stream. That is an error for the caller, which has to drop the
    // channel, but a peer going away is not worth a log line.
    EXPECT_EQ(hlv_read_channel(s[1], &ch, sizeof(hlv_channel_t), &tlog.log),
              HLV_ERROR);
    EXPECT_EQ(tlog.text, "");
}


TEST_F(ChannelTest, FullChannelAndClosedEnds)
{
    hlv_channel_t  ch;

    hlv_memzero(&ch, sizeof(hlv_channel_t));
    ch.command = HLV_CHANNEL_QUIT;
    ch.fd = -1;

    hlv_int_t  rc;
    int        n = 0;

    // Nothing reads from s[1], so the socket buffer fills until a write would block. The limit in
    // the body stops the loop if that never happens.
    while ((rc = hlv_write_channel(s[0], &ch, sizeof(hlv_channel_t),
                                   &tlog.log)) == HLV_OK)
    {
        ASSERT_LT(++n, 1000000);
    }

    // A full channel is a passing state: HLV_AGAIN, and no log entry.
    EXPECT_EQ(rc, HLV_AGAIN);
    EXPECT_EQ(tlog.text, "");

    close(s[1]);
    s[1] = -1;

    // Writing to a socket whose peer is closed raises SIGPIPE, which would end the test binary by
    // default. Ignored, it leaves the error 32, EPIPE, to be reported.
    void (*saved)(int) = signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(hlv_write_channel(s[0], &ch, sizeof(hlv_channel_t), &tlog.log),
              HLV_ERROR);
    EXPECT_NE(tlog.text.find("[alert] "), std::string::npos);
    signal(SIGPIPE, saved);
    EXPECT_NE(tlog.text.find("sendmsg() failed (32: "), std::string::npos);

    tlog.text.clear();
    // The second number is not an open descriptor, so closing it fails with error 9, EBADF, while
    // the first end is closed normally. That is why s[0] is set to -1 afterwards.
    int  pair[2] = { s[0], 1000000 };
    hlv_close_channel(pair, &tlog.log);
    s[0] = -1;
    EXPECT_NE(tlog.text.find("close() channel failed (9: "),
              std::string::npos);
}

}  // namespace


namespace {

// Runs hlv_debug_point() in a child for each setting, since two of the three outcomes stop or kill
// the process that calls it.
TEST(DebugPoint, StopsAbortsOrDoesNothing)
{
    struct {
        const char  *conf;
        int          expect;   /* 0 exit, else the signal that ends or stops */
    } cases[] = {
        { "", 0 },
        { "debug_points stop;", SIGSTOP },
        { "debug_points abort;", SIGABRT },
    };

    for (auto &c : cases) {
        // A new cycle for each case, so the setting parsed for one does not carry over to the
        // next. It is parsed before fork(), and the child inherits the result.
        hlv_test_cycle  t;

        ASSERT_EQ(t.parse(c.conf), HLV_CONF_OK) << t.last();

        hlv_pid_t  pid = fork();

        if (pid == 0) {
            /* no core file for the abort */
            struct rlimit  rl = { 0, 0 };
            setrlimit(RLIMIT_CORE, &rl);

            hlv_debug_point();
            // Reached only if the debug point did nothing, or if a stopped child were continued.
            _exit(0);
        }

        ASSERT_GT(pid, 0);

        int  status;

        // WUNTRACED makes waitpid() return for a stopped child too; without it the stop case would
        // wait forever.
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);

        if (c.expect == 0) {
            EXPECT_TRUE(WIFEXITED(status)) << c.conf;
        } else if (c.expect == SIGSTOP) {
            EXPECT_TRUE(WIFSTOPPED(status)) << c.conf;
            // A stopped child still exists. SIGKILL works on it without continuing it first, and
            // the second waitpid() collects it so that no zombie is left.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status)) << c.conf;
            EXPECT_EQ(WTERMSIG(status), c.expect) << c.conf;
        }
    }
}

}  // namespace
