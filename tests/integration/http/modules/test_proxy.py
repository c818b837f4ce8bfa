"""The proxy's backend request, seen by a recording scripted backend: the
URI forms of proxy_pass (URI part, none, variables, captures, after a
rewrite), the header lines (defaults, proxy_set_header per level,
proxy_pass_request_headers, X-Forwarded-For), the request line's version,
the bodies (whole, streamed, chunked to an HTTP/1.1 backend, replaced,
left out), and the bytes that could split the backend request."""


import pytest

from halvo_test.scripted import Scripted, status_reply
from halvo_test.wait import wait_for
from halvo_test.web import check_location, connect, exchange, get, start_http


OK = status_reply(200)


def head_lines(request):
    head = request.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    return head.split("\r\n")


def headers_of(request):
    """The backend request's header lines as (name, value), in order."""
    return [tuple(line.split(": ", 1)) for line in head_lines(request)[1:]]


def body_of(request):
    return request.split(b"\r\n\r\n", 1)[1]


@pytest.fixture
def backend():
    with Scripted([OK], repeat=True) as b:
        yield b


def send(port, raw):
    """One raw request on its own connection; the response's status."""
    return exchange(port, raw)[0].status


URI_SITE = """
    server {
        listen LISTEN;
        location /a/ { proxy_pass http://B/x/; }
        location /raw/ { proxy_pass http://B; }
        location /rw/ {
            rewrite ^/rw/(.*)$ /new/$1 break;
            proxy_pass http://B;
        }
        location /var/ { proxy_pass http://B$uri$is_args$args; }
        location ~ ^/cap/(.*)$ { proxy_pass http://B/c/$1; }
        location /q { proxy_pass http://B?$args; }
        location /upper/ { proxy_pass HTTP://B/u/; }
        location /bad { set $t http://; proxy_pass $t; }
        location /name { proxy_pass http://localhost:BPORT/n/; }
    }
"""


@pytest.mark.parametrize("path, line, host", [
    # the location prefix replaced by the pass URI's part
    ("/a/c?d=1", "GET /x/c?d=1 HTTP/1.0", "B"),
    # escapes in the client's target are decoded for the location and
    # escaped again for the backend, never sent decoded
    ("/a/p%3Fb", "GET /x/p%3Fb HTTP/1.0", "B"),
    ("/a/h%23i?j=%23", "GET /x/h%23i?j=%23 HTTP/1.0", "B"),
    ("/a/s%20t", "GET /x/s%20t HTTP/1.0", "B"),
    # no URI part: the client's target exactly as sent
    ("/raw/%41b%2f?x=%20", "GET /raw/%41b%2f?x=%20 HTTP/1.0", "B"),
    # after a rewrite: the new URI escaped, with the arguments
    ("/rw/a%20b?q=1", "GET /new/a%20b?q=1 HTTP/1.0", "B"),
    ("/var/p?k=v", "GET /var/p?k=v HTTP/1.0", "B"),
    ("/cap/zz", "GET /c/zz HTTP/1.0", "B"),
    # an evaluated URI part that is only arguments gets its slash
    ("/q?x=1", "GET /?x=1 HTTP/1.0", "B"),
    ("/upper/v", "GET /u/v HTTP/1.0", "B"),
    ("/name", "GET /n/ HTTP/1.0", "localhost:BPORT"),
])
def test_pass_uri_forms(server, prefix, backend, path, line, host):
    srv = start_http(server, prefix, URI_SITE, B=backend.address,
                     BPORT=backend.port)
    r = get(srv.port, path)
    assert r.status == 200
    req = backend.requests[-1]
    assert head_lines(req)[0] == line
    host = host.replace("BPORT", str(backend.port)).replace(
        "B", backend.address)
    assert dict(headers_of(req))["Host"] == host


EMPTY_SITE = """
    upstream g { server B; }
    server {
        listen LISTEN;
        location /m/ { mirror /mirrored; proxy_pass http://B/; }
        location = /mirrored { internal; proxy_pass http://g; }
        location /ssi/ { ssi on; proxy_pass http://B/; }
        location = /included { proxy_pass http://g; }
        location /port/ {
            add_header X-Port "[$proxy_port]";
            proxy_set_header X-Port "[$proxy_port]";
            proxy_pass http://unix:SOCK:/;
        }
    }
    server {
        listen unix:SOCK;
        location / { return 200 "unix"; }
    }
"""


def test_empty_values_copied(server, prefix, backend):
    """Empty values with no data behind them: a subrequest into a group
    with no URI part (a mirror, an SSI include), $proxy_port for a unix:
    target."""
    page = (b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
            b'a<!--# include virtual="/included" -->b')
    with Scripted([OK, OK, page, OK], repeat=True, close_after=1) as b:
        sock = prefix / "up.sock"
        srv = start_http(server, prefix, EMPTY_SITE, B=b.address,
                         SOCK=str(sock))
        assert get(srv.port, "/m/x").status == 200
        b.wait_requests(2)
        assert sorted(head_lines(r)[0] for r in b.requests) == \
            ["GET /mirrored HTTP/1.0", "GET /x HTTP/1.0"]

        r = get(srv.port, "/ssi/page")
        assert (r.status, r.body) == (200, b"ab")
        assert head_lines(b.requests[-1])[0] == "GET /included HTTP/1.0"

        r = get(srv.port, "/port/")
        assert (r.status, r.body) == (200, b"unix")
        assert r.header("X-Port") == "[]"


def test_pass_url_prefix_evaluated_and_checked(server, prefix, backend):
    srv = start_http(server, prefix, URI_SITE, B=backend.address,
                     BPORT=backend.port)
    # exactly "http://" is no URL
    assert get(srv.port, "/bad").status == 500
    assert backend.requests == []
    assert "invalid URL prefix in \"http://\"" in srv.log_text()


@pytest.mark.parametrize("body, message", [
    ("location ~ /r { proxy_pass http://127.0.0.1:1/x; }",
     "\"proxy_pass\" cannot have URI part in location given by regular "
     "expression"),
    ("proxy_pass ftp://127.0.0.1:1;", "invalid URL prefix"),
    ("proxy_redirect default; proxy_pass http://127.0.0.1:1;",
     "\"proxy_redirect default\" should be placed after the \"proxy_pass\" "
     "directive"),
    ("proxy_pass http://$host; proxy_redirect default;",
     "\"proxy_redirect default\" cannot be used with \"proxy_pass\" "
     "directive with variables"),
    ("proxy_pass http://127.0.0.1:1; proxy_pass http://127.0.0.1:2;",
     "is duplicate"),
    ("proxy_http_version 2.0;", "invalid value \"2.0\""),
    ("proxy_redirect off; proxy_redirect / /;", "is duplicate"),
    ("proxy_cookie_flags on;", "invalid parameter \"on\""),
    ("proxy_cookie_domain off; proxy_cookie_domain a b;", "is duplicate"),
])
def test_configuration_refused(server, prefix, body, message):
    out = check_location(prefix, body)
    assert out.returncode != 0
    assert message in out.stderr + out.stdout


HEADER_SITE = """
    server {
        listen LISTEN;
        proxy_set_header X-Server s;
        location /srv { proxy_pass http://B; }
        location /loc {
            proxy_set_header X-Loc $arg_v;
            proxy_set_header Connection "";
            proxy_pass http://B;
        }
        location /off {
            proxy_pass_request_headers off;
            proxy_pass http://B;
        }
        location /xff {
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_set_header X-Port $proxy_port;
            proxy_pass http://B;
        }
        location /v11 {
            proxy_http_version 1.1;
            proxy_pass http://B;
        }
    }
"""


def test_header_lines(server, prefix, backend):
    srv = start_http(server, prefix, HEADER_SITE, B=backend.address)
    client = ("GET %s HTTP/1.1\r\nHost: front\r\nX-A: 1\r\n"
              "Connection: keep-alive, Upgrade\r\nKeep-Alive: 5\r\nTE: x\r\n"
              "Upgrade: y\r\nX-B: 2\r\nX-A: 3\r\nContent-Length: 0\r\n\r\n")

    def through(path):
        with connect(srv.port) as s:
            s.sendall((client % path).encode())
            s.recv(65536)
        return backend.requests[-1]

    # the defaults, then the client's own lines in the order received
    req = through("/srv")
    assert headers_of(req) == [
        ("X-Server", "s"), ("Host", backend.address), ("Connection", "close"),
        ("Content-Length", "0"), ("X-A", "1"), ("X-B", "2"), ("X-A", "3")]

    # a level with its own pairs inherits none; an empty value drops
    req = through("/loc?v=7")
    assert headers_of(req) == [
        ("X-Loc", "7"), ("Host", backend.address), ("Content-Length", "0"),
        ("X-A", "1"), ("X-B", "2"), ("X-A", "3")]

    req = through("/off")
    assert headers_of(req) == [
        ("X-Server", "s"), ("Host", backend.address), ("Connection", "close"),
        ("Content-Length", "0")]

    # the length of a body that follows (none here: 0 is announced)
    with connect(srv.port) as s:
        s.sendall(b"GET /xff HTTP/1.0\r\nX-Forwarded-For: 10.0.0.1\r\n"
                  b"X-Forwarded-For: 10.0.0.2\r\n\r\n")
        s.recv(65536)
    h = dict(headers_of(backend.requests[-1]))
    assert h["X-Forwarded-For"] == "10.0.0.1, 10.0.0.2, 127.0.0.1"
    assert h["X-Port"] == str(backend.port)

    r = get(srv.port, "/xff")
    assert dict(headers_of(backend.requests[-1]))["X-Forwarded-For"] == \
        "127.0.0.1"

    # HTTP/1.1 alone still says close
    get(srv.port, "/v11")
    req = backend.requests[-1]
    assert head_lines(req)[0] == "GET /v11 HTTP/1.1"
    assert dict(headers_of(req))["Connection"] == "close"
    assert r.status == 200


BODY_SITE = """
    server {
        listen LISTEN;
        client_body_buffer_size 1k;
        location /buffered { proxy_pass http://B; }
        location /stream11 {
            proxy_http_version 1.1;
            proxy_request_buffering off;
            proxy_pass http://B;
        }
        location /stream10 {
            proxy_request_buffering off;
            proxy_pass http://B;
        }
        location /set {
            proxy_set_body "name=$arg_n";
            proxy_pass http://B;
        }
        location /nobody {
            proxy_pass_request_body off;
            proxy_pass http://B;
        }
        location /method {
            proxy_method PUT;
            proxy_pass http://B;
        }
    }
"""


def chunked(*parts):
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts) + \
        b"0\r\n\r\n"


def test_request_bodies(server, prefix, backend):
    srv = start_http(server, prefix, BODY_SITE, B=backend.address)
    big = bytes(range(256)) * 20     # past the body buffer: a temp file

    for data in (b"abc", big):
        assert send(srv.port, b"POST /buffered HTTP/1.1\r\nHost: h\r\n"
                    b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                    % (len(data), data)) == 200
        req = backend.requests[-1]
        assert dict(headers_of(req))["Content-Length"] == str(len(data))
        assert body_of(req) == data

    # a chunked body already whole when the request is made: its length
    # is known and announced (streamed in chunks: below)
    assert send(srv.port, b"POST /stream11 HTTP/1.1\r\nHost: h\r\n"
                b"Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                + chunked(b"ab")) == 200
    req = backend.requests[-1]
    h = dict(headers_of(req))
    assert "Transfer-Encoding" not in h and h["Content-Length"] == "2"
    assert body_of(req) == b"ab"

    # the same body to an HTTP/1.0 backend is read whole and announced
    assert send(srv.port, b"POST /stream10 HTTP/1.1\r\nHost: h\r\n"
                b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                + chunked(b"abc", b"defg")) == 200
    req = backend.requests[-1]
    h = dict(headers_of(req))
    assert "Transfer-Encoding" not in h and h["Content-Length"] == "7"
    assert body_of(req) == b"abcdefg"

    # a length-delimited body streamed as it comes
    assert send(srv.port, b"POST /stream10 HTTP/1.1\r\nHost: h\r\n"
                b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                % (len(big), big)) == 200
    assert body_of(backend.requests[-1]) == big

    assert send(srv.port, b"POST /set?n=x HTTP/1.1\r\nHost: h\r\n"
                b"Content-Length: 3\r\nConnection: close\r\n\r\nabc") == 200
    req = backend.requests[-1]
    assert dict(headers_of(req))["Content-Length"] == "6"
    assert body_of(req) == b"name=x"

    # no body follows: no length that would eat the next request
    assert send(srv.port, b"POST /nobody HTTP/1.1\r\nHost: h\r\n"
                b"Content-Length: 3\r\nConnection: close\r\n\r\nabc") == 200
    req = backend.requests[-1]
    assert "Content-Length" not in dict(headers_of(req))
    assert body_of(req) == b""

    assert get(srv.port, "/method").status == 200
    assert head_lines(backend.requests[-1])[0] == "PUT /method HTTP/1.0"


def test_streamed_body_in_batches(server, prefix, backend):
    """Each batch the client sends becomes a chunk of its own, sent before
    the client's body is complete."""
    srv = start_http(server, prefix, BODY_SITE, B=backend.address)
    with connect(srv.port) as s:
        s.sendall(b"POST /stream11 HTTP/1.1\r\nHost: h\r\nConnection: close"
                  b"\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n")
        wait_for(lambda: backend.received and
                 b"5\r\nfirst\r\n" in backend.received[-1],
                 what="the first chunk at the backend")
        s.sendall(b"6\r\nsecond\r\n0\r\n\r\n")
        s.recv(65536)
    req = backend.requests[-1]
    h = dict(headers_of(req))
    assert h["Transfer-Encoding"] == "chunked" and "Content-Length" not in h
    assert body_of(req) == b"5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n"


SMUGGLE_SITE = """
    server {
        listen LISTEN;
        ignore_invalid_headers off;
        location /u/ { proxy_pass http://B$uri; }
        location /h/ {
            proxy_set_header X-U $uri;
            proxy_pass http://B;
        }
        location ~ ^/m/(.*)$ {
            proxy_method $1;
            proxy_pass http://B;
        }
        location / { proxy_pass http://B; }
    }
"""


def test_decoded_bytes_never_split_the_request(server, prefix, backend):
    srv = start_http(server, prefix, SMUGGLE_SITE, B=backend.address)

    # a decoded CR LF in the target is escaped back: one request arrives
    r = get(srv.port, "/u/a%0d%0aGET%20/evil%20HTTP/1.0%0d%0a%0d%0a")
    assert r.status == 200
    assert len(backend.requests) == 1
    assert head_lines(backend.requests[0])[0] == \
        "GET /u/a%0D%0AGET%20/evil%20HTTP/1.0%0D%0A%0D%0A HTTP/1.0"

    # a header value from a variable with CR LF: refused, nothing sent
    r = get(srv.port, "/h/x%0d%0aX-Evil:%201")
    assert r.status == 500
    assert "X-U\" holds CR, LF or NUL" in srv.log_text()

    # nor a method with a space or CR LF in it
    r = get(srv.port, "/m/GET%20/x%0d%0a")
    assert r.status == 500
    assert len(backend.requests) == 1

    # a name the parser only flags goes on; one with whitespace or control
    # bytes never reaches the backend
    for line, status in ((b"Under_score: 3", 200), (b"Bad Name: 1", 400),
                         (b"Ctl\x01Name: 2", 400), (b"Tab\tName: 4", 400)):
        assert send(srv.port, b"GET /plain HTTP/1.0\r\n%s\r\n\r\n"
                    % line) == status
    names = [k for k, _ in headers_of(backend.requests[-1])]
    assert names == ["Host", "Connection", "Under_score"]
    assert len(backend.requests) == 2
