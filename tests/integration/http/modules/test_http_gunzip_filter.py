"""gunzip on: a gzip answer inflated for clients without gzip, left alone
for those with it; members, truncation, codings it does not take, and what
cannot be inflated (an empty body, a 206 piece) passed as it came."""

import gzip
import os

import pytest

from halvo_test.stdclients import curl, hc
from halvo_test.web import make_site, start_http_h2

TEXT = b"".join(b"gunzip line %d\n" % i for i in range(5000))
BIG = os.urandom(100000).hex().encode()
PACKED = gzip.compress(TEXT)
TWO = gzip.compress(b"first member\n") + gzip.compress(b"second member\n")


@pytest.fixture
def site(server, prefix, test_modules):
    make_site(prefix, {
        "a.html": b"unused", "a.html.gz": PACKED,
        "big.html": b"unused", "big.html.gz": gzip.compress(BIG),
        "two.html": b"unused", "two.html.gz": TWO,
        "cut.html": b"unused", "cut.html.gz": PACKED[:len(PACKED) // 2],
    })
    return start_http_h2(server, prefix, r"""
        server {
            listen LISTEN;
            listen 127.0.0.1:H2PORT http2;
            root html;
            gzip_static always;
            gunzip on;
            location / { }
            location /vary/ { alias html/; gzip_vary on; }
            location /small/ { alias html/; gunzip_buffers 2 1k; }
            location /off/ { alias html/; gunzip off; }
            location /made/ {
                gzip_static off;
                location /made/x-gzip { test_headers header=Content-Encoding:x-gzip; }
                location /made/upper { test_headers header=Content-Encoding:GZIP; }
                location /made/two { test_headers "header=Content-Encoding:gzip, br"; }
                location /made/empty { test_headers size=0 header=Content-Encoding:gzip; }
                location /made/empty-nolength {
                    test_headers size=0 nolength header=Content-Encoding:gzip;
                }
                location /made/partial {
                    test_headers status=206 header=Content-Encoding:gzip;
                }
            }
        }""", main="load_module %s;" % test_modules["hlv_test_headers_module"],
        allowed=[r"inflate\(\) "])


@pytest.mark.parametrize("path,body", [
    ("/a.html", TEXT), ("/big.html", BIG), ("/small/big.html", BIG),
    ("/two.html", b"first member\nsecond member\n"),
], ids=["text", "big", "small-buffers", "two-members"])
def test_inflated_for_plain_clients(site, path, body):
    r = hc(site.port, path)
    assert r.status == 200 and r.body == body
    assert r.header("Content-Encoding") is None
    assert r.header("Content-Length") is None
    assert r.header("ETag").startswith('W/"')
    assert r.header("Vary") is None


@pytest.mark.parametrize("http2", [False, True])
def test_curl(site, http2):
    port = site.h2port if http2 else site.port
    assert curl(port, "/big.html", http2=http2).body == BIG
    r = curl(port, "/a.html", http2=http2, extra=["--compressed"])
    assert r.header("content-encoding") == "gzip" and r.body == TEXT


def test_gzip_clients_get_it_compressed(site):
    r = hc(site.port, "/vary/a.html", {"Accept-Encoding": "gzip"})
    assert r.body == PACKED and r.header("Content-Encoding") == "gzip"
    assert r.header("Content-Length") == str(len(PACKED))
    assert r.header("Vary") == "Accept-Encoding"
    r = hc(site.port, "/vary/a.html")
    assert r.body == TEXT and r.header("Vary") == "Accept-Encoding"
    r = hc(site.port, "/off/a.html")
    assert r.body == PACKED and r.header("Content-Encoding") == "gzip"


def test_truncated_stream_fails(site):
    with pytest.raises(Exception):
        hc(site.port, "/cut.html")
    assert "inflate() returned 0 on response end" in site.log_text() \
        or "inflate() returned -5 on response end" in site.log_text()


def test_codings(site):
    # only exactly "gzip", in any case, is inflated
    for path, coding in (("/made/x-gzip", "x-gzip"),
                         ("/made/two", "gzip, br")):
        r = hc(site.port, path)
        assert r.body == b"xxxxxx" and r.header("Content-Encoding") == coding
    with pytest.raises(Exception):
        hc(site.port, "/made/upper")         # six x's are no gzip
    assert "inflate() failed: " in site.log_text()


def test_what_cannot_be_inflated_goes_as_it_came(site):
    r = hc(site.port, "/made/partial")
    assert r.status == 206 and r.body == b"xxxxxx"
    assert r.header("Content-Encoding") == "gzip"
    r = hc(site.port, "/made/empty")
    assert r.status == 200 and r.body == b""
    assert r.header("Content-Encoding") == "gzip"
    assert r.header("Content-Length") == "0"
    # an empty body of unknown length is an empty answer, not an error
    r = hc(site.port, "/made/empty-nolength")
    assert r.status == 200 and r.body == b""
    assert r.header("Content-Encoding") is None
    assert "inflate()" not in site.log_text()
