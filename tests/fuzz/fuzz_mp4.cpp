/*
 * The MP4 atom parser and the cut of its sample tables under libFuzzer.
 *
 * An input is a 6-byte head and then the file:
 *
 *     flags, start (2 bytes, big-endian, 1/10 s), length (2 bytes, the
 *     same), read buffer size (x 16, plus 16)
 *
 * Flag bit 0 turns mp4_start_key_frame on.  The file is read from a
 * memory file, as the server reads it from disk, through a pool whose
 * blocks are all exact heap blocks, so that a read past the read buffer or
 * a track's tables is caught.  A cut that succeeds must add up: its chain
 * holds content_length bytes and its file range lies inside the file.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_mp4.h>

#include <sys/mman.h>
#include <cstdlib>
#include <cstring>

#define hlv_fuzz_check(cond)  do { if (!(cond)) __builtin_trap(); } while (0)

namespace {

hlv_log_t          fuzz_log;
int                fuzz_fd = -1;
volatile u_char    fuzz_sink;

void
fuzz_writer(hlv_log_t *, hlv_uint_t, u_char *, size_t)
{
}

}


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    hlv_time_init();
    hlv_strerror_init();

    hlv_pid = getpid();
    hlv_use_stderr = 0;

    fuzz_log.log_level = HLV_LOG_DEBUG;
    fuzz_log.writer = fuzz_writer;

    fuzz_fd = memfd_create("mp4", 0);

    return fuzz_fd == -1 ? -1 : 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    off_t                 total;
    hlv_int_t             rc;
    hlv_pool_t           *pool;
    hlv_chain_t          *cl;
    hlv_connection_t      c{};
    hlv_http_request_t   *r;
    hlv_http_mp4_file_t  *mp4;

    if (size < 6) {
        return 0;
    }

    if (ftruncate(fuzz_fd, 0) != 0
        || pwrite(fuzz_fd, data + 6, size - 6, 0) != (ssize_t) (size - 6))
    {
        return 0;
    }

    /* a pool too small for any block of its own: every one is exact */
    pool = hlv_create_pool(HLV_MIN_POOL_SIZE, &fuzz_log);
    r = (hlv_http_request_t *) calloc(1, sizeof(hlv_http_request_t));
    mp4 = hlv_pcalloc_type<hlv_http_mp4_file_t>(pool);

    if (pool == NULL || r == NULL || mp4 == NULL) {
        __builtin_trap();
    }

    c.log = &fuzz_log;
    r->connection = &c;
    r->main = r;
    r->pool = pool;

    mp4->file.fd = fuzz_fd;
    hlv_str_set(&mp4->file.name, "fuzz.mp4");
    mp4->file.log = &fuzz_log;
    mp4->end = (off_t) (size - 6);
    mp4->start = (hlv_uint_t) ((data[1] << 8) | data[2]) * 100;
    mp4->length = (hlv_uint_t) ((data[3] << 8) | data[4]) * 100;
    mp4->buffer_size = (size_t) data[5] * 16 + 16;
    mp4->max_buffer_size = 1024 * 1024;
    mp4->start_key_frame = data[0] & 1;
    mp4->request = r;

    rc = hlv_http_mp4_process(mp4);

    hlv_fuzz_check(rc == HLV_OK || rc == HLV_ERROR || rc == HLV_DECLINED);

    if (rc == HLV_OK) {
        total = 0;

        for (cl = mp4->out; cl; cl = cl->next) {
            hlv_buf_t  *b = cl->buf;

            if (b->in_file) {
                hlv_fuzz_check(b->file_pos >= 0 && b->file_pos <= b->file_last
                               && b->file_last <= mp4->end);
                total += b->file_last - b->file_pos;

            } else {
                hlv_fuzz_check(b->pos <= b->last);
                /* every byte is read, as the writer would read it */
                for (u_char *p = b->pos; p < b->last; p++) {
                    fuzz_sink = *p;
                }
                total += b->last - b->pos;
            }
        }

        hlv_fuzz_check(total == mp4->content_length);
    }

    hlv_destroy_pool(pool);
    free(r);

    return 0;
}
