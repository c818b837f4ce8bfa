/*
 * Adds the incoming buffers to the chain saved in r->out, then decides whether to hold that chain,
 * delay it or hand it to the connection's send_chain. Whatever send_chain did not take stays in
 * r->out, and a later call, with new input or with none, goes on from there. The connection
 * carries the rest of the state: HLV_HTTP_WRITE_BUFFERED in c->buffered marks output stuck here,
 * and c->write->delayed with its timer marks a pause made by the rate limit.
 */
#include <hlv_http.h>

/*
 * The bottom of the body chain: buffers are collected until there is
 * enough to send (postpone_output) or a flush or the last buffer comes,
 * then sent through the connection within the rate limit and
 * sendfile_max_chunk.
 */

static hlv_int_t hlv_http_write_filter_init(hlv_conf_t *cf);


static hlv_http_module_t  hlv_http_write_filter_module_ctx = {
    .postconfiguration = hlv_http_write_filter_init,
};


hlv_module_t  hlv_http_write_filter_module = {
    .ctx = &hlv_http_write_filter_module_ctx,
    .type = HLV_HTTP_MODULE,
};


// True means the caller must give up with HLV_ERROR. An empty buffer passes only if it is special,
// since it then carries a flag rather than data; a negative size would spoil the byte total that
// later decisions rest on.
static bool
bad_buf(hlv_http_request_t *r, hlv_buf_t *b)
{
    if (hlv_buf_size(b) == 0 && !hlv_buf_special(b)) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "zero size buf in writer "
                      "t:%d r:%d f:%d %p %p-%p %p %O-%O",
                      b->temporary, b->recycled, b->in_file, b->start,
                      b->pos, b->last, b->file, b->file_pos, b->file_last);

    } else if (hlv_buf_size(b) < 0) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "negative size buf in writer "
                      "t:%d r:%d f:%d %p %p-%p %p %O-%O",
                      b->temporary, b->recycled, b->in_file, b->start,
                      b->pos, b->last, b->file, b->file_pos, b->file_last);

    } else {
        return false;
    }

    hlv_debug_point();

    return true;
}


/* a rate or threshold from a location's complex value; 0 when unset */
static size_t
eval_size(hlv_http_request_t *r, hlv_http_complex_value_t *cv)
{
    if (cv == NULL) {
        return 0;
    }

    // A failed evaluation counts as 0, the same as an unset value, so the request goes on without
    // that limit.
    size_t  n = hlv_http_complex_value_size(r, cv, 0);

    return n == (size_t) HLV_ERROR ? 0 : n;
}


hlv_int_t
hlv_http_write_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    off_t                      size, sent, nsent, limit;
    hlv_uint_t                 last, flush, sync;
    hlv_msec_t                 delay;
    hlv_chain_t               *cl, *ln, **ll, *chain;
    hlv_connection_t          *c;
    hlv_http_core_loc_conf_t  *clcf;

    c = r->connection;

    if (c->error) {
        return HLV_ERROR;
    }

    size = 0;
    flush = 0;
    sync = 0;
    last = 0;
    // ll points at the place where the next link is to be hooked in. With nothing saved that is
    // r->out itself, so appending needs no special case.
    ll = &r->out;

    /* find the size, the flush point and the last link of the saved chain */

    for (cl = r->out; cl; cl = cl->next) {
        ll = &cl->next;

        if (bad_buf(r, cl->buf)) {
            return HLV_ERROR;
        }

        size += hlv_buf_size(cl->buf);

        if (cl->buf->flush || cl->buf->recycled) {
            flush = 1;
        }

        if (cl->buf->sync) {
            sync = 1;
        }

        if (cl->buf->last_buf) {
            last = 1;
        }
    }

    /* add the new chain to the existent one */

    for (ln = in; ln; ln = ln->next) {
        // New links are made for the caller's buffers because the links of r->out are freed here
        // once sent, while those of in stay the caller's.
        cl = hlv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return HLV_ERROR;
        }

        cl->buf = ln->buf;
        *ll = cl;
        ll = &cl->next;

        if (bad_buf(r, cl->buf)) {
            return HLV_ERROR;
        }

        size += hlv_buf_size(cl->buf);

        if (cl->buf->flush || cl->buf->recycled) {
            flush = 1;
        }

        if (cl->buf->sync) {
            sync = 1;
        }

        if (cl->buf->last_buf) {
            last = 1;
        }
    }

    *ll = NULL;

    clcf = hlv_http_core_loc_conf(r);

    /*
     * avoid the output if there are no last buffer, no flush point,
     * there are the incoming bufs and the size of all bufs
     * is smaller than "postpone_output" directive
     */

    if (!last && !flush && in && size < (off_t) clcf->postpone_output) {
        // Held output sets no buffered flag and still reports success. With a threshold of 1460,
        // 500 saved and 400 new bytes wait; 1000 more make 1900 and go on. A call with a null in
        // skips this test and pushes out what was held.
        return HLV_OK;
    }

    if (c->write->delayed) {
        c->buffered |= HLV_HTTP_WRITE_BUFFERED;
        return HLV_AGAIN;
    }

    // With no bytes to send there is still work if the layer below holds data, or if it asked to
    // see the last or flush buffer itself. Otherwise buffers that carry only flags have done their
    // job, and their links are dropped.
    if (size == 0
        && !(c->buffered & HLV_LOWLEVEL_BUFFERED)
        && !(last && c->need_last_buf)
        && !(flush && c->need_flush_buf))
    {
        if (last || flush || sync) {
            for (cl = r->out; cl; /* void */) {
                ln = cl;
                cl = cl->next;
                hlv_free_chain(r->pool, ln);
            }

            r->out = NULL;
            c->buffered &= ~HLV_HTTP_WRITE_BUFFERED;

            return HLV_OK;
        }

        hlv_log_error(HLV_LOG_ALERT, c->log, 0,
                      "the http output chain is empty");

        hlv_debug_point();

        return HLV_ERROR;
    }

    // Evaluated once per request; a rate already marked as set is kept.
    if (!r->limit_rate_set) {
        r->limit_rate = eval_size(r, clcf->limit_rate);
        r->limit_rate_set = 1;
    }

    if (r->limit_rate) {

        if (!r->limit_rate_after_set) {
            r->limit_rate_after = eval_size(r, clcf->limit_rate_after);
            r->limit_rate_after_set = 1;
        }

        // The budget grows by one rate each second, and the + 1 grants the first second's share at
        // once. At 1000 bytes a second, two seconds after the start and with no free allowance, it
        // is 3000: 2500 sent leaves 500, while 4500 sent gives -1500 and a wait of 1501 ms.
        limit = (off_t) r->limit_rate * (hlv_time() - r->start_sec + 1)
                - (c->sent - r->limit_rate_after);

        if (limit <= 0) {
            c->write->delayed = 1;
            // The + 1 makes the wait at least 1 ms when the budget is exactly used up.
            delay = (hlv_msec_t) (- limit * 1000 / r->limit_rate + 1);
            hlv_add_timer(c->write, delay);

            c->buffered |= HLV_HTTP_WRITE_BUFFERED;

            return HLV_AGAIN;
        }

        if (clcf->sendfile_max_chunk
            && (off_t) clcf->sendfile_max_chunk < limit)
        {
            limit = clcf->sendfile_max_chunk;
        }

    } else {
        limit = clcf->sendfile_max_chunk;
    }

    // Kept from before the call, as the growth of c->sent tells how much this call sent.
    sent = c->sent;

    chain = c->send_chain(c, r->out, limit);

    if (chain == HLV_CHAIN_ERROR) {
        c->error = 1;
        return HLV_ERROR;
    }

    if (r->limit_rate) {

        nsent = c->sent;

        // Bytes within the free allowance cause no delay. With an allowance of 1000, going from
        // 800 to 1800 sent counts as 0 to 800, which at 400 bytes a second is a pause of 2000 ms.
        if (r->limit_rate_after) {

            sent -= r->limit_rate_after;
            if (sent < 0) {
                sent = 0;
            }

            nsent -= r->limit_rate_after;
            if (nsent < 0) {
                nsent = 0;
            }
        }

        delay = (hlv_msec_t) ((nsent - sent) * 1000 / r->limit_rate);

        if (delay > 0) {
            c->write->delayed = 1;
            hlv_add_timer(c->write, delay);
        }
    }

    // Output is left though the socket can take more, so no fresh write event may come; posting
    // one keeps the sending going. When delayed, the timer does this instead.
    if (chain && c->write->ready && !c->write->delayed) {
        hlv_post_event(c->write, &hlv_posted_next_events);
    }

    // chain is the first link not fully sent, or null when all went, so just the links before it
    // are freed.
    for (cl = r->out; cl && cl != chain; /* void */) {
        ln = cl;
        cl = cl->next;
        hlv_free_chain(r->pool, ln);
    }

    r->out = chain;

    if (chain) {
        c->buffered |= HLV_HTTP_WRITE_BUFFERED;
        return HLV_AGAIN;
    }

    c->buffered &= ~HLV_HTTP_WRITE_BUFFERED;

    if ((c->buffered & HLV_LOWLEVEL_BUFFERED) && r->postponed == NULL) {
        return HLV_AGAIN;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_write_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    // No earlier pointer is saved, so this filter must be installed first: filters added later
    // have to keep this pointer and call it as their next.
    hlv_http_top_body_filter = hlv_http_write_filter;

    return HLV_OK;
}
