#ifndef HLV_FUZZ_WORKER_H_INCLUDED_
#define HLV_FUZZ_WORKER_H_INCLUDED_

/*
 * A worker as the targets that drive whole connections need it: the
 * modules configured from a text with one listening address (on which
 * nothing listens: connections are handed in over socket pairs), and the
 * event set-up of a worker process.
 */

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

static void
hlv_fuzz_check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz: %s\n", what);
        abort();
    }
}


/* a client's faults are logged at info and above them nothing is expected
 * once the worker is up; until then everything is shown */
static hlv_uint_t  hlv_fuzz_shown = HLV_LOG_DEBUG;

static void
hlv_fuzz_log_writer(hlv_log_t *, hlv_uint_t level, u_char *buf, size_t len)
{
    if (level <= hlv_fuzz_shown) {
        fprintf(stderr, "%.*s", (int) len, buf);
    }
}


struct hlv_fuzz_worker {
    hlv_log_t        log{};
    hlv_cycle_t     *cycle = nullptr;
    hlv_listening_t *ls = nullptr;
    std::string      dir;

    explicit hlv_fuzz_worker(const char *conf)
    {
        signal(SIGPIPE, SIG_IGN);

        hlv_time_init();
        hlv_strerror_init();
        hlv_preinit_modules();
        hlv_pid = getpid();
        hlv_use_stderr = 0;

        log.log_level = HLV_LOG_DEBUG;
        log.writer = hlv_fuzz_log_writer;

        hlv_pool_t  *pool = hlv_create_pool(HLV_DEFAULT_POOL_SIZE, &log);

        cycle = hlv_pcalloc_type<hlv_cycle_t>(pool);
        cycle->pool = pool;
        cycle->log = &log;

        char  tmpl[] = "/tmp/hlv_fuzz_XXXXXX";
        dir = mkdtemp(tmpl);
        dir += "/";

        cycle->prefix.data = (u_char *) dir.c_str();
        cycle->prefix.len = dir.size();
        cycle->conf_prefix = cycle->prefix;

        hlv_list_init(&cycle->open_files, pool, 20, sizeof(hlv_open_file_t));
        hlv_array_init(&cycle->config_dump, pool, 1, sizeof(hlv_conf_dump_t));
        hlv_rbtree_init(&cycle->config_dump_rbtree,
                        &cycle->config_dump_sentinel,
                        hlv_str_rbtree_insert_value);
        hlv_array_init(&cycle->paths, pool, 10, sizeof(void *));
        hlv_array_init(&cycle->listening, pool, 4, sizeof(hlv_listening_t));
        hlv_queue_init(&cycle->reusable_connections_queue);
        hlv_queue_init(&cycle->unfinished_connections_queue);

        cycle->conf_ctx = hlv_pcalloc_type<void ***>(pool, hlv_max_module);
        hlv_fuzz_check(hlv_cycle_modules(cycle) == HLV_OK, "modules");

        for (hlv_uint_t i = 0; cycle->modules[i]; i++) {
            hlv_module_t  *m = cycle->modules[i];

            if (m->type == HLV_CORE_MODULE) {
                auto  *ctx = static_cast<hlv_core_module_t *>(m->ctx);

                if (ctx->create_conf) {
                    cycle->conf_ctx[m->index] =
                        (void ***) ctx->create_conf(cycle);
                }
            }
        }

        hlv_cycle = cycle;

        std::string  path = dir + "halvo.conf";
        FILE        *f = fopen(path.c_str(), "w");

        hlv_fuzz_check(f != nullptr, "configuration file");
        fputs(conf, f);
        fclose(f);

        hlv_conf_t  cf{};

        cf.args = hlv_array_create(pool, 10, sizeof(hlv_str_t));
        cf.temp_pool = hlv_create_pool(HLV_DEFAULT_POOL_SIZE, &log);
        cf.ctx = cycle->conf_ctx;
        cf.cycle = cycle;
        cf.pool = pool;
        cf.log = &log;
        cf.module_type = HLV_CORE_MODULE;
        cf.cmd_type = HLV_MAIN_CONF;

        hlv_str_t  file;

        file.len = path.size();
        file.data = static_cast<u_char *>(hlv_pnalloc(pool, path.size() + 1));
        memcpy(file.data, path.c_str(), path.size() + 1);

        hlv_fuzz_check(hlv_conf_parse(&cf, &file) == HLV_CONF_OK,
                       "configuration");

        unlink(path.c_str());
        rmdir(dir.c_str());

        /* the events block's check, as at the end of the file */
        auto  *events = static_cast<hlv_core_module_t *>(hlv_events_module.ctx);

        hlv_fuzz_check(events->init_conf(cycle, NULL) == HLV_CONF_OK,
                       "events");

        hlv_fuzz_check(cycle->listening.nelts == 1, "one listening socket");
        ls = static_cast<hlv_listening_t *>(cycle->listening.elts);

        /* no socket listens: connections are handed in, not accepted */
        cycle->listening.nelts = 0;
        hlv_fuzz_check(hlv_event_core_module.init_process(cycle) == HLV_OK,
                       "event set-up");
        cycle->listening.nelts = 1;

        hlv_fuzz_shown = getenv("HLV_FUZZ_LOG") ? HLV_LOG_DEBUG
                                                : HLV_LOG_NOTICE;
    }

    /* a connection as the accept handler makes it, over one socket pair */
    hlv_connection_t *
    accept(int *peer)
    {
        int  sv[2];

        hlv_fuzz_check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0,
                                  sv) == 0, "socketpair");
        *peer = sv[1];

        hlv_connection_t  *c = hlv_get_connection(sv[0], &log);

        hlv_fuzz_check(c != nullptr, "connection slot");

        c->pool = hlv_create_pool(ls->pool_size, &log);
        c->log = hlv_palloc_type<hlv_log_t>(c->pool);
        *c->log = log;
        c->pool->log = c->log;
        c->read->log = c->log;
        c->write->log = c->log;

        c->type = SOCK_STREAM;
        c->recv = hlv_io.recv;
        c->send = hlv_io.send;
        c->recv_chain = hlv_io.recv_chain;
        c->send_chain = hlv_io.send_chain;
        c->listening = ls;
        c->sockaddr = ls->sockaddr;
        c->socklen = ls->socklen;
        c->local_sockaddr = ls->sockaddr;
        c->local_socklen = ls->socklen;
        hlv_str_set(&c->addr_text, "fuzz");
        c->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;
        c->tcp_nodelay = HLV_TCP_NODELAY_DISABLED;
        c->start_time = hlv_current_msec;
        c->write->ready = 1;

        return c;
    }
};


/* as the event loop reports a read event: how much is queued is unknown */
static void
hlv_fuzz_readable(hlv_event_t *rev)
{
    rev->ready = 1;
    rev->available = -1;
}


/* takes what the server wrote */
static void
hlv_fuzz_drain(int peer, std::string *out)
{
    char     buf[65536];
    ssize_t  n;

    while ((n = read(peer, buf, sizeof(buf))) > 0) {
        out->append(buf, n);
    }
}

#endif /* HLV_FUZZ_WORKER_H_INCLUDED_ */
