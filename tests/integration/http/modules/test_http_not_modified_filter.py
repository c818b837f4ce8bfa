"""Conditional requests against static files: 304 from If-Modified-Since
and If-None-Match, 412 from If-Unmodified-Since and If-Match, the
if_modified_since modes and etag off."""

import os

import pytest

from halvo_test.stdclients import curl, hc, http_date, nghttp
from halvo_test.web import make_site, start_http_h2

MTIME = 1700000000


@pytest.fixture
def site(server, prefix):
    root = make_site(prefix, {"f.txt": b"0123456789", "nolm": None})
    os.utime(root / "f.txt", (MTIME, MTIME))
    return start_http_h2(server, prefix, """
        server {
            listen LISTEN;
            listen 127.0.0.1:H2PORT http2;
            root html;
            location / { }
            location /before/ { alias html/; if_modified_since before; }
            location /off/ { alias html/; if_modified_since off; }
            location /noetag/ { alias html/; etag off; }
        }""")


def etag(port):
    r = hc(port, "/f.txt")
    assert r.status == 200 and r.header("ETag")
    return r.header("ETag")


def test_if_modified_since_gives_a_bare_304(site):
    r = curl(site.port, "/f.txt", ["If-Modified-Since: " + http_date(MTIME)])
    assert r.status == 304 and r.body == b""
    for name in ("Content-Length", "Content-Type", "Accept-Ranges",
                 "Content-Encoding"):
        assert r.header(name) is None, name
    # the validators stay
    assert r.header("Last-Modified") == http_date(MTIME)
    assert r.header("ETag") == etag(site.port)


@pytest.mark.parametrize("loc,ims,status", [
    ("/", MTIME, 304),
    ("/", MTIME + 1, 200),          # exact: a later date is another date
    ("/", MTIME - 1, 200),
    ("/before/", MTIME + 1, 304),
    ("/before/", MTIME, 304),
    ("/before/", MTIME - 1, 200),
    ("/off/", MTIME, 200),
])
def test_if_modified_since_modes(site, loc, ims, status):
    r = hc(site.port, loc + "f.txt", {"If-Modified-Since": http_date(ims)})
    assert r.status == status
    assert r.body == (b"" if status == 304 else b"0123456789")


def test_unparsable_if_modified_since_is_another_date(site):
    r = hc(site.port, "/f.txt", {"If-Modified-Since": "yesterday"})
    assert r.status == 200


def test_if_modified_since_off_is_not_saved_by_a_matching_tag(site):
    r = hc(site.port, "/off/f.txt", {"If-Modified-Since": http_date(MTIME),
                                     "If-None-Match": etag(site.port)})
    assert r.status == 200


def test_if_none_match(site):
    tag = etag(site.port)
    assert tag.startswith('"')
    cases = [
        (tag, 304),
        ("*", 304),
        ('"other", W/%s , "x"' % tag, 304),     # weak comparison
        ('"other",  ,\t%s' % tag, 304),
        ('"other"', 200),
        (tag[:-1] + 'x"', 200),
        (tag + "x, \"y\"", 200),                 # the tag is only a prefix
    ]
    for value, status in cases:
        r = hc(site.port, "/f.txt", {"If-None-Match": value})
        assert r.status == status, value
    # both present: both must pass
    r = hc(site.port, "/f.txt", {"If-None-Match": tag,
                                 "If-Modified-Since": http_date(MTIME - 5)})
    assert r.status == 200
    r = hc(site.port, "/f.txt", {"If-None-Match": tag,
                                 "If-Modified-Since": http_date(MTIME)})
    assert r.status == 304


def test_if_match_and_if_unmodified_since(site):
    tag = etag(site.port)
    cases = [
        ({"If-Match": tag}, 200),
        ({"If-Match": "*"}, 200),
        ({"If-Match": '"a", ' + tag}, 200),
        ({"If-Match": '"other"'}, 412),
        ({"If-Match": "W/" + tag}, 412),          # strong comparison
        ({"If-Unmodified-Since": http_date(MTIME)}, 200),
        ({"If-Unmodified-Since": http_date(MTIME + 10)}, 200),
        ({"If-Unmodified-Since": http_date(MTIME - 1)}, 412),
        ({"If-Unmodified-Since": "garbage"}, 412),
    ]
    for headers, status in cases:
        r = hc(site.port, "/f.txt", headers)
        assert r.status == status, headers
        if status == 412:
            assert b"412 Precondition Failed" in r.body


def test_etag_off(site):
    r = hc(site.port, "/noetag/f.txt")
    assert r.status == 200 and r.header("ETag") is None
    # without a response tag only "*" matches
    assert hc(site.port, "/noetag/f.txt",
              {"If-None-Match": etag(site.port)}).status == 200
    assert hc(site.port, "/noetag/f.txt",
              {"If-None-Match": "*"}).status == 304
    assert hc(site.port, "/noetag/f.txt",
              {"If-Match": etag(site.port)}).status == 412


def test_error_responses_are_left_alone(site):
    r = hc(site.port, "/missing", {"If-None-Match": "*"})
    assert r.status == 404
    r = hc(site.port, "/missing", {"If-Match": '"x"'})
    assert r.status == 404


def test_http2_304(site):
    r = curl(site.h2port, "/f.txt", ["If-Modified-Since: " + http_date(MTIME)],
             http2=True)
    assert r.status == 304 and r.body == b""
    assert r.header("content-length") is None
    n = nghttp(site.h2port, "/f.txt", ["if-none-match: " + etag(site.port)])
    assert n.status == 304 and n.header("content-length") is None
    assert n.header("etag") == etag(site.port)
