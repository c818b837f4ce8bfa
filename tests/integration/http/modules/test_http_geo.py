"""geo by networks and by ranges, read through a location that answers
with the variables: IPv4, IPv6 and mapped clients, a source variable,
trusted proxies, the range splits, and the refusals; then a range file of
100,001 lines compiled to its binary base, read back from it, and a base
that is stale, corrupted, damaged or a symbolic link."""

import bisect
import os
import socket
import struct
import time
import zlib

import pytest

from halvo_test.server import free_port
from halvo_test.web import check_http, exchange, start_http


def start(server, prefix, test_modules, body, **kw):
    return start_http(server, prefix, body,
                      main="load_module %s;" %
                      test_modules["hlv_test_return_module"], **kw)


def ask(port, path="/", headers="", family=socket.AF_INET):
    raw = ("GET %s HTTP/1.1\r\nHost: a\r\n%sConnection: close\r\n\r\n"
           % (path, headers)).encode()
    if family == socket.AF_INET6:
        with socket.create_connection(("::1", port), timeout=5) as s:
            s.sendall(raw)
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\r\n\r\n", 1)[1].decode()
    r = exchange(port, raw)[0]
    assert r.status == 200
    return r.body.decode()


def test_networks(server, prefix, test_modules):
    port6 = free_port(socket.AF_INET6, "::1")
    srv = start(server, prefix, test_modules, r"""
        geo $arg_ip $net {
            default        none;
            10.0.0.0/8     A;
            10.1.0.0/16    B;
            10.1.2.3/32    C;
            10.1.2.3       C2;
            10.9.0.0/16    gone;
            delete 10.9.0.0/16;
            192.168.1.5/24 low-bits;
            255.255.255.255 bcast;
            2001:db8::/32  six;
            2001:db8:1::/48 six-more;
        }
        geo $client {
            127.0.0.0/8    v4-client;
            ::1            v6-client;
        }
        geo $arg_ip $nodefault { 10.0.0.0/8 ten; }
        server {
            listen LISTEN; listen [::1]:P6;
            location / { test_return "[$net][$client][$nodefault]"; }
        }""", P6=port6, allowed=())
    log = srv.log_text()
    assert 'low address bits of 192.168.1.5/24 are meaningless' in log
    assert 'duplicate network "10.1.2.3", value: "C2", old value: "C"' in log

    table = [
        ("10.2.0.1", "A"), ("10.1.0.1", "B"), ("10.1.2.3", "C2"),
        ("10.9.1.1", "A"),                 # deleted: the /8 again
        ("192.168.1.77", "low-bits"), ("11.0.0.1", "none"),
        ("255.255.255.255", "bcast"), ("2001:db8::1", "six"),
        ("2001:db8:1::5", "six-more"), ("2001:db9::1", "none"),
        ("::ffff:10.1.0.9", "B"),          # mapped: among the IPv4 networks
        ("not-an-address", "bcast"),       # no address: 255.255.255.255
    ]
    for ip, want in table:
        assert ask(srv.port, "/?ip=" + ip).startswith(
            "[%s][v4-client][" % want), ip
    assert ask(srv.port, "/?ip=10.0.0.1") == "[A][v4-client][ten]"
    assert ask(port6, "/?ip=1.1.1.1", family=socket.AF_INET6) == \
        "[none][v6-client][]"


def test_proxies(server, prefix, test_modules):
    srv = start(server, prefix, test_modules, r"""
        geo $plain {
            proxy 127.0.0.0/8;
            127.0.0.1 peer; 8.8.8.8 public; 10.0.0.1 inner;
        }
        geo $recursive {
            proxy 127.0.0.0/8; proxy 10.0.0.0/8; proxy_recursive;
            127.0.0.1 peer; 8.8.8.8 public; 10.0.0.1 inner;
        }
        geo $untrusted {
            proxy 192.168.0.0/16;
            127.0.0.1 peer; 8.8.8.8 public;
        }
        geo $arg_ip $fromvar {
            proxy 127.0.0.0/8;
            127.0.0.1 peer; 8.8.8.8 public;
        }
        server {
            listen LISTEN;
            location / {
                test_return "$plain|$recursive|$untrusted|$fromvar";
            }
        }""")
    xff = "X-Forwarded-For: 8.8.8.8, 10.0.0.1\r\n"
    assert ask(srv.port, "/", xff) == "inner|public|peer|"
    assert ask(srv.port, "/?ip=127.0.0.1", xff) == "inner|public|peer|"
    assert ask(srv.port, "/?ip=127.0.0.1") == "peer|peer|peer|peer"
    assert ask(srv.port, "/?ip=8.8.4.4", xff) == "inner|public|peer|"


def test_ranges(server, prefix, test_modules):
    srv = start(server, prefix, test_modules, r"""
        geo $arg_ip $r {
            ranges;
            default                     dflt;
            10.0.0.0-10.0.255.255       X;
            10.0.1.0-10.0.1.255         Y;
            10.0.1.0-10.0.1.9           Y-head;
            10.0.1.250-10.0.1.255       Y-tail;
            10.1.255.0-10.2.0.255       across;
            10.3.0.0-10.3.0.10          gone;
            delete 10.3.0.0-10.3.0.10;
            delete 10.4.0.0-10.4.0.1;
            200.0.0.0-255.255.255.255   top;
        }
        server { listen LISTEN; location / { test_return "$r"; } }""")
    assert 'no address range "10.4.0.0-10.4.0.1" to delete' in srv.log_text()
    table = [
        ("10.0.0.1", "X"), ("10.0.2.1", "X"), ("10.0.1.128", "Y"),
        ("10.0.1.5", "Y-head"), ("10.0.1.10", "Y"), ("10.0.1.252", "Y-tail"),
        ("10.0.255.255", "X"), ("10.1.255.0", "across"),
        ("10.1.254.255", "dflt"), ("10.2.0.255", "across"),
        ("10.2.1.0", "dflt"), ("10.3.0.5", "dflt"), ("9.255.255.255", "dflt"),
        ("::ffff:10.0.1.128", "Y"), ("2001:db8::1", "top"),
        ("255.255.255.255", "top"), ("bad", "top"),
    ]
    for ip, want in table:
        assert ask(srv.port, "/?ip=" + ip) == want, ip


@pytest.mark.parametrize("block,error", [
    ("10.0.0.0/8 a; ranges;", 'the "ranges" directive must be the first'),
    ("default a; ranges;", 'the "ranges" directive must be the first'),
    ("ranges; 10.0.0.0-10.0.0.10 X; 10.0.0.5-10.0.0.20 Y;",
     'range "10.0.0.5-10.0.0.20" overlaps "10.0.0.0-10.0.0.10"'),
    ("ranges; 10.0.0.9-10.0.0.1 X;", 'invalid range "10.0.0.9-10.0.0.1"'),
    ("ranges; 10.0.0.1 X;", 'invalid range "10.0.0.1"'),
    ("ranges; 10.0.0.1-10.0.0.x X;", 'invalid range "10.0.0.1-10.0.0.x"'),
    ("10.0.0.0/33 a;", 'invalid network "10.0.0.0/33"'),
    ("one two three;", "invalid number of the geo parameters"),
    ("single;", "invalid number of the geo parameters"),
])
def test_refused(prefix, block, error):
    r = check_http(prefix, "geo $g { %s }" % block)
    assert r.returncode == 1
    assert error in r.stderr, r.stderr


def test_refused_variable_names(prefix):
    for line, bad in [("geo g { }", "g"), ("geo $a b { }", "b")]:
        r = check_http(prefix, line)
        assert r.returncode == 1
        assert 'invalid variable name "%s"' % bad in r.stderr


# the binary range base

COUNT = 100001


def write_ranges(path, count=COUNT):
    """count ranges of 32 addresses from 10.0.0.0, 50 distinct values, as
    the model below answers for them."""
    with open(path, "w") as f:
        for i in range(count):
            a = (10 << 24) + i * 40
            f.write("%s-%s v%d;\n" % (ip4(a), ip4(a + 31), i % 50))
    os.chmod(path, 0o644)


def ip4(n):
    return socket.inet_ntoa(struct.pack("!I", n))


def model(ip, count=COUNT):
    n = struct.unpack("!I", socket.inet_aton(ip))[0] - (10 << 24)
    i = n // 40
    if n < 0 or i >= count or n % 40 >= 32:
        return "dflt"
    return "v%d" % (i % 50)


SAMPLES = ["10.0.0.0", "10.0.0.31", "10.0.0.32", "10.0.0.40", "9.9.9.9",
           ip4((10 << 24) + 65530), ip4((10 << 24) + 65560),
           ip4((10 << 24) + 40 * (COUNT - 1) + 31),
           ip4((10 << 24) + 40 * COUNT)] + \
    [ip4((10 << 24) + k * 7919) for k in range(40)]


def base_http(include="ranges.txt", extra="", after=""):
    return """
        geo $arg_ip $r {
            ranges; default dflt; proxy 192.168.0.0/16;
            %s
            include %s;
            %s
        }""" % (extra, include, after)


def checked(prefix, http):
    """A test of the configuration: its error log, and the time it took."""
    log = prefix / "log" / "error.log"
    if log.exists():
        log.unlink()
    t = time.monotonic()
    r = check_http(prefix, http)
    took = time.monotonic() - t
    assert r.returncode == 0, r.stderr
    return log.read_text(), took


@pytest.fixture
def ranges(prefix):
    write_ranges(prefix / "ranges.txt")
    return prefix / "ranges.txt.bin"


def answers(server, prefix, test_modules):
    srv = start(server, prefix, test_modules, base_http() + """
        server { listen LISTEN; location / { test_return "$r"; } }""")
    got = [ask(srv.port, "/?ip=" + ip) for ip in SAMPLES]
    srv.stop()
    return got, srv.log_text()


def test_base_written_read_back_faster_same_answers(
        server, prefix, test_modules, ranges):
    text_log, text_time = checked(prefix, base_http())
    assert 'creating binary geo range base "%s"' % ranges in text_log
    data = ranges.read_bytes()
    assert data[:6] == b"GEORNG" and data[6:8] == b"\x00\x08"
    assert data[8:12] == struct.pack("=I", 0x12345678)
    assert struct.unpack("=I", data[12:16])[0] == zlib.crc32(data[16:])
    # 51 values of 2 to 4 bytes; a range is stored in every block it
    # touches, and each block's list ends in 8 bytes
    spans = [((10 << 24) + i * 40) for i in range(COUNT)]
    entries = sum(1 + ((a + 31) >> 16) - (a >> 16) for a in spans)
    blocks = len({a >> 16 for a in spans} | {(a + 31) >> 16 for a in spans})
    assert len(data) == 16 + 51 * 24 + 16 + 524288 + 16 * entries + \
        8 * blocks

    base_log, base_time = checked(prefix, base_http())
    assert 'using binary geo range base "%s"' % ranges in base_log
    assert "creating" not in base_log
    assert base_time < text_time, (base_time, text_time)

    want = [model(ip) for ip in SAMPLES]
    got, log = answers(server, prefix, test_modules)
    assert "using binary geo range base" in log
    assert got == want

    os.unlink(ranges)
    os.utime(prefix / "ranges.txt")
    got, log = answers(server, prefix, test_modules)
    assert "creating binary geo range base" in log
    assert got == want


def test_stale_corrupt_damaged_and_foreign_bases(prefix, ranges):
    checked(prefix, base_http())
    good = ranges.read_bytes()

    # the text changed after the base was written
    time.sleep(0.05)
    os.utime(prefix / "ranges.txt")
    log, _ = checked(prefix, base_http())
    assert 'stale binary geo range base "%s"' % ranges in log
    assert "creating binary geo range base" in log
    good = ranges.read_bytes()

    def replace(data):
        ranges.write_bytes(data)
        st = os.stat(prefix / "ranges.txt")
        os.utime(ranges, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))

    # one byte flipped after the header: the text is read, the base rebuilt
    bad = bytearray(good)
    bad[100] ^= 0x55
    replace(bytes(bad))
    log, _ = checked(prefix, base_http())
    assert 'CRC32 mismatch in binary geo range base "%s"' % ranges in log
    assert "creating binary geo range base" in log
    assert ranges.read_bytes() == good

    # offsets that leave the file, or hit the middle of a value, with a
    # CRC that matches: refused, not followed
    def with_crc(data):
        return data[:12] + struct.pack("=I", zlib.crc32(data[16:])) + \
            data[16:]

    table = 16 + 51 * 24 + 16
    first = next(i for i in range(table, table + 524288, 8)
                 if good[i:i + 8] != bytes(8))
    lists = table + 524288
    for at, value in [(first, len(good) + 4096), (first, 0xffffffffffffff),
                      (lists, 20), (lists, 16 + 8), (24, 1 << 40),
                      (16, (1 << 27) | (1 << 28))]:
        bad = bytearray(good)
        bad[at:at + 8] = struct.pack("=Q", value)
        replace(with_crc(bytes(bad)))
        log, _ = checked(prefix, base_http())
        assert 'damaged binary geo range base "%s"' % ranges in log, at
        assert ranges.read_bytes() == good

    # cut short, and of another byte order
    for data in (with_crc(good[:len(good) - 24]), with_crc(good[:40]),
                 with_crc(good[:16]), good[:10],
                 good[:8] + struct.pack(">I", 0x12345678) + good[12:]):
        replace(data)
        log, _ = checked(prefix, base_http())
        assert ("damaged" in log or "incompatible" in log), log
        assert ranges.read_bytes() == good


def test_a_link_at_the_base_name_is_not_followed(prefix, ranges):
    victim = prefix / "victim"
    victim.write_bytes(b"keep me\n")
    os.symlink(victim, ranges)
    log, _ = checked(prefix, base_http())
    assert "creating binary geo range base" in log
    assert victim.read_bytes() == b"keep me\n"
    assert not os.path.islink(ranges)
    assert ranges.read_bytes()[:6] == b"GEORNG"
    assert not list(prefix.glob("ranges.txt.bin.*"))


def test_when_a_base_is_written(prefix):
    write_ranges(prefix / "exact.txt", 100000)
    log, _ = checked(prefix, base_http("exact.txt"))
    assert "creating" not in log
    assert not (prefix / "exact.txt.bin").exists()

    write_ranges(prefix / "ranges.txt")
    line = "1.0.0.0-1.0.0.1 x;"
    for extra, after in [(line, ""), ("", line)]:
        log, _ = checked(prefix, base_http(extra=extra, after=after))
        assert "creating" not in log
        assert not (prefix / "ranges.txt.bin").exists()

    (prefix / "small.txt").write_text("2.0.0.0-2.0.0.1 y;\n")
    log, _ = checked(prefix, base_http(extra="include small.txt;"))
    assert "creating" not in log


def test_mixing_a_base_with_entries_is_refused(prefix, ranges):
    checked(prefix, base_http())
    (prefix / "small.txt").write_text("2.0.0.0-2.0.0.1 y;\n")
    for http, error in [
        (base_http() + "\ngeo $a $b { ranges; 1.0.0.0-1.0.0.1 x; "
         "include ranges.txt; }", "cannot be mixed with usual entries"),
        (base_http(extra="include small.txt;"),
         "cannot be mixed with usual entries"),
        (base_http(extra="include ranges.txt;"),
         'second binary geo range base "%s" cannot be mixed' % ranges),
        (base_http() + "\ngeo $a $b { ranges; include ranges.txt; "
         "include small.txt; }", "cannot be mixed with usual entries"),
    ]:
        r = check_http(prefix, http)
        assert r.returncode == 1, http
        assert error in r.stderr, r.stderr
