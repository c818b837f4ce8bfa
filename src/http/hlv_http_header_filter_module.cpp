#include <hlv_http.h>
#include <halvo.h>

/*
 * The last stage of the header chain: the response description becomes
 * the HTTP/1.1 status line and header block, handed straight to the
 * write filter so that it goes out ahead of any body.
 */

static hlv_int_t hlv_http_header_filter_init(hlv_conf_t *cf);
static hlv_int_t hlv_http_header_filter(hlv_http_request_t *r);


static hlv_http_module_t  hlv_http_header_filter_module_ctx = {
    .postconfiguration = hlv_http_header_filter_init,
};


hlv_module_t  hlv_http_header_filter_module = {
    .ctx = &hlv_http_header_filter_module_ctx,
    .type = HLV_HTTP_MODULE,
};


hlv_http_output_header_filter_pt  hlv_http_top_header_filter;
hlv_http_output_body_filter_pt    hlv_http_top_body_filter;


static const char  hlv_http_server_string[] = "Server: halvo" CRLF;
static const char  hlv_http_server_full_string[] =
    "Server: " HALVO_VER CRLF;
static const char  hlv_http_server_build_string[] =
    "Server: " HALVO_VER CRLF;


static hlv_str_t  hlv_http_status_lines[] = {

    hlv_string("200 OK"),
    hlv_string("201 Created"),
    hlv_string("202 Accepted"),
    hlv_null_string,  /* "203 Non-Authoritative Information" */
    hlv_string("204 No Content"),
    hlv_null_string,  /* "205 Reset Content" */
    hlv_string("206 Partial Content"),

#define HLV_HTTP_LAST_2XX  207
#define HLV_HTTP_OFF_3XX   (HLV_HTTP_LAST_2XX - 200)

    hlv_string("301 Moved Permanently"),
    hlv_string("302 Moved Temporarily"),
    hlv_string("303 See Other"),
    hlv_string("304 Not Modified"),
    hlv_null_string,  /* "305 Use Proxy" */
    hlv_null_string,  /* "306 unused" */
    hlv_string("307 Temporary Redirect"),
    hlv_string("308 Permanent Redirect"),

#define HLV_HTTP_LAST_3XX  309
#define HLV_HTTP_OFF_4XX   (HLV_HTTP_LAST_3XX - 301 + HLV_HTTP_OFF_3XX)

    hlv_string("400 Bad Request"),
    hlv_string("401 Unauthorized"),
    hlv_string("402 Payment Required"),
    hlv_string("403 Forbidden"),
    hlv_string("404 Not Found"),
    hlv_string("405 Not Allowed"),
    hlv_string("406 Not Acceptable"),
    hlv_null_string,  /* "407 Proxy Authentication Required" */
    hlv_string("408 Request Time-out"),
    hlv_string("409 Conflict"),
    hlv_string("410 Gone"),
    hlv_string("411 Length Required"),
    hlv_string("412 Precondition Failed"),
    hlv_string("413 Request Entity Too Large"),
    hlv_string("414 Request-URI Too Large"),
    hlv_string("415 Unsupported Media Type"),
    hlv_string("416 Requested Range Not Satisfiable"),
    hlv_null_string,  /* "417 Expectation Failed" */
    hlv_null_string,  /* "418 unused" */
    hlv_null_string,  /* "419 unused" */
    hlv_null_string,  /* "420 unused" */
    hlv_string("421 Misdirected Request"),
    hlv_null_string,  /* "422 Unprocessable Entity" */
    hlv_null_string,  /* "423 Locked" */
    hlv_null_string,  /* "424 Failed Dependency" */
    hlv_null_string,  /* "425 unused" */
    hlv_null_string,  /* "426 Upgrade Required" */
    hlv_null_string,  /* "427 unused" */
    hlv_null_string,  /* "428 Precondition Required" */
    hlv_string("429 Too Many Requests"),

#define HLV_HTTP_LAST_4XX  430
#define HLV_HTTP_OFF_5XX   (HLV_HTTP_LAST_4XX - 400 + HLV_HTTP_OFF_4XX)

    hlv_string("500 Internal Server Error"),
    hlv_string("501 Not Implemented"),
    hlv_string("502 Bad Gateway"),
    hlv_string("503 Service Temporarily Unavailable"),
    hlv_string("504 Gateway Time-out"),
    hlv_string("505 HTTP Version Not Supported"),
    hlv_null_string,        /* "506 Variant Also Negotiates" */
    hlv_string("507 Insufficient Storage"),

#define HLV_HTTP_LAST_5XX  508

};

static_assert(sizeof(hlv_http_status_lines) / sizeof(hlv_str_t) == 53,
              "53 status lines");
static_assert(HLV_HTTP_OFF_4XX == 15 && HLV_HTTP_OFF_5XX == 45,
              "status runs");


/*
 * CR, LF and NUL would end a header line early or split the response: a
 * value built from decoded request text (a "%0D%0A" in $uri) is refused
 */
static bool
header_text_unsafe(hlv_str_t *s)
{
    for (size_t i = 0; i < s->len; i++) {
        u_char  ch = s->data[i];

        if (ch == CR || ch == LF || ch == '\0') {
            return true;
        }
    }

    return false;
}


bool
hlv_http_header_unsafe(hlv_connection_t *c, hlv_table_elt_t *h)
{
    if (header_text_unsafe(&h->key) || header_text_unsafe(&h->value)) {
        hlv_log_error(HLV_LOG_ERR, c->log, 0,
                      "header \"%V\" holds CR, LF or NUL, not sent", &h->key);
        return true;
    }

    return false;
}


/* every header the filter below writes: the list, and a relative Location
 * made absolute, which is written apart from it */
static bool
headers_unsafe(hlv_http_request_t *r)
{
    if (hlv_http_location_is_relative(r)
        && hlv_http_header_unsafe(r->connection, r->headers_out.location))
    {
        return true;
    }

    for (hlv_table_elt_t &h :
         hlv_list_items<hlv_table_elt_t>(&r->headers_out.headers))
    {
        if (h.hash && hlv_http_header_unsafe(r->connection, &h)) {
            return true;
        }
    }

    return false;
}


hlv_int_t
hlv_http_refuse_unsafe_header(hlv_http_request_t *r)
{
    if (!headers_unsafe(r)) {
        return HLV_OK;
    }

    /* the error page may carry the same line ("add_header ... always") */
    if (r->filter_finalize) {
        return HLV_ERROR;
    }

    /*
     * the built-in page, for an error_page rule could build the same
     * header again (an external redirect spends no uri_changes)
     */
    r->error_page = 1;

    return hlv_http_filter_finalize_request(r, NULL,
                                            HLV_HTTP_INTERNAL_SERVER_ERROR);
}


void
hlv_http_drop_unsafe_lines(hlv_connection_t *c, hlv_list_t *lines)
{
    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(lines)) {
        if (h.hash && hlv_http_header_unsafe(c, &h)) {
            h.hash = 0;
        }
    }
}


static hlv_int_t
hlv_http_header_filter(hlv_http_request_t *r)
{
    u_char                    *p;
    size_t                     len;
    hlv_str_t                  location, *status_line;
    hlv_buf_t                 *b;
    hlv_uint_t                 status;
    hlv_chain_t                out;
    hlv_http_core_loc_conf_t  *clcf;

    if (r->header_sent) {
        return HLV_OK;
    }

    /* before the header counts as sent, so that a 500 can go out instead */
    if (r == r->main && r->http_version >= HLV_HTTP_VERSION_10) {
        hlv_int_t  rc = hlv_http_refuse_unsafe_header(r);

        if (rc != HLV_OK) {
            return rc;
        }
    }

    r->header_sent = 1;

    if (r != r->main) {
        return HLV_OK;
    }

    if (r->http_version < HLV_HTTP_VERSION_10) {
        return HLV_OK;
    }

    if (r->method == HLV_HTTP_HEAD) {
        r->header_only = 1;
    }

    if (r->headers_out.last_modified_time != -1) {
        if (r->headers_out.status != HLV_HTTP_OK
            && r->headers_out.status != HLV_HTTP_PARTIAL_CONTENT
            && r->headers_out.status != HLV_HTTP_NOT_MODIFIED)
        {
            r->headers_out.last_modified_time = -1;
            r->headers_out.last_modified = NULL;
        }
    }

    if (r->keepalive && (hlv_terminate || hlv_exiting)) {
        r->keepalive = 0;
    }

    len = sizeof("HTTP/1.x ") - 1 + sizeof(CRLF) - 1
          /* the end of the header */
          + sizeof(CRLF) - 1;

    /* status line */

    if (r->headers_out.status_line.len) {
        len += r->headers_out.status_line.len;
        status_line = &r->headers_out.status_line;
        status = 0;

    } else {

        status = r->headers_out.status;

        if (status >= HLV_HTTP_OK
            && status < HLV_HTTP_LAST_2XX)
        {
            /* 2XX */

            if (status == HLV_HTTP_NO_CONTENT) {
                r->header_only = 1;
                hlv_str_null(&r->headers_out.content_type);
                r->headers_out.last_modified_time = -1;
                r->headers_out.last_modified = NULL;
                r->headers_out.content_length = NULL;
                r->headers_out.content_length_n = -1;
            }

            status -= HLV_HTTP_OK;
            status_line = &hlv_http_status_lines[status];
            len += hlv_http_status_lines[status].len;

        } else if (status >= HLV_HTTP_MOVED_PERMANENTLY
                   && status < HLV_HTTP_LAST_3XX)
        {
            /* 3XX */

            if (status == HLV_HTTP_NOT_MODIFIED) {
                r->header_only = 1;
            }

            status = status - HLV_HTTP_MOVED_PERMANENTLY + HLV_HTTP_OFF_3XX;
            status_line = &hlv_http_status_lines[status];
            len += hlv_http_status_lines[status].len;

        } else if (status >= HLV_HTTP_BAD_REQUEST
                   && status < HLV_HTTP_LAST_4XX)
        {
            /* 4XX */
            status = status - HLV_HTTP_BAD_REQUEST + HLV_HTTP_OFF_4XX;

            status_line = &hlv_http_status_lines[status];
            len += hlv_http_status_lines[status].len;

        } else if (status >= HLV_HTTP_INTERNAL_SERVER_ERROR
                   && status < HLV_HTTP_LAST_5XX)
        {
            /* 5XX */
            status = status - HLV_HTTP_INTERNAL_SERVER_ERROR
                            + HLV_HTTP_OFF_5XX;

            status_line = &hlv_http_status_lines[status];
            len += hlv_http_status_lines[status].len;

        } else {
            len += HLV_INT_T_LEN + 1 /* SP */;
            status_line = NULL;
        }

        if (status_line && status_line->len == 0) {
            status = r->headers_out.status;
            len += HLV_INT_T_LEN + 1 /* SP */;
            status_line = NULL;
        }
    }

    clcf = hlv_http_core_loc_conf(r);

    if (r->headers_out.server == NULL) {
        if (clcf->server_tokens == HLV_HTTP_SERVER_TOKENS_ON) {
            len += sizeof(hlv_http_server_full_string) - 1;

        } else if (clcf->server_tokens == HLV_HTTP_SERVER_TOKENS_BUILD) {
            len += sizeof(hlv_http_server_build_string) - 1;

        } else {
            len += sizeof(hlv_http_server_string) - 1;
        }
    }

    if (r->headers_out.date == NULL) {
        len += sizeof("Date: Mon, 28 Sep 1970 06:00:00 GMT" CRLF) - 1;
    }

    if (r->headers_out.content_type.len) {
        len += sizeof("Content-Type: ") - 1
               + r->headers_out.content_type.len + 2;

        if (r->headers_out.content_type_len == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            len += sizeof("; charset=") - 1 + r->headers_out.charset.len;
        }
    }

    if (r->headers_out.content_length == NULL
        && r->headers_out.content_length_n >= 0)
    {
        len += sizeof("Content-Length: ") - 1 + HLV_OFF_T_LEN + 2;
    }

    if (r->headers_out.last_modified == NULL
        && r->headers_out.last_modified_time != -1)
    {
        len += sizeof("Last-Modified: Mon, 28 Sep 1970 06:00:00 GMT" CRLF) - 1;
    }

    if (hlv_http_location_is_relative(r)) {
        r->headers_out.location->hash = 0;

        if (hlv_http_absolute_location(r, &r->headers_out.location->value,
                                       &location)
            != HLV_OK)
        {
            return HLV_ERROR;
        }

        len += sizeof("Location: ") - 1 + location.len + sizeof(CRLF) - 1;

    } else {
        hlv_str_null(&location);
    }

    if (r->chunked) {
        len += sizeof("Transfer-Encoding: chunked" CRLF) - 1;
    }

    if (r->headers_out.status == HLV_HTTP_SWITCHING_PROTOCOLS) {
        len += sizeof("Connection: upgrade" CRLF) - 1;

    } else if (r->keepalive) {
        len += sizeof("Connection: keep-alive" CRLF) - 1;

        if (clcf->keepalive_header) {
            len += sizeof("Keep-Alive: timeout=") - 1 + HLV_TIME_T_LEN + 2;
        }

    } else {
        len += sizeof("Connection: close" CRLF) - 1;
    }

    if (r->gzip_vary) {
        if (clcf->gzip_vary) {
            len += sizeof("Vary: Accept-Encoding" CRLF) - 1;

        } else {
            r->gzip_vary = 0;
        }
    }

    len += hlv_http_header_lines_len(&r->headers_out.headers);

    b = hlv_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return HLV_ERROR;
    }

    /* "HTTP/1.x " */
    b->last = hlv_cpymem(b->last, "HTTP/1.1 ", sizeof("HTTP/1.x ") - 1);

    /* status line */
    if (status_line) {
        b->last = hlv_cpymem(b->last, status_line->data, status_line->len);

    } else {
        b->last = hlv_sprintf(b->last, "%03ui ", status);
    }
    *b->last++ = CR; *b->last++ = LF;

    if (r->headers_out.server == NULL) {
        if (clcf->server_tokens == HLV_HTTP_SERVER_TOKENS_ON) {
            p = (u_char *) hlv_http_server_full_string;
            len = sizeof(hlv_http_server_full_string) - 1;

        } else if (clcf->server_tokens == HLV_HTTP_SERVER_TOKENS_BUILD) {
            p = (u_char *) hlv_http_server_build_string;
            len = sizeof(hlv_http_server_build_string) - 1;

        } else {
            p = (u_char *) hlv_http_server_string;
            len = sizeof(hlv_http_server_string) - 1;
        }

        b->last = hlv_cpymem(b->last, p, len);
    }

    if (r->headers_out.date == NULL) {
        b->last = hlv_cpymem(b->last, "Date: ", sizeof("Date: ") - 1);
        b->last = hlv_cpymem(b->last, hlv_cached_http_time.data,
                             hlv_cached_http_time.len);

        *b->last++ = CR; *b->last++ = LF;
    }

    if (r->headers_out.content_type.len) {
        b->last = hlv_cpymem(b->last, "Content-Type: ",
                             sizeof("Content-Type: ") - 1);
        p = b->last;
        b->last = hlv_cpymem(b->last, r->headers_out.content_type.data,
                           r->headers_out.content_type.len);

        if (r->headers_out.content_type_len == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            b->last = hlv_cpymem(b->last, "; charset=",
                                 sizeof("; charset=") - 1);
            b->last = hlv_cpymem(b->last, r->headers_out.charset.data,
                               r->headers_out.charset.len);

            /* update r->headers_out.content_type for possible logging */

            r->headers_out.content_type.len = b->last - p;
            r->headers_out.content_type.data = p;
        }

        *b->last++ = CR; *b->last++ = LF;
    }

    if (r->headers_out.content_length == NULL
        && r->headers_out.content_length_n >= 0)
    {
        b->last = hlv_sprintf(b->last, "Content-Length: %O" CRLF,
                              r->headers_out.content_length_n);
    }

    if (r->headers_out.last_modified == NULL
        && r->headers_out.last_modified_time != -1)
    {
        b->last = hlv_cpymem(b->last, "Last-Modified: ",
                             sizeof("Last-Modified: ") - 1);
        b->last = hlv_http_time(b->last, r->headers_out.last_modified_time);

        *b->last++ = CR; *b->last++ = LF;
    }

    if (location.data) {
        b->last = hlv_cpymem(b->last, "Location: ", sizeof("Location: ") - 1);
        b->last = hlv_cpymem(b->last, location.data, location.len);
        *b->last++ = CR; *b->last++ = LF;

        /* what was sent, for the log */
        r->headers_out.location->value = location;
        hlv_str_set(&r->headers_out.location->key, "Location");
    }

    if (r->chunked) {
        b->last = hlv_cpymem(b->last, "Transfer-Encoding: chunked" CRLF,
                             sizeof("Transfer-Encoding: chunked" CRLF) - 1);
    }

    if (r->headers_out.status == HLV_HTTP_SWITCHING_PROTOCOLS) {
        b->last = hlv_cpymem(b->last, "Connection: upgrade" CRLF,
                             sizeof("Connection: upgrade" CRLF) - 1);

    } else if (r->keepalive) {
        r->keepalive_sent = 1;
        b->last = hlv_cpymem(b->last, "Connection: keep-alive" CRLF,
                             sizeof("Connection: keep-alive" CRLF) - 1);

        if (clcf->keepalive_header) {
            b->last = hlv_sprintf(b->last, "Keep-Alive: timeout=%T" CRLF,
                                  clcf->keepalive_header);
        }

    } else {
        b->last = hlv_cpymem(b->last, "Connection: close" CRLF,
                             sizeof("Connection: close" CRLF) - 1);
    }

    if (r->gzip_vary) {
        b->last = hlv_cpymem(b->last, "Vary: Accept-Encoding" CRLF,
                             sizeof("Vary: Accept-Encoding" CRLF) - 1);
    }

    b->last = hlv_http_write_header_lines(b->last, &r->headers_out.headers);

    /* the end of HTTP header */
    *b->last++ = CR; *b->last++ = LF;

    r->header_size = b->last - b->pos;

    if (r->header_only) {
        b->last_buf = 1;
    }

    out.buf = b;
    out.next = NULL;

    return hlv_http_write_filter(r, &out);
}


static hlv_int_t
hlv_http_header_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    hlv_http_top_header_filter = hlv_http_header_filter;

    return HLV_OK;
}
