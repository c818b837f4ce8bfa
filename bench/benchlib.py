"""What the benchmark scripts share: the peers' installation, the servers
(halvo, lighttpd, h2o) on comparable configurations, interleaved rounds
with the best round of each server kept, the table they print, and a
system-call count of a halvo worker under load.

A server speaks one protocol on its port: "http/1.1", "h2c" (HTTP/2 in
clear text with prior knowledge) or "h2" (HTTP/2 over TLS, ALPN h2, which
also offers http/1.1 there).

Every round also reads the CPU time the server's workers spent (the sum of
their threads' /proc schedstat run time, split into user and kernel time in
the proportion of their utime and stime) and prints it per request, with
how evenly it fell on the workers ("even": the least busy worker's time
over the busiest one's). Several workers of halvo each take their own
listening socket (its `reuseport` listen parameter), so the kernel spreads
the connections over them by their addresses; neither peer has that form
in Debian's versions (lighttpd 1.4's workers share the one socket, h2o
2.2's threads share it in one process), so the multi-worker rows also use
four times the connections, over which a shared socket's luck evens out,
and the "even" column shows what luck is left.

A second copy of halvo ("halvo#2", the same binary and configuration) runs
in the same rounds: its ratio beside halvo's is the noise floor.
"""

import contextlib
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
# a backend that the measured servers stand in front of, and the clients
if NCPU >= 15:
    BACKEND_CPUS, CLIENT_CPUS = "4-7", "8-14"
else:
    CLIENT_CPUS = "4-7" if NCPU < 12 else "6-11"
    BACKEND_CPUS = "8-%d" % (NCPU - 1) if NCPU > 9 else SERVER_CPUS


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


def prepare(pkgs, descriptors=0):
    """Root, a built halvo, the packages, the descriptor limit raised to
    its hard bound (the servers and the clients inherit it)."""
    if os.geteuid() != 0:
        sys.exit("run as root: the peers are installed with apt-get and run "
                 "as nobody")
    if not os.path.exists(HALVO):
        sys.exit("build halvo first: cmake -S . -B objs -G Ninja "
                 "-DCMAKE_BUILD_TYPE=Release && ninja -C objs")
    install(pkgs)
    # a SIGTERM (timeout(1)) stops the servers and removes the scratch
    # directory on the way out too
    signal.signal(signal.SIGTERM, lambda *a: sys.exit("terminated"))
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if descriptors > hard:
        sys.exit("%d descriptors needed, more than the limit %d"
                 % (descriptors, hard))


@contextlib.contextmanager
def workdir(files):
    """A scratch directory whose html/ holds random files of the given
    sizes ({name: bytes}), readable by nobody; removed afterwards."""
    work = tempfile.mkdtemp(prefix="hlv-bench-")
    try:
        os.chmod(work, 0o755)
        docroot = os.path.join(work, "html")
        os.makedirs(docroot)
        os.chmod(docroot, 0o755)
        for name, size in files.items():
            path = os.path.join(docroot, name)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            os.chmod(path, 0o644)
        yield work, docroot
    finally:
        shutil.rmtree(work, ignore_errors=True)


def certificate(work):
    """A self-signed P-256 certificate and key for 127.0.0.1, readable by
    the servers' user."""
    cert = os.path.join(work, "cert.pem")
    key = os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    for p in (cert, key):
        os.chmod(p, 0o644)
    return cert, key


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
    """One server process group running on SERVER_CPUS (or its own cpus)."""

    cpus = SERVER_CPUS

    def __init__(self, name, docroot, workers, work, proto="http/1.1",
                 tls=None):
        self.name = name
        self.docroot = docroot
        self.workers = workers
        self.proto = proto
        # (certificate, key) for proto "h2"
        self.tls = tls
        self.work = os.path.join(work, "%s-%d-%s" % (
            name, workers, proto.replace("/", "")))
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o755)
        self.port = free_port()
        self.proc = None

    def start(self):
        cmd = self.command()
        self.log = open(os.path.join(self.work, "stderr.log"), "w")
        self.proc = subprocess.Popen(["taskset", "-c", self.cpus] + cmd,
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

    def workers_pids(self):
        """The worker processes, or the server itself if it has none."""
        pids = tree_pids(self.proc.pid)
        # taskset execs the server: the master is pids[0]
        return pids[1:] or pids


def halvo_command(work, binary, workers, http, events=""):
    """Writes work/halvo.conf: the main context every halvo of the
    benchmarks shares around the given http block; returns the command
    that runs it."""
    conf = os.path.join(work, "halvo.conf")
    os.makedirs(os.path.join(work, "log"), exist_ok=True)
    with open(conf, "w") as f:
        f.write("""
daemon off;
worker_processes %d;
worker_rlimit_nofile %d;
user nobody nogroup;
pid %s/log/halvo.pid;
error_log %s/log/error.log warn;
events { worker_connections 20000;%s }
http {
%s
}
""" % (workers, nofile(), work, work, events, http))
    return [binary, "-p", work + "/", "-c", conf, "-e",
            os.path.join(work, "log", "error.log")]


def haproxy_command(work, threads, cache, proxies):
    """Writes work/haproxy.cfg: the settings every haproxy of the
    benchmarks shares (reuse of backend connections, a cache named cache)
    before its own frontend and backends; returns the command."""
    conf = os.path.join(work, "haproxy.cfg")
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
cache %s
    total-max-size 64
    max-object-size 1048576
    max-age 3600
%s""" % (threads, cache, proxies))
    return ["/usr/sbin/haproxy", "-db", "-f", conf]


class Halvo(Server):
    # halvo's own settings, which the scripts can change from their command
    # lines; None leaves a setting out of the configuration (the default)
    sendfile = "on"
    nopush = "off"
    deferred = "on"
    multi_accept = "off"
    # several workers: a listening socket each
    reuseport = True
    binary = HALVO

    @classmethod
    def variant(cls, binary=None, **settings):
        """A kind of halvo with its own settings (sendfile, nopush, ...)
        and perhaps another binary, for running() beside the default one."""
        def make(*args):
            s = cls(*args)
            for k, v in settings.items():
                setattr(s, k, v)
            if binary:
                s.binary = binary
            return s
        return make

    def command(self):
        listen = ""
        tls = ""
        if self.proto != "http/1.1":
            listen += " http2"
        if self.proto == "h2":
            listen += " ssl"
            # TLS 1.3 as the peers offer it by default
            tls = ("ssl_certificate %s;\n        ssl_certificate_key %s;\n"
                   "        ssl_protocols TLSv1.2 TLSv1.3;" % self.tls)
        if self.deferred == "on":
            listen += " deferred"
        if self.reuseport and self.workers > 1:
            listen += " reuseport"
        http = ""
        if self.sendfile is not None:
            http += "    sendfile %s;\n" % self.sendfile
        if self.nopush is not None:
            # on: the header waits for the file's first bytes
            http += "    tcp_nopush %s;\n" % self.nopush
        return halvo_command(self.work, self.binary, self.workers, """
    default_type application/octet-stream;
    # the peers log nothing either
    access_log off;
%s    # the peers keep open files and their metadata too
    open_file_cache max=1000 inactive=60s;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:%d backlog=4096%s;
        %s
        root %s;
    }
""" % (http, self.port, listen, tls, self.docroot),
            events=" multi_accept %s;" % self.multi_accept)


class Lighttpd(Server):
    def command(self):
        conf = os.path.join(self.work, "lighttpd.conf")
        # HTTP/2 is in the core, on by default; said here all the same
        proto = ('server.feature-flags = ( "server.h2proto" => "%s", '
                 '"server.h2c" => "%s" )' % (
                     ("disable", "disable") if self.proto == "http/1.1"
                     else ("enable", "enable")))
        if self.proto == "h2":
            proto += ('\nserver.modules += ( "mod_openssl" )\n'
                      'ssl.engine = "enable"\nssl.pemfile = "%s"\n'
                      'ssl.privkey = "%s"' % self.tls)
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
%s
""" % (self.docroot, self.port, self.work, nofile(),
       "server.max-worker = %d" % self.workers if self.workers > 1 else "",
       proto))
        os.chown(self.work, 65534, 65534)
        return ["/usr/sbin/lighttpd", "-D", "-f", conf]


class H2o(Server):
    def workers_pids(self):
        # its threads serve; its one child annotates crash backtraces
        return [self.proc.pid]

    def command(self):
        conf = os.path.join(self.work, "h2o.conf")
        # h2o speaks HTTP/2 on every listener: prior knowledge in clear
        # text, ALPN over TLS
        tls = ""
        if self.proto == "h2":
            tls = ("\n  ssl:\n    certificate-file: %s\n    key-file: %s"
                   % self.tls)
        with open(conf, "w") as f:
            f.write("""
user: nobody
num-threads: %d
max-connections: 20000
http1-request-timeout: 65
http2-idle-timeout: 65
error-log: %s/error.log
listen:
  host: 127.0.0.1
  port: %d%s
hosts:
  default:
    paths:
      /:
        file.dir: %s
""" % (self.workers, self.work, self.port, tls, self.docroot))
        os.chown(self.work, 65534, 65534)
        return ["/usr/bin/h2o", "-c", conf]


KINDS = [("halvo", Halvo), ("halvo#2", Halvo), ("lighttpd", Lighttpd),
         ("h2o", H2o)]


def halvo_kinds(base=""):
    """halvo with its defaults, twice (the second copy gives the noise
    floor), and with `sendfile on; tcp_nopush on`; the same two of another
    build, base, when given; then the peers: kinds for running()."""
    defaults = Halvo.variant(sendfile=None, nopush=None)
    sf = Halvo.variant(sendfile="on", nopush="on")
    kinds = [("halvo", defaults), ("halvo-sf", sf), ("halvo#2", defaults)]
    if base:
        kinds += [("base", Halvo.variant(base, sendfile=None, nopush=None)),
                  ("base-sf", Halvo.variant(base, sendfile="on",
                                            nopush="on"))]
    return kinds + [("lighttpd", Lighttpd), ("h2o", H2o)]


def is_peer(name):
    """Rows named after neither halvo nor its base build are the peers'."""
    return not name.startswith(("halvo", "base"))


@contextlib.contextmanager
def running(docroot, workers, work, proto="http/1.1", tls=None, kinds=None):
    """halvo and its peers, started, as [(name, server)] in the order of
    kinds ([(name, class or Halvo.variant(...))], KINDS by default)."""
    servers = [(n, k(n, docroot, workers, work, proto, tls))
               for n, k in (kinds or KINDS)]
    try:
        for _, s in servers:
            s.start()
        yield servers
    finally:
        for _, s in servers:
            s.stop()


class Result:
    """One client run: requests per second, latency figures by column
    name (ms), and what went wrong ("" for nothing)."""

    def __init__(self, rps, lat, errors, requests=0):
        self.rps = rps
        self.lat = lat
        self.errors = errors
        # what the client counted over the whole run (0: not known)
        self.requests = requests
        self.rss = 0
        # CPU time of the workers a request, µs (None: not known)
        self.user_us = None
        self.sys_us = None
        # the least busy worker's CPU time over the busiest one's
        self.even = None


def task_cpu(pid):
    """(user ticks, kernel ticks, run time ns) of all threads of pid."""
    user = kernel = run = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0, 0, 0
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                # the fields after the command name, which may hold spaces
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                run += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            continue
        user += int(fields[11])
        kernel += int(fields[12])
    return user, kernel, run


def measure_cpu(server, run):
    """run() under a count of the workers' CPU time: its Result, with
    user_us, sys_us and even filled in."""
    pids = server.workers_pids()
    before = [task_cpu(p) for p in pids]
    res = run()
    after = [task_cpu(p) for p in pids]
    d = [tuple(a[i] - b[i] for i in range(3)) for a, b in zip(after, before)]
    user = sum(x[0] for x in d)
    kernel = sum(x[1] for x in d)
    ns = sum(x[2] for x in d)
    if res.requests and user + kernel:
        per = ns / 1000.0 / res.requests
        res.user_us = per * user / (user + kernel)
        res.sys_us = per * kernel / (user + kernel)
    if len(d) > 1 and max(x[2] for x in d):
        res.even = min(x[2] for x in d) / float(max(x[2] for x in d))
    return res


def rounds(servers, scenarios, count, run):
    """Interleaved rounds: in every round each scenario runs on every
    server, a different server first in every round. run(server,
    scenario) gives a Result; the best of each (scenario, server) is kept,
    with the server's resident memory after it and its CPU time."""
    best = {}
    for rnd in range(count):
        for sc in scenarios:
            k = rnd % len(servers)
            for n, s in servers[k:] + servers[:k]:
                res = measure_cpu(s, lambda: run(s, sc))
                res.rss = s.rss()
                key = (sc[0], n)
                if key not in best or res.rps > best[key].rps:
                    best[key] = res
    return best


class Table:
    """Rows of scenario and server with each halvo's ratio to the best
    peer; `lat` names the latency columns, in ms."""

    def __init__(self, lat, width=20):
        self.lat = lat
        self.width = width
        print("%-*s %-9s %10s %s %9s %6s %6s %5s %6s %s" % (
            width, "scenario", "server", "req/s",
            " ".join("%8s" % (c + "ms") for c in lat), "rss KiB",
            "usr us", "sys us", "even", "ratio", "errors"))

    def rows(self, scenarios, best):
        for sc in scenarios:
            names = [n for (s, n) in best if s == sc[0]]
            peers = max([best[(sc[0], n)].rps for n in names if is_peer(n)]
                        or [0])
            for n in names:
                r = best[(sc[0], n)]
                ratio = ("%.2f" % (r.rps / peers)
                         if not is_peer(n) and peers else "")
                print("%-*s %-9s %10.0f %s %9d %6s %6s %5s %6s %s" % (
                    self.width, sc[0], n, r.rps,
                    " ".join("%8.2f" % r.lat.get(c, 0) for c in self.lat),
                    r.rss,
                    "%.2f" % r.user_us if r.user_us is not None else "-",
                    "%.2f" % r.sys_us if r.sys_us is not None else "-",
                    "%.2f" % r.even if r.even is not None else "-",
                    ratio, r.errors))
        sys.stdout.flush()


STRACE_TOTAL_RE = re.compile(r"^100\.00\s+\S+\s+\S+\s+(\d+)(?:\s+\d+)?\s+"
                             r"total$", re.M)


STRACE_ROW_RE = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)"
                           r"(?:\s+\d+)?\s+(\w+)$", re.M)


def syscall_rate(server, load):
    """strace -c -f of all the server's worker threads while load() runs
    (a Result): (calls a request, "name calls/request ..." of the most
    frequent four), or (None, why)."""
    tids = []
    for pid in server.workers_pids():
        try:
            tids += [int(t) for t in os.listdir("/proc/%d/task" % pid)]
        except OSError:
            pass
    out = os.path.join(server.work, "strace-rate.txt")
    cmd = ["strace", "-c", "-f", "-o", out]
    for t in tids:
        cmd += ["-p", str(t)]
    st = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    res = load()
    st.send_signal(signal.SIGINT)
    st.wait(10)
    try:
        with open(out) as f:
            text = f.read()
    except OSError:
        return None, "no strace output"
    m = STRACE_TOTAL_RE.search(text)
    if not m or not res.requests:
        return None, "no count"
    calls = sorted(((int(c), n) for c, n in STRACE_ROW_RE.findall(text)
                    if n != "total"), reverse=True)
    return (int(m.group(1)) / float(res.requests),
            " ".join("%s %.2f" % (n, c / float(res.requests))
                     for c, n in calls[:4]))


def syscall_table(servers, scenarios, load, width=20):
    """One line per scenario and server: system calls a request under a
    short traced run of load(server, scenario)."""
    print("%-*s %-9s %9s  %s" % (width, "scenario", "server", "calls/req",
                                 "most frequent (calls a request)"))
    for sc in scenarios:
        for n, s in servers:
            rate, top = syscall_rate(s, lambda: load(s, sc))
            print("%-*s %-9s %9s  %s" % (
                width, sc[0], n, "%.2f" % rate if rate is not None else "-",
                top))
            sys.stdout.flush()
