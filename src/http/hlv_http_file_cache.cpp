/*
 * The disk cache: responses kept in files under a directory tree, an
 * index of their keys in a shared zone that every process sees, the
 * per-request lookup, lock, storing and release, and the maintenance the
 * cache manager and loader processes run.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_cache.h>


static hlv_int_t hlv_http_file_cache_lock(hlv_http_request_t *r,
    hlv_http_cache_t *c);
static void hlv_http_file_cache_lock_wait_handler(hlv_event_t *ev);
static size_t hlv_http_file_cache_head_size(hlv_http_cache_t *c);
static hlv_int_t hlv_http_file_cache_start_buf(hlv_http_request_t *r,
    hlv_http_cache_t *c);
static hlv_int_t hlv_http_file_cache_read(hlv_http_request_t *r,
    hlv_http_cache_t *c);
static hlv_int_t hlv_http_file_cache_exists(hlv_http_file_cache_t *cache,
    hlv_http_cache_t *c);
static void hlv_http_file_cache_vary(hlv_http_request_t *r, u_char *vary,
    size_t len, u_char *hash);
static hlv_http_file_cache_node_t *hlv_http_file_cache_lookup(
    hlv_http_file_cache_t *cache, u_char *key);
static void hlv_http_file_cache_cleanup(void *data);
static time_t hlv_http_file_cache_forced_expire(hlv_http_file_cache_t *cache);
static void hlv_http_file_cache_delete(hlv_http_file_cache_t *cache,
    hlv_queue_t *q, u_char *name);


// The mark between the record and the key in each cache file. It is a plain array without a
// terminating zero, so its size is the six bytes written. A file reads: record, mark, key, line
// feed, then the response header and, from body_start, the body.
static u_char  hlv_http_file_cache_key[] = { LF, 'K', 'E', 'Y', ':', ' ' };

#define HLV_HTTP_CACHE_RECORD  sizeof(hlv_http_file_cache_header_t)
#define HLV_HTTP_CACHE_KEY_AT  (HLV_HTTP_CACHE_RECORD                         \
                                + sizeof(hlv_http_file_cache_key))


static inline hlv_http_file_cache_t *
hlv_http_file_cache_of(void *data)
{
    return static_cast<hlv_http_file_cache_t *>(data);
}


/* keys and names */

hlv_int_t
hlv_http_file_cache_new(hlv_http_request_t *r)
{
    // The structure comes zeroed, and the code below relies on that: a null node means no
    // reference held, wait_time 0 means no wait begun, and an empty file name means none built
    // yet.
    hlv_http_cache_t  *c;

    c = hlv_pcalloc_type<hlv_http_cache_t>(r->pool);
    if (c == NULL) {
        return HLV_ERROR;
    }

    if (hlv_array_init(&c->keys, r->pool, 4, sizeof(hlv_str_t)) != HLV_OK) {
        return HLV_ERROR;
    }

    r->cache = c;
    c->file.fd = HLV_INVALID_FILE;
    c->file.log = r->connection->log;

    return HLV_OK;
}


/*
 * The digests of the keys a worker met last: a hot key's hit skips its
 * CRC-32 and MD5.  A fixed table, each slot holding the last key whose
 * bytes picked it, compared byte for byte.
 */
#define HLV_HTTP_CACHE_MEMO_SLOTS  64
// Longer keys are hashed each time; this is also the size of the stack buffer the key is joined
// in.
#define HLV_HTTP_CACHE_MEMO_KEY    256

// One slot: a key's bytes with both of its digests. A length of 0 marks a slot not yet filled,
// which is how the zeroed table starts.
typedef struct {
    size_t    len;
    uint32_t  crc32;
    u_char    md5[HLV_HTTP_CACHE_KEY_LEN];
    u_char    key[HLV_HTTP_CACHE_MEMO_KEY];
} hlv_http_file_cache_memo_t;

// Private to each process and allocated on first use, so it needs no lock. If the allocation
// fails, keys are hashed directly and a later request tries again.
static hlv_http_file_cache_memo_t  *hlv_http_file_cache_memo;


/* the slot of a key: its length and its first and last words */
static hlv_uint_t
hlv_http_file_cache_memo_slot(const u_char *key, size_t len)
{
    // Zeroed because a key shorter than 8 bytes fills just part of the word. The shift by 58 keeps
    // the top 6 of 64 bits, giving 0 to 63 to match the 64 slots; a change of the slot count needs
    // a change of the shift.
    uint64_t  first = 0, last = 0;

    hlv_memcpy(&first, key, len < 8 ? len : 8);

    if (len > 8) {
        hlv_memcpy(&last, key + len - 8, 8);
    }

    return (hlv_uint_t) (((first ^ (last * 31) ^ len)
                          * 0x9e3779b97f4a7c15ULL) >> 58);
}


// Fills c->crc32 and c->key from the joined key or, when key is null, from the parts in turn. Both
// ways hash the same byte sequence, so "http" and "/a" as two parts give the digests of "http/a".
static void
hlv_http_file_cache_digests(hlv_http_cache_t *c, const u_char *key,
    size_t len)
{
    uint32_t   crc;
    hlv_md5_t  md5;

    hlv_crc32_init(crc);
    hlv_md5_init(&md5);

    if (key) {
        hlv_crc32_update(&crc, key, len);
        hlv_md5_update(&md5, key, len);

    } else {
        hlv_str_t  *part = hlv_array_elts<hlv_str_t>(&c->keys);

        for (hlv_uint_t i = 0; i < c->keys.nelts; i++) {
            hlv_crc32_update(&crc, part[i].data, part[i].len);
            hlv_md5_update(&md5, part[i].data, part[i].len);
        }
    }

    hlv_crc32_final(crc);
    c->crc32 = crc;

    hlv_md5_final(c->key, &md5);
}


// Computes the key's digests and the offset at which the response header begins in the file. It
// must run after all the parts are in c->keys and before the lookup or the store, which use both.
void
hlv_http_file_cache_create_key(hlv_http_request_t *r)
{
    u_char                      *p, key[HLV_HTTP_CACHE_MEMO_KEY];
    size_t                       len;
    hlv_http_cache_t            *c = r->cache;
    hlv_http_file_cache_memo_t  *m;

    len = 0;

    hlv_str_t  *part = hlv_array_elts<hlv_str_t>(&c->keys);

    for (hlv_uint_t i = 0; i < c->keys.nelts; i++) {
        len += part[i].len;
    }

    // The final 1 is the line feed after the key. A key of 20 bytes puts the response header 6 +
    // 20 + 1 = 27 bytes after the record.
    c->header_start = HLV_HTTP_CACHE_KEY_AT + len + 1;

    if (hlv_http_file_cache_memo == NULL && len <= HLV_HTTP_CACHE_MEMO_KEY) {
        hlv_http_file_cache_memo = static_cast<hlv_http_file_cache_memo_t *>(
            hlv_calloc(HLV_HTTP_CACHE_MEMO_SLOTS
                       * sizeof(hlv_http_file_cache_memo_t),
                       r->connection->log));
    }

    if (hlv_http_file_cache_memo == NULL || len > HLV_HTTP_CACHE_MEMO_KEY) {
        hlv_http_file_cache_digests(c, NULL, 0);

    } else {
        p = key;

        for (hlv_uint_t i = 0; i < c->keys.nelts; i++) {
            p = hlv_cpymem(p, part[i].data, part[i].len);
        }

        m = &hlv_http_file_cache_memo[hlv_http_file_cache_memo_slot(key,
                                                                    len)];

        // The test for a nonzero length matters for an empty key: it would otherwise equal an
        // unused slot and take its zero digests. Comparing all the bytes means that a clash of
        // slots costs a recomputation and not a wrong digest.
        if (len && m->len == len && hlv_memcmp(m->key, key, len) == 0) {
            c->crc32 = m->crc32;
            hlv_memcpy(c->key, m->md5, HLV_HTTP_CACHE_KEY_LEN);

        } else {
            hlv_http_file_cache_digests(c, key, len);

            m->len = len;
            m->crc32 = c->crc32;
            hlv_memcpy(m->md5, c->key, HLV_HTTP_CACHE_KEY_LEN);
            hlv_memcpy(m->key, key, len);
        }
    }

    // The main key is kept apart because c->key may later be replaced by a variant key, and the
    // way back and the variant hash both start from the main one.
    hlv_memcpy(c->main, c->key, HLV_HTTP_CACHE_KEY_LEN);
}


// Writes two digits for each key byte, with no terminating zero, and returns the position after
// them; callers that need a string add the zero.
u_char *
hlv_http_file_cache_hex_key(u_char *p, const u_char *key)
{
    return hlv_hex_dump(p, const_cast<u_char *>(key), HLV_HTTP_CACHE_KEY_LEN);
}


// Builds the file's name once; a caller that changes c->key must set the name's length to 0 to
// have it built again. For path "/c" with levels 1:2 the length is 2 + 1 + 5 + 32 = 40: the path,
// a slash, the two level directories with their slashes, and the hex key.
hlv_int_t
hlv_http_file_cache_name(hlv_http_request_t *r, hlv_path_t *path)
{
    u_char            *p;
    hlv_http_cache_t  *c = r->cache;

    if (c->file.name.len) {
        return HLV_OK;
    }

    c->file.name.len = path->name.len + 1 + path->len
                       + 2 * HLV_HTTP_CACHE_KEY_LEN;

    c->file.name.data = hlv_pnalloc_type<u_char>(r->pool,
                                                 c->file.name.len + 1);
    if (c->file.name.data == NULL) {
        return HLV_ERROR;
    }

    hlv_memcpy(c->file.name.data, path->name.data, path->name.len);

    // The hex digits go to their final place first; the gap left before them is filled with the
    // level directories, which are taken from those digits.
    p = c->file.name.data + path->name.len + 1 + path->len;
    p = hlv_http_file_cache_hex_key(p, c->key);
    *p = '\0';

    hlv_create_hashed_filename(path, c->file.name.data, c->file.name.len);

    return HLV_OK;
}


// Rounds up to whole blocks: with blocks of 4096 bytes, 5000 bytes count as (5000 + 4095) / 4096 =
// 2. The sizes in the index and max_size are kept in this unit.
off_t
hlv_http_file_cache_fs_size(hlv_http_file_cache_t *cache, off_t fs_size)
{
    return (fs_size + cache->bsize - 1) / cache->bsize;
}


/* one request header's part of the variant hash */
static void
hlv_http_file_cache_vary_header(hlv_http_request_t *r, hlv_md5_t *md5,
    hlv_str_t *name)
{
    size_t   len;
    u_char  *p, *start, *last;
    bool     normalize, need_colon, need_space;

    // For these three headers the spacing around the list's members is ignored; for all others the
    // value is hashed byte for byte, so a difference in spacing gives another variant.
    normalize = (name->len == sizeof("Accept-Charset") - 1
                 && hlv_strncasecmp(name->data, (u_char *) "Accept-Charset",
                                    name->len) == 0)
                || (name->len == sizeof("Accept-Encoding") - 1
                    && hlv_strncasecmp(name->data,
                                       (u_char *) "Accept-Encoding",
                                       name->len) == 0)
                || (name->len == sizeof("Accept-Language") - 1
                    && hlv_strncasecmp(name->data,
                                       (u_char *) "Accept-Language",
                                       name->len) == 0);

    // The name goes in even when the request lacks the header, so an absent header hashes as
    // "name:" and the line end. This agrees with an empty value and differs from any other.
    hlv_md5_update(md5, name->data, name->len);
    hlv_md5_update(md5, (u_char *) ":", sizeof(":") - 1);

    need_colon = false;

    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(
                                  &r->headers_in.headers))
    {
        if (h.hash == 0 || h.key.len != name->len
            || hlv_strncasecmp(h.key.data, name->data, name->len) != 0)
        {
            continue;
        }

        if (need_colon) {
            // Repeated headers are joined as one list: two Accept-Encoding lines "gzip" and "br"
            // hash like the single line "gzip, br".
            hlv_md5_update(md5, (u_char *) ",", sizeof(",") - 1);
        }

        need_colon = true;

        if (!normalize) {
            hlv_md5_update(md5, h.value.data, h.value.len);
            continue;
        }

        /* tokens joined by single commas: spacing makes no new variant */
        p = h.value.data;
        last = p + h.value.len;
        need_space = false;

        while (p < last) {

            while (p < last && (*p == ' ' || *p == ',')) { p++; }

            start = p;

            while (p < last && *p != ' ' && *p != ',') { p++; }

            len = p - start;

            // Reached when separators alone were left, as in "gzip, "; nothing more is to be
            // hashed.
            if (len == 0) {
                break;
            }

            if (need_space) {
                hlv_md5_update(md5, (u_char *) ",", sizeof(",") - 1);
            }

            hlv_md5_update(md5, start, len);
            need_space = true;
        }
    }

    // The line end closes the header's part, so that the end of one value and the name after it do
    // not run together.
    hlv_md5_update(md5, (u_char *) CRLF, sizeof(CRLF) - 1);
}


// Computes the variant key: MD5 over the main key and, for each name in the Vary value, the
// request's headers of that name. It starts from c->main and not c->key, so a lookup already under
// a variant key arrives at the same hash.
static void
hlv_http_file_cache_vary(hlv_http_request_t *r, u_char *vary, size_t len,
    u_char *hash)
{
    u_char             *p, *last;
    hlv_str_t           name;
    hlv_md5_t           md5;
    u_char              buf[HLV_HTTP_CACHE_VARY_LEN];

    hlv_md5_init(&md5);
    hlv_md5_update(&md5, r->cache->main, sizeof(r->cache->main));

    // Bounds the copy into buf. The store cuts its value to the same limit, so both sides hash the
    // same names.
    if (len > HLV_HTTP_CACHE_VARY_LEN) {
        len = HLV_HTTP_CACHE_VARY_LEN;
    }

    // Names are lowered so that "Accept-Encoding" and "accept-encoding" in a Vary value choose the
    // same variant.
    hlv_strlow(buf, vary, len);

    p = buf;
    last = buf + len;

    while (p < last) {

        while (p < last && (*p == ' ' || *p == ',')) { p++; }

        name.data = p;

        while (p < last && *p != ',' && *p != ' ') { p++; }

        name.len = p - name.data;

        if (name.len == 0) {
            break;
        }

        hlv_http_file_cache_vary_header(r, &md5, &name);
    }

    hlv_md5_final(hash, &md5);
}


/* the index */

static hlv_rbtree_key_t
hlv_http_file_cache_tree_key(const u_char *key)
{
    hlv_rbtree_key_t  k;

    // Copied because the key is a byte array with no promised alignment. The number depends on the
    // machine's byte order, which is harmless as it serves ordering and is turned back into bytes
    // by the reverse copy.
    hlv_memcpy(&k, key, sizeof(hlv_rbtree_key_t));

    return k;
}


/* by the tree key, then by the other 8 bytes of the key */
static void
hlv_http_file_cache_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel)
{
    // The order here has to match the one hlv_http_file_cache_lookup walks by; if they differed,
    // nodes present in the tree would not be found.
    hlv_rbtree_insert_by(temp, node, sentinel,
        [](hlv_rbtree_node_t *n, hlv_rbtree_node_t *t) {
            if (n->key != t->key) {
                return n->key < t->key;
            }

            auto  *cn = reinterpret_cast<hlv_http_file_cache_node_t *>(n);
            auto  *ct = reinterpret_cast<hlv_http_file_cache_node_t *>(t);

            return hlv_memcmp(cn->key, ct->key, sizeof(cn->key)) < 0;
        });
}


// The caller holds the zone's mutex and must keep it while using the result: the node returned is
// not counted as in use, so it may be freed once the mutex is released.
static hlv_http_file_cache_node_t *
hlv_http_file_cache_lookup(hlv_http_file_cache_t *cache, u_char *key)
{
    hlv_int_t                    rc;
    hlv_rbtree_key_t             node_key;
    hlv_rbtree_node_t           *node, *sentinel;
    hlv_http_file_cache_node_t  *fcn;

    node_key = hlv_http_file_cache_tree_key(key);

    node = cache->sh->rbtree.root;
    sentinel = cache->sh->rbtree.sentinel;

    while (node != sentinel) {

        if (node_key < node->key) {
            node = node->left;
            continue;
        }

        if (node_key > node->key) {
            node = node->right;
            continue;
        }

        fcn = reinterpret_cast<hlv_http_file_cache_node_t *>(node);

        // Equal tree keys alone prove nothing, as they cover just the start of the key; the
        // remaining bytes decide, and a difference still leads left or right.
        rc = hlv_memcmp(&key[sizeof(hlv_rbtree_key_t)], fcn->key,
                        sizeof(fcn->key));

        if (rc == 0) {
            return fcn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


/* under the mutex: a node for this key, entered in the tree */
static hlv_http_file_cache_node_t *
hlv_http_file_cache_new_node(hlv_http_file_cache_t *cache, const u_char *key)
{
    hlv_http_file_cache_node_t  *fcn;

    // The node is zeroed, with no users and not yet in the queue. The caller must insert it there
    // before it releases the mutex, since the removals elsewhere take it for granted that a node
    // is queued.
    fcn = static_cast<hlv_http_file_cache_node_t *>(
              hlv_slab_calloc_locked(cache->shpool,
                                     sizeof(hlv_http_file_cache_node_t)));
    // The zone is full, so the current count shows what it can hold. With 8000 nodes the watermark
    // becomes 7000, and the manager removes entries from then on until the count falls below it.
    if (fcn == NULL) {
        /* the manager keeps the index at seven eighths of what fits */
        cache->sh->watermark = cache->sh->count - cache->sh->count / 8;
        return NULL;
    }

    cache->sh->count++;

    // The key is split: its first bytes are the tree's key and the rest is stored in the node.
    // Deleting a file joins the two again to form the name.
    fcn->node.key = hlv_http_file_cache_tree_key(key);
    hlv_memcpy(fcn->key, &key[sizeof(hlv_rbtree_key_t)], sizeof(fcn->key));

    hlv_rbtree_insert(&cache->sh->rbtree, &fcn->node);

    return fcn;
}


/* under the mutex: a node nobody holds leaves the index */
static void
hlv_http_file_cache_free_node(hlv_http_file_cache_t *cache,
    hlv_http_file_cache_node_t *fcn)
{
    // The links are undone before the memory goes back to the zone. The size is not touched here,
    // so a node with a counted file must have had it subtracted before.
    hlv_queue_remove(&fcn->queue);
    hlv_rbtree_delete(&cache->sh->rbtree, &fcn->node);
    hlv_slab_free_locked(cache->shpool, fcn);
    cache->sh->count--;
}


static void
hlv_http_file_cache_renew(hlv_http_file_cache_node_t *fcn)
{
    // Forgets what was known of a response or an error but keeps uses, count, the lock fields and
    // rewrites, because other requests may hold the node at this moment.
    fcn->valid_msec = 0;
    fcn->error = 0;
    fcn->exists = 0;
    fcn->valid_sec = 0;
    fcn->uniq = 0;
    fcn->body_start = 0;
    fcn->fs_size = 0;
}


// Finds or creates the index node for c->key and takes a reference on it. HLV_OK means a known
// file, a remembered error or enough uses to store; HLV_AGAIN means too few uses so far;
// HLV_DECLINED means a new or renewed node; HLV_ERROR means that no node could be had. On all but
// the last c->node is set.
static hlv_int_t
hlv_http_file_cache_exists(hlv_http_file_cache_t *cache, hlv_http_cache_t *c)
{
    hlv_int_t                    rc;
    hlv_http_file_cache_node_t  *fcn;

    hlv_shmtx_lock(&cache->shpool->mutex);

    // Set when the lookup runs again after waiting for the lock. The reference is then held
    // already, and neither uses nor count goes up a second time.
    fcn = c->node;

    if (fcn == NULL) {
        fcn = hlv_http_file_cache_lookup(cache, c->key);
    }

    if (fcn) {
        // Taken out here and put back at the head below, on each path that finds a node; this is
        // what keeps the queue in order of last use.
        hlv_queue_remove(&fcn->queue);

        if (c->node == NULL) {
            fcn->uses++;
            fcn->count++;
        }

        if (fcn->error) {

            // A remembered error past its time no longer answers requests; the node starts afresh
            // as a miss.
            if (fcn->valid_sec < hlv_time()) {
                goto renew;
            }

            rc = HLV_OK;
            goto done;
        }

        // With min_uses 3 and no file, the first two requests are told to wait for more uses and
        // the third may store. A file that exists is used whatever the count.
        if (fcn->exists || fcn->uses >= c->min_uses) {

            c->exists = fcn->exists;

            // The stored header's true size replaces the configured room, so less is read. While a
            // variant is being changed c->body_start already describes the new file and must stay.
            if (fcn->body_start && !c->update_variant) {
                c->body_start = fcn->body_start;
            }

            rc = HLV_OK;
            goto done;
        }

        rc = HLV_AGAIN;
        goto done;
    }

    fcn = hlv_http_file_cache_new_node(cache, c->key);

    if (fcn == NULL) {
        // The forced expiry takes the mutex itself, so it is released first; one entry removed is
        // usually enough for the second try.
        hlv_shmtx_unlock(&cache->shpool->mutex);

        (void) hlv_http_file_cache_forced_expire(cache);

        hlv_shmtx_lock(&cache->shpool->mutex);

        fcn = hlv_http_file_cache_new_node(cache, c->key);

        if (fcn == NULL) {
            hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, 0,
                          "could not allocate node%s",
                          cache->shpool->log_ctx);
            rc = HLV_ERROR;
            goto failed;
        }
    }

    fcn->uses = 1;
    fcn->count = 1;

renew:

    rc = HLV_DECLINED;

    hlv_http_file_cache_renew(fcn);

done:

    // All nodes get the same inactive time, so moving the touched one to the head leaves the
    // soonest to expire at the tail, where the manager looks.
    fcn->expire = hlv_time() + cache->inactive;

    hlv_queue_insert_head(&cache->sh->queue, &fcn->queue);

    // Copied out under the mutex, so that the request can go on with these values after the lock
    // is released.
    c->uniq = fcn->uniq;
    c->rewrites = fcn->rewrites;
    c->error = fcn->error;
    c->node = fcn;

failed:

    hlv_shmtx_unlock(&cache->shpool->mutex);

    return rc;
}


/* the lookup */

hlv_int_t
hlv_http_file_cache_open(hlv_http_request_t *r)
{
    // The lookup as a whole: index, then file, then lock. HLV_OK, HLV_HTTP_CACHE_STALE and
    // HLV_HTTP_CACHE_UPDATING come with an opened file; HLV_DECLINED is a miss to fetch and store;
    // HLV_HTTP_CACHE_SCARCE is a miss not to store; HLV_AGAIN waits for another request's fetch; a
    // remembered error is returned as its status.
    hlv_int_t                  rc, rv;
    hlv_uint_t                 test;
    hlv_http_cache_t          *c;
    hlv_pool_cleanup_t        *cln;
    hlv_open_file_info_t       of;
    hlv_http_file_cache_t     *cache;
    hlv_http_core_loc_conf_t  *clcf;

    c = r->cache;

    if (c->waiting) {
        return HLV_AGAIN;
    }

    // Registered before the reference is taken, so each later exit leaves it to the pool to
    // release. The second pass, under a variant key, registers another one; c->updated then makes
    // the later of the two do nothing.
    if (c->node == NULL) {
        cln = hlv_pool_cleanup_add(r->pool, 0);
        if (cln == NULL) {
            return HLV_ERROR;
        }

        cln->handler = hlv_http_file_cache_cleanup;
        cln->data = c;
    }

    cache = c->file_cache;

    // Keeps the configured room for the header, because the index may replace c->body_start with
    // the size of the main key's file. The second pass, under a variant key, starts from this
    // value again.
    c->buffer_size = c->body_start;

    rc = hlv_http_file_cache_exists(cache, c);

    if (rc == HLV_ERROR) {
        return HLV_ERROR;
    }

    if (rc == HLV_AGAIN) {
        return HLV_HTTP_CACHE_SCARCE;
    }

    if (rc == HLV_OK) {

        if (c->error) {
            return c->error;
        }

        c->temp_file = 1;
        test = c->exists ? 1 : 0;
        rv = HLV_DECLINED;

    } else { /* rc == HLV_DECLINED */

        // While the loader has not finished, a node missing from the index does not prove that the
        // file is missing, so the disk is tried as well.
        test = cache->sh->cold ? 1 : 0;

        if (c->min_uses > 1) {

            if (!test) {
                return HLV_HTTP_CACHE_SCARCE;
            }

            // Too few uses to store a new response, but if the disk does hold the file it is still
            // served; this result applies when it does not.
            rv = HLV_HTTP_CACHE_SCARCE;

        } else {
            c->temp_file = 1;
            rv = HLV_DECLINED;
        }
    }

    if (hlv_http_file_cache_name(r, cache->path) != HLV_OK) {
        return HLV_ERROR;
    }

    if (!test) {
        goto done;
    }

    clcf = hlv_http_core_loc_conf(r);

    hlv_http_open_file_info(clcf, &of);

    // Passes the file's identity known to the index, by which a descriptor kept for a file since
    // replaced can be told from the current one.
    of.uniq = c->uniq;
    of.directio = HLV_OPEN_FILE_DIRECTIO_OFF;
    of.errors = 0;

    /* a kept descriptor keeps the file's start too: a hit reads nothing */
    of.want_data = 1;
    of.want_head = hlv_http_file_cache_head_size(c);

    if (hlv_open_cached_file(clcf->open_file_cache, &c->file.name, &of,
                             r->pool)
        != HLV_OK)
    {
        switch (of.err) {

        case 0:
            return HLV_ERROR;

        case HLV_ENOENT:
        // No such file is an ordinary miss: the index may be cold, or the file was removed from
        // outside. Other errors end the lookup.
        case HLV_ENOTDIR:
            goto done;

        default:
            hlv_log_error(HLV_LOG_CRIT, r->connection->log, of.err,
                          "%s \"%s\" failed", of.failed,
                          c->file.name.data);
            return HLV_ERROR;
        }
    }

    c->file.fd = of.fd;
    c->file.log = r->connection->log;
    c->uniq = of.uniq;
    c->data = of.data;
    c->length = of.size;
    c->fs_size = hlv_http_file_cache_fs_size(cache, of.fs_size);

    if (hlv_http_file_cache_start_buf(r, c) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_http_file_cache_read(r, c);

done:

    // A miss that may be stored goes through the lock, so that one of several requests fetches it;
    // a scarce one does not, having nothing to store for others.
    if (rv == HLV_DECLINED) {
        return hlv_http_file_cache_lock(r, c);
    }

    return rv;
}


// Lets one request fetch a missing entry while others wait. HLV_DECLINED means go and fetch,
// either as the holder or because locking is off; HLV_AGAIN means the timer is running;
// HLV_HTTP_CACHE_SCARCE means fetch without storing.
static hlv_int_t
hlv_http_file_cache_lock(hlv_http_request_t *r, hlv_http_cache_t *c)
{
    hlv_msec_t              now, timer;
    hlv_http_file_cache_t  *cache;

    if (!c->lock) {
        return HLV_DECLINED;
    }

    now = hlv_current_msec;

    cache = c->file_cache;

    hlv_shmtx_lock(&cache->shpool->mutex);

    // The signed difference makes the comparison hold across a wrap of the millisecond counter. A
    // value at or below zero means the lock age has passed, and the lock is taken over from its
    // holder.
    timer = c->node->lock_time - now;

    if (!c->node->updating || (hlv_msec_int_t) timer <= 0) {
        c->node->updating = 1;
        c->node->lock_time = now + c->lock_age;
        c->updating = 1;
        // The request keeps its own copy of the expiry time; on release a match with the node's
        // shows that the lock was not taken over since.
        c->lock_time = c->node->lock_time;
    }

    hlv_shmtx_unlock(&cache->shpool->mutex);

    if (c->updating) {
        return HLV_DECLINED;
    }

    if (c->lock_timeout == 0) {
        return HLV_HTTP_CACHE_SCARCE;
    }

    c->waiting = 1;

    // The deadline is set on the first wait alone. A request that wakes, loses the lock to another
    // and waits again does not get a longer total time.
    if (c->wait_time == 0) {
        c->wait_time = now + c->lock_timeout;

        c->wait_event.handler = hlv_http_file_cache_lock_wait_handler;
        c->wait_event.data = r;
        c->wait_event.log = r->connection->log;
    }

    timer = c->wait_time - now;

    // The lock is freed by processes that do not signal this one, so it is polled. With a timeout
    // of 1200 ms the timers are 500, 500 and 200.
    hlv_add_timer(&c->wait_event, (timer > 500) ? 500 : timer);

    r->main->blocked++;

    return HLV_AGAIN;
}


// One poll of the lock. It wakes the request when the deadline has passed, when the holder is done
// or when the holder's lock age is over; otherwise it sets the timer again.
static void
hlv_http_file_cache_lock_wait_handler(hlv_event_t *ev)
{
    hlv_msec_t               now, timer, wait;
    hlv_connection_t        *c;
    hlv_http_request_t      *r;
    hlv_http_file_cache_t   *cache;
    hlv_http_cache_t        *hc;

    r = static_cast<hlv_http_request_t *>(ev->data);
    c = r->connection;
    hc = r->cache;

    hlv_http_set_log_request(c->log, r);

    now = hlv_current_msec;

    if ((hlv_msec_int_t) (hc->wait_time - now) <= 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "cache lock timeout");
        // The woken request runs the lookup again; with 0 here it gets HLV_HTTP_CACHE_SCARCE if
        // the lock is still taken, instead of waiting once more.
        hc->lock_timeout = 0;
        goto wakeup;
    }

    cache = hc->file_cache;
    timer = 0;

    hlv_shmtx_lock(&cache->shpool->mutex);

    if (hc->node->updating) {
        timer = hc->node->lock_time - now;
    }

    hlv_shmtx_unlock(&cache->shpool->mutex);

    if ((hlv_msec_int_t) timer > 0) {
        // The timer is cut to what remains of this request's own deadline, so a long lock age does
        // not make it oversleep.
        wait = hc->wait_time - now;

        if (timer > wait) {
            timer = wait;
        }

        hlv_add_timer(ev, (timer > 500) ? 500 : timer);
        hlv_http_run_posted_requests(c);
        return;
    }

wakeup:

    // Has to be cleared before the write handler runs, as hlv_http_file_cache_open returns
    // HLV_AGAIN at once while it is set.
    hc->waiting = 0;
    r->main->blocked--;
    r->write_event_handler(r);

    hlv_http_run_posted_requests(c);
}


// A file that cannot be used is reported and treated as a miss, so the response is fetched anew
// and can replace it.
static hlv_int_t
hlv_http_file_cache_reject(hlv_http_request_t *r, hlv_uint_t level,
    const char *what)
{
    hlv_log_error(level, r->connection->log, 0, "cache file \"%s\" %s",
                  r->cache->file.name.data, what);

    return HLV_DECLINED;
}


/* the lookup again under the variant key */
static hlv_int_t
hlv_http_file_cache_reopen(hlv_http_request_t *r, hlv_http_cache_t *c)
{
    hlv_http_file_cache_t  *cache = c->file_cache;

    // Allows one change of key per request. A file found under a variant key that names yet
    // another variant is refused, which also bounds the recursion through open.
    if (c->secondary) {
        return hlv_http_file_cache_reject(r, HLV_LOG_CRIT,
                                          "has incorrect vary hash");
    }

    hlv_shmtx_lock(&cache->shpool->mutex);

    // The main node's reference is returned, and the null pointer makes the next lookup search by
    // the new key and count itself on the node it finds.
    c->node->count--;
    c->node = NULL;

    hlv_shmtx_unlock(&cache->shpool->mutex);

    c->secondary = 1;
    // These three belonged to the main key's file: an empty name is built again, the kept data is
    // dropped, and the header room returns to its configured size.
    c->file.name.len = 0;
    c->data = NULL;
    c->body_start = c->buffer_size;

    hlv_memcpy(c->key, c->variant, HLV_HTTP_CACHE_KEY_LEN);

    return hlv_http_file_cache_open(r);
}


/* the file's start up to the first page boundary past its header */
static size_t
hlv_http_file_cache_head_size(hlv_http_cache_t *c)
{
    return hlv_align(c->body_start, hlv_pagesize);
}


/*
 * The buffer the file's start is read into: the header's room, or, for a
 * body too small to go out with sendfile() and not kept whole by the open
 * file cache, the whole file, so that one read gives header and body; for
 * a larger one, the header and the body's bytes up to a page boundary, so
 * that the rest of the body goes from a page's start, as a file does; no
 * more than the file, so that a small one's stays in the request's pool.
 */
static size_t
hlv_http_file_cache_start_size(hlv_http_cache_t *c)
{
    // The file ends within the header's room. As an example of the other cases, with a header room
    // of 500 and pages of 4096, a file too large for one read gets 4096 bytes of buffer, while a
    // smaller one gets its full length.
    if (c->length <= (off_t) c->body_start) {
        return (size_t) c->length;
    }

    if (c->data && c->data->len == (size_t) c->length) {
        return c->body_start;
    }

    if (c->length > HLV_SENDFILE_MIN) {
        return hlv_http_file_cache_head_size(c);
    }

    return (size_t) c->length;
}


/*
 * The buffer of the file's start: the bytes the open file cache keeps
 * when they reach as far, never written through (their record read again
 * when the index says it was rewritten since), else room to read into.
 */
static hlv_int_t
hlv_http_file_cache_start_buf(hlv_http_request_t *r, hlv_http_cache_t *c)
{
    size_t                 len, size;
    hlv_open_file_data_t  *d = c->data;

    size = hlv_http_file_cache_start_size(c);
    len = (c->length < (off_t) size) ? (size_t) c->length : size;

    // Kept bytes serve when they reach far enough and hold a whole record. An equal tag means no
    // rewrite since they were read; otherwise the record alone is read into them again, as a
    // rewrite changes nothing else. A failed or short read falls back to a buffer of the request's
    // own.
    c->held = d && d->len >= len && d->len >= HLV_HTTP_CACHE_RECORD
              && (d->tag == c->rewrites
                  || hlv_read_file(&c->file, d->data, HLV_HTTP_CACHE_RECORD, 0)
                     == (ssize_t) HLV_HTTP_CACHE_RECORD);

    if (!c->held) {
        /* cut short or failed: the whole read tells */
        c->buf = hlv_create_temp_buf(r->pool, size);
        return c->buf ? HLV_OK : HLV_ERROR;
    }

    d->tag = c->rewrites;

    c->buf = hlv_calloc_buf(r->pool);
    if (c->buf == NULL) {
        return HLV_ERROR;
    }

    // The buffer starts empty, with pos equal to last; hlv_http_file_cache_read extends last once
    // the contents are accepted. It points into the shared bytes, hence the memory flag, which
    // marks them read-only.
    c->buf->start = d->data;
    c->buf->pos = d->data;
    c->buf->last = d->data;
    c->buf->end = d->data + len;
    c->buf->memory = 1;

    return HLV_OK;
}


/* what one read of the buffer from the file's start gives */
static ssize_t
hlv_http_file_cache_read_start(hlv_http_cache_t *c)
{
    // Kept bytes count as already read, so the caller handles both cases as one read result.
    if (c->held) {
        return c->buf->end - c->buf->pos;
    }

    return hlv_read_file(&c->file, c->buf->pos, c->buf->end - c->buf->start,
                         0);
}


// Checks the file's start, copies its record into the request's cache state and judges its
// freshness. HLV_OK is fresh; HLV_HTTP_CACHE_STALE means this request has taken on the refresh;
// HLV_HTTP_CACHE_UPDATING means another one has. A file that fails a check is HLV_DECLINED, a
// miss.
static hlv_int_t
hlv_http_file_cache_read(hlv_http_request_t *r, hlv_http_cache_t *c)
{
    u_char                        *p;
    time_t                         now;
    ssize_t                        n;
    hlv_str_t                     *key;
    hlv_int_t                      rc;
    hlv_uint_t                     i;
    hlv_http_file_cache_t         *cache;
    hlv_http_file_cache_header_t  *h;

    n = hlv_http_file_cache_read_start(c);

    if (n == HLV_ERROR) {
        return n;
    }

    // header_start covers the record, the mark, this request's key and the line feed, so past this
    // test all the reads below stay inside the bytes obtained.
    if ((size_t) n < c->header_start) {
        return hlv_http_file_cache_reject(r, HLV_LOG_CRIT, "is too small");
    }

    h = reinterpret_cast<hlv_http_file_cache_header_t *>(c->buf->pos);

    if (h->version != HLV_HTTP_CACHE_VERSION) {
        return hlv_http_file_cache_reject(r, HLV_LOG_INFO,
                                          "version mismatch");
    }

    // Equal digests in the name do not prove an equal key. The same header_start means a key of
    // the same length, so the byte comparison below covers all of it and a longer key with the
    // same beginning is not accepted.
    if (h->crc32 != c->crc32 || (size_t) h->header_start != c->header_start) {
        return hlv_http_file_cache_reject(r, HLV_LOG_CRIT,
                                          "has md5 collision");
    }

    p = c->buf->pos + HLV_HTTP_CACHE_KEY_AT;

    key = hlv_array_elts<hlv_str_t>(&c->keys);
    for (i = 0; i < c->keys.nelts; i++) {
        if (hlv_memcmp(p, key[i].data, key[i].len) != 0) {
            return hlv_http_file_cache_reject(r, HLV_LOG_CRIT,
                                              "has md5 collision");
        }

        p += key[i].len;
    }

    // c->body_start is still the room allowed for the header here; a stored header beyond it would
    // not be wholly in the buffer.
    if ((size_t) h->body_start > c->body_start) {
        return hlv_http_file_cache_reject(r, HLV_LOG_CRIT,
                                          "has too long header");
    }

    /* a body before the header, or cut short, would be sent backwards */
    if (h->body_start < h->header_start || (ssize_t) h->body_start > n) {
        return hlv_http_file_cache_reject(r, HLV_LOG_CRIT, "is too small");
    }

    if (h->vary_len > HLV_HTTP_CACHE_VARY_LEN) {
        return hlv_http_file_cache_reject(r, HLV_LOG_CRIT,
                                          "has incorrect vary length");
    }

    if (h->vary_len) {
        hlv_http_file_cache_vary(r, h->vary, h->vary_len, c->variant);

        // The file was stored for other request headers. The lookup starts over under the key just
        // computed, and its result is the final one.
        if (hlv_memcmp(c->variant, h->variant, HLV_HTTP_CACHE_KEY_LEN) != 0) {
            rc = hlv_http_file_cache_reopen(r, c);
            return rc;
        }
    }

    c->buf->last += n;

    c->valid_sec = h->valid_sec;
    c->updating_sec = h->updating_sec;
    c->error_sec = h->error_sec;
    c->last_modified = h->last_modified;
    c->date = h->date;
    c->valid_msec = h->valid_msec;
    c->body_start = h->body_start;
    c->etag.len = h->etag_len;
    // Points into the buffer and is not copied, so it is good for as long as the buffer's bytes
    // are.
    c->etag.data = h->etag;

    r->cached = 1;

    cache = c->file_cache;

    if (cache->sh->cold) {

        hlv_shmtx_lock(&cache->shpool->mutex);

        // The lookup found on disk what the loader had not reached yet. The file is entered and
        // its size counted once; the test under the mutex keeps two requests, or a request and the
        // loader, from counting it twice.
        if (!c->node->exists) {
            c->node->uses = 1;
            c->node->body_start = c->body_start;
            c->node->exists = 1;
            c->node->uniq = c->uniq;
            c->node->fs_size = c->fs_size;

            cache->sh->size += c->fs_size;
        }

        hlv_shmtx_unlock(&cache->shpool->mutex);
    }

    now = hlv_time();

    if (c->valid_sec >= now) {
        return HLV_OK;
    }

    // With valid_sec 100 and updating_sec 30, the stale answer may be used during an update up to
    // time 130, inclusive. The error limit works the same way.
    c->stale_updating = c->valid_sec + (time_t) c->updating_sec >= now;
    c->stale_error = c->valid_sec + (time_t) c->error_sec >= now;

    hlv_shmtx_lock(&cache->shpool->mutex);

    /* a holder that died keeps the right no longer than the lock age */
    if (c->node->updating
        && (hlv_msec_int_t) (c->node->lock_time - hlv_current_msec) > 0)
    {
        rc = HLV_HTTP_CACHE_UPDATING;

    } else {
        // The right to refresh is the same lock that a miss takes, so a refresh and a fetch of one
        // entry exclude each other.
        c->node->updating = 1;
        c->node->lock_time = hlv_current_msec + c->lock_age;
        c->updating = 1;
        c->lock_time = c->node->lock_time;
        rc = HLV_HTTP_CACHE_STALE;
    }

    hlv_shmtx_unlock(&cache->shpool->mutex);

    return rc;
}


/*
 * The body runs from the header's body start to the end of the file and,
 * when the stored answer's length is known (else -1), is that long: a file
 * cut short or grown would break the framing of what follows it on the
 * client's connection. A step of its own so that a kept descriptor is
 * checked again.
 */
hlv_int_t
hlv_http_file_cache_check_size(hlv_http_request_t *r, off_t length)
{
    off_t              expect;
    hlv_http_cache_t  *c = r->cache;

    // With body_start 500 and a stored length of 1000 the file must be exactly 1500 bytes. With
    // the length unknown the limit is 500, and any file at least that long passes.
    expect = (off_t) c->body_start + (length == -1 ? 0 : length);

    if (c->length == expect || (length == -1 && c->length > expect)) {
        return HLV_OK;
    }

    hlv_log_error(HLV_LOG_CRIT, r->connection->log, 0,
                  "cache file \"%s\" has size %O instead of %O",
                  c->file.name.data, c->length, expect);

    return HLV_DECLINED;
}


/* sending */

hlv_int_t
hlv_http_cache_send(hlv_http_request_t *r)
{
    off_t              head;
    u_char            *data;
    hlv_http_cache_t  *c = r->cache;

    // An empty subrequest answer consists of a header; there is no body range to send.
    if (r != r->main && c->length - c->body_start == 0) {
        return hlv_http_send_header(r);
    }

    /* a body already in memory is not read again */
    if (c->data && c->data->len == (size_t) c->length) {
        data = c->data->data + c->body_start;

    } else if (c->buf->last - c->buf->pos == c->length) {
        // The whole file was read along with the header, so its body is right there in the buffer.
        data = c->buf->pos + c->body_start;

    } else {
        /*
         * the body's start read with the header goes from memory up to a
         * page boundary, the rest from the file; not under ranges, which
         * take a body of one piece
         */
        head = (c->buf->last - c->buf->pos) & ~((off_t) hlv_pagesize - 1);
        head -= c->body_start;

        if (head > 0 && r->headers_in.range == NULL) {
            return hlv_http_send_file_range(r, c->file.fd, &c->file.name,
                                            c->body_start, c->length, 0,
                                            c->buf->pos + c->body_start,
                                            head);
        }

        data = NULL;
    }

    return hlv_http_send_file_range(r, c->file.fd, &c->file.name,
                                    c->body_start, c->length, 0, data);
}


/* a new file */

/* the header record of the response about to be stored */
static void
hlv_http_file_cache_header(hlv_http_request_t *r,
    hlv_http_file_cache_header_t *h)
{
    hlv_http_cache_t  *c = r->cache;

    // The padding and the unused tails of the etag and Vary fields are written to disk too, so all
    // of the record is cleared first.
    hlv_memzero(h, sizeof(hlv_http_file_cache_header_t));

    h->version = HLV_HTTP_CACHE_VERSION;
    h->valid_sec = c->valid_sec;
    h->updating_sec = c->updating_sec;
    h->error_sec = c->error_sec;
    h->last_modified = c->last_modified;
    h->date = c->date;
    h->crc32 = c->crc32;
    h->valid_msec = (uint16_t) c->valid_msec;
    h->header_start = (uint16_t) c->header_start;
    h->body_start = (uint16_t) c->body_start;

    // A tag too long for its field is left out altogether; a shortened one would be a different
    // tag. The Vary value below is cut instead.
    if (c->etag.len && c->etag.len <= HLV_HTTP_CACHE_ETAG_LEN) {
        h->etag_len = (u_char) c->etag.len;
        hlv_memcpy(h->etag, c->etag.data, c->etag.len);
    }

    if (c->vary.len) {
        if (c->vary.len > HLV_HTTP_CACHE_VARY_LEN) {
            // c->vary itself is shortened, so the hash below is taken over the same bytes that a
            // reader will find in the record.
            c->vary.len = HLV_HTTP_CACHE_VARY_LEN;
        }

        h->vary_len = (u_char) c->vary.len;
        hlv_memcpy(h->vary, c->vary.data, c->vary.len);

        hlv_http_file_cache_vary(r, c->vary.data, c->vary.len, c->variant);
        hlv_memcpy(h->variant, c->variant, HLV_HTTP_CACHE_KEY_LEN);
    }
}


/* a variant key the response does not confirm: back to the main key */
static hlv_int_t
hlv_http_file_cache_update_variant(hlv_http_request_t *r,
    hlv_http_cache_t *c)
{
    // A request looked up under a variant key got a response that varies differently or not at
    // all. Its file then belongs under the main key, where later lookups start and find the new
    // Vary value.
    hlv_http_file_cache_t  *cache = c->file_cache;

    if (!c->secondary) {
        return HLV_OK;
    }

    if (c->vary.len
        && hlv_memcmp(c->variant, c->key, HLV_HTTP_CACHE_KEY_LEN) == 0)
    {
        return HLV_OK;
    }

    // The variant's lock and reference are given up together, and requests waiting for it can go
    // on. The null node makes the call below take a reference under the main key.
    hlv_shmtx_lock(&cache->shpool->mutex);

    c->node->count--;
    c->node->updating = 0;
    c->node = NULL;

    hlv_shmtx_unlock(&cache->shpool->mutex);

    c->file.name.len = 0;
    // Keeps the following index lookup from replacing c->body_start, which already describes the
    // file being written.
    c->update_variant = 1;

    hlv_memcpy(c->key, c->main, HLV_HTTP_CACHE_KEY_LEN);

    if (hlv_http_file_cache_exists(cache, c) == HLV_ERROR) {
        return HLV_ERROR;
    }

    return hlv_http_file_cache_name(r, cache->path);
}


// Writes the start of a new file into buf, which must have room for header_start bytes. On return
// c->key and the file's name may have changed, so the name must not be used for the destination
// before this call.
hlv_int_t
hlv_http_file_cache_set_header(hlv_http_request_t *r, u_char *buf)
{
    u_char            *p;
    hlv_http_cache_t  *c = r->cache;

    hlv_http_file_cache_header(
        r, reinterpret_cast<hlv_http_file_cache_header_t *>(buf));

    // Has to follow the record, since filling it computes the c->variant that is compared here.
    if (hlv_http_file_cache_update_variant(r, c) != HLV_OK) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(buf + HLV_HTTP_CACHE_RECORD, hlv_http_file_cache_key,
                   sizeof(hlv_http_file_cache_key));

    hlv_str_t  *key = hlv_array_elts<hlv_str_t>(&c->keys);

    for (hlv_uint_t i = 0; i < c->keys.nelts; i++) {
        p = hlv_cpymem(p, key[i].data, key[i].len);
    }

    *p = LF;

    return HLV_OK;
}


// Prepares a store for a request that did not look the entry up: cleanup first, then the node and
// its reference, then the name. c->key must be ready before the call.
hlv_int_t
hlv_http_file_cache_create(hlv_http_request_t *r)
{
    hlv_http_cache_t       *c;
    hlv_pool_cleanup_t     *cln;
    hlv_http_file_cache_t  *cache;

    c = r->cache;
    cache = c->file_cache;

    cln = hlv_pool_cleanup_add(r->pool, 0);
    if (cln == NULL) {
        return HLV_ERROR;
    }

    cln->handler = hlv_http_file_cache_cleanup;
    cln->data = c;

    if (hlv_http_file_cache_exists(cache, c) == HLV_ERROR) {
        return HLV_ERROR;
    }

    /* a file not stored in the end is removed, as after a lookup */
    c->temp_file = 1;

    return hlv_http_file_cache_name(r, cache->path);
}


/* storing */

/* the inode and blocks of a stored file; false when neither is known */
static bool
hlv_http_file_cache_stored(hlv_http_request_t *r, hlv_temp_file_t *tf,
    hlv_file_uniq_t *uniq, off_t *fs_size)
{
    // Asks the open descriptor first. Should both queries fail, the caller treats the store as
    // failed and the index keeps its former data.
    hlv_file_info_t         fi;
    hlv_http_cache_t       *c = r->cache;

    if (hlv_fd_info(tf->file.fd, &fi) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_CRIT, r->connection->log, hlv_errno,
                      hlv_fd_info_n " \"%s\" failed", tf->file.name.data);

        /* the file is in place: its size is the destination's */
        if (hlv_file_info(c->file.name.data, &fi) == HLV_FILE_ERROR) {
            return false;
        }
    }

    *uniq = hlv_file_uniq(&fi);
    *fs_size = hlv_http_file_cache_fs_size(c->file_cache,
                                           hlv_file_fs_size(&fi));

    return true;
}


// Moves a finished temporary file to its place in the cache and records it in the index. It
// releases the request's reference as well, so it counts as the end of this request's use of the
// node; a second call does nothing.
void
hlv_http_file_cache_update(hlv_http_request_t *r, hlv_temp_file_t *tf)
{
    off_t                   fs_size;
    hlv_int_t               rc;
    hlv_file_uniq_t         uniq;
    hlv_http_cache_t       *c;
    hlv_ext_rename_file_t   ext;
    hlv_http_file_cache_t  *cache;

    c = r->cache;

    if (c->updated) {
        return;
    }

    c->updated = 1;
    c->updating = 0;

    cache = c->file_cache;

    uniq = 0;
    fs_size = 0;

    // The file and any directories made for it are open to the owner alone. The time is left as it
    // is, and the temporary file is removed if the rename fails.
    ext.access = HLV_FILE_OWNER_ACCESS;
    ext.path_access = HLV_FILE_OWNER_ACCESS;
    ext.time = -1;
    ext.create_path = 1;
    ext.delete_file = 1;
    ext.log = r->connection->log;

    // Done before the mutex is taken: moving to another file system may mean a full copy, which
    // must not hold up all the processes.
    rc = hlv_ext_rename_file(&tf->file.name, &c->file.name, &ext);

    if (rc == HLV_OK && !hlv_http_file_cache_stored(r, tf, &uniq, &fs_size)) {
        rc = HLV_ERROR;
    }

    hlv_shmtx_lock(&cache->shpool->mutex);

    // The lock and the reference are released whether or not the store succeeded; otherwise
    // waiting requests would sit until the lock age ran out.
    c->node->count--;
    c->node->error = 0;
    c->node->updating = 0;

    /* a failed store leaves what the index knew of the old file */
    if (rc == HLV_OK) {
        c->node->uniq = uniq;
        c->node->body_start = c->body_start;

        // Only the difference is added, as the file replaced was counted before: going from 3
        // blocks to 5 adds 2. A new node has 0, so its full size is added.
        cache->sh->size += fs_size - c->node->fs_size;
        c->node->fs_size = fs_size;

        c->node->exists = 1;
    }

    hlv_shmtx_unlock(&cache->shpool->mutex);
}


// Rewrites the record in place after a stored response was confirmed as still good, which extends
// its life without writing the body. It reports nothing to the caller: on any doubt the file stays
// as it is.
void
hlv_http_file_cache_update_header(hlv_http_request_t *r)
{
    ssize_t                        n;
    hlv_err_t                      err;
    hlv_file_t                     file;
    hlv_file_info_t                fi;
    hlv_http_cache_t              *c;
    hlv_http_file_cache_header_t   h, nh;

    c = r->cache;

    hlv_memzero(&file, sizeof(hlv_file_t));

    // Opened anew because the descriptor from the lookup is shared with the open file cache and
    // not meant for writing.
    file.fd = hlv_open_file(c->file.name.data, HLV_FILE_RDWR, HLV_FILE_OPEN,
                            0);

    if (file.fd == HLV_INVALID_FILE) {
        err = hlv_errno;

        /* removed meanwhile */
        if (err != HLV_ENOENT) {
            hlv_log_error(HLV_LOG_CRIT, r->connection->log, err,
                          hlv_open_file_n " \"%s\" failed",
                          c->file.name.data);
        }

        return;
    }

    file.name = c->file.name;
    file.log = r->connection->log;

    if (hlv_fd_info(file.fd, &fi) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_CRIT, r->connection->log, hlv_errno,
                      hlv_fd_info_n " \"%s\" failed", file.name.data);
        goto done;
    }

    /* replaced meanwhile */
    if (c->uniq != hlv_file_uniq(&fi) || c->length != hlv_file_size(&fi)) {
        goto done;
    }

    n = hlv_read_file(&file, (u_char *) &h, sizeof(h), 0);

    if (n == HLV_ERROR) {
        goto done;
    }

    if ((size_t) n != sizeof(h)) {
        hlv_log_error(HLV_LOG_CRIT, r->connection->log, 0,
                      hlv_read_file_n " read only %z of %z from \"%s\"",
                      n, sizeof(h), file.name.data);
        goto done;
    }

    // The stored record must still describe the response this request holds. The key offset and
    // body offset matter most, since the record is replaced while the key and header after it
    // stay.
    if (h.version != HLV_HTTP_CACHE_VERSION
        || h.last_modified != c->last_modified
        || h.crc32 != c->crc32
        || (size_t) h.header_start != c->header_start
        || (size_t) h.body_start != c->body_start)
    {
        goto done;
    }

    hlv_http_file_cache_header(r, &nh);

    (void) hlv_write_file(&file, (u_char *) &nh, sizeof(nh), 0);

    /* after the write: a copy read before it is then out of date */
    if (c->node) {
        hlv_shmtx_lock(&c->file_cache->shpool->mutex);
        // The count is the tag that kept copies are compared with; changing it makes other
        // requests read the record again instead of using the old dates.
        c->node->rewrites++;
        hlv_shmtx_unlock(&c->file_cache->shpool->mutex);
    }

done:

    if (hlv_close_file(file.fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", file.name.data);
    }
}


/* releasing */

void
hlv_http_file_cache_free(hlv_http_cache_t *c, hlv_temp_file_t *tf)
{
    // Gives back whatever the request still holds: the timer, the reference, the lock and an
    // unfinished temporary file. It runs after a response that was not stored, or from the pool's
    // cleanup, and does nothing more once c->updated is set.
    hlv_http_file_cache_t       *cache;
    hlv_http_file_cache_node_t  *fcn;

    /* a request that goes while it waits leaves no timer behind */
    if (c->wait_event.timer_set) {
        hlv_del_timer(&c->wait_event);
    }

    if (c->updated || c->node == NULL) {
        return;
    }

    cache = c->file_cache;

    hlv_shmtx_lock(&cache->shpool->mutex);

    fcn = c->node;
    fcn->count--;

    /* a lock taken over after the lock age stays with its new holder */
    if (c->updating && fcn->lock_time == c->lock_time) {
        fcn->updating = 0;
    }

    // An error to be remembered is put in the node, so that later lookups get it as their answer
    // until valid_sec has passed.
    if (c->error) {
        fcn->error = c->error;

        if (c->valid_sec) {
            fcn->valid_sec = c->valid_sec;
            fcn->valid_msec = c->valid_msec;
        }

    } else if (!fcn->exists && fcn->count == 0 && c->min_uses == 1) {
        hlv_http_file_cache_free_node(cache, fcn);
        c->node = NULL;
    }

    hlv_shmtx_unlock(&cache->shpool->mutex);

    // Marks the references as returned; the cleanup handlers still registered will then leave the
    // node alone.
    c->updated = 1;
    c->updating = 0;

    if (c->temp_file && tf && tf->file.fd != HLV_INVALID_FILE) {
        if (hlv_delete_file(tf->file.name.data) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_CRIT, c->file.log, hlv_errno,
                          hlv_delete_file_n " \"%s\" failed",
                          tf->file.name.data);
        }
    }
}


// The safety net run when the request's pool is destroyed. If nothing stored or freed the entry
// before, it is released here, so a broken request does not keep its node and lock.
static void
hlv_http_file_cache_cleanup(void *data)
{
    hlv_http_cache_t  *c = static_cast<hlv_http_cache_t *>(data);

    if (c->wait_event.timer_set) {
        hlv_del_timer(&c->wait_event);
    }

    if (c->updated) {
        return;
    }

    // Ending while still holding the lock points to a path that forgot to release it, hence the
    // alert. Background updates are exempt.
    if (c->updating && !c->background) {
        hlv_log_error(HLV_LOG_ALERT, c->file.log, 0,
                      "stalled cache updating, error:%ui", c->error);
    }

    hlv_http_file_cache_free(c, NULL);
}


// Returns the time for the first entry that matches; a status of 0 in an entry matches any. With
// entries 200 for 600 s and 0 for 60 s, status 200 gives 600 and 404 gives 60. Without a match the
// result is 0.
time_t
hlv_http_file_cache_valid(hlv_array_t *cache_valid, hlv_uint_t status)
{
    if (cache_valid == NULL) {
        return 0;
    }

    hlv_http_cache_valid_t  *v;

    v = hlv_array_elts<hlv_http_cache_valid_t>(cache_valid);

    for (hlv_uint_t i = 0; i < cache_valid->nelts; i++) {
        if (v[i].status == 0 || v[i].status == status) {
            return v[i].valid;
        }
    }

    return 0;
}


/* maintenance */

/* a heap buffer for the names of the files removed; null: none */
static u_char *
hlv_http_file_cache_name_buffer(hlv_http_file_cache_t *cache)
{
    size_t   len;
    u_char  *name;

    len = cache->path->name.len + 1 + cache->path->len
          + 2 * HLV_HTTP_CACHE_KEY_LEN;

    // From the heap and not from a pool, since the manager runs for the life of its process; the
    // caller frees it. The path is filled in once and the rest is written over for each file.
    name = static_cast<u_char *>(hlv_alloc(len + 1, hlv_cycle->log));
    if (name == NULL) {
        return NULL;
    }

    hlv_memcpy(name, cache->path->name.data, cache->path->name.len);

    return name;
}


// Removes an entry's file and, if nobody uses it by then, its node. The mutex is held on entry and
// on return but is released around the unlink, so whatever the caller knew of the queue before the
// call may have changed.
static void
hlv_http_file_cache_delete(hlv_http_file_cache_t *cache, hlv_queue_t *q,
    u_char *name)
{
    u_char                      *p;
    size_t                       len;
    hlv_path_t                  *path;
    hlv_http_file_cache_node_t  *fcn;
    u_char                       key[HLV_HTTP_CACHE_KEY_LEN];

    fcn = hlv_queue_data(q, hlv_http_file_cache_node_t, queue);

    if (fcn->exists) {
        /* the file is no longer counted, whatever the unlink does */
        cache->sh->size -= fcn->fs_size;
        fcn->fs_size = 0;
        fcn->exists = 0;

        path = cache->path;

        hlv_memcpy(key, &fcn->node.key, sizeof(hlv_rbtree_key_t));
        hlv_memcpy(&key[sizeof(hlv_rbtree_key_t)], fcn->key,
                   sizeof(fcn->key));

        p = name + path->name.len + 1 + path->len;
        p = hlv_http_file_cache_hex_key(p, key);
        *p = '\0';

        // The extra count keeps the node from being freed while the mutex is released, and
        // deleting tells other processes why the node is busy.
        fcn->count++;
        fcn->deleting = 1;

        hlv_shmtx_unlock(&cache->shpool->mutex);

        len = path->name.len + 1 + path->len + 2 * HLV_HTTP_CACHE_KEY_LEN;
        hlv_create_hashed_filename(path, name, len);

        // A failed unlink is logged and the entry leaves the index all the same. The slow file
        // system call runs without the mutex.
        if (hlv_delete_file(name) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_CRIT, hlv_cycle->log, hlv_errno,
                          hlv_delete_file_n " \"%s\" failed", name);
        }

        hlv_shmtx_lock(&cache->shpool->mutex);

        fcn->count--;
        fcn->deleting = 0;
    }

    // A request may have taken a reference during the unlink. It then finds a node without a file,
    // and the node stays for it.
    if (fcn->count == 0) {
        hlv_http_file_cache_free_node(cache, fcn);
    }
}


// An entry that is old enough to go but still counted cannot be freed. It is moved to the head
// with a new expiry, so that it does not block the tail, and reported because such a long use is
// unusual.
static void
hlv_http_file_cache_ignore_locked(hlv_http_file_cache_t *cache,
    hlv_http_file_cache_node_t *fcn)
{
    u_char  key[2 * HLV_HTTP_CACHE_KEY_LEN];
    u_char  k[HLV_HTTP_CACHE_KEY_LEN];

    hlv_queue_remove(&fcn->queue);
    fcn->expire = hlv_time() + cache->inactive;
    hlv_queue_insert_head(&cache->sh->queue, &fcn->queue);

    hlv_memcpy(k, &fcn->node.key, sizeof(hlv_rbtree_key_t));
    hlv_memcpy(&k[sizeof(hlv_rbtree_key_t)], fcn->key, sizeof(fcn->key));
    hlv_http_file_cache_hex_key(key, k);

    hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, 0,
                  "ignore long locked inactive cache entry %*s, count:%d",
                  (size_t) (2 * HLV_HTTP_CACHE_KEY_LEN), key,
                  (int) fcn->count);
}


// Frees one entry from the tail whatever its expiry time. It returns 0 when one was removed, else
// the seconds to wait before trying again. The mutex must not be held by the caller.
static time_t
hlv_http_file_cache_forced_expire(hlv_http_file_cache_t *cache)
{
    u_char                      *name;
    time_t                       wait;
    hlv_uint_t                   tries;
    hlv_queue_t                 *q;
    hlv_http_file_cache_node_t  *fcn, *first;

    name = hlv_http_file_cache_name_buffer(cache);
    if (name == NULL) {
        return 10;
    }

    tries = 20;
    first = NULL;
    wait = 1;

    hlv_shmtx_lock(&cache->shpool->mutex);

    for ( ; tries; ) {

        if (hlv_queue_empty(&cache->sh->queue)) {
            wait = 10;
            break;
        }

        q = hlv_queue_last(&cache->sh->queue);
        fcn = hlv_queue_data(q, hlv_http_file_cache_node_t, queue);

        // The first entry skipped has come round to the tail again, so all the entries are in use
        // and further turns would find the same.
        if (fcn == first) {
            wait = 10;
            break;
        }

        if (fcn->count == 0) {
            hlv_http_file_cache_delete(cache, q, name);
            wait = 0;
            break;
        }

        // Another process is already removing the oldest entry; a second is a short enough wait
        // for that to finish.
        if (fcn->deleting) {
            wait = 1;
            break;
        }

        hlv_http_file_cache_ignore_locked(cache, fcn);

        if (first == NULL) {
            first = fcn;
        }

        tries--;
    }

    hlv_shmtx_unlock(&cache->shpool->mutex);

    hlv_free(name);

    return wait;
}


static bool
hlv_http_file_cache_told_to_stop()
{
    return hlv_quit || hlv_terminate;
}


/* whether the batch is used up: files or time */
static bool
hlv_http_file_cache_batch_over(hlv_http_file_cache_t *cache,
    hlv_uint_t files, hlv_msec_t threshold)
{
    hlv_msec_int_t  elapsed;

    // Counts the file even when the time is not looked at. With a limit of 100 files the hundredth
    // call ends the batch, however quick it was.
    if (++cache->files >= files) {
        return true;
    }

    hlv_time_update();

    elapsed = (hlv_msec_int_t) (hlv_current_msec - cache->last);
    // The absolute value ends the batch after a backward step of the clock too, where a negative
    // difference would look like no time spent.
    elapsed = hlv_abs(elapsed);

    return (hlv_msec_t) elapsed >= threshold;
}


// Removes the entries whose inactive time has passed, from the tail on, and returns the seconds
// until it should run again. 0 means the batch limit was reached with more perhaps to do.
static time_t
hlv_http_file_cache_expire(hlv_http_file_cache_t *cache)
{
    u_char                      *name;
    time_t                       now, wait;
    hlv_queue_t                 *q;
    hlv_http_file_cache_node_t  *fcn;

    name = hlv_http_file_cache_name_buffer(cache);
    if (name == NULL) {
        return 10;
    }

    now = hlv_time();

    hlv_shmtx_lock(&cache->shpool->mutex);

    for ( ;; ) {

        if (hlv_http_file_cache_told_to_stop()) {
            wait = 1;
            break;
        }

        if (hlv_queue_empty(&cache->sh->queue)) {
            wait = 10;
            break;
        }

        q = hlv_queue_last(&cache->sh->queue);
        fcn = hlv_queue_data(q, hlv_http_file_cache_node_t, queue);

        // The queue is in order of expiry, so the first entry with time left ends the search. An
        // expiry 4 s ahead gives a wait of 4; one 600 s ahead gives 10, so the process still looks
        // regularly.
        wait = fcn->expire - now;

        if (wait > 0) {
            wait = wait > 10 ? 10 : wait;
            break;
        }

        if (fcn->count == 0) {
            hlv_http_file_cache_delete(cache, q, name);

        } else if (fcn->deleting) {
            wait = 1;
            break;

        } else {
            hlv_http_file_cache_ignore_locked(cache, fcn);
        }

        if (hlv_http_file_cache_batch_over(cache, cache->manager_files,
                                           cache->manager_threshold))
        {
            wait = 0;
            break;
        }
    }

    hlv_shmtx_unlock(&cache->shpool->mutex);

    hlv_free(name);

    return wait;
}


// One round of the cache manager: expired entries first, then forced removal while the cache is
// over its size, over the watermark or short of free disk space. It returns the milliseconds until
// the next round.
hlv_msec_t
hlv_http_file_cache_manager(void *data)
{
    off_t                   size, free;
    time_t                  wait;
    hlv_msec_t              next;
    hlv_uint_t              count, watermark;
    hlv_http_file_cache_t  *cache = hlv_http_file_cache_of(data);

    cache->last = hlv_current_msec;
    cache->files = 0;

    next = (hlv_msec_t) hlv_http_file_cache_expire(cache) * 1000;

    // The batch ended on its limit, so the round stops here and goes on after a short sleep; the
    // size checks wait for a later round.
    if (next == 0) {
        return cache->manager_sleep;
    }

    for ( ;; ) {
        hlv_shmtx_lock(&cache->shpool->mutex);

        size = cache->sh->size;
        count = cache->sh->count;
        watermark = cache->sh->watermark;

        // The figures are read together under the mutex, and the file system is asked for free
        // space without it.
        hlv_shmtx_unlock(&cache->shpool->mutex);

        if (size < cache->max_size && count < watermark) {

            if (cache->min_free == 0) {
                break;
            }

            free = hlv_fs_available(cache->path->name.data);

            if (free > cache->min_free) {
                break;
            }
        }

        wait = hlv_http_file_cache_forced_expire(cache);

        // Nothing could be removed now, because the entries are in use or there are none, so
        // trying on in this loop would not help.
        if (wait > 0) {
            next = (hlv_msec_t) wait * 1000;
            break;
        }

        if (hlv_http_file_cache_told_to_stop()) {
            break;
        }

        if (hlv_http_file_cache_batch_over(cache, cache->manager_files,
                                           cache->manager_threshold))
        {
            next = cache->manager_sleep;
            break;
        }
    }

    return next;
}


/* the loader */

static hlv_int_t
hlv_http_file_cache_noop(hlv_tree_ctx_t *ctx, hlv_str_t *path)
{
    (void) ctx;
    (void) path;

    return HLV_OK;
}


// Errors are logged and the result is still HLV_OK, so that one file that cannot be removed does
// not stop the walk.
static hlv_int_t
hlv_http_file_cache_delete_file(hlv_tree_ctx_t *ctx, hlv_str_t *path)
{
    if (hlv_delete_file(path->data) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_CRIT, ctx->log, hlv_errno,
                      hlv_delete_file_n " \"%s\" failed", path->data);
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_file_cache_manage_directory(hlv_tree_ctx_t *ctx, hlv_str_t *path)
{
    (void) ctx;

    // The length test keeps the comparison inside the path. The slash belongs to the match:
    // "/c/temp" is declined and "/c/mytemp" is not.
    if (path->len >= 5
        && hlv_strncmp(path->data + path->len - 5, "/temp", 5) == 0)
    {
        return HLV_DECLINED;
    }

    return HLV_OK;
}


// Enters one file found on disk into the index, deriving the key from the last hex digits of its
// name. HLV_ERROR means that the file does not belong to the cache or cannot be indexed, and the
// caller deletes it.
static hlv_int_t
hlv_http_file_cache_add_file(hlv_tree_ctx_t *ctx, hlv_str_t *name)
{
    u_char                      *p;
    hlv_int_t                    n;
    hlv_uint_t                   i;
    hlv_http_file_cache_t       *cache;
    hlv_http_file_cache_node_t  *fcn;
    u_char                       key[HLV_HTTP_CACHE_KEY_LEN];

    if (name->len < 2 * HLV_HTTP_CACHE_KEY_LEN) {
        return HLV_ERROR;
    }

    /* a temporary file of a store in progress */
    if (name->len >= 2 * HLV_HTTP_CACHE_KEY_LEN + 1 + 10
        && name->data[name->len - 10 - 1] == '.')
    {
        // Accepted without an entry, so the caller does not delete it while its request is still
        // writing. The test looks for a dot 11 places from the end, as in a 32-digit name followed
        // by "." and ten more characters.
        return HLV_OK;
    }

    if (ctx->size < (off_t) HLV_HTTP_CACHE_RECORD) {
        hlv_log_error(HLV_LOG_CRIT, ctx->log, 0,
                      "cache file \"%s\" is too small", name->data);
        return HLV_ERROR;
    }

    p = &name->data[name->len - 2 * HLV_HTTP_CACHE_KEY_LEN];

    for (i = 0; i < HLV_HTTP_CACHE_KEY_LEN; i++) {
        // Two digits make one byte of the key; a name with any other character is not a cache
        // file's.
        n = hlv_hextoi(p, 2);

        if (n == HLV_ERROR) {
            return HLV_ERROR;
        }

        p += 2;

        key[i] = (u_char) n;
    }

    cache = hlv_http_file_cache_of(ctx->data);

    hlv_shmtx_lock(&cache->shpool->mutex);

    fcn = hlv_http_file_cache_lookup(cache, key);

    // A request got to the file before the loader. Its node may hold newer data and its size is
    // counted, so it is just moved to the head.
    if (fcn) {
        hlv_queue_remove(&fcn->queue);

    } else {
        fcn = hlv_http_file_cache_new_node(cache, key);

        if (fcn == NULL) {
            // A full zone would fail for each remaining file of a large cache; the message is
            // written at most once a second.
            if (cache->fail_time != hlv_time()) {
                cache->fail_time = hlv_time();
                hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, 0,
                              "could not allocate node%s",
                              cache->shpool->log_ctx);
            }

            hlv_shmtx_unlock(&cache->shpool->mutex);
            return HLV_ERROR;
        }

        // No body_start or inode is known from the walk; both stay 0 until a request reads the
        // file. No reference is taken, so the manager may remove the entry.
        fcn->uses = 1;
        fcn->exists = 1;
        fcn->fs_size = hlv_http_file_cache_fs_size(cache, ctx->fs_size);

        cache->sh->size += fcn->fs_size;
    }

    fcn->expire = hlv_time() + cache->inactive;

    hlv_queue_insert_head(&cache->sh->queue, &fcn->queue);

    hlv_shmtx_unlock(&cache->shpool->mutex);

    return HLV_OK;
}


// The walk's step for each file: index it or delete it, then pause if the batch is used up. The
// pause lets requests reach the disk and the mutex between batches.
static hlv_int_t
hlv_http_file_cache_manage_file(hlv_tree_ctx_t *ctx, hlv_str_t *path)
{
    hlv_http_file_cache_t  *cache = hlv_http_file_cache_of(ctx->data);

    if (hlv_http_file_cache_add_file(ctx, path) != HLV_OK) {
        (void) hlv_http_file_cache_delete_file(ctx, path);
    }

    if (hlv_http_file_cache_batch_over(cache, cache->loader_files,
                                       cache->loader_threshold))
    {
        hlv_msleep(cache->loader_sleep);
        hlv_time_update();

        // The next batch is measured from after the sleep; otherwise the sleep itself would count
        // as time used.
        cache->last = hlv_current_msec;
        cache->files = 0;
    }

    return hlv_http_file_cache_told_to_stop() ? HLV_ABORT : HLV_OK;
}


void
hlv_http_file_cache_loader(void *data)
{
    hlv_tree_ctx_t          tree;
    hlv_http_file_cache_t  *cache = hlv_http_file_cache_of(data);

    // A quick test first: the index is complete, or a loader is at work on it.
    if (!cache->sh->cold || cache->sh->loading) {
        return;
    }

    // The atomic exchange decides between loaders that both passed the test above. The process id
    // is stored so that the master can later tell whose walk was cut off.
    if (!hlv_atomic_cmp_set(&cache->sh->loading, 0, hlv_pid)) {
        return;
    }

    cache->last = hlv_current_msec;
    cache->files = 0;

    hlv_memzero(&tree, sizeof(hlv_tree_ctx_t));

    tree.init_handler = NULL;
    tree.file_handler = hlv_http_file_cache_manage_file;
    tree.pre_tree_handler = hlv_http_file_cache_manage_directory;
    tree.post_tree_handler = hlv_http_file_cache_noop;
    tree.spec_handler = hlv_http_file_cache_delete_file;
    tree.data = cache;
    tree.alloc = 0;
    tree.log = hlv_cycle->log;
    /* a link could lead the unlinks out of the tree */
    tree.no_follow = 1;

    if (hlv_walk_tree(&tree, &cache->path->name) == HLV_ABORT) {
        // Stopped in mid-walk: cold stays set, so lookups go on trying the disk and a later loader
        // can start again from the beginning.
        cache->sh->loading = 0;
        return;
    }

    // From here on a key missing from the index is taken to have no file, so this must not come
    // before the walk is complete.
    cache->sh->cold = 0;
    cache->sh->loading = 0;

    hlv_log_error(HLV_LOG_NOTICE, hlv_cycle->log, 0,
                  "http file cache: %V %.3fM, bsize: %uz",
                  &cache->path->name,
                  ((double) cache->sh->size * cache->bsize) / (1024 * 1024),
                  cache->bsize);
}


/* the master reaped a loader: a walk it left unfinished may start again */
static void
hlv_http_file_cache_loader_reaped(void *data, hlv_pid_t pid)
{
    // The exchange clears the mark only if it holds the pid of the process that ended; a new
    // loader's mark is left alone. The zone may not be set up yet, hence the test.
    hlv_http_file_cache_t  *cache = hlv_http_file_cache_of(data);

    if (cache->sh) {
        (void) hlv_atomic_cmp_set(&cache->sh->loading, pid, 0);
    }
}


/* the zone */

static size_t
hlv_http_file_cache_log_ctx_len(const hlv_str_t *zone)
{
    // sizeof counts the terminating zero, which the %Z of the later sprintf writes. For a zone
    // named "one" the result is 23 + 3 = 26 bytes.
    return sizeof(" in cache keys zone \"\"") + zone->len;
}


/* the smallest zone the init below can fill and give a first entry */
static size_t
hlv_http_file_cache_zone_min_size(const hlv_str_t *zone)
{
    // These are the allocations that the zone's setup and a first entry make; a new allocation in
    // the setup should be listed here as well.
    size_t  sizes[] = { sizeof(hlv_http_file_cache_sh_t),
                        hlv_http_file_cache_log_ctx_len(zone),
                        sizeof(hlv_http_file_cache_node_t) };

    return hlv_shm_zone_min_size(sizes, sizeof(sizes) / sizeof(sizes[0]));
}


// Attaches the cache's configuration to its zone, in one of three cases: the zone is carried over
// from the previous configuration, it exists already in memory, or it is new and has to be filled.
hlv_int_t
hlv_http_file_cache_init(hlv_shm_zone_t *shm_zone, void *data)
{
    size_t                  len;
    hlv_http_file_cache_t  *ocache, *cache;

    ocache = static_cast<hlv_http_file_cache_t *>(data);
    cache = static_cast<hlv_http_file_cache_t *>(shm_zone->data);

    if (ocache) {
        // The carried-over index describes files by key alone, so it is good just for the same
        // directory and the same levels; with others the names built from it would point to
        // nothing.
        if (hlv_strcmp(cache->path->name.data, ocache->path->name.data) != 0)
        {
            hlv_log_error(HLV_LOG_EMERG, shm_zone->shm.log, 0,
                          "cache \"%V\" uses the \"%V\" cache path "
                          "while previously it used the \"%V\" cache path",
                          &shm_zone->shm.name, &cache->path->name,
                          &ocache->path->name);

            return HLV_ERROR;
        }

        for (hlv_uint_t n = 0; n < HLV_MAX_PATH_LEVEL; n++) {
            if (cache->path->level[n] != ocache->path->level[n]) {
                hlv_log_error(HLV_LOG_EMERG, shm_zone->shm.log, 0,
                              "cache \"%V\" had previously different levels",
                              &shm_zone->shm.name);
                return HLV_ERROR;
            }
        }

        cache->sh = ocache->sh;
        cache->shpool = ocache->shpool;
        cache->bsize = ocache->bsize;

        // From bytes to blocks, to compare with the size kept in the index: 1 GB with blocks of
        // 4096 becomes 262144. Each case does this once, after bsize is known.
        cache->max_size /= cache->bsize;

        if (!cache->sh->cold || cache->sh->loading) {
            // The index is complete or being filled by the earlier loader, so this configuration
            // needs none of its own.
            cache->path->loader = NULL;
        }

        return HLV_OK;
    }

    cache->shpool = reinterpret_cast<hlv_slab_pool_t *>(shm_zone->shm.addr);

    if (shm_zone->shm.exists) {
        cache->sh = static_cast<hlv_http_file_cache_sh_t *>(
                        cache->shpool->data);
        cache->bsize = hlv_fs_bsize(cache->path->name.data);
        cache->max_size /= cache->bsize;
        return HLV_OK;
    }

    cache->sh = static_cast<hlv_http_file_cache_sh_t *>(
                    hlv_slab_alloc(cache->shpool,
                                   sizeof(hlv_http_file_cache_sh_t)));
    if (cache->sh == NULL) {
        return HLV_ERROR;
    }

    // Stored in the pool so that a process attaching to existing memory can find the index, as the
    // branch above does.
    cache->shpool->data = cache->sh;

    hlv_rbtree_init(&cache->sh->rbtree, &cache->sh->sentinel,
                    hlv_http_file_cache_rbtree_insert_value);

    hlv_queue_init(&cache->sh->queue);

    // Empty index, unknown disk: cold makes the loader run and lets lookups try the files directly
    // until it has finished.
    cache->sh->cold = 1;
    cache->sh->loading = 0;
    cache->sh->size = 0;
    cache->sh->count = 0;
    // The largest value stands for no limit; it is lowered when an allocation in the zone first
    // fails.
    cache->sh->watermark = (hlv_uint_t) -1;

    cache->bsize = hlv_fs_bsize(cache->path->name.data);

    cache->max_size /= cache->bsize;

    len = hlv_http_file_cache_log_ctx_len(&shm_zone->shm.name);

    cache->shpool->log_ctx = static_cast<u_char *>(
                                 hlv_slab_alloc(cache->shpool, len));
    if (cache->shpool->log_ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_sprintf(cache->shpool->log_ctx, " in cache keys zone \"%V\"%Z",
                &shm_zone->shm.name);

    // Running out of memory here is expected and handled by removing entries, so the pool does not
    // log it itself.
    cache->shpool->log_nomem = 0;

    return HLV_OK;
}


/* configuration */

/* a parameter's value after its "name=" */
static bool
hlv_http_file_cache_param(hlv_str_t *arg, const char *name, hlv_str_t *s)
{
    size_t  len = strlen(name);

    // Compares the name with its "=" included, so "max_size=" does not match a longer parameter
    // name. The value points into the argument and is not copied; it may be empty.
    if (arg->len < len || hlv_strncmp(arg->data, name, len) != 0) {
        return false;
    }

    s->len = arg->len - len;
    s->data = arg->data + len;

    return true;
}


// Logs the message with the offending argument and returns the configuration error, so that a
// caller can report and fail in one statement.
static char *
hlv_http_file_cache_invalid(hlv_conf_t *cf, hlv_fmt_t<hlv_str_t *> what,
    hlv_str_t *arg)
{
    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, what, arg);

    return HLV_CONF_ERROR;
}


// Parses the directory levels, digits 1 or 2 joined by colons. For "1:2" the first turn stores 1
// and adds 2 to the length, the second stores 2 and adds 3; the total of 5 is the room that
// "x/yy/" takes in a file's name.
static char *
hlv_http_file_cache_levels(hlv_conf_t *cf, hlv_http_file_cache_t *cache,
    hlv_str_t *arg, hlv_str_t *s)
{
    u_char      *p;
    hlv_uint_t   i, n;

    p = s->data;
    n = 0;

    cache->path->len = 0;

    for (i = 0; i < HLV_MAX_PATH_LEVEL; i++) {
        cache->path->level[i] = 0;
    }

    for (i = 0; i < s->len; i += 2) {

        if (n == HLV_MAX_PATH_LEVEL || (p[i] != '1' && p[i] != '2')) {
            return hlv_http_file_cache_invalid(cf,
                       "invalid \"levels\" \"%V\"", arg);
        }

        cache->path->level[n] = p[i] - '0';
        cache->path->len += cache->path->level[n] + 1;
        n++;

        if (i + 1 == s->len) {
            break;
        }

        // A digit must be followed by a colon and another digit, so both "12" and "1:" are
        // refused.
        if (p[i + 1] != ':' || i + 2 == s->len) {
            return hlv_http_file_cache_invalid(cf,
                       "invalid \"levels\" \"%V\"", arg);
        }
    }

    // An empty value yields no level and is an error too, not a way to ask for a flat directory.
    if (n == 0 || cache->path->len >= 10 + HLV_MAX_PATH_LEVEL) {
        return hlv_http_file_cache_invalid(cf, "invalid \"levels\" \"%V\"",
                                           arg);
    }

    return HLV_CONF_OK;
}


/* the numeric parameters of a cache path */
enum {
    // Seconds and milliseconds are both parsed as times and differ in the unit of the result; an
    // offset is a byte count and a count is a bare number.
    HLV_HTTP_CACHE_SECONDS,
    HLV_HTTP_CACHE_MSEC,
    HLV_HTTP_CACHE_OFFSET,
    HLV_HTTP_CACHE_COUNT,
};

// A row of the parameter table: the name with its "=", how to parse the value, and where to put
// it. Either value or offset is set, to match the kind; a null name ends the table.
typedef struct {
    const char  *name;
    hlv_uint_t   kind;
    hlv_int_t   *value;
    off_t       *offset;
} hlv_http_file_cache_number_t;


/*
 * A numeric parameter into its row: HLV_OK; HLV_DECLINED when no row names
 * it; HLV_ERROR after the message for a bad value.
 */
static hlv_int_t
hlv_http_file_cache_number(hlv_conf_t *cf, hlv_str_t *arg,
    hlv_http_file_cache_number_t *numbers)
{
    off_t                          off;
    hlv_int_t                      n;
    hlv_str_t                      s;
    hlv_http_file_cache_number_t  *nb;

    for (nb = numbers; nb->name; nb++) {

        if (!hlv_http_file_cache_param(arg, nb->name, &s)) {
            continue;
        }

        switch (nb->kind) {

        case HLV_HTTP_CACHE_SECONDS:
            n = hlv_parse_time(&s, 1);
            break;

        case HLV_HTTP_CACHE_MSEC:
            n = hlv_parse_time(&s, 0);
            break;

        case HLV_HTTP_CACHE_COUNT:
            n = hlv_atoi(s.data, s.len);
            break;

        default: /* HLV_HTTP_CACHE_OFFSET */
            off = hlv_parse_offset(&s);
            // An offset has a type of its own and may not fit in n, so it is stored here and n
            // carries just success or failure.
            n = off < 0 ? HLV_ERROR : 0;

            if (n == 0) {
                *nb->offset = off;
            }

            break;
        }

        if (n == HLV_ERROR) {
            // The precision of one less than the name's length leaves the "=" out of the message.
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid %*s value \"%V\"",
                               strlen(nb->name) - 1, nb->name, arg);
            return HLV_ERROR;
        }

        if (nb->value) {
            *nb->value = n;
        }

        return HLV_OK;
    }

    return HLV_DECLINED;
}


/* the caches of the module a record stands for, in this configuration */
static hlv_array_t *
hlv_http_file_cache_caches(hlv_conf_t *cf)
{
    hlv_http_upstream_main_conf_t  *umcf;

    umcf = hlv_http_conf_get_module_main_conf<hlv_http_upstream_main_conf_t>(
               cf, hlv_http_upstream_module);

    // The array is created by whichever cache path comes first in the configuration; later ones
    // add to it.
    if (umcf->caches.elts == NULL
        && hlv_array_init(&umcf->caches, cf->pool, 4,
                          sizeof(hlv_http_file_cache_t *))
           != HLV_OK)
    {
        return NULL;
    }

    return &umcf->caches;
}


// Handles a cache path directive: defaults, then the parameters in any order, then registration of
// the directory and the shared zone. Nothing is registered until all the parameters have been
// accepted.
char *
hlv_http_file_cache_set_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    off_t                   max_size, min_free;
    u_char                 *last;
    ssize_t                 size;
    hlv_str_t               s, name, *value;
    hlv_int_t               inactive, loader_files, manager_files,
                            loader_sleep, manager_sleep, loader_threshold,
                            manager_threshold;
    hlv_uint_t              i, use_temp_path;
    hlv_array_t            *caches;
    hlv_http_file_cache_t  *cache, **ce;

    (void) conf;

    cache = hlv_pcalloc_type<hlv_http_file_cache_t>(cf->pool);
    if (cache == NULL) {
        return HLV_CONF_ERROR;
    }

    cache->path = hlv_pcalloc_type<hlv_path_t>(cf->pool);
    if (cache->path == NULL) {
        return HLV_CONF_ERROR;
    }

    use_temp_path = 1;

    inactive = 600;

    loader_files = 100;
    loader_sleep = 50;
    loader_threshold = 200;

    manager_files = 100;
    manager_sleep = 50;
    manager_threshold = 200;

    name.len = 0;
    size = 0;
    max_size = HLV_MAX_OFF_T_VALUE;
    min_free = 0;

    // The rows point at the local variables above, so the defaults must be set before the parsing
    // and the results copied to the cache after it.
    hlv_http_file_cache_number_t  numbers[] = {
        { "inactive=", HLV_HTTP_CACHE_SECONDS, &inactive, NULL },
        { "max_size=", HLV_HTTP_CACHE_OFFSET, NULL, &max_size },
        { "min_free=", HLV_HTTP_CACHE_OFFSET, NULL, &min_free },
        { "loader_files=", HLV_HTTP_CACHE_COUNT, &loader_files, NULL },
        { "loader_sleep=", HLV_HTTP_CACHE_MSEC, &loader_sleep, NULL },
        { "loader_threshold=", HLV_HTTP_CACHE_MSEC, &loader_threshold, NULL },
        { "manager_files=", HLV_HTTP_CACHE_COUNT, &manager_files, NULL },
        { "manager_sleep=", HLV_HTTP_CACHE_MSEC, &manager_sleep, NULL },
        { "manager_threshold=", HLV_HTTP_CACHE_MSEC, &manager_threshold,
          NULL },
        { NULL, 0, NULL, NULL }
    };

    value = hlv_array_elts<hlv_str_t>(cf->args);

    cache->path->name = value[1];

    // A trailing slash is dropped because the name builder adds its own. The root directory, whose
    // name is that slash alone, is left as it is.
    if (cache->path->name.len > 1
        && cache->path->name.data[cache->path->name.len - 1] == '/')
    {
        cache->path->name.len--;
    }

    if (hlv_conf_full_name(cf->cycle, &cache->path->name, 0) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    for (i = 2; i < cf->args->nelts; i++) {

        if (hlv_http_file_cache_param(&value[i], "levels=", &s)) {
            if (hlv_http_file_cache_levels(cf, cache, &value[i], &s)
                != HLV_CONF_OK)
            {
                return HLV_CONF_ERROR;
            }

            continue;
        }

        if (hlv_http_file_cache_param(&value[i], "use_temp_path=", &s)) {

            if (s.len == 2 && hlv_strncmp(s.data, "on", 2) == 0) {
                use_temp_path = 1;

            } else if (s.len == 3 && hlv_strncmp(s.data, "off", 3) == 0) {
                use_temp_path = 0;

            } else {
                return hlv_http_file_cache_invalid(cf,
                           "invalid use_temp_path value \"%V\", "
                           "it must be \"on\" or \"off\"", &value[i]);
            }

            continue;
        }

        if (hlv_http_file_cache_param(&value[i], "keys_zone=", &s)) {

            name.data = s.data;
            // For "keys_zone=one:10m" the name ends at the colon, giving "one", and the text after
            // it is parsed as the size.
            last = (u_char *) hlv_strchr(name.data, ':');

            if (last == NULL) {
                return hlv_http_file_cache_invalid(cf,
                           "invalid keys zone size \"%V\"", &value[i]);
            }

            name.len = last - name.data;

            s.data = last + 1;
            s.len = value[i].data + value[i].len - s.data;

            size = hlv_parse_size(&s);

            if (size == HLV_ERROR) {
                return hlv_http_file_cache_invalid(cf,
                           "invalid keys zone size \"%V\"", &value[i]);
            }

            // Checked while reading the configuration, where the line can still be named; a zone
            // this small would otherwise fail when it is set up or at its first entry.
            if (size < (ssize_t) hlv_http_file_cache_zone_min_size(&name)) {
                return hlv_http_file_cache_invalid(cf,
                           "keys zone \"%V\" is too small", &value[i]);
            }

            continue;
        }

        switch (hlv_http_file_cache_number(cf, &value[i], numbers)) {

        case HLV_OK:
            continue;

        case HLV_ERROR:
            return HLV_CONF_ERROR;

        default: /* HLV_DECLINED */
            break;
        }

        return hlv_http_file_cache_invalid(cf, "invalid parameter \"%V\"",
                                           &value[i]);
    }

    // The zone is required. A name of no length, as in "keys_zone=:10m", is caught here too.
    if (name.len == 0 || size == 0) {
        return hlv_http_file_cache_invalid(cf,
                   "\"%V\" must have \"keys_zone\" parameter", &cmd->name);
    }

    cache->path->manager = hlv_http_file_cache_manager;
    cache->path->loader = hlv_http_file_cache_loader;
    cache->path->loader_reaped = hlv_http_file_cache_loader_reaped;
    cache->path->data = cache;
    cache->path->conf_file = cf->conf_file->file.name.data;
    cache->path->line = cf->conf_file->line;
    cache->loader_files = loader_files;
    cache->loader_sleep = loader_sleep;
    cache->loader_threshold = loader_threshold;
    cache->manager_files = manager_files;
    cache->manager_sleep = manager_sleep;
    cache->manager_threshold = manager_threshold;

    if (hlv_add_path(cf, &cache->path) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // Given the directive's own tag from cmd->post, by which the zone is tied to this kind of use.
    cache->shm_zone = hlv_shared_memory_add(cf, &name, size, cmd->post);
    if (cache->shm_zone == NULL) {
        return HLV_CONF_ERROR;
    }

    // The zone already has a cache: two directories may not share one index, since a key in it
    // does not say which directory its file is in.
    if (cache->shm_zone->data) {
        return hlv_http_file_cache_invalid(cf, "duplicate zone \"%V\"",
                                           &name);
    }

    // The init function runs later, when the memory is mapped; until then the cache has no index,
    // and max_size is still in bytes.
    cache->shm_zone->init = hlv_http_file_cache_init;
    cache->shm_zone->data = cache;

    cache->use_temp_path = use_temp_path;

    cache->inactive = inactive;
    cache->max_size = max_size;
    cache->min_free = min_free;

    caches = hlv_http_file_cache_caches(cf);
    if (caches == NULL) {
        return HLV_CONF_ERROR;
    }

    ce = hlv_array_push_type<hlv_http_file_cache_t *>(caches);
    if (ce == NULL) {
        return HLV_CONF_ERROR;
    }

    *ce = cache;

    return HLV_CONF_OK;
}


static bool
hlv_http_file_cache_valid_add(hlv_array_t *a, hlv_uint_t status, time_t valid)
{
    hlv_http_cache_valid_t  *v;

    v = hlv_array_push_type<hlv_http_cache_valid_t>(a);
    if (v == NULL) {
        return false;
    }

    v->status = status;
    v->valid = valid;

    return true;
}


// Reads "status ... time" into an array of status and time pairs. The time is the last argument
// and applies to all the statuses before it. Their order is kept, and hlv_http_file_cache_valid
// takes the first match.
char *
hlv_http_file_cache_valid_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    time_t                   valid;
    hlv_str_t               *value;
    hlv_int_t                status;
    hlv_uint_t               i, n;
    hlv_array_t            **a;
    static hlv_uint_t        statuses[] = { 200, 301, 302 };

    a = reinterpret_cast<hlv_array_t **>(static_cast<char *>(conf)
                                         + cmd->offset);

    // The directive may appear several times at one level; the first creates the array and the
    // others append to it.
    if (*a == HLV_CONF_UNSET_PTR) {
        *a = hlv_array_create(cf->pool, 1, sizeof(hlv_http_cache_valid_t));
        if (*a == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);
    n = cf->args->nelts - 1;

    valid = hlv_parse_time(&value[n], 1);
    if (valid == (time_t) HLV_ERROR) {
        return hlv_http_file_cache_invalid(cf, "invalid time value \"%V\"",
                                           &value[n]);
    }

    // A time alone stands for the three statuses in the list above.
    if (n == 1) {
        for (hlv_uint_t st : statuses) {
            if (!hlv_http_file_cache_valid_add(*a, st, valid)) {
                return HLV_CONF_ERROR;
            }
        }

        return HLV_CONF_OK;
    }

    for (i = 1; i < n; i++) {

        if (hlv_strcmp(value[i].data, "any") == 0) {
            // 0 is the mark for any status. As matching stops at the first entry that fits, an
            // "any" placed before a particular status hides it.
            status = 0;

        } else {
            status = hlv_atoi(value[i].data, value[i].len);
            if (status < 100 || status > 599) {
                return hlv_http_file_cache_invalid(cf,
                           "invalid status \"%V\"", &value[i]);
            }
        }

        if (!hlv_http_file_cache_valid_add(*a, status, valid)) {
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}
