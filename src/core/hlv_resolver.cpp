/*
 * Resolves names, services and addresses over DNS without blocking, and caches the answers. A
 * lookup context is attached to a node in one of four trees, and the node owns the query, the
 * answer and the list of waiting contexts. Unanswered nodes sit in resend queues served by one
 * timer, answered ones in expire queues. A response is matched to its node by name or address and
 * by ident, and then ends the waiting contexts through their handlers. Callers use
 * hlv_resolve_start, a resolve function and the matching done function, which frees the context.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_event_connect.h>
#include <hlv_resolver.h>

#include <sys/random.h>
#include <openssl/rand.h>


/* the wire records: every number big-endian, byte by byte */

typedef struct {
    u_char  ident_hi;
    u_char  ident_lo;
    u_char  flags_hi;
    u_char  flags_lo;
    u_char  nqs_hi;
    u_char  nqs_lo;
    u_char  nan_hi;
    u_char  nan_lo;
    u_char  nns_hi;
    u_char  nns_lo;
    u_char  nar_hi;
    u_char  nar_lo;
} hlv_resolver_hdr_t;


typedef struct {
    u_char  type_hi;
    u_char  type_lo;
    u_char  class_hi;
    u_char  class_lo;
} hlv_resolver_qs_t;


typedef struct {
    u_char  type_hi;
    u_char  type_lo;
    u_char  class_hi;
    u_char  class_lo;
    u_char  ttl[4];
    u_char  len_hi;
    u_char  len_lo;
} hlv_resolver_an_t;


static_assert(sizeof(hlv_resolver_hdr_t) == 12, "DNS header");
static_assert(sizeof(hlv_resolver_qs_t) == 4, "DNS question tail");
static_assert(sizeof(hlv_resolver_an_t) == 10, "DNS record header");
static_assert(sizeof(hlv_sockaddr_t) == 112, "one exported address");
// r->event and ctx->event carry these structures as their data. With ident at the offset of fd and
// set to -1, code that takes event data for a connection reads a closed descriptor; moving a field
// would break that silently, hence the checks.
static_assert(offsetof(hlv_resolver_t, ident)
              == offsetof(hlv_connection_t, fd), "resolver looks closed");
static_assert(offsetof(hlv_resolver_ctx_t, ident)
              == offsetof(hlv_connection_t, fd), "lookup looks closed");

#define HLV_RESOLVE_IN   1

/* the largest names and labels a name server reads as such */
#define HLV_RESOLVER_MAX_NAME   255
#define HLV_RESOLVER_MAX_LABEL  63

// Evaluates p twice, so the argument must have no side effects. The bytes 0x01 0x02 give 258.
#define hlv_resolver_get16(p)  ((hlv_uint_t) ((p)[0] << 8) + (p)[1])


static hlv_int_t hlv_resolve_name_locked(hlv_resolver_t *r,
    hlv_resolver_ctx_t *ctx, hlv_str_t *name);
static hlv_resolver_node_t *hlv_resolver_lookup_name(hlv_resolver_t *r,
    hlv_str_t *name, uint32_t hash);
static hlv_resolver_node_t *hlv_resolver_lookup_srv(hlv_resolver_t *r,
    hlv_str_t *name, uint32_t hash);
static hlv_resolver_node_t *hlv_resolver_lookup_addr(hlv_resolver_t *r,
    in_addr_t addr);
static hlv_resolver_node_t *hlv_resolver_lookup_addr6(hlv_resolver_t *r,
    struct in6_addr *addr, uint32_t hash);
static void hlv_resolver_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel);
static void hlv_resolver_rbtree_insert_addr6_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel);
static void hlv_resolver_resolve_srv_names(hlv_resolver_ctx_t *ctx,
    hlv_resolver_node_t *rn);
static void hlv_resolver_srv_names_handler(hlv_resolver_ctx_t *cctx);
static void hlv_resolver_report_srv(hlv_resolver_t *r,
    hlv_resolver_ctx_t *ctx);
static hlv_int_t hlv_resolver_cmp_srvs(const void *one, const void *two);
static hlv_resolver_addr_t *hlv_resolver_export(hlv_resolver_t *r,
    hlv_resolver_node_t *rn, hlv_uint_t rotate);
static void hlv_resolver_expire(hlv_resolver_t *r, hlv_rbtree_t *tree,
    hlv_queue_t *queue);
static time_t hlv_resolver_resend(hlv_resolver_t *r, hlv_rbtree_t *tree,
    hlv_queue_t *queue);
static void hlv_resolver_resend_handler(hlv_event_t *ev);
static hlv_uint_t hlv_resolver_resend_empty(hlv_resolver_t *r);
static hlv_int_t hlv_resolver_set_timeout(hlv_resolver_t *r,
    hlv_resolver_ctx_t *ctx);
static void hlv_resolver_timeout_handler(hlv_event_t *ev);
static void hlv_resolver_free_node(hlv_resolver_t *r,
    hlv_resolver_node_t *rn);
static void hlv_resolver_cleanup(void *data);
static void hlv_resolver_cleanup_tree(hlv_resolver_t *r, hlv_rbtree_t *tree);
static u_char *hlv_resolver_log_error(hlv_log_t *log, u_char *buf,
    size_t len);

static hlv_int_t hlv_resolver_send_query(hlv_resolver_t *r,
    hlv_resolver_node_t *rn);
static hlv_int_t hlv_resolver_send_udp_query(hlv_resolver_t *r,
    hlv_resolver_connection_t *rec, u_char *query, u_short qlen);
static hlv_int_t hlv_resolver_send_tcp_query(hlv_resolver_t *r,
    hlv_resolver_connection_t *rec, u_char *query, u_short qlen);
static hlv_int_t hlv_udp_connect(hlv_resolver_connection_t *rec);
static hlv_int_t hlv_tcp_connect(hlv_resolver_connection_t *rec);
static void hlv_resolver_udp_read(hlv_event_t *rev);
static void hlv_resolver_tcp_read(hlv_event_t *rev);
static void hlv_resolver_tcp_write(hlv_event_t *wev);
static void hlv_resolver_process_a(hlv_resolver_t *r, u_char *buf, size_t n,
    hlv_uint_t ident, hlv_uint_t code, hlv_uint_t qtype, hlv_uint_t nan,
    hlv_uint_t trunc, size_t ans);
static void hlv_resolver_process_srv(hlv_resolver_t *r, u_char *buf,
    size_t n, hlv_uint_t ident, hlv_uint_t code, hlv_uint_t nan,
    hlv_uint_t trunc, size_t ans);
static void hlv_resolver_process_ptr(hlv_resolver_t *r, u_char *buf,
    size_t n, hlv_uint_t ident, hlv_uint_t code, hlv_uint_t nan, size_t ans);
static hlv_int_t hlv_resolver_copy(hlv_resolver_t *r, hlv_str_t *name,
    u_char *buf, u_char *src, u_char *last);
static hlv_int_t hlv_resolver_create_name_query(hlv_resolver_t *r,
    hlv_resolver_node_t *rn, hlv_str_t *name);
static hlv_int_t hlv_resolver_create_srv_query(hlv_resolver_t *r,
    hlv_resolver_node_t *rn, hlv_str_t *name);
static hlv_int_t hlv_resolver_create_addr_query(hlv_resolver_t *r,
    hlv_resolver_node_t *rn, hlv_resolver_addr_t *addr);


static void *
hlv_resolver_alloc(hlv_resolver_t *r, size_t size)
{
    return hlv_alloc(size, r->log);
}


static void *
hlv_resolver_calloc(hlv_resolver_t *r, size_t size)
{
    return hlv_calloc(size, r->log);
}


// Returns heap memory that the caller frees, with no NUL added. Size 0 also gets a real block, so
// NULL means failure and nothing else.
static u_char *
hlv_resolver_dup(hlv_resolver_t *r, const void *src, size_t size)
{
    u_char  *dst;

    /* an empty name (the root: a PTR or SRV target ".") has no bytes */

    dst = (u_char *) hlv_resolver_alloc(r, size ? size : 1);
    if (dst == NULL) {
        return NULL;
    }

    if (size) {
        hlv_memcpy(dst, src, size);
    }

    return dst;
}


template <typename T>
static inline T *
hlv_resolver_calloc_type(hlv_resolver_t *r, size_t n = 1)
{
    return static_cast<T *>(hlv_resolver_calloc(r, n * sizeof(T)));
}


/* the validity of a failure: the valid= setting or ten seconds */
static time_t
hlv_resolver_failure_valid(hlv_resolver_t *r)
{
    // The time only goes to the caller, in ctx->valid. hlv_resolver_negative drops the node, so a
    // failure is not cached here.
    return hlv_time() + (r->valid ? r->valid : 10);
}


/* the next name server of a round robin over n of them */
static void
hlv_resolver_next_server(hlv_uint_t *index, hlv_uint_t n)
{
    // The index must be below n on entry. With n = 3 it runs 0, 1, 2, 0; with n = 1 it stays 0.
    if (++*index == n) {
        *index = 0;
    }
}


/*
 * Query idents come from the system's random source: an ident an
 * off-path sender can guess lets it forge answers.
 */
static u_short
hlv_resolver_ident(hlv_resolver_t *r)
{
    // One pool serves all resolvers of the process and is used from its end: 64 bytes make 32
    // idents, the first from pool[62] and pool[63].
    static u_char     pool[64];
    static size_t     left;
    static hlv_pid_t  owner;

    if (left < 2 || owner != hlv_pid) {

        /* a forked process draws its own */

        if (getrandom(pool, sizeof(pool), 0) != (ssize_t) sizeof(pool)) {
            hlv_log_error(HLV_LOG_ALERT, r->log, hlv_errno,
                          "getrandom() failed");

            // The second source is tried when the first one fails or returns fewer bytes than
            // asked for.
            if (RAND_bytes(pool, sizeof(pool)) != 1) {
                hlv_log_error(HLV_LOG_ALERT, r->log, 0,
                              "RAND_bytes() failed");
            }
        }

        left = sizeof(pool);
        owner = hlv_pid;
    }

    left -= 2;

    return (u_short) ((pool[left] << 8) | pool[left + 1]);
}


// Accepts exactly "on" and "off". For other text *flag is left alone, so the caller must not use
// it after HLV_ERROR.
static hlv_int_t
hlv_resolver_flag(hlv_str_t *value, unsigned *flag)
{
    if (value->len == 2 && hlv_strncmp(value->data, "on", 2) == 0) {
        *flag = 1;
        return HLV_OK;
    }

    if (value->len == 3 && hlv_strncmp(value->data, "off", 3) == 0) {
        *flag = 0;
        return HLV_OK;
    }

    return HLV_ERROR;
}


/* the value of a parameter named prefix, or false */
static bool
hlv_resolver_param(hlv_str_t *name, const char *prefix, hlv_str_t *value)
{
    // value points into name and is not a copy: "valid=30s" with the prefix "valid=" gives "30s".
    // Without a match value is left untouched.
    size_t  len = hlv_strlen(prefix);

    if (name->len < len || hlv_strncmp(name->data, prefix, len) != 0) {
        return false;
    }

    value->len = name->len - len;
    value->data = name->data + len;

    return true;
}


// Builds a resolver from the arguments of a directive: valid=, ipv4= and ipv6= are settings,
// whatever else is there is parsed as a name server. One argument can add several entries to
// r->connections, one for each address it parses to. No socket is opened here; that happens with
// the first query to a server.
hlv_resolver_t *
hlv_resolver_create(hlv_conf_t *cf, hlv_str_t *names, hlv_uint_t n)
{
    unsigned                    flag;
    hlv_str_t                   s;
    hlv_url_t                   u;
    hlv_uint_t                  i, j;
    hlv_resolver_t             *r;
    hlv_pool_cleanup_t         *cln;
    hlv_resolver_connection_t  *rec;

    r = hlv_pcalloc_type<hlv_resolver_t>(cf->pool);
    if (r == NULL) {
        return NULL;
    }

    r->event = hlv_pcalloc_type<hlv_event_t>(cf->pool);
    if (r->event == NULL) {
        return NULL;
    }

    // r->event has to exist before the cleanup is registered, because hlv_resolver_cleanup reads
    // its timer_set without a check.
    cln = hlv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = hlv_resolver_cleanup;
    cln->data = r;

    r->ipv4 = 1;
    r->ipv6 = 1;

    // The name and SRV trees order by hash and then by text, as two names may share a hash. In the
    // IPv4 tree the key is the whole address, so the plain insert will do. The IPv6 tree squeezes
    // 16 bytes into a hash and needs a comparison of its own for equal keys.
    hlv_rbtree_init(&r->name_rbtree, &r->name_sentinel,
                    hlv_resolver_rbtree_insert_value);
    hlv_rbtree_init(&r->srv_rbtree, &r->srv_sentinel,
                    hlv_resolver_rbtree_insert_value);
    hlv_rbtree_init(&r->addr_rbtree, &r->addr_sentinel,
                    hlv_rbtree_insert_value);
    hlv_rbtree_init(&r->addr6_rbtree, &r->addr6_sentinel,
                    hlv_resolver_rbtree_insert_addr6_value);

    // The resend and expire queues take nodes at the head, and the period added to the current
    // time is the same for the whole queue, so the node at the tail is the one due first.
    hlv_queue_init(&r->name_resend_queue);
    hlv_queue_init(&r->srv_resend_queue);
    hlv_queue_init(&r->addr_resend_queue);
    hlv_queue_init(&r->addr6_resend_queue);

    hlv_queue_init(&r->name_expire_queue);
    hlv_queue_init(&r->srv_expire_queue);
    hlv_queue_init(&r->addr_expire_queue);
    hlv_queue_init(&r->addr6_expire_queue);

    r->event->handler = hlv_resolver_resend_handler;
    r->event->data = r;
    r->event->log = &cf->cycle->new_log;
    r->event->cancelable = 1;
    r->ident = -1;

    // In seconds: a query is repeated after 5, a TCP connection is closed 5 after its last send,
    // and a cached node may go after 30 without use. valid 0 means that the TTL of the answer
    // counts.
    r->resend_timeout = 5;
    r->tcp_timeout = 5;
    r->expire = 30;
    r->valid = 0;

    r->log = &cf->cycle->new_log;
    r->log_level = HLV_LOG_ERR;

    // n includes the settings, so it is only a first guess at the size; 1 stands in when there are
    // no arguments.
    if (hlv_array_init(&r->connections, cf->pool, n ? n : 1,
                       sizeof(hlv_resolver_connection_t))
        != HLV_OK)
    {
        return NULL;
    }

    for (i = 0; i < n; i++) {

        if (hlv_resolver_param(&names[i], "valid=", &s)) {
            r->valid = hlv_parse_time(&s, 1);

            if (r->valid == (time_t) HLV_ERROR) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid parameter: %V", &names[i]);
                return NULL;
            }

            continue;
        }

        if (hlv_resolver_param(&names[i], "ipv4=", &s)) {
            if (hlv_resolver_flag(&s, &flag) != HLV_OK) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid parameter: %V", &names[i]);
                return NULL;
            }

            r->ipv4 = flag;
            continue;
        }

        if (hlv_resolver_param(&names[i], "ipv6=", &s)) {
            if (hlv_resolver_flag(&s, &flag) != HLV_OK) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid parameter: %V", &names[i]);
                return NULL;
            }

            r->ipv6 = flag;
            continue;
        }

        hlv_memzero(&u, sizeof(hlv_url_t));

        u.url = names[i];
        u.default_port = 53;

        if (hlv_parse_url(cf->pool, &u) != HLV_OK) {
            if (u.err) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "%s in resolver \"%V\"",
                                   u.err, &u.url);
            }

            return NULL;
        }

        rec = (hlv_resolver_connection_t *)
                  hlv_array_push_n(&r->connections, u.naddrs);
        if (rec == NULL) {
            return NULL;
        }

        // A zeroed entry has no sockets, no buffers and no log handler, which is how the sending
        // functions know that they must create them.
        hlv_memzero(rec, u.naddrs * sizeof(hlv_resolver_connection_t));

        for (j = 0; j < u.naddrs; j++) {
            rec[j].sockaddr = u.addrs[j].sockaddr;
            rec[j].socklen = u.addrs[j].socklen;
            rec[j].server = u.addrs[j].name;
            rec[j].resolver = r;
        }
    }

    if (!r->ipv4 && !r->ipv6) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"ipv4\" and \"ipv6\" cannot both be \"off\"");
        return NULL;
    }

    // Settings without a server are an error. No arguments at all give a resolver with no servers,
    // for which hlv_resolve_start still answers literal IPv4 addresses and returns HLV_NO_RESOLVER
    // for the rest.
    if (n && r->connections.nelts == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "no name servers defined");
        return NULL;
    }

    return r;
}


// Frees the nodes with their waiting contexts first, then stops the timer and closes the sockets.
// The TCP buffers come from the heap and outlive single connections, so they are freed here and
// not where a connection is closed.
static void
hlv_resolver_cleanup(void *data)
{
    hlv_uint_t                  i;
    hlv_resolver_t             *r;
    hlv_resolver_connection_t  *rec;

    r = (hlv_resolver_t *) data;

    hlv_resolver_cleanup_tree(r, &r->name_rbtree);
    hlv_resolver_cleanup_tree(r, &r->srv_rbtree);
    hlv_resolver_cleanup_tree(r, &r->addr_rbtree);
    hlv_resolver_cleanup_tree(r, &r->addr6_rbtree);

    if (r->event->timer_set) {
        hlv_del_timer(r->event);
    }

    rec = (hlv_resolver_connection_t *) r->connections.elts;

    for (i = 0; i < r->connections.nelts; i++) {
        if (rec[i].udp) {
            hlv_close_connection(rec[i].udp);
        }

        if (rec[i].tcp) {
            hlv_close_connection(rec[i].tcp);
        }

        if (rec[i].read_buf) {
            hlv_free(rec[i].read_buf->start);
            hlv_free(rec[i].read_buf);
        }

        if (rec[i].write_buf) {
            hlv_free(rec[i].write_buf->start);
            hlv_free(rec[i].write_buf);
        }
    }
}


// The timer has to be deleted before its event is freed. A context without an event is left as it
// is, and clearing the pointer makes a second call harmless.
static void
hlv_resolver_free_ctx_event(hlv_resolver_ctx_t *ctx)
{
    if (ctx->event) {
        if (ctx->event->timer_set) {
            hlv_del_timer(ctx->event);
        }

        hlv_free(ctx->event);
        ctx->event = NULL;
    }
}


// Empties a tree without calling handlers: contexts that still wait are freed unanswered.
static void
hlv_resolver_cleanup_tree(hlv_resolver_t *r, hlv_rbtree_t *tree)
{
    hlv_resolver_ctx_t   *ctx, *next;
    hlv_resolver_node_t  *rn;

    while (tree->root != tree->sentinel) {

        rn = (hlv_resolver_node_t *) hlv_rbtree_min(tree->root,
                                                    tree->sentinel);

        // A node in the tree is linked into a resend or an expire queue as well, and has to leave
        // both before its memory goes.
        hlv_queue_remove(&rn->queue);

        for (ctx = rn->waiting; ctx; ctx = next) {
            next = ctx->next;

            hlv_resolver_free_ctx_event(ctx);
            hlv_free(ctx);
        }

        hlv_rbtree_delete(tree, &rn->node);

        hlv_resolver_free_node(r, rn);
    }
}


// Returns a context for the caller to fill in, HLV_NO_RESOLVER without name servers, or NULL
// without memory. If the name in temp is a literal IPv4 address, the answer is put into temp
// itself and nothing is allocated: quick makes hlv_resolve_name call the handler at once and
// hlv_resolve_name_done return without freeing. This test comes first, so literals need no name
// server.
hlv_resolver_ctx_t *
hlv_resolve_start(hlv_resolver_t *r, hlv_resolver_ctx_t *temp)
{
    in_addr_t            addr;
    hlv_resolver_ctx_t  *ctx;

    if (temp) {
        addr = hlv_inet_addr(temp->name.data, temp->name.len);

        if (addr != INADDR_NONE) {
            temp->resolver = r;
            temp->state = HLV_OK;
            temp->naddrs = 1;
            temp->addrs = &temp->addr;
            temp->addr.sockaddr = (struct sockaddr *) &temp->sin;
            temp->addr.socklen = sizeof(struct sockaddr_in);
            hlv_memzero(&temp->sin, sizeof(struct sockaddr_in));
            temp->sin.sin_family = AF_INET;
            temp->sin.sin_addr.s_addr = addr;
            temp->quick = 1;

            return temp;
        }
    }

    if (r->connections.nelts == 0) {
        return HLV_NO_RESOLVER;
    }

    ctx = hlv_resolver_calloc_type<hlv_resolver_ctx_t>(r);

    if (ctx) {
        ctx->resolver = r;
    }

    return ctx;
}


// Starts a lookup whose result arrives through ctx->handler. With a cached answer the handler runs
// before this function returns and may already have freed ctx, so the caller must not touch ctx
// after HLV_OK without knowing that. On HLV_ERROR ctx has been freed here and must not be passed
// to hlv_resolve_name_done.
hlv_int_t
hlv_resolve_name(hlv_resolver_ctx_t *ctx)
{
    size_t           slen;
    hlv_int_t        rc;
    hlv_str_t        name;
    hlv_resolver_t  *r;

    r = ctx->resolver;

    // "example.com." and "example.com" thus share one cached node. A lone "." becomes empty and
    // ends as not found.
    if (ctx->name.len > 0 && ctx->name.data[ctx->name.len - 1] == '.') {
        ctx->name.len--;
    }

    if (ctx->quick) {
        ctx->handler(ctx);
        return HLV_OK;
    }

    if (ctx->service.len) {
        slen = ctx->service.len;

        // A service without a dot gets the TCP form: "http" with "example.com" becomes
        // "_http._tcp.example.com", which is 4 + 6 + 1 + 11 = 22 bytes. One with a dot, such as
        // "_sip._udp", is used as given.
        if (hlv_strlchr(ctx->service.data,
                        ctx->service.data + ctx->service.len, '.')
            == NULL)
        {
            slen += sizeof("_._tcp") - 1;
        }

        name.len = slen + 1 + ctx->name.len;

        name.data = (u_char *) hlv_resolver_alloc(r, name.len);
        if (name.data == NULL) {
            goto failed;
        }

        if (slen == ctx->service.len) {
            hlv_sprintf(name.data, "%V.%V", &ctx->service, &ctx->name);

        } else {
            hlv_sprintf(name.data, "_%V._tcp.%V", &ctx->service, &ctx->name);
        }

        rc = hlv_resolve_name_locked(r, ctx, &name);

        // A new node keeps its own copy of the name, so the composed one is not needed after the
        // call.
        hlv_free(name.data);

    } else {
        rc = hlv_resolve_name_locked(r, ctx, &ctx->name);
    }

    // HLV_AGAIN says that the context now waits on a node; to the caller both results are success.
    if (rc == HLV_OK || rc == HLV_AGAIN) {
        return HLV_OK;
    }

failed:

    hlv_resolver_free_ctx_event(ctx);
    hlv_free(ctx);

    return HLV_ERROR;
}


/* the one IPv4 address of a node, kept inside the context */
static void
hlv_resolver_set_single(hlv_resolver_ctx_t *ctx, in_addr_t addr)
{
    // The pointers refer to fields of the context itself, so there is nothing to free and the
    // address lasts as long as the context.
    ctx->addrs = &ctx->addr;
    ctx->addr.sockaddr = (struct sockaddr *) &ctx->sin;
    ctx->addr.socklen = sizeof(struct sockaddr_in);
    hlv_memzero(&ctx->sin, sizeof(struct sockaddr_in));
    ctx->sin.sin_family = AF_INET;
    ctx->sin.sin_addr.s_addr = addr;
}


// HLV_RESOLVER_PENDING marks a family with no answer yet and is not a number, so it counts as
// none. An SRV node keeps this mark in naddrs even after its answer and relies on being counted as
// 0 here.
static hlv_uint_t
hlv_resolver_count(u_short n)
{
    return n == HLV_RESOLVER_PENDING ? 0 : n;
}


/*
 * Ends the lookups waiting for rn, after the chain from ctx to last when
 * one is given, with the node's addresses: exactly one IPv4 address stays
 * inside each context, more are exported.  Nothing changes on failure.
 */
static hlv_int_t
hlv_resolver_deliver(hlv_resolver_t *r, hlv_resolver_node_t *rn,
    hlv_resolver_ctx_t *ctx, hlv_resolver_ctx_t *last, hlv_uint_t rotate)
{
    hlv_uint_t            naddrs, naddrs6;
    hlv_resolver_ctx_t   *next;
    hlv_resolver_addr_t  *addrs;

    naddrs = hlv_resolver_count(rn->naddrs);
    naddrs6 = hlv_resolver_count(rn->naddrs6);

    if (naddrs == 1 && naddrs6 == 0) {
        addrs = NULL;

    } else {
        // Exported once for all the contexts, and before the waiting list is touched, so that a
        // failed allocation leaves the list as it was.
        addrs = hlv_resolver_export(r, rn, rotate);
        if (addrs == NULL) {
            return HLV_ERROR;
        }
    }

    // The given chain goes in front of the node's own waiters, so one pass ends both.
    if (last) {
        last->next = rn->waiting;

    } else {
        ctx = rn->waiting;
    }

    // Emptied before the handlers run: a handler may look the same name up again and must not find
    // contexts here that are about to be freed.
    rn->waiting = NULL;

    for ( /* void */ ; ctx; ctx = next) {
        ctx->state = HLV_OK;
        ctx->valid = rn->valid;
        ctx->naddrs = naddrs + naddrs6;

        if (addrs == NULL) {
            hlv_resolver_set_single(ctx, rn->u.addr);

        } else {
            ctx->addrs = addrs;
        }

        // The handler may call hlv_resolve_name_done, which frees ctx, so the link is read first.
        next = ctx->next;

        ctx->handler(ctx);
    }

    // addrs[0] points to the start of the one block that holds the sockaddrs. Both blocks go as
    // soon as the handlers have returned, so a handler that needs an address later has to copy it.
    if (addrs) {
        hlv_free(addrs->sockaddr);
        hlv_free(addrs);
    }

    return HLV_OK;
}


/* ends every lookup of a chain with a failure code */
static void
hlv_resolver_fail_all(hlv_resolver_t *r, hlv_resolver_ctx_t *ctx,
    hlv_int_t code)
{
    hlv_resolver_ctx_t  *next;

    for ( /* void */ ; ctx; ctx = next) {
        ctx->state = code;
        ctx->valid = hlv_resolver_failure_valid(r);

        next = ctx->next;

        ctx->handler(ctx);
    }
}


/* every context of a chain waits for rn */
static void
hlv_resolver_wait(hlv_resolver_ctx_t *ctx, hlv_resolver_node_t *rn)
{
    // node is the list that hlv_resolver_unlink searches later, and async records that the answer
    // did not come straight from the cache.
    for ( /* void */ ; ctx; ctx = ctx->next) {
        ctx->state = HLV_AGAIN;
        ctx->async = 1;
        ctx->node = rn;
    }
}


/* the answer of a node, gone before the node is asked again or freed */
static void
hlv_resolver_free_answer(hlv_resolver_node_t *rn)
{
    hlv_uint_t  i;

    // query6 either points into the block of query or equals it, so one call frees both.
    if (rn->query) {
        hlv_free(rn->query);
        rn->query = NULL;
        rn->query6 = NULL;
    }

    // The counts cnlen, naddrs and nsrvs tell which member of u holds heap memory. Each is set to
    // 0 once that memory is gone, so a second call frees nothing twice.
    if (rn->cnlen) {
        hlv_free(rn->u.cname);
        rn->cnlen = 0;
    }

    // A single address is stored in the node itself. The pending mark has to be excluded by name,
    // as no array exists yet behind it.
    if (rn->naddrs > 1 && rn->naddrs != HLV_RESOLVER_PENDING) {
        hlv_free(rn->u.addrs);
    }

    if (rn->naddrs6 > 1 && rn->naddrs6 != HLV_RESOLVER_PENDING) {
        hlv_free(rn->u6.addrs6);
    }

    rn->naddrs = 0;
    rn->naddrs6 = 0;

    if (rn->nsrvs) {
        for (i = 0; i < rn->nsrvs; i++) {
            if (rn->u.srvs[i].name.data) {
                hlv_free(rn->u.srvs[i].name.data);
            }
        }

        hlv_free(rn->u.srvs);
        rn->nsrvs = 0;
    }
}


/* a name that cannot be asked for is not found; valid stays as it is */
static void
hlv_resolver_end_malformed(hlv_resolver_ctx_t *ctx)
{
    hlv_resolver_ctx_t  *next;

    // Takes a whole chain, since the malformed name can be the target of a CNAME that several
    // lookups follow. ctx must not be NULL.
    do {
        ctx->state = HLV_RESOLVE_NXDOMAIN;
        next = ctx->next;

        ctx->handler(ctx);

        ctx = next;
    } while (ctx);
}


// Looks name up in the cache, then ends ctx from there, joins a query in flight or sends a new
// one. Returns HLV_OK when the cache or a malformed name settled it, HLV_AGAIN when ctx now waits
// on a node, and HLV_ERROR when ctx is still the caller's to free. After a CNAME ctx can be a
// chain linked by next, and it is treated as one lookup.
static hlv_int_t
hlv_resolve_name_locked(hlv_resolver_t *r, hlv_resolver_ctx_t *ctx,
    hlv_str_t *name)
{
    uint32_t              hash;
    hlv_int_t             rc;
    hlv_str_t             cname;
    hlv_queue_t          *resend_queue, *expire_queue;
    hlv_rbtree_t         *tree;
    hlv_resolver_ctx_t   *next, *last;
    hlv_resolver_node_t  *rn;

    if (name->len == 0) {

        /* nothing to ask: "." alone, or a CNAME to the root */

        hlv_resolver_end_malformed(ctx);
        return HLV_OK;
    }

    // Lowered in place, so the caller's own buffer changes. hlv_resolver_copy lowers the names of
    // responses in the same way; otherwise the hashes of question and answer would differ.
    hlv_strlow(name->data, name->data, name->len);

    hash = hlv_crc32_short(name->data, name->len);

    // SRV nodes have a tree of their own, as the same text can be asked for both as a service and
    // as a host.
    if (ctx->service.len) {
        rn = hlv_resolver_lookup_srv(r, name, hash);

        tree = &r->srv_rbtree;
        resend_queue = &r->srv_resend_queue;
        expire_queue = &r->srv_expire_queue;

    } else {
        rn = hlv_resolver_lookup_name(r, name, hash);

        tree = &r->name_rbtree;
        resend_queue = &r->name_resend_queue;
        expire_queue = &r->name_expire_queue;
    }

    if (rn) {

        /* after a CNAME ctx may be a chain */

        for (last = ctx; last->next; last = last->next) { /* void */ }

        // valid is 0 while a query is out, so a node without an answer fails this test and goes on
        // to the branch that joins the query.
        if (rn->valid >= hlv_time()) {

            hlv_queue_remove(&rn->queue);

            // Each use prolongs the stay in the cache but not the validity: a node in steady use
            // still goes stale when valid has passed.
            rn->expire = hlv_time() + r->expire;

            hlv_queue_insert_head(expire_queue, &rn->queue);

            if (hlv_resolver_count(rn->naddrs)
                + hlv_resolver_count(rn->naddrs6))
            {
                // Cached addresses are handed out from a random starting point, so successive
                // lookups spread over them; a fresh answer is passed on in the order it came.
                return hlv_resolver_deliver(r, rn, ctx, last, 1);
            }

            if (rn->nsrvs) {
                last->next = rn->waiting;
                rn->waiting = NULL;

                // The call can end and free the context, so the link is read first.
                do {
                    next = ctx->next;
                    hlv_resolver_resolve_srv_names(ctx, rn);
                    ctx = next;
                } while (ctx);

                return HLV_OK;
            }

            /* a cached CNAME */

            if (ctx->recursion++ < HLV_RESOLVER_MAX_RECURSION) {
                // The target is looked up in turn, for the whole chain at once. recursion counts
                // the steps in the first context and puts an end to CNAMEs that lead in a circle.
                cname.len = rn->cnlen;
                cname.data = rn->u.cname;

                return hlv_resolve_name_locked(r, ctx, &cname);
            }

            last->next = rn->waiting;
            rn->waiting = NULL;

            hlv_resolver_fail_all(r, ctx, HLV_RESOLVE_NXDOMAIN);

            return HLV_OK;
        }

        if (rn->waiting) {

            /* a query is in flight: join it */

            if (hlv_resolver_set_timeout(r, ctx) != HLV_OK) {
                return HLV_ERROR;
            }

            last->next = rn->waiting;
            rn->waiting = ctx;

            hlv_resolver_wait(ctx, rn);

            return HLV_AGAIN;
        }

        /* a stale node is asked again in place */

        hlv_queue_remove(&rn->queue);

        // The node has left its queue by now, and it goes back into one only after the last step
        // that can fail. That is why the failed branch below deletes it from the tree alone.
        hlv_resolver_free_answer(rn);

    } else {

        rn = hlv_resolver_calloc_type<hlv_resolver_node_t>(r);
        if (rn == NULL) {
            return HLV_ERROR;
        }

        rn->name = hlv_resolver_dup(r, name->data, name->len);
        if (rn->name == NULL) {
            hlv_free(rn);
            return HLV_ERROR;
        }

        // The key and the name have to be in place before the insert, which compares by them.
        rn->node.key = hash;
        rn->nlen = (u_short) name->len;
        rn->query = NULL;
        rn->query6 = NULL;

        hlv_rbtree_insert(tree, &rn->node);
    }

    if (ctx->service.len) {
        rc = hlv_resolver_create_srv_query(r, rn, name);

    } else {
        rc = hlv_resolver_create_name_query(r, rn, name);
    }

    if (rc == HLV_ERROR) {
        goto failed;
    }

    // HLV_DECLINED is about the name, for example one with an empty label: it cannot be put into a
    // query, so the lookup ends as not found. HLV_ERROR above means a lack of memory.
    if (rc == HLV_DECLINED) {
        hlv_rbtree_delete(tree, &rn->node);

        hlv_resolver_free_node(r, rn);

        hlv_resolver_end_malformed(ctx);

        return HLV_OK;
    }

    // Successive new queries start at different name servers. The node keeps its own position,
    // which is advanced when the query is repeated.
    rn->last_connection = r->last_connection;
    hlv_resolver_next_server(&r->last_connection, r->connections.nelts);

    // hlv_resolver_send_query sends what is marked as pending, so these marks decide which queries
    // go out.
    if (ctx->service.len) {

        /* an SRV query is sent whatever ipv4= says */

        rn->naddrs = HLV_RESOLVER_PENDING;
        rn->naddrs6 = 0;

    } else {
        rn->naddrs = r->ipv4 ? HLV_RESOLVER_PENDING : 0;
        rn->naddrs6 = r->ipv6 ? HLV_RESOLVER_PENDING : 0;
    }

    rn->tcp = 0;
    rn->tcp6 = 0;
    rn->nsrvs = 0;

    if (hlv_resolver_send_query(r, rn) != HLV_OK) {

        /* once more at once, on the next name server */

        hlv_resolver_next_server(&rn->last_connection, r->connections.nelts);

        (void) hlv_resolver_send_query(r, rn);
    }

    // A query that could not be sent is no failure yet, as the resend timer will try again. This
    // step can fail, so it comes before the resend timer is started and the node is queued: the
    // failed branch undoes neither.
    if (hlv_resolver_set_timeout(r, ctx) != HLV_OK) {
        goto failed;
    }

    // One timer serves the four resend queues and is already running if one of them holds a node.
    // The test therefore has to come before this node is inserted.
    if (hlv_resolver_resend_empty(r)) {
        hlv_add_timer(r->event, (hlv_msec_t) (r->resend_timeout * 1000));
    }

    rn->expire = hlv_time() + r->resend_timeout;

    hlv_queue_insert_head(resend_queue, &rn->queue);

    rn->code = 0;
    rn->cnlen = 0;
    rn->valid = 0;
    // The largest value, so that the first answer lowers it: with 300 for A and 60 for AAAA the
    // node ends up with 60.
    rn->ttl = HLV_MAX_UINT32_VALUE;
    rn->waiting = ctx;

    hlv_resolver_wait(ctx, rn);

    return HLV_AGAIN;

failed:

    hlv_rbtree_delete(tree, &rn->node);

    hlv_resolver_free_node(r, rn);

    return HLV_ERROR;
}


/* takes ctx off the waiting list of its node; false if it is not there */
static bool
hlv_resolver_unlink(hlv_resolver_ctx_t *ctx)
{
    hlv_resolver_ctx_t  **p, *w;

    if (ctx->node == NULL) {
        return false;
    }

    // p is the address of the link that leads to w, so the head of the list and its middle are
    // unlinked in the same way.
    for (p = &ctx->node->waiting, w = *p; w; p = &w->next, w = *p) {
        if (w == ctx) {
            *p = w->next;
            return true;
        }
    }

    return false;
}


/* the last steps of ending a lookup */
static void
hlv_resolver_free_ctx(hlv_resolver_t *r, hlv_resolver_ctx_t *ctx)
{
    hlv_resolver_free_ctx_event(ctx);
    hlv_free(ctx);

    // With no node left to resend, the shared timer has nothing to do; the next query that goes
    // out starts it again.
    if (r->event->timer_set && hlv_resolver_resend_empty(r)) {
        hlv_del_timer(r->event);
    }
}


// Ends a lookup and frees ctx, either from its handler or to cancel it while it still waits.
// Lookups of SRV targets that are not finished are cancelled by a recursive call, and the
// addresses and names collected so far are freed. A quick context belongs to the caller and is
// left alone.
void
hlv_resolve_name_done(hlv_resolver_ctx_t *ctx)
{
    hlv_uint_t                i;
    hlv_resolver_t           *r;
    hlv_resolver_srv_name_t  *srv;

    if (ctx->quick) {
        return;
    }

    r = ctx->resolver;

    if (ctx->event && ctx->event->timer_set) {
        hlv_del_timer(ctx->event);
    }

    if (ctx->nsrvs) {
        for (i = 0; i < ctx->nsrvs; i++) {
            srv = &ctx->srvs[i];

            // Set only while this target is being looked up; hlv_resolver_srv_names_handler clears
            // it when the answer is in.
            if (srv->ctx) {
                hlv_resolve_name_done(srv->ctx);
            }

            if (srv->addrs) {
                hlv_free(srv->addrs->sockaddr);
                hlv_free(srv->addrs);
            }

            if (srv->name.data) {
                hlv_free(srv->name.data);
            }
        }

        hlv_free(ctx->srvs);
    }

    // A lookup without an answer is still on its node's list and would be called after being
    // freed. The node itself stays, and its answer can still be cached. node is NULL when the
    // context is between two nodes, as while a CNAME is followed.
    if ((ctx->state == HLV_AGAIN || ctx->state == HLV_RESOLVE_TIMEDOUT)
        && ctx->node && !hlv_resolver_unlink(ctx))
    {
        hlv_log_error(HLV_LOG_ALERT, r->log, 0,
                      "could not cancel %V resolving", &ctx->name);
    }

    // The expire queues have no timer, so old entries are cleared when lookups end.
    if (ctx->service.len) {
        hlv_resolver_expire(r, &r->srv_rbtree, &r->srv_expire_queue);

    } else {
        hlv_resolver_expire(r, &r->name_rbtree, &r->name_expire_queue);
    }

    hlv_resolver_free_ctx(r, ctx);
}


// Finds the name for ctx->addr with a PTR query, through the same stages as
// hlv_resolve_name_locked: fresh node, query in flight, stale node, new node. On HLV_ERROR ctx has
// been freed. The name that the handler sees in ctx->name is freed once the handler returns, so it
// must be copied to be kept.
hlv_int_t
hlv_resolve_addr(hlv_resolver_ctx_t *ctx)
{
    u_char               *name;
    in_addr_t             addr;
    uint32_t              hash;
    hlv_queue_t          *resend_queue, *expire_queue;
    hlv_rbtree_t         *tree;
    hlv_resolver_t       *r;
    struct in6_addr      *addr6;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;
    hlv_resolver_node_t  *rn;

    r = ctx->resolver;
    addr6 = NULL;
    hash = 0;
    addr = 0;

    if (ctx->addr.sockaddr->sa_family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) ctx->addr.sockaddr;
        addr6 = &sin6->sin6_addr;
        // The hash is only the key, and the lookup compares the 16 bytes as well. IPv4 addresses
        // are keyed in host order, the form that hlv_resolver_parse_in_addr produces from a
        // response.
        hash = hlv_crc32_short(addr6->s6_addr, 16);

        rn = hlv_resolver_lookup_addr6(r, addr6, hash);

        tree = &r->addr6_rbtree;
        resend_queue = &r->addr6_resend_queue;
        expire_queue = &r->addr6_expire_queue;

    } else {
        sin = (struct sockaddr_in *) ctx->addr.sockaddr;
        addr = ntohl(sin->sin_addr.s_addr);

        rn = hlv_resolver_lookup_addr(r, addr);

        tree = &r->addr_rbtree;
        resend_queue = &r->addr_resend_queue;
        expire_queue = &r->addr_expire_queue;
    }

    if (rn) {

        if (rn->valid >= hlv_time()) {

            hlv_queue_remove(&rn->queue);

            rn->expire = hlv_time() + r->expire;

            hlv_queue_insert_head(expire_queue, &rn->queue);

            name = hlv_resolver_dup(r, rn->name, rn->nlen);
            if (name == NULL) {
                goto failed;
            }

            ctx->name.len = rn->nlen;
            ctx->name.data = name;

            ctx->state = HLV_OK;
            ctx->valid = rn->valid;

            ctx->handler(ctx);

            hlv_free(name);

            return HLV_OK;
        }

        if (rn->waiting) {

            if (hlv_resolver_set_timeout(r, ctx) != HLV_OK) {
                goto failed;
            }

            ctx->next = rn->waiting;
            rn->waiting = ctx;

            hlv_resolver_wait(ctx, rn);

            return HLV_OK;
        }

        hlv_queue_remove(&rn->queue);

        hlv_resolver_free_answer(rn);

        // In an address node the name is the answer and not the key, and hlv_resolver_free_answer
        // leaves it alone, so it is freed separately.
        if (rn->name) {
            hlv_free(rn->name);
            rn->name = NULL;
        }

    } else {
        rn = hlv_resolver_calloc_type<hlv_resolver_node_t>(r);
        if (rn == NULL) {
            goto failed;
        }

        if (addr6) {
            // Set before the insert, which compares addr6 when two hashes are equal.
            rn->addr6 = *addr6;
            rn->node.key = hash;

        } else {
            rn->node.key = addr;
        }

        rn->query = NULL;
        rn->query6 = NULL;

        hlv_rbtree_insert(tree, &rn->node);
    }

    if (hlv_resolver_create_addr_query(r, rn, &ctx->addr) != HLV_OK) {
        goto failed_node;
    }

    rn->last_connection = r->last_connection;
    hlv_resolver_next_server(&r->last_connection, r->connections.nelts);

    // The mark on naddrs makes hlv_resolver_send_query send the query. query6 is NULL for an
    // address, so the mark on naddrs6 sends nothing.
    rn->naddrs = HLV_RESOLVER_PENDING;
    rn->naddrs6 = HLV_RESOLVER_PENDING;
    rn->tcp = 0;
    rn->tcp6 = 0;

    if (hlv_resolver_send_query(r, rn) != HLV_OK) {
        hlv_resolver_next_server(&rn->last_connection, r->connections.nelts);

        (void) hlv_resolver_send_query(r, rn);
    }

    if (hlv_resolver_set_timeout(r, ctx) != HLV_OK) {
        goto failed_node;
    }

    if (hlv_resolver_resend_empty(r)) {
        hlv_add_timer(r->event, (hlv_msec_t) (r->resend_timeout * 1000));
    }

    rn->expire = hlv_time() + r->resend_timeout;

    hlv_queue_insert_head(resend_queue, &rn->queue);

    rn->code = 0;
    rn->cnlen = 0;
    rn->name = NULL;
    rn->nlen = 0;
    rn->valid = 0;
    rn->ttl = HLV_MAX_UINT32_VALUE;
    rn->waiting = ctx;

    ctx->next = NULL;
    hlv_resolver_wait(ctx, rn);

    return HLV_OK;

failed_node:

    // The node is in no queue at this point, so taking it out of the tree is enough before it is
    // freed.
    hlv_rbtree_delete(tree, &rn->node);

    hlv_resolver_free_node(r, rn);

failed:

    hlv_resolver_free_ctx_event(ctx);
    hlv_free(ctx);

    return HLV_ERROR;
}


// The counterpart of hlv_resolve_name_done for hlv_resolve_addr. The address family selects the
// tree to clear, so ctx->addr must still point to the address that was asked for.
void
hlv_resolve_addr_done(hlv_resolver_ctx_t *ctx)
{
    u_char           text[HLV_SOCKADDR_STRLEN];
    hlv_str_t        addr;
    hlv_resolver_t  *r;

    r = ctx->resolver;

    if (ctx->event && ctx->event->timer_set) {
        hlv_del_timer(ctx->event);
    }

    if ((ctx->state == HLV_AGAIN || ctx->state == HLV_RESOLVE_TIMEDOUT)
        && !hlv_resolver_unlink(ctx))
    {
        addr.data = text;
        addr.len = hlv_sock_ntop(ctx->addr.sockaddr, ctx->addr.socklen, text,
                                 HLV_SOCKADDR_STRLEN, 0);

        hlv_log_error(HLV_LOG_ALERT, r->log, 0,
                      "could not cancel %V resolving", &addr);
    }

    if (ctx->addr.sockaddr->sa_family == AF_INET6) {
        hlv_resolver_expire(r, &r->addr6_rbtree, &r->addr6_expire_queue);

    } else {
        hlv_resolver_expire(r, &r->addr_rbtree, &r->addr_expire_queue);
    }

    hlv_resolver_free_ctx(r, ctx);
}


// Frees two nodes at most, which keeps the cost of one call small while the queue still shrinks
// faster than single lookups fill it. The tail is the oldest, so the first node not yet due ends
// the loop. A node with expire 130 stays at 130 and goes at 131.
static void
hlv_resolver_expire(hlv_resolver_t *r, hlv_rbtree_t *tree, hlv_queue_t *queue)
{
    time_t                now;
    hlv_uint_t            i;
    hlv_queue_t          *q;
    hlv_resolver_node_t  *rn;

    now = hlv_time();

    for (i = 0; i < 2; i++) {
        if (hlv_queue_empty(queue)) {
            return;
        }

        q = hlv_queue_last(queue);

        rn = hlv_queue_data(q, hlv_resolver_node_t, queue);

        if (now <= rn->expire) {
            return;
        }

        hlv_queue_remove(q);

        hlv_rbtree_delete(tree, &rn->node);

        hlv_resolver_free_node(r, rn);
    }
}


static hlv_uint_t
hlv_resolver_resend_empty(hlv_resolver_t *r)
{
    return hlv_queue_empty(&r->name_resend_queue)
           && hlv_queue_empty(&r->srv_resend_queue)
           && hlv_queue_empty(&r->addr_resend_queue)
           && hlv_queue_empty(&r->addr6_resend_queue);
}


// Serves the four queues and sets the timer for the earliest deadline left. An empty queue reports
// 0, which is passed over: 3, 0, 5 and 0 give a timer of 3 seconds, and four zeros leave it off.
static void
hlv_resolver_resend_handler(hlv_event_t *ev)
{
    time_t           timer, t;
    hlv_resolver_t  *r;

    r = (hlv_resolver_t *) ev->data;

    timer = 0;

    auto  soonest = [&](time_t t) {
        if (t && (timer == 0 || t < timer)) {
            timer = t;
        }
    };

    t = hlv_resolver_resend(r, &r->name_rbtree, &r->name_resend_queue);
    soonest(t);
    t = hlv_resolver_resend(r, &r->srv_rbtree, &r->srv_resend_queue);
    soonest(t);
    t = hlv_resolver_resend(r, &r->addr_rbtree, &r->addr_resend_queue);
    soonest(t);
    t = hlv_resolver_resend(r, &r->addr6_rbtree, &r->addr6_resend_queue);
    soonest(t);

    if (timer) {
        hlv_add_timer(r->event, (hlv_msec_t) (timer * 1000));
    }
}


// Deals with the nodes at the tail whose time has come, and returns the seconds until the next one
// is due, or 0 when the queue is empty.
static time_t
hlv_resolver_resend(hlv_resolver_t *r, hlv_rbtree_t *tree, hlv_queue_t *queue)
{
    time_t                now;
    hlv_queue_t          *q;
    hlv_resolver_node_t  *rn;

    now = hlv_time();

    for ( ;; ) {
        if (hlv_queue_empty(queue)) {
            return 0;
        }

        q = hlv_queue_last(queue);

        rn = hlv_queue_data(q, hlv_resolver_node_t, queue);

        if (now < rn->expire) {
            return rn->expire - now;
        }

        hlv_queue_remove(q);

        // The lookups have timed out or were cancelled, so the node goes instead of being asked
        // for again and again.
        if (rn->waiting == NULL) {
            hlv_rbtree_delete(tree, &rn->node);

            hlv_resolver_free_node(r, rn);

            continue;
        }

        // The repeated query goes to the next name server with the ident it had before, so a late
        // answer to the first attempt is accepted as well.
        hlv_resolver_next_server(&rn->last_connection, r->connections.nelts);

        (void) hlv_resolver_send_query(r, rn);

        rn->expire = now + r->resend_timeout;

        // Back at the head with a deadline in the future: when the loop comes round to this node
        // again, it returns.
        hlv_queue_insert_head(queue, q);
    }
}


// A context keeps the timer it has, so following a CNAME does not extend the total time. A timeout
// of 0 means no limit, and the query is then repeated until it is answered or cancelled.
static hlv_int_t
hlv_resolver_set_timeout(hlv_resolver_t *r, hlv_resolver_ctx_t *ctx)
{
    if (ctx->event || ctx->timeout == 0) {
        return HLV_OK;
    }

    ctx->event = hlv_resolver_calloc_type<hlv_event_t>(r);
    if (ctx->event == NULL) {
        return HLV_ERROR;
    }

    ctx->event->handler = hlv_resolver_timeout_handler;
    ctx->event->data = ctx;
    ctx->event->log = r->log;
    ctx->event->cancelable = ctx->cancelable;
    ctx->ident = -1;

    hlv_add_timer(ctx->event, ctx->timeout);

    return HLV_OK;
}


// ctx is still on its node's waiting list here. The done function called for it takes it off, and
// tests for HLV_RESOLVE_TIMEDOUT for that reason.
static void
hlv_resolver_timeout_handler(hlv_event_t *ev)
{
    hlv_resolver_ctx_t  *ctx;

    ctx = (hlv_resolver_ctx_t *) ev->data;

    ctx->state = HLV_RESOLVE_TIMEDOUT;

    ctx->handler(ctx);
}


// The caller must have taken the node out of its tree and its queue, as nothing is unlinked here.
static void
hlv_resolver_free_node(hlv_resolver_t *, hlv_resolver_node_t *rn)
{
    hlv_resolver_free_answer(rn);

    if (rn->name) {
        hlv_free(rn->name);
    }

    hlv_free(rn);
}


// Turns an SRV answer into one address lookup for each target. The targets are copied into
// ctx->srvs, which then stands on its own. ctx->count is the number of targets without a result,
// and the one that brings it to 0 reports for all. If a lookup cannot be started the handler gets
// HLV_ERROR, and hlv_resolve_name_done then cancels the ones under way.
static void
hlv_resolver_resolve_srv_names(hlv_resolver_ctx_t *ctx,
    hlv_resolver_node_t *rn)
{
    hlv_uint_t                i;
    hlv_resolver_t           *r;
    hlv_resolver_ctx_t       *cctx;
    hlv_resolver_srv_name_t  *srvs;

    r = ctx->resolver;

    // ctx is on no waiting list any more. The state HLV_OK, although the lookup goes on, keeps
    // hlv_resolve_name_done from searching for it there.
    ctx->node = NULL;
    ctx->state = HLV_OK;
    ctx->valid = rn->valid;
    ctx->count = rn->nsrvs;

    srvs = hlv_resolver_calloc_type<hlv_resolver_srv_name_t>(r, rn->nsrvs);
    if (srvs == NULL) {
        goto failed;
    }

    ctx->srvs = srvs;
    ctx->nsrvs = rn->nsrvs;

    // The timer of ctx stops here, because each target's lookup gets one of its own with the same
    // timeout.
    if (ctx->event && ctx->event->timer_set) {
        hlv_del_timer(ctx->event);
    }

    for (i = 0; i < (hlv_uint_t) rn->nsrvs; i++) {
        srvs[i].name.data = hlv_resolver_dup(r, rn->u.srvs[i].name.data,
                                             rn->u.srvs[i].name.len);
        if (srvs[i].name.data == NULL) {
            goto failed;
        }

        srvs[i].name.len = rn->u.srvs[i].name.len;

        cctx = hlv_resolve_start(r, NULL);
        if (cctx == NULL) {
            goto failed;
        }

        cctx->name = srvs[i].name;
        cctx->handler = hlv_resolver_srv_names_handler;
        cctx->data = ctx;
        cctx->srvs = &srvs[i];
        cctx->timeout = ctx->timeout;

        srvs[i].priority = rn->u.srvs[i].priority;
        srvs[i].weight = rn->u.srvs[i].weight;
        srvs[i].port = rn->u.srvs[i].port;
        srvs[i].ctx = cctx;

        /* the last answer from the cache may end ctx itself */

        if (hlv_resolve_name(srvs[i].ctx) == HLV_ERROR) {
            // hlv_resolve_name has freed the context on error, so the pointer must be gone before
            // hlv_resolve_name_done walks the entries.
            srvs[i].ctx = NULL;
            goto failed;
        }
    }

    return;

failed:

    ctx->state = HLV_ERROR;
    ctx->valid = hlv_resolver_failure_valid(r);

    ctx->handler(ctx);
}


/* a sub-lookup's srvs points at its entry rather than at an array */
static void
hlv_resolver_srv_names_handler(hlv_resolver_ctx_t *cctx)
{
    hlv_uint_t                i;
    hlv_addr_t               *addrs;
    hlv_sockaddr_t           *sockaddr;
    hlv_resolver_t           *r;
    hlv_resolver_ctx_t       *ctx;
    hlv_resolver_srv_name_t  *srv;

    r = cctx->resolver;
    ctx = (hlv_resolver_ctx_t *) cctx->data;
    srv = cctx->srvs;

    ctx->count--;
    ctx->async |= cctx->async;

    srv->ctx = NULL;
    srv->state = cctx->state;

    if (cctx->naddrs) {

        // The merged result lasts only as long as its shortest-lived part: an SRV answer valid
        // until 500 and an address valid until 440 give 440.
        ctx->valid = hlv_min(ctx->valid, cctx->valid);

        // The addresses in cctx are gone after this call, so the entry gets a copy: one array, and
        // one block of sockaddrs with room for either family in each slot.
        addrs = hlv_resolver_calloc_type<hlv_addr_t>(r, cctx->naddrs);
        if (addrs == NULL) {
            srv->state = HLV_ERROR;
            goto done;
        }

        sockaddr = (hlv_sockaddr_t *)
                       hlv_resolver_alloc(r, cctx->naddrs
                                             * sizeof(hlv_sockaddr_t));
        if (sockaddr == NULL) {
            hlv_free(addrs);
            srv->state = HLV_ERROR;
            goto done;
        }

        for (i = 0; i < cctx->naddrs; i++) {
            addrs[i].sockaddr = &sockaddr[i].sockaddr;
            addrs[i].socklen = cctx->addrs[i].socklen;

            hlv_memcpy(&sockaddr[i], cctx->addrs[i].sockaddr,
                       addrs[i].socklen);

            // The port comes from the SRV record, as address records carry none.
            hlv_inet_set_port(addrs[i].sockaddr, srv->port);
        }

        srv->addrs = addrs;
        srv->naddrs = cctx->naddrs;
    }

done:

    /* the sub-lookup must not free the entry's name: it is the entry's */

    cctx->srvs = NULL;

    hlv_resolve_name_done(cctx);

    // Comes last, because the report calls the handler of ctx, which may free ctx and with it the
    // entry.
    if (ctx->count == 0) {
        hlv_resolver_report_srv(r, ctx);
    }
}


// Merges the addresses of the targets into one list by priority and passes it to the handler. The
// list borrows sockaddr and name from ctx->srvs, so just the array is freed here. A target that
// ended with HLV_ERROR fails the whole lookup, while one that merely has no addresses is left out
// as long as another has some.
static void
hlv_resolver_report_srv(hlv_resolver_t *r, hlv_resolver_ctx_t *ctx)
{
    hlv_uint_t                naddrs, nw, i, j, k, n, start, end, w, pick;
    hlv_resolver_addr_t      *addrs;
    hlv_resolver_srv_name_t  *srvs;

    srvs = ctx->srvs;
    naddrs = 0;
    nw = 0;

    for (i = 0; i < ctx->nsrvs; i++) {
        if (srvs[i].state == HLV_ERROR) {
            goto failed;
        }

        if (srvs[i].state == HLV_RESOLVE_NXDOMAIN) {
            nw++;
        }

        naddrs += srvs[i].naddrs;
    }

    if (naddrs == 0) {
        // NXDOMAIN wins if at least one target had it; otherwise the state of the first target
        // stands for them all.
        ctx->state = nw ? HLV_RESOLVE_NXDOMAIN : srvs[0].state;
        ctx->valid = hlv_resolver_failure_valid(r);

        ctx->handler(ctx);
        return;
    }

    addrs = hlv_resolver_calloc_type<hlv_resolver_addr_t>(r, naddrs);
    if (addrs == NULL) {
        goto failed;
    }

    n = 0;

    for (start = 0; start < ctx->nsrvs; start = end) {

        /* one group of equal priority, weighted by its addresses */

        nw = 0;

        for (end = start;
             end < ctx->nsrvs && srvs[end].priority == srvs[start].priority;
             end++)
        {
            nw += srvs[end].weight * srvs[end].naddrs;
        }

        // A group without addresses adds nothing, and the modulo below would divide by zero.
        if (nw == 0) {
            continue;
        }

        // A target comes first with a chance in proportion to its weight times its addresses.
        // Weights 1 and 3 with 2 addresses and 1 address give shares of 2 and 3, so nw is 5: a
        // pick of 1 takes the first target, while a pick of 4 drops to 2 after the first share and
        // takes the second.
        pick = (hlv_uint_t) random() % nw;

        for (j = start; j < end; j++) {
            w = srvs[j].weight * srvs[j].naddrs;

            if (pick < w) {
                break;
            }

            pick -= w;
        }

        for (i = 0; i < end - start; i++) {
            // The others follow the chosen one in order and wrap around within the group: start 2,
            // end 5 and j 4 give 4, 2, 3.
            k = start + (j - start + i) % (end - start);

            for (w = 0; w < srvs[k].naddrs; w++) {
                addrs[n].sockaddr = srvs[k].addrs[w].sockaddr;
                addrs[n].socklen = srvs[k].addrs[w].socklen;
                addrs[n].name = srvs[k].name;
                addrs[n].priority = srvs[k].priority;
                addrs[n].weight = srvs[k].weight;
                n++;
            }
        }
    }

    ctx->state = HLV_OK;
    ctx->naddrs = n;
    ctx->addrs = addrs;

    ctx->handler(ctx);

    hlv_free(addrs);

    return;

failed:

    ctx->state = HLV_ERROR;
    ctx->valid = hlv_resolver_failure_valid(r);

    ctx->handler(ctx);
}


// Sorts the lowest number first, which in SRV records is the preferred target. Both values come
// from 16 bits, so the difference cannot overflow.
static hlv_int_t
hlv_resolver_cmp_srvs(const void *one, const void *two)
{
    const hlv_resolver_srv_t  *first = (const hlv_resolver_srv_t *) one;
    const hlv_resolver_srv_t  *second = (const hlv_resolver_srv_t *) two;

    return (hlv_int_t) first->priority - (hlv_int_t) second->priority;
}


// Puts the IPv4 and IPv6 addresses of a node into one array. The caller frees two blocks: the
// array and the sockaddrs. Entry d uses slot d whatever the rotation, so the sockaddr of the first
// entry is the start of the second block. The node must have at least one address, and the ports
// are left at 0.
static hlv_resolver_addr_t *
hlv_resolver_export(hlv_resolver_t *r, hlv_resolver_node_t *rn,
    hlv_uint_t rotate)
{
    hlv_uint_t            d, i, j, n, naddrs, naddrs6;
    in_addr_t            *addr;
    hlv_sockaddr_t       *sockaddr;
    struct in6_addr      *addr6;
    hlv_resolver_addr_t  *dst;

    naddrs = hlv_resolver_count(rn->naddrs);
    naddrs6 = hlv_resolver_count(rn->naddrs6);
    n = naddrs + naddrs6;

    dst = hlv_resolver_calloc_type<hlv_resolver_addr_t>(r, n);
    if (dst == NULL) {
        return NULL;
    }

    sockaddr = hlv_resolver_calloc_type<hlv_sockaddr_t>(r, n);
    if (sockaddr == NULL) {
        hlv_free(dst);
        return NULL;
    }

    i = 0;
    // d is the slot to fill next and wraps at n, j is the address to take next within a family.
    // With 2 IPv4 addresses, 1 IPv6 address, d = 2 and j = 1, slot 2 gets the second IPv4 address,
    // slot 0 the first and slot 1 the IPv6 one.
    d = rotate ? (hlv_uint_t) random() % n : 0;

    if (naddrs) {
        j = rotate ? (hlv_uint_t) random() % naddrs : 0;

        addr = (naddrs == 1) ? &rn->u.addr : rn->u.addrs;

        do {
            sockaddr[d].sockaddr_in.sin_family = AF_INET;
            sockaddr[d].sockaddr_in.sin_addr.s_addr = addr[j++];
            dst[d].sockaddr = &sockaddr[d].sockaddr;
            dst[d].socklen = sizeof(struct sockaddr_in);

            hlv_resolver_next_server(&d, n);

            if (j == naddrs) {
                j = 0;
            }

        } while (++i < naddrs);
    }

    // i carries on from the IPv4 loop, so counting up to n makes exactly naddrs6 rounds.
    if (naddrs6) {
        j = rotate ? (hlv_uint_t) random() % naddrs6 : 0;

        addr6 = (naddrs6 == 1) ? &rn->u6.addr6 : rn->u6.addrs6;

        do {
            sockaddr[d].sockaddr_in6.sin6_family = AF_INET6;
            hlv_memcpy(sockaddr[d].sockaddr_in6.sin6_addr.s6_addr,
                       addr6[j++].s6_addr, 16);
            dst[d].sockaddr = &sockaddr[d].sockaddr;
            dst[d].socklen = sizeof(struct sockaddr_in6);

            hlv_resolver_next_server(&d, n);

            if (j == naddrs6) {
                j = 0;
            }

        } while (++i < n);
    }

    return dst;
}


// Descends by hash and, between equal hashes, by text. hlv_resolver_rbtree_insert_value has to use
// the same order, or nodes in the tree would not be found. The cast needs the tree node to be the
// first member of hlv_resolver_node_t.
static hlv_resolver_node_t *
hlv_resolver_lookup_in(hlv_rbtree_t *tree, hlv_str_t *name, uint32_t hash)
{
    hlv_int_t             rc;
    hlv_rbtree_node_t    *node, *sentinel;
    hlv_resolver_node_t  *rn;

    node = tree->root;
    sentinel = tree->sentinel;

    while (node != sentinel) {

        if (hash != node->key) {
            node = (hash < node->key) ? node->left : node->right;
            continue;
        }

        rn = (hlv_resolver_node_t *) node;

        rc = hlv_memn2cmp(name->data, rn->name, name->len, rn->nlen);

        if (rc == 0) {
            return rn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


static hlv_resolver_node_t *
hlv_resolver_lookup_name(hlv_resolver_t *r, hlv_str_t *name, uint32_t hash)
{
    return hlv_resolver_lookup_in(&r->name_rbtree, name, hash);
}


static hlv_resolver_node_t *
hlv_resolver_lookup_srv(hlv_resolver_t *r, hlv_str_t *name, uint32_t hash)
{
    return hlv_resolver_lookup_in(&r->srv_rbtree, name, hash);
}


// The key is the whole address in host order, so equal keys mean the same address and nothing more
// has to be compared.
static hlv_resolver_node_t *
hlv_resolver_lookup_addr(hlv_resolver_t *r, in_addr_t addr)
{
    hlv_rbtree_node_t  *node, *sentinel;

    node = r->addr_rbtree.root;
    sentinel = r->addr_rbtree.sentinel;

    while (node != sentinel) {

        if (addr == node->key) {
            return (hlv_resolver_node_t *) node;
        }

        node = (addr < node->key) ? node->left : node->right;
    }

    return NULL;
}


// The same walk as hlv_resolver_lookup_in, with the 16 bytes of the address in place of the name
// to settle equal hashes.
static hlv_resolver_node_t *
hlv_resolver_lookup_addr6(hlv_resolver_t *r, struct in6_addr *addr,
    uint32_t hash)
{
    hlv_int_t             rc;
    hlv_rbtree_node_t    *node, *sentinel;
    hlv_resolver_node_t  *rn;

    node = r->addr6_rbtree.root;
    sentinel = r->addr6_rbtree.sentinel;

    while (node != sentinel) {

        if (hash != node->key) {
            node = (hash < node->key) ? node->left : node->right;
            continue;
        }

        rn = (hlv_resolver_node_t *) node;

        rc = hlv_memcmp(addr, &rn->addr6, 16);

        if (rc == 0) {
            return rn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


// The lambda says whether node comes before temp: by hash, then by name. A change here needs the
// same change in hlv_resolver_lookup_in.
static void
hlv_resolver_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel)
{
    hlv_rbtree_insert_by(temp, node, sentinel,
        [](hlv_rbtree_node_t *node, hlv_rbtree_node_t *temp) {
            hlv_resolver_node_t  *n, *t;

            if (node->key != temp->key) {
                return node->key < temp->key;
            }

            n = (hlv_resolver_node_t *) node;
            t = (hlv_resolver_node_t *) temp;

            return hlv_memn2cmp(n->name, t->name, n->nlen, t->nlen) < 0;
        });
}


// Orders by hash and then by the bytes of the address, and has to stay in step with
// hlv_resolver_lookup_addr6.
static void
hlv_resolver_rbtree_insert_addr6_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel)
{
    hlv_rbtree_insert_by(temp, node, sentinel,
        [](hlv_rbtree_node_t *node, hlv_rbtree_node_t *temp) {
            hlv_resolver_node_t  *n, *t;

            if (node->key != temp->key) {
                return node->key < temp->key;
            }

            n = (hlv_resolver_node_t *) node;
            t = (hlv_resolver_node_t *) temp;

            return hlv_memcmp(&n->addr6, &t->addr6, 16) < 0;
        });
}


// Adds what was being done and the name server to a log message. len shrinks by what the first
// part took, so the second stays within the buffer too.
static u_char *
hlv_resolver_log_error(hlv_log_t *log, u_char *buf, size_t len)
{
    u_char                     *p;
    hlv_resolver_connection_t  *rec;

    p = buf;

    if (log->action) {
        p = hlv_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    rec = (hlv_resolver_connection_t *) log->data;

    if (rec) {
        p = hlv_snprintf(buf, len, ", resolver: %V", &rec->server);
    }

    return p;
}


// DNS response codes 1 to 5 select an entry by err - 1, so 3 gives "Host not found". The text is
// static and must not be freed.
const char *
hlv_resolver_strerror(hlv_int_t err)
{
    static const char  *errors[] = {
        "Format error",         /* FORMERR */
        "Server failure",       /* SERVFAIL */
        "Host not found",       /* NXDOMAIN */
        "Unimplemented",        /* NOTIMP */
        "Operation refused"     /* REFUSED */
    };

    if (err > 0 && err < 6) {
        return errors[err - 1];
    }

    if (err == HLV_RESOLVE_TIMEDOUT) {
        return "Operation timed out";
    }

    return "Unknown error";
}


/* ---- the wire: queries, transport, answers ---- */


static hlv_int_t
hlv_resolver_send_query(hlv_resolver_t *r, hlv_resolver_node_t *rn)
{
    hlv_int_t                   rc;
    hlv_resolver_connection_t  *rec;

    rec = (hlv_resolver_connection_t *) r->connections.elts;
    rec = &rec[rn->last_connection];

    // The log is set up with the first query to a server: a copy of the resolver's log as it is
    // then, whose handler adds the server's name to the messages.
    if (rec->log.handler == NULL) {
        rec->log = *r->log;
        rec->log.handler = hlv_resolver_log_error;
        rec->log.data = rec;
        rec->log.action = (char *) "resolving";
    }

    // Both families go to the same server. One that has its answer is no longer pending and is
    // left out when the query is repeated, and one whose answer was truncated goes over TCP from
    // then on.
    if (rn->query && rn->naddrs == HLV_RESOLVER_PENDING) {
        rc = rn->tcp ? hlv_resolver_send_tcp_query(r, rec, rn->query, rn->qlen)
                     : hlv_resolver_send_udp_query(r, rec, rn->query, rn->qlen);

        if (rc != HLV_OK) {
            return rc;
        }
    }

    if (rn->query6 && rn->naddrs6 == HLV_RESOLVER_PENDING) {
        return rn->tcp6
               ? hlv_resolver_send_tcp_query(r, rec, rn->query6, rn->qlen)
               : hlv_resolver_send_udp_query(r, rec, rn->query6, rn->qlen);
    }

    return HLV_OK;
}


// Opens the socket with the first query and keeps it for later ones. A failed send closes it, and
// the next query then opens a new one; hlv_resolver_udp_read has to reckon with that while it is
// still reading.
static hlv_int_t
hlv_resolver_send_udp_query(hlv_resolver_t *, hlv_resolver_connection_t *rec,
    u_char *query, u_short qlen)
{
    ssize_t  n;

    if (rec->udp == NULL) {
        if (hlv_udp_connect(rec) != HLV_OK) {
            return HLV_ERROR;
        }

        rec->udp->data = rec;
        rec->udp->read->handler = hlv_resolver_udp_read;
        rec->udp->read->resolver = 1;
    }

    n = hlv_io.send(rec->udp, query, qlen);

    if (n == (ssize_t) qlen) {
        return HLV_OK;
    }

    if (n != HLV_ERROR) {
        hlv_log_error(HLV_LOG_CRIT, &rec->log, 0, "send() incomplete");
    }

    hlv_close_connection(rec->udp);
    rec->udp = NULL;

    return HLV_ERROR;
}


// Allocates the buffer once and reuses it for later connections. Each call resets pos and last,
// which discards what a closed connection left behind; half a message would upset the framing on
// the new one.
static hlv_int_t
hlv_resolver_make_buf(hlv_resolver_connection_t *rec, hlv_buf_t **bp,
    size_t size)
{
    hlv_buf_t  *b;

    b = *bp;

    if (b == NULL) {
        b = (hlv_buf_t *) hlv_calloc(sizeof(hlv_buf_t), &rec->log);
        if (b == NULL) {
            return HLV_ERROR;
        }

        b->start = (u_char *) hlv_alloc(size, &rec->log);
        if (b->start == NULL) {
            hlv_free(b);
            return HLV_ERROR;
        }

        // The buffer is handed out only when both allocations have succeeded, so a buffer without
        // memory is not left in rec.
        b->end = b->start + size;

        *bp = b;
    }

    b->pos = b->start;
    b->last = b->start;

    return HLV_OK;
}


// Puts the query into the write buffer behind its two-byte length. A connection that is up gets it
// at once; for one still being set up the write event sends it later. Several queries can share
// the connection and the buffer. HLV_OK means queued and not sent, as the resend timer covers what
// gets lost.
static hlv_int_t
hlv_resolver_send_tcp_query(hlv_resolver_t *r, hlv_resolver_connection_t *rec,
    u_char *query, u_short qlen)
{
    hlv_int_t   rc;
    hlv_buf_t  *b;

    rc = HLV_OK;

    if (rec->tcp == NULL) {

        if (hlv_resolver_make_buf(rec, &rec->read_buf, HLV_RESOLVER_TCP_RSIZE)
            != HLV_OK
            || hlv_resolver_make_buf(rec, &rec->write_buf,
                                     HLV_RESOLVER_TCP_WSIZE)
               != HLV_OK)
        {
            return HLV_ERROR;
        }

        rc = hlv_tcp_connect(rec);

        if (rc == HLV_ERROR) {
            return HLV_ERROR;
        }

        rec->tcp->data = rec;
        rec->tcp->write->handler = hlv_resolver_tcp_write;
        rec->tcp->write->cancelable = 1;
        rec->tcp->read->handler = hlv_resolver_tcp_read;
        rec->tcp->read->resolver = 1;

        // The timer covers connecting as well as standing idle: hlv_resolver_tcp_write pushes it
        // back with each send and closes the connection when it fires.
        hlv_add_timer(rec->tcp->write, (hlv_msec_t) (r->tcp_timeout * 1000));
    }

    b = rec->write_buf;

    // The length prefix takes room too: a query of 45 bytes needs 47.
    if (b->end - b->last < 2 + qlen) {
        hlv_log_error(HLV_LOG_CRIT, &rec->log, 0, "buffer overflow");
        return HLV_ERROR;
    }

    *b->last++ = (u_char) (qlen >> 8);
    *b->last++ = (u_char) qlen;
    b->last = hlv_cpymem(b->last, query, qlen);

    // rc is HLV_AGAIN only when the connect above is still in progress. For an existing connection
    // it is HLV_OK, and the write handler itself stops if the socket cannot take more.
    if (rc == HLV_OK) {
        hlv_resolver_tcp_write(rec->tcp->write);
    }

    return HLV_OK;
}


// Connecting a datagram socket sends nothing but fixes the peer, so a plain send works and
// datagrams from other addresses are not delivered. On failure the socket is closed and rec->udp
// is NULL.
static hlv_int_t
hlv_udp_connect(hlv_resolver_connection_t *rec)
{
    hlv_uint_t         flags;
    hlv_connection_t  *c;

    c = hlv_event_open_socket(rec->sockaddr->sa_family, SOCK_DGRAM,
                              &rec->log);
    if (c == NULL) {
        return HLV_ERROR;
    }

    if (hlv_nonblocking(c->fd) == -1) {
        hlv_log_error(HLV_LOG_ALERT, &rec->log, hlv_socket_errno,
                      hlv_nonblocking_n " failed");
        goto failed;
    }

    hlv_event_connect_stamp(c, &rec->log);

    rec->udp = c;

    if (connect(c->fd, rec->sockaddr, rec->socklen) == -1) {
        hlv_log_error(HLV_LOG_CRIT, &rec->log, hlv_socket_errno,
                      "connect() failed");
        goto failed;
    }

    // A datagram socket can be written to without waiting for an event first.
    c->write->ready = 1;

    flags = (hlv_event_flags & HLV_USE_CLEAR_EVENT)
            ? (hlv_uint_t) HLV_CLEAR_EVENT : (hlv_uint_t) HLV_LEVEL_EVENT;

    if (hlv_add_event(c->read, HLV_READ_EVENT, flags) != HLV_OK) {
        goto failed;
    }

    return HLV_OK;

failed:

    hlv_close_connection(c);
    rec->udp = NULL;

    return HLV_ERROR;
}


/* HLV_OK connected, HLV_AGAIN in progress, HLV_ERROR */
static hlv_int_t
hlv_tcp_connect(hlv_resolver_connection_t *rec)
{
    hlv_int_t              rc;
    hlv_peer_connection_t  pc;

    hlv_memzero(&pc, sizeof(hlv_peer_connection_t));

    pc.sockaddr = rec->sockaddr;
    pc.socklen = rec->socklen;
    pc.name = &rec->server;
    pc.get = hlv_event_get_peer;
    pc.log = &rec->log;

    rc = hlv_event_connect_peer(&pc);

    if (rc != HLV_OK && rc != HLV_AGAIN) {
        return HLV_ERROR;
    }

    // Kept while the connect is still in progress too, so the caller can set its handlers and
    // later queries find it.
    rec->tcp = pc.connection;

    return rc;
}


// Reads one response per datagram while the socket is ready. Processing a response runs handlers,
// which may send queries and so close or replace this very socket; c is therefore checked after
// each response before it is used again.
static void
hlv_resolver_udp_read(hlv_event_t *rev)
{
    ssize_t                     n;
    hlv_connection_t           *c;
    hlv_resolver_connection_t  *rec;
    u_char                      buf[HLV_RESOLVER_UDP_SIZE];
    hlv_atomic_uint_t           number;

    c = (hlv_connection_t *) rev->data;
    rec = (hlv_resolver_connection_t *) c->data;
    // A closed connection object can come back at the same address for another socket. The pointer
    // would look unchanged, and only the number shows the difference.
    number = c->number;

    do {
        n = hlv_io.udp_recv(c, buf, HLV_RESOLVER_UDP_SIZE);

        if (n == HLV_AGAIN) {
            break;
        }

        if (n == HLV_ERROR) {
            goto failed;
        }

        hlv_resolver_process_response(rec->resolver, buf, n, 0);

        /* a handler's new query may have failed and closed the socket */

        if (rec->udp != c || c->number != number) {
            return;
        }

    } while (rev->ready);

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        goto failed;
    }

    return;

failed:

    hlv_close_connection(rec->udp);
    rec->udp = NULL;
}


// Sends what the buffer holds and moves the rest to its start: after 30 of 47 bytes the remaining
// 17 go to the front, and the room behind them grows by 30. As the handler of the write event it
// is also called when the timer fires. A failure closes the connection, while the buffers stay for
// the next one.
static void
hlv_resolver_tcp_write(hlv_event_t *wev)
{
    off_t                       sent;
    ssize_t                     n;
    hlv_buf_t                  *b;
    hlv_resolver_t             *r;
    hlv_connection_t           *c;
    hlv_resolver_connection_t  *rec;

    c = (hlv_connection_t *) wev->data;
    rec = (hlv_resolver_connection_t *) c->data;
    b = rec->write_buf;
    r = rec->resolver;

    /* also the end of an idle connection */

    if (wev->timedout) {
        goto failed;
    }

    sent = 0;

    while (wev->ready && b->pos < b->last) {
        n = hlv_io.send(c, b->pos, b->last - b->pos);

        if (n == HLV_AGAIN) {
            break;
        }

        if (n == HLV_ERROR) {
            goto failed;
        }

        b->pos += n;
        sent += n;
    }

    if (b->pos != b->start) {
        b->last = hlv_movemem(b->start, b->pos, b->last - b->pos);
        b->pos = b->start;
    }

    // Pushed back only when something was sent, so a peer that accepts no data runs into the
    // timeout.
    if (sent) {
        hlv_add_timer(wev, (hlv_msec_t) (r->tcp_timeout * 1000));
    }

    if (hlv_handle_write_event(wev, 0) != HLV_OK) {
        goto failed;
    }

    return;

failed:

    hlv_close_connection(c);
    rec->tcp = NULL;
}


// Collects the stream in the read buffer and takes out the messages, each behind a two-byte
// length. One read can bring several of them or part of one: the bytes 0x00 0x1d announce 29
// bytes, so 31 have to be there before the message is processed. The end of the stream closes the
// connection like an error does.
static void
hlv_resolver_tcp_read(hlv_event_t *rev)
{
    u_char                     *p;
    size_t                      size;
    ssize_t                     n;
    u_short                     qlen;
    hlv_buf_t                  *b;
    hlv_resolver_t             *r;
    hlv_atomic_uint_t           number;
    hlv_connection_t           *c;
    hlv_resolver_connection_t  *rec;

    c = (hlv_connection_t *) rev->data;
    rec = (hlv_resolver_connection_t *) c->data;
    b = rec->read_buf;
    r = rec->resolver;
    number = c->number;

    while (rev->ready) {
        n = hlv_io.recv(c, b->last, b->end - b->last);

        if (n == HLV_AGAIN) {
            break;
        }

        if (n == HLV_ERROR || n == 0) {
            goto failed;
        }

        b->last += n;

        for ( ;; ) {
            p = b->pos;
            size = b->last - p;

            if (size < 2) {
                break;
            }

            qlen = (u_short) hlv_resolver_get16(p);

            if (size < (size_t) qlen + 2) {
                break;
            }

            hlv_resolver_process_response(r, p + 2, qlen, 1);

            /*
             * a lookup ended by it may have closed this connection, and a
             * new query opened another with the buffers emptied
             */

            if (rec->tcp != c || c->number != number) {
                return;
            }

            b->pos += 2 + qlen;
        }

        // The unfinished message moves to the start, so the next read has all the remaining room
        // behind it.
        if (b->pos != b->start) {
            b->last = hlv_movemem(b->start, b->pos, b->last - b->pos);
            b->pos = b->start;
        }
    }

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        goto failed;
    }

    return;

failed:

    hlv_close_connection(c);
    rec->tcp = NULL;
}


// Checks the header and the question of a response and passes it on by query type, with the offset
// where the answers start. The question has to be repeated in the response, because the node is
// found through the name in it. A response turned away here is logged and changes no node, so its
// query stays out and is repeated by the resend timer.
void
hlv_resolver_process_response(hlv_resolver_t *r, u_char *buf, size_t n,
    hlv_uint_t tcp)
{
    char                 *err;
    size_t                i, qend;
    hlv_uint_t            ident, flags, code, nqs, nan, trunc, qtype, qclass;
    hlv_uint_t            times;
    hlv_queue_t          *q;
    hlv_resolver_qs_t    *qs;
    hlv_resolver_hdr_t   *response;
    hlv_resolver_node_t  *rn;

    if (n < sizeof(hlv_resolver_hdr_t)) {
        goto short_response;
    }

    response = (hlv_resolver_hdr_t *) buf;

    ident = (response->ident_hi << 8) + response->ident_lo;
    flags = (response->flags_hi << 8) + response->flags_lo;
    nqs = (response->nqs_hi << 8) + response->nqs_lo;
    nan = (response->nan_hi << 8) + response->nan_lo;
    // Set when the answer did not fit into a datagram; the process functions then ask again over
    // TCP.
    trunc = flags & 0x0200;

    /* a standard query's response, and never truncated over TCP */

    if ((flags & 0xf870) != 0x8000 || (trunc && tcp)) {
        hlv_log_error(r->log_level, r->log, 0,
                      "invalid %s DNS response %ui fl:%04Xi",
                      tcp ? "TCP" : "UDP", ident, flags);
        return;
    }

    code = flags & 0xf;

    // A server that could not read the query may send back a bare header, which leaves no name to
    // find the node by. Up to 100 of the name queries in flight are searched by ident instead,
    // just to put the name into the log.
    if (code == HLV_RESOLVE_FORMERR) {

        times = 0;

        for (q = hlv_queue_head(&r->name_resend_queue);
             q != hlv_queue_sentinel(&r->name_resend_queue) && times++ < 100;
             q = hlv_queue_next(q))
        {
            rn = hlv_queue_data(q, hlv_resolver_node_t, queue);

            if ((rn->query && hlv_resolver_get16(rn->query) == ident)
                || (rn->query6 && hlv_resolver_get16(rn->query6) == ident))
            {
                hlv_log_error(r->log_level, r->log, 0,
                              "DNS error (%ui: %s), query id:%ui, "
                              "name:\"%*s\"",
                              code, hlv_resolver_strerror(code), ident,
                              (size_t) rn->nlen, rn->name);
                return;
            }
        }

        goto dns_error;
    }

    if (code > HLV_RESOLVE_REFUSED) {
        goto dns_error;
    }

    if (nqs != 1) {
        err = (char *) "invalid number of questions in DNS response";
        goto done;
    }

    /* the question's name: plain labels only */

    for (i = sizeof(hlv_resolver_hdr_t); i < n; i += 1 + buf[i]) {

        // One of the top two bits set means a compression pointer or another label type, not a
        // length from 0 to 63.
        if (buf[i] & 0xc0) {
            err = (char *) "unexpected compression pointer in DNS response";
            goto done;
        }

        if (buf[i] == 0) {
            break;
        }
    }

    if (i >= n) {
        goto short_response;
    }

    if (i == sizeof(hlv_resolver_hdr_t)) {
        err = (char *) "zero-length domain name in DNS response";
        goto done;
    }

    qend = i + 1;

    // An answer takes at least 12 bytes: a compressed name of 2 and a record header of 10. For the
    // name a.b the zero byte is at offset 16, qend is 17 and the question ends at 21, so a
    // response with one answer needs 33 bytes.
    if (qend + sizeof(hlv_resolver_qs_t)
        + nan * (2 + sizeof(hlv_resolver_an_t)) > n)
    {
        goto short_response;
    }

    qs = (hlv_resolver_qs_t *) &buf[qend];

    qtype = (qs->type_hi << 8) + qs->type_lo;
    qclass = (qs->class_hi << 8) + qs->class_lo;

    if (qclass != HLV_RESOLVE_IN) {
        hlv_log_error(r->log_level, r->log, 0,
                      "unknown query class %ui in DNS response", qclass);
        return;
    }

    qend += sizeof(hlv_resolver_qs_t);

    switch (qtype) {

    case HLV_RESOLVE_A:
    case HLV_RESOLVE_AAAA:
        hlv_resolver_process_a(r, buf, n, ident, code, qtype, nan, trunc,
                               qend);
        break;

    case HLV_RESOLVE_SRV:
        hlv_resolver_process_srv(r, buf, n, ident, code, nan, trunc, qend);
        break;

    case HLV_RESOLVE_PTR:
        hlv_resolver_process_ptr(r, buf, n, ident, code, nan, qend);
        break;

    default:
        hlv_log_error(r->log_level, r->log, 0,
                      "unknown query type %ui in DNS response", qtype);
        break;
    }

    return;

short_response:

    err = (char *) "short DNS response";

done:

    hlv_log_error(r->log_level, r->log, 0, "%s", err);

    return;

dns_error:

    hlv_log_error(r->log_level, r->log, 0,
                  "DNS error (%ui: %s), query id:%ui",
                  code, hlv_resolver_strerror(code), ident);
}


/* one record header, as the walk over the answers reads it */
typedef struct {
    hlv_uint_t  type;
    hlv_uint_t  qclass;
    hlv_uint_t  len;
    uint32_t    ttl;
    size_t      data;     /* where its data starts */
} hlv_resolver_rr_t;


/*
 * Steps over the name of the record at *pos and reads its header: NULL,
 * or the text of what is wrong.  *pos moves past the record.
 */
static const char *
hlv_resolver_read_rr(u_char *buf, size_t n, size_t *pos, hlv_resolver_rr_t *rr,
    const char *invalid)
{
    size_t              i, start;
    int32_t             ttl;
    hlv_resolver_an_t  *an;

    start = *pos;

    // Just the extent of the name matters here: labels are skipped up to the zero byte, and a
    // compression pointer, which takes two bytes, ends the name at once.
    for (i = start; i < n; i += 1 + buf[i]) {

        if (buf[i] & 0xc0) {
            i += 2;
            goto found;
        }

        if (buf[i] == 0) {
            i++;

            // A name of one zero byte is the root, which is refused as the owner of a record.
            if (i - start < 2) {
                return invalid;
            }

            goto found;
        }
    }

    return "short DNS response";

found:

    if (i + sizeof(hlv_resolver_an_t) > n) {
        return "short DNS response";
    }

    an = (hlv_resolver_an_t *) &buf[i];

    rr->type = (an->type_hi << 8) + an->type_lo;
    rr->qclass = (an->class_hi << 8) + an->class_lo;
    rr->len = (an->len_hi << 8) + an->len_lo;

    ttl = (int32_t) (((uint32_t) an->ttl[0] << 24) + (an->ttl[1] << 16)
                     + (an->ttl[2] << 8) + an->ttl[3]);

    // A TTL with its top bit set reads as negative and counts as 0 instead of many years.
    rr->ttl = ttl < 0 ? 0 : (uint32_t) ttl;

    // The data may reach beyond n, which is not checked here. The callers check it for the records
    // they read, and a further record that would start there is reported as short.
    rr->data = i + sizeof(hlv_resolver_an_t);

    *pos = rr->data + rr->len;

    return NULL;
}


/* a truncated UDP answer: the same query goes again over TCP */
static void
hlv_resolver_retry_tcp(hlv_resolver_t *r, hlv_resolver_node_t *rn,
    hlv_rbtree_t *tree, hlv_queue_t *resend_queue, u_char *query)
{
    hlv_resolver_connection_t  *rec;

    hlv_queue_remove(&rn->queue);

    // No lookup waits any more, so the full answer is not worth fetching.
    if (rn->waiting == NULL) {
        hlv_rbtree_delete(tree, &rn->node);
        hlv_resolver_free_node(r, rn);
        return;
    }

    // The same server is asked again, since it is the one that has the answer. If sending fails,
    // the resend timer moves on to the next server.
    rec = (hlv_resolver_connection_t *) r->connections.elts;

    (void) hlv_resolver_send_tcp_query(r, &rec[rn->last_connection], query,
                                       rn->qlen);

    rn->expire = hlv_time() + r->resend_timeout;

    hlv_queue_insert_head(resend_queue, &rn->queue);
}


/* a negative answer: the node goes, its lookups end with code */
static void
hlv_resolver_negative(hlv_resolver_t *r, hlv_resolver_node_t *rn,
    hlv_rbtree_t *tree, hlv_uint_t code)
{
    hlv_resolver_ctx_t  *next;

    // The list is detached and the node leaves its queue and its tree before the handlers run, so
    // a handler that asks for the same name again starts with a new node. The old one is freed
    // last.
    next = rn->waiting;
    rn->waiting = NULL;

    hlv_queue_remove(&rn->queue);

    hlv_rbtree_delete(tree, &rn->node);

    hlv_resolver_fail_all(r, next, code);

    hlv_resolver_free_node(r, rn);
}


/* rn holds an answer now: fresh until valid, cached for expire */
static void
hlv_resolver_answered(hlv_resolver_t *r, hlv_resolver_node_t *rn,
    hlv_queue_t *expire_queue, uint32_t ttl)
{
    hlv_queue_remove(&rn->queue);

    // The two times are independent, and a valid= setting replaces the TTL. With a TTL of 300 and
    // 30 for expire the answer is fresh for 300 seconds but may be freed after 30 without use.
    // With a TTL of 5 the node outlives its answer and is asked again in place.
    rn->valid = hlv_time() + (r->valid ? r->valid : (time_t) ttl);
    rn->expire = hlv_time() + r->expire;

    hlv_queue_insert_head(expire_queue, &rn->queue);
}


/* a CNAME answer: the node keeps the target, its lookups follow it */
static void
hlv_resolver_follow_cname(hlv_resolver_t *r, hlv_resolver_node_t *rn,
    hlv_queue_t *expire_queue, hlv_str_t *target)
{
    hlv_resolver_ctx_t  *ctx, *next;

    // The target's memory now belongs to the node, which frees it in hlv_resolver_free_answer; the
    // caller must not.
    rn->cnlen = (u_short) target->len;
    rn->u.cname = target->data;

    hlv_resolver_answered(r, rn, expire_queue, rn->ttl);

    // Freed by hand, because hlv_resolver_free_answer would also take the target that was just
    // stored.
    if (rn->query) {
        hlv_free(rn->query);
        rn->query = NULL;
        rn->query6 = NULL;
    }

    ctx = rn->waiting;
    rn->waiting = NULL;

    if (ctx == NULL) {
        return;
    }

    // The count in the first context stands for the whole chain.
    if (ctx->recursion++ >= HLV_RESOLVER_MAX_RECURSION) {
        hlv_resolver_fail_all(r, ctx, HLV_RESOLVE_NXDOMAIN);
        return;
    }

    // The contexts have left this node's list. The lookup of the target gives them their next
    // node.
    for (next = ctx; next; next = next->next) {
        next->node = NULL;
    }

    (void) hlv_resolve_name_locked(r, ctx, target);
}


/* the name a response is for, as the node keeps it */
static hlv_int_t
hlv_resolver_question(hlv_resolver_t *r, u_char *buf, size_t n,
    hlv_str_t *name)
{
    // The copy is in lower case, like the names in the trees, and the caller frees it.
    return hlv_resolver_copy(r, name, buf, buf + sizeof(hlv_resolver_hdr_t),
                             buf + n);
}


// Handles one answer of the A and AAAA pair. The first to arrive is stored in the node and waits,
// the second ends the lookups with the addresses of both, the CNAME target or a failure; a family
// that is switched off counts as answered with none. *count is this family's number of addresses
// and stays HLV_RESOLVER_PENDING until its answer is in. A malformed record in the first pass
// leaves the node untouched, so the query is repeated.
static void
hlv_resolver_process_a(hlv_resolver_t *r, u_char *buf, size_t n,
    hlv_uint_t ident, hlv_uint_t code, hlv_uint_t qtype, hlv_uint_t nan,
    hlv_uint_t trunc, size_t ans)
{
    u_char               *query;
    size_t                i, cname;
    u_short              *count;
    uint32_t              ttl;
    in_addr_t            *addr;
    hlv_str_t             name;
    hlv_uint_t            a, j, naddrs, qident;
    const char           *err;
    struct in6_addr      *addr6;
    hlv_resolver_rr_t     rr;
    hlv_resolver_node_t  *rn;

    if (hlv_resolver_question(r, buf, n, &name) != HLV_OK) {
        return;
    }

    rn = hlv_resolver_lookup_name(r, &name,
                                  hlv_crc32_short(name.data, name.len));

    if (qtype == HLV_RESOLVE_AAAA) {
        query = rn ? rn->query6 : NULL;
        count = rn ? &rn->naddrs6 : NULL;

    } else {
        query = rn ? rn->query : NULL;
        count = rn ? &rn->naddrs : NULL;
    }

    // This also sorts out duplicates: the first answer has already replaced the pending mark.
    if (rn == NULL || query == NULL || *count != HLV_RESOLVER_PENDING) {
        hlv_log_error(r->log_level, r->log, 0,
                      "unexpected DNS response for %V", &name);
        goto failed;
    }

    // The query has moved to TCP, so another truncated datagram is a duplicate and is dropped
    // without a message.
    if (trunc && (qtype == HLV_RESOLVE_AAAA ? rn->tcp6 : rn->tcp)) {
        goto failed;
    }

    qident = hlv_resolver_get16(query);

    if (ident != qident) {
        hlv_log_error(r->log_level, r->log, 0,
                      "wrong ident %ui in DNS response for %V, expect %ui",
                      ident, &name, qident);
        goto failed;
    }

    hlv_free(name.data);
    name.data = NULL;

    if (trunc) {
        // The count stays pending and the query keeps its ident, so the answer over TCP is matched
        // in the same way as the first.
        if (qtype == HLV_RESOLVE_AAAA) {
            rn->tcp6 = 1;

        } else {
            rn->tcp = 1;
        }

        hlv_resolver_retry_tcp(r, rn, &r->name_rbtree, &r->name_resend_queue,
                               query);
        return;
    }

    // A failure of the other family holds for the whole lookup: after a server failure for A, good
    // AAAA records do not help and the lookup ends with that code.
    if (code == 0 && rn->code) {
        code = rn->code;
    }

    // No records means that the name has none of this type, which is no failure by itself.
    // Addresses from the other family are still delivered; the name is not found only when neither
    // family has any.
    if (code == 0 && nan == 0) {
        *count = 0;

        if (rn->naddrs == HLV_RESOLVER_PENDING
            || rn->naddrs6 == HLV_RESOLVER_PENDING)
        {
            return;
        }

        if (rn->naddrs || rn->naddrs6) {
            goto export_addrs;
        }

        code = HLV_RESOLVE_NXDOMAIN;
    }

    if (code) {
        *count = 0;

        if (rn->naddrs == HLV_RESOLVER_PENDING
            || rn->naddrs6 == HLV_RESOLVER_PENDING)
        {
            /* the other family's answer ends the lookups */
            rn->code = (u_char) code;
            return;
        }

        // Addresses that the other family has already stored are freed along with the node.
        hlv_resolver_negative(r, rn, &r->name_rbtree, code);
        return;
    }

    /* first pass: what the answer holds, and that it all lies within */

    i = ans;
    naddrs = 0;
    cname = 0;
    ttl = HLV_MAX_UINT32_VALUE;

    for (a = 0; a < nan; a++) {

        err = hlv_resolver_read_rr(buf, n, &i, &rr,
                                   "invalid name in DNS response");
        if (err) {
            goto invalid;
        }

        // The lowest TTL counts, aliases included: a CNAME with 20 and an address with 300 give
        // 20.
        ttl = hlv_min(ttl, rr.ttl);

        if (rr.qclass != HLV_RESOLVE_IN) {
            hlv_log_error(r->log_level, r->log, 0,
                          "unexpected RR class %ui in DNS response",
                          rr.qclass);
            return;
        }

        switch (rr.type) {

        case HLV_RESOLVE_A:

            if (qtype != HLV_RESOLVE_A) {
                err = "unexpected A record in DNS response";
                goto invalid;
            }

            if (rr.len != 4) {
                err = "invalid A record in DNS response";
                goto invalid;
            }

            if (rr.data + 4 > n) {
                goto short_response;
            }

            naddrs++;
            break;

        case HLV_RESOLVE_AAAA:

            if (qtype != HLV_RESOLVE_AAAA) {
                err = "unexpected AAAA record in DNS response";
                goto invalid;
            }

            if (rr.len != 16) {
                err = "invalid AAAA record in DNS response";
                goto invalid;
            }

            if (rr.data + 16 > n) {
                goto short_response;
            }

            naddrs++;
            break;

        case HLV_RESOLVE_CNAME:
            // Of several CNAME records the last one is kept. It is followed only if neither family
            // brings an address.
            cname = rr.data;
            break;

        case HLV_RESOLVE_DNAME:
            break;

        default:
            hlv_log_error(r->log_level, r->log, 0,
                          "unexpected RR type %ui in DNS response", rr.type);
        }
    }

    rn->ttl = hlv_min(rn->ttl, ttl);

    if (naddrs) {

        addr = NULL;
        addr6 = NULL;

        if (qtype == HLV_RESOLVE_AAAA) {
            // One address goes into the node itself, several into an array. hlv_resolver_export
            // and hlv_resolver_free_answer tell the two forms apart by the count.
            if (naddrs == 1) {
                addr6 = &rn->u6.addr6;

            } else {
                addr6 = hlv_resolver_calloc_type<struct in6_addr>(r, naddrs);
                if (addr6 == NULL) {
                    return;
                }

                rn->u6.addrs6 = addr6;
            }

        } else {
            if (naddrs == 1) {
                addr = &rn->u.addr;

            } else {
                addr = hlv_resolver_calloc_type<in_addr_t>(r, naddrs);
                if (addr == NULL) {
                    return;
                }

                rn->u.addrs = addr;
            }
        }

        *count = (u_short) naddrs;

        // The records have passed the checks of the first walk, so this one just copies, and it
        // stops once the counted addresses are in.
        i = ans;
        j = 0;

        for (a = 0; a < nan && j < naddrs; a++) {
            (void) hlv_resolver_read_rr(buf, n, &i, &rr, "");

            if (rr.type == HLV_RESOLVE_A) {
                hlv_memcpy(&addr[j++], &buf[rr.data], 4);

            } else if (rr.type == HLV_RESOLVE_AAAA) {
                hlv_memcpy(&addr6[j++], &buf[rr.data], 16);
            }
        }
    }

    // This family is answered, though with no address of its own, for example by a CNAME alone.
    if (*count == HLV_RESOLVER_PENDING) {
        *count = 0;
    }

    // Addresses go before a CNAME: an answer that holds both the alias and the addresses of its
    // target needs no second lookup.
    if (rn->naddrs != HLV_RESOLVER_PENDING
        && rn->naddrs6 != HLV_RESOLVER_PENDING
        && rn->naddrs + rn->naddrs6)
    {
        goto export_addrs;
    }

    if (cname) {
        // The other family's answer may still bring addresses and make the CNAME unnecessary.
        if (rn->naddrs == HLV_RESOLVER_PENDING
            || rn->naddrs6 == HLV_RESOLVER_PENDING)
        {
            return;
        }

        if (hlv_resolver_copy(r, &name, buf, &buf[cname], buf + n) != HLV_OK) {
            return;
        }

        hlv_resolver_follow_cname(r, rn, &r->name_expire_queue, &name);
        return;
    }

    if (naddrs) {

        /* this family's addresses wait for the other family's answer */

        return;
    }

    hlv_log_error(r->log_level, r->log, 0,
                  "no A or CNAME types in DNS response");
    return;

export_addrs:

    {
        // Set before the contexts are ended, because hlv_resolver_deliver copies valid into them
        // and a handler may look the same name up again. If the export fails the old value comes
        // back, so that the node does not pass for fresh.
        time_t  valid = hlv_time() + (r->valid ? r->valid : (time_t) rn->ttl);
        time_t  saved_valid = rn->valid;

        rn->valid = valid;

        if (hlv_resolver_deliver(r, rn, NULL, NULL, 0) != HLV_OK) {
            rn->valid = saved_valid;
            return;
        }
    }

    hlv_resolver_answered(r, rn, &r->name_expire_queue, rn->ttl);

    // With query NULL a late duplicate is reported as unexpected and goes no further.
    if (rn->query) {
        hlv_free(rn->query);
        rn->query = NULL;
        rn->query6 = NULL;
    }

    return;

short_response:

    err = "short DNS response";

invalid:

    hlv_log_error(r->log_level, r->log, 0, "%s", err);

    return;

failed:

    if (name.data) {
        hlv_free(name.data);
    }
}


// Stores the targets of an SRV answer in the node and starts their address lookups for each
// waiting context. The records are walked twice: first to check and count them, target names
// included, then to fill an array of that size.
static void
hlv_resolver_process_srv(hlv_resolver_t *r, u_char *buf, size_t n,
    hlv_uint_t ident, hlv_uint_t code, hlv_uint_t nan, hlv_uint_t trunc,
    size_t ans)
{
    u_char                *p;
    size_t                 i, cname;
    uint32_t               ttl;
    hlv_str_t              name;
    hlv_uint_t             a, j, nsrvs, qident;
    const char            *err;
    hlv_resolver_rr_t      rr;
    hlv_resolver_ctx_t    *ctx, *next;
    hlv_resolver_srv_t    *srvs;
    hlv_resolver_node_t   *rn;

    if (hlv_resolver_question(r, buf, n, &name) != HLV_OK) {
        return;
    }

    rn = hlv_resolver_lookup_srv(r, &name,
                                 hlv_crc32_short(name.data, name.len));

    if (rn == NULL || rn->query == NULL) {
        hlv_log_error(r->log_level, r->log, 0,
                      "unexpected DNS response for %V", &name);
        goto failed;
    }

    if (trunc && rn->tcp) {
        goto failed;
    }

    qident = hlv_resolver_get16(rn->query);

    if (ident != qident) {
        hlv_log_error(r->log_level, r->log, 0,
                      "wrong ident %ui in DNS response for %V, expect %ui",
                      ident, &name, qident);
        goto failed;
    }

    hlv_free(name.data);
    name.data = NULL;

    if (trunc) {
        // Set before the query goes out again, so that repeats use TCP as well and a second
        // truncated datagram is ignored.
        rn->tcp = 1;

        hlv_resolver_retry_tcp(r, rn, &r->srv_rbtree, &r->srv_resend_queue,
                               rn->query);
        return;
    }

    if (code == 0 && nan == 0) {
        code = HLV_RESOLVE_NXDOMAIN;
    }

    if (code) {
        hlv_resolver_negative(r, rn, &r->srv_rbtree, code);
        return;
    }

    i = ans;
    nsrvs = 0;
    cname = 0;
    ttl = HLV_MAX_UINT32_VALUE;

    for (a = 0; a < nan; a++) {

        err = hlv_resolver_read_rr(buf, n, &i, &rr,
                                   "invalid name DNS response");
        if (err) {
            goto invalid;
        }

        ttl = hlv_min(ttl, rr.ttl);

        if (rr.qclass != HLV_RESOLVE_IN) {
            hlv_log_error(r->log_level, r->log, 0,
                          "unexpected RR class %ui in DNS response",
                          rr.qclass);
            return;
        }

        switch (rr.type) {

        case HLV_RESOLVE_SRV:

            // The data starts with priority, weight and port, two bytes each; the target's name
            // follows at offset 6.
            if (rr.data + 6 > n) {
                err = "short DNS response";
                goto invalid;
            }

            // With a NULL name the target is checked and not copied, so an unreadable one is found
            // before anything is allocated.
            if (hlv_resolver_copy(r, NULL, buf, &buf[rr.data + 6], buf + n)
                != HLV_OK)
            {
                return;
            }

            nsrvs++;
            break;

        case HLV_RESOLVE_CNAME:
            cname = rr.data;
            break;

        case HLV_RESOLVE_DNAME:
            break;

        default:
            hlv_log_error(r->log_level, r->log, 0,
                          "unexpected RR type %ui in DNS response", rr.type);
        }
    }

    rn->ttl = hlv_min(rn->ttl, ttl);

    if (nsrvs) {

        srvs = hlv_resolver_calloc_type<hlv_resolver_srv_t>(r, nsrvs);
        if (srvs == NULL) {
            return;
        }

        i = ans;
        j = 0;

        for (a = 0; a < nan && j < nsrvs; a++) {
            (void) hlv_resolver_read_rr(buf, n, &i, &rr, "");

            if (rr.type != HLV_RESOLVE_SRV) {
                continue;
            }

            p = &buf[rr.data];

            srvs[j].priority = (u_short) hlv_resolver_get16(p);
            srvs[j].weight = (u_short) hlv_resolver_get16(p + 2);
            srvs[j].port = (u_short) hlv_resolver_get16(p + 4);

            // A weight of 0 would give the target no share in hlv_resolver_report_srv, and a group
            // made up of such targets would be left out there. It counts as 1 instead.
            if (srvs[j].weight == 0) {
                srvs[j].weight = 1;
            }

            if (hlv_resolver_copy(r, &srvs[j].name, buf, p + 6, buf + n)
                != HLV_OK)
            {
                // The array came zeroed, so entries that were not reached have a NULL name.
                for (j = 0; j < nsrvs; j++) {
                    if (srvs[j].name.data) {
                        hlv_free(srvs[j].name.data);
                    }
                }

                hlv_free(srvs);
                return;
            }

            j++;
        }

        rn->u.srvs = srvs;
        rn->nsrvs = (u_short) nsrvs;

        // hlv_resolver_report_srv takes runs of equal priority as groups, which works only on
        // sorted entries.
        hlv_sort(srvs, nsrvs, sizeof(hlv_resolver_srv_t),
                 hlv_resolver_cmp_srvs);

        hlv_free(rn->query);
        rn->query = NULL;

        // The node counts as answered, and its list is emptied below, before the contexts go on:
        // their lookups can be served from the cache and call handlers at once.
        hlv_resolver_answered(r, rn, &r->srv_expire_queue, rn->ttl);

        next = rn->waiting;
        rn->waiting = NULL;

        while (next) {
            ctx = next;
            next = ctx->next;

            hlv_resolver_resolve_srv_names(ctx, rn);
        }

        return;
    }

    rn->nsrvs = 0;

    if (cname) {
        if (hlv_resolver_copy(r, &name, buf, &buf[cname], buf + n) != HLV_OK) {
            return;
        }

        // The contexts still have their service set, so the target is looked up as an SRV name
        // again.
        hlv_resolver_follow_cname(r, rn, &r->srv_expire_queue, &name);
        return;
    }

    hlv_log_error(r->log_level, r->log, 0, "no SRV type in DNS response");
    return;

invalid:

    hlv_log_error(r->log_level, r->log, 0, "%s", err);

    return;

failed:

    if (name.data) {
        hlv_free(name.data);
    }
}


/* "4.3.2.1.in-addr.arpa": the first label is the lowest octet */
static hlv_int_t
hlv_resolver_parse_in_addr(hlv_str_t *name, in_addr_t *addr)
{
    u_char     *p, *last, *dot;
    hlv_int_t   octet;
    hlv_uint_t  shift;

    p = name->data;
    last = p + name->len;
    *addr = 0;

    for (shift = 0; shift < 32; shift += 8) {
        dot = hlv_strlchr(p, last, '.');
        if (dot == NULL) {
            return HLV_ERROR;
        }

        octet = hlv_atoi(p, dot - p);
        if (octet == HLV_ERROR || octet > 255) {
            return HLV_ERROR;
        }

        *addr += (in_addr_t) octet << shift;
        p = dot + 1;
    }

    if (last - p != (ssize_t) sizeof("in-addr.arpa") - 1
        || hlv_strncasecmp(p, (u_char *) "in-addr.arpa",
                           sizeof("in-addr.arpa") - 1) != 0)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* 32 nibbles, the last byte's low one first, then "ip6.arpa" */
static hlv_int_t
hlv_resolver_parse_ip6(hlv_str_t *name, struct in6_addr *addr)
{
    u_char     *p, *last;
    hlv_int_t   digit;
    hlv_uint_t  i;

    p = name->data;
    last = p + name->len;

    hlv_memzero(addr, sizeof(struct in6_addr));

    for (i = 0; i < 32; i++) {
        if (last - p < 2 || p[1] != '.') {
            return HLV_ERROR;
        }

        digit = hlv_hextoi(p, 1);
        if (digit == HLV_ERROR) {
            return HLV_ERROR;
        }

        // Digits 0 and 1 fill the low and the high half of byte 15, digit 2 the low half of byte
        // 14, and digit 31 the high half of byte 0.
        addr->s6_addr[15 - i / 2] |= (u_char) (digit << ((i % 2) ? 4 : 0));

        p += 2;
    }

    if (last - p != (ssize_t) sizeof("ip6.arpa") - 1
        || hlv_strncasecmp(p, (u_char *) "ip6.arpa",
                           sizeof("ip6.arpa") - 1) != 0)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Handles the answer to an address lookup. The node is found through the address spelled out in
// the question's name, which is tried as in-addr.arpa first and then as ip6.arpa. The first PTR
// record ends the lookups. CNAME records before it are passed over without a message, as delegated
// reverse zones use them. An answer without a usable record leaves the query to be repeated.
static void
hlv_resolver_process_ptr(hlv_resolver_t *r, u_char *buf, size_t n,
    hlv_uint_t ident, hlv_uint_t code, hlv_uint_t nan, size_t ans)
{
    size_t                i;
    in_addr_t             addr;
    hlv_str_t             name;
    hlv_uint_t            a, qident;
    hlv_queue_t          *expire_queue;
    const char           *err;
    hlv_rbtree_t         *tree;
    struct in6_addr       addr6;
    hlv_resolver_rr_t     rr;
    hlv_resolver_ctx_t   *ctx, *next;
    hlv_resolver_node_t  *rn;

    if (hlv_resolver_question(r, buf, n, &name) != HLV_OK) {
        return;
    }

    if (hlv_resolver_parse_in_addr(&name, &addr) == HLV_OK) {
        rn = hlv_resolver_lookup_addr(r, addr);
        tree = &r->addr_rbtree;
        expire_queue = &r->addr_expire_queue;

    } else if (hlv_resolver_parse_ip6(&name, &addr6) == HLV_OK) {
        rn = hlv_resolver_lookup_addr6(r, &addr6,
                                       hlv_crc32_short(addr6.s6_addr, 16));
        tree = &r->addr6_rbtree;
        expire_queue = &r->addr6_expire_queue;

    } else {
        hlv_log_error(r->log_level, r->log, 0,
                      "invalid in-addr.arpa or ip6.arpa name "
                      "in DNS response");
        hlv_free(name.data);
        return;
    }

    if (rn == NULL || rn->query == NULL) {
        hlv_log_error(r->log_level, r->log, 0,
                      "unexpected DNS response for %V", &name);
        hlv_free(name.data);
        return;
    }

    qident = hlv_resolver_get16(rn->query);

    if (ident != qident) {
        hlv_log_error(r->log_level, r->log, 0,
                      "wrong ident %ui in DNS response for %V, expect %ui",
                      ident, &name, qident);
        hlv_free(name.data);
        return;
    }

    hlv_free(name.data);

    if (code == 0 && nan == 0) {
        code = HLV_RESOLVE_NXDOMAIN;
    }

    if (code) {
        hlv_resolver_negative(r, rn, tree, code);
        return;
    }

    i = ans;

    for (a = 0; a < nan; a++) {

        err = hlv_resolver_read_rr(buf, n, &i, &rr,
                                   "invalid name in DNS response");
        if (err) {
            hlv_log_error(r->log_level, r->log, 0, "%s", err);
            return;
        }

        if (rr.qclass != HLV_RESOLVE_IN) {
            hlv_log_error(r->log_level, r->log, 0,
                          "unexpected RR class %ui in DNS response",
                          rr.qclass);
            return;
        }

        if (rr.type == HLV_RESOLVE_PTR) {
            goto found;
        }

        if (rr.type != HLV_RESOLVE_CNAME) {
            hlv_log_error(r->log_level, r->log, 0,
                          "unexpected RR type %ui in DNS response", rr.type);
        }
    }

    hlv_log_error(r->log_level, r->log, 0, "no PTR type in DNS response");
    return;

found:

    if (hlv_resolver_copy(r, &name, buf, &buf[rr.data], buf + n) != HLV_OK) {
        return;
    }

    // The node takes over the name just read, and a second copy goes to the contexts. If the node
    // has this name already, the one just read serves the contexts. Either way the contexts share
    // one string, which is freed after the last handler.
    if (name.len != rn->nlen
        || (name.len && hlv_memcmp(name.data, rn->name, name.len) != 0))
    {
        if (rn->nlen) {
            hlv_free(rn->name);
        }

        rn->name = name.data;
        rn->nlen = (u_short) name.len;

        name.data = hlv_resolver_dup(r, rn->name, rn->nlen);
        if (name.data == NULL && name.len) {
            return;
        }
    }

    // Only the TTL of the PTR record itself counts here, not that of records before it.
    hlv_resolver_answered(r, rn, expire_queue, rr.ttl);

    next = rn->waiting;
    rn->waiting = NULL;

    while (next) {
        ctx = next;
        ctx->state = HLV_OK;
        ctx->valid = rn->valid;
        ctx->name = name;
        next = ctx->next;

        ctx->handler(ctx);
    }

    if (name.data) {
        hlv_free(name.data);
    }
}


// Reads the name at src, following compression pointers into buf, and stores it in lower case with
// dots in memory that the caller frees. The first walk checks the bounds and adds up the length;
// the second copies and has no checks of its own, so both must step through the labels in the same
// way. A NULL name asks for the check alone, and the root gives an empty name with nothing
// allocated.
static hlv_int_t
hlv_resolver_copy(hlv_resolver_t *r, hlv_str_t *name, u_char *buf,
    u_char *src, u_char *last)
{
    char        *err;
    u_char      *p, *dst;
    size_t       len;
    hlv_uint_t   i, n;

    p = src;
    len = 0;

    /* the walk is bounded: a pointer may lead back, never on for ever */

    for (i = 0; i < 128; i++) {

        if (p >= last) {
            err = (char *) "name is out of DNS response";
            goto invalid;
        }

        n = *p++;

        if (n == 0) {
            goto done;
        }

        if (n & 0xc0) {
            if ((n & 0xc0) != 0xc0) {
                err = (char *) "invalid label type in DNS response";
                goto invalid;
            }

            if (p >= last) {
                err = (char *) "name is out of DNS response";
                goto invalid;
            }

            // The pointer is 14 bits wide and counts from the start of the message: 0xc0 0x0c
            // gives 12, the name in the question right behind the header.
            p = buf + ((n & 0x3f) << 8) + *p;

        } else {
            // Each label counts its characters and one dot, which makes 4 for a.b.
            len += 1 + n;
            p = &p[n];
        }
    }

    err = (char *) "compression pointers loop in DNS response";

invalid:

    hlv_log_error(r->log_level, r->log, 0, "%s", err);

    return HLV_ERROR;

done:

    if (name == NULL) {
        return HLV_OK;
    }

    if (len == 0) {
        hlv_str_null(name);
        return HLV_OK;
    }

    dst = (u_char *) hlv_resolver_alloc(r, len);
    if (dst == NULL) {
        return HLV_ERROR;
    }

    name->data = dst;

    for (p = src; *p; ) {
        n = *p++;

        if (n & 0xc0) {
            p = buf + ((n & 0x3f) << 8) + *p;
            continue;
        }

        hlv_strlow(dst, p, n);
        dst += n;
        p += n;

        *dst++ = '.';
    }

    // A dot was written after the last label too, and it is not part of the name: for a.b there
    // are 4 bytes in memory and the length is 3.
    name->len = dst - name->data - 1;

    return HLV_OK;
}


/*
 * The name as labels, each with its length byte, and the root: name length
 * + 2 bytes.  Longer labels and names would read as something else on the
 * wire (extended label types, compression pointers) and are refused.
 */
static hlv_int_t
hlv_resolver_encode_name(u_char *dst, hlv_str_t *name)
{
    u_char     *len, *p;
    size_t      i, l;

    // The dots become the length bytes of the labels after them, and two bytes are added: the
    // first length and the closing zero. "ab.c" turns into 2 a b 1 c 0, which is 6 bytes for 4
    // characters, so dst needs room for name->len + 2.
    if (name->len == 0 || name->len + 2 > HLV_RESOLVER_MAX_NAME) {
        return HLV_DECLINED;
    }

    // len points to the length byte of the current label, which is filled in when the label ends;
    // l counts its characters.
    len = dst;
    p = dst + 1;
    l = 0;

    for (i = 0; i < name->len; i++) {

        if (name->data[i] == '.') {
            // An empty label, from a leading dot or two dots in a row, would be written as a zero
            // byte and end the name early.
            if (l == 0 || l > HLV_RESOLVER_MAX_LABEL) {
                return HLV_DECLINED;
            }

            *len = (u_char) l;
            len = p++;
            l = 0;
            continue;
        }

        *p++ = name->data[i];
        l++;
    }

    if (l == 0 || l > HLV_RESOLVER_MAX_LABEL) {
        return HLV_DECLINED;
    }

    *len = (u_char) l;
    *p = '\0';

    return HLV_OK;
}


/* the header and question tail of one query around its encoded name */
static void
hlv_resolver_frame_query(hlv_resolver_t *r, u_char *query, size_t qlen,
    hlv_uint_t type)
{
    u_short              ident;
    hlv_resolver_qs_t   *qs;
    hlv_resolver_hdr_t  *hdr;

    hdr = (hlv_resolver_hdr_t *) query;

    // Drawn anew for each query, so the A and AAAA queries of one name have separate idents.
    ident = hlv_resolver_ident(r);

    hdr->ident_hi = (u_char) (ident >> 8);
    hdr->ident_lo = (u_char) ident;

    /* recursion desired */
    hdr->flags_hi = 1; hdr->flags_lo = 0;

    hdr->nqs_hi = 0; hdr->nqs_lo = 1;
    hdr->nan_hi = 0; hdr->nan_lo = 0;
    hdr->nns_hi = 0; hdr->nns_lo = 0;
    hdr->nar_hi = 0; hdr->nar_lo = 0;

    // The tail is placed from the end, so qlen has to be the exact length of the query and not
    // just the size of its block.
    qs = (hlv_resolver_qs_t *) (query + qlen - sizeof(hlv_resolver_qs_t));

    qs->type_hi = 0; qs->type_lo = (u_char) type;
    qs->class_hi = 0; qs->class_lo = HLV_RESOLVE_IN;
}


// Builds the A query, the AAAA query or both. A pair shares one block, which query owns and query6
// points into. With ipv4=off the two pointers are equal, and the 0 that the caller puts into
// naddrs keeps the block from being sent as an A query. HLV_DECLINED means that the name has no
// form on the wire, HLV_ERROR that memory ran out.
static hlv_int_t
hlv_resolver_create_name_query(hlv_resolver_t *r, hlv_resolver_node_t *rn,
    hlv_str_t *name)
{
    u_char  *p;
    size_t   len;

    // For a.b this is 12 + 3 + 2 + 4 = 21 bytes, and the block has 42 when both families are
    // asked.
    len = sizeof(hlv_resolver_hdr_t) + name->len + 2
          + sizeof(hlv_resolver_qs_t);

    if (name->len + 2 > HLV_RESOLVER_MAX_NAME) {
        return HLV_DECLINED;
    }

    p = (u_char *) hlv_resolver_alloc(r, (r->ipv4 && r->ipv6) ? len * 2 : len);
    if (p == NULL) {
        return HLV_ERROR;
    }

    if (hlv_resolver_encode_name(p + sizeof(hlv_resolver_hdr_t), name)
        != HLV_OK)
    {
        hlv_free(p);
        return HLV_DECLINED;
    }

    rn->qlen = (u_short) len;
    rn->query = p;

    if (r->ipv4) {
        hlv_resolver_frame_query(r, p, len, HLV_RESOLVE_A);

        if (!r->ipv6) {
            rn->query6 = NULL;
            return HLV_OK;
        }

        rn->query6 = p + len;

        // The copy is made for the encoded name; framing the second query overwrites the header
        // and the type.
        hlv_memcpy(rn->query6, p, len);

    } else {
        rn->query6 = p;
    }

    hlv_resolver_frame_query(r, rn->query6, len, HLV_RESOLVE_AAAA);

    return HLV_OK;
}


// Builds a single query whatever families are enabled, since the addresses of the targets are
// looked up separately. name is the full name, with the service and protocol labels in front.
static hlv_int_t
hlv_resolver_create_srv_query(hlv_resolver_t *r, hlv_resolver_node_t *rn,
    hlv_str_t *name)
{
    u_char  *p;
    size_t   len;

    if (name->len + 2 > HLV_RESOLVER_MAX_NAME) {
        return HLV_DECLINED;
    }

    len = sizeof(hlv_resolver_hdr_t) + name->len + 2
          + sizeof(hlv_resolver_qs_t);

    p = (u_char *) hlv_resolver_alloc(r, len);
    if (p == NULL) {
        return HLV_ERROR;
    }

    if (hlv_resolver_encode_name(p + sizeof(hlv_resolver_hdr_t), name)
        != HLV_OK)
    {
        hlv_free(p);
        return HLV_DECLINED;
    }

    rn->qlen = (u_short) len;
    rn->query = p;
    rn->query6 = NULL;

    hlv_resolver_frame_query(r, p, len, HLV_RESOLVE_SRV);

    return HLV_OK;
}


// Builds a PTR query, with the address written backwards as labels under in-addr.arpa or ip6.arpa.
// Such a name fits the limits of DNS by construction, so running out of memory is the one way to
// fail.
static hlv_int_t
hlv_resolver_create_addr_query(hlv_resolver_t *r, hlv_resolver_node_t *rn,
    hlv_resolver_addr_t *addr)
{
    u_char               *p, *d;
    size_t                len;
    in_addr_t             inaddr;
    hlv_int_t             n;
    struct sockaddr_in6  *sin6;

    static const u_char  hex[] = "0123456789abcdef";

    if (addr->sockaddr->sa_family == AF_INET6) {
        len = sizeof(hlv_resolver_hdr_t) + 64 + sizeof("\3ip6\4arpa")
              + sizeof(hlv_resolver_qs_t);

    } else {
        len = sizeof(hlv_resolver_hdr_t) + sizeof(".255.255.255.255")
              + sizeof("\7in-addr\4arpa") + sizeof(hlv_resolver_qs_t) - 1;
    }

    p = (u_char *) hlv_resolver_alloc(r, len);
    if (p == NULL) {
        return HLV_ERROR;
    }

    rn->query = p;
    rn->query6 = NULL;

    d = p + sizeof(hlv_resolver_hdr_t);

    if (addr->sockaddr->sa_family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) addr->sockaddr;

        // Each byte makes two labels of one digit, the low half first, from the last byte to the
        // first. hlv_resolver_parse_ip6 reads them back in this order.
        for (n = 15; n >= 0; n--) {
            *d++ = 1;
            *d++ = hex[sin6->sin6_addr.s6_addr[n] & 0xf];
            *d++ = 1;
            *d++ = hex[sin6->sin6_addr.s6_addr[n] >> 4];
        }

        // sizeof includes the NUL at the end of the string, which serves as the closing root
        // label.
        d = hlv_cpymem(d, "\3ip6\4arpa", sizeof("\3ip6\4arpa"));

    } else {
        inaddr = ntohl(((struct sockaddr_in *) addr->sockaddr)
                           ->sin_addr.s_addr);

        for (n = 0; n < 32; n += 8) {
            // Keeps a place for the length byte, which is known only after the digits are written:
            // for 255 it becomes 3.
            u_char  *l = d++;

            d = hlv_sprintf(d, "%ud", (uint32_t) ((inaddr >> n) & 0xff));
            *l = (u_char) (d - l - 1);
        }

        d = hlv_cpymem(d, "\7in-addr\4arpa", sizeof("\7in-addr\4arpa"));
    }

    // The real length replaces the estimate, since the question's tail is placed from the end and
    // qlen bytes are sent.
    len = d - p + sizeof(hlv_resolver_qs_t);

    rn->qlen = (u_short) len;

    hlv_resolver_frame_query(r, p, len, HLV_RESOLVE_PTR);

    return HLV_OK;
}
