"""Oracles of the keyed balancers, computed independently of halvo from
their formulas with zlib's CRC-32: which server line a key (or a client
address) goes to.

Servers are (text, weight) pairs in configuration order, the text as the
server line writes it."""

import bisect
import ipaddress
import struct
import zlib


def _host_port(text):
    """What a ring point of a server line is made of."""
    if len(text) >= 5 and text[:5].lower() == "unix:":
        return text[5:], ""
    i = len(text)
    while i > 0 and text[i - 1].isdigit():
        i -= 1
    if i > 0 and text[i - 1] == ":":
        return text[:i - 1], text[i:]
    return text, ""


def chash_ring(servers):
    """The sorted ring: (point, server text), first point of equal ones."""
    points = []
    for text, weight in servers:
        host, port = _host_port(text)
        base = (host + "\0" + port).encode()
        prev = 0
        for _ in range(weight * 160):
            # continuing the CRC over the previous point's 4 bytes
            prev = zlib.crc32(struct.pack("<I", prev),
                              zlib.crc32(base)) & 0xffffffff
            points.append((prev, text))
    points.sort(key=lambda p: p[0])
    ring, last = [], None
    for h, text in points:
        if h != last:
            ring.append((h, text))
            last = h
    return ring


def chash_owner(ring, key, usable=lambda text: True):
    """The server line the key's first usable point belongs to."""
    hashes = [h for h, _ in ring]
    i = bisect.bisect_left(hashes, zlib.crc32(key.encode()) & 0xffffffff)
    for step in range(21):
        text = ring[(i + step) % len(ring)][1]
        if usable(text):
            return text
    return None


def _by_weight(servers, w):
    for text, weight in servers:
        if w < weight:
            return text
        w -= weight
    raise AssertionError("weight walk ran past the servers")


def hash_owner(servers, key):
    """The plain method's first pick for a key."""
    total = sum(w for _, w in servers)
    h = (zlib.crc32(key.encode()) >> 16) & 0x7fff
    return _by_weight(servers, h % total)


def ip_hash_owner(servers, address):
    """ip_hash's first pick for a client: IPv4 by its first 3 bytes, IPv6
    by all 16."""
    ip = ipaddress.ip_address(address)
    data = ip.packed[:3] if ip.version == 4 else ip.packed
    h = 89
    for b in data:
        h = (h * 113 + b) % 6271
    return _by_weight(servers, h % sum(w for _, w in servers))


# driving a group through the test protocol module

def group(name, balancer, *lines):
    """An upstream block: the balancer directive, then server lines."""
    return "upstream %s {\n    %s\n%s\n}\n" % (name, balancer, "\n".join(
        "    server %s;" % l for l in lines))


def ask(port, path="/", source="127.0.0.1", timeout=10):
    """One request on a new connection from source: the status, or 0."""
    import socket
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    with s:
        s.bind((source, 0))
        s.connect((host, port))
        s.sendall(b"GET %s HTTP/1.0\r\nHost: t\r\n\r\n" % path.encode())
        resp = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            resp += chunk
    return int(resp.split(b" ", 2)[1]) if resp else 0


class AccessLog:
    """The lines of an access log written as fields joined by "|", read
    as they come."""

    def __init__(self, path):
        self.path, self.seen = path, 0

    def take(self, n=1, timeout=10):
        import time
        deadline = time.time() + timeout
        while True:
            lines = (self.path.read_text().splitlines()
                     if self.path.exists() else [])
            if len(lines) >= self.seen + n:
                got = lines[self.seen:self.seen + n]
                self.seen += n
                return [l.split("|") for l in got]
            assert time.time() < deadline, "%d access log lines" % n
            time.sleep(0.02)
