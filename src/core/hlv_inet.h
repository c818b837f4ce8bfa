/*
 * Declares the address types and helpers for IPv4, IPv6 and Unix domain sockets: text conversion,
 * CIDR matching, URL parsing, host lookup and comparison. hlv_parse_url, hlv_inet_resolve_host and
 * hlv_inet_add_addr share one hlv_url_t, which carries the text pieces, the option bits, the
 * address array and the error text together. The config and core headers must come first, because
 * the types here are built on theirs.
 */
#ifndef HLV_INET_H_INCLUDED_
#define HLV_INET_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_inet.h>"
#include <the build stops at the error above>
#endif

/* the longest texts of an address, without and with a port */
#define HLV_INET_ADDRSTRLEN   (sizeof("255.255.255.255") - 1)
/* Six groups of five characters plus a 15 character dotted IPv4 tail give 45. As with the other
   lengths here, the terminating zero is not counted, so a buffer for a C string needs one byte
   more. */
#define HLV_INET6_ADDRSTRLEN                                                 \
    (sizeof("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255") - 1)
/* Counts the whole of sun_path after the prefix: with a 108 byte sun_path this is 5 + 108 = 113. */
#define HLV_UNIX_ADDRSTRLEN                                                  \
    (sizeof("unix:") - 1 +                                                   \
     sizeof(struct sockaddr_un) - offsetof(struct sockaddr_un, sun_path))
#define HLV_SOCKADDR_STRLEN   HLV_UNIX_ADDRSTRLEN

#define HLV_INET_PORT_ADDRSTRLEN   (HLV_INET_ADDRSTRLEN + sizeof(":65535") - 1)
/* The brackets keep the colon before the port apart from those of the address: 45 + 8 = 53. */
#define HLV_INET6_PORT_ADDRSTRLEN                                            \
    (HLV_INET6_ADDRSTRLEN + sizeof("[]:65535") - 1)

HLV_C_BEGIN

typedef union {
    struct sockaddr           sockaddr;
    struct sockaddr_in        sockaddr_in;
    struct sockaddr_in6       sockaddr_in6;
    struct sockaddr_un        sockaddr_un;
} hlv_sockaddr_t;

/* The storage size of the largest member, not the length of a particular address; that one is kept
   in a socklen field. */
#define HLV_SOCKADDRLEN       sizeof(hlv_sockaddr_t)


typedef struct {
    in_addr_t                 addr;
    in_addr_t                 mask;
} hlv_in_cidr_t;


/* The mask is as wide as the address and is not a prefix length: a /20 has the bytes ff ff f0 and
   then zeros. */
typedef struct {
    struct in6_addr           addr;
    struct in6_addr           mask;
} hlv_in6_cidr_t;


/* The family tells which member of u is valid, so check it before reading either one. */
typedef struct {
    hlv_uint_t                family;
    union {
        hlv_in_cidr_t         in;
        hlv_in6_cidr_t        in6;
    } u;
} hlv_cidr_t;


/* Copying this structure copies only the sockaddr pointer, so both copies then refer to the same
   address. */
typedef struct {
    struct sockaddr          *sockaddr;
    socklen_t                 socklen;
    hlv_str_t                 name;
} hlv_addr_t;


typedef struct {
    hlv_str_t                 url;
    hlv_str_t                 host;
    hlv_str_t                 port_text;
    hlv_str_t                 uri;

    in_port_t                 port;
    in_port_t                 default_port;
    in_port_t                 last_port;
    int                       family;

    /* One-bit fields keep just the lowest bit of what is assigned: storing a mask value of 2 would
       leave 0, so assign 0 or 1. */
    unsigned                  listen:1;
    unsigned                  uri_part:1;
    unsigned                  no_resolve:1;

    unsigned                  no_port:1;
    unsigned                  wildcard:1;

    socklen_t                 socklen;
    hlv_sockaddr_t            sockaddr;

    hlv_addr_t               *addrs;
    hlv_uint_t                naddrs;
    hlv_uint_t                naddrs_alloc;   /* room in addrs */

    const char               *err;
} hlv_url_t;


in_addr_t hlv_inet_addr(u_char *text, size_t len);
hlv_int_t hlv_inet6_addr(u_char *p, size_t len, u_char *addr);
size_t hlv_inet6_ntop(u_char *p, u_char *text, size_t len);
size_t hlv_inet_ntop(int family, void *addr, u_char *text, size_t len);
size_t hlv_sock_ntop(struct sockaddr *sa, socklen_t socklen, u_char *text,
    size_t len, hlv_uint_t port);
hlv_int_t hlv_ptocidr(hlv_str_t *text, hlv_cidr_t *cidr);
hlv_int_t hlv_cidr_match(struct sockaddr *sa, hlv_array_t *cidrs);
hlv_int_t hlv_parse_addr(hlv_pool_t *pool, hlv_addr_t *addr, u_char *text,
    size_t len);
hlv_int_t hlv_parse_addr_port(hlv_pool_t *pool, hlv_addr_t *addr,
    u_char *text, size_t len);
hlv_int_t hlv_parse_url(hlv_pool_t *pool, hlv_url_t *u);
hlv_int_t hlv_inet_resolve_host(hlv_pool_t *pool, hlv_url_t *u);
hlv_int_t hlv_inet_add_addr(hlv_pool_t *pool, hlv_url_t *u,
    struct sockaddr *sockaddr, socklen_t socklen, hlv_uint_t total);
hlv_int_t hlv_cmp_sockaddr(struct sockaddr *sa1, socklen_t slen1,
    struct sockaddr *sa2, socklen_t slen2, hlv_uint_t cmp_port);
in_port_t hlv_inet_get_port(struct sockaddr *sa);
void hlv_inet_set_port(struct sockaddr *sa, in_port_t port);
hlv_uint_t hlv_inet_wildcard(struct sockaddr *sa);

HLV_C_END

#endif /* HLV_INET_H_INCLUDED_ */
