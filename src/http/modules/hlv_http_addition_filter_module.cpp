/*
 * Wraps the body of a main 200 response, if its type is listed, in the output of one or two
 * subrequests. The header filter decides once whether a response qualifies and marks it by setting
 * a module context; the body filter acts only while that context is set and clears it when its
 * part is done. Both are put at the head of the global filter chains during configuration and hand
 * over to the filter that was there before. The header filter has to drop the length, since the
 * added bytes are not yet counted when the header goes out.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * add_before_body, add_after_body: the answers of two subrequests around
 * the body of a main response; the postpone filter puts their output in
 * its place.
 */


typedef struct {
    // Zero length turns a side off; the filters test len and not the pointer.
    hlv_str_t     before_body = {};
    hlv_str_t     after_body = {};

    // The lookup hash that hlv_http_merge_types() fills from types_keys; requests use only the
    // hash.
    hlv_hash_t    types = {};
    hlv_array_t  *types_keys = nullptr;
} hlv_http_addition_conf_t;


typedef struct {
    // Zeroed on allocation and set on the first body call, so that a body arriving in several
    // calls starts the first subrequest once.
    hlv_uint_t    before_body_sent;
} hlv_http_addition_ctx_t;


static hlv_int_t hlv_http_addition_filter_init(hlv_conf_t *cf);
static void *hlv_http_addition_create_conf(hlv_conf_t *cf);
static char *hlv_http_addition_merge_conf(hlv_conf_t *cf, void *parent,
    void *child);


static hlv_command_t  hlv_http_addition_commands[] = {

    { .name = hlv_string("add_before_body"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_addition_conf_t, before_body) },

    { .name = hlv_string("add_after_body"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_addition_conf_t, after_body) },

    { .name = hlv_string("addition_types"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_1MORE,
      .set = hlv_http_types_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_addition_conf_t, types_keys),
      .post = &hlv_http_html_default_types[0] },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_addition_filter_module_ctx = {
    .postconfiguration = hlv_http_addition_filter_init,
    .create_loc_conf = hlv_http_addition_create_conf,
    .merge_loc_conf = hlv_http_addition_merge_conf,
};


hlv_module_t  hlv_http_addition_filter_module = {
    .ctx = &hlv_http_addition_filter_module_ctx,
    .commands = hlv_http_addition_commands,
    .type = HLV_HTTP_MODULE,
};


// Written once by hlv_http_addition_filter_init() and only read while requests run.
static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;
static hlv_http_output_body_filter_pt    hlv_http_next_body_filter;


static hlv_int_t
hlv_http_addition_header_filter(hlv_http_request_t *r)
{
    hlv_http_addition_ctx_t   *ctx;
    hlv_http_addition_conf_t  *conf;

    // Subrequests pass untouched; the added parts are subrequests themselves and would otherwise
    // be wrapped in turn.
    if (r->headers_out.status != HLV_HTTP_OK || r != r->main) {
        return hlv_http_next_header_filter(r);
    }

    conf = hlv_http_get_module_loc_conf<hlv_http_addition_conf_t>(
               r, hlv_http_addition_filter_module);

    if (conf->before_body.len == 0 && conf->after_body.len == 0) {
        return hlv_http_next_header_filter(r);
    }

    if (hlv_http_test_content_type(r, &conf->types) == NULL) {
        return hlv_http_next_header_filter(r);
    }

    ctx = hlv_pcalloc_type<hlv_http_addition_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_http_set_ctx(r, ctx, hlv_http_addition_filter_module);

    // The length and byte ranges describe the original body alone, and a strong etag would promise
    // identical bytes.
    hlv_http_clear_content_length(r);
    hlv_http_clear_accept_ranges(r);
    hlv_http_weak_etag(r);

    r->preserve_body = 1;

    return hlv_http_next_header_filter(r);
}


static hlv_int_t
hlv_http_addition_body_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_int_t                  rc;
    hlv_uint_t                 last;
    hlv_chain_t               *cl;
    hlv_http_request_t        *sr;
    hlv_http_addition_ctx_t   *ctx;
    hlv_http_addition_conf_t  *conf;

    if (in == NULL || r->header_only) {
        return hlv_http_next_body_filter(r, in);
    }

    ctx = hlv_http_get_ctx<hlv_http_addition_ctx_t>(
              r, hlv_http_addition_filter_module);

    if (ctx == NULL) {
        return hlv_http_next_body_filter(r, in);
    }

    conf = hlv_http_get_module_loc_conf<hlv_http_addition_conf_t>(
               r, hlv_http_addition_filter_module);

    // Started before in is passed on, so that its output is ordered ahead of the main body.
    if (!ctx->before_body_sent) {
        ctx->before_body_sent = 1;

        if (conf->before_body.len) {
            if (hlv_http_subrequest(r, &conf->before_body, NULL, &sr, NULL, 0)
                != HLV_OK)
            {
                return HLV_ERROR;
            }
        }
    }

    // Nothing is left to add at the end, so later calls find no context and go straight through.
    if (conf->after_body.len == 0) {
        hlv_http_set_ctx(r, NULL, hlv_http_addition_filter_module);
        return hlv_http_next_body_filter(r, in);
    }

    last = 0;

    // The end mark would finish the response before after_body is sent. It is turned into a sync
    // mark that closes only this chain, and last remembers that the end was seen.
    for (cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            cl->buf->last_buf = 0;
            cl->buf->last_in_chain = 1;
            cl->buf->sync = 1;
            last = 1;
        }
    }

    rc = hlv_http_next_body_filter(r, in);

    // Only HLV_ERROR stops the work at the end of the body; another result goes on, as the end
    // mark is already used up.
    if (rc == HLV_ERROR || !last) {
        return rc;
    }

    if (hlv_http_subrequest(r, &conf->after_body, NULL, &sr, NULL, 0)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // Cleared first: a closing buffer that comes through this filter again is then passed on and
    // does not start after_body anew.
    hlv_http_set_ctx(r, NULL, hlv_http_addition_filter_module);

    return hlv_http_send_special(r, HLV_HTTP_LAST);
}


static hlv_int_t
hlv_http_addition_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    // The old head is saved before it is replaced; in the other order the filter would call itself
    // without end.
    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_addition_header_filter;

    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_addition_body_filter;

    return HLV_OK;
}


static void *
hlv_http_addition_create_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_addition_conf_t>(cf->pool);
}


static char *
hlv_http_addition_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_addition_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_addition_conf_t *>(child);

    hlv_conf_merge_str_value(conf->before_body, prev->before_body, "");
    hlv_conf_merge_str_value(conf->after_body, prev->after_body, "");

    if (hlv_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             hlv_http_html_default_types)
        != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}
