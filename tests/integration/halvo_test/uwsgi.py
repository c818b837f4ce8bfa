"""The uwsgi packet: a 4-byte header (modifier1, the size of what follows
little-endian, modifier2), variables as 16-bit little-endian
length-prefixed keys and values, an optional raw string in the same size,
then the request body as it is."""

import struct

from .wire import byte_pairs, lookup

HEADER = struct.Struct("<BHB")


def packet(variables, body=b"", modifier1=0, modifier2=0, raw=b""):
    """variables: a dict or pairs of str or bytes, sent in order."""
    data = b""
    for key, value in byte_pairs(variables):
        data += struct.pack("<H", len(key)) + key \
            + struct.pack("<H", len(value)) + value
    data += raw
    if len(data) > 0xFFFF:
        raise ValueError("uwsgi variables of %d bytes" % len(data))
    return HEADER.pack(modifier1, len(data), modifier2) + data + body


class Packet:
    def __init__(self, modifier1, modifier2, variables, raw, body):
        self.modifier1 = modifier1
        self.modifier2 = modifier2
        self.variables = variables  # [(key, value)] as bytes, in order
        self.raw = raw              # bytes after the last whole variable
        self.body = body

    def var(self, key, default=None):
        return lookup(self.variables, key, default)


def _content_length(variables):
    return int(lookup(variables, b"CONTENT_LENGTH") or b"0")


def _variables(data):
    """As many whole variables as data holds, and the bytes after them."""
    out, pos = [], 0
    while len(data) - pos >= 2:
        klen = struct.unpack_from("<H", data, pos)[0]
        vpos = pos + 2 + klen
        if vpos + 2 > len(data):
            break
        vlen = struct.unpack_from("<H", data, vpos)[0]
        if vpos + 2 + vlen > len(data):
            break
        out.append((data[pos + 2:vpos], data[vpos + 2:vpos + 2 + vlen]))
        pos = vpos + 2 + vlen
    return out, data[pos:]


def parse(data):
    """A packet and the CONTENT_LENGTH bytes of body after it -> Packet.
    Bytes of the data size that are no whole variable are the raw string."""
    if len(data) < HEADER.size:
        raise ValueError("short uwsgi header")
    m1, size, m2 = HEADER.unpack_from(data)
    if len(data) < HEADER.size + size:
        raise ValueError("uwsgi packet cut at %d of %d bytes"
                         % (len(data) - HEADER.size, size))
    variables, raw = _variables(data[HEADER.size:HEADER.size + size])
    body = data[HEADER.size + size:]
    return Packet(m1, m2, variables, raw, body[:_content_length(variables)])


def complete(data):
    """The length of the first whole request (packet and CONTENT_LENGTH
    bytes of body) in data, or None: for a scripted backend's until."""
    if len(data) < HEADER.size:
        return None
    size = HEADER.unpack_from(data)[1]
    end = HEADER.size + size
    if len(data) < end:
        return None
    variables, _ = _variables(data[HEADER.size:end])
    end += _content_length(variables)
    return end if len(data) >= end else None
