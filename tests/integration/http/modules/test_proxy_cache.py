"""The proxy in front of the disk cache, against python backends: the
default key built from the pass URL and proxy_cache_key, revalidation
with the cached validators, stale answers, the lock, Vary variants, HEAD
fetched as GET, a kept backend connection and HTTP/2 clients on a hit."""

import glob
import hashlib
import http.server
import os
import threading
import time
import types

import pytest

from halvo_test.server import free_port
from halvo_test.stdclients import curl, http_date
from halvo_test.wait import wait_for
from halvo_test.web import check_http, get, raw_response, start_http


class Backend(http.server.ThreadingHTTPServer):
    """Records every request (method, path, headers, peer port) and answers
    with what respond(handler) returns: status, header pairs, body."""
    daemon_threads = True

    def __init__(self, respond):
        super().__init__(("127.0.0.1", 0), Handler)
        self.respond = respond
        self.requests = []
        self.address = "127.0.0.1:%d" % self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, head):
        # one handler serves a whole kept connection: record a copy
        seen = types.SimpleNamespace(command=self.command, path=self.path,
                                     headers=self.headers,
                                     peer_port=self.client_address[1],
                                     server=self.server)
        self.server.requests.append(seen)
        code, headers, body = self.server.respond(seen)
        # a status may come with its own reason text
        code, reason = code if isinstance(code, tuple) else (code, None)
        self.send_response(code, reason)
        for k, v in headers:
            self.send_header(k, v)
        if code not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head and code not in (204, 304):
            self.wfile.write(body)

    def do_GET(self):
        self.answer(False)

    def do_HEAD(self):
        self.answer(True)

    def log_message(self, *args):
        pass


@pytest.fixture
def backend():
    made = []

    def make(respond):
        srv = Backend(respond)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        made.append(srv)
        return srv

    yield make
    for srv in made:
        srv.shutdown()
        srv.server_close()


def fixed(body=b"body", *headers, code=200):
    return lambda h: (code, [("Cache-Control", "max-age=100")]
                      + list(headers), body)


def start(server, prefix, locations, http="", **places):
    body = """
        log_format cache '$request_uri|$upstream_cache_status';
        proxy_cache_path CACHE keys_zone=one:1m;
        %s
        server {
            listen LISTEN;
            access_log log/cache.log cache;
            add_header X-Cache $upstream_cache_status always;
            proxy_cache one;
            %s
        }""" % (http, locations)
    places.setdefault("CACHE", prefix / "cache")
    return start_http(server, prefix, body, **places)


def cache_keys(prefix):
    """name -> the key line of every file in the cache"""
    keys = {}
    for f in glob.glob(str(prefix / "cache" / "**"), recursive=True):
        if os.path.isfile(f):
            data = open(f, "rb").read()
            keys[os.path.basename(f)] = data[336:].split(b"\n")[1][5:]
    return keys


# location, the two requests (the second must hit), the key
KEYS = [
    ("location / { proxy_pass http://B; }", "/k?a=1", "/k?a=1",
     "http://B/k?a=1"),
    ("location /a/ { proxy_pass http://B/x/; }", "/a/c?d=1", "/a/c?d=1",
     "http://B/x/c?d=1"),
    ("location / { proxy_pass http://grp; }", "/k", "/k", "http://grp/k"),
    # a URL with variables: its own URI part, evaluated
    ("location / { set $t B; proxy_pass http://$t/fixed; }", "/p", "/q",
     "http://B/fixed"),
    ("location / { proxy_cache_key $host$uri; proxy_pass http://B; }",
     "/k?a=1", "/k?a=2", "localhost/k"),
    # the key set at server level, the zone chosen per request
    ("proxy_cache_key $uri; location / { proxy_cache $zone; "
     "proxy_pass http://B; }", "/z", "/z?x", "/z"),
]


@pytest.mark.parametrize("location,first,second,key", KEYS)
def test_default_key_and_proxy_cache_key(server, prefix, backend, location,
                                         first, second, key):
    b = backend(fixed())
    srv = start(server, prefix, location,
                http="upstream grp { server B; } map $uri $zone "
                     "{ default one; }",
                B=b.address)
    key = key.replace("B", b.address).encode()

    r1 = get(srv.port, first)
    r2 = get(srv.port, second)
    assert (r1.status, r1.header("X-Cache"), r1.body) == (200, "MISS", b"body")
    assert (r2.status, r2.header("X-Cache"), r2.body) == (200, "HIT", b"body")
    assert len(b.requests) == 1
    assert cache_keys(prefix) == {hashlib.md5(key).hexdigest(): key}
    # a line is written once the response has gone
    log = wait_for(lambda: (prefix / "log" / "cache.log").read_text().split(),
                   ok=lambda lines: len(lines) == 2)
    assert log == ["%s|MISS" % first, "%s|HIT" % second]


def test_proxy_cache_key_twice_is_refused(prefix):
    proc = check_http(prefix, """
        proxy_cache_path %s keys_zone=one:1m;
        server { listen 127.0.0.1:%d;
            location / { proxy_cache one; proxy_cache_key $uri;
                         proxy_cache_key $uri; proxy_pass http://h; } }
        """ % (prefix / "cache", free_port()), server=False)
    assert proc.returncode != 0
    assert '"proxy_cache_key" directive is duplicate' in proc.stderr


LAST_MODIFIED = "Thu, 01 Jan 2026 00:00:00 GMT"


@pytest.mark.parametrize("revalidate", [True, False])
def test_revalidation_sends_the_cached_validators(server, prefix, backend,
                                                  revalidate):
    """The client's own conditions and ranges never reach the backend of
    a cached location; an expired entry is revalidated with its own
    Last-Modified and ETag, and a 304 keeps its body."""
    def respond(h):
        if h.headers.get("If-None-Match") == '"v1"':
            return 304, [("Cache-Control", "max-age=100")], b""
        return (200, [("Cache-Control", "max-age=1"),
                      ("Last-Modified", LAST_MODIFIED), ("ETag", '"v1"')],
                b"version %d" % len(h.server.requests))

    b = backend(respond)
    srv = start(server, prefix, """location / { proxy_pass http://B;
                                     proxy_cache_revalidate %s; }"""
                % ("on" if revalidate else "off"), B=b.address)

    # conditions a cached answer must not depend on: all hold
    client = ("If-None-Match: \"mine\"\r\nIf-Modified-Since: %s\r\n"
              "If-Match: *\r\nIf-Unmodified-Since: %s\r\nIf-Range: x\r\n"
              % (http_date(0), http_date(time.time() + 10)))
    r = get(srv.port, "/r", client)
    assert (r.status, r.header("X-Cache"), r.body) == (200, "MISS",
                                                       b"version 1")
    sent = b.requests[0].headers
    for name in ("If-None-Match", "If-Modified-Since", "If-Match",
                 "If-Unmodified-Since", "If-Range"):
        assert name not in sent

    time.sleep(2.1)
    r = get(srv.port, "/r")
    sent = b.requests[1].headers
    if revalidate:
        assert (sent["If-Modified-Since"], sent["If-None-Match"]) == (
            LAST_MODIFIED, '"v1"')
        assert (r.status, r.header("X-Cache"), r.body) == (
            200, "REVALIDATED", b"version 1")
        # the 304's validity now holds
        r = get(srv.port, "/r")
        assert (r.header("X-Cache"), r.body) == ("HIT", b"version 1")
        assert len(b.requests) == 2
    else:
        assert "If-None-Match" not in sent
        assert "If-Modified-Since" not in sent
        assert (r.header("X-Cache"), r.body) == ("EXPIRED", b"version 2")


@pytest.mark.parametrize("use_stale,failure", [
    ("error timeout", "down"),
    ("http_500", "500"),
    ("off", "down"),
])
def test_stale_when_the_backend_fails(server, prefix, backend, use_stale,
                                      failure):
    calls = []

    def respond(h):
        calls.append(1)
        if len(calls) == 1:
            return 200, [("Cache-Control", "max-age=1")], b"first"
        return 500, [], b"broken"

    b = backend(respond)
    srv = start(server, prefix, """location / { proxy_pass http://B;
                                     proxy_cache_use_stale %s; }"""
                % use_stale, B=b.address)

    assert get(srv.port, "/s").body == b"first"
    time.sleep(2.1)
    if failure == "down":
        b.shutdown()
        b.server_close()

    r = get(srv.port, "/s")
    if use_stale == "off":
        assert r.status == 502
    else:
        assert (r.status, r.header("X-Cache"), r.body) == (200, "STALE",
                                                           b"first")


def test_lock_lets_one_request_fetch(server, prefix, backend):
    def respond(h):
        time.sleep(1.0)
        return 200, [("Cache-Control", "max-age=100")], b"once"

    b = backend(respond)
    srv = start(server, prefix, """location / { proxy_pass http://B;
                                     proxy_cache_lock on; }""", B=b.address)

    results = []
    threads = [threading.Thread(target=lambda: results.append(
                   get(srv.port, "/lock"))) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)

    assert [(r.status, r.body) for r in results] == [(200, b"once")] * 10
    assert sorted(r.header("X-Cache") for r in results) == (
        ["HIT"] * 9 + ["MISS"])
    assert len(b.requests) == 1


def test_vary_keeps_one_variant_per_value(server, prefix, backend):
    b = backend(lambda h: (200, [("Cache-Control", "max-age=100"),
                                 ("Vary", "Accept-Encoding")],
                           h.headers.get("Accept-Encoding", "-").encode()))
    srv = start(server, prefix, "location / { proxy_pass http://B; }",
                B=b.address)

    seen = []
    for value in ("gzip", "identity", "gzip", "identity"):
        r = get(srv.port, "/v", "Accept-Encoding: %s\r\n" % value)
        assert r.body == value.encode()
        seen.append(r.header("X-Cache"))
    assert seen == ["MISS", "MISS", "HIT", "HIT"]
    assert len(b.requests) == 2


@pytest.mark.parametrize("location,methods,second", [
    # HEAD fetched as GET stores the whole body for the GET after it
    ("", ["GET"], "HIT"),
    # sent as HEAD it must be keyed apart, or the GET would get no body
    ("proxy_cache_convert_head off; proxy_cache_key $request_method$uri;",
     ["HEAD", "GET"], "MISS"),
])
def test_head(server, prefix, backend, location, methods, second):
    b = backend(fixed(b"the body"))
    srv = start(server, prefix, "location / { proxy_pass http://B; %s }"
                % location, B=b.address)

    r = get(srv.port, "/h", method="HEAD")
    assert (r.status, r.header("X-Cache"), r.body) == (200, "MISS", b"")
    assert r.header("Content-Length") == "8"
    r = get(srv.port, "/h")
    assert (r.header("X-Cache"), r.body) == (second, b"the body")
    assert [h.command for h in b.requests] == methods


def test_kept_backend_connection(server, prefix, backend):
    """Misses and a revalidation's 304 go over one kept connection; hits
    do not touch it."""
    def respond(h):
        if h.headers.get("If-None-Match") == '"e"':
            return 304, [("Cache-Control", "max-age=100")], b""
        return (200, [("Cache-Control", "max-age=1"), ("ETag", '"e"')],
                h.path.encode())

    b = backend(respond)
    srv = start(server, prefix, """location / { proxy_pass http://kept;
                                     proxy_http_version 1.1;
                                     proxy_set_header Connection "";
                                     proxy_cache_revalidate on; }""",
                http="upstream kept { server B; keepalive 2; }", B=b.address)

    assert get(srv.port, "/a").header("X-Cache") == "MISS"
    assert get(srv.port, "/a").header("X-Cache") == "HIT"
    time.sleep(2.1)
    r = get(srv.port, "/a")
    assert (r.header("X-Cache"), r.body) == ("REVALIDATED", b"/a")
    r = get(srv.port, "/b")
    assert (r.header("X-Cache"), r.body) == ("MISS", b"/b")
    assert [h.path for h in b.requests] == ["/a", "/a", "/b"]
    assert len({h.peer_port for h in b.requests}) == 1


def test_http2_client_on_a_hit(server, prefix, backend):
    body = os.urandom(70000)
    b = backend(fixed(body, ("Content-Type", "application/x-test")))
    h2 = free_port()
    srv = start(server, prefix, """listen 127.0.0.1:H2 http2;
                location / { proxy_pass http://B; }""", B=b.address, H2=h2)

    r = curl(h2, "/big", http2=True)
    assert (r.status, r.header("x-cache"), r.body) == (200, "MISS", body)
    for port, http2 in ((h2, True), (srv.port, False)):
        r = curl(port, "/big", http2=http2)
        assert (r.status, r.header("x-cache")) == (200, "HIT")
        assert r.header("content-type") == "application/x-test"
        assert r.header("content-length") == str(len(body))
        assert r.body == body
    r = curl(h2, "/big", http2=True, method="HEAD")
    assert (r.status, r.header("x-cache"), r.body) == (200, "HIT", b"")
    assert len(b.requests) == 1


# the bodies of the hits below: none, within the 4k buffer the file's start
# is read into, past it, and past what the open file cache keeps whole
HIT_SIZES = [0, 100, 3500, 5000, 20000, 70000]


@pytest.mark.parametrize("kept", ["", "open_file_cache max=10;"])
def test_hit_bodies(server, prefix, backend, kept):
    """A hit sends the stored body byte for byte, whole or a range of it,
    whether it was read with the start of the file, is kept in memory by
    the open file cache, or goes out of the file."""
    bodies = {"/%d" % n: os.urandom(n) for n in HIT_SIZES}
    b = backend(lambda h: (200, [("Cache-Control", "max-age=100"),
                                 ("Accept-Ranges", "bytes")],
                           bodies[h.path]))
    srv = start(server, prefix, "location / { proxy_pass http://B; }",
                http=kept, B=b.address)

    for path, body in bodies.items():
        assert (get(srv.port, path).header("X-Cache"),
                get(srv.port, path).header("X-Cache")) == ("MISS", "HIT")
    # the hits again, from the copies kept by now
    for path, body in bodies.items():
        r = get(srv.port, path)
        assert (r.status, r.header("X-Cache"), r.body) == (200, "HIT", body)
        if len(body) > 20:
            r = get(srv.port, path, "Range: bytes=10-19\r\n")
            assert (r.status, r.body) == (206, body[10:20])
    assert len(b.requests) == len(bodies)


def test_kept_copy_follows_the_file(server, prefix, backend):
    """The bytes the open file cache keeps of a cache file follow a
    revalidation that rewrites its header in place (the next request is a
    hit, not expired again) and a new response that replaces the file."""
    version = {"/small": 1, "/large": 1, "/replaced": 1}
    large = os.urandom(20000)

    def respond(h):
        etag = '"%d"' % version[h.path]
        if h.headers.get("If-None-Match") == etag:
            return 304, [("Cache-Control", "max-age=100"), ("ETag", etag)], b""
        body = large if h.path == "/large" else b"v%d" % version[h.path]
        return 200, [("Cache-Control", "max-age=1"), ("ETag", etag)], body

    b = backend(respond)
    srv = start(server, prefix, """location / { proxy_pass http://B;
                                     proxy_cache_revalidate on; }""",
                http="open_file_cache max=10;", B=b.address)

    for path in version:
        assert get(srv.port, path).header("X-Cache") == "MISS"
        assert get(srv.port, path).header("X-Cache") == "HIT"
    time.sleep(2.1)
    version["/replaced"] = 2

    seen = []
    for path in version:
        for _ in range(2):
            r = get(srv.port, path)
            seen.append((path, r.header("X-Cache"), r.body))
    assert seen == [("/small", "REVALIDATED", b"v1"), ("/small", "HIT", b"v1"),
                    ("/large", "REVALIDATED", large), ("/large", "HIT", large),
                    ("/replaced", "EXPIRED", b"v2"),
                    ("/replaced", "HIT", b"v2")]
    assert len(b.requests) == 6


def head_of(port, path, http2=False):
    """A hit's status line and header lines as sent, but for the Date the
    server makes anew each second, and its body."""
    if http2:
        r = curl(port, path, http2=True)
        return ([(k, v) for k, v in r.headers if k != "date"], r.body)
    raw = raw_response(port, ("GET %s HTTP/1.1\r\nHost: localhost\r\n"
                              "Connection: close\r\n\r\n" % path).encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    return ([line for line in head.split(b"\r\n")
             if not line.startswith(b"Date: ")], body)


def test_hits_of_one_entry_per_location(server, prefix, backend):
    """Two locations sharing one entry each get their own hidden, passed
    and added lines on every hit, HTTP/1.1 and HTTP/2, the later hits (from
    the header kept parsed with the open file cache's copy) byte for byte
    the first: a reason text, repeated and duplicate lines in order."""
    b = backend(lambda h: (
        (203, "Kept Reason"),
        [("Cache-Control", "max-age=100"), ("Content-Type", "text/x-one"),
         ("X-Secret", "s1"), ("ETag", '"first"'), ("X-Multi", "m1"),
         ("ETag", '"second"'), ("X-Multi", "m2"), ("Link", "</l>; rel=x")],
        b"shared body"))
    h2 = free_port()
    srv = start(server, prefix, """listen 127.0.0.1:H2 http2;
        proxy_cache_key shared;
        proxy_cache_valid 203 1h;
        location /a/ { proxy_pass http://B; proxy_hide_header X-Secret;
                       add_header X-Cache $upstream_cache_status always;
                       add_header X-Loc a always; }
        location /b/ { proxy_pass http://B; proxy_pass_header Server;
                       add_header X-Cache $upstream_cache_status always;
                       add_header X-Loc b always; }""",
                http="open_file_cache max=10;", B=b.address, H2=h2)

    lines, body = head_of(srv.port, "/a/x")
    assert b"X-Cache: MISS" in lines and body == b"shared body"

    first = {}
    for _ in range(3):
        for loc in ("a", "b"):
            for http2 in (False, True):
                port = h2 if http2 else srv.port
                seen = head_of(port, "/%s/x" % loc, http2)
                assert (b"X-Cache: HIT" in seen[0]
                        or ("x-cache", "HIT") in seen[0])
                first.setdefault((loc, http2), seen)
                assert seen == first[(loc, http2)], (loc, http2)
    assert len(b.requests) == 1

    for loc, secret in (("a", False), ("b", True)):
        lines, body = first[(loc, False)]
        assert body == b"shared body"
        assert lines[0] == b"HTTP/1.1 203 Kept Reason"
        assert (b"X-Secret: s1" in lines) == secret
        assert any(x.startswith(b"Server: BaseHTTP") for x in lines) == secret
        assert [x for x in lines if x.startswith((b"ETag", b"X-Multi",
                                                  b"X-Loc", b"Link"))] == [
            b'ETag: "first"', b"X-Multi: m1", b"X-Multi: m2",
            b"Link: </l>; rel=x", b"X-Loc: " + loc.encode()]
        fields, body = first[(loc, True)]
        assert body == b"shared body"
        assert ("x-secret", "s1") in fields if secret else (
            "x-secret" not in dict(fields))
        assert [v for k, v in fields if k == "x-multi"] == ["m1", "m2"]
        assert dict(fields)["x-loc"] == loc
        assert dict(fields)["content-type"] == "text/x-one"


@pytest.mark.parametrize("kept", ["", "open_file_cache max=10;"])
def test_hit_header_after_revalidation_and_replacement(server, prefix,
                                                       backend, kept):
    """A 304 with other lines renews the entry but leaves its stored lines
    as they were; a new answer of the same size with other lines replaces
    them: the hits after each say so, whether the header is parsed every
    time or kept parsed with the open file cache's copy."""
    version = {"/reval": 1, "/replaced": 1}

    def respond(h):
        v = version[h.path]
        if h.path == "/reval" and h.headers.get("If-None-Match") == '"1"':
            return 304, [("Cache-Control", "max-age=100"), ("ETag", '"1"'),
                         ("X-Version", "%d" % v), ("X-New", "yes")], b""
        return 200, [("Cache-Control", "max-age=1"), ("ETag", '"%d"' % v),
                     ("X-Version", "%d" % v)], b"body %d" % v

    b = backend(respond)
    srv = start(server, prefix, """location / { proxy_pass http://B;
                                     proxy_cache_revalidate on; }""",
                http=kept, B=b.address)

    before = {}
    for path in version:
        assert b"X-Cache: MISS" in head_of(srv.port, path)[0]
        before[path] = head_of(srv.port, path)
        assert b"X-Cache: HIT" in before[path][0]
        assert head_of(srv.port, path) == before[path]
    time.sleep(2.1)
    version["/reval"] = version["/replaced"] = 2

    lines, body = head_of(srv.port, "/reval")
    assert b"X-Cache: REVALIDATED" in lines
    for _ in range(2):
        assert head_of(srv.port, "/reval") == before["/reval"]

    lines, body = head_of(srv.port, "/replaced")
    assert b"X-Cache: EXPIRED" in lines and body == b"body 2"
    for _ in range(2):
        lines, body = head_of(srv.port, "/replaced")
        assert lines == [x.replace(b"1", b"2") if x.startswith(
                             (b"ETag", b"X-Version")) else x
                         for x in before["/replaced"][0]]
        assert body == b"body 2"
    assert len(b.requests) == 4


@pytest.mark.parametrize("kept", ["", "open_file_cache max=10;"])
def test_conditional_hits(server, prefix, backend, kept):
    """The stored Last-Modified and ETag answer a client's conditions on
    every hit, the header parsed each time or kept parsed."""
    b = backend(fixed(b"conditional", ("Last-Modified", LAST_MODIFIED),
                      ("ETag", '"c1"')))
    srv = start(server, prefix, "location / { proxy_pass http://B; }",
                http=kept, B=b.address)

    assert get(srv.port, "/c").header("X-Cache") == "MISS"
    for _ in range(3):
        for cond, status in (("If-Modified-Since: " + LAST_MODIFIED, 304),
                             ("If-Modified-Since: " + http_date(0), 200),
                             ('If-None-Match: "c1"', 304),
                             ('If-None-Match: "other"', 200)):
            r = get(srv.port, "/c", cond + "\r\n")
            assert (r.status, r.header("X-Cache")) == (status, "HIT"), cond
            assert r.header("Last-Modified") == LAST_MODIFIED
            assert r.body == (b"conditional" if status == 200 else b"")
    assert len(b.requests) == 1


def test_rewritten_lines_of_kept_hits(server, prefix, backend):
    """proxy_redirect and proxy_cookie_path shorten a kept hit's Location
    and Set-Cookie in place: each hit rewrites its own copy of the values,
    never the kept ones, so every hit says the same."""
    b = backend(lambda h: (301, [
        ("Cache-Control", "max-age=100"),
        ("Location", "http://%s/a/long/prefix/there" % h.server.address),
        ("Set-Cookie", "id=1; Path=/a/long/prefix/x")], b"moved"))
    srv = start(server, prefix, """location / { proxy_pass http://B;
                proxy_cache_valid 301 1h;
                proxy_ignore_headers Set-Cookie;
                proxy_redirect http://B/a/long/prefix/ /s/;
                proxy_cookie_path /a/long/prefix/ /c/; }""",
                http="open_file_cache max=10;", B=b.address)

    seen = [get(srv.port, "/m") for _ in range(4)]
    assert [r.header("X-Cache") for r in seen] == ["MISS", "HIT", "HIT",
                                                    "HIT"]
    for r in seen:
        assert (r.status, r.header("Location")) == (
            301, "http://localhost:%d/s/there" % srv.port)
        assert r.header("Set-Cookie") == "id=1; Path=/c/x"
    assert len(b.requests) == 1
