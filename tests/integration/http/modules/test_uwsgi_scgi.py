"""The uwsgi and SCGI gateways against a real uwsgi running a WSGI app
that echoes its environ and body as JSON: on a uwsgi socket, an SCGI
socket (Status header) and an SCGI NPH socket (status line); every CGI
variable, joined and suppressed headers, httpoxy, bodies buffered and
streamed, a header block past uwsgi's 4096-byte default; and, against a
scripted application, the exact bytes of both request formats."""

import hashlib
import json
import re
import socket
import time

import pytest

from halvo_test import scgi, uwsgi
from halvo_test.web import (check_location, exchange, get, raw_response,
                            start_http)


APP = r'''
import json

def application(environ, start_response):
    body = environ["wsgi.input"].read()
    env = {k: v for k, v in environ.items() if isinstance(v, str)}
    status = env.get("HTTP_X_STATUS", "200 OK")
    out = json.dumps({"env": env, "len": len(body),
                      "body": body[:64].decode("latin-1")}).encode()
    start_response(status, [("Content-Type", "application/json"),
                            ("X-App", "echo")])
    return [out]
'''


def site(word):
    return """
    server {
        listen LISTEN;
        client_max_body_size 4m;
        underscores_in_headers on;
        large_client_header_buffers 4 16k;
        WORD_param REQUEST_METHOD $request_method;
        WORD_param REQUEST_URI $request_uri;
        WORD_param PATH_INFO $uri;
        WORD_param QUERY_STRING $query_string;
        WORD_param CONTENT_TYPE $content_type;
        WORD_param CONTENT_LENGTH $content_length;
        WORD_param SERVER_NAME $server_name;
        WORD_param SERVER_PORT $server_port;
        WORD_param SERVER_PROTOCOL $server_protocol;
        WORD_param REMOTE_ADDR $remote_addr;
        WORD_param MAYBE $arg_maybe if_not_empty;
        WORD_param HTTP_X_DROPPED "";
        location / {
            WORD_pass APP;
        }
        location /stream/ {
            WORD_request_buffering off;
            WORD_buffering off;
            WORD_pass APP;
        }
    }
""".replace("WORD", word)


KINDS = {
    "uwsgi": ("uwsgi", "socket"),
    "scgi": ("scgi", "scgi-socket"),
    "scgi-nph": ("scgi", "scgi-nph-socket"),
}


@pytest.fixture(params=sorted(KINDS))
def app_site(request, server, prefix, uwsgi_app):
    word, socket = KINDS[request.param]
    app = uwsgi_app(APP, socket=socket, buffer_size=32768)
    srv = start_http(server, prefix, site(word), APP=app.address)
    return srv


def echo(r):
    assert r.status == 200, (r, r.body[:300])
    assert r.header("X-App") == "echo"
    return json.loads(r.body)


def test_every_variable(app_site):
    srv = app_site
    out = echo(get(srv.port, "/p/q?a=1",
                   headers="Accept: x\r\nAccept: y\r\nCookie: a=1\r\n"
                           "Cookie: b=2\r\nx-my_header: u\r\n"
                           "Proxy: http://evil\r\nX-Dropped: no\r\n"))
    env = out["env"]
    assert env["REQUEST_METHOD"] == "GET"
    assert env["REQUEST_URI"] == "/p/q?a=1"
    assert env["PATH_INFO"] == "/p/q"
    assert env["QUERY_STRING"] == "a=1"
    assert env["SERVER_PORT"] == str(srv.port)
    assert env["SERVER_PROTOCOL"] == "HTTP/1.1"
    assert env["REMOTE_ADDR"] == "127.0.0.1"
    assert env["HTTP_HOST"] == "localhost"
    assert env["HTTP_ACCEPT"] == "x, y"
    assert env["HTTP_COOKIE"] == "a=1; b=2"
    assert env["HTTP_X_MY_HEADER"] == "u"
    assert "HTTP_PROXY" not in env
    assert "HTTP_X_DROPPED" not in env
    assert "MAYBE" not in env
    assert echo(get(srv.port, "/?maybe=m"))["env"]["MAYBE"] == "m"


@pytest.mark.parametrize("path", ["/", "/stream/"])
def test_body(app_site, path):
    srv = app_site
    body = bytes(range(256)) * 4096
    raw = ("POST %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
           "Content-Type: application/x-test\r\n"
           "Content-Length: %d\r\n\r\n" % (path, len(body))).encode() + body
    out = echo(exchange(srv.port, raw)[0])
    assert out["len"] == len(body)
    assert out["body"] == body[:64].decode("latin-1")
    assert out["env"]["CONTENT_LENGTH"] == str(len(body))
    assert out["env"]["CONTENT_TYPE"] == "application/x-test"


def test_status_from_the_app(app_site):
    r = get(app_site.port, "/", headers="X-Status: 201 Made\r\n")
    assert r.status == 201


def test_header_block_past_4096_bytes(app_site):
    big = "v" * 9000
    out = echo(get(app_site.port, "/", headers="X-Big: %s\r\n" % big))
    assert out["env"]["HTTP_X_BIG"] == big


UWSGI_SITE = """
    server {
        listen LISTEN;
        location / {
            uwsgi_pass_request_headers off;
            uwsgi_modifier1 5;
            uwsgi_modifier2 9;
            uwsgi_string RAW;
            uwsgi_param %s v;
            uwsgi_param CONTENT_LENGTH $content_length;
            uwsgi_pass APP;
        }
        location /hdr/ {
            uwsgi_param HTTP_HOST $arg_h;
            uwsgi_pass uwsgi://APP;
        }
        location /scgi/ {
            scgi_pass_request_headers off;
            scgi_pass APP;
        }
        location /scgi-nobody/ {
            scgi_pass_request_headers off;
            scgi_pass_request_body off;
            scgi_pass APP;
        }
        location /scgi-stream/ {
            scgi_pass_request_headers off;
            scgi_request_buffering off;
            scgi_pass APP;
        }
    }
""" % ("K" * 300)


REPLY = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"


def test_uwsgi_packet_bytes(server, prefix, scripted):
    app = scripted([REPLY], until=uwsgi.complete, repeat=True)
    srv = start_http(server, prefix, UWSGI_SITE,
                     APP="127.0.0.1:%d" % app.port)
    raw = b"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello"
    assert exchange(srv.port, raw)[0].body == b"ok"
    data = app.requests[0]
    variables = (b"\x2c\x01" + b"K" * 300 + b"\x01\x00v"
                 + b"\x0e\x00CONTENT_LENGTH\x01\x005")
    size = len(variables) + 3
    assert data == (bytes([5, size & 0xff, size >> 8, 9]) + variables
                    + b"RAW" + b"hello")

    # an HTTP_ parameter stands in for the client's header
    assert get(srv.port, "/hdr/?h=param-host").status == 200
    p = uwsgi.parse(app.requests[1])
    assert p.var("HTTP_HOST") == b"param-host"
    assert [k for k, _ in p.variables].count(b"HTTP_HOST") == 1


@pytest.mark.parametrize("path, body, length, sent", [
    ("/scgi/", b"", b"0", b""),
    ("/scgi/", b"hello", b"5", b"hello"),
    ("/scgi-nobody/", b"hello", b"0", b""),
    ("/scgi-stream/", b"hello", b"5", b"hello"),
])
def test_scgi_netstring(server, prefix, scripted, path, body, length, sent):
    app = scripted([REPLY], until=scgi.complete, repeat=True)
    srv = start_http(server, prefix, UWSGI_SITE,
                     APP="127.0.0.1:%d" % app.port)
    raw = ("POST %s HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
           % (path, len(body))).encode() + body
    assert exchange(srv.port, raw)[0].body == b"ok"
    data = app.requests[0]
    block = b"CONTENT_LENGTH\0" + length + b"\0"
    assert data == b"%d:" % len(block) + block + b"," + sent


@pytest.mark.parametrize("reply, status, hidden", [
    (b"Status: 201 Made\r\nContent-Length: 2\r\n\r\nok", 201, True),
    (b"Location: /x\r\nContent-Length: 2\r\n\r\nok", 302, False),
    (b"Content-Length: 2\r\n\r\nok", 200, False),
    # the application's own Server line stands in for ours
    (b"Server: app\r\nContent-Length: 2\r\n\r\nok", 200, False),
    (b"HTTP/1.1 404 Gone\r\nContent-Length: 2\r\n\r\nok", 404, False),
    (b"Status: 000\r\n\r\n", 502, False),
    (b"Status: 099 Low\r\n\r\n", 502, False),
    (b"Status: 20\r\n\r\n", 502, False),
])
def test_cgi_status(server, prefix, scripted, reply, status, hidden):
    app = scripted([reply], until=scgi.complete, repeat=True, close_after=1)
    srv = start_http(server, prefix, UWSGI_SITE,
                     APP="127.0.0.1:%d" % app.port)
    r = get(srv.port, "/scgi/")
    assert r.status == status
    if status == 502:
        assert "upstream sent invalid status" in srv.log_text()
    elif hidden:
        assert r.header("Status") is None
    if b"Server: app" in reply:
        assert r.header_all("Server") == ["app"]


@pytest.mark.parametrize("body, message", [
    ("fastcgi_split_path_info ^(.+)$; fastcgi_pass 127.0.0.1:9;",
     'pattern "^(.+)$" must have 2 captures'),
    ("fastcgi_split_path_info (; fastcgi_pass 127.0.0.1:9;",
     "missing )"),
    ("fastcgi_pass 127.0.0.1:9; fastcgi_pass 127.0.0.1:8;", "is duplicate"),
    ("uwsgi_modifier1 256; uwsgi_pass 127.0.0.1:9;",
     "value must be between 0 and 255"),
    ("uwsgi_param A b c; uwsgi_pass 127.0.0.1:9;", 'invalid parameter "c"'),
    ("scgi_pass $host; scgi_pass 127.0.0.1:9;", "is duplicate"),
    ("fastcgi_send_lowat 1k; fastcgi_pass 127.0.0.1:9;",
     '"fastcgi_send_lowat" is not supported, ignored'),
])
def test_configuration_checks(prefix, body, message):
    proc = check_location(prefix, body)
    log = prefix / "log" / "error.log"
    text = proc.stderr + (log.read_text(errors="replace")
                          if log.exists() else "")
    assert message in text
    assert (proc.returncode == 0) == ("ignored" in message)


def test_upgrade_after_a_header_that_fills_the_buffer(server, prefix,
                                                      scripted):
    """A 101 whose header ends exactly at the end of the header buffer:
    the tunnel still reads what follows, and ends with the backend."""
    head = b"HTTP/1.1 101 Switching\r\nUpgrade: ws\r\nX-Pad: "
    head += b"p" * (64 - len(head) - 4) + b"\r\n\r\n"
    assert len(head) == 64
    app = scripted([head + b"tunnelled"], until=uwsgi.complete,
                   close_after=1)
    srv = start_http(server, prefix, """
        server {
            listen LISTEN;
            location / { uwsgi_buffer_size 64; uwsgi_pass APP; }
        }
    """, APP="127.0.0.1:%d" % app.port)
    raw = raw_response(srv.port, b"GET / HTTP/1.1\r\nHost: a\r\n"
                       b"Upgrade: ws\r\nConnection: upgrade\r\n\r\n",
                       timeout=5)
    assert raw.startswith(b"HTTP/1.1 101 ")
    assert raw.endswith(b"\r\n\r\ntunnelled")


def test_uwsgi_over_tls(server, prefix, uwsgi_app):
    from halvo_test.tls import Pki
    pki = Pki()
    try:
        app = uwsgi_app(APP, socket="suwsgi-socket",
                        tls=(pki.path("a.test.crt"), pki.path("a.test.key")))
        srv = start_http(server, prefix, """
            upstream a.test { server APP; }
            server {
                listen LISTEN;
                location /literal/ {
                    uwsgi_ssl_verify on;
                    uwsgi_ssl_trusted_certificate CA;
                    uwsgi_pass suwsgi://a.test;
                }
                location /var/ {
                    uwsgi_ssl_verify on;
                    uwsgi_ssl_trusted_certificate CA;
                    uwsgi_ssl_name a.test;
                    uwsgi_pass $arg_scheme://APP;
                }
                location /untrusted/ {
                    uwsgi_ssl_verify on;
                    uwsgi_ssl_trusted_certificate CA;
                    uwsgi_ssl_name b.test;
                    uwsgi_pass suwsgi://APP;
                }
            }
        """, APP=app.address, CA=pki.path("ca.crt"))
        assert echo(get(srv.port, "/literal/x"))["env"]["HTTP_HOST"] \
            == "localhost"
        assert echo(get(srv.port, "/var/x?scheme=suwsgi")).get("len") == 0
        # clear text to a TLS socket: no answer it can read
        assert get(srv.port, "/var/x?scheme=uwsgi").status == 502
        assert get(srv.port, "/untrusted/x").status == 502
        assert 'upstream SSL certificate does not match "b.test"' \
            in srv.log_text()
    finally:
        pki.remove()


@pytest.mark.parametrize("word,scheme", [
    ("fastcgi", ""), ("uwsgi", ""), ("scgi", ""), ("grpc", ""),
    ("proxy", "http://")])
def test_a_target_with_variables_that_does_not_parse(server, prefix, word,
                                                     scheme):
    # the gateways' shared step: the request fails with 500 and the
    # refusal names the evaluated target
    srv = start_http(server, prefix, """
        server { listen LISTEN; location / { WORD_pass SCHEME$arg_to; } }
    """.replace("WORD", word).replace("SCHEME", scheme))
    assert get(srv.port, "/?to=127.0.0.1:99999").status == 500
    assert re.search(r'\[error\] .*invalid port in upstream '
                     r'"127\.0\.0\.1:99999", client: ', srv.log_text())


SLOW_APP = r'''
import time

def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    for i in range(4):
        if i:
            time.sleep(0.3)
        yield b"chunk%d\n" % i
'''


def test_unbuffered_chunks_reach_the_client_as_the_app_yields_them(
        server, prefix, uwsgi_app):
    app = uwsgi_app(SLOW_APP)
    srv = start_http(server, prefix, """
        server {
            listen LISTEN;
            uwsgi_param REQUEST_METHOD $request_method;
            uwsgi_param PATH_INFO $uri;
            uwsgi_param QUERY_STRING $query_string;
            uwsgi_param SERVER_PROTOCOL $server_protocol;
            uwsgi_param SERVER_NAME $server_name;
            uwsgi_param SERVER_PORT $server_port;
            location / { uwsgi_buffering off; uwsgi_pass APP; }
        }""", APP=app.address)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        got, seen = b"", []
        while len(seen) < 4:
            data = s.recv(65536)
            assert data, (got, seen)
            got += data
            while len(seen) < 4 and b"chunk%d\n" % len(seen) in got:
                seen.append(time.monotonic())
    # each chunk arrives when the app yields it, 0.3 s apart, not all
    # together at the end
    gaps = [b - a for a, b in zip(seen, seen[1:])]
    assert all(0.2 < g < 0.6 for g in gaps), gaps
