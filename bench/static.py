#!/usr/bin/python3
"""Static files: halvo beside Debian's lighttpd and h2o, driven by wrk.

Scenarios: a 1 KiB and a 1 MiB file, 1 and 4 workers, keep-alive and a new
connection per request. Every server serves the same directory on
127.0.0.1 with comparable settings (no access log, sendfile where the
server has it, long keep-alive); servers run on one set of CPUs, wrk on
another. Rounds are interleaved and the best round of each server counts,
since these machines are shared and noisy. One line per scenario and
server: requests per second, latency percentiles, resident memory of all
the server's processes after the round, and halvo's ratio to the best peer.

Then the memory of 10,000 idle keep-alive connections (resident size
before and after), and a system-call count of one halvo worker on the
keep-alive path (strace -c).

Usage: bench/static.py [--rounds N] [--seconds S] [--only SCENARIO]
                       [--idle N] [--sendfile on|off] [--nopush on|off]
                       [--deferred on|off]
Needs root for apt-get (the peers and wrk are installed when missing).
"""

import argparse
import re
import socket
import subprocess
import sys
import time

from benchlib import (CLIENT_CPUS, SERVER_CPUS, Halvo, Result, Table,
                      prepare, rounds, running, syscalls, workdir)

LAT_RE = re.compile(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s)\s*$", re.M)


def wrk(port, path, seconds, threads, conns, close, headers=()):
    cmd = ["taskset", "-c", CLIENT_CPUS, "wrk", "-t%d" % threads,
           "-c%d" % conns, "-d%ds" % seconds, "--latency"]
    if close:
        cmd += ["-H", "Connection: close"]
    for h in headers:
        cmd += ["-H", h]
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    rps = float(m.group(1)) if m else 0.0
    n = re.search(r"(\d+) requests in", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: (.*)", out)
    lat = {}
    for p, v, unit in LAT_RE.findall(out):
        lat["p" + p] = float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    return Result(rps, lat,
                  ("non-2xx %s " % errors.group(1) if errors else "")
                  + (sock.group(1) if sock else ""),
                  int(n.group(1)) if n else 0)


def idle_connections(server, count):
    """RSS before and after `count` idle keep-alive connections, each
    having made one request."""
    before = server.rss()
    socks = []
    req = b"GET /1k.bin HTTP/1.1\r\nHost: b\r\n\r\n"
    try:
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", server.port), 5)
            s.sendall(req)
            socks.append(s)
        got = 0
        for s in socks:
            data = b""
            while b"\r\n\r\n" not in data or len(data) < 1024:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            got += data.startswith(b"HTTP/1.1 200")
        time.sleep(1)
        after = server.rss()
    finally:
        for s in socks:
            s.close()
    return before, after, got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--only", default="")
    ap.add_argument("--sendfile", default="on", choices=("on", "off"),
                    help="halvo's sendfile setting")
    ap.add_argument("--nopush", default="off", choices=("on", "off"),
                    help="halvo's tcp_nopush setting")
    ap.add_argument("--deferred", default="on", choices=("on", "off"),
                    help="halvo's listening socket accepts deferred "
                    "(h2o defers its accepts by default)")
    args = ap.parse_args()
    Halvo.sendfile = args.sendfile
    Halvo.nopush = args.nopush
    Halvo.deferred = args.deferred

    # the idle test needs its connections twice over, the client's end
    # and the server's
    prepare(["wrk", "lighttpd", "h2o", "strace"], args.idle + 100)

    scenarios = []
    for workers in (1, 4):
        for path in ("/1k.bin", "/1m.bin"):
            for close in (False, True):
                name = "%s %dw %s" % (path[1:3], workers,
                                      "close" if close else "keepalive")
                if args.only and args.only not in name:
                    continue
                conns = 50 if path == "/1k.bin" else 16
                threads = 2 if workers == 1 else 4
                scenarios.append((name, workers, path, close, threads, conns))

    def run(s, sc):
        return wrk(s.port, sc[2], args.seconds, sc[4], sc[5], sc[3])

    print("servers on CPUs %s, wrk on CPUs %s; %d rounds of %ds, best round "
          "counts" % (SERVER_CPUS, CLIENT_CPUS, args.rounds, args.seconds))
    table = Table(["p50", "p75", "p90", "p99"])

    with workdir({"1k.bin": 1024, "1m.bin": 1024 * 1024}) as (work, docroot):
        for workers in (1, 4):
            mine = [s for s in scenarios if s[1] == workers]
            if not mine:
                continue
            with running(docroot, workers, work) as servers:
                table.rows(mine, rounds(servers, mine, args.rounds, run))

                if workers == 1 and args.idle:
                    for n, s in servers:
                        before, after, got = idle_connections(s, args.idle)
                        print("idle %d keep-alive: %-9s rss %d KiB -> %d KiB "
                              "(%.2f KiB a connection, %d answered)" % (
                                  args.idle, n, before, after,
                                  (after - before) / args.idle, got))
                        sys.stdout.flush()
                        time.sleep(1)

                if workers == 1:
                    print("system calls of a halvo worker on the keep-alive "
                          "path (strace -c, 1k file):")
                    print(syscalls(servers[0][1], lambda: wrk(
                        servers[0][1].port, "/1k.bin", 3, 2, 16, False)))


if __name__ == "__main__":
    main()
