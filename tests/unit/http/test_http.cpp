/*
 * Loads small configurations through a test fixture and checks the structures built from them:
 * location trees, server name tables, listening sockets, the phase engine and MIME type tables.
 * Helpers flatten these structures into strings, vectors or a single server, so that a test can
 * compare them with a literal. The phase tests add a module of their own, whose postconfiguration
 * hook reads the global test_phases during load(); the list must be set before that call. The MIME
 * test loads a plain server first and then calls the merge function directly.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_http.h"

#include <string>
#include <vector>

namespace {

/* the tree as text: node(left right){tree}, with each node's own bytes */
std::string
shape(hlv_http_location_tree_node_t *node)
{
    if (node == NULL) {
        return "";
    }

    // The name is taken by length and holds only the bytes that follow the parent's prefix.
    std::string  s((const char *) node->name, node->len);

    if (node->exact) {
        s += "=";
    }

    if (node->inclusive) {
        s += "+";
    }

    // A missing child prints as nothing but the space stays, so a node with only a left child ends
    // in " )", as in "/q+(/p+ )".
    if (node->left || node->right) {
        s += "(" + shape(node->left) + " " + shape(node->right) + ")";
    }

    if (node->tree) {
        s += "{" + shape(node->tree) + "}";
    }

    return s;
}


// Collects the names of a NULL-terminated list in their stored order; a list that was never
// created gives an empty vector.
std::vector<std::string>
names(hlv_http_core_loc_conf_t **clcfp)
{
    std::vector<std::string>  v;

    for ( /* void */ ; clcfp && *clcfp; clcfp++) {
        v.push_back(hlv_test_http::str((*clcfp)->name));
    }

    return v;
}


// "/" is a prefix of all the others, so it is the only node at the top and the rest hang in its
// tree without their leading slash. "/a/b" loses "/a" in the same way and is left as "/b".
TEST(HttpLocationTree, PrefixesHangBelowTheirParentWithOwnBytesOnly)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server {\n"
                     "  location / { }\n"
                     "  location /a { }\n"
                     "  location /a/b { }\n"
                     "  location /b { }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    /* of two names the second is the middle: /a is below /b */
    EXPECT_EQ(shape(t.server_clcf(0)->static_locations), "/+{b+(a+{/b+} )}");
}


// Three locations make two nodes, as both forms of "/a/" sit in one, printed as "=+". "/z" is the
// second of the two names and so the root, and has no "+" since no prefix form of it exists.
TEST(HttpLocationTree, ExactAndPrefixOfOneNameShareANode)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server {\n"
                     "  location /a/ { }\n"
                     "  location = /a/ { }\n"
                     "  location = /z { }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    EXPECT_EQ(shape(t.server_clcf(0)->static_locations), "/z=(/a/=+ )");
}


// None of the seven names is a prefix of another, so no inner trees appear. The middle one, "/d",
// is the root, and the middles of the remaining threes, "/b" and "/f", are its children.
TEST(HttpLocationTree, ManyPrefixesMakeABalancedTree)
{
    hlv_test_http  t;
    std::string    conf = "server {\n";

    for (char c = 'a'; c <= 'g'; c++) {
        conf += std::string("  location /") + c + " { }\n";
    }

    ASSERT_EQ(t.load(conf + "}\n"), HLV_CONF_OK) << t.last();

    EXPECT_EQ(shape(t.server_clcf(0)->static_locations),
              "/d+(/b+(/a+ /c+) /f+(/e+ /g+))");
}


TEST(HttpLocationTree, RegexesKeepTheirOrderNamedAreSortedIfsAreCutOff)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server {\n"
                     "  location @zz { }\n"
                     "  location ~ b$ { }\n"
                     "  location /p { }\n"
                     "  location ~* a$ { }\n"
                     "  location @aa { }\n"
                     "  location /q { limit_except GET { } }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    hlv_http_core_srv_conf_t  *cscf = t.server(0);
    hlv_http_core_loc_conf_t  *clcf = t.server_clcf(0);

    // Regexes are tried one after another, so their order in the configuration has to survive;
    // sorting them would put "a$" first.
    EXPECT_EQ(names(clcf->regex_locations),
              (std::vector<std::string>{"b$", "a$"}));
    EXPECT_EQ(names(cscf->named_locations),
              (std::vector<std::string>{"@aa", "@zz"}));
    EXPECT_EQ(shape(clcf->static_locations), "/q+(/p+ )");

    /* the limit_except block is not a location of the tree below /q */
    hlv_http_core_loc_conf_t  *q = clcf->static_locations->inclusive;

    // The block's configuration is reached through limit_except_loc_conf alone, marked by
    // lmt_excpt, so no URI can select it as a location.
    EXPECT_EQ(q->static_locations, nullptr);
    ASSERT_NE(q->limit_except_loc_conf, nullptr);
    EXPECT_TRUE(hlv_test_http::clcf_of(q->limit_except_loc_conf)->lmt_excpt);
}


// The mask holds the methods that the block restricts, so the listed ones are its clear bits. GET
// lets HEAD through as well, but HEAD does not bring GET, and method names are read without regard
// to case.
TEST(HttpLocationTree, LimitExceptMasks)
{
    static const struct {
        const char  *methods;
        uint32_t     allowed;   /* bits clear in the mask */
    } cases[] = {
        { "GET", HLV_HTTP_GET|HLV_HTTP_HEAD },
        { "POST", HLV_HTTP_POST },
        { "get Delete", HLV_HTTP_GET|HLV_HTTP_HEAD|HLV_HTTP_DELETE },
        { "HEAD", HLV_HTTP_HEAD },
    };

    for (const auto &c : cases) {
        hlv_test_http  t;

        ASSERT_EQ(t.load(std::string("server { location / {\n"
                                     "  limit_except ") + c.methods
                         + " { }\n} }\n"), HLV_CONF_OK) << t.last();

        hlv_http_core_loc_conf_t  *clcf =
            t.server_clcf(0)->static_locations->inclusive;

        // Inverting the mask turns the clear bits into set ones, which also proves that every
        // other bit of it is set.
        EXPECT_EQ(~clcf->limit_except, c.allowed) << c.methods;
    }
}


TEST(HttpLocationTree, EscapedNameForRedirects)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server {\n"
                     "  location \"/a b/\" { }\n"
                     "  location /plain/ { }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    hlv_http_location_tree_node_t  *root = t.server_clcf(0)->static_locations;

    /* "/plain/" is the middle, "/a b/" sorts below it */
    EXPECT_EQ(hlv_test_http::str(root->left->inclusive->escaped_name),
              "/a%20b/");
    // A name with nothing to escape shares its bytes with the plain name, so the pointers are
    // equal and not just the texts.
    EXPECT_EQ(root->inclusive->escaped_name.data,
              root->inclusive->name.data);
}


/* server names of address 0 of port 0, as the listening socket sees them */
hlv_http_addr_conf_t *
addr_conf(hlv_test_cycle &t, hlv_uint_t n, hlv_uint_t a)
{
    auto  *ls = hlv_array_elts<hlv_listening_t>(&t.cycle->listening);
    auto  *port = static_cast<hlv_http_port_t *>(ls[n].servers);

    EXPECT_LT(a, port->naddrs);

    // The entries are read as IPv4 ones, so this helper fits only sockets of that family.
    return &static_cast<hlv_http_in_addr_t *>(port->addrs)[a].conf;
}


// Picks a server the way the tables are meant to be used: exact and wildcard names through the
// hashes, then the regexes in order, then the default server. The host is used as given, without
// lowering its case, so that a test can see whether a regex minds the case.
hlv_http_core_srv_conf_t *
find_name(hlv_http_addr_conf_t *ac, const std::string &host)
{
    hlv_http_virtual_names_t  *vn = ac->virtual_names;
    std::string                h = host;
    hlv_uint_t                 key;

    // No tables means that there is nothing to choose between, so the default server answers for
    // any host.
    if (vn == NULL) {
        return ac->default_server;
    }

    key = hlv_hash_key((u_char *) h.data(), h.size());

    auto  *cscf = static_cast<hlv_http_core_srv_conf_t *>(
                      hlv_hash_find_combined(&vn->names, key,
                                             (u_char *) h.data(), h.size()));
    if (cscf) {
        return cscf;
    }

    for (hlv_uint_t i = 0; i < vn->nregex; i++) {
        hlv_str_t  s = { h.size(), (u_char *) h.data() };

        // No captures are asked for, and zero counts as a match too; only a negative result means
        // that the regex did not match.
        if (hlv_regex_exec(vn->regex[i].regex->regex, &s, NULL, 0) >= 0) {
            return vn->regex[i].server;
        }
    }

    return ac->default_server;
}


TEST(HttpServerNames, ExactWildcardsAndRegexesPickTheServer)
{
    hlv_test_http  t;

    // The default is the last server here, so a host that matches nothing must give 3 and not the
    // first server, 0.
    ASSERT_EQ(t.load("server { listen 127.0.0.1:8001;\n"
                     "  server_name example.com *.example.com; }\n"
                     "server { listen 127.0.0.1:8001;\n"
                     "  server_name www.example.* .example.org; }\n"
                     "server { listen 127.0.0.1:8001;\n"
                     "  server_name ~^(?<n>\\d+)\\.num$ ~^WWW\\d$; }\n"
                     "server { listen 127.0.0.1:8001 default_server;\n"
                     "  server_name EXACT.Example.com $hostname; }\n"),
              HLV_CONF_OK) << t.last();

    hlv_http_addr_conf_t  *ac = addr_conf(t, 0, 0);

    ASSERT_NE(ac->virtual_names, nullptr);

    // A leading "*" spans several labels, as "a.b.example.com" shows, and ".example.org" covers
    // the bare domain as well as the names below it. "num" lacks the digits and the dot that the
    // first regex wants.
    static const struct {
        const char  *host;
        hlv_uint_t   server;
    } cases[] = {
        { "example.com", 0 },
        { "a.example.com", 0 },
        { "a.b.example.com", 0 },
        { "exact.example.com", 3 },     /* exact beats the wildcard */
        { "www.example.net", 1 },
        { "example.org", 1 },
        { "x.example.org", 1 },
        { "123.num", 2 },
        { "www7", 2 },                  /* an upper-case regex is caseless */
        { "testhost", 3 },
        { "nothing.here", 3 },          /* the default server */
        { "num", 3 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(find_name(ac, c.host), t.server(c.server)) << c.host;
    }

    EXPECT_EQ(ac->default_server, t.server(3));
    // A server is known by the first name it lists: a plain name is stored in lower case, and a
    // regex keeps its "~" and its text.
    EXPECT_EQ(hlv_test_http::str(t.server(3)->server_name),
              "exact.example.com");
    EXPECT_EQ(hlv_test_http::str(t.server(1)->server_name), "www.example.*");
    EXPECT_EQ(hlv_test_http::str(t.server(2)->server_name),
              "~^(?<n>\\d+)\\.num$");
}


TEST(HttpServerNames, LowerCaseRegexIsCaseSensitive)
{
    hlv_test_http  t;

    // The unnamed first server is the default, so a regex that fails to match shows as server 0.
    ASSERT_EQ(t.load("server { listen 127.0.0.1:8001; }\n"
                     "server { listen 127.0.0.1:8001;"
                     " server_name ~^www\\d$; }\n"), HLV_CONF_OK) << t.last();

    hlv_http_addr_conf_t  *ac = addr_conf(t, 0, 0);

    EXPECT_EQ(find_name(ac, "www1"), t.server(1));
    EXPECT_EQ(find_name(ac, "WWW1"), t.server(0));
}


// A duplicate name costs the second server that name only: loading goes on with a warning, and its
// other name, "c.d", still leads to it.
TEST(HttpServerNames, TheFirstServerKeepsAConflictingName)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { listen 127.0.0.1:8001; server_name a.b; }\n"
                     "server { listen 127.0.0.1:8001; server_name a.b c.d; }\n"),
              HLV_CONF_OK) << t.last();

    hlv_http_addr_conf_t  *ac = addr_conf(t, 0, 0);

    EXPECT_EQ(find_name(ac, "a.b"), t.server(0));
    EXPECT_EQ(find_name(ac, "c.d"), t.server(1));
    EXPECT_EQ(t.lines.back().level, (hlv_uint_t) HLV_LOG_WARN);
    EXPECT_EQ(t.last(), "conflicting server name \"a.b\" on "
                        "127.0.0.1:8001, ignored");
}


TEST(HttpServerNames, OneServerWithoutCapturesNeedsNoNameTables)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { listen 127.0.0.1:8001; server_name a.b; }\n"),
              HLV_CONF_OK) << t.last();

    // With a single server and no captures to fill, no lookup could change the result, so no
    // tables are built.
    EXPECT_EQ(addr_conf(t, 0, 0)->virtual_names, nullptr);
    EXPECT_EQ(addr_conf(t, 0, 0)->default_server, t.server(0));
}


TEST(HttpListen, TheFirstServerIsTheDefaultUnlessOneIsMarked)
{
    // The loop variable is also the expected index: unmarked, server 0 is the default; with the
    // mark on the second, server 1 is.
    for (int marked = 0; marked < 2; marked++) {
        hlv_test_http  t;

        ASSERT_EQ(t.load(std::string("server { listen 127.0.0.1:8001; }\n"
                                     "server { listen 127.0.0.1:8001")
                         + (marked ? " default_server" : "") + "; }\n"),
                  HLV_CONF_OK) << t.last();

        EXPECT_EQ(addr_conf(t, 0, 0)->default_server, t.server(marked));
    }
}


TEST(HttpListen, AWildcardServesTheAddressesWithoutBind)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { listen 8001; }\n"
                     "server { listen 127.0.0.1:8001; }\n"
                     "server { listen 127.0.0.2:8001 bind; }\n"
                     "server { listen 127.0.0.3:8001; }\n"
                     "server { listen [::]:8001; }\n"),
              HLV_CONF_OK) << t.last();

    ASSERT_EQ(t.cycle->listening.nelts, 3u);

    auto  *ls = hlv_array_elts<hlv_listening_t>(&t.cycle->listening);

    /* bound first, with a table of itself; then the wildcard for the rest */
    EXPECT_EQ(hlv_test_http::str(ls[0].addr_text), "127.0.0.2:8001");
    EXPECT_EQ(static_cast<hlv_http_port_t *>(ls[0].servers)->naddrs, 1u);

    EXPECT_EQ(hlv_test_http::str(ls[1].addr_text), "0.0.0.0:8001");

    auto  *port = static_cast<hlv_http_port_t *>(ls[1].servers);
    auto  *in = static_cast<hlv_http_in_addr_t *>(port->addrs);

    ASSERT_EQ(port->naddrs, 3u);
    EXPECT_EQ(in[0].addr, htonl(0x7f000001));
    EXPECT_EQ(in[0].conf.default_server, t.server(1));
    EXPECT_EQ(in[1].addr, htonl(0x7f000003));
    EXPECT_EQ(in[2].addr, htonl(INADDR_ANY));
    EXPECT_EQ(in[2].conf.default_server, t.server(0));

    /* IPv6 is a port of its own */
    EXPECT_EQ(hlv_test_http::str(ls[2].addr_text), "[::]:8001");
    EXPECT_EQ(ls[2].sockaddr->sa_family, AF_INET6);
    EXPECT_TRUE(ls[2].ipv6only);
}


TEST(HttpListen, OptionsReachTheSocket)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { listen 127.0.0.1:8001 backlog=9 rcvbuf=4k "
                     "sndbuf=8k deferred reuseport fastopen=3 "
                     "so_keepalive=1m::5 proxy_protocol ssl;\n"
                     /* a TLS address wants certificates or this */
                     "ssl_reject_handshake on; }\n"),
              HLV_CONF_OK) << t.last();

    auto  *ls = hlv_array_elts<hlv_listening_t>(&t.cycle->listening);

    EXPECT_EQ(ls[0].backlog, 9);
    EXPECT_EQ(ls[0].rcvbuf, 4096);
    EXPECT_EQ(ls[0].sndbuf, 8192);
    EXPECT_TRUE(ls[0].deferred_accept);
    EXPECT_TRUE(ls[0].reuseport);
    EXPECT_EQ(ls[0].fastopen, 3);
    // "1m::5" sets three values: idle time 60 seconds, an interval left out and kept as 0, and 5
    // probes.
    EXPECT_EQ(ls[0].keepalive, 1u);
    EXPECT_EQ(ls[0].keepidle, 60);
    EXPECT_EQ(ls[0].keepintvl, 0);
    EXPECT_EQ(ls[0].keepcnt, 5);
    // No listen option sets the pool size or the handler; they are filled in for every HTTP
    // socket.
    EXPECT_EQ(ls[0].pool_size, 512u);
    EXPECT_EQ(ls[0].handler, hlv_http_init_connection);

    hlv_http_addr_conf_t  *ac = addr_conf(t, 0, 0);

    EXPECT_TRUE(ac->proxy_protocol);
    EXPECT_TRUE(ac->ssl);
}


TEST(HttpListen, ImplicitAddressDependsOnTheUser)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    auto  *ls = hlv_array_elts<hlv_listening_t>(&t.cycle->listening);

    ASSERT_EQ(t.cycle->listening.nelts, 1u);
    // Ports below 1024 are normally reserved for root, so the address used without a listen
    // directive depends on who runs the test.
    EXPECT_EQ(hlv_test_http::str(ls[0].addr_text),
              getuid() == 0 ? "0.0.0.0:80" : "0.0.0.0:8000");
    EXPECT_EQ(ls[0].backlog, 511);
}


/* a module that registers one handler in each of some phases */

hlv_int_t
test_handler(hlv_http_request_t *r)
{
    (void) r;
    return HLV_DECLINED;
}

// A second function is needed for its distinct address, by which the tests tell the two
// registrations of a phase apart.
hlv_int_t
test_handler2(hlv_http_request_t *r)
{
    (void) r;
    return HLV_DECLINED;
}

// The hook receives only the configuration context, so the phases to use are passed to it through
// this global.
std::vector<hlv_uint_t>  test_phases;

// Registers test_handler before test_handler2 in each listed phase, an order the engine test
// relies on. A refused registration is passed on as an error, which makes load() fail.
hlv_int_t
test_postconfiguration(hlv_conf_t *cf)
{
    for (hlv_uint_t p : test_phases) {
        for (auto h : { test_handler, test_handler2 }) {
            if (hlv_http_add_phase_handler(cf, (hlv_http_phases) p, h)
                != HLV_OK)
            {
                return HLV_ERROR;
            }
        }
    }

    return HLV_OK;
}

hlv_http_module_t  test_module_ctx = {
    .postconfiguration = test_postconfiguration,
};

hlv_module_t  test_module = {
    .ctx = &test_module_ctx,
    .type = HLV_HTTP_MODULE,
};


struct phase_row {
    hlv_http_phase_handler_pt   checker;
    hlv_http_handler_pt         handler;
    hlv_uint_t                  next;

    bool operator==(const phase_row &o) const
    {
        return checker == o.checker && handler == o.handler && next == o.next;
    }
};

// Copies the engine's entries up to the one without a checker, which ends the array. Copying
// starts at entry 0, so an index into the rows is also a valid engine index and can be compared
// with "next".
std::vector<phase_row>
engine(hlv_test_http &t)
{
    std::vector<phase_row>     rows;
    hlv_http_phase_handler_t  *ph = t.cmcf()->phase_engine.handlers;

    for ( /* void */ ; ph->checker; ph++) {
        rows.push_back({ph->checker, ph->handler, ph->next});
    }

    return rows;
}


/*
 * Other modules of the table may register handlers of their own, so the
 * layout is checked around the test module's entries.
 */
TEST(HttpPhaseEngine, LastRegisteredRunsFirstAndNextSkipsThePhase)
{
    hlv_test_http  t;

    test_phases = { HLV_HTTP_POST_READ_PHASE, HLV_HTTP_REWRITE_PHASE,
                    HLV_HTTP_ACCESS_PHASE, HLV_HTTP_CONTENT_PHASE };
    ASSERT_EQ(t.add(&test_module, "test_module"), HLV_OK);
    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    std::vector<phase_row>  rows = engine(t);
    hlv_uint_t              n = rows.size();

    // Returns n, one past the last row, when no entry has the checker; the "from" argument allows
    // a search for a second occurrence.
    auto find = [&](hlv_http_phase_handler_pt checker, hlv_uint_t from = 0) {
        for (hlv_uint_t i = from; i < n; i++) {
            if (rows[i].checker == checker) {
                return i;
            }
        }
        return n;
    };

    hlv_uint_t  fc = find(hlv_http_core_find_config_phase);
    hlv_uint_t  pr = find(hlv_http_core_post_rewrite_phase);
    hlv_uint_t  pa = find(hlv_http_core_post_access_phase);

    ASSERT_LT(fc, n);
    EXPECT_EQ(find(hlv_http_core_find_config_phase, fc + 1), n);
    ASSERT_LT(pr, n);
    ASSERT_LT(pa, n);

    EXPECT_EQ(rows[fc].handler, nullptr);
    // After a rewrite the location has to be looked up again, so this entry points back to the
    // find-config one.
    EXPECT_EQ(rows[pr].next, fc);
    EXPECT_EQ(rows[pa].next, pa + 1);
    EXPECT_EQ(t.cmcf()->phase_engine.location_rewrite_index, fc + 1);

    /* each phase's pair: the second registered first, both skipping to
     * where the following phase begins */
    static const struct {
        hlv_http_phase_handler_pt  checker;
    } phases[] = {
        { hlv_http_core_generic_phase },
        { hlv_http_core_rewrite_phase },
        { hlv_http_core_access_phase },
        { hlv_http_core_content_phase },
    };

    // The values follow the order of the phases above. The access pair skips the post-access entry
    // as well, hence pa + 1, and the content pair points at the terminating entry, whose index is
    // n.
    hlv_uint_t  ends[] = { t.cmcf()->phase_engine.server_rewrite_index, pr,
                           pa + 1, n };

    for (hlv_uint_t p = 0; p < 4; p++) {
        hlv_uint_t  i;

        // The generic and rewrite checkers can serve more than one phase, but the test module
        // registered in just one phase of each kind, so handler and checker together name a single
        // row.
        for (i = 0; i < n; i++) {
            if (rows[i].handler == test_handler2
                && rows[i].checker == phases[p].checker)
            {
                break;
            }
        }

        // Keeps the partner row, read next, within the vector.
        ASSERT_LT(i + 1, n) << p;
        EXPECT_EQ(rows[i + 1].handler, test_handler) << p;
        EXPECT_EQ(rows[i + 1].checker, phases[p].checker) << p;
        EXPECT_EQ(rows[i].next, ends[p]) << p;
        EXPECT_EQ(rows[i + 1].next, ends[p]) << p;
    }
}


TEST(HttpPhaseEngine, ThePhasesTheEngineRunsItselfTakeNoHandlers)
{
    for (hlv_uint_t p : { HLV_HTTP_FIND_CONFIG_PHASE,
                          HLV_HTTP_POST_REWRITE_PHASE,
                          HLV_HTTP_POST_ACCESS_PHASE })
    {
        hlv_test_http  t;

        // Each phase gets a fresh fixture, since the load is expected to fail: the refusal passes
        // from the registration through the hook to load().
        test_phases = { p };
        ASSERT_EQ(t.add(&test_module, "test_module"), HLV_OK);
        EXPECT_NE(t.load("server { }\n"), HLV_CONF_OK) << p;
        EXPECT_NE(t.last().find("takes no handlers"), std::string::npos)
            << t.last();
    }
}


TEST(HttpMimeTypes, StarMatchesEveryTypeAlsoBelow)
{
    hlv_test_http  t;
    hlv_conf_t    *cf = &t.cf;

    static hlv_str_t   default_types[] = {
        hlv_string("text/html"), hlv_null_string
    };

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    /* a level with "*" and one below that inherits it */
    hlv_array_t  *keys = (hlv_array_t *) -1, *child_keys = NULL;
    hlv_hash_t    hash{}, child_hash{};

    EXPECT_EQ(hlv_http_merge_types(cf, &child_keys, &child_hash, &keys, &hash,
                                   default_types), HLV_CONF_OK);
    // The child takes over the marker itself, and no table is built for it: the size of 0 is what
    // makes the lookup accept any type.
    EXPECT_EQ(child_keys, (hlv_array_t *) -1);
    EXPECT_EQ(child_hash.size, 0u);

    hlv_http_request_t  *r = t.request(0, "/");

    r->headers_out.content_type = hlv_string("image/png");
    r->headers_out.content_type_len = 9;
    EXPECT_EQ(hlv_http_test_content_type(r, &child_hash), (void *) 4);

    /* without keys anywhere the defaults are taken */
    hlv_array_t  *none = NULL, *none_child = NULL;
    hlv_hash_t    none_hash{}, none_child_hash{};

    EXPECT_EQ(hlv_http_merge_types(cf, &none_child, &none_child_hash, &none,
                                   &none_hash, default_types), HLV_CONF_OK);

    r = t.request(0, "/");
    r->headers_out.content_type = hlv_string("Text/HTML; charset=utf-8");
    // The length of 9 covers "Text/HTML" and leaves the charset out of the lookup, which also
    // ignores case: the default "text/html" is found.
    r->headers_out.content_type_len = 9;
    EXPECT_EQ(hlv_http_test_content_type(r, &none_child_hash), (void *) 4);

    r = t.request(0, "/");
    r->headers_out.content_type = hlv_string("text/plain");
    r->headers_out.content_type_len = 10;
    EXPECT_EQ(hlv_http_test_content_type(r, &none_child_hash), nullptr);

    // A response without a content type matches nothing in a real table.
    r = t.request(0, "/");
    EXPECT_EQ(hlv_http_test_content_type(r, &none_child_hash), nullptr);
}

}  // namespace
