/*
 * One whole HTTP/2 connection: the worker's real connection set-up on an
 * http2 address, with the client's bytes written into a socket pair in
 * pieces, so that frames and their carry-over cross reads anywhere.  The
 * first input byte picks the piece size and whether the harness sends the
 * connection preface itself; the rest is what the client sends.  After the
 * client's end of stream the connection must close within a few steps,
 * leaving no timer and no posted event behind, and what the server wrote
 * must be whole frames.
 */

#include <hlv_http_v2.h>

#include "hlv_fuzz_worker.h"

static const char  hlv_fuzz_conf[] =
    "events { worker_connections 64; }\n"
    "http {\n"
    "    client_header_timeout 60s;\n"
    "    keepalive_requests 50;\n"
    "    http2_max_concurrent_streams 8;\n"
    "    http2_body_preread_size 100;\n"
    "    http2_streams_index_size 4;\n"
    "    server { listen 127.0.0.1:1 http2; }\n"
    "}\n";


/*
 * Every whole frame written is one a server sends here, with its fixed
 * length or its stream; a frame cut by a close is allowed at the end only.
 */
static void
hlv_fuzz_frames(const std::string &out)
{
    const u_char  *p = (const u_char *) out.data();
    size_t         pos = 0, len;

    while (out.size() - pos >= HLV_HTTP_V2_FRAME_HEADER_SIZE) {
        len = hlv_http_v2_parse_length(p + pos);

        if (pos + HLV_HTTP_V2_FRAME_HEADER_SIZE + len > out.size()) {
            break;
        }

        switch (p[pos + 3]) {
        case HLV_HTTP_V2_SETTINGS_FRAME:
            hlv_fuzz_check(p[pos + 4] ? len == 0 : len == 18, "SETTINGS");
            break;
        case HLV_HTTP_V2_PING_FRAME:
            hlv_fuzz_check(len == 8 && p[pos + 4] == 1, "PING");
            break;
        case HLV_HTTP_V2_GOAWAY_FRAME:
            hlv_fuzz_check(len == 8, "GOAWAY");
            break;
        case HLV_HTTP_V2_RST_STREAM_FRAME:
            hlv_fuzz_check(len == 4 && hlv_http_v2_parse_sid(p + pos + 5),
                           "RST_STREAM");
            break;
        case HLV_HTTP_V2_WINDOW_UPDATE_FRAME:
            hlv_fuzz_check(len == 4 && hlv_get_be32(p + pos + 9),
                           "WINDOW_UPDATE");
            break;
        case HLV_HTTP_V2_HEADERS_FRAME:
        case HLV_HTTP_V2_CONTINUATION_FRAME:
        case HLV_HTTP_V2_DATA_FRAME:
            hlv_fuzz_check(hlv_http_v2_parse_sid(p + pos + 5) != 0,
                           "a response frame without its stream");
            break;
        case HLV_HTTP_V2_PUSH_PROMISE_FRAME:
            hlv_fuzz_check(len >= 4 && hlv_http_v2_parse_sid(p + pos + 5) % 2
                           && hlv_http_v2_parse_sid(p + pos + 9) % 2 == 0
                           && hlv_http_v2_parse_sid(p + pos + 9) != 0,
                           "PUSH_PROMISE");
            break;
        default:
            hlv_fuzz_check(false, "a frame type the server does not send");
        }

        pos += HLV_HTTP_V2_FRAME_HEADER_SIZE + len;
    }
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static hlv_fuzz_worker  w(hlv_fuzz_conf);
    static const char       preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

    if (size == 0) {
        return 0;
    }

    size_t       piece = (data[0] & 0x7f) + 1;
    std::string  in;

    if (!(data[0] & 0x80)) {
        in.assign(preface, sizeof(preface) - 1);
    }

    in.append((const char *) data + 1, size - 1);

    int                peer;
    std::string        out;
    hlv_connection_t  *c = w.accept(&peer);
    hlv_event_t       *rev = c->read;

    hlv_time_update();

    if (in.empty()) {
        /* the set-up meets the end of stream at once */
        shutdown(peer, SHUT_WR);
        hlv_fuzz_readable(rev);
        hlv_http_init_connection(c);
        hlv_event_process_posted(w.cycle, &hlv_posted_events);
    }

    for (size_t pos = 0; pos < in.size() && c->fd != -1; pos += piece) {
        size_t  n = hlv_min(piece, in.size() - pos);

        hlv_fuzz_check(write(peer, in.data() + pos, n) == (ssize_t) n,
                       "write to the server");

        hlv_fuzz_readable(rev);

        if (pos == 0) {
            hlv_http_init_connection(c);
        } else {
            rev->handler(rev);
        }

        hlv_event_process_posted(w.cycle, &hlv_posted_events);
        hlv_fuzz_drain(peer, &out);

        if (c->fd != -1 && !c->write->ready) {
            c->write->ready = 1;
            c->write->handler(c->write);
            hlv_event_process_posted(w.cycle, &hlv_posted_events);
            hlv_fuzz_drain(peer, &out);
        }
    }

    /* the client's end of stream: a few steps at most close it */
    shutdown(peer, SHUT_WR);

    for (int i = 0; c->fd != -1; i++) {
        hlv_fuzz_check(i < 8, "the connection stays open after the end");

        hlv_fuzz_readable(rev);
        rev->handler(rev);
        hlv_event_process_posted(w.cycle, &hlv_posted_events);
        hlv_fuzz_drain(peer, &out);
    }

    hlv_fuzz_drain(peer, &out);
    close(peer);

    hlv_fuzz_frames(out);

    hlv_fuzz_check(hlv_event_timer_rbtree.root
                   == hlv_event_timer_rbtree.sentinel, "a timer is left");
    hlv_fuzz_check(hlv_queue_empty(&hlv_posted_events), "an event is left");

    return 0;
}
