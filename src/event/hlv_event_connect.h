#ifndef HLV_EVENT_CONNECT_H_INCLUDED_
#define HLV_EVENT_CONNECT_H_INCLUDED_

#ifndef HLV_EVENT_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_event.h> before <hlv_event_connect.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* state bits of free: keep the connection alive, try the next peer, failed */
#define HLV_PEER_KEEPALIVE   1
#define HLV_PEER_NEXT        2
#define HLV_PEER_FAILED      4


typedef struct hlv_peer_connection_s  hlv_peer_connection_t;

typedef hlv_int_t (*hlv_event_get_peer_pt)(hlv_peer_connection_t *pc,
    void *data);
typedef void (*hlv_event_free_peer_pt)(hlv_peer_connection_t *pc, void *data,
    hlv_uint_t state);
typedef void (*hlv_event_notify_peer_pt)(hlv_peer_connection_t *pc,
    void *data, hlv_uint_t type);
typedef hlv_int_t (*hlv_event_set_peer_session_pt)(hlv_peer_connection_t *pc,
    void *data);
typedef void (*hlv_event_save_peer_session_pt)(hlv_peer_connection_t *pc,
    void *data);


struct hlv_peer_connection_s {
    hlv_connection_t                *connection;

    struct sockaddr                 *sockaddr;
    socklen_t                        socklen;
    hlv_str_t                       *name;

    hlv_uint_t                       tries;
    hlv_msec_t                       start_time;

    /*
     * called by hlv_event_connect_peer first: HLV_OK when sockaddr is
     * chosen, HLV_DONE when connection holds a cached open one, HLV_BUSY
     * when no peer is alive, HLV_ERROR
     */
    hlv_event_get_peer_pt            get;
    /* called by the user after each attempt with the HLV_PEER_* bits */
    hlv_event_free_peer_pt           free;
    /* nothing installs or calls it */
    hlv_event_notify_peer_pt         notify;
    void                            *data;

    /* called by the TLS set-up before the handshake: offer a saved session */
    hlv_event_set_peer_session_pt    set_session;
    /* called after the handshake: keep the session for later attempts */
    hlv_event_save_peer_session_pt   save_session;

    hlv_addr_t                      *local;

    int                              type;
    int                              rcvbuf;

    hlv_log_t                       *log;

    unsigned                         cached:1;
    unsigned                         transparent:1;
    unsigned                         so_keepalive:1;
    unsigned                         down:1;

    /* hlv_connection_log_error_e */
    unsigned                         log_error:2;
};


hlv_int_t hlv_event_connect_peer(hlv_peer_connection_t *pc);

/* a socket with a connection slot, or null (logged; nothing left open) */
hlv_connection_t *hlv_event_open_socket(int family, int type, hlv_log_t *log);
/* both events log to log; the shared number and the start time */
void hlv_event_connect_stamp(hlv_connection_t *c, hlv_log_t *log);
/* the level of a failed connect(): ERR for what the network causes */
hlv_uint_t hlv_event_connect_error_level(hlv_err_t err);
hlv_int_t hlv_event_get_peer(hlv_peer_connection_t *pc, void *data);

/* whether IP_BIND_ADDRESS_NO_PORT is still worth trying in this process */
extern hlv_uint_t  hlv_event_bind_no_port;

HLV_C_END

#endif /* HLV_EVENT_CONNECT_H_INCLUDED_ */
