/*
 * Covers the last stages of an HTTP response, with host name validation beside them: chunked
 * framing, the refusal of headers with line ends, and the built-in error pages. The filter chain
 * hangs on two global pointers, the top header and body filters. A filter test first sets what
 * should come below, then runs the module's postconfiguration, which puts the module on top, so a
 * call enters at the top and its output lands in the global string sent. Requests are built by
 * hand from zeroed memory, and the modules must be numbered before loc_conf is filled by index.
 */
#include <hlv_http.h>

#include <gtest/gtest.h>
#include <hlv_test_log.h>

#include "hlv_test_http.h"

#include <string>
#include <vector>

namespace {

/* the modules' context indexes, which loading an http block assigns */
void
number_http_modules()
{
    hlv_test_http  t;

    ASSERT_EQ(t.load("server { }\n"), HLV_CONF_OK) << t.last();
    // The tests give ctx and loc_conf 64 slots; a higher index would write past their end.
    ASSERT_LT(hlv_http_max_module, (hlv_uint_t) 64);
}

/* what the stages below the chunked filter were given */
std::string  sent;
// Like sent, this is shared by the tests and has to be reset before use.
bool         header_passed;

hlv_int_t
capture_header(hlv_http_request_t *)
{
    header_passed = true;
    return HLV_OK;
}

// Collects the bytes between pos and last of each buffer, and shows the end flag as the text
// "<last>", so a test can check data, order and end of body with one string comparison.
hlv_int_t
capture_body(hlv_http_request_t *, hlv_chain_t *in)
{
    for (hlv_chain_t *cl = in; cl; cl = cl->next) {
        hlv_buf_t  *b = cl->buf;

        sent.append((char *) b->pos, b->last - b->pos);
        // Marks the buffer as fully sent. The filter above can take back only buffers that are
        // used up, and the test of the reused size buffers depends on that.
        b->pos = b->last;
        if (b->last_buf) {
            sent += "<last>";
        }
    }

    return HLV_OK;
}


// A request that qualifies for chunked encoding: GET over HTTP/1.1, status 200, length unknown.
// Tests change single fields from there.
struct ChunkedFilter : ::testing::Test {
    hlv_test_log               tl;
    hlv_pool_t                *pool = nullptr;
    hlv_http_request_t        *r = nullptr;
    hlv_http_core_loc_conf_t  *clcf = nullptr;
    hlv_connection_t           c{};
    void                      *ctx[64]{};
    void                      *loc[64]{};

    // The ASSERT_ macros can be used here but not in a constructor. The modules are numbered
    // first, because ctx_index picks the slot in loc further down.
    void SetUp() override {
        number_http_modules();

        pool = hlv_create_pool(4096, &tl.log);
        ASSERT_NE(pool, nullptr);

        r = (hlv_http_request_t *) hlv_pcalloc(pool, sizeof(*r));
        clcf = (hlv_http_core_loc_conf_t *) hlv_pcalloc(pool, sizeof(*clcf));
        // The configuration comes from zeroed memory, which would leave chunked encoding off.
        clcf->chunked_transfer_encoding = 1;

        loc[hlv_http_core_module.ctx_index] = clcf;

        c.log = &tl.log;
        r->connection = &c;
        r->pool = pool;
        // The request is its own main request, so it isn't taken for a subrequest.
        r->main = r;
        r->ctx = ctx;
        r->loc_conf = loc;
        r->method = HLV_HTTP_GET;
        r->http_version = HLV_HTTP_VERSION_11;
        r->headers_out.status = HLV_HTTP_OK;
        // -1 means that the length isn't known, which is what makes chunking necessary.
        r->headers_out.content_length_n = -1;
        // The list has to be valid even when it stays empty, since the end of the body is where
        // trailers are written.
        ASSERT_EQ(hlv_list_init(&r->headers_out.trailers, pool, 4,
                                sizeof(hlv_table_elt_t)), HLV_OK);

        // The capturing functions go in before postconfiguration(), which keeps the current top as
        // its next stage and puts the chunked filter there instead. Set afterwards, they would
        // replace the filter under test.
        hlv_http_top_header_filter = capture_header;
        hlv_http_top_body_filter = capture_body;

        auto  *m = (hlv_http_module_t *) hlv_http_chunked_filter_module.ctx;
        ASSERT_EQ(m->postconfiguration(nullptr), HLV_OK);

        // Globals still hold what the test before left in them.
        sent.clear();
        header_passed = false;
    }

    void TearDown() override { hlv_destroy_pool(pool); }

    // Builds one chain link for each part and passes the chain to the top body filter in a single
    // call. With last set, an empty buffer that carries only the end flag is added. ll points at
    // the pointer to fill next, so the first link needs no special case.
    hlv_int_t body(std::vector<std::string> parts, bool last) {
        hlv_chain_t  *head = nullptr, **ll = &head;

        for (auto &p : parts) {
            // The extra byte keeps the size above 0 for an empty part.
            hlv_buf_t  *b = hlv_create_temp_buf(pool, p.size() + 1);
            b->last = hlv_cpymem(b->pos, p.data(), p.size());
            hlv_chain_t  *cl = hlv_alloc_chain_link(pool);
            cl->buf = b;
            cl->next = nullptr;
            *ll = cl;
            ll = &cl->next;
        }

        if (last) {
            hlv_buf_t  *b = hlv_calloc_buf(pool);
            b->last_buf = 1;
            hlv_chain_t  *cl = hlv_alloc_chain_link(pool);
            cl->buf = b;
            cl->next = nullptr;
            *ll = cl;
        }

        return hlv_http_top_body_filter(r, head);
    }
};


TEST_F(ChunkedFilter, FramesABodyOfUnknownLength)
{
    // The header filter decides whether the response is chunked and records it in the request; the
    // body filter goes by that, so the header has to pass first.
    ASSERT_EQ(hlv_http_top_header_filter(r), HLV_OK);
    EXPECT_TRUE(header_passed);
    ASSERT_TRUE(r->chunked);

    EXPECT_EQ(body({ "hello", " world" }, false), HLV_OK);
    // Two buffers passed in one call become one chunk: 5 + 6 = 11 bytes, b in hexadecimal.
    EXPECT_EQ(sent, "b\r\nhello world\r\n");

    /* the size buffers are reused from the free list */
    sent.clear();
    EXPECT_EQ(body({ std::string(300, 'x') }, true), HLV_OK);
    // 300 is 12c in hexadecimal. The last flag adds the chunk of size 0 and the empty line behind
    // the data.
    EXPECT_EQ(sent, "12c\r\n" + std::string(300, 'x') + "\r\n0\r\n\r\n<last>");
}


TEST_F(ChunkedFilter, LastCallWithoutDataAndTrailers)
{
    ASSERT_EQ(hlv_http_top_header_filter(r), HLV_OK);

    // Without data no ordinary chunk may be written, because a size of 0 is itself the end of the
    // body.
    EXPECT_EQ(body({}, true), HLV_OK);
    EXPECT_EQ(sent, "0\r\n\r\n<last>");

    hlv_table_elt_t  *t = (hlv_table_elt_t *)
                              hlv_list_push(&r->headers_out.trailers);
    t->hash = 1;
    hlv_str_set(&t->key, "X-Sum");
    hlv_str_set(&t->value, "42");

    sent.clear();
    EXPECT_EQ(body({ "ab" }, true), HLV_OK);
    // Trailers stand between the line of the 0 chunk and the empty line that closes the body.
    EXPECT_EQ(sent, "2\r\nab\r\n0\r\nX-Sum: 42\r\n\r\n<last>");

    sent.clear();
    // The trailers must come out even when the last call brings no data.
    EXPECT_EQ(body({}, true), HLV_OK);
    EXPECT_EQ(sent, "0\r\nX-Sum: 42\r\n\r\n<last>");
}


TEST_F(ChunkedFilter, NotChunked)
{
    // Each row breaks one condition for chunking. The version is written as 1001 for HTTP/1.1 and
    // 1000 for HTTP/1.0.
    struct {
        const char  *what;
        hlv_uint_t   status, method, version;
        off_t        length;
        bool         keepalive_after;
    } cases[] = {
        { "known length", 200, HLV_HTTP_GET, 1001, 10, true },
        { "204", 204, HLV_HTTP_GET, 1001, -1, true },
        { "304", 304, HLV_HTTP_GET, 1001, -1, true },
        { "HEAD", 200, HLV_HTTP_HEAD, 1001, -1, true },
        /* HTTP/1.0: the end of the body is the end of the connection */
        { "HTTP/1.0", 200, HLV_HTTP_GET, 1000, -1, false },
    };

    for (auto &cs : cases) {
        // The request is used again for each row and the header filter changes both fields, so
        // they are put back first.
        r->chunked = 0;
        r->keepalive = 1;
        r->headers_out.status = cs.status;
        r->method = cs.method;
        r->http_version = cs.version;
        r->headers_out.content_length_n = cs.length;

        ASSERT_EQ(hlv_http_top_header_filter(r), HLV_OK) << cs.what;
        EXPECT_FALSE(r->chunked) << cs.what;
        EXPECT_EQ(r->keepalive, cs.keepalive_after) << cs.what;

        sent.clear();
        // With chunked off the body goes through as it came, without sizes or line ends.
        EXPECT_EQ(body({ "abc" }, false), HLV_OK);
        EXPECT_EQ(sent, "abc") << cs.what;
    }
}


TEST(HttpHost, Validation)
{
    hlv_test_log  tl;
    hlv_pool_t   *pool = hlv_create_pool(1024, &tl.log);

    // A valid name comes back in lower case, without port or final dot: the 12 bytes of
    // "Example.COM." become 11. Colons inside brackets belong to the address and don't start a
    // port. For a declined name, out isn't looked at.
    struct {
        const char  *in;
        hlv_int_t    rc;
        const char  *out;
    } cases[] = {
        { "example.com", HLV_OK, "example.com" },
        { "Example.COM.", HLV_OK, "example.com" },
        { "example.com:8080", HLV_OK, "example.com" },
        { "[::1]:80", HLV_OK, "[::1]" },
        { "[::1]", HLV_OK, "[::1]" },
        { "a..b", HLV_DECLINED, "" },
        { "a/b", HLV_DECLINED, "" },
        { "a b", HLV_DECLINED, "" },
        { "", HLV_DECLINED, "" },
        { ".", HLV_DECLINED, "" },
        { ":80", HLV_DECLINED, "" },
        { "a\x7f", HLV_DECLINED, "" },
    };

    for (auto &c : cases) {
        // The function takes a pointer to writable bytes, so the literal is copied first.
        std::string  s = c.in;
        hlv_str_t    host = { s.size(), (u_char *) s.data() };

        EXPECT_EQ(hlv_http_validate_host(&host, pool, 0), c.rc) << c.in;

        if (c.rc == HLV_OK) {
            // Both the pointer and the length are read back from host, as the call may change
            // either. The result may lie in the pool, so the pool goes only after the last row.
            EXPECT_EQ(std::string((char *) host.data, host.len), c.out)
                << c.in;
        }
    }

    hlv_destroy_pool(pool);
}


/*
 * A header holding a line end is never written: the response becomes a
 * 500 of the built-in page. The Location made absolute is written apart
 * from the other headers, so it is checked on its own path as well.
 */
TEST(HttpHeaderFilter, LineEndsInAHeaderTurnTheResponseInto500)
{
    // The value is a std::string because one row holds a NUL, given with its length of 4. Rows
    // with location set go out as redirects; the second turns absolute_redirect off, so its path
    // stays relative. The last row has the line end in the name and not in the value.
    struct {
        const char  *key;
        std::string  value;
        bool         location;
        bool         absolute_redirect;
    } cases[] = {
        { "Location", "/a\r\nSet-Cookie: x=1", true, true },
        { "Location", "/a\nSet-Cookie: x=1", true, false },
        { "Location", "http://b/\r\nX: 1", true, true },
        { "Location", std::string("/a\0b", 4), true, true },
        { "X-Note", "a\rb", false, true },
        { "X\r\nY", "1", false, true },
    };

    number_http_modules();

    for (auto &t : cases) {
        // Log, pool and request are new for each row, since a refused response changes the request
        // and leaves its message in the log.
        hlv_test_log               tl;
        hlv_pool_t                *pool = hlv_create_pool(4096, &tl.log);
        hlv_connection_t           c{};
        void                      *loc[64]{};
        void                      *ctx[64]{};

        auto  *r = (hlv_http_request_t *)
                       hlv_pcalloc(pool, sizeof(hlv_http_request_t));
        auto  *clcf = (hlv_http_core_loc_conf_t *)
                          hlv_pcalloc(pool, sizeof(hlv_http_core_loc_conf_t));

        clcf->absolute_redirect = t.absolute_redirect;
        loc[hlv_http_core_module.ctx_index] = clcf;

        c.log = &tl.log;
        r->connection = &c;
        r->pool = pool;
        r->main = r;
        r->ctx = ctx;
        r->loc_conf = loc;
        r->method = HLV_HTTP_GET;
        r->http_version = HLV_HTTP_VERSION_11;
        r->headers_out.status = t.location ? HLV_HTTP_MOVED_PERMANENTLY
                                           : HLV_HTTP_OK;
        r->headers_out.content_length_n = -1;
        r->headers_out.last_modified_time = -1;
        r->discard_body = 1;
        r->uri_changes = 11;
        hlv_str_set(&r->headers_in.server, "example.test");

        ASSERT_EQ(hlv_list_init(&r->headers_out.headers, pool, 4,
                                sizeof(hlv_table_elt_t)), HLV_OK);

        auto  *h = (hlv_table_elt_t *) hlv_list_push(&r->headers_out.headers);
        h->hash = 1;
        h->key.data = (u_char *) t.key;
        h->key.len = strlen(t.key);
        h->value.data = (u_char *) t.value.data();
        // The length comes from size(), as strlen() would stop at the NUL and hide the very byte
        // under test.
        h->value.len = t.value.size();

        // The same element is in the list and in the location field, so both have to be gone at
        // the end.
        if (t.location) {
            r->headers_out.location = h;
        }

        // Cleared first, so what stands on top after postconfiguration() can only be the header
        // filter.
        hlv_http_top_header_filter = nullptr;
        auto  *m = (hlv_http_module_t *) hlv_http_header_filter_module.ctx;
        ASSERT_EQ(m->postconfiguration(nullptr), HLV_OK);

        /* the 500 that replaces the response is caught above the filter */
        hlv_http_output_header_filter_pt  filter = hlv_http_top_header_filter;

        // A lambda has to capture nothing to be stored in a plain function pointer, and a static
        // variable can be used without capturing.
        static hlv_uint_t  status;

        status = 0;
        sent.clear();
        // The real filter is called directly through the saved pointer. The 500 it starts goes
        // through the top pointer and so ends here, which keeps the refused header and its
        // replacement apart.
        hlv_http_top_header_filter = [](hlv_http_request_t *rr) {
            status = rr->headers_out.status;
            rr->header_sent = 1;
            return (hlv_int_t) HLV_OK;
        };
        hlv_http_top_body_filter = capture_body;

        // The caller gets an error although a page was produced; by then sent already holds that
        // page.
        EXPECT_EQ(filter(r), HLV_ERROR) << t.value;
        EXPECT_NE(tl.text.find("holds CR, LF or NUL, not sent"),
                  std::string::npos) << t.value;
        EXPECT_EQ(status, (hlv_uint_t) HLV_HTTP_INTERNAL_SERVER_ERROR)
            << t.value;
        EXPECT_NE(sent.find("<title>500 Internal Server Error</title>"),
                  std::string::npos) << t.value;
        /* the bad header went with the rest of the old response */
        EXPECT_EQ(r->headers_out.location, nullptr);
        EXPECT_EQ(r->headers_out.headers.part.nelts, 0u);
        /* nothing of the old header reached the connection */
        EXPECT_EQ(r->out, nullptr);

        hlv_destroy_pool(pool);
    }
}


/* every built-in page, byte for byte, with the status it goes out with */
TEST(HttpSpecialResponse, BuiltInPages)
{
    // code is what the handler is given and sent is the status that leaves. Codes 494 to 497 go
    // out as 400 with a detail line, while 498 keeps its number though its page says 404. Rows
    // without a title, an unknown code such as 418 among them, have an empty body.
    struct {
        hlv_uint_t   code;
        hlv_uint_t   sent;
        const char  *title;      /* nullptr: no body */
        const char  *detail;
    } cases[] = {
        { 301, 301, "301 Moved Permanently", nullptr },
        { 302, 302, "302 Found", nullptr },
        { 303, 303, "303 See Other", nullptr },
        { 307, 307, "307 Temporary Redirect", nullptr },
        { 308, 308, "308 Permanent Redirect", nullptr },
        { 400, 400, "400 Bad Request", nullptr },
        { 401, 401, "401 Authorization Required", nullptr },
        { 402, 402, "402 Payment Required", nullptr },
        { 403, 403, "403 Forbidden", nullptr },
        { 404, 404, "404 Not Found", nullptr },
        { 405, 405, "405 Not Allowed", nullptr },
        { 406, 406, "406 Not Acceptable", nullptr },
        { 408, 408, "408 Request Time-out", nullptr },
        { 409, 409, "409 Conflict", nullptr },
        { 410, 410, "410 Gone", nullptr },
        { 411, 411, "411 Length Required", nullptr },
        { 412, 412, "412 Precondition Failed", nullptr },
        { 413, 413, "413 Request Entity Too Large", nullptr },
        { 414, 414, "414 Request-URI Too Large", nullptr },
        { 415, 415, "415 Unsupported Media Type", nullptr },
        { 416, 416, "416 Requested Range Not Satisfiable", nullptr },
        { 421, 421, "421 Misdirected Request", nullptr },
        { 429, 429, "429 Too Many Requests", nullptr },
        { 494, 400, "400 Request Header Or Cookie Too Large",
          "Request Header Or Cookie Too Large" },
        { 495, 400, "400 The SSL certificate error",
          "The SSL certificate error" },
        { 496, 400, "400 No required SSL certificate was sent",
          "No required SSL certificate was sent" },
        { 497, 400, "400 The plain HTTP request was sent to HTTPS port",
          "The plain HTTP request was sent to HTTPS port" },
        { 498, 498, "404 Not Found", nullptr },
        { 500, 500, "500 Internal Server Error", nullptr },
        { 501, 501, "501 Not Implemented", nullptr },
        { 502, 502, "502 Bad Gateway", nullptr },
        { 503, 503, "503 Service Temporarily Unavailable", nullptr },
        { 504, 504, "504 Gateway Time-out", nullptr },
        { 505, 505, "505 HTTP Version Not Supported", nullptr },
        { 507, 507, "507 Insufficient Storage", nullptr },
        { 304, 304, nullptr, nullptr },
        { 499, 499, nullptr, nullptr },
        { 506, 506, nullptr, nullptr },
        { 418, 418, nullptr, nullptr },
    };

    static hlv_uint_t  status;

    number_http_modules();

    for (auto &t : cases) {
        hlv_test_log  tl;
        hlv_pool_t   *pool = hlv_create_pool(4096, &tl.log);
        hlv_connection_t  c{};
        void         *loc[64]{};
        void         *ctx[64]{};

        auto  *r = (hlv_http_request_t *)
                       hlv_pcalloc(pool, sizeof(hlv_http_request_t));
        auto  *clcf = (hlv_http_core_loc_conf_t *)
                          hlv_pcalloc(pool, sizeof(hlv_http_core_loc_conf_t));

        // The expected footer carries the version, so the tokens have to be on.
        clcf->server_tokens = HLV_HTTP_SERVER_TOKENS_ON;
        loc[hlv_http_core_module.ctx_index] = clcf;

        c.log = &tl.log;
        r->connection = &c;
        r->pool = pool;
        r->main = r;
        r->ctx = ctx;
        r->loc_conf = loc;
        r->method = HLV_HTTP_GET;
        r->http_version = HLV_HTTP_VERSION_11;
        r->uri_changes = 11;
        r->discard_body = 1;
        r->headers_out.content_length_n = -1;
        r->headers_out.last_modified_time = -1;
        ASSERT_EQ(hlv_list_init(&r->headers_out.headers, pool, 4,
                                sizeof(hlv_table_elt_t)), HLV_OK);

        sent.clear();
        status = 0;
        // No module's postconfiguration runs here. The capturing functions are the whole chain, so
        // what the handler passes on is seen unchanged.
        hlv_http_top_header_filter = [](hlv_http_request_t *rr) {
            status = rr->headers_out.status;
            return (hlv_int_t) HLV_OK;
        };
        hlv_http_top_body_filter = capture_body;

        EXPECT_EQ(hlv_http_special_response_handler(r, t.code), HLV_OK)
            << t.code;
        EXPECT_EQ(status, t.sent) << t.code;

        std::string  page;

        if (t.title) {
            // With a detail, title and heading differ: 494 has "400 Request Header Or Cookie Too
            // Large" as its title, "400 Bad Request" as its heading, and the detail on a line of
            // its own.
            page = std::string("<html>\r\n<head><title>") + t.title
                   + "</title></head>\r\n<body>\r\n<center><h1>"
                   + (t.detail ? "400 Bad Request" : t.title)
                   + "</h1></center>\r\n";
            if (t.detail) {
                page += std::string("<center>") + t.detail + "</center>\r\n";
            }
            // HALVO_VER is a string literal joined in by the compiler, so the expected page
            // follows a change of version.
            page += "<hr><center>" HALVO_VER "</center>\r\n"
                    "</body>\r\n</html>\r\n";
        }

        // Where there is no title, page is still empty, and a lone buffer with the end flag is
        // expected.
        EXPECT_EQ(sent, page + "<last>") << t.code;
        // The length must be set to the page's size, which is 0 for an empty body, and not stay at
        // the -1 given above.
        EXPECT_EQ(r->headers_out.content_length_n, (off_t) page.size())
            << t.code;

        hlv_destroy_pool(pool);
    }
}

} // namespace
