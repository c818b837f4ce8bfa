#ifndef HLV_HTTP_FASTCGI_H_INCLUDED_
#define HLV_HTTP_FASTCGI_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_http.h> before <hlv_http_fastcgi.h>"
#include <the build stops at the error above>
#endif

/*
 * FastCGI records (version 1, request id 1, role responder) as plain
 * functions over bytes: the record header parser, the name-value length
 * fields, record headers, and the stderr text as it is logged.
 */

HLV_C_BEGIN

#define HLV_HTTP_FASTCGI_RESPONDER      1
#define HLV_HTTP_FASTCGI_KEEP_CONN      1

#define HLV_HTTP_FASTCGI_BEGIN_REQUEST  1
#define HLV_HTTP_FASTCGI_ABORT_REQUEST  2
#define HLV_HTTP_FASTCGI_END_REQUEST    3
#define HLV_HTTP_FASTCGI_PARAMS         4
#define HLV_HTTP_FASTCGI_STDIN          5
#define HLV_HTTP_FASTCGI_STDOUT         6
#define HLV_HTTP_FASTCGI_STDERR         7
#define HLV_HTTP_FASTCGI_DATA           8

#define HLV_HTTP_FASTCGI_HEADER_LEN     8
#define HLV_HTTP_FASTCGI_MAX_CONTENT    65535
/* the body is sent in STDIN records of at most this much */
#define HLV_HTTP_FASTCGI_STDIN_PIECE    32768


typedef struct {
    u_char  version;
    u_char  type;
    u_char  request_id_hi;
    u_char  request_id_lo;
    u_char  content_length_hi;
    u_char  content_length_lo;
    u_char  padding_length;
    u_char  reserved;
} hlv_http_fastcgi_header_t;

static_assert(sizeof(hlv_http_fastcgi_header_t) == HLV_HTTP_FASTCGI_HEADER_LEN,
              "a record header is 8 bytes");


typedef struct {
    u_char  role_hi;
    u_char  role_lo;
    u_char  flags;
    u_char  reserved[5];
} hlv_http_fastcgi_begin_request_t;

static_assert(sizeof(hlv_http_fastcgi_begin_request_t) == 8,
              "a BEGIN_REQUEST body is 8 bytes");


typedef enum {
    hlv_http_fastcgi_st_version = 0,
    hlv_http_fastcgi_st_type,
    hlv_http_fastcgi_st_request_id_hi,
    hlv_http_fastcgi_st_request_id_lo,
    hlv_http_fastcgi_st_content_length_hi,
    hlv_http_fastcgi_st_content_length_lo,
    hlv_http_fastcgi_st_padding_length,
    hlv_http_fastcgi_st_reserved,
    hlv_http_fastcgi_st_data,
    hlv_http_fastcgi_st_padding
} hlv_http_fastcgi_state_e;


/* a piece of a header line that ended at a record's end */
typedef struct {
    u_char                     *start;
    u_char                     *end;
} hlv_http_fastcgi_split_part_t;


/* per request, in r->ctx */
typedef struct {
    hlv_http_fastcgi_state_e    state;
    u_char                     *pos;
    u_char                     *last;
    hlv_uint_t                  type;
    size_t                      length;
    size_t                      padding;
    /* body bytes still allowed by Content-Length; -1 none, -2 a HEAD
     * request before its first body data */
    off_t                       rest;

    /* of the streamed request body's filter */
    hlv_chain_t                *free;
    hlv_chain_t                *busy;

    unsigned                    fastcgi_stdout:1;
    unsigned                    large_stderr:1;
    unsigned                    header_sent:1;
    unsigned                    closed:1;

    hlv_array_t                *split_parts;

    hlv_str_t                   script_name;
    hlv_str_t                   path_info;
} hlv_http_fastcgi_ctx_t;


/*
 * One record header from f->pos to f->last: HLV_OK with state data and
 * type, length and padding set; HLV_AGAIN when the bytes ran out (the
 * state is kept); HLV_ERROR on a protocol error, logged at error.
 */
hlv_int_t hlv_http_fastcgi_process_record(hlv_http_fastcgi_ctx_t *f,
    hlv_log_t *log);

/* a record header; returns its end */
u_char *hlv_http_fastcgi_record(u_char *p, hlv_uint_t type, size_t length,
    size_t padding);

/* the zero bytes that round a content of this length up to 8 */
static inline size_t
hlv_http_fastcgi_padding(size_t length)
{
    return (8 - (length & 7)) & 7;
}

/* the bytes of a name-value length field, and the field written */
static inline size_t
hlv_http_fastcgi_length_size(size_t len)
{
    return len > 127 ? 4 : 1;
}

u_char *hlv_http_fastcgi_length(u_char *p, size_t len);

/* how much of a stderr message is logged: trailing LF, CR, '.' and ' '
 * dropped, never the first byte */
size_t hlv_http_fastcgi_stderr_trim(const u_char *p, size_t len);

/*
 * Turns region bytes at start (stderr text, then where the current record
 * header begins) into STDERR records that tile it exactly, each within
 * the 16-bit content length, for a disk cache's copy of the response.
 * region is at least one record header.
 */
void hlv_http_fastcgi_stderr_cover(u_char *start, size_t region);

HLV_C_END

#endif /* HLV_HTTP_FASTCGI_H_INCLUDED_ */
