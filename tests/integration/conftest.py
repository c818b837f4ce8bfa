"""Shared fixtures: the real objs/halvo binary, run in a temporary prefix."""

import glob
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("HLV_BINARY", os.path.join(TOP, "objs", "halvo"))
OBJS = os.path.dirname(os.path.abspath(BINARY))
HERE = os.path.dirname(os.path.abspath(__file__))

# lines a healthy server never writes: a crashed worker is logged at alert
BAD_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(alert|crit|emerg)\] ")


def run(*args, env=None, cwd=None, timeout=30):
    """Run the binary to completion and capture its output."""
    return subprocess.run([BINARY, *args], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=timeout)


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def children_of(ppid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == ppid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


@pytest.fixture
def prefix():
    """A temporary prefix the worker user can read (CI runs as root).

    Not below pytest's own temporary directory: that one is root's alone,
    so a worker could not even pass through it."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="hlv_test_"))
    os.chmod(path, 0o755)
    (path / "log").mkdir()
    yield path
    shutil.rmtree(path, ignore_errors=True)


class Server:
    """One running halvo with its own configuration in a temporary prefix."""

    def __init__(self, prefix, conf, allowed=()):
        self.prefix = prefix
        self.conf_path = prefix / "halvo.conf"
        self.conf_path.write_text(conf)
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
                return self
            if self.proc.poll() is not None and not self.pid_path.exists():
                break
            time.sleep(0.05)
        raise AssertionError("halvo did not come up:\n" + self.log_text())

    def master_pid(self):
        return int(self.pid_path.read_text().strip())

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
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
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


@pytest.fixture
def server(prefix, request):
    """Factory: server(conf, allowed=[regex...]) -> Server (not started)."""
    made = []

    def make(conf, allowed=()):
        s = Server(prefix, conf, allowed)
        made.append(s)
        return s

    yield make

    rep = getattr(request.node, "rep_call", None)
    for s in made:
        s.stop()
        bad = s.bad_lines()
        if (rep is not None and rep.failed) or bad:
            print("---- error log ----\n" + s.log_text())
        assert not bad, "unexpected alert/crit/emerg lines:\n" + "\n".join(bad)


@pytest.fixture(scope="session")
def test_modules(tmp_path_factory):
    """Every modules/*.cpp built as a loadable module: name -> path.

    They are built apart from the program, against its headers and its
    generated ones in objs/, as any separately built module is."""
    out = tmp_path_factory.mktemp("modules")
    built = {}
    for src in sorted(glob.glob(os.path.join(HERE, "modules", "*.cpp"))):
        name = os.path.splitext(os.path.basename(src))[0]
        so = str(out / (name + ".so"))
        cmd = ["g++", "-std=c++20", "-shared", "-fPIC", "-fno-exceptions",
               "-fno-rtti", "-Wall", "-Wextra", "-Werror",
               "-D_GNU_SOURCE", "-D_FILE_OFFSET_BITS=64", "-I" + OBJS]
        cmd += ["-I" + os.path.join(TOP, "src", d)
                for d in ("core", "os/unix", "event", "event/modules",
                          "http", "http/modules")]
        cmd += [src, "-o", so]
        r = subprocess.run(cmd, capture_output=True, text=True)
        assert r.returncode == 0, " ".join(cmd) + "\n" + r.stderr
        built[name] = so
    return built


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)
