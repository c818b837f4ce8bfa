"""halvo on a clear-text HTTP/2 address, and a raw frame-level client."""

import socket
import struct
import time

import hpack

from halvo_test.procs import status, workers
from halvo_test.web import start_http

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, \
    GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)

ACK = END_STREAM = 0x1
END_HEADERS = 0x4
PADDED = 0x8
PRIORITY_FLAG = 0x20

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL = 5, 6, 7, 8
ENHANCE_YOUR_CALM = 11

MAX_WINDOW = 2 ** 31 - 1


def start_h2(server, http="", main="", allowed=(), workers=1, listen="",
             srv=""):
    """halvo with one clear-text HTTP/2 server (srv: more of its block);
    .port is where it listens."""
    srv = start_http(server, None, "%s\nserver { listen LISTEN http2 %s;\n%s}"
                     % (http, listen, srv), workers=workers, main=main,
                     allowed=allowed)
    # "/" is a response larger than a client's first window, so that its
    # stream stays open until the client moves the window or resets it
    html = srv.prefix / "html"
    html.mkdir(exist_ok=True)
    (html / "index.html").write_bytes(b"x" * 100000)
    return srv


def worker_of(srv):
    """The server's one worker, once it is up."""
    deadline = time.time() + 5
    while not srv.pid_path.exists() or not srv.pid_path.read_text().strip():
        assert time.time() < deadline, "no pid file"
        time.sleep(0.02)
    return workers(srv.master_pid(), 1)[0]


def rss_kb(pid):
    return int(status(pid, "VmRSS"))


def sanitized(pid):
    """Whether the process runs under AddressSanitizer, whose quarantine
    keeps freed memory: its size says nothing of the server's then."""
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


def frame(ftype, flags=0, sid=0, payload=b"", length=None):
    n = len(payload) if length is None else length
    return struct.pack(">I", n)[1:] + bytes([ftype, flags]) \
        + struct.pack(">I", sid) + payload


def settings(*params, flags=0):
    return frame(SETTINGS, flags, 0,
                 b"".join(struct.pack(">HI", k, v) for k, v in params))


def ping(opaque=b"12345678", flags=0):
    return frame(PING, flags, 0, opaque)


def window_update(sid, increment):
    return frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", increment))


def rst_stream(sid, code):
    return frame(RST_STREAM, 0, sid, struct.pack(">I", code))


def priority(sid, depend, weight=16, exclusive=False):
    return frame(PRIORITY, 0, sid,
                 struct.pack(">IB", depend | (exclusive << 31), weight - 1))


def header_block(path="/"):
    return hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"),
                                   (":path", path),
                                   (":authority", "localhost")])


def headers(sid, flags=END_HEADERS | END_STREAM, block=None):
    return frame(HEADERS, flags, sid, header_block() if block is None
                 else block)


class Frame:
    def __init__(self, ftype, flags, sid, payload):
        self.type, self.flags, self.sid, self.payload = \
            ftype, flags, sid, payload

    def u32(self, at=0):
        return struct.unpack(">I", self.payload[at:at + 4])[0]

    def __repr__(self):
        return "Frame(type=%d, flags=%#x, sid=%d, %r)" % (
            self.type, self.flags, self.sid, self.payload[:24])


class Client:
    """One connection speaking frames; reads keep what is not taken yet.

    A PING from the server is answered as it is read, as a client does
    (a server shutting down waits for that answer), unless answer_pings
    is cleared."""

    answer_pings = True

    def __init__(self, port, preface=True, timeout=5, rcvbuf=None,
                 host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.eof = False
        if preface:
            self.send(PREFACE + settings())

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()

    def _more(self, deadline):
        left = deadline - time.time()
        if left <= 0:
            raise TimeoutError("no frame in time")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(1 << 20)
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def parsed(self):
        """The next whole frame already received, or None."""
        if len(self.buf) >= 9:
            n = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) >= 9 + n:
                f = Frame(self.buf[3], self.buf[4],
                          struct.unpack(">I", self.buf[5:9])[0]
                          & 0x7fffffff, self.buf[9:9 + n])
                self.buf = self.buf[9 + n:]
                return f
        return None

    def next_frame(self, timeout=5):
        """The next frame, or None at the end of the stream."""
        deadline = time.time() + timeout
        while True:
            f = self.parsed()
            if f is not None:
                if f.type == PING and not f.flags & ACK and self.answer_pings:
                    try:
                        self.send(ping(f.payload, ACK))
                    except OSError:
                        pass
                return f
            if self.eof or not self._more(deadline):
                return None

    def expect(self, ftype, flags=None, timeout=5,
               skip=(SETTINGS, WINDOW_UPDATE, HEADERS, DATA)):
        """The next frame of that type; frames of the types in skip that
        come first are passed over, any other is a failure."""
        while True:
            f = self.next_frame(timeout)
            assert f is not None, "closed while waiting for type %d" % ftype
            if f.type == ftype and (flags is None or f.flags == flags):
                return f
            assert f.type in skip, "unexpected %r" % f

    def handshake(self):
        """Takes the server's SETTINGS, WINDOW_UPDATE and its ACK."""
        first = [self.next_frame(), self.next_frame()]
        assert [f.type for f in first] == [SETTINGS, WINDOW_UPDATE], first
        self.expect(SETTINGS, ACK, skip=())
        return first

    def alive(self, opaque=b"stillok!"):
        """The connection still answers a PING."""
        self.send(ping(opaque))
        f = self.expect(PING, ACK, skip=(SETTINGS, WINDOW_UPDATE, RST_STREAM,
                                         HEADERS, DATA))
        return f.payload == opaque

    def goaway(self, timeout=5):
        """(last stream id, error code) of the GOAWAY that comes, and the
        connection is closed after it."""
        f = self.expect(GOAWAY, timeout=timeout,
                        skip=(SETTINGS, WINDOW_UPDATE, PING, RST_STREAM,
                              HEADERS, DATA))
        return f.u32() & 0x7fffffff, f.u32(4)

    def closed(self, timeout=5):
        """Waits for the end of the stream; any frame on the way fails."""
        f = self.next_frame(timeout)
        assert f is None, "frame %r before the close" % f
        return True


class H2Peer:
    """The HTTP/2 side of a scripted backend (Scripted(session=...)), one
    per connection through h2: every whole stream goes to
    handler(headers, body), which returns (headers, [DATA parts],
    trailers or None); each part leaves in a frame of its own."""

    def __init__(self, handler):
        import h2.config
        import h2.connection

        self.handler = handler
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False,
                                             header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.greeting = self.conn.data_to_send()
        self.streams = {}

    def feed(self, data):
        import h2.events as ev

        for e in self.conn.receive_data(data):
            if isinstance(e, ev.RequestReceived):
                self.streams[e.stream_id] = (list(e.headers), b"")
            elif isinstance(e, ev.DataReceived):
                self.conn.acknowledge_received_data(
                    e.flow_controlled_length, e.stream_id)
                h, b = self.streams[e.stream_id]
                self.streams[e.stream_id] = (h, b + e.data)
            elif isinstance(e, ev.StreamEnded):
                self._answer(e.stream_id, *self.streams.pop(e.stream_id))
            elif isinstance(e, ev.ConnectionTerminated):
                return None
        return self.conn.data_to_send()

    def _answer(self, sid, headers, body):
        rheaders, parts, trailers = self.handler(headers, body)
        last = len(parts) - 1
        self.conn.send_headers(sid, rheaders,
                               end_stream=not parts and not trailers)
        for i, part in enumerate(parts):
            self.conn.send_data(sid, part,
                                end_stream=i == last and not trailers)
        if trailers:
            self.conn.send_headers(sid, trailers, end_stream=True)
