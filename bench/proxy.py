#!/usr/bin/python3
"""Reverse proxy: halvo beside Debian's haproxy, both in front of the same
backend, driven by wrk.

The backend is halvo itself serving a 1 KiB file on a port of its own.
In front of it: halvo's proxy (keep-alive connections to the backend when
the upstream keepalive directive is there, HTTP/1.1 to it), a second copy
of the same halvo proxy (the noise floor of the run), and haproxy (HTTP
mode, connections to the backend reused always, as halvo's keepalive
does). The proxies run on the server CPUs, the backend on CPUs of its own
so that the rows measure the proxies, wrk on the others; rounds are interleaved and the best round
of each proxy counts, since these machines are shared and noisy. One line
per scenario and proxy: requests per second, latency percentiles, the
proxy's resident memory, its CPU time per request (schedstat of its
processes), and its ratio to haproxy.

Usage: bench/proxy.py [--rounds N] [--seconds S] [--only SCENARIO]
Needs root for apt-get (haproxy and wrk are installed when missing).
"""

import argparse
import os
import subprocess
import sys

from benchlib import (BACKEND_CPUS, CLIENT_CPUS, HALVO, SERVER_CPUS, Halvo,
                      Server,
                      prepare, rounds, tree_pids, workdir)
from static import wrk


def keepalive_supported(work):
    """Whether this halvo has the upstream keepalive directive."""
    conf = os.path.join(work, "probe.conf")
    with open(conf, "w") as f:
        f.write("pid %s/probe.pid;\nevents { }\nhttp { upstream b { "
                "server 127.0.0.1:1; keepalive 8; } }\n" % work)
    return subprocess.run([HALVO, "-t", "-p", work + "/", "-c", conf, "-e",
                           os.path.join(work, "probe.log")],
                          capture_output=True).returncode == 0


class HalvoProxy(Server):
    backend = 0
    keepalive = True

    def command(self):
        conf = os.path.join(self.work, "halvo.conf")
        os.makedirs(os.path.join(self.work, "log"), exist_ok=True)
        # haproxy reuses a backend connection for as long as it lasts
        keep = ("keepalive 64; keepalive_requests 1000000;"
                if self.keepalive else "")
        with open(conf, "w") as f:
            f.write("""
daemon off;
worker_processes %d;
worker_rlimit_nofile 65536;
user nobody nogroup;
pid %s/log/halvo.pid;
error_log %s/log/error.log warn;
events { worker_connections 20000; }
http {
    access_log off;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    upstream backend { server 127.0.0.1:%d; %s }
    server {
        listen 127.0.0.1:%d backlog=4096;
        location / {
            proxy_pass http://backend;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
}
""" % (self.workers, self.work, self.work, self.backend, keep, self.port))
        return [HALVO, "-p", self.work + "/", "-c", conf, "-e",
                os.path.join(self.work, "log", "error.log")]


class Haproxy(Server):
    backend = 0

    def command(self):
        conf = os.path.join(self.work, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write("""
global
    nbthread %d
    maxconn 8000
defaults
    mode http
    timeout connect 5s
    timeout client 65s
    timeout server 65s
    http-reuse always
frontend f
    bind 127.0.0.1:%d
    default_backend b
backend b
    server s1 127.0.0.1:%d
""" % (self.workers, self.port, self.backend))
        return ["/usr/sbin/haproxy", "-db", "-f", conf]


def cpu_ns(server):
    """CPU time of all the server's processes and threads so far."""
    total = 0
    for pid in tree_pids(server.proc.pid):
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--only", default="")
    args = ap.parse_args()

    prepare(["wrk", "haproxy"], 20000)

    scenarios = []
    for workers in (1, 4):
        name = "1k %dw keepalive" % workers
        if not args.only or args.only in name:
            scenarios.append((name, workers, 2 if workers == 1 else 4, 50))

    print("proxies on CPUs %s, backend on CPUs %s, wrk on CPUs %s; %d "
          "rounds of %ds, best round counts" % (
              SERVER_CPUS, BACKEND_CPUS, CLIENT_CPUS, args.rounds,
              args.seconds))

    with workdir({"1k.bin": 1024}) as (work, docroot):
        keep = keepalive_supported(work)
        if not keep:
            print("this halvo has no upstream keepalive: a new backend "
                  "connection per request")
        backend = Halvo("backend", docroot, 2, work)
        backend.cpus = BACKEND_CPUS
        backend.start()
        try:
            print("%-18s %-8s %10s %8s %8s %8s %9s %9s %6s" % (
                "scenario", "proxy", "req/s", "p50ms", "p90ms", "p99ms",
                "rss KiB", "us/req", "ratio"))
            for sc in scenarios:
                servers = []
                for name, kind in (("halvo", HalvoProxy),
                                   ("halvo2", HalvoProxy),
                                   ("haproxy", Haproxy)):
                    s = kind(name, docroot, sc[1], work)
                    s.backend = backend.port
                    s.keepalive = keep
                    servers.append((name, s))
                cpu = {}
                try:
                    for _, s in servers:
                        s.start()

                    def run(s, sc):
                        before = cpu_ns(s)
                        res = wrk(s.port, "/1k.bin", args.seconds, sc[2],
                                  sc[3], False)
                        used = cpu_ns(s) - before
                        if res.requests:
                            cpu.setdefault(s.name, []).append(
                                (res.rps, used / res.requests / 1000.0))
                        return res

                    best = rounds(servers, [sc], args.rounds, run)
                    top = best[(sc[0], "haproxy")].rps
                    for name, s in servers:
                        r = best[(sc[0], name)]
                        per = max(cpu.get(name, [(0, 0)]))[1]
                        print("%-18s %-8s %10.0f %8.2f %8.2f %8.2f %9d %9.1f "
                              "%6s %s" % (
                                  sc[0], name, r.rps, r.lat.get("p50", 0),
                                  r.lat.get("p90", 0), r.lat.get("p99", 0),
                                  r.rss, per,
                                  "%.2f" % (r.rps / top) if top else "",
                                  r.errors))
                    sys.stdout.flush()
                finally:
                    for _, s in servers:
                        s.stop()
        finally:
            backend.stop()


if __name__ == "__main__":
    main()
