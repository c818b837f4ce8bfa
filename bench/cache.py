#!/usr/bin/python3
"""Cache hits: halvo's disk cache beside the same bytes served by halvo as
a static file and beside haproxy's cache, driven by wrk.

One halvo serves, on one port, /c/NAME through `proxy_cache` from a
backend (a hit once the first request has stored it) and /s/NAME as a
static file from the directory the backend serves, with the settings the
other benchmarks give halvo (open files cached, no access log). A second
copy of it ("halvo#2") is the noise floor; --base BINARY adds another
build ("base") to compare with. haproxy answers from its `cache` section
(`http-request cache-use`, `http-response cache-store`) in front of the
same backend. The servers run on CPUs 0-3, the backend (halvo serving the
files) on 4-7, wrk on 8-14; one worker each. Rounds are interleaved and
the best round of each row counts, since these machines are shared and
noisy. One line per scenario and row: requests per second, latency
percentiles, CPU time of the server's workers a request, the backend's
CPU time a request (near 0: the answers come from the cache), and the
ratio to haproxy's cache. Then the system calls a request of each row
under strace -c -f.

Usage: bench/cache.py [--rounds N] [--seconds S] [--base BINARY]
                      [--only SCENARIO] [--strace-seconds S]
Needs root for apt-get (haproxy and wrk are installed when missing).
"""

import argparse
import os
import subprocess
import sys
import urllib.request

import benchlib
import static
from benchlib import Halvo, Server, measure_cpu, prepare, workdir

SERVER_CPUS = "0-3"
BACKEND_CPUS = "4-7"
CLIENT_CPUS = "8-14"

# wrk of static.py, pinned to this script's client CPUs
static.CLIENT_CPUS = CLIENT_CPUS


class HalvoCache(Server):
    backend = 0
    binary = benchlib.HALVO

    def command(self):
        cache = os.path.join(self.work, "cache")
        os.makedirs(cache, exist_ok=True)
        os.chown(cache, 65534, 65534)
        return benchlib.halvo_command(self.work, self.binary, 1, """
    default_type application/octet-stream;
    access_log off;
    open_file_cache max=1000 inactive=60s;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    proxy_cache_path %s levels=1:2 keys_zone=hits:10m inactive=60m;
    server {
        listen 127.0.0.1:%d backlog=4096 deferred;
        location /c/ {
            proxy_pass http://127.0.0.1:%d/;
            proxy_cache hits;
            proxy_cache_valid 200 1h;
        }
        location /s/ {
            alias %s/;
        }
    }
""" % (cache, self.port, self.backend, self.docroot))


class HaproxyCache(Server):
    backend = 0

    def command(self):
        return benchlib.haproxy_command(self.work, 1, "hits", """frontend f
    bind 127.0.0.1:%d
    default_backend b
backend b
    http-request cache-use hits
    http-response cache-store hits
    server s1 127.0.0.1:%d
""" % (self.port, self.backend))


def backend_cpu_ns(backend):
    return sum(benchlib.task_cpu(p)[2] for p in backend.workers_pids())


def warm(port, path):
    """Two requests: the first stores the answer, the second is a hit."""
    for _ in range(2):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path),
                                    timeout=5) as r:
            r.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--base", default="")
    ap.add_argument("--only", default="")
    ap.add_argument("--strace-seconds", type=int, default=3)
    args = ap.parse_args()

    prepare(["wrk", "haproxy", "strace"], 20000)
    Server.cpus = SERVER_CPUS

    sizes = [(n, b) for n, b in (("1k", 1024), ("64k", 65536))
             if not args.only or args.only in n]

    print("servers on CPUs %s, backend on %s, wrk on %s; one worker; %d "
          "rounds of %ds, best round counts" % (
              SERVER_CPUS, BACKEND_CPUS, CLIENT_CPUS, args.rounds,
              args.seconds))

    files = {"%s.bin" % n: b for n, b in sizes}
    with workdir(files) as (work, docroot):
        backend = Halvo("backend", docroot, 1, work)
        backend.cpus = BACKEND_CPUS
        backend.start()
        servers = []
        try:
            kinds = [("halvo", benchlib.HALVO), ("halvo#2", benchlib.HALVO)]
            if args.base:
                kinds.append(("base", args.base))
            for name, binary in kinds:
                s = HalvoCache(name, docroot, 1, work)
                s.binary = binary
                s.backend = backend.port
                servers.append((name, s))
            hap = HaproxyCache("haproxy", docroot, 1, work)
            hap.backend = backend.port
            servers.append(("haproxy", hap))
            for _, s in servers:
                s.start()

            rows = []
            for name, s in servers:
                if name == "haproxy":
                    rows.append(("haproxy cache", s, "/"))
                else:
                    rows.append(("%s cache" % name, s, "/c/"))
                    rows.append(("%s static" % name, s, "/s/"))

            print("%-6s %-16s %10s %8s %8s %8s %7s %7s %8s %7s %s" % (
                "size", "row", "req/s", "p50ms", "p90ms", "p99ms", "usr us",
                "sys us", "bkend us", "ratio", "errors"))
            for size, _ in sizes:
                path = "%s.bin" % size
                for _, s, prefix in rows:
                    warm(s.port, prefix + path)
                best = {}
                for rnd in range(args.rounds):
                    k = rnd % len(rows)
                    for row, s, prefix in rows[k:] + rows[:k]:
                        b0 = backend_cpu_ns(backend)
                        res = measure_cpu(s, lambda: static.wrk(
                            s.port, prefix + path, args.seconds, 2, 50,
                            False))
                        res.backend_us = ((backend_cpu_ns(backend) - b0)
                                          / 1000.0 / res.requests
                                          if res.requests else 0)
                        if row not in best or res.rps > best[row].rps:
                            best[row] = res
                top = best["haproxy cache"].rps
                for row, _, _ in rows:
                    r = best[row]
                    print("%-6s %-16s %10.0f %8.2f %8.2f %8.2f %7s %7s "
                          "%8.2f %7s %s" % (
                              size, row, r.rps, r.lat.get("p50", 0),
                              r.lat.get("p90", 0), r.lat.get("p99", 0),
                              "%.2f" % r.user_us if r.user_us else "-",
                              "%.2f" % r.sys_us if r.sys_us else "-",
                              r.backend_us,
                              "%.2f" % (r.rps / top) if top else "",
                              r.errors))
                for name in [n for n, _ in kinds]:
                    c = best["%s cache" % name].rps
                    st = best["%s static" % name].rps
                    print("%-6s %-16s cache/static %.2f" % (
                        size, name, c / st if st else 0))
                sys.stdout.flush()

            print()
            print("%-6s %-16s %9s  %s" % ("size", "row", "calls/req",
                                          "most frequent (calls a request)"))
            for size, _ in sizes:
                path = "%s.bin" % size
                for row, s, prefix in rows:
                    rate, top = benchlib.syscall_rate(s, lambda: static.wrk(
                        s.port, prefix + path, args.strace_seconds, 1, 10,
                        False))
                    print("%-6s %-16s %9s  %s" % (
                        size, row,
                        "%.2f" % rate if rate is not None else "-", top))
                    sys.stdout.flush()
        finally:
            for _, s in servers:
                s.stop()
            backend.stop()


if __name__ == "__main__":
    main()
