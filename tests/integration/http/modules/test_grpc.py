"""The gRPC module against a real grpcio server, with grpcio clients over
clear-text HTTP/2 to halvo: the four kinds of call, metadata and trailers,
large messages across many windows, failures; and against scripted
HTTP/2 backends for what a grpcio server never does."""

import socket
import struct
import threading
import time

import grpc
import hpack
import pytest

from halvo_test import grpcframes, http2
from halvo_test.h2frames import (ACK, CONTINUATION, DATA, END_HEADERS,
                                 END_STREAM, GOAWAY, HEADERS, MAX_WINDOW,
                                 PING, PREFACE, RST_STREAM, SETTINGS,
                                 WINDOW_UPDATE, frame)
from halvo_test.clients import H2Connection
from halvo_test.backends import HERE as HELPERS
from halvo_test.server import check_conf, free_port
from halvo_test.tls import Pki
from halvo_test.wait import wait_for
from halvo_test.web import get, start_http

SERVICE = "/halvo.test.Echo/"
GRPC_BACKEND = HELPERS / "grpc_backend.py"

SITE = """
    server {
        listen LISTEN http2;
        grpc_read_timeout 5s;
        client_max_body_size 16m;
        location / { grpc_pass GRPC; }
        location /big/ {
            grpc_buffer_size 64k;
            rewrite ^/big(/.*)$ $1 break;
            grpc_pass GRPC;
        }
        location /small/ {
            rewrite ^/small(/.*)$ $1 break;
            grpc_pass GRPC;
        }
        location /host/ {
            grpc_set_header Host example.test;
            grpc_pass GRPC;
        }
        location /vars/ {
            grpc_pass grpc://$arg_to;
        }
    }
"""


def call(channel, method, kind="unary_unary"):
    return getattr(channel, kind)(SERVICE + method)


@pytest.fixture
def grpc_site(server, prefix, grpc_backend):
    srv = start_http(server, prefix, SITE, GRPC=grpc_backend.address)
    with grpc.insecure_channel("127.0.0.1:%d" % srv.port) as ch:
        yield srv, ch, grpc_backend


def test_unary_with_metadata_and_trailers(grpc_site):
    srv, ch, _ = grpc_site
    reply, c = call(ch, "Unary").with_call(b"hello",
                                           metadata=(("x-meta", "m1"),),
                                           timeout=10)
    assert reply == b"echo:hello"
    assert dict(c.trailing_metadata())["x-meta-echo"] == "m1"
    assert c.code() == grpc.StatusCode.OK

    # status and message of a failed call come through the trailers
    with pytest.raises(grpc.RpcError) as e:
        call(ch, "Fail")(b"5", timeout=10)
    assert e.value.code() == grpc.StatusCode.NOT_FOUND
    assert e.value.details() == "failed on request"


def test_streaming_calls(grpc_site):
    _, ch, _ = grpc_site
    msgs = [b"m%d" % i for i in range(50)]

    # client streaming: the server answers each as it comes; a
    # stream-stream handler seen as bidirectional
    replies = list(call(ch, "Stream", "stream_stream")(iter(msgs),
                                                       timeout=10))
    assert replies == [b"echo:" + m for m in msgs]

    # bidirectional, in lock step: each reply arrives before the next
    # message is sent, so nothing waits for the end of the request
    sent = []
    got = threading.Event()

    def requests():
        for m in msgs[:5]:
            sent.append(m)
            yield m
            assert got.wait(5), "reply to %r" % m
            got.clear()

    out = []
    for reply in call(ch, "Stream", "stream_stream")(requests(), timeout=10):
        out.append(reply)
        got.set()
    assert out == [b"echo:" + m for m in msgs[:5]]


def test_large_messages_cross_many_windows(grpc_site):
    _, ch, _ = grpc_site
    # far more than the 65535-byte windows either side starts with
    big = bytes(range(256)) * 8192
    assert call(ch, "Unary")(big, timeout=20) == b"echo:" + big

    many = [bytes([i]) * 100000 for i in range(8)]
    replies = list(call(ch, "Stream", "stream_stream")(iter(many),
                                                       timeout=20))
    assert replies == [b"echo:" + m for m in many]


def test_sequential_and_parallel_calls(grpc_site):
    _, ch, _ = grpc_site
    for i in range(30):
        assert call(ch, "Unary")(b"%d" % i, timeout=10) == b"echo:%d" % i

    # every client stream gets a backend connection of its own
    futures = [call(ch, "Unary").future(b"p%d" % i, timeout=10)
               for i in range(10)]
    assert [f.result() for f in futures] == [b"echo:p%d" % i
                                             for i in range(10)]


def test_large_metadata_needs_a_larger_buffer(grpc_site):
    srv, ch, _ = grpc_site
    # a response header past the default one-page buffer (and below the
    # client's own 8k limit)...
    with pytest.raises(grpc.RpcError) as e:
        ch.unary_unary("/small" + SERVICE + "Meta")(b"6000", timeout=10)
    assert "502" in e.value.details()
    assert "upstream sent too big header" in srv.log_text()

    # ... passes with grpc_buffer_size raised; the path went through a
    # rewrite, so it is the request's own URI, escaped again
    reply, c = ch.unary_unary("/big" + SERVICE + "Meta").with_call(
        b"6000", timeout=10)
    assert reply == b"ok"
    assert dict(c.initial_metadata())["x-big"] == "b" * 6000

    # trailers are not bound by the header buffer
    meta = "t" * 3000
    reply, c = ch.unary_unary("/small" + SERVICE + "Unary").with_call(
        b"x", metadata=(("x-meta", meta),), timeout=10)
    assert dict(c.trailing_metadata())["x-meta-echo"] == meta


def seen(ch, key):
    """What the backend's Wait kept for the call named key, once it ended."""
    return wait_for(lambda: call(ch, "Seen")(key, timeout=5), ok=bool,
                    timeout=12, what="the backend's record").decode()


def test_cancel_and_deadline_reach_the_backend(grpc_site):
    _, ch, _ = grpc_site

    # a client's cancel: the backend's call ends within moments, not
    # after its own 10 s
    f = call(ch, "Wait").future(b"cancelled")
    time.sleep(0.5)
    assert f.cancel()
    record = seen(ch, b"cancelled")
    assert record.startswith("left=none ended=True "), record
    assert float(record.split("after=")[1]) < 2.5, record

    # a deadline goes to the backend as the time left (grpc-timeout), and
    # the call that outlives it ends there
    with pytest.raises(grpc.RpcError) as e:
        call(ch, "Wait")(b"deadline", timeout=3)
    assert e.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    record = seen(ch, b"deadline")
    left = float(record.split()[0][len("left="):])
    assert 2.0 <= left <= 3.0, record
    assert " ended=True " in record, record
    assert float(record.split("after=")[1]) < 4.5, record


def test_an_error_after_several_streamed_messages(grpc_site):
    _, ch, _ = grpc_site
    got = []
    with pytest.raises(grpc.RpcError) as e:
        for m in call(ch, "Partial", "unary_stream")(b"4", timeout=10):
            got.append(m)
    # every message before the failure, then its status and details
    assert got == [b"part0", b"part1", b"part2", b"part3"]
    assert e.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    assert e.value.details() == "after 4 messages"

    # the connection and the backend serve on
    assert call(ch, "Unary")(b"again", timeout=10) == b"echo:again"


def test_backend_down_is_unavailable(server, prefix):
    srv = start_http(server, prefix, SITE, GRPC="127.0.0.1:%d" % free_port(),
                     allowed=("connect() failed",))
    with grpc.insecure_channel("127.0.0.1:%d" % srv.port) as ch:
        with pytest.raises(grpc.RpcError) as e:
            call(ch, "Unary")(b"x", timeout=10)
    # a 502 to a gRPC client means UNAVAILABLE
    assert e.value.code() == grpc.StatusCode.UNAVAILABLE
    assert "502" in e.value.details()


# scripted HTTP/2 backends: what comes in, frame by frame, and answers
# that a grpcio server never gives

def lit(name, value):
    """A field as a literal without indexing, raw strings."""
    def s(b):
        assert len(b) < 127
        return bytes([len(b)]) + b
    return b"\x00" + s(name.encode()) + s(value.encode())


STATUS_200 = b"\x88"


def parse_frames(data):
    """The frames of a byte stream after the preface -> [(type, flags,
    sid, payload)], and the bytes of a frame cut at the end."""
    out, pos = [], 0
    while len(data) - pos >= 9:
        n = int.from_bytes(data[pos:pos + 3], "big")
        if len(data) - pos - 9 < n:
            break
        ftype, flags = data[pos + 3], data[pos + 4]
        sid = int.from_bytes(data[pos + 5:pos + 9], "big") & 0x7fffffff
        out.append((ftype, flags, sid, data[pos + 9:pos + 9 + n]))
        pos += 9 + n
    return out, data[pos:]


class RawPeer:
    """A backend session: records every frame; when the client's stream
    ends (or on the frame answer_on names), answer(peer, sid) gives the
    bytes to send. Every instance shares the list of connections."""

    def __init__(self, answer, log, answer_on=None):
        self.answer, self.log, self.answer_on = answer, log, answer_on
        self.greeting = frame(SETTINGS)
        self.buf = b""
        self.preface = None
        self.frames = []
        self.answered = set()
        log.append(self)

    def feed(self, data):
        self.buf += data
        if self.preface is None:
            if len(self.buf) < len(PREFACE):
                return b""
            self.preface, self.buf = self.buf[:24], self.buf[24:]
        frames, self.buf = parse_frames(self.buf)
        out = b""
        for f in frames:
            self.frames.append(f)
            ftype, flags, sid, _ = f
            ends = (ftype in (HEADERS, DATA) and flags & END_STREAM)
            if sid and sid not in self.answered and (
                    ends or (self.answer_on and self.answer_on(f))):
                self.answered.add(sid)
                reply = self.answer(self, sid)
                if reply is None:
                    return None
                out += reply
        return out

    def data(self, sid):
        return b"".join(p for t, _, s, p in self.frames
                        if t == DATA and s == sid)


@pytest.fixture
def raw_site(server, prefix, scripted):
    """halvo before a scripted HTTP/2 backend answering with answer."""
    def start(answer, conf="", answer_on=None, allowed=()):
        log = []
        b = scripted([], session=lambda: RawPeer(answer, log, answer_on))
        srv = start_http(server, prefix, """
            server {
                listen LISTEN;
                listen H2 http2;
                grpc_read_timeout 5s;
                location / { grpc_pass BACKEND; %s }
            }
        """ % conf, BACKEND=b.address, H2="127.0.0.1:%d" % free_port(),
            allowed=allowed)
        srv.h2 = int(srv.conf_path.read_text().split("listen 127.0.0.1:")[2]
                     .split()[0])
        return srv, b, log
    return start


def backend_socket(b):
    """The scripted backend's one connection, to send on it unasked."""
    assert b.open == 1
    return b._socks[0]


def ok_reply(peer, sid, body=b"", trailers=None):
    out = frame(HEADERS, END_HEADERS | (0 if body or trailers
                                        else END_STREAM), sid, STATUS_200)
    if body:
        out += frame(DATA, 0 if trailers else END_STREAM, sid, body)
    if trailers:
        out += frame(HEADERS, END_HEADERS | END_STREAM, sid, trailers)
    return out


def test_request_framing(raw_site):
    srv, b, log = raw_site(lambda p, sid: ok_reply(p, sid, b"hi"))
    r = get(srv.port, "/", headers="X-A: 1\r\nTE: trailers, deflate\r\n"
            "Upgrade: h2c\r\nKeep-Alive: 5\r\nExpect: nothing\r\n")
    assert (r.status, r.body) == (200, b"hi")

    p = log[0]
    # the connection start: preface, our settings, the window opened
    assert p.preface == PREFACE
    ftype, flags, sid, payload = p.frames[0]
    assert (ftype, flags, sid) == (SETTINGS, 0, 0)
    assert payload == (b"\x00\x01\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00"
                       b"\x00\x04\x7f\xff\xff\xff")
    assert p.frames[1] == (WINDOW_UPDATE, 0, 0, b"\x7f\xff\x00\x00")

    # a GET without a body: one HEADERS frame with END_STREAM, stream 1
    ftype, flags, sid, block = p.frames[2]
    assert (ftype, flags, sid) == (HEADERS, END_HEADERS | END_STREAM, 1)
    assert block[:4] == b"\x82\x86\x84\x41"
    fields = hpack.Decoder().decode(block)
    assert fields[3] == (":authority", b.address)
    names = [n for n, _ in fields]
    assert ("te", "trailers") in fields and ("x-a", "1") in fields
    for n in ("upgrade", "keep-alive", "expect", "host", "connection",
              "content-length"):
        assert n not in names, n
    # the backend's SETTINGS was acknowledged, before the end at the latest
    wait_for(lambda: (SETTINGS, ACK, 0, b"") in p.frames,
             what="the SETTINGS ACK")

    # without TE: trailers no "te"; another method is a literal
    r = get(srv.port, "/a%20b?x=1", method="DELETE")
    assert r.status == 200
    fields = hpack.Decoder().decode(log[1].frames[2][3])
    assert fields[0] == (":method", "DELETE")
    assert fields[2] == (":path", "/a%20b?x=1")
    assert "te" not in [n for n, _ in fields]


def test_header_block_split_into_continuations(raw_site):
    # 64000 bytes of digits, 40000 once Huffman-coded
    longs = ["".join("%05d" % (i * 800 + j) for j in range(800))
             for i in range(16)]
    srv, b, log = raw_site(lambda p, sid: ok_reply(p, sid), conf="".join(
        "grpc_set_header x-long%d %s;" % (i, v) for i, v in enumerate(longs)))
    assert get(srv.port, "/").status == 200
    frames = log[0].frames[2:]
    heads = [f for f in frames if f[0] in (HEADERS, CONTINUATION)]
    assert [f[0] for f in heads] == [HEADERS] + [CONTINUATION] * (
        len(heads) - 1) and len(heads) >= 3
    assert all(len(f[3]) == 16384 for f in heads[:-1])
    assert [bool(f[1] & END_HEADERS) for f in heads] == \
        [False] * (len(heads) - 1) + [True]
    block = b"".join(f[3] for f in heads)
    fields = hpack.Decoder(max_header_list_size=1 << 20).decode(block)
    for i, v in enumerate(longs):
        assert ("x-long%d" % i, v) in fields


def test_request_body_waits_for_the_windows(raw_site):
    body = bytes(range(256)) * 400  # 102400 bytes

    def answer(p, sid):
        return ok_reply(p, sid, b"got %d" % len(p.data(sid)))

    srv, b, log = raw_site(answer)
    # the backend never opens its window: 65535 bytes go, then nothing
    s = socket.create_connection(("127.0.0.1", srv.port))
    s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
              % len(body) + body)
    deadline = time.time() + 5
    while time.time() < deadline and (
            not log or len(log[0].data(1)) < 65535):
        time.sleep(0.05)
    time.sleep(0.3)
    p = log[0]
    assert len(p.data(1)) == 65535
    assert all(len(f[3]) <= 16384 for f in p.frames if f[0] == DATA)
    assert not any(f[1] & END_STREAM for f in p.frames if f[0] == DATA)

    # the windows open: the rest comes, END_STREAM on the last DATA
    backend_socket(b).sendall(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20))
                        + frame(WINDOW_UPDATE, 0, 1,
                                struct.pack(">I", 1 << 20)))
    s.settimeout(5)
    reply = b""
    while b"got" not in reply:
        chunk = s.recv(4096)
        assert chunk, reply
        reply += chunk
    s.close()
    assert p.data(1) == body
    data = [f for f in p.frames if f[0] == DATA]
    assert data[-1][1] & END_STREAM and len(data[-1][3]) > 0
    assert b"\r\ngot 102400\r\n" in reply


def test_settings_can_make_the_send_window_negative(raw_site):
    body = b"w" * 200000

    def lowered(f):
        # once the first window is used up: a smaller initial window
        return f[0] == DATA and len(log[0].data(1)) >= 65535

    def answer(p, sid):
        if len(p.data(sid)) < len(body):
            return (frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 1000))
                    + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)))
        return ok_reply(p, sid, b"all %d" % len(p.data(sid)))

    srv, b, log = raw_site(answer, answer_on=lowered)
    s = socket.create_connection(("127.0.0.1", srv.port))
    s.sendall(b"POST / HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
              % len(body) + body)
    wait_for(lambda: log and (SETTINGS, ACK, 0, b"") in log[0].frames,
             what="the SETTINGS ACK")
    p = log[0]
    p.answered.clear()
    p.answer_on = None
    time.sleep(0.3)
    # 1000 - 65535 below zero: nothing more goes
    assert len(p.data(1)) == 65535
    kept = backend_socket(b)
    kept.sendall(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 64535 + 500)))
    wait_for(lambda: len(p.data(1)) == 65535 + 500, what="500 more bytes")
    time.sleep(0.3)
    assert len(p.data(1)) == 65535 + 500
    kept.sendall(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 1 << 20)))
    s.settimeout(5)
    reply = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    s.close()
    assert reply.endswith(b"all 200000")
    assert p.data(1) == body


def test_response_frames_relayed(raw_site):
    # CONTINUATION, padding, a PING, a huffman-coded field and trailers
    def answer(p, sid):
        block = STATUS_200 + lit("x-one", "1") + hpack.Encoder().encode(
            [("x-two", "two two")], huffman=True)[1:] if False else None
        enc = hpack.Encoder()
        enc.header_table_size = 0
        block = enc.encode([(":status", "200"), ("x-one", "1"),
                            ("x-two", "zwei zwei zwei")], huffman=True)
        half = len(block) // 2
        return (frame(HEADERS, 0, sid, block[:half])
                + frame(PING, 0, 0, b"pingdata")
                if False else
                frame(HEADERS, 0, sid, block[:half])
                + frame(CONTINUATION, END_HEADERS, sid, block[half:])
                + frame(PING, 0, 0, b"pingdata")
                + frame(DATA, 0x8, sid, b"\x03" + b"abc" + b"\0\0\0")
                + frame(DATA, 0, sid, b"def")
                + frame(HEADERS, END_HEADERS | END_STREAM, sid,
                        lit("grpc-status", "0") + lit("x-t", "tt")))

    srv, b, log = raw_site(answer)
    r = http2(srv.h2, "POST", "/", headers=grpcframes.HEADERS, body=b"q")
    assert r.status == 200
    assert r.body == b"abcdef"
    assert ("x-one", "1") in r.headers
    assert ("x-two", "zwei zwei zwei") in r.headers
    assert dict(r.trailers) == {"grpc-status": "0", "x-t": "tt"}
    # the ping was answered with its own data
    time.sleep(0.2)
    assert (PING, ACK, 0, b"pingdata") in log[0].frames


BAD = [
    # (frames after :status 200's HEADERS would go, the message)
    ("status 100", lambda sid: frame(HEADERS, END_HEADERS, sid, b"\x48\x03100"),
     'upstream sent unexpected :status "100"'),
    ("status text", lambda sid: frame(HEADERS, END_HEADERS, sid,
                                      b"\x48\x032x0"),
     'upstream sent invalid :status "2x0"'),
    ("status long", lambda sid: frame(HEADERS, END_HEADERS, sid,
                                      b"\x48\x042000"),
     'upstream sent invalid :status "2000"'),
    ("path", lambda sid: frame(HEADERS, END_HEADERS, sid,
                               STATUS_200 + b"\x84"),
     'upstream sent invalid header ":path: /"'),
    ("no status", lambda sid: frame(HEADERS, END_HEADERS, sid, lit("a", "b")),
     "upstream sent no :status header"),
    ("headers on stream 0", lambda sid: frame(HEADERS, END_HEADERS, 0,
                                              STATUS_200),
     "upstream sent frame for unknown stream 0"),
    ("other stream", lambda sid: frame(HEADERS, END_HEADERS, sid + 2,
                                       STATUS_200),
     "upstream sent frame for unknown stream 3"),
    ("reset", lambda sid: frame(RST_STREAM, 0, sid, b"\0\0\0\x02"),
     "upstream rejected request with error 2"),
    ("table size", lambda sid: frame(HEADERS, END_HEADERS, sid,
                                     b"\x3f\xe1\x1f" + STATUS_200),
     "upstream sent invalid http2 dynamic table size update: 31"),
    ("index 62", lambda sid: frame(HEADERS, END_HEADERS, sid,
                                   STATUS_200 + b"\xbe"),
     "upstream sent invalid http2 table index: 62"),
    ("capital", lambda sid: frame(HEADERS, END_HEADERS, sid,
                                  STATUS_200 + lit("X-a", "b")),
     'upstream sent invalid header: "X-a: b"'),
    ("cr in value", lambda sid: frame(HEADERS, END_HEADERS, sid,
                                      STATUS_200 + lit("x-a", "b\rc")),
     "upstream sent invalid header:"),
    ("goaway", lambda sid: frame(GOAWAY, 0, 0, b"\0\0\0\0\0\0\0\x01"),
     "upstream sent goaway with error 1"),
    ("too large", lambda sid: frame(DATA, 0, sid, b"", length=16385),
     "upstream sent too large http2 frame: 16385"),
    ("data first", lambda sid: frame(DATA, 0, sid, b"x"),
     "upstream sent unexpected http2 frame: 0"),
    ("settings flood", lambda sid: frame(SETTINGS, 0, 0) * 1002,
     "upstream sent too many settings frames"),
    ("push", lambda sid: frame(5, END_HEADERS, sid, b"\0\0\0\x02"),
     "upstream sent unexpected push promise frame"),
]


@pytest.mark.parametrize("make,message", [b[1:] for b in BAD],
                         ids=[b[0] for b in BAD])
def test_broken_response_headers(raw_site, make, message):
    # a buffer that takes a whole flood of SETTINGS in one read (their
    # answers wait for the next output)
    srv, b, log = raw_site(lambda p, sid: make(sid),
                           conf="grpc_buffer_size 64k;")
    r = get(srv.port, "/")
    assert r.status == 502
    assert message in srv.log_text()


def test_table_size_update_to_zero_and_goaway_for_our_stream(raw_site):
    srv, b, log = raw_site(lambda p, sid: frame(
        GOAWAY, 0, 0, struct.pack(">II", sid, 0))
        + frame(HEADERS, END_HEADERS | END_STREAM, sid,
                b"\x20" + STATUS_200))
    r = get(srv.port, "/")
    assert (r.status, r.body) == (200, b"")


BAD_BODY = [
    ("trailer without end", lambda sid: frame(
        HEADERS, END_HEADERS, sid, lit("grpc-status", "0")),
     "upstream sent trailer without end stream flag"),
    ("status trailer", lambda sid: frame(
        HEADERS, END_HEADERS | END_STREAM, sid, STATUS_200),
     'upstream sent invalid trailer ":status: 200"'),
    ("reset in body", lambda sid: frame(RST_STREAM, 0, sid, b"\0\0\0\x08"),
     "upstream rejected request with error 8"),
    ("longer than said", lambda sid: frame(DATA, END_STREAM, sid, b"abcdef"),
     "upstream sent response body larger than indicated content length"),
    ("data for stream 0", lambda sid: frame(DATA, 0, 0, b"x"),
     "upstream sent data frame for unknown stream 0"),
]


@pytest.mark.parametrize("make,message", [b[1:] for b in BAD_BODY],
                         ids=[b[0] for b in BAD_BODY])
def test_broken_response_body(raw_site, make, message):
    srv, b, log = raw_site(lambda p, sid: frame(
        HEADERS, END_HEADERS, sid, STATUS_200 + b"\x5c\x013")
        + frame(DATA, 0, sid, b"ab") + make(sid))
    r = http2(srv.h2, "POST", "/", headers=grpcframes.HEADERS, body=b"q")
    # the header is out: the stream is cut short
    assert r.status == 200 and r.reset is not None
    assert not r.trailers
    assert message in srv.log_text()


def test_header_with_end_stream_and_a_length(raw_site):
    def answer(p, sid):
        length = b"\x5c\x015" if p is log[0] else b"\x5c\x010"
        return frame(HEADERS, END_HEADERS | END_STREAM, sid,
                     STATUS_200 + length)

    srv, b, log = raw_site(answer)
    with H2Connection(srv.h2) as c:
        r = c.request("POST", "/", grpcframes.HEADERS, b"q")
        assert r.status == 200 and r.reset is not None
        assert "upstream prematurely closed stream" in srv.log_text()
        # a zero length ends with the header
        r = c.request("POST", "/", grpcframes.HEADERS, b"q")
        assert (r.status, r.body, r.reset) == (200, b"", None)


def test_next_backend_after_a_reset(server, prefix, scripted):
    log = []
    bad = scripted([], session=lambda: RawPeer(
        lambda p, sid: frame(RST_STREAM, 0, sid, b"\0\0\0\x07"), log))
    good = scripted([], session=lambda: RawPeer(
        lambda p, sid: ok_reply(p, sid, b"second"), log))
    srv = start_http(server, prefix, """
        upstream u { server BAD; server GOOD; }
        server {
            listen LISTEN;
            location / {
                grpc_next_upstream error invalid_header;
                grpc_pass u;
            }
        }
    """, BAD=bad.address, GOOD=good.address)
    r = get(srv.port, "/")
    assert (r.status, r.body) == (200, b"second")
    # the retry starts afresh: its own connection start, stream 1
    assert log[1].preface == PREFACE and log[1].frames[2][2] == 1


def test_host_header_and_target_with_variables(raw_site):
    srv, b, log = raw_site(lambda p, sid: ok_reply(p, sid, b"v"), conf="""
        }
        location /host/ {
            grpc_set_header Host example.test;
            grpc_set_header X-Empty $arg_none;
            grpc_pass BACKEND;
        }
        location /vars/ {
            grpc_pass grpc://$arg_to;
    """)
    assert get(srv.port, "/host/").status == 200
    fields = hpack.Decoder().decode(log[0].frames[2][3])
    # Host named: no :authority, a host field instead; an empty value
    # leaves its header out
    assert [n for n, _ in fields][:3] == [":method", ":scheme", ":path"]
    assert ":authority" not in dict(fields)
    assert ("host", "example.test") in fields
    assert "x-empty" not in dict(fields)

    r = get(srv.port, "/vars/x?to=%s" % b.address)
    assert (r.status, r.body) == (200, b"v")
    fields = dict(hpack.Decoder().decode(log[1].frames[2][3]))
    assert fields[":authority"] == b.address
    assert fields[":path"] == "/vars/x?to=%s" % b.address


CONFS = [
    ("location / { grpc_pass backend; }", "no port in upstream"),
    ("location / { grpc_pass 127.0.0.1:1; grpc_pass 127.0.0.1:2; }",
     '"grpc_pass" directive is duplicate'),
    ("location / { grpc_pass grpcs://127.0.0.1:1; }", None),
    ("location / { grpc_pass unix:/tmp/x.sock; }", None),
    ("upstream backend { server 127.0.0.1:1; }\n"
     "location / { grpc_pass backend; }", None),
    ("grpc_set_header X-A b; location / { grpc_set_header X-B c;"
     " grpc_pass 127.0.0.1:1; }", None),
    ("location / { grpc_buffers 4 4k; }", 'unknown directive "grpc_buffers"'),
]


@pytest.mark.parametrize("conf,error", CONFS)
def test_configuration(prefix, conf, error):
    if conf.startswith("upstream"):
        up, conf = conf.split("\n")
    else:
        up = ""
    out = check_conf(prefix, "pid log/halvo.pid;\nevents { }\nhttp { %s\n"
                     "server { listen 127.0.0.1:1; %s } }\n" % (up, conf))
    if error is None:
        assert out.returncode == 0, out.stderr
    else:
        assert out.returncode != 0 and error in out.stderr, out.stderr


# keep-alive: one backend connection for many requests

def keepalive_site(server, prefix, address, extra=""):
    h2 = free_port()
    srv = start_http(server, prefix, """
        upstream backend { server BACKEND; keepalive 4; %s }
        server {
            listen LISTEN;
            listen H2 http2;
            grpc_read_timeout 5s;
            location / { grpc_pass backend; }
        }
    """ % extra, BACKEND=address, H2="127.0.0.1:%d" % h2)
    srv.h2port = h2
    return srv


def test_keepalive_streams_follow_on_one_connection(server, prefix,
                                                    scripted):
    log = []

    def answer(p, sid):
        # the SETTINGS ACK and a PING before the answer, each time
        return (frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 1 << 20))
                + frame(PING, 0, 0, b"%08d" % sid)
                + ok_reply(p, sid, b"n%d" % sid,
                           lit("grpc-status", "0")))

    b = scripted([], session=lambda: RawPeer(answer, log))
    srv = keepalive_site(server, prefix, b.address)
    for i in range(5):
        r = get(srv.port, "/", method="POST" if i % 2 else "GET")
        assert (r.status, r.body) == (200, b"n%d" % (2 * i + 1))
    assert b.connections == 1
    p = log[0]
    # no second connection start; stream ids 1, 3, 5, ...
    heads = [f for f in p.frames if f[0] == HEADERS]
    assert [f[2] for f in heads] == [1, 3, 5, 7, 9]
    assert sum(1 for f in p.frames if f[0] == SETTINGS and not f[1]) == 1
    assert b"PRI * HTTP" not in b"".join(f[3] for f in p.frames)
    # every PING was answered on its stream's turn (the last answer may
    # leave after the response)
    pings = [b"%08d" % sid for sid in (1, 3, 5, 7, 9)]
    wait_for(lambda: [f[3] for f in p.frames if f[0] == PING] == pings,
             what="the PING answers")


def test_keepalive_many_grpc_calls(server, prefix, grpc_backend):
    srv = keepalive_site(server, prefix, grpc_backend.address)
    with grpc.insecure_channel("127.0.0.1:%d" % srv.h2port) as ch:
        for i in range(40):
            reply, c = call(ch, "Unary").with_call(
                b"%d" % i, metadata=(("x-meta", "k%d" % i),), timeout=10)
            assert reply == b"echo:%d" % i
            assert dict(c.trailing_metadata())["x-meta-echo"] == "k%d" % i
        big = bytes(range(256)) * 2048
        assert call(ch, "Unary")(big, timeout=10) == b"echo:" + big
        with pytest.raises(grpc.RpcError) as e:
            call(ch, "Fail")(b"5", timeout=10)
        assert e.value.code() == grpc.StatusCode.NOT_FOUND
        assert call(ch, "Unary")(b"after", timeout=10) == b"echo:after"


def test_retry_after_the_backend_closed_a_kept_connection(server, prefix,
                                                          scripted):
    log = []

    def answer(p, sid):
        # the first connection answers once, then drops the next request
        if p is log[0] and sid > 1:
            return None
        return ok_reply(p, sid, b"c%d s%d" % (log.index(p), sid))

    b = scripted([], session=lambda: RawPeer(answer, log))
    srv = keepalive_site(server, prefix, b.address)
    assert get(srv.port, "/").body == b"c0 s1"
    r = get(srv.port, "/")
    # the request went again, on a new connection, as its stream 1
    assert (r.status, r.body) == (200, b"c1 s1")
    assert b.connections == 2
    assert [f[2] for f in log[0].frames if f[0] == HEADERS] == [1, 3]
    assert log[1].preface == PREFACE
    assert [f[2] for f in log[1].frames if f[0] == HEADERS] == [1]
    assert get(srv.port, "/").body == b"c1 s3"


def test_no_keepalive_after_goaway_or_unfinished_request(server, prefix,
                                                         scripted):
    log = []

    def answer(p, sid):
        # a GOAWAY naming this stream: it completes, the connection ends
        return frame(GOAWAY, 0, 0, struct.pack(">II", sid, 0)) + ok_reply(
            p, sid, b"g")

    b = scripted([], session=lambda: RawPeer(answer, log))
    srv = keepalive_site(server, prefix, b.address)
    for _ in range(3):
        assert get(srv.port, "/").body == b"g"
    assert b.connections == 3


def test_grpc_client_sees_a_backend_reset(raw_site):
    # halfway through a message the backend gives up on the stream
    def answer(p, sid):
        return (frame(HEADERS, END_HEADERS, sid, STATUS_200
                      + lit("content-type", "application/grpc"))
                + frame(DATA, 0, sid, grpcframes.message(b"0123456789")[:8])
                + frame(RST_STREAM, 0, sid, b"\0\0\0\x08"))

    srv, b, log = raw_site(answer)
    with grpc.insecure_channel("127.0.0.1:%d" % srv.h2) as ch:
        with pytest.raises(grpc.RpcError) as e:
            call(ch, "Unary")(b"x", timeout=10)
    assert e.value.code() != grpc.StatusCode.OK
    assert "upstream rejected request with error 8" in srv.log_text()
    # what the client sent went on as one message on stream 1
    assert grpcframes.messages(log[0].data(1)) == [b"x"]


# TLS to the backend: a grpcio server with a certificate of the test CA

@pytest.fixture(scope="module")
def pki():
    p = Pki()
    yield p
    p.remove()


def test_calls_over_tls(server, prefix, backend, pki):
    b = backend(["/usr/bin/python3", str(GRPC_BACKEND), "{port}",
                 pki.path("a.test.crt"), pki.path("a.test.key")])
    h2 = free_port()
    srv = start_http(server, prefix, """
        upstream tls { server BACKEND; keepalive 2; }
        server {
            listen LISTEN http2;
            grpc_ssl_trusted_certificate CA;
            grpc_ssl_name a.test;
            location / { grpc_pass grpcs://BACKEND; }
            location /kept/ {
                rewrite ^/kept(/.*)$ $1 break;
                grpc_pass grpcs://tls;
            }
            location /wrong/ {
                rewrite ^/wrong(/.*)$ $1 break;
                grpc_ssl_name b.test;
                grpc_pass grpcs://BACKEND;
            }
        }
    """, BACKEND=b.address, CA=pki.path("ca.crt"),
        allowed=("upstream SSL certificate does not match",))
    with grpc.insecure_channel("127.0.0.1:%d" % srv.port) as ch:
        reply, c = call(ch, "Unary").with_call(
            b"secret", metadata=(("x-meta", "m"),), timeout=10)
        assert reply == b"echo:secret"
        assert dict(c.trailing_metadata())["x-meta-echo"] == "m"

        msgs = [b"s%d" % i for i in range(20)]
        assert list(call(ch, "Stream", "stream_stream")(
            iter(msgs), timeout=10)) == [b"echo:" + m for m in msgs]

        for i in range(5):
            assert ch.unary_unary("/kept" + SERVICE + "Unary")(
                b"%d" % i, timeout=10) == b"echo:%d" % i

        # the backend's certificate is checked against the name
        with pytest.raises(grpc.RpcError) as e:
            ch.unary_unary("/wrong" + SERVICE + "Unary")(b"x", timeout=10)
        assert e.value.code() == grpc.StatusCode.UNAVAILABLE


def test_streamed_body_ends_with_an_empty_data_frame(raw_site):
    srv, b, log = raw_site(lambda p, sid: ok_reply(p, sid, b"ok"))
    s = socket.create_connection(("127.0.0.1", srv.port))
    s.settimeout(5)
    s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
    # the piece goes on as it came, the stream still open
    wait_for(lambda: log and log[0].data(1) == b"hello", what="the piece")
    data = [f for f in log[0].frames if f[0] == DATA]
    assert [(f[1], f[3]) for f in data] == [(0, b"hello")]
    heads = [f for f in log[0].frames if f[0] == HEADERS]
    assert heads[0][1] == END_HEADERS
    # the end of the body comes alone: an empty DATA frame ends the stream
    s.sendall(b"0\r\n\r\n")
    reply = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    s.close()
    assert reply.startswith(b"HTTP/1.1 200") and b"ok" in reply
    data = [f for f in log[0].frames if f[0] == DATA]
    assert [(f[1], f[3]) for f in data] == [(0, b"hello"), (END_STREAM, b"")]
