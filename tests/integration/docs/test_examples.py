"""The configurations of docs/examples: each passes -t in a prefix of its
own, the systemd unit's commands start, reload and stop a server, and the
logrotate snippet's USR1 reopens the logs."""

import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import threading

import grpc
import pytest

from halvo_test import BINARY, TOP, free_port, http1, run, wait_for
from halvo_test.paths import OBJS
from halvo_test.scripted import WEBSOCKET_REQUEST, Scripted, WebSocketEcho
from halvo_test.web import connect, start_http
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


def bundled(folder):
    """The files of conf/ an example includes, copied into folder."""
    for f in (pathlib.Path(TOP) / "conf").iterdir():
        if f.name != "halvo.conf":
            shutil.copy(f, folder)


def lay_out(prefix, name):
    """The example in prefix/conf/ with what it reads beside it."""
    conf = prefix / "conf"
    conf.mkdir()
    shutil.copy(EXAMPLES / name, conf / name)
    bundled(conf)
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


def start_example(server, prefix, name, places=()):
    """The example as it stands, run on a free port with one worker: each
    (text, replacement) of places swaps a backend's address for the
    test's own."""
    text = (EXAMPLES / name).read_text()
    port = free_port()
    text = re.sub(r"(\blisten\s+)80\b", r"\g<1>127.0.0.1:%d" % port, text)
    text = text.replace("worker_processes  auto;", "worker_processes  1;")
    for old, new in places:
        assert old in text, old
        text = text.replace(old, new)
    bundled(prefix)
    srv = server(text)
    srv.port = port
    srv.start(wait_for=("127.0.0.1", port))
    return srv


PHP_ENV = r"""<?php
header('Content-Type: text/plain');
foreach (['PATH_INFO', 'SCRIPT_FILENAME', 'SCRIPT_NAME', 'REQUEST_METHOD',
          'QUERY_STRING', 'CONTENT_TYPE', 'REQUEST_URI'] as $k) {
    echo $k, '=', $_SERVER[$k] ?? '', "\n";
}
echo 'POST=', json_encode($_POST), "\n";
"""


def php_reply(r):
    assert r.status == 200, (r.status, r.body)
    return dict(line.split("=", 1) for line in r.body.decode().splitlines())


def test_php_fpm_example_runs(prefix, server, php_fpm):
    """What the example's comments promise, against a real php-fpm."""
    fpm = php_fpm()
    site = prefix / "html" / "php"
    site.mkdir(parents=True)
    (site / "index.php").write_text(PHP_ENV)
    srv = start_example(server, prefix, "php-fpm.conf",
                        [("127.0.0.1:9000", fpm.address)])
    script = str(site / "index.php")

    env = php_reply(http1(srv.port, target="/index.php/a/b?x=1"))
    assert (env["PATH_INFO"], env["SCRIPT_FILENAME"], env["SCRIPT_NAME"]) \
        == ("/a/b", script, "/index.php")
    assert (env["QUERY_STRING"], env["REQUEST_URI"]) == \
        ("x=1", "/index.php/a/b?x=1")

    # the front controller: what is no file goes to index.php with its
    # query, and no path info
    env = php_reply(http1(srv.port, target="/blog/post?id=7"))
    assert (env["PATH_INFO"], env["SCRIPT_FILENAME"], env["QUERY_STRING"]) \
        == ("", script, "id=7")

    env = php_reply(http1(
        srv.port, "POST", "/index.php",
        headers=(("Content-Type", "application/x-www-form-urlencoded"),),
        body=b"name=halvo&n=2"))
    assert env["REQUEST_METHOD"] == "POST"
    assert env["CONTENT_TYPE"] == "application/x-www-form-urlencoded"
    assert env["POST"] == '{"name":"halvo","n":"2"}'

    # no such script: the server's own 404, PHP is not asked
    assert http1(srv.port, target="/missing.php/x").status == 404


def media_types():
    """Every type conf/mime.types gives a file."""
    text = uncommented((pathlib.Path(TOP) / "conf" / "mime.types").read_text())
    block = re.search(r"types\s*\{(.*)\}", text, re.S).group(1)
    return {line.split()[0] for line in block.split(";") if line.split()}


def test_gzip_types_are_types_files_have():
    """A type no file is given is never compressed: each named one must be
    one conf/mime.types produces (text/html always is)."""
    types = media_types() | {"*"}
    assert "text/javascript" in types
    named = {}
    for f in [*EXAMPLES.glob("*.conf"), pathlib.Path(TOP) / "conf" / "halvo.conf"]:
        for m in re.finditer(r"^\s*gzip_types\s+([^;]*);",
                             uncommented(f.read_text()), re.M):
            named[f.name] = m.group(1).split()
    assert named, "no example compresses"
    assert {f: [t for t in ts if t not in types]
            for f, ts in named.items()} == {f: [] for f in named}


def test_reverse_proxy_cache_keys_on_the_host(prefix, server):
    """A page made for one Host is not served from the cache for another."""
    def page(text):
        return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                % (len(text), text))

    with Scripted([page(b"made for evil"), page(b"made for app")]) as b:
        srv = start_example(server, prefix, "reverse-proxy-cache.conf",
                            [("127.0.0.1:8081", b.address),
                             ("127.0.0.1:8082", b.address)])

        def get(host):
            r = http1(srv.port, target="/page", headers=(("Host", host),))
            assert r.status == 200, r
            return r.body, r.header("X-Cache-Status")

        assert get("evil.example") == (b"made for evil", "MISS")
        assert get("app.example.com") == (b"made for app", "MISS")
        assert get("app.example.com") == (b"made for app", "HIT")
        assert get("evil.example") == (b"made for evil", "HIT")
        assert len(b.requests) == 2


def test_websocket_example_runs(prefix, server):
    with Scripted(session=WebSocketEcho) as b:
        srv = start_example(server, prefix, "websocket-proxy.conf",
                            [("127.0.0.1:8090", b.address)])
        with connect(srv.port) as s:
            s.sendall((WEBSOCKET_REQUEST % ("/ws/chat", "ws.example.com"))
                      .encode())
            head = b""
            while b"\r\n\r\n" not in head:
                more = s.recv(1000)
                assert more, head
                head += more
            assert head.startswith(b"HTTP/1.1 101 "), head
            # a masked text frame "hi" there and back
            frame = b"\x81\x82\x01\x02\x03\x04" + bytes(
                [ord("h") ^ 1, ord("i") ^ 2])
            s.sendall(frame)
            got = head.split(b"\r\n\r\n", 1)[1]
            while len(got) < len(frame) + 5:
                more = s.recv(1000)
                assert more, got
                got += more
            assert got == b"echo:" + frame
        req = b.received[0].decode("latin-1")
        assert req.startswith("GET /ws/chat HTTP/1.1\r\n")
        assert "\r\nUpgrade: websocket\r\n" in req
        assert "\r\nConnection: upgrade\r\n" in req
        assert "\r\nHost: ws.example.com\r\n" in req


WSGI_ENV = """
import json

KEYS = ("PATH_INFO", "QUERY_STRING", "REQUEST_METHOD", "CONTENT_TYPE",
        "CONTENT_LENGTH", "REQUEST_URI", "SERVER_NAME", "SERVER_PORT",
        "REMOTE_ADDR", "SERVER_PROTOCOL", "wsgi.url_scheme")

def application(environ, start_response):
    n = int(environ.get("CONTENT_LENGTH") or 0)
    out = {k: environ.get(k, "") for k in KEYS}
    out["body"] = environ["wsgi.input"].read(n).decode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [json.dumps(out).encode()]
"""


def test_wsgi_example_runs(prefix, server, uwsgi_app):
    app = uwsgi_app(WSGI_ENV)
    static = prefix / "html" / "app" / "static"
    static.mkdir(parents=True)
    (static / "site.css").write_text("body { }\n")
    srv = start_example(server, prefix, "wsgi-uwsgi.conf",
                        [("127.0.0.1:3031", app.address)])

    r = http1(srv.port, target="/orders/7?full=1",
              headers=(("Host", "wsgi.example.com"),))
    assert r.status == 200, r
    env = json.loads(r.body)
    assert env == dict(env, PATH_INFO="/orders/7", QUERY_STRING="full=1",
                       REQUEST_METHOD="GET", REQUEST_URI="/orders/7?full=1",
                       SERVER_NAME="wsgi.example.com",
                       SERVER_PORT=str(srv.port), REMOTE_ADDR="127.0.0.1",
                       SERVER_PROTOCOL="HTTP/1.1", body="")
    assert env["wsgi.url_scheme"] == "http"

    r = http1(srv.port, "POST", "/orders", headers=(
        ("Host", "wsgi.example.com"), ("Content-Type", "application/json")),
        body=b'{"item": 3}')
    env = json.loads(r.body)
    assert (env["REQUEST_METHOD"], env["CONTENT_TYPE"], env["CONTENT_LENGTH"],
            env["body"]) == ("POST", "application/json", "11", '{"item": 3}')

    # the static files are halvo's own
    r = http1(srv.port, target="/static/site.css")
    assert (r.status, r.body) == (200, b"body { }\n")
    assert r.header("Expires") is not None


def test_scgi_parameter_set_reaches_an_application(prefix, server,
                                                   uwsgi_app):
    """conf/scgi.params, which no example uses, against uwsgi's SCGI
    socket: the request's variables as the application reads them, and
    the length halvo writes itself."""
    app = uwsgi_app(WSGI_ENV, socket="scgi-socket")
    bundled(prefix)
    srv = start_http(server, prefix, """
        server {
            listen LISTEN;
            server_name scgi.example.com;
            location / { include scgi.params; scgi_pass APP; }
        }""", APP=app.address)
    r = http1(srv.port, "POST", "/form?k=v", headers=(
        ("Host", "scgi.example.com"), ("Content-Type", "text/plain")),
        body=b"12345")
    assert r.status == 200, r
    env = json.loads(r.body)
    assert env == dict(env, PATH_INFO="/form", QUERY_STRING="k=v",
                       REQUEST_METHOD="POST", CONTENT_TYPE="text/plain",
                       CONTENT_LENGTH="5", REQUEST_URI="/form?k=v",
                       SERVER_NAME="scgi.example.com",
                       SERVER_PORT=str(srv.port), body="12345")


def test_grpc_example_runs(prefix, server, grpc_backend):
    srv = start_example(server, prefix, "grpc.conf",
                        [("127.0.0.1:50051", grpc_backend.address),
                         # the bound, small enough to cross in a test
                         ("client_max_body_size  16m;",
                          "client_max_body_size  1k;")])
    with grpc.insecure_channel("127.0.0.1:%d" % srv.port) as ch:
        unary = ch.unary_unary("/halvo.test.Echo/Unary")
        assert unary(b"hello", timeout=10) == b"echo:hello"
        stream = ch.stream_stream("/halvo.test.Echo/Stream")
        assert list(stream(iter([b"a", b"b"]), timeout=10)) == \
            [b"echo:a", b"echo:b"]

        # the bound is on the whole request stream, not each message; a
        # call over it at once is answered 413, which the client reports
        # as UNKNOWN
        with pytest.raises(grpc.RpcError) as e:
            unary(b"x" * 2000, timeout=10)
        assert e.value.code() == grpc.StatusCode.UNKNOWN
        assert "413" in e.value.details()

        # a stream that crosses it once under way is reset: INTERNAL
        first = threading.Event()

        def requests():
            yield b"x" * 600
            assert first.wait(10)
            yield b"y" * 600

        call = stream(requests(), timeout=10)
        assert next(call) == b"echo:" + b"x" * 600
        first.set()
        with pytest.raises(grpc.RpcError) as e:
            list(call)
        assert e.value.code() == grpc.StatusCode.INTERNAL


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
