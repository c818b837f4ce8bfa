/*
 * Turns facts about a TLS connection, its session and the peer's certificate into strings for
 * variables and logs. Text from the certificate mostly goes through one path: a getter hands a
 * small print function to hlv_ssl_print_certificate(), which prints into a memory BIO and copies
 * the text into the caller's pool. Lists of ciphers and curves are built in two passes, one to
 * measure and one to write, and the passes must agree byte for byte. The certificate reference
 * taken by a getter is released on each way out.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


/* the text a memory channel holds, copied into the pool */

static hlv_int_t
hlv_ssl_bio_text(BIO *bio, hlv_pool_t *pool, hlv_str_t *s)
{
    // This must be read before BIO_read(), which empties the channel as it copies.
    size_t  len = BIO_pending(bio);

    s->len = len;
    // Asking for one byte when the text is empty lets NULL mean failure without relying on what a
    // zero-size request returns. The result is not NUL-terminated; only s->len bounds it.
    s->data = (u_char *) hlv_pnalloc(pool, len ? len : 1);

    if (s->data == NULL) {
        s->len = 0;
        return HLV_ERROR;
    }

    if (len) {
        BIO_read(bio, s->data, (int) len);
    }

    return HLV_OK;
}


// Copies bytes that belong to the library into the pool, so the result no longer depends on the
// SSL object or on a buffer the caller is about to free. No terminator is added.
static hlv_int_t
hlv_ssl_copy(hlv_pool_t *pool, hlv_str_t *s, const u_char *data, size_t len)
{
    s->len = len;
    s->data = (u_char *) hlv_pnalloc(pool, len ? len : 1);

    if (s->data == NULL) {
        s->len = 0;
        return HLV_ERROR;
    }

    hlv_memcpy(s->data, data, len);

    return HLV_OK;
}


/*
 * The client certificate printed into a memory channel by print, which
 * names the call that failed; no certificate gives an empty result.
 */

typedef const char *(*hlv_ssl_print_pt)(BIO *bio, X509 *cert, void *data);

// Owns the BIO and the certificate reference for the whole call, so a print function must free
// neither. It returns NULL on success or a constant text naming the failed call.
static hlv_int_t
hlv_ssl_print_certificate(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s,
    hlv_ssl_print_pt print, void *data)
{
    BIO         *bio;
    X509        *cert;
    hlv_int_t    rc;
    const char  *failed;

    // Cleared before anything can fail, so each early return leaves an empty result.
    s->len = 0;

    cert = hlv_ssl_get_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return HLV_OK;
    }

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return HLV_ERROR;
    }

    failed = print(bio, cert, data);

    if (failed) {
        // The text goes through "%s" as an argument, so it is never read as a format itself.
        hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "%s", failed);
        rc = HLV_ERROR;

    } else {
        rc = hlv_ssl_bio_text(bio, pool, s);
    }

    BIO_free(bio);
    X509_free(cert);

    return rc;
}


static const char *
hlv_ssl_print_pem(BIO *bio, X509 *cert, void *data)
{
    (void) data;

    return PEM_write_bio_X509(bio, cert) ? NULL : "PEM_write_bio_X509() failed";
}


typedef X509_NAME *(*hlv_ssl_name_pt)(const X509 *cert);

// The data argument is really a function of type hlv_ssl_name_pt that selects subject or issuer.
// The RFC 2253 form lists the parts in reverse order with commas: a name stored as C=US,
// O=Example, CN=host prints as CN=host,O=Example,C=US.
static const char *
hlv_ssl_print_dn(BIO *bio, X509 *cert, void *data)
{
    X509_NAME  *name = ((hlv_ssl_name_pt) data)(cert);

    return X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) < 0
           ? "X509_NAME_print_ex() failed" : NULL;
}


static const char *
hlv_ssl_print_serial(BIO *bio, X509 *cert, void *data)
{
    (void) data;

    // Prints hexadecimal with two digits a byte, so serial 10 becomes 0A and 4096 becomes 1000.
    // The serial number is internal to the certificate and must not be freed.
    i2a_ASN1_INTEGER(bio, X509_get_serialNumber(cert));

    return NULL;
}


typedef const ASN1_TIME *(*hlv_ssl_time_pt)(const X509 *cert);

// Here data is a function of type hlv_ssl_time_pt that selects the start or the end of validity.
static const char *
hlv_ssl_print_time(BIO *bio, X509 *cert, void *data)
{
    ASN1_TIME_print(bio, ((hlv_ssl_time_pt) data)(cert));

    return NULL;
}


// Sets only s->data, to a NUL-terminated string owned by the library and not copied into the pool;
// s->len is not written, so the length has to come from the string.
hlv_int_t
hlv_ssl_get_protocol(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    (void) pool;

    s->data = (u_char *) SSL_get_version(c->ssl->connection);
    return HLV_OK;
}


// As for the protocol, only s->data is set and the string belongs to the library.
hlv_int_t
hlv_ssl_get_cipher_name(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    (void) pool;

    s->data = (u_char *) SSL_get_cipher_name(c->ssl->connection);
    return HLV_OK;
}


// Lists the ciphers the client offered, joined with colons, known ones by name and others as
// hexadecimal.
hlv_int_t
hlv_ssl_get_ciphers(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    int                 n, i, bytes;
    size_t              len;
    u_char             *p, *buf;
    const char         *name;
    const SSL_CIPHER   *cipher;

    // With NULL the call returns the width of one cipher code; with a buffer pointer it returns
    // the length of the whole raw list in bytes. A list of 6 bytes with a width of 2 holds 6 / 2 =
    // 3 ciphers. The list stays owned by the library.
    bytes = SSL_get0_raw_cipherlist(c->ssl->connection, NULL);
    n = SSL_get0_raw_cipherlist(c->ssl->connection, &buf);

    if (bytes <= 0 || n <= 0) {
        s->len = 0;
        return HLV_OK;
    }

    n /= bytes;

    if (n == 0) {
        s->len = 0;
        return HLV_OK;
    }

    len = 0;

    for (i = 0; i < n; i++) {
        cipher = SSL_CIPHER_find(c->ssl->connection, buf + i * bytes);

        if (cipher) {
            len += hlv_strlen(SSL_CIPHER_get_name(cipher));

        } else {
            // An unknown two-byte code takes 2 + 2 * 2 = 6 characters: bytes 12 34 become 0x1234.
            len += sizeof("0x") - 1 + bytes * (sizeof("00") - 1);
        }

        len += sizeof(":") - 1;
    }

    s->data = (u_char *) hlv_pnalloc(pool, len);
    if (s->data == NULL) {
        return HLV_ERROR;
    }

    p = s->data;

    // Has to make the same choice for each cipher as the measuring loop above, since the buffer
    // has exactly the size counted there.
    for (i = 0; i < n; i++) {
        cipher = SSL_CIPHER_find(c->ssl->connection, buf + i * bytes);

        if (cipher) {
            name = SSL_CIPHER_get_name(cipher);
            p = hlv_cpymem(p, name, hlv_strlen(name));

        } else {
            p = hlv_sprintf(p, "0x");
            p = hlv_hex_dump(p, buf + i * bytes, bytes);
        }

        *p++ = ':';
    }

    // Steps back over the colon after the last entry. At least one entry was written, because an
    // empty list returned earlier, so p cannot move before s->data.
    p--;

    s->len = p - s->data;

    return HLV_OK;
}


hlv_int_t
hlv_ssl_get_curve(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    (void) c;
    (void) pool;

    /* the negotiated group is not reported by this library */

    s->len = 0;
    return HLV_OK;
}


hlv_int_t
hlv_ssl_get_curves(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    int         *curves, n, i, nid;
    size_t       len;
    u_char      *p;
    const char  *name;

    // With NULL the call only counts, which gives the size of the array for the second call.
    n = SSL_get1_curves(c->ssl->connection, NULL);

    if (n <= 0) {
        s->len = 0;
        return HLV_OK;
    }

    curves = (int *) hlv_palloc(pool, n * sizeof(int));
    if (curves == NULL) {
        return HLV_ERROR;
    }

    n = SSL_get1_curves(c->ssl->connection, curves);
    len = 0;

    for (i = 0; i < n; i++) {
        nid = curves[i];

        // The library marks a group it has no name for by setting this flag above the 16-bit group
        // number.
        if (nid & TLSEXT_nid_unknown) {
            len += sizeof("0x0000") - 1;

        } else {
            name = OBJ_nid2sn(nid);
            len += hlv_strlen(name);
        }

        len += sizeof(":") - 1;
    }

    s->data = (u_char *) hlv_pnalloc(pool, len);
    if (s->data == NULL) {
        return HLV_ERROR;
    }

    p = s->data;

    for (i = 0; i < n; i++) {
        nid = curves[i];

        if (nid & TLSEXT_nid_unknown) {
            // The mask removes the flag, which leaves at most four digits and so matches the six
            // characters measured for 0x0000. A group number 0x1234 prints as 0x1234.
            p = hlv_sprintf(p, "0x%04xd", nid & 0xffff);

        } else {
            name = OBJ_nid2sn(nid);
            p = hlv_cpymem(p, name, hlv_strlen(name));
        }

        *p++ = ':';
    }

    // Drops the trailing colon, as in the cipher list; n is above zero here.
    p--;

    s->len = p - s->data;

    return HLV_OK;
}


hlv_int_t
hlv_ssl_get_session_id(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    u_char        *buf;
    SSL_SESSION   *sess;
    unsigned int   len;

    // A borrowed session, so there is nothing to release on the way out.
    sess = SSL_get0_session(c->ssl->connection);
    if (sess == NULL) {
        s->len = 0;
        return HLV_OK;
    }

    buf = (u_char *) SSL_SESSION_get_id(sess, &len);

    s->len = 2 * len;
    // Two digits a byte, so a 32-byte id gives 64 characters. The extra byte is not counted in
    // s->len and keeps the request above zero for an empty id.
    s->data = (u_char *) hlv_pnalloc(pool, 2 * len + 1);
    if (s->data == NULL) {
        return HLV_ERROR;
    }

    hlv_hex_dump(s->data, buf, len);

    return HLV_OK;
}


hlv_int_t
hlv_ssl_get_session_reused(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s)
{
    (void) pool;

    if (SSL_session_reused(c->ssl->connection)) {
        hlv_str_set(s, "r");

    } else {
        hlv_str_set(s, ".");
    }

    return HLV_OK;
}


hlv_int_t
hlv_ssl_get_early_data(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    (void) pool;

    s->len = 0;

    /*
     * while early data is read the library no longer counts the
     * connection as in its handshake, but the handshake is not finished
     */

    if (!SSL_is_init_finished(c->ssl->connection)) {
        hlv_str_set(s, "1");
    }

    return HLV_OK;
}


/*
 * The name goes into header and log lines: only a host name is given,
 * never bytes such as CR, LF or a space that the client put there.
 */

static bool
hlv_ssl_is_host_name(const u_char *p, size_t len)
{
    // Starting from a zero byte lets a name begin with one dot.
    u_char  prev = '\0';

    if (len == 0) {
        return false;
    }

    for (size_t i = 0; i < len; i++) {
        // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and
        // fail the test against 0x20. As written they pass.
        u_char  ch = p[i];

        // Two dots in a row are refused but single ones are not: "a..b" fails, while "a.b" and
        // "a.b." pass. Slashes and backslashes are refused too, so the name cannot carry a path
        // separator.
        if (ch <= 0x20 || ch == 0x7f || ch == '/' || ch == '\\'
            || (ch == '.' && prev == '.'))
        {
            return false;
        }

        prev = ch;
    }

    return true;
}


hlv_int_t
hlv_ssl_get_server_name(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    const char  *servername;

    servername = SSL_get_servername(c->ssl->connection,
                                    TLSEXT_NAMETYPE_host_name);

    // A refused name gives the same result as a missing one, so the caller cannot tell them apart.
    if (servername == NULL
        || !hlv_ssl_is_host_name((const u_char *) servername,
                                 hlv_strlen(servername)))
    {
        s->len = 0;
        return HLV_OK;
    }

    return hlv_ssl_copy(pool, s, (const u_char *) servername,
                        hlv_strlen(servername));
}


hlv_int_t
hlv_ssl_get_alpn_protocol(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s)
{
    unsigned int          len;
    const unsigned char  *data;

    // The protocol name is not NUL-terminated and a length of 0 means none was agreed, so only len
    // can be used for both the test and the copy.
    SSL_get0_alpn_selected(c->ssl->connection, &data, &len);

    if (len == 0) {
        s->len = 0;
        return HLV_OK;
    }

    return hlv_ssl_copy(pool, s, data, len);
}


hlv_int_t
hlv_ssl_get_raw_certificate(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s)
{
    return hlv_ssl_print_certificate(c, pool, s, hlv_ssl_print_pem, NULL);
}


// Folds the PEM text so that each further line starts with a TAB and reads as the continuation of
// one header value.
hlv_int_t
hlv_ssl_get_certificate(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    u_char     *p;
    size_t      len;
    hlv_str_t   cert;

    if (hlv_ssl_get_raw_certificate(c, pool, &cert) != HLV_OK) {
        return HLV_ERROR;
    }

    // Has to come before the arithmetic below, where cert.len - 1 would wrap around for an empty
    // text.
    if (cert.len == 0) {
        s->len = 0;
        return HLV_OK;
    }

    /* the last line feed goes, every other one is followed by a TAB */

    len = cert.len - 1;

    // Counts one extra byte for each line feed except the last. For "A\nB\n" the length starts at
    // 3, one line feed is found, and the 4 bytes written are A, line feed, TAB, B.
    for (size_t i = 0; i < cert.len - 1; i++) {
        if (cert.data[i] == LF) {
            len++;
        }
    }

    s->len = len;
    s->data = (u_char *) hlv_pnalloc(pool, len);
    if (s->data == NULL) {
        return HLV_ERROR;
    }

    p = s->data;

    for (size_t i = 0; i < cert.len - 1; i++) {
        *p++ = cert.data[i];

        if (cert.data[i] == LF) {
            *p++ = '\t';
        }
    }

    return HLV_OK;
}


hlv_int_t
hlv_ssl_get_escaped_certificate(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s)
{
    hlv_str_t  cert;
    uintptr_t  n;

    if (hlv_ssl_get_raw_certificate(c, pool, &cert) != HLV_OK) {
        return HLV_ERROR;
    }

    if (cert.len == 0) {
        s->len = 0;
        return HLV_OK;
    }

    // Without a destination the call only counts the bytes to escape. Each grows from one byte to
    // three, such as a line feed to %0A, hence two extra for each: 10 bytes with 3 to escape need
    // 16.
    n = hlv_escape_uri(NULL, cert.data, cert.len, HLV_ESCAPE_URI_COMPONENT);

    s->len = cert.len + n * 2;
    s->data = (u_char *) hlv_pnalloc(pool, s->len);
    if (s->data == NULL) {
        return HLV_ERROR;
    }

    // The escape type must be the one used for counting, or the text would not fit the buffer.
    hlv_escape_uri(s->data, cert.data, cert.len, HLV_ESCAPE_URI_COMPONENT);

    return HLV_OK;
}




// Gives the older slash form, in the order the certificate stores it: /C=US/O=Example/CN=host.
static hlv_int_t
hlv_ssl_get_dn_legacy(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s,
    hlv_ssl_name_pt which)
{
    char       *p;
    X509       *cert;
    hlv_int_t   rc;

    s->len = 0;

    cert = hlv_ssl_get_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return HLV_OK;
    }

    // Given no buffer, the library allocates the string itself, so it is copied into the pool and
    // then released with OPENSSL_free().
    p = X509_NAME_oneline(which(cert), NULL, 0);
    if (p == NULL) {
        hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "X509_NAME_oneline() failed");
        X509_free(cert);
        return HLV_ERROR;
    }

    rc = hlv_ssl_copy(pool, s, (u_char *) p, hlv_strlen(p));

    OPENSSL_free(p);
    X509_free(cert);

    return rc;
}


hlv_int_t
hlv_ssl_get_subject_dn(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    return hlv_ssl_print_certificate(c, pool, s, hlv_ssl_print_dn,
                                     (void *) X509_get_subject_name);
}


hlv_int_t
hlv_ssl_get_issuer_dn(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    return hlv_ssl_print_certificate(c, pool, s, hlv_ssl_print_dn,
                                     (void *) X509_get_issuer_name);
}


hlv_int_t
hlv_ssl_get_subject_dn_legacy(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s)
{
    return hlv_ssl_get_dn_legacy(c, pool, s, X509_get_subject_name);
}


hlv_int_t
hlv_ssl_get_issuer_dn_legacy(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s)
{
    return hlv_ssl_get_dn_legacy(c, pool, s, X509_get_issuer_name);
}


hlv_int_t
hlv_ssl_get_serial_number(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s)
{
    return hlv_ssl_print_certificate(c, pool, s, hlv_ssl_print_serial, NULL);
}


hlv_int_t
hlv_ssl_get_fingerprint(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    X509          *cert;
    unsigned int   len;
    u_char         buf[EVP_MAX_MD_SIZE];

    s->len = 0;

    cert = hlv_ssl_get_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return HLV_OK;
    }

    if (!X509_digest(cert, EVP_sha1(), buf, &len)) {
        hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "X509_digest() failed");
        X509_free(cert);
        return HLV_ERROR;
    }

    // SHA-1 gives 20 bytes, so the fingerprint is 40 digits in a 41-byte block.
    s->len = 2 * len;
    s->data = (u_char *) hlv_pnalloc(pool, 2 * len + 1);
    if (s->data == NULL) {
        X509_free(cert);
        s->len = 0;
        return HLV_ERROR;
    }

    hlv_hex_dump(s->data, buf, len);

    X509_free(cert);

    return HLV_OK;
}


// Gives NONE, SUCCESS or FAILED: with a reason. SUCCESS needs both the chain verification and the
// OCSP status to be good.
hlv_int_t
hlv_ssl_get_client_verify(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s)
{
    X509        *cert;
    long         rc;
    const char  *str;

    // The certificate has to be looked for first, because the library reports X509_V_OK also when
    // the peer sent none. Only its presence matters, so the reference is dropped at once.
    cert = hlv_ssl_get_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        hlv_str_set(s, "NONE");
        return HLV_OK;
    }

    X509_free(cert);

    rc = SSL_get_verify_result(c->ssl->connection);

    if (rc == X509_V_OK) {
        // When the status is not HLV_OK, str holds the OCSP reason and control falls through to
        // the FAILED text below.
        if (hlv_ssl_ocsp_get_status(c, &str) == HLV_OK) {
            hlv_str_set(s, "SUCCESS");
            return HLV_OK;
        }

    } else {
        str = X509_verify_cert_error_string(rc);
    }

    // Sized without a terminator: for "certificate has expired" it is 7 + 23 = 30 bytes.
    s->data = (u_char *) hlv_pnalloc(pool, sizeof("FAILED:") - 1
                                           + hlv_strlen(str));
    if (s->data == NULL) {
        s->len = 0;
        return HLV_ERROR;
    }

    s->len = hlv_sprintf(s->data, "FAILED:%s", str) - s->data;

    return HLV_OK;
}


/* validity times as the library prints them: "Mmm dd hh:mm:ss yyyy GMT" */


static const ASN1_TIME *
hlv_ssl_not_before(const X509 *cert)
{
    // Has exactly the hlv_ssl_time_pt signature, which the cast back from void pointer in
    // hlv_ssl_print_time() depends on.
    return X509_get0_notBefore(cert);
}


static const ASN1_TIME *
hlv_ssl_not_after(const X509 *cert)
{
    return X509_get0_notAfter(cert);
}


hlv_int_t
hlv_ssl_get_client_v_start(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s)
{
    return hlv_ssl_print_certificate(c, pool, s, hlv_ssl_print_time,
                                     (void *) hlv_ssl_not_before);
}


hlv_int_t
hlv_ssl_get_client_v_end(hlv_connection_t *c, hlv_pool_t *pool, hlv_str_t *s)
{
    return hlv_ssl_print_certificate(c, pool, s, hlv_ssl_print_time,
                                     (void *) hlv_ssl_not_after);
}


// Gives the whole days left until the certificate ends, by printing the end time and parsing it
// back into seconds.
hlv_int_t
hlv_ssl_get_client_v_remain(hlv_connection_t *c, hlv_pool_t *pool,
    hlv_str_t *s)
{
    BIO        *bio;
    X509       *cert;
    time_t      now, end, days;
    hlv_str_t   text;

    s->len = 0;

    cert = hlv_ssl_get_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return HLV_OK;
    }

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        hlv_ssl_error(HLV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return HLV_OK;
    }

    /* a weekday in front makes the printed time an asctime-style date */

    BIO_write(bio, "Tue ", sizeof("Tue ") - 1);
    // Together they read like "Tue Jan  5 12:00:00 2030 GMT". The weekday is a fixed filler and
    // need not match the date.
    ASN1_TIME_print(bio, X509_get0_notAfter(cert));

    hlv_int_t  rc = hlv_ssl_bio_text(bio, pool, &text);

    BIO_free(bio);
    X509_free(cert);

    if (rc != HLV_OK) {
        return HLV_ERROR;
    }

    end = hlv_parse_http_time(text.data, text.len);

    // A date that cannot be parsed gives an empty result, not an error, since s->len is still 0.
    if (end == (time_t) HLV_ERROR) {
        return HLV_OK;
    }

    now = hlv_time();

    // Division rounds down: 200000 seconds left give 2 days, 86399 give 0. An expired certificate
    // also gives 0, never a negative number.
    days = (end - now >= 86400) ? (end - now) / 86400 : 0;

    s->data = (u_char *) hlv_pnalloc(pool, HLV_TIME_T_LEN);
    if (s->data == NULL) {
        return HLV_ERROR;
    }

    s->len = hlv_sprintf(s->data, "%T", days) - s->data;

    return HLV_OK;
}
