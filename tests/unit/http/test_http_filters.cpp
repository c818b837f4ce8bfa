#include <hlv_http.h>

#include <gtest/gtest.h>
#include <hlv_test_log.h>

#include <string>
#include <vector>

extern hlv_module_t  hlv_http_chunked_filter_module;

namespace {

/* what the stages below the chunked filter were given */
std::string  sent;
bool         header_passed;

hlv_int_t
capture_header(hlv_http_request_t *)
{
    header_passed = true;
    return HLV_OK;
}

hlv_int_t
capture_body(hlv_http_request_t *, hlv_chain_t *in)
{
    for (hlv_chain_t *cl = in; cl; cl = cl->next) {
        hlv_buf_t  *b = cl->buf;

        sent.append((char *) b->pos, b->last - b->pos);
        b->pos = b->last;
        if (b->last_buf) {
            sent += "<last>";
        }
    }

    return HLV_OK;
}


struct ChunkedFilter : ::testing::Test {
    hlv_test_log               tl;
    hlv_pool_t                *pool = nullptr;
    hlv_http_request_t        *r = nullptr;
    hlv_http_core_loc_conf_t  *clcf = nullptr;
    hlv_connection_t           c{};
    void                      *ctx[64]{};
    void                      *loc[64]{};

    void SetUp() override {
        pool = hlv_create_pool(4096, &tl.log);
        ASSERT_NE(pool, nullptr);

        r = (hlv_http_request_t *) hlv_pcalloc(pool, sizeof(*r));
        clcf = (hlv_http_core_loc_conf_t *) hlv_pcalloc(pool, sizeof(*clcf));
        clcf->chunked_transfer_encoding = 1;

        loc[hlv_http_core_module.ctx_index] = clcf;

        c.log = &tl.log;
        r->connection = &c;
        r->pool = pool;
        r->main = r;
        r->ctx = ctx;
        r->loc_conf = loc;
        r->method = HLV_HTTP_GET;
        r->http_version = HLV_HTTP_VERSION_11;
        r->headers_out.status = HLV_HTTP_OK;
        r->headers_out.content_length_n = -1;
        ASSERT_EQ(hlv_list_init(&r->headers_out.trailers, pool, 4,
                                sizeof(hlv_table_elt_t)), HLV_OK);

        hlv_http_top_header_filter = capture_header;
        hlv_http_top_body_filter = capture_body;

        auto  *m = (hlv_http_module_t *) hlv_http_chunked_filter_module.ctx;
        ASSERT_EQ(m->postconfiguration(nullptr), HLV_OK);

        sent.clear();
        header_passed = false;
    }

    void TearDown() override { hlv_destroy_pool(pool); }

    hlv_int_t body(std::vector<std::string> parts, bool last) {
        hlv_chain_t  *head = nullptr, **ll = &head;

        for (auto &p : parts) {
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
    ASSERT_EQ(hlv_http_top_header_filter(r), HLV_OK);
    EXPECT_TRUE(header_passed);
    ASSERT_TRUE(r->chunked);

    EXPECT_EQ(body({ "hello", " world" }, false), HLV_OK);
    EXPECT_EQ(sent, "b\r\nhello world\r\n");

    /* the size buffers are reused from the free list */
    sent.clear();
    EXPECT_EQ(body({ std::string(300, 'x') }, true), HLV_OK);
    EXPECT_EQ(sent, "12c\r\n" + std::string(300, 'x') + "\r\n0\r\n\r\n<last>");
}


TEST_F(ChunkedFilter, LastCallWithoutDataAndTrailers)
{
    ASSERT_EQ(hlv_http_top_header_filter(r), HLV_OK);

    EXPECT_EQ(body({}, true), HLV_OK);
    EXPECT_EQ(sent, "0\r\n\r\n<last>");

    hlv_table_elt_t  *t = (hlv_table_elt_t *)
                              hlv_list_push(&r->headers_out.trailers);
    t->hash = 1;
    hlv_str_set(&t->key, "X-Sum");
    hlv_str_set(&t->value, "42");

    sent.clear();
    EXPECT_EQ(body({ "ab" }, true), HLV_OK);
    EXPECT_EQ(sent, "2\r\nab\r\n0\r\nX-Sum: 42\r\n\r\n<last>");

    sent.clear();
    EXPECT_EQ(body({}, true), HLV_OK);
    EXPECT_EQ(sent, "0\r\nX-Sum: 42\r\n\r\n<last>");
}


TEST_F(ChunkedFilter, NotChunked)
{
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
        EXPECT_EQ(body({ "abc" }, false), HLV_OK);
        EXPECT_EQ(sent, "abc") << cs.what;
    }
}


TEST(HttpHost, Validation)
{
    hlv_test_log  tl;
    hlv_pool_t   *pool = hlv_create_pool(1024, &tl.log);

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
        std::string  s = c.in;
        hlv_str_t    host = { s.size(), (u_char *) s.data() };

        EXPECT_EQ(hlv_http_validate_host(&host, pool, 0), c.rc) << c.in;

        if (c.rc == HLV_OK) {
            EXPECT_EQ(std::string((char *) host.data, host.len), c.out)
                << c.in;
        }
    }

    hlv_destroy_pool(pool);
}

} // namespace
