/*
 * Puts a copying stage on top of the response body filters that were registered before it. The
 * first call for a request builds an hlv_output_chain_ctx_t from the request's needs and the
 * location's settings; later calls reuse it, so input that hlv_output_chain() could not finish
 * waits in ctx->in. The copier hands its output on through hlv_http_copy_next_filter(), and a bit
 * in r->buffered records whether data is still held here.
 */
#include <hlv_http.h>
#include <hlv_http_v2.h>

/*
 * Brings file and foreign buffers into the form the rest of the body
 * chain asks for (in memory, in temporary memory) through the output
 * chain copier, with the location's output_buffers.
 */

typedef struct {
    hlv_bufs_t  bufs;
} hlv_http_copy_filter_conf_t;


static void *hlv_http_copy_filter_create_conf(hlv_conf_t *cf);
static char *hlv_http_copy_filter_merge_conf(hlv_conf_t *cf,
    void *parent, void *child);
static hlv_int_t hlv_http_copy_filter_init(hlv_conf_t *cf);


static hlv_command_t  hlv_http_copy_filter_commands[] = {

    { .name = hlv_string("output_buffers"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE2,
      .set = hlv_conf_set_bufs_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_copy_filter_conf_t, bufs) },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_copy_filter_module_ctx = {
    .postconfiguration = hlv_http_copy_filter_init,
    .create_loc_conf = hlv_http_copy_filter_create_conf,
    .merge_loc_conf = hlv_http_copy_filter_merge_conf,
};


hlv_module_t  hlv_http_copy_filter_module = {
    .ctx = &hlv_http_copy_filter_module_ctx,
    .commands = hlv_http_copy_filter_commands,
    .type = HLV_HTTP_MODULE,
};


// The filter that was on top when hlv_http_copy_filter_init() ran; it receives what the copier has
// finished.
static hlv_http_output_body_filter_pt    hlv_http_next_body_filter;


// Adapts the copier's void pointer callback to a body filter: data is the request stored in
// ctx->filter_ctx.
static hlv_int_t
hlv_http_copy_next_filter(void *data, hlv_chain_t *in)
{
    return hlv_http_next_body_filter((hlv_http_request_t *) data, in);
}


/* a stream reads no more of a file than its flow-control windows let it
 * send: one whose window stays closed would hold its buffers full */
static off_t
hlv_http_copy_read_ahead(void *data)
{
    return hlv_http_v2_read_ahead((hlv_http_request_t *) data);
}


static hlv_int_t
hlv_http_copy_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_int_t                     rc;
    hlv_connection_t             *c;
    hlv_output_chain_ctx_t       *ctx;
    hlv_http_core_loc_conf_t     *clcf;
    hlv_http_copy_filter_conf_t  *conf;

    c = r->connection;

    ctx = hlv_http_get_ctx<hlv_output_chain_ctx_t>(r,
                                                   hlv_http_copy_filter_module);

    // The need_in_memory and need_in_temp wishes are read just once, here, so a filter must state
    // them on the request before its first body chain arrives.
    if (ctx == NULL) {
        ctx = hlv_pcalloc_type<hlv_output_chain_ctx_t>(r->pool);
        if (ctx == NULL) {
            return HLV_ERROR;
        }

        hlv_http_set_ctx(r, ctx, hlv_http_copy_filter_module);

        conf = hlv_http_get_module_loc_conf<hlv_http_copy_filter_conf_t>(
                   r, hlv_http_copy_filter_module);
        clcf = hlv_http_core_loc_conf(r);

        ctx->sendfile = c->sendfile;
        ctx->need_in_memory = r->main_filter_need_in_memory
                              || r->filter_need_in_memory;
        ctx->need_in_temp = r->filter_need_temporary;

        ctx->alignment = clcf->directio_alignment;

        ctx->pool = r->pool;
        ctx->bufs = conf->bufs;
        // The module's address is unique in the process, so it serves to tell buffers made here
        // from those of other modules.
        ctx->tag = (hlv_buf_tag_t) &hlv_http_copy_filter_module;

        ctx->output_filter = hlv_http_copy_next_filter;
        ctx->filter_ctx = r;

        if (r->stream) {
            ctx->read_ahead = hlv_http_copy_read_ahead;
        }

        // Looks at the first buffer of the first chain only; an empty one leaves request_output as
        // it was.
        if (in && in->buf && hlv_buf_size(in->buf)) {
            r->request_output = 1;
        }
    }

    rc = hlv_output_chain(ctx, in);

    // The bit must follow ctx->in after every run: left set on a drained chain, the request would
    // look as if it still had output waiting here.
    if (ctx->in == NULL) {
        r->buffered &= ~HLV_HTTP_COPY_BUFFERED;

    } else {
        r->buffered |= HLV_HTTP_COPY_BUFFERED;
    }

    return rc;
}


static void *
hlv_http_copy_filter_create_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_copy_filter_conf_t>(cf->pool);
}


static char *
hlv_http_copy_filter_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_copy_filter_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_copy_filter_conf_t *>(child);

    (void) cf;

    hlv_conf_merge_bufs_value(conf->bufs, prev->bufs, 2, 32768);

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_copy_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    // The old top is saved before it is replaced; in the other order the filter would call itself.
    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_copy_filter;

    return HLV_OK;
}
