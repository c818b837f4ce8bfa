#ifndef HLV_HTTP_HUFF_H_INCLUDED_
#define HLV_HTTP_HUFF_H_INCLUDED_

/*
 * The Huffman code of HPACK: used by the HTTP/2 server and by the gRPC
 * backend module, so it lives with the HTTP core.
 */

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_huff.h>"
#include <the build stops at the error above>
#endif

typedef struct {
    uint32_t  code;     /* right-aligned */
    uint32_t  len;      /* in bits */
} hlv_http_huff_encode_code_t;

typedef struct {
    u_char    next;     /* next state; equal to the current state: invalid code */
    u_char    emit;     /* sym is produced */
    u_char    sym;
    u_char    ending;   /* the string may end in next */
} hlv_http_huff_decode_code_t;

HLV_C_BEGIN

/*
 * Decodes len coded bytes to *dst, advancing it; the partial code between
 * pieces of one string stays in *state, 0 at the start of a string.  last
 * marks the final piece: the string must then end on a code boundary or
 * in padding of one bits.  The caller reserves len * 8 / 5 + 1 bytes.
 */
hlv_int_t hlv_http_huff_decode(u_char *state, u_char *src, size_t len,
    u_char **dst, hlv_uint_t last, hlv_log_t *log);

/*
 * Encodes to dst, lower-casing with lower set; returns the coded length, or
 * 0 when it would not be strictly shorter than len (dst gets fewer than len
 * bytes either way).
 */
size_t hlv_http_huff_encode(u_char *src, size_t len, u_char *dst,
    hlv_uint_t lower);

HLV_C_END

#endif /* HLV_HTTP_HUFF_H_INCLUDED_ */
