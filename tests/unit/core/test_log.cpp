/*
 * Checks the error log by writing messages to temporary files or a captured descriptor 2 and
 * reading back what arrived: line format, level filter, chained targets, cutting of long lines,
 * copies to stderr and the pause after a full disk. LogFile supplies a target with its own file,
 * and StderrCapture puts a pipe in place of descriptor 2 until finish() is called. The LogTest
 * fixture sets process-wide state for every test, above all hlv_use_stderr, which is off unless a
 * test turns it on.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace {

// log.file points into this same object, so the object has to outlive any copy made of log.
struct LogFile {
    char             name[64];
    hlv_open_file_t  file{};
    hlv_log_t        log{};

    explicit LogFile(hlv_uint_t level)
    {
        // mkstemp() replaces the X characters in place, so the name must be in a writable array.
        strcpy(name, "/tmp/hlv_log_test_XXXXXX");
        file.fd = mkstemp(name);
        log.file = &file;
        log.log_level = level;
    }

    ~LogFile() { close(file.fd); unlink(name); }

    std::string text()
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        off_t off = 0;
        // pread() leaves the file position alone, so messages logged after a call to text() still
        // go to the end of the file.
        while ((n = pread(file.fd, buf, sizeof(buf), off)) > 0) {
            s.append(buf, n);
            off += n;
        }
        return s;
    }
};

/* captures what is written to descriptor 2 while it lives */
struct StderrCapture {
    // Output waits in the pipe until finish(), so a test must write less than the pipe can hold or
    // the write would block. finish() must be called once, as it is what restores descriptor 2.
    int saved, pipefd[2];

    StderrCapture()
    {
        EXPECT_EQ(pipe(pipefd), 0);
        saved = dup(2);
        dup2(pipefd[1], 2);
    }

    std::string finish()
    {
        // Descriptor 2 and pipefd[1] are both write ends of the pipe. Both must be gone before
        // reading, or read() would wait forever for an end of file.
        dup2(saved, 2);
        close(saved);
        close(pipefd[1]);
        std::string s;
        char buf[8192];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) s.append(buf, n);
        close(pipefd[0]);
        return s;
    }
};

static u_char *
handler(hlv_log_t *log, u_char *buf, size_t len)
{
    return hlv_snprintf(buf, len, " while %s", log->action);
}

struct LogTest : ::testing::Test {
    void SetUp() override
    {
        hlv_time_init();
        hlv_pid = getpid();
        hlv_strerror_init();
        hlv_use_stderr = 0;
    }
    void TearDown() override { hlv_use_stderr = 1; }
};

TEST_F(LogTest, LineFormat)
{
    LogFile f(HLV_LOG_ERR);

    f.log.connection = 42;
    f.log.handler = handler;
    f.log.action = (char *) "testing";

    hlv_log_error(HLV_LOG_ERR, &f.log, ENOENT, "open() \"%s\" failed", "/x");
    hlv_log_error(HLV_LOG_WARN, &f.log, 0, "dropped");

    // regex_match() has to cover the whole file, so a second line from the "dropped" warning would
    // make it fail.
    std::string want = std::to_string(getpid()) + "#0: \\*42 open\\(\\) \"/x\" failed "
        "\\(2: No such file or directory\\) while testing\n$";
    std::regex re("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[error\\] " + want);
    EXPECT_TRUE(std::regex_match(f.text(), re)) << f.text();
}

TEST_F(LogTest, ChainStopsAtFirstTargetThatRefuses)
{
    LogFile a(HLV_LOG_INFO), b(HLV_LOG_WARN), c(HLV_LOG_NOTICE);

    /* insertion keeps the chain sorted most verbose first */
    hlv_log_t head = b.log;
    hlv_log_insert(&head, &a.log);   /* higher level: swaps into the head */
    hlv_log_insert(&head, &c.log);

    EXPECT_EQ(head.log_level, (hlv_uint_t) HLV_LOG_INFO);
    ASSERT_NE(head.next, nullptr);
    EXPECT_EQ(head.next->log_level, (hlv_uint_t) HLV_LOG_NOTICE);
    ASSERT_NE(head.next->next, nullptr);
    EXPECT_EQ(head.next->next->log_level, (hlv_uint_t) HLV_LOG_WARN);

    // A notice reaches the info and notice targets and stops at the warn target; a warning reaches
    // all three; the debug message already stops at the head. That gives 2, 2 and 1 lines. text()
    // reads by file, so the counts hold even though inserting moves log contents between
    // structures.
    hlv_log_error(HLV_LOG_NOTICE, &head, 0, "n");
    hlv_log_error(HLV_LOG_WARN, &head, 0, "w");
    hlv_log_error(HLV_LOG_DEBUG, &head, 0, "d");

    auto count = [](const std::string &s) { return std::count(s.begin(), s.end(), '\n'); };
    EXPECT_EQ(count(a.text()), 2);
    EXPECT_EQ(count(c.text()), 2);
    EXPECT_EQ(count(b.text()), 1);
    EXPECT_NE(b.text().find("[warn]"), std::string::npos);
}

TEST_F(LogTest, DebugMaskAdmitsEveryLevel)
{
    LogFile f(HLV_LOG_DEBUG_HTTP);
    hlv_log_error(HLV_LOG_INFO, &f.log, 0, "x");
    hlv_log_error(HLV_LOG_DEBUG, &f.log, 0, "y");
    std::string t = f.text();
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2);
}

TEST_F(LogTest, LongLinesAreCutTo2048WithNewline)
{
    LogFile f(HLV_LOG_ERR);
    std::string big(5000, 'x');

    hlv_log_error(HLV_LOG_ERR, &f.log, 0, "%s", big.c_str());
    std::string t = f.text();
    EXPECT_EQ(t.size(), 2048u);
    EXPECT_EQ(t.back(), '\n');

    /* the errno text still fits, behind an ellipsis */
    LogFile g(HLV_LOG_ERR);
    hlv_log_error(HLV_LOG_ERR, &g.log, EACCES, "%s", big.c_str());
    t = g.text();
    EXPECT_LT(t.size(), 2048u);
    // The tail is 29 characters with the newline, starting at the last 'x' that was kept.
    EXPECT_EQ(t.substr(t.size() - 29), "x... (13: Permission denied)\n");
}

TEST_F(LogTest, ErrnoTextCutWithEllipsis)
{
    /* fewer than 50 bytes of room: "..." is written at last - 50 */
    u_char big[200];
    u_char *p;

    memset(big, 'a', sizeof(big));
    // Only 30 bytes are left, so writing starts at big + 150 - 50 = big + 100 and covers 20 bytes
    // already used. Three dots and 31 characters of error text end at big + 134.
    p = hlv_log_errno(big + 120, big + 150, 2);
    std::string t((char *) big + 100, p - (big + 100));
    EXPECT_EQ(t, "... (2: No such file or directory)");
    EXPECT_EQ(p, big + 134);

    p = hlv_log_errno(big, big + 200, 99999);
    EXPECT_EQ(std::string((char *) big, p - big), " (99999: Unknown error)");
}

TEST_F(LogTest, StderrCopyOfWarnAndAbove)
{
    LogFile f(HLV_LOG_INFO);
    hlv_use_stderr = 1;

    StderrCapture cap;
    hlv_log_error(HLV_LOG_WARN, &f.log, 0, "careful %d", 1);
    hlv_log_error(HLV_LOG_NOTICE, &f.log, 0, "quiet");
    std::string err = cap.finish();

    EXPECT_EQ(err, "halvo: [warn] careful 1\n");
    std::string t = f.text();
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2);
}

TEST_F(LogTest, StderrTargetIsWrittenOnce)
{
    hlv_open_file_t file{};
    hlv_log_t log{};
    file.fd = 2;
    log.file = &file;
    log.log_level = HLV_LOG_ERR;
    hlv_use_stderr = 1;

    StderrCapture cap;
    hlv_log_error(HLV_LOG_ERR, &log, 0, "once");
    std::string err = cap.finish();

    // Descriptor 2 is both the log's own target and the place for the extra copy; the message must
    // still appear once.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_NE(err.find("[error] "), std::string::npos);
}

TEST_F(LogTest, FullDiskSuspendsTargetForTheSecond)
{
    LogFile f(HLV_LOG_ERR);
    int real = f.file.fd;

    // Writes to /dev/full fail with ENOSPC, which imitates a full disk.
    f.file.fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(f.file.fd, 0);
    hlv_log_error(HLV_LOG_ERR, &f.log, 0, "lost");
    EXPECT_EQ(f.log.disk_full_time, hlv_time());
    close(f.file.fd);

    // Puts the real file back, both for text() and for the LogFile destructor, which closes
    // whatever descriptor is stored here.
    f.file.fd = real;
    hlv_log_error(HLV_LOG_ERR, &f.log, 0, "skipped");
    EXPECT_EQ(f.text(), "");

    // Moves the failure one second into the past instead of waiting, after which the target is
    // written again.
    f.log.disk_full_time = hlv_time() - 1;
    hlv_log_error(HLV_LOG_ERR, &f.log, 0, "written");
    EXPECT_NE(f.text().find("written"), std::string::npos);
}

TEST_F(LogTest, StderrMessagesAreCutAndPrefixed)
{
    std::string big(3000, 'y');

    StderrCapture cap;
    hlv_str_t ok = hlv_string("ok");
    hlv_log_stderr(0, "short %V", &ok);
    hlv_log_stderr(0, "%s", big.c_str());
    std::string err = cap.finish();

    size_t nl = err.find('\n');
    EXPECT_EQ(err.substr(0, nl + 1), "halvo: short ok\n");
    std::string second = err.substr(nl + 1);
    // The limit includes the 7 characters of the prefix and the newline, which leaves 2040 of the
    // 3000 for the message.
    EXPECT_EQ(second.size(), 2048u);
    EXPECT_EQ(second.substr(0, 7), "halvo: ");
    EXPECT_EQ(second.back(), '\n');
}

TEST_F(LogTest, BuiltInLogOpensUnderPrefix)
{
    char dir[] = "/tmp/hlv_log_dir_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string prefix = dir;   /* no trailing slash: one is inserted */

    hlv_log_t *log = hlv_log_init((u_char *) prefix.c_str(), (u_char *) "err.log");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->log_level, (hlv_uint_t) HLV_LOG_NOTICE);
    struct stat st;
    EXPECT_EQ(stat((prefix + "/err.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~(mode_t) 0);
    close(log->file->fd);

    log = hlv_log_init(NULL, (u_char *) "");
    EXPECT_EQ(log->file->fd, 2);

    // The log file has to go first, as rmdir() removes only an empty directory.
    unlink((prefix + "/err.log").c_str());
    rmdir(dir);
}

} // namespace
