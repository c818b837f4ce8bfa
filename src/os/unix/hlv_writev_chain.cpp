/*
 * Writes a chain of memory bufs to a stream socket with writev(). Each pass gathers as many bufs
 * as the iovec array and the remaining limit allow, writes them and advances the chain by the
 * bytes the kernel took. Passes repeat until the chain is empty, the limit is reached or a write
 * falls short, which clears the ready flag.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


hlv_chain_t *
hlv_writev_chain(hlv_connection_t *c, hlv_chain_t *in, off_t limit)
{
    ssize_t        n, sent;
    off_t          send, prev_send;
    hlv_chain_t   *cl;
    hlv_event_t   *wev;
    hlv_iovec_t    vec;
    struct iovec   iovs[HLV_IOVS_SEND];

    wev = c->write;

    if (!wev->ready) {
        return in;
    }

    /* no call sends more than the largest size minus a page */

    if (limit == 0 || limit > (off_t) (HLV_MAX_SIZE_T_VALUE - hlv_pagesize)) {
        limit = HLV_MAX_SIZE_T_VALUE - hlv_pagesize;
    }

    send = 0;

    vec.iovs = iovs;
    vec.nalloc = HLV_IOVS_SEND;

    for ( ;; ) {
        prev_send = send;

        /* gather the memory bufs, neighbours sharing an iovec */

        cl = hlv_output_chain_to_iovec(&vec, in, limit - send, c->log);

        if (cl == HLV_CHAIN_ERROR) {
            return HLV_CHAIN_ERROR;
        }

        if (cl && cl->buf->in_file) {
            hlv_buf_bad(c->log, "file buf in writev", cl->buf);

            return HLV_CHAIN_ERROR;
        }

        send += vec.size;

        n = hlv_writev(c, &vec);

        if (n == HLV_ERROR) {
            return HLV_CHAIN_ERROR;
        }

        // EAGAIN counts as zero bytes, so the short write test below handles it too.
        sent = (n == HLV_AGAIN) ? 0 : n;

        c->sent += sent;

        in = hlv_chain_update_sent(in, sent);

        // If 5000 bytes were gathered and 3000 taken, the socket buffer is full: the chain now
        // starts at the unsent 2000.
        if (send - prev_send != sent) {
            wev->ready = 0;
            return in;
        }

        if (send >= limit || in == NULL) {
            return in;
        }
    }
}


// The returned link is where gathering stopped, not where to resume: a buf clipped by the limit is
// already passed. The caller resumes from the bytes written instead.
hlv_chain_t *
hlv_output_chain_to_iovec(hlv_iovec_t *vec, hlv_chain_t *in, size_t limit,
    hlv_log_t *log)
{
    size_t         total, size;
    u_char        *prev;
    hlv_uint_t     n;
    struct iovec  *iov;

    iov = NULL;
    prev = NULL;
    total = 0;
    n = 0;

    for ( /* void */ ; in && total < limit; in = in->next) {

        if (hlv_buf_special(in->buf)) {
            continue;
        }

        if (in->buf->in_file) {
            break;
        }

        if (!hlv_buf_in_memory(in->buf)) {
            hlv_buf_bad(log, "bad buf in output chain", in->buf);

            return HLV_CHAIN_ERROR;
        }

        size = in->buf->last - in->buf->pos;

        // The loop condition keeps total below limit, so this can't wrap: with 900 of 1000 used, a
        // buf of 300 gives 100.
        if (size > limit - total) {
            size = limit - total;
        }

        if (prev == in->buf->pos) {
            iov->iov_len += size;

        } else {
            // Stopping early is harmless in a byte stream, as the next pass takes the rest.
            if (n == vec->nalloc) {
                break;
            }

            iov = &vec->iovs[n++];

            iov->iov_base = (void *) in->buf->pos;
            iov->iov_len = size;
        }

        prev = in->buf->pos + size;
        total += size;
    }

    vec->count = n;
    vec->size = total;

    return in;
}


ssize_t
hlv_writev(hlv_connection_t *c, hlv_iovec_t *vec)
{
    ssize_t    n;
    hlv_err_t  err;

eintr:

    n = writev(c->fd, vec->iovs, (int) vec->count);

    if (n == -1) {
        err = hlv_errno;

        switch (err) {
        case HLV_EAGAIN:
            return HLV_AGAIN;

        case HLV_EINTR:
            goto eintr;

        default:
            c->write->error = 1;
            (void) hlv_connection_error(c, err, "writev() failed");
            return HLV_ERROR;
        }
    }

    return n;
}
