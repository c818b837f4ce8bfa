/*
 * These tests compare the operating system layer with what the kernel and the C library report for
 * the same process. They cover the process title, error texts, probed limits, processor binding,
 * socket switches and the start of a daemon. OsTest captures the log, and TitleArea replaces the
 * global argument and environment pointers with memory the test can inspect. Calls that change the
 * whole process are undone at the end of the test or run in a forked child.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <halvo.h>

#include <gtest/gtest.h>

#include "hlv_test_log.h"

#include <string>
#include <vector>

extern char  **environ;

namespace {

struct OsTest : ::testing::Test {
    // tl has to stay first: log and captured are references to its members and are bound when the
    // fixture is built.
    hlv_test_log  tl;
    hlv_log_t    &log = tl.log;
    std::string  &captured = tl.text;
};


/*
 * A fake argument and environment area laid out as the kernel lays it
 * out: every string right after the previous one.
 */

struct TitleArea {
    std::vector<char>    mem;
    std::vector<char *>  argv;
    std::vector<char *>  env;
    char               **saved_environ;

    // Packs the arguments and then the environment strings, each with its NUL, and makes the
    // globals point at them. With gap set, one foreign byte separates the two groups, so the
    // environment no longer follows the arguments directly.
    TitleArea(std::vector<std::string> args, std::vector<std::string> envs,
              bool gap = false)
    {
        size_t  total = 0;

        for (auto &a : args) total += a.size() + 1;
        for (auto &e : envs) total += e.size() + 1;

        // The 16 extra bytes remain 'X', so a write beyond the area shows up. mem gets its full
        // size here and is not resized later, which keeps the pointers collected below valid.
        mem.assign(total + (gap ? 1 : 0) + 16, 'X');

        char *p = mem.data();

        for (auto &a : args) {
            memcpy(p, a.c_str(), a.size() + 1);
            argv.push_back(p);
            p += a.size() + 1;
        }

        if (gap) {
            p++;
        }

        for (auto &e : envs) {
            memcpy(p, e.c_str(), e.size() + 1);
            env.push_back(p);
            p += e.size() + 1;
        }

        argv.push_back(nullptr);
        env.push_back(nullptr);

        // The globals are set only now because adding elements may move the arrays that
        // argv.data() and env.data() point to.
        saved_environ = environ;
        environ = env.data();
        hlv_os_argv = argv.data();
    }

    // The environment array dies with this object, so environ must go back to the real one before
    // later code calls getenv() or the like.
    ~TitleArea() { environ = saved_environ; }

    char *start() { return mem.data(); }
};

TEST_F(OsTest, TitleAreaTakesArgumentsAndFollowingEnvironment)
{
    TitleArea  t({ "./halvo", "-c", "conf" }, { "A=1", "BB=22" });
    // environ is t.env's own array, so the old string pointers are noted before the call that may
    // replace them there.
    char      *a = t.env[0], *b = t.env[1];

    ASSERT_EQ(hlv_init_setproctitle(&log), HLV_OK);

    /* "./halvo\0-c\0conf\0A=1\0BB=22\0": 26 bytes */
    EXPECT_EQ(hlv_os_argv_last, t.start() + 25);

    /* the environment now lives on the heap, with the same texts */
    EXPECT_NE(environ[0], a);
    EXPECT_NE(environ[1], b);
    EXPECT_STREQ(environ[0], "A=1");
    EXPECT_STREQ(environ[1], "BB=22");
    EXPECT_EQ(environ[2], nullptr);

    hlv_setproctitle((char *) "master process");

    EXPECT_STREQ(t.start(), "halvo: master process");
    EXPECT_EQ(hlv_os_argv[1], nullptr);

    // The title is 21 characters long and the area 26 bytes. The rest must be zeroed up to and
    // including the last byte, or pieces of the old arguments would still show.
    for (char *p = t.start() + strlen(t.start()); p <= hlv_os_argv_last; p++) {
        ASSERT_EQ(*p, '\0') << p - t.start();
    }

    /* past the area nothing is touched */
    EXPECT_EQ(hlv_os_argv_last[1], 'X');
}

TEST_F(OsTest, TitleIsCutAndAlwaysPrefixed)
{
    TitleArea  t({ "./halvo", "-p", "x" }, {});

    ASSERT_EQ(hlv_init_setproctitle(&log), HLV_OK);

    /* an empty environment: the area is just the 13 argument bytes */
    EXPECT_EQ(hlv_os_argv_last, t.start() + 12);

    std::string  title(100, 'w');
    // The prefix "halvo: " takes 7 of the 11 usable characters, so only 4 of the 100 are left for
    // the title.
    hlv_setproctitle((char *) title.c_str());

    std::string  shown = t.start();
    /* 13 bytes hold 11 characters, the NUL and the pad */
    EXPECT_EQ(shown, "halvo: " + title.substr(0, 11 - 7));
    EXPECT_EQ(hlv_os_argv_last[0], '\0');
    EXPECT_EQ(hlv_os_argv_last[1], 'X');

    /* a shorter title later clears what the longer one left */
    hlv_setproctitle((char *) "w");
    EXPECT_STREQ(t.start(), "halvo: w");
    for (char *p = t.start() + 8; p <= hlv_os_argv_last; p++) {
        ASSERT_EQ(*p, '\0');
    }
}

TEST_F(OsTest, TitleAreaStopsAtAGap)
{
    // The arguments end at byte 7 and the environment starts at byte 9. Since byte 8 belongs to
    // neither, the area must end at 7 and the environment strings must stay where they are.
    TitleArea  t({ "./halvo" }, { "A=1" }, true);
    char      *a = t.env[0];

    ASSERT_EQ(hlv_init_setproctitle(&log), HLV_OK);

    EXPECT_EQ(hlv_os_argv_last, t.start() + 7);
    EXPECT_EQ(environ[0], a);
}


TEST_F(OsTest, ErrorTextsAndUnknownValues)
{
    // Texts are not terminated, so the length is taken from the returned end pointer.
    u_char  buf[256];

    for (int err = 0; err < 135; err++) {
        u_char *p = hlv_strerror(err, buf, sizeof(buf));
        const char *want = strerror(err);
        EXPECT_EQ(std::string((char *) buf, p - buf), want) << err;
    }

    // 134 is the last known value, so 135 is the first beyond the range. The negative ones catch a
    // signed index, and INT_MIN catches code that negates the value first, since it has no
    // positive counterpart.
    for (int err : { 135, 136, 1000, -1, -135, INT_MIN }) {
        u_char *p = hlv_strerror(err, buf, sizeof(buf));
        EXPECT_EQ(std::string((char *) buf, p - buf), "Unknown error") << err;
    }

    /* cut to the room given, no NUL written */
    memset(buf, '#', sizeof(buf));
    u_char *p = hlv_strerror(ENOENT, buf, 5);
    EXPECT_EQ(p, buf + 5);
    EXPECT_EQ(std::string((char *) buf, 6), "No su#");
}


TEST_F(OsTest, ProbeAgreesWithTheSystem)
{
    TitleArea  t({ "./halvo" }, {});

    // Zero makes the call probe the processor count. A count that is already set is left alone, as
    // the end of the test shows.
    hlv_ncpu = 0;
    hlv_inherited_nonblocking = 0;

    ASSERT_EQ(hlv_os_init(&log), HLV_OK) << captured;

    EXPECT_EQ(hlv_pagesize, (hlv_uint_t) sysconf(_SC_PAGESIZE));
    // The shift must match the page size, so that shifting by it gives the same result as
    // multiplying by the page size.
    EXPECT_EQ((hlv_uint_t) 1 << hlv_pagesize_shift, hlv_pagesize);

    long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(hlv_ncpu, ncpu < 1 ? 1 : ncpu);

    /* the cache line is a power of two the processor could have */
    EXPECT_TRUE(hlv_cacheline_size == 32 || hlv_cacheline_size == 64
                || hlv_cacheline_size == 128 || hlv_cacheline_size == 256)
        << hlv_cacheline_size;

    struct rlimit  rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(rlmt.rlim_cur, rl.rlim_cur);
    EXPECT_EQ(rlmt.rlim_max, rl.rlim_max);
    EXPECT_EQ(hlv_max_sockets, (hlv_int_t) rl.rlim_cur);
    EXPECT_EQ(hlv_inherited_nonblocking, 1u);

    struct utsname  u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(std::string((char *) hlv_linux_kern_ostype), u.sysname);
    // A longer release string is expected to be cut to 49 characters.
    EXPECT_EQ(std::string((char *) hlv_linux_kern_osrelease),
              std::string(u.release).substr(0, 49));

    /* a count already set is kept */
    hlv_ncpu = 3;
    ASSERT_EQ(hlv_os_init(&log), HLV_OK);
    EXPECT_EQ(hlv_ncpu, 3);
}

// The third argument is the line size assumed so far, returned when neither the vendor nor the
// family gives a better one. 48 is used because it is no real line size, so a kept value cannot be
// mistaken for a chosen one. The signature carries the model in two parts: 0x906ea has 9 in the
// upper and 0xe in the lower, giving 0x9e. Family 6 changes from 32 to 64 between the models 0xc
// and 0xd.
TEST_F(OsTest, CacheLineByVendorAndSignature)
{
    struct {
        const char  *vendor;
        uint32_t     signature;
        hlv_uint_t   want;
    } cases[] = {
        { "GenuineIntel", 0x000906ea, 64 },   /* family 6, model 0x9e */
        { "GenuineIntel", 0x00000683, 32 },   /* family 6, model 0x8 */
        { "GenuineIntel", 0x000006c0, 32 },   /* model 0xc */
        { "GenuineIntel", 0x000006d0, 64 },   /* model 0xd */
        { "GenuineIntel", 0x00000543, 32 },   /* family 5 */
        { "GenuineIntel", 0x00000f29, 128 },  /* family 15 */
        { "GenuineIntel", 0x00000400, 48 },   /* other families keep it */
        { "AuthenticAMD", 0x00a20f10, 64 },
        { "HygonGenuine", 0x00900f01, 48 },
    };

    for (auto &c : cases) {
        EXPECT_EQ(hlv_cpuid_cacheline_size((const u_char *) c.vendor,
                                           c.signature, 48), c.want)
            << c.vendor << " " << std::hex << c.signature;
    }
}

TEST_F(OsTest, StatusLines)
{
    TitleArea  t({ "./halvo" }, {});

    ASSERT_EQ(hlv_os_init(&log), HLV_OK);
    // Drops what the initialisation logged. That call has to come first, since the status lines
    // print values it collected.
    captured.clear();

    hlv_os_status(&log);

    struct utsname  u;
    ASSERT_EQ(uname(&u), 0);

    std::vector<std::string>  want = {
        "[notice] ",
        HALVO_VER "\n",
        "built by " HLV_COMPILER "\n",
        std::string("OS: ") + u.sysname + " " + u.release + "\n",
        "getrlimit(RLIMIT_NOFILE): " + std::to_string(rlmt.rlim_cur) + ":"
            + std::to_string(rlmt.rlim_max) + "\n",
    };

    // The search goes on from the last match, so the lines must appear in this order and not
    // merely be present.
    size_t  at = 0;
    for (auto &w : want) {
        at = captured.find(w, at);
        EXPECT_NE(at, std::string::npos) << w << "\n" << captured;
    }

    EXPECT_EQ(std::string(HALVO_VER), "halvo/1.23.1");
}


TEST_F(OsTest, AffinityBindsAndLogsEachCpu)
{
    cpu_set_t  saved, one, got;

    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);

    int cpu = -1;
    // Takes the highest processor the process may run on. A fixed number could be outside the
    // allowed set, for instance in a container, and the kernel would refuse it.
    for (int i = CPU_SETSIZE - 1; i >= 0; i--) {
        if (CPU_ISSET(i, &saved)) {
            cpu = i;
            break;
        }
    }
    ASSERT_GE(cpu, 0);

    CPU_ZERO(&one);
    CPU_SET(cpu, &one);

    hlv_setaffinity(&one, &log);

    ASSERT_EQ(sched_getaffinity(0, sizeof(got), &got), 0);
    EXPECT_TRUE(CPU_EQUAL(&got, &one));
    EXPECT_NE(captured.find("[notice]"), std::string::npos);
    EXPECT_NE(captured.find("sched_setaffinity(): using cpu #"
                            + std::to_string(cpu) + "\n"),
              std::string::npos) << captured;

    /* an empty set cannot be used: the process goes on unbound */
    captured.clear();
    CPU_ZERO(&one);
    hlv_setaffinity(&one, &log);
    EXPECT_NE(captured.find("[alert]"), std::string::npos);
    // 22 is EINVAL, the kernel's answer to a set without a usable processor.
    EXPECT_NE(captured.find("sched_setaffinity() failed (22: "),
              std::string::npos) << captured;

    // The binding would otherwise stay in force for the tests that follow in this process.
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}


TEST_F(OsTest, SocketSwitches)
{
    int  s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, -1);

    EXPECT_EQ(hlv_nonblocking(s), 0);
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(hlv_blocking(s), 0);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);

    int        cork = -1;
    socklen_t  len = sizeof(cork);

    EXPECT_EQ(hlv_tcp_nopush(s), 0);
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_CORK, &cork, &len), 0);
    EXPECT_EQ(cork, 1);

    EXPECT_EQ(hlv_tcp_push(s), 0);
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_CORK, &cork, &len), 0);
    EXPECT_EQ(cork, 0);

    close(s);

    // The descriptor is closed by now, so both calls must fail. Clearing errno first makes sure
    // that EBADF comes from them.
    errno = 0;
    EXPECT_EQ(hlv_nonblocking(s), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(hlv_tcp_nopush(s), -1);
    EXPECT_EQ(errno, EBADF);
}


TEST_F(OsTest, DaemonDetachesOntoDevNull)
{
    int  p[2];
    ASSERT_EQ(pipe(p), 0);

    // hlv_daemon() ends the process that calls it and goes on in a new one, so it runs in a child
    // and the test program itself survives.
    pid_t  child = fork();
    ASSERT_NE(child, -1);

    if (child == 0) {
        close(p[0]);
        hlv_pid = getpid();

        // Saved now because hlv_pid is expected to hold the new process's number after the call.
        long  former = hlv_pid;

        hlv_fd_t  ready = -1;

        if (hlv_daemon(&log, &ready) != HLV_OK) {
            _exit(2);
        }

        struct stat  in, out, null;
        long         r[6];

        // The device number identifies /dev/null, however the descriptors were opened.
        stat("/dev/null", &null);
        fstat(STDIN_FILENO, &in);
        fstat(STDOUT_FILENO, &out);

        r[0] = hlv_pid == getpid();
        r[1] = hlv_parent == former;
        r[2] = getsid(0) == getpid();
        // umask() returns the mask in force before the call, so 0 means that the daemon had
        // already cleared it.
        r[3] = umask(0);
        r[4] = in.st_rdev == null.st_rdev && out.st_rdev == null.st_rdev;
        r[5] = (fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) == O_RDWR;

        (void) !write(p[1], r, sizeof(r));
        // Comes after the report is written, so the results are in the pipe before the waiting
        // process exits. _exit() keeps the child from running the test program's own exit handlers
        // and flushing its buffers.
        hlv_daemon_ready(&log, ready);
        _exit(0);
    }

    // With the parent's write end closed, read() below returns 0 instead of waiting forever if the
    // daemon dies before it reports.
    close(p[1]);

    int  status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The mask starts at -1 and the flags at 0, each a failing value, so missing data cannot pass
    // for success.
    long  r[6] = { 0, 0, 0, -1, 0, 0 };
    ASSERT_EQ(read(p[0], r, sizeof(r)), (ssize_t) sizeof(r));
    close(p[0]);

    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(r[4], 1);
    EXPECT_EQ(r[5], 1);
}


/* the command that started a daemon reports whether it came up */
TEST_F(OsTest, DaemonParentExitsWithTheChildsWord)
{
    // In both rounds the daemon itself exits with 1. The status collected is that of the process
    // that called hlv_daemon(), so 0 can come only from the word. 2 would mean that the daemon was
    // not started.
    for (int word = 0; word < 2; word++) {
        pid_t  child = fork();
        ASSERT_NE(child, -1);

        if (child == 0) {
            hlv_pid = getpid();

            hlv_fd_t  ready = -1;

            if (hlv_daemon(&log, &ready) != HLV_OK) {
                _exit(2);
            }

            if (word) {
                hlv_daemon_ready(&log, ready);
            }

            /* a start that fails exits without the word */
            _exit(1);
        }

        int  status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), word ? 0 : 1) << "word " << word;
    }
}

} // namespace
