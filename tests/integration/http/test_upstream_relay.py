"""The response relay and the backend header table, driven by the test
protocol module against scripted backends: buffered through temporary
files to a slow client, unbuffered, X-Accel-Buffering, X-Accel-Redirect,
X-Accel-Limit-Rate, hidden and passed headers, $upstream_cookie_*, the
charset of a Content-Type, storing, and a switch of protocols."""

import hashlib
import os
import socket
import time

import pytest

from halvo_test.clients import read_to_close
from halvo_test.scripted import Reply
from halvo_test.wait import wait_for
from halvo_test.web import get, make_site, start_http


def reply(*headers, body=b"", status=200, length=True):
    lines = ["HTTP/1.0 %d X" % status] + list(headers)
    if length:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def start(server, prefix, test_modules, location, extra="", **places):
    main = "load_module %s;" % test_modules["hlv_test_upstream_module"]
    body = """
        log_format relay '$status|$upstream_cookie_sid|$upstream_http_x_tag';
        server {
            listen LISTEN;
            access_log log/relay.log relay;
            location / {
                test_pass BACKEND;
                %s
            }
            %s
        }""" % (location, extra)
    return start_http(server, prefix, body, main=main, **places)


def raw(port, request, pause=0.0, timeout=10):
    """Sends request, waits pause seconds before reading: everything read
    until the server closes, and how long the reading took."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(request)
    time.sleep(pause)
    start = time.monotonic()
    data = read_to_close(s)
    s.close()
    return data, time.monotonic() - start


def split(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


GET = b"GET /f HTTP/1.0\r\nHost: t\r\n\r\n"


@pytest.mark.parametrize("max_temp", ["1m", "0"])
def test_buffered_spools_to_a_temp_file(server, prefix, test_modules,
                                        scripted, max_temp):
    body = os.urandom(12 * 1024 * 1024)
    sb = scripted([reply(body=body)])
    temp = prefix / "tmp"
    srv = start(server, prefix, test_modules, """
        test_buffers 4 8k;
        test_busy_buffers_size 16k;
        test_max_temp_file_size %s;
        test_temp_file_write_size 16k;
        test_temp_path %s;""" % (max_temp, temp), BACKEND=sb.address)

    data, _ = raw(srv.port, GET, pause=1.0)
    head, got = split(data)
    assert head.startswith("HTTP/1.1 200")
    assert "Content-Length: %d" % len(body) in head
    assert hashlib.sha256(got).hexdigest() == hashlib.sha256(body).hexdigest()

    spooled = "an upstream response is buffered to a temporary file" \
        in srv.log_text()
    assert spooled == (max_temp != "0")
    # the temporary file goes with the request
    assert [f for _, _, fs in os.walk(temp) for f in fs] == []


@pytest.mark.parametrize("location,header,streams", [
    ("test_buffering off;", None, True),
    ("", "X-Accel-Buffering: no", True),
    ("", "X-Accel-Buffering: yes", False),
    ("", None, False),
    # the header is refused where it is ignored
    ("test_ignore_headers X-Accel-Buffering;", "X-Accel-Buffering: no",
     False),
])
def test_unbuffered_passes_each_read(server, prefix, test_modules, scripted,
                                     location, header, streams):
    # the backend sends a part of an open-ended body and then waits
    head = [header] if header else []
    sb = scripted([Reply(reply(*head, body=b"first part", length=False),
                         hold=True)])
    srv = start(server, prefix, test_modules,
                location + " test_read_timeout 1500ms;", BACKEND=sb.address)

    s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
    s.sendall(GET)
    s.settimeout(0.8)
    got = b""
    try:
        while b"first part" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    s.close()
    assert (b"first part" in got) == streams
    assert b"X-Accel-Buffering" not in got


def test_accel_redirect(server, prefix, test_modules, scripted):
    root = make_site(prefix, {"f": b"named\n", "inner/x.txt": b"inner\n"})
    sb = scripted([
        reply("X-Accel-Redirect: @files", "Set-Cookie: sid=7",
              "Content-Disposition: attachment", "X-Tag: dropped",
              body=b"ignored"),
        reply("X-Accel-Redirect: /inner/x.txt?a=1", body=b""),
        reply("X-Accel-Redirect: /inner/../../etc/passwd"),
        reply("X-Accel-Redirect: /inner/x.txt", "X-Tag: kept", body=b"own"),
    ])
    srv = start(server, prefix, test_modules, "", extra="""
        location /two { test_pass BACKEND; }
        location /three { test_pass BACKEND; }
        location /ignored { test_pass BACKEND;
                            test_ignore_headers X-Accel-Redirect; }
        location @files { root ROOT; }
        location /inner/ { internal; root ROOT; }""",
        BACKEND=sb.address, ROOT=root)

    # a named location: the URI stays, and only the listed lines come along
    r = get(srv.port, "/f")
    assert (r.status, r.body) == (200, b"named\n")
    assert r.header("Set-Cookie") == "sid=7"
    assert r.header("Content-Disposition") == "attachment"
    assert r.header("X-Tag") is None

    # a URI with arguments: a POST goes on as a GET (static files refuse
    # a POST)
    raw_post = (b"POST /two HTTP/1.0\r\nHost: t\r\nContent-Length: 3\r\n\r\n"
                b"abc")
    data, _ = raw(srv.port, raw_post)
    head, body = split(data)
    assert head.startswith("HTTP/1.1 200") and body == b"inner\n"

    # an unsafe URI is a 404
    assert get(srv.port, "/three").status == 404

    # ignored: the backend's own response goes out
    r = get(srv.port, "/ignored")
    assert (r.status, r.body, r.header("X-Tag")) == (200, b"own", "kept")
    assert [q.split(b"\r\n")[0] for q in sb.requests] == [
        b"GET /f HTTP/1.0", b"POST /two HTTP/1.0", b"GET /three HTTP/1.0",
        b"GET /ignored HTTP/1.0"]


def test_accel_limit_rate(server, prefix, test_modules, scripted):
    body = b"x" * 60000
    sb = scripted([reply("X-Accel-Limit-Rate: 20000", body=body),
                   reply("X-Accel-Limit-Rate: 20000", body=body)])
    srv = start(server, prefix, test_modules, "", extra="""
        location /ignored { test_pass BACKEND;
                            test_ignore_headers X-Accel-Limit-Rate; }""",
                BACKEND=sb.address)

    data, slow = raw(srv.port, GET)
    assert split(data)[1] == body
    data, fast = raw(srv.port, b"GET /ignored HTTP/1.0\r\n\r\n")
    assert split(data)[1] == body
    assert slow > 1.5 and fast < 1.0, (slow, fast)


def test_hidden_and_passed_headers(server, prefix, test_modules, scripted):
    lines = ["X-Accel-Expires: 60", "X-Tag: t1", "X-Secret: s", "X-Pad: p",
             "Server: backend", "Set-Cookie: a=1", "Set-Cookie: sid=42; x",
             "Link: <a>", "Link: <b>"]
    sb = scripted([reply(*lines, body=b"one"), reply(*lines, body=b"two")])
    srv = start(server, prefix, test_modules, """
        test_hide_header X-Secret;
        test_pass_header X-Accel-Expires;""", extra="""
        location /plain { test_pass BACKEND; }""", BACKEND=sb.address)

    r = get(srv.port, "/")
    assert r.body == b"one"
    assert r.header("X-Accel-Expires") == "60"
    assert r.header("X-Secret") is None
    assert r.header("X-Pad") is None
    assert r.header("X-Tag") == "t1"
    assert r.header_all("Set-Cookie") == ["a=1", "sid=42; x"]
    assert r.header_all("Link") == ["<a>", "<b>"]
    assert r.header("Server") != "backend"

    r = get(srv.port, "/plain")
    assert r.header("X-Accel-Expires") is None
    assert r.header("X-Secret") == "s"

    log = prefix / "log" / "relay.log"
    lines = wait_for(lambda: log.read_text().splitlines(),
                     ok=lambda l: len(l) == 2, timeout=3)
    assert lines == ["200|42|t1", "200|42|t1"]


@pytest.mark.parametrize("value", [
    'text/html; charset="utf-8"', "text/plain; charset=koi8-r",
    # a lone quote leaves nothing to strip
    'text/html; charset="', "text/html;charset=",
])
def test_content_type_charset(server, prefix, test_modules, scripted, value):
    # the line goes out as the backend sent it; the charset found in it
    # is the charset filter's
    sb = scripted([reply("Content-Type: " + value, body=b"ok")])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address)
    r = get(srv.port, "/")
    assert (r.status, r.header("Content-Type"), r.body) == (200, value, b"ok")


def test_framing_errors(server, prefix, test_modules, scripted):
    sb = scripted([
        reply("Content-Length: 2", body=b"ok"),
        reply("Transfer-Encoding: gzip", body=b"ok", length=False),
        reply("Content-Length: x", body=b"ok", length=False),
        reply("Transfer-Encoding: chunked", body=b"ok"),
    ])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address)
    for _ in range(4):
        assert get(srv.port, "/").status == 502
    log = srv.log_text()
    assert "upstream sent duplicate header line" in log
    assert 'upstream sent unknown "Transfer-Encoding": "gzip"' in log
    assert 'upstream sent invalid "Content-Length" header' in log
    assert ('upstream sent "Content-Length" and "Transfer-Encoding" '
            'headers at the same time') in log


def test_store(server, prefix, test_modules, scripted):
    store = prefix / "store"
    store.mkdir()
    os.chmod(store, 0o777)
    body = os.urandom(50000)
    sb = scripted([
        reply("Last-Modified: Mon, 28 Sep 1970 06:00:00 GMT", body=body),
        reply(body=b"unsafe"),
        reply(status=404, body=b"no"),
        reply(body=b"short", length=False),
    ], close_after=1)
    srv = start(server, prefix, test_modules, """
        test_store STORE$request_uri;
        test_store_access user:rw group:rw all:r;
        test_temp_path TEMP;""", BACKEND=sb.address, STORE=store,
                TEMP=prefix / "tmp")

    r = get(srv.port, "/a/b/page.html")
    assert r.body == body
    path = store / "a" / "b" / "page.html"
    # the client may have all of the body before the file is in place
    wait_for(path.exists, timeout=3)
    assert path.read_bytes() == body
    assert os.stat(path).st_mode & 0o777 == 0o664
    assert os.stat(path).st_mtime == 23349600

    # "../" of the raw request line never leaves the store
    data, _ = raw(srv.port, b"GET /x/../escaped HTTP/1.0\r\n\r\n")
    assert split(data)[1] == b"unsafe"
    assert "is unsafe, not stored" in srv.log_text()
    assert not (store / "escaped").exists()
    assert not (store / "x").exists()

    # only a 200 is stored
    assert get(srv.port, "/missing").status == 404
    assert not (store / "missing").exists()

    # an open-ended body is stored once the backend closes
    r = get(srv.port, "/short")
    assert r.body == b"short"
    wait_for((store / "short").exists, timeout=3)
    assert (store / "short").read_bytes() == b"short"


def test_store_on_a_full_disk(server, prefix, test_modules, scripted,
                              full_disk):
    import re
    from halvo_test.disks import WRITE_FAILED

    bodies = [os.urandom(200000) for _ in range(2)]
    # with a length, and one that ends when the backend closes
    sb = scripted([reply(body=bodies[0]),
                   reply(body=bodies[1], length=False)], close_after=1)
    srv = full_disk.start(lambda: start(server, prefix, test_modules, """
        test_store STORE$request_uri;
        test_temp_path STORE/tmp;
        test_buffers 4 8k; test_busy_buffers_size 16k;""",
        BACKEND=sb.address, STORE=full_disk.dir,
        allowed=[WRITE_FAILED]))

    # the answer is relayed whole and the connection goes on
    from halvo_test import H1Connection
    with H1Connection(srv.port) as c:
        for i, body in enumerate(bodies):
            r = c.request("GET", "/s%d" % i)
            assert (r.status, r.body) == (200, body)

    def failed():
        return [ln for ln in srv.log_text().splitlines()
                if re.search(WRITE_FAILED, ln)]

    assert len(failed()) == 2, failed()
    # nothing half-written is left, under its name or another
    wait_for(lambda: full_disk.files() == [], timeout=3,
             what="no file left")


def test_upgrade_tunnel(server, prefix, test_modules, scripted):
    sb = scripted([Reply(b"HTTP/1.1 101 Switching Protocols\r\n"
                         b"Upgrade: x\r\nConnection: upgrade\r\n\r\nhello",
                         hold=True)])
    srv = start(server, prefix, test_modules, "test_read_timeout 1s;",
                BACKEND=sb.address)

    s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
    # bytes after the request go to the backend first
    s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nUpgrade: x\r\n"
              b"Connection: upgrade\r\n\r\nping")
    got = b""
    while b"hello" not in got:
        chunk = s.recv(4096)
        assert chunk
        got += chunk
    assert got.startswith(b"HTTP/1.1 101")
    s.sendall(b"pong")
    deadline = time.time() + 3
    while time.time() < deadline and b"pingpong" not in sb.received[0]:
        time.sleep(0.05)
    s.close()
    assert sb.received[0].endswith(b"\r\n\r\npingpong")
