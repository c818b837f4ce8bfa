"""The FastCGI, uwsgi and SCGI gateways in front of the disk cache, against
php-fpm and uwsgi: *_cache_key keys the entries, a zone named by a
variable is found among the gateway's caches, and a location that caches
without a key warns at load and goes to the backend every time instead of
answering every URI with one entry."""

import glob
import os

import pytest

from halvo_test.web import get, raw_response, start_http


PHP = """<?php
header("Cache-Control: max-age=100");
echo $_SERVER["REQUEST_URI"], " ", hrtime(true);
"""

WSGI = r'''
import itertools

count = itertools.count(1)

def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Cache-Control", "max-age=100")])
    return [("%s %d" % (environ["REQUEST_URI"], next(count))).encode()]
'''

SITE = """
    WORD_cache_path CACHE keys_zone=one:1m;
    map $uri $zone { default one; }
    server {
        listen LISTEN;
        add_header X-Cache "[$upstream_cache_status]" always;
        WORD_param SCRIPT_FILENAME DIR/count.php;
        WORD_param REQUEST_METHOD $request_method;
        WORD_param REQUEST_URI $request_uri;
        WORD_param PATH_INFO $uri;
        WORD_param QUERY_STRING $query_string;
        WORD_param SERVER_NAME $server_name;
        WORD_param SERVER_PORT $server_port;
        WORD_param SERVER_PROTOCOL $server_protocol;
        location / {
            WORD_cache_key $request_uri;
            WORD_cache $zone;
            WORD_pass APP;
        }
        location /nokey {
            WORD_cache one;
            WORD_pass APP;
        }
    }
"""


@pytest.fixture
def app(request, php_fpm, uwsgi_app):
    word = request.param
    if word == "fastcgi":
        fpm = php_fpm({"count.php": PHP})
        return word, fpm.address, str(fpm.dir)
    socket = "socket" if word == "uwsgi" else "scgi-socket"
    return word, uwsgi_app(WSGI, socket=socket).address, "/nowhere"


def cache_keys(prefix):
    keys = []
    for f in glob.glob(str(prefix / "cache" / "**"), recursive=True):
        if os.path.isfile(f):
            keys.append(open(f, "rb").read()[336:].split(b"\n")[1][5:])
    return sorted(keys)


@pytest.mark.parametrize("app", ["fastcgi", "uwsgi", "scgi"], indirect=True)
def test_cache_key_and_a_location_without_one(server, prefix, app):
    word, address, folder = app
    srv = start_http(server, prefix, SITE.replace("WORD", word),
                     APP=address, DIR=folder, CACHE=prefix / "cache")

    a1, a2, b = (get(srv.port, p) for p in ("/a?x=1", "/a?x=1", "/b"))
    assert [r.status for r in (a1, a2, b)] == [200] * 3, a1.body
    assert [r.header("X-Cache") for r in (a1, a2, b)] == [
        "[MISS]", "[HIT]", "[MISS]"]
    assert a1.body == a2.body and a1.body.startswith(b"/a?x=1 ")
    assert b.body.startswith(b"/b ")
    assert cache_keys(prefix) == [b"/a?x=1", b"/b"]

    assert 'no "%s_cache_key" for "%s_cache"' % (word, word) in srv.log_text()
    n1, n2 = get(srv.port, "/nokey/1"), get(srv.port, "/nokey/2")
    assert (n1.header("X-Cache"), n2.header("X-Cache")) == ("[]", "[]")
    assert n1.body.startswith(b"/nokey/1 ") and n2.body.startswith(
        b"/nokey/2 ")
    assert len(cache_keys(prefix)) == 2


@pytest.mark.parametrize("app", ["fastcgi", "uwsgi", "scgi"], indirect=True)
def test_hits_from_the_kept_copy(server, prefix, app):
    """With the open file cache holding a cache file's bytes, the stored
    header each gateway parses on a hit is read from them in place: every
    hit stays byte for byte the first, but for the Date."""
    word, address, folder = app
    srv = start_http(server, prefix, ("open_file_cache max=10;" + SITE)
                     .replace("WORD", word),
                     APP=address, DIR=folder, CACHE=prefix / "cache")

    def hit():
        raw = raw_response(srv.port, b"GET /k?y=2 HTTP/1.1\r\n"
                           b"Host: localhost\r\nConnection: close\r\n\r\n")
        head, _, body = raw.partition(b"\r\n\r\n")
        return [line for line in head.split(b"\r\n")
                if not line.startswith(b"Date: ")], body

    assert b"X-Cache: [MISS]" in hit()[0]
    first = hit()
    assert b"X-Cache: [HIT]" in first[0] and b"/k?y=2 " in first[1]
    for _ in range(3):
        assert hit() == first
