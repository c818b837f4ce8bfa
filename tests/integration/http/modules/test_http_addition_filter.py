"""add_before_body and add_after_body: subrequests around the body of a
main 200 of a listed type, in order, with the length and ranges dropped."""

import gzip
import time

import pytest

from halvo_test.stdclients import curl, hc
from halvo_test.web import get, make_site, start_http_h2

MAIN = b"<main>" + b"m" * 5000 + b"</main>\n"
BEFORE = b"<header/>\n"
AFTER = b"<footer/>\n"


@pytest.fixture
def site(server, prefix):
    make_site(prefix, {
        "page.html": MAIN, "page.txt": MAIN,
        "inc/before.html": BEFORE, "inc/after.html": AFTER,
    })
    return start_http_h2(server, prefix, r"""
        log_format sub '$uri';
        server {
            listen LISTEN;
            listen 127.0.0.1:H2PORT http2;
            root html;
            types { text/html html; text/plain txt; }
            log_subrequest on;
            access_log log/sub.log sub;
            location /inc/ { }
            location /both/ {
                alias html/;
                add_before_body /inc/before.html;
                add_after_body /inc/after.html;
            }
            location /after/ { alias html/; add_after_body /inc/after.html; }
            location /before/ {
                alias html/; add_before_body /inc/before.html;
            }
            location /text/ {
                alias html/; add_after_body /inc/after.html;
                addition_types text/plain;
            }
            location /gz/ {
                alias html/; gzip on; gzip_types text/plain;
                add_before_body /inc/before.html;
                add_after_body /inc/after.html;
            }
        }""")


@pytest.mark.parametrize("path,body", [
    ("/both/page.html", BEFORE + MAIN + AFTER),
    ("/after/page.html", MAIN + AFTER),
    ("/before/page.html", BEFORE + MAIN),
    ("/text/page.txt", MAIN + AFTER),
    ("/text/page.html", MAIN + AFTER),      # text/html is always listed
    ("/both/page.txt", MAIN),               # not of a listed type
    ("/page.html", MAIN),
])
def test_additions(site, path, body):
    r = hc(site.port, path)
    assert r.status == 200 and r.body == body
    if body != MAIN:
        assert r.header("Content-Length") is None
        assert r.header("Accept-Ranges") is None
        assert r.header("ETag").startswith('W/"')
    else:
        assert r.header("Content-Length") == str(len(MAIN))


def test_http2_and_ranges(site):
    r = curl(site.h2port, "/both/page.html", http2=True)
    assert r.body == BEFORE + MAIN + AFTER
    # no range of an answer with additions
    r = hc(site.port, "/both/page.html", {"Range": "bytes=0-3"})
    assert r.status == 200 and r.body == BEFORE + MAIN + AFTER


def test_compressed_with_additions(site):
    r = hc(site.port, "/gz/page.html", {"Accept-Encoding": "gzip"})
    assert r.header("Content-Encoding") == "gzip"
    assert gzip.decompress(r.body) == BEFORE + MAIN + AFTER


def logged(site):
    return (site.prefix / "log" / "sub.log").read_text().splitlines()


def test_no_additions_to_errors_nor_head(site):
    r = hc(site.port, "/both/missing.html")
    assert r.status == 404 and b"header" not in r.body
    r = get(site.port, "/both/page.html", method="HEAD")
    assert r.status == 200 and r.body == b""
    assert r.header("Content-Length") is None
    # the subrequests' own lines come before their main request's line
    hc(site.port, "/both/page.html")
    deadline = time.time() + 5
    while len(logged(site)) < 5 and time.time() < deadline:
        time.sleep(0.02)
    assert logged(site) == ["/both/missing.html", "/both/page.html",
                            "/inc/before.html", "/inc/after.html",
                            "/both/page.html"]
