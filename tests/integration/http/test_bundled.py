"""The bundled configuration and pages, as `./run start` serves them."""

import gzip
import shutil

from halvo_test import wait_for
from halvo_test.paths import TOP
from halvo_test.server import free_port
from halvo_test.web import get


def test_bundled_site_pages_and_access_log(server, prefix):
    port = free_port()
    conf = open(TOP + "/conf/halvo.conf").read()
    assert "127.0.0.1:8080" in conf
    shutil.copy(TOP + "/conf/mime.types", prefix / "mime.types")
    shutil.copytree(TOP + "/html", prefix / "html")
    srv = server("daemon off;\n"
                 + conf.replace("127.0.0.1:8080", "127.0.0.1:%d" % port))
    srv.start(wait_for=("127.0.0.1", port))

    r = get(port, "/")
    assert r.status == 200
    assert r.body == open(TOP + "/html/index.html", "rb").read()
    assert r.header("Content-Type") == "text/html"

    # compressed for a client that takes it, and said to vary by it
    r = get(port, "/", "Accept-Encoding: gzip\r\n")
    assert (r.status, r.header("Content-Encoding"), r.header("Vary")) == \
        (200, "gzip", "Accept-Encoding")
    assert gzip.decompress(r.body) == open(TOP + "/html/index.html",
                                           "rb").read()

    r = get(port, "/no-such-page")
    assert r.status == 404
    assert r.body == open(TOP + "/html/404.html", "rb").read()

    # the error pages are only reached through error_page
    assert get(port, "/50x.html").status == 404

    # the fixture adds its own access_log to the same file, in the same
    # combined layout: every line comes twice; the last request is logged
    # a moment after its response went out
    path = prefix / "log" / "access.log"
    log = wait_for(lambda: path.read_text().splitlines(),
                   ok=lambda lines: len(lines) >= 8)
    assert log[0::2] == log[1::2]
    log = log[0::2]
    assert len(log) == 4
    assert log[0].startswith("127.0.0.1 - - [")
    assert '"GET / HTTP/1.1" 200 ' in log[0]
    assert '"GET /no-such-page HTTP/1.1" 404 ' in log[2]
