"""The module templates of src/http/modules/template, loaded into one
server: what a newcomer copies answers, filters and gives variables."""

from halvo_test.web import exchange, get, make_site, start_http


def start(server, prefix, test_modules):
    make_site(prefix, {"a.txt": b"file a\n"})
    return start_http(server, prefix, """
        server {
            listen LISTEN; root html;
            location /t/ {
                template_text "$uri|$template_uri_length|$template_args_length"
                              status=201;
            }
            location /inherit/ { template_text "up"; location /inherit/in/ { } }
            location /f/ {
                template_text "body";
                template_header X-Template "h-$uri"; template_footer "!";
            }
            location /file/ { alias html/; template_footer "+"; }
            location / { }
        }""", main="".join("load_module %s;\n" % test_modules[m] for m in (
            "hlv_http_template_handler_module",
            "hlv_http_template_filter_module",
            "hlv_http_template_variables_module")))


def test_handler_variables_and_filter(server, prefix, test_modules):
    srv = start(server, prefix, test_modules)

    r = get(srv.port, "/t/abc?x=12")
    assert (r.status, r.body) == (201, b"/t/abc|6|4")
    assert r.header("Content-Type") == "text/plain"
    # a location below inherits the text and its default status
    assert (get(srv.port, "/inherit/in/x").status,
            get(srv.port, "/inherit/in/x").body) == (200, b"up")
    # elsewhere the handler declines and the static module serves
    assert get(srv.port, "/a.txt").body == b"file a\n"
    assert get(srv.port, "/t/abc", method="POST").status == 405

    # the filter: a header with variables and a footer after any body,
    # the length then unknown (chunked on HTTP/1.1)
    r = get(srv.port, "/f/x")
    assert r.header("X-Template") == "h-/f/x"
    assert r.body == b"body!"
    assert r.header("Content-Length") is None
    r = get(srv.port, "/file/a.txt")
    assert (r.status, r.body) == (200, b"file a\n+")
    assert r.header("X-Template") is None
    # no footer on a response without a body, nor where none is set
    r = get(srv.port, "/f/x", method="HEAD")
    assert r.body == b"" and r.header("X-Template") == "h-/f/x"
    assert get(srv.port, "/a.txt").header("Content-Length") == "7"

    # HTTP/1.0 has no chunks: the body ends with the connection
    r = exchange(srv.port, b"GET /f/y HTTP/1.0\r\n\r\n")[0]
    assert r.body == b"body!"
