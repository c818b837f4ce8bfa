/*
 * Parses the bytes of an HTTP/2 connection as a chain of states, which take the unread range from
 * pos to end and return the new position, or NULL once the connection is finalised. An optional
 * PROXY protocol header and the two preface pieces come first. Then the head of a frame picks its
 * state from a table, and the end of the frame makes the head state current again. A state that
 * runs out of input stores its unread bytes and the state to resume in h2c->state, which also
 * carries the frame's length, padding, flags and stream from one read to the next.
 */
#include <hlv_http_v2.h>
#include <hlv_http_v2_server.h>

/*
 * The frame reader: the client preface, frame heads, DATA frames, and
 * the states that skip, save and fail.
 */


/* the client connection preface */
#define HLV_HTTP_V2_PREFACE_START  "PRI * HTTP/2.0\r\n"
// The first piece has 16 bytes and this one 8, which makes the 24-byte preface. An incomplete
// piece is at most 15 bytes long, so it fits the small buffer that carries bytes over between
// reads.
#define HLV_HTTP_V2_PREFACE_END    "\r\nSM\r\n\r\n"

/* a receive window below a quarter of the largest is refilled */
#define HLV_HTTP_V2_REFILL_BELOW        (HLV_HTTP_V2_MAX_WINDOW / 4)


static u_char *hlv_http_v2_state_preface_end(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_head(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_data(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
static u_char *hlv_http_v2_state_continuation(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);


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

// The table index is the frame type on the wire, from 0 for DATA to 9 for CONTINUATION, so the
// order of the entries is fixed and this count is the first unknown type.
#define HLV_HTTP_V2_FRAME_STATES                                              \
    (sizeof(hlv_http_v2_frame_states) / sizeof(hlv_http_v2_frame_states[0]))


/* the frame reader */

/* one of the two pieces of the client preface, then the next state */
static u_char *
hlv_http_v2_preface_piece(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, const char *text, size_t len, hlv_http_v2_handler_pt self,
    hlv_http_v2_handler_pt next)
{
    // The piece is compared whole, so a short one is kept and self starts over with it when more
    // has arrived. On a match, next is called at once, because frames may follow in the same read.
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


// This state does not save and resume as the others do: a cut-off header that yields NULL ends the
// connection just as a malformed one does.
u_char *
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


u_char *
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


static u_char *
hlv_http_v2_state_head(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    hlv_uint_t  type;

    if (end - pos < HLV_HTTP_V2_FRAME_HEADER_SIZE) {
        return hlv_http_v2_state_save(h2c, pos, end, hlv_http_v2_state_head);
    }

    // The head is 3 bytes of length, then type, flags and a 4-byte stream id. The values are
    // copied out because a later read may continue the payload when these bytes are gone. Padding
    // must be reset, as hlv_http_v2_state_skip_padded() would otherwise add the value of an
    // earlier frame.
    h2c->state.length = hlv_http_v2_parse_length(pos);
    h2c->state.padding = 0;
    type = pos[3];
    h2c->state.flags = pos[4];
    h2c->state.sid = hlv_http_v2_parse_sid(pos + 5);

    pos += HLV_HTTP_V2_FRAME_HEADER_SIZE;

    // HTTP/2 requires unknown frame types to be ignored, so the payload is skipped by its length.
    // The test also keeps the table index below in range.
    if (type >= HLV_HTTP_V2_FRAME_STATES) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent frame with unknown type %ui", type);
        return hlv_http_v2_state_skip(h2c, pos, end);
    }

    return hlv_http_v2_frame_states[type](h2c, pos, end);
}


static u_char *
hlv_http_v2_state_data(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                 size;
    hlv_http_v2_node_t    *node;
    hlv_http_v2_stream_t  *stream;

    // size stays the full frame length for flow control, which charges the padding and its length
    // byte too, while state.length is cut down to the data alone.
    size = h2c->state.length;

    if (h2c->state.flags & HLV_HTTP_V2_PADDED_FLAG) {

        if (h2c->state.length == 0) {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded DATA frame "
                          "with incorrect length: 0");

            return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
        }

        // Nothing has been changed so far, so this state can run again from its top once the pad
        // length byte arrives.
        if (end - pos == 0) {
            return hlv_http_v2_state_save(h2c, pos, end,
                                          hlv_http_v2_state_data);
        }

        h2c->state.padding = *pos++;

        // The pad length byte is part of the frame length: with length 10 the largest padding is
        // 9, which leaves no data. Without this test the subtraction below would wrap.
        if (h2c->state.padding >= size) {
            hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent padded DATA frame "
                          "with incorrect length: %uz, padding: %uz",
                          size, h2c->state.padding);

            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_PROTOCOL_ERROR);
        }

        // With length 10 and padding 3 this leaves 10 - 1 - 3 = 6 bytes of data.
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

    // Charged before the stream is looked up, because the client has counted these bytes as sent
    // even if the stream is gone. Otherwise the two sides would disagree about the window.
    h2c->recv_window -= size;

    // The update grants just what is missing, which brings the window back to the maximum and not
    // past it. Waiting for the low mark avoids an update for every frame.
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

    // The client may have sent this frame before it learned that the stream was closed, so it is
    // skipped and not treated as an error.
    if (node == NULL || node->stream == NULL) {
        return hlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    stream = node->stream;

    // This fault ends one stream, not the connection. The payload must still be skipped, so that
    // the reader finds the next frame head.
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

    // An earlier END_STREAM flag has set in_closed, after which the client may send no more data
    // on this stream.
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
u_char *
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

    // Tested on every entry, because a frame may take several reads and the stream can stop
    // wanting data between them.
    if (stream == NULL || stream->skip_data) {
        return hlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    r = stream->request;
    fc = r->connection;

    // The second condition stands for a request without a body: it has no content length and is
    // not marked chunked.
    if ((r->reading_body && !r->request_body_no_buffering)
        || (r->headers_in.content_length_n < 0 && !r->headers_in.chunked))
    {
        return hlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    size = end - pos;

    // END_STREAM takes effect with the frame's last data byte. With 100 bytes left and 60 at hand,
    // size is 60 and in_closed is untouched; when the other 40 arrive, it is set from the flags.
    if (size >= h2c->state.length) {
        size = h2c->state.length;
        stream->in_closed = h2c->state.flags & HLV_HTTP_V2_END_STREAM_FLAG;
    }

    h2c->payload_bytes += size;

    if (r->request_body) {
        /* the request may be finished, and the stream gone, after this */
        rc = hlv_http_v2_process_request_body(r, pos, size,
                                              stream->in_closed, 0);

        // HLV_AGAIN means that more of the body is expected and is no failure. skip_data is set
        // before finalising so that later data for this stream is dropped.
        if (rc != HLV_OK && rc != HLV_AGAIN) {
            stream->skip_data = 1;
            hlv_http_finalize_request(r, rc);
        }

        hlv_http_run_posted_requests(fc);

    } else if (size) {
        buf = stream->preread;

        if (buf == NULL) {
            h2scf = hlv_http_get_module_srv_conf<hlv_http_v2_srv_conf_t>(
                        r, hlv_http_v2_module);

            buf = hlv_create_temp_buf(r->pool, h2scf->preread_size);
            if (buf == NULL) {
                return hlv_http_v2_connection_error(h2c,
                                                  HLV_HTTP_V2_INTERNAL_ERROR);
            }

            stream->preread = buf;
        }

        // The buffer has a fixed size and does not grow; data beyond it ends the whole connection,
        // not just the stream.
        if (size > (size_t) (buf->end - buf->last)) {
            hlv_log_error(HLV_LOG_ALERT, h2c->connection->log, 0,
                          "http2 preread buffer overflow");

            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }

        buf->last = hlv_cpymem(buf->last, pos, size);
    }

    // From here on just h2c and local values are used, since the request and its stream may no
    // longer exist.
    pos += size;
    h2c->state.length -= size;

    // All input has been used when data is still owed, so pos equals end and no bytes are copied,
    // just the state to resume.
    if (h2c->state.length) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_read_data);
    }

    return hlv_http_v2_state_skip_padded(h2c, pos, end);
}


static u_char *
hlv_http_v2_state_continuation(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    (void) pos;
    (void) end;

    // Reached through the type table, so this is a CONTINUATION found where a new frame was due.
    return hlv_http_v2_protocol_error(h2c,
                                      "client sent unexpected CONTINUATION frame");
}


u_char *
hlv_http_v2_state_complete(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    if (pos > end) {
        hlv_log_error(HLV_LOG_ALERT, h2c->connection->log, 0,
                      "receive buffer overrun");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    // Ends the current frame. The next head is not parsed here: the caller gets pos back and goes
    // on with the handler set here.
    h2c->state.stream = NULL;
    h2c->state.handler = hlv_http_v2_state_head;

    return pos;
}


u_char *
hlv_http_v2_state_skip_padded(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    // Unread data and padding are skipped as one run: 6 bytes of data and 3 of padding become 9.
    // Padding is zeroed so that it cannot be added twice.
    h2c->state.length += h2c->state.padding;
    h2c->state.padding = 0;

    return hlv_http_v2_state_skip(h2c, pos, end);
}


u_char *
hlv_http_v2_state_skip(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t  size;

    size = end - pos;

    // Passing end twice saves zero bytes. A payload may be far larger than the state buffer, and
    // the remaining length is all that is needed to go on.
    if (size < h2c->state.length) {
        h2c->state.length -= size;
        return hlv_http_v2_state_save(h2c, end, end, hlv_http_v2_state_skip);
    }

    return hlv_http_v2_state_complete(h2c, pos + h2c->state.length, end);
}


u_char *
hlv_http_v2_state_save(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, hlv_http_v2_handler_pt handler)
{
    size_t  size;

    size = end - pos;

    // A state may leave over no more than the buffer holds, so longer payloads have to be consumed
    // before saving.
    if (size > HLV_HTTP_V2_STATE_BUFFER_SIZE) {
        hlv_log_error(HLV_LOG_ALERT, h2c->connection->log, 0,
                      "state buffer overflow: %uz bytes required", size);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    hlv_memcpy(h2c->state.buffer, pos, size);

    h2c->state.buffer_used = size;
    h2c->state.handler = handler;
    h2c->state.incomplete = 1;

    // The unread bytes now live in the state buffer and count as consumed, hence end and not pos.
    return end;
}


u_char *
hlv_http_v2_connection_error(hlv_http_v2_connection_t *h2c, hlv_uint_t err)
{
    hlv_http_v2_finalize_connection(h2c, err);

    // Returning NULL lets a state finalise the connection and leave the chain in one statement.
    return NULL;
}
