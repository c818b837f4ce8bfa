/*
 * Declares an asynchronous DNS resolver that reports name, address and SRV lookups through a
 * callback. A caller obtains a context with hlv_resolve_start, passes it to hlv_resolve_name or
 * hlv_resolve_addr, and ends it with the matching done call. Contexts that wait for the same
 * answer are chained on one node, so they can share its query. The nodes sit in the resolver's
 * trees, one for names, one for SRV records and one for each address family, with a resend and an
 * expire queue for each tree.
 */
#ifndef HLV_RESOLVER_H_INCLUDED_
#define HLV_RESOLVER_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_resolver.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* record types */
#define HLV_RESOLVE_A         1
#define HLV_RESOLVE_CNAME     5
#define HLV_RESOLVE_PTR       12
#define HLV_RESOLVE_AAAA      28
#define HLV_RESOLVE_SRV       33
#define HLV_RESOLVE_DNAME     39

/* results of a lookup besides HLV_OK, HLV_ERROR and HLV_AGAIN */
#define HLV_RESOLVE_FORMERR   1
#define HLV_RESOLVE_SERVFAIL  2
#define HLV_RESOLVE_NXDOMAIN  3
#define HLV_RESOLVE_NOTIMP    4
#define HLV_RESOLVE_REFUSED   5
#define HLV_RESOLVE_TIMEDOUT  HLV_ETIMEDOUT

/* what hlv_resolve_start returns for a resolver without name servers */
#define HLV_NO_RESOLVER       ((hlv_resolver_ctx_t *) -1)

#define HLV_RESOLVER_MAX_RECURSION    50

/* one UDP answer; the TCP buffers: a length and the largest message */
#define HLV_RESOLVER_UDP_SIZE   4096
#define HLV_RESOLVER_TCP_RSIZE  (2 + 65535)
#define HLV_RESOLVER_TCP_WSIZE  8192

/* a pending answer's address count */
#define HLV_RESOLVER_PENDING    0xffff


typedef struct hlv_resolver_s  hlv_resolver_t;
typedef struct hlv_resolver_ctx_s  hlv_resolver_ctx_t;

typedef void (*hlv_resolver_handler_pt)(hlv_resolver_ctx_t *ctx);


/* one name server */
typedef struct {
    hlv_connection_t         *udp;
    hlv_connection_t         *tcp;
    struct sockaddr          *sockaddr;
    socklen_t                 socklen;
    hlv_str_t                 server;
    hlv_log_t                 log;
    /* A buffer of HLV_RESOLVER_TCP_RSIZE bytes holds 2 + 65535 = 65537 bytes, so a message of the
       greatest length that the two-byte prefix can state still fits. */
    hlv_buf_t                *read_buf;
    hlv_buf_t                *write_buf;
    hlv_resolver_t           *resolver;
} hlv_resolver_connection_t;


typedef struct {
    struct sockaddr          *sockaddr;
    socklen_t                 socklen;
    hlv_str_t                 name;
    u_short                   priority;
    u_short                   weight;
} hlv_resolver_addr_t;


typedef struct {
    hlv_str_t                 name;
    u_short                   priority;
    u_short                   weight;
    u_short                   port;
} hlv_resolver_srv_t;


/* One target of an SRV answer, with its own ctx, state and address list, so that targets can be
   looked up and can fail independently. */
typedef struct {
    hlv_str_t                 name;
    u_short                   priority;
    u_short                   weight;
    u_short                   port;

    hlv_resolver_ctx_t       *ctx;
    hlv_int_t                 state;

    hlv_uint_t                naddrs;
    hlv_addr_t               *addrs;
} hlv_resolver_srv_name_t;


typedef struct {
    hlv_rbtree_node_t         node;
    /* A node has this single link, so it can be in one queue at a time and must leave a resend
       queue before it enters an expire queue. */
    hlv_queue_t               queue;

    /* the name; for an address node the PTR answer */
    u_char                   *name;

    struct in6_addr           addr6;

    u_short                   nlen;
    u_short                   qlen;

    u_char                   *query;
    u_char                   *query6;

    /* These members overlap, so writing one destroys the others. A single address is stored in
       place, while addrs, cname and srvs are pointers: reading addrs after addr was stored yields
       a meaningless pointer. */
    union {
        in_addr_t             addr;
        in_addr_t            *addrs;
        u_char               *cname;
        hlv_resolver_srv_t   *srvs;
    } u;

    /* The result macros 1 to 5 equal the DNS response codes, which are four bits wide in the
       message header and fit this byte. */
    u_char                    code;
    /* HLV_RESOLVER_PENDING, 0xffff, is the highest value a u_short can hold, so a real count has
       to stay at 65534 or below to be told apart from it. */
    u_short                   naddrs;
    u_short                   nsrvs;
    u_short                   cnlen;

    /* Kept apart from the union above so that a node can hold IPv4 and IPv6 answers at the same
       time. */
    union {
        struct in6_addr       addr6;
        struct in6_addr      *addrs6;
    } u6;

    u_short                   naddrs6;

    time_t                    expire;
    time_t                    valid;
    uint32_t                  ttl;

    unsigned                  tcp:1;
    unsigned                  tcp6:1;

    hlv_uint_t                last_connection;

    hlv_resolver_ctx_t       *waiting;
} hlv_resolver_node_t;


struct hlv_resolver_s {
    /* the resend timer */
    hlv_event_t              *event;
    void                     *dummy;
    hlv_log_t                *log;

    /* -1: read through the event's data, the resolver looks closed */
    hlv_int_t                 ident;

    hlv_array_t               connections;
    hlv_uint_t                last_connection;

    hlv_rbtree_t              name_rbtree;
    hlv_rbtree_node_t         name_sentinel;

    hlv_rbtree_t              srv_rbtree;
    hlv_rbtree_node_t         srv_sentinel;

    hlv_rbtree_t              addr_rbtree;
    hlv_rbtree_node_t         addr_sentinel;

    hlv_queue_t               name_resend_queue;
    hlv_queue_t               srv_resend_queue;
    hlv_queue_t               addr_resend_queue;

    hlv_queue_t               name_expire_queue;
    hlv_queue_t               srv_expire_queue;
    hlv_queue_t               addr_expire_queue;

    unsigned                  ipv4:1;
    unsigned                  ipv6:1;

    hlv_rbtree_t              addr6_rbtree;
    hlv_rbtree_node_t         addr6_sentinel;

    hlv_queue_t               addr6_resend_queue;
    hlv_queue_t               addr6_expire_queue;

    time_t                    resend_timeout;
    time_t                    tcp_timeout;
    time_t                    expire;
    time_t                    valid;

    hlv_uint_t                log_level;
};


struct hlv_resolver_ctx_s {
    /* lookups waiting for one node */
    hlv_resolver_ctx_t       *next;
    hlv_resolver_t           *resolver;
    hlv_resolver_node_t      *node;

    /* -1, as in the resolver */
    hlv_int_t                 ident;

    hlv_int_t                 state;
    hlv_str_t                 name;
    hlv_str_t                 service;

    time_t                    valid;
    hlv_uint_t                naddrs;
    hlv_resolver_addr_t      *addrs;
    hlv_resolver_addr_t       addr;
    struct sockaddr_in        sin;

    hlv_uint_t                count;
    hlv_uint_t                nsrvs;
    hlv_resolver_srv_name_t  *srvs;

    /*
     * called once when the lookup ends, with state set; the addresses
     * belong to the resolver and go when it returns
     */
    hlv_resolver_handler_pt   handler;
    void                     *data;
    hlv_msec_t                timeout;

    unsigned                  quick:1;
    unsigned                  async:1;
    unsigned                  cancelable:1;
    /* Eight bits count to 255, well past HLV_RESOLVER_MAX_RECURSION at 50, so the counter can
       reach the limit without wrapping. */
    unsigned                  recursion:8;

    hlv_event_t              *event;
};


hlv_resolver_t *hlv_resolver_create(hlv_conf_t *cf, hlv_str_t *names,
    hlv_uint_t n);
/* HLV_NO_RESOLVER is not null, so a test for NULL does not catch it; compare with it before any
   field is touched. */
hlv_resolver_ctx_t *hlv_resolve_start(hlv_resolver_t *r,
    hlv_resolver_ctx_t *temp);
hlv_int_t hlv_resolve_name(hlv_resolver_ctx_t *ctx);
void hlv_resolve_name_done(hlv_resolver_ctx_t *ctx);
hlv_int_t hlv_resolve_addr(hlv_resolver_ctx_t *ctx);
void hlv_resolve_addr_done(hlv_resolver_ctx_t *ctx);
const char *hlv_resolver_strerror(hlv_int_t err);

/* one response of n bytes as it came over UDP (tcp 0) or TCP */
void hlv_resolver_process_response(hlv_resolver_t *r, u_char *buf, size_t n,
    hlv_uint_t tcp);

HLV_C_END

#endif /* HLV_RESOLVER_H_INCLUDED_ */
