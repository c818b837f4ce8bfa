/*
 * Starts outgoing connections without waiting for them. hlv_event_connect_peer asks pc->get for a
 * peer, opens a non-blocking socket with a connection slot, binds it when a local address is
 * given, registers both events and then calls connect(). HLV_AGAIN means that the attempt is under
 * way, HLV_DECLINED that connect() failed at once, and HLV_ERROR that something failed before it.
 * The helpers that open a socket, stamp a connection and choose a log level are not static, so
 * other code can build connections in the same way.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_event_connect.h>


hlv_uint_t  hlv_event_bind_no_port = 1;


static hlv_int_t hlv_event_connect_set_transparent(hlv_peer_connection_t *pc,
    hlv_socket_t s);
static hlv_int_t hlv_event_connect_bind(hlv_peer_connection_t *pc,
    hlv_connection_t *c);
static hlv_int_t hlv_event_connect_fail(hlv_peer_connection_t *pc,
    hlv_connection_t *c);


hlv_connection_t *
hlv_event_open_socket(int family, int type, hlv_log_t *log)
{
    hlv_socket_t       s;
    hlv_connection_t  *c;

    s = hlv_socket(family, type, 0);

    if (s == (hlv_socket_t) -1) {
        hlv_log_error(HLV_LOG_ALERT, log, hlv_socket_errno,
                      hlv_socket_n " failed");
        return NULL;
    }

    c = hlv_get_connection(s, log);

    if (c == NULL) {
        // No connection owns the socket yet, so it is closed directly.
        if (hlv_close_socket(s) == -1) {
            hlv_log_error(HLV_LOG_ALERT, log, hlv_socket_errno,
                          hlv_close_socket_n " failed");
        }

        return NULL;
    }

    c->type = type;

    return c;
}


void
hlv_event_connect_stamp(hlv_connection_t *c, hlv_log_t *log)
{
    c->read->log = log;
    c->write->log = log;

    c->number = hlv_atomic_fetch_add(hlv_connection_counter, 1);
    c->start_time = hlv_current_msec;
}


hlv_uint_t
hlv_event_connect_error_level(hlv_err_t err)
{
    switch (err) {
    case HLV_ECONNREFUSED:
    // A Unix socket with a full backlog answers connect() with EAGAIN.
    case HLV_EAGAIN:
    case HLV_ECONNRESET:
    case HLV_ENETDOWN:
    case HLV_ENETUNREACH:
    case HLV_EHOSTDOWN:
    case HLV_EHOSTUNREACH:
        return HLV_LOG_ERR;

    default:
        return HLV_LOG_CRIT;
    }
}


hlv_int_t
hlv_event_connect_peer(hlv_peer_connection_t *pc)
{
    int                rc, type, value;
    hlv_err_t          err;
    hlv_connection_t  *c;

    // Any result but HLV_OK goes straight to the caller before a socket is opened, among them
    // HLV_DONE for a cached connection.
    rc = pc->get(pc, pc->data);
    if (rc != HLV_OK) {
        return rc;
    }

    type = pc->type ? pc->type : SOCK_STREAM;

    c = hlv_event_open_socket(pc->sockaddr->sa_family, type, pc->log);
    if (c == NULL) {
        return HLV_ERROR;
    }

    // Set before connect(), because TCP settles its window scale while connecting. A failure here
    // ends the attempt, while one of SO_KEEPALIVE below is logged and ignored.
    if (pc->rcvbuf) {
        if (setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF,
                       (const void *) &pc->rcvbuf, sizeof(int)) == -1)
        {
            hlv_log_error(HLV_LOG_ALERT, pc->log, hlv_socket_errno,
                          "setsockopt(SO_RCVBUF) failed");
            return hlv_event_connect_fail(pc, c);
        }
    }

    if (pc->so_keepalive) {
        value = 1;

        if (setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE,
                       (const void *) &value, sizeof(int)) == -1)
        {
            hlv_log_error(HLV_LOG_ALERT, pc->log, hlv_socket_errno,
                          "setsockopt(SO_KEEPALIVE) failed, ignored");
        }
    }

    if (hlv_nonblocking(c->fd) == -1) {
        hlv_log_error(HLV_LOG_ALERT, pc->log, hlv_socket_errno,
                      hlv_nonblocking_n " failed");
        return hlv_event_connect_fail(pc, c);
    }

    if (pc->local && hlv_event_connect_bind(pc, c) != HLV_OK) {
        return hlv_event_connect_fail(pc, c);
    }

    if (type == SOCK_STREAM) {
        c->recv = hlv_io.recv;
        c->send = hlv_io.send;
        c->recv_chain = hlv_io.recv_chain;
        c->send_chain = hlv_io.send_chain;

        c->sendfile = 1;

        if (pc->sockaddr->sa_family == AF_UNIX) {
            c->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;
            c->tcp_nodelay = HLV_TCP_NODELAY_DISABLED;
        }

    } else { /* SOCK_DGRAM */
        c->recv = hlv_io.udp_recv;
        c->send = hlv_io.send;
        c->send_chain = hlv_io.udp_send_chain;
        c->need_flush_buf = 1;
    }

    c->log_error = pc->log_error;

    hlv_event_connect_stamp(c, pc->log);

    pc->connection = c;

    // Registered before connect(), so that the edge telling its completion cannot be missed.
    if (hlv_add_conn(c) == HLV_ERROR) {
        return hlv_event_connect_fail(pc, c);
    }

    rc = connect(c->fd, pc->sockaddr, pc->socklen);

    // Datagram sockets, and often Unix ones, connect at once; no event has to be waited for.
    if (rc == 0) {
        c->write->ready = 1;
        return HLV_OK;
    }

    err = hlv_socket_errno;

    if (err == HLV_EINPROGRESS) {
        return HLV_AGAIN;
    }

    hlv_log_error(hlv_event_connect_error_level(err), c->log, err,
                  "connect() to %V failed", pc->name);

    // The connection is closed and pc->connection cleared, as in hlv_event_connect_fail, but the
    // result lets the caller tell a failed peer from a local error.
    hlv_close_connection(c);
    pc->connection = NULL;

    return HLV_DECLINED;
}


static hlv_int_t
hlv_event_connect_bind(hlv_peer_connection_t *pc, hlv_connection_t *c)
{
    int        value;
    hlv_err_t  err;
    in_port_t  port;

    if (pc->transparent
        && hlv_event_connect_set_transparent(pc, c->fd) != HLV_OK)
    {
        return HLV_ERROR;
    }

    port = hlv_inet_get_port(pc->local->sockaddr);

    // With port 0, bind() would choose a port before the destination is known. The option puts the
    // choice off until connect(), so one local port can serve several destinations. A kernel that
    // does not know the option is asked once, then the flag stays 0.
    if (pc->sockaddr->sa_family != AF_UNIX && port == 0
        && hlv_event_bind_no_port)
    {
        value = 1;

        if (setsockopt(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT,
                       (const void *) &value, sizeof(int)) == -1)
        {
            err = hlv_socket_errno;

            if (err == HLV_EOPNOTSUPP || err == HLV_ENOPROTOOPT) {
                hlv_event_bind_no_port = 0;

            } else {
                hlv_log_error(HLV_LOG_ALERT, pc->log, err,
                              "setsockopt(IP_BIND_ADDRESS_NO_PORT) "
                              "failed, ignored");
            }
        }
    }

    // Several datagram sockets may share one fixed local address and port; without the option the
    // second bind() would fail.
    if (c->type == SOCK_DGRAM && port != 0) {
        value = 1;

        if (setsockopt(c->fd, SOL_SOCKET, SO_REUSEADDR,
                       (const void *) &value, sizeof(int)) == -1)
        {
            hlv_log_error(HLV_LOG_ALERT, pc->log, hlv_socket_errno,
                          "setsockopt(SO_REUSEADDR) failed");
            return HLV_ERROR;
        }
    }

    if (bind(c->fd, pc->local->sockaddr, pc->local->socklen) == -1) {
        hlv_log_error(HLV_LOG_CRIT, pc->log, hlv_socket_errno,
                      "bind(%V) failed", &pc->local->name);
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Lets the socket bind to an address that is not the host's own, so it must come before bind().
// For other address families there is nothing to set and the result is HLV_OK.
static hlv_int_t
hlv_event_connect_set_transparent(hlv_peer_connection_t *pc, hlv_socket_t s)
{
    int  value = 1;

    switch (pc->local->sockaddr->sa_family) {

    case AF_INET:
        if (setsockopt(s, IPPROTO_IP, IP_TRANSPARENT,
                       (const void *) &value, sizeof(int)) == -1)
        {
            hlv_log_error(HLV_LOG_ALERT, pc->log, hlv_socket_errno,
                          "setsockopt(IP_TRANSPARENT) failed");
            return HLV_ERROR;
        }
        break;

    case AF_INET6:
        if (setsockopt(s, IPPROTO_IPV6, IPV6_TRANSPARENT,
                       (const void *) &value, sizeof(int)) == -1)
        {
            hlv_log_error(HLV_LOG_ALERT, pc->log, hlv_socket_errno,
                          "setsockopt(IPV6_TRANSPARENT) failed");
            return HLV_ERROR;
        }
        break;
    }

    return HLV_OK;
}


/* nothing of the attempt stays open; releasing the peer is the caller's */
static hlv_int_t
hlv_event_connect_fail(hlv_peer_connection_t *pc, hlv_connection_t *c)
{
    hlv_close_connection(c);
    pc->connection = NULL;

    return HLV_ERROR;
}


// A get callback for a pc whose sockaddr is filled in beforehand: there is nothing to choose.
hlv_int_t
hlv_event_get_peer(hlv_peer_connection_t *, void *)
{
    return HLV_OK;
}
