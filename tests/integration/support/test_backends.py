"""The real backend fixtures, each answering a real request spoken with the
helper package's codecs: so that a module test failing against one of
them points at the module, not at the fixture."""

import os
import pwd
import socket

from halvo_test import (children_of, fastcgi, grpcframes, http2, memcached,
                        status, uwsgi)

NOBODY = pwd.getpwnam("nobody").pw_uid


def exchange(port, data, done):
    """Sends data, reads until done(bytes so far) or the peer closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        got = b""
        while not done(got):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got


def test_memcached_stores_and_gets(memcached_server):
    def answered(data):
        return data.startswith(b"STORED\r\n") \
            and memcached.parse_values(data[8:]) is not None

    # a value may hold the end marker: only its length ends it
    got = exchange(memcached_server.port,
                   memcached.store("key", b"v\r\nEND\r\n", flags=3)
                   + memcached.get("key", "missing"), answered)
    assert answered(got), got
    values, rest = memcached.parse_values(got[8:])
    assert values == {b"key": (3, b"v\r\nEND\r\n")} and rest == b""


PHP = """<?php
header("X-Test: " . $_SERVER["HTTP_X_TEST"]);
echo $_SERVER["REQUEST_METHOD"], " ", $_SERVER["QUERY_STRING"], " ",
     file_get_contents("php://input");
"""


def test_php_fpm_runs_a_script_over_fastcgi(php_fpm):
    fpm = php_fpm({"t.php": PHP})
    params = {"SCRIPT_FILENAME": str(fpm.dir / "t.php"),
              "REQUEST_METHOD": "POST", "QUERY_STRING": "a=1",
              "CONTENT_LENGTH": "5", "CONTENT_TYPE": "text/plain",
              "SERVER_PROTOCOL": "HTTP/1.1", "GATEWAY_INTERFACE": "CGI/1.1",
              "HTTP_X_TEST": "v" * 300}
    data = exchange(fpm.port, fastcgi.request(params, b"hello"),
                    lambda d: any(t == fastcgi.END_REQUEST
                                  for t, _, _ in fastcgi.split(d)[0]))
    r = fastcgi.parse_response(data)
    head, body = r.head_and_body()
    assert r.protocol_status == fastcgi.REQUEST_COMPLETE, r.stderr
    assert ("X-Test", "v" * 300) in head
    assert body == b"POST a=1 hello"
    if os.getuid() == 0:
        # the pool's workers, not the master, run the scripts: as nobody
        workers = children_of(fpm.proc.pid)
        assert workers and all(status(w, "Uid") == str(NOBODY)
                               for w in workers)


APP = """
import os

def application(environ, start_response):
    body = environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
    start_response("201 Created", [("X-Path", environ["PATH_INFO"]),
                                   ("X-Test", environ.get("HTTP_X_TEST", "")),
                                   ("X-Uid", str(os.getuid()))])
    return [environ["REQUEST_METHOD"].encode(), b" ", body]
"""


def test_uwsgi_runs_a_python_app(uwsgi_app):
    app = uwsgi_app(APP)
    packet = uwsgi.packet({"REQUEST_METHOD": "PUT", "PATH_INFO": "/p",
                           "QUERY_STRING": "", "SERVER_PROTOCOL": "HTTP/1.1",
                           "SERVER_NAME": "t", "SERVER_PORT": "80",
                           "HTTP_X_TEST": "yes", "CONTENT_LENGTH": "4"},
                          b"data")
    got = exchange(app.port, packet, lambda d: False)
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"HTTP/1.1 201 Created", got
    assert b"X-Path: /p" in lines and b"X-Test: yes" in lines
    assert body == b"PUT data"
    # as root the application runs as nobody, not as root
    uid = NOBODY if os.getuid() == 0 else os.getuid()
    assert b"X-Uid: %d" % uid in lines


def test_grpc_backend_answers_unary_calls_and_failures(grpc_backend):
    r = http2(grpc_backend.port, "POST", "/halvo.test.Echo/Unary",
              headers=grpcframes.HEADERS + [("x-meta", "m1")],
              body=grpcframes.message(b"hi"))
    assert r.status == 200
    assert grpcframes.messages(r.body) == [b"echo:hi"]
    trailers = dict(r.trailers)
    assert trailers["grpc-status"] == "0"
    assert trailers["x-meta-echo"] == "m1"
    r = http2(grpc_backend.port, "POST", "/halvo.test.Echo/Fail",
              headers=grpcframes.HEADERS, body=grpcframes.message(b"5"))
    # no message: the status comes alone, in the headers or the trailers
    fields = dict(r.headers + r.trailers)
    assert r.status == 200 and r.body == b""
    assert fields["grpc-status"] == "5"
    assert fields["grpc-message"] == "failed on request"
