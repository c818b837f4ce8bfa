"""Writes the seed corpus of fuzz_dns (see fuzz_dns.cpp for the format).

    /usr/bin/python3 tests/fuzz/seed_dns.py tests/fuzz/corpus/dns
"""

import os
import struct
import sys

A, CNAME, PTR, AAAA, SRV = 1, 5, 12, 28, 33
FRAME_A, FRAME_AAAA, FRAME_SRV, FRAME_PTR4, FRAME_PTR6 = 0, 1, 2, 3, 4
RAW, TCP = 8, 16


def name(text):
    out = b""
    for label in text.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(nan, flags=0x8180, nqs=1):
    # the ident is the framing's; a raw message keeps 0
    return struct.pack(">HHHHHH", 0, flags, nqs, nan, 0, 0)


def rr(owner, rtype, data, ttl=300, rclass=1):
    return owner + struct.pack(">HHIH", rtype, rclass, ttl, len(data)) + data


Q = b"\xc0\x0c"        # the question's name


def msg(mode, body):
    return bytes([mode]) + struct.pack(">H", len(body)) + body


def srv(prio, weight, port, target):
    return struct.pack(">HHH", prio, weight, port) + target


seeds = {
    "a_then_aaaa": msg(FRAME_A, header(2) + rr(Q, A, bytes([192, 0, 2, 1]))
                       + rr(Q, A, bytes([192, 0, 2, 2]), ttl=60))
                   + msg(FRAME_AAAA, header(1)
                         + rr(Q, AAAA, b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\1")),
    "aaaa_empty": msg(FRAME_A, header(1) + rr(Q, A, bytes([192, 0, 2, 1])))
                  + msg(FRAME_AAAA, header(0)),
    "cname": msg(FRAME_A, header(1) + rr(Q, CNAME, name("alias.test")))
             + msg(FRAME_AAAA, header(1) + rr(Q, CNAME, name("alias.test")))
             + msg(FRAME_A, header(1) + rr(Q, A, bytes([192, 0, 2, 3]))),
    "cname_and_a": msg(FRAME_A, header(2) + rr(Q, CNAME, b"\x05alias\xc0\x14")
                       + rr(b"\xc0\x2a", A, bytes([192, 0, 2, 4])))
                   + msg(FRAME_AAAA, header(0)),
    "nx_held": msg(FRAME_A, header(0, flags=0x8183))
               + msg(FRAME_AAAA, header(1) + rr(Q, AAAA, b"\0" * 16)),
    "formerr": msg(FRAME_A, header(0, flags=0x8181)),
    "truncated": msg(FRAME_A, header(0, flags=0x8380))
                 + msg(FRAME_A | TCP, header(1) + rr(Q, A, bytes([10, 0, 0, 1]))),
    "srv": msg(FRAME_SRV, header(2) + rr(Q, SRV, srv(10, 5, 80, name("one.test")))
               + rr(Q, SRV, srv(5, 0, 81, b"\x03two\xc0\x14")))
           + msg(FRAME_A, header(1) + rr(Q, A, bytes([192, 0, 2, 5]))),
    "srv_root_target": msg(FRAME_SRV, header(1) + rr(Q, SRV, srv(1, 1, 80, b"\0"))),
    "ptr_root": msg(FRAME_PTR4, header(1) + rr(Q, PTR, b"\0")),
    "srv_cname": msg(FRAME_SRV, header(1) + rr(Q, CNAME, name("other.test"))),
    "ptr4": msg(FRAME_PTR4, header(1) + rr(Q, PTR, name("host.test"))),
    "ptr6": msg(FRAME_PTR6, header(2) + rr(Q, CNAME, name("x.test"))
                + rr(Q, PTR, name("host6.test"))),
    "loop": msg(FRAME_A, header(1) + rr(Q, CNAME, b"\xc0\x2a")),
    "badlabel": msg(FRAME_A, header(1) + rr(Q, CNAME, b"\x80abc\0")),
    "dname": msg(FRAME_A, header(2) + rr(Q, 39, name("d.test"))
                 + rr(Q, 99, b"text")),
    "raw": msg(RAW, header(1) + name("example.test") + struct.pack(">HH", A, 1)
               + rr(Q, A, bytes([192, 0, 2, 6]))),
    "raw_pointer_question": msg(RAW, header(0) + b"\xc0\x0c\0\1\0\1"),
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for key, data in seeds.items():
    with open(os.path.join(out, key), "wb") as f:
        f.write(b"\x00" + data)
