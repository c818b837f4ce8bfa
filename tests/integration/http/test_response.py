"""Responses: error_page rules, the redirect pages, server_tokens, the
MSIE rules, keep-alive limits, lingering close and limit_rate."""

import os
import time

import pytest

from halvo_test import free_port
from halvo_test.clients import http2
from halvo_test.web import (connect, exchange, get, make_site, page,
                            raw_response, start_http, Reader)

FILES = {"a.txt": b"file a\n", "err.html": b"custom error\n",
         "big.bin": b"x" * 300000, "err": None, "err/x.html": b"in err\n"}


@pytest.fixture
def site(server, prefix):
    make_site(prefix, FILES)
    return start_http(server, prefix, """
        keepalive_requests 3;
        lingering_timeout 1s;
        server {
            listen LISTEN;
            root html;
            location /p/ { error_page 404 /err.html; }
            location /p200/ { error_page 404 =200 /err.html; }
            location /pzero/ { error_page 404 = /a.txt; }
            location /named/ { error_page 404 @fallback; }
            location @fallback { root other; }
            location /abs/ { error_page 404 http://example.test/moved; }
            location /abs301/ { error_page 404 =301 http://example.test/m; }
            location /abs303/ { error_page 404 =303 http://example.test/m; }
            location /abs307/ { error_page 404 =307 http://example.test/m; }
            location /abs308/ { error_page 404 =308 http://example.test/m; }
            location /abs200/ { error_page 404 =200 http://example.test/m; }
            location /loop/ { error_page 404 /loop/again; }
            location /rec/ { recursive_error_pages on;
                             error_page 404 /rec/again; }
            location /recurl/ { recursive_error_pages on;
                                error_page 404 500 http://example.test$uri; }
            location /tokens/ { server_tokens off; }
            location /s304/ { error_page 404 =304 /err.html; }
            location /s203/ { error_page 404 =203 /a.txt; }
            location /s407/ { error_page 404 =407 /a.txt; }
            location /s599/ { error_page 404 =599 /a.txt; }
            location /noka/ { keepalive_timeout 0; }
            location /kahdr/ { keepalive_timeout 30s 25s; }
            location /slow/ { limit_rate 200k; limit_rate_after 100k; }
            location /msie/ { msie_padding on; }
            location /refresh/ { msie_refresh on;
                                 error_page 404 http://example.test/r?a=1; }
        }""")


def test_error_page_to_uri_keeps_status(site):
    r = get(site.port, "/p/missing")
    assert r.status == 404 and r.body == b"custom error\n"
    # a POST is turned into a GET for the error page
    r = get(site.port, "/p/missing", method="POST",
            headers="Content-Length: 0\r\n")
    assert r.status == 404 and r.body == b"custom error\n"
    # a HEAD stays a HEAD
    r = get(site.port, "/p/missing", method="HEAD")
    assert r.status == 404 and r.body == b""


def test_error_page_overwrite(site):
    r = get(site.port, "/p200/missing")
    assert r.status == 200 and r.body == b"custom error\n"
    r = get(site.port, "/pzero/missing")
    assert r.status == 200 and r.body == b"file a\n"


def test_error_page_to_named_location(site):
    other = site.prefix / "other" / "named"
    other.mkdir(parents=True)
    (other / "f.txt").write_bytes(b"from other\n")
    os.chmod(site.prefix / "other", 0o755)
    os.chmod(other, 0o755)
    r = get(site.port, "/named/f.txt")
    assert r.status == 404 and r.body == b"from other\n"


def test_unsafe_error_page_location_gives_the_built_in_500(site):
    # the 500 that replaces a Location holding CR LF must not run the rule
    # that built it again: that ran without end and overflowed the stack
    for version in ("1.0", "1.1"):
        r = get(site.port, "/recurl/a%0d%0aX:%20y", version=version)
        assert r.status == 500 and r.body == page("500 Internal Server Error")
        assert r.header("Location") is None and r.header("X") is None
    assert get(site.port, "/a.txt").body == b"file a\n"
    assert "holds CR, LF or NUL, not sent" in site.log_text()


def test_error_page_after_a_body_its_location_accepted(server, prefix):
    # the page's location allows 10 bytes, the one that failed 1m: the
    # client gets the page, not a 413, and the connection goes on
    make_site(prefix, {"fb.html": b"fallback\n", "a.txt": b"file a\n",
                       "big": None})
    h2port = free_port()
    srv = start_http(server, prefix, """
        server { listen LISTEN; listen 127.0.0.1:%d http2; root html;
                 client_max_body_size 10; error_page 404 /fb.html;
                 location /big/ { client_max_body_size 1m; } }""" % h2port)
    body = b"b" * 300000
    with connect(srv.port) as s:
        s.sendall(b"POST /big/missing HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body
                  + b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        rd = Reader(s)
        r = rd.response()
        assert (r.status, r.body) == (404, b"fallback\n")
        r = rd.response()
        assert (r.status, r.body) == (200, b"file a\n")
    # on a stream the body's DATA is skipped, and not measured again either
    r = http2(h2port, "POST", "/big/missing", body=b"b" * 16000,
              headers=[("content-length", "16000")])
    assert (r.status, r.body) == (404, b"fallback\n")
    assert "too large body" not in srv.log_text()


@pytest.mark.parametrize("path,status,title", [
    ("/abs/x", 302, "302 Found"),
    ("/abs301/x", 301, "301 Moved Permanently"),
    ("/abs303/x", 303, "303 See Other"),
    ("/abs307/x", 307, "307 Temporary Redirect"),
    ("/abs308/x", 308, "308 Permanent Redirect"),
    ("/abs200/x", 302, "302 Found"),
])
def test_error_page_to_url(site, path, status, title):
    r = get(site.port, path)
    assert r.status == status
    assert r.header("Location").startswith("http://example.test/m")
    assert r.body == page(title)
    if status == 302:
        # the page says "Found", the status line the older name
        assert r.status_line == "HTTP/1.1 302 Moved Temporarily"


def test_error_page_recursion(site):
    # the error page's own 404 gets the built-in page
    r = get(site.port, "/loop/missing")
    assert r.status == 404 and r.body == page("404 Not Found")
    # with recursion on, the rules run until the URI budget is spent
    r = get(site.port, "/rec/missing")
    assert r.status == 500 and r.body == page("500 Internal Server Error")
    assert "rewrite or internal redirection cycle" in site.log_text()


@pytest.mark.parametrize("path,line", [
    ("/s203/x", "HTTP/1.1 203 "),
    ("/s407/x", "HTTP/1.1 407 "),
    ("/s599/x", "HTTP/1.1 599 "),
])
def test_status_without_reason_phrase(site, path, line):
    r = get(site.port, path)
    assert r.status_line == line and r.body == b"file a\n"


def test_server_tokens_off(site):
    r = get(site.port, "/tokens/missing")
    assert r.header("Server") == "halvo"
    assert r.body == page("404 Not Found", tokens="off")


def test_msie_padding_and_refresh(site):
    msie = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
    r = get(site.port, "/msie/missing", headers=msie)
    pad = b"<!-- a padding to disable MSIE and Chrome friendly error page -->\r\n"
    assert r.body == page("404 Not Found") + pad * 6
    r = get(site.port, "/msie/missing")
    assert r.body == page("404 Not Found")

    r = get(site.port, "/refresh/missing", headers=msie)
    assert r.status == 200 and r.header("Location") is None
    assert r.body == (b'<html><head><meta http-equiv="Refresh" content="0; '
                      b'URL=http://example.test/r?a=1"></head><body></body>'
                      b'</html>\r\n')



IE6 = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"
SAFARI = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1"
          ".15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15")


@pytest.mark.parametrize("disable,agents,method,kept", [
    # the default: only an MSIE 6 POST loses keep-alive
    ("", [IE6], "POST", False),
    ("", [IE6], "GET", True),
    ("", [SAFARI], "GET", True),
    ("keepalive_disable safari;", [SAFARI], "GET", False),
    ("keepalive_disable safari;", [IE6], "POST", True),
    ("keepalive_disable none;", [IE6], "POST", True),
    # every User-Agent line counts, as each was read
    ("keepalive_disable safari;", ["curl/8", SAFARI], "GET", False),
])
def test_keepalive_disable_by_browser(server, prefix, disable, agents,
                                      method, kept):
    make_site(prefix, {"a.txt": b"a\n"})
    srv = start_http(server, prefix, """
        server { listen LISTEN; root html; %s
                 location / { error_page 405 =200 /a.txt; } }""" % disable)
    ua = "".join("User-Agent: %s\r\n" % a for a in agents)
    r = exchange(srv.port, ("%s /a.txt HTTP/1.1\r\nHost: x\r\n%s"
                            "Content-Length: 0\r\n\r\n"
                            % (method, ua)).encode())[0]
    assert r.status == 200
    assert r.header("Connection") == ("keep-alive" if kept else "close")


@pytest.mark.parametrize("status,reason", [(301, "Moved Permanently"),
                                           (302, "Found")])
def test_msie_refresh_without_location_gives_the_built_in_page(
        server, prefix, test_modules, status, reason):
    """A redirect with no Location has nothing to refresh to."""
    srv = start_http(server, prefix, """
        server { listen LISTEN; msie_refresh on;
                 location / { test_status %d; } }""" % status,
                     main="load_module %s;" % test_modules[
                         "hlv_test_return_module"])
    msie = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
    r = get(srv.port, "/", headers=msie)
    assert r.status == status and r.header("Location") is None
    assert r.body == page("%d %s" % (status, reason))

@pytest.mark.parametrize("name,path", [
    ("dir\r\nSet-Cookie: x=1", "/dir%0D%0ASet-Cookie:%20x=1"),
    ("dir\nSet-Cookie: x=1", "/dir%0ASet-Cookie:%20x=1"),
])
def test_decoded_line_ends_never_split_the_response(site, name, path):
    # the directory redirect's Location is the decoded path of a directory
    # that really exists
    os.makedirs(site.prefix / "html" / name)
    data = raw_response(site.port, ("GET %s HTTP/1.1\r\nHost: a\r\n"
                                    "Connection: close\r\n\r\n"
                                    % path).encode())
    head = data.split(b"\r\n\r\n", 1)[0]
    lines = head.split(b"\r\n")
    assert lines[0] == b"HTTP/1.1 301 Moved Permanently"
    # the line ends go out escaped, inside the one Location line
    assert not any(b"\n" in l or b"\r" in l for l in lines)
    assert not any(l.lower().startswith(b"set-cookie") for l in lines)
    location = [l for l in lines if l.startswith(b"Location: ")]
    assert len(location) == 1
    assert location[0].endswith(path.encode() + b"/")


def test_head_of_error_responses_sends_no_body(site):
    (site.prefix / "html" / "dir").mkdir()
    os.chmod(site.prefix / "html" / "dir", 0o755)
    (site.prefix / "html" / "secret.txt").write_bytes(b"hidden\n")
    os.chmod(site.prefix / "html" / "secret.txt", 0)
    for path, status in (("/missing", 404), ("/secret.txt", 403),
                         ("/dir", 301), ("/p/missing", 404)):
        with connect(site.port) as s:
            rd = Reader(s)
            s.sendall(b"HEAD %s HTTP/1.1\r\nHost: x\r\n\r\n"
                      % path.encode())
            r = rd.response(head=True)
            assert r.status == status, path
            # the length of what a GET would get, and not a byte of it
            assert int(r.header("Content-Length")) > 0
            assert r.header("Connection") == "keep-alive"
            # a body byte sent after the HEAD would be read as its status line
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            r = rd.response()
            assert r.status == 200 and r.body == b"file a\n", path


def test_error_page_answering_304_has_no_body(site):
    with connect(site.port) as s:
        rd = Reader(s)
        s.sendall(b"GET /s304/missing HTTP/1.1\r\nHost: x\r\n\r\n")
        r = rd.response()
        assert r.status == 304 and r.header("Connection") == "keep-alive"
        # a body after the 304 would be read here as the status line
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        r = rd.response()
        assert r.status == 200 and r.body == b"file a\n"
    # nothing at all follows the 304's header
    data = raw_response(site.port, b"GET /s304/missing HTTP/1.1\r\nHost: x"
                        b"\r\nConnection: close\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 304 ") and data.endswith(b"\r\n\r\n")
    assert data.count(b"\r\n\r\n") == 1


def test_keepalive_requests_limit(site):
    with connect(site.port) as s:
        rd = Reader(s)
        seen = []
        for _ in range(3):
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            seen.append(rd.response().header("Connection"))
        assert seen == ["keep-alive", "keep-alive", "close"]
        assert rd.at_eof()


def test_keepalive_timeout_zero_and_header(site):
    r = exchange(site.port, b"GET /noka/ HTTP/1.1\r\nHost: x\r\n\r\n")[0]
    assert r.header("Connection") == "close"
    r = exchange(site.port, b"GET /kahdr/ HTTP/1.1\r\nHost: x\r\n\r\n")[0]
    assert r.header("Connection") == "keep-alive"
    assert r.header("Keep-Alive") == "timeout=25"


def test_idle_keepalive_connection_stays_quiet(site):
    with connect(site.port) as s:
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        rd = Reader(s)
        assert rd.response().status == 200
        time.sleep(0.3)
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        assert rd.response().body == b"file a\n"


def test_lingering_close_after_unread_body(site):
    # the body is never read by the handler: the response still arrives
    # whole while the client goes on sending, and the server lingers
    with connect(site.port) as s:
        s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Length: 1000000\r\n\r\n" + b"z" * 1000)
        rd = Reader(s)
        r = rd.response()
        assert r.status == 405 and r.body == page("405 Not Allowed")
        for _ in range(5):
            s.sendall(b"z" * 10000)
            time.sleep(0.02)
        # the server closes after lingering_timeout without data
        started = time.time()
        assert rd.at_eof(timeout=5)
        assert time.time() - started < 4


def test_lingering_close_after_too_large_header(site):
    with connect(site.port) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"v" * 9000)
        rd = Reader(s)
        r = rd.response()
        assert r.status == 400
        assert r.header("Connection") == "close"
        # only the sending side is shut: the server reads on, so a client
        # still sending gets no reset
        assert rd.at_eof()
        for _ in range(5):
            s.sendall(b"v" * 10000)
            time.sleep(0.1)
        # after lingering_timeout without data the socket is closed
        time.sleep(1.5)
        with pytest.raises((ConnectionResetError, BrokenPipeError)):
            for _ in range(20):
                s.sendall(b"v" * 10000)
                time.sleep(0.05)


def test_discarded_body_keeps_the_connection(site):
    body = b"q" * 5000
    raw = (b"POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
           % len(body)) + body + b"GET /a.txt HTTP/1.1\r\nHost: x\r\n" \
        b"Connection: close\r\n\r\n"
    rs = exchange(site.port, raw, count=2)
    assert rs[0].status == 405 and rs[0].header("Connection") == "keep-alive"
    assert rs[1].status == 200 and rs[1].body == b"file a\n"

    chunked = (b"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
               b"\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
               b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    rs = exchange(site.port, chunked, count=2)
    assert [r.status for r in rs] == [405, 200]


def test_limit_rate(site):
    (site.prefix / "html" / "slow").mkdir()
    (site.prefix / "html" / "slow" / "f").write_bytes(b"y" * 300000)
    started = time.time()
    r = get(site.port, "/slow/f")
    took = time.time() - started
    assert r.body == b"y" * 300000
    # 100k go at once, the other 200k at 200k a second
    assert 0.7 < took < 3.0, took
    started = time.time()
    get(site.port, "/big.bin")
    assert time.time() - started < 0.5


def dechunk(data):
    """The body of a chunked message, checking every size line strictly."""
    body = b""
    while True:
        size, rest = data.split(b"\r\n", 1)
        n = int(size, 16)
        assert rest[n:n + 2] == b"\r\n", data
        if n == 0:
            assert rest == b"\r\n", "nothing may follow the last chunk"
            return body
        body, data = body + rest[:n], rest[n + 2:]


@pytest.mark.parametrize("version,chunking,chunked", [
    ("1.1", "on", True),
    # HTTP/1.0 and a location without chunking end the body by closing
    ("1.0", "on", False),
    ("1.1", "off", False),
])
def test_response_of_unknown_length(server, prefix, test_modules, version,
                                    chunking, chunked):
    make_site(prefix, FILES)
    srv = start_http(server, prefix, """
        server { listen LISTEN; root html;
                 chunked_transfer_encoding %s;
                 location /two { test_subrequests /a.txt /err.html; } }"""
                     % chunking,
                     main="load_module %s;" % test_modules[
                         "hlv_test_body_module"])
    data = raw_response(srv.port, b"GET /two HTTP/%s\r\nHost: x\r\n"
                        b"Connection: close\r\n\r\n" % version.encode())
    head, body = data.split(b"\r\n\r\n", 1)
    assert b"Content-Length" not in head
    assert (b"\r\nTransfer-Encoding: chunked" in head) == chunked
    if chunked:
        body = dechunk(body)
    assert body == b"file a\ncustom error\nend\n"
