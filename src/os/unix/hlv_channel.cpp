/*
 * Passes fixed-size commands between processes over a socket and, where a command needs it, an
 * open descriptor as ancillary data. The writer and the reader share a helper that points a msghdr
 * at the caller's struct, and each then sets up its own control buffer. Both return HLV_AGAIN when
 * the socket would block, so a caller can wait for the event registered here and try again.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


// The union gives the byte buffer the alignment of struct cmsghdr, which access through cm relies
// on.
typedef union {
    struct cmsghdr  cm;
    char            space[CMSG_SPACE(sizeof(int))];
} hlv_channel_cmsg_t;


// Leaves msg_control and msg_controllen unset, so a caller must fill them before the system call.
// The iovec must live as long as msg, which keeps a pointer to it.
static void
hlv_channel_msg(struct msghdr *msg, struct iovec *iov, hlv_channel_t *ch,
    size_t size)
{
    iov->iov_base = (char *) ch;
    iov->iov_len = size;

    msg->msg_name = NULL;
    msg->msg_namelen = 0;
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
    msg->msg_flags = 0;
}


hlv_int_t
hlv_write_channel(hlv_socket_t s, hlv_channel_t *ch, size_t size,
    hlv_log_t *log)
{
    ssize_t             n;
    hlv_err_t           err;
    struct iovec        iov[1];
    struct msghdr       msg;
    hlv_channel_cmsg_t  cmsg;

    hlv_channel_msg(&msg, iov, ch, size);

    // With no descriptor to pass, the message goes out without a control part.
    if (ch->fd == -1) {
        msg.msg_control = NULL;
        msg.msg_controllen = 0;

    } else {
        msg.msg_control = (caddr_t) &cmsg;
        msg.msg_controllen = sizeof(cmsg);

        hlv_memzero(&cmsg, sizeof(cmsg));

        cmsg.cm.cmsg_len = CMSG_LEN(sizeof(int));
        cmsg.cm.cmsg_level = SOL_SOCKET;
        cmsg.cm.cmsg_type = SCM_RIGHTS;

        hlv_memcpy(CMSG_DATA(&cmsg.cm), &ch->fd, sizeof(int));
    }

    n = sendmsg(s, &msg, 0);

    if (n == -1) {
        err = hlv_errno;
        if (err == HLV_EAGAIN) {
            return HLV_AGAIN;
        }

        hlv_log_error(HLV_LOG_ALERT, log, err, "sendmsg() failed");
        return HLV_ERROR;
    }

    return HLV_OK;
}


hlv_int_t
hlv_read_channel(hlv_socket_t s, hlv_channel_t *ch, size_t size,
    hlv_log_t *log)
{
    ssize_t              n;
    hlv_err_t            err;
    struct iovec         iov[1];
    struct msghdr        msg;
    struct cmsghdr      *cm;
    hlv_channel_cmsg_t   cmsg;

    hlv_channel_msg(&msg, iov, ch, size);

    /* a message without ancillary data leaves the buffer as it was */
    hlv_memzero(&cmsg, sizeof(cmsg));

    msg.msg_control = (caddr_t) &cmsg;
    msg.msg_controllen = sizeof(cmsg);

    n = recvmsg(s, &msg, 0);

    if (n == -1) {
        err = hlv_errno;
        if (err == HLV_EAGAIN) {
            return HLV_AGAIN;
        }

        hlv_log_error(HLV_LOG_ALERT, log, err, "recvmsg() failed");
        return HLV_ERROR;
    }

    // The peer has closed its end; this is reported as an error but not logged.
    if (n == 0) {
        return HLV_ERROR;
    }

    if ((size_t) n < sizeof(hlv_channel_t)) {
        hlv_log_error(HLV_LOG_ALERT, log, 0,
                      "recvmsg() returned not enough data: %z", n);
        return HLV_ERROR;
    }

    // The number in ch->fd belongs to the sender's descriptor table and means nothing here. The
    // kernel installs a duplicate in this process and puts its number in the ancillary data, which
    // replaces the one received.
    if (ch->command == HLV_CHANNEL_OPEN) {

        cm = CMSG_FIRSTHDR(&msg);

        if (cm == NULL || cm->cmsg_len < (socklen_t) CMSG_LEN(sizeof(int))) {
            hlv_log_error(HLV_LOG_ALERT, log, 0,
                          "recvmsg() returned too small ancillary data");
            return HLV_ERROR;
        }

        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
            hlv_log_error(HLV_LOG_ALERT, log, 0,
                          "recvmsg() returned invalid ancillary data "
                          "level %d or type %d",
                          cm->cmsg_level, cm->cmsg_type);
            return HLV_ERROR;
        }

        hlv_memcpy(&ch->fd, CMSG_DATA(cm), sizeof(int));
    }

    if (msg.msg_flags & (MSG_TRUNC|MSG_CTRUNC)) {
        hlv_log_error(HLV_LOG_ALERT, log, 0, "recvmsg() truncated data");
    }

    return n;
}


hlv_int_t
hlv_add_channel_event(hlv_cycle_t *cycle, hlv_fd_t fd, hlv_int_t event,
    hlv_event_handler_pt handler)
{
    hlv_event_t       *ev, *rev, *wev;
    hlv_connection_t  *c;

    c = hlv_get_connection(fd, cycle->log);

    if (c == NULL) {
        return HLV_ERROR;
    }

    c->pool = cycle->pool;

    rev = c->read;
    wev = c->write;

    rev->log = cycle->log;
    wev->log = cycle->log;

    rev->channel = 1;
    wev->channel = 1;

    ev = (event == HLV_READ_EVENT) ? rev : wev;

    ev->handler = handler;

    // The connection has to be given back if its event can't be added, or it would stay taken.
    if (hlv_add_event(ev, event, 0) == HLV_ERROR) {
        hlv_free_connection(c);
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Takes an array of two descriptors; a failure on the first doesn't keep the second from being
// closed.
void
hlv_close_channel(hlv_fd_t *fd, hlv_log_t *log)
{
    if (close(fd[0]) == -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno, "close() channel failed");
    }

    if (close(fd[1]) == -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_errno, "close() channel failed");
    }
}
