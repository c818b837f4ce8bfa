/*
 * Defines the node and tree types of an intrusive red-black tree, its colour macros and the
 * descent shared by the insert callbacks. A tree is set up by hlv_rbtree_init() with a sentinel
 * and a callback. That callback alone decides the order; rebalancing, deleting and stepping never
 * compare keys. The sentinel stands where other trees have NULL, so a leaf's colour can be read
 * without a check.
 */
#ifndef HLV_RBTREE_H_INCLUDED_
#define HLV_RBTREE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_rbtree.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef hlv_uint_t  hlv_rbtree_key_t;
/* The signed twin of the key, for comparing keys by their difference. */
typedef hlv_int_t   hlv_rbtree_key_int_t;


typedef struct hlv_rbtree_node_s  hlv_rbtree_node_t;

struct hlv_rbtree_node_s {
    hlv_rbtree_key_t       key;
    hlv_rbtree_node_t     *left;
    hlv_rbtree_node_t     *right;
    hlv_rbtree_node_t     *parent;
    /* 1 is red and 0 is black. */
    u_char                 color;
    u_char                 data;
};


typedef struct hlv_rbtree_s  hlv_rbtree_t;

/* Called only for a non-empty tree. It must link node below a real node, point both children to
   the sentinel and colour it red. */
typedef void (*hlv_rbtree_insert_pt) (hlv_rbtree_node_t *root,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel);

struct hlv_rbtree_s {
    hlv_rbtree_node_t     *root;
    hlv_rbtree_node_t     *sentinel;
    hlv_rbtree_insert_pt   insert;
};


/* Expands to several statements, so it needs braces under an if. The tree starts empty, with the
   sentinel as its root. */
#define hlv_rbtree_init(tree, s, i)                                           \
    hlv_rbtree_sentinel_init(s);                                              \
    (tree)->root = s;                                                         \
    (tree)->sentinel = s;                                                     \
    (tree)->insert = i


#define hlv_rbtree_data(node, type, link)                                     \
    ((type *) ((u_char *) (node) - offsetof(type, link)))


void hlv_rbtree_insert(hlv_rbtree_t *tree, hlv_rbtree_node_t *node);
/* The node must be in the tree. Its key and links are cleared, so read them before the call. */
void hlv_rbtree_delete(hlv_rbtree_t *tree, hlv_rbtree_node_t *node);
void hlv_rbtree_insert_value(hlv_rbtree_node_t *root, hlv_rbtree_node_t *node,
    hlv_rbtree_node_t *sentinel);
void hlv_rbtree_insert_timer_value(hlv_rbtree_node_t *root,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel);
hlv_rbtree_node_t *hlv_rbtree_next(hlv_rbtree_t *tree,
    hlv_rbtree_node_t *node);


#define hlv_rbt_red(node)               ((node)->color = 1)
#define hlv_rbt_black(node)             ((node)->color = 0)
#define hlv_rbt_is_red(node)            ((node)->color)
#define hlv_rbt_is_black(node)          (!hlv_rbt_is_red(node))
#define hlv_rbt_copy_color(n1, n2)      (n1->color = n2->color)


/* a sentinel must be black */

#define hlv_rbtree_sentinel_init(node)  hlv_rbt_black(node)


/* The given node must not be the sentinel, whose left link is not set up; check for an empty tree
   first. */
static inline hlv_rbtree_node_t *
hlv_rbtree_min(hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel)
{
    while (node->left != sentinel) {
        node = node->left;
    }

    return node;
}

HLV_C_END


/*
 * The body of an insert callback: descends from temp, going left while
 * left(node, current) holds, and links node as a red leaf.
 */

template <typename Left>
static inline void
hlv_rbtree_insert_by(hlv_rbtree_node_t *temp, hlv_rbtree_node_t *node,
    hlv_rbtree_node_t *sentinel, Left left)
{
    /* Points at the link rather than the child, so one assignment after the loop attaches the node
       on either side. */
    hlv_rbtree_node_t  **p;

    for ( ;; ) {

        p = left(node, temp) ? &temp->left : &temp->right;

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

#endif /* HLV_RBTREE_H_INCLUDED_ */
