#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zlib.h>

#include "hlv_test_cycle.h"


struct FileCache : ::testing::Test {
    hlv_test_cycle      tc;
    hlv_pool_t         *pool = tc.pool;
    hlv_connection_t    conn{};
    hlv_http_request_t  req{};

    FileCache()
    {
        conn.log = &tc.log;
        req.connection = &conn;
        req.pool = pool;
    }

    hlv_http_cache_t *
    keyed(const std::vector<std::string> &parts)
    {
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
    u_char  buf[32];

    hlv_http_file_cache_hex_key(buf, key);

    return std::string((char *) buf, 32);
}


TEST_F(FileCache, KeyPartsAreJoinedWithoutSeparators)
{
    std::vector<std::string>  ab_c{"ab", "c"}, a_bc{"a", "bc"};
    std::string               one = "abc";
    u_char                    md5[16];
    hlv_md5_t                 ctx;

    auto  *c1 = keyed(ab_c);
    std::string  k1 = hex(c1->key);
    uint32_t     crc1 = c1->crc32;

    auto  *c2 = keyed(a_bc);

    EXPECT_EQ(hex(c2->key), k1);
    EXPECT_EQ(c2->crc32, crc1);
    EXPECT_EQ(hex(c2->main), k1);

    hlv_md5_init(&ctx);
    hlv_md5_update(&ctx, one.data(), one.size());
    hlv_md5_final(md5, &ctx);
    EXPECT_EQ(k1, hex(md5));
    EXPECT_EQ(crc1, (uint32_t) crc32(0, (const Bytef *) one.data(), 3));

    /* the record, "\nKEY: ", the key and a line feed */
    EXPECT_EQ(c2->header_start, (size_t) (336 + 6 + 3 + 1));
}


TEST_F(FileCache, NameCarriesTheLevelsFromTheEnd)
{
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
        path.len = t.len;
        memcpy(path.level, t.level, sizeof(path.level));

        auto  *c = keyed({"k"});

        /* a key whose hexadecimal form ends in 729c */
        c->key[14] = 0x72;
        c->key[15] = 0x9c;

        ASSERT_EQ(hlv_http_file_cache_name(&req, &path), HLV_OK);

        std::string  name((char *) c->file.name.data, c->file.name.len);

        EXPECT_EQ(name, dir + "/" + t.dirs + hex(c->key)) << t.dirs;
        EXPECT_EQ(c->file.name.data[c->file.name.len], '\0');

        /* built once: a second call keeps it */
        c->key[0] = 0xff;
        ASSERT_EQ(hlv_http_file_cache_name(&req, &path), HLV_OK);
        EXPECT_EQ(std::string((char *) c->file.name.data, c->file.name.len),
                  name);
    }
}


TEST_F(FileCache, ValidityFirstMatchWins)
{
    hlv_array_t  *a = hlv_array_create(pool, 4,
                                       sizeof(hlv_http_cache_valid_t));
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
    EXPECT_EQ(hlv_http_file_cache_valid(NULL, 200), 0);
}


TEST(FileCacheHeader, RecordLayout)
{
    hlv_http_file_cache_header_t  h{};

    EXPECT_EQ(sizeof(h), 336u);
    EXPECT_EQ(offsetof(hlv_http_file_cache_header_t, valid_msec), 52u);
    EXPECT_EQ(offsetof(hlv_http_file_cache_header_t, body_start), 56u);
    EXPECT_EQ(offsetof(hlv_http_file_cache_header_t, etag), 59u);
    EXPECT_EQ(offsetof(hlv_http_file_cache_header_t, vary), 188u);
}
