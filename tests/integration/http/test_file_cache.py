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

from halvo_test.scripted import Reply
from halvo_test.wait import wait_for
from halvo_test.web import get, start_http


RECORD = struct.Struct("<Qqqqqq I H H H B 128s B 128s 16s 4x")
assert RECORD.size == 336


def reply(*headers, body=b"", status=200):
    lines = ["HTTP/1.0 %d X" % status] + list(headers)
    lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def start(server, prefix, test_modules, location, path_params="",
          extra="", **places):
    main = "load_module %s;" % test_modules["hlv_test_upstream_module"]
    body = """
        log_format cache '$request_uri|$upstream_cache_status|$status';
        test_cache_path CACHE levels=1:2 keys_zone=one:1m %s;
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
        }""" % (path_params, location, extra)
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
