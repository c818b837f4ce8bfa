"""The balancers of backend groups, through the test protocol module and
loopback backends: hash and consistent hash against oracles of their
formulas over 1000 keys, ip_hash over client addresses, least_conn with
slow backends, random with two choices, the failure interplay, and the
directives' refusals."""

import threading
import time

import pytest

from halvo_test.balancers import (AccessLog, ask, chash_owner, chash_ring,
                                  group, hash_owner, ip_hash_owner)
from halvo_test.server import check_conf, free_port
from halvo_test.scripted import peer, refused_addr
from halvo_test.web import start_http

FORMAT = "log_format bal '$arg_k|$upstream_addr|$status';"


def start(server, prefix, test_modules, body, workers=1, allowed=(),
          port=None):
    srv = start_http(server, prefix, FORMAT + "\n" + body, workers=workers,
                     main="load_module %s;"
                     % test_modules["hlv_test_upstream_module"],
                     allowed=allowed, port=port)
    srv.log = AccessLog(prefix / "log" / "bal.log")
    return srv


def site(*locations, listen="listen LISTEN;"):
    return """
        server {
            %s
            access_log log/bal.log bal;
            %s
        }""" % (listen, "\n".join("location %s { test_pass %s; }" % l
                                  for l in locations))


def served(srv, path, keys):
    """The peer that served each key, requested as path?k=key."""
    for k in keys:
        assert srv_ask(srv, "%s?k=%s" % (path, k)) == 200
    return {f[0]: f[1] for f in srv.log.take(len(keys))}


def srv_ask(srv, path, source="127.0.0.1"):
    return ask(srv.port, path, source)


KEYS = ["key%d" % i for i in range(1000)]


@pytest.fixture
def four():
    peers = [peer() for _ in range(4)]
    yield peers
    for p in peers:
        p.stop()


def test_consistent_hash_against_the_ring(server, prefix, test_modules,
                                          four):
    a, b, c, d = four
    full = [(a.address, 1), (b.address, 2), (c.address, 1), (d.address, 1)]
    less = [s for s in full if s[0] != c.address]
    lines = lambda ss: ["%s weight=%d" % s for s in ss]
    srv = start(server, prefix, test_modules,
                group("full", "hash $arg_k consistent;", *lines(full))
                + group("less", "hash $arg_k consistent;", *lines(less))
                + site(("/full", "full"), ("/less", "less")))
    ring, ring_less = chash_ring(full), chash_ring(less)
    got = served(srv, "/full", KEYS)
    assert got == {k: chash_owner(ring, k) for k in KEYS}
    # every peer has its share, the one of weight 2 about twice as much
    counts = {p.address: list(got.values()).count(p.address) for p in four}
    assert all(n > 100 for n in counts.values()), counts
    assert counts[b.address] > 1.4 * counts[a.address], counts
    got_less = served(srv, "/less", KEYS)
    assert got_less == {k: chash_owner(ring_less, k) for k in KEYS}
    # without c only c's keys moved
    moved = [k for k in KEYS if got[k] != got_less[k]]
    assert moved and all(got[k] == c.address for k in moved)
    assert len(moved) == counts[c.address]


def test_plain_hash_against_the_weights(server, prefix, test_modules, four):
    a, b, c, _ = four
    servers = [(a.address, 1), (b.address, 3), (c.address, 1)]
    srv = start(server, prefix, test_modules,
                group("g", "hash $arg_k;",
                      *["%s weight=%d" % s for s in servers])
                + site(("/", "g")))
    got = served(srv, "/", KEYS)
    assert got == {k: hash_owner(servers, k) for k in KEYS}


def test_empty_key_is_round_robin(server, prefix, test_modules, four):
    a, b, _, _ = four
    srv = start(server, prefix, test_modules,
                group("g", "hash $arg_k consistent;", a.address, b.address)
                + site(("/", "g")))
    for _ in range(4):
        assert srv_ask(srv, "/") == 200
    assert [f[1] for f in srv.log.take(4)] == [a.address, b.address] * 2


def test_failed_peer_keys_move_and_come_back(server, prefix, test_modules,
                                             four):
    a, b, _, _ = four
    gone = peer()
    port = gone.port
    gone.stop()
    dead = "127.0.0.1:%d" % port
    servers = [(a.address, 1), (b.address, 1), (dead, 1)]
    srv = start(server, prefix, test_modules,
                group("g", "hash $arg_k consistent;", a.address, b.address,
                      dead + " max_fails=1 fail_timeout=1s")
                + site(("/", "g")), allowed=[r"connect\(\) failed"])
    ring = chash_ring(servers)
    mine = [k for k in KEYS[:200] if chash_owner(ring, k) == dead]
    alive = lambda text: text != dead
    assert len(mine) > 20
    # the first one fails over in its own request, to the next point's
    assert srv_ask(srv, "/?k=" + mine[0]) == 200
    f = srv.log.take()[0]
    assert f[1] == "%s, %s" % (dead, chash_owner(ring, mine[0], alive))
    # then, within the window, the dead peer's keys go straight on
    got = served(srv, "/", mine[1:])
    assert got == {k: chash_owner(ring, k, alive) for k in mine[1:]}
    others = [k for k in KEYS[:200] if k not in mine]
    assert served(srv, "/", others) == {k: chash_owner(ring, k)
                                        for k in others}
    back = peer(port=port)
    try:
        # past the window, counted in whole seconds
        time.sleep(2.2)
        got = served(srv, "/", mine)
        assert got == {k: dead for k in mine}
        assert back.connections == len(mine)
    finally:
        back.stop()


@pytest.mark.parametrize("http, message", [
    ("upstream u { hash $arg_k; server 127.0.0.1:1 backup; }",
     'balancing method does not support parameter "backup"'),
    ("upstream u { hash $arg_k consistent; server 127.0.0.1:1 backup; }",
     'balancing method does not support parameter "backup"'),
    ("upstream u { hash $arg_k sometimes; server 127.0.0.1:1; }",
     'invalid parameter "sometimes"'),
    ("upstream u { ip_hash; server 127.0.0.1:1 backup; }",
     'balancing method does not support parameter "backup"'),
    ("upstream u { random; server 127.0.0.1:1 backup; }",
     'balancing method does not support parameter "backup"'),
    ("upstream u { random least_conn; server 127.0.0.1:1; }",
     'invalid parameter "least_conn"'),
    ("upstream u { random two most_conn; server 127.0.0.1:1; }",
     'invalid parameter "most_conn"'),
    ("upstream u { hash; server 127.0.0.1:1; }",
     'invalid number of arguments in "hash" directive'),
    ("upstream u { ip_hash x; server 127.0.0.1:1; }",
     'invalid number of arguments in "ip_hash" directive'),
    ("upstream u { least_conn x; server 127.0.0.1:1; }",
     'invalid number of arguments in "least_conn" directive'),
    # a ring of 160 points per unit of weight stays small
    ("upstream u { hash $arg_k consistent; server 127.0.0.1:1 weight=9000; "
     "server 127.0.0.1:2 weight=1001; }",
     'the weights of upstream "u" add up to more than 10000, too much for '
     'its balancing method in '),
    # weights whose sum would wrap to 0, a division by zero per request
    ("upstream u { ip_hash; server 127.0.0.1:1 weight=9223372036854775807; "
     "server 127.0.0.1:2 weight=9223372036854775807; "
     "server 127.0.0.1:3 weight=2; }",
     'the weights of upstream "u" add up to more than 2147483647'),
    ("upstream u { random; server 127.0.0.1:1 weight=2147483648; }",
     'the weights of upstream "u" add up to more than 2147483647'),
])
def test_conf_refused(prefix, http, message):
    r = check_conf(prefix, "pid log/halvo.pid; events {}\nhttp { %s }\n"
                   % http)
    assert r.returncode == 1, r.stderr
    assert "[emerg] " + message in r.stderr, r.stderr


@pytest.mark.parametrize("http, warned", [
    # a backup before the balancer that cannot use one loads, unused
    ("upstream u { server 127.0.0.1:1 backup; server 127.0.0.1:2; ip_hash; }",
     False),
    ("upstream u { server 127.0.0.1:1 backup; server 127.0.0.1:2; "
     "least_conn; }", False),
    ("upstream u { least_conn; server 127.0.0.1:1; "
     "server 127.0.0.1:2 backup; }", False),
    ("upstream u { random two least_conn; server 127.0.0.1:1 weight=2 "
     "max_conns=3 max_fails=2 fail_timeout=3s; server 127.0.0.1:2 down; }",
     False),
    ("upstream u { random two; server 127.0.0.1:1; }", False),
    ("upstream u { hash $arg_k consistent; server 127.0.0.1:1 weight=9000; "
     "server 127.0.0.1:2 weight=1000; }", False),
    ("upstream u { ip_hash; hash $uri consistent; server 127.0.0.1:1; }",
     True),
])
def test_conf_accepted(prefix, http, warned):
    r = check_conf(prefix, "pid log/halvo.pid; events {}\nhttp { %s }\n"
                   % http)
    assert r.returncode == 0, r.stderr
    assert ("[warn] load balancing method redefined" in r.stderr) == warned


def test_ip_hash_by_client_network(server, prefix, test_modules, four):
    servers = [(four[0].address, 1), (four[1].address, 2), (four[2].address, 1),
               (four[3].address, 1)]
    port = free_port()
    srv = start(server, prefix, test_modules,
                group("g", "ip_hash;",
                      *["%s weight=%d" % s for s in servers])
                + site(("/", "g"),
                       listen="listen LISTEN; listen [::1]:%d;" % port),
                port=port)
    sources = ["127.%d.%d.1" % (i, i * 3 % 256) for i in range(1, 40)]
    for s in sources:
        assert srv_ask(srv, "/", source=s) == 200
    got = [f[1] for f in srv.log.take(len(sources))]
    assert got == [ip_hash_owner(servers, s) for s in sources]
    assert len(set(got)) == 4
    # one /24 is one server
    same = ["127.9.9.%d" % i for i in (1, 2, 100, 254)]
    for s in same:
        assert srv_ask(srv, "/", source=s) == 200
    assert {f[1] for f in srv.log.take(len(same))} == \
        {ip_hash_owner(servers, "127.9.9.0")}
    # IPv6 by the whole address
    for _ in range(3):
        assert srv_ask(srv, "/", source="::1") == 200
    assert {f[1] for f in srv.log.take(3)} == {ip_hash_owner(servers, "::1")}


def held(srv, path="/"):
    """A request left running in a thread, and a way to wait for it."""
    t = threading.Thread(target=srv_ask, args=(srv, path))
    t.start()
    return t


@pytest.mark.parametrize("balancer", ["least_conn;", "random two least_conn;",
                                      "random two;"])
def test_busy_peer_is_avoided(server, prefix, test_modules, balancer):
    with peer(delay=1.5) as slow, peer() as fast:
        srv = start(server, prefix, test_modules,
                    group("g", balancer, slow.address, fast.address)
                    + site(("/", "g")))
        # the slow peer holds one attempt of the group
        ts = []
        while slow.connections == 0:
            ts.append(held(srv))
            deadline = time.time() + 5
            while slow.connections + fast.connections < len(ts):
                assert time.time() < deadline
                time.sleep(0.01)
        for _ in range(8):
            assert srv_ask(srv, "/") == 200
        assert slow.connections == 1
        assert fast.connections == len(ts) - 1 + 8
        for t in ts:
            t.join()
        # free again: the slow one is taken again
        for _ in range(12):
            assert srv_ask(srv, "/") == 200
        assert slow.connections > 1


def test_least_conn_backup(server, prefix, test_modules):
    with peer() as spare:
        dead = refused_addr()
        srv = start(server, prefix, test_modules,
                    group("g", "least_conn;", dead, spare.address + " backup")
                    + site(("/", "g")), allowed=[r"connect\(\) failed"])
        assert srv_ask(srv, "/") == 200
        assert srv.log.take()[0][1] == "%s, %s" % (dead, spare.address)
        for _ in range(3):
            assert srv_ask(srv, "/") == 200
        # within the dead one's window only the backup is asked
        assert [f[1] for f in srv.log.take(3)] == [spare.address] * 3
