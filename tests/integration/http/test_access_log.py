"""The access log as the oracle: formats over many variables driven by curl
with crafted headers, the escaping modes, buffered and gzip-compressed
logs, syslog to a real datagram socket, reopening on USR1, conditional
targets, names with variables, and the -t refusals of the directives."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from halvo_test import free_port, run
from halvo_test.web import exchange, make_site, start_http


def curl(port, path, *args):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                        *args, "http://127.0.0.1:%d%s" % (port, path)],
                       capture_output=True, text=True, timeout=10)
    return int(r.stdout or 0)


def lines(path, timeout=5, count=1):
    """The log's lines once it holds at least count of them."""
    deadline = time.time() + timeout
    while True:
        text = path.read_text(errors="replace") if path.exists() else ""
        found = text.splitlines()
        if len(found) >= count or time.time() > deadline:
            return found
        time.sleep(0.05)


@pytest.fixture
def site(prefix):
    make_site(prefix, {"a.txt": b"file a\n", "dir/index.html": b"index\n"})
    return prefix


def test_format_over_many_variables(server, site):
    srv = start_http(server, site, r"""
        log_format all '$remote_addr|$request|$status|$body_bytes_sent|'
                       '$bytes_sent|$http_user_agent|$http_x_custom_header|'
                       '$cookie_b|$arg_a|$arg_none|$uri|$args|$is_args|'
                       '$request_method|$server_protocol|$host|$server_name|'
                       '$server_port|$sent_http_content_type|'
                       '$sent_http_content_length|$request_length|$pipe|'
                       '$connection_requests|$scheme|$request_uri|'
                       '${status}x$halvo_version';
        server {
            listen LISTEN;
            server_name main.test;
            root html;
            access_log log/all.log all;
        }""")
    port = srv.port
    assert curl(port, "/a.txt?a=5&b=6", "-A", "agent/1",
                "-H", "X-Custom-Header: one", "-H", "x-custom-HEADER: two",
                "-b", "a=1; b=2", "-H", "Host: main.test") == 200
    assert curl(port, "/missing") == 404
    log = lines(site / "log" / "all.log", count=2)
    assert len(log) == 2
    f = log[0].split("|")
    assert f[0] == "127.0.0.1"
    assert f[1] == "GET /a.txt?a=5&b=6 HTTP/1.1"
    assert f[2:4] == ["200", "7"]
    assert int(f[4]) > 7                       # header included
    assert f[5:12] == ["agent/1", "one, two", "2", "5", "-", "/a.txt",
                       "a=5&b=6"]
    assert f[12:20] == ["?", "GET", "HTTP/1.1", "main.test", "main.test",
                        str(port), "text/plain", "7"]
    assert int(f[20]) > len("GET /a.txt?a=5&b=6 HTTP/1.1\r\n")
    assert f[21:] == [".", "1", "http", "/a.txt?a=5&b=6", "200x1.23.1"]
    g = log[1].split("|")
    assert g[1:3] == ["GET /missing HTTP/1.1", "404"]
    # no arguments: $args is missing, $is_args empty
    assert (g[11], g[12]) == ("-", "")


def test_pipelined_and_keepalive_requests(server, site):
    srv = start_http(server, site, """
        log_format p '$request $pipe $connection_requests';
        server { listen LISTEN; root html; access_log log/p.log p; }""")
    req = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
    exchange(srv.port, req + req, count=2)
    assert lines(site / "log" / "p.log", count=2) == [
        "GET /a.txt HTTP/1.1 . 1", "GET /a.txt HTTP/1.1 p 2"]


def test_sent_connection_variables_say_what_was_sent(server, site):
    srv = start_http(server, site, """
        log_format c '$request_uri $sent_http_connection $sent_http_keep_alive';
        server { listen LISTEN; root html; access_log log/c.log c;
                 keepalive_timeout 30s 25s;
                 location /nohdr/ { keepalive_timeout 30s 0s; } }""")
    rs = exchange(srv.port, b"GET /a.txt?1 HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /nohdr/?2 HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /a.txt?3 HTTP/1.1\r\nHost: x\r\n"
                  b"Connection: close\r\n\r\n", count=3)
    sent = [(r.header("Connection"), r.header("Keep-Alive")) for r in rs]
    assert sent == [("keep-alive", "timeout=25"), ("keep-alive", None),
                    ("close", None)]
    exchange(srv.port, b"GET /a.txt?4 HTTP/1.0\r\n\r\n")
    assert lines(site / "log" / "c.log", count=4) == [
        "/a.txt?1 keep-alive timeout=25", "/nohdr/?2 keep-alive -",
        "/a.txt?3 close -", "/a.txt?4 close -"]


@pytest.mark.parametrize("escape,expected", [
    ("", r'a\x22b\x5Cc\x09d\xC3\xA9|-|'),
    ("escape=default", r'a\x22b\x5Cc\x09d\xC3\xA9|-|'),
    ("escape=json", 'a\\"b\\\\c\\td\u00e9||'),
    ("escape=none", 'a"b\\c\td\u00e9||'),
])
def test_escaping_modes(server, site, escape, expected):
    srv = start_http(server, site, """
        log_format e %s '$http_user_agent|$http_x_none|';
        server { listen LISTEN; root html; access_log log/e.log e; }"""
                     % escape)
    raw = ("GET /a.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: a\"b\\c\td\u00e9\r\n"
           "Connection: close\r\n\r\n").encode()
    exchange(srv.port, raw)
    lines(site / "log" / "e.log")
    got = (site / "log" / "e.log").read_bytes().decode("utf-8")
    assert got == expected + "\n"


def test_combined_is_the_default_format(server, site):
    srv = start_http(server, site, """
        server { listen LISTEN; root html; access_log log/c.log; }""")
    curl(srv.port, "/a.txt", "-A", "ua", "-e", "http://ref/", "-u", "bob:pw")
    line = lines(site / "log" / "c.log")[0]
    assert re.fullmatch(r'127\.0\.0\.1 - bob \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d '
                        r'[+-]\d{4}\] "GET /a\.txt HTTP/1\.1" 200 7 '
                        r'"http://ref/" "ua"', line), line


def test_buffered_log_is_flushed_by_its_timer(server, site):
    srv = start_http(server, site, """
        server {
            listen LISTEN; root html;
            access_log log/b.log combined buffer=32k flush=1s;
        }""")
    path = site / "log" / "b.log"
    start = time.time()
    curl(srv.port, "/a.txt")
    curl(srv.port, "/a.txt")
    # held in the worker's buffer first, written as one batch later
    assert path.read_bytes() == b""
    got = lines(path, timeout=4, count=2)
    assert len(got) == 2
    assert time.time() - start < 3.5


def test_line_longer_than_the_buffer_is_written_at_once(server, site):
    srv = start_http(server, site, """
        log_format ua '$http_user_agent';
        server {
            listen LISTEN; root html;
            access_log log/b.log ua buffer=1k flush=1m;
        }""")
    curl(srv.port, "/a.txt", "-A", "s")
    curl(srv.port, "/a.txt", "-A", "L" * 2000)
    # the short line was written first to make room, then the long one
    assert lines(site / "log" / "b.log", count=2) == ["s", "L" * 2000]


def test_gzip_log_is_read_back_with_zcat(server, site):
    srv = start_http(server, site, """
        log_format u '$uri';
        server {
            listen LISTEN; root html;
            access_log log/z.log.gz u gzip=9 flush=1s;
        }""")
    for i in range(3):
        curl(srv.port, "/a.txt?%d" % i)
    path = site / "log" / "z.log.gz"
    deadline = time.time() + 4
    while time.time() < deadline and path.stat().st_size == 0:
        time.sleep(0.05)
    assert path.read_bytes()[:2] == b"\x1f\x8b"
    # a second batch is a second member of the same file
    curl(srv.port, "/dir/")
    deadline = time.time() + 4
    while time.time() < deadline:
        out = subprocess.run(["zcat", str(path)], capture_output=True)
        if out.stdout.count(b"\n") == 4:
            break
        time.sleep(0.1)
    assert out.returncode == 0
    assert out.stdout == b"/a.txt\n/a.txt\n/a.txt\n/dir/index.html\n"


def test_usr1_flushes_and_reopens(server, site):
    srv = start_http(server, site, """
        log_format u '$uri';
        server {
            listen LISTEN; root html;
            access_log log/r.log u buffer=64k;
        }""")
    path = site / "log" / "r.log"
    curl(srv.port, "/a.txt")
    os.rename(path, site / "log" / "r.log.1")
    os.kill(srv.master_pid(), signal.SIGUSR1)
    # the buffered line went to the old file before it was reopened
    assert lines(site / "log" / "r.log.1") == ["/a.txt"]
    deadline = time.time() + 5
    while not path.exists() and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    curl(srv.port, "/dir/")
    os.kill(srv.master_pid(), signal.SIGUSR1)
    assert lines(path) == ["/dir/index.html"]


def test_syslog_target(server, site):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(5)
    port = udp.getsockname()[1]
    try:
        srv = start_http(server, site, """
            log_format u '$request $status';
            server {
                listen LISTEN; root html;
                access_log syslog:server=127.0.0.1:%d,tag=web u;
                access_log syslog:server=127.0.0.1:%d,facility=user,severity=error,nohostname u;
            }""" % (port, port))
        curl(srv.port, "/a.txt")
        first = udp.recv(4096).decode()
        second = udp.recv(4096).decode()
    finally:
        udp.close()
    assert re.fullmatch(r"<190>\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ web: "
                        r"GET /a\.txt HTTP/1\.1 200", first), first
    assert re.fullmatch(r"<11>\w{3} [ \d]\d \d\d:\d\d:\d\d halvo: "
                        r"GET /a\.txt HTTP/1\.1 200", second), second


def test_if_skips_only_its_target(server, site):
    srv = start_http(server, site, """
        log_format u '$request_uri';
        server {
            listen LISTEN; root html;
            access_log log/all.log u;
            access_log log/some.log u if=$arg_log;
        }""")
    for q in ("log=1", "log=0", "log=", "x=1", "log=00"):
        curl(srv.port, "/a.txt?" + q)
    assert lines(site / "log" / "all.log", count=5) == [
        "/a.txt?log=1", "/a.txt?log=0", "/a.txt?log=", "/a.txt?x=1",
        "/a.txt?log=00"]
    assert lines(site / "log" / "some.log", count=2) == [
        "/a.txt?log=1", "/a.txt?log=00"]


def test_names_with_variables(server, site):
    # the worker opens these files itself, as its own user
    (site / "vlog").mkdir()
    os.chmod(site / "vlog", 0o777)
    srv = start_http(server, site, """
        log_format u '$uri';
        server {
            listen LISTEN; root html;
            access_log vlog/by-$arg_n.log u;
            open_log_file_cache off;
            location /gone/ { root nowhere; access_log vlog/by-$arg_n.log u; }
        }""", allowed=[r"testing .* existence failed"])
    curl(srv.port, "/a.txt?n=a")
    curl(srv.port, "/dir/?n=a")
    curl(srv.port, "/a.txt?n=b")
    assert lines(site / "vlog" / "by-a.log", count=2) == ["/a.txt",
                                                         "/dir/index.html"]
    assert lines(site / "vlog" / "by-b.log") == ["/a.txt"]
    # request data may not lead the name out of its directory
    curl(srv.port, "/a.txt?n=/../../escaped")
    assert not (site / "escaped.log").exists()
    assert not (site.parent / "escaped.log").exists()
    assert "holds \"/../\" or a NUL byte" in srv.log_text()
    # a root that does not exist logs nothing
    curl(srv.port, "/gone/x?n=c")
    time.sleep(0.3)
    assert not (site / "vlog" / "by-c.log").exists()
    assert "testing" in srv.log_text()


def check(prefix, http):
    conf = prefix / "halvo.conf"
    conf.write_text("pid log/halvo.pid;\nevents { }\nhttp {\n" + http
                    + "\nserver { listen 127.0.0.1:%d; }\n}\n" % free_port())
    return run("-p", str(prefix) + "/", "-e", str(prefix / "log" / "e.log"),
               "-c", str(conf), "-t")


@pytest.mark.parametrize("http,error", [
    ("access_log log/a.log combined buffer=8k;\n"
     "access_log log/a.log combined buffer=16k;",
     'access_log "log/a.log" already defined with conflicting parameters'),
    ("access_log log/a.log unknown;", 'unknown log format "unknown"'),
    ("access_log log/a.log combined flush=1s;",
     'no buffer is defined for access_log "log/a.log"'),
    ("access_log log/$uri.log combined buffer=1k;",
     "buffered logs cannot have variables in name"),
    ("access_log syslog:server=127.0.0.1 combined buffer=1k;",
     "logs to syslog cannot be buffered"),
    ("access_log log/a.log combined buffer=0;", 'invalid buffer size "0"'),
    ("access_log log/a.log combined gzip=10;",
     'invalid compression level "10"'),
    ("access_log log/a.log combined bogus;", 'invalid parameter "bogus"'),
    ("access_log off combined;", 'invalid parameter "combined"'),
    ("log_format a x;\nlog_format a y;", 'duplicate "log_format" name "a"'),
    ("log_format a escape=xml x;", 'unknown log format escaping "xml"'),
    ("log_format a '${uri';", 'the closing bracket in "uri" variable is missing'),
    ("log_format a 'x $';", 'invalid parameter "$"'),
    ("log_format a '$no_such_thing';", 'unknown "no_such_thing" variable'),
    ("open_log_file_cache inactive=1s;",
     '"open_log_file_cache" must have "max" parameter'),
    ("open_log_file_cache max=1 foo=2;",
     'invalid "open_log_file_cache" parameter "foo=2"'),
    ("open_log_file_cache max=1; open_log_file_cache off;",
     '"open_log_file_cache" directive is duplicate'),
])
def test_refused_configurations(prefix, http, error):
    r = check(prefix, http)
    assert r.returncode == 1
    assert error in r.stderr, r.stderr


def test_format_names_differ_in_case_first_wins(server, site):
    srv = start_http(server, site, """
        log_format Up 'first $uri';
        log_format up 'second $uri';
        server { listen LISTEN; root html; access_log log/u.log UP; }""")
    curl(srv.port, "/a.txt")
    assert lines(site / "log" / "u.log") == ["first /a.txt"]


@pytest.mark.parametrize("params", ["", "buffer=1k", "gzip flush=1s"])
def test_full_disk_is_reported_once(server, site, params):
    srv = start_http(server, site, """
        server { listen LISTEN; root html; access_log /dev/full combined %s; }
        """ % params, allowed=[r'write\(\) to "/dev/full" failed'])
    # a line larger than the buffer is written at once, and fails
    for _ in range(3):
        curl(srv.port, "/a.txt", "-A", "x" * 2000)
    deadline = time.time() + 4
    while time.time() < deadline and "failed" not in srv.log_text():
        time.sleep(0.05)
    failed = [l for l in srv.log_text().splitlines()
              if 'write() to "/dev/full" failed (28: ' in l]
    assert len(failed) == 1, srv.log_text()


def test_paths_of_the_request(server, site):
    srv = start_http(server, site, """
        log_format p '$document_root|$realpath_root|$request_filename';
        server {
            listen LISTEN;
            root html;
            location /a.txt { root html/../html; access_log log/p.log p; }
        }""")
    curl(srv.port, "/a.txt")
    root = str(site) + "/html/../html"
    assert lines(site / "log" / "p.log") == [
        "%s|%s|%s/a.txt" % (root, os.path.realpath(site / "html"), root)]


def test_buffered_lines_are_written_when_the_worker_exits(server, site):
    srv = start_http(server, site, """
        log_format u '$uri';
        server { listen LISTEN; root html; access_log log/q.log u buffer=64k; }
        """)
    curl(srv.port, "/a.txt")
    assert (site / "log" / "q.log").read_bytes() == b""
    srv.stop(signal.SIGQUIT)
    assert (site / "log" / "q.log").read_text() == "/a.txt\n"


def test_connection_and_time_variables(server, site):
    srv = start_http(server, site, """
        log_format t escape=none '$server_addr|$remote_port|$tcpinfo_rtt|$tcpinfo_snd_cwnd|'
                     '$connection|$connection_time|$request_time|$msec|'
                     '$time_iso8601|$time_local|$pid|$binary_remote_addr';
        server { listen LISTEN; root html; access_log log/t.log t; }
        """)
    before = time.time()
    curl(srv.port, "/a.txt")
    lines(site / "log" / "t.log")
    # read as bytes: the binary address is written raw
    f = (site / "log" / "t.log").read_bytes().decode("latin-1")[:-1].split("|")
    assert f[0] == "127.0.0.1"
    assert 0 < int(f[1]) < 65536
    assert f[2].isdigit() and int(f[3]) > 0
    assert f[4].isdigit()
    assert re.fullmatch(r"\d+\.\d{3}", f[5]) and float(f[5]) < 5
    assert re.fullmatch(r"\d+\.\d{3}", f[6]) and float(f[6]) < 5
    assert abs(float(f[7]) - before) < 5
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", f[8])
    assert re.fullmatch(r"\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}", f[9])
    assert int(f[10]) in [int(p) for p in os.popen(
        "pgrep -P %d" % srv.master_pid()).read().split()]
    assert f[11] == "\x7f\x00\x00\x01"
