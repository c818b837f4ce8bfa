"""Backend fixtures: real peers started on free loopback ports, each in a
folder of its own, and stopped at the end of the test. A backend needing
more than a command line (php-fpm, uwsgi, memcached, ...) gets a fixture
here built on start_backend."""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from .server import free_port


class Backend:
    def __init__(self, argv, port, folder, proc):
        self.argv = argv
        self.port = port
        self.dir = folder
        self.proc = proc

    def output(self):
        try:
            return (self.dir / "output").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self, timeout=5):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def start_backend(argv, folder, port=None, host="127.0.0.1", timeout=10,
                  env=None):
    """Starts argv, whose words may hold {port} and {dir}, in its own
    process group, and waits until it accepts on host:port."""
    port = port or free_port()
    words = [w.format(port=port, dir=folder) for w in argv]
    out = open(folder / "output", "wb")
    proc = subprocess.Popen(words, cwd=folder, stdout=out,
                            stderr=subprocess.STDOUT, env=env,
                            start_new_session=True)
    out.close()
    b = Backend(words, port, folder, proc)
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("backend %r exited with %s:\n%s"
                                 % (words, proc.returncode, b.output()))
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return b
        except OSError:
            time.sleep(0.05)
    b.stop()
    raise AssertionError("backend %r did not come up:\n%s" % (words, b.output()))


@pytest.fixture
def backend():
    """Factory: backend(argv, port=None, env=None) -> started Backend."""
    made = []

    def make(argv, port=None, env=None):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="hlv_backend_"))
        os.chmod(folder, 0o755)
        b = start_backend(argv, folder, port=port, env=env)
        made.append(b)
        return b

    yield make

    for b in made:
        b.stop()
        shutil.rmtree(b.dir, ignore_errors=True)
