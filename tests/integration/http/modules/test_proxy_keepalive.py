"""The proxy and the upstream keepalive cache: a backend connection is
reused only when its response was read to its exact end (length, last
chunk, no body by status or method) and the backend did not ask to close;
a request without body on a cached connection announces none; a client
that resets its HTTP/2 stream mid-response never leaves the connection to
be reused mid-body."""

import http.server
import threading

import hpack
import pytest

from halvo_test.h2frames import (CANCEL, DATA, END_HEADERS, END_STREAM,
                                 HEADERS, Client, frame, rst_stream)
from halvo_test.scripted import Reply, Scripted
from halvo_test.stdclients import curl
from halvo_test.server import free_port
from halvo_test.web import exchange, get, start_http


SITE = """
    upstream kept {
        server B;
        keepalive 4;
    }
    server {
        listen LISTEN;
        listen H2 http2;
        location / {
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_pass http://kept;
        }
        location /u/ {
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
            proxy_pass http://kept;
        }
        location /nobody {
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_pass_request_body off;
            proxy_pass http://kept;
        }
        location /v10 { proxy_pass http://kept; }
    }
"""


def start(server, prefix, backend):
    h2 = free_port()
    srv = start_http(server, prefix, SITE, B=backend.address,
                     H2="127.0.0.1:%d" % h2)
    srv.h2 = h2
    return srv


class PortServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


class PortHandler(http.server.BaseHTTPRequestHandler):
    """Answers with the peer's port: which connection the request came on."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = str(self.client_address[1]).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def port_backend():
    srv = PortServer(("127.0.0.1", 0), PortHandler)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    srv.address = "127.0.0.1:%d" % srv.server_address[1]
    yield srv
    srv.shutdown()
    srv.server_close()


def test_same_connection_by_peer_port(server, prefix, port_backend):
    srv = start(server, prefix, port_backend)
    ports = {get(srv.port, "/a").body for _ in range(3)}
    ports |= {get(srv.port, "/u/b").body}
    assert len(ports) == 1, ports
    # HTTP/1.0 to the backend says close: a new connection each time
    ports = [get(srv.port, "/v10").body for _ in range(2)]
    assert len(set(ports)) == 2


OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


@pytest.mark.parametrize("first, path, reused", [
    (OK, "/", True),
    (OK, "/u/", True),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"2\r\nok\r\n0\r\nX-T: 1\r\n\r\n", "/", True),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"2\r\nok\r\n0\r\n\r\n", "/u/", True),
    (b"HTTP/1.1 204 No Content\r\n\r\n", "/", True),
    (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", "/u/", True),
    # the backend's version or word, or bytes past the end: never again
    (b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "/", False),
    (b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
     "/", False),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokXX", "/u/", False),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"2\r\nok\r\n0\r\n\r\nXX", "/", False),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"2\r\nok\r\n0\r\n\r\nXX", "/u/", False),
])
def test_reuse_only_after_an_exact_end(server, prefix, first, path, reused):
    with Scripted([first, OK]) as backend:
        srv = start(server, prefix, backend)
        assert get(srv.port, path + "one").status in (200, 204, 304)
        r = get(srv.port, path + "two")
        assert (r.status, r.body) == (200, b"ok")
        assert backend.connections == (1 if reused else 2)


def test_response_to_head_is_reused(server, prefix):
    head = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
    with Scripted([head, OK]) as backend:
        srv = start(server, prefix, backend)
        assert get(srv.port, "/h", method="HEAD").status == 200
        assert get(srv.port, "/g").body == b"ok"
        assert backend.connections == 1


def test_request_without_body_on_a_cached_connection(server, prefix):
    """A POST whose body is not passed announces no length: the next
    request on the connection is read as a request, not as that body."""
    with Scripted([OK, OK]) as backend:
        srv = start(server, prefix, backend)
        assert exchange(srv.port, b"POST /nobody HTTP/1.1\r\nHost: h\r\n"
                        b"Content-Length: 9\r\nConnection: close\r\n\r\n"
                        b"123456789")[0].status == 200
        assert get(srv.port, "/next").body == b"ok"
        assert backend.connections == 1
        assert len(backend.requests) == 2
        assert b"Content-Length" not in backend.requests[0]
        assert backend.requests[1].startswith(b"GET /next HTTP/1.1\r\n")


def test_h2_reset_mid_response(server, prefix):
    big = b"x" * 300000
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (2 * len(big))
    for path in ("/big", "/u/big"):
        with Scripted([Reply(head + big, hold=True), OK]) as backend:
            srv = start(server, prefix, backend)
            c = Client(srv.h2)
            c.handshake()
            block = hpack.Encoder().encode([
                (":method", "GET"), (":scheme", "http"), (":path", path),
                (":authority", "localhost")])
            c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, block))
            c.expect(HEADERS)
            c.expect(DATA)
            c.send(rst_stream(1, CANCEL))
            backend.wait_closed(1)

            # the next request takes a connection of its own, and its
            # answer is its own, not the rest of the first body
            r = curl(srv.h2, "/after", http2=True)
            assert (r.status, r.body) == (200, b"ok")
            assert backend.connections == 2
            c.close()
            srv.stop()
