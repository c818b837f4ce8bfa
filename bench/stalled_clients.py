#!/usr/bin/python3
"""Legitimate clients while stalled ones hold connections: halvo beside
Debian's lighttpd and h2o.

Stalled clients open a connection, send the start of something and stop:
60 bytes of a TLS ClientHello ("hello", on a TLS port) or a request line
and part of a header ("header", in clear text). When the server closes
one, its client opens another at once and stalls again, as an attacker
would. While 0, 1,000 or 5,000 of them do so, wrk asks for a 1 KiB file
over new connections ("Connection: close", each one a new client, over
TLS for the "hello" rows) for the length of a round, and the row gives
the requests answered per second, the latencies and what wrk saw go
wrong (connect, read and timeout errors, non-2xx answers).

Every server has one worker (process or thread) and the same limit of
512 connections (halvo's default worker_connections; lighttpd's
server.max-connections, h2o's max-connections), so that the stalled
clients outnumber the slots; the other settings are benchlib's. Each
server's own timers are left as they are (client_header_timeout 60s for
halvo). Stalled clients and wrk run on the client CPUs, the servers on
theirs.

These machines are shared and noisy: rounds are interleaved, the best of
each counts, and halvo#2 (a second copy of the same halvo) shows the
noise floor. Needs root (the peers are installed with apt-get when
missing, and run as nobody).

Usage: bench/stalled_clients.py [--rounds N] [--seconds S]
                                [--counts 0,1000,5000] [--only hello|header]
"""

import argparse
import os
import selectors
import signal
import socket
import subprocess
import sys
import time

from benchlib import (CLIENT_CPUS, SERVER_CPUS, H2o, Halvo, Lighttpd, Table,
                      certificate, prepare, rounds, running, workdir)
from static import wrk

LIMIT = 512

STALLS = {
    # a record of 512 bytes announced, 49 of its bytes sent
    "hello": b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(49),
    "header": b"GET /1k.bin HTTP/1.1\r\nHost: localhost\r\nX-Slow: ",
}


def limited(kind, old, new):
    """A kind of server whose configuration holds `new` for `old`: the
    connection limit."""
    class Limited(kind):
        def command(self):
            cmd = super().command()
            conf = next(a for a in cmd if a.endswith(".conf"))
            with open(conf) as f:
                text = f.read()
            assert old in text, (kind.__name__, old)
            with open(conf, "w") as f:
                f.write(text.replace(old, new))
            return cmd
    Limited.__name__ = kind.__name__
    return Limited


KINDS = [
    ("halvo", limited(Halvo, "worker_connections 20000;",
                      "worker_connections %d;" % LIMIT)),
    ("halvo#2", limited(Halvo, "worker_connections 20000;",
                        "worker_connections %d;" % LIMIT)),
    ("lighttpd", limited(Lighttpd, "server.max-connections = 20000",
                         "server.max-connections = %d" % LIMIT)),
    ("h2o", limited(H2o, "max-connections: 20000",
                    "max-connections: %d" % LIMIT)),
]


def stall_forever(port, kind, count):
    """The stalled clients' process: count connections that each send
    their bytes and wait; one the server ends is opened again at once.
    Prints "ready" once all are open, and on SIGTERM the number of
    connections the server ended."""
    data = STALLS[kind]
    sel = selectors.DefaultSelector()
    ended = [0]
    stop = [False]

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, "connecting")

    signal.signal(signal.SIGTERM, lambda *a: stop.__setitem__(0, True))
    for _ in range(count):
        open_one()
    sent = 0
    ready = False
    while not stop[0]:
        for key, _ in sel.select(0.2):
            s = key.fileobj
            if key.data == "connecting":
                try:
                    s.send(data)
                except OSError:
                    sel.unregister(s)
                    s.close()
                    ended[0] += 1
                    open_one()
                    continue
                sel.modify(s, selectors.EVENT_READ, "stalled")
                sent += 1
                continue
            try:
                got = s.recv(65536)
            except OSError:
                got = b""
            if not got:
                sel.unregister(s)
                s.close()
                ended[0] += 1
                open_one()
        if not ready and sent >= count:
            ready = True
            print("ready", flush=True)
    print("ended %d" % ended[0], flush=True)


class Stallers:
    def __init__(self, port, kind, count):
        self.proc = None
        if count == 0:
            return
        self.proc = subprocess.Popen(
            ["taskset", "-c", CLIENT_CPUS, sys.executable,
             os.path.abspath(__file__), "--stall", str(port), kind,
             str(count)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.stop()
            sys.exit("the stalled clients did not get going")
        # let the server read what they sent
        time.sleep(1)

    def stop(self):
        if self.proc is None:
            return ""
        self.proc.terminate()
        out = self.proc.communicate(timeout=30)[0]
        self.proc = None
        time.sleep(1)
        return out.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--counts", default="0,1000,5000")
    ap.add_argument("--only", default="")
    ap.add_argument("--stall", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.stall:
        stall_forever(int(args.stall[0]), args.stall[1], int(args.stall[2]))
        return

    counts = [int(n) for n in args.counts.split(",")]
    prepare(["wrk", "lighttpd", "lighttpd-mod-openssl", "h2o"],
            2 * max(counts) + 1000)

    print("servers on CPUs %s, clients on CPUs %s; one worker and %d "
          "connections each; %d rounds of %ds, interleaved, best round "
          "counts; a shared, noisy machine" % (
              SERVER_CPUS, CLIENT_CPUS, LIMIT, args.rounds, args.seconds))

    with workdir({"1k.bin": 1024}) as (work, docroot):
        tls = certificate(work)
        for kind, proto, scheme in (("hello", "h2", "https"),
                                    ("header", "http/1.1", "http")):
            if args.only and args.only != kind:
                continue
            scenarios = [("%s x%d" % (kind, n), n) for n in counts]

            def run(s, sc):
                st = Stallers(s.port, kind, sc[1])
                try:
                    return wrk(s.port, "/1k.bin", args.seconds, 2, 8, True,
                               scheme=scheme)
                finally:
                    st.stop()

            with running(docroot, 1, work, proto, tls, KINDS) as servers:
                Table(["p50", "p90", "p99"]).rows(
                    scenarios, rounds(servers, scenarios, args.rounds, run))
            print()


if __name__ == "__main__":
    main()
