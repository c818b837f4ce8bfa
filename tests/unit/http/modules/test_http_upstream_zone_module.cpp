/*
 * Checks that upstream groups with a zone are moved into shared memory and that balancing then
 * runs on the copies. load() only parses the configuration; the copying happens when the zone is
 * mapped, by map_zones() for all or map_zone() for one. Pointers into a group are therefore taken
 * after the mapping. The tests cover the layout of the copies, the counters kept in them and the
 * error when memory runs out.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_upstream.h"

#include <string>
#include <vector>

static std::string
port(int n)
{
    return "127.0.0.1:" + std::to_string(n);
}

// The range is half-open: the first byte past the zone is already outside.
static bool
in_zone(hlv_shm_zone_t *z, const void *p)
{
    return (const u_char *) p >= z->shm.addr
           && (const u_char *) p < z->shm.addr + z->shm.size;
}


/* two groups in one zone, chained in configuration order, every peer
 * and its texts copied in, the backups too */
TEST(HttpUpstreamZone, GroupsCopiedIntoTheZone)
{
    hlv_test_upstream  t;

    ASSERT_EQ(t.load("upstream u { zone z; server 127.0.0.1:10 weight=3; "
                     "server 127.0.0.1:11 backup; }\n"
                     "upstream other { server 127.0.0.1:12; }\n"
                     "upstream v { zone z 64k; least_conn; "
                     "server 127.0.0.1:13; server 127.0.0.1:14; }\n"),
              HLV_CONF_OK) << t.last();

    // This replaces the peer data of u and v, so peer.data has to be read below this call.
    t.map_zones();

    auto  *u = t.group("u");
    auto  *v = t.group("v");
    auto  *z = u->shm_zone;

    ASSERT_NE(z, nullptr);
    EXPECT_EQ(v->shm_zone, z);
    EXPECT_EQ(t.group("other")->shm_zone, nullptr);
    EXPECT_EQ(z->noreuse, 1u);

    auto  *sp = reinterpret_cast<hlv_slab_pool_t *>(z->shm.addr);
    auto  *pu = static_cast<hlv_http_upstream_rr_peers_t *>(u->peer.data);
    auto  *pv = static_cast<hlv_http_upstream_rr_peers_t *>(v->peer.data);

    EXPECT_EQ(sp->data, pu);
    EXPECT_EQ(pu->zone_next, pv);
    EXPECT_EQ(pv->zone_next, nullptr);
    EXPECT_EQ(std::string((char *) sp->log_ctx), " in upstream zone \"z\"");

    // pu->next is the backup set of u; v has no backups and thus only one set.
    for (auto *peers : { pu, pu->next, pv }) {
        ASSERT_NE(peers, nullptr);
        EXPECT_TRUE(in_zone(z, peers));
        EXPECT_EQ(peers->shpool, sp);
        EXPECT_TRUE(in_zone(z, peers->name->data));

        for (auto *p = peers->peer; p; p = p->next) {
            EXPECT_TRUE(in_zone(z, p) && in_zone(z, p->sockaddr)
                        && in_zone(z, p->name.data)
                        && in_zone(z, p->server.data)) << t.str(p->name);
        }
    }

    // The pointers themselves are equal: the backup set shares the name of its primary set instead
    // of holding a second copy.
    EXPECT_EQ(pu->next->name, pu->name);
    EXPECT_EQ(t.str(*pu->name), "u");
    EXPECT_EQ(t.str(pu->peer->name), port(10));
    EXPECT_EQ(pu->peer->weight, 3);
    EXPECT_EQ(t.str(pu->next->peer->server), port(11));

    /* the balancers work on the copies, under their locks */
    EXPECT_EQ(t.requests("v", 4), (std::vector<std::string>{
                  port(13), port(14), port(13), port(14) }));

    auto  *r = t.start("u");

    // The attempt raises conns in the shared copy to 1; the release brings it back to 0 and,
    // because of HLV_PEER_FAILED, counts one failure.
    EXPECT_EQ(t.attempt(r), port(10));
    EXPECT_EQ(pu->peer->conns, 1u);
    t.release(r, HLV_PEER_FAILED);
    EXPECT_EQ(pu->peer->fails, 1u);
    EXPECT_EQ(pu->peer->conns, 0u);

    /* its only primary failed: the backup */
    EXPECT_EQ(t.requests("u", 1), std::vector<std::string>{ port(11) });
}


/* a zone too small for its groups fails the load, and names itself */
TEST(HttpUpstreamZone, TooSmallForItsPeers)
{
    hlv_test_upstream  t;
    std::string        body = "upstream u { zone tiny 32k;\n";

    // 32k over 400 servers is about 81 bytes for each, too little for a peer with its address and
    // texts.
    for (int i = 0; i < 400; i++) {
        body += "    server 127.0.0.1:" + std::to_string(1000 + i) + ";\n";
    }

    ASSERT_EQ(t.load(body + "}\n"), HLV_CONF_OK) << t.last();

    hlv_shm_zone_t  &z = *hlv_list_items<hlv_shm_zone_t>(
                              &t.cycle->shared_memory).begin();

    // Parsing succeeded above, so running out of memory shows only here, when the peers are
    // copied.
    EXPECT_EQ(t.map_zone(z), HLV_ERROR);
    EXPECT_EQ(t.last(), "hlv_slab_alloc() failed: no memory"
                        " in upstream zone \"tiny\"");
}
