/*
 * Puts the TLS library between a connection's handlers and its socket. While the configuration is
 * read, hlv_ssl_create makes a context that the certificate, CA, cipher and other setters then
 * fill, and hlv_ssl_cleanup_ctx frees it. For each connection hlv_ssl_create_connection attaches
 * an SSL object, hlv_ssl_handshake is repeated while it returns HLV_AGAIN and then swaps in the
 * TLS read and write calls, and hlv_ssl_shutdown ends the session. Library results become the
 * ready, eof and error bits of the events. The library's error queue is not tied to a connection,
 * so it is cleared before calls that are judged by it.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


// Also limits a line of the password file: a full buffer without a line end is an error.
#define HLV_SSL_PASSWORD_BUFFER_SIZE  4096
#define HLV_SSL_ERRSTR_SIZE           1024


static X509 *hlv_ssl_load_certificate(hlv_pool_t *pool, const char **err,
    hlv_str_t *cert, STACK_OF(X509) **chain);
static EVP_PKEY *hlv_ssl_load_certificate_key(hlv_pool_t *pool,
    const char **err, hlv_str_t *key, hlv_array_t *passwords);
static const char *hlv_ssl_key_log_name(hlv_str_t *key);
static hlv_int_t hlv_ssl_handshake_ocsp(hlv_connection_t *c);
static hlv_int_t hlv_ssl_try_early_data(hlv_connection_t *c);
static hlv_int_t hlv_ssl_handshake_failed(hlv_connection_t *c, int sslerr,
    hlv_uint_t rejectable, const char *text);
static hlv_int_t hlv_ssl_wait(hlv_connection_t *c, int sslerr);
static hlv_int_t hlv_ssl_install_io(hlv_connection_t *c);
static hlv_int_t hlv_ssl_handle_recv(hlv_connection_t *c, int n);
static ssize_t hlv_ssl_recv_early(hlv_connection_t *c, u_char *buf,
    size_t size);
static ssize_t hlv_ssl_write_early(hlv_connection_t *c, u_char *data,
    size_t size);
static hlv_int_t hlv_ssl_restore_read_handler(hlv_connection_t *c);
static hlv_int_t hlv_ssl_block_on_read(hlv_connection_t *c);
static void hlv_ssl_read_handler(hlv_event_t *rev);
static void hlv_ssl_write_handler(hlv_event_t *wev);
static void hlv_ssl_shutdown_handler(hlv_event_t *ev);
static hlv_uint_t hlv_ssl_peer_caused(int sslerr, hlv_err_t err,
    int reason);
static u_char *hlv_ssl_error_queue(u_char *p, u_char *last, int *reason);
static int hlv_ssl_check_ip(X509 *cert, hlv_str_t *name);

static void *hlv_openssl_create_conf(hlv_cycle_t *cycle);
static char *hlv_openssl_engine(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static void hlv_openssl_exit(hlv_cycle_t *cycle);


static hlv_command_t  hlv_openssl_commands[] = {

    { .name = hlv_string("ssl_engine"),
      .type = HLV_MAIN_CONF|HLV_DIRECT_CONF|HLV_CONF_TAKE1,
      .set = hlv_openssl_engine },

      hlv_null_command
};


static hlv_core_module_t  hlv_openssl_module_ctx = {
    .name = hlv_string("openssl"),
    .create_conf = hlv_openssl_create_conf,
};


hlv_module_t  hlv_openssl_module = {
    .ctx = &hlv_openssl_module_ctx,
    .commands = hlv_openssl_commands,
    .type = HLV_CORE_MODULE,
    .exit_master = hlv_openssl_exit,
};


// Slots for the program's own pointers in library objects, filled in once by hlv_ssl_init. The
// first belongs to SSL objects, the next five to contexts and the last three to certificates. Each
// kind of object is numbered separately, so equal values in different groups do not clash.
int  hlv_ssl_connection_index;
int  hlv_ssl_server_conf_index;
int  hlv_ssl_session_cache_index;
int  hlv_ssl_session_ticket_keys_index;
int  hlv_ssl_ocsp_index;
int  hlv_ssl_certificate_index;
int  hlv_ssl_next_certificate_index;
int  hlv_ssl_certificate_name_index;
int  hlv_ssl_stapling_index;


/* the only list handed out for "no passwords": a key is tried once */
static hlv_array_t  hlv_ssl_no_passwords;


/*
 * The engine interface is deprecated in the 3.0 library but still the
 * only way to reach keys held by an engine; these wrappers keep the
 * deprecation to one place.
 */

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

static ENGINE *
hlv_ssl_engine_by_id(const char *id)
{
    // The caller owns the reference returned and gives it back with hlv_ssl_engine_free.
    return ENGINE_by_id(id);
}


static int
hlv_ssl_engine_set_default(ENGINE *e)
{
    return ENGINE_set_default(e, ENGINE_METHOD_ALL);
}


static EVP_PKEY *
hlv_ssl_engine_load_private_key(ENGINE *e, const char *key_id)
{
    // No user interface is passed, so an engine gets none from here to ask for a PIN.
    return ENGINE_load_private_key(e, key_id, 0, 0);
}


static void
hlv_ssl_engine_free(ENGINE *e)
{
    ENGINE_free(e);
}

#pragma GCC diagnostic pop


// The caller gets a reference of its own and must free it; null means that the peer sent no
// certificate.
X509 *
hlv_ssl_get_peer_certificate(const SSL *ssl_conn)
{
    return SSL_get1_peer_certificate(ssl_conn);
}


// Must succeed before anything else here is used, since contexts, connections and certificates are
// tied to the program's data through the slots reserved below.
hlv_int_t
hlv_ssl_init(hlv_log_t *log)
{
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, NULL) == 0) {
        hlv_ssl_error(HLV_LOG_ALERT, log, 0, "OPENSSL_init_ssl() failed");
        return HLV_ERROR;
    }

    /* initialisation may leave errors behind while succeeding */

    ERR_clear_error();

    hlv_ssl_connection_index = SSL_get_ex_new_index(0, NULL, NULL, NULL, NULL);

    if (hlv_ssl_connection_index == -1) {
        hlv_ssl_error(HLV_LOG_ALERT, log, 0, "SSL_get_ex_new_index() failed");
        return HLV_ERROR;
    }

    // The loop writes the global indexes through these pointers. A slot number of -1 is the
    // library's failure value.
    int  *ctx_slots[] = {
        &hlv_ssl_server_conf_index,
        &hlv_ssl_session_cache_index,
        &hlv_ssl_session_ticket_keys_index,
        &hlv_ssl_ocsp_index,
        &hlv_ssl_certificate_index,
    };

    for (int *slot : ctx_slots) {
        *slot = SSL_CTX_get_ex_new_index(0, NULL, NULL, NULL, NULL);

        if (*slot == -1) {
            hlv_ssl_error(HLV_LOG_ALERT, log, 0,
                          "SSL_CTX_get_ex_new_index() failed");
            return HLV_ERROR;
        }
    }

    int  *x509_slots[] = {
        &hlv_ssl_next_certificate_index,
        &hlv_ssl_certificate_name_index,
        &hlv_ssl_stapling_index,
    };

    for (int *slot : x509_slots) {
        *slot = X509_get_ex_new_index(0, NULL, NULL, NULL, NULL);

        if (*slot == -1) {
            hlv_ssl_error(HLV_LOG_ALERT, log, 0,
                          "X509_get_ex_new_index() failed");
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// Makes the context with its protocol choice and fixed options. A failure after SSL_CTX_new()
// leaves ssl->ctx set; hlv_ssl_cleanup_ctx is what releases it.
hlv_int_t
hlv_ssl_create(hlv_ssl_t *ssl, hlv_uint_t protocols, void *data)
{
    ssl->ctx = SSL_CTX_new(TLS_method());

    if (ssl->ctx == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_new() failed");
        return HLV_ERROR;
    }

    // The second slot is the head of the list of loaded certificates. It starts as null, which
    // becomes the next link of the first certificate and ends the walk in hlv_ssl_cleanup_ctx.
    if (SSL_CTX_set_ex_data(ssl->ctx, hlv_ssl_server_conf_index, data) == 0
        || SSL_CTX_set_ex_data(ssl->ctx, hlv_ssl_certificate_index, NULL) == 0)
    {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return HLV_ERROR;
    }

    ssl->buffer_size = HLV_SSL_BUFSIZE;

    SSL_CTX_set_options(ssl->ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);

    // The library's defaults or its configuration file may have set these bits already, so they
    // are cleared before the wanted ones are set.
    SSL_CTX_clear_options(ssl->ctx, SSL_OP_NO_SSLv3|SSL_OP_NO_TLSv1);

    if (!(protocols & HLV_SSL_SSLv3)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_SSLv3);
    }

    if (!(protocols & HLV_SSL_TLSv1)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TLSv1);
    }

    static const struct {
        hlv_uint_t  bit;
        uint64_t    option;
    }  newer[] = {
        { HLV_SSL_TLSv1_1, SSL_OP_NO_TLSv1_1 },
        { HLV_SSL_TLSv1_2, SSL_OP_NO_TLSv1_2 },
        { HLV_SSL_TLSv1_3, SSL_OP_NO_TLSv1_3 },
    };

    // With only HLV_SSL_TLSv1_2 in protocols, the 1.2 bit ends up clear and those of 1.1 and 1.3
    // set, as do the two older ones above, which leaves TLS 1.2 alone enabled.
    for (auto &p : newer) {
        SSL_CTX_clear_options(ssl->ctx, p.option);

        if (!(protocols & p.bit)) {
            SSL_CTX_set_options(ssl->ctx, p.option);
        }
    }

    /* only the options above choose the protocols */

    SSL_CTX_set_min_proto_version(ssl->ctx, 0);
    SSL_CTX_set_max_proto_version(ssl->ctx, TLS1_2_VERSION);
    SSL_CTX_set_min_proto_version(ssl->ctx, 0);
    // The last calls stand: no lower bound, and TLS 1.3 as the upper one.
    SSL_CTX_set_max_proto_version(ssl->ctx, TLS1_3_VERSION);

    // Compression lets the length of a record tell about its content, so it is off. The second
    // option turns off the library's own replay check, which would make a session that allows
    // early data usable once.
    SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_ANTI_REPLAY);

    /*
     * a peer that closes TCP without close_notify is an ordinary close,
     * not a library error
     */
    SSL_CTX_set_options(ssl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

    // Idle connections give back their record buffers. Without the automatic chain, the server
    // sends the intermediates loaded from the certificate file and does not build a chain from the
    // trusted store.
    SSL_CTX_set_mode(ssl->ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_mode(ssl->ctx, SSL_MODE_NO_AUTO_CHAIN);

    // One read of the socket may take in several records. The library can then hold data that the
    // socket no longer shows, which is why hlv_ssl_drained asks SSL_has_pending() and hlv_ssl_recv
    // may post its own event.
    SSL_CTX_set_read_ahead(ssl->ctx, 1);

    SSL_CTX_set_info_callback(ssl->ctx, hlv_ssl_info_callback);

    return HLV_OK;
}


// Certificates and keys are paired by index, so keys needs at least as many elements as certs. The
// line arrays serve error messages; they may be null or shorter. The first pair that fails ends
// the loop.
hlv_int_t
hlv_ssl_certificates(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_array_t *certs,
    hlv_array_t *keys, hlv_array_t *passwords, hlv_array_t *cert_lines,
    hlv_array_t *key_lines)
{
    hlv_str_t        *cert = (hlv_str_t *) certs->elts;
    hlv_str_t        *key = (hlv_str_t *) keys->elts;
    hlv_conf_line_t  *cert_at, *key_at;

    for (hlv_uint_t i = 0; i < certs->nelts; i++) {
        cert_at = (cert_lines && i < cert_lines->nelts)
                  ? &hlv_array_elts<hlv_conf_line_t>(cert_lines)[i] : NULL;
        key_at = (key_lines && i < key_lines->nelts)
                 ? &hlv_array_elts<hlv_conf_line_t>(key_lines)[i] : NULL;

        if (hlv_ssl_certificate_at(cf, ssl, &cert[i], &key[i], passwords,
                                   cert_at, key_at)
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


hlv_int_t
hlv_ssl_certificate(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *cert,
    hlv_str_t *key, hlv_array_t *passwords)
{
    return hlv_ssl_certificate_at(cf, ssl, cert, key, passwords, NULL, NULL);
}


/* a file that cannot be read, with the directive that named it when known */
static void
hlv_ssl_load_error(hlv_log_t *log, const char *what, const char *name,
    const char *err, hlv_conf_line_t *at)
{
    if (at && at->file) {
        hlv_ssl_error(HLV_LOG_EMERG, log, 0,
                      "cannot load %s \"%s\": %s in %s:%ui", what, name, err,
                      (const char *) at->file, at->line);
        return;
    }

    hlv_ssl_error(HLV_LOG_EMERG, log, 0, "cannot load %s \"%s\": %s",
                  what, name, err);
}


// Loads one certificate with its chain and key into the context. The order matters: the
// certificate goes in before the key, so that the library can refuse a key that does not belong to
// it.
hlv_int_t
hlv_ssl_certificate_at(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *cert,
    hlv_str_t *key, hlv_array_t *passwords, hlv_conf_line_t *cert_at,
    hlv_conf_line_t *key_at)
{
    const char      *err = NULL;
    X509            *x509;
    EVP_PKEY        *pkey;
    STACK_OF(X509)  *chain;

    x509 = hlv_ssl_load_certificate(cf->pool, &err, cert, &chain);

    if (x509 == NULL) {
        // A null err means that no library call is to blame, as when the full file name could not
        // be made; then nothing is logged here.
        if (err != NULL) {
            hlv_ssl_load_error(ssl->log, "certificate",
                               (const char *) cert->data, err, cert_at);
        }

        return HLV_ERROR;
    }

    if (SSL_CTX_use_certificate(ssl->ctx, x509) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_use_certificate(\"%s\") failed",
                      (const char *) cert->data);
        // Until the certificate is on the context's list, each failure must free both the
        // certificate and the chain. The context took a reference of its own, so dropping this one
        // is right even after SSL_CTX_use_certificate() succeeded.
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return HLV_ERROR;
    }

    // The pointer is stored and the name is not copied, so cert->data must live as long as the
    // certificate.
    if (X509_set_ex_data(x509, hlv_ssl_certificate_name_index, cert->data)
        == 0)
    {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0, "X509_set_ex_data() failed");
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return HLV_ERROR;
    }

    // New certificates go to the front of the list. After A and then B are loaded, the head is B,
    // B's next is A and A's next is null.
    if (X509_set_ex_data(x509, hlv_ssl_next_certificate_index,
                      SSL_CTX_get_ex_data(ssl->ctx, hlv_ssl_certificate_index))
        == 0)
    {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0, "X509_set_ex_data() failed");
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return HLV_ERROR;
    }

    if (SSL_CTX_set_ex_data(ssl->ctx, hlv_ssl_certificate_index, x509) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return HLV_ERROR;
    }

    /* from here the certificate is the context's: its cleanup frees it */

    if (SSL_CTX_set0_chain(ssl->ctx, chain) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set0_chain(\"%s\") failed",
                      (const char *) cert->data);
        // The context takes over the chain only on success, so here it is still ours. The
        // certificate is not freed, as the list holds it by now.
        sk_X509_pop_free(chain, X509_free);
        return HLV_ERROR;
    }

    pkey = hlv_ssl_load_certificate_key(cf->pool, &err, key, passwords);

    if (pkey == NULL) {
        if (err != NULL) {
            hlv_ssl_load_error(ssl->log, "certificate key",
                               hlv_ssl_key_log_name(key), err, key_at);
        }

        return HLV_ERROR;
    }

    if (SSL_CTX_use_PrivateKey(ssl->ctx, pkey) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_use_PrivateKey(\"%s\") failed",
                      hlv_ssl_key_log_name(key));
        EVP_PKEY_free(pkey);
        return HLV_ERROR;
    }

    // The context holds its own reference to the key.
    EVP_PKEY_free(pkey);

    return HLV_OK;
}


// Like hlv_ssl_certificate_at, but for one connection at run time: the pair goes into
// c->ssl->connection, which must exist, failures are logged at a lower level, and no list keeps
// the certificate.
hlv_int_t
hlv_ssl_connection_certificate(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *cert, hlv_str_t *key, hlv_array_t *passwords)
{
    const char      *err = NULL;
    X509            *x509;
    EVP_PKEY        *pkey;
    STACK_OF(X509)  *chain;

    x509 = hlv_ssl_load_certificate(pool, &err, cert, &chain);

    if (x509 == NULL) {
        if (err != NULL) {
            hlv_ssl_error(HLV_LOG_ERR, c->log, 0,
                          "cannot load certificate \"%s\": %s",
                          (const char *) cert->data, err);
        }

        return HLV_ERROR;
    }

    if (SSL_use_certificate(c->ssl->connection, x509) == 0) {
        hlv_ssl_error(HLV_LOG_ERR, c->log, 0,
                      "SSL_use_certificate(\"%s\") failed",
                      (const char *) cert->data);
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return HLV_ERROR;
    }

    // The SSL object has its own reference, so ours goes now and the failures below free no
    // certificate.
    X509_free(x509);

    if (SSL_set0_chain(c->ssl->connection, chain) == 0) {
        hlv_ssl_error(HLV_LOG_ERR, c->log, 0, "SSL_set0_chain(\"%s\") failed",
                      (const char *) cert->data);
        // As with the context, a chain that was not accepted remains ours.
        sk_X509_pop_free(chain, X509_free);
        return HLV_ERROR;
    }

    pkey = hlv_ssl_load_certificate_key(pool, &err, key, passwords);

    if (pkey == NULL) {
        if (err != NULL) {
            hlv_ssl_error(HLV_LOG_ERR, c->log, 0,
                          "cannot load certificate key \"%s\": %s",
                          hlv_ssl_key_log_name(key), err);
        }

        return HLV_ERROR;
    }

    if (SSL_use_PrivateKey(c->ssl->connection, pkey) == 0) {
        hlv_ssl_error(HLV_LOG_ERR, c->log, 0,
                      "SSL_use_PrivateKey(\"%s\") failed",
                      hlv_ssl_key_log_name(key));
        EVP_PKEY_free(pkey);
        return HLV_ERROR;
    }

    EVP_PKEY_free(pkey);

    return HLV_OK;
}


/* a key held inline is secret: its name in a log line shows only the form */

static const char *
hlv_ssl_key_log_name(hlv_str_t *key)
{
    if (hlv_strncmp(key->data, "data:", sizeof("data:") - 1) == 0) {
        return "data:...";
    }

    return (const char *) key->data;
}


/* the PEM text after "data:" or the named file, opened for reading */

static BIO *
hlv_ssl_open_pem(hlv_pool_t *pool, const char **err, hlv_str_t *name)
{
    BIO  *bio;

    if (hlv_strncmp(name->data, "data:", sizeof("data:") - 1) == 0) {
        // The library reads the text in place, so name->data must outlive the BIO. For a name of
        // 105 bytes, it starts at offset 5 and is 100 bytes long.
        bio = BIO_new_mem_buf(name->data + sizeof("data:") - 1,
                              name->len - (sizeof("data:") - 1));
        if (bio == NULL) {
            *err = "BIO_new_mem_buf() failed";
        }

        return bio;
    }

    // The path is worked out in a copy of the string header, so the caller's name stays as written
    // for messages.
    hlv_str_t  path = *name;

    if (hlv_get_full_name(pool, (hlv_str_t *) &hlv_cycle->conf_prefix, &path)
        != HLV_OK)
    {
        *err = NULL;
        return NULL;
    }

    bio = BIO_new_file((char *) path.data, "r");
    if (bio == NULL) {
        *err = "BIO_new_file() failed";
    }

    return bio;
}


// Reads the first certificate of the PEM text as the server's own and the ones after it as its
// chain. On success the caller owns both, and the chain may be empty but not null. On failure both
// have been freed and *chain must not be used.
static X509 *
hlv_ssl_load_certificate(hlv_pool_t *pool, const char **err, hlv_str_t *cert,
    STACK_OF(X509) **chain)
{
    BIO            *bio;
    X509           *x509, *temp;
    unsigned long   n;

    bio = hlv_ssl_open_pem(pool, err, cert);
    if (bio == NULL) {
        return NULL;
    }

    /* certificate itself */

    x509 = PEM_read_bio_X509_AUX(bio, NULL, NULL, NULL);
    if (x509 == NULL) {
        *err = "PEM_read_bio_X509_AUX() failed";
        BIO_free(bio);
        return NULL;
    }

    /* rest of the chain */

    *chain = sk_X509_new_null();
    if (*chain == NULL) {
        *err = "sk_X509_new_null() failed";
        BIO_free(bio);
        X509_free(x509);
        return NULL;
    }

    for ( ;; ) {

        temp = PEM_read_bio_X509(bio, NULL, NULL, NULL);
        if (temp == NULL) {
            // The loop ends with an error in either case. "No start line" means that the text has
            // no further certificate, and the error is cleared so that it is not blamed on a later
            // call. Any other error is a damaged certificate and fails the whole load, so that a
            // shortened chain is not sent.
            n = ERR_peek_last_error();

            if (ERR_GET_LIB(n) == ERR_LIB_PEM
                && ERR_GET_REASON(n) == PEM_R_NO_START_LINE)
            {
                /* end of file */
                ERR_clear_error();
                break;
            }

            /* some real error */

            *err = "PEM_read_bio_X509() failed";
            BIO_free(bio);
            X509_free(x509);
            sk_X509_pop_free(*chain, X509_free);
            return NULL;
        }

        // A successful push gives the certificate to the chain. After a failed one, temp must be
        // freed separately.
        if (sk_X509_push(*chain, temp) == 0) {
            *err = "sk_X509_push() failed";
            BIO_free(bio);
            X509_free(temp);
            X509_free(x509);
            sk_X509_pop_free(*chain, X509_free);
            return NULL;
        }
    }

    BIO_free(bio);

    return x509;
}


// Takes a key in one of three forms: "engine:" with an engine's id and a key id, PEM text after
// "data:", or a file name. The caller frees the key returned.
static EVP_PKEY *
hlv_ssl_load_certificate_key(hlv_pool_t *pool, const char **err,
    hlv_str_t *key, hlv_array_t *passwords)
{
    BIO              *bio;
    EVP_PKEY         *pkey;
    hlv_str_t        *pwd;
    hlv_uint_t        tries;
    pem_password_cb  *cb;

    if (hlv_strncmp(key->data, "engine:", sizeof("engine:") - 1) == 0) {
        u_char  *p, *last;
        ENGINE  *engine;

        p = key->data + sizeof("engine:") - 1;
        // For "engine:abc:key1", p points to "abc:key1" and last to the second colon. Without that
        // colon the name is refused.
        last = (u_char *) hlv_strchr(p, ':');

        if (last == NULL) {
            *err = "invalid syntax";
            return NULL;
        }

        *last = '\0';

        // The colon is a zero byte for this one call, which needs the id as a string of its own,
        // and is put back at once. The key name must therefore be in writable memory.
        engine = hlv_ssl_engine_by_id((char *) p);

        *last++ = ':';

        if (engine == NULL) {
            *err = "ENGINE_by_id() failed";
            return NULL;
        }

        pkey = hlv_ssl_engine_load_private_key(engine, (char *) last);

        if (pkey == NULL) {
            *err = "ENGINE_load_private_key() failed";
            hlv_ssl_engine_free(engine);
            return NULL;
        }

        hlv_ssl_engine_free(engine);

        return pkey;
    }

    bio = hlv_ssl_open_pem(pool, err, key);
    if (bio == NULL) {
        return NULL;
    }

    // A null list differs from an empty one. With null the library's own callback is used, which
    // may ask on the terminal. An empty list installs our callback with no password, so a run-time
    // load does not stop to ask.
    if (passwords) {
        tries = passwords->nelts ? passwords->nelts : 1;
        pwd = passwords->nelts ? (hlv_str_t *) passwords->elts : NULL;
        cb = hlv_ssl_password_callback;

    } else {
        tries = 1;
        pwd = NULL;
        cb = NULL;
    }

    for ( ;; ) {

        pkey = PEM_read_bio_PrivateKey(bio, NULL, cb, pwd);
        if (pkey != NULL) {
            break;
        }

        // With three passwords tries goes 3, 2, 1: the first two failures move on to the next
        // password, the third ends the loop, and pwd stays inside the array. The text is rewound
        // because the failed attempt has read it, and the error is cleared so that a later success
        // leaves none behind.
        if (tries-- > 1) {
            ERR_clear_error();
            (void) BIO_reset(bio);
            pwd++;
            continue;
        }

        *err = "PEM_read_bio_PrivateKey() failed";
        BIO_free(bio);
        return NULL;
    }

    BIO_free(bio);

    return pkey;
}


// Called by the library when a key is encrypted. It copies the password into buf and returns its
// length; no zero byte is added.
int
hlv_ssl_password_callback(char *buf, int size, int rwflag, void *userdata)
{
    hlv_str_t  *pwd = (hlv_str_t *) userdata;

    if (rwflag) {
        hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, 0,
                      "hlv_ssl_password_callback() is called for encryption");
        return 0;
    }

    // No password configured: a length of 0 is returned and buf is left alone.
    if (pwd == NULL) {
        return 0;
    }

    // A password longer than the library's buffer is cut to size bytes, with a log line to explain
    // the failure that is likely to follow. Otherwise size shrinks to the real length.
    if (pwd->len > (size_t) size) {
        hlv_log_error(HLV_LOG_ERR, hlv_cycle->log, 0,
                      "password is truncated to %d bytes", size);
    } else {
        size = pwd->len;
    }

    /* an empty password may have no bytes at all */
    if (size > 0) {
        hlv_memcpy(buf, pwd->data, size);
    }

    return size;
}


hlv_int_t
hlv_ssl_ciphers(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *ciphers,
    hlv_uint_t prefer_server_ciphers)
{
    (void) cf;

    // This list covers TLS 1.2 and older; the library keeps the TLS 1.3 suites in a separate
    // setting.
    if (SSL_CTX_set_cipher_list(ssl->ctx, (char *) ciphers->data) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_cipher_list(\"%V\") failed", ciphers);
        return HLV_ERROR;
    }

    if (prefer_server_ciphers) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }

    return HLV_OK;
}


/* CA certificates that verify the peer, from a file named in the configuration */

static hlv_int_t
hlv_ssl_load_trusted(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *cert)
{
    // cert is passed by address and cert->data is the file name used from here on, also by
    // hlv_ssl_client_certificate after this function returns.
    if (hlv_conf_full_name(cf->cycle, cert, 1) != HLV_OK) {
        return HLV_ERROR;
    }

    if (SSL_CTX_load_verify_locations(ssl->ctx, (char *) cert->data, NULL)
        == 0)
    {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_load_verify_locations(\"%s\") failed",
                      (const char *) cert->data);
        return HLV_ERROR;
    }

    /* the library may leave errors behind on success */

    ERR_clear_error();

    return HLV_OK;
}


// Makes a server ask for a client certificate. The library would let a client without one finish,
// and hlv_ssl_verify_callback lets a failed check pass, so the handshake alone does not show that
// the client was verified.
hlv_int_t
hlv_ssl_client_certificate(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *cert,
    hlv_int_t depth)
{
    STACK_OF(X509_NAME)  *list;

    SSL_CTX_set_verify(ssl->ctx, SSL_VERIFY_PEER, hlv_ssl_verify_callback);

    SSL_CTX_set_verify_depth(ssl->ctx, depth);

    // With no CA file the request for a certificate still stands; there is just nothing to load.
    if (cert->len == 0) {
        return HLV_OK;
    }

    if (hlv_ssl_load_trusted(cf, ssl, cert) != HLV_OK) {
        return HLV_ERROR;
    }

    // Loading the CAs for verification does not tell the client about them. This second read of
    // the file takes their names, which are sent with the request for a certificate. The context
    // then owns the list.
    list = SSL_load_client_CA_file((char *) cert->data);

    if (list == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_load_client_CA_file(\"%s\") failed",
                      (const char *) cert->data);
        return HLV_ERROR;
    }

    SSL_CTX_set_client_CA_list(ssl->ctx, list);

    return HLV_OK;
}


// Adds CAs for verification without changing whether a certificate is asked for: the mode is read
// back and set again just to install the callback. No CA names are sent to clients. The depth
// replaces one set earlier.
hlv_int_t
hlv_ssl_trusted_certificate(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *cert,
    hlv_int_t depth)
{
    SSL_CTX_set_verify(ssl->ctx, SSL_CTX_get_verify_mode(ssl->ctx),
                       hlv_ssl_verify_callback);

    SSL_CTX_set_verify_depth(ssl->ctx, depth);

    if (cert->len == 0) {
        return HLV_OK;
    }

    if (hlv_ssl_load_trusted(cf, ssl, cert) != HLV_OK) {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Loads revocation lists into the store that already holds the context's CAs. An empty name leaves
// revocation unchecked.
hlv_int_t
hlv_ssl_crl(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *crl)
{
    X509_STORE   *store;
    X509_LOOKUP  *lookup;

    if (crl->len == 0) {
        return HLV_OK;
    }

    if (hlv_conf_full_name(cf->cycle, crl, 1) != HLV_OK) {
        return HLV_ERROR;
    }

    store = SSL_CTX_get_cert_store(ssl->ctx);

    if (store == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        return HLV_ERROR;
    }

    lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());

    if (lookup == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "X509_STORE_add_lookup() failed");
        return HLV_ERROR;
    }

    if (X509_LOOKUP_load_file(lookup, (char *) crl->data, X509_FILETYPE_PEM)
        == 0)
    {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "X509_LOOKUP_load_file(\"%s\") failed",
                      (const char *) crl->data);
        return HLV_ERROR;
    }

    // The second flag extends the check from the peer's certificate to the whole chain, so the
    // file needs a list for each CA in it.
    X509_STORE_set_flags(store,
                         X509_V_FLAG_CRL_CHECK|X509_V_FLAG_CRL_CHECK_ALL);

    return HLV_OK;
}


// Sets the parameters for finite-field DH key exchange. An empty name leaves the context as it
// was.
hlv_int_t
hlv_ssl_dhparam(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *file)
{
    BIO       *bio;
    EVP_PKEY  *dh;

    if (file->len == 0) {
        return HLV_OK;
    }

    if (hlv_conf_full_name(cf->cycle, file, 1) != HLV_OK) {
        return HLV_ERROR;
    }

    bio = BIO_new_file((char *) file->data, "r");
    if (bio == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0, "BIO_new_file(\"%s\") failed",
                      (const char *) file->data);
        return HLV_ERROR;
    }

    /* the 3.0 form of reading DH parameters: a key object holding them */

    dh = PEM_read_bio_Parameters(bio, NULL);
    BIO_free(bio);

    // The reader accepts parameters of any key type, so the type is checked as well. Freeing a
    // null key is allowed, which lets one branch serve both failures.
    if (dh == NULL || EVP_PKEY_get_base_id(dh) != EVP_PKEY_DH) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "PEM_read_bio_DHparams(\"%s\") failed",
                      (const char *) file->data);
        EVP_PKEY_free(dh);
        return HLV_ERROR;
    }

    // The context takes over dh only on success; after a failure it is still ours to free.
    if (SSL_CTX_set0_tmp_dh_pkey(ssl->ctx, dh) != 1) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_tmp_dh(\"%s\") failed",
                      (const char *) file->data);
        EVP_PKEY_free(dh);
        return HLV_ERROR;
    }

    return HLV_OK;
}


hlv_int_t
hlv_ssl_ecdh_curve(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_str_t *name)
{
    (void) cf;

    // "auto" leaves the library's own choice of curves in place.
    if (name->len == 4 && hlv_strcmp(name->data, "auto") == 0) {
        return HLV_OK;
    }

    if (SSL_CTX_set1_curves_list(ssl->ctx, (char *) name->data) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set1_curves_list(\"%s\") failed",
                      (const char *) name->data);
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Passes configured name and value pairs to the library's own command interpreter. They are
// applied in order, directly to the context, so the ones before a failing pair have already taken
// effect.
hlv_int_t
hlv_ssl_conf_commands(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_array_t *commands)
{
    int            type;
    u_char        *key, *value;
    hlv_keyval_t  *cmd;
    SSL_CONF_CTX  *cctx;

    if (commands == NULL) {
        return HLV_OK;
    }

    cctx = SSL_CONF_CTX_new();
    if (cctx == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0, "SSL_CONF_CTX_new() failed");
        return HLV_ERROR;
    }

    // The calls add up: names are written as in a configuration file, commands for servers,
    // clients and certificates are accepted, and errors go to the queue, where the messages below
    // find them.
    SSL_CONF_CTX_set_flags(cctx, SSL_CONF_FLAG_FILE);
    SSL_CONF_CTX_set_flags(cctx, SSL_CONF_FLAG_SERVER);
    SSL_CONF_CTX_set_flags(cctx, SSL_CONF_FLAG_CLIENT);
    SSL_CONF_CTX_set_flags(cctx, SSL_CONF_FLAG_CERTIFICATE);
    SSL_CONF_CTX_set_flags(cctx, SSL_CONF_FLAG_SHOW_ERRORS);

    SSL_CONF_CTX_set_ssl_ctx(cctx, ssl->ctx);

    cmd = (hlv_keyval_t *) commands->elts;

    for (hlv_uint_t i = 0; i < commands->nelts; i++) {

        key = cmd[i].key.data;
        // The library knows which commands take a file or directory. Their values are made full
        // names first, as it would otherwise resolve them against the current directory.
        type = SSL_CONF_cmd_value_type(cctx, (char *) key);

        if (type == SSL_CONF_TYPE_FILE || type == SSL_CONF_TYPE_DIR) {
            if (hlv_conf_full_name(cf->cycle, &cmd[i].value, 1) != HLV_OK) {
                SSL_CONF_CTX_free(cctx);
                return HLV_ERROR;
            }
        }

        value = cmd[i].value.data;

        // Success is 1 or 2, depending on whether the value was used. Zero and below cover a bad
        // value, an unknown command and a missing value.
        if (SSL_CONF_cmd(cctx, (char *) key, (char *) value) <= 0) {
            hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0,
                          "SSL_CONF_cmd(\"%s\", \"%s\") failed",
                          (const char *) key, (const char *) value);
            SSL_CONF_CTX_free(cctx);
            return HLV_ERROR;
        }
    }

    // Work that the library puts off until all commands are known is done here, so this call can
    // fail too.
    if (SSL_CONF_CTX_finish(cctx) != 1) {
        hlv_ssl_error(HLV_LOG_EMERG, ssl->log, 0, "SSL_CONF_finish() failed");
        SSL_CONF_CTX_free(cctx);
        return HLV_ERROR;
    }

    SSL_CONF_CTX_free(cctx);

    return HLV_OK;
}


hlv_int_t
hlv_ssl_early_data(hlv_conf_t *cf, hlv_ssl_t *ssl, hlv_uint_t enable)
{
    (void) cf;

    // A limit above 0 in the context is also the sign by which hlv_ssl_create_connection decides
    // to try early data.
    if (enable) {
        SSL_CTX_set_max_early_data(ssl->ctx, HLV_SSL_BUFSIZE);
    }

    return HLV_OK;
}


// Reads one password per line into an array in cf->temp_pool. A CR before the line end is dropped,
// empty lines are skipped, and the last line needs no line end. Null means failure. The buffer on
// the stack holds the text in pieces: after each read the complete lines are taken out and the
// rest moves to the front.
hlv_array_t *
hlv_ssl_read_password_file(hlv_conf_t *cf, hlv_str_t *file)
{
    u_char              *p, *last, *end;
    size_t               len;
    ssize_t              n;
    hlv_fd_t             fd;
    hlv_str_t           *pwd;
    hlv_array_t         *passwords;
    hlv_pool_cleanup_t  *cln;
    u_char               buf[HLV_SSL_PASSWORD_BUFFER_SIZE];

    if (hlv_conf_full_name(cf->cycle, file, 1) != HLV_OK) {
        return NULL;
    }

    passwords = hlv_array_create(cf->temp_pool, 4, sizeof(hlv_str_t));
    if (passwords == NULL) {
        return NULL;
    }

    // Registered before the first password is read, so whatever the array holds is wiped with the
    // pool, even when this function fails later.
    cln = hlv_pool_cleanup_add(cf->temp_pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = hlv_ssl_passwords_cleanup;
    cln->data = passwords;

    fd = hlv_open_file(file->data, HLV_FILE_RDONLY, HLV_FILE_OPEN, 0);

    if (fd == HLV_INVALID_FILE) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, hlv_errno,
                           hlv_open_file_n " \"%s\" failed",
                           (const char *) file->data);
        return NULL;
    }

    len = 0;
    last = buf;

    do {
        // len bytes of an unfinished line are already in the buffer, so the read goes behind them
        // and asks for the remaining space.
        n = hlv_read_fd(fd, last, HLV_SSL_PASSWORD_BUFFER_SIZE - len);

        if (n == -1) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, hlv_errno,
                               hlv_read_fd_n " \"%s\" failed",
                               (const char *) file->data);
            // Only the result becomes null: the clean-up handler has its own pointer to the array
            // and still wipes it.
            passwords = NULL;
            goto cleanup;
        }

        end = last + n;

        // The file ended inside a line, so a line end is supplied. There is room for it, because a
        // full buffer was refused at the end of the previous pass.
        if (len && n == 0) {
            *end++ = LF;
        }

        p = buf;

        for ( ;; ) {
            last = (u_char *) hlv_strlchr(p, end, LF);

            if (last == NULL) {
                break;
            }

            // len leaves out the line end, and last moves past it to the next line. For
            // "ab\r\ncd", the first line has length 3, then 2 without the CR. "cd" moves to the
            // front, the next read returns 0, and the added line end completes it.
            len = last++ - p;

            if (len && p[len - 1] == CR) {
                len--;
            }

            if (len) {
                pwd = (hlv_str_t *) hlv_array_push(passwords);
                if (pwd == NULL) {
                    passwords = NULL;
                    goto cleanup;
                }

                pwd->len = len;
                pwd->data = (u_char *) hlv_pnalloc(cf->temp_pool, len);

                if (pwd->data == NULL) {
                    // The element was counted by the push but has no data, and the clean-up would
                    // write through its null pointer.
                    passwords->nelts--;
                    passwords = NULL;
                    goto cleanup;
                }

                hlv_memcpy(pwd->data, p, len);
            }

            p = last;
        }

        len = end - p;

        // Nothing but one unfinished line fills the buffer. The next read would ask for 0 bytes
        // and look like the end of the file.
        if (len == HLV_SSL_PASSWORD_BUFFER_SIZE) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "too long line in \"%s\"",
                               (const char *) file->data);
            passwords = NULL;
            goto cleanup;
        }

        hlv_memmove(buf, p, len);
        last = buf + len;

    } while (n != 0);

    // A file without passwords gives one password of length 0, so callers get at least one
    // element.
    if (passwords->nelts == 0) {
        pwd = (hlv_str_t *) hlv_array_push(passwords);
        if (pwd == NULL) {
            passwords = NULL;
            goto cleanup;
        }

        hlv_memzero(pwd, sizeof(hlv_str_t));
    }

// Success passes through here as well. A failed close is logged but does not discard the
// passwords.
cleanup:

    if (hlv_close_file(fd) == HLV_FILE_ERROR) {
        hlv_conf_log_error(HLV_LOG_ALERT, cf, hlv_errno,
                           hlv_close_file_n " \"%s\" failed",
                           (const char *) file->data);
    }

    // The explicit form is needed, as the compiler may drop an ordinary clearing of a buffer that
    // is not read again.
    hlv_explicit_memzero(buf, HLV_SSL_PASSWORD_BUFFER_SIZE);

    return passwords;
}


// Copies the passwords from the temporary pool into cf->pool, for keys that are loaded after the
// configuration has been read.
hlv_array_t *
hlv_ssl_preserve_passwords(hlv_conf_t *cf, hlv_array_t *passwords)
{
    hlv_str_t           *opwd, *pwd;
    hlv_array_t         *pwds;
    hlv_pool_cleanup_t  *cln;

    // The shared empty list is returned in place of null, because hlv_ssl_load_certificate_key
    // treats null as leave to use the library's own prompt.
    if (passwords == NULL) {
        return &hlv_ssl_no_passwords;
    }

    cln = hlv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    pwds = hlv_array_create(cf->pool, passwords->nelts, sizeof(hlv_str_t));
    if (pwds == NULL) {
        return NULL;
    }

    cln->handler = hlv_ssl_passwords_cleanup;
    cln->data = pwds;

    opwd = (hlv_str_t *) passwords->elts;

    for (hlv_uint_t i = 0; i < passwords->nelts; i++) {

        pwd = (hlv_str_t *) hlv_array_push(pwds);
        if (pwd == NULL) {
            return NULL;
        }

        pwd->len = opwd[i].len;
        pwd->data = (u_char *) hlv_pnalloc(cf->pool, pwd->len);

        if (pwd->data == NULL) {
            // Uncounted for the same reason as in hlv_ssl_read_password_file: the clean-up must
            // not meet a null pointer.
            pwds->nelts--;
            return NULL;
        }

        hlv_memcpy(pwd->data, opwd[i].data, opwd[i].len);
    }

    return pwds;
}


// A pool clean-up handler: wipes the bytes and leaves the memory to the pool. It reads elts when
// it runs, so passwords added after registration are covered.
void
hlv_ssl_passwords_cleanup(void *data)
{
    hlv_array_t  *passwords = (hlv_array_t *) data;
    hlv_str_t    *pwd = (hlv_str_t *) passwords->elts;

    for (hlv_uint_t i = 0; i < passwords->nelts; i++) {
        hlv_explicit_memzero(pwd[i].data, pwd[i].len);
    }
}


// Drops the references that hlv_ssl_certificate_at left on the list, then the context. The head of
// the list is stored in the context, so the context has to go last.
void
hlv_ssl_cleanup_ctx(void *data)
{
    hlv_ssl_t  *ssl = (hlv_ssl_t *) data;
    X509       *cert, *next;

    cert = (X509 *) SSL_CTX_get_ex_data(ssl->ctx, hlv_ssl_certificate_index);

    while (cert) {
        // Read before the free, which may destroy the certificate together with its link.
        next = (X509 *) X509_get_ex_data(cert, hlv_ssl_next_certificate_index);
        X509_free(cert);
        cert = next;
    }

    SSL_CTX_free(ssl->ctx);
}


/* verification results are judged by the owner of the connection */

int
hlv_ssl_verify_callback(int ok, X509_STORE_CTX *x509_store)
{
    (void) ok;
    (void) x509_store;

    return 1;
}


/* connections */


hlv_int_t
hlv_ssl_create_connection(hlv_ssl_t *ssl, hlv_connection_t *c,
    hlv_uint_t flags)
{
    hlv_ssl_connection_t  *sc;

    sc = hlv_pcalloc_type<hlv_ssl_connection_t>(c->pool);
    if (sc == NULL) {
        return HLV_ERROR;
    }

    sc->buffer = ((flags & HLV_SSL_BUFFER) != 0);
    sc->buffer_size = ssl->buffer_size;

    sc->session_ctx = ssl->ctx;

    // A limit set by hlv_ssl_early_data sends the first handshake call down the early data path.
    if (SSL_CTX_get_max_early_data(ssl->ctx)) {
        sc->try_early_data = 1;
    }

    sc->connection = SSL_new(ssl->ctx);

    if (sc->connection == NULL) {
        hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "SSL_new() failed");
        return HLV_ERROR;
    }

    // One socket BIO now serves both directions. hlv_ssl_info_callback relies on this: the two
    // differ once a buffering layer is pushed in front for writing.
    if (SSL_set_fd(sc->connection, c->fd) == 0) {
        hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "SSL_set_fd() failed");
        // c->ssl is set at the very end, so after a failure nobody else holds this object and it
        // is freed here. The memory of sc goes with the connection's pool.
        SSL_free(sc->connection);
        return HLV_ERROR;
    }

    if (flags & HLV_SSL_CLIENT) {
        SSL_set_connect_state(sc->connection);

    } else {
        SSL_set_accept_state(sc->connection);
        // A client may not start a new handshake inside an established session.
        SSL_set_options(sc->connection, SSL_OP_NO_RENEGOTIATION);
    }

    // The way back from the library's object to our connection, used in callbacks that are given
    // just the SSL object.
    if (SSL_set_ex_data(sc->connection, hlv_ssl_connection_index, c) == 0) {
        hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "SSL_set_ex_data() failed");
        SSL_free(sc->connection);
        return HLV_ERROR;
    }

    c->ssl = sc;

    return HLV_OK;
}


// Offers a saved session for resumption and must run before the handshake. A null session is no
// error: the handshake is then a full one.
hlv_int_t
hlv_ssl_set_session(hlv_connection_t *c, SSL_SESSION *session)
{
    if (session) {
        if (SSL_set_session(c->ssl->connection, session) == 0) {
            hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "SSL_set_session() failed");
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// Called once by the owner and then again from hlv_ssl_handshake_handler on each event. The state
// in c->ssl tells where to go on: still trying early data, waiting for the OCSP result, or in the
// handshake proper.
hlv_int_t
hlv_ssl_handshake(hlv_connection_t *c)
{
    int  n, sslerr;

    if (c->ssl->try_early_data) {
        return hlv_ssl_try_early_data(c);
    }

    // The handshake itself has ended by now; just the certificate check is repeated.
    if (c->ssl->in_ocsp) {
        return hlv_ssl_handshake_ocsp(c);
    }

    hlv_ssl_clear_error(c->log);

    n = SSL_do_handshake(c->ssl->connection);

    // The TLS calls go in before the OCSP check, as that check may return HLV_AGAIN and this part
    // is not run a second time.
    if (n == 1) {
        if (hlv_ssl_install_io(c) != HLV_OK) {
            return HLV_ERROR;
        }

        return hlv_ssl_handshake_ocsp(c);
    }

    sslerr = SSL_get_error(c->ssl->connection, n);

    if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
        return hlv_ssl_wait(c, sslerr);
    }

    return hlv_ssl_handshake_failed(c, sslerr, 1, "SSL_do_handshake() failed");
}


/* registers both events and puts the TLS operations in place */

static hlv_int_t
hlv_ssl_install_io(hlv_connection_t *c)
{
    if (hlv_handle_read_event(c->read, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    if (hlv_handle_write_event(c->write, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    c->recv = hlv_ssl_recv;
    c->send = hlv_ssl_write;
    c->recv_chain = hlv_ssl_recv_chain;
    c->send_chain = hlv_ssl_send_chain;

    // With read-ahead the library may already hold application data that came with the end of the
    // handshake. No new edge would report it, so the first read must be tried without an event.
    c->read->ready = 1;
    c->write->ready = 1;

    return HLV_OK;
}


static hlv_int_t
hlv_ssl_handshake_ocsp(hlv_connection_t *c)
{
    hlv_int_t  rc = hlv_ssl_ocsp_validate(c);

    // HLV_ERROR and HLV_AGAIN are set apart; any other result lets the connection through.
    if (rc == HLV_ERROR) {
        return HLV_ERROR;
    }

    if (rc == HLV_AGAIN) {
        c->read->handler = hlv_ssl_handshake_handler;
        c->write->handler = hlv_ssl_handshake_handler;
        return HLV_AGAIN;
    }

    // Set at this one place, so an owner's handler can use it to tell success from failure.
    c->ssl->handshaked = 1;

    return HLV_OK;
}


/* the library waits for the socket: both events come back to the handshake */

static hlv_int_t
hlv_ssl_wait(hlv_connection_t *c, int sslerr)
{
    // Only the direction that met a full or empty socket loses its ready bit. Both handlers lead
    // back to the handshake, because a handshake both reads and writes whatever the caller wants
    // to do.
    if (sslerr == SSL_ERROR_WANT_READ) {
        c->read->ready = 0;

    } else {
        c->write->ready = 0;
    }

    c->read->handler = hlv_ssl_handshake_handler;
    c->write->handler = hlv_ssl_handshake_handler;

    if (hlv_handle_read_event(c->read, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    if (hlv_handle_write_event(c->write, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    return HLV_AGAIN;
}


static hlv_int_t
hlv_ssl_handshake_failed(hlv_connection_t *c, int sslerr,
    hlv_uint_t rejectable, const char *text)
{
    // Taken first, since the calls below may change errno. It means something only for a system
    // call failure.
    hlv_err_t  err = (sslerr == SSL_ERROR_SYSCALL) ? hlv_socket_errno : 0;

    // After a failed handshake there is no session to close politely: with both flags set,
    // hlv_ssl_shutdown sends nothing and waits for nothing.
    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;
    c->read->eof = 1;

    // Failure without a queued library error means that the peer went away, which is logged as a
    // connection error and not as a TLS one.
    if (sslerr == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
        hlv_connection_error(c, err, "peer closed connection in SSL handshake");
        return HLV_ERROR;
    }

    if (rejectable && c->ssl->handshake_rejected) {
        hlv_connection_error(c, err, "handshake rejected");
        // The message above does not use up the queue, and what stays in it would be reported as
        // stale by the next TLS call.
        ERR_clear_error();
        return HLV_ERROR;
    }

    c->read->error = 1;

    hlv_ssl_connection_error(c, sslerr, err, text);

    return HLV_ERROR;
}


static hlv_int_t
hlv_ssl_try_early_data(hlv_connection_t *c)
{
    int     n, sslerr;
    u_char  buf;
    size_t  readbytes;

    hlv_ssl_clear_error(c->log);

    readbytes = 0;

    // Asks for a single byte, enough to learn whether the client sends early data at all. The byte
    // cannot be put back, so early_buf keeps it for hlv_ssl_recv_early.
    n = SSL_read_early_data(c->ssl->connection, &buf, 1, &readbytes);

    if (n == SSL_READ_EARLY_DATA_FINISH) {
        // No early data: with the flag cleared, the call below takes the ordinary path and does
        // not come back here.
        c->ssl->try_early_data = 0;
        return hlv_ssl_handshake(c);
    }

    if (n == SSL_READ_EARLY_DATA_SUCCESS) {

        c->ssl->try_early_data = 0;

        c->ssl->early_buf = buf;
        c->ssl->early_preread = 1;

        // Early data may be read and answered before the handshake is complete. Until the flag is
        // cleared, hlv_ssl_recv and hlv_ssl_write go to their early forms.
        c->ssl->in_early = 1;

        if (hlv_ssl_install_io(c) != HLV_OK) {
            return HLV_ERROR;
        }

        return hlv_ssl_handshake_ocsp(c);
    }

    /* SSL_READ_EARLY_DATA_ERROR */

    sslerr = SSL_get_error(c->ssl->connection, n);

    if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
        return hlv_ssl_wait(c, sslerr);
    }

    return hlv_ssl_handshake_failed(c, sslerr, 0,
                                    "SSL_read_early_data() failed");
}


// Serves both events during the handshake. The owner's handler runs once the outcome is known, for
// success and failure alike, and has to look at handshaked.
void
hlv_ssl_handshake_handler(hlv_event_t *ev)
{
    hlv_connection_t  *c = (hlv_connection_t *) ev->data;

    /* the owner sees which: a timeout, or its connection reclaimed */

    if (ev->timedout || c->close) {
        c->ssl->handler(c);
        return;
    }

    if (hlv_ssl_handshake(c) == HLV_AGAIN) {
        return;
    }

    c->ssl->handler(c);
}


// Fills the chain's buffers from their last pointers on, without moving these: the caller gets the
// number of bytes and advances them itself. A limit of 0 means none.
ssize_t
hlv_ssl_recv_chain(hlv_connection_t *c, hlv_chain_t *cl, off_t limit)
{
    u_char     *last;
    ssize_t     n, bytes;
    size_t      size;
    hlv_buf_t  *b;

    bytes = 0;

    b = cl->buf;
    last = b->last;

    for ( ;; ) {
        size = b->end - last;

        if (limit) {
            if (bytes >= limit) {
                return bytes;
            }

            // With a limit of 10 and two buffers of 8 free bytes each, the first read asks for 8
            // and the second for 10 - 8 = 2. The next pass stops at the limit.
            if (bytes + (ssize_t) size > limit) {
                size = (size_t) (limit - bytes);
            }
        }

        n = hlv_ssl_recv(c, last, size);

        if (n > 0) {
            last += n;
            bytes += n;

            // Nothing more can be read now, so the bytes are returned without a call that would
            // just report a wait.
            if (!c->read->ready) {
                return bytes;
            }

            if (last == b->end) {
                cl = cl->next;

                if (cl == NULL) {
                    return bytes;
                }

                b = cl->buf;
                last = b->last;
            }

            continue;
        }

        if (bytes) {
            // An end or error behind received data is not lost. The data is returned now, and
            // ready makes the caller read again and meet the result then.
            if (n == 0 || n == HLV_ERROR) {
                c->read->ready = 1;
            }

            return bytes;
        }

        return n;
    }
}


/*
 * what a read that stops returns: the bytes it has, else the end, the
 * error or the wait that the last library read reported
 */

static ssize_t
hlv_ssl_recv_done(hlv_connection_t *c, ssize_t bytes)
{
    if (bytes) {
        // The end or the error is still to be reported, so the event stays ready; c->ssl->last
        // keeps it for the next call.
        if (c->ssl->last != HLV_AGAIN) {
            c->read->ready = 1;
        }

        return bytes;
    }

    switch (c->ssl->last) {

    case HLV_DONE:
        c->read->ready = 0;
        c->read->eof = 1;
        return 0;

    case HLV_ERROR:
        c->read->error = 1;
        return HLV_ERROR;

    default:
        return HLV_AGAIN;
    }
}


/*
 * Whether the library's last read of the socket came back short, so that
 * the socket is empty: the edge-triggered loop then needs no read that
 * meets EAGAIN.  The socket's available count says it: 0 after a short
 * read, unknown after a full one.
 */
static long
hlv_ssl_read_callback(BIO *b, int oper, const char *argp, size_t len,
    int argi, long argl, int ret, size_t *processed)
{
    hlv_connection_t  *c;

    (void) argp;
    (void) argi;
    (void) argl;

    // Runs after each read of the socket BIO. Asked for 8192 bytes and given 500, the socket is
    // empty and available becomes 0; given all 8192, more may be waiting and it becomes -1.
    if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0) {
        c = (hlv_connection_t *) BIO_get_callback_arg(b);
        c->read->available = (processed && *processed < len) ? 0 : -1;
    }

    // The library uses the callback's result as that of the read, so it must be passed on
    // unchanged.
    return ret;
}


/* the data read and nothing left of it in the library or the socket */
static bool
hlv_ssl_drained(hlv_connection_t *c)
{
    // Three reasons to go on reading: the socket may hold more, the peer's close has not been
    // picked up yet, or the library still has unread records.
    if (c->read->available != 0 || c->read->pending_eof
        || SSL_has_pending(c->ssl->connection))
    {
        return false;
    }

    /* as for a short read of a plain socket */
    if (!((hlv_event_flags & HLV_USE_EPOLL_EVENT) && hlv_use_epoll_rdhup)
        && (hlv_event_flags & HLV_USE_GREEDY_EVENT))
    {
        // Such a method clears ready only after EAGAIN, so the read has to be repeated until it
        // meets it.
        return false;
    }

    c->read->ready = 0;

    return true;
}


// Reads until the caller's buffer is full or nothing is left, and keeps the event's ready and
// available in line with both the socket and the library. It returns the byte count, 0 at the end,
// HLV_AGAIN or HLV_ERROR.
ssize_t
hlv_ssl_recv(hlv_connection_t *c, u_char *buf, size_t size)
{
    int   n, bytes;
    BIO  *rbio;

    if (c->ssl->in_early) {
        return hlv_ssl_recv_early(c, buf, size);
    }

    // An end or error is final: it is reported again without calling the library.
    if (c->ssl->last == HLV_ERROR || c->ssl->last == HLV_DONE) {
        return hlv_ssl_recv_done(c, 0);
    }

    bytes = 0;

    hlv_ssl_clear_error(c->log);

    rbio = SSL_get_rbio(c->ssl->connection);

    // Installed at the first read on this BIO; the check keeps later calls from repeating it.
    if (rbio && BIO_get_callback_ex(rbio) == NULL) {
        BIO_set_callback_arg(rbio, (char *) c);
        BIO_set_callback_ex(rbio, hlv_ssl_read_callback);
    }

    /*
     * SSL_read() may return data in parts, so try to read
     * until SSL_read() would return no data, or the socket is empty
     */

    for ( ;; ) {

        n = SSL_read(c->ssl->connection, buf, (int) size);

        if (n > 0) {
            bytes += n;
        }

        c->ssl->last = hlv_ssl_handle_recv(c, n);

        if (c->ssl->last == HLV_OK) {

            size -= n;

            if (size == 0) {
                c->read->ready = 1;

                // With 1000 bytes known in the socket and 400 returned, 600 remain. With 0 known
                // and 400 returned, the result is -400: the data came out of the library's
                // buffers, and more of it may be there.
                if (c->read->available >= 0) {
                    c->read->available -= bytes;

                    /*
                     * the library may hold decrypted data the socket no
                     * longer shows: come back on the next loop turn
                     */

                    if (c->read->available < 0) {
                        c->read->available = 0;
                        c->read->ready = 0;

                        // An event is linked into one posted queue at a time, so it has to leave
                        // the old one first.
                        if (c->read->posted) {
                            hlv_delete_posted_event(c->read);
                        }

                        hlv_post_event(c->read, &hlv_posted_next_events);
                    }

                } else {
                    int  avail;

                    // The last socket read was a full one, so how much is left is unknown; the
                    // kernel is asked.
                    if (ioctl(c->fd, FIONREAD, &avail) == -1) {
                        c->read->ready = 0;
                        c->read->error = 1;
                        hlv_connection_error(c, hlv_socket_errno,
                                             "ioctl(FIONREAD) failed");
                        return HLV_ERROR;
                    }

                    c->read->available = avail;
                }

                return bytes;
            }

            buf += n;

            // The buffer has room left, but when library and socket are both empty, this saves a
            // read that would end in EAGAIN.
            if (hlv_ssl_drained(c)) {
                return bytes;
            }

            continue;
        }

        if (bytes || c->ssl->last != HLV_OK) {
            return hlv_ssl_recv_done(c, bytes);
        }
    }
}


static ssize_t
hlv_ssl_recv_early(hlv_connection_t *c, u_char *buf, size_t size)
{
    int     n, bytes;
    size_t  readbytes;

    if (c->ssl->last == HLV_ERROR || c->ssl->last == HLV_DONE) {
        return hlv_ssl_recv_done(c, 0);
    }

    bytes = 0;

    hlv_ssl_clear_error(c->log);

    // An early write is still unfinished. Reading resumes when hlv_ssl_write_early completes it,
    // clears the flag and posts the read event.
    if (c->ssl->write_blocked) {
        return HLV_AGAIN;
    }

    // The byte that hlv_ssl_try_early_data took comes first, then the rest is read behind it.
    if (c->ssl->early_preread) {

        if (size == 0) {
            c->read->ready = 0;
            c->read->eof = 1;
            return 0;
        }

        *buf = c->ssl->early_buf;

        c->ssl->early_preread = 0;

        bytes = 1;
        size -= 1;
        buf += 1;
    }

    if (c->ssl->write_blocked) {
        return bytes;
    }

    for ( ;; ) {

        readbytes = 0;

        n = SSL_read_early_data(c->ssl->connection, buf, size, &readbytes);

        if (n == SSL_READ_EARLY_DATA_SUCCESS) {

            // The 1 stands for success and is not a byte count; it lets a write that was waiting
            // for readability run again.
            c->ssl->last = hlv_ssl_handle_recv(c, 1);

            bytes += readbytes;
            size -= readbytes;

            if (size == 0) {
                c->read->ready = 1;
                return bytes;
            }

            buf += readbytes;

            continue;
        }

        if (n == SSL_READ_EARLY_DATA_FINISH) {

            c->ssl->last = hlv_ssl_handle_recv(c, 1);
            // The early data is complete, so ordinary reads follow. Bytes already collected are
            // returned first, with ready set so that the caller comes back for the rest; with
            // none, the ordinary read starts here.
            c->ssl->in_early = 0;

            if (bytes) {
                c->read->ready = 1;
                return bytes;
            }

            return hlv_ssl_recv(c, buf, size);
        }

        /* SSL_READ_EARLY_DATA_ERROR */

        c->ssl->last = hlv_ssl_handle_recv(c, 0);

        if (bytes || c->ssl->last != HLV_OK) {
            return hlv_ssl_recv_done(c, bytes);
        }
    }
}


/* a write that waited for readability is over: the write side runs again */

static hlv_int_t
hlv_ssl_restore_write_handler(hlv_connection_t *c)
{
    if (c->ssl->saved_write_handler == NULL) {
        return HLV_OK;
    }

    // The writer gets its own handler back, which hlv_ssl_write_handler had replaced.
    c->write->handler = c->ssl->saved_write_handler;
    c->ssl->saved_write_handler = NULL;
    c->write->ready = 1;

    if (hlv_handle_write_event(c->write, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    // The writable edge may have been spent while the read was using the write event, so the
    // writer is started from the queue.
    hlv_post_event(c->write, &hlv_posted_events);

    return HLV_OK;
}


// Turns the result of a library read into HLV_OK, HLV_AGAIN, HLV_DONE for the end, or HLV_ERROR,
// and keeps the event bits in step. The callers store it in c->ssl->last.
static hlv_int_t
hlv_ssl_handle_recv(hlv_connection_t *c, int n)
{
    int        sslerr;
    hlv_err_t  err;

    if (n > 0) {
        return hlv_ssl_restore_write_handler(c);
    }

    sslerr = SSL_get_error(c->ssl->connection, n);

    err = (sslerr == SSL_ERROR_SYSCALL) ? hlv_socket_errno : 0;

    if (sslerr == SSL_ERROR_WANT_READ) {

        // The read waits for the socket to become readable again, so it no longer needs the write
        // event and gives it back.
        if (hlv_ssl_restore_write_handler(c) != HLV_OK) {
            return HLV_ERROR;
        }

        c->read->ready = 0;
        return HLV_AGAIN;
    }

    if (sslerr == SSL_ERROR_WANT_WRITE) {

        c->write->ready = 0;

        if (hlv_handle_write_event(c->write, 0) != HLV_OK) {
            return HLV_ERROR;
        }

        /* the read waits for writability: the write event reads */

        if (c->ssl->saved_write_handler == NULL) {
            c->ssl->saved_write_handler = c->write->handler;
            c->write->handler = hlv_ssl_write_handler;
        }

        return HLV_AGAIN;
    }

    // At the end or after an error the session counts as closed in both directions, and a later
    // hlv_ssl_shutdown does it quietly.
    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;

    // No queued error means that the peer has closed, with or without close_notify, which is a
    // normal end.
    if (sslerr == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
        return HLV_DONE;
    }

    hlv_ssl_connection_error(c, sslerr, err, "SSL_read() failed");

    return HLV_ERROR;
}


// Stands in as the write handler while a read needs writability: running the read handler repeats
// the library read, which then finishes its write.
static void
hlv_ssl_write_handler(hlv_event_t *wev)
{
    hlv_connection_t  *c = (hlv_connection_t *) wev->data;

    c->read->handler(c->read);
}


/*
 * The records of one batch leave in one write: while the batch is written
 * a buffering layer stands in front of the socket, and goes once it has
 * written all.  Room for the records of 64 KiB and their overhead.
 */

#define HLV_SSL_BATCH_SIZE  (5 * (HLV_SSL_BUFSIZE + 256))

/* the layers of written batches, kept by the worker for the next ones */
#define HLV_SSL_BATCH_KEPT  8

// A stack: the first hlv_ssl_batch_nbios entries hold a layer that is flushed, unlinked and owned
// by the stack.
static BIO         *hlv_ssl_batch_bios[HLV_SSL_BATCH_KEPT];
static hlv_uint_t   hlv_ssl_batch_nbios;


// Puts a buffering layer in front of the socket for the records to come. Null means that the
// records go to the socket one by one, so callers need not treat it as an error.
static BIO *
hlv_ssl_batch_start(hlv_connection_t *c)
{
    BIO  *bio, *sock;
    SSL  *ssl;

    ssl = c->ssl->connection;

    // During a handshake the library has a buffer of its own in this place. With sendfile, data
    // goes straight to the socket and would overtake records waiting in the layer.
    if (SSL_in_init(ssl) || c->ssl->sendfile) {
        return NULL;
    }

    sock = SSL_get_wbio(ssl);

    if (hlv_ssl_batch_nbios) {
        bio = hlv_ssl_batch_bios[--hlv_ssl_batch_nbios];

    } else {
        bio = BIO_new(BIO_f_buffer());
        if (bio == NULL) {
            return NULL;
        }

        if (BIO_set_write_buffer_size(bio, HLV_SSL_BATCH_SIZE) <= 0) {
            BIO_free(bio);
            return NULL;
        }
    }

    /* the library frees the wbio it replaces: the socket stays, linked */
    BIO_up_ref(sock);
    (void) BIO_push(bio, sock);
    // The SSL object owns the layer now, and the layer the extra socket reference. Records collect
    // in the layer until it is full or hlv_ssl_batch_end flushes it.
    SSL_set0_wbio(ssl, bio);

    return bio;
}


/* the batch written out: the socket is the wbio again */
static hlv_int_t
hlv_ssl_batch_end(hlv_connection_t *c, BIO *bio)
{
    if (BIO_flush(bio) <= 0) {

        // The socket is full. The layer stays in place with the unsent records, and
        // hlv_ssl_batch_pending finds it at the next call.
        if (BIO_should_retry(bio)) {
            c->write->ready = 0;
            return HLV_AGAIN;
        }

        c->ssl->no_wait_shutdown = 1;
        c->ssl->no_send_shutdown = 1;
        c->write->error = 1;

        hlv_ssl_error(HLV_LOG_ERR, c->log, hlv_socket_errno,
                      "BIO_flush() failed");

        return HLV_ERROR;
    }

    /* the library frees the wbio it replaces: this one is kept */
    if (hlv_ssl_batch_nbios < HLV_SSL_BATCH_KEPT) {
        // The extra reference keeps the layer alive when the SSL object drops its own. BIO_pop()
        // unlinks the layer and returns the socket BIO, whose reference passes to the SSL object.
        BIO_up_ref(bio);
        SSL_set0_wbio(c->ssl->connection, BIO_pop(bio));
        hlv_ssl_batch_bios[hlv_ssl_batch_nbios++] = bio;
        return HLV_OK;
    }

    // The stack is full: the SSL object held the last reference to the layer, so it is freed here.
    SSL_set0_wbio(c->ssl->connection, BIO_pop(bio));

    return HLV_OK;
}


/* a batch that is still being written out, null for none */
static BIO *
hlv_ssl_batch_pending(hlv_connection_t *c)
{
    BIO  *bio;

    bio = SSL_get_wbio(c->ssl->connection);

    // A buffer found during a handshake is the library's own and must not be taken for a batch.
    if (SSL_in_init(c->ssl->connection)
        || BIO_method_type(bio) != BIO_TYPE_BUFFER)
    {
        return NULL;
    }

    return bio;
}


/*
 * OpenSSL has no SSL_writev() so we copy several bufs into our 16K buffer
 * before the SSL_write() call to decrease a SSL overhead.
 */

hlv_chain_t *
hlv_ssl_send_chain(hlv_connection_t *c, hlv_chain_t *in, off_t limit)
{
    // Gathers the chain into records and writes them. The return value is the first link not fully
    // taken, or null when all were. Bytes copied into c->ssl->buf count as taken though they may
    // not have left yet; then HLV_SSL_BUFFERED is set in c->buffered, and the caller has to call
    // again, with a null chain if it has no more.
    int          n;
    BIO         *batch;
    hlv_int_t    rc;
    hlv_uint_t   flush;
    ssize_t      send, size;
    hlv_buf_t   *buf;

    // Without buffering each link is written by itself, and pos moves by what was accepted, so a
    // later call goes on at the right byte.
    if (!c->ssl->buffer) {

        while (in) {
            if (hlv_buf_special(in->buf)) {
                in = in->next;
                continue;
            }

            n = hlv_ssl_write(c, in->buf->pos, in->buf->last - in->buf->pos);

            if (n == HLV_ERROR) {
                return HLV_CHAIN_ERROR;
            }

            if (n == HLV_AGAIN) {
                return in;
            }

            in->buf->pos += n;

            if (in->buf->pos == in->buf->last) {
                in = in->next;
            }
        }

        return in;
    }

    /* the maximum limit size is the maximum int32_t value - the page size */

    if (limit == 0 || limit > (off_t) (HLV_MAX_INT32_VALUE - hlv_pagesize)) {
        limit = HLV_MAX_INT32_VALUE - hlv_pagesize;
    }

    batch = hlv_ssl_batch_pending(c);

    // Records of the previous call are still on their way. They must be gone before new ones are
    // made, or the caller would keep adding to a full socket.
    if (batch) {
        rc = hlv_ssl_batch_end(c, batch);

        if (rc == HLV_ERROR) {
            return HLV_CHAIN_ERROR;
        }

        if (rc == HLV_AGAIN) {
            c->buffered |= HLV_SSL_BUFFERED;
            return in;
        }

        batch = NULL;
    }

    buf = c->ssl->buf;

    if (buf == NULL) {
        buf = hlv_create_temp_buf(c->pool, c->ssl->buffer_size);
        if (buf == NULL) {
            return HLV_CHAIN_ERROR;
        }

        c->ssl->buf = buf;
    }

    // hlv_ssl_free_buffer gave the memory back while the connection was idle; the buffer's header
    // was kept.
    if (buf->start == NULL) {
        buf->start = (u_char *) hlv_palloc(c->pool, c->ssl->buffer_size);
        if (buf->start == NULL) {
            return HLV_CHAIN_ERROR;
        }

        buf->pos = buf->start;
        buf->last = buf->start;
        buf->end = buf->start + c->ssl->buffer_size;
    }

    // Bytes kept from an earlier call count toward the limit too.
    send = buf->last - buf->pos;

    // A call without data means that what is held has to go out. Otherwise the wish to flush is
    // carried over from the call that could not finish.
    flush = (in == NULL) ? 1 : buf->flush;

    for ( ;; ) {

        while (in && buf->last < buf->end && send < limit) {
            if (in->buf->last_buf || in->buf->flush) {
                flush = 1;
            }

            if (hlv_buf_special(in->buf)) {
                in = in->next;
                continue;
            }

            // File data cannot be copied from memory when sendfile is on, so what has been
            // gathered so far is written first.
            if (in->buf->in_file && c->ssl->sendfile) {
                flush = 1;
                break;
            }

            size = in->buf->last - in->buf->pos;

            // With a buffer of 16384 bytes and two links of 10000, the first pass takes 10000 and
            // 6384 and writes a full record. The second holds the last 3616 bytes, which go out if
            // a flush is asked for and otherwise wait.
            if (size > buf->end - buf->last) {
                size = buf->end - buf->last;
            }

            if (send + size > limit) {
                size = (ssize_t) (limit - send);
            }

            hlv_memcpy(buf->last, in->buf->pos, size);

            buf->last += size;
            in->buf->pos += size;
            send += size;

            if (in->buf->pos == in->buf->last) {
                in = in->next;
            }
        }

        // A part-filled buffer is held back in the hope of more data, as each record carries its
        // own overhead.
        if (!flush && send < limit && buf->last < buf->end) {
            break;
        }

        size = buf->last - buf->pos;

        if (size == 0) {

            // The copy loop stopped at a file link with nothing gathered before it. No code here
            // sends such a link, so the call fails instead of returning without progress.
            if (in && in->buf->in_file && send < limit) {
                hlv_log_error(HLV_LOG_ALERT, c->log, 0,
                              "SSL_sendfile() not available");
                return HLV_CHAIN_ERROR;
            }

            buf->flush = 0;
            c->buffered &= ~HLV_SSL_BUFFERED;

            return in;
        }

        // A lone record goes straight to the socket; the layer pays off when at least one more
        // follows.
        if (batch == NULL && in && send < limit) {
            /* more records follow this one */
            batch = hlv_ssl_batch_start(c);
        }

        n = hlv_ssl_write(c, buf->pos, size);

        if (n == HLV_ERROR) {
            return HLV_CHAIN_ERROR;
        }

        // pos is left alone. The library demands that an unfinished SSL_write() is repeated with
        // the same data, and the connection's own buffer keeps that data in place until then.
        if (n == HLV_AGAIN) {
            break;
        }

        buf->pos += n;

        if (n < size) {
            break;
        }

        flush = 0;

        buf->pos = buf->start;
        buf->last = buf->start;

        if (in == NULL || send >= limit) {
            break;
        }
    }

    // Remembered for the next call, so that a flush cut short by a full socket is still carried
    // out.
    buf->flush = flush;

    rc = batch ? hlv_ssl_batch_end(c, batch) : HLV_OK;

    if (rc == HLV_ERROR) {
        return HLV_CHAIN_ERROR;
    }

    // The buffer can be empty while records wait in the batch layer, so both are checked before
    // the connection counts as sent.
    if (buf->pos < buf->last || rc == HLV_AGAIN) {
        c->buffered |= HLV_SSL_BUFFERED;

    } else {
        c->buffered &= ~HLV_SSL_BUFFERED;
    }

    return in;
}


/* a read that waited for writability is over: the read side runs again */

static hlv_int_t
hlv_ssl_restore_read_handler(hlv_connection_t *c)
{
    if (c->ssl->saved_read_handler == NULL) {
        return HLV_OK;
    }

    // The mirror of hlv_ssl_restore_write_handler: the reader gets its handler back, and is posted
    // because its edge may have been spent on the write.
    c->read->handler = c->ssl->saved_read_handler;
    c->ssl->saved_read_handler = NULL;
    c->read->ready = 1;

    if (hlv_handle_read_event(c->read, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    hlv_post_event(c->read, &hlv_posted_events);

    return HLV_OK;
}


/* the write waits for readability: the read event writes */

static hlv_int_t
hlv_ssl_block_on_read(hlv_connection_t *c)
{
    c->read->ready = 0;

    if (hlv_handle_read_event(c->read, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    if (c->ssl->saved_read_handler == NULL) {
        c->ssl->saved_read_handler = c->read->handler;
        c->read->handler = hlv_ssl_read_handler;
    }

    return HLV_AGAIN;
}


// Writes one piece and returns the bytes taken, HLV_AGAIN or HLV_ERROR. After HLV_AGAIN the caller
// must offer the same data again.
ssize_t
hlv_ssl_write(hlv_connection_t *c, u_char *data, size_t size)
{
    int        n, sslerr;
    hlv_err_t  err;

    if (c->ssl->in_early) {
        return hlv_ssl_write_early(c, data, size);
    }

    hlv_ssl_clear_error(c->log);

    n = SSL_write(c->ssl->connection, data, (int) size);

    if (n > 0) {

        if (hlv_ssl_restore_read_handler(c) != HLV_OK) {
            return HLV_ERROR;
        }

        // Counts the data before encryption, not the bytes on the wire.
        c->sent += n;

        return n;
    }

    sslerr = SSL_get_error(c->ssl->connection, n);

    if (sslerr == SSL_ERROR_ZERO_RETURN) {

        /* a zero-return from a write can only come from the socket */

        sslerr = SSL_ERROR_SYSCALL;
    }

    err = (sslerr == SSL_ERROR_SYSCALL) ? hlv_socket_errno : 0;

    if (sslerr == SSL_ERROR_WANT_WRITE) {

        // The write waits for the socket's own writability now, so a borrowed read event goes back
        // to the reader.
        if (hlv_ssl_restore_read_handler(c) != HLV_OK) {
            return HLV_ERROR;
        }

        c->write->ready = 0;
        return HLV_AGAIN;
    }

    if (sslerr == SSL_ERROR_WANT_READ) {
        return hlv_ssl_block_on_read(c);
    }

    // The session cannot be used after this, so a later shutdown neither sends close_notify nor
    // waits for one.
    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;
    c->write->error = 1;

    hlv_ssl_connection_error(c, sslerr, err, "SSL_write() failed");

    return HLV_ERROR;
}


// The form of hlv_ssl_write used while in_early is set. It handles results in the same way, but
// also holds off early reads while a write is unfinished.
static ssize_t
hlv_ssl_write_early(hlv_connection_t *c, u_char *data, size_t size)
{
    int        n, sslerr;
    size_t     written;
    hlv_err_t  err;

    hlv_ssl_clear_error(c->log);

    written = 0;

    n = SSL_write_early_data(c->ssl->connection, data, size, &written);

    if (n > 0) {

        if (hlv_ssl_restore_read_handler(c) != HLV_OK) {
            return HLV_ERROR;
        }

        // The read side was refused by hlv_ssl_recv_early during the block and may get no new
        // event, so it is posted.
        if (c->ssl->write_blocked) {
            c->ssl->write_blocked = 0;
            hlv_post_event(c->read, &hlv_posted_events);
        }

        c->sent += written;

        return written;
    }

    sslerr = SSL_get_error(c->ssl->connection, n);

    err = (sslerr == SSL_ERROR_SYSCALL) ? hlv_socket_errno : 0;

    if (sslerr == SSL_ERROR_WANT_WRITE) {

        if (hlv_ssl_restore_read_handler(c) != HLV_OK) {
            return HLV_ERROR;
        }

        c->ssl->write_blocked = 1;
        c->write->ready = 0;
        return HLV_AGAIN;
    }

    if (sslerr == SSL_ERROR_WANT_READ) {
        return hlv_ssl_block_on_read(c);
    }

    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;
    c->write->error = 1;

    hlv_ssl_connection_error(c, sslerr, err, "SSL_write_early_data() failed");

    return HLV_ERROR;
}


// Stands in as the read handler while a write needs readability: running the write handler repeats
// the library write, which then finishes its read.
static void
hlv_ssl_read_handler(hlv_event_t *rev)
{
    hlv_connection_t  *c = (hlv_connection_t *) rev->data;

    c->write->handler(c->write);
}


// Gives back an idle connection's buffer memory. What the buffer holds is lost, so it must have
// been written out. If the pool cannot free it, start stays set and the memory is used again.
void
hlv_ssl_free_buffer(hlv_connection_t *c)
{
    if (c->ssl->buf && c->ssl->buf->start) {
        if (hlv_pfree(c->pool, c->ssl->buf->start) == HLV_OK) {
            c->ssl->buf->start = NULL;
        }
    }
}


// Ends the TLS session and may take several events: HLV_AGAIN means that hlv_ssl_shutdown_handler
// will call again and then run c->ssl->handler. With any other result c->ssl is null, unless
// shutdown_without_free was set.
hlv_int_t
hlv_ssl_shutdown(hlv_connection_t *c)
{
    int        n, sslerr, mode;
    hlv_int_t  rc;
    hlv_err_t  err;

    hlv_ssl_ocsp_cleanup(c);

    rc = HLV_OK;

    if (SSL_in_init(c->ssl->connection)) {
        /*
         * OpenSSL 1.0.2f+ complains "SSL_shutdown:shutdown while in init"
         * when the handshake never ended: there is nothing to close
         */
        goto done;
    }

    // After a timeout or an error, or with data unsent, a close_notify would be useless or
    // misleading. Marking both directions closed in quiet mode makes SSL_shutdown() finish without
    // touching the socket.
    if (c->timedout || c->error || c->buffered) {
        mode = SSL_RECEIVED_SHUTDOWN|SSL_SENT_SHUTDOWN;
        SSL_set_quiet_shutdown(c->ssl->connection, 1);

    } else {
        mode = SSL_get_shutdown(c->ssl->connection);

        // Each flag tells the library that one half is done. With no_wait_shutdown alone,
        // close_notify is sent and the peer's is not waited for; with both, nothing is sent.
        if (c->ssl->no_wait_shutdown) {
            mode |= SSL_RECEIVED_SHUTDOWN;
        }

        if (c->ssl->no_send_shutdown) {
            mode |= SSL_SENT_SHUTDOWN;
        }

        if (c->ssl->no_wait_shutdown && c->ssl->no_send_shutdown) {
            SSL_set_quiet_shutdown(c->ssl->connection, 1);
        }
    }

    SSL_set_shutdown(c->ssl->connection, mode);

    // The queue is consulted below, so errors left by other connections must be gone first.
    hlv_ssl_clear_error(c->log);

    n = SSL_shutdown(c->ssl->connection);

    /* close_notify went out and the peer's has not come yet: try once more */

    if (n == 0) {
        n = SSL_shutdown(c->ssl->connection);
    }

    if (n == 1) {
        goto done;
    }

    sslerr = SSL_get_error(c->ssl->connection, n);

    if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
        c->read->handler = hlv_ssl_shutdown_handler;
        c->write->handler = hlv_ssl_shutdown_handler;

        if (sslerr == SSL_ERROR_WANT_READ) {
            c->read->ready = 0;

        } else {
            c->write->ready = 0;
        }

        if (hlv_handle_read_event(c->read, 0) != HLV_OK) {
            rc = HLV_ERROR;
            goto done;
        }

        if (hlv_handle_write_event(c->write, 0) != HLV_OK) {
            rc = HLV_ERROR;
            goto done;
        }

        // The peer gets 3000 ms. When the timer fires, the handler sets c->timedout, and the next
        // call takes the quiet branch above and ends.
        hlv_add_timer(c->read, 3000);

        return HLV_AGAIN;
    }

    // A peer that just went away is no failure of the shutdown.
    if (sslerr == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
        goto done;
    }

    err = (sslerr == SSL_ERROR_SYSCALL) ? hlv_socket_errno : 0;

    hlv_ssl_connection_error(c, sslerr, err, "SSL_shutdown() failed");

    rc = HLV_ERROR;

done:

    // The owner keeps the SSL object and frees it through a later call. The flag is cleared, so it
    // holds for one shutdown.
    if (c->ssl->shutdown_without_free) {
        c->ssl->shutdown_without_free = 0;
        c->recv = hlv_recv;
        return rc;
    }

    SSL_free(c->ssl->connection);
    c->ssl = NULL;
    c->recv = hlv_recv;

    return rc;
}


static void
hlv_ssl_shutdown_handler(hlv_event_t *ev)
{
    hlv_connection_t           *c = (hlv_connection_t *) ev->data;
    // Fetched first, because a finished shutdown sets c->ssl to null.
    hlv_connection_handler_pt   handler = c->ssl->handler;

    if (ev->timedout) {
        c->timedout = 1;
    }

    if (hlv_ssl_shutdown(c) == HLV_AGAIN) {
        return;
    }

    handler(c);
}


/*
 * The failures a peer can cause, by errno or by the reason of the TLS
 * library's own first queued error: OpenSSL 3.0 queues its provider's
 * reason before it (a record that does not decrypt after a TLS 1.2
 * handshake reads "cipher operation failed" first).
 */

static hlv_uint_t
hlv_ssl_peer_caused(int sslerr, hlv_err_t err, int reason)
{
    if (sslerr == SSL_ERROR_SYSCALL) {
        switch (err) {
        case HLV_EPIPE:
        case HLV_ENETDOWN:
        case HLV_ENETUNREACH:
        case HLV_ECONNRESET:
        case HLV_ENOTCONN:
        case HLV_ETIMEDOUT:
        case HLV_ECONNREFUSED:
        case HLV_EHOSTDOWN:
        case HLV_EHOSTUNREACH:
            return 1;
        }

        return 0;
    }

    // The reason is meaningful for protocol errors alone; other results are not put down to the
    // peer.
    if (sslerr != SSL_ERROR_SSL) {
        return 0;
    }

    static const uint16_t  reasons[] = {
        101, 103, 108, 110, 118, 129, 149, 151, 152, 155, 156, 159, 183,
        186, 187, 193, 213, 226, 227, 234, 235, 244, 245, 246, 252, 258,
        267, 281, 291, 306, 335, 336, 337, 338, 345, 373, 377, 396,

        /* alerts the peer sent: 1000 plus the alert's number */
        1000, 1010, 1020, 1021, 1022, 1030,
        1040, 1041, 1042, 1043, 1044, 1045, 1046, 1047, 1048, 1049, 1050,
        1051, 1060, 1070, 1071, 1080, 1090, 1100,
    };

    for (uint16_t r : reasons) {
        if (reason == r) {
            return 1;
        }
    }

    return 0;
}


// Logs a failed library call on a connection. Failures that a peer can cause at will are lowered
// to the level chosen by c->log_error, and the rest stay critical.
void
hlv_ssl_connection_error(hlv_connection_t *c, int sslerr, hlv_err_t err,
    const char *text)
{
    int          reason;
    u_char      *p, *last;
    hlv_uint_t   level = HLV_LOG_CRIT;
    u_char       errstr[HLV_SSL_ERRSTR_SIZE];

    /* the queue decides the level, so it is read whatever the level */

    last = errstr + HLV_SSL_ERRSTR_SIZE;

    // One byte is held back from the text, so the closing bracket of the error list still fits.
    p = hlv_slprintf(errstr, last - 1, "%s", text);
    p = hlv_ssl_error_queue(p, last, &reason);

    if (hlv_ssl_peer_caused(sslerr, err, reason)) {

        switch (c->log_error) {

        case HLV_ERROR_IGNORE_ECONNRESET:
        case HLV_ERROR_INFO:
            level = HLV_LOG_INFO;
            break;

        case HLV_ERROR_ERR:
            level = HLV_LOG_ERR;
            break;

        // Other settings leave a failure caused by the peer at the critical level.
        default:
            break;
        }
    }

    // The text is printed by length, as it has no terminating zero byte.
    hlv_log_error(level, c->log, err, "%*s", (size_t) (p - errstr), errstr);
}


// SSL_get_error() also looks at the queue, so an error left behind by another connection would
// make a simple wait look like a failure. Leftovers are logged and dropped before the call.
void
hlv_ssl_clear_error(hlv_log_t *log)
{
    if (ERR_peek_error()) {
        hlv_ssl_error(HLV_LOG_ALERT, log, 0, "ignoring stale global SSL error");
    }

    ERR_clear_error();
}


void
hlv_ssl_error_unchecked(hlv_uint_t level, hlv_log_t *log, hlv_err_t err,
    const char *fmt, ...)
{
    u_char         *p, *last;
    va_list         args;
    u_char          errstr[HLV_SSL_ERRSTR_SIZE];

    // The message would not be written, but the queue must be emptied all the same, or the next
    // call would see these errors.
    if (log->log_level < level) {
        ERR_clear_error();
        return;
    }

    last = errstr + HLV_SSL_ERRSTR_SIZE;

    va_start(args, fmt);
    p = hlv_vslprintf(errstr, last - 1, fmt, args);
    va_end(args);

    p = hlv_ssl_error_queue(p, last, NULL);

    hlv_log_error(level, log, err, "%*s", (size_t) (p - errstr), errstr);
}


/*
 * The queued errors as " (SSL: ...)", consumed, earliest first; reason,
 * when asked for, gets the reason of the first one the TLS library raised
 * itself, 0 when none did.
 */

static u_char *
hlv_ssl_error_queue(u_char *p, u_char *last, int *reason)
{
    int             flags;
    const char     *data;
    unsigned long   n;

    if (reason) {
        *reason = 0;
    }

    if (ERR_peek_error()) {
        p = hlv_cpystrn(p, (u_char *) " (SSL:", last - p);

        for ( ;; ) {

            n = ERR_peek_error_data(&data, &flags);

            if (n == 0) {
                break;
            }

            // Keeps the first matching error: once reason is set, later ones do not replace it.
            if (reason && *reason == 0 && ERR_GET_LIB(n) == ERR_LIB_SSL) {
                *reason = ERR_GET_REASON(n);
            }

            /* ERR_error_string_n() requires at least one byte */

            if (p >= last - 1) {
                // No room left in the text, but the loop goes on, because the queue has to be
                // emptied and the reason may still be to come.
                goto next;
            }

            *p++ = ' ';

            ERR_error_string_n(n, (char *) p, last - p);

            // The library ends its text with a zero byte; p moves onto it, so the next piece
            // overwrites it.
            while (p < last && *p) {
                p++;
            }

            // The extra data is printable only when the flag says that it is a string.
            if (p < last && *data && (flags & ERR_TXT_STRING)) {
                *p++ = ':';
                p = hlv_cpystrn(p, (u_char *) data, last - p);
            }

        next:

            (void) ERR_get_error();
        }

        if (p < last) {
            *p++ = ')';
        }
    }

    return p;
}


// Tells whether the peer's certificate was issued for name, as an address or as a host name. It
// does not look at whether the certificate was verified. An empty name or a missing certificate is
// an error.
hlv_int_t
hlv_ssl_check_host(hlv_connection_t *c, hlv_str_t *name)
{
    X509  *cert;

    if (name->len == 0) {
        return HLV_ERROR;
    }

    cert = hlv_ssl_get_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return HLV_ERROR;
    }

    int  rc = hlv_ssl_check_ip(cert, name);

    // Both "no such address" and "not an address" lead on to the host name check. Negative library
    // results count as no match, as just 1 is accepted.
    if (rc != 1) {
        rc = X509_check_host(cert, (char *) name->data, name->len, 0, NULL);
    }

    X509_free(cert);

    return rc == 1 ? HLV_OK : HLV_ERROR;
}


/* an address literal, bracketed or not, against the iPAddress entries:
 * 1 when one holds it, 0 when none does, -2 when it is no address */
static int
hlv_ssl_check_ip(X509 *cert, hlv_str_t *name)
{
    u_char  *p;
    size_t   len;
    char     addr[INET6_ADDRSTRLEN + 1];

    p = name->data;
    len = name->len;

    // "[::1]" becomes "::1", the form the library parses.
    if (len > 2 && p[0] == '[' && p[len - 1] == ']') {
        p++;
        len -= 2;
    }

    // A name too long for the buffer cannot be an address. The test also leaves room for the zero
    // byte, which is needed because name is not terminated.
    if (len >= sizeof(addr)) {
        return -2;
    }

    hlv_memcpy(addr, p, len);
    addr[len] = '\0';

    return X509_check_ip_asc(cert, addr, 0);
}


// Called by the library as the handshake moves on. On the server side it enlarges the library's
// write buffer once per connection, so that a long chain leaves in fewer writes.
void
hlv_ssl_info_callback(const SSL *ssl_conn, int where, int ret)
{
    BIO               *rbio, *wbio;
    hlv_connection_t  *c;

    (void) ret;

    // The constant has more than one bit, so all of them are compared; a plain test would also
    // match events of other kinds.
    if ((where & SSL_CB_ACCEPT_LOOP) != SSL_CB_ACCEPT_LOOP) {
        return;
    }

    c = hlv_ssl_get_connection(ssl_conn);

    if (c == NULL || c->ssl == NULL || c->ssl->handshake_buffer_set) {
        return;
    }

    /*
     * a buffering layer in front of the socket collects the handshake:
     * make it large enough for a long certificate chain
     */

    rbio = SSL_get_rbio(ssl_conn);
    wbio = SSL_get_wbio(ssl_conn);

    // Different BIOs mean that the library has put its buffer in front of the socket. Until then
    // the flag stays clear and the next step tries again.
    if (rbio != wbio) {
        (void) BIO_set_write_buffer_size(wbio, HLV_SSL_BUFSIZE);
        c->ssl->handshake_buffer_set = 1;
    }
}


/* the core module */


static void *
hlv_openssl_create_conf(hlv_cycle_t *cycle)
{
    // Zeroed memory, so engine starts at 0 and the duplicate check works.
    return hlv_pcalloc_type<hlv_openssl_conf_t>(cycle->pool);
}


static char *
hlv_openssl_engine(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_openssl_conf_t  *oscf = (hlv_openssl_conf_t *) conf;
    hlv_str_t           *value;
    ENGINE              *engine;

    (void) cmd;

    if (oscf->engine) {
        return (char *) "is duplicate";
    }

    oscf->engine = 1;

    value = (hlv_str_t *) cf->args->elts;

    engine = hlv_ssl_engine_by_id((char *) value[1].data);

    if (engine == NULL) {
        hlv_ssl_error(HLV_LOG_EMERG, cf->log, 0, "ENGINE_by_id(\"%V\") failed",
                      &value[1]);
        return HLV_CONF_ERROR;
    }

    // Makes the engine the default for each kind of operation it offers, throughout the process.
    if (hlv_ssl_engine_set_default(engine) == 0) {
        hlv_ssl_error(HLV_LOG_EMERG, cf->log, 0,
                      "ENGINE_set_default(\"%V\", ENGINE_METHOD_ALL) failed",
                      &value[1]);
        hlv_ssl_engine_free(engine);
        return HLV_CONF_ERROR;
    }

    // The reference from the lookup is no longer needed, as the library holds its own for the
    // defaults.
    hlv_ssl_engine_free(engine);

    return HLV_CONF_OK;
}


// The library releases its global state by itself when the process exits, so there is nothing to
// do here.
static void
hlv_openssl_exit(hlv_cycle_t *cycle)
{
    (void) cycle;
}
