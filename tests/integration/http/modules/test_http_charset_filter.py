"""charset: the Content-Type parameter, and bodies recoded by charset_map
tables: windows-1251 to UTF-8 and back, koi8-r to windows-1251 in place,
sequences split over buffers, override_charset, and what is refused."""

import gzip

import pytest

from halvo_test.server import check_conf
from halvo_test.stdclients import curl, hc
from halvo_test.web import make_site, start_http_h2

MAPS = r"""
    charset_map windows-1251 utf-8 {
        E0 D0B0;  E1 D0B1;  C0 D090;  B9 E28496;  C6 D096;
    }
    charset_map koi8-r windows-1251 { C1 E0;  C2 E1; }
"""

CP = b"abc \xe0\xe1\xc0 \xb9 \xff end\n"
CP_AS_UTF8 = "abc абА № ? end\n".encode()
UTF8 = "x а € \U0001F600 б".encode() + b" \xff y\n"
UTF8_AS_CP = b"x \xe0 &#8364; &#128512; \xe1 ? y\n"
KOI = b"koi \xc1\xc2 \xff\n"
# mostly ASCII, so the recoded output stays below postpone_output for long
BIG_CP = (b"x" * 700 + CP) * 300
BIG_UTF8 = (b"y" * 700 + UTF8) * 300
# stray high bytes: each is one '?', and what follows them is kept
BAD_UTF8 = b"a\xff\xd0\x96 b\xe9\xd0\x96 c\xd0\xd0\x96 d\x80\x80\xd0\x96" \
    b" e\xc0\xaf\xd0\x96 f\xf5\x80\xd0\x96 g\xe2\x82\xd0\x96 h\n"
BAD_AS_CP = b"a?\xc6 b?\xc6 c?\xc6 d??\xc6 e??\xc6 f??\xc6 g?\xc6 h\n"


@pytest.fixture
def site(server, prefix, test_modules):
    make_site(prefix, {
        "cp.html": CP, "u.html": UTF8, "koi.html": KOI,
        "long.html": b"a" * 600 + CP,            # a clean prefix > 512
        "cut.html": "ok а".encode() + b"\xd0",   # ends inside a character
        "g.html": b"unused", "g.html.gz": gzip.compress(CP),
        "big-cp.html": BIG_CP, "big-u.html": BIG_UTF8,
        "bad-u.html": BAD_UTF8,
        "cp.txt": CP, "cp.css": CP,
    })
    return start_http_h2(server, prefix, MAPS + r"""
        server {
            listen LISTEN;
            listen 127.0.0.1:H2PORT http2;
            root html;
            types { text/html html; text/css css; text/plain txt; }
            location /to-utf8/ {
                alias html/; charset utf-8; source_charset windows-1251;
            }
            location /from-utf8/ {
                alias html/; charset windows-1251; source_charset utf-8;
            }
            location /split/ {
                alias html/; charset windows-1251; source_charset utf-8;
                output_buffers 1 1; postpone_output 0;
            }
            location /split-to/ {
                alias html/; charset utf-8; source_charset windows-1251;
                output_buffers 1 1; postpone_output 0;
            }
            # the defaults and small buffers, without postpone_output 0
            location /held/ {
                alias html/; charset utf-8; source_charset windows-1251;
                postpone_output 100k; send_timeout 3s;
            }
            location /held-from/ {
                alias html/; charset windows-1251; source_charset utf-8;
                postpone_output 100k; send_timeout 3s;
            }
            location /small-to/ {
                alias html/; charset utf-8; source_charset windows-1251;
                output_buffers 1 1k; send_timeout 3s;
            }
            location /small-from/ {
                alias html/; charset windows-1251; source_charset utf-8;
                output_buffers 1 512; send_timeout 3s;
            }
            location /tiny-to/ {
                alias html/; charset utf-8; source_charset windows-1251;
                output_buffers 1 512; send_timeout 3s;
            }
            location /types/ {
                alias html/; charset utf-8; source_charset windows-1251;
                charset_types text/css;
            }
            location /koi/ {
                alias html/; charset windows-1251; source_charset koi8-r;
            }
            location /name/ { alias html/; charset koi8-r; }
            location /sub/ { alias html/; source_charset utf-8; }
            location /with-sub/ {
                alias html/; charset windows-1251; source_charset utf-8;
                add_after_body /sub/u.html;
            }
            location /moved { charset koi8-r; return 301 /name/cp.html; }
            location /gz/ {
                alias html/; gzip_static always;
                charset utf-8; source_charset windows-1251;
            }
            location /named/ {
                charset windows-1251;
                location /named/keep { test_headers charset=koi8-r; }
                location /named/override {
                    override_charset on;
                    test_headers charset=koi8-r;
                }
                location /named/unknown {
                    override_charset on;
                    test_headers charset=x-unknown;
                }
            }
        }""", main="load_module %s;" % test_modules["hlv_test_headers_module"],
        allowed=[])


@pytest.mark.parametrize("path,body,ctype", [
    ("/to-utf8/cp.html", CP_AS_UTF8, "text/html; charset=utf-8"),
    ("/to-utf8/long.html", b"a" * 600 + CP_AS_UTF8,
     "text/html; charset=utf-8"),
    ("/split-to/cp.html", CP_AS_UTF8, "text/html; charset=utf-8"),
    ("/from-utf8/u.html", UTF8_AS_CP, "text/html; charset=windows-1251"),
    ("/split/u.html", UTF8_AS_CP, "text/html; charset=windows-1251"),
    # a last character cut off by the end of the body is dropped
    ("/from-utf8/cut.html", b"ok \xe0", "text/html; charset=windows-1251"),
    ("/split/cut.html", b"ok \xe0", "text/html; charset=windows-1251"),
    ("/koi/koi.html", b"koi \xe0\xe1 ?\n", "text/html; charset=windows-1251"),
], ids=["to-utf8", "to-utf8-long-prefix", "to-utf8-split", "from-utf8",
        "from-utf8-split", "truncated", "truncated-split", "koi8-r"])
def test_recoding(site, path, body, ctype):
    plain = hc(site.port, "/name/" + path.split("/")[2])
    r = hc(site.port, path)
    assert r.status == 200 and r.body == body
    assert r.header("Content-Type") == ctype
    if "koi" in path:
        # recoded in place: the same length
        assert r.header("Content-Length") == str(len(body))
    else:
        assert r.header("Content-Length") is None
    # other bytes: the ETag is weak either way
    assert r.header("ETag") == "W/" + plain.header("ETag")


@pytest.mark.parametrize("path,body", [
    ("/held/big-cp.html", (b"x" * 700 + CP_AS_UTF8) * 300),
    ("/held-from/big-u.html", (b"y" * 700 + UTF8_AS_CP) * 300),
    ("/small-to/big-cp.html", (b"x" * 700 + CP_AS_UTF8) * 300),
    ("/small-from/big-u.html", (b"y" * 700 + UTF8_AS_CP) * 300),
    ("/tiny-to/cp.html", CP_AS_UTF8),
    ("/tiny-to/big-cp.html", (b"x" * 700 + CP_AS_UTF8) * 300),
    ("/to-utf8/big-cp.html", (b"x" * 700 + CP_AS_UTF8) * 300),
    ("/from-utf8/big-u.html", (b"y" * 700 + UTF8_AS_CP) * 300),
], ids=["postponed-to", "postponed-from", "1k-to", "512-from", "512-short",
        "512-to", "defaults-to", "defaults-from"])
def test_recoding_held_output(site, path, body):
    # output held back by the write filter must not keep the reader's
    # only buffer: the whole body comes, well before send_timeout
    for get in (lambda: hc(site.port, path),
                lambda: curl(site.h2port, path, http2=True)):
        r = get()
        assert r.status == 200 and r.body == body
    assert "timed out" not in site.log_text()


@pytest.mark.parametrize("path,body", [
    ("/from-utf8/bad-u.html", BAD_AS_CP),
    ("/split/bad-u.html", BAD_AS_CP),
], ids=["whole", "split"])
def test_stray_bytes_in_utf8(site, path, body):
    assert hc(site.port, path).body == body


@pytest.mark.parametrize("path,recoded", [
    ("/types/cp.css", True),
    ("/types/cp.html", True),       # text/html always
    ("/types/cp.txt", False),
    ("/to-utf8/cp.txt", True),
    ("/to-utf8/cp.css", False),
])
def test_charset_types(site, path, recoded):
    r = hc(site.port, path)
    if recoded:
        assert r.body == CP_AS_UTF8
        assert r.header("Content-Type").endswith("; charset=utf-8")
    else:
        assert r.body == CP and "charset" not in r.header("Content-Type")


def test_utf8_to_cp_and_back(site):
    there = hc(site.port, "/to-utf8/cp.html").body
    assert there.decode("utf-8") == "abc абА № ? end\n"
    assert curl(site.h2port, "/from-utf8/u.html", http2=True).body \
        == UTF8_AS_CP


def test_subrequest_recoded_into_the_main_charset(site):
    r = hc(site.port, "/with-sub/u.html")
    assert r.header("Content-Type") == "text/html; charset=windows-1251"
    assert r.body == UTF8_AS_CP + UTF8_AS_CP


def test_charset_parameter(site):
    r = hc(site.port, "/name/cp.html")
    assert r.body == CP and r.header("Content-Type") == "text/html; charset=koi8-r"
    assert r.header("Content-Length") == str(len(CP))
    r = hc(site.port, "/moved")
    assert r.status == 301 and "charset" not in r.header("Content-Type", "")


def test_override_charset(site):
    r = hc(site.port, "/named/keep")
    assert r.header("Content-Type") == "text/html; charset=koi8-r"
    r = hc(site.port, "/named/override")
    assert r.header("Content-Type") == "text/html; charset=windows-1251"
    assert r.body == b"xxxxxx"
    r = hc(site.port, "/named/unknown")
    assert r.header("Content-Type") == "text/html; charset=x-unknown"
    assert 'no "charset_map" between the charsets "x-unknown" and ' \
           '"windows-1251"' in site.log_text()


def test_compressed_is_not_recoded(site):
    r = hc(site.port, "/gz/g.html")
    assert r.header("Content-Encoding") == "gzip"
    assert gzip.decompress(r.body) == CP


@pytest.mark.parametrize("conf,error", [
    ('charset_map a utf-8 { E0 D0B0B0B0; }', 'invalid value "D0B0B0B0"'),
    ('charset_map a utf-8 { E0 D0B; }', 'invalid value "D0B"'),
    ('charset_map a utf-8 { 100 D0B0; }', 'invalid value "100"'),
    ('charset_map a b { E0 1FF; }', 'invalid value "1FF"'),
    ('charset_map a b { E0; }', "invalid parameters number"),
    ('charset_map a A { }', '"charset_map" between the same charsets'),
    ('charset_map UTF-8 koi8-r { }', '"charset_map" must name "UTF-8" second'),
    ('charset_map a b { } charset_map c d { } charset_map B a { }',
     'duplicate "charset_map" between "B" and "a"'),
    ('server { charset a; source_charset b; }',
     'no "charset_map" between the charsets "b" and "a"'),
])
def test_refused(prefix, conf, error):
    out = check_conf(prefix, "pid log/halvo.pid;\nevents { }\nhttp { %s }\n"
                     % conf)
    assert out.returncode != 0 and error in out.stderr, out.stderr
