"""OCSP on HTTPS servers: stapled responses seen by openssl s_client,
stapling files, and client certificates checked at "openssl ocsp" as the
responder, with and without the shared cache.  The CA is made with
"openssl ca" at test time; its certificates name the responder."""

import os
import re
import signal
import subprocess
import time

import pytest

from halvo_test import BINARY, TOP, free_port, run

CA_SCRIPT = os.path.join(TOP, "tests", "unit", "support", "ocsp_ca.sh")


def _serves_tls():
    """Whether HTTP addresses run TLS handshakes in this build yet."""
    out = subprocess.run(["nm", "-C", BINARY], capture_output=True, text=True)
    return "hlv_http_ssl_handshake" in out.stdout


needs_https = pytest.mark.skipif(
    not _serves_tls(), reason="HTTP addresses do not run TLS handshakes yet")


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    """The CA in a directory the worker user can read, and its port."""
    d = tmp_path_factory.mktemp("ocsp")
    os.chmod(d, 0o755)
    (d / "openssl.cnf").write_text("# empty\n")
    port = free_port()
    env = dict(os.environ, OPENSSL_CONF=str(d / "openssl.cnf"))
    subprocess.run(["sh", CA_SCRIPT, str(d), str(port)], check=True,
                   capture_output=True, env=env)
    for name in ("leaf", "revoked"):
        (d / (name + "_chain.pem")).write_text(
            (d / (name + ".pem")).read_text() + (d / "ca.pem").read_text())
    for f in d.iterdir():
        os.chmod(f, 0o644)
    return {"dir": d, "port": port, "env": env}


class Responder:
    """openssl ocsp on the port the certificates name; it prints each
    request it answers, so they can be counted."""

    def __init__(self, ca):
        self.out = ca["dir"] / ("responder-%d.log" % time.monotonic_ns())
        self.proc = subprocess.Popen(
            # line-buffered, or the requests would show only at its exit
            ["stdbuf", "-oL", "openssl", "ocsp", "-index", "index.txt",
             "-CA", "ca.pem", "-rsigner", "ocsp.pem", "-rkey", "ocsp.key",
             "-nmin", "5",
             "-port", str(ca["port"]), "-req_text"],
            cwd=ca["dir"], env=ca["env"], stdout=open(self.out, "w"),
            stderr=subprocess.STDOUT)
        deadline = time.time() + 5
        while "waiting for OCSP client" not in self.text():
            assert time.time() < deadline, self.text()
            time.sleep(0.05)

    def text(self):
        return self.out.read_text(errors="replace")

    def requests(self):
        return self.text().count("OCSP Request Data:")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=5)


@pytest.fixture
def responder(ca):
    r = Responder(ca)
    yield r
    r.stop()


def conf(prefix, ca, servers, http=""):
    return """
daemon off;
master_process off;
error_log %(p)s/log/error.log info;
pid %(p)s/log/halvo.pid;
events { worker_connections 64; }
http {
    root %(p)s/html;
%(http)s
%(servers)s
}
""" % {"p": prefix, "http": http, "servers": servers}


def tls_server(ca, port, body, cert="leaf_chain"):
    return """
    server {
        listen 127.0.0.1:%d ssl;
        ssl_certificate %s/%s.pem;
        ssl_certificate_key %s/leaf.key;
%s
    }
""" % (port, ca["dir"], cert, ca["dir"], body)


@pytest.fixture
def html(prefix):
    (prefix / "html").mkdir()
    (prefix / "html" / "index.html").write_text("hello\n")


def s_client_status(ca, port):
    out = subprocess.run(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
         "-servername", "localhost", "-status"],
        input="", capture_output=True, text=True, env=ca["env"], timeout=10)
    return out.stdout


def curl(ca, port, cert=None):
    args = ["curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{http_code}",
            "https://127.0.0.1:%d/" % port]
    if cert:
        args += ["--cert", str(ca["dir"] / (cert + ".pem")),
                 "--key", str(ca["dir"] / (cert + ".key"))]
    return subprocess.run(args, capture_output=True, text=True,
                          env=ca["env"], timeout=10).stdout


@needs_https
def test_stapling_from_the_second_connection(server, prefix, ca, responder,
                                             html):
    port = free_port()
    s = server(conf(prefix, ca, tls_server(ca, port, "ssl_stapling on;")))
    s.start(wait_for=("127.0.0.1", port))

    first = s_client_status(ca, port)
    assert "OCSP response: no response sent" in first, first

    deadline = time.time() + 5
    while True:
        later = s_client_status(ca, port)
        if "OCSP Response Status: successful" in later:
            break
        assert time.time() < deadline, later + s.log_text()
        time.sleep(0.1)

    assert "Cert Status: good" in later
    # refreshed in the background once, then served from memory
    for _ in range(3):
        assert "Cert Status: good" in s_client_status(ca, port)
    assert responder.requests() == 1


@needs_https
def test_stapling_file(server, prefix, ca, html):
    subprocess.run(["openssl", "ocsp", "-issuer", "ca.pem", "-cert",
                    "leaf.pem", "-no_nonce", "-reqout", "file.req"],
                   cwd=ca["dir"], env=ca["env"], check=True,
                   capture_output=True)
    subprocess.run(["openssl", "ocsp", "-index", "index.txt", "-CA", "ca.pem",
                    "-rsigner", "ocsp.pem", "-rkey", "ocsp.key", "-ndays", "1",
                    "-reqin", "file.req", "-respout", "file.der"],
                   cwd=ca["dir"], env=ca["env"], check=True,
                   capture_output=True)
    os.chmod(ca["dir"] / "file.der", 0o644)

    port = free_port()
    # the certificate names a responder nobody runs: only the file counts
    s = server(conf(prefix, ca, tls_server(
        ca, port, "ssl_stapling on;\nssl_stapling_file %s/file.der;"
        % ca["dir"], cert="leaf")))
    s.start(wait_for=("127.0.0.1", port))

    out = s_client_status(ca, port)
    assert "OCSP Response Status: successful" in out, out
    assert "Cert Status: good" in out


@needs_https
@pytest.mark.parametrize("mode", ["on", "leaf"])
def test_client_certificates(server, prefix, ca, responder, html, mode):
    port = free_port()
    s = server(conf(prefix, ca, tls_server(
        ca, port, "ssl_verify_client on;\nssl_client_certificate %s/ca.pem;\n"
        "ssl_ocsp %s;" % (ca["dir"], mode))))
    s.start(wait_for=("127.0.0.1", port))

    assert curl(ca, port, "leaf") == "200"
    # a chain of leaf and CA: only the leaf is asked about
    assert responder.requests() == 1

    # revoked: the 495 page, sent as 400
    assert curl(ca, port, "revoked") == "400"
    assert responder.requests() == 2
    assert "client SSL certificate verify error: certificate revoked" \
        in s.log_text()

    # without the cache every connection asks again
    assert curl(ca, port, "leaf") == "200"
    assert responder.requests() == 3

    # no certificate at all
    assert curl(ca, port) == "400"


@needs_https
def test_shared_cache_asks_once(server, prefix, ca, responder, html):
    port = free_port()
    s = server(conf(prefix, ca, tls_server(
        ca, port, "ssl_verify_client on;\nssl_client_certificate %s/ca.pem;\n"
        "ssl_ocsp on;\nssl_ocsp_cache shared:OCSP:1m;" % ca["dir"])))
    s.start(wait_for=("127.0.0.1", port))

    for _ in range(3):
        assert curl(ca, port, "leaf") == "200"
        assert curl(ca, port, "revoked") == "400"

    assert responder.requests() == 2


@needs_https
@pytest.mark.parametrize("uri,shown", [
    (r"a\r\nX: y", r"a\x0d\x0aX: y"),
    (r"a\tz", r"a\x09z"),
])
def test_responder_url_from_a_certificate_is_logged_escaped(
        server, prefix, html, tmp_path, uri, shown):
    # the client's certificate names a responder whose path holds bytes
    # that would break the log line; the refusal shows them escaped
    d = tmp_path / "badca"
    d.mkdir()
    os.chmod(d, 0o755)
    (d / "openssl.cnf").write_text("# empty\n")
    port = free_port()
    bad = {"dir": d, "port": port,
           "env": dict(os.environ, OPENSSL_CONF=str(d / "openssl.cnf"))}
    subprocess.run(["sh", CA_SCRIPT, str(d), str(port), uri], check=True,
                   capture_output=True, env=bad["env"])
    for f in d.iterdir():
        os.chmod(f, 0o644)
    listen = free_port()
    s = server(conf(prefix, bad, tls_server(
        bad, listen, "ssl_verify_client on;\nssl_client_certificate "
        "%s/ca.pem;\nssl_ocsp on;" % d, cert="leaf")))
    s.start(wait_for=("127.0.0.1", listen))
    assert curl(bad, listen, "leaf") == "400"
    log = s.log_text()
    line = [l for l in log.splitlines() if "OCSP responder" in l]
    assert line, log
    assert ('invalid character in OCSP responder "http://127.0.0.1:%d/%s" '
            'in certificate' % (port, shown)) in line[0], line
    # nothing of the URL went to the log unescaped
    assert "X: y" not in log.replace(line[0], "") and "\t" not in log


# configuration


def check(prefix, ca, servers, http=""):
    path = prefix / "halvo.conf"
    path.write_text(conf(prefix, ca, servers, http))
    return run("-p", str(prefix) + "/", "-e", str(prefix / "log" / "error.log"),
               "-c", str(path), "-t", env=ca["env"])


@pytest.mark.parametrize("body,cert,words", [
    # no usable responder: warned, and the configuration still loads
    ("ssl_stapling on;\nssl_stapling_responder ftp://127.0.0.1/;", "leaf_chain",
     r'\[warn\] "ssl_stapling" ignored, invalid URL prefix in OCSP responder '
     r'"ftp://127.0.0.1/" in the certificate ".*/leaf_chain.pem"'),
    ("ssl_stapling on;", "leaf",
     r'\[warn\] "ssl_stapling" ignored, issuer certificate not found for '
     r'certificate ".*/leaf.pem"'),
])
def test_stapling_warnings(prefix, ca, body, cert, words):
    r = check(prefix, ca, tls_server(ca, 8443, body, cert=cert))
    assert r.returncode == 0, r.stderr
    assert re.search(words, r.stderr), r.stderr


@pytest.mark.parametrize("body,words", [
    ("ssl_stapling on;\nssl_stapling_file %(d)s/missing.der;",
     'BIO_new_file("%(d)s/missing.der") failed'),
    ("ssl_verify_client on;\nssl_client_certificate %(d)s/ca.pem;\n"
     "ssl_ocsp on;\nssl_ocsp_responder ftp://127.0.0.1/;",
     'invalid URL prefix in OCSP responder "ftp://127.0.0.1/" in '
     '"ssl_ocsp_responder"'),
    ("ssl_verify_client on;\nssl_client_certificate %(d)s/ca.pem;\n"
     "ssl_ocsp on;\nssl_ocsp_responder http://127.0.0.1:70000/;",
     'invalid port in OCSP responder "http://127.0.0.1:70000/" in '
     '"ssl_ocsp_responder"'),
])
def test_refused_ocsp_settings(prefix, ca, body, words):
    d = {"d": ca["dir"]}
    r = check(prefix, ca, tls_server(ca, 8443, body % d))
    assert r.returncode == 1, r.stderr
    assert words % d in r.stderr, r.stderr


def test_resolver_directive(prefix, ca):
    ok = check(prefix, ca, tls_server(ca, 8443, "ssl_stapling on;"),
               http="resolver 127.0.0.1 valid=30s ipv6=off;\n"
                    "resolver_timeout 5s;")
    assert ok.returncode == 0, ok.stderr

    twice = check(prefix, ca, "", http="resolver 127.0.0.1;\n"
                                       "resolver 127.0.0.2;")
    assert twice.returncode == 1
    assert '"resolver" directive is duplicate' in twice.stderr, twice.stderr
