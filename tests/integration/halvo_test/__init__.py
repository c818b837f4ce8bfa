"""Helpers of the end-to-end tests: the server under test, configuration
building, waiting, clients, the static site and raw HTTP/1 exchanges of
halvo_test.web, raw HTTP/2 frames of halvo_test.h2frames, certificates
and TLS clients of halvo_test.tls, and the modules and backends the tests
build or start.
Fixtures come in through the plugins halvo_test.plugin and
halvo_test.backends (see ../conftest.py)."""

from .paths import BINARY, OBJS, TOP
from .server import BAD_LINE, Server, free_port, run
from .procs import alive, children, children_of, status, title, workers
from .wait import log_lines, wait_for, wait_log, wait_log_file
from .conf import Conf
from .clients import echo, echo_on, H1Connection, H2Connection, http1, http2

__all__ = [
    "BINARY", "OBJS", "TOP", "BAD_LINE", "Server", "free_port", "run",
    "alive", "children", "children_of", "status", "title", "workers",
    "log_lines", "wait_for", "wait_log", "wait_log_file", "Conf",
    "echo", "echo_on", "H1Connection", "H2Connection", "http1", "http2",
]
