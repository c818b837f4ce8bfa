"""Location, Refresh and Set-Cookie as the proxy rewrites them: the
default redirect rule with and without a URI part, text and regular
expression rules, off, and the cookie domain, path and flags rules."""

import pytest

from halvo_test.scripted import Scripted
from halvo_test.server import free_port
from halvo_test.web import get, start_http


def reply_with(*headers):
    lines = ["HTTP/1.1 302 Found"] + list(headers) + ["Content-Length: 0"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


SITE = """
    server {
        listen LISTEN;
        absolute_redirect off;
        location /a/ { proxy_pass http://B/x/; }
        location /plain/ { proxy_pass http://B; }
        location /re/ {
            proxy_pass http://B;
            proxy_redirect ~^https?://[^/]+(/.*)$ $1;
        }
        location /off/ {
            proxy_pass http://B/x/;
            proxy_redirect off;
        }
        location /text/ {
            proxy_pass http://B;
            proxy_redirect http://other/ /o/;
            proxy_redirect http://B/ /t/;
        }
        location /ck/ {
            proxy_pass http://B;
            proxy_cookie_domain b.example example.org;
            proxy_cookie_domain ~^(.+)\\.internal$ $1.example.com;
            proxy_cookie_path /x/ /a/;
            proxy_cookie_path ~*^/Y/(.*)$ /why/$1;
        }
        location /fl/ {
            proxy_pass http://B;
            proxy_cookie_flags ~ secure samesite=lax;
        }
        location /fl2/ {
            proxy_pass http://B;
            proxy_cookie_flags sid nosecure nohttponly nosamesite;
            proxy_cookie_flags other $arg_f;
        }
    }
"""


def through(server, prefix, path, *headers):
    """One request through the proxy to a backend answering with these
    header lines, in which ADDR stands for the backend's own address."""
    port = free_port()
    addr = "127.0.0.1:%d" % port
    reply = reply_with(*[h.replace("ADDR", addr) for h in headers])
    with Scripted([reply], repeat=True, port=port):
        srv = start_http(server, prefix, SITE, B=addr)
        r = get(srv.port, path)
        srv.stop()
    return r, addr


@pytest.mark.parametrize("path, location, expect", [
    # the pass URL with its URI part maps back to the location
    ("/a/", "http://ADDR/x/y?z", "/a/y?z"),
    # the host in other letters is not the pass URL's
    ("/a/", "http://ADDR/X/y", "http://ADDR/X/y"),
    # without a URI part the URL and "/" map to "/"
    ("/plain/", "http://ADDR/y", "/y"),
    ("/re/", "https://elsewhere:8443/p/q?r", "/p/q?r"),
    ("/off/", "http://ADDR/x/y", "http://ADDR/x/y"),
    # the first rule that matches
    ("/text/", "http://ADDR/k", "/t/k"),
    ("/text/", "http://other/k", "/o/k"),
])
def test_location(server, prefix, path, location, expect):
    r, addr = through(server, prefix, path, "Location: " + location)
    assert r.status == 302
    assert r.header("Location") == expect.replace("ADDR", addr)


def test_refresh(server, prefix):
    r, _ = through(server, prefix, "/a/", "Refresh: 5; URL=http://ADDR/x/n")
    assert r.header("Refresh") == "5; URL=/a/n"


@pytest.mark.parametrize("path, cookie, expect", [
    # the dot stays, the name is matched whole and in any case
    ("/ck/", "s=1; Domain=.B.EXAMPLE; Path=/x/y",
     "s=1; Domain=.example.org; Path=/a/y"),
    ("/ck/", "s=1; domain=x.b.example; path=/X/y",
     "s=1; domain=x.b.example; path=/X/y"),
    ("/ck/", "s=1;domain = db.internal ;path=/y/k",
     "s=1; domain=db.example.com; path=/why/k"),
    # no value in the first pair: left alone
    ("/ck/", "broken; Domain=b.example", "broken; Domain=b.example"),
    # nothing to change: byte for byte
    ("/ck/", "s=1;  Path=/other", "s=1;  Path=/other"),
    ("/fl/", "s=1; Path=/", "s=1; Path=/; Secure; SameSite=Lax"),
    ("/fl/", "s=1; secure; SameSite=LAX", "s=1; secure; SameSite=LAX"),
    ("/fl/", "s=1; SameSite=None; Secure", "s=1; SameSite=Lax; Secure"),
    ("/fl2/", "sid=1; Secure; HttpOnly; SameSite=Strict; Path=/",
     "sid=1; Path=/"),
    ("/fl2/?f=httponly", "other=2", "other=2; HttpOnly"),
    ("/fl2/?f=bogus", "other=2", "other=2"),
])
def test_set_cookie(server, prefix, path, cookie, expect):
    r, _ = through(server, prefix, path, "Set-Cookie: " + cookie)
    assert r.header_all("Set-Cookie") == [expect]
