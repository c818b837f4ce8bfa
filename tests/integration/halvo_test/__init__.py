"""Helpers of the end-to-end tests: the server under test, waiting,
clients, the static site and raw HTTP/1 exchanges of halvo_test.web, raw
HTTP/2 frames of halvo_test.h2frames, certificates and TLS clients of
halvo_test.tls, a folder that cannot be written to of halvo_test.disks,
and the modules and backends the tests build or start.
Fixtures come in through the plugins halvo_test.plugin and
halvo_test.backends (see ../conftest.py).

A test starts halvo one way: web.start_http, the configuration written as
text with LISTEN and other capitalised words where the test's own values
go (h2frames.start_h2 is the same for an HTTP/2 server). A configuration
that is no http block (a run of -t, the echo module's) goes to the server
fixture as text as well.

Backends: halvo_test.scripted, a recording backend for the edge cases,
through the scripted fixture; real php-fpm, uwsgi, memcached and grpcio
servers through the fixtures of halvo_test.backends. Their wire formats:
halvo_test.fastcgi, .uwsgi, .scgi, .memcached, .grpcframes (and
.h2frames for HTTP/2)."""

from .paths import BINARY, OBJS, TOP
from .server import BAD_LINE, Server, free_port, run
from .procs import alive, children, children_of, status, title, workers
from .wait import log_lines, wait_for, wait_log, wait_log_file
from .clients import echo, echo_on, H1Connection, H2Connection, http1, http2

__all__ = [
    "BINARY", "OBJS", "TOP", "BAD_LINE", "Server", "free_port", "run",
    "alive", "children", "children_of", "status", "title", "workers",
    "log_lines", "wait_for", "wait_log", "wait_log_file",
    "echo", "echo_on", "H1Connection", "H2Connection", "http1", "http2",
]
