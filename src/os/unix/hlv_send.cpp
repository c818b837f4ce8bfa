#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


ssize_t
hlv_unix_send(hlv_connection_t *c, u_char *buf, size_t size)
{
    ssize_t       n;
    hlv_err_t     err;
    hlv_event_t  *wev;

    wev = c->write;

    for ( ;; ) {
        n = send(c->fd, buf, size, 0);

        if (n > 0) {
            if (n < (ssize_t) size) {
                wev->ready = 0;
            }

            c->sent += n;

            return n;
        }

        err = hlv_socket_errno;

        if (n == 0) {
            hlv_log_error(HLV_LOG_ALERT, c->log, err, "send() returned zero");
            wev->ready = 0;
            return n;
        }

        if (err == HLV_EAGAIN || err == HLV_EINTR) {
            wev->ready = 0;

            if (err == HLV_EAGAIN) {
                return HLV_AGAIN;
            }

        } else {
            wev->error = 1;
            (void) hlv_connection_error(c, err, "send() failed");
            return HLV_ERROR;
        }
    }
}
