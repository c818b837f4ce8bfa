"""The HTTP/2 frame layer over clear text: preface, SETTINGS, PING,
WINDOW_UPDATE, PRIORITY, RST_STREAM, GOAWAY, streams and their limits."""

import os
import signal
import subprocess
import struct
import time

import h2.config
import h2.connection
import h2.events
import hpack
import pytest

from halvo_test.h2frames import (
    ACK, CANCEL, CONTINUATION, DATA, END_HEADERS, END_STREAM,
    ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR, GOAWAY, HEADERS,
    MAX_WINDOW, NO_ERROR, PADDED, PING, PREFACE, PRIORITY, PRIORITY_FLAG,
    PROTOCOL_ERROR, PUSH_PROMISE, REFUSED_STREAM, RST_STREAM, SETTINGS,
    STREAM_CLOSED, WINDOW_UPDATE, Client, frame, header_block, headers, ping,
    priority, rst_stream, settings, start_h2, window_update)


def settings_of(f):
    return [struct.unpack(">HI", f.payload[i:i + 6])
            for i in range(0, len(f.payload), 6)]


@pytest.mark.parametrize("http, want", [
    ("", [(3, 128), (4, 65536), (5, 16777215)]),
    ("http2_max_concurrent_streams 7;\nhttp2_body_preread_size 1m;\n",
     [(3, 7), (4, 1048576), (5, 16777215)]),
])
def test_server_settings(server, http, want):
    """SETTINGS from the directives, then the connection window raised to
    2^31-1, ahead of the ACK of the client's SETTINGS."""
    srv = start_h2(server, http)
    c = Client(srv.port, preface=False)
    c.send(PREFACE + settings((4, 100000)))
    first = [c.next_frame(), c.next_frame()]
    assert [(f.type, f.flags, f.sid) for f in first] == \
        [(SETTINGS, 0, 0), (WINDOW_UPDATE, 0, 0)]
    assert settings_of(first[0]) == want
    assert first[1].u32() == MAX_WINDOW - 65535

    ack = c.expect(SETTINGS, skip=())
    assert (ack.flags, ack.payload) == (ACK, b"")
    assert c.alive()


def test_h2_library_client(server):
    """A real client library: its checks of what the server sends hold, and
    PING, PRIORITY, WINDOW_UPDATE and a reset stream are taken."""
    srv = start_h2(server)
    c = Client(srv.port, preface=False)
    conn = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    c.send(conn.data_to_send())

    seen = []

    def pump(until):
        deadline = time.time() + 5
        while not any(isinstance(e, until) for e in seen):
            assert time.time() < deadline, seen
            data = c.sock.recv(65536)
            assert data, seen
            seen.extend(conn.receive_data(data))
            c.send(conn.data_to_send())

    pump(h2.events.SettingsAcknowledged)
    changed = [e for e in seen if isinstance(e, h2.events.RemoteSettingsChanged)]
    assert changed[0].changed_settings[3].new_value == 128
    assert conn.remote_settings.initial_window_size == 65536
    assert conn.outbound_flow_control_window == MAX_WINDOW

    conn.ping(b"abcdefgh")
    conn.prioritize(3, weight=200, depends_on=0)
    conn.increment_flow_control_window(1000)
    conn.send_headers(1, [(":method", "GET"), (":scheme", "http"),
                          (":path", "/"), (":authority", "localhost")],
                      end_stream=True)
    conn.reset_stream(1, error_code=CANCEL)
    c.send(conn.data_to_send())
    pump(h2.events.PingAckReceived)
    assert [e.ping_data for e in seen
            if isinstance(e, h2.events.PingAckReceived)] == [b"abcdefgh"]

    # the response of stream 1 is under way: a second PING, answered
    # after it, leaves the library at a frame boundary of the socket
    seen.clear()
    conn.ping(b"barrier!")
    c.send(conn.data_to_send())
    pump(h2.events.PingAckReceived)

    conn.close_connection()
    c.send(conn.data_to_send())
    time.sleep(0.2)
    assert c.alive(), "a client's GOAWAY closes nothing"
    assert "client canceled stream 1" in srv.log_text()


def test_nghttp_client(server):
    """nghttp takes the server's frames without a protocol error and gets
    its response whole."""
    srv = start_h2(server, "client_header_timeout 300ms;\n"
                           "http2_max_concurrent_streams 9;\n")
    r = subprocess.run(["nghttp", "-nv", "-t", "5",
                        "http://127.0.0.1:%d/" % srv.port],
                       capture_output=True, text=True, timeout=20)
    out = r.stdout
    assert "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):9]" in out
    assert "[SETTINGS_MAX_FRAME_SIZE(0x05):16777215]" in out
    assert "window_size_increment=2147418112" in out
    assert "recv SETTINGS frame <length=0, flags=0x01, stream_id=0>" in out
    assert "recv (stream_id=13) :status: 200" in out
    assert "recv RST_STREAM" not in out and "recv GOAWAY" not in out
    assert "protocol error" not in (out + r.stderr).lower()


def test_preface_a_byte_at_a_time(server):
    srv = start_h2(server)
    c = Client(srv.port, preface=False)
    for b in PREFACE + settings() + ping(b"byte-one"):
        c.send(bytes([b]))
        time.sleep(0.002)
    c.handshake()
    assert c.expect(PING, ACK).payload == b"byte-one"


@pytest.mark.parametrize("first", [
    b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
])
def test_wrong_preface(server, first):
    srv = start_h2(server)
    c = Client(srv.port, preface=False)
    c.send(first)
    assert c.goaway() == (0, PROTOCOL_ERROR)
    assert c.closed()
    assert "invalid connection preface" in srv.log_text()


# frames that end the connection: GOAWAY with the code, logged at info
CONNECTION_ERRORS = [
    (settings((4, 1))[:5] + b"\0\0\0\1" + settings((4, 1))[9:],
     PROTOCOL_ERROR, "client sent SETTINGS frame with incorrect identifier"),
    (settings((4, 1), flags=ACK), FRAME_SIZE_ERROR,
     "client sent SETTINGS frame with the ACK flag and nonzero length"),
    (frame(SETTINGS, 0, 0, b"\0\4\0\0\0"), FRAME_SIZE_ERROR,
     "client sent SETTINGS frame with incorrect length 5"),
    (settings((2, 2)), PROTOCOL_ERROR,
     "client sent SETTINGS frame with incorrect ENABLE_PUSH value 2"),
    (settings((4, 2 ** 31)), FLOW_CONTROL_ERROR,
     "client sent SETTINGS frame with incorrect INITIAL_WINDOW_SIZE value "
     "2147483648"),
    (settings((5, 16383)), PROTOCOL_ERROR,
     "client sent SETTINGS frame with incorrect MAX_FRAME_SIZE value 16383"),
    (settings((5, 16777216)), PROTOCOL_ERROR,
     "client sent SETTINGS frame with incorrect MAX_FRAME_SIZE value "
     "16777216"),
    (frame(PING, 0, 0, b"1234567"), FRAME_SIZE_ERROR,
     "client sent PING frame with incorrect length 7"),
    (frame(PING, 0, 1, b"12345678"), PROTOCOL_ERROR,
     "client sent PING frame with incorrect identifier"),
    (frame(GOAWAY, 0, 0, b"\0" * 7), FRAME_SIZE_ERROR,
     "client sent GOAWAY frame with incorrect length 7"),
    (frame(GOAWAY, 0, 1, b"\0" * 8), PROTOCOL_ERROR,
     "client sent GOAWAY frame with incorrect identifier"),
    (frame(WINDOW_UPDATE, 0, 0, b"\0\0\1"), FRAME_SIZE_ERROR,
     "client sent WINDOW_UPDATE frame with incorrect length 3"),
    (window_update(0, 0), PROTOCOL_ERROR,
     "client sent WINDOW_UPDATE frame with incorrect window increment 0"),
    (window_update(0, MAX_WINDOW - 65535 + 1), FLOW_CONTROL_ERROR,
     "client violated connection flow control: received WINDOW_UPDATE frame "
     "with window increment 2147418113 not allowed for window 65535"),
    (frame(RST_STREAM, 0, 1, b"\0\0\0"), FRAME_SIZE_ERROR,
     "client sent RST_STREAM frame with incorrect length 3"),
    (rst_stream(0, CANCEL), PROTOCOL_ERROR,
     "client sent RST_STREAM frame with incorrect identifier"),
    (frame(PRIORITY, 0, 1, b"\0\0\0\0"), FRAME_SIZE_ERROR,
     "client sent PRIORITY frame with incorrect length 4"),
    (priority(0, 1), PROTOCOL_ERROR,
     "client sent PRIORITY frame with incorrect identifier"),
    (priority(5, 5, exclusive=True), PROTOCOL_ERROR,
     "client sent PRIORITY frame for stream 5 with incorrect dependency"),
    (frame(PUSH_PROMISE, END_HEADERS, 1, b"\0\0\0\2\x82"), PROTOCOL_ERROR,
     "client sent PUSH_PROMISE frame"),
    (frame(CONTINUATION, END_HEADERS, 1, b"\x82"), PROTOCOL_ERROR,
     "client sent unexpected CONTINUATION frame"),
    (frame(DATA, 0, 0, b"x"), PROTOCOL_ERROR,
     "client sent DATA frame with incorrect identifier"),
    (frame(DATA, PADDED, 1, b""), FRAME_SIZE_ERROR,
     "client sent padded DATA frame with incorrect length: 0"),
    (frame(DATA, PADDED, 1, b"\1"), PROTOCOL_ERROR,
     "client sent padded DATA frame with incorrect length: 1, padding: 1"),
    (headers(2), PROTOCOL_ERROR,
     "client sent HEADERS frame with incorrect identifier 2, the last was 0"),
    (headers(3) + headers(1), PROTOCOL_ERROR,
     "client sent HEADERS frame with incorrect identifier 1, the last was 3"),
    # stream 1 is held open by the window, but the client has ended it
    (headers(1) + headers(1), PROTOCOL_ERROR,
     "client sent HEADERS frame with incorrect identifier 1, the last was 1"),
    (frame(HEADERS, END_HEADERS | PRIORITY_FLAG, 3,
           struct.pack(">IB", 3, 15) + header_block()), PROTOCOL_ERROR,
     "client sent HEADERS frame for stream 3 with incorrect dependency"),
    (frame(HEADERS, END_HEADERS | PRIORITY_FLAG, 1, b"\0\0\0\0"),
     FRAME_SIZE_ERROR, "client sent HEADERS frame with incorrect length 4"),
    (frame(HEADERS, END_HEADERS | PADDED, 1, b"\0"), FRAME_SIZE_ERROR,
     "client sent HEADERS frame with empty header block"),
    (frame(HEADERS, END_HEADERS | PADDED, 1, b"\3\x82\0"), PROTOCOL_ERROR,
     "client sent padded HEADERS frame with incorrect length: 2, padding: 3"),
    (headers(1, END_STREAM, header_block()[:3]) + ping(), PROTOCOL_ERROR,
     "client sent inappropriate frame while CONTINUATION was expected"),
    (headers(1, END_STREAM, header_block()[:3])
     + frame(CONTINUATION, END_HEADERS, 3, header_block()[3:]),
     PROTOCOL_ERROR, "client sent CONTINUATION frame with incorrect "
     "identifier"),
]


# the streams accepted before the fault, as GOAWAY reports them
LAST_SID = {
    "client sent HEADERS frame with incorrect identifier 1, the last was 3": 3,
    "client sent HEADERS frame with incorrect identifier 1, the last was 1": 1,
    "client sent inappropriate frame while CONTINUATION was expected": 1,
    "client sent CONTINUATION frame with incorrect identifier": 1,
}


@pytest.mark.parametrize("data, code, message", CONNECTION_ERRORS,
                         ids=[m[2][12:60] for m in CONNECTION_ERRORS])
def test_connection_errors(server, data, code, message):
    srv = start_h2(server)
    c = Client(srv.port)
    c.handshake()
    c.send(data)
    last, got = c.goaway()
    assert got == code
    assert last == LAST_SID.get(message, 0)
    assert c.closed()
    assert "[info]" in srv.log_text() and message in srv.log_text()


@pytest.mark.parametrize("data, message", [
    # unknown types are passed over, even across reads
    (frame(0xa, 0xff, 7, b"x" * 40000),
     "client sent frame with unknown type 10"),
    (frame(0xff, 0, 0, b""), "client sent frame with unknown type 255"),
    # ACK with other flag bits is taken as parameters, and acknowledged
    (settings((4, 65535), flags=0x3), None),
    (settings((5, 16777215), (6, 100), (0x99, 5), (1, 0)), None),
    (settings(), None),
    (frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0) + b"debug data"), None),
    (ping(b"87654321", flags=ACK), None),
    (window_update(99, 10), None),
    (rst_stream(77, CANCEL), None),
    (priority(9, 0) + priority(11, 9, exclusive=True) + priority(9, 11), None),
    (frame(DATA, PADDED, 1, b"\0"), None),
    (frame(DATA, PADDED, 41, b"\5" + b"d" * 20 + b"\0" * 5), None),
])
def test_frames_taken(server, data, message):
    srv = start_h2(server)
    c = Client(srv.port)
    c.handshake()
    c.send(data)
    if data[3] == SETTINGS:
        assert c.expect(SETTINGS, skip=()).flags == ACK
    assert c.alive()
    if message:
        assert message in srv.log_text()


def test_ping_echoes_and_orders(server):
    srv = start_h2(server)
    c = Client(srv.port)
    c.handshake()
    c.send(b"".join(ping(b"ping%04d" % i) for i in range(50)))
    got = [c.expect(PING, ACK).payload for _ in range(50)]
    assert got == [b"ping%04d" % i for i in range(50)]


def test_header_block_over_continuation(server):
    """A block split over CONTINUATION frames is one stream, whatever the
    cut; frames of other types wait until its end."""
    srv = start_h2(server)
    c = Client(srv.port)
    c.handshake()
    block = header_block("/" + "p" * 300)
    cuts = [1, 7, 150]
    pieces = [block[:1], block[1:7], block[7:150], block[150:]]
    assert len(pieces) == len(cuts) + 1
    data = frame(HEADERS, PADDED | END_STREAM, 1,
                 bytes([4]) + pieces[0] + b"\0" * 4)
    data += frame(CONTINUATION, 0, 1, pieces[1])
    data += frame(CONTINUATION, 0, 1, b"")
    data += frame(CONTINUATION, 0, 1, pieces[2])
    data += frame(CONTINUATION, END_HEADERS, 1, pieces[3])
    for i in range(0, len(data), 5):
        c.send(data[i:i + 5])
    assert c.alive()
    # the whole target reached the request line
    assert '"GET /%s HTTP/2.0"' % ("p" * 300) in srv.log_text()


def test_stream_window_update(server):
    srv = start_h2(server)
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1) + window_update(1, 0))
    assert c.goaway() == (1, PROTOCOL_ERROR)
    assert "client sent WINDOW_UPDATE frame with incorrect window " \
           "increment 0" in srv.log_text()

    # past 2^31-1 on one stream resets that stream only; stream 1 has
    # spent its first window (and the connection's) on its response
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1) + headers(3) + window_update(1, MAX_WINDOW)
           + window_update(3, MAX_WINDOW - 65535 + 1))
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (3, FLOW_CONTROL_ERROR)
    assert c.alive()
    assert "client violated flow control for stream 3: received " \
           "WINDOW_UPDATE frame with window increment 2147418113 not " \
           "allowed for window 65535" in srv.log_text()

    # stream 1 sits at 2^31-1: a larger initial window overflows it
    c.send(settings((4, 65536)))
    assert c.expect(SETTINGS, skip=()).flags == ACK
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (1, FLOW_CONTROL_ERROR)

    # a smaller initial window lowers open streams' windows with it
    c.send(headers(5) + settings((4, 0)))
    assert c.expect(SETTINGS, skip=(HEADERS,)).flags == ACK
    c.send(window_update(5, MAX_WINDOW))
    assert c.alive()
    c.send(window_update(5, 1))
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (5, FLOW_CONTROL_ERROR)
    assert "with window increment 1 not allowed for window 2147483647" \
        in srv.log_text()


def test_data_flow_control(server):
    srv = start_h2(server, "http2_body_preread_size 100;\n")
    c = Client(srv.port)
    c.handshake()
    c.send(settings(flags=ACK))

    # the stream's window is the preread size
    c.send(headers(1, END_HEADERS) + frame(DATA, 0, 1, b"x" * 60)
           + frame(DATA, 0, 1, b"y" * 41))
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (1, FLOW_CONTROL_ERROR)
    assert "client violated flow control for stream 1: received DATA frame " \
           "length 41, available window 40" in srv.log_text()

    # DATA after END_STREAM
    c.send(headers(3) + frame(DATA, 0, 3, b"z"))
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (3, STREAM_CLOSED)
    assert "client sent DATA frame for half-closed stream 3" \
        in srv.log_text()
    assert c.alive()


def test_connection_window_refilled(server, test_modules):
    """DATA is charged to the connection window; below a quarter it is
    raised back to 2^31-1. The body is read, and dropped by a filter, so
    that it counts as useful payload."""
    srv = start_h2(server, "client_max_body_size 0;\n",
                   main="load_module %s;\n"
                   % test_modules["hlv_test_stream_body_module"],
                   srv="location /drop { test_stream_body drop; }\n")
    c = Client(srv.port)
    c.handshake()
    c.send(settings((5, 16777215), flags=0)
           + headers(1, END_HEADERS, hpack.Encoder().encode(
               [(":method", "POST"), (":scheme", "http"), (":path", "/drop"),
                (":authority", "localhost")])))
    c.expect(SETTINGS, ACK, skip=())
    # the stream's own window opens as the body is asked for
    f = c.expect(WINDOW_UPDATE, skip=())
    assert (f.sid, f.u32()) == (1, MAX_WINDOW - 65536)
    chunk = frame(DATA, 0, 1, length=16777215) + b"\0" * 16777215
    total = 0
    while MAX_WINDOW - total >= MAX_WINDOW // 4:
        c.send(chunk)
        total += 16777215
    f = c.expect(WINDOW_UPDATE, timeout=20)
    assert (f.sid, f.u32()) == (0, total)
    c.send(frame(DATA, END_STREAM, 1))
    f = c.expect(DATA)
    assert f.payload == b"dropped %d\n" % total
    assert c.alive()


def test_max_concurrent_streams(server):
    srv = start_h2(server, "http2_max_concurrent_streams 2;\n")
    c = Client(srv.port)
    c.handshake()
    # the refusal is queued ahead of the PING's ACK that follows it
    c.send(headers(1) + headers(3) + headers(5) + ping(b"after-5!"))
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (5, REFUSED_STREAM)
    assert c.expect(PING, ACK, skip=()).payload == b"after-5!"
    assert "concurrent streams exceeded 2" in srv.log_text()

    c.send(rst_stream(1, CANCEL) + headers(7) + headers(9))
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (9, REFUSED_STREAM)
    assert c.alive()


def test_headers_on_the_id_just_closed(server):
    """The id of a stream that has ended cannot start another one."""
    srv = start_h2(server)
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1, block=header_block("/missing")))
    while True:
        f = c.next_frame()
        assert f is not None
        if f.sid == 1 and f.type in (HEADERS, DATA) and f.flags & END_STREAM:
            break
    assert c.alive()
    c.send(headers(1))
    assert c.goaway() == (1, PROTOCOL_ERROR)
    assert c.closed()
    assert "client sent HEADERS frame with incorrect identifier 1, the " \
           "last was 1" in srv.log_text()


def test_data_before_settings_ack_refused(server):
    """With a preread below the default window, a stream that would send
    DATA before the client took the server's SETTINGS is refused."""
    srv = start_h2(server, "http2_body_preread_size 1000;\n")
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1, END_HEADERS) + headers(3))
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (1, REFUSED_STREAM)
    c.send(settings(flags=ACK) + headers(5, END_HEADERS))
    assert c.alive()
    assert "client sent stream with data before settings were " \
           "acknowledged" in srv.log_text()
    assert srv.log_text().count("before settings") == 1


def test_rst_stream_codes(server):
    srv = start_h2(server)
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1) + headers(3) + headers(5) + headers(7)
           + rst_stream(1, REFUSED_STREAM) + rst_stream(3, CANCEL)
           + rst_stream(5, 2) + rst_stream(7, 0x1234)
           # closed and idle streams: nothing
           + rst_stream(1, CANCEL) + rst_stream(21, CANCEL))
    assert c.alive()
    log = srv.log_text()
    for line in ("client refused stream 1", "client canceled stream 3",
                 "client terminated stream 5 due to internal error",
                 "client terminated stream 7 with status 4660"):
        assert log.count(line) == 1, line


def test_priority_limit(server):
    """Without streams, PRIORITY frames are allowed up to the larger of
    the concurrent streams and 100, less one; streams add to the
    allowance."""
    srv = start_h2(server, "http2_max_concurrent_streams 128;\n")
    c = Client(srv.port)
    c.handshake()
    c.send(b"".join(priority(2 * i + 1, 0) for i in range(127)))
    assert c.alive()
    c.send(priority(999, 0))
    assert c.goaway() == (0, ENHANCE_YOUR_CALM)
    assert "client sent too many PRIORITY frames" in srv.log_text()

    c = Client(srv.port)
    c.handshake()
    c.send(headers(1) + b"".join(priority(2 * i + 3, 1) for i in range(200)))
    assert c.alive()


def test_priority_tree_survives_recycling(server):
    """Closed and idle nodes past the kept 32 are recycled while PRIORITY
    frames keep referring to them, exclusive moves and self-descendants
    included."""
    srv = start_h2(server)
    c = Client(srv.port)
    c.handshake()
    out = b""
    for i in range(1, 200, 2):
        out += headers(i, END_HEADERS | END_STREAM | PRIORITY_FLAG,
                       struct.pack(">IB", (i - 2) if i > 2 else 0, i % 256)
                       + header_block())
        out += priority(i, max(i - 6, 0), exclusive=bool(i % 3))
        out += rst_stream(i, CANCEL)
        out += priority(i + 1000, i, exclusive=True)
        out += priority(max(i - 4, 1), i + 1000)
    c.send(out)
    assert c.alive()


def test_client_header_timeout(server):
    """A connection that sends nothing, and a stream whose header block
    never ends, end after client_header_timeout."""
    srv = start_h2(server, "client_header_timeout 400ms;\n"
                           "keepalive_timeout 600ms;\n")
    c = Client(srv.port, preface=False)
    t = time.time()
    assert c.goaway(timeout=3) == (0, PROTOCOL_ERROR)
    assert 0.3 < time.time() - t < 2
    assert c.closed()
    assert "client timed out" in srv.log_text()

    c = Client(srv.port)
    c.handshake()
    c.send(headers(1, END_STREAM))
    t = time.time()
    f = c.expect(RST_STREAM, timeout=3)
    assert (f.sid, f.u32()) == (1, PROTOCOL_ERROR)
    assert 0.3 < time.time() - t < 2
    # the unfinished block keeps the connection waiting for its
    # CONTINUATION, which the idle timer ends as a protocol error
    t = time.time()
    assert c.goaway(timeout=3) == (1, PROTOCOL_ERROR)
    assert 0.5 < time.time() - t < 2
    assert c.closed()


def test_idle_connection(server):
    """A connection without streams waits client_header_timeout, idle: it
    holds no working pool and counts its wake-ups, and more than 10 x
    keepalive_requests of them end it."""
    srv = start_h2(server, "client_header_timeout 500ms;\n"
                           "keepalive_requests 2;\n")
    c = Client(srv.port)
    c.handshake()
    t = time.time()
    assert c.goaway(timeout=3) == (0, NO_ERROR)
    assert 0.4 < time.time() - t < 2
    assert c.closed()
    assert "client timed out" not in srv.log_text()

    c = Client(srv.port)
    c.handshake()
    answered = 0
    for i in range(30):
        c.send(ping(b"idle%04d" % i))
        f = c.next_frame()
        if f is None or f.type == GOAWAY:
            assert f is not None and f.u32(4) == NO_ERROR
            break
        assert (f.type, f.payload) == (PING, b"idle%04d" % i)
        answered += 1
        time.sleep(0.01)
    assert answered == 21
    assert c.closed()
    assert "http2 flood detected" in srv.log_text()


def test_keepalive_requests_sends_goaway(server):
    srv = start_h2(server, "keepalive_requests 3;\n")
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1) + headers(3) + headers(5) + headers(7) + headers(9))
    assert c.goaway() == (5, NO_ERROR)
    # the streams after it are skipped, the one that reached it lives on
    c.send(rst_stream(5, CANCEL) + rst_stream(7, CANCEL))
    c.send(ping())
    assert c.expect(PING, ACK, skip=(RST_STREAM, HEADERS, DATA))
    log = srv.log_text()
    assert "client canceled stream 5" in log
    assert "client canceled stream 7" not in log


def test_keepalive_timeout_zero(server):
    """With keepalive_timeout 0 the first stream brings GOAWAY, and the
    connection closes once that stream is gone."""
    srv = start_h2(server, "keepalive_timeout 0;\n"
                           "client_header_timeout 300ms;\n")
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1) + headers(3))
    assert c.goaway() == (1, NO_ERROR)
    # the stream ends once the client lets its response through
    c.send(window_update(0, 1 << 20) + window_update(1, 1 << 20))
    got = 0
    while True:
        f = c.next_frame(timeout=3)
        if f is None:
            break
        if f.type == DATA and f.sid == 1:
            got += len(f.payload)
    assert got == 100000
    assert c.eof


def test_send_timeout(server):
    """A client that stops reading: once the socket takes no more, the
    write timer runs, and the connection closes without another frame."""
    srv = start_h2(server, "send_timeout 400ms;\n", listen="sndbuf=4k")
    c = Client(srv.port, rcvbuf=4096)
    c.handshake()
    c.send(ping() * 3000)
    time.sleep(1.2)
    assert "http2 flood detected" not in srv.log_text()
    frames = []
    try:
        for f in iter(lambda: c.next_frame(timeout=2), None):
            frames.append(f)
    except ConnectionResetError:
        pass
    assert c.eof
    assert 0 < len(frames) < 3000
    assert {f.type for f in frames} == {PING}


def rest_of(c):
    """{stream id: (bytes of DATA, ended)} and the GOAWAYs until the
    server closes; the client opens every window it is shown."""
    got, goaways = {}, []
    while True:
        f = c.next_frame(timeout=3)
        if f is None:
            return got, goaways
        assert f.type in (HEADERS, DATA, WINDOW_UPDATE, SETTINGS, PING,
                          GOAWAY), f
        if f.type == GOAWAY:
            goaways.append((f.u32() & 0x7fffffff, f.u32(4)))
        if f.type in (HEADERS, DATA):
            n, end = got.get(f.sid, (0, False))
            got[f.sid] = (n + len(f.payload) * (f.type == DATA),
                          end or bool(f.flags & END_STREAM))


def test_graceful_stop(server):
    """Stopping the worker: each connection gets GOAWAY with the largest
    stream id and a PING at once. A stream the client starts before it
    answers the PING is served; the answer brings GOAWAY with the last
    id, and the close once the streams are done. A client that does not
    answer gets that GOAWAY after lingering_timeout."""
    srv = start_h2(server, "client_header_timeout 700ms;\n"
                           "lingering_timeout 600ms;\n")
    (srv.prefix / "html" / "s.txt").write_bytes(b"s" * 100)
    idle, busy, mute = Client(srv.port), Client(srv.port), Client(srv.port)
    mute.answer_pings = False
    for c in (idle, busy, mute):
        c.handshake()
    busy.send(headers(1))
    assert busy.alive()
    time.sleep(0.1)
    idle.answer_pings = False
    t = time.time()
    os.kill(srv.master_pid(), signal.SIGQUIT)
    for c in (idle, busy, mute):
        assert c.goaway() == (MAX_WINDOW, NO_ERROR)
    assert time.time() - t < 0.5
    f = idle.expect(PING, 0, skip=())
    idle.send(headers(1, block=header_block("/s.txt"))
              + headers(3, block=header_block("/s.txt"))
              + ping(f.payload, ACK))
    # stream 1 of busy: the first window's 65535 bytes came before; the
    # rest waits for the client's window, then completes
    time.sleep(0.3)
    busy.send(window_update(0, 1 << 20) + window_update(1, 1 << 20))
    assert rest_of(idle) == ({1: (100, True), 3: (100, True)},
                             [(3, NO_ERROR)])
    assert rest_of(busy) == ({1: (100000 - 65535, True)}, [(1, NO_ERROR)])
    assert idle.eof and busy.eof
    assert mute.goaway() == (0, NO_ERROR)
    assert 0.5 < time.time() - t < 2
    assert mute.closed()
