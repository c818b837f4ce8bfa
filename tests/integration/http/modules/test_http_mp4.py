"""mp4: cuts of real files made by ffmpeg, with the moov first and last,
checked packet by packet against the source; the settings; Range on a
cut; and crafted files that break one rule each, which must be refused
with 500 and their error line rather than read or written past."""

import re
import shutil
import struct
import subprocess

import pytest

from halvo_test import mp4
from halvo_test.stdclients import hc
from halvo_test.web import make_site, start_http

FFMPEG = shutil.which("ffmpeg")
pytestmark = pytest.mark.skipif(FFMPEG is None, reason="ffmpeg is missing")

ENCODE = ["ffmpeg", "-v", "error", "-y",
          "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
          "-t", "10", "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p",
          "-c:a", "aac", "-b:a", "16k", "-shortest"]


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("mp4")
    out = {}
    for name, flags in (("last", []), ("first", ["-movflags", "+faststart"])):
        path = d / (name + ".mp4")
        subprocess.run(ENCODE + flags + [str(path)], check=True, timeout=60)
        out[name] = path.read_bytes()
    return out


def site(server, prefix, files, extra=""):
    make_site(prefix, files)
    return start_http(server, prefix, """
        server {
            listen LISTEN;
            location / { mp4; EXTRA }
            location /key/ { alias HTML/; mp4; mp4_start_key_frame on; }
            location /small/ { alias HTML/; mp4; mp4_buffer_size 1k; }
            location /tight/ { alias HTML/; mp4; mp4_buffer_size 1k;
                               mp4_max_buffer_size 1k; }
        }""", EXTRA=extra, HTML=str(prefix / "html"))


@pytest.fixture
def srv(server, prefix, media):
    return site(server, prefix, {"last.mp4": media["last"],
                                 "first.mp4": media["first"]})


def packets(path):
    """Per stream: [(dts, pts, duration, size, hash)] of the packets as
    they are in the file (stream copy: the hash is of the sample bytes)."""
    # -copyinkf: a cut starts where it was asked, not at a key frame
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0",
                          "-c", "copy", "-copyinkf", "-f", "framemd5", "-"],
                         check=True, capture_output=True, timeout=30)
    streams = {}
    for line in out.stdout.decode().splitlines():
        if line.startswith("#"):
            continue
        f = [x.strip() for x in line.split(",")]
        streams.setdefault(int(f[0]), []).append(
            (int(f[1]), int(f[2]), int(f[3]), int(f[4]), f[5]))
    return streams


def timescales(data):
    """The mdhd timescale of each track, in file order."""
    a = mp4.atoms(data)
    return [struct.unpack(">I", data[o + 20:o + 24])[0]
            for o, _, _ in a["moov/trak/mdia/mdhd"]]


def mdhd_duration(data):
    o = mp4.atoms(data)["moov/trak/mdia/mdhd"][0][0]
    return struct.unpack(">I", data[o + 24:o + 28])[0]


def expected(src, ts, start_ms, length_ms):
    """The packets a cut of the stream keeps: from the first that is not
    over by the start, as many as end by the length after it."""
    base = src[0][0]
    target = ts * start_ms // 1000
    first = sum(1 for p in src if p[0] - base + p[2] <= target)
    kept = src[first:]
    if length_ms:
        end = ts * length_ms // 1000
        b = kept[0][0] if kept else 0
        kept = [p for p in kept if p[0] - b + p[2] <= end]
    return kept


def relative(pk):
    """Times from the stream's first packet (the cut has no edit list);
    the last packet's duration left out: readers take it from the track
    duration, which is the time asked for, not a whole number of samples"""
    b = pk[0][0] if pk else 0
    out = [(p[0] - b, p[1] - p[0], p[2], p[3], p[4]) for p in pk]
    return [o[:2] + (None if i == len(out) - 1 else o[2],) + o[3:]
            for i, o in enumerate(out)]


def fetch(port, path, tmp_path, name="cut.mp4"):
    r = hc(port, path)
    assert r.status == 200, (path, r.status)
    assert int(r.header("Content-Length")) == len(r.body)
    f = tmp_path / name
    f.write_bytes(r.body)
    return r, f


CUTS = [(2.5, 6.2), (0, 3), (3, None), (1.05, 1.3), (0.1, 9.9), (7, 20)]


@pytest.mark.parametrize("layout", ["last", "first"])
def test_cuts_match_source_packets(srv, media, tmp_path, layout):
    src_path = tmp_path / "src.mp4"
    src_path.write_bytes(media[layout])
    src = packets(src_path)
    ts = timescales(media[layout])
    for start, end in CUTS:
        q = "start=%s" % start + ("&end=%s" % end if end else "")
        r, cut = fetch(srv.port, "/%s.mp4?%s" % (layout, q), tmp_path)
        # the moov comes first in every cut, the media data last
        assert r.body[4:8] == b"ftyp"
        top = list(mp4.atoms(r.body))
        assert top.index("moov") < top.index("mdat")
        start_ms = int(round(start * 1000))
        length_ms = int(round(end * 1000)) - start_ms if end and end > start else 0
        got = packets(cut)
        assert sorted(got) == sorted(src)
        for s in src:
            want = relative(expected(src[s], ts[s], start_ms, length_ms))
            assert relative(got[s]) == want, (q, s)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                "stream=nb_frames", "-of", "csv=p=0",
                                str(cut)], capture_output=True, timeout=30)
        assert probe.stderr == b"", (q, probe.stderr)
        assert probe.stdout.split() == [str(len(got[s])).encode()
                                        for s in sorted(got)]


def test_key_frame_start(srv, media, tmp_path):
    """Between two key frames the video starts at the earlier one, with an
    edit list that skips to the start, and decodes without an error."""
    _, cut = fetch(srv.port, "/key/first.mp4?start=3.45&end=6", tmp_path)
    data = cut.read_bytes()
    a = mp4.atoms(data)
    elst = a["moov/trak/edts/elst"]
    assert len(elst) == 1 and elst[0][1] == 36
    assert a["moov/trak/edts"][0][1] == 44
    o = elst[0][0]
    _, n, seg, media_time, rate = struct.unpack(">IIQQI", data[o + 8:o + 36])
    ts = timescales(data)[0]
    # key frames every second: the sample playing at 3.45 s is the fifth
    # after the one at 3 s, and the edit list skips the four before it
    assert n == 1 and media_time == ts * 4 // 10 and rate == 0x00010000
    assert seg == 2550 * struct.unpack(">I", data[
        a["moov/mvhd"][0][0] + 20:a["moov/mvhd"][0][0] + 24])[0] // 1000
    first = mp4.entries(data, a["moov/trak/mdia/minf/stbl/stss"][0], ">I")
    assert first[0] == (1,)
    dec = subprocess.run(["ffmpeg", "-v", "error", "-i", str(cut), "-f",
                          "null", "-"], capture_output=True, timeout=30)
    assert dec.returncode == 0 and dec.stderr == b""
    # without the setting, or on a key frame, no edit list
    plain = []
    for path in ("/first.mp4?start=3.45&end=6", "/key/first.mp4?start=3&end=6"):
        _, cut = fetch(srv.port, path, tmp_path)
        plain.append(cut.read_bytes())
        assert "moov/trak/edts" not in mp4.atoms(plain[-1])
    # the media duration grows by the samples before the start
    assert mdhd_duration(data) - mdhd_duration(plain[0]) == media_time


def test_whole_file_and_arguments(srv, media):
    for path, layout in (("/first.mp4", "first"), ("/first.mp4?x=1", "first"),
                         ("/first.mp4?start=abc", "first"),
                         ("/first.mp4?start=0", "first"),
                         ("/last.mp4?start=1.2.3", "last")):
        r = hc(srv.port, path)
        assert r.status == 200 and r.body == media[layout], path
    r = hc(srv.port, "/first.mp4", {"Range": "bytes=0-9"})
    assert r.status == 206 and r.body == media["first"][:10]
    # the moov last with start=0: a new file with the moov first
    r = hc(srv.port, "/last.mp4?start=0")
    assert r.status == 200 and r.body != media["last"]
    top = list(mp4.atoms(r.body))
    assert top.index("moov") < top.index("mdat")
    # end alone is from 0; an end before the start is to the end
    assert hc(srv.port, "/first.mp4?end=4").body == \
        hc(srv.port, "/first.mp4?start=0&end=4").body
    assert hc(srv.port, "/first.mp4?start=6&end=2").body == \
        hc(srv.port, "/first.mp4?start=6").body
    assert hc(srv.port, "/first.mp4", method="POST").status == 405


def test_buffer_sizes(srv, tmp_path):
    a = hc(srv.port, "/last.mp4?start=2&end=5").body
    b = hc(srv.port, "/small/last.mp4?start=2&end=5").body
    c = hc(srv.port, "/small/first.mp4?start=2&end=5").body
    assert a == b == c
    r = hc(srv.port, "/tight/first.mp4?start=2&end=5")
    assert r.status == 500
    assert re.search(r'mp4 moov atom is too large:\d+, you may want to '
                     r'increase mp4_max_buffer_size', srv.log_text())


def test_range_on_cut(srv):
    whole = hc(srv.port, "/first.mp4?start=2&end=5").body
    r = hc(srv.port, "/first.mp4?start=2&end=5", {"Range": "bytes=100-2099"})
    assert r.status == 206 and r.body == whole[100:2100]
    assert r.header("Content-Range") == "bytes 100-2099/%d" % len(whole)
    # one range only: two are answered with the whole cut
    r = hc(srv.port, "/first.mp4?start=2&end=5", {"Range": "bytes=0-1,5-6"})
    assert r.status == 200 and r.body == whole
    r = hc(srv.port, "/first.mp4?start=2&end=5", {"Range": "bytes=-10"})
    assert r.status == 206 and r.body == whole[-10:]


def sample_at(data, offset):
    """The index of the crafted sample whose bytes lie at offset."""
    return data[offset]


@pytest.mark.parametrize("start,first,skipped", [
    ("1", 10, 0),           # on a key frame: it starts there, nothing skipped
    ("2", 20, 0),           # the last key frame
    ("0", 0, 0),
    ("1.1", 10, 1),         # one past a key frame: that one, and skip one
    ("0.9", 0, 9),          # one before a key frame: the one before
    ("1.9", 10, 9),
])
def test_key_frame_search(server, prefix, start, first, skipped):
    t = mp4.Track(durations=[100] * 30, per_chunk=1, sync=[0, 10, 20])
    srv = site(server, prefix, {"k.mp4": mp4.make([t])})
    r = hc(srv.port, "/key/k.mp4?start=" + start)
    assert r.status == 200
    d = r.body
    a = mp4.atoms(d)
    offs = mp4.entries(d, a["moov/trak/mdia/minf/stbl/stco"][0], ">I")
    assert [sample_at(d, o) for (o,) in offs] == list(range(first, 30))
    stss = mp4.entries(d, a["moov/trak/mdia/minf/stbl/stss"][0], ">I")
    assert stss[0] == (1,)
    if skipped == 0:
        assert "moov/trak/edts" not in a
    else:
        o = a["moov/trak/edts/elst"][0][0]
        media_time = struct.unpack(">Q", d[o + 24:o + 32])[0]
        assert media_time == 100 * skipped


def test_uniform_sample_size_partial_chunks(server, prefix, tmp_path):
    """A table of one sample size still moves the first chunk's offset
    past the samples before the start, and ends the last chunk in time."""
    t = mp4.Track(durations=[100] * 20, per_chunk=4, uniform=9)
    f = mp4.make([t])
    srv = site(server, prefix, {"u.mp4": f})
    # samples 5 to 14: chunk 1 from its second sample, chunk 3 to its third
    r = hc(srv.port, "/u.mp4?start=0.55&end=1.55")
    assert r.status == 200
    d = r.body
    a = mp4.atoms(d)
    offs = mp4.entries(d, a["moov/trak/mdia/minf/stbl/stco"][0], ">I")
    assert [sample_at(d, o) for (o,) in offs] == [5, 8, 12]
    mdat = a["mdat"][0]
    assert mdat[1] - 8 == 10 * 9
    assert d[mdat[0] + 8:] == b"".join(t.data(i) for i in range(5, 15))
    stsz = a["moov/trak/mdia/minf/stbl/stsz"][0]
    assert struct.unpack(">II", d[stsz[0] + 12:stsz[0] + 20]) == (9, 10)
    assert mp4.entries(d, a["moov/trak/mdia/minf/stbl/stsc"][0], ">III") == \
        [(1, 3, 1), (2, 4, 1), (3, 3, 1)]


def two():
    return [mp4.Track(durations=[100] * 20, per_chunk=2, sync=[0, 10]),
            mp4.Track(kind="soun", timescale=800, durations=[80] * 20,
                      per_chunk=5)]


def with_stbl(extra=None, replace=None):
    ts = two()
    if extra:
        ts[0].extra.append(extra)
    if replace:
        ts[0].replace.update(replace)
    return mp4.make(ts)


def second_moov():
    f = mp4.make(two())
    moov = mp4.atoms(f)["moov"][0]
    m = f[moov[0]:moov[0] + moov[1]]
    return f[:moov[0]] + m + m + f[moov[0] + moov[1]:]


def big_timescale():
    ts = two()
    mvhd = mp4.full("mvhd", struct.pack(">IIII", 0, 0, 0xffffffff,
                                        0xffffffff) + b"\0" * 80)
    return mp4.make(ts, mvhd=mvhd)


def short_chunks():
    # stsc says 2 chunks of one sample, stts and stsz 4 samples
    t = mp4.Track(durations=[100] * 4, per_chunk=2)
    t.replace["stsc"] = mp4.table("stsc", [(1, 1, 1)], ">III")
    return mp4.make([t])


def stsc_rows(rows):
    t = mp4.Track(durations=[100] * 8, per_chunk=2)
    t.replace["stsc"] = mp4.table("stsc", rows, ">III")
    return mp4.make([t])


CRAFTED = [
    ("second_moov", second_moov, "start=1", "mp4 moov atom is duplicate"),
    ("co64_after_stco",
     lambda: with_stbl(extra=mp4.table("co64", [(0,)] * 10, ">Q")),
     "start=1", "mp4 co64 atom is duplicate"),
    ("second_stsz",
     lambda: with_stbl(extra=mp4.full("stsz", struct.pack(">II", 0, 1)
                                      + struct.pack(">I", 5))),
     "start=1", "mp4 stsz atom is duplicate"),
    ("second_stts",
     lambda: with_stbl(extra=mp4.table("stts", [(1, 100)], ">II")),
     "start=1", "mp4 stts atom is duplicate"),
    ("time_overflow", big_timescale, "start=9999999999",
     "is too large for timescale 4294967295"),
    ("start_chunk_at_count", short_chunks, "start=0.25",
     "start time is out mp4 stco chunks"),
    ("stsc_from_zero", lambda: stsc_rows([(0, 2, 1)]), "start=0.3",
     "invalid mp4 stsc chunks"),
    ("stsc_not_rising", lambda: stsc_rows([(1, 2, 1), (3, 1, 1), (2, 2, 1)]),
     "start=0.1&end=0.5", "invalid mp4 stsc chunks"),
    ("stsc_past_chunks", lambda: stsc_rows([(1, 2, 1), (9, 1, 1)]),
     "start=0.1&end=0.5", "invalid mp4 stsc chunks"),
    ("start_past_movie", lambda: mp4.make(two()), "start=30",
     "mp4 start time exceeds file duration"),
    ("cmov", lambda: mp4.make(two(), moov_extra=mp4.atom("cmov", b"\0" * 8)),
     "start=1", "mp4 compressed moov atom (cmov) is not supported"),
    ("atom_too_small", lambda: mp4.make(two(), top_extra=struct.pack(
        ">I4s", 5, b"free")), "start=1", "mp4 atom is too small:5"),
    ("atom_past_parent",
     lambda: with_stbl(extra=struct.pack(">I4s", 4096, b"junk")),
     "start=1", "mp4 atom too large:4096"),
    ("ftyp_1025", lambda: mp4.atom("ftyp", b"\0" * 1025)
     + mp4.make(two())[32:], "start=1", "mp4 ftyp atom is too large:1025"),
]


def test_crafted_files_refused(server, prefix):
    files = {name + ".mp4": make() for name, make, _, _ in CRAFTED}
    srv = site(server, prefix, files)
    for name, _, args, message in CRAFTED:
        r = hc(srv.port, "/%s.mp4?%s" % (name, args))
        assert r.status == 500, name
        log = srv.log_text()
        assert '[error]' in log and message in log, name
        assert '/%s.mp4"' % name in log.splitlines()[-1], name


def test_track_past_its_end_left_out(server, prefix):
    """A start after one track's end drops that track, not the file."""
    ts = two()
    ts[1].durations = [80] * 5      # 0.5 s of audio
    ts[1].sizes = ts[1].sizes[:5]
    srv = site(server, prefix, {"t.mp4": mp4.make(ts)})
    r = hc(srv.port, "/t.mp4?start=1")
    assert r.status == 200
    assert len(mp4.atoms(r.body)["moov/trak"]) == 1


def test_mdat_over_4g_gets_64_bit_header(server, prefix):
    """A cut of more than 0xfffffff7 bytes of media data (a sparse file):
    the mdat header takes the 64-bit size, and the length counts it."""
    big = 0x80000000
    t = mp4.Track(durations=[100] * 3, per_chunk=1, sizes=[big, big, 16])
    ftyp = mp4.atom("ftyp", b"isom\0\0\2\0isom")
    mvhd = mp4.full("mvhd", struct.pack(">IIII", 0, 0, 1000, 300) + b"\0" * 80)
    size = len(mp4.atom("moov", mvhd + t.trak(1000, [0, 0, 0], co64=True)))
    base = len(ftyp) + size + 16
    moov = mp4.atom("moov", mvhd + t.trak(1000, [base, base + big,
                                                 base + 2 * big], co64=True))
    total = 2 * big + 16
    make_site(prefix, {"big.mp4": ftyp + moov + struct.pack(
        ">I4sQ", 1, b"mdat", total + 16)})
    with open(prefix / "html" / "big.mp4", "r+b") as f:
        f.truncate(base + total)
    srv = site(server, prefix, {})
    r = hc(srv.port, "/big.mp4?start=0&end=0.25", {"Range": "bytes=0-4095"})
    assert r.status == 206
    d = r.body
    moov_size = struct.unpack(">I", d[len(ftyp):len(ftyp) + 4])[0]
    at = len(ftyp) + moov_size
    assert struct.unpack(">I4sQ", d[at:at + 16]) == (1, b"mdat", 2 * big + 16)
    whole = int(r.header("Content-Range").split("/")[1])
    assert whole == at + 16 + 2 * big
    offs = mp4.entries(d, mp4.atoms(d[:at])["moov/trak/mdia/minf/stbl/co64"][0],
                       ">Q")
    assert offs == [(at + 16,), (at + 16 + big,)]
