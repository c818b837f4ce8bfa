/*
 * Gathers one server's TLS settings with its TLS context, numbers the client verification modes
 * and declares the module and the protocol name table for other sources. Many settings start at an
 * unset mark, which keeps a directive that was left out apart from one given as off or zero. The
 * types come from the base headers, so a source that has not included hlv_http.h first fails to
 * build here.
 */
#ifndef HLV_HTTP_SSL_MODULE_H_INCLUDED_
#define HLV_HTTP_SSL_MODULE_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_http.h> before <hlv_http_ssl_module.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* a server's TLS settings and its context; the connection side reads them */

typedef struct {
    hlv_flag_t                  enable = HLV_CONF_UNSET;

    hlv_ssl_t                   ssl;

    hlv_flag_t                  prefer_server_ciphers = HLV_CONF_UNSET;
    hlv_flag_t                  early_data = HLV_CONF_UNSET;
    hlv_flag_t                  reject_handshake = HLV_CONF_UNSET;

    /* A set of bits and, unlike the flags around it, without an unset mark of its own. */
    hlv_uint_t                  protocols;

    hlv_uint_t                  verify = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  verify_depth = HLV_CONF_UNSET_UINT;

    size_t                      buffer_size = HLV_CONF_UNSET_SIZE;

    ssize_t                     builtin_session_cache = HLV_CONF_UNSET;

    time_t                      session_timeout = HLV_CONF_UNSET;

    /* The mark is not a null pointer: compare with it before following one of these pointers, as a
       null test alone would let it through. */
    hlv_array_t                *certificates = HLV_CONF_UNSET_PTR;
    hlv_array_t                *certificate_keys = HLV_CONF_UNSET_PTR;
    /* where each of them was named (hlv_conf_line_t), for load errors */
    hlv_array_t                *certificate_lines = HLV_CONF_UNSET_PTR;
    hlv_array_t                *certificate_key_lines = HLV_CONF_UNSET_PTR;

    /* compiled when a certificate or key name holds variables */
    hlv_array_t                *certificate_values;
    hlv_array_t                *certificate_key_values;

    hlv_str_t                   dhparam;
    hlv_str_t                   ecdh_curve;
    hlv_str_t                   client_certificate;
    hlv_str_t                   trusted_certificate;
    hlv_str_t                   crl;

    hlv_str_t                   ciphers;

    hlv_array_t                *passwords = HLV_CONF_UNSET_PTR;
    hlv_array_t                *conf_commands = HLV_CONF_UNSET_PTR;

    /* No unset mark here, in contrast to ocsp_cache_zone. */
    hlv_shm_zone_t             *shm_zone;

    hlv_flag_t                  session_tickets = HLV_CONF_UNSET;
    hlv_array_t                *session_ticket_keys = HLV_CONF_UNSET_PTR;

    hlv_uint_t                  ocsp = HLV_CONF_UNSET_UINT;
    hlv_str_t                   ocsp_responder;
    hlv_shm_zone_t             *ocsp_cache_zone = HLV_CONF_UNSET_PTR;

    hlv_flag_t                  stapling = HLV_CONF_UNSET;
    hlv_flag_t                  stapling_verify = HLV_CONF_UNSET;
    hlv_str_t                   stapling_file;
    hlv_str_t                   stapling_responder;

    u_char                     *file;
    hlv_uint_t                  line;
} hlv_http_ssl_srv_conf_t;


/* the modes of ssl_verify_client */
#define HLV_HTTP_SSL_VERIFY_OFF             0
/* Off is 0, so a plain truth test on verify picks out the other three modes, but only once the
   unset mark, which is not zero either, has been replaced. */
#define HLV_HTTP_SSL_VERIFY_ON              1
#define HLV_HTTP_SSL_VERIFY_OPTIONAL        2
#define HLV_HTTP_SSL_VERIFY_OPTIONAL_NO_CA  3


extern hlv_module_t  hlv_http_ssl_module;
/* the protocol names, also of the backend TLS settings */
extern hlv_conf_bitmask_t  hlv_http_ssl_protocols[];

HLV_C_END

#endif /* HLV_HTTP_SSL_MODULE_H_INCLUDED_ */
