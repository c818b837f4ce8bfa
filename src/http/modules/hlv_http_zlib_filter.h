#ifndef HLV_HTTP_ZLIB_FILTER_H_INCLUDED_
#define HLV_HTTP_ZLIB_FILTER_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_zlib_filter.h>"
#include <the build stops at the error above>
#endif

#include <zlib.h>

/*
 * What the gzip and gunzip filters share: a zlib stream run between the
 * input links a filter holds and at most bufs.num output buffers of its
 * own, recycled through free and busy. A context has the members in,
 * free, busy, out, last_out, out_buf, bufs, nomem, done and zstream.
 */

template <typename Ctx>
struct hlv_http_zlib_steps_t {
    /* gives zlib input: HLV_OK, HLV_AGAIN to look again, HLV_DECLINED none */
    hlv_int_t                       (*add_data)(hlv_http_request_t *r,
                                                Ctx *ctx);
    /* one zlib call: HLV_AGAIN go on, HLV_OK pass the output, HLV_ERROR */
    hlv_int_t                       (*code)(hlv_http_request_t *r, Ctx *ctx);
    /* after each pass of output to the next filter; may be null */
    void                            (*sent)(hlv_http_request_t *r, Ctx *ctx);
    hlv_http_output_body_filter_pt    next;
    hlv_module_t                     *module;
};


/* zlib's free: what it took goes with the request's pool */
static inline void
hlv_http_zlib_filter_free(void *opaque, void *address)
{
    (void) opaque;
    (void) address;
}


/*
 * The first step of an add_data: HLV_OK while zlib has input or a flush to
 * finish, HLV_DECLINED when no input is left, HLV_AGAIN to take ctx->in
 */
template <typename Ctx>
static inline hlv_int_t
hlv_http_zlib_filter_need_input(Ctx *ctx)
{
    if (ctx->zstream.avail_in || ctx->flush != Z_NO_FLUSH || ctx->redo) {
        return HLV_OK;
    }

    return ctx->in ? HLV_AGAIN : HLV_DECLINED;
}


/*
 * The last step: ctx->in_buf is zlib's input; the last buffer (with
 * chain_end, also the last of a subrequest's chain) finishes the stream,
 * a flush flushes it. HLV_OK, or HLV_AGAIN for an empty plain buffer
 */
template <typename Ctx>
static inline hlv_int_t
hlv_http_zlib_filter_set_input(Ctx *ctx, bool chain_end)
{
    ctx->zstream.next_in = ctx->in_buf->pos;
    ctx->zstream.avail_in = ctx->in_buf->last - ctx->in_buf->pos;

    if (ctx->in_buf->last_buf || (chain_end && ctx->in_buf->last_in_chain)) {
        ctx->flush = Z_FINISH;

    } else if (ctx->in_buf->flush) {
        ctx->flush = Z_SYNC_FLUSH;

    } else if (ctx->zstream.avail_in == 0) {
        return HLV_AGAIN;
    }

    return HLV_OK;
}


/* b joins the output not yet passed on */
template <typename Ctx>
static inline hlv_int_t
hlv_http_zlib_filter_append(hlv_http_request_t *r, Ctx *ctx, hlv_buf_t *b)
{
    hlv_chain_t  *cl;

    cl = hlv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return HLV_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;
    *ctx->last_out = cl;
    ctx->last_out = &cl->next;

    return HLV_OK;
}


/* an output buffer for zlib: HLV_OK, HLV_DECLINED when all are in flight */
template <typename Ctx>
static inline hlv_int_t
hlv_http_zlib_filter_get_buf(hlv_http_request_t *r, Ctx *ctx,
    const hlv_bufs_t &bufs, hlv_module_t *module)
{
    hlv_chain_t  *cl;

    if (ctx->zstream.avail_out) {
        return HLV_OK;
    }

    if (ctx->free) {
        cl = ctx->free;
        ctx->out_buf = cl->buf;
        ctx->free = cl->next;

        hlv_free_chain(r->pool, cl);

        ctx->out_buf->flush = 0;

    } else if (ctx->bufs < bufs.num) {

        ctx->out_buf = hlv_create_temp_buf(r->pool, bufs.size);
        if (ctx->out_buf == NULL) {
            return HLV_ERROR;
        }

        ctx->out_buf->tag = (hlv_buf_tag_t) module;
        ctx->out_buf->recycled = 1;
        ctx->bufs++;

    } else {
        ctx->nomem = 1;
        return HLV_DECLINED;
    }

    ctx->zstream.next_out = ctx->out_buf->pos;
    ctx->zstream.avail_out = bufs.size;

    return HLV_OK;
}


/*
 * After a zlib call: the buffers follow the stream; a full output buffer
 * joins the output (HLV_AGAIN, redo set: call zlib again), a sync flush
 * ends the output with a flush buffer (HLV_OK); else HLV_DECLINED
 */
template <typename Ctx>
static inline hlv_int_t
hlv_http_zlib_filter_called(hlv_http_request_t *r, Ctx *ctx, bool full)
{
    hlv_buf_t  *b;

    if (ctx->zstream.next_in) {
        ctx->in_buf->pos = ctx->zstream.next_in;

        if (ctx->zstream.avail_in == 0) {
            ctx->zstream.next_in = NULL;
        }
    }

    ctx->out_buf->last = ctx->zstream.next_out;

    if (full) {
        if (hlv_http_zlib_filter_append(r, ctx, ctx->out_buf) != HLV_OK) {
            return HLV_ERROR;
        }

        ctx->redo = 1;

        return HLV_AGAIN;
    }

    ctx->redo = 0;

    if (ctx->flush != Z_SYNC_FLUSH) {
        return HLV_DECLINED;
    }

    ctx->flush = Z_NO_FLUSH;

    b = ctx->out_buf;

    if (hlv_buf_size(b) == 0) {

        /* the flush is passed on even with no bytes to go with it */

        b = hlv_calloc_buf(r->pool);
        if (b == NULL) {
            return HLV_ERROR;
        }

    } else {
        ctx->zstream.avail_out = 0;
    }

    b->flush = 1;

    if (hlv_http_zlib_filter_append(r, ctx, b) != HLV_OK) {
        return HLV_ERROR;
    }

    return HLV_OK;
}


/*
 * Takes the filter's input in and runs the stream over what the context
 * holds until input or output buffers run out or the stream ends, passing
 * the output on; the next filter's result, HLV_AGAIN while output is in
 * flight, or HLV_ERROR, after which the caller ends the stream
 */
template <typename Ctx>
static hlv_int_t
hlv_http_zlib_filter_run(hlv_http_request_t *r, Ctx *ctx, hlv_chain_t *in,
    const hlv_bufs_t &bufs, const hlv_http_zlib_steps_t<Ctx> &steps)
{
    bool          pending;
    hlv_int_t     rc;
    hlv_chain_t  *cl;

    if (in && hlv_chain_add_copy(r->pool, &ctx->in, in) != HLV_OK) {
        return HLV_ERROR;
    }

    if (ctx->nomem) {

        /* all the output buffers were in flight: try to send some */

        if (steps.next(r, NULL) == HLV_ERROR) {
            return HLV_ERROR;
        }

        cl = NULL;

        hlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &cl,
                                (hlv_buf_tag_t) steps.module);
        ctx->nomem = 0;
        pending = false;

    } else {
        pending = (ctx->busy != NULL);
    }

    for ( ;; ) {

        /* while there is input for zlib and room for its output */

        for ( ;; ) {
            rc = steps.add_data(r, ctx);

            if (rc == HLV_DECLINED) {
                break;
            }

            if (rc == HLV_AGAIN) {
                continue;
            }

            rc = hlv_http_zlib_filter_get_buf(r, ctx, bufs, steps.module);

            if (rc == HLV_DECLINED) {
                break;
            }

            if (rc == HLV_ERROR) {
                return HLV_ERROR;
            }

            rc = steps.code(r, ctx);

            if (rc == HLV_OK) {
                break;
            }

            if (rc == HLV_ERROR) {
                return HLV_ERROR;
            }

            /* rc == HLV_AGAIN */
        }

        if (ctx->out == NULL && !pending) {
            if (steps.sent) {
                steps.sent(r, ctx);
            }

            return ctx->busy ? HLV_AGAIN : HLV_OK;
        }

        rc = steps.next(r, ctx->out);

        if (rc == HLV_ERROR) {
            return HLV_ERROR;
        }

        if (steps.sent) {
            steps.sent(r, ctx);
        }

        hlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &ctx->out,
                                (hlv_buf_tag_t) steps.module);
        ctx->last_out = &ctx->out;

        ctx->nomem = 0;
        pending = false;

        if (ctx->done) {
            return rc;
        }
    }
}

#endif /* HLV_HTTP_ZLIB_FILTER_H_INCLUDED_ */
