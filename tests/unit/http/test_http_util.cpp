/*
 * Exercises HTTP helper functions one by one: extension and content type, ETag, mapping a URI to a
 * file path, the gzip decision, Basic credentials, forwarded addresses, symlink checks, header
 * chains, cleanups and absolute redirects. A test loads a small configuration, builds a request on
 * one of its servers, fills in the header or connection fields the function reads, and compares
 * the result, usually with the rows of a table. Where the answer depends on a location block,
 * hlv_http_core_find_location has to run before the function under test. Several functions keep
 * their answer in the request, so the table rows get a request of their own.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_http.h"

#include <string>

namespace {

// The extension is already set when the request helper returns. It is the text after the last dot
// of the last segment: the slash in "/a.b/c" drops the "b" found before it, and a dot right after
// a slash, as in "/.x", begins a hidden name and not an extension.
TEST(HttpExten, TheLastSegmentsDotThatStartsNoName)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    static const struct {
        const char  *uri;
        const char  *exten;
    } cases[] = {
        { "/a/b.tar.gz", "gz" },
        { "/a.b/c", "" },
        { "/.x", "" },
        { "/a/.x", "" },
        { "/a.X", "X" },
        { "/a.", "" },
        { "/ab", "" },
    };

    for (const auto &c : cases) {
        hlv_http_request_t  *r = t.request(0, c.uri);

        EXPECT_EQ(hlv_test_http::str(r->exten), c.exten) << c.uri;
    }
}


/* the content type the location gives the request's URI */
std::string
content_type(hlv_test_http &t, const std::string &uri)
{
    hlv_http_request_t  *r = t.request(0, uri);

    // The types map and the default type belong to the location, so it has to be known before the
    // type is looked up.
    hlv_http_core_find_location(r);

    EXPECT_EQ(hlv_http_set_content_type(r), HLV_OK) << uri;
    // The separate length has to be set together with the type. Both are equal here because
    // nothing, such as a charset, has been appended to the value.
    EXPECT_EQ(r->headers_out.content_type_len, r->headers_out.content_type.len)
        << uri;

    return hlv_test_http::str(r->headers_out.content_type);
}


// The built-in map knows html, gif and jpg, and the rest falls through to default_type. That is
// text/plain unless the location names another: under /d a css file gets app/d, while a gif is
// still found in the map and keeps image/gif.
TEST(HttpContentType, WithoutTypesAnywhereOnlyTheThreeDefaults)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { location /d { default_type app/d; } }\n"),
              HLV_CONF_OK) << t.last();

    static const struct {
        const char  *uri;
        const char  *type;
    } cases[] = {
        { "/a.html", "text/html" },
        { "/a.gif", "image/gif" },
        { "/a.jpg", "image/jpeg" },
        { "/a.JPG", "image/jpeg" },      /* looked up lowercased */
        { "/a.png", "text/plain" },
        { "/a.htm", "text/plain" },
        { "/noext", "text/plain" },
        { "/d/a.css", "app/d" },
        { "/d/a.gif", "image/gif" },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(content_type(t, c.uri), c.type) << c.uri;
    }

    /* the lowercased copy becomes the request's extension */
    hlv_http_request_t  *r = t.request(0, "/a.GiF");
    // Taken before the lookup, which points exten at its lowercased copy. The bytes it pointed to
    // before must stay as they were, and that can be checked only through this saved pointer.
    u_char              *upper = r->exten.data;

    hlv_http_core_find_location(r);
    ASSERT_EQ(hlv_http_set_content_type(r), HLV_OK);
    EXPECT_EQ(hlv_test_http::str(r->exten), "gif");
    EXPECT_EQ(std::string((char *) upper, 3), "GiF");

    /* a response that has a type keeps it */
    r = t.request(0, "/a.gif");
    r->headers_out.content_type = hlv_string("text/x");
    // The extension gif is in the default map, so image/gif here would mean that the preset type
    // had been overwritten.
    ASSERT_EQ(hlv_http_set_content_type(r), HLV_OK);
    EXPECT_EQ(hlv_test_http::str(r->headers_out.content_type), "text/x");
}


TEST(HttpContentType, TypesBlocksAddUpAndALevelsOwnReplaceTheParents)
{
    hlv_test_http  t;

    // Both blocks of /two claim the extension x, and only the first has y. One location thus shows
    // the collision between two blocks and also that the second block does not discard the first.
    ASSERT_EQ(t.load("types { text/h h; }\n"
                     "server {\n"
                     "  location /two { types { text/a x; a/y y; }\n"
                     "                  types { text/b x; } }\n"
                     "  location /in { }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    static const struct {
        const char  *uri;
        const char  *type;
    } cases[] = {
        { "/in/a.h", "text/h" },         /* inherited from http */
        { "/in/a.html", "text/plain" },  /* the defaults are not added */
        { "/two/a.x", "text/b" },        /* the later line wins */
        { "/two/a.y", "a/y" },           /* the first block stays */
        { "/two/a.h", "text/plain" },    /* replaced, not merged */
    };

    for (const auto &c : cases) {
        EXPECT_EQ(content_type(t, c.uri), c.type) << c.uri;
    }
}


TEST(HttpEtag, TimeAndLengthInHexOrNothingWhenOff)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { location /off { etag off; } }\n"),
              HLV_CONF_OK) << t.last();

    hlv_http_request_t  *r = t.request(0, "/f");

    hlv_http_core_find_location(r);
    // 4096 is 1000 in hex and 10 is a, which gives 1000-a between the quotes: modification time
    // first, length second.
    r->headers_out.last_modified_time = 4096;
    r->headers_out.content_length_n = 10;

    ASSERT_EQ(hlv_http_set_etag(r), HLV_OK);
    ASSERT_NE(r->headers_out.etag, nullptr);
    EXPECT_EQ(hlv_test_http::str(r->headers_out.etag->value), "\"1000-a\"");
    EXPECT_EQ(hlv_test_http::str(r->headers_out.etag->key), "ETag");
    // A header line with a hash of 0 is left out of the response, so a new one needs a value other
    // than 0 to be sent.
    EXPECT_EQ(r->headers_out.etag->hash, 1u);
    EXPECT_EQ(r->headers_out.headers.part.nelts, 1u);

    /* the widest values still fit */
    r = t.request(0, "/f");
    hlv_http_core_find_location(r);
    r->headers_out.last_modified_time = HLV_MAX_TIME_T_VALUE;
    // Both values take 16 hex digits, so the buffer has to hold 16 + 1 + 16 characters and the two
    // quotes, 35 in all.
    r->headers_out.content_length_n = HLV_MAX_OFF_T_VALUE;
    ASSERT_EQ(hlv_http_set_etag(r), HLV_OK);
    EXPECT_EQ(hlv_test_http::str(r->headers_out.etag->value),
              "\"7fffffffffffffff-7fffffffffffffff\"");

    r = t.request(0, "/off/f");
    hlv_http_core_find_location(r);
    // Turning ETags off is not an error: the call succeeds and must not even take an element from
    // the header list, since an element left unfilled there would still be walked over when the
    // response is built.
    ASSERT_EQ(hlv_http_set_etag(r), HLV_OK);
    EXPECT_EQ(r->headers_out.etag, nullptr);
    EXPECT_EQ(r->headers_out.headers.part.nelts, 0u);
}


// Weakening puts W/ in front of a value that starts with a quote and leaves one that already
// starts with W/ and a quote. A value of another form cannot be made a valid weak tag, so the
// header is dropped. The bare "W/" row shows that the prefix without the quote is not enough.
TEST(HttpEtag, WeakenedQuotedKeptWeakRemovedOtherwise)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    static const struct {
        const char  *value;
        const char  *weak;      /* null: removed */
    } cases[] = {
        { "\"1000-a\"", "W/\"1000-a\"" },
        { "W/\"1000-a\"", "W/\"1000-a\"" },
        { "1000-a", nullptr },
        { "", nullptr },
        { "W/", nullptr },
    };

    for (const auto &c : cases) {
        hlv_http_request_t  *r = t.request(0, "/");
        hlv_table_elt_t     *etag = hlv_test_http::add_header(
                                        r, &r->headers_out.headers, "ETag",
                                        c.value);

        // The function finds the header through this pointer and not by searching the list, so
        // adding the line to the list would not be enough.
        r->headers_out.etag = etag;
        hlv_http_weak_etag(r);

        if (c.weak) {
            // The same element is kept and its value replaced, so the list still holds one ETag
            // line.
            ASSERT_EQ(r->headers_out.etag, etag) << c.value;
            EXPECT_EQ(hlv_test_http::str(etag->value), c.weak);
            EXPECT_EQ(etag->hash, 1u);

        } else {
            EXPECT_EQ(r->headers_out.etag, nullptr) << c.value;
            // An element cannot be taken out of the list, so removal means two things: the pointer
            // is cleared, and the hash of 0 keeps the line from being sent. With only the pointer
            // cleared the old value would still go out.
            EXPECT_EQ(etag->hash, 0u) << c.value;
        }
    }

    /* no ETag: nothing to do */
    hlv_http_request_t  *r = t.request(0, "/");

    hlv_http_weak_etag(r);
    EXPECT_EQ(r->headers_out.etag, nullptr);
}


// The location with "never" is there to define the named capture vv, without which $vv in the
// alias of /var would be an unknown variable and the configuration would not load. The tests
// request no URI that matches it. The aliases come with and without a final slash on purpose, as
// the mapping treats the two differently.
const char  *mapping_server =
    "server {\n"
    "  root /srv/www/;\n"
    "  location /fsroot/ { root /; }\n"
    "  location /rel/ { root html; }\n"
    "  location /img/ { alias /srv/img/; }\n"
    "  location /pic { alias /srv/pic/; }\n"
    "  location /bare { alias /srv/bare; }\n"
    "  location /var { alias /srv/$vv/; }\n"
    "  location ~ ^/never(?<vv>x)$ { }\n"
    "  location ~ ^/u/(\\w+)/(.*)$ { alias /home/$1/$2; }\n"
    "  location ~ ^/(?<site>s[a-z]+)/ { root /srv/$site; }\n"
    "}\n";


// A root is put in front of the whole URI, while an alias takes the place of the part the location
// matched. The root column is the length of that leading piece in the result: "/srv/www" is 8,
// since the final slash of the configured root is dropped, and "/srv/img/" is 9, since an alias
// keeps its slash.
TEST(HttpMapUriToPath, RootAliasAndTheirVariables)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load(mapping_server), HLV_CONF_OK) << t.last();

    hlv_int_t  vv = -1;
    // A variable's position in this array is also its index in r->variables, which is why the loop
    // looks for the name and keeps the number.
    auto      *v = hlv_array_elts<hlv_http_variable_t>(&t.cmcf()->variables);

    for (hlv_uint_t i = 0; i < t.cmcf()->variables.nelts; i++) {
        if (hlv_test_http::str(v[i].name) == "vv") {
            vv = i;
        }
    }

    // Without this stop a missing variable would leave vv at -1, and the rows below would write in
    // front of the array.
    ASSERT_GE(vv, 0);

    // For /pic/a the alias is followed by what the location did not match, "/a", hence the double
    // slash. When the alias ends in a slash and the location does not, that rest must be empty or
    // begin with a slash. "../etc/passwd" and "x" do neither, so no path is built from them. The
    // alias of /bare has no final slash, so there the rest simply continues the name.
    static const struct {
        const char  *uri;
        const char  *path;      /* null: no file, a 404 */
        size_t       root;
    } cases[] = {
        { "/a/b", "/srv/www/a/b", 8 },
        { "/fsroot/etc/x", "//fsroot/etc/x", 1 },   /* not the prefix */
        { "/img/a.png", "/srv/img/a.png", 9 },
        { "/img/", "/srv/img/", 9 },
        { "/pic", "/srv/pic/", 9 },
        { "/pic/a", "/srv/pic//a", 9 },
        { "/pic../etc/passwd", nullptr, 0 },
        { "/picx", nullptr, 0 },
        { "/bare/a", "/srv/bare/a", 9 },
        { "/bare../a", "/srv/bare../a", 9 },        /* a sibling name */
        { "/var/a", "/srv/v//a", 7 },
        { "/var", "/srv/v/", 7 },
        { "/var../etc", nullptr, 0 },
        { "/u/bob/f.txt", "/home/bob/f.txt", 15 },  /* the alias alone */
        { "/sx/a", "/srv/sx/sx/a", 7 },
    };

    for (const auto &c : cases) {
        hlv_http_request_t  *r = t.request(0, c.uri);
        hlv_str_t            path;
        size_t               root = 0;

        hlv_http_core_find_location(r);

        // No capture has filled vv, so the value is put in by hand. The valid flag makes the
        // lookup take it as it is; without it the variable would be evaluated, and the paths under
        // /var would lack their "v".
        r->variables[vv].len = 1;
        r->variables[vv].data = (u_char *) "v";
        r->variables[vv].valid = 1;

        // The last argument asks for 16 spare bytes, room for a caller to append something, such
        // as the name of an index file, without allocating again.
        u_char  *last = hlv_http_map_uri_to_path(r, &path, &root, 16);

        if (c.path == nullptr) {
            EXPECT_EQ(last, nullptr) << c.uri;
            // Callers tell two null results apart by path.data: with data set there is no such
            // file, with data null the mapping itself failed.
            EXPECT_NE(path.data, nullptr) << c.uri;   /* not a failure */
            continue;
        }

        ASSERT_NE(last, nullptr) << c.uri;
        // The path ends at last and not at path.len, which counts the whole allocation. For
        // "/srv/www/a/b" that is 12 characters, the NUL and the 16 spare bytes, at least 29.
        EXPECT_EQ(std::string((char *) path.data, last - path.data), c.path)
            << c.uri;
        EXPECT_EQ(*last, '\0') << c.uri;
        EXPECT_EQ(root, c.root) << c.uri;

        /* the reserved bytes stay after the NUL */
        EXPECT_GE(path.data + path.len, last + 1 + 16) << c.uri;
    }

    /* a relative root is under the prefix */
    hlv_http_request_t  *r = t.request(0, "/rel/x");
    hlv_str_t            path;
    size_t               root;

    hlv_http_core_find_location(r);
    u_char  *last = hlv_http_map_uri_to_path(r, &path, &root, 0);

    ASSERT_NE(last, nullptr);
    // A relative root is joined to the prefix when the configuration is loaded, so "html" must not
    // be left to depend on the working directory.
    EXPECT_EQ(std::string((char *) path.data, last - path.data),
              t.prefix + "html/rel/x");
}


TEST(HttpMapUriToPath, RegexAliasTakesTheUriOnlyWhenAskedAndNeverRewritten)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load(mapping_server), HLV_CONF_OK) << t.last();

    hlv_http_request_t  *r = t.request(0, "/u/bob/f.txt");
    hlv_str_t            path;
    size_t               root;

    hlv_http_core_find_location(r);
    // An alias in a regex location is already the complete path, so the URI is normally left out.
    // With this flag it is appended after all, while root still counts only the evaluated alias,
    // 15 characters.
    r->add_uri_to_alias = 1;

    u_char  *last = hlv_http_map_uri_to_path(r, &path, &root, 0);

    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string((char *) path.data, last - path.data),
              "/home/bob/f.txt/u/bob/f.txt");
    EXPECT_EQ(root, 15u);

    /* an alias where the URI was rewritten: a failure, not a 404 */
    for (const char *uri : { "/img/a", "/u/bob/f.txt" }) {
        r = t.request(0, uri);
        hlv_http_core_find_location(r);
        // Zero says that the URI has changed since the location was chosen. The matched prefix, or
        // the captures of the regex, then belong to the old URI, and cutting the new one by them
        // would give a wrong path.
        r->valid_location = 0;

        // Set to something other than null beforehand, so that a null afterwards can only have
        // been written by the call.
        path.data = (u_char *) "set";
        EXPECT_EQ(hlv_http_map_uri_to_path(r, &path, &root, 0), nullptr)
            << uri;
        EXPECT_EQ(path.data, nullptr) << uri;
        EXPECT_NE(t.last().find("\"alias\" cannot be used in location"),
                  std::string::npos) << t.last();
    }

    /* a root does not care */
    r = t.request(0, "/a");
    hlv_http_core_find_location(r);
    r->valid_location = 0;
    // A root takes the URI whole and cuts nothing off, so it does not matter whether the location
    // still fits.
    EXPECT_NE(hlv_http_map_uri_to_path(r, &path, &root, 0), nullptr);
}


TEST(HttpGzipOk, AcceptEncodingValues)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    // The word gzip must stand alone: at the start or after a comma or space, and followed by a
    // comma, a space, a semicolon or the end. A q value may have up to three decimals and must be
    // above 0 and at most 1. So 0.001 passes, 0.000 is a refusal, and 0.0001 and 1.5 are malformed
    // and refused as well.
    static const struct {
        const char  *value;
        bool         ok;
    } cases[] = {
        { "gzip", true },
        { "gzip, deflate", true },
        { "deflate, gzip", true },
        { "deflate,gzip", true },
        { "GZIP", true },
        { "gzip;q=0.001", true },
        { "gzip ; q=1", true },
        { "gzip;q=1.000", true },
        { "gzip;", true },
        { "gzip;q=0", false },
        { "gzip;q=0.000", false },
        { "gzip;q=1.5", false },
        { "gzip;q=0.0001", false },
        { "gzip;q=", false },
        { "gzip;x=1", false },
        { "gzip;q=2", false },
        { "gzip;q=0.a", false },
        { "xgzip", false },
        { "gzipx", false },
        { "xgzip, gzip", true },         /* a later token counts */
        { "deflate", false },
        { "gzi", false },
        { "", false },
    };

    for (const auto &c : cases) {
        hlv_http_request_t  *r = t.request(0, "/");

        r->headers_in.accept_encoding = hlv_test_http::add_header(
            r, &r->headers_in.headers, "Accept-Encoding", c.value);

        EXPECT_EQ(hlv_http_gzip_ok(r) == HLV_OK, c.ok) << c.value;
        EXPECT_EQ((bool) r->gzip_ok, c.ok) << c.value;
        // The flag is set on a refusal too. It records that the question was answered, and gzip_ok
        // holds the answer, so later users of the request need not parse the header again.
        EXPECT_TRUE(r->gzip_tested) << c.value;
    }

    /* no header, a subrequest */
    hlv_http_request_t  *r = t.request(0, "/");

    EXPECT_EQ(hlv_http_gzip_ok(r), HLV_DECLINED);

    hlv_http_request_t  *sr = t.request(0, "/");

    // A request whose main is another request is a subrequest. It gets a header that would be
    // accepted on a main request, so the refusal can come only from its being a subrequest.
    sr->main = r;
    sr->headers_in.accept_encoding = hlv_test_http::add_header(
        sr, &sr->headers_in.headers, "Accept-Encoding", "gzip");
    EXPECT_EQ(hlv_http_gzip_ok(sr), HLV_DECLINED);
}


TEST(HttpGzipOk, ProxiedVersionAndClientRules)
{
    // A Via header marks a request as proxied, and then gzip_proxied decides. Expires is looked at
    // first: second 1 against a Date of second 2 has expired, second 3 has not, and text that is
    // no date does not count as expired. Next comes Cache-Control, which must contain a directive
    // the setting names. If neither header is there, the response may be compressed unless
    // no_last_modified is set and Last-Modified exists. That is why "auth" lets a request without
    // Authorization through.
    static const struct {
        const char  *conf;
        const char  *via;
        const char  *expires;
        const char  *date;
        const char  *cache_control;
        bool         last_modified;
        bool         auth;
        const char  *user_agent;
        bool         msie6;
        hlv_uint_t   version;
        bool         ok;
    } cases[] = {
        /* without Via the proxied rules do not matter */
        { "", nullptr, nullptr, nullptr, nullptr, false, false, nullptr,
          false, HLV_HTTP_VERSION_11, true },
        { "", "1.1 p", nullptr, nullptr, nullptr, false, false, nullptr,
          false, HLV_HTTP_VERSION_11, false },        /* off by default */
        { "gzip_proxied any;", "1.1 p", nullptr, nullptr, nullptr, false,
          false, nullptr, false, HLV_HTTP_VERSION_11, true },
        { "gzip_proxied auth;", "1.1 p", nullptr, nullptr, nullptr, false,
          true, nullptr, false, HLV_HTTP_VERSION_11, true },
        { "gzip_proxied auth;", "1.1 p", nullptr, nullptr, nullptr, false,
          false, nullptr, false, HLV_HTTP_VERSION_11, true },  /* rule 4 */
        { "gzip_proxied expired;", "1.1 p", "Thu, 01 Jan 1970 00:00:01 GMT",
          "Thu, 01 Jan 1970 00:00:02 GMT", nullptr, false, false, nullptr,
          false, HLV_HTTP_VERSION_11, true },
        { "gzip_proxied expired;", "1.1 p", "Thu, 01 Jan 1970 00:00:03 GMT",
          "Thu, 01 Jan 1970 00:00:02 GMT", nullptr, false, false, nullptr,
          false, HLV_HTTP_VERSION_11, false },
        { "gzip_proxied expired;", "1.1 p", "junk", nullptr, nullptr, false,
          false, nullptr, false, HLV_HTTP_VERSION_11, false },
        { "gzip_proxied no-cache;", "1.1 p", "Thu, 01 Jan 1970 00:00:01 GMT",
          nullptr, nullptr, false, false, nullptr, false, HLV_HTTP_VERSION_11,
          false },                                    /* Expires decides */
        { "gzip_proxied no-cache;", "1.1 p", nullptr, nullptr,
          "max-age=1, no-cache", false, false, nullptr, false,
          HLV_HTTP_VERSION_11, true },
        { "gzip_proxied no-store;", "1.1 p", nullptr, nullptr, "no-cache",
          false, false, nullptr, false, HLV_HTTP_VERSION_11, false },
        { "gzip_proxied private;", "1.1 p", nullptr, nullptr, "private",
          false, false, nullptr, false, HLV_HTTP_VERSION_11, true },
        { "gzip_proxied no_last_modified;", "1.1 p", nullptr, nullptr,
          nullptr, true, false, nullptr, false, HLV_HTTP_VERSION_11, false },
        { "gzip_proxied no_last_modified;", "1.1 p", nullptr, nullptr,
          nullptr, false, false, nullptr, false, HLV_HTTP_VERSION_11, true },
        /* the version, MSIE 6 and the User-Agent expressions */
        { "", nullptr, nullptr, nullptr, nullptr, false, false, nullptr,
          false, HLV_HTTP_VERSION_10, false },
        { "gzip_http_version 1.0;", nullptr, nullptr, nullptr, nullptr, false,
          false, nullptr, false, HLV_HTTP_VERSION_10, true },
        { "gzip_disable msie6;", nullptr, nullptr, nullptr, nullptr, false,
          false, nullptr, true, HLV_HTTP_VERSION_11, false },
        { "", nullptr, nullptr, nullptr, nullptr, false, false, nullptr,
          true, HLV_HTTP_VERSION_11, true },
        { "gzip_disable \"^bad\";", nullptr, nullptr, nullptr, nullptr, false,
          false, "BadBot/1", false, HLV_HTTP_VERSION_11, false },
        { "gzip_disable \"^bad\";", nullptr, nullptr, nullptr, nullptr, false,
          false, "GoodBot/1", false, HLV_HTTP_VERSION_11, true },
    };

    for (const auto &c : cases) {
        // The configuration differs from row to row, so each one needs an instance of its own and
        // not just a new request.
        hlv_test_http  t;

        ASSERT_EQ(t.load(std::string("server { ") + c.conf + " }\n"),
                  HLV_CONF_OK) << t.last();

        hlv_http_request_t  *r = t.request(0, "/");
        hlv_list_t          *in = &r->headers_in.headers;
        hlv_list_t          *out = &r->headers_out.headers;

        r->http_version = c.version;
        // The flag refuses nothing by itself. It counts only together with "gzip_disable msie6",
        // as the two rows that set it show.
        r->headers_in.msie6 = c.msie6;
        r->headers_in.browser_known = 1;   /* as if its User-Agent said so */
        r->headers_in.accept_encoding = hlv_test_http::add_header(
            r, in, "Accept-Encoding", "gzip");

        if (c.via) {
            r->headers_in.via = hlv_test_http::add_header(r, in, "Via", c.via);
        }

        if (c.auth) {
            r->headers_in.authorization = hlv_test_http::add_header(
                r, in, "Authorization", "Basic eA==");
        }

        // The pattern "^bad" has to match "BadBot/1", so the User-Agent expressions ignore case.
        if (c.user_agent) {
            r->headers_in.user_agent = hlv_test_http::add_header(
                r, in, "User-Agent", c.user_agent);
        }

        if (c.expires) {
            r->headers_out.expires = hlv_test_http::add_header(
                r, out, "Expires", c.expires);
        }

        if (c.date) {
            r->headers_out.date = hlv_test_http::add_header(r, out, "Date",
                                                            c.date);
        }

        if (c.cache_control) {
            r->headers_out.cache_control = hlv_test_http::add_header(
                r, out, "Cache-Control", c.cache_control);
        }

        if (c.last_modified) {
            r->headers_out.last_modified = hlv_test_http::add_header(
                r, out, "Last-Modified", "Thu, 01 Jan 1970 00:00:01 GMT");
        }

        EXPECT_EQ(hlv_http_gzip_ok(r) == HLV_OK, c.ok)
            << c.conf << " " << (c.cache_control ? c.cache_control : "")
            << (c.user_agent ? c.user_agent : "");
    }
}


// The credentials are split at the first colon: "u:a:b" is user u with password "a:b". An empty
// password is accepted, but an empty name or a missing colon is not. The scheme is compared
// without regard to case, and several spaces may follow it.
TEST(HttpAuthBasicUser, DecodesOnceAndRemembersAFailure)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    static const struct {
        const char  *authorization;     /* null: no header */
        hlv_int_t    rc;
        const char  *user;
        const char  *passwd;
    } cases[] = {
        { "Basic dXNlcjpwYXNz", HLV_OK, "user", "pass" },     /* user:pass */
        { "basic   dXNlcjpwYXNz", HLV_OK, "user", "pass" },
        { "Basic dXNlcjo=", HLV_OK, "user", "" },             /* user: */
        { "Basic dTphOmI=", HLV_OK, "u", "a:b" },             /* u:a:b */
        { "Basic Og==", HLV_DECLINED, "", "" },               /* : */
        { "Basic dXNlcg==", HLV_DECLINED, "", "" },           /* user */
        /* a name with a line break or NUL is no name: it would reach logs */
        { "Basic YQ1iOnA=", HLV_DECLINED, "", "" },           /* a\rb:p */
        { "Basic YQpiOnA=", HLV_DECLINED, "", "" },           /* a\nb:p */
        { "Basic YQBiOnA=", HLV_DECLINED, "", "" },           /* a\0b:p */
        { "Basic YWI6cA0K", HLV_OK, "ab", "p\r\n" },          /* ab:p\r\n */
        { "Basic ####", HLV_DECLINED, "", "" },
        { "Basic ", HLV_DECLINED, "", "" },
        { "Basic", HLV_DECLINED, "", "" },
        { "Digest dXNlcjpwYXNz", HLV_DECLINED, "", "" },
        { nullptr, HLV_DECLINED, "", "" },
    };

    for (const auto &c : cases) {
        hlv_http_request_t  *r = t.request(0, "/");
        const char          *what = c.authorization ? c.authorization : "-";

        if (c.authorization) {
            r->headers_in.authorization = hlv_test_http::add_header(
                r, &r->headers_in.headers, "Authorization", c.authorization);
        }

        EXPECT_EQ(hlv_http_auth_basic_user(r), c.rc) << what;
        EXPECT_EQ(hlv_test_http::str(r->headers_in.user), c.user) << what;
        EXPECT_EQ(hlv_test_http::str(r->headers_in.passwd), c.passwd) << what;

        if (c.rc == HLV_OK) {
            // The password is read as a C string when it is hashed for comparison, so a NUL has to
            // follow its last byte, outside the counted length.
            EXPECT_EQ(r->headers_in.passwd.data[r->headers_in.passwd.len],
                      '\0') << what;
        }

        /* a failed attempt is not tried again, even with a good header */
        if (c.rc == HLV_DECLINED) {
            // The header is replaced by one that succeeds in the first row of the table. The
            // answer stays the same because the failure is remembered in the request, not in the
            // header element.
            r->headers_in.authorization = hlv_test_http::add_header(
                r, &r->headers_in.headers, "Authorization",
                "Basic dXNlcjpwYXNz");
            EXPECT_EQ(hlv_http_auth_basic_user(r), HLV_DECLINED) << what;
        }
    }
}


hlv_addr_t
addr_of(hlv_pool_t *pool, const char *text)
{
    hlv_addr_t  a{};

    EXPECT_EQ(hlv_parse_addr(pool, &a, (u_char *) text, strlen(text)),
              HLV_OK) << text;

    return a;
}


// hlv_sock_ntop returns the number of bytes it wrote and adds no NUL, so the string is built from
// buffer and length. The final 0 leaves the port out, which is why "[::1]:80" is compared as
// "::1".
std::string
text_of(hlv_addr_t &a)
{
    u_char  buf[HLV_SOCKADDR_STRLEN];

    return std::string((char *) buf,
                       hlv_sock_ntop(a.sockaddr, a.socklen, buf, sizeof(buf),
                                     0));
}


// The client address is replaced only while the current one is in the trusted list. HLV_OK means
// it was replaced, HLV_DONE that it was replaced but the recursive walk stopped with entries left
// over, and HLV_DECLINED that the address stays as it was.
TEST(HttpForwardedAddr, WalksFromTheRightWhileTrusted)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    hlv_array_t  *trusted = hlv_array_create(t.pool, 2, sizeof(hlv_cidr_t));

    for (const char *net : { "10.0.0.0/8", "2.2.2.2" }) {
        hlv_str_t  text = { strlen(net), (u_char *) net };

        ASSERT_EQ(hlv_ptocidr(&text, hlv_array_push_type<hlv_cidr_t>(trusted)),
                  HLV_OK);
    }

    static const struct {
        const char  *peer;
        const char  *value;
        int          recursive;
        hlv_int_t    rc;
        const char  *addr;
    } cases[] = {
        { "10.0.0.1", "1.1.1.1, 2.2.2.2", 0, HLV_OK, "2.2.2.2" },
        { "10.0.0.1", "1.1.1.1, 2.2.2.2", 1, HLV_OK, "1.1.1.1" },
        { "10.0.0.1", "1.1.1.1, 3.3.3.3", 1, HLV_DONE, "3.3.3.3" },
        { "10.0.0.1", "1.1.1.1,2.2.2.2, ,", 1, HLV_OK, "1.1.1.1" },
        { "10.0.0.1", "x, 2.2.2.2", 1, HLV_DONE, "2.2.2.2" },
        { "10.0.0.1", "1.1.1.1, bad", 0, HLV_DECLINED, "10.0.0.1" },
        { "10.0.0.1", ", ", 0, HLV_DECLINED, "10.0.0.1" },
        { "10.0.0.1", "", 0, HLV_DECLINED, "10.0.0.1" },
        { "4.4.4.4", "1.1.1.1", 1, HLV_DECLINED, "4.4.4.4" },
        { "10.0.0.1", "[::1]:80", 0, HLV_OK, "::1" },
    };

    for (const auto &c : cases) {
        hlv_http_request_t  *r = t.request(0, "/");
        // The address is both input and result, so each row starts again from its peer; otherwise
        // the result of one row would be the starting point of the next.
        hlv_addr_t           a = addr_of(t.pool, c.peer);
        hlv_str_t            value = { strlen(c.value), (u_char *) c.value };

        EXPECT_EQ(hlv_http_get_forwarded_addr(r, &a, NULL, &value, trusted,
                                              c.recursive),
                  c.rc) << c.value << " " << c.recursive;
        EXPECT_EQ(text_of(a), c.addr) << c.value << " " << c.recursive;
    }

    /* lines: the last first, and back through earlier ones when recursive */
    static const struct {
        const char  *lines[3];
        int          recursive;
        hlv_int_t    rc;
        const char  *addr;
    } lines[] = {
        { { "1.1.1.1", "10.1.1.1", "2.2.2.2" }, 0, HLV_OK, "2.2.2.2" },
        { { "1.1.1.1", "10.1.1.1", "2.2.2.2" }, 1, HLV_OK, "1.1.1.1" },
        { { "1.1.1.1", "bad", "2.2.2.2" }, 1, HLV_DONE, "2.2.2.2" },
        { { "1.1.1.1", "3.3.3.3", "2.2.2.2" }, 1, HLV_DONE, "3.3.3.3" },
    };

    for (const auto &c : lines) {
        hlv_http_request_t  *r = t.request(0, "/");
        hlv_addr_t           a = addr_of(t.pool, "10.0.0.1");
        hlv_table_elt_t     *h[3];

        for (int i = 0; i < 3; i++) {
            h[i] = hlv_test_http::add_header(r, &r->headers_in.headers,
                                             "X-Forwarded-For", c.lines[i]);
        }

        // The rows add the lines without linking them, so the chain is made by hand. It runs
        // forward while the addresses are needed from the end, so the walk may turn the links
        // around on its way and has to restore them.
        h[0]->next = h[1];
        h[1]->next = h[2];

        EXPECT_EQ(hlv_http_get_forwarded_addr(r, &a, h[0], NULL, trusted,
                                              c.recursive),
                  c.rc) << c.lines[1] << " " << c.recursive;
        EXPECT_EQ(text_of(a), c.addr) << c.lines[1] << " " << c.recursive;

        /* the chain is given back as it came */
        EXPECT_EQ(h[0]->next, h[1]);
        EXPECT_EQ(h[1]->next, h[2]);
        EXPECT_EQ(h[2]->next, nullptr);
    }
}


TEST(HttpDisableSymlinks, TheFromPrefixCountsOnlyAtASegmentBoundary)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server {\n"
                     "  location /a { disable_symlinks on from=/srv/www; }\n"
                     "  location /b { disable_symlinks on from=/srv/www/; }\n"
                     "  location /c { disable_symlinks if_not_owner; }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    // The prefix counts as 8 characters with or without a final slash in the configuration.
    // "/srv/wwwx/y" starts with the same 8, but an x follows where a slash is needed, so the path
    // is checked from its beginning, shown by a from of 0. When the path is the prefix itself
    // nothing is left to check, and the mode is off.
    static const struct {
        const char  *uri;
        const char  *path;
        hlv_uint_t   mode;
        size_t       from;
    } cases[] = {
        { "/a", "/srv/www/x", HLV_DISABLE_SYMLINKS_ON, 8 },
        { "/a", "/srv/www", HLV_DISABLE_SYMLINKS_OFF, 0 },
        { "/a", "/srv/wwwx/y", HLV_DISABLE_SYMLINKS_ON, 0 },
        { "/a", "/other/x", HLV_DISABLE_SYMLINKS_ON, 0 },
        { "/a", "/srv", HLV_DISABLE_SYMLINKS_ON, 0 },
        { "/b", "/srv/www/x", HLV_DISABLE_SYMLINKS_ON, 8 },
        { "/c", "/srv/www/x", HLV_DISABLE_SYMLINKS_NOTOWNER, 0 },
        { "/d", "/srv/www/x", HLV_DISABLE_SYMLINKS_OFF, 0 },
    };

    for (const auto &c : cases) {
        hlv_http_request_t    *r = t.request(0, c.uri);
        hlv_open_file_info_t   of{};
        hlv_str_t              path = { strlen(c.path), (u_char *) c.path };

        hlv_http_core_find_location(r);

        EXPECT_EQ(hlv_http_set_disable_symlinks(r, hlv_http_core_loc_conf(r),
                                                &path, &of),
                  HLV_OK) << c.uri << " " << c.path;
        EXPECT_EQ(of.disable_symlinks, c.mode) << c.uri << " " << c.path;
        EXPECT_EQ(of.disable_symlinks_from, c.from) << c.uri << " " << c.path;
    }
}


TEST(HttpLinkMultiHeaders, EachNameChainsItsLinesInOrder)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    hlv_http_request_t  *r = t.request(0, "/");
    hlv_list_t          *in = &r->headers_in.headers;

    /* more lines than one list part holds */
    hlv_table_elt_t  *a1 = hlv_test_http::add_header(r, in, "A", "1");
    hlv_table_elt_t  *b1 = hlv_test_http::add_header(r, in, "B", "1");
    // Written in lower case to show that names are compared without regard to case: this line has
    // to join the chain of "A".
    hlv_table_elt_t  *a2 = hlv_test_http::add_header(r, in, "a", "2");
    hlv_table_elt_t  *c1 = hlv_test_http::add_header(r, in, "C", "1");
    hlv_table_elt_t  *a3 = hlv_test_http::add_header(r, in, "A", "3");
    hlv_table_elt_t  *b2 = hlv_test_http::add_header(r, in, "B", "2");

    ASSERT_NE(in->part.next, nullptr);

    ASSERT_EQ(hlv_http_link_multi_headers(r), HLV_OK);
    EXPECT_TRUE(r->headers_in.multi);
    // The chain follows the order in which the lines were added, even though lines of other names
    // stand between them.
    EXPECT_EQ(a1->next, a2);
    EXPECT_EQ(a2->next, a3);
    EXPECT_EQ(a3->next, nullptr);
    EXPECT_EQ(b1->next, b2);
    EXPECT_EQ(b2->next, nullptr);
    EXPECT_EQ(c1->next, nullptr);

    /* once per request */
    a1->next = NULL;
    ASSERT_EQ(hlv_http_link_multi_headers(r), HLV_OK);
    EXPECT_EQ(a1->next, nullptr);

    r = t.request(0, "/");
    hlv_test_http::add_header(r, &r->headers_in.headers, "A", "1");
    hlv_test_http::add_header(r, &r->headers_in.headers, "B", "1");
    ASSERT_EQ(hlv_http_link_multi_headers(r), HLV_OK);
    // The flag stays clear when no name occurs twice, so it tells whether there are chains to
    // follow at all.
    EXPECT_FALSE(r->headers_in.multi);
}


TEST(HttpCleanupAdd, NewestFirstOnTheMainRequest)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();

    hlv_http_request_t  *r = t.request(0, "/");
    hlv_http_request_t  *sr = t.request(0, "/");

    sr->main = r;

    hlv_http_cleanup_t  *first = hlv_http_cleanup_add(r, 0);
    // Asking through the subrequest must still put the cleanup on the main request's list, because
    // that list is the one run when the request ends. The size of 24 makes data point at memory
    // for the handler's argument; a size of 0 leaves it null.
    hlv_http_cleanup_t  *second = hlv_http_cleanup_add(sr, 24);

    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->data, nullptr);
    EXPECT_NE(second->data, nullptr);
    // The caller sets the handler afterwards. Until then it has to be null, so that a cleanup
    // added but never completed is passed over.
    EXPECT_EQ(first->handler, nullptr);
    EXPECT_EQ(r->cleanup, second);
    EXPECT_EQ(second->next, first);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(sr->cleanup, nullptr);
}

/* a relative Location made absolute: the scheme from the connection, the
 * host of the redirect, and the port unless it is the scheme's default */
TEST(HttpAbsoluteLocation, SchemeHostAndPortOfTheConnection)
{
    hlv_test_http  t;

    // The server column of the tables is a position in this list: 0 keeps the defaults, 1 uses its
    // own name in redirects, 2 leaves the port out, and 3 turns absolute redirects off.
    ASSERT_EQ(t.load("server { }\n"
                     "server { server_name_in_redirect on;"
                     " server_name example.org; }\n"
                     "server { port_in_redirect off; }\n"
                     "server { absolute_redirect off; }\n"),
              HLV_CONF_OK) << t.last();

    // Port 80 is dropped for http only and 443 for https only, so http on 443 keeps ":443" and
    // https on 80 keeps ":80". Without a request host the local address is used, and an IPv6 one
    // gets brackets; the host "[::1]" already has them and must not get a second pair. Server 1
    // ignores a.test in favour of its own name.
    static const struct {
        hlv_uint_t   server;
        bool         tls;
        const char  *addr;      /* the local address */
        hlv_uint_t   port;
        const char  *host;      /* the request's host, or null */
        const char  *url;
    } cases[] = {
        { 0, false, "127.0.0.1", 80, nullptr, "http://127.0.0.1/d/" },
        { 0, false, "127.0.0.1", 8080, nullptr, "http://127.0.0.1:8080/d/" },
        { 0, false, "127.0.0.1", 443, nullptr, "http://127.0.0.1:443/d/" },
        { 0, true, "127.0.0.1", 443, nullptr, "https://127.0.0.1/d/" },
        { 0, true, "127.0.0.1", 80, nullptr, "https://127.0.0.1:80/d/" },
        { 0, false, "::1", 8080, nullptr, "http://[::1]:8080/d/" },
        { 0, true, "::1", 443, nullptr, "https://[::1]/d/" },
        { 0, false, "::1", 8080, "[::1]", "http://[::1]:8080/d/" },
        { 0, false, "::1", 8080, "a.test", "http://a.test:8080/d/" },
        { 1, false, "127.0.0.1", 8080, "a.test", "http://example.org:8080/d/" },
        { 2, true, "127.0.0.1", 8443, "a.test", "https://a.test/d/" },
    };

    for (const auto &c : cases) {
        hlv_http_request_t  *r = t.request(c.server, "/d");
        hlv_connection_t    *k = r->connection;
        hlv_str_t            path = hlv_string("/d/"), url;
        hlv_sockaddr_t      *sa = hlv_pcalloc_type<hlv_sockaddr_t>(t.pool);
        std::string          what = std::string(c.addr) + ":"
                                    + std::to_string(c.port);

        // Only an IPv6 address contains a colon, so that decides the family. The family, port,
        // address and length must all agree, since the address is later read back through the type
        // its family names.
        if (strchr(c.addr, ':')) {
            sa->sockaddr_in6.sin6_family = AF_INET6;
            sa->sockaddr_in6.sin6_port = htons(c.port);
            ASSERT_EQ(inet_pton(AF_INET6, c.addr,
                                &sa->sockaddr_in6.sin6_addr), 1);
            k->local_socklen = sizeof(struct sockaddr_in6);

        } else {
            sa->sockaddr_in.sin_family = AF_INET;
            sa->sockaddr_in.sin_port = htons(c.port);
            ASSERT_EQ(inet_pton(AF_INET, c.addr, &sa->sockaddr_in.sin_addr),
                      1);
            k->local_socklen = sizeof(struct sockaddr_in);
        }

        k->local_sockaddr = &sa->sockaddr;
        // The scheme depends only on whether this pointer is null, so a zeroed structure is enough
        // and no TLS handshake is needed.
        k->ssl = c.tls ? hlv_pcalloc_type<hlv_ssl_connection_t>(t.pool)
                       : nullptr;

        if (c.host) {
            r->headers_in.server.len = strlen(c.host);
            r->headers_in.server.data = (u_char *) c.host;
        }

        ASSERT_EQ(hlv_http_absolute_location(r, &path, &url), HLV_OK) << what;
        EXPECT_EQ(hlv_test_http::str(url), c.url) << what;
    }

    /* only a path is made absolute, and only where absolute_redirect is on */
    static const struct {
        hlv_uint_t   server;
        const char  *location;
        bool         relative;
    } which[] = {
        { 0, "/x", true },
        { 0, "http://h/x", false },
        { 0, "", false },
        { 3, "/x", false },
    };

    for (const auto &w : which) {
        hlv_http_request_t  *r = t.request(w.server, "/");

        // Asked before a Location header exists, which must give false and not follow a null
        // pointer.
        EXPECT_FALSE(hlv_http_location_is_relative(r));

        r->headers_out.location = hlv_test_http::add_header(
            r, &r->headers_out.headers, "Location", w.location);
        EXPECT_EQ(hlv_http_location_is_relative(r), w.relative) << w.location;
    }
}

}  // namespace
