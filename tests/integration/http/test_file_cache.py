"""The disk cache, driven by the test protocol module against scripted
backends that send exactly the headers a case needs: the file layout on
disk, the cache statuses, the lock, validity from the backend's headers,
Vary variants, the manager's limits and the loader after a restart."""

import glob
import os
import struct
import threading
import time

import pytest

from halvo_test.clients import http2
from halvo_test.disks import LIMIT, WRITE_FAILED
from halvo_test.scripted import Reply
from halvo_test.server import free_port
from halvo_test.wait import wait_for
from halvo_test.web import get, start_http


RECORD = struct.Struct("<Qqqqqq I H H H B 128s B 128s 16s 4x")
assert RECORD.size == 336


def reply(*headers, body=b"", status=200):
    lines = ["HTTP/1.0 %d X" % status] + list(headers)
    lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def start(server, prefix, test_modules, location, path_params="",
          extra="", http="", **places):
    main = "load_module %s;" % test_modules["hlv_test_upstream_module"]
    body = """
        log_format cache '$request_uri|$upstream_cache_status|$status';
        test_cache_path CACHE levels=1:2 keys_zone=one:1m %s;
        %s
        server {
            listen LISTEN;
            access_log log/cache.log cache;
            location / {
                test_pass BACKEND;
                test_cache one;
                add_header X-Cache $upstream_cache_status always;
                %s
            }
            %s
        }""" % (path_params, http, location, extra)
    places.setdefault("CACHE", prefix / "cache")
    return start_http(server, prefix, body, main=main, **places)


def cache_files(prefix):
    return sorted(f for f in glob.glob(str(prefix / "cache" / "**"),
                                       recursive=True)
                  if os.path.isfile(f) and not os.path.islink(f))


def read_record(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = RECORD.unpack_from(data)
    names = ("version valid_sec updating_sec error_sec last_modified date "
             "crc32 valid_msec header_start body_start etag_len etag "
             "vary_len vary variant").split()
    rec = dict(zip(names, fields))
    rec["data"] = data
    return rec


def status(r):
    return r.header("X-Cache")


def test_miss_then_hit_and_the_file_layout(server, prefix, test_modules,
                                           scripted):
    body = b"cached body"
    sb = scripted([reply("Cache-Control: max-age=100",
                         "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT",
                         'ETag: "v1"', body=body)])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address)

    r1 = get(srv.port, "/k?a=1")
    r2 = get(srv.port, "/k?a=1")
    assert (r1.status, status(r1), r1.body) == (200, "MISS", body)
    assert (r2.status, status(r2), r2.body) == (200, "HIT", body)
    assert len(sb.requests) == 1

    files = cache_files(prefix)
    assert len(files) == 1
    name = os.path.basename(files[0])
    import hashlib
    import zlib
    key = b"/k?a=1"
    assert name == hashlib.md5(key).hexdigest()
    # levels 1:2 come from the end of the name
    assert files[0].endswith("/%s/%s/%s" % (name[-1], name[-3:-1], name))

    rec = read_record(files[0])
    now = time.time()
    assert rec["version"] == 5
    assert now + 90 < rec["valid_sec"] <= now + 101
    assert rec["last_modified"] == 1767225600
    assert abs(rec["date"] - now) < 5
    assert rec["crc32"] == zlib.crc32(key)
    assert rec["header_start"] == 336 + 6 + len(key) + 1
    data = rec["data"]
    assert data[336:342 + len(key) + 1] == b"\nKEY: " + key + b"\n"
    head = data[rec["header_start"]:rec["body_start"]]
    assert head.startswith(b"HTTP/1.0 200 X\r\n") and head.endswith(
        b"\r\n\r\n")
    assert data[rec["body_start"]:] == body
    assert rec["etag"][:rec["etag_len"]] == b'"v1"'
    assert rec["vary_len"] == 0 and rec["variant"] == b"\0" * 16


# what a backend's header lines and the validity table make of a response:
# whether the second request is a HIT
@pytest.mark.parametrize("headers,location,cached", [
    (["Cache-Control: max-age=100"], "", True),
    (["Cache-Control: s-maxage=100, max-age=0"], "", True),
    (["Cache-Control: max-age=0"], "", False),
    (["Cache-Control: max-age=100x"], "", False),
    (["Cache-Control: private, max-age=100"], "", False),
    (["Cache-Control: no-cache"], "test_cache_valid 1m;", False),
    (["Cache-Control: no-store"], "test_cache_valid 1m;", False),
    (["Expires: Thu, 01 Jan 2099 00:00:00 GMT"], "", True),
    (["Expires: Thu, 01 Jan 2015 00:00:00 GMT"], "test_cache_valid 1m;",
     False),
    (["X-Accel-Expires: 100"], "", True),
    (["X-Accel-Expires: 0", "Cache-Control: max-age=100"], "", False),
    (["X-Accel-Expires: @4102444800", "Cache-Control: private"], "", True),
    (["X-Accel-Expires: 100", "Cache-Control: no-cache"], "", True),
    (["Cache-Control: max-age=100", "Set-Cookie: a=b"], "", False),
    (["Cache-Control: max-age=100", "Set-Cookie: a=b"],
     "test_ignore_headers Set-Cookie;", True),
    (["Cache-Control: no-cache"],
     "test_ignore_headers Cache-Control; test_cache_valid 1m;", True),
    (["Cache-Control: max-age=100", "Vary: *"], "", False),
    (["Cache-Control: max-age=100", "Vary: " + "X" * 129], "", False),
    ([], "", False),
    ([], "test_cache_valid 1m;", True),
    ([], "test_cache_valid 404 1m;", False),
    ([], "test_no_cache $arg_n;", False),
])
def test_validity_from_the_backend(server, prefix, test_modules, scripted,
                                   headers, location, cached):
    sb = scripted([reply(*headers, body=b"one"), reply(*headers, body=b"two")])
    srv = start(server, prefix, test_modules, location, BACKEND=sb.address)

    r1 = get(srv.port, "/v?n=1")
    r2 = get(srv.port, "/v?n=1")
    assert (status(r1), r1.body) == ("MISS", b"one")
    if cached:
        assert (status(r2), r2.body) == ("HIT", b"one")
        assert len(sb.requests) == 1
    else:
        assert (status(r2), r2.body) == ("MISS", b"two")
        assert len(sb.requests) == 2


# an answer to a request with credentials is kept for others only when the
# backend says a shared cache may keep it
@pytest.mark.parametrize("headers,cached", [
    ([], False),
    (["Cache-Control: max-age=100"], False),
    (["X-Accel-Expires: 100"], False),
    (["Expires: Thu, 01 Jan 2099 00:00:00 GMT"], False),
    (["Cache-Control: public"], True),
    (["Cache-Control: max-age=100, PUBLIC"], True),
    (["Cache-Control: s-maxage=100"], True),
    (["Cache-Control: max-age=100", "Cache-Control: must-revalidate"], True),
    (["Cache-Control: private, public"], False),
])
def test_credentials_keep_an_answer_private(server, prefix, test_modules,
                                            scripted, headers, cached):
    sb = scripted([reply(*headers, body=b"alice's"),
                   reply(*headers, body=b"anyone's")])
    srv = start(server, prefix, test_modules, "test_cache_valid 1m;",
                BACKEND=sb.address)

    r1 = get(srv.port, "/p", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n")
    r2 = get(srv.port, "/p")
    assert (status(r1), r1.body) == ("MISS", b"alice's")
    if cached:
        assert (status(r2), r2.body) == ("HIT", b"alice's")
    else:
        assert (status(r2), r2.body) == ("MISS", b"anyone's")
    if "private" not in str(headers):
        # what is kept serves a client with credentials too
        r3 = get(srv.port, "/p", "Authorization: Basic Ym9iOnM=\r\n")
        assert status(r3) == "HIT"
    assert len(sb.requests) == (1 if cached else 2)


@pytest.mark.parametrize("valid,code,cached", [
    ("test_cache_valid 404 1m;", 404, True),
    ("test_cache_valid 1m;", 404, False),
    ("test_cache_valid 1m;", 301, True),
    ("test_cache_valid any 1m; test_cache_valid 404 0;", 404, True),
    ("test_cache_valid 404 0; test_cache_valid any 1m;", 404, False),
])
def test_validity_by_status(server, prefix, test_modules, scripted, valid,
                            code, cached):
    sb = scripted([reply(body=b"one", status=code),
                   reply(body=b"two", status=code)])
    srv = start(server, prefix, test_modules, valid, BACKEND=sb.address)

    get(srv.port, "/s")
    r = get(srv.port, "/s")
    assert r.status == code
    assert (status(r) == "HIT") == cached
    assert len(sb.requests) == (1 if cached else 2)


def test_expired_entry_is_fetched_again(server, prefix, test_modules,
                                        scripted):
    sb = scripted([reply("Cache-Control: max-age=1", body=b"one"),
                   reply("Cache-Control: max-age=100", body=b"two")])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address)

    assert status(get(srv.port, "/e")) == "MISS"
    time.sleep(2.1)
    r = get(srv.port, "/e")
    assert (status(r), r.body) == ("EXPIRED", b"two")
    r = get(srv.port, "/e")
    assert (status(r), r.body) == ("HIT", b"two")


@pytest.mark.parametrize("use_stale,second,expect", [
    ("error timeout", None, ("STALE", 200, b"one")),
    ("off", None, (None, 502, None)),
    ("http_503", reply(status=503, body=b"busy"), ("STALE", 200, b"one")),
    ("error", reply(status=503, body=b"busy"), ("EXPIRED", 503, b"busy")),
])
def test_stale_when_the_backend_fails(server, prefix, test_modules, scripted,
                                      use_stale, second, expect):
    replies = [reply("Cache-Control: max-age=1", body=b"one")]
    if second:
        replies.append(second)
    # once the script is used up a request is closed unanswered: an error
    sb = scripted(replies)
    srv = start(server, prefix, test_modules,
                "test_cache_use_stale %s;" % use_stale, BACKEND=sb.address)

    assert status(get(srv.port, "/st")) == "MISS"
    time.sleep(2.1)
    r = get(srv.port, "/st")
    st, code, body = expect
    assert r.status == code
    if st:
        assert status(r) == st
    if body is not None:
        assert r.body == body


# once every server of the group is down the lookup of a peer itself fails;
# the "error" of the stale rules covers it
@pytest.mark.parametrize("use_stale,expect", [
    ("error", ("STALE", 200, b"one")),
    ("http_503", (None, 502, None)),
])
def test_stale_on_no_live_upstreams(server, prefix, test_modules, scripted,
                                    use_stale, expect):
    from halvo_test.scripted import refused_addr

    # after its one answer the backend closes every connection unanswered
    sb = scripted([reply("Cache-Control: max-age=1", body=b"one")])
    srv = start(server, prefix, test_modules,
                "test_cache_use_stale %s;" % use_stale, http="""
                upstream g {
                    server PEER max_fails=1 fail_timeout=30s;
                    server REFUSED max_fails=1 fail_timeout=30s;
                }""", BACKEND="g", PEER=sb.address, REFUSED=refused_addr())

    def no_live():
        return srv.log_text().count("no live upstreams")

    assert status(get(srv.port, "/nl")) == "MISS"
    time.sleep(2.1)
    # both servers fail and are down for their fail timeout
    get(srv.port, "/nl")
    tried, before = len(sb.requests), no_live()

    r = get(srv.port, "/nl")
    st, code, body = expect
    assert r.status == code
    if st:
        assert (status(r), r.body) == (st, body)
    assert no_live() == before + 1
    assert len(sb.requests) == tried


def test_stale_if_error_from_the_response(server, prefix, test_modules,
                                          scripted):
    sb = scripted([reply("Cache-Control: max-age=1, stale-if-error=100",
                         body=b"one")])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address)

    get(srv.port, "/sie")
    time.sleep(2.1)
    r = get(srv.port, "/sie")
    assert (r.status, status(r), r.body) == (200, "STALE", b"one")


def test_background_update_serves_stale_then_updating(server, prefix,
                                                      test_modules,
                                                      scripted):
    sb = scripted([reply("Cache-Control: max-age=1", body=b"one"),
                   Reply(reply("Cache-Control: max-age=100", body=b"two"),
                         delay=1.5)])
    srv = start(server, prefix, test_modules, """
        test_cache_use_stale updating;
        test_cache_background_update on;""", BACKEND=sb.address)

    get(srv.port, "/bg")
    time.sleep(2.1)
    t = time.monotonic()
    r = get(srv.port, "/bg")
    # the stale entry goes out at once; the update runs behind it
    assert (status(r), r.body) == ("STALE", b"one")
    r = get(srv.port, "/bg")
    assert (status(r), r.body) == ("UPDATING", b"one")
    assert time.monotonic() - t < 1.2
    sb.wait_requests(2)
    wait_for(lambda: get(srv.port, "/bg").body == b"two", timeout=5,
             what="the updated entry")
    assert len(sb.requests) == 2
    assert status(get(srv.port, "/bg")) == "HIT"


def test_revalidation_sends_validators_and_refreshes(server, prefix,
                                                     test_modules, scripted):
    sb = scripted([reply("Cache-Control: max-age=1",
                         "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT",
                         'ETag: "e1"', body=b"one"),
                   reply("Cache-Control: max-age=100", status=304)])
    srv = start(server, prefix, test_modules, "test_cache_revalidate on;",
                BACKEND=sb.address)

    get(srv.port, "/rv")
    wait_for(lambda: cache_files(prefix), what="the stored entry")
    before = read_record(cache_files(prefix)[0])
    time.sleep(2.1)
    r = get(srv.port, "/rv")
    assert (r.status, status(r), r.body) == (200, "REVALIDATED", b"one")
    second = sb.requests[1].decode()
    assert "If-Modified-Since: Thu, 01 Jan 2026 00:00:00 GMT\r\n" in second
    assert 'If-None-Match: "e1"\r\n' in second

    # the record is rewritten once the answer is on its way
    after = wait_for(lambda: read_record(cache_files(prefix)[0]),
                     ok=lambda a: a["valid_sec"] > before["valid_sec"],
                     what="the rewritten record")
    assert after["valid_sec"] >= time.time() + 90
    assert after["valid_sec"] > before["valid_sec"]
    assert after["data"][336:] == before["data"][336:]
    r = get(srv.port, "/rv")
    assert (status(r), r.body) == ("HIT", b"one")
    assert len(sb.requests) == 2


def test_bypass_fetches_and_stores(server, prefix, test_modules, scripted):
    sb = scripted([reply("Cache-Control: max-age=100", body=b"one"),
                   reply("Cache-Control: max-age=100", body=b"two")])
    srv = start(server, prefix, test_modules,
                "test_cache_bypass $arg_fresh; test_cache_key $uri;",
                BACKEND=sb.address)

    assert get(srv.port, "/b").body == b"one"
    r = get(srv.port, "/b?fresh=1")
    assert (status(r), r.body) == ("BYPASS", b"two")
    # the bypassing response replaced the entry
    r = get(srv.port, "/b")
    assert (status(r), r.body) == ("HIT", b"two")


def test_min_uses(server, prefix, test_modules, scripted):
    sb = scripted([reply("Cache-Control: max-age=100", body=b"%d" % i)
                   for i in range(3)])
    srv = start(server, prefix, test_modules, "test_cache_min_uses 2;",
                BACKEND=sb.address)

    got = [(status(r), r.body) for r in
           (get(srv.port, "/m") for _ in range(3))]
    assert got == [("MISS", b"0"), ("MISS", b"1"), ("HIT", b"1")]
    assert len(sb.requests) == 2


def test_lock_lets_one_request_fetch(server, prefix, test_modules, scripted):
    sb = scripted([Reply(reply("Cache-Control: max-age=100", body=b"once"),
                         delay=1.0)])
    srv = start(server, prefix, test_modules, "test_cache_lock on;",
                BACKEND=sb.address)

    results = []

    def one():
        results.append(get(srv.port, "/lock"))

    threads = [threading.Thread(target=one) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)

    assert len(results) == 10
    assert all(r.status == 200 and r.body == b"once" for r in results)
    assert sorted(status(r) for r in results) == ["HIT"] * 9 + ["MISS"]
    assert len(sb.requests) == 1


def test_lock_timeout_goes_to_the_backend(server, prefix, test_modules,
                                          scripted):
    sb = scripted([Reply(reply("Cache-Control: max-age=100", body=b"slow"),
                         delay=2.0),
                   reply("Cache-Control: max-age=100", body=b"own")])
    srv = start(server, prefix, test_modules,
                "test_cache_lock on; test_cache_lock_timeout 500ms;",
                BACKEND=sb.address)

    first = []
    t = threading.Thread(target=lambda: first.append(get(srv.port, "/lt")))
    t.start()
    sb.wait_requests(1)
    r = get(srv.port, "/lt")
    assert (status(r), r.body) == ("MISS", b"own")
    t.join(timeout=5)
    assert first[0].body == b"slow"
    assert "cache lock timeout" in srv.log_text()
    # the waiter did not store: the lock holder's response is the entry
    assert get(srv.port, "/lt").body == b"slow"


def test_vary_keeps_variants(server, prefix, test_modules, scripted):
    sb = scripted([reply("Cache-Control: max-age=100",
                         "Vary: Accept-Encoding", body=b"gz"),
                   reply("Cache-Control: max-age=100",
                         "Vary: Accept-Encoding", body=b"plain")])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address)

    gz = "Accept-Encoding: gzip, br\r\n"
    assert get(srv.port, "/va", gz).body == b"gz"
    # spacing differences make no new variant
    r = get(srv.port, "/va", "Accept-Encoding: gzip,br\r\n")
    assert (status(r), r.body) == ("HIT", b"gz")
    r = get(srv.port, "/va", "Accept-Encoding: identity\r\n")
    assert (status(r), r.body) == ("MISS", b"plain")
    r = get(srv.port, "/va", gz)
    assert (status(r), r.body) == ("HIT", b"gz")
    r = get(srv.port, "/va", "Accept-Encoding: identity\r\n")
    assert (status(r), r.body) == ("HIT", b"plain")
    assert len(sb.requests) == 2

    recs = [read_record(f) for f in cache_files(prefix)]
    assert len(recs) == 2
    assert all(r["vary"][:r["vary_len"]] == b"Accept-Encoding"
               for r in recs)
    assert all(r["variant"] != b"\0" * 16 for r in recs)


def test_upstream_cache_status_in_the_log(server, prefix, test_modules,
                                          scripted):
    sb = scripted([reply("Cache-Control: max-age=100", body=b"x")])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address,
                extra="location /none { return 204; }")
    get(srv.port, "/l")
    get(srv.port, "/l")
    get(srv.port, "/none")
    log = prefix / "log" / "cache.log"
    wait_for(lambda: log.exists() and len(log.read_text().splitlines()) == 3,
             what="three log lines")
    assert log.read_text().splitlines() == ["/l|MISS|200", "/l|HIT|200",
                                            "/none|-|204"]


def test_config_errors(prefix, test_modules):
    from halvo_test.web import check_http

    load = "load_module %s;\n" % test_modules["hlv_test_upstream_module"]
    cases = [
        ("test_cache_path c levels=1:3 keys_zone=z:1m;",
         'invalid "levels" "levels=1:3"'),
        ("test_cache_path c levels=1:2:2:1 keys_zone=z:1m;",
         'invalid "levels" "levels=1:2:2:1"'),
        ("test_cache_path c keys_zone=z:1k;", 'keys zone "keys_zone=z:1k" '
         "is too small"),
        # two pages pass the size parse but cannot hold the index, its log
        # context and an entry
        ("test_cache_path c keys_zone=z:8k;", 'keys zone "keys_zone=z:8k" '
         "is too small"),
        ("test_cache_path c levels=1;",
         '"test_cache_path" must have "keys_zone" parameter'),
        ("test_cache_path c keys_zone=z:1m use_temp_path=maybe;",
         'invalid use_temp_path value "use_temp_path=maybe"'),
        ("test_cache_path c keys_zone=z:1m bogus=1;",
         'invalid parameter "bogus=1"'),
        ("test_cache_path c keys_zone=z:1m inactive=x;",
         'invalid inactive value "inactive=x"'),
        ("test_cache_path c keys_zone=z:1m; test_cache_valid 99 1m;",
         'invalid status "99"'),
        ("test_cache_path c keys_zone=z:1m;"
         "server { location / { test_cache y; } }",
         '"test_cache" zone "y" is unknown'),
        ("test_cache_path c keys_zone=z:1m;"
         "server { location / { test_cache z; test_buffer_size 65536;"
         " test_buffers 8 64k; test_busy_buffers_size 128k; } }",
         '"test_buffer_size" must not exceed 65535 with "test_cache"'),
        ("test_cache_path c keys_zone=z:1m;"
         "server { location / { test_store on; test_cache z; } }",
         'is incompatible with "test_store"'),
    ]
    for http, message in cases:
        p = check_conf_of(prefix, load, http)
        assert p.returncode != 0, http
        assert message in (prefix / "log" / "error.log").read_text(), http


def test_the_smallest_keys_zone_loads_and_caches(server, prefix,
                                                test_modules, scripted):
    sb = scripted([reply("Cache-Control: max-age=100", body=b"small")])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address)
    srv.stop()
    text = srv.conf_path.read_text()
    srv.conf_path.write_text(text.replace("keys_zone=one:1m",
                                          "keys_zone=one:12k"))
    srv.start()
    assert status(get(srv.port, "/t")) == "MISS"
    r = get(srv.port, "/t")
    assert (status(r), r.body) == ("HIT", b"small")


def check_conf_of(prefix, main, http):
    from halvo_test.server import check_conf
    (prefix / "log").mkdir(exist_ok=True)
    (prefix / "log" / "error.log").write_text("")
    return check_conf(prefix, "pid log/halvo.pid;\n%s events { }\n"
                      "http {\n%s\n}\n" % (main, http))


def test_invalid_cache_files_are_misses(server, prefix, test_modules,
                                        scripted):
    sb = scripted([reply("Cache-Control: max-age=100", body=b"v%d" % i)
                   for i in range(6)])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address,
                allowed=[r"cache file .* is too small",
                         r"cache file .* has md5 collision"])

    def stored(body):
        # the file is renamed in place once the relay has seen the end
        return wait_for(lambda: [f for f in cache_files(prefix)
                                 if open(f, "rb").read().endswith(body)],
                        what="the stored %r" % body)[0]

    def rewrite(change, path):
        data = bytearray(open(path, "rb").read())
        change(data)
        open(path, "wb").write(bytes(data))

    get(srv.port, "/c")
    path = stored(b"v0")
    cases = [
        # another version: info only
        (lambda d: d.__setitem__(slice(0, 8), struct.pack("<Q", 4)),
         "version mismatch"),
        (lambda d: d.__setitem__(slice(48, 52), b"\0\0\0\0"),
         "has md5 collision"),
        # a body said to start before the header
        (lambda d: d.__setitem__(slice(56, 58), struct.pack("<H", 10)),
         "is too small"),
        # a file cut short of its body start
        (lambda d: d.__delitem__(slice(len(d) - 12, len(d))), "is too small"),
    ]
    for i, (change, message) in enumerate(cases):
        rewrite(change, path)
        r = get(srv.port, "/c")
        assert r.status == 200 and r.body == b"v%d" % (i + 1), message
        assert status(r) == "MISS"
        assert message in srv.log_text()
        path = stored(b"v%d" % (i + 1))
        assert get(srv.port, "/c").body == b"v%d" % (i + 1)


# a file whose size disagrees with the stored answer's length is a miss and
# is replaced; served, it would break the framing on a kept-alive connection
@pytest.mark.parametrize("change", [
    lambda path, body_start: os.truncate(path, body_start + 100000),
    lambda path, body_start: os.truncate(path, body_start),
    lambda path, body_start: open(path, "ab").write(
        b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
], ids=["cut", "no body", "grown"])
def test_a_file_of_the_wrong_size_is_replaced(server, prefix, test_modules,
                                              scripted, change):
    from halvo_test import H1Connection

    bodies = [os.urandom(200000), os.urandom(200000)]
    sb = scripted([reply("Cache-Control: max-age=100", body=b)
                   for b in bodies])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address,
                allowed=[r"cache file .* has size \d+ instead of \d+"])

    assert get(srv.port, "/w").body == bodies[0]
    (path,) = wait_for(lambda: cache_files(prefix), what="the stored entry")
    rec = read_record(path)
    change(path, rec["body_start"])
    size = os.path.getsize(path)

    with H1Connection(srv.port) as c:
        r1 = c.request("GET", "/w")
        r2 = c.request("GET", "/w")
    assert (r1.status, status(r1), r1.body) == (200, "MISS", bodies[1])
    assert (r2.status, status(r2), r2.body) == (200, "HIT", bodies[1])
    assert 'has size %d instead of %d' % (
        size, rec["body_start"] + 200000) in srv.log_text()
    assert len(sb.requests) == 2


def test_cached_bad_gateway(server, prefix, test_modules, scripted):
    sb = scripted([])
    srv = start(server, prefix, test_modules, "test_cache_valid 502 1m;",
                BACKEND=sb.address)
    assert get(srv.port, "/g").status == 502
    r = get(srv.port, "/g")
    assert r.status == 502
    assert len(sb.requests) == 1


def test_head_is_fetched_as_get(server, prefix, test_modules, scripted):
    sb = scripted([reply("Cache-Control: max-age=100", body=b"whole")])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address)
    r = get(srv.port, "/h", method="HEAD")
    assert r.status == 200 and r.body == b""
    assert sb.requests[0].startswith(b"GET /h ")
    r = get(srv.port, "/h")
    assert (status(r), r.body) == ("HIT", b"whole")


@pytest.mark.parametrize("http", [
    "", "open_file_cache max=10;", "sendfile on;",
    "sendfile on; open_file_cache max=10;"],
    ids=["read", "kept", "sendfile", "sendfile-kept"])
def test_large_hits_from_memory_and_file(server, prefix, test_modules,
                                         scripted, http):
    """A hit on a body past what is read whole goes out of the bytes read
    with the header up to a page boundary and the rest of the file: byte
    for byte whatever the header's length puts at that boundary (nothing
    of the body, a byte, most of a page), for the whole body, ranges
    (across the boundary, in two parts) and HEAD, over HTTP/1.1 and 2."""
    # paths of one length: the header lengths, and so where the body starts,
    # differ by the pads alone
    pads = {"/p%04d" % n: n for n in (0, 1500, 3646, 3647, 3648, 4500)}
    bodies = {p: os.urandom(20000 + 37 * i) for i, p in enumerate(pads)}
    sb = scripted([reply("Cache-Control: max-age=100", "Accept-Ranges: bytes",
                         "X-Pad: " + "p" * n,
                         body=bodies[p]) for p, n in pads.items()])
    h2port = free_port()
    srv = start(server, prefix, test_modules, "test_buffer_size 8k;",
                extra="listen 127.0.0.1:%d http2;" % h2port, http=http,
                BACKEND=sb.address)
    for path, body in bodies.items():
        assert (status(get(srv.port, path)), get(srv.port, path).body) \
            == ("MISS", body)
    starts = sorted(read_record(f)["body_start"] for f in cache_files(prefix))
    # the header ends before, at and after the first page boundary
    assert starts[0] < 2048 and starts[-1] > 4096
    assert 4096 in starts and 4095 in starts and 4097 in starts, starts
    for path, body in bodies.items():
        r = get(srv.port, path)
        assert (status(r), r.body) == ("HIT", body)
        r = get(srv.port, path, "Range: bytes=3000-4999\r\n")
        assert (r.status, r.body) == (206, body[3000:5000])
        r = get(srv.port, path, "Range: bytes=0-1,4090-4100\r\n")
        assert r.status == 206 and body[4090:4101] in r.body
        r = get(srv.port, path, method="HEAD")
        assert (r.status, r.body) == (200, b"")
        r = http2(h2port, path=path)
        assert (r.status, r.header("x-cache"), r.body) == (200, "HIT", body)
    assert len(sb.requests) == len(bodies)


def test_short_buffer_for_the_key(server, prefix, test_modules, scripted):
    sb = scripted([reply("Cache-Control: max-age=100", body=b"a"),
                   reply("Cache-Control: max-age=100", body=b"b")])
    srv = start(server, prefix, test_modules,
                "test_buffer_size 1k; test_cache_key %s$uri;" % ("k" * 600),
                BACKEND=sb.address)
    assert get(srv.port, "/x").body == b"a"
    assert get(srv.port, "/x").body == b"b"
    assert ("test_buffer_size 1024 is not enough for cache key, it should "
            "be increased to at least 2048") in srv.log_text()


def fill(srv, n, sb_body=b"x" * 100):
    for i in range(n):
        r = get(srv.port, "/f%d" % i)
        assert r.status == 200
        time.sleep(0.05)


@pytest.mark.parametrize("params,left", [
    # one block a file: below four blocks, room for three
    ("max_size=16k", ["/f2", "/f3", "/f4"]),
    ("min_free=1000000g", []),
    ("inactive=1s", []),
])
def test_manager_trims_oldest_first(server, prefix, test_modules, scripted,
                                    params, left):
    sb = scripted([reply("Cache-Control: max-age=100", body=b"x" * 100)],
                  repeat=True)
    srv = start(server, prefix, test_modules, "", path_params=params,
                BACKEND=sb.address)
    fill(srv, 5)
    wait_for(lambda: len(cache_files(prefix)) == 5, what="five entries")
    # the manager's first pass after the start is within 10 seconds
    wait_for(lambda: len(cache_files(prefix)) == len(left), timeout=15,
             what="the manager's pass")
    time.sleep(0.5)
    import hashlib
    names = sorted(os.path.basename(f) for f in cache_files(prefix))
    assert names == sorted(hashlib.md5(k.encode()).hexdigest() for k in left)
    for k in left:
        assert status(get(srv.port, k)) == "HIT"


def test_loader_after_a_restart(server, prefix, test_modules, scripted,
                                tmp_path):
    sb = scripted([reply("Cache-Control: max-age=100", body=b"kept%d" % i)
                   for i in range(2)])
    srv = start(server, prefix, test_modules, "",
                path_params="loader_files=1 loader_sleep=1ms "
                            "loader_threshold=1ms",
                BACKEND=sb.address,
                allowed=[r"cache file .* is too small"])
    for i in range(2):
        assert get(srv.port, "/r%d" % i).body == b"kept%d" % i
    srv.stop()

    cache = prefix / "cache"
    (cache / "short").write_bytes(b"x" * 500)
    (cache / ("a" * 32)).write_bytes(b"x" * 100)
    temp_name = "b" * 32 + ".0000000001"
    (cache / temp_name).write_bytes(b"x" * 500)
    (cache / "temp").mkdir()
    (cache / "temp" / "c").write_bytes(b"x")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / ("d" * 32)).write_bytes(b"x" * 1000)
    os.symlink(outside, cache / "linkdir")
    os.symlink(outside / ("d" * 32), cache / ("e" * 32))

    srv.start()
    # files written before the start are served while the cache is cold
    assert status(get(srv.port, "/r0")) == "HIT"
    wait_for(lambda: "http file cache: " in srv.log_text(), timeout=75,
             what="the loader's walk")

    assert not (cache / "short").exists()
    assert not (cache / ("a" * 32)).exists()
    assert (cache / temp_name).exists()
    assert (cache / "temp" / "c").exists()
    assert not os.path.lexists(cache / "linkdir")
    assert not os.path.lexists(cache / ("e" * 32))
    assert (outside / ("d" * 32)).exists()

    # the index holds what lies on disk: the two entries, in whole blocks
    line = [ln for ln in srv.log_text().splitlines()
            if "http file cache: " in ln][-1]
    size = sum(os.stat(f).st_blocks * 512 for f in cache_files(prefix)
               if "." not in os.path.basename(f)
               and "/temp/" not in f)
    assert "%s %.3fM" % (cache, size / 1048576.0) in line
    for i in range(2):
        r = get(srv.port, "/r%d" % i)
        assert (status(r), r.body) == ("HIT", b"kept%d" % i)
    assert len(sb.requests) == 2


def test_size_accounting_when_lookups_precede_the_loader(server, prefix,
                                                        test_modules,
                                                        scripted):
    sb = scripted([reply("Cache-Control: max-age=100", body=b"a" * 100),
                   reply("Cache-Control: max-age=1", body=b"b" * 100),
                   reply("Cache-Control: max-age=100", body=b"c" * 100),
                   # after the restart
                   reply("Cache-Control: max-age=100", body=b"B" * 20000),
                   reply("Cache-Control: max-age=100", body=b"d" * 9000)])
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address)
    for k in "abc":
        assert status(get(srv.port, "/" + k)) == "MISS"
    srv.stop()
    time.sleep(2.1)

    srv.start()
    # before the loader's walk: hits found on disk count once however
    # often they are read, a replaced entry counts its new size only, and
    # the walk adds only what no lookup saw
    for _ in range(3):
        assert status(get(srv.port, "/a")) == "HIT"
    r = get(srv.port, "/b")
    assert (status(r), r.body) == ("EXPIRED", b"B" * 20000)
    assert status(get(srv.port, "/d")) == "MISS"
    assert "http file cache: " not in srv.log_text()
    wait_for(lambda: "http file cache: " in srv.log_text(), timeout=75,
             what="the loader's walk")

    line = [ln for ln in srv.log_text().splitlines()
            if "http file cache: " in ln][-1]
    files = cache_files(prefix)
    assert len(files) == 4
    size = sum(os.stat(f).st_blocks * 512 for f in files)
    assert "%s %.3fM" % (prefix / "cache", size / 1048576.0) in line
    assert len(sb.requests) == 5


def test_a_loader_killed_mid_walk_leaves_the_cache_loadable(
        server, prefix, test_modules, scripted):
    import signal
    from halvo_test.procs import alive, children

    sb = scripted([reply("Cache-Control: max-age=100", body=b"x")])
    # the walk sleeps a long while after its first file
    srv = start(server, prefix, test_modules, "",
                path_params="loader_files=1 loader_sleep=30s",
                BACKEND=sb.address,
                allowed=[r"cache loader process \d+ exited on signal 9"])
    get(srv.port, "/w")
    master = srv.master_pid()
    (loader,) = children(master, "cache loader process")

    # the loader's walk begins a minute after the start
    time.sleep(63)
    assert alive(loader)
    os.kill(loader, signal.SIGKILL)
    wait_for(lambda: "cache loader process %d exited on signal 9" % loader
             in srv.log_text(), what="the master reaping the loader")

    # a new generation's loader may walk: the dead one's claim is gone
    os.kill(master, signal.SIGHUP)
    wait_for(lambda: [p for p in children(master, "cache loader process")
                      if p != loader], timeout=10,
             what="a loader of the new generation")


@pytest.mark.parametrize("use_temp_path", ["on", "off"])
def test_use_temp_path(server, prefix, test_modules, scripted,
                       use_temp_path):
    body = os.urandom(200000)
    whole = reply("Cache-Control: max-age=100", body=body)
    # half the body, then the backend waits: the file being written shows
    sb = scripted([Reply(whole, cut=len(whole) - 100000, hold=True)])
    srv = start(server, prefix, test_modules,
                "test_temp_path TEMP; test_max_temp_file_size 1m;"
                " test_buffers 4 8k; test_busy_buffers_size 16k;"
                " test_read_timeout 3s;",
                path_params="use_temp_path=%s" % use_temp_path,
                BACKEND=sb.address, TEMP=prefix / "tmp",
                allowed=[r"upstream timed out"])

    done = []
    t = threading.Thread(target=lambda: done.append(
        _try_get(srv.port, "/big")))
    t.start()

    def written():
        temp = [f for _, _, fs in os.walk(prefix / "tmp") for f in fs]
        beside = [f for f in cache_files(prefix) if "." in
                  os.path.basename(f)]
        return temp, beside

    temp, beside = wait_for(written, ok=lambda w: w[0] or w[1],
                            what="the file being written")
    if use_temp_path == "on":
        assert len(temp) == 1 and beside == []
    else:
        assert temp == [] and len(beside) == 1
        name = os.path.basename(beside[0])
        assert len(name) == 32 + 1 + 10 and name[32] == "."
    t.join(timeout=10)
    # a body cut short is not kept, and its file goes
    assert cache_files(prefix) == []


# a file the cache cannot write is given up: the client gets the whole
# answer, the log says so once, and nothing half-written is kept
@pytest.mark.parametrize("size", [100, 200000])
@pytest.mark.parametrize("use_temp_path", ["on", "off"])
def test_a_full_disk_relays_the_answer_unstored(server, prefix, test_modules,
                                                scripted, full_disk, size,
                                                use_temp_path):
    if full_disk.how == "fsize" and size < LIMIT:
        pytest.skip("the size limit is above a small file")
    bodies = [os.urandom(size) for _ in range(5)]
    sb = scripted([reply("Cache-Control: max-age=100", body=b)
                   for b in bodies])
    h2 = free_port()
    srv = full_disk.start(lambda: start(
        server, prefix, test_modules,
        "test_temp_path CACHE/tmp; test_buffers 4 8k;"
        " test_busy_buffers_size 16k;"
        " test_cache_bypass $arg_fresh; test_cache_key $uri;",
        extra="listen H2 http2;",
        path_params="use_temp_path=%s" % use_temp_path,
        BACKEND=sb.address, H2="127.0.0.1:%d" % h2, CACHE=full_disk.dir,
        allowed=[WRITE_FAILED]))

    import re
    from halvo_test import H1Connection, http2

    # a kept-alive client sees the whole answer and then the next one
    with H1Connection(srv.port) as c:
        r1 = c.request("GET", "/full")
        r2 = c.request("GET", "/full")
    assert (r1.status, status(r1), r1.body) == (200, "MISS", bodies[0])
    assert (r2.status, status(r2), r2.body) == (200, "MISS", bodies[1])
    r3 = http2(h2, "GET", "/full")
    assert (r3.status, r3.body) == (200, bodies[2])
    # a request that bypasses the lookup would store its answer too
    r4 = get(srv.port, "/full?fresh=1")
    assert (r4.status, status(r4), r4.body) == (200, "BYPASS", bodies[3])
    # a HEAD fetches the whole answer only for the file
    r5 = get(srv.port, "/full", method="HEAD")
    assert (r5.status, r5.body) == (200, b"")
    assert len(sb.requests) == 5

    def failed():
        return [ln for ln in srv.log_text().splitlines()
                if re.search(WRITE_FAILED, ln)]

    # the HEAD's client is answered before its body reaches the file
    wait_for(failed, ok=lambda f: len(f) >= 5, what="five failed writes")
    assert len(failed()) == 5, failed()
    wait_for(lambda: full_disk.files() == [], what="no file left")


def _try_get(port, path):
    try:
        return get(port, path)
    except Exception as e:
        return e


@pytest.mark.parametrize("change,message", [
    (lambda t, p: t.replace("levels=1:2 keys_zone=one:1m",
                            "levels=1:2 keys_zone=one:1m").replace(
        str(p / "cache"), str(p / "other")),
     'cache "one" uses the "%(new)s" cache path while previously it used '
     'the "%(old)s" cache path'),
    (lambda t, p: t.replace("levels=1:2 keys_zone", "levels=2 keys_zone"),
     'cache "one" had previously different levels'),
])
def test_reload_keeps_the_zone_to_its_path(server, prefix, test_modules,
                                           scripted, change, message):
    import signal

    sb = scripted([reply("Cache-Control: max-age=100", body=b"x")],
                  repeat=True)
    srv = start(server, prefix, test_modules, "", BACKEND=sb.address,
                allowed=[r"cache \"one\""])
    get(srv.port, "/z")
    text = srv.conf_path.read_text()
    srv.conf_path.write_text(change(text, prefix))
    os.kill(srv.master_pid(), signal.SIGHUP)
    expect = message % {"new": prefix / "other", "old": prefix / "cache"}
    wait_for(lambda: expect in srv.log_text(), what="the refused reload")
    # the old generation goes on serving from its cache
    assert status(get(srv.port, "/z")) == "HIT"


def test_a_waiter_that_leaves(server, prefix, test_modules, scripted):
    import socket

    sb = scripted([Reply(reply("Cache-Control: max-age=100", body=b"late"),
                         delay=1.5)])
    srv = start(server, prefix, test_modules, "test_cache_lock on;",
                BACKEND=sb.address)

    first = []
    t = threading.Thread(target=lambda: first.append(get(srv.port, "/wl")))
    t.start()
    sb.wait_requests(1)
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(b"GET /wl HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.2)
        s.close()
    t.join(timeout=5)
    assert first[0].body == b"late"
    time.sleep(0.6)
    r = get(srv.port, "/wl")
    assert (status(r), r.body) == ("HIT", b"late")
    assert len(sb.requests) == 1


def test_a_stalled_update_passes_on_after_the_lock_age(server, prefix,
                                                       test_modules,
                                                       scripted):
    sb = scripted([reply("Cache-Control: max-age=1", body=b"one"),
                   Reply(hold=True),
                   reply("Cache-Control: max-age=100", body=b"two")])
    srv = start(server, prefix, test_modules, """
        test_cache_use_stale updating;
        test_cache_lock_age 1s;
        test_read_timeout 4s;""", BACKEND=sb.address,
                allowed=[r"upstream timed out"])

    get(srv.port, "/sl")
    time.sleep(2.1)
    stalled = []
    t = threading.Thread(target=lambda: stalled.append(
        _try_get(srv.port, "/sl")))
    t.start()
    sb.wait_requests(2)
    r = get(srv.port, "/sl")
    assert (status(r), r.body) == ("UPDATING", b"one")
    # the holder's right ends with the lock age, whether it lives or not
    time.sleep(1.2)
    r = get(srv.port, "/sl")
    assert (status(r), r.body) == ("EXPIRED", b"two")
    r = get(srv.port, "/sl")
    assert (status(r), r.body) == ("HIT", b"two")
    t.join(timeout=8)
