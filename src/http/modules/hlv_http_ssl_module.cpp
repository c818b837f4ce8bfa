/*
 * Gives HTTP servers TLS: it reads the ssl_ directives into a per-server configuration, turns each
 * configuration that needs it into an OpenSSL context, and exposes connection details as request
 * variables. Directive handlers run while the configuration is read; merging then fills unset
 * fields from the http level and, in a fixed sequence, builds the context, loads certificates, and
 * sets up verification and handshake options. The postconfiguration step relies on those merged
 * results: it hands resolvers to the finished contexts and refuses a TLS address that has a server
 * with neither a certificate nor handshake rejection. At run time what works here is the ALPN
 * callback and the two variable handlers, which call a getter stored in the variable table.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


// The getters behind the variables share this signature. hlv_http_ssl_static_variable passes a
// NULL pool and hlv_http_ssl_variable passes the request's pool, so a getter that allocates
// belongs with the second handler only.
typedef hlv_int_t (*hlv_ssl_variable_handler_pt)(hlv_connection_t *c,
    hlv_pool_t *pool, hlv_str_t *s);


// An OpenSSL cipher string, used when neither the server nor the http level sets ssl_ciphers: the
// strong suites, less those without authentication and those using MD5.
#define HLV_DEFAULT_CIPHERS     "HIGH:!aNULL:!MD5"
#define HLV_DEFAULT_ECDH_CURVE  "auto"

// The ALPN wire format, in which a length byte stands before each name: 8 for "http/1.1", so an
// entry takes 9 bytes and the three take 27. The order is the server's preference. A new name
// needs its own exact length byte, or the entries after it are misread.
#define HLV_HTTP_ALPN_PROTOS    "\x08http/1.1\x08http/1.0\x08http/0.9"


static int hlv_http_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out,
    unsigned char *outlen, const unsigned char *in, unsigned int inlen,
    void *arg);

static hlv_int_t hlv_http_ssl_static_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);
static hlv_int_t hlv_http_ssl_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);

static hlv_int_t hlv_http_ssl_add_variables(hlv_conf_t *cf);
static void *hlv_http_ssl_create_srv_conf(hlv_conf_t *cf);
static char *hlv_http_ssl_merge_srv_conf(hlv_conf_t *cf, void *parent,
    void *child);

static hlv_int_t hlv_http_ssl_compile_certificates(hlv_conf_t *cf,
    hlv_http_ssl_srv_conf_t *conf);

static char *hlv_http_ssl_enable(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_ssl_certificate_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_ssl_password_file(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_ssl_session_cache(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_ssl_ocsp_cache(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);

static char *hlv_http_ssl_conf_command_check(hlv_conf_t *cf, void *post,
    void *data);

static hlv_int_t hlv_http_ssl_init(hlv_conf_t *cf);


// Each name maps to a bit, so several arguments of ssl_protocols combine into one mask. The array
// is not static, so its external name can be used outside this source. The null string ends the
// list.
hlv_conf_bitmask_t  hlv_http_ssl_protocols[] = {
    { hlv_string("SSLv2"), HLV_SSL_SSLv2 },
    { hlv_string("SSLv3"), HLV_SSL_SSLv3 },
    { hlv_string("TLSv1"), HLV_SSL_TLSv1 },
    { hlv_string("TLSv1.1"), HLV_SSL_TLSv1_1 },
    { hlv_string("TLSv1.2"), HLV_SSL_TLSv1_2 },
    { hlv_string("TLSv1.3"), HLV_SSL_TLSv1_3 },
    { hlv_null_string, 0 }
};


// hlv_http_ssl_set_verify tests the chosen value as a truth value first, so "off" has to stay
// zero, which is also the merged default.
static hlv_conf_enum_t  hlv_http_ssl_verify[] = {
    { hlv_string("off"), HLV_HTTP_SSL_VERIFY_OFF },
    { hlv_string("on"), HLV_HTTP_SSL_VERIFY_ON },
    { hlv_string("optional"), HLV_HTTP_SSL_VERIFY_OPTIONAL },
    { hlv_string("optional_no_ca"), HLV_HTTP_SSL_VERIFY_OPTIONAL_NO_CA },
    { hlv_null_string, 0 }
};


// Zero turns the checks off; "on" and "leaf" are both true here and the number itself is passed to
// hlv_ssl_ocsp, which gets to tell them apart.
static hlv_conf_enum_t  hlv_http_ssl_ocsp[] = {
    { hlv_string("off"), 0 },
    { hlv_string("on"), 1 },
    { hlv_string("leaf"), 2 },
    { hlv_null_string, 0 }
};


static hlv_conf_deprecated_t  hlv_http_ssl_deprecated = {
    hlv_conf_deprecated, "ssl", "listen ... ssl"
};


static hlv_conf_post_t  hlv_http_ssl_conf_command_post =
    { hlv_http_ssl_conf_command_check };


#define HLV_HTTP_SSL_CONF  (HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF)

// For the generic setters .offset names the field to fill and .post carries the table or hook they
// use. Entries without .offset (ssl_password_file, ssl_session_cache, ssl_ocsp_cache) have
// handlers that pick their fields themselves. ssl_certificate and ssl_certificate_key share one
// handler that tells them apart by .offset, so those two offsets also act as a selector. The
// initializers have to follow the member order of hlv_command_t, as C++ requires of designated
// initializers.
static hlv_command_t  hlv_http_ssl_commands[] = {

    { .name = hlv_string("ssl"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_FLAG,
      .set = hlv_http_ssl_enable,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, enable),
      .post = &hlv_http_ssl_deprecated },

    { .name = hlv_string("ssl_certificate"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_ssl_certificate_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, certificates) },

    { .name = hlv_string("ssl_certificate_key"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_ssl_certificate_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, certificate_keys) },

    { .name = hlv_string("ssl_password_file"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_ssl_password_file,
      .conf = HLV_HTTP_SRV_CONF_OFFSET },

    { .name = hlv_string("ssl_dhparam"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, dhparam) },

    { .name = hlv_string("ssl_ecdh_curve"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, ecdh_curve) },

    { .name = hlv_string("ssl_protocols"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_1MORE,
      .set = hlv_conf_set_bitmask_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, protocols),
      .post = &hlv_http_ssl_protocols },

    { .name = hlv_string("ssl_ciphers"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, ciphers) },

    { .name = hlv_string("ssl_buffer_size"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_size_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, buffer_size) },

    { .name = hlv_string("ssl_verify_client"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_enum_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, verify),
      .post = &hlv_http_ssl_verify },

    { .name = hlv_string("ssl_verify_depth"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, verify_depth) },

    { .name = hlv_string("ssl_client_certificate"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, client_certificate) },

    { .name = hlv_string("ssl_trusted_certificate"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, trusted_certificate) },

    { .name = hlv_string("ssl_prefer_server_ciphers"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, prefer_server_ciphers) },

    { .name = hlv_string("ssl_session_cache"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE12,
      .set = hlv_http_ssl_session_cache,
      .conf = HLV_HTTP_SRV_CONF_OFFSET },

    { .name = hlv_string("ssl_session_tickets"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, session_tickets) },

    { .name = hlv_string("ssl_session_ticket_key"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_array_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, session_ticket_keys) },

    { .name = hlv_string("ssl_session_timeout"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_sec_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, session_timeout) },

    { .name = hlv_string("ssl_crl"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, crl) },

    { .name = hlv_string("ssl_ocsp"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_enum_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, ocsp),
      .post = &hlv_http_ssl_ocsp },

    { .name = hlv_string("ssl_ocsp_responder"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, ocsp_responder) },

    { .name = hlv_string("ssl_ocsp_cache"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_ssl_ocsp_cache,
      .conf = HLV_HTTP_SRV_CONF_OFFSET },

    { .name = hlv_string("ssl_stapling"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, stapling) },

    { .name = hlv_string("ssl_stapling_file"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, stapling_file) },

    { .name = hlv_string("ssl_stapling_responder"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, stapling_responder) },

    { .name = hlv_string("ssl_stapling_verify"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, stapling_verify) },

    { .name = hlv_string("ssl_early_data"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, early_data) },

    { .name = hlv_string("ssl_conf_command"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_TAKE2,
      .set = hlv_conf_set_keyval_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, conf_commands),
      .post = &hlv_http_ssl_conf_command_post },

    { .name = hlv_string("ssl_reject_handshake"),
      .type = HLV_HTTP_SSL_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_SRV_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssl_srv_conf_t, reject_handshake) },

      hlv_null_command
};


// Variables are registered before the configuration is read, so that directives can refer to them;
// hlv_http_ssl_init runs after the servers are merged, because it reads merged fields and the
// contexts made by the merge.
static hlv_http_module_t  hlv_http_ssl_module_ctx = {
    .preconfiguration = hlv_http_ssl_add_variables,
    .postconfiguration = hlv_http_ssl_init,
    .create_srv_conf = hlv_http_ssl_create_srv_conf,
    .merge_srv_conf = hlv_http_ssl_merge_srv_conf,
};


// Besides describing the module, the address of this object serves as the tag of session cache
// zones in hlv_http_ssl_session_cache.
hlv_module_t  hlv_http_ssl_module = {
    .ctx = &hlv_http_ssl_module_ctx,
    .commands = hlv_http_ssl_commands,
    .type = HLV_HTTP_MODULE,
};


// Builds one table entry by position, so the order has to match hlv_http_variable_t. The getter's
// address travels in the integer data field and the handler casts it back to
// hlv_ssl_variable_handler_pt; the compiler therefore cannot check a getter's signature here.
#define hlv_http_ssl_var(name, handler, getter, flags)                        \
    { hlv_string(name), NULL, handler, (uintptr_t) getter,                    \
      HLV_HTTP_VAR_CHANGEABLE|(flags), 0 }

// Only the protocol and the cipher name use the static handler, which measures a terminated
// string; the rest go through the handler that takes a length and may report an empty result as
// not found. Only ssl_early_data adds the HLV_HTTP_VAR_NOCACHEABLE flag.
static hlv_http_variable_t  hlv_http_ssl_vars[] = {

    hlv_http_ssl_var("ssl_protocol", hlv_http_ssl_static_variable,
                     hlv_ssl_get_protocol, 0),
    hlv_http_ssl_var("ssl_cipher", hlv_http_ssl_static_variable,
                     hlv_ssl_get_cipher_name, 0),
    hlv_http_ssl_var("ssl_ciphers", hlv_http_ssl_variable,
                     hlv_ssl_get_ciphers, 0),
    hlv_http_ssl_var("ssl_curve", hlv_http_ssl_variable,
                     hlv_ssl_get_curve, 0),
    hlv_http_ssl_var("ssl_curves", hlv_http_ssl_variable,
                     hlv_ssl_get_curves, 0),
    hlv_http_ssl_var("ssl_session_id", hlv_http_ssl_variable,
                     hlv_ssl_get_session_id, 0),
    hlv_http_ssl_var("ssl_session_reused", hlv_http_ssl_variable,
                     hlv_ssl_get_session_reused, 0),
    hlv_http_ssl_var("ssl_early_data", hlv_http_ssl_variable,
                     hlv_ssl_get_early_data, HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_ssl_var("ssl_server_name", hlv_http_ssl_variable,
                     hlv_ssl_get_server_name, 0),
    hlv_http_ssl_var("ssl_alpn_protocol", hlv_http_ssl_variable,
                     hlv_ssl_get_alpn_protocol, 0),
    hlv_http_ssl_var("ssl_client_cert", hlv_http_ssl_variable,
                     hlv_ssl_get_certificate, 0),
    hlv_http_ssl_var("ssl_client_raw_cert", hlv_http_ssl_variable,
                     hlv_ssl_get_raw_certificate, 0),
    hlv_http_ssl_var("ssl_client_escaped_cert", hlv_http_ssl_variable,
                     hlv_ssl_get_escaped_certificate, 0),
    hlv_http_ssl_var("ssl_client_s_dn", hlv_http_ssl_variable,
                     hlv_ssl_get_subject_dn, 0),
    hlv_http_ssl_var("ssl_client_i_dn", hlv_http_ssl_variable,
                     hlv_ssl_get_issuer_dn, 0),
    hlv_http_ssl_var("ssl_client_s_dn_legacy", hlv_http_ssl_variable,
                     hlv_ssl_get_subject_dn_legacy, 0),
    hlv_http_ssl_var("ssl_client_i_dn_legacy", hlv_http_ssl_variable,
                     hlv_ssl_get_issuer_dn_legacy, 0),
    hlv_http_ssl_var("ssl_client_serial", hlv_http_ssl_variable,
                     hlv_ssl_get_serial_number, 0),
    hlv_http_ssl_var("ssl_client_fingerprint", hlv_http_ssl_variable,
                     hlv_ssl_get_fingerprint, 0),
    hlv_http_ssl_var("ssl_client_verify", hlv_http_ssl_variable,
                     hlv_ssl_get_client_verify, 0),
    hlv_http_ssl_var("ssl_client_v_start", hlv_http_ssl_variable,
                     hlv_ssl_get_client_v_start, 0),
    hlv_http_ssl_var("ssl_client_v_end", hlv_http_ssl_variable,
                     hlv_ssl_get_client_v_end, 0),
    hlv_http_ssl_var("ssl_client_v_remain", hlv_http_ssl_variable,
                     hlv_ssl_get_client_v_remain, 0),

      hlv_http_null_variable
};


// The session id context given to OpenSSL with the session cache. OpenSSL resumes a session only
// where this context matches the one it was made under, so changing the text makes previously
// stored sessions unusable.
static hlv_str_t  hlv_http_ssl_sess_id_ctx = hlv_string("HTTP");


// Called by OpenSSL during the handshake when the client sends an ALPN list. It picks the first
// protocol of the server's list that the client also offers; a client that sends no ALPN extension
// never gets here and is not refused by it.
static int
hlv_http_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out,
    unsigned char *outlen, const unsigned char *in, unsigned int inlen,
    void *arg)
{
    size_t                 srvlen;
    const u_char          *srv;
    hlv_connection_t      *c;
    hlv_http_connection_t *hc;

    (void) arg;

    // The address configuration is reached through the connection, because one context may serve
    // several addresses and HTTP/2 is a setting of the address. At this point c->data must still
    // hold the hlv_http_connection_t and not a request.
    c = hlv_ssl_get_connection(ssl_conn);
    hc = (hlv_http_connection_t *) c->data;

    /* "h2" goes first where the address speaks HTTP/2 */

    if (hc->addr_conf->http2) {
        srv = (u_char *) "\x02h2" HLV_HTTP_ALPN_PROTOS;
        // sizeof counts the terminating NUL, which is not part of the list, hence the minus one: 3
        // bytes for "h2" with its length and 27 for the rest give 30. The literals are joined at
        // compile time, so both lines must spell the same text.
        srvlen = sizeof("\x02h2" HLV_HTTP_ALPN_PROTOS) - 1;

    } else {
        srv = (u_char *) HLV_HTTP_ALPN_PROTOS;
        srvlen = sizeof(HLV_HTTP_ALPN_PROTOS) - 1;
    }

    // The server's list goes first, which makes the server's order decide: a client offering
    // "http/1.1, h2" to an HTTP/2 address gets "h2". On success out points into one of the two
    // lists and not to a copy; the server's list is a string literal and so outlives the call.
    if (SSL_select_next_proto((unsigned char **) out, outlen, srv, srvlen,
                              in, inlen)
        != OPENSSL_NPN_NEGOTIATED)
    {
        // Without a common protocol the handshake ends with an alert. OpenSSL also fills out in
        // that case, with a fallback the two sides did not agree on, so the return value has to be
        // tested and not the pointer.
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    return SSL_TLSEXT_ERR_OK;
}


static hlv_int_t
hlv_http_ssl_static_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_ssl_variable_handler_pt  handler = (hlv_ssl_variable_handler_pt) data;
    hlv_str_t                    s;

    // On a plain connection the variable is merely absent; HLV_OK keeps the request going, where
    // HLV_ERROR would report a failure.
    if (r->connection->ssl == NULL) {
        v->not_found = 1;
        return HLV_OK;
    }

    (void) handler(r->connection, NULL, &s);

    v->data = s.data;
    v->len = hlv_strlen(s.data);

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return HLV_OK;
}


// For getters that build their value, with the request's pool to allocate from. Three outcomes are
// kept apart: a getter failure is an error, an empty value is "not found", and anything else is a
// valid value.
static hlv_int_t
hlv_http_ssl_variable(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    hlv_ssl_variable_handler_pt  handler = (hlv_ssl_variable_handler_pt) data;
    hlv_str_t                    s;

    if (r->connection->ssl == NULL) {
        v->not_found = 1;
        return HLV_OK;
    }

    // Cleared first so that a getter which succeeds without setting anything counts as an empty
    // value in the length test below.
    s.len = 0;
    s.data = NULL;

    if (handler(r->connection, r->pool, &s) != HLV_OK) {
        return HLV_ERROR;
    }

    if (s.len == 0) {
        v->not_found = 1;
        return HLV_OK;
    }

    // Only the pointer is taken, so the bytes must stay in place as long as the variable is used;
    // memory from r->pool does.
    v->len = s.len;
    v->data = s.data;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return HLV_OK;
}


static hlv_int_t
hlv_http_ssl_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_ssl_vars);
}


// The setters and the merge compare fields with HLV_CONF_UNSET and HLV_CONF_UNSET_PTR, so the new
// object must start with those marks where they are tested. With a zero in passwords, for example,
// the first ssl_password_file would already be called a duplicate. shm_zone differs: its unset
// mark is NULL.
static void *
hlv_http_ssl_create_srv_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_ssl_srv_conf_t>(cf->pool);
}


/* whether a context is needed, with the checks of the certificate pairs */

static hlv_int_t
hlv_http_ssl_check_pairs(hlv_conf_t *cf, hlv_http_ssl_srv_conf_t *conf)
{
    // Three results steer the merge: HLV_OK means build a context, HLV_DECLINED means the server
    // needs none, HLV_ERROR stops the configuration. With the "ssl" directive on, a certificate is
    // mandatory unless handshakes are rejected, and messages point to the saved place of that
    // directive, since the parser has moved past it by now.
    if (conf->enable) {

        if (conf->certificates) {
            if (conf->certificate_keys == NULL) {
                hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                              "no \"ssl_certificate_key\" is defined for "
                              "the \"ssl\" directive in %s:%ui",
                              (const char *) conf->file, conf->line);
                return HLV_ERROR;
            }

            // Certificates and keys pair up by position. With three certificates and two keys the
            // third is left alone, and the message names the last certificate. Surplus keys pass
            // this test and are not looked at by the loops over certificates.
            if (conf->certificate_keys->nelts < conf->certificates->nelts) {
                hlv_str_t  *last =
                    hlv_array_elts<hlv_str_t>(conf->certificates)
                                   + conf->certificates->nelts - 1;

                hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                              "no \"ssl_certificate_key\" is defined "
                              "for certificate \"%V\" and "
                              "the \"ssl\" directive in %s:%ui",
                              last, (const char *) conf->file,
                              conf->line);
                return HLV_ERROR;
            }

        } else if (!conf->reject_handshake) {
            hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                          "no \"ssl_certificate\" is defined for "
                          "the \"ssl\" directive in %s:%ui",
                          (const char *) conf->file, conf->line);
            return HLV_ERROR;
        }

        return HLV_OK;
    }

    // A server reached through "listen ... ssl" has enable at 0 and comes here. Having
    // certificates is reason enough for a context, and the same pairing rule holds; later code
    // indexes the keys by certificate number and depends on it.
    if (conf->certificates) {

        if (conf->certificate_keys == NULL
            || conf->certificate_keys->nelts < conf->certificates->nelts)
        {
            hlv_str_t  *last = hlv_array_elts<hlv_str_t>(conf->certificates)
                               + conf->certificates->nelts - 1;

            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "no \"ssl_certificate_key\" is defined "
                               "for certificate \"%V\"", last);
            return HLV_ERROR;
        }

        return HLV_OK;
    }

    /* nothing to make a context of */

    return conf->reject_handshake ? HLV_OK : HLV_DECLINED;
}


/* the settings a server takes from the http level */
static void
hlv_http_ssl_merge_values(hlv_http_ssl_srv_conf_t *prev,
    hlv_http_ssl_srv_conf_t *conf)
{
    // Not done with the merge macro, because file and line must come from the same level as the
    // flag. Otherwise an inherited "ssl on" would be reported at a place that was never recorded.
    if (conf->enable == HLV_CONF_UNSET) {
        if (prev->enable == HLV_CONF_UNSET) {
            conf->enable = 0;

        } else {
            conf->enable = prev->enable;
            conf->file = prev->file;
            conf->line = prev->line;
        }
    }

    // In seconds, so sessions last five minutes unless configured otherwise.
    hlv_conf_merge_value(conf->session_timeout, prev->session_timeout, 300);

    hlv_conf_merge_value(conf->prefer_server_ciphers,
                         prev->prefer_server_ciphers, 0);
    hlv_conf_merge_value(conf->early_data, prev->early_data, 0);
    hlv_conf_merge_value(conf->reject_handshake, prev->reject_handshake, 0);

    // The default mask has no TLSv1.3 bit; that version has to be named in ssl_protocols.
    hlv_conf_merge_bitmask_value(conf->protocols, prev->protocols,
                                 (HLV_SSL_TLSv1|HLV_SSL_TLSv1_1
                                  |HLV_SSL_TLSv1_2));

    hlv_conf_merge_size_value(conf->buffer_size, prev->buffer_size,
                              HLV_SSL_BUFSIZE);

    hlv_conf_merge_uint_value(conf->verify, prev->verify, 0);
    hlv_conf_merge_uint_value(conf->verify_depth, prev->verify_depth, 1);

    // Each list is inherited whole, never joined with the parent's. Certificates and keys are
    // inherited separately, so a server with its own ssl_certificate but no key of its own is
    // paired with the http level's keys. The line lists are filled along with their name lists and
    // so are inherited together with them, which keeps entry i of both about the same name.
    hlv_conf_merge_ptr_value(conf->certificates, prev->certificates, NULL);
    hlv_conf_merge_ptr_value(conf->certificate_keys, prev->certificate_keys,
                             NULL);
    hlv_conf_merge_ptr_value(conf->certificate_lines, prev->certificate_lines,
                             NULL);
    hlv_conf_merge_ptr_value(conf->certificate_key_lines,
                             prev->certificate_key_lines, NULL);

    hlv_conf_merge_ptr_value(conf->passwords, prev->passwords, NULL);

    hlv_conf_merge_str_value(conf->dhparam, prev->dhparam, "");

    hlv_conf_merge_str_value(conf->client_certificate,
                             prev->client_certificate, "");
    hlv_conf_merge_str_value(conf->trusted_certificate,
                             prev->trusted_certificate, "");
    hlv_conf_merge_str_value(conf->crl, prev->crl, "");

    hlv_conf_merge_str_value(conf->ecdh_curve, prev->ecdh_curve,
                             HLV_DEFAULT_ECDH_CURVE);

    hlv_conf_merge_str_value(conf->ciphers, prev->ciphers,
                             HLV_DEFAULT_CIPHERS);

    hlv_conf_merge_ptr_value(conf->conf_commands, prev->conf_commands, NULL);

    hlv_conf_merge_uint_value(conf->ocsp, prev->ocsp, 0);
    hlv_conf_merge_str_value(conf->ocsp_responder, prev->ocsp_responder, "");
    hlv_conf_merge_ptr_value(conf->ocsp_cache_zone, prev->ocsp_cache_zone,
                             NULL);

    hlv_conf_merge_value(conf->stapling, prev->stapling, 0);
    hlv_conf_merge_value(conf->stapling_verify, prev->stapling_verify, 0);
    hlv_conf_merge_str_value(conf->stapling_file, prev->stapling_file, "");
    hlv_conf_merge_str_value(conf->stapling_responder,
                             prev->stapling_responder, "");

    // The default is HLV_SSL_SCACHE_NONE and not HLV_SSL_SCACHE_OFF; the two are separate settings
    // of ssl_session_cache.
    hlv_conf_merge_value(conf->builtin_session_cache,
                         prev->builtin_session_cache, HLV_SSL_SCACHE_NONE);

    // NULL means no zone was named at this level. The zone is inherited apart from the builtin
    // setting, so a server that writes only "none" or "off" still takes over the parent's zone
    // pointer while keeping its own mode.
    if (conf->shm_zone == NULL) {
        conf->shm_zone = prev->shm_zone;
    }

    hlv_conf_merge_value(conf->session_tickets, prev->session_tickets, 1);
    hlv_conf_merge_ptr_value(conf->session_ticket_keys,
                             prev->session_ticket_keys, NULL);
}


/* the context with its cleanup, SNI and ALPN callbacks, and ciphers */
static hlv_int_t
hlv_http_ssl_create_ctx(hlv_conf_t *cf, hlv_http_ssl_srv_conf_t *conf)
{
    hlv_pool_cleanup_t  *cln;

    // Everything after this step works on conf->ssl.ctx, so it comes first. The configuration
    // itself is passed along as the context's data.
    if (hlv_ssl_create(&conf->ssl, conf->protocols, conf) != HLV_OK) {
        return HLV_ERROR;
    }

    // From here on the configuration pool owns the context: later failures just return an error
    // and the handler frees it with the pool. Until the handler is registered nobody owns it,
    // hence the explicit cleanup when registering fails.
    cln = hlv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        hlv_ssl_cleanup_ctx(&conf->ssl);
        return HLV_ERROR;
    }

    cln->handler = hlv_ssl_cleanup_ctx;
    cln->data = &conf->ssl;

    // A zero result means the OpenSSL library in use at run time lacks the extension. That only
    // costs the choice of server by name, so it is a warning and the context is still used.
    if (SSL_CTX_set_tlsext_servername_callback(conf->ssl.ctx,
                                               hlv_http_ssl_servername)
        == 0)
    {
        hlv_log_error(HLV_LOG_WARN, cf->log, 0,
            "halvo was built with SNI support, however, now it is linked "
            "dynamically to an OpenSSL library which has no tlsext support, "
            "therefore SNI is not available");
    }

    SSL_CTX_set_alpn_select_cb(conf->ssl.ctx, hlv_http_ssl_alpn_select, NULL);

    if (hlv_ssl_ciphers(cf, &conf->ssl, &conf->ciphers,
                        conf->prefer_server_ciphers)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* certificates with variables load per connection, the others now */
static hlv_int_t
hlv_http_ssl_set_certificates(hlv_conf_t *cf, hlv_http_ssl_srv_conf_t *conf)
{
    // Has to run before the test below, since certificate_values is set there and its presence is
    // what selects loading per connection.
    if (hlv_http_ssl_compile_certificates(cf, conf) != HLV_OK) {
        return HLV_ERROR;
    }

    if (conf->certificate_values) {

        /* certificates are loaded per connection */

        conf->passwords = hlv_ssl_preserve_passwords(cf, conf->passwords);
        if (conf->passwords == NULL) {
            return HLV_ERROR;
        }

        // OpenSSL calls this during a handshake, before it needs the certificate, and passes conf
        // back as the argument. The names can then be evaluated from that connection, for example
        // from $ssl_server_name.
        SSL_CTX_set_cert_cb(conf->ssl.ctx, hlv_http_ssl_certificate, conf);

    } else if (conf->certificates) {

        // Names without variables are loaded at once, so a bad file stops the configuration and
        // not a later connection. The line lists let a message point to the directive. A server
        // that only rejects handshakes has no certificates and takes neither branch.
        if (hlv_ssl_certificates(cf, &conf->ssl, conf->certificates,
                                 conf->certificate_keys, conf->passwords,
                                 conf->certificate_lines,
                                 conf->certificate_key_lines)
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    conf->ssl.buffer_size = conf->buffer_size;

    return HLV_OK;
}


/* what a client's certificate is checked against */
static hlv_int_t
hlv_http_ssl_set_verify(hlv_conf_t *cf, hlv_http_ssl_srv_conf_t *conf)
{
    // Any mode other than off needs CA certificates to check against, except optional_no_ca, which
    // accepts a client certificate without a known CA and may therefore go without the file.
    if (conf->verify) {

        if (conf->client_certificate.len == 0
            && conf->verify != HLV_HTTP_SSL_VERIFY_OPTIONAL_NO_CA)
        {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "no ssl_client_certificate for "
                               "ssl_verify_client");
            return HLV_ERROR;
        }

        if (hlv_ssl_client_certificate(cf, &conf->ssl,
                                       &conf->client_certificate,
                                       conf->verify_depth)
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    // Called whatever the verify mode is, as is the CRL below: ssl_trusted_certificate is not tied
    // to ssl_verify_client.
    if (hlv_ssl_trusted_certificate(cf, &conf->ssl,
                                    &conf->trusted_certificate,
                                    conf->verify_depth)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (hlv_ssl_crl(cf, &conf->ssl, &conf->crl) != HLV_OK) {
        return HLV_ERROR;
    }

    // OCSP needs the issuer of the client's certificate to be known, while optional_no_ca lets a
    // chain through that leads to no known CA, so the pair is refused when the configuration is
    // read.
    if (conf->ocsp && conf->verify == HLV_HTTP_SSL_VERIFY_OPTIONAL_NO_CA) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"ssl_ocsp\" is incompatible with "
                           "\"ssl_verify_client optional_no_ca\"");
        return HLV_ERROR;
    }

    if (conf->ocsp
        && hlv_ssl_ocsp(cf, &conf->ssl, &conf->ocsp_responder, conf->ocsp,
                        conf->ocsp_cache_zone)
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* key exchange, sessions and tickets, stapling, early data, commands */
static hlv_int_t
hlv_http_ssl_set_handshake(hlv_conf_t *cf, hlv_http_ssl_srv_conf_t *conf)
{
    if (hlv_ssl_dhparam(cf, &conf->ssl, &conf->dhparam) != HLV_OK) {
        return HLV_ERROR;
    }

    if (hlv_ssl_ecdh_curve(cf, &conf->ssl, &conf->ecdh_curve) != HLV_OK) {
        return HLV_ERROR;
    }

    // Passes both cache kinds at once: builtin_session_cache holds a mode or a size, and shm_zone
    // may be NULL when no "shared:" was given. The certificates go along with the id context so
    // that both are at hand when the session id context is made.
    if (hlv_ssl_session_cache(&conf->ssl, &hlv_http_ssl_sess_id_ctx,
                              conf->certificates, conf->builtin_session_cache,
                              conf->shm_zone, conf->session_timeout)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // OpenSSL issues tickets by default, so only the "off" setting needs an action.
    if (!conf->session_tickets) {
        SSL_CTX_set_options(conf->ssl.ctx, SSL_OP_NO_TICKET);
    }

    if (hlv_ssl_session_ticket_keys(cf, &conf->ssl, conf->session_ticket_keys)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (conf->stapling
        && hlv_ssl_stapling(cf, &conf->ssl, &conf->stapling_file,
                            &conf->stapling_responder, conf->stapling_verify)
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (hlv_ssl_early_data(cf, &conf->ssl, conf->early_data) != HLV_OK) {
        return HLV_ERROR;
    }

    // Last of all the steps, so a command given through ssl_conf_command acts on a context that
    // already carries the settings of the dedicated directives.
    if (hlv_ssl_conf_commands(cf, &conf->ssl, conf->conf_commands) != HLV_OK) {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Called with the http level as parent and a server as child. Values are merged first, since the
// checks and each later step read only the child and expect no unset marks in it.
static char *
hlv_http_ssl_merge_srv_conf(hlv_conf_t *cf, void *parent, void *child)
{
    hlv_http_ssl_srv_conf_t  *prev = (hlv_http_ssl_srv_conf_t *) parent;
    hlv_http_ssl_srv_conf_t  *conf = (hlv_http_ssl_srv_conf_t *) child;
    hlv_int_t                 rc;

    hlv_http_ssl_merge_values(prev, conf);

    // Set before conf->ssl is handed to any hlv_ssl_ call.
    conf->ssl.log = cf->log;

    rc = hlv_http_ssl_check_pairs(cf, conf);

    // Not a failure: the server has no TLS settings that call for a context. Its ssl.ctx stays
    // NULL, which hlv_http_ssl_resolvers uses to pass over it.
    if (rc == HLV_DECLINED) {
        return HLV_CONF_OK;
    }

    if (rc != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // The order matters, and || stops at the first failure. The context must exist before anything
    // is set on it; what has been made by then is left to the pool's cleanup.
    if (hlv_http_ssl_create_ctx(cf, conf) != HLV_OK
        || hlv_http_ssl_set_certificates(cf, conf) != HLV_OK
        || hlv_http_ssl_set_verify(cf, conf) != HLV_OK
        || hlv_http_ssl_set_handshake(cf, conf) != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


/* names with variables are compiled, every pair of them, in order */

static hlv_int_t
hlv_http_ssl_compile_certificates(hlv_conf_t *cf,
    hlv_http_ssl_srv_conf_t *conf)
{
    // Returns HLV_OK with certificate_values unset when no name has a variable; the caller takes
    // that as "load now". A filled certificate_values means that all names, even constant ones,
    // are evaluated per connection.
    hlv_str_t                         *cert, *key;
    hlv_uint_t                         i, nvars;
    hlv_http_complex_value_t          *cv;
    hlv_http_compile_complex_value_t   ccv;

    if (conf->certificates == NULL) {
        return HLV_OK;
    }

    cert = hlv_array_elts<hlv_str_t>(conf->certificates);
    // hlv_http_ssl_check_pairs has already made sure that there are at least as many keys as
    // certificates, so key[i] is valid for each i below.
    key = hlv_array_elts<hlv_str_t>(conf->certificate_keys);

    // A flag and not a count. One variable anywhere is enough: with "a.pem" and
    // "$ssl_server_name.pem" the second turn sets it, and then both names are compiled, so the two
    // kinds of loading never mix within one server.
    nvars = 0;

    for (i = 0; i < conf->certificates->nelts; i++) {

        if (hlv_http_script_variables_count(&cert[i])) {
            nvars = 1;
            break;
        }

        if (hlv_http_script_variables_count(&key[i])) {
            nvars = 1;
            break;
        }
    }

    if (nvars == 0) {
        return HLV_OK;
    }

    conf->certificate_values = hlv_array_create(cf->pool,
                                      conf->certificates->nelts,
                                      sizeof(hlv_http_complex_value_t));
    conf->certificate_key_values = hlv_array_create(cf->pool,
                                      conf->certificates->nelts,
                                      sizeof(hlv_http_complex_value_t));

    if (conf->certificate_values == NULL
        || conf->certificate_key_values == NULL)
    {
        return HLV_ERROR;
    }

    for (i = 0; i < conf->certificates->nelts; i++) {

        // k is 0 for the certificate and 1 for its key. Both are pushed in the same turn of i, so
        // entry i of one array belongs to entry i of the other.
        for (int k = 0; k < 2; k++) {
            hlv_array_t  *values = k ? conf->certificate_key_values
                                     : conf->certificate_values;

            cv = (hlv_http_complex_value_t *) hlv_array_push(values);
            if (cv == NULL) {
                return HLV_ERROR;
            }

            // Clears what the previous name left in the structure; only the four fields below are
            // set, and the rest must be zero.
            ccv = {};

            ccv.cf = cf;
            ccv.value = k ? &key[i] : &cert[i];
            ccv.complex_value = cv;
            ccv.zero = 1;

            if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
                return HLV_ERROR;
            }
        }
    }

    return HLV_OK;
}


// Sets the flag, then remembers where the directive stood for the messages of
// hlv_http_ssl_check_pairs, which runs after parsing has moved on.
static char *
hlv_http_ssl_enable(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_http_ssl_srv_conf_t  *sscf = (hlv_http_ssl_srv_conf_t *) conf;
    char                     *rv;

    rv = hlv_conf_set_flag_slot(cf, cmd, conf);

    // The setter's own text or error is handed on unchanged, and the place is recorded only for a
    // flag that was accepted.
    if (rv != HLV_CONF_OK) {
        return rv;
    }

    sscf->file = cf->conf_file->file.name.data;
    sscf->line = cf->conf_file->line;

    return HLV_CONF_OK;
}


/* a certificate or key name, and where it stood for a message when it
 * cannot be loaded after the configuration is read */
static char *
hlv_http_ssl_certificate_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    char                     *rv;
    hlv_array_t             **lines;
    hlv_conf_line_t          *at;
    hlv_http_ssl_srv_conf_t  *sscf = static_cast<hlv_http_ssl_srv_conf_t *>(conf);

    // Adds the name to the array at cmd->offset, so the directive may be repeated, once for each
    // certificate or key.
    rv = hlv_conf_set_str_array_slot(cf, cmd, conf);
    if (rv != HLV_CONF_OK) {
        return rv;
    }

    // The one handler serves two directives, and the offset from the command table tells which.
    // Any offset other than that of certificates is taken for the keys, so a third directive
    // cannot use this handler as it is.
    lines = (cmd->offset == offsetof(hlv_http_ssl_srv_conf_t, certificates))
            ? &sscf->certificate_lines : &sscf->certificate_key_lines;

    // The array is made at the first use on this level. Each accepted name is followed by exactly
    // one push, so entry i here gives the place of name i in the matching name array.
    if (*lines == HLV_CONF_UNSET_PTR) {
        *lines = hlv_array_create(cf->pool, 1, sizeof(hlv_conf_line_t));
        if (*lines == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    at = hlv_array_push_type<hlv_conf_line_t>(*lines);
    if (at == NULL) {
        return HLV_CONF_ERROR;
    }

    *at = hlv_conf_line_here(cf);

    return HLV_CONF_OK;
}


static char *
hlv_http_ssl_password_file(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_http_ssl_srv_conf_t  *sscf = (hlv_http_ssl_srv_conf_t *) conf;
    hlv_str_t                *value;

    (void) cmd;

    // The unset mark and not NULL shows that no file was read yet on this level. The returned text
    // is the reason the configuration parser reports.
    if (sscf->passwords != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // value[0] is the directive's own name, so the file is value[1].
    sscf->passwords = hlv_ssl_read_password_file(cf, &value[1]);

    if (sscf->passwords == NULL) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


/*
 * "shared:NAME:SIZE": the name up to the next colon, not empty, and a
 * size of at least eight pages; HLV_DECLINED when the text is not of
 * that form at all
 */

static hlv_int_t
hlv_http_ssl_shared_zone(hlv_conf_t *cf, hlv_str_t *value, hlv_str_t *name,
    ssize_t *size, const char *what)
{
    u_char     *p;
    hlv_str_t   s;

    // The length is tested first, so the prefix comparison is not made on shorter text. "shared:"
    // alone has 7 characters, is not longer than the prefix and is declined.
    if (value->len <= sizeof("shared:") - 1
        || hlv_strncmp(value->data, "shared:", sizeof("shared:") - 1) != 0)
    {
        return HLV_DECLINED;
    }

    name->data = value->data + sizeof("shared:") - 1;

    // For "shared:SSL:10m" the name begins at offset 7 and the colon is found at offset 10, so the
    // name has 3 characters and the size text is "10m". "shared:SSL" has no second colon and is
    // declined, as is "shared::10m" with its empty name. The name points into the directive's
    // argument and is not terminated, so it must be used by length.
    p = (u_char *) hlv_strlchr(name->data, value->data + value->len, ':');

    if (p == NULL) {
        return HLV_DECLINED;
    }

    name->len = p - name->data;

    if (name->len == 0) {
        return HLV_DECLINED;
    }

    s.data = p + 1;
    s.len = value->data + value->len - s.data;

    *size = hlv_parse_size(&s);

    if (*size == HLV_ERROR) {
        return HLV_DECLINED;
    }

    // With 4096-byte pages the least size is 32768 bytes. The cast keeps the comparison signed, as
    // size is. This case logs its own message and returns HLV_ERROR, so the callers do not add an
    // "invalid" message to it.
    if (*size < (ssize_t) (8 * hlv_pagesize)) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "%s \"%V\" is too small",
                           what, value);
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Takes one or two arguments in either order, such as "builtin:1000 shared:SSL:10m". Each argument
// updates its own field, and when two set the same field the later one wins. i is declared outside
// the loop because the message at the end names the argument it stopped at.
static char *
hlv_http_ssl_session_cache(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_http_ssl_srv_conf_t  *sscf = (hlv_http_ssl_srv_conf_t *) conf;
    ssize_t                   n;
    hlv_int_t                 rc;
    hlv_str_t                *value, name;
    hlv_uint_t                i;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 1; i < cf->args->nelts; i++) {

        if (hlv_strcmp(value[i].data, "off") == 0) {
            sscf->builtin_session_cache = HLV_SSL_SCACHE_OFF;
            continue;
        }

        if (hlv_strcmp(value[i].data, "none") == 0) {
            sscf->builtin_session_cache = HLV_SSL_SCACHE_NONE;
            continue;
        }

        if (hlv_strcmp(value[i].data, "builtin") == 0) {
            sscf->builtin_session_cache = HLV_SSL_SCACHE_BUILTIN;
            continue;
        }

        // For "builtin:1000" the prefix is 8 characters and the remaining 4 are read as 1000.
        // "builtin:" with nothing after it fails the length test, falls through to the shared
        // form, is declined there and ends as invalid.
        if (value[i].len > sizeof("builtin:") - 1
            && hlv_strncmp(value[i].data, "builtin:", sizeof("builtin:") - 1)
               == 0)
        {
            n = hlv_atoi(value[i].data + sizeof("builtin:") - 1,
                         value[i].len - (sizeof("builtin:") - 1));

            if (n == HLV_ERROR) {
                goto invalid;
            }

            // The size shares its field with the HLV_SSL_SCACHE_ modes, so hlv_ssl_session_cache
            // receives either through one argument.
            sscf->builtin_session_cache = n;

            continue;
        }

        rc = hlv_http_ssl_shared_zone(cf, &value[i], &name, &n,
                                      "session cache");

        if (rc == HLV_ERROR) {
            return HLV_CONF_ERROR;
        }

        if (rc == HLV_DECLINED) {
            goto invalid;
        }

        sscf->shm_zone = hlv_shared_memory_add(cf, &name, n,
                                               &hlv_http_ssl_module);
        if (sscf->shm_zone == NULL) {
            return HLV_CONF_ERROR;
        }

        // Adding the zone only registers it; the init function is left on it to set up the cache
        // once the memory exists.
        sscf->shm_zone->init = hlv_ssl_session_cache_init;
    }

    // Done after the loop, because "builtin" may follow "shared:" in the list. "shared:SSL:10m"
    // alone gives the shared-only mode, while "builtin shared:SSL:10m" keeps the builtin mode
    // beside the zone.
    if (sscf->shm_zone && sscf->builtin_session_cache == HLV_CONF_UNSET) {
        sscf->builtin_session_cache = HLV_SSL_SCACHE_SHARED_ONLY;
    }

    return HLV_CONF_OK;

invalid:

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid session cache \"%V\"",
                       &value[i]);

    return HLV_CONF_ERROR;
}


static char *
hlv_http_ssl_ocsp_cache(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_http_ssl_srv_conf_t  *sscf = (hlv_http_ssl_srv_conf_t *) conf;
    ssize_t                   n;
    hlv_int_t                 rc;
    hlv_str_t                *value, name;

    (void) cmd;

    if (sscf->ocsp_cache_zone != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // NULL is a decision and differs from the unset mark: a later ssl_ocsp_cache on this level is
    // a duplicate, and the merge does not bring in the parent's zone.
    if (hlv_strcmp(value[1].data, "off") == 0) {
        sscf->ocsp_cache_zone = NULL;
        return HLV_CONF_OK;
    }

    rc = hlv_http_ssl_shared_zone(cf, &value[1], &name, &n, "OCSP cache");

    if (rc == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    // hlv_http_ssl_shared_zone logs nothing when it declines, so the message is written here; for
    // a size that is too small it has logged already.
    if (rc == HLV_DECLINED) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid OCSP cache \"%V\"",
                           &value[1]);
        return HLV_CONF_ERROR;
    }

    /* the context as the tag: a session cache's name cannot be reused */

    sscf->ocsp_cache_zone = hlv_shared_memory_add(cf, &name, n,
                                                  &hlv_http_ssl_module_ctx);
    if (sscf->ocsp_cache_zone == NULL) {
        return HLV_CONF_ERROR;
    }

    sscf->ocsp_cache_zone->init = hlv_ssl_ocsp_cache_init;

    return HLV_CONF_OK;
}


// The post hook of ssl_conf_command. It accepts each pair as it stands; the pairs are applied to
// the context later, in hlv_http_ssl_set_handshake.
static char *
hlv_http_ssl_conf_command_check(hlv_conf_t *cf, void *post, void *data)
{
    (void) cf;
    (void) post;
    (void) data;

    return HLV_CONF_OK;
}


/* every server on a TLS address must be able to answer a handshake */

/* the resolvers of the servers' own levels reach stapling and OCSP checks */

static hlv_int_t
hlv_http_ssl_resolvers(hlv_conf_t *cf, hlv_http_core_main_conf_t *cmcf)
{
    hlv_uint_t                  s;
    hlv_http_ssl_srv_conf_t    *sscf;
    hlv_http_core_loc_conf_t   *clcf;
    hlv_http_core_srv_conf_t  **cscfp;

    // Goes over all servers and not over listening addresses, since a context exists per server.
    cscfp = (hlv_http_core_srv_conf_t **) cmcf->servers.elts;

    for (s = 0; s < cmcf->servers.nelts; s++) {

        sscf = hlv_http_conf_ctx_srv_conf<hlv_http_ssl_srv_conf_t>(
                   cscfp[s]->ctx, hlv_http_ssl_module);

        // The merge made no context for this server, so there is nothing to give a resolver to.
        if (sscf->ssl.ctx == NULL) {
            continue;
        }

        // The server's own context holds its server-level location settings, so the resolver used
        // is the one in force for the server and not one set inside a location block.
        clcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
                   cscfp[s]->ctx, hlv_http_core_module);

        if (sscf->stapling
            && hlv_ssl_stapling_resolver(cf, &sscf->ssl, clcf->resolver,
                                         clcf->resolver_timeout)
               != HLV_OK)
        {
            return HLV_ERROR;
        }

        if (sscf->ocsp
            && hlv_ssl_ocsp_resolver(cf, &sscf->ssl, clcf->resolver,
                                     clcf->resolver_timeout)
               != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_ssl_init(hlv_conf_t *cf)
{
    hlv_uint_t                  a, p, s;
    hlv_http_conf_addr_t       *addr;
    hlv_http_conf_port_t       *port;
    hlv_http_ssl_srv_conf_t    *sscf;
    hlv_http_core_srv_conf_t  **cscfp, *cscf;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_conf_get_module_main_conf<hlv_http_core_main_conf_t>(
               cf, hlv_http_core_module);

    // Comes before the test for ports, because contexts belong to servers and need their resolvers
    // whether or not there is a list of ports.
    if (hlv_http_ssl_resolvers(cf, cmcf) != HLV_OK) {
        return HLV_ERROR;
    }

    if (cmcf->ports == NULL) {
        return HLV_OK;
    }

    port = hlv_array_elts<hlv_http_conf_port_t>(cmcf->ports);

    for (p = 0; p < cmcf->ports->nelts; p++) {

        addr = (hlv_http_conf_addr_t *) port[p].addrs.elts;

        for (a = 0; a < port[p].addrs.nelts; a++) {

            // Only addresses with "ssl" on their listen directive count; a server without
            // certificates may share a port number on a plain address.
            if (!addr[a].opt.ssl) {
                continue;
            }

            cscf = addr[a].default_server;
            cscfp = (hlv_http_core_srv_conf_t **) addr[a].servers.elts;

            // One turn more than there are entries: turn 0 takes the default server, turn s takes
            // servers[s - 1]. With two entries the turns are the default, servers[0] and
            // servers[1]. The default is thus checked even when the array is empty, and one that
            // is also in the array is merely checked twice.
            for (s = 0; s <= addr[a].servers.nelts; s++) {

                if (s > 0) {
                    cscf = cscfp[s - 1];
                }

                sscf = hlv_http_conf_ctx_srv_conf<hlv_http_ssl_srv_conf_t>(
                           cscf->ctx, hlv_http_ssl_module);

                // These are merged values, so certificates inherited from the http level count.
                // Every server on the address is tested, not just the default, because the
                // client's SNI name can select any of them. The keys need no test here, as the
                // merge has refused certificates without keys.
                if (sscf->certificates || sscf->reject_handshake) {
                    continue;
                }

                hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                              "no \"ssl_certificate\" is defined for "
                              "the \"listen ... ssl\" directive in "
                              "%s:%ui",
                              (const char *) cscf->file_name,
                              cscf->line);
                return HLV_ERROR;
            }
        }
    }

    return HLV_OK;
}
