"""HTTPS end to end: server names, ALPN, protocols and ciphers, session
resumption by id and by tickets, client certificates, plain HTTP on a TLS
port, rejected and interrupted handshakes, early data and the $ssl_*
variables, against python's ssl, openssl s_client, curl and testssl."""

import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import time
import urllib.parse

import pytest

from halvo_test import free_port, wait_for, wait_log
from halvo_test.tls import Pki, context, handshake_fails, request, s_client
from halvo_test.web import (Reader, connect, make_site, page, raw_response,
                            start_http)

TLS12 = ssl.TLSVersion.TLSv1_2
TLS13 = ssl.TLSVersion.TLSv1_3


@pytest.fixture(scope="module")
def pki():
    p = Pki()
    yield p
    p.remove()


@pytest.fixture(autouse=True)
def openssl_conf(monkeypatch, pki):
    """The server and openssl's tools read the tests' own configuration."""
    monkeypatch.setenv("OPENSSL_CONF", pki.path("openssl.cnf"))


def wait_for_log(srv, text):
    return wait_log(srv, re.escape(text))


def start(server, prefix, test_modules, body, **kw):
    return start_http(server, prefix, body,
                      main="load_module %s;\n%s" % (
                          test_modules["hlv_test_return_module"],
                          kw.pop("main", "")),
                      **kw)


def test_server_names_choose_the_server_and_its_certificate(
        server, prefix, test_modules, pki):
    """The ClientHello's name picks certificate and server; Host may move
    on to another server unless that one checks client certificates."""
    srv = start(server, prefix, test_modules, """
        server { listen LISTEN ssl; server_name a.test;
                 %s
                 location / { test_return "a|$ssl_server_name"; } }
        server { listen LISTEN ssl; server_name b.test;
                 %s ssl_password_file %s;
                 location / { test_return "b|$ssl_server_name"; } }
        server { listen LISTEN ssl; server_name c.test;
                 %s ssl_verify_client optional;
                 ssl_client_certificate %s;
                 location / { test_return "c|$ssl_client_verify"; } }
        """ % (pki.pair("a.test"), pki.pair("b.test", "b.test.enc.key"),
               pki.path("passwords"), pki.pair("c.test"),
               pki.path("ca.crt")))
    ctx = context(pki)

    cases = [
        # sni, host: certificate, status, body
        ("a.test", "a.test", "a.test", 200, "a|a.test"),
        ("b.test", "b.test", "b.test", 200, "b|b.test"),
        ("B.Test", "b.test", "b.test", 200, "b|B.Test"),
        (None, "b.test", "a.test", 200, "b|"),
        ("unknown.test", "b.test", "a.test", 200, "b|unknown.test"),
        ("b.test", "a.test", "b.test", 200, "a|b.test"),
        ("a.test", "nowhere.test", "a.test", 200, "a|a.test"),
        ("c.test", "c.test", "c.test", 200, "c|NONE"),
        # a verifying server reached past its own handshake
        ("a.test", "c.test", "a.test", 421, None),
        (None, "c.test", "a.test", 421, None),
        # and a verifying handshake may go on to a server that is not
        ("c.test", "a.test", "c.test", 200, "a|c.test"),
        ("c.test", "nowhere.test", "c.test", 200, "a|c.test"),
    ]
    for sni, host, cert, status, body in cases:
        ex = request(srv.port, ctx, sni=sni, host=host)
        assert (ex.subject(), ex.status) == (cert, status), (sni, host)
        if body is not None:
            assert ex.body == body, (sni, host)

    assert ("client attempted to request the server name different from "
            "the one that was negotiated") in srv.log_text()

    # the name's server asks for a certificate that the default one does not
    with_cert = context(pki, "client")
    assert request(srv.port, with_cert, sni="c.test",
                   host="c.test").body == "c|SUCCESS"
    assert request(srv.port, with_cert, sni="a.test",
                   host="a.test").body == "a|a.test"


def test_a_server_name_that_is_no_host_name_is_not_given(
        server, prefix, test_modules, pki):
    """$ssl_server_name goes into header and log lines: a name with a
    space or an empty label is not given, in the response nor the log."""
    srv = start(server, prefix, test_modules, """
        log_format sni '[$ssl_server_name]';
        server { listen LISTEN ssl; %s
                 access_log log/sni.log sni;
                 location / { test_return "[$ssl_server_name]"; } }
        """ % pki.pair("a.test"))

    cases = [("a.test", "a.test"), ("a b.test", ""), ("a..test", ""),
             ("a.test..", ""), (" a.test", "")]
    for sni, given in cases:
        r = s_client(srv.port, "-servername", sni,
                     data=b"GET / HTTP/1.0\r\nHost: a.test\r\n\r\n")
        assert b"HTTP/1.1 200 OK" in r.stdout, sni
        assert b"\r\n\r\n[%s]" % given.encode() in r.stdout, sni

    log = prefix / "log" / "sni.log"
    logged = wait_for(lambda: log.read_text().splitlines(),
                      ok=lambda v: len(v) == len(cases))
    # not found, as the log writes it
    assert logged == ["[%s]" % (given or "-") for _, given in cases]


def test_redirects_over_tls_say_https(server, prefix, test_modules, pki):
    """The scheme of an absolute Location is the connection's."""
    make_site(prefix, {"dir/index.html": b"i\n"})
    srv = start(server, prefix, test_modules, """
        server { listen LISTEN ssl; server_name a.test; %s
                 root %s/html; }
        """ % (pki.pair("a.test"), prefix))

    ex = request(srv.port, context(pki), sni="a.test", path="/dir")
    assert ex.status == 301
    assert ex.response.header("Location") == \
        "https://a.test:%d/dir/" % srv.port


def test_files_and_keep_alive_over_tls(server, prefix, test_modules, pki):
    """Files larger than the TLS buffer arrive whole, to curl and on one
    kept-alive connection with pipelined requests."""
    big = bytes(range(256)) * 4099
    make_site(prefix, {"big": big, "small": b"small\n"})
    srv = start(server, prefix, test_modules, """
        sendfile on;
        server { listen LISTEN ssl; server_name a.test; %s
                 root %s/html; }
        """ % (pki.pair("a.test"), prefix))

    out = prefix / "got"
    r = subprocess.run(["curl", "-sS", "--cacert", pki.path("ca.crt"),
                        "--resolve", "a.test:%d:127.0.0.1" % srv.port,
                        "-o", str(out), "-o", str(out) + "2",
                        "-w", "%{http_code} %{num_connects}\n",
                        "https://a.test:%d/big" % srv.port,
                        "https://a.test:%d/small" % srv.port],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["200", "1", "200", "0"]
    assert out.read_bytes() == big
    assert (prefix / "got2").read_bytes() == b"small\n"

    raw = (b"GET /small HTTP/1.1\r\nHost: a.test\r\n\r\n"
           b"GET /big HTTP/1.1\r\nHost: a.test\r\n\r\n"
           b"HEAD /big HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n")
    with connect(srv.port) as s:
        with context(pki).wrap_socket(s, server_hostname="a.test") as ss:
            ss.sendall(raw)
            rd = Reader(ss)
            got = [rd.response(), rd.response(), rd.response(head=True)]
            assert [g.body for g in got] == [b"small\n", big, b""]
            assert got[2].header("Content-Length") == str(len(big))
            assert rd.at_eof()

    # closing with a request still unread: a lingering close behind TLS
    with connect(srv.port) as s:
        with context(pki).wrap_socket(s, server_hostname="a.test") as ss:
            ss.sendall(b"GET /small HTTP/1.1\r\nHost: a.test\r\n"
                       b"Connection: close\r\n\r\n"
                       b"GET /big HTTP/1.1\r\nHost: a.test\r\n\r\n")
            rd = Reader(ss)
            assert rd.response().body == b"small\n"
            assert rd.at_eof()


def test_plain_http_on_a_tls_port(server, prefix, test_modules, pki):
    """Both on a listen ... ssl address and in a server with ssl on."""
    old = free_port()
    srv = start(server, prefix, test_modules, """
        server { listen LISTEN ssl; server_name a.test; %s
                 location / { test_return "never"; } }
        server { listen 127.0.0.1:%d; ssl on; %s
                 location / { test_return "tls"; } }
        """ % (pki.pair("a.test"), old, pki.pair("a.test")))

    for port in (srv.port, old):
        data = raw_response(port, b"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n")
        head, body = data.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n")
        assert b"\r\nConnection: close" in head
        assert body == page(None,
                            "The plain HTTP request was sent to HTTPS port")
    assert wait_for_log(srv, "client sent plain HTTP request to HTTPS port")
    assert request(old, context(pki)).body == "tls"


def test_client_certificates(server, prefix, test_modules, pki):
    """on, optional and optional_no_ca, with a good certificate, a
    stranger's self-signed one and none."""
    ports = {m: free_port() for m in ("on", "optional", "no_ca", "no_file")}
    modes = {"on": "on", "optional": "optional", "no_ca": "optional_no_ca",
             "no_file": "optional_no_ca"}
    servers = ""
    for name, mode in modes.items():
        ca = ("" if name == "no_file"
              else "ssl_client_certificate %s;" % pki.path("ca.crt"))
        servers += """
        server { listen 127.0.0.1:%d ssl; %s ssl_verify_client %s; %s
                 location / {
                     test_return "$ssl_client_verify|$ssl_client_s_dn"; } }
        """ % (ports[name], pki.pair("a.test"), mode, ca)
    srv = start(server, prefix, test_modules, servers, port=ports["on"])

    no_cert = page(None, "No required SSL certificate was sent")
    bad_cert = page(None, "The SSL certificate error")
    cases = [
        ("on", None, 400, no_cert),
        ("on", "client", 200, "SUCCESS|CN=client,O=Test"),
        ("on", "stranger", 400, bad_cert),
        ("optional", None, 200, "NONE|"),
        ("optional", "client", 200, "SUCCESS|CN=client,O=Test"),
        ("optional", "stranger", 400, bad_cert),
        ("no_ca", "stranger", 200, "FAILED:self-signed certificate|"
                                   "CN=stranger"),
        # the client sends its CA along, which nothing here trusts
        ("no_file", "client", 200, "FAILED:self-signed certificate in "
                                   "certificate chain|CN=client,O=Test"),
    ]
    for name, cert, status, body in cases:
        ex = request(ports[name], context(pki, cert), sni="a.test")
        want = body.decode() if isinstance(body, bytes) else body
        assert (ex.status, ex.body) == (status, want), (name, cert)

    log = srv.log_text()
    assert "client sent no required SSL certificate" in log
    assert ("client SSL certificate verify error: (18:self-signed "
            "certificate)") in log


def test_a_revoked_client_certificate(server, prefix, test_modules, pki):
    srv = start(server, prefix, test_modules, """
        server { listen LISTEN ssl; %s ssl_verify_client on;
                 ssl_client_certificate %s; ssl_crl %s;
                 location / { test_return "$ssl_client_verify"; } }
        """ % (pki.pair("a.test"), pki.path("ca.crt"), pki.path("ca.crl")))

    assert request(srv.port, context(pki, "client")).body == "SUCCESS"
    ex = request(srv.port, context(pki, "revoked"))
    assert ex.status == 400
    assert ex.body == page(None, "The SSL certificate error").decode()
    assert ("client SSL certificate verify error: (23:certificate revoked)"
            in srv.log_text())


def test_a_session_that_failed_verification_is_not_resumed(
        server, prefix, test_modules, pki):
    srv = start(server, prefix, test_modules, """
        server { listen LISTEN ssl; %s ssl_verify_client optional;
                 ssl_client_certificate %s;
                 ssl_session_cache shared:S:1m; ssl_session_tickets off;
                 location / { test_return "$ssl_session_reused"; } }
        """ % (pki.pair("a.test"), pki.path("ca.crt")))
    good = context(pki, "client", version=TLS12)
    first = request(srv.port, good)
    again = request(srv.port, good, session=first.session)
    assert (again.reused, again.status, again.body) == (True, 200, "r")

    # resumed, the failed check would be met again; it is a full handshake
    bad = context(pki, "stranger", version=TLS12)
    first = request(srv.port, bad)
    assert first.status == 400
    after = request(srv.port, bad, session=first.session)
    assert (after.reused, after.status) == (False, 400)


VARIABLES = ["ssl_protocol", "ssl_cipher", "ssl_ciphers", "ssl_curve",
             "ssl_curves", "ssl_session_id", "ssl_session_reused",
             "ssl_early_data", "ssl_server_name", "ssl_alpn_protocol",
             "ssl_client_cert", "ssl_client_raw_cert",
             "ssl_client_escaped_cert", "ssl_client_s_dn", "ssl_client_i_dn",
             "ssl_client_s_dn_legacy", "ssl_client_i_dn_legacy",
             "ssl_client_serial", "ssl_client_fingerprint",
             "ssl_client_verify", "ssl_client_v_start", "ssl_client_v_end",
             "ssl_client_v_remain"]


def test_every_ssl_variable(server, prefix, test_modules, pki):
    plain = free_port()
    locations = "".join('location = /%s { test_return "$%s"; }\n' % (v, v)
                        for v in VARIABLES)
    # the access log sees the same values, escaped for JSON
    fmt = "{%s}" % ",".join('"%s":"$%s"' % (v, v) for v in VARIABLES)
    srv = start(server, prefix, test_modules, """
        log_format vars escape=json '%s';
        server { listen LISTEN ssl; %s ssl_verify_client optional;
                 ssl_client_certificate %s;
                 # a ticket would take the place of the session id
                 ssl_session_tickets off;
                 access_log log/vars.log vars;
                 %s }
        server { listen 127.0.0.1:%d;
                 location / { test_return "%s"; } }
        """ % (fmt, pki.pair("a.test"), pki.path("ca.crt"), locations, plain,
               "|".join("$" + v for v in VARIABLES)))

    raw = "".join("GET /%s HTTP/1.1\r\nHost: a.test\r\n\r\n" % v
                  for v in VARIABLES[:-1])
    raw += ("GET /%s HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"
            % VARIABLES[-1])
    ctx = context(pki, "client", alpn=["http/1.1"])
    # the seconds the server's clock can have read while it answered
    before = int(time.time())
    with connect(srv.port) as s:
        with ctx.wrap_socket(s, server_hostname="a.test") as ss:
            ss.sendall(raw.encode())
            rd = Reader(ss)
            got = {v: rd.response().body.decode() for v in VARIABLES}
            cipher = ss.cipher()[0]
    after = int(time.time())

    pem = open(pki.path("client.crt")).read()
    serial = pki.x509("client.crt", "-serial").split("=", 1)[1]
    sha1 = pki.x509("client.crt", "-fingerprint", "-sha1").split("=", 1)[1]
    start_ = pki.x509("client.crt", "-startdate").split("=", 1)[1]
    end = pki.x509("client.crt", "-enddate").split("=", 1)[1]

    assert got["ssl_protocol"] == "TLSv1.2"
    assert got["ssl_cipher"] == cipher
    assert cipher in got["ssl_ciphers"].split(":")
    assert got["ssl_curve"] == ""
    assert "X25519" in got["ssl_curves"].split(":")
    assert re.fullmatch(r"[0-9a-f]{64}", got["ssl_session_id"])
    assert got["ssl_session_reused"] == "."
    assert got["ssl_early_data"] == ""
    assert got["ssl_server_name"] == "a.test"
    assert got["ssl_alpn_protocol"] == "http/1.1"
    assert got["ssl_client_raw_cert"] == pem
    assert got["ssl_client_cert"] == pem[:-1].replace("\n", "\n\t")
    assert urllib.parse.unquote(got["ssl_client_escaped_cert"]) == pem
    assert re.fullmatch(r"[A-Za-z0-9%._~-]+", got["ssl_client_escaped_cert"])
    assert got["ssl_client_s_dn"] == "CN=client,O=Test"
    assert got["ssl_client_i_dn"] == "CN=Test CA"
    assert got["ssl_client_s_dn_legacy"] == "/O=Test/CN=client"
    assert got["ssl_client_i_dn_legacy"] == "/CN=Test CA"
    assert got["ssl_client_serial"] == serial
    assert got["ssl_client_fingerprint"] == sha1.replace(":", "").lower()
    assert got["ssl_client_verify"] == "SUCCESS"
    assert got["ssl_client_v_start"] == start_
    assert got["ssl_client_v_end"] == end
    # made for 3 days: 3 whole days remain in the second it was made, 2
    # after that; which one the server saw depends on when it answered
    left = ssl.cert_time_to_seconds(end)
    assert int(got["ssl_client_v_remain"]) in {
        (left - now) // 86400 for now in range(before, after + 1)}
    assert got["ssl_client_v_remain"] in ("2", "3")

    log = prefix / "log" / "vars.log"
    logged = wait_for(lambda: log.read_text().splitlines(),
                      ok=lambda v: len(v) == len(VARIABLES))
    assert all(json.loads(line) == got for line in logged)

    # none of them is found on a plain connection
    with connect(plain) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        assert Reader(s).response().body == b"|" * (len(VARIABLES) - 1)


def test_alpn(server, prefix, test_modules, pki):
    """h2 is not offered on an address without http2."""
    srv = start(server, prefix, test_modules, """
        server { listen LISTEN ssl; %s
                 location / { test_return "[$ssl_alpn_protocol]"; } }
        """ % pki.pair("a.test"))

    for offered, chosen in ((None, ""), (["http/1.1"], "http/1.1"),
                            (["h2", "http/1.1"], "http/1.1"),
                            (["http/1.0", "http/1.1"], "http/1.1"),
                            (["spdy/3", "http/1.0"], "http/1.0")):
        ex = request(srv.port, context(pki, alpn=offered))
        assert ex.body == "[%s]" % chosen, offered

    err = handshake_fails(srv.port, context(pki, alpn=["h2"]))
    assert err and "NO_APPLICATION_PROTOCOL" in err.upper().replace(" ", "_")


def test_protocols_and_ciphers(server, prefix, test_modules, pki):
    names = ("default", "v13", "v11", "server_order", "client_order")
    ports = {n: free_port() for n in names}
    two = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305"
    settings = {
        "default": "",
        "v13": "ssl_protocols TLSv1.3;",
        "v11": "ssl_protocols TLSv1.1; ssl_ciphers DEFAULT:@SECLEVEL=0;",
        "server_order": "ssl_ciphers %s; ssl_prefer_server_ciphers on;" % two,
        "client_order": "ssl_ciphers %s;" % two,
    }
    body = "".join("""
        server { listen 127.0.0.1:%d ssl; %s %s
                 location / { test_return "$ssl_protocol $ssl_cipher"; } }
        """ % (ports[n], pki.pair("a.test"), settings[n]) for n in names)
    srv = start(server, prefix, test_modules, body, port=ports["default"])

    chacha_first = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"
    cases = [
        ("default", None, None, "TLSv1.2"),
        ("default", TLS13, None, None),
        ("v13", None, None, "TLSv1.3"),
        ("v13", TLS12, None, None),
        ("v11", ssl.TLSVersion.TLSv1_1, "DEFAULT:@SECLEVEL=0", "TLSv1.1"),
        ("v11", TLS12, None, None),
        ("server_order", TLS12, chacha_first,
         "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"),
        ("client_order", TLS12, chacha_first,
         "TLSv1.2 ECDHE-ECDSA-CHACHA20-POLY1305"),
        ("server_order", TLS12, "ECDHE-ECDSA-AES256-GCM-SHA384", None),
    ]
    for name, version, ciphers, want in cases:
        ctx = context(pki, version=version, ciphers=ciphers)
        if want is None:
            assert handshake_fails(ports[name], ctx), (name, version, ciphers)
            continue
        body = request(ports[name], ctx).body
        assert body == want or body.split()[0] == want, (name, body)


def test_sessions_resume_by_id_across_workers(server, prefix, test_modules,
                                             pki):
    """The shared cache serves every worker; without a cache an id is
    offered but never resumed."""
    none = free_port()
    srv = start(server, prefix, test_modules, """
        ssl_session_tickets off;
        server { listen LISTEN ssl reuseport; %s
                 ssl_session_cache shared:S:1m;
                 location / { test_return "$test_pid|$ssl_session_reused"; } }
        server { listen 127.0.0.1:%d ssl; %s
                 location / { test_return "$ssl_session_reused"; } }
        """ % (pki.pair("a.test"), none, pki.pair("a.test")), workers=2)
    ctx = context(pki, version=TLS12)

    first = request(srv.port, ctx)
    pid, reused = first.body.split("|")
    assert reused == "."
    pids = {pid}
    for _ in range(40):
        ex = request(srv.port, ctx, session=first.session)
        assert ex.reused, ex.body
        pid, reused = ex.body.split("|")
        assert reused == "r"
        pids.add(pid)
        if len(pids) == 2:
            break
    assert len(pids) == 2, "every connection went to one worker"

    first = request(none, ctx)
    assert first.session.id
    ex = request(none, ctx, session=first.session)
    assert (ex.reused, ex.body) == (False, ".")


def test_sessions_survive_a_reload(server, prefix, test_modules, pki):
    """A shared cache of the same name and size keeps its sessions."""
    srv = start(server, prefix, test_modules, """
        ssl_session_tickets off;
        server { listen LISTEN ssl; %s ssl_session_cache shared:S:1m;
                 location / { test_return "$test_pid|$ssl_session_reused"; } }
        """ % pki.pair("a.test"))
    ctx = context(pki, version=TLS12)

    first = request(srv.port, ctx)
    old_pid = first.body.split("|")[0]

    os.kill(srv.master_pid(), signal.SIGHUP)
    deadline = time.time() + 10
    while True:
        ex = request(srv.port, ctx, session=first.session)
        if ex.body.split("|")[0] != old_pid:
            break
        assert time.time() < deadline, "no new worker after the reload"
        time.sleep(0.1)
    assert (ex.reused, ex.body.split("|")[1]) == (True, "r")


def ticket_name(out):
    """The key name (the first 16 bytes) of the ticket s_client printed."""
    dump = out.split("TLS session ticket:", 1)[1]
    lines = re.findall(r"^\s*[0-9a-f]{4} - ((?:[0-9a-f]{2}[ -]){1,16})",
                       dump, re.M)
    return bytes.fromhex("".join(lines).replace("-", " "))[:16]


def test_tickets_with_rotated_key_files(server, prefix, test_modules, pki):
    """Tickets are issued under the first key, accepted under the others
    and then reissued under the first, and ignored under unknown ones."""
    port = free_port()
    names = {k: open(pki.path(k), "rb").read()[:16]
             for k in ("k48a", "k48b", "k80")}
    sess = str(prefix / "sess")

    def run(keys, *args):
        srv = start(server, prefix, test_modules, """
            server { listen LISTEN ssl; %s %s
                     location / { test_return "$ssl_session_reused"; } }
            """ % (pki.pair("a.test"),
                   "".join("ssl_session_ticket_key %s;" % pki.path(k)
                           for k in keys)), port=port)
        r = s_client(port, "-tls1_2", "-servername", "a.test", *args,
                     data=b"GET / HTTP/1.1\r\nHost: a.test\r\n"
                          b"Connection: close\r\n\r\n")
        srv.stop()
        return r.stdout.decode()

    out = run(["k80"], "-sess_out", sess)
    assert "New, TLSv1.2" in out
    assert ticket_name(out) == names["k80"]

    # a new key in front: the old ticket is taken and replaced
    out = run(["k48a", "k80"], "-sess_in", sess)
    assert "Reused, TLSv1.2" in out
    assert ticket_name(out) == names["k48a"]

    # an unknown key name: a full handshake
    assert "New, TLSv1.2" in run(["k48b"], "-sess_in", sess)

    # taken under the first key, the ticket stays
    out = run(["k80"], "-sess_in", sess)
    assert "Reused, TLSv1.2" in out
    assert ticket_name(out) == names["k80"]


def test_reject_handshake(server, prefix, test_modules, pki):
    srv = start(server, prefix, test_modules, """
        server { listen LISTEN ssl default_server; ssl_reject_handshake on; }
        server { listen LISTEN ssl; server_name a.test; %s
                 location / { test_return "a"; } }
        """ % pki.pair("a.test"))
    ctx = context(pki)

    for sni in (None, "x.test"):
        err = handshake_fails(srv.port, ctx, sni=sni)
        assert err and "UNRECOGNIZED_NAME" in err.upper().replace(" ", "_")
    assert request(srv.port, ctx, sni="a.test").body == "a"
    assert wait_for_log(srv, "handshake rejected")


def test_interrupted_handshakes_are_client_matters(server, prefix,
                                                   test_modules, pki):
    """Clients that go away or stall in the handshake are logged at info."""
    srv = start(server, prefix, test_modules, """
        client_header_timeout 1s;
        server { listen LISTEN ssl; %s location / { test_return "a"; } }
        """ % pki.pair("a.test"))

    # half a ClientHello, then gone
    with connect(srv.port) as s:
        s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        time.sleep(0.2)
    assert wait_for_log(srv, "[info]")
    assert wait_for_log(srv, "peer closed connection in SSL handshake")

    # nothing at all
    with connect(srv.port) as s:
        pass
    assert wait_for_log(srv, "client closed connection")

    # a ClientHello that stops halfway and stays
    with connect(srv.port) as s:
        s.sendall(b"\x16\x03\x01\x02\x00")
        s.settimeout(5)
        t = time.time()
        assert s.recv(100) == b""
        assert time.time() - t < 4
    assert wait_for_log(srv, "client timed out")

    assert request(srv.port, context(pki)).body == "a"
    lines = [l for l in srv.log_text().splitlines()
             if "handshake" in l or "timed out" in l]
    assert lines and all("[info]" in l for l in lines), lines


def tls_handshake(sock, ctx):
    """A client's handshake over sock through memory: the socket is left
    to the test for raw records after it."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(inc, out)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            sock.sendall(out.read())
            data = sock.recv(65536)
            assert data, "the server closed in the handshake"
            inc.write(data)
    sock.sendall(out.read())
    return tls


@pytest.mark.parametrize("version", [TLS12, TLS13], ids=["1.2", "1.3"])
def test_a_record_that_does_not_decrypt_is_the_clients_matter(
        server, prefix, test_modules, pki, version):
    """A client that sends garbage for a record writes no crit line."""
    srv = start(server, prefix, test_modules, """
        server { listen LISTEN ssl; ssl_protocols TLSv1.2 TLSv1.3; %s
                 location / { test_return "a"; } }
        """ % pki.pair("a.test"))

    for _ in range(3):
        with connect(srv.port) as s:
            tls_handshake(s, context(pki, version=version))
            s.sendall(b"\x17\x03\x03\x00\x40" + os.urandom(64))
            s.settimeout(5)
            try:
                while s.recv(65536):
                    pass
            except ConnectionResetError:
                pass

    assert wait_for_log(srv, "SSL_read() failed")
    lines = [l for l in srv.log_text().splitlines()
             if "SSL_read() failed" in l]
    assert len(lines) == 3, lines
    assert all("[info]" in l and "bad record mac" in l for l in lines), lines
    assert "[crit]" not in srv.log_text()
    # and the server goes on as before
    assert request(srv.port, context(pki)).body == "a"


def test_early_data(server, prefix, test_modules, pki):
    """A resumed TLS 1.3 client's first request is served from early
    data, and says so in $ssl_early_data."""
    req = prefix / "req"
    req.write_bytes(b"GET / HTTP/1.1\r\nHost: a.test\r\n"
                    b"Connection: close\r\n\r\n")
    sess = str(prefix / "sess")
    ports = {"on": free_port(), "off": free_port()}
    srv = start(server, prefix, test_modules, "".join("""
        server { listen 127.0.0.1:%d ssl; %s ssl_protocols TLSv1.3;
                 ssl_early_data %s;
                 location / {
                     test_return "[$ssl_early_data|$ssl_session_reused]"; } }
        """ % (ports[m], pki.pair("a.test"), m) for m in ports),
        port=ports["on"])

    def resumed(mode):
        first = s_client(ports[mode], "-servername", "a.test",
                         "-sess_out", sess, data=req.read_bytes())
        assert b"[|.]" in first.stdout
        # a rejected early request goes again after the handshake
        return s_client(ports[mode], "-servername", "a.test",
                        "-sess_in", sess, "-early_data", str(req),
                        data=req.read_bytes()).stdout

    out = resumed("off")
    assert b"Early data was accepted" not in out
    assert b"[|r]" in out, out

    # the variable tells whether the handshake was still going on when the
    # request was served; a quick client may finish it first
    for _ in range(20):
        out = resumed("on")
        assert b"Early data was accepted" in out, out
        assert b"[1|r]" in out or b"[|r]" in out, out
        if b"[1|r]" in out:
            break
    else:
        pytest.fail("no request was served before its handshake ended")


def test_certificates_named_by_the_server_name(server, prefix, test_modules,
                                               pki):
    """Files are chosen per handshake, and only by a name that is a host
    name."""
    srv = start(server, prefix, test_modules, """
        server { listen LISTEN ssl;
                 ssl_certificate %s/$ssl_server_name.crt;
                 ssl_certificate_key %s/$ssl_server_name.key;
                 location / { test_return "$ssl_server_name"; } }
        """ % (pki.dir, pki.dir))
    ctx = context(pki)

    for name in ("a.test", "b.test"):
        ex = request(srv.port, ctx, sni=name)
        assert (ex.subject(), ex.body) == (name, name)

    # without a name there is no file to read
    assert handshake_fails(srv.port, ctx)
    assert wait_for_log(srv, "cannot load certificate")

    # a name that would reach other files
    r = s_client(srv.port, "-servername", "../%s/a.test" % pki.dir.name)
    assert b"BEGIN CERTIFICATE" not in r.stdout
    assert wait_for_log(srv, "client sent invalid server name in SSL "
                             "handshake")


@pytest.mark.skipif(shutil.which("testssl") is None,
                    reason="testssl.sh is not installed")
def test_testssl_sees_the_configured_protocols_and_ciphers(
        server, prefix, test_modules, pki):
    srv = start(server, prefix, test_modules, """
        server { listen LISTEN ssl; %s
                 ssl_protocols TLSv1.1 TLSv1.2;
                 ssl_ciphers ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256:@SECLEVEL=0;
                 location / { test_return "a"; } }
        """ % pki.pair("a.test"))
    out = prefix / "testssl.json"
    subprocess.run(["testssl", "--quiet", "--color", "0", "--warnings", "off",
                    "--protocols", "--each-cipher", "--jsonfile-pretty",
                    str(out), "127.0.0.1:%d" % srv.port],
                   capture_output=True, timeout=240)
    scan = json.loads(out.read_text())["scanResult"][0]

    protocols = {p["id"]: p["finding"] for p in scan["protocols"]}
    offered = {k for k, v in protocols.items()
               if v.startswith("offered")}
    assert offered == {"TLS1_1", "TLS1_2"}, protocols
    ciphers = {c["id"] for c in scan["cipherTests"]}
    assert ciphers == {"cipher_xc009", "cipher_xc02b"}, ciphers
