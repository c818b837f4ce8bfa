"""The TLS settings of HTTP servers as a configuration test (-t) sees them:
certificates and keys, password files, session caches, ticket keys, client
verification and the listen ... ssl check."""

import os
import subprocess

import pytest

from halvo_test import run


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA, a server certificate and its key, plain and encrypted."""
    d = tmp_path_factory.mktemp("pki")
    (d / "openssl.cnf").write_text("# empty\n")
    env = dict(os.environ, OPENSSL_CONF=str(d / "openssl.cnf"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def tool(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True,
                       env=env, cwd=d)

    tool("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt",
         "-days", "3", "-subj", "/CN=Test CA")
    tool("req", "-x509", *ec, "-keyout", "srv.key", "-out", "srv.crt",
         "-days", "3", "-subj", "/CN=localhost")
    tool("pkey", "-in", "srv.key", "-aes256", "-passout", "pass:right",
         "-out", "enc.key")
    return d


def check(prefix, pki, http, extra=""):
    """-t on a configuration whose http block is given; returns the result."""
    conf = prefix / "halvo.conf"
    conf.write_text("daemon off;\npid log/halvo.pid;\n" + extra
                    + "events { }\nhttp {\n" + http + "\n}\n")
    env = dict(os.environ, OPENSSL_CONF=str(pki / "openssl.cnf"))
    return run("-p", str(prefix) + "/", "-e", str(prefix / "log" / "error.log"),
               "-c", str(conf), "-t", env=env)


def ok(r):
    assert r.returncode == 0, r.stderr
    assert "test is successful" in r.stderr


def refused(r, message):
    assert r.returncode == 1, r.stderr
    assert message in r.stderr, r.stderr


def refused_at(r, message):
    """The message ends its line: a place named once, not the parser's too."""
    assert r.returncode == 1, r.stderr
    assert "halvo: [emerg] " + message in r.stderr.splitlines(), r.stderr


def server(pki, body, listen="listen 127.0.0.1:8443 ssl;"):
    return ("server {\n%s\nssl_certificate %s/srv.crt;\n"
            "ssl_certificate_key %s/srv.key;\n%s\n}" % (listen, pki, pki, body))


def test_a_tls_server_loads(prefix, pki):
    ok(check(prefix, pki, server(pki, "ssl_protocols TLSv1.2 TLSv1.3;\n"
                                      "ssl_session_cache builtin:1000 "
                                      "shared:TLS:1m;\n"
                                      "ssl_ciphers HIGH;\n"
                                      "ssl_prefer_server_ciphers on;\n"
                                      "ssl_ecdh_curve X25519:prime256v1;\n"
                                      "ssl_early_data on;\n"
                                      "ssl_buffer_size 4k;\n"
                                      "ssl_conf_command Options "
                                      "PrioritizeChaCha;")))


def test_listen_ssl_wants_a_certificate_in_every_server(prefix, pki):
    conf = prefix / "halvo.conf"
    r = check(prefix, pki, server(pki, "") + "\nserver {\n"
              "listen 127.0.0.1:8443 ssl;\nserver_name other;\n}")
    refused_at(r, 'no "ssl_certificate" is defined for the "listen ... ssl" '
                  'directive in %s:11' % conf)

    # a server that rejects handshakes needs none
    ok(check(prefix, pki, "server {\nlisten 127.0.0.1:8443 ssl;\n"
                          "ssl_reject_handshake on;\n}"))


def test_every_certificate_needs_its_key(prefix, pki):
    r = check(prefix, pki, "server {\nlisten 127.0.0.1:8443;\n"
                           "ssl_certificate %s/srv.crt;\n"
                           "ssl_certificate %s/ca.crt;\n"
                           "ssl_certificate_key %s/srv.key;\n}"
              % (pki, pki, pki))
    refused(r, 'no "ssl_certificate_key" is defined for certificate "%s/ca.crt"'
            % pki)

    r = check(prefix, pki, "server {\nlisten 127.0.0.1:8443;\n"
                           "ssl_certificate %s/srv.crt;\n}" % pki)
    refused(r, 'no "ssl_certificate_key" is defined for certificate')


@pytest.mark.parametrize("value, message", [
    ("shared:TLS", 'invalid session cache "shared:TLS"'),
    ("shared::10m", 'invalid session cache "shared::10m"'),
    ("shared:TLS:10q", 'invalid session cache "shared:TLS:10q"'),
    ("builtin:many", 'invalid session cache "builtin:many"'),
    ("sometimes", 'invalid session cache "sometimes"'),
    ("shared:TLS:16k", 'session cache "shared:TLS:16k" is too small'),
])
def test_session_cache_values(prefix, pki, value, message):
    refused(check(prefix, pki, server(pki, "ssl_session_cache %s;" % value)),
            message)


def test_an_ocsp_cache_cannot_reuse_a_session_cache_name(prefix, pki):
    r = check(prefix, pki, server(pki, "ssl_session_cache shared:X:1m;\n"
                                       "ssl_ocsp_cache shared:X:1m;"))
    assert r.returncode == 1, r.stderr
    refused(check(prefix, pki, server(pki, "ssl_ocsp_cache shared:Y;")),
            'invalid OCSP cache "shared:Y"')
    refused(check(prefix, pki, server(pki, "ssl_ocsp_cache off;\n"
                                           "ssl_ocsp_cache off;")),
            '"ssl_ocsp_cache" directive is duplicate')


def test_client_verification(prefix, pki):
    refused(check(prefix, pki, server(pki, "ssl_verify_client on;")),
            "no ssl_client_certificate for ssl_verify_client")
    ok(check(prefix, pki, server(pki, "ssl_verify_client optional_no_ca;")))
    refused(check(prefix, pki, server(pki, "ssl_verify_client optional_no_ca;\n"
                                           "ssl_ocsp on;")),
            '"ssl_ocsp" is incompatible with "ssl_verify_client '
            'optional_no_ca"')
    ok(check(prefix, pki, server(pki, "ssl_verify_client optional;\n"
                                      "ssl_verify_depth 2;\n"
                                      "ssl_client_certificate %s/ca.crt;"
                                      % pki)))


@pytest.mark.parametrize("size, good", [(48, True), (80, True), (64, False)])
def test_ticket_key_files(prefix, pki, size, good):
    key = prefix / "ticket.key"
    key.write_bytes(os.urandom(size))
    r = check(prefix, pki, server(pki, "ssl_session_ticket_key %s;" % key))
    if good:
        ok(r)
    else:
        refused(r, '"%s" must be 48 or 80 bytes' % key)


def test_encrypted_keys_with_password_files(prefix, pki):
    body = ("server {\nlisten 127.0.0.1:8443 ssl;\n"
            "ssl_certificate %s/srv.crt;\nssl_certificate_key %s/enc.key;\n"
            "%%s\n}" % (pki, pki))

    # CR-LF, blank lines, a last line without its line feed
    (prefix / "pw").write_bytes(b"wrong\r\n\r\n\nright")
    ok(check(prefix, pki, body % ("ssl_password_file %s;" % (prefix / "pw"))))

    (prefix / "empty").write_bytes(b"")
    refused(check(prefix, pki,
                  body % ("ssl_password_file %s;" % (prefix / "empty"))),
            'cannot load certificate key "%s/enc.key": '
            'PEM_read_bio_PrivateKey() failed' % pki)

    (prefix / "long").write_bytes(b"x" * 4096 + b"\n")
    refused(check(prefix, pki,
                  body % ("ssl_password_file %s;" % (prefix / "long"))),
            'too long line in "%s"' % (prefix / "long"))

    refused(check(prefix, pki,
                  body % ("ssl_password_file %s;\nssl_password_file %s;"
                          % (prefix / "pw", prefix / "pw"))),
            '"ssl_password_file" directive is duplicate')


def test_key_forms(prefix, pki):
    body = ("server {\nlisten 127.0.0.1:8443 ssl;\n"
            "ssl_certificate %s/srv.crt;\nssl_certificate_key %%s;\n}" % pki)

    refused(check(prefix, pki, body % "engine:nosuch"),
            'cannot load certificate key "engine:nosuch": invalid syntax')

    # an inline key is a secret: the log names only its form
    secret = "data:-----BEGIN PRIVATE KEY-----\\nSECRETBYTES\\n"
    r = check(prefix, pki, body % ('"%s"' % secret))
    refused(r, 'cannot load certificate key "data:...": ')
    assert "SECRETBYTES" not in r.stderr

    # the whole PEM text inline loads
    key = (pki / "srv.key").read_text().replace("\n", "\\n")
    ok(check(prefix, pki, body % ('"data:%s"' % key)))


def test_a_file_that_cannot_be_loaded_names_its_directive(prefix, pki):
    """Loaded once the http block is read, each file is reported at the
    line of the directive that named it, in the file that holds it."""
    inc = prefix / "tls.inc"
    inc.write_text("ssl_certificate %s/srv.crt;\n"
                   "ssl_certificate %s/missing.crt;\n"
                   "ssl_certificate_key %s/srv.key;\n"
                   "ssl_certificate_key %s/srv.key;\n" % ((pki,) * 4))
    r = check(prefix, pki, "server {\nlisten 127.0.0.1:8443 ssl;\n"
                           "include %s;\n}" % inc)
    refused(r, 'cannot load certificate "%s/missing.crt": BIO_new_file() '
               'failed in %s:2 (SSL: ' % (pki, inc))

    # a key inherited from the http level: its own line, not the server's
    http = ("ssl_certificate_key %s/missing.key;\nserver {\n"
            "listen 127.0.0.1:8443 ssl;\nssl_certificate %s/srv.crt;\n}"
            % (pki, pki))
    refused(check(prefix, pki, http),
            'cannot load certificate key "%s/missing.key": BIO_new_file() '
            'failed in %s:5 (SSL: ' % (pki, prefix / "halvo.conf"))


@pytest.mark.parametrize("word,target", [
    ("proxy", "https://127.0.0.1:1"), ("grpc", "grpcs://127.0.0.1:1"),
    ("uwsgi", "suwsgi://127.0.0.1:1")])
def test_a_backend_certificate_that_cannot_be_loaded_names_its_directive(
        prefix, pki, word, target):
    # loaded when the location is merged, long after its line was read:
    # an inherited key at its own line, a certificate at the location's
    conf = prefix / "halvo.conf"
    cases = [
        ("WORD_ssl_certificate_key PKI/missing.key;\nserver {\n"
         "listen 127.0.0.1:8080;\nlocation / {\n"
         "WORD_ssl_certificate PKI/srv.crt;\nWORD_pass TARGET;\n}\n}",
         'certificate key "PKI/missing.key"', 5),
        ("server {\nlisten 127.0.0.1:8080;\nlocation / {\n"
         "WORD_ssl_certificate PKI/missing.crt;\n"
         "WORD_ssl_certificate_key PKI/srv.key;\nWORD_pass TARGET;\n}\n}",
         'certificate "PKI/missing.crt"', 8)]
    for http, what, line in cases:
        http = (http.replace("WORD", word).replace("PKI", str(pki))
                .replace("TARGET", target))
        refused(check(prefix, pki, http),
                'cannot load %s: BIO_new_file() failed in %s:%d (SSL: '
                % (what.replace("PKI", str(pki)), conf, line))


def test_library_refusals(prefix, pki):
    refused(check(prefix, pki, server(pki, "ssl_ciphers NOSUCHCIPHER;")),
            'SSL_CTX_set_cipher_list("NOSUCHCIPHER") failed')
    refused(check(prefix, pki, server(pki, "ssl_ecdh_curve nosuch;")),
            'SSL_CTX_set1_curves_list("nosuch") failed')
    refused(check(prefix, pki, server(pki, "ssl_conf_command NoSuchCommand x;")),
            'SSL_CONF_cmd("NoSuchCommand", "x") failed')
    refused(check(prefix, pki, server(pki, "ssl_protocols TLSv2;")),
            'invalid value "TLSv2"')


def test_certificates_named_by_variables_are_not_loaded_at_start(prefix, pki):
    ok(check(prefix, pki, "server {\nlisten 127.0.0.1:8443 ssl;\n"
                          "ssl_certificate /nonexistent/$ssl_server_name.crt;\n"
                          "ssl_certificate_key /nonexistent/$ssl_server_name.key;"
                          "\n}"))


def test_the_ssl_directive_is_deprecated(prefix, pki):
    r = check(prefix, pki, server(pki, "ssl on;", listen="listen 127.0.0.1:8443;"))
    ok(r)
    assert ('the "ssl" directive is deprecated, use the "listen ... ssl" '
            'directive instead') in r.stderr

    r = check(prefix, pki, "server {\nlisten 127.0.0.1:8443;\nssl on;\n}")
    refused_at(r, 'no "ssl_certificate" is defined for the "ssl" directive '
                  'in %s:7' % (prefix / "halvo.conf"))

    r = check(prefix, pki, "server {\nlisten 127.0.0.1:8443;\nssl on;\n"
                           "ssl_certificate %s/srv.crt;\n}" % pki)
    refused_at(r, 'no "ssl_certificate_key" is defined for the "ssl" '
                  'directive in %s:7' % (prefix / "halvo.conf"))


def test_ssl_engine(prefix, pki):
    refused(check(prefix, pki, "", extra="ssl_engine nosuch;\n"),
            'ENGINE_by_id("nosuch") failed')
