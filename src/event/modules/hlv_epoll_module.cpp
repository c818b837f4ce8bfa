/*
 * Drives the worker's event loop with Linux epoll. Init creates one epoll descriptor, an array for
 * its results and an eventfd for wake-ups, then installs this module's actions as the global ones.
 * A connection has one registration for both directions, keyed by its address with an instance bit
 * in bit 0; the processing loop uses that bit to drop reports meant for an earlier user of the
 * slot. Handlers run at once or go to the posted queues, as the caller's flags say. The state is
 * file-wide, so a process has one such loop.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


typedef struct {
    hlv_uint_t  events;
    hlv_uint_t  aio_requests;
} hlv_epoll_conf_t;


static hlv_int_t hlv_epoll_init(hlv_cycle_t *cycle, hlv_msec_t timer);
static hlv_int_t hlv_epoll_notify_init(hlv_log_t *log);
static void hlv_epoll_notify_handler(hlv_event_t *ev);
static void hlv_epoll_test_rdhup(hlv_cycle_t *cycle);
static void hlv_epoll_done(hlv_cycle_t *cycle);
static hlv_int_t hlv_epoll_add_event(hlv_event_t *ev, hlv_int_t event,
    hlv_uint_t flags);
static hlv_int_t hlv_epoll_del_event(hlv_event_t *ev, hlv_int_t event,
    hlv_uint_t flags);
static hlv_int_t hlv_epoll_add_connection(hlv_connection_t *c);
static hlv_int_t hlv_epoll_del_connection(hlv_connection_t *c,
    hlv_uint_t flags);
static hlv_int_t hlv_epoll_notify(hlv_event_handler_pt handler);
static hlv_int_t hlv_epoll_process_events(hlv_cycle_t *cycle, hlv_msec_t timer,
    hlv_uint_t flags);

static void *hlv_epoll_create_conf(hlv_cycle_t *cycle);
static char *hlv_epoll_init_conf(hlv_cycle_t *cycle, void *conf);


// -1 means that no epoll instance exists: init creates one only then, and done sets -1 again so
// that a later init starts afresh.
static int                  ep = -1;
// The result buffer for epoll_wait(), owned here, with room for nevents entries.
static struct epoll_event  *event_list;
// Between init and done this can only grow.
static hlv_uint_t           nevents;

// -1 while no eventfd is open; done tests this before closing it.
static int                  notify_fd = -1;
// Stands for the eventfd in the loop: data holds the handler to call and index counts the
// wake-ups.
static hlv_event_t          notify_event;
// Gives the eventfd the shape of a connection, so the processing loop needs no special case for
// it.
static hlv_connection_t     notify_conn;

// Zero, or the EPOLLRDHUP bit itself once the probe has seen the kernel report it; test it for
// non-zero, not for 1.
hlv_uint_t                  hlv_use_epoll_rdhup;


static hlv_str_t      epoll_name = hlv_string("epoll");

/* epoll_wait() takes from one event up to what the kernel allows */
static hlv_conf_num_bounds_t  hlv_epoll_events_bounds = {
    hlv_conf_check_num_bounds, 1,
    (hlv_int_t) (INT_MAX / sizeof(struct epoll_event))
};

static hlv_command_t  hlv_epoll_commands[] = {
    { .name = hlv_string("epoll_events"),
      .type = HLV_EVENT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .offset = offsetof(hlv_epoll_conf_t, events),
      .post = &hlv_epoll_events_bounds },

    { .name = hlv_string("worker_aio_requests"),
      .type = HLV_EVENT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .offset = offsetof(hlv_epoll_conf_t, aio_requests) },

      hlv_null_command
};


// Enable and disable are the same functions as add and del, so switching an event off changes the
// kernel's registration too. The notify slot can be cleared during init.
static hlv_event_module_t  hlv_epoll_module_ctx = {
    .name = &epoll_name,
    .create_conf = hlv_epoll_create_conf,
    .init_conf = hlv_epoll_init_conf,
    .actions = {
        .add = hlv_epoll_add_event,
        .del = hlv_epoll_del_event,
        .enable = hlv_epoll_add_event,
        .disable = hlv_epoll_del_event,
        .add_conn = hlv_epoll_add_connection,
        .del_conn = hlv_epoll_del_connection,
        .notify = hlv_epoll_notify,
        .process_events = hlv_epoll_process_events,
        .init = hlv_epoll_init,
        .done = hlv_epoll_done,
    },
};

hlv_module_t  hlv_epoll_module = {
    .ctx = &hlv_epoll_module_ctx,
    .commands = hlv_epoll_commands,
    .type = HLV_EVENT_MODULE,
};


static hlv_int_t
hlv_epoll_init(hlv_cycle_t *cycle, hlv_msec_t timer)
{
    int                size;
    hlv_epoll_conf_t  *epcf;

    (void) timer;

    epcf = hlv_event_get_conf_type<hlv_epoll_conf_t>(cycle->conf_ctx,
                                                     hlv_epoll_module);

    // A repeated init keeps the existing descriptor with its registrations and can at most enlarge
    // the result array.
    if (ep == -1) {

        /*
         * The size is only a hint, but the kernel refuses one below 1:
         * a single worker connection must not make every worker fail.
         */

        size = (int) (cycle->connection_n / 2);

        if (size < 1) {
            size = 1;
        }

        ep = epoll_create(size);

        if (ep == -1) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                          "epoll_create() failed");
            return HLV_ERROR;
        }

        // Wake-ups are optional: the worker starts without them. The slot has to be cleared here,
        // before the table is copied to hlv_event_actions below.
        if (hlv_epoll_notify_init(cycle->log) != HLV_OK) {
            hlv_epoll_module_ctx.actions.notify = NULL;
        }

        hlv_epoll_test_rdhup(cycle);
    }

    // With 512 entries allocated, a setting of 1024 replaces the array, while 256 leaves the 512
    // in use. The old contents are not needed, hence a free and a new allocation instead of a
    // copy.
    if (nevents < epcf->events) {
        if (event_list) {
            hlv_free(event_list);
        }

        event_list = (struct epoll_event *)
                         hlv_alloc(sizeof(struct epoll_event) * epcf->events,
                                   cycle->log);
        if (event_list == NULL) {
            return HLV_ERROR;
        }

        nevents = epcf->events;
    }

    hlv_io = hlv_os_io;

    hlv_event_actions = hlv_epoll_module_ctx.actions;

    hlv_event_flags = HLV_USE_CLEAR_EVENT
                      |HLV_USE_GREEDY_EVENT
                      |HLV_USE_EPOLL_EVENT;

    return HLV_OK;
}


// Opens the eventfd and registers it like an ordinary read event. A failure leaves notify_fd at
// -1, so hlv_epoll_done() does not close it a second time.
static hlv_int_t
hlv_epoll_notify_init(hlv_log_t *log)
{
    struct epoll_event  ee;

    notify_fd = eventfd(0, 0);

    if (notify_fd == -1) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno, "eventfd() failed");
        return HLV_ERROR;
    }

    notify_event.handler = hlv_epoll_notify_handler;
    notify_event.log = log;
    // The loop delivers to active events only, and the eventfd does not go through
    // hlv_epoll_add_event(), which would set this.
    notify_event.active = 1;

    notify_conn.fd = notify_fd;
    notify_conn.read = &notify_event;
    notify_conn.log = log;

    // Edge-triggered, so a counter left unread does not wake the loop again and again; each new
    // write raises a new edge.
    ee.events = EPOLLIN|EPOLLET;
    // The address goes in untagged, which reads as instance 0 and matches the zero-initialised
    // static notify_event.
    ee.data.ptr = &notify_conn;

    if (epoll_ctl(ep, EPOLL_CTL_ADD, notify_fd, &ee) == -1) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_errno,
                      "epoll_ctl(EPOLL_CTL_ADD, eventfd) failed");

        if (close(notify_fd) == -1) {
            hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                          "eventfd close() failed");
        }

        notify_fd = -1;

        return HLV_ERROR;
    }

    return HLV_OK;
}


static void
hlv_epoll_notify_handler(hlv_event_t *ev)
{
    ssize_t               n;
    uint64_t              count;
    hlv_err_t             err;
    hlv_event_handler_pt  handler;

    // Reading is put off, because edge triggering needs no read to fire again. Once index reaches
    // the 32-bit maximum, a single read fetches the whole 64-bit counter and resets it to zero,
    // long before it could overflow at one per write.
    if (++ev->index == HLV_MAX_UINT32_VALUE) {
        ev->index = 0;

        n = read(notify_fd, &count, sizeof(uint64_t));

        err = hlv_errno;

        if ((size_t) n != sizeof(uint64_t)) {
            hlv_log_error(HLV_LOG_ALERT, ev->log, err,
                          "read() eventfd %d failed", notify_fd);
        }
    }

    // Here data carries the handler itself, not a connection as in the other events of this
    // module.
    handler = (hlv_event_handler_pt) ev->data;
    handler(ev);
}


// Finds out whether the kernel reports EPOLLRDHUP by closing one end of a socket pair and waiting
// on the other. A kernel that does not know the bit ignores it at registration, so only the
// returned mask can tell. Failures are logged and leave the flag as it was.
static void
hlv_epoll_test_rdhup(hlv_cycle_t *cycle)
{
    int                 s[2], events;
    struct epoll_event  ee;

    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "socketpair() failed");
        return;
    }

    ee.events = EPOLLET|EPOLLIN|EPOLLRDHUP;

    if (epoll_ctl(ep, EPOLL_CTL_ADD, s[0], &ee) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "epoll_ctl() failed");
        goto failed;
    }

    if (close(s[1]) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "close() failed");
        s[1] = -1;
        goto failed;
    }

    // Tells the cleanup below that this end is closed already.
    s[1] = -1;

    // Waits up to five seconds and reuses ee for the result. The eventfd may be registered too,
    // but nothing has been written to it yet, so the report is about s[0].
    events = epoll_wait(ep, &ee, 1, 5000);

    if (events == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "epoll_wait() failed");
        goto failed;
    }

    if (events) {
        hlv_use_epoll_rdhup = ee.events & EPOLLRDHUP;

    } else {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, HLV_ETIMEDOUT,
                      "epoll_wait() timed out");
    }

failed:

    if (s[1] != -1 && close(s[1]) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "close() failed");
    }

    // Closing s[0] also takes it out of the epoll set; a leftover registration would reach the
    // processing loop with user data that is no connection.
    if (close(s[0]) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "close() failed");
    }
}


static void
hlv_epoll_done(hlv_cycle_t *cycle)
{
    if (close(ep) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "epoll close() failed");
    }

    ep = -1;

    if (notify_fd != -1 && close(notify_fd) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "eventfd close() failed");
    }

    notify_fd = -1;

    hlv_free(event_list);

    event_list = NULL;
    // Has to drop to 0 along with the pointer: init compares only nevents, and a stale size would
    // make it skip the allocation.
    nevents = 0;
}


/* the registration's user value: the connection with its instance in bit 0 */

static inline void *
hlv_epoll_tag(hlv_connection_t *c, hlv_uint_t instance)
{
    // Bit 0 is free because connection structures lie at even addresses. An address ending in 0x40
    // with instance 1 becomes 0x41, and the processing loop takes the two apart again.
    return (void *) ((uintptr_t) c | instance);
}


/* the other direction of a connection and its mask in a registration */

static inline hlv_event_t *
hlv_epoll_other(hlv_connection_t *c, hlv_int_t event, uint32_t *mask)
{
    if (event == HLV_READ_EVENT) {
        *mask = EPOLLOUT;
        return c->write;
    }

    *mask = EPOLLIN|EPOLLRDHUP;
    return c->read;
}


// Epoll holds one registration per descriptor, and EPOLL_CTL_MOD replaces its whole mask, so the
// bits of an active other direction must be sent again. Adding write while read is active sends
// EPOLLOUT|EPOLLIN|EPOLLRDHUP with MOD; if the other direction is idle, just the new bits go out
// with ADD. The event argument is used directly as an epoll mask.
static hlv_int_t
hlv_epoll_add_event(hlv_event_t *ev, hlv_int_t event, hlv_uint_t flags)
{
    int                  op;
    uint32_t             events, prev;
    hlv_event_t         *e;
    hlv_connection_t    *c;
    struct epoll_event   ee;

    c = (hlv_connection_t *) ev->data;

    events = (uint32_t) event;
    e = hlv_epoll_other(c, event, &prev);

    if (e->active) {
        op = EPOLL_CTL_MOD;
        events |= prev;

    } else {
        op = EPOLL_CTL_ADD;
    }

    // Linux refuses EPOLLRDHUP in combination with EPOLLEXCLUSIVE, so the bit is dropped for
    // exclusive registrations.
    if (flags & HLV_EXCLUSIVE_EVENT) {
        events &= ~EPOLLRDHUP;
    }

    // The flags go straight into the mask and so hold for the whole registration, including the
    // other direction.
    ee.events = events | (uint32_t) flags;
    ee.data.ptr = hlv_epoll_tag(c, ev->instance);

    if (epoll_ctl(ep, op, c->fd, &ee) == -1) {
        hlv_log_error(HLV_LOG_ALERT, ev->log, hlv_errno,
                      "epoll_ctl(%d, %d) failed", op, c->fd);
        return HLV_ERROR;
    }

    // Set only after the kernel has agreed, since this flag decides between ADD and MOD for the
    // other direction.
    ev->active = 1;

    return HLV_OK;
}


// If the other direction is still active, the registration is cut down to it, otherwise it is
// deleted. Removing read while write is active leaves EPOLLOUT and the given flags.
static hlv_int_t
hlv_epoll_del_event(hlv_event_t *ev, hlv_int_t event, hlv_uint_t flags)
{
    int                  op;
    uint32_t             prev;
    hlv_event_t         *e;
    hlv_connection_t    *c;
    struct epoll_event   ee;

    /* closing the descriptor removes the registration */

    if (flags & HLV_CLOSE_EVENT) {
        // The caller has to close c->fd next; until then the kernel still holds the registration.
        ev->active = 0;
        return HLV_OK;
    }

    c = (hlv_connection_t *) ev->data;

    e = hlv_epoll_other(c, event, &prev);

    if (e->active) {
        op = EPOLL_CTL_MOD;
        ee.events = prev | (uint32_t) flags;
        // Both events of a connection must carry the same instance, so either of them can supply
        // the tag.
        ee.data.ptr = hlv_epoll_tag(c, ev->instance);

    } else {
        op = EPOLL_CTL_DEL;
        ee.events = 0;
        ee.data.ptr = NULL;
    }

    if (epoll_ctl(ep, op, c->fd, &ee) == -1) {
        hlv_log_error(HLV_LOG_ALERT, ev->log, hlv_errno,
                      "epoll_ctl(%d, %d) failed", op, c->fd);
        return HLV_ERROR;
    }

    ev->active = 0;

    return HLV_OK;
}


// Registers both directions with one system call. It uses ADD without looking at the active flags,
// so the descriptor must not be in the set yet.
static hlv_int_t
hlv_epoll_add_connection(hlv_connection_t *c)
{
    struct epoll_event  ee;

    ee.events = EPOLLIN|EPOLLOUT|EPOLLET|EPOLLRDHUP;
    ee.data.ptr = hlv_epoll_tag(c, c->read->instance);

    if (epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ee) == -1) {
        hlv_log_error(HLV_LOG_ALERT, c->log, hlv_errno,
                      "epoll_ctl(EPOLL_CTL_ADD, %d) failed", c->fd);
        return HLV_ERROR;
    }

    c->read->active = 1;
    c->write->active = 1;

    return HLV_OK;
}


static hlv_int_t
hlv_epoll_del_connection(hlv_connection_t *c, hlv_uint_t flags)
{
    int                 op;
    struct epoll_event  ee;

    /* closing the descriptor removes the registration */

    if (flags & HLV_CLOSE_EVENT) {
        c->read->active = 0;
        c->write->active = 0;
        return HLV_OK;
    }

    op = EPOLL_CTL_DEL;
    ee.events = 0;
    ee.data.ptr = NULL;

    if (epoll_ctl(ep, op, c->fd, &ee) == -1) {
        hlv_log_error(HLV_LOG_ALERT, c->log, hlv_errno,
                      "epoll_ctl(%d, %d) failed", op, c->fd);
        return HLV_ERROR;
    }

    c->read->active = 0;
    c->write->active = 0;

    return HLV_OK;
}


// Stores the handler first, then raises the edge that makes the loop call it. There is one slot
// for it: a second call before the loop has woken replaces the earlier handler.
static hlv_int_t
hlv_epoll_notify(hlv_event_handler_pt handler)
{
    static uint64_t  inc = 1;

    notify_event.data = (void *) handler;

    if ((size_t) write(notify_fd, &inc, sizeof(uint64_t)) != sizeof(uint64_t))
    {
        hlv_log_error(HLV_LOG_ALERT, notify_event.log, hlv_errno,
                      "write() to eventfd %d failed", notify_fd);
        return HLV_ERROR;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_epoll_process_events(hlv_cycle_t *cycle, hlv_msec_t timer,
    hlv_uint_t flags)
{
    int                 events;
    uint32_t            revents;
    hlv_int_t           i;
    hlv_uint_t          level, instance;
    hlv_err_t           err;
    hlv_event_t        *rev, *wev;
    hlv_queue_t        *queue;
    hlv_connection_t   *c;

    events = epoll_wait(ep, event_list, (int) nevents, (int) timer);

    // Saved at once, because the time update below can change errno.
    err = (events == -1) ? hlv_errno : 0;

    if (flags & HLV_UPDATE_TIME || hlv_event_timer_alarm) {
        hlv_time_update();
    }

    if (err) {
        if (err == HLV_EINTR) {

            // An interruption by the timer alarm is normal: the time has just been updated, so the
            // flag is cleared and the caller goes on.
            if (hlv_event_timer_alarm) {
                hlv_event_timer_alarm = 0;
                return HLV_OK;
            }

            level = HLV_LOG_INFO;

        } else {
            level = HLV_LOG_ALERT;
        }

        hlv_log_error(level, cycle->log, err, "epoll_wait() failed");
        return HLV_ERROR;
    }

    if (events == 0) {
        // An empty result means that the timeout ran out, which cannot happen when there is none.
        if (timer != HLV_TIMER_INFINITE) {
            return HLV_OK;
        }

        hlv_log_error(HLV_LOG_ALERT, cycle->log, 0,
                      "epoll_wait() returned no events without timeout");
        return HLV_ERROR;
    }

    for (i = 0; i < events; i++) {
        c = (hlv_connection_t *) event_list[i].data.ptr;

        // The bit has to come off before the pointer can be used.
        instance = (uintptr_t) c & 1;
        c = (hlv_connection_t *) ((uintptr_t) c & (uintptr_t) ~1);

        rev = c->read;

        // The descriptor alone would not tell a new connection in the same slot from the old one;
        // this relies on the instance differing after the slot is reused.
        if (c->fd == -1 || rev->instance != instance) {
            /* a handler earlier in this batch closed or reused the slot */
            continue;
        }

        revents = event_list[i].events;

        /*
         * a report of an error or a hang-up without EPOLLIN or EPOLLOUT
         * must still reach the handlers, which then meet the error
         */

        if (revents & (EPOLLERR|EPOLLHUP)) {
            revents |= EPOLLIN|EPOLLOUT;
        }

        if ((revents & EPOLLIN) && rev->active) {

            if (revents & EPOLLRDHUP) {
                rev->pending_eof = 1;
            }

            rev->ready = 1;
            // Epoll reports readiness but no byte count, hence -1 instead of a number.
            rev->available = -1;

            if (flags & HLV_POST_EVENTS) {
                // Accept events get a queue of their own, so that they can be run apart from the
                // others.
                queue = rev->accept ? &hlv_posted_accept_events
                                    : &hlv_posted_events;

                hlv_post_event(rev, queue);

            } else {
                rev->handler(rev);
            }
        }

        wev = c->write;

        if ((revents & EPOLLOUT) && wev->active) {

            if (c->fd == -1 || wev->instance != instance) {
                /* the read handler has just closed or reused the slot */
                continue;
            }

            wev->ready = 1;

            if (flags & HLV_POST_EVENTS) {
                hlv_post_event(wev, &hlv_posted_events);

            } else {
                wev->handler(wev);
            }
        }
    }

    return HLV_OK;
}


static void *
hlv_epoll_create_conf(hlv_cycle_t *cycle)
{
    hlv_epoll_conf_t  *epcf;

    epcf = hlv_palloc_type<hlv_epoll_conf_t>(cycle->pool);
    if (epcf == NULL) {
        return NULL;
    }

    // The unset marks let hlv_epoll_init_conf() put its defaults only where the configuration gave
    // no value.
    epcf->events = HLV_CONF_UNSET_UINT;
    epcf->aio_requests = HLV_CONF_UNSET_UINT;

    return epcf;
}


static char *
hlv_epoll_init_conf(hlv_cycle_t *cycle, void *conf)
{
    hlv_epoll_conf_t *epcf = (hlv_epoll_conf_t *) conf;

    (void) cycle;

    hlv_conf_init_uint_value(epcf->events, 512);
    hlv_conf_init_uint_value(epcf->aio_requests, 32);

    return HLV_CONF_OK;
}
