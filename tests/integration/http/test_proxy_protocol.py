"""The PROXY protocol header on `proxy_protocol` listening addresses: crafted
headers from a raw socket, curl --haproxy-protocol and haproxy as a sender."""

import re
import shutil
import socket
import ssl
import struct
import subprocess
import time

import pytest

from halvo_test import H2Connection, free_port, wait_log, wait_log_file

SIG = b"\r\n\r\n\x00\r\nQUIT\n"
REQUEST = b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"


def v2(version_command, family_transport, body, declared=None):
    n = len(body) if declared is None else declared
    return SIG + bytes([version_command, family_transport]) \
        + struct.pack(">H", n) + body


def inet4_block(src="192.0.2.1", dst="192.0.2.2", sport=80, dport=443):
    return socket.inet_aton(src) + socket.inet_aton(dst) \
        + struct.pack(">HH", sport, dport)


def distinct_ports(n):
    ports = []
    while len(ports) < n:
        # a port just given back may be handed out again at once
        p = free_port()
        if p not in ports:
            ports.append(p)
    return ports


def start(server, prefix, listens, http=""):
    """halvo over one document with the given listen lines (their %(port)s
    names filled in from free ports), returned with those ports set."""
    (prefix / "html").mkdir()
    (prefix / "html" / "index.html").write_text("hello\n")
    names = re.findall(r"%\((\w+)\)d", listens)
    ports = dict(zip(names, distinct_ports(len(names))))
    tls = ""
    if " ssl" in listens:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", str(prefix / "srv.key"),
                        "-out", str(prefix / "srv.crt"),
                        "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        tls = ("ssl_certificate %(p)s/srv.crt;\n"
               "        ssl_certificate_key %(p)s/srv.key;")
    s = server(("""
daemon off;
master_process off;
error_log %(p)s/log/error.log info;
pid %(p)s/log/halvo.pid;
events { worker_connections 64; }
http {
    client_header_timeout 2s;
    """ + http + """
    server {
        """ + listens + """
        """ + tls + """
        root %(p)s/html;
    }
}
""") % dict(ports, p=prefix))
    s.start(wait_for=("127.0.0.1", ports[names[0]]))
    for name, port in ports.items():
        setattr(s, name, port)
    return s


@pytest.fixture
def served(server, prefix):
    """halvo with a plain and a PROXY protocol address over one document."""
    return start(server, prefix, """listen 127.0.0.1:%(plain)d;
        listen 127.0.0.1:%(proxied)d proxy_protocol;""", http="""
    log_format pp '$proxy_protocol_addr $proxy_protocol_port '
                  '$proxy_protocol_server_addr $proxy_protocol_server_port '
                  '$remote_addr';
    access_log %(p)s/log/pp.log pp;""")


def exchange(port, *parts, pause=0.0):
    """Sends the parts (pausing between them), returns all that came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        for i, part in enumerate(parts):
            if i and pause:
                time.sleep(pause)
            c.sendall(part)
        data = b""
        while True:
            try:
                chunk = c.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        return data


@pytest.mark.parametrize("header", [
    b"PROXY TCP4 192.0.2.1 192.0.2.2 80 443\r\n",
    b"PROXY TCP6 2001:db8::1 2001:db8::2 65535 0\r\n",
    b"PROXY UNKNOWN anything at all\r\n",
    v2(0x21, 0x11, inet4_block()),
    # extensions after the address block are skipped
    v2(0x21, 0x11, inet4_block() + b"\x01\x00\x02h2\x04\x00\x00"),
    v2(0x21, 0x21, bytes(range(32)) + struct.pack(">HH", 1, 2)),
    # LOCAL, family 3 (Unix-domain) and a datagram transport: no addresses
    v2(0x20, 0x00, b""),
    v2(0x21, 0x31, b"/a".ljust(108, b"\0") + b"/b".ljust(108, b"\0")),
    v2(0x21, 0x12, inet4_block()),
], ids=["v1-tcp4", "v1-tcp6", "v1-unknown", "v2-inet", "v2-tlvs", "v2-inet6",
        "v2-local", "v2-unix", "v2-dgram"])
def test_header_then_request_in_one_segment(served, header):
    reply = exchange(served.proxied, header + REQUEST)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply
    assert reply.endswith(b"\r\n\r\nhello\n")


@pytest.mark.parametrize("header, logged", [
    (b"PROXY TCP4 192.0.2.1 192.0.2.2 80 443\r\n",
     "192.0.2.1 80 192.0.2.2 443"),
    (b"PROXY TCP6 2001:db8::1 2001:db8::2 65535 0\r\n",
     # a port of 0 is empty; "-" would mean no header
     "2001:db8::1 65535 2001:db8::2 "),
    (v2(0x21, 0x11, inet4_block("198.51.100.7", "203.0.113.9", 1234, 8443)
        + b"\x04\x00\x00"),
     "198.51.100.7 1234 203.0.113.9 8443"),
    (v2(0x21, 0x21, socket.inet_pton(socket.AF_INET6, "2001:db8::7")
        + socket.inet_pton(socket.AF_INET6, "::1") + struct.pack(">HH", 1, 2)),
     "2001:db8::7 1 ::1 2"),
    (b"PROXY UNKNOWN whatever\r\n", "- - - -"),
    (v2(0x20, 0x00, b""), "- - - -"),
], ids=["v1-tcp4", "v1-tcp6", "v2-inet", "v2-inet6", "v1-unknown", "v2-local"])
def test_announced_addresses_in_the_access_log(served, prefix, header, logged):
    reply = exchange(served.proxied, header + REQUEST)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply
    log = prefix / "log" / "pp.log"
    # the connection's own peer stays what it is
    wait_log_file(log, "^" + re.escape(logged + " 127.0.0.1") + "$")

    # a plain address has announced nothing
    assert exchange(served.plain, REQUEST).startswith(b"HTTP/1.1 200 OK")
    wait_log_file(log, "^- - - - 127.0.0.1$")


def test_header_alone_waits_for_the_request(served):
    header = b"PROXY TCP4 192.0.2.1 192.0.2.2 80 443\r\n"
    reply = exchange(served.proxied, header, REQUEST, pause=0.3)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply


@pytest.mark.parametrize("data, message", [
    (b"PROXY TCP4 192.0.2.1 192.0.2.2 80 65536\r\n" + REQUEST,
     'broken header: "PROXY TCP4 192.0.2.1 192.0.2.2 80 65536\\x0d\\x0aGET'),
    (b"PROXY TCP4 192.0.2.1 192.0.2.2 80\r\n" + REQUEST, "broken header: "),
    (b"PROXY TCP4 192.0.2.1 192.0.2.g 80 443\r\n" + REQUEST,
     "broken header: "),
    # a plain request where a header must come first
    (REQUEST, 'broken header: "GET / HTTP/1.0\\x0d\\x0aHost: localhost'),
    # the client's escape sequences reach the log as text
    (b"\x1b[31mPROXY\x1b[0m\r\n", 'broken header: "\\x1b[31mPROXY\\x1b[0m'),
    (v2(0x21, 0x11, inet4_block(), declared=200), "header is too large"),
    (v2(0x11, 0x11, inet4_block()), "unknown PROXY protocol version: 1"),
], ids=["port-65536", "missing-port", "bad-address", "no-header",
        "escapes", "v2-too-large", "v2-version-1"])
def test_refused_headers_close_the_connection(served, data, message):
    reply = exchange(served.proxied, data)
    assert reply == b""
    wait_log(served, re.escape(message))
    line = [l for l in served.log_text().splitlines() if message in l][0]
    assert "[error]" in line
    assert "while reading PROXY protocol, client: 127.0.0.1" in line
    assert "\x1b" not in served.log_text()


def test_plain_address_takes_no_header(served):
    assert exchange(served.plain, REQUEST).startswith(b"HTTP/1.1 200 OK")
    header = b"PROXY TCP4 192.0.2.1 192.0.2.2 80 443\r\n"
    assert exchange(served.plain, header + REQUEST).startswith(
        b"HTTP/1.1 400 Bad Request")


def test_keepalive_reads_the_header_once(served):
    header = b"PROXY TCP4 192.0.2.1 192.0.2.2 80 443\r\n"
    one = REQUEST.replace(b"HTTP/1.0", b"HTTP/1.1")
    last = one.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
    reply = exchange(served.proxied, header + one, one + last, pause=0.2)
    assert reply.count(b"HTTP/1.1 200 OK") == 3, reply


def test_curl_haproxy_protocol(served):
    out = subprocess.run(["curl", "-sS", "-i", "--haproxy-protocol",
                          "http://127.0.0.1:%d/" % served.proxied],
                         capture_output=True, text=True, timeout=10)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("HTTP/1.1 200 OK"), out.stdout
    assert out.stdout.endswith("hello\n")


@pytest.mark.skipif(shutil.which("haproxy") is None, reason="no haproxy")
@pytest.mark.parametrize("send", [
    "send-proxy", "send-proxy-v2", "send-proxy-v2-ssl",
    # extensions of every kind after the addresses
    "send-proxy-v2-ssl-cn proxy-v2-options authority,unique-id,crc32c",
])
def test_haproxy_sender(served, prefix, send):
    front = free_port()
    conf = prefix / ("haproxy-%d.cfg" % front)
    conf.write_text("""
global
    log stderr format raw local0 err
defaults
    mode tcp
    timeout connect 2s
    timeout client 5s
    timeout server 5s
frontend f
    bind 127.0.0.1:%d
    unique-id-format %%{+X}o\\ %%ci:%%cp
    default_backend b
backend b
    server halvo 127.0.0.1:%d %s
""" % (front, served.proxied, send))
    hap = subprocess.Popen(["haproxy", "-db", "-f", str(conf)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", front), 0.2).close()
                break
            except OSError:
                if time.time() > deadline or hap.poll() is not None:
                    raise AssertionError(hap.stderr.read().decode())
                time.sleep(0.05)
        for _ in range(3):
            reply = exchange(front, REQUEST)
            assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), (reply, served.log_text())
    finally:
        hap.terminate()
        hap.wait(5)
    assert "broken header" not in served.log_text()


@pytest.fixture
def served_tls(server, prefix):
    """halvo with a TLS address that expects a PROXY header first."""
    return start(server, prefix,
                 "listen 127.0.0.1:%(port)d ssl proxy_protocol;")


def tls_exchange(port, header, together):
    """The header, then a TLS client whose first flight goes in the same
    segment (held back by TCP_CORK) or after a pause; returns the reply."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        if together:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        c.sendall(header)
        if not together:
            time.sleep(0.3)
        try:
            # the kernel lets a corked segment go after 200 ms at most
            with ctx.wrap_socket(c, server_hostname="localhost") as t:
                t.sendall(REQUEST)
                reply = b""
                while True:
                    chunk = t.recv(65536)
                    if not chunk:
                        return reply
                    reply += chunk
        except (ssl.SSLError, ConnectionResetError, OSError):
            return b""


@pytest.mark.parametrize("together", [True, False],
                         ids=["with-client-hello", "header-alone"])
@pytest.mark.parametrize("header", [
    b"PROXY TCP4 192.0.2.1 192.0.2.2 80 443\r\n",
    v2(0x21, 0x11, inet4_block() + b"\x01\x00\x02h2"),
], ids=["v1", "v2"])
def test_tls_address_reads_the_header_first(served_tls, header, together):
    reply = tls_exchange(served_tls.port, header, together)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), (reply, served_tls.log_text())
    assert reply.endswith(b"\r\n\r\nhello\n")


def test_tls_address_refuses_a_broken_header(served_tls):
    assert tls_exchange(served_tls.port, b"PROXY TCP4 192.0.2.1 x\r\n",
                        True) == b""
    wait_log(served_tls, re.escape('broken header: "PROXY TCP4 192.0.2.1 x'
                                   '\\x0d\\x0a'))


@pytest.fixture
def served_h2(server, prefix):
    """halvo with clear-text and TLS HTTP/2 addresses that expect a PROXY
    header first."""
    return start(server, prefix, """listen 127.0.0.1:%(clear)d http2 proxy_protocol;
        listen 127.0.0.1:%(tls)d ssl http2 proxy_protocol;""", http="""
    log_format pp '$proxy_protocol_addr $proxy_protocol_port $http2';
    access_log %(p)s/log/pp.log pp;""")


@pytest.mark.parametrize("tls", [False, True], ids=["h2c", "h2-tls"])
@pytest.mark.parametrize("header", [
    b"PROXY TCP4 192.0.2.1 192.0.2.2 80 443\r\n",
    v2(0x21, 0x11, inet4_block()),
], ids=["v1", "v2"])
def test_http2_address_reads_the_header_first(served_h2, prefix, header, tls):
    port = served_h2.tls if tls else served_h2.clear
    with H2Connection(port, tls=tls, preamble=header) as c:
        r = c.request(scheme="https" if tls else "http")
    assert (r.status, r.body) == (200, b"hello\n"), served_h2.log_text()
    wait_log_file(prefix / "log" / "pp.log",
                  re.escape("192.0.2.1 80 " + ("h2" if tls else "h2c")))


def test_http2_address_refuses_a_broken_header(served_h2):
    data = exchange(served_h2.clear, b"PROXY TCP4 192.0.2.1 x\r\n"
                    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
    # the server's SETTINGS go first; then GOAWAY with PROTOCOL_ERROR
    assert b"\x00\x00\x08\x07\x00\x00\x00\x00\x00" in data
    assert data.endswith(b"\x00\x00\x00\x01")
    wait_log(served_h2, re.escape('broken header: "PROXY TCP4 192.0.2.1 x'))
