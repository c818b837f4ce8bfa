"""Waiting for a condition, or for lines in a log, with a deadline."""

import re
import time


def wait_for(fn, ok=bool, timeout=8.0, what="condition"):
    """Polls fn until ok(its value); returns that value."""
    deadline = time.time() + timeout
    while True:
        value = fn()
        if ok(value):
            return value
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def log_lines(srv, pattern):
    return [l for l in srv.log_text().splitlines() if re.search(pattern, l)]


def wait_log(srv, pattern, count=1, timeout=8.0):
    return wait_for(lambda: log_lines(srv, pattern),
                    ok=lambda m: len(m) >= count,
                    timeout=timeout, what="log line /%s/" % pattern)


def wait_log_file(path, pattern):
    return wait_for(lambda: [l for l in path.read_text().splitlines()
                             if re.search(pattern, l)],
                    what="/%s/ in %s" % (pattern, path))
