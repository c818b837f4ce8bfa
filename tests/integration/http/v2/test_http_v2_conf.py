"""The http2_* directives as the configuration test sees them."""

import pytest

from halvo_test.server import run


def check(prefix, http):
    conf = prefix / "halvo.conf"
    conf.write_text("daemon off;\npid log/halvo.pid;\nevents { }\n"
                    "http {\n%s}\n" % http)
    r = run("-p", str(prefix) + "/", "-e", str(prefix / "log" / "error.log"),
            "-c", str(conf), "-t")
    return r, conf


@pytest.mark.parametrize("http", [
    "http2_recv_buffer_size 33;\n",
    "http2_pool_size 128;\n",
    "http2_streams_index_size 64;\n",
    "http2_chunk_size 32m;\n",
    "http2_body_preread_size 2147483647;\n",
    "http2_max_concurrent_streams 1;\nhttp2_max_concurrent_pushes 0;\n",
    "server {\n listen 127.0.0.1:1 http2;\n http2_pool_size 4k;\n"
    " location / { http2_chunk_size 1; http2_push_preload on; }\n}\n",
    "http2_push /a;\nhttp2_push /b$http2;\n"
    "server { location / { http2_push off; } }\n",
])
def test_accepted(prefix, http):
    r, conf = check(prefix, http)
    assert r.returncode == 0, r.stderr
    assert "[emerg]" not in r.stderr and "[warn]" not in r.stderr


@pytest.mark.parametrize("http, line, message", [
    ("http2_recv_buffer_size 32;\n", 5,
     '"http2_recv_buffer_size" directive value is too small'),
    ("http2_pool_size 100;\n", 5, "the pool size must be no less than 112"),
    ("http2_pool_size 120;\n", 5, "the pool size must be a multiple of 16"),
    ("http2_streams_index_size 48;\n", 5,
     '"http2_streams_index_size" directive must be a power of two'),
    ("http2_streams_index_size 0;\n", 5,
     '"http2_streams_index_size" directive must be a power of two'),
    ("http2_body_preread_size 2147483648;\n", 5,
     "the maximum body preread buffer size is 2147483647"),
    ("http2_chunk_size 0;\n", 5, "the http2 chunk size cannot be zero"),
    ("http2_push off;\nhttp2_push /x;\n", 6,
     '"http2_push" directive URI cannot be used with "off" parameter'),
    ("http2_push /x;\nhttp2_push off;\n", 6,
     '"http2_push" directive "off" parameter cannot be used with URI'),
    ("http2_push off;\nhttp2_push off;\n", 6,
     '"http2_push" directive is duplicate'),
    ("server {\n location / { http2_pool_size 4k; }\n}\n", 6,
     '"http2_pool_size" directive is not allowed here'),
    ("server { http2_recv_buffer_size 1m; }\n", 5,
     '"http2_recv_buffer_size" directive is not allowed here'),
])
def test_refused(prefix, http, line, message):
    r, conf = check(prefix, http)
    assert r.returncode == 1
    assert "halvo: [emerg] %s in %s:%d" % (message, conf, line) \
        in r.stderr.splitlines(), r.stderr


@pytest.mark.parametrize("old, new", [
    ("http2_max_requests", "keepalive_requests"),
    ("http2_max_field_size", "large_client_header_buffers"),
    ("http2_max_header_size", "large_client_header_buffers"),
    ("http2_recv_timeout", "client_header_timeout"),
    ("http2_idle_timeout", "keepalive_timeout"),
])
def test_obsolete_only_warns(prefix, old, new):
    r, conf = check(prefix, "server {\n %s 3m;\n}\n" % old)
    assert r.returncode == 0, r.stderr
    assert ('halvo: [warn] the "%s" directive is obsolete, use the "%s" '
            'directive instead in %s:6' % (old, new, conf)) \
        in r.stderr.splitlines(), r.stderr
