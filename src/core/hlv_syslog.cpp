/*
 * Configures a syslog peer from a "syslog:" argument and sends log lines to it as datagrams.
 * hlv_syslog_process_conf() parses the parameters, fills in defaults and registers the cleanup,
 * but opens no socket. hlv_syslog_writer() builds header and text in a stack buffer and passes
 * them to hlv_syslog_send(), which connects on first use and drops the socket after an error, so
 * that the next message starts afresh. The busy flag keeps a message logged during a send from
 * entering the writer again, and the cleanup sets it for good.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


/*
 * An error-log line (2048), the longest header: "<255>Jan 01 00:00:00 ",
 * a host name of up to 255 characters and a space, a tag of up to 32
 * and ": ", and the final NUL of the copy.
 */
#define HLV_SYSLOG_MAX_STR                                                    \
    (HLV_MAX_ERROR_STR + sizeof("<255>Jan 01 00:00:00 ") - 1                  \
     + 255 + 1 + 32 + 2 + 1)


static char *hlv_syslog_parse_args(hlv_conf_t *cf, hlv_syslog_peer_t *peer);
static char *hlv_syslog_set_named(hlv_conf_t *cf, hlv_uint_t *field,
    const char **table, u_char *name, const char *what);
static hlv_int_t hlv_syslog_init_peer(hlv_syslog_peer_t *peer);
static void hlv_syslog_cleanup(void *data);


// The index is the facility number put into the header, so the order must not change: local7 is
// 23. The NULL ends the search in hlv_syslog_set_named().
static const char  *facilities[] = {
    "kern", "user", "mail", "daemon", "auth", "intern", "lpr", "news", "uucp",
    "clock", "authpriv", "ftp", "ntp", "audit", "alert", "cron", "local0",
    "local1", "local2", "local3", "local4", "local5", "local6", "local7",
    NULL
};

/* note 'error' instead of 'err' */
static const char  *severities[] = {
    "emerg", "alert", "crit", "error", "warn", "notice", "info", "debug", NULL
};

/* a peer's connection only sends; its events are never registered */
static hlv_log_t    hlv_syslog_dummy_log;
static hlv_event_t  hlv_syslog_dummy_event;


// The peer must arrive zeroed: only facility and severity get an unset mark here, while the server
// and tag are taken as missing when their pointers are NULL.
char *
hlv_syslog_process_conf(hlv_conf_t *cf, hlv_syslog_peer_t *peer)
{
    hlv_pool_cleanup_t  *cln;

    // 0 is a real value, kern or emerg, so it cannot mean that the parameter was not given.
    peer->facility = HLV_CONF_UNSET_UINT;
    peer->severity = HLV_CONF_UNSET_UINT;

    if (hlv_syslog_parse_args(cf, peer) != HLV_CONF_OK) {
        return HLV_CONF_ERROR;
    }

    if (peer->server.sockaddr == NULL) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "no syslog server specified");
        return HLV_CONF_ERROR;
    }

    if (peer->facility == HLV_CONF_UNSET_UINT) {
        peer->facility = 23; /* local7 */
    }

    if (peer->severity == HLV_CONF_UNSET_UINT) {
        peer->severity = 6; /* info */
    }

    if (peer->tag.data == NULL) {
        hlv_str_set(&peer->tag, "halvo");
    }

    // A pointer, not a copy: the cycle's host name has to outlive the peer.
    peer->hostname = &cf->cycle->hostname;

    peer->conn.fd = (hlv_socket_t) -1;

    hlv_syslog_dummy_event.log = &hlv_syslog_dummy_log;

    // hlv_syslog_init_peer() writes through conn.write, so the pointers need an event behind them,
    // and all peers share this one.
    peer->conn.read = &hlv_syslog_dummy_event;
    peer->conn.write = &hlv_syslog_dummy_event;

    // Size 0 because the handler gets the peer itself, which must therefore live as long as the
    // pool.
    cln = hlv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return HLV_CONF_ERROR;
    }

    cln->data = peer;
    cln->handler = hlv_syslog_cleanup;

    return HLV_CONF_OK;
}


/* a facility or severity: a name of its table, given only once */
static char *
hlv_syslog_set_named(hlv_conf_t *cf, hlv_uint_t *field, const char **table,
    u_char *name, const char *what)
{
    hlv_uint_t  i;

    if (*field != HLV_CONF_UNSET_UINT) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "duplicate syslog \"%s\"", what);
        return HLV_CONF_ERROR;
    }

    // The comparison is exact, case included, and the position found becomes the value: "warn"
    // stores 4, "Warn" is an error. name must end in a NUL.
    for (i = 0; table[i] != NULL; i++) {
        if (hlv_strcmp(name, table[i]) == 0) {
            *field = i;
            return HLV_CONF_OK;
        }
    }

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                       "unknown syslog %s \"%s\"", what, name);
    return HLV_CONF_ERROR;
}


// Walks the comma-separated parameters after the prefix and writes a NUL over each comma it meets,
// so the directive's argument is changed in place. A parameter can then be used as a C string in
// comparisons and error messages, and also has its length in arg.
static char *
hlv_syslog_parse_args(hlv_conf_t *cf, hlv_syslog_peer_t *peer)
{
    enum { SYSLOG_SERVER, SYSLOG_FACILITY, SYSLOG_SEVERITY, SYSLOG_TAG };

    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("server"), SYSLOG_SERVER },
        { hlv_string("facility"), SYSLOG_FACILITY },
        { hlv_string("severity"), SYSLOG_SEVERITY },
        { hlv_string("tag"), SYSLOG_TAG },
        { hlv_null_string, 0 }
    };

    u_char      *p, *comma, c;
    size_t       len;
    hlv_int_t    param;
    hlv_str_t   *value, arg, v;
    hlv_url_t    u;
    hlv_uint_t   i;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // Takes the "syslog:" prefix for granted; the caller must have matched it.
    p = value[1].data + sizeof("syslog:") - 1;

    for ( ;; ) {
        comma = (u_char *) hlv_strchr(p, ',');

        if (comma != NULL) {
            len = comma - p;
            *comma = '\0';

        } else {
            len = value[1].data + value[1].len - p;
        }

        arg.data = p;
        arg.len = len;
        param = hlv_conf_match_param(&arg, params, &v);

        if (param == SYSLOG_SERVER) {

            if (peer->server.sockaddr != NULL) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "duplicate syslog \"server\"");
                return HLV_CONF_ERROR;
            }

            // err has to start as NULL, since it is tested after a failure to decide whether there
            // is a message to log.
            hlv_memzero(&u, sizeof(hlv_url_t));

            u.url = v;
            u.default_port = 514;

            if (hlv_parse_url(cf->pool, &u) != HLV_OK) {
                if (u.err) {
                    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                       "%s in syslog server \"%V\"",
                                       u.err, &u.url);
                }

                return HLV_CONF_ERROR;
            }

            // Only the first address is kept, even when the name resolves to several.
            peer->server = u.addrs[0];

        } else if (param == SYSLOG_FACILITY) {

            if (hlv_syslog_set_named(cf, &peer->facility, facilities, v.data,
                                     "facility")
                != HLV_CONF_OK)
            {
                return HLV_CONF_ERROR;
            }

        } else if (param == SYSLOG_SEVERITY) {

            if (hlv_syslog_set_named(cf, &peer->severity, severities, v.data,
                                     "severity")
                != HLV_CONF_OK)
            {
                return HLV_CONF_ERROR;
            }

        } else if (param == SYSLOG_TAG) {

            if (peer->tag.data != NULL) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "duplicate syslog \"tag\"");
                return HLV_CONF_ERROR;
            }

            /*
             * RFC 3164: the TAG is a string of ABNF alphanumeric characters
             * that MUST NOT exceed 32 characters.
             */
            if (v.len > 32) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "syslog tag length exceeds 32");
                return HLV_CONF_ERROR;
            }

            for (i = 0; i < v.len; i++) {
                c = hlv_tolower(v.data[i]);

                // After lowering, 0-9, _ and a-z pass. The underscore needs its own test because
                // it lies between '9' and 'a', as does ':', which is refused; '-' is below '0' and
                // '{' above 'z'.
                if (c < '0' || (c > '9' && c < 'a' && c != '_') || c > 'z') {
                    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                       "syslog \"tag\" only allows "
                                       "alphanumeric characters "
                                       "and underscore");
                    return HLV_CONF_ERROR;
                }
            }

            peer->tag = v;

        } else if (len == 10 && hlv_strncmp(p, "nohostname", 10) == 0) {
            peer->nohostname = 1;

        } else {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "unknown syslog parameter \"%s\"", p);
            return HLV_CONF_ERROR;
        }

        if (comma == NULL) {
            break;
        }

        p = comma + 1;
    }

    return HLV_CONF_OK;
}


// Returns the end of the header, where the text goes. Nothing here checks for room: buf must have
// the space counted in HLV_SYSLOG_MAX_STR.
u_char *
hlv_syslog_add_header(hlv_syslog_peer_t *peer, u_char *buf)
{
    hlv_uint_t  pri;

    // The low three bits are the severity: local7 with info gives 23 * 8 + 6 = 190, written as
    // <190>.
    pri = peer->facility * 8 + peer->severity;

    if (peer->nohostname) {
        return hlv_sprintf(buf, "<%ui>%V %V: ", pri,
                           (hlv_str_t *) &hlv_cached_syslog_time, &peer->tag);
    }

    return hlv_sprintf(buf, "<%ui>%V %V %V: ", pri,
                       (hlv_str_t *) &hlv_cached_syslog_time, peer->hostname,
                       &peer->tag);
}


void
hlv_syslog_writer(hlv_log_t *log, hlv_uint_t level, u_char *buf,
    size_t len)
{
    u_char             *p, msg[HLV_SYSLOG_MAX_STR];
    hlv_uint_t          head_len;
    hlv_syslog_peer_t  *peer;

    peer = (hlv_syslog_peer_t *) log->wdata;

    /* a message logged while this one is sent is dropped */

    if (peer->busy) {
        return;
    }

    peer->busy = 1;
    // Level 1 goes out as severity 0, emerg, and 8 as 7, debug; a level of 0 must not come here,
    // as it would wrap. The severity from the configuration is overwritten.
    peer->severity = level - 1;

    p = hlv_syslog_add_header(peer, msg);
    head_len = p - msg;

    len--; /* the line's final newline */

    // One byte stays free for the NUL. With the header's length taken off, a longer line is cut
    // rather than written past msg.
    if (len > HLV_SYSLOG_MAX_STR - 1 - head_len) {
        len = HLV_SYSLOG_MAX_STR - 1 - head_len;
    }

    p = hlv_cpystrn(p, buf, len + 1);

    (void) hlv_syslog_send(peer, msg, p - msg);

    peer->busy = 0;
}


ssize_t
hlv_syslog_send(hlv_syslog_peer_t *peer, u_char *buf, size_t len)
{
    ssize_t  n;

    if (peer->conn.fd == (hlv_socket_t) -1) {
        if (hlv_syslog_init_peer(peer) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    /* the socket's own messages go to the current log */
    peer->conn.log = hlv_cycle->log;

    if (hlv_send) {
        n = hlv_send(&peer->conn, buf, len);

    } else {
        /* before an event module has chosen its I/O */
        n = hlv_os_io.send(&peer->conn, buf, len);
    }

    // Just this result closes the socket; with another one it stays open. The writer ignores the
    // result, so a message that was not sent is lost.
    if (n == HLV_ERROR) {

        if (hlv_close_socket(peer->conn.fd) == -1) {
            hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, hlv_socket_errno,
                          hlv_close_socket_n " failed");
        }

        /* the next message makes a new socket */
        peer->conn.fd = (hlv_socket_t) -1;
    }

    return n;
}


// conn.fd is set only after all steps succeed; on failure it stays -1 and the next message tries
// again.
static hlv_int_t
hlv_syslog_init_peer(hlv_syslog_peer_t *peer)
{
    hlv_socket_t  fd;

    fd = hlv_socket(peer->server.sockaddr->sa_family, SOCK_DGRAM, 0);
    if (fd == (hlv_socket_t) -1) {
        hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, hlv_socket_errno,
                      hlv_socket_n " failed");
        return HLV_ERROR;
    }

    if (hlv_nonblocking(fd) == -1) {
        hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, hlv_socket_errno,
                      hlv_nonblocking_n " failed");
        goto failed;
    }

    // On a datagram socket this exchanges no packets; it fixes the destination, so that a send
    // needs no address.
    if (connect(fd, peer->server.sockaddr, peer->server.socklen) == -1) {
        hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, hlv_socket_errno,
                      "connect() failed");
        goto failed;
    }

    peer->conn.fd = fd;
    peer->conn.log = &hlv_syslog_dummy_log;

    /* UDP sockets are always ready to write */
    peer->conn.write->ready = 1;

    return HLV_OK;

failed:

    if (hlv_close_socket(fd) == -1) {
        hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, hlv_socket_errno,
                      hlv_close_socket_n " failed");
    }

    return HLV_ERROR;
}


static void
hlv_syslog_cleanup(void *data)
{
    hlv_syslog_peer_t  *peer = (hlv_syslog_peer_t *) data;

    /* prevents further use of this peer */
    peer->busy = 1;

    if (peer->conn.fd == (hlv_socket_t) -1) {
        return;
    }

    if (hlv_close_socket(peer->conn.fd) == -1) {
        hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, hlv_socket_errno,
                      hlv_close_socket_n " failed");
    }
}
