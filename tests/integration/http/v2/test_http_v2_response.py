"""HTTP/2 response header blocks made to order by a test module: the type
with a charset, fields that only an HTTP/1 connection has, trailers, the
size update after the client lowers its table, and pushes from Link
headers."""

import h2.config
import h2.connection
import h2.events
import hpack
import pytest

from halvo_test.h2frames import (
    CONTINUATION, DATA, END_HEADERS, END_STREAM, HEADERS, PREFACE, PUSH_PROMISE, SETTINGS,
    WINDOW_UPDATE, ACK, PING, Client, frame, header_block, headers, ping,
    settings,
    start_h2, window_update)

LONG_CHARSET = "x-" + "c" * 60

SRV = """
    location /cs1 { test_headers charset=windows-1251 nolength; }
    location /cs2 { test_headers charset=%s nolength; }
    location /conn {
        test_headers nolength
            header=Connection:close header=Keep-Alive:timeout=5
            header=Proxy-Connection:keep-alive
            header=Transfer-Encoding:chunked header=Upgrade:h2c
            header=X-Mixed-Case:Yes
            trailer=Connection:close trailer=Transfer-Encoding:chunked
            trailer=X-Check:1;
    }
    location /trailers { test_headers size=20000
                             trailer=X-Sum:abc trailer=X-Other:2; }
    location /trailers-empty { test_headers size=0 nolength
                                   trailer=X-Sum:abc; }
    location /trailers-big { test_headers size=100000 trailer=X-Sum:abc; }
    location /teapot { test_headers status=418; }
    location /chunks { http2_chunk_size 8k; test_headers size=20000; }
    location /empty { test_headers size=0 nolength; }
    location /none { test_headers status=204; }
    location /own-server { test_headers header=Server:mine; }
    location /e304/ { error_page 404 =304 /p.html; }
    location /big-block { test_headers size=0 BIG; }
    location /pushes { http2_push /small.txt; test_headers; }
    location = /page.html {
        http2_push_preload on;
        test_headers
            "header=Link:</small.txt>; rel=preload, </np.txt>; rel=preload; nopush"
            "header=Link:<//elsewhere.test/x.txt>; rel=preload"
            'header=Link:</q.txt>; rel="stylesheet preload"'
            "header=Link:<rel.txt>; rel=preload";
    }
""".replace("%s", LONG_CHARSET, 1).replace(
    "BIG", " ".join("header=X-Big-%d:%s" % (i, "b" * 4000) for i in range(6)))


@pytest.fixture
def srv(server, test_modules):
    s = start_h2(server, main="load_module %s;\n"
                 % test_modules["hlv_test_headers_module"], srv=SRV)
    for name in ("small.txt", "np.txt", "q.txt", "x.txt", "rel.txt",
                 "p.html"):
        (s.prefix / "html" / name).write_bytes(name.encode() + b"\n")
    return s


def client(srv):
    c = Client(srv.port)
    c.handshake()
    c.dec = hpack.Decoder()
    return c


def frames_of(c, sid):
    """The frames of stream sid up to its END_STREAM; other frames of the
    connection are passed over, HEADERS blocks are all decoded."""
    got = []
    while True:
        f = c.next_frame(timeout=10)
        assert f is not None, got
        if f.type in (HEADERS, PUSH_PROMISE):
            f.fields = c.dec.decode(f.payload[4:] if f.type == PUSH_PROMISE
                                    else f.payload)
        if f.sid == sid:
            got.append(f)
            if f.type in (HEADERS, DATA) and f.flags & END_STREAM:
                return got
        if f.type == DATA and f.payload:
            c.send(window_update(0, len(f.payload))
                   + window_update(f.sid, len(f.payload)))


@pytest.mark.parametrize("path, charset", [("cs1", "windows-1251"),
                                           ("cs2", LONG_CHARSET)])
def test_type_with_charset(srv, path, charset):
    """The block without Content-Length holds the type, "; charset=" and
    the charset: sized for all three (the sanitizer build checks the
    bounds of the block and of the Huffman scratch)."""
    c = client(srv)
    c.send(headers(1, block=header_block("/" + path)))
    got = frames_of(c, 1)
    h = dict(got[0].fields)
    assert h["content-type"] == "text/html; charset=" + charset
    assert "content-length" not in h
    assert b"".join(f.payload for f in got if f.type == DATA) == b"x" * 6


def test_connection_fields_never_sent(srv):
    """Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding and
    Upgrade are left out of headers and trailers; a strict client takes
    the response; names go lower-cased."""
    c = client(srv)
    c.send(headers(1, block=header_block("/conn")))
    got = frames_of(c, 1)
    blocks = [dict(f.fields) for f in got if f.type == HEADERS]
    assert len(blocks) == 2
    assert set(blocks[0]) == {":status", "server", "date", "content-type",
                              "x-mixed-case"}
    assert blocks[0]["x-mixed-case"] == "Yes"
    assert blocks[1] == {"x-check": "1"}

    # a library client that refuses such fields is served
    conn = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    c2 = Client(srv.port, preface=False)
    c2.send(conn.data_to_send())
    conn.send_headers(1, [(":method", "GET"), (":scheme", "http"),
                          (":path", "/conn"), (":authority", "localhost")],
                      end_stream=True)
    c2.send(conn.data_to_send())
    events = []
    while not any(isinstance(e, h2.events.StreamEnded) for e in events):
        data = c2.sock.recv(65536)
        assert data
        events += conn.receive_data(data)
        c2.send(conn.data_to_send())
    assert not any(isinstance(e, h2.events.StreamReset) for e in events)
    trailers = [e for e in events if isinstance(e, h2.events.TrailersReceived)]
    assert dict(trailers[0].headers) == {"x-check": "1"}


@pytest.mark.parametrize("path, data", [("trailers", 20000),
                                        ("trailers-empty", 0)])
def test_trailers(srv, path, data):
    """Trailers end the stream in a HEADERS frame of their own; the DATA
    before them does not; with an empty body there is no DATA at all."""
    c = client(srv)
    c.send(headers(1, block=header_block("/" + path)))
    got = frames_of(c, 1)
    assert got[0].type == HEADERS and got[0].flags == END_HEADERS
    assert got[-1].type == HEADERS
    assert got[-1].flags == END_HEADERS | END_STREAM
    want = {"x-sum": "abc"} if path == "trailers-empty" else \
        {"x-sum": "abc", "x-other": "2"}
    assert dict(got[-1].fields) == want
    body = [f for f in got[1:-1]]
    assert all(f.type == DATA and not f.flags & END_STREAM for f in body)
    assert sum(len(f.payload) for f in body) == data
    if not data:
        assert body == []


def test_size_update_begins_the_trailers_block(srv):
    """The client lowers its table while the body is held by the window:
    the trailers block is the next one and begins with the size update;
    the block after it does not."""
    c = client(srv)
    c.send(headers(1, block=header_block("/trailers-big")))
    f = c.expect(HEADERS)
    c.dec.decode(f.payload)
    assert f.payload[:1] == b"\x88"
    c.send(settings((1, 0)))
    c.expect(SETTINGS, ACK)
    c.send(window_update(0, 1 << 20) + window_update(1, 1 << 20))
    while True:
        f = c.next_frame(timeout=10)
        assert f is not None
        if f.type == HEADERS:
            break
    assert f.flags == END_HEADERS | END_STREAM
    assert f.payload[:1] == b"\x20"
    assert dict(c.dec.decode(f.payload)) == {"x-sum": "abc"}
    c.send(headers(3, block=header_block("/teapot")))
    f = c.expect(HEADERS)
    assert f.sid == 3
    # 418 is not in the static table: a literal with the indexed name
    assert f.payload[:5] == b"\x48\x03418"


@pytest.mark.parametrize("push", [True, False])
def test_push_preload_from_link_headers(srv, push):
    """Link URIs with rel=preload (alone or in a quoted list) are
    promised; nopush, a network path and a relative URI are not; a client
    that disables push gets no promise at all."""
    c = Client(srv.port, preface=False)
    c.send(PREFACE + (settings() if push else settings((2, 0))))
    c.handshake()
    c.dec = hpack.Decoder()
    c.send(headers(1, block=header_block("/page.html")))
    promised, bodies, ended = {}, {}, set()
    want = 3 if push else 1
    while len(ended) < want:
        f = c.next_frame(timeout=10)
        assert f is not None, (promised, ended)
        if f.type == PUSH_PROMISE:
            fields = dict(c.dec.decode(f.payload[4:]))
            promised[f.u32() & 0x7fffffff] = fields[":path"]
        elif f.type == HEADERS:
            c.dec.decode(f.payload)
        elif f.type == DATA:
            bodies[f.sid] = bodies.get(f.sid, b"") + f.payload
        if f.type in (HEADERS, DATA) and f.flags & END_STREAM:
            ended.add(f.sid)
    if push:
        assert promised == {2: "/small.txt", 4: "/q.txt"}
        assert bodies[2] == b"small.txt\n" and bodies[4] == b"q.txt\n"
        assert 'non-absolute path "rel.txt" not pushed' in srv.log_text()
    else:
        assert promised == {}


def test_data_frames_and_blocks(srv):
    """DATA frames of http2_chunk_size; an empty last buffer is an empty
    DATA frame with END_STREAM; a 204 carries no type or length; a Server
    of the response's own goes as an ordinary literal; a block larger than
    the frame size goes on in CONTINUATION, END_STREAM on HEADERS only."""
    c = client(srv)
    c.send(headers(1, block=header_block("/chunks")))
    got = frames_of(c, 1)
    assert [(f.type, len(f.payload), f.flags) for f in got[1:]] == \
        [(DATA, 8192, 0), (DATA, 8192, 0), (DATA, 20000 - 16384, END_STREAM)]

    c.send(headers(3, block=header_block("/empty")))
    got = frames_of(c, 3)
    assert [(f.type, f.payload, f.flags) for f in got] == \
        [(HEADERS, got[0].payload, END_HEADERS), (DATA, b"", END_STREAM)]

    c.send(headers(5, block=header_block("/none")))
    got = frames_of(c, 5)
    assert len(got) == 1 and got[0].flags == END_HEADERS | END_STREAM
    assert set(dict(got[0].fields)) == {":status", "server", "date"}

    c.send(headers(7, block=header_block("/own-server")))
    got = frames_of(c, 7)
    fields = got[0].fields
    assert [v for k, v in fields if k == "server"] == ["mine"]

    c.send(headers(9, block=header_block("/big-block")))
    heads = []
    while True:
        f = c.next_frame(timeout=10)
        assert f is not None
        if f.sid == 9:
            heads.append(f)
            if f.flags & END_HEADERS:
                break
    assert [f.type for f in heads] == [HEADERS, CONTINUATION]
    assert heads[0].flags == END_STREAM
    assert len(heads[0].payload) == 16384
    assert heads[1].flags == END_HEADERS
    fields = dict(c.dec.decode(b"".join(f.payload for f in heads)))
    assert all(fields["x-big-%d" % i] == "b" * 4000 for i in range(6))
    assert c.alive()


def test_promise_larger_than_a_frame(srv):
    """A promise block beyond the client's frame size goes on in
    CONTINUATION frames, END_HEADERS on the last only; it carries the
    client's user-agent and accept-language."""
    c = client(srv)
    ua, lang = "|" * 8180, "~" * 8180       # Huffman would be longer
    c.send(headers(1, block=hpack.Encoder().encode(
        [(":method", "GET"), (":scheme", "http"), (":path", "/pushes"),
         (":authority", "localhost"), ("user-agent", ua),
         ("accept-language", lang)], huffman=False)))
    parts = []
    while not parts or not parts[-1].flags & END_HEADERS:
        f = c.next_frame(timeout=10)
        assert f is not None
        if f.type in (PUSH_PROMISE, CONTINUATION):
            parts.append(f)
    assert [f.type for f in parts] == [PUSH_PROMISE, CONTINUATION]
    assert parts[0].flags == 0 and len(parts[0].payload) == 16384
    assert parts[0].u32() == 2
    fields = dict(c.dec.decode(parts[0].payload[4:] + parts[1].payload))
    assert (fields[":path"], fields["user-agent"],
            fields["accept-language"]) == ("/small.txt", ua, lang)
    got = frames_of(c, 2)
    assert b"".join(f.payload for f in got if f.type == DATA) \
        == b"small.txt\n"


def test_error_page_as_304_has_no_body(srv):
    """A 304 made of an error page ends its stream with the HEADERS frame:
    no DATA follows it, and the connection goes on."""
    c = client(srv)
    c.send(headers(1, block=header_block("/e304/missing")))
    got = frames_of(c, 1)
    assert [(f.type, f.flags & END_STREAM) for f in got] == \
        [(HEADERS, END_STREAM)]
    assert dict(got[0].fields)[":status"] == "304"
    c.send(ping(b"after304"))
    f = c.expect(PING, skip=(SETTINGS, WINDOW_UPDATE))
    assert f.payload == b"after304"
    c.send(headers(3, block=header_block("/small.txt")))
    assert frames_of(c, 3)[-1].payload == b"small.txt\n"
