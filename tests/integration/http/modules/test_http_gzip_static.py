"""gzip_static on and always: the precompressed copy with its own length
and Content-Encoding, Vary, the fall back to the plain file, and what is
not served from a .gz."""

import gzip
import os

import pytest

from halvo_test.stdclients import curl, hc
from halvo_test.web import make_site, start_http

PLAIN = b"plain text " * 50
PACKED = gzip.compress(PLAIN)


@pytest.fixture
def site(server, prefix):
    root = make_site(prefix, {
        "a.txt": PLAIN, "a.txt.gz": PACKED,
        "only.txt": PLAIN,
        "d.txt": PLAIN, "d.txt.gz": None,        # a directory
        "e.txt": PLAIN, "e.txt.gz": b"",
        "fifo.txt": PLAIN,
    })
    os.mkfifo(root / "fifo.txt.gz", 0o644)
    return start_http(server, prefix, """
        server {
            listen LISTEN;
            root html;
            location / { gzip_static on; }
            location /vary/ { alias html/; gzip_static on; gzip_vary on; }
            location /always/ { alias html/; gzip_static always; }
            location /off/ { alias html/; }
        }""", allowed=[r"fifo\.txt\.gz\" is not a regular file"])


GZ = {"Accept-Encoding": "gzip, deflate"}


def test_on_serves_the_copy_to_gzip_clients(site):
    r = hc(site.port, "/a.txt", GZ)
    assert r.status == 200 and r.body == PACKED
    assert r.header("Content-Encoding") == "gzip"
    assert r.header("Content-Length") == str(len(PACKED))
    assert r.header("Content-Type") == "text/plain"    # of the request
    assert r.header("Vary") is None
    assert r.header("Accept-Ranges") is None           # no ranges of it
    r = hc(site.port, "/a.txt", dict(GZ, Range="bytes=0-1"))
    assert r.status == 200 and r.body == PACKED
    # curl asks for it and unpacks it
    r = curl(site.port, "/a.txt", extra=["--compressed"])
    assert r.header("Content-Encoding") == "gzip"


@pytest.mark.parametrize("headers", [{}, {"Accept-Encoding": "gzip;q=0"},
                                     {"Accept-Encoding": "br"}])
def test_on_gives_others_the_plain_file(site, headers):
    r = hc(site.port, "/a.txt", headers)
    assert r.body == PLAIN and r.header("Content-Encoding") is None
    assert r.header("Vary") is None


def test_vary(site):
    r = hc(site.port, "/vary/a.txt", GZ)
    assert r.body == PACKED and r.header("Vary") == "Accept-Encoding"
    # a client without gzip gets the plain file, and Vary since a copy exists
    r = hc(site.port, "/vary/a.txt")
    assert r.body == PLAIN and r.header("Vary") == "Accept-Encoding"
    r = hc(site.port, "/vary/only.txt")
    assert r.body == PLAIN and r.header("Vary") is None


def test_always(site):
    for headers in ({}, GZ):
        r = hc(site.port, "/always/a.txt", headers)
        assert r.body == PACKED and r.header("Content-Encoding") == "gzip"


def test_off_and_missing_copies(site):
    assert hc(site.port, "/off/a.txt", GZ).body == PLAIN
    r = hc(site.port, "/only.txt", GZ)
    assert r.body == PLAIN and r.header("Content-Encoding") is None


def test_what_is_declined(site):
    # a POST goes to the static handler, which refuses it
    assert hc(site.port, "/a.txt", GZ, method="POST").status == 405
    # a directory copy is ignored
    r = hc(site.port, "/d.txt", GZ)
    assert r.body == PLAIN and r.header("Content-Encoding") is None
    # a URI ending in "/" is no file
    assert hc(site.port, "/", GZ).status in (403, 404)


def test_empty_copy(site):
    r = hc(site.port, "/e.txt", GZ)
    assert r.status == 200 and r.body == b""
    assert r.header("Content-Length") == "0"
    assert r.header("Content-Encoding") == "gzip"


def test_special_file_copy_is_404(site):
    r = hc(site.port, "/fifo.txt", GZ)
    assert r.status == 404
    assert "is not a regular file" in site.log_text()


def test_head(site):
    r = hc(site.port, "/a.txt", GZ, method="HEAD")
    assert r.status == 200 and r.body == b""
    assert r.header("Content-Length") == str(len(PACKED))
