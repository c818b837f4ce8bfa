/*
 * The shape of a content handler module, to copy when writing one: a
 * location configuration that names its unset values in its declaration,
 * a directive with name=value parameters, a merge through the typed merge
 * helpers, and a content phase handler added by the helper.
 *
 *     location /t/ { template_text "uri $uri" status=201; }
 *
 * Built apart and loaded with load_module by the tests, so that it keeps
 * building; a real module gets its row in cmake/modules.cmake instead of
 * the table at the end of this file.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


// One of these exists per location, filled by the directive and completed by the merge. A field
// that still holds its unset mark at the merge takes the outer level's value, so code that runs
// before the merge must compare with the mark and not with null.
typedef struct {
    /* null: the location does not answer by this module */
    hlv_http_complex_value_t  *text = HLV_CONF_UNSET_PTR;
    hlv_uint_t                 status = HLV_CONF_UNSET_UINT;
} hlv_http_template_handler_loc_conf_t;


static hlv_int_t hlv_http_template_handler(hlv_http_request_t *r);
static char *hlv_http_template_text(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static hlv_int_t hlv_http_template_handler_init(hlv_conf_t *cf);
static void *hlv_http_template_handler_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_template_handler_merge_loc_conf(hlv_conf_t *cf,
    void *parent, void *child);


// HLV_CONF_TAKE12 admits one or two arguments, so the directive's handler can read value[1]
// without a check of its own. The second argument, when there is one, must be a name=value
// parameter.
static hlv_command_t  hlv_http_template_handler_commands[] = {

    { .name = hlv_string("template_text"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE12,
      .set = hlv_http_template_text,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_template_handler_module_ctx = {
    .postconfiguration = hlv_http_template_handler_init,
    .create_loc_conf = hlv_http_template_handler_create_loc_conf,
    .merge_loc_conf = hlv_http_template_handler_merge_loc_conf,
};


hlv_module_t  hlv_http_template_handler_module = {
    .ctx = &hlv_http_template_handler_module_ctx,
    .commands = hlv_http_template_handler_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_str_t  hlv_http_template_type = hlv_string("text/plain");


static hlv_int_t
hlv_http_template_handler(hlv_http_request_t *r)
{
    hlv_int_t                              rc;
    hlv_http_template_handler_loc_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<hlv_http_template_handler_loc_conf_t>(
               r, hlv_http_template_handler_module);

    if (conf->text == NULL) {
        return HLV_DECLINED;
    }

    // Other methods get 405 from here instead of a decline, since the location is this module's
    // once it has a text.
    if (!(r->method & (HLV_HTTP_GET|HLV_HTTP_HEAD))) {
        return HLV_HTTP_NOT_ALLOWED;
    }

    // The body is not used, but it has to be taken off the connection, or its bytes would be read
    // as the start of the next request.
    rc = hlv_http_discard_request_body(r);
    if (rc != HLV_OK) {
        return rc;
    }

    return hlv_http_send_response(r, conf->status, &hlv_http_template_type,
                                  conf->text);
}


/* template_text TEXT [status=CODE] */
static char *
hlv_http_template_text(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    enum { TEXT_STATUS };

    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("status"), TEXT_STATUS },
        { hlv_null_string, 0 }
    };

    auto  *tlcf = static_cast<hlv_http_template_handler_loc_conf_t *>(conf);

    hlv_int_t                          status;
    hlv_str_t                         *value, v;
    hlv_uint_t                         i;
    hlv_http_compile_complex_value_t   ccv;

    (void) cmd;

    // The text is the last thing this function sets, so it doubles as the mark that the directive
    // was already seen at this level.
    if (tlcf->text != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // value[0] is the directive's name and value[1] the text, so the parameters start at 2.
    for (i = 2; i < cf->args->nelts; i++) {

        switch (hlv_conf_match_param(&value[i], params, &v)) {

        case TEXT_STATUS:
            // The result is signed, so a negative one is refused by the same range test as 199 or
            // 600.
            status = hlv_atoi(v.data, v.len);
            if (status < 200 || status > 599) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid status \"%V\"", &value[i]);
                return HLV_CONF_ERROR;
            }

            tlcf->status = status;
            continue;

        default:
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[i]);
            return HLV_CONF_ERROR;
        }
    }

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = hlv_palloc_type<hlv_http_complex_value_t>(cf->pool);
    if (ccv.complex_value == NULL) {
        return HLV_CONF_ERROR;
    }

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // Stored only after the text compiled: a failure above leaves the field unset.
    tlcf->text = ccv.complex_value;

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_template_handler_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_CONTENT_PHASE,
                                      hlv_http_template_handler);
}


static void *
hlv_http_template_handler_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_template_handler_loc_conf_t>(cf->pool);
}


static char *
hlv_http_template_handler_merge_loc_conf(hlv_conf_t *cf, void *parent,
    void *child)
{
    auto  *prev = static_cast<hlv_http_template_handler_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_template_handler_loc_conf_t *>(child);

    (void) cf;

    // A null text is how the handler learns that the location is not its own. The two fields merge
    // separately: a location that gives a text without status= takes the outer level's status, say
    // 201, and 200 only when no level set one.
    hlv_conf_merge_ptr_value(conf->text, prev->text, nullptr);
    hlv_conf_merge_uint_value(conf->status, prev->status, HLV_HTTP_OK);

    return HLV_CONF_OK;
}


extern "C" {

// The two arrays run in parallel and both end with NULL. They have C linkage so that the loader
// can find them under their plain names.
hlv_module_t  *hlv_modules[] = { &hlv_http_template_handler_module, NULL };
char          *hlv_module_names[] = {
    (char *) "hlv_http_template_handler_module", NULL
};

}
