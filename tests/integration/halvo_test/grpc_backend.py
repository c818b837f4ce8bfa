"""A grpcio server for the tests, run as its own process by the
grpc_backend fixture: grpc_backend.py PORT [CERT KEY] (with a certificate
and key it speaks TLS). Messages are raw bytes (no
protobuf), on the service halvo.test.Echo:

    Unary   answers b"echo:" + the request; the request's "x-meta"
            metadata comes back as trailing "x-meta-echo"
    Stream  answers every message of a stream as it comes, the same way
    Fail    ends with the status code the request names in decimal
            (b"5": NOT_FOUND) and the details "failed on request"
    Meta    answers b"ok" with the response header "x-big" of as many
            bytes as the request names in decimal
    Wait    holds the call for up to 10 s, until it is cancelled; what it
            saw (the time left by the deadline it was given, whether and
            when the call ended) is kept under the request's text
    Seen    answers what Wait kept under the request's text, b"" if none
    Partial answers as many messages as the request names in decimal,
            then fails with RESOURCE_EXHAUSTED and "after N messages"
"""

import signal
import sys
import threading
import time
from concurrent import futures

import grpc

SERVICE = "halvo.test.Echo"


def unary(request, context):
    meta = dict(context.invocation_metadata()).get("x-meta")
    if meta is not None:
        context.set_trailing_metadata((("x-meta-echo", meta),))
    return b"echo:" + request


def stream(requests, context):
    for r in requests:
        yield b"echo:" + r


def fail(request, context):
    code = next(c for c in grpc.StatusCode if c.value[0] == int(request))
    context.abort(code, "failed on request")


def meta(request, context):
    context.send_initial_metadata((("x-big", "b" * int(request)),))
    return b"ok"


SEEN = {}


def wait(request, context):
    left = context.time_remaining()
    ended = threading.Event()
    context.add_callback(ended.set)
    start = time.monotonic()
    got = ended.wait(10)
    SEEN[request] = ("left=%s ended=%s after=%.2f"
                     % ("none" if left is None or left > 1e6 else
                        "%.1f" % left, got, time.monotonic() - start)).encode()
    return b"late"


def seen(request, context):
    return SEEN.get(request, b"")


def partial(request, context):
    n = int(request)
    for i in range(n):
        yield b"part%d" % i
    context.abort(grpc.StatusCode.RESOURCE_EXHAUSTED,
                  "after %d messages" % n)


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        SERVICE, {
            "Unary": grpc.unary_unary_rpc_method_handler(unary),
            "Stream": grpc.stream_stream_rpc_method_handler(stream),
            "Fail": grpc.unary_unary_rpc_method_handler(fail),
            "Meta": grpc.unary_unary_rpc_method_handler(meta),
            "Wait": grpc.unary_unary_rpc_method_handler(wait),
            "Seen": grpc.unary_unary_rpc_method_handler(seen),
            "Partial": grpc.unary_stream_rpc_method_handler(partial),
        }),))
    address = "127.0.0.1:%s" % sys.argv[1]
    if len(sys.argv) > 3:
        with open(sys.argv[2], "rb") as c, open(sys.argv[3], "rb") as k:
            server.add_secure_port(address, grpc.ssl_server_credentials(
                ((k.read(), c.read()),)))
    else:
        server.add_insecure_port(address)
    server.start()
    signal.signal(signal.SIGTERM, lambda *_: server.stop(0))
    server.wait_for_termination()


if __name__ == "__main__":
    main()
