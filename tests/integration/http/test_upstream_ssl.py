"""TLS to backends through the test protocol module (python, openssl
s_server and halvo itself as backends): the backend checked
by default (system store, a trusted CA file, the host name), SNI and its
settings, client certificates (fixed, per request, none), session reuse
(python's and openssl s_server's own reports) that never crosses a change
of client certificate, kept connections that never cross a change of
server name, a backend closing without close_notify, and a handshake that
times out."""

import time

import pytest

from halvo_test.scripted import Reply, Scripted
from halvo_test.server import free_port
from halvo_test.tls import Pki, TlsBackend
from halvo_test.wait import wait_for
from halvo_test.web import get, start_http


@pytest.fixture(scope="module")
def pki():
    p = Pki()
    yield p
    p.remove()


def start(server, prefix, test_modules, body, **places):
    return start_http(server, prefix, body, main="load_module %s;"
                      % test_modules["hlv_test_upstream_module"], **places)


def site(pki, backend, location, group="a.test", extra=""):
    return """
        upstream %s { server %s; %s }
        server {
            listen LISTEN;
            location / {
                %s
            }
        }
    """ % (group, backend.address, extra, location.replace(
        "CA", pki.path("ca.crt")).replace("PKI", str(pki.dir)))


TRUST = "test_ssl_trusted_certificate CA;"


@pytest.mark.parametrize("location,status,names,logged", [
    # the test CA is in no system store
    ("test_pass https://a.test;", 502, ["a.test"],
     "upstream SSL certificate verify error: ("),
    ("test_pass https://a.test; " + TRUST, 200, ["a.test"], None),
    # the name checked is the target's
    ("test_pass https://a.test; test_ssl_name b.test; " + TRUST, 200,
     ["b.test"], None),
    ("test_pass https://a.test; test_ssl_name c.test; " + TRUST, 502,
     ["c.test"], 'upstream SSL certificate does not match "c.test"'),
    # no SNI: the default certificate, still checked against the name
    ("test_pass https://a.test; test_ssl_server_name off; " + TRUST, 200,
     [None], None),
    ("test_pass https://a.test; test_ssl_server_name off; "
     "test_ssl_name b.test; " + TRUST, 502, [None],
     'does not match "b.test"'),
    # a port is cut off the name
    ("test_pass https://a.test; test_ssl_name b.test:8443; " + TRUST, 200,
     ["b.test"], None),
    ("test_pass https://a.test; test_ssl_verify off;", 200, ["a.test"],
     None),
])
def test_checks_and_names(server, prefix, test_modules, pki, location,
                          status, names, logged):
    with TlsBackend(pki) as b:
        srv = start(server, prefix, test_modules, site(pki, b, location))
        r = get(srv.port, "/")
        assert r.status == status
        # the backend's side of a refused handshake may finish after the 502
        wait_for(lambda: len(b.names) + b.failed >= len(names),
                 what="the backend's handshake")
        assert b.names == names
        if logged:
            assert logged in srv.log_text()
        if status == 200:
            assert r.body == b"ok"


def test_bare_ip_backend(server, prefix, test_modules, pki):
    # an IP literal is never sent as SNI; checked, a certificate with no
    # address entry does not match it; a self-signed backend needs verify
    # off
    with TlsBackend(pki) as b:
        srv = start(server, prefix, test_modules, """
            server {
                listen LISTEN;
                location /checked { test_pass https://B; %s }
                location /unchecked { test_pass https://B;
                                      test_ssl_verify off; }
            }
        """ % TRUST.replace("CA", pki.path("ca.crt")), B=b.address)
        assert get(srv.port, "/checked").status == 502
        assert 'does not match "127.0.0.1"' in srv.log_text()
        assert get(srv.port, "/unchecked").status == 200
        assert b.names == [None, None]


@pytest.mark.parametrize("where", ["/test", "/proxy"])
def test_ip_backend_matches_address_entries(server, prefix, test_modules,
                                            pki, where):
    """A backend given by IP address whose certificate holds that address
    passes the check with verification on."""
    with TlsBackend(pki, certs=("ip",), default="ip") as b:
        srv = start(server, prefix, test_modules, """
            server {
                listen LISTEN;
                location /test { test_pass https://B; %s }
                location /proxy { proxy_pass https://B/; proxy_%s }
            }
        """ % (TRUST.replace("CA", pki.path("ca.crt")),
               TRUST.replace("CA", pki.path("ca.crt"))[len("test_"):]),
                    B=b.address)
        r = get(srv.port, where)
        assert (r.status, r.body) == (200, b"ok")
        assert b.names == [None]
        assert "does not match" not in srv.log_text()


def test_no_trusted_certificate_is_accepted(server, prefix, test_modules,
                                            pki):
    # verify on without a CA file reads the system store instead of
    # refusing the configuration; a stranger's certificate still fails
    with TlsBackend(pki, certs=("stranger",), default="stranger") as b:
        srv = start(server, prefix, test_modules, site(
            pki, b, "test_pass https://a.test; test_ssl_verify on;"))
        assert get(srv.port, "/").status == 502
        assert "upstream SSL certificate verify error: (18:" \
            in srv.log_text()


CLIENT = ("test_ssl_certificate PKI/client.crt; "
          "test_ssl_certificate_key PKI/client.key;")
CLIENT_VARS = ("set $who %s; test_ssl_certificate PKI/$who.crt; "
               "test_ssl_certificate_key PKI/$who.key;")


@pytest.mark.parametrize("mode,location,status,client", [
    ("required", "", 502, None),
    ("required", CLIENT, 200, "client"),
    ("required", CLIENT_VARS % "client", 200, "client"),
    # a key under a password, read at load or kept for each connection
    ("required", "test_ssl_certificate PKI/b.test.crt; "
                 "test_ssl_certificate_key PKI/b.test.enc.key; "
                 "test_ssl_password_file PKI/passwords;", 200, "b.test"),
    ("required", "set $k enc.key; test_ssl_certificate PKI/b.test.crt; "
                 "test_ssl_certificate_key PKI/b.test.$k; "
                 "test_ssl_password_file PKI/passwords;", 200, "b.test"),
    # an empty name: no certificate at all
    ("optional", "set $who ''; test_ssl_certificate $who; "
                 "test_ssl_certificate_key PKI/client.key;", 200, None),
])
def test_client_certificates(server, prefix, test_modules, pki, mode,
                             location, status, client):
    with TlsBackend(pki, client_cert=mode) as b:
        srv = start(server, prefix, test_modules, site(
            pki, b, "test_pass https://a.test; %s %s" % (TRUST, location)))
        assert get(srv.port, "/").status == status
        if status == 200:
            assert b.clients == [client]
        else:
            assert b.failed == 1 or b.clients == []


def test_session_reuse(server, prefix, test_modules, pki):
    with TlsBackend(pki) as b:
        srv = start(server, prefix, test_modules, """
            upstream a.test { server B; }
            upstream other { server B; }
            server {
                listen LISTEN;
                test_ssl_trusted_certificate CA;
                location /on { test_pass https://a.test; }
                location /off { test_pass https://other;
                                test_ssl_name a.test;
                                test_ssl_session_reuse off; }
            }
        """, B=b.address, CA=pki.path("ca.crt"))
        for path in ("/on", "/on", "/on", "/off", "/off"):
            assert get(srv.port, path).status == 200
        assert b.reused == [False, True, True, False, False]


def test_session_follows_the_name(server, prefix, test_modules, pki):
    # one session kept per server: a request for another name makes its
    # own instead of resuming the last one's
    with TlsBackend(pki) as b:
        srv = start(server, prefix, test_modules, site(
            pki, b, "test_pass https://a.test; test_ssl_name $arg_n; "
            + TRUST))
        for name in ("a.test", "a.test", "b.test", "b.test", "a.test"):
            assert get(srv.port, "/?n=" + name).status == 200
        assert b.names == ["a.test", "a.test", "b.test", "b.test", "a.test"]
        assert b.reused == [False, True, False, True, False]


def test_session_shared_through_zone(server, prefix, test_modules, pki):
    # the zone keeps the session encoded: every worker resumes it
    with TlsBackend(pki) as b:
        srv = start_http(server, prefix, """
            upstream a.test { zone tls 64k; server B; }
            server {
                listen LISTEN;
                location / { test_pass https://a.test;
                             test_ssl_trusted_certificate CA; }
            }
        """, workers=3, main="load_module %s;"
            % test_modules["hlv_test_upstream_module"], B=b.address,
            CA=pki.path("ca.crt"))
        for _ in range(8):
            assert get(srv.port, "/").status == 200
        assert b.reused == [False] + [True] * 7


def test_session_not_reused_across_client_certificates(
        server, prefix, test_modules, pki):
    # a session made with the client certificate would let the request
    # without one pass as that client
    with TlsBackend(pki, client_cert="optional") as b:
        srv = start(server, prefix, test_modules, site(pki, b, """
            test_pass https://a.test; %s
            test_ssl_certificate $arg_c;
            test_ssl_certificate_key PKI/client.key;
        """ % TRUST))
        crt = pki.path("client.crt")
        for args in ("?c=" + crt, "?c=" + crt, "", ""):
            assert get(srv.port, "/" + args).status == 200
        assert b.clients == ["client", "client", None, None]
        assert b.reused == [False, True, False, True]


def test_s_server_reuse(server, prefix, test_modules, pki, backend):
    s = backend(["openssl", "s_server", "-accept", "127.0.0.1:{port}",
                 "-www", "-cert", pki.path("a.test.crt"),
                 "-key", pki.path("a.test.key"), "-no_tls1_3"], env=pki.env)
    srv = start(server, prefix, test_modules, """
        upstream a.test { server 127.0.0.1:PORT; }
        server {
            listen LISTEN;
            location / { test_pass https://a.test;
                         test_ssl_trusted_certificate CA; }
        }
    """, PORT=s.port, CA=pki.path("ca.crt"))
    first, second = get(srv.port, "/"), get(srv.port, "/")
    assert (first.status, second.status) == (200, 200)
    # s_server's page says how each handshake went
    assert b"\nNew, " in first.body
    assert b"\nReused, " in second.body


def test_halvo_as_backend(server, prefix, test_modules, pki):
    # halvo's own TLS server answers with what it saw of the handshake
    srv = start(server, prefix, test_modules, """
        upstream a.test { server 127.0.0.1:BACK; }
        server {
            listen 127.0.0.1:BACK ssl;
            ssl_certificate PKI/a.test.crt;
            ssl_certificate_key PKI/a.test.key;
            location / { return 200 "$ssl_server_name $ssl_session_reused"; }
        }
        server {
            listen LISTEN;
            location / { test_pass https://a.test;
                         test_ssl_trusted_certificate PKI/ca.crt; }
        }
    """, BACK=free_port(), PKI=str(pki.dir))
    assert [get(srv.port, "/").body for _ in range(3)] == \
        [b"a.test .", b"a.test r", b"a.test r"]


KEPT = b"HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n" \
       b"Content-Length: 0\r\n\r\n"


def test_kept_connections_follow_the_name(server, prefix, test_modules, pki):
    with TlsBackend(pki, reply=KEPT, keep=True) as b:
        srv = start(server, prefix, test_modules, """
            upstream a.test { server B; keepalive 4; }
            server {
                listen LISTEN;
                test_ssl_trusted_certificate CA;
                location /a { test_pass https://a.test; }
                location /b { test_pass https://a.test; test_ssl_name b.test; }
                location /c { test_pass https://a.test;
                              test_ssl_certificate $arg_c;
                              test_ssl_certificate_key PKI/client.key; }
            }
        """, B=b.address, CA=pki.path("ca.crt"), PKI=str(pki.dir))
        for path in ("/a", "/a", "/b", "/b", "/a"):
            assert get(srv.port, path).status == 204, (path, b.names, b.connections)
        assert b.names == ["a.test", "b.test"]

        # a certificate chosen per request: never kept
        for _ in range(2):
            assert get(srv.port, "/c?c=" + pki.path("client.crt")).status \
                == 204
        assert b.connections == 4


def test_close_without_close_notify(server, prefix, test_modules, pki):
    # a body read to the close: the missing close_notify is its end
    body = b"x" * 50000
    with TlsBackend(pki, reply=b"HTTP/1.0 200 OK\r\n\r\n" + body) as b:
        srv = start(server, prefix, test_modules, site(
            pki, b, "test_pass https://a.test; " + TRUST))
        r = get(srv.port, "/")
        assert (r.status, r.body) == (200, body)
        time.sleep(0.2)
        log = srv.log_text()
        assert "SSL_read" not in log and "unexpected eof" not in log


def test_handshake_timeout(server, prefix, test_modules, pki):
    # a backend that never answers the hello: the connect timeout ends it
    with Scripted([Reply(hold=True)]) as b:
        srv = start(server, prefix, test_modules, """
            server {
                listen LISTEN;
                location / { test_pass https://B; test_ssl_verify off;
                             test_connect_timeout 300ms; }
            }
        """, B=b.address)
        started = time.time()
        assert get(srv.port, "/").status == 504
        assert time.time() - started < 3
        assert "upstream timed out" in srv.log_text()
