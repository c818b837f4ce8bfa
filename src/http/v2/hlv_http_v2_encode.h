#ifndef HLV_HTTP_V2_ENCODE_H_INCLUDED_
#define HLV_HTTP_V2_ENCODE_H_INCLUDED_

/*
 * The wire format of HTTP/2 as plain functions over buffers: frame heads
 * and control frames, HPACK integers, string literals and fields named
 * from the static table.  Nothing here needs a connection or a stream, so
 * the server and a client of HTTP/2 backends (gRPC) share it.
 */

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_core.h> before <hlv_http_v2_encode.h>"
#include <the build stops at the error above>
#endif


#define HLV_HTTP_V2_DEFAULT_FRAME_SIZE     (1 << 14)
#define HLV_HTTP_V2_MAX_FRAME_SIZE         ((1 << 24) - 1)

#define HLV_HTTP_V2_FRAME_HEADER_SIZE      9

/* frame types */
#define HLV_HTTP_V2_DATA_FRAME             0x0
#define HLV_HTTP_V2_HEADERS_FRAME          0x1
#define HLV_HTTP_V2_PRIORITY_FRAME         0x2
#define HLV_HTTP_V2_RST_STREAM_FRAME       0x3
#define HLV_HTTP_V2_SETTINGS_FRAME         0x4
#define HLV_HTTP_V2_PUSH_PROMISE_FRAME     0x5
#define HLV_HTTP_V2_PING_FRAME             0x6
#define HLV_HTTP_V2_GOAWAY_FRAME           0x7
#define HLV_HTTP_V2_WINDOW_UPDATE_FRAME    0x8
#define HLV_HTTP_V2_CONTINUATION_FRAME     0x9

/* frame flags */
#define HLV_HTTP_V2_NO_FLAG                0x00
#define HLV_HTTP_V2_ACK_FLAG               0x01
#define HLV_HTTP_V2_END_STREAM_FLAG        0x01
#define HLV_HTTP_V2_END_HEADERS_FLAG       0x04
#define HLV_HTTP_V2_PADDED_FLAG            0x08
#define HLV_HTTP_V2_PRIORITY_FLAG          0x20

/* settings */
#define HLV_HTTP_V2_HEADER_TABLE_SIZE_SETTING       0x1
#define HLV_HTTP_V2_ENABLE_PUSH_SETTING             0x2
#define HLV_HTTP_V2_MAX_STREAMS_SETTING             0x3
#define HLV_HTTP_V2_INIT_WINDOW_SIZE_SETTING        0x4
#define HLV_HTTP_V2_MAX_FRAME_SIZE_SETTING          0x5
#define HLV_HTTP_V2_SETTINGS_PARAM_SIZE             6

/* the payloads of the fixed-size frames */
#define HLV_HTTP_V2_PRIORITY_SIZE          5
#define HLV_HTTP_V2_RST_STREAM_SIZE        4
#define HLV_HTTP_V2_PING_SIZE              8
#define HLV_HTTP_V2_GOAWAY_SIZE            8
#define HLV_HTTP_V2_WINDOW_UPDATE_SIZE     4

#define HLV_HTTP_V2_MAX_WINDOW             ((1U << 31) - 1)
#define HLV_HTTP_V2_DEFAULT_WINDOW         65535

/* error codes */
#define HLV_HTTP_V2_NO_ERROR               0x0
#define HLV_HTTP_V2_PROTOCOL_ERROR         0x1
#define HLV_HTTP_V2_INTERNAL_ERROR         0x2
#define HLV_HTTP_V2_FLOW_CTRL_ERROR        0x3
#define HLV_HTTP_V2_SETTINGS_TIMEOUT       0x4
#define HLV_HTTP_V2_STREAM_CLOSED          0x5
#define HLV_HTTP_V2_SIZE_ERROR             0x6
#define HLV_HTTP_V2_REFUSED_STREAM         0x7
#define HLV_HTTP_V2_CANCEL                 0x8
#define HLV_HTTP_V2_COMP_ERROR             0x9
#define HLV_HTTP_V2_CONNECT_ERROR          0xa
#define HLV_HTTP_V2_ENHANCE_YOUR_CALM      0xb
#define HLV_HTTP_V2_INADEQUATE_SECURITY    0xc
#define HLV_HTTP_V2_HTTP_1_1_REQUIRED      0xd

/* HPACK */
#define HLV_HTTP_V2_TABLE_SIZE             4096
#define HLV_HTTP_V2_TABLE_ENTRY_OVERHEAD   32
#define HLV_HTTP_V2_STATIC_TABLE_ENTRIES   61


/* HPACK string literals: the high bit of the length's first byte */
#define HLV_HTTP_V2_ENCODE_RAW             0
#define HLV_HTTP_V2_ENCODE_HUFF            0x80

/* the longest string an HPACK length of 4 bytes with a 7-bit prefix holds */
#define HLV_HTTP_V2_MAX_FIELD              (127 + (1 << (3 * 7)) - 1)

/* static table entries the encoders name */
#define HLV_HTTP_V2_STATUS_INDEX           8
#define HLV_HTTP_V2_CONTENT_LENGTH_INDEX   28
#define HLV_HTTP_V2_CONTENT_TYPE_INDEX     31
#define HLV_HTTP_V2_DATE_INDEX             33
#define HLV_HTTP_V2_LAST_MODIFIED_INDEX    44
#define HLV_HTTP_V2_LOCATION_INDEX         46
#define HLV_HTTP_V2_SERVER_INDEX           54
#define HLV_HTTP_V2_VARY_INDEX             59


HLV_C_BEGIN

/*
 * Writes a string literal, Huffman-coded when that is shorter; tmp is
 * scratch of len bytes, dst needs room for len + 4 bytes.
 */
u_char *hlv_http_v2_string_encode(u_char *dst, u_char *src, size_t len,
    u_char *tmp, hlv_uint_t lower);

/*
 * Writes an HPACK integer whose first byte has the prefix mask (2^n - 1)
 * free; the caller has set the first byte's other bits.
 */
u_char *hlv_http_v2_write_int(u_char *pos, hlv_uint_t prefix,
    hlv_uint_t value);

/* a dynamic table size update: the decoder's table becomes size bytes */
u_char *hlv_http_v2_write_table_size(u_char *pos, size_t size);

/*
 * A field whose name is the static table's entry index and whose value is
 * a literal, with incremental indexing; room as for the string.
 */
u_char *hlv_http_v2_write_indexed_name(u_char *pos, hlv_uint_t index,
    u_char *value, size_t len, u_char *tmp);

/*
 * A field as a literal without indexing, its name lower-cased; tmp holds
 * the longer of the two strings, pos needs room for both and 9 bytes.
 */
u_char *hlv_http_v2_write_literal(u_char *pos, hlv_str_t *name,
    hlv_str_t *value, u_char *tmp);

/*
 * Whole control frames, head and payload, at p; each returns the end.  A
 * GOAWAY here carries no debug data.
 */
u_char *hlv_http_v2_write_window_update(u_char *p, hlv_uint_t sid,
    size_t window);
u_char *hlv_http_v2_write_rst_stream(u_char *p, hlv_uint_t sid,
    hlv_uint_t status);
u_char *hlv_http_v2_write_goaway(u_char *p, hlv_uint_t last_sid,
    hlv_uint_t status);
u_char *hlv_http_v2_write_ping(u_char *p, hlv_uint_t flags,
    const u_char *opaque);

/* one parameter of a SETTINGS payload */
u_char *hlv_http_v2_write_setting(u_char *p, hlv_uint_t id, uint32_t value);

HLV_C_END


/* the first byte of a whole field from the static table */
static inline u_char
hlv_http_v2_indexed(hlv_uint_t index)
{
    return (u_char) (128 + index);
}

/* the first byte of a field named from the static table, to be indexed */
static inline u_char
hlv_http_v2_inc_indexed(hlv_uint_t index)
{
    return (u_char) (64 + index);
}


static inline uint32_t
hlv_http_v2_parse_length(const u_char *p)
{
    return ((uint32_t) p[0] << 16) | ((uint32_t) p[1] << 8) | p[2];
}

static inline hlv_uint_t
hlv_http_v2_parse_sid(const u_char *p)
{
    return hlv_get_be32(p) & 0x7fffffff;
}

/* the 9-byte frame header; the reserved bit of the stream id is 0 */
static inline u_char *
hlv_http_v2_write_frame_head(u_char *p, size_t length, hlv_uint_t type,
    hlv_uint_t flags, hlv_uint_t sid)
{
    p[0] = (u_char) (length >> 16);
    p[1] = (u_char) (length >> 8);
    p[2] = (u_char) length;
    p[3] = (u_char) type;
    p[4] = (u_char) flags;
    return hlv_put_be32(p + 5, (uint32_t) sid & 0x7fffffff);
}



#endif /* HLV_HTTP_V2_ENCODE_H_INCLUDED_ */
