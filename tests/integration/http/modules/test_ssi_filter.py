"""Server-side includes: the command parser over bodies cut at every
position, the error text in place of malformed commands, and the headers
of the responses the filter changes."""

import pytest

from halvo_test.web import get, make_site, start_http

ERR = b"[an error occurred while processing the directive]"

# (body piece, what it becomes), the reference the output is checked
# against: a command the program does not know is an error like a
# malformed one; openers that are not commands stay text
PIECES = [
    (b"head <", b"head <"),
    (b"<!-x ", b"<!-x "),
    (b"<<!--#nosuch -->", b"<" + ERR),
    (b" <!--x--> ", b" <!--x--> "),
    (b"<!--#nosuch a='1' b=\"x\\\"y\" -->", ERR),
    (b"<!-<!--#bad name=x -->", b"<!-" + ERR),
    (b"<!--#ECHO var=\"x\" -->", ERR),
    (b"<!-", b"<!-"),
    (b"<!--#set  var = 'v'\tvalue=\"a\\\"b\" -->", b""),
    (b"<!--#echo var='v' -->", b"a&quot;b"),
    (b" tail\n", b" tail\n"),
]


def body_of(pieces):
    return b"".join(p[0] for p in pieces), b"".join(p[1] for p in pieces)


def cut_positions(n):
    """Every single cut, and the body cut at every byte."""
    yield from ([i] for i in range(1, n))
    yield list(range(1, n))


@pytest.fixture
def site(server, prefix, test_modules):
    text, _ = body_of(PIECES)
    make_site(prefix, {
        "p.html": text,
        # an opener cut after '<', '!' and '-' and followed by 'x'
        "cut.html": b"a<!-x b",
        "long.html": b"<!--#" + b"c" * 33 + b" -->|"
                     b"<!--#x " + b"p" * 33 + b"='1' -->|"
                     b"<!--#x p='" + b"v" * 256 + b"' -->|"
                     b"<!--#x " + b" ".join(b"p%d='1'" % i for i in range(17))
                     + b" -->|"
                     b"<!--#x p=v -->|",
        "plain.txt": b"<!--#x -->",
        "empty.html": b"",
        "file.html": b"<!--#nosuch --> in a file\n",
    })
    return start_http(server, prefix, """
        server {
            listen LISTEN;
            root html;
            ssi on;
            location /p/ { alias html/; test_pieces_body; }
            location /silent/ {
                alias html/;
                ssi_silent_errors on;
                test_pieces_body;
            }
            location /lm/ { alias html/; ssi_last_modified on; }
            location /types/ { alias html/; ssi_types text/plain; }
            location /off/ { alias html/; ssi off; }
        }""", main="load_module %s;"
              % test_modules["hlv_test_pieces_body_module"],
                      allowed=[])


def test_commands_at_every_split(site):
    text, want = body_of(PIECES)
    whole = get(site.port, "/p/p.html")
    assert whole.status == 200
    assert whole.body == want
    for cuts in cut_positions(len(text)):
        r = get(site.port, "/p/p.html?cuts=" + ",".join(map(str, cuts)))
        assert r.body == want, cuts


def test_cut_opener_followed_by_text_is_kept(site):
    for cuts in cut_positions(7):
        r = get(site.port, "/p/cut.html?cuts=" + ",".join(map(str, cuts)))
        assert r.body == b"a<!-x b", cuts


def test_limits_and_malformed_values(site):
    r = get(site.port, "/p/long.html")
    assert r.body == (ERR + b"|") * 5
    log = site.log_text()
    assert ('the "' + "c" * 32 + 'c..." SSI command is too long') in log
    assert ('too long "' + "p" * 32 + 'p..." parameter in "x" SSI command'
            in log)
    assert ('too long "' + "v" * 255 + 'v..." value of "p" parameter in '
            '"x" SSI command') in log
    assert ('unexpected "v" symbol before value of "p" parameter in "x" '
            'SSI command') in log
    # silent errors take the error text away, nothing else
    assert get(site.port, "/silent/long.html").body == b"|" * 5


def test_unknown_and_case_sensitive_names(site):
    get(site.port, "/p/p.html")
    log = site.log_text()
    assert 'invalid SSI command: "nosuch"' in log
    assert 'invalid SSI command: "ECHO"' in log


def test_headers_of_processed_responses(site):
    r = get(site.port, "/file.html")
    assert r.body == ERR + b" in a file\n"
    assert r.header("content-length") is None
    assert r.header("last-modified") is None
    assert r.header("etag") is None
    assert r.header("transfer-encoding") == "chunked"

    r = get(site.port, "/lm/file.html")
    assert r.body == ERR + b" in a file\n"
    assert r.header("last-modified") is not None
    assert r.header("etag").startswith('W/"')

    # ranges are not cut out of a processed body
    r = get(site.port, "/file.html", headers="Range: bytes=0-3\r\n")
    assert r.status == 200
    assert r.body == ERR + b" in a file\n"


def test_which_responses_are_processed(site):
    # text/plain is not in the default types
    assert get(site.port, "/plain.txt").body == b"<!--#x -->"
    assert get(site.port, "/types/plain.txt").body == ERR
    assert get(site.port, "/off/file.html").body.startswith(b"<!--#")
    # a length of 0 is passed through with it
    r = get(site.port, "/empty.html")
    assert r.status == 200 and r.header("content-length") == "0"
