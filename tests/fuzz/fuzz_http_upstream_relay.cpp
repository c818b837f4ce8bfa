/*
 * A backend's response through the relay of a whole request: a client
 * asks over a socket pair, the worker connects to a loopback listener of
 * the harness, and the harness answers the backend's request with the
 * input, written in pieces, then closes.  The first input byte picks the
 * piece size and the protocol: its top two bits memcached's GET or HEAD
 * (the piece size in the low six bits), else the proxy's buffered or
 * unbuffered relay (bit 5 makes the request a HEAD) or, with bit 4, the
 * other protocol modules' request that the second byte indexes (the
 * piece size in the low four bits); the rest is the backend's reply.
 * The request must end, and the client connection close, once the backend has
 * closed, leaving no timer and no posted event behind.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "hlv_fuzz_worker.h"


/* the backend's listener, on a port of its own choosing */
static int
hlv_fuzz_listener(int *port)
{
    struct sockaddr_in  sin{};
    socklen_t           len = sizeof(sin);
    int                 s = socket(AF_INET, SOCK_STREAM, 0);

    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    hlv_fuzz_check(s >= 0 && bind(s, (struct sockaddr *) &sin, sizeof(sin))
                   == 0 && listen(s, 16) == 0
                   && getsockname(s, (struct sockaddr *) &sin, &len) == 0,
                   "backend listener");

    *port = ntohs(sin.sin_port);

    return s;
}


static std::string
hlv_fuzz_conf(int port)
{
    char  buf[4096];

    /* small buffers, so that a value crosses reads and buffers */
    snprintf(buf, sizeof(buf),
        "events { worker_connections 64; }\n"
        "http {\n"
        "    server {\n"
        "        listen 127.0.0.1:1;\n"
        "        location /mc/ {\n"
        "            set $memcached_key $uri;\n"
        "            memcached_pass 127.0.0.1:%d;\n"
        "            memcached_buffer_size 64;\n"
        "            memcached_gzip_flag 2;\n"
        "            error_page 404 /missing;\n"
        "        }\n"
        "        location /missing { }\n"
        "        location /px/ {\n"
        "            proxy_pass http://127.0.0.1:%d;\n"
        "            proxy_buffer_size 64;\n"
        "            proxy_buffers 4 64;\n"
        "            proxy_busy_buffers_size 128;\n"
        "            proxy_max_temp_file_size 0;\n"
        "        }\n"
        "        location /pu/ {\n"
        "            proxy_pass http://127.0.0.1:%d;\n"
        "            proxy_buffering off;\n"
        "            proxy_buffer_size 64;\n"
        "        }\n"
        "        location /grpc/ {\n"
        "            grpc_pass 127.0.0.1:%d;\n"
        "            grpc_buffer_size 128;\n"
        "        }\n"
        "        fastcgi_buffer_size 64;\n"
        "        fastcgi_param SCRIPT_NAME $fastcgi_script_name;\n"
        "        fastcgi_param PATH_INFO $fastcgi_path_info;\n"
        "        fastcgi_split_path_info ^(.+\\.php)(/.*)$;\n"
        "        location /fcgi/ { fastcgi_pass 127.0.0.1:%d; }\n"
        "        location /fcgi-nb/ {\n"
        "            fastcgi_buffering off;\n"
        "            fastcgi_catch_stderr Fatal;\n"
        "            fastcgi_pass 127.0.0.1:%d;\n"
        "        }\n"
        "        location /fcgi-keep/ {\n"
        "            fastcgi_keep_conn on;\n"
        "            fastcgi_pass 127.0.0.1:%d;\n"
        "        }\n"
        "        location /fcgi-keep-nb/ {\n"
        "            fastcgi_keep_conn on;\n"
        "            fastcgi_buffering off;\n"
        "            fastcgi_pass 127.0.0.1:%d;\n"
        "        }\n"
        "        uwsgi_buffer_size 64;\n"
        "        scgi_buffer_size 64;\n"
        "        location /uwsgi/ { uwsgi_pass 127.0.0.1:%d; }\n"
        "        location /uwsgi-nb/ {\n"
        "            uwsgi_buffering off;\n"
        "            uwsgi_pass 127.0.0.1:%d;\n"
        "        }\n"
        "        location /scgi/ { scgi_pass 127.0.0.1:%d; }\n"
        "        location /scgi-nb/ {\n"
        "            scgi_buffering off;\n"
        "            scgi_pass 127.0.0.1:%d;\n"
        "        }\n"
        "    }\n"
        "}\n", port, port, port, port, port, port, port, port, port, port,
        port, port);

    return buf;
}


/* in this order: the listener's port goes into the configuration */
struct hlv_fuzz_relay {
    int              port = 0;
    int              backend_ls = hlv_fuzz_listener(&port);
    hlv_fuzz_worker  w{hlv_fuzz_conf(port).c_str()};
};


static const char *const  hlv_fuzz_requests[] = {
    "GET /mc/key HTTP/1.0\r\n\r\n",
    "HEAD /mc/key HTTP/1.0\r\n\r\n",
    "GET /px/key HTTP/1.0\r\nHost: f\r\n\r\n",
    "GET /pu/key HTTP/1.0\r\nHost: f\r\n\r\n",
    "HEAD /px/key HTTP/1.0\r\nHost: f\r\n\r\n",
    "HEAD /pu/key HTTP/1.0\r\nHost: f\r\n\r\n",
};

/* the other protocol modules' requests, indexed by the second byte */
static const struct {
    const char  *request;
    /* a body broken before the first flush closes with the head still
     * held back: nothing reaches the client */
    bool         may_be_empty;
} hlv_fuzz_other_requests[] = {
    { "GET /grpc/a HTTP/1.0\r\nTE: trailers\r\n\r\n", true },
    { "POST /grpc/b HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", true },
    /* the CGI gateways likewise */
    { "GET /fcgi/a.php/info HTTP/1.0\r\n\r\n", true },
    { "HEAD /fcgi/x HTTP/1.0\r\n\r\n", true },
    { "GET /fcgi-nb/x HTTP/1.0\r\n\r\n", true },
    { "GET /fcgi-keep/x HTTP/1.0\r\n\r\n", true },
    { "GET /fcgi-keep-nb/x HTTP/1.0\r\n\r\n", true },
    { "GET /uwsgi/x HTTP/1.0\r\nUpgrade: ws\r\n\r\n", true },
    { "GET /uwsgi-nb/x HTTP/1.0\r\n\r\n", true },
    { "GET /scgi/x HTTP/1.0\r\n\r\n", true },
    { "HEAD /scgi/x HTTP/1.0\r\n\r\n", true },
    { "GET /scgi-nb/x HTTP/1.0\r\nCookie: a\r\nCookie: b\r\n\r\n",
      true },
};


/* the upstream's backend connection, while the request has one */
static hlv_connection_t *
hlv_fuzz_peer(hlv_connection_t *c)
{
    if (c->fd == -1 || c->data == NULL || c->requests == 0) {
        return NULL;
    }

    auto  *r = static_cast<hlv_http_request_t *>(c->data);

    return r->upstream ? r->upstream->peer.connection : NULL;
}


static void
hlv_fuzz_step(hlv_fuzz_relay &f, hlv_connection_t *c, int client,
    std::string *out)
{
    hlv_event_process_posted(f.w.cycle, &hlv_posted_events);
    hlv_fuzz_drain(client, out);

    if (c->fd != -1 && !c->write->ready) {
        c->write->ready = 1;
        c->write->handler(c->write);
        hlv_event_process_posted(f.w.cycle, &hlv_posted_events);
        hlv_fuzz_drain(client, out);
    }
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static hlv_fuzz_relay  f;

    if (size == 0) {
        return 0;
    }

    size_t       which = data[0] >> 6;
    bool         proxy = which >= 2 && !(data[0] & 0x10);
    bool         other = which >= 2 && (data[0] & 0x10);
    size_t       piece = which >= 2 ? (data[0] & 0x0f) + 1
                                    : (data[0] & 0x3f) + 1;
    size_t       skip = 1;
    bool         may_be_empty = false;

    if (proxy && (data[0] & 0x20)) {
        which += 2;
    }

    const char  *request = hlv_fuzz_requests[which];

    if (other) {
        if (size < 2
            || data[1] >= sizeof(hlv_fuzz_other_requests)
                          / sizeof(hlv_fuzz_other_requests[0]))
        {
            return 0;
        }

        request = hlv_fuzz_other_requests[data[1]].request;
        may_be_empty = hlv_fuzz_other_requests[data[1]].may_be_empty;
        skip = 2;
    }

    std::string  in((const char *) data + skip, size - skip);
    std::string  out;

    int                client;
    hlv_connection_t  *c = f.w.accept(&client);

    hlv_time_update();

    hlv_fuzz_check(write(client, request, strlen(request))
                   == (ssize_t) strlen(request), "the client's request");

    hlv_fuzz_readable(c->read);
    hlv_http_init_connection(c);
    hlv_fuzz_step(f, c, client, &out);

    hlv_connection_t  *peer = hlv_fuzz_peer(c);

    hlv_fuzz_check(peer != NULL, "the request went to the backend");

    int  backend = accept(f.backend_ls, NULL, NULL);

    hlv_fuzz_check(backend >= 0, "backend accept");

    /* connected: the request goes out */
    peer->write->ready = 1;
    peer->write->handler(peer->write);
    hlv_fuzz_step(f, c, client, &out);

    for (size_t pos = 0; pos < in.size(); pos += piece) {
        size_t  n = hlv_min(piece, in.size() - pos);

        peer = hlv_fuzz_peer(c);
        if (peer == NULL) {
            break;
        }

        hlv_fuzz_check(write(backend, in.data() + pos, n) == (ssize_t) n,
                       "write to the worker");

        hlv_fuzz_readable(peer->read);
        peer->read->handler(peer->read);
        hlv_fuzz_step(f, c, client, &out);
    }

    /* the backend's end: a few steps at most end the request */
    close(backend);

    for (int i = 0; (peer = hlv_fuzz_peer(c)) != NULL; i++) {
        hlv_fuzz_check(i < 8, "the exchange goes on after the backend's end");

        hlv_fuzz_readable(peer->read);
        peer->read->handler(peer->read);
        hlv_fuzz_step(f, c, client, &out);
    }

    /* a request with a body ends in a lingering close: the client's end */
    shutdown(client, SHUT_WR);

    for (int i = 0; c->fd != -1; i++) {
        hlv_fuzz_check(i < 8, "the client connection stays open");

        hlv_fuzz_readable(c->read);
        c->read->handler(c->read);
        hlv_fuzz_step(f, c, client, &out);
    }

    hlv_fuzz_drain(client, &out);
    close(client);

    /* a backend without a status line answers as HTTP/0.9: no head */
    hlv_fuzz_check(proxy || out.compare(0, 9, "HTTP/1.1 ") == 0
                   || (may_be_empty && out.empty()), "a response");

    hlv_fuzz_check(hlv_event_timer_rbtree.root
                   == hlv_event_timer_rbtree.sentinel, "a timer is left");
    hlv_fuzz_check(hlv_queue_empty(&hlv_posted_events), "an event is left");

    return 0;
}
