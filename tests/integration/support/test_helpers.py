"""The helper package itself: the configuration builder, the HTTP/1 and
HTTP/2 clients against small peers, and the backend fixture."""

import socket
import sys
import threading

import pytest

from halvo_test import Conf, H1Connection, http1, http2, run


def test_conf_builder_nests_blocks_and_the_server_reads_it(prefix):
    c = Conf.base(workers=1)
    c("daemon", "off")
    with c.block("events"):
        c("worker_connections", 64)
    text = str(c)
    assert text == ("worker_processes 1;\npid log/halvo.pid;\n"
                    "error_log log/error.log notice;\ndaemon off;\n"
                    "events {\n    worker_connections 64;\n}\n")
    (prefix / "halvo.conf").write_text(text)
    r = run("-t", "-p", str(prefix) + "/", "-c", str(prefix / "halvo.conf"),
            "-e", str(prefix / "log" / "error.log"))
    assert r.returncode == 0, r.stderr


def serve_once(replies):
    """A listener that answers each connection's first request with the
    next canned reply, then closes; returns its port."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(4)

    def loop():
        for reply in replies:
            c, _ = ls.accept()
            data = b""
            while b"\r\n\r\n" not in data:
                data += c.recv(4096)
            c.sendall(reply)
            c.close()
        ls.close()

    threading.Thread(target=loop, daemon=True).start()
    return ls.getsockname()[1]


@pytest.mark.parametrize("reply, body", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", b"hello"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"3;ext=1\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: 1\r\n\r\n", b"hello"),
    (b"HTTP/1.0 200 OK\r\nServer: t\r\n\r\nto the close", b"to the close"),
    (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", b""),
])
def test_http1_reads_each_kind_of_body(reply, body):
    r = http1(serve_once([reply]))
    assert r.body == body
    assert r.status in (200, 304)


def test_http1_refuses_a_malformed_chunk_and_a_cut_body():
    # a server's broken framing must fail the test, not pass as a body
    with pytest.raises(ValueError):
        http1(serve_once([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked"
                          b"\r\n\r\n3\r\nhelXX\r\n0\r\n\r\n"]))
    with pytest.raises(EOFError, match="in the body"):
        http1(serve_once([b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"
                          b"short"]))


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


def h2_server():
    """An HTTP/2 peer on a plain socket that answers every stream with its
    path, in two DATA frames; returns its port."""
    import h2.config
    import h2.connection
    import h2.events

    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)

    def loop():
        c, _ = ls.accept()
        conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        c.sendall(conn.data_to_send())
        while True:
            data = c.recv(65536)
            if not data:
                break
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.RequestReceived):
                    path = dict(e.headers)[b":path"]
                    conn.send_headers(e.stream_id, [(":status", "201"),
                                                    ("x-path", path)])
                    conn.send_data(e.stream_id, path[:2])
                    conn.send_data(e.stream_id, path[2:], end_stream=True)
            c.sendall(conn.data_to_send())
        c.close()
        ls.close()

    threading.Thread(target=loop, daemon=True).start()
    return ls.getsockname()[1]


def test_http2_collects_headers_and_body_of_a_stream():
    r = http2(h2_server(), path="/some/path")
    assert r.status == 201
    assert r.header("x-path") == "/some/path"
    assert r.body == b"/some/path"


def test_backend_that_exits_fails_with_its_output(backend):
    with pytest.raises(AssertionError, match="no such option"):
        backend([sys.executable, "-c",
                 "import sys; sys.exit('no such option')"])
