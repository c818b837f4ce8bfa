/*
 * Holds back what a subrequest produces until its turn comes, so that a parent's text and the
 * parts included in it leave in order. A request that is not the active one has its buffers copied
 * into links on its own postponed list. The active one sends its list up to the first link that
 * names a subrequest, makes that subrequest active and posts it to run;
 * hlv_http_finalize_request() later hands c->data back to the parent. Requests marked
 * subrequest_in_memory bypass the list and gather their body in one buffer at r->out.
 */
#include <hlv_http.h>

/*
 * Keeps the output of subrequests in document order: only the request
 * named by c->data may write; the others queue their output.
 */

static hlv_int_t hlv_http_postpone_filter_add(hlv_http_request_t *r,
    hlv_chain_t *in);
static hlv_int_t hlv_http_postpone_filter_in_memory(hlv_http_request_t *r,
    hlv_chain_t *in);
static hlv_int_t hlv_http_postpone_filter_init(hlv_conf_t *cf);


static hlv_http_module_t  hlv_http_postpone_filter_module_ctx = {
    .postconfiguration = hlv_http_postpone_filter_init,
};


hlv_module_t  hlv_http_postpone_filter_module = {
    .ctx = &hlv_http_postpone_filter_module_ctx,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_output_body_filter_pt    hlv_http_next_body_filter;


static hlv_int_t
hlv_http_postpone_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_connection_t              *c;
    hlv_http_postponed_request_t  *pr;

    c = r->connection;

    if (r->subrequest_in_memory) {
        return hlv_http_postpone_filter_in_memory(r, in);
    }

    if (r != c->data) {

        if (in) {
            if (hlv_http_postpone_filter_add(r, in) != HLV_OK) {
                return HLV_ERROR;
            }

            return HLV_OK;
        }

        return HLV_OK;
    }

    if (r->postponed == NULL) {

        if (in || c->buffered) {
            return hlv_http_next_body_filter(r->main, in);
        }

        return HLV_OK;
    }

    if (in) {
        if (hlv_http_postpone_filter_add(r, in) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    // With text A, subrequest S and text B queued, the loop sends A, unlinks S, makes it active
    // and returns. B stays queued until this request is active again and the filter runs once
    // more.
    do {
        pr = r->postponed;

        if (pr->request) {

            r->postponed = pr->next;

            c->data = pr->request;

            return hlv_http_post_request(pr->request, NULL);
        }

        if (pr->out == NULL) {
            hlv_log_error(HLV_LOG_ALERT, c->log, 0,
                          "http postpone filter NULL output");

        } else {
            if (hlv_http_next_body_filter(r->main, pr->out) == HLV_ERROR) {
                return HLV_ERROR;
            }
        }

        r->postponed = pr->next;

    } while (r->postponed);

    return HLV_OK;
}


static hlv_int_t
hlv_http_postpone_filter_add(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_http_postponed_request_t  *pr, **ppr;

    // Data may join the last link only if that link holds output. After a link that names a
    // subrequest a new one is needed, or the bytes would be sent ahead of that subrequest.
    if (r->postponed) {
        for (pr = r->postponed; pr->next; pr = pr->next) { /* void */ }

        if (pr->request == NULL) {
            goto found;
        }

        ppr = &pr->next;

    } else {
        ppr = &r->postponed;
    }

    pr = hlv_palloc_type<hlv_http_postponed_request_t>(r->pool);
    if (pr == NULL) {
        return HLV_ERROR;
    }

    *ppr = pr;

    pr->request = NULL;
    pr->out = NULL;
    pr->next = NULL;

found:

    if (hlv_chain_add_copy(r->pool, &pr->out, in) == HLV_OK) {
        return HLV_OK;
    }

    return HLV_ERROR;
}


static hlv_int_t
hlv_http_postpone_filter_in_memory(hlv_http_request_t *r, hlv_chain_t *in)
{
    size_t                     len;
    hlv_buf_t                 *b;
    hlv_connection_t          *c;
    hlv_http_core_loc_conf_t  *clcf;

    c = r->connection;

    if (r->out) {
        b = r->out->buf;

    } else {
        clcf = hlv_http_core_loc_conf(r);

        len = clcf->subrequest_output_buffer_size;

        // A known length sizes the buffer exactly, so a 100-byte answer takes 100 bytes. Without
        // one the configured size is both the allocation and the limit.
        if (r->headers_out.content_length_n != -1) {

            if (r->headers_out.content_length_n > (off_t) len) {
                hlv_log_error(HLV_LOG_ERR, c->log, 0,
                              "too big subrequest response: %uz",
                              (size_t) r->headers_out.content_length_n);
                return HLV_ERROR;
            }

            len = (size_t) r->headers_out.content_length_n;
        }

        b = hlv_create_temp_buf(r->pool, len);
        if (b == NULL) {
            return HLV_ERROR;
        }

        b->last_buf = 1;

        r->out = hlv_alloc_chain_link(r->pool);
        if (r->out == NULL) {
            return HLV_ERROR;
        }

        r->out->buf = b;
        r->out->next = NULL;
    }

    for ( /* void */ ; in; in = in->next) {

        if (hlv_buf_special(in->buf)) {
            continue;
        }

        len = in->buf->last - in->buf->pos;

        // A body that outgrows the buffer fails the call instead of being cut short.
        if (len > (size_t) (b->end - b->last)) {
            hlv_log_error(HLV_LOG_ERR, c->log, 0,
                          "too big subrequest response");
            return HLV_ERROR;
        }

        b->last = hlv_cpymem(b->last, in->buf->pos, len);
        in->buf->pos = in->buf->last;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_postpone_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    // The old head of the chain is saved before this filter takes its place; in the reverse order
    // the filter would call itself.
    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_postpone_filter;

    return HLV_OK;
}
