#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


ssize_t
hlv_unix_recv(hlv_connection_t *c, u_char *buf, size_t size)
{
    ssize_t  n;

    if (hlv_recv_nothing_queued(c->read)) {
        c->read->ready = 0;
        return HLV_AGAIN;
    }

    do {
        n = recv(c->fd, buf, size, 0);
    } while (n == -1 && hlv_socket_errno == HLV_EINTR);

    return hlv_recv_result(c, n, size, "recv() failed");
}


/*
 * The bookkeeping of a stream read, shared by recv and readv: "ready"
 * and "available" must stay exact for the edge-triggered loop, and with
 * peer-close reports a short read needs no further call to meet EAGAIN.
 */

ssize_t
hlv_recv_result(hlv_connection_t *c, ssize_t n, size_t size,
    const char *failed)
{
    hlv_err_t     err;
    hlv_event_t  *rev;

    rev = c->read;

    if (n == 0) {
        rev->ready = 0;
        rev->eof = 1;

        return 0;
    }

    if (n > 0) {

        if (rev->available >= 0) {
            rev->available -= n;

            if (rev->available < 0) {
                rev->available = 0;
                rev->ready = 0;
            }

        } else if ((size_t) n == size) {

            if (ioctl(c->fd, FIONREAD, &rev->available) == -1) {
                err = hlv_socket_errno;
                n = hlv_connection_error(c, err, "ioctl(FIONREAD) failed");
                goto failed;
            }
        }

        if ((hlv_event_flags & HLV_USE_EPOLL_EVENT) && hlv_use_epoll_rdhup) {

            if ((size_t) n < size) {
                if (!rev->pending_eof) {
                    rev->ready = 0;
                }

                rev->available = 0;
            }

            return n;
        }

        if ((size_t) n < size && !(hlv_event_flags & HLV_USE_GREEDY_EVENT)) {
            rev->ready = 0;
        }

        return n;
    }

    err = hlv_socket_errno;

    if (err == HLV_EAGAIN) {
        rev->ready = 0;
        return HLV_AGAIN;
    }

    n = hlv_connection_error(c, err, failed);

failed:

    rev->ready = 0;

    if (n == HLV_ERROR) {
        rev->error = 1;
    }

    return n;
}
