"""split_clients against a model of its hash: 10,000 keys sent over one
kept-alive connection land in the bucket the model picks, the shares come
out within their expected counts, and 100% leaves no key unmapped."""

import pytest

from halvo_test.web import Reader, check_http, connect, start_http


def murmur2(data):
    """MurmurHash2, 32 bits, the seed the key's length."""
    m, n = 0x5bd1e995, len(data)
    h = n
    i = 0
    while n - i >= 4:
        k = int.from_bytes(data[i:i + 4], "little")
        k = (k * m) & 0xffffffff
        k ^= k >> 24
        k = (k * m) & 0xffffffff
        h = ((h * m) & 0xffffffff) ^ k
        i += 4
    rest = data[i:]
    if len(rest) >= 3:
        h ^= rest[2] << 16
    if len(rest) >= 2:
        h ^= rest[1] << 8
    if rest:
        h ^= rest[0]
        h = (h * m) & 0xffffffff
    h ^= h >> 13
    h = (h * m) & 0xffffffff
    h ^= h >> 15
    return h


def bounds(shares):
    """The upper bounds as built: each share truncated on its own, the one
    that makes 100% (or "*") covering the rest (None)."""
    out, total, last = [], 0, 0
    for share in shares:
        if share is None:
            out.append(None)
            continue
        total += share
        if total == 10000:
            out.append(None)
            continue
        last += share * 0xffffffff // 10000
        out.append(last)
    return out


def model(shares, values, key):
    h = murmur2(key.encode())
    for bound, value in zip(bounds(shares), values):
        if bound is None or h < bound:
            return value
    return ""


def answers(port, keys, batch=200):
    """$bucket for each key, pipelined over one connection."""
    got = []
    with connect(port, timeout=20) as s:
        rd = Reader(s)
        for i in range(0, len(keys), batch):
            part = keys[i:i + batch]
            s.sendall(b"".join(b"GET /?k=%s HTTP/1.1\r\nHost: a\r\n\r\n"
                               % k.encode() for k in part))
            for _ in part:
                r = rd.response()
                assert r.status == 200
                got.append(r.body.decode()[1:-1])
    return got


CASES = [
    # shares in hundredths of a percent, None for "*"
    ([5000, None], ["half", "rest"]),
    ([50, 9950], ["small", "big"]),
    ([3333, 3333, 3333], ["a", "b", "c"]),
    ([1000, 2000, 7000], ["x", "y", "z"]),
]


def line(share, value):
    if share is None:
        return "* %s;" % value
    return "%d.%02d%% %s;" % (share // 100, share % 100, value)


@pytest.mark.parametrize("shares,values", CASES)
def test_buckets_follow_the_hash(server, prefix, test_modules, shares,
                                 values):
    srv = start_http(server, prefix, """
        split_clients "$arg_k" $bucket { %s }
        server {
            listen LISTEN;
            keepalive_requests 100000;
            location / { test_return "[$bucket]"; }
        }""" % " ".join(line(s, v) for s, v in zip(shares, values)),
        main="load_module %s;" % test_modules["hlv_test_return_module"])

    keys = ["key-%d" % i for i in range(10000)]
    got = answers(srv.port, keys)
    want = [model(shares, values, k) for k in keys]
    assert got == want

    counts = {v: got.count(v) for v in values + [""]}
    for share, value in zip(shares, values):
        if share is not None:
            expected = share  # of 10,000 keys
            assert abs(counts[value] - expected) < 5 * expected ** 0.5 + 10
    if sum(s or 10000 for s in shares) >= 10000:
        assert counts[""] == 0


@pytest.mark.parametrize("block,error", [
    ("50% a; 50.01% b;", "percent total is greater than 100%"),
    ("* a; 10% b;", "percent total is greater than 100%"),
    ("50 a;", 'invalid percent value "50"'),
    ("0% a;", 'invalid percent value "0%"'),
    ("0.001% a;", 'invalid percent value "0.001%"'),
    ("x% a;", 'invalid percent value "x%"'),
    ("99999999999999999% a;", "invalid percent value"),
    ("4294967296.01% a;", "percent total is greater than 100%"),
    ("50%;", "invalid number of parameters"),
    ("50% a b;", "invalid number of parameters"),
])
def test_refused_blocks(prefix, block, error):
    r = check_http(prefix, 'split_clients $remote_addr $s { %s }' % block)
    assert r.returncode == 1
    assert error in r.stderr, r.stderr
    assert "$s" not in r.stderr


def test_refused_variable_name(prefix):
    r = check_http(prefix, "split_clients $remote_addr s { * a; }")
    assert r.returncode == 1
    assert 'invalid variable name "s"' in r.stderr
