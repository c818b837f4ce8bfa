"""limit_req: the leaky bucket per key against a model of it, bursts with
and without delay, dry run, $limit_req_status, several zones on one
location, a full zone, and the bounds of the directives."""

import os
import re
import signal
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from halvo_test.clients import H1Connection, H2Connection
from halvo_test.server import check_conf, prefix_access_log
from halvo_test.wait import wait_for, wait_log
from halvo_test.web import Reader, start_http


def ask(port, path, source="127.0.0.1"):
    """(status, seconds until the answer)"""
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    t = time.perf_counter()
    s.connect(("127.0.0.1", port))
    with s:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
        return Reader(s).response().status, time.perf_counter() - t


def statuses(port, path, n, **kw):
    with H1Connection(port) as c:
        return [c.request(target=path, **kw).status for _ in range(n)]


class Bucket:
    """The limiter as documented: excess in thousandths of a request."""

    def __init__(self, rate, burst, delay):
        self.rate, self.burst, self.delay = rate * 1000, burst * 1000, \
            delay * 1000
        self.excess, self.last = None, None

    def request(self, now):
        """(passed, delay in ms, excess) at now (ms)."""
        if self.last is None:
            excess = 0
        else:
            ms = int(now) - self.last
            excess = max(self.excess - self.rate * ms // 1000 + 1000, 0)
            if excess > self.burst:
                return False, 0, excess
        self.excess, self.last = excess, int(now)
        d = ((excess - self.delay) * 1000 // self.rate
             if excess > self.delay else 0)
        return True, d, excess


@pytest.fixture
def srv(server, prefix):
    (prefix / "html").mkdir()
    (prefix / "html" / "f").write_text("f\n")
    (prefix / "html" / "ix").mkdir()
    (prefix / "html" / "ix" / "index.html").write_text("i\n")
    return start_http(server, prefix, """
        limit_req_zone $binary_remote_addr zone=ten:1m rate=10r/s;
        limit_req_zone $binary_remote_addr zone=model:1m rate=5r/s;
        limit_req_zone $binary_remote_addr zone=a:1m rate=1r/s;
        limit_req_zone one zone=b:1m rate=1r/s;
        limit_req_zone $binary_remote_addr zone=huge:1m rate=1r/m;
        limit_req_zone $arg_k zone=keys:32k rate=30r/m;
        limit_req_zone $binary_remote_addr zone=ix:1m rate=1r/m;
        log_format st '$uri $limit_req_status';
        server {
            listen LISTEN;
            root html;
            access_log log/st.log st;
            large_client_header_buffers 4 128k;
            location /nodelay { limit_req zone=ten burst=5 nodelay;
                                alias html/f; }
            location /delay { limit_req zone=ten burst=5 delay=2;
                              alias html/f; }
            location /model { limit_req zone=model burst=3;
                              alias html/f; }
            location /dry { limit_req zone=ten burst=1; limit_req_dry_run on;
                            limit_req_log_level warn; alias html/f; }
            location /two { limit_req zone=a burst=5 nodelay;
                            limit_req zone=b nodelay; alias html/f; }
            location /a { limit_req zone=a burst=1 nodelay;
                          alias html/f; }
            location /teapot { limit_req zone=a; limit_req_status 418;
                               alias html/f; }
            location /huge { limit_req zone=huge burst=9223372036854775
                                       nodelay; alias html/f; }
            location /keys { limit_req zone=keys; alias html/f; }
            location /free { alias html/f; }
            location /ix/ { limit_req zone=ix nodelay; }
        }""", allowed=[r"could not allocate node in limit_req zone"])


def st_log(srv, n):
    log = srv.prefix / "log" / "st.log"
    return wait_for(lambda: log.read_text().splitlines() if log.exists()
                    else [], ok=lambda v: len(v) >= n)


def test_burst_without_delay(srv):
    # 10r/s leaks 10 thousandths a ms: a fast run of ten stays far from
    # the edges
    assert statuses(srv.port, "/nodelay", 10) == [200] * 6 + [503] * 4
    # the seventh is 6 requests over, less what leaked meanwhile
    assert re.search(r'limiting requests, excess: [56]\.\d{3} by zone "ten"',
                     srv.log_text())
    # another client has a bucket of its own
    assert ask(srv.port, "/nodelay", "127.0.0.2")[0] == 200
    lines = st_log(srv, 11)
    assert lines.count("/nodelay PASSED") == 7
    assert lines.count("/nodelay REJECTED") == 4


def test_delay_threshold(srv):
    start = threading.Barrier(7)

    def one(_):
        start.wait()
        return ask(srv.port, "/delay")

    with ThreadPoolExecutor(7) as pool:
        got = list(pool.map(one, range(7)))
    assert sorted(s for s, _ in got) == [200] * 6 + [503]
    held = sorted(t for s, t in got if s == 200)
    # excess 0, 1, 2 pass at once; 3, 4, 5 wait 100, 200, 300 ms
    for t, want in zip(held, [0, 0, 0, 0.1, 0.2, 0.3]):
        assert want - 0.03 < t < want + 0.08, held
    assert re.search(r'delaying request, excess: [23]\.\d{3}, by zone "ten"',
                     srv.log_text())
    lines = st_log(srv, 7)
    assert lines.count("/delay DELAYED") == 3
    assert lines.count("/delay PASSED") == 3


def test_leaky_bucket_against_the_model(srv):
    """Requests at set times, each alone on its connection; the model says
    which pass and how long each waits."""
    plan = [0, 20, 40, 60, 80, 300, 320, 700, 1500]
    bucket = Bucket(rate=5, burst=3, delay=0)
    t0 = time.perf_counter() + 0.05
    results = [None] * len(plan)

    def at(i, ms):
        time.sleep(max(0, t0 + ms / 1000 - time.perf_counter()))
        results[i] = (time.perf_counter(), ask(srv.port, "/model"))

    threads = [threading.Thread(target=at, args=(i, ms))
               for i, ms in enumerate(plan)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    for i, (sent, (status, took)) in enumerate(results):
        ok, delay, excess = bucket.request((sent - t0) * 1000)
        # the plan keeps 60 ms and more clear of the burst's edge, so that
        # the client's clock and the server's need not agree closely
        assert abs(excess - 3000) >= 300, (i, excess)
        assert status == (200 if ok else 503), (i, excess)
        if ok:
            assert delay / 1000 - 0.02 < took < delay / 1000 + 0.08, \
                (i, delay, took)


def test_dry_run(srv):
    assert statuses(srv.port, "/dry", 4) == [200] * 4
    log = srv.log_text()
    assert "[notice]" in [l for l in log.splitlines()
                          if "delaying request, dry run" in l][0]
    assert "[warn]" in [l for l in log.splitlines()
                        if "limiting requests, dry run" in l][0]
    lines = st_log(srv, 4)
    assert lines[0] == "/dry PASSED"
    assert "/dry DELAYED_DRY_RUN" in lines
    assert "/dry REJECTED_DRY_RUN" in lines


def test_a_second_zone_rejecting_leaves_the_first_unaccounted(srv):
    assert statuses(srv.port, "/two", 2) == [200, 503]
    # zone a saw one request, not two: burst=1 still lets one more in
    assert statuses(srv.port, "/a", 2) == [200, 503]
    assert 'by zone "b"' in srv.log_text()


def test_status_and_unlimited(srv):
    assert statuses(srv.port, "/teapot", 2) == [200, 418]
    assert statuses(srv.port, "/free", 3) == [200] * 3
    assert st_log(srv, 5)[-1] == "/free -"


def test_an_internal_redirect_is_not_counted_again(srv):
    # "/ix/" goes on to "/ix/index.html" in the same location
    assert statuses(srv.port, "/ix/", 2) == [200, 503]


def test_the_largest_burst_is_held_without_overflow(srv):
    assert statuses(srv.port, "/huge", 20) == [200] * 20


def test_keys_and_a_full_zone(srv):
    # an empty key is not limited; a too long one is skipped and logged
    assert statuses(srv.port, "/keys", 3) == [200] * 3
    long_key = "k" * 65536
    assert statuses(srv.port, "/keys?k=" + long_key, 2) == [200, 200]
    assert ('the value of the "$arg_k" key is more than 65535 bytes'
            in srv.log_text())

    # a node of 2000 bytes: the 32k zone holds a few, the oldest go
    first = "/keys?k=first" + "x" * 2000
    assert statuses(srv.port, first, 2) == [200, 503]
    for i in range(40):
        assert statuses(srv.port, "/keys?k=%d%s" % (i, "y" * 2000), 1) \
            == [200]
    assert statuses(srv.port, "/keys?k=39" + "y" * 2000, 1) == [503]
    assert statuses(srv.port, first, 1) == [200]       # forgotten

    # a key no zone can hold: rejected, and said at alert
    assert statuses(srv.port, "/keys?k=" + "z" * 40000, 1) == [503]
    assert 'could not allocate node in limit_req zone "keys"' \
        in srv.log_text()


MAX = 9223372036854775


@pytest.mark.parametrize("http, message", [
    ("limit_req_zone $a zone=z:1m rate=%dr/s;" % (MAX + 1),
     'invalid rate "rate=%dr/s"' % (MAX + 1)),
    ("limit_req_zone $a zone=z:1m rate=0r/s;", 'invalid rate "rate=0r/s"'),
    ("limit_req_zone $a zone=z:1m rate=xr/m;", 'invalid rate "rate=xr/m"'),
    ("limit_req_zone $a zone=z:1k rate=1r/s;", 'zone "zone=z:1k" is too small'),
    ("limit_req_zone $a zone=z rate=1r/s;", 'invalid zone size "zone=z"'),
    ("limit_req_zone $a rate=1r/s size=1;", 'invalid parameter "size=1"'),
    ("limit_req_zone $a rate=1r/s rate=2r/s;",
     '"limit_req_zone" must have "zone" parameter'),
    ("limit_req_zone $a zone=z:1m rate=1r/s;"
     "limit_req_zone $b zone=z:1m rate=1r/s;",
     'limit_req_zone "z" is already bound to key "$a"'),
    ("limit_req_zone $a zone=z:1m rate=1r/s;"
     "limit_req zone=z burst=%d;" % (MAX + 1),
     'invalid burst value "burst=%d"' % (MAX + 1)),
    ("limit_req_zone $a zone=z:1m rate=1r/s; limit_req zone=z burst=0;",
     'invalid burst value "burst=0"'),
    ("limit_req_zone $a zone=z:1m rate=1r/s;"
     "limit_req zone=z delay=%d;" % (MAX + 1),
     'invalid delay value "delay=%d"' % (MAX + 1)),
    ("limit_req_zone $a zone=z:1m rate=1r/s; limit_req zone=z later;",
     'invalid parameter "later"'),
    ("limit_req burst=1;", '"limit_req" must have "zone" parameter'),
    ("limit_req_zone $a zone=z:1m rate=1r/s;"
     "limit_req zone=z; limit_req zone=z burst=2;",
     '"limit_req" directive is duplicate'),
    ("limit_req_status 600;", "value must be between 400 and 599"),
    ("limit_req_log_level crit;", 'invalid value "crit"'),
])
def test_refused(prefix, http, message):
    r = check(prefix, http)
    assert r.returncode != 0
    assert message in r.stderr


def test_largest_values_accepted(prefix):
    r = check(prefix, "limit_req_zone $remote_addr zone=z:1m rate=%dr/s;"
              "limit_req zone=z burst=%d delay=%d;" % (MAX, MAX, MAX))
    assert r.returncode == 0, r.stderr


def check(prefix, http):
    return check_conf(prefix, "daemon off; pid log/halvo.pid; events {}\n"
                     "http { %s }\n" % http)


def test_streams_of_one_http2_connection(server, prefix):
    """Each stream is a request of its own: delayed on its own, and a
    stream closed while delayed leaves nothing behind."""
    (prefix / "html").mkdir()
    (prefix / "html" / "f").write_text("f\n")
    srv = start_http(server, prefix, """
        limit_req_zone $binary_remote_addr zone=h2:1m rate=10r/s;
        server { listen LISTEN http2;
                 location / { limit_req zone=h2 burst=3; root html; } }""")
    with H2Connection(srv.port) as c:
        t = time.perf_counter()
        sids = [c.send_request(path="/f") for _ in range(5)]
        got = [c.response(s).status for s in sids]
        took = time.perf_counter() - t
    assert sorted(got) == [200] * 4 + [503]
    # three of them waited 100, 200 and 300 ms
    assert 0.27 < took < 0.6, took

    with H2Connection(srv.port) as c:
        time.sleep(0.5)
        c.send_request(path="/f")
        c.send_request(path="/f")          # delayed: the connection goes
    time.sleep(0.3)
    with H2Connection(srv.port) as c:
        assert c.request(path="/f").status == 200


def test_a_reload_keeps_the_zone_unless_its_key_changes(server, prefix):
    (prefix / "html").mkdir()
    for name in "fgh":
        (prefix / "html" / name).write_text(name + "\n")
    http = """
        limit_req_zone %s zone=z:1m rate=1r/m;
        server { listen LISTEN;
                 location /z { limit_req zone=z nodelay; alias html/f; }
                 location /gen { alias html/%s; } }"""
    srv = start_http(server, prefix, http % ("$binary_remote_addr", "f"),
                     allowed=[r"uses the .* key while previously"])
    port = srv.port

    def reload(key, gen):
        text = srv.conf_path.read_text()
        srv.conf_path.write_text(prefix_access_log(
            text.replace(text[text.index("http {"):],
                         "http {\n%s\n}\n" % (http % (key, gen)))
            .replace("LISTEN", "127.0.0.1:%d" % port)))
        os.kill(srv.master_pid(), signal.SIGHUP)

    def generation():
        with H1Connection(port) as c:
            return c.request(target="/gen").body

    assert statuses(port, "/z", 2) == [200, 503]
    reload("$binary_remote_addr", "g")
    wait_for(generation, ok=lambda b: b == b"g\n")
    assert statuses(port, "/z", 1) == [503]      # the bucket is the same

    reload("$remote_addr", "h")
    wait_log(srv, r'\[emerg\].* limit_req "z" uses the "\$remote_addr" key '
                  r'while previously it used the "\$binary_remote_addr" key')
    assert generation() == b"g\n"                # the old one goes on


def test_four_workers_share_one_bucket(server, prefix):
    """A flood spread over four workers is held to the zone's rate: buckets
    kept per process would let up to four times as much through."""
    rate = 20
    (prefix / "html").mkdir()
    (prefix / "html" / "f").write_text("f\n")
    srv = start_http(server, prefix, """
        limit_req_zone one zone=flood:1m rate=%dr/s;
        log_format w '$pid $status';
        server {
            listen LISTEN;
            access_log log/w.log w;
            location / { limit_req zone=flood; root html; }
        }""" % rate, workers=4)

    stop = time.perf_counter() + 3.0
    first = [None]

    def flood():
        got = []
        while time.perf_counter() < stop:
            with socket.create_connection(("127.0.0.1", srv.port), 5) as s:
                t = time.perf_counter()
                s.sendall(b"GET /f HTTP/1.0\r\n\r\n")
                got.append((t, Reader(s).response().status))
        return got

    with ThreadPoolExecutor(12) as ex:
        results = [x for f in [ex.submit(flood) for _ in range(12)]
                   for x in f.result()]
    times = sorted(t for t, st in results if st == 200)
    assert {st for _, st in results} == {200, 503}
    # the bucket lets one request through, then one each 1/rate seconds
    span = max(t for t, _ in results) - min(t for t, _ in results)
    expected = rate * span + 1
    assert abs(len(times) - expected) <= 0.05 * expected + 1, \
        (len(times), expected, len(results))

    # and the flood was indeed served by more than one worker
    pids = {line.split()[0] for line in
            wait_for(lambda: (prefix / "log" / "w.log").read_text()
                     .splitlines(), ok=lambda l: len(l) >= len(results),
                     what="log lines")}
    assert len(pids) > 1, pids


def test_a_stream_reset_while_delayed(server, prefix):
    """RST_STREAM for a stream the limiter holds: the stream goes, its
    timer with it, and the connection serves on."""
    (prefix / "html").mkdir()
    (prefix / "html" / "f").write_text("f\n")
    srv = start_http(server, prefix, """
        limit_req_zone $binary_remote_addr zone=h2r:1m rate=5r/s;
        log_format st '$uri $status $limit_req_status';
        server { listen LISTEN http2;
                 access_log log/st.log st;
                 location / { limit_req zone=h2r burst=5; root html; } }""")
    with H2Connection(srv.port) as c:
        assert c.request(path="/f").status == 200
        held = c.send_request(path="/f?held")
        time.sleep(0.05)
        c.conn.reset_stream(held)
        c.sock.sendall(c.conn.data_to_send())
        # the next stream waits behind the reset one's excess, and is served
        t = time.perf_counter()
        r = c.request(path="/f?after")
        assert (r.status, r.body) == (200, b"f\n")
        assert time.perf_counter() - t < 1.0
        assert c.request(path="/f").status == 200
    log = wait_for(lambda: (prefix / "log" / "st.log").read_text(),
                   ok=lambda t: t.count("\n") >= 4, what="access log")
    # the reset stream is logged as the client's close, while delayed
    assert re.search(r"^/f 499 DELAYED$", log, re.M), log
