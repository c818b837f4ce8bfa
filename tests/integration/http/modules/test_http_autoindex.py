"""Directory listings in HTML, JSON, JSONP and XML: order, hidden names,
escaping, the name column, sizes, dates, links, HEAD, and entries that
vanish while the directory is read."""

import json
import os
import re
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from halvo_test.stdclients import curl, hc
from halvo_test.web import make_site, start_http

MTIME = 1700000000          # 14-Nov-2023 22:13:20 UTC
LONG = "n" * 60
EXACT = "e" * 50
DIR50 = "d" * 50
# names a file system takes and a document format may not
ODD = {
    b"\xff\xfe": "\ufffd\ufffd",
    b"ctl\x01\x1f\x7f": "ctl\x01\x1f\x7f",
    b"ok-\xc3\xa9": "ok-\xe9",
    b"cut\xe2\x82": "cut\ufffd",
    b"sur\xed\xa0\x80": "sur\ufffd",
    b"big\xf4\x90\x80\x80": "big\ufffd",
    b"lead\xe9\xd0\x96": "lead\ufffd\u0416",
    b"tab\tcr\r": "tab\tcr\r",
    b"amp&lt<": "amp&lt<",
}
LONG_UTF8 = "\xe9" * 30        # 60 bytes: the 48th is inside a character


@pytest.fixture
def site(server, prefix):
    files = {
        "l/b": b"bb", "l/A": b"a" * 9999, "l/a": None, "l/.hidden": b"x",
        "l/k10": b"k" * 10000, "l/m": b"m" * (1536 * 1024),
        "l/a <b&.txt": b"x", "l/" + LONG: b"x", "l/" + EXACT: b"x",
        "l/" + DIR50: None,
        "e": None, "x/q\"uote": b"1", "x/sub": None,
        "idx/index.html": b"index\n",
    }
    root = make_site(prefix, files)
    for name in os.listdir(root / "l"):
        os.utime(root / "l" / name, (MTIME, MTIME), follow_symlinks=False)
    os.symlink("nowhere", root / "l" / "dangling")
    os.utime(root / "l" / "dangling", (MTIME, MTIME), follow_symlinks=False)
    os.chmod(root / "e", 0o755)
    os.mkdir(root / "odd")
    for name in ODD:
        with open(os.path.join(bytes(root / "odd"), name), "wb"):
            pass
    os.chmod(root / "odd", 0o755)
    os.mkdir(root / "churn")
    os.chmod(root / "churn", 0o777)
    return start_http(server, prefix, """
        server {
            listen LISTEN;
            root html;
            autoindex on;
            location /l/ { }
            location /round/ { alias html/l/; autoindex_exact_size off; }
            location /local/ { alias html/l/; autoindex_localtime on; }
            location /json/ { alias html/; autoindex_format json; }
            location /jsonp/ { alias html/; autoindex_format jsonp; }
            location /xml/ { alias html/; autoindex_format xml; }
            location /offdir/ { alias html/; autoindex off; }
            location /bare/ { alias html/x; }
        }""")


def rows(body):
    """The entry lines of an HTML listing."""
    text = body.decode()
    pre = text.split("<hr><pre>")[1].split("</pre>")[0]
    return pre.split("\r\n")[1:-1]


def test_html_page(site):
    r = hc(site.port, "/e/")
    assert r.status == 200 and r.header("Content-Type") == "text/html"
    assert r.body == (b"<html>\r\n<head><title>Index of /e/</title></head>"
                      b"\r\n<body>\r\n<h1>Index of /e/</h1><hr><pre>"
                      b"<a href=\"../\">../</a>\r\n</pre><hr></body>\r\n"
                      b"</html>\r\n")


def test_html_rows(site):
    r = hc(site.port, "/l/")
    assert r.status == 200
    lines = rows(r.body)
    names = [re.match(r'<a href="([^"]*)">', l).group(1) for l in lines]
    # directories first, then names byte by byte; the dot file is left out
    assert names == ["a/", DIR50 + "/", "A", "a%20%3Cb%26.txt", "b",
                     "dangling", EXACT, "k10", "m", LONG]
    by = dict(zip(names, lines))
    date = " 14-Nov-2023 22:13 "
    assert by["a/"] == '<a href="a/">a/</a>' + " " * 48 + date + " " * 18 + "-"
    assert by["b"] == '<a href="b">b</a>' + " " * 49 + date + "%19d" % 2
    assert by["a%20%3Cb%26.txt"].startswith(
        '<a href="a%20%3Cb%26.txt">a &lt;b&amp;.txt</a>' + " " * 41 + date)
    # a long name is cut to 47 characters and gets no padding
    assert by[LONG] == ('<a href="%s">%s..&gt;</a>' % (LONG, LONG[:47])
                        + date + "%19d" % 1)
    # exactly 50: no padding; a directory of 50 gets no "/" after its name
    assert by[EXACT].startswith('<a href="%s">%s</a>%s' % (EXACT, EXACT, date))
    assert by[DIR50 + "/"].startswith('<a href="%s/">%s</a>%s'
                                      % (DIR50, DIR50, date))
    assert "href=\".hidden" not in r.body.decode()


def test_html_rounded_sizes(site):
    lines = rows(hc(site.port, "/round/").body)
    size = {re.match(r'<a href="([^"]*)">', l).group(1): l[-7:]
            for l in lines}
    assert size["A"] == "   9999"
    assert size["k10"] == "    10K"
    assert size["m"] == "      2M"[-7:]
    assert size["a/"] == "      -"


def test_html_localtime(site):
    line = rows(hc(site.port, "/local/").body)[0]
    t = time.localtime(MTIME)
    assert time.strftime(" %d-%b-%Y %H:%M ", t) in line


def test_html_escapes_the_uri(site):
    r = hc(site.port, "/x/")
    text = r.body.decode()
    assert '<a href="q%22uote">q&quot;uote</a>' in text
    assert '<a href="sub/">sub/</a>' in text


def test_json(site):
    r = hc(site.port, "/json/x/")
    assert r.header("Content-Type") == "application/json"
    data = json.loads(r.body)
    assert [e["name"] for e in data] == ["sub", 'q"uote']
    assert data[0]["type"] == "directory" and "size" not in data[0]
    assert data[1]["type"] == "file" and data[1]["size"] == 1
    assert data[1]["mtime"].endswith(" GMT")
    assert r.body.startswith(b'[\r\n{ "name":"sub", "type":"directory", '
                             b'"mtime":"')
    assert b'{ "name":"q\\"uote", "type":"file", "mtime":"' in r.body
    assert r.body.endswith(b', "size":1 }\r\n]')
    r = hc(site.port, "/json/e/")
    assert r.body == b"[\r\n]"
    dangling = [e for e in json.loads(hc(site.port, "/json/l/").body)
                if e["name"] == "dangling"][0]
    assert dangling["type"] == "other"


def test_jsonp(site):
    r = hc(site.port, "/jsonp/e/?callback=my.cb_1")
    assert r.header("Content-Type") == "application/javascript"
    assert r.body == b"/* callback */\r\nmy.cb_1([\r\n]);"
    # without a callback it is plain JSON
    r = hc(site.port, "/jsonp/e/")
    assert r.header("Content-Type") == "application/json"
    assert r.body == b"[\r\n]"
    r = hc(site.port, "/jsonp/e/?callback=")
    assert r.header("Content-Type") == "application/json"
    for bad, message in [("a" * 129, "too long callback name"),
                         ("a-b", "invalid callback name"),
                         ("a%28", "invalid callback name")]:
        assert hc(site.port, "/jsonp/e/?callback=" + bad).status == 400
        assert message in site.log_text()
    assert hc(site.port, "/jsonp/e/?callback=" + "a" * 128).status == 200


def test_xml(site):
    r = hc(site.port, "/xml/x/")
    assert r.header("Content-Type") == "text/xml; charset=utf-8"
    assert r.body.startswith(b'<?xml version="1.0"?>\r\n<list>\r\n<directory'
                             b' mtime="')
    root = ET.fromstring(r.body)
    assert [(e.tag, e.text) for e in root] == [("directory", "sub"),
                                               ("file", 'q"uote')]
    assert root[1].get("size") == "1"
    assert root[0].get("size") is None
    r = hc(site.port, "/xml/l/")
    assert (b'<file mtime="2023-11-14T22:13:20Z" size="2">b</file>\r\n'
            in r.body)
    assert b"<file mtime=\"2023-11-14T22:13:20Z\" size=\"1\">a &lt;b&amp;.txt" \
           in r.body
    assert r.body.endswith(b"</list>\r\n")


def test_odd_names_in_json_and_xml(site):
    data = json.loads(hc(site.port, "/json/odd/").body.decode("utf-8"))
    assert sorted(e["name"] for e in data) == sorted(ODD.values())
    r = hc(site.port, "/xml/odd/")
    names = [e.text for e in ET.fromstring(r.body)]
    # XML 1.0 holds no control byte but TAB, LF and CR, and a parser
    # reads a CR as LF
    want = [v.replace("\x01", "\ufffd").replace("\x1f", "\ufffd")
            .replace("\r", "\n") for v in ODD.values()]
    assert sorted(names) == sorted(want)


def test_long_utf8_name_cut_in_bytes(site, prefix):
    (prefix / "html" / "e2").mkdir()
    (prefix / "html" / "e2" / LONG_UTF8).write_bytes(b"x")
    os.chmod(prefix / "html" / "e2", 0o755)
    # no charset utf-8: measured in bytes, but never cut inside a character
    line = rows(hc(site.port, "/e2/").body)[0]
    visible = line.split('">', 1)[1].split("..&gt;")[0]
    assert visible == "\xe9" * 23


def test_alias_without_a_slash(site):
    r = hc(site.port, "/bare/")
    assert r.status == 200 and b'<a href="sub/">sub/</a>' in r.body


def test_what_is_not_listed_here(site):
    # an index file wins
    assert hc(site.port, "/idx/").body == b"index\n"
    # no trailing slash: the static handler redirects
    assert hc(site.port, "/l").status == 301
    # POST and a listing switched off fall to the phase's 403 or 405
    assert hc(site.port, "/l/", method="POST").status in (403, 405)
    assert hc(site.port, "/offdir/e/").status == 403
    assert hc(site.port, "/missing/").status == 404


def test_head(site):
    r = curl(site.port, "/l/", method="HEAD")
    assert r.status == 200 and r.body == b""
    assert r.header("Content-Type") == "text/html"


def test_entries_that_vanish_are_skipped(site):
    # the names of a large directory come in one read, the stat of each
    # later: entries removed meanwhile are left out of a complete listing
    churn = site.prefix / "html" / "churn"
    names = ["f%04d" % i for i in range(2000)]
    for n in names:
        (churn / n).write_bytes(b"x")
    stop = threading.Event()

    def mess():
        while not stop.is_set():
            for n in names:
                try:
                    os.unlink(churn / n)
                    (churn / n).write_bytes(b"x")
                except OSError:
                    pass

    t = threading.Thread(target=mess)
    t.start()
    try:
        short = 0
        for _ in range(40):
            r = hc(site.port, "/json/churn/")
            assert r.status == 200
            short += len(json.loads(r.body)) < len(names)
    finally:
        stop.set()
        t.join()
    assert short > 0, "no entry vanished: the test proved nothing"
    assert "stat() " not in site.log_text()
