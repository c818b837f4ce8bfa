#ifndef HLV_EVENT_H_INCLUDED_
#define HLV_EVENT_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_event.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define HLV_INVALID_INDEX  0xd0d0d0d0


struct hlv_event_s {
    void            *data;

    unsigned         write:1;

    unsigned         accept:1;

    /* used to detect the stale events in epoll */
    unsigned         instance:1;

    /*
     * the event was passed or would be passed to a kernel;
     * in aio mode - operation was posted.
     */
    unsigned         active:1;

    unsigned         disabled:1;

    /* the ready event; in aio mode 0 means that no operation can be posted */
    unsigned         ready:1;

    unsigned         oneshot:1;

    /* aio operation is complete */
    unsigned         complete:1;

    unsigned         eof:1;
    unsigned         error:1;

    unsigned         timedout:1;
    unsigned         timer_set:1;

    unsigned         delayed:1;

    unsigned         deferred_accept:1;

    /* the pending eof reported by epoll */
    unsigned         pending_eof:1;

    unsigned         posted:1;

    unsigned         closed:1;

    /* to test on worker exit */
    unsigned         channel:1;
    unsigned         resolver:1;

    unsigned         cancelable:1;

    /*
     * read events: bytes known to be readable, -1 when unknown but some;
     * listening read events: the multi_accept setting
     */
    int              available;

    hlv_event_handler_pt  handler;

    hlv_uint_t       index;

    hlv_log_t       *log;

    hlv_rbtree_node_t   timer;

    /* the posted queue */
    hlv_queue_t      queue;
};


/*
 * The event method's operations; the one in use is copied into
 * hlv_event_actions by the method's init. Unless said, HLV_OK or HLV_ERROR.
 */
typedef struct {
    /* hlv_handle_read_event/hlv_handle_write_event and the accept code:
     * register ev for event (HLV_READ_EVENT, HLV_WRITE_EVENT) with flags */
    hlv_int_t  (*add)(hlv_event_t *ev, hlv_int_t event,
                      hlv_uint_t flags) = nullptr;
    /* the same callers: stop watching ev; flags HLV_CLOSE_EVENT (the
     * descriptor is closing: no kernel call) or HLV_DISABLE_EVENT */
    hlv_int_t  (*del)(hlv_event_t *ev, hlv_int_t event,
                      hlv_uint_t flags) = nullptr;

    /* as add and del, for an event kept registered but held back */
    hlv_int_t  (*enable)(hlv_event_t *ev, hlv_int_t event,
                         hlv_uint_t flags) = nullptr;
    hlv_int_t  (*disable)(hlv_event_t *ev, hlv_int_t event,
                          hlv_uint_t flags) = nullptr;

    /* connection set-up: both directions at once, edge-triggered */
    hlv_int_t  (*add_conn)(hlv_connection_t *c) = nullptr;
    /* hlv_close_connection and friends: both directions; flags as del */
    hlv_int_t  (*del_conn)(hlv_connection_t *c, hlv_uint_t flags) = nullptr;

    /* never called */
    hlv_int_t  (*notify)(hlv_event_handler_pt handler) = nullptr;

    /* hlv_process_events_and_timers, once a turn: wait up to timer ms and
     * run (or, with HLV_POST_EVENTS, post) what is ready; HLV_UPDATE_TIME
     * refreshes the time cache after the wait */
    hlv_int_t  (*process_events)(hlv_cycle_t *cycle, hlv_msec_t timer,
                                 hlv_uint_t flags) = nullptr;

    /* the event core's init_process, in each process that runs the loop */
    hlv_int_t  (*init)(hlv_cycle_t *cycle, hlv_msec_t timer) = nullptr;
    /* never called */
    void       (*done)(hlv_cycle_t *cycle) = nullptr;
} hlv_event_actions_t;


extern hlv_event_actions_t   hlv_event_actions;


/* the event method's capabilities (hlv_event_flags) */

/* the event filter is level-triggered */
#define HLV_USE_LEVEL_EVENT      0x00000001
/* the event filter is deleted after a notification without an additional call */
#define HLV_USE_ONESHOT_EVENT    0x00000002
/* the event filter is edge-triggered */
#define HLV_USE_CLEAR_EVENT      0x00000004
/* the kernel reports exact counts of bytes or connections */
#define HLV_USE_KQUEUE_EVENT     0x00000008
/* the event filter supports the low-water mark */
#define HLV_USE_LOWAT_EVENT      0x00000010
/* a short read does not clear ready: read again until EAGAIN */
#define HLV_USE_GREEDY_EVENT     0x00000020
/* the event method is epoll */
#define HLV_USE_EPOLL_EVENT      0x00000040
#define HLV_USE_RTSIG_EVENT      0x00000080
#define HLV_USE_AIO_EVENT        0x00000100
/* completion-based I/O */
#define HLV_USE_IOCP_EVENT       0x00000200
/* the method needs a table of connections by descriptor */
#define HLV_USE_FD_EVENT         0x00000400
/* the method has its own timer */
#define HLV_USE_TIMER_EVENT      0x00000800
#define HLV_USE_EVENTPORT_EVENT  0x00001000
#define HLV_USE_VNODE_EVENT      0x00002000


/* flags of del: the descriptor is about to be closed, no kernel call needed */
#define HLV_CLOSE_EVENT    1
/* flags of del: switch a listening socket off */
#define HLV_DISABLE_EVENT  2
#define HLV_FLUSH_EVENT    4

#define HLV_LOWAT_EVENT    0
#define HLV_VNODE_EVENT    0

#define HLV_READ_EVENT     (EPOLLIN|EPOLLRDHUP)
#define HLV_WRITE_EVENT    EPOLLOUT

#define HLV_LEVEL_EVENT    0
#define HLV_CLEAR_EVENT    EPOLLET
#define HLV_ONESHOT_EVENT  0x70000000
#define HLV_EXCLUSIVE_EVENT  EPOLLEXCLUSIVE

static_assert(HLV_READ_EVENT == 0x2001, "read kind");
static_assert(HLV_WRITE_EVENT == 0x4, "write kind");
static_assert((hlv_uint_t) HLV_CLEAR_EVENT == 0x80000000, "edge flag");
static_assert(HLV_EXCLUSIVE_EVENT == 0x10000000, "exclusive flag");


#define hlv_process_events   hlv_event_actions.process_events
#define hlv_done_events      hlv_event_actions.done

#define hlv_add_event        hlv_event_actions.add
#define hlv_del_event        hlv_event_actions.del
#define hlv_add_conn         hlv_event_actions.add_conn
#define hlv_del_conn         hlv_event_actions.del_conn

#define hlv_notify           hlv_event_actions.notify

#define hlv_add_timer        hlv_event_add_timer
#define hlv_del_timer        hlv_event_del_timer


extern hlv_uint_t            hlv_event_flags;

/* the kernel reports a peer's close with EPOLLRDHUP */
extern hlv_uint_t            hlv_use_epoll_rdhup;


/*
 * epoll has said nothing is queued and the peer is still there: a read
 * would only meet EAGAIN
 */
static inline bool
hlv_recv_nothing_queued(hlv_event_t *rev)
{
    return (hlv_event_flags & HLV_USE_EPOLL_EVENT)
           && hlv_use_epoll_rdhup
           && rev->available == 0
           && !rev->pending_eof;
}


/* flags of process_events */
#define HLV_UPDATE_TIME         1
#define HLV_POST_EVENTS         2


extern sig_atomic_t          hlv_event_timer_alarm;
extern hlv_uint_t            hlv_event_max_module;
extern hlv_msec_t            hlv_timer_resolution;

extern hlv_atomic_t         *hlv_connection_counter;

extern hlv_atomic_t         *hlv_accept_mutex_ptr;
extern hlv_shmtx_t           hlv_accept_mutex;
extern hlv_uint_t            hlv_use_accept_mutex;
extern hlv_uint_t            hlv_accept_mutex_held;
extern hlv_msec_t            hlv_accept_mutex_delay;
extern hlv_int_t             hlv_accept_disabled;
extern hlv_uint_t            hlv_use_exclusive_accept;


#define HLV_EVENT_MODULE      0x544E5645  /* "EVNT" */
#define HLV_EVENT_CONF        0x02000000


typedef struct {
    hlv_uint_t    connections;
    hlv_uint_t    use;

    hlv_flag_t    multi_accept;
    hlv_flag_t    accept_mutex;

    hlv_msec_t    accept_mutex_delay;

    u_char       *name;
} hlv_event_conf_t;


/* the context of a module of type HLV_EVENT_MODULE */
typedef struct {
    hlv_str_t              *name;

    /* the events block, before parsing it, in module order; the result is
     * the module's slot of the block's context; null fails the load */
    void                 *(*create_conf)(hlv_cycle_t *cycle) = nullptr;
    /* the events block after parsing it: HLV_CONF_OK, or HLV_CONF_ERROR
     * (it has logged) failing the load */
    char                 *(*init_conf)(hlv_cycle_t *cycle, void *conf) = nullptr;

    /* an event method's operations; none for the event core */
    hlv_event_actions_t     actions = {};
} hlv_event_module_t;


#define hlv_event_get_conf(conf_ctx, module)                                  \
             (*(hlv_get_conf(conf_ctx, hlv_events_module))) [module.ctx_index]


void hlv_process_events_and_timers(hlv_cycle_t *cycle);
hlv_int_t hlv_event_take_over_cycle(hlv_cycle_t *cycle,
    hlv_cycle_t *old_cycle);
hlv_int_t hlv_handle_read_event(hlv_event_t *rev, hlv_uint_t flags);
hlv_int_t hlv_handle_write_event(hlv_event_t *wev, size_t lowat);

hlv_int_t hlv_send_lowat(hlv_connection_t *c, size_t lowat);

void hlv_timer_signal_handler(int signo);

HLV_C_END


/* an event module's configuration, from the events block of conf_ctx */
template <typename T>
static inline T *
hlv_event_get_conf_type(void ****conf_ctx, const hlv_module_t &module)
{
    void  ***ctx = conf_ctx[hlv_events_module.index];

    return static_cast<T *>((*ctx)[module.ctx_index]);
}


#include <hlv_event_timer.h>
#include <hlv_event_accept.h>
#include <hlv_event_posted.h>
#include <hlv_event_udp.h>
#include <hlv_event_openssl.h>

#endif /* HLV_EVENT_H_INCLUDED_ */
