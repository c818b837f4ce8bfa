#ifndef HLV_HTTP_GRPC_H_INCLUDED_
#define HLV_HTTP_GRPC_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_http.h> before <hlv_http_grpc.h>"
#include <the build stops at the error above>
#endif

/*
 * The wire pieces of the gRPC module as plain functions over buffers: a
 * backend's HPACK header fields decoded with the static table alone (the
 * module tells its backends the dynamic table has size 0), and the
 * request's header block cut into HEADERS and CONTINUATION frames.
 */

HLV_C_BEGIN

/* one header field being decoded, its bytes arriving in pieces */
typedef struct {
    /* 0 between fields */
    hlv_uint_t        state;
    hlv_uint_t        index;
    hlv_str_t         name;
    hlv_str_t         value;

    /* the string being read: where its next byte goes, its length and
     * the bytes still to come, the Huffman decoder's state */
    u_char           *end;
    size_t            length;
    size_t            rest;
    u_char            huff_state;

    /* the value was a literal (else the whole field was indexed) */
    unsigned          literal:1;
    unsigned          huffman:1;
} hlv_http_grpc_hpack_t;

/*
 * The next field from the block bytes in [*pp, end), strings allocated
 * from pool and NUL-terminated: HLV_OK with it in name and value,
 * HLV_AGAIN when the bytes ran out inside one (*pp is then end),
 * HLV_ERROR after an ERR on log.
 */
hlv_int_t hlv_http_grpc_parse_fragment(hlv_http_grpc_hpack_t *f, u_char **pp,
    u_char *end, hlv_pool_t *pool, hlv_log_t *log);

bool hlv_http_grpc_validate_header_name(hlv_str_t *s);
bool hlv_http_grpc_validate_header_value(hlv_str_t *s);

/*
 * A header block longer than a frame cut into HEADERS and CONTINUATION
 * frames of stream sid: head is the HEADERS frame's 9-byte header (its
 * flags kept), the block follows it up to b->last, and the buffer has
 * room for a frame header per 16384 bytes; END_HEADERS on the last.
 */
void hlv_http_grpc_split_headers(hlv_buf_t *b, u_char *head, hlv_uint_t sid);

HLV_C_END

#endif /* HLV_HTTP_GRPC_H_INCLUDED_ */
