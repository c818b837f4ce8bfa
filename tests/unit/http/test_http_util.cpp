#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_http.h"

#include <string>

namespace {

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

    hlv_http_core_find_location(r);

    EXPECT_EQ(hlv_http_set_content_type(r), HLV_OK) << uri;
    EXPECT_EQ(r->headers_out.content_type_len, r->headers_out.content_type.len)
        << uri;

    return hlv_test_http::str(r->headers_out.content_type);
}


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
    u_char              *upper = r->exten.data;

    hlv_http_core_find_location(r);
    ASSERT_EQ(hlv_http_set_content_type(r), HLV_OK);
    EXPECT_EQ(hlv_test_http::str(r->exten), "gif");
    EXPECT_EQ(std::string((char *) upper, 3), "GiF");

    /* a response that has a type keeps it */
    r = t.request(0, "/a.gif");
    r->headers_out.content_type = hlv_string("text/x");
    ASSERT_EQ(hlv_http_set_content_type(r), HLV_OK);
    EXPECT_EQ(hlv_test_http::str(r->headers_out.content_type), "text/x");
}


TEST(HttpContentType, TypesBlocksAddUpAndALevelsOwnReplaceTheParents)
{
    hlv_test_http  t;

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
    r->headers_out.last_modified_time = 4096;
    r->headers_out.content_length_n = 10;

    ASSERT_EQ(hlv_http_set_etag(r), HLV_OK);
    ASSERT_NE(r->headers_out.etag, nullptr);
    EXPECT_EQ(hlv_test_http::str(r->headers_out.etag->value), "\"1000-a\"");
    EXPECT_EQ(hlv_test_http::str(r->headers_out.etag->key), "ETag");
    EXPECT_EQ(r->headers_out.etag->hash, 1u);
    EXPECT_EQ(r->headers_out.headers.part.nelts, 1u);

    /* the widest values still fit */
    r = t.request(0, "/f");
    hlv_http_core_find_location(r);
    r->headers_out.last_modified_time = HLV_MAX_TIME_T_VALUE;
    r->headers_out.content_length_n = HLV_MAX_OFF_T_VALUE;
    ASSERT_EQ(hlv_http_set_etag(r), HLV_OK);
    EXPECT_EQ(hlv_test_http::str(r->headers_out.etag->value),
              "\"7fffffffffffffff-7fffffffffffffff\"");

    r = t.request(0, "/off/f");
    hlv_http_core_find_location(r);
    ASSERT_EQ(hlv_http_set_etag(r), HLV_OK);
    EXPECT_EQ(r->headers_out.etag, nullptr);
    EXPECT_EQ(r->headers_out.headers.part.nelts, 0u);
}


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

        r->headers_out.etag = etag;
        hlv_http_weak_etag(r);

        if (c.weak) {
            ASSERT_EQ(r->headers_out.etag, etag) << c.value;
            EXPECT_EQ(hlv_test_http::str(etag->value), c.weak);
            EXPECT_EQ(etag->hash, 1u);

        } else {
            EXPECT_EQ(r->headers_out.etag, nullptr) << c.value;
            EXPECT_EQ(etag->hash, 0u) << c.value;
        }
    }

    /* no ETag: nothing to do */
    hlv_http_request_t  *r = t.request(0, "/");

    hlv_http_weak_etag(r);
    EXPECT_EQ(r->headers_out.etag, nullptr);
}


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


TEST(HttpMapUriToPath, RootAliasAndTheirVariables)
{
    hlv_test_http  t;

    ASSERT_EQ(t.load(mapping_server), HLV_CONF_OK) << t.last();

    hlv_int_t  vv = -1;
    auto      *v = hlv_array_elts<hlv_http_variable_t>(&t.cmcf()->variables);

    for (hlv_uint_t i = 0; i < t.cmcf()->variables.nelts; i++) {
        if (hlv_test_http::str(v[i].name) == "vv") {
            vv = i;
        }
    }

    ASSERT_GE(vv, 0);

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

        r->variables[vv].len = 1;
        r->variables[vv].data = (u_char *) "v";
        r->variables[vv].valid = 1;

        u_char  *last = hlv_http_map_uri_to_path(r, &path, &root, 16);

        if (c.path == nullptr) {
            EXPECT_EQ(last, nullptr) << c.uri;
            EXPECT_NE(path.data, nullptr) << c.uri;   /* not a failure */
            continue;
        }

        ASSERT_NE(last, nullptr) << c.uri;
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
        r->valid_location = 0;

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
    EXPECT_NE(hlv_http_map_uri_to_path(r, &path, &root, 0), nullptr);
}

}  // namespace
