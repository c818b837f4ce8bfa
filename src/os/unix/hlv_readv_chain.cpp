#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


ssize_t
hlv_readv_chain(hlv_connection_t *c, hlv_chain_t *chain, off_t limit)
{
    u_char        *prev;
    ssize_t        n, size;
    hlv_uint_t     niov;
    struct iovec  *iov, iovs[HLV_IOVS_PREALLOCATE];

    if (hlv_recv_nothing_queued(c->read)) {
        c->read->ready = 0;
        return HLV_AGAIN;
    }

    prev = NULL;
    iov = NULL;
    niov = 0;
    size = 0;

    /* the free space of the bufs; neighbouring ones share an iovec */

    while (chain) {
        n = chain->buf->end - chain->buf->last;

        if (limit) {
            if (size >= limit) {
                break;
            }

            if (size + n > limit) {
                n = (ssize_t) (limit - size);
            }
        }

        if (prev == chain->buf->last) {
            iov->iov_len += n;

        } else {
            if (niov == HLV_IOVS_PREALLOCATE) {
                break;
            }

            iov = &iovs[niov++];

            iov->iov_base = (void *) chain->buf->last;
            iov->iov_len = n;
        }

        size += n;
        prev = chain->buf->end;
        chain = chain->next;
    }

    do {
        n = readv(c->fd, iovs, (int) niov);
    } while (n == -1 && hlv_socket_errno == HLV_EINTR);

    return hlv_recv_result(c, n, (size_t) size, "readv() failed");
}
