"""A static site in a test prefix, halvo serving it, and raw HTTP clients."""

import os
import re
import socket

from .clients import H1Connection, read_to_close
from .server import check_conf, free_port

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
               port=None, events="worker_connections 1024;", **places):
    """Starts halvo with one http block; server.port is where it listens.
    This is how a test starts halvo: the configuration reads as a user
    writes it, with words in capitals where the test's own values go.

    The text says LISTEN where the listening address goes, and NAME for
    each keyword NAME=value (a backend's address, a folder):

        start_http(server, prefix, \"\"\"
            server { listen LISTEN; location / { fastcgi_pass FPM; } }
        \"\"\", FPM=fpm.address)

    Only whole words are replaced. (prefix is the server's own, and not
    needed: callers pass it still.)"""
    port = port or free_port()
    conf = ("daemon off;\nworker_processes %d;\n"
            "pid log/halvo.pid;\n"
            "error_log log/error.log info;\n"
            "%s\n"
            "events { %s }\n"
            "http {\n%s\n}\n" % (workers, main, events, http_body))
    places = dict(places, LISTEN="127.0.0.1:%d" % port)
    conf = re.sub(r"\b(%s)\b" % "|".join(map(re.escape, places)),
                  lambda m: str(places[m.group(1)]), conf)
    srv = server(conf, allowed=allowed)
    srv.port = port
    srv.start(wait_for=("127.0.0.1", port))
    return srv


def start_http_h2(server, prefix, http_body, **kw):
    """start_http, and H2PORT in the text stands for a second port, which
    the text may give to an http2 address; server.h2port is that port."""
    h2 = free_port()
    srv = start_http(server, prefix, http_body.replace("H2PORT", str(h2)),
                     **kw)
    srv.h2port = h2
    return srv


def connect(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Reader(H1Connection):
    """Reads responses one after another from a socket the test writes to."""

    def __init__(self, sock):
        self.sock, self.buf, self.closed = sock, b"", False

    def response(self, head=False):
        return self.read_response(head=head)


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
        return read_to_close(s)


def check_http(prefix, http, server=True):
    """halvo -t on a configuration of one http block holding http (and, by
    default, a server that listens): the completed process, its error log
    in prefix/log/error.log."""
    tail = "server { listen 127.0.0.1:%d; }\n" % free_port() if server else ""
    return check_conf(prefix, "pid log/halvo.pid;\nevents { }\n"
                      "http {\n%s\n%s}\n" % (http, tail))


def check_location(prefix, body):
    """halvo -t over a configuration whose one location holds body."""
    return check_http(prefix, "server {\nlisten 127.0.0.1:%d;\n"
                      "location / {\n%s\n}\n}" % (free_port(), body),
                      server=False)
