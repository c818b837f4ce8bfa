"""Master, workers, signals and the executable upgrade, on the real binary.

Connections go to the echo module built by the tests (modules/), whose
configured path also gives the cache manager and loader their jobs."""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from halvo_test import (BINARY, alive, children, echo, free_port,
                        log_lines, run, status, title, wait_for, wait_log,
                        wait_log_file, workers)
from halvo_test.modules import echo_conf

ROOT = os.geteuid() == 0
WORKER_USER = "nobody"


@pytest.fixture
def echo_server(server, test_modules):
    """Factory: echo_server(body="", allowed=(), workers=2) -> started server."""
    def make(body="", allowed=(), workers=2, start=True, extra=(), **kw):
        port = free_port()
        srv = server(echo_conf(test_modules, port, body, workers), allowed=allowed)
        srv.port = port
        if start:
            srv.start(*extra, **kw)
        return srv
    return make


def test_titles_user_and_pid_file(echo_server):
    srv = echo_server()
    master = srv.master_pid()

    assert srv.pid_path.read_text() == "%d\n" % master

    with open("/proc/%d/cmdline" % master, "rb") as f:
        shown = f.read().rstrip(b"\0").decode()
    assert shown == "halvo: master process %s -p %s/ -c %s -e %s" % (
        BINARY, srv.prefix, srv.conf_path, srv.error_log)

    ws = workers(master, 2)
    for pid in ws:
        assert title(pid) == "halvo: worker process"
        uid = int(status(pid, "Uid"))
        if ROOT:
            assert uid == pwd.getpwnam(WORKER_USER).pw_uid
            # no supplementary group of root's is kept
            assert "0" not in (status(pid, "Groups") or "").split()
        else:
            assert uid == os.geteuid()

    assert echo(srv.port) == b"ping"
    wait_log(srv, r"\[notice\] %d#0: start worker processes$" % master)


def test_daemonised_master_has_no_umask(echo_server):
    srv = echo_server()
    master = srv.master_pid()
    assert master != srv.proc.pid
    assert status(master, "Umask") == "0000"


@pytest.mark.skipif(not ROOT or shutil.which("unshare") is None,
                    reason="needs root and unshare")
def test_worker_whose_groups_cannot_be_set_is_not_respawned(echo_server):
    # root of a user namespace may not call setgroups(): initgroups fails
    srv = echo_server("user root root;", workers=1, start=False,
                      allowed=[r"initgroups\(", r"exited with fatal code 2"])
    srv.proc = subprocess.Popen(
        ["unshare", "--user", "--map-root-user", BINARY,
         "-p", str(srv.prefix) + "/", "-c", str(srv.conf_path),
         "-e", str(srv.error_log)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: srv.pid_path.exists() and srv.pid_path.read_text(),
             what="pid file")
    master = srv.master_pid()

    line = wait_log(srv, r"\[alert\] %d#0: worker process (\d+) exited with "
                         r"fatal code 2 and cannot be respawned$" % master)[0]
    pid = int(re.search(r"worker process (\d+)", line).group(1))
    assert log_lines(srv, r"\[emerg\] %d#0: initgroups\(root, 0\) failed "
                          r"\(1: Operation not permitted\)$" % pid)

    time.sleep(0.3)
    assert workers(master) == []
    assert alive(master)
    assert len(log_lines(srv, r"start worker process \d+$")) == 1


def test_killed_worker_is_respawned(echo_server):
    srv = echo_server(allowed=[r"exited on signal 9$"])
    master = srv.master_pid()
    before = workers(master, 2)

    os.kill(before[0], signal.SIGKILL)

    wait_log(srv, r"\[alert\] %d#0: worker process %d exited on signal 9$"
             % (master, before[0]))
    after = wait_for(lambda: workers(master),
                     ok=lambda w: len(w) == 2 and before[0] not in w,
                     what="respawn")
    assert before[1] in after
    new = [p for p in after if p not in before][0]
    wait_log(srv, r"\[notice\] %d#0: start worker process %d$" % (master, new))

    # the replacement serves, and the survivor learnt its channel
    for _ in range(4):
        assert echo(srv.port) == b"ping"


def test_respawns_leave_the_survivor_with_its_descriptors(echo_server):
    # each new worker's channel reaches the survivor, and each dead one's is
    # closed there: three respawns leave it with what it started with
    srv = echo_server(allowed=[r"exited on signal 9$"])
    master = srv.master_pid()
    ws = workers(master, 2)
    survivor, victim = ws
    fds = lambda: len(os.listdir("/proc/%d/fd" % survivor))
    start = fds()

    for _ in range(3):
        os.kill(victim, signal.SIGKILL)
        ws = wait_for(lambda: workers(master),
                      ok=lambda w: len(w) == 2 and victim not in w,
                      what="respawn")
        victim = [p for p in ws if p != survivor][0]
        assert echo(srv.port) == b"ping"

    wait_for(fds, ok=lambda n: n == start,
             what="%d descriptors in the survivor" % start)


def test_worker_failing_its_start_is_not_respawned(echo_server, prefix):
    if ROOT:
        # the worker user cannot enter a directory only root may
        locked = prefix / "locked"
        locked.mkdir()
        os.chmod(locked, 0o700)
    else:
        locked = prefix / "missing"

    srv = echo_server("working_directory %s;" % locked, workers=1,
                      allowed=[r"chdir\(", r"exited with fatal code 2"])
    master = srv.master_pid()

    line = wait_log(srv, r"\[alert\] %d#0: worker process (\d+) exited with "
                         r"fatal code 2 and cannot be respawned$" % master)[0]
    pid = int(re.search(r"worker process (\d+)", line).group(1))
    assert log_lines(srv, r"\[alert\] %d#0: chdir\(\"%s\"\) failed"
                     % (pid, re.escape(str(locked))))
    assert log_lines(srv, r"\[notice\] %d#0: worker process %d exited with "
                          r"code 2$" % (master, pid))

    time.sleep(0.3)
    assert workers(master) == []
    assert alive(master)
    assert len(log_lines(srv, r"start worker process \d+$")) == 1


@pytest.mark.parametrize("how", ["HUP", "-s reload"])
def test_reload_starts_new_generation_first(echo_server, how):
    srv = echo_server()
    master = srv.master_pid()
    old = workers(master, 2)

    if how == "HUP":
        os.kill(master, signal.SIGHUP)
    else:
        r = run("-p", str(srv.prefix) + "/", "-c", str(srv.conf_path),
                "-e", str(srv.error_log), "-s", "reload")
        assert r.returncode == 0, r.stderr

    new = wait_for(lambda: workers(master),
                   ok=lambda w: len(w) == 2 and not set(w) & set(old),
                   what="new generation")

    text = srv.log_text()
    starts = [text.index("start worker process %d\n" % p) for p in new]
    quits = [text.index("%d#0: gracefully shutting down" % p) for p in old]
    assert max(starts) < min(quits)
    assert text.index("%d#0: signal 1 (SIGHUP) received" % master) \
        < text.index("%d#0: reconfiguring" % master) < min(starts)
    for p in old:
        wait_log(srv, r"\[notice\] %d#0: worker process %d exited with code 0$"
                 % (master, p))
    assert echo(srv.port) == b"ping"


def test_broken_reload_keeps_the_running_generation(echo_server):
    srv = echo_server(allowed=[r"unknown directive"])
    master = srv.master_pid()
    old = workers(master, 2)

    good = srv.conf_path.read_text()
    srv.conf_path.write_text(good + "no_such_directive 1;\n")
    os.kill(master, signal.SIGHUP)

    wait_log(srv, r"\[emerg\] %d#0: unknown directive \"no_such_directive\" "
                  r"in %s:\d+$" % (master, re.escape(str(srv.conf_path))))
    time.sleep(0.3)
    assert workers(master) == old
    assert not log_lines(srv, "gracefully shutting down")
    assert echo(srv.port) == b"ping"

    # a good configuration afterwards loads as usual
    srv.conf_path.write_text(good)
    os.kill(master, signal.SIGHUP)
    wait_for(lambda: workers(master),
             ok=lambda w: len(w) == 2 and not set(w) & set(old),
             what="new generation")


@pytest.mark.parametrize("how", ["USR1", "-s reopen"])
def test_reopen_after_rename(echo_server, how):
    srv = echo_server()
    master = srv.master_pid()
    ws = workers(master, 2)

    rotated = srv.error_log.with_name("error.log.1")
    os.rename(srv.error_log, rotated)

    if how == "USR1":
        os.kill(master, signal.SIGUSR1)
    else:
        r = run("-p", str(srv.prefix) + "/", "-c", str(srv.conf_path),
                "-e", str(rotated), "-s", "reopen")
        assert r.returncode == 0, r.stderr

    # the notices go to the file being left, then the new file is used
    wait_log_file(rotated, r"\[notice\] %d#0: reopening logs$" % master)
    for p in ws:
        wait_log_file(rotated, r"\[notice\] %d#0: reopening logs$" % p)
    wait_for(srv.error_log.exists, what="a new error log")

    os.kill(master, signal.SIGUSR1)
    wait_log(srv, r"\[notice\] %d#0: reopening logs$" % master)
    for p in ws:
        wait_log(srv, r"\[notice\] %d#0: reopening logs$" % p)

    if ROOT:
        # the master gives the reopened file to the worker user
        assert os.stat(srv.error_log).st_uid == pwd.getpwnam(WORKER_USER).pw_uid


WRAPPER = """#!/bin/bash
# keeps what each new executable was given (env.0, env.1, ...), then
# becomes it under the same name
n=$(ls %(dir)s | wc -l)
tr '\\0' '\\n' < /proc/$$/environ > %(dir)s/env.$n
exec -a "$0" %(binary)s "$@"
"""


def wrapper(prefix):
    """A program path for argv[0] that records each start's environment."""
    envs = prefix / "envs"
    envs.mkdir()
    path = prefix / "halvo-wrapper"
    path.write_text(WRAPPER % {"dir": envs, "binary": BINARY})
    os.chmod(path, 0o755)
    return path, envs


def upgrade(srv, master):
    """USR2 to the master: the new master, once it runs its workers."""
    oldbin = srv.pid_path.with_name("halvo.pid.oldbin")
    os.kill(master, signal.SIGUSR2)
    wait_for(oldbin.exists, what="the pid file moved aside")
    def pid_file():
        try:
            return int(srv.pid_path.read_text().strip() or 0)
        except FileNotFoundError:
            return 0
    new = wait_for(pid_file, ok=lambda p: p and p != master,
                   what="the new pid file")
    assert oldbin.read_text() == "%d\n" % master
    assert int(status(new, "PPid")) == master
    workers(new, 2)
    return new


def test_upgrade_and_fall_back(echo_server, prefix):
    path, envs = wrapper(prefix)
    srv = echo_server(argv0=str(path), env={"PATH": os.environ["PATH"],
                                            "TZ": "UTC"})
    master = srv.master_pid()
    old = workers(master, 2)

    new = upgrade(srv, master)
    wait_log(srv, r"\[notice\] %d#0: start new binary process %d$"
             % (master, new))

    # the new executable got the listening socket and the filler
    env = (envs / "env.0").read_text().splitlines()
    halvo = [e for e in env if e.startswith("HALVO=")]
    assert len(halvo) == 1 and re.fullmatch(r"HALVO=(\d+;)+", halvo[0])
    assert "SPARE=" + "X" * 294 in env
    assert "TZ=UTC" in env
    assert title(new).startswith("halvo: master process " + str(path))

    # both generations serve the same socket
    assert echo(srv.port) == b"ping"

    # WINCH: the old master's workers leave and are not replaced
    os.kill(master, signal.SIGWINCH)
    wait_log(srv, r"%d#0: signal 28 \(SIGWINCH\) received from \d+, stop "
                  r"accepting connections$" % master)
    workers(master, 0)
    assert alive(master)
    assert echo(srv.port) == b"ping"

    # HUP: they come back, with the configuration they had
    os.kill(master, signal.SIGHUP)
    back = workers(master, 2)
    assert not set(back) & set(old)
    assert not log_lines(srv, r"%d#0: reconfiguring" % master)

    # without workers again, the new executable goes away: the old master
    # takes its pid file back and restarts its workers
    os.kill(master, signal.SIGWINCH)
    workers(master, 0)
    os.kill(new, signal.SIGQUIT)
    wait_for(lambda: not alive(new), what="the new master to exit")
    wait_for(lambda: srv.pid_path.exists()
             and srv.pid_path.read_text() == "%d\n" % master,
             what="the pid file back")
    assert not srv.pid_path.with_name("halvo.pid.oldbin").exists()
    workers(master, 2)
    assert echo(srv.port) == b"ping"

    # a second upgrade is possible once the first one is over
    new2 = upgrade(srv, master)
    assert new2 != new


def test_upgrade_and_finish(echo_server, prefix):
    path, envs = wrapper(prefix)
    srv = echo_server(argv0=str(path))
    master = srv.master_pid()
    new = upgrade(srv, master)
    new_workers = workers(new, 2)

    # a second USR2 while the new executable runs is refused by both
    os.kill(master, signal.SIGUSR2)
    os.kill(new, signal.SIGUSR2)
    wait_log(srv, r"\[crit\] %d#0: the changing binary signal is ignored"
             % master)
    wait_log(srv, r"\[crit\] %d#0: the changing binary signal is ignored"
             % new)
    srv.allowed.append(re.compile(r"the changing binary signal is ignored"))

    os.kill(master, signal.SIGQUIT)
    wait_for(lambda: not alive(master), what="the old master to exit")
    assert srv.pid_path.read_text() == "%d\n" % new
    assert not srv.pid_path.with_name("halvo.pid.oldbin").exists()
    assert workers(new) == new_workers
    assert echo(srv.port) == b"ping"

    # the old master is gone: the new one may itself be upgraded now
    newer = upgrade(srv, new)
    assert newer not in (master, new)


def test_upgrade_refused_in_the_foreground(echo_server):
    srv = echo_server("daemon off;",
                      allowed=[r"the changing binary signal is ignored"])
    master = srv.master_pid()
    assert master == srv.proc.pid
    workers(master, 2)

    os.kill(master, signal.SIGUSR2)
    wait_log(srv, r"\[notice\] %d#0: signal 12 \(SIGUSR2\) received from "
                  r"\d+, ignoring$" % master)
    wait_log(srv, r"\[crit\] %d#0: the changing binary signal is ignored: "
                  r"you should shutdown or terminate before either old or "
                  r"new binary's process$" % master)
    time.sleep(0.2)
    assert not srv.pid_path.with_name("halvo.pid.oldbin").exists()
    assert children(master, "master process") == []

    # WINCH changes nothing for a master in the foreground
    os.kill(master, signal.SIGWINCH)
    wait_log(srv, r"%d#0: signal 28 \(SIGWINCH\) received from \d+$" % master)
    time.sleep(0.2)
    assert len(workers(master)) == 2


def test_graceful_quit_waits_for_the_shutdown_timer(echo_server):
    srv = echo_server("worker_shutdown_timeout 400ms;", workers=1)
    master = srv.master_pid()
    (worker,) = workers(master, 1)

    c = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
    c.sendall(b"held")
    assert c.recv(10) == b"held"

    started = time.time()
    os.kill(master, signal.SIGQUIT)

    wait_log(srv, r"\[notice\] %d#0: gracefully shutting down$" % worker)
    wait_for(lambda: title(worker) == "halvo: worker process is shutting down",
             what="the shutting-down title")

    # no new connections, but the open one is still served
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", srv.port), timeout=1).close()
    assert alive(worker)
    c.sendall(b"more")
    assert c.recv(10) == b"more"

    # the timer closes it; then the worker and the master leave
    assert c.recv(10) == b""
    c.close()
    assert time.time() - started >= 0.35
    wait_for(lambda: not alive(master), what="the master to exit")
    assert not alive(worker)
    assert not srv.pid_path.exists()
    wait_log(srv, r"\[notice\] %d#0: exit$" % worker)
    wait_log(srv, r"\[notice\] %d#0: exit$" % master)


def test_fast_stop_escalates_to_kill(echo_server):
    srv = echo_server(workers=2, allowed=[r"exited on signal 9$"])
    master = srv.master_pid()
    ws = workers(master, 2)

    for p in ws:
        os.kill(p, signal.SIGSTOP)

    started = time.time()
    os.kill(master, signal.SIGTERM)
    wait_for(lambda: not alive(master), timeout=10, what="the master to exit")
    took = time.time() - started

    # terminate orders at 0, 150, 350, 750 and 1550 ms, SIGKILL at 3150 ms
    assert 2.9 < took < 6, took
    for p in ws:
        assert log_lines(srv, r"\[alert\] %d#0: worker process %d exited on "
                              r"signal 9$" % (master, p))
    assert not srv.pid_path.exists()


def test_fast_stop_of_running_workers(echo_server):
    srv = echo_server()
    master = srv.master_pid()
    ws = workers(master, 2)

    started = time.time()
    os.kill(master, signal.SIGTERM)
    wait_for(lambda: not alive(master), what="the master to exit")
    assert time.time() - started < 1.5
    for p in ws:
        assert log_lines(srv, r"\[notice\] %d#0: exiting$" % p)
        assert log_lines(srv, r"worker process %d exited with code 0$" % p)


def test_single_process(echo_server):
    srv = echo_server("master_process off; daemon off;")
    pid = srv.master_pid()
    assert pid == srv.proc.pid
    assert children(pid) == []
    assert echo(srv.port) == b"ping"

    c = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
    c.sendall(b"x")
    assert c.recv(1) == b"x"

    # a reload moves the listening socket to the new cycle's slots and
    # logs; the process keeps its connections.  Before, a new client was
    # refused and got the alert line on its own socket, whose number had
    # been the old error log's.
    for n in range(2):
        os.kill(pid, signal.SIGHUP)
        wait_log(srv, r"\[notice\] %d#0: reconfiguring$" % pid, count=n + 1)
        for i in range(3):
            assert echo(srv.port, b"after %d.%d" % (n, i)) \
                == b"after %d.%d" % (n, i)
        c.sendall(b"y")
        assert c.recv(1) == b"y"

    # an old cycle's slot, freed, is not handed out by the new cycle
    old = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
    old.sendall(b"o")
    assert old.recv(1) == b"o"
    os.kill(pid, signal.SIGHUP)
    wait_log(srv, r"\[notice\] %d#0: reconfiguring$" % pid, count=3)
    old.close()
    for i in range(3):
        assert echo(srv.port, b"then %d" % i) == b"then %d" % i

    os.kill(pid, signal.SIGUSR1)
    wait_log(srv, r"\[notice\] %d#0: reopening logs$" % pid)

    # QUIT is a fast exit here: an open connection does not hold it
    os.kill(pid, signal.SIGQUIT)
    assert srv.proc.wait(timeout=5) == 0
    assert c.recv(1) == b""
    c.close()
    assert not srv.pid_path.exists()
    wait_log(srv, r"\[notice\] %d#0: exit$" % pid)


def test_master_in_the_foreground(echo_server):
    srv = echo_server("daemon off;")
    master = srv.master_pid()
    assert master == srv.proc.pid
    workers(master, 2)
    assert echo(srv.port) == b"ping"

    os.kill(master, signal.SIGQUIT)
    assert srv.proc.wait(timeout=5) == 0
    assert not srv.pid_path.exists()


def test_cache_manager_and_loader(echo_server, prefix):
    cache = prefix / "cache"
    srv = echo_server("echo_cache %s %s/mark 100;" % (cache, cache),
                      workers=1)
    master = srv.master_pid()
    mark = cache / "mark"

    (manager,) = wait_for(lambda: children(master, "cache manager process"),
                          what="the cache manager")
    (loader,) = wait_for(lambda: children(master, "cache loader process"),
                         what="the cache loader")
    if ROOT:
        assert int(status(manager, "Uid")) == pwd.getpwnam(WORKER_USER).pw_uid

    # the manager runs at once, then again after each delay it asked for
    wait_for(lambda: mark.exists() and mark.read_text().count(
        "manager %d\n" % manager) >= 3, what="three manager runs")
    # the loader waits a minute before its single run
    assert "loader" not in mark.read_text()

    # a reload replaces both with the new configuration's
    os.kill(master, signal.SIGHUP)
    wait_for(lambda: not alive(manager) and not alive(loader),
             what="the old cache processes to leave")
    (manager2,) = wait_for(lambda: children(master, "cache manager process"),
                           what="a new cache manager")
    wait_for(lambda: children(master, "cache loader process"),
             what="a new cache loader")
    assert manager2 != manager
    wait_for(lambda: ("manager %d\n" % manager2) in mark.read_text(),
             what="the new manager's run")

    # a killed cache manager is respawned, as a worker is
    srv.allowed.append(re.compile(r"exited on signal 9$"))
    os.kill(manager2, signal.SIGKILL)
    wait_for(lambda: [p for p in children(master, "cache manager process")
                      if p != manager2], what="a respawned cache manager")


def test_failed_upgrades_leave_the_master_as_it_was(echo_server, prefix):
    srv = echo_server(argv0=str(prefix / "no-such-halvo"),
                      allowed=[r"execve\(\) failed", r"rename\(\) "])
    master = srv.master_pid()
    ws = workers(master, 2)
    oldbin = srv.pid_path.with_name("halvo.pid.oldbin")

    # the program named by argv[0] cannot be started
    os.kill(master, signal.SIGUSR2)
    wait_log(srv, r"\[alert\] \d+#0: execve\(\) failed while executing new "
                  r"binary process \"%s\" \(2: " % (prefix / "no-such-halvo"))
    wait_log(srv, r"\[notice\] %d#0: new binary process \d+ exited with "
                  r"code 1$" % master)
    wait_for(lambda: srv.pid_path.exists()
             and srv.pid_path.read_text() == "%d\n" % master,
             what="the pid file back")
    assert not oldbin.exists()

    # the pid file cannot be moved aside: nothing is started
    oldbin.mkdir()
    (oldbin / "keep").write_text("")
    os.kill(master, signal.SIGUSR2)
    wait_log(srv, r"\[alert\] %d#0: rename\(\) %s to %s failed before "
                  r"executing new binary process" % (
                      master, re.escape(str(srv.pid_path)),
                      re.escape(str(oldbin))))
    assert srv.pid_path.read_text() == "%d\n" % master

    # and the master does not wait for a new executable that never ran:
    # a reload reloads, another upgrade is tried, a stop removes its pid file
    os.kill(master, signal.SIGHUP)
    wait_log(srv, r"\[notice\] %d#0: reconfiguring$" % master)
    wait_for(lambda: workers(master),
             ok=lambda w: len(w) == 2 and not set(w) & set(ws),
             what="the new generation")
    os.kill(master, signal.SIGUSR2)
    wait_log(srv, r"%d#0: rename\(\) .* failed before executing" % master,
             count=2)
    assert not log_lines(srv, r"the changing binary signal is ignored")

    os.kill(master, signal.SIGTERM)
    wait_for(lambda: not alive(master), what="the master to exit")
    assert not srv.pid_path.exists()
    assert oldbin.is_dir()


def test_worker_killed_during_a_graceful_stop_is_not_replaced(echo_server):
    srv = echo_server("worker_shutdown_timeout 5s;", workers=1,
                      allowed=[r"exited on signal 9$"])
    master = srv.master_pid()
    (worker,) = workers(master, 1)

    c = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
    c.sendall(b"x")
    assert c.recv(1) == b"x"

    os.kill(master, signal.SIGQUIT)
    wait_log(srv, r"\[notice\] %d#0: gracefully shutting down$" % worker)
    os.kill(worker, signal.SIGKILL)

    wait_for(lambda: not alive(master), what="the master to exit")
    assert len(log_lines(srv, r"start worker process \d+$")) == 1
    c.close()
