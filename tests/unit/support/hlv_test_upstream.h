#ifndef HLV_TEST_UPSTREAM_H_INCLUDED_
#define HLV_TEST_UPSTREAM_H_INCLUDED_

/*
 * Backend groups loaded by the real parser, and a balancer's get and free
 * driven by hand: each attempt() is one get of a request's peer
 * connection, each release() one free with its state, so that a table of
 * steps can say which peer each attempt takes.  Peers are named by their
 * server line's argument; a get without a peer reads "BUSY".
 *
 *     hlv_test_upstream  t;
 *     t.load("upstream u { server 127.0.0.1:1 weight=2; ... }");
 *     auto *r = t.start("u");
 *     t.attempt(r);            // "127.0.0.1:1"
 *     t.release(r, HLV_PEER_FAILED);
 */

#include "hlv_test_http.h"

#include <vector>

struct hlv_test_upstream : hlv_test_http {

    /* an http block holding body and one server */
    char *
    load(const std::string &body)
    {
        return hlv_test_http::load(body + "server { listen 127.0.0.1:1; }\n");
    }

    /* the shared zones declared, mapped and set up as a load does (the
     * cycle's own set-up only runs for a whole load); freed at the end */
    std::vector<hlv_shm_t *>  mapped;

    ~hlv_test_upstream()
    {
        for (auto *shm : mapped) {
            hlv_shm_free(shm);
        }
    }

    /* one zone mapped, its slab pool set up: its init's result */
    hlv_int_t
    map_zone(hlv_shm_zone_t &z)
    {
        hlv_slab_sizes_init();

        if (hlv_shm_alloc(&z.shm) != HLV_OK) {
            return HLV_ERROR;
        }

        mapped.push_back(&z.shm);

        auto  *sp = reinterpret_cast<hlv_slab_pool_t *>(z.shm.addr);

        sp->end = z.shm.addr + z.shm.size;
        sp->min_shift = 3;
        sp->addr = z.shm.addr;

        if (hlv_shmtx_create(&sp->mutex, &sp->lock, NULL) != HLV_OK) {
            return HLV_ERROR;
        }

        hlv_slab_init(sp);

        return z.init(&z, NULL);
    }

    void
    map_zones()
    {
        for (hlv_shm_zone_t &z :
             hlv_list_items<hlv_shm_zone_t>(&cycle->shared_memory))
        {
            EXPECT_EQ(map_zone(z), HLV_OK) << str(z.shm.name);
        }
    }

    hlv_http_upstream_srv_conf_t *
    group(const std::string &name)
    {
        auto  *umcf = static_cast<hlv_http_upstream_main_conf_t *>(
                          ctx()->main_conf[hlv_http_upstream_module.ctx_index]);
        auto  *g = hlv_array_elts<hlv_http_upstream_srv_conf_t *>(
                       &umcf->upstreams);

        for (hlv_uint_t i = 0; i < umcf->upstreams.nelts; i++) {
            if (str(g[i]->host) == name) {
                return g[i];
            }
        }

        return nullptr;
    }

    /* a request whose upstream the group's balancer has set up */
    hlv_http_request_t *
    start(const std::string &name)
    {
        hlv_http_request_t            *r = request(0, "/");
        hlv_http_upstream_srv_conf_t  *g = group(name);

        EXPECT_NE(g, nullptr) << name;
        EXPECT_EQ(hlv_http_upstream_create(r), HLV_OK);
        r->upstream->upstream = g;
        EXPECT_EQ(g->peer.init(r, g), HLV_OK);

        return r;
    }

    static hlv_http_upstream_rr_peer_data_t *
    rrp(hlv_http_request_t *r)
    {
        return static_cast<hlv_http_upstream_rr_peer_data_t *>(
                   r->upstream->peer.data);
    }

    /* the server line of the peer taken, or "BUSY" */
    std::string
    attempt(hlv_http_request_t *r)
    {
        hlv_peer_connection_t  *pc = &r->upstream->peer;

        if (pc->get(pc, pc->data) != HLV_OK) {
            pc->sockaddr = NULL;
            return "BUSY";
        }

        return str(rrp(r)->current->server);
    }

    void
    release(hlv_http_request_t *r, hlv_uint_t state)
    {
        hlv_peer_connection_t  *pc = &r->upstream->peer;

        pc->free(pc, pc->data, state);
        pc->sockaddr = NULL;
    }

    /* n requests of one attempt each, every one released with state */
    std::vector<std::string>
    requests(const std::string &name, hlv_uint_t n, hlv_uint_t state = 0)
    {
        std::vector<std::string>  picks;

        for (hlv_uint_t i = 0; i < n; i++) {
            hlv_http_request_t  *r = start(name);

            picks.push_back(attempt(r));

            if (picks.back() != "BUSY") {
                release(r, state);
            }
        }

        return picks;
    }

    /* the peer of a list whose server line is name */
    static hlv_http_upstream_rr_peer_t *
    peer(hlv_http_upstream_rr_peers_t *peers, const std::string &name)
    {
        for (auto *p = peers->peer; p; p = p->next) {
            if (str(p->server) == name) {
                return p;
            }
        }

        return nullptr;
    }

    hlv_http_upstream_rr_peer_t *
    peer(const std::string &group_name, const std::string &name)
    {
        auto  *peers = static_cast<hlv_http_upstream_rr_peers_t *>(
                           group(group_name)->peer.data);
        auto  *p = peer(peers, name);

        return p ? p : (peers->next ? peer(peers->next, name) : nullptr);
    }
};

#endif /* HLV_TEST_UPSTREAM_H_INCLUDED_ */
