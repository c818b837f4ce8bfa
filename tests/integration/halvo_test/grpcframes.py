"""gRPC's length-prefixed messages, the body of a gRPC request and
response: a compressed flag byte, a 4-byte big-endian length, the
message."""

import struct

PREFIX = struct.Struct(">BI")

# what a gRPC call carries beside the messages
HEADERS = [("content-type", "application/grpc"), ("te", "trailers")]


def message(payload, compressed=False):
    return PREFIX.pack(1 if compressed else 0, len(payload)) + payload


def messages(data):
    """A body -> [payload]; ValueError when it ends inside a message."""
    out, pos = [], 0
    while pos < len(data):
        if len(data) - pos < PREFIX.size:
            raise ValueError("a message prefix cut at %d" % pos)
        _, n = PREFIX.unpack_from(data, pos)
        pos += PREFIX.size
        if len(data) - pos < n:
            raise ValueError("a message of %d bytes cut at %d"
                             % (n, len(data) - pos))
        out.append(data[pos:pos + n])
        pos += n
    return out
