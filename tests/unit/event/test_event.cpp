/*
 * Runs the event core on real descriptors, from bare timers and posted queues through the epoll
 * loop and the connection table to accepting and datagrams. Handlers note what ran, in a vector of
 * names or in the trace of the hlv_test_events that current points to, and the tests compare the
 * exact order. A socket test declares its listening sockets, opens them, calls start() and then
 * runs one wait or one full turn at a time. The clock, the queues and the accept-mutex variables
 * are globals, so what a test changes there can reach the next one unless it is reset.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>

#include "hlv_test_event.h"
#include "hlv_test_log.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace {

/* ---- timers ---- */

struct TimerTest : ::testing::Test {
    hlv_test_log              tl;
    std::vector<std::string>  fired;
    hlv_msec_t                saved;

    void SetUp() override
    {
        hlv_event_timer_init(&tl.log);
        saved = hlv_current_msec;
        // The clock is set by hand, which makes every key predictable: a delay of 5000 gives the
        // key 1005000.
        hlv_current_msec = 1000000;
    }

    void TearDown() override
    {
        // Starting over with an empty tree drops timers that a failed test left armed; their
        // events were locals of the test body and no longer exist.
        hlv_event_timer_init(&tl.log);
        hlv_current_msec = saved;
    }
};

// An event that knows its own name. ev.data points back at the enclosing object, so the object
// must not move once make() has returned.
struct named_event {
    hlv_event_t                        ev{};
    std::string                        name;
    std::vector<std::string>          *out;
    std::function<void(named_event *)> then;
};

// Notes the name, with "!" added when the event did not come from an expired timer, so "now" timed
// out and "a!" was posted. The optional hook runs after the name is stored, so whatever it
// triggers is listed later.
void
record(hlv_event_t *ev)
{
    auto  *n = (named_event *) ev->data;

    n->out->push_back(n->name + (ev->timedout ? "" : "!"));

    if (n->then) {
        n->then(n);
    }
}

// The caller must reserve room for all its events first: a vector that grows moves its elements,
// and the returned pointers and ev.data would then lead to freed memory.
named_event *
make(std::vector<named_event> &evs, const char *name,
    std::vector<std::string> *out)
{
    evs.push_back({});
    named_event  *n = &evs.back();
    n->name = name;
    n->out = out;
    n->ev.data = n;
    n->ev.handler = record;
    n->ev.log = &hlv_log;
    return n;
}

TEST_F(TimerTest, RearmingMovesOnlyBy300msOrMore)
{
    struct {
        hlv_msec_t  first, second, key;
    } cases[] = {
        { 5000, 5299, 1005000 },   /* 299 later: unchanged */
        { 5000, 5300, 1005300 },   /* 300 later: moved */
        { 5000, 4701, 1005000 },   /* 299 earlier: unchanged */
        { 5000, 4700, 1004700 },   /* 300 earlier: moved */
        { 5000, 5000, 1005000 },
    };

    // The expected key is 1000000 plus the delay that wins. With 5000 then 5299 the second call
    // changes nothing and 1005000 stays; with 5300 the timer moves to 1005300.
    for (auto &tc : cases) {
        hlv_event_t  ev{};

        hlv_event_add_timer(&ev, tc.first);
        hlv_event_add_timer(&ev, tc.second);

        EXPECT_EQ(ev.timer.key, tc.key) << tc.first << " then " << tc.second;
        EXPECT_TRUE(ev.timer_set);
        // The search returns the distance from the cached clock to the earliest key, not the key
        // itself; with the tree empty it returns HLV_TIMER_INFINITE.
        EXPECT_EQ(hlv_event_find_timer(), tc.key - hlv_current_msec);

        hlv_event_del_timer(&ev);
        EXPECT_FALSE(ev.timer_set);
        EXPECT_EQ(hlv_event_find_timer(), HLV_TIMER_INFINITE);
    }
}

TEST_F(TimerTest, ExpiryOrderAndTheCurrentMillisecond)
{
    std::vector<named_event>  evs;
    evs.reserve(8);

    named_event  *late = make(evs, "late", &fired);
    named_event  *now = make(evs, "now", &fired);
    named_event  *next = make(evs, "next", &fired);
    named_event  *early = make(evs, "early", &fired);

    // The timers are armed out of order, so the result shows that they expire by key and not in
    // the order they were added.
    hlv_event_add_timer(&late->ev, 50);
    hlv_event_add_timer(&now->ev, 0);
    hlv_event_add_timer(&next->ev, 1);

    /* a handler that arms an already due timer: it runs in the same pass */
    now->then = [&](named_event *) { hlv_event_add_timer(&early->ev, 0); };

    // The clock stands at 1000000: a key equal to it is due, while the key 1000001 of "next" has
    // to wait.
    hlv_event_expire_timers();

    EXPECT_EQ(fired, (std::vector<std::string>{ "now", "early" }));
    EXPECT_FALSE(now->ev.timer_set);
    EXPECT_TRUE(now->ev.timedout);
    EXPECT_TRUE(next->ev.timer_set);
    EXPECT_EQ(hlv_event_find_timer(), 1u);

    // The clock jumps to 1000100, past both remaining keys, 1000001 and 1000050, so one call runs
    // the two, the earlier first.
    hlv_current_msec = hlv_current_msec + 100;
    EXPECT_EQ(hlv_event_find_timer(), 0u);   /* overdue is 0, not negative */

    hlv_event_expire_timers();

    EXPECT_EQ(fired, (std::vector<std::string>{ "now", "early", "next",
                                                "late" }));
    EXPECT_EQ(hlv_event_find_timer(), HLV_TIMER_INFINITE);
}

TEST_F(TimerTest, ClockWrapKeepsOrder)
{
    std::vector<named_event>  evs;
    evs.reserve(4);

    // The clock stands 100 ms before the unsigned counter wraps. The key for 200 ms wraps round to
    // 100, while the key for 50 ms is still close to the maximum, so comparing the raw values
    // would put them in the wrong order; the difference between keys has to be read as signed.
    hlv_current_msec = (hlv_msec_t) -100;

    named_event  *a = make(evs, "after-wrap", &fired);
    named_event  *b = make(evs, "before-wrap", &fired);

    hlv_event_add_timer(&a->ev, 200);
    hlv_event_add_timer(&b->ev, 50);

    EXPECT_EQ(hlv_event_find_timer(), 50u);

    // This addition wraps too and leaves the clock at 200, past both keys.
    hlv_current_msec = hlv_current_msec + 300;
    hlv_event_expire_timers();

    EXPECT_EQ(fired, (std::vector<std::string>{ "before-wrap",
                                                "after-wrap" }));
}

TEST_F(TimerTest, OnlyCancelableTimersLetAWorkerLeave)
{
    hlv_event_t  a{}, b{};

    EXPECT_EQ(hlv_event_no_timers_left(), HLV_OK);

    // The flag marks a timer that need not hold up a worker's exit, so the answer is the same as
    // for an empty tree.
    a.cancelable = 1;
    hlv_event_add_timer(&a, 1000);
    EXPECT_EQ(hlv_event_no_timers_left(), HLV_OK);

    hlv_event_add_timer(&b, 5000);
    EXPECT_EQ(hlv_event_no_timers_left(), HLV_AGAIN);

    // The flag is looked at when the question is asked: setting it on a timer already in the tree
    // changes the answer without arming it again.
    b.cancelable = 1;
    EXPECT_EQ(hlv_event_no_timers_left(), HLV_OK);
}

/* ---- posted queues ---- */

TEST(Posted, PostedTwiceRunsOnceAndLatePostsRunInTheSameCall)
{
    std::vector<std::string>  out;
    std::vector<named_event>  evs;
    evs.reserve(4);

    // The queues are globals, and an earlier test may have left events linked in them.
    hlv_queue_init(&hlv_posted_events);
    hlv_queue_init(&hlv_posted_next_events);

    named_event  *a = make(evs, "a", &out);
    named_event  *b = make(evs, "b", &out);
    named_event  *c = make(evs, "c", &out);

    hlv_post_event(&a->ev, &hlv_posted_events);
    hlv_post_event(&b->ev, &hlv_posted_events);
    hlv_post_event(&a->ev, &hlv_posted_events);     /* stays where it is */

    // The hook of "a" posts "c" while the queue is being run, so "c" joins behind "b" and still
    // runs before the call returns.
    a->then = [&](named_event *) {
        hlv_post_event(&c->ev, &hlv_posted_events);
    };

    hlv_event_process_posted(NULL, &hlv_posted_events);

    EXPECT_EQ(out, (std::vector<std::string>{ "a!", "b!", "c!" }));
    EXPECT_TRUE(hlv_queue_empty(&hlv_posted_events));
    EXPECT_FALSE(a->ev.posted);

    /* a deleted post does not run */
    hlv_post_event(&b->ev, &hlv_posted_events);
    // The event is taken out while it is still queued, so the run that follows finds nothing and
    // the count stays at 3.
    hlv_delete_posted_event(&b->ev);
    hlv_event_process_posted(NULL, &hlv_posted_events);
    EXPECT_EQ(out.size(), 3u);
}

TEST(Posted, AnEventLeavesItsQueueBeforeItsHandlerRuns)
{
    std::vector<std::string>  out;
    std::vector<named_event>  evs;
    evs.reserve(2);

    hlv_queue_init(&hlv_posted_events);

    named_event  *a = make(evs, "a", &out);
    named_event  *b = make(evs, "b", &out);
    // Two repeats after the first run make three runs of "a". "b" is already waiting at the first
    // repeat, so the order is a, b, a, a.
    int           again = 2;

    /* a handler posting its own event: it is not queued, so it runs again */
    a->then = [&](named_event *self) {
        // The flag must be clear before the handler is called; otherwise posting itself would
        // count as a duplicate and be dropped.
        EXPECT_FALSE(self->ev.posted);
        if (again-- > 0) {
            hlv_post_event(&self->ev, &hlv_posted_events);
        }
    };

    hlv_post_event(&a->ev, &hlv_posted_events);
    hlv_post_event(&b->ev, &hlv_posted_events);
    hlv_event_process_posted(NULL, &hlv_posted_events);

    EXPECT_EQ(out, (std::vector<std::string>{ "a!", "b!", "a!", "a!" }));
    EXPECT_TRUE(hlv_queue_empty(&hlv_posted_events));
}

TEST(Posted, NextTurnEventsJoinTheTailReady)
{
    std::vector<std::string>  out;
    std::vector<named_event>  evs;
    evs.reserve(4);

    hlv_queue_init(&hlv_posted_events);
    hlv_queue_init(&hlv_posted_next_events);

    named_event  *now = make(evs, "now", &out);
    named_event  *n1 = make(evs, "n1", &out);
    named_event  *n2 = make(evs, "n2", &out);

    hlv_post_event(&now->ev, &hlv_posted_events);
    hlv_post_event(&n1->ev, &hlv_posted_next_events);
    hlv_post_event(&n2->ev, &hlv_posted_next_events);

    // The next-turn events go behind what is already posted, keeping their order, and are marked
    // ready with available set to -1. "now" was not among them, so it keeps its flags.
    hlv_event_move_posted_next(NULL);

    EXPECT_TRUE(hlv_queue_empty(&hlv_posted_next_events));
    EXPECT_TRUE(n1->ev.ready);
    EXPECT_EQ(n2->ev.available, -1);
    EXPECT_FALSE(now->ev.ready);

    hlv_event_process_posted(NULL, &hlv_posted_events);
    EXPECT_EQ(out, (std::vector<std::string>{ "now!", "n1!", "n2!" }));
}

/* ---- the loop over epoll ---- */

hlv_test_events  *current;

// Writes entries such as "r1" or "w1": the direction, then the label of the slot. current must
// point at the running test's object before any event is dispatched to this handler.
void
trace_handler(hlv_event_t *ev)
{
    auto  *c = (hlv_connection_t *) ev->data;

    current->trace.push_back(std::string(ev->write ? "w" : "r")
                             + std::to_string((uintptr_t) c->requests));
}

/* one wait of the event method, without posting */
void
poll_once(hlv_msec_t timer = 0)
{
    (void) hlv_process_events((hlv_cycle_t *) hlv_cycle, timer,
                              HLV_UPDATE_TIME);
}

/* labels a slot: the handlers print the label with the direction */
void
label(hlv_connection_t *c, hlv_uint_t n)
{
    // The request counter is borrowed to carry the label, as no requests are served in these
    // tests.
    c->requests = n;
    c->read->handler = trace_handler;
    c->write->handler = trace_handler;
}

struct EventLoop : ::testing::Test {
    // The far ends of the socket pairs, in the order they were made: peers[0] belongs to the first
    // pair() call. A test that closes one itself has to remove it here, or TearDown closes the
    // number a second time.
    std::vector<int>  peers;

    void TearDown() override
    {
        for (int fd : peers) {
            close(fd);
        }
    }

    hlv_connection_t *
    pair(hlv_test_events &e, int type = SOCK_STREAM)
    {
        int  peer;
        auto *c = e.pair(type, &peer);
        peers.push_back(peer);
        return c;
    }
};

TEST_F(EventLoop, WorkerConnectionsAgainstListeningSockets)
{
    {
        // A worker needs a slot for each listening socket and at least one more for a client, so
        // one slot for one socket is refused and two are accepted.
        hlv_test_events  e(" worker_connections 1; ");

        hlv_listening_t  *ls = hlv_array_push_type<hlv_listening_t>(&e.t.cycle->listening);
        // The entry is there just to be counted; no socket is opened for it.
        hlv_memzero(ls, sizeof(hlv_listening_t));

        EXPECT_EQ(e.init_conf(), HLV_CONF_ERROR);
        EXPECT_EQ(e.t.last(),
                  "1 worker_connections are not enough for 1 "
                  "listening sockets");
        EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);
    }

    {
        hlv_test_events  e(" worker_connections 2; ");

        hlv_array_push(&e.t.cycle->listening);
        EXPECT_EQ(e.init_conf(), HLV_CONF_OK);
    }

    {
        // The argument "-" leaves the events block out of the configuration altogether, whereas an
        // empty string gives a block without directives.
        hlv_test_events  e("-");

        EXPECT_EQ(e.init_conf(), HLV_CONF_ERROR);
        EXPECT_EQ(e.t.last(), "no \"events\" section in configuration");
        EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);
    }
}

TEST_F(EventLoop, DirectivesAndDefaults)
{
    {
        hlv_test_events  e("");

        ASSERT_EQ(e.start(), HLV_OK);
        EXPECT_EQ(e.ecf()->connections, 512u);
        EXPECT_EQ(e.t.cycle->connection_n, 512u);
        EXPECT_STREQ((char *) e.ecf()->name, "epoll");
        EXPECT_EQ(e.ecf()->multi_accept, 0);
        EXPECT_EQ(e.ecf()->accept_mutex, 0);
        EXPECT_EQ(e.ecf()->accept_mutex_delay, 500u);
        /*
         * what the readers rely on: edge-triggered registrations (nothing
         * is deleted), reads that go on until EAGAIN, and the pending end
         * of file epoll reports; no own timer, so timer_resolution needs
         * the interval timer
         */
        EXPECT_EQ(hlv_event_flags, (hlv_uint_t) (HLV_USE_CLEAR_EVENT
                                                 | HLV_USE_GREEDY_EVENT
                                                 | HLV_USE_EPOLL_EVENT));
        EXPECT_EQ(e.t.cycle->free_connection_n, 512u);
    }

    std::string  max_files;
    // The kernel's own ceiling on descriptors for one process is part of the expected message, so
    // it is read from the running system.
    std::ifstream("/proc/sys/fs/nr_open") >> max_files;

    struct {
        const char  *text;
        std::string  error;
    } bad[] = {
        { "worker_connections 10; worker_connections 20;",
          "\"worker_connections\" directive is duplicate" },
        { "worker_connections ten;", "invalid number \"ten\"" },
        { "use kqueue;", "invalid event type \"kqueue\"" },
        { "use epoll; use epoll;", "\"use\" directive is duplicate" },
        /* the event core handles no events: every worker would crash */
        { "use event_core;", "invalid event type \"event_core\"" },
        /* epoll_wait() refuses both: a worker would spin on the error */
        { "epoll_events 0;", "value must be between 1 and 178956970" },
        { "epoll_events 178956971;", "value must be between 1 and 178956970" },
        /* no worker could allocate its tables or hold that many descriptors */
        { "worker_connections 1099511627776;",
          "1099511627776 worker_connections exceed the " + max_files
          + " open files a process can have" },
    };

    for (auto &b : bad) {
        hlv_test_events  e("-");

        EXPECT_EQ(e.t.parse(std::string("events {") + b.text + "}"),
                  HLV_CONF_ERROR);
        // Just the start of the message is compared, so the position text at its end does not have
        // to be listed for each case.
        EXPECT_EQ(e.t.last().substr(0, b.error.size()), b.error) << b.text;
        EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);
    }

    {
        hlv_test_events  e(" debug_connection 127.0.0.1; use epoll;"
                           " multi_accept on; accept_mutex_delay 2s; ");

        EXPECT_EQ(e.count("\"debug_connection\" is ignored: halvo is built "
                          "without a debug log, and no build option adds "
                          "one"), 1u);
        // The ignored directive gives one message and does not stop the rest of the block:
        // multi_accept and the delay, 2s kept as 2000 ms, still take effect.
        ASSERT_EQ(e.init_conf(), HLV_CONF_OK);
        EXPECT_EQ(e.ecf()->multi_accept, 1);
        EXPECT_EQ(e.ecf()->accept_mutex_delay, 2000u);
    }
}

TEST_F(EventLoop, TheSharedAreaIsMadeOnceForAMaster)
{
    struct rlimit  rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);

    // One connection more than the soft limit on open files brings out the warning: a limit of
    // 1024 gives 1025.
    std::string      n = std::to_string(rl.rlim_cur + 1);
    hlv_test_events  e(" worker_connections " + n + "; ");

    ASSERT_EQ(e.init_conf(), HLV_CONF_OK);
    ASSERT_EQ(hlv_event_core_module.init_module(e.t.cycle), HLV_OK);

    EXPECT_EQ(e.count("using the \"epoll\" event method"), 1u);
    EXPECT_EQ(e.count(n + " worker_connections exceed open file resource "
                      "limit: " + std::to_string(rl.rlim_cur)), 1u);

    /* the counter and the temporary-file number live in the area */
    ASSERT_NE(hlv_accept_mutex_ptr, nullptr);
    u_char  *area = (u_char *) hlv_accept_mutex_ptr;
    // The lock, the connection counter and the temporary-file number lie 128 bytes apart in one
    // area, and the counter starts at 1.
    EXPECT_EQ((u_char *) hlv_connection_counter, area + 128);
    EXPECT_EQ((u_char *) hlv_temp_number, area + 256);
    EXPECT_EQ(*hlv_connection_counter, 1u);
    EXPECT_EQ(hlv_accept_mutex.lock, (hlv_atomic_t *) area);

    /* a reload keeps it */
    ASSERT_EQ(hlv_event_core_module.init_module(e.t.cycle), HLV_OK);
    // A second area would leave processes that use the first one counting and locking in different
    // memory.
    EXPECT_EQ((u_char *) hlv_accept_mutex_ptr, area);
}


TEST_F(EventLoop, WithTimerResolutionTheClockIsDrivenByTheIntervalTimer)
{
    // timer_resolution stands outside the events block, so the object starts without a
    // configuration and the whole text is parsed separately.
    hlv_test_events  e("-");
    current = &e;

    ASSERT_EQ(e.t.parse("timer_resolution 50ms; events { }"), HLV_CONF_OK);
    ASSERT_EQ(e.init_conf(), HLV_CONF_OK);
    ASSERT_EQ(hlv_event_core_module.init_module(e.t.cycle), HLV_OK);
    ASSERT_EQ(hlv_timer_resolution, 50u);
    ASSERT_EQ(e.start(), HLV_OK);

    /* a 10 s timer does not bound the wait: only the interval timer does */
    hlv_event_t  far{};
    far.handler = trace_handler;
    hlv_event_add_timer(&far, 10000);

    // The cached clock is brought up to date first; a stale value would count as progress made by
    // the wait.
    hlv_time_update();
    hlv_msec_t  before = hlv_current_msec;

    // A tick may have set the flag since the interval timer was started; with it cleared, the turn
    // below has to wait for a tick of its own.
    hlv_event_timer_alarm = 0;
    // Ticks come every 50 ms, so the turn ends long before the 10 s timer is due; without the
    // interval timer it would last the full 10 s.
    hlv_process_events_and_timers(e.t.cycle);

    EXPECT_GT(hlv_current_msec, before);          /* refreshed after SIGALRM */
    EXPECT_LT(hlv_current_msec - before, 1000u);
    EXPECT_EQ(e.count("epoll_wait() failed"), 0u);  /* no line for it */

    // A zero interval stops the ticks. This comes before the default action is restored, because
    // an unhandled SIGALRM ends the process.
    struct itimerval  off{};
    setitimer(ITIMER_REAL, &off, NULL);
    signal(SIGALRM, SIG_DFL);
    hlv_timer_resolution = 0;
    hlv_event_timer_alarm = 0;
    hlv_event_del_timer(&far);
}


TEST_F(EventLoop, AWaitCutShortByAnotherSignalIsLoggedAtInfo)
{
    hlv_test_events  e(" worker_connections 4; ");
    ASSERT_EQ(e.start(), HLV_OK);

    struct sigaction  sa{}, old;
    // An empty handler is enough, but there must be one: a caught signal makes epoll_wait return
    // early, an ignored one does not, and the default action of SIGUSR2 ends the process.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);

    pthread_t    self = pthread_self();
    // pthread_kill aims at the waiting thread itself; a signal sent to the process might be
    // delivered to the helper thread, and the wait would go on.
    std::thread  poke([self] {
        usleep(50 * 1000);
        pthread_kill(self, SIGUSR2);
    });

    // With the alarm flag clear, the interruption can't be taken for a tick of the interval timer,
    // which would leave no line in the log.
    hlv_event_timer_alarm = 0;
    EXPECT_EQ(hlv_process_events(e.t.cycle, 5000, HLV_UPDATE_TIME),
              HLV_ERROR);
    // The helper has sent its signal by the time it is joined, so the old action can be restored
    // without the signal meeting it.
    poke.join();
    sigaction(SIGUSR2, &old, NULL);

    EXPECT_EQ(e.t.last(), "epoll_wait() failed (4: Interrupted system call)");
    EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_INFO);
}


TEST_F(EventLoop, OneConnectionNeedsNoSizeHintBelowOne)
{
    /* worker_connections 1: epoll_create gets 1, not 0 */
    hlv_test_events  e(" worker_connections 1; ");

    ASSERT_EQ(e.start(), HLV_OK);
    // No listening socket is declared, so the single slot is still free after the start.
    EXPECT_EQ(e.t.cycle->free_connection_n, 1u);
    EXPECT_EQ(e.count("epoll_create() failed"), 0u);
}

TEST_F(EventLoop, WriteReportsReachTheWriteHandlerOnEveryUseOfASlot)
{
    hlv_test_events  e(" worker_connections 4; ");
    current = &e;
    ASSERT_EQ(e.start(), HLV_OK);

    /* the same slot, taken, closed and taken again */
    for (int round = 0; round < 3; round++) {
        hlv_connection_t  *c = pair(e);

        // Both halves of a slot must agree on the instance bit, since one epoll registration, with
        // one tag, serves them both.
        EXPECT_EQ(c->read->instance, c->write->instance);
        label(c, round);

        // Just the write half is registered. A new socket pair has room to send at once, so the
        // first wait already reports it.
        ASSERT_EQ(hlv_handle_write_event(c->write, 0), HLV_OK);
        EXPECT_TRUE(c->write->active);
        EXPECT_FALSE(c->read->active);

        e.trace.clear();
        poll_once();

        EXPECT_EQ(e.trace, (std::vector<std::string>{
                               "w" + std::to_string(round) }));
        EXPECT_TRUE(c->write->ready);

        // Closing gives the slot back, and the next round takes it again with its flags left over
        // from a finished connection.
        hlv_close_connection(c);
    }
}

/*
 * Slot A's read handler closes B and takes a new connection C, which
 * gets B's slot: the report for B in the same batch carries the old
 * instance bit and must not reach C.
 */

hlv_connection_t  *stale_b, *stale_c;
// The far end of C is kept apart from peers, so the test closes it itself.
int                stale_c_peer;

// Runs as A's read handler while the report for B still waits in the same batch. B is closed first
// so that its slot is the one handed to C.
void
closer_handler(hlv_event_t *ev)
{
    trace_handler(ev);

    hlv_close_connection(stale_b);

    int  sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    stale_c_peer = sv[1];

    stale_c = current->connection(sv[0]);
    label(stale_c, 3);
    // C is registered at once, so its event is active when B's report comes up; the instance bit
    // is then what tells the two apart.
    ASSERT_EQ(hlv_handle_read_event(stale_c->read, 0), HLV_OK);
}

TEST_F(EventLoop, StaleReportsAfterASlotIsReusedInTheSameBatch)
{
    hlv_test_events  e(" worker_connections 8; ");
    current = &e;
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_connection_t  *a = pair(e);
    hlv_connection_t  *b = pair(e);

    label(a, 1);
    label(b, 2);
    a->read->handler = closer_handler;
    stale_b = b;

    ASSERT_EQ(hlv_handle_read_event(a->read, 0), HLV_OK);
    ASSERT_EQ(hlv_handle_read_event(b->read, 0), HLV_OK);

    /* epoll reports in the order the sockets became ready */
    ASSERT_EQ(write(peers[0], "x", 1), 1);
    ASSERT_EQ(write(peers[1], "y", 1), 1);

    // One wait fetches both reports, A's first because it was written to first, so B's is still to
    // be handled when A's handler swaps the slot.
    poll_once();

    EXPECT_EQ(e.trace, (std::vector<std::string>{ "r1" }));
    ASSERT_EQ(stale_c, b);              /* the very slot B had */
    // The stale report must not even mark C as ready, or its owner would try to read data that is
    // not there.
    EXPECT_FALSE(stale_c->read->ready);

    /* C's own data reaches C */
    ASSERT_EQ(write(stale_c_peer, "z", 1), 1);
    e.trace.clear();
    poll_once();
    EXPECT_EQ(e.trace, (std::vector<std::string>{ "r3" }));

    close(stale_c_peer);
}

// Closes its own connection from inside the read handler, which gives the slot back while the loop
// is still working on the report.
void
self_closer(hlv_event_t *ev)
{
    trace_handler(ev);
    hlv_close_connection((hlv_connection_t *) ev->data);
}

TEST_F(EventLoop, AReadHandlerThatClosesItsConnectionSkipsTheWriteHalf)
{
    hlv_test_events  e(" worker_connections 8; ");
    current = &e;
    ASSERT_EQ(e.start(), HLV_OK);

    hlv_connection_t  *c = pair(e);

    label(c, 1);
    c->read->handler = self_closer;

    // Both directions are registered in one call, so a single report carries readable and writable
    // together.
    ASSERT_EQ(hlv_add_conn(c), HLV_OK);
    ASSERT_EQ(write(peers[0], "x", 1), 1);   /* readable and writable */

    poll_once();

    // The socket was writable too, yet no "w1" follows: the loop has to see that the read handler
    // gave the slot up before it goes on to the write half.
    EXPECT_EQ(e.trace, (std::vector<std::string>{ "r1" }));
    EXPECT_EQ(c->fd, -1);

    /* closing again changes nothing and says so */
    hlv_close_connection(c);
    EXPECT_EQ(e.count("connection already closed"), 1u);
    // Eight free slots show that the second close did not return the same slot twice, which would
    // let two connections share it later.
    EXPECT_EQ(e.t.cycle->free_connection_n, 8u);
}

TEST_F(EventLoop, AHangUpAloneRunsBothHandlers)
{
    hlv_test_events  e(" worker_connections 8; ");
    current = &e;
    ASSERT_EQ(e.start(), HLV_OK);

    /* the read end of a pipe whose writer is gone reports only EPOLLHUP */
    int  p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);

    hlv_connection_t  *c = e.connection(p[0]);
    label(c, 1);

    ASSERT_EQ(hlv_add_conn(c), HLV_OK);
    // The writer leaves after the registration. The hang-up comes without a readable or writable
    // bit, so the loop has to turn it into both itself.
    close(p[1]);

    poll_once();

    EXPECT_EQ(e.trace, (std::vector<std::string>{ "r1", "w1" }));
    EXPECT_TRUE(c->read->ready);
    EXPECT_TRUE(c->write->ready);
    // The pending end of file is taken from the peer-shutdown report, and a plain hang-up does not
    // set it.
    EXPECT_FALSE(c->read->pending_eof);
}

TEST_F(EventLoop, APeerThatWritesAndClosesIsEndOfFileOnTheDrainingRead)
{
    hlv_test_events  e(" worker_connections 8; ");
    current = &e;
    ASSERT_EQ(e.start(), HLV_OK);
    // The pending end of file depends on the kernel reporting a peer's shutdown, so without that
    // support the checks below would mean nothing.
    ASSERT_TRUE(hlv_use_epoll_rdhup);

    hlv_connection_t  *c = pair(e);
    label(c, 1);

    ASSERT_EQ(hlv_add_event(c->read, HLV_READ_EVENT, HLV_CLEAR_EVENT),
              HLV_OK);
    ASSERT_EQ(write(peers[0], "abc", 3), 3);
    close(peers[0]);
    // The descriptor is closed already; clearing the list keeps TearDown from closing its number
    // again.
    peers.clear();

    poll_once();

    ASSERT_EQ(e.trace, (std::vector<std::string>{ "r1" }));
    EXPECT_TRUE(c->read->ready);
    EXPECT_TRUE(c->read->pending_eof);

    /*
     * the short read that drains the bytes leaves the event ready, so
     * the handler reads on to the end of file now: no further report
     * would come for an edge already seen
     */
    u_char  buf[16];
    // Three bytes into a buffer of 16 is a short read, which would normally mean that the socket
    // is drained. The pending end of file keeps the event ready, and the next read returns 0.
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), 3);
    EXPECT_TRUE(c->read->ready);
    EXPECT_EQ(c->recv(c, buf, sizeof(buf)), 0);
    EXPECT_TRUE(c->read->eof);
    EXPECT_FALSE(c->read->ready);
}

// Reads until nothing more comes. Reports are edge-triggered, so bytes left behind here would not
// be announced again.
void
drain_handler(hlv_event_t *ev)
{
    auto    *c = (hlv_connection_t *) ev->data;
    u_char   buf[16];

    trace_handler(ev);

    while (c->recv(c, buf, sizeof(buf)) > 0) { /* void */ }
}

TEST_F(EventLoop, OneReportPerWaitStillServesEveryConnection)
{
    // With room for a single report per wait, three ready sockets need three waits, and none of
    // them may be lost or served twice.
    hlv_test_events  e(" worker_connections 8; epoll_events 1; ");
    current = &e;
    ASSERT_EQ(e.start(), HLV_OK);

    for (hlv_uint_t i = 0; i < 3; i++) {
        hlv_connection_t  *c = pair(e);
        label(c, i);
        c->read->handler = drain_handler;
        ASSERT_EQ(hlv_handle_read_event(c->read, 0), HLV_OK);
    }

    for (int fd : peers) {
        ASSERT_EQ(write(fd, "data", 4), 4);
    }

    for (int turn = 0; turn < 3; turn++) {
        poll_once();
        EXPECT_EQ(e.trace.size(), (size_t) turn + 1);
    }

    // The order in which the sockets are served is not part of the check, so the labels are sorted
    // before they are compared.
    std::sort(e.trace.begin(), e.trace.end());
    EXPECT_EQ(e.trace, (std::vector<std::string>{ "r0", "r1", "r2" }));

    /* nothing left: the next wait times out */
    poll_once();
    EXPECT_EQ(e.trace.size(), 3u);
}

TEST_F(EventLoop, ATurnRunsTimersBeforeNextTurnEventsWithoutWaiting)
{
    hlv_test_events  e(" worker_connections 8; ");
    current = &e;
    ASSERT_EQ(e.start(), HLV_OK);

    std::vector<std::string>  out;
    std::vector<named_event>  evs;
    evs.reserve(4);

    named_event  *far = make(evs, "far", &out);
    named_event  *due = make(evs, "due", &out);
    named_event  *next = make(evs, "next", &out);

    // Timers count from the cached clock, so it is refreshed before they are armed.
    hlv_time_update();
    hlv_event_add_timer(&far->ev, 60000);   /* would block a minute */
    hlv_event_add_timer(&due->ev, 0);
    // An event waiting for the next turn means the loop must not block, although the nearest long
    // timer is a minute away.
    hlv_post_event(&next->ev, &hlv_posted_next_events);

    hlv_msec_t  start = hlv_current_msec;

    hlv_process_events_and_timers(e.t.cycle);

    EXPECT_LT(hlv_current_msec - start, 1000u);
    // The missing "!" shows that "due" came from its timer, and it ran ahead of the posted event.
    EXPECT_EQ(out, (std::vector<std::string>{ "due", "next!" }));
    EXPECT_TRUE(next->ev.ready);
    EXPECT_TRUE(far->ev.timer_set);

    hlv_event_del_timer(&far->ev);
}

// What a protocol does when its connection is wanted back: the core sets close and calls the read
// handler, and the handler must close the connection, or no slot becomes free.
void
reclaim_handler(hlv_event_t *ev)
{
    auto  *c = (hlv_connection_t *) ev->data;

    current->trace.push_back("closed " + std::to_string(c->requests));
    EXPECT_TRUE(c->close);
    hlv_close_connection(c);
}

TEST_F(EventLoop, IdleConnectionsAreReclaimedWhenSlotsRunShort)
{
    struct {
        // An eighth of the reusable connections go at a time, with at least 1 and at most 32: 100
        // / 8 = 12, 5 / 8 = 0 is raised to 1, and 300 / 8 = 37 is cut to 32.
        hlv_uint_t  reusable, closed;
    } cases[] = {
        { 100, 12 },
        { 5, 1 },
        { 300, 32 },
    };

    for (auto &tc : cases) {
        hlv_test_events  e(" worker_connections 1024; ");
        current = &e;
        ASSERT_EQ(e.start(), HLV_OK);

        hlv_cycle_t  *cycle = e.t.cycle;
        std::vector<int>  fds;

        /* fill the table down to 65 free slots, the first ones reusable */
        for (hlv_uint_t i = 0; cycle->free_connection_n > 65; i++) {
            // Each slot gets a descriptor of its own, so closing one connection leaves the others'
            // descriptors open.
            int  fd = dup(0);
            fds.push_back(fd);

            hlv_connection_t  *c = hlv_get_connection(fd, &e.t.log);
            ASSERT_NE(c, nullptr);
            c->requests = i;
            c->read->handler = reclaim_handler;

            // The labels follow the order of creation, so the connection that has been idle
            // longest is number 0.
            if (i < tc.reusable) {
                hlv_reusable_connection(c, 1);
            }
        }

        EXPECT_EQ(cycle->reusable_connections_n, tc.reusable);

        /* 65 free: nothing is reclaimed yet */
        hlv_connection_t  *c = hlv_get_connection(dup(0), &e.t.log);
        // This call found 65 free slots and leaves 64, a sixteenth of the 1024, which is where
        // reclaiming starts.
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(e.trace.empty());

        /* 64 free: the longest idle go, oldest first */
        c = hlv_get_connection(dup(0), &e.t.log);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(e.trace.size(), tc.closed);
        EXPECT_EQ(e.trace[0], "closed 0");
        // The reclaimed connections leave the reusable count as well, or later batches would be
        // worked out from too high a number.
        EXPECT_EQ(cycle->reusable_connections_n, tc.reusable - tc.closed);

        /* warned once in the same second however many are taken */
        c = hlv_get_connection(dup(0), &e.t.log);
        // With 5 reusable the previous call closed one and took one, so 64 slots are free again
        // and this call reclaims once more, without a second line.
        EXPECT_EQ(e.count("1024 worker_connections are not enough, "
                          "reusing connections"), 1u);
    }
}

/*
 * Connections still in a handshake or a request header go only when the
 * idle ones free no slot, oldest first, a batch at a time, one line a
 * batch; one whose request is in (neither queue) is never taken.
 */
TEST_F(EventLoop, UnfinishedConnectionsAreReclaimedWhenNoSlotIsLeft)
{
    enum kind { busy, idle, unfinished };

    struct {
        const char         *name;
        // The pattern repeats over the 64 slots: 5 unfinished in 8 make 40, 1 idle in 8 makes 8,
        // and 1 unfinished in 12 makes 6.
        std::vector<kind>   table;      /* kind by position, cycled */
        hlv_uint_t          closed;     /* by the next slot taken */
        const char         *first;      /* the first one closed */
    } cases[] = {
        /* 40 unfinished, 24 busy: 40 / 8 = 5 go, the oldest first */
        { "unfinished", { unfinished, unfinished, unfinished, unfinished,
                          unfinished, busy, busy, busy }, 5, "closed 0" },
        /* an idle one is there: it goes, and frees the slot alone */
        { "idle first", { unfinished, unfinished, busy, busy, busy, busy,
                          busy, idle }, 1, "closed 7" },
        /* nothing to take but requests in progress: refused */
        { "busy", { busy }, 0, nullptr },
        /* a few: one at least */
        { "one", { unfinished, busy, busy, busy, busy, busy, busy, busy,
                   busy, busy, busy, busy }, 1, "closed 0" },
    };

    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);

        hlv_test_events  e(" worker_connections 64; ");
        current = &e;
        ASSERT_EQ(e.start(), HLV_OK);

        hlv_cycle_t       *cycle = e.t.cycle;
        hlv_connection_t  *first = nullptr;
        hlv_uint_t         n_unfinished = 0;

        /* the whole table first: filling it must not reclaim yet */
        std::vector<hlv_connection_t *>  table;

        // The connections are put into their queues only after the table is full, so none can be
        // reclaimed while it is being filled.
        while (cycle->free_connection_n > 0) {
            table.push_back(hlv_get_connection(dup(0), &e.t.log));
            ASSERT_NE(table.back(), nullptr);
        }

        for (hlv_uint_t i = 0; i < table.size(); i++) {
            hlv_connection_t  *c = table[i];
            c->requests = i;
            c->read->handler = reclaim_handler;

            // A busy connection is put into neither queue, which is what keeps it out of reach.
            switch (tc.table[i % tc.table.size()]) {
            case idle:
                hlv_reusable_connection(c, 1);
                break;
            case unfinished:
                hlv_unfinished_connection(c, 1);
                n_unfinished++;
                first = first ? first : c;
                break;
            case busy:
                break;
            }
        }

        /* the first one goes on with its header: it keeps its place */
        if (first) {
            // Marking it a second time must neither count it twice nor move it to the young end of
            // the queue; otherwise the first one closed would not be number 0.
            hlv_unfinished_connection(first, 1);
        }

        EXPECT_EQ(cycle->unfinished_connections_n, n_unfinished);
        EXPECT_TRUE(e.trace.empty());

        int                fd = dup(0);
        hlv_connection_t  *c = hlv_get_connection(fd, &e.t.log);

        // For the idle case the batch is 8 / 8 = 1, and for the last case 6 / 8 = 0 is raised to
        // 1.
        ASSERT_EQ(e.trace.size(), tc.closed);

        if (tc.closed == 0) {
            // With requests in progress in every slot the call gives up and returns null. The
            // descriptor stays with the caller, who closes it here.
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(e.t.last(), "64 worker_connections are not enough");
            close(fd);
            continue;
        }

        ASSERT_NE(c, nullptr);
        EXPECT_EQ(e.trace[0], tc.first);

        for (auto &line : e.trace) {
            // The label starts after the seven characters of "closed ", and from it the kind is
            // looked up in the pattern again.
            hlv_uint_t  i = std::stoul(line.substr(7));
            kind        k = tc.table[i % tc.table.size()];

            EXPECT_NE(k, busy) << line;
        }

        hlv_uint_t  lines = e.count("worker_connections are not enough, "
                                    "closing");

        // This is the case with idle connections: one of them was enough, so no unfinished one is
        // closed and no line about closing is written. The comparison needs a text in first, and
        // the case with a null one has left the loop above.
        if (tc.first == std::string("closed 7")) {
            EXPECT_EQ(lines, 0u);
            EXPECT_EQ(cycle->unfinished_connections_n, n_unfinished);
            continue;
        }

        EXPECT_EQ(lines, 1u);
        EXPECT_EQ(cycle->unfinished_connections_n, n_unfinished - tc.closed);
        EXPECT_EQ(e.count("64 worker_connections are not enough, closing "
                          + std::to_string(tc.closed) + " connections still "
                          "in a handshake or request header"), 1u);

        /* slots are free again: the next ones take them, closing none */
        e.trace.clear();
        // One of the freed slots went to the connection that asked for it, so closed - 1 are left:
        // 4 after a batch of 5, none after a batch of 1.
        for (hlv_uint_t i = 1; i < tc.closed; i++) {
            ASSERT_NE(hlv_get_connection(dup(0), &e.t.log), nullptr);
        }
        EXPECT_TRUE(e.trace.empty());
        EXPECT_EQ(cycle->free_connection_n, 0u);

        /* and a connection that finished its header is out of reach */
        hlv_uint_t  left = cycle->unfinished_connections_n;
        // New entries go in at the head of the queue, so the last one is the oldest and the next
        // to be closed.
        hlv_queue_t  *q = hlv_queue_last(&cycle->unfinished_connections_queue);
        hlv_connection_t  *oldest = hlv_queue_data(q, hlv_connection_t, queue);
        // Clearing the reusable state also takes a connection out of the unfinished queue, so it
        // now counts as busy.
        hlv_reusable_connection(oldest, 0);
        EXPECT_EQ(cycle->unfinished_connections_n, left - 1);

        // The table is full again, so this call has to reclaim, and it must pass over the
        // connection just removed although that was the oldest.
        ASSERT_NE(hlv_get_connection(dup(0), &e.t.log), nullptr);
        ASSERT_FALSE(e.trace.empty());
        EXPECT_NE(e.trace[0], "closed " + std::to_string(oldest->requests));
    }
}

TEST_F(EventLoop, AFullTableRefusesTheSocket)
{
    hlv_test_events  e(" worker_connections 2; ");
    current = &e;
    ASSERT_EQ(e.start(), HLV_OK);

    ASSERT_NE(hlv_get_connection(dup(0), &e.t.log), nullptr);
    ASSERT_NE(hlv_get_connection(dup(0), &e.t.log), nullptr);

    int  fd = dup(0);
    // No connection is idle or unfinished, so there is nothing to reclaim. The refused descriptor
    // is closed by the test.
    EXPECT_EQ(hlv_get_connection(fd, &e.t.log), nullptr);
    EXPECT_EQ(e.t.last(), "2 worker_connections are not enough");
    EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_ALERT);
    close(fd);
}

/* ---- listening sockets ---- */

struct Listening : ::testing::Test {
    // The flag is a global; resetting it here also covers a test that stops at a failed assertion
    // while it is set.
    void TearDown() override { hlv_test_config = 0; }

    // Declares a loopback socket without opening it; with port 0 the kernel chooses one at bind
    // time. The result points into the cycle's listening array, which another declaration can
    // move, so a test with two sockets fetches both again afterwards.
    static hlv_listening_t *
    inet(hlv_test_events &e, in_port_t port)
    {
        struct sockaddr_in  sin{};

        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);

        hlv_listening_t  *ls = hlv_create_listening(&e.t.cf,
                                                    (struct sockaddr *) &sin,
                                                    sizeof(sin));
        if (ls) {
            ls->logp = &e.t.log;
            ls->log = e.t.log;
        }

        return ls;
    }

    /* a Unix-domain listening socket at path, logging to the test's log */
    static hlv_listening_t *
    unix_at(hlv_test_events &e, const std::string &path)
    {
        struct sockaddr_un  sun{};

        sun.sun_family = AF_UNIX;
        // The path has to fit sun_path, which is 108 bytes on Linux with the NUL.
        strcpy(sun.sun_path, path.c_str());

        hlv_listening_t  *ls = hlv_create_listening(&e.t.cf,
                                                    (struct sockaddr *) &sun,
                                                    sizeof(sun));
        if (ls) {
            ls->logp = &e.t.log;
        }

        return ls;
    }

    /* a port held by the test: bound and listening */
    static int
    hold(in_port_t *port)
    {
        // The port is left at zero for the kernel to choose and is passed back through the
        // argument. The caller owns the returned descriptor and frees the port by closing it.
        int                 s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in  sin{};
        socklen_t           len = sizeof(sin);

        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, (struct sockaddr *) &sin, sizeof(sin)), 0);
        EXPECT_EQ(listen(s, 1), 0);
        EXPECT_EQ(getsockname(s, (struct sockaddr *) &sin, &len), 0);
        *port = ntohs(sin.sin_port);
        return s;
    }
};

TEST_F(Listening, Declared)
{
    hlv_test_events  e("-");

    hlv_listening_t  *ls = inet(e, 8080);
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(std::string((char *) ls->addr_text.data, ls->addr_text.len),
              "127.0.0.1:8080");
    EXPECT_EQ(ls->addr_text_max_len, 15u);
    EXPECT_EQ(ls->fd, -1);
    EXPECT_EQ(ls->type, SOCK_STREAM);
    EXPECT_EQ(ls->backlog, 511);
    EXPECT_EQ(ls->rcvbuf, -1);
    EXPECT_EQ(ls->sndbuf, -1);
    EXPECT_EQ(ls->fastopen, -1);

    ls = unix_at(e, "/tmp/x.sock");
    ASSERT_NE(ls, nullptr);

    /* a Unix address keeps its NUL in the length */
    EXPECT_EQ(ls->addr_text.len, sizeof("unix:/tmp/x.sock"));
    EXPECT_STREQ((char *) ls->addr_text.data, "unix:/tmp/x.sock");
    // The five characters of "unix:" and the 108 bytes of a socket path.
    EXPECT_EQ(ls->addr_text_max_len, 113u);
}

TEST_F(Listening, BindIsRetriedWhileTheAddressIsBusy)
{
    in_port_t  port;

    {
        /* busy through all five passes: the load fails */
        hlv_test_events  e("-");
        int              held = hold(&port);

        ASSERT_NE(inet(e, port), nullptr);

        hlv_msec_t  start = hlv_current_msec;
        EXPECT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_ERROR);
        // The elapsed time is read from the cached clock, so it needs a refresh before the
        // comparison.
        hlv_time_update();

        // Five passes with 500 ms after each make 2500 ms; the bound is a little lower to allow
        // for the coarseness of the clock.
        EXPECT_GE(hlv_current_msec - start, 2400u);
        EXPECT_EQ(e.count("try again to bind() after 500ms"), 5u);
        EXPECT_EQ(e.count("bind() to 127.0.0.1:" + std::to_string(port)
                          + " failed (98: "), 5u);
        EXPECT_EQ(e.t.last(), "still could not bind()");
        EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);

        /* in test mode the same passes silently */
        hlv_test_config = 1;
        // The earlier messages are dropped, so the check for an empty log covers the pass in test
        // mode alone.
        e.t.lines.clear();
        EXPECT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);
        EXPECT_TRUE(e.t.lines.empty()) << e.t.last();
        hlv_test_config = 0;

        close(held);
    }

    {
        /* freed while the opener waits: a later pass binds */
        hlv_test_events  e("-");
        int              held = hold(&port);

        hlv_listening_t  *ls = inet(e, port);
        // The port is freed after 700 ms: the passes at 0 and 500 ms fail and the one at 1000 ms
        // succeeds. The bounds of 1 to 3 retries below leave room for slow scheduling.
        std::thread       freer([held] {
            usleep(700 * 1000);
            close(held);
        });

        EXPECT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);
        freer.join();

        EXPECT_GE(e.count("try again to bind() after 500ms"), 1u);
        EXPECT_LE(e.count("try again to bind() after 500ms"), 3u);
        EXPECT_NE(ls->fd, -1);
        EXPECT_TRUE(ls->listen);
        // The descriptor must not block, or an accept that finds no client would stop the whole
        // worker.
        EXPECT_TRUE(fcntl(ls->fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(sockopt_int(ls->fd, SOL_SOCKET, SO_REUSEADDR), 1);

        close(ls->fd);
    }
}

TEST_F(Listening, UnixSocketsAreWorldWritableAndRemovedInTestMode)
{
    hlv_test_events  e("-");
    std::string      path = e.t.prefix + "l.sock";

    hlv_listening_t  *ls = unix_at(e, path);
    ASSERT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);

    struct stat  st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The permissions must come out the same whatever the umask of the process, because on Linux a
    // client needs write permission on the file to connect.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    close(ls->fd);
    unlink(path.c_str());

    hlv_test_config = 1;
    // With the descriptor reset, the declaration counts as not yet opened. The file was removed
    // above, so the path can be bound once more.
    ls->fd = -1;
    ASSERT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);
    // Checking a configuration must leave no socket file behind, though the descriptor itself is
    // still open for the test to close.
    EXPECT_NE(stat(path.c_str(), &st), 0);
    close(ls->fd);
}

TEST_F(Listening, InheritedSocketsAreDescribed)
{
    hlv_test_events  e("-");
    in_port_t        port;
    int              s = hold(&port);
    int              d = socket(AF_INET, SOCK_DGRAM, 0);

    std::string         path = e.t.prefix + "inherited.sock";
    struct sockaddr_un  sun{};
    int                 u = socket(AF_UNIX, SOCK_STREAM, 0);

    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, path.c_str());
    ASSERT_EQ(bind(u, (struct sockaddr *) &sun, sizeof(sun)), 0);
    ASSERT_EQ(listen(u, 1), 0);

    hlv_listening_t  *ls =
        hlv_array_push_n_type<hlv_listening_t>(&e.t.cycle->listening, 4);
    // Just the descriptors are known at first, as for sockets handed over by an earlier process;
    // everything else in the entries has to be asked of the kernel.
    hlv_memzero(ls, 4 * sizeof(hlv_listening_t));
    ls[0].fd = s;
    ls[1].fd = 1000000;        /* not a descriptor */
    ls[2].fd = d;
    ls[3].fd = u;

    ASSERT_EQ(hlv_set_inherited_sockets(e.t.cycle), HLV_OK);

    /* the same text as the configuration's socket, NUL and all */
    hlv_listening_t  *declared = unix_at(e, path);
    ls = (hlv_listening_t *) e.t.cycle->listening.elts;
    ASSERT_NE(declared, nullptr);
    EXPECT_EQ(std::string((char *) ls[3].addr_text.data, ls[3].addr_text.len),
              std::string((char *) ls[4].addr_text.data, ls[4].addr_text.len));
    EXPECT_EQ(ls[3].addr_text.len, ("unix:" + path).size() + 1);
    close(u);

    EXPECT_EQ(std::string((char *) ls[0].addr_text.data, ls[0].addr_text.len),
              "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ls[0].type, SOCK_STREAM);
    EXPECT_EQ(ls[0].backlog, 511);
    EXPECT_GT(ls[0].rcvbuf, 0);
    EXPECT_FALSE(ls[0].ignore);
    EXPECT_FALSE(ls[0].deferred_accept);

    // A number that is not an open descriptor marks its own entry to be ignored and logs one line;
    // the call still succeeds and the entries after it are filled in.
    EXPECT_TRUE(ls[1].ignore);
    EXPECT_EQ(e.count("getsockname() of the inherited socket #1000000 failed"),
              1u);

    EXPECT_EQ(ls[2].type, SOCK_DGRAM);
    EXPECT_FALSE(ls[2].ignore);

    close(s);
    close(d);
}

/* ---- accepting ---- */

std::vector<hlv_connection_t *>  accepted;

// Takes the place of a protocol and just keeps the connection. It registers no events, so the
// tests see the flags as the accepting code left them.
void
accept_handler(hlv_connection_t *c)
{
    accepted.push_back(c);
}

struct Accepting : Listening {
    // The list is a global, and its pointers lead into the cycle of the test before, which no
    // longer exists.
    void SetUp() override { accepted.clear(); }

    // The connect completes through the listen queue before the worker accepts anything. The
    // address is taken from the declaration, so after an open on port 0 the real port has to be
    // copied into ls->sockaddr first.
    static int
    client(hlv_listening_t *ls)
    {
        int  s = socket(ls->sockaddr->sa_family, SOCK_STREAM, 0);
        EXPECT_EQ(connect(s, ls->sockaddr, ls->socklen), 0);
        return s;
    }

    /*
     * A started worker whose listening socket had a client to accept when
     * no descriptor was left for it; returns the client's socket.
     */
    static int
    out_of_descriptors(hlv_test_events &e, hlv_listening_t **lsp)
    {
        hlv_listening_t  *ls = inet(e, 0);
        ls->handler = accept_handler;
        ls->pool_size = 512;
        EXPECT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);

        struct sockaddr_in  sin;
        socklen_t           len = sizeof(sin);
        EXPECT_EQ(getsockname(ls->fd, (struct sockaddr *) &sin, &len), 0);
        // The declaration still says port 0; client() needs the one the kernel chose.
        memcpy(ls->sockaddr, &sin, sizeof(sin));
        EXPECT_EQ(e.start(), HLV_OK);

        int  s = client(ls);

        struct rlimit  saved, tight;
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        // dup returns the lowest free number, so all the numbers below it are in use. With the
        // limit set to that number no new descriptor can be made: if it is 12, then 0 to 11 are
        // taken and 12 is not allowed.
        int  top = dup(0);
        close(top);
        tight = saved;
        tight.rlim_cur = top;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

        // The client connected before the limit was lowered, so this wait reports it and the
        // accept fails.
        poll_once(1000);

        // The old limit comes back before the caller goes on, so a later attempt can succeed.
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

        *lsp = ls;
        return s;
    }
};

TEST_F(Accepting, ConnectionsAreSetUpAndHandedToTheProtocol)
{
    for (int multi = 0; multi < 2; multi++) {
        accepted.clear();

        hlv_test_events  e(multi ? " worker_connections 16; multi_accept on; "
                                 : " worker_connections 16; ");
        current = &e;

        hlv_listening_t  *ls = inet(e, 0);
        ls->handler = accept_handler;
        ls->pool_size = 512;
        // Asks for the client's address as text, which is checked below through addr_text.
        ls->addr_ntop = 1;

        ASSERT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);

        struct sockaddr_in  sin;
        socklen_t           len = sizeof(sin);
        ASSERT_EQ(getsockname(ls->fd, (struct sockaddr *) &sin, &len), 0);
        memcpy(ls->sockaddr, &sin, sizeof(sin));

        hlv_configure_listening_sockets(e.t.cycle);
        ASSERT_EQ(e.start(), HLV_OK);

        // A listening socket takes a connection slot of its own, and accepting runs from the read
        // event of that slot.
        ASSERT_NE(ls->connection, nullptr);
        EXPECT_TRUE(ls->connection->read->accept);
        EXPECT_TRUE(ls->connection->read->active);

        int  c1 = client(ls), c2 = client(ls), c3 = client(ls);

        poll_once(1000);

        /* one per report without multi_accept: the socket stays ready */
        EXPECT_EQ(accepted.size(), multi ? 3u : 1u);

        // Without multi_accept two more waits are needed; the limit of five ends the loop if a
        // client is never reported.
        for (int i = 0; accepted.size() < 3 && i < 5; i++) {
            poll_once(1000);
        }

        ASSERT_EQ(accepted.size(), 3u);

        for (size_t i = 0; i < accepted.size(); i++) {
            hlv_connection_t  *c = accepted[i];

            EXPECT_EQ(c->listening, ls);
            EXPECT_EQ(c->type, SOCK_STREAM);
            // A new socket has room to send, so writing counts as ready without a report, while
            // nothing has been received yet.
            EXPECT_TRUE(c->write->ready);
            EXPECT_FALSE(c->read->ready);
            EXPECT_FALSE(c->read->active);     /* the protocol registers */
            EXPECT_EQ(std::string((char *) c->addr_text.data,
                                  c->addr_text.len), "127.0.0.1");
            EXPECT_TRUE(fcntl(c->fd, F_GETFL) & O_NONBLOCK);
            EXPECT_EQ(c->recv, hlv_io.recv);
            EXPECT_EQ(c->send_chain, hlv_io.send_chain);
            EXPECT_EQ(c->tcp_nopush, (unsigned) HLV_TCP_NOPUSH_UNSET);

            if (i) {
                // Connections are numbered in the order they are accepted, without gaps.
                EXPECT_EQ(c->number, accepted[i - 1]->number + 1);
            }
        }

        /* the local address: the listening one, or asked of the kernel */
        u_char     text[64];
        // The length goes in as the room in the buffer and comes out as the length of the text, so
        // it is reset before the second call.
        hlv_str_t  local = { sizeof(text), text };
        std::string  port = std::to_string(ntohs(sin.sin_port));

        // The last argument selects the port: 1 gives the address with it, 0 the address alone.
        ASSERT_EQ(hlv_connection_local_sockaddr(accepted[1], &local, 1),
                  HLV_OK);
        EXPECT_EQ(std::string((char *) text, local.len), "127.0.0.1:" + port);
        // The listening address is a specific one, so it already is the local address and is used
        // without a copy.
        EXPECT_EQ(accepted[1]->local_sockaddr, ls->sockaddr);

        struct sockaddr_in  any = sin;
        any.sin_addr.s_addr = INADDR_ANY;
        // A wildcard address does not say which local address the client reached, so the call has
        // to ask the kernel and put the answer in place of this pointer.
        accepted[2]->local_sockaddr = (struct sockaddr *) &any;
        local.len = sizeof(text);
        ASSERT_EQ(hlv_connection_local_sockaddr(accepted[2], &local, 0),
                  HLV_OK);
        EXPECT_EQ(std::string((char *) text, local.len), "127.0.0.1");
        EXPECT_NE(accepted[2]->local_sockaddr, (struct sockaddr *) &any);

        // The pool outlives the slot: its pointer is saved before the close, and the pool is
        // destroyed separately after it.
        hlv_pool_t  *pool = accepted[0]->pool;
        hlv_close_connection(accepted[0]);
        hlv_destroy_pool(pool);

        /* shutting down: the slot is given back and the array emptied */
        hlv_uint_t  free_n = e.t.cycle->free_connection_n;
        hlv_close_listening_sockets(e.t.cycle);
        EXPECT_EQ(e.t.cycle->listening.nelts, 0u);
        // One more free slot than before: the one the listening socket held.
        EXPECT_EQ(e.t.cycle->free_connection_n, free_n + 1);
        int  late = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(late, (struct sockaddr *) &sin, sizeof(sin)), -1);
        close(late);

        close(c1);
        close(c2);
        close(c3);
    }
}

TEST_F(Accepting, DisablingForAllTakesTheReuseportSocketsToo)
{
    hlv_test_events  e(" worker_connections 64; ");
    current = &e;

    hlv_listening_t  *shared = inet(e, 0);
    hlv_listening_t  *own = inet(e, 0);
    own->reuseport = 1;

    ASSERT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);

    // Declaring the second socket may have moved the array, so both pointers are taken from it
    // again after the open.
    hlv_listening_t  *ls = (hlv_listening_t *) e.t.cycle->listening.elts;
    shared = &ls[0];
    own = &ls[1];

    for (hlv_listening_t *l : {shared, own}) {
        struct sockaddr_in  sin;
        socklen_t           len = sizeof(sin);
        ASSERT_EQ(getsockname(l->fd, (struct sockaddr *) &sin, &len), 0);
        memcpy(l->sockaddr, &sin, sizeof(sin));
        l->handler = accept_handler;
        l->pool_size = 512;
    }

    ASSERT_EQ(e.start(), HLV_OK);

    /* without all: the reuseport socket is this worker's and still accepts */
    ASSERT_EQ(hlv_disable_accept_events(e.t.cycle, 0), HLV_OK);
    EXPECT_FALSE(shared->connection->read->active);
    EXPECT_TRUE(own->connection->read->active);

    int  a = client(shared), b = client(own);
    poll_once(200);
    // Both clients are connected as far as the kernel is concerned, but the one on the shared
    // socket waits in the listen queue.
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]->listening, own);

    /* with all: neither accepts */
    ASSERT_EQ(hlv_enable_accept_events(e.t.cycle), HLV_OK);
    poll_once(200);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[1]->listening, shared);

    ASSERT_EQ(hlv_disable_accept_events(e.t.cycle, 1), HLV_OK);
    EXPECT_FALSE(shared->connection->read->active);
    EXPECT_FALSE(own->connection->read->active);

    int  c = client(shared), d = client(own);
    poll_once(100);
    // The two new clients stay in their listen queues, since neither socket is watched any more.
    EXPECT_EQ(accepted.size(), 2u);

    for (hlv_connection_t *ac : accepted) {
        hlv_pool_t  *pool = ac->pool;
        hlv_close_connection(ac);
        hlv_destroy_pool(pool);
    }

    close(a);
    close(b);
    close(c);
    close(d);
}

TEST_F(Accepting, AWorkerShortOfSlotsStaysAwayFromTheMutex)
{
    hlv_test_events  e(" worker_connections 1024; ");
    current = &e;

    hlv_listening_t  *ls = inet(e, 0);
    ls->handler = accept_handler;
    ls->pool_size = 512;

    ASSERT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);

    struct sockaddr_in  sin;
    socklen_t           len = sizeof(sin);
    ASSERT_EQ(getsockname(ls->fd, (struct sockaddr *) &sin, &len), 0);
    memcpy(ls->sockaddr, &sin, sizeof(sin));
    ASSERT_EQ(e.start(), HLV_OK);

    /* 100 slots free when the next connection comes */
    while (e.t.cycle->free_connection_n > 100) {
        ASSERT_NE(hlv_get_connection(dup(0), &e.t.log), nullptr);
    }

    int  s = client(ls);
    poll_once(1000);

    ASSERT_EQ(accepted.size(), 1u);
    // 1024 / 8 - 100 = 28. The free slots are counted before the new connection takes its own; 99
    // would have given 29.
    EXPECT_EQ(hlv_accept_disabled, 28);     /* an eighth of 1024 less 100 */

    /* each turn skips the mutex once while the shortfall lasts */
    hlv_event_t  tick{};
    tick.handler = [](hlv_event_t *) {};
    // With no other event expected, this timer ends the wait of the turn after 10 ms.
    hlv_event_add_timer(&tick, 10);

    // The mutex is switched on by hand so that one process can play a worker that competes for it.
    hlv_use_accept_mutex = 1;
    hlv_accept_mutex_delay = 500;
    hlv_process_events_and_timers(e.t.cycle);
    // A turn with a positive count lowers it by one and does not try the mutex, so the other
    // workers get the next clients.
    EXPECT_EQ(hlv_accept_disabled, 27);
    EXPECT_FALSE(hlv_accept_mutex_held);
    EXPECT_FALSE(tick.timer_set);
    hlv_use_accept_mutex = 0;
    hlv_accept_disabled = 0;

    close(s);
}


TEST_F(Accepting, WithoutTheMutexAWorkerWaitsNoLongerThanTheDelay)
{
    hlv_test_events  e(" worker_connections 8; ");
    current = &e;

    hlv_listening_t  *ls = inet(e, 0);
    ls->handler = accept_handler;
    ls->pool_size = 512;
    ASSERT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);

    struct sockaddr_in  sin;
    socklen_t           len = sizeof(sin);
    ASSERT_EQ(getsockname(ls->fd, (struct sockaddr *) &sin, &len), 0);
    memcpy(ls->sockaddr, &sin, sizeof(sin));
    ASSERT_EQ(e.start(), HLV_OK);

    /* another worker holds the mutex */
    hlv_shmtx_sh_t  sh{};
    ASSERT_EQ(hlv_shmtx_create(&hlv_accept_mutex, &sh, NULL), HLV_OK);
    // The lock word holds the process number of its owner, and 0 when it is free; a number other
    // than our own looks like another worker.
    sh.lock = hlv_pid + 1;

    hlv_use_accept_mutex = 1;
    hlv_accept_mutex_held = 0;
    hlv_accept_mutex_delay = 50;
    hlv_accept_disabled = 0;

    hlv_event_t  later{};
    later.handler = [](hlv_event_t *) {};
    later.log = &e.t.log;
    // The nearest timer would allow a wait of 5 s, so a return after about 50 ms can be put down
    // to the mutex delay.
    hlv_event_add_timer(&later, 5000);

    /* each turn gives up the wait after the delay to try the mutex again */
    for (int turn = 0; turn < 3; turn++) {
        // The cached clock is refreshed by the turn itself, so the difference below covers the
        // wait. The lower bound of 40 leaves some margin under the 50 ms delay.
        hlv_msec_t  start = hlv_current_msec;
        hlv_process_events_and_timers(e.t.cycle);
        EXPECT_GE(hlv_current_msec - start, 40u);
        EXPECT_LT(hlv_current_msec - start, 1000u);
        EXPECT_FALSE(hlv_accept_mutex_held);
    }

    /* once free, the mutex is taken and the waiting client accepted */
    int  s = client(ls);
    sh.lock = 0;
    // One turn takes the mutex, enables the listening event and accepts the client that was
    // already waiting.
    hlv_process_events_and_timers(e.t.cycle);
    EXPECT_TRUE(hlv_accept_mutex_held);
    EXPECT_EQ(accepted.size(), 1u);
    close(s);

    // The timer event is a local, so it must leave the tree before the function returns.
    hlv_event_del_timer(&later);
    hlv_use_accept_mutex = 0;
    hlv_accept_mutex_held = 0;
}


TEST_F(Accepting, AWorkerShortOfSlotsGivesUpTheEventsOfItsLastWin)
{
    hlv_test_events  e(" worker_connections 8; ");
    current = &e;

    hlv_listening_t  *ls = inet(e, 0);
    ls->handler = accept_handler;
    ls->pool_size = 512;
    ASSERT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);

    struct sockaddr_in  sin;
    socklen_t           len = sizeof(sin);
    ASSERT_EQ(getsockname(ls->fd, (struct sockaddr *) &sin, &len), 0);
    memcpy(ls->sockaddr, &sin, sizeof(sin));
    ASSERT_EQ(e.start(), HLV_OK);

    /* the listening event is enabled, as after a won mutex */
    hlv_shmtx_sh_t  sh{};
    ASSERT_EQ(hlv_shmtx_create(&hlv_accept_mutex, &sh, NULL), HLV_OK);
    ASSERT_TRUE(ls->connection->read->active);

    hlv_use_accept_mutex = 1;
    // The flag matches the active listening event: together they are the state of a worker that
    // won the mutex in its last turn.
    hlv_accept_mutex_held = 1;
    hlv_accept_mutex_delay = 50;
    // Positive for exactly two turns: the loop below takes it from 2 to 1 and then to 0.
    hlv_accept_disabled = 2;

    hlv_event_t  later{};
    later.handler = [](hlv_event_t *) {};
    later.log = &e.t.log;
    hlv_event_add_timer(&later, 5000);

    /* while short, a waiting client is left to the other workers... */
    int  s = client(ls);
    for (int turn = 0; turn < 2; turn++) {
        hlv_msec_t  start = hlv_current_msec;
        hlv_process_events_and_timers(e.t.cycle);
        EXPECT_LT(hlv_current_msec - start, 1000u);
        EXPECT_FALSE(hlv_accept_mutex_held);
        // Letting go of the mutex is not enough; with the event still active the worker would be
        // woken for clients it has no slots for.
        EXPECT_FALSE(ls->connection->read->active);
        EXPECT_TRUE(accepted.empty());
    }
    EXPECT_EQ(hlv_accept_disabled, 0);

    /* ...and once the shortfall is over the mutex brings the events back */
    hlv_process_events_and_timers(e.t.cycle);
    // The count is at 0, so the mutex is tried again; nobody else holds it, and the client left
    // waiting is accepted in the same turn.
    EXPECT_TRUE(hlv_accept_mutex_held);
    EXPECT_EQ(accepted.size(), 1u);
    close(s);

    hlv_event_del_timer(&later);
    hlv_use_accept_mutex = 0;
    hlv_accept_mutex_held = 0;
}


TEST_F(Accepting, ASocketTakenOverFromAFreedCycleIsRegisteredAfresh)
{
    hlv_test_events  e(" worker_connections 8; ");

    hlv_listening_t  *ls = inet(e, 0);
    ls->handler = accept_handler;
    ls->pool_size = 512;
    ASSERT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);

    /* what a worker sees after a reload: the master freed the old cycle */
    hlv_listening_t  *freed = (hlv_listening_t *) malloc(sizeof(*freed));
    // The fill pattern makes every field rubbish, so code that followed previous at the start
    // would act on a meaningless connection or descriptor.
    memset(freed, 0xa5, sizeof(*freed));
    ls->previous = freed;

    ASSERT_EQ(e.start(), HLV_OK);
    EXPECT_TRUE(ls->connection->read->active);
    free(freed);

    struct sockaddr_in  sin;
    socklen_t           len = sizeof(sin);
    ASSERT_EQ(getsockname(ls->fd, (struct sockaddr *) &sin, &len), 0);

    int  s = socket(AF_INET, SOCK_STREAM, 0);
    // The address comes from getsockname, since ls->sockaddr still has port 0 here.
    ASSERT_EQ(connect(s, (struct sockaddr *) &sin, sizeof(sin)), 0);
    poll_once(1000);
    EXPECT_EQ(accepted.size(), 1u);
    close(s);
}


TEST_F(Accepting, OutOfDescriptorsBacksOffForTheMutexDelay)
{
    hlv_test_events  e(" worker_connections 8; accept_mutex_delay 50ms; ");
    current = &e;

    hlv_listening_t  *ls;
    // The helper returns with the failed accept behind it and the descriptor limit restored.
    int               s = out_of_descriptors(e, &ls);
    hlv_event_t      *rev = ls->connection->read;

    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(e.count("accept4() failed (24: "), 1u);
    EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_CRIT);
    // The client is still waiting, so an event left active would be reported in every wait and the
    // worker would spin. The event is switched off and its timer brings it back.
    EXPECT_FALSE(rev->active);
    EXPECT_TRUE(rev->timer_set);

    /* the timer brings the listening event back and the client in */
    for (int i = 0; accepted.empty() && i < 20; i++) {
        hlv_process_events_and_timers(e.t.cycle);
    }

    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(rev->active);
    // The mark must be cleared, or the next report of a client would be taken for the end of
    // another back-off.
    EXPECT_FALSE(rev->timedout);

    close(s);
}


/*
 * A worker told to quit while its listening event waits out the back-off:
 * the slot it gives back may be taken at once by another connection, and
 * the timer must not keep the worker waiting, nor fire on a closed socket.
 */
TEST_F(Accepting, ClosingTheListeningSocketsDropsTheBackOffTimer)
{
    hlv_test_events  e(" worker_connections 8; accept_mutex_delay 50ms; ");
    current = &e;

    hlv_listening_t  *ls;
    int               s = out_of_descriptors(e, &ls);
    hlv_event_t      *rev = ls->connection->read;

    ASSERT_TRUE(rev->timer_set);

    hlv_close_listening_sockets(e.t.cycle);

    EXPECT_FALSE(rev->timer_set);
    // The timer belonged to the listening event alone, so nothing is left to hold up a worker that
    // wants to leave.
    EXPECT_EQ(hlv_event_no_timers_left(), HLV_OK);

    /* the slot goes to the next connection with a sound timer tree */
    hlv_connection_t  *c = hlv_get_connection(dup(0), &e.t.log);
    // The slot given back is the first to be handed out again, so this is the same event that had
    // the back-off timer. A node still in the tree would be confused with the timer armed next.
    ASSERT_EQ(c->read, rev);
    hlv_event_add_timer(c->read, 10);
    EXPECT_EQ(hlv_event_find_timer(), 10u);
    hlv_event_del_timer(c->read);
    EXPECT_EQ(hlv_event_find_timer(), HLV_TIMER_INFINITE);

    close(s);
}


TEST_F(Accepting, UnixClientsAreNeverCorked)
{
    hlv_test_events  e(" worker_connections 8; ");
    current = &e;

    std::string       path = e.t.prefix + "a.sock";
    hlv_listening_t  *ls = unix_at(e, path);
    ls->handler = accept_handler;
    ls->pool_size = 512;

    ASSERT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);
    hlv_configure_listening_sockets(e.t.cycle);
    ASSERT_EQ(e.start(), HLV_OK);

    int  s = client(ls);
    poll_once(1000);

    ASSERT_EQ(accepted.size(), 1u);
    // Both settings are options of TCP, which a Unix-domain socket does not have, so they are
    // marked as disabled at accept and are not tried later.
    EXPECT_EQ(accepted[0]->tcp_nopush, (unsigned) HLV_TCP_NOPUSH_DISABLED);
    EXPECT_EQ(accepted[0]->tcp_nodelay, (unsigned) HLV_TCP_NODELAY_DISABLED);

    close(s);
    // The test closes the descriptor and removes the socket file itself.
    close(ls->fd);
    unlink(path.c_str());
}

/* ---- datagram pseudo-connections ---- */

std::vector<std::string>  datagrams;

// Handles the second and later datagrams of a known client. The buffer holds 8 bytes, so "second
// datagram" arrives as "second d" and the rest is gone; a negative result is noted as "again".
void
udp_read_handler(hlv_event_t *ev)
{
    auto    *c = (hlv_connection_t *) ev->data;
    u_char   buf[8];

    /* a short buffer: the rest of the datagram is lost */
    ssize_t  n = c->recv(c, buf, sizeof(buf));

    datagrams.push_back(std::to_string(c->requests) + ":"
                        + (n >= 0 ? std::string((char *) buf, n) : "again"));
}

// Called for the first datagram of a client, which is already in the connection's buffer and needs
// no recv. The label is the position in accepted, and the read handler set here receives what
// follows.
void
udp_new_handler(hlv_connection_t *c)
{
    accepted.push_back(c);
    c->requests = accepted.size();
    c->read->handler = udp_read_handler;
    datagrams.push_back(std::to_string(c->requests) + ":"
                        + std::string((char *) c->buffer->pos,
                                      c->buffer->last - c->buffer->pos));
}

TEST_F(Accepting, DatagramsFromOneClientReachOnePseudoConnection)
{
    accepted.clear();
    datagrams.clear();

    hlv_test_events  e(" worker_connections 16; multi_accept on; ");
    current = &e;

    std::string       path = e.t.prefix + "d.sock";
    hlv_listening_t  *ls = unix_at(e, path);
    // The type is changed between declaring and opening, so the socket is made as a datagram
    // socket and its read event gets the datagram handler.
    ls->type = SOCK_DGRAM;
    ls->handler = udp_new_handler;
    ls->pool_size = 512;

    ASSERT_EQ(hlv_open_listening_sockets(e.t.cycle), HLV_OK);
    hlv_configure_listening_sockets(e.t.cycle);
    ASSERT_EQ(e.start(), HLV_OK);
    EXPECT_EQ(ls->connection->read->handler, hlv_event_recvmsg);

    /* a bound client: its datagrams share one pseudo-connection */
    std::string         cpath = e.t.prefix + "c.sock";
    struct sockaddr_un  csun{};
    csun.sun_family = AF_UNIX;
    strcpy(csun.sun_path, cpath.c_str());

    int  bound = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(bound, (struct sockaddr *) &csun, sizeof(csun)), 0);

    // Without an address of its own there is nothing to recognise the sender by, so each of its
    // datagrams opens a new pseudo-connection.
    int  unbound = socket(AF_UNIX, SOCK_DGRAM, 0);

    auto  say = [&](int fd, const char *text) {
        ASSERT_EQ(sendto(fd, text, strlen(text), 0, ls->sockaddr,
                         ls->socklen), (ssize_t) strlen(text));
    };

    say(bound, "first");
    say(bound, "second datagram");
    say(unbound, "anon1");
    say(unbound, "anon2");

    // With multi_accept on, one wait reads all four datagrams, and they make just three
    // connections.
    poll_once(1000);

    EXPECT_EQ(datagrams, (std::vector<std::string>{
                             "1:first", "1:second d", "2:anon1", "3:anon2" }));
    ASSERT_EQ(accepted.size(), 3u);
    EXPECT_TRUE(accepted[0]->shared);
    EXPECT_EQ(accepted[0]->type, SOCK_DGRAM);
    // The pseudo-connection works on the listening descriptor itself, so closing it must leave
    // that descriptor open.
    EXPECT_EQ(accepted[0]->fd, ls->fd);
    EXPECT_TRUE(accepted[0]->need_flush_buf);
    EXPECT_NE(accepted[0]->udp, nullptr);

    /* between datagrams nothing is pending */
    EXPECT_EQ(accepted[0]->recv(accepted[0], (u_char *) "", 0), HLV_AGAIN);

    /* closing by the owner leaves the socket and empties the tree node */
    hlv_connection_t  *c = accepted[0];
    hlv_pool_t        *pool = c->pool;
    hlv_close_connection(c);
    hlv_destroy_pool(pool);

    // The same client sends again after its connection is gone: it must be treated as new, number
    // 4, and not be matched to the closed slot. The "again" in the result is the text sent here,
    // read from the new connection's buffer.
    say(bound, "again");
    poll_once(1000);

    ASSERT_EQ(accepted.size(), 4u);
    EXPECT_EQ(datagrams.back(), "4:again");
    EXPECT_NE(fcntl(ls->fd, F_GETFD), -1);

    close(bound);
    close(unbound);
    unlink(cpath.c_str());
    unlink(path.c_str());
}

} // namespace
