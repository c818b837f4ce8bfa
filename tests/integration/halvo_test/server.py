"""The server under test: one run to completion, or one started in its
own prefix and stopped at the end."""

import os
import pathlib
import random
import re
import signal
import socket
import subprocess
import time

from .paths import BINARY
from .procs import alive, children_of

# lines a healthy server never writes: a crashed worker is logged at alert
BAD_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(alert|crit|emerg)\] ")


ACCESS_LOG = re.compile(r"^(\s*http\s*\{)", re.M)


def prefix_access_log(conf):
    """The built-in access log is outside the prefix: every http block gets
    one inside it, on its own first line so that line numbers stay."""
    return ACCESS_LOG.sub(r"\1 access_log log/access.log;", conf, count=1)


def run(*args, env=None, cwd=None, timeout=30):
    """Run the binary to completion and capture its output."""
    i = list(args).index("-c") + 1 if "-c" in args else len(args)
    if i < len(args):
        conf = pathlib.Path(args[i])
        if conf.is_file():
            conf.write_text(prefix_access_log(conf.read_text()))
    return subprocess.run([BINARY, *args], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=timeout)


def check_conf(prefix, text):
    """halvo -t on text written as the prefix's configuration file."""
    conf = prefix / "halvo.conf"
    conf.write_text(text)
    return run("-p", str(prefix) + "/", "-e", str(prefix / "log" / "error.log"),
               "-c", str(conf), "-t")


# Ports below the kernel's ephemeral range: a port handed out there is
# never taken meanwhile by a client's connect(), as one the kernel picked
# for a bind to port 0 can be before the server binds it.  Each is handed
# out once a run.
_PORTS = list(range(20000, 32768))
random.Random(os.getpid()).shuffle(_PORTS)


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    while _PORTS:
        port = _PORTS.pop()
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port left below the ephemeral range")


class Server:
    """One running halvo with its own configuration in a temporary prefix."""

    def __init__(self, prefix, conf, allowed=()):
        self.prefix = prefix
        self.conf_path = prefix / "halvo.conf"
        self.conf_path.write_text(prefix_access_log(str(conf)))
        self.error_log = prefix / "log" / "error.log"
        self.pid_path = prefix / "log" / "halvo.pid"
        self.allowed = [re.compile(a) for a in allowed]
        self.proc = None

    def start(self, *extra, wait_for=None, timeout=10, argv0=None, env=None):
        """argv0 names the program in its own arguments (a new executable
        is started from it); the binary run is always the one built."""
        self.proc = subprocess.Popen(
            [argv0 or BINARY, "-p", str(self.prefix) + "/",
             "-c", str(self.conf_path), "-e", str(self.error_log), *extra],
            executable=BINARY, env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if wait_for is not None:
                try:
                    with socket.create_connection(wait_for, timeout=0.2):
                        return self
                except OSError:
                    pass
            elif self.pid_path.exists() and self.pid_path.read_text().strip():
                self._reap_starter(deadline)
                return self
            # the starter of a daemon exits 0 before the daemon writes the
            # pid file: only a failed start ends the wait early
            if self.proc.poll() not in (None, 0) and not self.pid_path.exists():
                break
            time.sleep(0.05)
        raise AssertionError("halvo did not come up:\n" + self.log_text())

    def _reap_starter(self, deadline):
        # a daemon's master counts its starter as an old master for as long
        # as that one has not been reaped, and refuses an upgrade meanwhile
        try:
            if int(self.pid_path.read_text().strip()) == self.proc.pid:
                return
        except ValueError:
            return
        try:
            self.proc.wait(timeout=max(0.1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            pass

    def master_pid(self, timeout=5):
        # the port answers as soon as the sockets listen, a moment before
        # the master writes its pid file
        deadline = time.time() + timeout
        while True:
            try:
                return int(self.pid_path.read_text().strip())
            except (OSError, ValueError):
                if time.time() > deadline:
                    raise
            time.sleep(0.02)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        # a master left behind by an executable upgrade goes first
        old = self.pid_path.with_name(self.pid_path.name + ".oldbin")
        try:
            self._stop_pid(int(old.read_text().strip()), sig, timeout)
        except (ValueError, OSError):
            pass
        pid = None
        if self.pid_path.exists():
            try:
                pid = self.master_pid()
            except ValueError:
                pid = None
        if pid is None and self.proc is not None and self.proc.poll() is None:
            pid = self.proc.pid
        if pid is not None:
            self._stop_pid(pid, sig, timeout)
        if self.proc is not None:
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def _stop_pid(self, pid, sig, timeout):
        """Signals a master and waits for it; one that will not go is
        killed together with all its descendants, which would outlive it."""
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc is not None and self.proc.pid == pid \
                    and self.proc.poll() is not None:
                return
            # a master that another Server of the same prefix started is
            # not reaped here: its zombie has gone all the same
            if not alive(pid):
                return
            time.sleep(0.05)
        # a new executable's master is a child too: its workers go along
        tree, i = [pid], 0
        while i < len(tree):
            tree += children_of(tree[i])
            i += 1
        for child in tree:
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def log_text(self):
        try:
            return self.error_log.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def bad_lines(self):
        return [line for line in self.log_text().splitlines()
                if BAD_LINE.match(line)
                and not any(a.search(line) for a in self.allowed)]
