"""gzip on: what is compressed and what is not, the headers of a
compressed answer, the settings of the client test (proxied, version,
disable, vary), $gzip_ratio, and bodies that zlib must read back whole."""

import gzip
import os
import zlib

import pytest

from halvo_test.server import check_conf
from halvo_test.stdclients import curl, hc
from halvo_test.wait import wait_log_file
from halvo_test.web import get, make_site, start_http_h2

TEXT = b"".join(b"line %d of a text that compresses well\n" % i
                for i in range(2000))
# half random: compresses to more than a few output buffers
BIG = b"".join(os.urandom(512).hex().encode() + b"\n" for _ in range(1200))
# repeats at a distance of 4k: only a window above 4k finds them
REP = os.urandom(2048).hex().encode() * 20
GZ = {"Accept-Encoding": "gzip"}


@pytest.fixture
def site(server, prefix, test_modules):
    make_site(prefix, {
        "a.html": TEXT, "a.txt": TEXT, "a.css": TEXT, "big.html": BIG, "rep.html": REP,
        "short.html": b"x" * 19, "twenty.html": b"x" * 20,
        "empty.html": b"",
    })
    return start_http_h2(server, prefix, r"""
        log_format r '$uri $gzip_ratio';
        server {
            listen LISTEN;
            listen 127.0.0.1:H2PORT http2;
            root html;
            types { text/html html; text/plain txt; text/css css; }
            access_log log/ratio.log r;
            gzip on;
            location / { }
            location /types/ { alias html/; gzip_types text/plain; }
            location /all/ { alias html/; gzip_types *; }
            location /level9/ { alias html/; gzip_comp_level 9; }
            location /small/ {
                alias html/; gzip_buffers 4 1k; gzip_window 1k;
                gzip_hash 512;
            }
            location /min0/ { alias html/; gzip_min_length 0; }
            location /postpone/ {
                alias html/; postpone_gzipping 64k; gzip_no_buffer on;
            }
            location /vary/ { alias html/; gzip_vary on; }
            location /h10/ { alias html/; gzip_http_version 1.0; }
            location /proxied/ { alias html/; gzip_proxied no_etag; }
            location /proxied-noetag/ {
                alias html/; gzip_proxied no_etag; etag off;
            }
            location /any/ { alias html/; gzip_proxied any; }
            location /disable/ { alias html/; gzip_disable "Old[0-9]+/"; }
            location /moved { return 301 /a.html; }
            location /off/ { alias html/; gzip off; }
            location /split/ { gzip_types *; test_split_body 20000; }
            location /flush/ {
                gzip_types *; test_split_body 20000; test_split_flush on;
            }
        }""", main="load_module %s;"
                         % test_modules["hlv_test_split_body_module"])


def unpacked(r):
    assert r.header("Content-Encoding") == "gzip", r.headers
    return gzip.decompress(r.body)


def test_compressed_answer_and_its_headers(site):
    plain = hc(site.port, "/a.html")
    assert plain.body == TEXT and plain.header("Content-Encoding") is None
    etag = plain.header("ETag")
    r = hc(site.port, "/a.html", GZ)
    assert r.status == 200 and unpacked(r) == TEXT
    assert len(r.body) < len(TEXT) / 5
    assert r.header("Content-Length") is None
    assert r.header("Transfer-Encoding") == "chunked"
    assert r.header("Accept-Ranges") is None
    assert r.header("ETag") == "W/" + etag
    assert r.header("Vary") is None                  # gzip_vary is off
    # no ranges of a compressed answer
    r = hc(site.port, "/a.html", dict(GZ, Range="bytes=0-9"))
    assert r.status == 200 and unpacked(r) == TEXT
    # HEAD gets the header GET would, and no body
    r = get(site.port, "/a.html", "Accept-Encoding: gzip\r\n", method="HEAD")
    assert r.header("Content-Encoding") == "gzip" and r.body == b""
    assert r.header("Content-Length") is None


@pytest.mark.parametrize("http2", [False, True])
def test_curl_compressed(site, http2):
    port = site.h2port if http2 else site.port
    for path, body in (("/a.html", TEXT), ("/big.html", BIG),
                       ("/small/big.html", BIG)):
        r = curl(port, path, http2=http2, extra=["--compressed"])
        assert r.status == 200 and r.header("content-encoding") == "gzip"
        assert r.body == body


@pytest.mark.parametrize("path,packed", [
    ("/a.html", True), ("/a.txt", False), ("/a.css", False),
    ("/types/a.txt", True), ("/types/a.html", True), ("/types/a.css", False),
    ("/all/a.css", True), ("/off/a.html", False),
    # gzip_min_length 20 against the Content-Length
    ("/short.html", False), ("/twenty.html", True),
    ("/empty.html", False), ("/min0/empty.html", True),
])
def test_what_is_compressed(site, path, packed):
    r = hc(site.port, path, GZ)
    assert r.status == 200
    assert (r.header("Content-Encoding") == "gzip") == packed
    if packed:
        want = open(os.path.join(str(site.prefix), "html",
                                 os.path.basename(path)), "rb").read()
        assert gzip.decompress(r.body) == want


def test_statuses(site):
    # the built-in 404 page is compressed, a redirect is not
    r = hc(site.port, "/missing.html", GZ)
    assert r.status == 404 and b"404 Not Found" in unpacked(r)
    r = hc(site.port, "/moved", GZ)
    assert r.status == 301 and r.header("Content-Encoding") is None


def test_levels_and_small_buffers(site):
    r1 = hc(site.port, "/big.html", GZ)
    r9 = hc(site.port, "/level9/big.html", GZ)
    assert unpacked(r1) == BIG and unpacked(r9) == BIG
    assert len(r9.body) < len(r1.body)
    # the gzip header's XFL byte tells the level zlib used
    assert r1.body[8] == 4 and r9.body[8] == 2
    # four 1k buffers in flight, a 1k window, memory level 1
    r = hc(site.port, "/small/big.html", GZ)
    assert unpacked(r) == BIG
    small = hc(site.port, "/small/rep.html", GZ).body
    large = hc(site.port, "/rep.html", GZ).body
    assert zlib.decompressobj(16 + 10).decompress(small) == REP
    with pytest.raises(zlib.error, match="too far back"):
        zlib.decompressobj(16 + 10).decompress(large)
    assert len(large) < len(small) / 5


def test_flush_in_the_input(site):
    digits = b"0123456789" * 2000
    # a flush buffer makes deflate end its block: the empty stored block
    # of a sync flush stands in the stream, which still decompresses whole
    r = hc(site.port, "/flush/", GZ)
    assert unpacked(r) == digits
    assert b"\x00\x00\xff\xff" in r.body
    r = hc(site.port, "/split/", GZ)
    assert unpacked(r) == digits
    assert b"\x00\x00\xff\xff" not in r.body


def test_postpone_and_no_buffer(site):
    for path, body in (("/postpone/twenty.html", b"x" * 20),
                       ("/postpone/a.html", TEXT),
                       ("/postpone/big.html", BIG),
                       ("/postpone/twenty.html", b"x" * 20)):
        r = hc(site.port, path, GZ)
        assert unpacked(r) == body


@pytest.mark.parametrize("path,headers,packed", [
    ("/a.html", {"Via": "1.1 cache"}, False),           # proxied off
    ("/any/a.html", {"Via": "1.1 cache"}, True),
    ("/proxied/a.html", {"Via": "1.1 cache"}, False),   # it has an ETag
    ("/proxied-noetag/a.html", {"Via": "1.1 cache"}, True),
    ("/proxied/a.html", {}, True),                      # not proxied
    ("/disable/a.html", {"User-Agent": "Old7/1.0"}, False),
    ("/disable/a.html", {"User-Agent": "New/1.0"}, True),
    ("/a.html", {"Accept-Encoding": "gzip;q=0"}, False),
    ("/a.html", {"Accept-Encoding": "deflate, br"}, False),
    ("/a.html", {"Accept-Encoding": "br, gzip;q=0.5"}, True),
])
def test_client_test(site, path, headers, packed):
    headers = dict({"Accept-Encoding": "gzip"}, **headers)
    r = hc(site.port, path, headers)
    assert (r.header("Content-Encoding") == "gzip") == packed
    assert (gzip.decompress(r.body) if packed else r.body) == TEXT


def test_http_version(site):
    # HTTP/1.0 is below the default gzip_http_version 1.1
    r = get(site.port, "/a.html", "Accept-Encoding: gzip\r\n", version="1.0")
    assert r.header("Content-Encoding") is None and r.body == TEXT
    r = get(site.port, "/h10/a.html", "Accept-Encoding: gzip\r\n",
            version="1.0")
    assert r.header("Content-Encoding") == "gzip"
    assert r.header("Content-Length") is None      # ends by closing
    assert gzip.decompress(r.body) == TEXT


def test_vary(site):
    assert hc(site.port, "/vary/a.html", GZ).header("Vary") \
        == "Accept-Encoding"
    # also to a client that does not take gzip, as the answer could be
    r = hc(site.port, "/vary/a.html")
    assert r.body == TEXT and r.header("Vary") == "Accept-Encoding"
    # not for what is never compressed
    assert hc(site.port, "/vary/a.txt").header("Vary") is None


@pytest.mark.parametrize("path,accept,vary,weak", [
    ("/vary/a.html", GZ, "Accept-Encoding", True),
    ("/vary/a.html", {}, "Accept-Encoding", False),
    ("/a.html", GZ, None, True),                # gzip_vary off
    ("/vary/a.txt", GZ, None, False),           # never compressed
])
def test_not_modified_carries_what_the_200_would(site, path, accept, vary,
                                                 weak):
    ok = hc(site.port, path, accept)
    assert ok.status == 200
    assert ok.header("Vary") == vary
    assert ok.header("ETag").startswith("W/") == weak
    for cond in ({"If-None-Match": ok.header("ETag")},
                 {"If-Modified-Since": ok.header("Last-Modified")}):
        r = hc(site.port, path, dict(accept, **cond))
        assert r.status == 304 and r.body == b""
        assert r.header("Vary") == vary
        assert r.header("ETag") == ok.header("ETag")
        assert r.header("Content-Encoding") is None
        assert r.header("Content-Type") is None
    r = curl(site.h2port, path, http2=True,
             headers=["%s: %s" % kv for kv in accept.items()]
             + ["If-None-Match: " + ok.header("ETag")])
    assert r.status == 304 and r.header("vary") == vary
    assert r.header("etag") == ok.header("ETag")


def test_ratio_in_access_log(site):
    r = hc(site.port, "/a.html", GZ)
    hc(site.port, "/a.txt", GZ)
    log = site.prefix / "log" / "ratio.log"
    line = wait_log_file(log, r"^/a\.html ")[0]
    ratio = len(TEXT) / len(r.body)
    assert line == "/a.html %.2f" % (int(ratio * 100 + 0.5) / 100)
    assert wait_log_file(log, r"^/a\.txt ")[0] == "/a.txt -"


@pytest.mark.parametrize("line,error", [
    ("gzip_window 3k;", "must be 512, 1k, 2k, 4k, 8k, 16k, or 32k"),
    ("gzip_hash 256;", "must be 512, 1k, 2k, 4k, 8k, 16k, 32k, 64k, or 128k"),
    ("gzip_comp_level 10;", "must be between 1 and 9"),
    ("gzip_comp_level 0;", "must be between 1 and 9"),
])
def test_refused_settings(prefix, line, error):
    out = check_conf(prefix, "pid log/halvo.pid;\nevents { }\nhttp { %s }\n" % line)
    err = out.stderr
    assert out.returncode != 0 and error in err, err
