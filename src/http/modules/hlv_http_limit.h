#ifndef HLV_HTTP_LIMIT_H_INCLUDED_
#define HLV_HTTP_LIMIT_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_http.h> before <hlv_http_limit.h>"
#include <the build stops at the error above>
#endif

/*
 * What the connection and the request-rate limiters share: zones of nodes
 * keyed by the CRC32 of a key text, the zone's directive parameter, the
 * log levels they take and the checks of a key's value.
 *
 * A node is one slab block: the link part of a tree node followed by the
 * limiter's node type N, which begins at the tree node's colour byte and
 * has the members len (of the key text) and data (the key text).
 */


static const hlv_conf_enum_t  hlv_http_limit_log_levels[] = {
    { hlv_string("info"), HLV_LOG_INFO },
    { hlv_string("notice"), HLV_LOG_NOTICE },
    { hlv_string("warn"), HLV_LOG_WARN },
    { hlv_string("error"), HLV_LOG_ERR },
    { hlv_null_string, 0 }
};


static const hlv_conf_num_bounds_t  hlv_http_limit_status_bounds = {
    hlv_conf_check_num_bounds, 400, 599
};


template <typename N>
static inline N *
hlv_http_limit_node(hlv_rbtree_node_t *node)
{
    return reinterpret_cast<N *>(&node->color);
}


/* smaller key to the left, equal keys ordered by their texts */
template <typename N>
static void
hlv_http_limit_rbtree_insert_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel)
{
    hlv_rbtree_insert_by(temp, node, sentinel,
        [](hlv_rbtree_node_t *n, hlv_rbtree_node_t *t) {
            if (n->key != t->key) {
                return n->key < t->key;
            }

            N  *ln = hlv_http_limit_node<N>(n);
            N  *lnt = hlv_http_limit_node<N>(t);

            return hlv_memn2cmp(ln->data, lnt->data, ln->len, lnt->len) < 0;
        });
}


/* the node of key in the tree, or null */
template <typename N>
static inline hlv_rbtree_node_t *
hlv_http_limit_lookup(hlv_rbtree_t *tree, uint32_t hash, hlv_str_t *key)
{
    hlv_int_t           rc;
    hlv_rbtree_node_t  *node, *sentinel;

    node = tree->root;
    sentinel = tree->sentinel;

    while (node != sentinel) {

        if (hash != node->key) {
            node = (hash < node->key) ? node->left : node->right;
            continue;
        }

        N  *ln = hlv_http_limit_node<N>(node);

        rc = hlv_memn2cmp(key->data, ln->data, key->len, (size_t) ln->len);

        if (rc == 0) {
            return node;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


/* the size of a node of N holding a key of len bytes */
template <typename N>
static inline size_t
hlv_http_limit_node_size(size_t len)
{
    return offsetof(hlv_rbtree_node_t, color) + offsetof(N, data) + len;
}


/*
 * The value of a zone= parameter, "name:size", into name and size; the
 * refusal is logged with the whole parameter arg.
 */
static inline hlv_int_t
hlv_http_limit_zone_param(hlv_conf_t *cf, hlv_str_t *arg, hlv_str_t *value,
    hlv_str_t *name, ssize_t *size)
{
    u_char     *p;
    hlv_str_t   s;

    p = hlv_strlchr(value->data, value->data + value->len, ':');

    if (p == NULL) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid zone size \"%V\"", arg);
        return HLV_ERROR;
    }

    name->data = value->data;
    name->len = p - value->data;

    s.data = p + 1;
    s.len = value->data + value->len - s.data;

    *size = hlv_parse_size(&s);

    if (*size == HLV_ERROR) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid zone size \"%V\"", arg);
        return HLV_ERROR;
    }

    if (*size < (ssize_t) (8 * hlv_pagesize)) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "zone \"%V\" is too small", arg);
        return HLV_ERROR;
    }

    return HLV_OK;
}


/*
 * The first step of a zone directive: its context, with the key (the
 * directive's first argument) compiled; null on failure.
 */
template <typename Ctx>
static Ctx *
hlv_http_limit_zone_ctx(hlv_conf_t *cf)
{
    Ctx                               *ctx;
    hlv_http_compile_complex_value_t   ccv;

    ctx = hlv_pcalloc_type<Ctx>(cf->pool);
    if (ctx == NULL) {
        return NULL;
    }

    ccv.cf = cf;
    ccv.value = &hlv_array_elts<hlv_str_t>(cf->args)[1];
    ccv.complex_value = &ctx->key;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return NULL;
    }

    return ctx;
}


/*
 * The last step of a zone directive: the zone name:size declared for
 * module and bound to ctx, whose init callback is init; a zone already
 * bound to a key is refused.
 */
template <typename Ctx>
static char *
hlv_http_limit_zone_bind(hlv_conf_t *cf, hlv_command_t *cmd, hlv_str_t *name,
    ssize_t size, hlv_module_t *module, Ctx *ctx, hlv_shm_zone_init_pt init)
{
    hlv_shm_zone_t  *shm_zone;

    if (name->len == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"zone\" parameter",
                           &cmd->name);
        return HLV_CONF_ERROR;
    }

    shm_zone = hlv_shared_memory_add(cf, name, size, module);
    if (shm_zone == NULL) {
        return HLV_CONF_ERROR;
    }

    if (shm_zone->data) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "%V \"%V\" is already bound to key \"%V\"",
                           &cmd->name, name,
                           &static_cast<Ctx *>(shm_zone->data)->key.value);
        return HLV_CONF_ERROR;
    }

    shm_zone->init = init;
    shm_zone->data = ctx;

    return HLV_CONF_OK;
}


/*
 * A key's value: HLV_OK to count it, HLV_DECLINED to skip it (empty, or
 * longer than max, which is logged).
 */
static inline hlv_int_t
hlv_http_limit_key_usable(hlv_http_request_t *r, hlv_http_complex_value_t *cv,
    hlv_str_t *key, size_t max)
{
    if (key->len == 0) {
        return HLV_DECLINED;
    }

    if (key->len > max) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "the value of the \"%V\" key "
                      "is more than %uz bytes: \"%V\"",
                      &cv->value, max, key);
        return HLV_DECLINED;
    }

    return HLV_OK;
}


/*
 * The zone's init callback: on reload the new zone takes the old one's
 * shared state when its key is the same text; a zone made afresh gets its
 * tree of N, its log context " in WHERE \"name\"", and whatever fresh
 * adds. Ctx has the members sh, shpool and key.
 */
template <typename Ctx, typename N>
static hlv_int_t
hlv_http_limit_init_zone(hlv_shm_zone_t *shm_zone, void *data,
    const char *directive, const char *where, void (*fresh)(Ctx *ctx))
{
    using Sh = std::remove_pointer_t<decltype(Ctx::sh)>;

    auto  *octx = static_cast<Ctx *>(data);
    auto  *ctx = static_cast<Ctx *>(shm_zone->data);

    size_t  len;

    if (octx) {
        if (ctx->key.value.len != octx->key.value.len
            || hlv_strncmp(ctx->key.value.data, octx->key.value.data,
                           ctx->key.value.len)
               != 0)
        {
            hlv_log_error(HLV_LOG_EMERG, shm_zone->shm.log, 0,
                          "%s \"%V\" uses the \"%V\" key "
                          "while previously it used the \"%V\" key",
                          directive, &shm_zone->shm.name, &ctx->key.value,
                          &octx->key.value);
            return HLV_ERROR;
        }

        ctx->sh = octx->sh;
        ctx->shpool = octx->shpool;

        return HLV_OK;
    }

    ctx->shpool = reinterpret_cast<hlv_slab_pool_t *>(shm_zone->shm.addr);

    if (shm_zone->shm.exists) {
        ctx->sh = static_cast<Sh *>(ctx->shpool->data);
        return HLV_OK;
    }

    ctx->sh = static_cast<Sh *>(hlv_slab_alloc(ctx->shpool, sizeof(Sh)));
    if (ctx->sh == NULL) {
        return HLV_ERROR;
    }

    ctx->shpool->data = ctx->sh;

    hlv_rbtree_init(&ctx->sh->rbtree, &ctx->sh->sentinel,
                    hlv_http_limit_rbtree_insert_value<N>);

    len = sizeof(" in  \"\"") + hlv_strlen(where) + shm_zone->shm.name.len;

    ctx->shpool->log_ctx = static_cast<u_char *>(
                               hlv_slab_alloc(ctx->shpool, len));
    if (ctx->shpool->log_ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_sprintf(ctx->shpool->log_ctx, " in %s \"%V\"%Z", where,
                &shm_zone->shm.name);

    if (fresh) {
        fresh(ctx);
    }

    return HLV_OK;
}


/* a limiter's variable: the text of its outcome, not found while 0 */
static inline hlv_int_t
hlv_http_limit_status_value(hlv_http_variable_value_t *v, hlv_uint_t status,
    const hlv_str_t *names)
{
    if (status == 0) {
        v->not_found = 1;
        return HLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->len = names[status - 1].len;
    v->data = names[status - 1].data;

    return HLV_OK;
}


/* a level's next limit, of a zone the level has not applied yet */
template <typename L>
static inline char *
hlv_http_limit_push(hlv_conf_t *cf, hlv_array_t *limits,
    hlv_shm_zone_t *shm_zone, L **limit)
{
    hlv_uint_t   i;
    L           *l;

    if (limits->elts == NULL
        && hlv_array_init_type<L>(limits, cf->pool, 1) != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    l = hlv_array_elts<L>(limits);

    for (i = 0; i < limits->nelts; i++) {
        if (l[i].shm_zone == shm_zone) {
            return (char *) "is duplicate";
        }
    }

    *limit = hlv_array_push_type<L>(limits);

    return (*limit == NULL) ? HLV_CONF_ERROR : HLV_CONF_OK;
}


/* the rows of PREFIX_log_level, PREFIX_status and PREFIX_dry_run */
#define HLV_HTTP_LIMIT_ROWS(prefix, conf_t, level)                             \
    { .name = hlv_string(prefix "_log_level"),                                 \
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF         \
              |HLV_CONF_TAKE1,                                               \
      .set = hlv_conf_set_enum_slot,                                         \
      .conf = HLV_HTTP_LOC_CONF_OFFSET,                                      \
      .offset = offsetof(conf_t, level),                                     \
      .post = (void *) hlv_http_limit_log_levels },                          \
                                                                             \
    { .name = hlv_string(prefix "_status"),                                    \
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF         \
              |HLV_CONF_TAKE1,                                               \
      .set = hlv_conf_set_num_slot,                                          \
      .conf = HLV_HTTP_LOC_CONF_OFFSET,                                      \
      .offset = offsetof(conf_t, status_code),                               \
      .post = (void *) &hlv_http_limit_status_bounds },                      \
                                                                             \
    { .name = hlv_string(prefix "_dry_run"),                                   \
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF         \
              |HLV_CONF_FLAG,                                                \
      .set = hlv_conf_set_flag_slot,                                         \
      .conf = HLV_HTTP_LOC_CONF_OFFSET,                                      \
      .offset = offsetof(conf_t, dry_run) }


#endif /* HLV_HTTP_LIMIT_H_INCLUDED_ */
