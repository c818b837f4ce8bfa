/*
 * Checks the response cache in two layers: the key, name and validity functions on a bare request,
 * and the shared index over a real folder. In the first layer keyed() starts a cache context,
 * pushes key parts and digests them, and the tests compare the result with digests computed
 * directly. In the second a shared memory zone is set up by hand, then the loader, the manager and
 * a store are called straight from the test process. The size and count kept in the index are
 * compared with what stat() and readdir() find, so the bookkeeping is judged by the disk and not
 * by itself.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zlib.h>
#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "hlv_test_cycle.h"


struct FileCache : ::testing::Test {
    hlv_test_cycle      tc;
    // tc has to stay declared above this: members are initialised in declaration order and this
    // one reads tc.pool.
    hlv_pool_t         *pool = tc.pool;
    hlv_connection_t    conn{};
    hlv_http_request_t  req{};

    FileCache()
    {
        conn.log = &tc.log;
        req.connection = &conn;
        req.pool = pool;
    }

    // Starts a new cache context on the shared request and makes its key from the parts. The key
    // list holds pointers into the caller's strings, not copies, so the strings must last until
    // create_key() returns; a braced list written in the call lives long enough.
    hlv_http_cache_t *
    keyed(const std::vector<std::string> &parts)
    {
        // An ASSERT_ macro returns without a value, which a function returning a pointer can't do,
        // so this is an EXPECT_.
        EXPECT_EQ(hlv_http_file_cache_new(&req), HLV_OK);

        for (const auto &p : parts) {
            hlv_str_t  *k = hlv_array_push_type<hlv_str_t>(&req.cache->keys);
            k->len = p.size();
            k->data = (u_char *) p.data();
        }

        hlv_http_file_cache_create_key(&req);

        return req.cache;
    }
};


static std::string
hex(const u_char *key)
{
    // 16 bytes of digest give 32 digits with no room for a terminator, so the string is built with
    // its length.
    u_char  buf[32];

    hlv_http_file_cache_hex_key(buf, key);

    return std::string((char *) buf, 32);
}


TEST_F(FileCache, KeyPartsAreJoinedWithoutSeparators)
{
    // Two ways to cut the same "abc". Both must give the digest of the three joined bytes, so a
    // key doesn't depend on how many parts it was pushed in.
    std::vector<std::string>  ab_c{"ab", "c"}, a_bc{"a", "bc"};
    std::string               one = "abc";
    u_char                    md5[16];
    hlv_md5_t                 ctx;

    auto  *c1 = keyed(ab_c);
    // The digest and checksum are copied out before the next keyed() call puts another context
    // into req.cache.
    std::string  k1 = hex(c1->key);
    uint32_t     crc1 = c1->crc32;

    auto  *c2 = keyed(a_bc);

    EXPECT_EQ(hex(c2->key), k1);
    EXPECT_EQ(c2->crc32, crc1);
    // Straight after create_key(), main holds the same digest as key.
    EXPECT_EQ(hex(c2->main), k1);

    hlv_md5_init(&ctx);
    hlv_md5_update(&ctx, one.data(), one.size());
    hlv_md5_final(md5, &ctx);
    EXPECT_EQ(k1, hex(md5));
    EXPECT_EQ(crc1, (uint32_t) crc32(0, (const Bytef *) one.data(), 3));

    /* the record, "\nKEY: ", the key and a line feed */
    EXPECT_EQ(c2->header_start, (size_t) (336 + 6 + 3 + 1));
}


/* the digests a worker remembers of its keys are those the key's bytes
 * give: met again, beside keys that share a slot, empty, or too long to
 * be remembered */
TEST_F(FileCache, RememberedKeysGiveTheirOwnDigests)
{
    std::vector<std::string>  keys{""};

    // With the empty key and the three long ones below, the list has 304 keys, so 303 others come
    // between two meetings of the same key.
    for (int i = 0; i < 300; i++) {
        keys.push_back("http://h/" + std::to_string(i));
    }
    // Lengths of 256, 257 and 301 bytes: a limit on what is remembered must not change a digest.
    keys.push_back(std::string(256, 'k'));
    keys.push_back(std::string(257, 'k'));
    keys.push_back(std::string(300, 'k') + "x");

    for (int round = 0; round < 3; round++) {
        for (const auto &k : keys) {
            u_char     md5[16];
            hlv_md5_t  ctx;

            // The expected digest is worked out afresh from the key's bytes, without going through
            // the cache code.
            hlv_md5_init(&ctx);
            hlv_md5_update(&ctx, k.data(), k.size());
            hlv_md5_final(md5, &ctx);

            /* in two parts the second time round */
            size_t  cut = round == 1 ? k.size() / 2 : k.size();
            // In rounds 0 and 2 the second part is empty and must add nothing to the digest. The
            // empty key gives two empty parts in each round.
            auto   *c = keyed({k.substr(0, cut), k.substr(cut)});

            ASSERT_EQ(hex(c->key), hex(md5)) << k << " round " << round;
            ASSERT_EQ(hex(c->main), hex(md5));
            ASSERT_EQ(c->crc32, (uint32_t) crc32(0, (const Bytef *) k.data(),
                                                 k.size()));
            ASSERT_EQ(c->header_start, 336 + 6 + k.size() + 1);
        }
    }
}


TEST_F(FileCache, NameCarriesTheLevelsFromTheEnd)
{
    // Levels take digits from the end of the name, and a 0 ends the list. For ...729c, levels 1
    // and 2 take "c" and then "29". len counts the digits and a slash for each level: 1 + 1 + 2 +
    // 1 = 5.
    struct {
        size_t        level[3];
        size_t        len;
        const char   *dirs;
    } cases[] = {
        { { 1, 2, 0 }, 5, "c/29/" },
        { { 2, 0, 0 }, 3, "9c/" },
        { { 1, 1, 2 }, 7, "c/9/72/" },
        { { 0, 0, 0 }, 0, "" },
    };

    for (const auto &t : cases) {
        hlv_path_t   path{};
        std::string  dir = "/var/cache/x";

        path.name.len = dir.size();
        path.name.data = (u_char *) dir.data();
        // Nothing here works len out from the levels, so a new row must have the two agree.
        path.len = t.len;
        memcpy(path.level, t.level, sizeof(path.level));

        auto  *c = keyed({"k"});

        /* a key whose hexadecimal form ends in 729c */
        c->key[14] = 0x72;
        // The name is made from the key as it stands, so changing the last two bytes after
        // create_key() is enough to choose the folders. The rest of the digest stays that of "k".
        c->key[15] = 0x9c;

        ASSERT_EQ(hlv_http_file_cache_name(&req, &path), HLV_OK);

        std::string  name((char *) c->file.name.data, c->file.name.len);

        EXPECT_EQ(name, dir + "/" + t.dirs + hex(c->key)) << t.dirs;
        // The terminator lies past len, where C file calls look for it.
        EXPECT_EQ(c->file.name.data[c->file.name.len], '\0');

        /* built once: a second call keeps it */
        c->key[0] = 0xff;
        // A rebuilt name would have ff as the first two digits of its file part, so an equal name
        // shows that the first one was kept.
        ASSERT_EQ(hlv_http_file_cache_name(&req, &path), HLV_OK);
        EXPECT_EQ(std::string((char *) c->file.name.data, c->file.name.len),
                  name);
    }
}


TEST_F(FileCache, ValidityFirstMatchWins)
{
    hlv_array_t  *a = hlv_array_create(pool, 4,
                                       sizeof(hlv_http_cache_valid_t));
    // A status of 0 matches whatever code is asked for, and the search stops at the first match.
    // So 200 gives 300, 500 gives 60, and 404 gives 60 too, because the row for 0 stands before
    // its own.
    struct { hlv_uint_t status; time_t valid; } rows[] = {
        { 200, 300 }, { 0, 60 }, { 404, 600 },
    };

    for (const auto &row : rows) {
        auto  *v = hlv_array_push_type<hlv_http_cache_valid_t>(a);
        v->status = row.status;
        v->valid = row.valid;
    }

    EXPECT_EQ(hlv_http_file_cache_valid(a, 200), 300);
    EXPECT_EQ(hlv_http_file_cache_valid(a, 404), 60);
    EXPECT_EQ(hlv_http_file_cache_valid(a, 500), 60);
    // A missing list is allowed and gives 0.
    EXPECT_EQ(hlv_http_file_cache_valid(NULL, 200), 0);
}


// The 336 bytes are the same record size that header_start counts in the key tests. Adding or
// moving a field shifts what follows the record in a file, so a change here is a change of the
// file format.
TEST(FileCacheHeader, RecordLayout)
{
    hlv_http_file_cache_header_t  h{};

    EXPECT_EQ(sizeof(h), 336u);
    EXPECT_EQ(offsetof(hlv_http_file_cache_header_t, valid_msec), 52u);
    EXPECT_EQ(offsetof(hlv_http_file_cache_header_t, body_start), 56u);
    EXPECT_EQ(offsetof(hlv_http_file_cache_header_t, etag), 59u);
    EXPECT_EQ(offsetof(hlv_http_file_cache_header_t, vary), 188u);
}


/* an index in memory over a folder of files, as the processes see it */
struct CacheZone : ::testing::Test {
    // Declared first, so destroyed last: the log and the directory that the members below refer to
    // outlive them.
    hlv_test_cycle          tc;
    hlv_shm_zone_t          zone{};
    hlv_path_t              path{};
    hlv_http_file_cache_t   cache{};
    std::string             dir;
    u_char                  zname[2] = "z";

    // The order matters: the memory, the slab pool with its mutex, the cache's own fields, then
    // zone.data, through which init finds the cache.
    CacheZone()
    {
        dir = tc.dir + "/cache";
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);

        zone.shm.size = 256 * 1024;
        zone.shm.log = &tc.log;
        zone.shm.name.len = 1;
        zone.shm.name.data = zname;
        EXPECT_EQ(hlv_shm_alloc(&zone.shm), HLV_OK);

        // The pool's header lies at the very start of the segment it manages, so its bounds are
        // addresses inside the mapping. They are set before hlv_slab_init() lays out the rest.
        auto  *pool = (hlv_slab_pool_t *) zone.shm.addr;
        pool->end = zone.shm.addr + zone.shm.size;
        pool->min_shift = 3;
        pool->addr = zone.shm.addr;
        EXPECT_EQ(hlv_shmtx_create(&pool->mutex, &pool->lock, NULL), HLV_OK);
        hlv_slab_init(pool);

        path.name.len = dir.size();
        // path keeps a pointer into dir, so dir must not change from here on.
        path.name.data = (u_char *) dir.c_str();

        cache.path = &path;
        cache.shm_zone = &zone;
        // No size limit at first, so nothing is dropped for size until a test lowers it. The
        // limits of 100 files below are far above the handful the tests make.
        cache.max_size = HLV_MAX_OFF_T_VALUE;
        cache.inactive = 600;
        cache.loader_files = 100;
        cache.loader_sleep = 1;
        cache.loader_threshold = 1000;
        cache.manager_files = 100;
        cache.manager_sleep = 1;
        cache.manager_threshold = 1000;

        zone.data = &cache;
        EXPECT_EQ(hlv_http_file_cache_init(&zone, NULL), HLV_OK);
    }

    ~CacheZone()
    {
        // The mutex lives inside the segment, so it goes before the memory does.
        hlv_shmtx_destroy(&cache.shpool->mutex);
        hlv_shm_free(&zone.shm);
    }

    // The contents are just 'x' and hold no cache record, as the loader test depends on names and
    // sizes alone. A failed ASSERT_ in here leaves this helper, not the test that called it.
    void
    spit(const std::string &name, size_t size)
    {
        std::string  data(size, 'x');
        FILE        *f = fopen((dir + "/" + name).c_str(), "w");

        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, size, f);
        fclose(f);
    }

    /* what the files the index knows take on disk, in its blocks */
    off_t
    on_disk()
    {
        off_t  total = 0;

        for (const auto &name : names()) {
            struct stat  st;

            // stat() follows links, so the total is right only when no links are left in the
            // folder.
            EXPECT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
            total += hlv_http_file_cache_fs_size(&cache,
                                                 hlv_file_fs_size(&st));
        }

        return total;
    }

    std::vector<std::string>
    names()
    {
        std::vector<std::string>  found;
        DIR                      *d = opendir(dir.c_str());

        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') {
                found.push_back(e->d_name);
            }
        }

        closedir(d);
        // readdir() promises no order, and the callers compare whole lists.
        std::sort(found.begin(), found.end());

        return found;
    }
};


TEST_F(CacheZone, LoaderAndManagerKeepTheSizeOfTheFilesOnDisk)
{
    std::string  outside = tc.dir + "/outside";

    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    spit("../outside/" + std::string(32, 'f'), 5000);

    spit(std::string(31, '0') + "1", 1000);
    spit(std::string(31, '0') + "2", 5000);
    spit(std::string(31, '0') + "3", 9000);
    // Two files the loader must delete: one whose name isn't 32 digits, and one with a proper name
    // whose 100 bytes can't hold the 336-byte record.
    spit("short", 1000);
    spit(std::string(32, 'a'), 100);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    // This link has a proper name and leads to a 5000-byte file, so being a link is the one thing
    // that rules it out.
    ASSERT_EQ(symlink((outside + "/" + std::string(32, 'f')).c_str(),
                      (dir + "/" + std::string(32, 'e')).c_str()), 0);

    hlv_http_file_cache_loader(&cache);

    EXPECT_EQ(cache.sh->cold, 0u);
    EXPECT_EQ(cache.sh->loading, 0u);
    EXPECT_EQ(names(), (std::vector<std::string>{
        std::string(31, '0') + "1", std::string(31, '0') + "2",
        std::string(31, '0') + "3"}));
    EXPECT_EQ(cache.sh->count, 3u);
    EXPECT_EQ(cache.sh->size, on_disk());
    // Two sizes of 0 would also have been equal above.
    EXPECT_GT(cache.sh->size, 0);

    /* the links went, not what they lead to */
    struct stat  st;
    EXPECT_EQ(stat((outside + "/" + std::string(32, 'f')).c_str(), &st), 0);

    /* over the limit: the oldest go until the rest fits below it */
    cache.max_size = cache.sh->size - 1;
    (void) hlv_http_file_cache_manager(&cache);

    // The limit was one unit below the size, so at least one entry has to go. How many go depends
    // on the queue's order and the disk's blocks, so the checks ask for bounds and agreement, not
    // an exact count.
    EXPECT_LT(cache.sh->count, 3u);
    EXPECT_EQ(names().size(), cache.sh->count);
    EXPECT_EQ(cache.sh->size, on_disk());
    EXPECT_LT(cache.sh->size, cache.max_size);

    /* an entry a request holds is passed over, with a word */
    auto  *q = hlv_queue_last(&cache.sh->queue);
    // The queue link is embedded in the node, and hlv_queue_data() steps back from it to the node.
    // The pointer stays good over the next manager call because the raised count keeps the node
    // from being dropped.
    auto  *held = hlv_queue_data(q, hlv_http_file_cache_node_t, queue);
    size_t  left = names().size();

    held->count = 1;
    // Nothing fits under 0, so every entry that isn't held must go.
    cache.max_size = 0;
    (void) hlv_http_file_cache_manager(&cache);

    EXPECT_EQ(names().size(), 1u);
    EXPECT_EQ(cache.sh->count, 1u);
    EXPECT_EQ(cache.sh->size, on_disk());
    EXPECT_GE(left, 1u);

    bool  alert = false;
    for (const auto &l : tc.lines) {
        alert |= l.level == HLV_LOG_ALERT
                 && l.text.find("ignore long locked inactive cache entry")
                    != std::string::npos;
    }
    EXPECT_TRUE(alert);

    /* released, it goes too: nothing counted is left */
    held->count = 0;
    (void) hlv_http_file_cache_manager(&cache);

    // If a file's size were added in one unit and taken away in another, a remainder would show
    // here.
    EXPECT_EQ(names().size(), 0u);
    EXPECT_EQ(cache.sh->count, 0u);
    EXPECT_EQ(cache.sh->size, 0);
}


TEST_F(CacheZone, AFailedStoreKeepsWhatTheIndexKnew)
{
    hlv_connection_t    conn{};
    hlv_http_request_t  req{};

    conn.log = &tc.log;
    req.connection = &conn;

    // Takes one response through a whole store: new context, key, index entry, then a temporary
    // file of the given size that update() renames into place. The key is the same on each call,
    // so a second store meets the entry of the first. Returns the final file name.
    auto  store = [&](size_t size) {
        req.pool = tc.pool;
        EXPECT_EQ(hlv_http_file_cache_new(&req), HLV_OK);

        hlv_str_t  *k = hlv_array_push_type<hlv_str_t>(&req.cache->keys);
        hlv_str_set(k, "/key");
        hlv_http_file_cache_create_key(&req);

        req.cache->file_cache = &cache;
        req.cache->min_uses = 1;
        EXPECT_EQ(hlv_http_file_cache_create(&req), HLV_OK);

        auto  *tf = hlv_pcalloc_type<hlv_temp_file_t>(tc.pool);
        std::string  name = dir + "/tmp." + std::to_string(size);
        tf->file.name.len = name.size();
        // tf points into a local string, which lasts until after update() has used it.
        tf->file.name.data = (u_char *) name.c_str();
        tf->file.fd = open(name.c_str(), O_CREAT|O_RDWR|O_TRUNC, 0600);
        EXPECT_GE(tf->file.fd, 0);
        std::string  data(size, 'y');
        EXPECT_EQ(write(tf->file.fd, data.data(), size), (ssize_t) size);

        hlv_http_file_cache_update(&req, tf);

        close(tf->file.fd);

        return std::string((char *) req.cache->file.name.data,
                           req.cache->file.name.len);
    };

    // The two stores differ in size on purpose. With 4096-byte blocks, 9000 bytes take three and
    // 100 bytes take one, so an index that took over the size of the failed store would be
    // noticed.
    std::string  stored = store(9000);
    off_t        size = cache.sh->size;

    EXPECT_GT(size, 0);
    EXPECT_EQ(size, on_disk());

    /* the file's name is now a folder: the next store cannot rename */
    ASSERT_EQ(unlink(stored.c_str()), 0);
    ASSERT_EQ(mkdir(stored.c_str(), 0700), 0);
    // rename() can't put a file over a folder, and the folder inside keeps this one from being
    // removed as empty.
    ASSERT_EQ(mkdir((stored + "/x").c_str(), 0700), 0);

    (void) store(100);

    // Proves that the second store did fail in rename(); without that the checks below would say
    // nothing about failure.
    bool  failed = false;
    for (const auto &l : tc.lines) {
        failed |= l.text.find("rename()") != std::string::npos;
    }
    EXPECT_TRUE(failed);

    EXPECT_EQ(cache.sh->size, size);
    EXPECT_EQ(cache.sh->count, 1u);
}
