"""What an HTTP/2 worker asks of the kernel while it answers, seen through
strace on the worker: the socket options around files sent with sendfile
(tcp_nopush off never corks the connection; tcp_nopush on never leaves it
under Nagle after a response, where the last segment would wait for the
client's delayed ACK), and one write for the responses to one read."""

import contextlib
import re
import subprocess

import pytest

from halvo_test.procs import strace
from halvo_test.h2frames import (
    DATA, END_STREAM, HEADERS, Client, header_block, headers, start_h2,
    worker_of)

REQUESTS = 8

CALL = re.compile(r"(setsockopt|recvfrom|writev)\(\d+, "
                  r"(?:SOL_TCP, (\w+), \[(\d+)\])?")


@contextlib.contextmanager
def traced(srv, calls):
    """The worker under strace for the block; the list given becomes its
    calls of the block, as (name, option, value) tuples, option and value
    None but for setsockopt. The block ends with the client's close."""
    lines = []
    with strace(worker_of(srv), "setsockopt,recvfrom,writev",
                srv.prefix / "strace.txt", lines):
        yield
    calls += [m.groups() for m in map(CALL.search, lines) if m]


def h2load_one_at_a_time(srv, size=1024):
    """REQUESTS requests of a file (small by default), one at a time on one
    connection."""
    (srv.prefix / "html" / "file.txt").write_bytes(b"s" * size)
    r = subprocess.run(["h2load", "-n", str(REQUESTS), "-c1", "-m1",
                        "http://127.0.0.1:%d/file.txt" % srv.port],
                       capture_output=True, text=True, timeout=30)
    assert "%d succeeded" % REQUESTS in r.stdout, r.stdout + r.stderr


@pytest.mark.parametrize("http,size", [
    ("sendfile on; tcp_nopush off;", 1024),
    ("sendfile on; tcp_nopush off;", 70000),
    # a small file is not sent with sendfile at all: nothing to cork for
    ("sendfile on; tcp_nopush on;", 1024),
])
def test_nopush_off_never_corks(server, http, size):
    srv = start_h2(server, http=http)
    calls = []
    with traced(srv, calls):
        h2load_one_at_a_time(srv, size)
    opts = [c for c in calls if c[0] == "setsockopt"]
    assert not [c for c in opts if c[1] == "TCP_CORK"], opts
    # TCP_NODELAY once for the connection, not per response
    assert opts == [("setsockopt", "TCP_NODELAY", "1")], opts
    assert len([c for c in calls if c[0] == "recvfrom"]) > REQUESTS, calls


def test_nopush_on_uncorks_with_nodelay(server):
    srv = start_h2(server, http="sendfile on; tcp_nopush on;")
    calls = []
    with traced(srv, calls):
        # large enough to be sent with sendfile
        h2load_one_at_a_time(srv, 70000)
    uncorks = [i for i, c in enumerate(calls)
               if c == ("setsockopt", "TCP_CORK", "0")]
    assert len(uncorks) == REQUESTS, calls
    # before the worker reads on, the held segment is pushed out at once
    for i in uncorks:
        assert calls[i + 1] == ("setsockopt", "TCP_NODELAY", "1"), calls


def test_one_write_for_the_responses_to_one_read(server):
    srv = start_h2(server)
    (srv.prefix / "html" / "small.txt").write_bytes(b"s" * 1024)
    n = 16
    calls = []
    with traced(srv, calls):
        c = Client(srv.port)
        c.handshake()
        # one segment: the worker reads all requests at once
        c.send(b"".join(headers(1 + 2 * i, block=header_block("/small.txt"))
                        for i in range(n)))
        ended = set()
        while len(ended) < n:
            f = c.next_frame()
            assert f is not None and f.type in (HEADERS, DATA), f
            if f.type == DATA:
                assert f.payload == b"s" * 1024, f
            if f.flags & END_STREAM:
                ended.add(f.sid)
        c.close()
    writes = [c for c in calls if c[0] == "writev"]
    # one write for the batch, or two should the kernel split the read
    assert 1 <= len(writes) <= 2, calls
