"""Real load tools against several workers: every answer is a 200 of the
right length, no connection fails, and the workers log nothing at alert or
crit (the fixture checks the log on teardown)."""

import re
import shutil
import subprocess

import pytest

from halvo_test.web import make_site, start_http

pytestmark = pytest.mark.skipif(
    not (shutil.which("wrk") and shutil.which("ab")), reason="wrk and ab")

SMALL = b"s" * 1024
LARGE = bytes(range(256)) * 4096


@pytest.fixture
def site(server, prefix):
    make_site(prefix, {"small.bin": SMALL, "large.bin": LARGE})
    return start_http(server, prefix, """
        sendfile on;
        keepalive_requests 50;
        server {
            listen LISTEN;
            root html;
        }""", workers=4)


# wrk counts a response it could not parse as a read error, a connection
# the server drops as a connect, read or write error
@pytest.mark.parametrize("path,extra", [
    ("/small.bin", []),
    ("/large.bin", []),
    ("/small.bin", ["-H", "Connection: close"]),
])
def test_wrk(site, path, extra):
    out = subprocess.run(
        ["wrk", "-t2", "-c32", "-d2s", "--timeout", "2s"] + extra
        + ["http://127.0.0.1:%d%s" % (site.port, path)],
        capture_output=True, text=True, timeout=30).stdout
    m = re.search(r"(\d+) requests in [\d.]+\w+, ([\d.]+)([KMG]?B) read", out)
    done = int(m.group(1))
    assert done > 500, out
    assert "Non-2xx" not in out, out
    assert "Socket errors" not in out, out
    # every response carried the whole file (wrk rounds what it read)
    read = float(m.group(2)) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20,
                                "GB": 1 << 30}[m.group(3)]
    size = len(SMALL if path == "/small.bin" else LARGE)
    assert read >= done * size * 0.99, out


@pytest.mark.parametrize("keepalive", [True, False])
def test_ab(site, keepalive):
    out = subprocess.run(
        ["ab", "-q", "-n", "3000", "-c", "24"] + (["-k"] if keepalive else [])
        + ["http://127.0.0.1:%d/small.bin" % site.port],
        capture_output=True, text=True, timeout=60).stdout
    assert re.search(r"Complete requests:\s+3000", out), out
    assert re.search(r"Failed requests:\s+0", out), out
    assert "Non-2xx" not in out, out
    assert re.search(r"Document Length:\s+1024 bytes", out), out
    if keepalive:
        # keepalive_requests 50 closes each connection after 50 requests
        ka = int(re.search(r"Keep-Alive requests:\s+(\d+)", out).group(1))
        assert ka >= 3000 - 3000 // 50 - 24, out
