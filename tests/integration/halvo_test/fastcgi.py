"""FastCGI records, both ways: what a web server sends an application
(BEGIN_REQUEST, PARAMS, STDIN) and what comes back (STDOUT, STDERR,
END_REQUEST), so that a test can speak to php-fpm, or a scripted backend
can read halvo's request and answer it."""

import struct

from .wire import byte_pairs, lookup

VERSION = 1
BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR, \
    DATA, GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE = range(1, 12)
RESPONDER = 1
KEEP_CONN = 1
REQUEST_COMPLETE = 0

HEADER = struct.Struct(">BBHHBB")    # version, type, id, length, padding, 0


def record(rtype, content=b"", request_id=1, padding=None):
    """One record; padding by default brings it to a multiple of 8."""
    if padding is None:
        padding = -len(content) % 8
    return HEADER.pack(VERSION, rtype, request_id, len(content), padding, 0) \
        + content + b"\0" * padding


def _length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(params):
    """Name-value pairs (a dict or pairs of str or bytes) as PARAMS
    content: each length in one byte below 128, else in four."""
    out = b""
    for name, value in byte_pairs(params):
        out += _length(len(name)) + _length(len(value)) + name + value
    return out


def parse_pairs(content):
    """PARAMS content -> [(name, value)] as bytes, in order."""
    out, pos = [], 0

    def length():
        nonlocal pos
        if content[pos] < 128:
            pos += 1
            return content[pos - 1]
        n = struct.unpack(">I", content[pos:pos + 4])[0] & 0x7FFFFFFF
        pos += 4
        return n

    while pos < len(content):
        nlen = length()
        vlen = length()
        out.append((content[pos:pos + nlen],
                    content[pos + nlen:pos + nlen + vlen]))
        pos += nlen + vlen
    if pos != len(content):
        raise ValueError("a pair runs past the PARAMS content")
    return out


def split(data):
    """Whole records at the start of data -> ([(type, id, content)], the
    bytes after them); padding is dropped."""
    out, pos = [], 0
    while len(data) - pos >= HEADER.size:
        version, rtype, rid, length, padding, _ = HEADER.unpack_from(data,
                                                                     pos)
        if version != VERSION:
            raise ValueError("record version %d at %d" % (version, pos))
        end = pos + HEADER.size + length + padding
        if end > len(data):
            break
        out.append((rtype, rid, data[pos + HEADER.size:
                                     pos + HEADER.size + length]))
        pos = end
    return out, data[pos:]


def request(params, stdin=b"", keep_conn=False, request_id=1, chunk=32768):
    """A whole responder request: BEGIN_REQUEST, the PARAMS, an empty
    PARAMS, the body in STDIN records and an empty STDIN."""
    out = record(BEGIN_REQUEST, struct.pack(">HB5x", RESPONDER,
                                            KEEP_CONN if keep_conn else 0),
                 request_id)
    body = pairs(params)
    if body:
        out += record(PARAMS, body, request_id)
    out += record(PARAMS, b"", request_id)
    for i in range(0, len(stdin), chunk):
        out += record(STDIN, stdin[i:i + chunk], request_id)
    return out + record(STDIN, b"", request_id)


class Request:
    """A request as an application reads it."""

    def __init__(self, role, flags, params, stdin, request_id):
        self.role = role
        self.flags = flags
        self.params = params        # [(name, value)] as bytes, in order
        self.stdin = stdin
        self.request_id = request_id

    def param(self, name, default=None):
        return lookup(self.params, name, default)


def parse_request(data):
    """A whole request (as complete() measures it) -> Request."""
    records, rest = split(data)
    if rest or not records or records[0][0] != BEGIN_REQUEST:
        raise ValueError("not a whole request beginning with BEGIN_REQUEST")
    role, flags = struct.unpack(">HB5x", records[0][2])
    params, stdin = b"", b""
    for rtype, _, content in records[1:]:
        if rtype == PARAMS:
            params += content
        elif rtype == STDIN:
            stdin += content
    return Request(role, flags, parse_pairs(params), stdin, records[0][1])


def complete(data):
    """The length of the first whole request in data (up to and with its
    empty STDIN record), or None: for a scripted backend's until."""
    pos = 0
    while len(data) - pos >= HEADER.size:
        _, rtype, _, length, padding, _ = HEADER.unpack_from(data, pos)
        pos += HEADER.size + length + padding
        if pos > len(data):
            return None
        if rtype == STDIN and length == 0:
            return pos
    return None


def response(stdout=b"", stderr=b"", app_status=0, request_id=1,
             chunk=65535):
    """An application's answer: STDERR, then STDOUT records and an empty
    one, then END_REQUEST."""
    out = b""
    for i in range(0, len(stderr), chunk):
        out += record(STDERR, stderr[i:i + chunk], request_id)
    for i in range(0, len(stdout), chunk):
        out += record(STDOUT, stdout[i:i + chunk], request_id)
    out += record(STDOUT, b"", request_id)
    return out + record(END_REQUEST, struct.pack(">IB3x", app_status,
                                                 REQUEST_COMPLETE),
                        request_id)


class Response:
    def __init__(self, stdout, stderr, app_status, protocol_status):
        self.stdout = stdout
        self.stderr = stderr
        self.app_status = app_status
        self.protocol_status = protocol_status

    def head_and_body(self):
        """The CGI header lines of stdout as [(name, value)] and the body."""
        head, _, body = self.stdout.partition(b"\r\n\r\n")
        lines = [l.split(b":", 1) for l in head.split(b"\r\n") if l]
        return [(k.decode(), v.strip().decode()) for k, v in lines], body


def parse_response(data):
    """Records up to END_REQUEST -> Response; ValueError without one."""
    records, _ = split(data)
    stdout, stderr = b"", b""
    for rtype, _, content in records:
        if rtype == STDOUT:
            stdout += content
        elif rtype == STDERR:
            stderr += content
        elif rtype == END_REQUEST:
            app, proto = struct.unpack(">IB3x", content)
            return Response(stdout, stderr, app, proto)
    raise ValueError("no END_REQUEST record")
