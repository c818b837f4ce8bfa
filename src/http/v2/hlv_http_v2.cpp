/*
 * Serves HTTP/2 to one client connection. State handlers turn the bytes read into frames, and each
 * accepted header block into a request that runs on a fake connection of its own. Output travels
 * back as frames on a queue kept in sending order. The connection struct holds what both
 * directions share: flow control windows, the stream index, the dependency tree and the parser's
 * state. The read buffer is the worker's, so a handler that lacks bytes saves them before
 * returning. While the blocked flag is set, a closing stream leaves the handling of the connection
 * to the function that set it.
 */
#include <hlv_http_v2.h>


/* the client connection preface */
#define HLV_HTTP_V2_PREFACE_START  "PRI * HTTP/2.0\r\n"
#define HLV_HTTP_V2_PREFACE_END    "\r\nSM\r\n\r\n"

// The 9 byte frame head leaves 15 bytes for payload. The largest payloads sent through such a
// buffer are the 8 bytes of PING and GOAWAY; the server's SETTINGS carries 18 bytes and gets a
// buffer of its own.
#define HLV_HTTP_V2_FRAME_BUFFER_SIZE   24
#define HLV_HTTP_V2_SETTINGS_SIZE       (3 * HLV_HTTP_V2_SETTINGS_PARAM_SIZE)
// Bounds the frames one connection may have allocated, as counted in h2c->frames. A client that
// provokes answers, such as PING acknowledgements, without reading them runs into it, because a
// frame is reused only after it was sent.
#define HLV_HTTP_V2_MAX_FRAMES          10000
// How many nodes without a stream are gathered before the oldest is recycled instead of a new one
// being allocated. They keep the priority tree meaningful when a client names a stream that has
// closed or has not started.
#define HLV_HTTP_V2_CLOSED_NODES        32
// Bytes forgiven before the ratio test in the read handler can fail. With no payload at all,
// total_bytes has to pass 8 * 1048576, that is 8 MiB, before the connection is dropped.
#define HLV_HTTP_V2_FLOOD_ALLOWANCE     1048576
#define HLV_HTTP_V2_LINGERING_BUFFER    4096

#define HLV_HTTP_V2_PING_SIZE           8
// Eight letters, exactly one PING payload; the terminating zero is not sent. The acknowledgement
// echoes them, which is how the drain tells its own PING from another.
#define HLV_HTTP_V2_DRAIN_PING          "shutdown"
#define HLV_HTTP_V2_GOAWAY_SIZE         8
#define HLV_HTTP_V2_RST_STREAM_SIZE     4
#define HLV_HTTP_V2_WINDOW_UPDATE_SIZE  4
#define HLV_HTTP_V2_PRIORITY_SIZE       5

/* an HPACK integer takes at most this many bytes here */
#define HLV_HTTP_V2_INT_OCTETS          4

// The mask for the first byte of an HPACK integer: 7 bits give 127, 5 bits give 31. When the
// masked part equals the mask, the integer goes on in the following bytes.
#define hlv_http_v2_prefix(bits)        ((1U << (bits)) - 1)

/* a receive window below a quarter of the largest is refilled */
#define HLV_HTTP_V2_REFILL_BELOW        (HLV_HTTP_V2_MAX_WINDOW / 4)


static void hlv_http_v2_read_handler(hlv_event_t *rev);
static void hlv_http_v2_write_handler(hlv_event_t *wev);
static void hlv_http_v2_handle_connection(hlv_http_v2_connection_t *h2c);
static void hlv_http_v2_handle_connection_handler(hlv_event_t *rev);
static void hlv_http_v2_idle_handler(hlv_event_t *rev);
static void hlv_http_v2_lingering_close(hlv_connection_t *c);
static void hlv_http_v2_lingering_close_handler(hlv_event_t *rev);
static void hlv_http_v2_pool_cleanup(void *data);
static hlv_int_t hlv_http_v2_drain(hlv_http_v2_connection_t *h2c);
static void hlv_http_v2_drain_handler(hlv_event_t *ev);
static void hlv_http_v2_go_away(hlv_http_v2_connection_t *h2c);
static hlv_int_t hlv_http_v2_send_goaway_upto(hlv_http_v2_connection_t *h2c,
    hlv_uint_t sid, hlv_uint_t status);
static hlv_int_t hlv_http_v2_send_control(hlv_http_v2_connection_t *h2c,
    hlv_uint_t type, u_char flags, hlv_uint_t sid, u_char *payload,
    size_t len);

static hlv_int_t hlv_http_v2_send_settings(hlv_http_v2_connection_t *h2c);
static hlv_int_t hlv_http_v2_settings_frame_handler(
    hlv_http_v2_connection_t *h2c, hlv_http_v2_out_frame_t *frame);
static hlv_int_t hlv_http_v2_frame_handler(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame);
static hlv_int_t hlv_http_v2_send_ping_ack(hlv_http_v2_connection_t *h2c,
    u_char *opaque);
static hlv_int_t hlv_http_v2_send_settings_ack(hlv_http_v2_connection_t *h2c);

static void hlv_http_v2_close_stream_handler(hlv_event_t *ev);
static void hlv_http_v2_retry_close_stream_handler(hlv_event_t *ev);
static hlv_http_v2_node_t *hlv_http_v2_get_closed_node(
    hlv_http_v2_connection_t *h2c);
static void hlv_http_v2_node_used_closed(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_node_t *node);
static void hlv_http_v2_wake_stream(hlv_http_v2_stream_t *stream);

static u_char *hlv_http_v2_state_proxy_protocol(
    hlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_preface(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_preface_end(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_head(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_data(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_read_data(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static hlv_int_t hlv_http_v2_process_request_body(hlv_http_request_t *r,
    u_char *pos, size_t size, hlv_uint_t last, hlv_uint_t flush);
static hlv_int_t hlv_http_v2_filter_request_body(hlv_http_request_t *r);
static void hlv_http_v2_read_client_request_body_handler(
    hlv_http_request_t *r);
static hlv_int_t hlv_http_v2_open_body_window(hlv_http_request_t *r);
static u_char *hlv_http_v2_state_headers(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_skip_headers(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_header_block(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_field_len(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_field_huff(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_field_raw(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_field_skip(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_process_header(
    hlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_header_complete(
    hlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_headers_end(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static hlv_int_t hlv_http_v2_validate_header(hlv_http_request_t *r,
    hlv_http_v2_header_t *header);
static hlv_int_t hlv_http_v2_pseudo_header(hlv_http_request_t *r,
    hlv_http_v2_header_t *header);
static hlv_int_t hlv_http_v2_cookie(hlv_http_request_t *r,
    hlv_http_v2_header_t *header);
static void hlv_http_v2_run_request(hlv_http_request_t *r);
static u_char *hlv_http_v2_state_priority(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_rst_stream(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_settings(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_settings_params(
    hlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_push_promise(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_ping(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_goaway(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_window_update(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_continuation(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_skip(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_skip_padded(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_complete(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_save(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end, hlv_http_v2_handler_pt handler);
static u_char *hlv_http_v2_connection_error(hlv_http_v2_connection_t *h2c,
    hlv_uint_t err);
static hlv_int_t hlv_http_v2_adjust_windows(hlv_http_v2_connection_t *h2c,
    ssize_t delta);


/* indexed by frame type */
static const hlv_http_v2_handler_pt  hlv_http_v2_frame_states[] = {
    hlv_http_v2_state_data,
    hlv_http_v2_state_headers,
    hlv_http_v2_state_priority,
    hlv_http_v2_state_rst_stream,
    hlv_http_v2_state_settings,
    hlv_http_v2_state_push_promise,
    hlv_http_v2_state_ping,
    hlv_http_v2_state_goaway,
    hlv_http_v2_state_window_update,
    hlv_http_v2_state_continuation,
};

// Bounds the dispatch in the frame head's handler: the table has ten entries, so types 0 to 9 are
// looked up and larger ones are skipped.
#define HLV_HTTP_V2_FRAME_STATES                                              \
    (sizeof(hlv_http_v2_frame_states) / sizeof(hlv_http_v2_frame_states[0]))


// The configuration is taken through the connection's conf_ctx and not from a request, because
// much of the frame reader runs before a stream exists or without one.
static inline hlv_http_core_srv_conf_t *
hlv_http_v2_cscf(hlv_http_v2_connection_t *h2c)
{
    return hlv_http_conf_ctx_srv_conf<hlv_http_core_srv_conf_t>(
               h2c->http_connection->conf_ctx, hlv_http_core_module);
}

static inline hlv_http_core_loc_conf_t *
hlv_http_v2_clcf(hlv_http_v2_connection_t *h2c)
{
    return hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
               h2c->http_connection->conf_ctx, hlv_http_core_module);
}

static inline hlv_http_v2_srv_conf_t *
hlv_http_v2_h2scf(hlv_http_v2_connection_t *h2c)
{
    return hlv_http_conf_ctx_srv_conf<hlv_http_v2_srv_conf_t>(
               h2c->http_connection->conf_ctx, hlv_http_v2_module);
}

/* the worker's graceful shutdown reaches a connection not yet going away */
static inline bool
hlv_http_v2_may_drain(hlv_http_v2_connection_t *h2c)
{
    hlv_connection_t  *c;

    c = h2c->connection;

    // A close mark without hlv_exiting leads the read handler to an immediate GOAWAY instead. The
    // draining test keeps the two step shutdown from starting twice, since the drain sets that
    // flag first.
    return c->close && hlv_exiting && !c->error && !h2c->goaway
           && !h2c->draining;
}


// Returns the address of the slot's first link, so that callers can also insert and unlink. The
// low bit is dropped because a client's ids are all odd: with a mask of 31, stream 5 falls in slot
// 2, stream 63 in slot 31 and stream 65 in slot 0 again.
static inline hlv_http_v2_node_t **
hlv_http_v2_index(hlv_http_v2_connection_t *h2c, hlv_uint_t sid)
{
    return &h2c->streams_index[(sid >> 1)
                               & hlv_http_v2_h2scf(h2c)->streams_index_mask];
}


/* connection set-up and life cycle */

void
hlv_http_v2_init(hlv_event_t *rev)
{
    hlv_connection_t          *c;
    hlv_pool_cleanup_t        *cln;
    hlv_http_connection_t     *hc;
    hlv_http_v2_srv_conf_t    *h2scf;
    hlv_http_v2_main_conf_t   *h2mcf;
    hlv_http_v2_connection_t  *h2c;
    hlv_http_core_srv_conf_t  *cscf;

    c = static_cast<hlv_connection_t *>(rev->data);
    hc = static_cast<hlv_http_connection_t *>(c->data);

    c->log->action = (char *) "processing HTTP/2 connection";

    h2mcf = hlv_http_conf_ctx_main_conf<hlv_http_v2_main_conf_t>(
                hc->conf_ctx, hlv_http_v2_module);

    // One buffer serves all connections of the worker and is allocated by the first one that needs
    // it. That works because its bytes are used up, or copied to the connection's own state
    // buffer, before the read handler returns.
    if (h2mcf->recv_buffer == NULL) {
        h2mcf->recv_buffer = static_cast<u_char *>(
            hlv_palloc(hlv_cycle->pool, h2mcf->recv_buffer_size));
        if (h2mcf->recv_buffer == NULL) {
            hlv_http_close_connection(c);
            return;
        }
    }

    h2c = hlv_pcalloc_type<hlv_http_v2_connection_t>(c->pool);
    if (h2c == NULL) {
        hlv_http_close_connection(c);
        return;
    }

    h2c->connection = c;
    h2c->http_connection = hc;

    // The sending side starts from the protocol's defaults until the client's SETTINGS and
    // WINDOW_UPDATE frames change it. The receive window is set to its largest value at once,
    // which holds because the matching WINDOW_UPDATE is queued below before anything is read.
    h2c->send_window = HLV_HTTP_V2_DEFAULT_WINDOW;
    h2c->recv_window = HLV_HTTP_V2_MAX_WINDOW;
    h2c->init_window = HLV_HTTP_V2_DEFAULT_WINDOW;
    h2c->frame_size = HLV_HTTP_V2_DEFAULT_FRAME_SIZE;

    h2scf = hlv_http_v2_h2scf(h2c);

    h2c->concurrent_pushes = h2scf->concurrent_pushes;
    // A budget of PRIORITY frames: each one received costs 1 and each stream created adds
    // concurrent_streams. It starts at 100 or more, so that a client may build its dependency tree
    // before the first request.
    h2c->priority_limit = hlv_max(h2scf->concurrent_streams, (hlv_uint_t) 100);

    h2c->hpack.size = HLV_HTTP_V2_TABLE_SIZE;
    h2c->hpack.free = HLV_HTTP_V2_TABLE_SIZE;

    // Frames and fake connections live in this pool, which is destroyed whenever the connection
    // goes idle. The h2c itself, the stream index and the nodes are in the client connection's
    // pool and stay.
    h2c->pool = hlv_create_pool(h2scf->pool_size, h2c->connection->log);
    if (h2c->pool == NULL) {
        hlv_http_close_connection(c);
        return;
    }

    cln = hlv_pool_cleanup_add(c->pool, 0);
    if (cln == NULL) {
        /* the pool is not the client connection's: nothing destroys it */
        hlv_destroy_pool(h2c->pool);
        hlv_http_close_connection(c);
        return;
    }

    // From here on, closing the client connection also destroys the separate pool, so the failures
    // below only have to close it.
    cln->handler = hlv_http_v2_pool_cleanup;
    cln->data = h2c;

    // A mask of 31 gives 32 slots, numbered 0 to 31, zeroed so that their lists start empty.
    h2c->streams_index = hlv_pcalloc_type<hlv_http_v2_node_t *>(
                             c->pool, h2scf->streams_index_mask + 1);
    if (h2c->streams_index == NULL) {
        hlv_http_close_connection(c);
        return;
    }

    // SETTINGS has to be the first frame a server sends, hence the order. Both frames are merely
    // queued here; the read handler called at the end flushes them.
    if (hlv_http_v2_send_settings(h2c) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }

    // SETTINGS cannot change the connection's own window, so the difference to the largest window
    // is granted by a WINDOW_UPDATE for stream 0. recv_window already counts it.
    if (hlv_http_v2_send_window_update(h2c, 0, HLV_HTTP_V2_MAX_WINDOW
                                       - HLV_HTTP_V2_DEFAULT_WINDOW)
        != HLV_OK)
    {
        hlv_http_close_connection(c);
        return;
    }

    /* a TLS connection read its PROXY header before the handshake, so the
     * connection's own mark decides, not the address's */

    if (hc->proxy_protocol) {
        c->log->action = (char *) "reading PROXY protocol";
        h2c->state.handler = hlv_http_v2_state_proxy_protocol;

    } else {
        h2c->state.handler = hlv_http_v2_state_preface;
    }

    hlv_queue_init(&h2c->waiting);
    hlv_queue_init(&h2c->dependencies);
    hlv_queue_init(&h2c->closed);

    /* the streams' tcp_nopush off reaches only their fake connections:
     * without this every DATA frame of a file would cork the client's */

    if (!hlv_http_v2_clcf(h2c)->tcp_nopush
        && c->tcp_nopush == HLV_TCP_NOPUSH_UNSET)
    {
        c->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;
    }

    // From now on the connection's data is h2c, and the http connection is reached through
    // h2c->http_connection. The handlers set next cast the pointer accordingly, so data and
    // handlers must change together.
    c->data = h2c;

    rev->handler = hlv_http_v2_read_handler;
    c->write->handler = hlv_http_v2_write_handler;

    if (!rev->timer_set) {
        cscf = hlv_http_v2_cscf(h2c);
        hlv_add_timer(rev, cscf->client_header_timeout);
    }

    c->idle = 1;
    hlv_reusable_connection(c, 0);

    // Called directly: data may be waiting already, and without an event the queued SETTINGS would
    // stay where it is.
    hlv_http_v2_read_handler(rev);
}


// Reads into the worker's buffer and feeds the bytes to the current state handler until the socket
// has no more, then flushes the queue and lets the connection go idle or close. A null result from
// a state handler means that the connection was finalized, so nothing of h2c may be touched after
// it.
static void
hlv_http_v2_read_handler(hlv_event_t *rev)
{
    u_char                    *p, *end;
    size_t                     available;
    ssize_t                    n;
    hlv_connection_t          *c;
    hlv_http_v2_main_conf_t   *h2mcf;
    hlv_http_v2_connection_t  *h2c;

    c = static_cast<hlv_connection_t *>(rev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    if (rev->timedout) {
        hlv_log_error(HLV_LOG_INFO, c->log, HLV_ETIMEDOUT, "client timed out");
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
        return;
    }

    // A shutdown starts the drain and goes on reading, since streams already on their way are
    // still accepted. Clearing the close mark keeps the next test from taking the same wake-up for
    // a demand to go away at once.
    if (hlv_http_v2_may_drain(h2c)) {
        c->close = 0;

        if (hlv_http_v2_drain(h2c) != HLV_OK) {
            hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
            return;
        }
    }

    if (c->close) {
        c->close = 0;
        hlv_http_v2_go_away(h2c);
        return;
    }

    // Until this is cleared, a closing stream does not post connection handling and a failed send
    // does not post the write event; this function sees to both at its end. The error paths go
    // through hlv_http_v2_finalize_connection(), which clears the flag itself.
    h2c->blocked = 1;

    h2mcf = hlv_http_conf_ctx_main_conf<hlv_http_v2_main_conf_t>(
                h2c->http_connection->conf_ctx, hlv_http_v2_module);

    // At most one state buffer's worth of saved bytes goes in front of the new ones, and the size
    // given to recv leaves room for it.
    available = h2mcf->recv_buffer_size - 2 * HLV_HTTP_V2_STATE_BUFFER_SIZE;

    do {
        p = h2mcf->recv_buffer;

        // The unread tail of the last read goes before the new bytes, so that a handler sees a
        // frame head or an integer in one piece. It is copied anew before each recv, because other
        // connections may have used the buffer meanwhile.
        hlv_memcpy(p, h2c->state.buffer, h2c->state.buffer_used);
        end = p + h2c->state.buffer_used;

        n = c->recv(c, end, available);

        if (n == HLV_AGAIN) {
            break;
        }

        if (n == 0 || n == HLV_ERROR) {
            // The client's close is worth a log line only when it cuts something short: a partly
            // read frame or an open stream.
            if (n == 0
                && (h2c->state.incomplete || h2c->processing
                    || h2c->pushing))
            {
                hlv_log_error(HLV_LOG_INFO, c->log, 0,
                              "client prematurely closed connection");
            }

            // With the error mark set, no GOAWAY is tried on a connection that can no longer carry
            // it.
            c->error = 1;
            hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
            return;
        }

        end += n;

        // Reset only now that data has come: after HLV_AGAIN the saved bytes must stay for the
        // next event.
        h2c->state.buffer_used = 0;
        h2c->state.incomplete = 0;

        // A handler returns how far it got and leaves in state.handler what comes next, so the
        // loop runs on across frame borders. A handler that lacks bytes saves the tail and returns
        // end, which stops the loop.
        do {
            p = h2c->state.handler(h2c, p, end);

            if (p == NULL) {
                return;
            }

        } while (p != end);

        h2c->total_bytes += n;

        // Less than about an eighth of the traffic being payload counts as a flood. total_bytes
        // includes control frames sent as well as bytes read. With 80 MiB in total and 8 MiB of
        // payload, 10 MiB is compared with 9 MiB and the connection is dropped.
        if (h2c->total_bytes / 8 > h2c->payload_bytes
                                   + HLV_HTTP_V2_FLOOD_ALLOWANCE)
        {
            hlv_log_error(HLV_LOG_INFO, c->log, 0, "http2 flood detected");
            hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
            return;
        }

    } while (rev->ready);

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
        return;
    }

    // Whatever the frames of this read have queued, such as acknowledgements and window updates,
    // leaves in one write.
    if (h2c->last_out && hlv_http_v2_send_output_queue(h2c) == HLV_ERROR) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    h2c->blocked = 0;

    hlv_http_v2_handle_connection(h2c);
}


// Flushes the queue when the socket becomes writable again. A timeout here means that the client
// has stopped taking output, so the connection is marked as failed and finalized without a GOAWAY.
static void
hlv_http_v2_write_handler(hlv_event_t *wev)
{
    hlv_int_t                  rc;
    hlv_connection_t          *c;
    hlv_http_v2_connection_t  *h2c;

    c = static_cast<hlv_connection_t *>(wev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    if (wev->timedout) {
        c->timedout = 1;
        c->error = 1;
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    // Nothing is left to send at either level, so the send timer has no purpose and the connection
    // may become idle.
    if (h2c->last_out == NULL && !c->buffered) {
        if (wev->timer_set) {
            hlv_del_timer(wev);
        }

        hlv_http_v2_handle_connection(h2c);
        return;
    }

    h2c->blocked = 1;

    rc = hlv_http_v2_send_output_queue(h2c);

    if (rc == HLV_ERROR) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    h2c->blocked = 0;

    // The send has restarted its timer and the next write event continues it.
    if (rc == HLV_AGAIN) {
        return;
    }

    hlv_http_v2_handle_connection(h2c);
}


// Decides what a connection without work does: close after an error, push out what is still
// buffered below, linger after GOAWAY, or go idle under the keepalive timer. It returns at once
// while frames are queued or streams are open, so it can be called after any event.
static void
hlv_http_v2_handle_connection(hlv_http_v2_connection_t *h2c)
{
    hlv_int_t                  rc;
    hlv_connection_t          *c;
    hlv_http_core_loc_conf_t  *clcf;

    if (h2c->last_out || h2c->processing || h2c->pushing) {
        return;
    }

    c = h2c->connection;

    if (c->error) {
        hlv_http_close_connection(c);
        return;
    }

    // The frame queue is empty, but a layer below, such as TLS, may still hold bytes. Sending an
    // empty queue passes a null chain down, which moves them on. The flag is set because a failure
    // is dealt with right here.
    if (c->buffered) {
        h2c->blocked = 1;

        rc = hlv_http_v2_send_output_queue(h2c);

        h2c->blocked = 0;

        if (rc == HLV_ERROR) {
            hlv_http_close_connection(c);
            return;
        }

        if (rc == HLV_AGAIN) {
            return;
        }
    }

    if (h2c->goaway) {
        hlv_http_v2_lingering_close(c);
        return;
    }

    clcf = hlv_http_v2_clcf(h2c);

    if (!c->read->timer_set) {
        hlv_add_timer(c->read, clcf->keepalive_timeout);
    }

    // From this point the worker may take the connection back when it runs short of them.
    hlv_reusable_connection(c, 1);

    // Part of a frame has been read. The connection waits under the keepalive timer, but keeps its
    // pool and its read handler for the rest of the frame.
    if (h2c->state.incomplete) {
        return;
    }

    // The lists of free frames and fake connections point into this pool and are reset together
    // with it. Until a new pool is made, control frames are allocated from the client connection's
    // pool.
    hlv_destroy_pool(h2c->pool);

    h2c->pool = NULL;
    h2c->free_frames = NULL;
    h2c->frames = 0;
    h2c->free_fake_connections = NULL;

    c->destroyed = 1;

    // The next input goes through the idle handler, which makes a new pool before the frame reader
    // runs again.
    c->write->handler = hlv_http_empty_handler;
    c->read->handler = hlv_http_v2_idle_handler;

    if (c->write->timer_set) {
        hlv_del_timer(c->write);
    }
}


// Wakes an idle connection: it makes the pool that was destroyed on going idle, puts the normal
// handlers back and passes the event on to the read handler.
static void
hlv_http_v2_idle_handler(hlv_event_t *rev)
{
    hlv_connection_t          *c;
    hlv_http_v2_srv_conf_t    *h2scf;
    hlv_http_v2_connection_t  *h2c;
    hlv_http_core_loc_conf_t  *clcf;

    c = static_cast<hlv_connection_t *>(rev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    /* a graceful shutdown wakes the connection: the read handler drains */

    if (rev->timedout || (c->close && !hlv_http_v2_may_drain(h2c))) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    clcf = hlv_http_v2_clcf(h2c);

    // Counts the wake-ups from idle. The old value is compared, so with keepalive_requests at 1000
    // the wake-up number 10002 ends the connection. This stops a client that keeps waking the
    // connection with frames that start no request.
    if (h2c->idle++ > 10 * clcf->keepalive_requests) {
        hlv_log_error(HLV_LOG_INFO, c->log, 0, "http2 flood detected");
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    c->destroyed = 0;
    hlv_reusable_connection(c, 0);

    h2scf = hlv_http_v2_h2scf(h2c);

    h2c->pool = hlv_create_pool(h2scf->pool_size, h2c->connection->log);
    if (h2c->pool == NULL) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
        return;
    }

    c->write->handler = hlv_http_v2_write_handler;

    rev->handler = hlv_http_v2_read_handler;
    hlv_http_v2_read_handler(rev);
}


// Runs from the event posted when the last stream closed, so that the connection is handled
// outside the call chain of the request that ended. The posted event borrowed the read event,
// whose normal handler is put back first.
static void
hlv_http_v2_handle_connection_handler(hlv_event_t *rev)
{
    hlv_connection_t          *c;
    hlv_http_v2_connection_t  *h2c;

    c = static_cast<hlv_connection_t *>(rev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    if (c->error) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    rev->handler = hlv_http_v2_read_handler;

    // Waiting input comes first: the read handler flushes and handles the connection at its own
    // end, as the lines below do when there is no input.
    if (rev->ready) {
        hlv_http_v2_read_handler(rev);
        return;
    }

    if (h2c->last_out && hlv_http_v2_send_output_queue(h2c) == HLV_ERROR) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    hlv_http_v2_handle_connection(h2c);
}


// Shuts down the sending side and goes on reading for a while. Closing a socket with unread input
// can make the kernel reset the connection, and the client could then lose output it has not read
// yet, the final GOAWAY included.
static void
hlv_http_v2_lingering_close(hlv_connection_t *c)
{
    hlv_event_t               *rev, *wev;
    hlv_http_v2_connection_t  *h2c;
    hlv_http_core_loc_conf_t  *clcf;

    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);
    clcf = hlv_http_v2_clcf(h2c);

    if (clcf->lingering_close == HLV_HTTP_LINGERING_OFF) {
        hlv_http_close_connection(c);
        return;
    }

    // The deadline is fixed once, as a time in seconds: a lingering_time of 30000 ms gives now
    // plus 30. A zero value means that lingering has not begun.
    if (h2c->lingering_time == 0) {
        h2c->lingering_time = hlv_time()
                              + (time_t) (clcf->lingering_time / 1000);
    }

    rev = c->read;
    rev->handler = hlv_http_v2_lingering_close_handler;

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }

    wev = c->write;
    wev->handler = hlv_http_empty_handler;

    // A level triggered event would keep reporting the writable socket to a handler that does
    // nothing, so it is removed.
    if (wev->active && (hlv_event_flags & HLV_USE_LEVEL_EVENT)) {
        if (hlv_del_event(wev, HLV_WRITE_EVENT, 0) != HLV_OK) {
            hlv_http_close_connection(c);
            return;
        }
    }

    if (hlv_shutdown_socket(c->fd, HLV_WRITE_SHUTDOWN) == -1) {
        hlv_connection_error(c, hlv_socket_errno,
                             hlv_shutdown_socket_n " failed");
        hlv_http_close_connection(c);
        return;
    }

    // The connection is offered for reuse while it lingers. Clearing the mark first means that one
    // set later is a new demand, to which the lingering handler answers by closing.
    c->close = 0;
    hlv_reusable_connection(c, 1);

    hlv_add_timer(rev, clcf->lingering_timeout);

    if (rev->ready) {
        hlv_http_v2_lingering_close_handler(rev);
    }
}


// Reads and throws away what the client still sends until it closes, stays silent for
// lingering_timeout, or the deadline set at the start has passed.
static void
hlv_http_v2_lingering_close_handler(hlv_event_t *rev)
{
    ssize_t                    n;
    hlv_msec_t                 timer;
    hlv_connection_t          *c;
    hlv_http_v2_connection_t  *h2c;
    hlv_http_core_loc_conf_t  *clcf;
    u_char                     buffer[HLV_HTTP_V2_LINGERING_BUFFER];

    c = static_cast<hlv_connection_t *>(rev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    if (rev->timedout || c->close) {
        hlv_http_close_connection(c);
        return;
    }

    // The seconds that remain, tested as a signed number to catch a deadline already passed. Below
    // they are turned into milliseconds and capped: 3 seconds left with a timeout of 5000 give a
    // timer of 3000, 20 seconds left give 5000.
    timer = (hlv_msec_t) (h2c->lingering_time - hlv_time());
    if ((hlv_msec_int_t) timer <= 0) {
        hlv_http_close_connection(c);
        return;
    }

    do {
        n = c->recv(c, buffer, HLV_HTTP_V2_LINGERING_BUFFER);

        if (n == HLV_AGAIN) {
            break;
        }

        if (n == HLV_ERROR || n == 0) {
            hlv_http_close_connection(c);
            return;
        }

    } while (rev->ready);

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }

    clcf = hlv_http_v2_clcf(h2c);

    timer *= 1000;

    if (timer > clcf->lingering_timeout) {
        timer = clcf->lingering_timeout;
    }

    hlv_add_timer(rev, timer);
}


/*
 * A graceful shutdown in two steps, so that a stream the client sends
 * meanwhile is not lost: a GOAWAY with the largest stream id tells the
 * client to start no more streams, and the PING sent after it comes back
 * once the client has seen it.  Every stream the client started before
 * then has arrived, and the second GOAWAY, with the last id, is sent
 * when the PING's acknowledgement is read (or lingering_timeout passed
 * without it): those streams are all answered.
 */

static hlv_int_t
hlv_http_v2_drain(hlv_http_v2_connection_t *h2c)
{
    hlv_connection_t  *c;

    c = h2c->connection;

    // Set before anything is sent, since it is what keeps a later wake-up from starting the drain
    // over.
    h2c->draining = 1;

    h2c->drain.handler = hlv_http_v2_drain_handler;
    h2c->drain.data = c;
    h2c->drain.log = c->log;

    hlv_add_timer(&h2c->drain, hlv_http_v2_clcf(h2c)->lingering_timeout);

    // h2c->goaway stays clear after this first GOAWAY, so that the reader goes on accepting new
    // streams until the second one.
    if (hlv_http_v2_send_goaway_upto(h2c, HLV_HTTP_V2_MAX_WINDOW,
                                     HLV_HTTP_V2_NO_ERROR)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    return hlv_http_v2_send_control(h2c, HLV_HTTP_V2_PING_FRAME,
                                    HLV_HTTP_V2_NO_FLAG, 0,
                                    (u_char *) HLV_HTTP_V2_DRAIN_PING,
                                    HLV_HTTP_V2_PING_SIZE);
}


// The PING was not acknowledged in time. A GOAWAY sent for another reason, such as the keepalive
// limits, does not stop this timer, hence the test of goaway.
static void
hlv_http_v2_drain_handler(hlv_event_t *ev)
{
    hlv_connection_t          *c;
    hlv_http_v2_connection_t  *h2c;

    c = static_cast<hlv_connection_t *>(ev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    if (!c->error && !h2c->goaway) {
        hlv_http_v2_go_away(h2c);
    }
}


/* GOAWAY with the last stream id: the streams up to it finish, no other
 * starts, and the connection closes after the last of them */

static void
hlv_http_v2_go_away(hlv_http_v2_connection_t *h2c)
{
    hlv_connection_t  *c;

    c = h2c->connection;

    // With no stream to wait for, finalizing sends the GOAWAY and closes in one go.
    if (c->error || (h2c->processing == 0 && h2c->pushing == 0)) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    if (h2c->goaway) {
        return;
    }

    if (h2c->drain.timer_set) {
        hlv_del_timer(&h2c->drain);
    }

    // The mark is set before sending, so that finalizing after a failed send does not queue a
    // second GOAWAY. A failed flush need not post an event either, as it is dealt with below.
    h2c->blocked = 1;
    h2c->goaway = 1;

    if (hlv_http_v2_send_goaway(h2c, HLV_HTTP_V2_NO_ERROR) != HLV_OK
        || hlv_http_v2_send_output_queue(h2c) == HLV_ERROR)
    {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    h2c->blocked = 0;
}


// Ends the connection: a GOAWAY with the status, unless one was sent or the connection has failed,
// then the open streams are closed through their own event handlers, then the socket is closed or
// lingers. If streams remain, the last of them brings the connection to its end. A caller must not
// use h2c afterwards, as it may have been freed.
void
hlv_http_v2_finalize_connection(hlv_http_v2_connection_t *h2c,
    hlv_uint_t status)
{
    hlv_uint_t             i, size;
    hlv_event_t           *ev;
    hlv_connection_t      *c, *fc;
    hlv_http_v2_node_t    *node;
    hlv_http_v2_stream_t  *stream;

    c = h2c->connection;

    h2c->blocked = 1;

    if (h2c->drain.timer_set) {
        hlv_del_timer(&h2c->drain);
    }

    if (!c->error && !h2c->goaway) {
        h2c->goaway = 1;

        /* what the streams of this read left for its write goes before
         * GOAWAY, as it would have gone at once */

        if (h2c->last_out) {
            (void) hlv_http_v2_send_output_queue(h2c);
        }

        if (hlv_http_v2_send_goaway(h2c, status) != HLV_ERROR) {
            (void) hlv_http_v2_send_output_queue(h2c);
        }
    }

    if (h2c->processing || h2c->pushing) {
        // Events that come while the streams are being closed must not enter the frame reader or
        // the sender again.
        c->read->handler = hlv_http_empty_handler;
        c->write->handler = hlv_http_empty_handler;

        // What is still queued is dropped; the streams that own such frames are dealt with in the
        // loop.
        h2c->last_out = NULL;

        size = hlv_http_v2_h2scf(h2c)->streams_index_mask + 1;

        // Closing a stream clears node->stream but leaves the node in its slot, and nodes do not
        // live in the request's pool, so the walk can go on through node->index after the handler.
        for (i = 0; i < size; i++) {

            for (node = h2c->streams_index[i]; node; node = node->index) {
                stream = node->stream;

                if (stream == NULL) {
                    continue;
                }

                stream->waiting = 0;

                fc = stream->request->connection;
                fc->error = 1;

                // Such a stream waits for its frames to be sent, which cannot happen now that the
                // queue is gone. With a count above zero the close would be put off again, so the
                // count is cleared and the write handler is run to find the error.
                if (stream->queued) {
                    stream->queued = 0;
                    ev = fc->write;
                    ev->active = 0;
                    ev->ready = 1;

                } else {
                    ev = fc->read;
                }

                ev->eof = 1;
                ev->handler(ev);
            }
        }
    }

    h2c->blocked = 0;

    // Requests that could not end at once keep the connection alive. The error mark makes it close
    // without lingering when the last of them closes its stream.
    if (h2c->processing || h2c->pushing) {
        c->error = 1;
        return;
    }

    if (c->error) {
        hlv_http_close_connection(c);
        return;
    }

    hlv_http_v2_lingering_close(c);
}


// Runs when the client connection's pool is destroyed. The drain timer is part of h2c, which lives
// in that pool, so it must be stopped. Either of the other pools may be null: an idle connection
// has no pool, and state.pool exists only while a header block is read.
static void
hlv_http_v2_pool_cleanup(void *data)
{
    auto  *h2c = static_cast<hlv_http_v2_connection_t *>(data);

    if (h2c->drain.timer_set) {
        hlv_del_timer(&h2c->drain);
    }

    if (h2c->state.pool) {
        hlv_destroy_pool(h2c->state.pool);
    }

    if (h2c->pool) {
        hlv_destroy_pool(h2c->pool);
    }
}


/* the output queue */

hlv_int_t
hlv_http_v2_send_output_queue(hlv_http_v2_connection_t *h2c)
{
    // Links the queued frames into one chain, sends it, then lets each frame's handler tell
    // whether the frame went out whole. The result is HLV_OK while the socket takes more,
    // HLV_AGAIN when it does not, and HLV_ERROR with c->error set after a failure.
    hlv_chain_t               *cl;
    hlv_event_t               *wev;
    hlv_connection_t          *c;
    hlv_http_v2_out_frame_t   *out, *frame, *fn;
    hlv_http_core_loc_conf_t  *clcf;

    c = h2c->connection;
    wev = c->write;

    if (c->error) {
        goto error;
    }

    if (!wev->ready) {
        return HLV_AGAIN;
    }

    cl = NULL;
    out = NULL;

    /* newest first becomes oldest first, the chains linked behind */
    for (frame = h2c->last_out; frame; frame = fn) {
        // With last_out listing C, B, A, the loop hangs C first, puts B before it and A before
        // that. The chain then reads A, B, C and out points to A.
        frame->last->next = cl;
        cl = frame->first;

        fn = frame->next;
        frame->next = out;
        out = frame;
    }

    cl = c->send_chain(c, cl, 0);

    if (cl == HLV_CHAIN_ERROR) {
        goto error;
    }

    clcf = hlv_http_v2_clcf(h2c);

    // The write event is registered again for the part the socket did not take.
    if (hlv_handle_write_event(wev, clcf->send_lowat) != HLV_OK) {
        goto error;
    }

    if (c->tcp_nopush == HLV_TCP_NOPUSH_SET) {
        if (hlv_tcp_push(c->fd) == -1) {
            hlv_connection_error(c, hlv_socket_errno,
                                 hlv_tcp_push_n " failed");
            goto error;
        }

        c->tcp_nopush = HLV_TCP_NOPUSH_UNSET;
    }

    /* even just uncorked: other streams' segments are in flight, and under
     * Nagle the pushed rest would wait for the client's delayed ACK */

    if (clcf->tcp_nodelay && hlv_tcp_nodelay(c) != HLV_OK) {
        goto error;
    }

    for ( ; out; out = fn) {
        // Taken before the handler runs, because a finished control frame goes to the free list
        // through the same next field.
        fn = out->next;

        // Frames are sent in order, so the first incomplete one ends the search. Part of it may be
        // on the wire already, and the blocked mark keeps other frames from being queued ahead of
        // it.
        if (out->handler(h2c, out) != HLV_OK) {
            out->blocked = 1;
            break;
        }
    }

    frame = NULL;

    /* what is left goes back newest first */
    for ( ; out; out = fn) {
        fn = out->next;
        out->next = frame;
        frame = out;
    }

    h2c->last_out = frame;

    // The send timer runs while the socket refuses data, and is set anew after each attempt that
    // leaves it full.
    if (!wev->ready) {
        hlv_add_timer(wev, clcf->send_timeout);
        return HLV_AGAIN;
    }

    if (wev->timer_set) {
        hlv_del_timer(wev);
    }

    return HLV_OK;

error:

    c->error = 1;

    // Outside a blocked stretch the callers do not all deal with a failed connection, so the write
    // event is posted for its handler to do it. Within one, the function that set the flag does.
    if (!h2c->blocked && !wev->posted) {
        hlv_post_event(wev, &hlv_posted_events);
    }

    return HLV_ERROR;
}


// Inserts a stream's frame by priority. The walk begins at the frame sent last and moves past
// frames of a higher rank, or of equal rank and smaller relative weight. With ranks 1 and 3
// queued, a frame of rank 2 goes out between them. Frames of equal standing keep their order, and
// the walk stops at a blocked or a control frame, which must not be overtaken.
void
hlv_http_v2_queue_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    hlv_http_v2_out_frame_t  **out;

    for (out = &h2c->last_out; *out; out = &(*out)->next) {

        if ((*out)->blocked || (*out)->stream == NULL) {
            break;
        }

        if ((*out)->stream->node->rank < frame->stream->node->rank
            || ((*out)->stream->node->rank == frame->stream->node->rank
                && (*out)->stream->node->rel_weight
                   >= frame->stream->node->rel_weight))
        {
            break;
        }
    }

    frame->next = *out;
    *out = frame;
}


// Puts a frame ahead of stream frames that are not blocked, but behind frames already begun and
// earlier control frames. Control frames thus keep their order among themselves and do not wait
// for queued DATA.
void
hlv_http_v2_queue_blocked_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    hlv_http_v2_out_frame_t  **out;

    for (out = &h2c->last_out; *out; out = &(*out)->next) {

        if ((*out)->blocked || (*out)->stream == NULL) {
            break;
        }
    }

    frame->next = *out;
    *out = frame;
}


// Puts a frame behind everything queued so far, for cases where its place after earlier frames
// carries meaning.
void
hlv_http_v2_queue_ordered_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    frame->next = h2c->last_out;
    h2c->last_out = frame;
}


/* control frames */

hlv_http_v2_out_frame_t *
hlv_http_v2_get_frame(hlv_http_v2_connection_t *h2c, size_t length,
    hlv_uint_t type, u_char flags, hlv_uint_t sid)
{
    // Returns a control frame with its head written and buf->last just behind it; the caller
    // appends the payload, whose length it has already announced. A null result means no memory or
    // too many frames, and the callers report it as an error.
    hlv_buf_t                *buf;
    hlv_pool_t               *pool;
    hlv_http_v2_out_frame_t  *frame;

    frame = h2c->free_frames;

    if (frame) {
        h2c->free_frames = frame->next;

        // A recycled frame keeps its chain link, buffer and handler, and its position and mark are
        // reset. Its stream has been null since the allocation, which is how the queue functions
        // recognise a control frame.
        buf = frame->first->buf;
        buf->pos = buf->start;

        frame->blocked = 0;

    } else if (h2c->frames < HLV_HTTP_V2_MAX_FRAMES) {
        // An idle connection has no pool of its own, yet a shutdown or GOAWAY may need a frame
        // then.
        pool = h2c->pool ? h2c->pool : h2c->connection->pool;

        frame = hlv_pcalloc_type<hlv_http_v2_out_frame_t>(pool);
        if (frame == NULL) {
            return NULL;
        }

        frame->first = hlv_alloc_chain_link(pool);
        if (frame->first == NULL) {
            return NULL;
        }

        buf = hlv_create_temp_buf(pool, HLV_HTTP_V2_FRAME_BUFFER_SIZE);
        if (buf == NULL) {
            return NULL;
        }

        buf->last_buf = 1;

        frame->first->buf = buf;
        frame->last = frame->first;

        frame->handler = hlv_http_v2_frame_handler;

        // Counts the frames allocated and not those in use: putting one on the free list does not
        // lower it.
        h2c->frames++;

    } else {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "http2 flood detected");

        // The callers get a null result, and the error mark makes sure that no GOAWAY is queued on
        // top of the flood.
        h2c->connection->error = 1;
        return NULL;
    }

    frame->length = length;

    buf->last = hlv_http_v2_write_frame_head(buf->pos, length, type, flags,
                                             sid);

    return frame;
}


// Called after a send. A buffer not sent to its end keeps the frame in the queue; a finished frame
// goes to the free list. Its size is added to total_bytes, so that provoked answers weigh in the
// flood test too.
static hlv_int_t
hlv_http_v2_frame_handler(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    hlv_buf_t  *buf;

    buf = frame->first->buf;

    if (buf->pos != buf->last) {
        return HLV_AGAIN;
    }

    frame->next = h2c->free_frames;
    h2c->free_frames = frame;

    h2c->total_bytes += HLV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    return HLV_OK;
}


// Builds the server's SETTINGS frame by hand, since its payload does not fit a buffer from
// hlv_http_v2_get_frame(). The struct is not zeroed, so the fields that the queue and the handler
// read are all set here.
static hlv_int_t
hlv_http_v2_send_settings(hlv_http_v2_connection_t *h2c)
{
    hlv_buf_t                *buf;
    hlv_chain_t              *cl;
    hlv_http_v2_srv_conf_t   *h2scf;
    hlv_http_v2_out_frame_t  *frame;

    frame = hlv_palloc_type<hlv_http_v2_out_frame_t>(h2c->pool);
    if (frame == NULL) {
        return HLV_ERROR;
    }

    cl = hlv_alloc_chain_link(h2c->pool);
    if (cl == NULL) {
        return HLV_ERROR;
    }

    buf = hlv_create_temp_buf(h2c->pool, HLV_HTTP_V2_FRAME_HEADER_SIZE
                                         + HLV_HTTP_V2_SETTINGS_SIZE);
    if (buf == NULL) {
        return HLV_ERROR;
    }

    buf->last_buf = 1;

    cl->buf = buf;
    cl->next = NULL;

    frame->first = cl;
    frame->last = cl;
    frame->handler = hlv_http_v2_settings_frame_handler;
    frame->stream = NULL;
    frame->length = HLV_HTTP_V2_SETTINGS_SIZE;
    frame->blocked = 0;
    frame->fin = 0;

    h2scf = hlv_http_v2_h2scf(h2c);

    buf->last = hlv_http_v2_write_frame_head(buf->last,
                                             HLV_HTTP_V2_SETTINGS_SIZE,
                                             HLV_HTTP_V2_SETTINGS_FRAME,
                                             HLV_HTTP_V2_NO_FLAG, 0);

    // Each parameter takes 6 bytes, 2 for the id and 4 for the value. HLV_HTTP_V2_SETTINGS_SIZE
    // announces three of them, so adding one here means raising that count as well.
    buf->last = hlv_http_v2_write_uint16(buf->last,
                                         HLV_HTTP_V2_MAX_STREAMS_SETTING);
    buf->last = hlv_http_v2_write_uint32(buf->last,
                                         (uint32_t) h2scf->concurrent_streams);

    buf->last = hlv_http_v2_write_uint16(buf->last,
                                         HLV_HTTP_V2_INIT_WINDOW_SIZE_SETTING);
    // The window advertised for new streams equals the size of the preread buffer, so a client
    // that keeps to its window cannot overfill the buffer before the body is being read.
    buf->last = hlv_http_v2_write_uint32(buf->last,
                                         (uint32_t) h2scf->preread_size);

    buf->last = hlv_http_v2_write_uint16(buf->last,
                                         HLV_HTTP_V2_MAX_FRAME_SIZE_SETTING);
    buf->last = hlv_http_v2_write_uint32(buf->last,
                                         HLV_HTTP_V2_MAX_FRAME_SIZE);

    // The queue is still empty at connection set-up, so this frame becomes the first to go out.
    hlv_http_v2_queue_blocked_frame(h2c, frame);

    return HLV_OK;
}


// Differs from the common handler in that the frame does not join the free list: it was not
// counted in h2c->frames and its buffer has another size. Its chain link alone is given back.
static hlv_int_t
hlv_http_v2_settings_frame_handler(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    hlv_buf_t   *buf;
    hlv_pool_t  *pool;

    buf = frame->first->buf;

    if (buf->pos != buf->last) {
        return HLV_AGAIN;
    }

    pool = h2c->pool ? h2c->pool : h2c->connection->pool;

    hlv_free_chain(pool, frame->first);

    h2c->total_bytes += HLV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    return HLV_OK;
}


// Queued behind everything already there, so that frames built under the old settings leave before
// the acknowledgement. Stream frames queued by priority later stop at a control frame, so they do
// not overtake it.
static hlv_int_t
hlv_http_v2_send_settings_ack(hlv_http_v2_connection_t *h2c)
{
    hlv_http_v2_out_frame_t  *frame;

    frame = hlv_http_v2_get_frame(h2c, 0, HLV_HTTP_V2_SETTINGS_FRAME,
                                  HLV_HTTP_V2_ACK_FLAG, 0);
    if (frame == NULL) {
        return HLV_ERROR;
    }

    hlv_http_v2_queue_ordered_frame(h2c, frame);

    return HLV_OK;
}


/* a control frame of up to 15 payload bytes, ahead of queued DATA */
static hlv_int_t
hlv_http_v2_send_control(hlv_http_v2_connection_t *h2c, hlv_uint_t type,
    u_char flags, hlv_uint_t sid, u_char *payload, size_t len)
{
    hlv_buf_t                *buf;
    hlv_http_v2_out_frame_t  *frame;

    frame = hlv_http_v2_get_frame(h2c, len, type, flags, sid);
    if (frame == NULL) {
        return HLV_ERROR;
    }

    // The head has been written already, so buf->last is where the payload starts.
    buf = frame->first->buf;
    buf->last = hlv_cpymem(buf->last, payload, len);

    hlv_http_v2_queue_blocked_frame(h2c, frame);

    return HLV_OK;
}


static hlv_int_t
hlv_http_v2_send_ping_ack(hlv_http_v2_connection_t *h2c, u_char *opaque)
{
    return hlv_http_v2_send_control(h2c, HLV_HTTP_V2_PING_FRAME,
                                    HLV_HTTP_V2_ACK_FLAG, 0, opaque,
                                    HLV_HTTP_V2_PING_SIZE);
}


// Grants the client more bytes to send, on the whole connection when sid is 0 and on one stream
// otherwise. It changes no recv_window: each caller keeps its own count in step.
hlv_int_t
hlv_http_v2_send_window_update(hlv_http_v2_connection_t *h2c, hlv_uint_t sid,
    size_t window)
{
    u_char  payload[HLV_HTTP_V2_WINDOW_UPDATE_SIZE];

    hlv_http_v2_write_uint32(payload, (uint32_t) window);

    return hlv_http_v2_send_control(h2c, HLV_HTTP_V2_WINDOW_UPDATE_FRAME,
                                    HLV_HTTP_V2_NO_FLAG, sid, payload,
                                    sizeof(payload));
}


// Takes an id and not a stream, because a stream that is refused never gets a struct.
hlv_int_t
hlv_http_v2_send_rst_stream(hlv_http_v2_connection_t *h2c, hlv_uint_t sid,
    hlv_uint_t status)
{
    u_char  payload[HLV_HTTP_V2_RST_STREAM_SIZE];

    hlv_http_v2_write_uint32(payload, (uint32_t) status);

    return hlv_http_v2_send_control(h2c, HLV_HTTP_V2_RST_STREAM_FRAME,
                                    HLV_HTTP_V2_NO_FLAG, sid, payload,
                                    sizeof(payload));
}


// last_sid is the highest id accepted from the client, including streams refused after that check.
// The client learns from it which of its requests were not looked at and may be sent again
// elsewhere.
hlv_int_t
hlv_http_v2_send_goaway(hlv_http_v2_connection_t *h2c, hlv_uint_t status)
{
    return hlv_http_v2_send_goaway_upto(h2c, h2c->last_sid, status);
}


static hlv_int_t
hlv_http_v2_send_goaway_upto(hlv_http_v2_connection_t *h2c, hlv_uint_t sid,
    hlv_uint_t status)
{
    u_char  payload[HLV_HTTP_V2_GOAWAY_SIZE];

    hlv_http_v2_write_uint32(payload, (uint32_t) sid);
    hlv_http_v2_write_uint32(payload + 4, (uint32_t) status);

    return hlv_http_v2_send_control(h2c, HLV_HTTP_V2_GOAWAY_FRAME,
                                    HLV_HTTP_V2_NO_FLAG, 0, payload,
                                    sizeof(payload));
}


// Resets one stream and leaves the connection usable. rst_sent tells a later close that no further
// reset is needed, and skip_data drops DATA still arriving. The read handler run at the end finds
// the error and may free the stream at once, so the caller must not use it afterwards.
hlv_int_t
hlv_http_v2_terminate_stream(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_stream_t *stream, hlv_uint_t status)
{
    hlv_event_t       *rev;
    hlv_connection_t  *fc;

    if (stream->rst_sent) {
        return HLV_OK;
    }

    if (hlv_http_v2_send_rst_stream(h2c, stream->node->id, status)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    stream->rst_sent = 1;
    stream->skip_data = 1;

    fc = stream->request->connection;
    fc->error = 1;

    rev = fc->read;
    rev->handler(rev);

    return HLV_OK;
}


/* streams and priorities */

hlv_http_v2_stream_t *
hlv_http_v2_create_stream(hlv_http_v2_connection_t *h2c, hlv_uint_t push)
{
    // Makes a stream with its request and a fake connection, through which the HTTP core can treat
    // the stream like a client of its own. The caller still has to attach the priority node and,
    // for a client's stream, the header pool. A null result leaves no request behind.
    hlv_log_t                 *log;
    hlv_event_t               *rev, *wev;
    hlv_connection_t          *fc;
    hlv_http_log_ctx_t        *ctx;
    hlv_http_request_t        *r;
    hlv_http_v2_stream_t      *stream;
    hlv_http_v2_srv_conf_t    *h2scf;
    hlv_http_core_srv_conf_t  *cscf;

    // Fake connections of closed streams are chained through their data field. Each still has its
    // events, its log and its log context, which were allocated together with it.
    fc = h2c->free_fake_connections;

    if (fc) {
        h2c->free_fake_connections = static_cast<hlv_connection_t *>(fc->data);

        rev = fc->read;
        wev = fc->write;
        log = fc->log;
        ctx = static_cast<hlv_http_log_ctx_t *>(log->data);

    } else {
        fc = hlv_palloc_type<hlv_connection_t>(h2c->pool);
        rev = hlv_palloc_type<hlv_event_t>(h2c->pool);
        wev = hlv_palloc_type<hlv_event_t>(h2c->pool);
        log = hlv_palloc_type<hlv_log_t>(h2c->pool);
        ctx = hlv_palloc_type<hlv_http_log_ctx_t>(h2c->pool);

        if (fc == NULL || rev == NULL || wev == NULL || log == NULL
            || ctx == NULL)
        {
            return NULL;
        }

        ctx->connection = fc;
        ctx->request = NULL;
        ctx->current_request = NULL;
    }

    *log = *h2c->connection->log;
    // The log was copied from the client connection so that a stream can carry its own context and
    // action without changing the connection's.
    log->data = ctx;
    log->action = (char *) (push ? "processing pushed request headers"
                                 : "reading client request headers");

    // Clears what an earlier stream left in the events. Both start as ready, and until the request
    // sets handlers of its own, an event on either closes the stream.
    hlv_memzero(rev, sizeof(hlv_event_t));

    rev->data = fc;
    rev->ready = 1;
    rev->handler = hlv_http_v2_close_stream_handler;
    rev->log = log;

    *wev = *rev;
    wev->write = 1;

    *fc = *h2c->connection;

    // The http connection stands here only while the request is created. The request takes its
    // place below, and the stream's event handlers rely on finding it there.
    fc->data = h2c->http_connection;
    fc->read = rev;
    fc->write = wev;
    // The struct was copied from the client connection, so the fields that describe that
    // connection's own output are reset for the stream.
    fc->sent = 0;
    fc->log = log;
    fc->buffered = 0;
    fc->sndlowat = 1;
    fc->tcp_nodelay = HLV_TCP_NODELAY_DISABLED;

    r = hlv_http_create_request(fc);
    if (r == NULL) {
        return NULL;
    }

    hlv_str_set(&r->http_protocol, "HTTP/2.0");

    r->http_version = HLV_HTTP_VERSION_20;
    r->valid_location = 1;

    fc->data = r;
    h2c->connection->requests++;

    cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
               r, hlv_http_core_module);

    r->header_in = hlv_create_temp_buf(r->pool,
                                       cscf->client_header_buffer_size);
    if (r->header_in == NULL) {
        hlv_http_free_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return NULL;
    }

    if (hlv_list_init(&r->headers_in.headers, r->pool, 20,
                      sizeof(hlv_table_elt_t))
        != HLV_OK)
    {
        hlv_http_free_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return NULL;
    }

    r->headers_in.connection_type = HLV_HTTP_CONNECTION_CLOSE;

    stream = hlv_pcalloc_type<hlv_http_v2_stream_t>(r->pool);
    if (stream == NULL) {
        hlv_http_free_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return NULL;
    }

    r->stream = stream;

    stream->request = r;
    stream->connection = h2c;

    h2scf = hlv_http_v2_h2scf(h2c);

    // The two sides start from different settings: sending from the initial window the client
    // asked for, receiving from the one this server advertised.
    stream->send_window = h2c->init_window;
    stream->recv_window = h2scf->preread_size;

    if (push) {
        h2c->pushing++;

    } else {
        h2c->processing++;
    }

    // Each stream lets the client send that many more PRIORITY frames. With concurrent_streams at
    // 128 the budget starts at 128, and the first stream raises it to 256.
    h2c->priority_limit += h2scf->concurrent_streams;

    // The read timer guards a connection that waits for its first request or sits idle. With a
    // stream open the stream's own timers take over, and the keepalive timer is set again after
    // the last one closes.
    if (h2c->connection->read->timer_set) {
        hlv_del_timer(h2c->connection->read);
    }

    return stream;
}


// Finds the node of a stream, or with alloc makes one, either new or recycled. The result is null
// when the id is unknown and alloc is 0, or when memory runs out. Nodes come from the client
// connection's pool, so they survive both their stream and an idle period.
hlv_http_v2_node_t *
hlv_http_v2_get_node_by_id(hlv_http_v2_connection_t *h2c, hlv_uint_t sid,
    hlv_uint_t alloc)
{
    hlv_http_v2_node_t  *node;

    for (node = *hlv_http_v2_index(h2c, sid); node; node = node->index) {
        if (node->id == sid) {
            return node;
        }
    }

    if (!alloc) {
        return NULL;
    }

    // closed_nodes is the length of h2c->closed. Recycling starts when 32 nodes are there, so the
    // queue is not empty when its head is taken.
    if (h2c->closed_nodes < HLV_HTTP_V2_CLOSED_NODES) {
        node = hlv_pcalloc_type<hlv_http_v2_node_t>(h2c->connection->pool);
        if (node == NULL) {
            return NULL;
        }

    } else {
        node = hlv_http_v2_get_closed_node(h2c);
    }

    // A node fresh from here has a null parent, whether allocated or recycled. Callers read that
    // as not yet part of the tree.
    node->id = sid;

    hlv_queue_init(&node->children);

    node->index = *hlv_http_v2_index(h2c, sid);
    *hlv_http_v2_index(h2c, sid) = node;

    return node;
}


// Takes the node that has gone unused longest out of the closed queue, the index and the tree, and
// returns it zeroed. Its children move up to its parent and share its weight among them, so the
// other streams keep roughly their standing.
static hlv_http_v2_node_t *
hlv_http_v2_get_closed_node(hlv_http_v2_connection_t *h2c)
{
    hlv_uint_t            weight;
    hlv_queue_t          *q, *children;
    hlv_http_v2_node_t   *node, **next, *n, *parent, *child;

    h2c->closed_nodes--;

    q = hlv_queue_head(&h2c->closed);

    hlv_queue_remove(q);

    node = hlv_queue_data(q, hlv_http_v2_node_t, reuse);

    next = hlv_http_v2_index(h2c, node->id);

    // The walk keeps the address of the link, so the first node of a slot needs no special case.
    // It has no end test, because a node in the closed queue is also in the index.
    for ( ;; ) {
        n = *next;

        if (n == node) {
            *next = n->index;
            break;
        }

        next = &n->index;
    }

    hlv_queue_remove(&node->queue);

    weight = 0;

    for (q = hlv_queue_head(&node->children);
         q != hlv_queue_sentinel(&node->children);
         q = hlv_queue_next(q))
    {
        child = hlv_queue_data(q, hlv_http_v2_node_t, queue);
        weight += child->weight;
    }

    parent = node->parent;

    for (q = hlv_queue_head(&node->children);
         q != hlv_queue_sentinel(&node->children);
         q = hlv_queue_next(q))
    {
        child = hlv_queue_data(q, hlv_http_v2_node_t, queue);
        child->parent = parent;
        // With a node of weight 16 and children of weights 32 and 96, the sum is 128 and they
        // become 4 and 12. Integer division can yield 0, as for a child of weight 1 in a sum of
        // 100, and the smallest weight a node may have is 1.
        child->weight = node->weight * child->weight / weight;

        if (child->weight == 0) {
            child->weight = 1;
        }
    }

    // The node takes on its parent's rank and relative weight for a moment, so that the update
    // below computes its children as if they hung from the parent already. The root counts as rank
    // 0 and weight 1.0, which puts its children at rank 1.
    if (parent == HLV_HTTP_V2_ROOT) {
        node->rank = 0;
        node->rel_weight = 1.0;

        children = &h2c->dependencies;

    } else {
        node->rank = parent->rank;
        node->rel_weight = parent->rel_weight;

        children = &parent->children;
    }

    hlv_http_v2_node_children_update(node);
    // Joins the whole list of children to the parent's in one step. The list head left in the node
    // is stale after that and goes with the memzero.
    hlv_queue_add(children, &node->children);

    hlv_memzero(node, sizeof(hlv_http_v2_node_t));

    return node;
}


// Puts a node below the stream it depends on, as a HEADERS or PRIORITY frame asked, and brings
// rank and relative weight of its subtree up to date. node->weight must be set before. The caller
// has refused a node that depends on itself.
void
hlv_http_v2_set_dependency(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_node_t *node, hlv_uint_t depend, hlv_uint_t exclusive)
{
    hlv_queue_t         *children, *q;
    hlv_http_v2_node_t  *parent, *child, *next;

    parent = depend ? hlv_http_v2_get_node_by_id(h2c, depend, 0) : NULL;

    if (parent == NULL) {
        parent = HLV_HTTP_V2_ROOT;

        // A parent that is not known, perhaps long recycled, is replaced by the root. The
        // exclusive flag is dropped then, or one stale frame would push every other stream below
        // this one.
        if (depend != 0) {
            exclusive = 0;
        }

        node->rank = 1;
        // At the top level a weight of 256 gives 1.0 and a weight of 16 gives 0.0625.
        node->rel_weight = (1.0 / 256) * node->weight;

        children = &h2c->dependencies;

    } else {
        if (node->parent != NULL) {

            // A node already in the tree may be told to depend on one of its own descendants,
            // which would close a circle. The walk goes up from the new parent, where ranks fall,
            // so it can stop at a rank below the node's. If A, above B, is to depend on B, then B
            // is first moved to A's old place.
            for (next = parent->parent;
                 next != HLV_HTTP_V2_ROOT && next->rank >= node->rank;
                 next = next->parent)
            {
                if (next != node) {
                    continue;
                }

                hlv_queue_remove(&parent->queue);
                hlv_queue_insert_after(&node->queue, &parent->queue);

                parent->parent = node->parent;

                if (node->parent == HLV_HTTP_V2_ROOT) {
                    parent->rank = 1;
                    parent->rel_weight = (1.0 / 256) * parent->weight;

                } else {
                    parent->rank = node->parent->rank + 1;
                    parent->rel_weight = (node->parent->rel_weight / 256)
                                         * parent->weight;
                }

                // In the exclusive case the new parent's children are about to move below the
                // node, and the update at the end reaches them there.
                if (!exclusive) {
                    hlv_http_v2_node_children_update(parent);
                }

                break;
            }
        }

        node->rank = parent->rank + 1;
        node->rel_weight = (parent->rel_weight / 256) * node->weight;

        // A parent without a stream was just named, so it goes to the end of the closed queue and
        // is recycled later than the others.
        if (parent->stream == NULL) {
            hlv_queue_remove(&parent->reuse);
            hlv_queue_insert_tail(&h2c->closed, &parent->reuse);
        }

        children = &parent->children;
    }

    // Exclusive means that the node comes between the parent and the children it had: they are
    // joined to the node's own children and the parent's list starts empty.
    if (exclusive) {
        for (q = hlv_queue_head(children);
             q != hlv_queue_sentinel(children);
             q = hlv_queue_next(q))
        {
            child = hlv_queue_data(q, hlv_http_v2_node_t, queue);
            child->parent = node;
        }

        hlv_queue_add(&node->children, children);
        hlv_queue_init(children);
    }

    // A node with a parent is in some list of children, possibly the one just moved, and must
    // leave it before it is inserted again.
    if (node->parent != NULL) {
        hlv_queue_remove(&node->queue);
    }

    hlv_queue_insert_tail(children, &node->queue);

    // Assigned after the exclusive loop, which may have passed over the node itself and made it
    // its own parent if it already hung from this one.
    node->parent = parent;

    hlv_http_v2_node_children_update(node);
}


void
hlv_http_v2_node_children_update(hlv_http_v2_node_t *node)
{
    hlv_queue_t         *q;
    hlv_http_v2_node_t  *child;

    for (q = hlv_queue_head(&node->children);
         q != hlv_queue_sentinel(&node->children);
         q = hlv_queue_next(q))
    {
        child = hlv_queue_data(q, hlv_http_v2_node_t, queue);

        child->rank = node->rank + 1;
        child->rel_weight = (node->rel_weight / 256) * child->weight;

        hlv_http_v2_node_children_update(child);
    }
}


/* a node without a stream was just used: it is recycled last */
static void
hlv_http_v2_node_used_closed(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_node_t *node)
{
    // A null parent means that the node has just been made and is in no closed queue yet, so it is
    // counted. Otherwise it is there already and only changes its place.
    if (node->parent == NULL) {
        h2c->closed_nodes++;

    } else {
        hlv_queue_remove(&node->reuse);
    }

    hlv_queue_insert_tail(&h2c->closed, &node->reuse);
}


// Ends a stream: tells the client if either direction is still open, keeps the node for the
// priority tree, frees the request with the code rc, and returns the fake connection for reuse.
// The stream is gone on return, except when frames of it are still queued and the close is put
// off.
void
hlv_http_v2_close_stream(hlv_http_v2_stream_t *stream, hlv_int_t rc)
{
    hlv_pool_t                *pool;
    hlv_uint_t                 sid;
    hlv_event_t               *ev;
    hlv_connection_t          *fc;
    hlv_http_v2_node_t        *node;
    hlv_http_v2_connection_t  *h2c;

    h2c = stream->connection;
    node = stream->node;

    fc = stream->request->connection;

    // Queued frames point into memory that goes with the request. The error mark stops further
    // output, and both events lead back here once the frames have been sent or dropped.
    if (stream->queued) {
        fc->error = 1;
        fc->write->handler = hlv_http_v2_retry_close_stream_handler;
        fc->read->handler = hlv_http_v2_retry_close_stream_handler;
        return;
    }

    if (!stream->rst_sent && !h2c->connection->error) {

        if (!stream->out_closed) {
            // The response was not finished, so the reset tells the client not to take what it has
            // for complete.
            if (hlv_http_v2_send_rst_stream(h2c, node->id,
                                     fc->timedout ? HLV_HTTP_V2_PROTOCOL_ERROR
                                                  : HLV_HTTP_V2_INTERNAL_ERROR)
                != HLV_OK)
            {
                h2c->connection->error = 1;
            }

        } else if (!stream->in_closed) {
            // The response is complete but the client is still sending. A reset with NO_ERROR
            // stops the upload without spoiling the response.
            if (hlv_http_v2_send_rst_stream(h2c, node->id,
                                            HLV_HTTP_V2_NO_ERROR)
                != HLV_OK)
            {
                h2c->connection->error = 1;
            }
        }
    }

    // The reader may stand in the middle of a frame of this stream. Without the pointer it passes
    // over what is left.
    if (h2c->state.stream == stream) {
        h2c->state.stream = NULL;
    }

    node->stream = NULL;
    // Remembers that the client had not finished sending, so that a HEADERS frame already on its
    // way is not taken for a breach of the protocol.
    node->reset = !stream->in_closed;

    hlv_queue_insert_tail(&h2c->closed, &node->reuse);
    h2c->closed_nodes++;

    /*
     * Freeing the request destroys the pool the stream lives in: what is
     * needed of the stream afterwards is taken first.
     */

    sid = node->id;
    pool = stream->pool;

    // The stream's own frames disappear with the request's pool, so they no longer count toward
    // the connection's limit.
    h2c->frames -= stream->frames;

    hlv_http_free_request(stream->request, rc);

    if (pool == h2c->state.pool) {
        /* the reader is still decoding into it and destroys it */
        h2c->state.keep_pool = 0;

    } else if (pool) {
        hlv_destroy_pool(pool);
    }

    // The fake connection is about to be handed to another stream, so neither of its events may
    // remain in the timer tree or in the queue of posted events.
    ev = fc->read;

    if (ev->timer_set) {
        hlv_del_timer(ev);
    }

    if (ev->posted) {
        hlv_delete_posted_event(ev);
    }

    ev = fc->write;

    if (ev->timer_set) {
        hlv_del_timer(ev);
    }

    if (ev->posted) {
        hlv_delete_posted_event(ev);
    }

    fc->data = h2c->free_fake_connections;
    h2c->free_fake_connections = fc;

    // Odd ids are the client's streams and even ids are pushed ones, the same division by which
    // they were counted on creation.
    if (sid % 2) {
        h2c->processing--;

    } else {
        h2c->pushing--;
    }

    // With blocked set, a function further up the call chain handles the connection when it is
    // done, so no event is needed.
    if (h2c->processing || h2c->pushing || h2c->blocked) {
        return;
    }

    ev = h2c->connection->read;

    // The last stream has gone. The connection may be closed as a result, which must not happen
    // under a caller that still uses it, hence a posted event.
    ev->handler = hlv_http_v2_handle_connection_handler;
    hlv_post_event(ev, &hlv_posted_events);
}


// The handler a stream's events start with, before the request sets its own. A timeout, such as a
// header block that does not arrive in full, closes the stream with 408; any other event closes it
// without a code.
static void
hlv_http_v2_close_stream_handler(hlv_event_t *ev)
{
    hlv_connection_t    *fc;
    hlv_http_request_t  *r;

    fc = static_cast<hlv_connection_t *>(ev->data);
    r = static_cast<hlv_http_request_t *>(fc->data);

    if (ev->timedout) {
        hlv_log_error(HLV_LOG_INFO, fc->log, HLV_ETIMEDOUT, "client timed out");

        fc->timedout = 1;

        hlv_http_v2_close_stream(r->stream, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    hlv_http_v2_close_stream(r->stream, 0);
}


// Installed when a stream was to close with frames still queued. It tries again on the next event
// and is put off once more while frames remain.
static void
hlv_http_v2_retry_close_stream_handler(hlv_event_t *ev)
{
    hlv_connection_t    *fc;
    hlv_http_request_t  *r;

    fc = static_cast<hlv_connection_t *>(ev->data);
    r = static_cast<hlv_http_request_t *>(fc->data);

    hlv_http_v2_close_stream(r->stream, 0);
}


/* a stream's send window became positive again */
static void
hlv_http_v2_wake_stream(hlv_http_v2_stream_t *stream)
{
    hlv_event_t  *wev;

    wev = stream->request->connection->write;

    // The event is put in the state it would have if a socket had become writable. If it is
    // delayed, it is only marked and its handler is not run from here.
    wev->active = 0;
    wev->ready = 1;

    if (!wev->delayed) {
        wev->handler(wev);
    }
}


/* the frame reader */

/* one of the two pieces of the client preface, then the next state */
static u_char *
hlv_http_v2_preface_piece(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, const char *text, size_t len, hlv_http_v2_handler_pt self,
    hlv_http_v2_handler_pt next)
{
    // A piece cut off by the end of the read is saved whole and compared when the rest has come,
    // so no position within the text has to be kept.
    if ((size_t) (end - pos) < len) {
        return hlv_http_v2_state_save(h2c, pos, end, self);
    }

    if (hlv_memcmp(pos, text, len) != 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "invalid connection preface");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    return next(h2c, pos + len, end);
}


// The first state of a connection that begins with a PROXY protocol header. Such a header comes
// once, so the mark is cleared and the reader goes on to the preface with whatever follows in the
// same read.
static u_char *
hlv_http_v2_state_proxy_protocol(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    hlv_connection_t  *c = h2c->connection;

    h2c->http_connection->proxy_protocol = 0;

    /* the header must come whole in the first read */

    pos = hlv_proxy_protocol_read(c, pos, end);

    if (pos == NULL) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    c->log->action = (char *) "processing HTTP/2 connection";

    return hlv_http_v2_state_preface(h2c, pos, end);
}


// The preface is matched in two pieces, each with a state of its own, so a read that ends between
// them continues with the second.
static u_char *
hlv_http_v2_state_preface(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    return hlv_http_v2_preface_piece(h2c, pos, end, HLV_HTTP_V2_PREFACE_START,
                                     sizeof(HLV_HTTP_V2_PREFACE_START) - 1,
                                     hlv_http_v2_state_preface,
                                     hlv_http_v2_state_preface_end);
}


static u_char *
hlv_http_v2_state_preface_end(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    return hlv_http_v2_preface_piece(h2c, pos, end, HLV_HTTP_V2_PREFACE_END,
                                     sizeof(HLV_HTTP_V2_PREFACE_END) - 1,
                                     hlv_http_v2_state_preface_end,
                                     hlv_http_v2_state_head);
}


// Splits the 9 byte frame head into 3 bytes of length, the type, the flags and 4 bytes of stream
// id. The results stay in h2c->state, because a type handler that runs out of bytes is called
// again without the head in front of it.
static u_char *
hlv_http_v2_state_head(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    hlv_uint_t  type;

    if (end - pos < HLV_HTTP_V2_FRAME_HEADER_SIZE) {
        return hlv_http_v2_state_save(h2c, pos, end, hlv_http_v2_state_head);
    }

    h2c->state.length = hlv_http_v2_parse_length(pos);
    h2c->state.padding = 0;
    type = pos[3];
    h2c->state.flags = pos[4];
    h2c->state.sid = hlv_http_v2_parse_sid(pos + 5);

    pos += HLV_HTTP_V2_FRAME_HEADER_SIZE;

    // An unknown type has to be ignored and not refused; its payload is still to be passed over.
    if (type >= HLV_HTTP_V2_FRAME_STATES) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent frame with unknown type %ui", type);
        return hlv_http_v2_state_skip(h2c, pos, end);
    }

    return hlv_http_v2_frame_states[type](h2c, pos, end);
}


// Checks a DATA frame, charges it to the windows and hands its payload on. A frame for a stream
// that has gone is charged to the connection all the same before it is skipped, because the client
// has counted it too.
static u_char *
hlv_http_v2_state_data(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                 size;
    hlv_http_v2_node_t    *node;
    hlv_http_v2_stream_t  *stream;

    size = h2c->state.length;

    if (h2c->state.flags & HLV_HTTP_V2_PADDED_FLAG) {

        if (h2c->state.length == 0) {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded DATA frame "
                          "with incorrect length: 0");

            return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
        }

        // Nothing of the state has changed yet, so this handler can simply run again from its
        // start when the next byte comes.
        if (end - pos == 0) {
            return hlv_http_v2_state_save(h2c, pos, end,
                                          hlv_http_v2_state_data);
        }

        h2c->state.padding = *pos++;

        // The frame's length counts the padding length byte as well, so a frame of length 10 can
        // hold at most 9 bytes of padding.
        if (h2c->state.padding >= size) {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded DATA frame "
                          "with incorrect length: %uz, padding: %uz",
                          size, h2c->state.padding);

            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_PROTOCOL_ERROR);
        }

        // A frame of length 100 with 9 bytes of padding has 100 - 1 - 9 = 90 bytes of data. size
        // keeps the 100, since flow control counts padding too.
        h2c->state.length -= 1 + h2c->state.padding;
    }

    if (h2c->state.sid == 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent DATA frame with incorrect identifier");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (size > h2c->recv_window) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client violated connection flow control: "
                      "received DATA frame length %uz, available window %uz",
                      size, h2c->recv_window);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_FLOW_CTRL_ERROR);
    }

    h2c->recv_window -= size;

    // The window is restored to its largest value in one step when it has sunk below a quarter,
    // instead of answering each DATA frame with an update.
    if (h2c->recv_window < HLV_HTTP_V2_REFILL_BELOW) {

        if (hlv_http_v2_send_window_update(h2c, 0, HLV_HTTP_V2_MAX_WINDOW
                                                   - h2c->recv_window)
            != HLV_OK)
        {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }

        h2c->recv_window = HLV_HTTP_V2_MAX_WINDOW;
    }

    node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

    if (node == NULL || node->stream == NULL) {
        return hlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    stream = node->stream;

    // Breaking the stream's window costs the client that stream alone. The connection's count was
    // settled above, so the other streams go on.
    if (size > stream->recv_window) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client violated flow control for stream %ui: "
                      "received DATA frame length %uz, available window %uz",
                      node->id, size, stream->recv_window);

        if (hlv_http_v2_terminate_stream(h2c, stream,
                                         HLV_HTTP_V2_FLOW_CTRL_ERROR)
            == HLV_ERROR)
        {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }

        return hlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    stream->recv_window -= size;

    // The flag is set for bodies that are buffered, whose window is kept wide open here. Other
    // streams get theirs reopened as the body buffer empties.
    if (stream->no_flow_control
        && stream->recv_window < HLV_HTTP_V2_REFILL_BELOW)
    {
        if (hlv_http_v2_send_window_update(h2c, node->id,
                                           HLV_HTTP_V2_MAX_WINDOW
                                           - stream->recv_window)
            != HLV_OK)
        {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }

        stream->recv_window = HLV_HTTP_V2_MAX_WINDOW;
    }

    // DATA after END_STREAM resets the stream; the frame's payload is passed over like that of a
    // stream already gone.
    if (stream->in_closed) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent DATA frame for half-closed stream %ui",
                      node->id);

        if (hlv_http_v2_terminate_stream(h2c, stream,
                                         HLV_HTTP_V2_STREAM_CLOSED)
            == HLV_ERROR)
        {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }

        return hlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    h2c->state.stream = stream;

    return hlv_http_v2_state_read_data(h2c, pos, end);
}


/*
 * DATA payload: delivered to the request's body once it is being read,
 * kept in the preread buffer until then, dropped when nobody wants it.
 */
static u_char *
hlv_http_v2_state_read_data(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                   size;
    hlv_buf_t               *buf;
    hlv_int_t                rc;
    hlv_connection_t        *fc;
    hlv_http_request_t      *r;
    hlv_http_v2_stream_t    *stream;
    hlv_http_v2_srv_conf_t  *h2scf;

    stream = h2c->state.stream;

    // The stream may have closed between two reads of one frame, in which case state.stream was
    // cleared, or its data may no longer be wanted.
    if (stream == NULL || stream->skip_data) {
        return hlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    r = stream->request;
    fc = r->connection;

    if ((r->reading_body && !r->request_body_no_buffering)
        || (r->headers_in.content_length_n < 0 && !r->headers_in.chunked))
    {
        return hlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    size = end - pos;

    // The end of the stream takes effect with the last byte of the payload: a frame of 1000 bytes
    // that comes as 600 and 400 closes the input with the second piece. An empty frame with
    // END_STREAM closes it at once.
    if (size >= h2c->state.length) {
        size = h2c->state.length;
        stream->in_closed = h2c->state.flags & HLV_HTTP_V2_END_STREAM_FLAG;
    }

    h2c->payload_bytes += size;

    if (r->request_body) {
        /* the request may be finished, and the stream gone, after this */
        rc = hlv_http_v2_process_request_body(r, pos, size,
                                              stream->in_closed, 0);

        if (rc != HLV_OK && rc != HLV_AGAIN) {
            stream->skip_data = 1;
            hlv_http_finalize_request(r, rc);
        }

        // fc is used instead of r, which may have been freed by now. A fake connection outlives
        // its stream on the free list.
        hlv_http_run_posted_requests(fc);

    } else if (size) {
        buf = stream->preread;

        if (buf == NULL) {
            h2scf = hlv_http_get_module_srv_conf<hlv_http_v2_srv_conf_t>(
                        r, hlv_http_v2_module);

            // The buffer is made with the first data that comes before the request asks for its
            // body, so requests without such data do not pay for it.
            buf = hlv_create_temp_buf(r->pool, h2scf->preread_size);
            if (buf == NULL) {
                return hlv_http_v2_connection_error(h2c,
                                                  HLV_HTTP_V2_INTERNAL_ERROR);
            }

            stream->preread = buf;
        }

        // The stream's window is no larger than this buffer until the body is being read, so the
        // test fails only when the accounting has gone wrong, hence the alert.
        if (size > (size_t) (buf->end - buf->last)) {
            hlv_log_error(HLV_LOG_ALERT, h2c->connection->log, 0,
                          "http2 preread buffer overflow");

            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }

        buf->last = hlv_cpymem(buf->last, pos, size);
    }

    pos += size;
    h2c->state.length -= size;

    // Payload is missing only when the read has been used up, so no bytes are stored here, just
    // the handler to continue with.
    if (h2c->state.length) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_read_data);
    }

    return hlv_http_v2_state_skip_padded(h2c, pos, end);
}


/* the request body */

hlv_int_t
hlv_http_v2_read_request_body(hlv_http_request_t *r)
{
    // Starts reading a request's body: it allocates the body buffer, moves in what was kept
    // before, and opens the stream's window for the rest. HLV_AGAIN means that more is to come and
    // the read handler set here continues; other results come from the filters or from a failure.
    off_t                      len;
    size_t                     size;
    hlv_buf_t                 *buf;
    hlv_int_t                  rc;
    hlv_http_v2_stream_t      *stream;
    hlv_http_v2_srv_conf_t    *h2scf;
    hlv_http_request_body_t   *rb;
    hlv_http_core_loc_conf_t  *clcf;
    hlv_http_v2_connection_t  *h2c;

    stream = r->stream;
    rb = r->request_body;

    // The stream's data is no longer wanted, so the request goes on at once as if its body had
    // been read.
    if (stream->skip_data) {
        r->request_body_no_buffering = 0;
        rb->post_handler(r);
        return HLV_OK;
    }

    // Nonzero means that the end of the body has not been seen. The exact number of bytes left is
    // not tracked here.
    rb->rest = 1;

    /* lets the body filters set filter_need_buffering */

    rc = hlv_http_top_request_body_filter(r, NULL);

    if (rc != HLV_OK) {
        stream->skip_data = 1;
        return rc;
    }

    h2scf = hlv_http_get_module_srv_conf<hlv_http_v2_srv_conf_t>(
                r, hlv_http_v2_module);
    clcf = hlv_http_core_loc_conf(r);

    len = r->headers_in.content_length_n;

    // A declared length of 100 gets a buffer of 101 bytes. A body of unknown length, or one larger
    // than the configured buffer, gets client_body_buffer_size and is passed on piece by piece.
    if (len < 0 || len > (off_t) clcf->client_body_buffer_size) {
        len = clcf->client_body_buffer_size;

    } else {
        /* one byte more, to notice a body longer than declared */
        len++;
    }

    if (r->request_body_no_buffering || rb->filter_need_buffering) {

        /* the client may fill the initial window before it is reopened */

        if (len < (off_t) h2scf->preread_size) {
            len = h2scf->preread_size;
        }

        // No more than the largest window could ever be offered to the client, so a larger buffer
        // would have no use.
        if (len > HLV_HTTP_V2_MAX_WINDOW) {
            len = HLV_HTTP_V2_MAX_WINDOW;
        }
    }

    rb->buf = hlv_create_temp_buf(r->pool, (size_t) len);

    if (rb->buf == NULL) {
        stream->skip_data = 1;
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The kept data now belongs to this function, which copies it and frees the buffer. Clearing
    // the pointer keeps the two from being used at the same time.
    buf = stream->preread;
    stream->preread = NULL;

    if (stream->in_closed) {
        // With the whole body here there is nothing to pass on in pieces, so the request is served
        // as a buffered one unless a filter has to hold buffers back.
        if (!rb->filter_need_buffering) {
            r->request_body_no_buffering = 0;
        }

        if (buf) {
            rc = hlv_http_v2_process_request_body(r, buf->pos,
                                                  buf->last - buf->pos, 1, 0);
            hlv_pfree(r->pool, buf->start);

        } else {
            rc = hlv_http_v2_process_request_body(r, NULL, 0, 1, 0);
        }

        if (rc != HLV_AGAIN) {
            return rc;
        }

        // A body filter has not stored everything yet, so the read handler drives it further
        // although no more data is expected.
        r->read_event_handler = hlv_http_v2_read_client_request_body_handler;
        r->write_event_handler = hlv_http_request_empty_handler;

        return HLV_AGAIN;
    }

    if (buf) {
        rc = hlv_http_v2_process_request_body(r, buf->pos,
                                              buf->last - buf->pos, 0, 0);

        // The data was copied into the body buffer or handed through it, so the buffer can go
        // whatever the result was.
        hlv_pfree(r->pool, buf->start);

        if (rc != HLV_OK && rc != HLV_AGAIN) {
            stream->skip_data = 1;
            return rc;
        }
    }

    // Unbuffered, the window grows to what the body buffer holds: with a buffer of 65536 and a
    // preread_size of 16384 the client gets 49152 more. Buffered, it is raised to the largest
    // value and kept high as DATA comes in.
    if (r->request_body_no_buffering || rb->filter_need_buffering) {
        size = (size_t) len - h2scf->preread_size;

    } else {
        stream->no_flow_control = 1;
        size = HLV_HTTP_V2_MAX_WINDOW - stream->recv_window;
    }

    if (size) {
        h2c = stream->connection;

        if (hlv_http_v2_send_window_update(h2c, stream->node->id, size)
            == HLV_ERROR)
        {
            stream->skip_data = 1;
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // Inside the read handler the flush comes at its end. Elsewhere the update would wait for
        // an unrelated event while the client waits for the window.
        if (!h2c->blocked) {
            if (hlv_http_v2_send_output_queue(h2c) == HLV_ERROR) {
                stream->skip_data = 1;
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }
        }

        stream->recv_window += size;
    }

    // Kept data passed through the body function above, which has started this timer already.
    if (buf == NULL) {
        hlv_add_timer(r->connection->read, clcf->client_body_timeout);
    }

    r->read_event_handler = hlv_http_v2_read_client_request_body_handler;
    r->write_event_handler = hlv_http_request_empty_handler;

    return HLV_AGAIN;
}


/*
 * Copies DATA into the body buffer, passing the buffer on whenever it
 * fills (buffered mode) and, with flush, at the end; the post handler
 * runs once the last buffer has been stored.
 */
static hlv_int_t
hlv_http_v2_process_request_body(hlv_http_request_t *r, u_char *pos,
    size_t size, hlv_uint_t last, hlv_uint_t flush)
{
    // HLV_AGAIN stands for a body that is not finished, HLV_OK for a finished one; other values
    // are HTTP codes with which the caller ends the request.
    size_t                     n;
    hlv_buf_t                 *buf;
    hlv_int_t                  rc;
    hlv_connection_t          *fc;
    hlv_http_request_body_t   *rb;
    hlv_http_core_loc_conf_t  *clcf;

    fc = r->connection;
    rb = r->request_body;
    buf = rb->buf;

    // No data, no end and no flush leave nothing to do, not even a timer to start again.
    if (size == 0 && !last && !flush) {
        return HLV_AGAIN;
    }

    for ( ;; ) {

        // The buffer is full and data is left over, so what it holds must go to the filters before
        // there is room.
        if (buf->last == buf->end && size) {

            if (r->request_body_no_buffering) {

                /* flow control keeps a well-behaved client within it */

                hlv_log_error(HLV_LOG_ALERT, fc->log, 0,
                              "no space in http2 body buffer");

                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            rc = hlv_http_v2_filter_request_body(r);

            if (rc != HLV_OK) {
                return rc;
            }

            // The buffer is about to be written again from its start. Filters that still refer to
            // its memory would find it changed.
            if (rb->busy != NULL) {
                hlv_log_error(HLV_LOG_ALERT, fc->log, 0,
                              "busy buffers after request body flush");

                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            buf->pos = buf->start;
            buf->last = buf->start;
        }

        n = hlv_min((size_t) (buf->end - buf->last), size);

        if (n) {
            buf->last = hlv_cpymem(buf->last, pos, n);
        }

        pos += n;
        size -= n;

        if (size == 0) {
            break;
        }
    }

    // From here on the filter step may mark the last buffer; before, it could not know that the
    // body was complete.
    if (last) {
        rb->rest = 0;
    }

    if (flush) {
        rc = hlv_http_v2_filter_request_body(r);

        if (rc != HLV_OK) {
            return rc;
        }
    }

    // Either data is missing or the last buffer is not stored yet. The timer starts anew with each
    // piece, so it limits the pause between pieces and not the time for the whole body.
    if (rb->rest || !rb->last_saved) {
        clcf = hlv_http_core_loc_conf(r);
        hlv_add_timer(fc->read, clcf->client_body_timeout);

        if (!flush) {
            /* the request's read handler passes the data on */
            hlv_post_event(fc->read, &hlv_posted_events);
        }

        return HLV_AGAIN;
    }

    if (fc->read->timer_set) {
        hlv_del_timer(fc->read);
    }

    // An unbuffered reader collects the data itself. Unless it is the one calling, its read event
    // is posted so that it learns of the end.
    if (r->request_body_no_buffering) {
        if (!flush) {
            hlv_post_event(fc->read, &hlv_posted_events);
        }

        return HLV_OK;
    }

    // The length was not known before. Now that the body is complete, later users of the request
    // find it like a declared one.
    if (r->headers_in.chunked) {
        r->headers_in.content_length_n = rb->received;
    }

    // The handler is changed first, because the post handler may finish the request or install
    // read handling of its own.
    r->read_event_handler = hlv_http_block_reading;
    rb->post_handler(r);

    return HLV_OK;
}


/* the body buffer's new data into the HTTP core's request body filters */
static hlv_int_t
hlv_http_v2_filter_request_body(hlv_http_request_t *r)
{
    hlv_buf_t                 *b, *buf;
    hlv_int_t                  rc;
    hlv_chain_t               *cl;
    hlv_http_request_body_t   *rb;
    hlv_http_core_loc_conf_t  *clcf;

    rb = r->request_body;
    buf = rb->buf;

    // Nothing new has come and the end is either not due or already passed on. The filters are
    // still called, with a null chain, so that they can go on with buffers they hold.
    if (buf->pos == buf->last && (rb->rest || rb->last_sent)) {
        cl = NULL;
        goto update;
    }

    cl = hlv_chain_get_free_buf(r->pool, &rb->free);
    if (cl == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b = cl->buf;

    hlv_memzero(b, sizeof(hlv_buf_t));

    if (buf->pos != buf->last) {
        r->request_length += buf->last - buf->pos;
        // Counts what is passed on, which the checks below compare with the declared length or
        // with the limit.
        rb->received += buf->last - buf->pos;

        if (r->headers_in.content_length_n != -1) {
            if (rb->received > r->headers_in.content_length_n) {
                hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                              "client intended to send body data "
                              "larger than declared");

                return HLV_HTTP_BAD_REQUEST;
            }

        } else {
            // A body without a declared length cannot be refused by its header, so the limit is
            // checked as it grows. A client_max_body_size of zero means no limit.
            clcf = hlv_http_core_loc_conf(r);

            if (clcf->client_max_body_size
                && rb->received > clcf->client_max_body_size)
            {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "client intended to send too large chunked "
                              "body: %O bytes", rb->received);

                return HLV_HTTP_REQUEST_ENTITY_TOO_LARGE;
            }
        }

        // The buffer handed on points into the body buffer without a copy, so that memory must not
        // be written again until the filters have let go of it.
        b->temporary = 1;
        b->pos = buf->pos;
        b->last = buf->last;
        b->start = b->pos;
        b->end = b->last;

        // Marks the data as passed on: the next call sees nothing new until more has been
        // appended.
        buf->pos = buf->last;
    }

    if (!rb->rest) {
        // At the end the count must match exactly. Too much was refused above, so a difference
        // here means that the client sent less than it declared.
        if (r->headers_in.content_length_n != -1
            && r->headers_in.content_length_n != rb->received)
        {
            hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                          "client prematurely closed stream: "
                          "only %O out of %O bytes of request body received",
                          rb->received, r->headers_in.content_length_n);

            return HLV_HTTP_BAD_REQUEST;
        }

        b->last_buf = 1;
        // Keeps the last buffer from being sent twice when this runs again only to move held
        // buffers along.
        rb->last_sent = 1;
    }

    b->tag = (hlv_buf_tag_t) &hlv_http_v2_filter_request_body;
    b->flush = r->request_body_no_buffering;

update:

    rc = hlv_http_top_request_body_filter(r, cl);

    // Buffers that were used up go back to the free list and the others to busy. The tag tells
    // this function's buffers from those that other code has put in the chain.
    hlv_chain_update_chains(r->pool, &rb->free, &rb->busy, &cl,
                            (hlv_buf_tag_t) &hlv_http_v2_filter_request_body);

    return rc;
}


// The stream's read handler while a buffered body comes in. It is called by posted events as well
// as by the timer, passes the collected data to the filters with flush set, and opens the window
// again where flow control follows the buffer.
static void
hlv_http_v2_read_client_request_body_handler(hlv_http_request_t *r)
{
    hlv_int_t          rc;
    hlv_connection_t  *fc;

    fc = r->connection;

    if (fc->read->timedout) {
        hlv_log_error(HLV_LOG_INFO, fc->log, HLV_ETIMEDOUT, "client timed out");

        fc->timedout = 1;
        r->stream->skip_data = 1;

        hlv_http_finalize_request(r, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (fc->error) {
        hlv_log_error(HLV_LOG_INFO, fc->log, 0,
                      "client prematurely closed stream");

        r->stream->skip_data = 1;

        hlv_http_finalize_request(r, HLV_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    rc = hlv_http_v2_process_request_body(r, NULL, 0, r->stream->in_closed, 1);

    // Streams with no_flow_control have their window restored as DATA arrives, so opening it here
    // would count it twice.
    if (rc == HLV_AGAIN && !r->stream->no_flow_control) {
        rc = hlv_http_v2_open_body_window(r);
    }

    if (rc != HLV_OK && rc != HLV_AGAIN) {
        r->stream->skip_data = 1;
        hlv_http_finalize_request(r, rc);
    }
}


// Called by the consumer of an unbuffered body for the next piece. It passes on what has been
// collected and then makes room for more; a result other than HLV_OK or HLV_AGAIN ends the body
// and drops what still comes.
hlv_int_t
hlv_http_v2_read_unbuffered_request_body(hlv_http_request_t *r)
{
    hlv_int_t              rc;
    hlv_connection_t      *fc;
    hlv_http_v2_stream_t  *stream;

    stream = r->stream;
    fc = r->connection;

    if (fc->read->timedout) {
        // The client is at fault only if it was allowed to send and did not.
        if (stream->recv_window) {
            stream->skip_data = 1;
            fc->timedout = 1;

            return HLV_HTTP_REQUEST_TIME_OUT;
        }

        /* a closed window: the wait is the server's own */
        fc->read->timedout = 0;
    }

    if (fc->error) {
        stream->skip_data = 1;
        return HLV_HTTP_BAD_REQUEST;
    }

    rc = hlv_http_v2_process_request_body(r, NULL, 0, stream->in_closed, 1);

    if (rc == HLV_AGAIN) {
        rc = hlv_http_v2_open_body_window(r);
    }

    if (rc != HLV_OK && rc != HLV_AGAIN) {
        stream->skip_data = 1;
    }

    return rc;
}


/*
 * Once the filters have taken everything, the stream's receive window is
 * opened to the body buffer's free space: HLV_AGAIN, or 500.
 */
static hlv_int_t
hlv_http_v2_open_body_window(hlv_http_request_t *r)
{
    size_t                     window;
    hlv_buf_t                 *buf;
    hlv_http_v2_stream_t      *stream;
    hlv_http_request_body_t   *rb;
    hlv_http_v2_connection_t  *h2c;

    stream = r->stream;
    rb = r->request_body;

    // After the end no more window is needed, and while filters hold buffers the memory cannot be
    // reused. In both cases the window stays as it is until a later call.
    if (rb->rest == 0 || rb->busy != NULL) {
        return HLV_AGAIN;
    }

    h2c = stream->connection;
    buf = rb->buf;

    buf->pos = buf->start;
    buf->last = buf->start;

    window = buf->end - buf->start;

    // A DATA frame is charged to the window when its head is read, while its payload may still be
    // coming. With a buffer of 16384 and 4000 bytes outstanding, only 12384 can be offered.
    if (h2c->state.stream == stream) {
        /* the rest of the DATA frame being read is on its way */
        window -= h2c->state.length;
    }

    // The client already has leave to send more than fits. The window cannot be taken back, so the
    // request fails instead of overrunning the buffer later.
    if (window < stream->recv_window) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "http2 negative window update");

        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (window == stream->recv_window) {
        return HLV_AGAIN;
    }

    // The update is flushed at once, because the client may be waiting for just this.
    if (hlv_http_v2_send_window_update(h2c, stream->node->id,
                                       window - stream->recv_window)
        == HLV_ERROR
        || hlv_http_v2_send_output_queue(h2c) == HLV_ERROR)
    {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    stream->recv_window = window;

    return HLV_AGAIN;
}


// Starts a header block: it checks the frame, decides whether a new stream may begin, and passes
// on to the block decoder. The compression table is shared by the whole connection, so a block is
// decoded even if its stream is refused or its fields are dropped; only after GOAWAY is it
// skipped.
static u_char *
hlv_http_v2_state_headers(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                     size;
    hlv_uint_t                 padded, priority, depend, dependency;
    hlv_uint_t                 excl, weight;
    hlv_http_v2_node_t        *node;
    hlv_http_v2_stream_t      *stream;
    hlv_http_v2_srv_conf_t    *h2scf;
    hlv_http_core_srv_conf_t  *cscf;
    hlv_http_core_loc_conf_t  *clcf;

    padded = h2c->state.flags & HLV_HTTP_V2_PADDED_FLAG;
    priority = h2c->state.flags & HLV_HTTP_V2_PRIORITY_FLAG;

    // The fixed fields before the header block: 1 byte of padding length and 5 bytes of priority,
    // each only with its flag. With both flags the frame must be longer than 6 bytes.
    size = 0;

    if (padded) {
        size++;
    }

    if (priority) {
        size += HLV_HTTP_V2_PRIORITY_SIZE;
    }

    if (h2c->state.length < size) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent HEADERS frame with incorrect length %uz",
                      h2c->state.length);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    if (h2c->state.length == size) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent HEADERS frame with empty header block");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    /*
     * After GOAWAY no stream starts, but the block's CONTINUATION frames
     * are still to come and are passed over with it.
     */
    if (h2c->goaway) {
        // state.length still covers the whole payload with its padding, so the padding must not be
        // counted a second time. Once goaway is set no later block is decoded, so the compression
        // table may fall behind.
        h2c->state.padding = 0;
        h2c->state.stream = NULL;
        return hlv_http_v2_state_skip_headers(h2c, pos, end);
    }

    if ((size_t) (end - pos) < size) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_headers);
    }

    h2c->state.length -= size;

    if (padded) {
        h2c->state.padding = *pos++;

        if (h2c->state.padding > h2c->state.length) {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded HEADERS frame "
                          "with incorrect length: %uz, padding: %uz",
                          h2c->state.length, h2c->state.padding);

            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_PROTOCOL_ERROR);
        }

        h2c->state.length -= h2c->state.padding;
    }

    depend = 0;
    excl = 0;
    weight = HLV_HTTP_V2_DEFAULT_WEIGHT;

    if (priority) {
        // The top bit of the 4 bytes is the exclusive flag and the other 31 are the parent's id.
        // The weight byte holds 0 to 255 for weights of 1 to 256.
        dependency = hlv_http_v2_parse_uint32(pos);

        depend = dependency & 0x7fffffff;
        excl = dependency >> 31;
        weight = pos[4] + 1;

        pos += HLV_HTTP_V2_PRIORITY_SIZE;
    }

    node = NULL;

    // A client opens streams with odd ids that rise. Any other id is an error, unless it names a
    // stream whose input is still open or one that was reset before the client had finished.
    if (h2c->state.sid % 2 == 0 || h2c->state.sid <= h2c->last_sid) {

        if (h2c->state.sid % 2) {
            node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);
        }

        /*
         * A stream the server reset while the client was still sending
         * may get what the client sent before it learned of the reset.
         */
        if (node == NULL
            || (node->stream ? node->stream->in_closed : !node->reset))
        {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent HEADERS frame with incorrect "
                          "identifier %ui, the last was %ui",
                          h2c->state.sid, h2c->last_sid);

            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_PROTOCOL_ERROR);
        }

        /*
         * A second block on a stream still open from the client: with
         * END_STREAM its trailers, which end the body when the block
         * does; without it the stream alone is malformed.
         */
        if (node->stream
            && !(h2c->state.flags & HLV_HTTP_V2_END_STREAM_FLAG))
        {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent HEADERS frame without END_STREAM "
                          "for open stream %ui", h2c->state.sid);

            if (hlv_http_v2_terminate_stream(h2c, node->stream,
                                             HLV_HTTP_V2_PROTOCOL_ERROR)
                == HLV_ERROR)
            {
                return hlv_http_v2_connection_error(h2c,
                                                  HLV_HTTP_V2_INTERNAL_ERROR);
            }
        }

    } else if (depend == h2c->state.sid) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent HEADERS frame for stream %ui "
                      "with incorrect dependency", h2c->state.sid);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);

    } else {
        // Recorded even if the stream is refused below, so that its id cannot be used again.
        h2c->last_sid = h2c->state.sid;
    }

    // One pool for each header block holds its decoded strings. It passes to the stream if there
    // is one and is otherwise destroyed at the end of the block.
    h2c->state.pool = hlv_create_pool(1024, h2c->connection->log);
    if (h2c->state.pool == NULL) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    cscf = hlv_http_v2_cscf(h2c);

    // A budget for the whole block, lowered by each field's name and value: 4 buffers of 8192
    // bytes give 32768.
    h2c->state.header_limit = cscf->large_client_header_buffers.size
                              * cscf->large_client_header_buffers.num;

    if (node) {
        /* decoded for the table's sake, and dropped */
        return hlv_http_v2_state_header_block(h2c, pos, end);
    }

    h2scf = hlv_http_v2_h2scf(h2c);

    // REFUSED_STREAM tells the client that nothing was done for the request, so it may safely send
    // it again.
    if (h2c->processing >= h2scf->concurrent_streams) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "concurrent streams exceeded %ui", h2c->processing);
        goto rst_stream;
    }

    // Until the client has acknowledged SETTINGS it may send up to the default window, which can
    // be more than the preread buffer holds. A stream that will carry data is refused in that
    // case, while one without a body is let through.
    if (!h2c->settings_ack
        && !(h2c->state.flags & HLV_HTTP_V2_END_STREAM_FLAG)
        && h2scf->preread_size < HLV_HTTP_V2_DEFAULT_WINDOW)
    {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent stream with data "
                      "before settings were acknowledged");
        goto rst_stream;
    }

    node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 1);
    if (node == NULL) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    // A node already in the tree came from a PRIORITY frame and sits in the closed queue. It is
    // about to carry a stream, so it must not be recycled.
    if (node->parent) {
        hlv_queue_remove(&node->reuse);
        h2c->closed_nodes--;
    }

    stream = hlv_http_v2_create_stream(h2c, 0);
    if (stream == NULL) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.stream = stream;

    // The stream now owns the block's pool, in which the strings of its request header lie.
    // keep_pool stops the end of the block from destroying it.
    stream->pool = h2c->state.pool;
    h2c->state.keep_pool = 1;

    stream->request->request_length = h2c->state.length;

    stream->in_closed = h2c->state.flags & HLV_HTTP_V2_END_STREAM_FLAG;
    stream->node = node;

    node->stream = stream;

    // Without priority fields, a node known before keeps the place that a PRIORITY frame gave it.
    // A new node is put below the root with the default weight.
    if (priority || node->parent == NULL) {
        node->weight = weight;
        hlv_http_v2_set_dependency(h2c, node, depend, excl);
    }

    clcf = hlv_http_v2_clcf(h2c);

    // This stream is the last one: its id is in last_sid already, so the GOAWAY covers it and it
    // is still served.
    if (clcf->keepalive_timeout == 0
        || h2c->connection->requests >= clcf->keepalive_requests
        || hlv_current_msec - h2c->connection->start_time
           > clcf->keepalive_time)
    {
        h2c->goaway = 1;

        if (hlv_http_v2_send_goaway(h2c, HLV_HTTP_V2_NO_ERROR) == HLV_ERROR) {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }
    }

    return hlv_http_v2_state_header_block(h2c, pos, end);

rst_stream:

    // The stream is refused, but state.stream is null, so the block is decoded for the sake of the
    // table and its fields are dropped.
    if (hlv_http_v2_send_rst_stream(h2c, h2c->state.sid,
                                    HLV_HTTP_V2_REFUSED_STREAM)
        != HLV_OK)
    {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    return hlv_http_v2_state_header_block(h2c, pos, end);
}


/*
 * The bytes of a header block, in its HEADERS frame and the CONTINUATION
 * frames that follow it, are passed over; a complete block counts as
 * useful traffic of its stream.
 */
static u_char *
hlv_http_v2_state_skip_headers(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                 size;
    hlv_http_v2_stream_t  *stream;

    // Length and padding are consumed as one run. With 10 bytes of block, 5 of padding and 12
    // bytes at hand, the block is done and 3 bytes of padding remain.
    size = hlv_min(h2c->state.length + h2c->state.padding,
                   (size_t) (end - pos));

    pos += size;

    if (size < h2c->state.length) {
        h2c->state.length -= size;

    } else {
        h2c->state.padding -= size - h2c->state.length;
        h2c->state.length = 0;
    }

    if (h2c->state.length || h2c->state.padding) {
        return hlv_http_v2_state_save(h2c, end, end,
                                      hlv_http_v2_state_skip_headers);
    }

    stream = h2c->state.stream;

    if (h2c->state.flags & HLV_HTTP_V2_END_HEADERS_FLAG) {
        if (stream) {
            h2c->payload_bytes += stream->request->request_length;
        }

        return hlv_http_v2_state_headers_end(h2c, pos, end);
    }

    // Length and padding are both zero here, so when the handler is called again with more bytes
    // it passes through the lines above unchanged and comes back to this test.
    if (end - pos < HLV_HTTP_V2_FRAME_HEADER_SIZE) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_skip_headers);
    }

    if (pos[3] != HLV_HTTP_V2_CONTINUATION_FRAME) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent inappropriate frame while CONTINUATION "
                      "was expected");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (hlv_http_v2_parse_sid(pos + 5) != h2c->state.sid) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent CONTINUATION frame with incorrect "
                      "identifier");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    // The flags are added to those of the HEADERS frame, so that its END_STREAM is still known
    // when END_HEADERS arrives.
    h2c->state.flags |= pos[4];
    h2c->state.length = hlv_http_v2_parse_length(pos);

    if (stream) {
        stream->request->request_length += h2c->state.length;
    }

    return hlv_http_v2_state_skip_headers(h2c,
                                          pos + HLV_HTTP_V2_FRAME_HEADER_SIZE,
                                          end);
}


/* the request header block */

static u_char *
hlv_http_v2_state_headers_save(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, hlv_http_v2_handler_pt handler)
{
    hlv_event_t               *ev;
    hlv_http_request_t        *r;
    hlv_http_core_srv_conf_t  *cscf;

    if (h2c->state.stream) {
        r = h2c->state.stream->request;
        ev = r->connection->read;

        // The timer is started once and not renewed, so it limits the time for the whole header
        // block and not the pause between two reads.
        if (!ev->timer_set) {
            cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                r, hlv_http_core_module);
            hlv_add_timer(ev, cscf->client_header_timeout);
        }
    }

    return hlv_http_v2_state_save(h2c, pos, end, handler);
}


/*
 * An HPACK integer; its bytes must lie within the frame's block, and more
 * than 4 of them are refused.
 */
static hlv_int_t
hlv_http_v2_parse_int(hlv_http_v2_connection_t *h2c, u_char **pos, u_char *end,
    hlv_uint_t prefix)
{
    u_char      *start, *p;
    hlv_uint_t   value, octet, shift;

    start = *pos;
    p = start;

    value = *p++ & prefix;

    // The value fits in the first byte, as in 0x82 with a 7 bit prefix, which gives 2.
    if (value != prefix) {
        if (h2c->state.length == 0) {
            return HLV_ERROR;
        }

        h2c->state.length--;

        *pos = p;
        return value;
    }

    // No more than four bytes are looked at in total, the prefix byte included, which also keeps
    // the sum far from overflowing.
    if (end - start > HLV_HTTP_V2_INT_OCTETS) {
        end = start + HLV_HTTP_V2_INT_OCTETS;
    }

    for (shift = 0; p != end; shift += 7) {
        octet = *p++;

        // Each further byte adds 7 bits, lowest first. With a prefix of 127, the bytes 0xff 0x81
        // 0x01 give 127 + 1 + 128 = 256.
        value += (octet & 0x7f) << shift;

        if (octet < 128) {
            if ((size_t) (p - start) > h2c->state.length) {
                return HLV_ERROR;
            }

            h2c->state.length -= p - start;

            *pos = p;
            return value;
        }
    }

    // The integer has not ended within the bytes seen, and the block ends no later than they do,
    // so it can never be completed.
    if ((size_t) (end - start) >= h2c->state.length) {
        return HLV_ERROR;
    }

    // Four bytes were seen without an end, so the number is too long. With fewer, more input is
    // needed, and since *pos was not moved the caller can save from the first byte and parse
    // again.
    if (end == start + HLV_HTTP_V2_INT_OCTETS) {
        return HLV_DECLINED;
    }

    return HLV_AGAIN;
}


// Joins a header block across a frame border. The bytes not yet parsed are moved over the padding
// and over the next frame's head, so that they lie directly before the new payload. Given the rest
// "AB", a head and "CD", the parser then sees "ABCD". handler is the state to resume, which is
// also called again if the head is not here yet.
static u_char *
hlv_http_v2_handle_continuation(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, hlv_http_v2_handler_pt handler)
{
    u_char    *p;
    size_t     len, skip;
    uint32_t   head;

    len = h2c->state.length;

    // Padding lies between the rest of this frame's block and the next head. As much of it as has
    // arrived is squeezed out now, and state.padding keeps the remainder for a later call.
    if (h2c->state.padding && (size_t) (end - pos) > len) {
        skip = hlv_min(h2c->state.padding, (end - pos) - len);

        h2c->state.padding -= skip;

        p = pos;
        pos += skip;
        hlv_memmove(pos, p, len);
    }

    if ((size_t) (end - pos) < len + HLV_HTTP_V2_FRAME_HEADER_SIZE) {
        return hlv_http_v2_state_headers_save(h2c, pos, end, handler);
    }

    p = pos + len;

    head = hlv_http_v2_parse_uint32(p);

    // The four bytes read are 3 of length and 1 of type, so the type is the lowest byte. Nothing
    // but a CONTINUATION frame may stand inside a header block.
    if ((head & 0xff) != HLV_HTTP_V2_CONTINUATION_FRAME) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent inappropriate frame while CONTINUATION "
                      "was expected");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    h2c->state.flags |= p[4];

    if (hlv_http_v2_parse_sid(p + 5) != h2c->state.sid) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent CONTINUATION frame with incorrect "
                      "identifier");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    p = pos;
    pos += HLV_HTTP_V2_FRAME_HEADER_SIZE;

    // Callers come here with fewer than 4 bytes left over, so the bytes moved behind the head do
    // not reach the 3 length bytes, which are read only afterwards.
    hlv_memmove(pos, p, len);

    len = hlv_http_v2_parse_length(p + len);

    h2c->state.length += len;

    if (h2c->state.stream) {
        h2c->state.stream->request->request_length += len;
    }

    // The handler runs again from the read loop with the joined bytes; it is not called from here.
    h2c->state.handler = handler;
    return pos;
}


static u_char *
hlv_http_v2_state_header_block(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    u_char      ch;
    hlv_int_t   value;
    hlv_uint_t  indexed, size_update, prefix;

    if (end - pos < 1) {
        return hlv_http_v2_state_headers_save(h2c, pos, end,
                                              hlv_http_v2_state_header_block);
    }

    // An integer might run over the end of this frame. When fewer than 4 bytes are left and more
    // frames follow, the next payload is joined before anything is parsed.
    if (!(h2c->state.flags & HLV_HTTP_V2_END_HEADERS_FLAG)
        && h2c->state.length < HLV_HTTP_V2_INT_OCTETS)
    {
        return hlv_http_v2_handle_continuation(h2c, pos, end,
                                               hlv_http_v2_state_header_block);
    }

    size_update = 0;
    indexed = 0;

    // The highest bit set tells the kind of field, and the bits below it begin an integer: a table
    // index, or a new table size.
    ch = *pos;

    if (ch >= (1 << 7)) {
        /* indexed header field */
        indexed = 1;
        prefix = hlv_http_v2_prefix(7);

    } else if (ch >= (1 << 6)) {
        /* literal header field with incremental indexing */
        h2c->state.index = 1;
        prefix = hlv_http_v2_prefix(6);

    } else if (ch >= (1 << 5)) {
        /* dynamic table size update */
        size_update = 1;
        prefix = hlv_http_v2_prefix(5);

    } else {
        /* literal header field without indexing, or never indexed */
        prefix = hlv_http_v2_prefix(4);
    }

    value = hlv_http_v2_parse_int(h2c, &pos, end, prefix);

    if (value < 0) {
        if (value == HLV_AGAIN) {
            return hlv_http_v2_state_headers_save(h2c, pos, end,
                                               hlv_http_v2_state_header_block);
        }

        if (value == HLV_DECLINED) {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent header block with too long %s value",
                          size_update ? "size update" : "header index");

            return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_COMP_ERROR);
        }

        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent header block with incorrect length");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    // Name and value both come from the table, so the field is complete without reading a string.
    if (indexed) {
        if (hlv_http_v2_get_indexed_header(h2c, value, 0) != HLV_OK) {
            return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_COMP_ERROR);
        }

        return hlv_http_v2_state_process_header(h2c, pos, end);
    }

    if (size_update) {
        if (hlv_http_v2_table_size(h2c, value) != HLV_OK) {
            return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_COMP_ERROR);
        }

        return hlv_http_v2_state_header_complete(h2c, pos, end);
    }

    // Index 0 means that the name follows as a string before the value. Otherwise the name is
    // taken from the table and only the value is read.
    if (value == 0) {
        h2c->state.parse_name = 1;

    } else if (hlv_http_v2_get_indexed_header(h2c, value, 1) != HLV_OK) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_COMP_ERROR);
    }

    h2c->state.parse_value = 1;

    return hlv_http_v2_state_field_len(h2c, pos, end);
}


// Reads the length of a name or value string and prepares the memory for it, then goes to the
// state that decodes, copies or skips the string. process_header comes back here for the value
// after a name.
static u_char *
hlv_http_v2_state_field_len(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                     alloc;
    hlv_int_t                  len;
    hlv_uint_t                 huff;
    hlv_http_core_srv_conf_t  *cscf;

    // As in the block decoder, an integer that might be split by a frame border is joined first.
    // This has to come before the test for an empty rest, which is an error only when no frame
    // follows.
    if (!(h2c->state.flags & HLV_HTTP_V2_END_HEADERS_FLAG)
        && h2c->state.length < HLV_HTTP_V2_INT_OCTETS)
    {
        return hlv_http_v2_handle_continuation(h2c, pos, end,
                                               hlv_http_v2_state_field_len);
    }

    if (h2c->state.length < 1) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent header block with incorrect length");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < 1) {
        return hlv_http_v2_state_headers_save(h2c, pos, end,
                                              hlv_http_v2_state_field_len);
    }

    // The top bit tells whether the string is Huffman coded; the length that follows counts the
    // coded bytes.
    huff = *pos >> 7;
    len = hlv_http_v2_parse_int(h2c, &pos, end, hlv_http_v2_prefix(7));

    if (len < 0) {
        if (len == HLV_AGAIN) {
            return hlv_http_v2_state_headers_save(h2c, pos, end,
                                                  hlv_http_v2_state_field_len);
        }

        if (len == HLV_DECLINED) {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                        "client sent header field with too long length value");

            return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_COMP_ERROR);
        }

        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent header block with incorrect length");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    cscf = hlv_http_v2_cscf(h2c);

    if ((size_t) len > cscf->large_client_header_buffers.size) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent too large header field");

        return hlv_http_v2_connection_error(h2c,
                                            HLV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    h2c->state.field_rest = len;

    // With no stream the string matters only if it has to enter the table, so a field that is not
    // to be indexed is passed over without memory.
    if (h2c->state.stream == NULL && !h2c->state.index) {
        /* passed over: no string of its own to check or to charge */
        h2c->state.field_start = NULL;
        h2c->state.field_end = NULL;

        return hlv_http_v2_state_field_skip(h2c, pos, end);
    }

    // The shortest Huffman code has 5 bits, so 10 coded bytes can become at most 80 / 5 = 16
    // characters. One more byte is for the terminating zero.
    alloc = (huff ? len * 8 / 5 : len) + 1;

    h2c->state.field_start = (u_char *) hlv_pnalloc(h2c->state.pool, alloc);
    if (h2c->state.field_start == NULL) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.field_end = h2c->state.field_start;

    if (huff) {
        return hlv_http_v2_state_field_huff(h2c, pos, end);
    }

    return hlv_http_v2_state_field_raw(h2c, pos, end);
}


/* the pieces of one string: decoded, copied or passed over */
static u_char *
hlv_http_v2_field_piece(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, hlv_uint_t how, hlv_http_v2_handler_pt self)
{
    size_t  size;

    // A piece is limited by three things: the bytes read so far, what is left of the string, and
    // what is left of the frame's block. Both counters go down with it, so the string can continue
    // in another read or another frame.
    size = end - pos;

    if (size > h2c->state.field_rest) {
        size = h2c->state.field_rest;
    }

    if (size > h2c->state.length) {
        size = h2c->state.length;
    }

    h2c->state.length -= size;
    h2c->state.field_rest -= size;

    // 0 decodes, 1 copies and 2 skips. The decoder keeps its state between pieces and is told
    // which piece is the last, so that it can check the string's end.
    if (how == 0) {
        if (hlv_http_huff_decode(&h2c->state.field_state, pos, size,
                                 &h2c->state.field_end,
                                 h2c->state.field_rest == 0,
                                 h2c->connection->log)
            != HLV_OK)
        {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent invalid encoded header field");

            return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_COMP_ERROR);
        }

    } else if (how == 1) {
        h2c->state.field_end = hlv_cpymem(h2c->state.field_end, pos, size);
    }

    pos += size;

    // The whole string is there. A skipped one has no memory, so no zero is written.
    if (h2c->state.field_rest == 0) {
        if (how != 2) {
            *h2c->state.field_end = '\0';
        }

        return hlv_http_v2_state_process_header(h2c, pos, end);
    }

    // The frame has more of the string but the read is used up: nothing is stored and the same
    // state continues.
    if (h2c->state.length) {
        return hlv_http_v2_state_headers_save(h2c, pos, end, self);
    }

    // The block ends inside a string. With END_HEADERS set no further frame can complete it.
    if (h2c->state.flags & HLV_HTTP_V2_END_HEADERS_FLAG) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent header field with incorrect length");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    return hlv_http_v2_handle_continuation(h2c, pos, end, self);
}


static u_char *
hlv_http_v2_state_field_huff(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    return hlv_http_v2_field_piece(h2c, pos, end, 0,
                                   hlv_http_v2_state_field_huff);
}


static u_char *
hlv_http_v2_state_field_raw(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    return hlv_http_v2_field_piece(h2c, pos, end, 1,
                                   hlv_http_v2_state_field_raw);
}


static u_char *
hlv_http_v2_state_field_skip(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    return hlv_http_v2_field_piece(h2c, pos, end, 2,
                                   hlv_http_v2_state_field_skip);
}


/* whether a field name is one of the names, in any case */
template <size_t N>
static hlv_uint_t
hlv_http_v2_name_in(hlv_str_t *name, const hlv_str_t (&names)[N])
{
    for (const hlv_str_t &n : names) {
        if (name->len == n.len
            && hlv_strncasecmp(name->data, n.data, n.len) == 0)
        {
            return 1;
        }
    }

    return 0;
}


/* credentials are not for the log: only their length is shown */
static hlv_uint_t
hlv_http_v2_secret_header(hlv_str_t *name)
{
    static const hlv_str_t  secrets[] = {
        hlv_string("authorization"),
        hlv_string("proxy-authorization"),
        hlv_string("cookie")
    };

    return hlv_http_v2_name_in(name, secrets);
}


// Runs after each string and after an indexed field. After a name it returns to read the value;
// with both present it charges the budget, updates the table and, if there is a stream, adds the
// field to the request. A fault in a field costs the stream, while the block is still read to its
// end.
static u_char *
hlv_http_v2_state_process_header(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                      len;
    hlv_int_t                   rc;
    hlv_table_elt_t            *h;
    hlv_connection_t           *fc;
    hlv_http_header_t          *hh;
    hlv_http_request_t         *r;
    hlv_http_v2_header_t       *header;
    hlv_http_core_srv_conf_t   *cscf;
    hlv_http_core_main_conf_t  *cmcf;

    static hlv_str_t cookie = hlv_string("cookie");

    header = &h2c->state.header;

    if (h2c->state.parse_name) {
        h2c->state.parse_name = 0;

        header->name.len = h2c->state.field_end - h2c->state.field_start;
        header->name.data = h2c->state.field_start;

        // A name that was passed over has length zero too, but a null pointer, and is no error.
        if (header->name.len == 0 && header->name.data) {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent zero header name length");

            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_PROTOCOL_ERROR);
        }

        return hlv_http_v2_state_field_len(h2c, pos, end);
    }

    if (h2c->state.parse_value) {
        h2c->state.parse_value = 0;

        header->value.len = h2c->state.field_end - h2c->state.field_start;
        header->value.data = h2c->state.field_start;
    }

    len = header->name.len + header->value.len;

    if (len > h2c->state.header_limit) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent too large header");

        return hlv_http_v2_connection_error(h2c,
                                            HLV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    h2c->state.header_limit -= len;

    // Done before the stream is looked at, because the client has added the field to its own table
    // whatever becomes of the request, and later indexes count on it.
    if (h2c->state.index) {
        if (hlv_http_v2_add_header(h2c, header) != HLV_OK) {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }

        h2c->state.index = 0;
    }

    // The fields of a refused stream, of trailers or after an error end here.
    if (h2c->state.stream == NULL) {
        return hlv_http_v2_state_header_complete(h2c, pos, end);
    }

    r = h2c->state.stream->request;
    fc = r->connection;

    rc = hlv_http_v2_validate_header(r, header);

    if (rc != HLV_OK) {

        /* an invalid name, or a value with CR, LF or NUL */
        if (hlv_http_v2_terminate_stream(h2c, h2c->state.stream,
                                         HLV_HTTP_V2_PROTOCOL_ERROR)
            == HLV_ERROR)
        {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }

        goto error;
    }

    if (header->name.data[0] == ':') {
        rc = hlv_http_v2_pseudo_header(r, header);

        if (rc == HLV_OK) {
            return hlv_http_v2_state_header_complete(h2c, pos, end);
        }

        // The request has been finalised already, so it must not be touched again. HLV_DECLINED,
        // tested below, leaves the answer to this function.
        if (rc == HLV_ABORT) {
            goto error;
        }

        if (rc == HLV_DECLINED) {
            hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
            goto error;
        }

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    // The name has odd characters but breaks no rule of the protocol. By configuration the field
    // is left out with a log line or kept as it is.
    if (r->invalid_header) {
        cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                r, hlv_http_core_module);

        if (cscf->ignore_invalid_headers) {
            hlv_log_error(HLV_LOG_INFO, fc->log, 0,
                          "client sent invalid header: \"%V\"", &header->name);

            return hlv_http_v2_state_header_complete(h2c, pos, end);
        }
    }

    // Cookie fields may come in several pieces and are collected, to be joined when the block is
    // complete.
    if (header->name.len == cookie.len
        && hlv_memcmp(header->name.data, cookie.data, cookie.len) == 0)
    {
        if (hlv_http_v2_cookie(r, header) != HLV_OK) {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }

        return hlv_http_v2_state_header_complete(h2c, pos, end);
    }

    h = (hlv_table_elt_t *) hlv_list_push(&r->headers_in.headers);
    if (h == NULL) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    h->key.len = header->name.len;
    h->key.data = header->name.data;

    /* the name is lower case already: it was checked above */
    h->hash = hlv_hash_key(h->key.data, h->key.len);

    h->value.len = header->value.len;
    h->value.data = header->value.data;

    h->lowcase_key = h->key.data;
    h->next = NULL;

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
                r, hlv_http_core_module);

    // Headers known to the core have a handler that fills in headers_in. If it fails, the stream
    // is given up below.
    hh = (hlv_http_header_t *) hlv_hash_find(&cmcf->headers_in_hash, h->hash,
                                             h->lowcase_key, h->key.len);

    if (hh && hh->handler(r, h, hh->offset) != HLV_OK) {
        goto error;
    }

    return hlv_http_v2_state_header_complete(h2c, pos, end);

error:

    // With the pointer cleared, the rest of the block is decoded for the table and no longer
    // reaches the request, which may be gone.
    h2c->state.stream = NULL;

    return hlv_http_v2_state_header_complete(h2c, pos, end);
}


static u_char *
hlv_http_v2_state_header_complete(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    hlv_http_v2_stream_t  *stream;

    // The block has more fields. Returning to the read loop, instead of calling the decoder, keeps
    // the stack from growing with the number of fields.
    if (h2c->state.length) {
        if (end - pos > 0) {
            h2c->state.handler = hlv_http_v2_state_header_block;
            return pos;
        }

        return hlv_http_v2_state_headers_save(h2c, pos, end,
                                              hlv_http_v2_state_header_block);
    }

    // This frame's part is used up but the block goes on. When called again after the join, this
    // function finds a length and continues with the next field.
    if (!(h2c->state.flags & HLV_HTTP_V2_END_HEADERS_FLAG)) {
        return hlv_http_v2_handle_continuation(h2c, pos, end,
                                             hlv_http_v2_state_header_complete);
    }

    stream = h2c->state.stream;

    // The request starts only now that its header is complete. It may even finish and close its
    // stream within this call.
    if (stream) {
        hlv_http_v2_run_request(stream->request);
    }

    // Without a stream the pool ends with the block. If the stream was closed while its block was
    // being read, the close cleared keep_pool and left the pool to this line.
    if (!h2c->state.keep_pool) {
        hlv_destroy_pool(h2c->state.pool);
    }

    h2c->state.pool = NULL;
    h2c->state.keep_pool = 0;

    return hlv_http_v2_state_headers_end(h2c, pos, end);
}


/*
 * After a header block: one with END_STREAM for a stream still open from
 * the client held its trailers (a stream's own first block closes it for
 * input when it has END_STREAM), and it ends the body as an empty DATA
 * frame with END_STREAM would.
 */
static u_char *
hlv_http_v2_state_headers_end(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    hlv_http_v2_node_t  *node;

    if (h2c->state.flags & HLV_HTTP_V2_END_STREAM_FLAG) {
        node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

        if (node && node->stream && !node->stream->in_closed) {
            // The body reader gets a frame of length zero with END_STREAM set, which closes the
            // input and completes the body. Padding left from the HEADERS frame is skipped on that
            // way as well.
            h2c->state.stream = node->stream;
            h2c->state.length = 0;

            return hlv_http_v2_state_read_data(h2c, pos, end);
        }
    }

    if (h2c->state.padding) {
        return hlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    return hlv_http_v2_state_complete(h2c, pos, end);
}


/* HLV_OK, or HLV_DECLINED for a fault that resets the stream */
static hlv_int_t
hlv_http_v2_validate_header(hlv_http_request_t *r, hlv_http_v2_header_t *header)
{
    u_char                     ch;
    hlv_uint_t                 i;
    hlv_http_core_srv_conf_t  *cscf;

    static const hlv_str_t  te = hlv_string("te");
    static const hlv_str_t  trailers = hlv_string("trailers");

    r->invalid_header = 0;

    cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                r, hlv_http_core_module);

    // The colon that starts a pseudo-header's name is passed over; anywhere else in a name a colon
    // is a fault.
    for (i = (header->name.data[0] == ':'); i != header->name.len; i++) {
        ch = header->name.data[i];

        if ((ch >= 'a' && ch <= 'z')
            || (ch == '-')
            || (ch >= '0' && ch <= '9')
            || (ch == '_' && cscf->underscores_in_headers))
        {
            continue;
        }

        // Upper case letters are a fault in HTTP/2, as are spaces and control characters. Other
        // unexpected characters, such as a dot, only mark the header as invalid and leave the
        // decision to the configuration.
        if (ch <= 0x20 || ch == 0x7f || ch == ':'
            || (ch >= 'A' && ch <= 'Z'))
        {
            hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                          "client sent invalid header name: \"%V\"",
                          &header->name);

            return HLV_DECLINED;
        }

        r->invalid_header = 1;
    }

    for (i = 0; i != header->value.len; i++) {
        ch = header->value.data[i];

        // These characters could split one field into several if the value were ever passed on as
        // HTTP/1 text.
        if (ch == '\0' || ch == LF || ch == CR) {
            if (hlv_http_v2_secret_header(&header->name)) {
                hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                              "client sent header \"%V\" with invalid value "
                              "of length %uz", &header->name,
                              header->value.len);

            } else {
                hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                              "client sent header \"%V\" with "
                              "invalid value: \"%V\"",
                              &header->name, &header->value);
            }

            return HLV_DECLINED;
        }
    }

    /* a field of one HTTP/1 connection makes the request malformed */
    if (hlv_http_v2_connection_header(&header->name)
        || (header->name.len == te.len
            && hlv_memcmp(header->name.data, te.data, te.len) == 0
            && (header->value.len != trailers.len
                || hlv_strncasecmp(header->value.data, trailers.data,
                                   trailers.len)
                   != 0)))
    {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent connection-specific header \"%V\"",
                      &header->name);

        return HLV_DECLINED;
    }

    return HLV_OK;
}


/* header fields that belong to one HTTP/1 connection, never carried here */
hlv_uint_t
hlv_http_v2_connection_header(hlv_str_t *name)
{
    static const hlv_str_t  names[] = {
        hlv_string("connection"),
        hlv_string("keep-alive"),
        hlv_string("proxy-connection"),
        hlv_string("transfer-encoding"),
        hlv_string("upgrade")
    };

    return hlv_http_v2_name_in(name, names);
}


// Headers that can be set from a value alone, as :authority sets host. The last two fields start
// empty and are filled at first use, so later requests in the worker save the hash lookup.
hlv_http_v2_parse_header_t  hlv_http_v2_parse_headers[] = {
    { hlv_string("host"),
      offsetof(hlv_http_headers_in_t, host), 0, NULL },

    { hlv_string("accept-encoding"),
      offsetof(hlv_http_headers_in_t, accept_encoding), 0, NULL },

    { hlv_string("accept-language"),
      offsetof(hlv_http_headers_in_t, accept_language), 0, NULL },

    { hlv_string("user-agent"),
      offsetof(hlv_http_headers_in_t, user_agent), 0, NULL },
};


// The length is compared before the bytes. The name array holds the longest method, PROPPATCH with
// 9 letters, and its terminating zero.
typedef struct {
    u_char                       len;
    u_char                       name[11];
    uint32_t                     method;
} hlv_http_v2_method_t;


static const hlv_http_v2_method_t  hlv_http_v2_methods[] = {
    { 3, "GET",       HLV_HTTP_GET },
    { 4, "POST",      HLV_HTTP_POST },
    { 4, "HEAD",      HLV_HTTP_HEAD },
    { 7, "OPTIONS",   HLV_HTTP_OPTIONS },
    { 8, "PROPFIND",  HLV_HTTP_PROPFIND },
    { 3, "PUT",       HLV_HTTP_PUT },
    { 5, "MKCOL",     HLV_HTTP_MKCOL },
    { 6, "DELETE",    HLV_HTTP_DELETE },
    { 4, "COPY",      HLV_HTTP_COPY },
    { 4, "MOVE",      HLV_HTTP_MOVE },
    { 9, "PROPPATCH", HLV_HTTP_PROPPATCH },
    { 4, "LOCK",      HLV_HTTP_LOCK },
    { 6, "UNLOCK",    HLV_HTTP_UNLOCK },
    { 5, "PATCH",     HLV_HTTP_PATCH },
    { 5, "TRACE",     HLV_HTTP_TRACE },
    { 7, "CONNECT",   HLV_HTTP_CONNECT }
};


// Takes the :method value. A known method sets r->method; an unknown one is accepted by name if it
// consists of capital letters, underscores and hyphens, and r->method stays as it was.
// HLV_DECLINED leads to a 400.
static hlv_int_t
hlv_http_v2_parse_method(hlv_http_request_t *r, hlv_str_t *value)
{
    u_char  *p, ch;

    // A name already present means that the pseudo-header came twice.
    if (r->method_name.len) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :method header");
        return HLV_DECLINED;
    }

    if (value->len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent empty :method header");
        return HLV_DECLINED;
    }

    r->method_name = *value;

    for (const hlv_http_v2_method_t &m : hlv_http_v2_methods) {
        if (value->len == m.len
            && hlv_memcmp(value->data, m.name, m.len) == 0)
        {
            r->method = m.method;
            return HLV_OK;
        }
    }

    for (p = value->data; p != value->data + value->len; p++) {
        ch = *p;

        if ((ch < 'A' || ch > 'Z') && ch != '_' && ch != '-') {
            hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                          "client sent invalid method: \"%V\"", value);
            return HLV_DECLINED;
        }
    }

    return HLV_OK;
}


// Takes the :scheme value: a letter first, then letters, digits, plus, minus or dot. It is stored
// only after the whole value was checked, and a second one is refused.
static hlv_int_t
hlv_http_v2_parse_scheme(hlv_http_request_t *r, hlv_str_t *value)
{
    u_char  *p, ch;

    if (r->schema.len) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :scheme header");
        return HLV_DECLINED;
    }

    if (value->len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent empty :scheme header");
        return HLV_DECLINED;
    }

    for (p = value->data; p != value->data + value->len; p++) {
        // Setting this bit turns an upper case letter into its lower case form, so one range
        // covers both. Digits and signs are tested on the original byte.
        ch = *p | 0x20;

        if (ch >= 'a' && ch <= 'z') {
            continue;
        }

        if (p != value->data
            && ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-'
                || *p == '.'))
        {
            continue;
        }

        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid :scheme header: \"%V\"", value);
        return HLV_DECLINED;
    }

    r->schema = *value;

    return HLV_OK;
}


// Adds a header to the request from a table entry and a value, and runs the core's handler for it.
// HLV_ABORT means that the handler has finalised the request, HLV_ERROR that memory ran out or the
// core does not know the header.
hlv_int_t
hlv_http_v2_parse_header(hlv_http_request_t *r,
    hlv_http_v2_parse_header_t *header, hlv_str_t *value)
{
    hlv_table_elt_t            *h;
    hlv_http_core_main_conf_t  *cmcf;

    h = (hlv_table_elt_t *) hlv_list_push(&r->headers_in.headers);
    if (h == NULL) {
        return HLV_ERROR;
    }

    h->key.len = header->name.len;
    h->key.data = header->name.data;
    h->lowcase_key = header->name.data;

    // The first use looks the handler up and keeps it with the hash in the table entry.
    if (header->hh == NULL) {
        header->hash = hlv_hash_key(header->name.data, header->name.len);

        cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
                r, hlv_http_core_module);

        header->hh = (hlv_http_header_t *) hlv_hash_find(
                         &cmcf->headers_in_hash, header->hash,
                         h->lowcase_key, h->key.len);
        if (header->hh == NULL) {
            return HLV_ERROR;
        }
    }

    h->hash = header->hash;

    h->value.len = value->len;
    h->value.data = value->data;
    h->next = NULL;

    if (header->hh->handler(r, h, header->hh->offset) != HLV_OK) {
        /* the handler has finalised the request */
        return HLV_ABORT;
    }

    return HLV_OK;
}


// Takes the :path value, which must be present once and not empty, and has it parsed like the URI
// of a request line. The pointers refer to the decoded value, so its memory must last as long as
// the request.
hlv_int_t
hlv_http_v2_parse_path(hlv_http_request_t *r, hlv_str_t *value)
{
    if (r->unparsed_uri.len) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :path header");
        return HLV_DECLINED;
    }

    if (value->len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent empty :path header");
        return HLV_DECLINED;
    }

    r->uri_start = value->data;
    r->uri_end = value->data + value->len;

    if (hlv_http_parse_uri(r) != HLV_OK) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid :path header: \"%V\"", value);
        return HLV_DECLINED;
    }

    if (hlv_http_process_request_uri(r) != HLV_OK) {
        /* the request is finalised already */
        return HLV_ABORT;
    }

    return HLV_OK;
}


/* HLV_OK, HLV_DECLINED (answer 400), HLV_ABORT (finalised), HLV_ERROR */
static hlv_int_t
hlv_http_v2_pseudo_header(hlv_http_request_t *r, hlv_http_v2_header_t *header)
{
    hlv_str_t  name;

    name.len = header->name.len - 1;
    name.data = header->name.data + 1;

    // The length is switched on first, so that each comparison reads no further than the name
    // goes.
    switch (name.len) {
    case 4:
        if (hlv_memcmp(name.data, "path", 4) == 0) {
            return hlv_http_v2_parse_path(r, &header->value);
        }
        break;

    case 6:
        if (hlv_memcmp(name.data, "method", 6) == 0) {
            return hlv_http_v2_parse_method(r, &header->value);
        }

        if (hlv_memcmp(name.data, "scheme", 6) == 0) {
            return hlv_http_v2_parse_scheme(r, &header->value);
        }
        break;

    case 9:
        // :authority takes the way of a host header, using the first entry of the table.
        if (hlv_memcmp(name.data, "authority", 9) == 0) {
            return hlv_http_v2_parse_header(r, &hlv_http_v2_parse_headers[0],
                                            &header->value);
        }
        break;
    }

    hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                  "client sent unknown pseudo-header \":%V\"", &name);

    return HLV_DECLINED;
}


// Keeps a cookie field for later joining. Only pointer and length are stored; the characters stay
// where they were decoded.
static hlv_int_t
hlv_http_v2_cookie(hlv_http_request_t *r, hlv_http_v2_header_t *header)
{
    hlv_str_t    *val;
    hlv_array_t  *cookies;

    cookies = r->stream->cookies;

    if (cookies == NULL) {
        cookies = hlv_array_create(r->pool, 2, sizeof(hlv_str_t));
        if (cookies == NULL) {
            return HLV_ERROR;
        }

        r->stream->cookies = cookies;
    }

    val = (hlv_str_t *) hlv_array_push(cookies);
    if (val == NULL) {
        return HLV_ERROR;
    }

    *val = header->value;

    return HLV_OK;
}


/* the cookie fields, joined with "; " into one header line */
static hlv_int_t
hlv_http_v2_construct_cookie_header(hlv_http_request_t *r)
{
    u_char                     *buf, *p;
    size_t                      len;
    hlv_str_t                  *vals;
    hlv_uint_t                  i;
    hlv_array_t                *cookies;
    hlv_table_elt_t            *h;
    hlv_http_header_t          *hh;
    hlv_http_core_main_conf_t  *cmcf;

    static hlv_str_t cookie = hlv_string("cookie");

    cookies = r->stream->cookies;

    if (cookies == NULL) {
        return HLV_OK;
    }

    vals = static_cast<hlv_str_t *>(cookies->elts);

    len = 0;

    for (i = 0; i < cookies->nelts; i++) {
        // Each value is counted with a separator of two bytes and the surplus one is taken off
        // after the loop: "a=1" and "b=2" give 5 + 5 - 2 = 8, the length of "a=1; b=2".
        len += vals[i].len + 2;
    }

    len -= 2;

    buf = (u_char *) hlv_pnalloc(r->pool, len + 1);
    if (buf == NULL) {
        // The stream is closed here, so the caller must not touch the request after the error.
        hlv_http_v2_close_stream(r->stream, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    p = buf;

    for (i = 0; i < cookies->nelts; i++) {
        if (i) {
            *p++ = ';';
            *p++ = ' ';
        }

        p = hlv_cpymem(p, vals[i].data, vals[i].len);
    }

    *p = '\0';

    h = (hlv_table_elt_t *) hlv_list_push(&r->headers_in.headers);
    if (h == NULL) {
        hlv_http_v2_close_stream(r->stream, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    h->hash = hlv_hash_key(cookie.data, cookie.len);

    h->key = cookie;
    h->lowcase_key = cookie.data;
    h->value.len = len;
    h->value.data = buf;
    h->next = NULL;

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
                r, hlv_http_core_module);

    hh = (hlv_http_header_t *) hlv_hash_find(&cmcf->headers_in_hash, h->hash,
                                             h->lowcase_key, h->key.len);

    if (hh == NULL) {
        hlv_http_v2_close_stream(r->stream, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    // The joined line goes through the core's handler like a cookie header that came in one piece.
    if (hh->handler(r, h, hh->offset) != HLV_OK) {
        /* finalised by the handler */
        return HLV_ABORT;
    }

    return HLV_OK;
}


// Checks that :method, :scheme and :path were all present and writes a request line as HTTP/1
// would have had it, for code that expects one. On failure the request is already answered or
// closed.
static hlv_int_t
hlv_http_v2_construct_request_line(hlv_http_request_t *r)
{
    u_char  *p;

    static const u_char ending[] = " HTTP/2.0";

    if (r->method_name.len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent no :method header");

    } else if (r->schema.len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent no :scheme header");

    } else if (r->unparsed_uri.len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent no :path header");

    } else {
        // GET and /a give 3 + 1 + 2 + 9 = 15 bytes, "GET /a HTTP/2.0". The allocation has one byte
        // more, which the copy of the ending with its terminating zero fills.
        r->request_line.len = r->method_name.len + 1 + r->unparsed_uri.len
                              + sizeof(ending) - 1;

        p = (u_char *) hlv_pnalloc(r->pool, r->request_line.len + 1);
        if (p == NULL) {
            hlv_http_v2_close_stream(r->stream,
                                     HLV_HTTP_INTERNAL_SERVER_ERROR);
            return HLV_ERROR;
        }

        r->request_line.data = p;

        p = hlv_cpymem(p, r->method_name.data, r->method_name.len);
        *p++ = ' ';
        p = hlv_cpymem(p, r->unparsed_uri.data, r->unparsed_uri.len);
        p = hlv_cpymem(p, ending, sizeof(ending));

        return HLV_OK;
    }

    hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);

    return HLV_ERROR;
}


/* a pushed request starts from its posted write event */
void
hlv_http_v2_run_request_handler(hlv_event_t *ev)
{
    hlv_connection_t    *fc;
    hlv_http_request_t  *r;

    fc = static_cast<hlv_connection_t *>(ev->data);
    r = static_cast<hlv_http_request_t *>(fc->data);

    hlv_http_v2_run_request(r);
}


// Starts a request whose header is complete: builds the request line and the cookie header, lets
// the core check the header, settles what kind of body follows, and runs it. The helpers finish
// the request themselves when they fail.
static void
hlv_http_v2_run_request(hlv_http_request_t *r)
{
    hlv_connection_t          *fc;
    hlv_http_v2_connection_t  *h2c;

    // Taken at the start because the request may be freed by any step below, while the fake
    // connection stays usable for the posted requests at the end.
    fc = r->connection;

    if (hlv_http_v2_construct_request_line(r) != HLV_OK) {
        goto failed;
    }

    if (hlv_http_v2_construct_cookie_header(r) != HLV_OK) {
        goto failed;
    }

    r->http_state = HLV_HTTP_PROCESS_REQUEST_STATE;

    if (hlv_http_process_request_header(r) != HLV_OK) {
        goto failed;
    }

    // A length was declared, but the HEADERS frame closed the stream, so the body can never come.
    if (r->headers_in.content_length_n > 0 && r->stream->in_closed) {
        hlv_log_error(HLV_LOG_INFO, fc->log, 0,
                      "client prematurely closed stream");

        r->stream->skip_data = 1;

        hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
        goto failed;
    }

    // No length is declared and the stream is still open. The request is marked as chunked, which
    // makes the DATA handler accept a body and the length be taken from what arrives.
    if (r->headers_in.content_length_n == -1 && !r->stream->in_closed) {
        r->headers_in.chunked = 1;
    }

    h2c = r->stream->connection;

    // A header block that led to a request counts as payload in the flood test.
    h2c->payload_bytes += r->request_length;

    hlv_http_process_request(r);

failed:

    hlv_http_run_posted_requests(fc);
}


// Moves a stream in the dependency tree, whether it is open, closed or not yet started. For an id
// without a node one is made, so that the priority is remembered until the stream begins.
static u_char *
hlv_http_v2_state_priority(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    hlv_uint_t           depend, dependency, excl, weight;
    hlv_http_v2_node_t  *node;

    if (h2c->state.length != HLV_HTTP_V2_PRIORITY_SIZE) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame with incorrect length %uz",
                      h2c->state.length);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    // The budget was set at connection start and grows with each stream. Reordering the tree costs
    // work, so a client that sends little else is cut off.
    if (--h2c->priority_limit == 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent too many PRIORITY frames");

        return hlv_http_v2_connection_error(h2c,
                                            HLV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    if (end - pos < HLV_HTTP_V2_PRIORITY_SIZE) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_priority);
    }

    dependency = hlv_http_v2_parse_uint32(pos);

    depend = dependency & 0x7fffffff;
    excl = dependency >> 31;
    weight = pos[4] + 1;

    pos += HLV_HTTP_V2_PRIORITY_SIZE;

    if (h2c->state.sid == 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame with incorrect identifier");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (depend == h2c->state.sid) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame for stream %ui "
                      "with incorrect dependency", h2c->state.sid);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 1);
    if (node == NULL) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    node->weight = weight;

    // Must come before the dependency is set: a null parent still shows here that the node is new,
    // and setting the dependency gives it one.
    if (node->stream == NULL) {
        hlv_http_v2_node_used_closed(h2c, node);
    }

    hlv_http_v2_set_dependency(h2c, node, depend, excl);

    return hlv_http_v2_state_complete(h2c, pos, end);
}


// The client gives up a stream. Both directions are marked closed, so that the close sends no
// reset in return, and the request is told through an error on its fake connection.
static u_char *
hlv_http_v2_state_rst_stream(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    hlv_uint_t             status;
    hlv_event_t           *ev;
    hlv_connection_t      *fc;
    hlv_http_v2_node_t    *node;
    hlv_http_v2_stream_t  *stream;

    if (h2c->state.length != HLV_HTTP_V2_RST_STREAM_SIZE) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent RST_STREAM frame with incorrect length %uz",
                      h2c->state.length);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < HLV_HTTP_V2_RST_STREAM_SIZE) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_rst_stream);
    }

    status = hlv_http_v2_parse_uint32(pos);

    pos += HLV_HTTP_V2_RST_STREAM_SIZE;

    if (h2c->state.sid == 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent RST_STREAM frame with incorrect identifier");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

    // A reset for a stream that has finished or was never served is normal, as the two sides'
    // frames may cross.
    if (node == NULL || node->stream == NULL) {
        return hlv_http_v2_state_complete(h2c, pos, end);
    }

    stream = node->stream;

    stream->in_closed = 1;
    stream->out_closed = 1;

    fc = stream->request->connection;
    fc->error = 1;

    switch (status) {

    case HLV_HTTP_V2_REFUSED_STREAM:
        hlv_log_error(HLV_LOG_INFO, fc->log, 0,
                      "client refused stream %ui", h2c->state.sid);
        break;

    case HLV_HTTP_V2_CANCEL:
        hlv_log_error(HLV_LOG_INFO, fc->log, 0,
                      "client canceled stream %ui", h2c->state.sid);
        break;

    case HLV_HTTP_V2_INTERNAL_ERROR:
        hlv_log_error(HLV_LOG_INFO, fc->log, 0,
                      "client terminated stream %ui due to internal error",
                      h2c->state.sid);
        break;

    default:
        hlv_log_error(HLV_LOG_INFO, fc->log, 0,
                      "client terminated stream %ui with status %ui",
                      h2c->state.sid, status);
        break;
    }

    // The request may end and the stream be freed in this call, so nothing of it is used
    // afterwards.
    ev = fc->read;
    ev->handler(ev);

    return hlv_http_v2_state_complete(h2c, pos, end);
}


// Checks a SETTINGS frame, which concerns the whole connection and so must have stream id 0. An
// acknowledgement only sets settings_ack, which state_headers consults before it accepts a stream
// with data; anything else goes on to the parameters.
static u_char *
hlv_http_v2_state_settings(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    if (h2c->state.sid) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent SETTINGS frame with incorrect identifier");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.flags == HLV_HTTP_V2_ACK_FLAG) {

        if (h2c->state.length != 0) {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent SETTINGS frame with the ACK flag "
                          "and nonzero length");

            return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
        }

        h2c->settings_ack = 1;

        return hlv_http_v2_state_complete(h2c, pos, end);
    }

    if (h2c->state.length % HLV_HTTP_V2_SETTINGS_PARAM_SIZE) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent SETTINGS frame with incorrect length %uz",
                      h2c->state.length);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    /*
     * A SETTINGS frame has no padding: the field holds the initial window
     * it asks for until its last parameter, across reads.
     */
    h2c->state.padding = h2c->init_window;

    return hlv_http_v2_state_settings_params(h2c, pos, end);
}


// Applies the parameters one by one, surviving the end of a read between any two of them. The new
// initial window is held back until all are read, then the frame is acknowledged and the open
// streams are adjusted.
static u_char *
hlv_http_v2_state_settings_params(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    hlv_uint_t               id, value;
    hlv_http_v2_srv_conf_t  *h2scf;

    h2scf = hlv_http_v2_h2scf(h2c);

    while (h2c->state.length) {
        if (end - pos < HLV_HTTP_V2_SETTINGS_PARAM_SIZE) {
            return hlv_http_v2_state_save(h2c, pos, end,
                                          hlv_http_v2_state_settings_params);
        }

        // Lowered before the parameter is used, so that after a save the loop goes on with exactly
        // the bytes that are left.
        h2c->state.length -= HLV_HTTP_V2_SETTINGS_PARAM_SIZE;

        id = hlv_http_v2_parse_uint16(pos);
        value = hlv_http_v2_parse_uint32(pos + 2);

        pos += HLV_HTTP_V2_SETTINGS_PARAM_SIZE;

        switch (id) {

        case HLV_HTTP_V2_INIT_WINDOW_SIZE_SETTING:

            if (value > HLV_HTTP_V2_MAX_WINDOW) {
                hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                              "client sent SETTINGS frame with incorrect "
                              "INITIAL_WINDOW_SIZE value %ui", value);

                return hlv_http_v2_connection_error(h2c,
                                                 HLV_HTTP_V2_FLOW_CTRL_ERROR);
            }

            h2c->state.padding = value;
            break;

        case HLV_HTTP_V2_MAX_FRAME_SIZE_SETTING:

            if (value > HLV_HTTP_V2_MAX_FRAME_SIZE
                || value < HLV_HTTP_V2_DEFAULT_FRAME_SIZE)
            {
                hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                              "client sent SETTINGS frame with incorrect "
                              "MAX_FRAME_SIZE value %ui", value);

                return hlv_http_v2_connection_error(h2c,
                                                  HLV_HTTP_V2_PROTOCOL_ERROR);
            }

            h2c->frame_size = value;
            break;

        case HLV_HTTP_V2_ENABLE_PUSH_SETTING:

            if (value > 1) {
                hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                              "client sent SETTINGS frame with incorrect "
                              "ENABLE_PUSH value %ui", value);

                return hlv_http_v2_connection_error(h2c,
                                                  HLV_HTTP_V2_PROTOCOL_ERROR);
            }

            h2c->push_disabled = !value;
            break;

        case HLV_HTTP_V2_MAX_STREAMS_SETTING:
            // The client can lower the number of concurrent pushes but not raise it above the
            // configured one.
            h2c->concurrent_pushes = hlv_min(value, h2scf->concurrent_pushes);
            break;

        case HLV_HTTP_V2_HEADER_TABLE_SIZE_SETTING:
            // The value itself is not kept here; only the fact that the client sent one is noted.
            h2c->table_update = 1;
            break;

        default:
            break;
        }
    }

    // Queued before any stream is woken, so that DATA released by a larger window follows the
    // acknowledgement.
    if (hlv_http_v2_send_settings_ack(h2c) != HLV_OK) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    // Open streams get the difference and not the new value, since part of their window is used.
    // Going from 65535 to 1000 gives -64535, which leaves a stream with 500 bytes to send at
    // -64035.
    if (h2c->state.padding != h2c->init_window) {
        ssize_t  delta = (ssize_t) h2c->state.padding
                         - (ssize_t) h2c->init_window;

        h2c->init_window = h2c->state.padding;

        if (hlv_http_v2_adjust_windows(h2c, delta) != HLV_OK) {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }
    }

    h2c->state.padding = 0;

    return hlv_http_v2_state_complete(h2c, pos, end);
}


// Shifts the send window of the open streams by delta, which may be negative and may leave a
// window below zero. Such a stream sends nothing until updates have lifted it above zero again.
static hlv_int_t
hlv_http_v2_adjust_windows(hlv_http_v2_connection_t *h2c, ssize_t delta)
{
    hlv_uint_t             i, size;
    hlv_http_v2_node_t    *node;
    hlv_http_v2_stream_t  *stream;

    size = hlv_http_v2_h2scf(h2c)->streams_index_mask + 1;

    for (i = 0; i < size; i++) {

        for (node = h2c->streams_index[i]; node; node = node->index) {
            stream = node->stream;

            if (stream == NULL) {
                continue;
            }

            // The sum would exceed the largest window. The comparison subtracts instead of adding,
            // so that it cannot overflow, and the stream is reset while the others go on.
            if (delta > 0
                && stream->send_window
                   > (ssize_t) (HLV_HTTP_V2_MAX_WINDOW - delta))
            {
                if (hlv_http_v2_terminate_stream(h2c, stream,
                                                 HLV_HTTP_V2_FLOW_CTRL_ERROR)
                    == HLV_ERROR)
                {
                    return HLV_ERROR;
                }

                continue;
            }

            stream->send_window += delta;

            // Only a stream that stopped for lack of window is woken, and only if it has some now.
            // The mark is cleared before the wake, as the handler may use the window up and set it
            // again.
            if (stream->send_window > 0 && stream->exhausted) {
                stream->exhausted = 0;
                hlv_http_v2_wake_stream(stream);
            }
        }
    }

    return HLV_OK;
}


/* a frame a client must not send */
static u_char *
hlv_http_v2_protocol_error(hlv_http_v2_connection_t *h2c, const char *text)
{
    hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0, "%s", text);

    return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
}


static u_char *
hlv_http_v2_state_push_promise(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    (void) pos;
    (void) end;

    return hlv_http_v2_protocol_error(h2c, "client sent PUSH_PROMISE frame");
}


// Answers a PING with its own 8 bytes. An acknowledgement is of interest only when it belongs to
// the drain, in which case it sends the final GOAWAY.
static u_char *
hlv_http_v2_state_ping(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    if (h2c->state.length != HLV_HTTP_V2_PING_SIZE) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PING frame with incorrect length %uz",
                      h2c->state.length);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < HLV_HTTP_V2_PING_SIZE) {
        return hlv_http_v2_state_save(h2c, pos, end, hlv_http_v2_state_ping);
    }

    if (h2c->state.sid) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PING frame with incorrect identifier");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.flags & HLV_HTTP_V2_ACK_FLAG) {

        /* the client has seen the shutdown's first GOAWAY: each stream it
         * started before has arrived */

        if (h2c->draining && !h2c->goaway
            && hlv_memcmp(pos, HLV_HTTP_V2_DRAIN_PING, HLV_HTTP_V2_PING_SIZE)
               == 0)
        {
            if (h2c->drain.timer_set) {
                hlv_del_timer(&h2c->drain);
            }

            // From here state_headers passes over new streams, and the id in the GOAWAY covers all
            // that were accepted before.
            h2c->goaway = 1;

            if (hlv_http_v2_send_goaway(h2c, HLV_HTTP_V2_NO_ERROR)
                != HLV_OK)
            {
                return hlv_http_v2_connection_error(h2c,
                                                  HLV_HTTP_V2_INTERNAL_ERROR);
            }
        }

        return hlv_http_v2_state_skip(h2c, pos, end);
    }

    // The payload is copied into the frame at once, so the read buffer may be used again before
    // the acknowledgement is sent.
    if (hlv_http_v2_send_ping_ack(h2c, pos) != HLV_OK) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    return hlv_http_v2_state_complete(h2c, pos + HLV_HTTP_V2_PING_SIZE, end);
}


static u_char *
hlv_http_v2_state_goaway(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    // The fixed part is 8 bytes and may be followed by debug data of any length, which is skipped
    // with the rest.
    if (h2c->state.length < HLV_HTTP_V2_GOAWAY_SIZE) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent GOAWAY frame with incorrect length %uz",
                      h2c->state.length);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < HLV_HTTP_V2_GOAWAY_SIZE) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_goaway);
    }

    if (h2c->state.sid) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent GOAWAY frame with incorrect identifier");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    /* nothing changes: the connection ends when the client closes it */
    return hlv_http_v2_state_skip(h2c, pos, end);
}


// Raises the send window of a stream, or of the connection when the id is 0, and wakes what was
// waiting for it. An excess on a stream resets that stream; an excess on the connection ends it.
static u_char *
hlv_http_v2_state_window_update(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                 window;
    hlv_queue_t           *q;
    hlv_http_v2_node_t    *node;
    hlv_http_v2_stream_t  *stream;

    if (h2c->state.length != HLV_HTTP_V2_WINDOW_UPDATE_SIZE) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent WINDOW_UPDATE frame "
                      "with incorrect length %uz", h2c->state.length);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < HLV_HTTP_V2_WINDOW_UPDATE_SIZE) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_window_update);
    }

    // The top bit is reserved and ignored, so the increment has 31 bits.
    window = hlv_http_v2_parse_uint32(pos) & 0x7fffffff;

    pos += HLV_HTTP_V2_WINDOW_UPDATE_SIZE;

    if (window == 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent WINDOW_UPDATE frame "
                      "with incorrect window increment 0");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.sid) {
        node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

        // An update for a stream that has just finished is normal and changes nothing.
        if (node == NULL || node->stream == NULL) {
            return hlv_http_v2_state_complete(h2c, pos, end);
        }

        stream = node->stream;

        // Subtracting from the largest window avoids an overflow. A negative send window leaves
        // more room than the largest window alone, which a shrunken initial window makes possible.
        if (window > (size_t) (HLV_HTTP_V2_MAX_WINDOW - stream->send_window)) {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client violated flow control for stream %ui: "
                          "received WINDOW_UPDATE frame "
                          "with window increment %uz "
                          "not allowed for window %z",
                          node->id, window, stream->send_window);

            if (hlv_http_v2_terminate_stream(h2c, stream,
                                             HLV_HTTP_V2_FLOW_CTRL_ERROR)
                == HLV_ERROR)
            {
                return hlv_http_v2_connection_error(h2c,
                                                  HLV_HTTP_V2_INTERNAL_ERROR);
            }

            return hlv_http_v2_state_complete(h2c, pos, end);
        }

        stream->send_window += window;

        if (stream->exhausted) {
            stream->exhausted = 0;
            hlv_http_v2_wake_stream(stream);
        }

        return hlv_http_v2_state_complete(h2c, pos, end);
    }

    if (window > HLV_HTTP_V2_MAX_WINDOW - h2c->send_window) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client violated connection flow control: "
                      "received WINDOW_UPDATE frame "
                      "with window increment %uz "
                      "not allowed for window %uz",
                      window, h2c->send_window);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_FLOW_CTRL_ERROR);
    }

    h2c->send_window += window;

    // Streams held up by the connection's window are woken from the head of the queue. Each may
    // send and use up the new window, so the loop stops at zero and the rest keep their places for
    // the next update.
    while (!hlv_queue_empty(&h2c->waiting)) {
        q = hlv_queue_head(&h2c->waiting);

        hlv_queue_remove(q);

        stream = hlv_queue_data(q, hlv_http_v2_stream_t, queue);

        // The stream has left the queue and must be marked so before it runs, because its handler
        // may put it there again.
        stream->waiting = 0;

        hlv_http_v2_wake_stream(stream);

        if (h2c->send_window == 0) {
            break;
        }
    }

    return hlv_http_v2_state_complete(h2c, pos, end);
}


// CONTINUATION frames are consumed inside the header block states, so one that reaches the
// dispatch table belongs to no block.
static u_char *
hlv_http_v2_state_continuation(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    (void) pos;
    (void) end;

    return hlv_http_v2_protocol_error(h2c,
                                      "client sent unexpected CONTINUATION frame");
}


// Ends a frame: the next bytes are a new head and belong to no stream yet. The position is
// returned to the read loop, which calls the head's handler if bytes are left.
static u_char *
hlv_http_v2_state_complete(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    // A position past the end would mean that a handler took bytes that were never read, and the
    // read loop would not stop at end.
    if (pos > end) {
        hlv_log_error(HLV_LOG_ALERT, h2c->connection->log, 0,
                      "receive buffer overrun");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.stream = NULL;
    h2c->state.handler = hlv_http_v2_state_head;

    return pos;
}


// Turns the padding into ordinary length, so that the rest of the payload and the padding are
// passed over as one run.
static u_char *
hlv_http_v2_state_skip_padded(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    h2c->state.length += h2c->state.padding;
    h2c->state.padding = 0;

    return hlv_http_v2_state_skip(h2c, pos, end);
}


// Passes over the rest of a frame, however many reads it takes. The remaining length is kept in
// the state and no bytes are stored.
static u_char *
hlv_http_v2_state_skip(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t  size;

    size = end - pos;

    if (size < h2c->state.length) {
        h2c->state.length -= size;
        return hlv_http_v2_state_save(h2c, end, end, hlv_http_v2_state_skip);
    }

    return hlv_http_v2_state_complete(h2c, pos + h2c->state.length, end);
}


// Keeps what a handler could not use yet and names the handler to call with more. It returns end,
// which makes the read loop stop and read again. The incomplete mark also keeps an idle connection
// from dropping its pool in the middle of a frame.
static u_char *
hlv_http_v2_state_save(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, hlv_http_v2_handler_pt handler)
{
    size_t  size;

    size = end - pos;

    // The handlers save only short pieces, such as a frame head, a fixed payload or the start of
    // an integer. More than the buffer holds is an internal error.
    if (size > HLV_HTTP_V2_STATE_BUFFER_SIZE) {
        hlv_log_error(HLV_LOG_ALERT, h2c->connection->log, 0,
                      "state buffer overflow: %uz bytes required", size);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    hlv_memcpy(h2c->state.buffer, pos, size);

    h2c->state.buffer_used = size;
    h2c->state.handler = handler;
    h2c->state.incomplete = 1;

    return end;
}


// Finalizes the connection and gives state handlers the null result that stops the read loop. They
// must return it straight away, as h2c may no longer exist.
static u_char *
hlv_http_v2_connection_error(hlv_http_v2_connection_t *h2c, hlv_uint_t err)
{
    hlv_http_v2_finalize_connection(h2c, err);

    return NULL;
}
