"""$modern_browser, $ancient_browser and $msie over a table of real
User-Agent strings, with minimum versions, ancient substrings, netscape4,
unlisted, the values, inheritance from the http level, and the refusals."""

import pytest

from halvo_test.web import check_http, exchange, start_http

IE6 = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)"
IE55 = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)"
IE11 = "Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko"
OPERA_AS_IE = "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.0) Opera 9.50"
OPERA = "Opera/9.80 (Windows NT 6.1; U; en) Presto/2.10.289 Version/12.00"
FIREFOX = ("Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:109.0) "
           "Gecko/20100101 Firefox/115.0")
GECKO192 = ("Mozilla/5.0 (Windows; U; Windows NT 6.1; en-US; rv:1.9.2) "
            "Gecko/20100115 Firefox/3.6")
GECKO18 = ("Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.8.1.20) "
           "Gecko/20081217 Firefox/2.0.0.20")
SAFARI = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1"
          ".15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15")
KONQ = ("Mozilla/5.0 (compatible; Konqueror/3.5; Linux) KHTML/3.5.10 "
        "(like Gecko)")
NS4 = "Mozilla/4.79 [en] (X11; U; Linux 2.4.18 i686)"
CURL = "curl/8.5.0"
LYNX = "Lynx/2.8.9rel.1 libwww-FM/2.14 SSL-MM/1.4.1 GNUTLS/3.7.4"


@pytest.fixture
def srv(server, prefix, test_modules):
    return start_http(server, prefix, r"""
        modern_browser msie 6.0;
        modern_browser gecko 1.9;
        modern_browser safari 600;
        modern_browser konqueror 3.4;
        ancient_browser Lynx netscape4;
        server {
            listen LISTEN;
            location / {
                test_return "[$modern_browser][$ancient_browser][$msie]";
            }
            location /unlisted/ {
                modern_browser unlisted;
                ancient_browser Lynx netscape4;
                modern_browser_value modern;
                ancient_browser_value old;
                test_return "[$modern_browser][$ancient_browser]";
            }
            location /opera/ {
                modern_browser opera 9.0;
                modern_browser msie 7.0;
                test_return "[$modern_browser][$ancient_browser]";
            }
        }""", main="load_module %s;" % test_modules["hlv_test_return_module"])


def answer(srv, path, agent):
    headers = "" if agent is None else "User-Agent: %s\r\n" % agent
    raw = ("GET %s HTTP/1.1\r\nHost: a\r\n%sConnection: close\r\n\r\n"
           % (path, headers)).encode()
    r = exchange(srv.port, raw)[0]
    assert r.status == 200
    return r.body.decode()


M, A = "[1][]", "[][1]"

CASES = [
    # user agent; the http level's list; unlisted with no list of its own
    # (so none inherited) and netscape4; a list of opera 9.0 and msie 7.0
    (IE6, M + "[1]", "[][old]", A),            # netscape4 sees Mozilla/4
    (IE55, A + "[1]", "[][old]", A),
    (OPERA_AS_IE, A + "[]", "[][old]", M),     # no opera minimum: ancient
    (OPERA, A + "[]", "[modern][]", M),
    (FIREFOX, M + "[]", "[modern][]", A),
    (GECKO192, M + "[]", "[modern][]", A),     # 1.9.2 against 1.9
    (GECKO18, A + "[]", "[modern][]", A),
    (SAFARI, M + "[]", "[modern][]", A),
    (KONQ, M + "[]", "[modern][]", A),
    (IE11, M + "[]", "[modern][]", A),         # rv:11.0 is gecko's token
    (NS4, A + "[]", "[][old]", A),
    ("Mozilla/5.0 (X11; Linux)", A + "[]", "[modern][]", A),
    (CURL, A + "[]", "[modern][]", A),
    (LYNX, A + "[]", "[][old]", A),
    (None, A + "[]", "[modern][]", A),
]


@pytest.mark.parametrize("agent,listed,unlisted,opera", CASES)
def test_agents(srv, agent, listed, unlisted, opera):
    assert answer(srv, "/", agent) == listed
    assert answer(srv, "/unlisted/", agent) == unlisted
    assert answer(srv, "/opera/", agent) == opera


@pytest.mark.parametrize("line,error", [
    ("modern_browser listed;", 'invalid parameter "listed"'),
    ("modern_browser chrome 100;", 'unknown browser name "chrome"'),
    ("modern_browser msie 6.0b;", 'invalid browser version "6.0b"'),
])
def test_refused(prefix, line, error):
    r = check_http(prefix, line)
    assert r.returncode == 1
    assert error in r.stderr, r.stderr
