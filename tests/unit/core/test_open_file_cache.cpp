/*
 * Runs the open file cache against real files in a temporary directory made for each test. Two
 * pool lifetimes drive the tests: the cache lives in conf_pool, while each lookup ties its use of
 * an entry to a request pool, and destroying that pool ends the use. A test fills an info
 * structure, passes it to open() and reads the results from the same structure, so it is filled
 * anew before the next lookup. Request pools are destroyed before conf_pool, and a test that
 * destroys conf_pool itself sets it to null so that TearDown() does not do it again.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <string>

namespace {

struct OpenFileCacheTest : ::testing::Test {
    // Lent by address to the pools and to the cycle, so it has to outlive them all.
    hlv_log_t    log{};
    hlv_pool_t  *conf_pool = nullptr;
    hlv_cycle_t  cycle{};
    char         dir[64];

    void SetUp() override
    {
        log.log_level = HLV_LOG_EMERG;
        hlv_time_init();
        hlv_crc32_table_init();
        cycle.log = &log;
        // The global pointer refers to a member of this fixture and is good only while the fixture
        // lives; each test sets it again.
        hlv_cycle = &cycle;
        conf_pool = hlv_create_pool(4096, &log);
        // Writes the template afresh, as mkdtemp() replaces the X's in place. The name takes 20 of
        // the 64 bytes, with its terminator.
        strcpy(dir, "/tmp/hlv_ofc_XXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
    }

    void TearDown() override
    {
        // Null when the test has already destroyed the pool to see what the end of the cache does.
        if (conf_pool) {
            hlv_destroy_pool(conf_pool);
        }
        std::string cmd = std::string("rm -rf ") + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::string path(const char *name) { return std::string(dir) + "/" + name; }

    // Mode "w" truncates an existing file and keeps its inode, so this is a rewrite in place. A
    // test that needs a new inode writes another file and renames it.
    void write(const char *name, const char *text)
    {
        std::string p = path(name);
        FILE *f = fopen(p.c_str(), "w");
        fputs(text, f);
        fclose(f);
    }

    /* one lookup in a request pool of its own, as a request would do it */
    hlv_int_t open(hlv_open_file_cache_t *cache, const std::string &name,
                   hlv_open_file_info_t *of, hlv_pool_t *pool)
    {
        /* the name must be writable and NUL-terminated after its length */
        u_char *copy = (u_char *) hlv_pnalloc(pool, name.size() + 1);
        // The copy includes the terminator, while the length in n does not count it.
        memcpy(copy, name.c_str(), name.size() + 1);
        hlv_str_t n = { name.size(), copy };
        // The pool passed here decides how long the descriptor and the data stay in use, so it
        // must live as long as the caller reads them.
        return hlv_open_cached_file(cache, &n, of, pool);
    }

    /* the texts and bytes of a file for a caller that sends it */
    hlv_open_file_data_t *sent_data(hlv_open_file_cache_t *cache,
                                    const std::string &name, time_t valid,
                                    hlv_pool_t *pool)
    {
        hlv_open_file_info_t of = info(valid);
        of.want_data = 1;
        // Null stands for a failed lookup as well as for missing data. The structure is local, but
        // the data it points to is held through the pool and outlives it.
        return open(cache, name, &of, pool) == HLV_OK ? of.data : nullptr;
    }

    // The structure starts zeroed, so no flag is set unless the test sets it. A valid of 0 makes
    // the lookup check the file again, and a min_uses of 1 keeps the descriptor from the first use
    // on.
    static hlv_open_file_info_t info(time_t valid, hlv_uint_t min_uses = 1)
    {
        hlv_open_file_info_t of{};
        of.valid = valid;
        of.min_uses = min_uses;
        of.directio = HLV_OPEN_FILE_DIRECTIO_OFF;
        return of;
    }
};

// F_GETFD fails on a closed number and changes nothing on an open one. The kernel hands out freed
// numbers again, so ask before anything else is opened.
static bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

TEST_F(OpenFileCacheTest, MinUsesDecidesWhetherADescriptorStaysOpen)
{
    // The second argument is the largest number of entries.
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 10, 60);
    write("a", "hello");

    hlv_pool_t *r1 = hlv_create_pool(1024, &log);
    hlv_open_file_info_t of = info(60, 2);
    ASSERT_EQ(open(cache, path("a"), &of, r1), HLV_OK);
    int fd1 = of.fd;
    EXPECT_TRUE(is_open(fd1));
    EXPECT_EQ(of.size, 5);
    EXPECT_TRUE(of.is_file);
    hlv_destroy_pool(r1);

    /* one use is below min_uses: the entry stays, its descriptor does not */
    EXPECT_EQ(cache->current, 1u);
    EXPECT_FALSE(is_open(fd1));

    hlv_pool_t *r2 = hlv_create_pool(1024, &log);
    // The second use reaches min_uses of 2, so this time the descriptor outlives its request.
    of = info(60, 2);
    ASSERT_EQ(open(cache, path("a"), &of, r2), HLV_OK);
    int fd2 = of.fd;
    hlv_destroy_pool(r2);
    EXPECT_TRUE(is_open(fd2));

    /* a third request reuses the kept descriptor with no system call */
    hlv_pool_t *r3 = hlv_create_pool(1024, &log);
    of = info(60, 2);
    ASSERT_EQ(open(cache, path("a"), &of, r3), HLV_OK);
    EXPECT_EQ(of.fd, fd2);
    hlv_destroy_pool(r3);

    // The cache ends with its pool and closes the descriptor it had kept.
    hlv_destroy_pool(conf_pool);
    conf_pool = nullptr;
    EXPECT_FALSE(is_open(fd2));
}

TEST_F(OpenFileCacheTest, ReplacedFileIsReopenedAndOldUsersKeepTheirs)
{
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 10, 60);
    write("f", "old");

    hlv_pool_t *r1 = hlv_create_pool(1024, &log);
    hlv_open_file_info_t of = info(0);          /* every lookup revalidates */
    ASSERT_EQ(open(cache, path("f"), &of, r1), HLV_OK);
    int old_fd = of.fd;

    /* replace the file by another one (a new inode) */
    write("g", "newer");
    // The name now leads to another inode, while the old one lives on through the descriptor that
    // the first request holds.
    ASSERT_EQ(rename(path("g").c_str(), path("f").c_str()), 0);

    hlv_pool_t *r2 = hlv_create_pool(1024, &log);
    of = info(0);
    ASSERT_EQ(open(cache, path("f"), &of, r2), HLV_OK);
    // The first request still has its descriptor open, so the new one must have another number.
    EXPECT_NE(of.fd, old_fd);
    EXPECT_EQ(of.size, 5);

    char buf[16] = {0};
    // The old descriptor still gives the 3 old bytes. The buffer was zeroed, so they end in a
    // terminator for the comparison.
    EXPECT_EQ(pread(old_fd, buf, sizeof(buf), 0), 3);
    EXPECT_STREQ(buf, "old");

    /* the first request finishes: its orphaned descriptor goes away */
    hlv_destroy_pool(r1);
    EXPECT_FALSE(is_open(old_fd));
    // The new file took over the entry of its name; no second entry was added.
    EXPECT_EQ(cache->current, 1u);
    hlv_destroy_pool(r2);
}

TEST_F(OpenFileCacheTest, OpenErrorsAreCachedOnlyWhenAsked)
{
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 10, 60);

    hlv_pool_t *r = hlv_create_pool(1024, &log);
    hlv_open_file_info_t of = info(60);
    EXPECT_EQ(open(cache, path("missing"), &of, r), HLV_ERROR);
    EXPECT_EQ(of.err, ENOENT);
    EXPECT_STREQ(of.failed, "open()");
    // Without the errors flag a failed lookup leaves no entry behind.
    EXPECT_EQ(cache->current, 0u);

    of = info(60);
    of.errors = 1;
    EXPECT_EQ(open(cache, path("missing"), &of, r), HLV_ERROR);
    EXPECT_EQ(cache->current, 1u);

    /* the file appears, but the cached error holds until valid runs out */
    write("missing", "x");
    of = info(60);
    of.errors = 1;
    EXPECT_EQ(open(cache, path("missing"), &of, r), HLV_ERROR);
    EXPECT_EQ(of.err, ENOENT);

    // A valid of 0 makes the cache look at the file again, so the remembered error gives way to
    // the file that now exists.
    of = info(0);
    of.errors = 1;
    EXPECT_EQ(open(cache, path("missing"), &of, r), HLV_OK);
    EXPECT_TRUE(is_open(of.fd));
    hlv_destroy_pool(r);
}

TEST_F(OpenFileCacheTest, DirectoriesHaveNoDescriptor)
{
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 10, 60);
    hlv_pool_t *r = hlv_create_pool(1024, &log);

    hlv_open_file_info_t of = info(60);
    // Set for the cached lookup but not for the uncached one below. Both must report a directory
    // and no descriptor.
    of.test_dir = 1;
    ASSERT_EQ(open(cache, dir, &of, r), HLV_OK);
    EXPECT_TRUE(of.is_dir);
    EXPECT_EQ(of.fd, HLV_INVALID_FILE);

    /* and without a cache */
    of = info(60);
    ASSERT_EQ(open(nullptr, dir, &of, r), HLV_OK);
    EXPECT_TRUE(of.is_dir);
    EXPECT_EQ(of.fd, HLV_INVALID_FILE);
    hlv_destroy_pool(r);
}

TEST_F(OpenFileCacheTest, SpaceOnDiskCountsOnlyBlocksNearTheSize)
{
    hlv_pool_t *r = hlv_create_pool(1024, &log);
    struct stat st;

    write("small", "0123456789");
    write("prealloc", "0123456789");

    /* a megabyte reserved beyond the end, far more than 8 blocks */
    int fd = ::open(path("prealloc").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // FALLOC_FL_KEEP_SIZE reserves blocks without moving the end of the file: the size stays 10
    // while the blocks make up at least 1048576 bytes.
    ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20), 0);
    ::close(fd);

    ASSERT_EQ(stat(path("small").c_str(), &st), 0);
    // Makes sure that the file system shows the difference at all. st_blocks counts units of 512
    // bytes whatever the block size: a file of 10 bytes in one block of 4096 has 8 of them.
    ASSERT_GT((off_t) st.st_blocks * 512, st.st_size);

    hlv_open_file_info_t of = info(60);
    ASSERT_EQ(open(nullptr, path("small"), &of, r), HLV_OK);
    EXPECT_EQ(of.size, 10);
    // The blocks are close to the size, so their total is reported, 4096 in a file system with
    // blocks of that size.
    EXPECT_EQ(of.fs_size, (off_t) st.st_blocks * 512);

    ASSERT_EQ(stat(path("prealloc").c_str(), &st), 0);
    ASSERT_GE((off_t) st.st_blocks * 512, 1 << 20);

    of = info(60);
    ASSERT_EQ(open(nullptr, path("prealloc"), &of, r), HLV_OK);
    EXPECT_EQ(of.size, 10);
    // The blocks lie far beyond the size, so the size itself is reported instead.
    EXPECT_EQ(of.fs_size, 10);

    /* a hit of the cache reports what the first lookup found */
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 10, 60);
    ASSERT_EQ(stat(path("small").c_str(), &st), 0);

    // The first pass fills the entry and the second one finds it.
    for (int i = 0; i < 2; i++) {
        of = info(60);
        ASSERT_EQ(open(cache, path("small"), &of, r), HLV_OK);
        EXPECT_EQ(of.fs_size, (off_t) st.st_blocks * 512) << "lookup " << i;
    }

    hlv_destroy_pool(r);
}

TEST_F(OpenFileCacheTest, FullCacheEvictsLeastRecentlyUsed)
{
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 2, 60);
    write("1", "1");
    write("2", "2");
    write("3", "3");

    hlv_pool_t *r = hlv_create_pool(1024, &log);
    hlv_open_file_info_t of;
    // Indexed by file name from 1 to 3; slot 0 is not used.
    int fds[4];
    // All three lookups share one request pool, so "1" is still in use when "3" needs its place.
    for (int i = 1; i <= 3; i++) {
        of = info(60);
        ASSERT_EQ(open(cache, path(std::to_string(i).c_str()), &of, r), HLV_OK);
        fds[i] = of.fd;
    }
    hlv_destroy_pool(r);

    // Counts the entries in the cache; an evicted one that a request still holds is not among
    // them.
    EXPECT_EQ(cache->current, 2u);
    /* "1" was evicted while in use, and closed once its request ended */
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_TRUE(is_open(fds[2]));
    EXPECT_TRUE(is_open(fds[3]));
}

TEST_F(OpenFileCacheTest, SymlinkChecks)
{
    write("target", "t");
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write("real/file", "f");
    ASSERT_EQ(symlink(path("real").c_str(), path("linkdir").c_str()), 0);
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);

    hlv_pool_t *r = hlv_create_pool(1024, &log);
    hlv_open_file_info_t of;

    // "link" is a link as the last part of the path, "linkdir/file" has one in the middle. Both
    // places must be checked.
    struct { const char *name; unsigned mode; hlv_int_t rc; } cases[] = {
        { "real/file", HLV_DISABLE_SYMLINKS_ON, HLV_OK },
        { "linkdir/file", HLV_DISABLE_SYMLINKS_OFF, HLV_OK },
        { "linkdir/file", HLV_DISABLE_SYMLINKS_ON, HLV_ERROR },
        { "link", HLV_DISABLE_SYMLINKS_ON, HLV_ERROR },
        { "link", HLV_DISABLE_SYMLINKS_NOTOWNER, HLV_OK },    /* same owner */
        { "linkdir/file", HLV_DISABLE_SYMLINKS_NOTOWNER, HLV_OK },
    };

    for (auto &c : cases) {
        of = info(60);
        of.disable_symlinks = c.mode;
        // No cache is passed, so the outcome of one case cannot answer the next one.
        EXPECT_EQ(open(nullptr, path(c.name), &of, r), c.rc) << c.name << " " << c.mode;
        if (c.rc == HLV_ERROR) {
            EXPECT_EQ(of.err, ELOOP) << c.name;
            EXPECT_STREQ(of.failed, "openat()") << c.name;
        }
    }

    /* links before the allowed prefix are not checked */
    of = info(60);
    of.disable_symlinks = HLV_DISABLE_SYMLINKS_ON;
    // The length covers everything up to and including "linkdir", so the link lies inside the
    // allowed prefix and only "/file" is left to check. The same path was refused above without
    // the prefix.
    of.disable_symlinks_from = path("linkdir").size();
    EXPECT_EQ(open(nullptr, path("linkdir/file"), &of, r), HLV_OK);

    // Only root may give a file away, so other users skip this part. lchown() changes the link
    // itself and leaves its target alone, which makes the two owners differ.
    if (geteuid() == 0) {
        /* a link owned by someone else than its target */
        ASSERT_EQ(lchown(path("link").c_str(), 65534, 65534), 0);
        of = info(60);
        of.disable_symlinks = HLV_DISABLE_SYMLINKS_NOTOWNER;
        EXPECT_EQ(open(nullptr, path("link"), &of, r), HLV_ERROR);
        // The table above passed this very link in the same mode, when both owners were equal;
        // only the owner has changed since.
        EXPECT_EQ(of.err, ELOOP);
    }

    hlv_destroy_pool(r);
}

TEST_F(OpenFileCacheTest, CachedEntryIsRefusedWhenSymlinksAreThenDisabled)
{
    write("target", "t");
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write("real/file", "f");
    ASSERT_EQ(symlink(path("real").c_str(), path("linkdir").c_str()), 0);
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);

    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 10, 60);

    /* within valid, kept with its descriptor (min_uses 1) */
    for (const char *name : {"link", "linkdir/file"}) {
        hlv_pool_t *r1 = hlv_create_pool(1024, &log);
        hlv_open_file_info_t of = info(60);
        of.disable_symlinks = HLV_DISABLE_SYMLINKS_OFF;
        ASSERT_EQ(open(cache, path(name), &of, r1), HLV_OK) << name;
        hlv_destroy_pool(r1);

        hlv_pool_t *r2 = hlv_create_pool(1024, &log);
        of = info(60);
        // The entry is still valid, so a cache that went by the name alone would hand out the kept
        // descriptor and return HLV_OK.
        of.disable_symlinks = HLV_DISABLE_SYMLINKS_ON;
        EXPECT_EQ(open(cache, path(name), &of, r2), HLV_ERROR) << name;
        EXPECT_EQ(of.err, ELOOP) << name;
        hlv_destroy_pool(r2);

        /* and taken again without the check */
        hlv_pool_t *r3 = hlv_create_pool(1024, &log);
        of = info(60);
        // The refusal must not be remembered for the name, or this lookup would fail too.
        of.disable_symlinks = HLV_DISABLE_SYMLINKS_OFF;
        EXPECT_EQ(open(cache, path(name), &of, r3), HLV_OK) << name;
        hlv_destroy_pool(r3);
    }
}

TEST_F(OpenFileCacheTest, SmallFileContentsAndTextsAreKeptUntilTheFileChanges)
{
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 10, 60);
    write("s", "small body");
    // The access time is left alone and the modification time gets a fixed value, so the texts
    // made from it can be compared literally.
    struct timespec times[2] = { {0, UTIME_OMIT}, {784111777, 0} };
    ASSERT_EQ(utimensat(AT_FDCWD, path("s").c_str(), times, 0), 0);

    /* a caller that does not send the file gets nothing built */
    hlv_pool_t *r0 = hlv_create_pool(1024, &log);
    hlv_open_file_info_t of = info(60);
    ASSERT_EQ(open(cache, path("s"), &of, r0), HLV_OK);
    EXPECT_EQ(of.data, nullptr);
    hlv_destroy_pool(r0);

    hlv_pool_t *r1 = hlv_create_pool(1024, &log);
    of = info(60);
    // The entry is already there and valid, but has no data. Asking for data must build it on
    // demand.
    of.want_data = 1;
    ASSERT_EQ(open(cache, path("s"), &of, r1), HLV_OK);
    ASSERT_NE(of.data, nullptr);
    hlv_open_file_data_t *d1 = of.data;
    ASSERT_NE(d1->data, nullptr);
    EXPECT_EQ(std::string((char *) d1->data, (size_t) d1->size), "small body");
    EXPECT_EQ(std::string((char *) d1->last_modified.data,
                          d1->last_modified.len),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    // The modification time and the size in hexadecimal: 784111777 is 2ebc98a1 and 10 is a. The
    // quotes are part of the text.
    EXPECT_EQ(std::string((char *) d1->etag.data, d1->etag.len),
              "\"2ebc98a1-a\"");
    EXPECT_EQ(std::string((char *) d1->content_length.data,
                          d1->content_length.len), "10");
    // Counts the 10 bytes of the body and not the texts beside it.
    EXPECT_EQ(cache->memory, 10u);

    /* trusted while valid: the same copy, nothing read again */
    hlv_pool_t *r2 = hlv_create_pool(1024, &log);
    of = info(60);
    of.want_data = 1;
    ASSERT_EQ(open(cache, path("s"), &of, r2), HLV_OK);
    EXPECT_EQ(of.data, d1);
    hlv_destroy_pool(r2);

    /* rewritten in place (same inode): revalidation notices and reads again */
    write("s", "a longer body");
    hlv_pool_t *r3 = hlv_create_pool(1024, &log);
    // A valid of 0 forces the check. Within the 60 seconds used above, the old copy would still be
    // returned.
    of = info(0);
    of.want_data = 1;
    ASSERT_EQ(open(cache, path("s"), &of, r3), HLV_OK);
    ASSERT_NE(of.data, nullptr);
    EXPECT_NE(of.data, d1);
    EXPECT_EQ(std::string((char *) of.data->data, (size_t) of.data->size),
              "a longer body");
    EXPECT_EQ(std::string((char *) of.data->content_length.data,
                          of.data->content_length.len), "13");
    // The old copy left the count as soon as it was replaced, although the first request still
    // holds it: 13 and not 23.
    EXPECT_EQ(cache->memory, 13u);

    /* the request still sending the old copy keeps it whole */
    EXPECT_EQ(std::string((char *) d1->data, (size_t) d1->size), "small body");
    // The old copy may go away here, so d1 must not be read after this.
    hlv_destroy_pool(r1);
    hlv_destroy_pool(r3);

    hlv_destroy_pool(conf_pool);
    conf_pool = nullptr;
}

TEST_F(OpenFileCacheTest, LargeFilesGetTextsButNoCopy)
{
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 10, 60);
    // One byte over the limit. "edge" drops one character and hits the limit exactly, which shows
    // that the limit itself is still allowed.
    std::string big(HLV_OPEN_FILE_MEMORY_MAX + 1, 'x');
    write("big", big.c_str());
    write("edge", big.substr(1).c_str());

    hlv_pool_t *r = hlv_create_pool(1024, &log);
    hlv_open_file_info_t of = info(60);
    of.want_data = 1;
    ASSERT_EQ(open(cache, path("big"), &of, r), HLV_OK);
    ASSERT_NE(of.data, nullptr);
    // The texts are there but the bytes are not, so a caller has to test this pointer as well as
    // the one to the structure.
    EXPECT_EQ(of.data->data, nullptr);
    EXPECT_EQ(std::string((char *) of.data->content_length.data,
                          of.data->content_length.len),
              std::to_string(HLV_OPEN_FILE_MEMORY_MAX + 1));

    of = info(60);
    of.want_data = 1;
    ASSERT_EQ(open(cache, path("edge"), &of, r), HLV_OK);
    ASSERT_NE(of.data, nullptr);
    EXPECT_NE(of.data->data, nullptr);
    // Only "edge" adds to the count.
    EXPECT_EQ(cache->memory, (size_t) HLV_OPEN_FILE_MEMORY_MAX);
    hlv_destroy_pool(r);

    /* an evicted entry gives its memory back */
    hlv_destroy_pool(conf_pool);
    conf_pool = nullptr;
}

TEST_F(OpenFileCacheTest, LargeFilesKeepTheHeadAskedFor)
{
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 10, 60);
    std::string big(HLV_OPEN_FILE_MEMORY_MAX + 100, 'x');
    // Gives the head a recognisable start, so that bytes taken from elsewhere in the file would
    // not compare equal.
    big.replace(0, 5, "start");
    write("big", big.c_str());

    hlv_pool_t *r = hlv_create_pool(1024, &log);
    hlv_open_file_info_t of = info(60);
    of.want_data = 1;
    // Asks for the first 300 bytes of a file that is too large to be kept whole.
    of.want_head = 300;
    ASSERT_EQ(open(cache, path("big"), &of, r), HLV_OK);
    ASSERT_NE(of.data, nullptr);
    ASSERT_NE(of.data->data, nullptr);
    EXPECT_EQ(of.data->len, 300u);
    // size is that of the file and len is what is held in memory. Reading data up to size would
    // run past the 300 bytes.
    EXPECT_EQ(of.data->size, (off_t) big.size());
    EXPECT_EQ(std::string((char *) of.data->data, of.data->len),
              big.substr(0, 300));
    EXPECT_EQ(cache->memory, 300u);

    /* a head past the end is the whole file */
    write("short", "short body");
    of = info(60);
    of.want_data = 1;
    of.want_head = 300;
    ASSERT_EQ(open(cache, path("short"), &of, r), HLV_OK);
    ASSERT_NE(of.data, nullptr);
    // The file has only 10 bytes, so len is cut to that and not left at 300.
    EXPECT_EQ(of.data->len, 10u);
    // The 300 bytes of the first head and the 10 of the whole short file.
    EXPECT_EQ(cache->memory, 310u);
    hlv_destroy_pool(r);

    hlv_destroy_pool(conf_pool);
    conf_pool = nullptr;
}

TEST_F(OpenFileCacheTest, ContentsStopAtTheCacheWideBound)
{
    // The entry limit has to stay above the number of files made here; otherwise evictions would
    // free memory and the bound would not be met.
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 1000, 60);
    std::string body(HLV_OPEN_FILE_MEMORY_MAX, 'y');
    // The number of full copies that fit. The last check expects the total to be reached exactly,
    // so the total must be a multiple of the limit for one file.
    size_t fit = HLV_OPEN_FILE_MEMORY_TOTAL / HLV_OPEN_FILE_MEMORY_MAX;

    hlv_pool_t *r = hlv_create_pool(1024, &log);
    // Goes one file past what fits.
    for (size_t i = 0; i <= fit; i++) {
        std::string name = "f" + std::to_string(i);
        write(name.c_str(), body.c_str());
        hlv_open_file_info_t of = info(60);
        of.want_data = 1;
        ASSERT_EQ(open(cache, path(name.c_str()), &of, r), HLV_OK);
        ASSERT_NE(of.data, nullptr);
        // The lookup of the extra file still succeeds and has its data structure; only the copy of
        // the bytes is left out.
        EXPECT_EQ(of.data->data != nullptr, i < fit) << i;
    }
    EXPECT_EQ(cache->memory, (size_t) HLV_OPEN_FILE_MEMORY_TOTAL);
    hlv_destroy_pool(r);

    hlv_destroy_pool(conf_pool);
    conf_pool = nullptr;
}

TEST_F(OpenFileCacheTest, AKeptFormCountsInTheBoundAndGoesWithItsBytes)
{
    hlv_open_file_cache_t *cache = hlv_open_file_cache_init(conf_pool, 10, 60);
    write("k", "kept bytes");
    write("k2", "other");

    hlv_pool_t *r1 = hlv_create_pool(1024, &log);
    hlv_open_file_data_t *d1 = sent_data(cache, path("k"), 60, r1);
    ASSERT_NE(d1, nullptr);

    /* one form per copy, counted with the bytes */
    void *form = hlv_open_file_data_keep(d1, 100, &log);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(d1->kept, form);
    // 10 bytes of the file and 100 of the form.
    EXPECT_EQ(cache->memory, 110u);
    // This copy already has its form, so a second request gets null and the count does not change.
    EXPECT_EQ(hlv_open_file_data_keep(d1, 100, &log), nullptr);

    /* past the cache's bound: none */
    hlv_open_file_data_t *d2 = sent_data(cache, path("k2"), 60, r1);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(hlv_open_file_data_keep(d2, HLV_OPEN_FILE_MEMORY_TOTAL, &log),
              nullptr);
    // The 5 bytes of "other" came on top of 110. The refused form added nothing.
    EXPECT_EQ(cache->memory, 115u);

    /* the file changes: the copy and its form leave the count, while a
     * request still holding them keeps both */
    write("k", "changed bytes");
    hlv_pool_t *r2 = hlv_create_pool(1024, &log);
    hlv_open_file_data_t *d3 = sent_data(cache, path("k"), 0, r2);
    ASSERT_NE(d3, nullptr);
    ASSERT_NE(d3, d1);
    EXPECT_EQ(d3->kept, nullptr);
    // The 110 of the old copy and its form are gone, leaving 5 for "other" and 13 for "changed
    // bytes".
    EXPECT_EQ(cache->memory, 18u);
    EXPECT_EQ(d1->kept, form);

    /* and a form made for the dropped copy would never leave the count */
    d1->kept_len = 0;
    // The form is taken off by hand, so that the null expected below comes from the copy having
    // been dropped and not from the rule of one form per copy. The pointer is cleared so that the
    // copy does not keep freed memory.
    hlv_free(d1->kept);
    d1->kept = nullptr;
    EXPECT_EQ(hlv_open_file_data_keep(d1, 10, &log), nullptr);
    EXPECT_EQ(cache->memory, 18u);
    hlv_destroy_pool(r1);
    hlv_destroy_pool(r2);

    hlv_destroy_pool(conf_pool);
    conf_pool = nullptr;
}

} // namespace
