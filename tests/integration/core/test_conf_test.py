"""Loading a configuration from the command line: -t, -T, -q, -g, -p, -c,
-e, the pid file and -s."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from halvo_test import BINARY, run


def halvo(prefix, *args, conf=None, env=None, cwd=None):
    """Runs with the prefix and its error log; conf is the -c value."""
    extra = ["-c", str(conf if conf is not None else prefix / "halvo.conf")]
    return run("-p", str(prefix) + "/", "-e", str(prefix / "log" / "error.log"),
               *extra, *args, env=env, cwd=cwd)


def lines(text):
    return text.splitlines()


def error_log(prefix):
    path = prefix / "log" / "error.log"
    return path.read_text() if path.exists() else ""


# every configuration that loads needs one
EVENTS = "events { }\n"

GOOD = "daemon off;\nworker_processes 2;\npid log/halvo.pid;\n" + EVENTS


def test_good_file(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text(GOOD)

    r = halvo(prefix, "-t")
    assert (r.returncode, r.stdout) == (0, "")
    assert lines(r.stderr) == [
        "halvo: the configuration file %s syntax is ok" % conf,
        "halvo: configuration file %s test is successful" % conf,
    ]


@pytest.mark.parametrize("text, line, message", [
    ("daemon off;\nbogus 1;\n", 2, 'unknown directive "bogus"'),
    ("daemon off;\ndaemon on;\n", 2, '"daemon" directive is duplicate'),
    ("daemon maybe;\n", 1,
     'invalid value "maybe" in "daemon" directive, it must be "on" or "off"'),
    ("worker_processes 1 2;\n", 1,
     'invalid number of arguments in "worker_processes" directive'),
    ("worker_cpu_affinity 01x;\n", 1,
     'invalid character "x" in "worker_cpu_affinity"'),
    ("events {\n    daemon off;\n}\n", 1, None),
    ('daemon "off\0junk";\n', 1, 'parameter "off..." holds a NUL byte'),
    ('worker_processes "auto\0x";\n', 1,
     'parameter "auto..." holds a NUL byte'),
    ('pid "log/p\0q";\n', 1, 'parameter "log/p..." holds a NUL byte'),
    # found missing only once the http block is read: the line is the one
    # of the first directive that named the variable
    ("events { }\nhttp {\n  access_log off;\n"
     "  server { listen 127.0.0.1:1;\n    return 200 $nosuch;\n  }\n"
     "  map $nosuch $x { default 1; }\n}\n", 5, 'unknown "nosuch" variable'),
    ("events { }\nhttp {\n  access_log off;\n  log_format f '$Other_Bad';\n"
     "}\n", 4, 'unknown "other_bad" variable'),
])
def test_bad_file(prefix, text, line, message):
    conf = prefix / "halvo.conf"
    conf.write_text(text)

    r = halvo(prefix, "-t")
    assert (r.returncode, r.stdout) == (1, "")
    out = lines(r.stderr)
    assert out[-1] == "halvo: configuration file %s test failed" % conf
    if message is None:
        # a block the build may or may not know: it fails either way
        assert len(out) == 2 and out[0].startswith("halvo: [emerg] ")
        return
    assert out == [
        "halvo: [emerg] %s in %s:%d" % (message, conf, line),
        "halvo: configuration file %s test failed" % conf,
    ]
    assert re.search(r"\[emerg\] \d+#0: %s\n"
                     % re.escape("%s in %s:%d" % (message, conf, line)),
                     error_log(prefix))


def test_debug_connection_is_refused_by_what_the_build_is(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text("daemon off;\npid log/halvo.pid;\n"
                    "events {\n  debug_connection 127.0.0.1;\n}\n")
    r = halvo(prefix, "-t")
    assert r.returncode == 0, r.stderr
    # no build option adds a debug log, so the warning names none
    assert lines(r.stderr)[0] == (
        'halvo: [warn] "debug_connection" is ignored: halvo is built without '
        'a debug log, and no build option adds one in %s:4' % conf)
    assert "--with-" not in r.stderr


def test_quiet(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text(GOOD)
    r = halvo(prefix, "-tq")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")

    conf.write_text("bogus;\n")
    r = halvo(prefix, "-q", "-t")
    assert r.returncode == 1
    assert lines(r.stderr) == [
        'halvo: [emerg] unknown directive "bogus" in %s:1' % conf,
        "halvo: configuration file %s test failed" % conf,
    ]


def test_dump_lists_every_file_once(prefix):
    conf = prefix / "halvo.conf"
    main = "pid a.pid;\ninclude inc/*.conf;\ninclude inc/a.conf;\n" + EVENTS
    conf.write_text(main)
    (prefix / "inc").mkdir()
    a = "worker_processes 2;\n"
    b = "# only a comment, no final newline"
    (prefix / "inc" / "a.conf").write_text(a)
    (prefix / "inc" / "b.conf").write_text(b)

    # a.conf is read twice, so worker_processes repeats and the load fails;
    # what is dumped comes from a load that works
    text = "pid a.pid;\ninclude inc/*.conf;\ninclude inc/b.conf;\n" + EVENTS
    conf.write_text(text)
    r = halvo(prefix, "-T")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "# configuration file %s:\n" % conf
        + text + "\n"
        + "# configuration file %s:\n" % (prefix / "inc" / "a.conf") + a + "\n"
        + "# configuration file %s:\n" % (prefix / "inc" / "b.conf") + b + "\n")
    assert lines(r.stderr)[-1] == \
        "halvo: configuration file %s test is successful" % conf

    conf.write_text(main)
    r = halvo(prefix, "-T")
    assert (r.returncode, r.stdout) == (1, "")
    assert lines(r.stderr)[0] == \
        'halvo: [emerg] "worker_processes" directive is duplicate in %s:1' \
        % (prefix / "inc" / "a.conf")


def test_global_directives(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text("worker_processes 2;\npid log/halvo.pid;\n" + EVENTS)

    r = halvo(prefix, "-t", "-g", "daemon off; master_process off;")
    assert r.returncode == 0, r.stderr

    r = halvo(prefix, "-t", "-g", "daemon off")
    assert r.returncode == 1
    assert lines(r.stderr)[0] == ('halvo: [emerg] unexpected end of parameter, '
                                  'expecting ";" in command line')

    # -g is read before the file
    r = halvo(prefix, "-t", "-g", "worker_processes 3;")
    assert r.returncode == 1
    assert lines(r.stderr)[0] == (
        'halvo: [emerg] "worker_processes" directive is duplicate in %s:1'
        % conf)


def test_prefix_without_slash_and_relative_conf(prefix):
    (prefix / "sub").mkdir()
    (prefix / "sub" / "halvo.conf").write_text(
        "daemon off;\ninclude part.conf;\npid run.pid;\n" + EVENTS)
    (prefix / "sub" / "part.conf").write_text("worker_processes 1;\n")

    # an include is taken from the configuration file's directory, the pid
    # file from the prefix
    r = run("-p", str(prefix), "-c", "sub/halvo.conf", "-e", "log/error.log",
            "-t", cwd="/")
    conf = "%s/sub/halvo.conf" % prefix
    assert r.returncode == 0, r.stderr
    assert lines(r.stderr) == [
        "halvo: the configuration file %s syntax is ok" % conf,
        "halvo: configuration file %s test is successful" % conf,
    ]
    assert (prefix / "run.pid").exists()
    assert not (prefix / "sub" / "run.pid").exists()
    assert (prefix / "log" / "error.log").exists()


def test_error_log_on_stderr(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text("bogus;\n")

    r = run("-p", str(prefix) + "/", "-c", str(conf), "-e", "stderr", "-t",
            cwd=str(prefix))
    assert r.returncode == 1
    out = lines(r.stderr)
    # the built-in log is standard error itself: the line is written once,
    # as a log line
    assert len(out) == 2
    assert re.fullmatch(r'\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[emerg\] \d+#0: '
                        r'unknown directive "bogus" in %s:1' % re.escape(str(conf)),
                        out[0]), out[0]
    assert out[1] == "halvo: configuration file %s test failed" % conf
    assert not (prefix / "stderr").exists()
    assert not (prefix / "log" / "stderr").exists()


def test_pid_file_created_empty_and_never_truncated(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text("pid run/halvo.pid;\n" + EVENTS)
    (prefix / "run").mkdir()
    pid = prefix / "run" / "halvo.pid"

    r = halvo(prefix, "-t")
    assert r.returncode == 0, r.stderr
    assert pid.read_bytes() == b""
    assert oct(pid.stat().st_mode & 0o777) == oct(0o644)

    pid.write_text("12345\n")
    r = halvo(prefix, "-t")
    assert r.returncode == 0, r.stderr
    assert pid.read_text() == "12345\n"


def test_pid_file_that_cannot_be_created_fails_the_test(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text("pid nodir/halvo.pid;\n" + EVENTS)

    r = halvo(prefix, "-t")
    assert r.returncode == 1
    assert lines(r.stderr) == [
        "halvo: the configuration file %s syntax is ok" % conf,
        'halvo: [emerg] open() "%s/nodir/halvo.pid" failed '
        '(2: No such file or directory)' % prefix,
        "halvo: configuration file %s test failed" % conf,
    ]


def test_daemon_that_cannot_create_its_pid_file_fails_the_start(prefix):
    # the command that detaches must report it: no exit 0 with nothing running
    conf = prefix / "halvo.conf"
    conf.write_text("daemon on;\nmaster_process on;\npid nodir/halvo.pid;\n"
                    + EVENTS)

    r = halvo(prefix)
    assert r.returncode == 1, r.stderr
    assert lines(r.stderr) == [
        'halvo: [emerg] open() "%s/nodir/halvo.pid" failed '
        '(2: No such file or directory)' % prefix,
    ]
    assert "[emerg]" in error_log(prefix)


def test_default_pid_path_is_absolute(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text("daemon off;\n" + EVENTS)
    r = halvo(prefix, "-s", "reload")
    assert r.returncode == 1
    assert lines(r.stderr) == [
        'halvo: [error] open() "/var/lib/dwo/web-server/log/halvo.pid" failed '
        '(2: No such file or directory)'
    ]


def test_signal_without_master(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text("pid log/halvo.pid;\n" + EVENTS)

    r = halvo(prefix, "-s", "stop")
    assert (r.returncode, r.stdout) == (1, "")
    assert lines(r.stderr) == [
        'halvo: [error] open() "%s/log/halvo.pid" failed '
        '(2: No such file or directory)' % prefix
    ]
    assert "[notice] " in error_log(prefix)
    assert "signal process started" in error_log(prefix)
    # the signaller opens nothing of the configuration
    assert not (prefix / "log" / "halvo.pid").exists()


@pytest.mark.parametrize("content", ["0", "0\n", "-1\n", "", "\r\n", "12x\n",
                                     "4294967297\n"])
def test_signal_refuses_invalid_pid(prefix, content):
    conf = prefix / "halvo.conf"
    conf.write_text("pid log/halvo.pid;\n" + EVENTS)
    (prefix / "log" / "halvo.pid").write_text(content)

    r = halvo(prefix, "-s", "stop")
    assert r.returncode == 1
    shown = content.rstrip("\r\n")
    assert lines(r.stderr) == [
        'halvo: [error] invalid PID number "%s" in "%s/log/halvo.pid"'
        % (shown, prefix)
    ]


@pytest.mark.parametrize("name, signo", [
    ("stop", signal.SIGTERM), ("quit", signal.SIGQUIT),
    ("reopen", signal.SIGUSR1), ("reload", signal.SIGHUP),
])
def test_signal_reaches_the_pid(prefix, name, signo):
    conf = prefix / "halvo.conf"
    conf.write_text("pid log/halvo.pid;\n" + EVENTS)

    # a shell's background job starts with SIGQUIT ignored: the child
    # must take the signal's default action whatever the test runs under
    child = subprocess.Popen(["sleep", "30"], preexec_fn=lambda: [
        signal.signal(s, signal.SIG_DFL) for s in (signo, signal.SIGINT)])
    try:
        (prefix / "log" / "halvo.pid").write_text("%d\r\n" % child.pid)
        r = halvo(prefix, "-s", name)
        assert (r.returncode, r.stderr) == (0, "")
        assert child.wait(timeout=10) == -signo
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_signal_to_a_process_that_is_gone(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text("pid log/halvo.pid;\n" + EVENTS)

    gone = subprocess.Popen(["true"])
    gone.wait()
    (prefix / "log" / "halvo.pid").write_text("%d\n" % gone.pid)

    r = halvo(prefix, "-s", "reload")
    assert r.returncode == 1
    assert lines(r.stderr) == [
        "halvo: [alert] kill(%d, 1) failed (3: No such process)" % gone.pid
    ]


def unix_listener(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.listen(8)
    return s


def inherit(prefix, value, fds):
    """Runs -t with HALVO set and the given {number: socket} descriptors."""
    conf = prefix / "halvo.conf"
    conf.write_text("pid log/halvo.pid;\n" + EVENTS)
    for number, s in fds.items():
        os.dup2(s.fileno(), number, inheritable=True)
    try:
        env = dict(os.environ, HALVO=value)
        return subprocess.run(
            [BINARY, "-p", str(prefix) + "/", "-c", str(conf),
             "-e", str(prefix / "log" / "error.log"), "-t"],
            capture_output=True, text=True, env=env, timeout=30,
            pass_fds=tuple(fds))
    finally:
        for number in fds:
            os.close(number)


HALVO_BAD = 'halvo: [emerg] invalid socket number "%s" in HALVO environment ' \
            'variable, ignoring'


# descriptors far above what the test runner itself holds
A, B = 97, 98


@pytest.mark.parametrize("value, taken, messages", [
    ("97;98;", (A, B), []),
    ("97:98:", (A, B), []),
    ("97;x;98;", (A,), [HALVO_BAD % "x;98;" + " the rest of the variable",
                        HALVO_BAD % "x;98;"]),
    ("97;98", (A,), [HALVO_BAD % "98"]),
    ("97;;98;", (A,), [HALVO_BAD % ";98;" + " the rest of the variable"]),
])
def test_inherited_sockets(prefix, value, taken, messages):
    # the configuration has no listening sockets, so the inherited ones
    # are released after the load: a Unix socket's file goes with it
    paths = {n: prefix / ("s%d.sock" % n) for n in (A, B)}
    socks = {n: unix_listener(p) for n, p in paths.items()}
    try:
        r = inherit(prefix, value, socks)
    finally:
        for s in socks.values():
            s.close()

    assert r.returncode == 0, r.stderr
    out = lines(r.stderr)
    assert out[:len(messages)] == messages
    for n, p in paths.items():
        assert p.exists() == (n not in taken), n
    assert re.search(r'\[notice\] \d+#0: using inherited sockets from "%s"\n'
                     % re.escape(value), error_log(prefix))


def test_inherited_descriptor_that_is_no_socket(prefix):
    with open(prefix / "plain", "w") as f:
        r = inherit(prefix, "%d;" % A, {A: f})
    assert r.returncode == 0, r.stderr
    assert lines(r.stderr)[0] == ("halvo: [crit] getsockname() of the inherited "
                                  "socket #%d failed (88: Socket operation on "
                                  "non-socket)" % A)
