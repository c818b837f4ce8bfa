"""The socket options of an HTTP/2 connection while files go out with
sendfile, as the worker asks the kernel for them (strace on the worker):
tcp_nopush off never corks the connection, and tcp_nopush on never leaves
it under Nagle after a response, where the last segment would wait for
the client's delayed ACK."""

import re
import subprocess
import time

from halvo_test.h2frames import start_h2, worker_of

REQUESTS = 8

CALL = re.compile(r"(setsockopt|recvfrom)\(\d+, (?:SOL_TCP, (\w+), \[(\d+)\])?")


def traced_h2load(srv):
    """h2load's REQUESTS requests of a small file, one at a time on one
    connection; returns the worker's calls meanwhile as (name, option,
    value) tuples, option and value None for recvfrom."""
    (srv.prefix / "html" / "small.txt").write_bytes(b"s" * 1024)
    out = srv.prefix / "strace.txt"
    st = subprocess.Popen(["strace", "-f", "-e", "trace=setsockopt,recvfrom",
                           "-o", str(out), "-p", str(worker_of(srv))],
                          stderr=subprocess.PIPE, text=True)
    try:
        line = st.stderr.readline()
        assert "attached" in line, line
        r = subprocess.run(["h2load", "-n", str(REQUESTS), "-c1", "-m1",
                            "http://127.0.0.1:%d/small.txt" % srv.port],
                           capture_output=True, text=True, timeout=30)
        assert "%d succeeded" % REQUESTS in r.stdout, r.stdout + r.stderr
        # the worker has read the client's close: every call is logged
        deadline = time.time() + 5
        while not re.search(r"recvfrom\(.*= 0$", out.read_text(), re.M):
            assert time.time() < deadline, out.read_text()
            time.sleep(0.05)
    finally:
        st.terminate()
        st.wait(10)
    return [m.groups() for m in map(CALL.search, out.read_text().splitlines())
            if m]


def test_nopush_off_never_corks(server):
    srv = start_h2(server, http="sendfile on; tcp_nopush off;")
    calls = traced_h2load(srv)
    opts = [c for c in calls if c[0] == "setsockopt"]
    assert not [c for c in opts if c[1] == "TCP_CORK"], opts
    # TCP_NODELAY once for the connection, not per response
    assert opts == [("setsockopt", "TCP_NODELAY", "1")], opts
    assert len(calls) > REQUESTS, calls


def test_nopush_on_uncorks_with_nodelay(server):
    srv = start_h2(server, http="sendfile on; tcp_nopush on;")
    calls = traced_h2load(srv)
    uncorks = [i for i, c in enumerate(calls)
               if c == ("setsockopt", "TCP_CORK", "0")]
    assert len(uncorks) == REQUESTS, calls
    # before the worker reads on, the held segment is pushed out at once
    for i in uncorks:
        assert calls[i + 1] == ("setsockopt", "TCP_NODELAY", "1"), calls
