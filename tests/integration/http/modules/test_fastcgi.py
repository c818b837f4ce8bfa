"""The FastCGI gateway against a real php-fpm, on a Unix socket and on
TCP: the CGI variables a script sees, bodies of 1 MiB both ways (buffered
and streamed), the path split, if_not_empty, stderr in the error log,
intercepted errors, a script that dies, a Status that is not one, and a
client's Proxy header kept out of the environment."""

import hashlib
import json

import pytest

from halvo_test.clients import H2Connection
from halvo_test.web import exchange, get, start_http, start_http_h2


SCRIPTS = {
    "env.php": """<?php
header("Content-Type: application/json");
$body = file_get_contents("php://input");
$out = array("server" => $_SERVER, "len" => strlen($body),
             "md5" => md5($body));
echo json_encode($out);
""",
    "big.php": """<?php
header("Content-Type: text/plain");
echo str_repeat("0123456789abcdef", 65536);
""",
    "warn.php": """<?php
file_put_contents("php://stderr", "trouble in the script\\n");
error_log("logged by error_log");
echo "after stderr";
""",
    "status.php": """<?php
header("Status: " . $_GET["s"]);
echo "status page";
""",
    "die.php": """<?php
sleep(30);
echo "never";
""",
    "redirect.php": """<?php
header("Location: /elsewhere");
""",
    "upload.php": """<?php
header("Content-Type: application/json");
$files = array();
foreach ($_FILES as $k => $f) {
    $files[$k] = array("name" => $f["name"], "size" => $f["size"],
                       "error" => $f["error"], "type" => $f["type"],
                       "md5" => md5_file($f["tmp_name"]));
}
echo json_encode(array("post" => $_POST, "files" => $files));
""",
    "login.php": """<?php
setcookie("session", "s-" . $_POST["user"], 0, "/", "", false, true);
setcookie("seen", "1", 0, "/");
header("Location: /home", true, 303);
echo "see other";
""",
}


def site(fpm, address):
    return """
    server {
        listen LISTEN;
        client_max_body_size 4m;
        underscores_in_headers on;
        fastcgi_param SCRIPT_FILENAME DIR$fastcgi_script_name;
        fastcgi_param REQUEST_METHOD $request_method;
        fastcgi_param QUERY_STRING $query_string;
        fastcgi_param CONTENT_LENGTH $content_length;
        fastcgi_param CONTENT_TYPE $content_type;
        fastcgi_param REQUEST_URI $request_uri;
        fastcgi_param SCRIPT_NAME $fastcgi_script_name;
        fastcgi_param PATH_INFO $fastcgi_path_info;
        fastcgi_param MAYBE $arg_maybe if_not_empty;
        fastcgi_param ALWAYS $arg_maybe;
        fastcgi_param HTTP_X_SET_BY_CONF from-conf;
        fastcgi_param HTTP_X_DROPPED "";

        location / {
            fastcgi_split_path_info ^(.+\\.php)(/.*)$;
            fastcgi_pass FPM;
        }
        location /stream/ {
            rewrite ^/stream(/.*)$ $1 break;
            fastcgi_request_buffering off;
            fastcgi_buffering off;
            fastcgi_pass FPM;
        }
        location /dir/ {
            fastcgi_index env.php;
            fastcgi_param SCRIPT_FILENAME DIR/env.php;
            fastcgi_param SCRIPT_NAME $fastcgi_script_name;
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_pass FPM;
        }
        location /intercept/ {
            rewrite ^/intercept(/.*)$ $1 break;
            fastcgi_intercept_errors on;
            error_page 404 = /not-found;
            fastcgi_pass FPM;
        }
        location = /not-found { return 200 "intercepted\\n"; }
    }
"""


@pytest.fixture(params=["unix", "tcp"])
def fpm_site(request, server, prefix, php_fpm):
    unix = request.param == "unix"
    # a script past its time is killed: a backend that dies mid-request
    fpm = php_fpm(SCRIPTS, unix=unix, pool="request_terminate_timeout = 1")
    address = fpm.unix_address if unix else fpm.address
    srv = start_http(server, prefix, site(fpm, address), FPM=address,
                     DIR=str(fpm.dir))
    return srv, fpm


def env_of(r):
    assert r.status == 200, (r, r.body[:500])
    return json.loads(r.body)


def test_variables_split_and_headers(fpm_site):
    srv, fpm = fpm_site
    r = get(srv.port, "/env.php/a/b?x=1",
            headers="Accept: a\r\nAccept: b\r\nCookie: c=1\r\nCookie: d=2\r\n"
                    "x-my_header: under\r\nProxy: http://evil\r\n"
                    "X-Set-By-Conf: from-client\r\nX-Dropped: gone\r\n")
    env = env_of(r)
    s = env["server"]
    assert s["REQUEST_METHOD"] == "GET"
    assert s["SCRIPT_NAME"] == "/env.php"
    assert s["PATH_INFO"] == "/a/b"
    assert s["QUERY_STRING"] == "x=1"
    assert s["REQUEST_URI"] == "/env.php/a/b?x=1"
    assert s["HTTP_HOST"] == "localhost"
    assert s["HTTP_ACCEPT"] == "a, b"
    assert s["HTTP_COOKIE"] == "c=1; d=2"
    assert s["HTTP_X_MY_HEADER"] == "under"
    # a parameter replaces the client's header; an empty one drops it
    assert s["HTTP_X_SET_BY_CONF"] == "from-conf"
    assert "HTTP_X_DROPPED" not in s
    # httpoxy: the client's Proxy header never becomes HTTP_PROXY
    assert "HTTP_PROXY" not in s
    # if_not_empty leaves an empty value out, a plain parameter keeps it
    assert "MAYBE" not in s
    assert s["ALWAYS"] == ""
    assert r.header("Status") is None

    s = env_of(get(srv.port, "/env.php?maybe=yes"))["server"]
    assert s["MAYBE"] == "yes" and s["ALWAYS"] == "yes"
    assert s["PATH_INFO"] == ""

    # the index is added to a script name that ends in "/"
    s = env_of(get(srv.port, "/dir/"))["server"]
    assert s["SCRIPT_NAME"] == "/dir/env.php"


@pytest.mark.parametrize("path", ["/env.php", "/stream/env.php"])
def test_post_of_one_mebibyte(fpm_site, path):
    srv, fpm = fpm_site
    body = bytes(range(256)) * 4096
    raw = ("POST %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Length: %d\r\n\r\n" % (path, len(body))).encode() + body
    env = env_of(exchange(srv.port, raw)[0])
    assert env["len"] == len(body)
    assert env["md5"] == hashlib.md5(body).hexdigest()
    assert env["server"]["CONTENT_LENGTH"] == str(len(body))
    assert env["server"]["REQUEST_METHOD"] == "POST"


@pytest.mark.parametrize("path", ["/big.php", "/stream/big.php"])
def test_get_of_one_mebibyte(fpm_site, path):
    srv, fpm = fpm_site
    r = get(srv.port, path)
    assert r.status == 200
    assert r.body == b"0123456789abcdef" * 65536


def test_stderr_is_logged(fpm_site):
    srv, fpm = fpm_site
    r = get(srv.port, "/warn.php")
    assert r.status == 200 and r.body == b"after stderr"
    log = srv.log_text()
    assert 'FastCGI sent in stderr: "' in log
    assert "trouble in the script" in log or "logged by error_log" in log


@pytest.mark.parametrize("value, status, line", [
    ("404 Not Found", 404, "404 Not Found"),
    ("201", 201, "201"),
    ("abc", 502, None),
    ("000", 502, None),
    ("099 Low", 502, None),
])
def test_status_header(fpm_site, value, status, line):
    srv, fpm = fpm_site
    r = get(srv.port, "/status.php?s=" + value.replace(" ", "%20"))
    assert r.status == status
    if line:
        assert r.status_line.endswith(line)
        # hidden by default
        assert r.header("Status") is None
    else:
        assert 'upstream sent invalid status "%s"' % value in srv.log_text()


def test_location_gives_302(fpm_site):
    srv, fpm = fpm_site
    r = get(srv.port, "/redirect.php")
    assert r.status == 302
    assert r.header("Location").endswith("/elsewhere")


def test_intercepted_errors(fpm_site):
    srv, fpm = fpm_site
    r = get(srv.port, "/intercept/status.php?s=404")
    assert r.status == 200 and r.body == b"intercepted\n"
    # not intercepted where it is off
    r = get(srv.port, "/status.php?s=404")
    assert r.status == 404 and r.body == b"status page"


def test_a_dying_script_gives_502(fpm_site):
    srv, fpm = fpm_site
    r = get(srv.port, "/die.php")
    assert r.status == 502
    assert "while reading response header from upstream" in srv.log_text()
    # and the next request is served
    assert get(srv.port, "/env.php").status == 200


def fpm_connections(port):
    """Established TCP connections whose far end is php-fpm's port."""
    count = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(name).read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            f = line.split()
            if f[3] == "01" and int(f[2].split(":")[1], 16) == port:
                count += 1
    return count


@pytest.mark.parametrize("keep", ["on", "off"])
def test_keep_conn_reuses_one_connection(server, prefix, php_fpm, keep):
    fpm = php_fpm(SCRIPTS, children=2)
    srv = start_http(server, prefix, """
        upstream fpm { server FPM; keepalive 4; }
        server {
            listen LISTEN;
            location / {
                fastcgi_param SCRIPT_FILENAME DIR$fastcgi_script_name;
                fastcgi_param REQUEST_METHOD $request_method;
                fastcgi_keep_conn KEEP;
                fastcgi_pass fpm;
            }
        }
    """, FPM=fpm.address, DIR=str(fpm.dir), KEEP=keep)
    for path in ["/big.php", "/warn.php", "/env.php"] * 2:
        assert get(srv.port, path).status == 200
    # with the flag the application keeps the one connection open for the
    # next request; without it, it closes each
    assert fpm_connections(fpm.port) == (1 if keep == "on" else 0)


def multipart(fields, files, boundary="----halvo-test-boundary"):
    out = b""
    for name, value in fields:
        out += (b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n"
                % (boundary.encode(), name.encode())) + value + b"\r\n"
    for name, filename, data in files:
        out += (b"--%s\r\nContent-Disposition: form-data; name=\"%s\"; "
                b"filename=\"%s\"\r\nContent-Type: application/octet-stream"
                b"\r\n\r\n" % (boundary.encode(), name.encode(),
                                filename.encode())) + data + b"\r\n"
    out += b"--%s--\r\n" % boundary.encode()
    return "multipart/form-data; boundary=" + boundary, out


@pytest.mark.parametrize("path", ["/upload.php", "/stream/upload.php"])
def test_a_multipart_upload(fpm_site, path):
    srv, fpm = fpm_site
    # a file past the client body buffer, with bytes that look like the
    # boundary's dashes and line ends
    data = (b"--\r\n" + bytes(range(256))) * 1200
    ctype, body = multipart([("title", b"two files"), ("n", b"42")],
                            [("doc", "a.bin", data), ("tiny", "t.txt", b"t")])
    raw = ("POST %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
           "Content-Type: %s\r\nContent-Length: %d\r\n\r\n"
           % (path, ctype, len(body))).encode() + body
    r = exchange(srv.port, raw)[0]
    out = env_of(r)
    assert out["post"] == {"title": "two files", "n": "42"}
    assert out["files"]["doc"] == {"name": "a.bin", "size": len(data),
                                   "error": 0,
                                   "type": "application/octet-stream",
                                   "md5": hashlib.md5(data).hexdigest()}
    assert out["files"]["tiny"]["size"] == 1


def test_a_login_sets_two_cookies_and_redirects_with_303(fpm_site):
    srv, fpm = fpm_site
    form = b"user=bob&password=pw"
    raw = (b"POST /login.php HTTP/1.1\r\nHost: localhost\r\n"
           b"Connection: close\r\n"
           b"Content-Type: application/x-www-form-urlencoded\r\n"
           b"Content-Length: %d\r\n\r\n" % len(form)) + form
    r = exchange(srv.port, raw)[0]
    assert r.status == 303
    assert r.header("Location").endswith("/home")
    # both cookies, each its own header line, in the script's order
    assert r.header_all("Set-Cookie") == [
        "session=s-bob; path=/; HttpOnly", "seen=1; path=/"]
    assert r.body == b"see other"


def test_an_http2_client(server, prefix, php_fpm):
    fpm = php_fpm(SCRIPTS)
    srv = start_http_h2(server, prefix, site(fpm, fpm.address).replace(
        "listen LISTEN;", "listen LISTEN;\n        listen 127.0.0.1:H2PORT "
        "http2;"), FPM=fpm.address, DIR=str(fpm.dir))
    body = bytes(range(256)) * 60        # one frame, within the first window
    with H2Connection(srv.h2port) as c:
        # streams side by side on one connection, a body each way
        a = c.send_request(path="/env.php?x=h2")
        b = c.send_request(method="POST", path="/env.php", body=body,
                           headers=[("content-type", "application/x-test")])
        big = c.send_request(path="/big.php")
        s = env_of(c.response(a))["server"]
        assert s["QUERY_STRING"] == "x=h2" and s["REQUEST_METHOD"] == "GET"
        assert s["HTTP_HOST"] == "localhost"
        out = env_of(c.response(b))
        assert out["len"] == len(body)
        assert out["md5"] == hashlib.md5(body).hexdigest()
        assert out["server"]["CONTENT_TYPE"] == "application/x-test"
        r = c.response(big)
        assert (r.status, r.body) == (200, b"0123456789abcdef" * 65536)

        r = c.request(method="POST", path="/login.php",
                      body=b"user=h2",
                      headers=[("content-type",
                                "application/x-www-form-urlencoded")])
        assert r.status == 303
        assert r.header_all("set-cookie") == [
            "session=s-h2; path=/; HttpOnly", "seen=1; path=/"]
