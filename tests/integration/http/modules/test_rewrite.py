"""rewrite, return, break, if and set end to end: rules with their flags and
arguments, captures, conditions with every operator, variables, returned
responses over HTTP/1 and HTTP/2, the rule log and the cycle limit, and
the configurations refused."""

import os
import socket

import pytest

from halvo_test import http2, wait_log
from halvo_test.h2frames import start_h2
from halvo_test.web import (check_location, connect, get, make_site, page,
                            raw_response, start_http)

SITE = {
    "files/a.txt": b"file a\n",
    "files/b.txt": b"file b\n",
    "dir": None,
    "run.sh": b"#!/bin/sh\n",
    "plain.txt": b"plain\n",
}

# 40 of them: an overrun of the replacement's buffer is far past its end
AMPS = "%26" * 40


@pytest.fixture
def site(server, prefix):
    make_site(prefix, SITE)
    os.chmod(prefix / "html" / "run.sh", 0o755)
    return start_http(server, prefix, r"""
        server {
            listen LISTEN;
            root html;
            rewrite_log on;
            # the server's program, before any location is found
            if ($http_x_block) { return 403 "blocked $uri"; }
            set $from_server "s";

            location /last/ { rewrite ^/last/(.*)$ /files/$1 last; return 403; }
            location /break/ {
                rewrite ^/break/(.*)$ /files/$1 break;
                return 403;
            }
            location /redirect/ { rewrite ^/redirect/(.*)$ /files/$1 redirect; }
            location /permanent/ { rewrite ^ http://example.com/p permanent; }
            location /url/ { rewrite ^ http://example.com/p; }
            location /urlargs/ { rewrite ^ http://example.com/p?z=3 permanent; }

            location /args/ {
                rewrite ^/args/keep$ /show?y=2 last;
                rewrite ^/args/drop$ /show?y=2? last;
                rewrite ^/args/empty$ /show? last;
                rewrite ^/args/plain$ /show last;
            }
            location /cap/ {
                rewrite "^/cap/(\w+)/(\d+)$" /show?a=$2&b=$1 last;
                rewrite "^/cap/(?<word>\w+)$" /show?w=$word last;
            }
            # no flag: the next rule sees the first one's result
            location /chain/ {
                rewrite ^/chain/(.*)$ /chain2/$1;
                rewrite ^/chain2/(.*)$ /show?c=$1;
            }
            # a rule that matched, then break: the new URI stays here
            location /stay/ {
                rewrite ^/stay/(.*)$ /files/$1;
                break;
                rewrite ^ /show last;
            }
            location /loop/ { rewrite ^/loop/(.*)$ /loop/x$1 last; }

            # overlapping captures, both escaped into the arguments
            location /ovl/ { rewrite ^/ovl/(a/(.*))$ /show?p=$1&q=$2 last; }
            # the first rule's arguments leave its mark set for the second,
            # whose doubled capture is sized by length codes
            location /isargs/ {
                rewrite ^/isargs/(.*)$ /isargs2$1?a=1;
                rewrite ^/isargs2(.*)$ /show/$1$1 last;
            }

            location = /show { return 200 "$uri?$args"; }
            location ^~ /show/ { return 200 "$uri?$args"; }

            location = /cond {
                set $r "";
                if ($arg_v = abc) { set $r "${r}eq "; }
                if ($arg_v != abc) { set $r "${r}ne "; }
                if ($arg_v ~ ^a) { set $r "${r}re "; }
                if ($arg_v ~* ^A) { set $r "${r}rei "; }
                if ($arg_v !~ ^a) { set $r "${r}nre "; }
                if ($arg_v !~* ^A) { set $r "${r}nrei "; }
                if ($arg_v) { set $r "${r}true "; }
                if ($arg_v ~ ^(a)(b)) { set $r "${r}cap=$2$1 "; }
                return 200 "[$r]";
            }
            location = /file {
                set $r "";
                set $p $document_root/$arg_p;
                if (-f $p) { set $r "${r}f "; }
                if (!-f $p) { set $r "${r}!f "; }
                if (-d $p) { set $r "${r}d "; }
                if (!-d $p) { set $r "${r}!d "; }
                if (-e $p) { set $r "${r}e "; }
                if (!-e $p) { set $r "${r}!e "; }
                if (-x $p) { set $r "${r}x "; }
                if (!-x $p) { set $r "${r}!x "; }
                return 200 "[$r]";
            }
            # the block's root stays in force after it
            location /blockroot/ {
                if ($arg_alt) { root html/files; }
                rewrite ^/blockroot/(.*)$ /$1 break;
            }

            # variables with a setter of their own
            location = /setargs {
                set $args "n=$from_server";
                return 200 "$args|$arg_n";
            }
            location = /ret404 { return 404; }
            location = /rettext { return 201 "made $uri"; }
            location = /returl { return https://example.com$uri; }
            location = /ret307 { return 307 /files/a.txt; }
            location = /ret444 { return 444; }
            location = /early { set $never 1; }
            location = /unset { return 200 "[$never]"; }
            location = /quiet {
                uninitialized_variable_warn off;
                return 200 "[$never]";
            }
        }
        server {
            listen LISTEN;
            server_name redirect.test;
            return 301 https://$host$request_uri;
        }""", allowed=[r"rewrite or internal redirection cycle"])


def location(r):
    return r.header("Location")


@pytest.mark.parametrize("path, status, where, body", [
    # last: a new location search; break: served where it stands
    ("/last/a.txt", 200, None, b"file a\n"),
    ("/break/b.txt", 200, None, b"file b\n"),
    ("/stay/a.txt", 200, None, b"file a\n"),
    # redirects keep the request's arguments after the replacement's own
    ("/redirect/a.txt?x=1", 302, "http://localhost/files/a.txt?x=1", None),
    ("/permanent/?x=1", 301, "http://example.com/p?x=1", None),
    ("/url/?x=1", 302, "http://example.com/p?x=1", None),
    ("/urlargs/?x=1", 301, "http://example.com/p?z=3&x=1", None),
    ("/urlargs/", 301, "http://example.com/p?z=3", None),
    # arguments: added after the new ones, dropped by a final '?'
    ("/args/keep?x=1", 200, None, b"/show?y=2&x=1"),
    ("/args/drop?x=1", 200, None, b"/show?y=2"),
    ("/args/empty?x=1", 200, None, b"/show?"),
    ("/args/plain?x=1", 200, None, b"/show?x=1"),
    # captures, numbered and named
    ("/cap/word/42", 200, None, b"/show?a=42&b=word"),
    ("/cap/named", 200, None, b"/show?w=named"),
    ("/chain/q", 200, None, b"/show?c=q"),
    # each capture escaped on its own into the buffer the rule sized
    ("/ovl/a/" + AMPS, 200, None,
     ("/show?p=a/%s&q=%s" % (AMPS, AMPS)).encode()),
    ("/isargs/" + AMPS, 200, None,
     ("/show/%s%s?a=1" % (AMPS, AMPS)).encode()),
    # a location if's root, for the rest of the request
    ("/blockroot/a.txt?alt=1", 200, None, b"file a\n"),
    ("/blockroot/plain.txt", 200, None, b"plain\n"),
    ("/setargs?old=1", 200, None, b"n=s|s"),
    # return
    ("/ret404", 404, None, page("404 Not Found")),
    ("/rettext", 201, None, b"made /rettext"),
    ("/returl?q=1", 302, "https://example.com/returl", None),
    ("/ret307", 307, "http://localhost/files/a.txt", None),
])
def test_rules(site, path, status, where, body):
    r = get(site.port, path)
    assert r.status == status, r.body
    if where is not None:
        assert location(r) == where.replace("localhost",
                                            "localhost:%d" % site.port)
    if body is not None:
        assert r.body == body


@pytest.mark.parametrize("v, found", [
    ("abc", "eq re rei true cap=ba"),
    ("Abc", "ne rei nre true"),
    ("xyz", "ne nre nrei true"),
    # only the empty value and "0" are false
    ("", "ne nre nrei"),
    ("0", "ne nre nrei"),
    ("00", "ne nre nrei true"),
])
def test_conditions_on_variables(site, v, found):
    r = get(site.port, "/cond?v=" + v)
    assert r.status == 200
    assert r.body == ("[%s ]" % found).encode()


@pytest.mark.parametrize("p, found", [
    ("plain.txt", "f !d e !x"),
    ("dir", "!f d e x"),
    ("run.sh", "f !d e x"),
    ("missing", "!f !d !e !x"),
    ("plain.txt/under", "!f !d !e !x"),
])
def test_file_conditions(site, p, found):
    r = get(site.port, "/file?p=" + p)
    assert r.status == 200
    assert r.body == ("[%s ]" % found).encode()
    # a missing file or a file taken for a directory is no error
    assert "failed" not in site.log_text()


def test_rule_log_lines(site):
    get(site.port, "/chain/q")
    wait_log(site, r'\[notice\] .*"\^/chain/\(\.\*\)\$" matches "/chain/q"')
    wait_log(site, r'\[notice\] .*rewritten data: "/chain2/q", args: ""')
    wait_log(site, r'\[notice\] .*rewritten data: "/show", args: "c=q"')
    get(site.port, "/redirect/b.txt")
    wait_log(site, r'\[notice\] .*rewritten redirect: "/files/b.txt"')
    get(site.port, "/args/plain")
    wait_log(site, r'"\^/args/keep\$" does not match "/args/plain"')


def test_cycle_limit(site):
    r = get(site.port, "/loop/a")
    assert r.status == 500
    line = wait_log(site, r"rewrite or internal redirection cycle")[0]
    # the first rewrite and ten more; the eleventh search is refused
    assert 'processing "/loop/%sa"' % ("x" * 11) in line


def test_uninitialized_variable(site):
    r = get(site.port, "/unset")
    assert r.status == 200 and r.body == b"[]"
    wait_log(site, r'\[warn\] .*using uninitialized "never" variable')
    before = site.log_text().count("using uninitialized")
    r = get(site.port, "/quiet")
    assert r.body == b"[]"
    get(site.port, "/unset")
    wait_log(site, r"using uninitialized", count=before + 1)
    # /quiet added none
    assert site.log_text().count("using uninitialized") == before + 1


def test_server_level_if(site):
    r = get(site.port, "/files/a.txt", headers="X-Block: 1\r\n")
    assert r.status == 403 and r.body == b"blocked /files/a.txt"
    # "0" is false
    r = get(site.port, "/files/a.txt", headers="X-Block: 0\r\n")
    assert r.status == 200 and r.body == b"file a\n"


def test_return_444_closes_without_a_response(site):
    with connect(site.port) as s:
        s.sendall(b"GET /ret444 HTTP/1.1\r\nHost: x\r\n\r\n")
        assert s.recv(100) == b""


def test_server_redirect_to_https(site):
    """The usual redirect of a whole server: host and URI as they came."""
    data = raw_response(site.port, b"GET /a/b?c=1&d HTTP/1.1\r\n"
                        b"Host: redirect.test\r\nConnection: close\r\n\r\n")
    head = data.split(b"\r\n\r\n")[0].decode()
    assert head.startswith("HTTP/1.1 301 ")
    assert "\r\nLocation: https://redirect.test/a/b?c=1&d\r\n" in head + "\r\n"


def test_return_over_http2(server):
    srv = start_h2(server, srv="""
        location = /ret { return 200 "h2 $uri $args"; }
        location = /away { return 302 /ret?x=1; }
        location /rw/ { rewrite ^/rw/(.*)$ /ret?via=$1 last; }
    """)
    r = http2(srv.port, path="/ret?a=1")
    assert r.status == 200 and r.body == b"h2 /ret a=1"
    r = http2(srv.port, path="/away")
    assert r.status == 302
    assert dict(r.headers)["location"] == \
        "http://localhost:%d/ret?x=1" % srv.port
    r = http2(srv.port, path="/rw/q")
    assert r.status == 200 and r.body == b"h2 /ret via=q"


@pytest.mark.parametrize("body, message", [
    ("return 0;", 'invalid return code "0"'),
    ("return 99 text;", 'invalid return code "99"'),
    ("return 1000;", 'invalid return code "1000"'),
    ("return abc def;", 'invalid return code "abc"'),
    ("return /relative;", 'invalid return code "/relative"'),
    ('rewrite ^ "";', "empty replacement"),
    ("rewrite ^ /x final;", 'invalid parameter "final"'),
    ("rewrite ( /x;", None),
    ("set x 1;", 'invalid variable name "x"'),
    ("if ($a) { }", None),
    ("if $a) { }", 'invalid condition "$a)"'),
    # the "(" is cut off before the ")" is looked for
    ("if ($a { }", 'invalid condition "$a"'),
    ("if ($a = ) { }", 'invalid condition "$a"'),
    ("if ($a =) { }", None),
    ("if ($a > b) { }", 'unexpected ">" in condition'),
    ("if (-q /x) { }", 'invalid condition "-q"'),
    ("if (-f) { }", 'invalid condition "-f"'),
    ("if (-f a b) { }", 'invalid condition "-f"'),
    ("if (x) { }", 'invalid condition "x"'),
    ("if () { }", None),
    ("if (( ) { }", None),
    ("if ($a) { listen 127.0.0.1:1; }", None),
])
def test_refused(prefix, body, message):
    r = check_location(prefix, body)
    if body == "if ($a) { }":
        # $a is no variable: refused once the configuration is read
        assert r.returncode == 1
        assert 'unknown "a" variable' in r.stderr
        return
    assert r.returncode == 1, r.stderr
    if message is not None:
        assert "[emerg] " + message + " in " in r.stderr, r.stderr


@pytest.mark.parametrize("body", [
    "return 100;", "return 444;", "return 999 x;", "return 204;",
    "return $scheme://x/;", "if ($uri = /) { return 200; }",
    "if ($uri ~* (?<name>a)) { set $y $name; }",
    "rewrite ^ http://x/ last;",
])
def test_accepted(prefix, body):
    r = check_location(prefix, body)
    assert r.returncode == 0, r.stderr


def test_unusual_codes_are_answered(server, prefix):
    """Codes -t accepts are answered without harm, whatever they are."""
    srv = start_http(server, prefix, """
        server { listen LISTEN;
                 location = /c100 { return 100; }
                 location = /c204 { return 204 "x"; }
                 location = /c999 { return 999 "odd"; } }""")
    for path in ("/c100", "/c204", "/c999"):
        with connect(srv.port) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close"
                       "\r\n\r\n" % path).encode())
            s.settimeout(5)
            try:
                while s.recv(4096):
                    pass
            except socket.timeout:
                pytest.fail("no end to the answer of " + path)
    # the server still answers
    assert get(srv.port, "/c999").status == 999
