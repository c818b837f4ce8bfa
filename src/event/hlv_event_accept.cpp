/*
 * Takes connections from listening sockets and passes each one to the listener's handler. When a
 * listening read event fires, hlv_event_accept calls hlv_event_accept_begin to prepare the event,
 * gets a socket from accept4() or accept(), lets hlv_event_setup_accepted fill in the connection
 * and then calls ls->handler. The other functions decide whether this process watches the
 * listening sockets, by adding or deleting their read events: under the accept mutex, or after
 * descriptors have run out. The two halves meet in hlv_accept_mutex_held, which stands for both
 * the lock and the registered events, and in hlv_accept_disabled.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


/* accept4() until the kernel says it has none */
static hlv_uint_t  use_accept4 = 1;


void
hlv_event_accept(hlv_event_t *ev)
{
    socklen_t          socklen;
    hlv_err_t          err;
    hlv_uint_t         level;
    hlv_socket_t       s;
    hlv_sockaddr_t     sa;
    hlv_listening_t   *ls;
    hlv_connection_t  *c, *lc;
    hlv_event_conf_t  *ecf;

    ecf = hlv_event_accept_begin(ev);
    if (ecf == NULL) {
        return;
    }

    lc = (hlv_connection_t *) ev->data;
    ls = lc->listening;

    do {
        // The kernel overwrites socklen with the length of the address it found, so it is set
        // again on each pass.
        socklen = sizeof(hlv_sockaddr_t);

        if (use_accept4) {
            s = accept4(lc->fd, &sa.sockaddr, &socklen, SOCK_NONBLOCK);

        } else {
            s = accept(lc->fd, &sa.sockaddr, &socklen);
        }

        if (s == (hlv_socket_t) -1) {
            err = hlv_socket_errno;

            if (err == HLV_EAGAIN) {
                return;
            }

            level = HLV_LOG_ALERT;

            if (err == HLV_ECONNABORTED) {
                level = HLV_LOG_ERR;

            } else if (err == HLV_EMFILE || err == HLV_ENFILE) {
                level = HLV_LOG_CRIT;
            }

            if (use_accept4) {
                hlv_log_error(level, ev->log, err, "accept4() failed");

                // A kernel without accept4() is remembered for the life of the process. The
                // continue jumps to the loop condition, so with multi_accept off the loop ends
                // here and the next event uses accept().
                if (err == HLV_ENOSYS) {
                    use_accept4 = 0;
                    hlv_inherited_nonblocking = 0;
                    continue;
                }

            } else {
                hlv_log_error(level, ev->log, err, "accept() failed");
            }

            if (err == HLV_ECONNABORTED) {
                if (ev->available) {
                    continue;
                }
            }

            // The waiting connection stays in the kernel's queue and would wake the process again
            // at once, so the listening events come off, reuseport sockets included. With the
            // mutex, another worker may take over. Without it, the timer calls this handler again
            // with timedout set, and hlv_event_accept_begin registers the events again.
            if (err == HLV_EMFILE || err == HLV_ENFILE) {
                if (hlv_disable_accept_events((hlv_cycle_t *) hlv_cycle, 1)
                    != HLV_OK)
                {
                    return;
                }

                if (hlv_use_accept_mutex) {
                    if (hlv_accept_mutex_held) {
                        hlv_shmtx_unlock(&hlv_accept_mutex);
                        hlv_accept_mutex_held = 0;
                    }

                    hlv_accept_disabled = 1;

                } else {
                    hlv_add_timer(ev, ecf->accept_mutex_delay);
                }
            }

            return;
        }

        // Positive when fewer than an eighth of the slots are free: of 1024 slots with 100 free it
        // is 128 - 100 = 28, with 512 free it is -384. The casts keep the subtraction signed.
        hlv_accept_disabled = (hlv_int_t) (hlv_cycle->connection_n / 8)
                              - (hlv_int_t) hlv_cycle->free_connection_n;

        c = hlv_get_connection(s, ev->log);

        if (c == NULL) {
            if (hlv_close_socket(s) == -1) {
                hlv_log_error(HLV_LOG_ALERT, ev->log, hlv_socket_errno,
                              hlv_close_socket_n " failed");
            }

            return;
        }

        c->type = SOCK_STREAM;

        // The kernel reports the full length even when it has cut the address to fit, so the copy
        // is limited to what sa holds.
        if (socklen > (socklen_t) sizeof(hlv_sockaddr_t)) {
            socklen = sizeof(hlv_sockaddr_t);
        }

        if (hlv_event_setup_accepted(c, ls, &sa.sockaddr, socklen) != HLV_OK) {
            hlv_close_accepted_connection(c);
            return;
        }

        // accept4() has already made the socket non-blocking; accept() has no flag for it.
        if (!use_accept4) {
            if (hlv_nonblocking(s) == -1) {
                hlv_log_error(HLV_LOG_ALERT, ev->log, hlv_socket_errno,
                              hlv_nonblocking_n " failed");
                hlv_close_accepted_connection(c);
                return;
            }
        }

        c->recv = hlv_recv;
        c->send = hlv_send;
        c->recv_chain = hlv_recv_chain;
        c->send_chain = hlv_send_chain;

        c->local_sockaddr = ls->sockaddr;
        c->local_socklen = ls->socklen;

        if (c->sockaddr->sa_family == AF_UNIX) {
            c->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;
            c->tcp_nodelay = HLV_TCP_NODELAY_DISABLED;
        }

        // A new socket has room in its send buffer, so a write may be tried before any write
        // event.
        c->write->ready = 1;

        // With deferred accept the kernel hands out the connection once data has come, so it can
        // be read at once.
        if (ev->deferred_accept) {
            c->read->ready = 1;
            c->read->available = 1;
        }

        /* the protocol handler registers what it needs */

        c->log->data = NULL;
        c->log->handler = NULL;

        ls->handler(c);

    } while (ev->available);

    if (hlv_use_exclusive_accept && !ls->reuseport) {

        /*
         * the kernel wakes the waiters of an exclusive registration in
         * a fixed order: re-registering now and then spreads the load
         */

        if ((lc->requests++ % 16) == 0 || hlv_accept_disabled > 0) {
            // Reached when the count was 0, 16, 32 and so on, or on each call while free slots are
            // short.
            if (hlv_del_event(ev, HLV_READ_EVENT, HLV_DISABLE_EVENT)
                == HLV_OK)
            {
                (void) hlv_add_event(ev, HLV_READ_EVENT, HLV_EXCLUSIVE_EVENT);
            }
        }
    }
}


/*
 * The start of both listening handlers: after the back-off timer the
 * listening events come back, and the event is read until the kernel has
 * nothing more (multi_accept) or for one connection or datagram.
 */

hlv_event_conf_t *
hlv_event_accept_begin(hlv_event_t *ev)
{
    hlv_event_conf_t  *ecf;

    // If the events cannot be registered, timedout stays set, so a later call tries again.
    if (ev->timedout) {
        if (hlv_enable_accept_events((hlv_cycle_t *) hlv_cycle) != HLV_OK) {
            return NULL;
        }

        ev->timedout = 0;
    }

    ecf = hlv_event_get_conf_type<hlv_event_conf_t>(hlv_cycle->conf_ctx,
                                                    hlv_event_core_module);

    // available serves as the accept loop's condition: 0 gives one pass, 1 goes on until EAGAIN.
    ev->available = (int) ecf->multi_accept;
    ev->ready = 0;

    return ecf;
}


/*
 * What a stream connection and a datagram pseudo-connection get alike:
 * a pool, the client's address, a log of their own, a number unique
 * across the workers (the counter is in the shared area) and, when asked
 * for, the address as text.
 */

hlv_int_t
hlv_event_setup_accepted(hlv_connection_t *c, hlv_listening_t *ls,
    struct sockaddr *sockaddr, socklen_t socklen)
{
    hlv_log_t  *log;

    // The pool starts with the log the slot was taken with, because the connection's own log is
    // allocated from this pool. After a failure, what was made stays in c for the caller to
    // release.
    c->pool = hlv_create_pool(ls->pool_size, c->log);
    if (c->pool == NULL) {
        return HLV_ERROR;
    }

    c->sockaddr = (struct sockaddr *) hlv_palloc(c->pool, socklen);
    if (c->sockaddr == NULL) {
        return HLV_ERROR;
    }

    hlv_memcpy(c->sockaddr, sockaddr, socklen);
    c->socklen = socklen;

    log = hlv_palloc_type<hlv_log_t>(c->pool);
    if (log == NULL) {
        return HLV_ERROR;
    }

    *log = ls->log;

    c->log = log;
    c->pool->log = log;
    c->listening = ls;

    c->read->log = log;
    c->write->log = log;

    c->number = (hlv_atomic_uint_t)
                    hlv_atomic_fetch_add(hlv_connection_counter, 1);

    c->start_time = hlv_current_msec;

    if (ls->addr_ntop) {
        c->addr_text.data = hlv_pnalloc_type<u_char>(c->pool,
                                                     ls->addr_text_max_len);
        if (c->addr_text.data == NULL) {
            return HLV_ERROR;
        }

        c->addr_text.len = hlv_sock_ntop(c->sockaddr, c->socklen,
                                         c->addr_text.data,
                                         ls->addr_text_max_len, 0);
        if (c->addr_text.len == 0) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// HLV_OK does not mean that the lock was won: hlv_accept_mutex_held tells that.
hlv_int_t
hlv_trylock_accept_mutex(hlv_cycle_t *cycle)
{
    if (hlv_shmtx_trylock(&hlv_accept_mutex)) {

        // The lock may have been released since an earlier turn with the events left in place;
        // then there is nothing to register.
        if (hlv_accept_mutex_held) {
            return HLV_OK;
        }

        if (hlv_enable_accept_events(cycle) == HLV_ERROR) {
            hlv_shmtx_unlock(&hlv_accept_mutex);
            return HLV_ERROR;
        }

        hlv_accept_mutex_held = 1;

        return HLV_OK;
    }

    // Another process has the lock now, so this one must stop watching the sockets.
    if (hlv_accept_mutex_held) {
        if (hlv_disable_accept_events(cycle, 0) == HLV_ERROR) {
            return HLV_ERROR;
        }

        hlv_accept_mutex_held = 0;
    }

    return HLV_OK;
}


// Events already active are skipped, so a repeated call does no harm. After an error, the ones
// added before it stay registered.
hlv_int_t
hlv_enable_accept_events(hlv_cycle_t *cycle)
{
    hlv_uint_t         i;
    hlv_listening_t   *ls;
    hlv_connection_t  *c;

    ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);
    for (i = 0; i < cycle->listening.nelts; i++) {

        c = ls[i].connection;

        if (c == NULL || c->read->active) {
            continue;
        }

        if (hlv_add_event(c->read, HLV_READ_EVENT, 0) == HLV_ERROR) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


hlv_int_t
hlv_disable_accept_events(hlv_cycle_t *cycle, hlv_uint_t all)
{
    hlv_uint_t         i;
    hlv_listening_t   *ls;
    hlv_connection_t  *c;

    ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);
    for (i = 0; i < cycle->listening.nelts; i++) {

        c = ls[i].connection;

        if (c == NULL || !c->read->active) {
            continue;
        }

        /* a reuseport socket is this worker's alone: it stays registered */

        if (ls[i].reuseport && !all) {
            continue;
        }

        if (hlv_del_event(c->read, HLV_READ_EVENT, HLV_DISABLE_EVENT)
            == HLV_ERROR)
        {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// The slot is given back first, yet its fd, log and pool are read afterwards, so no connection may
// be taken in between. The pool goes last because c->log may live in it.
void
hlv_close_accepted_connection(hlv_connection_t *c)
{
    hlv_socket_t  fd;

    hlv_free_connection(c);

    fd = c->fd;
    c->fd = (hlv_socket_t) -1;

    if (hlv_close_socket(fd) == -1) {
        hlv_log_error(HLV_LOG_ALERT, c->log, hlv_socket_errno,
                      hlv_close_socket_n " failed");
    }

    if (c->pool) {
        hlv_destroy_pool(c->pool);
    }
}


u_char *
hlv_accept_log_error(hlv_log_t *log, u_char *buf, size_t len)
{
    return hlv_snprintf(buf, len, " while accepting new connection on %V",
                        (hlv_str_t *) log->data);
}
