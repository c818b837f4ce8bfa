/*
 * Exercises the pool-backed and intrusive containers of the hlv core library with GoogleTest.
 * Array, list and radix tests draw on one small pool built afresh per test, so several of them
 * check exact addresses and pool positions as well as contents. Queue and red-black tree tests own
 * their nodes on the stack or in vectors, and shared helpers flatten a structure into a vector
 * while checking its links. Randomized cases use fixed seeds and run the same operations on a
 * plain standard-library model, so a mismatch can be reproduced.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The pool keeps a pointer to log, so log is a member and outlives the pool that TearDown
// destroys.
struct ContainerTest : ::testing::Test {
    hlv_log_t   log{};
    hlv_pool_t *pool = nullptr;

    void SetUp() override
    {
        log.log_level = HLV_LOG_EMERG;
        pool = hlv_create_pool(4096, &log);
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use pool
        // without checking it again.
        ASSERT_NE(pool, nullptr);
    }

    void TearDown() override { hlv_destroy_pool(pool); }
};


/* arrays */

TEST_F(ContainerTest, ArrayGrowsInPlaceWhenLastInFirstBlock)
{
    hlv_array_t *a = hlv_array_create(pool, 2, sizeof(uint32_t));
    ASSERT_NE(a, nullptr);

    for (uint32_t i = 0; i < 2; i++) *hlv_array_push_type<uint32_t>(a) = i;
    void *elts = a->elts;

    *hlv_array_push_type<uint32_t>(a) = 2;
    // The elements end where the pool's free space begins, so the array can take the next 4 bytes
    // and keep its address. Capacity rises by exactly the one slot needed, from 2 to 3, not to a
    // doubled 4.
    EXPECT_EQ(a->elts, elts);
    EXPECT_EQ(a->nalloc, 3u);
    EXPECT_EQ((u_char *) a->elts + 3 * sizeof(uint32_t), pool->d.last);

    // Growth by several elements works the same way: 3 used plus 5 new gives 8 slots. The returned
    // pointer is the first new element, index 3.
    uint32_t *n = hlv_array_push_n_type<uint32_t>(a, 5);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(a->elts, elts);
    EXPECT_EQ(a->nalloc, 8u);
    EXPECT_EQ(a->nelts, 8u);
    EXPECT_EQ(n, hlv_array_elts<uint32_t>(a) + 3);
}

TEST_F(ContainerTest, ArrayMovesToDoubledAreaOtherwise)
{
    hlv_array_t *a = hlv_array_create(pool, 4, sizeof(uint64_t));
    for (uint64_t i = 0; i < 4; i++) *hlv_array_push_type<uint64_t>(a) = i * 7;
    void *elts = a->elts;
    (void) hlv_palloc(pool, 8);             /* no longer the last allocation */

    *hlv_array_push_type<uint64_t>(a) = 28;
    // The 8 bytes allocated after the array block growth in place, so the elements are copied to a
    // new area of 2 x 4 = 8 slots. The old values must survive the move, which the i * 7 pattern
    // shows.
    EXPECT_NE(a->elts, elts);
    EXPECT_EQ(a->nalloc, 8u);
    EXPECT_EQ(a->nelts, 5u);
    for (uint64_t i = 0; i < 5; i++) EXPECT_EQ(hlv_array_elts<uint64_t>(a)[i], i * 7);

    /* n larger than nalloc: room for 2 x n */
    hlv_array_t *b = hlv_array_create(pool, 4, sizeof(uint64_t));
    for (uint64_t i = 0; i < 4; i++) *hlv_array_push_type<uint64_t>(b) = i;
    (void) hlv_palloc(pool, 8);
    uint64_t *first = hlv_array_push_n_type<uint64_t>(b, 10);
    ASSERT_NE(first, nullptr);
    // The new capacity is twice the larger of n and the old nalloc: 2 x 10 = 20, not 2 x 4 = 8,
    // which could not hold the 14 elements.
    EXPECT_EQ(b->nalloc, 20u);
    EXPECT_EQ(b->nelts, 14u);
    EXPECT_EQ(first, hlv_array_elts<uint64_t>(b) + 4);
    for (uint64_t i = 0; i < 4; i++) EXPECT_EQ(hlv_array_elts<uint64_t>(b)[i], i);

    /* n smaller than nalloc: room for 2 x nalloc */
    (void) hlv_palloc(pool, 8);
    // Fills slots 14 to 19 so that all 20 are in use and the next push has to grow. There the old
    // capacity outweighs n, giving 2 x 20 = 40.
    for (int i = 14; i < 20; i++) hlv_array_push(b);
    ASSERT_NE(hlv_array_push_n(b, 3), nullptr);
    EXPECT_EQ(b->nalloc, 40u);
}

TEST_F(ContainerTest, ArrayDoesNotGrowPastBlockEnd)
{
    /* fills the first block exactly, so in-place growth has no room */
    size_t room = pool->d.end - pool->d.last - sizeof(hlv_array_t);
    hlv_array_t *a = hlv_array_create(pool, room / 8, 8);
    ASSERT_NE(a, nullptr);
    // Guards the setup: if alignment or rounding left a gap at the block end, the array could
    // still grow in place and the test would prove nothing.
    ASSERT_EQ((u_char *) a->elts + a->size * a->nalloc, pool->d.end);
    for (hlv_uint_t i = 0; i < room / 8; i++) hlv_array_push(a);
    void *elts = a->elts;
    ASSERT_NE(hlv_array_push(a), nullptr);
    // The array is the last allocation here, yet being last is not enough: the block must also
    // have free bytes. With none left, the elements move and the capacity doubles.
    EXPECT_NE(a->elts, elts);
    EXPECT_EQ(a->nalloc, 2 * (room / 8));
}

TEST_F(ContainerTest, ArrayWithoutRoomGetsRoom)
{
    // A capacity of zero is the special case for doubling, since 2 x 0 still leaves no slot to
    // write to.
    hlv_array_t *a = hlv_array_create(pool, 0, sizeof(uint64_t));
    ASSERT_NE(a, nullptr);
    (void) hlv_palloc(pool, 8);             /* no growth in place */

    for (uint64_t i = 0; i < 5; i++) {
        uint64_t *e = hlv_array_push_type<uint64_t>(a);
        ASSERT_NE(e, nullptr);
        *e = i;
        // Checked after each push, because a capacity below the element count would mean the write
        // above landed outside the array. The small allocation that follows keeps the next growth
        // from happening in place.
        EXPECT_GE(a->nalloc, a->nelts);
        (void) hlv_palloc(pool, 8);
    }
    EXPECT_EQ(a->nalloc, 8u);
    for (uint64_t i = 0; i < 5; i++) EXPECT_EQ(hlv_array_elts<uint64_t>(a)[i], i);
}

TEST_F(ContainerTest, ArrayDestroyGivesBackOnlyTheTail)
{
    u_char *start = pool->d.last;
    hlv_array_t *a = hlv_array_create(pool, 4, 16);
    // With nothing allocated behind it, both the element area and the array header go back, so the
    // pool returns to the position saved before creation.
    hlv_array_destroy(a);
    EXPECT_EQ(pool->d.last, start);

    a = hlv_array_create(pool, 4, 16);
    // Marks the pool position just past the blocking allocation. Destroying the array must not
    // move the pool back over those 8 bytes, which are still in use.
    u_char *after = (u_char *) hlv_palloc(pool, 8) + 8;
    hlv_array_destroy(a);
    EXPECT_EQ(pool->d.last, after);
}


/* lists */

TEST_F(ContainerTest, ListAddsEqualPartsAndIterates)
{
    hlv_list_t *l = hlv_list_create(pool, 3, sizeof(int));
    ASSERT_NE(l, nullptr);
    for (int i = 0; i < 8; i++) {
        int *e = hlv_list_push_type<int>(l);
        ASSERT_NE(e, nullptr);
        *e = i;
    }

    std::vector<int> seen;
    std::vector<hlv_uint_t> parts;
    hlv_list_part_t *part = &l->part;
    int *elts = (int *) part->elts;
    parts.push_back(part->nelts);
    // Walks the parts by hand, as code without the typed iterator does. The index is local to a
    // part, so it restarts at 0 when the walk moves on.
    for (hlv_uint_t i = 0; /* void */; i++) {
        // This test also covers an empty list, whose first part has no elements and no successor.
        // After a step to the next part, element 0 is read without a new check, so a linked part
        // must hold at least one element.
        if (i >= part->nelts) {
            if (part->next == NULL) break;
            part = part->next;
            elts = (int *) part->elts;
            parts.push_back(part->nelts);
            i = 0;
        }
        seen.push_back(elts[i]);
    }

    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Eight elements at three per part fill two parts and leave two in the third; parts do not
    // grow like arrays.
    EXPECT_EQ(parts, (std::vector<hlv_uint_t>{3, 3, 2}));
    EXPECT_EQ(l->last, part);
}


TEST_F(ContainerTest, TypedListWalkCrossesPartsAndSeesPushes)
{
    hlv_list_t  *l = hlv_list_create_type<int>(pool, 2);
    ASSERT_NE(l, nullptr);

    int  walked = 0;
    for (int &e : hlv_list_items<int>(l)) {
        (void) e;
        walked++;
    }
    // An empty list has a first part with no elements, and the iterator must stop there without
    // handing out a slot.
    EXPECT_EQ(walked, 0);

    for (int i = 0; i < 5; i++) {
        *hlv_list_push_type<int>(l) = i;
    }

    /* each push while walking lands past the walk's position: it is seen */
    std::vector<int>  seen;
    for (int &e : hlv_list_items<int>(l)) {
        seen.push_back(e);
        // Only 0, 1 and 2 cause a push, and the values pushed are 10 and up, so the walk ends.
        // Without this bound it would chase its own pushes forever.
        if (e < 3) {
            *hlv_list_push_type<int>(l) = e + 10;
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 10, 11, 12}));

    /* the walk hands out the elements themselves */
    for (int &e : hlv_list_items<int>(l)) {
        e = -e;
    }
    // Reads the raw parts rather than the iterator, to show that the negation reached the stored
    // elements: 1 sits second in the first part, 12 last in the last part.
    EXPECT_EQ(static_cast<int *>(l->part.elts)[1], -1);
    EXPECT_EQ(static_cast<int *>(l->last->elts)[l->last->nelts - 1], -12);
}


#if (HLV_CHECK_TYPES)

// Built only when HLV_CHECK_TYPES is on, as the size checks that abort exist only then.
// EXPECT_DEATH runs its statement in a child process, so the array and list here are unchanged by
// the refused calls.
TEST_F(ContainerTest, TypedAccessRefusesAnotherElementSize)
{
    hlv_array_t  *a = hlv_array_create_type<uint32_t>(pool, 2);
    hlv_list_t   *l = hlv_list_create_type<uint32_t>(pool, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(l, nullptr);

    // The matching size must pass first; otherwise the deaths below could come from a check that
    // refuses everything.
    EXPECT_NE(hlv_array_push_type<uint32_t>(a), nullptr);
    EXPECT_DEATH(hlv_array_elts<uint64_t>(a),
                 "array of 4-byte elements read as 8-byte ones");
    EXPECT_DEATH(hlv_array_push_n_type<uint16_t>(a, 1),
                 "array of 4-byte elements read as 2-byte ones");
    EXPECT_DEATH(hlv_list_push_type<uint64_t>(l),
                 "list of 4-byte elements read as 8-byte ones");
    EXPECT_DEATH(hlv_list_items<uint8_t>(l),
                 "list of 4-byte elements read as 1-byte ones");
}

#endif


/* queues */

struct item_t {
    int          key;
    int          seq;
    // The link is deliberately not the first member, so hlv_queue_data has to subtract its offset
    // to get from a link back to the item.
    hlv_queue_t  link;
};

// Negative, zero or positive as the first key is smaller, equal or larger. Plain subtraction is
// enough because the keys in use are 0 to 4 and cannot overflow.
static hlv_int_t
cmp_key(const hlv_queue_t *a, const hlv_queue_t *b)
{
    return hlv_queue_data(a, const item_t, link)->key
           - hlv_queue_data(b, const item_t, link)->key;
}

static hlv_int_t
cmp_equal(const hlv_queue_t *, const hlv_queue_t *)
{
    return 0;
}

// Collects seq in queue order. The queue head is a bare link outside any item_t, so the loop must
// stop at the sentinel before converting it.
static std::vector<int>
queue_seqs(hlv_queue_t *q)
{
    std::vector<int> v;
    for (hlv_queue_t *e = hlv_queue_head(q); e != hlv_queue_sentinel(q);
         e = hlv_queue_next(e))
    {
        v.push_back(hlv_queue_data(e, item_t, link)->seq);
        /* the back links must agree with the forward walk */
        EXPECT_EQ(hlv_queue_next(hlv_queue_prev(e)), e);
    }
    return v;
}

TEST(Queue, MiddleOfOneToSix)
{
    item_t items[6];
    // For n items the middle is item n / 2 + 1, counting from 1. An even count gives the first of
    // the upper half: 4 items give 3, 6 give 4.
    const int expect[] = {1, 2, 2, 3, 3, 4};

    for (int n = 1; n <= 6; n++) {
        // A new head each round lets the same items be linked again, since inserting overwrites
        // their old links.
        hlv_queue_t q;
        hlv_queue_init(&q);
        for (int i = 0; i < n; i++) {
            items[i].seq = i + 1;
            hlv_queue_insert_tail(&q, &items[i].link);
        }
        hlv_queue_t *m = hlv_queue_middle(&q);
        EXPECT_EQ(hlv_queue_data(m, item_t, link)->seq, expect[n - 1]) << n;
    }
}

TEST(Queue, SortIsStable)
{
    std::mt19937 rng(7);

    for (int round = 0; round < 50; round++) {
        // Lengths run from 0 to 16, so empty and single-item queues are covered too. With only
        // five different keys, longer queues are bound to hold equal ones, which is what makes
        // stability visible.
        int n = round % 17;
        // Sized once and not resized afterwards: the queue points into these elements, and a
        // reallocation would leave its links dangling.
        std::vector<item_t> items(n);
        hlv_queue_t q;
        hlv_queue_init(&q);
        for (int i = 0; i < n; i++) {
            items[i].key = rng() % 5;
            items[i].seq = i;
            hlv_queue_insert_tail(&q, &items[i].link);
        }

        hlv_queue_sort(&q, cmp_key);

        // Sorting relinks the items but does not move them in the vector, so this copy is still in
        // insertion order. The copied links point at the originals and are not used; the model
        // needs only key and seq.
        std::vector<item_t> model = items;
        std::stable_sort(model.begin(), model.end(),
                         [](const item_t &a, const item_t &b) { return a.key < b.key; });
        std::vector<int> want;
        for (auto &m : model) want.push_back(m.seq);
        EXPECT_EQ(queue_seqs(&q), want) << round;
        EXPECT_EQ((int) queue_seqs(&q).size(), n);
    }

    /* all equal: untouched */
    item_t items[5];
    hlv_queue_t q;
    hlv_queue_init(&q);
    for (int i = 0; i < 5; i++) {
        items[i].seq = i;
        hlv_queue_insert_tail(&q, &items[i].link);
    }
    // The keys are left unset here, which is fine because cmp_equal does not read them.
    hlv_queue_sort(&q, cmp_equal);
    EXPECT_EQ(queue_seqs(&q), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Queue, SplitAndAdd)
{
    item_t items[5];
    hlv_queue_t q, n;
    hlv_queue_init(&q);
    for (int i = 0; i < 5; i++) {
        items[i].seq = i;
        hlv_queue_insert_tail(&q, &items[i].link);
    }

    // The split point goes with the second half: items 2 to 4 move to n, and 0 and 1 stay in q.
    // The split sets up n itself, so it needs no init beforehand.
    hlv_queue_split(&q, &items[2].link, &n);
    EXPECT_EQ(queue_seqs(&q), (std::vector<int>{0, 1}));
    EXPECT_EQ(queue_seqs(&n), (std::vector<int>{2, 3, 4}));

    hlv_queue_remove(&items[3].link);
    EXPECT_EQ(queue_seqs(&n), (std::vector<int>{2, 4}));

    // Appends the items of q behind those of n, keeping both orders. From here on they are reached
    // through n.
    hlv_queue_add(&n, &q);
    EXPECT_EQ(queue_seqs(&n), (std::vector<int>{2, 4, 0, 1}));

    hlv_queue_t e;
    hlv_queue_init(&e);
    EXPECT_TRUE(hlv_queue_empty(&e));
    hlv_queue_insert_head(&e, &items[3].link);
    EXPECT_FALSE(hlv_queue_empty(&e));
    // Item 3 was unlinked above and so is free to join another queue. As its only item, it is both
    // first and last.
    EXPECT_EQ(hlv_queue_last(&e), &items[3].link);
}


/* red-black trees */

struct rb_item_t {
    hlv_rbtree_node_t  node;
    int                id;
};

/* checks the red-black rules; returns the black height */
static int
rb_check(hlv_rbtree_node_t *n, hlv_rbtree_node_t *sentinel, bool *ok)
{
    // The sentinel counts as one black node. A black root with two red leaves thus gets 1 from
    // each side and returns 2.
    if (n == sentinel) {
        return 1;
    }

    // Both children are checked from the parent's side. The sentinel is skipped because all leaves
    // share it, so its parent link says nothing about one place in the tree.
    for (hlv_rbtree_node_t *c : {n->left, n->right}) {
        if (c != sentinel) {
            if (c->parent != n) *ok = false;
            if (hlv_rbt_is_red(n) && hlv_rbt_is_red(c)) *ok = false;
        }
    }

    int l = rb_check(n->left, sentinel, ok);
    int r = rb_check(n->right, sentinel, ok);
    // Unequal black heights on the two sides break the balance rule. The flag is only ever cleared
    // here, so the caller must start it as true.
    if (l != r) *ok = false;

    return l + (hlv_rbt_is_black(n) ? 1 : 0);
}

static void
rb_verify(hlv_rbtree_t *tree)
{
    bool ok = true;
    EXPECT_TRUE(hlv_rbt_is_black(tree->sentinel));
    // rb_check looks only at links from a node to its children, so the root's colour and its null
    // parent have to be checked here.
    if (tree->root != tree->sentinel) {
        EXPECT_TRUE(hlv_rbt_is_black(tree->root));
        EXPECT_EQ(tree->root->parent, nullptr);
    }
    rb_check(tree->root, tree->sentinel, &ok);
    EXPECT_TRUE(ok);
}

static std::vector<hlv_rbtree_node_t *>
rb_walk(hlv_rbtree_t *tree)
{
    std::vector<hlv_rbtree_node_t *> v;
    // An empty tree has the sentinel as its root, and that is no element to start a search for the
    // minimum from.
    if (tree->root == tree->sentinel) return v;
    for (hlv_rbtree_node_t *n = hlv_rbtree_min(tree->root, tree->sentinel); n;
         n = hlv_rbtree_next(tree, n))
    {
        v.push_back(n);
    }
    return v;
}

TEST(RBTree, RandomInsertsAndDeletesAgainstModel)
{
    const int N = 2000;
    // The nodes are embedded in these items, so the vector keeps its size for the whole test.
    std::vector<rb_item_t> items(N);
    hlv_rbtree_t tree;
    hlv_rbtree_node_t sentinel;
    hlv_rbtree_init(&tree, &sentinel, hlv_rbtree_insert_value);

    std::multimap<hlv_rbtree_key_t, int> model;
    // Each id is in exactly one of the two: in holds those now in the tree, out those free to
    // insert.
    std::vector<int> in, out;
    for (int i = 0; i < N; i++) out.push_back(i);

    std::mt19937_64 rng(12345);

    for (int step = 0; step < 20000; step++) {
        // Three draws in five insert, so the tree tends to fill up. An empty tree forces an insert
        // and an exhausted out list forces a delete.
        bool insert = in.empty() || (!out.empty() && rng() % 5 < 3);

        if (insert) {
            size_t j = rng() % out.size();
            int id = out[j];
            // Removes the chosen id in constant time by moving the last one into its place; the
            // order of the list does not matter.
            out[j] = out.back();
            out.pop_back();

            /* a narrow key range forces many equal keys, a few span the word */
            hlv_rbtree_key_t key = (rng() % 8 == 0) ? (hlv_rbtree_key_t) rng()
                                                    : rng() % 300;
            items[id].id = id;
            items[id].node.key = key;
            hlv_rbtree_insert(&tree, &items[id].node);
            model.emplace(key, id);
            in.push_back(id);

        } else {
            size_t j = rng() % in.size();
            int id = in[j];
            in[j] = in.back();
            in.pop_back();

            // The key has to be read before the deletion, which resets it to 0 along with the
            // links.
            hlv_rbtree_key_t key = items[id].node.key;
            auto range = model.equal_range(key);
            // Many entries share a key, so the entry to erase is picked by id within the range.
            auto it = std::find_if(range.first, range.second,
                                   [id](auto &p) { return p.second == id; });
            ASSERT_NE(it, range.second);
            model.erase(it);

            hlv_rbtree_delete(&tree, &items[id].node);
            EXPECT_EQ(items[id].node.left, nullptr);
            EXPECT_EQ(items[id].node.right, nullptr);
            EXPECT_EQ(items[id].node.parent, nullptr);
            EXPECT_EQ(items[id].node.key, 0u);
            out.push_back(id);
        }

        // A full check is costly, so it runs on every 97th step, and also whenever fewer than 4
        // nodes remain, where deletions touch the root most often.
        if (step % 97 == 0 || in.size() < 4) {
            rb_verify(&tree);
            std::vector<hlv_rbtree_node_t *> walk = rb_walk(&tree);
            ASSERT_EQ(walk.size(), model.size());
            std::vector<hlv_rbtree_key_t> keys, mkeys;
            for (auto *n : walk) keys.push_back(n->key);
            for (auto &m : model) mkeys.push_back(m.first);
            ASSERT_EQ(keys, mkeys) << step;
            // The checks in rb_verify do not stop the test, so leave at the first broken tree and
            // avoid thousands of follow-on failures.
            if (HasFailure()) return;
        }
    }

    while (!in.empty()) {
        hlv_rbtree_delete(&tree, &items[in.back()].node);
        in.pop_back();
    }
    // The last deletion must put the sentinel back as root, the state that marks an empty tree.
    EXPECT_EQ(tree.root, &sentinel);
    EXPECT_TRUE(rb_walk(&tree).empty());
}

TEST(RBTree, EqualKeysGoAfterExistingOnes)
{
    rb_item_t items[5];
    hlv_rbtree_t tree;
    hlv_rbtree_node_t sentinel;
    hlv_rbtree_init(&tree, &sentinel, hlv_rbtree_insert_value);

    const hlv_rbtree_key_t keys[] = {5, 5, 3, 5, 9};
    for (int i = 0; i < 5; i++) {
        items[i].id = i;
        items[i].node.key = keys[i];
        hlv_rbtree_insert(&tree, &items[i].node);
    }

    std::vector<int> ids;
    for (auto *n : rb_walk(&tree)) ids.push_back(hlv_rbtree_data(n, rb_item_t, node)->id);
    // Ids 0, 1 and 3 share key 5 and come out in insertion order, between key 3 (id 2) and key 9
    // (id 4).
    EXPECT_EQ(ids, (std::vector<int>{2, 0, 1, 3, 4}));
    rb_verify(&tree);
}

TEST(RBTree, TimerKeysOrderAcrossWrapAround)
{
    const hlv_rbtree_key_t top = ~(hlv_rbtree_key_t) 0;
    // In unsigned arithmetic 0 is one step after top, so these keys form one run from top - 100 to
    // 100 that crosses the wrap.
    const hlv_rbtree_key_t keys[] = {top - 5, 3, top, top - 100, 0, 100, top - 1};

    hlv_rbtree_t tree;
    hlv_rbtree_node_t sentinel;
    hlv_rbtree_init(&tree, &sentinel, hlv_rbtree_insert_timer_value);

    rb_item_t items[7];
    for (int i = 0; i < 7; i++) {
        items[i].node.key = keys[i];
        hlv_rbtree_insert(&tree, &items[i].node);
    }

    std::vector<hlv_rbtree_key_t> walk;
    for (auto *n : rb_walk(&tree)) walk.push_back(n->key);
    EXPECT_EQ(walk, (std::vector<hlv_rbtree_key_t>{top - 100, top - 5, top - 1, top,
                                                   0, 3, 100}));
    rb_verify(&tree);

    /* the plain comparison puts the wrapped keys first */
    hlv_rbtree_init(&tree, &sentinel, hlv_rbtree_insert_value);
    // The nodes were not deleted, so their keys are still set; initializing the tree again drops
    // the old shape and the inserts relink them.
    for (int i = 0; i < 7; i++) hlv_rbtree_insert(&tree, &items[i].node);
    EXPECT_EQ(rb_walk(&tree).front()->key, 0u);
}


/* radix trees */

static uint32_t
ip4(const char *text)
{
    struct in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

static uint32_t
mask4(int bits)
{
    // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined. For 12 bits
    // the result is 0xfff00000.
    return bits ? 0xffffffffu << (32 - bits) : 0;
}

TEST_F(ContainerTest, Radix32LongestPrefix)
{
    hlv_radix_tree_t *t = hlv_radix_tree_create(pool, 0);
    ASSERT_NE(t, nullptr);

    EXPECT_EQ(hlv_radix32tree_find(t, ip4("10.1.2.3")), HLV_RADIX_NO_VALUE);

    // Each value equals its prefix length, so a lookup result tells which of the nested prefixes
    // matched.
    EXPECT_EQ(hlv_radix32tree_insert(t, ip4("10.0.0.0"), mask4(8), 8), HLV_OK);
    EXPECT_EQ(hlv_radix32tree_insert(t, ip4("10.1.0.0"), mask4(16), 16), HLV_OK);
    EXPECT_EQ(hlv_radix32tree_insert(t, ip4("10.1.2.3"), mask4(32), 32), HLV_OK);

    EXPECT_EQ(hlv_radix32tree_find(t, ip4("10.1.2.3")), 32u);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("10.1.2.4")), 16u);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("10.2.0.1")), 8u);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("11.0.0.1")), HLV_RADIX_NO_VALUE);

    // A second insert of the same prefix is refused and leaves the stored value as it was.
    EXPECT_EQ(hlv_radix32tree_insert(t, ip4("10.0.0.0"), mask4(8), 99), HLV_BUSY);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("10.2.0.1")), 8u);

    /* an inner node only loses its value */
    EXPECT_EQ(hlv_radix32tree_delete(t, ip4("10.0.0.0"), mask4(8)), HLV_OK);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("10.2.0.1")), HLV_RADIX_NO_VALUE);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("10.1.9.9")), 16u);
    EXPECT_EQ(hlv_radix32tree_delete(t, ip4("10.0.0.0"), mask4(8)), HLV_ERROR);
    EXPECT_EQ(hlv_radix32tree_delete(t, ip4("12.0.0.0"), mask4(8)), HLV_ERROR);

    /* the default route lives in the root, which is never unlinked */
    EXPECT_EQ(hlv_radix32tree_delete(t, 0, 0), HLV_ERROR);
    EXPECT_EQ(hlv_radix32tree_insert(t, 0, 0, 1), HLV_OK);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("192.0.2.1")), 1u);
    EXPECT_EQ(hlv_radix32tree_insert(t, 0, 0, 2), HLV_BUSY);
    EXPECT_EQ(hlv_radix32tree_delete(t, 0, 0), HLV_OK);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("192.0.2.1")), HLV_RADIX_NO_VALUE);

    /* released leaves are reused before the page is carved further */
    size_t left = t->size;
    EXPECT_EQ(hlv_radix32tree_delete(t, ip4("10.1.2.3"), mask4(32)), HLV_OK);
    EXPECT_EQ(hlv_radix32tree_delete(t, ip4("10.1.0.0"), mask4(16)), HLV_OK);
    // The /8 value is already gone, so removing the two remaining prefixes unlinks the whole chain
    // up to the root.
    EXPECT_EQ(t->root->left, nullptr);
    EXPECT_EQ(t->root->right, nullptr);
    EXPECT_EQ(hlv_radix32tree_insert(t, ip4("172.16.0.0"), mask4(12), 12), HLV_OK);
    // The new prefix needs 12 nodes below the root, fewer than were just released, so the unused
    // part of the page does not shrink.
    EXPECT_EQ(t->size, left);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("172.31.255.255")), 12u);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("172.32.0.0")), HLV_RADIX_NO_VALUE);
}

TEST_F(ContainerTest, Radix32RandomAgainstModel)
{
    hlv_radix_tree_t *t = hlv_radix_tree_create(pool, 0);
    ASSERT_NE(t, nullptr);

    /* prefixes drawn under 10.0.0.0/12, so that they nest and collide */
    std::map<std::pair<uint32_t, int>, uintptr_t> model;
    std::mt19937 rng(99);

    // The reference answer: scan all prefixes and keep the longest match. Starting bits at -1
    // would let even a zero-length prefix win.
    auto lookup = [&](uint32_t addr) {
        uintptr_t best = HLV_RADIX_NO_VALUE;
        int bits = -1;
        for (auto &[p, v] : model) {
            if ((addr & mask4(p.second)) == p.first && p.second > bits) {
                bits = p.second;
                best = v;
            }
        }
        return best;
    };

    for (int step = 0; step < 3000; step++) {
        int bits = 8 + rng() % 17;
        uint32_t key = (0x0a000000u | (rng() & 0x000fffffu)) & mask4(bits);
        auto p = std::make_pair(key, bits);
        bool had = model.count(p);

        if (rng() % 3) {
            // A different value for each step, so a lookup that returned another prefix's value
            // would show.
            uintptr_t v = step * 4;
            hlv_int_t rc = hlv_radix32tree_insert(t, key, mask4(bits), v);
            EXPECT_EQ(rc, had ? HLV_BUSY : HLV_OK);
            if (!had) model[p] = v;

        } else {
            hlv_int_t rc = hlv_radix32tree_delete(t, key, mask4(bits));
            EXPECT_EQ(rc, had ? HLV_OK : HLV_ERROR);
            model.erase(p);
        }

        uint32_t probe = 0x0a000000u | (rng() & 0x000fffffu);
        ASSERT_EQ(hlv_radix32tree_find(t, probe), lookup(probe)) << step;
    }
}

TEST_F(ContainerTest, RadixPreallocationFillsOnePage)
{
    // The node counts below hold only when a page takes exactly 128 nodes, so other layouts are
    // skipped.
    if (hlv_pagesize / sizeof(hlv_radix_node_t) != 128) {
        GTEST_SKIP() << "page holds " << hlv_pagesize / sizeof(hlv_radix_node_t);
    }

    hlv_radix_tree_t *t = hlv_radix_tree_create(pool, -1);
    ASSERT_NE(t, nullptr);

    /* root and levels 1 to 6: 127 nodes, room for one more */
    EXPECT_EQ(t->size, sizeof(hlv_radix_node_t));
    EXPECT_EQ(((uintptr_t) t->root) % hlv_pagesize, 0u);

    hlv_radix_node_t *n = t->root;
    for (int level = 0; level < 6; level++) {
        ASSERT_NE(n->left, nullptr);
        ASSERT_NE(n->right, nullptr);
        n = n->right;
    }
    // Six steps to the right end on the deepest preallocated level, 1 + 2 + 4 + ... + 64 = 127
    // nodes in all.
    EXPECT_EQ(n->right, nullptr);

    /* preallocated nodes carry no value and do not shadow lookups */
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("10.0.0.1")), HLV_RADIX_NO_VALUE);
    EXPECT_EQ(hlv_radix32tree_insert(t, ip4("10.0.0.0"), mask4(8), 8), HLV_OK);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("10.0.0.1")), 8u);
    // This prefix lands on a level 1 node that already exists. Having no value, it accepts the
    // insert instead of reporting busy.
    EXPECT_EQ(hlv_radix32tree_insert(t, ip4("128.0.0.0"), mask4(1), 1), HLV_OK);
    EXPECT_EQ(hlv_radix32tree_find(t, ip4("200.0.0.1")), 1u);
}

// Wrapping the bytes in a struct lets the helpers return an address by value, which a bare array
// does not allow.
struct ip6_t {
    u_char  b[16];
};

static ip6_t
ip6(const char *text)
{
    ip6_t a;
    EXPECT_EQ(inet_pton(AF_INET6, text, a.b), 1) << text;
    return a;
}

static ip6_t
mask6(int bits)
{
    ip6_t m{};
    // Sets bits from the top of each byte down: 10 bits give ff, then c0.
    for (int i = 0; i < bits; i++) m.b[i / 8] |= 0x80 >> (i % 8);
    return m;
}

TEST_F(ContainerTest, Radix128Prefixes)
{
    hlv_radix_tree_t *t = hlv_radix_tree_create(pool, 0);
    ASSERT_NE(t, nullptr);

    // The /127 entry is given with its last bit set, outside the mask. It must still cover the
    // address ending in 6, which shares the first 127 bits.
    struct { const char *net; int bits; uintptr_t value; } nets[] = {
        {"2001:db8::", 32, 32},
        {"2001:db8:1::", 48, 48},
        {"2001:db8:1:2:3:4:5:6", 128, 128},
        {"2001:db8:1:2:3:4:5:7", 127, 127},
        {"fe80::", 10, 10},
    };

    for (auto &n : nets) {
        ip6_t k = ip6(n.net), m = mask6(n.bits);
        EXPECT_EQ(hlv_radix128tree_insert(t, k.b, m.b, n.value), HLV_OK) << n.net;
    }

    // Each probe sits at a border: 8 differs from 6 and 7 within the first 127 bits and falls back
    // to /48, while fe80::/10 ends at febf and so leaves out fec0.
    struct { const char *addr; uintptr_t value; } probes[] = {
        {"2001:db8:1:2:3:4:5:6", 128},
        {"2001:db8:1:2:3:4:5:7", 127},
        {"2001:db8:1:2:3:4:5:8", 48},
        {"2001:db8:ffff::1", 32},
        {"2001:db9::1", HLV_RADIX_NO_VALUE},
        {"febf:ffff::1", 10},
        {"fec0::1", HLV_RADIX_NO_VALUE},
    };

    for (auto &p : probes) {
        ip6_t k = ip6(p.addr);
        EXPECT_EQ(hlv_radix128tree_find(t, k.b), p.value) << p.addr;
    }

    ip6_t k = ip6("2001:db8:1::"), m = mask6(48);
    EXPECT_EQ(hlv_radix128tree_insert(t, k.b, m.b, 1), HLV_BUSY);
    EXPECT_EQ(hlv_radix128tree_delete(t, k.b, m.b), HLV_OK);
    ip6_t a = ip6("2001:db8:1:2:3:4:5:8");
    EXPECT_EQ(hlv_radix128tree_find(t, a.b), 32u);

    k = ip6("2001:db8:1:2:3:4:5:6");
    m = mask6(128);
    EXPECT_EQ(hlv_radix128tree_delete(t, k.b, m.b), HLV_OK);
    EXPECT_EQ(hlv_radix128tree_find(t, k.b), 127u);
    // Deletion needs the exact prefix: the /127 still covers this address, but the /128 itself is
    // gone.
    EXPECT_EQ(hlv_radix128tree_delete(t, k.b, m.b), HLV_ERROR);
}


/* string-keyed trees */

TEST(StrRBTree, LookupByHashLengthAndBytes)
{
    /* a weak hash makes keys collide so that length and bytes decide */
    auto weak = [](const std::string &s) { return (uint32_t) (s.size() % 3); };

    std::vector<std::string> names;
    std::mt19937 rng(5);
    for (int i = 0; i < 300; i++) {
        std::string s(1 + rng() % 6, 'a');
        for (auto &c : s) c = 'a' + rng() % 3;
        // Duplicates are dropped because the lookups below expect each name to lead to its own
        // node.
        if (std::find(names.begin(), names.end(), s) == names.end()) names.push_back(s);
    }

    std::vector<hlv_str_node_t> nodes(names.size());
    hlv_rbtree_t tree;
    hlv_rbtree_node_t sentinel;
    hlv_rbtree_init(&tree, &sentinel, hlv_str_rbtree_insert_value);

    for (size_t i = 0; i < names.size(); i++) {
        nodes[i].node.key = weak(names[i]);
        nodes[i].str.len = names[i].size();
        // The nodes point at the bytes owned by names, so names must not change or be reallocated
        // from here on.
        nodes[i].str.data = (u_char *) names[i].data();
        hlv_rbtree_insert(&tree, &nodes[i].node);
    }
    rb_verify(&tree);

    /* the walk orders by key, then length, then bytes */
    std::vector<std::string> walk, want = names;
    for (auto *n : rb_walk(&tree)) {
        // The cast relies on the tree node being the first member of hlv_str_node_t.
        hlv_str_node_t *sn = (hlv_str_node_t *) n;
        walk.emplace_back((char *) sn->str.data, sn->str.len);
    }
    std::sort(want.begin(), want.end(), [&](const std::string &a, const std::string &b) {
        if (weak(a) != weak(b)) return weak(a) < weak(b);
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    });
    EXPECT_EQ(walk, want);

    for (size_t i = 0; i < names.size(); i++) {
        // Looking up through a copy puts the bytes at another address, so a match must come from
        // comparing contents.
        std::string copy = names[i];
        hlv_str_t key = {copy.size(), (u_char *) copy.data()};
        EXPECT_EQ(hlv_str_rbtree_lookup(&tree, &key, weak(copy)), &nodes[i]) << copy;
        // Hashes are 0 to 2, so adding 3 gives a key no node has, and the right bytes alone must
        // not be enough.
        EXPECT_EQ(hlv_str_rbtree_lookup(&tree, &key, weak(copy) + 3), nullptr);
    }

    // The hashes of these names are also used by stored ones: "d" has length 1 and key 1, shared
    // with names of length 1 and 4. They are absent because no stored name contains a d or is
    // longer than 6.
    for (const char *absent : {"abcabca", "d", "ad", "aaaaaaaa"}) {
        std::string s = absent;
        hlv_str_t key = {s.size(), (u_char *) s.data()};
        EXPECT_EQ(hlv_str_rbtree_lookup(&tree, &key, weak(s)), nullptr) << s;
    }
}

} // namespace
