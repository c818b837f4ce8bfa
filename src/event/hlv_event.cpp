/*
 * Sets up and runs the event loop of a process. Parsing the events block creates, fills and
 * completes one configuration per event module and fixes the number of connection slots, which is
 * then checked against the listening sockets. Module init makes the area shared by the workers;
 * process init then prepares queues, timers, the chosen event method, the slots and the accept
 * events, in that order. Each pass of the loop waits for events and runs accept handlers, expired
 * timers and the other posted events. The accept mutex globals carry state from one pass to the
 * next.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


#define DEFAULT_CONNECTIONS  512



static char *hlv_event_init_conf(hlv_cycle_t *cycle, void *conf);
static hlv_int_t hlv_event_module_init(hlv_cycle_t *cycle);
static hlv_int_t hlv_event_process_init(hlv_cycle_t *cycle);
static hlv_int_t hlv_event_slots_init(hlv_cycle_t *cycle);
static hlv_int_t hlv_event_listen_init(hlv_cycle_t *cycle,
    hlv_core_conf_t *ccf);
static hlv_int_t hlv_event_timer_signal_init(hlv_cycle_t *cycle);
static hlv_int_t hlv_event_connections_init(hlv_cycle_t *cycle,
    hlv_core_conf_t *ccf);
static char *hlv_events_block(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);

static char *hlv_event_connections(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_event_use(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static char *hlv_event_debug_connection(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);

static void *hlv_event_core_create_conf(hlv_cycle_t *cycle);
static char *hlv_event_core_init_conf(hlv_cycle_t *cycle, void *conf);


// Written from a signal handler, hence the sig_atomic_t type.
sig_atomic_t          hlv_event_timer_alarm;

hlv_uint_t            hlv_event_flags;
hlv_event_actions_t   hlv_event_actions;

// The number of event modules, and so the length of the configuration array that hlv_events_block
// allocates.
hlv_uint_t            hlv_event_max_module;
// Zero makes the loop ask for a time update with each wait; otherwise the interval timer sets the
// pace.
hlv_msec_t            hlv_timer_resolution;


/* numbers connections until the shared area exists */
static hlv_atomic_t   connection_counter = 1;
// Without a master, module init returns before making the shared area and the pointer stays on
// this private counter.
hlv_atomic_t         *hlv_connection_counter = &connection_counter;


// Non-null once the shared area exists; module init tests it so that a reload keeps the area and
// its counters.
hlv_atomic_t         *hlv_accept_mutex_ptr;
hlv_shmtx_t           hlv_accept_mutex;
hlv_uint_t            hlv_use_accept_mutex;
// Tells that this process has its listening events enabled, not that it holds the lock at this
// moment: the loop unlocks the mutex in each pass but leaves this flag set.
hlv_uint_t            hlv_accept_mutex_held;
hlv_msec_t            hlv_accept_mutex_delay;
// While positive, the number of passes this process stays out of the contest for the mutex. With
// 3, and nothing raising it meanwhile, three passes count it down to 0 and the fourth tries the
// lock again.
hlv_int_t             hlv_accept_disabled;
hlv_uint_t            hlv_use_exclusive_accept;


static hlv_command_t  hlv_events_commands[] = {
    { .name = hlv_string("events"),
      .type = HLV_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_NOARGS,
      .set = hlv_events_block },

      hlv_null_command
};


// There is no create_conf: the configuration pointer is set by the block's own handler, so it is
// still NULL in hlv_event_init_conf if the section was absent.
static hlv_core_module_t  hlv_events_module_ctx = {
    .name = hlv_string("events"),
    .init_conf = hlv_event_init_conf,
};


hlv_module_t  hlv_events_module = {
    .ctx = &hlv_events_module_ctx,
    .commands = hlv_events_commands,
    .type = HLV_CORE_MODULE,
};


static hlv_str_t  event_core_name = hlv_string("event_core");


// The first two directives have their own handlers because they check the value against system
// limits or the module list; the plain flags and times are stored by offset.
static hlv_command_t  hlv_event_core_commands[] = {
    { .name = hlv_string("worker_connections"),
      .type = HLV_EVENT_CONF|HLV_CONF_TAKE1,
      .set = hlv_event_connections },

    { .name = hlv_string("use"),
      .type = HLV_EVENT_CONF|HLV_CONF_TAKE1,
      .set = hlv_event_use },

    { .name = hlv_string("multi_accept"),
      .type = HLV_EVENT_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .offset = offsetof(hlv_event_conf_t, multi_accept) },

    { .name = hlv_string("accept_mutex"),
      .type = HLV_EVENT_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .offset = offsetof(hlv_event_conf_t, accept_mutex) },

    { .name = hlv_string("accept_mutex_delay"),
      .type = HLV_EVENT_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_msec_slot,
      .offset = offsetof(hlv_event_conf_t, accept_mutex_delay) },

    { .name = hlv_string("debug_connection"),
      .type = HLV_EVENT_CONF|HLV_CONF_TAKE1,
      .set = hlv_event_debug_connection },

      hlv_null_command
};


// The empty actions leave process_events NULL, which is how hlv_event_method tells this module
// from a real event method.
static hlv_event_module_t  hlv_event_core_module_ctx = {
    .name = &event_core_name,
    .create_conf = hlv_event_core_create_conf,
    .init_conf = hlv_event_core_init_conf,
    .actions = {
    },
};


// The module hook has to run before the process hook, which reads the hlv_timer_resolution it
// stores.
hlv_module_t  hlv_event_core_module = {
    .ctx = &hlv_event_core_module_ctx,
    .commands = hlv_event_core_commands,
    .type = HLV_EVENT_MODULE,
    .init_module = hlv_event_module_init,
    .init_process = hlv_event_process_init,
};


// One pass of the loop. It chooses how long to wait, settles whether this process accepts in this
// pass, waits, and then runs what the wait and the timers brought.
void
hlv_process_events_and_timers(hlv_cycle_t *cycle)
{
    hlv_uint_t  flags;
    hlv_msec_t  timer;

    // With timer_resolution the wait has no limit of its own and no time update is asked for: the
    // periodic alarm is what marks the time as due.
    if (hlv_timer_resolution) {
        timer = HLV_TIMER_INFINITE;
        flags = 0;

    } else {
        timer = hlv_event_find_timer();
        flags = HLV_UPDATE_TIME;
    }

    if (hlv_use_accept_mutex) {
        if (hlv_accept_disabled > 0) {
            hlv_accept_disabled--;

            /*
             * skipping the mutex alone would leave the listening events of
             * its last win enabled, and a worker short of slots would go on
             * accepting until it has none left while others have plenty
             */
            if (hlv_accept_mutex_held) {
                if (hlv_disable_accept_events(cycle, 0) == HLV_ERROR) {
                    return;
                }

                hlv_accept_mutex_held = 0;
            }

        } else if (hlv_trylock_accept_mutex(cycle) == HLV_ERROR) {
            return;
        }

        // With the mutex, handlers are queued instead of run during the wait, so that only the
        // accept handlers run before the unlock and slow request work does not keep other workers
        // waiting.
        if (hlv_accept_mutex_held) {
            flags |= HLV_POST_EVENTS;

        } else if (timer == HLV_TIMER_INFINITE
                   || timer > hlv_accept_mutex_delay)
        {
            /* without the mutex, come back for it after the delay */
            timer = hlv_accept_mutex_delay;
        }
    }

    // Events put off to this pass are due now, so the wait must only poll and not block.
    if (!hlv_queue_empty(&hlv_posted_next_events)) {
        hlv_event_move_posted_next(cycle);
        timer = 0;
    }

    (void) hlv_process_events(cycle, timer, flags);

    // Accept handlers run first, while the mutex is still held; the unlock comes straight after
    // them and before timers and other events.
    hlv_event_process_posted(cycle, &hlv_posted_accept_events);

    if (hlv_accept_mutex_held) {
        hlv_shmtx_unlock(&hlv_accept_mutex);
    }

    hlv_event_expire_timers();

    hlv_event_process_posted(cycle, &hlv_posted_events);
}


/* edge-triggered: a registration, once made, reports until the socket closes */

hlv_int_t
hlv_handle_read_event(hlv_event_t *rev, hlv_uint_t flags)
{
    (void) flags;

    // An event that is already registered or marked ready needs no new registration, so callers
    // may repeat this call freely.
    if (!rev->active && !rev->ready) {
        if (hlv_add_event(rev, HLV_READ_EVENT, HLV_CLEAR_EVENT) == HLV_ERROR) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// Like hlv_handle_read_event, but a nonzero lowat is first set on the socket; if that fails, the
// event is not registered.
hlv_int_t
hlv_handle_write_event(hlv_event_t *wev, size_t lowat)
{
    hlv_connection_t  *c;

    if (lowat) {
        c = (hlv_connection_t *) wev->data;

        if (hlv_send_lowat(c, lowat) == HLV_ERROR) {
            return HLV_ERROR;
        }
    }

    if (!wev->active && !wev->ready) {
        if (hlv_add_event(wev, HLV_WRITE_EVENT, HLV_CLEAR_EVENT) == HLV_ERROR)
        {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


hlv_int_t
hlv_send_lowat(hlv_connection_t *c, size_t lowat)
{
    int  sndlowat;

    // The mark is set at most once per connection: after a success later calls return at once,
    // even with another size, so the first value stays.
    if (lowat == 0 || c->sndlowat) {
        return HLV_OK;
    }

    sndlowat = (int) lowat;

    if (setsockopt(c->fd, SOL_SOCKET, SO_SNDLOWAT,
                   (const void *) &sndlowat, sizeof(int))
        == -1)
    {
        hlv_connection_error(c, hlv_socket_errno,
                             "setsockopt(SO_SNDLOWAT) failed");
        return HLV_ERROR;
    }

    c->sndlowat = 1;

    return HLV_OK;
}


// Checks the finished configuration as a whole, once both the listening sockets and
// worker_connections are known, and then prepares the reuseport sockets.
static char *
hlv_event_init_conf(hlv_cycle_t *cycle, void *conf)
{
    hlv_uint_t        i;
    hlv_listening_t  *ls;

    (void) conf;

    if (hlv_get_conf(cycle->conf_ctx, hlv_events_module) == NULL) {
        hlv_log_error(HLV_LOG_EMERG, cycle->log, 0,
                      "no \"events\" section in configuration");
        return HLV_CONF_ERROR;
    }

    // With 4 listening sockets at least 5 slots are needed, so 4 are refused. Zero slots are
    // refused even without sockets, which hlv_event_slots_init relies on. Clones made below do not
    // raise the need, as a worker takes only its own.
    if (cycle->connection_n < cycle->listening.nelts + 1) {

        /* a slot per listening socket and one for the channel to the master */

        hlv_log_error(HLV_LOG_EMERG, cycle->log, 0,
                      "%ui worker_connections are not enough "
                      "for %ui listening sockets",
                      cycle->connection_n, cycle->listening.nelts);

        return HLV_CONF_ERROR;
    }

    if (hlv_test_config) {
        return HLV_CONF_OK;
    }

    // The bound is read anew in each pass because cloning appends to the array. Only entries of
    // worker 0 are cloned, so appended entries of other workers are passed over.
    for (i = 0; i < cycle->listening.nelts; i++) {

        /* cloning appends: the array may have moved */
        ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);

        if (!ls[i].reuseport || ls[i].worker != 0) {
            continue;
        }

        if (hlv_clone_listening(cycle, &ls[i]) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}


// Publishes the timer resolution, warns about a low descriptor limit and, with a master, makes the
// memory the workers share. That part has to be done before the workers are forked, so that they
// inherit the same mapping.
static hlv_int_t
hlv_event_module_init(hlv_cycle_t *cycle)
{
    u_char              *shared;
    size_t               size, cl;
    hlv_shm_t            shm;
    hlv_time_t          *tp;
    hlv_core_conf_t     *ccf;
    hlv_event_conf_t    *ecf;
    struct rlimit        rlmt;

    ecf = hlv_event_get_conf_type<hlv_event_conf_t>(cycle->conf_ctx,
                                                    hlv_event_core_module);

    if (!hlv_test_config && hlv_process <= HLV_PROCESS_MASTER) {
        hlv_log_error(HLV_LOG_NOTICE, cycle->log, 0,
                      "using the \"%s\" event method", ecf->name);
    }

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    hlv_timer_resolution = ccf->timer_resolution;

    if (getrlimit(RLIMIT_NOFILE, &rlmt) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "getrlimit(RLIMIT_NOFILE) failed, ignored");

    } else {
        hlv_int_t  limit;

        // The warning is held back if worker_rlimit_nofile covers the count. With 4096 connections
        // and a current limit of 1024, a configured 8192 gives no warning, a configured 2048 warns
        // with 2048, and no setting warns with 1024.
        if (ecf->connections > (hlv_uint_t) rlmt.rlim_cur
            && (ccf->rlimit_nofile == HLV_CONF_UNSET
                || ecf->connections > (hlv_uint_t) ccf->rlimit_nofile))
        {
            limit = (ccf->rlimit_nofile == HLV_CONF_UNSET) ?
                         (hlv_int_t) rlmt.rlim_cur : ccf->rlimit_nofile;

            hlv_log_error(HLV_LOG_WARN, cycle->log, 0,
                          "%ui worker_connections exceed "
                          "open file resource limit: %i",
                          ecf->connections, limit);
        }
    }

    if (ccf->master == 0) {
        return HLV_OK;
    }

    // On a reload the area is already there and running workers use it, so it is neither replaced
    // nor reset.
    if (hlv_accept_mutex_ptr) {
        return HLV_OK;
    }

    /* one 128-byte line each, so that no two share a cache line */

    cl = 128;

    // Three parts of 128 bytes make 384: the mutex at offset 0, the connection counter at 128 and
    // the temporary number at 256.
    size = cl            /* hlv_accept_mutex */
           + cl          /* hlv_connection_counter */
           + cl;         /* hlv_temp_number */

    shm.size = size;
    hlv_str_set(&shm.name, "halvo_shared_zone");
    shm.log = cycle->log;

    if (hlv_shm_alloc(&shm) != HLV_OK) {
        return HLV_ERROR;
    }

    shared = shm.addr;

    hlv_accept_mutex_ptr = (hlv_atomic_t *) shared;
    hlv_accept_mutex.spin = HLV_SHMTX_NO_SEM;

    if (hlv_shmtx_create(&hlv_accept_mutex, (hlv_shmtx_sh_t *) shared,
                         cycle->lock_file.data)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // From here connections are numbered across all workers. The counter is set to 1 only if it is
    // still 0, the same start as the private one, whose current value is not carried over.
    hlv_connection_counter = (hlv_atomic_t *) (shared + 1 * cl);

    (void) hlv_atomic_cmp_set(hlv_connection_counter, 0, 1);

    hlv_temp_number = (hlv_atomic_t *) (shared + 2 * cl);

    tp = hlv_timeofday();

    // The milliseconds go above the low 16 bits and the process id is added: 250 ms and pid 4321
    // give 16384000 + 4321 = 16388321.
    hlv_random_number = (tp->msec << 16) + hlv_pid;

    return HLV_OK;
}


// Only sets a flag, because a signal can arrive at any point and very little is allowed in a
// handler; the real work is left to ordinary code.
void
hlv_timer_signal_handler(int signo)
{
    (void) signo;

    hlv_event_timer_alarm = 1;
}


// Builds the event state of one process. The steps depend on each other: queues and timers must
// exist before the method starts, and the method before sockets are registered with it.
static hlv_int_t
hlv_event_process_init(hlv_cycle_t *cycle)
{
    hlv_uint_t           m;
    hlv_core_conf_t     *ccf;
    hlv_event_conf_t    *ecf;
    hlv_event_module_t  *module;

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);
    ecf = hlv_event_get_conf_type<hlv_event_conf_t>(cycle->conf_ctx,
                                                    hlv_event_core_module);

    // The mutex only serves workers that compete for the same sockets, so a single worker or a
    // process without a master goes without it even when the directive is on.
    if (ccf->master && ccf->worker_processes > 1 && ecf->accept_mutex) {
        hlv_use_accept_mutex = 1;
        hlv_accept_mutex_held = 0;
        hlv_accept_mutex_delay = ecf->accept_mutex_delay;

    } else {
        hlv_use_accept_mutex = 0;
    }

    hlv_use_exclusive_accept = 0;

    // The queues must be valid lists before anything can post to them or the loop tests them for
    // being empty.
    hlv_queue_init(&hlv_posted_accept_events);
    hlv_queue_init(&hlv_posted_next_events);
    hlv_queue_init(&hlv_posted_events);

    if (hlv_event_timer_init(cycle->log) == HLV_ERROR) {
        return HLV_ERROR;
    }

    // Only the method whose index was stored in ecf->use is started; hlv_event_core_init_conf has
    // filled that index in if the directive was not given.
    for (m = 0; cycle->modules[m]; m++) {
        if (cycle->modules[m]->type != HLV_EVENT_MODULE) {
            continue;
        }

        if (cycle->modules[m]->ctx_index != ecf->use) {
            continue;
        }

        module = (hlv_event_module_t *) cycle->modules[m]->ctx;

        if (module->actions.init(cycle, hlv_timer_resolution) != HLV_OK) {
            /* fatal */
            exit(2);
        }

        break;
    }

    // This call and the next test hlv_event_flags, so they come after the init of the method those
    // flags describe.
    if (hlv_event_timer_signal_init(cycle) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_event_connections_init(cycle, ccf);
}


/* with timer_resolution, an interval timer marks when to update the time */

static hlv_int_t
hlv_event_timer_signal_init(hlv_cycle_t *cycle)
{
    struct sigaction  sa;
    struct itimerval  itv;

    // Nothing to do without a resolution, or with a method that provides its own timer event.
    if (hlv_timer_resolution == 0 || (hlv_event_flags & HLV_USE_TIMER_EVENT)) {
        return HLV_OK;
    }

    hlv_memzero(&sa, sizeof(struct sigaction));
    sa.sa_handler = hlv_timer_signal_handler;
    sigemptyset(&sa.sa_mask);

    if (sigaction(SIGALRM, &sa, NULL) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "sigaction(SIGALRM) failed");
        return HLV_ERROR;
    }

    // The value is split into whole seconds and microseconds: 1500 ms become 1 s and 500000 us.
    // it_value is the first expiry and must be set too, since a zero there leaves the timer
    // disarmed.
    itv.it_interval.tv_sec = hlv_timer_resolution / 1000;
    itv.it_interval.tv_usec = (hlv_timer_resolution % 1000) * 1000;
    itv.it_value.tv_sec = hlv_timer_resolution / 1000;
    itv.it_value.tv_usec = (hlv_timer_resolution % 1000 ) * 1000;

    if (setitimer(ITIMER_REAL, &itv, NULL) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_errno,
                      "setitimer() failed");
    }

    return HLV_OK;
}


/* the connection slots of a cycle and the accept events of its sockets */

static hlv_int_t
hlv_event_connections_init(hlv_cycle_t *cycle, hlv_core_conf_t *ccf)
{
    // The slots come first because each listening socket takes one of them.
    if (hlv_event_slots_init(cycle) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_event_listen_init(cycle, ccf);
}


/* the connections and their events, all free, the first at the head */

static hlv_int_t
hlv_event_slots_init(hlv_cycle_t *cycle)
{
    hlv_uint_t         i;
    hlv_event_t       *rev, *wev;
    hlv_connection_t  *c, *next;

    cycle->connections = (hlv_connection_t *)
        hlv_alloc(sizeof(hlv_connection_t) * cycle->connection_n, cycle->log);
    if (cycle->connections == NULL) {
        return HLV_ERROR;
    }

    c = cycle->connections;

    cycle->read_events = (hlv_event_t *)
        hlv_alloc(sizeof(hlv_event_t) * cycle->connection_n, cycle->log);
    if (cycle->read_events == NULL) {
        return HLV_ERROR;
    }

    rev = cycle->read_events;
    for (i = 0; i < cycle->connection_n; i++) {
        hlv_memzero(&rev[i], sizeof(hlv_event_t));
        // A free slot counts as closed.
        rev[i].closed = 1;
        rev[i].instance = 1;
    }

    cycle->write_events = (hlv_event_t *)
        hlv_alloc(sizeof(hlv_event_t) * cycle->connection_n, cycle->log);
    if (cycle->write_events == NULL) {
        return HLV_ERROR;
    }

    wev = cycle->write_events;
    for (i = 0; i < cycle->connection_n; i++) {
        hlv_memzero(&wev[i], sizeof(hlv_event_t));
        wev[i].closed = 1;
    }

    i = cycle->connection_n;
    next = NULL;

    // Goes from the last slot to the first so that each can point to the one after it through
    // data. Three slots end up as 0, 1, 2, NULL with slot 0 at the head. The index is lowered
    // before use, so there must be at least one slot.
    do {
        i--;

        hlv_memzero(&c[i], sizeof(hlv_connection_t));

        c[i].data = next;
        c[i].read = &cycle->read_events[i];
        c[i].write = &cycle->write_events[i];
        // A descriptor of -1 marks a slot without a socket; hlv_event_take_over_cycle skips such
        // slots.
        c[i].fd = (hlv_socket_t) -1;

        next = &c[i];
    } while (i);

    cycle->free_connections = next;
    cycle->free_connection_n = cycle->connection_n;

    return HLV_OK;
}


/*
 * Each listening socket this process serves gets a slot and its accept
 * handler; the read event is registered unless the accept mutex will.
 */

static hlv_int_t
hlv_event_listen_init(hlv_cycle_t *cycle, hlv_core_conf_t *ccf)
{
    hlv_uint_t         i;
    hlv_event_t       *rev;
    hlv_listening_t   *ls;
    hlv_connection_t  *c;

    ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);
    for (i = 0; i < cycle->listening.nelts; i++) {

        // A reuseport socket has an entry for each worker, and a worker serves only the one with
        // its own number.
        if (ls[i].reuseport && ls[i].worker != hlv_worker) {
            continue;
        }

        c = hlv_get_connection(ls[i].fd, cycle->log);

        if (c == NULL) {
            return HLV_ERROR;
        }

        c->type = ls[i].type;
        c->log = &ls[i].log;

        // Linked both ways: the accept side finds its socket settings from the connection, and
        // hlv_event_take_over_cycle finds the slot from the socket.
        c->listening = &ls[i];
        ls[i].connection = c;

        rev = c->read;

        rev->log = c->log;
        rev->accept = 1;

        rev->deferred_accept = ls[i].deferred_accept;

        /*
         * A socket taken over from an earlier cycle ("previous") has no
         * slot of that cycle to give up here: a process sets up its slots
         * once, from the cycle it starts with, and by then the master has
         * freed the earlier cycle, so its entry must not even be read.
         */

        rev->handler = (c->type == SOCK_STREAM) ? hlv_event_accept
                                                : hlv_event_recvmsg;

        // No other worker serves this entry, so there is nothing to share and it is registered at
        // once, even when the accept mutex is in use.
        if (ls[i].reuseport) {
            if (hlv_add_event(rev, HLV_READ_EVENT, 0) == HLV_ERROR) {
                return HLV_ERROR;
            }

            continue;
        }

        // The slot and handler are ready, but the event stays out until this process wins the
        // mutex in the loop.
        if (hlv_use_accept_mutex) {
            continue;
        }

        // Several workers wait on the same socket here. Exclusive registration lets epoll wake one
        // or a few of them for a new connection instead of all.
        if ((hlv_event_flags & HLV_USE_EPOLL_EVENT)
            && ccf->worker_processes > 1)
        {
            hlv_use_exclusive_accept = 1;

            if (hlv_add_event(rev, HLV_READ_EVENT, HLV_EXCLUSIVE_EVENT)
                == HLV_ERROR)
            {
                return HLV_ERROR;
            }

            continue;
        }

        if (hlv_add_event(rev, HLV_READ_EVENT, 0) == HLV_ERROR) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


/*
 * A single process keeps its event method, timers and posted events over
 * a reload, and moves its listening sockets to the new cycle's slots: the
 * old slots would log through the old cycle's closed files.
 */

hlv_int_t
hlv_event_take_over_cycle(hlv_cycle_t *cycle, hlv_cycle_t *old_cycle)
{
    hlv_uint_t         i;
    hlv_listening_t   *ls;
    hlv_connection_t  *c;

    ls = hlv_array_elts<hlv_listening_t>(&old_cycle->listening);

    for (i = 0; i < old_cycle->listening.nelts; i++) {
        c = ls[i].connection;

        // The socket never got a slot in this process, or its slot has already been given up.
        if (c == NULL || c->fd == (hlv_socket_t) -1) {
            continue;
        }

        /* a socket the new cycle did not take is closed, and out of epoll */

        if (ls[i].remain && c->read->active) {
            if (hlv_del_event(c->read, HLV_READ_EVENT, 0) == HLV_ERROR) {
                return HLV_ERROR;
            }
        }

        // A timer or posted entry left behind would make the loop call a handler on a slot that no
        // longer serves the socket.
        if (c->read->timer_set) {
            hlv_del_timer(c->read);
        }

        if (c->read->posted) {
            hlv_delete_posted_event(c->read);
        }

        c->fd = (hlv_socket_t) -1;
        ls[i].connection = NULL;
    }

    // Only slots and accept events are built anew; the queues, the timers and the event method set
    // up by hlv_event_process_init go on as they are.
    return hlv_event_connections_init(cycle,
               hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx,
                                                  hlv_core_module));
}


// Handles the block in three passes: every event module creates its configuration, the directives
// inside are parsed, and then each module fills in what was left unset.
static char *
hlv_events_block(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    char                 *rv;
    void               ***ctx;
    hlv_uint_t            i;
    hlv_conf_t            pcf;
    hlv_event_module_t   *m;

    (void) cmd;

    // The pointer is set by the first events block, so a non-null value here means a second one.
    if (*(void **) conf) {
        return (char *) "is duplicate";
    }


    hlv_event_max_module = (hlv_uint_t) hlv_count_modules(cf->cycle,
                                                          HLV_EVENT_MODULE);

    // One pointer that leads to an array with an entry per event module, indexed by ctx_index.
    ctx = hlv_pcalloc_type<void **>(cf->pool);
    if (ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    *ctx = hlv_pcalloc_type<void *>(cf->pool, hlv_event_max_module);
    if (*ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    *(void **) conf = ctx;

    // All configurations have to exist before parsing, since the directive handlers write into
    // them and compare with their unset markers.
    for (i = 0; cf->cycle->modules[i]; i++) {
        if (cf->cycle->modules[i]->type != HLV_EVENT_MODULE) {
            continue;
        }

        m = (hlv_event_module_t *) cf->cycle->modules[i]->ctx;

        if (m->create_conf) {
            (*ctx)[cf->cycle->modules[i]->ctx_index] =
                                                     m->create_conf(cf->cycle);
            if ((*ctx)[cf->cycle->modules[i]->ctx_index] == NULL) {
                return HLV_CONF_ERROR;
            }
        }
    }

    // The parser state is switched to the event context and put back before the result is looked
    // at, so the enclosing block gets its own context back even after a failure.
    pcf = *cf;
    cf->ctx = ctx;
    cf->module_type = HLV_EVENT_MODULE;
    cf->cmd_type = HLV_EVENT_CONF;

    rv = hlv_conf_parse(cf, NULL);

    *cf = pcf;

    if (rv != HLV_CONF_OK) {
        return rv;
    }

    // Defaults wait until the whole block is read, when a field that is still unset really was not
    // given.
    for (i = 0; cf->cycle->modules[i]; i++) {
        if (cf->cycle->modules[i]->type != HLV_EVENT_MODULE) {
            continue;
        }

        m = (hlv_event_module_t *) cf->cycle->modules[i]->ctx;

        if (m->init_conf) {
            rv = m->init_conf(cf->cycle,
                              (*ctx)[cf->cycle->modules[i]->ctx_index]);
            if (rv != HLV_CONF_OK) {
                return rv;
            }
        }
    }

    return HLV_CONF_OK;
}


// Stores the slot count in the configuration and in the cycle, from which the tables are sized. A
// count of 0 passes here and is refused later by hlv_event_init_conf.
static char *
hlv_event_connections(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_event_conf_t  *ecf = (hlv_event_conf_t *) conf;

    hlv_int_t   n;
    hlv_str_t  *value;
    hlv_uint_t  max;

    (void) cmd;

    if (ecf->connections != HLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    n = hlv_atoi(value[1].data, value[1].len);

    if (n == HLV_ERROR) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid number \"%V\"", &value[1]);

        return HLV_CONF_ERROR;
    }

    /* beyond it the connection tables are only a failed allocation */
    max = hlv_os_max_files(cf->log);

    if ((hlv_uint_t) n > max) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "%i worker_connections exceed the %ui open files "
                           "a process can have", n, max);

        return HLV_CONF_ERROR;
    }

    ecf->connections = (hlv_uint_t) n;
    cf->cycle->connection_n = ecf->connections;

    return HLV_CONF_OK;
}


/* the event core is an event module too, but processes no events */

static hlv_uint_t
hlv_event_method(hlv_event_module_t *module)
{
    return module->actions.process_events != NULL;
}


// Looks the name up among the modules that can process events, so naming the event core itself
// ends in the invalid type error.
static char *
hlv_event_use(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_event_conf_t  *ecf = (hlv_event_conf_t *) conf;

    hlv_int_t             m;
    hlv_str_t            *value;
    hlv_event_conf_t     *old_ecf;
    hlv_event_module_t   *module;

    (void) cmd;

    if (ecf->use != HLV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // At a first start there is no earlier configuration to compare with.
    if (cf->cycle->old_cycle && cf->cycle->old_cycle->conf_ctx) {
        old_ecf = hlv_event_get_conf_type<hlv_event_conf_t>(
                      cf->cycle->old_cycle->conf_ctx, hlv_event_core_module);
    } else {
        old_ecf = NULL;
    }

    for (m = 0; cf->cycle->modules[m]; m++) {
        if (cf->cycle->modules[m]->type != HLV_EVENT_MODULE) {
            continue;
        }

        module = (hlv_event_module_t *) cf->cycle->modules[m]->ctx;

        if (!hlv_event_method(module)) {
            continue;
        }

        // The lengths are compared first because hlv_strncmp looks only at the given length:
        // "epol" would otherwise match "epoll".
        if (module->name->len == value[1].len) {
            if (hlv_strncmp(module->name->data, value[1].data, value[1].len)
                == 0)
            {
                ecf->use = cf->cycle->modules[m]->ctx_index;
                ecf->name = module->name->data;

                // A single process keeps its running method over a reload, and
                // hlv_event_take_over_cycle does not start another, so a changed method is
                // refused. With a master, new workers start the method afresh.
                if (hlv_process == HLV_PROCESS_SINGLE
                    && old_ecf
                    && old_ecf->use != ecf->use)
                {
                    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                        "when the server runs without a master process "
                        "the \"%V\" event type must be the same as "
                        "in previous configuration - \"%s\" "
                        "and it cannot be changed on the fly, "
                        "to change it you need to stop server "
                        "and start it again",
                        &value[1], old_ecf->name);

                    return HLV_CONF_ERROR;
                }

                return HLV_CONF_OK;
            }
        }
    }

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                       "invalid event type \"%V\"", &value[1]);

    return HLV_CONF_ERROR;
}


// Only warns and reports success, so a configuration that has the directive still loads.
static char *
hlv_event_debug_connection(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    /* no build of halvo has a debug log, so there is no option to name */
    hlv_conf_log_error(HLV_LOG_WARN, cf, 0, "\"debug_connection\" is ignored: "
                       "halvo is built without a debug log, and no build "
                       "option adds one");

    return HLV_CONF_OK;
}


// Fields start as unset markers and not as zeros, because zero is a legal value for the flags and
// the duplicate checks must tell the two apart.
static void *
hlv_event_core_create_conf(hlv_cycle_t *cycle)
{
    hlv_event_conf_t  *ecf;

    ecf = hlv_palloc_type<hlv_event_conf_t>(cycle->pool);
    if (ecf == NULL) {
        return NULL;
    }

    ecf->connections = HLV_CONF_UNSET_UINT;
    ecf->use = HLV_CONF_UNSET_UINT;
    ecf->multi_accept = HLV_CONF_UNSET;
    ecf->accept_mutex = HLV_CONF_UNSET;
    ecf->accept_mutex_delay = HLV_CONF_UNSET_MSEC;
    ecf->name = (u_char *) HLV_CONF_UNSET_PTR;

    return ecf;
}


// Picks a default event method and gives each field that is still unset its default; values from
// directives are kept.
static char *
hlv_event_core_init_conf(hlv_cycle_t *cycle, void *conf)
{
    hlv_event_conf_t  *ecf = (hlv_event_conf_t *) conf;

    int                  fd;
    hlv_int_t            i;
    hlv_module_t        *module;
    hlv_event_module_t  *event_module;

    module = NULL;

    // A probe only: the descriptor is closed again at once, and the size just has to be positive.
    fd = epoll_create(100);

    if (fd != -1) {
        (void) close(fd);
        module = &hlv_epoll_module;

    } else if (hlv_errno != HLV_ENOSYS) {
        module = &hlv_epoll_module;
    }

    // Without epoll the first module in the list that can process events becomes the default.
    if (module == NULL) {
        for (i = 0; cycle->modules[i]; i++) {

            if (cycle->modules[i]->type != HLV_EVENT_MODULE) {
                continue;
            }

            event_module = (hlv_event_module_t *) cycle->modules[i]->ctx;

            if (!hlv_event_method(event_module)) {
                continue;
            }

            module = cycle->modules[i];
            break;
        }
    }

    if (module == NULL) {
        hlv_log_error(HLV_LOG_EMERG, cycle->log, 0, "no events module found");
        return HLV_CONF_ERROR;
    }

    // Copied to the cycle again because without the directive nothing has stored the default of
    // 512 there yet.
    hlv_conf_init_uint_value(ecf->connections, DEFAULT_CONNECTIONS);
    cycle->connection_n = ecf->connections;

    // The index and the name are both set by the directive or both filled in here, so they name
    // the same method.
    hlv_conf_init_uint_value(ecf->use, module->ctx_index);

    event_module = (hlv_event_module_t *) module->ctx;
    hlv_conf_init_ptr_value(ecf->name, event_module->name->data);

    // With the mutex off by default, hlv_event_listen_init registers the listening sockets
    // straight away. If it is turned on, a worker that did not get it waits at most 500 ms before
    // trying again.
    hlv_conf_init_value(ecf->multi_accept, 0);
    hlv_conf_init_value(ecf->accept_mutex, 0);
    hlv_conf_init_msec_value(ecf->accept_mutex_delay, 500);

    return HLV_CONF_OK;
}
