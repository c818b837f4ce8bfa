/*
 * Inserts into, deletes from and steps through a red-black tree whose nodes are embedded in the
 * callers' structures. Insert lets the tree's callback choose the place and link the node as a red
 * leaf, then recolours and rotates until no red node has a red parent. Delete unlinks the node, or
 * puts its successor in its place, and repairs the balance if a black node was lost from a path.
 * Nothing is allocated, freed or locked here.
 */
#include <hlv_config.h>
#include <hlv_core.h>


/*
 * The red-black tree code follows the classic algorithms; the sentinel
 * is shared by all leaves and its parent field is written during delete,
 * which the fix-up relies on.
 */


static inline void hlv_rbtree_left_rotate(hlv_rbtree_node_t **root,
    hlv_rbtree_node_t *sentinel, hlv_rbtree_node_t *node);
static inline void hlv_rbtree_right_rotate(hlv_rbtree_node_t **root,
    hlv_rbtree_node_t *sentinel, hlv_rbtree_node_t *node);


void
hlv_rbtree_insert(hlv_rbtree_t *tree, hlv_rbtree_node_t *node)
{
    hlv_rbtree_node_t  **root, *temp, *sentinel;

    /* a binary tree insert */

    root = &tree->root;
    sentinel = tree->sentinel;

    // The callback needs a real node to start from, so the first node is linked here, black as a
    // root must be.
    if (*root == sentinel) {
        node->parent = NULL;
        node->left = sentinel;
        node->right = sentinel;
        hlv_rbt_black(node);
        *root = node;

        return;
    }

    tree->insert(*root, node, sentinel);

    /* re-balance tree */

    while (node != *root && hlv_rbt_is_red(node->parent)) {

        // A red parent cannot be the root, which is black, so the grandparent exists.
        if (node->parent == node->parent->parent->left) {
            temp = node->parent->parent->right;

            // With a red uncle recolouring is enough, but the grandparent turns red and may clash
            // with its own parent, so the loop goes on from there.
            if (hlv_rbt_is_red(temp)) {
                hlv_rbt_black(node->parent);
                hlv_rbt_black(temp);
                hlv_rbt_red(node->parent->parent);
                node = node->parent->parent;

            } else {
                // An inner child is first rotated outwards. Now node names the former parent, the
                // lower of the two, and the steps below fit both shapes.
                if (node == node->parent->right) {
                    node = node->parent;
                    hlv_rbtree_left_rotate(root, sentinel, node);
                }

                // The parent becomes the black top of this subtree, which ends the loop.
                hlv_rbt_black(node->parent);
                hlv_rbt_red(node->parent->parent);
                hlv_rbtree_right_rotate(root, sentinel, node->parent->parent);
            }

        } else {
            // The mirror image of the branch above, with left and right exchanged.
            temp = node->parent->parent->left;

            if (hlv_rbt_is_red(temp)) {
                hlv_rbt_black(node->parent);
                hlv_rbt_black(temp);
                hlv_rbt_red(node->parent->parent);
                node = node->parent->parent;

            } else {
                if (node == node->parent->left) {
                    node = node->parent;
                    hlv_rbtree_right_rotate(root, sentinel, node);
                }

                hlv_rbt_black(node->parent);
                hlv_rbt_red(node->parent->parent);
                hlv_rbtree_left_rotate(root, sentinel, node->parent->parent);
            }
        }
    }

    // The recolouring may have climbed to the root and made it red.
    hlv_rbt_black(*root);
}


void
hlv_rbtree_insert_value(hlv_rbtree_node_t *temp, hlv_rbtree_node_t *node,
    hlv_rbtree_node_t *sentinel)
{
    hlv_rbtree_insert_by(temp, node, sentinel,
        [](hlv_rbtree_node_t *n, hlv_rbtree_node_t *t) {
            // Equal keys go right, so they are visited in the order of insertion.
            return n->key < t->key;
        });
}


void
hlv_rbtree_insert_timer_value(hlv_rbtree_node_t *temp,
    hlv_rbtree_node_t *node, hlv_rbtree_node_t *sentinel)
{
    /*
     * the signed difference keeps the order across the wrap-around
     * of the millisecond clock, as long as the timers lie within
     * half of the key range of each other
     */

    hlv_rbtree_insert_by(temp, node, sentinel,
        [](hlv_rbtree_node_t *n, hlv_rbtree_node_t *t) {
            // With t->key 10 below the wrap and n->key 5, the difference is 15, not negative, so
            // the later timer goes right although its key is smaller.
            return (hlv_rbtree_key_int_t) (n->key - t->key) < 0;
        });
}


void
hlv_rbtree_delete(hlv_rbtree_t *tree, hlv_rbtree_node_t *node)
{
    hlv_uint_t           red;
    hlv_rbtree_node_t  **root, *sentinel, *subst, *temp, *w;

    /* a binary tree delete */

    root = &tree->root;
    sentinel = tree->sentinel;

    if (node->left == sentinel) {
        temp = node->right;
        subst = node;

    } else if (node->right == sentinel) {
        temp = node->left;
        subst = node;

    } else {
        // With two children the successor is used: the smallest node on the right has no left
        // child, so temp alone can fill its place.
        subst = hlv_rbtree_min(node->right, sentinel);
        temp = subst->right;
    }

    // Reached only when node is the root and has at most one child. If temp is the sentinel, the
    // tree is now empty.
    if (subst == *root) {
        *root = temp;
        hlv_rbt_black(temp);

        /* the old root may be freed by the caller: leave no link to it */
        temp->parent = NULL;

        node->left = NULL;
        node->right = NULL;
        node->parent = NULL;
        node->key = 0;

        return;
    }

    // Read now because subst may take over the colour of node below; what counts is the colour
    // that leaves its old place.
    red = hlv_rbt_is_red(subst);

    if (subst == subst->parent->left) {
        subst->parent->left = temp;

    } else {
        subst->parent->right = temp;
    }

    if (subst == node) {

        temp->parent = subst->parent;

    } else {

        // If the successor is a child of node, it will itself be the parent of temp; its present
        // parent is the node being removed.
        if (subst->parent == node) {
            temp->parent = subst;

        } else {
            temp->parent = subst->parent;
        }

        // The successor takes over links and colour instead of its key being copied, since each
        // node is embedded in its own structure. This must follow the unlinking above, or a
        // successor that is a child of node would become its own right child.
        subst->left = node->left;
        subst->right = node->right;
        subst->parent = node->parent;
        hlv_rbt_copy_color(subst, node);

        if (node == *root) {
            *root = subst;

        } else {
            if (node == node->parent->left) {
                node->parent->left = subst;
            } else {
                node->parent->right = subst;
            }
        }

        if (subst->left != sentinel) {
            subst->left->parent = subst;
        }

        if (subst->right != sentinel) {
            subst->right->parent = subst;
        }
    }

    node->left = NULL;
    node->right = NULL;
    node->parent = NULL;
    node->key = 0;

    // Losing a red node leaves the black count of every path unchanged. Losing a black one leaves
    // the paths through temp one short, which the loop below repairs or passes upwards.
    if (red) {
        return;
    }

    /* a delete fixup */

    while (temp != *root && hlv_rbt_is_black(temp)) {

        if (temp == temp->parent->left) {
            w = temp->parent->right;

            // A red sibling is rotated above the parent, which gives temp a black sibling; w has
            // to be read again.
            if (hlv_rbt_is_red(w)) {
                hlv_rbt_black(w);
                hlv_rbt_red(temp->parent);
                hlv_rbtree_left_rotate(root, sentinel, temp->parent);
                w = temp->parent->right;
            }

            // Reddening w makes both sides equally short, so the shortage moves up to the parent.
            if (hlv_rbt_is_black(w->left) && hlv_rbt_is_black(w->right)) {
                hlv_rbt_red(w);
                temp = temp->parent;

            } else {
                // The last rotation needs a red outer child; if only the inner one is red, this
                // turns it into the outer one.
                if (hlv_rbt_is_black(w->right)) {
                    hlv_rbt_black(w->left);
                    hlv_rbt_red(w);
                    hlv_rbtree_right_rotate(root, sentinel, w);
                    w = temp->parent->right;
                }

                // The rotation lifts w into the parent's place and colour and adds a black node on
                // the side of temp. The balance is restored, and setting temp to the root ends the
                // loop.
                hlv_rbt_copy_color(w, temp->parent);
                hlv_rbt_black(temp->parent);
                hlv_rbt_black(w->right);
                hlv_rbtree_left_rotate(root, sentinel, temp->parent);
                temp = *root;
            }

        } else {
            // The same cases mirrored, with the sibling on the left.
            w = temp->parent->left;

            if (hlv_rbt_is_red(w)) {
                hlv_rbt_black(w);
                hlv_rbt_red(temp->parent);
                hlv_rbtree_right_rotate(root, sentinel, temp->parent);
                w = temp->parent->left;
            }

            if (hlv_rbt_is_black(w->left) && hlv_rbt_is_black(w->right)) {
                hlv_rbt_red(w);
                temp = temp->parent;

            } else {
                if (hlv_rbt_is_black(w->left)) {
                    hlv_rbt_black(w->right);
                    hlv_rbt_red(w);
                    hlv_rbtree_left_rotate(root, sentinel, w);
                    w = temp->parent->left;
                }

                hlv_rbt_copy_color(w, temp->parent);
                hlv_rbt_black(temp->parent);
                hlv_rbt_black(w->left);
                hlv_rbtree_right_rotate(root, sentinel, temp->parent);
                temp = *root;
            }
        }
    }

    // A red temp absorbs the missing black here; at the root the colour can be set freely.
    hlv_rbt_black(temp);
}


// Lifts the right child, which must not be the sentinel, into the place of node. The key order is
// kept: a, node, (b, temp, c) becomes (a, node, b), temp, c.
static inline void
hlv_rbtree_left_rotate(hlv_rbtree_node_t **root, hlv_rbtree_node_t *sentinel,
    hlv_rbtree_node_t *node)
{
    hlv_rbtree_node_t  *temp;

    temp = node->right;
    node->right = temp->left;

    // The sentinel is skipped because during a delete it may be temp, and its parent field then
    // has to survive the rotations.
    if (temp->left != sentinel) {
        temp->left->parent = node;
    }

    temp->parent = node->parent;

    if (node == *root) {
        *root = temp;

    } else if (node == node->parent->left) {
        node->parent->left = temp;

    } else {
        node->parent->right = temp;
    }

    temp->left = node;
    node->parent = temp;
}


static inline void
hlv_rbtree_right_rotate(hlv_rbtree_node_t **root, hlv_rbtree_node_t *sentinel,
    hlv_rbtree_node_t *node)
{
    hlv_rbtree_node_t  *temp;

    temp = node->left;
    node->left = temp->right;

    if (temp->right != sentinel) {
        temp->right->parent = node;
    }

    temp->parent = node->parent;

    if (node == *root) {
        *root = temp;

    } else if (node == node->parent->right) {
        node->parent->right = temp;

    } else {
        node->parent->left = temp;
    }

    temp->right = node;
    node->parent = temp;
}


// Returns the next node in key order, or NULL after the last. With 2 as the root over 1 and 3, 1
// leads to 2, 2 to 3, and 3 to NULL.
hlv_rbtree_node_t *
hlv_rbtree_next(hlv_rbtree_t *tree, hlv_rbtree_node_t *node)
{
    hlv_rbtree_node_t  *root, *sentinel, *parent;

    sentinel = tree->sentinel;

    if (node->right != sentinel) {
        return hlv_rbtree_min(node->right, sentinel);
    }

    root = tree->root;

    // Without a right subtree the successor is the first ancestor reached from its left side.
    for ( ;; ) {
        parent = node->parent;

        // Tested before parent is followed, since the root has none.
        if (node == root) {
            return NULL;
        }

        if (node == parent->left) {
            return parent;
        }

        node = parent;
    }
}
