/*
 * Checks a hash library from its key functions up to combined wildcard lookup, comparing results
 * with independently written references. One fixture supplies pools, a log kept in a temporary
 * file and stable storage for key bytes, so tests can build tables and then assert on the exact
 * messages logged. A second fixture adds the key collector: names go in through add(), build()
 * turns the collected arrays into exact, leading and trailing tables, and find() queries all three
 * together. The last test feeds random names to both the collector and a simple model of the
 * matching rules and requires equal answers.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

/* the hash the tables are defined by, written out independently */
static hlv_uint_t
ref_hash(const std::string &s, bool lower)
{
    // Arithmetic is unsigned, so long strings wrap instead of overflowing. For "ab" the result is
    // 97 * 31 + 98 = 3105.
    hlv_uint_t h = 0;
    // Reading bytes as unsigned char makes 0x80 and above add 128 to 255 rather than a negative
    // number.
    for (unsigned char c : s) {
        if (lower && c >= 'A' && c <= 'Z') c += 'a' - 'A';
        h = h * 31 + c;
    }
    return h;
}

// Base fixture. Keys are passed around as pointers into store, and log output is read back from a
// temporary file, so both have to outlive the tables and messages a test looks at.
struct HashTest : ::testing::Test {
    FILE               *logf = nullptr;
    hlv_open_file_t     file{};
    hlv_log_t           log{};
    hlv_pool_t         *pool = nullptr;
    hlv_pool_t         *temp = nullptr;
    // Owns the bytes behind the keys and names handed out by key() and str(). Entries are appended
    // and not removed, because tables and collector arrays may still point at them.
    std::vector<std::string>  store;

    void SetUp() override
    {
        // Each log line starts with a time and a pid, and messages() parses around that prefix, so
        // both are set before anything can be logged.
        hlv_time_init();
        hlv_pid = getpid();
        hlv_use_stderr = 0;

        logf = tmpfile();
        ASSERT_NE(logf, nullptr);
        // The log writes straight to the descriptor while messages() reads through the FILE, so
        // the two share one file offset.
        file.fd = fileno(logf);
        log.file = &file;
        log.log_level = HLV_LOG_WARN;

        pool = hlv_create_pool(16384, &log);
        temp = hlv_create_pool(16384, &log);
        // A short std::string keeps its bytes inside the object, so growing the vector would move
        // them and leave earlier key pointers dangling. Reserving up front keeps addresses fixed
        // for up to 100000 strings.
        store.reserve(100000);
    }

    void TearDown() override
    {
        // The pools were created with this log, so they are destroyed while its file is still
        // open.
        hlv_destroy_pool(pool);
        hlv_destroy_pool(temp);
        fclose(logf);
        hlv_use_stderr = 1;
    }

    /* the messages after the time, level and pid prefix, one per line */
    std::vector<std::string> messages()
    {
        // Every call reads from the start of the file, so the result holds all messages since
        // SetUp(), including those an earlier call already returned.
        std::vector<std::string> out;
        char line[4096];

        /* the log writes to the descriptor: rewinding drops stale buffers */
        rewind(logf);

        // Reading through to end of file also leaves the shared offset at the end, so later log
        // writes append rather than overwrite.
        while (fgets(line, sizeof(line), logf)) {
            std::string l(line);
            size_t lv = l.find(" [");
            size_t m = l.find("#0: ");
            // A missing newline means the line did not fit the buffer or was cut short, so it is
            // reported instead of being parsed.
            if (lv == std::string::npos || m == std::string::npos || l.back() != '\n') {
                ADD_FAILURE() << "unexpected log line: " << l;
                continue;
            }
            // Takes the level from between the brackets and the text after "#0: ", without the
            // newline: "... [warn] 12#0: text" becomes "warn: text". The 5 in the length is the
            // four marker bytes plus the newline.
            out.push_back(l.substr(lv + 2, l.find(']', lv) - lv - 2) + ": "
                          + l.substr(m + 4, l.size() - m - 5));
        }
        return out;
    }

    // Fills the build parameters shared by the tests. The name matters because it appears in the
    // expected messages, also as the prefix of the setting names. With a null h, the builder hands
    // its table back through hi.hash, as build() relies on.
    hlv_hash_init_t init(hlv_hash_t *h, hlv_uint_t max, hlv_uint_t bucket)
    {
        hlv_hash_init_t hi{};
        hi.hash = h;
        hi.key = hlv_hash_key_lc;
        hi.max_size = max;
        hi.bucket_size = bucket;
        hi.name = (char *) "test_hash";
        hi.pool = pool;
        hi.temp_pool = temp;
        return hi;
    }

    // Copies the name into store and hashes it as lowercase, while the stored bytes keep their
    // case. Values are integers cast to pointers; the tests use nonzero multiples of four, since
    // zero could not be told from a failed lookup.
    hlv_hash_key_t key(const std::string &name, uintptr_t value)
    {
        store.push_back(name);
        std::string &s = store.back();
        hlv_hash_key_t k;
        k.key.len = s.size();
        k.key.data = (u_char *) s.data();
        k.key_hash = hlv_hash_key_lc(k.key.data, k.key.len);
        k.value = (void *) value;
        return k;
    }

    hlv_str_t str(const std::string &s)
    {
        store.push_back(s);
        return {store.back().size(), (u_char *) store.back().data()};
    }
};


TEST_F(HashTest, KeyFunctions)
{
    // Covers the empty string, mixed case and bytes above 0x7f, where signed characters would give
    // a different hash.
    const std::string cases[] = {"", "a", "Example.COM", "\x80\xc0Z\xff", "www.example.com"};

    for (const std::string &c : cases) {
        // A separate copy lets the check against c show that the two hash functions leave their
        // input unchanged.
        std::string s = c;
        EXPECT_EQ(hlv_hash_key((u_char *) s.data(), s.size()), ref_hash(c, false)) << c;
        EXPECT_EQ(hlv_hash_key_lc((u_char *) s.data(), s.size()), ref_hash(c, true)) << c;
        EXPECT_EQ(s, c);

        std::string low(s.size(), '\0');
        EXPECT_EQ(hlv_hash_strlow((u_char *) low.data(), (u_char *) s.data(), s.size()),
                  ref_hash(c, true));
        // Same call with source and destination being one buffer, which must give the same hash
        // and bytes as the copy above.
        EXPECT_EQ(hlv_hash_strlow((u_char *) s.data(), (u_char *) s.data(), s.size()),
                  ref_hash(c, true));
        EXPECT_EQ(s, low);
    }

    // The punctuation bytes sit directly outside the A-Z and a-z ranges, so an off-by-one bound
    // would alter them. 0xc1 is 'A' with the high bit set and must stay as it is.
    std::string s = "AZaz@[`{\xc1";
    hlv_hash_strlow((u_char *) s.data(), (u_char *) s.data(), s.size());
    EXPECT_EQ(s, "azaz@[`{\xc1");
}

TEST_F(HashTest, ExactLookupsAndLayout)
{
    std::vector<hlv_hash_key_t> keys;
    for (int i = 0; i < 2000; i++) {
        keys.push_back(key("Host-" + std::to_string(i * 7919) + ".test", i * 8 + 8));
    }
    // The empty name hashes to 0 and is a valid key, found below by hash 0 and length 0.
    keys.push_back(key("", 4));
    hlv_hash_key_t skipped = key("never", 12);
    // A key with null data is passed over by the builder, so it can't be found and is missing from
    // the element count of 2001.
    skipped.key.data = NULL;
    keys.push_back(skipped);

    hlv_hash_t h{};
    hlv_hash_init_t hi = init(&h, 4096, 128);
    ASSERT_EQ(hlv_hash_init(&hi, keys.data(), keys.size()), HLV_OK);
    EXPECT_TRUE(messages().empty());

    for (int i = 0; i < 2000; i++) {
        std::string name = "host-" + std::to_string(i * 7919) + ".test";
        // The name is already lowercase, so the plain hash equals the lowercase hash that key()
        // stored.
        hlv_uint_t k = hlv_hash_key((u_char *) name.data(), name.size());
        EXPECT_EQ((uintptr_t) hlv_hash_find(&h, k, (u_char *) name.data(), name.size()),
                  (uintptr_t) i * 8 + 8) << name;

        /* the caller lowercases: the table compares bytes exactly */
        std::string upper = "Host-" + name.substr(5);
        // The hash is the right one, so the lookup reaches the proper bucket and has to fail on
        // the byte comparison alone.
        EXPECT_EQ(hlv_hash_find(&h, k, (u_char *) upper.data(), upper.size()), nullptr);

        std::string longer = name + "x";
        EXPECT_EQ(hlv_hash_find(&h, ref_hash(longer, false), (u_char *) longer.data(),
                                longer.size()), nullptr);
    }

    EXPECT_EQ((uintptr_t) hlv_hash_find(&h, 0, (u_char *) "", 0), 4u);
    EXPECT_EQ(hlv_hash_find(&h, ref_hash("never", false), (u_char *) "never", 5), nullptr);

    /* buckets start on a cache line, are filled in bucket order, fit bucket_size */
    u_char *prev_end = nullptr;
    // Walks the raw bucket memory, so this part depends on the element layout: a value pointer, a
    // two-byte length, then the name, padded to pointer size.
    size_t total = 0;
    for (hlv_uint_t b = 0; b < h.size; b++) {
        hlv_hash_elt_t *elt = h.buckets[b];
        if (elt == NULL) continue;
        EXPECT_EQ((uintptr_t) elt % hlv_cacheline_size, 0u);
        if (prev_end) {
            EXPECT_EQ((u_char *) elt, prev_end);
        }
        size_t used = 0;
        // A null value ends the bucket. No length or name is read for this terminator.
        while (elt->value) {
            total++;
            // With 8-byte pointers, "host-0.test" has 11 bytes: 11 + 2 rounds up to 16, plus 8
            // gives 24. The pointer step on the next line lands on the same offset, 10 + 11 = 21
            // rounded up to 24.
            used += sizeof(void *) + hlv_align(elt->len + 2, sizeof(void *));
            elt = (hlv_hash_elt_t *) hlv_align_ptr(elt->name + elt->len, sizeof(void *));
        }
        // The terminating null pointer must fit within the bucket size as well, hence the extra
        // pointer.
        EXPECT_LE(used + sizeof(void *), 128u);
        // The next non-empty bucket is expected at the first cache line boundary after this
        // terminator, which shows there are no gaps between buckets.
        prev_end = hlv_align_ptr((u_char *) elt + sizeof(void *), hlv_cacheline_size);
    }
    EXPECT_EQ(total, 2001u);
}

TEST_F(HashTest, BuildErrorsAndTheirMessages)
{
    hlv_hash_t h{};
    std::vector<hlv_hash_key_t> keys = {key("abcdefghijklmnopqrst", 8)};

    hlv_hash_init_t hi = init(&h, 0, 64);
    EXPECT_EQ(hlv_hash_init(&hi, keys.data(), 1), HLV_ERROR);

    // One byte above the largest bucket size that leaves room for cache line rounding below 65536.
    hi = init(&h, 512, 65536 - hlv_cacheline_size + 1);
    EXPECT_EQ(hlv_hash_init(&hi, keys.data(), 1), HLV_ERROR);

    /* E = 8 + round8(22) = 32, and 32 + 8 > 32 */
    hi = init(&h, 512, 32);
    EXPECT_EQ(hlv_hash_init(&hi, keys.data(), 1), HLV_ERROR);

    // 40 is the smallest size that works here: 32 for the element and 8 for the terminator.
    hi = init(&h, 512, 40);
    EXPECT_EQ(hlv_hash_init(&hi, keys.data(), 1), HLV_OK);

    // Three entries for four builds: the successful one must log nothing.
    EXPECT_EQ(messages(), (std::vector<std::string>{
        "emerg: could not build test_hash, you should increase test_hash_max_size: 0",
        "emerg: could not build test_hash, too large test_hash_bucket_size: " +
            std::to_string(65536 - hlv_cacheline_size + 1),
        "emerg: could not build test_hash, you should increase test_hash_bucket_size: 32",
    }));
}

TEST_F(HashTest, SuboptimalBuildWarnsAndStillServes)
{
    /* 40 keys of 16 bytes in at most 4 buckets of 56 usable bytes cannot fit */
    std::vector<hlv_hash_key_t> keys;
    // "k0" to "k39" need 2 or 3 name bytes plus 2, rounded to 8, plus 8 for the pointer. Three
    // such elements fit in 56 bytes, so 4 buckets would take 12 keys, not 40.
    for (int i = 0; i < 40; i++) keys.push_back(key("k" + std::to_string(i), i * 4 + 4));

    hlv_hash_t h{};
    hlv_hash_init_t hi = init(&h, 4, 64);
    ASSERT_EQ(hlv_hash_init(&hi, keys.data(), keys.size()), HLV_OK);
    EXPECT_EQ(h.size, 4u);
    EXPECT_EQ(messages(), (std::vector<std::string>{
        "warn: could not build optimal test_hash, you should increase either "
        "test_hash_max_size: 4 or test_hash_bucket_size: 64; ignoring test_hash_bucket_size"}));

    // The warning costs no entries: buckets grow past the requested size and every key is still
    // found.
    for (int i = 0; i < 40; i++) {
        std::string n = "k" + std::to_string(i);
        EXPECT_EQ((uintptr_t) hlv_hash_find(&h, ref_hash(n, false), (u_char *) n.data(),
                                            n.size()), (uintptr_t) i * 4 + 4);
    }

    /* one bucket beyond what its counter can hold fails after the warning */
    std::vector<hlv_hash_key_t> many;
    // Names below 100 take 16 bytes and the other 2900 take 24, so the single bucket would need
    // 1600 + 69600 = 71200 bytes, more than 65536.
    for (int i = 0; i < 3000; i++) many.push_back(key("name" + std::to_string(i), 8));
    hlv_hash_t h2{};
    hi = init(&h2, 1, 1024);
    EXPECT_EQ(hlv_hash_init(&hi, many.data(), many.size()), HLV_ERROR);
    std::vector<std::string> m = messages();
    // m[0] is the warning from the first build, since messages() rereads the whole file. The
    // second build adds a warning and then the error.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1], "warn: could not build optimal test_hash, you should increase either "
                    "test_hash_max_size: 1 or test_hash_bucket_size: 1024; "
                    "ignoring test_hash_bucket_size");
    EXPECT_EQ(m[2], "emerg: could not build test_hash, you should increase test_hash_max_size: 1");
}

TEST_F(HashTest, BucketCountSearchStart)
{
    /* keys with null data count for the start but are never placed */
    struct { hlv_uint_t max, bucket, nelts, size; } cases[] = {
        {512, 64, 100, 33},         /* 100 / (56 / 16) */
        {20000, 64, 300, 19000},    /* 20000 / 300 < 100 */
        {20000, 64, 150, 50},       /* 20000 / 150 >= 100 */
        {512, 64, 2, 1},            /* at least one bucket */
        {10000, 64, 300, 100},      /* max_size 10000 is not above 10000 */
    };

    /* without keys even a bucket too small for one element builds */
    for (hlv_uint_t bucket : {0u, 8u, 16u}) {
        hlv_hash_t h{};
        hlv_hash_init_t hi = init(&h, 16, bucket);
        // With no keys there is no element to check against the bucket size, and the table still
        // gets one bucket so lookups have somewhere to look.
        EXPECT_EQ(hlv_hash_init(&hi, NULL, 0), HLV_OK) << bucket;
        EXPECT_EQ(h.size, 1u);
        EXPECT_EQ(hlv_hash_find(&h, 5, (u_char *) "x", 1), nullptr);
    }

    for (auto &c : cases) {
        std::vector<hlv_hash_key_t> keys;
        // One real key of 16 bytes fits at the first size tried, so h.size reveals where the
        // search began. The null keys raise the count without taking space.
        keys.push_back(key("only", 8));
        for (hlv_uint_t i = 1; i < c.nelts; i++) {
            hlv_hash_key_t k = key("x", 16);
            k.key.data = NULL;
            keys.push_back(k);
        }

        hlv_hash_t h{};
        hlv_hash_init_t hi = init(&h, c.max, c.bucket);
        ASSERT_EQ(hlv_hash_init(&hi, keys.data(), keys.size()), HLV_OK);
        EXPECT_EQ(h.size, c.size) << c.max << " " << c.nelts;
        EXPECT_EQ((uintptr_t) hlv_hash_find(&h, ref_hash("only", false), (u_char *) "only", 4),
                  8u);
    }
}


/* the key collector */

struct Collector : HashTest {
    // Accumulates names in three arrays: keys for exact names, dns_wc_head for leading wildcards
    // and dns_wc_tail for trailing ones. add() fills them and build() reads them.
    hlv_hash_keys_arrays_t ha{};

    void SetUp() override
    {
        // The base part must run first because it creates the pools that the collector's arrays
        // come from.
        HashTest::SetUp();
        ha.pool = pool;
        ha.temp_pool = temp;
        ASSERT_EQ(hlv_hash_keys_array_init(&ha, HLV_HASH_SMALL), HLV_OK);
    }

    // Copies the name into store before adding it, since the collector may lowercase the bytes in
    // place and a literal can't be written to.
    hlv_int_t add(const std::string &name, uintptr_t value,
                  hlv_uint_t flags = HLV_HASH_WILDCARD_KEY)
    {
        hlv_str_t s = str(name);
        return hlv_hash_add_key(&ha, &s, (void *) value, flags);
    }

    static std::vector<std::string> forms(hlv_array_t *a)
    {
        std::vector<std::string> v;
        auto *k = hlv_array_elts<hlv_hash_key_t>(a);
        for (hlv_uint_t i = 0; i < a->nelts; i++) {
            v.emplace_back((char *) k[i].key.data, k[i].key.len);
            /* the prepared form is a C string too, for sorting */
            EXPECT_EQ(k[i].key.data[k[i].key.len], '\0');
            // Wildcard entries carry no hash of the whole name at this stage, unlike the exact
            // keys.
            EXPECT_EQ(k[i].key_hash, 0u);
        }
        return v;
    }

    // qsort comparator over the prepared forms. It passes no length, so it depends on the
    // terminating zero that forms() checks.
    static int cmp(const void *one, const void *two)
    {
        return (int) hlv_dns_strcmp(((hlv_hash_key_t *) one)->key.data,
                                    ((hlv_hash_key_t *) two)->key.data);
    }

    /* the documented calling order: exact, sorted head, sorted tail */
    void build(hlv_hash_combined_t *c, hlv_uint_t max = 1024, hlv_uint_t bucket = 64)
    {
        *c = {};
        hlv_hash_init_t hi = init(&c->hash, max, bucket);
        ASSERT_EQ(hlv_hash_init(&hi, hlv_array_elts<hlv_hash_key_t>(&ha.keys), ha.keys.nelts),
                  HLV_OK);

        hlv_array_t *wc[] = {&ha.dns_wc_head, &ha.dns_wc_tail};
        hlv_hash_wildcard_t **out[] = {&c->wc_head, &c->wc_tail};
        for (int i = 0; i < 2; i++) {
            // An empty array gets no table, and its pointer in the combined hash stays null from
            // the reset above.
            if (wc[i]->nelts == 0) continue;
            qsort(wc[i]->elts, wc[i]->nelts, sizeof(hlv_hash_key_t), cmp);
            // No table is supplied for a wildcard build; the finished one is picked up from
            // hi.hash afterwards.
            hi = init(NULL, max, bucket);
            ASSERT_EQ(hlv_hash_wildcard_init(&hi, (hlv_hash_key_t *) wc[i]->elts,
                                             wc[i]->nelts), HLV_OK);
            *out[i] = (hlv_hash_wildcard_t *) hi.hash;
        }
    }

    // Hashes the name as given, so callers must pass it in lowercase.
    static uintptr_t find(hlv_hash_combined_t *c, std::string name)
    {
        hlv_uint_t k = hlv_hash_key((u_char *) name.data(), name.size());
        return (uintptr_t) hlv_hash_find_combined(c, k, (u_char *) name.data(), name.size());
    }
};

// The steps depend on their order, as each key can be refused because of earlier ones. Leading
// wildcards are stored with labels reversed: ".b.c" becomes "c.b", while "*.x.y" becomes "y.x."
// with a final dot, which keeps apart the form that also serves the bare name.
TEST_F(Collector, ResultsAndPreparedForms)
{
    struct { const char *key; hlv_int_t rc; } steps[] = {
        {".b.c", HLV_OK},
        {"b.c", HLV_BUSY},          /* .b.c also takes the exact name */
        {"*.b.c", HLV_BUSY},        /* and excludes *.b.c */
        {"*.x.y", HLV_OK},
        {".x.y", HLV_BUSY},
        {"x.y", HLV_OK},
        {"www.Example.*", HLV_OK},
        {"www.example.*", HLV_BUSY},
        {"*.b.*", HLV_DECLINED},
        {"a..b", HLV_DECLINED},
        {"b*c.d", HLV_DECLINED},
        {"a.*.c", HLV_DECLINED},
        {"*", HLV_DECLINED},
        {"a.", HLV_OK},             /* a trailing dot is no empty label */
        {"Exact.Name", HLV_OK},
        {"exact.name", HLV_BUSY},
        {"*.Deep.Sub.Example.com", HLV_OK},
    };

    for (auto &s : steps) EXPECT_EQ(add(s.key, 8), s.rc) << s.key;

    // The explicit length keeps the embedded zero byte in the string; without it the name would
    // end after "a".
    std::string nul("a\0b", 3);
    EXPECT_EQ(add(nul, 8), HLV_DECLINED);

    /* exact keys are lowercased in place unless read-only */
    EXPECT_EQ(forms(&ha.dns_wc_head),
              (std::vector<std::string>{"c.b", "y.x.", "com.example.sub.deep."}));
    EXPECT_EQ(forms(&ha.dns_wc_tail), (std::vector<std::string>{"www.example"}));

    std::vector<std::string> exact;
    auto *k = hlv_array_elts<hlv_hash_key_t>(&ha.keys);
    for (hlv_uint_t i = 0; i < ha.keys.nelts; i++) {
        exact.emplace_back((char *) k[i].key.data, k[i].key.len);
        EXPECT_EQ(k[i].key_hash, hlv_hash_key(k[i].key.data, k[i].key.len));
    }
    // b.c is absent although ".b.c" reserved that exact name; the reservation blocks duplicates
    // without adding an exact key.
    EXPECT_EQ(exact, (std::vector<std::string>{"x.y", "a.", "exact.name"}));

    /* without the wildcard flag a star is an ordinary byte */
    EXPECT_EQ(add("*.q.r", 8, 0), HLV_OK);
    EXPECT_EQ(add("Keep.Case", 8, HLV_HASH_READONLY_KEY), HLV_OK);
    // The element pointer is fetched again because adding keys can move the array.
    k = hlv_array_elts<hlv_hash_key_t>(&ha.keys);
    EXPECT_EQ(std::string((char *) k[ha.keys.nelts - 1].key.data,
                          k[ha.keys.nelts - 1].key.len), "Keep.Case");
    EXPECT_EQ(add("Keep.Case", 8, HLV_HASH_READONLY_KEY), HLV_BUSY);

    /* the large collector takes the same keys */
    hlv_hash_keys_arrays_t large{};
    large.pool = pool;
    large.temp_pool = temp;
    ASSERT_EQ(hlv_hash_keys_array_init(&large, HLV_HASH_LARGE), HLV_OK);
    EXPECT_EQ(large.hsize, 10007u);
    EXPECT_EQ(large.keys.nalloc, 16384u);
    EXPECT_EQ(ha.hsize, 107u);
}

TEST_F(Collector, WildcardForms)
{
    ASSERT_EQ(add("*.example.com", 1 << 2), HLV_OK);
    ASSERT_EQ(add(".example.org", 2 << 2), HLV_OK);
    ASSERT_EQ(add("www.example.*", 3 << 2), HLV_OK);
    ASSERT_EQ(add("exact.example.com", 4 << 2), HLV_OK);
    ASSERT_EQ(add("*.a.example.com", 5 << 2), HLV_OK);
    ASSERT_EQ(add("www.*", 6 << 2), HLV_OK);

    hlv_hash_combined_t c;
    build(&c);

    struct { const char *name; uintptr_t value; } probes[] = {
        {"exact.example.com", 4 << 2},
        {"a.example.com", 1 << 2},
        {"x.y.example.com", 1 << 2},
        {"example.com", 0},             /* *.b.c serves subdomains only */
        {"b.a.example.com", 5 << 2},    /* the longer wildcard wins */
        {"a.a.example.com", 5 << 2},
        {"example.org", 2 << 2},        /* .b.c serves the name too */
        {"www.example.org", 2 << 2},
        {"x.y.example.org", 2 << 2},
        {"xexample.org", 0},
        {"org", 0},
        {"www.example.net", 3 << 2},
        {"www.example.co.uk", 3 << 2},
        {"www.example", 6 << 2},        /* www.example.* needs a further label */
        {"www.other.net", 6 << 2},
        {"www", 0},
        {"wwwx.example.net", 0},
        {"", 0},
    };

    for (auto &p : probes) EXPECT_EQ(find(&c, p.name), p.value) << p.name;

    /* the wildcard lookups on their own */
    std::string n = "example.com";
    EXPECT_EQ(hlv_hash_find_wc_head(c.wc_head, (u_char *) n.data(), n.size()), nullptr);
    n = "www.example.com";
    // The same name gives 1 from the leading table and 3 from the trailing one, so the order of
    // preference comes from the combined lookup.
    EXPECT_EQ((uintptr_t) hlv_hash_find_wc_head(c.wc_head, (u_char *) n.data(), n.size()),
              1u << 2);
    n = "www.example.com";
    EXPECT_EQ((uintptr_t) hlv_hash_find_wc_tail(c.wc_tail, (u_char *) n.data(), n.size()),
              3u << 2);
    EXPECT_TRUE(messages().empty());
}

/* a model of the matching rules: exact, then the longest leading, then trailing */
struct Model {
    // Each map is keyed by the base name without its wildcard part: "b.c" stands for ".b.c" in
    // dot, "*.b.c" in star and "b.c.*" in tail.
    std::map<std::string, uintptr_t> exact, dot, star, tail;

    static bool ends_with(const std::string &s, const std::string &t)
    {
        return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
    }

    uintptr_t find(const std::string &name) const
    {
        if (exact.count(name)) return exact.at(name);
        if (name.empty()) return 0;

        // dot and star compete on one length, so the longest suffix wins whichever map it is in.
        // Ties can't arise from the collector's keys, since one base can't be in both.
        size_t best = 0;
        uintptr_t value = 0;
        for (auto &[s, v] : dot) {
            // The added dot makes the suffix start at a label boundary, so "xexample.org" does not
            // match "example.org".
            if ((name == s || ends_with(name, "." + s)) && s.size() + 1 > best) {
                best = s.size() + 1;
                value = v;
            }
        }
        for (auto &[s, v] : star) {
            if (ends_with(name, "." + s) && s.size() + 1 > best) {
                best = s.size() + 1;
                value = v;
            }
        }
        // Any leading match ends the search, even when a trailing pattern is longer.
        if (value) return value;

        best = 0;
        for (auto &[p, v] : tail) {
            if (name.size() > p.size() + 1 && name.compare(0, p.size() + 1, p + ".") == 0
                && p.size() + 1 > best)
            {
                best = p.size() + 1;
                value = v;
            }
        }
        return value;
    }
};

TEST_F(Collector, RandomNamesAgainstModel)
{
    // In ASCII '-' sorts below '.', so plain byte order would put "a-b" between "a" and "a.b".
    // These labels make the sorting in build() matter.
    const char *labels[] = {"a", "b", "ab", "c", "a-b"};
    // The fixed seed repeats the same names on each run, so a failing round can be reproduced.
    std::mt19937 rng(2024);

    auto name = [&](int nlabels) {
        std::string s;
        for (int i = 0; i < nlabels; i++) {
            if (i) s += '.';
            s += labels[rng() % 5];
        }
        return s;
    };

    for (int round = 0; round < 30; round++) {
        if (round) {
            /* fresh pools and log for each round; the fixture made the first */
            TearDown();
            SetUp();
        }

        Model m;
        // Slots are prefixed e: for exact, h: for leading and t: for trailing. ".a.b" takes e:a.b
        // and h:a.b, so it excludes both "a.b" and "*.a.b", while those two can coexist.
        std::map<std::string, int> taken;   /* names that exclude each other */

        for (int i = 0; i < 40; i++) {
            std::string base = name(1 + rng() % 3);
            // Values run from 4 to 160, so none is zero and each accepted key in a round is
            // distinguishable.
            uintptr_t v = (uintptr_t) (i + 1) << 2;
            int form = rng() % 4;
            std::string key = form == 0 ? base : form == 1 ? "." + base
                            : form == 2 ? "*." + base : base + ".*";

            /* what the collector must refuse */
            std::string exact_slot = (form == 0 || form == 1) ? base : "";
            std::string head_slot = (form == 1 || form == 2) ? base : "";
            std::string tail_slot = form == 3 ? base : "";
            bool busy = (!exact_slot.empty() && taken.count("e:" + exact_slot))
                        || (!head_slot.empty() && taken.count("h:" + head_slot))
                        || (!tail_slot.empty() && taken.count("t:" + tail_slot));

            hlv_int_t rc = add(key, v);
            ASSERT_EQ(rc, busy ? HLV_BUSY : HLV_OK) << key;
            // A refused key is left out of the model too, so if the collector had kept part of it,
            // the lookups below would disagree.
            if (busy) continue;

            if (!exact_slot.empty()) taken["e:" + exact_slot] = 1;
            if (!head_slot.empty()) taken["h:" + head_slot] = 1;
            if (!tail_slot.empty()) taken["t:" + tail_slot] = 1;

            (form == 0 ? m.exact : form == 1 ? m.dot : form == 2 ? m.star : m.tail)[base] = v;
        }

        hlv_hash_combined_t c;
        build(&c);

        // Probes have 0 to 4 labels: the empty name is included, and four labels go one deeper
        // than the longest base, which exercises the wildcards.
        for (int i = 0; i < 300; i++) {
            std::string probe = name(rng() % 5);
            ASSERT_EQ(find(&c, probe), m.find(probe)) << "round " << round << ": " << probe;
        }
    }
}

} // namespace
