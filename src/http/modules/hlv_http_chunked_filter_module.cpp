/*
 * Frames a response body as HTTP/1.1 chunks while it passes down the output filter chain. The
 * header filter decides whether to frame: it sets r->chunked and creates the request context, and
 * the body filter passes its input on untouched when that flag is off. One call of the body filter
 * makes at most one data chunk, covering the buffers it was given, and the call whose final buffer
 * has last_buf also adds the closing chunk. Size, CRLF and closing buffers are recycled through
 * the context's free and busy lists, matched by the module's address as tag.
 */
#include <hlv_http.h>

/*
 * HTTP/1.1 chunked framing of a body of unknown length (or one with
 * trailers); an HTTP/1.0 client gets the body unframed and the
 * connection closed instead.
 */

typedef struct {
    hlv_chain_t         *free;
    hlv_chain_t         *busy;
} hlv_http_chunked_filter_ctx_t;


static hlv_int_t hlv_http_chunked_filter_init(hlv_conf_t *cf);


static hlv_http_module_t  hlv_http_chunked_filter_module_ctx = {
    .postconfiguration = hlv_http_chunked_filter_init,
};


hlv_module_t  hlv_http_chunked_filter_module = {
    .ctx = &hlv_http_chunked_filter_module_ctx,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;
static hlv_http_output_body_filter_pt    hlv_http_next_body_filter;


static hlv_int_t
hlv_http_chunked_header_filter(hlv_http_request_t *r)
{
    hlv_http_core_loc_conf_t       *clcf;
    hlv_http_chunked_filter_ctx_t  *ctx;

    // These responses have no body or, for a subrequest, are part of the main one. Leaving
    // r->chunked off makes the body filter pass them through.
    if (r->headers_out.status == HLV_HTTP_NOT_MODIFIED
        || r->headers_out.status == HLV_HTTP_NO_CONTENT
        || r->headers_out.status < HLV_HTTP_OK
        || r != r->main
        || r->method == HLV_HTTP_HEAD)
    {
        return hlv_http_next_header_filter(r);
    }

    if (r->headers_out.content_length_n == -1 || r->expect_trailers) {

        clcf = hlv_http_core_loc_conf(r);

        if (r->http_version >= HLV_HTTP_VERSION_11
            && clcf->chunked_transfer_encoding)
        {
            // A known length must go, since Content-Length and chunked framing exclude each other.
            if (r->expect_trailers) {
                hlv_http_clear_content_length(r);
            }

            r->chunked = 1;

            ctx = hlv_pcalloc_type<hlv_http_chunked_filter_ctx_t>(r->pool);
            if (ctx == NULL) {
                return HLV_ERROR;
            }

            hlv_http_set_ctx(r, ctx, hlv_http_chunked_filter_module);

        } else if (r->headers_out.content_length_n == -1) {
            // Without a length or chunks, the client can tell the end of the body only by the
            // close.
            r->keepalive = 0;
        }
    }

    return hlv_http_next_header_filter(r);
}


/* the closing chunk and the trailers, always with last_buf */
static hlv_chain_t *
hlv_http_chunked_create_trailers(hlv_http_request_t *r,
    hlv_http_chunked_filter_ctx_t *ctx)
{
    size_t        len;
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    /* a trailer from a variable could split the response as well */
    hlv_http_drop_unsafe_lines(r->connection, &r->headers_out.trailers);

    len = hlv_http_header_lines_len(&r->headers_out.trailers);

    cl = hlv_chain_get_free_buf(r->pool, &ctx->free);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;

    b->tag = (hlv_buf_tag_t) &hlv_http_chunked_filter_module;
    b->temporary = 0;
    b->memory = 1;
    b->last_buf = 1;

    // The leading CRLF ends the data of the chunk before; the body filter steps over it when there
    // was no data.
    if (len == 0) {
        /* start stays: it may hold a size buffer's memory for reuse */
        b->pos = (u_char *) CRLF "0" CRLF CRLF;
        b->last = b->pos + sizeof(CRLF "0" CRLF CRLF) - 1;
        return cl;
    }

    len += sizeof(CRLF "0" CRLF CRLF) - 1;

    b->pos = hlv_palloc_type<u_char>(r->pool, len);
    if (b->pos == NULL) {
        return NULL;
    }

    b->last = b->pos;

    *b->last++ = CR; *b->last++ = LF;
    *b->last++ = '0';
    *b->last++ = CR; *b->last++ = LF;

    b->last = hlv_http_write_header_lines(b->last, &r->headers_out.trailers);

    *b->last++ = CR; *b->last++ = LF;

    return cl;
}


static hlv_int_t
hlv_http_chunked_body_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    u_char                         *chunk;
    off_t                           size;
    hlv_int_t                       rc;
    hlv_buf_t                      *b;
    hlv_chain_t                    *out, *cl, *tl, **ll;
    hlv_http_chunked_filter_ctx_t  *ctx;

    if (in == NULL || !r->chunked || r->header_only) {
        return hlv_http_next_body_filter(r, in);
    }

    ctx = hlv_http_get_ctx<hlv_http_chunked_filter_ctx_t>(
              r, hlv_http_chunked_filter_module);

    out = NULL;
    ll = &out;

    size = 0;
    cl = in;

    for ( ;; ) {
        // The sizes add up to a single chunk: buffers of 3 and 2 bytes go out as "5", CRLF, the
        // five bytes, CRLF.
        size += hlv_buf_size(cl->buf);

        // Buffers with neither data nor a flush or sync mark are left out. New links are used, so
        // the caller's chain keeps its shape.
        if (cl->buf->flush
            || cl->buf->sync
            || hlv_buf_in_memory(cl->buf)
            || cl->buf->in_file)
        {
            tl = hlv_alloc_chain_link(r->pool);
            if (tl == NULL) {
                return HLV_ERROR;
            }

            tl->buf = cl->buf;
            *ll = tl;
            ll = &tl->next;
        }

        // cl must stay on the final link, whose last_buf is tested below.
        if (cl->next == NULL) {
            break;
        }

        cl = cl->next;
    }

    if (size) {
        tl = hlv_chain_get_free_buf(r->pool, &ctx->free);
        if (tl == NULL) {
            return HLV_ERROR;
        }

        b = tl->buf;
        chunk = b->start;

        // 18 bytes: 16 hexadecimal digits hold a 64-bit size, then CRLF. A size of 4096 is written
        // as "1000" and CRLF.
        if (chunk == NULL) {
            /* the hexadecimal size, CRLF */

            chunk = hlv_palloc_type<u_char>(r->pool,
                sizeof("0000000000000000" CRLF) - 1);
            if (chunk == NULL) {
                return HLV_ERROR;
            }

            b->start = chunk;
            b->end = chunk + sizeof("0000000000000000" CRLF) - 1;
        }

        /* a reused buffer may have ended an earlier body */
        b->tag = (hlv_buf_tag_t) &hlv_http_chunked_filter_module;
        b->memory = 0;
        b->temporary = 1;
        b->last_buf = 0;
        b->pos = chunk;
        b->last = hlv_sprintf(chunk, "%xO" CRLF, size);

        tl->next = out;
        out = tl;
    }

    if (cl->buf->last_buf) {
        tl = hlv_http_chunked_create_trailers(r, ctx);
        if (tl == NULL) {
            return HLV_ERROR;
        }

        // The mark moves to the closing buffer; left here, it would end the response before the
        // closing chunk.
        cl->buf->last_buf = 0;

        *ll = tl;

        // No data chunk precedes, so the CRLF that would end it is skipped and "0" CRLF CRLF
        // remains.
        if (size == 0) {
            tl->buf->pos += 2;
        }

    } else if (size > 0) {
        tl = hlv_chain_get_free_buf(r->pool, &ctx->free);
        if (tl == NULL) {
            return HLV_ERROR;
        }

        b = tl->buf;

        b->tag = (hlv_buf_tag_t) &hlv_http_chunked_filter_module;
        b->temporary = 0;
        b->memory = 1;
        b->last_buf = 0;
        b->pos = (u_char *) CRLF;
        b->last = b->pos + 2;

        *ll = tl;

    } else {
        *ll = NULL;
    }

    rc = hlv_http_next_body_filter(r, out);

    // Runs after the next filter, when it is known which buffers were sent; unsent ones wait in
    // busy.
    hlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (hlv_buf_tag_t) &hlv_http_chunked_filter_module);

    return rc;
}


static hlv_int_t
hlv_http_chunked_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    // The old heads are saved before being replaced, as both filters call them to go on.
    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_chunked_header_filter;

    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_chunked_body_filter;

    return HLV_OK;
}
