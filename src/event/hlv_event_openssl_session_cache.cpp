/*
 * Lets TLS sessions be resumed: by id from a cache in shared memory, by tickets sealed with
 * configured keys, or, for client connections, by handing new sessions to the connection's owner.
 * Configuration installs callbacks on the SSL_CTX and stores the zone and the key array in its
 * ex_data; during handshakes the library runs the callbacks, which find that data through the
 * connection's session_ctx. Each cached session is a record plus a serialised block, linked into a
 * tree for lookup and a queue for eviction. Both are changed only with the slab pool's mutex held,
 * and no session is serialised or parsed under that lock.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>

#include <openssl/core_names.h>


/* a serialised session bigger than this is not worth a place in the zone */
#define HLV_SSL_MAX_SESSION_SIZE  4096


static hlv_int_t hlv_ssl_session_id_context(hlv_ssl_t *ssl,
    hlv_str_t *sess_ctx, hlv_array_t *certificates);
static int hlv_ssl_new_session(SSL *ssl_conn, SSL_SESSION *sess);
static SSL_SESSION *hlv_ssl_get_cached_session(SSL *ssl_conn,
    const unsigned char *id, int len, int *copy);
static void hlv_ssl_remove_session(SSL_CTX *ssl, SSL_SESSION *sess);
static void hlv_ssl_expire_sessions(hlv_ssl_session_cache_t *cache,
    hlv_slab_pool_t *shpool, hlv_uint_t n);
static void hlv_ssl_session_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel);
static int hlv_ssl_session_ticket_key_callback(SSL *ssl_conn,
    unsigned char *name, unsigned char *iv, EVP_CIPHER_CTX *ectx,
    EVP_MAC_CTX *hctx, int enc);
static void hlv_ssl_ticket_keys_cleanup(void *data);
static int hlv_ssl_new_client_session(SSL *ssl_conn, SSL_SESSION *sess);


// One such record is allocated for each cached session, so any change to the struct shows up here
// and changes what a zone of a given size can hold.
static_assert(sizeof(hlv_ssl_sess_id_t) == 128);


// Call this after the certificates and the client CA list are loaded into the context, because the
// id context is computed from them. A builtin_session_cache of 0 or more is a size; negative
// values are the modes of the header.
hlv_int_t
hlv_ssl_session_cache(hlv_ssl_t *ssl, hlv_str_t *sess_ctx,
    hlv_array_t *certificates, ssize_t builtin_session_cache,
    hlv_shm_zone_t *shm_zone, time_t timeout)
{
    long  cache_mode;

    // The shared cache reads this value back from the context when it sets a session's expiry, so
    // it governs both caches.
    SSL_CTX_set_timeout(ssl->ctx, (long) timeout);

    // Done ahead of the early returns because tickets can resume sessions even with the cache off.
    // Where client certificates are requested, the library refuses to resume a session without an
    // id context.
    if (hlv_ssl_session_id_context(ssl, sess_ctx, certificates) != HLV_OK) {
        return HLV_ERROR;
    }

    if (builtin_session_cache == HLV_SSL_SCACHE_OFF) {
        SSL_CTX_set_session_cache_mode(ssl->ctx, SSL_SESS_CACHE_OFF);
        return HLV_OK;
    }

    if (builtin_session_cache == HLV_SSL_SCACHE_NONE) {

        /*
         * clients are offered resumption, but nothing is kept, so a
         * session id can never be resumed
         */

        SSL_CTX_set_session_cache_mode(ssl->ctx,
                                       SSL_SESS_CACHE_SERVER
                                       |SSL_SESS_CACHE_NO_AUTO_CLEAR
                                       |SSL_SESS_CACHE_NO_INTERNAL_STORE);

        // To the library a size of 0 means no limit, so 1 is the smallest bound.
        SSL_CTX_sess_set_cache_size(ssl->ctx, 1);

        return HLV_OK;
    }

    cache_mode = SSL_SESS_CACHE_SERVER;

    if (shm_zone && builtin_session_cache == HLV_SSL_SCACHE_SHARED_ONLY) {
        // Keeps sessions out of the process's own cache for both storing and lookup; the callbacks
        // below still run, so the shared zone serves each request.
        cache_mode |= SSL_SESS_CACHE_NO_INTERNAL;
    }

    SSL_CTX_set_session_cache_mode(ssl->ctx, cache_mode);

    // Only a real size is passed on. The built-in mode is negative and keeps the library's
    // default.
    if (builtin_session_cache >= 0) {
        SSL_CTX_sess_set_cache_size(ssl->ctx, builtin_session_cache);
    }

    // The callbacks are installed only with a zone because storing and lookup use it without
    // testing for NULL. The zone pointer is kept, not the cache, since shm_zone->data is read when
    // a callback runs and is filled in by hlv_ssl_session_cache_init().
    if (shm_zone) {
        SSL_CTX_sess_set_new_cb(ssl->ctx, hlv_ssl_new_session);
        SSL_CTX_sess_set_get_cb(ssl->ctx, hlv_ssl_get_cached_session);
        SSL_CTX_sess_set_remove_cb(ssl->ctx, hlv_ssl_remove_session);

        if (SSL_CTX_set_ex_data(ssl->ctx, hlv_ssl_session_cache_index,
                                shm_zone)
            == 0)
        {
            hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                          "SSL_CTX_set_ex_data() failed");
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


/*
 * A session resumes only on a context that would have taken the same
 * client: the id context digests the certificates and the CA names.
 */

static hlv_int_t
hlv_ssl_session_id_context(hlv_ssl_t *ssl, hlv_str_t *sess_ctx,
    hlv_array_t *certificates)
{
    int                   n;
    unsigned int          len;
    X509                 *cert;
    X509_NAME            *name;
    EVP_MD_CTX           *md;
    STACK_OF(X509_NAME)  *list;
    u_char                buf[EVP_MAX_MD_SIZE];

    // One running digest takes in the caller's context string, then the certificates, then the CA
    // names. Order counts: the same CA names listed in another order give a different context, and
    // sessions do not carry over.
    md = EVP_MD_CTX_new();
    if (md == NULL) {
        return HLV_ERROR;
    }

    if (EVP_DigestInit_ex(md, EVP_sha1(), NULL) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0, "EVP_DigestInit_ex() failed");
        goto failed;
    }

    if (EVP_DigestUpdate(md, sess_ctx->data, sess_ctx->len) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0, "EVP_DigestUpdate() failed");
        goto failed;
    }

    // The certificates form a list through ex_data: the context points to the first and each
    // certificate to the next.
    for (cert = (X509 *) SSL_CTX_get_ex_data(ssl->ctx,
                                             hlv_ssl_certificate_index);
         cert;
         cert = (X509 *) X509_get_ex_data(cert,
                                          hlv_ssl_next_certificate_index))
    {
        // buf is scratch space for each partial digest here and receives the final digest at the
        // end.
        if (X509_digest(cert, EVP_sha1(), buf, &len) == 0) {
            hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0, "X509_digest() failed");
            goto failed;
        }

        if (EVP_DigestUpdate(md, buf, len) == 0) {
            hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                          "EVP_DigestUpdate() failed");
            goto failed;
        }
    }

    // Applies only when the context itself holds no certificate; otherwise the digests taken above
    // already cover them.
    if (SSL_CTX_get_ex_data(ssl->ctx, hlv_ssl_certificate_index) == NULL
        && certificates != NULL)
    {
        /* certificates loaded per connection: their names stand for them */

        hlv_str_t  *cert_name = (hlv_str_t *) certificates->elts;

        for (hlv_uint_t i = 0; i < certificates->nelts; i++) {
            if (EVP_DigestUpdate(md, cert_name[i].data, cert_name[i].len)
                == 0)
            {
                hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                              "EVP_DigestUpdate() failed");
                goto failed;
            }
        }
    }

    list = SSL_CTX_get_client_CA_list(ssl->ctx);

    if (list != NULL) {
        n = sk_X509_NAME_num(list);

        for (int i = 0; i < n; i++) {
            name = sk_X509_NAME_value(list, i);

            if (X509_NAME_digest(name, EVP_sha1(), buf, &len) == 0) {
                hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                              "X509_NAME_digest() failed");
                goto failed;
            }

            if (EVP_DigestUpdate(md, buf, len) == 0) {
                hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                              "EVP_DigestUpdate() failed");
                goto failed;
            }
        }
    }

    if (EVP_DigestFinal_ex(md, buf, &len) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "EVP_DigestFinal_ex() failed");
        goto failed;
    }

    EVP_MD_CTX_free(md);

    // The library accepts at most 32 bytes here. SHA-1 gives 20, while a longer digest such as
    // SHA-512 with 64 would be refused.
    if (SSL_CTX_set_session_id_context(ssl->ctx, buf, len) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_session_id_context() failed");
        return HLV_ERROR;
    }

    return HLV_OK;

failed:

    EVP_MD_CTX_free(md);

    return HLV_ERROR;
}


// Sets up the zone in one of three ways: take over a cache passed in as data, attach to one
// already present in the memory, or build a new one.
hlv_int_t
hlv_ssl_session_cache_init(hlv_shm_zone_t *shm_zone, void *data)
{
    size_t                    len;
    hlv_slab_pool_t          *shpool;
    hlv_ssl_session_cache_t  *cache;

    // Taking over the given cache keeps the sessions it holds; building a new one here would lose
    // them.
    if (data) {
        shm_zone->data = data;
        return HLV_OK;
    }

    shpool = (hlv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        // The memory was set up earlier, and the pool header holds the address of the cache in it.
        shm_zone->data = shpool->data;
        return HLV_OK;
    }

    cache = (hlv_ssl_session_cache_t *)
                hlv_slab_alloc(shpool, sizeof(hlv_ssl_session_cache_t));
    if (cache == NULL) {
        return HLV_ERROR;
    }

    // Stored in the shared memory itself, which is what the attach case above reads.
    shpool->data = cache;
    shm_zone->data = cache;

    hlv_rbtree_init(&cache->session_rbtree, &cache->sentinel,
                    hlv_ssl_session_rbtree_insert_value);

    hlv_queue_init(&cache->expire_queue);

    // sizeof counts the terminating zero, which %Z writes. The fixed text is 31 characters, so a
    // zone named "abc" needs 32 + 3 = 35 bytes.
    len = sizeof(" in SSL session shared cache \"\"") + shm_zone->shm.name.len;

    shpool->log_ctx = (u_char *) hlv_slab_alloc(shpool, len);
    if (shpool->log_ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_sprintf(shpool->log_ctx, " in SSL session shared cache \"%V\"%Z",
                &shm_zone->shm.name);

    /* a full zone only means an evicted session: the cache says so itself */

    shpool->log_nomem = 0;

    return HLV_OK;
}


/* the zone behind a context, or null when it keeps no shared cache */

static hlv_shm_zone_t *
hlv_ssl_session_zone(SSL_CTX *ssl)
{
    return (hlv_shm_zone_t *) SSL_CTX_get_ex_data(ssl,
                                                  hlv_ssl_session_cache_index);
}


/* the cached session with this id, or null; called with the mutex held */

static hlv_ssl_sess_id_t *
hlv_ssl_find_session(hlv_ssl_session_cache_t *cache, const u_char *id,
    size_t len, uint32_t hash)
{
    hlv_int_t           rc;
    hlv_rbtree_node_t  *node, *sentinel;
    hlv_ssl_sess_id_t  *sess_id;

    // The walk must follow the order used by hlv_ssl_session_rbtree_insert_value(): first the
    // CRC32, then the id bytes with their lengths. A change in one without the other makes stored
    // sessions unreachable.
    node = cache->session_rbtree.root;
    sentinel = cache->session_rbtree.sentinel;

    while (node != sentinel) {

        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        /* hash == node->key */

        sess_id = (hlv_ssl_sess_id_t *) node;

        // Different ids can share a CRC32, so equal hashes still need the full comparison. The
        // node's data byte supplies the stored id's length.
        rc = hlv_memn2cmp((u_char *) id, sess_id->id, len,
                          (size_t) node->data);

        if (rc == 0) {
            return sess_id;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


/* unlinks a cached session and frees both its blocks, mutex held */

static void
hlv_ssl_drop_session(hlv_ssl_session_cache_t *cache, hlv_slab_pool_t *shpool,
    hlv_ssl_sess_id_t *sess_id)
{
    // Both links go before the memory does, or the queue or tree would point into a freed block.
    hlv_queue_remove(&sess_id->queue);

    hlv_rbtree_delete(&cache->session_rbtree, &sess_id->node);

    // Freed ahead of the record, because the record holds the only pointer to it.
    hlv_slab_free_locked(shpool, sess_id->session);
    hlv_slab_free_locked(shpool, sess_id);
}


// Called by the library when a session has been set up. The session is serialised first, then the
// mutex is taken to make room and link the new record. Failing to store it does not fail the
// handshake. Each path returns 0, which tells the library that no reference to sess was kept.
static int
hlv_ssl_new_session(SSL *ssl_conn, SSL_SESSION *sess)
{
    int                       len;
    u_char                   *p, *session_id;
    unsigned int              session_id_length;
    SSL_CTX                  *ssl_ctx;
    hlv_shm_zone_t           *shm_zone;
    hlv_connection_t         *c;
    hlv_slab_pool_t          *shpool;
    hlv_ssl_sess_id_t        *sess_id;
    hlv_ssl_session_cache_t  *cache;
    u_char                    buf[HLV_SSL_MAX_SESSION_SIZE];

    // With NULL the call only returns the length needed, which is checked before anything is
    // written to buf.
    len = i2d_SSL_SESSION(sess, NULL);

    /* do not cache too big session */

    if (len > HLV_SSL_MAX_SESSION_SIZE) {
        return 0;
    }

    // The encoder moves the pointer it is given past the data, so it gets a copy and buf still
    // marks the start.
    p = buf;
    i2d_SSL_SESSION(sess, &p);

    session_id = (u_char *) SSL_SESSION_get_id(sess, &session_id_length);

    // sizeof does not evaluate sess_id, which has no value yet; it only yields the array's 32
    // bytes.
    if (session_id_length > sizeof(sess_id->sess_id)) {
        return 0;
    }

    c = hlv_ssl_get_connection(ssl_conn);

    ssl_ctx = c->ssl->session_ctx;
    shm_zone = hlv_ssl_session_zone(ssl_ctx);

    cache = (hlv_ssl_session_cache_t *) shm_zone->data;
    shpool = (hlv_slab_pool_t *) shm_zone->shm.addr;

    // Held across eviction, both allocations and both insertions, so no other process can see a
    // record that is only half set up.
    hlv_shmtx_lock(&shpool->mutex);

    /* drop one or two expired sessions */
    hlv_ssl_expire_sessions(cache, shpool, 1);

    u_char  *cached_sess = (u_char *) hlv_slab_alloc_locked(shpool, len);

    if (cached_sess == NULL) {

        /* drop the oldest non-expired session and try once more */

        hlv_ssl_expire_sessions(cache, shpool, 0);

        // Tried only once more. Freed sessions need not leave a block of the size wanted, so this
        // can still fail.
        cached_sess = (u_char *) hlv_slab_alloc_locked(shpool, len);

        if (cached_sess == NULL) {
            goto failed;
        }
    }

    sess_id = (hlv_ssl_sess_id_t *)
                  hlv_slab_alloc_locked(shpool, sizeof(hlv_ssl_sess_id_t));

    if (sess_id == NULL) {

        // The session block is already allocated but not yet linked, so this eviction cannot drop
        // it.
        hlv_ssl_expire_sessions(cache, shpool, 0);

        sess_id = (hlv_ssl_sess_id_t *)
                      hlv_slab_alloc_locked(shpool, sizeof(hlv_ssl_sess_id_t));

        if (sess_id == NULL) {
            // Nothing refers to this block yet, so it would stay lost in the zone if it were not
            // freed here.
            hlv_slab_free_locked(shpool, cached_sess);
            goto failed;
        }
    }

    hlv_memcpy(cached_sess, buf, len);

    hlv_memcpy(sess_id->sess_id, session_id, session_id_length);

    // The same hash over the same bytes has to be computed on lookup and removal.
    sess_id->node.key = hlv_crc32_short(session_id, session_id_length);
    // Fits in one byte, since ids longer than 32 were refused above.
    sess_id->node.data = (u_char) session_id_length;
    sess_id->id = sess_id->sess_id;
    sess_id->len = len;
    sess_id->session = cached_sess;
    sess_id->stub = NULL;

    // With a timeout of 300 seconds, a session stored at 1000 gets 1300 and can be resumed up to
    // 1299.
    sess_id->expire = hlv_time() + SSL_CTX_get_timeout(ssl_ctx);

    // Newest at the head, so eviction can take the oldest from the tail without searching.
    hlv_queue_insert_head(&cache->expire_queue, &sess_id->queue);

    hlv_rbtree_insert(&cache->session_rbtree, &sess_id->node);

    hlv_shmtx_unlock(&shpool->mutex);

    return 0;

failed:

    // Released before logging, so other processes do not wait for the log write. The zone's
    // log_ctx text starts with a space and continues the message.
    hlv_shmtx_unlock(&shpool->mutex);

    hlv_log_error(HLV_LOG_ALERT, c->log, 0,
                  "could not allocate new session%s",
                  (const char *) shpool->log_ctx);

    return 0;
}


// Called by the library when a client asks for a session id it did not find in its own cache. NULL
// means a miss, and the handshake then goes on as a full one.
static SSL_SESSION *
hlv_ssl_get_cached_session(SSL *ssl_conn, const unsigned char *id, int len,
    int *copy)
{
    size_t                    slen;
    const u_char             *p;
    uint32_t                  hash;
    SSL_SESSION              *sess;
    hlv_shm_zone_t           *shm_zone;
    hlv_slab_pool_t          *shpool;
    hlv_connection_t         *c;
    hlv_ssl_sess_id_t        *sess_id;
    hlv_ssl_session_cache_t  *cache;
    u_char                    buf[HLV_SSL_MAX_SESSION_SIZE];

    *copy = 0;

    // The zero stored in copy above tells the library not to add a reference: a parsed session
    // already carries one, and that one passes to the library.
    c = hlv_ssl_get_connection(ssl_conn);

    hash = hlv_crc32_short(id, (size_t) len);

    shm_zone = hlv_ssl_session_zone(c->ssl->session_ctx);

    cache = (hlv_ssl_session_cache_t *) shm_zone->data;
    shpool = (hlv_slab_pool_t *) shm_zone->shm.addr;

    hlv_shmtx_lock(&shpool->mutex);

    sess_id = hlv_ssl_find_session(cache, id, (size_t) len, hash);

    if (sess_id == NULL) {
        hlv_shmtx_unlock(&shpool->mutex);
        return NULL;
    }

    // The same test as in eviction, turned round: at the exact second of expiry the session counts
    // as expired.
    if (sess_id->expire > hlv_time()) {
        slen = sess_id->len;

        // Copied out under the lock because another process may free the block once the lock is
        // released. It fits, since hlv_ssl_new_session() stores nothing larger than buf.
        hlv_memcpy(buf, sess_id->session, slen);

        hlv_shmtx_unlock(&shpool->mutex);

        p = buf;
        // Parsing needs no lock, as it works on the private copy. It returns NULL for data it
        // cannot read, which the library sees as a miss.
        sess = d2i_SSL_SESSION(NULL, &p, (long) slen);

        return sess;
    }

    // An expired session is removed as soon as it is asked for, without waiting to reach the tail
    // of the queue.
    hlv_ssl_drop_session(cache, shpool, sess_id);

    hlv_shmtx_unlock(&shpool->mutex);

    return NULL;
}


// Drops a session from the library's cache and from the shared zone. The library may already have
// run the remove callback itself; the second call then finds no record and changes nothing.
void
hlv_ssl_remove_cached_session(SSL_CTX *ssl, SSL_SESSION *sess)
{
    SSL_CTX_remove_session(ssl, sess);

    hlv_ssl_remove_session(ssl, sess);
}


static void
hlv_ssl_remove_session(SSL_CTX *ssl, SSL_SESSION *sess)
{
    u_char                   *id;
    uint32_t                  hash;
    unsigned int              len;
    hlv_shm_zone_t           *shm_zone;
    hlv_slab_pool_t          *shpool;
    hlv_ssl_sess_id_t        *sess_id;
    hlv_ssl_session_cache_t  *cache;

    shm_zone = hlv_ssl_session_zone(ssl);

    // Needed because hlv_ssl_remove_cached_session() can be called for a context that has no
    // shared zone.
    if (shm_zone == NULL) {
        return;
    }

    cache = (hlv_ssl_session_cache_t *) shm_zone->data;

    id = (u_char *) SSL_SESSION_get_id(sess, &len);

    hash = hlv_crc32_short(id, len);

    shpool = (hlv_slab_pool_t *) shm_zone->shm.addr;

    hlv_shmtx_lock(&shpool->mutex);

    sess_id = hlv_ssl_find_session(cache, id, len, hash);

    // The record may be gone already, evicted or removed by another process, and that is not an
    // error.
    if (sess_id) {
        hlv_ssl_drop_session(cache, shpool, sess_id);
    }

    hlv_shmtx_unlock(&shpool->mutex);
}


/*
 * n = 1: drop at most two expired sessions;
 * n = 0: drop the oldest one whatever its age, then at most two expired
 */

static void
hlv_ssl_expire_sessions(hlv_ssl_session_cache_t *cache,
    hlv_slab_pool_t *shpool, hlv_uint_t n)
{
    time_t              now;
    hlv_queue_t        *q;
    hlv_ssl_sess_id_t  *sess_id;

    now = hlv_time();

    // The caller holds the mutex. Starting at 1, the loop body runs for n = 1 and 2, hence two
    // records at most; starting at 0 adds one pass.
    while (n < 3) {

        if (hlv_queue_empty(&cache->expire_queue)) {
            return;
        }

        // Fetched anew on each pass, as the previous last record has been unlinked and freed.
        q = hlv_queue_last(&cache->expire_queue);

        sess_id = hlv_queue_data(q, hlv_ssl_sess_id_t, queue);

        // When n is 0 the first half is false, so the age is not looked at and the oldest session
        // goes even if still valid. On later passes the first session that has not expired ends
        // the loop.
        if (n++ != 0 && sess_id->expire > now) {
            return;
        }

        hlv_ssl_drop_session(cache, shpool, sess_id);
    }
}


// Called through hlv_rbtree_insert() to place a new node below temp. It orders by hash, then by
// id, in step with hlv_ssl_find_session().
static void
hlv_ssl_session_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel)
{
    hlv_rbtree_node_t  **p;
    hlv_ssl_sess_id_t   *sess_id, *sess_id_temp;

    for ( ;; ) {

        if (node->key < temp->key) {

            p = &temp->left;

        } else if (node->key > temp->key) {

            p = &temp->right;

        } else { /* node->key == temp->key */

            sess_id = (hlv_ssl_sess_id_t *) node;
            sess_id_temp = (hlv_ssl_sess_id_t *) temp;

            // Equal ids go to the right, so storing an id twice adds a second record and does not
            // replace the first.
            p = (hlv_memn2cmp(sess_id->id, sess_id_temp->id,
                              (size_t) node->data, (size_t) temp->data)
                 < 0) ? &temp->left : &temp->right;
        }

        // Stops with p at the free slot and temp as its parent; both are used after the loop.
        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    // The new node joins as a red leaf, the usual starting state for rebalancing a red-black tree.
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    hlv_rbt_red(node);
}


// Loads one key from each path, keeping the order. The first key seals new tickets and the others
// only open existing ones, so keys are rotated by putting the new file first and leaving the old
// one after it.
hlv_int_t
hlv_ssl_session_ticket_keys(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_array_t *paths)
{
    u_char                         buf[80];
    size_t                         size;
    ssize_t                        n;
    hlv_fd_t                       fd;
    hlv_str_t                     *path, name;
    hlv_file_info_t                fi;
    hlv_array_t                   *keys;
    hlv_pool_cleanup_t            *cln;
    hlv_ssl_session_ticket_key_t  *key;

    // Without configured keys the context is left alone, and the library handles tickets with keys
    // of its own.
    if (paths == NULL) {
        return HLV_OK;
    }

    keys = hlv_array_create(cf->pool, paths->nelts,
                            sizeof(hlv_ssl_session_ticket_key_t));
    if (keys == NULL) {
        return HLV_ERROR;
    }

    // Registered before the first key is read, so keys already loaded are wiped with the pool even
    // when a later file fails.
    cln = hlv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return HLV_ERROR;
    }

    cln->handler = hlv_ssl_ticket_keys_cleanup;
    cln->data = keys;

    path = (hlv_str_t *) paths->elts;

    for (hlv_uint_t i = 0; i < paths->nelts; i++) {

        // Works on a copy of the string header, so completing the path does not alter the entry in
        // paths.
        name = path[i];

        if (hlv_conf_full_name(cf->cycle, &name, 1) != HLV_OK) {
            return HLV_ERROR;
        }

        fd = hlv_open_file(name.data, HLV_FILE_RDONLY, HLV_FILE_OPEN, 0);

        if (fd == HLV_INVALID_FILE) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, hlv_errno,
                               hlv_open_file_n " \"%V\" failed", &name);
            return HLV_ERROR;
        }

        if (hlv_fd_info(fd, &fi) == HLV_FILE_ERROR) {
            hlv_conf_log_error(HLV_LOG_CRIT, cf, hlv_errno,
                               hlv_fd_info_n " \"%V\" failed", &name);
            goto failed;
        }

        size = (size_t) hlv_file_size(&fi);

        // Checked before reading, because buf holds 80 bytes and size is passed straight to
        // pread().
        if (size != 48 && size != 80) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "\"%V\" must be 48 or 80 bytes", &name);
            goto failed;
        }

        n = pread(fd, buf, size, 0);

        if (n == -1) {
            hlv_conf_log_error(HLV_LOG_CRIT, cf, hlv_errno,
                               "pread() \"%V\" failed", &name);
            goto failed;
        }

        // A short read is refused, or the rest of the key would be whatever the stack held.
        if ((size_t) n != size) {
            hlv_conf_log_error(HLV_LOG_CRIT, cf, 0,
                               "pread() \"%V\" returned only "
                               "%z bytes instead of %uz", &name, n, size);
            goto failed;
        }

        key = (hlv_ssl_session_ticket_key_t *) hlv_array_push(keys);
        if (key == NULL) {
            goto failed;
        }

        // A 48-byte file fills only half of each 32-byte key array, so the rest is set to zero
        // first.
        hlv_memzero(key, sizeof(hlv_ssl_session_ticket_key_t));

        key->size = size;

        // The two layouts also differ in order. In 48 bytes the name is at 0, the AES key at 16
        // and the HMAC key at 32; in 80 bytes the name is at 0, the HMAC key at 16 and the AES key
        // at 48.
        if (size == 48) {
            hlv_memcpy(key->name, buf, 16);
            hlv_memcpy(key->aes_key, buf + 16, 16);
            hlv_memcpy(key->hmac_key, buf + 32, 16);

        } else {
            hlv_memcpy(key->name, buf, 16);
            hlv_memcpy(key->hmac_key, buf + 16, 32);
            hlv_memcpy(key->aes_key, buf + 48, 32);
        }

        // A failed close is logged and loading goes on, since the key has already been read.
        if (hlv_close_file(fd) == HLV_FILE_ERROR) {
            hlv_conf_log_error(HLV_LOG_ALERT, cf, hlv_errno,
                               hlv_close_file_n " \"%V\" failed", &name);
        }

        // Removes the key from the stack once it has been copied into the array.
        hlv_explicit_memzero(buf, 80);
    }

    // The key array has to be attached before the callback that looks for it is installed below.
    if (SSL_CTX_set_ex_data(ssl->ctx, hlv_ssl_session_ticket_keys_index, keys)
        == 0)
    {
        hlv_ssl_error(HLV_LOG_EMERG, cf->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return HLV_ERROR;
    }

    if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ssl->ctx,
                                           hlv_ssl_session_ticket_key_callback)
        == 0)
    {
        hlv_log_error(HLV_LOG_WARN, cf->log, 0,
                      "halvo was built with Session Tickets support, however, "
                      "now it is linked dynamically to an OpenSSL library "
                      "which has no tlsext support, therefore Session Tickets "
                      "are not available");
    }

    return HLV_OK;

failed:

    // Each jump to this label happens with fd open; failures before the open return directly.
    if (hlv_close_file(fd) == HLV_FILE_ERROR) {
        hlv_conf_log_error(HLV_LOG_ALERT, cf, hlv_errno,
                           hlv_close_file_n " \"%V\" failed", &name);
    }

    hlv_explicit_memzero(buf, 80);

    return HLV_ERROR;
}


/* the 3.0 form of HMAC_Init_ex() with SHA-256 */

static int
hlv_ssl_ticket_hmac_init(EVP_MAC_CTX *hctx, u_char *key, size_t size)
{
    // The digest is passed by name; the length 0 makes the library measure the string. The list
    // ends with its own end marker, without which the library would read past it.
    OSSL_PARAM  params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         (char *) "SHA256", 0),
        OSSL_PARAM_construct_end()
    };

    return EVP_MAC_init(hctx, key, size, params);
}


// Called by the library both to seal a ticket, with enc 1, and to open one, with enc 0. It picks a
// key and prepares the cipher and MAC contexts; the library does the rest. It returns -1 on error,
// 0 when no key matches, 1 to go on, and 2 to go on and issue a fresh ticket.
static int
hlv_ssl_session_ticket_key_callback(SSL *ssl_conn, unsigned char *name,
    unsigned char *iv, EVP_CIPHER_CTX *ectx, EVP_MAC_CTX *hctx, int enc)
{
    size_t                         size;
    hlv_uint_t                     i;
    hlv_array_t                   *keys;
    hlv_connection_t              *c;
    const EVP_CIPHER              *cipher;
    hlv_ssl_session_ticket_key_t  *key;

    c = hlv_ssl_get_connection(ssl_conn);

    keys = (hlv_array_t *) SSL_CTX_get_ex_data(c->ssl->session_ctx,
                                             hlv_ssl_session_ticket_keys_index);
    if (keys == NULL || keys->nelts == 0) {
        return -1;
    }

    key = (hlv_ssl_session_ticket_key_t *) keys->elts;

    if (enc == 1) {

        /* a new ticket: the first key */

        i = 0;

    } else {

        /* a ticket to accept: the key by its name */

        for (i = 0; i < keys->nelts; i++) {
            if (hlv_memcmp(name, key[i].name, 16) == 0) {
                break;
            }
        }

        if (i == keys->nelts) {
            // An unknown name is not an error: the library ignores the ticket and does a full
            // handshake.
            return 0;
        }
    }

    // The file size selects both AES-128 or AES-256 and the length of the HMAC key, 16 or 32
    // bytes.
    if (key[i].size == 48) {
        cipher = EVP_aes_128_cbc();
        size = 16;

    } else {
        cipher = EVP_aes_256_cbc();
        size = 32;
    }

    if (enc == 1) {

        // CBC needs an unpredictable IV for each ticket. The library stores it in the ticket and
        // passes it back in when the ticket returns.
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher)) != 1) {
            hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "RAND_bytes() failed");
            return -1;
        }

        if (EVP_EncryptInit_ex(ectx, cipher, NULL, key[0].aes_key, iv) != 1) {
            hlv_ssl_error(HLV_LOG_ALERT, c->log, 0,
                          "EVP_EncryptInit_ex() failed");
            return -1;
        }

        if (hlv_ssl_ticket_hmac_init(hctx, key[0].hmac_key, size) != 1) {
            hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "HMAC_Init_ex() failed");
            return -1;
        }

        // Written into the ticket in the clear, so that the search above can find the key when the
        // ticket comes back.
        hlv_memcpy(name, key[0].name, 16);

        return 1;
    }

    // Must use the HMAC key of the entry that was found, not the first one, or tickets made before
    // a key rotation would fail their check.
    if (hlv_ssl_ticket_hmac_init(hctx, key[i].hmac_key, size) != 1) {
        hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "HMAC_Init_ex() failed");
        return -1;
    }

    if (EVP_DecryptInit_ex(ectx, cipher, NULL, key[i].aes_key, iv) != 1) {
        hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "EVP_DecryptInit_ex() failed");
        return -1;
    }

    /* renew a ticket under an old key, and every TLS 1.3 ticket */

    if (SSL_version(ssl_conn) == TLS1_3_VERSION || i != 0) {
        return 2;
    }

    return 1;
}


static void
hlv_ssl_ticket_keys_cleanup(void *data)
{
    hlv_array_t  *keys = (hlv_array_t *) data;

    // Goes by the number of keys actually pushed, so it also fits an array left partly filled by a
    // failed load.
    hlv_explicit_memzero(keys->elts,
                         keys->nelts * sizeof(hlv_ssl_session_ticket_key_t));
}


// When not enabled, the context keeps whatever mode and callback it has.
hlv_int_t
hlv_ssl_client_session_cache(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_uint_t enable)
{
    (void) cf;

    if (!enable) {
        return HLV_OK;
    }

    // With no internal storage, the connection's save_session handler is the only place a new
    // session goes.
    SSL_CTX_set_session_cache_mode(ssl->ctx,
                                   SSL_SESS_CACHE_CLIENT
                                   |SSL_SESS_CACHE_NO_INTERNAL);

    SSL_CTX_sess_set_new_cb(ssl->ctx, hlv_ssl_new_client_session);

    return HLV_OK;
}


// Called for each new client session; with TLS 1.3 that can be after the handshake, and more than
// once on a connection.
static int
hlv_ssl_new_client_session(SSL *ssl_conn, SSL_SESSION *sess)
{
    hlv_connection_t  *c = hlv_ssl_get_connection(ssl_conn);

    if (c->ssl->save_session) {
        // Makes the new session visible to hlv_ssl_get_session() and hlv_ssl_get0_session() while
        // the handler runs, so the handler needs no extra argument.
        c->ssl->session = sess;

        c->ssl->save_session(c);

        // Must be cleared: returning 0 leaves the reference with the library, which may free the
        // session, and the getters would then return a dangling pointer.
        c->ssl->session = NULL;
    }

    return 0;
}


// Returns a reference that the caller owns and must release with SSL_SESSION_free(), whether it
// comes from the new-session handler or from the connection. The result is NULL when there is no
// session.
SSL_SESSION *
hlv_ssl_get_session(hlv_connection_t *c)
{
    if (c->ssl->session) {
        SSL_SESSION_up_ref(c->ssl->session);
        return c->ssl->session;
    }

    return SSL_get1_session(c->ssl->connection);
}


// The borrowed form: the caller must not free the result, and may use it only while the connection
// or the running save_session handler keeps it alive.
SSL_SESSION *
hlv_ssl_get0_session(hlv_connection_t *c)
{
    if (c->ssl->session) {
        return c->ssl->session;
    }

    return SSL_get0_session(c->ssl->connection);
}
