/*
 * Checks how the connection limiter's red-black tree tells nodes apart and how a node is laid out
 * in memory, using templates instantiated with a local node type. A small fixture allocates nodes,
 * inserts them by hash and text, and looks them up by the same pair. The insert function and the
 * lookup must agree on one order, or nodes sharing a hash could no longer be reached.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_limit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

/* a node of the connection limiter's shape */
struct test_node_t {
    u_char   color;
    u_char   len;
    u_short  conn;
    u_char   data[1];
};


// The rbtree is initialised with the address of this object's own sentinel, so the object has to
// stay where it was built. It owns its nodes through the vector.
struct tree {
    hlv_rbtree_t                      rbtree;
    hlv_rbtree_node_t                 sentinel;
    std::vector<hlv_rbtree_node_t *>  nodes;

    tree()
    {
        hlv_rbtree_init(&rbtree, &sentinel,
                        hlv_http_limit_rbtree_insert_value<test_node_t>);
    }

    ~tree()
    {
        for (auto *n : nodes) {
            free(n);
        }
    }

    void
    add(uint32_t hash, const std::string &key)
    {
        // The size leaves no room for a terminating NUL, so the text must be read by len, a u_char
        // that holds at most 255.
        auto  *n = static_cast<hlv_rbtree_node_t *>(calloc(
                       1, hlv_http_limit_node_size<test_node_t>(key.size())));

        n->key = hash;
        hlv_http_limit_node<test_node_t>(n)->len = key.size();
        memcpy(hlv_http_limit_node<test_node_t>(n)->data, key.data(),
               key.size());

        // The hash, length and text must be filled in before this call, because they decide the
        // node's place.
        hlv_rbtree_insert(&rbtree, n);
        nodes.push_back(n);
    }

    hlv_rbtree_node_t *
    find(uint32_t hash, const std::string &key)
    {
        hlv_str_t  k = { key.size(), (u_char *) key.data() };

        return hlv_http_limit_lookup<test_node_t>(&rbtree, hash, &k);
    }
};


TEST(HttpLimit, KeysOfOneHashAreToldApartByTheirTexts)
{
    tree  t;

    /* many keys share a hash: the walk must follow the text order */
    static const char  *keys[] = {
        "m", "a", "z", "b", "y", "ab", "aa", "", "mm", "ma", "zz", "c",
    };

    // Hashes 0, 7 and 14 each get the twelve texts, with the digit 0, 1 or 2 appended, so the
    // empty text is stored as "0", "1" or "2".
    for (uint32_t h = 0; h < 3; h++) {
        for (const char *k : keys) {
            t.add(h * 7, std::string(k) + (char) ('0' + h));
        }
    }

    for (uint32_t h = 0; h < 3; h++) {
        for (const char *k : keys) {
            std::string  key = std::string(k) + (char) ('0' + h);
            auto        *n = t.find(h * 7, key);

            ASSERT_NE(n, nullptr) << key;
            EXPECT_EQ(std::string((char *) hlv_http_limit_node<test_node_t>(
                                      n)->data,
                                  hlv_http_limit_node<test_node_t>(n)->len),
                      key);
        }
    }

    /* absent: a known text under another hash, a prefix, a longer text */
    EXPECT_EQ(t.find(1, "m0"), nullptr);
    EXPECT_EQ(t.find(0, "m"), nullptr);
    EXPECT_EQ(t.find(0, "m00"), nullptr);
    EXPECT_EQ(t.find(21, "m0"), nullptr);
}


TEST(HttpLimit, ANodeBeginsAtTheColourByte)
{
    /* the limiters' nodes overlay the tree node from its colour on */
    EXPECT_EQ(hlv_http_limit_node_size<test_node_t>(10),
              offsetof(hlv_rbtree_node_t, color) + offsetof(test_node_t, data)
              + 10);

    hlv_rbtree_node_t  n{};

    n.color = 1;
    EXPECT_EQ(hlv_http_limit_node<test_node_t>(&n)->color, 1);
}

}  // namespace
