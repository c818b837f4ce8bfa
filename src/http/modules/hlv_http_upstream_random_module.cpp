/*
 * Picks the upstream server for a request by weighted chance, working on the peer lists that round
 * robin builds. While the configuration is loaded, an init function has those lists made and adds
 * a table of running weight sums. For each request a second init joins that table and a count of
 * draws to the round-robin data and chooses one of two get callbacks. Both callbacks draw an index
 * by binary search in the table, test the peer found, and hand over to round robin once the draws
 * are used up. Table entries follow list order, so one index names the same peer in the table and
 * in the round-robin calls.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * random: a server drawn at random by weight; with "two", two different
 * available servers are drawn and the less loaded one for its weight
 * taken.  Round robin decides when 20 draws find nothing.
 */

typedef struct {
    // Points into the live peer list, not at a copy, so the table is good only for the list it was
    // built from.
    hlv_http_upstream_rr_peer_t        *peer;
    /* the sum of the weights of the peers before it */
    hlv_uint_t                          range;
} hlv_http_upstream_random_range_t;


typedef struct {
    hlv_uint_t                          two;
    /* one per primary peer; in a zone built by each worker's first
     * request, the peers being there only once the zone is */
    hlv_http_upstream_random_range_t   *ranges;
} hlv_http_upstream_random_srv_conf_t;


typedef struct {
    /* first: the round-robin operations work on it */
    hlv_http_upstream_rr_peer_data_t      rrp;
    hlv_http_upstream_random_srv_conf_t  *conf;
    // Counts the draws spent. It is cleared only when the request's peer data is set up, so a
    // second call of the get callback for the same request goes on from the old count.
    u_char                                tries;
} hlv_http_upstream_random_peer_data_t;


static hlv_int_t hlv_http_upstream_init_random(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_update_random(hlv_pool_t *pool,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_init_random_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_get_random_peer(hlv_peer_connection_t *pc,
    void *data);
static hlv_int_t hlv_http_upstream_get_random2_peer(hlv_peer_connection_t *pc,
    void *data);
static hlv_uint_t hlv_http_upstream_peek_random_peer(
    hlv_http_upstream_rr_peers_t *peers,
    hlv_http_upstream_random_peer_data_t *rp);

static void *hlv_http_upstream_random_create_conf(hlv_conf_t *cf);
static char *hlv_http_upstream_random(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


static hlv_command_t  hlv_http_upstream_random_commands[] = {

    { .name = hlv_string("random"),
      .type = HLV_HTTP_UPS_CONF|HLV_CONF_NOARGS|HLV_CONF_TAKE12,
      .set = hlv_http_upstream_random,
      .conf = HLV_HTTP_SRV_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_upstream_random_module_ctx = {
    .create_srv_conf = hlv_http_upstream_random_create_conf,
};


hlv_module_t  hlv_http_upstream_random_module = {
    .ctx = &hlv_http_upstream_random_module_ctx,
    .commands = hlv_http_upstream_random_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_upstream_random_srv_conf_t *
hlv_http_upstream_random_conf(hlv_http_upstream_srv_conf_t *us)
{
    return static_cast<hlv_http_upstream_random_srv_conf_t *>(
               us->srv_conf[hlv_http_upstream_random_module.ctx_index]);
}


// Round robin must run first, since it leaves in us->peer.data the list that the range table is
// built from.
static hlv_int_t
hlv_http_upstream_init_random(hlv_conf_t *cf, hlv_http_upstream_srv_conf_t *us)
{
    if (hlv_http_upstream_init_round_robin(cf, us) != HLV_OK
        || hlv_http_upstream_rr_check_weight(cf, us,
                                             HLV_HTTP_UPSTREAM_MAX_WEIGHT)
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    us->peer.init = hlv_http_upstream_init_random_peer;

    // With a zone the list in us->peer.data is later replaced by its copy in shared memory. A
    // table built now would point at the configuration's peers, so building is left to
    // hlv_http_upstream_init_random_peer.
    if (us->shm_zone) {
        return HLV_OK;
    }

    return hlv_http_upstream_update_random(cf->pool, us);
}


// Walks the primary list once and notes for each peer the weight that lies before it. Weights 5, 1
// and 2 give the ranges 0, 5 and 6. The array is sized from peers->number while the loop follows
// the next pointers, so the two must agree. A null pool means a call at request time, and the
// memory then comes from the heap, because the table has to outlast the request that builds it.
static hlv_int_t
hlv_http_upstream_update_random(hlv_pool_t *pool,
    hlv_http_upstream_srv_conf_t *us)
{
    size_t                                size;
    hlv_uint_t                            i, total_weight;
    hlv_http_upstream_rr_peer_t          *peer;
    hlv_http_upstream_rr_peers_t         *peers;
    hlv_http_upstream_random_range_t     *ranges;
    hlv_http_upstream_random_srv_conf_t  *rcf;

    rcf = hlv_http_upstream_random_conf(us);
    peers = static_cast<hlv_http_upstream_rr_peers_t *>(us->peer.data);

    size = peers->number * sizeof(hlv_http_upstream_random_range_t);

    ranges = static_cast<hlv_http_upstream_random_range_t *>(
                 pool ? hlv_palloc(pool, size)
                      : hlv_alloc(size, hlv_cycle->log));
    if (ranges == NULL) {
        return HLV_ERROR;
    }

    total_weight = 0;

    for (peer = peers->peer, i = 0; peer; peer = peer->next, i++) {
        ranges[i].peer = peer;
        ranges[i].range = total_weight;
        total_weight += peer->weight;
    }

    // Published only when every entry is filled. After a failed allocation the pointer is left as
    // it was, so with a zone the next request tries again.
    rcf->ranges = ranges;

    return HLV_OK;
}


// Sets up the state of one request: the round-robin part first, then the callback, the table's
// owner and the count of draws. In a zone it also builds this worker's table if no earlier request
// has done so.
static hlv_int_t
hlv_http_upstream_init_random_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us)
{
    hlv_int_t                              rc;
    hlv_http_upstream_random_srv_conf_t   *rcf;
    hlv_http_upstream_random_peer_data_t  *rp;

    rp = hlv_palloc_type<hlv_http_upstream_random_peer_data_t>(r->pool);
    if (rp == NULL) {
        return HLV_ERROR;
    }

    // The address of the first member is also the address of the whole structure. Round robin can
    // use it as its own data, while the get callbacks here cast it back to the larger type.
    r->upstream->peer.data = &rp->rrp;

    if (hlv_http_upstream_init_round_robin_peer(r, us) != HLV_OK) {
        return HLV_ERROR;
    }

    rcf = hlv_http_upstream_random_conf(us);

    // Assigned after the round-robin init, so that this choice stands whatever callback that init
    // may have put there.
    r->upstream->peer.get = rcf->two ? hlv_http_upstream_get_random2_peer
                                     : hlv_http_upstream_get_random_peer;

    rp->conf = rcf;
    rp->tries = 0;

    if (us->shm_zone && rcf->ranges == NULL) {
        // The read lock keeps the shared list steady while its peers and weights are walked. It is
        // released before the result is looked at, so the error path holds no lock.
        hlv_http_upstream_rr_peers_rlock(rp->rrp.peers);
        rc = rcf->ranges ? HLV_OK
                         : hlv_http_upstream_update_random(NULL, us);
        hlv_http_upstream_rr_peers_unlock(rp->rrp.peers);

        if (rc != HLV_OK) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// Finds the last entry whose range is not above x. Through the loop the answer stays in the
// half-open span from i to j, which halves until one entry is left. With ranges 0, 5, 6 and a
// total of 8, x = 5 first tries k = 1 and moves i to 1, then tries k = 2 and moves j to 2, and 1
// is returned. Thus 0 to 4 give peer 0, 5 gives peer 1, and 6 and 7 give peer 2. The total weight
// must not be zero, being the divisor.
static hlv_uint_t
hlv_http_upstream_peek_random_peer(hlv_http_upstream_rr_peers_t *peers,
    hlv_http_upstream_random_peer_data_t *rp)
{
    hlv_uint_t                         i, j, k, x;
    hlv_http_upstream_random_range_t  *range;

    range = rp->conf->ranges;

    x = (hlv_uint_t) random() % peers->total_weight;

    i = 0;
    j = peers->number;

    while (j - i > 1) {
        k = (i + j) / 2;

        if (x < range[k].range) {
            j = k;

        } else {
            i = k;
        }
    }

    return i;
}


/* whether drawing applies (not a single server, not past the tries),
 * the connection then cleared for the peer drawn */
static bool
hlv_http_upstream_random_draws(hlv_peer_connection_t *pc,
    hlv_http_upstream_random_peer_data_t *rp)
{
    if (rp->tries > HLV_HTTP_UPSTREAM_RR_MAX_TRIES || rp->rrp.peers->single) {
        return false;
    }

    pc->cached = 0;
    pc->connection = NULL;

    return true;
}


// One draw at a time, until a peer not yet tried by this request proves usable. The list is only
// read-locked, so other workers can draw at the same time, and the peer's own lock guards its
// counters.
static hlv_int_t
hlv_http_upstream_get_random_peer(hlv_peer_connection_t *pc, void *data)
{
    time_t                                 now;
    hlv_uint_t                             i;
    hlv_http_upstream_rr_peer_t           *peer;
    hlv_http_upstream_rr_peers_t          *peers;
    hlv_http_upstream_random_peer_data_t  *rp;

    rp = static_cast<hlv_http_upstream_random_peer_data_t *>(data);
    peers = rp->rrp.peers;

    hlv_http_upstream_rr_peers_rlock(peers);

    if (!hlv_http_upstream_random_draws(pc, rp)) {
        hlv_http_upstream_rr_peers_unlock(peers);
        return hlv_http_upstream_get_round_robin_peer(pc, &rp->rrp);
    }

    now = hlv_time();

    for ( ;; ) {
        i = hlv_http_upstream_peek_random_peer(peers, rp);
        peer = rp->conf->ranges[i].peer;

        if (!hlv_http_upstream_rr_tried(&rp->rrp, i)) {
            // The lock is taken before the usable test and, on success, kept until
            // hlv_http_upstream_rr_take has run. Otherwise another worker could change the peer
            // between the test and the taking.
            hlv_http_upstream_rr_peer_lock(peers, peer);

            if (hlv_http_upstream_rr_peer_usable(peer, now)) {
                break;
            }

            hlv_http_upstream_rr_peer_unlock(peers, peer);
        }

        if (++rp->tries > HLV_HTTP_UPSTREAM_RR_MAX_TRIES) {
            // Round robin is entered with the list lock released, here as in the early return
            // above.
            hlv_http_upstream_rr_peers_unlock(peers);
            return hlv_http_upstream_get_round_robin_peer(pc, &rp->rrp);
        }
    }

    hlv_http_upstream_rr_take(pc, &rp->rrp, peer, i, now);

    hlv_http_upstream_rr_peer_unlock(peers, peer);
    hlv_http_upstream_rr_peers_unlock(peers);

    return HLV_OK;
}


// Collects two different usable peers and takes the less loaded. The write lock shuts out all
// other holders of the list lock, so no peer lock is taken here.
static hlv_int_t
hlv_http_upstream_get_random2_peer(hlv_peer_connection_t *pc, void *data)
{
    time_t                                 now;
    hlv_uint_t                             i, first;
    hlv_http_upstream_rr_peer_t           *peer, *prev;
    hlv_http_upstream_rr_peers_t          *peers;
    hlv_http_upstream_random_peer_data_t  *rp;

    rp = static_cast<hlv_http_upstream_random_peer_data_t *>(data);
    peers = rp->rrp.peers;

    /* two peers' loads are compared: the choice is written as a whole */
    hlv_http_upstream_rr_peers_wlock(peers);

    if (!hlv_http_upstream_random_draws(pc, rp)) {
        hlv_http_upstream_rr_peers_unlock(peers);
        return hlv_http_upstream_get_round_robin_peer(pc, &rp->rrp);
    }

    now = hlv_time();

    prev = NULL;
    first = 0;

    for ( ;; ) {
        i = hlv_http_upstream_peek_random_peer(peers, rp);
        peer = rp->conf->ranges[i].peer;

        // A heavy server is often drawn twice running. The comparison with prev throws the repeat
        // away, though it still costs a try.
        if (peer != prev
            && !hlv_http_upstream_rr_tried(&rp->rrp, i)
            && hlv_http_upstream_rr_peer_usable(peer, now))
        {
            if (prev) {
                break;
            }

            // The first find is kept and the loop goes on, this draw being counted too. If the
            // tries end before a second peer turns up, the first is dropped and round robin
            // chooses.
            prev = peer;
            first = i;
        }

        if (++rp->tries > HLV_HTTP_UPSTREAM_RR_MAX_TRIES) {
            hlv_http_upstream_rr_peers_unlock(peers);
            return hlv_http_upstream_get_round_robin_peer(pc, &rp->rrp);
        }
    }

    /* the first only when strictly less loaded for its weight */
    if (prev->conns * peer->weight < peer->conns * prev->weight) {
        peer = prev;
        i = first;
    }

    hlv_http_upstream_rr_take(pc, &rp->rrp, peer, i, now);

    hlv_http_upstream_rr_peers_unlock(peers);

    return HLV_OK;
}


// The zeroed memory means plain random without "two", and a table not built yet.
static void *
hlv_http_upstream_random_create_conf(hlv_conf_t *cf)
{
    return hlv_pcalloc_type<hlv_http_upstream_random_srv_conf_t>(cf->pool);
}


// Accepts no argument, "two", or "two least_conn". Anything else in either place stops the load
// with an error naming the bad argument.
static char *
hlv_http_upstream_random(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t                            *value;
    hlv_http_upstream_random_srv_conf_t  *rcf;

    (void) cmd;

    rcf = static_cast<hlv_http_upstream_random_srv_conf_t *>(conf);
    value = hlv_array_elts<hlv_str_t>(cf->args);

    (void) hlv_http_upstream_set_balancer(cf, hlv_http_upstream_init_random,
                                          HLV_HTTP_UPSTREAM_NO_BACKUP);

    if (cf->args->nelts > 1) {
        if (hlv_strcmp(value[1].data, "two") != 0) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[1]);
            return HLV_CONF_ERROR;
        }

        rcf->two = 1;

        /* "two" alone compares by least connections as well */
        if (cf->args->nelts > 2
            && hlv_strcmp(value[2].data, "least_conn") != 0)
        {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[2]);
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}
