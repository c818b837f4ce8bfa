/*
 * Turns a gzip-coded body into plain bytes on its way down the filter chain. The header filter
 * decides for each response and records a yes by attaching a context to the request; the body
 * filter passes data through when it finds no context or a finished one. The first body call sets
 * up the zlib stream, and a shared runner then drives two steps from here, one that feeds input
 * and one that inflates, steered by their return codes. The context carries the state from one
 * call to the next.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_zlib_filter.h>

/*
 * gunzip: gzip responses inflated for clients that do not take gzip, so
 * that the filters after this one see the text. An empty response, or a
 * 206 that holds a piece of a gzip stream, cannot be inflated and goes
 * out as it came.
 */


typedef struct {
    // Starts unset so that the merge can tell a level without the directive from one that says
    // off.
    hlv_flag_t     enable = HLV_CONF_UNSET;
    hlv_bufs_t     bufs = {};
} hlv_http_gunzip_conf_t;


// Lives in the request pool and is zero-filled, so the flags begin at 0. The same shared helpers
// take this type and the gzip module's context, so the fields the two have in common should keep
// matching names.
typedef struct {
    hlv_chain_t   *in;
    hlv_chain_t   *free;
    hlv_chain_t   *busy;
    hlv_chain_t   *out;
    // NULL until inflate_start points it at out, so nothing may be appended before that.
    hlv_chain_t  **last_out;

    hlv_buf_t     *in_buf;
    hlv_buf_t     *out_buf;
    hlv_int_t      bufs;

    unsigned       started:1;
    // Holds a zlib flush value, from Z_NO_FLUSH (0) up to Z_FINISH (4), so it needs at least three
    // bits.
    unsigned       flush:4;
    unsigned       redo:1;
    unsigned       done:1;
    unsigned       nomem:1;

    z_stream       zstream;
    hlv_http_request_t  *request;
} hlv_http_gunzip_ctx_t;


static hlv_int_t hlv_http_gunzip_filter_inflate_start(hlv_http_request_t *r,
    hlv_http_gunzip_ctx_t *ctx);
static hlv_int_t hlv_http_gunzip_filter_add_data(hlv_http_request_t *r,
    hlv_http_gunzip_ctx_t *ctx);
static hlv_int_t hlv_http_gunzip_filter_inflate(hlv_http_request_t *r,
    hlv_http_gunzip_ctx_t *ctx);
static hlv_int_t hlv_http_gunzip_filter_inflate_end(hlv_http_request_t *r,
    hlv_http_gunzip_ctx_t *ctx);

static void *hlv_http_gunzip_filter_alloc(void *opaque, u_int items,
    u_int size);

static hlv_int_t hlv_http_gunzip_filter_init(hlv_conf_t *cf);
static void *hlv_http_gunzip_create_conf(hlv_conf_t *cf);
static char *hlv_http_gunzip_merge_conf(hlv_conf_t *cf, void *parent,
    void *child);


static hlv_command_t  hlv_http_gunzip_filter_commands[] = {

    { .name = hlv_string("gunzip"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_gunzip_conf_t, enable) },

    { .name = hlv_string("gunzip_buffers"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE2,
      .set = hlv_conf_set_bufs_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_gunzip_conf_t, bufs) },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_gunzip_filter_module_ctx = {
    .postconfiguration = hlv_http_gunzip_filter_init,
    .create_loc_conf = hlv_http_gunzip_create_conf,
    .merge_loc_conf = hlv_http_gunzip_merge_conf,
};


hlv_module_t  hlv_http_gunzip_filter_module = {
    .ctx = &hlv_http_gunzip_filter_module_ctx,
    .commands = hlv_http_gunzip_filter_commands,
    .type = HLV_HTTP_MODULE,
};


// The tops of the chains as they were before init put this module in front; each filter hands its
// work on through these.
static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;
static hlv_http_output_body_filter_pt    hlv_http_next_body_filter;


// Decides whether the body will be inflated and, if so, corrects the headers that described the
// compressed form. Without a context set here the body filter leaves the body alone.
static hlv_int_t
hlv_http_gunzip_header_filter(hlv_http_request_t *r)
{
    hlv_table_elt_t         *ce;
    hlv_http_gunzip_ctx_t   *ctx;
    hlv_http_gunzip_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<hlv_http_gunzip_conf_t>(
               r, hlv_http_gunzip_filter_module);

    ce = r->headers_out.content_encoding;

    // The length is compared first so that strncasecmp has four bytes to read. A value such as
    // "x-gzip" has six and passes unchanged.
    if (!conf->enable
        || ce == NULL
        || ce->value.len != 4
        || hlv_strncasecmp(ce->value.data, (u_char *) "gzip", 4) != 0)
    {
        return hlv_http_next_header_filter(r);
    }

    // Set before the client is looked at, because the answer depends on what the client accepts
    // whichever form it gets.
    r->gzip_vary = 1;

    if (r->gzip_tested ? r->gzip_ok : hlv_http_gzip_ok(r) == HLV_OK) {
        return hlv_http_next_header_filter(r);
    }

    /*
     * Nothing to inflate, or a piece of a stream whose start is elsewhere:
     * either would fail once the header is out
     */

    if (r->headers_out.status == HLV_HTTP_PARTIAL_CONTENT
        || r->headers_out.content_length_n == 0)
    {
        // An unknown length is not 0 and goes on to be inflated; if that body turns out empty, the
        // total_in test in the inflate step accepts it.
        return hlv_http_next_header_filter(r);
    }

    ctx = hlv_pcalloc_type<hlv_http_gunzip_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_http_set_ctx(r, ctx, hlv_http_gunzip_filter_module);

    ctx->request = r;

    // inflate reads its input through a pointer, so data still in a file has to be brought into
    // memory first.
    r->filter_need_in_memory = 1;

    // The entry stays in the header list, so it is marked as dropped by its hash, and the pointer
    // is cleared so that later filters take the body as uncoded.
    ce->hash = 0;
    r->headers_out.content_encoding = NULL;

    // The length and any byte ranges counted compressed bytes, and a strong ETag would promise the
    // very bytes that are about to change.
    hlv_http_clear_content_length(r);
    hlv_http_clear_accept_ranges(r);
    hlv_http_weak_etag(r);

    return hlv_http_next_header_filter(r);
}


// Inflates what has come in and passes on the result. An error marks the context done, so a later
// call goes straight to the next filter and does not touch the broken stream.
static hlv_int_t
hlv_http_gunzip_body_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_int_t                rc;
    hlv_http_gunzip_ctx_t   *ctx;
    hlv_http_gunzip_conf_t  *conf;

    ctx = hlv_http_get_ctx<hlv_http_gunzip_ctx_t>(
              r, hlv_http_gunzip_filter_module);

    if (ctx == NULL || ctx->done) {
        return hlv_http_next_body_filter(r, in);
    }

    if (!ctx->started) {
        if (hlv_http_gunzip_filter_inflate_start(r, ctx) != HLV_OK) {
            goto failed;
        }
    }

    conf = hlv_http_get_module_loc_conf<hlv_http_gunzip_conf_t>(
               r, hlv_http_gunzip_filter_module);

    // No sent callback is needed, since this module makes no copies of its input that would have
    // to be released after sending.
    rc = hlv_http_zlib_filter_run(r, ctx, in, conf->bufs,
             hlv_http_zlib_steps_t<hlv_http_gunzip_ctx_t>{
                 .add_data = hlv_http_gunzip_filter_add_data,
                 .code = hlv_http_gunzip_filter_inflate,
                 .sent = nullptr,
                 .next = hlv_http_next_body_filter,
                 .module = &hlv_http_gunzip_filter_module });

    if (rc != HLV_ERROR) {
        return rc;
    }


failed:

    ctx->done = 1;

    return HLV_ERROR;
}


// Runs once per response. The started flag is set after inflateInit2 succeeds, and the body filter
// tests it on each call.
static hlv_int_t
hlv_http_gunzip_filter_inflate_start(hlv_http_request_t *r,
    hlv_http_gunzip_ctx_t *ctx)
{
    int  rc;

    // zlib requires the input fields and the allocator fields to be set before inflateInit2 is
    // called.
    ctx->zstream.next_in = Z_NULL;
    ctx->zstream.avail_in = 0;

    ctx->zstream.zalloc = hlv_http_gunzip_filter_alloc;
    ctx->zstream.zfree = hlv_http_zlib_filter_free;
    ctx->zstream.opaque = ctx;

    /* 16 more window bits: the gzip format alone */
    rc = inflateInit2(&ctx->zstream, MAX_WBITS + 16);

    if (rc != Z_OK) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "inflateInit2() failed: %d", rc);
        return HLV_ERROR;
    }

    ctx->started = 1;

    ctx->last_out = &ctx->out;
    ctx->flush = Z_NO_FLUSH;

    return HLV_OK;
}


/* HLV_OK: input to give; HLV_AGAIN: look again; HLV_DECLINED: none */
static hlv_int_t
hlv_http_gunzip_filter_add_data(hlv_http_request_t *r,
    hlv_http_gunzip_ctx_t *ctx)
{
    hlv_int_t  rc;

    (void) r;

    // HLV_AGAIN means that a new buffer has to be taken, and ctx->in is then used without a NULL
    // test; other codes go straight back to the runner.
    rc = hlv_http_zlib_filter_need_input(ctx);

    if (rc != HLV_AGAIN) {
        return rc;
    }

    ctx->in_buf = ctx->in->buf;
    ctx->in = ctx->in->next;

    return hlv_http_zlib_filter_set_input(ctx, true);
}


/* HLV_AGAIN: go on inflating; HLV_OK: pass the output on; HLV_ERROR */
static hlv_int_t
hlv_http_gunzip_filter_inflate(hlv_http_request_t *r,
    hlv_http_gunzip_ctx_t *ctx)
{
    int         rc;
    hlv_int_t   called;
    hlv_buf_t  *b;

    rc = inflate(&ctx->zstream, ctx->flush);

    // Z_BUF_ERROR says that no progress was possible, for want of input or output room, and the
    // stream stays usable.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "inflate() failed: %d, %d", ctx->flush, rc);
        return HLV_ERROR;
    }

    // A full output buffer may mean that more output is waiting. HLV_DECLINED leaves the decision
    // to the tests below.
    called = hlv_http_zlib_filter_called(r, ctx, ctx->zstream.avail_out == 0);

    if (called != HLV_DECLINED) {
        return called;
    }

    if (ctx->flush == Z_FINISH && ctx->zstream.avail_in == 0) {

        /* a response that held no bytes at all is empty, not broken */

        if (rc != Z_STREAM_END && ctx->zstream.total_in != 0) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "inflate() returned %d on response end", rc);
            return HLV_ERROR;
        }

        if (hlv_http_gunzip_filter_inflate_end(r, ctx) != HLV_OK) {
            return HLV_ERROR;
        }

        return HLV_OK;
    }

    // If a member ends exactly with its buffer, avail_in is 0 and nothing happens yet. The next
    // inflate call returns Z_STREAM_END again without touching the new input, and the reset is
    // done then.
    if (rc == Z_STREAM_END && ctx->zstream.avail_in > 0) {

        /* another gzip member follows */

        rc = inflateReset(&ctx->zstream);

        if (rc != Z_OK) {
            hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                          "inflateReset() failed: %d", rc);
            return HLV_ERROR;
        }

        // Asks for another round on the bytes still held in zstream.
        ctx->redo = 1;

        return HLV_AGAIN;
    }

    // The input at hand is used up, so the text made so far is sent on and not kept until the
    // buffer fills.
    if (ctx->in == NULL) {

        b = ctx->out_buf;

        if (hlv_buf_size(b) == 0) {
            return HLV_OK;
        }

        if (hlv_http_zlib_filter_append(r, ctx, b) != HLV_OK) {
            return HLV_ERROR;
        }

        // The buffer now belongs to the output chain. With no room left in zstream, the next
        // inflate cannot write into it.
        ctx->zstream.avail_out = 0;

        return HLV_OK;
    }

    return HLV_AGAIN;
}


// Releases the zlib state, then queues the buffer that marks the end of the body.
static hlv_int_t
hlv_http_gunzip_filter_inflate_end(hlv_http_request_t *r,
    hlv_http_gunzip_ctx_t *ctx)
{
    int         rc;
    hlv_buf_t  *b;

    rc = inflateEnd(&ctx->zstream);

    if (rc != Z_OK) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "inflateEnd() failed: %d", rc);
        return HLV_ERROR;
    }

    b = ctx->out_buf;

    // With no text left to send, a blank buffer carries the end marks alone.
    if (hlv_buf_size(b) == 0) {

        b = hlv_calloc_buf(ctx->request->pool);
        if (b == NULL) {
            return HLV_ERROR;
        }
    }

    // The end of a subrequest is not the end of the whole response, so there just last_in_chain is
    // set.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = 1;

    if (hlv_http_zlib_filter_append(r, ctx, b) != HLV_OK) {
        return HLV_ERROR;
    }

    ctx->done = 1;

    return HLV_OK;
}


// Takes zlib's memory from the request pool. Plain zlib allocates its window when first needed, so
// this can run inside inflate too; a NULL comes back from zlib as Z_MEM_ERROR.
static void *
hlv_http_gunzip_filter_alloc(void *opaque, u_int items, u_int size)
{
    auto  *ctx = static_cast<hlv_http_gunzip_ctx_t *>(opaque);

    return hlv_palloc(ctx->request->pool, items * size);
}


// The old tops must be saved before they are replaced, or the rest of each chain would be lost.
static hlv_int_t
hlv_http_gunzip_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_gunzip_header_filter;

    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_gunzip_body_filter;

    return HLV_OK;
}


static void *
hlv_http_gunzip_create_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_gunzip_conf_t>(cf->pool);
}


static char *
hlv_http_gunzip_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_gunzip_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_gunzip_conf_t *>(child);

    (void) cf;

    hlv_conf_merge_value(conf->enable, prev->enable, 0);

    // The default is 128K in all: 32 buffers with 4K pages, 2 with 64K pages.
    hlv_conf_merge_bufs_value(conf->bufs, prev->bufs,
                              (128 * 1024) / hlv_pagesize, hlv_pagesize);

    return HLV_CONF_OK;
}
