/*
 * Compresses response bodies on their way down the filter chain. The header filter picks the
 * responses, rewrites their headers and attaches a context with the window and memory sizes chosen
 * for the body. The body filter may first collect copies of a short start, then sets up deflate in
 * one block of memory and lets a shared runner alternate between feeding input and deflating.
 * Ending the stream stores the byte totals that the ratio variable reads later. The connection's
 * buffered bit tells the server that data is still held here.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_zlib_filter.h>

/*
 * gzip: bodies compressed with deflate for clients that take gzip. zlib's
 * memory comes from one arena per response, sized for the stream's window
 * and hash; a library that wants more than plain zlib's sizes (zlib-ng)
 * is noticed at its first allocation that misses, and the process then
 * sizes its arenas for it.
 */


typedef struct {
    hlv_flag_t     enable = HLV_CONF_UNSET;
    // When on, output is passed along as soon as the input at hand is used up, without waiting for
    // a full buffer.
    hlv_flag_t     no_buffer = HLV_CONF_UNSET;

    hlv_hash_t     types = {};

    hlv_bufs_t     bufs = {};

    // A threshold in bytes; 0 turns the collecting off.
    size_t         postpone_gzipping = HLV_CONF_UNSET_SIZE;
    hlv_int_t      level = HLV_CONF_UNSET;
    // Parsed as a size and then replaced by its exponent in the post handler, so 4k is stored as
    // 12.
    size_t         wbits = HLV_CONF_UNSET_SIZE;
    // Converted in the same way but on zlib's memLevel scale, so 128k is stored as 9 and 4k as 4.
    size_t         memlevel = HLV_CONF_UNSET_SIZE;
    ssize_t        min_length = HLV_CONF_UNSET;

    // The types as read from the configuration; the merge builds the types hash from them.
    hlv_array_t   *types_keys = nullptr;
} hlv_http_gzip_conf_t;


typedef struct {
    hlv_chain_t   *in;
    hlv_chain_t   *free;
    hlv_chain_t   *busy;
    hlv_chain_t   *out;
    hlv_chain_t  **last_out;

    // Copies that deflate has finished reading, linked through their chain links until
    // free_copy_buf releases their memory.
    hlv_chain_t   *copied;
    // The link of the copy being read now. It moves to copied when the next buffer is taken, and
    // is NULL while the input is a buffer from elsewhere.
    hlv_chain_t   *copy_buf;

    hlv_buf_t     *in_buf;
    hlv_buf_t     *out_buf;
    hlv_int_t      bufs;

    // Start of the arena. The body filter also takes a NULL here to mean that deflate has not been
    // started.
    void          *preallocated;
    // The next unused byte of the arena; it moves up with each allocation served from there.
    char          *free_mem;
    // First the size to allocate, then the bytes left in the arena, lowered as free_mem goes up.
    hlv_uint_t     allocated;

    int            wbits;
    int            memlevel;

    unsigned       flush:4;
    unsigned       redo:1;
    unsigned       done:1;
    unsigned       nomem:1;
    unsigned       buffering:1;
    // Set when this arena was sized by the larger formula, so that a further miss is logged.
    unsigned       zlib_ng:1;

    // Both totals stay 0 until the stream has ended, which is how the ratio variable knows that it
    // has nothing to show.
    size_t         zin;
    size_t         zout;

    z_stream       zstream;
    hlv_http_request_t  *request;
} hlv_http_gzip_ctx_t;


static void hlv_http_gzip_not_modified(hlv_http_request_t *r,
    hlv_http_gzip_conf_t *conf);
static void hlv_http_gzip_filter_memory(hlv_http_request_t *r,
    hlv_http_gzip_ctx_t *ctx);
static hlv_int_t hlv_http_gzip_filter_buffer(hlv_http_gzip_ctx_t *ctx,
    hlv_chain_t *in);
static hlv_int_t hlv_http_gzip_filter_deflate_start(hlv_http_request_t *r,
    hlv_http_gzip_ctx_t *ctx);
static hlv_int_t hlv_http_gzip_filter_add_data(hlv_http_request_t *r,
    hlv_http_gzip_ctx_t *ctx);
static hlv_int_t hlv_http_gzip_filter_deflate(hlv_http_request_t *r,
    hlv_http_gzip_ctx_t *ctx);
static hlv_int_t hlv_http_gzip_filter_deflate_end(hlv_http_request_t *r,
    hlv_http_gzip_ctx_t *ctx);

static void *hlv_http_gzip_filter_alloc(void *opaque, u_int items,
    u_int size);
static void hlv_http_gzip_filter_free_copy_buf(hlv_http_request_t *r,
    hlv_http_gzip_ctx_t *ctx);

static hlv_int_t hlv_http_gzip_add_variables(hlv_conf_t *cf);
static hlv_int_t hlv_http_gzip_ratio_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);

static hlv_int_t hlv_http_gzip_filter_init(hlv_conf_t *cf);
static void *hlv_http_gzip_create_conf(hlv_conf_t *cf);
static char *hlv_http_gzip_merge_conf(hlv_conf_t *cf, void *parent,
    void *child);
static char *hlv_http_gzip_window(hlv_conf_t *cf, void *post, void *data);
static char *hlv_http_gzip_hash(hlv_conf_t *cf, void *post, void *data);


// Level 0, which zlib takes as "store without compressing", is refused.
static hlv_conf_num_bounds_t  hlv_http_gzip_comp_level_bounds = {
    hlv_conf_check_num_bounds, 1, 9
};

// Both handlers run on the parsed size and overwrite it in place with an exponent.
static hlv_conf_post_t  hlv_http_gzip_window_p = { hlv_http_gzip_window };
static hlv_conf_post_t  hlv_http_gzip_hash_p = { hlv_http_gzip_hash };


// The field name goes through offsetof, so the setter given must match that field's type; nothing
// here checks it.
#define HLV_HTTP_GZIP_LOC_SLOT(n, t, s, f)                                    \
    { .name = hlv_string(n),                                                  \
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|(t),     \
      .set = s,                                                               \
      .conf = HLV_HTTP_LOC_CONF_OFFSET,                                       \
      .offset = offsetof(hlv_http_gzip_conf_t, f) }

#define HLV_HTTP_GZIP_LOC_SLOT_P(n, t, s, f, p)                               \
    { .name = hlv_string(n),                                                  \
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|(t),     \
      .set = s,                                                               \
      .conf = HLV_HTTP_LOC_CONF_OFFSET,                                       \
      .offset = offsetof(hlv_http_gzip_conf_t, f),                            \
      .post = p }


static hlv_command_t  hlv_http_gzip_filter_commands[] = {

    HLV_HTTP_GZIP_LOC_SLOT("gzip", HLV_HTTP_LIF_CONF|HLV_CONF_FLAG,
                           hlv_conf_set_flag_slot, enable),

    HLV_HTTP_GZIP_LOC_SLOT("gzip_buffers", HLV_CONF_TAKE2,
                           hlv_conf_set_bufs_slot, bufs),

    HLV_HTTP_GZIP_LOC_SLOT_P("gzip_types", HLV_CONF_1MORE,
                             hlv_http_types_slot, types_keys,
                             &hlv_http_html_default_types[0]),

    HLV_HTTP_GZIP_LOC_SLOT_P("gzip_comp_level", HLV_CONF_TAKE1,
                             hlv_conf_set_num_slot, level,
                             &hlv_http_gzip_comp_level_bounds),

    HLV_HTTP_GZIP_LOC_SLOT_P("gzip_window", HLV_CONF_TAKE1,
                             hlv_conf_set_size_slot, wbits,
                             &hlv_http_gzip_window_p),

    HLV_HTTP_GZIP_LOC_SLOT_P("gzip_hash", HLV_CONF_TAKE1,
                             hlv_conf_set_size_slot, memlevel,
                             &hlv_http_gzip_hash_p),

    HLV_HTTP_GZIP_LOC_SLOT("postpone_gzipping", HLV_CONF_TAKE1,
                           hlv_conf_set_size_slot, postpone_gzipping),

    HLV_HTTP_GZIP_LOC_SLOT("gzip_no_buffer", HLV_CONF_FLAG,
                           hlv_conf_set_flag_slot, no_buffer),

    HLV_HTTP_GZIP_LOC_SLOT("gzip_min_length", HLV_CONF_TAKE1,
                           hlv_conf_set_size_slot, min_length),

      hlv_null_command
};


static hlv_http_module_t  hlv_http_gzip_filter_module_ctx = {
    .preconfiguration = hlv_http_gzip_add_variables,
    .postconfiguration = hlv_http_gzip_filter_init,
    .create_loc_conf = hlv_http_gzip_create_conf,
    .merge_loc_conf = hlv_http_gzip_merge_conf,
};


hlv_module_t  hlv_http_gzip_filter_module = {
    .ctx = &hlv_http_gzip_filter_module_ctx,
    .commands = hlv_http_gzip_filter_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_variable_t  hlv_http_gzip_vars[] = {

    { hlv_string("gzip_ratio"), NULL, hlv_http_gzip_ratio_variable, 0,
      HLV_HTTP_VAR_NOHASH, 0 },

      hlv_http_null_variable
};


/* set once the library has asked for more than plain zlib's sizes */
static hlv_uint_t  hlv_http_gzip_assume_zlib_ng;


// Filled in by init with the former tops of the chains. They are static, so the gunzip module's
// variables of the same names are separate.
static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;
static hlv_http_output_body_filter_pt    hlv_http_next_body_filter;


// Decides whether the body is compressed and makes the headers fit. Responses passed over get no
// context, and the body filter then leaves them as they are.
static hlv_int_t
hlv_http_gzip_header_filter(hlv_http_request_t *r)
{
    hlv_table_elt_t       *h;
    hlv_http_gzip_ctx_t   *ctx;
    hlv_http_gzip_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<hlv_http_gzip_conf_t>(
               r, hlv_http_gzip_filter_module);

    // This has to come before the status test, which would let a 304 through without its Vary mark
    // and weak ETag.
    if (r->not_modified && conf->enable) {
        hlv_http_gzip_not_modified(r, conf);
        return hlv_http_next_header_filter(r);
    }

    // An unknown length (-1) is not held against min_length. With the default of 20, a body of 19
    // bytes stays plain and one of 20 can be compressed. An encoding header with an empty value
    // counts as none.
    if (!conf->enable
        || (r->headers_out.status != HLV_HTTP_OK
            && r->headers_out.status != HLV_HTTP_FORBIDDEN
            && r->headers_out.status != HLV_HTTP_NOT_FOUND)
        || (r->headers_out.content_encoding
            && r->headers_out.content_encoding->value.len)
        || (r->headers_out.content_length_n != -1
            && r->headers_out.content_length_n < conf->min_length)
        || hlv_http_test_content_type(r, &conf->types) == NULL
        || r->header_only)
    {
        return hlv_http_next_header_filter(r);
    }

    // Set even if this client then gets the plain body, since a cache must keep the two forms
    // apart.
    r->gzip_vary = 1;

    if (r->gzip_tested ? !r->gzip_ok : hlv_http_gzip_ok(r) != HLV_OK) {
        return hlv_http_next_header_filter(r);
    }

    ctx = hlv_pcalloc_type<hlv_http_gzip_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_http_set_ctx(r, ctx, hlv_http_gzip_filter_module);

    ctx->request = r;
    ctx->buffering = (conf->postpone_gzipping != 0);

    // Has to run before the content length is cleared below, because it sizes the window from that
    // length.
    hlv_http_gzip_filter_memory(r, ctx);

    h = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.headers);
    if (h == NULL) {
        return HLV_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    hlv_str_set(&h->key, "Content-Encoding");
    hlv_str_set(&h->value, "gzip");
    r->headers_out.content_encoding = h;

    // deflate reads through a pointer, so file data must be loaded into memory before it gets
    // here.
    r->main_filter_need_in_memory = 1;

    // The compressed size is not known until the stream ends, and ranges or a strong ETag would
    // refer to the plain bytes.
    hlv_http_clear_content_length(r);
    hlv_http_clear_accept_ranges(r);
    hlv_http_weak_etag(r);

    return hlv_http_next_header_filter(r);
}


/*
 * A 304 made of a 200 carries what the 200 would: Vary, and the weak ETag
 * of a compressed answer (RFC 9110, 15.4.5). Its type line is gone, the
 * type is not.
 */
static void
hlv_http_gzip_not_modified(hlv_http_request_t *r, hlv_http_gzip_conf_t *conf)
{
    void       *listed;
    hlv_str_t   type;

    if (r->headers_out.content_type_len == 0) {
        return;
    }

    // The type test reads content_type, so its length is put back for the lookup and the saved
    // value restored after it. Leaving it changed could bring the type line back into the 304.
    type = r->headers_out.content_type;
    r->headers_out.content_type.len = r->headers_out.content_type_len;

    listed = hlv_http_test_content_type(r, &conf->types);

    r->headers_out.content_type = type;

    if (listed == NULL) {
        return;
    }

    r->gzip_vary = 1;

    // A client that does not take gzip would have got the plain 200, so its ETag stays as it is.
    if (r->gzip_tested ? r->gzip_ok : hlv_http_gzip_ok(r) == HLV_OK) {
        hlv_http_weak_etag(r);
    }
}


/* a short body of known length needs no big window nor hash */
static void
hlv_http_gzip_filter_memory(hlv_http_request_t *r, hlv_http_gzip_ctx_t *ctx)
{
    int                    wbits, memlevel;
    hlv_http_gzip_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<hlv_http_gzip_conf_t>(
               r, hlv_http_gzip_filter_module);

    wbits = (int) conf->wbits;
    memlevel = (int) conf->memlevel;

    // For a length of 5000 and the defaults 15 and 8: 5000 is below 16122 and 7930 but not below
    // 3834, so the loop stops at wbits 13 and memlevel 6. At wbits 9 the bound is 256 - 262, below
    // any positive length, so the window does not shrink further.
    if (r->headers_out.content_length_n > 0) {

        /* the 262 is zlib's MIN_LOOKAHEAD */

        while (r->headers_out.content_length_n < ((1 << (wbits - 1)) - 262)) {
            wbits--;
            memlevel--;
        }

        // A small gzip_hash can start at 1 and be lowered by each step, while zlib accepts no
        // memLevel under 1.
        if (memlevel < 1) {
            memlevel = 1;
        }
    }

    ctx->wbits = wbits;
    ctx->memlevel = memlevel;

    /*
     * plain zlib's deflate takes (1 << (windowBits + 2)) for the window
     * and (1 << (memLevel + 9)) for its hash and pending buffers, and
     * 8192 (rounded up from about 5.8K) for its state; 16 for alignment.
     * zlib-ng takes (1 << (memLevel + 8)) for pending, a fixed 128K hash,
     * and a window of at least 13 bits at level 1.
     */

    if (!hlv_http_gzip_assume_zlib_ng) {
        // With wbits 15 and memlevel 8 this is 8208 + 131072 + 131072 = 270352 bytes; with 13 and
        // 6 it is 73744.
        ctx->allocated = 8192 + 16 + (1 << (wbits + 2))
                         + (1 << (memlevel + 9));

    } else {
        if (conf->level == 1) {
            // Just the arena size uses the raised value; ctx->wbits keeps the number that
            // deflateInit2 is given.
            wbits = hlv_max(wbits, 13);
        }

        // With wbits 15 and memlevel 8 this comes to 335888 bytes.
        ctx->allocated = 8192 + 16 + (1 << (wbits + 2))
                         + 131072 + (1 << (memlevel + 8));
        ctx->zlib_ng = 1;
    }
}


// Collects, starts and runs the compression as the context demands. HLV_OK during collecting means
// that nothing has been passed on yet.
static hlv_int_t
hlv_http_gzip_body_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    int                    rc;
    hlv_http_gzip_ctx_t   *ctx;
    hlv_http_gzip_conf_t  *conf;

    ctx = hlv_http_get_ctx<hlv_http_gzip_ctx_t>(r, hlv_http_gzip_filter_module);

    if (ctx == NULL || ctx->done || r->header_only) {
        return hlv_http_next_body_filter(r, in);
    }

    if (ctx->buffering) {

        /*
         * With postpone_gzipping, the input is copied until that much has
         * come, so that a short response is compressed in one go
         */

        rc = hlv_http_gzip_filter_buffer(ctx, in);

        if (rc == HLV_ERROR) {
            goto failed;
        }

        if (rc == HLV_OK) {
            return HLV_OK;
        }

        /* rc == HLV_DECLINED: the input now sits in ctx->in */

        in = NULL;
    }

    // Reached on the first call that has no more collecting to do, so a response still being
    // collected has no arena yet.
    if (ctx->preallocated == NULL) {
        if (hlv_http_gzip_filter_deflate_start(r, ctx) != HLV_OK) {
            goto failed;
        }
    }

    // Input that came through the collecting step is not seen here, as in is NULL by then; that
    // step has already set the bit.
    if (in) {
        r->connection->buffered |= HLV_HTTP_GZIP_BUFFERED;
    }

    conf = hlv_http_get_module_loc_conf<hlv_http_gzip_conf_t>(
               r, hlv_http_gzip_filter_module);

    // The sent callback releases the copied input that is no longer being read.
    rc = hlv_http_zlib_filter_run(r, ctx, in, conf->bufs,
             hlv_http_zlib_steps_t<hlv_http_gzip_ctx_t>{
                 .add_data = hlv_http_gzip_filter_add_data,
                 .code = hlv_http_gzip_filter_deflate,
                 .sent = hlv_http_gzip_filter_free_copy_buf,
                 .next = hlv_http_next_body_filter,
                 .module = &hlv_http_gzip_filter_module });

    if (rc != HLV_ERROR) {
        return rc;
    }


failed:

    // Later calls then skip this filter and do not run deflate on a stream that has been torn
    // down.
    ctx->done = 1;

    if (ctx->preallocated) {
        // deflateEnd still reads zlib's state, which normally lies in the arena, so it must come
        // before the arena is freed. Its result does not matter on this path.
        deflateEnd(&ctx->zstream);

        hlv_pfree(r->pool, ctx->preallocated);
    }

    hlv_http_gzip_filter_free_copy_buf(r, ctx);

    return HLV_ERROR;
}


/* HLV_OK while still collecting, HLV_DECLINED when done collecting */
static hlv_int_t
hlv_http_gzip_filter_buffer(hlv_http_gzip_ctx_t *ctx, hlv_chain_t *in)
{
    size_t                 size, buffered;
    hlv_buf_t             *b, *buf;
    hlv_chain_t           *cl, **ll;
    hlv_http_request_t    *r;
    hlv_http_gzip_conf_t  *conf;

    r = ctx->request;

    r->connection->buffered |= HLV_HTTP_GZIP_BUFFERED;

    // Counted afresh on each call by walking what is already queued, which also finds the link
    // where new input is to be added.
    buffered = 0;
    ll = &ctx->in;

    for (cl = ctx->in; cl; cl = cl->next) {
        buffered += cl->buf->last - cl->buf->pos;
        ll = &cl->next;
    }

    conf = hlv_http_get_module_loc_conf<hlv_http_gzip_conf_t>(
               r, hlv_http_gzip_filter_module);

    while (in) {
        cl = hlv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return HLV_ERROR;
        }

        b = in->buf;

        size = b->last - b->pos;
        buffered += size;

        // With a threshold of 1000, buffers of 400 and 400 are copied; one of 300 makes 1100 and
        // ends the collecting. Exactly 1000 would go on. A flush or the last buffer ends it at any
        // size.
        if (b->flush || b->last_buf || buffered > conf->postpone_gzipping) {
            ctx->buffering = 0;
        }

        // The buffer that ends the collecting and those after it are linked as they are, since
        // they go to deflate in this same call.
        if (ctx->buffering && size) {

            buf = hlv_create_temp_buf(r->pool, size);
            if (buf == NULL) {
                return HLV_ERROR;
            }

            buf->last = hlv_cpymem(buf->pos, b->pos, size);
            // Marks the source as consumed, so that its owner can fill it again while the copy
            // waits here.
            b->pos = b->last;

            buf->last_buf = b->last_buf;
            // The tag is how add_data later knows a copy of ours, to be freed, from a buffer owned
            // by someone else.
            buf->tag = (hlv_buf_tag_t) &hlv_http_gzip_filter_module;

            cl->buf = buf;

        } else {
            cl->buf = b;
        }

        *ll = cl;
        ll = &cl->next;
        in = in->next;
    }

    *ll = NULL;

    return ctx->buffering ? HLV_OK : HLV_DECLINED;
}


// Allocates the arena and opens the stream. If this fails after the allocation, the body filter's
// failure path gives the arena back.
static hlv_int_t
hlv_http_gzip_filter_deflate_start(hlv_http_request_t *r,
    hlv_http_gzip_ctx_t *ctx)
{
    int                    rc;
    hlv_http_gzip_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<hlv_http_gzip_conf_t>(
               r, hlv_http_gzip_filter_module);

    ctx->preallocated = hlv_palloc(r->pool, ctx->allocated);
    if (ctx->preallocated == NULL) {
        return HLV_ERROR;
    }

    // Must be set before deflateInit2, which calls the allocator at once.
    ctx->free_mem = static_cast<char *>(ctx->preallocated);

    ctx->zstream.zalloc = hlv_http_gzip_filter_alloc;
    ctx->zstream.zfree = hlv_http_zlib_filter_free;
    ctx->zstream.opaque = ctx;

    // Adding 16 to the window bits selects the gzip wrapper: 15 becomes 31.
    rc = deflateInit2(&ctx->zstream, (int) conf->level, Z_DEFLATED,
                      ctx->wbits + 16, ctx->memlevel, Z_DEFAULT_STRATEGY);

    if (rc != Z_OK) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "deflateInit2() failed: %d", rc);
        return HLV_ERROR;
    }

    ctx->last_out = &ctx->out;
    ctx->flush = Z_NO_FLUSH;

    return HLV_OK;
}


/* HLV_OK: input to give; HLV_AGAIN: look again; HLV_DECLINED: none */
static hlv_int_t
hlv_http_gzip_filter_add_data(hlv_http_request_t *r, hlv_http_gzip_ctx_t *ctx)
{
    hlv_int_t     rc;
    hlv_chain_t  *cl;

    // HLV_AGAIN asks for the next buffer from ctx->in; with other codes the stream has no need of
    // one or there is none to take.
    rc = hlv_http_zlib_filter_need_input(ctx);

    if (rc != HLV_AGAIN) {
        return rc;
    }

    if (ctx->copy_buf) {

        /* the copy is released once the output that used it is sent */

        ctx->copy_buf->next = ctx->copied;
        ctx->copied = ctx->copy_buf;
        ctx->copy_buf = NULL;
    }

    cl = ctx->in;
    ctx->in_buf = cl->buf;
    ctx->in = cl->next;

    // The link of a copy is kept so that its memory can be found and freed later. Other links are
    // given back at once, after next has been read from them, but their buffers are left to their
    // owner.
    if (ctx->in_buf->tag == (hlv_buf_tag_t) &hlv_http_gzip_filter_module) {
        ctx->copy_buf = cl;

    } else {
        hlv_free_chain(r->pool, cl);
    }

    return hlv_http_zlib_filter_set_input(ctx, false);
}


/* HLV_AGAIN: go on deflating; HLV_OK: pass the output on; HLV_ERROR */
static hlv_int_t
hlv_http_gzip_filter_deflate(hlv_http_request_t *r, hlv_http_gzip_ctx_t *ctx)
{
    int                    rc;
    hlv_http_gzip_conf_t  *conf;

    rc = deflate(&ctx->zstream, ctx->flush);

    // Z_BUF_ERROR means that deflate had nothing to do or no room, and the stream can go on.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "deflate() failed: %d, %d", ctx->flush, rc);
        return HLV_ERROR;
    }

    // A full buffer normally calls for another one. If the stream ended exactly at the buffer's
    // edge, nothing is left to write, and the end must be handled below.
    switch (hlv_http_zlib_filter_called(r, ctx, ctx->zstream.avail_out == 0
                                                && rc != Z_STREAM_END))
    {
    case HLV_AGAIN:
        return HLV_AGAIN;

    // The output goes on to the next filter, and the connection no longer counts data as held in
    // this one.
    case HLV_OK:
        r->connection->buffered &= ~HLV_HTTP_GZIP_BUFFERED;
        return HLV_OK;

    case HLV_ERROR:
        return HLV_ERROR;
    }

    // The trailer has been written, so the stream can be closed and the last buffer queued.
    if (rc == Z_STREAM_END) {

        if (hlv_http_gzip_filter_deflate_end(r, ctx) != HLV_OK) {
            return HLV_ERROR;
        }

        return HLV_OK;
    }

    conf = hlv_http_get_module_loc_conf<hlv_http_gzip_conf_t>(
               r, hlv_http_gzip_filter_module);

    // Without no_buffer, the output waits here until the buffer is full, a flush comes or the
    // stream ends.
    if (conf->no_buffer && ctx->in == NULL) {

        if (ctx->out_buf->last == ctx->out_buf->pos) {
            /* deflate kept it all: an empty buffer is no output */
            return HLV_OK;
        }


        if (hlv_http_zlib_filter_append(r, ctx, ctx->out_buf) != HLV_OK) {
            return HLV_ERROR;
        }

        /*
         * deflate must not go on writing into a buffer passed on: once
         * sent, it is reset to its start for reuse
         */

        ctx->zstream.avail_out = 0;

        return HLV_OK;
    }

    return HLV_AGAIN;
}


// Closes the stream, frees the arena and queues the last buffer. After this the body filter treats
// the response as finished.
static hlv_int_t
hlv_http_gzip_filter_deflate_end(hlv_http_request_t *r,
    hlv_http_gzip_ctx_t *ctx)
{
    int           rc;
    hlv_buf_t    *b;

    ctx->zin = ctx->zstream.total_in;
    ctx->zout = ctx->zstream.total_out;

    rc = deflateEnd(&ctx->zstream);

    if (rc != Z_OK) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "deflateEnd() failed: %d", rc);
        return HLV_ERROR;
    }

    // Comes after deflateEnd, which still needs the state kept in this memory.
    hlv_pfree(r->pool, ctx->preallocated);


    b = ctx->out_buf;

    // An empty buffer goes out just for its last_buf mark, so it must not claim to hold data in
    // memory.
    if (hlv_buf_size(b) == 0) {
        b->temporary = 0;
    }

    b->last_buf = 1;

    if (hlv_http_zlib_filter_append(r, ctx, b) != HLV_OK) {
        return HLV_ERROR;
    }

    ctx->zstream.avail_in = 0;
    ctx->zstream.avail_out = 0;

    ctx->done = 1;

    r->connection->buffered &= ~HLV_HTTP_GZIP_BUFFERED;

    return HLV_OK;
}


// Hands out the arena from front to back for zlib's requests and turns to the request pool when
// the rest is too small. A miss costs memory but does not fail the response.
static void *
hlv_http_gzip_filter_alloc(void *opaque, u_int items, u_int size)
{
    auto  *ctx = static_cast<hlv_http_gzip_ctx_t *>(opaque);

    void        *p;
    hlv_uint_t   alloc;

    alloc = items * size;

    // A single item of 5936 bytes is not a multiple of 512 and counts as 8192, while one of 4096
    // is left as it is. Tables and windows come in powers of two and so pass unchanged.
    if (items == 1 && alloc % 512 != 0 && alloc < 8192) {

        /* deflate's state: the arena keeps 8192 for it */

        alloc = 8192;
    }

    if (alloc <= ctx->allocated) {
        p = ctx->free_mem;
        ctx->free_mem += alloc;
        ctx->allocated -= alloc;

        return p;
    }

    // An arena of the larger size should have been enough, so a miss is logged. With the plain
    // size, the miss just switches the sizing for later responses; this one carries on with pool
    // memory.
    if (ctx->zlib_ng) {
        hlv_log_error(HLV_LOG_ALERT, ctx->request->connection->log, 0,
                      "gzip filter failed to use preallocated memory: "
                      "%ud of %ui", items * size, ctx->allocated);

    } else {
        hlv_http_gzip_assume_zlib_ng = 1;
    }

    // Asks for the true size, since the rounding above concerns the arena alone.
    p = hlv_palloc(ctx->request->pool, items * size);

    return p;
}


// Runs after output has been sent and on failure. The copy still in copy_buf is not on this list,
// so deflate can go on reading it.
static void
hlv_http_gzip_filter_free_copy_buf(hlv_http_request_t *r,
    hlv_http_gzip_ctx_t *ctx)
{
    hlv_chain_t  *cl;

    for (cl = ctx->copied; cl; cl = cl->next) {
        hlv_pfree(r->pool, cl->buf->start);
    }

    // Emptied so that the next call does not free the same memory again.
    ctx->copied = NULL;
}


static hlv_int_t
hlv_http_gzip_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_gzip_vars);
}


// Gives plain bytes divided by compressed bytes, with two decimals. Until the stream has ended it
// reports not found.
static hlv_int_t
hlv_http_gzip_ratio_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_uint_t            zint, zfrac;
    hlv_http_gzip_ctx_t  *ctx;

    (void) data;

    ctx = hlv_http_get_ctx<hlv_http_gzip_ctx_t>(r, hlv_http_gzip_filter_module);

    if (ctx == NULL || ctx->zout == 0) {
        v->not_found = 1;
        return HLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // The 3 extra bytes hold the point and the two decimals.
    v->data = static_cast<u_char *>(
                  hlv_pnalloc(r->pool, HLV_INT32_LEN + 3));
    if (v->data == NULL) {
        return HLV_ERROR;
    }

    // For 10000 bytes in and 3000 out, zint is 3 and zfrac is 333 % 100 = 33; the third decimal is
    // 3, so nothing is rounded and the text is 3.33.
    zint = (hlv_uint_t) (ctx->zin / ctx->zout);
    zfrac = (hlv_uint_t) ((ctx->zin * 100 / ctx->zout) % 100);

    if ((ctx->zin * 1000 / ctx->zout) % 10 > 4) {

        /* rounding up */

        zfrac++;

        // For 2999 in and 1000 out, 2.999 rounds zfrac from 99 to 100, which is carried to give
        // 3.00.
        if (zfrac > 99) {
            zint++;
            zfrac = 0;
        }
    }

    // The text has no terminating zero; its length comes from where hlv_sprintf stopped.
    v->len = hlv_sprintf(v->data, "%ui.%02ui", zint, zfrac) - v->data;

    return HLV_OK;
}


// Each old top is saved before it is replaced, so the chain below stays reachable.
static hlv_int_t
hlv_http_gzip_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_gzip_header_filter;

    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_gzip_body_filter;

    return HLV_OK;
}


static void *
hlv_http_gzip_create_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_gzip_conf_t>(cf->pool);
}


// Fills what this level left unset from its parent, or else from the defaults. The window and hash
// defaults are already exponents, like the values that the post handlers have converted.
static char *
hlv_http_gzip_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_gzip_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_gzip_conf_t *>(child);

    hlv_conf_merge_value(conf->enable, prev->enable, 0);
    hlv_conf_merge_value(conf->no_buffer, prev->no_buffer, 0);

    hlv_conf_merge_bufs_value(conf->bufs, prev->bufs,
                              (128 * 1024) / hlv_pagesize, hlv_pagesize);

    hlv_conf_merge_size_value(conf->postpone_gzipping, prev->postpone_gzipping,
                              0);
    hlv_conf_merge_value(conf->level, prev->level, 1);
    hlv_conf_merge_size_value(conf->wbits, prev->wbits, MAX_WBITS);
    hlv_conf_merge_size_value(conf->memlevel, prev->memlevel,
                              MAX_MEM_LEVEL - 1);
    hlv_conf_merge_value(conf->min_length, prev->min_length, 20);

    // Also builds the hash that the header filter looks types up in; a failure here rejects the
    // configuration.
    if (hlv_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             hlv_http_html_default_types)
        != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


/* a size that is a power of two from 512 up, as log2 less shift */
static bool
hlv_http_gzip_log2(size_t *np, size_t max, size_t bits)
{
    size_t  wbits, wsize;

    // Halves the size and lowers the exponent together. For max 32K and bits 15, 4096 is met after
    // three halvings and gives 12; for max 128K and bits 9 it gives 4. A size such as 3000 meets
    // no step, and *np stays as it was.
    wbits = bits;

    for (wsize = max; wsize >= 512; wsize >>= 1) {

        if (wsize == *np) {
            *np = wbits;
            return true;
        }

        wbits--;
    }

    return false;
}


static char *
hlv_http_gzip_window(hlv_conf_t *cf, void *post, void *data)
{
    (void) cf;
    (void) post;

    // 32K down to 512 become 15 down to 9, the window bits given to deflateInit2.
    if (hlv_http_gzip_log2(static_cast<size_t *>(data), 32 * 1024, 15)) {
        return HLV_CONF_OK;
    }

    return (char *) "must be 512, 1k, 2k, 4k, 8k, 16k, or 32k";
}


static char *
hlv_http_gzip_hash(hlv_conf_t *cf, void *post, void *data)
{
    (void) cf;
    (void) post;

    // 128K down to 512 become 9 down to 1, zlib's whole memLevel range.
    if (hlv_http_gzip_log2(static_cast<size_t *>(data), 128 * 1024, 9)) {
        return HLV_CONF_OK;
    }

    return (char *) "must be 512, 1k, 2k, 4k, 8k, 16k, 32k, 64k, or 128k";
}
