"""SCGI requests: one netstring ("<length>:" the block ",") whose block is
NUL-terminated names and values with CONTENT_LENGTH first, then the body
as it is."""

from .wire import byte_pairs, lookup


def request(headers, body=b""):
    """headers: a dict or pairs of str or bytes after CONTENT_LENGTH, which
    this writes from body."""
    block = b"CONTENT_LENGTH\0%d\0" % len(body)
    for name, value in byte_pairs(headers):
        block += name + b"\0" + value + b"\0"
    return b"%d:%s,%s" % (len(block), block, body)


class Request:
    def __init__(self, headers, body):
        self.headers = headers      # [(name, value)] as bytes, in order
        self.body = body

    def header(self, name, default=None):
        return lookup(self.headers, name, default)


def _netstring(data):
    """(block, offset after the comma), None while incomplete; ValueError
    when the bytes are no netstring."""
    colon = data.find(b":")
    if colon < 0:
        if data and (len(data) > 10 or not data.isdigit()):
            raise ValueError("no netstring length in %r" % data[:16])
        return None
    digits = data[:colon]
    if not digits.isdigit() or (len(digits) > 1 and digits[0:1] == b"0"):
        raise ValueError("bad netstring length %r" % digits)
    end = colon + 1 + int(digits)
    if len(data) < end + 1:
        return None
    if data[end:end + 1] != b",":
        raise ValueError("netstring without its comma")
    return data[colon + 1:end], end + 1


def _pairs(block):
    if block and not block.endswith(b"\0"):
        raise ValueError("header block does not end in NUL")
    words = block.split(b"\0")[:-1]
    if len(words) % 2:
        raise ValueError("a name without its value")
    return list(zip(words[0::2], words[1::2]))


def parse(data):
    """A request with CONTENT_LENGTH bytes of body -> Request; the first
    header must be CONTENT_LENGTH."""
    got = _netstring(data)
    if got is None:
        raise ValueError("netstring cut short")
    block, end = got
    headers = _pairs(block)
    if not headers or headers[0][0] != b"CONTENT_LENGTH":
        raise ValueError("CONTENT_LENGTH is not the first header")
    return Request(headers, data[end:end + int(headers[0][1])])


def complete(data):
    """The length of the first whole request in data, or None: for a
    scripted backend's until."""
    got = _netstring(data)
    if got is None:
        return None
    block, end = got
    headers = _pairs(block)
    n = end + int(headers[0][1]) if headers else end
    return n if len(data) >= n else None
