#ifndef HLV_HTTP_MEMCACHED_H_INCLUDED_
#define HLV_HTTP_MEMCACHED_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_http.h> before <hlv_http_memcached.h>"
#include <the build stops at the error above>
#endif

/*
 * The memcached text protocol's reply to one "get", as plain functions
 * over the bytes received: the first line, then the value and its
 * "\r\nEND\r\n" marker chunk by chunk.
 */

HLV_C_BEGIN

#define HLV_HTTP_MEMCACHED_END  (sizeof("\r\nEND\r\n") - 1)

typedef enum {
    hlv_http_memcached_again = 0,
    hlv_http_memcached_value,
    hlv_http_memcached_not_found,
    hlv_http_memcached_invalid,
    hlv_http_memcached_invalid_key,
    hlv_http_memcached_invalid_flags,
    hlv_http_memcached_invalid_length
} hlv_http_memcached_rc_e;

typedef struct {
    /* the first line without its CR LF */
    hlv_str_t         line;
    /* the first byte after the line */
    u_char           *next;
    off_t             length;
    /* the stored flags had a bit of the gzip flag */
    unsigned          gzip:1;
} hlv_http_memcached_reply_t;

/* the first line of [pos, last): its LF becomes a NUL */
hlv_http_memcached_rc_e hlv_http_memcached_parse_reply(u_char *pos,
    u_char *last, const hlv_str_t *key, hlv_uint_t gzip_flag,
    hlv_http_memcached_reply_t *reply);

/*
 * n body bytes at p, with length bytes (value and marker) and rest marker
 * bytes still expected: *value is how many of them are the value's;
 * HLV_ERROR for a broken marker (both counters are then 0)
 */
hlv_int_t hlv_http_memcached_body(const u_char *p, size_t n, off_t *length,
    size_t *rest, size_t *value);

HLV_C_END

#endif /* HLV_HTTP_MEMCACHED_H_INCLUDED_ */
