"""try_files end to end: names probed in order as files or directories,
the last argument as a status, a named location or a URI, an alias
location, probe errors, the server level, and the codes refused."""

import os

import pytest

from halvo_test import wait_log
from halvo_test.web import (check_location, exchange, get, make_site,
                            start_http)

SITE = {
    "files/a.txt": b"file a\n",
    "files/b.txt": b"file b\n",
    "files/index.html": b"files index\n",
    "a/x.txt": b"a x\n",
    "a/dir/index.html": b"a dir index\n",
    "locked/x": b"hidden\n",
    "only/dir/index.html": b"only dir index\n",
    "spa/empty": None,
    "spa/page.txt": b"spa page\n",
    "spa/index.html": b"spa shell\n",
}


@pytest.fixture
def site(server, prefix):
    make_site(prefix, SITE)
    os.chmod(prefix / "html" / "locked", 0)
    yield start_http(server, prefix, """
        server {
            listen LISTEN;
            root html;
            location /a/ { try_files $uri $uri/ =404; }
            location /only/ { try_files $uri /files/a.txt; }
            location /spa/ { try_files $uri $uri/ /spa/index.html; }
            location /second/ { try_files /missing.txt /files/b.txt /files/a.txt =404; }
            location /dironly/ { try_files /files /files/ =404; }
            location /nofile/ { try_files /nope =410; }
            location /named/ { try_files /nope @back; }
            location @back { return 200 "named $uri"; }
            location /query/ { try_files /nope /show?from=$uri; }
            location /slash/ { try_files /nope /files/; }
            location = /show { return 200 "$uri?$args"; }
            location /al/ { alias html/files/; try_files $uri =404; }
            location /perm/ { try_files /locked/x /files/a.txt =404; }
            location /trav/ { try_files $arg_f /files/a.txt; }
            location /travfb/ { try_files /nope $arg_f; }
        }
        server {
            listen LISTEN;
            server_name srvlevel;
            root html;
            try_files /files/a.txt =404;
            location /files/ { }
        }""", allowed=[r'\[crit\] .*"[^"]*/locked/x" failed \(13: '])
    os.chmod(prefix / "html" / "locked", 0o755)


@pytest.mark.parametrize("path, status, body, where", [
    # a file, and a directory only with the trailing "/" (the URI then
    # has none, so the static handler redirects to it)
    ("/a/x.txt", 200, b"a x\n", None),
    ("/a/dir", 301, None, "/a/dir/"),
    ("/a/missing", 404, None, None),
    # a name without "/" matches only a file, never a directory
    ("/only/dir", 200, b"file a\n", None),
    # a directory without an index: "$uri/" matches it, and the index
    # module then refuses the listing; a name that is neither, the fallback
    ("/spa/page.txt", 200, b"spa page\n", None),
    ("/spa/empty", 301, None, "/spa/empty/"),
    ("/spa/empty/", 403, None, None),
    ("/spa/route/x", 200, b"spa shell\n", None),
    # the first that exists, the ones before skipped quietly
    ("/second/", 200, b"file b\n", None),
    # a directory named without "/" does not match
    ("/dironly/", 301, None, "/files/"),
    ("/nofile/", 410, None, None),
    ("/named/q", 200, b"named /named/q", None),
    # the fallback URI's arguments are split off
    ("/query/x?old=1", 200, b"/show?from=/query/x", None),
    # and its trailing "/" stays
    ("/slash/", 200, b"files index\n", None),
    # an alias: probed below it, the URI keeps the location prefix
    ("/al/a.txt", 200, b"file a\n", None),
    ("/al/none.txt", 404, None, None),
])
def test_try_files(site, path, status, body, where):
    r = get(site.port, path)
    assert r.status == status, r.body
    if body is not None:
        assert r.body == body
    if where is not None:
        assert r.header("Location") == \
            "http://localhost:%d%s" % (site.port, where)


def test_a_probe_error_is_logged_and_the_next_name_tried(site):
    r = get(site.port, "/perm/")
    assert r.status == 200 and r.body == b"file a\n"
    wait_log(site, r'\[crit\] .*"[^"]*html/locked/x" failed \(13: ')


@pytest.mark.parametrize("path, status, body", [
    ("/trav/?f=/../outside.txt", 200, b"file a\n"),
    ("/trav/?f=/files/b.txt", 200, b"file b\n"),
    ("/travfb/?f=/../outside.txt", 404, None),
    ("/travfb/?f=/files/./b.txt", 404, None),
    # arguments of the fallback are no part of the name
    ("/travfb/?f=/show?p=../x", 200, b"/show?p=../x"),
])
def test_names_from_request_data_stay_below_the_root(site, prefix, path,
                                                     status, body):
    (prefix / "outside.txt").write_bytes(b"outside\n")
    r = get(site.port, path)
    assert r.status == status
    if body is not None:
        assert r.body == body
    if "../outside" in path:
        wait_log(site, r'try_files name "/\.\./outside\.txt" holds a')


def test_server_level_serves_only_requests_without_a_location(site):
    def on(path):
        return exchange(site.port, b"GET %s HTTP/1.1\r\nHost: srvlevel\r\n"
                        b"Connection: close\r\n\r\n" % path.encode())[0]

    r = on("/anything")
    assert r.status == 200 and r.body == b"file a\n"
    # the location has no try_files of its own
    assert on("/files/b.txt").body == b"file b\n"
    assert on("/files/none").status == 404


@pytest.mark.parametrize("body, message", [
    ("try_files a =1000;", 'invalid code "=1000"'),
    ("try_files a =x;", 'invalid code "=x"'),
    ("try_files a =;", 'invalid code "="'),
    ("try_files a b; try_files c d;", '"try_files" directive is duplicate'),
    ("try_files a;", 'invalid number of arguments in "try_files" directive'),
])
def test_refused(prefix, body, message):
    r = check_location(prefix, body)
    assert r.returncode == 1
    assert "[emerg] " + message + " in " in r.stderr, r.stderr


@pytest.mark.parametrize("body", ["try_files a =999;", "try_files a =0;",
                                  'try_files $uri "";', "try_files a/ b/;"])
def test_accepted(prefix, body):
    assert check_location(prefix, body).returncode == 0
