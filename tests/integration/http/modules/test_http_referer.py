"""$invalid_referer over a table of Referer headers: none, blocked, the
server's own names (plain and regex), wildcards, URI prefixes, ports,
case, regexes, the 256-byte host limit, inheritance, and the refusals."""

import pytest

from halvo_test.server import free_port
from halvo_test.web import check_http, exchange, start_http


@pytest.fixture
def srv(server, prefix, test_modules):
    return start_http(server, prefix, r"""
        server {
            listen LISTEN;
            server_name own.test ~^re\d+\.own\.test$;
            valid_referers none blocked server_names
                           example.com *.example.com www.pics.*
                           gallery.test/pics/ ~\.regex\.test/ok;
            location / { test_return "[$invalid_referer]"; }
            location /inner/ { test_return "[$invalid_referer]"; }
            location /own/ {
                valid_referers .own.org;
                test_return "[$invalid_referer]";
            }
            location /none/ {
                valid_referers none .own.org;
                test_return "[$invalid_referer]";
            }
            location /blocked/ {
                valid_referers blocked .own.org;
                test_return "[$invalid_referer]";
            }
        }
        server {
            listen LISTEN;
            server_name plain.test;
            location / { test_return "[$invalid_referer]"; }
        }""", main="load_module %s;" % test_modules["hlv_test_return_module"])


def invalid(srv, referer, path="/", host="own.test"):
    """True when $invalid_referer is "1", False when it is empty."""
    headers = "" if referer is None else "Referer: %s\r\n" % referer
    raw = ("GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n"
           % (path, host, headers)).encode()
    r = exchange(srv.port, raw)[0]
    assert r.status == 200
    return {"[]": False, "[1]": True}[r.body.decode()]


CASES = [
    (None, False),                                  # none
    ("short", False),                               # blocked: 10 bytes
    ("ftp://example.com/", False),                  # blocked: no http
    ("http://example.com/x", False),
    ("HTTPS://EXAMPLE.COM/x", False),               # case of scheme, host
    ("http://example.com:8080/x", False),           # the port is skipped
    ("http://a.b.example.com/", False),             # leading wildcard
    ("http://www.pics.org/", False),                # trailing wildcard
    ("http://example.org/", True),
    ("http://notexample.com/", True),
    ("http://gallery.test/pics/a.jpg", False),      # the URI prefix
    ("http://gallery.test:81/pics/a.jpg", False),
    ("http://gallery.test/other/a.jpg", True),
    ("http://gallery.test/PICS/a.jpg", True),       # prefixes keep case
    ("http://gallery.test", True),
    ("http://own.test/page", False),                # server_names
    ("http://re42.own.test/page", False),           # a regex server name
    ("http://re.own.test/page", True),
    ("http://x.REGEX.test/OK/more", False),         # regex, caseless
    ("http://x.regex.test/no", True),
    ("http://" + "a" * 256 + "/", True),
    ("http://" + "a" * 257 + ".example.com/", True),
]


@pytest.mark.parametrize("referer,bad", CASES)
def test_referers(srv, referer, bad):
    assert invalid(srv, referer) is bad
    # a location without its own valid_referers has its server's
    assert invalid(srv, referer, path="/inner/") is bad


def test_a_level_of_its_own_and_a_level_with_none(srv):
    assert invalid(srv, "http://a.own.org/", path="/own/") is False
    assert invalid(srv, "http://own.org/", path="/own/") is False
    assert invalid(srv, "http://example.com/", path="/own/") is True
    # none and blocked belong to the server's own list only
    assert invalid(srv, None, path="/own/") is True
    assert invalid(srv, "short", path="/own/") is True
    # a server without valid_referers: every referer is valid
    assert invalid(srv, "http://any.where/", host="plain.test") is False
    assert invalid(srv, None, host="plain.test") is False


@pytest.mark.parametrize("path,referer,bad", [
    ("/none/", None, False),
    ("/none/", "short", True),
    ("/none/", "", True),                   # present, if empty: not none
    ("/blocked/", None, True),
    ("/blocked/", "short", False),
    ("/blocked/", "ftp://own.org/", False),
])
def test_none_and_blocked_apart(srv, path, referer, bad):
    # "none" is a missing header, "blocked" one without http(s)://
    assert invalid(srv, referer, path=path) is bad


@pytest.mark.parametrize("line,error", [
    ("valid_referers none;",
     'the "none" or "blocked" referers are specified in the '
     '"valid_referers" directive without any valid referer'),
    ("valid_referers blocked ~x;", 'without any valid referer'),
    ("valid_referers ~;", 'empty regex in "~"'),
    ('valid_referers "";', 'invalid referer ""'),
    ("valid_referers a.test a.test;", 'conflicting parameter "a.test"'),
    ("valid_referers *.a.*.test;", 'invalid hostname or wildcard'),
    ("valid_referers ~(x;", "missing )"),
])
def test_refused(prefix, line, error):
    r = check_http(prefix, "server { listen 127.0.0.1:%d; %s }"
                   % (free_port(), line), server=False)
    assert r.returncode == 1
    assert error in r.stderr, r.stderr
