"""Certificates made at test time, and TLS clients: python's ssl and
openssl s_client."""

import os
import pathlib
import shutil
import ssl
import subprocess
import tempfile

from .web import Reader, connect


def _tool(d, *args, env):
    subprocess.run(["openssl", *args], check=True, capture_output=True,
                   env=env, cwd=d)


class Pki:
    """A CA, server certificates for a.test, b.test, c.test and one for the
    loopback addresses ("ip": iPAddress entries), a client certificate
    it signed, a self-signed stranger and ticket key files, in a directory
    the worker user can read (certificates named by variables are read
    by the workers)."""

    EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes"]

    def __init__(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="hlv_pki_"))
        d = self.dir
        (d / "openssl.cnf").write_text("# the tests' own: no system policy\n")
        self.env = dict(os.environ, OPENSSL_CONF=str(d / "openssl.cnf"))
        t = lambda *a: _tool(d, *a, env=self.env)

        t("req", "-x509", *self.EC, "-keyout", "ca.key", "-out", "ca.crt",
          "-days", "3", "-subj", "/CN=Test CA",
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        for name, ext in (("a.test", "subjectAltName=DNS:a.test"),
                          ("b.test", "subjectAltName=DNS:b.test"),
                          ("c.test", "subjectAltName=DNS:c.test"),
                          ("ip", "subjectAltName=DNS:ip.test,"
                           "IP:127.0.0.1,IP:::1"),
                          ("client", "extendedKeyUsage=clientAuth"),
                          ("revoked", "extendedKeyUsage=clientAuth")):
            subj = "/O=Test/CN=%s" % name
            (d / (name + ".ext")).write_text(ext + "\n")
            t("req", *self.EC, "-keyout", name + ".key", "-out",
              name + ".csr", "-subj", subj)
            t("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt",
              "-CAkey", "ca.key", "-CAcreateserial", "-days", "3",
              "-extfile", name + ".ext", "-out", name + ".crt")
        t("req", "-x509", *self.EC, "-keyout", "stranger.key", "-out",
          "stranger.crt", "-days", "3", "-subj", "/CN=stranger")

        # the CA's revocation list names "revoked"
        (d / "ca.cnf").write_text(
            "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\n"
            "crlnumber = crlnumber\ndefault_md = sha256\n"
            "default_crl_days = 3\n")
        (d / "index.txt").write_text("")
        (d / "crlnumber").write_text("01\n")
        ca = ["-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.crt"]
        t("ca", *ca, "-revoke", "revoked.crt")
        t("ca", *ca, "-gencrl", "-out", "ca.crl")

        # b.test's key under a password, tried after a wrong one
        t("pkey", "-in", "b.test.key", "-aes256", "-passout", "pass:right",
          "-out", "b.test.enc.key")
        (d / "passwords").write_bytes(b"wrong\r\n\r\nright")

        for name, size in (("k48a", 48), ("k48b", 48), ("k80", 80)):
            (d / name).write_bytes(os.urandom(size))

        os.chmod(d, 0o755)
        for f in d.iterdir():
            os.chmod(f, 0o644)

    def path(self, name):
        return str(self.dir / name)

    def pair(self, name, key=None):
        """The two directives for name's certificate."""
        return ("ssl_certificate %s;\nssl_certificate_key %s;\n"
                % (self.path(name + ".crt"),
                   self.path(key or name + ".key")))

    def x509(self, name, *args):
        return subprocess.run(["openssl", "x509", "-in", self.path(name),
                               "-noout", *args], check=True,
                              capture_output=True, text=True,
                              env=self.env).stdout.strip()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def context(pki, cert=None, version=None, ciphers=None, alpn=None):
    """A client context that trusts the test CA and sends any server name."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(pki.path("ca.crt"))
    if cert:
        ctx.load_cert_chain(pki.path(cert + ".crt"), pki.path(cert + ".key"))
    if version:
        ctx.minimum_version = ctx.maximum_version = version
    if ciphers:
        ctx.set_ciphers(ciphers)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


class Exchange:
    def __init__(self, response, sock):
        self.response = response
        self.body = response.body.decode("latin-1")
        self.status = response.status
        self.cert = sock.getpeercert()
        self.session = sock.session
        self.reused = sock.session_reused
        self.version = sock.version()
        self.cipher = sock.cipher()[0]

    def subject(self):
        return common_name(self.cert)


def common_name(cert):
    """The subject's common name of a certificate as python's ssl gives
    it (getpeercert())."""
    return dict(x[0] for x in cert["subject"])["commonName"]


def request(port, ctx, sni=None, host="a.test", path="/", session=None,
            raw=None):
    """One request over a new TLS connection; the handshake's facts too."""
    with connect(port) as s:
        with ctx.wrap_socket(s, server_hostname=sni,
                             session=session) as ss:
            ss.sendall(raw or ("GET %s HTTP/1.1\r\nHost: %s\r\n"
                               "Connection: close\r\n\r\n"
                               % (path, host)).encode())
            r = Reader(ss).response()
            return Exchange(r, ss)


def handshake_fails(port, ctx, sni=None):
    """The alert text the client got, or None when the handshake worked."""
    with connect(port) as s:
        try:
            with ctx.wrap_socket(s, server_hostname=sni):
                return None
        except (ssl.SSLError, ConnectionResetError) as e:
            return str(e)


def s_client(port, *args, data=b"", timeout=15):
    """openssl s_client run to the end; data is what it sends."""
    return subprocess.run(["openssl", "s_client", "-connect",
                           "127.0.0.1:%d" % port, "-ign_eof", *args],
                          input=data, capture_output=True, timeout=timeout)


class TlsBackend:
    """A python TLS backend on a free loopback port for halvo's client side.
    It picks its certificate by the name the client sends (default when
    none), asks for a client certificate signed by the test CA when
    client_cert is "optional" or "required", and answers each HTTP/1
    request head with reply; keep=False closes after one answer, without
    close_notify.  Per connection it keeps the server name sent (None for
    none), whether the session was resumed and the client certificate's
    common name (None for none); a failed handshake counts in failed."""

    def __init__(self, pki, reply=b"HTTP/1.0 200 OK\r\n\r\nok",
                 certs=("a.test", "b.test"), default="a.test",
                 client_cert=None, keep=False):
        import socket
        import threading

        self._reply, self._keep = reply, keep
        self._contexts = {}
        for name in set(certs) | {default}:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(pki.path(name + ".crt"),
                                pki.path(name + ".key"))
            if client_cert:
                ctx.verify_mode = (ssl.CERT_REQUIRED
                                   if client_cert == "required"
                                   else ssl.CERT_OPTIONAL)
                ctx.load_verify_locations(pki.path("ca.crt"))
            self._contexts[name] = ctx
        first = self._contexts[default]
        for ctx in self._contexts.values():
            ctx.sni_callback = self._pick
        self._default = first
        self.names, self.reused, self.clients = [], [], []
        self.failed = 0
        self.connections = 0
        self._lock = threading.Lock()
        self._ls = socket.socket()
        self._ls.bind(("127.0.0.1", 0))
        self._ls.listen(16)
        self.port = self._ls.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()
        self._threading = threading

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def _pick(self, sock, name, ctx):
        sock.hlv_name = name
        if name in self._contexts:
            sock.context = self._contexts[name]

    def _accept(self):
        while not self._stop:
            try:
                c, _ = self._ls.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
            self._threading.Thread(target=self._serve, args=(c,),
                                   daemon=True).start()

    def _serve(self, c):
        c.settimeout(10)
        try:
            s = self._default.wrap_socket(c, server_side=True)
        except (ssl.SSLError, OSError):
            with self._lock:
                self.failed += 1
            c.close()
            return
        cert = s.getpeercert()
        with self._lock:
            self.names.append(getattr(s, "hlv_name", None))
            self.reused.append(s.session_reused)
            self.clients.append(common_name(cert) if cert else None)
        try:
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                while b"\r\n\r\n" in data:
                    data = data.split(b"\r\n\r\n", 1)[1]
                    s.sendall(self._reply)
                    if not self._keep:
                        raise EOFError
        except (OSError, EOFError):
            pass
        # close() without unwrap(): no close_notify
        s.close()

    def stop(self):
        import socket
        self._stop = True
        # a shut down listener wakes the thread blocked in accept
        try:
            self._ls.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._ls.close()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
