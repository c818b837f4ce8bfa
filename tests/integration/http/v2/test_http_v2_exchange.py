"""HTTP/2 requests and responses end to end: real clients fetch the static
site byte for byte, header blocks become requests, responses leave as
HEADERS and DATA frames within the client's windows."""

import os
import signal
import socket
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack
import pytest

from halvo_test.h2frames import (
    CONTINUATION, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS,
    MAX_WINDOW, NO_ERROR, PROTOCOL_ERROR, RST_STREAM, SETTINGS, Client, frame,
    header_block, headers, settings, start_h2, window_update)
from halvo_test.server import free_port
from halvo_test.tls import Pki


def site(srv):
    """A few files beside the big index.html of start_h2."""
    html = srv.prefix / "html"
    files = {
        "small.txt": b"hello, world\n",
        "empty.txt": b"",
        "dir/page.html": b"<p>" + b"a" * 5000 + b"</p>\n",
        "big.bin": os.urandom(3 * 1024 * 1024 + 17),
    }
    for name, body in files.items():
        (html / name).parent.mkdir(parents=True, exist_ok=True)
        (html / name).write_bytes(body)
    files["index.html"] = (html / "index.html").read_bytes()
    return files


def url(srv, path):
    return "http://127.0.0.1:%d/%s" % (srv.port, path)


def test_curl_prior_knowledge_byte_for_byte(server, tmp_path):
    srv = start_h2(server)
    files = site(srv)
    for name, body in files.items():
        out = tmp_path / "out"
        r = subprocess.run(["curl", "-s", "--http2-prior-knowledge",
                            "-o", str(out), "-w", "%{http_code} %{http_version}",
                            url(srv, name)], capture_output=True, text=True,
                           timeout=30)
        assert r.stdout == "200 2", name
        assert out.read_bytes() == body, name


def test_nghttp_many_streams_one_connection(server):
    """100 concurrent streams of the large file and others on one
    connection, each body whole."""
    srv = start_h2(server)
    files = site(srv)
    names = ["big.bin", "small.txt", "dir/page.html", "index.html"] * 25
    r = subprocess.run(["nghttp", "-n", "-s", "-t", "30"]
                       + [url(srv, n) + "?%d" % i
                          for i, n in enumerate(names)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = [ln for ln in r.stdout.splitlines() if " 200 " in ln]
    assert len(lines) == 100, r.stdout[-2000:]

    # the bytes themselves, through a library client
    conn, c = h2_client(srv)
    for i, n in enumerate(names[:40]):
        conn.send_headers(1 + 2 * i, request(n), end_stream=True)
    got = exchange(conn, c, 40)
    for i, n in enumerate(names[:40]):
        status, hdrs, body = got[1 + 2 * i]
        assert status == "200" and body == files[n], n
        assert hdrs["content-length"] == str(len(files[n]))


def request(path, method="GET", extra=()):
    return [(":method", method), (":scheme", "http"), (":path", "/" + path),
            (":authority", "localhost")] + list(extra)


def h2_client(srv, settings_=None):
    c = Client(srv.port, preface=False)
    conn = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.local_settings = h2.settings.Settings(client=True,
                                               initial_values=settings_ or {})
    conn.initiate_connection()
    c.send(conn.data_to_send())
    return conn, c


def exchange(conn, c, n, window=True, slow=None):
    """Runs until n streams ended; returns {sid: (status, headers, body)}.
    With window the client returns what it took at once; with slow it
    returns slow bytes at a time per received frame."""
    got, done = {}, 0
    c.sock.settimeout(10)
    while done < n:
        data = c.sock.recv(1 << 20)
        assert data, "closed with %d of %d streams done" % (done, n)
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                h = dict(ev.headers)
                got[ev.stream_id] = [h[":status"], h, b""]
            elif isinstance(ev, h2.events.DataReceived):
                got[ev.stream_id][2] += ev.data
                if window:
                    conn.acknowledge_received_data(
                        ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                done += 1
            elif isinstance(ev, h2.events.StreamReset):
                got[ev.stream_id] = ("reset", ev.error_code, b"")
                done += 1
        out = conn.data_to_send()
        if out:
            c.send(out)
    return {k: tuple(v) for k, v in got.items()}


def test_large_file_slow_window(server):
    """A client with a 4 KiB stream window that it moves 4 KiB at a time
    gets a 3 MiB file whole, in frames no larger than its window."""
    srv = start_h2(server)
    files = site(srv)
    conn, c = h2_client(srv, {
        h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 4096})
    conn.send_headers(1, request("big.bin"), end_stream=True)
    c.send(conn.data_to_send())
    body, largest = b"", 0
    c.sock.settimeout(10)
    ended = False
    while not ended:
        data = c.sock.recv(1 << 16)
        assert data
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.DataReceived):
                body += ev.data
                largest = max(largest, len(ev.data))
                conn.acknowledge_received_data(ev.flow_controlled_length, 1)
            elif isinstance(ev, h2.events.StreamEnded):
                ended = True
        out = conn.data_to_send()
        if out:
            c.send(out)
    assert body == files["big.bin"]
    assert largest <= 4096


@pytest.mark.parametrize("path, method, status, length, body", [
    ("small.txt", "HEAD", "200", "13", b""),
    ("empty.txt", "GET", "200", "0", b""),
    ("nope", "GET", "404", None, b"404 Not Found"),
    ("dir", "GET", "301", None, b"301 Moved Permanently"),
    ("small.txt", "PURGE", "405", None, b"405 Not Allowed"),
])
def test_responses(server, path, method, status, length, body):
    """Headers-only answers end the stream on HEADERS; error pages come
    with their body; a method outside the table is taken."""
    srv = start_h2(server)
    site(srv)
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1, block=hpack.Encoder().encode(request(path, method))))
    f = c.expect(HEADERS, skip=(SETTINGS, 8))
    h = dict(hpack.Decoder().decode(f.payload))
    assert h[":status"] == status
    assert h["server"] == "halvo/1.23.1"
    if length is not None:
        assert h["content-length"] == length
    if status == "301":
        assert h["location"] == "http://localhost:%d/dir/" % srv.port
    if not body:
        assert f.flags == END_HEADERS | END_STREAM
        return
    assert f.flags == END_HEADERS
    data = b""
    while True:
        f = c.expect(DATA)
        data += f.payload
        if f.flags & END_STREAM:
            break
    assert body in data
    assert "connection" not in h and "keep-alive" not in h


def test_redirect_without_authority_brackets_an_ipv6_host(server):
    """Without :authority and Host the local address is the host."""
    port6 = free_port(socket.AF_INET6, "::1")
    srv = start_h2(server, srv="listen [::1]:%d http2;\n" % port6)
    site(srv)
    c = Client(port6, host="::1")
    c.handshake()
    c.send(headers(1, block=hpack.Encoder().encode(
        [(":method", "GET"), (":scheme", "http"), (":path", "/dir")])))
    f = c.expect(HEADERS, skip=(SETTINGS, 8))
    h = dict(hpack.Decoder().decode(f.payload))
    assert h[":status"] == "301"
    assert h["location"] == "http://[::1]:%d/dir/" % port6


def test_status_and_server_tokens_off(server):
    srv = start_h2(server, "server_tokens off;\n")
    site(srv)
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1, block=hpack.Encoder().encode(request("small.txt"))))
    f = c.expect(HEADERS, skip=(SETTINGS, 8))
    assert f.payload[0] == 0x88       # :status 200, indexed
    assert dict(hpack.Decoder().decode(f.payload))["server"] == "halvo"


@pytest.mark.parametrize("fields, reset, log", [
    ([("X-Upper", "1")], PROTOCOL_ERROR,
     'client sent invalid header name: "X-Upper"'),
    ([("x-cr", "a\rb")], PROTOCOL_ERROR,
     'client sent header "x-cr" with invalid value: "a'),
    ([("authorization", "Basic se\ncret")], PROTOCOL_ERROR,
     'client sent header "authorization" with invalid value of length 13'),
    ([("cookie", "k=se\0cret")], PROTOCOL_ERROR,
     'client sent header "cookie" with invalid value of length 9'),
    ([("proxy-authorization", "Basic se\rcret")], PROTOCOL_ERROR,
     'client sent header "proxy-authorization" with invalid value of '
     'length 13'),
] + [
    ([field], PROTOCOL_ERROR,
     'client sent connection-specific header "%s"' % field[0])
    for field in [("connection", "close"), ("keep-alive", "timeout=5"),
                  ("proxy-connection", "keep-alive"),
                  ("transfer-encoding", "chunked"), ("upgrade", "h2c"),
                  ("te", "gzip"), ("te", "trailers, deflate"), ("te", "")]
])
def test_invalid_fields_reset_stream(server, fields, reset, log):
    """A bad name or value, or a field of one HTTP/1 connection, resets
    its stream only; credentials are not written to the log."""
    srv = start_h2(server)
    site(srv)
    c = Client(srv.port)
    c.handshake()
    enc = hpack.Encoder()
    c.send(headers(1, block=enc.encode(request("small.txt") + fields,
                                       huffman=False)))
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (1, reset)
    c.send(headers(3, block=enc.encode(request("small.txt"))))
    f = c.expect(HEADERS)
    assert f.sid == 3
    text = srv.log_text()
    assert log in text
    assert "secret" not in text and "se\ncret" not in text


@pytest.mark.parametrize("value", ["trailers", "Trailers"])
def test_te_trailers_taken(server, value):
    srv = start_h2(server)
    site(srv)
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1, block=hpack.Encoder().encode(
        request("small.txt") + [("te", value)])))
    f = c.expect(HEADERS)
    assert dict(hpack.Decoder().decode(f.payload))[":status"] == "200"
    assert c.alive()


@pytest.mark.parametrize("fields, log", [
    ([(":method", "GET"), (":path", "/small.txt")],
     "client sent no :scheme header"),
    ([(":method", "get"), (":scheme", "http"), (":path", "/small.txt")],
     'client sent invalid method: "get"'),
    ([(":method", "GET"), (":scheme", "http"), (":path", "/small.txt"),
      (":path", "/x")], "client sent duplicate :path header"),
    ([(":method", "GET"), (":scheme", "1http"), (":path", "/")],
     'client sent invalid :scheme header: "1http"'),
    ([(":method", "GET"), (":scheme", "http"), (":path", "/"),
      (":protocol", "x")], 'client sent unknown pseudo-header ":protocol"'),
    ([(":method", "POST"), (":scheme", "http"), (":path", "/small.txt"),
      ("content-length", "10")], "client prematurely closed stream"),
])
def test_bad_pseudo_headers_400(server, fields, log):
    srv = start_h2(server)
    site(srv)
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1, block=hpack.Encoder().encode(fields)))
    f = c.expect(HEADERS)
    assert dict(hpack.Decoder().decode(f.payload))[":status"] == "400"
    assert log in srv.log_text()
    assert c.alive()


def test_block_split_at_every_byte(server):
    """A Huffman-coded block cut into HEADERS and CONTINUATION at every
    position, and into three pieces, decodes to the same request."""
    srv = start_h2(server)
    site(srv)
    c = Client(srv.port)
    c.handshake()
    block = hpack.Encoder().encode(
        request("small.txt", extra=[("user-agent", "a" * 150),
                                    ("x-long", "v" * 200)]), huffman=True)
    sid = 1
    cuts = [(i,) for i in range(1, len(block))] + \
           [(i, i + 2) for i in range(1, len(block) - 2, 7)]
    for cut in cuts:
        bounds = (0,) + cut + (len(block),)
        pieces = [block[a:b] for a, b in zip(bounds, bounds[1:])]
        data = frame(HEADERS, END_STREAM, sid, pieces[0])
        for p in pieces[1:-1]:
            data += frame(CONTINUATION, 0, sid, p)
        data += frame(CONTINUATION, END_HEADERS, sid, pieces[-1])
        c.send(data)
        f = c.expect(HEADERS)
        assert f.sid == sid
        assert f.payload.startswith(b"\x88"), cut
        f = c.expect(DATA)
        assert f.payload == b"hello, world\n"
        sid += 2
    assert c.alive()


def test_table_size_update_after_client_lowers_table(server):
    """The first response block after SETTINGS_HEADER_TABLE_SIZE begins
    with a size update to 0; later blocks do not."""
    srv = start_h2(server)
    site(srv)
    c = Client(srv.port)
    c.handshake()
    c.send(settings((1, 0)))
    c.expect(SETTINGS, skip=())
    blocks = []
    for sid in (1, 3):
        c.send(headers(sid, block=hpack.Encoder().encode(
            request("small.txt"))))
        blocks.append(c.expect(HEADERS).payload)
        c.expect(DATA)
    assert blocks[0][:2] == b"\x20\x88"
    assert blocks[1][:1] == b"\x88"


def test_continuation_skipped_after_goaway(server):
    """After GOAWAY a HEADERS frame without END_HEADERS and its
    CONTINUATION are passed over; the stream in progress completes."""
    srv = start_h2(server, "keepalive_requests 1;\n")
    site(srv)
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1))           # the big index.html, held by the window
    assert c.goaway() == (1, NO_ERROR)
    block = header_block("/small.txt")
    c.send(frame(HEADERS, END_STREAM, 3, block[:5])
           + frame(CONTINUATION, END_HEADERS, 3, block[5:])
           + window_update(0, 1 << 20) + window_update(1, 1 << 20))
    got, end = 0, False
    while True:
        f = c.next_frame(timeout=3)
        if f is None:
            break
        assert f.type != GOAWAY, "a second GOAWAY: %r" % f
        if f.type == DATA:
            assert f.sid == 1
            got += len(f.payload)
            end = end or bool(f.flags & END_STREAM)
    assert end and got == 100000
    assert "unexpected CONTINUATION" not in srv.log_text()


def test_reload_completes_streams(server):
    """A graceful reload with streams in progress: each one started
    completes."""
    srv = start_h2(server)
    files = site(srv)
    c = Client(srv.port)
    c.handshake()
    block = header_block("/big.bin")
    c.send(b"".join(headers(1 + 2 * i, block=block) for i in range(8)))
    time.sleep(0.2)
    os.kill(srv.master_pid(), signal.SIGHUP)
    time.sleep(0.3)
    c.send(window_update(0, MAX_WINDOW - 65535)
           + b"".join(window_update(1 + 2 * i, MAX_WINDOW - 65535)
                      for i in range(8)))
    bodies, ended, goaway = {}, set(), None
    while len(ended) < 8:
        f = c.next_frame(timeout=10)
        assert f is not None, "closed with %s ended" % sorted(ended)
        if f.type == GOAWAY:
            goaway = f.u32(4)
        if f.type == DATA:
            bodies[f.sid] = bodies.get(f.sid, b"") + f.payload
            if f.flags & END_STREAM:
                ended.add(f.sid)
    assert goaway == NO_ERROR
    for i in range(8):
        assert bodies[1 + 2 * i] == files["big.bin"]
    assert c.closed()


PUSH = ("location = /dir/page.html {\n"
        "    http2_push /small.txt;\n    http2_push /big.bin;\n"
        "    http2_push relative.txt;\n}\n")


def pushed(c, n_streams):
    """Frames until n_streams streams ended: promises and bodies."""
    promises, bodies, ended = [], {}, set()
    dec = hpack.Decoder()
    while len(ended) < n_streams:
        try:
            f = c.next_frame(timeout=10)
        except TimeoutError:
            f = None
        assert f is not None, (promises, sorted(ended),
                               {k: len(v) for k, v in bodies.items()})
        if f.type == 5:                              # PUSH_PROMISE
            promised = f.u32() & 0x7fffffff
            promises.append((f.sid, promised,
                             dict(dec.decode(f.payload[4:]))))
        elif f.type == HEADERS:
            dec.decode(f.payload)
            if f.flags & END_STREAM:
                ended.add(f.sid)
        elif f.type == DATA:
            bodies[f.sid] = bodies.get(f.sid, b"") + f.payload
            if f.flags & END_STREAM:
                ended.add(f.sid)
            c.send(window_update(0, len(f.payload))
                   + window_update(f.sid, len(f.payload)))
    return promises, bodies


def start_push(server, http=""):
    """start_h2 with a location that pushes."""
    return start_h2(server, http, srv=PUSH)


def test_push_configured_resources(server):
    """The promises come before the response, on ids 2 and 4, carrying
    the client's request headers; the pushed bodies are the files; a
    relative path is logged and skipped."""
    srv = start_push(server)
    files = site(srv)
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1, block=hpack.Encoder().encode(request(
        "dir/page.html", extra=[("user-agent", "tester/1"),
                                ("accept-encoding", "gzip")]))))
    promises, bodies = pushed(c, 3)
    assert [(p[0], p[1]) for p in promises] == [(1, 2), (1, 4)]
    first = promises[0][2]
    assert (first[":method"], first[":path"], first[":scheme"]) == \
        ("GET", "/small.txt", "http")
    assert (first[":authority"], first["user-agent"],
            first["accept-encoding"]) == ("localhost", "tester/1", "gzip")
    assert bodies[2] == files["small.txt"]
    assert bodies[4] == files["big.bin"]
    assert bodies[1] == files["dir/page.html"]
    assert 'non-absolute path "relative.txt" not pushed' in srv.log_text()


@pytest.mark.parametrize("how", ["client disables push", "HEAD",
                                 "one concurrent push"])
def test_push_refused_or_limited(server, how):
    srv = start_push(server, "http2_max_concurrent_pushes 1;\n"
                     if how == "one concurrent push" else "")
    files = site(srv)
    c = Client(srv.port, preface=False)
    from halvo_test.h2frames import PREFACE
    c.send(PREFACE + (settings((2, 0)) if how == "client disables push"
                      else settings()))
    c.handshake()
    method = "HEAD" if how == "HEAD" else "GET"
    c.send(headers(1, block=hpack.Encoder().encode(
        request("dir/page.html", method))))
    promises, bodies = pushed(c, 2 if how == "one concurrent push" else 1)
    if how == "one concurrent push":
        assert [p[1] for p in promises] == [2]
        assert bodies[2] == files["small.txt"]
    else:
        assert promises == []


@pytest.fixture(scope="module")
def pki():
    p = Pki()
    yield p
    p.remove()


def test_tls_alpn_curl_and_nghttp(server, pki, tmp_path):
    """Over TLS, ALPN h2: curl --http2 and nghttp get the site byte for
    byte."""
    srv = start_h2(server, pki.pair("a.test"), listen="ssl")
    files = site(srv)
    base = "https://a.test:%d/" % srv.port
    resolve = "a.test:%d:127.0.0.1" % srv.port
    for name in ("small.txt", "dir/page.html", "big.bin", "empty.txt"):
        out = tmp_path / "out"
        r = subprocess.run(["curl", "-s", "--http2", "--cacert",
                            pki.path("ca.crt"), "--resolve", resolve,
                            "-o", str(out), "-w", "%{http_code} %{http_version}",
                            base + name], capture_output=True, text=True,
                           timeout=30)
        assert r.stdout == "200 2", (name, r.stderr)
        assert out.read_bytes() == files[name], name
    r = subprocess.run(["nghttp", "-ns", "-t", "20",
                        "https://127.0.0.1:%d/big.bin" % srv.port,
                        "https://127.0.0.1:%d/small.txt" % srv.port],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count(" 200 ") == 2, r.stdout[-800:]


@pytest.mark.parametrize("length, sent", [(10, 10), (10, 5), (None, 70000)])
def test_post_body_discarded(server, length, sent):
    """A handler that does not read the body answers at once; the DATA
    that still comes for the stream is dropped, and the connection and
    its window go on serving."""
    srv = start_h2(server)
    files = site(srv)
    c = Client(srv.port)
    c.handshake()
    extra = [("content-length", str(length))] if length else []
    c.send(headers(1, END_HEADERS, block=hpack.Encoder().encode(
        request("small.txt", "POST", extra))))
    body = b"b" * sent
    for i in range(0, len(body), 16384):
        piece = body[i:i + 16384]
        c.send(frame(DATA, END_STREAM if i + 16384 >= len(body) else 0, 1,
                     piece))
    f = c.expect(HEADERS, skip=(SETTINGS, 8, RST_STREAM))
    assert dict(hpack.Decoder().decode(f.payload))[":status"] == "405"
    c.send(headers(3, block=hpack.Encoder().encode(request("small.txt"))))
    while True:
        f = c.next_frame()
        assert f is not None
        if f.type == DATA and f.sid == 3:
            break
    assert f.payload == files["small.txt"]
    assert c.alive()


@pytest.mark.parametrize("table", [None, 4096, 65536])
def test_repeated_fields_come_from_the_table(server, table):
    """Responses on one connection share the client's table: 450 of them,
    of 80 files in a random order with 404s between, decode right with one
    decoder while the fields of different files push each other out of it;
    a response seen before is a block of a few bytes. A client that says
    its table is the default size or larger changes nothing."""
    import random

    srv = start_h2(server)
    html = srv.prefix / "html"
    paths = []
    for i in range(1, 41):
        (html / ("f%d.bin" % i)).write_bytes(os.urandom(i * 37))
        (html / ("p%d.html" % i)).write_bytes(b"<p>%d</p>\n" % i)
        paths += ["/f%d.bin" % i, "/p%d.html" % i]
    paths += ["/nope%d" % i for i in range(3)]
    rnd = random.Random(7)
    # two rounds stay below keepalive_requests
    order = [rnd.choice(paths) for _ in range(450)]

    config = h2.config.H2Configuration(client_side=True)
    conn = h2.connection.H2Connection(config)
    conn.initiate_connection()
    if table:
        conn.update_settings({h2.settings.SettingCodes.HEADER_TABLE_SIZE:
                              table})
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    sock.sendall(conn.data_to_send())
    pending, sizes, types, raw, sid = {}, [], {}, b"", 1
    # then again once the connection has been idle, when the worker
    # forgets what it knew of the client's table
    for _ in range(2):
        sizes += fetch_all(conn, sock, order, sid, pending, sizes, types,
                           raw, html)
        sid += 2 * len(order)
        time.sleep(0.3)
    sock.close()
    # a path asked for again: every field of its block an index, but the
    # Date of a new second
    assert len(sizes) == 2 * len(order)
    assert min(sizes) <= 12, sorted(sizes)[:20]


def fetch_all(conn, sock, order, sid, pending, sizes, types, raw, html):
    """The responses to the paths of order, checked; the sizes of their
    HEADERS frames."""
    import email.utils

    sizes = []
    sent = done = 0
    while done < len(order):
        while sent < len(order) and len(pending) < 50:
            conn.send_headers(sid, [(":method", "GET"),
                                    (":path", order[sent]),
                                    (":scheme", "http"),
                                    (":authority", "localhost")],
                              end_stream=True)
            pending[sid] = [order[sent], None, b""]
            sid += 2
            sent += 1
        sock.sendall(conn.data_to_send())
        data = sock.recv(1 << 20)
        assert data, "closed after %d responses" % done
        # the block sizes, as h2 does not give them
        pos = 0
        for e in conn.receive_data(data):
            if isinstance(e, h2.events.ResponseReceived):
                pending[e.stream_id][1] = dict(e.headers)
            elif isinstance(e, h2.events.DataReceived):
                pending[e.stream_id][2] += e.data
                conn.acknowledge_received_data(e.flow_controlled_length,
                                               e.stream_id)
            elif isinstance(e, h2.events.StreamEnded):
                path, h, body = pending.pop(e.stream_id)
                done += 1
                if path.startswith("/nope"):
                    assert h[b":status"] == b"404", h
                    continue
                assert h[b":status"] == b"200", h
                assert body == (html / path[1:]).read_bytes(), path
                assert int(h[b"content-length"]) == len(body), h
                # one type an extension, whatever the types file says
                assert types.setdefault(path[-4:], h[b"content-type"]) \
                    == h[b"content-type"], h
                mtime = (html / path[1:]).stat().st_mtime
                assert h[b"last-modified"] == email.utils.formatdate(
                    mtime, usegmt=True).encode(), h
                assert h[b"server"].startswith(b"halvo"), h
                assert h[b"etag"].startswith(b'"'), h
        raw += data
        while pos + 9 <= len(raw) and pos + 9 + int.from_bytes(
                raw[pos:pos + 3], "big") <= len(raw):
            n = int.from_bytes(raw[pos:pos + 3], "big")
            if raw[pos + 3] == HEADERS:
                sizes.append(n)
            pos += 9 + n
        raw = raw[pos:]
        sock.sendall(conn.data_to_send())
    return sizes


def test_small_files_outlive_their_change_in_stalled_streams(server):
    """Small files go out of the open file cache's memory: streams stalled
    on a 16-byte window, on a client that does not read, on streams reset
    or a connection closed with frames still queued, all while the files
    are replaced and the cache takes the new ones, still send each file as
    it was when its response began, whole, and the worker lives on."""
    srv = start_h2(server, http="open_file_cache max=64 inactive=60s;\n"
                   "open_file_cache_valid 1s;")
    html = srv.prefix / "html"
    names = ["f%d.txt" % i for i in range(8)]

    def write_all(tag):
        for i, n in enumerate(names):
            body = (b"%s-%d:" % (tag, i)) * (300 + 200 * i)
            tmp = html / (n + ".new")
            tmp.write_bytes(body)
            os.rename(tmp, html / n)
        return {n: (html / n).read_bytes() for n in names}

    old = write_all(b"old")
    count = 48
    stalled = []
    for how in ("window", "unread", "reset", "close"):
        conn, c = h2_client(srv, {
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE:
                16 if how != "unread" else 65535})
        if how == "unread":
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        for k in range(count):
            conn.send_headers(1 + 2 * k, request(names[k % len(names)]),
                              end_stream=True)
        c.send(conn.data_to_send())
        stalled.append((how, conn, c))
    time.sleep(0.3)

    # the cache takes the new files in while the old ones are still sent
    new = write_all(b"new")
    time.sleep(1.2)
    conn, c = h2_client(srv)
    for k in range(len(names)):
        conn.send_headers(1 + 2 * k, request(names[k]), end_stream=True)
    c.send(conn.data_to_send())
    got = exchange(conn, c, len(names))
    assert {1 + 2 * k: got[1 + 2 * k][2] for k in range(len(names))} == \
        {1 + 2 * k: new[names[k]] for k in range(len(names))}
    c.close()

    for how, conn, c in stalled:
        if how == "reset":
            for k in range(0, count, 2):
                conn.reset_stream(1 + 2 * k)
            c.send(conn.data_to_send())
        elif how == "close":
            c.close()
    time.sleep(0.2)

    for how, conn, c in stalled:
        if how == "close":
            continue
        want = {1 + 2 * k: old[names[k % len(names)]] for k in range(count)
                if how != "reset" or k % 2}
        conn.update_settings({
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: MAX_WINDOW})
        conn.increment_flow_control_window(MAX_WINDOW - 65535)
        c.send(conn.data_to_send())
        got = exchange(conn, c, len(want))
        assert {sid: got[sid][2] for sid in want} == want
        assert all(got[sid][0] == "200" for sid in want)
        c.close()

    conn, c = h2_client(srv)
    conn.send_headers(1, request(names[0]), end_stream=True)
    c.send(conn.data_to_send())
    assert exchange(conn, c, 1)[1][2] == new[names[0]]
