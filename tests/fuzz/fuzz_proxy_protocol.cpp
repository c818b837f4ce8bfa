#include <hlv_config.h>
#include <hlv_core.h>

/*
 * The PROXY header reader on any bytes a client may send first; the error
 * log is on, so the quoting of a broken header runs as well.
 */

static void
hlv_fuzz_log_writer(hlv_log_t *, hlv_uint_t, u_char *, size_t)
{
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    u_char            *buf, *p;
    hlv_pool_t        *pool;
    hlv_connection_t   c{};

    static hlv_log_t   log;

    if (log.writer == NULL) {
        hlv_time_init();
        log.log_level = HLV_LOG_ERR;
        log.writer = hlv_fuzz_log_writer;
    }

    pool = hlv_create_pool(1024, &log);
    if (pool == NULL) {
        return 0;
    }

    /* a copy of its own, so that reading past the input is caught */
    buf = (u_char *) hlv_alloc(size ? size : 1, &log);
    if (buf == NULL) {
        hlv_destroy_pool(pool);
        return 0;
    }

    hlv_memcpy(buf, data, size);

    c.pool = pool;
    c.log = &log;
    c.fd = -1;

    p = hlv_proxy_protocol_read(&c, buf, buf + size);

    if (p != NULL && (p < buf || p > buf + size)) {
        __builtin_trap();
    }

    /* the texts must be readable to their ends: the copies make ASan look */
    if (c.proxy_protocol) {
        (void) hlv_pstrdup(pool, &c.proxy_protocol->src_addr);
        (void) hlv_pstrdup(pool, &c.proxy_protocol->dst_addr);
    }

    hlv_free(buf);
    hlv_destroy_pool(pool);

    return 0;
}
