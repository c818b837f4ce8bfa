"""Reading requests: parser errors and their statuses, HTTP/0.9, a request
delivered byte by byte, pipelining, large header buffers, Host checks and
the Content-Length and Transfer-Encoding rules."""

import time

import pytest

from halvo_test import wait_for
from halvo_test.web import (connect, exchange, make_site, page, raw_response,
                            start_http, Reader)


@pytest.fixture
def site(server, prefix):
    make_site(prefix, {"a.txt": b"file a\n", "b.txt": b"file b\n"})
    return start_http(server, prefix, """
        large_client_header_buffers 2 1k;
        log_format length '$request_length';
        access_log log/length.log length;
        server {
            listen LISTEN;
            server_name main.test;
            root html;
        }
        server {
            listen LISTEN;
            server_name other.test;
            root other;
        }""")


def one(port, raw):
    return exchange(port, raw)[0]


@pytest.mark.parametrize("raw,status,text", [
    (b"get / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "client sent invalid method"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nBad Header: 1\r\n\r\n", 400,
     "client sent invalid header line"),
    (b"GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
     "client sent invalid request"),
    (b"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, "client sent invalid version"),
    (b"GET /../x HTTP/1.1\r\nHost: x\r\n\r\n", 400,
     "client sent invalid request"),
    (b"GET / HTTP/1.1\r\n\r\n", 400,
     'client sent HTTP/1.1 request without "Host" header'),
    (b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400,
     "client sent duplicate host header"),
    (b"GET / HTTP/1.1\r\nHost: a..b\r\n\r\n", 400,
     "client sent invalid host header"),
    (b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400,
     "client sent invalid host header"),
    (b"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400, "client sent invalid host header"),
    (b"GET http://a..b/ HTTP/1.1\r\nHost: x\r\n\r\n", 400,
     "client sent invalid host in request line"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
     b"Content-Length: 1\r\n\r\nx", 400, "client sent duplicate header line"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400,
     'client sent invalid "Content-Length" header'),
    (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n", 400,
     'client sent "Content-Length" and "Transfer-Encoding" headers'),
    (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     501, 'client sent unknown "Transfer-Encoding": "gzip, chunked"'),
    (b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
     'client sent HTTP/1.0 request with "Transfer-Encoding" header'),
    (b"TRACE / HTTP/1.1\r\nHost: x\r\n\r\n", 405, "client sent TRACE method"),
    (b"CONNECT / HTTP/1.1\r\nHost: x\r\n\r\n", 405,
     "client sent CONNECT method"),
])
def test_refused_requests(site, raw, status, text):
    r = one(site.port, raw)
    assert r.status == status
    assert text in site.log_text()
    # refusals that end the connection say so
    if status in (400, 501):
        assert r.header("Connection") == "close"


def test_error_pages_are_exact(site):
    cases = [
        (b"get / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         page("400 Bad Request")),
        (b"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
         page("505 HTTP Version Not Supported")),
        (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x\r\n\r\n",
         "HTTP/1.1 501 Not Implemented", page("501 Not Implemented")),
        (b"GET /" + b"a" * 1100 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414 Request-URI Too Large", page("414 Request-URI Too Large")),
        # a header line that fits no large buffer: 494 goes out as 400
        (b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"v" * 1100 + b"\r\n\r\n",
         "HTTP/1.1 400 Bad Request",
         page(None, "Request Header Or Cookie Too Large")),
    ]
    for raw, status_line, body in cases:
        r = one(site.port, raw)
        assert r.status_line == status_line, raw[:40]
        assert r.body == body, raw[:40]
    assert "client sent too long URI" in site.log_text()
    assert 'client sent too long header line: "X: vvv' in site.log_text()


def test_secret_header_values_are_not_logged(site):
    r = one(site.port, b"GET / HTTP/1.1\r\nHost: x\r\nCookie: a=SECRET1\r\n"
                       b"Authorization: Basic SECRET2\r\n"
                       b"Authorization: Basic SECRET3\r\n\r\n")
    assert r.status == 400
    log = site.log_text()
    assert "client sent duplicate header line" in log
    assert "SECRET" not in log


@pytest.mark.parametrize("kind,lines,message", [
    ("duplicate", [b"authorization: Basic SECRET1",
                   b"AUTHORIZATION: Basic SECRET2"],
     "client sent duplicate header line"),
    ("duplicate", [b"Authorization: Basic SECRET1",
                   b"aUtHoRiZaTiOn: Basic SECRET2"],
     "client sent duplicate header line"),
    ("too long", [b"PROXY-AUTHORIZATION: Basic SECRET" + b"v" * 1100],
     "client sent too long header line"),
    ("too long", [b"cookie: a=SECRET" + b"v" * 1100],
     "client sent too long header line"),
    ("too long", [b"authorization: Basic SECRET" + b"v" * 1100],
     "client sent too long header line"),
    ("invalid", [b"COOKIE: a=SECRET\x00b"], "client sent invalid header line"),
    ("invalid", [b"proxy-authorization: Basic SECRET\x00"],
     "client sent invalid header line"),
    ("invalid", [b"Authorization: Basic SECRET\x00"],
     "client sent invalid header line"),
])
def test_credentials_are_masked_whatever_the_spelling(site, kind, lines,
                                                      message):
    raw = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"".join(
        l + b"\r\n" for l in lines) + b"\r\n"
    r = one(site.port, raw)
    assert r.status == 400
    # the name is still shown, so the line can be told apart
    name = lines[-1].split(b":")[0].decode()
    wait_for(lambda: message in site.log_text(), what=message)
    log = site.log_text()
    assert ('%s: "%s' % (message, name)) in log, log
    assert "SECRET" not in log


def test_http09(site):
    data = raw_response(site.port, b"GET /a.txt\r\n")
    # no status line and no header: only the body
    assert data == b"file a\n"
    # an HTTP/0.9 error is the page alone too
    data = raw_response(site.port, b"POST /a.txt\r\n")
    assert data == page("400 Bad Request")
    assert "client sent invalid method in HTTP/0.9 request" in site.log_text()


def test_byte_by_byte(site):
    raw = (b"\r\nGET http://main.test/a.txt?x=1 HTTP/1.1\r\n"
           b"Host: main.test\r\nUser-Agent: slow\r\nConnection: close\r\n\r\n")
    with connect(site.port) as s:
        for i in range(len(raw)):
            s.send(raw[i:i + 1])
            time.sleep(0.002)
        r = Reader(s).response()
    assert r.status == 200 and r.body == b"file a\n"


def test_pipelined_requests_in_one_segment(site, prefix):
    reqs = [b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET /b.txt?longer HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"]
    rs = exchange(site.port, b"".join(reqs), count=3)
    assert [r.body for r in rs] == [b"file a\n", b"file b\n", b"file a\n"]
    assert [r.header("Connection") for r in rs] == \
        ["keep-alive", "keep-alive", "close"]
    # each counts from its own start, not from the buffer's
    log = prefix / "log" / "length.log"
    logged = wait_for(lambda: log.read_text().split(), ok=lambda v: len(v) >= 3)
    assert [int(n) for n in logged] == [len(r) for r in reqs]


def test_header_crossing_into_large_buffers(site):
    # the small buffer (1k) ends inside a header line; the lines move into
    # the large buffers (2 of 1k) with every parser pointer
    pad = b"X-Pad: " + b"p" * 700 + b"\r\n"
    raw = (b"GET /a.txt?arg=" + b"q" * 400 + b" HTTP/1.1\r\nHost: x\r\n" + pad +
           pad + b"Connection: close\r\n\r\n")
    r = one(site.port, raw)
    assert r.status == 200 and r.body == b"file a\n"

    # a pipelined request whose start lies in a large buffer
    raw = (b"GET /a.txt HTTP/1.1\r\nHost: x\r\n" + pad + b"\r\n"
           b"GET /b.txt HTTP/1.1\r\nHost: x\r\n" + pad +
           b"Connection: close\r\n\r\n")
    rs = exchange(site.port, raw, count=2)
    assert [r.body for r in rs] == [b"file a\n", b"file b\n"]

    # more header than the large buffers hold
    r = one(site.port, b"GET / HTTP/1.1\r\nHost: x\r\n" + pad * 4 + b"\r\n")
    assert r.status == 400
    assert r.body == page(None, "Request Header Or Cookie Too Large")


def test_empty_lines_fill_the_first_buffer(site):
    raw = b"\r\n" * 700 + b"GET /a.txt HTTP/1.1\r\nHost: x\r\n" \
        b"Connection: close\r\n\r\n"
    r = one(site.port, raw)
    assert r.status == 200


@pytest.mark.parametrize("host,body", [
    ("main.test", b"file a\n"),
    ("MAIN.Test.", b"file a\n"),
    ("main.test:8080", b"file a\n"),
    ("other.test", None),
    ("unknown.test", b"file a\n"),      # the default server
])
def test_virtual_server_by_host(site, host, body):
    r = one(site.port, ("GET /a.txt HTTP/1.1\r\nHost: %s\r\n"
                        "Connection: close\r\n\r\n" % host).encode())
    if body is None:
        assert r.status == 404
        assert "/other/a.txt" in site.log_text()
    else:
        assert r.body == body


def test_host_in_request_line_wins(site):
    r = one(site.port, b"GET http://other.test/a.txt HTTP/1.1\r\n"
                       b"Host: main.test\r\nConnection: close\r\n\r\n")
    assert r.status == 404
    assert "/other/a.txt" in site.log_text()


def test_http10_without_host(site):
    r = one(site.port, b"GET /a.txt HTTP/1.0\r\n\r\n")
    assert r.status == 200 and r.header("Connection") == "close"


def test_chunked_transfer_encoding_any_case_is_accepted(site):
    r = one(site.port, b"GET /a.txt HTTP/1.1\r\nHost: x\r\n"
                       b"Transfer-Encoding: ChUnKeD\r\nConnection: close\r\n\r\n"
                       b"3\r\nabc\r\n0\r\n\r\n")
    assert r.status == 200 and r.body == b"file a\n"


def test_client_closing_early_is_logged(site):
    with connect(site.port) as s:
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost:")
    deadline = time.time() + 3
    while time.time() < deadline:
        if "client prematurely closed connection" in site.log_text():
            break
        time.sleep(0.05)
    assert "client prematurely closed connection" in site.log_text()
