/*
 * Turns a status code into the response the client gets. The handler first looks for an error_page
 * rule of the location, which leads to an internal redirect, a named location or an external
 * redirect; without one it maps the code to an index in a table of page heads and sends the head
 * with a common tail. Browsers detected as MSIE can get an HTML refresh page in place of a
 * redirect. The filter entry point wipes the response headers and module contexts before it joins
 * the same path. The page length is worked out before the header goes out, so the buffers sent
 * afterwards must add up to it exactly.
 */
#include <hlv_http.h>
#include <halvo.h>

/*
 * Error and redirect responses: the location's error_page rules, else
 * the built-in pages.
 */

static hlv_int_t hlv_http_send_error_page(hlv_http_request_t *r,
    hlv_http_err_page_t *err_page);
static hlv_int_t hlv_http_send_special_response(hlv_http_request_t *r,
    hlv_http_core_loc_conf_t *clcf, hlv_uint_t err);
static hlv_int_t hlv_http_send_refresh(hlv_http_request_t *r);


// The three tails close the body and html elements that the page heads leave open;
// hlv_http_send_special_response() picks one by server_tokens.
static const char  hlv_http_error_full_tail[] =
"<hr><center>" HALVO_VER "</center>" CRLF
"</body>" CRLF
"</html>" CRLF
;


static const char  hlv_http_error_build_tail[] =
"<hr><center>" HALVO_VER "</center>" CRLF
"</body>" CRLF
"</html>" CRLF
;


static const char  hlv_http_error_tail[] =
"<hr><center>halvo</center>" CRLF
"</body>" CRLF
"</html>" CRLF
;

// The markup and line ends take 41 bytes, so the short tail is 41 + 5 = 46 and the full one leaves
// 12 for HALVO_VER. A version string of another length stops the build here until the number is
// adjusted.
static_assert(sizeof(hlv_http_error_full_tail) - 1 == 53, "full tail");
static_assert(sizeof(hlv_http_error_tail) - 1 == 46, "short tail");


#define PADDING_LINE \
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF

// Six lines of 67 bytes make 402. Some browsers replace a short error page with their own; the 404
// page with the short tail is 100 + 46 = 146 bytes, and the padding lifts it to 548.
static const char  hlv_http_msie_padding[] =
    PADDING_LINE PADDING_LINE PADDING_LINE
    PADDING_LINE PADDING_LINE PADDING_LINE;

static_assert(sizeof(hlv_http_msie_padding) - 1 == 402, "padding");


static const char  hlv_http_msie_refresh_head[] =
"<html><head><meta http-equiv=\"Refresh\" content=\"0; URL=";


static const char  hlv_http_msie_refresh_tail[] =
"\"></head><body></body></html>" CRLF;

static_assert(sizeof(hlv_http_msie_refresh_head) - 1 == 55, "refresh head");
static_assert(sizeof(hlv_http_msie_refresh_tail) - 1 == 31, "refresh tail");


// The title has to be a string literal, as the parts are joined by the compiler. The result stops
// after the heading, so it must be followed by one of the tails.
#define PAGE(title)                                                          \
"<html>" CRLF                                                                \
"<head><title>" title "</title></head>" CRLF                                 \
"<body>" CRLF                                                                \
"<center><h1>" title "</h1></center>" CRLF

/* the internal 49x codes go out as 400 and say why in a line of their own */
#define PAGE_400(detail)                                                     \
"<html>" CRLF                                                                \
"<head><title>400 " detail "</title></head>" CRLF                            \
"<body>" CRLF                                                                \
"<center><h1>400 Bad Request</h1></center>" CRLF                             \
"<center>" detail "</center>" CRLF


// sizeof counts the terminating zero, hence the minus one. It works for a literal or an array;
// with a pointer it would give the pointer's size.
#define hlv_string_page(page)  { sizeof(page) - 1, (u_char *) page }

// Indexed by the number the handler computes, not by status. Codes without a page keep an empty
// slot, because leaving one out would shift each page after it. The runs start at 0 for no body, 1
// for 301, 9 for 400 and 39 for 494, so 404 is slot 13 and 502 is slot 47.
static hlv_str_t  hlv_http_error_pages[] = {

    hlv_null_string,                       /* 201, 204 */

#define HLV_HTTP_LAST_2XX  202
#define HLV_HTTP_OFF_3XX   (HLV_HTTP_LAST_2XX - 201)

    /* hlv_null_string, */                 /* 300 */
    hlv_string_page(PAGE("301 Moved Permanently")),
    hlv_string_page(PAGE("302 Found")),
    hlv_string_page(PAGE("303 See Other")),
    hlv_null_string,                       /* 304 */
    hlv_null_string,                       /* 305 */
    hlv_null_string,                       /* 306 */
    hlv_string_page(PAGE("307 Temporary Redirect")),
    hlv_string_page(PAGE("308 Permanent Redirect")),

#define HLV_HTTP_LAST_3XX  309
#define HLV_HTTP_OFF_4XX   (HLV_HTTP_LAST_3XX - 301 + HLV_HTTP_OFF_3XX)

    hlv_string_page(PAGE("400 Bad Request")),
    hlv_string_page(PAGE("401 Authorization Required")),
    hlv_string_page(PAGE("402 Payment Required")),
    hlv_string_page(PAGE("403 Forbidden")),
    hlv_string_page(PAGE("404 Not Found")),
    hlv_string_page(PAGE("405 Not Allowed")),
    hlv_string_page(PAGE("406 Not Acceptable")),
    hlv_null_string,                       /* 407 */
    hlv_string_page(PAGE("408 Request Time-out")),
    hlv_string_page(PAGE("409 Conflict")),
    hlv_string_page(PAGE("410 Gone")),
    hlv_string_page(PAGE("411 Length Required")),
    hlv_string_page(PAGE("412 Precondition Failed")),
    hlv_string_page(PAGE("413 Request Entity Too Large")),
    hlv_string_page(PAGE("414 Request-URI Too Large")),
    hlv_string_page(PAGE("415 Unsupported Media Type")),
    hlv_string_page(PAGE("416 Requested Range Not Satisfiable")),
    hlv_null_string,                       /* 417 */
    hlv_null_string,                       /* 418 */
    hlv_null_string,                       /* 419 */
    hlv_null_string,                       /* 420 */
    hlv_string_page(PAGE("421 Misdirected Request")),
    hlv_null_string,                       /* 422 */
    hlv_null_string,                       /* 423 */
    hlv_null_string,                       /* 424 */
    hlv_null_string,                       /* 425 */
    hlv_null_string,                       /* 426 */
    hlv_null_string,                       /* 427 */
    hlv_null_string,                       /* 428 */
    hlv_string_page(PAGE("429 Too Many Requests")),

#define HLV_HTTP_LAST_4XX  430
#define HLV_HTTP_OFF_5XX   (HLV_HTTP_LAST_4XX - 400 + HLV_HTTP_OFF_4XX)

    hlv_string_page(PAGE_400("Request Header Or Cookie Too Large")), /* 494 */
    hlv_string_page(PAGE_400("The SSL certificate error")),          /* 495 */
    hlv_string_page(PAGE_400("No required SSL certificate was sent")),
    hlv_string_page(PAGE_400("The plain HTTP request was sent to HTTPS port")),
    hlv_string_page(PAGE("404 Not Found")),                          /* 498 */
    hlv_null_string,                                                 /* 499 */

    hlv_string_page(PAGE("500 Internal Server Error")),
    hlv_string_page(PAGE("501 Not Implemented")),
    hlv_string_page(PAGE("502 Bad Gateway")),
    hlv_string_page(PAGE("503 Service Temporarily Unavailable")),
    hlv_string_page(PAGE("504 Gateway Time-out")),
    hlv_string_page(PAGE("505 HTTP Version Not Supported")),
    hlv_null_string,                       /* 506 */
    hlv_string_page(PAGE("507 Insufficient Storage")),

#define HLV_HTTP_LAST_5XX  508

};

// 1 empty slot, 8 for 301 to 308, 30 for 400 to 429 and 14 for 494 to 507 make 53. A page added
// without moving the matching LAST macro, or the reverse, fails one of these two checks.
static_assert(sizeof(hlv_http_error_pages) / sizeof(hlv_str_t) == 53,
              "53 error pages");
static_assert(HLV_HTTP_OFF_4XX == 9 && HLV_HTTP_OFF_5XX == 39,
              "error page runs");


// Settles the fate of the connection, then tries the error_page rules, then the refresh page, and
// ends with a built-in page. The order matters: a rule returns before the body is discarded here,
// since hlv_http_send_error_page() decides that for each kind of target.
hlv_int_t
hlv_http_special_response_handler(hlv_http_request_t *r, hlv_int_t error)
{
    hlv_uint_t                 i, err;
    hlv_http_err_page_t       *err_page;
    hlv_http_core_loc_conf_t  *clcf;

    // Recorded first, so that it holds whichever path answers; an error_page rule, the refresh
    // page or the 49x mapping below may replace it.
    r->err_status = error;

    // After these errors the connection is not reused. With a malformed or oversized request, for
    // example, the bytes that follow may belong to the failed request and not to a new one.
    if (r->keepalive) {
        switch (error) {
            case HLV_HTTP_BAD_REQUEST:
            case HLV_HTTP_REQUEST_ENTITY_TOO_LARGE:
            case HLV_HTTP_REQUEST_URI_TOO_LARGE:
            case HLV_HTTP_TO_HTTPS:
            case HLV_HTTPS_CERT_ERROR:
            case HLV_HTTPS_NO_CERT:
            case HLV_HTTP_INTERNAL_SERVER_ERROR:
            case HLV_HTTP_NOT_IMPLEMENTED:
                r->keepalive = 0;
        }
    }

    // A shorter list than the one above: a 413 keeps lingering close, so a client still sending
    // its body has a chance to read the answer before the connection goes away.
    if (r->lingering_close) {
        switch (error) {
            case HLV_HTTP_BAD_REQUEST:
            case HLV_HTTP_TO_HTTPS:
            case HLV_HTTPS_CERT_ERROR:
            case HLV_HTTPS_NO_CERT:
                r->lingering_close = 0;
        }
    }

    // Drops a type set for the response that failed; the page sent instead sets its own.
    r->headers_out.content_type.len = 0;

    clcf = hlv_http_core_loc_conf(r);

    // Unless recursive_error_pages is on, the flag is set before the rules are searched, so an
    // error met while serving an error page gets a built-in page and does not loop. A request
    // whose uri_changes has come down to zero skips the rules as well, as it can't be redirected
    // again.
    if (!r->error_page && clcf->error_pages && r->uri_changes != 0) {

        if (clcf->recursive_error_pages == 0) {
            r->error_page = 1;
        }

        err_page = hlv_array_elts<hlv_http_err_page_t>(clcf->error_pages);

        // The first rule with the status wins. If none matches, control falls through to the
        // built-in pages.
        for (i = 0; i < clcf->error_pages->nelts; i++) {
            if (err_page[i].status == error) {
                return hlv_http_send_error_page(r, &err_page[i]);
            }
        }
    }

    r->expect_tested = 1;

    // If the body can't be drained, its bytes would be read as the next request, so the connection
    // must not be kept.
    if (hlv_http_discard_request_body(r) != HLV_OK) {
        r->keepalive = 0;
    }

    if (clcf->msie_refresh
        && hlv_http_browser(r)->msie
        && (error == HLV_HTTP_MOVED_PERMANENTLY
            || error == HLV_HTTP_MOVED_TEMPORARILY)
        && r->headers_out.location)
    {
        /* without a Location there is nothing to refresh to */
        return hlv_http_send_refresh(r);
    }

    // Each branch takes the distance from the first code of its run and adds the start of the run:
    // 302 gives 302 - 301 + 1 = 2, and 497 gives 497 - 494 + 39 = 42. Codes in the gaps, such as
    // 300, 430 or 508, end in the last branch and get an empty body, which keeps the index inside
    // the table.
    if (error >= HLV_HTTP_MOVED_PERMANENTLY
               && error < HLV_HTTP_LAST_3XX)
    {
        /* 3XX */
        err = error - HLV_HTTP_MOVED_PERMANENTLY + HLV_HTTP_OFF_3XX;

    } else if (error >= HLV_HTTP_BAD_REQUEST
               && error < HLV_HTTP_LAST_4XX)
    {
        /* 4XX */
        err = error - HLV_HTTP_BAD_REQUEST + HLV_HTTP_OFF_4XX;

    } else if (error >= HLV_HTTP_REQUEST_HEADER_TOO_LARGE
               && error < HLV_HTTP_LAST_5XX)
    {
        /* 49X, 5XX */
        err = error - HLV_HTTP_REQUEST_HEADER_TOO_LARGE + HLV_HTTP_OFF_5XX;

        // The client sees a plain 400, while err was computed from the internal code and still
        // selects the page that names the reason.
        switch (error) {
            case HLV_HTTP_TO_HTTPS:
            case HLV_HTTPS_CERT_ERROR:
            case HLV_HTTPS_NO_CERT:
            case HLV_HTTP_REQUEST_HEADER_TOO_LARGE:
                r->err_status = HLV_HTTP_BAD_REQUEST;
        }

    } else {
        /* unknown code, zero body */
        err = 0;
    }

    return hlv_http_send_special_response(r, clcf, err);
}


// For a filter that has to replace a response on its way out: the headers collected so far are
// wiped, the module contexts cleared, and the error response is started as if from the beginning.
hlv_int_t
hlv_http_filter_finalize_request(hlv_http_request_t *r, hlv_module_t *m,
    hlv_int_t error)
{
    void       *ctx;
    hlv_int_t   rc;

    hlv_http_clean_header(r);

    ctx = NULL;

    if (m) {
        // The context of the calling module is carried over the wipe, so that it still knows the
        // request when the new response passes through it. Other modules start afresh and do not
        // apply state gathered from the dropped response.
        ctx = r->ctx[m->ctx_index];
    }

    /* clear the modules contexts */
    hlv_memzero(r->ctx, sizeof(void *) * hlv_http_max_module);

    if (m) {
        r->ctx[m->ctx_index] = ctx;
    }

    r->filter_finalize = 1;

    rc = hlv_http_special_response_handler(r, error);

    /* the caller stops passing its own data on */

    switch (rc) {

    case HLV_OK:
    case HLV_DONE:
        return HLV_ERROR;

    // Other results, HLV_AGAIN among them, reach the caller unchanged.
    default:
        return rc;
    }
}


// Clears the header record from status to its end. Members declared before status, the two lists
// among them, are not touched by this, so a new member that must be reset belongs after status.
void
hlv_http_clean_header(hlv_http_request_t *r)
{
    hlv_memzero(&r->headers_out.status,
                sizeof(hlv_http_headers_out_t)
                    - offsetof(hlv_http_headers_out_t, status));

    // The lists are rewound to their embedded first part instead of being zeroed, which keeps the
    // storage they were initialised with. Parts added later are simply unlinked.
    r->headers_out.headers.part.nelts = 0;
    r->headers_out.headers.part.next = NULL;
    r->headers_out.headers.last = &r->headers_out.headers.part;

    r->headers_out.trailers.part.nelts = 0;
    r->headers_out.trailers.part.next = NULL;
    r->headers_out.trailers.last = &r->headers_out.trailers.part;

    // -1 stands for unknown; the zero left by the wipe would mean an empty body and a date in
    // 1970.
    r->headers_out.content_length_n = -1;
    r->headers_out.last_modified_time = -1;
}


// The rule's target decides the answer: a path starts an internal redirect, a name with @ enters a
// named location, and other text is sent to the client as the Location of a redirect.
static hlv_int_t
hlv_http_send_error_page(hlv_http_request_t *r, hlv_http_err_page_t *err_page)
{
    hlv_int_t                  overwrite;
    hlv_str_t                  uri, args;
    hlv_table_elt_t           *location;
    hlv_http_core_loc_conf_t  *clcf;

    overwrite = err_page->overwrite;

    if (overwrite && overwrite != HLV_HTTP_OK) {
        r->expect_tested = 1;
    }

    // A negative overwrite leaves the status of the failed request in place, zero clears it, and a
    // positive one becomes the status sent.
    if (overwrite >= 0) {
        r->err_status = overwrite;
    }

    if (hlv_http_complex_value(r, &err_page->value, &uri) != HLV_OK) {
        return HLV_ERROR;
    }

    if (uri.len && uri.data[0] == '/') {

        // A target with run-time parts shows its query string just now, so it is split here; a
        // constant one had its args separated with the rule.
        if (err_page->value.lengths) {
            hlv_http_split_args(r, &uri, &args);

        } else {
            args = err_page->args;
        }

        // A failed POST must not be repeated against the error page, so the page is fetched with
        // GET. HEAD stays, as its answer has no body.
        if (r->method != HLV_HTTP_HEAD) {
            r->method = HLV_HTTP_GET;
            r->method_name = hlv_http_core_get_method;
        }

        /*
         * the page answers a request that failed: its body is dropped,
         * so that the page's location never measures a body that the
         * failed one accepted against a smaller client_max_body_size
         */
        r->expect_tested = 1;

        if (hlv_http_discard_request_body(r) != HLV_OK) {
            r->keepalive = 0;
        }

        return hlv_http_internal_redirect(r, &uri, &args);
    }

    // Taken before the steps below, so the method and the request body remain as they were for the
    // named location.
    if (uri.len && uri.data[0] == '@') {
        return hlv_http_named_location(r, &uri);
    }

    r->expect_tested = 1;

    if (hlv_http_discard_request_body(r) != HLV_OK) {
        r->keepalive = 0;
    }

    location = (hlv_table_elt_t *) hlv_list_push(&r->headers_out.headers);

    if (location == NULL) {
        return HLV_ERROR;
    }

    // Only five codes go with a Location here. For a rule that asks for 200 with an external
    // address the status becomes 302; this also keeps err_status between 301 and 308, which the
    // index computed at the end depends on.
    if (overwrite != HLV_HTTP_MOVED_PERMANENTLY
        && overwrite != HLV_HTTP_MOVED_TEMPORARILY
        && overwrite != HLV_HTTP_SEE_OTHER
        && overwrite != HLV_HTTP_TEMPORARY_REDIRECT
        && overwrite != HLV_HTTP_PERMANENT_REDIRECT)
    {
        r->err_status = HLV_HTTP_MOVED_TEMPORARILY;
    }

    // A nonzero hash marks a header line as live, a zero hash makes it skipped on output. An
    // earlier Location is switched off that way below, so the client does not get two.
    location->hash = 1;
    hlv_str_set(&location->key, "Location");
    location->value = uri;
    location->next = NULL;

    if (r->headers_out.location) {
        r->headers_out.location->hash = 0;
    }

    r->headers_out.location = location;

    clcf = hlv_http_core_loc_conf(r);

    // Unlike the handler, this does not test for 301 or 302: each of the five redirect codes can
    // become a refresh page.
    if (clcf->msie_refresh && hlv_http_browser(r)->msie) {
        return hlv_http_send_refresh(r);
    }

    // err_status is one of the redirect codes by now: 302 gives slot 2 and 308 gives slot 8.
    return hlv_http_send_special_response(r, clcf, r->err_status
                                                   - HLV_HTTP_MOVED_PERMANENTLY
                                                   + HLV_HTTP_OFF_3XX);
}


/* the response description a generated page replaces */
static void
hlv_http_drop_entity_headers(hlv_http_request_t *r)
{
    // Each header exists twice, as a line in the list and as a shortcut pointer. The line is
    // disabled and the pointer cleared, otherwise the old value would still be sent or still be
    // consulted.
    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }

    // Ranges asked of the original resource make no sense for a generated page.
    r->allow_ranges = 0;

    if (r->headers_out.accept_ranges) {
        r->headers_out.accept_ranges->hash = 0;
        r->headers_out.accept_ranges = NULL;
    }

    r->headers_out.last_modified_time = -1;

    if (r->headers_out.last_modified) {
        r->headers_out.last_modified->hash = 0;
        r->headers_out.last_modified = NULL;
    }

    if (r->headers_out.etag) {
        r->headers_out.etag->hash = 0;
        r->headers_out.etag = NULL;
    }
}


// Wraps constant text without copying it, so the text must outlive the response; the callers pass
// static arrays. The buffer comes zeroed, which leaves the end flags for the caller to set on the
// last one.
static hlv_buf_t *
static_text_buf(hlv_http_request_t *r, const char *text, size_t len)
{
    hlv_buf_t  *b;

    b = hlv_calloc_buf(r->pool);
    if (b == NULL) {
        return NULL;
    }

    // Marked as memory and not as temporary, because the bytes are constant and must not be
    // changed in place. The cast below drops const just to fit the buffer's type.
    b->memory = 1;
    b->pos = (u_char *) text;
    b->last = b->pos + len;

    return b;
}


// Sends the page at index err, which must lie within the table. The length and type are set first,
// then the header goes out, then up to three buffers: head, tail and padding.
static hlv_int_t
hlv_http_send_special_response(hlv_http_request_t *r,
    hlv_http_core_loc_conf_t *clcf, hlv_uint_t err)
{
    const char   *tail;
    size_t        len;
    hlv_int_t     rc;
    hlv_buf_t    *b;
    hlv_uint_t    msie_padding;
    hlv_chain_t   out[3];

    if (clcf->server_tokens == HLV_HTTP_SERVER_TOKENS_ON) {
        len = sizeof(hlv_http_error_full_tail) - 1;
        tail = hlv_http_error_full_tail;

    } else if (clcf->server_tokens == HLV_HTTP_SERVER_TOKENS_BUILD) {
        len = sizeof(hlv_http_error_build_tail) - 1;
        tail = hlv_http_error_build_tail;

    } else {
        len = sizeof(hlv_http_error_tail) - 1;
        tail = hlv_http_error_tail;
    }

    msie_padding = 0;

    // The length has to match the buffers built further down. The 404 page with the short tail
    // gives 100 + 46 = 146, plus 402 when padding applies.
    if (hlv_http_error_pages[err].len) {
        r->headers_out.content_length_n = hlv_http_error_pages[err].len + len;
        // Index 9 is the first 4xx slot, so redirects are not padded. Requests older than HTTP/1.0
        // are left out too.
        if (clcf->msie_padding
            && (hlv_http_browser(r)->msie || r->headers_in.chrome)
            && r->http_version >= HLV_HTTP_VERSION_10
            && err >= HLV_HTTP_OFF_4XX)
        {
            r->headers_out.content_length_n +=
                                         sizeof(hlv_http_msie_padding) - 1;
            msie_padding = 1;
        }

        r->headers_out.content_type_len = sizeof("text/html") - 1;
        hlv_str_set(&r->headers_out.content_type, "text/html");
        r->headers_out.content_type_lowcase = NULL;

    } else {
        r->headers_out.content_length_n = 0;
    }

    // Must come before the header is sent: a Content-Length line or validator of the original
    // response would contradict the page.
    hlv_http_drop_entity_headers(r);

    rc = hlv_http_send_header(r);

    // For a HEAD request the work ends with the header. Results other than HLV_ERROR go on, since
    // the body can be queued behind a header that is not fully written.
    if (rc == HLV_ERROR || r->header_only) {
        return rc;
    }

    // An empty page still needs its end marked, or the response would stay open.
    if (hlv_http_error_pages[err].len == 0) {
        return hlv_http_send_special(r, HLV_HTTP_LAST);
    }

    b = static_text_buf(r, (const char *) hlv_http_error_pages[err].data,
                        hlv_http_error_pages[err].len);
    if (b == NULL) {
        return HLV_ERROR;
    }

    out[0].buf = b;
    out[0].next = &out[1];

    b = static_text_buf(r, tail, len);
    if (b == NULL) {
        return HLV_ERROR;
    }

    out[1].buf = b;
    out[1].next = NULL;

    if (msie_padding) {
        b = static_text_buf(r, hlv_http_msie_padding,
                            sizeof(hlv_http_msie_padding) - 1);
        if (b == NULL) {
            return HLV_ERROR;
        }

        out[1].next = &out[2];
        out[2].buf = b;
        out[2].next = NULL;
    }

    // b is the last buffer made, either the tail or the padding. The end of the whole response is
    // marked for the main request alone, since a subrequest's output is one piece of a larger one.
    if (r == r->main) {
        b->last_buf = 1;
    }

    b->last_in_chain = 1;

    return hlv_http_output_filter(r, &out[0]);
}


static hlv_int_t
hlv_http_send_refresh(hlv_http_request_t *r)
{
    u_char       *p, *location;
    size_t        len, size;
    uintptr_t     escape;
    hlv_int_t     rc;
    hlv_buf_t    *b;
    hlv_chain_t   out;

    // Taken now, because the Location header is detached further down while its text is still
    // needed for the page.
    len = r->headers_out.location->value.len;
    location = r->headers_out.location->value.data;

    // With a null destination hlv_escape_uri() returns how many characters need escaping. Each
    // grows from one byte to three, so three such characters add 2 * 3 = 6 bytes.
    escape = 2 * hlv_escape_uri(NULL, location, len, HLV_ESCAPE_REFRESH);

    // For a 20-byte address with two characters to escape this is 55 + 4 + 20 + 31 = 110. The
    // value serves as both Content-Length and buffer size, so it must equal what is written below.
    size = sizeof(hlv_http_msie_refresh_head) - 1
           + escape + len
           + sizeof(hlv_http_msie_refresh_tail) - 1;

    // The page itself does the redirecting, so the response is an ordinary 200 and the Location
    // line is removed.
    r->err_status = HLV_HTTP_OK;

    r->headers_out.content_type_len = sizeof("text/html") - 1;
    hlv_str_set(&r->headers_out.content_type, "text/html");
    r->headers_out.content_type_lowcase = NULL;

    r->headers_out.location->hash = 0;
    r->headers_out.location = NULL;

    r->headers_out.content_length_n = size;

    hlv_http_drop_entity_headers(r);

    rc = hlv_http_send_header(r);

    if (rc == HLV_ERROR || r->header_only) {
        return rc;
    }

    b = hlv_create_temp_buf(r->pool, size);
    if (b == NULL) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(b->pos, hlv_http_msie_refresh_head,
                   sizeof(hlv_http_msie_refresh_head) - 1);

    // Uses the same escape type as the counting call; a different one would make the written
    // length disagree with size.
    if (escape == 0) {
        p = hlv_cpymem(p, location, len);

    } else {
        p = (u_char *) hlv_escape_uri(p, location, len, HLV_ESCAPE_REFRESH);
    }

    b->last = hlv_cpymem(p, hlv_http_msie_refresh_tail,
                         sizeof(hlv_http_msie_refresh_tail) - 1);

    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return hlv_http_output_filter(r, &out);
}
