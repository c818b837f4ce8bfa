"""expires, add_header and add_trailer on static files and error pages:
every expiry form in Expires and Cache-Control, the special header names,
inheritance, "always", trailers on chunked responses, and values from
variables that would split the response."""

import os
import socket
import time

import pytest

from halvo_test import http2, run
from halvo_test.stdclients import (curl, hc, http_date, nghttp,
                                    parse_http_date)
from halvo_test.web import make_site, start_http, start_http_h2

MTIME = 1700000000


@pytest.fixture
def site(server, prefix):
    root = make_site(prefix, {"f.txt": b"0123456789",
                              "a\r\nSet-Cookie: a=b": b"x"})
    os.utime(root / "f.txt", (MTIME, MTIME))
    return start_http_h2(server, prefix, """
        server {
            listen LISTEN;
            listen 127.0.0.1:H2PORT http2;
            root html;
            add_header X-Server yes;
            location / { }
            location /epoch/ { alias html/; expires epoch; }
            location /max/ { alias html/; expires max; }
            location /off/ { alias html/; expires off; }
            location /hour/ { alias html/; expires 1h; }
            location /zero/ { alias html/; expires +0s; }
            location /minus/ { alias html/; expires -1s; }
            location /mod/ { alias html/; expires modified 1d; }
            location /daily/ { alias html/; expires @0h; }
            location /var/ { alias html/; expires $arg_e; }
            location /varmod/ { alias html/; expires modified $arg_e; }
            location /own/ {
                alias html/;
                add_header X-Own 1;
                add_header X-Always 2 always;
                add_header X-Empty "";
                add_header X-Uri $uri always;
            }
            location /special/ {
                alias html/;
                add_header Cache-Control private;
                add_header Cache-Control no-transform;
                add_header Link "</a>; rel=preload";
                add_header ETag "";
                add_header Last-Modified "";
                expires 1h;
            }
            location /uri/ { alias html/; add_header X-Uri $uri; }
            location /etag/ { alias html/; add_header ETag '"mine"'; }
            location /trailer/ {
                alias html/;
                add_trailer X-T1 one;
                add_trailer X-T2 $uri;
                add_trailer X-T3 "";
            }
            location /trailer-always/ {
                alias html/;
                add_trailer X-Only always-one always;
            }
        }""")


def test_epoch_max_off(site):
    r = hc(site.port, "/epoch/f.txt")
    assert r.header("Expires") == "Thu, 01 Jan 1970 00:00:01 GMT"
    assert r.header("Cache-Control") == "no-cache"
    r = hc(site.port, "/max/f.txt")
    assert r.header("Expires") == "Thu, 31 Dec 2037 23:55:55 GMT"
    assert r.header("Cache-Control") == "max-age=315360000"
    r = hc(site.port, "/off/f.txt")
    assert r.header("Expires") is None and r.header("Cache-Control") is None


def since_date(r):
    """How far a date header lies from the response's Date."""
    return parse_http_date(r.header("Expires")) - parse_http_date(r.header("Date"))


def check_max_age(r, age):
    assert r.header("Cache-Control") == "max-age=%d" % age
    # the moment is counted from the response's own date
    assert since_date(r) == age


def test_access_times(site):
    check_max_age(hc(site.port, "/hour/f.txt"), 3600)
    r = hc(site.port, "/zero/f.txt")
    assert r.header("Cache-Control") == "max-age=0"
    assert r.header("Expires") == r.header("Date")
    r = hc(site.port, "/minus/f.txt")
    assert r.header("Cache-Control") == "no-cache"
    assert since_date(r) == -1


def test_modified(site):
    # the file is years old: a day after its date is long past
    r = hc(site.port, "/mod/f.txt")
    assert r.header("Expires") == http_date(MTIME + 86400)
    assert r.header("Cache-Control") == "no-cache"
    # without a last-modified time it counts from now (the error page of a
    # missing file is not safe, so a 301 to a directory stands in)
    os.utime(site.prefix / "html" / "f.txt")
    r = hc(site.port, "/mod/f.txt")
    age = int(r.header("Cache-Control").split("=")[1])
    assert 86400 - 5 < age <= 86400


def test_daily(site):
    r = hc(site.port, "/daily/f.txt")
    now = time.time()
    lt = time.localtime(now)
    midnight = time.mktime((lt.tm_year, lt.tm_mon, lt.tm_mday + 1,
                            0, 0, 0, 0, 0, -1))
    assert parse_http_date(r.header("Expires")) == midnight
    age = int(r.header("Cache-Control").split("=")[1])
    assert abs(age - (midnight - now)) < 5


@pytest.mark.parametrize("arg,expires,cc", [
    ("epoch", "Thu, 01 Jan 1970 00:00:01 GMT", "no-cache"),
    ("max", "Thu, 31 Dec 2037 23:55:55 GMT", "max-age=315360000"),
    ("off", None, None),
    ("junk", None, None),
    ("-5m", "past", "no-cache"),
    ("2m", "future", "max-age=120"),
])
def test_expires_from_a_variable(site, arg, expires, cc):
    r = hc(site.port, "/var/f.txt?e=" + arg)
    assert r.header("Cache-Control") == cc
    if expires in ("past", "future"):
        delta = since_date(r)
        assert delta == (-300 if expires == "past" else 120)
    else:
        assert r.header("Expires") == expires


def test_expires_from_a_variable_after_modified(site):
    # the words are not recognised after "modified": nothing is set
    r = hc(site.port, "/varmod/f.txt?e=max")
    assert r.header("Expires") is None
    r = hc(site.port, "/varmod/f.txt?e=1d")
    assert r.header("Expires") == http_date(MTIME + 86400)


def test_expires_on_a_304_and_not_on_a_404(site):
    r = hc(site.port, "/hour/f.txt", {
        "If-Modified-Since": http_date(MTIME)})
    assert r.status == 304
    check_max_age(r, 3600)
    r = hc(site.port, "/hour/missing")
    assert r.status == 404 and r.header("Expires") is None


def test_add_header_and_inheritance(site):
    r = hc(site.port, "/f.txt")
    assert r.header("X-Server") == "yes"
    r = hc(site.port, "/own/f.txt")
    assert r.header("X-Server") is None            # lists are not joined
    assert r.header("X-Own") == "1" and r.header("X-Always") == "2"
    assert r.header("X-Uri") == "/own/f.txt"
    assert "X-Empty" not in [k for k, _ in r.headers]


def test_add_header_always_on_error_pages(site):
    for client in (hc, lambda p, u: curl(p, u)):
        r = client(site.port, "/own/missing")
        assert r.status == 404
        assert r.header("X-Always") == "2" and r.header("X-Own") is None
    r = hc(site.port, "/missing")
    assert r.status == 404 and r.header("X-Server") is None


def test_add_header_always_on_error_pages_over_http2(site):
    r = curl(site.h2port, "/own/missing", http2=True)
    assert r.status == 404 and r.header("x-always") == "2"
    assert r.header("x-own") is None
    n = nghttp(site.h2port, "/own/missing")
    assert n.status == 404 and n.header("x-always") == "2"
    n = nghttp(site.h2port, "/own/f.txt")
    assert n.status == 200 and n.header("x-own") == "1"


def test_special_names(site):
    r = hc(site.port, "/special/f.txt")
    # expiry comes first, the configured lines are linked after it
    assert r.header_all("Cache-Control") == ["max-age=3600", "private",
                                             "no-transform"]
    assert r.header("Link") == "</a>; rel=preload"
    assert r.header("ETag") is None and r.header("Last-Modified") is None
    r = hc(site.port, "/etag/f.txt")
    assert r.header_all("ETag") == ['"mine"']


def test_cache_control_lines_stay_linked(server, prefix):
    make_site(prefix, {"f.txt": b"x"})
    srv = start_http(server, prefix, """
        server {
            listen LISTEN;
            root html;
            location / {
                add_header Cache-Control a;
                add_header Cache-Control b;
            }
        }""")
    assert hc(srv.port, "/f.txt").header_all("Cache-Control") == ["a", "b"]


def raw(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def test_trailers_on_a_chunked_response(site):
    data = raw(site.port, b"GET /trailer/f.txt HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n")
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"Transfer-Encoding: chunked" in head
    assert b"Content-Length" not in head
    assert body == (b"a\r\n0123456789\r\n0\r\n"
                    b"X-T1: one\r\nX-T2: /trailer/f.txt\r\n\r\n")
    # a 404 gets none, an entry with always does
    data = raw(site.port, b"GET /trailer/missing HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n")
    assert b"X-T1" not in data and b"chunked" not in data
    data = raw(site.port, b"GET /trailer-always/missing HTTP/1.1\r\n"
                          b"Host: x\r\nConnection: close\r\n\r\n")
    assert data.endswith(b"\r\n0\r\nX-Only: always-one\r\n\r\n")
    # HEAD: none
    data = raw(site.port, b"HEAD /trailer/f.txt HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 200 ") and b"X-T1" not in data


def test_trailers_over_http2(site):
    r = http2(site.h2port, path="/trailer/f.txt")
    assert r.body == b"0123456789"
    assert ("x-t1", "one") in r.trailers


def test_variables_cannot_split_the_response(site):
    # %0D%0A decodes into $uri: the header guard refuses the response
    data = raw(site.port, b"GET /uri/a%0D%0ASet-Cookie:%20a=b HTTP/1.1\r\n"
                          b"Host: x\r\nConnection: close\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 500 ")
    assert b"\r\nSet-Cookie" not in data
    assert "holds CR, LF or NUL" in site.log_text()
    # with "always" the guard's 500 goes out without the configured lines
    data = raw(site.port, b"GET /own/a%0D%0ASet-Cookie:%20a=b HTTP/1.1\r\n"
                          b"Host: x\r\nConnection: close\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 500 ")
    assert b"Set-Cookie" not in data and b"X-Always" not in data, data
    assert hc(site.port, "/own/f.txt").status == 200


def test_trailers_from_variables_cannot_split_the_response(site):
    data = raw(site.port, b"GET /trailer/a%0D%0ASet-Cookie:%20a=b HTTP/1.1\r\n"
                          b"Host: x\r\nConnection: close\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 200 ")
    # the line is not sent; the others are
    assert data.endswith(b"1\r\nx\r\n0\r\nX-T1: one\r\n\r\n"), data
    assert "holds CR, LF or NUL" in site.log_text()


def test_variables_cannot_make_invalid_http2_fields(site):
    for path in ("/uri/a%0D%0ASet-Cookie:%20a=b",
                 "/own/a%0D%0ASet-Cookie:%20a=b"):
        r = http2(site.h2port, path=path)
        assert r.status == 500 and r.reset is None, path
        assert r.header("set-cookie") is None and r.header("x-uri") is None
        assert r.header("x-always") is None
    r = http2(site.h2port, path="/trailer/a%0D%0ASet-Cookie:%20a=b")
    assert r.status == 200 and r.body == b"x" and r.reset is None
    assert r.trailers == [("x-t1", "one")]


@pytest.mark.parametrize("directives,message", [
    ("expires 1h; expires 2h;", '"expires" directive is duplicate'),
    ("expires soon;", '"expires" directive invalid value'),
    ("expires later 1h;", '"expires" directive invalid value'),
    ("expires modified @1h;",
     'daily time cannot be used with "modified" parameter'),
    ("expires @25h;", "daily time value must be less than 24 hours"),
    ("add_header X 1 sometimes;", 'invalid parameter "sometimes"'),
    ("add_trailer X 1 sometimes;", 'invalid parameter "sometimes"'),
])
def test_configuration_errors(prefix, directives, message):
    conf = prefix / "halvo.conf"
    conf.write_text("pid halvo.pid;\nevents { }\n"
                    "http { server { location / { %s } } }\n" % directives)
    r = run("-t", "-p", str(prefix) + "/", "-c", str(conf), "-e", "stderr")
    assert r.returncode != 0
    assert message in r.stderr


def test_daily_time_of_24_hours_is_accepted(prefix):
    conf = prefix / "halvo.conf"
    conf.write_text("pid halvo.pid;\nevents { }\n"
                    "http { server { location / { expires @24h; } } }\n")
    r = run("-t", "-p", str(prefix) + "/", "-c", str(conf), "-e", "stderr")
    assert r.returncode == 0, r.stderr
