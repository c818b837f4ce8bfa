#!/usr/bin/python3
"""HTTP/2: halvo beside Debian's lighttpd and h2o, driven by h2load.

Scenarios: a 1 KiB file, 1 and 4 workers, in clear text (prior knowledge)
and over TLS (ALPN h2, TLS 1.3 with the one cipher the client offers, a
P-256 certificate); h2load opens 64 connections of up to 32 concurrent
streams each (fewer where a server allows fewer: the table above the rows
says what each one allows). Servers and rounds as in bench/static.py: the
same directory and settings, servers on one set of CPUs and h2load on
another, interleaved rounds, the best round of each server counts. One
line per scenario and server: requests per second, h2load's mean, spread
and maximum time for a request, resident memory of all the server's
processes after the round, and halvo's ratio to the best peer.

halvo runs with its defaults ("halvo", and a second copy "halvo#2" whose
ratio beside the first is the noise floor) and with `sendfile on;
tcp_nopush on` ("halvo-sf"); --base BINARY adds another build ("base",
"base-sf"). CPU time a request (user and kernel), the "even" column and
the one listening socket a worker of halvo with 4 workers are benchlib's;
halvo runs with multi_accept on, as the peers take new connections in
batches.

Then the system calls a request of every server in every scenario (strace
-c -f on all worker threads during a separate run of a number of
requests).

Usage: bench/http2.py [--rounds N] [--seconds S] [--only SCENARIO]
                      [--clients N] [--streams N] [--threads N]
                      [--base BINARY] [--strace-requests N]
                      [--multi-accept on|off] [--reuseport on|off]
Needs root for apt-get (the peers and h2load are installed when missing).
"""

import argparse
import re
import socket
import struct
import subprocess
import sys

import benchlib
from benchlib import (CLIENT_CPUS, SERVER_CPUS, Halvo, Result, Table,
                      certificate, halvo_kinds, prepare, rounds, running,
                      syscall_table, workdir)

CIPHER = "TLS_AES_128_GCM_SHA256"
UNIT_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0}
TIME_RE = re.compile(r"^time for request:\s+([\d.]+)(us|ms|s)\s+"
                     r"([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)\s+"
                     r"([\d.]+)(us|ms|s)", re.M)


def h2load(server, path, clients, streams, threads, seconds=0, requests=0):
    """A timed run (seconds, after a second of warm-up) or a run of a
    number of requests."""
    scheme = "https" if server.proto == "h2" else "http"
    cmd = ["taskset", "-c", CLIENT_CPUS, "h2load", "-c%d" % clients,
           "-m%d" % streams, "-t%d" % threads, "--tls13-ciphers=" + CIPHER]
    if seconds:
        cmd += ["-D%d" % seconds, "--warm-up-time=1"]
    else:
        cmd += ["-n%d" % requests]
    cmd.append("%s://127.0.0.1:%d%s" % (scheme, server.port, path))
    errors = []
    # h2load 1.52 may keep a few clients going after the duration when
    # the server has been slow (under strace): give up on it then
    try:
        out = subprocess.run(cmd, capture_output=True, text=True,
                             timeout=(seconds or requests / 1000) + 30
                             ).stdout
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if e.stdout else ""
        errors.append("h2load did not stop")
    m = re.search(r"finished in [\d.]+s, ([\d.]+) req/s", out)
    rps = float(m.group(1)) if m else 0.0
    req = re.search(r"requests: \d+ total, \d+ started, (\d+) done, "
                    r"(\d+) succeeded, (\d+) failed, (\d+) errored, "
                    r"(\d+) timeout", out)
    done = int(req.group(2)) if req else 0
    if not req:
        errors.append("no h2load summary")
    else:
        for name, v in zip(("failed", "errored", "timeout"), req.groups()[2:]):
            if int(v):
                errors.append("%s %s" % (name, v))
    codes = re.search(r"status codes: \d+ 2xx, (\d+) 3xx, (\d+) 4xx, "
                      r"(\d+) 5xx", out)
    if codes and sum(map(int, codes.groups())):
        errors.append("non-2xx %d" % sum(map(int, codes.groups())))
    alpn = re.search(r"Application protocol: (\S+)", out)
    if not alpn or alpn.group(1) != server.proto:
        errors.append("protocol %s" % (alpn.group(1) if alpn else "none"))
    if server.proto == "h2":
        cipher = re.search(r"Cipher: (\S+)", out)
        if not cipher or cipher.group(1) != CIPHER:
            errors.append("cipher %s" % (cipher.group(1) if cipher
                                         else "none"))
    lat = {}
    t = TIME_RE.search(out)
    if t:
        g = t.groups()
        lat = {"max": float(g[2]) * UNIT_MS[g[3]],
               "mean": float(g[4]) * UNIT_MS[g[5]],
               "sd": float(g[6]) * UNIT_MS[g[7]]}
    # the CPU count covers the second of warm-up too, which h2load leaves
    # out of its own count: taken at the measured rate
    if seconds:
        done = int(rps * (seconds + 1))
    return Result(rps, lat, " ".join(errors), done)


def max_streams(port):
    """The server's SETTINGS_MAX_CONCURRENT_STREAMS in clear text, None
    for no limit."""
    s = socket.create_connection(("127.0.0.1", port), 5)
    try:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                  + struct.pack(">I", 0)[1:] + b"\x04\x00" + b"\0\0\0\0")
        data = b""
        while len(data) < 9 or len(data) < 9 + (
                struct.unpack(">I", b"\0" + data[:3])[0]):
            chunk = s.recv(4096)
            if not chunk:
                return "?"
            data += chunk
    finally:
        s.close()
    length = struct.unpack(">I", b"\0" + data[:3])[0]
    if data[3] != 4:
        return "?"
    payload = data[9:9 + length]
    for i in range(0, length - 5, 6):
        ident, value = struct.unpack(">HI", payload[i:i + 6])
        if ident == 3:
            return value
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--strace-requests", type=int, default=50000)
    ap.add_argument("--only", default="")
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--streams", type=int, default=32)
    ap.add_argument("--threads", type=int, default=4,
                    help="h2load's threads")
    ap.add_argument("--base", default="",
                    help="another halvo binary to run beside this one")
    ap.add_argument("--reuseport", default="on", choices=("on", "off"),
                    help="halvo's listening socket a worker with 4 workers")
    ap.add_argument("--multi-accept", default="on", choices=("on", "off"),
                    help="halvo's multi_accept (off: with deferred accepts "
                    "the last of the 64 connections is taken only after "
                    "the others' first requests, over a second at 1 worker)")
    args = ap.parse_args()
    Halvo.multi_accept = args.multi_accept
    Halvo.reuseport = args.reuseport == "on"

    prepare(["lighttpd", "lighttpd-mod-openssl", "h2o", "nghttp2-client",
             "strace", "openssl"], args.clients + 100)

    kinds = halvo_kinds(args.base)

    scenarios = []
    for workers in (1, 4):
        for proto in ("h2c", "h2"):
            name = "1k %dw %s" % (workers, "h2c" if proto == "h2c"
                                  else "h2 tls")
            if args.only and args.only not in name:
                continue
            scenarios.append((name, workers, proto, args.threads))

    def run(s, sc):
        return h2load(s, "/1k.bin", args.clients, args.streams, sc[3],
                      seconds=args.seconds)

    def traced(s, sc):
        return h2load(s, "/1k.bin", args.clients, args.streams, sc[3],
                      requests=args.strace_requests)

    print("servers on CPUs %s, h2load on CPUs %s with %d threads; %d "
          "connections of %d streams; %d rounds of %ds, interleaved, best "
          "round counts; halvo's multi_accept %s, reuseport %s with 4 "
          "workers; halvo is %s" % (
              SERVER_CPUS, CLIENT_CPUS, args.threads, args.clients,
              args.streams, args.rounds, args.seconds, args.multi_accept,
              args.reuseport, benchlib.HALVO))

    with workdir({"1k.bin": 1024}) as (work, docroot):
        tls = certificate(work)
        table = None
        for workers in (1, 4):
            for proto in ("h2c", "h2"):
                mine = [s for s in scenarios if s[1:3] == (workers, proto)]
                if not mine:
                    continue
                with running(docroot, workers, work, proto, tls,
                             kinds) as servers:
                    if table is None and proto == "h2c":
                        print("concurrent streams a connection allows: " +
                              ", ".join("%s %s" % (n, max_streams(s.port)
                                                   or "any")
                                        for n, s in servers))
                    if table is None:
                        table = Table(["mean", "sd", "max"], 16)
                    table.rows(mine, rounds(servers, mine, args.rounds, run))
                    print()
                    print("system calls a request (strace -c -f, %d "
                          "requests):" % args.strace_requests)
                    syscall_table(servers, mine, traced, 16)
                    print()
                    sys.stdout.flush()


if __name__ == "__main__":
    main()
