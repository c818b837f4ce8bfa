"""Clients: the test echo module's, HTTP/1.x over a plain socket (so a test
controls every byte), and HTTP/2 through the h2 package."""

import socket
import ssl


def echo(port, data=b"ping", timeout=3):
    """One connection to the echo module: sends data, returns what came
    back (up to its length)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        while len(got) < len(data):
            chunk = s.recv(100)
            if not chunk:
                break
            got += chunk
        return got


def echo_on(s, data):
    s.sendall(data)
    got = b""
    while len(got) < len(data):
        chunk = s.recv(100)
        assert chunk, "connection closed before the echo"
        got += chunk
    return got


def read_to_close(sock):
    """Everything the peer sends until it closes or resets."""
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except ConnectionResetError:
        return data


def read_exactly(sock, n):
    """n bytes, or fewer when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


class Response:
    def __init__(self, status, reason, headers, body, version=None,
                 status_line=None):
        self.status = status
        self.reason = reason
        self.headers = headers          # [(name, value)], as received
        self.body = body
        self.version = version
        self.status_line = status_line  # as received, for HTTP/1.x

    def names(self):
        """The header names in the order they came."""
        return [k for k, _ in self.headers]

    def header(self, name, default=None):
        """The first value of a header, by name in any case."""
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return default

    def header_all(self, name):
        name = name.lower()
        return [v for k, v in self.headers if k.lower() == name]

    def __repr__(self):
        return "<Response %s %r, %d bytes>" % (self.status, self.reason,
                                               len(self.body))


def _connect(host, port, timeout, tls, alpn, preamble=b""):
    sock = socket.create_connection((host, port), timeout=timeout)
    if preamble:
        # a PROXY header goes ahead of TLS
        sock.sendall(preamble)
    if not tls:
        return sock
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx.wrap_socket(sock, server_hostname=tls if isinstance(tls, str)
                           else host)


class H1Connection:
    """One HTTP/1.x connection; requests may follow each other on it.

    tls: True, or the server name to send."""

    def __init__(self, port, host="127.0.0.1", timeout=5, tls=False):
        self.sock = _connect(host, port, timeout, tls, None)
        self.buf = b""
        self.closed = False

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method="GET", target="/", headers=(), body=b"",
                version="HTTP/1.1", host="localhost"):
        """Sends one request and reads its response."""
        lines = ["%s %s %s" % (method, target, version)]
        names = {k.lower() for k, _ in headers}
        if host is not None and "host" not in names:
            lines.append("Host: " + host)
        if body and "content-length" not in names \
                and "transfer-encoding" not in names:
            lines.append("Content-Length: %d" % len(body))
        lines += ["%s: %s" % (k, v) for k, v in headers]
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        return self.read_response(head=(method == "HEAD"))

    def _fill(self, where="connection closed"):
        chunk = self.sock.recv(65536)
        if not chunk:
            self.closed = True
            raise EOFError(where)
        self.buf += chunk

    def _line(self, where="connection closed in the header"):
        while b"\r\n" not in self.buf:
            self._fill(where)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _take(self, n):
        while len(self.buf) < n:
            self._fill("connection closed in the body")
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_rest(self):
        """Everything until the peer closes."""
        while True:
            try:
                self._fill()
            except EOFError:
                data, self.buf = self.buf, b""
                return data

    def at_eof(self, timeout=3):
        """True when the peer closes the connection with nothing more."""
        self.sock.settimeout(timeout)
        try:
            self._fill()
        except EOFError:
            return self.buf == b""
        except ConnectionResetError:
            return True
        return False

    def read_response(self, head=False):
        """Reads a response; the body by its length, chunks or the close."""
        status_line = self._line().decode("latin-1")
        version, _, rest = status_line.partition(" ")
        code, _, reason = rest.partition(" ")
        headers = []
        while True:
            line = self._line()
            if not line:
                break
            k, _, v = line.decode("latin-1").partition(":")
            headers.append((k, v.strip()))
        r = Response(int(code), reason, headers, b"", version, status_line)
        status = r.status
        if head or status in (204, 304) or 100 <= status < 200:
            return r
        te = (r.header("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            body = b""
            while True:
                size = int(self._line("connection closed in the body")
                           .split(b";")[0], 16)
                if size == 0:
                    while self._line("connection closed in the trailer"):
                        pass
                    break
                body += self._take(size)
                if self._take(2) != b"\r\n":
                    raise ValueError("a chunk does not end with CRLF")
            r.body = body
        elif r.header("Content-Length") is not None:
            r.body = self._take(int(r.header("Content-Length")))
        else:
            r.body = self.read_rest()
        return r


def http1(port, method="GET", target="/", headers=(), body=b"", **kw):
    """One request on a connection of its own."""
    tls = kw.pop("tls", False)
    with H1Connection(port, tls=tls) as c:
        return c.request(method, target, headers, body, **kw)


class H2Connection:
    """One HTTP/2 connection through h2: prior knowledge on a plain socket,
    or ALPN "h2" with tls; preamble goes first on the socket."""

    def __init__(self, port, host="127.0.0.1", timeout=5, tls=False,
                 settings=None, preamble=b""):
        import h2.config
        import h2.connection

        self.sock = _connect(host, port, timeout, tls, ["h2"] if tls else None,
                             preamble)
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=True,
                                             header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.sock.sendall(self.conn.data_to_send())
        self.streams = {}
        self.events = []            # every event h2 reported, in order

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_request(self, method="GET", path="/", headers=(), body=b"",
                     authority="localhost", scheme="http"):
        """Opens a stream; returns its id."""
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", scheme),
                (":authority", authority)] + list(headers)
        self.conn.send_headers(sid, hdrs, end_stream=not body)
        if body:
            self.conn.send_data(sid, body, end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        self.streams[sid] = {"headers": [], "body": b"", "ended": False,
                             "reset": None}
        return sid

    def _pump(self):
        import h2.events as ev

        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        for e in self.conn.receive_data(data):
            self.events.append(e)
            st = self.streams.get(getattr(e, "stream_id", None))
            if isinstance(e, ev.ResponseReceived) and st is not None:
                st["headers"] += list(e.headers)
            elif isinstance(e, ev.TrailersReceived) and st is not None:
                st["trailers"] = list(e.headers)
            elif isinstance(e, ev.DataReceived):
                self.conn.acknowledge_received_data(
                    e.flow_controlled_length, e.stream_id)
                if st is not None:
                    st["body"] += e.data
            elif isinstance(e, ev.StreamEnded) and st is not None:
                st["ended"] = True
            elif isinstance(e, ev.StreamReset) and st is not None:
                st["reset"] = e.error_code
                st["ended"] = True
            elif isinstance(e, ev.ConnectionTerminated):
                for s in self.streams.values():
                    s["ended"] = True
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def response(self, sid):
        """Waits for the end of a stream and returns its response."""
        st = self.streams[sid]
        while not st["ended"]:
            self._pump()
        headers = [(k, v) for k, v in st["headers"] if not k.startswith(":")]
        status = dict(st["headers"]).get(":status")
        r = Response(int(status) if status else None, "", headers, st["body"],
                     "HTTP/2")
        r.reset = st["reset"]
        r.trailers = st.get("trailers", [])
        return r

    def request(self, *args, **kw):
        return self.response(self.send_request(*args, **kw))


def http2(port, method="GET", path="/", headers=(), body=b"", tls=False,
          **kw):
    """One request on a connection of its own."""
    with H2Connection(port, tls=tls) as c:
        return c.request(method, path, headers, body, **kw)
