#!/usr/bin/python3
"""Reverse proxy: halvo beside Debian's haproxy and h2o, all in front of
the same backend.

The backend is halvo itself serving files of 1 KiB and 64 KiB on a port of
its own, on CPUs of its own (its CPU time a request is printed, to show it
is not the limit). In front of it, each tuned as its own users would:
- halvo's proxy with the bundled buffer sizes and the bundled
  configuration's file settings (sendfile, tcp_nopush, open_file_cache),
  keep-alive connections to the backend, HTTP/1.1 to it, and a second copy
  of it (the noise floor of the run); with --base, the same configuration
  on another binary;
- haproxy (HTTP mode, `http-reuse always`, its cache for /cache/);
- h2o (`proxy.reverse.url`, its defaults), which has no cache.

Scenarios, each in interleaved rounds of which the best counts:
- 1k, 64k: HTTP/1.1 keep-alive through the proxy (wrk), 1 and 4 workers;
- h2 1k, h2 64k: an HTTP/2 client (h2load, prior knowledge in clear text)
  in front of the HTTP/1.1 backend;
- cache 1k, cache 64k: a cache hit (halvo's proxy_cache, haproxy's cache),
  beside halvo serving the same bytes as a static file with the same
  settings (row "static");
- idle: resident memory a keep-alive connection holds once its proxied
  request is done;
- held: resident memory a connection holds while a long proxied response
  trickles in (a chunk a second from a backend in this script).

One line per scenario and proxy: requests per second, latency percentiles,
resident memory, CPU time a request (the workers' schedstat, split into
user and kernel time) and the ratio to the best peer; then system calls a
request of each server under a short traced run (strace -c -f).

Usage: bench/proxy.py [--rounds N] [--seconds S] [--only SCENARIO]
                      [--base BINARY] [--held N] [--no-strace]
Needs root for apt-get (haproxy, h2o, wrk, nghttp2-client and strace are
installed when missing).
"""

import argparse
import os
import signal
import subprocess
import sys
import time

from benchlib import (BACKEND_CPUS, CLIENT_CPUS, HALVO, SERVER_CPUS, H2o,
                      Halvo, Server, Table, free_port, halvo_command,
                      haproxy_command,
                      measure_cpu, prepare, syscall_table, task_cpu, wait_port, workdir)
from http2 import h2load
from static import idle_connections, wrk

SIZES = {"1k": 1024, "64k": 65536}


class Proxy(Server):
    """A proxy with a second, HTTP/2 (h2c) port beside its HTTP/1.1 one."""

    backend = 0
    trickle = 0

    def __init__(self, *args):
        super().__init__(*args)
        self.h2port = free_port()

    def h2(self):
        """What h2load takes: the h2c port."""
        shim = Server.__new__(Server)
        shim.proto = "h2c"
        shim.port = self.h2port
        return shim


class HalvoProxy(Proxy):
    binary = HALVO

    def workers_pids(self):
        # not the cache manager and loader, which would make "even" 0
        pids = []
        for p in super().workers_pids():
            try:
                with open("/proc/%d/cmdline" % p, "rb") as f:
                    if b"worker" in f.read():
                        pids.append(p)
            except OSError:
                pass
        return pids

    def command(self):
        reuse = " reuseport" if self.workers > 1 else ""
        # the bundled buffer sizes (no proxy_buffer* directive) and the
        # bundled configuration's file settings
        return halvo_command(self.work, self.binary, self.workers, """
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    open_file_cache max=10000 inactive=60s;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    proxy_cache_path %s/cache levels=1:2 keys_zone=c:10m;
    # haproxy reuses a backend connection for as long as it lasts, and
    # keeps as many idle as it has made: enough for every stream of the
    # HTTP/2 rows in flight at once
    upstream backend {
        server 127.0.0.1:%d;
        keepalive 1024;
        keepalive_requests 1000000;
    }
    upstream trickle { server 127.0.0.1:%d; }
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    server {
        listen 127.0.0.1:%d backlog=4096%s;
        listen 127.0.0.1:%d backlog=4096 http2%s;
        location / {
            proxy_pass http://backend;
        }
        location /cache/ {
            proxy_pass http://backend;
            proxy_cache c;
            proxy_cache_valid 200 1h;
        }
        location /static/ {
            alias %s/;
        }
        location /trickle {
            proxy_pass http://trickle;
        }
    }
""" % (self.work, self.backend, self.trickle, self.port, reuse,
       self.h2port, reuse, self.docroot))


class Haproxy(Proxy):
    def command(self):
        return haproxy_command(self.work, self.workers, "c", """frontend f
    bind 127.0.0.1:%d
    bind 127.0.0.1:%d proto h2
    http-request set-var(txn.cached) bool(true) if { path_beg /cache/ }
    http-request cache-use c if { path_beg /cache/ }
    http-response cache-store c if { var(txn.cached) -m bool }
    use_backend t if { path_beg /trickle }
    default_backend b
backend b
    server s1 127.0.0.1:%d
backend t
    server s1 127.0.0.1:%d
""" % (self.port, self.h2port, self.backend, self.trickle))


class H2oProxy(Proxy, H2o):
    """benchlib's h2o, proxying, with a second listener: it takes HTTP/2
    with prior knowledge on any clear-text one."""

    def command(self):
        cmd = H2o.command(self)
        conf = os.path.join(self.work, "h2o.conf")
        with open(conf) as f:
            text = f.read()
        head, _ = text.split("hosts:", 1)
        with open(conf, "w") as f:
            f.write(head + """listen:
  host: 127.0.0.1
  port: %d
hosts:
  default:
    paths:
      /trickle:
        proxy.reverse.url: http://127.0.0.1:%d/trickle
      /:
        proxy.reverse.url: http://127.0.0.1:%d/
""" % (self.h2port, self.trickle, self.backend))
        return cmd


class Backend(Halvo):
    """The file server behind every proxy, with its own CPUs."""
    cpus = BACKEND_CPUS
    sendfile = "on"
    nopush = "on"


TRICKLE = r"""
import asyncio, sys

async def serve(reader, writer):
    try:
        await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n"
                     b"10\r\nfirst chunk 0123\r\n")
        while True:
            await writer.drain()
            await asyncio.sleep(1)
            writer.write(b"8\r\ntrickle\n\r\n")
    except (OSError, asyncio.IncompleteReadError):
        writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]),
                                        backlog=4096)
    await server.serve_forever()

asyncio.run(main())
"""


class Trickle:
    """A backend whose every response is chunked and trickles: its header
    and a first chunk at once, then a chunk a second, until the proxy
    goes away."""

    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["taskset", "-c", BACKEND_CPUS, "/usr/bin/python3", "-c",
             TRICKLE, str(self.port)], start_new_session=True)
        if not wait_port(self.port):
            self.stop()
            sys.exit("the trickling backend did not start")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)


def held_connections(server, count):
    """RSS before and after `count` connections whose proxied response
    has started and goes on trickling, with nothing else moving."""
    return idle_connections(server, count, "/trickle",
                            lambda data: b"first chunk" in data, 3)


def memory_rows(make, count, rounds_n):
    """The memory rows, each measured on freshly started servers (one
    worker): a server that has carried load keeps the memory it freed,
    and new connections would cost it nothing to see. make() gives the
    [(name, server)] to start; the least of the rounds counts."""
    print("%-8s %-9s %8s %12s %s" % ("memory", "server", "conns",
                                     "KiB a conn", "ok"))
    best = {}
    for _ in range(rounds_n):
        for what, fn in (("idle", idle_connections),
                         ("held", held_connections)):
            for n, s in make():
                s.start()
                try:
                    before, after, got = fn(s, count)
                finally:
                    s.stop()
                per = (after - before) / float(count)
                if (what, n) not in best or per < best[(what, n)][0]:
                    best[(what, n)] = (per, got)
    for (what, n), (per, got) in best.items():
        print("%-8s %-9s %8d %12.2f %d" % (what, n, count, per, got))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--only", default="",
                    help="run the scenarios whose name holds this")
    ap.add_argument("--base", default="",
                    help="another halvo binary to run beside this one")
    ap.add_argument("--held", type=int, default=1000,
                    help="connections of the memory rows")
    ap.add_argument("--no-strace", action="store_true")
    args = ap.parse_args()

    prepare(["wrk", "haproxy", "h2o", "nghttp2-client", "strace"],
            8 * args.held + 10000)

    # (name, protocol, path, workers, client threads, connections)
    scenarios = []
    for workers in (1, 4):
        conns = 50 if workers == 1 else 200
        threads = 2 if workers == 1 else 4
        for size in SIZES:
            scenarios.append(("%s %dw" % (size, workers), "http/1.1",
                              "/%s.bin" % size, workers, threads, conns))
            scenarios.append(("h2 %s %dw" % (size, workers), "h2c",
                              "/%s.bin" % size, workers, threads, conns))
            scenarios.append(("cache %s %dw" % (size, workers), "http/1.1",
                              "/cache/%s.bin" % size, workers, threads,
                              conns))
    memory = not args.only or args.only in ("idle", "held", "memory")
    scenarios = [sc for sc in scenarios if not args.only
                 or args.only in sc[0]]

    print("proxies on CPUs %s, backend on CPUs %s, clients on CPUs %s; %d "
          "rounds of %ds, best round counts" % (
              SERVER_CPUS, BACKEND_CPUS, CLIENT_CPUS, args.rounds,
              args.seconds))

    files = {}
    for size, n in SIZES.items():
        files["%s.bin" % size] = n
        files["cache/%s.bin" % size] = n
    os.umask(0o022)
    with workdir({}) as (work, docroot):
        os.makedirs(os.path.join(docroot, "cache"))
        for name, n in files.items():
            with open(os.path.join(docroot, name), "wb") as f:
                f.write(os.urandom(n))

        backend = Backend("backend", docroot, 4, work)
        backend.start()
        trickle = Trickle()

        kinds = [("halvo", HalvoProxy), ("halvo#2", HalvoProxy)]
        if args.base:
            class Base(HalvoProxy):
                binary = args.base
            kinds.append(("base", Base))
        kinds += [("haproxy", Haproxy), ("h2o", H2oProxy)]

        def make(workers):
            servers = []
            for name, kind in kinds:
                s = kind(name, docroot, workers, work)
                s.backend = backend.port
                s.trickle = trickle.port
                servers.append((name, s))
            return servers

        try:
            for workers in sorted(set(sc[3] for sc in scenarios)):
                servers = make(workers)
                try:
                    for _, s in servers:
                        s.start()
                    measure(servers, [sc for sc in scenarios
                                      if sc[3] == workers], backend, args)
                finally:
                    for _, s in servers:
                        s.stop()
            if memory:
                memory_rows(lambda: make(1), args.held, args.rounds)
        finally:
            trickle.stop()
            backend.stop()


def load(s, sc, seconds):
    if sc[1] == "h2c":
        return h2load(s.h2(), sc[2], sc[5], 10, sc[4], seconds)
    return wrk(s.port, sc[2], seconds, sc[4], sc[5], False)


def measure(servers, scenarios, backend, args):
    """Interleaved rounds of every row of every scenario: the proxies, and
    beside a cache hit halvo serving the same bytes as a static file."""

    def backend_ns():
        return sum(task_cpu(p)[2] for p in backend.workers_pids())

    rows = []
    for sc in scenarios:
        entries = [(n, s, sc) for n, s in servers]
        if sc[0].startswith("cache"):
            # h2o keeps no cache
            entries = [e for e in entries if e[0] != "h2o"]
            entries.append(("halvo-static", servers[0][1],
                            sc[:2] + (sc[2].replace("/cache/", "/static/"),)
                            + sc[3:]))
        rows.append((sc, entries))

    # warm the caches and the backend connections
    for _, entries in rows:
        for _, s, sc in entries:
            load(s, sc, 1)

    table = Table(["p50", "p99"], 14)
    for sc, entries in rows:
        best, backend_us = {}, {}
        for rnd in range(args.rounds):
            k = rnd % len(entries)
            for n, s, how in entries[k:] + entries[:k]:
                b0 = backend_ns()
                res = measure_cpu(s, lambda: load(s, how, args.seconds))
                used = backend_ns() - b0
                res.rss = s.rss()
                if (sc[0], n) not in best or res.rps > best[(sc[0], n)].rps:
                    best[(sc[0], n)] = res
                    if res.requests:
                        backend_us[n] = used / 1000.0 / res.requests
        table.rows([sc], best)
        extra = ""
        if sc[0].startswith("cache"):
            hit = best[(sc[0], "halvo")].rps
            static = best[(sc[0], "halvo-static")].rps
            extra = "; halvo's hit over its static file %.2f" % (
                hit / static if static else 0)
        print("%-14s backend CPU a request (us): %s%s" % (
            sc[0], " ".join("%s %.1f" % kv for kv in backend_us.items()),
            extra))
        sys.stdout.flush()
    if args.no_strace:
        return
    for sc, entries in rows:
        syscall_table([(n, s) for n, s, how in entries if how is sc], [sc],
                      lambda s, sc: load(s, sc, 2), 14)


if __name__ == "__main__":
    main()
