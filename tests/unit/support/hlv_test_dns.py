"""A scripted name server for the resolver's tests.

    hlv_test_dns.py PORT LOG

Serves UDP and TCP on 127.0.0.1:PORT and writes one line per query to LOG
("udp A name" / "tcp AAAA name").  The first label of the name asks for
a behaviour ("loopback" gets 127.0.0.1); anything else gets one A record 192.0.2.1 and no AAAA.
"""

import socket
import struct
import sys
import threading
import time

A, CNAME, PTR, AAAA, SRV = 1, 5, 12, 28, 33
TYPES = {A: "A", CNAME: "CNAME", PTR: "PTR", AAAA: "AAAA", SRV: "SRV"}

port = int(sys.argv[1])
log = open(sys.argv[2], "a", buffering=1)
lock = threading.Lock()


def parse(msg):
    ident, = struct.unpack(">H", msg[:2])
    i, labels = 12, []
    while msg[i]:
        n = msg[i]
        labels.append(msg[i + 1:i + 1 + n].decode())
        i += 1 + n
    qtype, = struct.unpack(">H", msg[i + 1:i + 3])
    return ident, ".".join(labels), qtype, msg[12:i + 5]


def header(ident, nan, flags=0x8180):
    return struct.pack(">HHHHHH", ident, flags, 1, nan, 0, 0)


def record(name, rtype, data, ttl=300, rclass=1):
    return name + struct.pack(">HHIH", rtype, rclass, ttl, len(data)) + data


QNAME = b"\xc0\x0c"        # a pointer to the question's name


def encode(name):
    return b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"


def reply(msg, tcp):
    ident, name, qtype, question = parse(msg)
    first = name.split(".")[0]
    end = 12 + len(question)       # where the first answer starts

    def answer(*records, flags=0x8180):
        return header(ident, len(records), flags) + question + b"".join(records)

    def a(addr):
        return record(QNAME, A, socket.inet_aton(addr))

    if first == "silent":
        return None

    # a name of this machine, for backends on loopback
    if first == "loopback":
        return answer(a("127.0.0.1")) if qtype == A else answer()

    if first in ("trunc", "split") and not tcp:
        return answer(flags=0x8380)

    if first in ("trunc", "split") and tcp:
        if qtype == A:
            return answer(a("192.0.2.7"), a("192.0.2.8"))
        return answer()

    if first == "wrongid":
        right = answer(a("192.0.2.9"))
        wrong = struct.pack(">H", ident ^ 0x5a5a) + right[2:]
        return [wrong, right] if qtype == A else answer()

    if first == "opcode":
        return answer(a("192.0.2.1"), flags=0x8980)

    if first == "loop":
        # a CNAME whose target points at itself
        at = end + 2 + 10
        return answer(record(QNAME, CNAME, bytes([0xc0 | at >> 8, at & 0xff])))

    if first == "badlabel":
        return answer(record(QNAME, CNAME, b"\x80abc\x00"))

    if first == "outside":
        return answer(record(QNAME, CNAME, b"\xc0\xff"))

    if first == "shortrr":
        return answer(a("192.0.2.1"))[:-2]

    if first == "badclass":
        return answer(record(QNAME, A, socket.inet_aton("192.0.2.1"),
                             rclass=3))

    if first == "mixed":
        if qtype == A:
            return answer(record(QNAME, AAAA, b"\x20\x01" + b"\x00" * 14))
        return answer()

    if qtype == SRV and name.split(".")[2] == "rootsrv":
        # the target "." says there is no such service
        return answer(record(QNAME, SRV, struct.pack(">HHH", 1, 1, 80) + b"\0"))

    if first.startswith("deep"):
        # deepN.test is a CNAME of deepN+1.test, for ever
        return answer(record(QNAME, CNAME,
                             encode("deep%d.test" % (int(first[4:]) + 1))))

    if first == "rootcname":
        return answer(record(QNAME, CNAME, b"\0"))

    if first == "halfnx":
        # no such name for A, yet an address for AAAA
        if qtype == A:
            return answer(flags=0x8183)
        return answer(record(QNAME, AAAA, b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\1"))

    if first == "nx":
        return answer(flags=0x8183)

    if first == "formerr":
        return answer(flags=0x8181)

    if first == "ttls":
        # the smallest TTL of the answer counts, wherever it stands
        if qtype == A:
            return answer(*[record(QNAME, A, socket.inet_aton(ip), ttl=t)
                            for ip, t in (("192.0.2.1", 600),
                                          ("192.0.2.2", 5),
                                          ("192.0.2.3", 600))])
        return answer()

    if first == "ttlfamily":
        # the family asked first has the smaller one
        if qtype == A:
            return answer(record(QNAME, A, socket.inet_aton("192.0.2.1"),
                                 ttl=5))
        return answer(record(QNAME, AAAA, b"\x20\x01\x0d\xb8" + b"\0" * 11
                             + b"\1", ttl=600))

    if first == "ttltop":
        # a TTL with its top bit set is negative: it counts as 0
        if qtype == A:
            return answer(record(QNAME, A, socket.inet_aton("192.0.2.1"),
                                 ttl=0x80000258))
        return answer()

    if qtype == SRV and name.split(".")[2] == "ttls":
        return answer(*[record(QNAME, SRV, struct.pack(">HHH", 1, 1, port)
                               + encode("plain.test"), ttl=t)
                        for port, t in ((80, 600), (81, 5), (82, 600))])

    if qtype == A:
        return answer(a("192.0.2.1"))

    return answer()


def note(transport, msg):
    ident, name, qtype, question = parse(msg)
    with lock:
        log.write("%s %s %s\n" % (transport, TYPES.get(qtype, qtype), name))


def serve_udp(s):
    while True:
        msg, peer = s.recvfrom(4096)
        note("udp", msg)
        out = reply(msg, False)
        if out is None:
            continue
        for m in out if isinstance(out, list) else [out]:
            s.sendto(m, peer)


def serve_tcp_client(c):
    buf, held, split = b"", [], False
    while True:
        # a split answer waits for a second one to share its reads, but
        # not for ever: how the queries fall into reads is the kernel's
        c.settimeout(0.3 if held else None)
        try:
            data = c.recv(65536)
        except socket.timeout:
            data = None
        if data == b"":
            c.close()
            return
        buf += data or b""
        while len(buf) >= 2:
            n, = struct.unpack(">H", buf[:2])
            if len(buf) < n + 2:
                break
            msg, buf = buf[2:n + 2], buf[n + 2:]
            note("tcp", msg)
            split = split or parse(msg)[1].startswith("split")
            r = reply(msg, True)
            for m in r if isinstance(r, list) else [r] if r else []:
                held.append(struct.pack(">H", len(m)) + m)
        if split and len(held) < 2 and data is not None:
            continue
        out, held = b"".join(held), []
        was_split, split = split, False
        if not out:
            continue
        if was_split:
            # one message and a half, then the rest
            cut = len(out) - 7
            c.sendall(out[:cut])
            time.sleep(0.2)
            c.sendall(out[cut:])
        else:
            c.sendall(out)


def serve_tcp(s):
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve_tcp_client, args=(c,), daemon=True).start()


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", port))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(("127.0.0.1", port))
tcp.listen(8)

threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
log.write("ready\n")
serve_udp(udp)
