"""empty_gif: the 43 bytes, its header, HEAD, POST and a conditional GET."""

import pytest

from halvo_test.stdclients import curl, hc, nghttp
from halvo_test.web import start_http_h2

GIF = bytes.fromhex(
    "474946383961"          # GIF89a
    "01000100800100"        # 1 x 1, global table of 2, background 1
    "000000ffffff"          # black, white
    "21f904010000" "0100"   # graphic control: colour 1 transparent
    "2c000000000100010000"  # the image descriptor
    "0202" "4c01" "00"      # LZW data
    "3b")


@pytest.fixture
def site(server, prefix):
    return start_http_h2(server, prefix, """
        server {
            listen LISTEN;
            listen 127.0.0.1:H2PORT http2;
            location /pixel.gif { empty_gif; }
        }""")


def test_get(site):
    assert len(GIF) == 43
    for r in (hc(site.port, "/pixel.gif"), curl(site.port, "/pixel.gif"),
              curl(site.h2port, "/pixel.gif", http2=True)):
        assert r.status == 200 and r.body == GIF
        assert r.header("Content-Type") == "image/gif"
        assert r.header("Content-Length") == "43"
        assert r.header("Last-Modified") == "Mon, 28 Sep 1970 06:00:00 GMT"


def test_head_post_and_conditional(site):
    r = hc(site.port, "/pixel.gif", method="HEAD")
    assert r.status == 200 and r.body == b""
    assert r.header("Content-Length") == "43"
    assert hc(site.port, "/pixel.gif", method="POST").status == 405
    r = hc(site.port, "/pixel.gif",
           {"If-Modified-Since": "Mon, 28 Sep 1970 06:00:00 GMT"})
    assert r.status == 304 and r.body == b""
    assert nghttp(site.h2port, "/pixel.gif",
                  ["if-modified-since: Mon, 28 Sep 1970 06:00:00 GMT"]
                  ).status == 304
