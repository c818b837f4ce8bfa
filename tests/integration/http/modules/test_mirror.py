"""mirror end to end: background copies of a request to other locations,
which log what they got, or pass them on to a scripted backend through
the test protocol module, with the request's method, arguments and, read
first, its body."""

import time

import pytest

from halvo_test import http2, wait_for, wait_log_file
from halvo_test.clients import H1Connection, H2Connection
from halvo_test.h2frames import start_h2
from halvo_test.scripted import Reply
from halvo_test.web import (check_location, exchange, get, make_site,
                            start_http)


@pytest.fixture
def site(server, prefix, test_modules):
    make_site(prefix, {"main/x.txt": b"main file\n", "off/x.txt": b"off\n"})
    (prefix / "log" / "m.log").touch()
    return start_http(server, prefix, """
        log_format mf '$uri|$args|$request_method|$request_body';
        server {
            listen LISTEN;
            root html;
            mirror /m1;

            location /main/ { mirror /m1; mirror /m2; }
            location /off/ { mirror off; }
            location /post/ { mirror /m1; test_body; }
            location /nobody/ {
                mirror /m1;
                mirror_request_body off;
                test_body;
            }
            location /small/ {
                mirror /m1;
                client_max_body_size 5;
                test_body;
            }
            location /sub/ { mirror off; test_subrequests /main/x.txt; }

            location /m1 {
                mirror off;
                log_subrequest on;
                access_log log/m.log mf;
                return 204;
            }
            location /m2 {
                mirror off;
                log_subrequest on;
                access_log log/m.log mf;
                return 204;
            }
        }""", main="load_module %s;" % test_modules["hlv_test_body_module"])


def post(port, path, body):
    raw = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n"
           "Connection: close\r\n\r\n" % (path, len(body))).encode() + body
    return exchange(port, raw)[0]


def test_each_mirror_gets_a_copy_in_order(site, prefix):
    r = get(site.port, "/main/x.txt?a=1&b=2")
    # the client sees the main response alone
    assert r.status == 200 and r.body == b"main file\n"
    lines = wait_log_file(prefix / "log" / "m.log", r"\|")
    assert lines[:2] == ["/m1|a=1&b=2|GET|-", "/m2|a=1&b=2|GET|-"]


def test_the_method_and_the_body_read_first(site, prefix):
    r = post(site.port, "/post/?q=1", b"hello")
    assert r.status == 200
    assert r.body.endswith(b"hello")
    assert wait_log_file(prefix / "log" / "m.log", r"\|") == \
        ["/m1|q=1|POST|hello"]


def test_without_the_body_the_mirror_starts_before_it(site, prefix):
    r = post(site.port, "/nobody/", b"hello")
    assert r.status == 200 and r.body.endswith(b"hello")
    # the copy was made before the body was read: it has none
    assert wait_log_file(prefix / "log" / "m.log", r"\|") == \
        ["/m1|-|POST|-"]


def test_no_copies(site, prefix):
    # "mirror off" in a location of a server that mirrors
    assert get(site.port, "/off/x.txt").body == b"off\n"
    # a body too large for the location ends the request before any copy
    assert post(site.port, "/small/", b"too long").status == 413
    # a subrequest into a mirroring location makes none
    r = get(site.port, "/sub/")
    assert r.status == 200 and r.body == b"main file\nend\n"
    # then one that does, so that a late copy of the above would be seen
    get(site.port, "/main/x.txt?last")
    wait_log_file(prefix / "log" / "m.log", r"^/m2\|last\|")
    assert (prefix / "log" / "m.log").read_text().splitlines() == \
        ["/m1|last|GET|-", "/m2|last|GET|-"]


@pytest.mark.parametrize("body", [
    "mirror /a; mirror off;",
    "mirror off; mirror /a;",
    "mirror off; mirror off;",
])
def test_off_with_uris_is_duplicate(prefix, body):
    r = check_location(prefix, body)
    assert r.returncode == 1
    assert '[emerg] "mirror" directive is duplicate in ' in r.stderr


def test_a_backend_receives_the_copies_while_the_client_is_answered(
        server, prefix, test_modules, scripted):
    """Through the test protocol module: a slow backend holds the copy
    while the main request is answered at once."""
    backend = scripted([Reply(b"HTTP/1.0 200 OK\r\n\r\ncopy", delay=1.5)
                        for _ in range(2)])
    make_site(prefix, {"main/x.txt": b"main file\n"})
    srv = start_http(server, prefix, """
        server {
            listen LISTEN;
            root html;
            location /main/ { mirror /copy; }
            location /post/ { mirror /copy; test_body; }
            location = /copy { internal; test_pass BACKEND; }
        }""", main="load_module %s;\nload_module %s;" % (
            test_modules["hlv_test_body_module"],
            test_modules["hlv_test_upstream_module"]),
        BACKEND=backend.address)

    start = time.monotonic()
    r = get(srv.port, "/main/x.txt?a=1")
    assert r.status == 200 and r.body == b"main file\n"
    assert time.monotonic() - start < 1.0
    backend.wait_requests(1)
    # the test module's request line carries the client's URI
    assert backend.requests[0].startswith(b"GET /main/x.txt?a=1 HTTP/1.0\r\n")

    r = post(srv.port, "/post/?b=2", b"hello")
    assert r.status == 200 and r.body.endswith(b"hello")
    backend.wait_requests(2)
    head, _, body = backend.requests[1].partition(b"\r\n\r\n")
    assert head.startswith(b"POST /post/?b=2 HTTP/1.0\r\n")
    assert b"\r\nContent-Length: 5" in head and body == b"hello"


def test_copies_of_http2_requests(server):
    srv = start_h2(server, http="log_format mf '$uri|$args';", srv="""
        location /h2/ { mirror /m; return 200 "never"; }
        location /h2f/ { mirror /m; mirror /m; }
        location = /m { log_subrequest on; access_log log/m.log mf;
                        return 204; }
    """)
    (srv.prefix / "html" / "h2f").mkdir()
    (srv.prefix / "html" / "h2f" / "x").write_bytes(b"x\n")
    r = http2(srv.port, path="/h2f/x?k=v")
    assert r.status == 200 and r.body == b"x\n"
    # return answers before the mirrors' phase: no copy of that one
    assert http2(srv.port, path="/h2/").body == b"never"
    r = http2(srv.port, path="/h2f/x?k=w")
    lines = wait_for(lambda: (srv.prefix / "log" / "m.log").read_text()
                     .splitlines(), ok=lambda v: len(v) >= 4)
    assert lines == ["/m|k=v"] * 2 + ["/m|k=w"] * 2


def test_a_slow_mirror_on_a_keepalive_connection(server, prefix, test_modules,
                                                 scripted):
    """The client is answered at once; its next request on the same
    connection is read once the copy in flight is done, and each answer
    is its own."""
    backend = scripted([Reply(b"HTTP/1.0 200 OK\r\n\r\ncopy", delay=1.0)
                        for _ in range(2)])
    make_site(prefix, {"main/x.txt": b"main file\n",
                       "main/y.txt": b"second\n"})
    srv = start_http(server, prefix, """
        server {
            listen LISTEN;
            root html;
            location /main/ { mirror /copy; }
            location = /copy { internal; test_pass BACKEND; }
        }""", main="load_module %s;" % test_modules["hlv_test_upstream_module"],
        BACKEND=backend.address)

    with H1Connection(srv.port) as c:
        start = time.monotonic()
        r = c.request(target="/main/x.txt")
        first = time.monotonic() - start
        assert (r.status, r.body) == (200, b"main file\n")
        r = c.request(target="/main/y.txt")
        second = time.monotonic() - start
        assert (r.status, r.body) == (200, b"second\n")
    backend.wait_requests(2)
    assert first < 0.8, first
    # the connection takes the next request once the first one, copy
    # included, is done: its pool is not freed under the copy
    assert 0.9 < second < 3.0, second
    assert all(q.startswith(b"GET /main/") for q in backend.requests)


def test_an_http2_reset_while_the_mirrored_body_is_read(server, prefix,
                                                         test_modules):
    """RST_STREAM while the body the copies wait for is half read: the
    stream goes with no copy made, and the connection serves on."""
    make_site(prefix, {"main/x.txt": b"main file\n"})
    (prefix / "log" / "m.log").touch()
    srv = start_http(server, prefix, """
        log_format mf '$uri|$request_body';
        server {
            listen LISTEN http2;
            root html;
            location /post/ { mirror /m; test_body; }
            location /main/ { }
            location = /m { internal; log_subrequest on;
                            access_log log/m.log mf; return 204; }
        }""", main="load_module %s;" % test_modules["hlv_test_body_module"])

    with H2Connection(srv.port) as c:
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, [(":method", "POST"), (":path", "/post/"),
                                  (":scheme", "http"),
                                  (":authority", "localhost"),
                                  ("content-length", "10")])
        c.conn.send_data(sid, b"half")
        c.sock.sendall(c.conn.data_to_send())
        time.sleep(0.2)
        c.conn.reset_stream(sid)
        c.sock.sendall(c.conn.data_to_send())

        r = c.request(path="/main/x.txt")
        assert (r.status, r.body) == (200, b"main file\n")
        r = c.request(method="POST", path="/post/", body=b"whole body")
        assert r.status == 200 and r.body.endswith(b"whole body")
    lines = wait_for(lambda: (prefix / "log" / "m.log").read_text()
                     .splitlines(), ok=lambda v: len(v) >= 1)
    time.sleep(0.2)
    assert (prefix / "log" / "m.log").read_text().splitlines() == \
        ["/m|whole body"], lines
