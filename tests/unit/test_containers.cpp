/*
 * Exercises the pool-backed arrays and lists, the intrusive queue and the red-black tree, checking
 * memory layout as well as visible results. Array and list tests share a fixture with a fresh
 * pool, whose d.last pointer shows where the next allocation would begin. Queue and tree tests
 * need no pool: links and nodes sit inside the test's own items, which must stay at one address
 * while linked. The random tests apply the same operations to a standard library model and then
 * compare the two orders.
 */
#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

// The pool is given the address of log, so log has to outlive it; TearDown destroys the pool while
// log is still a live member.
struct ContainerTest : ::testing::Test {
    hlv_log_t   log{};
    hlv_pool_t *pool = nullptr;

    void SetUp() override
    {
        log.log_level = HLV_LOG_EMERG;
        pool = hlv_create_pool(4096, &log);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use pool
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
    // Keeping the old address is what tells growth in place from a move.
    void *elts = a->elts;

    *hlv_array_push_type<uint32_t>(a) = 2;
    EXPECT_EQ(a->elts, elts);
    EXPECT_EQ(a->nalloc, 3u);
    // Three elements of 4 bytes end 12 bytes after elts. That this is also d.last shows the pool
    // was extended by exactly the one missing slot.
    EXPECT_EQ((u_char *) a->elts + 3 * sizeof(uint32_t), pool->d.last);

    // All 3 slots are used, so 5 more bring both counts to 8. The returned pointer is the first of
    // the new elements, index 3.
    uint32_t *n = (uint32_t *) hlv_array_push_n(a, 5);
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
    // The array was full at 4 and could not extend over the allocation behind it, so it got a new
    // area of 2 x 4 = 8. The loop below proves the old values were copied: 0, 7, 14, 21, then the
    // pushed 28 = 4 * 7.
    EXPECT_NE(a->elts, elts);
    EXPECT_EQ(a->nalloc, 8u);
    EXPECT_EQ(a->nelts, 5u);
    for (uint64_t i = 0; i < 5; i++) EXPECT_EQ(hlv_array_elts<uint64_t>(a)[i], i * 7);

    /* n larger than nalloc: room for 2 x n */
    hlv_array_t *b = hlv_array_create(pool, 4, sizeof(uint64_t));
    for (uint64_t i = 0; i < 4; i++) *hlv_array_push_type<uint64_t>(b) = i;
    (void) hlv_palloc(pool, 8);
    // With nalloc 4 and n 10 the larger is n, hence 2 x 10 = 20 slots, of which 4 + 10 = 14 are
    // used.
    uint64_t *first = (uint64_t *) hlv_array_push_n(b, 10);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(b->nalloc, 20u);
    EXPECT_EQ(b->nelts, 14u);
    EXPECT_EQ(first, hlv_array_elts<uint64_t>(b) + 4);
    for (uint64_t i = 0; i < 4; i++) EXPECT_EQ(hlv_array_elts<uint64_t>(b)[i], i);

    /* n smaller than nalloc: room for 2 x nalloc */
    (void) hlv_palloc(pool, 8);
    // Tops the array up from 14 to its 20 slots, since only a full array has to grow for the next
    // call. Now n is 3 and nalloc 20, hence 40.
    for (int i = 14; i < 20; i++) hlv_array_push(b);
    ASSERT_NE(hlv_array_push_n(b, 3), nullptr);
    EXPECT_EQ(b->nalloc, 40u);
}

TEST_F(ContainerTest, ArrayDoesNotGrowPastBlockEnd)
{
    /* fills the first block exactly, so in-place growth has no room */
    size_t room = pool->d.end - pool->d.last - sizeof(hlv_array_t);
    // The header comes out of the same block before the elements, which is why room leaves it out.
    // The division by 8 must have no remainder for the elements to end at d.end; the second
    // assertion below confirms it.
    hlv_array_t *a = hlv_array_create(pool, room / 8, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ((u_char *) a->elts + a->size * a->nalloc, pool->d.end);
    for (hlv_uint_t i = 0; i < room / 8; i++) hlv_array_push(a);
    void *elts = a->elts;
    // The array is still the last allocation here, but 8 more bytes would cross d.end, so it has
    // to move and double.
    ASSERT_NE(hlv_array_push(a), nullptr);
    EXPECT_NE(a->elts, elts);
    EXPECT_EQ(a->nalloc, 2 * (room / 8));
}

TEST_F(ContainerTest, ArrayDestroyGivesBackOnlyTheTail)
{
    // Taken before the header is allocated, so getting back to it means that both the elements and
    // the header were returned.
    u_char *start = pool->d.last;
    hlv_array_t *a = hlv_array_create(pool, 4, 16);
    hlv_array_destroy(a);
    EXPECT_EQ(pool->d.last, start);

    a = hlv_array_create(pool, 4, 16);
    // The end of a later allocation. Destroying the array must leave d.last here, or the pool
    // would hand out those 8 bytes a second time.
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
        int *e = (int *) hlv_list_push(l);
        ASSERT_NE(e, nullptr);
        *e = i;
    }

    std::vector<int> seen;
    std::vector<hlv_uint_t> parts;
    // The first part is embedded in the list itself; further parts are reached through next.
    hlv_list_part_t *part = &l->part;
    int *elts = (int *) part->elts;
    parts.push_back(part->nelts);
    for (hlv_uint_t i = 0; /* void */; i++) {
        // At the end of a part, the walk takes the next part's elts and restarts i at 0. The
        // element is then read without another bounds check, so a linked part has to hold at least
        // one. Eight pushes at three per part give 3, 3 and 2.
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
    EXPECT_EQ(parts, (std::vector<hlv_uint_t>{3, 3, 2}));
    EXPECT_EQ(l->last, part);
}


/* queues */

struct item_t {
    int          key;
    int          seq;
    // hlv_queue_data gets from this link back to the item by the member's offset. The neighbours
    // store the link's address, so an item must not be moved or copied elsewhere while it is
    // queued.
    hlv_queue_t  link;
};

// Negative, zero or positive by subtraction. The sorted keys lie between 0 and 4, so the
// difference cannot overflow.
static hlv_int_t
cmp_key(const hlv_queue_t *a, const hlv_queue_t *b)
{
    return hlv_queue_data(a, const item_t, link)->key
           - hlv_queue_data(b, const item_t, link)->key;
}

// Calls every pair equal, so a stable sort has to leave the order alone.
static hlv_int_t
cmp_equal(const hlv_queue_t *, const hlv_queue_t *)
{
    return 0;
}

// Collects seq from head to sentinel, giving an empty vector for an empty queue. Each call also
// checks the links, so comparing the result covers both directions.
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
    // The expected seq is n / 2 + 1 in integer arithmetic: 2 for three items, and for four items
    // 3, the first of the second half.
    const int expect[] = {1, 2, 2, 3, 3, 4};

    for (int n = 1; n <= 6; n++) {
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
    // The fixed seed repeats the same rounds on every run, so a failing round can be reproduced.
    std::mt19937 rng(7);

    for (int round = 0; round < 50; round++) {
        // Lengths run from 0 to 16, which includes the empty queue and the single item.
        int n = round % 17;
        std::vector<item_t> items(n);
        hlv_queue_t q;
        hlv_queue_init(&q);
        for (int i = 0; i < n; i++) {
            // Only five different keys, so ties are frequent and certain from six items on. seq
            // records the insertion order that ties must keep.
            items[i].key = rng() % 5;
            items[i].seq = i;
            hlv_queue_insert_tail(&q, &items[i].link);
        }

        hlv_queue_sort(&q, cmp_key);

        // Sorting the queue changes links, not the items' places in the vector, so this copy is
        // still in insertion order. The copied links are meaningless; only key and seq are used.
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

    // The item named here becomes the first of n, and those before it stay in q. n needs no
    // hlv_queue_init beforehand, as the split sets it up.
    hlv_queue_split(&q, &items[2].link, &n);
    EXPECT_EQ(queue_seqs(&q), (std::vector<int>{0, 1}));
    EXPECT_EQ(queue_seqs(&n), (std::vector<int>{2, 3, 4}));

    // Removal needs only the link, not the queue that holds it.
    hlv_queue_remove(&items[3].link);
    EXPECT_EQ(queue_seqs(&n), (std::vector<int>{2, 4}));

    hlv_queue_add(&n, &q);
    EXPECT_EQ(queue_seqs(&n), (std::vector<int>{2, 4, 0, 1}));

    hlv_queue_t e;
    hlv_queue_init(&e);
    EXPECT_TRUE(hlv_queue_empty(&e));
    // Item 3 was unlinked above, so its link is free for another queue. As the sole item it is
    // also the last.
    hlv_queue_insert_head(&e, &items[3].link);
    EXPECT_FALSE(hlv_queue_empty(&e));
    EXPECT_EQ(hlv_queue_last(&e), &items[3].link);
}


/* red-black trees */

struct rb_item_t {
    hlv_rbtree_node_t  node;
    // Tells nodes with equal keys apart.
    int                id;
};

/* checks the red-black rules; returns the black height */
static int
rb_check(hlv_rbtree_node_t *n, hlv_rbtree_node_t *sentinel, bool *ok)
{
    // The sentinel stands for every missing child and counts as one black node.
    if (n == sentinel) {
        return 1;
    }

    for (hlv_rbtree_node_t *c : {n->left, n->right}) {
        if (c != sentinel) {
            if (c->parent != n) *ok = false;
            if (hlv_rbt_is_red(n) && hlv_rbt_is_red(c)) *ok = false;
        }
    }

    // ok is only ever cleared, so one breach anywhere survives the whole recursion. Heights of 2
    // on the left and 3 on the right, for example, clear it.
    int l = rb_check(n->left, sentinel, ok);
    int r = rb_check(n->right, sentinel, ok);
    if (l != r) *ok = false;

    return l + (hlv_rbt_is_black(n) ? 1 : 0);
}

static void
rb_verify(hlv_rbtree_t *tree)
{
    bool ok = true;
    EXPECT_TRUE(hlv_rbt_is_black(tree->sentinel));
    if (tree->root != tree->sentinel) {
        EXPECT_TRUE(hlv_rbt_is_black(tree->root));
        EXPECT_EQ(tree->root->parent, nullptr);
    }
    rb_check(tree->root, tree->sentinel, &ok);
    EXPECT_TRUE(ok);
}

// Lists the nodes in key order, from the smallest until hlv_rbtree_next gives null. An empty tree
// has no smallest node and returns early.
static std::vector<hlv_rbtree_node_t *>
rb_walk(hlv_rbtree_t *tree)
{
    std::vector<hlv_rbtree_node_t *> v;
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
    std::vector<rb_item_t> items(N);
    hlv_rbtree_t tree;
    hlv_rbtree_node_t sentinel;
    hlv_rbtree_init(&tree, &sentinel, hlv_rbtree_insert_value);

    std::multimap<hlv_rbtree_key_t, int> model;
    // Every id is in exactly one of these lists: in for nodes in the tree, out for free ones.
    // Overwriting the chosen entry with the last one and popping keeps removal cheap, as the order
    // does not matter.
    std::vector<int> in, out;
    for (int i = 0; i < N; i++) out.push_back(i);

    std::mt19937_64 rng(12345);

    for (int step = 0; step < 20000; step++) {
        // Three inserts to two deletes while both are possible, a drift of about 0.2 nodes a step.
        // Over 20000 steps that is enough to fill all 2000 items, after which out is empty and a
        // delete is forced.
        bool insert = in.empty() || (!out.empty() && rng() % 5 < 3);

        if (insert) {
            size_t j = rng() % out.size();
            int id = out[j];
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

            // Read before the deletion, which resets the node's key to 0. Several model entries
            // may share the key, so the one with this id is searched for.
            hlv_rbtree_key_t key = items[id].node.key;
            auto range = model.equal_range(key);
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

        // A full check visits every node, so it runs on every 97th step, and always while fewer
        // than four nodes are left and the root changes often.
        if (step % 97 == 0 || in.size() < 4) {
            rb_verify(&tree);
            std::vector<hlv_rbtree_node_t *> walk = rb_walk(&tree);
            ASSERT_EQ(walk.size(), model.size());
            std::vector<hlv_rbtree_key_t> keys, mkeys;
            for (auto *n : walk) keys.push_back(n->key);
            for (auto &m : model) mkeys.push_back(m.first);
            ASSERT_EQ(keys, mkeys) << step;
            // EXPECT failures do not stop a test, so this ends it at the first bad state.
            if (HasFailure()) return;
        }
    }

    while (!in.empty()) {
        hlv_rbtree_delete(&tree, &items[in.back()].node);
        in.pop_back();
    }
    EXPECT_EQ(tree.root, &sentinel);
    EXPECT_TRUE(rb_walk(&tree).empty());
}

TEST(RBTree, EqualKeysGoAfterExistingOnes)
{
    rb_item_t items[5];
    hlv_rbtree_t tree;
    hlv_rbtree_node_t sentinel;
    hlv_rbtree_init(&tree, &sentinel, hlv_rbtree_insert_value);

    // Ids 0, 1 and 3 share key 5 and must come out in that order, between id 2 with key 3 and id 4
    // with key 9.
    const hlv_rbtree_key_t keys[] = {5, 5, 3, 5, 9};
    for (int i = 0; i < 5; i++) {
        items[i].id = i;
        items[i].node.key = keys[i];
        hlv_rbtree_insert(&tree, &items[i].node);
    }

    std::vector<int> ids;
    for (auto *n : rb_walk(&tree)) ids.push_back(hlv_rbtree_data(n, rb_item_t, node)->id);
    EXPECT_EQ(ids, (std::vector<int>{2, 0, 1, 3, 4}));
    rb_verify(&tree);
}

TEST(RBTree, TimerKeysOrderAcrossWrapAround)
{
    const hlv_rbtree_key_t top = ~(hlv_rbtree_key_t) 0;
    // The keys lie within about 200 of each other across the wrap. In unsigned arithmetic 3 - top
    // is 4, so 3 counts as four later than top, not far earlier.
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
    // Initialising the tree again forgets the old links while the nodes keep their keys, so the
    // same nodes can be inserted once more.
    for (int i = 0; i < 7; i++) hlv_rbtree_insert(&tree, &items[i].node);
    EXPECT_EQ(rb_walk(&tree).front()->key, 0u);
}

} // namespace
