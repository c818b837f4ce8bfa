/*
 * Loads small configurations through the hlv_test_http fixture and checks the core configuration
 * structures that result, without running a request through the phases. Location settings are
 * reached through clcf_for(), which performs the real location lookup on a made-up request, while
 * server and main settings come from the fixture's server() and cmcf(). A test builds its own
 * fixture and asserts that the load succeeded before it reads anything, since the pointers it
 * follows exist only after a good load. Error pages are first copied into plain page values, so
 * that whole lists can be compared and printed.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_http.h"

#include <string>
#include <vector>

namespace {

/* the core location configuration a URI ends in on server 0 */
hlv_http_core_loc_conf_t *
clcf_for(hlv_test_http &t, const std::string &uri)
{
    hlv_http_request_t  *r = t.request(0, uri);

    // The return code is ignored: a plain prefix match reports HLV_DECLINED although the location
    // has been chosen and stored in the request.
    hlv_http_core_find_location(r);

    return hlv_http_core_loc_conf(r);
}


TEST(HttpCoreConf, DefaultsWhereNothingIsSet)
{
    hlv_test_http  t;

    // Neither the server nor the location sets a directive, so the values below are what merging
    // leaves when no level has a say.
    ASSERT_EQ(t.load("server { location /l { } }\n"), HLV_CONF_OK)
        << t.last();

    hlv_http_core_loc_conf_t  *c = clcf_for(t, "/l");

    // The default root is a relative name, stored already joined to the prefix.
    EXPECT_EQ(hlv_test_http::str(c->root), t.prefix + "html");
    EXPECT_EQ(c->alias, 0u);
    EXPECT_EQ(hlv_test_http::str(c->default_type), "text/plain");
    EXPECT_EQ(c->client_max_body_size, 1024 * 1024);
    EXPECT_EQ(c->client_body_buffer_size, 2 * hlv_pagesize);
    EXPECT_EQ(c->subrequest_output_buffer_size, hlv_pagesize);
    EXPECT_EQ(c->sendfile_max_chunk, 2u * 1024 * 1024);
    EXPECT_EQ(c->directio, HLV_OPEN_FILE_DIRECTIO_OFF);
    EXPECT_EQ(c->directio_alignment, 512);
    EXPECT_EQ(c->postpone_output, 1460u);
    // The keepalive times are in milliseconds (75000 is 75 seconds), but keepalive_header is in
    // whole seconds. Mixing the two units up would be off by a factor of 1000.
    EXPECT_EQ(c->keepalive_time, 3600000u);
    EXPECT_EQ(c->keepalive_timeout, 75000u);
    EXPECT_EQ(c->keepalive_header, 0);
    EXPECT_EQ(c->keepalive_requests, 1000u);
    // Masks are compared whole. The low bit is part of the stored value once a mask has been set,
    // so an expected value without it would not match.
    EXPECT_EQ(c->keepalive_disable,
              (hlv_uint_t) (1 /* the "set" bit */
                            |HLV_HTTP_KEEPALIVE_DISABLE_MSIE6));
    EXPECT_EQ(c->lingering_close, (hlv_uint_t) HLV_HTTP_LINGERING_ON);
    EXPECT_EQ(c->lingering_time, 30000u);
    EXPECT_EQ(c->lingering_timeout, 5000u);
    EXPECT_EQ(c->resolver_timeout, 30000u);
    EXPECT_EQ(c->max_ranges, (hlv_uint_t) HLV_MAX_INT32_VALUE);
    EXPECT_EQ(c->if_modified_since, (hlv_uint_t) HLV_HTTP_IMS_EXACT);
    EXPECT_EQ(c->server_tokens, (hlv_uint_t) HLV_HTTP_SERVER_TOKENS_ON);
    EXPECT_EQ(c->gzip_http_version, (hlv_uint_t) HLV_HTTP_VERSION_11);
    EXPECT_EQ(c->gzip_proxied,
              (hlv_uint_t) (1|HLV_HTTP_GZIP_PROXIED_OFF));
    EXPECT_EQ(c->gzip_disable_msie6, 0u);
    EXPECT_EQ(c->open_file_cache, nullptr);
    EXPECT_EQ(c->open_file_cache_valid, 60);
    EXPECT_EQ(c->open_file_cache_min_uses, 1u);
    EXPECT_EQ(c->limit_rate, nullptr);
    EXPECT_EQ(c->error_pages, nullptr);
    // Compared by address: with no error_log directive the location shares the cycle's own log
    // object.
    EXPECT_EQ(c->error_log, &t.cycle->new_log);

    // An ASSERT, because the next checks go through this pointer.
    ASSERT_NE(c->client_body_temp_path, nullptr);
    EXPECT_EQ(hlv_test_http::str(c->client_body_temp_path->name),
              t.prefix + "client_body_temp");
    EXPECT_EQ(c->client_body_temp_path->len, 0u);

    /* the flags: on ones, then off ones */
    EXPECT_EQ(std::vector<hlv_flag_t>({ c->tcp_nodelay, c->absolute_redirect,
                                        c->port_in_redirect, c->msie_padding,
                                        c->log_not_found,
                                        c->chunked_transfer_encoding,
                                        c->etag }),
              std::vector<hlv_flag_t>(7, 1));
    EXPECT_EQ(std::vector<hlv_flag_t>({ c->sendfile, c->tcp_nopush,
                                        c->internal,
                                        c->client_body_in_single_buffer,
                                        c->reset_timedout_connection,
                                        c->server_name_in_redirect,
                                        c->msie_refresh, c->log_subrequest,
                                        c->recursive_error_pages,
                                        c->open_file_cache_errors,
                                        c->open_file_cache_events,
                                        c->gzip_vary }),
              std::vector<hlv_flag_t>(12, 0));

    hlv_http_core_srv_conf_t  *s = t.server(0);

    EXPECT_EQ(s->connection_pool_size, 512u);
    EXPECT_EQ(s->request_pool_size, 4096u);
    EXPECT_EQ(s->client_header_buffer_size, 1024u);
    EXPECT_EQ(s->client_header_timeout, 60000u);
    EXPECT_EQ(s->large_client_header_buffers.num, 4);
    EXPECT_EQ(s->large_client_header_buffers.size, 8192u);
    EXPECT_EQ(s->ignore_invalid_headers, 1);
    EXPECT_EQ(s->merge_slashes, 1);
    EXPECT_EQ(s->underscores_in_headers, 0);
    EXPECT_EQ(hlv_test_http::str(s->server_name), "");

    hlv_http_core_main_conf_t  *m = t.cmcf();

    EXPECT_EQ(m->server_names_hash_max_size, 512u);
    // Bucket sizes depend on the cache line of the machine running the test, so no fixed number is
    // expected here. For the variables hash only a multiple of the line and a minimum of 64 are
    // required: with 128-byte lines, 128 passes and 64 does not.
    EXPECT_EQ(m->server_names_hash_bucket_size, hlv_cacheline_size);
    EXPECT_EQ(m->variables_hash_max_size, 1024u);
    EXPECT_EQ(m->variables_hash_bucket_size % hlv_cacheline_size, 0u);
    EXPECT_GE(m->variables_hash_bucket_size, 64u);
}


TEST(HttpCoreConf, InheritedDownwardsAndOverriddenBelow)
{
    hlv_test_http  t;

    // The directives ahead of the first server block are the ones to be inherited. 65 is chosen to
    // need rounding: with 64-byte cache lines the bucket size becomes 128.
    ASSERT_EQ(t.load("keepalive_timeout 10s 7s;\n"
                     "directio 4m;\n"
                     "gzip_disable msie6;\n"
                     "large_client_header_buffers 2 2k;\n"
                     "server_names_hash_bucket_size 65;\n"
                     "server {\n"
                     "  location /in { }\n"
                     "  location /own { keepalive_timeout 0; directio off; }\n"
                     "  location /rx { location ~ x { } }\n"
                     "}\n"
                     "server { large_client_header_buffers 3 1k; }\n"),
              HLV_CONF_OK) << t.last();

    // In /own the single argument 0 replaces the timeout but not the header value, which still
    // arrives as 7, so the two arguments are merged apart. "directio off" is a stored value of its
    // own, not an unset one, and therefore stops the inherited 4m.
    static const struct {
        const char  *uri;
        hlv_msec_t   timeout;
        time_t       header;
        off_t        directio;
    } cases[] = {
        { "/in", 10000, 7, 4 * 1024 * 1024 },
        { "/rx/x", 10000, 7, 4 * 1024 * 1024 },   /* nested regex too */
        { "/own", 0, 7, HLV_OPEN_FILE_DIRECTIO_OFF },
    };

    for (const auto &c : cases) {
        hlv_http_core_loc_conf_t  *clcf = clcf_for(t, c.uri);

        EXPECT_EQ(clcf->keepalive_timeout, c.timeout) << c.uri;
        EXPECT_EQ(clcf->keepalive_header, c.header) << c.uri;
        EXPECT_EQ(clcf->directio, c.directio) << c.uri;
        EXPECT_EQ(clcf->gzip_disable_msie6, 1u) << c.uri;
    }

    /* the pair is inherited whole, not number and size apart */
    EXPECT_EQ(t.server(0)->large_client_header_buffers.num, 2);
    // Server 0 has no directive and takes 2 buffers of 2k from above, while server 1 uses its own
    // 3 of 1k.
    EXPECT_EQ(t.server(0)->large_client_header_buffers.size, 2048u);
    EXPECT_EQ(t.server(1)->large_client_header_buffers.num, 3);
    EXPECT_EQ(t.server(1)->large_client_header_buffers.size, 1024u);

    /* bucket sizes are rounded up to whole cache lines */
    EXPECT_EQ(t.cmcf()->server_names_hash_bucket_size,
              hlv_align(65, hlv_cacheline_size));
}


// One error_page entry with its strings copied out, so expected lists can be written as literals.
struct page {
    hlv_int_t    status;
    hlv_int_t    overwrite;
    std::string  value;
    std::string  args;

    // EXPECT_EQ on vectors of pages needs this; the defaulted form compares all four fields,
    // including ones added later.
    bool operator==(const page &) const = default;
};


// Found by the test framework when a comparison fails. The entry for 500 prints as "500 =-1
// /50x.html ?from=http".
std::ostream &
operator<<(std::ostream &os, const page &p)
{
    return os << p.status << " =" << p.overwrite << " " << p.value << " ?"
              << p.args;
}


std::vector<page>
pages(hlv_http_core_loc_conf_t *clcf)
{
    std::vector<page>  v;

    // No array exists when no level has an error_page, and that reads as an empty list.
    if (clcf->error_pages == NULL) {
        return v;
    }

    auto  *ep = hlv_array_elts<hlv_http_err_page_t>(clcf->error_pages);

    for (hlv_uint_t i = 0; i < clcf->error_pages->nelts; i++) {
        // The text is taken from the complex value as configured, without evaluating it for a
        // request.
        v.push_back({ ep[i].status, ep[i].overwrite,
                      hlv_test_http::str(ep[i].value.value),
                      hlv_test_http::str(ep[i].args) });
    }

    return v;
}


TEST(HttpCoreConf, ErrorPagesAndTheirOverrides)
{
    hlv_test_http  t;

    // The third field records how the code was overridden: "=200" gives 200, a bare "=" gives 0,
    // and no "=" gives -1. 497 is the exception, turning into 400 on its own, while 494 here has
    // an explicit 413. A query string is split off a local URI, but stays in the value of a full
    // URL.
    ASSERT_EQ(t.load("error_page 500 502 /50x.html?from=http;\n"
                     "server {\n"
                     "  location /in { }\n"
                     "  location /own {\n"
                     "    error_page 404 =200 /empty;\n"
                     "    error_page 403 = @fallback;\n"
                     "    error_page 497 /https;\n"
                     "    error_page 494 =413 /big;\n"
                     "    error_page 301 http://example.com/?a=b;\n"
                     "  }\n"
                     "  location @fallback { }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    // One directive with two codes makes two entries with the same target, in the order written.
    EXPECT_EQ(pages(clcf_for(t, "/in")), (std::vector<page>{
        { 500, -1, "/50x.html", "from=http" },
        { 502, -1, "/50x.html", "from=http" } }));

    /* a level's own list replaces the parent's */
    EXPECT_EQ(pages(clcf_for(t, "/own")), (std::vector<page>{
        { 404, 200, "/empty", "" },
        { 403, 0, "@fallback", "" },
        { 497, 400, "/https", "" },
        { 494, 413, "/big", "" },
        { 301, -1, "http://example.com/?a=b", "" } }));
}


TEST(HttpCoreConf, RootAndAliasAsStored)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server {\n"
                     "  root /srv/www/;\n"
                     "  location /fs { root /; }\n"
                     "  location /rel { root data/; }\n"
                     "  location /a { alias /srv/a/; }\n"
                     "  location /in { location /in/deep { } }\n"
                     "  location ~ ^/r/(.*) { alias /srv/r/$1; }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    // A root loses its trailing slash, except when it is "/" alone. For an alias the number is the
    // length of the location name to be replaced, 2 for "/a"; a regex location has no fixed
    // prefix, so it holds the maximum value instead.
    static const struct {
        const char  *uri;
        std::string  root;
        size_t       alias;
        bool         script;
    } cases[] = {
        { "/x", "/srv/www", 0, false },
        { "/fs", "/", 0, false },                    /* not the prefix */
        { "/rel", t.prefix + "data", 0, false },
        { "/a", "/srv/a/", 2, false },                /* keeps its slash */
        { "/in/deep", "/srv/www", 0, false },
        { "/r/x", "/srv/r/$1", HLV_MAX_SIZE_T_VALUE, true },
    };

    for (const auto &c : cases) {
        hlv_http_core_loc_conf_t  *clcf = clcf_for(t, c.uri);

        EXPECT_EQ(hlv_test_http::str(clcf->root), c.root) << c.uri;
        EXPECT_EQ(clcf->alias, c.alias) << c.uri;
        // Compiled lengths exist only where the path has a variable in it, here $1, and must be
        // evaluated per request.
        EXPECT_EQ(clcf->root_lengths != NULL, c.script) << c.uri;
    }
}


TEST(HttpCoreConf, PrimaryServerNameAndCaptureVectorSize)
{
    hlv_test_http  t;

    // The first name in a directive becomes the primary one: a leading dot is dropped, a regex
    // keeps its "~", and $HOSTNAME is replaced by the machine's name.
    ASSERT_EQ(t.load("server { server_name .example.org www.example.org; }\n"
                     "server { server_name ~^(a)(b)$ other; }\n"
                     "server { server_name $HOSTNAME; }\n"),
              HLV_CONF_OK) << t.last();

    EXPECT_EQ(hlv_test_http::str(t.server(0)->server_name), "example.org");
    EXPECT_EQ(hlv_test_http::str(t.server(1)->server_name), "~^(a)(b)$");
    EXPECT_EQ(hlv_test_http::str(t.server(2)->server_name), t.hostname);
    // Set because the regex name has groups.
    EXPECT_TRUE(t.server(1)->captures);

    /* two groups: (2 + 1) x 3 integers */
    EXPECT_EQ(t.cmcf()->ncaptures, 9u);
}

}  // namespace
