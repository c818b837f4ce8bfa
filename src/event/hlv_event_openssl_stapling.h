#ifndef HLV_EVENT_OPENSSL_STAPLING_H_INCLUDED_
#define HLV_EVENT_OPENSSL_STAPLING_H_INCLUDED_

#ifndef HLV_EVENT_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_event.h> before <hlv_event_openssl_stapling.h>"
#include <the build stops at the error above>
#endif

#include <hlv_event_connect.h>
#include <hlv_resolver.h>

#include <openssl/ssl.h>
#include <openssl/ocsp.h>

HLV_C_BEGIN

typedef struct hlv_ssl_ocsp_ctx_s  hlv_ssl_ocsp_ctx_t;

typedef void (*hlv_ssl_ocsp_handler_pt)(hlv_ssl_ocsp_ctx_t *ctx);
typedef hlv_int_t (*hlv_ssl_ocsp_process_pt)(hlv_ssl_ocsp_ctx_t *ctx);

/* certificate states of a response, as the library numbers them */
#define HLV_SSL_OCSP_GOOD     V_OCSP_CERTSTATUS_GOOD
#define HLV_SSL_OCSP_REVOKED  V_OCSP_CERTSTATUS_REVOKED
#define HLV_SSL_OCSP_UNKNOWN  V_OCSP_CERTSTATUS_UNKNOWN

/*
 * One request to a responder; it lives in a pool of its own, which
 * hlv_ssl_ocsp_done() destroys.
 */
struct hlv_ssl_ocsp_ctx_s {
    SSL_CTX                  *ssl_ctx;

    X509                     *cert;
    X509                     *issuer;
    STACK_OF(X509)           *chain;

    int                       status;
    time_t                    valid;

    u_char                   *name;

    hlv_uint_t                naddrs;
    hlv_uint_t                naddr;

    hlv_addr_t               *addrs;
    hlv_str_t                 host;
    hlv_str_t                 uri;
    in_port_t                 port;

    /* resolves host when the request starts; null: addrs are used */
    hlv_resolver_t           *resolver;
    hlv_msec_t                resolver_timeout;

    hlv_msec_t                timeout;

    /* called once when the request ends, whatever the outcome */
    hlv_ssl_ocsp_handler_pt   handler;
    void                     *data;

    hlv_str_t                 key;

    hlv_buf_t                *request;
    hlv_buf_t                *response;
    hlv_peer_connection_t     peer;

    hlv_shm_zone_t           *shm_zone;

    /* the stage of the response being parsed: HLV_AGAIN wants more bytes */
    hlv_ssl_ocsp_process_pt   process;

    hlv_uint_t                state;

    hlv_uint_t                code;
    hlv_uint_t                count;
    hlv_uint_t                flags;
    hlv_uint_t                done;

    u_char                   *header_name_start;
    u_char                   *header_name_end;
    u_char                   *header_start;
    u_char                   *header_end;

    hlv_pool_t               *pool;
    hlv_log_t                *log;
};


/* the served response of one server certificate, per process */
typedef struct {
    hlv_str_t                 staple;
    hlv_msec_t                timeout;

    hlv_resolver_t           *resolver;
    hlv_msec_t                resolver_timeout;

    hlv_addr_t               *addrs;
    hlv_uint_t                naddrs;
    hlv_str_t                 host;
    hlv_str_t                 uri;
    in_port_t                 port;

    SSL_CTX                  *ssl_ctx;

    X509                     *cert;
    X509                     *issuer;
    STACK_OF(X509)           *chain;

    u_char                   *name;

    time_t                    valid;
    time_t                    refresh;

    unsigned                  verify:1;
    unsigned                  loading:1;
} hlv_ssl_stapling_t;


/* a context's client-certificate check */
typedef struct {
    hlv_addr_t               *addrs;
    hlv_uint_t                naddrs;
    hlv_str_t                 host;
    hlv_str_t                 uri;
    in_port_t                 port;

    /* 1: every certificate of the chain but the last; 2: the leaf only */
    hlv_uint_t                depth;

    hlv_shm_zone_t           *shm_zone;

    hlv_resolver_t           *resolver;
    hlv_msec_t                resolver_timeout;
} hlv_ssl_ocsp_conf_t;


/* one connection's check, from the end of the library handshake */
struct hlv_ssl_ocsp_s {
    STACK_OF(X509)           *certs;
    hlv_uint_t                ncert;

    int                       cert_status;
    hlv_int_t                 status;

    hlv_ssl_ocsp_conf_t      *conf;
    hlv_ssl_ocsp_ctx_t       *ctx;
};


/* the shared cache of client-certificate results */
typedef struct {
    hlv_rbtree_t              rbtree;
    hlv_rbtree_node_t         sentinel;
    hlv_queue_t               expire_queue;
} hlv_ssl_ocsp_cache_t;


/* one result; its key bytes follow it in the same block */
typedef struct {
    hlv_str_node_t            node;
    hlv_queue_t               queue;
    int                       status;
    time_t                    valid;
} hlv_ssl_ocsp_cache_node_t;


/* issuer name hash, issuer key hash, serial number padded to 20 bytes */
#define HLV_SSL_OCSP_KEY_LEN  60


hlv_int_t hlv_ssl_stapling(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *file,
    hlv_str_t *responder, hlv_uint_t verify);
hlv_int_t hlv_ssl_stapling_resolver(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_resolver_t *resolver, hlv_msec_t resolver_timeout);
hlv_int_t hlv_ssl_ocsp(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *responder,
    hlv_uint_t depth, hlv_shm_zone_t *shm_zone);
hlv_int_t hlv_ssl_ocsp_resolver(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_resolver_t *resolver, hlv_msec_t resolver_timeout);
hlv_int_t hlv_ssl_ocsp_cache_init(hlv_shm_zone_t *shm_zone, void *data);

/* the library's status-request callback of every stapling context */
int hlv_ssl_certificate_status_callback(SSL *ssl_conn, void *data);

hlv_ssl_ocsp_ctx_t *hlv_ssl_ocsp_start(hlv_log_t *log);
void hlv_ssl_ocsp_request(hlv_ssl_ocsp_ctx_t *ctx);
void hlv_ssl_ocsp_error(hlv_ssl_ocsp_ctx_t *ctx);
hlv_int_t hlv_ssl_ocsp_verify(hlv_ssl_ocsp_ctx_t *ctx);
void hlv_ssl_ocsp_done(hlv_ssl_ocsp_ctx_t *ctx);

HLV_C_END

#endif /* HLV_EVENT_OPENSSL_STAPLING_H_INCLUDED_ */
