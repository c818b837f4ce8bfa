"""The scripted backend: what it records, and the misbehaviour it is told
to show (a connection closed after N requests, a late reply, a reply cut
short)."""

import socket
import time

import pytest

from halvo_test.clients import read_exactly, read_to_close
from halvo_test.scripted import Reply, http_request


def ok(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body),
                                                                   body)


GET = b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
POST = b"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
CHUNKED = (b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n")
HEX_CHUNK = (b"POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
             b"a;x=1\r\n0123456789\r\n0\r\n\r\n")


def test_records_each_request_and_closes_after_n(scripted):
    b = scripted([ok(b"one"), ok(b"two"), ok(b"three")], close_after=2)
    with socket.create_connection(("127.0.0.1", b.port), timeout=3) as s:
        # two requests in one write are still told apart
        s.sendall(POST + GET)
        assert read_to_close(s) == ok(b"one") + ok(b"two")
    with socket.create_connection(("127.0.0.1", b.port), timeout=3) as s:
        s.sendall(CHUNKED)
        assert read_exactly(s, len(ok(b"three"))) == ok(b"three")
        b.wait_requests(3)
        assert b.open == 1
    b.wait_closed(2)
    assert b.requests == [POST, GET, CHUNKED]
    assert b.received == [POST + GET, CHUNKED]
    assert b.connections == 2 and b.answered == 3


def test_a_request_past_the_script_is_kept_and_closes_unanswered(scripted):
    b = scripted([ok(b"only")])
    with socket.create_connection(("127.0.0.1", b.port), timeout=3) as s:
        s.sendall(GET)
        assert read_exactly(s, len(ok(b"only"))) == ok(b"only")
        s.sendall(POST)
        assert read_to_close(s) == b""
    assert b.requests == [GET, POST]


def test_delay_and_cut_replies(scripted):
    full = ok(b"0123456789")
    b = scripted([Reply(full, delay=0.3), Reply(full, cut=20),
                  Reply(full, cut=5, hold=True)], close_after=1)
    with socket.create_connection(("127.0.0.1", b.port), timeout=3) as s:
        start = time.monotonic()
        s.sendall(GET)
        assert read_to_close(s) == full
        assert 0.3 <= time.monotonic() - start < 2
    with socket.create_connection(("127.0.0.1", b.port), timeout=3) as s:
        s.sendall(GET)
        assert read_to_close(s) == full[:20]
    with socket.create_connection(("127.0.0.1", b.port), timeout=3) as s:
        s.sendall(GET)
        assert read_exactly(s, 5) == full[:5]
        # held: neither the rest nor the end comes
        s.settimeout(0.3)
        with pytest.raises(socket.timeout):
            s.recv(1)
        s.settimeout(3)
        b.stop()
        assert read_to_close(s) == b""


@pytest.mark.parametrize("data, length", [
    (GET, len(GET)),
    (GET[:-1], None),
    (POST[:-1], None),
    (POST + GET, len(POST)),
    (CHUNKED, len(CHUNKED)),
    (CHUNKED[:-2], None),
    (HEX_CHUNK + b"GET", len(HEX_CHUNK)),
])
def test_http_request_measures_the_first_whole_request(data, length):
    assert http_request(data) == length


def test_repeat_sources_and_close_times(scripted):
    b = scripted([ok(b"first"), ok(b"again")], repeat=True)
    for body in (b"first", b"again", b"again"):
        with socket.create_connection(("127.0.0.1", b.port), timeout=3) as s:
            s.sendall(GET)
            assert read_exactly(s, len(ok(body))) == ok(body)
    b.wait_closed(3)
    assert b.sources == ["127.0.0.1"] * 3
    assert all(t is not None for t in b.closed_at)
    assert b.closed_at == sorted(b.closed_at)


def test_a_held_reply_ends_when_the_peer_closes(scripted):
    b = scripted([Reply(hold=True)])
    s = socket.create_connection(("127.0.0.1", b.port), timeout=3)
    s.sendall(GET)
    b.wait_requests(1)
    s.settimeout(0.3)
    with pytest.raises(socket.timeout):
        s.recv(1)
    # still open, and it notices the other side going away
    assert b.open == 1 and b.closed_at == [None]
    s.sendall(b"more")
    gone = time.time()
    s.close()
    b.wait_closed(1)
    assert b.closed_at[0] >= gone
    assert b.received == [GET + b"more"]
