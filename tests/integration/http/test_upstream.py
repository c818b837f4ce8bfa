"""The upstream machinery driven by the test protocol module against
scripted python backends: failures and the next-server logic, the masks,
tries and timeout, non-idempotent requests, failure accounting, limits,
backup peers, weights, a client going away, and the try records as the
upstream variables print them through the access log."""

import socket
import time

import pytest

from halvo_test import free_port, run
from halvo_test.upstream_peers import Peer, refused_addr, status_reply
from halvo_test.web import start_http

LOG_FORMAT = ("log_format up '$status|$upstream_addr|$upstream_status|"
              "$upstream_response_time|$upstream_connect_time|"
              "$upstream_header_time|$upstream_bytes_received|"
              "$upstream_http_x_tag';")


def start(server, prefix, test_modules, body, allowed=()):
    main = "load_module %s;" % test_modules["hlv_test_upstream_module"]
    srv = start_http(server, prefix, LOG_FORMAT + "\n" + body, main=main,
                     allowed=allowed)
    srv.log = prefix / "log" / "up.log"
    srv.seen = 0
    return srv


def group(name, *lines):
    return "upstream %s {\n%s\n}\n" % (name, "\n".join(
        "    server %s;" % l for l in lines))


def site(location, *groups):
    return "".join(groups) + """
        server {
            listen LISTEN;
            access_log log/up.log up;
            location / {
                %s
            }
        }""" % location


def get(srv, path="/", method="GET", body=None, timeout=10):
    """One request on a new connection: the status code (0 if none)."""
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=timeout)
    data = body or b""
    s.sendall(b"%s %s HTTP/1.0\r\nHost: t\r\nContent-Length: %d\r\n\r\n"
              % (method.encode(), path.encode(), len(data)) + data)
    resp = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        resp += chunk
    s.close()
    return int(resp.split(b" ", 2)[1]) if resp else 0


def entry(srv, timeout=5):
    """The next access-log line, split into its fields."""
    deadline = time.time() + timeout
    while True:
        lines = srv.log.read_text().splitlines() if srv.log.exists() else []
        if len(lines) > srv.seen:
            srv.seen += 1
            return lines[srv.seen - 1].split("|")
        assert time.time() < deadline, "no access log line"
        time.sleep(0.02)


def test_ok_and_variables(server, prefix, test_modules):
    with Peer(reply=status_reply(201, "X-Tag: hello")) as p:
        srv = start(server, prefix, test_modules,
                    site("test_pass %s;" % p.addr))
        assert get(srv, "/a?b=1") == 201
        f = entry(srv)
        assert f[0] == "201" and f[1] == p.addr and f[2] == "201"
        assert f[7] == "hello"
        assert p.received[0].startswith(b"GET /a?b=1 HTTP/1.0\r\n")
