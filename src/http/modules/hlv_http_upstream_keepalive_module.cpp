/*
 * Puts itself between a group's balancer and the code that connects, by saving the balancer's
 * callbacks at three levels: group init, per-request init, and the get, free and session calls. A
 * fixed set of cache items moves between two queues, one for idle connections and one for unused
 * items. Get takes a matching connection out of the cache, and free puts a reusable one in. While
 * a connection is idle, its read event belongs to this code, which closes it on timeout, on a
 * close request or when the server sends or closes anything.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * keepalive: idle connections to a group's servers are kept per worker
 * after a response and handed to a later request for the same server.
 * It wraps whichever balancer the group has: the balancer chooses, this
 * module then looks for an idle connection to the chosen address.
 *
 * An address alone does not make two requests' connections the same: a
 * connection is only handed to a request of the same protocol module,
 * with the same TLS context, server name and name sending, so that one
 * location's unchecked or differently named TLS connection never serves
 * another; one with a client certificate chosen per request is not kept.
 */

/* what besides the address a kept connection was opened with */
typedef struct {
    /* the protocol module of the exchange */
    hlv_buf_tag_t                         owner;
    /* the TLS context, null for a plain connection */
    hlv_ssl_t                            *ssl;
    /* the server name sent or checked; a kept connection's bytes live in
     * its own pool */
    hlv_str_t                             name;
    // Kept beside the name, because a name may be in the key only for verification: a connection
    // opened without sending it must not serve a request that wants it sent.
    hlv_uint_t                            server_name;
} hlv_http_upstream_keepalive_key_t;


typedef struct {
    // Number of cache items allocated. Zero means that the keepalive directive has not been seen,
    // which is also how a duplicate is detected.
    hlv_uint_t                            max_cached;
    hlv_uint_t                            requests;
    hlv_msec_t                            time;
    hlv_msec_t                            timeout;

    /* most recently cached at the head */
    hlv_queue_t                           cache;
    // Items holding no connection. Outside the short moves between them, each item is on exactly
    // one of the two queues.
    hlv_queue_t                           free;

    // The group init is saved while the directive is parsed, the peer init only after that group
    // init has run, since it is what sets it.
    hlv_http_upstream_init_pt             original_init_upstream;
    hlv_http_upstream_init_peer_pt        original_init_peer;
} hlv_http_upstream_keepalive_srv_conf_t;


typedef struct {
    // Lets the close handler, which has only the connection and its item, find the free queue.
    hlv_http_upstream_keepalive_srv_conf_t  *conf;

    hlv_queue_t                           queue;
    hlv_connection_t                     *connection;

    socklen_t                             socklen;
    hlv_sockaddr_t                        sockaddr;

    hlv_http_upstream_keepalive_key_t     key;
} hlv_http_upstream_keepalive_cache_t;


typedef struct {
    hlv_http_upstream_keepalive_srv_conf_t  *conf;

    hlv_http_upstream_t                  *upstream;

    // The balancer's own per-request data. peer.data now points at this wrapper, so each saved
    // callback must be given this pointer instead.
    void                                 *data;

    hlv_event_get_peer_pt                 original_get_peer;
    hlv_event_free_peer_pt                original_free_peer;
    hlv_event_set_peer_session_pt         original_set_session;
    hlv_event_save_peer_session_pt        original_save_session;

    /* the key of this try's connection; kept: its name is in the
     * connection's pool already */
    hlv_http_upstream_keepalive_key_t     key;
    hlv_connection_t                     *kept;
} hlv_http_upstream_keepalive_peer_data_t;


static hlv_int_t hlv_http_upstream_init_keepalive(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_init_keepalive_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us);
static hlv_int_t hlv_http_upstream_get_keepalive_peer(
    hlv_peer_connection_t *pc, void *data);
static void hlv_http_upstream_free_keepalive_peer(hlv_peer_connection_t *pc,
    void *data, hlv_uint_t state);
static void hlv_http_upstream_keepalive_dummy_handler(hlv_event_t *ev);
static void hlv_http_upstream_keepalive_close_handler(hlv_event_t *ev);
static void hlv_http_upstream_keepalive_close(hlv_connection_t *c);
static hlv_int_t hlv_http_upstream_keepalive_set_session(
    hlv_peer_connection_t *pc, void *data);
static void hlv_http_upstream_keepalive_save_session(
    hlv_peer_connection_t *pc, void *data);
static void *hlv_http_upstream_keepalive_create_conf(hlv_conf_t *cf);
static char *hlv_http_upstream_keepalive(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


static hlv_command_t  hlv_http_upstream_keepalive_commands[] = {

    { .name = hlv_string("keepalive"),
      .type = HLV_HTTP_UPS_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_upstream_keepalive,
      .conf = HLV_HTTP_SRV_CONF_OFFSET },

    { .name = hlv_string("keepalive_time"),
      .type = HLV_HTTP_UPS_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_msec_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_upstream_keepalive_srv_conf_t, time) },

    { .name = hlv_string("keepalive_timeout"),
      .type = HLV_HTTP_UPS_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_msec_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_upstream_keepalive_srv_conf_t, timeout) },

    { .name = hlv_string("keepalive_requests"),
      .type = HLV_HTTP_UPS_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_upstream_keepalive_srv_conf_t, requests) },

      hlv_null_command
};


// There is no merge hook; hlv_http_upstream_init_keepalive fills in the defaults.
static hlv_http_module_t  hlv_http_upstream_keepalive_module_ctx = {
    .create_srv_conf = hlv_http_upstream_keepalive_create_conf,
};


hlv_module_t  hlv_http_upstream_keepalive_module = {
    .ctx = &hlv_http_upstream_keepalive_module_ctx,
    .commands = hlv_http_upstream_keepalive_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_int_t
hlv_http_upstream_init_keepalive(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us)
{
    hlv_uint_t                               i;
    hlv_http_upstream_keepalive_cache_t     *cached;
    hlv_http_upstream_keepalive_srv_conf_t  *kcf;

    kcf = static_cast<hlv_http_upstream_keepalive_srv_conf_t *>(
              us->srv_conf[hlv_http_upstream_keepalive_module.ctx_index]);

    // Times are in milliseconds: by default a connection is kept for up to an hour of total age
    // and a minute of idling.
    hlv_conf_init_msec_value(kcf->time, 3600000);
    hlv_conf_init_msec_value(kcf->timeout, 60000);
    hlv_conf_init_uint_value(kcf->requests, 1000);

    // The balancer goes first because it sets us->peer.init, which is saved and replaced just
    // below. In the other order its init would overwrite the wrapper.
    if (kcf->original_init_upstream(cf, us) != HLV_OK) {
        return HLV_ERROR;
    }

    kcf->original_init_peer = us->peer.init;

    us->peer.init = hlv_http_upstream_init_keepalive_peer;

    // All items are allocated at once, so caching a connection later needs no new item and the
    // limit cannot be exceeded. max_cached is at least 1 here, as the directive refuses 0.
    cached = hlv_pcalloc_type<hlv_http_upstream_keepalive_cache_t>(
                 cf->pool, kcf->max_cached);
    if (cached == NULL) {
        return HLV_ERROR;
    }

    hlv_queue_init(&kcf->cache);
    hlv_queue_init(&kcf->free);

    for (i = 0; i < kcf->max_cached; i++) {
        hlv_queue_insert_head(&kcf->free, &cached[i].queue);
        cached[i].conf = kcf;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_init_keepalive_peer(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us)
{
    hlv_http_upstream_keepalive_peer_data_t  *kp;
    hlv_http_upstream_keepalive_srv_conf_t   *kcf;

    kcf = static_cast<hlv_http_upstream_keepalive_srv_conf_t *>(
              us->srv_conf[hlv_http_upstream_keepalive_module.ctx_index]);

    kp = hlv_pcalloc_type<hlv_http_upstream_keepalive_peer_data_t>(r->pool);
    if (kp == NULL) {
        return HLV_ERROR;
    }

    // The balancer must fill in peer.data and its callbacks before they are saved below; saved
    // earlier, they would not be the ones of this request.
    if (kcf->original_init_peer(r, us) != HLV_OK) {
        return HLV_ERROR;
    }

    kp->conf = kcf;
    kp->upstream = r->upstream;
    kp->data = r->upstream->peer.data;
    kp->original_get_peer = r->upstream->peer.get;
    kp->original_free_peer = r->upstream->peer.free;

    r->upstream->peer.data = kp;
    r->upstream->peer.get = hlv_http_upstream_get_keepalive_peer;
    r->upstream->peer.free = hlv_http_upstream_free_keepalive_peer;

    kp->original_set_session = r->upstream->peer.set_session;
    kp->original_save_session = r->upstream->peer.save_session;
    r->upstream->peer.set_session = hlv_http_upstream_keepalive_set_session;
    r->upstream->peer.save_session = hlv_http_upstream_keepalive_save_session;

    return HLV_OK;
}


/*
 * The exchange's key; false when its connections are not to be shared at
 * all: a client certificate chosen per request.
 */
static bool
hlv_http_upstream_keepalive_key(hlv_http_upstream_t *u,
    hlv_http_upstream_keepalive_key_t *key)
{
    hlv_http_upstream_conf_t  *conf;

    conf = u->conf;

    // Every field is set, also for a plain connection, so that comparing two keys never meets
    // leftovers from an earlier try.
    key->owner = u->output.tag;
    key->ssl = NULL;
    key->name.len = 0;
    key->name.data = NULL;
    key->server_name = 0;

    if (!u->ssl) {
        return true;
    }

    // Either value can make the certificate differ between requests, but the key is looked at only
    // when a certificate is configured. The unset marker is a non-null pointer, so it has to be
    // ruled out before lengths is read.
    if (conf->ssl_certificate
        && conf->ssl_certificate != HLV_CONF_UNSET_PTR
        && (conf->ssl_certificate->lengths
            || (conf->ssl_certificate_key
                && conf->ssl_certificate_key != HLV_CONF_UNSET_PTR
                && conf->ssl_certificate_key->lengths)))
    {
        return false;
    }

    key->ssl = conf->ssl;
    // Compared with 1 so that any other value, an unset one included, counts as off.
    key->server_name = conf->ssl_server_name == 1;

    if (conf->ssl_server_name == 1 || conf->ssl_verify == 1) {
        // The name is part of the key only if it is sent or checked. With both options off,
        // requests naming a.example and b.example may share a connection to the same address. Only
        // the pointer is taken here; the bytes still belong to the exchange.
        key->name = u->ssl_name;
    }

    return true;
}


static bool
hlv_http_upstream_keepalive_key_eq(const hlv_http_upstream_keepalive_key_t *a,
    const hlv_http_upstream_keepalive_key_t *b)
{
    // TLS contexts are compared by pointer, so two locations with equal settings but separate
    // contexts do not share. The length test keeps memcmp away from the null data of an empty
    // name.
    return a->owner == b->owner
           && a->ssl == b->ssl
           && a->server_name == b->server_name
           && a->name.len == b->name.len
           && (a->name.len == 0
               || hlv_memcmp(a->name.data, b->name.data, a->name.len) == 0);
}


static hlv_int_t
hlv_http_upstream_get_keepalive_peer(hlv_peer_connection_t *pc, void *data)
{
    hlv_int_t                                 rc;
    hlv_queue_t                              *q, *cache;
    hlv_connection_t                         *c;
    hlv_http_upstream_keepalive_cache_t      *item;
    hlv_http_upstream_keepalive_peer_data_t  *kp;

    kp = static_cast<hlv_http_upstream_keepalive_peer_data_t *>(data);


    // The balancer runs first on every try, since it sets the address to search for. Any result
    // but HLV_OK is passed on unchanged, without a look into the cache.
    rc = kp->original_get_peer(pc, kp->data);

    if (rc != HLV_OK) {
        return rc;
    }

    // The same block serves all tries of a request, so a connection kept from an earlier one must
    // not be mistaken for this one's.
    kp->kept = NULL;

    if (!hlv_http_upstream_keepalive_key(kp->upstream, &kp->key)) {
        // A null owner is the mark that tells hlv_http_upstream_keepalive_reusable not to cache
        // this try's connection afterwards.
        kp->key.owner = NULL;
        return HLV_OK;
    }

    cache = &kp->conf->cache;

    for (q = hlv_queue_head(cache);
         q != hlv_queue_sentinel(cache);
         q = hlv_queue_next(q))
    {
        item = hlv_queue_data(q, hlv_http_upstream_keepalive_cache_t, queue);

        if (hlv_memn2cmp(reinterpret_cast<u_char *>(&item->sockaddr),
                         reinterpret_cast<u_char *>(pc->sockaddr),
                         item->socklen, pc->socklen)
            != 0
            || !hlv_http_upstream_keepalive_key_eq(&item->key, &kp->key))
        {
            continue;
        }

        c = item->connection;

        // The item is unused from now on, but its key stays readable until a later free call fills
        // the item again.
        hlv_queue_remove(q);
        hlv_queue_insert_head(&kp->conf->free, q);

        // Undoes what the free method set for idling: the connection leaves the idle state and
        // logs to this request's log again.
        c->idle = 0;
        c->sent = 0;
        c->data = NULL;
        c->log = pc->log;
        c->read->log = pc->log;
        c->write->log = pc->log;
        c->pool->log = pc->log;

        // The idle timer would otherwise go on running and expire in the middle of the new
        // exchange.
        if (c->read->timer_set) {
            hlv_del_timer(c->read);
        }

        // The equal name in the connection's own pool replaces the request's, so the free method
        // can store the key again without another copy.
        kp->key.name = item->key.name;
        kp->kept = c;

        pc->cached = 1;
        pc->connection = c;

        // HLV_DONE comes with an open connection in pc->connection, while HLV_OK below leaves only
        // an address to connect to.
        return HLV_DONE;
    }

    return HLV_OK;
}


/* whether the connection of this try may wait for another request */
static bool
hlv_http_upstream_keepalive_reusable(hlv_peer_connection_t *pc,
    hlv_http_upstream_keepalive_peer_data_t *kp, hlv_uint_t state)
{
    hlv_connection_t     *c;
    hlv_http_upstream_t  *u;

    c = pc->connection;
    u = kp->upstream;

    if ((state & HLV_PEER_FAILED)
        || c == NULL
        || c->read->eof
        || c->read->error
        || c->read->timedout
        || c->write->error
        || c->write->timedout)
    {
        return false;
    }

    // With the default limit of 1000, a connection that has counted 1000 requests is not kept,
    // while one exactly as old as the time limit still is. An unsent rest of a request body also
    // rules it out, since the server would take the next request for that rest.
    if (c->requests >= kp->conf->requests
        || hlv_current_msec - c->start_time > kp->conf->time
        || !u->keepalive
        || !u->request_body_sent
        || hlv_terminate
        || hlv_exiting)
    {
        return false;
    }

    /* no key when the connection was got: not to be shared */
    if (kp->key.owner == NULL) {
        return false;
    }

    // The read event must be armed so that a close by the server is noticed during idling. This
    // comes last because, unlike the tests above, it can change the event's state.
    return hlv_handle_read_event(c->read, 0) == HLV_OK;
}


static void
hlv_http_upstream_free_keepalive_peer(hlv_peer_connection_t *pc, void *data,
    hlv_uint_t state)
{
    u_char                                   *p;
    hlv_queue_t                              *q;
    hlv_connection_t                         *c;
    hlv_http_upstream_keepalive_cache_t      *item;
    hlv_http_upstream_keepalive_peer_data_t  *kp;

    kp = static_cast<hlv_http_upstream_keepalive_peer_data_t *>(data);


    if (!hlv_http_upstream_keepalive_reusable(pc, kp, state)) {
        goto invalid;
    }

    c = pc->connection;

    /* a new connection's name goes with it, into its own pool */
    if (kp->kept != c && kp->key.name.len) {
        // The name still lies in memory of the exchange, while the connection may outlive it.
        // Copying comes before any queue is touched, so a failed allocation leaves the cache as it
        // was. A connection taken from the cache skips this, so its pool does not grow with each
        // reuse.
        p = hlv_pnalloc_type<u_char>(c->pool, kp->key.name.len);
        if (p == NULL) {
            goto invalid;
        }

        hlv_memcpy(p, kp->key.name.data, kp->key.name.len);
        kp->key.name.data = p;
    }


    // With no free item, all max_cached of them are in the cache, so it has a last one, the
    // connection cached longest ago. With a limit of 2 and A then B cached, adding C closes A and
    // leaves C, B.
    if (hlv_queue_empty(&kp->conf->free)) {

        q = hlv_queue_last(&kp->conf->cache);
        hlv_queue_remove(q);

        item = hlv_queue_data(q, hlv_http_upstream_keepalive_cache_t, queue);

        hlv_http_upstream_keepalive_close(item->connection);

    } else {
        q = hlv_queue_head(&kp->conf->free);
        hlv_queue_remove(q);

        item = hlv_queue_data(q, hlv_http_upstream_keepalive_cache_t, queue);
    }

    hlv_queue_insert_head(&kp->conf->cache, q);

    item->connection = c;
    item->key = kp->key;

    // The cache owns the connection from here on; with the pointer cleared, the caller has nothing
    // left to close.
    pc->connection = NULL;

    c->read->delayed = 0;
    // From now on the read timer measures idling; its expiry runs the close handler.
    hlv_add_timer(c->read, kp->conf->timeout);

    if (c->write->timer_set) {
        hlv_del_timer(c->write);
    }

    c->write->handler = hlv_http_upstream_keepalive_dummy_handler;
    c->read->handler = hlv_http_upstream_keepalive_close_handler;

    // The close handler reaches the item through c->data. The logs change as well, since the
    // connection may outlive the request whose log it was using.
    c->data = item;
    c->idle = 1;
    c->log = hlv_cycle->log;
    c->read->log = hlv_cycle->log;
    c->write->log = hlv_cycle->log;
    c->pool->log = hlv_cycle->log;

    item->socklen = pc->socklen;
    // The address is copied so that a later lookup does not depend on memory of this request.
    hlv_memcpy(&item->sockaddr, pc->sockaddr, pc->socklen);

    // Bytes or a close that arrived earlier may raise no new event, so they are looked at now.
    // This has to follow the setup above, because the handler uses c->data and the item's place in
    // the queue, and may free c.
    if (c->read->ready) {
        hlv_http_upstream_keepalive_close_handler(c->read);
    }

invalid:

    // Reached with the connection cached or not: the balancer has to learn of the end of every
    // attempt. If it was not cached, pc->connection is still set and remains the caller's.
    kp->original_free_peer(pc, kp->data, state);
}


static void
hlv_http_upstream_keepalive_dummy_handler(hlv_event_t *ev)
{
    (void) ev;
}


static void
hlv_http_upstream_keepalive_close_handler(hlv_event_t *ev)
{
    int                                   n;
    char                                  buf[1];
    hlv_connection_t                     *c;
    hlv_http_upstream_keepalive_cache_t  *item;


    c = static_cast<hlv_connection_t *>(ev->data);

    if (!c->close && !ev->timedout) {

        // Peeking tells a false alarm from a real event. EAGAIN means nothing has arrived, so the
        // event is armed again and the connection stays. 0 means the server closed; 1 means bytes
        // that no request asked for, so the connection cannot be used again. On TLS the peek sees
        // raw records, so even a session ticket arriving now ends the idling.
        n = recv(c->fd, buf, 1, MSG_PEEK);

        if (n == -1 && hlv_socket_errno == HLV_EAGAIN) {
            ev->ready = 0;

            if (hlv_handle_read_event(c->read, 0) == HLV_OK) {
                return;
            }
        }
    }

    // Read before the close, which may free the connection.
    item = static_cast<hlv_http_upstream_keepalive_cache_t *>(c->data);

    hlv_http_upstream_keepalive_close(c);

    hlv_queue_remove(&item->queue);
    hlv_queue_insert_head(&item->conf->free, &item->queue);
}


static void
hlv_http_upstream_keepalive_close(hlv_connection_t *c)
{
    hlv_pool_t  *pool;

    if (c->ssl) {
        // An idle connection is dropped without sending a TLS close notification or waiting for
        // the server's.
        c->ssl->no_wait_shutdown = 1;
        c->ssl->no_send_shutdown = 1;

        if (hlv_ssl_shutdown(c) == HLV_AGAIN) {
            // If the shutdown cannot finish now, this method is called again later. It works from
            // c alone, so the cache item may already hold another connection by then.
            c->ssl->handler = hlv_http_upstream_keepalive_close;
            return;
        }
    }

    // Fetched first, because c must not be used after it is closed. The pool goes last, since it
    // holds memory the connection uses until then.
    pool = c->pool;

    hlv_close_connection(c);

    if (pool) {
        hlv_destroy_pool(pool);
    }
}


static hlv_int_t
hlv_http_upstream_keepalive_set_session(hlv_peer_connection_t *pc,
    void *data)
{
    auto  *kp = static_cast<hlv_http_upstream_keepalive_peer_data_t *>(data);

    return kp->original_set_session(pc, kp->data);
}


static void
hlv_http_upstream_keepalive_save_session(hlv_peer_connection_t *pc,
    void *data)
{
    auto  *kp = static_cast<hlv_http_upstream_keepalive_peer_data_t *>(data);

    kp->original_save_session(pc, kp->data);
}


static void *
hlv_http_upstream_keepalive_create_conf(hlv_conf_t *cf)
{
    hlv_http_upstream_keepalive_srv_conf_t  *conf;

    conf = hlv_pcalloc_type<hlv_http_upstream_keepalive_srv_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    /* max_cached 0: off */

    conf->time = HLV_CONF_UNSET_MSEC;
    // Unset marks let the directive setters notice a duplicate, and let the defaults apply only to
    // what was not configured.
    conf->timeout = HLV_CONF_UNSET_MSEC;
    conf->requests = HLV_CONF_UNSET_UINT;

    return conf;
}


static char *
hlv_http_upstream_keepalive(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_int_t                                n;
    hlv_str_t                               *value;
    hlv_http_upstream_srv_conf_t            *uscf;
    hlv_http_upstream_keepalive_srv_conf_t  *kcf;

    kcf = static_cast<hlv_http_upstream_keepalive_srv_conf_t *>(conf);

    if (kcf->max_cached) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    n = hlv_atoi(value[1].data, value[1].len);

    // Zero is refused because it stands for a missing directive, and because replacing the oldest
    // connection needs at least one item.
    if (n == HLV_ERROR || n == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid value \"%V\" in \"%V\" directive",
                           &value[1], &cmd->name);
        return HLV_CONF_ERROR;
    }

    kcf->max_cached = n;

    uscf = hlv_http_conf_get_module_srv_conf<hlv_http_upstream_srv_conf_t>(
               cf, hlv_http_upstream_module);

    /* a balancer directive after this one replaces the wrapper */
    kcf->original_init_upstream = uscf->peer.init_upstream
                                  ? uscf->peer.init_upstream
                                  : hlv_http_upstream_init_round_robin;

    // With least_conn given earlier in the group, the saved init is that of least_conn, and this
    // one calls it in turn.
    uscf->peer.init_upstream = hlv_http_upstream_init_keepalive;

    return HLV_CONF_OK;
}
