/*
 * Feeds short HTTP texts to the hlv_http parsing functions and compares return codes, parsed spans
 * and flags with expected values. Small helpers build a zeroed request and a buffer over a private
 * copy of the text, call one parser, and copy results out as strings before that text is freed.
 * Parser progress lives in the request or in a chunk context, so some tests reveal the input a few
 * bytes at a time and expect the outcome of a single full call. Later tests cover URI normalising,
 * checks on dot segments, header value lookup and query arguments, mostly as tables of cases.
 */
#include <hlv_http.h>

#include <gtest/gtest.h>
#include <hlv_test_log.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

/* a zeroed request as the reader leaves it before the first line */
struct test_request {
    // The block comes from calloc, so it must be released with free and not delete, which is why
    // the deleter is named. The zeroing matters: the tests rely on a state of 0 and on null
    // pointers for fields the parser did not set.
    std::unique_ptr<hlv_http_request_t, decltype(&free)>  r{
        (hlv_http_request_t *) calloc(1, sizeof(hlv_http_request_t)), free };

    // The method is set by hand instead of being left at zero. The FOO_BAR row expects this value
    // after a successful parse of a well-formed but unknown method.
    test_request() { r->method = HLV_HTTP_UNKNOWN; }

    hlv_http_request_t *operator->() { return r.get(); }
    hlv_http_request_t *get() { return r.get(); }
};


// Owns the bytes that b points into, so it must outlive every use of pointers the parser stored in
// the request. Do not copy or move one: b would keep pointing at the storage of the source object.
struct test_buf {
    std::string  text;
    hlv_buf_t    b{};

    explicit test_buf(const std::string &s) : text(s) {
        // The parser moves pos forward as it consumes input, and last marks how much it may read.
        // Tests that feed input in pieces pull last back to start and raise it step by step, while
        // end stays at the end of the text.
        b.start = b.pos = (u_char *) text.data();
        b.last = b.end = b.start + text.size();
    }
};


// Copies the half-open range from start up to but not including end. A null pointer on either side
// gives "<null>", so an unset field shows up as a failed comparison and stays distinct from an
// empty range, which gives "".
std::string
span(u_char *start, u_char *end)
{
    return start && end ? std::string((char *) start, end - start)
                        : std::string("<null>");
}


// The buffer dies on return, so the text behind the pointers left in r is gone. Callers may use
// the return code, the numbers and offsets between pointers, but must not read through them.
hlv_int_t
parse_line(hlv_http_request_t *r, const std::string &line)
{
    test_buf  t(line);

    return hlv_http_parse_request_line(r, &t.b);
}


TEST(HttpParse, RequestLineResults)
{
    struct {
        const char  *line;
        hlv_int_t    rc;
        hlv_uint_t   method;
        hlv_uint_t   version;
    } cases[] = {
        { "GET / HTTP/1.1\r\n", HLV_OK, HLV_HTTP_GET, 1001 },
        { "\r\n\r\nHEAD /a HTTP/1.0\n", HLV_OK, HLV_HTTP_HEAD, 1000 },
        { "PROPPATCH /a HTTP/1.1\r\n", HLV_OK, HLV_HTTP_PROPPATCH, 1001 },
        { "UNLOCK /a HTTP/1.1\r\n", HLV_OK, HLV_HTTP_UNLOCK, 1001 },
        { "LOCK /a HTTP/1.1\r\n", HLV_OK, HLV_HTTP_LOCK, 1001 },
        { "CONNECT /a HTTP/1.1\r\n", HLV_OK, HLV_HTTP_CONNECT, 1001 },
        { "FOO_BAR /a HTTP/1.1\r\n", HLV_OK, HLV_HTTP_UNKNOWN, 1001 },
        { "get / HTTP/1.1\r\n", HLV_HTTP_PARSE_INVALID_METHOD, 0, 0 },
        { "GE;T / HTTP/1.1\r\n", HLV_HTTP_PARSE_INVALID_METHOD, 0, 0 },
        { "GET / HTTP/2.0\r\n", HLV_HTTP_PARSE_INVALID_VERSION, 0, 0 },
        { "GET / HTTP/10.0\r\n", HLV_HTTP_PARSE_INVALID_VERSION, 0, 0 },
        { "GET / HTTP/1.1000\r\n", HLV_HTTP_PARSE_INVALID_REQUEST, 0, 0 },
        { "GET / HTTP/1.999\r\n", HLV_OK, HLV_HTTP_GET, 1999 },
        { "GET / HTTP/0.9\r\n", HLV_HTTP_PARSE_INVALID_REQUEST, 0, 0 },
        { "GET / HTTP/1.1  \r\n", HLV_OK, HLV_HTTP_GET, 1001 },
        { "GET /\r\n", HLV_OK, HLV_HTTP_GET, 9 },
        { "POST /\r\n", HLV_HTTP_PARSE_INVALID_09_METHOD, 0, 0 },
        { "GET /a\tb HTTP/1.1\r\n", HLV_HTTP_PARSE_INVALID_REQUEST, 0, 0 },
        { "GET /a?\x01 HTTP/1.1\r\n", HLV_HTTP_PARSE_INVALID_REQUEST, 0, 0 },
        { "GET /\xc3\xa9 HTTP/1.1\r\n", HLV_OK, HLV_HTTP_GET, 1001 },
        { "GET /a HTTP/1.1\rX", HLV_HTTP_PARSE_INVALID_REQUEST, 0, 0 },
        { "GET a HTTP/1.1\r\n", HLV_HTTP_PARSE_INVALID_REQUEST, 0, 0 },
        { "GET ht~p://x/ HTTP/1.1\r\n", HLV_HTTP_PARSE_INVALID_REQUEST, 0, 0 },
        { "GET /a HTTPS/1.1\r\n", HLV_HTTP_PARSE_INVALID_REQUEST, 0, 0 },
    };

    for (auto &c : cases) {
        // A new request per row keeps the state left by a refused line from reaching the next one.
        test_request  r;
        hlv_int_t     rc = parse_line(r.get(), c.line);

        EXPECT_EQ(rc, c.rc) << c.line;

        if (rc == HLV_OK) {
            EXPECT_EQ(r->method, c.method) << c.line;
            EXPECT_EQ(r->http_version, c.version) << c.line;
            // A finished line must put the state back to 0, because the state is what lets a call
            // resume in the middle of a line. Left at another value, the next parse on the same
            // request would start part way through.
            EXPECT_EQ(r->state, 0u) << c.line;
        }
    }
}


// Pins where each pointer lands, since the ends do not all follow one convention and code that
// slices the line depends on it.
TEST(HttpParse, RequestLinePointers)
{
    test_request  r;
    test_buf      t("GET /dir/x.tar.gz?y=1+2 HTTP/1.1\r\nHost");

    ASSERT_EQ(hlv_http_parse_request_line(r.get(), &t.b), HLV_OK);

    // method_end points at the last byte of the method, not past it, so the half-open span needs
    // the + 1.
    EXPECT_EQ(span(r->request_start, r->method_end + 1), "GET");
    EXPECT_EQ(span(r->uri_start, r->uri_end), "/dir/x.tar.gz?y=1+2");
    // args_start is the byte after "?", so args_start - 1 is the "?" itself and ends the
    // extension. Of "x.tar.gz" only "gz" is expected: the last dot decides.
    EXPECT_EQ(span(r->uri_ext, r->args_start - 1), "gz");
    EXPECT_EQ(span(r->args_start, r->uri_end), "y=1+2");
    EXPECT_EQ(span(r->request_start, r->request_end),
              "GET /dir/x.tar.gz?y=1+2 HTTP/1.1");
    EXPECT_EQ(span(r->http_protocol.data, r->request_end), "HTTP/1.1");
    // pos must stop right after the LF. The bytes that follow belong to the first header line and
    // must be neither consumed nor lost.
    EXPECT_EQ(span(t.b.pos, t.b.last), "Host");
    EXPECT_FALSE(r->complex_uri);
    EXPECT_FALSE(r->quoted_uri);
    /* '+' in the query does not count, only in the path */
    EXPECT_FALSE(r->plus_in_uri);
}


// Checks the flags that the first pass raises on a target: complex for dot segments, doubled
// slashes or a fragment, quoted for a percent escape, plus for "+" in the path. In "/a.b/c" the
// later slash cancels the extension begun at the dot.
TEST(HttpParse, RequestLineMarks)
{
    struct {
        const char  *uri;
        bool         complex, quoted, plus;
        const char  *ext;
    } cases[] = {
        { "/a/b.html", false, false, false, "html" },
        { "/a.b/c", false, false, false, nullptr },
        { "/a/.b", true, false, false, nullptr },
        { "//a", true, false, false, nullptr },
        { "/a#f", true, false, false, nullptr },
        { "/a%20b", false, true, false, nullptr },
        { "/a+b", false, false, true, nullptr },
        { "/+", false, false, true, nullptr },
    };

    for (auto &c : cases) {
        test_request  r;
        test_buf      t(std::string("GET ") + c.uri + " HTTP/1.1\r\n");

        ASSERT_EQ(hlv_http_parse_request_line(r.get(), &t.b), HLV_OK) << c.uri;
        EXPECT_EQ(r->complex_uri, c.complex) << c.uri;
        EXPECT_EQ(r->quoted_uri, c.quoted) << c.uri;
        EXPECT_EQ(r->plus_in_uri, c.plus) << c.uri;

        // uri_ext is compared with null only for rows that are neither complex nor quoted. For the
        // others this test makes no claim about it.
        if (!c.ext && !c.complex && !c.quoted) {
            EXPECT_EQ(r->uri_ext, nullptr) << c.uri;
        }

        if (c.ext) {
            EXPECT_EQ(span(r->uri_ext, r->uri_end), c.ext) << c.uri;
        }
    }
}


// Absolute targets carry scheme, host and port before the path. Each of the three lines gets its
// own request, so a field set by one cannot satisfy a check on another.
TEST(HttpParse, AbsoluteTargets)
{
    test_request  r;
    test_buf      t("GET http://Example.com:8080?x=1 HTTP/1.1\r\n");

    ASSERT_EQ(hlv_http_parse_request_line(r.get(), &t.b), HLV_OK);
    EXPECT_EQ(span(r->schema_start, r->schema_end), "http");
    EXPECT_EQ(span(r->host_start, r->host_end), "Example.com");
    // host_end is the ":" here, so the port starts one byte later. The following checks show that
    // "?" may end the authority directly: the path is flagged as empty and the arguments are still
    // found.
    EXPECT_EQ(span(r->host_end + 1, r->port_end), "8080");
    EXPECT_TRUE(r->empty_path_in_uri);
    EXPECT_EQ(span(r->args_start, r->uri_end), "x=1");

    test_request  r2;
    test_buf      t2("GET http://h HTTP/1.0\r\n");

    ASSERT_EQ(hlv_http_parse_request_line(r2.get(), &t2.b), HLV_OK);
    // The target has neither path nor query, yet the URI range must read "/" and not be empty.
    EXPECT_EQ(span(r2->uri_start, r2->uri_end), "/");
    EXPECT_EQ(span(r2->host_start, r2->host_end), "h");

    test_request  r3;
    test_buf      t3("GET http://[::1]:81/p HTTP/1.1\r\n");

    ASSERT_EQ(hlv_http_parse_request_line(r3.get(), &t3.b), HLV_OK);
    // The brackets stay part of the host, and the colons inside them must not be taken for the
    // start of the port.
    EXPECT_EQ(span(r3->host_start, r3->host_end), "[::1]");
    EXPECT_EQ(span(r3->uri_start, r3->uri_end), "/p");
}


// Compares a parse that is resumed after each byte with one that sees the whole line. It catches
// pointers or state that survive only within a single call.
TEST(HttpParse, RequestLineByteByByte)
{
    std::string   line = "GET http://h:1/a/b.c?d HTTP/1.1\r\n";
    test_request  whole;

    ASSERT_EQ(parse_line(whole.get(), line), HLV_OK);

    test_request  r;
    test_buf      t(line);
    hlv_int_t     rc = HLV_AGAIN;

    for (size_t i = 1; i <= line.size(); i++) {
        // Only last moves; the text stays where it is, so pointers saved by earlier calls remain
        // valid. The line has 33 bytes, so the first 32 calls must ask for more and the last one
        // must finish.
        t.b.last = t.b.start + i;
        rc = hlv_http_parse_request_line(r.get(), &t.b);

        if (i < line.size()) {
            ASSERT_EQ(rc, HLV_AGAIN) << i;
            // A call that returns HLV_AGAIN must have consumed what it was given. Otherwise the
            // next call would see some bytes twice.
            ASSERT_EQ(t.b.pos, t.b.last);
        }
    }

    ASSERT_EQ(rc, HLV_OK);

    auto off = [](hlv_http_request_t *q, u_char *p) {
        return p - q->request_start;
    };

    EXPECT_EQ(off(r.get(), r->uri_start), off(whole.get(), whole->uri_start));
    EXPECT_EQ(off(r.get(), r->uri_end), off(whole.get(), whole->uri_end));
    EXPECT_EQ(off(r.get(), r->uri_ext), off(whole.get(), whole->uri_ext));
    EXPECT_EQ(off(r.get(), r->args_start), off(whole.get(), whole->args_start));
    EXPECT_EQ(off(r.get(), r->request_end),
              off(whole.get(), whole->request_end));
    EXPECT_EQ(off(r.get(), r->port_end), off(whole.get(), whole->port_end));
    EXPECT_EQ(r->http_version, 1001u);
}


// Holds copies instead of pointers, because the request and the buffer are gone once parse_header
// returns. The name and value are filled only when rc is HLV_OK and are empty otherwise.
struct header_result {
    hlv_int_t    rc;
    std::string  name, value;
    hlv_uint_t   hash, index;
    bool         invalid;
};


// Parses a single line in one call. With underscores left at 0, an underscore in a name marks the
// header as invalid, though the line itself still returns HLV_OK.
header_result
parse_header(const std::string &line, hlv_uint_t underscores = 0)
{
    test_request   r;
    test_buf       t(line);
    header_result  h;

    h.rc = hlv_http_parse_header_line(r.get(), &t.b, underscores);

    if (h.rc == HLV_OK) {
        h.name = span(r->header_name_start, r->header_name_end);
        h.value = span(r->header_start, r->header_end);
    }

    h.hash = r->header_hash;
    h.index = r->lowcase_index;
    h.invalid = r->invalid_header;

    return h;
}


TEST(HttpParse, HeaderLines)
{
    auto h = parse_header("Content-Type: text/html\r\n");
    EXPECT_EQ(h.rc, HLV_OK);
    EXPECT_EQ(h.name, "Content-Type");
    EXPECT_EQ(h.value, "text/html");
    // The hash is taken over the name in lower case, so "Content-Type" and "content-type" give the
    // same key. The index equals the length of the name, 12, as long as the name fits the ring.
    EXPECT_EQ(h.hash, hlv_hash_key((u_char *) "content-type", 12));
    EXPECT_EQ(h.index, 12u);

    /* the value is the same with or without spaces around it */
    EXPECT_EQ(parse_header("X:v\n").value, "v");
    EXPECT_EQ(parse_header("X:   v  \r\n").value, "v");
    EXPECT_EQ(parse_header("X: a b\r\n").value, "a b");
    EXPECT_EQ(parse_header("X:\r\n").value, "");

    /* a long name wraps the ring but the hash covers all of it */
    std::string  name(40, 'a');
    h = parse_header(name + ": 1\r\n");
    EXPECT_EQ(h.rc, HLV_OK);
    // 40 characters leave the index at 8, which is 40 modulo 32. So the index is not the length of
    // a long name and must not be used as one.
    EXPECT_EQ(h.index, 8u);
    EXPECT_EQ(h.hash, hlv_hash_key((u_char *) name.data(), name.size()));

    h = parse_header("X_Y: 1\r\n");
    EXPECT_EQ(h.rc, HLV_OK);
    EXPECT_TRUE(h.invalid);
    // The refused underscore is left out of the hash as well, so X_Y hashes like "xy". With the
    // option on, in the next case, it counts and the key is that of "x_y".
    EXPECT_EQ(h.hash, hlv_hash_key((u_char *) "xy", 2));

    h = parse_header("X_Y: 1\r\n", 1);
    EXPECT_FALSE(h.invalid);
    EXPECT_EQ(h.hash, hlv_hash_key((u_char *) "x_y", 3));

    EXPECT_TRUE(parse_header("X@Y: 1\r\n").invalid);

    // An empty line ends the header block and has its own code, so a caller can tell it from a
    // header with an empty value, which returns HLV_OK.
    EXPECT_EQ(parse_header("\r\n").rc, HLV_HTTP_PARSE_HEADER_DONE);
    EXPECT_EQ(parse_header("\n").rc, HLV_HTTP_PARSE_HEADER_DONE);

    // The rows are std::string because one of them holds a NUL, which needs the explicit length of
    // 8; a plain C string would stop there. A CR that is not followed by LF is refused both in a
    // value and on an empty line.
    struct {
        std::string  line;
    } bad[] = {
        { "X Y: 1\r\n" }, { ": 1\r\n" }, { " X: 1\r\n" },
        { std::string("X: a\0b\r\n", 8) }, { "X: 1\rZ" }, { "\rZ" },
        { "HTTP/1.1 200 OK\r\n" }, { "X\tY: 1\r\n" },
    };

    for (auto &c : bad) {
        EXPECT_EQ(parse_header(c.line).rc, HLV_HTTP_PARSE_INVALID_HEADER)
            << c.line;
    }
}


// Parses two headers and the closing empty line from one buffer with one request, revealing a byte
// only when the parser asks for it.
TEST(HttpParse, HeaderLinesResume)
{
    std::string   text = "Accept-Encoding:  gzip, br \r\nX: y\r\n\r\n";
    test_request  r;
    test_buf      t(text);
    hlv_int_t     rc;
    std::string   names;

    // Starts with no visible input, so the first call has nothing to read and must answer
    // HLV_AGAIN.
    t.b.last = t.b.start;

    for (;;) {
        rc = hlv_http_parse_header_line(r.get(), &t.b, 0);

        if (rc == HLV_AGAIN) {
            // Stops the test if the parser still wants input after the last byte; without this,
            // last would run past the end of the text.
            ASSERT_LT(t.b.last, t.b.end);
            t.b.last++;
            continue;
        }

        if (rc == HLV_OK) {
            names += span(r->header_name_start, r->header_name_end) + "="
                     + span(r->header_start, r->header_end) + ";";
            // The index must start again with each header: it is 15 for Accept-Encoding and then 1
            // for X. Without the reset the second check would see the two names added up.
            EXPECT_EQ(r->lowcase_index,
                      (hlv_uint_t) (r->header_name_end - r->header_name_start));
            // Goes round without adding a byte, since the next line may need no new input before
            // it is judged.
            continue;
        }

        break;
    }

    // The loop also ends on an error code, so the result is checked here. pos at end shows that
    // the closing empty line was consumed too.
    EXPECT_EQ(rc, HLV_HTTP_PARSE_HEADER_DONE);
    EXPECT_EQ(names, "Accept-Encoding=gzip, br;X=y;");
    EXPECT_EQ(t.b.pos, t.b.end);
}


// The same status line is refused as a header in HeaderLines, where upstream is null. With
// upstream set, one call skips it and goes on to return the header behind it.
TEST(HttpParse, BackendRepeatedStatusLineIsSkipped)
{
    test_request  r;
    test_buf      t("HTTP/1.1 200 OK\r\nX: 1\r\n");
    int           dummy;

    // Only the fact that the pointer is not null is used here. It points at an int, so a parser
    // that reads through it would break this test.
    r->upstream = (hlv_http_upstream_t *) &dummy;

    ASSERT_EQ(hlv_http_parse_header_line(r.get(), &t.b, 0), HLV_OK);
    EXPECT_EQ(span(r->header_name_start, r->header_name_end), "X");
}


struct status_result {
    hlv_int_t          rc;
    hlv_http_status_t  st;
    std::string        text;
};


// The text is copied while the buffer is alive. The start and end pointers in the returned st are
// stale afterwards, so callers use only its code and version.
status_result
parse_status(const std::string &line)
{
    test_request   r;
    test_buf       t(line);
    status_result  s{};

    s.rc = hlv_http_parse_status_line(r.get(), &t.b, &s.st);

    if (s.rc == HLV_OK) {
        s.text = span(s.st.start, s.st.end);
    }

    return s;
}


// The code is built from exactly three digits, and the text starts at the first of them and not at
// the reason phrase. Hence "404 Not Found" includes the number, and a line with no phrase still
// yields "204".
TEST(HttpParse, StatusLines)
{
    auto s = parse_status("HTTP/1.1 404 Not Found\r\n");
    EXPECT_EQ(s.rc, HLV_OK);
    EXPECT_EQ(s.st.code, 404u);
    EXPECT_EQ(s.st.http_version, 1001u);
    EXPECT_EQ(s.text, "404 Not Found");

    /* the text starts at the first digit even with spaces among them */
    s = parse_status("HTTP/1.0 2 0 0 OK\n");
    EXPECT_EQ(s.rc, HLV_OK);
    EXPECT_EQ(s.st.code, 200u);
    EXPECT_EQ(s.text, "2 0 0 OK");

    s = parse_status("HTTP/1.1 200.x\r\n");
    EXPECT_EQ(s.rc, HLV_OK);
    EXPECT_EQ(s.st.code, 200u);

    s = parse_status("HTTP/1.1 204\r\n");
    EXPECT_EQ(s.rc, HLV_OK);
    EXPECT_EQ(s.text, "204");

    // Refused here: version 0.9, another protocol name, a letter within the code, a fourth digit,
    // and a CR without LF.
    for (const char *bad : { "HTTP/0.9 200 OK\r\n", "ICY 200 OK\r\n",
                             "HTTP/1.1 20x\r\n", "HTTP/1.1 2000\r\n",
                             "HTTP/1.1 200 OK\rx" })
    {
        EXPECT_EQ(parse_status(bad).rc, HLV_ERROR) << bad;
    }
}


/* runs the chunked parser over text fed in pieces of `step` bytes */
struct chunked_run {
    hlv_int_t    rc = HLV_AGAIN;
    std::string  data;
    // -1 means that no chunk data has been reached yet. Real lengths are never negative, which
    // run_chunked checks as it goes.
    off_t        first_length = -1;
};


// The parser handles only the framing and returns HLV_OK when chunk data is next; taking that data
// is the job of this loop. It ends on HLV_DONE, on an error, or when the whole text has been
// shown, in which case rc stays HLV_OK or HLV_AGAIN for a body that is cut short.
chunked_run
run_chunked(const std::string &text, size_t step, size_t max_line = 1024)
{
    test_request        r;
    test_buf            t(text);
    hlv_http_chunked_t  ctx{};
    chunked_run         run;

    ctx.max_line = max_line;

    t.b.last = t.b.start;

    while (true) {
        run.rc = hlv_http_parse_chunked(r.get(), &t.b, &ctx);

        if (run.rc == HLV_OK) {
            if (run.first_length < 0) {
                run.first_length = ctx.length;
            }

            // ctx.size is what remains of the current chunk, which may be more than the bytes
            // visible so far. The smaller of the two is taken, so a chunk can be collected over
            // several pieces.
            size_t  n = std::min<size_t>(ctx.size, t.b.last - t.b.pos);

            run.data.append((char *) t.b.pos, n);
            t.b.pos += n;
            // The size must drop by what was taken. It is how the parser knows, at 0, that the
            // data is over and the CRLF comes next.
            ctx.size -= n;

            // Bytes are left in the window, so the parser runs again before more input is shown.
            // Falling through instead could end the loop at the end of the text with framing still
            // unread.
            if (t.b.pos < t.b.last) {
                continue;
            }
        }

        if (run.rc == HLV_OK || run.rc == HLV_AGAIN) {
            EXPECT_GE(ctx.length, 0);

            if (t.b.last == t.b.end) {
                break;
            }

            t.b.last = std::min(t.b.end, t.b.last + step);
            continue;
        }

        break;
    }

    return run;
}


// The body must decode the same whole, in single bytes and in pieces of three. Extensions and
// trailers are skipped and do not show up in the data.
TEST(HttpParse, Chunked)
{
    std::string  body = "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n";

    for (size_t step : { body.size(), (size_t) 1, (size_t) 3 }) {
        auto run = run_chunked(body, step);
        EXPECT_EQ(run.rc, HLV_DONE) << step;
        EXPECT_EQ(run.data, "hello") << step;
    }

    /* the least still needed after the size line: data, CRLF, "0", LF LF */
    EXPECT_EQ(run_chunked(body, body.size()).first_length, 9);

    EXPECT_EQ(run_chunked("A\r\n0123456789\r\n1\r\nx\r\n0\r\n\r\n", 1).data,
              "0123456789x");
    EXPECT_EQ(run_chunked("0\r\n\r\n", 1).rc, HLV_DONE);

    // The limit on a chunk size lies between these first two values. The accepted one ends with
    // HLV_OK because a single byte of its data is present and the input then runs out; a size over
    // the limit is refused at once instead of overflowing.
    EXPECT_EQ(run_chunked("7ffffffffffffff\r\nx", 100).rc, HLV_OK);
    EXPECT_EQ(run_chunked("800000000000000\r\nx", 100).rc, HLV_ERROR);
    EXPECT_EQ(run_chunked("ffffffffffffffffff\r\n", 100).rc, HLV_ERROR);

    for (const char *bad : { "x\r\n", "5\r\nhelloX", "5\rX", "0\r\n\rX",
                             "-1\r\n", "5 x\r\nhello\r\n0\r\n\r" "X" })
    {
        EXPECT_EQ(run_chunked(bad, 1).rc, HLV_ERROR) << bad;
    }
}


// Each refused body lacks a CR in one place or more, so every spot where a line may end is tried
// separately.
TEST(HttpParse, ChunkedFramingNeedsCrlf)
{
    /* a bare LF anywhere in the framing: after the size, the extension,
     * the data, the last chunk, a trailer line, or ending the trailers */
    for (const char *bad : { "5\nhello\r\n0\r\n\r\n",
                             "5;x\nhello\r\n0\r\n\r\n",
                             "5\r\nhello\n0\r\n\r\n",
                             "5\r\nhello\r\n0\n\r\n",
                             "5\r\nhello\r\n0;e\n\r\n",
                             "5\r\nhello\r\n0\r\n\n",
                             "5\r\nhello\r\n0\r\nT: x\n\r\n",
                             "5\r\nhello\r\n0\r\nT: x\r\n\n",
                             "0\n\n" })
    {
        // With 1 each byte comes in its own call, and with 100 the whole text comes together, as
        // each body is shorter than that. The verdict must not depend on how the input is split.
        for (size_t step : { (size_t) 1, (size_t) 100 }) {
            EXPECT_EQ(run_chunked(bad, step).rc, HLV_ERROR) << bad;
        }
    }

    // The counterpart with each CR in place: a size with an extension, a last chunk with an
    // extension and two trailers are accepted.
    EXPECT_EQ(run_chunked("5;x\r\nhello\r\n0;y\r\nT: x\r\nU: y\r\n\r\n",
                          1).rc, HLV_DONE);
}


// max_line limits the bytes of framing between two stretches of data. This keeps a body from
// growing without end in extensions, leading zeros or trailers that add no data.
TEST(HttpParse, ChunkedFramingIsBounded)
{
    /* counted: every byte from the end of one chunk's data to the start
     * of the next, the CRLF after the data included */
    struct {
        std::string  body;
        // Worked for the first row: "5;" is 2, the extension 100 and the CRLF 2, which makes 104.
        // The framing after "hello" is only 7 bytes, so the size line is the longest run.
        size_t       framing;      /* the longest run of framing bytes */
    } cases[] = {
        /* a size line: "5;" the extension CRLF */
        { "5;" + std::string(100, 'e') + "\r\nhello\r\n0\r\n\r\n", 104 },
        /* leading zeros add nothing to the size but still count */
        { std::string(100, '0') + "5\r\nhello\r\n0\r\n\r\n", 103 },
        /* the CRLF after the data and the last chunk with its trailers */
        { "5\r\nhello\r\n0\r\nT: " + std::string(100, 't') + "\r\n\r\n",
          2 + 3 + 3 + 100 + 2 + 2 },
        /* one trailer after another is one section */
        { "1\r\nx\r\n0\r\n" + std::string(50, 'a') + "\r\n"
          + std::string(50, 'b') + "\r\n\r\n", 2 + 3 + 52 + 52 + 2 },
    };

    for (auto &c : cases) {
        for (size_t step : { (size_t) 1, (size_t) 7, c.body.size() }) {
            // The limit is inclusive: a run exactly as long as max_line passes, and the call below
            // with one less must fail. Trying several piece sizes shows that the count carries
            // over from call to call.
            auto  run = run_chunked(c.body, step, c.framing);
            EXPECT_EQ(run.rc, HLV_DONE) << c.body << " " << step;

            EXPECT_EQ(run_chunked(c.body, step, c.framing - 1).rc, HLV_ERROR)
                << c.body << " " << step;
        }
    }

    /* the count starts again with every chunk's data */
    std::string  many;

    for (int i = 0; i < 100; i++) {
        many += "1;ext\r\nx\r\n";
    }

    many += "0\r\n\r\n";
    // Between two data bytes there are 9 bytes of framing, the CRLF and "1;ext" with its own CRLF,
    // so 16 is enough for each gap. Over the body they add up to about 900, which would fail if
    // the count did not restart.
    EXPECT_EQ(run_chunked(many, 5, 16).rc, HLV_DONE);
    EXPECT_EQ(run_chunked(many, 5, 16).data, std::string(100, 'x'));
}


// Runs the two steps in the order they depend on: the request line parser finds the target, then
// the complex URI parser writes the normalised path into a buffer given by the caller. Returns ""
// on failure, with the reason in rc.
std::string
normalise(const std::string &target, hlv_int_t *rc, hlv_uint_t merge = 1,
    std::string *exten = nullptr, std::string *args = nullptr)
{
    test_request  r;
    std::string   line = "GET " + target + " HTTP/1.1\r\n";
    test_buf      t(line);

    // The code -100 is used for a target that the first step already refuses, which keeps it apart
    // from a result of the second step.
    if (hlv_http_parse_request_line(r.get(), &t.b) != HLV_OK) {
        *rc = -100;
        return "";
    }

    // The parser writes through uri.data, so the space must exist beforehand. A buffer longer than
    // the whole request line has room for the path, as decoding and merging make it shorter, not
    // longer.
    std::string  out(line.size() + 1, '\0');

    r->uri.data = (u_char *) out.data();
    *rc = hlv_http_parse_complex_uri(r.get(), merge);

    if (exten) {
        *exten = std::string((char *) r->exten.data, r->exten.len);
    }

    if (args) {
        // The arguments can be left in two forms: as a pointer into the request line, or, when
        // args_start is null, as a string in r->args. Both are copied here, so callers need not
        // care which one was used.
        if (r->args_start) {
            *args = span(r->args_start, r->uri_end);
        } else {
            *args = std::string((char *) r->args.data, r->args.len);
        }
    }

    return *rc == HLV_OK ? out.substr(0, r->uri.len) : "";
}


// Escapes are decoded before dot segments are resolved: "/a%2f..%2fb" becomes "/a/../b" and then
// "/b", and "/%2e%2e/x" is refused like "/../x" for climbing above the root. Decoding happens
// once, so "/a%25b" gives "/a%b". A decoded "?" or "#" is part of the path and does not start a
// query or a fragment.
TEST(HttpParse, ComplexUri)
{
    struct {
        const char  *in;
        hlv_int_t    rc;
        const char  *out;
    } cases[] = {
        { "//a///b", HLV_OK, "/a/b" },
        { "/a/./b", HLV_OK, "/a/b" },
        { "/a/b/../c", HLV_OK, "/a/c" },
        { "/a/..", HLV_OK, "/" },
        { "/a/.", HLV_OK, "/a/" },
        { "/a/b/..?x", HLV_OK, "/a/" },
        { "/..", HLV_HTTP_PARSE_INVALID_REQUEST, "" },
        { "/../x", HLV_HTTP_PARSE_INVALID_REQUEST, "" },
        { "/a/../..", HLV_HTTP_PARSE_INVALID_REQUEST, "" },
        { "/%2e%2e/x", HLV_HTTP_PARSE_INVALID_REQUEST, "" },
        { "/%2E%2E", HLV_HTTP_PARSE_INVALID_REQUEST, "" },
        { "/a%2fb", HLV_OK, "/a/b" },
        { "/a%2f..%2fb", HLV_OK, "/b" },
        { "/a%3fb", HLV_OK, "/a?b" },
        { "/a%23b", HLV_OK, "/a#b" },
        { "/a%25b", HLV_OK, "/a%b" },
        { "/a%20b", HLV_OK, "/a b" },
        { "/a%00", HLV_HTTP_PARSE_INVALID_REQUEST, "" },
        { "/a%2", HLV_HTTP_PARSE_INVALID_REQUEST, "" },
        { "/a%", HLV_HTTP_PARSE_INVALID_REQUEST, "" },
        { "/a%zz", HLV_HTTP_PARSE_INVALID_REQUEST, "" },
        { "/a#frag", HLV_OK, "/a" },
        { "/.#x", HLV_OK, "/" },
        { "/a.b/.c", HLV_OK, "/a.b/.c" },
        { "/..a/b", HLV_OK, "/..a/b" },
        { "/a..", HLV_OK, "/a.." },
    };

    for (auto &c : cases) {
        hlv_int_t    rc;
        std::string  out = normalise(c.in, &rc);

        EXPECT_EQ(rc, c.rc) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }

    hlv_int_t    rc;
    std::string  exten, args;

    // With merge set to 0 the doubled slashes are kept as they are.
    EXPECT_EQ(normalise("//a//b", &rc, 0), "//a//b");

    EXPECT_EQ(normalise("/x.tar.gz?y=1#f", &rc, 1, &exten, &args),
              "/x.tar.gz");
    EXPECT_EQ(exten, "gz");
    EXPECT_EQ(args, "y=1");

    EXPECT_EQ(normalise("/./x.html?a", &rc, 1, &exten, &args), "/x.html");
    EXPECT_EQ(exten, "html");
    EXPECT_EQ(args, "a");

    // A name that starts with a dot has no extension, so the whole of ".htaccess" is the file
    // name.
    EXPECT_EQ(normalise("/a/.htaccess", &rc, 1, &exten), "/a/.htaccess");
    EXPECT_EQ(exten, "");

    EXPECT_EQ(normalise("http://h?q=1", &rc, 1, &exten, &args), "/");
    EXPECT_EQ(args, "q=1");
}


// Checks a URI that arrives as a bare range, with no method, version or buffer around it. An empty
// range is accepted, while a space, a DEL byte or a missing leading slash is refused.
TEST(HttpParse, SeparateUri)
{
    struct {
        const char  *uri;
        hlv_int_t    rc;
        bool         complex, quoted;
    } cases[] = {
        { "/a/b", HLV_OK, false, false },
        { "", HLV_OK, false, false },
        { "/a/../b", HLV_OK, true, false },
        { "/a%41", HLV_OK, false, true },
        { "/a b", HLV_ERROR, false, false },
        { "a", HLV_ERROR, false, false },
        { "/a\x7f", HLV_ERROR, false, false },
        { "/a?x#y", HLV_OK, true, false },
    };

    for (auto &c : cases) {
        test_request  r;
        // s has to stay alive and unchanged until the checks are done, since the request points
        // into its bytes.
        std::string   s = c.uri;

        r->uri_start = (u_char *) s.data();
        r->uri_end = r->uri_start + s.size();

        EXPECT_EQ(hlv_http_parse_uri(r.get()), c.rc) << c.uri;

        if (c.rc == HLV_OK) {
            EXPECT_EQ(r->complex_uri, c.complex) << c.uri;
            EXPECT_EQ(r->quoted_uri, c.quoted) << c.uri;
        }
    }
}


// Unlike ComplexUri, this check does not resolve ".." but refuses it: "/a/../b" fails although it
// stays below the root. Escapes are decoded first, dots within a longer name are allowed, and the
// query is not searched for dot segments.
TEST(HttpParse, UnsafeUri)
{
    hlv_test_log  tl;
    hlv_pool_t   *pool = hlv_create_pool(1024, &tl.log);

    ASSERT_NE(pool, nullptr);

    hlv_connection_t  c{};
    test_request      r;

    // A refusal is expected in the log, so the request needs a connection whose log is the one
    // captured by tl.
    c.log = &tl.log;
    r->connection = &c;
    r->pool = pool;

    struct {
        const char  *in;
        hlv_int_t    rc;
        const char  *uri, *args;
    } cases[] = {
        { "", HLV_ERROR, "", "" },
        { "?a", HLV_ERROR, "", "" },
        { "..", HLV_ERROR, "", "" },
        { "../x", HLV_ERROR, "", "" },
        { "/a/../b", HLV_ERROR, "", "" },
        { "/a/..", HLV_ERROR, "", "" },
        { "%2e%2e/x", HLV_ERROR, "", "" },
        { "/a/%2e%2e", HLV_ERROR, "", "" },
        { "/a%00", HLV_ERROR, "", "" },
        { "/a..b", HLV_OK, "/a..b", "" },
        { "/..a", HLV_OK, "/..a", "" },
        { "/a/b?x=../..", HLV_OK, "/a/b", "x=../.." },
        { "/a?b", HLV_OK, "/a", "b" },
        { "/a%20b", HLV_OK, "/a b", "" },
    };

    for (auto &cs : cases) {
        std::string  s = cs.in;
        hlv_str_t    uri = { s.size(), (u_char *) s.data() };
        hlv_str_t    args = hlv_null_string;
        // Asks for refused URIs to be logged; the loop looks for that message in the captured
        // text.
        hlv_uint_t   flags = HLV_HTTP_LOG_UNSAFE;

        // Emptied for each row, or the message from an earlier refusal would satisfy the check for
        // a later one.
        tl.text.clear();

        // uri is both input and output: on success it holds the decoded path without the query,
        // and args the part after "?".
        EXPECT_EQ(hlv_http_parse_unsafe_uri(r.get(), &uri, &args, &flags),
                  cs.rc) << cs.in;

        if (cs.rc == HLV_OK) {
            EXPECT_EQ(std::string((char *) uri.data, uri.len), cs.uri) << cs.in;
            EXPECT_EQ(std::string((char *) args.data, args.len), cs.args)
                << cs.in;
        } else {
            EXPECT_NE(tl.text.find("unsafe URI \""), std::string::npos)
                << cs.in;
        }
    }

    // Freed only after the loop, when the strings of the last row have been compared, and while
    // the log it was created with still exists.
    hlv_destroy_pool(pool);
}


// A name fails if a whole segment between slashes is "." or "..", or if it holds a NUL. Longer
// names made of dots, such as "..." or "a..", pass, as do doubled slashes and a leading slash.
TEST(HttpParse, SegmentsSafe)
{
    static const struct {
        std::string  name;
        bool         safe;
    } cases[] = {
        { "a", true }, { "a/b.html", true }, { "/a/b", true },
        { "..a", true }, { "a..", true }, { ".a/b.", true }, { "a//b", true },
        { "...", true }, { "", true },
        { ".", false }, { "..", false }, { "./a", false }, { "../a", false },
        { "a/.", false }, { "a/..", false }, { "a/./b", false },
        { "a/../b", false }, { "/..", false }, { "/../etc/x", false },
        { std::string("a\0b", 3), false }, { std::string("\0", 1), false },
    };

    for (const auto &c : cases) {
        /* exactly sized, so that a read past the end is seen */
        std::vector<u_char>  buf(c.name.begin(), c.name.end());

        // For the empty name the vector may hand over a null pointer, so a length of 0 must be
        // enough to decide.
        EXPECT_EQ(hlv_http_segments_safe(buf.data(), buf.size()), c.safe)
            << c.name;
    }
}


/*
 * Header values copied to the heap at their exact length, with no NUL
 * after them for a compare that runs past the end to stop at: the
 * sanitizer build sees such a read.
 */
struct exact_values {
    // Growing the vector moves the owning pointers but not the arrays, so elements made earlier
    // keep valid data. They stay valid as long as this object lives.
    std::vector<std::unique_ptr<u_char[]>>  held;

    // Returns the element by value, and next is stored as a plain pointer. A list is therefore
    // built from its tail: the following element must exist first and must not move afterwards.
    hlv_table_elt_t
    elt(const char *value, hlv_table_elt_t *next = nullptr)
    {
        size_t           len = strlen(value);
        hlv_table_elt_t  h{};

        held.emplace_back(new u_char[len]);
        memcpy(held.back().get(), value, len);

        h.hash = 1;
        h.value.data = held.back().get();
        h.value.len = len;
        h.next = next;

        return h;
    }
};


// Without a value argument the name must be a complete token, compared without regard to case and
// ended by a comma, spaces or the end of the value. A ";" does not end it, and a value that stops
// short of the full name must not be read further.
TEST(HttpParse, MultiHeaderTokens)
{
    exact_values  x;
    hlv_str_t     name = hlv_string("no-cache");

    struct {
        const char  *value;
        bool         found;
    } cases[] = {
        { "no-cache", true },
        { "max-age=0, No-Cache", true },
        { "no-cache  , x", true },
        { "x,no-cache   ", true },
        { "no-cachex", false },
        { "no-cache;x", false },
        { "x, no-cach", false },
        { "no-cache-x, no-cac", false },
        { "x;  ", false },
        { "ab", false },
        { "", false },
    };

    for (auto &c : cases) {
        hlv_table_elt_t  h = x.elt(c.value);

        EXPECT_EQ(hlv_http_parse_multi_header_lines(nullptr, &h, &name, nullptr)
                  != nullptr, c.found) << c.value;
    }

    hlv_table_elt_t  second = x.elt("a=1, no-cache");
    hlv_table_elt_t  first = x.elt("a=1", &second);

    // The result is the element that holds the token, not the head of the list.
    EXPECT_EQ(hlv_http_parse_multi_header_lines(nullptr, &first, &name,
                                                nullptr), &second);

    /* with a value: what follows "=" up to ";" or the end */
    hlv_str_t  q = hlv_string("q");

    // Spaces around "=" are dropped, so "q = 0.5" gives "0.5". A name with "=" and nothing behind
    // it is found with an empty value, while a name without "=" is not found; null and "" in the
    // table keep the two apart.
    struct {
        const char  *value;
        const char  *found;      /* null: not found */
    } valued[] = {
        { "x=1; q = 0.5; y", "0.5" },
        { "x=1; q=0.25", "0.25" },
        { "x=1; q =", "" },
        { "x=1; q  ", nullptr },
        { "x=1; q", nullptr },
        { "x=1; qq=1", nullptr },
    };

    for (auto &c : valued) {
        hlv_table_elt_t  h = x.elt(c.value);
        hlv_str_t        value = hlv_null_string;

        hlv_table_elt_t  *got = hlv_http_parse_multi_header_lines(nullptr, &h,
                                                                  &q, &value);

        if (c.found == nullptr) {
            EXPECT_EQ(got, nullptr) << c.value;
            continue;
        }

        ASSERT_EQ(got, &h) << c.value;
        EXPECT_EQ(std::string((char *) value.data, value.len), c.found)
            << c.value;
    }
}


// Only the pair at the start of a line names the cookie. The "sid=zzz" after "other=1;" is an
// attribute position and is passed over, so the search goes on to the next element and returns its
// "abc", without the part from ";" on.
TEST(HttpParse, SetCookieLines)
{
    exact_values     x;
    hlv_table_elt_t  b = x.elt("sid = abc; Path=/");
    hlv_table_elt_t  a = x.elt("other=1; sid=zzz", &b);
    hlv_str_t        name = hlv_string("SID");
    hlv_str_t        value;

    ASSERT_EQ(hlv_http_parse_set_cookie_lines(nullptr, &a, &name, &value), &b);
    EXPECT_EQ(std::string((char *) value.data, value.len), "abc");

    hlv_table_elt_t  e = x.elt("sid=");
    ASSERT_EQ(hlv_http_parse_set_cookie_lines(nullptr, &e, &name, &value), &e);
    EXPECT_EQ(value.len, 0u);

    // No "=" follows the full name in these lines, so nothing is found. The short ones end at
    // their last byte, where a comparison must stop.
    for (const char *v : { "sidx=1", "sid", "si", "sid  ", "" }) {
        hlv_table_elt_t  c = x.elt(v);
        EXPECT_EQ(hlv_http_parse_set_cookie_lines(nullptr, &c, &name, &value),
                  nullptr) << v;
    }
}


// A name counts only at the start or right after "&", so the "a" inside "xa=1" is skipped. Case is
// ignored, the first of two equal names wins, an empty value is a match, and a name without "=" is
// declined.
TEST(HttpParse, QueryArguments)
{
    struct {
        const char  *args, *name;
        hlv_int_t    rc;
        const char  *value;
    } cases[] = {
        { "xa=1&a=2", "a", HLV_OK, "2" },
        { "a=1", "A", HLV_OK, "1" },
        { "a=1&b=", "b", HLV_OK, "" },
        { "ab=1", "a", HLV_DECLINED, "" },
        { "a", "a", HLV_DECLINED, "" },
        { "", "a", HLV_DECLINED, "" },
        { "a=1&a=2", "a", HLV_OK, "1" },
    };

    for (auto &c : cases) {
        test_request  r;
        std::string   args = c.args;
        hlv_str_t     value = hlv_null_string;

        r->args.data = (u_char *) args.data();
        r->args.len = args.size();

        EXPECT_EQ(hlv_http_arg(r.get(), (u_char *) c.name, strlen(c.name),
                               &value), c.rc) << c.args << " " << c.name;

        if (c.rc == HLV_OK) {
            EXPECT_EQ(std::string((char *) value.data, value.len), c.value);
        }
    }

    std::string  s = "/a?b?c";
    hlv_str_t    uri = { s.size(), (u_char *) s.data() };
    hlv_str_t    args;

    // Splits at the first "?" only, so the second one stays in the arguments. uri is shortened in
    // place.
    hlv_http_split_args(nullptr, &uri, &args);
    EXPECT_EQ(std::string((char *) uri.data, uri.len), "/a");
    EXPECT_EQ(std::string((char *) args.data, args.len), "b?c");

    std::string  plain = "/a";
    uri = { plain.size(), (u_char *) plain.data() };
    // args still holds "b?c" from the call above, so this also shows that a URI without "?" resets
    // it to empty and leaves the URI whole.
    hlv_http_split_args(nullptr, &uri, &args);
    EXPECT_EQ(uri.len, 2u);
    EXPECT_EQ(args.len, 0u);
}

} // namespace
