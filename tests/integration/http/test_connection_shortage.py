"""A worker out of connections: clients that stall in a TLS handshake, a
request header or before their first HTTP/2 stream give their slots to new
clients, oldest first; requests in progress, bodies being uploaded and
HTTP/2 streams are never cut, and the log says it once a batch."""

import os
import re
import socket
import time

import pytest

from halvo_test import H1Connection, H2Connection, free_port
from halvo_test.tls import Pki
from halvo_test.web import make_site, start_http

# four listening sockets take a slot each: 36 are left for clients
EVENTS = "worker_connections 40;"
SLOTS = 36

# 60 bytes of a ClientHello: a record of 512 announced
HELLO = (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(49))
HEADER = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: "
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


@pytest.fixture(scope="module")
def pki():
    p = Pki()
    yield p
    p.remove()


def start(server, prefix, test_modules, pki):
    make_site(prefix, {"big.bin": os.urandom(16 << 20)})
    return start_http(server, prefix, """
        client_header_timeout 60s;
        client_body_timeout 60s;
        send_timeout 60s;
        server {
            listen LISTEN;
            listen TLS ssl;
            listen H2C http2;
            listen H2TLS ssl http2;
            ssl_certificate %s;
            ssl_certificate_key %s;
            root html;
            location / { test_return "ok"; }
            location /upload { client_body_buffer_size 64k; test_body; }
            location /big.bin { }
        }
        """ % (pki.path("a.test.crt"), pki.path("a.test.key")),
        main="load_module %s;" % test_modules["hlv_test_body_module"]
             + "\nload_module %s;" % test_modules["hlv_test_return_module"],
        events=EVENTS, **{k: "127.0.0.1:%d" % free_port()
                          for k in ("TLS", "H2C", "H2TLS")})


def ports(srv):
    conf = srv.conf_path.read_text()
    found = re.findall(r"listen 127\.0\.0\.1:(\d+)( ssl)?( http2)?;", conf)
    return {("tls" if s else "plain") + ("-h2" if h else ""): int(p)
            for p, s, h in found}


def stall(srv, kind):
    """One client that stops in the middle: a socket left open."""
    p = ports(srv)
    port, data = {"tls": (p["tls"], HELLO),
                  "header": (p["plain"], HEADER),
                  "h2": (p["plain-h2"], PREFACE)}[kind]
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(data)
    return s


def closed_by_server(s, wait=0.05):
    s.settimeout(wait)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except (socket.timeout, BlockingIOError):
        return False
    except ConnectionResetError:
        return True


def fill(srv, kinds, n):
    """n stalled clients, the kinds in turn, each read by the worker before
    the next one comes (a client it has not read yet is an idle one)."""
    clients = []
    for i in range(n):
        clients.append(stall(srv, kinds[i % len(kinds)]))
        time.sleep(0.02)
    return clients


def answered_at_once(srv):
    """A new client of each kind gets its answer within a second."""
    p = ports(srv)
    asks = [("http/1.1", H1Connection, p["plain"], False),
            ("tls", H1Connection, p["tls"], True),
            ("h2c", H2Connection, p["plain-h2"], False),
            ("h2", H2Connection, p["tls-h2"], True)]
    for name, kind, port, tls in asks:
        t = time.time()
        with kind(port, timeout=3, tls=tls) as c:
            r = c.request("GET", "/")
        assert (r.status, r.body) == (200, b"ok"), name
        assert time.time() - t < 1.5, name


def log_lines(srv):
    return srv.log_text().splitlines()


@pytest.mark.parametrize("kinds", [["tls"], ["header"], ["h2"],
                                   ["tls", "header", "h2"]],
                         ids=["tls", "header", "h2", "mixed"])
def test_stalled_clients_give_way_to_new_ones(server, prefix, test_modules,
                                              pki, kinds):
    srv = start(server, prefix, test_modules, pki)

    # every slot held, and as many again waiting for one
    stalled = fill(srv, kinds, 2 * SLOTS)
    before = len(log_lines(srv))
    try:
        for _ in range(3):
            answered_at_once(srv)

        # the oldest went first; the youngest still hold theirs (idle
        # HTTP/2 connections all go before the others)
        assert closed_by_server(stalled[0], 1)
        youngest = max(i for i in range(len(stalled))
                       if kinds[i % len(kinds)] != "h2" or kinds == ["h2"])
        assert not closed_by_server(stalled[youngest], 0.3)

        lines = log_lines(srv)[before:]
        batches = [l for l in lines if "worker_connections are not enough, "
                   "closing" in l]
        # once a batch, never once a connection
        assert len(lines) <= 2 * SLOTS // 4 + 20, "\n".join(lines)
        assert all("[info]" in l for l in batches), batches
        assert not [l for l in log_lines(srv)
                    if re.search(r"worker_connections are not enough$", l)]
    finally:
        for s in stalled:
            s.close()


def test_connections_not_short_keep_their_stalled_clients(
        server, prefix, test_modules, pki):
    srv = start(server, prefix, test_modules, pki)

    stalled = fill(srv, ["tls", "header"], SLOTS - 8)
    try:
        answered_at_once(srv)
        assert not any(closed_by_server(s) for s in stalled)
        assert "worker_connections are not enough" not in srv.log_text()
    finally:
        for s in stalled:
            s.close()


def test_requests_in_progress_are_never_taken(server, prefix, test_modules,
                                              pki):
    srv = start(server, prefix, test_modules, pki)
    p = ports(srv)
    body = os.urandom(4000)

    # a body being uploaded, over HTTP/1.1 and on an HTTP/2 stream
    up = H1Connection(p["plain"], timeout=10)
    up.sock.sendall(b"POST /upload HTTP/1.1\r\nHost: localhost\r\n"
                    b"Content-Length: 4000\r\n\r\n" + body[:1000])
    h2 = H2Connection(p["plain-h2"], timeout=10)
    sid = h2.conn.get_next_available_stream_id()
    h2.conn.send_headers(sid, [(":method", "POST"), (":path", "/upload"),
                               (":scheme", "http"),
                               (":authority", "localhost"),
                               ("content-length", "4000")])
    h2.conn.send_data(sid, body[:1000])
    h2.sock.sendall(h2.conn.data_to_send())
    h2.streams[sid] = {"headers": [], "body": b"", "ended": False,
                       "reset": None}

    # a response being sent to a client that reads slowly
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.settimeout(10)
    slow.connect(("127.0.0.1", p["plain"]))
    slow.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n"
                 b"Connection: close\r\n\r\n")
    time.sleep(0.3)

    stalled = fill(srv, ["tls", "header", "h2"], 3 * SLOTS)
    try:
        answered_at_once(srv)

        up.sock.sendall(body[1000:])
        r = up.read_response()
        assert r.status == 200
        assert r.body.startswith(b"memory 4000 ") and r.body.endswith(body)

        h2.conn.send_data(sid, body[1000:], end_stream=True)
        h2.sock.sendall(h2.conn.data_to_send())
        r = h2.response(sid)
        assert (r.status, r.reset) == (200, None)
        assert r.body.endswith(body)

        got = 0
        while True:
            data = slow.recv(1 << 20)
            if not data:
                break
            got += len(data)
        assert got > 16 << 20
    finally:
        for s in stalled:
            s.close()
        up.close()
        h2.close()
        slow.close()
