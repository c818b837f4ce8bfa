"""allow and deny over IPv4, IPv6, IPv4-mapped and Unix-socket clients:
the first rule of the client's family decides, and a level with rules of
its own keeps none of the enclosing level's."""

import socket

import pytest

from halvo_test.server import free_port, check_conf
from halvo_test.web import start_http

V4, V6, MAPPED, UNIX = "v4", "v6", "mapped", "unix"


def status(srv, kind, path, source=None):
    """The status a client of that kind, from that source address, gets."""
    if kind == UNIX:
        s = socket.socket(socket.AF_UNIX)
        s.connect(srv.unix)
    elif kind == V6:
        s = socket.socket(socket.AF_INET6)
        s.connect(("::1", srv.port6))
    else:
        s = socket.socket(socket.AF_INET)
        s.bind((source, 0))
        s.connect(("127.0.0.1", srv.port_mapped if kind == MAPPED
                   else srv.port))
    with s:
        s.settimeout(5)
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return int(data.split(b" ", 2)[1])


@pytest.fixture
def srv(server, prefix, test_modules):
    port6, port_mapped = free_port(socket.AF_INET6, "::1"), free_port()
    unix = str(prefix / "http.sock")
    s = start_http(server, prefix, """
        server {
            listen LISTEN; listen P6; listen unix:SOCK;
            listen [::]:PM ipv6only=off;

            location /open { test_return ok; }
            location /order { deny 127.0.0.2; allow 127.0.0.0/24; deny all;
                              test_return ok; }
            location /first { allow 127.0.0.0/24; deny 127.0.0.2;
                              test_return ok; }
            location /v6 { deny ::1; test_return ok; }
            location /mapped6 { deny ::ffff:127.0.0.2; test_return ok; }
            location /unixfirst { allow unix:; deny all; test_return ok; }
            location /unixdeny { deny unix:; allow all; test_return ok; }
            location /low { allow 127.0.0.9/24; deny all; test_return ok; }
            location /prefix6 { allow ::/8; deny all; test_return ok; }
            location /all { deny all; test_return ok; }
            location /inh {
                deny 127.0.0.3;
                location /inh/none { test_return ok; }
                location /inh/own { allow 127.0.0.1; test_return ok; }
                location /inh/own6 { deny ::1; test_return ok; }
                test_return ok;
            }
        }""", main="load_module %s;" % test_modules["hlv_test_return_module"],
        P6="[::1]:%d" % port6, PM=port_mapped, SOCK=unix)
    s.port6, s.port_mapped, s.unix = port6, port_mapped, unix
    return s


# path -> {client: status}; a client is (kind, source)
A1, A2, A3 = (V4, "127.0.0.1"), (V4, "127.0.0.2"), (V4, "127.0.0.3")
M1, M2 = (MAPPED, "127.0.0.1"), (MAPPED, "127.0.0.2")
S6, SU = (V6, None), (UNIX, None)

CASES = {
    "/open": {A1: 200, A2: 200, S6: 200, SU: 200, M1: 200},
    # the first match decides, in the order written
    "/order": {A1: 200, A2: 403, A3: 200, S6: 403, SU: 403, M1: 200, M2: 403},
    "/first": {A2: 200, S6: 200, SU: 200},
    # only an IPv6 rule: IPv4 clients, mapped ones too, are not judged
    "/v6": {S6: 403, A1: 200, SU: 200, M1: 200},
    # with no IPv4 rule a mapped client is judged by the IPv6 rules
    "/mapped6": {M2: 403, M1: 200, A2: 200},
    "/unixfirst": {SU: 200, A1: 403, S6: 403},
    "/unixdeny": {SU: 403, A1: 200, S6: 200, M1: 200},
    # 127.0.0.9/24 is 127.0.0.0/24
    "/low": {A1: 200, A3: 200, S6: 403, SU: 403},
    # ::/8 holds ::1 and ::ffff:0:0/96, but a mapped client meets the
    # IPv4 rules first ("deny all")
    "/prefix6": {S6: 200, M1: 403, A1: 403},
    "/all": {A1: 403, S6: 403, SU: 403, M1: 403},
    "/inh": {A3: 403, A1: 200},
    "/inh/none": {A3: 403, A1: 200, S6: 200},
    # own rules: none of the enclosing deny is kept, of any family
    "/inh/own": {A3: 200, A1: 200},
    "/inh/own6": {A3: 200, S6: 403},
}


def test_rules_per_family(srv):
    got = {(path, client): status(srv, client[0], path, client[1])
           for path, table in CASES.items() for client in table}
    want = {(path, client): code
            for path, table in CASES.items() for client, code in table.items()}
    assert got == want


def test_denial_is_logged_and_low_bits_warned(srv):
    assert status(srv, V4, "/all", "127.0.0.1") == 403
    log = srv.log_text()
    assert "access forbidden by rule" in log
    assert "low address bits of 127.0.0.9/24 are meaningless" in log


@pytest.mark.parametrize("arg", ["127.0.0.256", "unix", "10.0.0.0/33",
                                 "alls", "::1/129"])
def test_bad_rule_is_refused(prefix, arg):
    r = check_conf(prefix, "daemon off; pid log/halvo.pid; events {}\n"
                  "http { server { location / { deny %s; } } }" % arg)
    assert r.returncode != 0
    assert 'invalid parameter "%s"' % arg in r.stderr
