"""HTTP/2 request header blocks: cookies joined, underscores in names,
HPACK faults and the size limits of a block."""

import hpack
import pytest

from halvo_test.h2frames import (
    CANCEL, DATA, ENHANCE_YOUR_CALM, HEADERS, REFUSED_STREAM, RST_STREAM,
    Client, frame, headers, rst_stream, start_h2, window_update)

COMPRESSION_ERROR = 9

BASE = [(":method", "GET"), (":scheme", "http"), (":path", "/vars"),
        (":authority", "localhost")]


def start(server, test_modules, http=""):
    return start_h2(server, http, main="load_module %s;\n"
                    % test_modules["hlv_test_return_module"],
                    srv='location /vars { test_return '
                        '"$http_cookie|$http_x_under_score|$http_x_after"; }\n')


def answer(c, sid):
    """The body of stream sid's response."""
    body = b""
    while True:
        f = c.next_frame(timeout=5)
        assert f is not None
        if f.sid == sid and f.type == RST_STREAM:
            return ("reset", f.u32())
        if f.sid == sid and f.type in (HEADERS, DATA):
            if f.type == DATA:
                body += f.payload
            if f.flags & 1:
                return body


@pytest.mark.parametrize("http, want, log", [
    ("", b"a=1; b=2||after", 'client sent invalid header: "x_under_score"'),
    ("underscores_in_headers on;\n", b"a=1; b=2|u|after", None),
])
def test_cookies_joined_and_underscores(server, test_modules, http, want,
                                        log):
    """Two cookie fields reach the request as one "a=1; b=2"; a name with
    an underscore is taken only with underscores_in_headers on."""
    srv = start(server, test_modules, http)
    c = Client(srv.port)
    c.handshake()
    c.send(headers(1, block=hpack.Encoder().encode(
        BASE + [("cookie", "a=1"), ("x_under_score", "u"), ("cookie", "b=2"),
                ("x-after", "after")])))
    assert answer(c, 1) == want
    if log:
        assert log in srv.log_text()


def test_size_update_inside_a_block(server, test_modules):
    """A dynamic table size update between two fields is applied and the
    block goes on."""
    srv = start(server, test_modules)
    c = Client(srv.port)
    c.handshake()
    enc = hpack.Encoder()
    block = enc.encode(BASE[:2]) + b"\x3f\xe1\x1f" + enc.encode(
        BASE[2:] + [("x-after", "after")])
    c.send(headers(1, block=block))
    assert answer(c, 1) == b"||after"
    assert c.alive()


@pytest.mark.parametrize("block, code, log", [
    # an index of five bytes
    (b"\xff\xff\xff\xff\xff\x01", COMPRESSION_ERROR,
     "client sent header block with too long header index value"),
    # one string longer than a large header buffer
    (hpack.Encoder().encode(BASE + [("x-long", "v" * 9000)], huffman=False),
     ENHANCE_YOUR_CALM, "client sent too large header field"),
    # names and values beyond the buffers' size x number
    (hpack.Encoder().encode(BASE + [("x-%d" % i, "v" * 7000)
                                    for i in range(5)], huffman=False),
     ENHANCE_YOUR_CALM, "client sent too large header"),
])
def test_block_faults_end_the_connection(server, test_modules, block, code,
                                         log):
    srv = start(server, test_modules)
    c = Client(srv.port)
    c.handshake()
    # one frame: the server announced frames of up to 16777215 bytes
    c.send(frame(HEADERS, 0x5, 1, block))
    assert c.goaway()[1] == code
    assert log + " while" in srv.log_text()


def one_stream_held(server, test_modules):
    """A server that takes one stream at a time, and a client (with its
    encoder) whose stream 1 on "/" is held open by the window."""
    srv = start_h2(server, "http2_max_concurrent_streams 1;\n",
                   main="load_module %s;\n"
                   % test_modules["hlv_test_return_module"],
                   srv='location /vars { test_return "$http_x_after"; }\n')
    c = Client(srv.port)
    c.handshake()
    enc = hpack.Encoder()
    c.send(headers(1, block=enc.encode(BASE[:2] + [(":path", "/")]
                                       + BASE[3:])))
    return c, enc


def test_refused_stream_still_feeds_the_table(server, test_modules):
    """A stream refused for the concurrency limit has its block decoded:
    a field it adds to the dynamic table is there for the next block."""
    c, enc = one_stream_held(server, test_modules)
    c.send(headers(3, block=enc.encode(BASE + [("x-after", "kept")])))
    f = c.expect(RST_STREAM)
    assert (f.sid, f.u32()) == (3, REFUSED_STREAM)
    # stream 1 took the connection's window: it is given back
    c.send(rst_stream(1, CANCEL) + window_update(0, 1 << 20))
    assert c.alive()
    block = enc.encode(BASE + [("x-after", "kept")])
    assert b"\xbe" in block          # the entry the refused block added
    c.send(headers(5, block=block))
    assert answer(c, 5) == b"kept"


@pytest.mark.parametrize("before", [
    ("x-e", ""),            # read as an empty name, a protocol error
    ("x-big", "v" * 8000),  # read again for each field, past the limit
])
def test_refused_stream_skips_its_literals(server, test_modules, before):
    """The literals a refused stream's block does not index are passed
    over without a name or value of their own: what was decoded before
    them is not taken for theirs, and the streams in progress go on."""
    c, enc = one_stream_held(server, test_modules)
    skipped = [hpack.NeverIndexedHeaderTuple("x-s%d" % i, "1")
               for i in range(3)]
    c.send(headers(3, block=enc.encode(BASE + [before] + skipped,
                                       huffman=False)))
    # stream 1's body comes whole once the refusal is in and the window
    # is opened
    got, refused = 0, None
    while True:
        f = c.next_frame(timeout=5)
        assert f is not None, (got, refused)
        if f.type == RST_STREAM:
            assert refused is None
            refused = (f.sid, f.u32())
            c.send(window_update(0, 1 << 20) + window_update(1, 1 << 20))
        elif f.type == DATA and f.sid == 1:
            got += len(f.payload)
            if f.flags & 1:
                break
    assert refused == (3, REFUSED_STREAM)
    assert got == 100000
    c.send(headers(5, block=enc.encode(BASE + [("x-after", "kept")])))
    assert answer(c, 5) == b"kept"
