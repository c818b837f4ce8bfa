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
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HALVO = os.environ.get("HLV_BINARY", os.path.join(TOP, "objs", "halvo"))

NCPU = os.cpu_count() or 8
SERVER_CPUS = "0-3"
CLIENT_CPUS = "4-7" if NCPU < 12 else "6-11"
SENDFILE = "on"
# off: corking leaves TCP_NODELAY off on a kept-alive connection, which
# halves the 1 MiB keep-alive rows (bench/static.py --nopush on to see it)
NOPUSH = "off"
DEFERRED = "on"


def install(pkgs):
    missing = [p for p in pkgs if subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
        text=True).stdout.find("install ok installed") < 0]
    if not missing:
        return
    # keep the packages' own services from starting: the bench runs its own
    policy = "/usr/sbin/policy-rc.d"
    made = not os.path.exists(policy)
    if made:
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
    try:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        for attempt in range(30):
            rc = subprocess.run(["apt-get", "install", "-y", "-qq",
                                 "--no-install-recommends"] + missing,
                                env=env).returncode
            if rc == 0:
                return
            # another apt may hold the lock: wait and retry
            time.sleep(10)
        sys.exit("could not install " + " ".join(missing))
    finally:
        if made:
            os.unlink(policy)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def nofile():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def tree_pids(pid):
    pids = [pid]
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)],
                         capture_output=True, text=True).stdout.split()
    for p in out:
        pids += tree_pids(int(p))
    return pids


def rss_kib(pid):
    total = 0
    for p in tree_pids(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Server:
    """One server process group running on SERVER_CPUS."""

    def __init__(self, name, docroot, workers, work):
        self.name = name
        self.docroot = docroot
        self.workers = workers
        self.work = os.path.join(work, "%s-%d" % (name, workers))
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o755)
        self.port = free_port()
        self.proc = None

    def start(self):
        cmd = self.command()
        self.log = open(os.path.join(self.work, "stderr.log"), "w")
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS] + cmd,
                                     stdout=self.log, stderr=self.log,
                                     start_new_session=True)
        if not wait_port(self.port):
            self.stop()
            sys.exit("%s did not start; see %s" % (self.name, self.work))
        time.sleep(0.3)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def rss(self):
        return rss_kib(self.proc.pid)


class Halvo(Server):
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
    default_type application/octet-stream;
    # the peers log nothing either
    access_log off;
    sendfile %s;
    # on: the header waits for the file's first bytes (one packet for a
    # small file, as the peers send it)
    tcp_nopush %s;
    # the peers keep open files and their metadata too
    open_file_cache max=1000 inactive=60s;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:%d backlog=4096%s;
        root %s;
    }
}
""" % (self.workers, nofile(), self.work, self.work, SENDFILE, NOPUSH,
       self.port, " deferred" if DEFERRED == "on" else "", self.docroot))
        return [HALVO, "-p", self.work + "/", "-c", conf, "-e",
                os.path.join(self.work, "log", "error.log")]


class Lighttpd(Server):
    def command(self):
        conf = os.path.join(self.work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write("""
server.document-root = "%s"
server.bind = "127.0.0.1"
server.port = %d
server.username = "nobody"
server.groupname = "nogroup"
server.errorlog = "%s/error.log"
server.max-fds = %d
server.max-connections = 20000
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 65
server.listen-backlog = 4096
server.network-backend = "sendfile"
mimetype.assign = ( "" => "application/octet-stream" )
%s
""" % (self.docroot, self.port, self.work, nofile(),
       "server.max-worker = %d" % self.workers if self.workers > 1 else ""))
        os.chown(self.work, 65534, 65534)
        return ["/usr/sbin/lighttpd", "-D", "-f", conf]


class H2o(Server):
    def command(self):
        conf = os.path.join(self.work, "h2o.conf")
        with open(conf, "w") as f:
            f.write("""
user: nobody
num-threads: %d
max-connections: 20000
http1-request-timeout: 65
error-log: %s/error.log
listen:
  host: 127.0.0.1
  port: %d
hosts:
  default:
    paths:
      /:
        file.dir: %s
""" % (self.workers, self.work, self.port, self.docroot))
        os.chown(self.work, 65534, 65534)
        return ["/usr/bin/h2o", "-c", conf]


LAT_RE = re.compile(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s)\s*$", re.M)


def wrk(port, path, seconds, threads, conns, close):
    cmd = ["taskset", "-c", CLIENT_CPUS, "wrk", "-t%d" % threads,
           "-c%d" % conns, "-d%ds" % seconds, "--latency"]
    if close:
        cmd += ["-H", "Connection: close"]
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    rps = float(m.group(1)) if m else 0.0
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: (.*)", out)
    lat = {}
    for p, v, unit in LAT_RE.findall(out):
        lat[p] = float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    bad = (int(errors.group(1)) if errors else 0)
    return rps, lat, bad, sock.group(1) if sock else ""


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


def syscalls(server, seconds):
    """strace -c of one worker while wrk runs keep-alive requests."""
    workers = tree_pids(server.proc.pid)[2:] or tree_pids(server.proc.pid)[1:]
    pid = workers[-1]
    out = os.path.join(server.work, "strace.txt")
    st = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)],
                          stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    wrk(server.port, "/1k.bin", seconds, 2, 16, False)
    st.send_signal(signal.SIGINT)
    st.wait(10)
    with open(out) as f:
        return f.read()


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
    global SENDFILE, NOPUSH, DEFERRED
    SENDFILE = args.sendfile
    NOPUSH = args.nopush
    DEFERRED = args.deferred

    if os.geteuid() != 0:
        sys.exit("run as root: the peers are installed with apt-get and run "
                 "as nobody")
    if not os.path.exists(HALVO):
        sys.exit("build halvo first: cmake -S . -B objs -G Ninja && "
                 "ninja -C objs")

    install(["wrk", "lighttpd", "h2o", "strace"])
    # the servers and wrk inherit it; the idle test needs its connections
    # twice over, the client's end and the server's
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.idle + 100 > hard:
        sys.exit("--idle %d needs more descriptors than the limit %d"
                 % (args.idle, hard))

    work = tempfile.mkdtemp(prefix="hlv-bench-")
    os.chmod(work, 0o755)
    docroot = os.path.join(work, "html")
    os.makedirs(docroot)
    os.chmod(docroot, 0o755)
    with open(os.path.join(docroot, "1k.bin"), "wb") as f:
        f.write(os.urandom(1024))
    with open(os.path.join(docroot, "1m.bin"), "wb") as f:
        f.write(os.urandom(1024 * 1024))
    for n in os.listdir(docroot):
        os.chmod(os.path.join(docroot, n), 0o644)

    kinds = [("halvo", Halvo), ("lighttpd", Lighttpd), ("h2o", H2o)]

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

    print("servers on CPUs %s, wrk on CPUs %s; %d rounds of %ds, best round "
          "counts" % (SERVER_CPUS, CLIENT_CPUS, args.rounds, args.seconds))
    print("%-20s %-9s %10s %8s %8s %8s %8s %9s %6s %s" % (
        "scenario", "server", "req/s", "p50ms", "p75ms", "p90ms", "p99ms",
        "rss KiB", "ratio", "errors"))

    try:
        for workers in (1, 4):
            mine = [s for s in scenarios if s[1] == workers]
            if not mine:
                continue
            servers = [(n, k(n, docroot, workers, work)) for n, k in kinds]
            for _, s in servers:
                s.start()
            best = {}
            try:
                for rnd in range(args.rounds):
                    for sc in mine:
                        # a different server first in every round
                        order = servers[rnd % 3:] + servers[:rnd % 3]
                        for n, s in order:
                            rps, lat, bad, sock = wrk(s.port, sc[2],
                                                      args.seconds, sc[4],
                                                      sc[5], sc[3])
                            key = (sc[0], n)
                            if key not in best or rps > best[key][0]:
                                best[key] = (rps, lat, bad, sock, s.rss())
                for sc in mine:
                    peers = max(best[(sc[0], n)][0] for n, _ in kinds[1:])
                    for n, _ in kinds:
                        rps, lat, bad, sock, rss = best[(sc[0], n)]
                        ratio = ("%.2f" % (rps / peers)
                                 if n == "halvo" and peers else "")
                        print("%-20s %-9s %10.0f %8.2f %8.2f %8.2f %8.2f "
                              "%9d %6s %s" % (
                                  sc[0], n, rps, lat.get("50", 0),
                                  lat.get("75", 0), lat.get("90", 0),
                                  lat.get("99", 0), rss, ratio,
                                  ("non-2xx %d " % bad if bad else "")
                                  + sock))
                    sys.stdout.flush()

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
                    print(syscalls(servers[0][1], 3))
            finally:
                for _, s in servers:
                    s.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
