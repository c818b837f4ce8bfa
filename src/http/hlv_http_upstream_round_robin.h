#ifndef HLV_HTTP_UPSTREAM_ROUND_ROBIN_H_INCLUDED_
#define HLV_HTTP_UPSTREAM_ROUND_ROBIN_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_http.h> before <hlv_http_upstream_round_robin.h>"
#include <the build stops at the error above>
#endif

/*
 * Round robin: the default balancer of every group and the base of the
 * others, which build their lists with it, put its per-request record
 * first in their own and fall back to its choice.
 */

HLV_C_BEGIN

typedef struct hlv_http_upstream_rr_peer_s   hlv_http_upstream_rr_peer_t;
typedef struct hlv_http_upstream_rr_peers_s  hlv_http_upstream_rr_peers_t;

struct hlv_http_upstream_rr_peer_s {
    struct sockaddr                *sockaddr;
    socklen_t                       socklen;
    hlv_str_t                       name;
    hlv_str_t                       server;

    hlv_int_t                       current_weight;
    hlv_int_t                       effective_weight;
    hlv_int_t                       weight;

    hlv_uint_t                      conns;
    hlv_uint_t                      max_conns;

    hlv_uint_t                      fails;
    time_t                          accessed;
    time_t                          checked;

    hlv_uint_t                      max_fails;
    time_t                          fail_timeout;
    hlv_msec_t                      slow_start;
    hlv_msec_t                      start_time;

    hlv_uint_t                      down;

    void                           *ssl_session;
    int                             ssl_session_len;

    hlv_atomic_t                    lock;

    hlv_http_upstream_rr_peer_t    *next;
};


struct hlv_http_upstream_rr_peers_s {
    hlv_uint_t                      number;

    hlv_slab_pool_t                *shpool;
    hlv_atomic_t                    rwlock;
    hlv_http_upstream_rr_peers_t   *zone_next;

    hlv_uint_t                      total_weight;
    hlv_uint_t                      tries;

    unsigned                        single:1;
    unsigned                        weighted:1;

    hlv_str_t                      *name;

    /* the backup list, on the primary list only */
    hlv_http_upstream_rr_peers_t   *next;

    hlv_http_upstream_rr_peer_t    *peer;
};


typedef struct {
    hlv_uint_t                      config;
    hlv_http_upstream_rr_peers_t   *peers;
    hlv_http_upstream_rr_peer_t    *current;
    /* bit i: the i-th peer of peers was tried by this request */
    uintptr_t                      *tried;
    uintptr_t                       data;
} hlv_http_upstream_rr_peer_data_t;


hlv_int_t hlv_http_upstream_init_round_robin(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us);
hlv_int_t hlv_http_upstream_init_round_robin_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us);
hlv_int_t hlv_http_upstream_create_round_robin_peer(hlv_http_request_t *r,
    hlv_http_upstream_resolved_t *ur);
hlv_int_t hlv_http_upstream_get_round_robin_peer(hlv_peer_connection_t *pc,
    void *data);
void hlv_http_upstream_free_round_robin_peer(hlv_peer_connection_t *pc,
    void *data, hlv_uint_t state);

hlv_int_t hlv_http_upstream_set_round_robin_peer_session(
    hlv_peer_connection_t *pc, void *data);
void hlv_http_upstream_save_round_robin_peer_session(
    hlv_peer_connection_t *pc, void *data);
hlv_int_t hlv_http_upstream_empty_set_session(hlv_peer_connection_t *pc,
    void *data);
void hlv_http_upstream_empty_save_session(hlv_peer_connection_t *pc,
    void *data);

HLV_C_END


/* the locks of a list in a shared zone; without a zone they do nothing */

static inline void
hlv_http_upstream_rr_peers_wlock(hlv_http_upstream_rr_peers_t *peers)
{
    if (peers->shpool) {
        hlv_rwlock_wlock(&peers->rwlock);
    }
}

static inline void
hlv_http_upstream_rr_peers_rlock(hlv_http_upstream_rr_peers_t *peers)
{
    if (peers->shpool) {
        hlv_rwlock_rlock(&peers->rwlock);
    }
}

static inline void
hlv_http_upstream_rr_peers_unlock(hlv_http_upstream_rr_peers_t *peers)
{
    if (peers->shpool) {
        hlv_rwlock_unlock(&peers->rwlock);
    }
}

static inline void
hlv_http_upstream_rr_peer_lock(hlv_http_upstream_rr_peers_t *peers,
    hlv_http_upstream_rr_peer_t *peer)
{
    if (peers->shpool) {
        hlv_rwlock_wlock(&peer->lock);
    }
}

static inline void
hlv_http_upstream_rr_peer_unlock(hlv_http_upstream_rr_peers_t *peers,
    hlv_http_upstream_rr_peer_t *peer)
{
    if (peers->shpool) {
        hlv_rwlock_unlock(&peer->lock);
    }
}

/* the request's tried bit of the peer at position i of rrp->peers */
static inline bool
hlv_http_upstream_rr_tried(hlv_http_upstream_rr_peer_data_t *rrp,
    hlv_uint_t i)
{
    return rrp->tried[i / (8 * sizeof(uintptr_t))]
           & ((uintptr_t) 1 << i % (8 * sizeof(uintptr_t)));
}

static inline void
hlv_http_upstream_rr_set_tried(hlv_http_upstream_rr_peer_data_t *rrp,
    hlv_uint_t i)
{
    rrp->tried[i / (8 * sizeof(uintptr_t))]
        |= (uintptr_t) 1 << i % (8 * sizeof(uintptr_t));
}

/* not down, not within the window of its failures, below max_conns;
 * under the peer's lock in a zone */
static inline bool
hlv_http_upstream_rr_peer_usable(hlv_http_upstream_rr_peer_t *peer,
    time_t now)
{
    if (peer->down) {
        return false;
    }

    if (peer->max_fails
        && peer->fails >= peer->max_fails
        && now - peer->checked <= peer->fail_timeout)
    {
        return false;
    }

    return !(peer->max_conns && peer->conns >= peer->max_conns);
}

/* the primary peer whose share of the total weight holds w (below the
 * total), and its position *p: the walk of the keyed balancers */
static inline hlv_http_upstream_rr_peer_t *
hlv_http_upstream_rr_peer_at_weight(hlv_http_upstream_rr_peers_t *peers,
    hlv_uint_t w, hlv_uint_t *p)
{
    hlv_uint_t                    i;
    hlv_http_upstream_rr_peer_t  *peer;

    peer = peers->peer;
    i = 0;

    while (w >= (hlv_uint_t) peer->weight) {
        w -= peer->weight;
        peer = peer->next;
        i++;
    }

    *p = i;

    return peer;
}

/* a balancer directive's group takes the balancer's set-up and accepts
 * the server parameters of flags (besides having been made by a block) */
static inline hlv_http_upstream_srv_conf_t *
hlv_http_upstream_set_balancer(hlv_conf_t *cf, hlv_http_upstream_init_pt init,
    hlv_uint_t flags)
{
    auto  *uscf =
        hlv_http_conf_get_module_srv_conf<hlv_http_upstream_srv_conf_t>(
            cf, hlv_http_upstream_module);

    if (uscf->peer.init_upstream) {
        hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                           "load balancing method redefined");
    }

    uscf->peer.init_upstream = init;
    uscf->flags = HLV_HTTP_UPSTREAM_CREATE|flags;

    return uscf;
}

/* what every balancer but least_conn accepts: all but backup */
#define HLV_HTTP_UPSTREAM_NO_BACKUP  (HLV_HTTP_UPSTREAM_WEIGHT               \
                                      |HLV_HTTP_UPSTREAM_MAX_CONNS           \
                                      |HLV_HTTP_UPSTREAM_MAX_FAILS           \
                                      |HLV_HTTP_UPSTREAM_FAIL_TIMEOUT        \
                                      |HLV_HTTP_UPSTREAM_DOWN)

/*
 * The keyed and drawing balancers divide by the primary list's total
 * weight, which the weights could overflow, and the consistent ring holds
 * 160 points per unit of it: a group whose weights add up to more than
 * max is refused.  HLV_OK or HLV_ERROR (logged).
 */
static inline hlv_int_t
hlv_http_upstream_rr_check_weight(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us, hlv_uint_t max)
{
    hlv_uint_t                     total;
    hlv_http_upstream_rr_peer_t   *peer;
    hlv_http_upstream_rr_peers_t  *peers;

    peers = static_cast<hlv_http_upstream_rr_peers_t *>(us->peer.data);
    total = 0;

    for (peer = peers->peer; peer; peer = peer->next) {
        if ((hlv_uint_t) peer->weight > max - total) {
            hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                          "the weights of upstream \"%V\" add up to more "
                          "than %ui, too much for its balancing method "
                          "in %s:%ui", &us->host, max, us->file_name,
                          us->line);
            return HLV_ERROR;
        }

        total += peer->weight;
    }

    return HLV_OK;
}

/* the most the weights of a group may add up to: random() draws below
 * 2^31; a consistent ring of 160 points per unit stays a few megabytes */
#define HLV_HTTP_UPSTREAM_MAX_WEIGHT        0x7fffffff
#define HLV_HTTP_UPSTREAM_MAX_CHASH_WEIGHT  10000

/* the keyed balancers give up their own rule after so many rejections */
#define HLV_HTTP_UPSTREAM_RR_MAX_TRIES  20

/* the request moves on to the backup list, nothing of it tried yet */
static inline void
hlv_http_upstream_rr_to_backup(hlv_http_upstream_rr_peer_data_t *rrp)
{
    hlv_uint_t  i, n;

    rrp->peers = rrp->peers->next;

    n = (rrp->peers->number + (8 * sizeof(uintptr_t) - 1))
            / (8 * sizeof(uintptr_t));

    for (i = 0; i < n; i++) {
        rrp->tried[i] = 0;
    }
}

/* nothing available in the primary list, whose write lock is held: the
 * choice of get among the backups, or HLV_BUSY with the group's name */
static inline hlv_int_t
hlv_http_upstream_rr_backup(hlv_peer_connection_t *pc,
    hlv_http_upstream_rr_peer_data_t *rrp, hlv_event_get_peer_pt get)
{
    hlv_int_t                      rc;
    hlv_http_upstream_rr_peers_t  *peers;

    peers = rrp->peers;

    if (peers->next) {
        hlv_http_upstream_rr_to_backup(rrp);

        hlv_http_upstream_rr_peers_unlock(peers);

        rc = get(pc, rrp);

        if (rc != HLV_BUSY) {
            return rc;
        }

        hlv_http_upstream_rr_peers_wlock(peers);
    }

    hlv_http_upstream_rr_peers_unlock(peers);

    pc->name = peers->name;

    return HLV_BUSY;
}

/* one round of the smooth weighted choice for a peer taking part */
static inline void
hlv_http_upstream_rr_weigh(hlv_http_upstream_rr_peer_t *peer,
    hlv_int_t *total)
{
    peer->current_weight += peer->effective_weight;
    *total += peer->effective_weight;

    if (peer->effective_weight < peer->weight) {
        peer->effective_weight++;
    }
}

/* the balancers' choice made: peer, at position i, serves this attempt */
static inline void
hlv_http_upstream_rr_take(hlv_peer_connection_t *pc,
    hlv_http_upstream_rr_peer_data_t *rrp, hlv_http_upstream_rr_peer_t *peer,
    hlv_uint_t i, time_t now)
{
    rrp->current = peer;

    pc->sockaddr = peer->sockaddr;
    pc->socklen = peer->socklen;
    pc->name = &peer->name;

    peer->conns++;

    if (now - peer->checked > peer->fail_timeout) {
        peer->checked = now;
    }

    hlv_http_upstream_rr_set_tried(rrp, i);
}

#endif /* HLV_HTTP_UPSTREAM_ROUND_ROBIN_H_INCLUDED_ */
