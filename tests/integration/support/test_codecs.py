"""The wire codecs of the helper package: each encoder's bytes as the
protocol lays them out, each decoder giving back what was encoded, and
complete() telling a whole request from a part of one."""

import struct

import pytest

from halvo_test import fastcgi, grpcframes, memcached, scgi, uwsgi


def prefixes_are_incomplete(complete, data):
    return all(complete(data[:i]) is None for i in range(len(data)))


def test_fastcgi_request_round_trips():
    params = [(b"SCRIPT_FILENAME", b"/x.php"), (b"LONG", b"v" * 200),
              (b"N" * 130, b""), (b"EMPTY", b"")]
    body = bytes(range(256)) * 300      # 76800 bytes: three STDIN records
    data = fastcgi.request(params, body, keep_conn=True)
    assert data[:16] == (b"\x01\x01\x00\x01\x00\x08\x00\x00"
                         b"\x00\x01\x01\x00\x00\x00\x00\x00")
    assert data.endswith(b"\x01\x05\x00\x01\x00\x00\x00\x00")
    records, rest = fastcgi.split(data)
    assert rest == b""
    assert [t for t, _, _ in records] == [fastcgi.BEGIN_REQUEST,
                                          fastcgi.PARAMS, fastcgi.PARAMS] \
        + [fastcgi.STDIN] * 4
    assert all(len(c) <= 32768 for _, _, c in records)
    assert fastcgi.complete(data + b"next") == len(data)
    assert prefixes_are_incomplete(fastcgi.complete, data[:200])
    req = fastcgi.parse_request(data)
    assert (req.role, req.flags, req.request_id) == (fastcgi.RESPONDER,
                                                     fastcgi.KEEP_CONN, 1)
    assert req.params == params and req.stdin == body
    assert req.param("LONG") == b"v" * 200


@pytest.mark.parametrize("length, encoded", [
    (0, b"\x00"), (127, b"\x7f"), (128, b"\x80\x00\x00\x80"),
    (70000, b"\x80\x01\x11\x70"),
])
def test_fastcgi_pair_lengths(length, encoded):
    # one byte below 128, else four with the top bit set
    content = fastcgi.pairs([(b"k", b"v" * length)])
    assert content[:1] == b"\x01" and content[1:1 + len(encoded)] == encoded
    assert fastcgi.parse_pairs(content) == [(b"k", b"v" * length)]


def test_fastcgi_records_are_padded_to_eight():
    for n in range(17):
        r = fastcgi.record(fastcgi.STDOUT, b"x" * n)
        assert len(r) % 8 == 0 and r[6] == -n % 8
        assert fastcgi.split(r)[0] == [(fastcgi.STDOUT, 1, b"x" * n)]
    # a record not yet whole stays in the rest
    r = fastcgi.record(fastcgi.STDOUT, b"abc")
    assert fastcgi.split(r + r[:9]) == ([(fastcgi.STDOUT, 1, b"abc")], r[:9])
    with pytest.raises(ValueError):
        fastcgi.split(b"\x02" + r[1:])


def test_fastcgi_response_round_trips():
    out = b"Status: 404 Not Found\r\nX-A: 1\r\n\r\n" + b"b" * 70000
    data = fastcgi.response(out, stderr=b"warned", app_status=3)
    r = fastcgi.parse_response(data)
    assert (r.stdout, r.stderr, r.app_status, r.protocol_status) == (
        out, b"warned", 3, fastcgi.REQUEST_COMPLETE)
    head, body = r.head_and_body()
    assert head == [("Status", "404 Not Found"), ("X-A", "1")]
    assert body == b"b" * 70000
    with pytest.raises(ValueError, match="END_REQUEST"):
        fastcgi.parse_response(data[:-16])


def test_uwsgi_packet_layout_and_round_trip():
    # no variables: the 4-byte header with size 0, then the body
    assert uwsgi.packet([], b"body", 5, 9) == b"\x05\x00\x00\x09body"
    key = b"K" * 300
    data = uwsgi.packet([(key, b"v"), (b"CONTENT_LENGTH", b"3")], b"abc",
                        raw=b"RAW")
    assert data[4:6] == b"\x2c\x01"     # 300 little-endian
    assert struct.unpack("<H", data[1:3])[0] == len(data) - 4 - 3
    p = uwsgi.parse(data)
    assert p.variables == [(key, b"v"), (b"CONTENT_LENGTH", b"3")]
    assert (p.raw, p.body, p.var("CONTENT_LENGTH")) == (b"RAW", b"abc", b"3")
    assert uwsgi.complete(data + b"more") == len(data)
    assert prefixes_are_incomplete(uwsgi.complete, data)
    # the 16-bit size of the variables bounds them
    with pytest.raises(ValueError):
        uwsgi.packet([(b"k", b"v" * 40000), (b"l", b"v" * 40000)])


def test_scgi_request_layout_and_round_trip():
    # the number before the colon is the block's length, NULs counted
    assert scgi.request([]) == b"17:CONTENT_LENGTH\x000\x00,"
    data = scgi.request([("SCGI", "1"), ("HTTP_HOST", "h")], b"hello")
    assert data.startswith(b"36:CONTENT_LENGTH\x005\x00SCGI\x001\x00")
    assert data.endswith(b",hello")
    r = scgi.parse(data)
    assert r.headers == [(b"CONTENT_LENGTH", b"5"), (b"SCGI", b"1"),
                         (b"HTTP_HOST", b"h")]
    assert r.body == b"hello" and r.header("HTTP_HOST") == b"h"
    assert scgi.complete(data + b"x") == len(data)
    assert prefixes_are_incomplete(scgi.complete, data)


@pytest.mark.parametrize("bad", [
    b"017:CONTENT_LENGTH\x000\x00,",        # a leading zero
    b"17:CONTENT_LENGTH\x000\x00;",         # no comma
    b"x7:",
    b"6:SCGI\x001\x00,",                    # CONTENT_LENGTH not first
])
def test_scgi_parse_refuses_what_is_no_request(bad):
    with pytest.raises(ValueError):
        scgi.parse(bad)


def test_memcached_commands_and_answers_round_trip():
    assert memcached.get("k 1") == b"get k 1\r\n"
    assert memcached.store("k", b"a\r\nb", flags=3) == \
        b"set k 3 0 4\r\na\r\nb\r\n"
    assert memcached.parse_command(b"get a%20b\r\n") == [b"get", b"a%20b"]
    assert memcached.complete(b"get a\r\nget b\r\n") == 7
    assert memcached.complete(b"get a\r") is None
    assert memcached.hit("k", b"abc", 2) == b"VALUE k 2 3\r\nabc\r\nEND\r\n"
    # a value may hold the end marker itself
    answer = (b"VALUE a 2 9\r\nx\r\nEND\r\ny\r\n"
              b"VALUE b 0 0\r\n\r\nEND\r\n")
    assert memcached.parse_values(answer + b"tail") == (
        {b"a": (2, b"x\r\nEND\r\ny"), b"b": (0, b"")}, b"tail")
    assert memcached.parse_values(memcached.MISS) == ({}, b"")
    assert all(memcached.parse_values(answer[:i]) is None
               for i in range(len(answer)))
    with pytest.raises(ValueError):
        memcached.parse_values(b"SERVER_ERROR out of memory\r\n")


def test_grpc_messages_round_trip():
    body = grpcframes.message(b"") + grpcframes.message(b"x" * 70000) \
        + grpcframes.message(b"z", compressed=True)
    assert body[:5] == b"\0\0\0\0\0" and body[-6:] == b"\x01\0\0\0\x01z"
    assert grpcframes.messages(body) == [b"", b"x" * 70000, b"z"]
    for cut in (3, 7):
        with pytest.raises(ValueError):
            grpcframes.messages(body[:cut])
