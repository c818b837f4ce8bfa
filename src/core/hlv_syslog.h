/*
 * Declares a syslog destination and the calls that configure it, build its header and send through
 * it.
 */
#ifndef HLV_SYSLOG_H_INCLUDED_
#define HLV_SYSLOG_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_syslog.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct {
    hlv_uint_t         facility;
    /* Set by the configuration, then overwritten by hlv_syslog_writer() for each line it sends. */
    hlv_uint_t         severity;
    hlv_str_t          tag;

    /* the host name of the cycle that configured the peer */
    hlv_str_t         *hostname;

    hlv_addr_t         server;
    hlv_connection_t   conn;

    /* 1 during a send and after the cleanup; the writer then drops messages. */
    unsigned           busy:1;
    unsigned           nohostname:1;
} hlv_syslog_peer_t;


char *hlv_syslog_process_conf(hlv_conf_t *cf, hlv_syslog_peer_t *peer);
u_char *hlv_syslog_add_header(hlv_syslog_peer_t *peer, u_char *buf);
void hlv_syslog_writer(hlv_log_t *log, hlv_uint_t level, u_char *buf,
    size_t len);
ssize_t hlv_syslog_send(hlv_syslog_peer_t *peer, u_char *buf, size_t len);

HLV_C_END

#endif /* HLV_SYSLOG_H_INCLUDED_ */
