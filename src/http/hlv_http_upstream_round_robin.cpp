/*
 * Keeps the upstream servers of a group as linked lists of peers, one primary and an optional
 * backup, and picks a peer for each connection attempt by smooth weighted round robin. At
 * configuration time the lists are built and hung on the group's peer.data; at request time a
 * small record is set up that points to them and remembers which peers were tried. Each attempt
 * then runs get, which chooses a peer and counts a connection on it, and later free, which takes
 * that count back and records failures. The weights, connection counts and failure times live in
 * the peers and are shared between requests, so they change under the list and peer locks when the
 * list is in a zone. A second way in builds a list for one request alone from resolved addresses.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


// Each list's tries leaves out the servers marked down, so two usable primary addresses and one
// usable backup allow 3 attempts.
#define hlv_http_upstream_tries(p) ((p)->tries                                \
                                    + ((p)->next ? (p)->next->tries : 0))


static hlv_http_upstream_rr_peer_t *hlv_http_upstream_get_peer(
    hlv_http_upstream_rr_peer_data_t *rrp);


/* one list over the primary (backup 0) or the backup servers; null list
 * and HLV_OK when there is no address of that kind */
static hlv_int_t
hlv_http_upstream_rr_list(hlv_conf_t *cf, hlv_http_upstream_srv_conf_t *us,
    hlv_uint_t backup, hlv_http_upstream_rr_peers_t **list)
{
    hlv_uint_t                     i, j, n, w, t;
    hlv_http_upstream_server_t    *server;
    hlv_http_upstream_rr_peer_t   *peer, **peerp;
    hlv_http_upstream_rr_peers_t  *peers;

    server = hlv_array_elts<hlv_http_upstream_server_t>(us->servers);
    n = 0;
    w = 0;
    t = 0;

    // A first pass only counts, so that the peers fit in one array. A server with 2 addresses and
    // weight 3 plus one with 1 address and weight 1 give n = 3 and w = 2 * 3 + 1 = 7: the weight
    // applies to each address, not to the server as a whole.
    for (i = 0; i < us->servers->nelts; i++) {
        if (server[i].backup != backup) {
            continue;
        }

        n += server[i].naddrs;
        w += server[i].naddrs * server[i].weight;

        if (!server[i].down) {
            t += server[i].naddrs;
        }
    }

    *list = NULL;

    // The caller decides what an empty list means: it is an error for the primary servers and
    // normal for the backups.
    if (n == 0) {
        return HLV_OK;
    }

    peers = hlv_pcalloc_type<hlv_http_upstream_rr_peers_t>(cf->pool);
    peer = hlv_pcalloc_type<hlv_http_upstream_rr_peer_t>(cf->pool, n);
    if (peers == NULL || peer == NULL) {
        return HLV_ERROR;
    }

    peers->single = (n == 1);
    peers->number = n;
    // With weight 1 everywhere the sum equals the number of peers, so a difference shows that some
    // weight was set.
    peers->weighted = (w != n);
    peers->total_weight = w;
    peers->tries = t;
    peers->name = &us->host;

    n = 0;
    // peerp is the link to fill next, so the list keeps the configured order. That order matters:
    // a peer's position in it is its bit number in the request's tried map. The zeroed allocation
    // leaves the last next NULL.
    peerp = &peers->peer;

    for (i = 0; i < us->servers->nelts; i++) {
        if (server[i].backup != backup) {
            continue;
        }

        for (j = 0; j < server[i].naddrs; j++) {
            peer[n].sockaddr = server[i].addrs[j].sockaddr;
            peer[n].socklen = server[i].addrs[j].socklen;
            peer[n].name = server[i].addrs[j].name;
            peer[n].weight = server[i].weight;
            // The effective weight starts at the configured one, falls on failures and climbs back
            // by one in each round the peer takes part in.
            peer[n].effective_weight = server[i].weight;
            peer[n].current_weight = 0;
            peer[n].max_conns = server[i].max_conns;
            peer[n].max_fails = server[i].max_fails;
            peer[n].fail_timeout = server[i].fail_timeout;
            // A down server stays in the list and keeps its position; the choice skips it.
            peer[n].down = server[i].down;
            peer[n].server = server[i].name;

            *peerp = &peer[n];
            peerp = &peer[n].next;
            n++;
        }
    }

    *list = peers;

    return HLV_OK;
}


/* a peer no server line describes: weight 1, the default failure window */
static void
hlv_http_upstream_rr_plain_peer(hlv_http_upstream_rr_peer_t *peer)
{
    peer->weight = 1;
    peer->effective_weight = 1;
    peer->current_weight = 0;
    // Zero means no limit: the checks look at max_conns before comparing conns with it.
    peer->max_conns = 0;
    peer->max_fails = 1;
    peer->fail_timeout = 10;
}


/* a group made by a pass directive whose host has several addresses */
static hlv_int_t
hlv_http_upstream_rr_implicit(hlv_conf_t *cf, hlv_http_upstream_srv_conf_t *us)
{
    hlv_url_t                      u;
    hlv_uint_t                     i, n;
    hlv_http_upstream_rr_peer_t   *peer, **peerp;
    hlv_http_upstream_rr_peers_t  *peers;

    // The port is used for the resolved addresses, so a group without one is refused before the
    // name is looked up.
    if (us->port == 0) {
        hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                      "no port in upstream \"%V\" in %s:%ui", &us->host,
                      us->file_name, us->line);
        return HLV_ERROR;
    }

    hlv_memzero(&u, sizeof(hlv_url_t));

    u.host = us->host;
    u.port = us->port;

    if (hlv_inet_resolve_host(cf->pool, &u) != HLV_OK) {
        // The lookup may fail without leaving a text, in which case only the error code is passed
        // up.
        if (u.err) {
            hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                          "%s in upstream \"%V\" in %s:%ui", u.err,
                          &us->host, us->file_name, us->line);
        }

        return HLV_ERROR;
    }

    n = u.naddrs;

    peers = hlv_pcalloc_type<hlv_http_upstream_rr_peers_t>(cf->pool);
    peer = hlv_pcalloc_type<hlv_http_upstream_rr_peer_t>(cf->pool, n);
    if (peers == NULL || peer == NULL) {
        return HLV_ERROR;
    }

    peers->single = (n == 1);
    peers->number = n;
    peers->weighted = 0;
    peers->total_weight = n;
    peers->tries = n;
    peers->name = &us->host;

    peerp = &peers->peer;

    for (i = 0; i < u.naddrs; i++) {
        peer[i].sockaddr = u.addrs[i].sockaddr;
        peer[i].socklen = u.addrs[i].socklen;
        peer[i].name = u.addrs[i].name;
        hlv_http_upstream_rr_plain_peer(&peer[i]);
        *peerp = &peer[i];
        peerp = &peer[i].next;
    }

    us->peer.data = peers;

    return HLV_OK;
}


hlv_int_t
hlv_http_upstream_init_round_robin(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us)
{
    hlv_http_upstream_rr_peers_t  *peers, *backup;

    // Set before the paths split, so a group with server lines and one made from a host name alike
    // start their requests with the same function.
    us->peer.init = hlv_http_upstream_init_round_robin_peer;

    if (us->servers == NULL) {
        return hlv_http_upstream_rr_implicit(cf, us);
    }

    if (hlv_http_upstream_rr_list(cf, us, 0, &peers) != HLV_OK) {
        return HLV_ERROR;
    }

    if (peers == NULL) {
        hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                      "no servers in upstream \"%V\" in %s:%ui", &us->host,
                      us->file_name, us->line);
        return HLV_ERROR;
    }

    us->peer.data = peers;

    if (hlv_http_upstream_rr_list(cf, us, 1, &backup) != HLV_OK) {
        return HLV_ERROR;
    }

    // The single shortcut has to go on both lists once there are backups. It uses no tried bits,
    // and on free it sets the remaining tries to 0, which would end the request before it could
    // move from one list to the other.
    if (backup) {
        backup->single = 0;
        peers->single = 0;
        peers->next = backup;
    }

    return HLV_OK;
}


/* the request's record: one a balancer put first, or a new one */
static hlv_http_upstream_rr_peer_data_t *
hlv_http_upstream_rr_data(hlv_http_request_t *r, hlv_uint_t n)
{
    hlv_http_upstream_rr_peer_data_t  *rrp;

    rrp = static_cast<hlv_http_upstream_rr_peer_data_t *>(
              r->upstream->peer.data);

    // A balancer with a larger record of its own has already stored it here, with this record as
    // its first member, so the same pointer serves both.
    if (rrp == NULL) {
        rrp = hlv_palloc_type<hlv_http_upstream_rr_peer_data_t>(r->pool);
        if (rrp == NULL) {
            return NULL;
        }

        r->upstream->peer.data = rrp;
    }

    rrp->config = 0;
    rrp->current = NULL;

    // One bit per peer: with 64-bit words up to 64 peers fit in the record's own word and need no
    // allocation.
    if (n <= 8 * sizeof(uintptr_t)) {
        rrp->tried = &rrp->data;
        rrp->data = 0;

    } else {
        // Rounded up to whole words: 65 peers give (65 + 63) / 64 = 2 words of 64 bits.
        n = (n + (8 * sizeof(uintptr_t) - 1)) / (8 * sizeof(uintptr_t));

        rrp->tried = hlv_pcalloc_type<uintptr_t>(r->pool, n);
        if (rrp->tried == NULL) {
            return NULL;
        }
    }

    r->upstream->peer.get = hlv_http_upstream_get_round_robin_peer;
    r->upstream->peer.free = hlv_http_upstream_free_round_robin_peer;

    return rrp;
}


hlv_int_t
hlv_http_upstream_init_round_robin_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us)
{
    hlv_uint_t                         n;
    hlv_http_upstream_rr_peers_t      *peers;
    hlv_http_upstream_rr_peer_data_t  *rrp;

    peers = static_cast<hlv_http_upstream_rr_peers_t *>(us->peer.data);

    n = peers->number;

    // The map is sized for the longer list because a move to the backups clears and reuses it in
    // place. With 3 primary and 70 backup peers, a map sized for the primary list would be one
    // word, and the backups need two.
    if (peers->next && peers->next->number > n) {
        n = peers->next->number;
    }

    rrp = hlv_http_upstream_rr_data(r, n);
    if (rrp == NULL) {
        return HLV_ERROR;
    }

    rrp->peers = peers;

    r->upstream->peer.tries = hlv_http_upstream_tries(peers);
    r->upstream->peer.set_session =
                               hlv_http_upstream_set_round_robin_peer_session;
    r->upstream->peer.save_session =
                               hlv_http_upstream_save_round_robin_peer_session;

    return HLV_OK;
}


// Builds a list used by this request only, from its pool. The zeroed shpool makes the lock helpers
// do nothing, and failure counts or weights gathered here do not reach other requests.
hlv_int_t
hlv_http_upstream_create_round_robin_peer(hlv_http_request_t *r,
    hlv_http_upstream_resolved_t *ur)
{
    u_char                            *p;
    size_t                             len;
    socklen_t                          socklen;
    hlv_uint_t                         i, n;
    struct sockaddr                   *sockaddr;
    hlv_http_upstream_rr_peer_t       *peer, **peerp;
    hlv_http_upstream_rr_peers_t      *peers;
    hlv_http_upstream_rr_peer_data_t  *rrp;

    // A ready socket address wins over the resolved ones and makes a single peer.
    n = ur->sockaddr ? 1 : ur->naddrs;

    rrp = hlv_http_upstream_rr_data(r, n);
    peers = hlv_pcalloc_type<hlv_http_upstream_rr_peers_t>(r->pool);
    peer = hlv_pcalloc_type<hlv_http_upstream_rr_peer_t>(r->pool, n);

    if (rrp == NULL || peers == NULL || peer == NULL) {
        return HLV_ERROR;
    }

    peers->single = (n == 1);
    peers->number = n;
    peers->tries = n;
    peers->name = &ur->host;

    peerp = &peers->peer;

    for (i = 0; i < n; i++) {
        if (ur->sockaddr) {
            peer[i].sockaddr = ur->sockaddr;
            peer[i].socklen = ur->socklen;
            peer[i].name = ur->name.data ? ur->name : ur->host;

        } else {
            socklen = ur->addrs[i].socklen;

            // The address is copied because the port is written into it, which leaves the
            // resolver's result as it was. The port goes in before the text form is made, so that
            // the name is taken from the finished address.
            sockaddr = static_cast<struct sockaddr *>(
                           hlv_palloc(r->pool, socklen));
            p = hlv_pnalloc_type<u_char>(r->pool, HLV_SOCKADDR_STRLEN);
            if (sockaddr == NULL || p == NULL) {
                return HLV_ERROR;
            }

            hlv_memcpy(sockaddr, ur->addrs[i].sockaddr, socklen);
            hlv_inet_set_port(sockaddr, ur->port);

            len = hlv_sock_ntop(sockaddr, socklen, p, HLV_SOCKADDR_STRLEN, 1);

            peer[i].sockaddr = sockaddr;
            peer[i].socklen = socklen;
            peer[i].name.len = len;
            peer[i].name.data = p;
        }

        hlv_http_upstream_rr_plain_peer(&peer[i]);
        *peerp = &peer[i];
        peerp = &peer[i].next;
    }

    rrp->peers = peers;

    r->upstream->peer.tries = n;
    // The peers last no longer than the request's pool, so a TLS session stored in them could not
    // serve a later request.
    r->upstream->peer.set_session = hlv_http_upstream_empty_set_session;
    r->upstream->peer.save_session = hlv_http_upstream_empty_save_session;

    return HLV_OK;
}


hlv_int_t
hlv_http_upstream_get_round_robin_peer(hlv_peer_connection_t *pc, void *data)
{
    hlv_http_upstream_rr_peer_t       *peer;
    hlv_http_upstream_rr_peers_t      *peers;
    hlv_http_upstream_rr_peer_data_t  *rrp;

    rrp = static_cast<hlv_http_upstream_rr_peer_data_t *>(data);

    pc->cached = 0;
    pc->connection = NULL;

    peers = rrp->peers;
    // The write lock covers the whole choice: it reads and changes the current weights of many
    // peers, and the connection limit must still hold when conns is raised below.
    hlv_http_upstream_rr_peers_wlock(peers);

    if (peers->single) {
        peer = peers->peer;

        // Past failures are not looked at here: a lone peer has no alternative, and free records
        // no failures for it either.
        if (peer->down
            || (peer->max_conns && peer->conns >= peer->max_conns))
        {
            goto failed;
        }

        rrp->current = peer;

    } else {
        peer = hlv_http_upstream_get_peer(rrp);

        if (peer == NULL) {
            goto failed;
        }
    }

    pc->sockaddr = peer->sockaddr;
    pc->socklen = peer->socklen;
    pc->name = &peer->name;

    // Counted while the lock is still held; the free handler takes it back, so each successful get
    // needs one free.
    peer->conns++;

    hlv_http_upstream_rr_peers_unlock(peers);

    return HLV_OK;

failed:

    // Called with the write lock held, which the helper releases. It switches the record to the
    // backup list and calls this function again; the backup list has no next, so a second failure
    // ends in HLV_BUSY instead of another round.
    return hlv_http_upstream_rr_backup(pc, rrp,
                                       hlv_http_upstream_get_round_robin_peer);
}


/* the smooth weighted choice over the peers not skipped */
static hlv_http_upstream_rr_peer_t *
hlv_http_upstream_get_peer(hlv_http_upstream_rr_peer_data_t *rrp)
{
    time_t                        now;
    hlv_int_t                     total;
    hlv_uint_t                    i, p;
    hlv_http_upstream_rr_peer_t  *peer, *best;

    now = hlv_time();

    best = NULL;
    total = 0;
    p = 0;

    // i moves along with peer even over skipped ones, since the tried bits go by position.
    for (peer = rrp->peers->peer, i = 0; peer; peer = peer->next, i++) {
        if (hlv_http_upstream_rr_tried(rrp, i)
            || !hlv_http_upstream_rr_peer_usable(peer, now))
        {
            continue;
        }

        hlv_http_upstream_rr_weigh(peer, &total);

        // The strict comparison lets the earlier peer win a tie.
        if (best == NULL || peer->current_weight > best->current_weight) {
            best = peer;
            p = i;
        }
    }

    if (best == NULL) {
        return NULL;
    }

    rrp->current = best;
    hlv_http_upstream_rr_set_tried(rrp, p);

    // Paying back the round's total spreads the choices out. With weights 3 and 1, both starting
    // at 0: 3, 1 picks the first and leaves -1, 1; then 2, 2 picks the first, leaving -2, 2; then
    // 1, 3 picks the second, leaving 1, -1; then 4, 0 picks the first and returns to 0, 0.
    best->current_weight -= total;

    // Moving checked forward starts a new window, so a peer at its failure limit gets one trial
    // request and not a flood. With a failure at 100 and a timeout of 10 it is skipped through
    // 110; chosen at 111, checked becomes 111 while accessed stays 100, which is how free
    // recognises a successful trial.
    if (now - best->checked > best->fail_timeout) {
        best->checked = now;
    }

    return best;
}


void
hlv_http_upstream_free_round_robin_peer(hlv_peer_connection_t *pc, void *data,
    hlv_uint_t state)
{
    time_t                             now;
    hlv_http_upstream_rr_peer_t       *peer;
    hlv_http_upstream_rr_peer_data_t  *rrp;

    rrp = static_cast<hlv_http_upstream_rr_peer_data_t *>(data);
    peer = rrp->current;

    // Only one peer changes here, so the list is locked for reading and the peer for itself; other
    // workers may release other peers meanwhile, while a choice, which takes the write lock, has
    // to wait.
    hlv_http_upstream_rr_peers_rlock(rrp->peers);
    hlv_http_upstream_rr_peer_lock(rrp->peers, peer);

    if (rrp->peers->single) {
        peer->conns--;

        hlv_http_upstream_rr_peer_unlock(rrp->peers, peer);
        hlv_http_upstream_rr_peers_unlock(rrp->peers);

        // There is no other peer to go to, so the request gets no further attempt.
        pc->tries = 0;
        return;
    }

    if (state & HLV_PEER_FAILED) {
        now = hlv_time();

        peer->fails++;
        // Equal times mean no trial has been made since this failure; only a later choice moves
        // checked past accessed.
        peer->accessed = now;
        peer->checked = now;

        if (peer->max_fails) {
            // The failures share out the weight: with weight 10 and max_fails 3 each one takes 10
            // / 3 = 3, giving 7, 4 and 1.
            peer->effective_weight -= peer->weight / peer->max_fails;

            // This only logs; the peer is kept out by the usable check, which compares fails and
            // checked itself.
            if (peer->fails >= peer->max_fails) {
                hlv_log_error(HLV_LOG_WARN, pc->log, 0,
                              "upstream server temporarily disabled");
            }
        }

        // Repeated failures can go below zero: weight 4 with max_fails 1 drops to 0, then to -4,
        // and is put back to 0.
        if (peer->effective_weight < 0) {
            peer->effective_weight = 0;
        }

    } else {
        /* selected again after its window: it works again */
        if (peer->accessed < peer->checked) {
            peer->fails = 0;
        }
    }

    peer->conns--;

    hlv_http_upstream_rr_peer_unlock(rrp->peers, peer);
    hlv_http_upstream_rr_peers_unlock(rrp->peers);

    if (pc->tries) {
        pc->tries--;
    }
}


/* a session kept in a zone: its DER form, at most this long */
#define HLV_HTTP_UPSTREAM_SESSION_MAX  4096


hlv_int_t
hlv_http_upstream_set_round_robin_peer_session(hlv_peer_connection_t *pc,
    void *data)
{
    int                                len;
    hlv_int_t                          rc;
    SSL_SESSION                       *session;
    const u_char                      *p;
    hlv_http_upstream_rr_peer_t       *peer;
    hlv_http_upstream_rr_peers_t      *peers;
    u_char                             buf[HLV_HTTP_UPSTREAM_SESSION_MAX];

    auto  *rrp = static_cast<hlv_http_upstream_rr_peer_data_t *>(data);

    peer = rrp->current;
    peers = rrp->peers;

    // Outside a zone the peer holds the session object itself, and it can be used directly.
    if (peers->shpool == NULL) {
        return hlv_ssl_set_session(pc->connection,
                                   static_cast<SSL_SESSION *>(
                                       peer->ssl_session));
    }

    /* a zone holds the encoded session: each worker decodes its own */

    hlv_http_upstream_rr_peers_rlock(peers);
    hlv_http_upstream_rr_peer_lock(peers, peer);

    // No session has been saved for this peer yet, which is not an error.
    if (peer->ssl_session == NULL) {
        hlv_http_upstream_rr_peer_unlock(peers, peer);
        hlv_http_upstream_rr_peers_unlock(peers);
        return HLV_OK;
    }

    len = peer->ssl_session_len;

    // Copied out so that decoding runs without the locks. The copy fits because the saving side
    // refuses sessions longer than the same maximum.
    hlv_memcpy(buf, peer->ssl_session, len);

    hlv_http_upstream_rr_peer_unlock(peers, peer);
    hlv_http_upstream_rr_peers_unlock(peers);

    // The decoder advances the pointer it is given, hence p and not buf itself.
    p = buf;
    session = d2i_SSL_SESSION(NULL, &p, len);

    rc = hlv_ssl_set_session(pc->connection, session);

    // Drops the reference that decoding created, since this function keeps no pointer to the
    // session.
    SSL_SESSION_free(session);

    return rc;
}


/* the connection's session encoded into the peer's block in the zone */
static void
hlv_http_upstream_rr_save_shared_session(hlv_peer_connection_t *pc,
    hlv_http_upstream_rr_peer_data_t *rrp)
{
    int                            len;
    u_char                        *p;
    SSL_SESSION                   *session;
    hlv_http_upstream_rr_peer_t   *peer;
    hlv_http_upstream_rr_peers_t  *peers;
    u_char                         buf[HLV_HTTP_UPSTREAM_SESSION_MAX];

    session = hlv_ssl_get0_session(pc->connection);
    if (session == NULL) {
        return;
    }

    // With no output buffer the call only returns the length, so the size is checked before
    // anything is written to the stack buffer.
    len = i2d_SSL_SESSION(session, NULL);

    if (len <= 0 || len > HLV_HTTP_UPSTREAM_SESSION_MAX) {
        return;
    }

    // Encoding is done before the locks are taken, to keep them short; p is advanced by the
    // encoder while buf still marks the start.
    p = buf;
    (void) i2d_SSL_SESSION(session, &p);

    peer = rrp->current;
    peers = rrp->peers;

    hlv_http_upstream_rr_peers_rlock(peers);
    hlv_http_upstream_rr_peer_lock(peers, peer);

    /* the block only grows: a shorter session is decoded up to its end */
    if (len > peer->ssl_session_len) {
        if (peer->ssl_session) {
            hlv_slab_free(peers->shpool, peer->ssl_session);
        }

        peer->ssl_session = hlv_slab_alloc(peers->shpool, len);

        // The old block is already freed, so the pointer stays NULL and the length becomes 0:
        // readers find no session, and the next save allocates again.
        if (peer->ssl_session == NULL) {
            peer->ssl_session_len = 0;
            goto done;
        }

        peer->ssl_session_len = len;
    }

    hlv_memcpy(peer->ssl_session, buf, len);

done:

    hlv_http_upstream_rr_peer_unlock(peers, peer);
    hlv_http_upstream_rr_peers_unlock(peers);
}


void
hlv_http_upstream_save_round_robin_peer_session(hlv_peer_connection_t *pc,
    void *data)
{
    SSL_SESSION                       *old, *session;
    hlv_http_upstream_rr_peer_data_t  *rrp;

    rrp = static_cast<hlv_http_upstream_rr_peer_data_t *>(data);

    if (rrp->peers->shpool) {
        hlv_http_upstream_rr_save_shared_session(pc, rrp);
        return;
    }

    session = hlv_ssl_get_session(pc->connection);
    if (session == NULL) {
        return;
    }

    // The peer owns the session it points to, so the new one is put in place first and the
    // replaced one is then released.
    old = static_cast<SSL_SESSION *>(rrp->current->ssl_session);
    rrp->current->ssl_session = session;

    if (old) {
        SSL_SESSION_free(old);
    }
}


// For peers that keep no sessions: success is reported and the connection is left untouched.
hlv_int_t
hlv_http_upstream_empty_set_session(hlv_peer_connection_t *pc, void *data)
{
    (void) pc;
    (void) data;

    return HLV_OK;
}


void
hlv_http_upstream_empty_save_session(hlv_peer_connection_t *pc, void *data)
{
    (void) pc;
    (void) data;
}
