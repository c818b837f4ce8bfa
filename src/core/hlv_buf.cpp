/*
 * Builds and recycles buffers and the chains that link them, and carries output through them to a
 * connection. hlv_output_chain() passes a buffer on untouched when the next filter can take it as
 * it is, and otherwise copies or reads it into a limited set of its own buffers. After each call
 * of the filter, hlv_chain_update_chains() sorts those buffers into busy and free ones so that
 * sent ones can be filled again. hlv_chain_writer() stands at the sending end and keeps what the
 * connection did not take. Chains often share the same buffer, so progress made through one chain
 * is visible in the others.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


// The buffer starts out empty: pos and last both stand at start, and the writer moves last forward
// up to end.
hlv_buf_t *
hlv_create_temp_buf(hlv_pool_t *pool, size_t size)
{
    hlv_buf_t *b;

    b = hlv_calloc_buf(pool);
    if (b == NULL) {
        return NULL;
    }

    b->start = hlv_palloc_type<u_char>(pool, size);
    if (b->start == NULL) {
        return NULL;
    }

    b->pos = b->start;
    b->last = b->start;
    b->end = b->last + size;
    b->temporary = 1;

    return b;
}


// Prefers links that were given back to the pool. Such a link still has its old buf and its next
// still points into the pool's free list, so the caller must set both fields.
hlv_chain_t *
hlv_alloc_chain_link(hlv_pool_t *pool)
{
    hlv_chain_t  *cl;

    cl = pool->chain;

    if (cl) {
        pool->chain = cl->next;
        return cl;
    }

    cl = hlv_palloc_type<hlv_chain_t>(pool);
    if (cl == NULL) {
        return NULL;
    }

    return cl;
}


// Takes one block and cuts it into equal pieces. With num 4 and size 4096 the third buffer covers
// bytes 8192 to 12288 of the block.
hlv_chain_t *
hlv_create_chain_of_bufs(hlv_pool_t *pool, hlv_bufs_t *bufs)
{
    u_char       *p;
    hlv_int_t     i;
    hlv_buf_t    *b;
    hlv_chain_t  *chain, *cl, **ll;

    p = hlv_palloc_type<u_char>(pool, bufs->num * bufs->size);
    if (p == NULL) {
        return NULL;
    }

    // ll holds the address where the next link is to be stored, so the first link needs no special
    // case, and num of 0 gives an empty chain.
    ll = &chain;

    for (i = 0; i < bufs->num; i++) {

        b = hlv_calloc_buf(pool);
        if (b == NULL) {
            return NULL;
        }

        b->pos = p;
        b->last = p;
        b->temporary = 1;

        b->start = p;
        p += bufs->size;
        b->end = p;

        cl = hlv_alloc_chain_link(pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;
        *ll = cl;
        ll = &cl->next;
    }

    *ll = NULL;

    return chain;
}


// Appends new links for the buffers of "in" but shares the buffers themselves, so the caller keeps
// its own links while consumed data shows in both chains.
hlv_int_t
hlv_chain_add_copy(hlv_pool_t *pool, hlv_chain_t **chain, hlv_chain_t *in)
{
    hlv_chain_t  *cl, **ll;

    ll = chain;

    for (cl = *chain; cl; cl = cl->next) {
        ll = &cl->next;
    }

    while (in) {
        cl = hlv_alloc_chain_link(pool);
        // The links added so far stay in the chain. It still has to be ended here, since a
        // recycled link carries a stale next.
        if (cl == NULL) {
            *ll = NULL;
            return HLV_ERROR;
        }

        cl->buf = in->buf;
        *ll = cl;
        ll = &cl->next;
        in = in->next;
    }

    *ll = NULL;

    return HLV_OK;
}


// A buffer from the free list brings its memory along, while a new one is only a cleared
// descriptor with start NULL. The caller has to check this before writing.
hlv_chain_t *
hlv_chain_get_free_buf(hlv_pool_t *p, hlv_chain_t **free)
{
    hlv_chain_t  *cl;

    if (*free) {
        cl = *free;
        *free = cl->next;
        cl->next = NULL;
        return cl;
    }

    cl = hlv_alloc_chain_link(p);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = hlv_calloc_buf(p);
    if (cl->buf == NULL) {
        return NULL;
    }

    cl->next = NULL;

    return cl;
}


// Moves everything in "out" to the end of "busy", then takes finished buffers off the front of
// "busy". Buffers with another tag belong to someone else, so only their links are released. Those
// with the caller's tag are emptied and put on "free".
void
hlv_chain_update_chains(hlv_pool_t *p, hlv_chain_t **free, hlv_chain_t **busy,
    hlv_chain_t **out, hlv_buf_tag_t tag)
{
    hlv_chain_t  *cl;

    if (*out) {
        if (*busy == NULL) {
            *busy = *out;

        } else {
            for (cl = *busy; cl->next; cl = cl->next) { /* void */ }

            cl->next = *out;
        }

        *out = NULL;
    }

    while (*busy) {
        cl = *busy;

        if (cl->buf->tag != tag) {
            *busy = cl->next;
            hlv_free_chain(p, cl);
            continue;
        }

        // Data is sent in order, so behind the first unsent buffer nothing is expected to be
        // finished.
        if (hlv_buf_size(cl->buf) != 0) {
            break;
        }

        // Makes the whole buffer writable again. A file range may still be set, but
        // hlv_output_chain_copy_buf() sets in_file anew on each fill.
        cl->buf->pos = cl->buf->start;
        cl->buf->last = cl->buf->start;

        *busy = cl->next;
        cl->next = *free;
        *free = cl;
    }
}


// Adds up neighbouring file ranges that one call can send: same descriptor, each starting where
// the last one ended. The first link must exist and refer to a file. On return *in is the first
// link not fully counted, which is the partly counted one if the limit cut it.
off_t
hlv_chain_coalesce_file(hlv_chain_t **in, off_t limit)
{
    off_t         total, size, aligned, fprev;
    hlv_fd_t      fd;
    hlv_chain_t  *cl;

    total = 0;

    cl = *in;
    fd = cl->buf->file->fd;

    do {
        size = cl->buf->file_last - cl->buf->file_pos;

        if (size > limit - total) {
            size = limit - total;

            // A cut is moved up to a page boundary of the file if the buffer reaches that far, so
            // the result may pass the limit by less than a page. With 4096-byte pages, a range
            // 0-10000 and a limit of 5000 give 8192.
            aligned = (cl->buf->file_pos + size + hlv_pagesize - 1)
                       & ~((off_t) hlv_pagesize - 1);

            if (aligned <= cl->buf->file_last) {
                size = aligned - cl->buf->file_pos;
            }

            total += size;
            break;
        }

        total += size;
        fprev = cl->buf->file_pos + size;
        cl = cl->next;

    } while (cl
             && cl->buf->in_file
             && total < limit
             && fd == cl->buf->file->fd
             && fprev == cl->buf->file_pos);

    *in = cl;

    return total;
}


// Marks "sent" bytes as consumed and returns the first link with something left. For buffers of
// 100 and 200 bytes and 150 sent, the first is finished and the second is returned with its start
// moved by 50.
hlv_chain_t *
hlv_chain_update_sent(hlv_chain_t *in, off_t sent)
{
    off_t  size;

    for ( /* void */ ; in; in = in->next) {

        // Special buffers hold no bytes to count. They are tested before the check for zero, so
        // those right behind the last sent byte are passed over as well.
        if (hlv_buf_special(in->buf)) {
            continue;
        }

        if (sent == 0) {
            break;
        }

        size = hlv_buf_size(in->buf);

        if (sent >= size) {
            sent -= size;

            // A buffer may describe the same bytes both in memory and in a file, so both positions
            // have to move together.
            if (hlv_buf_in_memory(in->buf)) {
                in->buf->pos = in->buf->last;
            }

            if (in->buf->in_file) {
                in->buf->file_pos = in->buf->file_last;
            }

            continue;
        }

        if (hlv_buf_in_memory(in->buf)) {
            in->buf->pos += (size_t) sent;
        }

        if (in->buf->in_file) {
            in->buf->file_pos += sent;
        }

        break;
    }

    return in;
}


void
hlv_buf_bad(hlv_log_t *log, const char *what, hlv_buf_t *b)
{
    hlv_log_error(HLV_LOG_ALERT, log, 0,
                  "%s t:%d r:%d f:%d %p %p-%p %p %O-%O",
                  what, b->temporary, b->recycled, b->in_file,
                  b->start, b->pos, b->last, b->file,
                  b->file_pos, b->file_last);

    hlv_debug_point();
}


/* the output chain copier */

/* "nothing sent yet": distinct from every result of an output filter */
#define HLV_OUTPUT_CHAIN_NONE  1

static hlv_uint_t hlv_output_chain_as_is(hlv_output_chain_ctx_t *ctx,
    hlv_buf_t *buf);
static hlv_int_t hlv_output_chain_align_file_buf(hlv_output_chain_ctx_t *ctx,
    off_t bsize);
static hlv_int_t hlv_output_chain_get_buf(hlv_output_chain_ctx_t *ctx,
    off_t bsize, off_t limit);
static hlv_int_t hlv_output_chain_copy_buf(hlv_output_chain_ctx_t *ctx,
    off_t limit);


/* a free buffer smaller than the reader may now take was cut to a smaller
 * read ahead: reused, it would keep every later read that small */
static inline bool
hlv_output_chain_outgrown(hlv_output_chain_ctx_t *ctx, hlv_buf_t *b,
    off_t limit)
{
    off_t  size;

    size = b->end - b->start;

    // A limit of -1 sets no cap, so any recycled buffer below the full size is then too small. One
    // as large as the current limit is still good enough and is reused.
    return ctx->read_ahead && b->recycled && size < (off_t) ctx->bufs.size
           && (limit == -1 || limit > size);
}


// Queues the input in ctx->in, then alternates between two steps: collect links in "out" until the
// input, the buffers or the read budget run out, then call the output filter and reclaim what it
// sent. It ends when a pass collects nothing new. The caller then gets HLV_AGAIN if input is still
// waiting, else the filter's last result.
hlv_int_t
hlv_output_chain(hlv_output_chain_ctx_t *ctx, hlv_chain_t *in)
{
    off_t          bsize, budget, limit;
    hlv_int_t      rc, last;
    hlv_chain_t   *cl, *out, **last_out;

    if (ctx->in == NULL && ctx->busy == NULL) {

        /*
         * the short path for the case when the ctx->in and ctx->busy chains
         * are empty, the incoming chain is empty too or has the single buf
         * that does not require the copy
         */

        if (in == NULL) {
            return ctx->output_filter(ctx->filter_ctx, in);
        }

        if (in->next == NULL && hlv_output_chain_as_is(ctx, in->buf)) {
            return ctx->output_filter(ctx->filter_ctx, in);
        }
    }

    /* add the incoming buf to the chain ctx->in */

    if (in) {
        // The queue gets links of its own, so they can be moved to "out" below without disturbing
        // the caller's chain.
        if (hlv_chain_add_copy(ctx->pool, &ctx->in, in) == HLV_ERROR) {
            return HLV_ERROR;
        }
    }

    out = NULL;
    last_out = &out;
    // Makes sure that the filter is called at least once, even with an empty chain, so that data
    // still in ctx->busy gets a chance to move.
    last = HLV_OUTPUT_CHAIN_NONE;

    for ( ;; ) {

        /* asked again after each pass: the next filter may have sent */
        budget = -1;

        while (ctx->in) {

            bsize = hlv_buf_size(ctx->in->buf);

            if (bsize == 0 && !hlv_buf_special(ctx->in->buf)) {

                hlv_buf_bad(ctx->pool->log, "zero size buf in output",
                            ctx->in->buf);

                ctx->in = ctx->in->next;

                continue;
            }

            if (bsize < 0) {

                hlv_buf_bad(ctx->pool->log, "negative size buf in output",
                            ctx->in->buf);

                return HLV_ERROR;
            }

            if (hlv_output_chain_as_is(ctx, ctx->in->buf)) {

                /* move the chain link to the output chain */

                cl = ctx->in;
                // The link itself changes chains, and its next is cleared so that it does not drag
                // the rest of ctx->in along.
                ctx->in = cl->next;

                *last_out = cl;
                last_out = &cl->next;
                cl->next = NULL;

                continue;
            }

            limit = -1;

            if (ctx->read_ahead && !hlv_buf_in_memory(ctx->in->buf)) {

                // Asked at most once while the answer is positive, and only when a file read is
                // really needed; all reads of this pass share the one budget.
                if (budget == -1) {
                    budget = ctx->read_ahead(ctx->filter_ctx);
                }

                // The reader can take nothing more now. What is already in "out" is sent, and the
                // rest stays in ctx->in.
                if (budget == 0) {
                    break;
                }

                limit = budget;
            }

            if (ctx->buf == NULL) {

                rc = hlv_output_chain_align_file_buf(ctx, bsize);

                if (rc == HLV_ERROR) {
                    return HLV_ERROR;
                }

                // HLV_DECLINED means that no special alignment buffer is needed, so one comes from
                // the reusable set.
                if (rc != HLV_OK) {

                    if (ctx->free
                        && !hlv_output_chain_outgrown(ctx, ctx->free->buf,
                                                      limit))
                    {

                        /* get the free buf */

                        cl = ctx->free;
                        ctx->buf = cl->buf;
                        ctx->free = cl->next;

                        hlv_free_chain(ctx->pool, cl);

                    } else if (ctx->free) {

                        /* one made small while the reader took little gives
                         * way to a whole one */

                        cl = ctx->free;
                        ctx->free = cl->next;

                        (void) hlv_pfree(ctx->pool, cl->buf->start);
                        hlv_free_chain(ctx->pool, cl);
                        // hlv_output_chain_get_buf() counts the replacement, so the old buffer
                        // must leave the count first or the limit of bufs.num would be used up too
                        // early.
                        ctx->allocated--;

                        if (hlv_output_chain_get_buf(ctx, bsize, limit)
                            != HLV_OK)
                        {
                            return HLV_ERROR;
                        }

                    } else if (out || ctx->allocated == ctx->bufs.num) {

                        // With output collected, sending comes first, as it may free a buffer and
                        // save an allocation. At bufs.num no further buffer may be made, so the
                        // input has to wait for a busy one.
                        break;

                    } else if (hlv_output_chain_get_buf(ctx, bsize, limit)
                               != HLV_OK)
                    {
                        return HLV_ERROR;
                    }
                }
            }

            rc = hlv_output_chain_copy_buf(ctx, limit);

            if (rc == HLV_ERROR) {
                return rc;
            }

            // Charges what was just read: a budget of 10000 after a read of 4096 leaves 5904 for
            // the next one.
            if (limit != -1) {
                budget -= ctx->buf->last - ctx->buf->pos;
            }

            /* delete the completed buf from the ctx->in chain */

            if (hlv_buf_size(ctx->in->buf) == 0) {
                // A source larger than the buffer stays at the head with its position moved, and
                // the next round takes the following part.
                ctx->in = ctx->in->next;
            }

            cl = hlv_alloc_chain_link(ctx->pool);
            if (cl == NULL) {
                return HLV_ERROR;
            }

            cl->buf = ctx->buf;
            cl->next = NULL;
            *last_out = cl;
            last_out = &cl->next;
            ctx->buf = NULL;
        }

        // The filter has run and this pass added nothing, so calling it again would make no
        // progress.
        if (out == NULL && last != HLV_OUTPUT_CHAIN_NONE) {

            if (ctx->in) {
                return HLV_AGAIN;
            }

            return last;
        }

        last = ctx->output_filter(ctx->filter_ctx, out);

        // These results end the work at once, without sorting "out" into the busy and free chains.
        if (last == HLV_ERROR || last == HLV_DONE) {
            return last;
        }

        hlv_chain_update_chains(ctx->pool, &ctx->free, &ctx->busy, &out,
                                ctx->tag);
        // The links went to other chains and "out" is NULL again, so the tail pointer must return
        // to the head or new links would be added to a busy or free chain.
        last_out = &out;
    }
}


/* a copy of a range this small costs less than sendfile() and its call */

static inline hlv_uint_t
hlv_output_chain_small_file(hlv_buf_t *buf)
{
    return buf->in_file && buf->file_last - buf->file_pos <= HLV_SENDFILE_MIN;
}


// Tells whether the next filter can take the buffer without a copy. It is not a pure test: it may
// clear in_file on the buffer.
static hlv_uint_t
hlv_output_chain_as_is(hlv_output_chain_ctx_t *ctx, hlv_buf_t *buf)
{
    hlv_uint_t  sendfile;

    if (hlv_buf_special(buf)) {
        return 1;
    }

    sendfile = ctx->sendfile;

    // Direct I/O files and small ranges are treated as if sendfile were off, so they go out from
    // memory.
    if (buf->in_file
        && (buf->file->directio || hlv_output_chain_small_file(buf)))
    {
        sendfile = 0;
    }

    if (!sendfile) {

        if (!hlv_buf_in_memory(buf)) {
            return 0;
        }

        // The bytes are in memory too, so dropping the file side makes later code send them from
        // there.
        buf->in_file = 0;
    }

    if (ctx->need_in_memory && !hlv_buf_in_memory(buf)) {
        return 0;
    }

    // The next filter wants to change the data in place, which read-only and mapped memory do not
    // allow, so a copy is made.
    if (ctx->need_in_temp && (buf->memory || buf->mmap)) {
        return 0;
    }

    return 1;
}


/*
 * A direct-I/O file range needs its unaligned head, and a tail shorter than
 * an own buffer, read into a buffer of their own.  Such a buffer is ordinary
 * pool memory, so both are read with direct I/O off ("unaligned"): an
 * O_DIRECT read into unaligned memory fails with EINVAL.
 */

static hlv_int_t
hlv_output_chain_align_file_buf(hlv_output_chain_ctx_t *ctx, off_t bsize)
{
    size_t      size;
    hlv_buf_t  *in;

    in = ctx->in->buf;

    if (in->file == NULL || !in->file->directio) {
        return HLV_DECLINED;
    }

    // Also makes hlv_output_chain_get_buf() allocate aligned memory and keeps
    // hlv_output_chain_copy_buf() from attaching file ranges.
    ctx->directio = 1;

    // Distance from the last alignment boundary, which must be a power of two for the mask to
    // work. With 512 and file_pos 700 it is 188, and the head buffer then takes 512 - 188 = 324
    // bytes, which brings the next read to 1024.
    size = (size_t) (in->file_pos - (in->file_pos & ~(ctx->alignment - 1)));

    if (size == 0) {

        // An aligned range that fills a whole buffer can be read directly into one of the
        // ordinary, aligned buffers.
        if (bsize >= (off_t) ctx->bufs.size) {
            return HLV_DECLINED;
        }

        size = (size_t) bsize;

    } else {
        size = (size_t) ctx->alignment - size;

        if ((off_t) size > bsize) {
            size = (size_t) bsize;
        }
    }

    // Made outside ctx->allocated, so it does not use up one of the bufs.num places.
    ctx->buf = hlv_create_temp_buf(ctx->pool, size);
    if (ctx->buf == NULL) {
        return HLV_ERROR;
    }

    /*
     * we do not set ctx->buf->tag, because we do not want
     * to reuse the buf via ctx->free list
     */

    ctx->unaligned = 1;

    return HLV_OK;
}


// Makes one reusable buffer and puts it in ctx->buf. The usual size is bufs.size; the end of a
// chain may get a buffer of its exact length, and a reader's limit may shrink the size further.
static hlv_int_t
hlv_output_chain_get_buf(hlv_output_chain_ctx_t *ctx, off_t bsize,
    off_t limit)
{
    size_t       size;
    hlv_buf_t   *b, *in;
    hlv_uint_t   recycled;

    in = ctx->in->buf;
    size = ctx->bufs.size;
    recycled = 1;

    if (in->last_in_chain) {

        if (bsize < (off_t) size) {

            /*
             * allocate a small temp buf for a small last buf
             * or its small last part
             */

            size = (size_t) bsize;
            recycled = 0;

        } else if (!ctx->directio
                   && ctx->bufs.num == 1
                   && (bsize < (off_t) (size + size / 4)))
        {
            /*
             * allocate a temp buf that equals to a last buf,
             * if there is no directio, the last buf size is lesser
             * than 1.25 of bufs.size and the temp buf is single
             */

            size = (size_t) bsize;
            // With a bufs.size of 32768 the bound is 40960, so a last buffer of 40000 bytes is
            // sent in one piece instead of two.
            recycled = 0;
        }
    }

    /* no larger than the reader may take now, in whole pages: a reader
     * that takes little holds little */

    if (limit != -1 && limit < (off_t) size) {
        // With 4096-byte pages a limit of 5000 gives 8192 bytes. The minimum keeps rounding up
        // from exceeding the size chosen above.
        size = hlv_min(size, hlv_align((size_t) limit, hlv_pagesize));
    }

    b = hlv_calloc_buf(ctx->pool);
    if (b == NULL) {
        return HLV_ERROR;
    }

    if (ctx->directio) {

        /*
         * allocate block aligned to a disk sector size to enable
         * userland buffer direct usage conjunctly with directio
         */

        b->start = (u_char *) hlv_pmemalign(ctx->pool, size,
                                            (size_t) ctx->alignment);
        if (b->start == NULL) {
            return HLV_ERROR;
        }

    } else {
        b->start = hlv_palloc_type<u_char>(ctx->pool, size);
        if (b->start == NULL) {
            return HLV_ERROR;
        }
    }

    b->pos = b->start;
    b->last = b->start;
    b->end = b->last + size;
    b->temporary = 1;
    // The tag is how hlv_chain_update_chains() knows the buffer as its own and returns it to
    // ctx->free.
    b->tag = ctx->tag;
    b->recycled = recycled;

    ctx->buf = b;
    ctx->allocated++;

    return HLV_OK;
}


// Moves as much of the first queued buffer into ctx->buf as fits and the limit allows, and
// advances the source by that amount. The caller sees from the remaining size whether the source
// is finished.
static hlv_int_t
hlv_output_chain_copy_buf(hlv_output_chain_ctx_t *ctx, off_t limit)
{
    off_t        size;
    ssize_t      n;
    hlv_buf_t   *src, *dst;
    hlv_uint_t   sendfile;

    src = ctx->in->buf;
    dst = ctx->buf;

    size = hlv_buf_size(src);
    size = hlv_min(size, dst->end - dst->pos);

    if (limit != -1) {
        size = hlv_min(size, limit);
    }

    sendfile = ctx->sendfile && !ctx->directio
               && !hlv_output_chain_small_file(src);

    if (hlv_buf_in_memory(src)) {
        hlv_memcpy(dst->pos, src->pos, (size_t) size);
        src->pos += (size_t) size;
        dst->last += (size_t) size;

        if (src->in_file) {

            // The copy also names the file range it came from, so that the sender can use either
            // form. This has to be done before file_pos is moved.
            if (sendfile) {
                dst->in_file = 1;
                dst->file = src->file;
                dst->file_pos = src->file_pos;
                dst->file_last = src->file_pos + size;

            } else {
                dst->in_file = 0;
            }

            src->file_pos += size;

        } else {
            dst->in_file = 0;
        }

        // The flush and last marks go only with the final piece. On an earlier piece they would
        // announce the end while data is still to come.
        if (src->pos == src->last) {
            dst->flush = src->flush;
            dst->last_buf = src->last_buf;
            dst->last_in_chain = src->last_in_chain;
        }

        ctx->unaligned = 0;

    } else {

        // The switch acts on the descriptor, so it is set back right after the read. If it fails,
        // this is only logged and the read is still tried.
        if (ctx->unaligned) {
            if (hlv_directio_off(src->file->fd) == HLV_FILE_ERROR) {
                hlv_log_error(HLV_LOG_ALERT, ctx->pool->log, hlv_errno,
                              hlv_directio_off_n " \"%s\" failed",
                              src->file->name.data);
            }
        }

        n = hlv_read_file(src->file, dst->pos, (size_t) size, src->file_pos);

        if (ctx->unaligned) {
            hlv_err_t  err;

            // Turning direct I/O back on may overwrite errno, so the value left by the read is
            // saved and put back for the caller.
            err = hlv_errno;

            if (hlv_directio_on(src->file->fd) == HLV_FILE_ERROR) {
                hlv_log_error(HLV_LOG_ALERT, ctx->pool->log, hlv_errno,
                              hlv_directio_on_n " \"%s\" failed",
                              src->file->name.data);
            }

            hlv_set_errno(err);

            ctx->unaligned = 0;
        }

        if (n == HLV_ERROR) {
            return (hlv_int_t) n;
        }

        // The size came from the range that the buffer promises, so a short read means that the
        // file no longer holds it, for example after being truncated.
        if (n != size) {
            hlv_log_error(HLV_LOG_ALERT, ctx->pool->log, 0,
                          hlv_read_file_n " read only %z of %O from \"%s\"",
                          n, size, src->file->name.data);
            return HLV_ERROR;
        }

        dst->last += n;

        if (sendfile) {
            dst->in_file = 1;
            dst->file = src->file;
            dst->file_pos = src->file_pos;
            dst->file_last = src->file_pos + n;

        } else {
            dst->in_file = 0;
        }

        src->file_pos += n;

        if (src->file_pos == src->file_last) {
            dst->flush = src->flush;
            dst->last_buf = src->last_buf;
            dst->last_in_chain = src->last_in_chain;
        }
    }

    return HLV_OK;
}


/* the chain writer */

hlv_int_t
hlv_chain_writer(void *data, hlv_chain_t *in)
{
    // Appends the new buffers to whatever earlier calls left in ctx->out and sends the lot. With
    // "in" NULL it only retries the remainder. HLV_OK means that nothing is left here or in the
    // connection, HLV_AGAIN that it must be called again.
    hlv_chain_writer_ctx_t *ctx = (hlv_chain_writer_ctx_t *) data;

    off_t              size;
    hlv_chain_t       *cl, *ln, *chain;
    hlv_connection_t  *c;

    c = ctx->connection;

    for ( /* void */ ; in; in = in->next) {

        if (hlv_buf_size(in->buf) == 0 && !hlv_buf_special(in->buf)) {
            hlv_buf_bad(ctx->pool->log, "zero size buf in chain writer",
                        in->buf);
            continue;
        }

        if (hlv_buf_size(in->buf) < 0) {
            hlv_buf_bad(ctx->pool->log, "negative size buf in chain writer",
                        in->buf);
            return HLV_ERROR;
        }

        cl = hlv_alloc_chain_link(ctx->pool);
        if (cl == NULL) {
            return HLV_ERROR;
        }

        cl->buf = in->buf;
        cl->next = NULL;
        *ctx->last = cl;
        // ctx->last must at all times point to the next field of the last link, or to ctx->out
        // when the chain is empty.
        ctx->last = &cl->next;
    }

    // Counts the whole queue and not just the new part, since older unsent buffers go out in the
    // same call.
    for (size = 0, cl = ctx->out; cl; cl = cl->next) {

        if (hlv_buf_size(cl->buf) == 0 && !hlv_buf_special(cl->buf)) {
            hlv_buf_bad(ctx->pool->log, "zero size buf in chain writer",
                        cl->buf);
            continue;
        }

        if (hlv_buf_size(cl->buf) < 0) {
            hlv_buf_bad(ctx->pool->log, "negative size buf in chain writer",
                        cl->buf);
            return HLV_ERROR;
        }

        size += hlv_buf_size(cl->buf);
    }

    // Even with no bytes queued, data held back by the connection itself still needs a call of
    // send_chain().
    if (size == 0 && !c->buffered) {
        return HLV_OK;
    }

    chain = c->send_chain(c, ctx->out, ctx->limit);

    if (chain == HLV_CHAIN_ERROR) {
        return HLV_ERROR;
    }

    // Output remains although the socket is still writable, for instance because ctx->limit was
    // reached. No new readiness event need follow then, so the write event is queued by hand.
    if (chain && c->write->ready) {
        hlv_post_event(c->write, &hlv_posted_next_events);
    }

    // The returned chain is a position within ctx->out, so the links before it are finished. The
    // next link is read before each release, because the pool uses the same field for its own
    // list.
    for (cl = ctx->out; cl && cl != chain; /* void */) {
        ln = cl;
        cl = cl->next;
        hlv_free_chain(ctx->pool, ln);
    }

    ctx->out = chain;

    if (ctx->out == NULL) {
        // The tail pointer still refers to a released link, so it is set back to the head before
        // anything is appended again.
        ctx->last = &ctx->out;

        // The whole chain was handed over, but the connection still holds some of it, so the work
        // is not yet finished.
        if (!c->buffered) {
            return HLV_OK;
        }
    }

    return HLV_AGAIN;
}
