/*
 * Reads the PROXY protocol header at the start of a buffer and builds the text form of one for
 * sending. hlv_proxy_protocol_read() tells the two versions apart by the 12-byte binary signature:
 * a match goes to the version 2 reader, anything else is parsed as text. Either way the addresses
 * and ports are gathered in a structure from the connection's pool, which is attached to
 * c->proxy_protocol only after the whole header has been accepted. The readers return the position
 * just past the header, or NULL on failure. A header without usable addresses is still consumed,
 * and c->proxy_protocol then stays as it was.
 */
#include <hlv_config.h>
#include <hlv_core.h>


/* the fixed part of a version 2 header; all numbers are big-endian */
struct hlv_proxy_protocol_v2_header_t {
    // The structure is laid over received bytes, so it has u_char fields only: no padding and no
    // alignment demand.
    u_char  signature[12];
    // The version is in the high four bits and the command in the low four: 0x21 is version 2,
    // command 1.
    u_char  version_command;
    // The family is in the high four bits and the transport in the low four: 0x21 is family 2
    // (IPv6), transport 1.
    u_char  family_transport;
    // Counts the bytes after this 16-byte part, not the whole header.
    u_char  len[2];
};

struct hlv_proxy_protocol_inet_addrs_t {
    u_char  src_addr[4];
    u_char  dst_addr[4];
    u_char  src_port[2];
    u_char  dst_port[2];
};

struct hlv_proxy_protocol_inet6_addrs_t {
    u_char  src_addr[16];
    u_char  dst_addr[16];
    u_char  src_port[2];
    u_char  dst_port[2];
};

// The header size is used as an offset and the block sizes as minimum lengths, so padding or an
// added field would misplace the addresses or refuse valid blocks.
static_assert(sizeof(hlv_proxy_protocol_v2_header_t) == 16);
static_assert(sizeof(hlv_proxy_protocol_inet_addrs_t) == 12);
static_assert(sizeof(hlv_proxy_protocol_inet6_addrs_t) == 36);


static constexpr u_char  hlv_proxy_protocol_v2_signature[12] = {
    0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a
};

static constexpr u_char  hlv_proxy_protocol_v2_family_inet = 1;
static constexpr u_char  hlv_proxy_protocol_v2_family_inet6 = 2;


static u_char *hlv_proxy_protocol_read_addr(u_char *p, u_char *last,
    hlv_str_t *addr);
static u_char *hlv_proxy_protocol_read_port(u_char *p, u_char *last,
    in_port_t *port, u_char sep);
static u_char *hlv_proxy_protocol_v2_read(hlv_connection_t *c, u_char *buf,
    u_char *last);
template <typename Block>
static hlv_int_t hlv_proxy_protocol_v2_addrs(hlv_pool_t *pool, int family,
    u_char *buf, size_t len, hlv_proxy_protocol_t *pp);
static hlv_int_t hlv_proxy_protocol_v2_addr(hlv_pool_t *pool, int family,
    u_char *addr, hlv_str_t *text);
static void hlv_proxy_protocol_broken(hlv_connection_t *c, u_char *buf,
    u_char *last);


// Works byte by byte, so neither alignment nor the host's byte order matters: 0x01 0xbb gives
// 0x01bb, which is 443.
static inline in_port_t
hlv_proxy_protocol_parse_uint16(const u_char p[2])
{
    return (in_port_t) ((p[0] << 8) | p[1]);
}


u_char *
hlv_proxy_protocol_read(hlv_connection_t *c, u_char *buf, u_char *last)
{
    size_t                 len;
    u_char                *p;
    hlv_proxy_protocol_t  *pp;

    p = buf;
    len = last - buf;

    // The length test keeps the comparison inside the buffer and also promises the version 2
    // reader a complete fixed part, which it does not check again.
    if (len >= sizeof(hlv_proxy_protocol_v2_header_t)
        && hlv_memcmp(p, hlv_proxy_protocol_v2_signature,
                      sizeof(hlv_proxy_protocol_v2_signature)) == 0)
    {
        return hlv_proxy_protocol_v2_read(c, buf, last);
    }

    if (len < 8 || hlv_strncmp(p, "PROXY ", 6) != 0) {
        goto invalid;
    }

    p += 6;
    len -= 6;

    // Everything between UNKNOWN and CRLF is skipped unparsed.
    if (len >= 7 && hlv_strncmp(p, "UNKNOWN", 7) == 0) {

        // The bound keeps p[1] inside the buffer; a lone CR as the last byte does not end the
        // header.
        for (p += 7; p + 1 < last; p++) {
            if (p[0] == CR && p[1] == LF) {
                return p + 2;
            }
        }

        goto invalid;
    }

    // The length test comes first because p[3] and p[4] are read here and five bytes are skipped
    // below.
    if (len < 5 || hlv_strncmp(p, "TCP", 3) != 0
        || (p[3] != '4' && p[3] != '6') || p[4] != ' ')
    {
        goto invalid;
    }

    p += 5;

    pp = hlv_pcalloc_type<hlv_proxy_protocol_t>(c->pool);
    if (pp == NULL) {
        return NULL;
    }

    p = hlv_proxy_protocol_read_addr(p, last, &pp->src_addr);
    if (p == NULL) {
        goto invalid;
    }

    p = hlv_proxy_protocol_read_addr(p, last, &pp->dst_addr);
    if (p == NULL) {
        goto invalid;
    }

    // Each helper returns the position after its separator, so the calls chain. The source port
    // ends with a space, the destination port with the CR of the line end.
    p = hlv_proxy_protocol_read_port(p, last, &pp->src_port, ' ');
    if (p == NULL) {
        goto invalid;
    }

    p = hlv_proxy_protocol_read_port(p, last, &pp->dst_port, CR);
    if (p == NULL) {
        goto invalid;
    }

    // The CR may have been the last byte in the buffer, so the end is tested before the LF is
    // read.
    if (p == last || *p++ != LF) {
        goto invalid;
    }

    // Until now both strings point into the caller's buffer; the copies let them outlive it. The
    // lengths are already right, so only data is replaced.
    pp->src_addr.data = hlv_pstrdup(c->pool, &pp->src_addr);
    pp->dst_addr.data = hlv_pstrdup(c->pool, &pp->dst_addr);

    if (pp->src_addr.data == NULL || pp->dst_addr.data == NULL) {
        return NULL;
    }

    // Attached last, so a failed parse never leaves a half-filled structure on the connection.
    c->proxy_protocol = pp;

    return p;

invalid:

    hlv_proxy_protocol_broken(c, buf, last);

    return NULL;
}


/* on success `addr` points into the buffer; the caller copies it */
static u_char *
hlv_proxy_protocol_read_addr(u_char *p, u_char *last, hlv_str_t *addr)
{
    u_char  ch;

    addr->data = p;

    for ( ;; ) {
        if (p == last) {
            return NULL;
        }

        ch = *p;

        if (ch == ' ') {
            break;
        }

        // The set covers dotted IPv4 and hexadecimal IPv6 text. The check goes character by
        // character and does not look at the address as a whole.
        if (ch != ':' && ch != '.'
            && (ch < 'a' || ch > 'f')
            && (ch < 'A' || ch > 'F')
            && (ch < '0' || ch > '9'))
        {
            return NULL;
        }

        p++;
    }

    addr->len = p - addr->data;

    // Steps over the space, so the result may equal last; both helpers answer that with NULL.
    return p + 1;
}


static u_char *
hlv_proxy_protocol_read_port(u_char *p, u_char *last, in_port_t *port,
    u_char sep)
{
    size_t     len;
    u_char    *end;
    hlv_int_t  n;

    // With p equal to last the searched length is zero, and memchr() finds nothing.
    end = (u_char *) memchr(p, sep, last - p);
    if (end == NULL) {
        return NULL;
    }

    len = end - p;

    n = hlv_atoi(p, len);

    // The range is checked before the cast, since a 16-bit port would turn 65536 into 0.
    if (n < 0 || n > 65535) {
        return NULL;
    }

    *port = (in_port_t) n;

    return end + 1;
}


static u_char *
hlv_proxy_protocol_v2_read(hlv_connection_t *c, u_char *buf, u_char *last)
{
    u_char                            *end;
    size_t                             len;
    hlv_int_t                          rc;
    hlv_uint_t                         version, command, family, transport;
    hlv_proxy_protocol_t              *pp;
    hlv_proxy_protocol_v2_header_t    *header;

    header = (hlv_proxy_protocol_v2_header_t *) buf;

    version = header->version_command >> 4;

    if (version != 2) {
        hlv_log_error(HLV_LOG_ERR, c->log, 0,
                      "unknown PROXY protocol version: %ui", version);
        return NULL;
    }

    len = hlv_proxy_protocol_parse_uint16(header->len);

    // The subtraction cannot wrap, because the caller has seen at least 16 bytes. With 28 bytes in
    // the buffer a len of 12 passes and 13 is refused.
    if ((size_t) (last - buf) - sizeof(hlv_proxy_protocol_v2_header_t) < len)
    {
        hlv_log_error(HLV_LOG_ERR, c->log, 0, "header is too large");
        return NULL;
    }

    buf += sizeof(hlv_proxy_protocol_v2_header_t);
    // The end follows the declared length, not the size of the address block, so whatever comes
    // after the addresses is skipped too.
    end = buf + len;

    command = header->version_command & 0x0f;
    transport = header->family_transport & 0x0f;
    family = header->family_transport >> 4;

    /* LOCAL, a datagram transport or another family: no addresses to keep */
    if (command != 1 || transport != 1
        || (family != hlv_proxy_protocol_v2_family_inet
            && family != hlv_proxy_protocol_v2_family_inet6))
    {
        return end;
    }

    pp = hlv_pcalloc_type<hlv_proxy_protocol_t>(c->pool);
    if (pp == NULL) {
        return NULL;
    }

    if (family == hlv_proxy_protocol_v2_family_inet) {
        rc = hlv_proxy_protocol_v2_addrs<hlv_proxy_protocol_inet_addrs_t>(
                 c->pool, AF_INET, buf, len, pp);

    } else {
        rc = hlv_proxy_protocol_v2_addrs<hlv_proxy_protocol_inet6_addrs_t>(
                 c->pool, AF_INET6, buf, len, pp);
    }

    if (rc != HLV_OK) {
        return NULL;
    }

    c->proxy_protocol = pp;

    return end;
}


/* a block too short for its family is refused without a message */
template <typename Block>
static hlv_int_t
hlv_proxy_protocol_v2_addrs(hlv_pool_t *pool, int family, u_char *buf,
    size_t len, hlv_proxy_protocol_t *pp)
{
    Block  *in;

    // A longer block is accepted: an IPv4 block with len 20 has its first 12 bytes read and the
    // other 8 ignored.
    if (len < sizeof(Block)) {
        return HLV_ERROR;
    }

    in = (Block *) buf;

    if (hlv_proxy_protocol_v2_addr(pool, family, in->src_addr, &pp->src_addr)
        != HLV_OK
        || hlv_proxy_protocol_v2_addr(pool, family, in->dst_addr,
                                      &pp->dst_addr)
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    pp->src_port = hlv_proxy_protocol_parse_uint16(in->src_port);
    pp->dst_port = hlv_proxy_protocol_parse_uint16(in->dst_port);

    return HLV_OK;
}


static hlv_int_t
hlv_proxy_protocol_v2_addr(hlv_pool_t *pool, int family, u_char *addr,
    hlv_str_t *text)
{
    // The text is written straight into pool memory, so unlike in version 1 no later copy is
    // needed.
    text->data = (u_char *) hlv_pnalloc(pool, HLV_SOCKADDR_STRLEN);
    if (text->data == NULL) {
        return HLV_ERROR;
    }

    text->len = hlv_inet_ntop(family, addr, text->data, HLV_SOCKADDR_STRLEN);

    return HLV_OK;
}


/* the whole buffer, quoted and escaped */
static void
hlv_proxy_protocol_broken(hlv_connection_t *c, u_char *buf, u_char *last)
{
    u_char  *p;
    u_char   text[HLV_MAX_ERROR_STR];

    // Tested up front to spare the escaping when the message would not be logged.
    if (c->log->log_level < HLV_LOG_ERR) {
        return;
    }

    p = hlv_escape_log_text(text, text + sizeof(text), buf, last - buf);

    hlv_log_error(HLV_LOG_ERR, c->log, 0, "broken header: \"%*s\"",
                  (size_t) (p - text), text);
}


u_char *
hlv_proxy_protocol_write(hlv_connection_t *c, u_char *buf, u_char *last)
{
    hlv_uint_t  port, lport;

    // One check for the longest header covers the unchecked writes below. A smaller buffer is
    // refused even if this particular header would fit.
    if (last - buf < HLV_PROXY_PROTOCOL_MAX_HEADER) {
        return NULL;
    }

    // Has to succeed before c->local_sockaddr is used as the destination address.
    if (hlv_connection_local_sockaddr(c, NULL, 0) != HLV_OK) {
        return NULL;
    }

    switch (c->sockaddr->sa_family) {

    case AF_INET:
        buf = hlv_cpymem(buf, "PROXY TCP4 ", sizeof("PROXY TCP4 ") - 1);
        break;

    case AF_INET6:
        buf = hlv_cpymem(buf, "PROXY TCP6 ", sizeof("PROXY TCP6 ") - 1);
        break;

    // For other families this line is already the complete header, so no addresses or ports
    // follow.
    default:
        return hlv_cpymem(buf, "PROXY UNKNOWN" CRLF,
                          sizeof("PROXY UNKNOWN" CRLF) - 1);
    }

    buf += hlv_sock_ntop(c->sockaddr, c->socklen, buf, last - buf, 0);

    *buf++ = ' ';

    buf += hlv_sock_ntop(c->local_sockaddr, c->local_socklen, buf, last - buf,
                         0);

    // The ports are kept for the end because the text form puts them after both addresses.
    port = hlv_inet_get_port(c->sockaddr);
    lport = hlv_inet_get_port(c->local_sockaddr);

    return hlv_slprintf(buf, last, " %ui %ui" CRLF, port, lport);
}
