"""Small MP4 files built by hand, for the cases real encoders never write,
and a reader of the atoms a cut rewrites.

A track is given as its samples: per sample its duration and its bytes
(each sample's bytes are its own index, repeated, so that where a chunk
offset points tells which sample it is), how many samples each chunk
holds, and which samples are sync samples.  make() lays the file out with
the moov before or after the mdat; the keyword hooks replace or add atoms
so that one case breaks one rule."""

import struct


def atom(name, payload):
    return struct.pack(">I4s", 8 + len(payload), name.encode()) + payload


def full(name, payload, version=0, flags=0):
    return atom(name, struct.pack(">I", (version << 24) | flags) + payload)


def table(name, rows, fmt):
    return full(name, struct.pack(">I", len(rows))
                + b"".join(struct.pack(fmt, *r) for r in rows))


class Track:
    def __init__(self, kind="vide", timescale=1000, durations=(100,) * 20,
                 sizes=None, per_chunk=2, sync=None, uniform=None):
        self.kind, self.timescale = kind, timescale
        self.durations = list(durations)
        n = len(self.durations)
        self.sizes = list(sizes) if sizes else [10 + i % 7 for i in range(n)]
        if uniform:
            self.sizes = [uniform] * n
        self.uniform = uniform
        self.per_chunk = per_chunk
        self.sync = sync
        # stbl atoms added or put instead, by name (None drops one)
        self.replace, self.extra = {}, []

    def chunks(self):
        out, i = [], 0
        while i < len(self.sizes):
            out.append(list(range(i, min(i + self.per_chunk, len(self.sizes)))))
            i += self.per_chunk
        return out

    def data(self, i):
        return bytes([i % 251]) * self.sizes[i]

    def stbl(self, offsets, co64=False):
        stts = []
        for d in self.durations:
            if stts and stts[-1][1] == d:
                stts[-1][0] += 1
            else:
                stts.append([1, d])
        ch = self.chunks()
        stsc = []
        for i, c in enumerate(ch):
            if not stsc or stsc[-1][1] != len(c):
                stsc.append((i + 1, len(c), 1))
        atoms = {
            "stsd": full("stsd", struct.pack(">I", 1) + atom("xxxx", b"\0" * 8)),
            "stts": table("stts", stts, ">II"),
            "stss": table("stss", [(s + 1,) for s in self.sync], ">I")
                    if self.sync is not None else None,
            "stsc": table("stsc", stsc, ">III"),
            "stsz": full("stsz", struct.pack(">II", self.uniform, len(self.sizes)))
                    if self.uniform else
                    full("stsz", struct.pack(">II", 0, len(self.sizes))
                         + b"".join(struct.pack(">I", s) for s in self.sizes)),
            "stco": None if co64 else table("stco", [(o,) for o in offsets], ">I"),
            "co64": table("co64", [(o,) for o in offsets], ">Q") if co64 else None,
        }
        atoms.update(self.replace)
        body = b"".join(a for a in atoms.values() if a) + b"".join(self.extra)
        return atom("stbl", body)

    def trak(self, movie_timescale, offsets, co64=False):
        duration = sum(self.durations)
        tkhd = full("tkhd", struct.pack(">IIIII", 0, 0, 1, 0,
                                        duration * movie_timescale
                                        // self.timescale) + b"\0" * 64)
        mdhd = full("mdhd", struct.pack(">IIII", 0, 0, self.timescale,
                                        duration) + b"\0" * 4)
        hdlr = full("hdlr", struct.pack(">I4s", 0, self.kind.encode())
                    + b"\0" * 13)
        head = (full("vmhd", b"\0" * 8, flags=1) if self.kind == "vide"
                else full("smhd", b"\0" * 4))
        dinf = atom("dinf", full("dref", struct.pack(">I", 1)
                                 + full("url ", b"", flags=1)))
        minf = atom("minf", head + dinf + self.stbl(offsets, co64))
        return atom("trak", tkhd + atom("mdia", mdhd + hdlr + minf))


def make(tracks, faststart=True, co64=False, timescale=1000,
         moov_extra=b"", top_extra=b"", mvhd=None):
    """The file's bytes: ftyp, then moov and mdat in the order asked."""
    ftyp = atom("ftyp", b"isom\0\0\2\0isomiso2")
    data, places = b"", []
    for t in tracks:
        offs = []
        for c in t.chunks():
            offs.append(len(data))
            data += b"".join(t.data(i) for i in c)
        places.append(offs)
    duration = max(sum(t.durations) * timescale // t.timescale for t in tracks)
    if mvhd is None:
        mvhd = full("mvhd", struct.pack(">IIII", 0, 0, timescale, duration)
                    + b"\0" * 80)

    def moov(base):
        return atom("moov", mvhd + b"".join(
            t.trak(timescale, [base + o for o in offs], co64)
            for t, offs in zip(tracks, places)) + moov_extra)

    mdat_head = 8
    if faststart:
        size = len(moov(0))
        base = len(ftyp) + size + len(top_extra) + mdat_head
        return ftyp + moov(base) + top_extra + atom("mdat", data)
    base = len(ftyp) + mdat_head
    return ftyp + atom("mdat", data) + top_extra + moov(base)


CONTAINERS = {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf"}


def atoms(data, start=0, end=None, path=""):
    """{path: [(offset, size, header size), ...]} of the atoms a cut
    rewrites, path such as "moov/trak/mdia/minf/stbl/stco"."""
    out, o, end = {}, start, len(data) if end is None else end
    while o + 8 <= end:
        size, name = struct.unpack(">I4s", data[o:o + 8])
        head = 8
        if size == 1:
            size, head = struct.unpack(">Q", data[o + 8:o + 16])[0], 16
        elif size == 0:
            size = end - o
        name = name.decode("latin-1")
        p = path + name
        out.setdefault(p, []).append((o, size, head))
        if name in CONTAINERS:
            for k, v in atoms(data, o + head, o + size, p + "/").items():
                out.setdefault(k, []).extend(v)
        o += size
    return out


def entries(data, where, fmt):
    """The rows of a table atom at (offset, size, header size)."""
    o, _, head = where
    n = struct.unpack(">I", data[o + head + 4:o + head + 8])[0]
    w = struct.calcsize(fmt)
    p = o + head + 8
    return [struct.unpack(fmt, data[p + i * w:p + (i + 1) * w]) for i in range(n)]
