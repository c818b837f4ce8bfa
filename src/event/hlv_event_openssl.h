/*
 * Gives the rest of the program one interface over OpenSSL: a context type wrapping SSL_CTX, a
 * per-connection state type wrapping SSL, and the functions that configure, run and query them. A
 * context is created and loaded with certificates, ciphers and session settings first; connections
 * are then created from it, go through the handshake, and use the receive and send calls until
 * shutdown. OpenSSL calls back with its own objects only, so the ex_data indexes declared here
 * lead from an SSL, SSL_CTX or X509 back to the program's data. The shared session cache records
 * and ticket keys are also laid out here.
 */
#ifndef HLV_EVENT_OPENSSL_H_INCLUDED_
#define HLV_EVENT_OPENSSL_H_INCLUDED_

#ifndef HLV_EVENT_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_event.h> before <hlv_event_openssl.h>"
#include <the build stops at the error above>
#endif

#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ocsp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

HLV_C_BEGIN

#define HLV_SSL_NAME  "OpenSSL"


struct hlv_ssl_s {
    SSL_CTX                    *ctx;
    hlv_log_t                  *log;
    size_t                      buffer_size;
};


/* Incomplete in this header, so code that includes it can hold and pass a pointer but cannot look
   inside or take the size. */
typedef struct hlv_ssl_ocsp_s  hlv_ssl_ocsp_t;


/* State kept beside one SSL object and reached as c->ssl. The session callbacks and the variable
   getters start from it, so it has to exist before the library can call back for the connection. */
struct hlv_ssl_connection_s {
    SSL                        *connection;
    /* The context whose shared zone, timeout and ticket keys the session callbacks use. They read
       it from here instead of asking the SSL object for its current context, so cached sessions
       and tickets stay tied to this one. */
    SSL_CTX                    *session_ctx;

    hlv_int_t                   last;
    hlv_buf_t                  *buf;
    size_t                      buffer_size;

    /* set by the owner: the handshake or a blocked shutdown has ended */
    hlv_connection_handler_pt   handler;

    /* Set only while save_session runs for a new client session, and NULL again right after. It is
       borrowed from the library, so a handler that keeps the session must take its own reference,
       as hlv_ssl_get_session() does. */
    SSL_SESSION                *session;
    /* set by the backend machinery: a new client session is in `session` */
    hlv_connection_handler_pt   save_session;

    hlv_event_handler_pt        saved_read_handler;
    hlv_event_handler_pt        saved_write_handler;

    hlv_ssl_ocsp_t             *ocsp;

    u_char                      early_buf;

    /* One-bit fields keep only the lowest bit of what is stored: assigning a masked value such as
       0x10 leaves 0, so reduce a condition to 0 or 1 before storing it. */
    unsigned                    handshaked:1;
    unsigned                    handshake_rejected:1;
    unsigned                    renegotiation:1;
    unsigned                    buffer:1;
    unsigned                    sendfile:1;
    unsigned                    no_wait_shutdown:1;
    unsigned                    no_send_shutdown:1;
    unsigned                    shutdown_without_free:1;
    unsigned                    handshake_buffer_set:1;
    unsigned                    try_early_data:1;
    unsigned                    in_early:1;
    unsigned                    in_ocsp:1;
    unsigned                    early_preread:1;
    unsigned                    write_blocked:1;
};


/* the cache modes of hlv_ssl_session_cache() */
#define HLV_SSL_SCACHE_OFF          -2
/* The modes are negative because the same argument also carries a size: 0 or more is the number of
   sessions for the library's built-in cache. */
#define HLV_SSL_SCACHE_NONE         -3
/* Takes effect only together with a shared zone; it then turns off the library's own cache in the
   process. */
#define HLV_SSL_SCACHE_SHARED_ONLY  -4
/* Uses the built-in cache and leaves its size at the library's default, since no size is passed on
   for a negative value. */
#define HLV_SSL_SCACHE_BUILTIN      -5


typedef struct hlv_ssl_sess_id_s  hlv_ssl_sess_id_t;

/* One session in the shared zone. The record sits in the tree for lookup by id and in the queue
   for eviction by age, so it must be unlinked from both before it is freed. */
struct hlv_ssl_sess_id_s {
    /* Has to stay the first member: the tree code casts a node pointer straight to the record. The
       node's key holds the CRC32 of the id and its data byte holds the id's length. */
    hlv_rbtree_node_t           node;
    u_char                     *id;
    /* The length of the serialised session, not of the id, which is kept in node.data. */
    size_t                      len;
    /* A separate block in the same zone, owned by this record and freed with it. */
    u_char                     *session;
    hlv_queue_t                 queue;
    /* Absolute time in seconds; the session can be resumed only while this is greater than the
       current time. */
    time_t                      expire;
    void                       *stub;
    /* Holds the id bytes themselves, with id pointing here. Longer ids are refused before they are
       copied. */
    u_char                      sess_id[32];
};


/* Lives inside the shared zone and is guarded by the mutex of the zone's slab pool. Tree and queue
   hold the same records, so both change under one lock. */
typedef struct {
    hlv_rbtree_t                session_rbtree;
    hlv_rbtree_node_t           sentinel;
    /* New sessions enter at the head, so the last element is the one stored longest ago. */
    hlv_queue_t                 expire_queue;
} hlv_ssl_session_cache_t;


typedef struct {
    /* The size of the key file, 48 or 80, which later selects AES-128 or AES-256. With a 48-byte
       file only the first 16 bytes of each key array below are used. */
    size_t                      size;
    u_char                      name[16];
    u_char                      hmac_key[32];
    u_char                      aes_key[32];
} hlv_ssl_session_ticket_key_t;


/* the protocol bits of hlv_ssl_create() */
#define HLV_SSL_SSLv2    0x0002
/* Each protocol has its own bit, so a set is built with OR: TLSv1.2 and TLSv1.3 together are
   0x0020 | 0x0040 = 0x0060. */
#define HLV_SSL_SSLv3    0x0004
#define HLV_SSL_TLSv1    0x0008
#define HLV_SSL_TLSv1_1  0x0010
#define HLV_SSL_TLSv1_2  0x0020
#define HLV_SSL_TLSv1_3  0x0040


/* the flags of hlv_ssl_create_connection() */
#define HLV_SSL_BUFFER   1
#define HLV_SSL_CLIENT   2

#define HLV_SSL_BUFSIZE  16384


typedef struct {
    hlv_uint_t                  engine;   /* unsigned  engine:1; */
} hlv_openssl_conf_t;


hlv_int_t hlv_ssl_init(hlv_log_t *log);

hlv_int_t hlv_ssl_create(hlv_ssl_t *ssl, hlv_uint_t protocols, void *data);
/* cert_lines and key_lines: where each name stood (hlv_conf_line_t), or NULL */
hlv_int_t hlv_ssl_certificates(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_array_t *certs, hlv_array_t *keys, hlv_array_t *passwords,
    hlv_array_t *cert_lines, hlv_array_t *key_lines);
hlv_int_t hlv_ssl_certificate(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_str_t *cert, hlv_str_t *key, hlv_array_t *passwords);
/* the same, naming the directives at cert_at and key_at (or NULL) */
hlv_int_t hlv_ssl_certificate_at(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_str_t *cert, hlv_str_t *key, hlv_array_t *passwords,
    hlv_conf_line_t *cert_at, hlv_conf_line_t *key_at);
hlv_int_t hlv_ssl_connection_certificate(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *cert, hlv_str_t *key, hlv_array_t *passwords);
hlv_int_t hlv_ssl_ciphers(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *ciphers,
    hlv_uint_t prefer_server_ciphers);
hlv_int_t hlv_ssl_client_certificate(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_str_t *cert, hlv_int_t depth);
hlv_int_t hlv_ssl_trusted_certificate(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_str_t *cert, hlv_int_t depth);
hlv_int_t hlv_ssl_crl(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *crl);
hlv_int_t hlv_ssl_dhparam(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *file);
hlv_int_t hlv_ssl_ecdh_curve(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *name);
hlv_int_t hlv_ssl_conf_commands(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_array_t *commands);
hlv_int_t hlv_ssl_early_data(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_uint_t enable);
void hlv_ssl_cleanup_ctx(void *data);
int hlv_ssl_verify_callback(int ok, X509_STORE_CTX *x509_store);

hlv_array_t *hlv_ssl_read_password_file(hlv_conf_t *cf, hlv_str_t *file);
hlv_array_t *hlv_ssl_preserve_passwords(hlv_conf_t *cf,
    hlv_array_t *passwords);
int hlv_ssl_password_callback(char *buf, int size, int rwflag, void *userdata);
void hlv_ssl_passwords_cleanup(void *data);

hlv_int_t hlv_ssl_session_cache(hlv_ssl_t *ssl, hlv_str_t *sess_ctx,
    hlv_array_t *certificates, ssize_t builtin_session_cache,
    hlv_shm_zone_t *shm_zone, time_t timeout);
hlv_int_t hlv_ssl_session_cache_init(hlv_shm_zone_t *shm_zone, void *data);
hlv_int_t hlv_ssl_session_ticket_keys(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_array_t *paths);
hlv_int_t hlv_ssl_client_session_cache(hlv_conf_t *cf, hlv_ssl_t *ssl,
    hlv_uint_t enable);
void hlv_ssl_remove_cached_session(SSL_CTX *ssl, SSL_SESSION *sess);
SSL_SESSION *hlv_ssl_get_session(hlv_connection_t *c);
SSL_SESSION *hlv_ssl_get0_session(hlv_connection_t *c);

hlv_int_t hlv_ssl_create_connection(hlv_ssl_t *ssl, hlv_connection_t *c,
    hlv_uint_t flags);
hlv_int_t hlv_ssl_set_session(hlv_connection_t *c, SSL_SESSION *session);
hlv_int_t hlv_ssl_handshake(hlv_connection_t *c);
void hlv_ssl_handshake_handler(hlv_event_t *ev);
ssize_t hlv_ssl_recv(hlv_connection_t *c, u_char *buf, size_t size);
ssize_t hlv_ssl_write(hlv_connection_t *c, u_char *data, size_t size);
ssize_t hlv_ssl_recv_chain(hlv_connection_t *c, hlv_chain_t *cl, off_t limit);
hlv_chain_t *hlv_ssl_send_chain(hlv_connection_t *c, hlv_chain_t *in,
    off_t limit);
void hlv_ssl_free_buffer(hlv_connection_t *c);
hlv_int_t hlv_ssl_shutdown(hlv_connection_t *c);
hlv_int_t hlv_ssl_check_host(hlv_connection_t *c, hlv_str_t *name);
void hlv_ssl_clear_error(hlv_log_t *log);
void hlv_ssl_connection_error(hlv_connection_t *c, int sslerr, hlv_err_t err,
    const char *text);
void hlv_ssl_info_callback(const SSL *ssl_conn, int where, int ret);

/*
 * The client-certificate OCSP check, run once the library handshake is
 * over; HLV_AGAIN holds the handshake until the responders have answered.
 * The status is read afterwards: HLV_DECLINED with a reason text, or
 * HLV_OK when nothing was checked or every certificate is good.
 */
hlv_int_t hlv_ssl_ocsp_validate(hlv_connection_t *c);
hlv_int_t hlv_ssl_ocsp_get_status(hlv_connection_t *c, const char **s);
void hlv_ssl_ocsp_cleanup(hlv_connection_t *c);

/* The getters share a contract: check the return code first, then the length. An absent value,
   such as a session or client certificate that does not exist, usually gives HLV_OK with s->len 0
   and s->data not written, so s->data must not be read in that case. */
hlv_int_t hlv_ssl_get_protocol(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_cipher_name(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_ciphers(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_curve(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_curves(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_session_id(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_session_reused(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_early_data(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_server_name(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_alpn_protocol(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_raw_certificate(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_certificate(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_escaped_certificate(hlv_connection_t *c,
    hlv_pool_t *pool, hlv_str_t *s);
hlv_int_t hlv_ssl_get_subject_dn(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_issuer_dn(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_subject_dn_legacy(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_issuer_dn_legacy(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_serial_number(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_fingerprint(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_client_verify(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_client_v_start(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_client_v_end(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);
hlv_int_t hlv_ssl_get_client_v_remain(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s);

/* the certificate the peer sent, a new reference, or null */
X509 *hlv_ssl_get_peer_certificate(const SSL *ssl_conn);

/* Takes C variable arguments, so nothing in the signature ties them to fmt; hlv_ssl_error() below
   is the form that names the argument types. */
void hlv_ssl_error_unchecked(hlv_uint_t level, hlv_log_t *log, hlv_err_t err,
    const char *fmt, ...);


/* An index is valid only for the kind of object it is used on: the connection index for SSL, the
   session cache, ticket key and certificate indexes for SSL_CTX, and the next-certificate index
   for X509. Numbers from different kinds may be equal, so a mix-up can fetch the wrong pointer
   without an error. */
extern int  hlv_ssl_connection_index;
extern int  hlv_ssl_server_conf_index;
extern int  hlv_ssl_session_cache_index;
extern int  hlv_ssl_session_ticket_keys_index;
extern int  hlv_ssl_ocsp_index;
extern int  hlv_ssl_certificate_index;
extern int  hlv_ssl_next_certificate_index;
extern int  hlv_ssl_certificate_name_index;
extern int  hlv_ssl_stapling_index;

extern hlv_module_t  hlv_openssl_module;

HLV_C_END


static_assert(sizeof(hlv_ssl_session_ticket_key_t) == 88);
/* An upper bound for code that includes this header; the session cache source demands the exact
   size. */
static_assert(sizeof(hlv_ssl_sess_id_t) <= 128);


/* logs the line with the library's queued errors after it */
template <typename... Args>
static inline void
hlv_ssl_error(hlv_uint_t level, hlv_log_t *log, hlv_err_t err,
    hlv_fmt_t<Args...> fmt, Args... args)
{
    hlv_ssl_error_unchecked(level, log, err, fmt.fmt, args...);
}


static inline hlv_connection_t *
hlv_ssl_get_connection(const SSL *ssl_conn)
{
    /* Gives NULL until a connection has been stored under this index, so that has to happen before
       a handshake can trigger the callbacks that use the result. */
    return static_cast<hlv_connection_t *>(
               SSL_get_ex_data(ssl_conn, hlv_ssl_connection_index));
}

#endif /* HLV_EVENT_OPENSSL_H_INCLUDED_ */
