#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


/* a connected datagram socket: an empty datagram is not an end of stream */

ssize_t
hlv_udp_unix_recv(hlv_connection_t *c, u_char *buf, size_t size)
{
    ssize_t       n;
    hlv_err_t     err;
    hlv_event_t  *rev;

    rev = c->read;

    do {
        n = recv(c->fd, buf, size, 0);

        if (n >= 0) {
            return n;
        }

        err = hlv_socket_errno;

        if (err == HLV_EAGAIN || err == HLV_EINTR) {
            n = HLV_AGAIN;

        } else {
            n = hlv_connection_error(c, err, "recv() failed");
            break;
        }

    } while (err == HLV_EINTR);

    rev->ready = 0;

    if (n == HLV_ERROR) {
        rev->error = 1;
    }

    return n;
}
