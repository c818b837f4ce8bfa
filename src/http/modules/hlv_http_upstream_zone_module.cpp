/*
 * Moves the peer lists of upstream groups into shared memory. The directive handler only registers
 * a zone and ties it to its group. When the zone is set up, the init callback goes through all
 * groups, copies the lists of those that use this zone, and points each group at its copy. The
 * copying takes a list, its peers and then its backup list, replacing every pointer the code
 * follows with one to zone memory. The lists must therefore have been built by the time the
 * callback runs.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * zone: the run-time state of a group's peers (connections, failures,
 * weights) kept in shared memory, so that every worker counts the same.
 * The zone is made afresh at each load and the peers round robin built
 * in the configuration pool are copied into it before the workers start;
 * from then on every balancer takes the group's and the peers' locks.
 */

static char *hlv_http_upstream_zone(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static hlv_int_t hlv_http_upstream_init_zone(hlv_shm_zone_t *shm_zone,
    void *data);
static hlv_http_upstream_rr_peers_t *hlv_http_upstream_zone_copy_peers(
    hlv_slab_pool_t *shpool, hlv_http_upstream_rr_peers_t *src,
    hlv_str_t *name);
static hlv_http_upstream_rr_peer_t *hlv_http_upstream_zone_copy_peer(
    hlv_slab_pool_t *shpool, hlv_http_upstream_rr_peer_t *src);


static hlv_command_t  hlv_http_upstream_zone_commands[] = {

    { .name = hlv_string("zone"),
      .type = HLV_HTTP_UPS_CONF|HLV_CONF_TAKE12,
      .set = hlv_http_upstream_zone },

      hlv_null_command
};


// The module keeps no configuration of its own. What the directive sets is stored in the upstream
// module's group configuration.
static hlv_http_module_t  hlv_http_upstream_zone_module_ctx = {};


hlv_module_t  hlv_http_upstream_zone_module = {
    .ctx = &hlv_http_upstream_zone_module_ctx,
    .commands = hlv_http_upstream_zone_commands,
    .type = HLV_HTTP_MODULE,
};


// Takes a name and an optional size. Several groups may give the same name and so share one zone,
// and it is enough for one of those directives to state the size.
static char *
hlv_http_upstream_zone(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    ssize_t                         size;
    hlv_str_t                      *value;
    hlv_http_upstream_srv_conf_t   *uscf;
    hlv_http_upstream_main_conf_t  *umcf;

    (void) cmd;
    (void) conf;

    // The conf argument is of no use here, as the directive names no configuration offset. The
    // group is looked up through cf instead.
    uscf = hlv_http_conf_get_module_srv_conf<hlv_http_upstream_srv_conf_t>(
               cf, hlv_http_upstream_module);
    umcf = hlv_http_conf_get_module_main_conf<hlv_http_upstream_main_conf_t>(
               cf, hlv_http_upstream_module);

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (!value[1].len) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid zone name \"%V\"", &value[1]);
        return HLV_CONF_ERROR;
    }

    if (cf->args->nelts == 3) {
        size = hlv_parse_size(&value[2]);

        if (size == HLV_ERROR) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid zone size \"%V\"", &value[2]);
            return HLV_CONF_ERROR;
        }

        // The cast keeps the comparison signed, like size itself. With pages of 4096 bytes the
        // least size is 32768, so 32k passes and 31k is refused.
        if (size < (ssize_t) (8 * hlv_pagesize)) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "zone \"%V\" is too small", &value[1]);
            return HLV_CONF_ERROR;
        }

    } else {
        /* another zone directive of this name gives the size */
        size = 0;
    }

    uscf->shm_zone = hlv_shared_memory_add(cf, &value[1], size,
                                           &hlv_http_upstream_module);
    if (uscf->shm_zone == NULL) {
        return HLV_CONF_ERROR;
    }

    // The callback gets only the zone, so the main configuration goes with it as data. From there
    // the callback can find every group that belongs to the zone.
    uscf->shm_zone->init = hlv_http_upstream_init_zone;
    uscf->shm_zone->data = umcf;

    /* counters start again at every load: never the old zone */
    uscf->shm_zone->noreuse = 1;

    return HLV_CONF_OK;
}


// Fills a fresh zone and chains the primary lists it holds: the pool's data field points at the
// first and zone_next leads on to the others. A failed allocation makes the whole init fail, so a
// zone too small for its groups shows up at load and not under traffic.
static hlv_int_t
hlv_http_upstream_init_zone(hlv_shm_zone_t *shm_zone, void *data)
{
    size_t                           len;
    hlv_uint_t                       i;
    hlv_slab_pool_t                 *shpool;
    hlv_http_upstream_rr_peers_t    *peers, **peersp;
    hlv_http_upstream_srv_conf_t    *uscf, **uscfp;
    hlv_http_upstream_main_conf_t   *umcf;

    (void) data;

    shpool = reinterpret_cast<hlv_slab_pool_t *>(shm_zone->shm.addr);
    umcf = static_cast<hlv_http_upstream_main_conf_t *>(shm_zone->data);

    // The sizeof counts the closing zero byte that %Z writes. For a zone named "app" this is 21 +
    // 3 = 24 bytes.
    len = sizeof(" in upstream zone \"\"") + shm_zone->shm.name.len;

    shpool->log_ctx = static_cast<u_char *>(hlv_slab_alloc(shpool, len));
    if (shpool->log_ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_sprintf(shpool->log_ctx, " in upstream zone \"%V\"%Z",
                &shm_zone->shm.name);

    peersp = reinterpret_cast<hlv_http_upstream_rr_peers_t **>(
                 &shpool->data);

    uscfp = hlv_array_elts<hlv_http_upstream_srv_conf_t *>(&umcf->upstreams);

    for (i = 0; i < umcf->upstreams.nelts; i++) {
        uscf = uscfp[i];

        // The main configuration lists all groups, including those with another zone or with none.
        if (uscf->shm_zone != shm_zone) {
            continue;
        }

        peers = static_cast<hlv_http_upstream_rr_peers_t *>(uscf->peer.data);

        peers = hlv_http_upstream_zone_copy_peers(shpool, peers, NULL);
        if (peers == NULL) {
            return HLV_ERROR;
        }

        // From here on the group's balancer works on the shared copy. The list in the
        // configuration pool stays as it was and is only the source.
        uscf->peer.data = peers;

        *peersp = peers;
        // peersp always holds the place where the next list is to be linked, so the first list
        // needs no special case.
        peersp = &peers->zone_next;
    }

    return HLV_OK;
}


/* a list and its peers into the zone, with the backup list after it;
 * name: the group's name already copied, or null to copy it */
static hlv_http_upstream_rr_peers_t *
hlv_http_upstream_zone_copy_peers(hlv_slab_pool_t *shpool,
    hlv_http_upstream_rr_peers_t *src, hlv_str_t *name)
{
    hlv_http_upstream_rr_peer_t   *peer, **peerp;
    hlv_http_upstream_rr_peers_t  *peers, *backup;

    peers = static_cast<hlv_http_upstream_rr_peers_t *>(
                hlv_slab_alloc(shpool, sizeof(hlv_http_upstream_rr_peers_t)));
    if (peers == NULL) {
        return NULL;
    }

    // The plain copy still carries the source's pointers for the peers, the name and the backup
    // list. The steps below replace them one after another.
    hlv_memcpy(peers, src, sizeof(hlv_http_upstream_rr_peers_t));

    if (name == NULL) {
        name = static_cast<hlv_str_t *>(
                   hlv_slab_alloc(shpool, sizeof(hlv_str_t)));
        if (name == NULL) {
            return NULL;
        }

        name->data = static_cast<u_char *>(
                         hlv_slab_alloc(shpool, src->name->len));
        if (name->data == NULL) {
            return NULL;
        }

        hlv_memcpy(name->data, src->name->data, src->name->len);
        name->len = src->name->len;
    }

    peers->name = name;
    peers->shpool = shpool;

    // At each turn *peerp still points at a source peer, because the copied list head and each
    // copied peer bring the old pointer along. The body copies that peer and puts the new address
    // in the same place. The step then moves to the new peer's next field, which again holds a
    // source pointer, or null at the end.
    for (peerp = &peers->peer; *peerp; peerp = &peer->next) {
        peer = hlv_http_upstream_zone_copy_peer(shpool, *peerp);
        if (peer == NULL) {
            return NULL;
        }

        *peerp = peer;
    }

    if (src->next == NULL) {
        return peers;
    }

    // The name is passed on, so the primary and backup lists share a single copy of it. The
    // recursion ends at a list that has no next.
    backup = hlv_http_upstream_zone_copy_peers(shpool, src->next, name);
    if (backup == NULL) {
        return NULL;
    }

    peers->next = backup;

    return peers;
}


// Copies one peer along with its address, its name and its server string. The next field is left
// pointing at the source's following peer, which the caller's loop relies on.
static hlv_http_upstream_rr_peer_t *
hlv_http_upstream_zone_copy_peer(hlv_slab_pool_t *shpool,
    hlv_http_upstream_rr_peer_t *src)
{
    hlv_http_upstream_rr_peer_t  *dst;

    dst = static_cast<hlv_http_upstream_rr_peer_t *>(
              hlv_slab_calloc_locked(shpool,
                                     sizeof(hlv_http_upstream_rr_peer_t)));
    if (dst == NULL) {
        return NULL;
    }

    hlv_memcpy(dst, src, sizeof(hlv_http_upstream_rr_peer_t));

    // Cleared before the first allocation that can fail. The cleanup frees whatever is not null,
    // and without this it would hand configuration memory to the slab pool.
    dst->sockaddr = NULL;
    dst->name.data = NULL;
    dst->server.data = NULL;

    // The address and the name get room for the largest value, not just for the present one. Only
    // the used bytes are copied and the rest stays zero.
    dst->sockaddr = static_cast<struct sockaddr *>(
                        hlv_slab_calloc_locked(shpool, sizeof(hlv_sockaddr_t)));
    if (dst->sockaddr == NULL) {
        goto failed;
    }

    dst->name.data = static_cast<u_char *>(
                         hlv_slab_calloc_locked(shpool, HLV_SOCKADDR_STRLEN));
    if (dst->name.data == NULL) {
        goto failed;
    }

    hlv_memcpy(dst->sockaddr, src->sockaddr, src->socklen);
    hlv_memcpy(dst->name.data, src->name.data, src->name.len);

    dst->server.data = static_cast<u_char *>(
                           hlv_slab_alloc_locked(shpool, src->server.len));
    if (dst->server.data == NULL) {
        goto failed;
    }

    hlv_memcpy(dst->server.data, src->server.data, src->server.len);

    return dst;

// Undoes just what was allocated. The peer itself goes last, since the other pointers are read
// from it.
failed:

    if (dst->server.data) {
        hlv_slab_free_locked(shpool, dst->server.data);
    }

    if (dst->name.data) {
        hlv_slab_free_locked(shpool, dst->name.data);
    }

    if (dst->sockaddr) {
        hlv_slab_free_locked(shpool, dst->sockaddr);
    }

    hlv_slab_free_locked(shpool, dst);

    return NULL;
}
