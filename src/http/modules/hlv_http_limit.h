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
    N                   *ln, *lnt;
    hlv_rbtree_node_t  **p;

    for (;;) {

        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else {
            ln = hlv_http_limit_node<N>(node);
            lnt = hlv_http_limit_node<N>(temp);

            p = (hlv_memn2cmp(ln->data, lnt->data, ln->len, lnt->len) < 0)
                ? &temp->left : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    hlv_rbt_red(node);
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
 * The zone init callbacks' first step on reload: the new zone takes the
 * old one's shared state when its key is the same text. HLV_DECLINED
 * when there is no old state.
 */
static inline hlv_int_t
hlv_http_limit_zone_reuse(hlv_shm_zone_t *shm_zone, hlv_str_t *key,
    hlv_str_t *okey, const char *directive)
{
    if (okey == NULL) {
        return HLV_DECLINED;
    }

    if (key->len != okey->len
        || hlv_strncmp(key->data, okey->data, key->len) != 0)
    {
        hlv_log_error(HLV_LOG_EMERG, shm_zone->shm.log, 0,
                      "%s \"%V\" uses the \"%V\" key "
                      "while previously it used the \"%V\" key",
                      directive, &shm_zone->shm.name, key, okey);
        return HLV_ERROR;
    }

    return HLV_OK;
}


#endif /* HLV_HTTP_LIMIT_H_INCLUDED_ */
