#!/usr/bin/python3
"""FastCGI: a small PHP script through one php-fpm pool, via halvo and via
Debian lighttpd's FastCGI module, driven by wrk.

Each server passes requests to a php-fpm pool of its own with the same
settings (static children on 127.0.0.1): a kept connection holds one
child for as long as it is kept, so servers sharing one pool would take
children from each other. halvo keeps its connections (an upstream
block with keepalive as many as the children, fastcgi_keep_conn on),
lighttpd does as its module does; wrk keeps as many requests in flight
as there are children. A second copy of halvo shows the noise floor. Servers
and php-fpm run on one set of CPUs, wrk on another; rounds are
interleaved and the best round of each server counts. One line per
server: requests per second, latency percentiles, resident memory of the
server's processes, and halvo's ratio to lighttpd.

Usage: bench/fastcgi.py [--rounds N] [--seconds S] [--children N]
                        [--workers N]
Needs root for apt-get (lighttpd, wrk and php-fpm are installed when
missing).
"""

import argparse
import glob
import os
import signal
import subprocess
import sys

from benchlib import (CLIENT_CPUS, HALVO, SERVER_CPUS, Halvo, Lighttpd,
                      free_port, nofile, prepare, rounds, wait_port, workdir)
from static import wrk

SCRIPT = """<?php
header("Content-Type: text/plain");
echo "hello from ", $_SERVER["SCRIPT_NAME"], " ", str_repeat("x", 64), "\\n";
"""


class PhpFpm:
    """The one pool both servers pass requests to."""

    def __init__(self, work, name, children):
        self.port = free_port()
        self.children = children
        self.work = os.path.join(work, "php-fpm-" + name)
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o755)
        self.conf = os.path.join(self.work, "php-fpm.conf")
        with open(self.conf, "w") as f:
            f.write("""[global]
pid = %s/php-fpm.pid
error_log = %s/php-fpm.log
daemonize = no

[bench]
listen = 127.0.0.1:%d
listen.backlog = 4096
pm = static
pm.max_children = %d
pm.max_requests = 0
user = nobody
group = nogroup
""" % (self.work, self.work, self.port, children))
        self.proc = None

    def start(self):
        fpm = sorted(glob.glob("/usr/sbin/php-fpm*"))
        if not fpm:
            sys.exit("php-fpm is not installed")
        self.proc = subprocess.Popen(
            ["taskset", "-c", SERVER_CPUS, fpm[-1], "-n", "-F", "-O", "-R",
             "-y", self.conf], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_port(self.port):
            sys.exit("php-fpm did not start; see %s" % self.work)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)


class HalvoFastcgi(Halvo):
    fpm = None

    def command(self):
        conf = os.path.join(self.work, "halvo.conf")
        os.makedirs(os.path.join(self.work, "log"), exist_ok=True)
        with open(conf, "w") as f:
            f.write("""
daemon off;
worker_processes %d;
worker_rlimit_nofile %d;
user nobody nogroup;
pid %s/log/halvo.pid;
error_log %s/log/error.log warn;
events { worker_connections 20000; }
http {
    access_log off;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    upstream fpm { server 127.0.0.1:%d; keepalive %d; }
    server {
        listen 127.0.0.1:%d backlog=4096;
        location / {
            fastcgi_param SCRIPT_FILENAME %s$fastcgi_script_name;
            fastcgi_param SCRIPT_NAME $fastcgi_script_name;
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param QUERY_STRING $query_string;
            fastcgi_keep_conn on;
            fastcgi_pass fpm;
        }
    }
}
""" % (self.workers, nofile(), self.work, self.work, self.fpm.port,
       self.fpm.children, self.port, self.docroot))
        return [HALVO, "-p", self.work + "/", "-c", conf, "-e",
                os.path.join(self.work, "log", "error.log")]


class LighttpdFastcgi(Lighttpd):
    """benchlib's lighttpd, its .php files passed to the pool."""
    fpm = None

    def command(self):
        cmd = super().command()
        with open(os.path.join(self.work, "lighttpd.conf"), "a") as f:
            f.write("""
server.modules += ( "mod_fastcgi" )
fastcgi.server = ( ".php" => (( "host" => "127.0.0.1", "port" => %d,
                                "check-local" => "disable" )) )
""" % self.fpm.port)
        return cmd


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--children", type=int, default=4)
    ap.add_argument("--workers", type=int, default=1)
    args = ap.parse_args()

    prepare(["wrk", "lighttpd", "php8.2-fpm"], 1000)

    with workdir({}) as (work, docroot):
        path = os.path.join(docroot, "bench.php")
        with open(path, "w") as f:
            f.write(SCRIPT)
        os.chmod(path, 0o644)
        servers, pools = [], []
        for name, kind in (("halvo", HalvoFastcgi), ("halvo-2", HalvoFastcgi),
                           ("lighttpd", LighttpdFastcgi)):
            s = kind(name, docroot, args.workers, work)
            s.fpm = PhpFpm(work, name, args.children)
            servers.append((name, s))
            pools.append(s.fpm)
        try:
            for _, s in servers:
                s.fpm.start()
                s.start()
            # the pool warmed up and the script compiled once
            for _, s in servers:
                wrk(s.port, "/bench.php", 1, 2, 4, False)

            sc = ("php", )

            def run(s, _):
                return wrk(s.port, "/bench.php", args.seconds, 2,
                           args.children, False)

            print("servers and php-fpm (%d children) on CPUs %s, wrk on "
                  "CPUs %s; %d rounds of %ds, best round counts"
                  % (args.children, SERVER_CPUS, CLIENT_CPUS, args.rounds,
                     args.seconds))
            best = rounds(servers, [sc], args.rounds, run)
            peer = best[("php", "lighttpd")].rps
            print("%-9s %10s %8s %8s %9s %6s %s" % (
                "server", "req/s", "p50ms", "p99ms", "rss KiB", "ratio",
                "errors"))
            for n, _ in servers:
                r = best[("php", n)]
                print("%-9s %10.0f %8.2f %8.2f %9d %6s %s" % (
                    n, r.rps, r.lat.get("p50", 0), r.lat.get("p99", 0),
                    r.rss, "%.2f" % (r.rps / peer) if peer else "",
                    r.errors))
        finally:
            for _, s in servers:
                s.stop()
            for fpm in pools:
                fpm.stop()


if __name__ == "__main__":
    main()
