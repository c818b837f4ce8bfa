/*
 * Checks the MD5, SHA-1, CRC32 and MurmurHash2 routines against independent results. The first
 * test sends a list of lengths to a Python script, which rebuilds the same bytes for each length
 * and prints the reference digests. Each digest is then computed here both in one call and in
 * uneven pieces, and compared with the script's line. The remaining tests use fixed answers and
 * exercise the alignment of the short CRC table, which is global state that the test changes
 * through the cache line size.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <hlv_test_python.h>
#include "hlv_test_cycle.h"

#include <string>
#include <vector>

namespace {

/* deterministic input of n bytes, computed alike here and in the oracle */

std::string
sample(size_t n)
{
    std::string  s(n, '\0');

    for (size_t i = 0; i < n; i++) {
        // The length enters the formula too, so inputs of different length are not just prefixes
        // of each other: for n = 1 the first byte is 20, for n = 2 it is 27. The oracle script
        // repeats this expression; change both together.
        s[i] = (char) ((i * 131 + n * 7 + 13) & 0xff);
    }

    return s;
}


std::string
hex(const u_char *p, size_t n)
{
    return hlv_test_hex(std::string((const char *) p, n));
}


/* the piece sizes cycle through these, crossing block boundaries */

const size_t  pieces[] = { 1, 63, 64, 65, 7, 128, 55, 56 };


template <typename Ctx>
void
feed(Ctx *ctx, void (*update)(Ctx *, const void *, size_t),
    const std::string &s)
{
    size_t  off = 0, i = 0;

    while (off < s.size()) {
        // The running offsets are 1, 64, 128, 193, 200, 328 and so on, so updates meet both an
        // empty and a partly filled 64-byte block. The last piece is cut to what remains: 300
        // bytes end with a piece of 100.
        size_t  n = std::min(pieces[i++ % std::size(pieces)], s.size() - off);

        update(ctx, s.data() + off, n);
        off += n;
    }
}


// Looks at every byte of the object, to show that the final call wiped the whole context.
template <typename Ctx>
bool
all_zero(const Ctx &ctx)
{
    const u_char  *p = (const u_char *) &ctx;

    for (size_t i = 0; i < sizeof(Ctx); i++) {
        if (p[i]) {
            return false;
        }
    }

    return true;
}


std::string
md5_whole(const std::string &s)
{
    hlv_md5_t  ctx;
    u_char     r[16];

    hlv_md5_init(&ctx);
    hlv_md5_update(&ctx, s.data(), s.size());
    hlv_md5_final(r, &ctx);

    return hex(r, 16);
}


std::string
sha1_whole(const std::string &s)
{
    hlv_sha1_t  ctx;
    u_char      r[20];

    hlv_sha1_init(&ctx);
    hlv_sha1_update(&ctx, s.data(), s.size());
    hlv_sha1_final(r, &ctx);

    return hex(r, 20);
}


std::vector<size_t>
lengths()
{
    std::vector<size_t>  v;

    // Covers every remainder modulo 64 several times, including 55 and 56, where the padding and
    // the 8-byte bit count stop fitting into the last block.
    for (size_t n = 0; n <= 300; n++) {
        v.push_back(n);
    }

    for (size_t n : { 511, 512, 513, 1000, 4096 + 17, 65536 + 3, 300007 }) {
        v.push_back(n);
    }

    return v;
}


// Prints one line per length, in input order: 32 MD5 digits, a space, 40 SHA-1 digits, a space, 8
// CRC digits.
const char  oracle[] =
    "import sys, hashlib, zlib\n"
    "for line in sys.stdin:\n"
    "    n = int(line)\n"
    "    d = bytes((i * 131 + n * 7 + 13) & 0xff for i in range(n))\n"
    "    print(hashlib.md5(d).hexdigest(), hashlib.sha1(d).hexdigest(),\n"
    "          \"%08x\" % zlib.crc32(d))\n";


TEST(Digest, AgreesWithHashlibAndZlibOverManyLengths)
{
    std::vector<size_t>       lens = lengths();
    std::vector<std::string>  in;

    for (size_t n : lens) {
        in.push_back(std::to_string(n));
    }

    std::vector<std::string>  out = hlv_test_python(oracle, in);
    // Must hold before the loop, which indexes both vectors with the same k.
    ASSERT_EQ(out.size(), lens.size());

    for (size_t k = 0; k < lens.size(); k++) {
        std::string  s = sample(lens[k]);
        const u_char *p = (const u_char *) s.data();
        char          crc[16];

        SCOPED_TRACE("length " + std::to_string(lens[k]));

        /* whole input */

        std::string  md5 = md5_whole(s);
        std::string  sha1 = sha1_whole(s);

        /* in pieces across block boundaries */

        hlv_md5_t   mctx;
        hlv_sha1_t  sctx;
        u_char      mr[16], sr[20];

        hlv_md5_init(&mctx);
        // For length 0 this makes no update call at all, so init is followed directly by final;
        // md5_whole() covers an update of zero bytes instead.
        feed(&mctx, hlv_md5_update, s);
        hlv_md5_final(mr, &mctx);
        EXPECT_TRUE(all_zero(mctx));

        hlv_sha1_init(&sctx);
        feed(&sctx, hlv_sha1_update, s);
        hlv_sha1_final(sr, &sctx);
        EXPECT_TRUE(all_zero(sctx));

        uint32_t  inc;
        size_t    off = 0, i = 0;

        hlv_crc32_init(inc);
        while (off < s.size()) {
            size_t  n = std::min(pieces[i++ % std::size(pieces)],
                                 s.size() - off);
            hlv_crc32_update(&inc, p + off, n);
            off += n;
        }
        hlv_crc32_final(inc);

        std::string  want = out[k];

        EXPECT_EQ(md5 + " " + sha1, want.substr(0, 32 + 1 + 40));
        EXPECT_EQ(hex(mr, 16) + " " + hex(sr, 20), want.substr(0, 32 + 1 + 40));

        snprintf(crc, sizeof(crc), "%08x", hlv_crc32_long(p, s.size()));
        // The CRC starts at offset 74, after 32 + 1 + 40 + 1 characters.
        EXPECT_EQ(crc, want.substr(74));
        snprintf(crc, sizeof(crc), "%08x", hlv_crc32_short(p, s.size()));
        EXPECT_EQ(crc, want.substr(74));
        snprintf(crc, sizeof(crc), "%08x", inc);
        EXPECT_EQ(crc, want.substr(74));
    }
}


TEST(Digest, KnownAnswers)
{
    const u_char  *nine = (const u_char *) "123456789";

    EXPECT_EQ(hlv_crc32_short(nine, 9), 0xcbf43926u);
    EXPECT_EQ(hlv_crc32_long(nine, 9), 0xcbf43926u);
    EXPECT_EQ(hlv_crc32_long(nine, 0), 0u);
    EXPECT_EQ(hlv_crc32_short(nine, 0), 0u);

    EXPECT_EQ(md5_whole(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_whole("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha1_whole("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_whole(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}


TEST(Digest, CrcShortTableMovedToACacheLine)
{
    hlv_test_cycle   t;
    // Kept so that the global can be put back at the end.
    hlv_uint_t       line = hlv_cacheline_size;
    const u_char    *nine = (const u_char *) "123456789";

    ASSERT_EQ(hlv_crc32_table_init(), HLV_OK);
    EXPECT_EQ(hlv_crc32_table_short, hlv_crc32_table16) << "already aligned";

    /*
     * a wider line than the table's own alignment forces the copy; where
     * the link put the table decides how wide that must be
     */

    hlv_uint_t  wide = 4096;

    // A table at a multiple of 4096 but not of 8192 gives 8192. The loop ends because a nonzero
    // address cannot be a multiple of a larger power of two.
    while ((uintptr_t) hlv_crc32_table16 % wide == 0) {
        wide *= 2;
    }

    hlv_cacheline_size = wide;
    ASSERT_EQ(hlv_crc32_table_init(), HLV_OK);
    EXPECT_NE(hlv_crc32_table_short, hlv_crc32_table16);
    EXPECT_EQ((uintptr_t) hlv_crc32_table_short % wide, 0u);
    EXPECT_EQ(memcmp(hlv_crc32_table_short, hlv_crc32_table16, 64), 0);
    EXPECT_EQ(hlv_crc32_short(nine, 9), 0xcbf43926u);

    /* the copy stays in use: it holds the same table */
    hlv_cacheline_size = line;
}


/*
 * Reference values from an independent MurmurHash2 implementation
 * (seed 0); the last input checks that high bytes are not sign-extended.
 */

TEST(Digest, MurmurHash2)
{
    // The lengths leave tails of 0 to 3 bytes after the 4-byte words that the hash consumes:
    // "abcdefg" is one word and a tail of three.
    struct {
        std::string  in;
        uint32_t     hash;
    } cases[] = {
        { "", 0x00000000 },
        { "a", 0x92685f5e },
        { "ab", 0x1aa14063 },
        { "abc", 0x13577c9b },
        { "abcd", 0x26873021 },
        { "abcde", 0x5f09a8de },
        { "abcdefg", 0xf9a1cef3 },
        { "abcdefgh", 0x042287e6 },
        { "hello, world", 0x4b4c9d80 },
        { "The quick brown fox jumps over the lazy dog", 0x212729d0 },
        { "\xff\xfe\x80\x01\x7f", 0x8d753611 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(hlv_murmur_hash2((const u_char *) c.in.data(), c.in.size()),
                  c.hash) << c.in;
    }
}

} // namespace
