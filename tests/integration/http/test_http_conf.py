"""halvo -t over HTTP configurations: the http block, servers, locations,
listen and server_name, and the core directives."""

import os
import re
import socket
import subprocess
import time

import pytest

from halvo_test import run, free_port


def check(prefix, http, extra=""):
    """Writes a configuration whose http block holds `http` and runs -t."""
    conf = prefix / "halvo.conf"
    conf.write_text("daemon off;\npid log/halvo.pid;\nevents { }\n"
                    + extra + "http {\n" + http + "}\n")
    r = run("-p", str(prefix) + "/", "-e", str(prefix / "log" / "error.log"),
            "-c", str(conf), "-t")
    return r, conf


# the http block starts on line 4, so its first inner line is 5; checks
# made after the block is read name its closing line


def cacheline():
    try:
        with open("/sys/devices/system/cpu/cpu0/cache/index0/"
                  "coherency_line_size") as f:
            return int(f.read()) or 64
    except (OSError, ValueError):
        return 64


CACHELINE = cacheline()


def srv(body, port=None):
    return "server {\n  listen 127.0.0.1:%d;\n%s}\n" % (port or 18000, body)


BAD = [
    # pool sizes and header buffers
    ("connection_pool_size 100;\n", 5,
     "the pool size must be no less than 112"),
    ("request_pool_size 120;\n", 5,
     "the pool size must be a multiple of 16"),
    ("large_client_header_buffers 4 256;\n" + srv(""), 9,
     'the "large_client_header_buffers" size must be equal to or greater '
     'than "connection_pool_size"'),
    # the http block itself
    (srv("") + "}\nhttp {\n", 9, '"http" directive is duplicate'),
    # listen
    (srv("  listen 127.0.0.1:18000;\n"), 7,
     "a duplicate listen 127.0.0.1:18000"),
    (srv("  listen 127.0.0.1:18001 default_server;\n")
     + srv("  listen 127.0.0.1:18001 default_server;\n"), 11,
     "a duplicate default server for 127.0.0.1:18001"),
    (srv("  listen 127.0.0.1:18001 backlog=10;\n")
     + srv("  listen 127.0.0.1:18001 rcvbuf=8k;\n"), 11,
     "duplicate listen options for 127.0.0.1:18001"),
    (srv("  listen 127.0.0.1:18001 backlog=0;\n"), 7,
     'invalid backlog "backlog=0"'),
    (srv("  listen 127.0.0.1:18001 fastopen=x;\n"), 7,
     'invalid fastopen "fastopen=x"'),
    (srv("  listen 127.0.0.1:18001 rcvbuf=x;\n"), 7,
     'invalid rcvbuf "rcvbuf=x"'),
    (srv("  listen 127.0.0.1:18001 sndbuf=99999999999;\n"), 7,
     'invalid sndbuf "sndbuf=99999999999"'),
    (srv("  listen [::1]:18001 ipv6only=of;\n"), 7,
     'invalid ipv6only flags "of"'),
    (srv("  listen 127.0.0.1:18001 so_keepalive=::;\n"), 7,
     'invalid so_keepalive value: "::"'),
    (srv("  listen 127.0.0.1:18001 so_keepalive=1x:2:3;\n"), 7,
     'invalid so_keepalive value: "1x:2:3"'),
    (srv("  listen 127.0.0.1:18001 bogus;\n"), 7,
     'invalid parameter "bogus"'),
    (srv("  listen 127.0.0.1:70000;\n"), 7,
     'invalid port in "127.0.0.1:70000" of the "listen" directive'),
    # server_name
    (srv("  server_name *example.com;\n"), 7,
     'server name "*example.com" is invalid'),
    (srv("  server_name .;\n"), 7, 'server name "." is invalid'),
    (srv("  server_name ~;\n"), 7, 'empty regex in server name "~"'),
    (srv("  server_name ~^(a;\n"), 7,
     'pcre_compile() failed: missing ) in "^(a"'),
    (srv("") + srv("  server_name a.*.example;\n"), 0,
     'invalid server name or wildcard "a.*.example" on 127.0.0.1:18000'),
    # locations
    (srv("  location == /a { }\n"), 7, 'invalid location modifier "=="'),
    (srv("  location = /a { location /a/b { } }\n"), 7,
     'location "/a/b" cannot be inside the exact location "/a"'),
    (srv("  location @n { location /a { } }\n"), 7,
     'location "/a" cannot be inside the named location "@n"'),
    (srv("  location /a { location @n { } }\n"), 7,
     'named location "@n" can be on the server level only'),
    (srv("  location /a { location /b { } }\n"), 7,
     'location "/b" is outside location "/a"'),
    (srv("  location /a/ { }\n  location /a/ { }\n"), 0,
     'duplicate location "/a/" in {conf}:8'),
    (srv("  location = /a { }\n  location = /a { }\n"), 0,
     'duplicate location "/a" in {conf}:8'),
    (srv("  location /" + "x" * 300 + " { }\n"), 0,
     'location "/' + "x" * 300 + '" extends the enclosing location\'s '
     'name by more than 255 bytes in {conf}:7'),
    # limit_except
    (srv("  location / { limit_except GET { } limit_except POST { } }\n"), 7,
     '"limit_except" directive is duplicate'),
    (srv("  location / { limit_except GET TRACE { } }\n"), 7,
     'invalid method "TRACE"'),
    # error_page
    (srv("  error_page 499 /x;\n"), 7, 'invalid value "499"'),
    (srv("  error_page 600 /x;\n"), 7,
     'value "600" must be between 300 and 599'),
    (srv("  error_page 299 /x;\n"), 7,
     'value "299" must be between 300 and 599'),
    (srv("  error_page 404 =x /x;\n"), 7, 'invalid value "=x"'),
    (srv("  error_page abc /x;\n"), 7, 'invalid value "abc"'),
    (srv("  error_page =200 /x;\n"), 7, 'invalid value "=200"'),
    # types
    ("types { include a b; }\n", 5,
     'invalid number of arguments in "include" directive'),
    # hashes that do not fit their sizes, which are whole cache lines
    ("types { text/a " + "a" * 80 + "; }\n" + srv(""), 0,
     "could not build types_hash, you should increase "
     "types_hash_bucket_size: %d" % CACHELINE),
    (srv("  server_name " + "a" * 80 + ".example;\n") + srv(""), 0,
     "could not build server_names_hash, you should increase "
     "server_names_hash_bucket_size: %d" % CACHELINE),
    # root and alias
    (srv("  location /a { root /x; alias /y; }\n"), 7,
     '"alias" directive is duplicate, "root" directive was specified '
     'earlier'),
    (srv("  location /a { root /x; root /y; }\n"), 7,
     '"root" directive is duplicate'),
    (srv("  location @a { alias /y; }\n"), 7,
     'the "alias" directive cannot be used inside the named location'),
    (srv("  root /x$document_root;\n"), 7,
     'the $document_root variable cannot be used in the "root" directive'),
    (srv("  location /a { alias ${realpath_root}/x; }\n"), 7,
     'the $realpath_root variable cannot be used in the "alias" directive'),
    (srv("  root /x${y;\n"), 7,
     'the closing bracket in "y" variable is missing'),
    (srv("  root /x$;\n"), 7, "invalid variable name"),
    # found missing after the block is read, reported at the line of use
    (srv("  root /x$nothing_defines_this;\n"), 7,
     'unknown "nothing_defines_this" variable'),
    # the other handlers
    ("aio on;\n", 5, '"aio" directive "aio on" is unsupported on this '
     'platform'),
    ("aio threads=pool;\n", 5, '"aio" directive "aio threads" is '
     'unsupported on this platform'),
    ("aio maybe;\n", 5, '"aio" directive invalid value'),
    ("directio x;\n", 5, '"directio" directive invalid value'),
    ("keepalive_timeout 10s x;\n", 5,
     '"keepalive_timeout" directive invalid value'),
    ("keepalive_timeout 10s;\nkeepalive_timeout 10s;\n", 6,
     '"keepalive_timeout" directive is duplicate'),
    ("open_file_cache inactive=10s;\n", 5,
     '"open_file_cache" must have the "max" parameter'),
    ("open_file_cache max=0;\n", 5,
     'invalid "open_file_cache" parameter "max=0"'),
    ("disable_symlinks off from=/x;\n", 5,
     '"from=" cannot be used with "off" parameter'),
    ("disable_symlinks on off;\n", 5, 'duplicate parameters "on off"'),
    ("disable_symlinks from=/x;\n", 5,
     '"disable_symlinks" must have "off", "on" or "if_not_owner" '
     'parameter'),
    ("gzip_disable (;\n", 5,
     'pcre_compile() failed: missing ) in "("'),
    ("limit_rate 1x;\n", 5, '"limit_rate" directive invalid value'),
    # a body buffer with no room would leave the reader spinning
    ("client_body_buffer_size 0;\n", 5,
     "value must be equal to or greater than 1"),
    # and a header buffer with none would close every connection unanswered
    ("client_header_buffer_size 0;\n", 5,
     "value must be equal to or greater than 1"),
    # posix_memalign() takes powers of two of a pointer's size and more
    ("directio_alignment 0;\n", 5,
     '"directio_alignment" must be a power of two no less than 8'),
    ("directio_alignment 4;\n", 5,
     '"directio_alignment" must be a power of two no less than 8'),
    ("directio_alignment 1000;\n", 5,
     '"directio_alignment" must be a power of two no less than 8'),
    ("resolver 127.0.0.1 valid=x;\n", 5, 'invalid parameter: valid=x'),
    (srv("  location / { internal; internal; }\n"), 7,
     '"internal" directive is duplicate'),
]


@pytest.mark.parametrize("http, line, message", BAD)
def test_refused(prefix, http, line, message):
    r, conf = check(prefix, http)
    assert r.returncode == 1, r.stderr
    out = r.stderr.splitlines()
    assert out[-1] == "halvo: configuration file %s test failed" % conf
    if message is None:
        return
    message = message.replace("{conf}", str(conf))
    if line:
        message += " in %s:%d" % (conf, line)
    assert "halvo: [emerg] " + message in out, r.stderr


@pytest.mark.parametrize("http, line, directive", [
    (srv("  location / { limit_req zone=nozone; }\n"), 7, "limit_req"),
    (srv("  limit_conn nozone 1;\n"), 7, "limit_conn"),
    (srv("  location / { proxy_cache nozone;\n"
         "    proxy_pass http://127.0.0.1:1; }\n"), 7, "proxy_cache"),
    ("upstream u { zone nozone; server 127.0.0.1:1; }\n", 5, "zone"),
])
def test_a_zone_named_but_never_declared(prefix, http, line, directive):
    # the directive that named it and where, not a zone of size zero
    # found after "syntax is ok"
    r, conf = check(prefix, http)
    assert r.returncode == 1, r.stderr
    assert r.stderr.splitlines() == [
        'halvo: [emerg] "%s" zone "nozone" is unknown in %s:%d'
        % (directive, conf, line),
        "halvo: configuration file %s test failed" % conf,
    ]


def test_a_zone_named_before_its_declaration_loads(prefix):
    r, conf = check(prefix, srv("  limit_req zone=z;\n  limit_conn c 1;\n")
                    + "limit_req_zone $uri zone=z:64k rate=1r/s;\n"
                    "limit_conn_zone $uri zone=c:64k;\n")
    assert r.returncode == 0, r.stderr


GOOD = [
    # every core directive with a value it takes
    """variables_hash_max_size 2048;
variables_hash_bucket_size 128;
server_names_hash_max_size 1024;
server_names_hash_bucket_size 128;
connection_pool_size 512;
request_pool_size 8k;
client_header_timeout 30s;
client_header_buffer_size 2k;
large_client_header_buffers 8 16k;
ignore_invalid_headers off;
merge_slashes off;
underscores_in_headers on;
types_hash_max_size 2048;
types_hash_bucket_size 128;
types { text/html html htm; image/png png; }
default_type application/octet-stream;
root html;
client_max_body_size 10m;
client_body_buffer_size 16k;
client_body_timeout 10s;
client_body_temp_path body 1 2;
client_body_in_file_only clean;
client_body_in_single_buffer on;
sendfile on;
sendfile_max_chunk 1m;
subrequest_output_buffer_size 8k;
aio off;
aio_write off;
read_ahead 0;
directio 4m;
directio_alignment 4k;
tcp_nopush on;
tcp_nodelay off;
send_timeout 10s;
postpone_output 0;
limit_rate 100k;
limit_rate_after 1m;
keepalive_time 30m;
keepalive_timeout 75s 60s;
keepalive_requests 100;
keepalive_disable msie6 safari;
satisfy any;
auth_delay 1s;
lingering_close always;
lingering_time 10s;
lingering_timeout 1s;
reset_timedout_connection on;
absolute_redirect off;
server_name_in_redirect on;
port_in_redirect off;
msie_padding off;
msie_refresh on;
log_not_found off;
log_subrequest on;
recursive_error_pages on;
server_tokens build;
if_modified_since before;
max_ranges 1;
chunked_transfer_encoding off;
etag off;
error_page 404 =200 /empty;
error_page 497 /https;
error_page 500 502 = @fallback;
post_action /after;
error_log log/http.log warn;
open_file_cache max=100 inactive=10s;
open_file_cache_valid 30s;
open_file_cache_min_uses 2;
open_file_cache_errors on;
open_file_cache_events on;
resolver_timeout 5s;
gzip_vary on;
gzip_http_version 1.0;
gzip_proxied expired no-cache auth;
gzip_disable msie6 "MSIE [1-6]\\.";
disable_symlinks if_not_owner from=/srv;
server {
  listen 127.0.0.1:18000 default_server backlog=64 rcvbuf=64k sndbuf=64k
         deferred reuseport so_keepalive=30m:10:3 fastopen=10;
  server_name example.com *.example.com www.example.* .example.org
              ~^(?<sub>.+)\\.example\\.net$ "" $hostname;
  location / {
    limit_except GET { }
  }
  location = /exact { internal; }
  location ^~ /static/ { alias /srv/static/; }
  location ~* \\.(gif|jpg)$ { root /srv/img; }
  location ~ ^/u/(?<user>[a-z]+)/ { alias /home/$user/; }
  location @fallback { }
  location /nested/ {
    location /nested/deeper/ { }
    location ~ \\.x$ { }
  }
}
""",
    # send_lowat and accept filters only warn
    "send_lowat 1k;\n" + srv("  listen 127.0.0.1:18002 accept_filter=x;\n"),
]


@pytest.mark.parametrize("http", GOOD)
def test_accepted(prefix, http):
    r, conf = check(prefix, http)
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines()[-1] == \
        "halvo: configuration file %s test is successful" % conf


def test_warnings_do_not_stop_the_load(prefix):
    http = ("send_lowat 1k;\n"
            "types { text/a x; text/b x; }\n"
            + srv("  server_name a.example sus/picious;\n")
            + srv("  server_name a.example;\n")
            + srv("  listen 127.0.0.1:18003 accept_filter=dataready;\n"))
    r, conf = check(prefix, http)
    assert r.returncode == 0, r.stderr
    out = r.stderr.splitlines()
    for line in [
        "halvo: [warn] \"send_lowat\" is not supported, ignored in %s:5"
        % conf,
        "halvo: [warn] duplicate extension \"x\", content type: \"text/b\", "
        "previous content type: \"text/a\" in %s:6" % conf,
        "halvo: [warn] server name \"sus/picious\" has suspicious symbols "
        "in %s:9" % conf,
        "halvo: [warn] conflicting server name \"a.example\" on "
        "127.0.0.1:18000, ignored",
        "halvo: [emerg] accept filters \"accept_filter=dataready\" are not "
        "supported on this platform, ignored in %s:17" % conf,
    ]:
        assert line in out, r.stderr


def listening(pid):
    """The TCP listening sockets a process holds, as (addr, port, backlog)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", link)
        if m:
            inodes.add(m.group(1))
    out = subprocess.run(["ss", "-ltnHe"], capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.search(r"ino:(\d+)", line)
        if not m or m.group(1) not in inodes:
            continue
        f = line.split()
        addr, port = f[3].rsplit(":", 1)
        found.append((addr, int(port), int(f[2])))
    return sorted(found)


def start(server, http, ports):
    conf = ("daemon off;\npid log/halvo.pid;\nworker_processes 1;\n"
            "events { }\nhttp {\n" + http + "}\n")
    s = server(conf)
    s.start(wait_for=("127.0.0.1", ports[0]))
    return s


def test_one_socket_per_port_for_the_wildcard(server):
    p1, p2 = free_port(), free_port()
    http = ("server { listen %d; }\n"
            "server { listen 127.0.0.1:%d; }\n"
            "server { listen 127.0.0.1:%d backlog=77; }\n"
            "server { listen 127.0.0.2:%d; }\n") % (p1, p1, p2, p2)
    s = start(server, http, [p1, p2])
    # the wildcard socket serves 127.0.0.1 on p1; without a wildcard every
    # address of p2 has its own
    assert listening(s.master_pid()) == sorted([
        ("0.0.0.0", p1, 511), ("127.0.0.1", p2, 77), ("127.0.0.2", p2, 511)])


def test_ipv6_and_ipv4_wildcards_are_two_sockets(server):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    p = free_port()
    s = start(server, "server { listen %d; listen [::]:%d; }\n" % (p, p), [p])
    assert listening(s.master_pid()) == sorted([("0.0.0.0", p, 511),
                                                ("[::]", p, 511)])


def test_reuseport_clones_the_socket_per_worker(server, prefix):
    p = free_port()
    conf = ("daemon off;\npid log/halvo.pid;\nworker_processes 3;\n"
            "events { }\nhttp {\nserver { listen 127.0.0.1:%d reuseport; }\n"
            "}\n") % p
    s = server(conf)
    s.start(wait_for=("127.0.0.1", p))
    # the master holds one socket for each worker
    deadline = time.time() + 5
    while time.time() < deadline:
        socks = listening(s.master_pid())
        if len(socks) == 3:
            break
        time.sleep(0.1)
    assert socks == [("127.0.0.1", p, 511)] * 3


def test_unix_socket(server, prefix):
    p = free_port()
    path = prefix / "log" / "http.sock"
    s = start(server, "server { listen 127.0.0.1:%d; listen unix:%s; }\n"
              % (p, path), [p])
    assert path.is_socket()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.connect(str(path))
    s.stop()


def test_implicit_listen_is_port_80_as_root_8000_otherwise(prefix):
    r, conf = check(prefix, "server { }\nserver { listen 127.0.0.1:1; }\n")
    assert r.returncode == 0, r.stderr
    # two servers without names on the implicit address: no conflict line
    port = 80 if os.getuid() == 0 else 8000
    r, conf = check(prefix, "server { }\nserver { server_name a; }\n"
                    "server { server_name a; }\n")
    assert ("halvo: [warn] conflicting server name \"a\" on 0.0.0.0:%d, "
            "ignored" % port) in r.stderr.splitlines(), r.stderr
