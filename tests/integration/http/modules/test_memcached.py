"""The memcached module against a real memcached: hits with and without
the gzip flag, misses through error_page, a value larger than the buffer,
keys that need escaping, a stopped server and the read timeout (against a
scripted one that never answers), POST refused."""

import gzip
import hashlib
import socket
import time

import pytest

from halvo_test import memcached as mc
from halvo_test.scripted import Reply
from halvo_test.web import get, make_site, start_http


def fill(backend, items):
    """key -> (value, flags) stored through memcached's own protocol."""
    with socket.create_connection(("127.0.0.1", backend.port)) as s:
        for key, (value, flags) in items.items():
            s.sendall(mc.store(key, value, flags))
            reply = b""
            while not reply.endswith(b"\r\n"):
                reply += s.recv(100)
            assert reply == b"STORED\r\n", (key, reply)


SITE = """
    server {
        listen LISTEN;
        memcached_buffer_size 1k;
        location / {
            set $memcached_key $uri;
            memcached_pass MC;
            error_page 404 /miss.html;
        }
        location /zip/ {
            set $memcached_key $uri;
            memcached_gzip_flag 2;
            memcached_pass MC;
        }
        location /args {
            set $memcached_key $arg_k;
            memcached_pass MC;
        }
        location = /miss.html { root ROOT; }
    }
"""


@pytest.fixture
def mc_site(server, prefix, memcached_server):
    root = make_site(prefix, {"miss.html": b"missing\n"})
    srv = start_http(server, prefix, SITE, ROOT=root,
                MC=memcached_server.address)
    return srv, memcached_server


def test_hits_misses_and_sizes(mc_site):
    srv, backend = mc_site
    big = bytes(range(256)) * 1000  # far past the 1k buffer
    fill(backend, {"/a.html": (b"hello", 0), "/big": (big, 7)})

    r = get(srv.port, "/a.html")
    assert (r.status, r.body) == (200, b"hello")
    assert r.header("Content-Length") == "5"
    assert r.header("Content-Type") == "text/html"
    assert r.header("Content-Encoding") is None

    r = get(srv.port, "/big")
    assert r.status == 200
    assert hashlib.sha256(r.body).digest() == hashlib.sha256(big).digest()

    # the keep-alive connection is reused for the next get
    r = get(srv.port, "/a.html", method="HEAD")
    assert (r.status, r.header("Content-Length")) == (200, "5")

    r = get(srv.port, "/nothing")
    assert (r.status, r.body) == (404, b"missing\n")
    assert "was not found by memcached" in srv.log_text()

    r = get(srv.port, "/a.html", method="POST")
    assert r.status == 405


@pytest.mark.parametrize("flags,gz", [(3, True), (1, False), (2, True)])
def test_gzip_flag(mc_site, flags, gz):
    srv, backend = mc_site
    packed = gzip.compress(b"zipped text")
    fill(backend, {"/zip/x": (packed, flags)})

    r = get(srv.port, "/zip/x")
    assert r.status == 200 and r.body == packed
    assert r.header("Content-Encoding") == ("gzip" if gz else None)


def test_key_escaping(mc_site):
    srv, backend = mc_site
    # $uri is decoded; the escaped form is what memcached stores and echoes
    fill(backend, {"/a%20b%25c%09d": (b"escaped", 0),
                   b"/x\x7f\xc3\xa9~": (b"raw", 0)})

    r = get(srv.port, "/a%20b%25c%09d")
    assert (r.status, r.body) == (200, b"escaped")

    r = get(srv.port, "/x%7f%c3%a9~")
    assert (r.status, r.body) == (200, b"raw")

    # an empty key is the configuration's fault
    r = get(srv.port, "/args")
    assert r.status == 500
    assert 'the "$memcached_key" variable is not set' in srv.log_text()


def test_stopped_server(mc_site):
    srv, backend = mc_site
    backend.stop()
    r = get(srv.port, "/a.html")
    assert r.status == 502


def scripted_site(server, prefix, scripted, replies):
    sb = scripted(replies, until=mc.complete)
    srv = start_http(server, prefix, """
        server {
            listen LISTEN;
            location / {
                set $memcached_key $uri;
                memcached_pass MC;
                memcached_read_timeout 300ms;
            }
        }""", MC=sb.address)
    return srv, sb


def test_read_timeout(server, prefix, scripted):
    srv, sb = scripted_site(server, prefix, scripted, [Reply(hold=True)])
    start = time.monotonic()
    r = get(srv.port, "/k")
    assert r.status == 504
    assert time.monotonic() - start < 3
    assert "upstream timed out" in srv.log_text()
    assert sb.requests == [b"get /k\r\n"]


@pytest.mark.parametrize("reply,status,body,log", [
    (b"VALUE /k 0 5\r\nhello" + mc.END, 200, b"hello", None),
    (b"VALUE /other 0 5\r\nhello" + mc.END, 502, None,
     "memcached sent invalid key in response"),
    (b"VALUE /k 0 x5\r\nhello" + mc.END, 502, None,
     "memcached sent invalid length in response"),
    (b"VALUE /k 0\r\nhello" + mc.END, 502, None,
     "memcached sent invalid response"),
    (b"SERVER_ERROR out of memory\r\n", 502, None,
     "memcached sent invalid response"),
    (b"END\n", 502, None, "memcached sent invalid response"),
    # the value reaches the client, the broken marker is logged
    (b"VALUE /k 0 5\r\nhelloXXXXXXX", 200, b"hello",
     "memcached sent invalid trailer"),
])
def test_replies(server, prefix, scripted, reply, status, body, log):
    srv, sb = scripted_site(server, prefix, scripted, [reply])
    r = get(srv.port, "/k")
    assert r.status == status
    if body is not None:
        assert r.body == body
    if log:
        assert log in srv.log_text()
