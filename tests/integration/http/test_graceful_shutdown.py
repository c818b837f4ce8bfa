"""A worker that shuts down gracefully (reload, upgrade, quit) loses no
request on a kept-alive connection, for clients that never retry: an idle
HTTP/1.1 connection answers the request it has, or gets next, with
"Connection: close"; an HTTP/2 connection sends GOAWAY with the largest
stream id and a PING, and the last id only once the PING came back."""

import http.client
import multiprocessing
import os
import queue
import signal
import socket
import struct
import time

import pytest

from halvo_test import alive, children, free_port, wait_for, workers
from halvo_test.web import Reader, connect, make_site, start_http

BODY = b"".join(b"%05d\n" % i for i in range(400))
BIG = os.urandom(8 << 20)


def stopped(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def quit_between(srv, sock, data):
    """The worker gets QUIT before it reads data: stopped, data sent, the
    signal queued on it, then let go, so that the signal comes first."""
    worker = workers(srv.master_pid(), 1)[0]
    os.kill(worker, signal.SIGSTOP)
    wait_for(lambda: stopped(worker), what="the worker stopped")
    sock.sendall(data)
    os.kill(worker, signal.SIGQUIT)
    os.kill(worker, signal.SIGCONT)
    return worker


def after_quit(srv, sock, data):
    worker = workers(srv.master_pid(), 1)[0]
    os.kill(worker, signal.SIGQUIT)
    time.sleep(0.3)
    sock.sendall(data)
    return worker


GET = b"GET /s.txt HTTP/1.1\r\nHost: a\r\n\r\n"


@pytest.mark.parametrize("when", [quit_between, after_quit])
def test_idle_keepalive_answers_its_next_request(server, prefix, when):
    """The request that sits in the receive buffer when the worker starts
    to shut down, or comes a moment later, is answered, with close."""
    make_site(prefix, {"s.txt": BODY})
    srv = start_http(server, prefix, """
        server { listen LISTEN; root html; }""")
    with connect(srv.port) as s:
        rd = Reader(s)
        s.sendall(GET)
        first = rd.response()
        assert first.header("Connection") == "keep-alive"
        worker = when(srv, s, GET)
        second = rd.response()
        assert (second.status, second.body) == (200, BODY)
        assert second.header("Connection") == "close"
        # closed cleanly, not reset: nothing was left unread
        assert s.recv(1) == b""
    wait_for(lambda: not alive(worker), what="the old worker to exit")


def test_response_in_flight_keeps_its_promise(server, prefix):
    """A response that said keep-alive before the shutdown began still
    gets its next request answered on the same connection."""
    make_site(prefix, {"s.txt": BODY, "big.bin": BIG})
    srv = start_http(server, prefix, """
        server { listen LISTEN; root html; }""")
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(5)
    s.connect(("127.0.0.1", srv.port))
    with s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1000)
        assert b"Connection: keep-alive" in head
        worker = workers(srv.master_pid(), 1)[0]
        os.kill(worker, signal.SIGQUIT)
        time.sleep(0.3)
        assert alive(worker)
        body = head.split(b"\r\n\r\n", 1)[1]
        while len(body) < len(BIG):
            body += s.recv(1 << 20)
        assert body == BIG
        s.sendall(GET)
        rd = Reader(s)
        last = rd.response()
        assert (last.status, last.body) == (200, BODY)
        assert last.header("Connection") == "close"
    wait_for(lambda: not alive(worker), what="the old worker to exit")


def test_idle_keepalive_waits_lingering_timeout_at_most(server, prefix):
    """A client that sends nothing more is closed lingering_timeout after
    the shutdown began, not keepalive_timeout."""
    make_site(prefix, {"s.txt": BODY})
    srv = start_http(server, prefix, """
        keepalive_timeout 60s;
        lingering_timeout 400ms;
        server { listen LISTEN; root html; }""")
    with connect(srv.port) as s:
        rd = Reader(s)
        s.sendall(GET)
        rd.response()
        worker = workers(srv.master_pid(), 1)[0]
        t = time.time()
        os.kill(worker, signal.SIGQUIT)
        assert s.recv(1) == b""
        assert 0.3 < time.time() - t < 2
    wait_for(lambda: not alive(worker), what="the old worker to exit")


# ---- clients that never retry, across reloads and an upgrade

class Tally:
    """What the client processes report: each of them is a process of its
    own, so that none waits for another's turn at the interpreter."""

    def __init__(self):
        self.served = multiprocessing.Value("l", 0)
        self.failures = multiprocessing.Queue()

    @property
    def ok(self):
        return self.served.value

    def good(self):
        with self.served.get_lock():
            self.served.value += 1

    def bad(self, what):
        self.failures.put(what)

    def failed(self):
        out = []
        while True:
            try:
                out.append(self.failures.get(timeout=0.2))
            except queue.Empty:
                return out


def h1_client(port, stop, tally):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    while not stop.is_set():
        try:
            conn.request("GET", "/s.txt")
            r = conn.getresponse()
            body = r.read()
            if r.status == 200 and body == BODY:
                tally.good()
            else:
                tally.bad("h1 %d, %d bytes" % (r.status, len(body)))
        except (OSError, http.client.HTTPException) as e:
            tally.bad("h1 %r" % e)
            conn.close()
    conn.close()


GOAWAY = 7


def h2_connection(port, stop, tally, depth=4):
    """One connection: up to depth streams at a time until GOAWAY (which
    h2 itself would not let streams outlive: the frames are taken out
    before it sees them), then the ones the server kept are awaited."""
    import h2.config
    import h2.connection
    import h2.events as ev

    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(
        client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams, buf, last = {}, b"", None
    with sock:
        while True:
            while last is None and not stop.is_set() and len(streams) < depth:
                sid = conn.get_next_available_stream_id()
                conn.send_headers(sid, [(":method", "GET"),
                                        (":path", "/s.txt"),
                                        (":scheme", "http"),
                                        (":authority", "a")],
                                  end_stream=True)
                streams[sid] = [None, b""]
            sock.sendall(conn.data_to_send())
            if not streams:
                return
            try:
                data = sock.recv(65536)
            except OSError as e:
                data, why = b"", repr(e)
            else:
                why = "closed"
            if not data:
                for sid in streams:
                    tally.bad("h2 stream %d: %s" % (sid, why))
                return
            buf += data
            keep = b""
            while len(buf) >= 9:
                n = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + n:
                    break
                f, buf = buf[:9 + n], buf[9 + n:]
                if f[3] != GOAWAY:
                    keep += f
                    continue
                sid = struct.unpack(">I", f[9:13])[0] & 0x7fffffff
                last = sid if last is None else min(last, sid)
                for s in [s for s in streams if s > last]:
                    tally.bad("h2 stream %d beyond GOAWAY %d" % (s, last))
                    del streams[s]
            for e in conn.receive_data(keep):
                st = streams.get(getattr(e, "stream_id", None))
                if isinstance(e, ev.ResponseReceived) and st:
                    st[0] = dict(e.headers).get(":status")
                elif isinstance(e, ev.DataReceived):
                    conn.acknowledge_received_data(e.flow_controlled_length,
                                                   e.stream_id)
                    if st:
                        st[1] += e.data
                elif isinstance(e, ev.StreamEnded) and st:
                    if st == ["200", BODY]:
                        tally.good()
                    else:
                        tally.bad("h2 %s, %d bytes" % (st[0], len(st[1])))
                    del streams[e.stream_id]
                elif isinstance(e, ev.StreamReset) and st:
                    tally.bad("h2 stream %d reset" % e.stream_id)
                    del streams[e.stream_id]


def h2_client(port, stop, tally):
    while not stop.is_set():
        try:
            h2_connection(port, stop, tally)
        except OSError as e:
            tally.bad("h2 connect %r" % e)


def cmdline(pid):
    """A process's command line; empty once it has gone."""
    try:
        with open("/proc/%d/cmdline" % pid) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def generation(master):
    """Every worker of a master, shutting down or not."""
    return [p for p in children(master) if "worker process" in cmdline(p)]


def test_reloads_and_upgrade_lose_no_request(server, prefix):
    make_site(prefix, {"s.txt": BODY})
    h1, h2 = free_port(), free_port()
    # a daemon, as an upgrade asks: the new binary's parent is then the
    # old master, not the test
    srv = server("""
        worker_processes 2;
        pid log/halvo.pid;
        error_log log/error.log notice;
        events { worker_connections 1024; }
        http {
            keepalive_requests 100000;
            server { listen 127.0.0.1:%d; listen 127.0.0.1:%d http2;
                     root html; }
        }
        """ % (h1, h2))
    srv.start()
    master = srv.master_pid()
    workers(master, 2)

    stop, tally = multiprocessing.Event(), Tally()
    clients = [multiprocessing.Process(target=h1_client,
                                       args=(h1, stop, tally))
               for _ in range(4)]
    clients += [multiprocessing.Process(target=h2_client,
                                        args=(h2, stop, tally))
                for _ in range(4)]
    for p in clients:
        p.start()

    def served_more(n=200):
        start = tally.ok
        wait_for(lambda: tally.ok >= start + n, what="requests served")

    try:
        served_more()
        for _ in range(3):
            old = workers(master, 2)
            os.kill(master, signal.SIGHUP)
            wait_for(lambda: not set(old) & set(generation(master)),
                     what="the old workers to exit")
            workers(master, 2)
            served_more()

        oldbin = srv.pid_path.with_name("halvo.pid.oldbin")
        os.kill(master, signal.SIGUSR2)
        wait_for(oldbin.exists, what="the pid file moved aside")
        new = wait_for(lambda: int(srv.pid_path.read_text().strip() or 0)
                       if srv.pid_path.exists() else 0,
                       ok=lambda p: p and p != master, what="the new master")
        workers(new, 2)
        served_more()
        os.kill(master, signal.SIGWINCH)
        wait_for(lambda: not generation(master), what="old workers gone")
        served_more()
        os.kill(master, signal.SIGQUIT)
        wait_for(lambda: not alive(master), what="the old master to exit")
        served_more()
    finally:
        stop.set()
        for p in clients:
            p.join(10)
            if p.exitcode is None:
                p.kill()
    failed = tally.failed()
    assert failed == [], "%d served, %d failures: %s" % (
        tally.ok, len(failed), failed[:20])
