"""A folder where writing fails past a few bytes, as on a full disk: a
tmpfs filled to the brim (ENOSPC; mounting needs root), or a file-size
limit the server inherits (EFBIG; SIGXFSZ ignored so that the write only
fails). The full_disk fixture of halvo_test.plugin gives one of each."""

import os
import resource
import signal
import subprocess

import pytest

LIMIT = 64 * 1024

# the lines a failed write of a temporary file leaves in the error log
WRITE_FAILED = r"(pwritev?|open|mkdir)\(\) .* (failed|has written only)"


class FullDisk:
    def __init__(self, how, path):
        self.how, self.dir = how, path
        self.dir.mkdir()
        os.chmod(self.dir, 0o777)
        self.mounted = False

    def prepare(self):
        if self.how != "tmpfs":
            return
        if os.geteuid() != 0:
            pytest.skip("mounting a tmpfs needs root")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o",
                            "size=%d,mode=0777" % LIMIT, "tmpfs",
                            str(self.dir)], capture_output=True)
        if r.returncode != 0:
            pytest.skip("mount failed: %s" % r.stderr.decode())
        self.mounted = True
        # the filler takes every block there is
        fd = os.open(self.dir / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"f" * 4096):
                pass
        except OSError:
            pass
        os.close(fd)

    def start(self, start_server):
        """Calls start_server(); a server it starts inherits the limit."""
        if self.how != "fsize":
            return start_server()
        old = resource.getrlimit(resource.RLIMIT_FSIZE)
        handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, old[1]))
        try:
            return start_server()
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, old)
            signal.signal(signal.SIGXFSZ, handler)

    def files(self):
        """The files written into the folder, the filler left out."""
        return sorted(os.path.join(d, f) for d, _, fs in os.walk(self.dir)
                      for f in fs if f != "filler")

    def release(self):
        if self.mounted:
            subprocess.run(["umount", "-l", str(self.dir)])
