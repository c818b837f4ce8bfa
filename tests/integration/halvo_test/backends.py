"""Backend fixtures: real peers started on free loopback ports, each in a
folder of its own with its own configuration and state, and stopped at the
end of the test; and the scripted backend of halvo_test.scripted.

CI runs as root: php-fpm, uwsgi and memcached then do their work as
"nobody", so what they read in their folder must be readable by it, and
the folder is. Installing a package may also have started a system
instance of it; these never use that one."""

import glob
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from .scripted import Scripted
from .server import free_port

ROOT = os.getuid() == 0
HERE = pathlib.Path(__file__).resolve().parent


class Backend:
    def __init__(self, argv, port, folder, proc, stop_signal):
        self.argv = argv
        self.port = port
        self.dir = folder
        self.proc = proc
        self.stop_signal = stop_signal

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def output(self):
        try:
            return (self.dir / "output").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self, timeout=5):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, self.stop_signal)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def start_backend(argv, folder, port=None, host="127.0.0.1", timeout=10,
                  env=None, stop_signal=signal.SIGTERM, unix=None):
    """Starts argv, whose words may hold {port} and {dir}, in its own
    process group, and waits until it accepts on host:port (or on the
    Unix socket at the path unix); stop() sends the group stop_signal."""
    port = port or free_port()
    words = [w.format(port=port, dir=folder) for w in argv]
    out = open(folder / "output", "wb")
    proc = subprocess.Popen(words, cwd=folder, stdout=out,
                            stderr=subprocess.STDOUT, env=env,
                            start_new_session=True)
    out.close()
    b = Backend(words, port, folder, proc, stop_signal)
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("backend %r exited with %s:\n%s"
                                 % (words, proc.returncode, b.output()))
        try:
            if unix:
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(0.2)
                    s.connect(str(unix))
                    return b
            with socket.create_connection((host, port), timeout=0.2):
                return b
        except OSError:
            time.sleep(0.05)
    b.stop()
    raise AssertionError("backend %r did not come up:\n%s" % (words, b.output()))


def backend_folder():
    """A folder the backend's user can read, below none of root's own."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="hlv_backend_"))
    os.chmod(folder, 0o755)
    return folder


def write_files(folder, files):
    """name -> text or bytes, readable by the backend's user."""
    for name, data in files.items():
        path = folder / name
        if isinstance(data, bytes):
            path.write_bytes(data)
        else:
            path.write_text(data)
        os.chmod(path, 0o644)


@pytest.fixture
def backend():
    """Factory: backend(argv, port=None, env=None, folder=None,
    stop_signal=SIGTERM) -> started Backend, in folder (one made by
    backend_folder) or a new one."""
    folders, started = [], []

    def make(argv, port=None, env=None, folder=None,
             stop_signal=signal.SIGTERM, unix=None):
        folder = folder or backend_folder()
        folders.append(folder)
        b = start_backend(argv, folder, port=port, env=env,
                          stop_signal=stop_signal, unix=unix)
        started.append(b)
        return b

    yield make

    for b in started:
        b.stop()
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def scripted():
    """Factory: scripted(replies, **options) -> a listening Scripted
    backend (see halvo_test.scripted), stopped at the end of the test."""
    made = []

    def make(replies=(), **kw):
        b = Scripted(replies, **kw)
        made.append(b)
        return b

    yield make

    for b in made:
        b.stop()


PHP_FPM_CONF = """\
[global]
pid = {dir}/php-fpm.pid
error_log = {dir}/php-fpm.log
daemonize = no

[test]
listen = {listen}
listen.mode = 0666
pm = static
pm.max_children = {children}
catch_workers_output = yes
{user}
{pool}
"""


@pytest.fixture
def php_fpm(backend):
    """Factory: php_fpm(scripts={name: php source}, children=2, unix=False,
    pool="") -> Backend whose .dir holds the scripts (SCRIPT_FILENAME =
    .dir / name); with unix it listens on .dir / "fpm.sock" instead of a
    port (.unix_address is then "unix:" and that path); pool holds more
    lines of the pool's settings. No php.ini is read: only PHP's defaults
    apply."""

    def make(scripts=None, children=2, unix=False, pool=""):
        fpm = sorted(glob.glob("/usr/sbin/php-fpm*"))
        assert fpm, "php-fpm is not installed"
        folder, port = backend_folder(), free_port()
        sock = folder / "fpm.sock"
        write_files(folder, dict(scripts or {}))
        write_files(folder, {"php-fpm.conf": PHP_FPM_CONF.format(
            dir=folder, listen=sock if unix else "127.0.0.1:%d" % port,
            children=children, pool=pool,
            user="user = nobody\ngroup = nogroup" if ROOT else "")})
        b = backend([fpm[-1], "-n", "-F", "-O", "-y", "{dir}/php-fpm.conf"]
                    + (["-R"] if ROOT else []), port=port, folder=folder,
                    unix=sock if unix else None)
        if unix:
            b.unix_address = "unix:%s" % sock
        return b

    return make


@pytest.fixture
def uwsgi_app(backend):
    """Factory: uwsgi_app(source, processes=1, socket="socket",
    buffer_size=None, tls=None) -> Backend speaking the uwsgi protocol (or,
    with socket "scgi-socket" or "scgi-nph-socket", SCGI; with
    "suwsgi-socket" and tls=(certificate, key), uwsgi over TLS) to the
    WSGI application in source (a module defining application), through
    the python3 plugin; buffer_size is uwsgi's for a request's
    variables."""

    def make(source, processes=1, socket="socket", buffer_size=None,
             tls=None):
        folder, port = backend_folder(), free_port()
        # suwsgi-socket takes the certificate and key files after the address
        ini = ["[uwsgi]", "plugins = python3",
               "%s = 127.0.0.1:%d%s" % (socket, port,
                                        "".join("," + f for f in tls or ())),
               "chdir = %s" % folder,
               "wsgi-file = %s/app.py" % folder, "need-app = true",
               "master = true", "processes = %d" % processes,
               "die-on-term = true"]
        if buffer_size:
            ini += ["buffer-size = %d" % buffer_size]
        if ROOT:
            ini += ["uid = nobody", "gid = nogroup"]
        write_files(folder, {"app.py": source,
                             "uwsgi.ini": "\n".join(ini) + "\n"})
        # its master takes a second over any signal but a SIGKILL of the
        # group, and keeps nothing worth that second
        return backend(["uwsgi", "--ini", "{dir}/uwsgi.ini"], port=port,
                       folder=folder, stop_signal=signal.SIGKILL)

    return make


@pytest.fixture
def memcached_server(backend):
    """A memcached on a free port, TCP only, 16 MB, one thread. It keeps
    nothing on disk and takes most of a second over a SIGTERM: it is
    killed."""
    return backend(["memcached", "-l", "127.0.0.1", "-p", "{port}", "-U",
                    "0", "-m", "16", "-t", "1"]
                   + (["-u", "nobody"] if ROOT else []),
                   stop_signal=signal.SIGKILL)


@pytest.fixture
def grpc_backend(backend):
    """The grpcio server of halvo_test/grpc_backend.py on a free port."""
    return backend(["/usr/bin/python3", str(HERE / "grpc_backend.py"),
                    "{port}"])
