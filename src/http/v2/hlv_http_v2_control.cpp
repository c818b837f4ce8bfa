/*
 * Builds the HTTP/2 control frames the server sends and parses the ones a client sends. Short
 * frames go through hlv_http_v2_send_control, which takes a frame from a per-connection free list;
 * once it has been written out, the frame's handler puts it back on that list. The state functions
 * share one pattern: check h2c->state, save and return if the payload is still incomplete, act on
 * it, then pass on to the complete or skip state. A bad frame ends the connection through
 * hlv_http_v2_connection_error, while a flow control overflow on one stream resets just that
 * stream through hlv_http_v2_terminate_stream.
 */
#include <hlv_http_v2.h>
#include <hlv_http_v2_server.h>

/*
 * Control frames: those the server sends (SETTINGS, PING, WINDOW_UPDATE,
 * RST_STREAM, GOAWAY) and the reader's states for those a client sends.
 */


#define HLV_HTTP_V2_FRAME_BUFFER_SIZE   24
// Must match the number of hlv_http_v2_write_setting calls in hlv_http_v2_send_settings. With
// HTTP/2's 6-byte parameters and 9-byte frame header the frame takes 18 + 9 = 27 bytes, more than
// the 24 of a reusable buffer, so SETTINGS allocates its own.
#define HLV_HTTP_V2_SETTINGS_SIZE       (3 * HLV_HTTP_V2_SETTINGS_PARAM_SIZE)
// Limits the frames created for one connection, not the frames sent: h2c->frames goes up when
// hlv_http_v2_get_frame allocates, and reuse from the free list costs nothing. A client that makes
// the server answer without reading the answers keeps frames from coming back and runs into this
// limit.
#define HLV_HTTP_V2_MAX_FRAMES          10000


static hlv_int_t hlv_http_v2_settings_frame_handler(
    hlv_http_v2_connection_t *h2c, hlv_http_v2_out_frame_t *frame);
static hlv_int_t hlv_http_v2_frame_handler(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame);
static hlv_int_t hlv_http_v2_send_ping_ack(hlv_http_v2_connection_t *h2c,
    u_char *opaque);
static hlv_int_t hlv_http_v2_send_settings_ack(hlv_http_v2_connection_t *h2c);
static u_char *hlv_http_v2_state_settings_params(
    hlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
static hlv_int_t hlv_http_v2_adjust_windows(hlv_http_v2_connection_t *h2c,
    ssize_t delta);


/* control frames */

hlv_http_v2_out_frame_t *
hlv_http_v2_get_frame(hlv_http_v2_connection_t *h2c, size_t length)
{
    hlv_buf_t                *buf;
    hlv_pool_t               *pool;
    hlv_http_v2_out_frame_t  *frame;

    // Reuse comes first. A recycled frame keeps its chain link, buffer and handler from when it
    // was created, so just the buffer position and the blocked mark are reset. NULL means either
    // no memory or too many frames, and callers turn both into HLV_ERROR.
    frame = h2c->free_frames;

    if (frame) {
        h2c->free_frames = frame->next;

        buf = frame->first->buf;
        buf->pos = buf->start;

        frame->blocked = 0;

    } else if (h2c->frames < HLV_HTTP_V2_MAX_FRAMES) {
        // h2c->pool can be unset, in which case the connection's own pool serves. The frame, link
        // and buffer come from the same pool because they are reused as one unit.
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

        // Counted after the last allocation has succeeded, so a failed attempt does not use up the
        // limit.
        h2c->frames++;

    } else {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "http2 flood detected");

        // Marks the whole connection as failed, as the caller sees the same NULL as for an
        // allocation failure.
        h2c->connection->error = 1;
        return NULL;
    }

    // The payload length without the header; the frame handler adds the header size itself when it
    // counts bytes. The buffer is left empty, so the caller writes the header and payload at
    // buf->last.
    frame->length = length;
    buf->last = buf->pos;

    return frame;
}


// Runs through frame->handler for frames made by hlv_http_v2_get_frame. Until the buffer is fully
// written it answers HLV_AGAIN and leaves the frame alone; after that the frame goes to the head
// of the free list, so the one used last is reused first.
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

    // Counts the header as well as the payload: a WINDOW_UPDATE with 4 payload bytes adds 9 + 4 =
    // 13.
    h2c->total_bytes += HLV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    return HLV_OK;
}


hlv_int_t
hlv_http_v2_send_settings(hlv_http_v2_connection_t *h2c)
{
    hlv_buf_t                *buf;
    hlv_chain_t              *cl;
    hlv_http_v2_srv_conf_t   *h2scf;
    hlv_http_v2_out_frame_t  *frame;

    // This memory does not come from hlv_pcalloc_type as in hlv_http_v2_get_frame, so stream,
    // blocked and fin are set by hand below. The frame also gets its own handler, since it must
    // not end up on the free list.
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

    // The writers return the position after what they wrote, so each call continues at buf->last.
    // The length in the header has to equal the three parameters that follow, or the client would
    // lose track of where the next frame starts.
    buf->last = hlv_http_v2_write_frame_head(buf->last,
                                             HLV_HTTP_V2_SETTINGS_SIZE,
                                             HLV_HTTP_V2_SETTINGS_FRAME,
                                             HLV_HTTP_V2_NO_FLAG, 0);

    buf->last = hlv_http_v2_write_setting(buf->last,
                                          HLV_HTTP_V2_MAX_STREAMS_SETTING,
                                          (uint32_t) h2scf->concurrent_streams);
    // The window offered for each new stream is the configured preread size, so a client can send
    // that much of a body before it needs a WINDOW_UPDATE.
    buf->last = hlv_http_v2_write_setting(buf->last,
                                          HLV_HTTP_V2_INIT_WINDOW_SIZE_SETTING,
                                          (uint32_t) h2scf->preread_size);
    buf->last = hlv_http_v2_write_setting(buf->last,
                                          HLV_HTTP_V2_MAX_FRAME_SIZE_SETTING,
                                          HLV_HTTP_V2_MAX_FRAME_SIZE);

    hlv_http_v2_queue_blocked_frame(h2c, frame);

    return HLV_OK;
}


// Completion handler for the server's own SETTINGS. It returns the chain link to the pool and does
// not put the frame on h2c->free_frames: hlv_http_v2_get_frame reuses a frame's link as it stands,
// and this one is gone.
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


// Acknowledges a client's SETTINGS with an empty frame, which is just a header with the ACK flag
// on stream 0. It fails when hlv_http_v2_get_frame has no frame to give.
static hlv_int_t
hlv_http_v2_send_settings_ack(hlv_http_v2_connection_t *h2c)
{
    hlv_buf_t                *buf;
    hlv_http_v2_out_frame_t  *frame;

    frame = hlv_http_v2_get_frame(h2c, 0);
    if (frame == NULL) {
        return HLV_ERROR;
    }

    buf = frame->first->buf;
    buf->last = hlv_http_v2_write_frame_head(buf->last, 0,
                                             HLV_HTTP_V2_SETTINGS_FRAME,
                                             HLV_HTTP_V2_ACK_FLAG, 0);

    hlv_http_v2_queue_ordered_frame(h2c, frame);

    return HLV_OK;
}


/*
 * A control frame of up to 15 payload bytes, ahead of queued DATA: the
 * bytes [wire, end) one of the frame writers made.
 */
hlv_int_t
hlv_http_v2_send_control(hlv_http_v2_connection_t *h2c, u_char *wire,
    u_char *end)
{
    hlv_buf_t                *buf;
    hlv_http_v2_out_frame_t  *frame;

    // The span holds the header too, so its size is taken off to get the payload length: a PING of
    // 17 bytes gives 8.
    frame = hlv_http_v2_get_frame(h2c,
                                  end - wire - HLV_HTTP_V2_FRAME_HEADER_SIZE);
    if (frame == NULL) {
        return HLV_ERROR;
    }

    buf = frame->first->buf;
    // The bytes are copied into the frame's own buffer, which lets the callers build them in a
    // local array that is gone once they return.
    buf->last = hlv_cpymem(buf->last, wire, end - wire);

    hlv_http_v2_queue_blocked_frame(h2c, frame);

    return HLV_OK;
}


// Sends the client's 8 opaque bytes back unchanged, as HTTP/2 requires, so that it can match the
// answer to its PING.
static hlv_int_t
hlv_http_v2_send_ping_ack(hlv_http_v2_connection_t *h2c, u_char *opaque)
{
    u_char  wire[HLV_HTTP_V2_FRAME_HEADER_SIZE + HLV_HTTP_V2_PING_SIZE], *end;

    end = hlv_http_v2_write_ping(wire, HLV_HTTP_V2_ACK_FLAG, opaque);

    return hlv_http_v2_send_control(h2c, wire, end);
}


hlv_int_t
hlv_http_v2_send_window_update(hlv_http_v2_connection_t *h2c, hlv_uint_t sid,
    size_t window)
{
    // An sid of 0 adds to the window of the whole connection, any other to the window of that
    // stream.
    u_char  wire[HLV_HTTP_V2_FRAME_HEADER_SIZE
                 + HLV_HTTP_V2_WINDOW_UPDATE_SIZE];

    return hlv_http_v2_send_control(h2c, wire,
                                    hlv_http_v2_write_window_update(wire, sid,
                                                                    window));
}


hlv_int_t
hlv_http_v2_send_rst_stream(hlv_http_v2_connection_t *h2c, hlv_uint_t sid,
    hlv_uint_t status)
{
    u_char  wire[HLV_HTTP_V2_FRAME_HEADER_SIZE + HLV_HTTP_V2_RST_STREAM_SIZE];

    return hlv_http_v2_send_control(h2c, wire,
                                    hlv_http_v2_write_rst_stream(wire, sid,
                                                                 status));
}


hlv_int_t
hlv_http_v2_send_goaway(hlv_http_v2_connection_t *h2c, hlv_uint_t status)
{
    // Names the highest stream recorded in h2c->last_sid, which tells the client that streams
    // above it were not handled and may be tried again elsewhere.
    return hlv_http_v2_send_goaway_upto(h2c, h2c->last_sid, status);
}


hlv_int_t
hlv_http_v2_send_goaway_upto(hlv_http_v2_connection_t *h2c, hlv_uint_t sid,
    hlv_uint_t status)
{
    // Takes the last stream from the caller, for a GOAWAY that must name something other than
    // h2c->last_sid.
    u_char  wire[HLV_HTTP_V2_FRAME_HEADER_SIZE + HLV_HTTP_V2_GOAWAY_SIZE];

    return hlv_http_v2_send_control(h2c, wire,
                                    hlv_http_v2_write_goaway(wire, sid,
                                                             status));
}


hlv_int_t
hlv_http_v2_terminate_stream(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_stream_t *stream, hlv_uint_t status)
{
    hlv_event_t       *rev;
    hlv_connection_t  *fc;

    // A stream is reset at most once. A second call reports success without sending a frame or
    // running the read handler again.
    if (stream->rst_sent) {
        return HLV_OK;
    }

    // The frame is queued before any mark is set, so on failure the stream is unchanged and
    // rst_sent does not claim a reset that was never queued.
    if (hlv_http_v2_send_rst_stream(h2c, stream->node->id, status)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    stream->rst_sent = 1;
    stream->skip_data = 1;

    fc = stream->request->connection;
    // The error mark has to be set before the read handler runs, as the handler is how the request
    // learns that its stream is over. The handler may end the request, so callers should not use
    // the stream after this function returns.
    fc->error = 1;

    rev = fc->read;
    rev->handler(rev);

    return HLV_OK;
}


u_char *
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

    // Each pass takes one from the allowance, and the one that reaches 0 ends the connection: with
    // 3 left, two go through and the third is refused. This bounds the work a client can cause by
    // reordering priorities.
    if (--h2c->priority_limit == 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent too many PRIORITY frames");

        return hlv_http_v2_connection_error(h2c,
                                            HLV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    // With too few bytes nothing has been consumed yet, so the function is saved as the state to
    // resume and starts over from the top when more input arrives.
    if (end - pos < HLV_HTTP_V2_PRIORITY_SIZE) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_priority);
    }

    // The top bit is the exclusive flag and the other 31 bits are the parent stream. The weight is
    // sent as 0 to 255 and means 1 to 256. The bytes 80 00 00 03 0f give parent 3, exclusive 1 and
    // weight 16.
    dependency = hlv_get_be32(pos);

    depend = dependency & 0x7fffffff;
    excl = dependency >> 31;
    weight = pos[4] + 1;

    pos += HLV_HTTP_V2_PRIORITY_SIZE;

    if (h2c->state.sid == 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame with incorrect identifier");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    // A stream that depends on itself would form a loop in the dependency tree.
    if (depend == h2c->state.sid) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame for stream %ui "
                      "with incorrect dependency", h2c->state.sid);

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    // The last argument asks for a node to be made if there is none, since a client may set the
    // priority of a stream it has not opened. NULL therefore means failure here, whereas
    // RST_STREAM and WINDOW_UPDATE pass 0 and take NULL as nothing to do.
    node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 1);
    if (node == NULL) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    node->weight = weight;

    if (node->stream == NULL) {
        hlv_http_v2_node_used_closed(h2c, node);
    }

    hlv_http_v2_set_dependency(h2c, node, depend, excl);

    return hlv_http_v2_state_complete(h2c, pos, end);
}


u_char *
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

    status = hlv_get_be32(pos);

    pos += HLV_HTTP_V2_RST_STREAM_SIZE;

    if (h2c->state.sid == 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent RST_STREAM frame with incorrect identifier");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

    // The stream may have ended on the server's side while the client's reset was on its way, so
    // the frame is simply consumed. A node can outlive its stream, hence both tests.
    if (node == NULL || node->stream == NULL) {
        return hlv_http_v2_state_complete(h2c, pos, end);
    }

    stream = node->stream;

    // A reset ends both directions at once: no more input will come and no more output is wanted.
    stream->in_closed = 1;
    stream->out_closed = 1;

    fc = stream->request->connection;
    fc->error = 1;

    // The status changes just the log message; the stream is closed in the same way for each
    // value.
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

    // Runs last because it may end the request along with fc and the stream. The logging above
    // still needs fc, and after this line just h2c is used.
    ev = fc->read;
    ev->handler(ev);

    return hlv_http_v2_state_complete(h2c, pos, end);
}


u_char *
hlv_http_v2_state_settings(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    // SETTINGS apply to the whole connection, so a stream identifier is an error.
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

    // Each parameter is an identifier and a value, so a partial one means a broken frame. A length
    // of 0 passes: the parameter loop then does nothing and the frame is still acknowledged.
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


// Applies the parameters one at a time and can stop between any two of them. The initial window is
// the exception: it is just noted in h2c->state.padding and takes effect after the last parameter,
// so a frame that sets it twice adjusts the streams once, with the last value.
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

        // The remaining length goes down together with pos, so a resumed call knows what is left.
        // With 18 bytes announced and 10 in the buffer, one parameter is applied, the length
        // becomes 12, and the 4 spare bytes wait for the next read.
        h2c->state.length -= HLV_HTTP_V2_SETTINGS_PARAM_SIZE;

        id = hlv_get_be16(pos);
        value = hlv_get_be32(pos + 2);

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
            // The client can lower the number of pushes but not raise it above the configured
            // limit.
            h2c->concurrent_pushes = hlv_min(value, h2scf->concurrent_pushes);
            break;

        case HLV_HTTP_V2_HEADER_TABLE_SIZE_SETTING:

            /* the encoder keeps to the default size: a larger table
             * changes nothing, a smaller one ends its use */

            if (value < HLV_HTTP_V2_TABLE_SIZE) {
                h2c->table_update = 1;
                h2c->enc_off = 1;
            }

            break;

        // HTTP/2 requires unknown settings to be ignored, so that later extensions do not break
        // older peers.
        default:
            break;
        }
    }

    // Sent once per frame, after the last parameter has been read. It is queued before the stream
    // windows change, as that step can wake streams or reset them.
    if (hlv_http_v2_send_settings_ack(h2c) != HLV_OK) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    if (h2c->state.padding != h2c->init_window) {
        // The difference is signed because the window may shrink: from 65535 to 16384 gives
        // -49151. Streams already open move by this amount instead of being set to the new value,
        // since part of their window may have been used.
        ssize_t  delta = (ssize_t) h2c->state.padding
                         - (ssize_t) h2c->init_window;

        h2c->init_window = h2c->state.padding;

        if (hlv_http_v2_adjust_windows(h2c, delta) != HLV_OK) {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }
    }

    // The field must not carry a window over into a later frame, where it would be taken for
    // padding.
    h2c->state.padding = 0;

    return hlv_http_v2_state_complete(h2c, pos, end);
}


// Moves the send window of each open stream by delta after the client changed its initial window.
// It walks the whole index, a table of streams_index_mask + 1 chains linked through node->index.
// The connection's own window is left alone, as HTTP/2 changes that by WINDOW_UPDATE alone.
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

            // Nodes can stay in the index for priority after their stream has gone, or before it
            // has started.
            if (stream == NULL) {
                continue;
            }

            // The limit is compared by subtraction, so the sum is never formed when it would be
            // too large. With a delta of 1000, a stream whose window is above
            // HLV_HTTP_V2_MAX_WINDOW - 1000 is reset, and the loop goes on with the others.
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

            // The window may go below zero, which HTTP/2 allows: 20000 with a delta of -49151
            // becomes -29151. The stream then has to wait until updates bring it above zero again.
            stream->send_window += delta;

            // Just streams that stopped for lack of window are woken, and just when there is room
            // now. The mark is cleared first, so the stream can set it again if it runs out while
            // being woken.
            if (stream->send_window > 0 && stream->exhausted) {
                stream->exhausted = 0;
                hlv_http_v2_wake_stream(stream);
            }
        }
    }

    return HLV_OK;
}


/* a frame a client must not send */
u_char *
hlv_http_v2_protocol_error(hlv_http_v2_connection_t *h2c, const char *text)
{
    // The text goes through "%s" so that it is not read as a format itself.
    hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0, "%s", text);

    return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
}


u_char *
hlv_http_v2_state_push_promise(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    (void) pos;
    (void) end;

    // Only servers may push, so the payload is not looked at and the connection ends.
    return hlv_http_v2_protocol_error(h2c, "client sent PUSH_PROMISE frame");
}


u_char *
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

    // An ACK answers a PING from the server and must not be answered in turn, or the two sides
    // would go on forever.
    if (h2c->state.flags & HLV_HTTP_V2_ACK_FLAG) {

        /* the client has seen the shutdown's first GOAWAY: each stream it
         * started before has arrived */

        if (h2c->draining && !h2c->goaway
            && hlv_memcmp(pos, HLV_HTTP_V2_DRAIN_PING, HLV_HTTP_V2_PING_SIZE)
               == 0)
        {
            // The timer is dropped because the answer it was waiting on has come. Setting goaway
            // makes this branch run once: a repeated ACK with the same payload falls through to
            // the skip below.
            if (h2c->drain.timer_set) {
                hlv_del_timer(&h2c->drain);
            }

            h2c->goaway = 1;

            // By now h2c->last_sid covers the streams that were on their way, so this GOAWAY can
            // name the real last stream.
            if (hlv_http_v2_send_goaway(h2c, HLV_HTTP_V2_NO_ERROR)
                != HLV_OK)
            {
                return hlv_http_v2_connection_error(h2c,
                                                  HLV_HTTP_V2_INTERNAL_ERROR);
            }
        }

        // The payload has not been consumed here, so pos is passed on unmoved and the skip state
        // drops it. The normal path below steps over it by itself.
        return hlv_http_v2_state_skip(h2c, pos, end);
    }

    if (hlv_http_v2_send_ping_ack(h2c, pos) != HLV_OK) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    return hlv_http_v2_state_complete(h2c, pos + HLV_HTTP_V2_PING_SIZE, end);
}


u_char *
hlv_http_v2_state_goaway(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    // This is a minimum and not an exact size, since GOAWAY may carry debug data after its fixed
    // fields. The skip state drops that too.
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


u_char *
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

    // The top bit is reserved and has to be ignored on receipt.
    window = hlv_get_be32(pos) & 0x7fffffff;

    pos += HLV_HTTP_V2_WINDOW_UPDATE_SIZE;

    if (window == 0) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent WINDOW_UPDATE frame "
                      "with incorrect window increment 0");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.sid) {
        node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

        // Updates for a stream that has just finished are normal, because the client may have sent
        // them before it saw the end.
        if (node == NULL || node->stream == NULL) {
            return hlv_http_v2_state_complete(h2c, pos, end);
        }

        stream = node->stream;

        // The stream's window can be negative after a SETTINGS change, which leaves more room: at
        // -100 an increment of 300 is accepted and gives 200. Going over the limit costs the
        // client this stream and not the connection.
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

    // On stream 0 the overflow concerns the window all streams share, so the connection ends.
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

    // Streams blocked on the connection window are woken in queue order. If the first uses up the
    // new window, the rest stay queued for the next update.
    while (!hlv_queue_empty(&h2c->waiting)) {
        q = hlv_queue_head(&h2c->waiting);

        // Taken off the queue and unmarked before the wake, because the stream may have to queue
        // itself again if it runs out of connection window while it sends.
        hlv_queue_remove(q);

        stream = hlv_queue_data(q, hlv_http_v2_stream_t, queue);

        stream->waiting = 0;

        hlv_http_v2_wake_stream(stream);

        if (h2c->send_window == 0) {
            break;
        }
    }

    return hlv_http_v2_state_complete(h2c, pos, end);
}
