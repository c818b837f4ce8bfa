/*
 * Takes an HTTP/2 request's body from the preread buffer and later DATA into one body buffer,
 * rb->buf, and feeds it to the HTTP core's body filters. Reading starts by sizing that buffer,
 * copying what was preread and opening the stream's window. After that the stream's read event
 * drives the work: new bytes are filtered, and under flow control the window is reopened to the
 * emptied buffer. The bytes between buf->pos and buf->last are those not yet filtered. In buffered
 * mode the post handler runs once the filters have saved the last buffer; in unbuffered mode the
 * caller pulls the data itself.
 */
#include <hlv_http_v2.h>
#include <hlv_http_v2_server.h>

/*
 * Request bodies on a stream: buffered and unbuffered reads, the body
 * filters and the stream's receive window.
 */


static hlv_int_t hlv_http_v2_filter_request_body(hlv_http_request_t *r);
static void hlv_http_v2_read_client_request_body_handler(
    hlv_http_request_t *r);
static hlv_int_t hlv_http_v2_open_body_window(hlv_http_request_t *r);


/* the request body */

hlv_int_t
hlv_http_v2_read_request_body(hlv_http_request_t *r)
{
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

    // The body is to be discarded, so the post handler runs at once; clearing the flag keeps it
    // from starting an unbuffered read.
    if (stream->skip_data) {
        r->request_body_no_buffering = 0;
        rb->post_handler(r);
        return HLV_OK;
    }

    // Used here as a flag, not a byte count: it stays 1 until hlv_http_v2_process_request_body is
    // called with last.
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

    // With a client_body_buffer_size of 16384, a declared 1000 gives 1001, while 20000 or an
    // unknown length (negative) gives 16384.
    if (len < 0 || len > (off_t) clcf->client_body_buffer_size) {
        len = clcf->client_body_buffer_size;

    } else {
        /* one byte more, to notice a body longer than declared */
        len++;
    }

    // In these modes the buffer bounds what the client may send, so it must hold the initial
    // window and can't exceed the largest window a stream may have.
    if (r->request_body_no_buffering || rb->filter_need_buffering) {

        /* the client may fill the initial window before it is reopened */

        if (len < (off_t) h2scf->preread_size) {
            len = h2scf->preread_size;
        }

        if (len > HLV_HTTP_V2_MAX_WINDOW) {
            len = HLV_HTTP_V2_MAX_WINDOW;
        }
    }

    rb->buf = hlv_create_temp_buf(r->pool, (size_t) len);

    if (rb->buf == NULL) {
        stream->skip_data = 1;
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The preread buffer is taken over from the stream here, copied into rb->buf and freed below,
    // on error as well.
    buf = stream->preread;
    stream->preread = NULL;

    // The client has ended the stream, so all of the body is at hand and no window update is
    // needed.
    if (stream->in_closed) {
        // With nothing left to wait for, the body is handled as a buffered one unless a filter
        // insists on its own pace.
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

        // The call above only posted the read event, so the handler set here is in place by the
        // time that event runs.
        r->read_event_handler = hlv_http_v2_read_client_request_body_handler;
        r->write_event_handler = hlv_http_request_empty_handler;

        return HLV_AGAIN;
    }

    if (buf) {
        rc = hlv_http_v2_process_request_body(r, buf->pos,
                                              buf->last - buf->pos, 0, 0);

        hlv_pfree(r->pool, buf->start);

        if (rc != HLV_OK && rc != HLV_AGAIN) {
            stream->skip_data = 1;
            return rc;
        }
    }

    // The client already holds a window of preread_size, so only the difference is granted: a
    // buffer of 65536 with a preread_size of 16384 gives 49152, and equal sizes send no update.
    if (r->request_body_no_buffering || rb->filter_need_buffering) {
        size = (size_t) len - h2scf->preread_size;

    } else {
        // A full buffer can be spilled through the filters, so the window is opened to its
        // maximum, and the read handler no longer adjusts it.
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

        // While blocked is set, the connection handler that set it sends the queue itself.
        if (!h2c->blocked) {
            if (hlv_http_v2_send_output_queue(h2c) == HLV_ERROR) {
                stream->skip_data = 1;
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }
        }

        stream->recv_window += size;
    }

    // With preread data, hlv_http_v2_process_request_body has already started the timer.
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
hlv_int_t
hlv_http_v2_process_request_body(hlv_http_request_t *r, u_char *pos,
    size_t size, hlv_uint_t last, hlv_uint_t flush)
{
    size_t                     n;
    hlv_buf_t                 *buf;
    hlv_int_t                  rc;
    hlv_connection_t          *fc;
    hlv_http_request_body_t   *rb;
    hlv_http_core_loc_conf_t  *clcf;

    fc = r->connection;
    rb = r->request_body;
    buf = rb->buf;

    if (size == 0 && !last && !flush) {
        return HLV_AGAIN;
    }

    for ( ;; ) {

        // Input remains but the buffer is full, so it is emptied first. In buffered mode, 10000
        // bytes into an empty 4096-byte buffer make two filter passes and leave 1808 bytes for a
        // later one.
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

            // The filters were given pointers into this buffer; rewinding it while one is still
            // busy would overwrite data not yet consumed.
            if (rb->busy != NULL) {
                hlv_log_error(HLV_LOG_ALERT, fc->log, 0,
                              "busy buffers after request body flush");

                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            buf->pos = buf->start;
            buf->last = buf->start;
        }

        n = hlv_min((size_t) (buf->end - buf->last), size);

        // The read handlers call with a NULL pos and size 0, so nothing is copied then.
        if (n) {
            buf->last = hlv_cpymem(buf->last, pos, n);
        }

        pos += n;
        size -= n;

        if (size == 0) {
            break;
        }
    }

    // Cleared only after the copy: the filter step marks its buffer as the last when rest is 0,
    // and a pass inside the loop would do so too early.
    if (last) {
        rb->rest = 0;
    }

    if (flush) {
        rc = hlv_http_v2_filter_request_body(r);

        if (rc != HLV_OK) {
            return rc;
        }
    }

    // Either more DATA is due or the filters haven't stored the last buffer; both wait under the
    // body timeout.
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

    if (r->request_body_no_buffering) {
        // With flush the caller is the reader itself and gets the result directly; otherwise the
        // event wakes it.
        if (!flush) {
            hlv_post_event(fc->read, &hlv_posted_events);
        }

        return HLV_OK;
    }

    // A chunked request declared no length; the count of received bytes becomes its length before
    // the post handler looks at it.
    if (r->headers_in.chunked) {
        r->headers_in.content_length_n = rb->received;
    }

    // The handler is replaced first because the request isn't touched again after post_handler.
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

    // Without new data the filters still run on a NULL chain, which lets them go on with buffers
    // they hold. An empty buffer passes this test only when the final mark is still to be sent.
    if (buf->pos == buf->last && (rb->rest || rb->last_sent)) {
        cl = NULL;
        goto update;
    }

    cl = hlv_chain_get_free_buf(r->pool, &rb->free);
    if (cl == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b = cl->buf;

    // A buffer from the free list carries its old flags and pointers.
    hlv_memzero(b, sizeof(hlv_buf_t));

    if (buf->pos != buf->last) {
        r->request_length += buf->last - buf->pos;
        rb->received += buf->last - buf->pos;

        if (r->headers_in.content_length_n != -1) {
            if (rb->received > r->headers_in.content_length_n) {
                hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                              "client intended to send body data "
                              "larger than declared");

                return HLV_HTTP_BAD_REQUEST;
            }

        } else {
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

        b->temporary = 1;
        // The new buffer points into rb->buf without a copy, so rb->buf may be rewound only once
        // rb->busy is empty.
        b->pos = buf->pos;
        b->last = buf->last;
        b->start = b->pos;
        b->end = b->last;

        buf->pos = buf->last;
    }

    if (!rb->rest) {
        if (r->headers_in.content_length_n != -1
            && r->headers_in.content_length_n != rb->received)
        {
            hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                          "client prematurely closed stream: "
                          "only %O out of %O bytes of request body received",
                          rb->received, r->headers_in.content_length_n);

            return HLV_HTTP_BAD_REQUEST;
        }

        // last_sent keeps a later pass with no new data from sending a second last buffer.
        b->last_buf = 1;
        rb->last_sent = 1;
    }

    // The tag lets hlv_chain_update_chains tell these buffers from other modules' and return the
    // consumed ones to rb->free; unconsumed ones stay in rb->busy.
    b->tag = (hlv_buf_tag_t) &hlv_http_v2_filter_request_body;
    b->flush = r->request_body_no_buffering;

update:

    rc = hlv_http_top_request_body_filter(r, cl);

    hlv_chain_update_chains(r->pool, &rb->free, &rb->busy, &cl,
                            (hlv_buf_tag_t) &hlv_http_v2_filter_request_body);

    return rc;
}


// Runs on the stream's read event: a timeout or a broken stream ends the request, otherwise the
// buffered bytes are flushed through the filters and the window is reopened if flow control
// applies.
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

    if (rc == HLV_AGAIN && !r->stream->no_flow_control) {
        rc = hlv_http_v2_open_body_window(r);
    }

    if (rc != HLV_OK && rc != HLV_AGAIN) {
        r->stream->skip_data = 1;
        hlv_http_finalize_request(r, rc);
    }
}


// The unbuffered counterpart of the read handler: it returns the status to its caller instead of
// finalising the request. HLV_AGAIN means more is to come, HLV_OK that the last buffer is saved.
hlv_int_t
hlv_http_v2_read_unbuffered_request_body(hlv_http_request_t *r)
{
    hlv_int_t              rc;
    hlv_connection_t      *fc;
    hlv_http_v2_stream_t  *stream;

    stream = r->stream;
    fc = r->connection;

    if (fc->read->timedout) {
        // An open window means the client could have sent and did not, which is a real timeout.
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

    // Either no more DATA is expected, or the filters still use the buffer's memory and it can't
    // be offered again.
    if (rb->rest == 0 || rb->busy != NULL) {
        return HLV_AGAIN;
    }

    h2c = stream->connection;
    buf = rb->buf;

    buf->pos = buf->start;
    buf->last = buf->start;

    window = buf->end - buf->start;

    // Those bytes will land in the same buffer: with 16384 bytes of space and 1000 still unread of
    // the frame, the window is 15384.
    if (h2c->state.stream == stream) {
        /* the rest of the DATA frame being read is on its way */
        window -= h2c->state.length;
    }

    // A window can only be raised by an update, so one already larger than the space left can't be
    // honoured.
    if (window < stream->recv_window) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "http2 negative window update");

        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (window == stream->recv_window) {
        return HLV_AGAIN;
    }

    if (hlv_http_v2_send_window_update(h2c, stream->node->id,
                                       window - stream->recv_window)
        == HLV_ERROR
        || hlv_http_v2_send_output_queue(h2c) == HLV_ERROR)
    {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Recorded only after the update was queued and sending did not fail, so the count matches
    // what the client was granted.
    stream->recv_window = window;

    return HLV_AGAIN;
}
