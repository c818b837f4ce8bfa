"""The shared upstream zone: four workers see one failure count and one
count of connections against max_conns, a reload starts the counters
again in a new zone, and the directive's refusals."""

import os
import signal
import threading

import pytest

from halvo_test import wait_for, workers
from halvo_test.balancers import AccessLog, ask, group
from halvo_test.server import check_conf
from halvo_test.scripted import Reply, peer, refused_addr, status_reply
from halvo_test.web import start_http

FORMAT = "log_format z '$pid|$upstream_addr|$status';"


def start_group(server, prefix, test_modules, upstream, allowed=()):
    """Four workers passing every request to the group g that upstream
    defines; srv.log is the access log of their pids."""
    body = FORMAT + upstream + """
        server {
            listen LISTEN;
            access_log log/z.log z;
            location / { test_pass g; }
        }"""
    srv = start_http(server, prefix, body, workers=4,
                     main="load_module %s;"
                     % test_modules["hlv_test_upstream_module"],
                     allowed=allowed)
    srv.log = AccessLog(prefix / "log" / "z.log")
    workers(srv.master_pid(), 4)
    return srv


def start(server, prefix, test_modules, zone):
    ok = peer()
    dead = refused_addr()
    srv = start_group(server, prefix, test_modules,
                      group("g", zone, dead + " max_fails=1 fail_timeout=60s",
                            ok.address),
                      allowed=[r"connect\(\) failed"])
    srv.ok, srv.dead = ok, dead
    return srv


def spread(srv, rounds=10):
    """Requests in bursts of eight at once, so that several workers take
    them, after single ones until one has met the dead peer (two at once
    could both find it before either has failed): each worker's pid and
    how many times it asked the dead peer."""
    pids = {}
    for _ in range(20):
        assert ask(srv.port) == 200
        pid, addrs, status = srv.log.take(1)[0]
        pids[pid] = pids.get(pid, 0) + addrs.startswith(srv.dead)
        if sum(pids.values()):
            break
    for _ in range(rounds):
        ts = [threading.Thread(target=ask, args=(srv.port,))
              for _ in range(8)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        for pid, addrs, status in srv.log.take(8):
            assert status == "200"
            pids[pid] = pids.get(pid, 0) + addrs.startswith(srv.dead)
    return pids


@pytest.mark.parametrize("zone, shared", [("zone peers 64k;", True),
                                          ("", False)])
def test_one_failure_seen_by_every_worker(server, prefix, test_modules,
                                          zone, shared):
    srv = start(server, prefix, test_modules, zone)
    try:
        pids = spread(srv)
        assert len(pids) >= 2, "the bursts reached one worker only"
        if shared:
            # the first failure took it out for every worker
            assert sum(pids.values()) == 1, pids
        else:
            # each worker found out for itself
            assert all(n >= 1 for n in pids.values()), pids
    finally:
        srv.ok.stop()


@pytest.mark.parametrize("balancer", [
    "least_conn;", "random;", "random two;", "hash $remote_port;",
    "hash $remote_port consistent;", "ip_hash;"])
def test_every_balancer_in_a_zone(server, prefix, test_modules, balancer):
    srv = start(server, prefix, test_modules, "zone peers 64k; " + balancer)
    try:
        # the keyed ones may never come to the dead peer; none twice
        assert sum(spread(srv, 6).values()) <= 1
    finally:
        srv.ok.stop()


def test_max_conns_shared_by_workers(server, prefix, test_modules):
    """max_conns counts the connections of every worker when the group
    is in a zone: a burst spread over four workers opens no more to the
    heavy, slow peer than its limit, the rest going to the other."""
    with peer(Reply(status_reply(200), delay=2.0)) as busy, \
            peer() as other:
        srv = start_group(server, prefix, test_modules, group(
            "g", "zone peers 64k;", busy.address + " weight=100 max_conns=2",
            other.address))
        statuses = []
        ts = [threading.Thread(target=lambda: statuses.append(ask(srv.port)))
              for _ in range(12)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        assert statuses == [200] * 12
        pids = {pid for pid, _, _ in srv.log.take(12)}
        assert len(pids) >= 2, "the burst reached one worker only"
        assert busy.connections == 2
        assert other.connections == 10


def test_reload_makes_a_new_zone(server, prefix, test_modules):
    srv = start(server, prefix, test_modules, "zone peers 64k;")
    try:
        assert sum(spread(srv, 3).values()) == 1
        old = set(workers(srv.master_pid(), 4))
        os.kill(srv.master_pid(), signal.SIGHUP)
        wait_for(lambda: set(workers(srv.master_pid())),
                 ok=lambda w: len(w) == 4 and not (w & old),
                 what="four new workers")
        # the counters start again: the dead peer is tried once more
        assert sum(spread(srv, 3).values()) == 1
    finally:
        srv.ok.stop()


def conf(http):
    return "pid log/halvo.pid; events {}\nhttp { %s }\n" % http


@pytest.mark.parametrize("http, message", [
    ("upstream u { zone z 28k; server 127.0.0.1:1; }",
     'zone "z" is too small'),
    ("upstream u { zone z lots; server 127.0.0.1:1; }",
     'invalid zone size "lots"'),
    ('upstream u { zone "" 64k; server 127.0.0.1:1; }',
     'invalid zone name ""'),
    ("upstream u { zone z; server 127.0.0.1:1; }",
     '"zone" zone "z" is unknown'),
    ("upstream u { zone z 64k; server 127.0.0.1:1; }"
     "upstream v { zone z 128k; server 127.0.0.1:2; }",
     'the size 131072 of shared memory zone "z" conflicts with already '
     'declared size 65536'),
])
def test_conf_refused(prefix, http, message):
    r = check_conf(prefix, conf(http))
    assert r.returncode == 1, r.stderr
    assert "[emerg] " + message in r.stderr, r.stderr


@pytest.mark.parametrize("http", [
    # eight pages
    "upstream u { zone z 32k; server 127.0.0.1:1; }",
    # one size for both groups, given by either
    "upstream u { zone z; server 127.0.0.1:1; }"
    "upstream v { zone z 64k; server 127.0.0.1:2 backup; "
    "server 127.0.0.1:3; }",
    "upstream u { zone z 64k; least_conn; server 127.0.0.1:1; "
    "server 127.0.0.1:2 backup; }"
    "upstream v { random two; zone z; server 127.0.0.1:2; "
    "server 127.0.0.1:3; }"
    "upstream w { hash $uri consistent; zone z; server 127.0.0.1:4; }",
])
def test_conf_accepted(prefix, http):
    r = check_conf(prefix, conf(http))
    assert r.returncode == 0, r.stderr
