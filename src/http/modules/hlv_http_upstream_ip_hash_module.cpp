/*
 * Turns a client address into a point on the servers' total weight and walks on from there until
 * it meets a usable server. The directive handler installs the group init, which builds the
 * round-robin peers and then hooks the per-request init, which in turn hooks the get method. The
 * walk's state lives in the per-request block, so a retry of the same request goes on where the
 * last pick stopped.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * ip_hash: the requests of one client network go to one server: an IPv4
 * client by its /24, an IPv6 client by its whole address, every client of
 * a Unix-domain socket alike.  Round robin decides when no server is
 * found in 20 tries.
 */

typedef struct {
    /* first: the round-robin operations work on it */
    hlv_http_upstream_rr_peer_data_t  rrp;
    // The running hash, saved after each successful pick, so the next attempt continues the
    // sequence instead of landing on the same server again.
    hlv_uint_t                        hash;
    u_char                            addrlen;
    // Points at the address bytes in place; they must stay valid for as long as get may be called.
    u_char                           *addr;
    // Failed picks over all attempts of the request. It is not reset between attempts, so once
    // past the limit every later attempt goes straight to round robin.
    u_char                            tries;
    hlv_event_get_peer_pt             get_rr_peer;
} hlv_http_upstream_ip_hash_peer_data_t;


static hlv_int_t hlv_http_upstream_init_ip_hash(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_init_ip_hash_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_get_ip_hash_peer(hlv_peer_connection_t *pc,
    void *data);
static char *hlv_http_upstream_ip_hash(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


static hlv_command_t  hlv_http_upstream_ip_hash_commands[] = {

    { .name = hlv_string("ip_hash"),
      .type = HLV_HTTP_UPS_CONF|HLV_CONF_NOARGS,
      .set = hlv_http_upstream_ip_hash },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_upstream_ip_hash_module_ctx = {};


hlv_module_t  hlv_http_upstream_ip_hash_module = {
    .ctx = &hlv_http_upstream_ip_hash_module_ctx,
    .commands = hlv_http_upstream_ip_hash_commands,
    .type = HLV_HTTP_MODULE,
};


/* what clients without an IP address hash */
static u_char  hlv_http_upstream_ip_hash_pseudo_addr[3];


static hlv_int_t
hlv_http_upstream_init_ip_hash(hlv_conf_t *cf, hlv_http_upstream_srv_conf_t *us)
{
    if (hlv_http_upstream_init_round_robin(cf, us) != HLV_OK
        || hlv_http_upstream_rr_check_weight(cf, us,
                                             HLV_HTTP_UPSTREAM_MAX_WEIGHT)
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    us->peer.init = hlv_http_upstream_init_ip_hash_peer;

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_init_ip_hash_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us)
{
    struct sockaddr                        *sa;
    hlv_http_upstream_ip_hash_peer_data_t  *iphp;

    iphp = hlv_palloc_type<hlv_http_upstream_ip_hash_peer_data_t>(r->pool);
    if (iphp == NULL) {
        return HLV_ERROR;
    }

    // Set before the round-robin init is called, so that it can work on the rrp embedded here. The
    // get method casts the same pointer back to the whole block, which holds only while rrp is the
    // first member.
    r->upstream->peer.data = &iphp->rrp;

    if (hlv_http_upstream_init_round_robin_peer(r, us) != HLV_OK) {
        return HLV_ERROR;
    }

    r->upstream->peer.get = hlv_http_upstream_get_ip_hash_peer;

    sa = r->connection->sockaddr;

    switch (sa ? sa->sa_family : AF_UNSPEC) {

    case AF_INET:
        iphp->addr = reinterpret_cast<u_char *>(
                         &reinterpret_cast<struct sockaddr_in *>(sa)
                              ->sin_addr.s_addr);
        iphp->addrlen = 3;
        break;

    case AF_INET6:
        iphp->addr = reinterpret_cast<struct sockaddr_in6 *>(sa)
                         ->sin6_addr.s6_addr;
        iphp->addrlen = 16;
        break;

    default:
        iphp->addr = hlv_http_upstream_ip_hash_pseudo_addr;
        iphp->addrlen = 3;
    }

    iphp->hash = 89;
    iphp->tries = 0;
    iphp->get_rr_peer = hlv_http_upstream_get_round_robin_peer;

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_get_ip_hash_peer(hlv_peer_connection_t *pc, void *data)
{
    time_t                                  now;
    hlv_uint_t                              i, hash, p;
    hlv_http_upstream_rr_peer_t            *peer;
    hlv_http_upstream_rr_peers_t           *peers;
    hlv_http_upstream_ip_hash_peer_data_t  *iphp;

    iphp = static_cast<hlv_http_upstream_ip_hash_peer_data_t *>(data);
    peers = iphp->rrp.peers;

    hlv_http_upstream_rr_peers_rlock(peers);

    if (iphp->tries > HLV_HTTP_UPSTREAM_RR_MAX_TRIES || peers->single) {
        hlv_http_upstream_rr_peers_unlock(peers);
        return iphp->get_rr_peer(pc, &iphp->rrp);
    }

    now = hlv_time();

    pc->cached = 0;
    pc->connection = NULL;

    hash = iphp->hash;

    for ( ;; ) {

        for (i = 0; i < (hlv_uint_t) iphp->addrlen; i++) {
            hash = (hash * 113 + iphp->addr[i]) % 6271;
        }

        peer = hlv_http_upstream_rr_peer_at_weight(peers,
                                                   hash % peers->total_weight,
                                                   &p);

        if (!hlv_http_upstream_rr_tried(&iphp->rrp, p)) {
            // The list is only read-locked, so the peer's own lock is held from the usability test
            // until the peer is taken; otherwise another worker could change it in between.
            hlv_http_upstream_rr_peer_lock(peers, peer);

            if (hlv_http_upstream_rr_peer_usable(peer, now)) {
                break;
            }

            hlv_http_upstream_rr_peer_unlock(peers, peer);
        }

        if (++iphp->tries > HLV_HTTP_UPSTREAM_RR_MAX_TRIES) {
            hlv_http_upstream_rr_peers_unlock(peers);
            return iphp->get_rr_peer(pc, &iphp->rrp);
        }
    }

    hlv_http_upstream_rr_take(pc, &iphp->rrp, peer, p, now);

    hlv_http_upstream_rr_peer_unlock(peers, peer);
    hlv_http_upstream_rr_peers_unlock(peers);

    iphp->hash = hash;

    return HLV_OK;
}


static char *
hlv_http_upstream_ip_hash(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    (void) hlv_http_upstream_set_balancer(cf, hlv_http_upstream_init_ip_hash,
                                          HLV_HTTP_UPSTREAM_NO_BACKUP);

    return HLV_CONF_OK;
}
