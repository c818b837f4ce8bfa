/*
 * Declares a binary tree that maps key prefixes to pointer-sized values, with one set of calls for
 * 32-bit keys and another for 128-bit keys given as 16 bytes. The tree does not record the key
 * width, so one tree must be used with one set only.
 */
#ifndef HLV_RADIX_TREE_H_INCLUDED_
#define HLV_RADIX_TREE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_radix_tree.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define HLV_RADIX_NO_VALUE   (uintptr_t) -1

typedef struct hlv_radix_node_s  hlv_radix_node_t;

struct hlv_radix_node_s {
    hlv_radix_node_t  *right;
    hlv_radix_node_t  *left;
    /* NULL in the root, which is how delete knows where to stop. */
    hlv_radix_node_t  *parent;
    uintptr_t          value;
};


typedef struct {
    hlv_radix_node_t  *root;
    hlv_pool_t        *pool;
    /* Deleted nodes, chained through right. */
    hlv_radix_node_t  *free;
    /* The unused rest of the current page, size bytes long. */
    char              *start;
    size_t             size;
} hlv_radix_tree_t;


hlv_radix_tree_t *hlv_radix_tree_create(hlv_pool_t *pool,
    hlv_int_t preallocate);

hlv_int_t hlv_radix32tree_insert(hlv_radix_tree_t *tree,
    uint32_t key, uint32_t mask, uintptr_t value);
hlv_int_t hlv_radix32tree_delete(hlv_radix_tree_t *tree,
    uint32_t key, uint32_t mask);
uintptr_t hlv_radix32tree_find(hlv_radix_tree_t *tree, uint32_t key);

hlv_int_t hlv_radix128tree_insert(hlv_radix_tree_t *tree,
    u_char *key, u_char *mask, uintptr_t value);
hlv_int_t hlv_radix128tree_delete(hlv_radix_tree_t *tree,
    u_char *key, u_char *mask);
uintptr_t hlv_radix128tree_find(hlv_radix_tree_t *tree, u_char *key);

HLV_C_END

#endif /* HLV_RADIX_TREE_H_INCLUDED_ */
