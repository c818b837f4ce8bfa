"""Request bodies: in memory and in a temporary file, length and chunked
framing, the chunked size limit, Expect: 100-continue, and a discarded
body followed by a pipelined request. A test module reads the bodies and
echoes them with where they were kept."""

import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from halvo_test import wait_for
from halvo_test.clients import read_exactly
from halvo_test.web import connect, exchange, make_site, start_http, Reader


@pytest.fixture
def site(server, prefix, test_modules):
    make_site(prefix, {"a.txt": b"file a\n"})
    return start_http(server, prefix, """
        client_body_buffer_size 8k;
        log_format rb '$request_body|$request_body_file|$content_length';
        log_format rb_status '$status $request_length';
        server {
            listen LISTEN;
            root html;
            location /body { test_body; }
            location /unbuffered { test_body_unbuffered; }
            location /slow {
                test_body;
                client_body_timeout 300ms;
                access_log log/slow.log rb_status;
            }
            location /small { test_body; client_max_body_size 10; }
            location /keep { test_body; client_body_in_file_only on; }
            location /clean { test_body; client_body_in_file_only clean; }
            location /logged {
                test_body;
                access_log log/rb.log rb;
                client_body_buffer_size 16;
            }
        }""", main="load_module %s;" % test_modules["hlv_test_body_module"])


def test_large_body_goes_to_a_temporary_file(site, prefix):
    data = os.urandom(1 << 20)
    r = subprocess.run(["curl", "-s", "--data-binary", "@-", "-H", "Expect:",
                        "http://127.0.0.1:%d/body" % site.port],
                       input=data, capture_output=True, timeout=20)
    head, _, echoed = r.stdout.partition(b"\n")
    # one buffer that covers the whole file
    assert head == b"file 1048576 1"
    assert echoed == data
    assert "a client request body is buffered to a temporary file" \
        in site.log_text()
    # the temporary file went with the request
    assert all(not files
               for _, _, files in os.walk(prefix / "client_body_temp"))


@pytest.mark.parametrize("raw,expected", [
    # the whole body came with the header
    (b"Content-Length: 5\r\n\r\nhello", b"memory 5 1\nhello"),
    (b"Content-Length: 0\r\n\r\n", b"memory 0 0\n"),
    # no length and no chunked coding: no body at all
    (b"\r\n", b"memory 0 0\n"),
    # small chunks are merged into one contiguous buffer
    (b"Transfer-Encoding: chunked\r\n\r\n"
     + b"".join(b"1\r\n%c\r\n" % c for c in b"abcdefghij") + b"0\r\n\r\n",
     b"memory 10 1\nabcdefghij"),
    (b"Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n"
     b"0\r\nTrailer: x\r\n\r\n", b"memory 3 1\nabc"),
])
def test_bodies_in_memory(site, raw, expected):
    r = exchange(site.port, b"POST /body HTTP/1.1\r\nHost: x\r\n" + raw)[0]
    assert r.status == 200
    assert r.body == expected


def test_body_sent_in_pieces(site):
    with connect(site.port) as s:
        s.sendall(b"POST /body HTTP/1.1\r\nHost: x\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        for piece in (b"4\r\nab", b"cd\r", b"\n2\r\nef\r\n", b"0\r\n\r\n"):
            s.sendall(piece)
        r = Reader(s).response()
    # each read adds a view of its own
    assert r.body.startswith(b"memory 6 ") and r.body.endswith(b"\nabcdef")


def temp_files(prefix):
    return [os.path.join(d, f)
            for d, _, files in os.walk(prefix / "client_body_temp")
            for f in files]


BIG = os.urandom(100000)


@pytest.mark.parametrize("framing,pieces,body,pulls", [
    (b"Content-Length: 4096\r\n", [b"a" * 1000, b"b" * 3000, b"c" * 96],
     b"a" * 1000 + b"b" * 3000 + b"c" * 96, 3),
    (b"Transfer-Encoding: chunked\r\n",
     [b"3e8\r\n" + b"a" * 1000 + b"\r\n", b"bb8\r\n" + b"b" * 3000,
      b"\r\n60\r\n" + b"c" * 96 + b"\r\n0\r\n\r\n"],
     b"a" * 1000 + b"b" * 3000 + b"c" * 96, 3),
    # more than the 8k buffer at once: each full buffer waits to be taken
    (b"Content-Length: 100000\r\n", [BIG], BIG, 100000 // 8192),
], ids=["length", "chunked", "over-the-buffer"])
def test_unbuffered_body_is_pulled_as_it_arrives(site, framing, pieces, body,
                                                 pulls):
    # the consumer starts before the body is there and takes each piece
    with connect(site.port) as s:
        s.sendall(b"POST /unbuffered HTTP/1.1\r\nHost: x\r\n" + framing
                  + b"Connection: close\r\n\r\n")
        for piece in pieces:
            time.sleep(0.1)
            s.sendall(piece)
        r = Reader(s).response()
    head, _, got = r.body.partition(b"\n")
    assert got == body
    word, size, taken = head.split()
    assert (word, int(size)) == (b"unbuffered", len(body))
    assert int(taken) >= pulls


def test_file_only_keeps_even_a_small_body_in_a_file(site, prefix):
    r = exchange(site.port, b"POST /keep HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Length: 3\r\nConnection: close\r\n\r\nxyz")[0]
    assert r.body == b"file 3 1\nxyz"
    # "on" keeps the file after the request, "clean" removes it
    kept = temp_files(prefix)
    assert [open(f, "rb").read() for f in kept] == [b"xyz"]
    r = exchange(site.port, b"POST /clean HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Length: 3\r\nConnection: close\r\n\r\nabc")[0]
    assert r.body == b"file 3 1\nabc"
    # the file goes with the request, a moment after its response
    wait_for(lambda: temp_files(prefix), ok=lambda files: files == kept,
             what="the clean body file removed")


def test_chunked_body_over_the_limit_mid_body(site):
    # the first chunks fit; the one that crosses the limit ends the request
    raw = (b"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
           b"\r\n5\r\n12345\r\n4\r\n6789\r\n2\r\nab\r\n0\r\n\r\n")
    r = exchange(site.port, raw)[0]
    assert r.status == 413
    assert "client intended to send too large chunked body: 9+2 bytes" \
        in site.log_text()


@pytest.mark.parametrize("raw,status", [
    (b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
    (b"Content-Length: 11\r\n\r\nhello world", 413),
])
def test_refused_bodies(site, raw, status):
    path = b"/small" if status == 413 else b"/body"
    r = exchange(site.port, b"POST " + path + b" HTTP/1.1\r\nHost: x\r\n"
                 + raw)[0]
    assert r.status == status


SMUGGLED = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"


def refused_then_closed(port, raw):
    """The one response to raw; what follows it is never read as a request."""
    with connect(port) as s:
        s.sendall(raw + SMUGGLED)
        rd = Reader(s)
        r = rd.response()
        assert r.header("Connection") == "close"
        assert rd.at_eof()
        return r


@pytest.mark.parametrize("framing", [
    b"5\nhello\r\n0\r\n\r\n",
    b"5;x\nhello\r\n0\r\n\r\n",
    b"5\r\nhello\n0\r\n\r\n",
    b"5\r\nhello\r\n0\n\r\n",
    b"5\r\nhello\r\n0\r\nT: x\n\n",
    b"5\r\nhello\r\n0\r\n\n",
    # a chunk extension or a trailer section past one large header buffer
    b"5;" + b"e" * 9000 + b"\r\nhello\r\n0\r\n\r\n",
    b"0" * 9000 + b"5\r\nhello\r\n0\r\n\r\n",
    b"5\r\nhello\r\n0\r\nT: " + b"t" * 9000 + b"\r\n\r\n",
    b"5\r\nhello\r\n0\r\n" + b"T: tttt\r\n" * 1000 + b"\r\n",
], ids=["lf-after-size", "lf-after-extension", "lf-after-data",
        "lf-after-last-chunk", "trailer-lf-lf", "lf-ending-trailers",
        "long-extension", "long-size-line", "long-trailer",
        "long-trailer-section"])
def test_chunked_framing_that_another_server_may_read_otherwise(site, framing):
    head = b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    # read by the handler
    assert refused_then_closed(site.port, head % b"/body" + framing).status \
        == 400
    # and dropped behind a response that did not want it
    assert refused_then_closed(site.port, head % b"/a.txt" + framing).status \
        == 405
    assert "client sent invalid chunked body" in site.log_text()


def test_chunked_framing_within_the_bounds(site):
    framing = (b"5;" + b"e" * 7000 + b"\r\nhello\r\n0\r\n"
               + b"T: tttt\r\n" * 700 + b"\r\n")
    r = exchange(site.port, b"POST /body HTTP/1.1\r\nHost: x\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n" + framing)[0]
    # the framing filled the read buffer, so the body may be in a file
    assert r.status == 200 and r.body.endswith(b" 5 1\nhello")


@pytest.mark.parametrize("path,framing,status", [
    (b"/body", b"zz\r\n", 400),
    (b"/body", b"5\r\nhello\r\n5x\r\n", 400),
    (b"/small", b"5\r\n12345\r\n6\r\n678901\r\n0\r\n\r\n", 413),
])
def test_body_stage_refusal_ends_the_connection(site, path, framing, status):
    r = refused_then_closed(site.port, b"POST " + path + b" HTTP/1.1\r\n"
                            b"Host: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            + framing)
    assert r.status == status


def test_expect_100_continue_refused_for_its_length(site):
    with connect(site.port) as s:
        s.sendall(b"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        rd = Reader(s)
        r = rd.response()
        assert r.status_line.startswith("HTTP/1.1 413 ")
        assert r.header("Connection") == "close"
        # nothing came before it, and no late "100 Continue" follows
        s.settimeout(0.5)
        late = rd.buf
        try:
            late += s.recv(100)
        except socket.timeout:
            pass
        assert late == b""
    assert "client intended to send too large body: 100 bytes" \
        in site.log_text()


def test_body_that_stops_coming_or_is_cut_short(site, prefix):
    head = (b"POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"
            b"12345")
    # stalls: the read timer ends the request and the connection
    with connect(site.port) as s:
        s.settimeout(5)
        s.sendall(head)
        start = time.time()
        assert s.recv(100) == b""
        assert 0.2 < time.time() - start < 3
    # the client goes away half-way
    with connect(site.port) as s:
        s.sendall(head)
        time.sleep(0.1)
    log = prefix / "log" / "slow.log"
    deadline = time.time() + 5
    while time.time() < deadline and log.read_text().count("\n") < 2:
        time.sleep(0.05)
    length = len(head)
    assert log.read_text().splitlines() == ["408 %d" % length,
                                            "400 %d" % length]
    assert "client prematurely closed connection" in site.log_text()


def test_expect_100_continue_on_http11_only(site):
    with connect(site.port) as s:
        s.sendall(b"POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                  b"Expect: 100-Continue\r\n\r\n")
        assert read_exactly(s, 25) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(b"data")
        r = Reader(s).response()
        assert r.status == 200 and r.body == b"memory 4 1\ndata"
    with connect(site.port) as s:
        s.sendall(b"POST /body HTTP/1.0\r\nContent-Length: 4\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        s.settimeout(0.5)
        with pytest.raises(socket.timeout):
            s.recv(1)
        s.settimeout(5)
        s.sendall(b"data")
        r = Reader(s).response()
        assert r.status_line.startswith("HTTP/1.1 200")
        assert r.body == b"memory 4 1\ndata"


def test_discarded_body_then_pipelined_request(site):
    raw = (b"POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"
           b"0123456789"
           b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    first, second = exchange(site.port, raw, count=2)
    assert first.status == 405
    assert second.status == 200 and second.body == b"file a\n"


def test_large_discarded_body_then_next_request(site):
    # the 405 goes out at once; the rest of the 1 MiB is dropped over many
    # reads in the background before the connection serves the next one
    body = os.urandom(1 << 20)
    with connect(site.port) as s:
        sender = threading.Thread(target=s.sendall, args=(
            b"POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
            % len(body) + body + b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n",))
        sender.start()
        rd = Reader(s)
        first, second = rd.response(), rd.response()
        sender.join()
    assert first.status == 405
    assert (second.status, second.body) == (200, b"file a\n")


def test_discarded_chunked_body_arriving_later(site):
    with connect(site.port) as s:
        s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: x\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        rd = Reader(s)
        assert rd.response().status == 405
        s.sendall(b"3\r\nabc\r\n0\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        r = rd.response()
        assert r.status == 200 and r.body == b"file a\n"


def test_read_chunked_body_then_pipelined_request(site):
    # the body's end and the next request come in one later read, past
    # the header buffer: what follows the body is handed back to it
    with connect(site.port) as s:
        s.sendall(b"POST /body HTTP/1.1\r\nHost: x\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        time.sleep(0.2)
        s.sendall(b"3\r\nabc\r\n0\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        rd = Reader(s)
        first, second = rd.response(), rd.response()
    assert (first.status, first.body) == (200, b"memory 3 1\nabc")
    assert (second.status, second.body) == (200, b"file a\n")


def test_body_variables_in_the_log(site, prefix):
    # the last body outgrows the header buffer, so it cannot stay behind
    # the header and spills past the 16-byte body buffer into a file
    for raw in (b"Content-Length: 5\r\n\r\nhello",
                b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                b"Content-Length: 5000\r\n\r\n" + b"x" * 5000):
        exchange(site.port, b"POST /logged HTTP/1.1\r\nHost: x\r\n"
                 b"Connection: close\r\n" + raw)
    log = prefix / "log" / "rb.log"
    deadline = time.time() + 5
    while time.time() < deadline and log.read_text().count("\n") < 3:
        time.sleep(0.05)
    small, chunked, large = log.read_text().splitlines()
    assert small == "hello|-|5"
    # a chunked body's length is known once it was read
    assert chunked == "abc|-|3"
    # a body in a temporary file is not in memory
    body, name, length = large.split("|")
    assert body == "-" and length == "5000"
    assert name.startswith(str(prefix / "client_body_temp") + "/")


def test_a_module_body_filter_stays_one_stage_after_a_reload(server, prefix,
                                                             test_modules):
    """The chain starts from the core's save filter at each load, so a
    loaded module that wraps it is in it once, not wrapped around itself."""
    srv = start_http(server, prefix, """
        server {
            listen LISTEN;
            location /pid { test_return "$test_pid"; }
            location /drop { test_stream_body drop; }
        }""", main="load_module %s;\nload_module %s;" % (
        test_modules["hlv_test_return_module"],
        test_modules["hlv_test_stream_body_module"]))

    def post():
        with connect(srv.port) as s:
            s.sendall(b"POST /drop HTTP/1.1\r\nHost: x\r\nContent-Length: 1000"
                      b"\r\nConnection: close\r\n\r\n" + b"b" * 1000)
            return Reader(s).response().body

    def pid():
        with connect(srv.port) as s:
            s.sendall(b"GET /pid HTTP/1.0\r\n\r\n")
            return Reader(s).response().body

    assert post() == b"dropped 1000\n"
    old = pid()
    os.kill(srv.master_pid(), signal.SIGHUP)
    deadline = time.time() + 10
    while pid() == old:
        assert time.time() < deadline, "no new worker after the reload"
        time.sleep(0.1)
    assert post() == b"dropped 1000\n"
