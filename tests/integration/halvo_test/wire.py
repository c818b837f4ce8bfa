"""What the codec modules share: names and values as bytes, given as a
dict or as pairs, and looked up in decoded pairs."""


def to_bytes(s):
    return s.encode() if isinstance(s, str) else s


def byte_pairs(given):
    """A dict or pairs of str or bytes -> [(bytes, bytes)], in order."""
    items = given.items() if hasattr(given, "items") else given
    return [(to_bytes(k), to_bytes(v)) for k, v in items]


def lookup(pairs, name, default=None):
    """The first value of name (str or bytes) in decoded pairs."""
    name = to_bytes(name)
    for k, v in pairs:
        if k == name:
            return v
    return default
