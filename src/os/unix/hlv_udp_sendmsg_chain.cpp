/*
 * Sends a buf chain over UDP, one sendmsg() for each datagram. Bufs up to a flush or last buffer
 * are gathered into an iovec array on the stack, the message gets its peer address and perhaps a
 * source address, and the chain then advances by the bytes sent. Hard errors are marked on the
 * write event next to the system call, while EAGAIN travels back to the chain sender, which clears
 * the ready flag. The two source address helpers mirror each other: one fills an outgoing control
 * message, the other reads a received one.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


static hlv_chain_t *hlv_udp_output_chain_to_iovec(hlv_iovec_t *vec,
    hlv_chain_t *in, hlv_log_t *log);
static ssize_t hlv_sendmsg_vec(hlv_connection_t *c, hlv_iovec_t *vec);


hlv_chain_t *
hlv_udp_unix_sendmsg_chain(hlv_connection_t *c, hlv_chain_t *in, off_t limit)
{
    ssize_t        n;
    off_t          send;
    hlv_chain_t   *cl;
    hlv_event_t   *wev;
    hlv_iovec_t    vec;
    struct iovec   iovs[HLV_IOVS_PREALLOCATE];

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
    vec.nalloc = HLV_IOVS_PREALLOCATE;

    for ( ;; ) {

        /* gather the memory bufs, neighbours sharing an iovec */

        cl = hlv_udp_output_chain_to_iovec(&vec, in, c->log);

        if (cl == HLV_CHAIN_ERROR) {
            return HLV_CHAIN_ERROR;
        }

        if (cl && cl->buf->in_file) {
            hlv_buf_bad(c->log, "file buf in sendmsg", cl->buf);
            return HLV_CHAIN_ERROR;
        }

        // No progress means the chain ended, or met a file buf, before a flush or last buffer, so
        // the datagram is incomplete and nothing is sent.
        if (cl == in) {
            return in;
        }

        send += vec.size;

        n = hlv_sendmsg_vec(c, &vec);

        if (n == HLV_ERROR) {
            return HLV_CHAIN_ERROR;
        }

        // The chain has not been advanced, so the next call builds the same datagram again from
        // its first byte.
        if (n == HLV_AGAIN) {
            wev->ready = 0;
            return in;
        }

        c->sent += n;

        in = hlv_chain_update_sent(in, n);

        // The limit is tested between datagrams, never inside one: with a limit of 1000 and two
        // datagrams of 600 bytes, both go out and the loop stops at 1200.
        if (send >= limit || in == NULL) {
            return in;
        }
    }
}


/* one datagram: up to a flush or last buffer, or nothing at all */

static hlv_chain_t *
hlv_udp_output_chain_to_iovec(hlv_iovec_t *vec, hlv_chain_t *in,
    hlv_log_t *log)
{
    size_t         total, size;
    u_char        *prev;
    hlv_uint_t     n, flush;
    hlv_chain_t   *cl;
    struct iovec  *iov;

    cl = in;
    iov = NULL;
    prev = NULL;
    total = 0;
    n = 0;
    flush = 0;

    for ( /* void */ ; in && !flush; in = in->next) {

        // Tested before special bufs are skipped, since the mark that ends a datagram may sit on a
        // buf without data.
        if (in->buf->flush || in->buf->last_buf) {
            flush = 1;
        }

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

        // A buf that starts where the last one ended extends its iovec: 100 bytes at p and 50 at p
        // + 100 become one iovec of 150.
        if (prev == in->buf->pos) {
            iov->iov_len += size;

        } else {
            // Sending only what fits would cut the datagram in two, so running out of iovecs fails
            // the call.
            if (n == vec->nalloc) {
                hlv_log_error(HLV_LOG_ALERT, log, 0,
                              "too many parts in a datagram");
                return HLV_CHAIN_ERROR;
            }

            iov = &vec->iovs[n++];

            iov->iov_base = (void *) in->buf->pos;
            iov->iov_len = size;
        }

        prev = in->buf->pos + size;
        total += size;
    }

    if (!flush) {
        return cl;
    }

    /* an empty datagram still goes out, through one empty iovec */
    if (n == 0) {
        iov = &vec->iovs[n++];
        iov->iov_base = NULL;
        iov->iov_len = 0;
    }

    vec->count = n;
    vec->size = total;

    return in;
}


static ssize_t
hlv_sendmsg_vec(hlv_connection_t *c, hlv_iovec_t *vec)
{
    struct msghdr    msg;
    struct cmsghdr  *cmsg;
    u_char           msg_control[CMSG_SPACE(sizeof(struct in6_pktinfo))];

    hlv_memzero(&msg, sizeof(struct msghdr));

    // With no peer length the name stays NULL, and the kernel uses the address the socket is
    // connected to.
    if (c->socklen) {
        msg.msg_name = c->sockaddr;
        msg.msg_namelen = c->socklen;
    }

    msg.msg_iov = vec->iovs;
    msg.msg_iovlen = vec->count;

    // A wildcard socket has no fixed address, so the kernel could pick another source than the one
    // the peer wrote to; the control message pins it.
    if (c->listening && c->listening->wildcard && c->local_sockaddr) {

        msg.msg_control = msg_control;
        // Set before CMSG_FIRSTHDR(), which returns NULL when the length can't hold a header.
        msg.msg_controllen = sizeof(msg_control);

        hlv_memzero(msg_control, sizeof(msg_control));

        cmsg = CMSG_FIRSTHDR(&msg);

        // Cut down to the space really used: on 64-bit Linux an IPv4 message takes 32 of the 40
        // bytes. An unsupported family gives 0, so no control data is sent.
        msg.msg_controllen = hlv_set_srcaddr_cmsg(cmsg, c->local_sockaddr);
    }

    return hlv_sendmsg(c, &msg, 0);
}


size_t
hlv_set_srcaddr_cmsg(struct cmsghdr *cmsg, struct sockaddr *local_sockaddr)
{
    size_t                len;
    struct in_pktinfo    *pkt;
    struct in6_pktinfo   *pkt6;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    if (local_sockaddr->sa_family == AF_INET) {

        cmsg->cmsg_level = IPPROTO_IP;
        cmsg->cmsg_type = IP_PKTINFO;

        pkt = (struct in_pktinfo *) CMSG_DATA(cmsg);
        // The zeroed interface index leaves the choice of interface to routing; only the source
        // address is set.
        hlv_memzero(pkt, sizeof(struct in_pktinfo));

        sin = (struct sockaddr_in *) local_sockaddr;
        pkt->ipi_spec_dst = sin->sin_addr;

        len = CMSG_SPACE(sizeof(struct in_pktinfo));
        cmsg->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));

        return len;
    }

    if (local_sockaddr->sa_family == AF_INET6) {

        cmsg->cmsg_level = IPPROTO_IPV6;
        cmsg->cmsg_type = IPV6_PKTINFO;

        pkt6 = (struct in6_pktinfo *) CMSG_DATA(cmsg);
        hlv_memzero(pkt6, sizeof(struct in6_pktinfo));

        sin6 = (struct sockaddr_in6 *) local_sockaddr;
        pkt6->ipi6_addr = sin6->sin6_addr;

        len = CMSG_SPACE(sizeof(struct in6_pktinfo));
        cmsg->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));

        return len;
    }

    return 0;
}


// Overwrites just the address, keeping the port. The caller must have set the family beforehand,
// as it has to match the message; on HLV_DECLINED nothing is changed.
hlv_int_t
hlv_get_srcaddr_cmsg(struct cmsghdr *cmsg, struct sockaddr *local_sockaddr)
{
    struct in_pktinfo    *pkt;
    struct in6_pktinfo   *pkt6;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    if (cmsg->cmsg_level == IPPROTO_IP
        && cmsg->cmsg_type == IP_PKTINFO
        && local_sockaddr->sa_family == AF_INET)
    {
        pkt = (struct in_pktinfo *) CMSG_DATA(cmsg);
        sin = (struct sockaddr_in *) local_sockaddr;
        sin->sin_addr = pkt->ipi_addr;

        return HLV_OK;
    }

    if (cmsg->cmsg_level == IPPROTO_IPV6
        && cmsg->cmsg_type == IPV6_PKTINFO
        && local_sockaddr->sa_family == AF_INET6)
    {
        pkt6 = (struct in6_pktinfo *) CMSG_DATA(cmsg);
        sin6 = (struct sockaddr_in6 *) local_sockaddr;
        sin6->sin6_addr = pkt6->ipi6_addr;

        return HLV_OK;
    }

    return HLV_DECLINED;
}


ssize_t
hlv_sendmsg(hlv_connection_t *c, struct msghdr *msg, int flags)
{
    ssize_t    n;
    hlv_err_t  err;

eintr:

    n = sendmsg(c->fd, msg, flags);

    if (n == -1) {
        err = hlv_errno;

        switch (err) {
        case HLV_EAGAIN:
            // The ready flag is left as it is here; clearing it is up to the caller.
            return HLV_AGAIN;

        case HLV_EINTR:
            goto eintr;

        default:
            c->write->error = 1;
            (void) hlv_connection_error(c, err, "sendmsg() failed");
            return HLV_ERROR;
        }
    }

    return n;
}
