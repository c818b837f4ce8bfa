/*
 * Calls the request-side core functions directly: the location lookup, the step that applies a
 * location's settings to a request, the phase checkers and the sending of a response. A test loads
 * a configuration, makes a request with the fixture and fills in by hand the fields that earlier
 * processing would have set. A checker answers twice, with its return code, where HLV_AGAIN means
 * carry on and HLV_OK means stop for now, and with r->phase_handler, the index to continue from.
 * Two globals connect the tests to their stubs: next_rc is what rc_handler returns, and seen is
 * what the recording filters received, so both need setting or clearing before a call.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_http.h"

#include <string>

namespace {

// The names overlap on purpose, so that most URIs fit several locations and only the search order
// decides. Regexes are tried in the order written, which makes moving a line here a change to the
// expected results.
const char  *lookup_server =
    "server {\n"
    "  location = /x { }\n"
    "  location /x { }\n"
    "  location ~ x$ { }\n"
    "  location / { }\n"
    "  location ^~ /static/ { location ~ \\.png$ { } }\n"
    "  location /static/deep/ { }\n"
    "  location /img/ { location ~ \\.gif$ { } }\n"
    "  location ~* \\.(gif|png)$ { }\n"
    "  location ^~ /short { }\n"
    "  location /shortest/ { }\n"
    "  location = /exact { }\n"
    "  location @named { }\n"
    "}\n";


TEST(HttpFindLocation, ExactPrefixRegexAndTheirOrder)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load(lookup_server), HLV_CONF_OK) << t.last();

    // Only the longest matching prefix decides whether regexes are tried. /static/deep/a.gif
    // passes /static/ with its ^~ but ends in /static/deep/, which has none, so the server's regex
    // wins. For /img/a.png the nested gif regex fails first and the search then falls back to the
    // server's list.
    static const struct {
        const char  *uri;
        hlv_int_t    rc;
        const char  *location;
    } cases[] = {
        /* a prefix with nothing nested that matches ends declined */
        { "/x", HLV_OK, "=/x" },               /* exact ends the search */
        { "/ax", HLV_OK, "~x$" },
        { "/xx", HLV_OK, "~x$" },               /* the regex beats /x */
        { "/x/", HLV_DECLINED, "/x" },
        { "/xy", HLV_DECLINED, "/x" },
        { "/other", HLV_DECLINED, "/" },
        { "/static/a.gif", HLV_DECLINED, "/static/" },     /* ^~ stops regexes */
        { "/static/a.png", HLV_OK, "~\\.png$" },        /* nested ones run */
        { "/static/deep/a.gif", HLV_OK, "~\\.(gif|png)$" },
        { "/img/a.gif", HLV_OK, "~\\.gif$" },   /* innermost regex first */
        { "/img/a.png", HLV_OK, "~\\.(gif|png)$" },
        { "/shortest/a.gif", HLV_OK, "~\\.(gif|png)$" },  /* a shorter ^~ */
        { "/shortx.gif", HLV_DECLINED, "/short" },
        { "/exact", HLV_OK, "=/exact" },
        { "/exactly", HLV_DECLINED, "/" },
        { "/@named", HLV_DECLINED, "/" },          /* never found by a lookup */
    };

    for (const auto &c : cases) {
        hlv_http_request_t  *r = t.request(0, c.uri);

        // The lookup has to come first, as location() reports the configuration it left in the
        // request. Exact names are shown with "=" and regexes with "~", also for "~*"; a "^~"
        // prefix shows as its bare name.
        EXPECT_EQ(hlv_http_core_find_location(r), c.rc) << c.uri;
        EXPECT_EQ(hlv_test_http::location(r), c.location) << c.uri;
    }
}


TEST(HttpFindLocation, AutoRedirectToTheNameWithItsSlash)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server {\n"
                     "  location /dir/ { }\n"
                     "  location /both/ { }\n"
                     "  location = /both { }\n"
                     "  location /plain/ { }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    /* what a backend module does for a location whose name ends in "/" */
    hlv_http_location_tree_node_t  *root = t.server_clcf(0)->static_locations;

    // Only the root of the tree and its left child are visited, so /dir/ has to be one of these
    // two for the first check below to hold. Adding or renaming locations can reshape the tree.
    for (hlv_http_location_tree_node_t *n : { root, root->left }) {
        // A node made for an exact location alone has no inclusive configuration. /plain/ is kept
        // without the flag for comparison.
        if (n->inclusive
            && hlv_test_http::str(n->inclusive->name) != "/plain/")
        {
            // The node holds a flag of its own next to the one in the configuration, and the tree
            // is already built by now, so both are set.
            n->inclusive->auto_redirect = 1;
            n->auto_redirect = 1;
        }
    }

    hlv_http_request_t  *r = t.request(0, "/dir");

    // The URI is the location name less its final slash. HLV_DONE sets this apart from an ordinary
    // match, and the location is selected all the same.
    EXPECT_EQ(hlv_http_core_find_location(r), HLV_DONE);
    EXPECT_EQ(hlv_test_http::location(r), "/dir/");

    r = t.request(0, "/both");
    // An exact location for the name without the slash wins over the redirect.
    EXPECT_EQ(hlv_http_core_find_location(r), HLV_OK);
    EXPECT_EQ(hlv_test_http::location(r), "=/both");

    r = t.request(0, "/plain");
    // The same shape of URI without the flag is no match at all.
    EXPECT_EQ(hlv_http_core_find_location(r), HLV_DECLINED);

    r = t.request(0, "/dir/a");
    EXPECT_EQ(hlv_http_core_find_location(r), HLV_DECLINED);
    EXPECT_EQ(hlv_test_http::location(r), "/dir/");
}


TEST(HttpFindLocation, RegexCapturesAreKeptForTheRequest)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server {\n"
                     "  location ~ ^/u/(?<user>[a-z]+)/(.*)$ { }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    hlv_http_request_t  *r = t.request(0, "/u/bob/file");

    ASSERT_EQ(hlv_http_core_find_location(r), HLV_OK);
    // Three pairs of start and end offsets: the whole match and two groups. For /u/bob/file they
    // are 0-11, 3-6 and 7-11, so the second group, at entries 4 and 5, is "file".
    EXPECT_EQ(r->ncaptures, 6u);
    EXPECT_EQ(std::string((char *) r->captures_data + r->captures[4],
                          r->captures[5] - r->captures[4]), "file");

    hlv_str_t  name = hlv_string("user");
    hlv_int_t  index = -1;
    auto      *v = hlv_array_elts<hlv_http_variable_t>(&t.cmcf()->variables);

    // A named group is registered as a variable, and its position in this array is also its index
    // in r->variables.
    for (hlv_uint_t i = 0; i < t.cmcf()->variables.nelts; i++) {
        if (hlv_test_http::str(v[i].name) == hlv_test_http::str(name)) {
            index = i;
        }
    }

    // Stops here if the name was not found, before -1 is used as an index.
    ASSERT_GE(index, 0);
    EXPECT_TRUE(r->variables[index].valid);
    // The length is passed along because a variable's data need not end in a null byte.
    EXPECT_EQ(std::string((char *) r->variables[index].data,
                          r->variables[index].len), "bob");

    /* a URI the regex does not take */
    r = t.request(0, "/v/bob/file");
    EXPECT_EQ(hlv_http_core_find_location(r), HLV_DECLINED);
}


TEST(HttpUpdateLocation, LimitExceptSwitchesTheConfiguration)
{
    hlv_test_http  t;

    // The limit_except block has a configuration of its own, used for methods it does not list.
    // Listing GET lets HEAD through as well.
    ASSERT_EQ(t.load("server {\n"
                     "  location / { limit_except GET { } }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    static const struct {
        hlv_uint_t  method;
        bool        limited;
    } cases[] = {
        { HLV_HTTP_GET, false },
        { HLV_HTTP_HEAD, false },
        { HLV_HTTP_POST, true },
        { HLV_HTTP_DELETE, true },
    };

    for (const auto &c : cases) {
        hlv_http_request_t  *r = t.request(0, "/a");

        r->method = c.method;
        // The lookup selects the location and the update may then swap in the block's
        // configuration according to r->method, so the method is set before both calls and the
        // result is read after them.
        hlv_http_core_find_location(r);
        hlv_http_update_location_config(r);

        EXPECT_EQ((bool) hlv_http_core_loc_conf(r)->lmt_excpt, c.limited)
            << c.method;
    }
}


TEST(HttpUpdateLocation, KeepaliveIsDroppedByTheLocationsLimits)
{
    // The request limit is reached when the count equals it: with a limit of 3, a connection at 2
    // stays open and one at 3 does not. The old browser loses keepalive by default, but only for
    // POST, and "none" lifts that.
    static const struct {
        const char  *conf;
        hlv_uint_t   requests;
        bool         msie6;
        hlv_uint_t   method;
        bool         keepalive;
    } cases[] = {
        { "", 0, false, HLV_HTTP_GET, true },
        { "keepalive_timeout 0;", 0, false, HLV_HTTP_GET, false },
        { "keepalive_requests 3;", 2, false, HLV_HTTP_GET, true },
        { "keepalive_requests 3;", 3, false, HLV_HTTP_GET, false },
        { "", 0, true, HLV_HTTP_POST, false },
        { "", 0, true, HLV_HTTP_GET, true },
        { "keepalive_disable none;", 0, true, HLV_HTTP_POST, true },
    };

    for (const auto &c : cases) {
        // A new fixture per case, since each one needs a different configuration loaded.
        hlv_test_http  t;

        ASSERT_EQ(t.load(std::string("server { ") + c.conf + " }\n"),
                  HLV_CONF_OK) << t.last();

        hlv_http_request_t  *r = t.request(0, "/");

        // Starts out on, so that a cleared flag afterwards can only be the work of the update.
        r->keepalive = 1;
        r->connection->requests = c.requests;
        // A connection that starts now cannot run into the default keepalive_time of one hour,
        // which would clear the flag for another reason.
        r->connection->start_time = hlv_current_msec;
        r->headers_in.msie6 = c.msie6;
        r->headers_in.browser_known = 1;   /* as if its User-Agent said so */
        r->method = c.method;

        // No lookup is needed before this, because the directives stand at server level.
        hlv_http_update_location_config(r);

        EXPECT_EQ((bool) r->keepalive, c.keepalive) << c.conf << " "
                                                    << c.requests;
    }
}


TEST(HttpUpdateLocation, TheLocationsHandlerAndBodyOptionsAreTaken)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server {\n"
                     "  location /f { client_body_in_file_only clean;\n"
                     "                client_body_in_single_buffer on; }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    hlv_http_request_t  *r = t.request(0, "/f");

    hlv_http_core_find_location(r);

    auto handler = [](hlv_http_request_t *) -> hlv_int_t { return HLV_OK; };

    // Sets the handler in the loaded configuration by hand, after the lookup has selected it and
    // before the update copies it to the request. The lambda captures nothing, so it converts to a
    // plain function pointer.
    hlv_http_core_loc_conf(r)->handler = handler;
    hlv_http_update_location_config(r);

    EXPECT_EQ(r->content_handler, (hlv_http_handler_pt) handler);
    // The single value "clean" turns on all three file flags.
    EXPECT_TRUE(r->request_body_in_file_only);
    EXPECT_TRUE(r->request_body_in_persistent_file);
    EXPECT_TRUE(r->request_body_in_clean_file);
    EXPECT_TRUE(r->request_body_in_single_buf);
    EXPECT_EQ(r->request_body_file_log_level, (unsigned) HLV_LOG_NOTICE);
    // tcp_nopush is off by default, and the update passes that on to the connection.
    EXPECT_EQ(r->connection->tcp_nopush, (unsigned) HLV_TCP_NOPUSH_DISABLED);
}


/*
 * The checkers on a small engine of their own. Only the results that go
 * on or suspend are driven here: the ones that finalize the request need
 * a real connection and are covered end to end.
 */

hlv_int_t  next_rc;

// Plays the part of a module's phase handler. next_rc keeps its value between tests, so set it
// before every checker call that gets this far.
hlv_int_t
rc_handler(hlv_http_request_t *r)
{
    (void) r;
    return next_rc;
}


TEST(HttpCheckers, GenericRewriteAndAccessResults)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    // The same code means different things in the two columns: a handler returning HLV_AGAIN wants
    // to wait, a checker returning it wants the next step run. From index 3, HLV_OK in the generic
    // phase jumps to 7, the next phase, and HLV_DECLINED moves to 4. A waiting handler leaves 3 in
    // place so that it is called again. In the access phase HLV_OK moves on by one only, since by
    // default the remaining handlers have to agree too.
    static const struct {
        hlv_http_phase_handler_pt  checker;
        hlv_int_t                  rc;
        hlv_int_t                  result;
        hlv_int_t                  phase_handler;   /* after the call */
    } cases[] = {
        { hlv_http_core_generic_phase, HLV_OK, HLV_AGAIN, 7 },
        { hlv_http_core_generic_phase, HLV_DECLINED, HLV_AGAIN, 4 },
        { hlv_http_core_generic_phase, HLV_AGAIN, HLV_OK, 3 },
        { hlv_http_core_generic_phase, HLV_DONE, HLV_OK, 3 },
        { hlv_http_core_rewrite_phase, HLV_DECLINED, HLV_AGAIN, 4 },
        { hlv_http_core_rewrite_phase, HLV_DONE, HLV_OK, 3 },
        { hlv_http_core_access_phase, HLV_DECLINED, HLV_AGAIN, 4 },
        { hlv_http_core_access_phase, HLV_OK, HLV_AGAIN, 4 },
    };

    for (const auto &c : cases) {
        hlv_http_request_t        *r = t.request(0, "/");
        hlv_http_phase_handler_t   ph = { c.checker, rc_handler, 7 };

        // Reset for each case, as the checker changes it.
        r->phase_handler = 3;
        next_rc = c.rc;

        EXPECT_EQ(c.checker(r, &ph), c.result) << c.rc;
        EXPECT_EQ(r->phase_handler, c.phase_handler) << c.rc;
    }
}


TEST(HttpCheckers, SatisfyAnyKeepsTheFirst401AndGrantsOnOk)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { satisfy any; }\n"), HLV_CONF_OK) << t.last();

    hlv_http_request_t        *r = t.request(0, "/");
    hlv_http_phase_handler_t   ph = { hlv_http_core_access_phase, rc_handler,
                                      9 };

    r->phase_handler = 5;

    // With "satisfy any" a refusal is not final. It is noted in access_code and the next handler
    // gets its turn, so two refusals move the index from 5 to 7. The later 403 does not replace
    // the 401.
    next_rc = HLV_HTTP_UNAUTHORIZED;
    EXPECT_EQ(hlv_http_core_access_phase(r, &ph), HLV_AGAIN);
    next_rc = HLV_HTTP_FORBIDDEN;
    EXPECT_EQ(hlv_http_core_access_phase(r, &ph), HLV_AGAIN);
    EXPECT_EQ(r->access_code, (hlv_uint_t) HLV_HTTP_UNAUTHORIZED);
    EXPECT_EQ(r->phase_handler, 7);

    hlv_table_elt_t  *auth = hlv_test_http::add_header(
                                 r, &r->headers_out.headers,
                                 "WWW-Authenticate", "Basic");

    // Stands for the challenge left behind by the handler that answered 401.
    r->headers_out.www_authenticate = auth;

    next_rc = HLV_OK;
    // One grant is enough: the noted refusal is cleared, the rest of the phase is skipped by
    // jumping to 9, and the challenge is dropped by zeroing its hash, with the entry left in the
    // list.
    EXPECT_EQ(hlv_http_core_access_phase(r, &ph), HLV_AGAIN);
    EXPECT_EQ(r->access_code, 0u);
    EXPECT_EQ(r->phase_handler, 9);
    EXPECT_EQ(auth->hash, 0u);

    /* a subrequest never runs access handlers */
    hlv_http_request_t  *sr = t.request(0, "/");

    // Pointing main at another request is what makes this a subrequest. The 403 in next_rc would
    // show if the handler were called after all.
    sr->main = r;
    sr->phase_handler = 5;
    next_rc = HLV_HTTP_FORBIDDEN;
    EXPECT_EQ(hlv_http_core_access_phase(sr, &ph), HLV_AGAIN);
    EXPECT_EQ(sr->phase_handler, 9);
}


TEST(HttpCheckers, TenUriChangesGoBackToFindConfig)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    hlv_http_request_t        *r = t.request(0, "/loop");
    // There is no handler, because this checker does its work alone; 2 is the index it returns to.
    hlv_http_phase_handler_t   ph = { hlv_http_core_post_rewrite_phase, NULL,
                                      2 };

    /* a request starts with a budget of 11: ten changes go back to find
     * config with the server's location configuration */
    r->uri_changes = 11;

    // Every pass uses up one change, taking the counter from 11 to 1, and the loop ends before the
    // budget runs out.
    for (int served = 0; served < 10; served++) {
        r->uri_changed = 1;
        r->phase_handler = 5;
        // Cleared so that the check below proves the checker put the server's configuration back.
        // A new lookup must not start from the previous location.
        r->loc_conf = NULL;

        ASSERT_EQ(hlv_http_core_post_rewrite_phase(r, &ph), HLV_AGAIN);
        EXPECT_EQ(r->phase_handler, 2);
        EXPECT_EQ(r->loc_conf, t.server(0)->ctx->loc_conf);
    }

    EXPECT_EQ(r->uri_changes, 1u);

    /* an unchanged URI just goes on */
    r->uri_changed = 0;
    // Without a change the index goes from 5 to 6, and the jump target 2 plays no part.
    r->phase_handler = 5;
    EXPECT_EQ(hlv_http_core_post_rewrite_phase(r, &ph), HLV_AGAIN);
    EXPECT_EQ(r->phase_handler, 6);
}


TEST(HttpCheckers, FindConfigLetsInternalRequestsAndUnlimitedBodiesOn)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server {\n"
                     "  client_max_body_size 10;\n"
                     "  location /in { internal; }\n"
                     "  location /any { client_max_body_size 0; }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    hlv_http_phase_handler_t   ph = { hlv_http_core_find_config_phase, NULL,
                                      0 };
    hlv_http_request_t        *r = t.request(0, "/in/x");

    // The location is marked internal, so a request without this flag would not be let on.
    r->internal = 1;
    r->phase_handler = 1;
    // Leftovers from an earlier pass, as after a rewrite. The checker has to clear both, or the
    // old handler would serve the new location.
    r->content_handler = rc_handler;
    r->uri_changed = 1;
    EXPECT_EQ(hlv_http_core_find_config_phase(r, &ph), HLV_AGAIN);
    EXPECT_EQ(r->phase_handler, 2);
    EXPECT_EQ(hlv_test_http::location(r), "/in");
    EXPECT_EQ(r->content_handler, nullptr);
    EXPECT_EQ(r->uri_changed, 0u);

    r = t.request(0, "/any/big");
    // Far above the server's limit of 10, but 0 in the location switches the check off.
    r->headers_in.content_length_n = 1000000;
    r->phase_handler = 1;
    EXPECT_EQ(hlv_http_core_find_config_phase(r, &ph), HLV_AGAIN);

    r = t.request(0, "/small");
    // Exactly the limit still passes; no location matches, so the server's own value applies.
    r->headers_in.content_length_n = 10;
    r->phase_handler = 1;
    EXPECT_EQ(hlv_http_core_find_config_phase(r, &ph), HLV_AGAIN);
}


/* the top of the filter chains, recording what reaches them */
struct sent {
    int          headers = 0;
    hlv_uint_t   status = 0;
    std::string  type;
    // Starts at -2 so that a length never recorded cannot pass for the 0 of an empty response.
    off_t        length = -2;
    std::string  body;
    bool         last_buf = false;
};

// Shared by the recording filters and the test. It accumulates until cleared, so a test that sends
// several responses resets it in between.
sent  seen;

hlv_int_t
record_header(hlv_http_request_t *r)
{
    seen.headers++;
    seen.status = r->headers_out.status;
    seen.type = hlv_test_http::str(r->headers_out.content_type);
    seen.length = r->headers_out.content_length_n;
    // No real filter runs behind this one, so the mark that the header has gone out is made here.
    r->header_sent = 1;
    return HLV_OK;
}

hlv_int_t
record_body(hlv_http_request_t *r, hlv_chain_t *in)
{
    (void) r;

    // Text from several buffers or calls is joined in order, while last_buf reflects just the
    // latest buffer.
    for ( /* void */ ; in; in = in->next) {
        seen.body.append((char *) in->buf->pos, in->buf->last - in->buf->pos);
        seen.last_buf = in->buf->last_buf;
    }

    return HLV_OK;
}


// Swaps the recorders in for as long as the object lives. The members save the current chain heads
// before the constructor's body overwrites them, and the destructor puts them back, also when an
// ASSERT leaves the test early.
struct filters {
    hlv_http_output_header_filter_pt  header = hlv_http_top_header_filter;
    hlv_http_output_body_filter_pt    body = hlv_http_top_body_filter;

    filters()
    {
        hlv_http_top_header_filter = record_header;
        hlv_http_top_body_filter = record_body;
        seen = {};
    }

    ~filters()
    {
        hlv_http_top_header_filter = header;
        hlv_http_top_body_filter = body;
    }
};


TEST(HttpSendResponse, RedirectsOnlySetLocationBodiesGoOut)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    /* after the load, which sets the chains up */
    filters  f;

    // Zeroed, so it has no compiled script and its value is used as plain text.
    hlv_http_complex_value_t  cv{};

    cv.value = hlv_string("/a");

    hlv_http_request_t  *r = t.request(0, "/x");

    /* no body to read: the test has no connection to read it from */
    r->discard_body = 1;

    hlv_table_elt_t  *old = hlv_test_http::add_header(
                                r, &r->headers_out.headers, "Location", "/b");

    // An earlier Location, there to show that it is replaced and not sent twice.
    r->headers_out.location = old;
    hlv_http_core_find_location(r);

    // For a redirect the value becomes the Location header. Nothing is sent yet: the status is
    // returned for the caller to act on, and the header count stays at 0.
    EXPECT_EQ(hlv_http_send_response(r, HLV_HTTP_MOVED_TEMPORARILY, NULL, &cv),
              HLV_HTTP_MOVED_TEMPORARILY);
    ASSERT_NE(r->headers_out.location, nullptr);
    EXPECT_NE(r->headers_out.location, old);
    EXPECT_EQ(old->hash, 0u);
    EXPECT_EQ(hlv_test_http::str(r->headers_out.location->key), "Location");
    EXPECT_EQ(hlv_test_http::str(r->headers_out.location->value), "/a");
    EXPECT_EQ(seen.headers, 0);

    /* a body with the URI's type */
    cv.value = hlv_string("hello");
    r = t.request(0, "/x.html");
    r->discard_body = 1;
    hlv_http_core_find_location(r);

    // With no type given it is found from the URI's extension, html here, using the configuration
    // the lookup selected.
    EXPECT_EQ(hlv_http_send_response(r, HLV_HTTP_OK, NULL, &cv), HLV_OK);
    EXPECT_EQ(seen.headers, 1);
    EXPECT_EQ(seen.status, (hlv_uint_t) HLV_HTTP_OK);
    EXPECT_EQ(seen.type, "text/html");
    EXPECT_EQ(seen.length, 5);
    EXPECT_EQ(seen.body, "hello");
    EXPECT_TRUE(seen.last_buf);

    /* a given type; a subrequest with nothing to say sends the header only */
    seen = {};
    // The filters object clears the record only once, when it is made, hence the reset by hand
    // just before.
    hlv_str_t  type = hlv_string("text/x");

    cv.value = hlv_string("");
    hlv_http_request_t  *sr = t.request(0, "/x.html");

    // The previous request serves as the main one, which turns this one into a subrequest.
    sr->main = r;
    hlv_http_core_find_location(sr);

    EXPECT_EQ(hlv_http_send_response(sr, HLV_HTTP_OK, &type, &cv), HLV_OK);
    EXPECT_EQ(seen.headers, 1);
    EXPECT_EQ(seen.type, "text/x");
    EXPECT_EQ(seen.length, 0);
    // The body and the flag still have their reset values, because no body was passed on.
    EXPECT_EQ(seen.body, "");
    EXPECT_FALSE(seen.last_buf);
}

}  // namespace
