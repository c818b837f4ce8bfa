#!/usr/bin/python3
"""Static files: halvo beside Debian's lighttpd and h2o, driven by wrk.

Scenarios: a 1 KiB and a 1 MiB file, 1 and 4 workers, keep-alive and a new
connection per request. Every server serves the same directory on
127.0.0.1 with comparable settings (no access log, open files cached, long
keep-alive); servers run on one set of CPUs, wrk on another. halvo runs
twice over in the same rounds: with its defaults ("halvo", and a second
copy "halvo#2" whose ratio beside the first is the noise floor) and with
`sendfile on; tcp_nopush on` ("halvo-sf"), the settings most
configurations carry; --base BINARY adds another build ("base", "base-sf")
to compare with. Rounds are interleaved and the best round of each server
counts, since these machines are shared and noisy. One line per scenario
and server: requests per second, latency percentiles, resident memory of
all the server's processes after the round, CPU time of its workers a
request (user and kernel), how evenly it fell on the workers, and the
ratio to the best peer. The 4-worker rows use four times the connections
(see benchlib for how the workers' share of connections is handled).

Then the system calls a request of every server in every scenario (strace
-c -f on all worker threads during a short separate run: strace slows a
server down, so its calls are batched less than in the rounds), and the
memory of 10,000 idle keep-alive connections (resident size before and
after).

Usage: bench/static.py [--rounds N] [--seconds S] [--only SCENARIO]
                       [--idle N] [--base BINARY] [--deferred on|off]
                       [--strace-seconds S]
Needs root for apt-get (the peers and wrk are installed when missing).
"""

import argparse
import re
import socket
import subprocess
import sys
import time

from benchlib import (CLIENT_CPUS, SERVER_CPUS, Halvo, Result, Table,
                      halvo_kinds, prepare, rounds, running, syscall_table,
                      workdir)

LAT_RE = re.compile(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s)\s*$", re.M)


def wrk(port, path, seconds, threads, conns, close, headers=(),
        scheme="http"):
    cmd = ["taskset", "-c", CLIENT_CPUS, "wrk", "-t%d" % threads,
           "-c%d" % conns, "-d%ds" % seconds, "--latency"]
    if close:
        cmd += ["-H", "Connection: close"]
    for h in headers:
        cmd += ["-H", h]
    cmd.append("%s://127.0.0.1:%d%s" % (scheme, port, path))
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


def whole_1k(data):
    return b"\r\n\r\n" in data and len(data) >= 1024


def idle_connections(server, count, path="/1k.bin", arrived=whole_1k,
                     settle=1):
    """RSS before and after `count` idle keep-alive connections, each
    having made one request (of path, until arrived(what came) holds), and
    `settle` seconds later."""
    before = server.rss()
    socks = []
    req = b"GET %s HTTP/1.1\r\nHost: b\r\n\r\n" % path.encode()
    try:
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", server.port), 5)
            s.sendall(req)
            socks.append(s)
        got = 0
        for s in socks:
            data = b""
            while not arrived(data):
                try:
                    chunk = s.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            got += data.startswith(b"HTTP/1.1 200")
        time.sleep(settle)
        after = server.rss()
    finally:
        for s in socks:
            s.close()
    return before, after, got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--strace-seconds", type=int, default=2)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--only", default="")
    ap.add_argument("--base", default="",
                    help="another halvo binary to run beside this one")
    ap.add_argument("--deferred", default="on", choices=("on", "off"),
                    help="halvo's listening socket accepts deferred "
                    "(h2o defers its accepts by default)")
    args = ap.parse_args()
    Halvo.deferred = args.deferred

    # the idle test needs its connections twice over, the client's end
    # and the server's
    prepare(["wrk", "lighttpd", "h2o", "strace"], args.idle + 100)

    kinds = halvo_kinds(args.base)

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
                if workers > 1:
                    conns *= 4
                scenarios.append((name, workers, path, close, threads, conns))

    def run(s, sc, seconds=args.seconds):
        return wrk(s.port, sc[2], seconds, sc[4], sc[5], sc[3])

    print("servers on CPUs %s, wrk on CPUs %s; %d rounds of %ds, "
          "interleaved, best round counts" % (
              SERVER_CPUS, CLIENT_CPUS, args.rounds, args.seconds))
    idle = []

    with workdir({"1k.bin": 1024, "1m.bin": 1024 * 1024}) as (work, docroot):
        for workers in (1, 4):
            mine = [s for s in scenarios if s[1] == workers]
            if not mine:
                continue
            with running(docroot, workers, work, kinds=kinds) as servers:
                Table(["p50", "p90", "p99"]).rows(
                    mine, rounds(servers, mine, args.rounds, run))

                if workers == 1 and args.idle:
                    for n, s in servers:
                        if n == "halvo#2":
                            continue
                        before, after, got = idle_connections(s, args.idle)
                        idle.append("idle %d keep-alive: %-9s rss %d KiB -> "
                                    "%d KiB (%.2f KiB a connection, %d "
                                    "answered)" % (
                                        args.idle, n, before, after,
                                        (after - before) / args.idle, got))
                        time.sleep(1)

                print()
                print("system calls a request (strace -c -f, %ds runs):"
                      % args.strace_seconds)
                syscall_table(servers, mine, lambda s, sc: run(
                    s, sc, args.strace_seconds))
                print()
                sys.stdout.flush()

    for line in idle:
        print(line)


if __name__ == "__main__":
    main()
