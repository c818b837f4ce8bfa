#ifndef HLV_ENCODE_H_INCLUDED_
#define HLV_ENCODE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_encode.h>"
#include <the build stops at the error above>
#endif

/*
 * Byte-level encoders and decoders over caller-provided memory; none
 * allocates.  The escapers called with a null destination only measure,
 * so that the caller can take the exact room and call again to write.
 */

/* classes of hlv_escape_uri() */
#define HLV_ESCAPE_URI            0
#define HLV_ESCAPE_ARGS           1
#define HLV_ESCAPE_URI_COMPONENT  2
#define HLV_ESCAPE_HTML           3
#define HLV_ESCAPE_REFRESH        4
#define HLV_ESCAPE_MEMCACHED      5
/* class 6 is served by the memcached table as well */

/* modes of hlv_unescape_uri(), tested as bits; 0 decodes everything */
#define HLV_UNESCAPE_URI          1
#define HLV_UNESCAPE_REDIRECT     2

/* the two error values of hlv_utf8_decode() */
#define HLV_UTF8_INVALID          0xffffffff
#define HLV_UTF8_INCOMPLETE       0xfffffffe

#define hlv_base64_encoded_length(len)  (((len + 2) / 3) * 4)
#define hlv_base64_decoded_length(len)  (((len + 3) / 4) * 3)

HLV_C_BEGIN

void hlv_encode_base64(hlv_str_t *dst, hlv_str_t *src);
void hlv_encode_base64url(hlv_str_t *dst, hlv_str_t *src);
hlv_int_t hlv_decode_base64(hlv_str_t *dst, hlv_str_t *src);
hlv_int_t hlv_decode_base64url(hlv_str_t *dst, hlv_str_t *src);

u_char *hlv_hex_dump(u_char *dst, u_char *src, size_t len);

uintptr_t hlv_escape_uri(u_char *dst, u_char *src, size_t size,
    hlv_uint_t type);
void hlv_unescape_uri(u_char **dst, u_char **src, size_t size,
    hlv_uint_t type);
uintptr_t hlv_escape_html(u_char *dst, u_char *src, size_t size);
uintptr_t hlv_escape_json(u_char *dst, u_char *src, size_t size);
u_char *hlv_escape_log_text(u_char *dst, u_char *end, u_char *src,
    size_t size);

uint32_t hlv_utf8_decode(u_char **p, size_t n);
size_t hlv_utf8_length(u_char *p, size_t n);
u_char *hlv_utf8_cpystrn(u_char *dst, u_char *src, size_t n, size_t len);

HLV_C_END

#endif /* HLV_ENCODE_H_INCLUDED_ */
