/*
 * The directive compiles the key and picks one of two init functions. Either one builds the
 * round-robin peers first, checks their weights and installs a per-request init, and the
 * consistent one also builds the ring. The per-request init evaluates the key once and installs a
 * getter, which chooses a peer under the lock of the peer list. Position and try count live in the
 * request's peer data, so a further call for the same request carries on where the last one
 * stopped.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * hash: a group's server chosen from a key computed per request, either
 * by the key's place in the servers' weights or, with "consistent", on a
 * ring of CRC-32 points each server owns 160 of per unit of weight, so
 * that a server coming or going moves only the keys next to its points.
 * Both fall back to round robin when hashing finds no usable server.
 */

typedef struct {
    // Ascending and without duplicates once the ring is finished, as the binary search requires.
    uint32_t                            hash;
    // Borrowed from a peer, not copied, so the peers must live as long as the ring.
    hlv_str_t                          *server;
} hlv_http_upstream_chash_point_t;


typedef struct {
    // The points in use; it may be lower than the number allocated, since duplicates are dropped.
    hlv_uint_t                          number;
    // Declared with one element but allocated with as many as the ring needs, so size calculations
    // count one point less.
    hlv_http_upstream_chash_point_t     point[1];
} hlv_http_upstream_chash_points_t;


typedef struct {
    hlv_http_complex_value_t            key;
    /* the ring of the consistent method; null for the plain one */
    hlv_http_upstream_chash_points_t   *points;
} hlv_http_upstream_hash_srv_conf_t;


typedef struct {
    /* first: the round-robin operations work on it */
    hlv_http_upstream_rr_peer_data_t    rrp;
    hlv_http_upstream_hash_srv_conf_t  *conf;
    hlv_str_t                           key;
    // Counts rejected choices over all calls of the getter for the request, not per call.
    hlv_uint_t                          tries;
    // Hashing steps made by the plain method; the consistent one leaves it at 0.
    hlv_uint_t                          rehash;
    /* plain: the running hash; consistent: the index into the ring */
    uint32_t                            hash;
    // The fallback, which is given the embedded rrp and not the whole structure.
    hlv_event_get_peer_pt               get_rr_peer;
} hlv_http_upstream_hash_peer_data_t;


/* points each server owns per unit of weight */
#define HLV_HTTP_UPSTREAM_CHASH_POINTS  160


static hlv_int_t hlv_http_upstream_init_hash(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_init_chash(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_init_hash_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_init_chash_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_get_hash_peer(hlv_peer_connection_t *pc,
    void *data);
static hlv_int_t hlv_http_upstream_get_chash_peer(hlv_peer_connection_t *pc,
    void *data);
static int hlv_http_upstream_chash_cmp_points(const void *one,
    const void *two);

static void *hlv_http_upstream_hash_create_conf(hlv_conf_t *cf);
static char *hlv_http_upstream_hash(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


static hlv_command_t  hlv_http_upstream_hash_commands[] = {

    { .name = hlv_string("hash"),
      .type = HLV_HTTP_UPS_CONF|HLV_CONF_TAKE12,
      .set = hlv_http_upstream_hash,
      .conf = HLV_HTTP_SRV_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_upstream_hash_module_ctx = {
    .create_srv_conf = hlv_http_upstream_hash_create_conf,
};


hlv_module_t  hlv_http_upstream_hash_module = {
    .ctx = &hlv_http_upstream_hash_module_ctx,
    .commands = hlv_http_upstream_hash_commands,
    .type = HLV_HTTP_MODULE,
};


/* the plain method */

static hlv_int_t
hlv_http_upstream_init_hash(hlv_conf_t *cf, hlv_http_upstream_srv_conf_t *us)
{
    if (hlv_http_upstream_init_round_robin(cf, us) != HLV_OK
        || hlv_http_upstream_rr_check_weight(cf, us,
                                             HLV_HTTP_UPSTREAM_MAX_WEIGHT)
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    us->peer.init = hlv_http_upstream_init_hash_peer;

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_init_hash_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us)
{
    hlv_http_upstream_hash_srv_conf_t   *hcf;
    hlv_http_upstream_hash_peer_data_t  *hp;

    // The fields are filled one by one below; a new field needs its own assignment there.
    hp = hlv_palloc_type<hlv_http_upstream_hash_peer_data_t>(r->pool);
    if (hp == NULL) {
        return HLV_ERROR;
    }

    // Set ahead of the round-robin setup so that this setup works on the embedded rrp. As rrp is
    // the first member, the getters can cast the same pointer back to the full structure.
    r->upstream->peer.data = &hp->rrp;

    if (hlv_http_upstream_init_round_robin_peer(r, us) != HLV_OK) {
        return HLV_ERROR;
    }

    // Must follow the round-robin setup, so that this getter is the one left in place.
    r->upstream->peer.get = hlv_http_upstream_get_hash_peer;

    hcf = static_cast<hlv_http_upstream_hash_srv_conf_t *>(
              us->srv_conf[hlv_http_upstream_hash_module.ctx_index]);

    if (hlv_http_complex_value(r, &hcf->key, &hp->key) != HLV_OK) {
        return HLV_ERROR;
    }

    hp->conf = hcf;
    hp->tries = 0;
    hp->rehash = 0;
    hp->hash = 0;
    hp->get_rr_peer = hlv_http_upstream_get_round_robin_peer;

    return HLV_OK;
}


/* hashing does not apply: a single server, an empty key, too many
 * rejections */
static bool
hlv_http_upstream_hash_gives_up(hlv_http_upstream_hash_peer_data_t *hp)
{
    // Call it with the peers locked, as it reads the shared list. An empty key hashes to the same
    // value each time and would pile all such requests onto one server, so they go to round robin
    // instead.
    return hp->tries > HLV_HTTP_UPSTREAM_RR_MAX_TRIES
           || hp->rrp.peers->single
           || hp->key.len == 0;
}


static hlv_int_t
hlv_http_upstream_get_hash_peer(hlv_peer_connection_t *pc, void *data)
{
    u_char                               buf[HLV_INT_T_LEN];
    size_t                               size;
    time_t                               now;
    uint32_t                             hash;
    hlv_uint_t                           w, p;
    hlv_http_upstream_rr_peer_t         *peer;
    hlv_http_upstream_rr_peers_t        *peers;
    hlv_http_upstream_hash_peer_data_t  *hp;

    hp = static_cast<hlv_http_upstream_hash_peer_data_t *>(data);
    peers = hp->rrp.peers;

    hlv_http_upstream_rr_peers_rlock(peers);

    // The list is unlocked before the fallback is called, here and at the try limit below.
    if (hlv_http_upstream_hash_gives_up(hp)) {
        hlv_http_upstream_rr_peers_unlock(peers);
        return hp->get_rr_peer(pc, &hp->rrp);
    }

    now = hlv_time();

    pc->cached = 0;
    pc->connection = NULL;

    for ( ;; ) {

        /* the first step hashes the key alone, a retry goes on from the
         * hash reached */

        hlv_crc32_init(hash);

        // The step number goes in front of the key as decimal text, so each step hashes a
        // different string: for the key "abc" these are "abc", "1abc", "2abc" and so on, also
        // across calls.
        if (hp->rehash > 0) {
            size = hlv_sprintf(buf, "%ui", hp->rehash) - buf;
            hlv_crc32_update(&hash, buf, size);
        }

        hlv_crc32_update(&hash, hp->key.data, hp->key.len);
        hlv_crc32_final(hash);

        // Keeps 15 bits of the upper half, 0 to 32767: a CRC of 0x9ABCDEF0 gives 0x9ABC and then
        // 0x1ABC, or 6844.
        hash = (hash >> 16) & 0x7fff;

        // The steps add up instead of replacing each other; the unsigned sum may wrap, which is
        // well defined.
        hp->hash += hash;
        hp->rehash++;

        // Brings the sum into 0 to total_weight - 1, so the total must not be zero. With weights 3
        // and 1 a sum of 10 gives 10 % 4 = 2.
        w = hp->hash % peers->total_weight;
        peer = hlv_http_upstream_rr_peer_at_weight(peers, w, &p);

        if (!hlv_http_upstream_rr_tried(&hp->rrp, p)) {
            // When the peer is usable the loop ends with this lock still held, so that its state
            // cannot change between the check and the take below.
            hlv_http_upstream_rr_peer_lock(peers, peer);

            if (hlv_http_upstream_rr_peer_usable(peer, now)) {
                break;
            }

            hlv_http_upstream_rr_peer_unlock(peers, peer);
        }

        // Peers already tried and unusable ones count alike. The count stays above the limit
        // afterwards, so later calls for this request go straight to round robin.
        if (++hp->tries > HLV_HTTP_UPSTREAM_RR_MAX_TRIES) {
            hlv_http_upstream_rr_peers_unlock(peers);
            return hp->get_rr_peer(pc, &hp->rrp);
        }
    }

    hlv_http_upstream_rr_take(pc, &hp->rrp, peer, p, now);

    hlv_http_upstream_rr_peer_unlock(peers, peer);
    hlv_http_upstream_rr_peers_unlock(peers);

    return HLV_OK;
}


/* the consistent method */

/* the host and port a ring point is made of, from the server line's
 * argument as written */
static void
hlv_http_upstream_chash_host_port(hlv_str_t *server, hlv_str_t *host,
    hlv_str_t *port)
{
    size_t  j;

    // Stays empty for a unix socket and for a server written without a port.
    port->len = 0;
    port->data = NULL;

    if (server->len >= 5
        && hlv_strncasecmp(server->data, (u_char *) "unix:", 5) == 0)
    {
        // The prefix is matched in any case and left out, so "unix:" and "UNIX:" before the same
        // path give the same points.
        host->len = server->len - 5;
        host->data = server->data + 5;
        return;
    }

    *host = *server;

    // Walks back over digits until a colon. In "web1:8080" it is met at j = 5, which gives a host
    // of 4 bytes and the port "8080"; in "web1" the "b" ends the walk and the whole text stays the
    // host. The "]" of an IPv6 address without a port stops it before the inner colons.
    for (j = server->len; j > 0; j--) {
        u_char  c = server->data[j - 1];

        if (c == ':') {
            host->len = j - 1;
            port->data = server->data + j;
            port->len = server->len - j;
            return;
        }

        if (c < '0' || c > '9') {
            return;
        }
    }
}


static hlv_int_t
hlv_http_upstream_init_chash(hlv_conf_t *cf, hlv_http_upstream_srv_conf_t *us)
{
    size_t                               size;
    uint32_t                             hash, base_hash;
    hlv_str_t                            host, port;
    hlv_uint_t                           npoints, i, j;
    hlv_http_upstream_rr_peer_t         *peer;
    hlv_http_upstream_rr_peers_t        *peers;
    hlv_http_upstream_chash_points_t    *points;
    hlv_http_upstream_hash_srv_conf_t   *hcf;
    uint32_t                             prev_hash;
    u_char                               prev[4];

    // The weights are limited before they are multiplied below, which also bounds the size of the
    // ring.
    if (hlv_http_upstream_init_round_robin(cf, us) != HLV_OK
        || hlv_http_upstream_rr_check_weight(cf, us,
                                         HLV_HTTP_UPSTREAM_MAX_CHASH_WEIGHT)
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    us->peer.init = hlv_http_upstream_init_chash_peer;

    peers = static_cast<hlv_http_upstream_rr_peers_t *>(us->peer.data);
    npoints = peers->total_weight * HLV_HTTP_UPSTREAM_CHASH_POINTS;

    // The structure already holds one point. Weights 1 and 2 make 3 * 160 = 480 points, so 479 are
    // added; the total weight has to be at least 1.
    size = sizeof(hlv_http_upstream_chash_points_t)
           + sizeof(hlv_http_upstream_chash_point_t) * (npoints - 1);

    points = static_cast<hlv_http_upstream_chash_points_t *>(
                 hlv_palloc(cf->pool, size));
    if (points == NULL) {
        return HLV_ERROR;
    }

    points->number = 0;

    for (peer = peers->peer; peer; peer = peer->next) {
        hlv_http_upstream_chash_host_port(&peer->server, &host, &port);

        // Left without the final CRC step, so that each point of this server can continue from the
        // same prefix with four more bytes.
        hlv_crc32_init(base_hash);
        hlv_crc32_update(&base_hash, host.data, host.len);
        hlv_crc32_update(&base_hash, (u_char *) "", 1);
        hlv_crc32_update(&base_hash, port.data, port.len);

        // Each point is hashed from the one before it, starting from 0, so a server's points
        // depend on its own name and weight and not on its neighbours. Raising a weight from 1 to
        // 2 keeps the first 160 points and appends 160 more.
        prev_hash = 0;
        npoints = peer->weight * HLV_HTTP_UPSTREAM_CHASH_POINTS;

        for (j = 0; j < npoints; j++) {
            hash = base_hash;

            /* the previous point as 4 little-endian bytes, whatever the
             * machine's order, so that rings agree everywhere */
            prev[0] = (u_char) (prev_hash & 0xff);
            prev[1] = (u_char) ((prev_hash >> 8) & 0xff);
            prev[2] = (u_char) ((prev_hash >> 16) & 0xff);
            prev[3] = (u_char) ((prev_hash >> 24) & 0xff);

            hlv_crc32_update(&hash, prev, 4);
            hlv_crc32_final(hash);

            points->point[points->number].hash = hash;
            points->point[points->number].server = &peer->server;
            points->number++;

            prev_hash = hash;
        }
    }

    // The order serves two steps: it puts equal hashes side by side for the pass below and makes
    // the binary search possible.
    qsort(points->point, points->number,
          sizeof(hlv_http_upstream_chash_point_t),
          hlv_http_upstream_chash_cmp_points);

    // Keeps one point per hash, in place, with i at the last one kept. Hashes 3, 7, 7, 9 become 3,
    // 7, 9 with i = 2, so number is 3.
    for (i = 0, j = 1; j < points->number; j++) {
        if (points->point[i].hash != points->point[j].hash) {
            points->point[++i] = points->point[j];
        }
    }

    points->number = i + 1;

    hcf = static_cast<hlv_http_upstream_hash_srv_conf_t *>(
              us->srv_conf[hlv_http_upstream_hash_module.ctx_index]);
    hcf->points = points;

    return HLV_OK;
}


static int
hlv_http_upstream_chash_cmp_points(const void *one, const void *two)
{
    auto  *first = static_cast<const hlv_http_upstream_chash_point_t *>(one);
    auto  *second = static_cast<const hlv_http_upstream_chash_point_t *>(two);

    // Compared and not subtracted, because the difference of two 32-bit unsigned hashes may not
    // fit the int that qsort expects.
    if (first->hash < second->hash) {
        return -1;
    }

    return first->hash > second->hash ? 1 : 0;
}


/* the first point whose hash is at least hash; number when none is */
static hlv_uint_t
hlv_http_upstream_find_chash_point(hlv_http_upstream_chash_points_t *points,
    uint32_t hash)
{
    hlv_uint_t                        i, j, k;
    hlv_http_upstream_chash_point_t  *point;

    point = &points->point[0];

    // Points below i are smaller than hash, those from j on are greater. For 10, 20, 30 and hash
    // 25, k = 1 moves i to 2, then k = 2 moves j to 2, and 2 is returned. Hash 35 ends at 3, one
    // past the last point, so callers must wrap the result before using it as an index.
    i = 0;
    j = points->number;

    while (i < j) {
        k = (i + j) / 2;

        if (hash > point[k].hash) {
            i = k + 1;

        } else if (hash < point[k].hash) {
            j = k;

        } else {
            return k;
        }
    }

    return i;
}


static hlv_int_t
hlv_http_upstream_init_chash_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us)
{
    uint32_t                             hash;
    hlv_http_upstream_rr_peers_t        *peers;
    hlv_http_upstream_hash_srv_conf_t   *hcf;
    hlv_http_upstream_hash_peer_data_t  *hp;

    // Shares the plain setup for the key, the counters and the fallback, then replaces the getter
    // and the starting hash.
    if (hlv_http_upstream_init_hash_peer(r, us) != HLV_OK) {
        return HLV_ERROR;
    }

    hp = static_cast<hlv_http_upstream_hash_peer_data_t *>(
             r->upstream->peer.data);

    r->upstream->peer.get = hlv_http_upstream_get_chash_peer;

    hcf = hp->conf;
    peers = hp->rrp.peers;

    hash = hlv_crc32_long(hp->key.data, hp->key.len);

    hlv_http_upstream_rr_peers_rlock(peers);
    // May equal the number of points; the getter's modulo then leads a key beyond the last point
    // to the first, which closes the ring.
    hp->hash = hlv_http_upstream_find_chash_point(hcf->points, hash);
    hlv_http_upstream_rr_peers_unlock(peers);

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_get_chash_peer(hlv_peer_connection_t *pc, void *data)
{
    time_t                               now;
    hlv_int_t                            total;
    hlv_str_t                           *server;
    hlv_uint_t                           i, best_i;
    hlv_http_upstream_rr_peer_t         *peer, *best;
    hlv_http_upstream_rr_peers_t        *peers;
    hlv_http_upstream_chash_points_t    *points;
    hlv_http_upstream_hash_peer_data_t  *hp;

    hp = static_cast<hlv_http_upstream_hash_peer_data_t *>(data);
    peers = hp->rrp.peers;

    /* the weights of several peers change: the whole choice is written */
    hlv_http_upstream_rr_peers_wlock(peers);

    if (hlv_http_upstream_hash_gives_up(hp)) {
        hlv_http_upstream_rr_peers_unlock(peers);
        return hp->get_rr_peer(pc, &hp->rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    now = hlv_time();
    points = hp->conf->points;

    for ( ;; ) {
        server = points->point[hp->hash % points->number].server;

        best = NULL;
        best_i = 0;
        // Starts over for each ring point, as it sums only the peers that compete for that point.
        total = 0;

        for (peer = peers->peer, i = 0; peer; peer = peer->next, i++) {
            // Several peers can carry the same server text and then share its points. The text is
            // compared, not the pointer, because a point refers to the string of just one of them.
            if (peer->server.len != server->len
                || hlv_strncmp(peer->server.data, server->data,
                               server->len) != 0)
            {
                continue;
            }

            // Comes before the weighing, so that a peer that cannot be chosen neither gains weight
            // nor adds to the total.
            if (hlv_http_upstream_rr_tried(&hp->rrp, i)
                || !hlv_http_upstream_rr_peer_usable(peer, now))
            {
                continue;
            }

            hlv_http_upstream_rr_weigh(peer, &total);

            // On a tie the earlier peer in the list wins.
            if (best == NULL || peer->current_weight > best->current_weight) {
                best = peer;
                best_i = i;
            }
        }

        if (best) {
            // The winner pays the total back, so peers behind one server take turns. If two stand
            // at 1 each and the total is 2, the first wins and drops to -1, which leaves the other
            // ahead.
            best->current_weight -= total;
            break;
        }

        // Goes on to the next point of the ring, which may belong to the same server and still
        // uses up a try. After a success the index stays put: a retry looks at the same point
        // again and passes over the peers already tried.
        hp->hash++;

        if (++hp->tries > HLV_HTTP_UPSTREAM_RR_MAX_TRIES) {
            hlv_http_upstream_rr_peers_unlock(peers);
            return hp->get_rr_peer(pc, &hp->rrp);
        }
    }

    hlv_http_upstream_rr_take(pc, &hp->rrp, best, best_i, now);

    hlv_http_upstream_rr_peers_unlock(peers);

    return HLV_OK;
}


/* configuration */

static void *
hlv_http_upstream_hash_create_conf(hlv_conf_t *cf)
{
    /* points null: the plain method until the directive says otherwise */
    return hlv_pcalloc_type<hlv_http_upstream_hash_srv_conf_t>(cf->pool);
}


static char *
hlv_http_upstream_hash(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t                           *value;
    hlv_http_upstream_init_pt            init;
    hlv_http_upstream_hash_srv_conf_t   *hcf;
    hlv_http_compile_complex_value_t     ccv{};

    (void) cmd;

    hcf = static_cast<hlv_http_upstream_hash_srv_conf_t *>(conf);
    value = hlv_array_elts<hlv_str_t>(cf->args);

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &hcf->key;

    // Compiled once while the configuration is read; requests only evaluate the result.
    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // The count includes the directive's own name, so 2 means a key without a method.
    if (cf->args->nelts == 2) {
        init = hlv_http_upstream_init_hash;

    } else if (hlv_strcmp(value[2].data, "consistent") == 0) {
        init = hlv_http_upstream_init_chash;

    } else {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[2]);
        return HLV_CONF_ERROR;
    }

    (void) hlv_http_upstream_set_balancer(cf, init,
                                          HLV_HTTP_UPSTREAM_NO_BACKUP);

    return HLV_CONF_OK;
}
