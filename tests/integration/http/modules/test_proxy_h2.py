"""HTTP/2 clients through the proxy to HTTP/1 backends: curl and nghttp
with and without request bodies (a body without a length goes chunked to
an HTTP/1.1 backend); a stream reset mid-response is in
test_proxy_keepalive.py, where the connection could be kept."""

import hashlib
import hpack

from halvo_test.h2frames import DATA, END_HEADERS, END_STREAM, HEADERS, \
    Client, frame
from halvo_test.scripted import Scripted
from halvo_test.stdclients import curl, nghttp
from halvo_test.wait import wait_for
from halvo_test.web import start_http


BIG = bytes(range(256)) * 1024      # 256 KiB


SITE = """
    server {
        listen LISTEN http2;
        location /b/ { proxy_pass http://B/; }
        location /s/ {
            proxy_http_version 1.1;
            proxy_request_buffering off;
            proxy_pass http://B/;
        }
    }
"""


def body_of(request):
    return request.split(b"\r\n\r\n", 1)[1]


def test_curl_and_nghttp(server, prefix, tmp_path):
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-B: 1\r\n\r\n" \
        % len(BIG) + BIG
    with Scripted([reply], repeat=True, close_after=1) as backend:
        srv = start_http(server, prefix, SITE, B=backend.address)

        r = curl(srv.port, "/b/get", http2=True)
        assert r.status == 200 and r.header("x-b") == "1"
        assert hashlib.sha256(r.body).digest() == \
            hashlib.sha256(BIG).digest()

        # a body with its length
        r = curl(srv.port, "/b/post", http2=True,
                 extra=["--data-binary", "hello"])
        assert r.status == 200
        req = backend.requests[-1]
        assert b"\r\nContent-Length: 5\r\n" in req
        assert body_of(req) == b"hello"

        r = nghttp(srv.port, "/b/n")
        assert r.status == 200 and r.header("x-b") == "1"
        assert backend.requests[-1].startswith(b"GET /n HTTP/1.0\r\n")


def test_body_without_length_goes_chunked(server, prefix):
    """An HTTP/2 body with no content-length, its DATA frames apart: each
    becomes a chunk to the HTTP/1.1 backend."""
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    with Scripted([reply], repeat=True, close_after=1) as backend:
        srv = start_http(server, prefix, SITE, B=backend.address)
        c = Client(srv.port)
        c.handshake()
        block = hpack.Encoder().encode([
            (":method", "POST"), (":scheme", "http"), (":path", "/s/up"),
            (":authority", "localhost")])
        c.send(frame(HEADERS, END_HEADERS, 1, block))
        c.send(frame(DATA, 0, 1, b"part1"))
        wait_for(lambda: backend.received
                 and b"5\r\npart1\r\n" in backend.received[0],
                 what="the first chunk at the backend")
        c.send(frame(DATA, END_STREAM, 1, b"part22"))
        c.expect(HEADERS)
        req = backend.requests[-1]
        assert b"\r\nTransfer-Encoding: chunked\r\n" in req
        assert b"Content-Length" not in req
        assert body_of(req) == b"5\r\npart1\r\n6\r\npart22\r\n0\r\n\r\n"
        c.close()
