"""Static files and index files over HTTP/1.x: bodies, heads, redirects,
the statuses of missing and forbidden files, and the built-in pages."""

import email.utils
import os
import re
import socket
import struct
import subprocess
import time

import pytest

from halvo_test.h2frames import worker_of
from halvo_test.procs import strace
from halvo_test.server import free_port
from halvo_test.web import (connect, exchange, get, make_site, page,
                            raw_response, start_http, Reader)

SITE = {
    "index.html": b"<p>home</p>\n",
    "a.txt": b"file a\n",
    "big.bin": bytes(range(256)) * 4096,           # 1 MiB, through sendfile
    "empty.txt": b"",
    "dir": None,
    "dir/index.html": b"dir index\n",
    "two": None,
    "two/b.html": b"second\n",
    "none": None,
    "fallback": None,
    "with space": None,
    "secret.txt": b"no\n",
    "sub": None,
    "sub/isdir.html": None,
}


@pytest.fixture
def site(server, prefix):
    make_site(prefix, SITE)
    os.chmod(prefix / "html" / "secret.txt", 0)
    return start_http(server, prefix, """
        server {
            listen LISTEN;
            root html;
            location / { }
            location /two/ { index a.html b.html; }
            location /fallback/ { index missing.html /a.txt; }
            location /quiet/ { log_not_found off; }
            location /sub/ { index isdir.html; }
        }""")


def test_file_body_and_headers(site):
    r = get(site.port, "/a.txt")
    assert r.status_line == "HTTP/1.1 200 OK"
    assert r.body == b"file a\n"
    assert r.header("Content-Length") == "7"
    assert r.header("Content-Type") == "text/plain"
    assert r.header("Server") == "halvo/1.23.1"
    assert r.header("Last-Modified").endswith(" GMT")
    assert r.header("ETag").startswith('"')
    assert r.header("Connection") == "close"
    # the generated lines come first, in their fixed order
    assert r.names()[:4] == ["Server", "Date", "Content-Type", "Content-Length"]


def test_large_file_and_empty_file(site):
    r = get(site.port, "/big.bin")
    assert r.status == 200 and r.body == SITE["big.bin"]
    r = get(site.port, "/empty.txt")
    assert r.status == 200 and r.body == b""
    assert r.header("Content-Length") == "0"


def test_head_has_headers_and_no_body(site):
    with connect(site.port) as s:
        s.sendall(b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        rd = Reader(s)
        h = rd.response(head=True)
        assert h.status == 200 and h.header("Content-Length") == "7"
        # the next response starts right after the head: no body was sent
        g = rd.response()
        assert g.body == b"file a\n"


def test_http10_gets_close_and_version_11_status_line(site):
    r = get(site.port, "/a.txt", version="1.0")
    assert r.status_line == "HTTP/1.1 200 OK"
    assert r.header("Connection") == "close"


@pytest.mark.parametrize("path,location", [
    ("/dir", "/dir/"),
    ("/dir?a=1&b=2", "/dir/?a=1&b=2"),
    ("/with%20space", "/with%20space/"),
])
def test_directory_redirect(site, path, location):
    r = get(site.port, path)
    assert r.status == 301
    assert r.header("Location") == "http://localhost:%d%s" % (site.port,
                                                               location)
    assert r.body == page("301 Moved Permanently")


def test_redirect_without_host_names_the_local_address(server, prefix):
    """The local address becomes the host, an IPv6 one in brackets."""
    make_site(prefix, SITE)
    port6 = free_port(socket.AF_INET6, "::1")
    srv = start_http(server, prefix, """
        server { listen LISTEN; listen [::1]:%d; root html; }""" % port6)

    for family, host, port, url in [
            (socket.AF_INET, "127.0.0.1", srv.port,
             "http://127.0.0.1:%d/dir/" % srv.port),
            (socket.AF_INET6, "::1", port6, "http://[::1]:%d/dir/" % port6)]:
        with socket.create_connection((host, port), timeout=5) as s:
            s.sendall(b"GET /dir HTTP/1.0\r\n\r\n")
            r = Reader(s).response()
        assert r.status == 301, host
        assert r.header("Location") == url


def test_index_files(site):
    assert get(site.port, "/").body == b"<p>home</p>\n"
    assert get(site.port, "/dir/").body == b"dir index\n"
    # a.html is missing: the second name of the list is served
    assert get(site.port, "/two/").body == b"second\n"
    # an absolute last name is an internal redirect, taken without a test
    assert get(site.port, "/fallback/").body == b"file a\n"


def test_index_names_from_request_data_stay_in_the_directory(server,
                                                              prefix):
    """An evaluated name with a "." or ".." segment is not taken, nor is an
    empty one (it would name the directory again): the next name is."""
    make_site(prefix, {"ix/index.html": b"ix index\n", "ix/b.html": b"b\n",
                       "ix/sub/c.html": b"c\n"})
    (prefix / "outside.txt").write_bytes(b"outside\n")
    srv = start_http(server, prefix, """
        server { listen LISTEN; root html;
                 location /ix/ { index $arg_i index.html; } }""")

    for arg, body in [("b.html", b"b\n"), ("sub/c.html", b"c\n"),
                      ("", b"ix index\n"),
                      ("../../outside.txt", b"ix index\n"),
                      ("/../outside.txt", b"ix index\n"),
                      ("sub/../b.html", b"ix index\n"),
                      ("./b.html", b"ix index\n"),
                      ("..", b"ix index\n"), (".", b"ix index\n")]:
        r = get(srv.port, "/ix/?i=" + arg)
        assert (r.status, r.body) == (200, body), arg
    assert 'index "../../outside.txt" holds a "." or ".." segment' \
        in srv.log_text()


def test_index_naming_a_directory_redirects_to_it(site):
    r = get(site.port, "/sub/")
    assert r.status == 301
    assert r.header("Location").endswith("/sub/isdir.html/")


def test_directory_without_index_is_forbidden(site):
    r = get(site.port, "/none/")
    assert r.status == 403 and r.body == page("403 Forbidden")


def test_missing_and_forbidden_files(site):
    r = get(site.port, "/nothing.txt")
    assert r.status_line == "HTTP/1.1 404 Not Found"
    assert r.body == page("404 Not Found")
    assert r.header("Content-Type") == "text/html"
    assert r.header("Content-Length") == str(len(page("404 Not Found")))
    assert "open() \"%s\" failed" % (site.prefix / "html" / "nothing.txt") \
        in site.log_text()

    r = get(site.port, "/missing/dir/")
    assert r.status == 404

    r = get(site.port, "/secret.txt")
    assert r.status == 403 and r.body == page("403 Forbidden")


def test_log_not_found_off(site):
    assert get(site.port, "/quiet/x").status == 404
    assert "/quiet/x\" failed" not in site.log_text()


@pytest.mark.parametrize("method,path", [
    ("PUT", "/a.txt"), ("DELETE", "/a.txt"), ("POST", "/a.txt"),
    ("OPTIONS", "/a.txt"),
])
def test_methods_not_allowed(site, method, path):
    r = get(site.port, path, method=method)
    assert r.status_line == "HTTP/1.1 405 Not Allowed"
    assert r.body == page("405 Not Allowed")


def test_post_to_directory_still_redirects(site):
    r = get(site.port, "/dir", method="POST",
            headers="Content-Length: 0\r\n")
    assert r.status == 301


def test_curl_keepalive_reuses_one_connection(site):
    out = subprocess.run(
        ["curl", "-sv", "http://127.0.0.1:%d/a.txt" % site.port,
         "http://127.0.0.1:%d/" % site.port],
        capture_output=True, text=True, timeout=20)
    assert out.stdout == "file a\n<p>home</p>\n"
    assert "Re-using existing connection" in out.stderr
    assert "Connection: keep-alive" in out.stderr


def data_segments_in(sock):
    """The data segments the socket has received (tcpi_data_segs_in)."""
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 160)
    return struct.unpack_from("I", info, 152)[0]


@pytest.mark.parametrize("nopush", ["off", "on"])
def test_small_file_leaves_with_its_header_in_one_segment(server, prefix,
                                                          nopush):
    make_site(prefix, {"1k.bin": b"k" * 1024})
    srv = start_http(server, prefix, """
        sendfile on;
        tcp_nopush %s;
        server { listen LISTEN; root html; }""" % nopush)
    with connect(srv.port) as s:
        rd = Reader(s)
        for i in range(5):
            before = data_segments_in(s)
            s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            r = rd.response()
            assert r.status == 200 and r.body == b"k" * 1024
            assert data_segments_in(s) - before == 1, (nopush, i)


def test_alias_maps_and_a_uri_climbing_out_of_it_is_not_found(server, prefix):
    make_site(prefix, {"pics": None, "pics/a.png": b"png\n",
                       "secret.txt": b"no\n"})
    srv = start_http(server, prefix, """
        server {
            listen LISTEN;
            location /img/ { alias html/pics/; }
            location /pic { alias html/pics/; }
            location /idx { alias html/pics/; index a.png; }
        }""")
    assert get(srv.port, "/img/a.png").body == b"png\n"
    assert get(srv.port, "/pic/a.png").body == b"png\n"
    # "/pic../secret.txt" would map to html/pics/../secret.txt
    assert get(srv.port, "/pic../secret.txt").status == 404
    assert get(srv.port, "/idx../").status == 404


def cached_site(server, prefix, sendfile):
    make_site(prefix, {"s.txt": b"small file\n",
                       "m.bin": bytes(range(256)) * 80})   # 20 KiB
    return start_http(server, prefix, """
        open_file_cache max=10 inactive=60s;
        open_file_cache_valid 1s;
        sendfile %s;
        tcp_nopush %s;
        server { listen LISTEN; root html; }""" % (sendfile, sendfile))


def file_headers(path):
    """The Last-Modified, ETag and Content-Length a file's response has."""
    st = os.stat(path)
    return (email.utils.formatdate(int(st.st_mtime), usegmt=True),
            '"%x-%x"' % (int(st.st_mtime), st.st_size), str(st.st_size))


@pytest.mark.parametrize("sendfile", ["on", "off"])
def test_cached_files_answer_every_kind_of_request(server, prefix, sendfile):
    """A small file answered from the cache's copy and a bigger one from
    the file, on one kept-alive connection, as they would be uncached."""
    srv = cached_site(server, prefix, sendfile)
    for name in ("s.txt", "m.bin"):
        data = (prefix / "html" / name).read_bytes()
        lm, etag, length = file_headers(prefix / "html" / name)
        with connect(srv.port) as s:
            rd = Reader(s)
            for _ in range(2):      # the second one from the cached entry
                s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n"
                          % name.encode())
                r = rd.response()
                assert r.status == 200 and r.body == data, name
                assert (r.header("Last-Modified"), r.header("ETag"),
                        r.header("Content-Length")) == (lm, etag, length)
            s.sendall(b"HEAD /%s HTTP/1.1\r\nHost: x\r\n\r\n" % name.encode())
            r = rd.response(head=True)
            assert r.status == 200 and r.header("Content-Length") == length
            s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\nRange: bytes=2-5,"
                      b"-3\r\n\r\n" % name.encode())
            r = rd.response()
            assert r.status == 206
            assert data[2:6] in r.body and data[-3:] in r.body
            s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\nRange: bytes=3-\r\n"
                      b"\r\n" % name.encode())
            r = rd.response()
            assert r.status == 206 and r.body == data[3:]
            assert r.header("Content-Length") == str(len(data) - 3)
            for cond in ("If-None-Match: %s" % etag,
                         "If-Modified-Since: %s" % lm):
                s.sendall(("GET /%s HTTP/1.1\r\nHost: x\r\n%s\r\n\r\n"
                           % (name, cond)).encode())
                r = rd.response()
                assert r.status == 304 and r.body == b"", cond
            s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % name.encode())
            assert rd.response().body == data


@pytest.mark.parametrize("replace", [False, True])
def test_a_changed_file_is_noticed_once_the_entry_expires(server, prefix,
                                                          replace):
    srv = cached_site(server, prefix, "on")
    path = prefix / "html" / "s.txt"
    assert get(srv.port, "/s.txt").body == b"small file\n"
    old = file_headers(path)
    if replace:
        (prefix / "html" / "new.txt").write_bytes(b"another file, longer\n")
        os.rename(prefix / "html" / "new.txt", path)
    else:
        with open(path, "r+b") as f:          # in place, the same inode
            f.write(b"SMALL FILE, grown\n")
    os.utime(path, (1000000000, 1000000000))
    time.sleep(1.2)
    r = get(srv.port, "/s.txt")
    assert r.body == path.read_bytes()
    now = file_headers(path)
    assert now != old
    assert (r.header("Last-Modified"), r.header("ETag"),
            r.header("Content-Length")) == now


def test_corking_only_for_files_sent_with_sendfile_and_nagle_never_left_on(
        server, prefix):
    """sendfile and tcp_nopush on: a file sent with sendfile is corked and
    pushed out after its response with TCP_NODELAY on again (under Nagle
    the pushed tail would wait for the client's delayed ACK); a small file,
    answered from memory in one writev, is never corked."""
    make_site(prefix, {"f.bin": b"f" * 65536, "s.txt": b"s" * 100})
    srv = start_http(server, prefix, """
        sendfile on;
        tcp_nopush on;
        open_file_cache max=10;
        server { listen LISTEN; root html; }""")
    lines = []
    with strace(worker_of(srv), "setsockopt,recvfrom",
                srv.prefix / "strace.txt", lines):
        with connect(srv.port) as s:
            rd = Reader(s)
            for name in ["f.bin"] * 3 + ["s.txt"] * 3:
                s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n"
                          % name.encode())
                assert rd.response().status == 200
    calls = re.findall(r"setsockopt\(\d+, SOL_TCP, (\w+), \[(\d)\]",
                       "\n".join(lines))
    assert calls.count(("TCP_CORK", "1")) == 3, calls
    uncorks = [i for i, c in enumerate(calls) if c == ("TCP_CORK", "0")]
    assert len(uncorks) == 3, calls
    for i in uncorks:
        assert calls[i + 1] == ("TCP_NODELAY", "1"), calls
