#ifndef HLV_CONNECTION_H_INCLUDED_
#define HLV_CONNECTION_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_connection.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct hlv_listening_s  hlv_listening_t;

struct hlv_listening_s {
    hlv_socket_t        fd;

    struct sockaddr    *sockaddr;
    socklen_t           socklen;
    size_t              addr_text_max_len;
    hlv_str_t           addr_text;

    int                 type;

    int                 backlog;
    int                 rcvbuf;
    int                 sndbuf;
    int                 keepidle;
    int                 keepintvl;
    int                 keepcnt;

    /* handler of accepted connection */
    hlv_connection_handler_pt   handler;

    void               *servers;  /* array of hlv_http_in_addr_t, for example */

    hlv_log_t           log;
    hlv_log_t          *logp;

    size_t              pool_size;
    /* should be here because of the AcceptEx() preread */
    size_t              post_accept_buffer_size;

    hlv_listening_t    *previous;
    hlv_connection_t   *connection;

    hlv_rbtree_t        rbtree;
    hlv_rbtree_node_t   sentinel;

    hlv_uint_t          worker;

    unsigned            open:1;
    unsigned            remain:1;
    unsigned            ignore:1;

    unsigned            bound:1;       /* already bound */
    unsigned            inherited:1;   /* inherited from previous process */
    unsigned            nonblocking_accept:1;
    unsigned            listen:1;
    unsigned            nonblocking:1;
    unsigned            shared:1;    /* shared between threads or processes */
    unsigned            addr_ntop:1;
    unsigned            wildcard:1;

    unsigned            ipv6only:1;
    unsigned            reuseport:1;
    unsigned            add_reuseport:1;
    unsigned            keepalive:2;

    unsigned            deferred_accept:1;
    unsigned            delete_deferred:1;
    unsigned            add_deferred:1;

    int                 fastopen;
};


typedef enum {
    HLV_ERROR_ALERT = 0,
    HLV_ERROR_ERR,
    HLV_ERROR_INFO,
    HLV_ERROR_IGNORE_ECONNRESET,
    HLV_ERROR_IGNORE_EINVAL
} hlv_connection_log_error_e;


typedef enum {
    HLV_TCP_NODELAY_UNSET = 0,
    HLV_TCP_NODELAY_SET,
    HLV_TCP_NODELAY_DISABLED
} hlv_connection_tcp_nodelay_e;


typedef enum {
    HLV_TCP_NOPUSH_UNSET = 0,
    HLV_TCP_NOPUSH_SET,
    HLV_TCP_NOPUSH_DISABLED
} hlv_connection_tcp_nopush_e;


#define HLV_LOWLEVEL_BUFFERED  0x0f
#define HLV_SSL_BUFFERED       0x01
#define HLV_HTTP_V2_BUFFERED   0x02


struct hlv_connection_s {
    void               *data;
    hlv_event_t        *read;
    hlv_event_t        *write;

    hlv_socket_t        fd;

    hlv_recv_pt         recv;
    hlv_send_pt         send;
    hlv_recv_chain_pt   recv_chain;
    hlv_send_chain_pt   send_chain;

    hlv_listening_t    *listening;

    off_t               sent;

    hlv_log_t          *log;

    hlv_pool_t         *pool;

    int                 type;

    struct sockaddr    *sockaddr;
    socklen_t           socklen;
    hlv_str_t           addr_text;

    hlv_proxy_protocol_t  *proxy_protocol;

    hlv_ssl_connection_t  *ssl;

    hlv_udp_connection_t  *udp;

    struct sockaddr    *local_sockaddr;
    socklen_t           local_socklen;

    hlv_buf_t          *buffer;

    hlv_queue_t         queue;

    hlv_atomic_uint_t   number;

    hlv_msec_t          start_time;
    hlv_uint_t          requests;

    unsigned            buffered:8;

    unsigned            log_error:3;     /* hlv_connection_log_error_e */

    unsigned            timedout:1;
    unsigned            error:1;
    unsigned            destroyed:1;

    unsigned            idle:1;
    unsigned            reusable:1;
    unsigned            unfinished:1;    /* in a TLS handshake or a header */
    unsigned            close:1;
    unsigned            shared:1;

    unsigned            sendfile:1;
    unsigned            sndlowat:1;
    unsigned            tcp_nodelay:2;   /* hlv_connection_tcp_nodelay_e */
    unsigned            tcp_nopush:2;    /* hlv_connection_tcp_nopush_e */

    unsigned            need_last_buf:1;
    unsigned            need_flush_buf:1;
};


hlv_listening_t *hlv_create_listening(hlv_conf_t *cf, struct sockaddr *sockaddr,
    socklen_t socklen);
hlv_int_t hlv_clone_listening(hlv_cycle_t *cycle, hlv_listening_t *ls);
hlv_int_t hlv_set_inherited_sockets(hlv_cycle_t *cycle);
hlv_int_t hlv_open_listening_sockets(hlv_cycle_t *cycle);
void hlv_configure_listening_sockets(hlv_cycle_t *cycle);
void hlv_close_listening_sockets(hlv_cycle_t *cycle);
void hlv_close_connection(hlv_connection_t *c);
void hlv_close_idle_connections(hlv_cycle_t *cycle);
hlv_uint_t hlv_connection_live(hlv_connection_t *c);
hlv_int_t hlv_connection_local_sockaddr(hlv_connection_t *c, hlv_str_t *s,
    hlv_uint_t port);
hlv_int_t hlv_tcp_nodelay(hlv_connection_t *c);
hlv_int_t hlv_connection_error(hlv_connection_t *c, hlv_err_t err,
    const char *text);

hlv_connection_t *hlv_get_connection(hlv_socket_t s, hlv_log_t *log);
void hlv_free_connection(hlv_connection_t *c);

void hlv_reusable_connection(hlv_connection_t *c, hlv_uint_t reusable);
void hlv_unfinished_connection(hlv_connection_t *c, hlv_uint_t unfinished);

HLV_C_END

#endif /* HLV_CONNECTION_H_INCLUDED_ */
