#include <hlv_config.h>
#include <hlv_core.h>


static hlv_int_t hlv_parse_unix_domain_url(hlv_pool_t *pool, hlv_url_t *u);
static hlv_int_t hlv_parse_inet_url(hlv_pool_t *pool, hlv_url_t *u);
static hlv_int_t hlv_parse_inet6_url(hlv_pool_t *pool, hlv_url_t *u);
static hlv_int_t hlv_parse_url_port(hlv_url_t *u, u_char *port, u_char *last);
static hlv_int_t hlv_parse_url_uri(hlv_url_t *u, u_char *uri, u_char *last);

static_assert(HLV_INET_ADDRSTRLEN == 15);
static_assert(HLV_INET6_ADDRSTRLEN == 45);
static_assert(HLV_UNIX_ADDRSTRLEN == 113);
static_assert(HLV_INET_PORT_ADDRSTRLEN == 21);
static_assert(HLV_INET6_PORT_ADDRSTRLEN == 53);


in_addr_t
hlv_inet_addr(u_char *text, size_t len)
{
    u_char      *p, c;
    in_addr_t    addr;
    hlv_uint_t   octet, n;

    addr = 0;
    octet = 0;
    n = 0;

    for (p = text; p < text + len; p++) {
        c = *p;

        if (c >= '0' && c <= '9') {
            octet = octet * 10 + (c - '0');

            if (octet > 255) {
                return INADDR_NONE;
            }

            continue;
        }

        if (c == '.') {
            addr = (addr << 8) + octet;
            octet = 0;
            n++;
            continue;
        }

        return INADDR_NONE;
    }

    if (n == 3) {
        addr = (addr << 8) + octet;
        return htonl(addr);
    }

    return INADDR_NONE;
}


hlv_int_t
hlv_inet6_addr(u_char *p, size_t len, u_char *addr)
{
    u_char      c, *last, *group;
    uint16_t    groups[8];
    in_addr_t   quad;
    hlv_uint_t  n, digits, word;
    hlv_int_t   gap;
    bool        ends_in_gap;

    if (len == 0) {
        return HLV_ERROR;
    }

    last = p + len;

    /* so that a text starting with "::" starts right */
    if (*p == ':') {
        p++;
    }

    n = 0;
    gap = -1;
    digits = 0;
    word = 0;
    group = p;
    ends_in_gap = false;

    while (p < last) {
        c = *p++;

        if (c == ':') {
            group = p;

            if (digits) {
                if (n == 8) {
                    return HLV_ERROR;
                }

                groups[n++] = (uint16_t) word;
                digits = 0;
                word = 0;
                ends_in_gap = false;
                continue;
            }

            if (gap >= 0) {
                return HLV_ERROR;
            }

            gap = (hlv_int_t) n;
            ends_in_gap = true;
            continue;
        }

        if (c == '.' && digits) {

            /*
             * an embedded dotted quad ends the text and fills two groups;
             * without a ':' before it the group count cannot come out right
             */

            if (n > 6) {
                return HLV_ERROR;
            }

            quad = hlv_inet_addr(group, last - group);
            if (quad == INADDR_NONE) {
                return HLV_ERROR;
            }

            quad = ntohl(quad);
            groups[n++] = (uint16_t) (quad >> 16);
            groups[n++] = (uint16_t) (quad & 0xffff);
            goto done;
        }

        if (++digits > 4) {
            return HLV_ERROR;
        }

        if (c >= '0' && c <= '9') {
            word = word * 16 + (c - '0');
            continue;
        }

        c = (u_char) (c | 0x20);

        if (c >= 'a' && c <= 'f') {
            word = word * 16 + (c - 'a') + 10;
            continue;
        }

        return HLV_ERROR;
    }

    if (digits) {
        if (n == 8) {
            return HLV_ERROR;
        }

        groups[n++] = (uint16_t) word;

    } else if (!ends_in_gap) {
        /* a single ':' separates nothing from the end */
        return HLV_ERROR;
    }

done:

    if (gap < 0) {
        if (n != 8) {
            return HLV_ERROR;
        }

    } else {
        if (n >= 8) {
            return HLV_ERROR;
        }

        /* the groups after the double colon go to the end, zeros between */

        hlv_uint_t  tail = n - gap;

        for (hlv_uint_t i = 0; i < tail; i++) {
            groups[7 - i] = groups[n - 1 - i];
        }

        for (hlv_uint_t i = gap; i < 8 - tail; i++) {
            groups[i] = 0;
        }
    }

    for (n = 0; n < 8; n++) {
        *addr++ = (u_char) (groups[n] >> 8);
        *addr++ = (u_char) (groups[n] & 0xff);
    }

    return HLV_OK;
}


size_t
hlv_inet6_ntop(u_char *p, u_char *text, size_t len)
{
    u_char      *dst;
    size_t       max, n;
    hlv_uint_t   i, zero, last;

    if (len < HLV_INET6_ADDRSTRLEN) {
        return 0;
    }

    /* the longest run of zero groups, at least two of them, first wins */

    zero = (hlv_uint_t) -1;
    last = (hlv_uint_t) -1;
    max = 1;
    n = 0;

    for (i = 0; i < 16; i += 2) {

        if (p[i] || p[i + 1]) {

            if (max < n) {
                zero = last;
                max = n;
            }

            n = 0;
            continue;
        }

        if (n++ == 0) {
            last = i;
        }
    }

    if (max < n) {
        zero = last;
        max = n;
    }

    dst = text;
    n = 16;

    if (zero == 0) {

        if ((max == 5 && p[10] == 0xff && p[11] == 0xff)
            || (max == 6)
            || (max == 7 && p[14] != 0 && p[15] != 1))
        {
            /* an IPv4 tail */
            n = 12;
        }

        *dst++ = ':';
    }

    for (i = 0; i < n; i += 2) {

        if (i == zero) {
            *dst++ = ':';
            i += (max - 1) * 2;
            continue;
        }

        dst = hlv_sprintf(dst, "%xd", p[i] * 256 + p[i + 1]);

        if (i < 14) {
            *dst++ = ':';
        }
    }

    if (n == 12) {
        dst = hlv_sprintf(dst, "%ud.%ud.%ud.%ud", p[12], p[13], p[14], p[15]);
    }

    return dst - text;
}


size_t
hlv_inet_ntop(int family, void *addr, u_char *text, size_t len)
{
    u_char  *p;

    switch (family) {

    case AF_INET:
        p = (u_char *) addr;

        return hlv_snprintf(text, len, "%ud.%ud.%ud.%ud",
                            p[0], p[1], p[2], p[3])
               - text;

    case AF_INET6:
        return hlv_inet6_ntop((u_char *) addr, text, len);

    default:
        return 0;
    }
}


size_t
hlv_sock_ntop(struct sockaddr *sa, socklen_t socklen, u_char *text,
    size_t len, hlv_uint_t port)
{
    u_char               *p;
    size_t                n;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;
    struct sockaddr_un   *saun;

    switch (sa->sa_family) {

    case AF_INET:
        sin = (struct sockaddr_in *) sa;

        n = hlv_inet_ntop(AF_INET, &sin->sin_addr, text, len);

        if (port) {
            n = hlv_slprintf(text + n, text + len, ":%d",
                             ntohs(sin->sin_port))
                - text;
        }

        return n;

    case AF_INET6:
        sin6 = (struct sockaddr_in6 *) sa;

        n = 0;

        if (port) {
            if (len == 0) {
                return 0;
            }

            text[n++] = '[';
        }

        n += hlv_inet6_ntop(sin6->sin6_addr.s6_addr, &text[n], len - n);

        if (port) {
            n = hlv_slprintf(&text[n], text + len, "]:%d",
                             ntohs(sin6->sin6_port))
                - text;
        }

        return n;

    case AF_UNIX:
        saun = (struct sockaddr_un *) sa;

        if (socklen <= (socklen_t) offsetof(struct sockaddr_un, sun_path)) {
            p = hlv_snprintf(text, len, "unix:%Z");

        } else {
            n = socklen - offsetof(struct sockaddr_un, sun_path);
            n = hlv_strnlen((u_char *) saun->sun_path,
                            hlv_min(n, sizeof(saun->sun_path)));
            p = hlv_snprintf(text, len, "unix:%*s%Z", n, saun->sun_path);
        }

        /* the terminating NUL is not counted */
        return (p > text) ? (size_t) (p - text - 1) : 0;

    default:
        return 0;
    }
}


hlv_int_t
hlv_ptocidr(hlv_str_t *text, hlv_cidr_t *cidr)
{
    u_char      *addr, *mask, *last, *a, *m;
    size_t       len;
    hlv_int_t    shift, rc;
    hlv_uint_t   i, s;

    addr = text->data;
    last = addr + text->len;

    mask = hlv_strlchr(addr, last, '/');
    len = (mask ? mask : last) - addr;

    cidr->u.in.addr = hlv_inet_addr(addr, len);

    if (cidr->u.in.addr != INADDR_NONE) {
        cidr->family = AF_INET;

        if (mask == NULL) {
            cidr->u.in.mask = 0xffffffff;
            return HLV_OK;
        }

    } else if (hlv_inet6_addr(addr, len, cidr->u.in6.addr.s6_addr) == HLV_OK) {
        cidr->family = AF_INET6;

        if (mask == NULL) {
            hlv_memset(cidr->u.in6.mask.s6_addr, 0xff, 16);
            return HLV_OK;
        }

    } else {
        return HLV_ERROR;
    }

    mask++;

    shift = hlv_atoi(mask, last - mask);
    if (shift == HLV_ERROR) {
        return HLV_ERROR;
    }

    rc = HLV_OK;

    if (cidr->family == AF_INET6) {
        if (shift > 128) {
            return HLV_ERROR;
        }

        a = cidr->u.in6.addr.s6_addr;
        m = cidr->u.in6.mask.s6_addr;
        s = (hlv_uint_t) shift;

        for (i = 0; i < 16; i++) {
            m[i] = (s >= 8) ? 0xff : (u_char) (0xff << (8 - s));
            s = (s >= 8) ? s - 8 : 0;

            if (a[i] & ~m[i]) {
                a[i] &= m[i];
                rc = HLV_DONE;
            }
        }

        return rc;
    }

    if (shift > 32) {
        return HLV_ERROR;
    }

    cidr->u.in.mask = shift ? htonl((uint32_t) (0xffffffffu << (32 - shift)))
                            : 0;

    if (cidr->u.in.addr != (cidr->u.in.addr & cidr->u.in.mask)) {
        cidr->u.in.addr &= cidr->u.in.mask;
        rc = HLV_DONE;
    }

    return rc;
}


hlv_int_t
hlv_cidr_match(struct sockaddr *sa, hlv_array_t *cidrs)
{
    u_char               *p;
    in_addr_t             inaddr;
    hlv_uint_t            family, i, n;
    hlv_cidr_t           *cidr;
    struct sockaddr_in6  *sin6;

    p = NULL;
    inaddr = 0;
    family = sa->sa_family;

    if (family == AF_INET) {
        inaddr = ((struct sockaddr_in *) sa)->sin_addr.s_addr;

    } else if (family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) sa;
        p = sin6->sin6_addr.s6_addr;

        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            /* ::ffff:a.b.c.d is matched as a.b.c.d */
            family = AF_INET;
            hlv_memcpy(&inaddr, &p[12], 4);
        }
    }

    cidr = hlv_array_elts<hlv_cidr_t>(cidrs);

    for (i = 0; i < cidrs->nelts; i++) {

        if (cidr[i].family != family) {
            continue;
        }

        switch (family) {

        case AF_INET6:
            for (n = 0; n < 16; n++) {
                if ((p[n] & cidr[i].u.in6.mask.s6_addr[n])
                    != cidr[i].u.in6.addr.s6_addr[n])
                {
                    break;
                }
            }

            if (n == 16) {
                return HLV_OK;
            }

            break;

        case AF_UNIX:
            return HLV_OK;

        default: /* AF_INET */
            if ((inaddr & cidr[i].u.in.mask) == cidr[i].u.in.addr) {
                return HLV_OK;
            }

            break;
        }
    }

    return HLV_DECLINED;
}


hlv_int_t
hlv_parse_addr(hlv_pool_t *pool, hlv_addr_t *addr, u_char *text, size_t len)
{
    in_addr_t             inaddr;
    hlv_uint_t            family;
    struct in6_addr       inaddr6;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    /* the memzero only keeps compilers from warning */
    hlv_memzero(&inaddr6, sizeof(struct in6_addr));

    inaddr = hlv_inet_addr(text, len);

    if (inaddr != INADDR_NONE) {
        family = AF_INET;
        len = sizeof(struct sockaddr_in);

    } else if (hlv_inet6_addr(text, len, inaddr6.s6_addr) == HLV_OK) {
        family = AF_INET6;
        len = sizeof(struct sockaddr_in6);

    } else {
        return HLV_DECLINED;
    }

    addr->sockaddr = (struct sockaddr *) hlv_pcalloc(pool, len);
    if (addr->sockaddr == NULL) {
        return HLV_ERROR;
    }

    addr->sockaddr->sa_family = (sa_family_t) family;
    addr->socklen = len;

    if (family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) addr->sockaddr;
        hlv_memcpy(sin6->sin6_addr.s6_addr, inaddr6.s6_addr, 16);

    } else {
        sin = (struct sockaddr_in *) addr->sockaddr;
        sin->sin_addr.s_addr = inaddr;
    }

    return HLV_OK;
}


hlv_int_t
hlv_parse_addr_port(hlv_pool_t *pool, hlv_addr_t *addr, u_char *text,
    size_t len)
{
    u_char     *p, *last, *begin, *end;
    hlv_int_t   rc, port;

    rc = hlv_parse_addr(pool, addr, text, len);

    if (rc != HLV_DECLINED) {
        return rc;
    }

    last = text + len;

    if (len && *text == '[') {
        p = hlv_strlchr(text, last, ']');

        if (p == NULL || p == last - 1 || p[1] != ':') {
            return HLV_DECLINED;
        }

        begin = text + 1;
        end = p;
        p++;

    } else {
        p = hlv_strlchr(text, last, ':');

        if (p == NULL) {
            return HLV_DECLINED;
        }

        begin = text;
        end = p;
    }

    /* p is at the ':' before the port */

    p++;

    port = hlv_atoi(p, last - p);
    if (port < 1 || port > 65535) {
        return HLV_DECLINED;
    }

    rc = hlv_parse_addr(pool, addr, begin, end - begin);

    if (rc != HLV_OK) {
        return rc;
    }

    hlv_inet_set_port(addr->sockaddr, (in_port_t) port);

    return HLV_OK;
}


hlv_int_t
hlv_parse_url(hlv_pool_t *pool, hlv_url_t *u)
{
    u_char  *p;
    size_t   len;

    p = u->url.data;
    len = u->url.len;

    if (len >= 5 && hlv_strncasecmp(p, (u_char *) "unix:", 5) == 0) {
        return hlv_parse_unix_domain_url(pool, u);
    }

    if (len && p[0] == '[') {
        return hlv_parse_inet6_url(pool, u);
    }

    return hlv_parse_inet_url(pool, u);
}


static hlv_int_t
hlv_parse_unix_domain_url(hlv_pool_t *pool, hlv_url_t *u)
{
    u_char              *path, *uri, *last;
    size_t               len;
    struct sockaddr_un  *saun;

    len = u->url.len - 5;
    path = u->url.data + 5;
    last = path + len;

    if (u->uri_part) {
        uri = hlv_strlchr(path, last, ':');

        if (uri) {
            len = uri - path;
            uri++;
            u->uri.len = last - uri;
            u->uri.data = uri;
        }
    }

    if (len == 0) {
        u->err = "no path in the unix domain socket";
        return HLV_ERROR;
    }

    u->host.len = len;
    u->host.data = path;

    /* the path and its NUL must fit the path field */

    if (len + 1 > sizeof(saun->sun_path)) {
        u->err = "too long path in the unix domain socket";
        return HLV_ERROR;
    }

    u->socklen = sizeof(struct sockaddr_un);
    saun = &u->sockaddr.sockaddr_un;
    hlv_memzero(saun, sizeof(struct sockaddr_un));
    saun->sun_family = AF_UNIX;
    hlv_memcpy(saun->sun_path, path, len);

    u->family = AF_UNIX;

    u->addrs = hlv_pcalloc_type<hlv_addr_t>(pool);
    if (u->addrs == NULL) {
        return HLV_ERROR;
    }

    saun = hlv_pcalloc_type<struct sockaddr_un>(pool);
    if (saun == NULL) {
        return HLV_ERROR;
    }

    u->naddrs = 1;
    u->naddrs_alloc = 1;

    saun->sun_family = AF_UNIX;
    hlv_memcpy(saun->sun_path, path, len);

    u->addrs[0].sockaddr = (struct sockaddr *) saun;
    u->addrs[0].socklen = sizeof(struct sockaddr_un);
    u->addrs[0].name.len = len + 5;
    u->addrs[0].name.data = u->url.data;

    return HLV_OK;
}


static hlv_int_t
hlv_parse_inet_url(hlv_pool_t *pool, hlv_url_t *u)
{
    u_char              *host, *port, *last, *uri, *args, *dash;
    size_t               len;
    hlv_int_t            n;
    struct sockaddr_in  *sin;

    u->socklen = sizeof(struct sockaddr_in);
    sin = &u->sockaddr.sockaddr_in;
    sin->sin_family = AF_INET;

    u->family = AF_INET;

    host = u->url.data;

    last = host + u->url.len;

    port = hlv_strlchr(host, last, ':');

    uri = hlv_strlchr(host, last, '/');

    args = hlv_strlchr(host, last, '?');

    if (args) {
        if (uri == NULL || args < uri) {
            uri = args;
        }
    }

    if (uri) {
        if (hlv_parse_url_uri(u, uri, last) != HLV_OK) {
            return HLV_ERROR;
        }

        last = uri;

        if (uri < port) {
            port = NULL;
        }
    }

    if (port) {
        port++;

        if (hlv_parse_url_port(u, port, last) != HLV_OK) {
            return HLV_ERROR;
        }

        sin->sin_port = htons(u->port);

        last = port - 1;

    } else {
        if (uri == NULL && u->listen) {

            /* the text may be a port alone, or a range */

            len = last - host;

            dash = hlv_strlchr(host, last, '-');

            if (dash) {
                dash++;

                n = hlv_atoi(dash, last - dash);

                if (n == HLV_ERROR) {
                    goto no_port;
                }

                if (n < 1 || n > 65535) {
                    u->err = "invalid port";

                } else {
                    u->last_port = (in_port_t) n;
                }

                len = dash - host - 1;
            }

            n = hlv_atoi(host, len);

            if (n != HLV_ERROR) {

                if (u->err) {
                    return HLV_ERROR;
                }

                if (n < 1 || n > 65535) {
                    u->err = "invalid port";
                    return HLV_ERROR;
                }

                if (u->last_port && n > u->last_port) {
                    u->err = "invalid port range";
                    return HLV_ERROR;
                }

                u->port = (in_port_t) n;
                sin->sin_port = htons((in_port_t) n);
                sin->sin_addr.s_addr = INADDR_ANY;

                u->port_text.len = last - host;
                u->port_text.data = host;

                u->wildcard = 1;

                return hlv_inet_add_addr(pool, u, &u->sockaddr.sockaddr,
                                         u->socklen, 1);
            }
        }

    no_port:

        u->err = NULL;
        u->no_port = 1;
        u->port = u->default_port;
        sin->sin_port = htons(u->default_port);
        u->last_port = 0;
    }

    len = last - host;

    if (len == 0) {
        u->err = "no host";
        return HLV_ERROR;
    }

    u->host.len = len;
    u->host.data = host;

    if (u->listen && len == 1 && *host == '*') {
        sin->sin_addr.s_addr = INADDR_ANY;
        u->wildcard = 1;
        return hlv_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
    }

    sin->sin_addr.s_addr = hlv_inet_addr(host, len);

    if (sin->sin_addr.s_addr != INADDR_NONE) {

        if (sin->sin_addr.s_addr == INADDR_ANY) {
            u->wildcard = 1;
        }

        return hlv_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
    }

    if (u->no_resolve) {
        return HLV_OK;
    }

    if (hlv_inet_resolve_host(pool, u) != HLV_OK) {
        return HLV_ERROR;
    }

    u->family = u->addrs[0].sockaddr->sa_family;
    u->socklen = u->addrs[0].socklen;
    hlv_memcpy(&u->sockaddr, u->addrs[0].sockaddr, u->addrs[0].socklen);
    u->wildcard = hlv_inet_wildcard(&u->sockaddr.sockaddr);

    return HLV_OK;
}


static hlv_int_t
hlv_parse_inet6_url(hlv_pool_t *pool, hlv_url_t *u)
{
    u_char               *p, *host, *port, *last, *uri;
    size_t                len;
    struct sockaddr_in6  *sin6;

    u->socklen = sizeof(struct sockaddr_in6);
    sin6 = &u->sockaddr.sockaddr_in6;
    sin6->sin6_family = AF_INET6;

    host = u->url.data + 1;

    last = u->url.data + u->url.len;

    p = hlv_strlchr(host, last, ']');

    if (p == NULL) {
        u->err = "invalid host";
        return HLV_ERROR;
    }

    port = p + 1;

    uri = hlv_strlchr(port, last, '/');

    if (uri) {
        if (hlv_parse_url_uri(u, uri, last) != HLV_OK) {
            return HLV_ERROR;
        }

        last = uri;
    }

    if (port < last) {
        if (*port != ':') {
            u->err = "invalid host";
            return HLV_ERROR;
        }

        port++;

        if (hlv_parse_url_port(u, port, last) != HLV_OK) {
            return HLV_ERROR;
        }

        sin6->sin6_port = htons(u->port);

    } else {
        u->no_port = 1;
        u->port = u->default_port;
        sin6->sin6_port = htons(u->default_port);
    }

    len = p - host;

    if (len == 0) {
        u->err = "no host";
        return HLV_ERROR;
    }

    /* the host keeps its brackets */
    u->host.len = len + 2;
    u->host.data = host - 1;

    if (hlv_inet6_addr(host, len, sin6->sin6_addr.s6_addr) != HLV_OK) {
        u->err = "invalid IPv6 address";
        return HLV_ERROR;
    }

    if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) {
        u->wildcard = 1;
    }

    u->family = AF_INET6;

    return hlv_inet_add_addr(pool, u, &u->sockaddr.sockaddr, u->socklen, 1);
}


/* a URI after the address: only where the caller asked for one */

static hlv_int_t
hlv_parse_url_uri(hlv_url_t *u, u_char *uri, u_char *last)
{
    if (u->listen || !u->uri_part) {
        u->err = "invalid host";
        return HLV_ERROR;
    }

    u->uri.len = last - uri;
    u->uri.data = uri;

    return HLV_OK;
}


/* a port, and under listen a range "first-last", up to last */

static hlv_int_t
hlv_parse_url_port(hlv_url_t *u, u_char *port, u_char *last)
{
    u_char     *dash;
    size_t      len;
    hlv_int_t   n, ln;

    ln = 0;
    dash = u->listen ? hlv_strlchr(port, last, '-') : NULL;

    if (dash) {
        dash++;

        ln = hlv_atoi(dash, last - dash);

        if (ln < 1 || ln > 65535) {
            u->err = "invalid port";
            return HLV_ERROR;
        }

        u->last_port = (in_port_t) ln;

        len = dash - port - 1;

    } else {
        len = last - port;
    }

    n = hlv_atoi(port, len);

    if (n < 1 || n > 65535) {
        u->err = "invalid port";
        return HLV_ERROR;
    }

    if (ln && n > ln) {
        u->err = "invalid port range";
        return HLV_ERROR;
    }

    u->port = (in_port_t) n;

    u->port_text.len = last - port;
    u->port_text.data = port;

    return HLV_OK;
}


hlv_int_t
hlv_inet_resolve_host(hlv_pool_t *pool, hlv_url_t *u)
{
    u_char           *host;
    hlv_uint_t        n;
    struct addrinfo   hints, *res, *rp;

    host = (u_char *) hlv_alloc(u->host.len + 1, pool->log);
    if (host == NULL) {
        return HLV_ERROR;
    }

    (void) hlv_cpystrn(host, u->host.data, u->host.len + 1);

    hlv_memzero(&hints, sizeof(struct addrinfo));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;

    if (getaddrinfo((char *) host, NULL, &hints, &res) != 0) {
        u->err = "host not found";
        hlv_free(host);
        return HLV_ERROR;
    }

    hlv_free(host);

    for (n = 0, rp = res; rp != NULL; rp = rp->ai_next) {

        if (rp->ai_family == AF_INET || rp->ai_family == AF_INET6) {
            n++;
        }
    }

    if (n == 0) {
        u->err = "host not found";
        goto failed;
    }

    for (rp = res; rp != NULL; rp = rp->ai_next) {

        if (rp->ai_family != AF_INET && rp->ai_family != AF_INET6) {
            continue;
        }

        if (hlv_inet_add_addr(pool, u, rp->ai_addr, rp->ai_addrlen, n)
            != HLV_OK)
        {
            goto failed;
        }
    }

    freeaddrinfo(res);
    return HLV_OK;

failed:

    freeaddrinfo(res);
    return HLV_ERROR;
}


hlv_int_t
hlv_inet_add_addr(hlv_pool_t *pool, hlv_url_t *u, struct sockaddr *sockaddr,
    socklen_t socklen, hlv_uint_t total)
{
    u_char           *p;
    size_t            len;
    hlv_uint_t        i, n, nports;
    hlv_addr_t       *addr;
    struct sockaddr  *sa;

    nports = u->last_port ? u->last_port - u->port + 1 : 1;

    /* room for the total announced, or more once a later call needs it */

    if (u->addrs == NULL || u->naddrs + nports > u->naddrs_alloc) {
        n = hlv_max(u->naddrs + total * nports, 2 * u->naddrs_alloc);

        addr = hlv_palloc_type<hlv_addr_t>(pool, n);
        if (addr == NULL) {
            return HLV_ERROR;
        }

        if (u->naddrs) {
            hlv_memcpy(addr, u->addrs, u->naddrs * sizeof(hlv_addr_t));
        }

        u->addrs = addr;
        u->naddrs_alloc = n;
    }

    for (i = 0; i < nports; i++) {
        sa = (struct sockaddr *) hlv_pcalloc(pool, socklen);
        if (sa == NULL) {
            return HLV_ERROR;
        }

        hlv_memcpy(sa, sockaddr, socklen);

        hlv_inet_set_port(sa, (in_port_t) (u->port + i));

        len = (sa->sa_family == AF_INET6) ? HLV_INET6_PORT_ADDRSTRLEN
                                          : HLV_INET_PORT_ADDRSTRLEN;

        p = hlv_pnalloc_type<u_char>(pool, len);
        if (p == NULL) {
            return HLV_ERROR;
        }

        len = hlv_sock_ntop(sa, socklen, p, len, 1);

        addr = &u->addrs[u->naddrs++];

        addr->sockaddr = sa;
        addr->socklen = socklen;

        addr->name.len = len;
        addr->name.data = p;
    }

    return HLV_OK;
}


hlv_int_t
hlv_cmp_sockaddr(struct sockaddr *sa1, socklen_t slen1,
    struct sockaddr *sa2, socklen_t slen2, hlv_uint_t cmp_port)
{
    size_t                len;
    struct sockaddr_in   *sin1, *sin2;
    struct sockaddr_in6  *sin61, *sin62;
    struct sockaddr_un   *saun1, *saun2;

    if (sa1->sa_family != sa2->sa_family) {
        return HLV_DECLINED;
    }

    switch (sa1->sa_family) {

    case AF_INET6:
        sin61 = (struct sockaddr_in6 *) sa1;
        sin62 = (struct sockaddr_in6 *) sa2;

        if (cmp_port && sin61->sin6_port != sin62->sin6_port) {
            return HLV_DECLINED;
        }

        if (hlv_memcmp(&sin61->sin6_addr, &sin62->sin6_addr, 16) != 0) {
            return HLV_DECLINED;
        }

        break;

    case AF_UNIX:
        saun1 = (struct sockaddr_un *) sa1;
        saun2 = (struct sockaddr_un *) sa2;

        len = hlv_min(slen1, slen2);
        len = (len > offsetof(struct sockaddr_un, sun_path))
              ? len - offsetof(struct sockaddr_un, sun_path) : 0;

        if (len > sizeof(saun1->sun_path)) {
            len = sizeof(saun1->sun_path);
        }

        if (hlv_memcmp(&saun1->sun_path, &saun2->sun_path, len) != 0) {
            return HLV_DECLINED;
        }

        break;

    default: /* AF_INET */

        sin1 = (struct sockaddr_in *) sa1;
        sin2 = (struct sockaddr_in *) sa2;

        if (cmp_port && sin1->sin_port != sin2->sin_port) {
            return HLV_DECLINED;
        }

        if (sin1->sin_addr.s_addr != sin2->sin_addr.s_addr) {
            return HLV_DECLINED;
        }

        break;
    }

    return HLV_OK;
}


in_port_t
hlv_inet_get_port(struct sockaddr *sa)
{
    switch (sa->sa_family) {

    case AF_INET6:
        return ntohs(((struct sockaddr_in6 *) sa)->sin6_port);

    case AF_UNIX:
        return 0;

    default: /* AF_INET */
        return ntohs(((struct sockaddr_in *) sa)->sin_port);
    }
}


void
hlv_inet_set_port(struct sockaddr *sa, in_port_t port)
{
    switch (sa->sa_family) {

    case AF_INET6:
        ((struct sockaddr_in6 *) sa)->sin6_port = htons(port);
        break;

    case AF_UNIX:
        break;

    default: /* AF_INET */
        ((struct sockaddr_in *) sa)->sin_port = htons(port);
        break;
    }
}


hlv_uint_t
hlv_inet_wildcard(struct sockaddr *sa)
{
    switch (sa->sa_family) {

    case AF_INET:
        return ((struct sockaddr_in *) sa)->sin_addr.s_addr == INADDR_ANY;

    case AF_INET6:
        return IN6_IS_ADDR_UNSPECIFIED(
                   &((struct sockaddr_in6 *) sa)->sin6_addr) ? 1 : 0;

    default:
        return 0;
    }
}
