"""Clients that flood one HTTP/2 connection: the worker goes on serving a
second client, its memory stays bounded, and the connection ends as the
limits say.  Run with -s to see the figures."""

import socket
import threading
import time

import pytest

from halvo_test.h2frames import (
    ACK, CANCEL, CONTINUATION, DATA, END_STREAM, GOAWAY, HEADERS, NO_ERROR,
    PING,
    MAX_WINDOW, SETTINGS, Client, frame, header_block, headers, ping,
    rst_stream, settings, start_h2, window_update, worker_of, rss_kb,
    sanitized)

CONF = "lingering_time 1s;\nlingering_timeout 500ms;\n"


class Bystander(threading.Thread):
    """Pings on its own connection while the attack runs, and samples the
    worker's memory."""

    def __init__(self, srv):
        super().__init__(daemon=True)
        self.worker = worker_of(srv)
        self.rss = [rss_kb(self.worker)]
        self.client = Client(srv.port)
        self.client.handshake()
        self.pings = 0
        self.worst = 0.0
        self.failed = None
        self.done = threading.Event()

    def run(self):
        try:
            while not self.done.is_set():
                t = time.time()
                assert self.client.alive(b"by%06d" % self.pings)
                self.worst = max(self.worst, time.time() - t)
                self.pings += 1
                self.rss.append(rss_kb(self.worker))
        except Exception as e:    # reported by the test
            self.failed = e

    def finish(self, label, figures):
        self.done.set()
        self.join(10)
        assert self.failed is None, self.failed
        assert self.pings >= 1, "the second client was not served"
        assert self.client.alive(), "the second connection was lost"
        assert self.worst < 1.0, "the second client waited %.2fs" % self.worst
        growth = max(self.rss) - self.rss[0]
        if sanitized(self.worker):
            label += " (sanitizer build, memory not judged)"
        print("\n%s: %s; second client: %d pings, worst %.1f ms; worker "
              "RSS %d kB before, %d kB most (+%d kB)"
              % (label, figures, self.pings, self.worst * 1000,
                 self.rss[0], max(self.rss), growth))
        return 0 if sanitized(self.worker) else growth


def flood(c, chunk, acks=0, limit=64 << 20):
    """Sends chunk again and again until the server ends the connection;
    with acks, waits after each chunk for that many ACKs of PING or
    SETTINGS, so that nothing piles up unread.  Returns the bytes sent,
    the time taken and the frames seen that were not ACKs."""
    sent, seen, t = 0, [], time.time()
    while sent < limit and not seen:
        c.sock.settimeout(5)
        try:
            c.sock.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            break
        sent += len(chunk)
        got = 0
        c.sock.settimeout(5 if acks else 0)
        try:
            while got < acks or not acks:
                f = c.parsed()
                if f is None:
                    data = c.sock.recv(1 << 20)
                    if not data:
                        seen.append(None)
                        break
                    c.buf += data
                    continue
                if f.flags == ACK and f.type in (PING, SETTINGS):
                    got += 1
                elif f.type in (HEADERS, DATA):
                    pass    # responses of the streams
                else:
                    seen.append(f)
                    break
        except (BlockingIOError, ConnectionResetError):
            pass
    c.sock.settimeout(5)
    return sent, time.time() - t, [f for f in seen if f is not None]


def goaway_of(seen):
    g = [f for f in seen if f.type == GOAWAY]
    assert len(g) == 1, seen[-5:]
    return g[0].u32() & 0x7fffffff, g[0].u32(4)


def test_rapid_reset(server):
    """Streams opened and reset at once: after keepalive_requests streams
    the server sends GOAWAY, skips what follows and closes."""
    srv = start_h2(server, CONF + "keepalive_requests 1000;\n")
    by = Bystander(srv)
    by.start()
    c = Client(srv.port)
    c.handshake()

    block = header_block()
    t = time.time()
    sent, seen, sid = 0, [], 1
    while sid < 20000 and not seen:
        batch = b"".join(frame(HEADERS, 0x5, i, block) + rst_stream(i, CANCEL)
                         for i in range(sid, sid + 200, 2))
        s, _, seen = flood(c, batch + ping(), acks=1, limit=1)
        sent += s
        sid += 200
    took = time.time() - t
    assert goaway_of(seen) == (1999, NO_ERROR)
    growth = by.finish("rapid reset", "%d streams, GOAWAY after %d bytes in "
                       "%.1f ms" % (sid // 2, sent, took * 1000))
    assert growth < 8000
    assert srv.log_text().count("client canceled stream") == 1000


def test_continuation_flood(server):
    """A header block that never ends: nothing of it is kept, and the
    traffic without useful bytes is cut off."""
    srv = start_h2(server, CONF)
    by = Bystander(srv)
    by.start()
    c = Client(srv.port)
    c.handshake()
    c.send(frame(HEADERS, END_STREAM, 1, header_block()))
    # table size updates: valid anywhere in a block, and never ending it
    sent, took, seen = flood(c, b"".join(frame(CONTINUATION, 0, 1,
                                               b"\x20" * 1000)
                                         for _ in range(64)))
    assert goaway_of(seen) == (1, NO_ERROR)
    assert sent >= 8 << 20
    growth = by.finish("CONTINUATION flood", "GOAWAY after %d bytes in %.1f ms"
                       % (sent, took * 1000))
    assert growth < 8000
    assert "http2 flood detected" in srv.log_text()


def test_ping_flood(server):
    srv = start_h2(server, CONF)
    by = Bystander(srv)
    by.start()
    c = Client(srv.port)
    c.handshake()
    sent, took, seen = flood(c, ping() * 1000, acks=1000)
    assert goaway_of(seen) == (0, NO_ERROR)
    # 8 bytes of traffic (17 read, 17 written per PING) per useful byte
    # beyond 1 MiB
    assert 8 << 20 <= sent * 2 < 10 << 20
    growth = by.finish("PING flood", "GOAWAY after %d PINGs in %.1f ms"
                       % (sent // 17, took * 1000))
    assert growth < 8000
    assert "http2 flood detected" in srv.log_text()


def test_settings_flood(server):
    srv = start_h2(server, CONF)
    by = Bystander(srv)
    by.start()
    c = Client(srv.port)
    c.handshake()
    sent, took, seen = flood(c, settings() * 1000, acks=1000)
    assert goaway_of(seen) == (0, NO_ERROR)
    assert 8 << 20 <= sent * 2 < 10 << 20
    growth = by.finish("SETTINGS flood", "GOAWAY after %d SETTINGS in %.1f ms"
                       % (sent // 9, took * 1000))
    assert growth < 8000


def test_output_frame_limit(server):
    """A client that sends PINGs and never reads: once 10000 frames wait
    unsent the connection is closed, with no GOAWAY behind them."""
    srv = start_h2(server, CONF, listen="sndbuf=4k")
    by = Bystander(srv)
    by.start()

    c = Client(srv.port, rcvbuf=4096)
    c.handshake()
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    t = time.time()
    sent = 0
    c.sock.settimeout(10)
    try:
        while sent < 4 << 20:
            c.sock.sendall(ping() * 100)
            sent += 1700
    except (BrokenPipeError, ConnectionResetError):
        pass
    took = time.time() - t
    log = srv.log_text()
    assert "http2 flood detected" in log
    frames = []
    try:
        while True:
            f = c.next_frame(timeout=2)
            if f is None:
                break
            frames.append(f)
    except (ConnectionResetError, TimeoutError):
        pass
    assert not [f for f in frames if f.type == GOAWAY]
    growth = by.finish("unread output", "closed after %d PINGs in %.1f ms"
                       % (sent // 17, took * 1000))
    assert growth < 16000


@pytest.mark.parametrize("window", [0, 1])
def test_streams_held_by_their_windows_read_no_file(server, window):
    """Streams whose windows stay closed (or at one byte) hold no output
    buffers: 8 connections of 128 streams for a file cost the worker a few
    kB a stream, not the 64k of its buffers; once the windows open, every
    stream sends the whole file."""
    srv = start_h2(server, CONF)
    by = Bystander(srv)
    by.start()
    conns = []
    for _ in range(8):
        c = Client(srv.port)
        c.handshake()
        c.send(settings((4, window))
               + b"".join(headers(1 + 2 * i) for i in range(128)))
        assert c.alive()
        conns.append(c)
    time.sleep(0.3)
    growth = by.finish("closed windows", "8 x 128 streams, window %d"
                       % window)
    assert growth < 30000

    c = conns[0]
    c.send(window_update(0, MAX_WINDOW - 65535)
           + b"".join(window_update(1 + 2 * i, 200000) for i in range(128)))
    got, ended = {}, set()
    while len(ended) < 128:
        f = c.next_frame(timeout=10)
        assert f is not None, "closed with %d streams ended" % len(ended)
        if f.type == DATA:
            got[f.sid] = got.get(f.sid, 0) + len(f.payload)
            if f.flags & END_STREAM:
                ended.add(f.sid)
    # a stream's first byte may have been read before, with the PING
    assert set(got.values()) <= {100000 - window, 100000}
