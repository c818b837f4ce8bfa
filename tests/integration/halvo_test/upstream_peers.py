"""Scripted backends on loopback for the upstream machinery's tests: each
peer answers every connection with one canned script and keeps what it
saw (connections, the bytes received, when each connection ended).

    with Peer(reply=b"HTTP/1.0 200 OK\\r\\n\\r\\n") as p:
        ...  p.port, p.count, p.received

Scripts: reply (bytes sent after the request head arrived, then close),
delay (seconds before replying), hang (accept and never answer),
partial (bytes sent, then close without the rest)."""

import socket
import threading
import time

from .server import free_port


def status_reply(code, *headers):
    lines = ["HTTP/1.0 %d X" % code] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class Peer:
    def __init__(self, reply=None, delay=0.0, hang=False, partial=None,
                 read_body=True, port=None):
        self.reply = reply if reply is not None else status_reply(200)
        self.delay, self.hang, self.partial = delay, hang, partial
        self.read_body = read_body
        # a port given: a backend coming (back) where one was refused
        self.port = port or free_port()
        self.addr = "127.0.0.1:%d" % self.port
        self.count = 0
        self.received = []
        # per connection: the address it came from
        self.sources = []
        # per connection: the time its peer closed it, or None while open
        self.closed_at = []
        self._lock = threading.Lock()
        self._stop = False
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", self.port))
        self._sock.listen(64)
        self._sock.settimeout(0.1)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                c, source = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                n = self.count
                self.count += 1
                self.received.append(b"")
                self.sources.append(source[0])
                self.closed_at.append(None)
            threading.Thread(target=self._serve, args=(c, n),
                             daemon=True).start()

    def _read_request(self, c, n):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                return data, False
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        while self.read_body and len(body) < length:
            chunk = c.recv(65536)
            if not chunk:
                break
            body += chunk
            data += chunk
        return data, True

    def _serve(self, c, n):
        c.settimeout(30)
        try:
            data, ok = self._read_request(c, n)
            self.received[n] = data
            if ok and not self.hang:
                if self.delay:
                    time.sleep(self.delay)
                c.sendall(self.partial if self.partial is not None
                          else self.reply)
            if self.hang or not ok:
                # wait for the other side to go away
                while not self._stop and c.recv(65536):
                    pass
            self.closed_at[n] = time.time()
        except OSError:
            self.closed_at[n] = time.time()
        finally:
            c.close()

    def close(self):
        self._stop = True
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def refused_addr():
    """An address on which nothing listens: connecting is refused."""
    return "127.0.0.1:%d" % free_port()
