/*
 * Turns the fields of r->headers_out into one buffer holding the status line and header lines, and
 * passes it to hlv_http_write_filter. A main request of HTTP/1.0 or later first has its header
 * lines checked for bytes that could split the response. Then hlv_http_header_settle fixes the
 * choices in the request and in hlv_http_header_parts_t, hlv_http_header_len measures the block,
 * and hlv_http_header_write fills a buffer of that size. The order matters: settling changes
 * fields the other two read, and writing changes fields that measuring reads. Subrequests and
 * older protocol versions get no header bytes.
 */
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


// Head of the header filter chain; hlv_http_header_filter_init starts it with the function that
// ends the chain.
hlv_http_output_header_filter_pt  hlv_http_top_header_filter;
hlv_http_output_body_filter_pt    hlv_http_top_body_filter;


// These strings carry their own CRLF, so the chosen one is measured and copied whole, with nothing
// added for a line end.
static const char  hlv_http_server_string[] = "Server: halvo" CRLF;
static const char  hlv_http_server_full_string[] =
    "Server: " HALVO_VER CRLF;
static const char  hlv_http_server_build_string[] =
    "Server: " HALVO_VER CRLF;


// Indexed by position, with the runs for 2XX, 3XX, 4XX and 5XX packed one after another. Status
// 404 is at 404 - 400 + 15 = 19. A null entry keeps its slot so that later codes stay aligned;
// hlv_http_header_status sends such a code as a bare number.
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

// The runs hold 7, 8, 30 and 8 entries. Adding or removing a line without moving the matching
// HLV_HTTP_LAST_ define would give the codes after it the wrong phrase, and this count stops the
// build instead. It does not notice two entries swapped.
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
    // The scan goes by length, not up to a terminator, so a NUL inside the text is found too. An
    // empty string passes.
    for (size_t i = 0; i < s->len; i++) {
        u_char  ch = s->data[i];

        if (ch == CR || ch == LF || ch == '\0') {
            return true;
        }
    }

    return false;
}


// Tests both name and value and changes neither. On a hit it logs the name without the value, and
// the caller decides what follows: hlv_http_refuse_unsafe_header gives up the whole response,
// hlv_http_drop_unsafe_lines just the line.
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
    // The relative test has to come first: the right-hand side reads through headers_out.location,
    // so it relies on that test being false when there is no Location.
    if (hlv_http_location_is_relative(r)
        && hlv_http_header_unsafe(r->connection, r->headers_out.location))
    {
        return true;
    }

    for (hlv_table_elt_t &h :
         hlv_list_items<hlv_table_elt_t>(&r->headers_out.headers))
    {
        // A zero hash marks an entry as dropped, so its text does not matter. The first hit ends
        // the walk, which leaves one log line per refused response.
        if (h.hash && hlv_http_header_unsafe(r->connection, &h)) {
            return true;
        }
    }

    return false;
}


// HLV_OK means nothing was found and the caller may go on to send its header. Any other result has
// to be returned by the caller as it stands, because the response has been replaced or has failed.
hlv_int_t
hlv_http_refuse_unsafe_header(hlv_http_request_t *r)
{
    if (!headers_unsafe(r)) {
        return HLV_OK;
    }

    /* the 500 itself would not do */
    if (r->filter_finalize) {
        // With filter_finalize set, a replacement response is already under way; asking for
        // another one here could repeat without end.
        return HLV_ERROR;
    }

    /* a configured line ("add_header ... always") would be built again */
    r->header_refused = 1;

    /*
     * the built-in page, for an error_page rule could build the same
     * header again (an external redirect spends no uri_changes)
     */
    r->error_page = 1;

    return hlv_http_filter_finalize_request(r, NULL,
                                            HLV_HTTP_INTERNAL_SERVER_ERROR);
}


// The milder counterpart of hlv_http_refuse_unsafe_header: clearing the hash takes a bad line out
// and keeps the rest. It works on any list of lines and needs the connection just for its log. The
// entries stay in the list, so its size does not change.
void
hlv_http_drop_unsafe_lines(hlv_connection_t *c, hlv_list_t *lines)
{
    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(lines)) {
        if (h.hash && hlv_http_header_unsafe(c, &h)) {
            h.hash = 0;
        }
    }
}


/*
 * What the header block says beyond the response's own fields, settled
 * once so that measuring and writing it agree.
 */
typedef struct {
    hlv_str_t                 *status_line;   /* null: the bare number */
    // Meaningful when status_line is null. Otherwise it is 0 or the index into
    // hlv_http_status_lines, for example 19 for a 404, and must not be taken for the response's
    // status.
    hlv_uint_t                 status;
    hlv_str_t                  server;        /* empty: the response has one */
    hlv_str_t                  location;      /* a relative one made absolute */
    // Kept for keepalive_header, which both measuring and writing look at.
    hlv_http_core_loc_conf_t  *clcf;
} hlv_http_header_parts_t;


/* the reason phrase of the status, or the number alone for one unknown */
static void
hlv_http_header_status(hlv_http_request_t *r, hlv_http_header_parts_t *hp)
{
    hlv_uint_t  status;

    // A status line supplied with the response wins over the table. Returning here also skips the
    // 204 and 304 handling below, so header_only is left as it was.
    if (r->headers_out.status_line.len) {
        hp->status_line = &r->headers_out.status_line;
        hp->status = 0;
        return;
    }

    status = r->headers_out.status;

    if (status >= HLV_HTTP_OK
        && status < HLV_HTTP_LAST_2XX)
    {
        /* 2XX */

        if (status == HLV_HTTP_NO_CONTENT) {
            // A 204 has no body, so the fields that would describe one are cleared. The length
            // needs both the null pointer and -1, since a null pointer with a value of 0 or more
            // makes the writer produce a Content-Length line.
            r->header_only = 1;
            hlv_str_null(&r->headers_out.content_type);
            r->headers_out.last_modified_time = -1;
            r->headers_out.last_modified = NULL;
            r->headers_out.content_length = NULL;
            r->headers_out.content_length_n = -1;
        }

        status -= HLV_HTTP_OK;
        hp->status_line = &hlv_http_status_lines[status];

    } else if (status >= HLV_HTTP_MOVED_PERMANENTLY
               && status < HLV_HTTP_LAST_3XX)
    {
        /* 3XX */

        if (status == HLV_HTTP_NOT_MODIFIED) {
            r->header_only = 1;
        }

        // The run starts at 301, not 300, hence the lower bound of the test above: 304 gives 304 -
        // 301 + 7 = 10, while 300 would land on the slot of 206.
        status = status - HLV_HTTP_MOVED_PERMANENTLY + HLV_HTTP_OFF_3XX;
        hp->status_line = &hlv_http_status_lines[status];

    } else if (status >= HLV_HTTP_BAD_REQUEST
               && status < HLV_HTTP_LAST_4XX)
    {
        /* 4XX */
        status = status - HLV_HTTP_BAD_REQUEST + HLV_HTTP_OFF_4XX;
        hp->status_line = &hlv_http_status_lines[status];

    } else if (status >= HLV_HTTP_INTERNAL_SERVER_ERROR
               && status < HLV_HTTP_LAST_5XX)
    {
        /* 5XX */
        status = status - HLV_HTTP_INTERNAL_SERVER_ERROR + HLV_HTTP_OFF_5XX;
        hp->status_line = &hlv_http_status_lines[status];

    } else {
        // Codes outside the four runs end up here, such as 101, 300 or 508.
        hp->status_line = NULL;
    }

    // An empty slot is treated like an unknown code. By now status may be an index, so the real
    // number is read again: 418 became 418 - 400 + 15 = 33, and without this the client would be
    // sent "033".
    if (hp->status_line == NULL || hp->status_line->len == 0) {
        hp->status_line = NULL;
        status = r->headers_out.status;
    }

    hp->status = status;
}


/*
 * The decisions the block is written from: header_only, the dropped
 * Last-Modified, keep-alive while exiting, the status line, the Server
 * line, an absolute Location and Vary.
 */
static hlv_int_t
hlv_http_header_settle(hlv_http_request_t *r, hlv_http_header_parts_t *hp)
{
    hlv_http_core_loc_conf_t  *clcf;

    if (r->method == HLV_HTTP_HEAD) {
        r->header_only = 1;
    }

    // The value -1 stands for no time. A modification time is kept for 200, 206 and 304; with a
    // 404, for instance, it would describe the error page and not the resource asked for.
    if (r->headers_out.last_modified_time != -1) {
        if (r->headers_out.status != HLV_HTTP_OK
            && r->headers_out.status != HLV_HTTP_PARTIAL_CONTENT
            && r->headers_out.status != HLV_HTTP_NOT_MODIFIED)
        {
            r->headers_out.last_modified_time = -1;
            r->headers_out.last_modified = NULL;
        }
    }

    /* after a 101 nothing frames what follows: the close ends it */
    if (r->keepalive
        && (hlv_terminate || hlv_exiting
            || r->headers_out.status == HLV_HTTP_SWITCHING_PROTOCOLS))
    {
        // Cleared before the block is measured, so that both later steps choose the same
        // Connection line.
        r->keepalive = 0;
    }

    hlv_http_header_status(r, hp);

    clcf = hlv_http_core_loc_conf(r);
    hp->clcf = clcf;

    // Stays empty when the response has its own Server line, which then adds nothing to the length
    // or the block.
    hlv_str_null(&hp->server);

    if (r->headers_out.server == NULL) {
        if (clcf->server_tokens == HLV_HTTP_SERVER_TOKENS_ON) {
            hlv_str_set(&hp->server, hlv_http_server_full_string);

        } else if (clcf->server_tokens == HLV_HTTP_SERVER_TOKENS_BUILD) {
            hlv_str_set(&hp->server, hlv_http_server_build_string);

        } else {
            hlv_str_set(&hp->server, hlv_http_server_string);
        }
    }

    hlv_str_null(&hp->location);

    if (hlv_http_location_is_relative(r)) {
        // The zero hash drops the relative entry from the list, so that it does not go out beside
        // the absolute Location written from hp->location.
        r->headers_out.location->hash = 0;

        if (hlv_http_absolute_location(r, &r->headers_out.location->value,
                                       &hp->location)
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    // From here on r->gzip_vary alone decides about the Vary line, with the location's setting
    // already counted in.
    if (r->gzip_vary && !clcf->gzip_vary) {
        r->gzip_vary = 0;
    }

    return HLV_OK;
}


/* an upper bound of the block's length */
static size_t
hlv_http_header_len(hlv_http_request_t *r, hlv_http_header_parts_t *hp)
{
    // The conditions here mirror those in hlv_http_header_write. The writer never checks for the
    // end of the buffer, so a line added there must be counted here under the same condition. It
    // also has to run before the writer, which changes content_type.
    size_t  len;

    len = sizeof("HTTP/1.x ") - 1 + sizeof(CRLF) - 1
          /* the end of the header */
          + sizeof(CRLF) - 1;

    if (hp->status_line) {
        len += hp->status_line->len;

    } else {
        // Room for the widest integer, though a status usually takes three digits; the surplus is
        // harmless because the sent size is taken from where writing stopped.
        len += HLV_INT_T_LEN + 1 /* SP */;
    }

    len += hp->server.len;

    if (r->headers_out.date == NULL) {
        len += sizeof("Date: Mon, 28 Sep 1970 06:00:00 GMT" CRLF) - 1;
    }

    if (r->headers_out.content_type.len) {
        len += sizeof("Content-Type: ") - 1
               + r->headers_out.content_type.len + 2;

        // The charset is added while content_type_len still equals the full length of the type. If
        // they differ, the type goes out as it is. For "text/html" with "utf-8" the value grows
        // from 9 to 9 + 10 + 5 = 24 bytes.
        if (r->headers_out.content_type_len == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            len += sizeof("; charset=") - 1 + r->headers_out.charset.len;
        }
    }

    // A length of 0 is real and gets its line; a negative one means unknown. A non-null
    // content_length suppresses the generated line.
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

    // Settling nulls location and fills it for a relative Location, so a data pointer here means
    // there is an absolute one to write.
    if (hp->location.data) {
        len += sizeof("Location: ") - 1 + hp->location.len + sizeof(CRLF) - 1;
    }

    if (r->chunked) {
        len += sizeof("Transfer-Encoding: chunked" CRLF) - 1;
    }

    if (r->headers_out.status == HLV_HTTP_SWITCHING_PROTOCOLS) {
        len += sizeof("Connection: upgrade" CRLF) - 1;

    } else if (r->keepalive) {
        len += sizeof("Connection: keep-alive" CRLF) - 1;

        // A zero keepalive_header leaves out the Keep-Alive line while the connection is still
        // announced as kept.
        if (hp->clcf->keepalive_header) {
            len += sizeof("Keep-Alive: timeout=") - 1 + HLV_TIME_T_LEN + 2;
        }

    } else {
        len += sizeof("Connection: close" CRLF) - 1;
    }

    if (r->gzip_vary) {
        len += sizeof("Vary: Accept-Encoding" CRLF) - 1;
    }

    len += hlv_http_header_lines_len(&r->headers_out.headers);

    return len;
}


/*
 * The block into p, which has room for what hlv_http_header_len measured;
 * the Content-Type and Location that went out are kept for the log.
 */
static u_char *
hlv_http_header_write(hlv_http_request_t *r, hlv_http_header_parts_t *hp,
    u_char *p)
{
    u_char                *ct;
    hlv_open_file_data_t  *fd;

    // "HTTP/1.x " and "HTTP/1.1 " are both 9 characters long, so the size of the one fits the
    // other.
    p = hlv_cpymem(p, "HTTP/1.1 ", sizeof("HTTP/1.x ") - 1);

    if (hp->status_line) {
        p = hlv_cpymem(p, hp->status_line->data, hp->status_line->len);

    } else {
        // The space after the number stays even without a reason phrase, as the status line's
        // format requires.
        p = hlv_sprintf(p, "%03ui ", hp->status);
    }
    *p++ = CR; *p++ = LF;

    /* none of our own when the response brings its own Server line */
    if (hp->server.len) {
        p = hlv_cpymem(p, hp->server.data, hp->server.len);
    }

    if (r->headers_out.date == NULL) {
        p = hlv_cpymem(p, "Date: ", sizeof("Date: ") - 1);
        // The cached text must be no longer than the sample date that hlv_http_header_len counts.
        p = hlv_cpymem(p, hlv_cached_http_time.data,
                       hlv_cached_http_time.len);

        *p++ = CR; *p++ = LF;
    }

    if (r->headers_out.content_type.len) {
        p = hlv_cpymem(p, "Content-Type: ", sizeof("Content-Type: ") - 1);
        // Remembers where the value starts, so that type and charset can be taken as one string
        // afterwards.
        ct = p;
        p = hlv_cpymem(p, r->headers_out.content_type.data,
                       r->headers_out.content_type.len);

        if (r->headers_out.content_type_len == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            p = hlv_cpymem(p, "; charset=", sizeof("; charset=") - 1);
            p = hlv_cpymem(p, r->headers_out.charset.data,
                           r->headers_out.charset.len);

            // content_type now points into the output buffer, which comes from the request's pool.
            // content_type_len is not updated, so the two lengths differ from here on and the
            // charset would not be added a second time.
            r->headers_out.content_type.len = p - ct;
            r->headers_out.content_type.data = ct;
        }

        *p++ = CR; *p++ = LF;
    }

    fd = r->headers_out.file_data;

    if (r->headers_out.content_length == NULL
        && r->headers_out.content_length_n >= 0)
    {
        p = hlv_cpymem(p, "Content-Length: ", sizeof("Content-Length: ") - 1);

        // The file's ready-made text is used if it describes the same number. Where the response
        // length differs from the file size, as for a part of the file, the number is formatted
        // afresh.
        if (fd && fd->size == r->headers_out.content_length_n) {
            p = hlv_cpymem(p, fd->content_length.data,
                           fd->content_length.len);

        } else {
            p = hlv_write_int(p, r->headers_out.content_length_n, 0);
        }

        *p++ = CR; *p++ = LF;
    }

    if (r->headers_out.last_modified == NULL
        && r->headers_out.last_modified_time != -1)
    {
        p = hlv_cpymem(p, "Last-Modified: ", sizeof("Last-Modified: ") - 1);

        // Same shortcut as for the length: the prepared date is valid just while the response
        // still carries the file's own time.
        if (fd && fd->mtime == r->headers_out.last_modified_time) {
            p = hlv_cpymem(p, fd->last_modified.data, fd->last_modified.len);

        } else {
            p = hlv_http_time(p, r->headers_out.last_modified_time);
        }

        *p++ = CR; *p++ = LF;
    }

    if (hp->location.data) {
        p = hlv_cpymem(p, "Location: ", sizeof("Location: ") - 1);
        p = hlv_cpymem(p, hp->location.data, hp->location.len);
        *p++ = CR; *p++ = LF;

        // The entry's hash is already zero, so storing the absolute value here does not make the
        // list write it again below.
        r->headers_out.location->value = hp->location;
        hlv_str_set(&r->headers_out.location->key, "Location");
    }

    if (r->chunked) {
        p = hlv_cpymem(p, "Transfer-Encoding: chunked" CRLF,
                       sizeof("Transfer-Encoding: chunked" CRLF) - 1);
    }

    if (r->headers_out.status == HLV_HTTP_SWITCHING_PROTOCOLS) {
        p = hlv_cpymem(p, "Connection: upgrade" CRLF,
                       sizeof("Connection: upgrade" CRLF) - 1);

    } else if (r->keepalive) {
        // Records that the client was told the connection stays open.
        r->keepalive_sent = 1;
        p = hlv_cpymem(p, "Connection: keep-alive" CRLF,
                       sizeof("Connection: keep-alive" CRLF) - 1);

        if (hp->clcf->keepalive_header) {
            p = hlv_sprintf(p, "Keep-Alive: timeout=%T" CRLF,
                            hp->clcf->keepalive_header);
        }

    } else {
        p = hlv_cpymem(p, "Connection: close" CRLF,
                       sizeof("Connection: close" CRLF) - 1);
    }

    if (r->gzip_vary) {
        p = hlv_cpymem(p, "Vary: Accept-Encoding" CRLF,
                       sizeof("Vary: Accept-Encoding" CRLF) - 1);
    }

    // Must write no more than hlv_http_header_lines_len counted for the same list, so the list may
    // not change between the two calls.
    p = hlv_http_write_header_lines(p, &r->headers_out.headers);

    /* the end of the header */
    *p++ = CR; *p++ = LF;

    return p;
}


// A repeated call returns HLV_OK without output, because header_sent is set on the first pass that
// gets beyond the check. The rest works on the main request alone.
static hlv_int_t
hlv_http_header_filter(hlv_http_request_t *r)
{
    hlv_buf_t                *b;
    hlv_chain_t               out;
    hlv_http_header_parts_t   hp;

    if (r->header_sent) {
        return HLV_OK;
    }

    /* before the header counts as sent, so that a 500 can go out instead */
    if (r == r->main && r->http_version >= HLV_HTTP_VERSION_10) {
        // The check runs under the same conditions under which a header is written at all: a main
        // request of HTTP/1.0 or later.
        hlv_int_t  rc = hlv_http_refuse_unsafe_header(r);

        if (rc != HLV_OK) {
            return rc;
        }
    }

    r->header_sent = 1;

    if (r != r->main) {
        // A subrequest's header is marked as sent but not written, since the client sees one
        // header block, that of the main request.
        return HLV_OK;
    }

    if (r->http_version < HLV_HTTP_VERSION_10) {
        /* a bare body: its end is the connection's */
        r->keepalive = 0;
        return HLV_OK;
    }

    // Has to precede measuring: it fills hp, which starts uninitialised, and sets the request
    // flags both later steps test.
    if (hlv_http_header_settle(r, &hp) != HLV_OK) {
        return HLV_ERROR;
    }

    b = hlv_create_temp_buf(r->pool, hlv_http_header_len(r, &hp));
    if (b == NULL) {
        return HLV_ERROR;
    }

    // Writing starts at b->last, which is the start of the fresh buffer, and moves it to the end
    // of the text. The distance from b->pos is then the true header size, which may be less than
    // the bound allocated.
    b->last = hlv_http_header_write(r, &hp, b->last);

    r->header_size = b->last - b->pos;

    if (r->header_only) {
        // No body follows, so this buffer has to end the response itself.
        b->last_buf = 1;
    }

    // The chain link lives on the stack, so nothing may hold on to its address after this function
    // returns; the buffer it points to belongs to the pool.
    out.buf = b;
    out.next = NULL;

    return hlv_http_write_filter(r, &out);
}


static hlv_int_t
hlv_http_header_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    // Overwrites the head without saving what was there, so this must run before any filter that
    // links itself in front; a later run would cut those filters off.
    hlv_http_top_header_filter = hlv_http_header_filter;

    return HLV_OK;
}
