"""HTTP/2 request bodies: DATA frames delivered to the request in memory or
through a temporary file, kept in the preread buffer until the handler
asks, streamed with the window following the buffer, checked against the
declared length and client_max_body_size, and timed out or reset."""

import os
import signal
import subprocess
import time

import hpack
import pytest

from halvo_test.h2frames import (
    ACK, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, MAX_WINDOW,
    NO_ERROR, PREFACE, PROTOCOL_ERROR, RST_STREAM, SETTINGS, WINDOW_UPDATE,
    CANCEL, Client, frame, header_block, headers, rst_stream, settings,
    start_h2, window_update)

SRV = """
    client_body_buffer_size 16k;
    location /body { test_body; }
    location /limited { test_body; client_max_body_size 16; }
    location /slow { test_body; client_body_timeout 300ms; }
    location /later { test_stream_body start=300; }
    location /ublater { test_stream_body unbuffered start=300; }
    location /ub { test_stream_body unbuffered; client_body_buffer_size 32k; }
    location /ubhold {
        test_stream_body unbuffered hold=1200;
        client_body_buffer_size 32k;
        client_body_timeout 300ms;
    }
"""


def start(server, test_modules, http="", srv=""):
    main = "".join("load_module %s;\n" % test_modules[m] for m in
                   ("hlv_test_body_module", "hlv_test_stream_body_module"))
    s = start_h2(server, http, main=main, srv=SRV + srv)
    (s.prefix / "html" / "small.txt").write_bytes(b"hello, world\n")
    return s


def connect(srv, ack=False):
    """A client past the handshake; with ack it also acknowledges the
    server's SETTINGS, which a stream with a body on an address whose
    preread size is below 65535 needs."""
    c = Client(srv.port)
    c.handshake()
    if ack:
        c.send(frame(SETTINGS, ACK))
    c.dec = hpack.Decoder()
    c.pending, c.streams, c.goaway = [], {}, None
    return c


def post(c, sid, path, length=None, end_stream=False):
    extra = [("content-length", str(length))] if length is not None else []
    c.send(headers(sid, END_HEADERS | (END_STREAM if end_stream else 0),
                   hpack.Encoder().encode(
                       [(":method", "POST"), (":scheme", "http"),
                        (":path", path), (":authority", "localhost")]
                       + extra)))


def send_body(c, sid, data, window=65536, end=True, on_window=None):
    """Sends data on sid in frames within the stream window that the
    server opens (on_window sees the window after each update); frames
    for other purposes are kept for read_response. Returns the window."""
    pos = 0
    while True:
        while window > 0 and pos < len(data):
            n = min(window, 16384, len(data) - pos)
            last = end and pos + n == len(data)
            c.send(frame(DATA, END_STREAM if last else 0, sid,
                         data[pos:pos + n]))
            pos += n
            window -= n
        if pos == len(data):
            if end and not data:
                c.send(frame(DATA, END_STREAM, sid))
            return window
        f = c.next_frame(timeout=10)
        assert f is not None, "closed at %d of %d bytes" % (pos, len(data))
        if f.type == WINDOW_UPDATE and f.sid == sid:
            window += f.u32()
            if on_window:
                on_window(window)
        elif f.type != WINDOW_UPDATE:
            c.pending.append(f)


def responses(c, sids, timeout=10):
    """{sid: (status, headers, body) or ("reset", code, b"")} once every
    stream of sids ended; the client returns the window of what it takes
    at once, and remembers frames of other streams and a GOAWAY."""
    while not all(c.streams.get(s, [0, 0, 0, False])[3] for s in sids):
        f = c.pending.pop(0) if c.pending else c.next_frame(timeout=timeout)
        assert f is not None, "closed with %r" % {
            k: v[3] for k, v in c.streams.items()}
        st = c.streams.setdefault(f.sid, [None, {}, b"", False])
        if f.type == HEADERS:
            st[1] = dict(c.dec.decode(f.payload))
            st[0] = st[1][":status"]
        elif f.type == DATA:
            st[2] += f.payload
            if f.payload:
                c.send(window_update(0, len(f.payload))
                       + window_update(f.sid, len(f.payload)))
        elif f.type == RST_STREAM:
            st[:] = ["reset", f.u32(), b"", True]
        elif f.type == GOAWAY:
            c.goaway = (f.u32() & 0x7fffffff, f.u32(4))
        if f.type in (HEADERS, DATA) and f.flags & END_STREAM:
            st[3] = True
    return {s: tuple(c.streams[s][:3]) for s in sids}


def read_response(c, sid, timeout=10):
    return responses(c, [sid], timeout)[sid]


def test_curl_posts_bodies(server, test_modules, tmp_path):
    """curl's bodies: a large one through a temporary file, which goes
    with the request, a small one in memory, both echoed whole."""
    srv = start(server, test_modules)
    for size, where in ((1 << 20, "file"), (5000, "memory")):
        data = os.urandom(size)
        r = subprocess.run(["curl", "-s", "--http2-prior-knowledge",
                            "--data-binary", "@-",
                            "http://127.0.0.1:%d/body" % srv.port],
                           input=data, capture_output=True, timeout=30)
        head, _, echoed = r.stdout.partition(b"\n")
        assert head == b"%s %d 1" % (where.encode(), size)
        assert echoed == data
    assert "a client request body is buffered to a temporary file" \
        in srv.log_text()
    assert all(not files
               for _, _, files in os.walk(srv.prefix / "client_body_temp"))


def test_nghttp_concurrent_uploads(server, test_modules, tmp_path):
    """Twenty streams of one connection upload at once; every body is
    taken, through its own temporary file."""
    srv = start(server, test_modules)
    data = os.urandom(300000)
    upload = tmp_path / "upload"
    upload.write_bytes(data)
    r = subprocess.run(["nghttp", "-t", "30", "-d", str(upload)]
                       + ["http://127.0.0.1:%d/body?%d" % (srv.port, i)
                          for i in range(20)],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    # nghttp prints the bodies of the streams interleaved as they come
    head = b"file 300000 1\n"
    assert r.stdout.count(head) == 20
    assert len(r.stdout) == 20 * (len(head) + len(data))


@pytest.mark.parametrize("path, length, pieces, status, echo, log", [
    ("/body", 10, [b"01234", b"56789"], "200", b"memory 10 1\n0123456789",
     None),
    ("/body", 10, [b"01234", b"56789x"], "400", None,
     "client intended to send body data larger than declared"),
    ("/body", 10, [b"01234", b""], "400", None,
     "client prematurely closed stream: only 5 out of 10 bytes of request "
     "body received"),
    ("/body", 0, [b""], "200", b"memory 0 0\n", None),
    # without a length: the size is what came
    ("/body", None, [b"abc", b"def", b""], "200", b"memory 6 1\nabcdef",
     None),
    ("/limited", None, [b"a" * 10, b"b" * 10], "413", None,
     "client intended to send too large chunked body: 20 bytes"),
    # a declared length above the limit is refused before the body
    ("/limited", 20, [b"a" * 20], "413", None,
     "client intended to send too large body: 20 bytes"),
])
def test_body_length_checks(server, test_modules, path, length, pieces,
                            status, echo, log):
    """The body against its Content-Length and client_max_body_size; what
    still comes for a refused body is dropped and the connection goes
    on."""
    srv = start(server, test_modules)
    c = connect(srv)
    post(c, 1, path, length)
    for i, p in enumerate(pieces):
        c.send(frame(DATA, END_STREAM if i == len(pieces) - 1 else 0, 1, p))
    got = read_response(c, 1)
    assert got[0] == status, got
    if echo is not None:
        # "memory N K": K, the pieces, depends on how the DATA came in
        head, _, body = got[2].partition(b"\n")
        want_head, _, want_body = echo.partition(b"\n")
        assert head.rsplit(b" ", 1)[0] == want_head.rsplit(b" ", 1)[0]
        assert body == want_body
    if log:
        assert log in srv.log_text()
    c.send(headers(3, block=header_block("/small.txt")))
    assert read_response(c, 3)[2] == b"hello, world\n"
    assert c.alive()


@pytest.mark.parametrize("path, size, end_first, head", [
    ("/later", 3000, True, b"memory 3000"),     # all came, stream ended
    ("/later", 3000, False, b"memory 3000"),    # the end comes later
    ("/later", 200000, False, b"file 200000"),  # the window opens when asked
    # a body complete before it is asked for is not streamed
    ("/ublater", 3000, True, b"memory 3000"),
    ("/ublater", 3000, False, b"unbuffered 3000"),
])
def test_body_that_came_before_it_was_asked_for(server, test_modules, path,
                                                size, end_first, head):
    """DATA that arrives before the handler reads the body waits in the
    preread buffer; a larger body goes on once the handler asks and the
    server opens the window."""
    srv = start(server, test_modules)
    c = connect(srv)
    data = os.urandom(size)
    t0 = time.time()
    post(c, 1, path, size)
    if end_first:
        send_body(c, 1, data)
    else:
        send_body(c, 1, data[:size - 1], end=False)
        time.sleep(0.5)
        send_body(c, 1, data[size - 1:])
    status, _, body = read_response(c, 1)
    assert status == "200"
    # the handler's 300 ms, less the timer's own rounding
    assert time.time() - t0 >= 0.25
    assert body == head + b"\n" + data


def test_unbuffered_window_follows_the_buffer(server, test_modules):
    """Streamed, the client never gets more window than the body buffer
    holds; the body arrives whole."""
    srv = start(server, test_modules, srv="http2_body_preread_size 16k;\n")
    c = connect(srv, ack=True)
    data = os.urandom(300000)
    windows = []
    post(c, 1, "/ub")
    send_body(c, 1, data, window=16384, on_window=windows.append)
    status, _, body = read_response(c, 1)
    assert status == "200"
    assert body == b"unbuffered 300000\n" + data
    assert windows and max(windows) <= 32768
    # it was opened more than once: the window follows what is taken
    assert len(windows) > 300000 // 32768


def test_unbuffered_wait_with_closed_window_is_not_a_timeout(server,
                                                           test_modules):
    """While the handler holds what came and the window is closed, the
    body timer is the server's own wait; once it takes the data the window
    opens and the body completes."""
    srv = start(server, test_modules, srv="http2_body_preread_size 16k;\n")
    c = connect(srv, ack=True)
    data = os.urandom(100000)
    t0 = time.time()
    post(c, 1, "/ubhold")
    send_body(c, 1, data, window=16384)
    status, _, body = read_response(c, 1)
    assert status == "200"
    assert body == b"unbuffered 100000\n" + data
    assert time.time() - t0 >= 1.1


@pytest.mark.parametrize("path", ["/ubhold", "/slow"])
def test_client_late_with_open_window(server, test_modules, path):
    """A client that stops sending while its window is open is timed out:
    the stream is reset, the connection goes on."""
    srv = start(server, test_modules, srv="http2_body_preread_size 16k;\n")
    c = connect(srv, ack=True)
    post(c, 1, path, 1000)
    c.send(frame(DATA, 0, 1, b"x" * 100))
    t0 = time.time()
    got = read_response(c, 1, timeout=5)
    assert got[:2] == ("reset", PROTOCOL_ERROR)
    assert time.time() - t0 < 3
    if path == "/slow":
        assert "client timed out" in srv.log_text()
    assert c.alive()


def test_client_resets_stream_while_body_is_read(server, test_modules):
    srv = start(server, test_modules)
    c = connect(srv)
    post(c, 1, "/body", 100000)
    c.send(frame(DATA, 0, 1, b"x" * 1000))
    time.sleep(0.2)
    c.send(rst_stream(1, CANCEL) + frame(DATA, 0, 1, b"y" * 1000))
    assert c.alive()
    text = srv.log_text()
    assert "client canceled stream 1" in text
    assert "client prematurely closed stream" in text


def test_reload_with_body_in_progress(server, test_modules):
    """A graceful reload while bodies are half sent and responses are held
    by the window: every started stream completes, then GOAWAY and the
    close."""
    srv = start(server, test_modules)
    big = os.urandom(2 * 1024 * 1024)
    (srv.prefix / "html" / "big.bin").write_bytes(big)
    c = connect(srv)
    c.send(b"".join(headers(1 + 2 * i, block=header_block("/big.bin"))
                    for i in range(4)))
    data = os.urandom(150000)
    post(c, 9, "/body", len(data))
    post(c, 11, "/later", len(data))
    w9 = send_body(c, 9, data[:50000], end=False)
    w11 = send_body(c, 11, data[:50000], end=False)
    time.sleep(0.2)
    os.kill(srv.master_pid(), signal.SIGHUP)
    time.sleep(0.5)
    send_body(c, 9, data[50000:], window=w9)
    send_body(c, 11, data[50000:], window=w11)
    c.send(window_update(0, MAX_WINDOW - 65535)
           + b"".join(window_update(1 + 2 * i, MAX_WINDOW - 65535)
                      for i in range(4)))
    got = responses(c, [1, 3, 5, 7, 9, 11], timeout=15)
    assert got[9][2] == b"file 150000 1\n" + data
    assert got[11][2] == b"file 150000\n" + data
    for i in range(4):
        assert got[1 + 2 * i][:1] == ("200",)
        assert got[1 + 2 * i][2] == big
    if c.goaway is None:
        c.expect(GOAWAY, skip=(SETTINGS, WINDOW_UPDATE))
    else:
        assert c.goaway[1] == NO_ERROR
    assert c.closed()


@pytest.mark.parametrize("path, length, http, kind", [
    ("/body", None, "", b"memory"),     # the body is read as it comes
    ("/body", 6, "", b"memory"),        # of the length declared
    ("/later", None, "", b"memory"),    # it waits in the preread buffer
    ("/ub", None, "", b"unbuffered"),
    # the block after GOAWAY is passed over, and still ends the body
    ("/body", None, "keepalive_requests 1;\n", b"memory"),
])
def test_trailers_end_the_body(server, test_modules, path, length, http,
                               kind):
    """A header block with END_STREAM after the DATA is the request's
    trailers: it ends the body like an empty DATA frame with END_STREAM,
    and what it adds to the dynamic table is there for the next block."""
    srv = start(server, test_modules, http)
    c = connect(srv)
    enc = hpack.Encoder()
    post(c, 1, path, length)
    c.send(frame(DATA, 0, 1, b"abc") + frame(DATA, 0, 1, b"def"))
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1,
                 enc.encode([("x-sum", "1")])))
    status, _, body = read_response(c, 1, timeout=5)
    assert status == "200"
    head, _, echo = body.partition(b"\n")
    assert head.split()[:2] == [kind, b"6"] and echo == b"abcdef"
    if http:
        return
    c.send(headers(3, block=enc.encode(
        [(":method", "GET"), (":scheme", "http"), (":path", "/small.txt"),
         (":authority", "localhost"), ("x-sum", "1")])))
    assert read_response(c, 3)[2] == b"hello, world\n"
    assert c.alive()


def test_headers_again_without_end_stream_resets_the_stream(server,
                                                             test_modules):
    """A second block that does not end the stream cannot be trailers:
    that stream is reset, the others go on."""
    srv = start(server, test_modules)
    c = connect(srv)
    post(c, 1, "/body")
    c.send(frame(DATA, 0, 1, b"abc"))
    c.send(frame(HEADERS, END_HEADERS, 1,
                 hpack.Encoder().encode([("x-sum", "1")])))
    assert read_response(c, 1)[:2] == ("reset", PROTOCOL_ERROR)
    c.send(headers(3, block=header_block("/small.txt")))
    assert read_response(c, 3)[2] == b"hello, world\n"
    assert c.alive()


def test_trailers_after_the_server_reset_the_stream(server, test_modules):
    """Trailers the client sent before it learned that the server had
    answered and reset the stream are decoded for the table and dropped;
    the connection goes on."""
    srv = start(server, test_modules)
    c = connect(srv)
    enc = hpack.Encoder()
    post(c, 1, "/limited")
    c.send(frame(DATA, 0, 1, b"x" * 20))
    assert read_response(c, 1)[0] == "413"
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (1, NO_ERROR)
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1,
                 enc.encode([("x-sum", "1")])))
    c.send(headers(3, block=enc.encode(
        [(":method", "GET"), (":scheme", "http"), (":path", "/small.txt"),
         (":authority", "localhost"), ("x-sum", "1")])))
    assert read_response(c, 3)[2] == b"hello, world\n"
    assert c.alive()
