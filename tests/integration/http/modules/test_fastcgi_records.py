"""The FastCGI record stream both ways, against a scripted application:
the request's records as sent (buffered and streamed bodies cut into
STDIN records, the keep-connection flag, length fields, suppressed
headers), and responses an application may send (a header split across
records, stderr before and after the header and more of it than the
buffer holds, catch_stderr, END_REQUEST with padding, Content-Length
overruns, records with a wrong request id)."""

import pytest

from halvo_test import fastcgi
from halvo_test.web import exchange, get, start_http


SITE = """
    server {
        listen LISTEN;
        client_max_body_size 4m;
        fastcgi_buffer_size 256;
        fastcgi_param SCRIPT_NAME $uri;
        fastcgi_param VALUE $arg_v;
        fastcgi_param NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN x;
        location / {
            fastcgi_pass APP;
        }
        location /keep/ {
            fastcgi_keep_conn on;
            fastcgi_pass APP;
        }
        location /stream/ {
            fastcgi_request_buffering off;
            fastcgi_pass APP;
        }
        location /unbuffered/ {
            fastcgi_buffering off;
            fastcgi_pass APP;
        }
        location /catch/ {
            fastcgi_catch_stderr Fatal;
            fastcgi_pass APP;
        }
        location /nobody/ {
            fastcgi_pass_request_body off;
            fastcgi_pass_request_headers off;
            fastcgi_pass APP;
        }
    }
"""


def ok(body=b"hello", head=b"Content-Type: text/plain\r\n"):
    return head + b"\r\n" + body


@pytest.fixture
def app_site(server, prefix, scripted):
    def make(replies):
        # an application closes once it has answered, unless asked to
        # keep the connection
        app = scripted(replies, until=fastcgi.complete, repeat=True,
                       close_after=1)
        srv = start_http(server, prefix, SITE, APP="127.0.0.1:%d" % app.port)
        return srv, app
    return make


def post(port, path, body):
    raw = ("POST %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
           "Content-Length: %d\r\n\r\n" % (path, len(body))).encode() + body
    return exchange(port, raw)[0]


@pytest.mark.parametrize("path", ["/x", "/stream/x"])
def test_body_in_stdin_records(app_site, path):
    srv, app = app_site([fastcgi.response(ok())])
    body = bytes(range(256)) * 4096 + b"tail5"
    r = post(srv.port, path, body)
    assert r.status == 200 and r.body == b"hello"
    data = app.requests[0]
    req = fastcgi.parse_request(data)
    assert req.stdin == body
    records, rest = fastcgi.split(data)
    assert rest == b""
    stdin = [c for t, _, c in records if t == fastcgi.STDIN]
    assert all(0 < len(c) <= 32768 for c in stdin[:-1]) and stdin[-1] == b""
    # every record's content and padding keep the stream 8-byte aligned
    assert len(data) % 8 == 0
    assert req.flags == 0 and req.role == 1


def test_keep_conn_flag_and_empty_requests(app_site):
    srv, app = app_site([fastcgi.response(ok())])
    assert get(srv.port, "/keep/x").status == 200
    assert fastcgi.parse_request(app.requests[0]).flags == 1
    assert get(srv.port, "/nobody/x", headers="X-A: b\r\n").status == 200
    req = fastcgi.parse_request(app.requests[1])
    assert req.stdin == b""
    names = [n for n, _ in req.params]
    assert b"HTTP_X_A" not in names and b"SCRIPT_NAME" in names


@pytest.mark.parametrize("n", [127, 128, 300])
def test_length_fields(app_site, n):
    srv, app = app_site([fastcgi.response(ok())])
    value = "v" * n
    assert get(srv.port, "/x?v=" + value).status == 200
    data = app.requests[0]
    req = fastcgi.parse_request(data)
    assert (b"VALUE", value.encode()) in req.params
    assert (b"N" * 128, b"x") in req.params
    # a length of 127 takes one byte, 128 and more four with the top bit
    field = bytes([n]) if n < 128 else bytes([0x80, 0, n >> 8, n & 0xff])
    assert b"\x05" + field + b"VALUE" in data
    assert b"\x80\x00\x00\x80\x01" + b"N" * 128 in data


def test_params_record_too_big(app_site):
    srv, app = app_site([fastcgi.response(ok())])
    r = get(srv.port, "/x", headers="X-Big: %s\r\n" % ("b" * 70000))
    assert r.status in (400, 431, 500)
    if r.status == 500:
        assert "fastcgi request record is too big" in srv.log_text()


def stdout(data):
    return fastcgi.record(fastcgi.STDOUT, data)


def end():
    return fastcgi.record(fastcgi.END_REQUEST, b"\0" * 8)


@pytest.mark.parametrize("reply, status, body, log", [
    # a header line cut across two records
    (stdout(b"Content-Ty") + stdout(b"pe: text/x\r\nX-A: 1\r\n\r\nbody")
     + stdout(b"") + end(), 200, b"body", None),
    # stderr before the header, trimmed of dots and line ends
    (fastcgi.record(fastcgi.STDERR, b"Warning: x.\r\n")
     + stdout(ok(b"b")) + end(), 200, b"b", 'FastCGI sent in stderr: "Warning: x"'),
    (fastcgi.record(fastcgi.STDERR, b"...") + stdout(ok(b"b")) + end(),
     200, b"b", 'FastCGI sent in stderr: "."'),
    # more stderr than the header buffer before any stdout
    (b"".join(fastcgi.record(fastcgi.STDERR, b"e" * 200) for _ in range(5))
     + stdout(ok(b"after")) + end(), 200, b"after", None),
    # stderr inside the body
    (stdout(ok(b"one")) + fastcgi.record(fastcgi.STDERR, b"late news")
     + stdout(b"two") + end(), 200, b"onetwo", "late news"),
    # Content-Length cuts an overlong body
    (stdout(b"Content-Length: 10\r\n\r\n0123456789ab") + end(), 200,
     b"0123456789", "upstream sent more data than specified"),
    # the application's own request id is not ours
    (fastcgi.record(fastcgi.STDOUT, ok(), request_id=2) + end(), 502, None,
     "unexpected FastCGI request id low byte: 2"),
    (b"\x02" + stdout(ok())[1:], 502, None,
     "unsupported FastCGI protocol version: 2"),
    (end(), 502, None, "unexpected FastCGI record: 3"),
    (stdout(b"") + end(), 502, None,
     "upstream prematurely closed FastCGI stdout"),
    (stdout(b"Bad Header Line\r\n\r\n") + end(), 502, None,
     "upstream sent invalid header"),
])
@pytest.mark.parametrize("where", ["/x", "/unbuffered/x", "/keep/x"])
def test_responses(app_site, reply, status, body, log, where):
    srv, app = app_site([reply])
    r = get(srv.port, where)
    assert r.status == status
    if body is not None:
        assert r.body == body
    if log:
        assert log in srv.log_text()


def test_catch_stderr(app_site):
    before = fastcgi.record(fastcgi.STDERR, b"Fatal error here") \
        + stdout(ok(b"x")) + end()
    srv, app = app_site([before])
    assert get(srv.port, "/catch/x").status == 502
    assert get(srv.port, "/x").status == 200


def test_split_line_at_every_byte(app_site):
    head = b"Status: 201 Made\r\nX-Long: " + b"y" * 100 + b"\r\n\r\n"
    replies = []
    for cut in range(1, len(head)):
        replies.append(stdout(head[:cut]) + stdout(head[cut:] + b"z") + end())
    srv, app = app_site(replies)
    for cut in range(1, len(head)):
        r = get(srv.port, "/x")
        assert r.status == 201, cut
        assert r.header("X-Long") == "y" * 100, cut
        assert r.body == b"z"


def test_kept_connection_serves_the_next_request(server, prefix, scripted):
    reply = fastcgi.response(ok(b"k"))
    app = scripted([reply], until=fastcgi.complete, repeat=True)
    srv = start_http(server, prefix, """
        upstream app { server APP; keepalive 2; }
        server {
            listen LISTEN;
            location / { fastcgi_keep_conn on; fastcgi_pass app; }
            location /unbuffered/ {
                fastcgi_keep_conn on;
                fastcgi_buffering off;
                fastcgi_pass app;
            }
        }
    """, APP="127.0.0.1:%d" % app.port)
    for path in ["/a", "/unbuffered/b", "/c", "/unbuffered/d"]:
        r = get(srv.port, path)
        assert r.status == 200 and r.body == b"k"
    assert len(app.requests) == 4
    assert app.connections == 1


@pytest.mark.parametrize("word, until", [
    ("fastcgi", fastcgi.complete), ("uwsgi", None), ("scgi", None)])
def test_retry_sends_the_same_request(server, prefix, scripted, word, until):
    """A backend whose answer is broken: the next one gets the request,
    body and all, byte for byte as the first did."""
    from halvo_test import scgi, uwsgi
    until = until or {"uwsgi": uwsgi.complete, "scgi": scgi.complete}[word]
    good = (fastcgi.response(ok(b"second")) if word == "fastcgi"
            else b"Status: 200 OK\r\nContent-Length: 6\r\n\r\nsecond")
    bad = scripted([b"\x09broken"], until=until, repeat=True, close_after=1)
    fine = scripted([good], until=until, repeat=True, close_after=1)
    srv = start_http(server, prefix, """
        upstream two { server BAD; server FINE; }
        server {
            listen LISTEN;
            client_body_buffer_size 1m;
            location / {
                WORD_param CONTENT_LENGTH $content_length;
                WORD_next_upstream error invalid_header non_idempotent;
                WORD_pass two;
            }
        }
    """.replace("WORD", word), BAD="127.0.0.1:%d" % bad.port,
        FINE="127.0.0.1:%d" % fine.port)
    body = bytes(range(256)) * 400
    r = post(srv.port, "/", body)
    assert r.status == 200 and r.body == b"second"
    assert bad.requests[0] == fine.requests[0]
    assert body in fine.requests[0] or word == "fastcgi"
    if word == "fastcgi":
        assert fastcgi.parse_request(fine.requests[0]).stdin == body


CACHED = """
    fastcgi_cache_path PREFIX/cache keys_zone=one:1m;
    server {
        listen LISTEN;
        fastcgi_buffer_size 1k;
        add_header X-Cache "[$upstream_cache_status]" always;
        location / {
            fastcgi_cache one;
            fastcgi_cache_key $uri;
            fastcgi_cache_valid 200 1h;
            fastcgi_pass APP;
        }
    }
"""


@pytest.mark.parametrize("stderr", [
    # more than the buffer holds before stdout: the buffer starts over
    [b"e" * 300] * 5,
    # and once more with stderr left in the buffer before stdout
    [b"e" * 300] * 4 + [b"tail"],
])
def test_cached_after_large_stderr(server, prefix, scripted, stderr):
    """The cache keeps the backend's bytes from the header on; stderr that
    made the buffer start over must leave well-formed records there, or the
    entry reads back as garbage."""
    reply = (b"".join(fastcgi.record(fastcgi.STDERR, e) for e in stderr)
             + stdout(ok(b"after")) + stdout(b"") + end())
    app = scripted([reply], until=fastcgi.complete, repeat=True,
                   close_after=1)
    srv = start_http(server, prefix,
                     CACHED.replace("PREFIX", str(prefix)),
                     APP="127.0.0.1:%d" % app.port)
    for status in ("MISS", "HIT", "HIT"):
        r = get(srv.port, "/x")
        assert (r.status, r.body, r.header("X-Cache")) == \
            (200, b"after", "[%s]" % status), srv.log_text()
    assert len(app.requests) == 1
