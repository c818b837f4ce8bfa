"""A scripted backend: a loopback listener that answers each whole request
with the next canned reply and keeps every byte it received, for the edge
cases a real backend will not produce on demand (a reply cut short, a late
one, a connection closed after so many requests).

    b = scripted([b"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok",
                  Reply(b"HTTP/1.1 200 OK\\r\\n", delay=0.5, cut=10)],
                 close_after=1)
    ... halvo passes two requests to 127.0.0.1:b.port ...
    assert b.connections == 2 and b.requests[0].startswith(b"GET ")

With repeat=True the last reply answers every request past the script, a
backend that always says the same (status_reply(503), say).

Requests are told apart by until(data), the length of the first whole
request in data or None while it is incomplete: http_request here, or
complete() of the codec modules (fastcgi, uwsgi, scgi, memcached). A
backend with session= runs a stateful exchange instead (an HTTP/2 peer,
h2frames.H2Peer, say): session() is called once per connection and gives
an object whose greeting (if any) is sent at once and whose feed(data)
returns the bytes to send back, or None to close."""

import re
import socket
import threading
import time

from .server import free_port
from .wait import wait_for


class Reply:
    """One canned answer: data goes out after delay seconds; with cut only
    its first cut bytes go and the connection is closed; with hold (cut or
    not) it is then kept open until the peer closes it or the backend
    stops, a reply that never ends (Reply(hold=True): one never begun)."""

    def __init__(self, data=b"", delay=0.0, cut=None, hold=False):
        self.data = data
        self.delay = delay
        self.cut = cut
        self.hold = hold


def status_reply(code, *headers):
    """An HTTP/1.0 head of that status and header lines, and an empty body
    (its length said, so that the relay need not wait for the close)."""
    lines = ["HTTP/1.0 %d X" % code] + list(headers) + ["Content-Length: 0"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def refused_addr():
    """An address on which nothing listens: connecting is refused."""
    return "127.0.0.1:%d" % free_port()


def peer(reply=None, delay=0.0, port=0):
    """A backend giving every request the same reply (a 200 head by
    default; bytes, after delay seconds, or a Reply)."""
    if not isinstance(reply, Reply):
        reply = Reply(status_reply(200) if reply is None else reply,
                      delay=delay)
    return Scripted([reply], repeat=True, port=port)


# a client's WebSocket handshake (the key and its answer of RFC 6455's
# example) and a backend's acceptance of it
WEBSOCKET_REQUEST = ("GET %s HTTP/1.1\r\nHost: %s\r\n"
                     "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n")
WEBSOCKET_101 = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")


class WebSocketEcho:
    """A session: answers the handshake with WEBSOCKET_101, then sends
    every byte back behind b"echo:"."""

    def __init__(self):
        self.buf, self.upgraded = b"", False

    def feed(self, data):
        if self.upgraded:
            return b"echo:" + data
        self.buf += data
        if b"\r\n\r\n" not in self.buf:
            return b""
        self.upgraded = True
        return WEBSOCKET_101


_CONTENT_LENGTH = re.compile(rb"\r\ncontent-length:[ \t]*(\d+)", re.I)
_CHUNKED = re.compile(rb"\r\ntransfer-encoding:[ \t]*chunked", re.I)


def http_request(data):
    """The length of the first whole HTTP/1 request in data: its head and a
    body of Content-Length bytes or in chunks (whose size lines are taken
    as they are: a proxy's chunks are well formed)."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    head, end = data[:end + 2], end + 4
    m = _CONTENT_LENGTH.search(head)
    if m:
        n = end + int(m.group(1))
        return n if len(data) >= n else None
    if not _CHUNKED.search(head):
        return end
    pos = end
    while True:
        eol = data.find(b"\r\n", pos)
        if eol < 0:
            return None
        size = int(data[pos:eol].split(b";")[0], 16)
        if size == 0:
            # the last chunk's line ends where the trailer (maybe empty) does
            trailer = data.find(b"\r\n\r\n", eol)
            return trailer + 4 if trailer >= 0 else None
        pos = eol + 2 + size + 2
        if len(data) < pos:
            return None


class Scripted:
    """The backend, listening as soon as it is made; stop() (or the end of
    a with block) ends it.

    replies: bytes or Reply, taken in order by whole requests across all
    connections; once they are used up a request closes its connection
    unanswered. close_after: a connection is closed after answering that
    many requests (None: kept until the peer closes it)."""

    def __init__(self, replies=(), until=http_request, close_after=None,
                 session=None, host="127.0.0.1", repeat=False, port=0):
        self._replies = [r if isinstance(r, Reply) else Reply(r)
                         for r in replies]
        self._repeat = repeat
        self._until = until
        self._close_after = close_after
        self._session = session
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._socks = []
        self._threads = []
        self.connections = 0    # accepted so far
        self.closed = 0         # of them, ended by either side
        self.received = []      # per connection, every byte read
        self.sources = []       # per connection, the peer's address
        self.closed_at = []     # per connection, when it ended, or None
        self.requests = []      # every whole request, in order of arrival
        self.answered = 0       # replies taken from the script
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._ls = socket.socket(family, socket.SOCK_STREAM)
        self._ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # a port given: a backend coming (back) where one was refused
        self._ls.bind((host, port))
        self._ls.listen(64)
        self.host = host
        self.port = self._ls.getsockname()[1]
        self._start(self._accept)

    @property
    def address(self):
        """As a server line or a pass directive writes it."""
        return ("[%s]:%d" if ":" in self.host else "%s:%d") % (self.host,
                                                              self.port)

    @property
    def open(self):
        """Connections open right now."""
        with self._lock:
            return self.connections - self.closed

    def wait_requests(self, n, timeout=8.0):
        return wait_for(lambda: len(self.requests) >= n, timeout=timeout,
                        what="%d requests at the scripted backend" % n)

    def wait_closed(self, n, timeout=8.0):
        return wait_for(lambda: self.closed >= n, timeout=timeout,
                        what="%d closed backend connections" % n)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stopping.set()
        with self._lock:
            socks = [self._ls] + self._socks
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        # on Linux a shut down listener wakes the thread blocked in accept
        for t in list(self._threads):
            t.join(timeout=5)
        self._ls.close()

    def _start(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        with self._lock:
            self._threads.append(t)
        t.start()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                c, source = self._ls.accept()
            except OSError:
                return
            with self._lock:
                index = self.connections
                self.connections += 1
                self.received.append(b"")
                self.sources.append(source[0])
                self.closed_at.append(None)
                self._socks.append(c)
            self._start(self._serve, c, index)

    def _read(self, c, index):
        try:
            data = c.recv(65536)
        except OSError:
            return b""
        with self._lock:
            self.received[index] += data
        return data

    def _serve(self, c, index):
        try:
            if self._session is not None:
                self._run_session(c, index)
            else:
                self._run_script(c, index)
        except OSError:
            pass
        finally:
            with self._lock:
                self._socks.remove(c)
                self.closed += 1
                self.closed_at[index] = time.time()
            c.close()

    def _run_session(self, c, index):
        session = self._session()
        greeting = getattr(session, "greeting", b"")
        if greeting:
            c.sendall(greeting)
        while not self._stopping.is_set():
            data = self._read(c, index)
            if not data:
                return
            out = session.feed(data)
            if out is None:
                return
            c.sendall(out)

    def _run_script(self, c, index):
        buf, served = b"", 0
        while not self._stopping.is_set():
            n = self._until(buf)
            if n is None:
                data = self._read(c, index)
                if not data:
                    return
                buf += data
                continue
            with self._lock:
                self.requests.append(buf[:n])
                reply = None
                if self.answered < len(self._replies):
                    reply = self._replies[self.answered]
                    self.answered += 1
                elif self._repeat and self._replies:
                    reply = self._replies[-1]
                    self.answered += 1
            buf = buf[n:]
            if reply is None:
                return
            if reply.delay and self._stopping.wait(reply.delay):
                return
            if reply.cut is not None or reply.hold:
                c.sendall(reply.data[:reply.cut])
                # held until the peer goes away, whatever else it sends
                while reply.hold and self._read(c, index):
                    pass
                return
            c.sendall(reply.data)
            served += 1
            if self._close_after is not None and served >= self._close_after:
                return
