/*
 * Runs the resolver against real sockets: a child process answers DNS on a loopback port, and its
 * log shows which queries went out. A test starts the server, creates a resolver for its port,
 * starts lookups and then drives the event loop with settle() until their handlers have filled in
 * the results. Handlers can run inside the start call when the answer is cached or the name needs
 * no query, so tests check done before settle() to tell the two paths apart. Lookups live in the
 * fixture because the resolver's contexts keep pointers into them until they finish.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_resolver.h>

#include "hlv_test_event.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

/* a loopback port free for both UDP and TCP */
int
free_port()
{
    // Port 0 lets the kernel choose the UDP port; getsockname() writes it back into sin, and the
    // TCP bind then tries the same number. Both sockets are closed before returning, so that the
    // server can bind the port itself. A port already taken for TCP costs one of the 50 rounds.
    for (int i = 0; i < 50; i++) {
        int                 u = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in  sin{};
        socklen_t           len = sizeof(sin);

        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(u, (struct sockaddr *) &sin, len), 0);
        EXPECT_EQ(getsockname(u, (struct sockaddr *) &sin, &len), 0);

        int  t = socket(AF_INET, SOCK_STREAM, 0);
        int  ok = bind(t, (struct sockaddr *) &sin, len);

        close(t);
        close(u);

        if (ok == 0) {
            return ntohs(sin.sin_port);
        }
    }

    ADD_FAILURE() << "no free port";
    return 0;
}

// A file that does not exist gives an empty vector, not a failure, which spawn() needs: it starts
// polling before the child has created its log.
std::vector<std::string>
lines_of(const std::string &path)
{
    std::ifstream             in(path);
    std::vector<std::string>  out;
    std::string               line;

    while (std::getline(in, line)) {
        out.push_back(line);
    }

    return out;
}

/* a name server in a child process, stopped with the test */
struct name_server {
    pid_t        pid = -1;
    int          port = 0;
    std::string  log;

    // The log member has to be set before the call, since readiness is a line of that log
    // containing the ready text. The child's own output is discarded, so a server that logs
    // elsewhere would seem never to start.
    void
    spawn(const std::vector<std::string> &argv, const std::string &ready)
    {
        // These pointers borrow the strings of argv, which outlive the fork and exec. execv()
        // finds the end of the list by the null pointer appended after the loop.
        std::vector<char *>  args;

        for (auto &a : argv) {
            args.push_back((char *) a.c_str());
        }

        args.push_back(nullptr);

        pid = fork();

        if (pid == 0) {
            /* it goes with the test, even one that a sanitizer aborts */
            prctl(PR_SET_PDEATHSIG, SIGTERM);

            int  null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // execv() returns only when it fails; the child then leaves through _exit(), which
            // skips the exit handlers and stdio buffers inherited from the test process.
            execv(args[0], args.data());
            _exit(127);
        }

        /* a loaded machine can take seconds to start an interpreter */
        for (int i = 0; i < 750; i++) {
            for (auto &l : lines_of(log)) {
                if (l.find(ready) != std::string::npos) {
                    return;
                }
            }

            // 750 rounds of 20 ms give the server about 15 seconds, plus the time spent reading
            // its log.
            usleep(20000);
        }

        ADD_FAILURE() << argv[0] << " did not start";
    }

    /* the scripted server: see hlv_test_dns.py */
    void
    script(const std::string &dir)
    {
        const char  *src = getenv("HLV_TEST_SRC");

        ASSERT_NE(src, nullptr) << "HLV_TEST_SRC is set by ctest";

        port = free_port();
        log = dir + "script.log";
        spawn({ "/usr/bin/python3",
                std::string(src) + "/tests/unit/support/hlv_test_dns.py",
                std::to_string(port), log }, "ready");
    }

    void
    dnsmasq(const std::string &dir, const std::vector<std::string> &records)
    {
        port = free_port();
        log = dir + "dnsmasq.log";

        // Nothing is forwarded: no upstream is read and the test domain is declared local, so a
        // name without a record gets a negative answer from this process. The local TTL of 600 is
        // what the tests later see as a validity of 600 seconds.
        std::vector<std::string>  argv = {
            "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
            "--no-resolv", "--no-hosts", "--bind-interfaces",
            "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
            "--user=root", "--pid-file=" + dir + "dnsmasq.pid",
            "--log-queries", "--log-facility=" + log, "--local=/test/",
            "--local-ttl=600"
        };

        argv.insert(argv.end(), records.begin(), records.end());

        spawn(argv, "started");
    }

    /* the queries a name server saw for name */
    hlv_uint_t
    queries(const std::string &what) const
    {
        hlv_uint_t  n = 0;

        for (auto &l : lines_of(log)) {
            // A plain substring match, so the caller decides how narrow it is: "query[AAAA]"
            // counts that type for any name, while "query[A] two.test" counts one type of one
            // name. Lines with reply, config or cached are left out because dnsmasq repeats the
            // name in them when it logs the answer.
            n += (l.find(what) != std::string::npos
                  && l.find("reply") == std::string::npos
                  && l.find("config") == std::string::npos
                  && l.find("cached") == std::string::npos);
        }

        return n;
    }

    ~name_server()
    {
        // The test for a positive pid covers both a server never spawned and a failed fork, which
        // leave -1; kill() with -1 would signal every process it may reach. Waiting afterwards
        // reaps the child.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, NULL, 0);
        }
    }
};


/* what a lookup's handler saw */
struct lookup {
    std::string               name, service;
    hlv_resolver_ctx_t       *ctx = nullptr;
    bool                      done = false, async = false;
    hlv_int_t                 state = -100;
    time_t                    valid = 0;
    time_t                    at = 0;       /* the second it was answered */
    std::vector<std::string>  addrs;
    // Position among the forward lookups finished in this test, starting at 1. It comes from the
    // shared counter below, which SetUp() resets; reverse lookups leave it at 0.
    int                       order = 0;
    std::string               ptr;
    static int                finished;

    static std::string
    text(struct sockaddr *sa, socklen_t len, bool port)
    {
        u_char  buf[HLV_SOCKADDR_STRLEN];

        // The call that fills buf is itself an argument, so it has run and returned the length
        // before the string constructor reads the bytes. No terminating NUL is needed.
        return std::string((char *) buf,
                           hlv_sock_ntop(sa, len, buf, sizeof(buf), port));
    }

    static void
    handler(hlv_resolver_ctx_t *ctx)
    {
        auto  *l = (lookup *) ctx->data;

        l->done = true;
        l->async = ctx->async;
        l->state = ctx->state;
        l->valid = ctx->valid;
        // Taken in the handler so that valid can be compared with the second of this very answer,
        // however long the rest of the test runs.
        l->at = hlv_time();
        l->order = ++finished;

        if (ctx->state == HLV_OK) {
            for (hlv_uint_t i = 0; i < ctx->naddrs; i++) {
                std::string  a = text(ctx->addrs[i].sockaddr,
                                      ctx->addrs[i].socklen,
                                      !l->service.empty());

                if (ctx->addrs[i].name.len) {
                    a += " " + std::string((char *) ctx->addrs[i].name.data,
                                           ctx->addrs[i].name.len)
                         + " " + std::to_string(ctx->addrs[i].priority);
                }

                l->addrs.push_back(a);
            }
        }

        // Ending the lookup is the last use of ctx. The addresses and names belong to it, so they
        // are turned into strings of the lookup before this point.
        hlv_resolve_name_done(ctx);
    }

    // Reverse counterpart of handler(): the answer is one name in ctx->name, and the lookup is
    // ended with the matching addr call. It leaves async and order at their defaults, so tests
    // must not draw conclusions from those for a PTR lookup.
    static void
    addr_handler(hlv_resolver_ctx_t *ctx)
    {
        auto  *l = (lookup *) ctx->data;

        l->done = true;
        l->state = ctx->state;
        l->valid = ctx->valid;
        l->at = hlv_time();

        if (ctx->state == HLV_OK) {
            l->ptr.assign((char *) ctx->name.data, ctx->name.len);
        }

        hlv_resolve_addr_done(ctx);
    }
};

int  lookup::finished;


struct Resolver : ::testing::Test {
    hlv_test_events                      e{" worker_connections 64; "};
    hlv_pool_t                          *pool = nullptr;
    hlv_conf_t                           cf{};
    // Each lookup has its own heap block, so the raw pointers held by ctx->data and by the tests
    // stay valid while more lookups are added.
    std::deque<std::unique_ptr<lookup>>  lookups;
    // Backing storage for names, whose entries only point into these strings. Both are members so
    // that the bytes outlive the create() call.
    std::vector<std::string>             params;
    std::vector<hlv_str_t>               names;

    void SetUp() override
    {
        ASSERT_EQ(e.start(), HLV_OK);
        e.t.cycle->new_log = e.t.log;
        e.t.cycle->new_log.log_level = HLV_LOG_INFO;
        pool = hlv_create_pool(HLV_DEFAULT_POOL_SIZE, &e.t.log);
        cf = e.t.cf;
        // A copy of the configuration with its own pool, so TearDown() can destroy everything
        // create() allocated while the event fixture e still exists.
        cf.pool = pool;
        lookup::finished = 0;
    }

    void TearDown() override
    {
        /* the resolver's sockets go while the event core is still up */
        hlv_destroy_pool(pool);
    }

    hlv_resolver_t *
    create(std::vector<std::string> p)
    {
        params = std::move(p);
        // The views are rebuilt only after params holds its final strings; pointers taken from p
        // before the move could dangle, as short strings keep their bytes inside the object. Every
        // call replaces the strings of the previous one.
        names.clear();

        for (auto &s : params) {
            names.push_back({ s.size(), (u_char *) s.data() });
        }

        return hlv_resolver_create(&cf, names.data(), names.size());
    }

    // Puts the server's address first and the options after it, so a test names only the options
    // it cares about.
    hlv_resolver_t *
    create(const name_server &ns, std::vector<std::string> more = {})
    {
        more.insert(more.begin(), "127.0.0.1:" + std::to_string(ns.port));
        return create(more);
    }

    // The default timeout of 3000 ms is shorter than the 5000 ms budget of settle(), so a lookup
    // nobody answers ends with a state of its own before the loop gives up.
    lookup *
    start(hlv_resolver_t *r, const std::string &name,
          const std::string &service = "", hlv_msec_t timeout = 3000)
    {
        lookups.push_back(std::make_unique<lookup>());

        lookup  *l = lookups.back().get();

        l->name = name;
        l->service = service;

        hlv_resolver_ctx_t  *ctx = hlv_resolve_start(r, NULL);

        EXPECT_NE(ctx, nullptr);
        EXPECT_NE(ctx, HLV_NO_RESOLVER);

        // Name and service point into the lookup's own strings, not the arguments, because the
        // query can still be pending after this function has returned.
        ctx->name = { l->name.size(), (u_char *) l->name.data() };
        ctx->service = { l->service.size(), (u_char *) l->service.data() };
        ctx->handler = lookup::handler;
        ctx->data = l;
        ctx->timeout = timeout;

        l->ctx = ctx;

        // The handler can run inside this call, for a cached answer or a malformed name.
        // Everything it reads must be set before, and ctx must not be touched after; callers look
        // at l->done instead.
        EXPECT_EQ(hlv_resolve_name(ctx), HLV_OK);

        return l;
    }

    lookup *
    reverse(hlv_resolver_t *r, const std::string &text)
    {
        lookups.push_back(std::make_unique<lookup>());

        lookup          *l = lookups.back().get();
        // The context stores only a pointer to the address, so it has to outlive this call. The
        // slots are used in a ring: the 17th reverse lookup of the process takes the first slot
        // again, which is why the slot is cleared before use.
        static hlv_sockaddr_t  sa[16];
        static int             next;
        hlv_sockaddr_t  *s = &sa[next++ % 16];

        hlv_memzero(s, sizeof(*s));

        socklen_t  len;

        // A colon appears in every IPv6 literal and in no IPv4 one, so it is enough to choose the
        // family and the matching length.
        if (text.find(':') != std::string::npos) {
            s->sockaddr_in6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, text.c_str(), &s->sockaddr_in6.sin6_addr);
            len = sizeof(struct sockaddr_in6);

        } else {
            s->sockaddr_in.sin_family = AF_INET;
            inet_pton(AF_INET, text.c_str(), &s->sockaddr_in.sin_addr);
            len = sizeof(struct sockaddr_in);
        }

        hlv_resolver_ctx_t  *ctx = hlv_resolve_start(r, NULL);

        ctx->addr.sockaddr = &s->sockaddr;
        ctx->addr.socklen = len;
        ctx->handler = lookup::addr_handler;
        ctx->data = l;
        ctx->timeout = 3000;

        EXPECT_EQ(hlv_resolve_addr(ctx), HLV_OK);

        return l;
    }

    /* runs the event loop until every lookup has ended */
    bool
    settle(hlv_msec_t budget = 5000)
    {
        // hlv_current_msec is a cached clock. Without this refresh the deadline would be counted
        // from the last loop pass and the budget would shrink by the time spent since then.
        hlv_time_update();

        hlv_msec_t  end = hlv_current_msec + budget;

        while (hlv_current_msec < end) {
            // Checked before each pass, so lookups answered from the cache cost no waiting. All
            // lookups of the test are covered, including those of earlier settle() calls.
            if (std::all_of(lookups.begin(), lookups.end(),
                            [](auto &l) { return l->done; }))
            {
                return true;
            }

            hlv_event_move_posted_next(e.t.cycle);
            (void) hlv_process_events(e.t.cycle, 20, HLV_UPDATE_TIME);
            // The wait above is limited to 20 ms and updates the clock, so resend and lookup
            // timeouts are noticed soon after they fall due. Events posted by the sockets or the
            // timers are run last, in the same pass.
            hlv_event_expire_timers();
            hlv_event_process_posted(e.t.cycle, &hlv_posted_events);
        }

        return false;
    }

    /* runs the loop for a while whatever happens */
    void
    spin(hlv_msec_t ms)
    {
        // There is no early exit: this serves tests that need time to pass after all lookups are
        // done, such as for an entry to expire. Only socket events and timers are handled.
        hlv_time_update();

        hlv_msec_t  end = hlv_current_msec + ms;

        while (hlv_current_msec < end) {
            (void) hlv_process_events(e.t.cycle, 20, HLV_UPDATE_TIME);
            hlv_event_expire_timers();
        }
    }

    std::string
    dir() const
    {
        return e.t.prefix;
    }
};

// Takes a copy, leaving the lookup's own list as it arrived. Used where the order of addresses is
// not fixed, as with two records of one name or an answer rotated by the cache.
std::vector<std::string>
sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

const std::vector<std::string>  records = {
    "--host-record=one.test,192.0.2.1,2001:db8::1",
    "--host-record=two.test,192.0.2.2",
    "--host-record=two.test,192.0.2.3",
    "--host-record=three.test,192.0.2.4",
    "--host-record=six.test,2001:db8::6",
    "--cname=alias.test,one.test",
    "--cname=chain.test,alias.test",
    "--srv-host=_http._tcp.svc.test,one.test,8080,10,5",
    "--srv-host=_http._tcp.svc.test,two.test,8081,20,5",
    "--srv-host=_ldap._tcp.dead.test,nowhere.test,389,1,5",
    "--srv-host=_ldap._tcp.dead.test,three.test,390,2,5",
};

}  // namespace


TEST_F(Resolver, AnswersOfARealNameServer)
{
    name_server  ns;
    ns.dnsmasq(dir(), records);

    hlv_resolver_t  *r = create(ns);
    ASSERT_NE(r, nullptr);

    // Mixed case and a trailing dot must lead to the same record as one.test. The lookups below
    // are all started before the loop runs, so they are in flight together.
    lookup  *one = start(r, "One.Test.");
    lookup  *two = start(r, "two.test");
    lookup  *six = start(r, "six.test");
    lookup  *alias = start(r, "chain.test");
    lookup  *svc = start(r, "svc.test", "http");
    lookup  *dead = start(r, "dead.test", "ldap");
    lookup  *missing = start(r, "missing.test");
    lookup  *ptr4 = reverse(r, "192.0.2.4");
    lookup  *ptr6 = reverse(r, "2001:db8::6");

    ASSERT_TRUE(settle());

    EXPECT_EQ(one->state, HLV_OK);
    /* a fresh answer: IPv4 first */
    EXPECT_EQ(one->addrs, (std::vector<std::string>{ "192.0.2.1",
                                                     "2001:db8::1" }));
    EXPECT_TRUE(one->async);
    /* measured from its own answer: the others may end a second later */
    EXPECT_EQ(one->valid, one->at + 600);

    EXPECT_EQ(sorted(two->addrs),
              (std::vector<std::string>{ "192.0.2.2", "192.0.2.3" }));
    EXPECT_EQ(six->addrs, (std::vector<std::string>{ "2001:db8::6" }));

    EXPECT_EQ(alias->state, HLV_OK);
    EXPECT_EQ(alias->addrs, (std::vector<std::string>{ "192.0.2.1",
                                                       "2001:db8::1" }));

    /* by priority; the targets' addresses carry the service's port */
    EXPECT_EQ(svc->state, HLV_OK);
    // Two addresses of one.test and two of two.test. The check stops the test on another size,
    // since the elements are indexed next.
    ASSERT_EQ(svc->addrs.size(), 4u);

    /* one.test was cached by then: its addresses come in either order */
    EXPECT_EQ(sorted({ svc->addrs[0], svc->addrs[1] }),
              (std::vector<std::string>{ "192.0.2.1:8080 one.test 10",
                                         "[2001:db8::1]:8080 one.test 10" }));
    EXPECT_EQ(sorted({ svc->addrs[2], svc->addrs[3] }),
              (std::vector<std::string>{ "192.0.2.2:8081 two.test 20",
                                         "192.0.2.3:8081 two.test 20" }));

    /* the first group has no address: the next one serves */
    EXPECT_EQ(dead->state, HLV_OK);
    EXPECT_EQ(dead->addrs, (std::vector<std::string>{
                  "192.0.2.4:390 three.test 2" }));

    EXPECT_EQ(missing->state, HLV_RESOLVE_NXDOMAIN);
    EXPECT_STREQ(hlv_resolver_strerror(missing->state), "Host not found");
    // A negative answer carries a validity too, ten seconds here, although it is not kept in the
    // cache; with the valid parameter it takes that value instead.
    EXPECT_EQ(missing->valid, missing->at + 10);

    EXPECT_EQ(ptr4->state, HLV_OK);
    EXPECT_EQ(ptr4->ptr, "three.test");
    EXPECT_EQ(ptr6->state, HLV_OK);
    EXPECT_EQ(ptr6->ptr, "six.test");

    EXPECT_EQ(e.count("could not cancel"), 0u);
}

TEST_F(Resolver, CachedAnswersNeedNoQueryAndRotate)
{
    name_server  ns;
    ns.dnsmasq(dir(), records);

    hlv_resolver_t  *r = create(ns);
    ASSERT_NE(r, nullptr);

    lookup  *first = start(r, "two.test");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(first->async);

    std::set<std::string>  orders;

    for (int i = 0; i < 40; i++) {
        lookup  *l = start(r, "TWO.test");

        /* answered inside the call, from the cache */
        ASSERT_TRUE(l->done);
        EXPECT_FALSE(l->async);
        EXPECT_EQ(l->state, HLV_OK);
        ASSERT_EQ(l->addrs.size(), 2u);
        // Only the first address is recorded, as it shows where the rotation began. If both starts
        // are equally likely, 40 lookups all begin with the same one with a chance of 1 in 2^39.
        orders.insert(l->addrs[0]);
    }

    EXPECT_EQ(orders.size(), 2u) << "cached answers start at random";

    /* one answer served from the cache keeps its single address inline */
    lookup  *three = start(r, "three.test");
    ASSERT_TRUE(settle());
    lookup  *again = start(r, "three.test");
    EXPECT_TRUE(again->done);
    EXPECT_EQ(again->addrs, three->addrs);

    // One query per family for 41 lookups, with the upper-case spelling served from the same
    // entry.
    EXPECT_EQ(ns.queries("query[A] two.test"), 1u);
    EXPECT_EQ(ns.queries("query[AAAA] two.test"), 1u);
    EXPECT_EQ(ns.queries("query[A] three.test"), 1u);

    /* a cached address answers a PTR lookup again without a query */
    lookup  *p1 = reverse(r, "192.0.2.2");
    ASSERT_TRUE(settle());
    lookup  *p2 = reverse(r, "192.0.2.2");
    EXPECT_TRUE(p2->done);
    EXPECT_EQ(p2->ptr, p1->ptr);
    EXPECT_EQ(ns.queries("query[PTR] 2.2.0.192.in-addr.arpa"), 1u);
}

TEST_F(Resolver, ConcurrentLookupsOfOneNameShareOneQuery)
{
    name_server  ns;
    ns.dnsmasq(dir(), records);

    hlv_resolver_t  *r = create(ns);
    ASSERT_NE(r, nullptr);

    lookup  *a = start(r, "one.test");
    lookup  *b = start(r, "one.test");
    lookup  *c = start(r, "one.test.");

    // No event loop has run yet, so all three are still waiting when the later ones join.
    EXPECT_FALSE(a->done);

    ASSERT_TRUE(settle());

    for (lookup *l : { a, b, c }) {
        EXPECT_EQ(l->state, HLV_OK);
        EXPECT_EQ(l->addrs, a->addrs);
    }

    /* the latest lookup is answered first */
    EXPECT_EQ(c->order, 1);
    EXPECT_EQ(b->order, 2);
    EXPECT_EQ(a->order, 3);

    EXPECT_EQ(ns.queries("query[A] one.test"), 1u);
    EXPECT_EQ(ns.queries("query[AAAA] one.test"), 1u);
}

TEST_F(Resolver, NegativeAnswersAreNotCachedAndValidIsFixed)
{
    name_server  ns;
    ns.dnsmasq(dir(), records);

    hlv_resolver_t  *r = create(ns, { "valid=45s", "ipv6=off" });
    ASSERT_NE(r, nullptr);

    lookup  *m1 = start(r, "missing.test");
    ASSERT_TRUE(settle());
    lookup  *m2 = start(r, "missing.test");
    EXPECT_FALSE(m2->done);
    ASSERT_TRUE(settle());

    EXPECT_EQ(m1->state, HLV_RESOLVE_NXDOMAIN);
    EXPECT_EQ(m2->state, HLV_RESOLVE_NXDOMAIN);
    EXPECT_EQ(m2->valid, m2->at + 45);
    EXPECT_EQ(ns.queries("query[A] missing.test"), 2u);

    lookup  *one = start(r, "one.test");
    ASSERT_TRUE(settle());
    EXPECT_EQ(one->addrs, (std::vector<std::string>{ "192.0.2.1" }));
    EXPECT_EQ(one->valid, one->at + 45);
    EXPECT_EQ(ns.queries("query[AAAA]"), 0u);

    /* ipv6 off does not keep a service lookup from being sent */
    lookup  *svc = start(r, "svc.test", "http");
    ASSERT_TRUE(settle());
    EXPECT_EQ(svc->state, HLV_OK);
    // One address for one.test, whose IPv6 one is left out by ipv6=off, and two for two.test.
    EXPECT_EQ(svc->addrs.size(), 3u);
}

TEST_F(Resolver, AnAnswerIsFreshForItsSmallestTtl)
{
    name_server  ns;
    ns.script(dir());

    hlv_resolver_t  *r = create(ns);
    ASSERT_NE(r, nullptr);

    struct ttl {
        const char  *name, *service;
        time_t       valid;       /* from the answer */
    };

    /* TTLs 600, 5, 600; A 5 and AAAA 600; SRV 600, 5, 600; 2^31 + 600 */
    const ttl  cases[] = {
        { "ttls.test", "", 5 },
        { "ttlfamily.test", "", 5 },
        { "ttls.test", "http", 5 },
        { "ttltop.test", "", 0 },
    };

    std::vector<lookup *>  ls;

    for (const ttl &c : cases) {
        ls.push_back(start(r, c.name, c.service));
    }

    ASSERT_TRUE(settle());

    for (size_t i = 0; i < ls.size(); i++) {
        SCOPED_TRACE(std::string(cases[i].service) + " " + cases[i].name);

        EXPECT_EQ(ls[i]->state, HLV_OK);
        // The smallest TTL wins across records, across the two families and along a service
        // lookup. A TTL of 2^31 + 600 counts as zero, so that answer is valid only until the
        // second it arrived in.
        EXPECT_EQ(ls[i]->valid, ls[i]->at + cases[i].valid);
    }

    EXPECT_EQ(ls[0]->addrs.size(), 3u);

    /* within its time the answer is the cache's */
    lookup  *cached = start(r, "ttls.test");
    EXPECT_TRUE(cached->done);
    // A hit returns the stored expiry time; it does not start a new period.
    EXPECT_EQ(cached->valid, ls[0]->valid);

    /* valid for no time: once its second has passed it is asked again */
    for (int i = 0; i < 150 && hlv_time() <= ls[3]->valid; i++) {
        // Time is counted in whole seconds, so the entry outlives its second by less than one. The
        // 150 rounds of at least 10 ms allow 1.5 seconds, enough to cross the boundary.
        spin(10);
    }

    lookup  *top = start(r, "ttltop.test");
    EXPECT_FALSE(top->done);
    ASSERT_TRUE(settle());
    EXPECT_EQ(top->state, HLV_OK);

    EXPECT_EQ(ns.queries("udp A ttltop.test"), 2u);
    EXPECT_EQ(ns.queries("udp A ttls.test"), 1u);
}

TEST_F(Resolver, ServiceLookupsWithIpv4OffAreSent)
{
    name_server  ns;
    ns.dnsmasq(dir(), records);

    hlv_resolver_t  *r = create(ns, { "ipv4=off" });
    ASSERT_NE(r, nullptr);

    lookup  *svc = start(r, "svc.test", "_http._tcp");
    ASSERT_TRUE(settle(2000));
    EXPECT_EQ(svc->state, HLV_OK);
    // Only one.test has an IPv6 address. The targets at priority 20 have IPv4 alone and add
    // nothing.
    EXPECT_EQ(svc->addrs, (std::vector<std::string>{
                  "[2001:db8::1]:8080 one.test 10" }));
    EXPECT_EQ(ns.queries("query[SRV] _http._tcp.svc.test"), 1u);
}

TEST_F(Resolver, ATruncatedAnswerIsAskedAgainOverTcp)
{
    name_server  ns;
    ns.script(dir());

    hlv_resolver_t  *r = create(ns);
    ASSERT_NE(r, nullptr);

    lookup  *t = start(r, "trunc.test");
    lookup  *s = start(r, "split.test");

    ASSERT_TRUE(settle());

    EXPECT_EQ(t->state, HLV_OK);
    EXPECT_EQ(t->addrs, (std::vector<std::string>{ "192.0.2.7",
                                                   "192.0.2.8" }));
    EXPECT_EQ(s->state, HLV_OK);
    EXPECT_EQ(s->addrs, t->addrs);

    // Each query must appear exactly once per transport, which shows that both families are
    // retried separately. The space after the type keeps "udp A" from matching the AAAA lines.
    for (const char *q : { "udp A trunc.test", "tcp A trunc.test",
                           "udp AAAA trunc.test", "tcp AAAA trunc.test",
                           "tcp A split.test", "tcp AAAA split.test" })
    {
        EXPECT_EQ(ns.queries(q), 1u) << q;
    }
}

TEST_F(Resolver, MalformedAnswersAreDroppedAndLogged)
{
    name_server  ns;
    ns.script(dir());

    // With one family there is one query per name, so each message below can be expected exactly
    // once.
    hlv_resolver_t  *r = create(ns, { "ipv6=off" });
    ASSERT_NE(r, nullptr);

    struct bad {
        const char  *name;
        std::string  message;
        hlv_int_t    state;
    };

    const bad  cases[] = {
        { "loop.test", "compression pointers loop in DNS response",
          HLV_RESOLVE_TIMEDOUT },
        { "badlabel.test", "invalid label type in DNS response",
          HLV_RESOLVE_TIMEDOUT },
        { "outside.test", "name is out of DNS response",
          HLV_RESOLVE_TIMEDOUT },
        { "shortrr.test", "short DNS response", HLV_RESOLVE_TIMEDOUT },
        { "badclass.test", "unexpected RR class 3 in DNS response",
          HLV_RESOLVE_TIMEDOUT },
        { "mixed.test", "unexpected AAAA record in DNS response",
          HLV_RESOLVE_TIMEDOUT },
        { "opcode.test", "fl:8980", HLV_RESOLVE_TIMEDOUT },
        { "silent.test", "", HLV_RESOLVE_TIMEDOUT },
        { "formerr.test", "DNS error (1: Format error), query id:",
          HLV_RESOLVE_TIMEDOUT },
        { "wrongid.test", "wrong ident ", HLV_OK },
        { "nx.test", "", HLV_RESOLVE_NXDOMAIN },
    };

    std::vector<lookup *>  ls;

    for (const bad &c : cases) {
        // A dropped answer does not end its lookup, which goes on waiting until its own timeout.
        // 600 ms is well below the default resend interval of 5 seconds, so no second query
        // doubles the log messages.
        ls.push_back(start(r, c.name, "", 600));
    }

    ASSERT_TRUE(settle(3000));

    for (size_t i = 0; i < ls.size(); i++) {
        SCOPED_TRACE(cases[i].name);

        EXPECT_EQ(ls[i]->state, cases[i].state);

        // An empty message marks a case that is judged by its state alone.
        if (!cases[i].message.empty()) {
            EXPECT_EQ(e.count(cases[i].message), 1u) << e.t.last();
        }
    }

    EXPECT_EQ(e.count("invalid UDP DNS response "), 1u);
    EXPECT_EQ(e.count("name:\"formerr.test\""), 1u);
    EXPECT_EQ(e.count("in DNS response for wrongid.test, expect "), 1u);
    // Index 9 is wrongid.test, so its place in the table must be kept. The reply with the wrong
    // ident is logged and ignored, and the lookup still succeeds with a later one.
    EXPECT_EQ(ls[9]->addrs, (std::vector<std::string>{ "192.0.2.9" }));
    EXPECT_STREQ(hlv_resolver_strerror(HLV_RESOLVE_TIMEDOUT),
                 "Operation timed out");
    EXPECT_STREQ(hlv_resolver_strerror(77), "Unknown error");
}

TEST_F(Resolver, CnamesAreFollowedFiftyStepsNoFurther)
{
    name_server  ns;
    ns.script(dir());

    hlv_resolver_t  *r = create(ns);
    ASSERT_NE(r, nullptr);

    /* an endless chain: 50 steps are followed, then "not found" */
    lookup  *deep = start(r, "deep0.test");
    /* a CNAME to the root, and an SRV target ".", name nothing */
    lookup  *root = start(r, "rootcname.test");

    ASSERT_TRUE(settle());

    EXPECT_EQ(deep->state, HLV_RESOLVE_NXDOMAIN);
    // Starting from deep0, the fiftieth step arrives at deep50, which is still asked for in both
    // families. The count for deep51 names no transport or type, so any query for it would fail
    // the test.
    EXPECT_EQ(ns.queries("udp A deep50.test"), 1u);
    EXPECT_EQ(ns.queries("udp AAAA deep50.test"), 1u);
    EXPECT_EQ(ns.queries("deep51.test"), 0u);

    EXPECT_EQ(root->state, HLV_RESOLVE_NXDOMAIN);
    // One A and one AAAA query. The same total after the repeated lookup below proves that the
    // second one was answered from the cache.
    EXPECT_EQ(ns.queries("rootcname.test"), 2u);

    /* a service whose one target is the root has no address */
    lookup  *none = start(r, "rootsrv.test", "http");
    ASSERT_TRUE(settle());
    EXPECT_EQ(none->state, HLV_RESOLVE_NXDOMAIN);

    /* both ends are cached as CNAMEs: asked again, nothing goes out */
    lookup  *again = start(r, "rootcname.test");
    EXPECT_TRUE(again->done);
    EXPECT_EQ(again->state, HLV_RESOLVE_NXDOMAIN);
    EXPECT_EQ(ns.queries("rootcname.test"), 2u);
}

TEST_F(Resolver, AFailureOfOneFamilyOutweighsAddressesOfTheOther)
{
    name_server  ns;
    ns.script(dir());

    hlv_resolver_t  *r = create(ns);
    ASSERT_NE(r, nullptr);

    /* A says the name does not exist, AAAA has an address */
    lookup  *half = start(r, "halfnx.test");
    /* A has an address, AAAA is empty */
    lookup  *four = start(r, "plain.test");

    ASSERT_TRUE(settle());

    // The address from the AAAA answer is discarded. An empty answer, in contrast, is no failure,
    // so plain.test succeeds with its IPv4 address.
    EXPECT_EQ(half->state, HLV_RESOLVE_NXDOMAIN);
    EXPECT_EQ(four->state, HLV_OK);
    EXPECT_EQ(four->addrs, (std::vector<std::string>{ "192.0.2.1" }));

    /* neither failure is cached */
    lookup  *again = start(r, "halfnx.test");
    EXPECT_FALSE(again->done);
    ASSERT_TRUE(settle());
    EXPECT_EQ(again->state, HLV_RESOLVE_NXDOMAIN);
    EXPECT_EQ(ns.queries("udp A halfnx.test"), 2u);
}

TEST_F(Resolver, ADeadServerIsNamedInItsMessagesAndAskedAgain)
{
    int              port = free_port();
    std::string      server = "127.0.0.1:" + std::to_string(port);
    hlv_resolver_t  *r = create({ server, "ipv6=off" });
    ASSERT_NE(r, nullptr);
    // With a one-second interval the query is sent at 0 and at about 1 second, and the lookup ends
    // at 1.5 seconds, before a third attempt. That gives the two refusals counted below.
    r->resend_timeout = 1;

    lookup  *l = start(r, "nobody.test", "", 1500);

    ASSERT_TRUE(settle(3000));
    EXPECT_EQ(l->state, HLV_RESOLVE_TIMEDOUT);

    /* the refusal closes the socket; the resend opens a new one */
    EXPECT_EQ(e.count("recv() failed (111: Connection refused) while "
                      "resolving, resolver: " + server), 2u);
}

TEST_F(Resolver, AnUnansweredQueryIsSentAgain)
{
    name_server  ns;
    ns.script(dir());

    hlv_resolver_t  *r = create(ns, { "ipv6=off" });
    ASSERT_NE(r, nullptr);
    r->resend_timeout = 1;

    lookup  *l = start(r, "silent.test", "", 2500);

    ASSERT_TRUE(settle(4000));
    EXPECT_EQ(l->state, HLV_RESOLVE_TIMEDOUT);
    EXPECT_GE(ns.queries("udp A silent.test"), 2u);

    /* with nobody waiting, the next pass drops the node and its timer */
    spin(1200);
    // The 1200 ms spin outlasts the one-second resend interval, so the timer fires once more after
    // the lookup has gone. A root equal to the sentinel is how an empty tree looks.
    EXPECT_FALSE(r->event->timer_set);
    EXPECT_EQ(r->name_rbtree.root, r->name_rbtree.sentinel);
}

TEST_F(Resolver, NamesAnsweredWithoutAQuery)
{
    name_server  ns;
    ns.script(dir());

    hlv_resolver_t  *r = create(ns);
    ASSERT_NE(r, nullptr);

    /* a literal address: the template itself, finished */
    hlv_resolver_ctx_t  temp{};
    std::string         lit = "127.0.0.1";
    lookup              l;
    temp.name = { lit.size(), (u_char *) lit.data() };

    hlv_resolver_ctx_t  *ctx = hlv_resolve_start(r, &temp);
    // For an address literal the caller's template is returned instead of a new context, already
    // holding the result. The handler then runs inside hlv_resolve_name(), so both temp and l can
    // live on the stack.
    ASSERT_EQ(ctx, &temp);
    EXPECT_TRUE(ctx->quick);
    EXPECT_EQ(ctx->naddrs, 1u);
    EXPECT_EQ(lookup::text(ctx->addrs[0].sockaddr, ctx->addrs[0].socklen,
                           true), "127.0.0.1:0");
    ctx->handler = lookup::handler;
    ctx->data = &l;
    EXPECT_EQ(hlv_resolve_name(ctx), HLV_OK);
    EXPECT_TRUE(l.done);
    EXPECT_EQ(l.state, HLV_OK);

    /* malformed names end at once with "not found", nothing is sent */
    std::string  long_label(64, 'a');
    std::string  label63(63, 'b');
    // Each label here is of legal length; it is the total that is too long: 4 * 63 + 3 dots + 5
    // for ".test" is 260 characters, over the DNS limit of 255.
    std::string  long_name = label63 + "." + label63 + "." + label63 + "."
                             + label63 + ".test";

    for (const std::string &bad : { std::string("."), std::string("a..b"),
                                    std::string(".a"), long_label + ".test",
                                    long_name })
    {
        SCOPED_TRACE(bad);
        lookup  *m = start(r, bad);
        EXPECT_TRUE(m->done);
        EXPECT_EQ(m->state, HLV_RESOLVE_NXDOMAIN);
    }

    /* the longest label still goes out */
    lookup  *ok = start(r, label63 + ".test");
    EXPECT_FALSE(ok->done);
    ASSERT_TRUE(settle());
    EXPECT_EQ(ok->state, HLV_OK);
    // The single A query is the one for the 63-character label, so neither the literal nor any of
    // the malformed names reached the server.
    EXPECT_EQ(ns.queries("udp A "), 1u);
}

TEST_F(Resolver, ParametersAndTheirErrors)
{
    hlv_resolver_t  *r = create(std::vector<std::string>{});
    ASSERT_NE(r, nullptr);

    hlv_resolver_ctx_t  temp{};
    std::string         name = "example.test";
    temp.name = { name.size(), (u_char *) name.data() };
    // An empty parameter list still creates a resolver, but one that refuses to start a lookup,
    // with or without a template. A list with options and no server is rejected, as the table
    // below checks.
    EXPECT_EQ(hlv_resolve_start(r, &temp), HLV_NO_RESOLVER);
    EXPECT_EQ(hlv_resolve_start(r, NULL), HLV_NO_RESOLVER);

    r = create({ "127.0.0.1", "[::1]:5353", "valid=1m", "ipv6=off" });
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->connections.nelts, 2u);
    EXPECT_EQ(r->valid, 60);
    EXPECT_TRUE(r->ipv4);
    EXPECT_FALSE(r->ipv6);
    EXPECT_EQ(r->resend_timeout, 5);
    EXPECT_EQ(r->expire, 30);

    auto  *rec = (hlv_resolver_connection_t *) r->connections.elts;
    EXPECT_EQ(std::string((char *) rec[0].server.data, rec[0].server.len),
              "127.0.0.1:53");
    EXPECT_EQ(std::string((char *) rec[1].server.data, rec[1].server.len),
              "[::1]:5353");

    struct bad {
        std::vector<std::string>  params;
        std::string               message;
    };

    const bad  cases[] = {
        { { "127.0.0.1", "valid=soon" }, "invalid parameter: valid=soon" },
        { { "127.0.0.1", "ipv4=yes" }, "invalid parameter: ipv4=yes" },
        { { "127.0.0.1", "ipv6=" }, "invalid parameter: ipv6=" },
        { { "127.0.0.1", "ipv4=off", "ipv6=off" },
          "\"ipv4\" and \"ipv6\" cannot both be \"off\"" },
        { { "valid=10s" }, "no name servers defined" },
        { { "127.0.0.1:99999" }, "invalid port in resolver \"127.0.0.1:99999\"" },
    };

    for (const bad &c : cases) {
        SCOPED_TRACE(c.message);
        // Each set is refused at creation, and the last logged line must equal the message
        // exactly, so a further message after it would fail the test too.
        EXPECT_EQ(create(c.params), nullptr);
        EXPECT_EQ(e.t.last(), c.message);
        EXPECT_EQ(e.t.lines.back().level, (hlv_uint_t) HLV_LOG_EMERG);
    }
}
