"""The user-id cookie: set, got back, reissued with the mark, reset, its
attributes (expires, domain, path, p3p, flags), the modes on, v1 and log,
a bad cookie, and the identifier's layout decoded from its base64."""

import base64
import socket
import struct
import time

import pytest

from halvo_test.web import check_http, exchange, start_http


@pytest.fixture
def srv(server, prefix, test_modules):
    return start_http(server, prefix, r"""
        server {
            listen LISTEN;
            userid on;
            location / { test_return "got=$uid_got|set=$uid_set"; }
            location /attrs/ {
                userid_name tracker;
                userid_expires max;
                userid_domain example.com;
                userid_path /attrs/;
                userid_p3p 'CP="NOI"';
                userid_flags secure samesite=lax;
                test_return "x";
            }
            location /day/ {
                userid_expires 1d;
                userid_flags httponly samesite=strict;
                test_return "x";
            }
            location /none/ {
                userid_domain none; userid_p3p none; userid_expires off;
                test_return "x";
            }
            location /mark/ {
                userid_mark Z;
                test_return "got=$uid_got|set=$uid_set";
            }
            location /reset/ {
                userid_service 258;
                test_return "x";
            }
            location /v1/ {
                userid v1; userid_service 7;
                test_return "got=$uid_got|set=$uid_set";
            }
            location /log/ {
                userid log;
                test_return "got=$uid_got|set=$uid_set";
            }
            location /off/ {
                userid off;
                test_return "got=$uid_got|set=$uid_set";
            }
        }""", main="load_module %s;" % test_modules["hlv_test_return_module"])


def get(srv, path, cookie=None):
    headers = "" if cookie is None else "Cookie: a=b; %s; c=d\r\n" % cookie
    raw = ("GET %s HTTP/1.1\r\nHost: a\r\n%sConnection: close\r\n\r\n"
           % (path, headers)).encode()
    r = exchange(srv.port, raw)[0]
    assert r.status == 200
    return r


def set_cookies(r):
    return [v for k, v in r.headers if k.lower() == "set-cookie"]


def words(value, order="!"):
    """The four words of a cookie value (22 characters carry them)."""
    raw = base64.b64decode(value[:22] + "==")
    return struct.unpack(order + "4I", raw)


def shown(value):
    """The words as the variables print them: the bytes in this machine's
    order, each as 8 upper-case hexadecimal digits."""
    return "".join("%08X" % w for w in words(value, "="))


def test_set_then_got_back(srv):
    before = int(time.time())
    r = get(srv, "/")
    (line,) = set_cookies(r)
    name, rest = line.split("=", 1)
    value, attrs = rest.split(";", 1)
    assert name == "uid" and len(value) == 24 and value.endswith("==")
    assert attrs == " path=/"
    assert r.header("P3P") is None
    body = r.body.decode()
    assert body == "got=|set=uid=" + shown(value)

    w = words(value)
    assert w[0] == struct.unpack("!I", socket.inet_aton("127.0.0.1"))[0]
    assert before <= w[1] <= int(time.time())
    assert w[2] & 0xffff != 0           # the worker's pid is in it
    assert w[3] >= 0x03030302 and w[3] & 0xff == 0x02

    r2 = get(srv, "/", "uid=" + value)
    assert set_cookies(r2) == []
    assert r2.body.decode() == "got=uid=%s|set=" % shown(value)

    # the sequence grows by 0x100 between two identifiers of a worker
    third = words(set_cookies(get(srv, "/"))[0].split("=", 1)[1][:24])
    assert third[3] - w[3] == 0x100
    assert third[2] == w[2]


def test_attributes(srv):
    (line,) = set_cookies(get(srv, "/attrs/"))
    value = line.split("=", 1)[1][:24]
    assert line == ("tracker=%s; expires=Thu, 31-Dec-37 23:55:55 GMT; "
                    "domain=example.com; path=/attrs/; secure; "
                    "samesite=lax" % value)
    assert get(srv, "/attrs/").header("P3P") == 'CP="NOI"'

    r = get(srv, "/day/")
    (line,) = set_cookies(r)
    expires = line.split("; expires=")[1].split(";")[0]
    when = time.mktime(time.strptime(expires, "%a, %d-%b-%y %H:%M:%S GMT")) \
        - time.timezone
    assert abs(when - (time.time() + 86400)) < 5
    assert line.endswith("; path=/; httponly; samesite=strict")

    r = get(srv, "/none/")
    (line,) = set_cookies(r)
    assert line.endswith("==; path=/") and "domain" not in line
    assert r.header("P3P") is None


def test_mark(srv):
    value = set_cookies(get(srv, "/"))[0].split("=", 1)[1][:24]
    r = get(srv, "/mark/", "uid=" + value)
    (line,) = set_cookies(r)
    assert line == "uid=%sZ=; path=/" % value[:22]
    assert r.body.decode() == "got=uid=%s|set=uid=%s" % (shown(value),
                                                          shown(value))
    r = get(srv, "/mark/", "uid=%sZ=" % value[:22])
    assert set_cookies(r) == []
    # a fresh one carries the mark in place of its 23rd character
    (line,) = set_cookies(get(srv, "/mark/"))
    assert line[4 + 22:4 + 24] == "Z="


@pytest.mark.parametrize("reset,logged", [("1", False), ("log", True)])
def test_reset(server, prefix, test_modules, reset, logged):
    """$uid_reset is set by the map the location's $arg_r decides."""
    s = start_http(server, prefix, r"""
        map $arg_r $uid_reset { default ""; 1 1; log log; 0 0; }
        server {
            listen LISTEN; userid on;
            location / { test_return "x"; }
        }""", main="load_module %s;" % test_modules["hlv_test_return_module"])
    value = set_cookies(get(s, "/"))[0].split("=", 1)[1][:24]
    assert set_cookies(get(s, "/?r=0", "uid=" + value)) == []
    assert set_cookies(get(s, "/?r=", "uid=" + value)) == []
    (line,) = set_cookies(get(s, "/?r=" + reset, "uid=" + value))
    fresh = line.split("=", 1)[1][:24]
    assert fresh != value
    text = 'userid cookie "uid=%s" was reset' % shown(value)
    time.sleep(0.1)
    assert (text in s.log_text()) is logged


def test_v1_log_and_off(srv):
    r = get(srv, "/v1/")
    value = set_cookies(r)[0].split("=", 1)[1][:24]
    w = words(value, "=")
    assert w[0] == 7 and abs(w[1] - time.time()) < 5
    assert w[3] % 0x100 == 1            # the v1 sequence starts at 1
    assert r.body.decode() == "got=|set=uid=" + shown(value)

    r = get(srv, "/log/", "uid=" + value)
    assert set_cookies(r) == []
    assert r.body.decode() == "got=uid=%s|set=" % shown(value)
    r = get(srv, "/log/")
    assert set_cookies(r) == [] and r.body.decode() == "got=|set="

    r = get(srv, "/off/", "uid=" + value)
    assert set_cookies(r) == [] and r.body.decode() == "got=|set="

    # a service given is word 0 in mode on too
    value = set_cookies(get(srv, "/reset/"))[0].split("=", 1)[1][:24]
    assert words(value)[0] == 258


def test_bad_cookies_are_logged_cut_and_replaced(srv):
    secret = "secret-session-token"
    for bad, text in [("A" * 21, "too short"),
                      ("!" + "A" * 30, "invalid")]:
        raw = ("GET / HTTP/1.1\r\nHost: a\r\nCookie: session=%s; uid=%s\r\n"
               "Connection: close\r\n\r\n" % (secret, bad)).encode()
        r = exchange(srv.port, raw)[0]
        assert len(set_cookies(r)) == 1
        assert r.body.decode().startswith("got=|set=uid=")
        time.sleep(0.1)
        log = srv.log_text()
        assert "client sent %s userid cookie \"%s\"" % (text, bad[:24]) in log
        assert secret not in log


@pytest.mark.parametrize("lines,error", [
    ("userid maybe;", 'invalid value "maybe"'),
    ("userid_mark ab;", 'value must be "off" or a single letter'),
    ("userid_mark -;", 'value must be "off" or a single letter'),
    ("userid_mark A; userid_mark B;", '"userid_mark" directive is duplicate'),
    ("userid_expires 1d; userid_expires max;",
     '"userid_expires" directive is duplicate'),
    ("userid_expires soon;", '"userid_expires" directive invalid value'),
    ("userid_flags secure loud;", 'invalid value "loud"'),
])
def test_refused(prefix, lines, error):
    r = check_http(prefix, lines)
    assert r.returncode == 1
    assert error in r.stderr, r.stderr
