"""The clients users have: python's http.client and curl (with --http2
for prior-knowledge HTTP/2), for tests that check what they see."""

import email.utils
import http.client
import subprocess

from .clients import Response


def hc(port, path, headers=None, method="GET"):
    """One request with http.client on a connection of its own."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        return Response(r.status, r.reason, r.getheaders(), body)
    finally:
        c.close()


def curl(port, path, headers=(), http2=False, method=None, extra=()):
    """One request with curl; the header as curl dumps it, the body as it
    writes it (decoded with --compressed in extra)."""
    cmd = ["curl", "-s", "-S", "--max-time", "5"]
    cmd += ["--http2-prior-knowledge"] if http2 else ["--http1.1"]
    if method == "HEAD":
        cmd.append("-I")        # the header alone, on standard output
    else:
        cmd += ["-D", "-", "-o", "-"]
    if method and method != "HEAD":
        cmd += ["-X", method]
    for h in headers:
        cmd += ["-H", h]
    cmd += list(extra)
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    out = subprocess.run(cmd, capture_output=True, timeout=10)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.append((k.strip(), v.strip()))
    return Response(status, "", headers, body)


def nghttp(port, path, headers=()):
    """One request with nghttp (prior knowledge); status, the response
    header fields and the body."""
    cmd = ["nghttp", "-n", "-v", "--no-dep", "-t", "5"]
    for h in headers:
        cmd += ["-H", h]
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    out = subprocess.run(cmd, capture_output=True, timeout=10)
    assert out.returncode == 0, out.stdout.decode(errors="replace")
    fields = []
    for line in out.stdout.decode("latin-1").splitlines():
        # "[  0.002] recv (stream_id=13) :status: 206"
        if "] recv (stream_id=" in line:
            field = line.split(") ", 1)[1]
            name, _, value = field[1:].partition(": ") if field[0] == ":" \
                else field.partition(": ")
            fields.append(((":" if field[0] == ":" else "") + name, value))
    status = int(dict(fields)[":status"])
    return Response(status, "", [f for f in fields if f[0][0] != ":"], b"",
                    "HTTP/2")


def http_date(t):
    """A time in seconds as an HTTP date."""
    return email.utils.formatdate(t, usegmt=True)


def parse_http_date(value):
    return email.utils.parsedate_to_datetime(value).timestamp()
