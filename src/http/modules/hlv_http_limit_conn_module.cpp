/*
 * Caps how many requests with the same key run at once, with counters in shared memory that the
 * workers change under the zone's mutex. One directive binds a key and a size to a zone, the other
 * adds pairs of zone and maximum to a location. In the preaccess phase the handler walks these
 * pairs, raises a counter for each usable key and registers a pool cleanup to lower it. A limit
 * that is full undoes the counters raised before it and turns the request away, or lets it go on
 * in dry run. The outcome stays on the main request, for the status variable and against counting
 * twice.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_limit.h>

/*
 * How many requests sharing a key are in progress at once, over all the
 * workers: a count per key in a shared zone, raised when a request is
 * admitted and given back when its pool goes.
 */

#define HLV_HTTP_LIMIT_CONN_PASSED            1
#define HLV_HTTP_LIMIT_CONN_REJECTED          2
#define HLV_HTTP_LIMIT_CONN_REJECTED_DRY_RUN  3

// The node keeps the key length in one byte, so 255 is the longest key it can record.
#define HLV_HTTP_LIMIT_CONN_MAX_KEY           255


// Laid over the rbtree node from its color field on, so color must stay first. The bytes of the
// key follow in place from data, which is why the allocation size depends on the key length.
typedef struct {
    u_char                       color;
    u_char                       len;
    // Sixteen bits are enough: a limit is at most 65535, and a count is raised only while it is
    // below the limit.
    u_short                      conn;
    u_char                       data[1];
} hlv_http_limit_conn_node_t;


// What it takes to give one count back. The node pointer stays valid without the mutex because a
// node is freed only when its count reaches 0, and the holder of this record still owns one.
typedef struct {
    hlv_shm_zone_t              *shm_zone;
    hlv_rbtree_node_t           *node;
} hlv_http_limit_conn_cleanup_t;


// The part kept in shared memory, to be read or changed with the mutex of the zone's slab pool
// held.
typedef struct {
    hlv_rbtree_t                 rbtree;
    hlv_rbtree_node_t            sentinel;
} hlv_http_limit_conn_shctx_t;


// Reached through shm_zone->data. It leads to the shared tree, to the slab pool whose mutex guards
// that tree, and to the expression that gives a request its key.
typedef struct {
    hlv_http_limit_conn_shctx_t *sh;
    hlv_slab_pool_t             *shpool;
    hlv_http_complex_value_t     key;
} hlv_http_limit_conn_ctx_t;


typedef struct {
    hlv_shm_zone_t              *shm_zone;
    hlv_uint_t                   conn;
} hlv_http_limit_conn_limit_t;


typedef struct {
    hlv_array_t                  limits;  /* of hlv_http_limit_conn_limit_t */
    // The unset marks let the merge tell a setting left out at this level from one that was given.
    hlv_uint_t                   log_level = HLV_CONF_UNSET_UINT;
    hlv_uint_t                   status_code = HLV_CONF_UNSET_UINT;
    hlv_flag_t                   dry_run = HLV_CONF_UNSET;
} hlv_http_limit_conn_conf_t;


static hlv_int_t hlv_http_limit_conn_status_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);
static void hlv_http_limit_conn_cleanup(void *data);
static hlv_int_t hlv_http_limit_conn_init_zone(hlv_shm_zone_t *shm_zone,
    void *data);
static char *hlv_http_limit_conn_zone(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_limit_conn(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static void *hlv_http_limit_conn_create_conf(hlv_conf_t *cf);
static char *hlv_http_limit_conn_merge_conf(hlv_conf_t *cf, void *parent,
    void *child);
static hlv_int_t hlv_http_limit_conn_add_variables(hlv_conf_t *cf);
static hlv_int_t hlv_http_limit_conn_init(hlv_conf_t *cf);


static hlv_command_t  hlv_http_limit_conn_commands[] = {

    { .name = hlv_string("limit_conn_zone"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_TAKE2,
      .set = hlv_http_limit_conn_zone },

    { .name = hlv_string("limit_conn"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE2,
      .set = hlv_http_limit_conn,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    HLV_HTTP_LIMIT_ROWS("limit_conn", hlv_http_limit_conn_conf_t,
                        log_level),

      hlv_null_command
};


static hlv_http_module_t  hlv_http_limit_conn_module_ctx = {
    .preconfiguration = hlv_http_limit_conn_add_variables,
    .postconfiguration = hlv_http_limit_conn_init,
    .create_loc_conf = hlv_http_limit_conn_create_conf,
    .merge_loc_conf = hlv_http_limit_conn_merge_conf,
};


hlv_module_t  hlv_http_limit_conn_module = {
    .ctx = &hlv_http_limit_conn_module_ctx,
    .commands = hlv_http_limit_conn_commands,
    .type = HLV_HTTP_MODULE,
};


// Not cacheable, since the value changes once the handler has run.
static hlv_http_variable_t  hlv_http_limit_conn_vars[] = {

    { hlv_string("limit_conn_status"), NULL,
      hlv_http_limit_conn_status_variable, 0, HLV_HTTP_VAR_NOCACHEABLE, 0 },

      hlv_http_null_variable
};


// Listed in the order of the status codes, which start at 1: code 1 goes with PASSED, code 3 with
// REJECTED_DRY_RUN. Status 0 has no entry, as it means that no limit was applied.
static hlv_str_t  hlv_http_limit_conn_status[] = {
    hlv_string("PASSED"),
    hlv_string("REJECTED"),
    hlv_string("REJECTED_DRY_RUN")
};


/* raises the count of key in the zone: the node, or null when over */
static hlv_rbtree_node_t *
hlv_http_limit_conn_raise(hlv_http_limit_conn_limit_t *limit, hlv_str_t *key,
    hlv_uint_t *over)
{
    uint32_t                     hash;
    hlv_rbtree_node_t           *node;
    hlv_http_limit_conn_ctx_t   *ctx;
    hlv_http_limit_conn_node_t  *lc;

    ctx = static_cast<hlv_http_limit_conn_ctx_t *>(limit->shm_zone->data);
    hash = hlv_crc32_short(key->data, key->len);
    *over = 0;

    // Lookup, insertion and increment share one lock. Otherwise two workers could both miss the
    // key and insert it twice, or both take the last free place.
    hlv_shmtx_lock(&ctx->shpool->mutex);

    node = hlv_http_limit_lookup<hlv_http_limit_conn_node_t>(
               &ctx->sh->rbtree, hash, key);

    // No node means no request in progress for the key. A configured limit is at least 1, so the
    // first request needs no comparison.
    if (node == NULL) {
        node = static_cast<hlv_rbtree_node_t *>(hlv_slab_alloc_locked(
                   ctx->shpool,
                   hlv_http_limit_node_size<hlv_http_limit_conn_node_t>(
                       key->len)));

        // When the zone has no room, node stays null with *over at 0, and the caller rejects the
        // request without logging that a limit was reached.
        if (node != NULL) {
            lc = hlv_http_limit_node<hlv_http_limit_conn_node_t>(node);

            // The hash places the node in the tree; the stored length and bytes are there to tell
            // apart keys whose hashes collide.
            node->key = hash;
            lc->len = (u_char) key->len;
            lc->conn = 1;
            hlv_memcpy(lc->data, key->data, key->len);

            hlv_rbtree_insert(&ctx->sh->rbtree, node);
        }

    } else {
        lc = hlv_http_limit_node<hlv_http_limit_conn_node_t>(node);

        // With a limit of 2, two requests bring the count to 2 and the third finds 2 >= 2 and is
        // refused. The count is left alone then, so a refused request owes nothing to this node.
        if ((hlv_uint_t) lc->conn >= limit->conn) {
            node = NULL;
            *over = 1;

        } else {
            lc->conn++;
        }
    }

    hlv_shmtx_unlock(&ctx->shpool->mutex);

    return node;
}


/* gives back at once the counts this handler raised before a rejection */
static void
hlv_http_limit_conn_cleanup_all(hlv_pool_t *pool)
{
    hlv_pool_cleanup_t  *cln;

    // Relies on new cleanups going to the front of the list, so that the entries of this handler
    // are met first. The walk ends at the first entry of another handler.
    cln = pool->cleanup;

    while (cln && cln->handler == hlv_http_limit_conn_cleanup) {
        hlv_http_limit_conn_cleanup(cln->data);
        cln = cln->next;
    }

    // Unlinks the entries just run. Left on the list, they would lower the same counts again when
    // the pool is destroyed, perhaps in nodes already freed.
    pool->cleanup = cln;
}


// Applies the limits in the order configured. HLV_DECLINED lets the request go on, the configured
// status rejects it, and a 500 reports a key that could not be evaluated or a cleanup that could
// not be allocated. Whichever way it backs out, the counts raised so far are given back first.
static hlv_int_t
hlv_http_limit_conn_handler(hlv_http_request_t *r)
{
    hlv_str_t                       key;
    hlv_uint_t                      i, over;
    hlv_rbtree_node_t              *node;
    hlv_pool_cleanup_t             *cln;
    hlv_http_limit_conn_ctx_t      *ctx;
    hlv_http_limit_conn_conf_t     *lccf;
    hlv_http_limit_conn_limit_t    *limits;
    hlv_http_limit_conn_cleanup_t  *lccln;

    // Kept on the main request, so its subrequests are not counted again. While no key has been
    // usable it stays 0, and a later pass tries the limits anew.
    if (r->main->limit_conn_status) {
        return HLV_DECLINED;
    }

    lccf = hlv_http_get_module_loc_conf<hlv_http_limit_conn_conf_t>(
               r, hlv_http_limit_conn_module);
    limits = hlv_array_elts<hlv_http_limit_conn_limit_t>(&lccf->limits);

    for (i = 0; i < lccf->limits.nelts; i++) {
        ctx = static_cast<hlv_http_limit_conn_ctx_t *>(
                  limits[i].shm_zone->data);

        if (hlv_http_complex_value(r, &ctx->key, &key) != HLV_OK) {
            hlv_http_limit_conn_cleanup_all(r->pool);
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (hlv_http_limit_key_usable(r, &ctx->key, &key,
                                      HLV_HTTP_LIMIT_CONN_MAX_KEY)
            != HLV_OK)
        {
            // An unusable key, such as one too long for the node, leaves out this limit alone; the
            // rest still apply.
            continue;
        }

        r->main->limit_conn_status = HLV_HTTP_LIMIT_CONN_PASSED;

        node = hlv_http_limit_conn_raise(&limits[i], &key, &over);

        if (node == NULL) {
            if (over) {
                hlv_log_error(lccf->log_level, r->connection->log, 0,
                              "limiting connections%s by zone \"%V\"",
                              lccf->dry_run ? ", dry run," : "",
                              &limits[i].shm_zone->shm.name);
            }

            // The limit that failed has raised nothing, so these are the counts of the limits
            // before it. They go back in dry run too: the request then proceeds without being
            // counted anywhere.
            hlv_http_limit_conn_cleanup_all(r->pool);

            if (lccf->dry_run) {
                r->main->limit_conn_status =
                    HLV_HTTP_LIMIT_CONN_REJECTED_DRY_RUN;
                return HLV_DECLINED;
            }

            r->main->limit_conn_status = HLV_HTTP_LIMIT_CONN_REJECTED;

            return lccf->status_code;
        }

        cln = hlv_pool_cleanup_add(r->pool,
                                   sizeof(hlv_http_limit_conn_cleanup_t));
        if (cln == NULL) {
            // The count is up but no cleanup entry exists to lower it, so a record on the stack
            // goes straight to the cleanup function. Otherwise the count would stay raised after
            // the request had ended.
            hlv_http_limit_conn_cleanup_t  back = { limits[i].shm_zone, node };

            hlv_http_limit_conn_cleanup(&back);
            hlv_http_limit_conn_cleanup_all(r->pool);

            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        cln->handler = hlv_http_limit_conn_cleanup;
        lccln = static_cast<hlv_http_limit_conn_cleanup_t *>(cln->data);

        lccln->shm_zone = limits[i].shm_zone;
        lccln->node = node;
    }

    return HLV_DECLINED;
}


// Gives back one count, when the pool goes or earlier when the handler backs out. A node goes with
// its last count, so idle keys take no room and this zone needs no expiry.
static void
hlv_http_limit_conn_cleanup(void *data)
{
    auto  *lccln = static_cast<hlv_http_limit_conn_cleanup_t *>(data);

    hlv_rbtree_node_t           *node;
    hlv_http_limit_conn_ctx_t   *ctx;
    hlv_http_limit_conn_node_t  *lc;

    ctx = static_cast<hlv_http_limit_conn_ctx_t *>(lccln->shm_zone->data);
    node = lccln->node;
    lc = hlv_http_limit_node<hlv_http_limit_conn_node_t>(node);

    hlv_shmtx_lock(&ctx->shpool->mutex);

    // Decrement, test and removal share one lock; otherwise another worker could raise the count
    // of a node about to be freed.
    lc->conn--;

    if (lc->conn == 0) {
        hlv_rbtree_delete(&ctx->sh->rbtree, node);
        hlv_slab_free_locked(ctx->shpool, node);
    }

    hlv_shmtx_unlock(&ctx->shpool->mutex);
}


// No callback is passed, as the shared state here is the tree alone, without a queue to set up.
static hlv_int_t
hlv_http_limit_conn_init_zone(hlv_shm_zone_t *shm_zone, void *data)
{
    return hlv_http_limit_init_zone<hlv_http_limit_conn_ctx_t,
                                    hlv_http_limit_conn_node_t>(
               shm_zone, data, "limit_conn_zone", "limit_conn_zone", NULL);
}


static hlv_int_t
hlv_http_limit_conn_status_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    return hlv_http_limit_status_value(v, r->main->limit_conn_status,
                                       hlv_http_limit_conn_status);
}


static void *
hlv_http_limit_conn_create_conf(hlv_conf_t *cf)
{
    /* limits: an empty array, made when a level applies a zone */
    return hlv_palloc_init<hlv_http_limit_conn_conf_t>(cf->pool);
}


static char *
hlv_http_limit_conn_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_limit_conn_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_limit_conn_conf_t *>(child);

    (void) cf;

    // Limits are inherited as a whole or not at all: a level with one limit of its own drops every
    // limit of its parent. Inherited, the array header is copied and both levels share the
    // elements.
    if (conf->limits.elts == NULL) {
        conf->limits = prev->limits;
    }

    hlv_conf_merge_uint_value(conf->log_level, prev->log_level, HLV_LOG_ERR);
    hlv_conf_merge_uint_value(conf->status_code, prev->status_code,
                              HLV_HTTP_SERVICE_UNAVAILABLE);
    hlv_conf_merge_value(conf->dry_run, prev->dry_run, 0);

    return HLV_CONF_OK;
}


static char *
hlv_http_limit_conn_zone(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    ssize_t                             size;
    hlv_str_t                          *value, name, s;
    hlv_http_limit_conn_ctx_t          *ctx;

    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("zone"), 0 },
        { hlv_null_string, 0 }
    };

    (void) conf;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    ctx = hlv_http_limit_zone_ctx<hlv_http_limit_conn_ctx_t>(cf);
    if (ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    // The table has one name, with the id 0, so any other result means that the argument is not
    // the zone parameter.
    if (hlv_conf_match_param(&value[2], params, &s) != 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[2]);
        return HLV_CONF_ERROR;
    }

    if (hlv_http_limit_zone_param(cf, &value[2], &s, &name, &size)
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    return hlv_http_limit_zone_bind(cf, cmd, &name, size,
                                    &hlv_http_limit_conn_module, ctx,
                                    hlv_http_limit_conn_init_zone);
}


static char *
hlv_http_limit_conn(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *lccf = static_cast<hlv_http_limit_conn_conf_t *>(conf);

    char                         *rv;
    hlv_int_t                     n;
    hlv_str_t                    *value;
    hlv_shm_zone_t               *shm_zone;
    hlv_http_limit_conn_limit_t  *limit;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // The size is 0 because this directive merely refers to a zone; limit_conn_zone gives the real
    // size.
    shm_zone = hlv_shared_memory_add(cf, &value[1], 0,
                                     &hlv_http_limit_conn_module);
    if (shm_zone == NULL) {
        return HLV_CONF_ERROR;
    }

    n = hlv_atoi(value[2].data, value[2].len);

    // Refusing 0 matters to the raise step, which admits the first request of a key without
    // looking at the limit.
    if (n <= 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid number of connections \"%V\"", &value[2]);
        return HLV_CONF_ERROR;
    }

    // The count in the node has 16 bits. With 65535 as the largest limit the increment cannot wrap
    // to 0, which would make a busy node look unused.
    if (n > 65535) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "connection limit must be less 65536");
        return HLV_CONF_ERROR;
    }

    rv = hlv_http_limit_push(cf, &lccf->limits, shm_zone, &limit);
    if (rv != HLV_CONF_OK) {
        return rv;
    }

    limit->conn = n;
    limit->shm_zone = shm_zone;

    (void) cmd;

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_limit_conn_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_limit_conn_vars);
}


static hlv_int_t
hlv_http_limit_conn_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_PREACCESS_PHASE,
                                      hlv_http_limit_conn_handler);
}
