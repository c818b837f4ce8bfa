#!/usr/bin/python3
"""HTTP/2 streams held by a closed window: what they cost a worker.

Clients open connections that announce an initial stream window (0 by
default: nothing may be sent), start as many streams for a large file as
the server allows, and never read. The script prints the worker's
resident memory before, while they hold the streams, and after they have
closed. One worker, clear-text HTTP/2, sendfile off (as over TLS, the
file is read into memory to be sent), the default output_buffers.

Usage: bench/h2_stalled_streams.py [--connections N] [--streams N]
                                   [--window BYTES] [--size BYTES]
No root needed; HLV_BINARY names another build of halvo.
"""

import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

import hpack

from benchlib import HALVO, free_port, rss_kib, wait_port

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(ftype, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) \
        + struct.pack(">I", sid) + payload


def worker_of(master):
    deadline = time.time() + 10
    while time.time() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    title = f.read()
            except (OSError, ValueError):
                continue
            if ppid == master and b"worker process" in title:
                return int(entry)
        time.sleep(0.05)
    sys.exit("no worker")


def start(work, port, streams):
    conf = os.path.join(work, "halvo.conf")
    with open(conf, "w") as f:
        f.write("""
daemon off;
worker_processes 1;
pid %(w)s/halvo.pid;
error_log %(w)s/error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile off;
    http2_max_concurrent_streams %(s)d;
    server {
        listen 127.0.0.1:%(p)d http2;
        root %(w)s/html;
    }
}
""" % {"w": work, "p": port, "s": streams})
    proc = subprocess.Popen([HALVO, "-p", work + "/", "-c", conf,
                             "-e", os.path.join(work, "error.log")])
    if not wait_port(port):
        sys.exit("halvo did not start")
    return proc


def attack(port, streams, window):
    """One connection: its streams sent, then a PING whose answer says the
    server has read them all."""
    s = socket.create_connection(("127.0.0.1", port))
    block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"),
                                    (":path", "/big.bin"),
                                    (":authority", "localhost")])
    out = PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, window))
    out += b"".join(frame(1, 5, 1 + 2 * i, block) for i in range(streams))
    out += frame(6, 0, 0, b"measured")
    s.sendall(out)
    return s


def answered(s):
    buf = b""
    s.settimeout(30)
    while True:
        while len(buf) >= 9:
            n = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + n:
                break
            f, buf = buf[:9 + n], buf[9 + n:]
            if f[3] == 6 and f[4] & 1 and f[9:] == b"measured":
                return True
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            return False
        buf += data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--connections", type=int, default=60)
    ap.add_argument("--streams", type=int, default=128)
    ap.add_argument("--window", type=int, default=0)
    ap.add_argument("--size", type=int, default=4 << 20)
    args = ap.parse_args()

    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="hlv_bench_")
    os.chmod(work, 0o755)
    os.mkdir(os.path.join(work, "html"))
    with open(os.path.join(work, "html", "big.bin"), "wb") as f:
        f.write(os.urandom(args.size))
    port = free_port()
    proc = start(work, port, args.streams)
    try:
        worker = worker_of(proc.pid)
        before = rss_kib(worker)
        socks = [attack(port, args.streams, args.window)
                 for _ in range(args.connections)]
        # read only as far as the answer (which comes behind whatever the
        # windows let out)
        for c in socks:
            if not answered(c):
                with open(os.path.join(work, "error.log")) as f:
                    sys.exit("the PING went unanswered:\n"
                             + "".join(f.readlines()[-5:]))
        time.sleep(1)
        held = rss_kib(worker)
        for c in socks:
            c.close()
        time.sleep(2)
        after = rss_kib(worker)
        print("%d connections x %d streams, initial window %d, file %d "
              "bytes: worker RSS %d KiB before, %d KiB holding them "
              "(+%d KiB, %.1f KiB a stream), %d KiB after they closed"
              % (args.connections, args.streams, args.window, args.size,
                 before, held, held - before,
                 (held - before) / (args.connections * args.streams),
                 after))
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
