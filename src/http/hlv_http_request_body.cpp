/*
 * Two entry points start the work, one to collect a body and one to throw it away, and both first
 * answer a waiting 100-continue client. Collected bytes go from the socket into rb->buf, through
 * the length or chunked decoder, and on as views of the same memory through
 * hlv_http_top_request_body_filter to the save filter, which keeps them in rb->bufs or moves them
 * to a file. rb->rest drives the reading and rb->last_saved confirms that the end came out of the
 * filters; a collected HTTP/1.x body is complete only when both say so. Discarding uses
 * r->headers_in.content_length_n as its remaining count instead. In both cases bytes read beyond
 * the body go back to the header buffer.
 */
#include <hlv_http.h>
#include <hlv_http_v2.h>

/*
 * Reading a request body for the handler that asks for it: in memory up
 * to client_body_buffer_size, the rest in a temporary file, length or
 * chunked framing decoded by the request body filters; and discarding one
 * that no handler reads, so that the connection can serve the next request
 * (or close cleanly).
 */

static hlv_int_t hlv_http_do_read_client_request_body(hlv_http_request_t *r);
static void hlv_http_read_client_request_body_handler(hlv_http_request_t *r);
static hlv_int_t hlv_http_write_request_body(hlv_http_request_t *r);
static hlv_int_t hlv_http_request_body_filter(hlv_http_request_t *r,
    hlv_chain_t *in);
static hlv_int_t hlv_http_request_body_length_filter(hlv_http_request_t *r,
    hlv_chain_t *in);
static hlv_int_t hlv_http_request_body_chunked_filter(hlv_http_request_t *r,
    hlv_chain_t *in);

static hlv_int_t hlv_http_read_discarded_request_body(hlv_http_request_t *r);
static hlv_int_t hlv_http_discard_request_body_filter(hlv_http_request_t *r,
    hlv_buf_t *b);
static hlv_int_t hlv_http_test_expect(hlv_http_request_t *r);
static hlv_int_t hlv_http_copy_pipelined_header(hlv_http_request_t *r,
    hlv_buf_t *buf);


// Both framing decoders send their output through this pointer. A filter placed in front must in
// the end pass the last buffer on to the save filter, because only that one sets rb->last_saved,
// without which the read loop does not finish.
hlv_http_request_body_filter_pt  hlv_http_top_request_body_filter =
    hlv_http_request_body_save_filter;


// Starts collecting the body and arranges for post_handler to run, either before this returns or
// later from the read event. HLV_AGAIN means the reading goes on in the background; a result of
// HLV_HTTP_SPECIAL_RESPONSE or above is an error for the caller to finish the request with.
hlv_int_t
hlv_http_read_client_request_body(hlv_http_request_t *r,
    hlv_http_client_body_handler_pt post_handler)
{
    size_t                     preread;
    ssize_t                    size;
    hlv_int_t                  rc;
    hlv_buf_t                  *b;
    hlv_chain_t                out;
    hlv_http_request_body_t   *rb;
    hlv_http_core_loc_conf_t  *clcf;

    // The extra reference covers the time until post_handler has run. It is given back below only
    // on an error return; every other path leaves it in place.
    r->main->count++;

    // A subrequest has no body of its own on the connection, and a body that was already collected
    // or is being discarded can't be read twice, so the handler is called with things as they are.
    if (r != r->main || r->request_body || r->discard_body) {
        r->request_body_no_buffering = 0;
        post_handler(r);
        return HLV_OK;
    }

    if (hlv_http_test_expect(r) != HLV_OK) {
        rc = HLV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    rb = hlv_pcalloc_type<hlv_http_request_body_t>(r->pool);
    if (rb == NULL) {
        rc = HLV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    /* bufs, temp_file, free, busy, chunked and the bits are zeroed */

    rb->rest = -1;
    rb->post_handler = post_handler;

    r->request_body = rb;

    // Neither a length nor chunked framing means no body. An explicit length of 0 isn't caught
    // here: it goes through the length filter, which still produces a last buffer.
    if (r->headers_in.content_length_n < 0 && !r->headers_in.chunked) {
        r->request_body_no_buffering = 0;
        post_handler(r);
        return HLV_OK;
    }

    if (r->stream) {
        /* the stream's body arrives in DATA frames, which HTTP/2 reads */
        rc = hlv_http_v2_read_request_body(r);
        goto done;
    }

    // Bytes that arrived together with the header and already lie in header_in after it. They may
    // hold part of the body, all of it, or the body and the start of another request.
    preread = r->header_in->last - r->header_in->pos;

    if (preread) {

        out.buf = r->header_in;
        out.next = NULL;

        rc = hlv_http_request_body_filter(r, &out);

        if (rc != HLV_OK) {
            goto done;
        }

        // Only what the filter consumed counts towards this request. With 100 bytes pre-read and a
        // body of 60, the filter leaves 40 behind and 100 - 40 = 60 is added.
        r->request_length += preread - (r->header_in->last - r->header_in->pos);

        if (!r->headers_in.chunked
            && rb->rest > 0
            && rb->rest <= (off_t) (r->header_in->end - r->header_in->last))
        {
            /* the whole request body may be placed in r->header_in */

            b = hlv_calloc_buf(r->pool);
            if (b == NULL) {
                rc = HLV_HTTP_INTERNAL_SERVER_ERROR;
                goto done;
            }

            // A second descriptor over the free tail of header_in, so no new memory is needed. As
            // the rest fits in that tail, the buffer can become full only when the rest reaches
            // zero, and the rewind in the read loop can't overwrite the part that was pre-read.
            b->temporary = 1;
            b->start = r->header_in->pos;
            b->pos = r->header_in->pos;
            b->last = r->header_in->last;
            b->end = r->header_in->end;

            rb->buf = b;

            r->read_event_handler = hlv_http_read_client_request_body_handler;
            r->write_event_handler = hlv_http_request_empty_handler;

            rc = hlv_http_do_read_client_request_body(r);
            goto done;
        }

    } else {
        /* with no data the filters still compute rb->rest */

        rc = hlv_http_request_body_filter(r, NULL);

        if (rc != HLV_OK) {
            goto done;
        }
    }

    // Both conditions are needed: rest reaches 0 when the framing is decoded, but a filter in
    // between may still be holding data back from the save filter.
    if (rb->rest == 0 && rb->last_saved) {
        /* the whole request body was pre-read */
        r->request_body_no_buffering = 0;
        post_handler(r);
        return HLV_OK;
    }

    if (rb->rest < 0) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "negative request body rest");
        rc = HLV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    clcf = hlv_http_core_loc_conf(r);

    // A body up to a quarter larger than the configured buffer still gets one buffer of its exact
    // size. With a setting of 16384 the limit is 20480, so a rest of 18000 is read into 18000
    // bytes instead of being split by a 16384 byte buffer.
    size = clcf->client_body_buffer_size;
    size += size >> 2;

    if (!r->headers_in.chunked && rb->rest < size) {
        size = (ssize_t) rb->rest;

        // Leaves room for the pre-read part next to the rest, for a handler that wants the body in
        // one piece.
        if (r->request_body_in_single_buf) {
            size += preread;
        }

        // The rest can be zero here when the last buffer hasn't reached the save filter yet; the
        // read loop still needs an rb->buf to work with.
        if (size == 0) {
            size++;
        }

    } else {
        size = clcf->client_body_buffer_size;
    }

    // rb->buf is set only after the pre-read data went through the filters. Until then the save
    // filter finds it NULL and writes nothing to a file.
    rb->buf = hlv_create_temp_buf(r->pool, size);
    if (rb->buf == NULL) {
        rc = HLV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    // From here the read event continues the body, and write events are ignored until the handler
    // takes over.
    r->read_event_handler = hlv_http_read_client_request_body_handler;
    r->write_event_handler = hlv_http_request_empty_handler;

    rc = hlv_http_do_read_client_request_body(r);

done:

    // Buffered reading has called post_handler from the read loop by itself. Unbuffered reading
    // calls it here, on success as well as on HLV_AGAIN, so that the handler can start on a body
    // that is still arriving.
    if (r->request_body_no_buffering
        && (rc == HLV_OK || rc == HLV_AGAIN))
    {
        // The whole body came at once, so there is nothing left to stream and the handler sees an
        // ordinary buffered body. Otherwise reading_body tells it to ask for more.
        if (rc == HLV_OK) {
            r->request_body_no_buffering = 0;

        } else {
            /* rc == HLV_AGAIN */
            r->reading_body = 1;
        }

        // The handler now pulls the data through hlv_http_read_unbuffered_request_body, so the
        // read event must not consume the body on its own.
        r->read_event_handler = hlv_http_block_reading;
        post_handler(r);
    }

    // On an error post_handler isn't going to run, so the reference taken at the top is dropped.
    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        r->main->count--;
    }

    return rc;
}


// Called by a handler that streams the body, each time it wants more. HLV_AGAIN means that more is
// to come; HLV_OK clears reading_body, as the body is complete. The buffers read so far are found
// in rb->bufs.
hlv_int_t
hlv_http_read_unbuffered_request_body(hlv_http_request_t *r)
{
    hlv_int_t  rc;

    if (r->stream) {
        rc = hlv_http_v2_read_unbuffered_request_body(r);

        if (rc == HLV_OK) {
            r->reading_body = 0;
        }

        return rc;
    }

    if (r->connection->read->timedout) {
        r->connection->timedout = 1;
        return HLV_HTTP_REQUEST_TIME_OUT;
    }

    rc = hlv_http_do_read_client_request_body(r);

    if (rc == HLV_OK) {
        r->reading_body = 0;
    }

    return rc;
}


// Read event handler for buffered reading. Success needs no action here, because the read loop has
// called post_handler, and HLV_AGAIN has set the timer and the event for the next round.
static void
hlv_http_read_client_request_body_handler(hlv_http_request_t *r)
{
    hlv_int_t  rc;

    if (r->connection->read->timedout) {
        r->connection->timedout = 1;
        hlv_http_finalize_request(r, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    rc = hlv_http_do_read_client_request_body(r);

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        hlv_http_finalize_request(r, rc);
    }
}


// The read loop shared by buffered and unbuffered reading. The inner loop fills rb->buf and feeds
// the filters; the outer one decides whether the body is complete, more can be read at once, or
// the event must be awaited. It can be entered again at any point, as all its state is in
// r->request_body.
static hlv_int_t
hlv_http_do_read_client_request_body(hlv_http_request_t *r)
{
    off_t                      rest;
    size_t                     size;
    ssize_t                    n;
    hlv_int_t                  rc;
    hlv_uint_t                 flush;
    hlv_chain_t                out;
    hlv_connection_t          *c;
    hlv_http_request_body_t   *rb;
    hlv_http_core_loc_conf_t  *clcf;

    c = r->connection;
    rb = r->request_body;
    // Stays 1 only if this call hands nothing to the filters. They are then run once with no
    // input, so that data they hold back can move on.
    flush = 1;

    for ( ;; ) {
        for ( ;; ) {
            if (rb->rest == 0) {
                break;
            }

            if (rb->buf->last == rb->buf->end) {

                /* the buffer is full: the filters move it on */

                rc = hlv_http_request_body_filter(r, NULL);

                if (rc != HLV_OK) {
                    return rc;
                }

                // Some views into rb->buf are still in use, so the buffer can't be rewound without
                // overwriting data that nobody has consumed yet.
                if (rb->busy != NULL) {
                    if (r->request_body_no_buffering) {
                        // Here the handler is the one holding the buffers, not a slow client, so
                        // the client's read timer must not run meanwhile.
                        if (c->read->timer_set) {
                            hlv_del_timer(c->read);
                        }

                        if (hlv_handle_read_event(c->read, 0) != HLV_OK) {
                            return HLV_HTTP_INTERNAL_SERVER_ERROR;
                        }

                        return HLV_AGAIN;
                    }

                    // A filter that does its own buffering may keep views busy for a while.
                    // Without that flag a busy buffer here means the save filter failed to empty
                    // the chain.
                    if (rb->filter_need_buffering) {
                        clcf = hlv_http_core_loc_conf(r);
                        hlv_add_timer(c->read, clcf->client_body_timeout);

                        if (hlv_handle_read_event(c->read, 0) != HLV_OK) {
                            return HLV_HTTP_INTERNAL_SERVER_ERROR;
                        }

                        return HLV_AGAIN;
                    }

                    hlv_log_error(HLV_LOG_ALERT, c->log, 0,
                                  "busy buffers after request body flush");

                    return HLV_HTTP_INTERNAL_SERVER_ERROR;
                }

                flush = 0;
                // The contents are written out or consumed, so the same memory takes the next part
                // from its start.
                rb->buf->pos = rb->buf->start;
                rb->buf->last = rb->buf->start;
            }

            size = rb->buf->end - rb->buf->last;
            // Unconsumed bytes in the buffer already count against the rest. With length framing
            // the cap keeps recv inside this body; with chunked framing the rest is only an
            // estimate, so bytes of the next request may be read as well.
            rest = rb->rest - (rb->buf->last - rb->buf->pos);

            if ((off_t) size > rest) {
                size = (size_t) rest;
            }

            if (size == 0) {
                break;
            }

            n = c->recv(c, rb->buf->last, size);

            if (n == HLV_AGAIN) {
                break;
            }

            if (n == 0) {
                hlv_log_error(HLV_LOG_INFO, c->log, 0,
                              "client prematurely closed connection");
            }

            if (n == 0 || n == HLV_ERROR) {
                c->error = 1;
                return HLV_HTTP_BAD_REQUEST;
            }

            rb->buf->last += n;
            r->request_length += n;

            flush = 0;
            out.buf = rb->buf;
            out.next = NULL;

            rc = hlv_http_request_body_filter(r, &out);

            if (rc != HLV_OK) {
                return rc;
            }

            if (rb->rest == 0) {
                break;
            }

            // Room left in the buffer means recv gave less than was asked or the cap was reached,
            // so the outer loop checks the state. A full buffer goes round again to be flushed and
            // rewound.
            if (rb->buf->last < rb->buf->end) {
                break;
            }
        }

        if (flush) {
            rc = hlv_http_request_body_filter(r, NULL);

            if (rc != HLV_OK) {
                return rc;
            }
        }

        if (rb->rest == 0 && rb->last_saved) {
            break;
        }

        // A rest of zero without last_saved means that there is nothing more to read but a filter
        // still has to release the end; it gets another turn through the event or the timer.
        if (!c->read->ready || rb->rest == 0) {

            clcf = hlv_http_core_loc_conf(r);
            // The timeout is set for each wait, so it limits the pause between two reads and not
            // the time for the whole body.
            hlv_add_timer(c->read, clcf->client_body_timeout);

            if (hlv_handle_read_event(c->read, 0) != HLV_OK) {
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            return HLV_AGAIN;
        }
    }

    // Only chunked framing can leave bytes here, since length framing caps recv at the end of the
    // body.
    if (hlv_http_copy_pipelined_header(r, rb->buf) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (c->read->timer_set) {
        hlv_del_timer(c->read);
    }

    // The event handler is changed before the call because post_handler may install its own. In
    // unbuffered mode the caller learns of the end from HLV_OK instead.
    if (!r->request_body_no_buffering) {
        r->read_event_handler = hlv_http_block_reading;
        rb->post_handler(r);
    }

    return HLV_OK;
}


// Moves what rb->bufs holds to the temporary file and leaves the list empty. The file's descriptor
// is set up on the first call, so a body that stays in memory costs none.
static hlv_int_t
hlv_http_write_request_body(hlv_http_request_t *r)
{
    ssize_t                    n;
    hlv_chain_t               *cl, *ln;
    hlv_temp_file_t           *tf;
    hlv_http_request_body_t   *rb;
    hlv_http_core_loc_conf_t  *clcf;

    rb = r->request_body;

    if (rb->temp_file == NULL) {
        tf = hlv_pcalloc_type<hlv_temp_file_t>(r->pool);
        if (tf == NULL) {
            return HLV_ERROR;
        }

        clcf = hlv_http_core_loc_conf(r);

        // No file is open yet. A body with data leaves its creation to the write further down;
        // only the empty body has to create it explicitly.
        tf->file.fd = HLV_INVALID_FILE;
        tf->file.log = r->connection->log;
        tf->path = clcf->client_body_temp_path;
        tf->pool = r->pool;
        tf->warn = (char *) "a client request body is buffered to a temporary file";
        tf->log_level = r->request_body_file_log_level;
        tf->persistent = r->request_body_in_persistent_file;
        tf->clean = r->request_body_in_clean_file;

        if (r->request_body_file_group_access) {
            tf->access = 0660;
        }

        rb->temp_file = tf;

        if (rb->bufs == NULL) {
            /* empty body with r->request_body_in_file_only */

            if (hlv_create_temp_file(&tf->file, tf->path, tf->pool,
                                     tf->persistent, tf->clean, tf->access)
                != HLV_OK)
            {
                return HLV_ERROR;
            }

            return HLV_OK;
        }
    }

    if (rb->bufs == NULL) {
        return HLV_OK;
    }

    n = hlv_write_chain_to_temp_file(rb->temp_file, rb->bufs);

    if (n == HLV_ERROR) {
        return HLV_ERROR;
    }

    // The next part is written after this one.
    rb->temp_file->offset += n;

    /* mark all buffers as written */

    for (cl = rb->bufs; cl; /* void */) {

        // These are the same buffers that the framing decoder has in its own chains. Marking them
        // empty lets hlv_chain_update_chains take them back for reuse, and the read loop counts on
        // that before it rewinds rb->buf. Only the links are freed here.
        cl->buf->pos = cl->buf->last;

        ln = cl;
        cl = cl->next;
        hlv_free_chain(r->pool, ln);
    }

    rb->bufs = NULL;

    return HLV_OK;
}


// Gets rid of the body without blocking the caller: what has arrived is dropped at once, and the
// rest is left to hlv_http_discarded_request_body_handler. HLV_OK therefore doesn't mean that the
// body is gone; r->discard_body tells whether it is still being read.
hlv_int_t
hlv_http_discard_request_body(hlv_http_request_t *r)
{
    ssize_t       size;
    hlv_int_t     rc;
    hlv_event_t  *rev;

    if (r != r->main || r->discard_body || r->request_body) {
        return HLV_OK;
    }

    if (r->stream) {
        /* the stream's DATA frames are dropped as they arrive */
        r->stream->skip_data = 1;
        return HLV_OK;
    }

    if (hlv_http_test_expect(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    rev = r->connection->read;

    // A timer left from earlier reading must not expire while the response is being made.
    if (rev->timer_set) {
        hlv_del_timer(rev);
    }

    if (r->headers_in.content_length_n <= 0 && !r->headers_in.chunked) {
        return HLV_OK;
    }

    size = r->header_in->last - r->header_in->pos;

    // A chunked body goes through the filter even when no bytes are waiting, because that call
    // creates the parser state and turns content_length_n into a usable count for the reads that
    // follow.
    if (size || r->headers_in.chunked) {
        rc = hlv_http_discard_request_body_filter(r, r->header_in);

        if (rc != HLV_OK) {
            return rc;
        }

        // The whole body was already there. Anything after it stays in header_in, where the filter
        // left pos at the first byte of the next request.
        if (r->headers_in.content_length_n == 0) {
            return HLV_OK;
        }
    }

    rc = hlv_http_read_discarded_request_body(r);

    if (rc == HLV_OK) {
        r->lingering_close = 0;
        return HLV_OK;
    }

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    /* rc == HLV_AGAIN */

    r->read_event_handler = hlv_http_discarded_request_body_handler;

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The reference keeps the request alive while the read event drains the body, even if the
    // response is finished first. The flag makes further calls to read or discard the body return
    // early.
    r->count++;
    r->discard_body = 1;

    return HLV_OK;
}


// Read event handler while a body is drained in the background. If lingering_time is set it is an
// absolute deadline in seconds, after which draining is given up; zero means no deadline and no
// timer is set here.
void
hlv_http_discarded_request_body_handler(hlv_http_request_t *r)
{
    hlv_int_t                  rc;
    hlv_msec_t                 timer;
    hlv_event_t               *rev;
    hlv_connection_t          *c;
    hlv_http_core_loc_conf_t  *clcf;

    c = r->connection;
    rev = c->read;

    if (rev->timedout) {
        c->timedout = 1;
        c->error = 1;
        hlv_http_finalize_request(r, HLV_ERROR);
        return;
    }

    if (r->lingering_time) {
        timer = (hlv_msec_t) r->lingering_time - (hlv_msec_t) hlv_time();

        // The subtraction is unsigned, so a deadline in the past wraps and shows up as negative
        // once it is cast. A deadline of 1000 seen at 1003 gives -3 and ends the request.
        if ((hlv_msec_int_t) timer <= 0) {
            r->discard_body = 0;
            r->lingering_close = 0;
            hlv_http_finalize_request(r, HLV_ERROR);
            return;
        }

    } else {
        timer = 0;
    }

    rc = hlv_http_read_discarded_request_body(r);

    if (rc == HLV_OK) {
        // The connection is clear of this body, so it no longer needs a lingering close. The
        // finalize call goes with the reference taken when the draining was started.
        r->discard_body = 0;
        r->lingering_close = 0;
        r->lingering_time = 0;
        hlv_http_finalize_request(r, HLV_DONE);
        return;
    }

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        c->error = 1;
        hlv_http_finalize_request(r, HLV_ERROR);
        return;
    }

    /* rc == HLV_AGAIN */

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        c->error = 1;
        hlv_http_finalize_request(r, HLV_ERROR);
        return;
    }

    if (timer) {

        clcf = hlv_http_core_loc_conf(r);

        // Seconds become milliseconds, capped by the pause allowed between reads. With 30 seconds
        // left and a lingering_timeout of 5000 the timer is 5000; with 2 seconds left it is 2000.
        timer *= 1000;

        if (timer > clcf->lingering_timeout) {
            timer = clcf->lingering_timeout;
        }

        hlv_add_timer(rev, timer);
    }
}


// Reads and drops bytes until content_length_n reaches 0, the socket runs dry (HLV_AGAIN) or the
// connection ends. An end or an error on the connection also returns HLV_OK, because there is
// nothing more to drain.
static hlv_int_t
hlv_http_read_discarded_request_body(hlv_http_request_t *r)
{
    size_t     size;
    ssize_t    n;
    hlv_int_t  rc;
    hlv_buf_t  b;
    u_char     buffer[HLV_HTTP_DISCARD_BUFFER_SIZE];

    // If the loop ends before any recv, the zeroed pointers make the leftover below count as 0
    // bytes.
    hlv_memzero(&b, sizeof(hlv_buf_t));

    b.temporary = 1;

    for ( ;; ) {
        if (r->headers_in.content_length_n == 0) {
            break;
        }

        if (!r->connection->read->ready) {
            return HLV_AGAIN;
        }

        // For length framing this is the exact number of bytes left, so the next request isn't
        // touched. For chunked framing it is an estimate that the filter renews after every
        // buffer.
        size = (size_t) hlv_min(r->headers_in.content_length_n,
                                HLV_HTTP_DISCARD_BUFFER_SIZE);

        n = r->connection->recv(r->connection, buffer, size);

        if (n == HLV_ERROR) {
            r->connection->error = 1;
            return HLV_OK;
        }

        if (n == HLV_AGAIN) {
            return HLV_AGAIN;
        }

        if (n == 0) {
            return HLV_OK;
        }

        b.pos = buffer;
        b.last = buffer + n;

        rc = hlv_http_discard_request_body_filter(r, &b);

        if (rc != HLV_OK) {
            return rc;
        }
    }

    if (hlv_http_copy_pipelined_header(r, &b) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->read_event_handler = hlv_http_block_reading;

    return HLV_OK;
}


/*
 * a size line with its extension, and the trailer section, are bounded as
 * a header line is: by one large header buffer
 */
static hlv_http_chunked_t *
hlv_http_request_body_chunked_state(hlv_http_request_t *r)
{
    hlv_http_chunked_t        *ctx;
    hlv_http_core_srv_conf_t  *cscf;

    ctx = hlv_pcalloc_type<hlv_http_chunked_t>(r->pool);
    if (ctx == NULL) {
        return NULL;
    }

    cscf = hlv_http_core_srv_conf(r);

    ctx->max_line = cscf->large_client_header_buffers.size;

    return ctx;
}


// Consumes the body bytes in b by moving b->pos and leaves whatever follows the body.
// content_length_n is updated for the caller: 0 means the body is complete, another value is how
// much to ask for next.
static hlv_int_t
hlv_http_discard_request_body_filter(hlv_http_request_t *r, hlv_buf_t *b)
{
    size_t                     size;
    hlv_int_t                  rc;
    hlv_http_request_body_t   *rb;
    hlv_http_core_srv_conf_t  *cscf;

    if (r->headers_in.chunked) {

        rb = r->request_body;

        // Created only to carry the parser state from one read to the next. From then on
        // r->request_body isn't NULL, which the entry points take to mean that the body has been
        // dealt with.
        if (rb == NULL) {

            rb = (hlv_http_request_body_t *) hlv_pcalloc(r->pool,
                                               sizeof(hlv_http_request_body_t));
            if (rb == NULL) {
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            rb->chunked = hlv_http_request_body_chunked_state(r);
            if (rb->chunked == NULL) {
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            r->request_body = rb;
        }

        for ( ;; ) {

            rc = hlv_http_parse_chunked(r, b, rb->chunked);

            if (rc == HLV_OK) {

                size = b->last - b->pos;

                // With 100 bytes of the chunk to go and 130 in the buffer, pos moves by 100 and
                // the parser continues at the next size line. With 60 in the buffer, all of it is
                // dropped and 40 remain for the next read.
                if ((off_t) size > rb->chunked->size) {
                    b->pos += (size_t) rb->chunked->size;
                    rb->chunked->size = 0;

                } else {
                    rb->chunked->size -= size;
                    b->pos = b->last;
                }

                continue;
            }

            if (rc == HLV_DONE) {

                /* the last chunk and its trailer are in: the body is whole */

                r->headers_in.content_length_n = 0;
                break;
            }

            if (rc == HLV_AGAIN) {

                /* set amount of data we want to see next time */

                cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                           r, hlv_http_core_module);

                r->headers_in.content_length_n = hlv_max(rb->chunked->length,
                               (off_t) cscf->large_client_header_buffers.size);
                break;
            }

            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "client sent invalid chunked body");

            return HLV_HTTP_BAD_REQUEST;
        }

    } else {
        size = b->last - b->pos;

        // Equal sizes take the other branch, which also ends with a count of 0.
        if ((off_t) size > r->headers_in.content_length_n) {
            b->pos += (size_t) r->headers_in.content_length_n;
            r->headers_in.content_length_n = 0;

        } else {
            b->pos = b->last;
            r->headers_in.content_length_n -= size;
        }
    }

    return HLV_OK;
}


/*
 * Bytes read past the discarded body belong to the next request: they
 * are appended to the header buffer (or a large one), where the
 * keep-alive path finds a pipelined request.
 */
static hlv_int_t
hlv_http_copy_pipelined_header(hlv_http_request_t *r, hlv_buf_t *buf)
{
    size_t                     n;
    hlv_buf_t                 *b;
    hlv_chain_t               *cl;
    hlv_http_connection_t     *hc;
    hlv_http_core_srv_conf_t  *cscf;

    b = r->header_in;
    n = buf->last - buf->pos;

    // Nothing was read past the body, or the bytes already are in the header buffer.
    if (buf == b || n == 0) {
        return HLV_OK;
    }

    if (n > (size_t) (b->end - b->last)) {

        hc = r->http_connection;

        // A large header buffer already released on this connection is preferred to a new one.
        if (hc->free) {
            cl = hc->free;
            hc->free = cl->next;

            b = cl->buf;

            if ((size_t) (b->end - b->start) < n) {
                hlv_free_chain(r->connection->pool, cl);
                goto too_large;
            }

        } else {
            cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                       r, hlv_http_core_module);

            if (n > cscf->large_client_header_buffers.size) {
                goto too_large;
            }

            // Taken from the connection's pool and not from r->pool, since the buffer has to
            // outlive this request to serve the next one.
            b = hlv_create_temp_buf(r->connection->pool,
                                    cscf->large_client_header_buffers.size);
            if (b == NULL) {
                return HLV_ERROR;
            }

            cl = hlv_alloc_chain_link(r->connection->pool);
            if (cl == NULL) {
                return HLV_ERROR;
            }

            cl->buf = b;
        }

        // Listed as busy like any large header buffer in use, and header_in is pointed at it so
        // that the copied bytes are found there.
        cl->next = hc->busy;
        hc->busy = cl;
        hc->nbusy++;

        r->header_in = b;
    }

    b->last = hlv_cpymem(b->last, buf->pos, n);
    buf->pos = buf->last;

    r->request_length -= n;

    return HLV_OK;

too_large:

    hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                  "too large pipelined header after reading body");

    return HLV_ERROR;
}


// Answers a client that sent its header with an Expect of 100-continue and may wait for the
// interim response before it sends the body. Both entry points call this before reading from the
// socket. HLV_ERROR means the response couldn't be sent whole.
static hlv_int_t
hlv_http_test_expect(hlv_http_request_t *r)
{
    ssize_t  n;

    if (r->expect_tested
        || r->headers_in.expect == NULL
        || r->http_version < HLV_HTTP_VERSION_11
        || r->stream)
    {
        return HLV_OK;
    }

    // Set before the value is looked at, so the interim response goes out at most once however
    // often this is called.
    r->expect_tested = 1;

    if (r->headers_in.expect->value.len != sizeof("100-continue") - 1
        || hlv_strncasecmp(r->headers_in.expect->value.data,
                           (u_char *) "100-continue",
                           sizeof("100-continue") - 1)
           != 0)
    {
        return HLV_OK;
    }

    n = r->connection->send(r->connection,
                            (u_char *) "HTTP/1.1 100 Continue" CRLF CRLF,
                            sizeof("HTTP/1.1 100 Continue" CRLF CRLF) - 1);

    if (n == sizeof("HTTP/1.1 100 Continue" CRLF CRLF) - 1) {
        return HLV_OK;
    }

    /* 25 bytes on a fresh connection: a short write is a broken one */

    r->connection->error = 1;

    return HLV_ERROR;
}


// Picks the decoder by the framing. A NULL chain is valid and useful: the first such call sets
// rb->rest, and later ones give the filters a chance to pass on what they hold.
static hlv_int_t
hlv_http_request_body_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    if (r->headers_in.chunked) {
        return hlv_http_request_body_chunked_filter(r, in);

    } else {
        return hlv_http_request_body_length_filter(r, in);
    }
}


/* a view of the buffer's unconsumed bytes for the filters after these */
static hlv_chain_t *
hlv_http_request_body_view(hlv_http_request_t *r, hlv_http_request_body_t *rb)
{
    hlv_buf_t    *b;
    hlv_chain_t  *tl;

    // Views are recycled through rb->free, so a long body needs no new one for each read. The
    // memory they point to isn't theirs.
    tl = hlv_chain_get_free_buf(r->pool, &rb->free);
    if (tl == NULL) {
        return NULL;
    }

    b = tl->buf;

    // A recycled view still has the pointers and flags of its last use, last_buf among them.
    hlv_memzero(b, sizeof(hlv_buf_t));

    b->temporary = 1;
    b->tag = (hlv_buf_tag_t) &hlv_http_read_client_request_body;
    b->flush = r->request_body_no_buffering;

    return tl;
}


/* the end of the body: a last buffer without memory, which the output
 * chain passes as a special one rather than as an empty data buffer */
static hlv_chain_t *
hlv_http_request_body_last_view(hlv_http_request_t *r,
    hlv_http_request_body_t *rb)
{
    hlv_chain_t  *tl;

    tl = hlv_http_request_body_view(r, rb);
    if (tl == NULL) {
        return NULL;
    }

    tl->buf->temporary = 0;
    tl->buf->last_buf = 1;

    return tl;
}


// Cuts the input at the declared length. Each view shares memory with its input buffer, whose pos
// is moved past the bytes taken, so nothing is copied and the excess stays with the caller.
static hlv_int_t
hlv_http_request_body_length_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    size_t                    size;
    hlv_int_t                 rc;
    hlv_buf_t                *b;
    hlv_chain_t              *cl, *tl, *out, **ll;
    hlv_http_request_body_t  *rb;

    rb = r->request_body;

    out = NULL;
    ll = &out;

    // -1 means that no filter pass has been made yet.
    if (rb->rest == -1) {
        rb->rest = r->headers_in.content_length_n;

        // An empty body still sends a last buffer, or the save filter would not learn that the
        // body is complete.
        if (rb->rest == 0) {

            tl = hlv_http_request_body_last_view(r, rb);
            if (tl == NULL) {
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            *ll = tl;
            ll = &tl->next;
        }
    }

    for (cl = in; cl; cl = cl->next) {

        // The body is complete, so further input belongs to the next request and is left alone.
        if (rb->rest == 0) {
            break;
        }

        tl = hlv_http_request_body_view(r, rb);
        if (tl == NULL) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        b = tl->buf;

        b->start = cl->buf->pos;
        b->pos = cl->buf->pos;
        b->last = cl->buf->last;
        b->end = cl->buf->end;

        size = cl->buf->last - cl->buf->pos;

        // With a rest of 100 and 130 bytes in the buffer, the view is cut to 100 bytes and marked
        // last, and 30 stay behind pos. An exact fit must take the second branch too, since that
        // is where last_buf is set.
        if ((off_t) size < rb->rest) {
            cl->buf->pos = cl->buf->last;
            rb->rest -= size;

        } else {
            cl->buf->pos += (size_t) rb->rest;
            rb->rest = 0;
            b->last = cl->buf->pos;
            b->last_buf = 1;
        }

        *ll = tl;
        ll = &tl->next;
    }

    // rb->rest is brought up to date before this call because the save filter decides from it
    // whether the body is complete. The call is made even with an empty chain.
    rc = hlv_http_top_request_body_filter(r, out);

    // Views that were consumed return to rb->free; those with data still in use stay on rb->busy,
    // which the read loop checks before it reuses the buffer.
    hlv_chain_update_chains(r->pool, &rb->free, &rb->busy, &out,
                            (hlv_buf_tag_t) &hlv_http_read_client_request_body);

    return rc;
}


// Strips the chunk framing and passes on views of the data alone. The total isn't known ahead, so
// rb->rest is an estimate of what to read next until the last chunk makes it 0.
static hlv_int_t
hlv_http_request_body_chunked_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    size_t                     size;
    hlv_int_t                  rc;
    hlv_buf_t                 *b;
    hlv_chain_t               *cl, *out, *tl, **ll;
    hlv_http_request_body_t   *rb;
    hlv_http_core_loc_conf_t  *clcf;
    hlv_http_core_srv_conf_t  *cscf;

    rb = r->request_body;

    out = NULL;
    ll = &out;

    if (rb->rest == -1) {

        rb->chunked = hlv_http_request_body_chunked_state(r);
        if (rb->chunked == NULL) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                   r, hlv_http_core_module);

        // From here content_length_n counts the decoded bytes received so far, and at the end it
        // holds the true body length. The rest starts above zero so that the read loop doesn't
        // take the body for complete.
        r->headers_in.content_length_n = 0;
        rb->rest = cscf->large_client_header_buffers.size;
    }

    for (cl = in; cl; cl = cl->next) {

        // Small chunks are joined only within one input buffer, as the view being extended must
        // lie in the same memory.
        b = NULL;

        for ( ;; ) {

            rc = hlv_http_parse_chunked(r, cl->buf, rb->chunked);

            if (rc == HLV_OK) {

                clcf = hlv_http_core_loc_conf(r);

                // A limit of 0 turns the check off. The limit is compared by subtraction, so a
                // huge chunk size can't overflow a sum: with a limit of 1000 and 900 received, 100
                // is less than a chunk of 200 and the body is refused before that chunk is passed
                // on.
                if (clcf->client_max_body_size
                    && clcf->client_max_body_size
                       - r->headers_in.content_length_n < rb->chunked->size)
                {
                    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                                  "client intended to send too large chunked "
                                  "body: %O+%O bytes",
                                  r->headers_in.content_length_n,
                                  rb->chunked->size);

                    // The client may still be sending; a lingering close gives it a chance to
                    // receive the error response.
                    r->lingering_close = 1;

                    return HLV_HTTP_REQUEST_ENTITY_TOO_LARGE;
                }

                // A small chunk that is wholly in the buffer is moved back over the framing to
                // join the previous view. For 5, hello, 5, world the second word lands right after
                // the first and a single view of 10 bytes goes on. Without this, a body of tiny
                // chunks would need a view for each.
                if (b
                    && rb->chunked->size <= 128
                    && cl->buf->last - cl->buf->pos >= rb->chunked->size)
                {
                    r->headers_in.content_length_n += rb->chunked->size;

                    if (rb->chunked->size < 8) {

                        // Source and destination may overlap. Copying forwards is correct because
                        // the destination lies before the source; longer pieces use memmove for
                        // the same reason.
                        while (rb->chunked->size) {
                            *b->last++ = *cl->buf->pos++;
                            rb->chunked->size--;
                        }

                    } else {
                        hlv_memmove(b->last, cl->buf->pos, rb->chunked->size);
                        b->last += rb->chunked->size;
                        cl->buf->pos += rb->chunked->size;
                        rb->chunked->size = 0;
                    }

                    continue;
                }

                tl = hlv_http_request_body_view(r, rb);
                if (tl == NULL) {
                    return HLV_HTTP_INTERNAL_SERVER_ERROR;
                }

                b = tl->buf;

                b->start = cl->buf->pos;
                b->pos = cl->buf->pos;
                b->last = cl->buf->last;
                b->end = cl->buf->end;

                *ll = tl;
                ll = &tl->next;

                size = cl->buf->last - cl->buf->pos;

                // If the chunk ends inside the buffer, the parser goes on with the framing after
                // it. If not, the whole buffer is chunk data and size keeps what must come from
                // later reads.
                if ((off_t) size > rb->chunked->size) {
                    cl->buf->pos += (size_t) rb->chunked->size;
                    r->headers_in.content_length_n += rb->chunked->size;
                    rb->chunked->size = 0;

                } else {
                    rb->chunked->size -= size;
                    r->headers_in.content_length_n += size;
                    cl->buf->pos = cl->buf->last;
                }

                // The view ends where the chunk data ends and leaves out the framing that follows.
                b->last = cl->buf->pos;

                continue;
            }

            if (rc == HLV_DONE) {

                /* the last chunk and its trailer are in: the body is whole */

                rb->rest = 0;

                tl = hlv_http_request_body_last_view(r, rb);
                if (tl == NULL) {
                    return HLV_HTTP_INTERNAL_SERVER_ERROR;
                }

                *ll = tl;
                ll = &tl->next;

                break;
            }

            if (rc == HLV_AGAIN) {

                /* set rb->rest, amount of data we want to see next time */

                cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                           r, hlv_http_core_module);

                rb->rest = hlv_max(rb->chunked->length,
                               (off_t) cscf->large_client_header_buffers.size);

                break;
            }

            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "client sent invalid chunked body");

            return HLV_HTTP_BAD_REQUEST;
        }
    }

    rc = hlv_http_top_request_body_filter(r, out);

    hlv_chain_update_chains(r->pool, &rb->free, &rb->busy, &out,
                            (hlv_buf_tag_t) &hlv_http_read_client_request_body);

    return rc;
}


// The end of the filter chain: it appends the buffers to rb->bufs and decides when they must go to
// the file. The links are new but the buffers are shared with the decoder, so changing their pos
// here is seen there.
hlv_int_t
hlv_http_request_body_save_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_buf_t                *b;
    hlv_chain_t              *cl, *tl, **ll;
    hlv_http_request_body_t  *rb;

    rb = r->request_body;

    ll = &rb->bufs;

    for (cl = rb->bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    for (cl = in; cl; cl = cl->next) {

        // Any buffer after the last one is an error. The list is closed first on this path and the
        // next, so that rb->bufs stays properly terminated.
        if (rb->last_saved) {
            hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                          "duplicate last buf in save filter");
            *ll = NULL;
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        tl = hlv_alloc_chain_link(r->pool);
        if (tl == NULL) {
            *ll = NULL;
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        tl->buf = cl->buf;
        *ll = tl;
        ll = &tl->next;

        if (cl->buf->last_buf) {
            rb->last_saved = 1;
        }
    }

    *ll = NULL;

    // The handler takes the buffers from rb->bufs itself, so nothing is written to a file.
    if (r->request_body_no_buffering) {
        return HLV_OK;
    }

    if (rb->rest > 0) {

        // A full rb->buf is about to be rewound by the read loop, so its data must be in the file
        // first. While there is room the data stays in memory, and so does pre-read data, for
        // which rb->buf isn't set yet.
        if (rb->bufs && rb->buf && rb->buf->last == rb->buf->end
            && hlv_http_write_request_body(r) != HLV_OK)
        {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        return HLV_OK;
    }

    // All bytes are decoded, but a filter in between hasn't released the end yet.
    if (!rb->last_saved) {
        return HLV_OK;
    }

    // Once a part is in the file the tail follows it, so the handler finds the body in one place
    // and not split between memory and file.
    if (rb->temp_file || r->request_body_in_file_only) {

        if (rb->bufs && rb->bufs->buf->in_file) {
            hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                          "body already in file");
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (hlv_http_write_request_body(r) != HLV_OK) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The write above emptied rb->bufs, so one buffer covering the file from 0 to its end now
        // stands for the whole body. For an empty file the list stays NULL.
        if (rb->temp_file->file.offset != 0) {

            cl = hlv_chain_get_free_buf(r->pool, &rb->free);
            if (cl == NULL) {
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            b = cl->buf;

            hlv_memzero(b, sizeof(hlv_buf_t));

            b->in_file = 1;
            b->file_last = rb->temp_file->file.offset;
            b->file = &rb->temp_file->file;

            rb->bufs = cl;
        }
    }

    return HLV_OK;
}
