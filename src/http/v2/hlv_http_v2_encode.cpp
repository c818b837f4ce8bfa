/*
 * Serialises HTTP/2 pieces into a caller's buffer: HPACK integers and strings, fields built from
 * them, and whole control frames. Each function takes a write position and returns the one after
 * its last byte, so calls chain. None of them checks for room, which the caller must have measured
 * beforehand.
 */
#include <hlv_http_v2.h>


u_char *
hlv_http_v2_write_int(u_char *pos, hlv_uint_t prefix, hlv_uint_t value)
{
    // Strictly less: a value equal to the prefix fills it and still needs a following byte. With
    // prefix 0x7f over a zero byte, 126 is the single byte 0x7e, while 127 becomes 0x7f 0x00.
    if (value < prefix) {
        *pos++ |= (u_char) value;
        return pos;
    }

    *pos++ |= (u_char) prefix;
    value -= prefix;

    // Seven bits a byte, lowest first, the high bit set on all but the last. For 300 under 0x7f
    // the rest is 173: 173 % 128 + 128 gives 0xad, then 1 remains, so the bytes are 0x7f 0xad
    // 0x01.
    while (value >= 128) {
        *pos++ = (u_char) (value % 128 + 128);
        value /= 128;
    }

    *pos++ = (u_char) value;

    return pos;
}


u_char *
hlv_http_v2_string_encode(u_char *dst, u_char *src, size_t len, u_char *tmp,
    hlv_uint_t lower)
{
    size_t  hlen;

    hlen = hlv_http_huff_encode(src, len, tmp, lower);

    if (hlen > 0) {
        *dst = 0x80;
        dst = hlv_http_v2_write_int(dst, 0x7f, hlen);
        return hlv_cpymem(dst, tmp, hlen);
    }

    *dst = 0;
    dst = hlv_http_v2_write_int(dst, 0x7f, len);

    // Raw text is lower-cased while it is copied; for the coded form the encoder was given the
    // same flag.
    if (lower) {
        hlv_strlow(dst, src, len);
        return dst + len;
    }

    return hlv_cpymem(dst, src, len);
}


u_char *
hlv_http_v2_write_table_size(u_char *pos, size_t size)
{
    *pos = 0x20;
    return hlv_http_v2_write_int(pos, 0x1f, size);
}


u_char *
hlv_http_v2_write_indexed_name(u_char *pos, hlv_uint_t index, u_char *value,
    size_t len, u_char *tmp)
{
    *pos++ = hlv_http_v2_inc_indexed(index);
    return hlv_http_v2_string_encode(pos, value, len, tmp, 0);
}


u_char *
hlv_http_v2_write_literal(u_char *pos, hlv_str_t *name, hlv_str_t *value,
    u_char *tmp)
{
    *pos++ = 0;

    pos = hlv_http_v2_string_encode(pos, name->data, name->len, tmp, 1);
    return hlv_http_v2_string_encode(pos, value->data, value->len, tmp, 0);
}


u_char *
hlv_http_v2_write_window_update(u_char *p, hlv_uint_t sid, size_t window)
{
    p = hlv_http_v2_write_frame_head(p, HLV_HTTP_V2_WINDOW_UPDATE_SIZE,
                                     HLV_HTTP_V2_WINDOW_UPDATE_FRAME,
                                     HLV_HTTP_V2_NO_FLAG, sid);
    return hlv_put_be32(p, (uint32_t) window);
}


u_char *
hlv_http_v2_write_rst_stream(u_char *p, hlv_uint_t sid, hlv_uint_t status)
{
    p = hlv_http_v2_write_frame_head(p, HLV_HTTP_V2_RST_STREAM_SIZE,
                                     HLV_HTTP_V2_RST_STREAM_FRAME,
                                     HLV_HTTP_V2_NO_FLAG, sid);
    return hlv_put_be32(p, (uint32_t) status);
}


u_char *
hlv_http_v2_write_goaway(u_char *p, hlv_uint_t last_sid, hlv_uint_t status)
{
    p = hlv_http_v2_write_frame_head(p, HLV_HTTP_V2_GOAWAY_SIZE,
                                     HLV_HTTP_V2_GOAWAY_FRAME,
                                     HLV_HTTP_V2_NO_FLAG, 0);
    p = hlv_put_be32(p, (uint32_t) last_sid);
    return hlv_put_be32(p, (uint32_t) status);
}


u_char *
hlv_http_v2_write_ping(u_char *p, hlv_uint_t flags, const u_char *opaque)
{
    p = hlv_http_v2_write_frame_head(p, HLV_HTTP_V2_PING_SIZE,
                                     HLV_HTTP_V2_PING_FRAME, flags, 0);
    return hlv_cpymem(p, opaque, HLV_HTTP_V2_PING_SIZE);
}


u_char *
hlv_http_v2_write_setting(u_char *p, hlv_uint_t id, uint32_t value)
{
    p = hlv_put_be16(p, (uint32_t) id);
    return hlv_put_be32(p, value);
}
