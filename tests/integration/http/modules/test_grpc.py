"""The gRPC module against a real grpcio server, with grpcio clients over
clear-text HTTP/2 to halvo: the four kinds of call, metadata and trailers,
large messages across many windows, failures; and against scripted
HTTP/2 backends for what a grpcio server never does."""

import socket
import struct
import threading
import time

import grpc
import hpack
import pytest

from halvo_test import grpcframes, http2
from halvo_test.h2frames import (ACK, CONTINUATION, DATA, END_HEADERS,
                                 END_STREAM, GOAWAY, HEADERS, MAX_WINDOW,
                                 PING, PREFACE, RST_STREAM, SETTINGS,
                                 WINDOW_UPDATE, frame)
from halvo_test.server import free_port
from halvo_test.web import get, start_http

SERVICE = "/halvo.test.Echo/"

SITE = """
    server {
        listen LISTEN http2;
        grpc_read_timeout 5s;
        client_max_body_size 16m;
        location / { grpc_pass GRPC; }
        location /big/ {
            grpc_buffer_size 64k;
            rewrite ^/big(/.*)$ $1 break;
            grpc_pass GRPC;
        }
        location /small/ {
            rewrite ^/small(/.*)$ $1 break;
            grpc_pass GRPC;
        }
        location /host/ {
            grpc_set_header Host example.test;
            grpc_pass GRPC;
        }
        location /vars/ {
            grpc_pass grpc://$arg_to;
        }
    }
"""


def call(channel, method, kind="unary_unary"):
    return getattr(channel, kind)(SERVICE + method)


@pytest.fixture
def grpc_site(server, prefix, grpc_backend):
    srv = start_http(server, prefix, SITE, GRPC=grpc_backend.address)
    with grpc.insecure_channel("127.0.0.1:%d" % srv.port) as ch:
        yield srv, ch, grpc_backend


def test_unary_with_metadata_and_trailers(grpc_site):
    srv, ch, _ = grpc_site
    reply, c = call(ch, "Unary").with_call(b"hello",
                                           metadata=(("x-meta", "m1"),),
                                           timeout=10)
    assert reply == b"echo:hello"
    assert dict(c.trailing_metadata())["x-meta-echo"] == "m1"
    assert c.code() == grpc.StatusCode.OK

    # status and message of a failed call come through the trailers
    with pytest.raises(grpc.RpcError) as e:
        call(ch, "Fail")(b"5", timeout=10)
    assert e.value.code() == grpc.StatusCode.NOT_FOUND
    assert e.value.details() == "failed on request"


def test_streaming_calls(grpc_site):
    _, ch, _ = grpc_site
    msgs = [b"m%d" % i for i in range(50)]

    # client streaming: the server answers each as it comes; a
    # stream-stream handler seen as bidirectional
    replies = list(call(ch, "Stream", "stream_stream")(iter(msgs),
                                                       timeout=10))
    assert replies == [b"echo:" + m for m in msgs]

    # bidirectional, in lock step: each reply arrives before the next
    # message is sent, so nothing waits for the end of the request
    sent = []
    got = threading.Event()

    def requests():
        for m in msgs[:5]:
            sent.append(m)
            yield m
            assert got.wait(5), "reply to %r" % m
            got.clear()

    out = []
    for reply in call(ch, "Stream", "stream_stream")(requests(), timeout=10):
        out.append(reply)
        got.set()
    assert out == [b"echo:" + m for m in msgs[:5]]


def test_large_messages_cross_many_windows(grpc_site):
    _, ch, _ = grpc_site
    # far more than the 65535-byte windows either side starts with
    big = bytes(range(256)) * 8192
    assert call(ch, "Unary")(big, timeout=20) == b"echo:" + big

    many = [bytes([i]) * 100000 for i in range(8)]
    replies = list(call(ch, "Stream", "stream_stream")(iter(many),
                                                       timeout=20))
    assert replies == [b"echo:" + m for m in many]


def test_sequential_and_parallel_calls(grpc_site):
    _, ch, _ = grpc_site
    for i in range(30):
        assert call(ch, "Unary")(b"%d" % i, timeout=10) == b"echo:%d" % i

    # every client stream gets a backend connection of its own
    futures = [call(ch, "Unary").future(b"p%d" % i, timeout=10)
               for i in range(10)]
    assert [f.result() for f in futures] == [b"echo:p%d" % i
                                             for i in range(10)]


def test_large_metadata_needs_a_larger_buffer(grpc_site):
    srv, ch, _ = grpc_site
    # a response header past the default one-page buffer (and below the
    # client's own 8k limit)...
    with pytest.raises(grpc.RpcError) as e:
        ch.unary_unary("/small" + SERVICE + "Meta")(b"6000", timeout=10)
    assert "502" in e.value.details()
    assert "upstream sent too big header" in srv.log_text()

    # ... passes with grpc_buffer_size raised; the path went through a
    # rewrite, so it is the request's own URI, escaped again
    reply, c = ch.unary_unary("/big" + SERVICE + "Meta").with_call(
        b"6000", timeout=10)
    assert reply == b"ok"
    assert dict(c.initial_metadata())["x-big"] == "b" * 6000

    # trailers are not bound by the header buffer
    meta = "t" * 3000
    reply, c = ch.unary_unary("/small" + SERVICE + "Unary").with_call(
        b"x", metadata=(("x-meta", meta),), timeout=10)
    assert dict(c.trailing_metadata())["x-meta-echo"] == meta


def test_backend_down_is_unavailable(server, prefix):
    srv = start_http(server, prefix, SITE, GRPC="127.0.0.1:%d" % free_port(),
                     allowed=("connect() failed",))
    with grpc.insecure_channel("127.0.0.1:%d" % srv.port) as ch:
        with pytest.raises(grpc.RpcError) as e:
            call(ch, "Unary")(b"x", timeout=10)
    # a 502 to a gRPC client means UNAVAILABLE
    assert e.value.code() == grpc.StatusCode.UNAVAILABLE
    assert "502" in e.value.details()
