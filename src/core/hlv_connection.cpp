/*
 * Manages the listening sockets of a cycle and the fixed array of connection slots that its
 * sockets use. Listening entries come from the configuration or from inherited descriptors; they
 * are opened first and tuned after that, since tuning works on the open descriptor. A slot is
 * taken from a free list, tied to a descriptor and a log, and given back on close once its timers,
 * events and queue links are gone. The cycle holds the shared state: the free list, the table of
 * slots by descriptor, and two queues of connections that may be closed early when slots run
 * short. Handlers called to reclaim slots come back into the closing functions here, so counters
 * and queues are read again after such calls.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


// Adds an entry with defaults to cycle->listening but opens nothing; the fd of -1 is what
// hlv_open_listening_sockets looks for. The address is copied into cf->pool, so the caller's may
// be temporary. The result points into the array and holds only until the next push, which may
// move the elements. NULL means an allocation failed.
hlv_listening_t *
hlv_create_listening(hlv_conf_t *cf, struct sockaddr *sockaddr,
    socklen_t socklen)
{
    size_t            len;
    hlv_listening_t  *ls;
    struct sockaddr  *sa;
    u_char            text[HLV_SOCKADDR_STRLEN];

    ls = hlv_array_push_type<hlv_listening_t>(&cf->cycle->listening);
    if (ls == NULL) {
        return NULL;
    }

    // Flags such as ignore, inherited and reuseport start at zero, and so does worker, which marks
    // the entry as an original for hlv_clone_listening.
    hlv_memzero(ls, sizeof(hlv_listening_t));

    sa = (struct sockaddr *) hlv_palloc(cf->pool, socklen);
    if (sa == NULL) {
        return NULL;
    }

    hlv_memcpy(sa, sockaddr, socklen);

    ls->sockaddr = sa;
    ls->socklen = socklen;

    // The text is built on the stack first, so that the pool gives only as many bytes as it really
    // takes.
    len = hlv_sock_ntop(sa, socklen, text, HLV_SOCKADDR_STRLEN, 1);
    ls->addr_text.len = len;

    switch (ls->sockaddr->sa_family) {
    case AF_INET6:
        ls->addr_text_max_len = HLV_INET6_ADDRSTRLEN;
        break;
    case AF_UNIX:
        ls->addr_text_max_len = HLV_UNIX_ADDRSTRLEN;
        // One more byte takes the NUL along, because chmod() and the file removal read the path
        // out of this text as a C string. "unix:/a" is 7 characters and gets a length of 8.
        len++;
        break;
    case AF_INET:
        ls->addr_text_max_len = HLV_INET_ADDRSTRLEN;
        break;
    default:
        ls->addr_text_max_len = HLV_SOCKADDR_STRLEN;
        break;
    }

    ls->addr_text.data = hlv_pnalloc_type<u_char>(cf->pool, len);
    if (ls->addr_text.data == NULL) {
        return NULL;
    }

    hlv_memcpy(ls->addr_text.data, text, len);

    if (ls->sockaddr->sa_family == AF_UNIX) {
        /* the text of a Unix address keeps its NUL */
        ls->addr_text.len = len;
    }

    hlv_rbtree_init(&ls->rbtree, &ls->sentinel, hlv_udp_rbtree_insert_value);

    ls->fd = (hlv_socket_t) -1;
    ls->type = SOCK_STREAM;

    ls->backlog = HLV_LISTEN_BACKLOG;
    // -1 stands for "not configured": hlv_configure_listening_sockets then leaves the kernel's own
    // buffer sizes alone.
    ls->rcvbuf = -1;
    ls->sndbuf = -1;

    // Zero is a real value for this option, so "not configured" has to be -1 here too.
    ls->fastopen = -1;

    return ls;
}


// Gives each further worker its own entry for a reuseport address. The original serves worker 0,
// so with 4 worker processes the copies get 1, 2 and 3, and with one process none is added. An
// entry that is itself a copy has a nonzero worker and is left alone, which keeps copies from
// multiplying.
hlv_int_t
hlv_clone_listening(hlv_cycle_t *cycle, hlv_listening_t *ls)
{
    hlv_int_t         n;
    hlv_core_conf_t  *ccf;
    hlv_listening_t   ols;

    if (!ls->reuseport || ls->worker != 0) {
        return HLV_OK;
    }

    /* the array may move while it grows: work from a copy */
    ols = *ls;

    ccf = hlv_get_conf_type<hlv_core_conf_t>(cycle->conf_ctx, hlv_core_module);

    for (n = 1; n < ccf->worker_processes; n++) {

        ls = hlv_array_push_type<hlv_listening_t>(&cycle->listening);
        if (ls == NULL) {
            return HLV_ERROR;
        }

        *ls = ols;
        ls->worker = (hlv_uint_t) n;
    }

    return HLV_OK;
}


/* a socket-level setting of an inherited socket; -1 when it cannot be read */

static void
hlv_inherited_option(hlv_cycle_t *cycle, hlv_listening_t *ls, int name,
    const char *text, int *value)
{
    socklen_t  olen = sizeof(int);

    if (getsockopt(ls->fd, SOL_SOCKET, name, (void *) value, &olen) == -1) {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_socket_errno,
                      "getsockopt(%s) %V failed, ignored",
                      text, &ls->addr_text);
        *value = -1;
    }
}


// Fills in entries of which only the descriptor is known, by asking the kernel for address, type
// and options. A socket that cannot be described is marked ignore and the loop goes on, so one bad
// descriptor does not stop the rest; HLV_ERROR is kept for a failed allocation or an address that
// yields no text.
hlv_int_t
hlv_set_inherited_sockets(hlv_cycle_t *cycle)
{
    size_t            len;
    hlv_uint_t        i;
    hlv_listening_t  *ls;
    socklen_t         olen;
    int               timeout;
    int               reuseport;

    ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);
    for (i = 0; i < cycle->listening.nelts; i++) {

        // The family is not known yet, so there is room for the largest address the union can
        // hold.
        ls[i].sockaddr = (struct sockaddr *) hlv_palloc(cycle->pool,
                                                        sizeof(hlv_sockaddr_t));
        if (ls[i].sockaddr == NULL) {
            return HLV_ERROR;
        }

        ls[i].socklen = sizeof(hlv_sockaddr_t);
        if (getsockname(ls[i].fd, ls[i].sockaddr, &ls[i].socklen) == -1) {
            hlv_log_error(HLV_LOG_CRIT, cycle->log, hlv_socket_errno,
                          "getsockname() of the inherited "
                          "socket #%d failed", ls[i].fd);
            ls[i].ignore = 1;
            continue;
        }

        // getsockname() reports the full length of the address even when it had to cut it; the
        // stored length must not go past the buffer.
        if (ls[i].socklen > (socklen_t) sizeof(hlv_sockaddr_t)) {
            ls[i].socklen = sizeof(hlv_sockaddr_t);
        }

        switch (ls[i].sockaddr->sa_family) {

        case AF_INET6:
            ls[i].addr_text_max_len = HLV_INET6_ADDRSTRLEN;
            // len sizes the buffer for a text that carries the port; below it is replaced by the
            // length really written.
            len = HLV_INET6_PORT_ADDRSTRLEN;
            break;

        case AF_UNIX:
            ls[i].addr_text_max_len = HLV_UNIX_ADDRSTRLEN;
            len = HLV_UNIX_ADDRSTRLEN;
            break;

        case AF_INET:
            ls[i].addr_text_max_len = HLV_INET_ADDRSTRLEN;
            len = HLV_INET_PORT_ADDRSTRLEN;
            break;

        default:
            hlv_log_error(HLV_LOG_CRIT, cycle->log, hlv_socket_errno,
                          "the inherited socket #%d has "
                          "an unsupported protocol family", ls[i].fd);
            ls[i].ignore = 1;
            continue;
        }

        ls[i].addr_text.data = hlv_pnalloc_type<u_char>(cycle->pool, len);
        if (ls[i].addr_text.data == NULL) {
            return HLV_ERROR;
        }

        len = hlv_sock_ntop(ls[i].sockaddr, ls[i].socklen,
                            ls[i].addr_text.data, len, 1);
        if (len == 0) {
            return HLV_ERROR;
        }

        /* as for a socket of the configuration, a Unix text keeps its NUL */
        if (ls[i].sockaddr->sa_family == AF_UNIX) {
            len++;
        }

        ls[i].addr_text.len = len;

        ls[i].backlog = HLV_LISTEN_BACKLOG;

        olen = sizeof(int);

        // The type decides which of the options below apply and whether listen() is used, so
        // unlike them it cannot be guessed: without it the socket is ignored.
        if (getsockopt(ls[i].fd, SOL_SOCKET, SO_TYPE, (void *) &ls[i].type,
                       &olen)
            == -1)
        {
            hlv_log_error(HLV_LOG_CRIT, cycle->log, hlv_socket_errno,
                          "getsockopt(SO_TYPE) %V failed", &ls[i].addr_text);
            ls[i].ignore = 1;
            continue;
        }

        hlv_inherited_option(cycle, &ls[i], SO_RCVBUF, "SO_RCVBUF",
                             &ls[i].rcvbuf);
        hlv_inherited_option(cycle, &ls[i], SO_SNDBUF, "SO_SNDBUF",
                             &ls[i].sndbuf);

        // Read into a local so that -1, "could not be read", can be told from on and off; in that
        // case the entry's flag keeps its value.
        reuseport = 0;
        hlv_inherited_option(cycle, &ls[i], SO_REUSEPORT, "SO_REUSEPORT",
                             &reuseport);

        if (reuseport != -1) {
            ls[i].reuseport = reuseport ? 1 : 0;
        }

        // What follows are TCP options, which a datagram socket does not have.
        if (ls[i].type != SOCK_STREAM) {
            continue;
        }

        olen = sizeof(int);

        if (getsockopt(ls[i].fd, IPPROTO_TCP, TCP_FASTOPEN,
                       (void *) &ls[i].fastopen, &olen)
            == -1)
        {
            hlv_err_t  err = hlv_socket_errno;

            // These errors say that the kernel or this kind of socket, a Unix stream one for
            // instance, lacks the option. That is normal and not worth a log line.
            if (err != HLV_EOPNOTSUPP && err != HLV_ENOPROTOOPT
                && err != HLV_EINVAL)
            {
                hlv_log_error(HLV_LOG_NOTICE, cycle->log, err,
                              "getsockopt(TCP_FASTOPEN) %V failed, ignored",
                              &ls[i].addr_text);
            }

            ls[i].fastopen = -1;
        }

        timeout = 0;
        olen = sizeof(int);

        if (getsockopt(ls[i].fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &timeout, &olen)
            == -1)
        {
            hlv_err_t  err = hlv_socket_errno;

            if (err == HLV_EOPNOTSUPP) {
                continue;
            }

            hlv_log_error(HLV_LOG_NOTICE, cycle->log, err,
                          "getsockopt(TCP_DEFER_ACCEPT) for %V failed, ignored",
                          &ls[i].addr_text);
            continue;
        }

        // A timeout of zero means that deferred accept is off for this socket, so the flag stays
        // unset.
        if (olen < sizeof(int) || timeout == 0) {
            continue;
        }

        ls[i].deferred_accept = 1;
    }

    return HLV_OK;
}


// For a socket that has not been stored in ls->fd yet, so closing it leaves the entry marked as
// not open. A failed close is only logged; the caller goes on with the error that brought it here.
static void
hlv_close_new_socket(hlv_log_t *log, hlv_socket_t s, hlv_listening_t *ls)
{
    if (hlv_close_socket(s) == -1) {
        hlv_log_error(HLV_LOG_EMERG, log, hlv_socket_errno,
                      hlv_close_socket_n " %V failed", &ls->addr_text);
    }
}


// Creates, binds and starts listening on each entry whose fd is still -1. A busy address is tried
// again in a later pass, while other failures, apart from the few that are just logged, end the
// call at once with HLV_ERROR; sockets opened until then stay open in their entries. In a
// configuration test a busy address is neither logged nor counted as a failure, as a running
// server may well hold it.
hlv_int_t
hlv_open_listening_sockets(hlv_cycle_t *cycle)
{
    int               reuseaddr;
    hlv_uint_t        i, tries, failed;
    hlv_err_t         err;
    hlv_log_t        *log;
    hlv_socket_t      s;
    hlv_listening_t  *ls;

    reuseaddr = 1;

    log = cycle->log;

    /* an address still held by a process on its way out gets five tries */

    for (tries = 5; tries; tries--) {
        failed = 0;

        ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);
        for (i = 0; i < cycle->listening.nelts; i++) {

            if (ls[i].ignore) {
                continue;
            }

            if (ls[i].add_reuseport) {

                /* the old socket must share the port before new ones bind */

                int  reuseport = 1;

                if (setsockopt(ls[i].fd, SOL_SOCKET, SO_REUSEPORT,
                               (const void *) &reuseport, sizeof(int))
                    == -1)
                {
                    hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_socket_errno,
                                  "setsockopt(SO_REUSEPORT) %V failed, "
                                  "ignored",
                                  &ls[i].addr_text);
                }

                // Cleared so that a further pass does not set the option again.
                ls[i].add_reuseport = 0;
            }

            // Already open, either from before this call or from an earlier pass, so a retry
            // touches only the entries that failed.
            if (ls[i].fd != (hlv_socket_t) -1) {
                continue;
            }

            if (ls[i].inherited) {
                continue;
            }

            s = hlv_socket(ls[i].sockaddr->sa_family, ls[i].type, 0);

            if (s == (hlv_socket_t) -1) {
                hlv_log_error(HLV_LOG_EMERG, log, hlv_socket_errno,
                              hlv_socket_n " %V failed", &ls[i].addr_text);
                return HLV_ERROR;
            }

            // Linux lets two datagram sockets that both set this option bind the same address. A
            // test run would then bind next to a running server and could draw datagrams away from
            // it.
            if (ls[i].type != SOCK_DGRAM || !hlv_test_config) {

                if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR,
                               (const void *) &reuseaddr, sizeof(int))
                    == -1)
                {
                    hlv_log_error(HLV_LOG_EMERG, log, hlv_socket_errno,
                                  "setsockopt(SO_REUSEADDR) %V failed",
                                  &ls[i].addr_text);

                    hlv_close_new_socket(log, s, &ls[i]);

                    return HLV_ERROR;
                }
            }

            // Left out in a test run for a similar reason: the test's socket would join the
            // running server's group, and the kernel would hand it a share of the clients.
            if (ls[i].reuseport && !hlv_test_config) {
                int  reuseport;

                reuseport = 1;

                if (setsockopt(s, SOL_SOCKET, SO_REUSEPORT,
                               (const void *) &reuseport, sizeof(int))
                    == -1)
                {
                    hlv_log_error(HLV_LOG_EMERG, log, hlv_socket_errno,
                                  "setsockopt(SO_REUSEPORT) %V failed",
                                  &ls[i].addr_text);

                    hlv_close_new_socket(log, s, &ls[i]);

                    return HLV_ERROR;
                }
            }

            if (ls[i].sockaddr->sa_family == AF_INET6) {
                int  ipv6only;

                // Set in both directions, since the default depends on a system setting, and
                // before bind(), because it decides whether the address also covers IPv4.
                ipv6only = ls[i].ipv6only;

                if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY,
                               (const void *) &ipv6only, sizeof(int))
                    == -1)
                {
                    hlv_log_error(HLV_LOG_EMERG, log, hlv_socket_errno,
                                  "setsockopt(IPV6_V6ONLY) %V failed, ignored",
                                  &ls[i].addr_text);
                }
            }

            // With a blocking socket, accept() could hang the whole process when the client has
            // gone or another worker has taken the connection first.
            if (hlv_nonblocking(s) == -1) {
                hlv_log_error(HLV_LOG_EMERG, log, hlv_socket_errno,
                              hlv_nonblocking_n " %V failed",
                              &ls[i].addr_text);

                hlv_close_new_socket(log, s, &ls[i]);

                return HLV_ERROR;
            }

            if (bind(s, ls[i].sockaddr, ls[i].socklen) == -1) {
                // Kept now, because logging and closing below may overwrite errno while the value
                // is still needed to choose between retry and failure.
                err = hlv_socket_errno;

                if (err != HLV_EADDRINUSE || !hlv_test_config) {
                    hlv_log_error(HLV_LOG_EMERG, log, err,
                                  "bind() to %V failed", &ls[i].addr_text);
                }

                hlv_close_new_socket(log, s, &ls[i]);

                if (err != HLV_EADDRINUSE) {
                    return HLV_ERROR;
                }

                // Asks for another pass. The entry's fd is still -1, so that pass starts over with
                // a new socket.
                if (!hlv_test_config) {
                    failed = 1;
                }

                continue;
            }

            if (ls[i].sockaddr->sa_family == AF_UNIX) {
                mode_t   mode;
                u_char  *name;

                // Skips the 5 characters of "unix:", so "unix:/run/a.sock" gives "/run/a.sock".
                // The NUL kept in addr_text ends the path.
                name = ls[i].addr_text.data + sizeof("unix:") - 1;
                mode = (S_IRUSR|S_IWUSR|S_IRGRP|S_IWGRP|S_IROTH|S_IWOTH);

                // bind() creates the file with the process's umask applied, and on Linux a client
                // needs write permission on it to connect.
                if (chmod((char *) name, mode) == -1) {
                    hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                                  "chmod() \"%s\" failed", name);
                }

                // A test run must not leave the socket file it has just created behind: a later
                // bind() to that path would find the address in use.
                if (hlv_test_config) {
                    if (hlv_delete_file(name) == HLV_FILE_ERROR) {
                        hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_errno,
                                      hlv_delete_file_n " %s failed", name);
                    }
                }
            }

            if (ls[i].type != SOCK_STREAM) {
                // A datagram socket is ready once bound; there is nothing to listen() for.
                ls[i].fd = s;
                continue;
            }

            if (listen(s, ls[i].backlog) == -1) {
                err = hlv_socket_errno;

                /* some kernels report a busy address only here */

                if (err != HLV_EADDRINUSE || !hlv_test_config) {
                    hlv_log_error(HLV_LOG_EMERG, log, err,
                                  "listen() to %V, backlog %d failed",
                                  &ls[i].addr_text, ls[i].backlog);
                }

                hlv_close_new_socket(log, s, &ls[i]);

                if (err != HLV_EADDRINUSE) {
                    return HLV_ERROR;
                }

                if (!hlv_test_config) {
                    failed = 1;
                }

                continue;
            }

            // Set only now that each step has worked. The flag makes
            // hlv_configure_listening_sockets call listen() again, and the stored fd keeps later
            // passes away from this entry.
            ls[i].listen = 1;

            ls[i].fd = s;
        }

        if (!failed) {
            break;
        }

        hlv_log_error(HLV_LOG_NOTICE, log, 0,
                      "try again to bind() after 500ms");

        // Follows the last failed pass as well, so a lasting conflict costs about 2.5 seconds,
        // five times 500 ms, before the error is returned.
        hlv_msleep(500);
    }

    // Holds the outcome of the last pass alone; entries that failed earlier but were bound since
    // do not count.
    if (failed) {
        hlv_log_error(HLV_LOG_EMERG, log, 0, "still could not bind()");
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* a socket option of a listening socket; a failure is only logged */

static void
hlv_listening_option(hlv_cycle_t *cycle, hlv_listening_t *ls, int level,
    int name, const char *text, int value)
{
    if (setsockopt(ls->fd, level, name, (const void *) &value, sizeof(int))
        == -1)
    {
        hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_socket_errno,
                      "setsockopt(%s, %d) %V failed, ignored",
                      text, value, &ls->addr_text);
    }
}


// Applies the configured options to sockets that are already open, so it has to run after
// hlv_open_listening_sockets. Failures are logged and the socket is used as it is. By now logp
// must be set for each entry, because it is dereferenced here and hlv_create_listening leaves it
// zero.
void
hlv_configure_listening_sockets(hlv_cycle_t *cycle)
{
    int                        value;
    hlv_uint_t                 i;
    hlv_listening_t           *ls;

    ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);
    for (i = 0; i < cycle->listening.nelts; i++) {

        // A copy of the structure, so the entry's log can be changed without touching the one logp
        // points to.
        ls[i].log = *ls[i].logp;

        if (ls[i].rcvbuf != -1) {
            hlv_listening_option(cycle, &ls[i], SOL_SOCKET, SO_RCVBUF,
                                 "SO_RCVBUF", ls[i].rcvbuf);
        }

        if (ls[i].sndbuf != -1) {
            hlv_listening_option(cycle, &ls[i], SOL_SOCKET, SO_SNDBUF,
                                 "SO_SNDBUF", ls[i].sndbuf);
        }

        // Three states: 0 leaves the system's default, 1 turns keepalive on and any other value
        // turns it off.
        if (ls[i].keepalive) {
            hlv_listening_option(cycle, &ls[i], SOL_SOCKET, SO_KEEPALIVE,
                                 "SO_KEEPALIVE",
                                 (ls[i].keepalive == 1) ? 1 : 0);
        }

        // For the three keepalive timings zero means "not configured", and the system's values
        // stay.
        if (ls[i].keepidle) {
            hlv_listening_option(cycle, &ls[i], IPPROTO_TCP, TCP_KEEPIDLE,
                                 "TCP_KEEPIDLE", ls[i].keepidle);
        }

        if (ls[i].keepintvl) {
            hlv_listening_option(cycle, &ls[i], IPPROTO_TCP, TCP_KEEPINTVL,
                                 "TCP_KEEPINTVL", ls[i].keepintvl);
        }

        if (ls[i].keepcnt) {
            hlv_listening_option(cycle, &ls[i], IPPROTO_TCP, TCP_KEEPCNT,
                                 "TCP_KEEPCNT", ls[i].keepcnt);
        }

        if (ls[i].fastopen != -1) {
            hlv_listening_option(cycle, &ls[i], IPPROTO_TCP, TCP_FASTOPEN,
                                 "TCP_FASTOPEN", ls[i].fastopen);
        }

        if (ls[i].listen) {

            /* a new backlog takes effect through listen() again */

            if (listen(ls[i].fd, ls[i].backlog) == -1) {
                hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_socket_errno,
                              "listen() to %V, backlog %d failed, ignored",
                              &ls[i].addr_text, ls[i].backlog);
            }
        }

        if (ls[i].add_deferred || ls[i].delete_deferred) {

            // When both flags are set, adding wins.
            value = ls[i].add_deferred ? 1 : 0;

            if (setsockopt(ls[i].fd, IPPROTO_TCP, TCP_DEFER_ACCEPT,
                           &value, sizeof(int))
                == -1)
            {
                hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_socket_errno,
                              "setsockopt(TCP_DEFER_ACCEPT, %d) for %V failed, "
                              "ignored",
                              value, &ls[i].addr_text);

                // Leaves deferred_accept as it was, since the kernel did not take the change.
                continue;
            }
        }

        if (ls[i].add_deferred) {
            ls[i].deferred_accept = 1;
        }

        if (!ls[i].wildcard || ls[i].type != SOCK_DGRAM) {
            continue;
        }

        /* a wildcard datagram socket learns each datagram's destination */

        value = 1;

        if (ls[i].sockaddr->sa_family == AF_INET) {
            if (setsockopt(ls[i].fd, IPPROTO_IP, IP_PKTINFO,
                           (const void *) &value, sizeof(int))
                == -1)
            {
                hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_socket_errno,
                              "setsockopt(IP_PKTINFO) "
                              "for %V failed, ignored",
                              &ls[i].addr_text);
            }

        } else if (ls[i].sockaddr->sa_family == AF_INET6) {
            if (setsockopt(ls[i].fd, IPPROTO_IPV6, IPV6_RECVPKTINFO,
                           (const void *) &value, sizeof(int))
                == -1)
            {
                hlv_log_error(HLV_LOG_ALERT, cycle->log, hlv_socket_errno,
                              "setsockopt(IPV6_RECVPKTINFO) "
                              "for %V failed, ignored",
                              &ls[i].addr_text);
            }
        }
    }
}


// Closes the listening sockets and empties the array, so a second call finds nothing to do. For
// each entry the event and timer go first, then the slot, then the descriptor, and last the file
// of a Unix socket where this process is the one to remove it.
void
hlv_close_listening_sockets(hlv_cycle_t *cycle)
{
    hlv_uint_t         i;
    hlv_listening_t   *ls;
    hlv_connection_t  *c;

    // Once the listening sockets are gone there is nothing left for the mutex to guard.
    hlv_accept_mutex_held = 0;
    hlv_use_accept_mutex = 0;

    ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);
    for (i = 0; i < cycle->listening.nelts; i++) {

        c = ls[i].connection;

        if (c) {
            if (c->read->active) {
                /* a plain removal: the descriptor of a shared socket stays */
                hlv_del_event(c->read, HLV_READ_EVENT, 0);
            }

            /*
             * the back-off after running out of descriptors: it would keep
             * a quitting worker waiting, and the slot's next owner zeroes
             * the event while it is still in the timer tree
             */

            if (c->read->timer_set) {
                hlv_del_timer(c->read);
            }

            // Needs c->fd to clear the descriptor's place in cycle->files, so fd is reset only
            // after it.
            hlv_free_connection(c);

            c->fd = (hlv_socket_t) -1;
        }

        if (hlv_close_socket(ls[i].fd) == -1) {
            hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_socket_errno,
                          hlv_close_socket_n " %V failed", &ls[i].addr_text);
        }

        // The path is shared by all processes that use the socket, so a worker must not remove it.
        // It also stays when a new binary has been started, and, for an inherited socket, while
        // hlv_parent is still this process's parent: either may be serving on it.
        if (ls[i].sockaddr->sa_family == AF_UNIX
            && hlv_process <= HLV_PROCESS_MASTER
            && hlv_new_binary == 0
            && (!ls[i].inherited || hlv_getppid() != hlv_parent))
        {
            u_char *name = ls[i].addr_text.data + sizeof("unix:") - 1;

            if (hlv_delete_file(name) == HLV_FILE_ERROR) {
                hlv_log_error(HLV_LOG_EMERG, cycle->log, hlv_socket_errno,
                              hlv_delete_file_n " %s failed", name);
            }
        }

        ls[i].fd = (hlv_socket_t) -1;
    }

    cycle->listening.nelts = 0;
}


/*
 * When slots run short, the longest idle reusable connections are closed
 * by their owners; a bounded batch keeps a burst from stalling on it.
 * When that frees no slot, the connections that have waited longest in a
 * TLS handshake or a request header go the same way: clients that stall
 * there must not keep every other one out until their timers end them.
 * A connection whose request header is in is never in either queue.
 */

static hlv_uint_t
hlv_reclaim_batch(hlv_uint_t n)
{
    // An eighth of the queue, between 1 and 32: 3 connections give 1, 100 give 12 and 1000 give
    // 32.
    return hlv_max(hlv_min(32, n / 8), 1);
}


/* the owners close them; the last one handled, or null */

static hlv_connection_t *
hlv_reclaim_connections(hlv_queue_t *queue, hlv_uint_t n)
{
    hlv_uint_t         i;
    hlv_queue_t       *q;
    hlv_connection_t  *c;

    c = NULL;

    for (i = 0; i < n; i++) {
        // Tested on each turn, because a handler can take more than its own connection out of the
        // queue and n is only an upper limit.
        if (hlv_queue_empty(queue)) {
            break;
        }

        // Connections are inserted at the head, so the tail is the oldest. It is looked up anew
        // each time, as the handler normally unlinks it.
        q = hlv_queue_last(queue);
        c = hlv_queue_data(q, hlv_connection_t, queue);

        // The flag tells the owner's read handler to finish the connection instead of reading; it
        // cleans up state that is unknown here.
        c->close = 1;
        c->read->handler(c->read);
    }

    // The connection may be closed by now, but its slot is still memory of the cycle, so the
    // caller may look at its flags.
    return c;
}


// Gives the last connection handled a second call when the batch has freed nothing. A connection
// that was really closed has reusable at 0, so a slot already given back is not handled twice.
static void
hlv_reclaim_lingering(hlv_cycle_t *cycle, hlv_connection_t *c)
{
    if (cycle->free_connection_n == 0 && c && c->reusable) {

        /* its owner may only have moved it on to a lingering close */

        c->close = 1;
        c->read->handler(c->read);
    }
}


// Called before each slot is taken. It first closes idle reusable connections and turns to
// unfinished ones only if there is still no free slot at all.
static void
hlv_drain_connections(hlv_cycle_t *cycle)
{
    hlv_uint_t         n;
    hlv_connection_t  *c;

    // Reusable connections are closed as soon as no more than a sixteenth of the slots is free:
    // with 1024 slots, from 64 down. With none of them queued, there is work only when no slot is
    // free and unfinished connections exist.
    if (cycle->free_connection_n > cycle->connection_n / 16
        || (cycle->reusable_connections_n == 0
            && (cycle->free_connection_n
                || cycle->unfinished_connections_n == 0)))
    {
        return;
    }

    // Limits the warning to one for each value of hlv_time(), however many connections arrive
    // meanwhile.
    if (cycle->connections_reuse_time != hlv_time()) {
        cycle->connections_reuse_time = hlv_time();

        hlv_log_error(HLV_LOG_WARN, cycle->log, 0,
                      "%ui worker_connections are not enough, "
                      "reusing connections",
                      cycle->connection_n);
    }

    if (cycle->reusable_connections_n) {
        n = hlv_reclaim_batch(cycle->reusable_connections_n);
        c = hlv_reclaim_connections(&cycle->reusable_connections_queue, n);
        hlv_reclaim_lingering(cycle, c);
    }

    // Both counters are read again, since the handlers run above may have changed them.
    if (cycle->free_connection_n || cycle->unfinished_connections_n == 0) {
        return;
    }

    n = hlv_reclaim_batch(cycle->unfinished_connections_n);

    /* a client's doing: one line a batch, below the shortage's warning */

    hlv_log_error(HLV_LOG_INFO, cycle->log, 0,
                  "%ui worker_connections are not enough, closing %ui "
                  "connections still in a handshake or request header",
                  cycle->connection_n, n);

    c = hlv_reclaim_connections(&cycle->unfinished_connections_queue, n);
    hlv_reclaim_lingering(cycle, c);
}


// Takes a slot from the free list for descriptor s and resets it together with its two events.
// NULL means that s does not fit the descriptor table or that no slot could be freed; s is not
// closed then and remains the caller's. Handlers of other connections may run inside this call.
hlv_connection_t *
hlv_get_connection(hlv_socket_t s, hlv_log_t *log)
{
    hlv_uint_t         instance;
    hlv_cycle_t       *cycle;
    hlv_event_t       *rev, *wev;
    hlv_connection_t  *c;

    cycle = (hlv_cycle_t *) hlv_cycle;

    // The table is indexed by descriptor, so with files_n at 1024 the highest usable one is 1023.
    if (cycle->files && (hlv_uint_t) s >= cycle->files_n) {
        hlv_log_error(HLV_LOG_ALERT, log, 0,
                      "the new socket has number %d, "
                      "but only %ui files are available",
                      s, cycle->files_n);
        return NULL;
    }

    // Has to come before the list's head is read, because the connections it closes put their
    // slots there.
    hlv_drain_connections(cycle);

    c = cycle->free_connections;

    if (c == NULL) {
        hlv_log_error(HLV_LOG_ALERT, log, 0,
                      "%ui worker_connections are not enough",
                      cycle->connection_n);

        return NULL;
    }

    // While a slot is free, data links it to the next one. The link must be followed before the
    // slot is zeroed below.
    cycle->free_connections = (hlv_connection_t *) c->data;
    cycle->free_connection_n--;

    // An entry that is already taken stays with its owner; hlv_free_connection likewise clears
    // only an entry that points to its own slot.
    if (cycle->files && cycle->files[s] == NULL) {
        cycle->files[s] = c;
    }

    // The events belong to the slot for good, so their addresses are carried over the zeroing.
    rev = c->read;
    wev = c->write;

    hlv_memzero(c, sizeof(hlv_connection_t));

    c->read = rev;
    c->write = wev;
    c->fd = s;
    c->log = log;

    /*
     * Both events of a slot carry the same new instance bit: the event
     * method stores and compares it for either direction, so they must
     * never disagree.
     */

    instance = !rev->instance;

    hlv_memzero(rev, sizeof(hlv_event_t));
    hlv_memzero(wev, sizeof(hlv_event_t));

    // As the bit changes each time the slot is taken, an event reported late for the former owner
    // can be recognized and dropped.
    rev->instance = instance;
    wev->instance = instance;

    rev->index = HLV_INVALID_INDEX;
    wev->index = HLV_INVALID_INDEX;

    rev->data = c;
    wev->data = c;

    // Both events point to the same connection; this flag tells which direction an event stands
    // for.
    wev->write = 1;

    return c;
}


// Puts the slot back at the head of the free list and nothing more: the descriptor, timers, events
// and queue links are the caller's to deal with. c->fd must still hold the descriptor, as it is
// the index into cycle->files, and c->data is overwritten by the list's link.
void
hlv_free_connection(hlv_connection_t *c)
{
    hlv_cycle_t  *cycle = (hlv_cycle_t *) hlv_cycle;

    /*
     * a slot of a cycle a single process reloaded away from stays with
     * that cycle, which is freed once all its slots are
     */

    if (c < cycle->connections || c >= cycle->connections + cycle->connection_n)
    {
        return;
    }

    c->data = cycle->free_connections;
    cycle->free_connections = c;
    cycle->free_connection_n++;

    if (cycle->files && cycle->files[c->fd] == c) {
        cycle->files[c->fd] = NULL;
    }
}


// Detaches the connection from timers, the event method, posted events and the reclaim queues,
// then frees the slot and closes the descriptor. Anything left registered would later fire for the
// slot's next owner. c->log must stay valid until the end, because a failed close is reported
// through it.
void
hlv_close_connection(hlv_connection_t *c)
{
    hlv_err_t     err;
    hlv_uint_t    log_error, level;
    hlv_socket_t  fd;

    // The fd of -1 set further down marks a closed slot; going on would put it on the free list
    // twice.
    if (c->fd == (hlv_socket_t) -1) {
        hlv_log_error(HLV_LOG_ALERT, c->log, 0, "connection already closed");
        return;
    }

    if (c->read->timer_set) {
        hlv_del_timer(c->read);
    }

    if (c->write->timer_set) {
        hlv_del_timer(c->write);
    }

    // A shared descriptor is in use elsewhere, so neither its registration nor the descriptor
    // itself is touched.
    if (!c->shared) {
        if (hlv_del_conn) {
            hlv_del_conn(c, HLV_CLOSE_EVENT);

        } else {
            // Without a method for whole connections each direction is removed by itself, and only
            // if the event method may still know it.
            if (c->read->active || c->read->disabled) {
                hlv_del_event(c->read, HLV_READ_EVENT, HLV_CLOSE_EVENT);
            }

            if (c->write->active || c->write->disabled) {
                hlv_del_event(c->write, HLV_WRITE_EVENT, HLV_CLOSE_EVENT);
            }
        }
    }

    // A posted event waits in a queue to be run; left there, its handler would run on a freed
    // slot.
    if (c->read->posted) {
        hlv_delete_posted_event(c->read);
    }

    if (c->write->posted) {
        hlv_delete_posted_event(c->write);
    }

    // For code that still holds a pointer to one of the events and checks it after the connection
    // is gone.
    c->read->closed = 1;
    c->write->closed = 1;

    hlv_reusable_connection(c, 0);

    log_error = c->log_error;

    hlv_free_connection(c);

    // Read after the slot is freed, since hlv_free_connection needs it. From here on -1 shows
    // scans over the slots that this one is closed.
    fd = c->fd;
    c->fd = (hlv_socket_t) -1;

    if (c->shared) {
        return;
    }

    if (hlv_close_socket(fd) == -1) {

        err = hlv_socket_errno;

        // The peer ended the connection first, which is an ordinary event, so the connection's own
        // setting decides how loudly to log it.
        if (err == HLV_ECONNRESET || err == HLV_ENOTCONN) {

            switch (log_error) {

            case HLV_ERROR_INFO:
                level = HLV_LOG_INFO;
                break;

            case HLV_ERROR_ERR:
                level = HLV_LOG_ERR;
                break;

            default:
                level = HLV_LOG_CRIT;
            }

        } else {
            level = HLV_LOG_CRIT;
        }

        hlv_log_error(level, c->log, err, hlv_close_socket_n " %d failed", fd);
    }
}


/* a connection is in one of the two queues at most, through one link */

static void
hlv_connection_unqueue(hlv_cycle_t *cycle, hlv_connection_t *c)
{
    // Both queues use the link c->queue, so the flag tells which counter to lower. Each counter
    // has to match its queue's length, because hlv_drain_connections decides by the counters
    // alone.
    if (c->reusable) {
        hlv_queue_remove(&c->queue);
        cycle->reusable_connections_n--;
        c->reusable = 0;
    }

    if (c->unfinished) {
        hlv_queue_remove(&c->queue);
        cycle->unfinished_connections_n--;
        c->unfinished = 0;
    }
}


// Puts the connection at the fresh end of the reusable queue, or with 0 takes it out of whichever
// queue it is in. Calling it again with 1 moves the connection back to the head, so it is among
// the last to be reclaimed.
void
hlv_reusable_connection(hlv_connection_t *c, hlv_uint_t reusable)
{
    hlv_cycle_t  *cycle = (hlv_cycle_t *) hlv_cycle;

    hlv_connection_unqueue(cycle, c);

    c->reusable = reusable;

    if (reusable) {
        hlv_queue_insert_head(&cycle->reusable_connections_queue, &c->queue);
        cycle->reusable_connections_n++;
    }
}


/*
 * A connection that starts a TLS handshake or a request header; it keeps
 * its place while it goes on with them, so the queue's tail is the one
 * that has been at it longest.  Leaving: hlv_reusable_connection().
 */

void
hlv_unfinished_connection(hlv_connection_t *c, hlv_uint_t unfinished)
{
    hlv_cycle_t  *cycle = (hlv_cycle_t *) hlv_cycle;

    if (unfinished && c->unfinished) {
        return;
    }

    // Runs for 0 as well, so that call also takes the connection out of the reusable queue, not
    // just out of this one.
    hlv_connection_unqueue(cycle, c);

    if (unfinished) {
        c->unfinished = 1;
        hlv_queue_insert_head(&cycle->unfinished_connections_queue, &c->queue);
        cycle->unfinished_connections_n++;
    }
}


/*
 * A slot that holds a client's or a peer's connection: open, and neither a
 * listening socket's, a channel's nor a resolver's.
 */

hlv_uint_t
hlv_connection_live(hlv_connection_t *c)
{
    return c->fd != (hlv_socket_t) -1
           && c->read != NULL
           && !c->read->accept
           && !c->read->channel
           && !c->read->resolver;
}


// Asks each open idle connection to close through its own read handler. It walks all the slots,
// because the idle flag is independent of the two queues.
void
hlv_close_idle_connections(hlv_cycle_t *cycle)
{
    hlv_uint_t         i;
    hlv_connection_t  *c;

    c = cycle->connections;

    for (i = 0; i < cycle->connection_n; i++) {

        // A freed slot keeps its old idle flag until it is taken again, so the flag counts only
        // together with an open descriptor.
        if (c[i].fd != (hlv_socket_t) -1 && c[i].idle) {
            c[i].close = 1;
            c[i].read->handler(c[i].read);
        }
    }
}


// Makes sure that c holds the real local address, and writes it as text when s is given. s->data
// must be a buffer of s->len bytes; on return s->len is the length of the text. With s NULL only
// the address is looked up. The result is kept in c, so later calls for a specific address need no
// system call.
hlv_int_t
hlv_connection_local_sockaddr(hlv_connection_t *c, hlv_str_t *s,
    hlv_uint_t port)
{
    socklen_t             len;
    hlv_uint_t            addr;
    hlv_sockaddr_t        sa;
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;
    hlv_uint_t            i;

    addr = 0;

    if (c->local_socklen) {
        switch (c->local_sockaddr->sa_family) {

        case AF_INET6:
            sin6 = (struct sockaddr_in6 *) c->local_sockaddr;

            // Stops at the first nonzero byte: for ::1 that is the last one, while :: leaves addr
            // at 0.
            for (i = 0; addr == 0 && i < 16; i++) {
                addr |= sin6->sin6_addr.s6_addr[i];
            }

            break;

        case AF_UNIX:
            // A Unix address has no wildcard form; any nonzero value skips the lookup.
            addr = 1;
            break;

        default: /* AF_INET */
            sin = (struct sockaddr_in *) c->local_sockaddr;
            addr = sin->sin_addr.s_addr;
            break;
        }
    }

    // Either no address is stored, or it is the listening socket's wildcard, which does not say
    // where this client connected. The kernel knows the actual address.
    if (addr == 0) {

        len = sizeof(hlv_sockaddr_t);

        if (getsockname(c->fd, &sa.sockaddr, &len) == -1) {
            hlv_connection_error(c, hlv_socket_errno, "getsockname() failed");
            return HLV_ERROR;
        }

        // Allocated from the connection's pool, because the stored address has to outlive this
        // call, unlike sa on the stack.
        c->local_sockaddr = (struct sockaddr *) hlv_palloc(c->pool, len);
        if (c->local_sockaddr == NULL) {
            return HLV_ERROR;
        }

        hlv_memcpy(c->local_sockaddr, &sa, len);

        c->local_socklen = len;
    }

    if (s == NULL) {
        return HLV_OK;
    }

    s->len = hlv_sock_ntop(c->local_sockaddr, c->local_socklen,
                           s->data, s->len, port);

    return HLV_OK;
}


// Turns off Nagle's delay, at most once per connection: any state other than unset returns HLV_OK
// without a system call. After a failure the state stays unset, so a later call tries again.
hlv_int_t
hlv_tcp_nodelay(hlv_connection_t *c)
{
    int  tcp_nodelay;

    if (c->tcp_nodelay != HLV_TCP_NODELAY_UNSET) {
        return HLV_OK;
    }

    tcp_nodelay = 1;

    if (setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY,
                   (const void *) &tcp_nodelay, sizeof(int))
        == -1)
    {
        hlv_connection_error(c, hlv_socket_errno,
                             "setsockopt(TCP_NODELAY) failed");
        return HLV_ERROR;
    }

    c->tcp_nodelay = HLV_TCP_NODELAY_SET;

    return HLV_OK;
}


// Logs a socket error at a level that fits its cause and returns HLV_ERROR, so a caller can return
// the result directly. The exception is a reset on a connection set to ignore it: nothing is
// logged and the result is 0.
hlv_int_t
hlv_connection_error(hlv_connection_t *c, hlv_err_t err, const char *text)
{
    hlv_uint_t  level;

    if (err == HLV_ECONNRESET && c->log_error == HLV_ERROR_IGNORE_ECONNRESET) {
        return 0;
    }

    switch (err) {

    // Causes that lie with the peer or the network, and 0, where there is no system error to show.
    // They are expected in service, so they reach at most the error level.
    case 0:
    case HLV_ECONNRESET:
    case HLV_EPIPE:
    case HLV_ENOTCONN:
    case HLV_ETIMEDOUT:
    case HLV_ECONNREFUSED:
    case HLV_ENETDOWN:
    case HLV_ENETUNREACH:
    case HLV_EHOSTDOWN:
    case HLV_EHOSTUNREACH:
        switch (c->log_error) {

        case HLV_ERROR_IGNORE_EINVAL:
        case HLV_ERROR_IGNORE_ECONNRESET:
        case HLV_ERROR_INFO:
            level = HLV_LOG_INFO;
            break;

        default:
            level = HLV_LOG_ERR;
        }

        break;

    default:
        // Any other error points to a problem on this side, so it is logged as an alert whatever
        // the connection's setting.
        level = HLV_LOG_ALERT;
    }

    /* the text is the whole message: it carries no directives */
    hlv_log_error(level, c->log, err, "%s", text);

    return HLV_ERROR;
}
