/*
 * Tests the mp4 module from parsing the time argument to processing a whole file. Small helpers
 * build atoms as byte strings, which nest to form a file; the fixture writes that file to memory,
 * runs the module on it and keeps the log. Since many refusals share one return code, the tests
 * tell them apart by the logged text.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_mp4.h>

#include "hlv_test_log.h"

#include <sys/mman.h>

#include <string>

namespace {

/* the time argument: seconds with three decimals kept */
TEST(http_mp4, atofp)
{
    // Digits past the third decimal are cut off, not rounded. The result is scaled by 1000 and
    // must fit a signed 64-bit integer, so ...775.807 is the largest time accepted and ...775.808
    // gives -1, as do empty and malformed texts.
    static const struct {
        const char  *text;
        hlv_int_t    ms;
    } cases[] = {
        { "1.5", 1500 }, { "2", 2000 }, { "0.1239", 123 }, { "10", 10000 },
        { ".5", 500 }, { "0", 0 }, { "007.25", 7250 },
        { "", -1 }, { "1.2.3", -1 }, { "1a", -1 }, { "-1", -1 }, { " 1", -1 },
        { "9223372036854775.807", 9223372036854775807LL },
        { "9223372036854775.808", -1 }, { "9223372036854776", -1 },
        { "9223372036854775807", -1 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(hlv_http_mp4_atofp((u_char *) c.text, strlen(c.text), 3),
                  c.ms) << c.text;
    }
}


std::string
be32(uint32_t n)
{
    std::string  s(4, '\0');

    s[0] = (char) (n >> 24);
    s[1] = (char) (n >> 16);
    s[2] = (char) (n >> 8);
    s[3] = (char) n;

    return s;
}

// The size field counts its own 8-byte header, so a payload of 100 bytes is written as 108. The
// name must have four characters.
std::string
atom(const char *name, const std::string &payload)
{
    return be32((uint32_t) payload.size() + 8) + name + payload;
}

// Puts four zero bytes, the version and flags, before the payload.
std::string
full(const char *name, const std::string &payload)
{
    return atom(name, be32(0) + payload);
}

std::string
zeros(size_t n)
{
    return std::string(n, '\0');
}

// A timescale of 1000 and a duration of 5000 make a movie of 5 s. The payload is 4 + 16 + 80 = 100
// bytes, and the whole atom 108.
std::string
mvhd()
{
    return full("mvhd", be32(0) + be32(0) + be32(1000) + be32(5000)
                        + zeros(80));
}


/* the parser and the cut over a memory file, the log kept */
struct mp4_test : hlv_test_log, ::testing::Test {
    hlv_pool_t          *pool = nullptr;
    hlv_connection_t     c{};
    hlv_http_request_t   r{};
    int                  fd = -1;

    // The log comes from a base class, so it exists before the pool takes its address and outlives
    // the pool. The request is its own main request.
    mp4_test()
    {
        pool = hlv_create_pool(HLV_DEFAULT_POOL_SIZE, &log);
        fd = memfd_create("mp4", 0);
        c.log = &log;
        r.connection = &c;
        r.main = &r;
        r.pool = pool;
    }

    ~mp4_test()
    {
        hlv_destroy_pool(pool);
        close(fd);
    }

    // Runs the module on one file, with start and length in milliseconds. Each call takes a fresh
    // zeroed state from the pool, which is released only with the fixture, so a test may call this
    // repeatedly.
    hlv_int_t
    cut(const std::string &file, hlv_uint_t start, hlv_uint_t length,
        size_t buffer_size = 512 * 1024, size_t max = 10 * 1024 * 1024)
    {
        // Emptying the file first keeps the tail of a longer earlier one from following the new
        // contents.
        EXPECT_EQ(ftruncate(fd, 0), 0);
        EXPECT_EQ(pwrite(fd, file.data(), file.size(), 0),
                  (ssize_t) file.size());

        auto  *mp4 = hlv_pcalloc_type<hlv_http_mp4_file_t>(pool);

        mp4->file.fd = fd;
        hlv_str_set(&mp4->file.name, "t.mp4");
        mp4->file.log = &log;
        mp4->end = (off_t) file.size();
        mp4->start = start;
        mp4->length = length;
        mp4->buffer_size = buffer_size;
        mp4->max_buffer_size = max;
        mp4->request = &r;

        // Drops the lines of earlier calls, so that a test matches only what this run logged.
        text.clear();

        return hlv_http_mp4_process(mp4);
    }
};


/* every refusal of the atom reader, and what it says */
TEST_F(mp4_test, atom_reader_refuses)
{
    std::string  ftyp = atom("ftyp", "isom" + zeros(4));

    // A 32-bit size of 1 says that a 64-bit size follows the name. Here that is 8, less than the
    // 16 bytes of such a header. The embedded NULs are why the string is built with an explicit
    // length.
    static const char  big64[] = "\0\0\0\1free\0\0\0\0\0\0\0\x08";

    // Sizes in the table are chosen to miss by a little. The stts announces 3 entries of 8 bytes
    // but carries 16 bytes; the stsz announces 2 sizes of 4 bytes but carries 4. The oversized
    // moov holds 108 + 2000 = 2108 bytes, and the log gives that payload size without the header.
    const struct {
        const char   *what;
        std::string   file;
        // 0 selects the 512K buffer used by the loop below.
        size_t        buffer_size;
        const char   *line;
    } cases[] = {
        { "size 5", ftyp + be32(5) + "free", 0, "mp4 atom is too small:5" },
        { "64-bit size 8", ftyp + std::string(big64, 16), 0,
          "mp4 atom is too small:8" },
        { "past the file", ftyp + be32(100) + "free" + zeros(8), 0,
          "mp4 atom too large:100" },
        { "past the moov", atom("moov", be32(64) + "mvhd" + zeros(8)), 0,
          "mp4 atom too large:64" },
        { "header cut short", ftyp + be32(16), 0, "mp4 file truncated" },
        { "ftyp of 1025", atom("ftyp", zeros(1025)), 0,
          "mp4 ftyp atom is too large:1025" },
        { "ftyp past the buffer", atom("ftyp", zeros(100)), 64,
          "mp4 ftyp atom is too large:100" },
        { "second ftyp", ftyp + ftyp, 0, "mp4 ftyp atom is duplicate" },
        { "size 0 ends the file", ftyp + be32(0) + "moov" + mvhd(), 0,
          "no mp4 trak atoms were found in \"t.mp4\"" },
        { "mvhd of 99", atom("moov", full("mvhd", zeros(95))), 0,
          "mp4 mvhd atom too small" },
        { "second mvhd", atom("moov", mvhd() + mvhd()), 0,
          "mp4 mvhd atom is duplicate" },
        { "cmov", atom("moov", mvhd() + atom("cmov", zeros(8))), 0,
          "mp4 compressed moov atom (cmov) is not supported" },
        { "moov over the largest", atom("moov", mvhd() + zeros(2000)), 1024,
          "mp4 moov atom is too large:2108, you may want to increase "
          "mp4_max_buffer_size" },
        { "stts of more entries", atom("moov", mvhd() + atom("trak",
              atom("mdia", atom("minf", atom("stbl",
                  full("stts", be32(3) + zeros(16))))))), 0,
          "mp4 stts atom too small" },
        { "stsz of more sizes", atom("moov", mvhd() + atom("trak",
              atom("mdia", atom("minf", atom("stbl",
                  full("stsz", be32(0) + be32(2) + zeros(4))))))), 0,
          "mp4 stsz atom too small" },
        { "second stbl", atom("moov", mvhd() + atom("trak",
              atom("mdia", atom("minf", atom("stbl", "")
                                        + atom("stbl", ""))))), 0,
          "mp4 stbl atom is duplicate" },
        { "no mdat", atom("moov", mvhd()), 0,
          "no mp4 trak atoms were found" },
    };

    for (const auto &c : cases) {
        // The start of 1000 ms matters: with both times 0 a file whose moov comes first can be
        // declined before its moov is examined.
        EXPECT_EQ(cut(c.file, 1000, 0, c.buffer_size ? c.buffer_size
                                                     : 512 * 1024, 1024),
                  HLV_ERROR) << c.what;
        EXPECT_NE(text.find(c.line), std::string::npos)
            << c.what << ": " << text;
        EXPECT_NE(text.find("[error]"), std::string::npos) << c.what;
    }
}


/* a moov before the media data is the file as it can be played */
TEST_F(mp4_test, moov_first_without_times_is_declined)
{
    std::string  file = atom("ftyp", "isom") + atom("moov", mvhd())
                        + atom("mdat", zeros(16));

    // Declining is silent, so the log has to stay empty.
    EXPECT_EQ(cut(file, 0, 0), HLV_DECLINED);
    EXPECT_EQ(text, "");

    /* with a time the moov is read: here it holds no track */
    EXPECT_EQ(cut(file, 0, 1000), HLV_ERROR);
    EXPECT_NE(text.find("no mp4 trak atoms were found"), std::string::npos);

    /* the start past the movie's 5 s */
    EXPECT_EQ(cut(file, 6000, 0), HLV_ERROR);
    EXPECT_NE(text.find("mp4 start time exceeds file duration"),
              std::string::npos);
}

}
