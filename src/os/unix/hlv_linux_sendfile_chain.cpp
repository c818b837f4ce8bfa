#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


static ssize_t hlv_linux_sendfile(hlv_connection_t *c, hlv_buf_t *file,
    size_t size);
static hlv_int_t hlv_linux_uncork(hlv_connection_t *c, bool nodelay);


/* no call sends more than 2G-1 minus a page: the kernel cuts it anyway */

#define HLV_SENDFILE_MAXSIZE  2147483647L

/*
 * The cork holds a header for the file's first bytes, and no further: a
 * longer file goes on uncorked, as a corked socket sends a large file at
 * less than half the rate (ACK-clocked, its partial segments held back).
 */

#define HLV_CORK_SPAN  (128 * 1024)


hlv_chain_t *
hlv_linux_sendfile_chain(hlv_connection_t *c, hlv_chain_t *in, off_t limit)
{
    int            tcp_nodelay;
    bool           uncork, nodelay_off;
    off_t          send, prev_send, span;
    size_t         file_size, sent;
    ssize_t        n;
    hlv_err_t      err;
    hlv_buf_t     *file;
    hlv_event_t   *wev;
    hlv_chain_t   *cl;
    hlv_iovec_t    header;
    struct msghdr  msg;
    struct iovec   headers[HLV_IOVS_SEND];

    wev = c->write;

    if (!wev->ready) {
        return in;
    }

    if (limit == 0 || limit > (off_t) (HLV_SENDFILE_MAXSIZE - hlv_pagesize)) {
        limit = HLV_SENDFILE_MAXSIZE - hlv_pagesize;
    }

    send = 0;
    nodelay_off = false;

    header.iovs = headers;
    header.nalloc = HLV_IOVS_SEND;

    for ( ;; ) {
        prev_send = send;

        /* gather the memory bufs, neighbours sharing an iovec */

        cl = hlv_output_chain_to_iovec(&header, in, limit - send, c->log);

        if (cl == HLV_CHAIN_ERROR) {
            return HLV_CHAIN_ERROR;
        }

        send += header.size;

        /* a header before a file: hold it back until the file fills the packet */

        if (c->tcp_nopush == HLV_TCP_NOPUSH_UNSET
            && header.count != 0
            && cl
            && cl->buf->in_file)
        {
            /* the cork only works with TCP_NODELAY off */

            if (c->tcp_nodelay == HLV_TCP_NODELAY_SET) {

                tcp_nodelay = 0;

                if (setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY,
                               (const void *) &tcp_nodelay, sizeof(int)) == -1)
                {
                    err = hlv_socket_errno;

                    /* interrupted: go on without the cork */

                    if (err != HLV_EINTR) {
                        wev->error = 1;
                        (void) hlv_connection_error(c, err,
                                                    "setsockopt(TCP_NODELAY) "
                                                    "failed");
                        return HLV_CHAIN_ERROR;
                    }

                } else {
                    c->tcp_nodelay = HLV_TCP_NODELAY_UNSET;
                    nodelay_off = true;
                }
            }

            if (c->tcp_nodelay == HLV_TCP_NODELAY_UNSET) {

                if (hlv_tcp_nopush(c->fd) == -1) {
                    err = hlv_socket_errno;

                    /* interrupted: go on without the cork */

                    if (err != HLV_EINTR) {
                        wev->error = 1;
                        (void) hlv_connection_error(c, err,
                                                    hlv_tcp_nopush_n
                                                    " failed");
                        return HLV_CHAIN_ERROR;
                    }

                } else {
                    c->tcp_nopush = HLV_TCP_NOPUSH_SET;
                }
            }
        }

        if (header.count == 0 && cl && cl->buf->in_file && send < limit) {
            file = cl->buf;

            span = limit - send;
            uncork = false;

            if (c->tcp_nopush == HLV_TCP_NOPUSH_SET
                && file->file_last - file->file_pos > HLV_CORK_SPAN
                && span > HLV_CORK_SPAN)
            {
                span = HLV_CORK_SPAN;
                uncork = true;
            }

            /* neighbouring ranges of the file go in one sendfile() */

            file_size = (size_t) hlv_chain_coalesce_file(&cl, span);

            if (file_size == 0) {
                hlv_debug_point();
                return HLV_CHAIN_ERROR;
            }

            n = hlv_linux_sendfile(c, file, file_size);

            if (n == HLV_ERROR) {
                return HLV_CHAIN_ERROR;
            }

            if (n == HLV_AGAIN) {
                goto eagain;
            }

            send += file_size;
            sent = n;

            if (uncork && hlv_linux_uncork(c, nodelay_off) != HLV_OK) {
                return HLV_CHAIN_ERROR;
            }

        } else {
            if (c->tcp_nopush != HLV_TCP_NOPUSH_SET
                && header.count != 0
                && cl
                && cl->buf->in_file
                && send < limit)
            {
                /*
                 * not corked, and the sendfile() of this call follows:
                 * MSG_MORE holds the header for it, so that a small
                 * response leaves as one segment
                 */

                hlv_memzero(&msg, sizeof(struct msghdr));
                msg.msg_iov = header.iovs;
                msg.msg_iovlen = header.count;

                n = hlv_sendmsg(c, &msg, MSG_MORE);

            } else {
                n = hlv_writev(c, &header);
            }

            if (n == HLV_ERROR) {
                return HLV_CHAIN_ERROR;
            }

            if (n == HLV_AGAIN) {
                goto eagain;
            }

            sent = n;
        }

        c->sent += sent;

        in = hlv_chain_update_sent(in, sent);

        if ((off_t) sent < send - prev_send) {
            /* the kernel took less: try again rather than stop */
            send = prev_send + sent;
        }

        if (send >= limit || in == NULL) {
            return in;
        }

        continue;

    eagain:

        in = hlv_chain_update_sent(in, 0);
        wev->ready = 0;
        return in;
    }
}


/* the rest of a response goes out as it comes, with TCP_NODELAY again if
 * the cork had just turned it off: Nagle would hold its tail */
static hlv_int_t
hlv_linux_uncork(hlv_connection_t *c, bool nodelay)
{
    if (hlv_tcp_push(c->fd) == -1) {
        c->write->error = 1;
        (void) hlv_connection_error(c, hlv_socket_errno,
                                    hlv_tcp_push_n " failed");
        return HLV_ERROR;
    }

    c->tcp_nopush = HLV_TCP_NOPUSH_UNSET;

    if (nodelay && hlv_tcp_nodelay(c) != HLV_OK)
    {
        c->write->error = 1;
        return HLV_ERROR;
    }

    return HLV_OK;
}


static ssize_t
hlv_linux_sendfile(hlv_connection_t *c, hlv_buf_t *file, size_t size)
{
    ssize_t    n;
    hlv_err_t  err;
    off_t      offset;

    offset = file->file_pos;

eintr:

    n = sendfile(c->fd, file->file->fd, &offset, size);

    if (n == -1) {
        err = hlv_errno;

        switch (err) {
        case HLV_EAGAIN:
            return HLV_AGAIN;

        case HLV_EINTR:
            goto eintr;

        default:
            c->write->error = 1;
            (void) hlv_connection_error(c, err, "sendfile() failed");
            return HLV_ERROR;
        }
    }

    if (n == 0) {
        /* nothing at an offset inside the range: the file shrank */

        hlv_log_error(HLV_LOG_ALERT, c->log, 0,
                      "sendfile() reported that \"%s\" was truncated at %O",
                      file->file->name.data, file->file_pos);

        return HLV_ERROR;
    }

    return n;
}
