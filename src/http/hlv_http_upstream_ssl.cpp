/*
 * TLS to the backend: the server name, a client certificate chosen per
 * request, a saved session offered, the handshake and the checks of the
 * backend's certificate, before the request goes out.
 *
 * A saved session is offered only to a connection made with the same
 * context, server name and client certificate as the one it came from:
 * each connection carries a digest of those as its session id context,
 * and a session with another one is not offered.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


static void hlv_http_upstream_ssl_handshake_handler(hlv_connection_t *c);
static void hlv_http_upstream_ssl_handshake(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_connection_t *c);
static void hlv_http_upstream_ssl_save_session(hlv_connection_t *c);


/* the certificate or its key, and where it was named: a file that cannot be
 * loaded is found only when the location's settings are merged */
char *
hlv_http_upstream_ssl_certificate(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    char                      *rv;
    hlv_http_upstream_conf_t  *ucf;

    rv = hlv_http_set_complex_value_zero_slot(cf, cmd, conf);
    if (rv != HLV_CONF_OK) {
        return rv;
    }

    ucf = static_cast<hlv_http_upstream_conf_t *>(conf);

    if (cmd->offset == offsetof(hlv_http_upstream_conf_t, ssl_certificate)) {
        ucf->ssl_certificate_at = hlv_conf_line_here(cf);

    } else {
        ucf->ssl_certificate_key_at = hlv_conf_line_here(cf);
    }

    return HLV_CONF_OK;
}


char *
hlv_http_upstream_ssl_password_file(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    hlv_str_t     *value;
    hlv_array_t  **passwords;

    passwords = hlv_conf_field<hlv_array_t *>(conf, cmd);

    if (*passwords != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    *passwords = hlv_ssl_read_password_file(cf, &value[1]);

    return *passwords ? HLV_CONF_OK : HLV_CONF_ERROR;
}


hlv_int_t
hlv_http_upstream_ssl_name(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    u_char                    *p, *last;
    hlv_str_t                  name;
    hlv_http_upstream_conf_t  *conf;

    conf = u->conf;

    if (!conf->ssl_server_name && !conf->ssl_verify) {
        return HLV_OK;
    }

    if (conf->ssl_name) {
        if (hlv_http_complex_value(r, conf->ssl_name, &name) != HLV_OK) {
            return HLV_ERROR;
        }

    } else {
        name = u->ssl_name;
    }

    if (name.len) {
        last = name.data + name.len;

        /* the port goes; an IPv6 literal keeps its colons */
        p = name.data;

        if (*p == '[') {
            p = hlv_strlchr(p, last, ']');
            if (p == NULL) {
                p = name.data;
            }
        }

        p = hlv_strlchr(p, last, ':');
        if (p) {
            name.len = p - name.data;
        }
    }

    u->ssl_name = name;

    return HLV_OK;
}


/* SNI is a host name: no IP literal */
static bool
hlv_http_upstream_ssl_sni(hlv_str_t *name)
{
    return name->len
           && name->data[0] != '['
           && hlv_inet_addr(name->data, name->len) == INADDR_NONE;
}


/* the client certificate of this request when it is chosen per request:
 * HLV_OK (none, or loaded), HLV_ERROR; *cert and *key the files */
static hlv_int_t
hlv_http_upstream_ssl_certificate(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_connection_t *c, hlv_str_t *cert,
    hlv_str_t *key)
{
    hlv_http_upstream_conf_t  *conf;

    conf = u->conf;

    if (conf->ssl_certificate == NULL
        || conf->ssl_certificate->value.len == 0
        || (conf->ssl_certificate->lengths == NULL
            && conf->ssl_certificate_key->lengths == NULL))
    {
        return HLV_OK;
    }

    if (hlv_http_complex_value(r, conf->ssl_certificate, cert) != HLV_OK) {
        return HLV_ERROR;
    }

    /* an empty name (its NUL only): no client certificate */
    if (cert->len == 0 || cert->data[0] == '\0') {
        cert->len = 0;
        return HLV_OK;
    }

    if (hlv_http_complex_value(r, conf->ssl_certificate_key, key) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_ssl_connection_certificate(c, r->pool, cert, key,
                                          conf->ssl_passwords);
}


/* what a session may be offered again under: context, name, certificate */
static hlv_int_t
hlv_http_upstream_ssl_identity(hlv_http_upstream_t *u, hlv_str_t *cert,
    hlv_str_t *key, u_char *md, unsigned *len)
{
    int          ok;
    u_char       sni;
    EVP_MD_CTX  *ctx;

    ctx = EVP_MD_CTX_new();
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    sni = (u_char) (u->conf->ssl_server_name == 1);

    ok = EVP_DigestInit_ex(ctx, EVP_sha256(), NULL)
         && EVP_DigestUpdate(ctx, &u->conf->ssl, sizeof(hlv_ssl_t *))
         && EVP_DigestUpdate(ctx, &sni, 1)
         && EVP_DigestUpdate(ctx, u->ssl_name.data, u->ssl_name.len)
         && EVP_DigestUpdate(ctx, "", 1)
         && EVP_DigestUpdate(ctx, cert->data, cert->len)
         && EVP_DigestUpdate(ctx, "", 1)
         && EVP_DigestUpdate(ctx, key->data, key->len)
         && EVP_DigestFinal_ex(ctx, md, len);

    EVP_MD_CTX_free(ctx);

    return ok ? HLV_OK : HLV_ERROR;
}


/* the balancer's saved session, unless it was made under another identity */
static hlv_int_t
hlv_http_upstream_ssl_offer_session(hlv_http_upstream_t *u,
    hlv_connection_t *c, u_char *md, unsigned len)
{
    unsigned int        sid_len;
    SSL_SESSION        *session;
    const u_char       *sid;

    if (SSL_set_session_id_context(c->ssl->connection, md, len) == 0) {
        hlv_ssl_error(HLV_LOG_ERR, c->log, 0,
                      "SSL_set_session_id_context() failed");
        return HLV_ERROR;
    }

    if (u->peer.set_session(&u->peer, u->peer.data) != HLV_OK) {
        return HLV_ERROR;
    }

    session = SSL_get_session(c->ssl->connection);
    if (session == NULL) {
        return HLV_OK;
    }

    sid = SSL_SESSION_get0_id_context(session, &sid_len);

    if (sid_len != len || hlv_memcmp(sid, md, len) != 0) {
        if (SSL_set_session(c->ssl->connection, NULL) == 0) {
            hlv_ssl_error(HLV_LOG_ERR, c->log, 0, "SSL_set_session() failed");
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


void
hlv_http_upstream_ssl_init_connection(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_connection_t *c)
{
    u_char                    *p;
    unsigned                   len;
    hlv_int_t                  rc;
    hlv_str_t                  cert, key;
    hlv_http_upstream_conf_t  *conf;
    u_char                     md[EVP_MAX_MD_SIZE];

    conf = u->conf;

    if (hlv_http_upstream_test_connect(c) != HLV_OK) {
        hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    if (hlv_ssl_create_connection(conf->ssl, c,
                                  HLV_SSL_BUFFER|HLV_SSL_CLIENT)
        != HLV_OK)
    {
        goto failed;
    }

    if (conf->ssl_server_name && hlv_http_upstream_ssl_sni(&u->ssl_name)) {

        p = hlv_pnalloc_type<u_char>(r->pool, u->ssl_name.len + 1);
        if (p == NULL) {
            goto failed;
        }

        (void) hlv_cpystrn(p, u->ssl_name.data, u->ssl_name.len + 1);

        if (SSL_set_tlsext_host_name(c->ssl->connection, (char *) p) == 0) {
            hlv_ssl_error(HLV_LOG_ERR, r->connection->log, 0,
                          "SSL_set_tlsext_host_name(\"%s\") failed", p);
            goto failed;
        }
    }

    cert.len = 0;
    cert.data = NULL;
    key.len = 0;
    key.data = NULL;

    if (hlv_http_upstream_ssl_certificate(r, u, c, &cert, &key) != HLV_OK) {
        goto failed;
    }

    if (conf->ssl_session_reuse) {
        c->ssl->save_session = hlv_http_upstream_ssl_save_session;

        if (hlv_http_upstream_ssl_identity(u, &cert, &key, md, &len)
            != HLV_OK
            || hlv_http_upstream_ssl_offer_session(u, c, md, len) != HLV_OK)
        {
            goto failed;
        }

        /* an abbreviated handshake may send at once */
        if (hlv_http_core_loc_conf(r)->tcp_nodelay
            && hlv_tcp_nodelay(c) != HLV_OK)
        {
            goto failed;
        }
    }

    r->connection->log->action = (char *) "SSL handshaking to upstream";

    rc = hlv_ssl_handshake(c);

    if (rc == HLV_AGAIN) {

        if (!c->write->timer_set) {
            hlv_add_timer(c->write, conf->connect_timeout);
        }

        c->ssl->handler = hlv_http_upstream_ssl_handshake_handler;
        return;
    }

    hlv_http_upstream_ssl_handshake(r, u, c);
    return;

failed:

    hlv_http_upstream_finalize_request(r, u, HLV_HTTP_INTERNAL_SERVER_ERROR);
}


static void
hlv_http_upstream_ssl_handshake_handler(hlv_connection_t *c)
{
    hlv_connection_t    *client;
    hlv_http_request_t  *r;

    r = static_cast<hlv_http_request_t *>(c->data);

    /* the request may be gone when the check is over */
    client = r->connection;

    hlv_http_set_log_request(c->log, r);

    hlv_http_upstream_ssl_handshake(r, r->upstream, c);

    hlv_http_run_posted_requests(client);
}


static void
hlv_http_upstream_ssl_handshake(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_connection_t *c)
{
    long  rc;

    if (!c->ssl->handshaked) {
        hlv_http_upstream_next(r, u, c->write->timedout
                                     ? HLV_HTTP_UPSTREAM_FT_TIMEOUT
                                     : HLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    if (u->conf->ssl_verify) {
        rc = SSL_get_verify_result(c->ssl->connection);

        if (rc != X509_V_OK) {
            hlv_log_error(HLV_LOG_ERR, c->log, 0,
                          "upstream SSL certificate verify error: (%l:%s)",
                          rc, X509_verify_cert_error_string(rc));
            hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_ERROR);
            return;
        }

        if (hlv_ssl_check_host(c, &u->ssl_name) != HLV_OK) {
            hlv_log_error(HLV_LOG_ERR, c->log, 0,
                          "upstream SSL certificate does not match \"%V\"",
                          &u->ssl_name);
            hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_ERROR);
            return;
        }
    }

    if (!c->ssl->sendfile) {
        c->sendfile = 0;
        u->output.sendfile = 0;
    }

    hlv_http_upstream_connected(r, u);
}


static void
hlv_http_upstream_ssl_save_session(hlv_connection_t *c)
{
    hlv_http_request_t   *r;
    hlv_http_upstream_t  *u;

    /* a ticket arriving on a kept connection has no request to go with */
    if (c->idle) {
        return;
    }

    r = static_cast<hlv_http_request_t *>(c->data);
    u = r->upstream;

    hlv_http_set_log_request(c->log, r);

    u->peer.save_session(&u->peer, u->peer.data);
}
