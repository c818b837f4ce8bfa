"""The configurations of docs/examples: each passes -t in a prefix of its
own, the systemd unit's commands start, reload and stop a server, and the
logrotate snippet's USR1 reopens the logs."""

import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

from halvo_test import BINARY, TOP, free_port, http1, run, wait_for
from halvo_test.paths import OBJS
from halvo_test.procs import alive, workers
from halvo_test.wait import wait_log_file

EXAMPLES = pathlib.Path(TOP) / "docs" / "examples"
CONFS = sorted(p.name for p in EXAMPLES.glob("*.conf"))

# a path outside the prefix that -t would open or create
ABSOLUTE = re.compile(r"(?<![\w:/])/(etc|var|srv|run|usr|home|tmp|opt)/")


def built_in(name):
    """A path the build put in the program, as -V prints it."""
    out = run("-V").stderr
    return re.search(r"--%s=(\S+)" % name, out).group(1)


def lay_out(prefix, name):
    """The example in prefix/conf/ with what it reads beside it."""
    conf = prefix / "conf"
    conf.mkdir()
    shutil.copy(EXAMPLES / name, conf / name)
    shutil.copy(pathlib.Path(TOP) / "conf" / "mime.types", conf)
    certs = conf / "certs"
    certs.mkdir()
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
         "-subj", "/CN=example.com", "-keyout", "example.com.key",
         "-out", "example.com.crt"],
        cwd=certs, check=True, capture_output=True,
        env=dict(os.environ, OPENSSL_CONF="/dev/null"))
    (conf / "htpasswd").write_text("admin:{PLAIN}secret\n")
    return conf / name


def uncommented(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def test_every_example_is_listed():
    readme = (EXAMPLES / "README.md").read_text()
    files = sorted(p.name for p in EXAMPLES.iterdir() if p.name != "README.md")
    assert [f for f in files if "`%s`" % f not in readme] == []
    assert len(CONFS) >= 5


@pytest.mark.parametrize("name", CONFS)
def test_example_loads(prefix, name):
    text = (EXAMPLES / name).read_text()
    assert ABSOLUTE.findall(uncommented(text)) == [], \
        "a path outside the prefix: -t would touch it"

    conf = lay_out(prefix, name)
    r = subprocess.run([BINARY, "-t", "-p", str(prefix) + "/", "-c", str(conf),
                        "-e", str(prefix / "log" / "error.log")],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "configuration file %s test is successful" % conf in r.stderr

    # every log it names was opened in the prefix, none at a built-in place
    for log in re.findall(r"^\s*(?:access_log|error_log)\s+(log/\S+?);?\s",
                          text, re.M):
        assert (prefix / log).is_file(), log


def unit_lines(key):
    text = (EXAMPLES / "halvo.service").read_text()
    return re.findall(r"^%s=(.*)$" % key, text, re.M)


def test_systemd_unit_paths():
    sbin = built_in("sbin-path")
    assert unit_lines("PIDFile") == [built_in("pid-path")]
    assert unit_lines("Type") == ["forking"]
    # systemd's own stop signal must stay the graceful one
    assert unit_lines("KillSignal") == ["SIGQUIT"]
    commands = {k: [shlex.split(c) for c in unit_lines(k)]
                for k in ("ExecStartPre", "ExecStart", "ExecReload", "ExecStop")}
    assert commands == {
        "ExecStartPre": [[sbin, "-t", "-q"]],
        "ExecStart": [[sbin]],
        "ExecReload": [[sbin, "-t", "-q"], [sbin, "-s", "reload"]],
        "ExecStop": [[sbin, "-s", "quit"]],
    }


def install(prefix):
    """The build's install step into prefix/root (DESTDIR): the installed
    built-in prefix below it."""
    root = prefix / "root"
    r = subprocess.run(["cmake", "--install", OBJS], capture_output=True,
                       text=True, timeout=120,
                       env=dict(os.environ, DESTDIR=str(root)))
    assert r.returncode == 0, r.stdout + r.stderr
    return root, root / built_in("prefix").lstrip("/")


def test_install_lays_out_the_built_in_prefix(prefix):
    root, top = install(prefix)
    # what the unit and the logrotate snippet name is there
    assert os.access(root / built_in("sbin-path").lstrip("/"), os.X_OK)
    conf = root / built_in("conf-path").lstrip("/")
    assert conf.read_text() == (pathlib.Path(TOP) / "conf" / "halvo.conf") \
        .read_text()
    assert (root / os.path.dirname(built_in("error-log-path")).lstrip("/")) \
        .is_dir()
    for f in (pathlib.Path(TOP) / "conf").iterdir():
        assert (conf.parent / f.name).read_bytes() == f.read_bytes(), f.name
    for f in (pathlib.Path(TOP) / "html").iterdir():
        assert (top / "html" / f.name).read_bytes() == f.read_bytes(), f.name

    # an operator's edits survive a second install; the bundled text is
    # beside them
    conf.write_text(conf.read_text() + "# edited\n")
    install(prefix)
    assert conf.read_text().endswith("# edited\n")
    assert conf.with_name("halvo.conf.default").read_text() == \
        (pathlib.Path(TOP) / "conf" / "halvo.conf").read_text()


def test_systemd_unit_runs(prefix, server):
    """The unit's commands as systemd runs them, on what the install step
    put in place, pointed at the installed prefix below a DESTDIR."""
    root, top = install(prefix)
    port = free_port()
    bundled = (top / "halvo.conf").read_text()
    assert "listen       127.0.0.1:8080;" in bundled
    srv = server(bundled.replace("127.0.0.1:8080", "127.0.0.1:%d" % port),
                 where=top)
    where = ["-p", str(top) + "/", "-c", str(srv.conf_path),
             "-e", str(srv.error_log)]

    def step(key, i=0):
        argv = shlex.split(unit_lines(key)[i])
        r = subprocess.run([str(root) + argv[0], *argv[1:], *where],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, (key, r.stderr)
        return r

    page = (pathlib.Path(TOP) / "html" / "index.html").read_bytes()
    assert step("ExecStartPre").stderr == ""        # -q: quiet when good
    step("ExecStart")                               # forks and returns
    master = srv.master_pid()
    first = wait_for(lambda: workers(master, 1), what="a worker")
    assert http1(port).body == page

    step("ExecReload", 0)
    step("ExecReload", 1)
    wait_for(lambda: (w := workers(master)) and not set(w) & set(first),
             what="the reloaded workers")
    assert http1(port).body == page
    wait_log_file(top / "log" / "access.log", r"GET / HTTP/1.1")

    step("ExecStop")
    wait_for(lambda: not alive(master), what="the master to quit")


def test_logrotate_snippet_paths():
    text = (EXAMPLES / "halvo.logrotate").read_text()
    logs = os.path.dirname(built_in("http-log-path"))
    assert os.path.dirname(built_in("error-log-path")) == logs
    assert re.findall(r"^(\S+) \{$", text, re.M) == [logs + "/*.log"]
    assert "sharedscripts" in text.split()
    assert built_in("pid-path") in postrotate(text)


def postrotate(text):
    return re.search(r"postrotate\n(.*?)\n\s*endscript", text, re.S).group(1)


def test_logrotate_reopens_logs(prefix, server):
    """Rotated as logrotate does it: the file moved away, then the
    snippet's command; the next request goes to a new file."""
    port = free_port()
    srv = server("daemon off;\nworker_processes 1;\npid log/halvo.pid;\n"
                 "events { }\n"
                 "http { access_log log/access.log;\n"
                 "  server { listen 127.0.0.1:%d; return 200 up; } }\n" % port)
    srv.start(wait_for=("127.0.0.1", port))
    log = prefix / "log" / "access.log"

    http1(port, target="/before")
    wait_log_file(log, r"GET /before ")
    log.rename(log.with_suffix(".log.1"))

    script = postrotate((EXAMPLES / "halvo.logrotate").read_text())
    script = script.replace(built_in("pid-path"), str(srv.pid_path))
    subprocess.run(["sh", "-ec", script], check=True, timeout=10)

    wait_for(log.exists, what="the log reopened")
    http1(port, target="/after")
    wait_log_file(log, r"GET /after ")
    assert "/after" not in log.with_suffix(".log.1").read_text()
