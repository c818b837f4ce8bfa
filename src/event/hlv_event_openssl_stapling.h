#ifndef HLV_EVENT_OPENSSL_STAPLING_H_INCLUDED_
#define HLV_EVENT_OPENSSL_STAPLING_H_INCLUDED_

#ifndef HLV_EVENT_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_event.h> before <hlv_event_openssl_stapling.h>"
#include <the build stops at the error above>
#endif

#include <hlv_event_connect.h>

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


hlv_ssl_ocsp_ctx_t *hlv_ssl_ocsp_start(hlv_log_t *log);
void hlv_ssl_ocsp_request(hlv_ssl_ocsp_ctx_t *ctx);
void hlv_ssl_ocsp_error(hlv_ssl_ocsp_ctx_t *ctx);
hlv_int_t hlv_ssl_ocsp_verify(hlv_ssl_ocsp_ctx_t *ctx);
void hlv_ssl_ocsp_done(hlv_ssl_ocsp_ctx_t *ctx);

HLV_C_END

#endif /* HLV_EVENT_OPENSSL_STAPLING_H_INCLUDED_ */
