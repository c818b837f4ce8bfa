/*
 * Sends one buffer as one datagram with sendto(), retrying on EINTR, and keeps the connection's
 * byte count and its write event's ready and error flags in step with the result.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


ssize_t
hlv_udp_unix_send(hlv_connection_t *c, u_char *buf, size_t size)
{
    ssize_t       n;
    hlv_err_t     err;
    hlv_event_t  *wev;

    wev = c->write;

    for ( ;; ) {
        n = sendto(c->fd, buf, size, 0, c->sockaddr, c->socklen);

        if (n >= 0) {
            // A datagram is not resumed, so a short count is an error rather than a remainder to
            // send.
            if ((size_t) n != size) {
                wev->error = 1;
                (void) hlv_connection_error(c, 0, "sendto() incomplete");
                return HLV_ERROR;
            }

            c->sent += n;

            return n;
        }

        err = hlv_socket_errno;

        if (err == HLV_EAGAIN) {
            wev->ready = 0;
            return HLV_AGAIN;
        }

        if (err != HLV_EINTR) {
            wev->error = 1;
            (void) hlv_connection_error(c, err, "sendto() failed");
            return HLV_ERROR;
        }
    }
}
