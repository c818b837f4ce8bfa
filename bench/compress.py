#!/usr/bin/python3
"""On-the-fly gzip: a 100 KiB text file compressed per request by halvo
(gzip on, level 1 and 6), by lighttpd's mod_deflate and by h2o's compress
at the same level, driven by wrk with "Accept-Encoding: gzip" over
keep-alive connections. A second halvo at the same level shows the noise
floor. Rounds are interleaved and the best round of each server counts;
each server's answer is checked to be gzip and to decompress to the file
before it is measured.

Usage: bench/compress.py [--rounds N] [--seconds S] [--workers N]
Needs root for apt-get (the peers and wrk are installed when missing).
"""

import argparse
import gzip
import os
import subprocess
import sys

from benchlib import (CLIENT_CPUS, SERVER_CPUS, H2o, Halvo, Lighttpd,
                      Table, prepare, rounds, workdir)
import benchlib
from static import wrk

SIZE = 100 * 1024


def text_file(path):
    """Log-like lines: compressible as served text is."""
    words = [b"GET", b"POST", b"/index.html", b"/api/v1/items", b"200",
             b"404", b"Mozilla/5.0", b"curl/7.88", b"gzip", b"keep-alive"]
    rnd = os.urandom(SIZE)
    out = bytearray()
    i = 0
    while len(out) < SIZE:
        out += b"%d.%d.%d.%d - - [%02d/Dec/2026] \"%s %s\" %s %d \"%s\"\n" % (
            rnd[i], rnd[i + 1], rnd[i + 2], rnd[i + 3], rnd[i + 4] % 31,
            words[rnd[i + 5] % 2], words[2 + rnd[i + 6] % 2],
            words[4 + rnd[i + 7] % 2], rnd[i + 8] * 37,
            words[6 + rnd[i + 9] % 2])
        i += 10
    with open(path, "wb") as f:
        f.write(bytes(out[:SIZE]))
    os.chmod(path, 0o644)


def with_gzip(kind, level):
    """A server class of kind whose configuration compresses text/plain
    at level."""

    class Gz(kind):
        def command(self):
            cmd = super().command()
            conf = [a for a in cmd if a.endswith(".conf")][0]
            with open(conf) as f:
                text = f.read()
            if kind is Halvo:
                text = text.replace(
                    "    server {",
                    "    types { text/plain txt; }\n"
                    "    gzip on;\n    gzip_comp_level %d;\n"
                    "    gzip_types text/plain;\n    server {" % level, 1)
            elif kind is Lighttpd:
                text = text.replace(
                    'mimetype.assign = ( "" => "application/octet-stream" )',
                    'mimetype.assign = ( ".txt" => "text/plain" )\n'
                    'server.modules += ( "mod_deflate" )\n'
                    'deflate.mimetypes = ( "text/plain" )\n'
                    'deflate.allowed-encodings = ( "gzip" )\n'
                    'deflate.compression-level = %d' % level)
            else:
                text = text.replace(
                    "        file.dir:",
                    "        compress:\n          gzip: %d\n"
                    "        file.dir:" % level)
            with open(conf, "w") as f:
                f.write(text)
            return cmd

    return Gz


def check(name, server, want):
    out = subprocess.run(
        ["curl", "-s", "-H", "Accept-Encoding: gzip", "-D", "/dev/stderr",
         "http://127.0.0.1:%d/t.txt" % server.port],
        capture_output=True)
    ok = (b"content-encoding: gzip" in out.stderr.lower()
          and gzip.decompress(out.stdout) == want)
    print("%-9s answers %d bytes%s" % (name, len(out.stdout),
                                       "" if ok else ", NOT gzip of the file"))
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--workers", type=int, default=1)
    args = ap.parse_args()

    prepare(["wrk", "lighttpd", "lighttpd-mod-deflate", "h2o", "curl"])

    print("servers on CPUs %s, wrk on CPUs %s; %d rounds of %ds, best round "
          "counts; %d worker(s), 100 KiB text, Accept-Encoding: gzip" % (
              SERVER_CPUS, CLIENT_CPUS, args.rounds, args.seconds,
              args.workers))

    def run(s, sc):
        return wrk(s.port, "/t.txt", args.seconds, 2, 16, False,
                   ["Accept-Encoding: gzip"])

    with workdir({}) as (work, docroot):
        text_file(os.path.join(docroot, "t.txt"))
        with open(os.path.join(docroot, "t.txt"), "rb") as f:
            want = f.read()
        for level in (1, 6):
            kinds = [("halvo", with_gzip(Halvo, level)),
                     ("lighttpd", with_gzip(Lighttpd, level)),
                     ("h2o", with_gzip(H2o, level)),
                     ("halvo-2", with_gzip(Halvo, level))]
            servers = [(n, k(n + "-l%d" % level, docroot, args.workers, work))
                       for n, k in kinds]
            try:
                for n, s in servers:
                    s.start()
                servers = [(n, s) for n, s in servers if check(n, s, want)]
                name = "gzip level %d" % level
                best = rounds(servers, [(name,)], args.rounds, run)
                # the peers are lighttpd and h2o; halvo-2, a second halvo,
                # is the noise floor
                saved = benchlib.KINDS
                benchlib.KINDS = [(n, None) for n, _ in servers
                                  if n != "halvo-2"]
                try:
                    Table(["p50", "p75", "p90", "p99"]).rows([(name,)], best)
                finally:
                    benchlib.KINDS = saved
                if (name, "halvo-2") in best:
                    a, b = best[(name, "halvo")], best[(name, "halvo-2")]
                    print("%-20s %-9s %10.0f  noise floor: halvo / halvo-2 "
                          "= %.2f" % (name, "halvo-2", b.rps,
                                      a.rps / b.rps if b.rps else 0))
            finally:
                for _, s in servers:
                    s.stop()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
