#ifndef HLV_TEST_EVENT_H_INCLUDED_
#define HLV_TEST_EVENT_H_INCLUDED_

/*
 * A worker's event core in the test process: a cycle with an "events"
 * block parsed, the event core's process set-up run (epoll, the
 * connection table, timers and posted queues), and helpers that hand out
 * connection slots over real sockets.  Tear-down closes what is left and
 * releases epoll, so every test starts afresh.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>

#include "hlv_test_cycle.h"

#include <string>
#include <vector>

/* an int socket option of fd, as the kernel reports it */
static inline int
sockopt_int(int fd, int level, int name)
{
    int        v = -1;
    socklen_t  len = sizeof(v);

    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}


struct hlv_test_events {
    hlv_test_cycle  t;
    bool            up = false;

    /* what the handlers saw, in order */
    std::vector<std::string>  trace;

    explicit hlv_test_events(const std::string &events = "")
    {
        /* as in the server's processes: a write to a closed peer is an error */
        signal(SIGPIPE, SIG_IGN);

        EXPECT_EQ(hlv_array_init(&t.cycle->listening, t.pool, 4,
                                 sizeof(hlv_listening_t)), HLV_OK);
        hlv_queue_init(&t.cycle->reusable_connections_queue);
        hlv_queue_init(&t.cycle->unfinished_connections_queue);

        if (events != "-") {
            EXPECT_EQ(t.parse("events {" + events + "}"), HLV_CONF_OK)
                << t.last();
        }
    }

    /* the events module's check, run once the whole file is read */
    char *
    init_conf()
    {
        auto  *ctx = (hlv_core_module_t *) hlv_events_module.ctx;

        return ctx->init_conf(t.cycle, NULL);
    }

    hlv_int_t
    start()
    {
        if (init_conf() != HLV_CONF_OK) {
            return HLV_ERROR;
        }

        hlv_int_t  rc = hlv_event_core_module.init_process(t.cycle);

        up = (rc == HLV_OK);
        return rc;
    }

    hlv_event_conf_t *
    ecf()
    {
        return hlv_event_get_conf_type<hlv_event_conf_t>(t.cycle->conf_ctx,
                                                         hlv_event_core_module);
    }

    /* a slot for one end of a fresh non-blocking socketpair */
    hlv_connection_t *
    pair(int type, int *peer)
    {
        int  sv[2];

        EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_NONBLOCK, 0, sv), 0);
        *peer = sv[1];

        return connection(sv[0]);
    }

    hlv_connection_t *
    connection(int fd)
    {
        hlv_connection_t  *c = hlv_get_connection(fd, &t.log);

        EXPECT_NE(c, nullptr);

        if (c) {
            c->read->log = &t.log;
            c->write->log = &t.log;
            c->recv = hlv_io.recv;
            c->send = hlv_io.send;
            c->recv_chain = hlv_io.recv_chain;
            c->send_chain = hlv_io.send_chain;
        }

        return c;
    }

    hlv_uint_t
    count(const std::string &line) const
    {
        hlv_uint_t  n = 0;

        for (auto &l : t.lines) {
            n += (l.text.find(line) != std::string::npos);
        }

        return n;
    }

    ~hlv_test_events()
    {
        if (!up) {
            return;
        }

        hlv_cycle_t  *cycle = t.cycle;

        for (hlv_uint_t i = 0; i < cycle->connection_n; i++) {
            hlv_connection_t  *c = &cycle->connections[i];

            if (c->fd == -1) {
                continue;
            }

            /* as an owner would: the slot, then the connection's pool */
            hlv_pool_t  *pool = c->listening && c != c->listening->connection
                                ? c->pool : NULL;

            hlv_close_connection(c);

            if (pool) {
                hlv_destroy_pool(pool);
            }
        }

        hlv_event_timer_init(&t.log);
        hlv_queue_init(&hlv_posted_accept_events);
        hlv_queue_init(&hlv_posted_next_events);
        hlv_queue_init(&hlv_posted_events);

        hlv_done_events(cycle);

        hlv_free(cycle->connections);
        hlv_free(cycle->read_events);
        hlv_free(cycle->write_events);
    }
};

#endif /* HLV_TEST_EVENT_H_INCLUDED_ */
