/*
 * Puts itself at the head of the header filter chain when the configuration is done, then judges a
 * response before its header goes out. The two preconditions come first, and a failed one leaves
 * the chain for a 412. The other two headers follow, and both have to agree, where both are
 * present, before the response is turned into a 304. The test functions read the request's headers
 * against the Last-Modified time and ETag in headers_out, so those must be set before the chain
 * starts.
 */
#include <hlv_http.h>

/*
 * Conditional requests: a 200 response whose validators satisfy the
 * request's If-Modified-Since and If-None-Match becomes a 304 without a
 * body; one that fails If-Unmodified-Since or If-Match becomes a 412.
 * First in the header chain, so the headers filter still dresses the 304,
 * while validators that add_header sets play no part here.
 */

static hlv_uint_t hlv_http_test_if_unmodified(hlv_http_request_t *r);
static hlv_uint_t hlv_http_test_if_modified(hlv_http_request_t *r);
static hlv_uint_t hlv_http_test_if_match(hlv_http_request_t *r,
    hlv_table_elt_t *header, hlv_uint_t weak);
static hlv_int_t hlv_http_not_modified_filter_init(hlv_conf_t *cf);


static hlv_http_module_t  hlv_http_not_modified_filter_module_ctx = {
    .postconfiguration = hlv_http_not_modified_filter_init,
};


hlv_module_t  hlv_http_not_modified_filter_module = {
    .ctx = &hlv_http_not_modified_filter_module_ctx,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;


static hlv_int_t
hlv_http_not_modified_header_filter(hlv_http_request_t *r)
{
    // Subrequests are left alone: their output is a part of the main response, whose status is not
    // theirs to change.
    if (r->headers_out.status != HLV_HTTP_OK
        || r != r->main
        || r->disable_not_modified)
    {
        return hlv_http_next_header_filter(r);
    }

    if (r->headers_in.if_unmodified_since
        && !hlv_http_test_if_unmodified(r))
    {
        return hlv_http_filter_finalize_request(r, NULL,
                                                HLV_HTTP_PRECONDITION_FAILED);
    }

    // With weak at 0 a W/ prefix counts as part of the tag, so W/"a" in the list does not match an
    // ETag of "a".
    if (r->headers_in.if_match
        && !hlv_http_test_if_match(r, r->headers_in.if_match, 0))
    {
        return hlv_http_filter_finalize_request(r, NULL,
                                                HLV_HTTP_PRECONDITION_FAILED);
    }

    // Without this return a request with neither header would pass both tests below and get a 304.
    if (r->headers_in.if_modified_since == NULL
        && r->headers_in.if_none_match == NULL)
    {
        return hlv_http_next_header_filter(r);
    }

    if (r->headers_in.if_modified_since
        && !hlv_http_test_if_modified(r))
    {
        return hlv_http_next_header_filter(r);
    }

    if (r->headers_in.if_none_match
        && !hlv_http_test_if_match(r, r->headers_in.if_none_match, 1))
    {
        return hlv_http_next_header_filter(r);
    }

    /* not modified */

    r->not_modified = r->headers_out.content_encoding == NULL
                      || r->headers_out.content_encoding->value.len == 0;

    r->headers_out.status = HLV_HTTP_NOT_MODIFIED;
    r->headers_out.status_line.len = 0;
    r->headers_out.content_type.len = 0;
    hlv_http_clear_content_length(r);

    r->allow_ranges = 0;
    hlv_http_clear_header_line(&r->headers_out.accept_ranges);
    hlv_http_clear_header_line(&r->headers_out.content_encoding);

    return hlv_http_next_header_filter(r);
}


/* 1 when the precondition holds */
static hlv_uint_t
hlv_http_test_if_unmodified(hlv_http_request_t *r)
{
    time_t  iums;

    if (r->headers_out.last_modified_time == (time_t) -1) {
        return 0;
    }

    iums = hlv_parse_http_time(r->headers_in.if_unmodified_since->value.data,
                               r->headers_in.if_unmodified_since->value.len);

    // Equal times hold: a file changed at 1000 passes for a date of 1000 and fails for 999.
    return iums >= r->headers_out.last_modified_time;
}


/* 1 when the response counts as unmodified since the date asked about */
static hlv_uint_t
hlv_http_test_if_modified(hlv_http_request_t *r)
{
    time_t                     ims;
    hlv_http_core_loc_conf_t  *clcf;

    if (r->headers_out.last_modified_time == (time_t) -1) {
        return 0;
    }

    clcf = hlv_http_core_loc_conf(r);

    if (clcf->if_modified_since == HLV_HTTP_IMS_OFF) {
        return 0;
    }

    ims = hlv_parse_http_time(r->headers_in.if_modified_since->value.data,
                              r->headers_in.if_modified_since->value.len);

    if (ims == r->headers_out.last_modified_time) {
        return 1;
    }

    // For a response last modified at 1000, a date of 1500 gives 0 in exact mode and 1 otherwise;
    // 900 gives 0 in both.
    if (clcf->if_modified_since == HLV_HTTP_IMS_EXACT
        || ims < r->headers_out.last_modified_time)
    {
        return 0;
    }

    return 1;
}


/* 1 when a tag of the list in header is the response's ETag */
static hlv_uint_t
hlv_http_test_if_match(hlv_http_request_t *r, hlv_table_elt_t *header,
    hlv_uint_t weak)
{
    u_char     *start, *end;
    hlv_str_t   etag, *list;

    list = &header->value;

    if (list->len == 1 && list->data[0] == '*') {
        return 1;
    }

    if (r->headers_out.etag == NULL) {
        return 0;
    }

    // A copy of pointer and length, so dropping the W/ below leaves the header that is sent as it
    // was.
    etag = r->headers_out.etag->value;

    if (weak
        && etag.len > 2
        && etag.data[0] == 'W'
        && etag.data[1] == '/')
    {
        etag.len -= 2;
        etag.data += 2;
    }

    start = list->data;
    end = list->data + list->len;

    while (start < end) {

        if (weak
            && end - start > 2
            && start[0] == 'W'
            && start[1] == '/')
        {
            start += 2;
        }

        // Later items have fewer bytes still, so none of them could match either.
        if (etag.len > (size_t) (end - start)) {
            return 0;
        }

        if (hlv_memcmp(start, etag.data, etag.len) == 0) {
            start += etag.len;

            while (start < end && (*start == ' ' || *start == '\t')) {
                start++;
            }

            // The tag must end the item: an ETag of "a" is not matched by an item that goes on
            // after it.
            if (start == end || *start == ',') {
                return 1;
            }
        }

        /* on to the next item of the list */

        while (start < end && *start != ',') {
            start++;
        }

        while (start < end
               && (*start == ' ' || *start == '\t' || *start == ','))
        {
            start++;
        }
    }

    return 0;
}


static hlv_int_t
hlv_http_not_modified_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    // The old head is saved before it is replaced; in the other order the filter would call itself
    // without end.
    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_not_modified_header_filter;

    return HLV_OK;
}
