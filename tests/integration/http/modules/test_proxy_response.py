"""The proxy's reading of backend responses, buffered and unbuffered: by
length, chunked with trailers, up to the close, HTTP/0.9, invalid status
and header lines, duplicate headers, data past the end, responses with no
body, interim 1xx answers, and a WebSocket upgrade relayed both ways."""

import hashlib
import time

import pytest

from halvo_test.clients import H2Connection, http2, read_to_close
from halvo_test.scripted import (WEBSOCKET_101, WEBSOCKET_REQUEST, Reply,
                                 Scripted, WebSocketEcho)
from halvo_test.wait import wait_for
from halvo_test.web import (Reader, connect, get, raw_response, start_http,
                            start_http_h2)


SITE = """
    log_format ub '$request_uri $upstream_bytes_received';
    server {
        listen LISTEN;
        access_log log/ub.log ub;
        location /b/ { proxy_pass http://B/; }
        location /u/ { proxy_buffering off; proxy_pass http://B/; }
        location /s/ {
            proxy_buffer_size 1k;
            proxy_buffers 4 1k;
            proxy_pass http://B/;
        }
        location /h/ {
            proxy_hide_header X-Internal;
            add_header X-Added yes;
            proxy_pass http://B/;
        }
        location /x/ {
            proxy_set_header Expect $http_expect;
            proxy_pass http://B/;
        }
        location /ws/ {
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection upgrade;
            proxy_pass http://B/;
        }
        location /n/ {
            proxy_next_upstream error timeout invalid_header;
            proxy_pass http://G/;
        }
    }
    upstream G { server BAD; server B; }
"""


def start(server, prefix, backend, bad=None):
    return start_http(server, prefix, SITE, B=backend.address,
                      BAD=(bad or backend).address)


BIG = bytes(range(256)) * 300       # past the buffers: several reads


def chunks(data, size):
    out = b""
    for i in range(0, len(data), size):
        part = data[i:i + size]
        out += b"%x;ext=1\r\n%s\r\n" % (len(part), part)
    return out


BODIES = [
    # by length
    (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BIG) + BIG, BIG),
    # chunked, small and odd chunk sizes, with a trailer section
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     + chunks(BIG, 1000) + chunks(b"xyz", 1)
     + b"0\r\nX-Trailer: t\r\nX-More: m\r\n\r\n", BIG + b"xyz"),
    # up to the close
    (b"HTTP/1.0 200 OK\r\n\r\n" + BIG, BIG),
]


@pytest.mark.parametrize("where", ["/b/", "/u/"])
@pytest.mark.parametrize("reply, body", BODIES, ids=["length", "chunked",
                                                     "close"])
def test_bodies(server, prefix, where, reply, body):
    with Scripted([reply], close_after=1) as backend:
        srv = start(server, prefix, backend)
        r = get(srv.port, where + "f")
        assert r.status == 200
        assert hashlib.sha256(r.body).digest() == \
            hashlib.sha256(body).digest()
        assert r.header("X-Trailer") is None


@pytest.mark.parametrize("where", ["/b/", "/u/"])
@pytest.mark.parametrize("size", [1000, len(BIG)])
def test_bytes_received_counted_once(server, prefix, where, size):
    """$upstream_bytes_received is what the backend sent, the body bytes
    read with the header counted once, in both relays."""
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size \
        + BIG[:size]
    with Scripted([reply], close_after=1) as backend:
        srv = start(server, prefix, backend)
        assert len(get(srv.port, where + "f").body) == size
        log = prefix / "log" / "ub.log"
        line = wait_for(lambda: log.exists() and log.read_text().strip(),
                        what="the access log line")
        assert line == "%sf %d" % (where, len(reply))


SHORT_SITE = """
    proxy_cache_path CACHE keys_zone=one:1m;
    upstream k { server B; keepalive 2; }
    server {
        listen LISTEN;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        location /c/ {
            proxy_cache one;
            proxy_cache_valid 200 1m;
            add_header X-Cache $upstream_cache_status;
            proxy_pass http://k/;
        }
        location /b/ { proxy_read_timeout 1s; proxy_pass http://k/; }
        location /u/ { proxy_buffering off; proxy_pass http://k/; }
    }
"""


@pytest.mark.parametrize("where", ["/c/", "/u/"],
                         ids=["buffered-cached", "unbuffered"])
def test_body_short_of_its_length(server, prefix, where):
    """A backend that closes before the end its Content-Length promised:
    the response is not complete, so the client connection is closed
    after what came (a request pipelined behind it is not answered),
    nothing is cached, and the next request opens a new backend
    connection and gets a whole answer."""
    body = bytes(range(256)) * 40
    whole = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) \
        + body
    cut = whole.index(b"\r\n\r\n") + 4 + 3000
    with Scripted([Reply(whole, cut=cut), whole], repeat=True) as backend:
        srv = start_http(server, prefix, SHORT_SITE, B=backend.address,
                         CACHE=str(prefix / "cache"))
        req = ("GET %sf HTTP/1.1\r\nHost: h\r\n\r\n" % where).encode()
        began = time.monotonic()
        data = raw_response(srv.port, req + req, timeout=4)
        assert time.monotonic() - began < 3
        assert data.count(b"HTTP/1.1 200 ") == 1, data[:200]
        assert data.endswith(body[:3000])
        assert "upstream prematurely closed connection" in srv.log_text()

        r = get(srv.port, where + "f")
        assert (r.status, r.body) == (200, body)
        if where == "/c/":
            assert r.header("X-Cache") == "MISS"
        assert backend.connections == 2 and len(backend.requests) == 2


@pytest.mark.parametrize("where", ["/b/", "/c/"], ids=["plain", "cached"])
def test_buffered_relay_backend_stalls_mid_body(server, prefix, where):
    """A backend that stops in the middle of a buffered body, its
    connection open: the read timeout ends the exchange, and the client
    connection closes then, short of the length (a request pipelined
    behind it unanswered), with nothing cached."""
    body = bytes(range(256)) * 40
    whole = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) \
        + body
    cut = whole.index(b"\r\n\r\n") + 4 + 3000
    with Scripted([Reply(whole, cut=cut, hold=True), whole],
                  repeat=True) as backend:
        srv = start_http(server, prefix, SHORT_SITE.replace(
            "proxy_cache_valid 200 1m;",
            "proxy_cache_valid 200 1m; proxy_read_timeout 1s;"),
            B=backend.address, CACHE=str(prefix / "cache"))
        req = ("GET %sf HTTP/1.1\r\nHost: h\r\n\r\n" % where).encode()
        began = time.monotonic()
        data = raw_response(srv.port, req + req, timeout=5)
        assert 0.9 < time.monotonic() - began < 4
        assert data.count(b"HTTP/1.1 200 ") == 1
        assert b"\r\nContent-Length: %d\r\n" % len(body) in data
        assert len(data.split(b"\r\n\r\n", 1)[1]) < len(body)
        assert "upstream timed out" in srv.log_text()
        r = get(srv.port, where + "f")
        assert (r.status, r.body) == (200, body)
        if where == "/c/":
            assert r.header("X-Cache") == "MISS"


def test_chunks_split_across_reads(server, prefix):
    """A size line cut between two reads, in both relays."""
    for where in ("/b/", "/u/"):
        reply = Reply(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                      b"\r\n1", delay=0)
        with Scripted([reply], close_after=None) as backend:
            srv = start(server, prefix, backend)
            with connect(srv.port) as s:
                s.sendall(("GET %sf HTTP/1.0\r\n\r\n" % where).encode())
                wait_for(lambda: backend.answered == 1, what="the reply")
                # the rest of the body on the held connection
                conn = backend._socks[0]
                conn.sendall(b"0\r\n" + b"a" * 16 + b"\r\n0\r\n\r\n")
                data = read_to_close(s)
            assert data.endswith(b"\r\n\r\n" + b"a" * 16), data[-80:]
            srv.stop()


TRICKLE_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


def trickle_pieces():
    """A chunked body in pieces: every third chunk whole, the others cut in
    two (in the size line, in the data, between CR and LF); with each whole
    chunk, the data a client must have by then."""
    data = bytes(range(251)) * 200
    pieces, pos = [], 0
    for i, size in enumerate([5, 300, 4096, 1, 5000, 70, 2500, 9000, 3] * 2):
        part = data[pos:pos + size]
        pos += size
        chunk = b"%x\r\n%s\r\n" % (len(part), part)
        if i % 3 == 0:
            pieces.append((chunk, pos))
            continue
        cut = [1, len(chunk) - size // 2 - 2, len(chunk) - 1][i % 3]
        pieces += [(chunk[:cut], None), (chunk[cut:], None)]
    pieces.append((b"0\r\n\r\n", pos))
    return pieces, data[:pos]


@pytest.mark.parametrize("where", ["/b/", "/s/", "h2"],
                         ids=["buffers", "small-buffers", "http2"])
def test_trickled_body_with_quiet_spells(server, prefix, where):
    """A chunked body that comes in pieces with quiet spells between them:
    what a whole chunk completes reaches the client before the next piece
    is sent (the relay then waits with nothing in hand), chunks cut in two
    come through too, and the body comes out whole, over HTTP/1.0 and
    HTTP/2. With buffers smaller than a chunk the end of one may wait for
    the next chunk's size line, so there only the whole body is checked."""
    pieces, body = trickle_pieces()
    with Scripted([Reply(TRICKLE_HEAD, hold=True)],
                  close_after=None) as backend:
        srv = start_http_h2(server, prefix, SITE.replace(
            "listen LISTEN;", "listen LISTEN; listen 127.0.0.1:H2PORT http2;"),
            B=backend.address, BAD=backend.address)
        if where == "h2":
            c = H2Connection(srv.h2port)
            sid = c.send_request(path="/b/t")
            st = c.streams[sid]

            def got():
                c._pump()
                return st["body"]
        else:
            s = connect(srv.port)
            s.sendall(("GET %st HTTP/1.0\r\n\r\n" % where).encode())
            rd, head = b"", None

            def got():
                nonlocal rd, head
                chunk = s.recv(65536)
                assert chunk, "closed early"
                rd += chunk
                if head is None and b"\r\n\r\n" in rd:
                    head, rd = rd.split(b"\r\n\r\n", 1)
                    assert head.startswith(b"HTTP/1.1 200")
                return rd if head is not None else b""
        wait_for(lambda: backend.answered == 1, what="the head")
        conn = backend._socks[0]
        have = b""
        for piece, upto in pieces[:-1]:
            conn.sendall(piece)
            if upto is not None and where != "/s/":
                while len(have) < upto:
                    have = got()
                assert have == body[:upto]
            time.sleep(0.02)
        conn.sendall(pieces[-1][0])
        if where == "h2":
            r = c.response(sid)
            c.close()
            assert (r.status, r.body, r.reset) == (200, body, None)
        else:
            while True:
                try:
                    have = got()
                except AssertionError:
                    break
            s.close()
            assert have == body


def test_http09_and_invalid_lines(server, prefix):
    # a bare body: sent as it is, no status line, logged as 200
    with Scripted([b"just bytes\n"], close_after=1) as backend:
        srv = start(server, prefix, backend)
        data = raw_response(srv.port, b"GET /b/ HTTP/1.0\r\n\r\n")
        assert data == b"just bytes\n"
        assert "upstream sent no valid HTTP/1.0 header" in srv.log_text()
        srv.stop()

    # a header line with a control byte: 502, the line up to it logged
    with Scripted([b"HTTP/1.1 200 OK\r\nX-Ok: 1\r\nBad\x01: v\r\n\r\n"],
                  close_after=1) as backend:
        srv = start(server, prefix, backend)
        assert get(srv.port, "/b/").status == 502
        assert 'upstream sent invalid header: "Bad\\x01...' in srv.log_text()
        srv.stop()


@pytest.mark.parametrize("where, reply, starts", [
    ("/b/", b"just bytes\n", b"just bytes\n"),
    ("/u/", b"just bytes\n", b"just bytes\n"),
    ("/ws/", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
     b"Connection: Upgrade\r\n\r\nraw", b"HTTP/1.1 101 "),
], ids=["http09", "http09-unbuffered", "101-without-upgrade"])
def test_unframed_answer_closes_the_client(server, prefix, where, reply,
                                           starts):
    """A response whose end only the close can show (a bare HTTP/0.9 body,
    a 101 to a request that asked for no upgrade) ends the kept-alive
    HTTP/1.1 client connection: the client sees the end at once, and a
    request pipelined behind it is not answered after the unframed
    bytes."""
    with Scripted([reply], repeat=True, close_after=1) as backend:
        srv = start(server, prefix, backend)
        req = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % where).encode()
        began = time.monotonic()
        data = raw_response(srv.port, req + req, timeout=3)
        assert time.monotonic() - began < 2.5
        assert data.startswith(starts)
        assert data.count(starts) == 1, data


def test_invalid_header_tries_the_next(server, prefix):
    good = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    with Scripted([b"HTTP/1.1 200 OK\r\nX\x7f: 1\r\n\r\n"],
                  close_after=1) as bad, \
            Scripted([good], repeat=True, close_after=1) as backend:
        srv = start(server, prefix, backend, bad=bad)
        r = get(srv.port, "/n/")
        assert (r.status, r.body) == (200, b"ok")
        assert bad.answered == 1


@pytest.mark.parametrize("reply, status", [
    # two lengths that disagree, or a length and chunking: no framing to
    # trust
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
     502),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked"
     b"\r\n\r\n2\r\nok\r\n0\r\n\r\n", 502),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nok", 502),
])
def test_framing_conflicts(server, prefix, reply, status):
    with Scripted([reply], close_after=1) as backend:
        srv = start(server, prefix, backend)
        assert get(srv.port, "/b/").status == status


def test_duplicate_headers_and_extra_data(server, prefix):
    reply = (b"HTTP/1.1 200 OK\r\nX-Dup: a\r\nSet-Cookie: a=1\r\n"
             b"X-Dup: b\r\nSet-Cookie: b=2\r\nContent-Length: 2\r\n\r\n"
             b"okEXTRA")
    with Scripted([reply], close_after=1) as backend:
        srv = start(server, prefix, backend)
        r = get(srv.port, "/u/")
        assert r.body == b"ok"
        assert r.header_all("X-Dup") == ["a", "b"]
        assert r.header_all("Set-Cookie") == ["a=1", "b=2"]
        assert "upstream sent more data than specified in " \
            "\"Content-Length\" header" in srv.log_text()
        srv.stop()

    reply = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"2\r\nok\r\n0\r\n\r\nEXTRA")
    for where in ("/b/", "/u/"):
        with Scripted([reply], close_after=1) as backend:
            srv = start(server, prefix, backend)
            r = get(srv.port, where)
            assert r.body == b"ok"
            assert "upstream sent data after final chunk" in srv.log_text()
            srv.stop()


def test_invalid_chunked_body(server, prefix):
    reply = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"
    with Scripted([reply], close_after=1) as backend:
        srv = start(server, prefix, backend)
        data = raw_response(srv.port, b"GET /u/ HTTP/1.1\r\nHost: h\r\n\r\n")
        # the client is closed before a whole chunked body
        assert not data.endswith(b"0\r\n\r\n")
        assert "upstream sent invalid chunked response" in srv.log_text()


@pytest.mark.parametrize("method, reply", [
    ("GET", b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"),
    ("GET", b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"),
    ("HEAD", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"),
])
def test_no_body_whatever_the_length(server, prefix, method, reply):
    """No body is waited for: the response ends at once although the
    backend keeps the connection open."""
    with Scripted([Reply(reply, hold=True)]) as backend:
        srv = start(server, prefix, backend)
        s = connect(srv.port, timeout=3)
        s.sendall(("%s /b/ HTTP/1.1\r\nHost: h\r\n\r\n" % method).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            more = s.recv(1000)
            assert more, data
            data += more
        s.close()
        assert data.split(b" ")[1] in (b"204", b"304", b"200")


FINAL = (b"HTTP/1.1 200 OK\r\nX-Internal: secret-token\r\n"
         b"Content-Length: 2\r\n\r\nok")


@pytest.mark.parametrize("interim", [
    b"HTTP/1.1 103 Early Hints\r\nLink: </s>; rel=preload\r\n\r\n",
    b"HTTP/1.1 100 Continue\r\n\r\n",
    b"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
    b"HTTP/1.1 102 Processing\r\n\r\n"
    b"HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n",
], ids=["103", "100-unasked", "three"])
def test_interim_answers_skipped(server, prefix, interim):
    """Interim answers, asked for or not, are skipped and the final one is
    parsed: its headers hidden and added as configured, its body framed,
    the client connection kept for a pipelined request, over HTTP/1.1
    and HTTP/2 alike."""
    with Scripted([interim + FINAL], repeat=True) as backend:
        srv = start_http_h2(server, prefix, SITE.replace(
            "listen LISTEN;", "listen LISTEN; listen 127.0.0.1:H2PORT http2;"),
            B=backend.address, BAD=backend.address)
        with connect(srv.port) as s:
            s.sendall(b"GET /h/ HTTP/1.1\r\nHost: h\r\n\r\n"
                      b"GET /h/ HTTP/1.1\r\nHost: h\r\n\r\n")
            rd = Reader(s)
            for _ in range(2):
                r = rd.response()
                assert (r.status, r.body) == (200, b"ok")
                assert r.header("X-Internal") is None
                assert r.header("X-Added") == "yes"
                assert r.header("Link") is None and \
                    r.header("X-Interim") is None
        r = http2(srv.h2port, path="/h/")
        assert (r.status, r.body) == (200, b"ok") and not r.reset
        assert r.header("x-internal") is None
        assert r.header("x-added") == "yes"
        assert b"Expect" not in backend.requests[0]


def test_interim_answers_bounded(server, prefix):
    """Interim answers past what the header buffer holds end as a header
    too big: a 502, not an endless wait."""
    with Scripted([b"HTTP/1.1 103 Early Hints\r\n\r\n" * 2000 + FINAL],
                  close_after=1) as backend:
        srv = start(server, prefix, backend)
        assert get(srv.port, "/b/").status == 502
        assert "upstream sent too big header" in srv.log_text()


def test_interim_answer_to_forwarded_expect(server, prefix):
    reply = (b"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
             b"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok")
    with Scripted([reply], close_after=1) as backend:
        srv = start(server, prefix, backend)
        data = raw_response(srv.port, b"GET /x/ HTTP/1.1\r\nHost: h\r\n"
                            b"Expect: 100-continue\r\nConnection: close"
                            b"\r\n\r\n")
        assert b"HTTP/1.1 201 Created\r\n" in data
        assert b"X-Interim" not in data and data.endswith(b"\r\n\r\nok")
        assert b"\r\nExpect: 100-continue\r\n" in backend.requests[0]


def test_switching_protocols(server, prefix):
    """A WebSocket handshake and frames both ways through the tunnel; a
    101 to a request without Upgrade sets none up."""
    answer = WEBSOCKET_101

    with Scripted(session=WebSocketEcho) as backend:
        srv = start(server, prefix, backend)
        with connect(srv.port) as s:
            s.sendall((WEBSOCKET_REQUEST % ("/ws/chat", "h")).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                more = s.recv(1000)
                assert more, head
                head += more
            assert head.startswith(b"HTTP/1.1 101 ")
            assert b"\r\nUpgrade: websocket\r\n" in head
            # a masked text frame "hi", and its echo
            frame = b"\x81\x82\x01\x02\x03\x04" + bytes(
                [ord("h") ^ 1, ord("i") ^ 2])
            s.sendall(frame)
            got = b""
            while len(got) < len(frame) + 5:
                more = s.recv(1000)
                assert more, got
                got += more
            assert got == b"echo:" + frame
            # a stop with the tunnel open ends it rather than waiting on it
            began = time.monotonic()
            srv.stop(timeout=5)
            assert time.monotonic() - began < 3
            assert read_to_close(s) == b""
        req = backend.received[0].decode("latin-1")
        assert "\r\nUpgrade: websocket\r\n" in req
        assert "\r\nConnection: upgrade\r\n" in req

    with Scripted([answer], close_after=1) as backend:
        srv = start(server, prefix, backend)
        data = raw_response(srv.port, b"GET /ws/ HTTP/1.1\r\nHost: h\r\n"
                            b"Connection: close\r\n\r\n")
        assert data.startswith(b"HTTP/1.1 101 ")
