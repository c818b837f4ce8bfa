/*
 * Turns the decoded header fields of a stream into an ordinary request and starts it. Fields are
 * validated, pseudo-headers supply method, scheme, path and host, and cookies are gathered on the
 * stream. Running the request then builds a request line and one cookie header before the general
 * HTTP code takes over. HLV_DECLINED leaves the response to the caller, while HLV_ABORT means that
 * the request is finalised already. Names and values are mostly taken over by pointer, so their
 * bytes have to live as long as the request.
 */
#include <hlv_http_v2.h>
#include <hlv_http_v2_server.h>

/*
 * A stream's header fields into a request: validation, pseudo-headers,
 * cookies, the request line, and running it.
 */


/* HLV_OK, or HLV_DECLINED for a fault that resets the stream */
hlv_int_t
hlv_http_v2_validate_header(hlv_http_request_t *r, hlv_http_v2_header_t *header)
{
    u_char                     ch;
    hlv_uint_t                 i;
    hlv_http_core_srv_conf_t  *cscf;

    // te is acceptable with the single value "trailers", in either letter case. The lengths are
    // compared first because hlv_strncasecmp() looks at just the first 8 bytes, so "trailersx"
    // would match without that.
    static const hlv_str_t  te = hlv_string("te");
    static const hlv_str_t  trailers = hlv_string("trailers");

    // Cleared for each field, so the flag describes the field checked last.
    r->invalid_header = 0;

    cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                r, hlv_http_core_module);

    // Starts at 1 for a pseudo-header, which allows the leading colon and refuses a later one. The
    // name must not be empty, because its first byte is read before its length is looked at.
    for (i = (header->name.data[0] == ':'); i != header->name.len; i++) {
        ch = header->name.data[i];

        if ((ch >= 'a' && ch <= 'z')
            || (ch == '-')
            || (ch >= '0' && ch <= '9')
            || (ch == '_' && cscf->underscores_in_headers))
        {
            continue;
        }

        // These bytes make the field malformed. Uppercase is among them because HTTP/2 field names
        // are sent in lowercase.
        if (ch <= 0x20 || ch == 0x7f || ch == ':'
            || (ch >= 'A' && ch <= 'Z'))
        {
            hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                          "client sent invalid header name: \"%V\"",
                          &header->name);

            return HLV_DECLINED;
        }

        // Other unusual bytes, such as "!" or an underscore while underscores_in_headers is off,
        // just mark the field. The scan goes on, and the function can still return HLV_OK.
        r->invalid_header = 1;
    }

    for (i = 0; i != header->value.len; i++) {
        ch = header->value.data[i];

        // HTTP/2 carries values by length, but in HTTP/1 form these bytes would end a line or a
        // string early.
        if (ch == '\0' || ch == LF || ch == CR) {
            // For a field regarded as secret the log gets the length in place of the value.
            if (hlv_http_v2_secret_header(&header->name)) {
                hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                              "client sent header \"%V\" with invalid value "
                              "of length %uz", &header->name,
                              header->value.len);

            } else {
                hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                              "client sent header \"%V\" with "
                              "invalid value: \"%V\"",
                              &header->name, &header->value);
            }

            return HLV_DECLINED;
        }
    }

    /* a field of one HTTP/1 connection makes the request malformed */
    if (hlv_http_v2_connection_header(&header->name)
        || (header->name.len == te.len
            && hlv_memcmp(header->name.data, te.data, te.len) == 0
            && (header->value.len != trailers.len
                || hlv_strncasecmp(header->value.data, trailers.data,
                                   trailers.len)
                   != 0)))
    {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent connection-specific header \"%V\"",
                      &header->name);

        return HLV_DECLINED;
    }

    return HLV_OK;
}


/* header fields that belong to one HTTP/1 connection, never carried here */
hlv_uint_t
hlv_http_v2_connection_header(hlv_str_t *name)
{
    // Lowercase is enough here, since validation refuses uppercase names before it asks this list.
    // "te" is missing on purpose, as it depends on the value.
    static const hlv_str_t  names[] = {
        hlv_string("connection"),
        hlv_string("keep-alive"),
        hlv_string("proxy-connection"),
        hlv_string("transfer-encoding"),
        hlv_string("upgrade")
    };

    return hlv_http_v2_name_in(name, names);
}


// The zero and NULL at the end of an entry are a hash and a handler that
// hlv_http_v2_parse_header() fills in on first use. "host" must stay first, because :authority
// refers to it by index.
hlv_http_v2_parse_header_t  hlv_http_v2_parse_headers[] = {
    { hlv_string("host"),
      offsetof(hlv_http_headers_in_t, host), 0, NULL },

    { hlv_string("accept-encoding"),
      offsetof(hlv_http_headers_in_t, accept_encoding), 0, NULL },

    { hlv_string("accept-language"),
      offsetof(hlv_http_headers_in_t, accept_language), 0, NULL },

    { hlv_string("user-agent"),
      offsetof(hlv_http_headers_in_t, user_agent), 0, NULL },
};


typedef struct {
    u_char                       len;
    // Room for the longest name, "PROPPATCH", with its 9 letters and null. Comparison goes by len,
    // not by the null.
    u_char                       name[11];
    uint32_t                     method;
} hlv_http_v2_method_t;


static const hlv_http_v2_method_t  hlv_http_v2_methods[] = {
    { 3, "GET",       HLV_HTTP_GET },
    { 4, "POST",      HLV_HTTP_POST },
    { 4, "HEAD",      HLV_HTTP_HEAD },
    { 7, "OPTIONS",   HLV_HTTP_OPTIONS },
    { 8, "PROPFIND",  HLV_HTTP_PROPFIND },
    { 3, "PUT",       HLV_HTTP_PUT },
    { 5, "MKCOL",     HLV_HTTP_MKCOL },
    { 6, "DELETE",    HLV_HTTP_DELETE },
    { 4, "COPY",      HLV_HTTP_COPY },
    { 4, "MOVE",      HLV_HTTP_MOVE },
    { 9, "PROPPATCH", HLV_HTTP_PROPPATCH },
    { 4, "LOCK",      HLV_HTTP_LOCK },
    { 6, "UNLOCK",    HLV_HTTP_UNLOCK },
    { 5, "PATCH",     HLV_HTTP_PATCH },
    { 5, "TRACE",     HLV_HTTP_TRACE },
    { 7, "CONNECT",   HLV_HTTP_CONNECT }
};


static hlv_int_t
hlv_http_v2_parse_method(hlv_http_request_t *r, hlv_str_t *value)
{
    u_char  *p, ch;

    // A non-empty name reveals an earlier :method. This works because empty values are refused
    // before anything is stored; :scheme and :path use the same test.
    if (r->method_name.len) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :method header");
        return HLV_DECLINED;
    }

    if (value->len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent empty :method header");
        return HLV_DECLINED;
    }

    r->method_name = *value;

    for (const hlv_http_v2_method_t &m : hlv_http_v2_methods) {
        if (value->len == m.len
            && hlv_memcmp(value->data, m.name, m.len) == 0)
        {
            r->method = m.method;
            return HLV_OK;
        }
    }

    // A method outside the table is still accepted if it consists of uppercase letters, "_" and
    // "-". "PURGE" returns HLV_OK with r->method left as it was, while "get" is declined.
    for (p = value->data; p != value->data + value->len; p++) {
        ch = *p;

        if ((ch < 'A' || ch > 'Z') && ch != '_' && ch != '-') {
            hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                          "client sent invalid method: \"%V\"", value);
            return HLV_DECLINED;
        }
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_v2_parse_scheme(hlv_http_request_t *r, hlv_str_t *value)
{
    u_char  *p, ch;

    if (r->schema.len) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :scheme header");
        return HLV_DECLINED;
    }

    if (value->len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent empty :scheme header");
        return HLV_DECLINED;
    }

    for (p = value->data; p != value->data + value->len; p++) {
        // Setting this bit folds uppercase letters to lowercase for the range test: 'H', 0x48,
        // becomes 0x68. The tests after it use the raw byte, because folding would also turn 0x10
        // into the digit '0'.
        ch = *p | 0x20;

        if (ch >= 'a' && ch <= 'z') {
            continue;
        }

        // Digits and the three signs may not come first, so "h2" passes and "2h" is declined.
        if (p != value->data
            && ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-'
                || *p == '.'))
        {
            continue;
        }

        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid :scheme header: \"%V\"", value);
        return HLV_DECLINED;
    }

    // Stored after the whole value has passed, so a declined scheme leaves the request without
    // one.
    r->schema = *value;

    return HLV_OK;
}


hlv_int_t
hlv_http_v2_parse_header(hlv_http_request_t *r,
    hlv_http_v2_parse_header_t *header, hlv_str_t *value)
{
    hlv_table_elt_t            *h;
    hlv_http_core_main_conf_t  *cmcf;

    h = (hlv_table_elt_t *) hlv_list_push(&r->headers_in.headers);
    if (h == NULL) {
        return HLV_ERROR;
    }

    // The names in the table are lowercase, so the same bytes serve as the key and as its
    // lowercase form.
    h->key.len = header->name.len;
    h->key.data = header->name.data;
    h->lowcase_key = header->name.data;

    // The hash and the handler are kept in the shared table entry, so the lookup is done once for
    // a name and later requests reuse it. A name without a registered handler fails with
    // HLV_ERROR.
    if (header->hh == NULL) {
        header->hash = hlv_hash_key(header->name.data, header->name.len);

        cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
                r, hlv_http_core_module);

        header->hh = (hlv_http_header_t *) hlv_hash_find(
                         &cmcf->headers_in_hash, header->hash,
                         h->lowcase_key, h->key.len);
        if (header->hh == NULL) {
            return HLV_ERROR;
        }
    }

    h->hash = header->hash;

    h->value.len = value->len;
    h->value.data = value->data;
    h->next = NULL;

    if (header->hh->handler(r, h, header->hh->offset) != HLV_OK) {
        /* the handler has finalised the request */
        return HLV_ABORT;
    }

    return HLV_OK;
}


hlv_int_t
hlv_http_v2_parse_path(hlv_http_request_t *r, hlv_str_t *value)
{
    if (r->unparsed_uri.len) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate :path header");
        return HLV_DECLINED;
    }

    if (value->len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent empty :path header");
        return HLV_DECLINED;
    }

    // hlv_http_parse_uri() reads its input from these two pointers, so both must be set before the
    // call.
    r->uri_start = value->data;
    r->uri_end = value->data + value->len;

    // A syntax error leaves the request open for the caller to answer. A failure in the next step
    // has been answered already, hence the different result.
    if (hlv_http_parse_uri(r) != HLV_OK) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid :path header: \"%V\"", value);
        return HLV_DECLINED;
    }

    if (hlv_http_process_request_uri(r) != HLV_OK) {
        /* the request is finalised already */
        return HLV_ABORT;
    }

    return HLV_OK;
}


/* HLV_OK, HLV_DECLINED (answer 400), HLV_ABORT (finalised), HLV_ERROR */
hlv_int_t
hlv_http_v2_pseudo_header(hlv_http_request_t *r, hlv_http_v2_header_t *header)
{
    hlv_str_t  name;

    // The colon is dropped in a local copy, so header->name stays complete. The caller must pass a
    // name that starts with a colon.
    name.len = header->name.len - 1;
    name.data = header->name.data + 1;

    // Choosing by length first means that a comparison covers the whole name and does not read
    // past its end.
    switch (name.len) {
    case 4:
        if (hlv_memcmp(name.data, "path", 4) == 0) {
            return hlv_http_v2_parse_path(r, &header->value);
        }
        break;

    case 6:
        if (hlv_memcmp(name.data, "method", 6) == 0) {
            return hlv_http_v2_parse_method(r, &header->value);
        }

        if (hlv_memcmp(name.data, "scheme", 6) == 0) {
            return hlv_http_v2_parse_scheme(r, &header->value);
        }
        break;

    case 9:
        // :authority takes the path of a Host field, so the rest of the server finds the host in
        // the usual place.
        if (hlv_memcmp(name.data, "authority", 9) == 0) {
            return hlv_http_v2_parse_header(r, &hlv_http_v2_parse_headers[0],
                                            &header->value);
        }
        break;
    }

    hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                  "client sent unknown pseudo-header \":%V\"", &name);

    return HLV_DECLINED;
}


// HTTP/2 allows a client to split its cookies over several fields. Their pointers and lengths are
// collected here in order of arrival and joined when the request is run.
hlv_int_t
hlv_http_v2_cookie(hlv_http_request_t *r, hlv_http_v2_header_t *header)
{
    hlv_str_t    *val;
    hlv_array_t  *cookies;

    cookies = r->stream->cookies;

    // Created with the first cookie, so a NULL array tells the joining function that there is
    // nothing to do.
    if (cookies == NULL) {
        cookies = hlv_array_create(r->pool, 2, sizeof(hlv_str_t));
        if (cookies == NULL) {
            return HLV_ERROR;
        }

        r->stream->cookies = cookies;
    }

    val = (hlv_str_t *) hlv_array_push(cookies);
    if (val == NULL) {
        return HLV_ERROR;
    }

    *val = header->value;

    return HLV_OK;
}


/* the cookie fields, joined with "; " into one header line */
static hlv_int_t
hlv_http_v2_construct_cookie_header(hlv_http_request_t *r)
{
    u_char                     *buf, *p;
    size_t                      len;
    hlv_str_t                  *vals;
    hlv_uint_t                  i;
    hlv_array_t                *cookies;
    hlv_table_elt_t            *h;
    hlv_http_header_t          *hh;
    hlv_http_core_main_conf_t  *cmcf;

    static hlv_str_t cookie = hlv_string("cookie");

    cookies = r->stream->cookies;

    if (cookies == NULL) {
        return HLV_OK;
    }

    vals = static_cast<hlv_str_t *>(cookies->elts);

    len = 0;

    // A separator is counted for each value and one is taken off afterwards: "a=1" and "b=2" give
    // 5 + 5 - 2 = 8, the length of "a=1; b=2". This needs at least one element, or the subtraction
    // would wrap.
    for (i = 0; i < cookies->nelts; i++) {
        len += vals[i].len + 2;
    }

    len -= 2;

    // The extra byte is for the closing null, which value.len does not count.
    buf = (u_char *) hlv_pnalloc(r->pool, len + 1);
    if (buf == NULL) {
        // The failures in this function close the stream or finalise the request themselves, so
        // the caller just has to stop.
        hlv_http_v2_close_stream(r->stream, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    p = buf;

    for (i = 0; i < cookies->nelts; i++) {
        if (i) {
            *p++ = ';';
            *p++ = ' ';
        }

        p = hlv_cpymem(p, vals[i].data, vals[i].len);
    }

    *p = '\0';

    h = (hlv_table_elt_t *) hlv_list_push(&r->headers_in.headers);
    if (h == NULL) {
        hlv_http_v2_close_stream(r->stream, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    h->hash = hlv_hash_key(cookie.data, cookie.len);

    h->key = cookie;
    h->lowcase_key = cookie.data;
    h->value.len = len;
    h->value.data = buf;
    h->next = NULL;

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
                r, hlv_http_core_module);

    // The joined line goes through the same handler table as other fields, so the general code
    // sees one ordinary cookie header.
    hh = (hlv_http_header_t *) hlv_hash_find(&cmcf->headers_in_hash, h->hash,
                                             h->lowcase_key, h->key.len);

    if (hh == NULL) {
        hlv_http_v2_close_stream(r->stream, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    if (hh->handler(r, h, hh->offset) != HLV_OK) {
        /* finalised by the handler */
        return HLV_ABORT;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_v2_construct_request_line(hlv_http_request_t *r)
{
    u_char  *p;

    static const u_char ending[] = " HTTP/2.0";

    // All three pseudo-headers are required. If one is missing, the branch just logs which, and
    // the request is finalised with 400 at the end of the function.
    if (r->method_name.len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent no :method header");

    } else if (r->schema.len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent no :scheme header");

    } else if (r->unparsed_uri.len == 0) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent no :path header");

    } else {
        // For GET and /a this is 3 + 1 + 2 + 9 = 15. sizeof(ending) is 10 with its null, hence the
        // minus one.
        r->request_line.len = r->method_name.len + 1 + r->unparsed_uri.len
                              + sizeof(ending) - 1;

        p = (u_char *) hlv_pnalloc(r->pool, r->request_line.len + 1);
        if (p == NULL) {
            hlv_http_v2_close_stream(r->stream,
                                     HLV_HTTP_INTERNAL_SERVER_ERROR);
            return HLV_ERROR;
        }

        r->request_line.data = p;

        p = hlv_cpymem(p, r->method_name.data, r->method_name.len);
        *p++ = ' ';
        p = hlv_cpymem(p, r->unparsed_uri.data, r->unparsed_uri.len);
        // Copies the null of the ending as well, which fills the extra byte allocated above.
        p = hlv_cpymem(p, ending, sizeof(ending));

        return HLV_OK;
    }

    hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);

    // By now the request has been finalised, and on the failed allocation above the stream has
    // been closed, so the caller must not clean up again.
    return HLV_ERROR;
}


/* a pushed request starts from its posted write event */
void
hlv_http_v2_run_request_handler(hlv_event_t *ev)
{
    hlv_connection_t    *fc;
    hlv_http_request_t  *r;

    fc = static_cast<hlv_connection_t *>(ev->data);
    r = static_cast<hlv_http_request_t *>(fc->data);

    hlv_http_v2_run_request(r);
}


void
hlv_http_v2_run_request(hlv_http_request_t *r)
{
    hlv_connection_t          *fc;
    hlv_http_v2_connection_t  *h2c;

    // Kept aside because r may be gone when the posted requests are run at the end.
    fc = r->connection;

    // The request line and the cookie header have to exist before the headers are processed as a
    // whole. The steps that fail here have dealt with the request already, so a jump to the end is
    // enough.
    if (hlv_http_v2_construct_request_line(r) != HLV_OK) {
        goto failed;
    }

    if (hlv_http_v2_construct_cookie_header(r) != HLV_OK) {
        goto failed;
    }

    r->http_state = HLV_HTTP_PROCESS_REQUEST_STATE;

    if (hlv_http_process_request_header(r) != HLV_OK) {
        goto failed;
    }

    // A body was announced, yet the client has already closed its side of the stream, so the body
    // can no longer arrive. A content length of zero is fine.
    if (r->headers_in.content_length_n > 0 && r->stream->in_closed) {
        hlv_log_error(HLV_LOG_INFO, fc->log, 0,
                      "client prematurely closed stream");

        r->stream->skip_data = 1;

        hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
        goto failed;
    }

    // No length was given, but the stream is still open, so a body of unknown size may follow.
    // Without this mark hlv_http_v2_state_read_data() would skip its data.
    if (r->headers_in.content_length_n == -1 && !r->stream->in_closed) {
        r->headers_in.chunked = 1;
    }

    h2c = r->stream->connection;

    // Counted before hlv_http_process_request(), as r may not survive that call.
    h2c->payload_bytes += r->request_length;

    hlv_http_process_request(r);

// Success passes through here too: whether the request was started or finalised, work may have
// been posted on the connection and has to be run.
failed:

    hlv_http_run_posted_requests(fc);
}
