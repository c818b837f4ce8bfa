/*
 * Reads HTTP/2 header blocks as a resumable state machine over whatever bytes have arrived. A
 * state function takes the unread range and calls the next state directly, or stores a handler in
 * h2c->state and returns, so what must outlive a pause is kept there. hlv_http_v2_state_headers
 * checks the frame and sets up a stream; then header_block, field_len, a field state,
 * process_header and header_complete repeat for each field until the block ends. Blocks of refused
 * or reset streams and trailers are decoded too, since the HPACK table belongs to the whole
 * connection.
 */
#include <hlv_http_v2.h>
#include <hlv_http_v2_server.h>

/*
 * HEADERS frames and the HPACK header block of a request: field lengths
 * and strings, indexing, the end of the block.
 */


/* an HPACK integer takes at most this many bytes here */
#define HLV_HTTP_V2_INT_OCTETS          4
// Largest value that fits in a prefix of that many bits. It serves both as the mask and as the
// mark that more octets follow: 5 bits give 31, 7 bits give 127.
#define hlv_http_v2_prefix(bits)        ((1U << (bits)) - 1)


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


// Strips the pad length and priority fields, decides from the stream id whether the block opens a
// stream or belongs to an earlier one, and hands the rest to hlv_http_v2_state_header_block.
// Malformed frames, bad ids and failed allocations end the connection; a refused stream gets only
// an RST_STREAM.
u_char *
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

    // Counts the bytes that stand before the header block itself: 1 for the pad length and
    // HLV_HTTP_V2_PRIORITY_SIZE for dependency and weight. A payload no longer than this holds no
    // header block.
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
        // state.length still covers the whole payload here, with the pad length, priority fields
        // and padding in it. A padding count on top of that would make the skip run into the next
        // frame.
        h2c->state.padding = 0;
        h2c->state.stream = NULL;
        return hlv_http_v2_state_skip_headers(h2c, pos, end);
    }

    // Nothing has been taken off state.length yet, so when more input comes the function can run
    // again from its top and make the same checks on the same numbers.
    if ((size_t) (end - pos) < size) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_headers);
    }

    h2c->state.length -= size;

    if (padded) {
        h2c->state.padding = *pos++;

        // From here on state.length counts header bytes only and the padding is counted apart. A
        // payload of 20 with a pad length of 4 and no priority gives 20 - 1 = 19, then 19 - 4 =
        // 15. Without this check the unsigned subtraction could wrap.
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

    // Used when the frame has no priority fields: a non-exclusive dependency on stream 0, the root
    // of the tree.
    depend = 0;
    excl = 0;
    weight = HLV_HTTP_V2_DEFAULT_WEIGHT;

    if (priority) {
        dependency = hlv_get_be32(pos);

        // The top bit is the exclusive flag and the other 31 are the parent's id: 0x80000003 gives
        // excl 1 and depend 3. The weight byte 0..255 stands for 1..256.
        depend = dependency & 0x7fffffff;
        excl = dependency >> 31;
        weight = pos[4] + 1;

        pos += HLV_HTTP_V2_PRIORITY_SIZE;
    }

    node = NULL;

    // Streams opened by a client have odd, growing ids. With last_sid 5, id 7 opens a stream, 3
    // and 5 are looked up as known streams, and 4 leaves node NULL and fails. The lookup passes 0
    // as its last argument, since a missing node must be an error here.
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

            // On success there is no return: the stream is finished but the connection goes on, so
            // the block still has to pass through the decoder below.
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
        // Recorded before the stream can be refused further down, so a refused id cannot open a
        // stream later.
        h2c->last_sid = h2c->state.sid;
    }

    // Holds the strings of this block. It belongs to the parser state, and header_complete frees
    // it, unless a stream takes it over below.
    h2c->state.pool = hlv_http_v2_get_stream_pool(h2c->connection->log);
    if (h2c->state.pool == NULL) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    cscf = hlv_http_v2_cscf(h2c);

    // The budget for the names and values of the whole block, which process_header lowers field by
    // field. Four buffers of 8192 bytes would give 32768.
    h2c->state.header_limit = cscf->large_client_header_buffers.size
                              * cscf->large_client_header_buffers.num;

    if (node) {
        /* decoded for the table's sake, and dropped */
        return hlv_http_v2_state_header_block(h2c, pos, end);
    }

    h2scf = hlv_http_v2_h2scf(h2c);

    if (h2c->processing >= h2scf->concurrent_streams) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "concurrent streams exceeded %ui", h2c->processing);
        goto rst_stream;
    }

    // Until the client acknowledges the settings it may send a body under the default window. If
    // the preread size is below that window, a stream with a body is refused; one with END_STREAM
    // has no body and passes.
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

    // The id is new, so a parent means that the node was put into the dependency tree before its
    // stream opened. Such a node waits in the reuse queue; it must leave it, with the counter kept
    // in step, before a stream is tied to it.
    if (node->parent) {
        hlv_queue_remove(&node->reuse);
        h2c->closed_nodes--;
    }

    stream = hlv_http_v2_create_stream(h2c, 0);
    if (stream == NULL) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.stream = stream;

    // Ownership moves to the stream: the request's header strings live in this pool and must
    // outlast the block. keep_pool stops header_complete from freeing it.
    stream->pool = h2c->state.pool;
    h2c->state.keep_pool = 1;

    // Padding and priority fields are already taken off. The length of each CONTINUATION frame is
    // added when that frame is joined.
    stream->request->request_length = h2c->state.length;

    // Set before any field is read, because hlv_http_v2_state_headers_end uses it to tell a
    // stream's first block from its trailers.
    stream->in_closed = h2c->state.flags & HLV_HTTP_V2_END_STREAM_FLAG;
    stream->node = node;

    node->stream = stream;

    // A node that already has a place in the tree keeps its place and weight unless this frame
    // brings new ones.
    if (priority || node->parent == NULL) {
        node->weight = weight;
        hlv_http_v2_set_dependency(h2c, node, depend, excl);
    }

    clcf = hlv_http_v2_clcf(h2c);

    // This comes after the stream is set up, so the current request is still served: its block is
    // decoded below, and only later HEADERS frames take the goaway branch above.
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

// A refused stream's block is decoded all the same. It may add entries to the dynamic table, and
// without them the indexes in later blocks of the connection would point at the wrong fields.
rst_stream:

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

    // Takes header bytes first, then padding. With length 10, padding 3 and 12 bytes at hand, size
    // is 12, length becomes 0 and padding 3 - (12 - 10) = 1, so one more byte is awaited.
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

    // Both counters are 0 here, so a call resumed after this save skips nothing and comes straight
    // back to this check.
    if (end - pos < HLV_HTTP_V2_FRAME_HEADER_SIZE) {
        return hlv_http_v2_state_save(h2c, pos, end,
                                      hlv_http_v2_state_skip_headers);
    }

    // The frames of one header block must follow each other with nothing in between. In the frame
    // header, byte 3 is the type, byte 4 the flags and bytes 5 to 8 the stream id.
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

    // A block that is only decoded and dropped has no request here whose timer could be set.
    if (h2c->state.stream) {
        r = h2c->state.stream->request;
        ev = r->connection->read;

        // A timer that is already running is left alone, so input that trickles in does not push
        // the deadline back.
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

    // If the prefix bits are not all ones they are the whole value; otherwise more octets follow,
    // low 7 bits first. With a 7-bit prefix, the bytes ff 49 give 127 + 73 = 200.
    value = *p++ & prefix;

    if (value != prefix) {
        if (h2c->state.length == 0) {
            return HLV_ERROR;
        }

        h2c->state.length--;

        *pos = p;
        return value;
    }

    // Caps the loop at three octets after the prefix byte, so the value stays at or below 127 +
    // 2097151 and cannot overflow or look like a negative return code.
    if (end - start > HLV_HTTP_V2_INT_OCTETS) {
        end = start + HLV_HTTP_V2_INT_OCTETS;
    }

    for (shift = 0; p != end; shift += 7) {
        octet = *p++;

        value += (octet & 0x7f) << shift;

        // A clear top bit marks the last octet. The bytes may be in the buffer and still lie
        // beyond this block, so their number is checked against state.length before anything is
        // consumed.
        if (octet < 128) {
            if ((size_t) (p - start) > h2c->state.length) {
                return HLV_ERROR;
            }

            h2c->state.length -= p - start;

            *pos = p;
            return value;
        }
    }

    // No last octet was found. If the block has no bytes beyond those looked at, waiting cannot
    // help, so this test comes before the one for HLV_AGAIN.
    if ((size_t) (end - start) >= h2c->state.length) {
        return HLV_ERROR;
    }

    if (end == start + HLV_HTTP_V2_INT_OCTETS) {
        return HLV_DECLINED;
    }

    // Neither *pos nor state.length has changed, so the caller can save its position and parse the
    // integer again from its first byte.
    return HLV_AGAIN;
}


// Joins the next CONTINUATION frame to the current one. The unread rest of the block is moved over
// the padding and the new frame header until it touches the new payload, so the parser sees one
// unbroken run of bytes. Callers come with at most 3 unread header bytes, fewer than
// HLV_HTTP_V2_INT_OCTETS.
static u_char *
hlv_http_v2_handle_continuation(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end, hlv_http_v2_handler_pt handler)
{
    u_char    *p;
    size_t     len, skip;
    uint32_t   head;

    len = h2c->state.length;

    // Padding lies between the unread header bytes and the next frame header. With 2 bytes left
    // and 5 of padding, pos moves on by 5 and the 2 bytes are copied up to it. If only part of the
    // padding is here, that part is dropped and the rest stays counted.
    if (h2c->state.padding && (size_t) (end - pos) > len) {
        skip = hlv_min(h2c->state.padding, (end - pos) - len);

        h2c->state.padding -= skip;

        p = pos;
        pos += skip;
        hlv_memmove(pos, p, len);
    }

    // The unread bytes and a full frame header must both be here before the header is read. The
    // saved position includes the unread bytes, which are still needed.
    if ((size_t) (end - pos) < len + HLV_HTTP_V2_FRAME_HEADER_SIZE) {
        return hlv_http_v2_state_headers_save(h2c, pos, end, handler);
    }

    p = pos + len;

    // The first four bytes are a 24-bit length and the 8-bit type, so the low byte of head is the
    // type.
    head = hlv_get_be32(p);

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

    // Now p is the old start of the unread bytes and pos their new start, 9 bytes on. They end up
    // right before the new payload, over the end of the frame header.
    p = pos;
    pos += HLV_HTTP_V2_FRAME_HEADER_SIZE;

    hlv_memmove(pos, p, len);

    // The length field is read after the move, which works because the unread part is short: with
    // 3 bytes the field is at offsets 3 to 5, and the move wrote offsets 9 to 11. A rest of more
    // than 6 bytes would overwrite it.
    len = hlv_http_v2_parse_length(p + len);

    h2c->state.length += len;

    if (h2c->state.stream) {
        h2c->state.stream->request->request_length += len;
    }

    // The handler is set and pos returned, so the state that ran short starts again with the
    // longer block.
    h2c->state.handler = handler;
    return pos;
}


// Reads the first byte of a field and picks its HPACK form from the leading bits. An indexed field
// goes straight to process_header, a table size update to header_complete, and a literal to
// field_len for its strings.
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

    // An integer can take 4 bytes and may be split between two frames. With fewer left and more
    // frames to come, the next frame is joined first; with END_HEADERS set there is nothing to
    // join and the bytes are parsed as they are.
    if (!(h2c->state.flags & HLV_HTTP_V2_END_HEADERS_FLAG)
        && h2c->state.length < HLV_HTTP_V2_INT_OCTETS)
    {
        return hlv_http_v2_handle_continuation(h2c, pos, end,
                                               hlv_http_v2_state_header_block);
    }

    size_update = 0;
    indexed = 0;

    ch = *pos;

    // The tests run from the highest bit down, so each sees only what the ones above left. For
    // example 0x82 is indexed field 2, while 0x40 is a literal to be added to the table, with
    // index 0 and so a name of its own.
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
        // pos has not moved, so the resumed call reads the same first byte and sets the same state
        // again.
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

    // The table gives both name and value, so parse_name and parse_value stay clear and
    // process_header uses state.header as it is.
    if (indexed) {
        if (hlv_http_v2_get_indexed_header(h2c, value, 0) != HLV_OK) {
            return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_COMP_ERROR);
        }

        return hlv_http_v2_state_process_header(h2c, pos, end);
    }

    // A size update is not a field, so it skips process_header and costs nothing from
    // header_limit.
    if (size_update) {
        if (hlv_http_v2_table_size(h2c, value) != HLV_OK) {
            return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_COMP_ERROR);
        }

        return hlv_http_v2_state_header_complete(h2c, pos, end);
    }

    // Index 0 means that the name follows as a string. Any other index takes the name from the
    // table, which the last argument 1 asks for, and leaves the value to be read.
    if (value == 0) {
        h2c->state.parse_name = 1;

    } else if (hlv_http_v2_get_indexed_header(h2c, value, 1) != HLV_OK) {
        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_COMP_ERROR);
    }

    // Set together with parse_name when both strings follow. process_header clears one flag per
    // string, the name first.
    h2c->state.parse_value = 1;

    return hlv_http_v2_state_field_len(h2c, pos, end);
}


// Reads the length that precedes a name or value, gets memory for the string and picks the state
// that reads its bytes. It runs twice for a literal with a new name, once otherwise.
static u_char *
hlv_http_v2_state_field_len(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    size_t                     alloc;
    hlv_int_t                  len;
    hlv_uint_t                 huff;
    hlv_http_core_srv_conf_t  *cscf;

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

    // The top bit says that the string is Huffman coded; it must be read before
    // hlv_http_v2_parse_int moves pos.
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

    // The limit applies to the length as sent, before decoding, and is checked before any memory
    // is allocated.
    if ((size_t) len > cscf->large_client_header_buffers.size) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent too large header field");

        return hlv_http_v2_connection_error(h2c,
                                            HLV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    h2c->state.field_rest = len;

    // A field that goes into the table must be read in full even when no stream wants it; only one
    // needed by neither is passed over.
    if (h2c->state.stream == NULL && !h2c->state.index) {
        /* passed over: no string of its own to check or to charge */
        h2c->state.field_start = NULL;
        h2c->state.field_end = NULL;

        return hlv_http_v2_state_field_skip(h2c, pos, end);
    }

    // The shortest Huffman code has 5 bits, so 10 coded bytes hold at most 80 / 5 = 16 characters.
    // The extra byte is for the final NUL.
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
    // Takes the least of three limits: the bytes in the buffer, what the string still lacks, and
    // what is left of the block in the frames joined so far. A string may thus arrive in many
    // pieces, with field_end and field_state carried over between them.
    size_t  size;

    size = end - pos;

    if (size > h2c->state.field_rest) {
        size = h2c->state.field_rest;
    }

    if (size > h2c->state.length) {
        size = h2c->state.length;
    }

    h2c->state.length -= size;
    h2c->state.field_rest -= size;

    if (how == 0) {
        // field_rest has been lowered already, so the fifth argument is true just for the last
        // piece. The decoder needs to know this, because a code may be split between pieces but
        // not at the end of the string.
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

    // Tested before the end of the frame, because a string may end exactly there; process_header
    // then decides what comes next. The NUL is not counted in the string's length.
    if (h2c->state.field_rest == 0) {
        if (how != 2) {
            *h2c->state.field_end = '\0';
        }

        return hlv_http_v2_state_process_header(h2c, pos, end);
    }

    // The block has more bytes that are not in the buffer yet. If it has none, the string either
    // runs on in a CONTINUATION frame or, after END_HEADERS, is longer than the block.
    if (h2c->state.length) {
        return hlv_http_v2_state_headers_save(h2c, pos, end, self);
    }

    if (h2c->state.flags & HLV_HTTP_V2_END_HEADERS_FLAG) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent header field with incorrect length");

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_SIZE_ERROR);
    }

    return hlv_http_v2_handle_continuation(h2c, pos, end, self);
}


// The three field states differ only in the mode number and in the handler they pass on. Each
// passes itself, because a resumed handler gets just h2c, pos and end, and the mode would
// otherwise be lost.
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


/* credentials are not for the log: only their length is shown */
hlv_uint_t
hlv_http_v2_secret_header(hlv_str_t *name)
{
    static const hlv_str_t  secrets[] = {
        hlv_string("authorization"),
        hlv_string("proxy-authorization"),
        hlv_string("cookie")
    };

    // Only tells whether the name is on the list; keeping the value out of a message is left to
    // the caller.
    return hlv_http_v2_name_in(name, secrets);
}


// Runs after each string and after an indexed field. After a name it goes back to field_len for
// the value; with the field complete it charges the budget, updates the table and then gives the
// field to the request.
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

        // A name that was passed over also has length 0, but its data is NULL. Only a name that
        // was really read can be refused as empty.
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

    // Fields taken from the table are charged too, so a block of one-byte indexes cannot grow into
    // more header data than the budget allows.
    len = header->name.len + header->value.len;

    if (len > h2c->state.header_limit) {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent too large header");

        return hlv_http_v2_connection_error(h2c,
                                            HLV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    h2c->state.header_limit -= len;

    // This precedes both the stream test and the validation: the peer adds the entry whatever
    // becomes of the request, and both tables must stay equal.
    if (h2c->state.index) {
        if (hlv_http_v2_add_header(h2c, header) != HLV_OK) {
            return hlv_http_v2_connection_error(h2c,
                                                HLV_HTTP_V2_INTERNAL_ERROR);
        }

        h2c->state.index = 0;
    }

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

    // Names starting with a colon carry the request line, such as the method and path, and are not
    // put into the header list.
    if (header->name.data[0] == ':') {
        rc = hlv_http_v2_pseudo_header(r, header);

        if (rc == HLV_OK) {
            return hlv_http_v2_state_header_complete(h2c, pos, end);
        }

        if (rc == HLV_ABORT) {
            goto error;
        }

        // In this case the request still gets an answer, 400, and the remaining fields are decoded
        // without it.
        if (rc == HLV_DECLINED) {
            hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
            goto error;
        }

        return hlv_http_v2_connection_error(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
    }

    // With ignore_invalid_headers on, the field is dropped and the request goes on; with it off,
    // the field is handled like any other.
    if (r->invalid_header) {
        cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                r, hlv_http_core_module);

        if (cscf->ignore_invalid_headers) {
            hlv_log_error(HLV_LOG_INFO, fc->log, 0,
                          "client sent invalid header: \"%V\"", &header->name);

            return hlv_http_v2_state_header_complete(h2c, pos, end);
        }
    }

    if (header->name.len == cookie.len
        && hlv_memcmp(header->name.data, cookie.data, cookie.len) == 0)
    {
        // Cookies take their own route because an HTTP/2 client may split one cookie header into
        // several fields.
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

    // Only pointers are stored, not copies. For a literal they lead into the pool that the stream
    // took over, so that pool has to live as long as the request.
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

    // Headers with an entry in this hash have a handler that runs as soon as the field is read;
    // others just stay in the list.
    hh = (hlv_http_header_t *) hlv_hash_find(&cmcf->headers_in_hash, h->hash,
                                             h->lowcase_key, h->key.len);

    if (hh && hh->handler(r, h, hh->offset) != HLV_OK) {
        goto error;
    }

    return hlv_http_v2_state_header_complete(h2c, pos, end);

error:

    // Cuts the rest of the block off from the request: later fields still feed the table, and
    // header_complete will not run the request.
    h2c->state.stream = NULL;

    return hlv_http_v2_state_header_complete(h2c, pos, end);
}


// Reached at a field boundary, once per field or size update. It goes on with the next field,
// fetches the next frame, or finishes the block.
static u_char *
hlv_http_v2_state_header_complete(hlv_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    hlv_http_v2_stream_t  *stream;

    if (h2c->state.length) {
        // Returns to the caller with the next handler set rather than calling header_block, so the
        // call depth does not grow with the number of fields.
        if (end - pos > 0) {
            h2c->state.handler = hlv_http_v2_state_header_block;
            return pos;
        }

        return hlv_http_v2_state_headers_save(h2c, pos, end,
                                              hlv_http_v2_state_header_block);
    }

    // The block may go on in another frame, even an empty one. This function is the handler, so
    // after an empty frame without END_HEADERS it comes back here for the next.
    if (!(h2c->state.flags & HLV_HTTP_V2_END_HEADERS_FLAG)) {
        return hlv_http_v2_handle_continuation(h2c, pos, end,
                                             hlv_http_v2_state_header_complete);
    }

    stream = h2c->state.stream;

    // The request starts only now, with all its fields read. stream is NULL if the block was
    // refused, held trailers or failed on the way.
    if (stream) {
        hlv_http_v2_run_request(stream->request);
    }

    // No stream took the pool over, so it ends with the block.
    if (!h2c->state.keep_pool) {
        hlv_http_v2_free_stream_pool(h2c->state.pool);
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
        // Trailers are decoded without state.stream, so their stream has to be found again by id.
        // It may have been closed in the meantime, in which case the block ends like any other.
        node = hlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

        if (node && node->stream && !node->stream->in_closed) {
            // The data state works on state.stream, and a length of 0 adds nothing to the body, so
            // END_STREAM in state.flags is all that is left to act on.
            h2c->state.stream = node->stream;
            h2c->state.length = 0;

            return hlv_http_v2_state_read_data(h2c, pos, end);
        }
    }

    // Padding may be left over if the block ended in its HEADERS frame; it must be passed before
    // the next frame header can be read.
    if (h2c->state.padding) {
        return hlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    return hlv_http_v2_state_complete(h2c, pos, end);
}
