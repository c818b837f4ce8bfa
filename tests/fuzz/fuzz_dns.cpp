/*
 * The resolver's answer processing under libFuzzer.
 *
 * Each input starts lookups of a name, a service and two addresses, so that
 * answers find pending A, AAAA, SRV and PTR queries, and then feeds the
 * resolver up to eight responses:
 *
 *     mode byte, length (2 bytes, big-endian), that many bytes, ...
 *
 * The mode's low three bits pick the pending query an answer is framed for
 * (A, AAAA, SRV, IPv4 PTR, IPv6 PTR); framing puts that query's ident and
 * question after the first 12 bytes of the answer (the rest of its header),
 * so the records that follow are read as an answer to it.  Bit 3 sends the
 * bytes as they are instead, bit 4 as if they came over TCP.  The first
 * byte of the input sets ipv4= and ipv6= and valid=.
 *
 * No name server is reachable: the process has no connection slots, so
 * every query "fails to go out" and stays pending, which is all the answer
 * side needs.  CNAMEs and SRV targets start further lookups the same way.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_resolver.h>


namespace {

hlv_log_t    fuzz_log;
hlv_cycle_t  fuzz_cycle;

/* formats every line, as the server would, and drops it */
void
fuzz_writer(hlv_log_t *, hlv_uint_t, u_char *, size_t)
{
}


struct fuzz_lookup {
    hlv_resolver_ctx_t  *ctx;
    bool                 done;
    bool                 addr;
};

fuzz_lookup  lookups[4];


/* reads what a handler may read, then ends the lookup */
void
fuzz_handler(hlv_resolver_ctx_t *ctx)
{
    auto      *l = (fuzz_lookup *) ctx->data;
    uint32_t   sum = 0;

    if (ctx->state == HLV_OK) {
        if (l->addr) {
            for (size_t i = 0; i < ctx->name.len; i++) {
                sum += ctx->name.data[i];
            }

        } else {
            for (hlv_uint_t i = 0; i < ctx->naddrs; i++) {
                const u_char  *sa = (const u_char *) ctx->addrs[i].sockaddr;

                for (socklen_t j = 0; j < ctx->addrs[i].socklen; j++) {
                    sum += sa[j];
                }

                for (size_t j = 0; j < ctx->addrs[i].name.len; j++) {
                    sum += ctx->addrs[i].name.data[j];
                }
            }
        }
    }

    /* keeps the reads from being optimised away */
    asm volatile("" : : "r"(sum));

    l->done = true;

    if (l->addr) {
        hlv_resolve_addr_done(ctx);

    } else {
        hlv_resolve_name_done(ctx);
    }
}


void
fuzz_start_name(hlv_resolver_t *r, fuzz_lookup *l, char *name,
    char *service)
{
    l->done = false;
    l->addr = false;
    l->ctx = hlv_resolve_start(r, NULL);

    if (l->ctx == NULL || l->ctx == HLV_NO_RESOLVER) {
        l->ctx = NULL;
        l->done = true;
        return;
    }

    l->ctx->name.data = (u_char *) name;
    l->ctx->name.len = hlv_strlen(name);
    l->ctx->service.data = (u_char *) service;
    l->ctx->service.len = service ? hlv_strlen(service) : 0;
    l->ctx->handler = fuzz_handler;
    l->ctx->data = l;

    if (hlv_resolve_name(l->ctx) != HLV_OK) {
        l->ctx = NULL;
        l->done = true;
    }
}


void
fuzz_start_addr(hlv_resolver_t *r, fuzz_lookup *l, hlv_sockaddr_t *sa,
    socklen_t len)
{
    l->done = false;
    l->addr = true;
    l->ctx = hlv_resolve_start(r, NULL);

    if (l->ctx == NULL || l->ctx == HLV_NO_RESOLVER) {
        l->ctx = NULL;
        l->done = true;
        return;
    }

    l->ctx->addr.sockaddr = &sa->sockaddr;
    l->ctx->addr.socklen = len;
    l->ctx->handler = fuzz_handler;
    l->ctx->data = l;

    if (hlv_resolve_addr(l->ctx) != HLV_OK) {
        l->ctx = NULL;
        l->done = true;
    }
}


/* the newest pending node of a tree: its query is what an answer matches */
hlv_resolver_node_t *
fuzz_pending(hlv_rbtree_t *tree)
{
    hlv_rbtree_node_t  *node;

    if (tree->root == tree->sentinel) {
        return NULL;
    }

    for (node = hlv_rbtree_min(tree->root, tree->sentinel);
         node;
         node = hlv_rbtree_next(tree, node))
    {
        auto  *rn = (hlv_resolver_node_t *) node;

        if (rn->waiting && rn->query) {
            return rn;
        }
    }

    return NULL;
}


/* the answer bytes around the ident and question of a pending query */
size_t
fuzz_frame(hlv_resolver_t *r, hlv_uint_t target, const u_char *data,
    size_t len, u_char *out, size_t size)
{
    u_char               *query;
    size_t                n, qlen;
    hlv_resolver_node_t  *rn;

    switch (target) {
    case 0:
    case 1:
        rn = fuzz_pending(&r->name_rbtree);
        query = rn ? (target == 0 ? rn->query : rn->query6) : NULL;
        break;
    case 2:
        rn = fuzz_pending(&r->srv_rbtree);
        query = rn ? rn->query : NULL;
        break;
    case 3:
        rn = fuzz_pending(&r->addr_rbtree);
        query = rn ? rn->query : NULL;
        break;
    default:
        rn = fuzz_pending(&r->addr6_rbtree);
        query = rn ? rn->query : NULL;
        break;
    }

    if (query == NULL || len < 12) {
        n = hlv_min(len, size);
        hlv_memcpy(out, data, n);
        return n;
    }

    qlen = rn->qlen - 12;

    if (12 + qlen + (len - 12) > size) {
        len = size - qlen;
    }

    /* ident from the query, flags and counts from the input */
    out[0] = query[0];
    out[1] = query[1];
    hlv_memcpy(out + 2, data + 2, 10);
    hlv_memcpy(out + 12, query + 12, qlen);
    hlv_memcpy(out + 12 + qlen, data + 12, len - 12);

    return 12 + qlen + (len - 12);
}

}  // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    hlv_time_init();
    hlv_strerror_init();

    hlv_pid = getpid();
    hlv_use_stderr = 0;

    fuzz_log.log_level = HLV_LOG_DEBUG;
    fuzz_log.writer = fuzz_writer;

    hlv_queue_init(&fuzz_cycle.reusable_connections_queue);
    hlv_queue_init(&fuzz_cycle.unfinished_connections_queue);
    fuzz_cycle.log = &fuzz_log;
    fuzz_cycle.new_log = fuzz_log;
    hlv_cycle = &fuzz_cycle;

    hlv_event_timer_init(&fuzz_log);

    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    u_char           buf[HLV_RESOLVER_TCP_RSIZE];
    size_t           n, len;
    hlv_str_t        params[4];
    hlv_uint_t       nparams, mode, i;
    hlv_conf_t       cf{};
    hlv_pool_t      *pool;
    hlv_resolver_t  *r;
    hlv_sockaddr_t   sin{}, sin6{};

    if (size < 1) {
        return 0;
    }

    pool = hlv_create_pool(HLV_DEFAULT_POOL_SIZE, &fuzz_log);
    if (pool == NULL) {
        return 0;
    }

    cf.pool = pool;
    cf.temp_pool = pool;
    cf.cycle = &fuzz_cycle;
    cf.log = &fuzz_log;

    nparams = 0;
    params[nparams++] = hlv_string("127.0.0.1:53");

    switch (data[0] & 3) {
    case 1:
        params[nparams++] = hlv_string("ipv6=off");
        break;
    case 2:
        params[nparams++] = hlv_string("ipv4=off");
        break;
    }

    if (data[0] & 4) {
        params[nparams++] = hlv_string("valid=30s");
    }

    r = hlv_resolver_create(&cf, params, nparams);
    if (r == NULL) {
        hlv_destroy_pool(pool);
        return 0;
    }

    r->log = &fuzz_log;

    /* a lookup lower-cases its name in place */
    char  host[] = "Example.Test", srv_host[] = "example.test";
    char  service[] = "http";

    fuzz_start_name(r, &lookups[0], host, NULL);
    fuzz_start_name(r, &lookups[1], srv_host, service);

    sin.sockaddr_in.sin_family = AF_INET;
    sin.sockaddr_in.sin_addr.s_addr = htonl(0xc0000201);
    fuzz_start_addr(r, &lookups[2], &sin, sizeof(struct sockaddr_in));

    sin6.sockaddr_in6.sin6_family = AF_INET6;
    sin6.sockaddr_in6.sin6_addr.s6_addr[0] = 0x20;
    sin6.sockaddr_in6.sin6_addr.s6_addr[1] = 0x01;
    sin6.sockaddr_in6.sin6_addr.s6_addr[15] = 0x01;
    fuzz_start_addr(r, &lookups[3], &sin6, sizeof(struct sockaddr_in6));

    data++;
    size--;

    for (i = 0; i < 8 && size >= 3; i++) {
        mode = data[0];
        len = hlv_min((size_t) ((data[1] << 8) | data[2]), size - 3);
        data += 3;
        size -= 3;

        if (mode & 8) {
            n = hlv_min(len, sizeof(buf));
            hlv_memcpy(buf, data, n);

        } else {
            n = fuzz_frame(r, (mode & 7) % 5, data, len, buf, sizeof(buf));
        }

        /* exactly the bytes of the answer: ASan sees every overread */
        u_char  *msg = (u_char *) hlv_alloc(n ? n : 1, &fuzz_log);

        if (msg) {
            hlv_memcpy(msg, buf, n);
            hlv_resolver_process_response(r, msg, n, (mode & 16) ? 1 : 0);
            hlv_free(msg);
        }

        data += len;
        size -= len;
    }

    /* what is still pending ends here, as a finalised request ends it */
    for (fuzz_lookup &l : lookups) {
        if (!l.done && l.ctx) {
            l.done = true;

            if (l.addr) {
                hlv_resolve_addr_done(l.ctx);

            } else {
                hlv_resolve_name_done(l.ctx);
            }
        }
    }

    hlv_destroy_pool(pool);

    return 0;
}
