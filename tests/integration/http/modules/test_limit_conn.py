"""limit_conn: requests of one key in progress at once, counted over the
workers; the rejected status, dry run, $limit_conn_status, several zones,
long keys, and the directives' refusals."""

import socket
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from halvo_test.server import check_conf
from halvo_test.wait import wait_for
from halvo_test.web import Reader, start_http

SLOW = "test_stream_body start=700"


def ask(port, path, source="127.0.0.1"):
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    with s:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
        return Reader(s).response().status


def together(port, asks, gap=0.2):
    """The first asks start, and after gap the last one: its status comes
    while the others are in progress. Statuses in the order given."""
    with ThreadPoolExecutor(len(asks)) as pool:
        held = [pool.submit(ask, port, *a) for a in asks[:-1]]
        time.sleep(gap)
        last = ask(port, *asks[-1])
        return [f.result() for f in held] + [last]


@pytest.fixture
def srv(server, prefix, test_modules):
    return start_http(server, prefix, """
        limit_conn_zone $binary_remote_addr zone=addr:1m;
        limit_conn_zone one zone=one:64k;
        limit_conn_zone $arg_k zone=key:64k;
        log_format st '$uri $limit_conn_status';
        server {
            listen LISTEN;
            access_log log/st.log st;
            location /two { limit_conn addr 2; SLOW; }
            location /teapot { limit_conn addr 1; limit_conn_status 418;
                               limit_conn_log_level warn; SLOW; }
            location /dry { limit_conn addr 1; limit_conn_dry_run on; SLOW; }
            location /pair { limit_conn addr 3; limit_conn one 1; SLOW; }
            location /addr2 { limit_conn addr 2; SLOW; }
            location /key { limit_conn key 1; SLOW; }
            location /free { SLOW; }
            location /ix/ { limit_conn addr 1; }
        }""", workers=2,
        main="load_module %s;" % test_modules["hlv_test_stream_body_module"],
        SLOW=SLOW)


def st_log(srv, n):
    log = srv.prefix / "log" / "st.log"
    return wait_for(lambda: log.read_text().splitlines() if log.exists()
                    else [], ok=lambda v: len(v) >= n)


def test_the_request_over_the_limit_is_rejected(srv):
    assert together(srv.port, [("/two",)] * 3) == [200, 200, 503]
    assert 'limiting connections by zone "addr"' in srv.log_text()
    # another key is counted apart, and the counts went back
    assert together(srv.port, [("/two",), ("/two",), ("/two", "127.0.0.2")]) \
        == [200, 200, 200]
    assert sorted(st_log(srv, 6)) == sorted(
        ["/two PASSED"] * 5 + ["/two REJECTED"])


def test_status_and_log_level(srv):
    assert together(srv.port, [("/teapot",)] * 2) == [200, 418]
    assert '[warn]' in [l for l in srv.log_text().splitlines()
                        if "limiting connections" in l][0]


def test_dry_run_rejects_nothing_and_holds_nothing(srv):
    assert together(srv.port, [("/dry",)] * 3) == [200, 200, 200]
    assert 'limiting connections, dry run, by zone "addr"' in srv.log_text()
    assert sorted(st_log(srv, 3)) == sorted(
        ["/dry PASSED"] + ["/dry REJECTED_DRY_RUN"] * 2)


def test_a_second_zone_rejecting_gives_the_first_count_back(srv):
    # the rejected /pair held addr for a moment: /addr2 still gets its two
    r = together(srv.port, [("/pair",), ("/pair",), ("/addr2",)])
    assert r == [200, 503, 200] or r == [503, 200, 200]


def test_an_internal_redirect_is_not_counted_again(srv):
    (srv.prefix / "html" / "ix").mkdir(parents=True)
    (srv.prefix / "html" / "ix" / "index.html").write_text("i\n")
    # "/ix/" goes on to "/ix/index.html" in the same location
    assert ask(srv.port, "/ix/") == 200


def test_no_limit_without_limits(srv):
    assert together(srv.port, [("/free",)] * 4) == [200] * 4
    assert set(st_log(srv, 4)) == {"/free -"}


def test_long_keys(srv):
    assert together(srv.port, [("/key?k=" + "a" * 255,)] * 2) == [200, 503]
    assert together(srv.port, [("/key?k=" + "a" * 256,)] * 2) == [200, 200]
    assert 'the value of the "$arg_k" key is more than 255 bytes: "%s"' \
        % ("a" * 256) in srv.log_text()
    # an empty key is not counted
    assert together(srv.port, [("/key",)] * 2) == [200, 200]


@pytest.mark.parametrize("http, message", [
    ("limit_conn_zone $a zone=z;", 'invalid zone size "zone=z"'),
    ("limit_conn_zone $a zone=z:1x;", 'invalid zone size "zone=z:1x"'),
    ("limit_conn_zone $a zone=z:1k;", 'zone "zone=z:1k" is too small'),
    ("limit_conn_zone $a zon=z:1m;", 'invalid parameter "zon=z:1m"'),
    ("limit_conn_zone $a zone=:1m;",
     '"limit_conn_zone" must have "zone" parameter'),
    ("limit_conn_zone $a zone=z:1m; limit_conn_zone $b zone=z:1m;",
     'limit_conn_zone "z" is already bound to key "$a"'),
    ("limit_conn_zone $a zone=z:1m; limit_conn z 1; limit_conn z 2;",
     '"limit_conn" directive is duplicate'),
    ("limit_conn_zone $a zone=z:1m; limit_conn z 0;",
     'invalid number of connections "0"'),
    ("limit_conn_zone $a zone=z:1m; limit_conn z x;",
     'invalid number of connections "x"'),
    ("limit_conn_zone $a zone=z:1m; limit_conn z 65536;",
     'connection limit must be less 65536'),
    ("limit_conn_status 399;", "value must be between 400 and 599"),
    ("limit_conn_status 600;", "value must be between 400 and 599"),
    ("limit_conn_log_level debug;", 'invalid value "debug"'),
    ("limit_conn nozone 1;", '"limit_conn" zone "nozone" is unknown'),
])
def test_refused(prefix, http, message):
    r = check_conf(prefix, "daemon off; pid log/halvo.pid; events {}\n"
                  "http { %s }\n" % http)
    assert r.returncode != 0
    assert message in r.stderr


def test_each_http2_stream_counts(server, prefix, test_modules):
    from halvo_test.clients import H2Connection
    srv = start_http(server, prefix, """
        limit_conn_zone $binary_remote_addr zone=h2:1m;
        server { listen LISTEN http2;
                 location / { limit_conn h2 2; SLOW; } }""",
        main="load_module %s;" % test_modules["hlv_test_stream_body_module"],
        SLOW=SLOW)
    with H2Connection(srv.port) as c:
        sids = [c.send_request(path="/") for _ in range(3)]
        assert sorted(c.response(s).status for s in sids) == [200, 200, 503]
        # the counts went back with the streams
        sids = [c.send_request(path="/") for _ in range(2)]
        assert [c.response(s).status for s in sids] == [200, 200]
