"""A static site in a test prefix, halvo serving it, and raw HTTP clients."""

import os
import socket
import time

from .server import free_port

VERSION = "1.23.1"


def page(title, detail=None, tokens="on"):
    """A built-in error page as the server must send it, byte for byte."""
    tail = ("<hr><center>halvo/%s</center>\r\n" % VERSION if tokens != "off"
            else "<hr><center>halvo</center>\r\n")
    if detail is None:
        head = ("<html>\r\n<head><title>%s</title></head>\r\n<body>\r\n"
                "<center><h1>%s</h1></center>\r\n" % (title, title))
    else:
        head = ("<html>\r\n<head><title>400 %s</title></head>\r\n<body>\r\n"
                "<center><h1>400 Bad Request</h1></center>\r\n"
                "<center>%s</center>\r\n" % (detail, detail))
    return (head + tail + "</body>\r\n</html>\r\n").encode()


def make_site(prefix, files):
    """files: relative path -> bytes (or None for a directory)."""
    root = prefix / "html"
    root.mkdir(exist_ok=True)
    os.chmod(root, 0o755)
    for rel, data in files.items():
        path = root / rel
        if data is None:
            path.mkdir(parents=True, exist_ok=True)
            os.chmod(path, 0o755)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.chmod(path, 0o644)
    return root


def start_http(server, prefix, http_body, workers=1, main="", allowed=(),
               port=None):
    """Starts halvo with one http block; server.port is where it listens.

    The text may say LISTEN where the listening address goes."""
    port = port or free_port()
    conf = ("daemon off;\nworker_processes %d;\n"
            "pid log/halvo.pid;\n"
            "error_log log/error.log info;\n"
            "%s\n"
            "events { worker_connections 1024; }\n"
            "http {\n%s\n}\n" % (workers, main,
                                 http_body.replace("LISTEN",
                                                   "127.0.0.1:%d" % port)))
    srv = server(conf, allowed=allowed)
    srv.port = port
    srv.start(wait_for=("127.0.0.1", port))
    return srv


def connect(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Response:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split()[1]) if status_line else 0
        self.headers = headers          # list of (name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def names(self):
        return [k for k, _ in self.headers]


class Reader:
    """Reads responses one after another from one connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.closed = False

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            return False
        self.buf += data
        return True

    def _line(self):
        while b"\r\n" not in self.buf:
            if not self._more():
                raise EOFError("connection closed in the header")
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def _take(self, n):
        while len(self.buf) < n:
            if not self._more():
                raise EOFError("connection closed in the body")
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def response(self, head=False):
        status_line = self._line()
        headers = []
        while True:
            line = self._line()
            if line == "":
                break
            k, v = line.split(":", 1)
            headers.append((k, v.strip()))
        r = Response(status_line, headers, b"")
        if head or r.status in (204, 304):
            return r
        if (r.header("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                size = int(self._line().split(";")[0], 16)
                if size == 0:
                    while self._line() != "":
                        pass
                    break
                body += self._take(size)
                assert self._take(2) == b"\r\n"
            r.body = body
        elif r.header("Content-Length") is not None:
            r.body = self._take(int(r.header("Content-Length")))
        else:
            while self._more():
                pass
            r.body, self.buf = self.buf, b""
        return r

    def at_eof(self, timeout=3):
        """True when the server closes the connection with nothing more."""
        self.sock.settimeout(timeout)
        try:
            return not self._more() and self.buf == b""
        except ConnectionResetError:
            return True


def exchange(port, raw, head=False, count=1):
    """Sends raw bytes, returns the responses read (count of them)."""
    with connect(port) as s:
        s.sendall(raw)
        rd = Reader(s)
        return [rd.response(head=head) for _ in range(count)]


def get(port, path, headers="", version="1.1", method="GET"):
    raw = ("%s %s HTTP/%s\r\nHost: localhost\r\n%sConnection: close\r\n\r\n"
           % (method, path, version, headers)).encode()
    return exchange(port, raw, head=(method == "HEAD"))[0]


def raw_response(port, raw, timeout=5):
    """Everything the server sends until it closes."""
    with connect(port, timeout) as s:
        s.sendall(raw)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        return data


def wait_for_log(srv, text, timeout=5):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if text in srv.log_text():
            return True
        time.sleep(0.05)
    return False
