#ifndef HLV_HTTP_PARSE_H_INCLUDED_
#define HLV_HTTP_PARSE_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_parse.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* a backend's status line; zeroed by the caller before the first call */
typedef struct {
    hlv_uint_t           http_version;
    hlv_uint_t           code;
    hlv_uint_t           count;
    u_char              *start;
    u_char              *end;
} hlv_http_status_t;


/*
 * a chunked body being decoded; zeroed by the caller before the first call,
 * which then sets max_line: the framing between two chunks' data (a size
 * line with its extension, or the last chunk with the trailer section) may
 * take that many bytes, more is refused as invalid
 */
struct hlv_http_chunked_s {
    hlv_uint_t           state;
    off_t                size;
    off_t                length;
    size_t               line;
    size_t               max_line;
};


/* bytes that need no attention inside a path */
extern const uint32_t  hlv_http_usual[8];

static inline bool
hlv_http_is_usual(u_char ch)
{
    return hlv_http_usual[ch >> 5] & (1U << (ch & 0x1f));
}


hlv_int_t hlv_http_parse_request_line(hlv_http_request_t *r, hlv_buf_t *b);
hlv_int_t hlv_http_parse_uri(hlv_http_request_t *r);
hlv_int_t hlv_http_parse_complex_uri(hlv_http_request_t *r,
    hlv_uint_t merge_slashes);
hlv_int_t hlv_http_parse_status_line(hlv_http_request_t *r, hlv_buf_t *b,
    hlv_http_status_t *status);
hlv_int_t hlv_http_parse_unsafe_uri(hlv_http_request_t *r, hlv_str_t *uri,
    hlv_str_t *args, hlv_uint_t *flags);
/* false for a name with a "." or ".." segment or a NUL byte: request data
 * that became a name may then lead out of its directory or be cut short */
bool hlv_http_segments_safe(const u_char *p, size_t len);
hlv_int_t hlv_http_parse_header_line(hlv_http_request_t *r, hlv_buf_t *b,
    hlv_uint_t allow_underscores);
hlv_table_elt_t *hlv_http_parse_multi_header_lines(hlv_http_request_t *r,
    hlv_table_elt_t *headers, hlv_str_t *name, hlv_str_t *value);
hlv_table_elt_t *hlv_http_parse_set_cookie_lines(hlv_http_request_t *r,
    hlv_table_elt_t *headers, hlv_str_t *name, hlv_str_t *value);
hlv_int_t hlv_http_arg(hlv_http_request_t *r, u_char *name, size_t len,
    hlv_str_t *value);
void hlv_http_split_args(hlv_http_request_t *r, hlv_str_t *uri,
    hlv_str_t *args);
hlv_int_t hlv_http_parse_chunked(hlv_http_request_t *r, hlv_buf_t *b,
    hlv_http_chunked_t *ctx);

HLV_C_END

#endif /* HLV_HTTP_PARSE_H_INCLUDED_ */
