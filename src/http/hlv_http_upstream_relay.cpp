/*
 * The response body's way from the backend to the client: buffered
 * through the event pipe (with a temporary file, the only way that can
 * store the response), unbuffered chunk by chunk, or as a tunnel once the
 * backend switched protocols; and the decisions that end each of them.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


// Picks one of three relay modes after the response header is sent, installs that mode's event
// handlers on the request and the upstream, and runs its first pass by hand. From then on, read
// and write events on either connection enter through small wrappers that check timeouts and call
// the mode's shared worker, which moves data, re-arms events and finalises the request when an end
// condition holds. The modes share u->buffer, which may still hold body bytes read along with the
// header, so each consumes those before reading more. Finalising ends the exchange, so callers
// return right after it. Storing runs from the buffered mode before finalisation, while the
// temporary file is still there.
static void hlv_http_upstream_process_upstream(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static void hlv_http_upstream_process_downstream(hlv_http_request_t *r);
static void hlv_http_upstream_process_request(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static void hlv_http_upstream_process_non_buffered_request(
    hlv_http_request_t *r, hlv_uint_t do_write);
static void hlv_http_upstream_process_upgraded(hlv_http_request_t *r,
    hlv_uint_t from_upstream, hlv_uint_t do_write);


// Settings such as send_timeout, send_lowat and tcp_nodelay for the client side come from this
// core location configuration; those for the backend side come from u->conf.
static hlv_http_core_loc_conf_t *
hlv_http_upstream_clcf(hlv_http_request_t *r)
{
    return hlv_http_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               r, hlv_http_core_module);
}


// Adapter that lets the event pipe, which knows only an opaque context, send through the request's
// output filters. setup_pipe passes r as that context, so the cast relies on p->output_ctx being
// the request.
static hlv_int_t
hlv_http_upstream_output_filter(void *data, hlv_chain_t *chain)
{
    return hlv_http_output_filter(static_cast<hlv_http_request_t *>(data),
                                  chain);
}


/* a timer on an event that waits, none on one that does not */
static void
hlv_http_upstream_event_timer(hlv_event_t *ev, hlv_msec_t timeout)
{
    // An active event that is not ready is waiting for the peer, so only then does the timeout
    // run. If the event is ready, or is not registered, a timer left from an earlier wait is
    // removed, or it would fire while the delay is on our side.
    if (ev->active && !ev->ready) {
        hlv_add_timer(ev, timeout);

    } else if (ev->timer_set) {
        hlv_del_timer(ev);
    }
}


// Chooses the flags for re-arming a read event: HLV_CLOSE_EVENT once the read side has seen EOF or
// an error, since nothing more will be read from it, otherwise 0.
static hlv_uint_t
hlv_http_upstream_read_flags(hlv_connection_t *c)
{
    return (c->read->eof || c->read->error) ? HLV_CLOSE_EVENT : 0;
}


/* unbuffered */

hlv_buf_t *
hlv_http_upstream_out_buf(hlv_http_request_t *r, hlv_http_upstream_t *u,
    u_char *pos, size_t n)
{
    hlv_buf_t    *b;
    hlv_chain_t  *cl, **ll;

    // The new link goes at the tail, because out_bufs is sent in list order and the body bytes
    // must keep the order they arrived in.
    for (ll = &u->out_bufs; *ll; ll = &(*ll)->next) { /* void */ }

    cl = hlv_chain_get_free_buf(r->pool, &u->free_bufs);
    if (cl == NULL) {
        return NULL;
    }

    *ll = cl;

    b = cl->buf;

    // The buffer only points at the n bytes at pos and copies nothing, so that memory must stay
    // untouched until the buffer has been sent. Flush makes the filters pass the chunk on instead
    // of holding it for more data, and the tag lets hlv_chain_update_chains recognise the buffer
    // as ours and return it to free_bufs.
    b->flush = 1;
    b->memory = 1;
    b->pos = pos;
    b->last = pos + n;
    b->tag = u->output.tag;

    return b;
}


// Describes n bytes inside a raw pipe buffer as a separate output buffer and appends it to the
// pipe's input chain. An input filter can call it several times for one raw buffer, for example
// once per piece of body between framing bytes, and then hands the raw buffer over with
// hlv_http_upstream_pipe_release.
hlv_buf_t *
hlv_http_upstream_pipe_buf(hlv_event_pipe_t *p, hlv_buf_t *buf, u_char *pos,
    size_t n)
{
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    cl = hlv_chain_get_free_buf(p->pool, &p->free);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;

    // A link from the free list may carry flags and shadow pointers from its last use, so the
    // whole structure is cleared before the new fields are set.
    hlv_memzero(b, sizeof(hlv_buf_t));

    b->pos = pos;
    b->last = pos + n;
    // Start and end are those of the raw buffer, not of the piece, so the piece still identifies
    // the full memory block it lies in.
    b->start = buf->start;
    b->end = buf->end;
    b->tag = p->tag;
    b->temporary = 1;
    b->recycled = 1;
    b->num = buf->num;

    hlv_event_pipe_append_in(p, cl);

    return b;
}


// Settles who gives the raw buffer back once it has been cut into pieces. Pass the last piece as
// b, or NULL if the raw buffer yielded no body bytes.
hlv_int_t
hlv_http_upstream_pipe_release(hlv_event_pipe_t *p, hlv_buf_t *buf,
    hlv_buf_t *b)
{
    // The last piece keeps a pointer to the raw buffer and is marked as its last shadow, so the
    // raw memory is held until that piece is done with. Releasing it earlier would let new data
    // overwrite bytes still to be sent.
    if (b) {
        b->shadow = buf;
        b->last_shadow = 1;

        return HLV_OK;
    }

    // No output refers to the raw buffer, so it can go back to the pipe for reading at once.
    return hlv_event_pipe_add_free_buf(p, buf);
}


// Fills u->resolved from a parsed URL. r->upstream must exist already, and it is changed only once
// the allocation has succeeded.
hlv_int_t
hlv_http_upstream_set_resolved(hlv_http_request_t *r, const hlv_url_t *url)
{
    hlv_http_upstream_resolved_t  *ur;

    ur = hlv_pcalloc_type<hlv_http_upstream_resolved_t>(r->pool);
    if (ur == NULL) {
        return HLV_ERROR;
    }

    // Only the first address is taken, hence naddrs is 1. Without any address the zeroed sockaddr,
    // socklen and naddrs stay, and just the host and port are known.
    if (url->addrs) {
        ur->sockaddr = url->addrs[0].sockaddr;
        ur->socklen = url->addrs[0].socklen;
        ur->name = url->addrs[0].name;
        ur->naddrs = 1;
    }

    ur->host = url->host;
    ur->port = url->port;
    ur->no_port = url->no_port;

    r->upstream->resolved = ur;

    return HLV_OK;
}


// Puts the link cl, which holds the generated request header, in front of the request body and
// makes it the new request_bufs. Whatever cl->next held is overwritten, so cl must be a single
// link. On HLV_ERROR request_bufs already points at the unfinished chain, so the caller has to
// give up on the request.
hlv_int_t
hlv_http_upstream_link_body(hlv_http_request_t *r, hlv_chain_t *cl)
{
    hlv_buf_t    *b;
    hlv_chain_t  *body;

    body = r->upstream->request_bufs;
    r->upstream->request_bufs = cl;

    for ( ; body; body = body->next) {
        b = hlv_alloc_buf(r->pool);
        if (b == NULL) {
            return HLV_ERROR;
        }

        // The buffer structure is copied but the bytes are shared. Sending moves pos in the copy,
        // while the body's own buffers keep their positions.
        hlv_memcpy(b, body->buf, sizeof(hlv_buf_t));

        cl->next = hlv_alloc_chain_link(r->pool);
        if (cl->next == NULL) {
            return HLV_ERROR;
        }

        cl = cl->next;
        cl->buf = b;
    }

    // Ends the chain explicitly, which also covers an empty body, where the loop never ran and cl
    // is still the header link.
    cl->next = NULL;

    return HLV_OK;
}


// The plain filter needs no preparation; the function exists because send_non_buffered calls
// input_filter_init without testing it for NULL.
hlv_int_t
hlv_http_upstream_non_buffered_filter_init(void *data)
{
    (void) data;

    return HLV_OK;
}


// Accounts for bytes already sitting at u->buffer.last: queues them for output, advances last past
// them and lowers the remaining length. u->length is -1 while the size is unknown, and 0 once the
// body is complete.
hlv_int_t
hlv_http_upstream_non_buffered_filter(void *data, ssize_t bytes)
{
    hlv_buf_t            *b;
    hlv_http_request_t   *r = static_cast<hlv_http_request_t *>(data);
    hlv_http_upstream_t  *u = r->upstream;

    // The body is already complete, so these bytes are dropped: neither queued nor covered by
    // buffer.last. The surplus is not treated as an error.
    if (u->length == 0) {
        hlv_log_error(HLV_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");
        return HLV_OK;
    }

    b = hlv_http_upstream_out_buf(r, u, u->buffer.last, bytes);
    if (b == NULL) {
        return HLV_ERROR;
    }

    u->buffer.last += bytes;

    // With an unknown length there is nothing to count down; -1 is kept so that non_buffered_ended
    // takes the backend's EOF as the normal end.
    if (u->length == -1) {
        return HLV_OK;
    }

    // Cuts the queued buffer at the promised length. With 100 bytes left and 130 received, the
    // client gets 100 and the length becomes 0, while u->buffer.last has moved on by all 130.
    if (bytes > u->length) {
        hlv_log_error(HLV_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        b->last = b->pos + u->length;
        u->length = 0;

        return HLV_OK;
    }

    u->length -= bytes;

    return HLV_OK;
}


// Write handler for the client connection in unbuffered mode. It calls the worker with do_write
// set, because the event means that output held back earlier may now fit.
static void
hlv_http_upstream_process_non_buffered_downstream(hlv_http_request_t *r)
{
    hlv_connection_t  *c = r->connection;

    c->log->action = (char *) "sending to client";

    if (c->write->timedout) {
        c->timedout = 1;
        hlv_connection_error(c, HLV_ETIMEDOUT, "client timed out");
        hlv_http_upstream_finalize_request(r, r->upstream,
                                           HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    hlv_http_upstream_process_non_buffered_request(r, 1);
}


// Read handler for the backend connection in unbuffered mode. It leaves do_write at 0, so the
// worker reads first and turns to sending once recv has returned something other than HLV_AGAIN.
static void
hlv_http_upstream_process_non_buffered_upstream(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    hlv_connection_t  *c = u->peer.connection;

    c->log->action = (char *) "reading upstream";

    if (c->read->timedout) {
        hlv_connection_error(c, HLV_ETIMEDOUT, "upstream timed out");
        hlv_http_upstream_finalize_request(r, u, HLV_HTTP_GATEWAY_TIME_OUT);
        return;
    }

    hlv_http_upstream_process_non_buffered_request(r, 0);
}


/* HLV_OK to go on reading, HLV_DONE when the exchange was finalised */
static hlv_int_t
hlv_http_upstream_non_buffered_ended(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    hlv_connection_t  *upstream = u->peer.connection;

    // Tested before the other cases, because an EOF is a regular end when no length was announced.
    // A response whose last bytes arrive together with the EOF has length 0 here and also counts
    // as complete.
    if (u->length == 0 || (upstream->read->eof && u->length == -1)) {
        hlv_http_upstream_finalize_request(r, u, 0);
        return HLV_DONE;
    }

    // An EOF with a length still above zero means a truncated body: 1000 bytes announced and 700
    // received leave 300. The code passed on is 502, even though the header has already gone to
    // the client.
    if (upstream->read->eof) {
        hlv_log_error(HLV_LOG_ERR, upstream->log, 0,
                      "upstream prematurely closed connection");
        hlv_http_upstream_finalize_request(r, u, HLV_HTTP_BAD_GATEWAY);
        return HLV_DONE;
    }

    if (upstream->read->error || u->error) {
        hlv_http_upstream_finalize_request(r, u, HLV_HTTP_BAD_GATEWAY);
        return HLV_DONE;
    }

    // Rewinding is possible only because the caller checked that busy_bufs is empty. The output
    // buffers point straight into u->buffer, so an earlier rewind would let the next recv
    // overwrite bytes the client has not been sent.
    u->buffer.pos = u->buffer.start;
    u->buffer.last = u->buffer.start;

    return HLV_OK;
}


// Alternates between sending what is queued and reading into the free part of u->buffer, until the
// backend has nothing ready or the buffer is full. A slow client keeps busy_bufs set, so the
// buffer is not rewound, fills up and stops the reading; that is how the client's pace reaches the
// backend.
static void
hlv_http_upstream_process_non_buffered_request(hlv_http_request_t *r,
    hlv_uint_t do_write)
{
    size_t                     size;
    ssize_t                    n;
    hlv_buf_t                 *b;
    hlv_connection_t          *downstream, *upstream;
    hlv_http_upstream_t       *u = r->upstream;
    hlv_http_core_loc_conf_t  *clcf;

    downstream = r->connection;
    upstream = u->peer.connection;

    b = &u->buffer;

    // The end of the response is checked only in the write branch. With nothing left to read, no
    // later recv would lead there, so a zero length forces it.
    do_write = do_write || u->length == 0;

    for ( ;; ) {

        if (do_write) {

            // Data can also be waiting in the filters or the connection from earlier calls, so the
            // output filter is run even when out_bufs is empty.
            if (u->out_bufs || u->busy_bufs || downstream->buffered) {
                if (hlv_http_output_filter(r, u->out_bufs) == HLV_ERROR) {
                    hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
                    return;
                }

                // Sorts the links after sending: unsent ones stay in busy_bufs, finished ones move
                // to free_bufs for out_buf to reuse, and out_bufs is emptied so that nothing is
                // queued twice.
                hlv_chain_update_chains(r->pool, &u->free_bufs, &u->busy_bufs,
                                        &u->out_bufs, u->output.tag);
            }

            if (u->busy_bufs == NULL
                && hlv_http_upstream_non_buffered_ended(r, u) != HLV_OK)
            {
                return;
            }
        }

        size = b->end - b->last;

        if (size && upstream->read->ready) {

            n = upstream->recv(upstream, b->last, size);

            if (n == HLV_AGAIN) {
                break;
            }

            if (n > 0) {
                u->state->bytes_received += n;
                u->state->response_length += n;

                if (u->input_filter(u->input_filter_ctx, n) == HLV_ERROR) {
                    hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
                    return;
                }
            }

            // Also reached when recv returned 0 or an error. The next turn then sends what is left
            // and lets non_buffered_ended see the eof or error flag, instead of waiting for
            // another event.
            do_write = 1;

            continue;
        }

        break;
    }

    clcf = hlv_http_upstream_clcf(r);

    // Subrequests share the client connection, so its write event is armed only when the
    // connection's data currently points at this request.
    if (downstream->data == r
        && hlv_handle_write_event(downstream->write, clcf->send_lowat)
           != HLV_OK)
    {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
        return;
    }

    hlv_http_upstream_event_timer(downstream->write, clcf->send_timeout);

    if (hlv_handle_read_event(upstream->read,
                              hlv_http_upstream_read_flags(upstream))
        != HLV_OK)
    {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
        return;
    }

    hlv_http_upstream_event_timer(upstream->read, u->conf->read_timeout);
}


// Starts unbuffered mode: installs default filters if the protocol module gave none, sets the
// handlers, and then either relays body bytes that came with the header or flushes the header
// alone.
static void
hlv_http_upstream_send_non_buffered(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    ssize_t                    n;
    hlv_http_core_loc_conf_t  *clcf = hlv_http_upstream_clcf(r);

    hlv_http_upstream_cache_release(r, u);

    if (u->input_filter == NULL) {
        u->input_filter_init = hlv_http_upstream_non_buffered_filter_init;
        u->input_filter = hlv_http_upstream_non_buffered_filter;
        u->input_filter_ctx = r;
    }

    u->read_event_handler = hlv_http_upstream_process_non_buffered_upstream;
    r->write_event_handler =
        hlv_http_upstream_process_non_buffered_downstream;

    // Unbuffered relaying runs without a client rate limit; the set flag marks the zero as a
    // chosen value.
    r->limit_rate = 0;
    r->limit_rate_set = 1;

    if (u->input_filter_init(u->input_filter_ctx) == HLV_ERROR
        || (clcf->tcp_nodelay && hlv_tcp_nodelay(r->connection) != HLV_OK))
    {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
        return;
    }

    n = u->buffer.last - u->buffer.pos;

    if (n) {
        // The filter expects new bytes at buffer.last and advances it itself, so last is moved
        // back first. With pos at 200 and last at 500, n is 300, last becomes 200, and the filter
        // queues 200 to 500 and restores last to 500.
        u->buffer.last = u->buffer.pos;
        u->state->response_length += n;

        if (u->input_filter(u->input_filter_ctx, n) == HLV_ERROR) {
            hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
            return;
        }

        hlv_http_upstream_process_non_buffered_downstream(r);
        return;
    }

    // The header has used up the buffer, so its whole space becomes available for the body.
    u->buffer.pos = u->buffer.start;
    u->buffer.last = u->buffer.start;

    // No body has arrived yet, so the header is flushed now and does not wait for the backend's
    // first bytes.
    if (hlv_http_send_special(r, HLV_HTTP_FLUSH) == HLV_ERROR) {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
        return;
    }

    // Data that is already readable may not raise another event, and a body of length 0 has
    // nothing to wait for, so the worker is run directly; in the second case it finalises the
    // request.
    if (u->peer.connection->read->ready || u->length == 0) {
        hlv_http_upstream_process_non_buffered_upstream(r, u);
    }
}


/* upgraded */

static void
hlv_http_upstream_upgraded_read_downstream(hlv_http_request_t *r)
{
    hlv_http_upstream_process_upgraded(r, 0, 0);
}


static void
hlv_http_upstream_upgraded_write_downstream(hlv_http_request_t *r)
{
    hlv_http_upstream_process_upgraded(r, 1, 1);
}


static void
hlv_http_upstream_upgraded_read_upstream(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    (void) u;

    hlv_http_upstream_process_upgraded(r, 1, 0);
}


static void
hlv_http_upstream_upgraded_write_upstream(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    (void) u;

    hlv_http_upstream_process_upgraded(r, 0, 1);
}


// Switches both connections to tunnel mode. Each of the four handlers names a direction
// (from_upstream) and whether to send before reading (do_write).
static void
hlv_http_upstream_send_upgraded(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    hlv_connection_t          *c = r->connection;
    hlv_http_core_loc_conf_t  *clcf = hlv_http_upstream_clcf(r);

    hlv_http_upstream_cache_release(r, u);

    // A tunnel takes over the whole client connection, which a subrequest shares with its main
    // request, so the upgrade is refused there.
    if (r != r->main) {
        hlv_log_error(HLV_LOG_ERR, c->log, 0,
                      "connection upgrade in subrequest");
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
        return;
    }

    // After the tunnel the connection carries no further HTTP requests that could be parsed.
    r->keepalive = 0;
    c->log->action = (char *) "proxying upgraded connection";

    u->read_event_handler = hlv_http_upstream_upgraded_read_upstream;
    u->write_event_handler = hlv_http_upstream_upgraded_write_upstream;
    r->read_event_handler = hlv_http_upstream_upgraded_read_downstream;
    r->write_event_handler = hlv_http_upstream_upgraded_write_downstream;

    if (clcf->tcp_nodelay
        && (hlv_tcp_nodelay(c) != HLV_OK
            || hlv_tcp_nodelay(u->peer.connection) != HLV_OK))
    {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
        return;
    }

    if (hlv_http_send_special(r, HLV_HTTP_FLUSH) == HLV_ERROR) {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
        return;
    }

    if (u->peer.connection->read->ready
        || u->buffer.pos != u->buffer.last)
    {
        // The pass below serves only the backend-to-client direction. Posting the client's read
        // event gives the other direction a turn too, since bytes from the client may have been
        // read or become readable already.
        hlv_post_event(c->read, &hlv_posted_events);
        hlv_http_upstream_process_upgraded(r, 1, 1);
        return;
    }

    // The backend has sent nothing yet, so start with the client's direction; do_write is set to
    // send on what may already be buffered.
    hlv_http_upstream_process_upgraded(r, 0, 1);
}


// Allocates a tunnel buffer on first use. A buffer with memory behind it is left alone, contents
// included, so the call can be repeated on every pass.
static hlv_int_t
hlv_http_upstream_upgraded_buffer(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_buf_t *b)
{
    if (b->start) {
        return HLV_OK;
    }

    b->start = hlv_pnalloc_type<u_char>(r->pool, u->conf->buffer_size);
    if (b->start == NULL) {
        return HLV_ERROR;
    }

    b->pos = b->start;
    b->last = b->start;
    b->end = b->start + u->conf->buffer_size;
    b->temporary = 1;
    b->tag = u->output.tag;

    return HLV_OK;
}


/* both sides' events re-armed, with their timers */
static hlv_int_t
hlv_http_upstream_upgraded_rearm(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    hlv_connection_t          *downstream = r->connection;
    hlv_connection_t          *upstream = u->peer.connection;
    hlv_http_core_loc_conf_t  *clcf = hlv_http_upstream_clcf(r);

    if (hlv_handle_write_event(upstream->write, u->conf->send_lowat)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    hlv_http_upstream_event_timer(upstream->write, u->conf->send_timeout);

    if (hlv_handle_read_event(upstream->read,
                              hlv_http_upstream_read_flags(upstream))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // The client's write side gets a timer below but its read side gets none, so a silent client
    // does not time out by itself. Silence from the backend is what read_timeout limits.
    hlv_http_upstream_event_timer(upstream->read, u->conf->read_timeout);

    if (hlv_handle_write_event(downstream->write, clcf->send_lowat)
        != HLV_OK
        || hlv_handle_read_event(downstream->read,
                                 hlv_http_upstream_read_flags(downstream))
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    hlv_http_upstream_event_timer(downstream->write, clcf->send_timeout);

    return HLV_OK;
}


// Moves bytes in one direction per call, through one buffer: send from pos, receive at last. A
// full buffer stops reading until the destination takes data. The end of the tunnel is judged for
// both directions, whichever one was just served.
static void
hlv_http_upstream_process_upgraded(hlv_http_request_t *r,
    hlv_uint_t from_upstream, hlv_uint_t do_write)
{
    size_t                 size;
    ssize_t                n;
    hlv_buf_t             *b;
    hlv_connection_t      *c, *downstream, *upstream, *dst, *src;
    hlv_http_upstream_t   *u = r->upstream;

    c = r->connection;
    downstream = c;
    upstream = u->peer.connection;

    if (downstream->write->timedout) {
        c->timedout = 1;
        hlv_connection_error(c, HLV_ETIMEDOUT, "client timed out");
        hlv_http_upstream_finalize_request(r, u, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (upstream->read->timedout || upstream->write->timedout) {
        hlv_connection_error(c, HLV_ETIMEDOUT, "upstream timed out");
        hlv_http_upstream_finalize_request(r, u, HLV_HTTP_GATEWAY_TIME_OUT);
        return;
    }

    if (from_upstream) {
        src = upstream;
        dst = downstream;
        b = &u->buffer;

    } else {
        src = downstream;
        dst = upstream;
        b = &u->from_client;

        /* what the client sent after its request goes first */
        if (r->header_in->last > r->header_in->pos) {
            b = r->header_in;
            // Setting end to last leaves no room for recv while leftover client bytes are unsent.
            // Once they have gone, the send step rewinds the buffer and the space up to end can be
            // read into.
            b->end = b->last;
            do_write = 1;
        }
    }

    if (hlv_http_upstream_upgraded_buffer(r, u, b) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
        return;
    }

    /* a header that filled the buffer to its end leaves no room to read */
    if (b->pos == b->last && b != r->header_in) {
        b->pos = b->start;
        b->last = b->start;
    }

    for ( ;; ) {

        if (do_write) {
            size = b->last - b->pos;

            if (size && dst->write->ready) {
                n = dst->send(dst, b->pos, size);

                if (n == HLV_ERROR) {
                    hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
                    return;
                }

                // A partial send only moves pos. Space is regained when the buffer is empty: with
                // 500 bytes held and 200 sent, the other 300 stay in place and pos and last return
                // to start only after those have gone as well.
                if (n > 0) {
                    b->pos += n;

                    if (b->pos == b->last) {
                        b->pos = b->start;
                        b->last = b->start;
                    }
                }
            }
        }

        size = b->end - b->last;

        if (size && src->read->ready) {

            n = src->recv(src, b->last, size);

            if (n == HLV_AGAIN || n == 0) {
                break;
            }

            if (n > 0) {
                // Bytes just received are sent on in the next turn, whatever the handler asked for
                // at the start.
                do_write = 1;
                b->last += n;

                if (from_upstream) {
                    u->state->bytes_received += n;
                }

                continue;
            }

            // A receive error is handled as the end of that side, so bytes already taken from it
            // can still be delivered before the tunnel closes.
            if (n == HLV_ERROR) {
                src->read->eof = 1;
            }
        }

        break;
    }

    // A backend EOF ends the tunnel once u->buffer is drained, and a client EOF once
    // u->from_client is. With both sides at EOF it ends even if bytes remain.
    if ((upstream->read->eof && u->buffer.pos == u->buffer.last)
        || (downstream->read->eof && u->from_client.pos == u->from_client.last)
        || (downstream->read->eof && upstream->read->eof))
    {
        hlv_http_upstream_finalize_request(r, u, 0);
        return;
    }

    if (hlv_http_upstream_upgraded_rearm(r, u) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
    }
}


/* buffered */

static hlv_int_t
hlv_http_upstream_setup_pipe(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_event_pipe_t          *p = u->pipe;
    hlv_http_core_loc_conf_t  *clcf = hlv_http_upstream_clcf(r);

    p->output_filter = hlv_http_upstream_output_filter;
    p->output_ctx = r;
    p->tag = u->output.tag;
    p->bufs = u->conf->bufs;
    p->busy_size = u->conf->busy_buffers_size;
    p->upstream = u->peer.connection;
    p->downstream = r->connection;
    p->pool = r->pool;
    p->log = r->connection->log;
    p->limit_rate = u->conf->limit_rate;
    p->start_sec = hlv_time();

    // Both caching and storing need the complete body in the file, so either one makes the pipe
    // treat the response as cacheable.
    p->cacheable = u->cacheable || u->store;

    p->temp_file = hlv_pcalloc_type<hlv_temp_file_t>(r->pool);
    if (p->temp_file == NULL) {
        return HLV_ERROR;
    }

    // The structure is zeroed and 0 is a valid descriptor, so "no file yet" has to be set
    // explicitly. hlv_http_upstream_store relies on it to recognise a body that never created a
    // file.
    p->temp_file->file.fd = HLV_INVALID_FILE;
    p->temp_file->file.log = r->connection->log;
    p->temp_file->path = u->conf->temp_path;
    p->temp_file->pool = r->pool;

    if (p->cacheable) {
        p->temp_file->persistent = 1;

        /* the cache file's header and the backend's go before the body */
        if (u->cacheable) {
            hlv_http_upstream_cache_temp_path(r, p->temp_file);

            p->buf_to_file = hlv_calloc_buf(r->pool);
            if (p->buf_to_file == NULL) {
                return HLV_ERROR;
            }

            // Covers everything from the start of u->buffer to the first body byte. With the body
            // starting at offset 400, these 400 bytes are written ahead of it.
            p->buf_to_file->start = u->buffer.start;
            p->buf_to_file->pos = u->buffer.start;
            p->buf_to_file->last = u->buffer.pos;
            p->buf_to_file->temporary = 1;
        }

    } else {
        p->temp_file->log_level = HLV_LOG_WARN;
        p->temp_file->warn = (char *) "an upstream response is buffered "
                                      "to a temporary file";
    }

    p->max_temp_file_size = u->conf->max_temp_file_size;
    p->temp_file_write_size = u->conf->temp_file_write_size;

    p->preread_bufs = hlv_alloc_chain_link(r->pool);
    if (p->preread_bufs == NULL) {
        return HLV_ERROR;
    }

    p->preread_bufs->buf = &u->buffer;
    p->preread_bufs->next = NULL;
    u->buffer.recycled = 1;

    // Must be computed before last is moved back. With pos at 400 and last at 1000, preread_size
    // is 600 and last then returns to 400.
    p->preread_size = u->buffer.last - u->buffer.pos;

    /* the pipe counts the preread bytes as read by itself */
    u->buffer.last = u->buffer.pos;

    p->free_bufs = 1;

    p->cyclic_temp_file = u->conf->cyclic_temp_file;
    // A cyclic file reuses its space, so sendfile is turned off for this connection; it could
    // otherwise still be reading a region that is being overwritten.
    if (p->cyclic_temp_file) {
        r->connection->sendfile = 0;
    }

    p->read_timeout = u->conf->read_timeout;
    p->send_timeout = clcf->send_timeout;
    p->send_lowat = clcf->send_lowat;

    // Unknown length is the default and is set before input_filter_init runs, so the filter's own
    // value is not lost. If -1 remains, process_request accepts the backend's EOF as a complete
    // response.
    p->length = -1;

    if (u->input_filter_init
        && u->input_filter_init(p->input_ctx) != HLV_OK)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Starts buffered mode: cache preparation, pipe setup, handlers, then a first read pass that also
// deals with the preread body bytes.
static void
hlv_http_upstream_send_buffered(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    if (hlv_http_upstream_cache_prepare(r, u) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
        return;
    }

    // Tested after the cache preparation, so it uses the present value of u->cacheable. A
    // header-only request whose body goes nowhere ends here, before a pipe is set up.
    if (r->header_only && !u->cacheable && !u->store) {
        hlv_http_upstream_finalize_request(r, u, 0);
        return;
    }

    if (hlv_http_upstream_setup_pipe(r, u) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
        return;
    }

    u->read_event_handler = hlv_http_upstream_process_upstream;
    r->write_event_handler = hlv_http_upstream_process_downstream;

    hlv_http_upstream_process_upstream(r, u);
}


// Sends the response header and then selects the relay mode. An upgrade is decided first, then
// header-only requests, and only after those buffered or unbuffered relaying.
void
hlv_http_upstream_send_response(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_int_t  rc;

    rc = hlv_http_send_header(r);

    // Values above HLV_OK are status codes that replace the response. Other negative results, such
    // as a header not fully written yet, let the relay go on.
    if (rc == HLV_ERROR || rc > HLV_OK || r->post_action) {
        hlv_http_upstream_finalize_request(r, u, rc);
        return;
    }

    u->header_sent = 1;

    if (u->upgrade) {
        hlv_http_upstream_send_upgraded(r, u);
        return;
    }

    if (r->header_only) {
        if (!u->buffering || (!u->cacheable && !u->store)) {
            hlv_http_upstream_finalize_request(r, u, rc);
            return;
        }

        /* the body goes only into the stored file */
        u->pipe->downstream_error = 1;
    }

    // The request body's file is closed early, as the backend has answered. It is kept for
    // subrequests, which may share the body with others, and when preserve_body or preserve_output
    // asks for it.
    if (r->request_body && r->request_body->temp_file
        && r == r->main && !r->preserve_body && !u->conf->preserve_output)
    {
        hlv_pool_run_cleanup_file(r->pool,
                                  r->request_body->temp_file->file.fd);
        // Marks the descriptor as gone, because its number may be reused for another file as soon
        // as it is closed.
        r->request_body->temp_file->file.fd = HLV_INVALID_FILE;
    }

    if (!u->buffering) {
        hlv_http_upstream_send_non_buffered(r, u);
        return;
    }

    hlv_http_upstream_send_buffered(r, u);
}


// Read handler for the backend in buffered mode. A timeout is only recorded in the pipe, so that
// process_request decides on the outcome as it does for other upstream errors.
static void
hlv_http_upstream_process_upstream(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    hlv_event_t       *rev;
    hlv_event_pipe_t  *p = u->pipe;
    hlv_connection_t  *upstream = u->peer.connection;

    rev = upstream->read;

    upstream->log->action = (char *) "reading upstream";

    if (rev->timedout) {
        p->upstream_error = 1;
        hlv_connection_error(upstream, HLV_ETIMEDOUT, "upstream timed out");

    } else {

        // Reading is paused by the rate limit. The event is re-armed without running the pipe,
        // which would read too early.
        if (rev->delayed) {
            if (hlv_handle_read_event(rev, 0) != HLV_OK) {
                hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
            }

            return;
        }

        if (hlv_event_pipe(p, 0) == HLV_ABORT) {
            hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
            return;
        }
    }

    hlv_http_upstream_process_request(r, u);
}


// Write handler for the client in buffered mode. A client timeout sets downstream_error and does
// not finalise directly, so a response being cached or stored can still be completed.
static void
hlv_http_upstream_process_downstream(hlv_http_request_t *r)
{
    hlv_event_t          *wev;
    hlv_connection_t     *c = r->connection;
    hlv_http_upstream_t  *u = r->upstream;
    hlv_event_pipe_t     *p = u->pipe;

    wev = c->write;

    c->log->action = (char *) "sending to client";

    if (wev->timedout) {
        p->downstream_error = 1;
        c->timedout = 1;
        hlv_connection_error(c, HLV_ETIMEDOUT, "client timed out");

    } else {

        if (wev->delayed) {
            if (hlv_handle_write_event(wev, p->send_lowat) != HLV_OK) {
                hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
            }

            return;
        }

        if (hlv_event_pipe(p, 1) == HLV_ABORT) {
            hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
            return;
        }
    }

    hlv_http_upstream_process_request(r, u);
}


// Compares the stored size with the announced length. An announced 500 matches a file of 500 bytes
// but not one of 480; with -1, nothing was announced and each size is accepted.
static bool
hlv_http_upstream_length_matches(hlv_http_upstream_t *u, off_t size)
{
    return u->headers_in.content_length_n == -1
           || u->headers_in.content_length_n == size;
}


// Decides after each pipe pass whether the response is finished. Storing and the cache commit come
// before finalisation, because they need the file and the pipe's state.
static void
hlv_http_upstream_process_request(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    hlv_event_pipe_t  *p = u->pipe;

    // No upstream connection means there is no exchange left to act on.
    if (u->peer.connection == NULL) {
        return;
    }

    /* a pipe that gave up writing the file leaves it for finalisation */
    if (u->store && p->cacheable && (p->upstream_eof || p->upstream_done)
        && u->headers_in.status_n == HLV_HTTP_OK
        && (p->upstream_done || p->length == -1)
        && hlv_http_upstream_length_matches(u, p->temp_file->offset))
    {
        hlv_http_upstream_store(r, u);
    }

    hlv_http_upstream_cache_commit(r, u);

    if (p->upstream_done || p->upstream_eof || p->upstream_error) {

        // Completion is tested before failure: either the pipe reports the response done, or EOF
        // came where no length was expected. An EOF with a known length outstanding falls through
        // to 502.
        if (p->upstream_done || (p->upstream_eof && p->length == -1)) {
            hlv_http_upstream_finalize_request(r, u, 0);
            return;
        }

        if (p->upstream_eof) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "upstream prematurely closed connection");
        }

        hlv_http_upstream_finalize_request(r, u, HLV_HTTP_BAD_GATEWAY);
        return;
    }

    // The client is gone and no file needs the rest of the body, so reading more from the backend
    // would be wasted. With caching or storing active the relay continues.
    if (p->downstream_error && !u->cacheable && !u->store
        && u->peer.connection)
    {
        hlv_http_upstream_finalize_request(r, u, HLV_ERROR);
    }
}


/* storing */

/* a path the request made may not climb out of where it is stored */
bool
hlv_http_upstream_store_path_safe(const hlv_str_t *path)
{
    const u_char  *p = path->data, *last = p + path->len;

    // System calls stop at the first NUL, so a path with one inside would name a different,
    // shorter file than the one checked here.
    if (hlv_strlchr((u_char *) p, (u_char *) last, '\0')) {
        return false;
    }

    // The last argument is the pattern's length less one, 3 for "/../" and 2 for "/./".
    return hlv_strlcasestrn((u_char *) p, (u_char *) last,
                            (u_char *) "/../", 4 - 1) == NULL
           && hlv_strlcasestrn((u_char *) p, (u_char *) last,
                               (u_char *) "/./", 3 - 1) == NULL;
}


// Builds the destination path, from the request URI if no path was configured and otherwise by
// running the compiled script, whose output may contain request variables.
static hlv_int_t
hlv_http_upstream_store_target(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_str_t *path)
{
    size_t  root;

    if (u->conf->store_lengths == NULL) {
        if (hlv_http_map_uri_to_path(r, path, &root, 0) == NULL) {
            return HLV_ERROR;
        }

    } else if (hlv_http_script_run(r, path, u->conf->store_lengths->elts, 0,
                                   u->conf->store_values->elts)
               == NULL)
    {
        return HLV_ERROR;
    }

    // Both ways of building the path count the closing NUL. "/data/a.html" arrives with length 13
    // and leaves with 12, while the NUL stays in memory behind it for the file calls.
    path->len--;

    if (!hlv_http_upstream_store_path_safe(path)) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "store path \"%V\" is unsafe, not stored", path);
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Moves the finished temporary file to its final place. u->store is cleared only after the rename
// was tried; the early returns leave it set for finalisation to see.
void
hlv_http_upstream_store(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_str_t               path;
    hlv_temp_file_t        *tf = u->pipe->temp_file;
    hlv_ext_rename_file_t   ext;

    // The pipe creates its file on the first write, so an empty body has none. One is created
    // here, so that an empty response is stored as an empty file.
    if (tf->file.fd == HLV_INVALID_FILE) {
        /* an empty 200 body */
        tf->file.fd = HLV_INVALID_FILE;
        tf->file.log = r->connection->log;
        tf->path = u->conf->temp_path;
        tf->pool = r->pool;
        tf->persistent = 1;

        if (hlv_create_temp_file(&tf->file, tf->path, tf->pool,
                                 tf->persistent, tf->clean, tf->access)
            != HLV_OK)
        {
            return;
        }
    }

    ext.access = u->conf->store_access;
    ext.path_access = u->conf->store_access;
    // Stays at -1 when the backend sent no Last-Modified or its date cannot be parsed; otherwise
    // the stored file takes the backend's time.
    ext.time = -1;
    ext.create_path = 1;
    ext.delete_file = 1;
    ext.log = r->connection->log;
    ext.fd = tf->file.fd;

    if (u->headers_in.last_modified) {
        time_t  lm = hlv_parse_http_time(
                         u->headers_in.last_modified->value.data,
                         u->headers_in.last_modified->value.len);

        if (lm != HLV_ERROR) {
            ext.time = lm;
        }
    }

    if (hlv_http_upstream_store_target(r, u, &path) != HLV_OK) {
        return;
    }

    (void) hlv_ext_rename_file(&tf->file.name, &path, &ext);

    u->store = 0;
}


/* "<word>_store on | off | path": the target is compiled with its NUL */
char *
hlv_http_upstream_store_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    hlv_str_t                   *value;
    hlv_http_upstream_conf_t    *ucf;
    hlv_http_script_compile_t    sc;

    ucf = (hlv_http_upstream_conf_t *) ((char *) conf + cmd->offset);

    // -1 means not set yet, so a second directive at the same level is refused, even if the first
    // one was "off".
    if (ucf->store != -1) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (hlv_strcmp(value[1].data, "off") == 0) {
        ucf->store = 0;
        return HLV_CONF_OK;
    }

    // Storing and caching both claim the response's temporary file. "off" has returned above, so
    // it can be combined with a cache.
    if (ucf->cache > 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "is incompatible with \"%V_cache\"", &ucf->module);
        return HLV_CONF_ERROR;
    }

    ucf->store = 1;

    // No script is compiled for "on"; store_lengths stays unset, and store_target then maps the
    // request URI to a path.
    if (hlv_strcmp(value[1].data, "on") == 0) {
        return HLV_CONF_OK;
    }

    /* include the terminating NUL in the path */
    value[1].len++;

    sc.cf = cf;
    sc.source = &value[1];
    sc.lengths = &ucf->store_lengths;
    sc.values = &ucf->store_values;
    sc.variables = hlv_http_script_variables_count(&value[1]);
    // Both compiled arrays are closed with an end marker, since hlv_http_script_run receives only
    // their elements and no count.
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    if (hlv_http_script_compile(&sc) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}
