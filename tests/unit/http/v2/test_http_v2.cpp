#include <hlv_http_v2.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "hlv_test_log.h"

/*
 * The priority tree of one connection, without streams: nodes as PRIORITY
 * frames make them, closed nodes as stream closes leave them.
 */

namespace {

struct tree {
    hlv_test_log              log;
    hlv_connection_t          c{};
    hlv_http_connection_t     hc{};
    hlv_http_conf_ctx_t       ctx{};
    hlv_http_v2_srv_conf_t    h2scf{};
    void                     *srv_conf[64]{};
    hlv_http_v2_connection_t  h2c{};
    hlv_uint_t                saved_index = hlv_http_v2_module.ctx_index;

    tree()
    {
        /* without an http block the module has no slot yet */
        if (saved_index >= 64) {
            hlv_http_v2_module.ctx_index = 0;
        }

        c.log = &log.log;
        c.pool = hlv_create_pool(4096, &log.log);

        h2scf.streams_index_mask = 7;
        srv_conf[hlv_http_v2_module.ctx_index] = &h2scf;
        ctx.srv_conf = srv_conf;
        hc.conf_ctx = &ctx;

        h2c.connection = &c;
        h2c.http_connection = &hc;
        h2c.streams_index = hlv_pcalloc_type<hlv_http_v2_node_t *>(c.pool, 8);
        hlv_queue_init(&h2c.dependencies);
        hlv_queue_init(&h2c.closed);
    }

    ~tree()
    {
        hlv_destroy_pool(c.pool);
        hlv_http_v2_module.ctx_index = saved_index;
    }

    tree(const tree &) = delete;

    /*
     * A node of an open stream placed as its HEADERS frame places it, or
     * with open false one that PRIORITY places for an idle stream: that
     * one is kept among the closed nodes, the latest used last.
     */
    hlv_http_v2_node_t *
    place(hlv_uint_t id, hlv_uint_t depend, hlv_uint_t weight,
          bool exclusive = false, bool open = true)
    {
        hlv_http_v2_node_t  *n = hlv_http_v2_get_node_by_id(&h2c, id, 1);

        EXPECT_NE(n, nullptr);
        n->weight = weight;

        if (open) {
            /* never looked into by the tree */
            n->stream = reinterpret_cast<hlv_http_v2_stream_t *>(this);

        } else {
            if (n->parent == nullptr) {
                h2c.closed_nodes++;
            } else {
                hlv_queue_remove(&n->reuse);
            }

            hlv_queue_insert_tail(&h2c.closed, &n->reuse);
        }

        hlv_http_v2_set_dependency(&h2c, n, depend, exclusive);
        return n;
    }

    /* as a stream close leaves its node */
    void
    close(hlv_http_v2_node_t *n)
    {
        n->stream = nullptr;
        hlv_queue_insert_tail(&h2c.closed, &n->reuse);
        h2c.closed_nodes++;
    }

    std::string
    closed()
    {
        std::string  s;

        for (hlv_queue_t *q = hlv_queue_head(&h2c.closed);
             q != hlv_queue_sentinel(&h2c.closed); q = hlv_queue_next(q))
        {
            auto  *n = hlv_queue_data(q, hlv_http_v2_node_t, reuse);
            s += (s.empty() ? "" : " ") + std::to_string(n->id);
        }

        return s;
    }

    hlv_http_v2_node_t *
    find(hlv_uint_t id)
    {
        return hlv_http_v2_get_node_by_id(&h2c, id, 0);
    }

    /* "id(weight)" of the children of a node, or of the root */
    std::string
    children(hlv_http_v2_node_t *n = nullptr)
    {
        hlv_queue_t  *list = n ? &n->children : &h2c.dependencies;
        std::string   s;

        for (hlv_queue_t *q = hlv_queue_head(list);
             q != hlv_queue_sentinel(list); q = hlv_queue_next(q))
        {
            auto  *child = hlv_queue_data(q, hlv_http_v2_node_t, queue);

            s += (s.empty() ? "" : " ") + std::to_string(child->id) + "("
                 + std::to_string(child->weight) + ")";

            EXPECT_EQ(child->parent, n ? n : HLV_HTTP_V2_ROOT) << child->id;
            EXPECT_EQ(child->rank, n ? n->rank + 1 : 1) << child->id;
            EXPECT_DOUBLE_EQ(child->rel_weight,
                             (n ? n->rel_weight : 1.0) * child->weight / 256)
                << child->id;
        }

        return s;
    }
};

}


TEST(HttpV2Tree, DependenciesAndExclusiveInsertion)
{
    tree  t;

    auto *a = t.place(1, 0, 16);
    auto *b = t.place(3, 1, 32);
    t.place(5, 1, 64);
    t.place(7, 3, 8);

    EXPECT_EQ(t.children(), "1(16)");
    EXPECT_EQ(t.children(a), "3(32) 5(64)");
    EXPECT_EQ(t.children(b), "7(8)");

    /* exclusive under a: its former children move below the new one */
    auto *d = t.place(9, 1, 200, true);
    EXPECT_EQ(t.children(a), "9(200)");
    EXPECT_EQ(t.children(d), "3(32) 5(64)");
    EXPECT_EQ(t.children(b), "7(8)") << "ranks below follow";
    EXPECT_EQ(t.find(7)->rank, 4u);

    /* an id without a node: under the root, the exclusive flag dropped */
    t.place(11, 99, 16, true);
    EXPECT_EQ(t.children(), "1(16) 11(16)");

    /* exclusive on the root takes every root child */
    auto *e = t.place(13, 0, 1, true);
    EXPECT_EQ(t.children(), "13(1)");
    EXPECT_EQ(t.children(e), "1(16) 11(16)");
    EXPECT_EQ(t.children(a), "9(200)");
}


TEST(HttpV2Tree, DependingOnOwnDescendant)
{
    tree  t;

    t.place(1, 0, 16);
    auto *a = t.place(3, 1, 16);
    auto *b = t.place(5, 3, 16);
    auto *c = t.place(7, 5, 100);
    t.place(9, 3, 16);

    /* a below its grandchild c: c first takes a's place under 1 */
    t.place(3, 7, 50, true);
    EXPECT_EQ(t.children(t.find(1)), "7(100)");
    EXPECT_EQ(t.children(c), "3(50)");
    EXPECT_EQ(t.children(a), "5(16) 9(16)");
    EXPECT_EQ(t.children(b), "");

    /* not exclusive: the descendant still moves up, siblings stay */
    t.place(1, 5, 16);
    EXPECT_EQ(t.children(), "5(16)");
    EXPECT_EQ(t.children(b), "1(16)");
    EXPECT_EQ(t.children(t.find(1)), "7(100)");
    EXPECT_EQ(t.children(a), "9(16)");
}


TEST(HttpV2Tree, ClosedNodesAreRecycledOldestFirst)
{
    tree  t;

    auto *a = t.place(1, 0, 16);
    auto *p = t.place(3, 1, 60);
    t.place(5, 3, 8);
    t.place(7, 3, 24);
    t.place(9, 3, 1);

    /* p, then 31 idle ones: the kept limit */
    t.close(p);
    for (hlv_uint_t id = 101; t.h2c.closed_nodes < 32; id += 2) {
        t.place(id, 0, 16, false, false);
    }

    auto *n = hlv_http_v2_get_node_by_id(&t.h2c, 1001, 1);
    ASSERT_EQ(n, p) << "the oldest closed node is taken again";
    EXPECT_EQ(t.h2c.closed_nodes, 31u);
    EXPECT_EQ(t.find(3), nullptr);
    EXPECT_EQ(t.find(1001), p);
    EXPECT_EQ(n->parent, nullptr);
    EXPECT_TRUE(hlv_queue_empty(&n->children));

    /* its children keep their share of p's weight: 60 x w / 33, at least 1 */
    EXPECT_EQ(t.children(a), "5(14) 7(43) 9(1)");

    t.place(1001, 5, 16);
    EXPECT_EQ(t.children(t.find(5)), "1001(16)");
}


TEST(HttpV2Tree, ClosedNodeUsedLastIsRecycledLast)
{
    tree  t;

    t.place(1, 0, 16, false, false);
    t.place(3, 0, 16, false, false);
    t.place(5, 0, 16, false, false);
    EXPECT_EQ(t.closed(), "1 3 5");

    t.place(7, 1, 16, false, false);
    EXPECT_EQ(t.closed(), "3 5 7 1") << "a dependency is a use";

    t.place(3, 5, 16, false, false);
    EXPECT_EQ(t.closed(), "7 1 3 5");
    EXPECT_EQ(t.h2c.closed_nodes, 4u);
}


TEST(HttpV2Tree, RecyclingARootChild)
{
    tree  t;

    auto *p = t.place(1, 0, 255);
    t.place(3, 1, 100);
    t.place(5, 1, 1);
    t.close(p);
    for (hlv_uint_t id = 101; t.h2c.closed_nodes < 32; id += 2) {
        t.close(t.place(id, 0, 16));
    }

    ASSERT_EQ(hlv_http_v2_get_node_by_id(&t.h2c, 2001, 1), p);
    std::string  root = t.children();
    EXPECT_EQ(root.substr(root.size() - std::string("3(252) 5(2)").size()),
              "3(252) 5(2)") << root;
}
