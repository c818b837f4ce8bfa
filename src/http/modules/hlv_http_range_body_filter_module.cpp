/*
 * Trims buffers in place when one range was asked for, and builds new buffers over the original
 * bytes when there are several. The work to do comes from a context on the request; without one
 * the chain passes through unchanged. For one range, the offset in the context carries the
 * position from call to call, so the body may come in pieces. For several, the offset marks that
 * the body was already used, and the part headers were printed beforehand by the header filter.
 */
#include <hlv_http.h>
#include "hlv_http_range_filter.h"

/*
 * Cuts the body to the ranges the range header filter accepted.  First
 * in the body chain, so it sees the body as the content handler made it.
 * Several ranges are taken from the one buffer the whole body must come
 * in (a file, or a response read into memory whole).
 */

static hlv_int_t hlv_http_range_body_filter_init(hlv_conf_t *cf);


static hlv_http_module_t  hlv_http_range_body_filter_module_ctx = {
    .postconfiguration = hlv_http_range_body_filter_init,
};


hlv_module_t  hlv_http_range_body_filter_module = {
    .ctx = &hlv_http_range_body_filter_module_ctx,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_output_body_filter_pt  hlv_http_next_body_filter;


// Slides a window [start, last) over the entity and keeps what meets the range. With range 150 to
// 250 and three buffers of 100 bytes, the first is consumed, the second skips 50 and the third is
// cut by 50, which leaves 100 bytes.
static hlv_int_t
hlv_http_range_singlepart_body(hlv_http_request_t *r,
    hlv_http_range_filter_ctx_t *ctx, hlv_chain_t *in)
{
    off_t              start, last;
    hlv_int_t          rc;
    hlv_buf_t         *buf;
    hlv_chain_t       *out, *cl, *tl, **ll;
    hlv_http_range_t  *range;

    out = NULL;
    ll = &out;
    range = hlv_array_elts<hlv_http_range_t>(&ctx->ranges);

    for (cl = in; cl; cl = cl->next) {

        buf = cl->buf;

        start = ctx->offset;
        last = ctx->offset + hlv_buf_size(buf);

        // Moved on before any trimming, because the offset must count skipped bytes as well as
        // sent ones.
        ctx->offset = last;

        // Special buffers carry marks rather than body bytes. The overlap test below would drop
        // one that comes before the range starts, so they are handled first and dropped only after
        // its end.
        if (hlv_buf_special(buf)) {

            if (range->end <= start) {
                continue;
            }

            goto found;
        }

        if (range->end <= start || range->start >= last) {

            /* consumed, and passed on nowhere */
            buf->pos = buf->last;
            buf->file_pos = buf->file_last;
            buf->sync = 1;

            continue;
        }

        if (range->start > start) {
            off_t  skip = range->start - start;

            if (buf->in_file) {
                buf->file_pos += skip;
            }

            if (hlv_buf_in_memory(buf)) {
                buf->pos += (size_t) skip;
            }
        }

        // The last byte of the range is in this buffer. When the range ends exactly at last, cut
        // is 0, but the end marks are still needed.
        if (range->end <= last) {
            off_t  cut = last - range->end;

            if (buf->in_file) {
                buf->file_last -= cut;
            }

            if (hlv_buf_in_memory(buf)) {
                buf->last -= (size_t) cut;
            }

            // Ends the body early, since later buffers are consumed and not sent. A subrequest
            // must not close the whole response, so it gets last_in_chain alone.
            buf->last_buf = (r == r->main) ? 1 : 0;
            buf->last_in_chain = 1;
        }

    found:

        tl = hlv_alloc_chain_link(r->pool);
        if (tl == NULL) {
            return HLV_ERROR;
        }

        tl->buf = buf;
        tl->next = NULL;

        *ll = tl;
        ll = &tl->next;
    }

    rc = hlv_http_next_body_filter(r, out);

    while (out) {
        cl = out;
        out = out->next;
        hlv_free_chain(r->pool, cl);
    }

    return rc;
}


/*
 * The whole body must be in the first buffer; proxied bodies under
 * force_ranges need not be, and the client that asked is told at info
 */
static hlv_int_t
hlv_http_range_test_overlapped(hlv_http_request_t *r,
    hlv_http_range_filter_ctx_t *ctx, hlv_chain_t *in)
{
    off_t              start, last;
    hlv_buf_t         *buf;
    hlv_uint_t         i;
    hlv_http_range_t  *range;

    // Range positions are counted from the start of this buffer, which holds only while the offset
    // is zero.
    if (ctx->offset) {
        goto overlapped;
    }

    buf = in->buf;

    // A buffer marked last is taken as the complete body. Otherwise it must cover each range: with
    // ranges ending at 100 and 500, fewer than 500 bytes here is an error.
    if (!buf->last_buf) {
        start = ctx->offset;
        last = ctx->offset + hlv_buf_size(buf);

        range = hlv_array_elts<hlv_http_range_t>(&ctx->ranges);
        for (i = 0; i < ctx->ranges.nelts; i++) {
            if (start > range[i].start || last < range[i].end) {
                goto overlapped;
            }
        }
    }

    ctx->offset = hlv_buf_size(buf);

    return HLV_OK;

overlapped:

    hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                  "range in overlapped buffers");

    return HLV_ERROR;
}


// Wraps text without copying it, so the bytes must outlive the output. The part header is shared
// by several links and goes in as memory; text used once goes in as temporary.
static hlv_chain_t *
hlv_http_range_memory_link(hlv_http_request_t *r, hlv_str_t *text,
    bool temporary)
{
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    b = hlv_calloc_buf(r->pool);
    if (b == NULL) {
        return NULL;
    }

    if (temporary) {
        b->temporary = 1;
    } else {
        b->memory = 1;
    }

    b->pos = text->data;
    b->last = text->data + text->len;

    cl = hlv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = b;
    cl->next = NULL;

    return cl;
}


// Chains three links per range and then the closing boundary. The data buffers are new ones
// because several ranges, even overlapping ones, point into the same source buffer, which
// therefore cannot be trimmed in place.
static hlv_int_t
hlv_http_range_multipart_body(hlv_http_request_t *r,
    hlv_http_range_filter_ctx_t *ctx, hlv_chain_t *in)
{
    hlv_buf_t         *b, *buf;
    hlv_str_t          closing;
    hlv_uint_t         i;
    hlv_chain_t       *out, *hcl, *rcl, *dcl, **ll;
    hlv_http_range_t  *range;

    ll = &out;
    buf = in->buf;
    range = hlv_array_elts<hlv_http_range_t>(&ctx->ranges);

    for (i = 0; i < ctx->ranges.nelts; i++) {

        /* the part header, its range, the bytes */

        hcl = hlv_http_range_memory_link(r, &ctx->boundary_header, false);
        if (hcl == NULL) {
            return HLV_ERROR;
        }

        rcl = hlv_http_range_memory_link(r, &range[i].content_range, true);
        if (rcl == NULL) {
            return HLV_ERROR;
        }

        b = hlv_calloc_buf(r->pool);
        if (b == NULL) {
            return HLV_ERROR;
        }

        b->in_file = buf->in_file;
        b->temporary = buf->temporary;
        b->memory = buf->memory;
        b->mmap = buf->mmap;
        b->file = buf->file;

        // Range ends are exclusive, as file_last is: range 0 to 100 of a buffer at file position
        // 4096 becomes 4096 to 4196.
        if (buf->in_file) {
            b->file_pos = buf->file_pos + range[i].start;
            b->file_last = buf->file_pos + range[i].end;
        }

        if (hlv_buf_in_memory(buf)) {
            b->pos = buf->pos + (size_t) range[i].start;
            b->last = buf->pos + (size_t) range[i].end;
        }

        dcl = hlv_alloc_chain_link(r->pool);
        if (dcl == NULL) {
            return HLV_ERROR;
        }

        dcl->buf = b;
        dcl->next = NULL;

        *ll = hcl;
        hcl->next = rcl;
        rcl->next = dcl;
        ll = &dcl->next;
    }

    /* CRLF "--" boundary "--" CRLF */

    closing.len = sizeof(CRLF "--") - 1 + HLV_ATOMIC_T_LEN
                  + sizeof("--" CRLF) - 1;

    closing.data = hlv_pnalloc_type<u_char>(r->pool, closing.len);
    if (closing.data == NULL) {
        return HLV_ERROR;
    }

    // The part header starts with CRLF, two dashes and the fixed-width boundary, so copying that
    // prefix repeats the same boundary.
    hlv_memcpy(hlv_cpymem(closing.data, ctx->boundary_header.data,
                          sizeof(CRLF "--") - 1 + HLV_ATOMIC_T_LEN),
               "--" CRLF, sizeof("--" CRLF) - 1);

    *ll = hlv_http_range_memory_link(r, &closing, true);
    if (*ll == NULL) {
        return HLV_ERROR;
    }

    (*ll)->buf->last_buf = 1;

    return hlv_http_next_body_filter(r, out);
}


static hlv_int_t
hlv_http_range_body_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_http_range_filter_ctx_t  *ctx;

    if (in == NULL) {
        return hlv_http_next_body_filter(r, in);
    }

    ctx = hlv_http_get_ctx<hlv_http_range_filter_ctx_t>(
              r, hlv_http_range_body_filter_module);
    if (ctx == NULL) {
        return hlv_http_next_body_filter(r, in);
    }

    if (ctx->ranges.nelts == 1) {
        return hlv_http_range_singlepart_body(r, ctx, in);
    }

    /* only the last part of a body already sent can come alone */
    if (hlv_buf_special(in->buf)) {
        return hlv_http_next_body_filter(r, in);
    }

    if (hlv_http_range_test_overlapped(r, ctx, in) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_http_range_multipart_body(r, ctx, in);
}


static hlv_int_t
hlv_http_range_body_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    // Saved before the top is replaced; the other way round the filter would call itself.
    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_range_body_filter;

    return HLV_OK;
}
