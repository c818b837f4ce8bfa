#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_alloc.h"
#include "hlv_test_http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string
gunzip(const std::string &path)
{
    std::string  out, cmd = "gzip -dc '" + path + "' 2>&1";
    FILE        *p = popen(cmd.c_str(), "r");
    char         buf[4096];
    size_t       n;

    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }

    if (p) {
        pclose(p);
    }

    return out;
}

off_t
size_of(const std::string &path)
{
    struct stat  st;

    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

/* the gzip members of a file, by their heads */
size_t
members(const std::string &path)
{
    std::string  head("\x1f\x8b\x08", 3), data;
    FILE        *f = fopen(path.c_str(), "r");
    char         buf[4096];
    size_t       n, count = 0;

    while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) {
        data.append(buf, n);
    }

    if (f) {
        fclose(f);
    }

    for (size_t p = data.find(head); p != std::string::npos;
         p = data.find(head, p + 1))
    {
        count++;
    }

    return count;
}

}  // namespace


/*
 * zlib's memory comes from the heap through a pool: when it cannot be had
 * the compression fails, the lines are lost, and that is said; the next
 * lines are compressed and written again.  A buffered line goes out when
 * the buffer is flushed, one longer than the buffer at once.
 */
TEST(HttpLog, AFailedCompressionIsReportedAndTheLogGoesOn)
{
    hlv_test_http  t;
    std::string    small = t.prefix + "small.log.gz";
    std::string    big = t.prefix + "big.log.gz";
    std::string    text(1100, 'x');

    ASSERT_EQ(t.load("log_format small 'line';\n"
                     "log_format big '" + text + "';\n"
                     "server { location / {\n"
                     "  access_log " + small + " small gzip;\n"
                     "  access_log " + big + " big buffer=1k gzip;\n"
                     "} }\n"), HLV_CONF_OK) << t.last();

    hlv_open_file_t  *buffered = nullptr;
    std::vector<int>  fds;

    for (auto &f : hlv_list_items<hlv_open_file_t>(&t.cycle->open_files)) {
        if (t.str(f.name) != small && t.str(f.name) != big) {
            continue;
        }

        f.fd = open((char *) f.name.data, O_WRONLY|O_CREAT|O_APPEND, 0644);
        ASSERT_NE(f.fd, -1) << f.name.data;
        fds.push_back(f.fd);

        if (t.str(f.name) == small) {
            buffered = &f;
        }
    }

    ASSERT_NE(buffered, nullptr);
    ASSERT_NE(buffered->flush, nullptr);

    for (bool fail : { true, false }) {
        SCOPED_TRACE(fail ? "failing" : "working");

        hlv_http_request_t  *r = t.request(0, "/");
        ASSERT_EQ(hlv_http_core_find_location(r), HLV_DECLINED);

        /* a pool with room for the long line: zlib's are the only large
         * allocations that follow */
        r->pool = hlv_create_pool(16384, &t.log);
        ASSERT_NE(r->pool, nullptr);

        t.lines.clear();

        {
            /* zlib's state is the one allocation of this size, one for
             * the long line and one for the flushed buffer */
            hlv_test_alloc_failure  nomem(4096, 12000, 0, fail ? 2 : 0);

            hlv_array_t  *log = &t.cmcf()->phases[HLV_HTTP_LOG_PHASE].handlers;
            auto         *h = hlv_array_elts<hlv_http_handler_pt>(log);

            for (hlv_uint_t i = 0; i < log->nelts; i++) {
                EXPECT_EQ(h[i](r), HLV_OK);
            }

            buffered->flush(buffered, &t.log);

            EXPECT_EQ(nomem.failed, fail ? 2u : 0u);
        }

        hlv_destroy_pool(r->pool);

        size_t  reported = 0;

        for (auto &l : t.lines) {
            reported += l.level == HLV_LOG_ALERT
                        && l.text.rfind("deflateInit2() failed: ", 0) == 0;
        }

        EXPECT_EQ(reported, fail ? 2u : 0u) << t.last();

        if (fail) {
            /* nothing half written; the lost line does not come back
             * with the next ones (below) */
            EXPECT_EQ(size_of(small), 0);
            EXPECT_EQ(size_of(big), 0);
        }
    }

    /* one whole gzip member each, from the lines after the failure */
    EXPECT_EQ(gunzip(small), "line\n");
    EXPECT_EQ(gunzip(big), text + "\n");
    EXPECT_EQ(members(small), 1u);
    EXPECT_EQ(members(big), 1u);

    for (int fd : fds) {
        close(fd);
    }
}
