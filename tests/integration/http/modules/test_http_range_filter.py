"""Byte ranges of static files: single ranges, multipart/byteranges, 416,
If-Range, max_ranges, Accept-Ranges, and a body that does not come in one
buffer."""

import http.client
import os
import re

import pytest

from halvo_test import http1
from halvo_test.stdclients import curl, hc, http_date, nghttp
from halvo_test.web import make_site, raw_response, start_http_h2

BODY = bytes((i * 7) % 256 for i in range(1000))
MTIME = 1700000000


@pytest.fixture
def site(server, prefix, test_modules):
    root = make_site(prefix, {"f.bin": BODY, "t.html": b"<p>0123456789</p>",
                              "empty": b""})
    os.utime(root / "f.bin", (MTIME, MTIME))
    return start_http_h2(server, prefix, """
        server {
            listen LISTEN;
            listen 127.0.0.1:H2PORT http2;
            root html;
            location / { }
            location /one/ { alias html/; max_ranges 1; }
            location /none/ { alias html/; max_ranges 0; }
            location /split { test_split_body 100; }
            location /weak/ {
                alias html/; charset windows-1251; source_charset koi8-r;
            }
        }
        charset_map koi8-r windows-1251 { C1 E0; }""",
        main="load_module %s;" % test_modules["hlv_test_split_body_module"])


@pytest.mark.parametrize("spec,first,last", [
    ("0-499", 0, 499),
    ("-200", 800, 999),
    ("900-", 900, 999),
    ("500-2000", 500, 999),
    ("1000-1100,0-9", 0, 9),
    ("-5000", 0, 999),
    (" 0 - 9 ", 0, 9),
    ("5-5", 5, 5),
])
def test_single_range(site, spec, first, last):
    r = hc(site.port, "/f.bin", {"Range": "bytes=" + spec})
    assert r.status == 206, spec
    assert r.header("Content-Range") == "bytes %d-%d/1000" % (first, last)
    assert r.header("Content-Length") == str(last - first + 1)
    assert r.body == BODY[first:last + 1]
    assert r.header("Accept-Ranges") is None


def test_single_range_with_curl(site):
    r = curl(site.port, "/f.bin", extra=["-r", "10-19"])
    assert r.status == 206 and r.body == BODY[10:20]
    assert r.header("Content-Range") == "bytes 10-19/1000"


@pytest.mark.parametrize("spec", ["1000-1100", "abc", "5", "0-1x", "-",
                                  "0-5,abc", "99999999999999999999-"])
def test_unsatisfiable(site, spec):
    r = hc(site.port, "/f.bin", {"Range": "bytes=" + spec})
    assert r.status == 416, spec
    assert r.header("Content-Range") == "bytes */1000"
    assert b"416 Requested Range Not Satisfiable" in r.body


@pytest.mark.parametrize("path,value", [
    ("/f.bin", "bytes="),                # six bytes: no range at all
    ("/f.bin", "items=0-1"),
    ("/f.bin", "bytes=0-499,0-499,0-499"),  # more than the entity
    ("/one/f.bin", "bytes=0-1,3-4"),     # more than max_ranges
    ("/empty", "bytes=0-"),
    ("/empty", "bytes=-5"),
])
def test_ignored_range_sends_whole_with_accept_ranges(site, path, value):
    r = hc(site.port, path, {"Range": value})
    assert r.status == 200, value
    assert r.header("Accept-Ranges") == "bytes"
    assert r.header("Content-Range") is None


def test_accept_ranges_only_where_ranges_could_be_cut(site):
    assert hc(site.port, "/f.bin").header("Accept-Ranges") == "bytes"
    r = hc(site.port, "/none/f.bin", {"Range": "bytes=0-1"})
    assert r.status == 200 and r.header("Accept-Ranges") is None
    r = hc(site.port, "/missing", {"Range": "bytes=0-1"})
    assert r.status == 404 and r.header("Accept-Ranges") is None


def test_http09_is_left_alone(site):
    data = raw_response(site.port, b"GET /f.bin\r\n")
    assert data == BODY


def test_multipart(site):
    r = hc(site.port, "/t.html", {"Range": "bytes=0-2,-3"})
    assert r.status == 206
    m = re.fullmatch(r"multipart/byteranges; boundary=(\d{20})",
                     r.header("Content-Type"))
    assert m, r.header("Content-Type")
    b = m.group(1).encode()
    expect = (b"\r\n--" + b + b"\r\nContent-Type: text/html"
              b"\r\nContent-Range: bytes 0-2/17\r\n\r\n<p>"
              b"\r\n--" + b + b"\r\nContent-Type: text/html"
              b"\r\nContent-Range: bytes 14-16/17\r\n\r\n/p>"
              b"\r\n--" + b + b"--\r\n")
    assert r.body == expect
    assert r.header("Content-Length") == str(len(expect))

    # a second response has another boundary
    r2 = hc(site.port, "/f.bin", {"Range": "bytes=0-0,10-10"})
    b2 = r2.header("Content-Type").split("=")[1]
    assert b2 != m.group(1)
    assert b"Content-Type: text/plain\r\n" in r2.body


def test_if_range(site):
    tag = hc(site.port, "/f.bin").header("ETag")
    cases = [
        (tag, 206),
        ('"other"', 200),
        ("W/" + tag, 200),                # the strong comparison
        (http_date(MTIME), 206),
        (http_date(MTIME + 1), 200),
        ("not a date", 200),
    ]
    for value, status in cases:
        r = hc(site.port, "/f.bin", {"Range": "bytes=0-9", "If-Range": value})
        assert r.status == status, value
        if status == 200:
            assert r.body == BODY and r.header("Accept-Ranges") == "bytes"


def test_if_range_weak_tag(site):
    # recoded in place: ranges still apply, the tag is weak
    plain = hc(site.port, "/weak/t.html")
    tag = plain.header("ETag")
    assert tag.startswith("W/")
    assert hc(site.port, "/weak/t.html", {"Range": "bytes=0-2"}).status == 206
    for value in (tag, tag[2:]):
        r = hc(site.port, "/weak/t.html",
               {"Range": "bytes=0-2", "If-Range": value})
        assert r.status == 200 and r.body == plain.body, value


def test_head_range(site):
    r = http1(site.port, "HEAD", "/f.bin", headers=[("Range", "bytes=0-9")])
    assert r.status == 206 and r.header("Content-Length") == "10"


def test_body_in_two_buffers(site):
    # one range is cut from the buffers as they pass
    r = hc(site.port, "/split", {"Range": "bytes=45-54"})
    assert r.status == 206 and r.body == b"5678901234"
    # several need the body in one buffer: the client is told at info
    # and the response is cut short
    with pytest.raises(http.client.HTTPException):
        hc(site.port, "/split", {"Range": "bytes=0-1,60-61"})
    log = site.log_text()
    assert "[info]" in log and "range in overlapped buffers" in log
    assert not re.search(r"\[alert\].*overlapped", log)


def test_http2_range(site):
    r = curl(site.h2port, "/f.bin", http2=True, extra=["-r", "100-199"])
    assert r.status == 206 and r.body == BODY[100:200]
    assert r.header("content-range") == "bytes 100-199/1000"
    n = nghttp(site.h2port, "/f.bin", ["range: bytes=-10"])
    assert n.status == 206
    assert n.header("content-range") == "bytes 990-999/1000"
    assert n.header("content-length") == "10"
