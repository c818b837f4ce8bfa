"""Processes as /proc shows them: children, titles, states; and one
under strace."""

import contextlib
import os
import re
import subprocess
import time

from .wait import wait_for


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


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            # a zombie has exited already
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        # gone, or going while it was read
        return False


def title(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return None


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split()[1]
    return None


def children(ppid, name=None):
    """Live children of a process, optionally by title."""
    return sorted(pid for pid in children_of(ppid)
                  if alive(pid)
                  and (name is None or title(pid) == "halvo: " + name))


def workers(ppid, n=None):
    """The master's workers; with n, waits until there are exactly n."""
    found = lambda: children(ppid, "worker process")
    if n is None:
        return found()
    return wait_for(found, ok=lambda w: len(w) == n,
                    what="%d workers of %d" % (n, ppid))


@contextlib.contextmanager
def strace(pid, trace, path, lines):
    """The process under strace -f -e trace=TRACE (which must take
    recvfrom) for the block, written to path; lines gets the trace's lines.
    The block ends with the client's close: the trace is whole once the
    process has read it."""
    st = subprocess.Popen(["strace", "-f", "-e", "trace=" + trace,
                           "-o", str(path), "-p", str(pid)],
                          stderr=subprocess.PIPE, text=True)
    try:
        line = st.stderr.readline()
        assert "attached" in line, line
        yield
        deadline = time.time() + 5
        while not re.search(r"recvfrom\(.*= 0$", path.read_text(), re.M):
            assert time.time() < deadline, path.read_text()
            time.sleep(0.05)
    finally:
        st.terminate()
        st.wait(10)
    lines += path.read_text().splitlines()
