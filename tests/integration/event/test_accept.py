"""Accepting end to end: several workers, the accept mutex, multi_accept,
per-worker sockets with reuseport, and running out of descriptors."""

import socket

import pytest

from halvo_test import echo, echo_on, free_port, wait_for, wait_log, workers
from halvo_test.modules import echo_conf


def start(server, test_modules, listen, workers_n, events, body=""):
    port = free_port()
    conf = echo_conf(test_modules, port, body, workers_n, events, listen)
    srv = server(conf, allowed=[r"accept4\(\) failed \(24: Too many open files\)"])
    srv.port = port
    srv.start()
    return srv


def connected_sockets(pid):
    """Established TCP sockets a process holds, from /proc."""
    inodes = set()
    try:
        import os
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return 0
    n = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[3] == "01" and parts[9] in inodes:     # ESTABLISHED
                n += 1
    return n


def listening_on(port):
    """Number of sockets listening on 127.0.0.1:port."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        return sum(1 for line in f.readlines()[1:]
                   if line.split()[1] == want and line.split()[3] == "0A")


def open_clients(port, n):
    clients = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        clients.append(s)
    return clients


@pytest.mark.parametrize("events", [
    "worker_connections 64; accept_mutex on; multi_accept on;",
    "worker_connections 64; accept_mutex off; multi_accept on;",
    "worker_connections 64; accept_mutex on; accept_mutex_delay 50ms;",
])
def test_several_workers_serve_concurrent_clients(server, test_modules, events):
    srv = start(server, test_modules, "", 3, events)
    ws = workers(srv.master_pid(), 3)

    clients = open_clients(srv.port, 30)
    try:
        for i, s in enumerate(clients):
            assert echo_on(s, b"client %d" % i) == b"client %d" % i
        # every connection is held by one worker, none twice, none lost
        counts = wait_for(lambda: [connected_sockets(w) for w in ws],
                          ok=lambda c: sum(c) == 30, what="30 connections")
        assert sum(counts) == 30
    finally:
        for s in clients:
            s.close()


def test_accept_mutex_spreads_more_than_one_worker_can_hold(server, test_modules):
    # a worker has 30 slots for clients: alone it would refuse some of 40;
    # short of slots, the worker that took the first ones leaves the rest
    srv = start(server, test_modules, "", 2,
                "worker_connections 32; accept_mutex on; accept_mutex_delay 20ms;")
    ws = workers(srv.master_pid(), 2)

    clients = []
    try:
        for i in range(40):
            clients.append(socket.create_connection(("127.0.0.1", srv.port),
                                                    timeout=5))
            assert echo_on(clients[i], b"client %d" % i) == b"client %d" % i
        counts = wait_for(lambda: [connected_sockets(w) for w in ws],
                          ok=lambda c: sum(c) == 40, what="40 connections")
        assert min(counts) > 0, counts
    finally:
        for s in clients:
            s.close()
    assert "worker_connections are not enough" not in srv.log_text()


def test_reuseport_gives_each_worker_its_own_socket(server, test_modules):
    srv = start(server, test_modules, " reuseport", 2,
                "worker_connections 64;")
    workers(srv.master_pid(), 2)

    assert listening_on(srv.port) == 2
    clients = open_clients(srv.port, 20)
    try:
        for i, s in enumerate(clients):
            assert echo_on(s, b"r%d" % i) == b"r%d" % i
    finally:
        for s in clients:
            s.close()


def test_out_of_descriptors_backs_off_and_recovers(server, test_modules):
    srv = start(server, test_modules, "", 1,
                "worker_connections 64; accept_mutex_delay 100ms;",
                body="worker_rlimit_nofile 12;")
    workers(srv.master_pid(), 1)

    clients = open_clients(srv.port, 16)
    try:
        wait_log(srv, r"\[crit\] .*accept4\(\) failed \(24: Too many open files\)")
        # the connections the worker did take are still served
        assert echo_on(clients[0], b"still here") == b"still here"
    finally:
        for s in clients:
            s.close()

    # with descriptors free again the listening event comes back
    assert wait_for(lambda: echo(srv.port, b"again"), ok=lambda g: g == b"again",
                    what="an echo after the back-off") == b"again"
    assert "worker_connections are not enough" not in srv.log_text()
