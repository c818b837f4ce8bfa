"""map blocks read through a location that answers with the variables: exact
keys, host-name wildcards, regexes with captures, the default, an included
file of keys, volatile maps, and the -t refusals."""

import time

import pytest

from halvo_test.clients import read_to_close
from halvo_test.wait import wait_for
from halvo_test.web import Reader, check_http, connect, get, start_http


def start(server, prefix, test_modules, body):
    return start_http(server, prefix, body,
                      main="load_module %s;" %
                      test_modules["hlv_test_return_module"])


def answer(srv, path="/", **headers):
    text = "".join("%s: %s\r\n" % (k.replace("_", "-"), v)
                   for k, v in headers.items())
    r = get(srv.port, path, headers=text)
    assert r.status == 200, r
    return r.body.decode()


def test_keys_wildcards_regexes_and_default(server, prefix, test_modules):
    (prefix / "keys.map").write_text("from.file  filed;\n"
                                     "\\~tilde    tilde-key;\n")
    srv = start(server, prefix, test_modules, r"""
        map $http_x_host $site {
            hostnames;
            default          other;
            example.com      bare;
            *.example.com    sub;
            .example.org     org-any;
            www.example.*    www-tail;
            \default         default-key;
            include          keys.map;
        }
        map $http_x_key $key {
            abc               exact;
            "*.not.wild"      starred;
            ~^abc             regex-abc;
            ~^(?<first>\w)(\w+)-(\d+)$   "cap:$2:$3:$first";
            ~*^CASE           caseless;
            ~^case            never;
            ~^a               first-a;
            ~^ab              second-ab;
        }
        map $http_x_none $none { x y; }
        server {
            listen LISTEN;
            location / { test_return "[$site][$key][$none]"; }
        }""")

    hosts = [
        ("example.com", "bare"), ("example.com.", "bare"),
        ("EXAMPLE.Com", "bare"), ("a.example.com", "sub"),
        ("A.B.Example.COM", "sub"), ("example.org", "org-any"),
        ("x.example.org", "org-any"), ("www.example.net", "www-tail"),
        ("default", "default-key"), ("from.file", "filed"),
        ("~tilde", "tilde-key"), ("nothing.test", "other"),
    ]
    for host, want in hosts:
        assert answer(srv, x_host=host) == "[%s][][]" % want, host

    keys = [
        ("abc", "exact"),                # exact beats the regex
        ("ABC", "exact"),                # exact keys ignore case
        ("*.not.wild", "starred"),       # no hostnames: a plain key
        ("x.not.wild", ""),              # no default: empty
        ("abcd", "regex-abc"),
        ("xyz-42", "cap:yz:42:x"),
        ("CaSe1", "caseless"),
        ("ab", "first-a"),               # the first matching regex wins
    ]
    for key, want in keys:
        assert answer(srv, x_key=key) == "[other][%s][]" % want, key
    assert answer(srv) == "[other][][]"


def test_volatile_evaluates_at_every_use(server, prefix, test_modules):
    """Read in the handler, then again in the log line once the rest of the
    body came 0.3 s later: only the volatile map reads the clock again."""
    srv = start(server, prefix, test_modules, r"""
        map $uri $fixed { default "$msec"; }
        map $uri $moving { volatile; default "$msec"; }
        log_format both '$fixed $moving';
        server {
            listen LISTEN;
            access_log log/both.log both;
            location / { test_return "$fixed $moving"; }
        }""")
    with connect(srv.port) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                  b"Connection: close\r\n\r\nab")
        r = Reader(s).response()
        time.sleep(0.3)
        s.sendall(b"cd")
        read_to_close(s)
    one, two = r.body.decode().split()
    assert one == two
    log = prefix / "log" / "both.log"
    fixed, moving = map(float, wait_for(
        lambda: log.read_text() if log.exists() else "",
        ok=lambda t: t.endswith("\n")).split())
    assert fixed == float(one)
    assert moving - fixed >= 0.25, (fixed, moving)


@pytest.mark.parametrize("http,error", [
    ("map $a b { }", 'invalid variable name "b"'),
    ("map $a $b { abc 1; abc 2; }", 'conflicting parameter "abc"'),
    ("map $a $b { default 1; default 2; }",
     "duplicate default map parameter"),
    ("map $a $b { one; }", "invalid number of the map parameters"),
    ("map $a $b { a b c; }", "invalid number of the map parameters"),
    ("map $a $b { hostnames; *.a.*.b 1; }",
     'invalid hostname or wildcard "*.a.*.b"'),
    ("map $a $b { ~(unclosed 1; }", "missing )"),
    ("map $a $b { }\nmap_hash_max_size 100;",
     '"map_hash_max_size" directive is duplicate'),
])
def test_refused_blocks(prefix, http, error):
    r = check_http(prefix, http)
    assert r.returncode == 1
    assert error in r.stderr, r.stderr
