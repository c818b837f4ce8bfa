/*
 * Moves a response body from a backend connection to a client, holding it in a bounded set of raw
 * buffers and, when those run out, in a temporary file. The main loop alternates a write pass and
 * a read pass until a read pass brings nothing new. Raw buffers are filled from the socket and go
 * through input_filter, which queues buffers that share their memory on p->in; data written to the
 * file is queued on p->out, which is sent before p->in because it is older. Sent links pass
 * through p->busy to p->free, and the last one cut from a raw buffer returns that buffer to
 * p->free_raw_bufs. The shadow pointers tie both sides together, so a raw buffer must not be
 * refilled while a piece of it is unsent.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_event_pipe.h>


static hlv_int_t hlv_event_pipe_read_upstream(hlv_event_pipe_t *p);
static hlv_int_t hlv_event_pipe_write_to_downstream(hlv_event_pipe_t *p);
static hlv_int_t hlv_event_pipe_write_chain_to_temp_file(hlv_event_pipe_t *p);
static void hlv_event_pipe_remove_shadow_links(hlv_buf_t *buf);
static hlv_int_t hlv_event_pipe_drain_chains(hlv_event_pipe_t *p);
static hlv_int_t hlv_event_pipe_filter_first_raw(hlv_event_pipe_t *p);
static hlv_chain_t *hlv_event_pipe_take_free_raw(hlv_event_pipe_t *p);
static hlv_int_t hlv_event_pipe_offer_new_bufs(hlv_event_pipe_t *p,
    hlv_chain_t **chain);
static hlv_int_t hlv_event_pipe_free_link(hlv_event_pipe_t *p,
    hlv_chain_t *cl);
static bool hlv_event_pipe_file_pending(hlv_event_pipe_t *p);
static void hlv_event_pipe_stop_storing(hlv_event_pipe_t *p,
    hlv_chain_t *out);
static void hlv_event_pipe_release_idle_bufs(hlv_event_pipe_t *p);


// Returns HLV_ABORT when either side cannot go on, HLV_OK otherwise, including when there is
// nothing to do for now. A caller woken by the client's side passes do_write nonzero; with zero
// the first pass only reads, and writing starts once that read calls for it.
hlv_int_t
hlv_event_pipe(hlv_event_pipe_t *p, hlv_int_t do_write)
{
    hlv_int_t     rc;
    hlv_uint_t    flags;
    hlv_event_t  *rev, *wev;

    for ( ;; ) {
        if (do_write) {
            p->log->action = (char *) "sending to client";

            rc = hlv_event_pipe_write_to_downstream(p);

            if (rc == HLV_ABORT) {
                return HLV_ABORT;
            }

            // The output filter keeps refusing to send, so the pass ends here without touching the
            // events or timers below.
            if (rc == HLV_BUSY) {
                return HLV_OK;
            }
        }

        p->read = 0;
        p->upstream_blocked = 0;

        p->log->action = (char *) "reading upstream";

        if (hlv_event_pipe_read_upstream(p) == HLV_ABORT) {
            return HLV_ABORT;
        }

        // p->read means new bytes or an end of the body was seen, upstream_blocked that reading
        // must wait for a write. Either calls for another round, so the loop ends only when
        // neither side made work for the other.
        if (!p->read && !p->upstream_blocked) {
            break;
        }

        do_write = 1;
    }

    hlv_event_pipe_release_idle_bufs(p);

    if (p->upstream->fd != (hlv_socket_t) -1) {
        rev = p->upstream->read;

        // After an end or an error no more reads are wanted, and the flag lets the event be
        // dropped rather than armed again.
        flags = (rev->eof || rev->error) ? HLV_CLOSE_EVENT : 0;

        if (hlv_handle_read_event(rev, flags) != HLV_OK) {
            return HLV_ABORT;
        }

        // While delayed is set the event's timer belongs to the rate limit; setting the read
        // timeout or deleting the timer here would lose the wakeup that resumes reading.
        if (!rev->delayed) {
            if (rev->active && !rev->ready) {
                hlv_add_timer(rev, p->read_timeout);

            } else if (rev->timer_set) {
                hlv_del_timer(rev);
            }
        }
    }

    // The client's connection is touched only while its data is this pipe's output_ctx; otherwise
    // its write event and timer serve something else.
    if (p->downstream->fd != (hlv_socket_t) -1
        && p->downstream->data == p->output_ctx)
    {
        wev = p->downstream->write;

        if (hlv_handle_write_event(wev, p->send_lowat) != HLV_OK) {
            return HLV_ABORT;
        }

        if (!wev->delayed) {
            if (wev->active && !wev->ready) {
                hlv_add_timer(wev, p->send_timeout);

            } else if (wev->timer_set) {
                hlv_del_timer(wev);
            }
        }
    }

    return HLV_OK;
}


// No more body will be read: the connection ended, it failed, or the body is complete by its
// length or by the filter's word.
static bool
hlv_event_pipe_upstream_over(hlv_event_pipe_t *p)
{
    return p->upstream_eof || p->upstream_error || p->upstream_done;
}


/* the client's side can take data now */
static bool
hlv_event_pipe_downstream_ready(hlv_event_pipe_t *p)
{
    return p->downstream->data == p->output_ctx
           && p->downstream->write->ready
           && !p->downstream->write->delayed;
}


// Reads until the socket is dry, the rate limit is spent, no buffer is left or the body ends,
// passing each full raw buffer to input_filter. It reports through p->read and
// p->upstream_blocked; the return value only tells failure from the rest.
static hlv_int_t
hlv_event_pipe_read_upstream(hlv_event_pipe_t *p)
{
    off_t         limit;
    ssize_t       n, size;
    hlv_int_t     rc;
    hlv_msec_t    delay;
    hlv_chain_t  *chain, *cl, *ln;

    if (hlv_event_pipe_upstream_over(p)) {
        return HLV_OK;
    }

    for ( ;; ) {

        if (hlv_event_pipe_upstream_over(p)) {
            break;
        }

        // Preread bytes are already in memory, so they are handled even when the socket has
        // nothing.
        if (p->preread_bufs == NULL && !p->upstream->read->ready) {
            break;
        }

        limit = 0;

        if (p->preread_bufs) {

            /*
             * the body bytes that came with the header count as read;
             * preread_size stays: the upstream subtracts it from what it
             * counts as received, which the header read counted already
             */

            chain = p->preread_bufs;
            p->preread_bufs = NULL;
            p->preread_buf = chain->buf;
            n = p->preread_size;

            if (n) {
                p->read = 1;
            }

        } else {

            if (p->limit_rate) {
                if (p->upstream->read->delayed) {
                    break;
                }

                // Bytes allowed since the start, less those already read; the added 1 lets the
                // first second pass data. With limit_rate 1000, 2 seconds gone and 2500 bytes
                // read, 1000 * 3 - 2500 leaves 500 to read.
                limit = (off_t) p->limit_rate * (hlv_time() - p->start_sec + 1)
                        - p->read_length;

                if (limit <= 0) {
                    p->upstream->read->delayed = 1;
                    // The time the excess takes to wear off, in milliseconds. An excess of 500
                    // bytes at rate 1000 gives 500 * 1000 / 1000 + 1 = 501; the added 1 keeps the
                    // delay above zero when limit is exactly 0.
                    delay = (hlv_msec_t) (- limit * 1000 / p->limit_rate + 1);
                    hlv_add_timer(p->upstream->read, delay);
                    break;
                }
            }

            chain = hlv_event_pipe_take_free_raw(p);

            // With a single buffer per read, a new one is made only when none is free. Otherwise
            // the free ones may be extended, so that one call can fill several.
            if ((chain == NULL || !p->single_buf)
                && p->allocated < p->bufs.num
                && hlv_event_pipe_offer_new_bufs(p, &chain) != HLV_OK)
            {
                return HLV_ABORT;
            }

            if (chain) {
                /* read into them */

            } else if (!p->cacheable && hlv_event_pipe_downstream_ready(p)) {

                /* the client takes data: wait for it rather than spill */

                p->upstream_blocked = 1;
                break;

            } else if (p->cacheable
                       || p->temp_file->offset < p->max_temp_file_size)
            {
                rc = hlv_event_pipe_write_chain_to_temp_file(p);

                // Nothing could be moved to the file, so no raw buffer came free; reading stops
                // until the client takes some data.
                if (rc == HLV_BUSY) {
                    break;
                }

                if (rc != HLV_OK) {
                    return rc;
                }

                // Writing to the file returned raw buffers to the free list, so it is asked again.
                // It can still be empty, for example when storing was given up and the data stayed
                // in memory.
                chain = hlv_event_pipe_take_free_raw(p);

                if (chain == NULL) {
                    break;
                }

            } else {

                /* no buffers to read into */

                break;
            }

            // limit is 0 here when no rate is set.
            n = p->upstream->recv_chain(p->upstream, chain, limit);

            /* the buffers stay at the head of the free raw ones */

            if (p->free_raw_bufs) {
                for (cl = chain; cl->next; cl = cl->next) { /* void */ }
                cl->next = p->free_raw_bufs;
            }

            p->free_raw_bufs = chain;

            if (n == HLV_ERROR) {
                p->upstream_error = 1;
                break;
            }

            if (n == HLV_AGAIN) {
                if (p->single_buf) {
                    hlv_event_pipe_remove_shadow_links(chain->buf);
                }

                break;
            }

            // Set for an end of stream too, so that the main loop makes one more write pass and
            // sends what is left.
            p->read = 1;

            if (n == 0) {
                p->upstream_eof = 1;
                break;
            }
        }

        // The time n bytes are worth at the rate: 250 bytes at rate 1000 pause reading for 250 ms.
        delay = p->limit_rate ? (hlv_msec_t) n * 1000 / p->limit_rate : 0;

        p->read_length += n;
        cl = chain;
        // The chain now holds the whole list. It is emptied so that buffers an input filter frees
        // meanwhile gather on it separately and are joined again after the loop.
        p->free_raw_bufs = NULL;

        // Spreads n over the chain. With three empty 4096-byte buffers and n = 6000, the first is
        // full and filtered, the second gets the remaining 1904 bytes and becomes the head of the
        // free list, and the third stays empty behind it.
        while (cl && n > 0) {

            // Links from the buffer's previous use must go before the filter sets new ones, or an
            // old piece could give the buffer back a second time.
            hlv_event_pipe_remove_shadow_links(cl->buf);

            size = cl->buf->end - cl->buf->last;

            if (n >= size) {
                cl->buf->last = cl->buf->end;
                cl->buf->num = p->num++;

                if (p->input_filter(p, cl->buf) == HLV_ERROR) {
                    return HLV_ABORT;
                }

                n -= size;
                ln = cl;
                cl = cl->next;
                // Only the link is released; the raw buffer lives on, reachable through the shadow
                // of the pieces the filter queued.
                hlv_free_chain(p->pool, ln);

            } else {
                cl->buf->last += n;
                n = 0;
            }
        }

        if (cl) {

            /* the partly filled buffer stays first, before what filters freed */

            for (ln = cl; ln->next; ln = ln->next) { /* void */ }

            ln->next = p->free_raw_bufs;
            p->free_raw_bufs = cl;
        }

        if (delay > 0) {
            p->upstream->read->delayed = 1;
            hlv_add_timer(p->upstream->read, delay);
            break;
        }
    }

    // With a known length, the last bytes rarely fill a buffer. If 300 bytes are still expected
    // and the head holds 300, it is filtered now instead of waiting for a read that brings no
    // more.
    if (p->free_raw_bufs && p->length != -1) {
        cl = p->free_raw_bufs;

        if (cl->buf->last - cl->buf->pos >= p->length) {

            /* the body is complete without a full buffer */

            if (hlv_event_pipe_filter_first_raw(p) != HLV_OK) {
                return HLV_ABORT;
            }
        }
    }

    // A filter that counts length down to 0 ends the body here; p->read makes the main loop run
    // the write pass that sends the end.
    if (p->length == 0) {
        p->upstream_done = 1;
        p->read = 1;
    }

    if ((p->upstream_eof || p->upstream_error) && p->free_raw_bufs) {

        if (p->free_raw_bufs->buf->pos != p->free_raw_bufs->buf->last
            && hlv_event_pipe_filter_first_raw(p) != HLV_OK)
        {
            return HLV_ABORT;
        }

        // No more reads will come, so unused raw memory can be returned early. Buffers with a
        // shadow still have pieces to send, and a pending buf_to_file may lie in one of these
        // blocks, hence both tests.
        if (p->free_bufs && p->buf_to_file == NULL) {
            for (cl = p->free_raw_bufs; cl; cl = cl->next) {
                if (cl->buf->shadow == NULL && cl->buf->start) {
                    (void) hlv_pfree(p->pool, cl->buf->start);
                    cl->buf->start = NULL;
                }
            }
        }
    }

    // A response being kept goes to the file whole and the client is fed from there, so nothing
    // may stay in p->in after a read pass.
    if (p->cacheable && (p->in || p->buf_to_file)) {
        if (hlv_event_pipe_write_chain_to_temp_file(p) == HLV_ABORT) {
            return HLV_ABORT;
        }
    }

    return HLV_OK;
}


/*
 * New raw buffers after those of the chain, as many as the body still
 * expected needs (length is the least of it) or the socket is known to
 * hold, so that one read fills them all rather than one buffer a call;
 * one when nothing says how much comes.
 */
static hlv_int_t
hlv_event_pipe_offer_new_bufs(hlv_event_pipe_t *p, hlv_chain_t **chain)
{
    off_t         want, space;
    hlv_buf_t    *b;
    hlv_chain_t  *cl, **ll;

    // space counts the free bytes of the chain, want the bytes still to come. With length 10000,
    // buffers of 4096 and a head holding 1000, want is 9000 and space 3096; two more buffers bring
    // space to 11288 and the loop stops. bufs.num caps the count in any case.
    space = 0;
    want = p->length;

    for (ll = chain; *ll; ll = &(*ll)->next) {
        b = (*ll)->buf;
        want -= b->last - b->pos;
        space += b->end - b->last;
    }

    // Without a length, want is what the socket is known to hold, or 1, which adds a buffer only
    // if the chain has no room at all.
    if (p->length == -1) {
        want = p->upstream->read->available > 0
               ? (off_t) p->upstream->read->available : 1;
    }

    while (p->allocated < p->bufs.num && (*chain == NULL || space < want)) {

        // A hollow link kept its buffer structure but gave up its memory. The memory is obtained
        // before the link leaves the list, so a failure leaves the list whole.
        if (p->hollow_raw_bufs) {
            cl = p->hollow_raw_bufs;
            b = cl->buf;

            b->start = (u_char *) hlv_palloc_large_again(p->pool,
                                                         p->bufs.size);
            if (b->start == NULL) {
                return HLV_ERROR;
            }

            p->hollow_raw_bufs = cl->next;

            b->pos = b->start;
            b->last = b->start;
            b->end = b->start + p->bufs.size;

        } else {
            b = hlv_create_temp_buf(p->pool, p->bufs.size);
            if (b == NULL) {
                return HLV_ERROR;
            }

            cl = hlv_alloc_chain_link(p->pool);
            if (cl == NULL) {
                return HLV_ERROR;
            }

            cl->buf = b;
        }

        p->allocated++;

        cl->next = NULL;
        *ll = cl;
        ll = &cl->next;

        space += p->bufs.size;

        if (p->single_buf) {
            break;
        }
    }

    return HLV_OK;
}


/*
 * While a response waits on a quiet backend with everything sent, its
 * empty raw buffers hold nothing: their memory goes back to the heap, so
 * that a long response that trickles costs no buffer between its reads.
 * A buffer the pool holds in its blocks cannot go back and stays.
 */
static void
hlv_event_pipe_release_idle_bufs(hlv_event_pipe_t *p)
{
    hlv_buf_t     *b;
    hlv_chain_t   *cl, **ll;

    // Each of these means that raw memory is in use or soon will be: data waits to be stored or
    // sent, or a read is about to follow.
    if (p->cacheable || p->buf_to_file || p->in || p->out || p->busy
        || p->preread_bufs || hlv_event_pipe_upstream_over(p)
        || p->upstream->read->ready)
    {
        return;
    }

    ll = &p->free_raw_bufs;

    while (*ll) {
        cl = *ll;
        b = cl->buf;

        // The order matters: hlv_pfree() comes last, so memory is given back only after the buffer
        // proved to be empty and without pieces. A refusal keeps the buffer usable.
        if (b->start == NULL || b->pos != b->last || b->shadow
            || hlv_pfree(p->pool, b->start) != HLV_OK)
        {
            ll = &cl->next;
            continue;
        }

        *ll = cl->next;

        b->start = NULL;
        b->pos = NULL;
        b->last = NULL;
        b->end = NULL;

        // The buffer that came with the header is dropped for good: it does not join the hollow
        // list and allocated is not lowered for it.
        if (b == p->preread_buf) {
            p->preread_buf = NULL;
            hlv_free_chain(p->pool, cl);
            continue;
        }

        // Lowering the count lets hlv_event_pipe_offer_new_bufs() fill the hollow link again
        // within bufs.num.
        p->allocated--;

        cl->next = p->hollow_raw_bufs;
        p->hollow_raw_bufs = cl;
    }
}


/* the first free raw buffer or all of them, off the free list */
static hlv_chain_t *
hlv_event_pipe_take_free_raw(hlv_event_pipe_t *p)
{
    hlv_chain_t  *chain;

    chain = p->free_raw_bufs;

    if (chain == NULL) {
        return NULL;
    }

    if (p->single_buf) {
        p->free_raw_bufs = chain->next;
        chain->next = NULL;

    } else {
        p->free_raw_bufs = NULL;
    }

    return chain;
}


/* the partly filled first raw buffer is all there will be: filter it */
static hlv_int_t
hlv_event_pipe_filter_first_raw(hlv_event_pipe_t *p)
{
    hlv_chain_t  *cl;

    // The list must not be empty; callers check that. The link is taken off before the filter
    // runs, since a filter may put buffers on this same list.
    cl = p->free_raw_bufs;
    p->free_raw_bufs = cl->next;

    cl->buf->num = p->num++;

    if (p->input_filter(p, cl->buf) == HLV_ERROR) {
        return HLV_ABORT;
    }

    hlv_free_chain(p->pool, cl);

    return HLV_OK;
}


// Hands queued data to output_filter until the client is full or nothing is queued, and recycles
// what was sent. A client error is not a failure here: it sets downstream_error and the queues are
// drained, so that the upstream side can go on. HLV_ABORT comes only from failing to give a raw
// buffer back.
static hlv_int_t
hlv_event_pipe_write_to_downstream(hlv_event_pipe_t *p)
{
    u_char       *prev;
    size_t        bsize, limit;
    hlv_int_t     rc;
    hlv_uint_t    flush, flushed, prev_last_shadow;
    hlv_chain_t  *out, **ll, *cl;

    flushed = 0;

    for ( ;; ) {
        if (p->downstream_error) {
            return hlv_event_pipe_drain_chains(p);
        }

        if (hlv_event_pipe_upstream_over(p)) {

            /* the rest goes out as it is: nothing more will be read */

            for (cl = p->busy; cl; cl = cl->next) {
                cl->buf->recycled = 0;
            }

            if (p->out) {
                for (cl = p->out; cl; cl = cl->next) {
                    cl->buf->recycled = 0;
                }

                // p->out precedes p->in, as the file holds the older part of the body.
                rc = p->output_filter(p->output_ctx, p->out);

                if (rc == HLV_ERROR) {
                    p->downstream_error = 1;
                    return hlv_event_pipe_drain_chains(p);
                }

                p->out = NULL;
            }

            if (p->in) {
                rc = p->output_filter(p->output_ctx, p->in);

                if (rc == HLV_ERROR) {
                    p->downstream_error = 1;
                    return hlv_event_pipe_drain_chains(p);
                }

                p->in = NULL;
                p->last_in = &p->in;
            }

            p->downstream_done = 1;

            break;
        }

        if (!hlv_event_pipe_downstream_ready(p)) {
            break;
        }

        /* the raw memory held by busy buffers, each raw buffer once */

        prev = NULL;
        bsize = 0;

        // Pieces of one raw buffer follow each other and share start, so comparing with the
        // previous start counts each block once: three pieces from two 4096-byte buffers make
        // 8192.
        for (cl = p->busy; cl; cl = cl->next) {

            if (cl->buf->recycled) {
                if (prev == cl->buf->start) {
                    continue;
                }

                bsize += cl->buf->end - cl->buf->start;
                prev = cl->buf->start;
            }
        }

        out = NULL;
        ll = &out;
        flush = 0;

        // The client already holds its share. Going on with an empty out calls the filter only to
        // push what is busy.
        if (bsize >= (size_t) p->busy_size) {
            flush = 1;
            goto flush;
        }

        /*
         * While the client took all it was given, what is in memory goes in
         * one write rather than in writes of busy_size that each wake it:
         * what such a write leaves unsent is bounded by the raw buffers, and
         * the writes after it keep to busy_size again.
         */

        limit = p->busy ? (size_t) p->busy_size : (size_t) -1;

        // Starts at 1 so that the first piece is counted. Later only a piece that follows a last
        // shadow opens a new raw buffer; the others are already paid for and go along. With
        // busy_size 8192 and 4096 busy, one more 4096-byte buffer fits and the next, making 12288,
        // forces a flush.
        prev_last_shadow = 1;

        for ( ;; ) {
            if (p->out) {
                cl = p->out;

                if (cl->buf->recycled) {
                    hlv_log_error(HLV_LOG_ALERT, p->log, 0,
                                  "recycled buffer in pipe out chain");
                }

                p->out = p->out->next;

            } else if (!p->cacheable && p->in) {
                cl = p->in;

                if (cl->buf->recycled && prev_last_shadow) {

                    if (bsize + (size_t) (cl->buf->end - cl->buf->start)
                        > limit)
                    {
                        flush = 1;
                        break;
                    }

                    bsize += cl->buf->end - cl->buf->start;
                }

                prev_last_shadow = cl->buf->last_shadow;

                p->in = p->in->next;

                // Without this, last_in would still point into a link that has moved to out, and
                // the next append would land in the wrong chain.
                if (p->in == NULL) {
                    p->last_in = &p->in;
                }

            } else {
                break;
            }

            cl->next = NULL;
            *ll = cl;
            ll = &cl->next;
        }

    flush:

        if (out == NULL) {

            if (!flush) {
                break;
            }

            /* an output filter that never sends must not hold us here */

            if (flushed++ > 10) {
                return HLV_BUSY;
            }
        }

        rc = p->output_filter(p->output_ctx, out);

        // Done before rc is examined, so that the links of out are on busy or free when an error
        // leads to draining.
        hlv_chain_update_chains(p->pool, &p->free, &p->busy, &out, p->tag);

        if (rc == HLV_ERROR) {
            p->downstream_error = 1;
            return hlv_event_pipe_drain_chains(p);
        }

        for (cl = p->free; cl; cl = cl->next) {

            if (cl->buf->temp_file) {

                /*
                 * what sendfile() queued still refers to the file's pages
                 * after it returns: rewriting them would change bytes the
                 * client has yet to receive
                 */

                if (p->cacheable || !p->cyclic_temp_file
                    || p->downstream->sendfile)
                {
                    continue;
                }

                /* all the file's data was sent: write it afresh from 0 */

                if (cl->buf->file_last == p->temp_file->offset
                    && !hlv_event_pipe_file_pending(p))
                {
                    p->temp_file->offset = 0;
                }
            }

            // Every pass walks the whole free list, links handled before included;
            // hlv_event_pipe_free_link() clears last_shadow, so a raw buffer is returned once.
            if (hlv_event_pipe_free_link(p, cl) != HLV_OK) {
                return HLV_ABORT;
            }
        }
    }

    return HLV_OK;
}


/*
 * Whether data of the temporary file still waits to be sent: a spare link
 * left over from an earlier round of the file may end where the file ends
 * now, and must not let newer data be overwritten.
 */
static bool
hlv_event_pipe_file_pending(hlv_event_pipe_t *p)
{
    hlv_chain_t  *cl;

    if (p->out) {
        return true;
    }

    for (cl = p->busy; cl; cl = cl->next) {
        if (cl->buf->temp_file) {
            return true;
        }
    }

    return false;
}


/* a last shadow gives its raw buffer back */
static hlv_int_t
hlv_event_pipe_free_link(hlv_event_pipe_t *p, hlv_chain_t *cl)
{
    // Earlier pieces of the same raw buffer only lose their pointer; the memory is free when the
    // last one is done.
    if (cl->buf->last_shadow) {
        if (hlv_event_pipe_add_free_buf(p, cl->buf->shadow) != HLV_OK) {
            return HLV_ERROR;
        }

        cl->buf->last_shadow = 0;
    }

    cl->buf->shadow = NULL;

    return HLV_OK;
}


/*
 * The file to be kept cannot be written (a full disk, say): the response
 * is relayed without it. What failed to go to the file goes to the client
 * from memory, after what the file already holds, and nothing more is
 * written to the file; its owner sees the pipe no longer cacheable.
 */
static void
hlv_event_pipe_stop_storing(hlv_event_pipe_t *p, hlv_chain_t *out)
{
    hlv_chain_t  *cl;

    /* the stored file's own header is not the client's */
    if (p->buf_to_file) {
        out = out->next;
        p->buf_to_file = NULL;
    }

    // With cacheable off, p->in is sent straight from memory, and a limit of 0 keeps the reader
    // from spilling to the file again. Data already in p->out is still sent from it.
    p->cacheable = 0;
    p->max_temp_file_size = 0;
    p->cyclic_temp_file = 0;

    p->in = out;
    p->last_in = &p->in;

    // last_in must point at the end of the restored chain, or at p->in itself if the chain is
    // empty, for later appends.
    for (cl = p->in; cl; cl = cl->next) {
        p->last_in = &cl->next;
    }

    /* the client is written to before the next read */
    p->upstream_blocked = 1;
}


// Moves p->in to the temporary file, queues the written range on p->out and frees the raw buffers.
// HLV_BUSY means that nothing was moved, because nothing was queued or the first raw buffer did
// not fit; HLV_ABORT ends the pipe.
static hlv_int_t
hlv_event_pipe_write_chain_to_temp_file(hlv_event_pipe_t *p)
{
    size_t        bsize, size;
    ssize_t       n;
    hlv_buf_t    *b;
    hlv_uint_t    prev_last_shadow;
    hlv_chain_t  *cl, *tl, *next, *out, **ll, **last_out, **last_free;

    if (p->buf_to_file) {
        out = hlv_alloc_chain_link(p->pool);
        if (out == NULL) {
            return HLV_ABORT;
        }

        out->buf = p->buf_to_file;
        out->next = p->in;

    } else {
        out = p->in;
    }

    if (!p->cacheable) {

        /* whole raw buffers only, within the batch and the file's limit */

        size = 0;
        cl = out;
        ll = NULL;
        prev_last_shadow = 1;

        while (cl) {
            bsize = cl->buf->last - cl->buf->pos;

            // The limits are tested only where a raw buffer begins, since a buffer with pieces
            // left in memory could not be reused. With a write size of 16384 and buffers of 8192,
            // two go and the third, making 24576, waits in p->in.
            if (prev_last_shadow
                && ((size + bsize > (size_t) p->temp_file_write_size)
                    || (p->temp_file->offset + (off_t) (size + bsize)
                        > p->max_temp_file_size)))
            {
                break;
            }

            prev_last_shadow = cl->buf->last_shadow;

            size += bsize;
            ll = &cl->next;
            cl = cl->next;
        }

        if (ll == NULL) {
            return HLV_BUSY;
        }

        // When only the front is cut off, last_in stays valid, because it points into the tail
        // that remains queued.
        if (cl) {
            p->in = cl;
            *ll = NULL;

        } else {
            p->in = NULL;
            p->last_in = &p->in;
        }

    } else {
        p->in = NULL;
        p->last_in = &p->in;
    }

    n = hlv_write_chain_to_temp_file(p->temp_file, out);

    if (n == HLV_ERROR) {
        // A failed spill ends the pipe, while a file that was to be kept is merely given up and
        // the response goes on.
        if (!p->cacheable) {
            return HLV_ABORT;
        }

        hlv_event_pipe_stop_storing(p, out);
        return HLV_OK;
    }

    // The header at the front of the file is not for the client. With a header of 200 bytes and
    // 8392 written, offset becomes 200 and n 8192, so the range queued below is 200 to 8392.
    // Clearing buf_to_file makes sure it is written once.
    if (p->buf_to_file) {
        p->temp_file->offset = p->buf_to_file->last - p->buf_to_file->pos;
        n -= p->buf_to_file->last - p->buf_to_file->pos;
        p->buf_to_file = NULL;
        out = out->next;
    }

    if (n > 0) {
        last_out = &p->out;

        // A range that continues the last queued one extends it: 0 to 8192 followed by 4096 bytes
        // becomes 0 to 12288. After the file restarted at 0 the ends differ and a new buffer is
        // needed.
        if (p->out) {
            for (cl = p->out; cl->next; cl = cl->next) { /* void */ }

            b = cl->buf;
            last_out = &cl->next;

            if (b->file_last == p->temp_file->offset) {
                p->temp_file->offset += n;
                b->file_last = p->temp_file->offset;
                goto free;
            }
        }

        cl = hlv_chain_get_free_buf(p->pool, &p->free);
        if (cl == NULL) {
            return HLV_ABORT;
        }

        b = cl->buf;

        // A link from p->free still carries the flags and shadow of its last use.
        hlv_memzero(b, sizeof(hlv_buf_t));

        b->tag = p->tag;

        b->file = &p->temp_file->file;
        b->file_pos = p->temp_file->offset;
        p->temp_file->offset += n;
        b->file_last = p->temp_file->offset;

        b->in_file = 1;
        b->temp_file = 1;

        *last_out = cl;
    }

free:

    // Freed buffers go to the tail, so that a partly filled head stays the next one to be read
    // into.
    for (last_free = &p->free_raw_bufs;
         *last_free != NULL;
         last_free = &(*last_free)->next)
    {
        /* void */
    }

    for (cl = out; cl; cl = next) {
        next = cl->next;

        cl->next = p->free;
        p->free = cl;

        b = cl->buf;

        // The last piece is written, so the whole raw buffer is empty again. Removing the links
        // also clears last_shadow on this piece, which is now on p->free and would otherwise
        // return the buffer again.
        if (b->last_shadow) {

            tl = hlv_alloc_chain_link(p->pool);
            if (tl == NULL) {
                return HLV_ABORT;
            }

            tl->buf = b->shadow;
            tl->next = NULL;

            *last_free = tl;
            last_free = &tl->next;

            b->shadow->pos = b->shadow->start;
            b->shadow->last = b->shadow->start;

            hlv_event_pipe_remove_shadow_links(b->shadow);
        }
    }

    return HLV_OK;
}


// The plain input filter: queues a raw buffer's bytes unchanged and counts them against p->length,
// where -1 means that the length is unknown and the end of the connection ends the body.
hlv_int_t
hlv_event_pipe_copy_input_filter(hlv_event_pipe_t *p, hlv_buf_t *buf)
{
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    if (buf->pos == buf->last || p->upstream_done) {
        return HLV_OK;
    }

    if (p->length == 0) {
        p->upstream_done = 1;

        hlv_log_error(HLV_LOG_WARN, p->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        return HLV_OK;
    }

    cl = hlv_chain_get_free_buf(p->pool, &p->free);
    if (cl == NULL) {
        return HLV_ERROR;
    }

    b = cl->buf;

    // Copies the buffer structure, not the body: both describe the same memory. The fields set
    // next must follow the copy, which would overwrite them.
    hlv_memcpy(b, buf, sizeof(hlv_buf_t));
    b->shadow = buf;
    b->tag = p->tag;
    // One piece covers the whole raw buffer, so it is the last shadow at once. The two buffers now
    // point at each other, and hlv_event_pipe_remove_shadow_links() relies on that ring.
    b->last_shadow = 1;
    b->recycled = 1;
    buf->shadow = b;

    hlv_event_pipe_append_in(p, cl);

    if (p->length == -1) {
        return HLV_OK;
    }

    if (b->last - b->pos > p->length) {

        hlv_log_error(HLV_LOG_WARN, p->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        // Cuts off the excess: with 100 bytes expected and 120 received, last moves to pos + 100.
        // The piece is already queued, and the change reaches it through the shared pointer.
        b->last = b->pos + p->length;
        p->upstream_done = 1;

        return HLV_OK;
    }

    p->length -= b->last - b->pos;

    return HLV_OK;
}


// Detaches a raw buffer from its pieces, following shadow from the raw buffer through each piece
// to the one marked last_shadow. The chain must contain such a piece, as it is what ends the walk;
// a buffer without a shadow is left as it is.
static void
hlv_event_pipe_remove_shadow_links(hlv_buf_t *buf)
{
    hlv_buf_t  *b, *next;

    b = buf->shadow;

    if (b == NULL) {
        return;
    }

    while (!b->last_shadow) {
        next = b->shadow;

        b->temporary = 0;
        b->recycled = 0;

        b->shadow = NULL;
        b = next;
    }

    b->temporary = 0;
    b->recycled = 0;
    b->last_shadow = 0;

    b->shadow = NULL;

    buf->shadow = NULL;
}


// Puts a raw buffer back for reading, marked empty. No piece of it may still be waiting to be
// sent, since the next read overwrites its memory.
hlv_int_t
hlv_event_pipe_add_free_buf(hlv_event_pipe_t *p, hlv_buf_t *b)
{
    hlv_chain_t  *cl;

    cl = hlv_alloc_chain_link(p->pool);
    if (cl == NULL) {
        return HLV_ERROR;
    }

    // The header kept for the file sits at the start of this buffer and is not yet written, so
    // reading resumes behind it: with 200 bytes of header, new data starts at offset 200.
    if (p->buf_to_file && b->start == p->buf_to_file->start) {
        b->pos = p->buf_to_file->last;
        b->last = p->buf_to_file->last;

    } else {
        b->pos = b->start;
        b->last = b->start;
    }

    b->shadow = NULL;

    cl->buf = b;

    if (p->free_raw_bufs == NULL
        || p->free_raw_bufs->buf->pos == p->free_raw_bufs->buf->last)
    {
        cl->next = p->free_raw_bufs;
        p->free_raw_bufs = cl;
        return HLV_OK;
    }

    /* a partly filled head stays first */

    cl->next = p->free_raw_bufs->next;
    p->free_raw_bufs->next = cl;

    return HLV_OK;
}


// Gives up all data queued for the client: busy, out and in are emptied in turn, their links go to
// p->free and their raw buffers back to reading. This lets a response continue to be read, and
// stored, after the client is gone.
static hlv_int_t
hlv_event_pipe_drain_chains(hlv_event_pipe_t *p)
{
    hlv_chain_t  *cl, *tl;

    for ( ;; ) {
        if (p->busy) {
            cl = p->busy;
            p->busy = NULL;

        } else if (p->out) {
            cl = p->out;
            p->out = NULL;

        } else if (p->in) {
            cl = p->in;
            p->in = NULL;
            p->last_in = &p->in;

        } else {
            return HLV_OK;
        }

        while (cl) {
            if (hlv_event_pipe_free_link(p, cl) != HLV_OK) {
                return HLV_ABORT;
            }

            // The next link is saved first, because cl->next is reused for the free list.
            tl = cl->next;
            cl->next = p->free;
            p->free = cl;
            cl = tl;
        }
    }
}
