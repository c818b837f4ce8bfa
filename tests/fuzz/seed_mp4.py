"""Writes the seed corpus of fuzz_mp4 (see fuzz_mp4.cpp for the head):
small files of two tracks laid out both ways, with 64-bit chunk offsets,
a uniform sample size and a 64-bit atom size, each cut a few ways.

    /usr/bin/python3 tests/fuzz/seed_mp4.py tests/fuzz/corpus/mp4
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))

from halvo_test import mp4  # noqa: E402


def head(start, length, key=0, buf=255):
    return struct.pack(">BHHB", key, start, length, buf)


def tracks(uniform=None):
    v = mp4.Track(durations=[100] * 30, per_chunk=3, sync=[0, 10, 20])
    a = mp4.Track(kind="soun", timescale=800, durations=[80] * 25,
                  per_chunk=4, uniform=uniform)
    return [v, a]


def big_size(data):
    # the ftyp with a 64-bit size: 16 bytes of header instead of 8
    size = struct.unpack(">I", data[:4])[0]
    return struct.pack(">I4sQ", 1, b"ftyp", size + 8) + data[8:]


files = {
    "faststart": mp4.make(tracks()),
    "moov_last": mp4.make(tracks(), faststart=False),
    "co64": mp4.make(tracks(), co64=True),
    "uniform": mp4.make(tracks(uniform=12)),
}
files["big_ftyp"] = big_size(files["faststart"])

cuts = {"whole": head(0, 0), "mid": head(7, 12), "key": head(15, 5, key=1),
        "from": head(12, 0, buf=2)}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for fname, data in files.items():
    for cname, h in cuts.items():
        with open(os.path.join(out, "%s_%s" % (fname, cname)), "wb") as f:
            f.write(h + data)
