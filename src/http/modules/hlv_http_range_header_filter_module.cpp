/*
 * Decides from the Range and If-Range request headers whether a response is cut, and rewrites its
 * status and headers to match. Parsing turns the header into half-open byte ranges held in a
 * context, which is attached to the request only once the ranges are accepted. From then on the
 * body filter cuts by that same context, so the lengths announced here must equal what it sends. A
 * header that is ignored leaves no context behind, and the response goes out whole. Later steps
 * overwrite the length and type that earlier ones print, so their order matters.
 */
#include <hlv_http.h>
#include "hlv_http_range_filter.h"

/*
 * Byte ranges of a full 200 response of known length: one range becomes a
 * 206 with Content-Range, several a multipart/byteranges body, none that
 * can be satisfied a 416; a response that could have been cut but is sent
 * whole says Accept-Ranges.  After the gzip filter in the chain, so that a
 * compressed body, which drops allow_ranges, is never cut.
 */

typedef enum {
    HLV_HTTP_RANGE_OK = 0,
    HLV_HTTP_RANGE_DECLINED,        /* the header is ignored */
    // Covers malformed values as well as ranges that lie outside the body.
    HLV_HTTP_RANGE_UNSATISFIABLE,
    HLV_HTTP_RANGE_NOMEM
} hlv_http_range_parse_e;


static hlv_int_t hlv_http_range_header_filter_init(hlv_conf_t *cf);


static hlv_http_module_t  hlv_http_range_header_filter_module_ctx = {
    .postconfiguration = hlv_http_range_header_filter_init,
};


hlv_module_t  hlv_http_range_header_filter_module = {
    .ctx = &hlv_http_range_header_filter_module_ctx,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;


// The largest off_t split into its leading digits and its last digit, so that overflow is seen
// before the multiplication. For a 64-bit off_t these are 922337203685477580 and 7.
static const off_t  hlv_http_range_cutoff = HLV_MAX_OFF_T_VALUE / 10;
static const off_t  hlv_http_range_cutlim = HLV_MAX_OFF_T_VALUE % 10;


/* digits at *p into *n; false when the value would pass the largest off_t */
static bool
hlv_http_range_number(u_char **p, off_t *n)
{
    off_t  v = 0;

    // With no digit at *p the loop does not run and the result is 0, so callers check for a digit
    // first. When v equals the cutoff, a next digit of 7 still fits a 64-bit off_t and an 8 is
    // refused, with *n left untouched.
    while (**p >= '0' && **p <= '9') {
        if (v >= hlv_http_range_cutoff
            && (v > hlv_http_range_cutoff
                || **p - '0' > hlv_http_range_cutlim))
        {
            return false;
        }

        v = v * 10 + (**p - '0');
        (*p)++;
    }

    *n = v;
    return true;
}


// A tab is not skipped, and the parser then refuses it as a syntax error.
static void
hlv_http_range_skip_spaces(u_char **p)
{
    while (**p == ' ') {
        (*p)++;
    }
}


/* the ranges of the value after "bytes=", which the caller NUL-ended */
static hlv_http_range_parse_e
hlv_http_range_parse(hlv_http_request_t *r, hlv_http_range_filter_ctx_t *ctx,
    u_char *p, hlv_uint_t ranges)
{
    // Ranges are stored with an exclusive end. For a length of 1000, "0-99" gives 0 to 100, "900-"
    // and "-100" both give 900 to 1000, and "900-2000" is clamped to 900 to 1000.
    off_t              start, end, size, content_length;
    hlv_uint_t         suffix;
    hlv_http_range_t  *range;

    if (hlv_array_init_type<hlv_http_range_t>(&ctx->ranges, r->pool, 1)
        != HLV_OK)
    {
        return HLV_HTTP_RANGE_NOMEM;
    }

    size = 0;
    content_length = r->headers_out.content_length_n;

    for ( ;; ) {
        start = 0;
        end = 0;
        suffix = 0;

        hlv_http_range_skip_spaces(&p);

        // A leading dash means a suffix, where the number that follows counts bytes from the end
        // of the body.
        if (*p != '-') {
            if (*p < '0' || *p > '9') {
                return HLV_HTTP_RANGE_UNSATISFIABLE;
            }

            if (!hlv_http_range_number(&p, &start)) {
                return HLV_HTTP_RANGE_UNSATISFIABLE;
            }

            hlv_http_range_skip_spaces(&p);

            if (*p++ != '-') {
                return HLV_HTTP_RANGE_UNSATISFIABLE;
            }

            hlv_http_range_skip_spaces(&p);

            // An open range runs to the end of the body. content_length is already an exclusive
            // end, so the jump avoids the increment below.
            if (*p == ',' || *p == '\0') {
                end = content_length;
                goto found;
            }

        } else {
            suffix = 1;
            p++;
        }

        if (*p < '0' || *p > '9') {
            return HLV_HTTP_RANGE_UNSATISFIABLE;
        }

        if (!hlv_http_range_number(&p, &end)) {
            return HLV_HTTP_RANGE_UNSATISFIABLE;
        }

        hlv_http_range_skip_spaces(&p);

        if (*p != ',' && *p != '\0') {
            return HLV_HTTP_RANGE_UNSATISFIABLE;
        }

        // Turns the suffix into first and last positions: "-100" of 1000 gives 900 and 999, and
        // the increment below makes the end 1000. A suffix longer than the body starts at 0 and
        // takes it whole.
        if (suffix) {
            start = (end < content_length) ? content_length - end : 0;
            end = content_length - 1;
        }

        // Clamped before one is added, so the increment cannot overflow.
        if (end >= content_length) {
            end = content_length;

        } else {
            end++;
        }

    found:

        // An empty or backward range, such as "5-2" or one that starts past the end, is dropped
        // without failing the others. Start can be 0 in the else branch only when the body is
        // empty, and then the header is ignored.
        if (start < end) {
            range = hlv_array_push_type<hlv_http_range_t>(&ctx->ranges);
            if (range == NULL) {
                return HLV_HTTP_RANGE_NOMEM;
            }

            range->start = start;
            range->end = end;
            range->content_range.len = 0;

            // Written as a subtraction because the sum itself could overflow.
            if (size > HLV_MAX_OFF_T_VALUE - (end - start)) {
                return HLV_HTTP_RANGE_UNSATISFIABLE;
            }

            size += end - start;

            // Counts down the ranges still allowed. With a limit of 1 the first range takes it to
            // 0, and a second one finds 0 and makes the whole header ignored. Dropped ranges do
            // not count.
            if (ranges-- == 0) {
                return HLV_HTTP_RANGE_DECLINED;
            }

        } else if (start == 0) {
            return HLV_HTTP_RANGE_DECLINED;
        }

        if (*p++ != ',') {
            break;
        }
    }

    if (ctx->ranges.nelts == 0) {
        return HLV_HTTP_RANGE_UNSATISFIABLE;
    }

    // Ranges that add up to more than the body are not worth cutting. For a length of 1000,
    // "0-799,200-999" adds up to 1600, so the full response is sent.
    if (size > content_length) {
        return HLV_HTTP_RANGE_DECLINED;
    }

    return HLV_HTTP_RANGE_OK;
}


/* a new Content-Range line of len bytes, the old one disabled; or null */
static hlv_table_elt_t *
hlv_http_range_content_range(hlv_http_request_t *r, size_t len)
{
    hlv_table_elt_t  *h;

    if (r->headers_out.content_range) {
        r->headers_out.content_range->hash = 0;
    }

    h = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.headers);
    if (h == NULL) {
        return NULL;
    }

    h->hash = 1;
    h->next = NULL;
    hlv_str_set(&h->key, "Content-Range");

    r->headers_out.content_range = h;

    // The caller prints the value and must then set its length; len is just the room for it.
    h->value.data = hlv_pnalloc_type<u_char>(r->pool, len);
    // The line is already in the header list and cannot be taken back, so it is disabled instead.
    if (h->value.data == NULL) {
        h->hash = 0;
        r->headers_out.content_range = NULL;
        return NULL;
    }

    return h;
}


static hlv_int_t
hlv_http_range_singlepart_header(hlv_http_request_t *r,
    hlv_http_range_filter_ctx_t *ctx)
{
    hlv_table_elt_t   *h;
    hlv_http_range_t  *range;

    // A subrequest's headers do not describe the client's response, so they stay as they are and
    // just its body is cut.
    if (r != r->main) {
        return hlv_http_next_header_filter(r);
    }

    h = hlv_http_range_content_range(r,
            sizeof("bytes -/") - 1 + 3 * HLV_OFF_T_LEN);
    if (h == NULL) {
        return HLV_ERROR;
    }

    range = hlv_array_elts<hlv_http_range_t>(&ctx->ranges);

    // Printed before content_length_n changes, since the number after the slash is the full
    // length. Range 0 to 100 of 1000 gives "bytes 0-99/1000", and the length then becomes 100.
    h->value.len = hlv_sprintf(h->value.data, "bytes %O-%O/%O",
                               range->start, range->end - 1,
                               r->headers_out.content_length_n)
                   - h->value.data;

    r->headers_out.content_length_n = range->end - range->start;
    r->headers_out.content_offset = range->start;

    // A ready Content-Length line would still hold the full length and contradict the new number.
    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }

    return hlv_http_next_header_filter(r);
}


// Prints the texts the body filter will send and sums up the exact length of the multipart body.
// The part header needs the original type and charset, so it comes before they are replaced, and
// the ranges print the full length, so content_length_n changes after the loop.
static hlv_int_t
hlv_http_range_multipart_header(hlv_http_request_t *r,
    hlv_http_range_filter_ctx_t *ctx)
{
    off_t              len;
    size_t             size;
    hlv_uint_t         i;
    hlv_http_range_t  *range;
    hlv_atomic_uint_t  boundary;

    size = sizeof(CRLF "--") - 1 + HLV_ATOMIC_T_LEN
           + sizeof(CRLF "Content-Type: ") - 1
           + r->headers_out.content_type.len
           + sizeof(CRLF "Content-Range: bytes ") - 1;

    // Must stay the same test as the one that picks the format below; otherwise a charset could be
    // printed that the size has no room for.
    if (r->headers_out.content_type_len == r->headers_out.content_type.len
        && r->headers_out.charset.len)
    {
        size += sizeof("; charset=") - 1 + r->headers_out.charset.len;
    }

    ctx->boundary_header.data = hlv_pnalloc_type<u_char>(r->pool, size);
    if (ctx->boundary_header.data == NULL) {
        return HLV_ERROR;
    }

    // One number serves the part headers, the new Content-Type and the closing line. It is printed
    // at a fixed width, which lets the lengths be computed without measuring the text.
    boundary = hlv_next_temp_number(0);

    /* the type and the charset go into every part header */

    if (r->headers_out.content_type_len == r->headers_out.content_type.len
        && r->headers_out.charset.len)
    {
        ctx->boundary_header.len = hlv_sprintf(ctx->boundary_header.data,
                                           CRLF "--%0muA" CRLF
                                           "Content-Type: %V; charset=%V" CRLF
                                           "Content-Range: bytes ",
                                           boundary,
                                           &r->headers_out.content_type,
                                           &r->headers_out.charset)
                                   - ctx->boundary_header.data;

    } else if (r->headers_out.content_type.len) {
        ctx->boundary_header.len = hlv_sprintf(ctx->boundary_header.data,
                                           CRLF "--%0muA" CRLF
                                           "Content-Type: %V" CRLF
                                           "Content-Range: bytes ",
                                           boundary,
                                           &r->headers_out.content_type)
                                   - ctx->boundary_header.data;

    } else {
        ctx->boundary_header.len = hlv_sprintf(ctx->boundary_header.data,
                                           CRLF "--%0muA" CRLF
                                           "Content-Range: bytes ",
                                           boundary)
                                   - ctx->boundary_header.data;
    }

    r->headers_out.content_type.data =
        hlv_pnalloc_type<u_char>(r->pool,
            sizeof("Content-Type: multipart/byteranges; boundary=") - 1
            + HLV_ATOMIC_T_LEN);

    if (r->headers_out.content_type.data == NULL) {
        return HLV_ERROR;
    }

    // The lowercase form belonged to the type just replaced.
    r->headers_out.content_type_lowcase = NULL;

    r->headers_out.content_type.len =
                           hlv_sprintf(r->headers_out.content_type.data,
                                       "multipart/byteranges; boundary=%0muA",
                                       boundary)
                           - r->headers_out.content_type.data;

    r->headers_out.content_type_len = r->headers_out.content_type.len;

    // The charset now stands in the part headers and must not be added to the multipart type.
    r->headers_out.charset.len = 0;

    /* the closing CRLF "--" boundary "--" CRLF */

    len = sizeof(CRLF "--") - 1 + HLV_ATOMIC_T_LEN + sizeof("--" CRLF) - 1;

    range = hlv_array_elts<hlv_http_range_t>(&ctx->ranges);

    for (i = 0; i < ctx->ranges.nelts; i++) {

        /* the size of the "start-last/length" CRLF CRLF */

        range[i].content_range.data =
                        hlv_pnalloc_type<u_char>(r->pool,
                            3 * HLV_OFF_T_LEN + 2 + 4);

        if (range[i].content_range.data == NULL) {
            return HLV_ERROR;
        }

        range[i].content_range.len = hlv_sprintf(range[i].content_range.data,
                                               "%O-%O/%O" CRLF CRLF,
                                               range[i].start,
                                               range[i].end - 1,
                                               r->headers_out.content_length_n)
                                     - range[i].content_range.data;

        // Must match the three buffers the body filter sends per range. A part header of 90 bytes,
        // "0-99/1000" with two line ends (13 bytes) and 100 bytes of data add 203.
        len += ctx->boundary_header.len + range[i].content_range.len
                                        + (range[i].end - range[i].start);
    }

    r->headers_out.content_length_n = len;

    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }

    // With several ranges each part carries its own Content-Range, so one for the whole response
    // would be wrong.
    if (r->headers_out.content_range) {
        r->headers_out.content_range->hash = 0;
        r->headers_out.content_range = NULL;
    }

    return hlv_http_next_header_filter(r);
}


static hlv_int_t
hlv_http_range_not_satisfiable(hlv_http_request_t *r)
{
    hlv_table_elt_t  *h;

    r->headers_out.status = HLV_HTTP_RANGE_NOT_SATISFIABLE;

    h = hlv_http_range_content_range(r,
            sizeof("bytes */") - 1 + HLV_OFF_T_LEN);
    if (h == NULL) {
        return HLV_ERROR;
    }

    h->value.len = hlv_sprintf(h->value.data, "bytes */%O",
                               r->headers_out.content_length_n)
                   - h->value.data;

    hlv_http_clear_content_length(r);

    return HLV_HTTP_RANGE_NOT_SATISFIABLE;
}


static inline bool
hlv_http_etag_is_weak(hlv_str_t *tag)
{
    return tag->len > 2 && tag->data[0] == 'W' && tag->data[1] == '/';
}


/* whether If-Range, when given, lets the Range header count */
static bool
hlv_http_range_if_range(hlv_http_request_t *r)
{
    time_t      if_range_time;
    hlv_str_t  *if_range, *etag;

    if (r->headers_in.if_range == NULL) {
        return true;
    }

    if_range = &r->headers_in.if_range->value;

    // A value that ends in a quote is taken as an entity tag, anything else as a date. A tag
    // cannot match when the response has none, and the full body is sent.
    if (if_range->len >= 2 && if_range->data[if_range->len - 1] == '"') {

        if (r->headers_out.etag == NULL) {
            return false;
        }

        etag = &r->headers_out.etag->value;

        /* the strong comparison: a weak tag on either side never matches */

        if (hlv_http_etag_is_weak(etag) || hlv_http_etag_is_weak(if_range)) {
            return false;
        }

        return etag->len == if_range->len
               && hlv_memcmp(etag->data, if_range->data, etag->len) == 0;
    }

    if (r->headers_out.last_modified_time == (time_t) -1) {
        return false;
    }

    if_range_time = hlv_parse_http_time(if_range->data, if_range->len);

    // The dates must be equal; a later If-Range date does not count as a match.
    return if_range_time == r->headers_out.last_modified_time;
}


static hlv_int_t
hlv_http_range_header_filter(hlv_http_request_t *r)
{
    u_char                       *value;
    hlv_uint_t                    ranges;
    hlv_table_elt_t              *h, *range;
    hlv_http_core_loc_conf_t     *clcf;
    hlv_http_range_filter_ctx_t  *ctx;

    clcf = hlv_http_core_loc_conf(r);

    // Responses that fail here go on without Accept-Ranges, because they could not have been cut.
    if (r->http_version < HLV_HTTP_VERSION_10
        || r->headers_out.status != HLV_HTTP_OK
        || (r != r->main && !r->subrequest_ranges)
        || r->headers_out.content_length_n == -1
        || !r->allow_ranges
        || clcf->max_ranges == 0)
    {
        return hlv_http_next_header_filter(r);
    }

    range = r->headers_in.range;

    // Seven bytes is "bytes=" and at least one more, so the copy made below is not empty.
    if (range == NULL
        || range->value.len < 7
        || hlv_strncasecmp(range->value.data, (u_char *) "bytes=", 6) != 0
        || !hlv_http_range_if_range(r))
    {
        goto next_filter;
    }

    ctx = hlv_pcalloc_type<hlv_http_range_filter_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    // The body filter counts from here, so it must be the entity position of the first body byte.
    ctx->offset = r->headers_out.content_offset;

    ranges = r->single_range ? 1 : clcf->max_ranges;

    // The array header is copied and the elements are shared with the main request. When the main
    // request has no context, the subrequest parses the header itself.
    if (r != r->main
        && hlv_http_get_ctx<hlv_http_range_filter_ctx_t>(
               r->main, hlv_http_range_body_filter_module))
    {
        /* the main request's ranges, not parsed again */
        ctx->ranges = hlv_http_get_ctx<hlv_http_range_filter_ctx_t>(
                          r->main, hlv_http_range_body_filter_module)->ranges;

    } else {
        /* the parser stops at a NUL, so it gets a NUL-ended copy */
        value = hlv_pnalloc_type<u_char>(r->pool, range->value.len - 6 + 1);
        if (value == NULL) {
            return HLV_ERROR;
        }

        *hlv_cpymem(value, range->value.data + 6, range->value.len - 6) = '\0';

        switch (hlv_http_range_parse(r, ctx, value, ranges)) {

        case HLV_HTTP_RANGE_OK:
            break;

        case HLV_HTTP_RANGE_UNSATISFIABLE:
            return hlv_http_range_not_satisfiable(r);

        case HLV_HTTP_RANGE_DECLINED:
            goto next_filter;

        case HLV_HTTP_RANGE_NOMEM:
            return HLV_ERROR;
        }
    }

    // Attached after parsing has succeeded, because the body filter cuts whenever it finds a
    // context. Declined and unsatisfiable headers must leave the request without one.
    hlv_http_set_ctx(r, ctx, hlv_http_range_body_filter_module);

    r->headers_out.status = HLV_HTTP_PARTIAL_CONTENT;
    // A status line set earlier would still carry the old status.
    r->headers_out.status_line.len = 0;

    if (ctx->ranges.nelts == 1) {
        return hlv_http_range_singlepart_header(r, ctx);
    }

    return hlv_http_range_multipart_header(r, ctx);

next_filter:

    h = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.headers);
    if (h == NULL) {
        return HLV_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    hlv_str_set(&h->key, "Accept-Ranges");
    hlv_str_set(&h->value, "bytes");

    r->headers_out.accept_ranges = h;

    return hlv_http_next_header_filter(r);
}


static hlv_int_t
hlv_http_range_header_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    // The old top must be saved first, or the filter would end up calling itself.
    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_range_header_filter;

    return HLV_OK;
}
