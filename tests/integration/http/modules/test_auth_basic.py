"""Basic authentication against password files of every scheme the
tools make, the 401 with its realm, switching it off, satisfy any and all
with access rules, and no gross dependence of a refusal's time on the
password."""

import base64
import hashlib
import os
import socket
import statistics
import subprocess
import time

import pytest

from halvo_test.clients import H1Connection
from halvo_test.web import Reader, start_http


def tool(*argv):
    return subprocess.run(argv, check=True, capture_output=True,
                          text=True).stdout.strip()


def ssha(pw, salt):
    digest = hashlib.sha1(pw.encode() + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode()


def sha(pw):
    return "{SHA}" + base64.b64encode(hashlib.sha1(pw.encode()).digest()) \
        .decode()


# user -> (stored line after "user:", the right password)
USERS = {
    "alice": ("{PLAIN}wonder:a comment:more", "wonder"),
    "apr": (lambda: tool("openssl", "passwd", "-apr1", "pw-apr"), "pw-apr"),
    "md5": (lambda: tool("openssl", "passwd", "-1", "pw-md5"), "pw-md5"),
    "s256": (lambda: tool("openssl", "passwd", "-5", "pw-256"), "pw-256"),
    "s512": (lambda: tool("openssl", "passwd", "-6", "pw-512"), "pw-512"),
    "yes": (lambda: tool("mkpasswd", "-m", "yescrypt", "pw-yes"), "pw-yes"),
    "bcr": (lambda: tool("mkpasswd", "-m", "bcrypt", "pw-bcr"), "pw-bcr"),
    "mk5": (lambda: tool("mkpasswd", "-m", "sha256crypt", "-R", "2000",
                         "pw-mk5"), "pw-mk5"),
    "sha": (lambda: sha("pw-sha"), "pw-sha"),
    "ssha": (lambda: ssha("pw-ssha", b"\x01salt\xff"), "pw-ssha"),
    "dup": ("{PLAIN}first", "first"),
}

FILE = """# alice:{PLAIN}commented
%s
 spaced:{PLAIN}sp
dup:{PLAIN}second
\r
mal:$9$not-a-salt
cr:{PLAIN}crpw\r
last:{PLAIN}end"""


def basic(user, pw):
    raw = user.encode("latin-1") + b":" + pw.encode("latin-1")
    return "Basic " + base64.b64encode(raw).decode()


def ask(port, path, auth=None, source="127.0.0.1"):
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    with s:
        head = "GET %s HTTP/1.0\r\n" % path
        if auth:
            head += "Authorization: %s\r\n" % auth
        s.sendall((head + "\r\n").encode())
        return Reader(s).response()


@pytest.fixture
def srv(server, prefix, test_modules):
    lines = "\n".join("%s:%s" % (u, v() if callable(v) else v)
                      for u, (v, _) in USERS.items())
    (prefix / "htpasswd").write_text(FILE % lines)
    os.chmod(prefix / "htpasswd", 0o644)
    return start_http(server, prefix, """
        server {
            listen LISTEN;
            auth_basic_user_file htpasswd;
            location / {
                auth_basic "Zone 1";
                test_return "ok [$remote_user]";
                location /open { auth_basic off; test_return open; }
            }
            location /who { test_return "[$remote_user]"; }
            location /var { auth_basic $arg_r; test_return var; }
            location /missing { auth_basic m;
                                auth_basic_user_file nothere; test_return m; }
            location /any { satisfy any; allow 127.0.0.2; deny all;
                            auth_basic any; test_return any; }
            location /all { allow 127.0.0.2; deny all;
                            auth_basic all; test_return all; }
        }""", main="load_module %s;" % test_modules["hlv_test_return_module"])


def test_every_scheme(srv):
    for user, (_, pw) in USERS.items():
        r = ask(srv.port, "/", basic(user, pw))
        assert (r.status, r.body) == (200, b"ok [%s]" % user.encode()), user
        r = ask(srv.port, "/", basic(user, pw + "x"))
        assert r.status == 401, user
    assert "password mismatch" in srv.log_text()


@pytest.mark.parametrize("user, pw, status", [
    ("Alice", "wonder", 401),      # names are case-sensitive
    ("al", "wonder", 401),         # the colon must follow the name
    ("alice", "wonder:a comment", 401),
    ("spaced", "sp", 401),         # " spaced" is another name
    (" spaced", "sp", 200),
    ("dup", "second", 401),        # the first line decides
    ("cr", "crpw", 200),           # a CR ends the password
    ("last", "end", 200),          # no newline at the end of the file
    ("mal", "x", 401),             # a malformed salt hashes to "*0"
    ("#", "x", 401),
    ("", "wonder", 401),
    ("a\r\nb", "x", 401),
])
def test_lines_of_the_file(srv, user, pw, status):
    r = ask(srv.port, "/", basic(user, pw))
    assert r.status == status
    if status == 401:
        assert r.header("WWW-Authenticate") == 'Basic realm="Zone 1"'


def test_refusals_and_their_lines(srv):
    for auth in (None, "Bearer x", "Basic !!!", basic("alice", "")[:-4],
                 "Basic " + base64.b64encode(b"nocolon").decode()):
        r = ask(srv.port, "/", auth)
        assert r.status == 401, auth
        assert r.header("WWW-Authenticate") == 'Basic realm="Zone 1"'
    log = srv.log_text()
    assert "no user/password was provided for basic authentication" in log
    ask(srv.port, "/", basic("nobody", "x"))
    assert ('user "nobody" was not found in "%s/htpasswd"'
            % srv.prefix) in srv.log_text()

    assert ask(srv.port, "/missing", basic("alice", "wonder")).status == 403
    assert 'open() "%s/nothere" failed' % srv.prefix in srv.log_text()


def test_a_name_with_a_line_break_is_no_name(srv):
    for name in ("a\rb", "a\nb", "a\0b"):
        r = ask(srv.port, "/who", basic(name, "pw"))
        assert (r.status, r.body) == (200, b"[]"), name


def test_off_in_a_nested_location_and_by_a_variable(srv):
    assert ask(srv.port, "/open").status == 200
    assert ask(srv.port, "/var?r=off").status == 200
    r = ask(srv.port, "/var?r=Other")
    assert r.status == 401
    assert r.header("WWW-Authenticate") == 'Basic realm="Other"'
    assert ask(srv.port, "/var?r=offf").status == 401


@pytest.mark.parametrize("path, source, auth, status", [
    ("/any", "127.0.0.2", None, 200),
    ("/any", "127.0.0.2", ("alice", "bad"), 200),
    ("/any", "127.0.0.1", None, 401),          # 401 wins over 403
    ("/any", "127.0.0.1", ("alice", "wonder"), 200),
    ("/all", "127.0.0.2", None, 401),
    ("/all", "127.0.0.2", ("alice", "wonder"), 200),
    ("/all", "127.0.0.1", ("alice", "wonder"), 403),
    ("/all", "127.0.0.1", None, 403),          # the rules are asked first
])
def test_satisfy(srv, path, source, auth, status):
    r = ask(srv.port, path, auth and basic(*auth), source)
    assert r.status == status
    assert (r.header("WWW-Authenticate") is not None) == (status == 401)


def timed(conn, auth):
    t = time.perf_counter()
    r = conn.request(target="/", headers=[("Authorization", auth)])
    assert r.status == 401
    return time.perf_counter() - t


def test_wrong_password_time_has_no_gross_dependence_on_matched_bytes(
        server, prefix, test_modules):
    secret = "p" * 3000
    (prefix / "htpasswd").write_text("long:{PLAIN}%s\n" % secret)
    os.chmod(prefix / "htpasswd", 0o644)
    srv = start_http(server, prefix, """
        server { listen LISTEN; large_client_header_buffers 4 16k;
                 location / { auth_basic x; auth_basic_user_file htpasswd;
                              test_return ok; } }""",
        main="load_module %s;" % test_modules["hlv_test_return_module"])
    early = basic("long", "x" + secret[1:])
    late = basic("long", secret[:-1] + "x")
    samples = {early: [], late: []}
    with H1Connection(srv.port) as c:
        for _ in range(20):
            timed(c, early), timed(c, late)
        for _ in range(400):
            for auth in (early, late):
                samples[auth].append(timed(c, auth))
    a, b = (statistics.median(samples[k]) for k in (early, late))
    # generous: the machine is shared.  Over loopback this rules out only
    # a cost per matched byte far above a plain compare's (a byte-wise
    # early exit over 3000 bytes is nanoseconds, lost in the noise); the
    # compare itself reads every byte by construction.
    assert abs(a - b) < 0.25 * min(a, b) + 50e-6, (a, b)


def test_unknown_user_costs_a_hash(server, prefix, test_modules):
    slow = tool("mkpasswd", "-m", "sha512crypt", "-R", "300000", "pw")
    (prefix / "htpasswd").write_text("known:%s\n" % slow)
    os.chmod(prefix / "htpasswd", 0o644)
    srv = start_http(server, prefix, """
        server { listen LISTEN;
                 location / { auth_basic x; auth_basic_user_file htpasswd;
                              test_return ok; } }""",
        main="load_module %s;" % test_modules["hlv_test_return_module"])
    with H1Connection(srv.port, timeout=30) as c:
        known = statistics.median(timed(c, basic("known", "bad"))
                                  for _ in range(5))
        unknown = statistics.median(timed(c, basic("stranger", "bad"))
                                    for _ in range(5))
    assert known > 0.02, known            # the hash is what costs
    assert unknown > 0.5 * known, (unknown, known)


def test_auth_delay_holds_only_the_refusal(server, prefix, test_modules):
    (prefix / "htpasswd").write_text("u:{PLAIN}pw\n")
    os.chmod(prefix / "htpasswd", 0o644)
    srv = start_http(server, prefix, """
        server { listen LISTEN; auth_delay 300ms;
                 location / { auth_basic x; auth_basic_user_file htpasswd;
                              test_return ok; } }""",
        main="load_module %s;" % test_modules["hlv_test_return_module"])
    with H1Connection(srv.port) as c:
        # the timer is armed from the loop's cached time, which may lag the
        # clock by a few milliseconds
        assert timed(c, basic("u", "bad")) >= 0.29
        t = time.perf_counter()
        assert c.request(target="/", headers=[
            ("Authorization", basic("u", "pw"))]).status == 200
        assert time.perf_counter() - t < 0.25


def test_lines_that_straddle_the_read_buffer(server, prefix, test_modules):
    """The file is read 2048 bytes at a time: a line cut by a read, in its
    name, at its colon, in its password or before its newline, is the same
    line; so is the one after it."""
    line = "straddle:{PLAIN}secret-pw\n"
    cuts = [1, 5, 8, 9, 15, len(line) - 1, len(line), len(line) + 1]
    locations = ""
    for k in cuts:
        # a comment fills the file up to k bytes before the boundary
        filler = "#" + "x" * (2048 - k - 2) + "\n"
        text = filler + line + "after:{PLAIN}next\n"
        assert len(filler) + k == 2048
        (prefix / ("pw%d" % k)).write_text(text)
        os.chmod(prefix / ("pw%d" % k), 0o644)
        locations += ("location /k%d { auth_basic k; auth_basic_user_file "
                      "pw%d; test_return \"ok $remote_user\"; }\n" % (k, k))
    srv = start_http(server, prefix, "server { listen LISTEN;\n%s}"
                     % locations,
                     main="load_module %s;" % test_modules[
                         "hlv_test_return_module"])
    for k in cuts:
        for user, pw in (("straddle", "secret-pw"), ("after", "next")):
            r = ask(srv.port, "/k%d" % k, basic(user, pw))
            assert (r.status, r.body) == (200, b"ok " + user.encode()), \
                (k, user)
        # neither piece of a cut line is a line of its own
        for user, pw in (("straddle", "secret"), ("addle", "secret-pw"),
                         ("straddle", "{PLAIN}secret-pw")):
            assert ask(srv.port, "/k%d" % k, basic(user, pw)).status == 401, \
                (k, user, pw)
