"""The upstream machinery driven by the test protocol module against
scripted python backends: failures and the next-server logic, the masks,
tries and timeout, non-idempotent requests, failure accounting, limits,
backup peers, weights, a client going away, and the try records as the
upstream variables print them through the access log."""

import re
import socket
import time

import pytest

from halvo_test import free_port, run, wait_for
from halvo_test.clients import read_to_close
from halvo_test.scripted import (Reply, Scripted, peer, refused_addr,
                                 status_reply)
from halvo_test.web import check_http, start_http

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
    data = body or b""
    with socket.create_connection(("127.0.0.1", srv.port),
                                  timeout=timeout) as s:
        s.sendall(b"%s %s HTTP/1.0\r\nHost: t\r\nContent-Length: %d\r\n"
                  b"\r\n" % (method.encode(), path.encode(), len(data)) + data)
        resp = read_to_close(s)
    return int(resp.split(b" ", 2)[1]) if resp else 0


def entry(srv, timeout=5):
    """The next access-log line, split into its fields."""
    lines = wait_for(lambda: srv.log.read_text().splitlines()
                     if srv.log.exists() else [],
                     ok=lambda lines: len(lines) > srv.seen,
                     timeout=timeout, what="an access log line")
    srv.seen += 1
    return lines[srv.seen - 1].split("|")


def test_ok_and_variables(server, prefix, test_modules):
    with peer(status_reply(201, "X-Tag: hello")) as p:
        srv = start(server, prefix, test_modules,
                    site("test_pass %s;" % p.address))
        assert get(srv, "/a?b=1") == 201
        f = entry(srv)
        assert f[0] == "201" and f[1] == p.address and f[2] == "201"
        assert f[7] == "hello"
        # response, connect and header times in seconds and milliseconds
        for t in f[3:6]:
            assert re.fullmatch(r"\d+\.\d{3}", t), t
        assert int(f[6]) == len(status_reply(201, "X-Tag: hello"))
        assert p.received[0].startswith(b"GET /a?b=1 HTTP/1.0\r\n")


def test_refused_peer_then_next_then_502(server, prefix, test_modules):
    refused = refused_addr()
    with peer() as ok:
        srv = start(server, prefix, test_modules,
                    site("test_pass g;", group("g", refused, ok.address),
                         group("bad", refused_addr(), refused_addr())) + """
        server { listen 127.0.0.1:%d; access_log log/up.log up;
                 location / { test_pass bad; } }""" % free_port(),
                    allowed=[r"connect\(\) failed"])
        assert get(srv) == 200
        f = entry(srv)
        assert f[1] == "%s, %s" % (refused, ok.address)
        assert f[2] == "502, 200"
        assert ok.connections == 1
    text = (prefix / "log" / "error.log").read_text()
    assert "connect() failed (111: Connection refused)" in text
    assert 'upstream: "test://%s"' % refused in text


def test_every_peer_refused_is_502(server, prefix, test_modules):
    a, b = refused_addr(), refused_addr()
    srv = start(server, prefix, test_modules,
                site("test_pass g;", group("g", a, b)))
    assert get(srv) == 502
    f = entry(srv)
    assert f[0] == "502" and f[1] == "%s, %s" % (a, b)
    assert f[2] == "502, 502"


def test_header_timeout_is_504(server, prefix, test_modules):
    with peer(Reply(hold=True)) as p:
        srv = start(server, prefix, test_modules,
                    site("test_pass %s; test_read_timeout 300ms;" % p.address))
        t0 = time.time()
        assert get(srv) == 504
        assert 0.25 < time.time() - t0 < 3
        f = entry(srv)
        assert f[2] == "504"
        assert f[3] != "-" and float(f[3]) >= 0.25
        assert f[5] == "-"
    assert "upstream timed out (110: Connection timed out) while reading " \
        "response header from upstream" in \
        (prefix / "log" / "error.log").read_text()


@pytest.mark.parametrize("partial, message", [
    (b"HTTP/1.0 200 OK\r\nX-Ta", "upstream prematurely closed connection"),
    (b"garbage\r\n\r\n", None),
])
def test_broken_header_is_502(server, prefix, test_modules, partial,
                              message):
    with peer(Reply(partial, cut=len(partial))) as p:
        srv = start(server, prefix, test_modules,
                    site("test_pass %s;" % p.address))
        assert get(srv) == 502
        assert entry(srv)[2] == "502"
    if message:
        assert message in (prefix / "log" / "error.log").read_text()


def test_too_big_header(server, prefix, test_modules):
    big = b"HTTP/1.0 200 OK\r\nX-Big: " + b"x" * 8000 + b"\r\n\r\n"
    with peer(big) as p, peer() as ok:
        srv = start(server, prefix, test_modules,
                    site("test_pass g; test_buffer_size 1k; "
                         "test_next_upstream invalid_header;",
                         group("g", p.address, ok.address)))
        assert get(srv) == 200
        assert entry(srv)[2] == "502, 200"
    assert "upstream sent too big header" in \
        (prefix / "log" / "error.log").read_text()


@pytest.mark.parametrize("mask, status, upstream_status, second", [
    ("error timeout", 503, "503", 0),
    ("error timeout http_503", 200, "503, 200", 1),
    ("http_503 off", 503, "503", 0),
])
def test_next_upstream_masks(server, prefix, test_modules, mask, status,
                             upstream_status, second):
    with peer(status_reply(503)) as bad, peer() as ok:
        srv = start(server, prefix, test_modules,
                    site("test_pass g; test_next_upstream %s;" % mask,
                         group("g", bad.address, ok.address)))
        assert get(srv) == status
        assert entry(srv)[2] == upstream_status
        assert ok.connections == second


def test_next_upstream_404_is_not_a_failure(server, prefix, test_modules):
    # max_fails=1: a failure would take the first peer out for 10s
    with peer(status_reply(404)) as nf, peer() as ok:
        srv = start(server, prefix, test_modules,
                    site("test_pass g; test_next_upstream http_404;",
                         group("g", nf.address + " max_fails=1", ok.address)))
        assert get(srv) == 200
        assert entry(srv)[2] == "404, 200"
        for _ in range(3):
            assert get(srv) == 200
        assert nf.connections == 2


def test_next_upstream_tries(server, prefix, test_modules):
    peers = [refused_addr() for _ in range(5)]
    srv = start(server, prefix, test_modules,
                site("test_pass g; test_next_upstream_tries 2;",
                     group("g", *peers)))
    assert get(srv) == 502
    assert entry(srv)[1] == ", ".join(peers[:2])


def test_next_upstream_timeout(server, prefix, test_modules):
    with peer(Reply(hold=True)) as a, peer(Reply(hold=True)) as b, peer(Reply(hold=True)) as c, \
            peer() as d:
        srv = start(server, prefix, test_modules,
                    site("test_pass g; test_read_timeout 300ms; "
                         "test_next_upstream_timeout 500ms;",
                         group("g", a.address, b.address, c.address, d.address)))
        assert get(srv) == 504
        # the second timeout ends past the limit: no third try
        assert entry(srv)[2] == "504, 504"
        assert d.connections == 0


@pytest.mark.parametrize("mask, status, retried", [
    ("error timeout", 504, 0),
    ("error timeout non_idempotent", 200, 1),
])
def test_post_is_not_retried(server, prefix, test_modules, mask, status,
                             retried):
    with peer(Reply(hold=True)) as slow, peer() as ok:
        srv = start(server, prefix, test_modules,
                    site("test_pass g; test_read_timeout 300ms; "
                         "test_next_upstream %s;" % mask,
                         group("g", slow.address, ok.address)))
        assert get(srv, method="POST", body=b"abc") == status
        assert ok.connections == retried
        assert slow.received[0].endswith(b"\r\n\r\nabc")
        if retried:
            # the request was rewound, body and all, for the second peer
            assert ok.received[0] == slow.received[0]
        # a GET is retried whatever the mask says of POST
        assert get(srv) == 200


# the first body bytes come with the head, or all after it
@pytest.mark.parametrize("first", [b"", b"he"])
def test_streamed_body_is_not_retried(server, prefix, test_modules, first):
    with peer(Reply(hold=True)) as slow, peer() as ok:
        srv = start(server, prefix, test_modules,
                    site("test_pass g; test_read_timeout 300ms; "
                         "test_request_buffering off;",
                         group("g", slow.address, ok.address)))
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        # the body comes after the exchange started, so it is streamed
        s.sendall(b"PUT / HTTP/1.0\r\nHost: t\r\nContent-Length: 5\r\n\r\n"
                  + first)
        time.sleep(0.1)
        s.sendall(b"hello"[len(first):])
        resp = s.recv(100)
        s.close()
        assert resp.split(b" ")[1] == b"504"
        assert ok.connections == 0
        assert slow.received[0].endswith(b"\r\n\r\nhello")


def test_max_fails_and_fail_timeout(server, prefix, test_modules):
    a = refused_addr()
    with peer() as ok:
        srv = start(server, prefix, test_modules,
                    site("test_pass g;", group(
                        "g", a + " max_fails=1 fail_timeout=1s", ok.address)))
        assert get(srv) == 200
        assert entry(srv)[1] == "%s, %s" % (a, ok.address)
        for _ in range(3):
            assert get(srv) == 200
            assert entry(srv)[1] == ok.address
        time.sleep(2.2)
        # back after its window: tried again (and failed again)
        seen = []
        for _ in range(4):
            assert get(srv) == 200
            seen.append(entry(srv)[1])
        assert "%s, %s" % (a, ok.address) in seen
    assert "upstream server temporarily disabled" in \
        (prefix / "log" / "error.log").read_text()


def test_max_conns(server, prefix, test_modules):
    import threading
    with peer(Reply(status_reply(200), delay=1.0)) as busy, peer() as other:
        srv = start(server, prefix, test_modules, site("test_pass g;", group(
            "g", busy.address + " weight=100 max_conns=1", other.address)))
        first = threading.Thread(target=get, args=(srv,))
        first.start()
        deadline = time.time() + 5
        while busy.connections == 0 and time.time() < deadline:
            time.sleep(0.01)
        # the heavy peer is held: the second request takes the other
        assert get(srv) == 200
        assert other.connections == 1
        first.join()
        assert busy.connections == 1


def test_backup_only_when_primaries_are_down(server, prefix, test_modules):
    a = refused_addr()
    with peer() as main, peer() as spare, peer() as spare2:
        srv = start(server, prefix, test_modules,
                    group("g", main.address, spare.address + " backup")
                    + group("h", a, spare2.address + " backup") + """
        server {
            listen LISTEN;
            access_log log/up.log up;
            location /g { test_pass g; }
            location /h { test_pass h; }
        }""")
        for _ in range(4):
            assert get(srv, "/g") == 200
        assert (main.connections, spare.connections) == (4, 0)
        srv.seen += 4
        assert get(srv, "/h") == 200
        assert entry(srv)[1] == "%s, %s" % (a, spare2.address)


def test_smooth_weights(server, prefix, test_modules):
    with peer() as a, peer() as b, peer() as c:
        srv = start(server, prefix, test_modules,
                    site("test_pass g;", group("g", a.address + " weight=5",
                                               b.address, c.address)))
        order = []
        for _ in range(7):
            assert get(srv) == 200
            order.append(entry(srv)[1])
        names = {a.address: "a", b.address: "b", c.address: "c"}
        assert "".join(names[x] for x in order) == "aabacaa"


def test_client_closing_early_is_499(server, prefix, test_modules):
    with peer(Reply(hold=True)) as p:
        srv = start(server, prefix, test_modules,
                    site("test_pass %s;" % p.address))
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(b"GET / HTTP/1.0\r\nHost: t\r\n\r\n")
        deadline = time.time() + 5
        while p.connections == 0 and time.time() < deadline:
            time.sleep(0.01)
        s.close()
        t0 = time.time()
        f = entry(srv)
        assert f[0] == "499"
        while p.closed_at[0] is None and time.time() < t0 + 5:
            time.sleep(0.01)
        assert p.closed_at[0] is not None, "backend connection left open"
    assert "client prematurely closed connection, so upstream connection " \
        "is closed too" in (prefix / "log" / "error.log").read_text()


def test_ignore_client_abort(server, prefix, test_modules):
    with peer(Reply(status_reply(200), delay=0.5)) as p:
        srv = start(server, prefix, test_modules,
                    site("test_pass %s; test_ignore_client_abort on;"
                         % p.address))
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(b"GET / HTTP/1.0\r\nHost: t\r\n\r\n")
        time.sleep(0.2)
        s.close()
        # the exchange runs to its end: the backend's status is logged
        assert entry(srv)[2] == "200"


def test_exchanges_separated_in_variables(server, prefix, test_modules):
    a, b = refused_addr(), refused_addr()
    with peer() as c:
        srv = start(server, prefix, test_modules,
                    group("g1", a, b) + group("g2", c.address) + """
        server {
            listen LISTEN;
            access_log log/up.log up;
            location / { test_pass g1; error_page 502 = /fallback; }
            location /fallback { test_pass g2; }
        }""")
        assert get(srv) == 200
        f = entry(srv)
        assert f[1] == "%s, %s : %s" % (a, b, c.address)
        assert f[2] == "502, 502 : 200"
        assert len(f[3].split(", ")) == 2 and " : " in f[3]


def check(prefix, test_modules, http):
    """-t over a configuration whose http block holds http (from line 5)."""
    conf = prefix / "halvo.conf"
    conf.write_text("load_module %s;\npid log/halvo.pid;\nevents { }\n"
                    "http {\n%s}\n" % (test_modules["hlv_test_upstream_module"],
                                       http))
    r = run("-p", str(prefix) + "/", "-e", str(prefix / "log" / "error.log"),
            "-c", str(conf), "-t")
    return r, conf


LOC = "server { listen 127.0.0.1:1; location / { %s } }\n"

# (http block, line of the message or 0 for none appended, message)
REFUSED = [
    ("upstream u { }\n", 5, "no servers are inside upstream"),
    ("upstream u { server 127.0.0.1:1 weight=0; }\n", 5,
     'invalid parameter "weight=0"'),
    ("upstream u { server 127.0.0.1:1 weight=x; }\n", 5,
     'invalid parameter "weight=x"'),
    ("upstream u { server 127.0.0.1:1 max_fails=-1; }\n", 5,
     'invalid parameter "max_fails=-1"'),
    ("upstream u { server 127.0.0.1:1 fail_timeout=zz; }\n", 5,
     'invalid parameter "fail_timeout=zz"'),
    ("upstream u { server 127.0.0.1:1 sideways; }\n", 5,
     'invalid parameter "sideways"'),
    ("upstream u { server 127.0.0.1:99999; }\n", 5,
     'invalid port in upstream "127.0.0.1:99999"'),
    ("upstream u { server 127.0.0.1:1; }\nupstream u { server 127.0.0.1:2; }"
     "\n", 6, 'duplicate upstream "u"'),
    ("upstream u { server 127.0.0.1:1; }\n" + LOC % "test_pass u:8080;", 6,
     'upstream "u" may not have port 8080'),
    (LOC % "test_pass u:8080;" + "upstream u { server 127.0.0.1:1; }\n", 0,
     'upstream "u" may not have port 8080 in {conf}:5'),
    (LOC % "test_pass 127.0.0.1:1; test_bind 300.1.1.1;", 5,
     'invalid address "300.1.1.1"'),
    (LOC % "test_pass 127.0.0.1:1; test_bind 127.0.0.1 opaque;", 5,
     'invalid parameter "opaque"'),
    (LOC % "test_pass 127.0.0.1:1; test_read_timeout 1s; "
     "test_read_timeout 2s;", 5, '"test_read_timeout" directive is duplicate'),
    (LOC % "test_pass 127.0.0.1:1; test_next_upstream error sometimes;", 5,
     'invalid value "sometimes"'),
    # the merge's cross-checks name the line that ends the block merged
    (LOC % "test_pass 127.0.0.1:1; test_buffers 1 4k;", 6,
     'there must be at least 2 "test_buffers"'),
    (LOC % "test_pass 127.0.0.1:1; test_buffers 2 4k; "
     "test_busy_buffers_size 8k;", 6,
     '"test_busy_buffers_size" must be less than the size of all '
     '"test_buffers" minus one buffer'),
]


@pytest.mark.parametrize("http, line, message", REFUSED)
def test_conf_refused(prefix, test_modules, http, line, message):
    r, conf = check(prefix, test_modules, http)
    assert r.returncode == 1, r.stderr
    message = message.replace("{conf}", str(conf))
    if line:
        message += " in %s:%d" % (conf, line)
    assert "halvo: [emerg] " + message in r.stderr.splitlines(), r.stderr


@pytest.mark.parametrize("http", [
    # the backup of a group whose balancer cannot use one loads, unused
    "upstream u { server 127.0.0.1:1 backup; server 127.0.0.1:2; }\n"
    + LOC % "test_pass u;",
    # a pass target naming a group before and after its block
    LOC % "test_pass u;" + "upstream u { server 127.0.0.1:1 down; "
    "server 127.0.0.1:2 max_conns=3 max_fails=0 fail_timeout=1m; }\n",
    LOC % "test_pass 127.0.0.1:1; test_send_lowat 1k; "
    "test_next_upstream error off; test_bind off;",
])
def test_conf_accepted(prefix, test_modules, http):
    r, conf = check(prefix, test_modules, http)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("word, target", [
    ("proxy", "http://127.0.0.1:1"), ("fastcgi", "127.0.0.1:1"),
    ("uwsgi", "127.0.0.1:1"), ("scgi", "127.0.0.1:1"),
])
@pytest.mark.parametrize("order, other", [
    ("{w}_cache z; {w}_store on;", "cache"),
    ("{w}_store on; {w}_cache z;", "store"),
])
def test_store_and_cache_refused_together(prefix, word, target, order,
                                          other):
    """Storing and caching in one location: refused, the message naming
    the other directive by its module's word, whichever comes first."""
    r = check_http(prefix, "%s_cache_path c keys_zone=z:1m;\n"
                   "server { listen 127.0.0.1:%d;\n"
                   "location / { %s_pass %s; %s } }\n"
                   % (word, free_port(), word, target,
                      order.format(w=word)), server=False)
    assert r.returncode == 1
    assert 'is incompatible with "%s_%s"' % (word, other) in \
        (prefix / "log" / "error.log").read_text() + r.stderr


def test_over_http2(server, prefix, test_modules):
    from halvo_test import http2
    refused = refused_addr()
    with peer(status_reply(202)) as p:
        srv = start(server, prefix, test_modules, site(
            "test_pass g;", group("g", refused, p.address)).replace(
                "listen LISTEN;", "listen LISTEN http2;"))
        r = http2(srv.port, "POST", "/h2", body=b"data")
        assert r.status == 202
        assert entry(srv)[2] == "502, 202"
        assert p.received[0].startswith(b"POST /h2 HTTP/1.0\r\n")
        assert p.received[0].endswith(b"\r\n\r\ndata")


@pytest.mark.parametrize("bind, source", [
    ("127.0.0.2", "127.0.0.2"),
    # evaluated per request; an empty value leaves the choice to the system
    ("$arg_from", "127.0.0.3"),
])
def test_bind(server, prefix, test_modules, bind, source):
    with peer() as p:
        srv = start(server, prefix, test_modules,
                    site("test_pass %s; test_bind %s;" % (p.address, bind)))
        assert get(srv, "/?from=127.0.0.3") == 200
        assert p.sources == [source]
        if bind.startswith("$"):
            assert get(srv, "/") == 200
            assert p.sources[1] == "127.0.0.1"
            # not an address: logged, and connected without one
            assert get(srv, "/?from=nowhere") == 200
            assert 'invalid local address "nowhere"' in \
                (prefix / "log" / "error.log").read_text()


def test_target_computed_per_request(server, prefix, test_modules):
    with peer(status_reply(201)) as in_group, \
            peer(status_reply(202)) as literal:
        srv = start(server, prefix, test_modules,
                    site("test_pass $arg_to;", group("g", in_group.address)))
        # a configured group's name takes its balancer
        assert get(srv, "/?to=g") == 201
        assert entry(srv)[1] == in_group.address
        # a literal address is connected to at once
        assert get(srv, "/?to=" + literal.address) == 202
        assert entry(srv)[1] == literal.address
        # a host with no port and no group of its name
        assert get(srv, "/?to=nohost") == 500
        # a host to resolve, without a resolver
        assert get(srv, "/?to=nohost:81") == 502
    text = (prefix / "log" / "error.log").read_text()
    assert 'no port in upstream "nohost"' in text
    assert "no resolver defined to resolve nohost" in text


def test_target_resolved_per_request(server, prefix, test_modules):
    import subprocess
    import sys
    from halvo_test import TOP
    dns_port = free_port()
    script = "%s/tests/unit/support/hlv_test_dns.py" % TOP
    dns = subprocess.Popen([sys.executable, script, str(dns_port),
                            str(prefix / "log" / "dns.log")])
    try:
        with peer(status_reply(203)) as p:
            time.sleep(0.3)
            srv = start(server, prefix, test_modules, site(
                "test_pass $arg_to; resolver 127.0.0.1:%d ipv6=off;"
                % dns_port))
            assert get(srv, "/?to=loopback.test:%d" % p.port) == 203
            assert entry(srv)[1] == "127.0.0.1:%d" % p.port
            assert get(srv, "/?to=nx.test:81") == 502
        assert "nx.test could not be resolved (3: Host not found)" in \
            (prefix / "log" / "error.log").read_text()
    finally:
        dns.kill()
        dns.wait()


def error_site(prefix, target, rules):
    """A location passing to target with rules, whose error pages are
    /err.txt ("sorry")."""
    (prefix / "html").mkdir(exist_ok=True)
    (prefix / "html" / "err.txt").write_text("sorry\n")
    return """
        server {
            listen LISTEN;
            access_log log/up.log up;
            location / {
                test_pass %s;
                %s
            }
            location = /err.txt { root html; }
        }""" % (target, rules)


@pytest.mark.parametrize("intercept, status", [("on", 299), ("off", 503)])
def test_intercept_errors(server, prefix, test_modules, intercept, status):
    with peer(status_reply(503)) as p:
        srv = start(server, prefix, test_modules, error_site(
            prefix, p.address, "test_intercept_errors %s; "
            "error_page 503 =299 /err.txt;" % intercept))
        assert get(srv) == status
        assert entry(srv)[2] == "503"


@pytest.mark.parametrize("target", ["literal", "variable"])
def test_target_inherited_into_limit_except(server, prefix, test_modules,
                                            target):
    with peer(status_reply(201)) as p, \
            peer(status_reply(202)) as inner:
        to = p.address if target == "literal" else "$arg_to"
        srv = start(server, prefix, test_modules, """
        server {
            listen LISTEN;
            access_log log/up.log up;
            location / {
                test_pass %s;
                limit_except GET { }
                location /own/ {
                    test_pass %s;
                    limit_except GET { }
                }
                location /none/ { }
            }
        }""" % (to, inner.address))
        query = "?to=" + p.address
        # the methods limit_except leaves out take the location's target
        for method in ("GET", "POST", "DELETE"):
            assert get(srv, "/a" + query, method=method) == 201, method
            assert p.received[-1].startswith(method.encode() + b" /a")
        # a nested location keeps its own target, in its block too
        assert get(srv, "/own/x", method="PUT") == 202
        # a named location inherits no target: the files answer
        assert get(srv, "/none/x" + query) == 404
        assert p.connections == 3


def test_intercepted_401_keeps_the_challenges(server, prefix, test_modules):
    from halvo_test import http1
    reply = status_reply(401, 'WWW-Authenticate: Basic realm="a"',
                         "X-Other: 1", "WWW-Authenticate: Bearer")
    with peer(reply) as p:
        srv = start(server, prefix, test_modules, error_site(
            prefix, p.address,
            "test_intercept_errors on; error_page 401 /err.txt;"))
        r = http1(srv.port, "GET", "/")
        assert r.status == 401
        assert r.body == b"sorry\n"
        assert [v for n, v in r.headers if n.lower() == "www-authenticate"] \
            == ['Basic realm="a"', "Bearer"]
        # only the challenges: the backend's other lines stay behind
        assert "x-other" not in [n.lower() for n, _ in r.headers]
