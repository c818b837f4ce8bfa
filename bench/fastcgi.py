#!/usr/bin/python3
"""FastCGI: a small PHP script through php-fpm, via halvo, Debian's
lighttpd (mod_fastcgi) and Debian's h2o (`fastcgi.connect` as the
handler of .php files), driven by wrk.

Same work for every server: each passes the same CGI parameter set (the
CGI/1.1 variables the peers send of themselves, and the request's header
fields as HTTP_*; halvo is configured to send exactly that set, PARAMS
below), and each has a php-fpm pool of its own with the same settings
(static children on 127.0.0.1, on CPUs of their own, BACKEND_CPUS): a kept
connection holds one child for as long as it is kept, so servers sharing
one pool would take children from each other. There are more children than
wrk keeps requests in flight, so php-fpm is not the limit; its CPU use in
the same rounds is printed (the share of its CPUs it kept busy). halvo
keeps its connections (an upstream block with keepalive as many as the
children, fastcgi_keep_conn on); h2o keeps its connections too
(`fastcgi.timeout.keepalive`, as its users set it for speed); lighttpd does
as its module does. A second copy of halvo shows the noise floor. Rounds
are interleaved and the best round of each server counts. One line per
server: requests per second, latency percentiles, resident memory of the
server's processes, its CPU time a request, php-fpm's load, and halvo's
ratio to the best peer.

Usage: bench/fastcgi.py [--rounds N] [--seconds S] [--children N]
                        [--connections N] [--workers N]
Needs root for apt-get (lighttpd, h2o, wrk and php-fpm are installed when
missing).
"""

import argparse
import glob
import os
import signal
import subprocess
import sys
import time

from benchlib import (BACKEND_CPUS, CLIENT_CPUS, HALVO, SERVER_CPUS, H2o,
                      Halvo, Lighttpd, Table, free_port, halvo_command,
                      prepare,
                      rounds, task_cpu, tree_pids, wait_port, workdir)
from static import wrk




SCRIPT = """<?php
header("Content-Type: text/plain");
echo "hello from ", $_SERVER["SCRIPT_NAME"], " ", str_repeat("x", 64), "\\n";
"""

# the CGI/1.1 variables, as lighttpd and h2o send them of themselves
PARAMS = [
    ("GATEWAY_INTERFACE", "CGI/1.1"),
    ("SERVER_SOFTWARE", "halvo"),
    ("SERVER_PROTOCOL", "$server_protocol"),
    ("SERVER_NAME", "$server_name"),
    ("SERVER_ADDR", "$server_addr"),
    ("SERVER_PORT", "$server_port"),
    ("REMOTE_ADDR", "$remote_addr"),
    ("REMOTE_PORT", "$remote_port"),
    ("REQUEST_METHOD", "$request_method"),
    ("REQUEST_URI", "$request_uri"),
    ("REQUEST_SCHEME", "$scheme"),
    ("QUERY_STRING", "$query_string"),
    ("CONTENT_TYPE", "$content_type"),
    ("CONTENT_LENGTH", "$content_length"),
    ("SCRIPT_NAME", "$fastcgi_script_name"),
    ("SCRIPT_FILENAME", "$document_root$fastcgi_script_name"),
    ("DOCUMENT_ROOT", "$document_root"),
    ("PATH_INFO", ""),
    ("REDIRECT_STATUS", "200"),
]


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
            ["taskset", "-c", BACKEND_CPUS, fpm[-1], "-n", "-F", "-O", "-R",
             "-y", self.conf], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_port(self.port):
            sys.exit("php-fpm did not start; see %s" % self.work)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)

    def cpu_ns(self):
        return sum(task_cpu(p)[2] for p in tree_pids(self.proc.pid))


class HalvoFastcgi(Halvo):
    fpm = None

    def command(self):
        return halvo_command(self.work, HALVO, self.workers, """
    access_log off;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    upstream fpm { server 127.0.0.1:%d; keepalive %d; }
    server {
        listen 127.0.0.1:%d backlog=4096;
        root %s;
        location / {
%s
            fastcgi_keep_conn on;
            fastcgi_pass fpm;
        }
    }
""" % (self.fpm.port, self.fpm.children, self.port, self.docroot,
       "\n".join("            fastcgi_param %s \"%s\";" % kv
                 for kv in PARAMS)))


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


class H2oFastcgi(H2o):
    """benchlib's h2o, its .php files passed to the pool."""
    fpm = None

    def command(self):
        cmd = super().command()
        conf = os.path.join(self.work, "h2o.conf")
        with open(conf) as f:
            text = f.read()
        text = text.replace("        file.dir: %s\n" % self.docroot, """\
        file.dir: %s
        file.custom-handler:
          extension: .php
          fastcgi.connect:
            host: 127.0.0.1
            port: %d
            type: tcp
          fastcgi.timeout.keepalive: 65000
""" % (self.docroot, self.fpm.port))
        with open(conf, "w") as f:
            f.write(text)
        return cmd


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--children", type=int, default=32,
                    help="php-fpm children of each pool")
    ap.add_argument("--connections", type=int, default=16,
                    help="requests wrk keeps in flight")
    ap.add_argument("--workers", type=int, default=1)
    args = ap.parse_args()

    prepare(["wrk", "lighttpd", "h2o", "php8.2-fpm"], 1000)

    with workdir({}) as (work, docroot):
        path = os.path.join(docroot, "bench.php")
        with open(path, "w") as f:
            f.write(SCRIPT)
        os.chmod(path, 0o644)
        servers, pools = [], []
        for name, kind in (("halvo", HalvoFastcgi), ("halvo#2", HalvoFastcgi),
                           ("lighttpd", LighttpdFastcgi),
                           ("h2o", H2oFastcgi)):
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
                wrk(s.port, "/bench.php", 1, 2, args.connections, False)

            sc = ("php", )
            fpm_load = {}
            ncpu = len(os.sched_getaffinity(pools[0].proc.pid))

            def run(s, _):
                t0, c0 = time.time(), s.fpm.cpu_ns()
                res = wrk(s.port, "/bench.php", args.seconds, 2,
                          args.connections, False)
                busy = (s.fpm.cpu_ns() - c0) / 1e9 / (time.time() - t0)
                fpm_load.setdefault(s.name, []).append((res.rps, busy))
                return res

            print("servers on CPUs %s, php-fpm (%d children a server) on "
                  "CPUs %s, wrk (%d connections) on CPUs %s; %d rounds of "
                  "%ds, best round counts"
                  % (SERVER_CPUS, args.children, BACKEND_CPUS,
                     args.connections, CLIENT_CPUS, args.rounds,
                     args.seconds))
            best = rounds(servers, [sc], args.rounds, run)
            Table(["p50", "p99"], 6).rows([sc], best)
            print("php-fpm's CPUs kept busy in each server's best round "
                  "(of %d): %s" % (ncpu, " ".join(
                      "%s %.2f" % (n, max(fpm_load[n])[1])
                      for n, _ in servers if n in fpm_load)))
        finally:
            for _, s in servers:
                s.stop()
            for fpm in pools:
                fpm.stop()


if __name__ == "__main__":
    main()
