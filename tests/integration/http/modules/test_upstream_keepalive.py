"""The keep-alive connection cache: idle backend connections reused
(counted by a real memcached), the per-connection request limit, eviction
when the slots run out, a server closing an idle connection, connections
never handed from one protocol module to another, and the directive's
checks."""

import socket
import threading

import pytest

from halvo_test import memcached as mc
from halvo_test.scripted import Reply, Scripted, http_request
from halvo_test.web import check_http, get, start_http


def mc_stats(port):
    """memcached's counters, over a connection of their own."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"stats\r\n")
        data = b""
        while not data.endswith(b"END\r\n"):
            data += s.recv(65536)
    stats = {}
    for line in data.decode().splitlines():
        words = line.split()
        if len(words) == 3 and words[0] == "STAT":
            stats[words[1]] = words[2]
    return stats


def fill(port, key, value):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(mc.store(key, value))
        assert s.recv(100) == b"STORED\r\n"


def mc_site(group_lines):
    return """
        upstream mc {
            server MC;
            %s
        }
        server {
            listen LISTEN;
            location / {
                set $memcached_key $uri;
                memcached_pass mc;
            }
        }
    """ % group_lines


@pytest.mark.parametrize("lines,opened", [
    ("", 5),                                    # no cache: one each
    ("keepalive 2;", 1),
    ("keepalive 2; keepalive_requests 2;", 3),  # closed after the 2nd use
    ("keepalive 2; ip_hash;", 5),               # the balancer replaced it
    ("ip_hash; keepalive 2;", 1),               # it wraps the balancer
])
def test_memcached_connections_reused(server, prefix, memcached_server,
                                      lines, opened):
    port = memcached_server.port
    fill(port, "/k", b"value")
    srv = start_http(server, prefix, mc_site(lines), MC=memcached_server.address)

    before = int(mc_stats(port)["total_connections"])
    for _ in range(5):
        r = get(srv.port, "/k")
        assert (r.status, r.body) == (200, b"value")
    # each stats call opens one connection of its own
    after = int(mc_stats(port)["total_connections"]) - 1

    assert after - before == opened
    redefined = "load balancing method redefined" in srv.log_text()
    assert redefined == (lines == "keepalive 2; ip_hash;")


def mc_or_http(data):
    """A memcached "get" line or a whole HTTP/1 request."""
    return mc.complete(data) if data.startswith(b"get ") else \
        http_request(data)


HIT = mc.hit("/k", b"cached")


def test_connection_not_shared_across_modules(server, prefix, test_modules):
    # the test module's request must not land on memcached's connection
    with Scripted([HIT, b"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nhttp",
                   HIT], until=mc_or_http) as b:
        srv = start_http(server, prefix, """
            upstream both { server B; keepalive 4; }
            server {
                listen LISTEN;
                location /k { set $memcached_key $uri; memcached_pass both; }
                location /t { test_pass both; }
            }
        """, main="load_module %s;" % test_modules["hlv_test_upstream_module"],
            B=b.address)

        assert get(srv.port, "/k").body == b"cached"
        assert get(srv.port, "/t").body == b"http"
        assert get(srv.port, "/k").body == b"cached"

        assert b.connections == 2
        assert b.received[0] == mc.get("/k") * 2
        assert b.received[1].startswith(b"GET /t HTTP/1.0\r\n")


def test_idle_connection_closed_by_server(server, prefix):
    # the server ends each connection after one answer: the parked one is
    # noticed and dropped, and the next request opens a new one unharmed
    with Scripted([HIT, HIT], until=mc.complete, close_after=1) as b:
        srv = start_http(server, prefix, mc_site("keepalive 2;"), MC=b.address)

        assert get(srv.port, "/k").body == b"cached"
        b.wait_closed(1)
        assert get(srv.port, "/k").body == b"cached"

        assert b.connections == 2
        log = srv.log_text()
        assert "upstream" not in log or "prematurely" not in log
        assert "failed" not in log


@pytest.mark.parametrize("lines", ["keepalive_timeout 200ms;",
                                   "keepalive_time 1ms;"])
def test_idle_and_life_limits(server, prefix, lines):
    # idle past the timeout: closed by halvo while parked; older than its
    # life: closed when its request ends instead of being parked
    late = Reply(HIT, delay=0.05)
    with Scripted([late, late], until=mc.complete) as b:
        srv = start_http(server, prefix, mc_site("keepalive 2; " + lines),
                         MC=b.address)

        assert get(srv.port, "/k").body == b"cached"
        b.wait_closed(1, timeout=3)
        assert get(srv.port, "/k").body == b"cached"
        assert b.connections == 2


def test_one_slot_evicts_older(server, prefix):
    # two requests at once take two connections; with one slot the second
    # to finish pushes the first out
    slow = Reply(HIT, delay=0.3)
    with Scripted([slow, slow, HIT], until=mc.complete) as b:
        srv = start_http(server, prefix, mc_site("keepalive 1;"), MC=b.address)

        results = []
        threads = [threading.Thread(
                       target=lambda: results.append(get(srv.port, "/k")))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [r.status for r in results] == [200, 200]
        assert b.connections == 2

        b.wait_closed(1)
        assert b.open == 1

        assert get(srv.port, "/k").body == b"cached"
        assert b.connections == 2


@pytest.mark.parametrize("lines,message", [
    ("keepalive 0;", 'invalid value "0" in "keepalive" directive'),
    ("keepalive many;", 'invalid value "many" in "keepalive" directive'),
    ("keepalive 2; keepalive 3;", '"keepalive" directive is duplicate'),
])
def test_directive_checks(prefix, lines, message):
    r = check_http(prefix, "upstream u { server 127.0.0.1:1; %s }" % lines)
    assert r.returncode != 0
    assert message in r.stderr


class OneAnswerEach:
    """A backend that answers the first request of each connection and
    closes the connection when a second one comes on it, as one whose
    idle timeout ends just as the request arrives."""

    def __init__(self, tag):
        self.tag, self.buf, self.answered = tag, b"", False

    def __call__(self):
        return OneAnswerEach(self.tag)

    def feed(self, data):
        self.buf += data
        if http_request(self.buf) is None:
            return b""
        if self.answered:
            return None
        self.answered = True
        return (b"HTTP/1.1 200 OK\r\nX-Tag: %s\r\nContent-Length: 2\r\n\r\nok"
                % self.tag)


def test_reused_connection_closed_is_no_fail(server, prefix):
    """A kept-alive connection that the server closes on reuse is retried
    elsewhere, and counts as no fail of its server: with max_fails=1 the
    server still takes its share of the next requests."""
    always = b"HTTP/1.1 200 OK\r\nX-Tag: b\r\nContent-Length: 2\r\n\r\nok"
    with Scripted(session=OneAnswerEach(b"a")) as a, \
            Scripted([always], repeat=True) as b:
        srv = start_http(server, prefix, """
            upstream g { server A; server B; keepalive 4; }
            server {
                listen LISTEN;
                location / {
                    proxy_http_version 1.1;
                    proxy_set_header Connection "";
                    proxy_pass http://g;
                }
            }""", A=a.address, B=b.address)
        tags = []
        for _ in range(12):
            r = get(srv.port, "/")
            assert (r.status, r.body) == (200, b"ok")
            tags.append(r.header("X-Tag"))
        # every parked connection to A was refused on reuse, yet A answered
        # on new ones all along
        assert tags.count("a") >= 3, tags
        assert a.connections >= 3
        assert "temporarily disabled" not in srv.log_text()
        assert "no live upstreams" not in srv.log_text()
