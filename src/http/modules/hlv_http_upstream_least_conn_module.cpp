/*
 * Compares the attempts in progress on all servers and takes the lightest one for its weight. It
 * builds on the round-robin peers and their per-request data, and replaces only the get method. A
 * pick scans the list once for the lowest load and, if several share it, a second time to settle
 * the tie. The whole choice is made under the write lock, so the counts cannot change between the
 * scans and the taking.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * least_conn: each attempt goes to the server with the fewest attempts in
 * progress for its weight; ties are settled by the smooth weighted round
 * robin among the tied, and the backup servers are used once no primary
 * one is available.
 */

static hlv_int_t hlv_http_upstream_init_least_conn(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_init_least_conn_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_get_least_conn_peer(
    hlv_peer_connection_t *pc, void *data);
static char *hlv_http_upstream_least_conn(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


static hlv_command_t  hlv_http_upstream_least_conn_commands[] = {

    { .name = hlv_string("least_conn"),
      .type = HLV_HTTP_UPS_CONF|HLV_CONF_NOARGS,
      .set = hlv_http_upstream_least_conn },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_upstream_least_conn_module_ctx = {};


hlv_module_t  hlv_http_upstream_least_conn_module = {
    .ctx = &hlv_http_upstream_least_conn_module_ctx,
    .commands = hlv_http_upstream_least_conn_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_int_t
hlv_http_upstream_init_least_conn(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us)
{
    if (hlv_http_upstream_init_round_robin(cf, us) != HLV_OK) {
        return HLV_ERROR;
    }

    // Set after the round-robin init, so that this hook is the one that stays.
    us->peer.init = hlv_http_upstream_init_least_conn_peer;

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_init_least_conn_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us)
{
    if (hlv_http_upstream_init_round_robin_peer(r, us) != HLV_OK) {
        return HLV_ERROR;
    }

    // Only get is replaced: peer.data remains the round-robin block, which is why get can cast it
    // directly.
    r->upstream->peer.get = hlv_http_upstream_get_least_conn_peer;

    return HLV_OK;
}


/* whether a has fewer connections for its weight than b */
static inline bool
hlv_http_upstream_least_conn_less(hlv_http_upstream_rr_peer_t *a,
    hlv_http_upstream_rr_peer_t *b)
{
    // Cross-multiplied to avoid the rounding of a division. With 3 attempts at weight 2 against 1
    // at weight 1, 3 * 1 < 1 * 2 is false, so a is not lighter; integer division would call both
    // 1.
    return a->conns * b->weight < b->conns * a->weight;
}


/* the least loaded available peer of rrp's current list, or null */
static hlv_http_upstream_rr_peer_t *
hlv_http_upstream_least_conn_pick(hlv_http_upstream_rr_peer_data_t *rrp,
    time_t now, hlv_uint_t *pos)
{
    hlv_int_t                     total;
    hlv_uint_t                    i, p, many;
    hlv_http_upstream_rr_peer_t  *peer, *best, *tied;

    best = NULL;
    tied = NULL;
    many = 0;
    p = 0;

    // The position counts skipped peers too, because the marks of tried peers go by place in the
    // list.
    for (peer = rrp->peers->peer, i = 0; peer; peer = peer->next, i++) {
        if (hlv_http_upstream_rr_tried(rrp, i)
            || !hlv_http_upstream_rr_peer_usable(peer, now))
        {
            continue;
        }

        if (best == NULL || hlv_http_upstream_least_conn_less(peer, best)) {
            best = peer;
            // A strictly lighter peer ends any tie found so far. With equal weights and counts of
            // 2, 1, 1, the second peer becomes best and the third then sets many.
            many = 0;
            p = i;

        } else if (!hlv_http_upstream_least_conn_less(best, peer)) {
            many = 1;
        }
    }

    if (best == NULL) {
        return NULL;
    }

    total = 0;

    if (many) {
        tied = best;

        // Starts at the first best, as every usable peer before it has a higher load. tied stays
        // on that peer as the measure while best moves on.
        for (peer = best, i = p; peer; peer = peer->next, i++) {
            if (hlv_http_upstream_rr_tried(rrp, i)
                || !hlv_http_upstream_rr_peer_usable(peer, now))
            {
                continue;
            }

            /* the same load as the first best */
            if (peer->conns * tied->weight != tied->conns * peer->weight) {
                continue;
            }

            hlv_http_upstream_rr_weigh(peer, &total);

            // Strictly greater, so the earlier peer wins when the weights are equal.
            if (peer->current_weight > best->current_weight) {
                best = peer;
                p = i;
            }
        }
    }

    // The winner gives back what all the tied gained. Two peers of weight 1 starting at 0 both
    // rise to 1; the first wins and falls to -1. Next time they stand at 0 and 2, so the second
    // wins. Without a tie total is 0 and nothing changes.
    best->current_weight -= total;
    *pos = p;

    return best;
}


static hlv_int_t
hlv_http_upstream_get_least_conn_peer(hlv_peer_connection_t *pc, void *data)
{
    time_t                             now;
    hlv_uint_t                         p;
    hlv_http_upstream_rr_peer_t       *best;
    hlv_http_upstream_rr_peers_t      *peers;
    hlv_http_upstream_rr_peer_data_t  *rrp;

    rrp = static_cast<hlv_http_upstream_rr_peer_data_t *>(data);
    peers = rrp->peers;

    // With one server there is nothing to compare, so round robin is called before any lock is
    // taken.
    if (peers->single) {
        return hlv_http_upstream_get_round_robin_peer(pc, rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    now = hlv_time();

    // The write lock is needed because settling a tie changes the current weights of several
    // peers.
    hlv_http_upstream_rr_peers_wlock(peers);

    best = hlv_http_upstream_least_conn_pick(rrp, now, &p);

    if (best) {
        hlv_http_upstream_rr_take(pc, rrp, best, p, now);
        hlv_http_upstream_rr_peers_unlock(peers);
        return HLV_OK;
    }

    // The list is still locked at this point, and the lock is handed on with the call. This method
    // is passed along to make the choice among the backup servers; it reads rrp->peers afresh on
    // each call, so it follows a change of list.
    return hlv_http_upstream_rr_backup(pc, rrp,
                                       hlv_http_upstream_get_least_conn_peer);
}


static char *
hlv_http_upstream_least_conn(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    (void) hlv_http_upstream_set_balancer(cf,
                                          hlv_http_upstream_init_least_conn,
                                          HLV_HTTP_UPSTREAM_NO_BACKUP
                                          |HLV_HTTP_UPSTREAM_BACKUP);

    return HLV_CONF_OK;
}
