"""Server-side include commands: echo, config and set with the evaluation
of values, the conditionals with strings, regular expressions and their
captures, and include of files, locations, waited and captured
subrequests and named blocks, also when the page arrives in pieces."""

import re
import time

import pytest

from halvo_test.web import get, make_site, start_http

ERR = b"[an error occurred while processing the directive]"
TOO_MANY = (b"<!--#echo " + b" ".join(b"p%d='1'" % i for i in range(17))
            + b" -->")


def page(site, text, path="/t/x.html", cuts=None):
    """text as the page t/x.html, fetched through path: the body."""
    (site.root / "t/x.html").write_bytes(text)
    if cuts is not None:
        path += "?cuts=" + ",".join(map(str, cuts))
    r = get(site.port, path)
    assert r.status == 200
    return r.body


@pytest.fixture
def site(server, prefix, test_modules):
    make_site(prefix, {
        "a.txt": b"file a",
        "dir/b.html": b"<!--#set var=\"inner\" value=\"from b\" -->b says "
                      b"<!--#echo var=\"outer\" -->",
        "dir/c.txt": b"c",
        "t/rel.txt": b"rel",
        "big.html": b"x" * 3000 + b"<!--#echo var=\"arg_v\" -->"
                    + b"y" * 3000,
        "t/x.html": b"",
    })
    srv = start_http(server, prefix, """
        server {
            listen LISTEN;
            root html;
            ssi on;
            ssi_types text/plain;
            location /t/ { test_pieces_body; }
            location /small/ {
                ssi_value_length 8;
                alias html/t/;
                test_pieces_body;
            }
            location /silent/ {
                ssi_silent_errors on;
                alias html/t/;
                test_pieces_body;
            }
            location /chunk0/ {
                sendfile on;
                ssi_min_file_chunk 0;
                alias html/;
            }
            location /chunkbig/ {
                sendfile on;
                ssi_min_file_chunk 1m;
                alias html/;
            }
            location = /ret { return 200 "returned $arg_q"; }
            location = /missing { return 404; }
            location = /empty { return 204; }
            location = /date { return 200 "$date_gmt|$date_local"; }
            location /cond/ {
                ssi off;
                alias html/t/;
                if ($arg_ssi) { ssi on; }
            }
        }""", main="load_module %s;"
              % test_modules["hlv_test_pieces_body_module"],
                      allowed=[r"\[alert\].*pcre_exec"])
    srv.root = prefix / "html"
    return srv


# echo, config and set

@pytest.mark.parametrize("text,want", [
    (b'<!--#echo var="nothing" -->', b"(none)"),
    (b'<!--#echo var="nothing" default="" -->|', b"|"),
    (b'<!--#echo var="nothing" default="d<" -->', b"d&lt;"),
    (b'<!--#echo var="URI" -->', b"/t/x.html"),
    (b'<!--#echo var="arg_q" -->', b"a&lt;b&gt;"),
    (b'<!--#echo var="arg_q" encoding="none" -->', b"a<b>"),
    # a later echo keeps the encoding of the one before
    (b'<!--#echo var="arg_q" encoding="url" --><!--#echo var="arg_q" -->',
     b"a%3Cb%3Ea%3Cb%3E"),
    (b'<!--#echo var="arg_q" encoding="bad" -->', b"a&lt;b&gt;"),
    (b'<!--#set var="x" value="a$nothing" --><!--#echo var="x" -->', b"a"),
    (b'<!--#set var="x" value="\\$q ${arg_q}!" --><!--#echo var="X" -->',
     b"$q a&lt;b&gt;!"),
    (b"<!--#set var='x' value='\\'\\\"\\\\\\n' --><!--#echo var='x' -->",
     b"'&quot;\\\\n"),
    (b'<!--#set var="x" value="1" --><!--#set var="x" value="2" -->'
     b'<!--#echo var="x" -->', b"2"),
    (b'<!--#config errmsg="oops" --><!--#nosuch -->', b"oops"),
    (b'<!--#config timefmt="%Y" --><!--#echo var="date_gmt" -->',
     time.strftime("%Y", time.gmtime()).encode()),
    (b'<!--#set var="x" value="$" -->', ERR),
    (b'<!--#set var="x" value="${arg_q" -->', ERR),
    (b'<!--#echo -->', ERR),
    (b'<!--#echo var="a" var="b" -->', ERR),
    (b'<!--#echo vr="a" -->', ERR),
    (TOO_MANY, ERR),
])
def test_echo_set_config(site, text, want):
    (site.root / "t/x.html").write_bytes(text)
    assert get(site.port, "/t/x.html?q=a<b>").body == want


def test_error_messages(site):
    for text in [b'<!--#echo -->', b'<!--#echo var="a" var="b" -->',
                 b'<!--#echo vr="a" -->', b'<!--#set var="x" value="$" -->',
                 b'<!--#set var="x" value="${ab" -->',
                 b'<!--#echo var="a" encoding="bad" -->',
                 TOO_MANY]:
        page(site, text)
    log = site.log_text()
    for line in ['mandatory "var" parameter is absent in "echo" SSI command',
                 'duplicate "var" parameter in "echo" SSI command',
                 'invalid parameter name: "vr" in "echo" SSI command',
                 'invalid variable name in "$"',
                 'the closing bracket in "ab" variable is missing',
                 'unknown encoding "bad" in the "echo" command',
                 'too many SSI command parameters: "echo"']:
        assert line in log


def test_date_variables_and_timefmt(site):
    body = page(site, b'<!--#config timefmt="%s" -->'
                      b'<!--#echo var="DATE_LOCAL" -->|'
                      b'<!--#echo var="date_gmt" -->')
    local, gmt = body.split(b"|")
    assert abs(int(local) - time.time()) < 5 and local == gmt
    # the default format
    body = page(site, b'<!--#echo var="date_gmt" -->')
    assert re.fullmatch(rb"\w+day, \d\d-\w\w\w-\d{4} \d\d:\d\d:\d\d \w+",
                        body), body
    # outside a parsed page the format is the default one
    gmt, local = get(site.port, "/date").body.split(b"|")
    for value in gmt, local:
        assert re.fullmatch(rb"\w+day, \d\d-\w\w\w-\d{4} \d\d:\d\d:\d\d \w+",
                            value), value
    # an empty format makes the variable fail: the echo is an error
    assert page(site, b'<!--#config timefmt="" -->'
                      b'<!--#echo var="date_gmt" -->') == ERR


def test_value_length(site):
    (site.root / "t/x.html").write_bytes(
        b'<!--#set var="x" value="12345678" --><!--#echo var="x" -->|'
        b'<!--#set var="x" value="123456789" -->')
    assert get(site.port, "/small/x.html").body == b"12345678|" + ERR
    assert ('too long "123456789..." value of "value" parameter in "set" '
            'SSI command') in site.log_text()


# if, elif, else, endif

def branches(expr):
    return (b'<!--#if expr="' + expr + b'" -->T<!--#else -->F<!--#endif -->')


@pytest.mark.parametrize("expr,want", [
    (b"$arg_q", b"T"),
    (b"$nothing", b"F"),
    (b"$arg_q = abc", b"T"),
    (b"$arg_q=abd", b"F"),
    (b"$arg_q != abd", b"T"),
    (b"$ARG_Q = abc", b"T"),
    (b"$arg_q = /^a.c\\$/", b"T"),
    (b"$arg_q = /^A/", b"F"),
    (b"$arg_q != /^x/", b"T"),
    (b"${arg_q}x = abcx", b"T"),
    # an escaped slash makes the right side a string
    (b"$arg_s = \\/s", b"T"),
])
def test_conditions(site, expr, want):
    (site.root / "t/x.html").write_bytes(branches(expr))
    assert get(site.port, "/t/x.html?q=abc&s=/s").body == want


@pytest.mark.parametrize("text,want", [
    (b'<!--#if expr="$arg_q = x" -->1<!--#elif expr="$arg_q = abc" -->2'
     b'<!--#elif expr="$arg_q" -->3<!--#else -->4<!--#endif -->', b"2"),
    (b'<!--#if expr="$nothing" -->1<!--#elif expr="$nothing" -->2'
     b'<!--#else -->4<!--#endif -->|', b"4|"),
    # captures of the last match serve later commands, named groups too
    (b'<!--#if expr="$arg_q = /^(a)(?<rest>.*)\\$/" -->'
     b'<!--#echo var="1" -->+<!--#echo var="rest" -->+'
     b'<!--#echo var="0" --><!--#endif -->'
     b'<!--#set var="v" value="[$2]" --><!--#echo var="v" -->',
     b"a+bc+abc[bc]"),
    # an if in a false branch is ignored, and its endif ends the outer one,
    # so that the outer endif has no if left
    (b'<!--#if expr="$nothing" -->a<!--#if expr="$arg_q" -->b'
     b'<!--#endif -->c<!--#endif -->d', b"c" + ERR + b"d"),
    (b'<!--#if expr="$arg_q" -->a<!--#if expr="$arg_q" -->b<!--#endif -->c',
     b"a" + ERR + b"bc"),
    (b'<!--#else -->x', ERR + b"x"),
    (b'<!--#endif -->x', ERR + b"x"),
    (b'<!--#if expr="$arg_q" --><!--#else --><!--#elif expr="1" -->x'
     b'<!--#endif -->', ERR),
    (b'<!--#if expr="$arg_q ~ x" -->x<!--#endif -->', ERR + b"x" + ERR),
    (b'<!--#if expr="$arg_q = /x" -->x<!--#endif -->', ERR + b"x" + ERR),
    (b'<!--#if expr="$arg_q = /(/" -->x<!--#endif -->', ERR + b"x" + ERR),
    # an unknown command in a false branch is not an error
    (b'<!--#if expr="$nothing" --><!--#nosuch --><!--#endif -->y', b"y"),
])
def test_conditional_blocks(site, text, want):
    (site.root / "t/x.html").write_bytes(text)
    assert get(site.port, "/t/x.html?q=abc").body == want


def test_conditional_errors_logged(site):
    page(site, b'<!--#if expr="1" --><!--#if expr="1" -->'
               b'<!--#endif --><!--#else -->'
               b'<!--#if expr="$a ~ x" --><!--#endif -->')
    log = site.log_text()
    assert 'the "if" command inside the "if" command' in log
    assert 'invalid context of SSI command: "else"' in log
    assert 'invalid expression in "$a ~ x"' in log


# include and blocks

INCLUDE_CASES = [
    (b'<<!--#include virtual="/a.txt" -->>', b"<file a>"),
    # relative to the page's own directory
    (b'<!--#include virtual="rel.txt" -->', b"rel"),
    (b'<!--#include file="/dir/c.txt" -->', b"c"),
    (b'<!--#include virtual="/ret?q=1" wait="YES" -->', b"returned 1"),
    (b'<!--#include virtual="/ret?q=$arg_v" wait="no" -->', b"returned V"),
    # an included page shares the variables of the page around it
    (b'<!--#set var="outer" value="o" -->'
     b'<!--#include virtual="/dir/b.html" wait="yes" -->'
     b'|<!--#echo var="inner" -->', b"b says o|from b"),
    (b'<!--#include virtual="/ret?q=x" set="got" -->'
     b'<!--#echo var="got" -->', b"returned x"),
    # a body of an error status is not taken
    (b'<!--#set var="got" value="old" -->'
     b'<!--#include virtual="/missing" set="got" -->'
     b'<!--#echo var="got" -->', b"old"),
    # the stub's text in place of a subrequest that sends none, each time
    (b'<!--#set var="w" value="V" -->'
     b'<!--#block name="one" -->[<!--#echo var="w" -->]'
     b'<!--#endblock -->'
     b'<!--#include virtual="/missing" stub="one" -->'
     b'<!--#include virtual="/missing" stub="one" -->'
     b'<!--#include virtual="/a.txt" stub="one" -->', b"[V][V]file a"),
    # a recorded command keeps a quote of a single-quoted value
    (b"<!--#block name='q' --><!--#set var='x' value='a\"b' -->"
     b"<!--#echo var='x' encoding='none' --><!--#endblock -->"
     b"<!--#include virtual='/missing' stub='q' -->", b'a"b'),
    # and echo takes a default as it does outside a block
    (b"<!--#block name='d' -->"
     b"<!--#echo var='nothing' default='s\"q' -->|"
     b'<!--#echo var="nothing" default="t\\"u" -->|'
     b"<!--#echo var='nothing' default='v\\'w' -->"
     b"<!--#endblock -->"
     b"<!--#echo var='nothing' default='s\"q' -->|"
     b'<!--#echo var="nothing" default="t\\"u" -->|'
     b"<!--#echo var='nothing' default='v\\'w' -->="
     b"<!--#include virtual='/missing' stub='d' -->",
     b"s&quot;q|t\\&quot;u|v\\'w=s&quot;q|t\\&quot;u|v\\'w"),
]


@pytest.mark.parametrize("text,want", INCLUDE_CASES)
def test_include(site, text, want):
    (site.root / "t/x.html").write_bytes(text)
    assert get(site.port, "/t/x.html?v=V").body == want


def test_include_at_every_split(site):
    text = b"".join(t for t, _ in INCLUDE_CASES[:1] + INCLUDE_CASES[3:6])
    want = b"".join(w for _, w in INCLUDE_CASES[:1] + INCLUDE_CASES[3:6])
    (site.root / "t/x.html").write_bytes(text)
    for cut in range(1, len(text)):
        r = get(site.port, "/t/x.html?v=V&cuts=%d,%d" % (cut, cut + 7))
        assert r.body == want, cut
    r = get(site.port, "/t/x.html?v=V&cuts="
            + ",".join(map(str, range(1, len(text)))))
    assert r.body == want


@pytest.mark.parametrize("text,message", [
    (b'<!--#include virtual="/a.txt" file="/a.txt" -->',
     'inclusion may be either virtual="/a.txt" or file="/a.txt"'),
    (b'<!--#include -->', 'no parameter in "include" SSI command'),
    (b'<!--#block name="b" --><!--#endblock -->'
     b'<!--#include virtual="/a.txt" set="x" stub="b" -->',
     '"set" and "stub" cannot be used together in "include" SSI command'),
    (b'<!--#include file="/a.txt" wait="yes" -->',
     '"wait" cannot be used with file="/a.txt"'),
    (b'<!--#include virtual="/a.txt" wait="maybe" -->',
     'invalid value "maybe" in the "wait" parameter'),
    (b'<!--#include virtual="/a.txt" stub="none" -->',
     '"stub"="none" for "include" not found'),
    (b'<!--#include virtual="/../a.txt" -->', 'unsafe URI'),
])
def test_include_errors(site, text, message):
    assert page(site, text) == ERR
    assert message in site.log_text()


def test_text_from_files_in_file_chunks(site):
    # the text around the command is sent from the file or from memory
    want = b"x" * 3000 + b"V" + b"y" * 3000
    for path in ["/chunk0/big.html", "/chunkbig/big.html", "/big.html"]:
        assert get(site.port, path + "?v=V").body == want, path



def test_ssi_in_an_if_block(site):
    (site.root / "t/x.html").write_bytes(b'<!--#echo var="arg_ssi" -->')
    assert get(site.port, "/cond/x.html").body == b'<!--#echo var="arg_ssi" -->'
    assert get(site.port, "/cond/x.html?ssi=1").body == b"1"
