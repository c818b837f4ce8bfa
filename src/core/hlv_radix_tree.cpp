/*
 * Stores values under key prefixes in a binary tree and finds the value of the longest prefix that
 * matches a key. The public functions wrap 32-bit or 128-bit keys in a key type and hand them to
 * one template each for insert, delete and find. A set key bit leads right and a clear one left,
 * so a node's depth is its prefix length. Nodes are cut from page-sized pieces of the pool, and
 * deleted ones are reused through a free list. HLV_RADIX_NO_VALUE marks a node without a value and
 * so cannot serve as a stored value.
 */
#include <hlv_config.h>
#include <hlv_core.h>


/*
 * One walk serves both key widths: a key type tells the width and the
 * key and mask bit at each depth, counted from the top bit.
 */

namespace {

struct hlv_radix_key32_t {
    uint32_t  key;
    uint32_t  mask;

    static constexpr hlv_uint_t  width = 32;

    // Here i = 0 tests 0x80000000 and i = 31 tests 1; i must stay below width, as a shift by 32 is
    // undefined.
    bool key_bit(hlv_uint_t i) const { return key & (0x80000000u >> i); }
    bool mask_bit(hlv_uint_t i) const { return mask & (0x80000000u >> i); }
};


struct hlv_radix_key128_t {
    // Both pointers are borrowed for the call; the tree keeps no reference to them.
    u_char  *key;
    u_char  *mask;

    static constexpr hlv_uint_t  width = 128;

    // The byte is i / 8 and the bit is counted from its top: i = 10 tests 0x20 in byte 1.
    bool key_bit(hlv_uint_t i) const { return key[i >> 3] & (0x80 >> (i & 7)); }
    bool mask_bit(hlv_uint_t i) const { return mask[i >> 3] & (0x80 >> (i & 7)); }
};

} // namespace


static hlv_radix_node_t *hlv_radix_alloc(hlv_radix_tree_t *tree);


// Walks the existing nodes as far as they go, then adds the missing ones. The mask is expected to
// be contiguous from the top: the walk ends at its first clear bit.
template <typename K>
static hlv_int_t
hlv_radix_insert(hlv_radix_tree_t *tree, K k, uintptr_t value)
{
    hlv_uint_t         i;
    hlv_radix_node_t  *node, *next;

    i = 0;
    node = tree->root;
    next = tree->root;

    while (i < K::width && k.mask_bit(i)) {
        next = k.key_bit(i) ? node->right : node->left;

        // Here node is the deepest existing node and i its depth, and the second loop resumes from
        // both.
        if (next == NULL) {
            break;
        }

        i++;
        node = next;
    }

    // True when the whole prefix already has nodes. A zero mask skips the loop and ends up at the
    // root.
    if (next) {
        // A stored value is not replaced; the caller has to delete it first.
        if (node->value != HLV_RADIX_NO_VALUE) {
            return HLV_BUSY;
        }

        node->value = value;
        return HLV_OK;
    }

    while (i < K::width && k.mask_bit(i)) {
        next = hlv_radix_alloc(tree);
        if (next == NULL) {
            return HLV_ERROR;
        }

        // All fields are set because the memory is not cleared, and in a reused node right still
        // holds the free list link.
        next->right = NULL;
        next->left = NULL;
        next->parent = node;
        next->value = HLV_RADIX_NO_VALUE;

        if (k.key_bit(i)) {
            node->right = next;

        } else {
            node->left = next;
        }

        i++;
        node = next;
    }

    node->value = value;

    return HLV_OK;
}


template <typename K>
static hlv_int_t
hlv_radix_delete(hlv_radix_tree_t *tree, K k)
{
    hlv_uint_t         i;
    hlv_radix_node_t  *node;

    i = 0;
    node = tree->root;

    while (node && i < K::width && k.mask_bit(i)) {
        node = k.key_bit(i) ? node->right : node->left;
        i++;
    }

    if (node == NULL) {
        return HLV_ERROR;
    }

    if (node->right || node->left || node->parent == NULL) {

        /* an inner node and the root stay, only their value goes */

        if (node->value != HLV_RADIX_NO_VALUE) {
            node->value = HLV_RADIX_NO_VALUE;
            return HLV_OK;
        }

        return HLV_ERROR;
    }

    // Removes the leaf and then each ancestor left with neither child nor value, stopping below
    // the root. If a 16-bit prefix hangs alone under a stored 8-bit one, deleting it frees the
    // eight nodes at depths 16 to 9.
    for ( ;; ) {
        if (node->parent->right == node) {
            node->parent->right = NULL;

        } else {
            node->parent->left = NULL;
        }

        // The right link doubles as the free list link, while parent stays intact for the climb.
        node->right = tree->free;
        tree->free = node;

        node = node->parent;

        if (node->right || node->left) {
            break;
        }

        if (node->value != HLV_RADIX_NO_VALUE) {
            break;
        }

        if (node->parent == NULL) {
            break;
        }
    }

    return HLV_OK;
}


template <typename K>
static uintptr_t
hlv_radix_find(hlv_radix_tree_t *tree, K k)
{
    hlv_uint_t         i;
    uintptr_t          value;
    hlv_radix_node_t  *node;

    i = 0;
    value = HLV_RADIX_NO_VALUE;
    node = tree->root;

    while (node) {
        // Deeper values replace shallower ones. With values at 0x0a000000 (8 bits) and 0x0a010000
        // (16 bits), key 0x0a010203 gets the second and 0x0a020000 the first.
        if (node->value != HLV_RADIX_NO_VALUE) {
            value = node->value;
        }

        // Comes after the value check so that a full-width node counts, and before key_bit(),
        // which has no bit at this depth.
        if (i == K::width) {
            break;
        }

        node = k.key_bit(i) ? node->right : node->left;
        i++;
    }

    return value;
}


hlv_radix_tree_t *
hlv_radix_tree_create(hlv_pool_t *pool, hlv_int_t preallocate)
{
    uint32_t           key, mask, inc;
    hlv_radix_tree_t  *tree;

    tree = hlv_palloc_type<hlv_radix_tree_t>(pool);
    if (tree == NULL) {
        return NULL;
    }

    tree->pool = pool;
    tree->free = NULL;
    // No page yet: a zero size makes the first hlv_radix_alloc() fetch one.
    tree->start = NULL;
    tree->size = 0;

    tree->root = hlv_radix_alloc(tree);
    if (tree->root == NULL) {
        return NULL;
    }

    tree->root->right = NULL;
    tree->root->left = NULL;
    tree->root->parent = NULL;
    tree->root->value = HLV_RADIX_NO_VALUE;

    if (preallocate == 0) {
        return tree;
    }

    /*
     * Preallocation of the first nodes keeps the top of the tree in
     * one page: 6 levels take 127 nodes, which fit a page of 128 nodes
     * of 32 bytes (4096 bytes), 7 levels fit a page of 256 nodes.
     */

    if (preallocate == -1) {
        switch (hlv_pagesize / sizeof(hlv_radix_node_t)) {

        case 128:
            preallocate = 6;
            break;

        case 256:
            preallocate = 7;
            break;

        default:
            preallocate = 8;
        }
    }

    mask = 0;
    inc = 0x80000000;

    // Each pass adds one whole level. In the second, mask is 0xc0000000 and inc 0x40000000, so the
    // keys are 0, 0x40000000, 0x80000000 and 0xc0000000; the next addition wraps key to 0 and ends
    // the pass.
    while (preallocate--) {

        key = 0;
        mask >>= 1;
        mask |= 0x80000000;

        do {
            // Inserting the "no value" mark creates the nodes yet leaves them open for a later
            // insert.
            if (hlv_radix32tree_insert(tree, key, mask, HLV_RADIX_NO_VALUE)
                != HLV_OK)
            {
                return NULL;
            }

            key += inc;

        } while (key);

        inc >>= 1;
    }

    return tree;
}


hlv_int_t
hlv_radix32tree_insert(hlv_radix_tree_t *tree, uint32_t key, uint32_t mask,
    uintptr_t value)
{
    return hlv_radix_insert(tree, hlv_radix_key32_t{key, mask}, value);
}


hlv_int_t
hlv_radix32tree_delete(hlv_radix_tree_t *tree, uint32_t key, uint32_t mask)
{
    return hlv_radix_delete(tree, hlv_radix_key32_t{key, mask});
}


uintptr_t
hlv_radix32tree_find(hlv_radix_tree_t *tree, uint32_t key)
{
    // The search never looks at the mask, so 0 here, and NULL for 128-bit keys, is only a filler.
    return hlv_radix_find(tree, hlv_radix_key32_t{key, 0});
}


hlv_int_t
hlv_radix128tree_insert(hlv_radix_tree_t *tree, u_char *key, u_char *mask,
    uintptr_t value)
{
    return hlv_radix_insert(tree, hlv_radix_key128_t{key, mask}, value);
}


hlv_int_t
hlv_radix128tree_delete(hlv_radix_tree_t *tree, u_char *key, u_char *mask)
{
    return hlv_radix_delete(tree, hlv_radix_key128_t{key, mask});
}


uintptr_t
hlv_radix128tree_find(hlv_radix_tree_t *tree, u_char *key)
{
    return hlv_radix_find(tree, hlv_radix_key128_t{key, NULL});
}


static hlv_radix_node_t *
hlv_radix_alloc(hlv_radix_tree_t *tree)
{
    hlv_radix_node_t  *p;

    if (tree->free) {
        p = tree->free;
        tree->free = tree->free->right;
        return p;
    }

    // A remainder too small for a node is given up and a new aligned page is started.
    if (tree->size < sizeof(hlv_radix_node_t)) {
        tree->start = (char *) hlv_pmemalign(tree->pool, hlv_pagesize,
                                             hlv_pagesize);
        if (tree->start == NULL) {
            return NULL;
        }

        tree->size = hlv_pagesize;
    }

    p = (hlv_radix_node_t *) tree->start;
    tree->start += sizeof(hlv_radix_node_t);
    tree->size -= sizeof(hlv_radix_node_t);

    return p;
}
