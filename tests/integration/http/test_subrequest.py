"""Subrequests, internal redirects and named locations: sibling and nested
subrequests in document order, background ones kept out of the response,
the nesting limit, index and error_page redirects, the limit of ten URI
changes, and jumps to named locations."""

import pytest

from halvo_test import wait_log_file
from halvo_test.web import exchange, get, make_site, raw_response, start_http


@pytest.fixture
def site(server, prefix, test_modules):
    make_site(prefix, {"a.txt": b"file a\n", "b.txt": b"file b\n",
                       "dir/index.html": b"index\n"})
    (prefix / "log" / "n.log").touch()
    return start_http(server, prefix, """
        log_format n '$uri|$args|$status';
        server {
            listen LISTEN;
            root html;
            location /two { test_subrequests /a.txt /b.txt; }
            location /nest { test_subrequests /two /a.txt; }
            location /bg { test_subrequests bg:/a.txt /b.txt; }
            location /mem { test_subrequests mem:/a.txt /b.txt; }
            location /clone { test_subrequests clone:/a.txt; }
            location /loop { test_subrequests /loop; }
            location /cycle/ {
                recursive_error_pages on;
                error_page 404 /cycle/again;
            }
            location /ten/ {
                recursive_error_pages on;
                error_page 404 /ten/x$uri;
            }
            location /named/ { error_page 404 = @fallback; }
            location /lost/ { error_page 404 = @nowhere; }
            location @fallback {
                access_log log/n.log n;
                test_body;
            }
        }""", main="load_module %s;" % test_modules["hlv_test_body_module"],
                      allowed=[r"subrequests cycle",
                               r"rewrite or internal redirection cycle",
                               r"could not find named location"])


@pytest.mark.parametrize("path,body", [
    ("/two", b"file a\nfile b\nend\n"),
    # a subrequest's own subrequests come before its own output
    ("/nest", b"file a\nfile b\nend\nfile a\nend\n"),
    ("/bg", b"file b\nend\n"),
    ("/mem", b"file b\nend\n"),
])
def test_subrequest_output_in_document_order(site, path, body):
    r = get(site.port, path)
    assert r.status == 200
    assert r.body == body


def test_in_memory_subrequest_body_goes_to_its_parent(site):
    assert get(site.port, "/mem").body == b"file b\nend\n"
    assert 'in-memory subrequest 0: "file a\n"' in site.log_text()


def test_clone_continues_in_the_parents_location_and_method(site):
    # /a.txt would be a file; the clone stays in /clone's content handler
    r = exchange(site.port, b"POST /clone HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Length: 3\r\nConnection: close\r\n\r\nabc")[0]
    assert r.status == 200
    assert r.body == b"clone POST /a.txt\nend\n"


def test_subrequests_nested_too_deep_are_refused(site):
    raw = b"GET /loop HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    # the request fails as a whole, whatever of it was sent
    raw_response(site.port, raw)
    assert 'subrequests cycle while processing "/loop"' in site.log_text()
    # the worker goes on serving
    assert get(site.port, "/a.txt").body == b"file a\n"


def test_index_is_an_internal_redirect(site):
    r = get(site.port, "/dir/")
    assert (r.status, r.body) == (200, b"index\n")


def test_redirect_cycle_ends_after_ten(site):
    r = get(site.port, "/cycle/x")
    assert r.status == 500
    text = site.log_text()
    assert text.count("rewrite or internal redirection cycle "
                      "while internally redirecting to \"/cycle/again\"") == 1


@pytest.mark.parametrize("redirects,status", [(10, 404), (11, 500)])
def test_ten_uri_changes_are_served_the_eleventh_is_not(site, prefix,
                                                          redirects, status):
    # each 404 redirects to "/ten/x" + the URI; the page waits after n of
    # them and is served with the 404
    uri = "/ten/x" * redirects + "/ten/a"
    path = prefix / "html" / uri.lstrip("/")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"found\n")
    r = get(site.port, "/ten/a")
    assert r.status == status
    assert (r.body == b"found\n") == (status == 404)


def test_named_location_keeps_uri_and_args(site, prefix):
    r = get(site.port, "/named/x?a=1")
    # the named location's handler answers, for the URI as it came
    assert (r.status, r.body) == (200, b"memory 0 0\n")
    assert wait_log_file(prefix / "log" / "n.log", r"^/named/x\|a=1\|200$")


def test_unknown_named_location_is_500(site):
    r = get(site.port, "/lost/x")
    assert r.status == 500
    assert 'could not find named location "@nowhere"' in site.log_text()
