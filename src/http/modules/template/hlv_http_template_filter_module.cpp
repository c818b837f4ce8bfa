/*
 * The shape of a filter module, to copy when writing one: a header filter
 * and a body filter put at the top of their chains in postconfiguration,
 * each passing on to the filter that was there before it, with a context
 * per request that carries the header filter's decision to the body.
 *
 *     location / { template_header X-Template "$uri"; template_footer "!"; }
 *
 * adds the header to the responses of the location and the footer after
 * their bodies (which then have no length known in advance). Built apart
 * and loaded by the tests; a real filter gets its row in
 * cmake/modules.cmake, in the place that sets its position in the chains.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


typedef struct {
    hlv_str_t                  name = {};
    /* null: the location adds no header */
    hlv_http_complex_value_t  *value = HLV_CONF_UNSET_PTR;
    /* empty: none */
    hlv_str_t                  footer = {};
} hlv_http_template_filter_loc_conf_t;


static char *hlv_http_template_header(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static hlv_int_t hlv_http_template_filter_init(hlv_conf_t *cf);
static void *hlv_http_template_filter_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_template_filter_merge_loc_conf(hlv_conf_t *cf,
    void *parent, void *child);


static hlv_command_t  hlv_http_template_filter_commands[] = {

    { .name = hlv_string("template_header"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE2,
      .set = hlv_http_template_header,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("template_footer"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_template_filter_loc_conf_t, footer) },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_template_filter_module_ctx = {
    .postconfiguration = hlv_http_template_filter_init,
    .create_loc_conf = hlv_http_template_filter_create_loc_conf,
    .merge_loc_conf = hlv_http_template_filter_merge_loc_conf,
};


hlv_module_t  hlv_http_template_filter_module = {
    .ctx = &hlv_http_template_filter_module_ctx,
    .commands = hlv_http_template_filter_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;
static hlv_http_output_body_filter_pt    hlv_http_next_body_filter;


static hlv_int_t
hlv_http_template_header_filter(hlv_http_request_t *r)
{
    hlv_str_t                             value;
    hlv_table_elt_t                      *h;
    hlv_http_template_filter_loc_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<hlv_http_template_filter_loc_conf_t>(
               r, hlv_http_template_filter_module);

    /* a subrequest's output goes into its main request's body */
    if (r != r->main) {
        return hlv_http_next_header_filter(r);
    }

    if (conf->value) {
        if (hlv_http_complex_value(r, conf->value, &value) != HLV_OK) {
            return HLV_ERROR;
        }

        h = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.headers);
        if (h == NULL) {
            return HLV_ERROR;
        }

        h->hash = 1;
        h->next = NULL;
        h->key = conf->name;
        h->value = value;
    }

    if (conf->footer.len && !r->header_only) {
        hlv_http_clear_content_length(r);

        /* the body filter below adds the footer to this request */
        hlv_http_set_ctx(r, conf, hlv_http_template_filter_module);
    }

    return hlv_http_next_header_filter(r);
}


static hlv_int_t
hlv_http_template_body_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_buf_t                            *b;
    hlv_chain_t                          *cl, *footer;
    hlv_http_template_filter_loc_conf_t  *conf;

    conf = hlv_http_get_ctx<hlv_http_template_filter_loc_conf_t>(
               r, hlv_http_template_filter_module);

    if (conf == NULL) {
        return hlv_http_next_body_filter(r, in);
    }

    for (cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            break;
        }
    }

    if (cl == NULL) {
        return hlv_http_next_body_filter(r, in);
    }

    b = hlv_calloc_buf(r->pool);
    if (b == NULL) {
        return HLV_ERROR;
    }

    b->pos = conf->footer.data;
    b->last = b->pos + conf->footer.len;
    b->memory = 1;
    b->last_buf = 1;

    footer = hlv_alloc_chain_link(r->pool);
    if (footer == NULL) {
        return HLV_ERROR;
    }

    footer->buf = b;
    footer->next = NULL;

    /* the old last buffer may be empty: sync lets it pass as such */
    cl->buf->last_buf = 0;
    cl->buf->sync = 1;
    cl->next = footer;

    hlv_http_set_ctx(r, NULL, hlv_http_template_filter_module);

    return hlv_http_next_body_filter(r, in);
}


static char *
hlv_http_template_header(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *tlcf = static_cast<hlv_http_template_filter_loc_conf_t *>(conf);

    hlv_str_t                         *value;
    hlv_http_compile_complex_value_t   ccv;

    (void) cmd;

    if (tlcf->value != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    tlcf->name = value[1];

    ccv.cf = cf;
    ccv.value = &value[2];
    ccv.complex_value = hlv_palloc_type<hlv_http_complex_value_t>(cf->pool);
    if (ccv.complex_value == NULL) {
        return HLV_CONF_ERROR;
    }

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    tlcf->value = ccv.complex_value;

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_template_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_template_header_filter;

    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_template_body_filter;

    return HLV_OK;
}


static void *
hlv_http_template_filter_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_template_filter_loc_conf_t>(cf->pool);
}


static char *
hlv_http_template_filter_merge_loc_conf(hlv_conf_t *cf, void *parent,
    void *child)
{
    auto  *prev = static_cast<hlv_http_template_filter_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_template_filter_loc_conf_t *>(child);

    (void) cf;

    if (conf->value == HLV_CONF_UNSET_PTR) {
        conf->name = prev->name;
    }

    hlv_conf_merge_ptr_value(conf->value, prev->value, nullptr);
    hlv_conf_merge_str_value(conf->footer, prev->footer, "");

    return HLV_CONF_OK;
}


extern "C" {

hlv_module_t  *hlv_modules[] = { &hlv_http_template_filter_module, NULL };
char          *hlv_module_names[] = {
    (char *) "hlv_http_template_filter_module", NULL
};

}
