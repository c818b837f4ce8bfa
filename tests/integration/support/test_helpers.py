"""The helper package itself: starting halvo, the HTTP/1 and HTTP/2
clients against small peers, and the backend fixture."""

import sys

import pytest

from halvo_test import H1Connection, http1, http2
from halvo_test.web import get, make_site, start_http
from halvo_test.h2frames import H2Peer


def test_start_http_puts_each_value_in_its_place(server, prefix):
    site = make_site(prefix, {"a.txt": b"A"})
    srv = start_http(server, prefix,
                     "server { listen LISTEN; root SITE; }\n"
                     "# SITES and XLISTEN stay as they are", SITE=site)
    assert get(srv.port, "/a.txt").body == b"A"
    text = srv.conf_path.read_text()
    assert "listen 127.0.0.1:%d;" % srv.port in text
    assert "# SITES and XLISTEN stay as they are" in text


@pytest.mark.parametrize("reply, body", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", b"hello"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"3;ext=1\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: 1\r\n\r\n", b"hello"),
    (b"HTTP/1.0 200 OK\r\nServer: t\r\n\r\nto the close", b"to the close"),
    (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", b""),
])
def test_http1_reads_each_kind_of_body(scripted, reply, body):
    r = http1(scripted([reply], close_after=1).port)
    assert r.body == body
    assert r.status in (200, 304)


def test_http1_refuses_a_malformed_chunk_and_a_cut_body(scripted):
    # a server's broken framing must fail the test, not pass as a body
    b = scripted([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked"
                  b"\r\n\r\n3\r\nhelXX\r\n0\r\n\r\n",
                  b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"],
                 close_after=1)
    with pytest.raises(ValueError):
        http1(b.port)
    with pytest.raises(EOFError, match="in the body"):
        http1(b.port)


def test_http1_keeps_the_connection_for_the_next_request(backend):
    b = backend([sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                 "--protocol", "HTTP/1.1", "{port}"])
    (b.dir / "a.txt").write_bytes(b"A" * 3000)
    with H1Connection(b.port) as c:
        first = c.request("GET", "/a.txt")
        again = c.request("HEAD", "/a.txt")
    assert first.status == 200 and first.body == b"A" * 3000
    assert again.status == 200 and again.body == b""
    assert again.header("content-length") == "3000"


def path_in_two_frames(headers, body):
    path = dict(headers)[":path"]
    return ([(":status", "201"), ("x-path", path)],
            [path[:2].encode(), path[2:].encode()], None)


def test_http2_collects_headers_and_body_of_a_stream(scripted):
    b = scripted(session=lambda: H2Peer(path_in_two_frames))
    r = http2(b.port, path="/some/path")
    assert r.status == 201
    assert r.header("x-path") == "/some/path"
    assert r.body == b"/some/path"


def test_backend_that_exits_fails_with_its_output(backend):
    with pytest.raises(AssertionError, match="no such option"):
        backend([sys.executable, "-c",
                 "import sys; sys.exit('no such option')"])
