/*
 * Drives the library's file layer against real files: temporary files, reads and writes, renames,
 * copies, tree walks, system-call wrappers and configured paths. The base fixture gives each test
 * its own directory, a pool, a captured log and a fixed counter state, so that file names and log
 * lines can be predicted exactly. Further fixtures extend it with a directory on a second file
 * system, a prepared tree or a hand-built configuration, each after running the base setup.
 * Failures are checked by return code and also by the logged call, name and errno number.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>

#include "hlv_test_log.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Returns a marker text for a file that cannot be opened, so a missing file is not mistaken for an
// empty one.
std::string
slurp(const std::string &name)
{
    std::string  s;
    char         buf[4096];
    int          fd = open(name.c_str(), O_RDONLY);

    if (fd == -1) {
        return "<missing>";
    }

    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0; ) {
        s.append(buf, n);
    }

    close(fd);
    return s;
}

// An ASSERT in a helper returns from the helper only, so a failed write is reported but the
// calling test goes on. The mode is subject to the umask, which the fixture sets to 022, and it
// applies only when the file is created.
void
spit(const std::string &name, const std::string &data, mode_t mode = 0644)
{
    int fd = open(name.c_str(), O_WRONLY|O_CREAT|O_TRUNC, mode);
    ASSERT_NE(fd, -1) << name;
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t) data.size());
    close(fd);
}

// Uses lstat(), so a symbolic link counts as existing even when its target does not.
bool
exists(const std::string &name)
{
    struct stat  st;
    return lstat(name.c_str(), &st) == 0;
}

mode_t
mode_of(const std::string &name)
{
    struct stat  st;
    // The failure value lies outside 07777 and so cannot equal a mode that a test expects.
    return stat(name.c_str(), &st) == 0 ? (st.st_mode & 07777) : (mode_t) -1;
}

// A directory that cannot be opened gives the same empty set as one without entries.
std::set<std::string>
list_dir(const std::string &dir)
{
    std::set<std::string>  names;
    DIR                   *d = opendir(dir.c_str());

    if (d == nullptr) {
        return names;
    }

    while (struct dirent *de = readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") {
            names.insert(n);
        }
    }

    closedir(d);
    return names;
}

void
remove_tree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    (void) !system(cmd.c_str());
}

std::string
make_tmpdir(const char *base)
{
    std::string  tmpl = std::string(base) + "/hlv-files-XXXXXX";
    // mkdtemp() writes the chosen letters over the X characters, so it needs a writable,
    // NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');

    if (mkdtemp(buf.data()) == nullptr) {
        return "";
    }

    return buf.data();
}


// The log is captured in tl, and two references give its parts short names. The temporary number
// and the random number are process-wide, so SetUp resets them for each test; otherwise the names
// would depend on which tests ran before.
struct FilesTest : ::testing::Test {
    hlv_test_log  tl;
    hlv_log_t    &log = tl.log;
    std::string  &captured = tl.text;
    hlv_pool_t   *pool = nullptr;
    std::string   dir;
    mode_t        old_umask = 0;

    void SetUp() override
    {
        pool = hlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);

        // The umask belongs to the process and decides the modes of all files made below, so it is
        // fixed here and put back in TearDown.
        old_umask = umask(022);

        dir = make_tmpdir("/tmp");
        ASSERT_FALSE(dir.empty());

        *hlv_temp_number = 0;
        // This is the step taken when a temporary name is already in use; tests that rely on it
        // set their own value.
        hlv_random_number = 123456;
    }

    void TearDown() override
    {
        // The pool goes first, while the directory is still there, because its cleanup handlers
        // close temporary files and may delete them by name.
        if (pool) {
            hlv_destroy_pool(pool);
        }

        umask(old_umask);
        remove_tree(dir);
    }

    // Builds a path as the configuration code would, but without registering it. len is the room
    // for the level directories, each with its slash: levels 1, 2 and 3 give 2 + 3 + 4 = 9, and no
    // levels give 0.
    hlv_path_t *make_path(const std::string &name, size_t l1 = 0,
                          size_t l2 = 0, size_t l3 = 0)
    {
        hlv_path_t *path = hlv_pcalloc_type<hlv_path_t>(pool);
        u_char     *p = (u_char *) hlv_pnalloc(pool, name.size() + 1);

        memcpy(p, name.c_str(), name.size() + 1);
        path->name.len = name.size();
        path->name.data = p;
        path->level[0] = l1;
        path->level[1] = l2;
        path->level[2] = l3;

        for (size_t l : {l1, l2, l3}) {
            if (l) {
                path->len += l + 1;
            }
        }

        return path;
    }

    // The copy lives as long as the pool and has a NUL behind it that len does not count, so its
    // data can also be passed to system calls.
    hlv_str_t pstr(const std::string &s)
    {
        hlv_str_t  r;

        r.len = s.size();
        r.data = (u_char *) hlv_pnalloc(pool, s.size() + 1);
        memcpy(r.data, s.c_str(), s.size() + 1);
        return r;
    }

    hlv_ext_rename_file_t rename_opts(hlv_uint_t access, time_t time)
    {
        // Value-initialised, so creating directories and deleting the source on failure are both
        // off until a test turns them on.
        hlv_ext_rename_file_t  ext{};

        ext.access = access;
        ext.time = time;
        ext.fd = HLV_INVALID_FILE;
        ext.log = &log;
        return ext;
    }

    std::string name_of(hlv_file_t *f)
    {
        return std::string((char *) f->name.data, f->name.len);
    }
};


/* temporary files */

TEST_F(FilesTest, TempFileHashedNamesByLevels)
{
    // The counter is stepped from 12344 to 12345 and written with ten digits. Levels are cut from
    // the right end: for 1, 2 and 3 the name 0000012345 gives "5", then "34", then "012". A single
    // level of 2 gives "45".
    struct {
        size_t       l1, l2, l3;
        const char  *subdirs;
    } cases[] = {
        { 0, 0, 0, "" },
        { 1, 0, 0, "/5" },
        { 1, 2, 0, "/5/34" },
        { 2, 0, 0, "/45" },
        { 1, 2, 3, "/5/34/012" },
    };

    for (auto &c : cases) {
        std::string  base = dir + "/l" + std::to_string(c.l1)
                            + std::to_string(c.l2) + std::to_string(c.l3);

        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);

        hlv_path_t *path = make_path(base, c.l1, c.l2, c.l3);
        hlv_file_t  file{};

        file.fd = HLV_INVALID_FILE;
        file.log = &log;
        *hlv_temp_number = 12344;

        ASSERT_EQ(hlv_create_temp_file(&file, path, pool, 1, 0, 0), HLV_OK)
            << captured;

        std::string  want = base + c.subdirs + "/0000012345";
        EXPECT_EQ(name_of(&file), want);
        // The name is handed to system calls, so there must be a NUL just behind its counted
        // length.
        EXPECT_EQ(file.name.data[file.name.len], '\0');
        EXPECT_TRUE(exists(want));
        EXPECT_EQ(mode_of(want), 0600u);

        /* made on the first ENOENT, same number retried */
        EXPECT_EQ(*hlv_temp_number, 12345u);

        if (c.l1) {
            std::string sub = base + c.subdirs;
            // Walks from the deepest level directory up to the base, cutting the last component
            // each time. Each directory made on the way must be open to the owner only.
            while (sub.size() > base.size()) {
                EXPECT_EQ(mode_of(sub), 0700u) << sub;
                sub.resize(sub.rfind('/'));
            }
        }

        close(file.fd);
    }

    EXPECT_EQ(captured, "");
}

TEST_F(FilesTest, TempFileFirstNumberAndCounterSteps)
{
    hlv_path_t  *path = make_path(dir);
    hlv_file_t   a{}, b{};

    a.fd = b.fd = HLV_INVALID_FILE;
    a.log = b.log = &log;

    ASSERT_EQ(hlv_create_temp_file(&a, path, pool, 1, 0, 0), HLV_OK);
    ASSERT_EQ(hlv_create_temp_file(&b, path, pool, 1, 0, 0), HLV_OK);

    // The number is stepped before it is used, so a counter of 0 gives 1 as the first name.
    EXPECT_EQ(name_of(&a), dir + "/0000000001");
    EXPECT_EQ(name_of(&b), dir + "/0000000002");

    // Argument 0 steps by one, from 2 to 3. Argument 1, used after a collision, adds the random
    // number: 3 + 1000 = 1003.
    EXPECT_EQ(hlv_next_temp_number(0), 3u);
    hlv_random_number = 1000;
    EXPECT_EQ(hlv_next_temp_number(1), 1003u);

    close(a.fd);
    close(b.fd);
}

TEST_F(FilesTest, TempFileExistingNameTakesRandomStep)
{
    hlv_path_t  *path = make_path(dir, 1);
    hlv_file_t   file{};

    ASSERT_EQ(mkdir((dir + "/1").c_str(), 0700), 0);
    // This is the name that the first try will pick: 100 + 1 = 101, whose last digit leads to the
    // directory "1".
    spit(dir + "/1/0000000101", "taken");

    file.fd = HLV_INVALID_FILE;
    file.log = &log;
    *hlv_temp_number = 100;
    // A step of 1000 leaves the last digit alone, so the second name, 1101, falls into the same
    // level directory and the expected path stays simple.
    hlv_random_number = 1000;

    ASSERT_EQ(hlv_create_temp_file(&file, path, pool, 1, 0, 0), HLV_OK);

    EXPECT_EQ(name_of(&file), dir + "/1/0000001101");
    EXPECT_EQ(slurp(dir + "/1/0000000101"), "taken");
    EXPECT_EQ(*hlv_temp_number, 1101u);

    close(file.fd);
}

TEST_F(FilesTest, TempFileCounterUsesLow32Bits)
{
    hlv_path_t  *path = make_path(dir);
    hlv_file_t   file{};

    // The counter is set above 32 bits next. Only the low half goes into the name, so 2^32 + 41
    // becomes 42 after the step and the name keeps its ten digits.
    file.fd = HLV_INVALID_FILE;
    file.log = &log;
    *hlv_temp_number = 0x100000000ULL + 41;

    ASSERT_EQ(hlv_create_temp_file(&file, path, pool, 1, 0, 0), HLV_OK);
    EXPECT_EQ(name_of(&file), dir + "/0000000042");

    close(file.fd);
}

TEST_F(FilesTest, TempFileAccessPersistenceAndCleanup)
{
    // A file that is not persistent loses its name as soon as it is open and lives on through the
    // descriptor only. A persistent one keeps its name, and clean decides whether the pool's
    // cleanup deletes it. An access of 0 stands for 0600.
    struct {
        hlv_uint_t  persistent, clean, access;
        mode_t      mode;
        bool        named_after_create, named_after_pool;
    } cases[] = {
        { 0, 0, 0,     0600, false, false },
        { 1, 0, 0,     0600, true,  true },
        { 1, 1, 0,     0600, true,  false },
        { 1, 0, 0640,  0640, true,  true },
        { 0, 1, 0644,  0644, false, false },
    };

    for (auto &c : cases) {
        // Each case has a pool of its own, so that its cleanup can run inside the loop while the
        // path, held by the fixture's pool, stays valid.
        hlv_pool_t  *p = hlv_create_pool(1024, &log);
        hlv_path_t  *path = make_path(dir);
        hlv_file_t   file{};

        file.fd = HLV_INVALID_FILE;
        file.log = &log;

        ASSERT_EQ(hlv_create_temp_file(&file, path, p, c.persistent, c.clean,
                                       c.access), HLV_OK);

        // Name and descriptor are saved now because both are needed after the pool, and the memory
        // it owns, is gone.
        std::string   name = name_of(&file);
        struct stat   st;
        int           fd = file.fd;

        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_EQ(exists(name), c.named_after_create) << name;
        // An open file whose name was removed has a link count of 0, which tells real unlinking
        // from a name that was merely reported wrongly.
        EXPECT_EQ(st.st_nlink, c.named_after_create ? 1u : 0u);

        hlv_destroy_pool(p);

        /* the pool's cleanup closed the descriptor */
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(exists(name), c.named_after_pool) << name;

        if (exists(name)) {
            unlink(name.c_str());
        }
    }

    EXPECT_EQ(captured, "");
}

TEST_F(FilesTest, TempFileUnlinkedAtOnceNeverDeletesItsNamesake)
{
    hlv_pool_t  *p = hlv_create_pool(1024, &log);
    hlv_file_t   file{};

    file.fd = HLV_INVALID_FILE;
    file.log = &log;

    // Not persistent but clean: the name is already free when this returns, so the pool's cleanup
    // may only close the descriptor. Deleting by name at that point would hit whatever has taken
    // the name since.
    ASSERT_EQ(hlv_create_temp_file(&file, make_path(dir), p, 0, 1, 0), HLV_OK);

    /* another file takes the freed name before the pool goes */
    std::string  name = name_of(&file);
    spit(name, "someone else's");

    hlv_destroy_pool(p);

    EXPECT_EQ(slurp(name), "someone else's");
}

TEST_F(FilesTest, TempFileWithoutLevelsReportsMissingDirectory)
{
    std::string  missing = dir + "/nope";
    hlv_path_t  *path = make_path(missing);
    hlv_file_t   file{};

    file.fd = HLV_INVALID_FILE;
    file.log = &log;
    *hlv_temp_number = 6;

    // Without levels there is no directory to make, so the first ENOENT is final. The name is
    // filled in all the same, since the log message needs it.
    EXPECT_EQ(hlv_create_temp_file(&file, path, pool, 0, 0, 0), HLV_ERROR);
    EXPECT_EQ(file.fd, HLV_INVALID_FILE);
    EXPECT_EQ(name_of(&file), missing + "/0000000007");
    EXPECT_FALSE(exists(missing));
    EXPECT_NE(captured.find("[crit]"), std::string::npos) << captured;
    EXPECT_NE(captured.find("open() \"" + missing + "/0000000007\" failed (2: "),
              std::string::npos) << captured;
}

TEST_F(FilesTest, TempFileLevelDirectoryThatCannotBeMade)
{
    /* the path itself is missing: its first level cannot be made */
    std::string  missing = dir + "/nope";
    // Number 345 asks for "5" and then "34". The first mkdir() already fails, and the message
    // names just that directory, which means the full name was cut there for the call. The checks
    // below make sure the cut is undone.
    hlv_path_t  *path = make_path(missing, 1, 2);
    hlv_file_t   file{};

    file.fd = HLV_INVALID_FILE;
    file.log = &log;
    *hlv_temp_number = 344;

    EXPECT_EQ(hlv_create_temp_file(&file, path, pool, 0, 0, 0), HLV_ERROR);
    EXPECT_NE(captured.find("[crit]"), std::string::npos);
    EXPECT_NE(captured.find("mkdir() \"" + missing + "/5\" failed (2: "),
              std::string::npos) << captured;
    EXPECT_EQ(captured.find("open()"), std::string::npos) << captured;
    /* the name is whole again after the message */
    EXPECT_EQ(name_of(&file), missing + "/5/34/0000000345");
    EXPECT_EQ(file.fd, HLV_INVALID_FILE);
}

TEST_F(FilesTest, TempFileOtherOpenErrorsAreNotRetried)
{
    /* a regular file where the level directory should go: ENOTDIR */
    spit(dir + "/5", "");

    // Only ENOENT makes the code create level directories and try again. Here open() fails with
    // ENOTDIR, number 20, so one open() message and no mkdir() message must appear.
    hlv_path_t  *path = make_path(dir, 1, 2);
    hlv_file_t   file{};

    file.fd = HLV_INVALID_FILE;
    file.log = &log;
    *hlv_temp_number = 344;

    EXPECT_EQ(hlv_create_temp_file(&file, path, pool, 0, 0, 0), HLV_ERROR);
    EXPECT_NE(captured.find("open() \"" + dir + "/5/34/0000000345\" failed "
                            "(20: "), std::string::npos) << captured;
    EXPECT_EQ(captured.find("mkdir()"), std::string::npos) << captured;
}

TEST_F(FilesTest, TempFileBesidePresetName)
{
    hlv_path_t  *path = make_path(dir);
    hlv_file_t   file{};

    file.fd = HLV_INVALID_FILE;
    file.log = &log;
    // With a name already set, the temporary file is placed next to it: the name, a dot and the
    // ten-digit number. On the same file system it can then be moved into place by a plain rename.
    file.name = pstr(dir + "/final");
    *hlv_temp_number = 8;

    ASSERT_EQ(hlv_create_temp_file(&file, path, pool, 1, 1, 0), HLV_OK);
    EXPECT_EQ(name_of(&file), dir + "/final.0000000009");
    EXPECT_TRUE(exists(dir + "/final.0000000009"));
}

TEST_F(FilesTest, WriteChainToTempFileCreatesOnceAndLogsWarning)
{
    hlv_temp_file_t  tf{};
    char             a[] = "hello ", b[] = "world";
    hlv_buf_t        b1{}, b2{};
    hlv_chain_t      c1{}, c2{};

    // An invalid descriptor is what marks the file as not created yet. The first write creates it
    // and logs the warning, later ones reuse it.
    tf.file.fd = HLV_INVALID_FILE;
    tf.file.log = &log;
    tf.path = make_path(dir, 1);
    tf.pool = pool;
    tf.warn = (char *) "a client request body is buffered to a temporary file";
    tf.log_level = HLV_LOG_WARN;
    tf.persistent = 1;
    tf.clean = 1;

    // pos and last bound the data half-open, so last stands one past the final byte and the NUL of
    // the literal is left out.
    b1.pos = (u_char *) a; b1.last = b1.pos + 6; b1.temporary = 1;
    b2.pos = (u_char *) b; b2.last = b2.pos + 5; b2.temporary = 1;
    c1.buf = &b1; c1.next = &c2;
    c2.buf = &b2;

    ssize_t n = hlv_write_chain_to_temp_file(&tf, &c1);
    ASSERT_EQ(n, 11);
    // The offset is the caller's to move. Without this line the second write would start at 0
    // again and overwrite the first.
    tf.offset += n;

    hlv_fd_t fd = tf.file.fd;
    std::string name = name_of(&tf.file);

    EXPECT_NE(captured.find("[warn]"), std::string::npos);
    EXPECT_NE(captured.find("a client request body is buffered to a "
                            "temporary file " + name), std::string::npos)
        << captured;

    captured.clear();
    c2.next = nullptr;
    // The second buffer can be written once more because writing did not move its pos. The file
    // then holds 11 + 5 = 16 bytes.
    n = hlv_write_chain_to_temp_file(&tf, &c2);
    ASSERT_EQ(n, 5);
    tf.offset += n;

    EXPECT_EQ(tf.file.fd, fd);
    EXPECT_EQ(captured, "");
    EXPECT_EQ(slurp(name), "hello worldworld");
    EXPECT_EQ(tf.file.offset, 16);
}


/* reading and writing */

TEST_F(FilesTest, ReadAndWriteFileAtOffsets)
{
    hlv_file_t  file{};
    u_char      buf[16];

    file.name = pstr(dir + "/rw");
    file.log = &log;
    file.fd = open((char *) file.name.data, O_RDWR|O_CREAT, 0644);
    ASSERT_NE(file.fd, -1);

    EXPECT_EQ(hlv_write_file(&file, (u_char *) "0123456789", 10, 0), 10);
    EXPECT_EQ(hlv_write_file(&file, (u_char *) "ab", 2, 4), 2);
    // The offset adds up byte counts and does not follow the position: after 10 bytes at 0 and 2
    // bytes at 4 it is 12, not 6. The read below adds its 4 bytes to give 16.
    EXPECT_EQ(file.offset, 12);

    /* a short count at the end is returned as it is */
    EXPECT_EQ(hlv_read_file(&file, buf, sizeof(buf), 6), 4);
    EXPECT_EQ(std::string((char *) buf, 4), "6789");
    EXPECT_EQ(file.offset, 16);

    EXPECT_EQ(slurp(dir + "/rw"), "0123ab6789");
    close(file.fd);

    file.fd = open((char *) file.name.data, O_RDONLY);
    // A descriptor opened for reading only makes pwrite() fail with EBADF, number 9.
    EXPECT_EQ(hlv_write_file(&file, (u_char *) "x", 1, 0), HLV_ERROR);
    EXPECT_NE(captured.find("[crit]"), std::string::npos);
    EXPECT_NE(captured.find("pwrite() \"" + dir + "/rw\" failed (9: "),
              std::string::npos) << captured;
    close(file.fd);

    captured.clear();
    // file.fd still holds the number just closed, so pread() fails with EBADF as well.
    EXPECT_EQ(hlv_read_file(&file, buf, 1, 0), HLV_ERROR);
    EXPECT_NE(captured.find("pread() \"" + dir + "/rw\" failed (9: "),
              std::string::npos) << captured;
}

// Collects buffers together with the text they should produce. It stores pointers only, so the
// memory given to mem() must outlive the chain.
struct ChainBuilder {
    std::vector<hlv_buf_t>    bufs;
    std::vector<hlv_chain_t>  links;
    std::string               expect;

    explicit ChainBuilder(size_t n) { bufs.reserve(n); links.reserve(n); }

    void mem(u_char *pos, size_t len)
    {
        hlv_buf_t b{};
        b.pos = pos;
        b.last = pos + len;
        b.temporary = 1;
        bufs.push_back(b);
        expect.append((char *) pos, len);
    }

    // A buffer that carries a flag and no memory. It adds nothing to the expected text, so the
    // writer has to pass over it without ending the chain.
    void special()
    {
        hlv_buf_t b{};
        b.flush = 1;
        bufs.push_back(b);
    }

    // Links are made only now, when all buffers are in place, and they point into the vector.
    // Adding buffers afterwards would leave the old links out of date, so chain() has to be called
    // again. At least one buffer is needed, as the first link is returned.
    hlv_chain_t *chain()
    {
        links.resize(bufs.size());
        for (size_t i = 0; i < bufs.size(); i++) {
            links[i].buf = &bufs[i];
            links[i].next = (i + 1 < bufs.size()) ? &links[i + 1] : nullptr;
        }
        return &links[0];
    }
};

TEST_F(FilesTest, WriteChainMergesSkipsSpecialAndSplitsAt64Vectors)
{
    /* 200 separate pieces (every other byte of a block) need four calls */
    static u_char  block[1024];
    static u_char  contiguous[] = "abcdefghijklmnopqrstuvwxyz";

    // Neighbouring pieces get different letters, and the pattern repeats only after 23 steps, so
    // pieces written out of order show up in the comparison.
    for (size_t i = 0; i < sizeof(block); i++) {
        block[i] = (u_char) ('A' + i % 23);
    }

    ChainBuilder cb(512);

    /* adjacent buffers become one vector */
    cb.mem(contiguous, 5);
    cb.mem(contiguous + 5, 5);
    cb.special();
    cb.mem(contiguous + 10, 16);

    // Taking every second byte leaves a gap between pieces, so they cannot be joined. With the
    // contiguous text there are over 200 vectors, more than three calls of 64 can take, and the
    // flag buffers in between must not disturb the split.
    for (size_t i = 0; i < 200; i++) {
        cb.mem(block + 2 * i, 1);
        if (i % 50 == 0) {
            cb.special();
        }
    }

    hlv_file_t  file{};
    file.name = pstr(dir + "/chain");
    file.log = &log;
    file.fd = open((char *) file.name.data, O_RDWR|O_CREAT, 0644);
    ASSERT_NE(file.fd, -1);

    // Three bytes in front show that the chain is written at the offset passed in, and that the
    // file's offset goes on from 3 to 3 + 226 = 229.
    ASSERT_EQ(hlv_write_file(&file, (u_char *) "XYZ", 3, 0), 3);

    ssize_t n = hlv_write_chain_to_file(&file, cb.chain(), 3, pool);
    EXPECT_EQ(n, (ssize_t) cb.expect.size());
    EXPECT_EQ(file.offset, (off_t) (3 + cb.expect.size()));
    EXPECT_EQ(slurp(dir + "/chain"), "XYZ" + cb.expect);
    EXPECT_EQ(captured, "");

    close(file.fd);
}

TEST_F(FilesTest, WriteChainSingleLinkAndFailure)
{
    ChainBuilder  one(1), two(2);
    u_char        text[] = "single";

    one.mem(text, 6);
    // "sin" and "le" with the 'g' left out between them: the gap prevents joining, so this chain
    // really needs a vectored write, unlike the single link.
    two.mem(text, 3);
    two.mem(text + 4, 2);

    hlv_file_t  file{};
    file.name = pstr(dir + "/one");
    file.log = &log;
    file.fd = open((char *) file.name.data, O_RDWR|O_CREAT, 0644);

    EXPECT_EQ(hlv_write_chain_to_file(&file, one.chain(), 0, pool), 6);
    EXPECT_EQ(hlv_write_chain_to_file(&file, two.chain(), 6, pool), 5);
    EXPECT_EQ(slurp(dir + "/one"), "singlesinle");
    close(file.fd);

    // The same file reopened for reading only, so that the vectored write fails and its message
    // can be checked under its own call name.
    file.fd = open((char *) file.name.data, O_RDONLY);
    EXPECT_EQ(hlv_write_chain_to_file(&file, two.chain(), 0, pool), HLV_ERROR);
    EXPECT_NE(captured.find("pwritev() \"" + dir + "/one\" failed (9: "),
              std::string::npos) << captured;
    close(file.fd);
}


/* names and directories */

TEST_F(FilesTest, FullNameAgainstPrefix)
{
    struct {
        const char  *prefix, *name, *want;
    } cases[] = {
        { "/usr/local/", "conf/a.conf", "/usr/local/conf/a.conf" },
        { "/usr/local/", "/etc/a.conf", "/etc/a.conf" },
        { "/p/", "", "/p/" },
        { "", "rel", "rel" },
    };

    for (auto &c : cases) {
        hlv_str_t  prefix = pstr(c.prefix);
        /* not NUL-terminated: the copy must not rely on it */
        hlv_str_t  name = pstr(std::string(c.name) + "#");
        u_char    *orig = name.data;

        // Takes the '#' off the length but leaves it in memory, so a copy that ran on to a NUL
        // would pick it up.
        name.len--;

        ASSERT_EQ(hlv_get_full_name(pool, &prefix, &name), HLV_OK);
        EXPECT_EQ(std::string((char *) name.data, name.len), c.want);

        if (c.name[0] == '/') {
            // An absolute name is left as it is, down to the pointer. A relative one is replaced
            // by a new, NUL-terminated string from the pool.
            EXPECT_EQ(name.data, orig);
        } else {
            EXPECT_EQ(name.data[name.len], '\0');
        }
    }
}

TEST_F(FilesTest, CreateFullPathMakesPrefixesOnly)
{
    std::string  target = dir + "/a/b/c/file";
    // The function cuts the path at each slash while it works, so it needs a writable copy. On
    // success the slashes are all back, as the next checks show.
    std::vector<char> buf(target.begin(), target.end());
    buf.push_back('\0');

    EXPECT_EQ(hlv_create_full_path((u_char *) buf.data(), 0750), 0);
    EXPECT_EQ(std::string(buf.data()), target);
    // The umask of 022 takes nothing away from 0750, so the directory has exactly the mode asked
    // for. The last component is taken for a file name and is not made.
    EXPECT_EQ(mode_of(dir + "/a/b/c"), 0750u);
    EXPECT_FALSE(exists(target));

    /* all there already */
    EXPECT_EQ(hlv_create_full_path((u_char *) buf.data(), 0750), 0);

    /* a regular file in the way: its errno, the name cut at the failure */
    spit(dir + "/a/f", "");
    std::string  bad = dir + "/a/f/g/h";
    std::vector<char> b2(bad.begin(), bad.end());
    b2.push_back('\0');

    // "a" and "a/f" exist and are passed over; making "g" below a regular file gives ENOTDIR. The
    // return value is that errno, not a library code, and the cut name tells the caller which step
    // failed.
    EXPECT_EQ(hlv_create_full_path((u_char *) b2.data(), 0700), ENOTDIR);
    EXPECT_EQ(std::string(b2.data()), dir + "/a/f/g");
}

TEST_F(FilesTest, GlobMatchesAndNoMatch)
{
    spit(dir + "/x1.conf", "");
    spit(dir + "/x2.conf", "");
    spit(dir + "/y.txt", "");

    std::string  pattern = dir + "/*.conf";
    hlv_glob_t   gl{};
    hlv_str_t    name;

    gl.pattern = (u_char *) pattern.c_str();
    gl.log = &log;

    ASSERT_EQ(hlv_open_glob(&gl), HLV_OK);

    std::vector<std::string> got;
    while (hlv_read_glob(&gl, &name) == HLV_OK) {
        got.emplace_back((char *) name.data, name.len);
    }
    hlv_close_glob(&gl);

    // The comparison includes the order, which glob() sorts by name, while directory order would
    // be arbitrary.
    EXPECT_EQ(got, (std::vector<std::string>{ dir + "/x1.conf",
                                              dir + "/x2.conf" }));

    std::string  none = dir + "/*.none";
    hlv_glob_t   g2{};
    g2.pattern = (u_char *) none.c_str();
    // No match is an error by default. With test set, opening succeeds instead and the first read
    // reports HLV_DONE, so such a glob still has to be closed.
    EXPECT_EQ(hlv_open_glob(&g2), HLV_ERROR);

    hlv_glob_t   g3{};
    g3.pattern = (u_char *) none.c_str();
    g3.test = 1;
    ASSERT_EQ(hlv_open_glob(&g3), HLV_OK);
    EXPECT_EQ(hlv_read_glob(&g3, &name), HLV_DONE);
    hlv_close_glob(&g3);
}


/* moving and copying */

TEST_F(FilesTest, ExtRenameWithinFileSystemSetsModeAndTime)
{
    spit(dir + "/src", "payload", 0600);

    hlv_str_t              src = pstr(dir + "/src");
    hlv_str_t              to = pstr(dir + "/dst");
    // The source is 0600 with a current time, so both the mode and the time of the target must
    // come from these options.
    hlv_ext_rename_file_t  ext = rename_opts(0644, 1000000000);

    ASSERT_EQ(hlv_ext_rename_file(&src, &to, &ext), HLV_OK) << captured;
    EXPECT_FALSE(exists(dir + "/src"));
    EXPECT_EQ(slurp(dir + "/dst"), "payload");
    EXPECT_EQ(mode_of(dir + "/dst"), 0644u);

    struct stat  st;
    ASSERT_EQ(stat((dir + "/dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    // Only the modification time is given by the caller; the access time is set to the library's
    // cached current time.
    EXPECT_EQ(st.st_atime, hlv_time());
}

TEST_F(FilesTest, ExtRenameMissingDirectories)
{
    hlv_ext_rename_file_t  ext = rename_opts(0, -1);

    /* without create_path: the rename error, the source kept */
    spit(dir + "/s1", "one");
    hlv_str_t  src = pstr(dir + "/s1");
    hlv_str_t  to = pstr(dir + "/x/y/dst");

    EXPECT_EQ(hlv_ext_rename_file(&src, &to, &ext), HLV_ERROR);
    EXPECT_TRUE(exists(dir + "/s1"));
    EXPECT_NE(captured.find("rename() \"" + dir + "/s1\" to \"" + dir
                            + "/x/y/dst\" failed (2: "), std::string::npos)
        << captured;

    /* with it: directories made with search added to read */
    ext.create_path = 1;
    // Execute is added wherever read is allowed, because a directory that can be read but not
    // searched is of little use: 0740 becomes 0750. The group may read and gains search, the
    // others have nothing and gain nothing.
    ext.path_access = 0740;
    ASSERT_EQ(hlv_ext_rename_file(&src, &to, &ext), HLV_OK) << captured;
    EXPECT_EQ(slurp(dir + "/x/y/dst"), "one");
    EXPECT_EQ(mode_of(dir + "/x/y"), 0750u);

    /*
     * a directory that cannot be made (under a dangling link): the mkdir
     * message only, the source deleted, the target name whole again
     */
    captured.clear();
    spit(dir + "/s2", "two");
    // mkdir() on the dangling link itself reports that the name exists, so the walk goes on and
    // the failure comes one level lower, at "z", with ENOENT.
    ASSERT_EQ(symlink("gone/away", (dir + "/dangling").c_str()), 0);
    src = pstr(dir + "/s2");
    to = pstr(dir + "/dangling/z/dst");
    ext.delete_file = 1;

    EXPECT_EQ(hlv_ext_rename_file(&src, &to, &ext), HLV_ERROR);
    EXPECT_NE(captured.find("mkdir() \"" + dir + "/dangling/z\" failed (2: "),
              std::string::npos) << captured;
    EXPECT_EQ(captured.find("rename()"), std::string::npos) << captured;
    EXPECT_FALSE(exists(dir + "/s2"));
    // The target was cut at "z" for the mkdir() call and must be restored before returning. It is
    // read up to the NUL here, so a cut that was left in would show.
    EXPECT_EQ(std::string((char *) to.data), dir + "/dangling/z/dst");
}

// Needs two directories on different file systems, because only then does rename() fail with EXDEV
// and the code take the way through a copy.
struct CrossFsTest : FilesTest {
    std::string  shm;

    void SetUp() override
    {
        FilesTest::SetUp();

        struct stat  a, b;

        shm = make_tmpdir("/dev/shm");

        // The device numbers decide, not the path names. When the setup skips, the test body is
        // not run but TearDown still is, so the directory under /dev/shm is removed in that case
        // too.
        if (shm.empty() || stat(shm.c_str(), &a) != 0
            || stat(dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        {
            GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
        }
    }

    void TearDown() override
    {
        if (!shm.empty()) {
            remove_tree(shm);
        }

        FilesTest::TearDown();
    }
};

TEST_F(CrossFsTest, ExtRenameCopiesThenRemovesSource)
{
    std::string  big(200000, 'q');

    // Changes each seventh byte so that blocks which are lost, doubled or swapped alter the
    // content, which a run of one letter would hide.
    for (size_t i = 0; i < big.size(); i += 7) {
        big[i] = (char) ('a' + i % 26);
    }

    spit(shm + "/src", big, 0600);

    hlv_str_t              src = pstr(shm + "/src");
    hlv_str_t              to = pstr(dir + "/dst");
    hlv_ext_rename_file_t  ext = rename_opts(0640, 1234567890);
    *hlv_temp_number = 50;

    ASSERT_EQ(hlv_ext_rename_file(&src, &to, &ext), HLV_OK) << captured;

    EXPECT_FALSE(exists(shm + "/src"));
    EXPECT_EQ(slurp(dir + "/dst"), big);
    EXPECT_EQ(mode_of(dir + "/dst"), 0640u);
    // The copy is first written under a temporary name next to the target and then renamed over
    // it. Afterwards the target must be the only entry, and the counter shows that one temporary
    // name was used.
    EXPECT_EQ(list_dir(dir), std::set<std::string>{ "dst" });
    EXPECT_EQ(*hlv_temp_number, 51u);

    struct stat  st;
    ASSERT_EQ(stat((dir + "/dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1234567890);
    EXPECT_EQ(captured, "");
}

TEST_F(CrossFsTest, ExtRenameFinalRenameFailsLeavesNoCopy)
{
    spit(shm + "/src", "data");
    ASSERT_EQ(mkdir((dir + "/dst").c_str(), 0755), 0);
    // A regular file cannot be renamed over a directory, so copying works and only the last step
    // fails. The entry inside adds a second obstacle.
    spit(dir + "/dst/occupant", "");

    hlv_str_t              src = pstr(shm + "/src");
    hlv_str_t              to = pstr(dir + "/dst");
    hlv_ext_rename_file_t  ext = rename_opts(0, -1);
    *hlv_temp_number = 6;

    EXPECT_EQ(hlv_ext_rename_file(&src, &to, &ext), HLV_ERROR);

    EXPECT_TRUE(exists(shm + "/src"));
    // The finished copy, dst.0000000007, must be deleted again when it cannot be put in place. The
    // source is still the only good copy and stays unless delete_file asks otherwise.
    EXPECT_EQ(list_dir(dir), std::set<std::string>{ "dst" });
    EXPECT_NE(captured.find("rename() \"" + dir + "/dst.0000000007\" to \""
                            + dir + "/dst\" failed"), std::string::npos)
        << captured;

    /* the copy's rename was the only rename message */
    EXPECT_EQ(captured.find("rename() \"" + shm), std::string::npos);

    /* with delete_file the source goes as well */
    ext.delete_file = 1;
    EXPECT_EQ(hlv_ext_rename_file(&src, &to, &ext), HLV_ERROR);
    EXPECT_FALSE(exists(shm + "/src"));
    EXPECT_EQ(list_dir(dir), std::set<std::string>{ "dst" });
}

TEST_F(CrossFsTest, ExtRenameSucceedsOnceStoredThoughTheSourceStays)
{
    /* the source's directory is read-only for the user renaming */
    spit(shm + "/src", "data");

    // Root ignores directory permissions and could delete the source anyway, so for root the
    // rename runs under an unprivileged user id. Otherwise the current user is good enough.
    uid_t  user = geteuid() == 0 ? 65534 : geteuid();

    // The user must own all three: the source to read it, the directory around it, and the target
    // directory to create the copy there. For a user who is not root this changes nothing.
    for (std::string name : {shm, shm + "/src", dir}) {
        ASSERT_EQ(chown(name.c_str(), user, (gid_t) -1), 0);
    }
    // Deleting a file needs write permission on its directory, not on the file, so this makes the
    // final unlink() fail while reading still works.
    ASSERT_EQ(chmod(shm.c_str(), 0555), 0);

    hlv_str_t              src = pstr(shm + "/src");
    hlv_str_t              to = pstr(dir + "/dst");
    hlv_ext_rename_file_t  ext = rename_opts(0644, -1);

    // Giving up root cannot be undone, so it happens in a child. A failed check there would not
    // reach the parent's test result; the findings travel as bits of the exit status instead.
    pid_t  pid = fork();

    if (pid == 0) {
        if (geteuid() == 0 && setuid(user) != 0) {
            // Stands apart from the results below, which use five bits and so never exceed 31.
            _exit(100);
        }

        int  bad = 0;

        bad |= (hlv_ext_rename_file(&src, &to, &ext) != HLV_OK) << 0;
        bad |= (slurp(dir + "/dst") != "data") << 1;
        // Bit 4 means the source is gone although its directory is read-only, and bit 16 below
        // that a rename() message was logged. The first rename failing between file systems is
        // expected and must stay silent.
        bad |= !exists(shm + "/src") << 2;
        bad |= (captured.find("unlink() \"" + shm + "/src\" failed "
                              "(13: Permission denied)") == std::string::npos
                || captured.find("[crit]") == std::string::npos) << 3;
        bad |= (captured.find("rename()") != std::string::npos) << 4;

        // Leaves at once, without the fixture's TearDown, which would remove the directories that
        // the parent is still using.
        _exit(bad);
    }

    ASSERT_GT(pid, 0);

    int  status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    /* 1: reported as failed, 2: not stored, 8: not logged */
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Gives write permission back so that the tree can be removed when the tests do not run as
    // root.
    ASSERT_EQ(chmod(shm.c_str(), 0700), 0);
}

TEST_F(CrossFsTest, ExtRenameFailedCopyLeavesNoCopy)
{
    /* the source is unreadable for the copy: a directory */
    ASSERT_EQ(mkdir((shm + "/srcdir").c_str(), 0755), 0);

    // A directory can be opened for reading, but read() on it fails with EISDIR, number 21. The
    // failure thus comes after the target copy has been created, and that copy must be deleted.
    hlv_str_t              src = pstr(shm + "/srcdir");
    hlv_str_t              to = pstr(dir + "/dst");
    hlv_ext_rename_file_t  ext = rename_opts(0, -1);

    EXPECT_EQ(hlv_ext_rename_file(&src, &to, &ext), HLV_ERROR);
    EXPECT_TRUE(list_dir(dir).empty()) << captured;
    EXPECT_NE(captured.find("read() \"" + shm + "/srcdir\" failed (21: "),
              std::string::npos) << captured;
}

TEST_F(FilesTest, CopyFileTakesSizeModeAndTimeFromSource)
{
    std::string  data(1000, 'z');
    data[0] = 'a';
    data[999] = 'b';

    spit(dir + "/from", data, 0604);

    // The first entry is the access time and the second the modification time; only the second is
    // carried over to the copy.
    struct timeval tv[2] = { { 1500000000, 0 }, { 1600000000, 0 } };
    ASSERT_EQ(utimes((dir + "/from").c_str(), tv), 0);

    hlv_copy_file_t  cf{};
    // A size or time of -1 and an access of 0 mean "take it from the source". The buffer of 7
    // bytes forces many rounds with a short last one: 1000 = 142 * 7 + 6.
    cf.size = -1;
    cf.buf_size = 7;
    cf.time = -1;
    cf.log = &log;

    ASSERT_EQ(hlv_copy_file((u_char *) (dir + "/from").c_str(),
                            (u_char *) (dir + "/to").c_str(), &cf), HLV_OK)
        << captured;

    struct stat  st;
    ASSERT_EQ(stat((dir + "/to").c_str(), &st), 0);
    EXPECT_EQ(slurp(dir + "/to"), data);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(st.st_mtime, 1600000000);

    /* an explicit size copies only the head */
    cf.size = 10;
    cf.access = 0600;
    cf.time = 1700000000;
    // The same structure is used on, so fields not set again keep their values: the later copies
    // still have access 0600 and the explicit time.
    ASSERT_EQ(hlv_copy_file((u_char *) (dir + "/from").c_str(),
                            (u_char *) (dir + "/head").c_str(), &cf), HLV_OK);
    EXPECT_EQ(slurp(dir + "/head"), data.substr(0, 10));

    /* more than the file holds is a short read */
    cf.size = 2000;
    cf.buf_size = 0;
    EXPECT_EQ(hlv_copy_file((u_char *) (dir + "/from").c_str(),
                            (u_char *) (dir + "/long").c_str(), &cf),
              HLV_ERROR);
    EXPECT_NE(captured.find("read() has read only 1000 of 2000 from " + dir
                            + "/from"), std::string::npos) << captured;

    /* an empty source */
    spit(dir + "/empty", "");
    cf.size = -1;
    // With size -1 the length comes from the source and is 0, so having nothing to read is success
    // here, not a short read.
    EXPECT_EQ(hlv_copy_file((u_char *) (dir + "/empty").c_str(),
                            (u_char *) (dir + "/empty2").c_str(), &cf),
              HLV_OK);
    EXPECT_EQ(slurp(dir + "/empty2"), "");

    captured.clear();
    EXPECT_EQ(hlv_copy_file((u_char *) (dir + "/none").c_str(),
                            (u_char *) (dir + "/x").c_str(), &cf), HLV_ERROR);
    EXPECT_NE(captured.find("[crit]"), std::string::npos);
    EXPECT_NE(captured.find("open() \"" + dir + "/none\" failed (2: "),
              std::string::npos) << captured;
    // The source is opened before the target is created, so a missing source leaves nothing
    // behind.
    EXPECT_FALSE(exists(dir + "/x"));
}


/* tree walk */

struct Walk {
    std::vector<std::string>  events;
    std::string               abort_at;
    std::string               decline;
    std::string               base;
    int                       depth_seen = 0;
};

// Data of one directory level, used when the walker allocates a block per directory. Each block
// leads back to the shared record.
struct Level {
    Walk  *walk;
    int    depth;
};

// The meaning of ctx->data depends on alloc: with a size set it points to the current directory's
// Level, without one it is the Walk itself. Handlers have to go through here to work in both
// setups.
Walk *
walk_of(hlv_tree_ctx_t *ctx)
{
    return ctx->alloc ? ((Level *) ctx->data)->walk : (Walk *) ctx->data;
}

// Relies on each name starting with base, which ends in a slash, so "/tmp/q/sub/b.txt" becomes
// "sub/b.txt". The handlers are not called for the root itself, so the name is always longer.
std::string
rel(Walk *w, hlv_str_t *name)
{
    return std::string((char *) name->data + w->base.size(),
                       name->len - w->base.size());
}

// Called for a directory's new block with the parent's block as prev. The depth grows by one each
// time, so entries directly under the root get depth 1. A parent without a record is the tests'
// way to make this handler abort.
hlv_int_t
walk_init(void *ctx, void *prev)
{
    Level *l = (Level *) ctx;

    if (((Level *) prev)->walk == nullptr) {
        return HLV_ABORT;
    }

    l->walk = ((Level *) prev)->walk;
    l->depth = ((Level *) prev)->depth + 1;
    return HLV_OK;
}

hlv_int_t
walk_file(hlv_tree_ctx_t *ctx, hlv_str_t *name)
{
    Walk *w = walk_of(ctx);
    std::string r = rel(w, name);

    // The access bits are printed in decimal: 0640 shows as 416, 0600 as 384 and 0644 as 420. The
    // depth is added only when there is a Level to read it from.
    w->events.push_back("file " + r + " " + std::to_string(ctx->size) + " "
                        + std::to_string(ctx->access & 0777)
                        + (ctx->alloc ? " d" + std::to_string(
                               ((Level *) ctx->data)->depth) : ""));

    EXPECT_GE(ctx->fs_size, ctx->size);

    return r == w->abort_at ? HLV_ABORT : HLV_OK;
}

hlv_int_t
walk_pre(hlv_tree_ctx_t *ctx, hlv_str_t *name)
{
    Walk *w = walk_of(ctx);
    std::string r = rel(w, name);

    // Recorded before deciding, so a declined directory leaves its "pre" event but no events from
    // inside it and no "post".
    w->events.push_back("pre " + r + " " + std::to_string(ctx->mtime));

    return r == w->decline ? HLV_DECLINED : HLV_OK;
}

hlv_int_t
walk_post(hlv_tree_ctx_t *ctx, hlv_str_t *name)
{
    Walk *w = walk_of(ctx);

    // The time must be the directory's own again, although the walker has visited entries with
    // other times since the "pre" call.
    w->events.push_back("post " + rel(w, name) + " "
                        + std::to_string(ctx->mtime));
    return HLV_OK;
}

hlv_int_t
walk_spec(hlv_tree_ctx_t *ctx, hlv_str_t *name)
{
    Walk *w = walk_of(ctx);

    w->events.push_back("spec " + rel(w, name));
    return HLV_OK;
}

struct WalkTest : FilesTest {
    hlv_tree_ctx_t  ctx{};
    Walk            walk;

    void SetUp() override
    {
        FilesTest::SetUp();

        spit(dir + "/a.txt", "abc", 0640);
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
        spit(dir + "/sub/b.txt", "bbbbb", 0600);
        ASSERT_EQ(mkdir((dir + "/sub/deep").c_str(), 0755), 0);
        spit(dir + "/sub/deep/c", "", 0644);
        ASSERT_EQ(mkdir((dir + "/skip").c_str(), 0755), 0);
        spit(dir + "/skip/x", "x");
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(symlink("a.txt", (dir + "/link").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);

        // Times are set after the tree is complete, because creating an entry changes the
        // modification time of the directory around it. Each directory gets its own value, so a
        // mixed-up time shows in the events.
        struct timeval tv[2] = { { 100, 0 }, { 200, 0 } };
        ASSERT_EQ(utimes((dir + "/sub").c_str(), tv), 0);
        tv[1].tv_sec = 300;
        ASSERT_EQ(utimes((dir + "/sub/deep").c_str(), tv), 0);
        tv[1].tv_sec = 400;
        ASSERT_EQ(utimes((dir + "/skip").c_str(), tv), 0);

        walk.base = dir + "/";

        ctx.init_handler = walk_init;
        ctx.file_handler = walk_file;
        ctx.pre_tree_handler = walk_pre;
        ctx.post_tree_handler = walk_post;
        ctx.spec_handler = walk_spec;
        ctx.data = &walk;
        ctx.log = &log;
    }

    // Compared without order, since readdir() promises none. The order that does matter is tested
    // separately by position.
    std::multiset<std::string> events()
    {
        return { walk.events.begin(), walk.events.end() };
    }
};

TEST_F(WalkTest, VisitsEveryKindWithItsHandler)
{
    hlv_str_t  tree = pstr(dir);

    walk.decline = "skip";

    EXPECT_EQ(hlv_walk_tree(&ctx, &tree), HLV_OK);

    // The link is followed, so it appears as a file with the size and mode of a.txt. Nothing below
    // "skip" is listed, as its pre handler declined it.
    EXPECT_EQ(events(), (std::multiset<std::string>{
        "file a.txt 3 416",
        "file link 3 416",
        "pre sub 200",
        "file sub/b.txt 5 384",
        "pre sub/deep 300",
        "file sub/deep/c 0 420",
        "post sub/deep 300",
        "post sub 200",
        "pre skip 400",
        "spec fifo",
    }));

    /* a directory is entered after its pre handler, left before its post */
    auto at = [&](const std::string &e) {
        // Gives the position of an event in the record. A missing one would yield the size of the
        // list, but the comparison above has already covered presence.
        return std::find(walk.events.begin(), walk.events.end(), e)
               - walk.events.begin();
    };
    EXPECT_LT(at("pre sub 200"), at("file sub/b.txt 5 384"));
    EXPECT_LT(at("post sub/deep 300"), at("post sub 200"));
    EXPECT_LT(at("file sub/deep/c 0 420"), at("post sub/deep 300"));

    /* the dangling link cannot be stat()ed: logged and skipped */
    EXPECT_NE(captured.find("stat() \"" + dir + "/dangling\" failed (2: "),
              std::string::npos) << captured;
    EXPECT_EQ(ctx.data, &walk);
}

TEST_F(WalkTest, LinksNotFollowedGoToTheSpecHandler)
{
    hlv_str_t  tree = pstr(dir);

    walk.decline = "skip";
    // Now the entries are looked at without following links, so the dangling one can be examined
    // too and no stat() failure is logged.
    ctx.no_follow = 1;

    EXPECT_EQ(hlv_walk_tree(&ctx, &tree), HLV_OK);

    auto ev = events();
    EXPECT_EQ(ev.count("spec link"), 1u);
    EXPECT_EQ(ev.count("spec dangling"), 1u);
    EXPECT_EQ(ev.count("file link 3 416"), 0u);
    EXPECT_EQ(ev.count("file a.txt 3 416"), 1u);
    EXPECT_EQ(captured.find("failed"), std::string::npos) << captured;
}

TEST_F(WalkTest, PerDirectoryDataAndAbort)
{
    // The walker hands this to the init handler as the parent of the first level, so the depths
    // below it start at 1.
    Level       top{ &walk, 0 };
    hlv_str_t   tree = pstr(dir);

    ctx.alloc = sizeof(Level);
    ctx.data = &top;
    walk.decline = "skip";

    EXPECT_EQ(hlv_walk_tree(&ctx, &tree), HLV_OK);
    // While walking, ctx.data points to the block of the current directory. It must be the
    // caller's again afterwards, also when the walk is aborted, as checked further down.
    EXPECT_EQ(ctx.data, &top);

    auto ev = events();
    EXPECT_EQ(ev.count("file a.txt 3 416 d1"), 1u);
    EXPECT_EQ(ev.count("file sub/b.txt 5 384 d2"), 1u);
    EXPECT_EQ(ev.count("file sub/deep/c 0 420 d3"), 1u);

    /* an abort from a file deep down ends the whole walk at once */
    walk.events.clear();
    walk.abort_at = "sub/deep/c";
    EXPECT_EQ(hlv_walk_tree(&ctx, &tree), HLV_ABORT);
    EXPECT_EQ(ctx.data, &top);
    // The aborting file is the last event: no further entries are visited and the post handlers of
    // the directories around it are not run.
    EXPECT_EQ(walk.events.back(), "file sub/deep/c 0 420 d3");
    EXPECT_EQ(events().count("post sub/deep 300"), 0u);
    EXPECT_EQ(events().count("post sub 200"), 0u);

    /* an abort from the init handler too */
    walk.events.clear();
    // Has no record, so the init handler refuses it for the root and the walk ends before any
    // other handler is called.
    Level  none{ nullptr, 0 };
    ctx.data = &none;
    EXPECT_EQ(hlv_walk_tree(&ctx, &tree), HLV_ABORT);
    EXPECT_TRUE(walk.events.empty());
    EXPECT_EQ(ctx.data, &none);
}

TEST_F(WalkTest, MissingDirectoryIsAnError)
{
    hlv_str_t  tree = pstr(dir + "/none");

    EXPECT_EQ(hlv_walk_tree(&ctx, &tree), HLV_ERROR);
    EXPECT_NE(captured.find("opendir() \"" + dir + "/none\" failed (2: "),
              std::string::npos) << captured;
}


/* thin wrappers */

TEST_F(FilesTest, SetFileTimeAndFileInfo)
{
    spit(dir + "/t", "12345");

    // The descriptor is given as -1 and the file is found by name. As with a rename, the access
    // time becomes the library's cached time.
    ASSERT_EQ(hlv_set_file_time((u_char *) (dir + "/t").c_str(), -1, 777),
              HLV_OK);

    hlv_file_info_t  fi;
    ASSERT_EQ(hlv_file_info((dir + "/t").c_str(), &fi), 0);
    EXPECT_EQ(hlv_file_mtime(&fi), 777);
    EXPECT_EQ(fi.st_atime, hlv_time());
    EXPECT_TRUE(hlv_is_file(&fi));
    EXPECT_FALSE(hlv_is_dir(&fi));
    EXPECT_EQ(hlv_file_size(&fi), 5);
    EXPECT_GE(hlv_file_fs_size(&fi), 5);

    EXPECT_EQ(hlv_set_file_time((u_char *) (dir + "/none").c_str(), -1, 1),
              HLV_ERROR);
}

TEST_F(FilesTest, FsBlockSizeAndAvailable)
{
    size_t  bs = hlv_fs_bsize((u_char *) dir.c_str());

    EXPECT_GE(bs, 512u);
    EXPECT_LE(bs, hlv_pagesize);
    EXPECT_EQ(bs % 512, 0u);
    // When the file system cannot be queried, the smallest usual block size is returned instead of
    // an error.
    EXPECT_EQ(hlv_fs_bsize((u_char *) "/nonexistent/dir"), 512u);

    struct statfs  fs;
    // Makes sure the query works for this directory; otherwise the next check could pass on the
    // fallback value alone. That fallback is the largest off_t, so a failed query looks like
    // plenty of room and not like a full disk.
    ASSERT_EQ(statfs(dir.c_str(), &fs), 0);
    EXPECT_GT(hlv_fs_available((u_char *) dir.c_str()), 0);
    EXPECT_EQ(hlv_fs_available((u_char *) "/nonexistent/dir"),
              (off_t) 9223372036854775807LL);
}

TEST_F(FilesTest, RecordLocksAcrossProcesses)
{
    spit(dir + "/lock", "");

    int fd = open((dir + "/lock").c_str(), O_RDWR);
    ASSERT_NE(fd, -1);
    // Record locks belong to the process, so a second attempt from here would not conflict. The
    // child below is needed to see the lock from outside.
    ASSERT_EQ(hlv_trylock_fd(fd), 0);

    int   p[2];
    ASSERT_EQ(pipe(p), 0);

    pid_t pid = fork();
    if (pid == 0) {
        int  cfd = open((dir + "/lock").c_str(), O_RDWR);
        // The result is an errno value, or 0, and not -1. It is sent before the blocking call, so
        // the parent can wait for it and is sure that the lock was still held when the child
        // tried.
        int  r1 = hlv_trylock_fd(cfd);
        (void) !write(p[1], &r1, sizeof(r1));
        /* blocks until the parent unlocks */
        int  r2 = hlv_lock_fd(cfd);
        (void) !write(p[1], &r2, sizeof(r2));
        _exit(0);
    }

    int  r1 = -1, r2 = -1;
    ASSERT_EQ(read(p[0], &r1, sizeof(r1)), (ssize_t) sizeof(r1));
    // POSIX allows either value for a lock held by another process.
    EXPECT_TRUE(r1 == EAGAIN || r1 == EACCES) << r1;

    // Only now may the child's blocking call return. Unlocking before the first read would let its
    // trylock succeed.
    EXPECT_EQ(hlv_unlock_fd(fd), 0);
    ASSERT_EQ(read(p[0], &r2, sizeof(r2)), (ssize_t) sizeof(r2));
    EXPECT_EQ(r2, 0);

    int status;
    waitpid(pid, &status, 0);
    close(p[0]);
    close(p[1]);
    close(fd);

    EXPECT_EQ(hlv_trylock_fd(-1), EBADF);
}

TEST_F(FilesTest, DirectIoAndReadAhead)
{
    spit(dir + "/d", std::string(8192, 'd'));

    int fd = open((dir + "/d").c_str(), O_RDONLY);
    ASSERT_NE(fd, -1);

    EXPECT_EQ(hlv_read_ahead(fd, 0), 0);

    // Some file systems refuse O_DIRECT. The test is then skipped, but the descriptor is closed
    // first.
    if (hlv_directio_on(fd) == -1) {
        close(fd);
        GTEST_SKIP() << "O_DIRECT not supported here: " << strerror(errno);
    }

    // Reads the flags back from the kernel, so switching on and off is judged by its effect and
    // not only by the return values.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_DIRECT, 0);
    EXPECT_NE(hlv_directio_off(fd), -1);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_DIRECT, 0);
    close(fd);

    EXPECT_EQ(hlv_directio_on(-1), -1);
    EXPECT_EQ(hlv_read_ahead(-1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FilesTest, FileMappingIsSharedWithTheFile)
{
    std::string         name = dir + "/map";
    hlv_file_mapping_t  fm{};

    fm.name = (u_char *) name.c_str();
    fm.size = 4096;
    fm.log = &log;

    ASSERT_EQ(hlv_create_file_mapping(&fm), HLV_OK);
    memcpy(fm.addr, "mapped", 6);
    hlv_close_file_mapping(&fm);

    std::string got = slurp(name);
    // The file was created and extended to the full size of the mapping, and the six bytes reached
    // it by memory access alone, which works only with a shared mapping.
    EXPECT_EQ(got.size(), 4096u);
    EXPECT_EQ(got.substr(0, 6), "mapped");
    EXPECT_EQ(captured, "");

    std::string  bad = dir + "/none/map";
    fm.name = (u_char *) bad.c_str();
    EXPECT_EQ(hlv_create_file_mapping(&fm), HLV_ERROR);
    EXPECT_NE(captured.find("open() \"" + bad + "\" failed"),
              std::string::npos) << captured;
}

TEST_F(FilesTest, ReadDirClassifiesEntries)
{
    spit(dir + "/f", "");
    ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);

    hlv_str_t  name = pstr(dir);
    hlv_dir_t  d;
    std::map<std::string, std::string> kinds;

    ASSERT_EQ(hlv_open_dir(&name, &d), HLV_OK);
    // No file information has been read yet; the loop asks for it entry by entry.
    EXPECT_EQ(d.valid_info, 0u);

    for (;;) {
        // The end of the directory and a read error both give something other than HLV_OK. errno
        // tells them apart, so it has to be cleared before each call.
        errno = 0;
        if (hlv_read_dir(&d) != HLV_OK) {
            EXPECT_EQ(errno, 0);
            break;
        }
        std::string n((char *) hlv_de_name(&d), hlv_de_namelen(&d));
        // The entry name is relative to the directory, so the full path is needed to look it up.
        // Other entries, such as "." and "..", may land in the map too and are not checked.
        std::string full = dir + "/" + n;
        ASSERT_EQ(hlv_de_info(full.c_str(), &d), 0);
        EXPECT_EQ(d.type, 0u);
        kinds[n] = hlv_de_is_dir(&d) ? "dir" : hlv_de_is_file(&d) ? "file"
                                                                  : "other";
    }

    EXPECT_EQ(hlv_close_dir(&d), 0);
    EXPECT_EQ(kinds["f"], "file");
    EXPECT_EQ(kinds["d"], "dir");

    hlv_str_t  none = pstr(dir + "/none");
    EXPECT_EQ(hlv_open_dir(&none, &d), HLV_ERROR);
}

} // namespace


/* configured paths */

namespace {

// Builds by hand the few configuration objects that the path code uses: a cycle with a prefix and
// a list of paths, and a file name and line number that appear in messages. No configuration file
// is read.
struct PathConfTest : FilesTest {
    hlv_cycle_t      cycle{};
    hlv_conf_file_t  conf_file{};
    hlv_conf_t       cf{};
    hlv_command_t    cmd{};

    void SetUp() override
    {
        FilesTest::SetUp();

        cycle.pool = pool;
        cycle.log = &log;
        // Relative names are completed with this prefix, so it ends in a slash.
        cycle.prefix = pstr(dir + "/");
        ASSERT_EQ(hlv_array_init(&cycle.paths, pool, 4, sizeof(hlv_path_t *)),
                  HLV_OK);

        conf_file.file.fd = 0;
        conf_file.file.name = pstr("/etc/h.conf");
        conf_file.line = 7;

        cf.pool = pool;
        cf.cycle = &cycle;
        cf.conf_file = &conf_file;
        cf.log = &log;
    }

    // The first word is the directive's name, as after parsing; its values start at index 1.
    void args(std::vector<std::string> words)
    {
        cf.args = hlv_array_create(pool, words.size(), sizeof(hlv_str_t));
        for (auto &w : words) {
            *hlv_array_push_type<hlv_str_t>(cf.args) = pstr(w);
        }
    }

    /* runs the path setter on a fresh slot, as a directive at `line` */
    char *set_path(hlv_path_t **slot, std::vector<std::string> words,
                   hlv_uint_t line = 7)
    {
        args(words);
        conf_file.line = line;
        // The slot's own address is passed as the configuration pointer, together with a zeroed
        // command, so the setter works on that slot alone. A null slot counts as not set.
        return hlv_conf_set_path_slot(&cf, &cmd, slot);
    }

    std::string str(hlv_str_t *s) { return { (char *) s->data, s->len }; }
};

TEST_F(PathConfTest, PathSlotLevelsAndNames)
{
    // The levels share the ten digits of a temporary name, so 9 and 1 are accepted and 9 and 2 are
    // not. len again counts a slash per level: 9 and 1 give 10 + 2 = 12. A trailing slash is
    // dropped from the name.
    struct {
        std::vector<std::string>  words;
        const char               *result;
        const char               *name = nullptr;
        size_t                    l1 = 0, l2 = 0, l3 = 0, len = 0;
    } cases[] = {
        { { "t", "/x", "1", "2", "3" }, nullptr, "/x", 1, 2, 3, 9 },
        { { "t", "/y/", "1", "2" }, nullptr, "/y", 1, 2, 0, 5 },
        { { "t", "rel" }, nullptr, "rel", 0, 0, 0, 0 },
        { { "t", "/z", "9", "1" }, nullptr, "/z", 9, 1, 0, 12 },
        { { "t", "/a", "9", "2" }, "invalid value" },
        { { "t", "/a", "0" }, "invalid value" },
        { { "t", "/a", "-1" }, "invalid value" },
        { { "t", "/a", "x" }, "invalid value" },
        { { "t", "/a", "1", "1", "1", "1" }, "invalid value" },
    };

    for (auto &c : cases) {
        hlv_path_t  *slot = nullptr;
        char        *rv = set_path(&slot, c.words);

        // Failing rows have no name and must leave the loop before the expected name is built from
        // it.
        if (c.result) {
            ASSERT_NE(rv, HLV_CONF_OK) << c.words[1];
            EXPECT_STREQ(rv, c.result) << c.words[1];
            continue;
        }

        ASSERT_EQ(rv, HLV_CONF_OK) << c.words[1] << " " << captured;
        ASSERT_NE(slot, nullptr);

        std::string  want = c.name[0] == '/' ? c.name : dir + "/" + c.name;
        EXPECT_EQ(str(&slot->name), want);
        EXPECT_EQ(slot->level[0], c.l1);
        EXPECT_EQ(slot->level[1], c.l2);
        EXPECT_EQ(slot->level[2], c.l3);
        EXPECT_EQ(slot->len, c.len);
        EXPECT_STREQ((char *) slot->conf_file, "/etc/h.conf");
        EXPECT_EQ(slot->line, 7u);
    }

    /* a set slot is a duplicate */
    hlv_path_t  *slot = nullptr;
    ASSERT_EQ(set_path(&slot, { "t", "/dup" }), HLV_CONF_OK);
    // The slot is no longer null, so the second use is refused, even with the same value.
    EXPECT_STREQ(set_path(&slot, { "t", "/dup" }), "is duplicate");
}

TEST_F(PathConfTest, SameNameSharesOneObjectOrFails)
{
    hlv_path_t  *a = nullptr, *b = nullptr, *c = nullptr;

    ASSERT_EQ(set_path(&a, { "t", "/tmp/body", "1", "2" }, 10), HLV_CONF_OK);
    ASSERT_EQ(set_path(&b, { "t", "/tmp/body/", "1", "2" }, 20), HLV_CONF_OK);

    // The trailing slash is removed before comparing, so both name one directory. The second slot
    // is pointed at the object registered first, and the list does not grow.
    EXPECT_EQ(a, b);
    EXPECT_EQ(cycle.paths.nelts, 1u);

    captured.clear();
    // One directory cannot be split in two ways. The message names the line of the first
    // definition and then the current one, 10 and 30.
    EXPECT_EQ(set_path(&c, { "t", "/tmp/body", "2" }, 30), HLV_CONF_ERROR);
    EXPECT_NE(captured.find("[emerg]"), std::string::npos);
    EXPECT_NE(captured.find("the same path name \"/tmp/body\" in "
                            "/etc/h.conf:10 has the different levels than "
                            "in /etc/h.conf:30"), std::string::npos)
        << captured;

    /* another owner of the same name */
    hlv_path_t  *d = hlv_pcalloc_type<hlv_path_t>(pool);
    d->name = pstr("/tmp/body");
    // The owner is told by this field: the name is the same but the data differs from the
    // registered path, which is refused with a message of its own.
    d->data = &cycle;
    d->conf_file = (u_char *) "/etc/h.conf";
    d->line = 40;
    conf_file.line = 40;

    captured.clear();
    EXPECT_EQ(hlv_add_path(&cf, &d), HLV_ERROR);
    EXPECT_NE(captured.find("the same path name \"/tmp/body\" used in "
                            "/etc/h.conf:10 and in /etc/h.conf:40"),
              std::string::npos) << captured;
}

TEST_F(PathConfTest, MergeInheritsOrRegistersDefault)
{
    hlv_path_init_t  init = { hlv_string("proxy_temp"), { 1, 2, 0 } };
    hlv_path_t      *set = nullptr, *child = nullptr, *top = nullptr;

    ASSERT_EQ(set_path(&set, { "t", "/own" }), HLV_CONF_OK);

    // A value that is set wins over both the parent and the default, so the pointer must not
    // change.
    hlv_path_t  *keep = set;
    EXPECT_EQ(hlv_conf_merge_path_value(&cf, &set, nullptr, &init),
              HLV_CONF_OK);
    EXPECT_EQ(set, keep);

    // An unset slot takes over the parent's object itself, not a copy, and registers nothing new.
    EXPECT_EQ(hlv_conf_merge_path_value(&cf, &child, keep, &init),
              HLV_CONF_OK);
    EXPECT_EQ(child, keep);

    EXPECT_EQ(hlv_conf_merge_path_value(&cf, &top, nullptr, &init),
              HLV_CONF_OK);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(str(&top->name), dir + "/proxy_temp");
    // Levels 1 and 2 give 2 + 3 = 5. The missing file name marks a path that comes from a default,
    // which later decides the wording of a conflict message.
    EXPECT_EQ(top->len, 5u);
    EXPECT_EQ(top->conf_file, nullptr);
    // The configured path and the default; the inherited one added nothing.
    EXPECT_EQ(cycle.paths.nelts, 2u);

    /* the same default again is the same object */
    hlv_path_t  *again = nullptr;
    EXPECT_EQ(hlv_conf_merge_path_value(&cf, &again, nullptr, &init),
              HLV_CONF_OK);
    EXPECT_EQ(again, top);

    /* a default with other levels than a configured namesake */
    hlv_path_t  *cfg = nullptr;
    // Configured with one level of two digits, while the default of the same name below uses 1 and
    // 2.
    ASSERT_EQ(set_path(&cfg, { "t", dir + "/fastcgi_temp", "2" }, 12),
              HLV_CONF_OK);

    hlv_path_init_t  fcgi = { hlv_string("fastcgi_temp"), { 1, 2, 0 } };
    hlv_path_t      *def = nullptr;

    captured.clear();
    EXPECT_EQ(hlv_conf_merge_path_value(&cf, &def, nullptr, &fcgi),
              HLV_CONF_ERROR);
    EXPECT_NE(captured.find("the path name \"" + dir + "/fastcgi_temp\" in "
                            "/etc/h.conf:12 has the same name as default "
                            "path, but the different levels, you need to "
                            "define default path in http section\n"),
              std::string::npos) << captured;

    /* two defaults of one name with other levels */
    hlv_path_init_t  other = { hlv_string("proxy_temp"), { 2, 0, 0 } };
    hlv_path_t      *def2 = nullptr;

    captured.clear();
    // Both sides are defaults here, so there is no configuration line to point at and the message
    // differs.
    EXPECT_EQ(hlv_conf_merge_path_value(&cf, &def2, nullptr, &other),
              HLV_CONF_ERROR);
    EXPECT_NE(captured.find("the default path name \"" + dir + "/proxy_temp\" "
                            "has the same name as another default path, but "
                            "the different levels, you need to redefine one "
                            "of them in http section\n"),
              std::string::npos) << captured;
}

TEST_F(PathConfTest, AccessSlot)
{
    // The owner gets 0600 unless "user" is given, and the other words are added: group:rw and
    // all:r make 0600 + 060 + 04 = 0664, while user:r alone is 0400. Only "r" and "rw" are
    // accepted as rights.
    struct {
        std::vector<std::string>  words;
        hlv_uint_t                want;
        const char               *bad;
    } cases[] = {
        { { "a", "group:rw", "all:r" }, 0664, nullptr },
        { { "a", "user:r" }, 0400, nullptr },
        { { "a", "user:rw", "group:rw", "all:rw" }, 0666, nullptr },
        { { "a", "all:r" }, 0604, nullptr },
        { { "a", "group:r" }, 0640, nullptr },
        { { "a", "group:w" }, 0, "group:w" },
        { { "a", "user:rwx" }, 0, "user:rwx" },
        { { "a", "other:r" }, 0, "other:r" },
        { { "a", "all:" }, 0, "all:" },
        { { "a", "user" }, 0, "user" },
    };

    for (auto &c : cases) {
        hlv_uint_t  access = HLV_CONF_UNSET_UINT;

        args(c.words);
        // Emptied for each row, so that a message from an earlier row cannot satisfy the check.
        captured.clear();

        char *rv = hlv_conf_set_access_slot(&cf, &cmd, &access);

        if (c.bad) {
            EXPECT_EQ(rv, HLV_CONF_ERROR) << c.bad;
            EXPECT_NE(captured.find("invalid value \"" + std::string(c.bad)
                                    + "\" in /etc/h.conf:7"),
                      std::string::npos) << captured;
            continue;
        }

        EXPECT_EQ(rv, HLV_CONF_OK);
        EXPECT_EQ(access, c.want) << c.words[1];
    }

    // Any value other than the unset marker counts as already given, whatever the new words say.
    hlv_uint_t  access = 0600;
    args({ "a", "all:r" });
    EXPECT_STREQ(hlv_conf_set_access_slot(&cf, &cmd, &access), "is duplicate");
}

TEST_F(PathConfTest, CreatePathsMakesDirectoriesAndFixesOwnerAndMode)
{
    hlv_path_t  *a = nullptr, *b = nullptr;

    ASSERT_EQ(set_path(&a, { "t", dir + "/made" }), HLV_CONF_OK);
    // Made beforehand without write permission for the owner, to tell a directory that was left
    // alone from one that was changed.
    ASSERT_EQ(mkdir((dir + "/old").c_str(), 0500), 0);
    ASSERT_EQ(set_path(&b, { "t", dir + "/old" }), HLV_CONF_OK);

    /* no worker user: made 0700, an existing one left as it is */
    ASSERT_EQ(hlv_create_paths(&cycle, (hlv_uid_t) -1), HLV_OK) << captured;
    EXPECT_EQ(mode_of(dir + "/made"), 0700u);
    EXPECT_EQ(mode_of(dir + "/old"), 0500u);

    if (geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }

    // With a worker user, existing directories are handed over to it and the owner's missing
    // rights are added, so 0500 becomes 0700.
    ASSERT_EQ(hlv_create_paths(&cycle, 65534), HLV_OK) << captured;

    struct stat  st;
    ASSERT_EQ(stat((dir + "/old").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    /* a path that cannot be made ends the load */
    hlv_path_t  *c = nullptr;
    // Only the last directory of a configured path is made. Its parent "none" does not exist, so
    // mkdir() fails with ENOENT.
    ASSERT_EQ(set_path(&c, { "t", dir + "/none/deeper" }), HLV_CONF_OK);

    captured.clear();
    EXPECT_EQ(hlv_create_paths(&cycle, (hlv_uid_t) -1), HLV_ERROR);
    EXPECT_NE(captured.find("[emerg]"), std::string::npos);
    EXPECT_NE(captured.find("mkdir() \"" + dir + "/none/deeper\" failed (2: "),
              std::string::npos) << captured;
}

} // namespace
