"""The memcached text protocol, both ways: the commands a client sends
("get", "set") and the lines a server answers ("VALUE ... END", "STORED"),
so that a test can fill a real memcached, or a scripted backend can read
halvo's "get" and answer it."""

from .wire import to_bytes as _b

END = b"\r\nEND\r\n"


def get(*keys):
    return b"get " + b" ".join(_b(k) for k in keys) + b"\r\n"


def store(key, value, flags=0, exptime=0):
    value = _b(value)
    return b"set %s %d %d %d\r\n%s\r\n" % (_b(key), flags, exptime,
                                          len(value), value)


def hit(key, data, flags=0):
    """A server's answer to a "get" of one key that is there."""
    data = _b(data)
    return b"VALUE %s %d %d\r\n%s" % (_b(key), flags, len(data), data) + END


MISS = b"END\r\n"


def parse_command(line):
    """One command line with or without its CRLF -> [words] as bytes."""
    if line.endswith(b"\r\n"):
        line = line[:-2]
    if not line or b"\r" in line or b"\n" in line:
        raise ValueError("not one command line: %r" % line)
    return line.split(b" ")


def complete(data):
    """The length of the first command line in data, or None: for a
    scripted backend's until (the "get" halvo sends has no data block)."""
    eol = data.find(b"\r\n")
    return eol + 2 if eol >= 0 else None


def parse_values(data):
    """A server's answer to a "get", through its END line ->
    ({key: (flags, data)}, bytes after END); None while incomplete,
    ValueError on a line that is none of VALUE and END."""
    found, pos = {}, 0
    while True:
        eol = data.find(b"\r\n", pos)
        if eol < 0:
            return None
        line = data[pos:eol]
        if line == b"END":
            return found, data[eol + 2:]
        words = line.split(b" ")
        if words[0] != b"VALUE" or len(words) not in (4, 5):
            raise ValueError("unexpected line %r" % line)
        n = int(words[3])
        start = eol + 2
        if len(data) < start + n + 2:
            return None
        if data[start + n:start + n + 2] != b"\r\n":
            raise ValueError("value of %r not ended by CRLF" % words[1])
        found[words[1]] = (int(words[2]), data[start:start + n])
        pos = start + n + 2
