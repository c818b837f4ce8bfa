/*
 * An HTTP module the tests build apart from the program and load with
 * load_module: a location whose answer is a text with variables, so that
 * the variables of a request can be read from outside.
 *
 *     location / { test_return "$ssl_protocol $ssl_cipher"; }
 *
 * $test_pid tells which worker answered.  `test_status 302;` ends the
 * request with a bare status and no header set, as a handler may.
 *
 * Written in the shape of the module templates (src/http/modules/template).
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


typedef struct {
    hlv_http_complex_value_t  *text = nullptr;
    hlv_int_t                  status = HLV_CONF_UNSET;
} test_return_loc_conf_t;


static hlv_int_t test_return_handler(hlv_http_request_t *r);
static char *test_return(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static char *test_status(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static hlv_int_t test_return_add_variables(hlv_conf_t *cf);
static hlv_int_t test_pid_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);
static void *test_return_create_loc_conf(hlv_conf_t *cf);


static hlv_command_t  test_return_commands[] = {

    { .name = hlv_string("test_return"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_TAKE1,
      .set = test_return,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(test_return_loc_conf_t, text) },

    { .name = hlv_string("test_status"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_TAKE1,
      .set = test_status,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(test_return_loc_conf_t, status) },

      hlv_null_command
};


static hlv_http_module_t  test_return_module_ctx = {
    .preconfiguration = test_return_add_variables,
    .create_loc_conf = test_return_create_loc_conf,
};


hlv_module_t  hlv_test_return_module = {
    .ctx = &test_return_module_ctx,
    .commands = test_return_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_variable_t  test_return_vars[] = {

    { hlv_string("test_pid"), NULL, test_pid_variable, 0, 0, 0 },

      hlv_http_null_variable
};


static hlv_str_t  test_return_type = hlv_string("text/plain");


static hlv_int_t
test_return_handler(hlv_http_request_t *r)
{
    test_return_loc_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<test_return_loc_conf_t>(
               r, hlv_test_return_module);

    if (hlv_http_discard_request_body(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (conf->status != HLV_CONF_UNSET) {
        return conf->status;
    }

    return hlv_http_send_response(r, HLV_HTTP_OK, &test_return_type,
                                  conf->text);
}


/* either directive makes the location's handler ours */
static char *
test_set_handler(hlv_conf_t *cf, char *rv)
{
    hlv_http_core_loc_conf_t  *clcf;

    if (rv == HLV_CONF_OK) {
        clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
                   cf, hlv_http_core_module);
        clcf->handler = test_return_handler;
    }

    return rv;
}


static char *
test_return(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    return test_set_handler(cf, hlv_http_set_complex_value_slot(cf, cmd,
                                                                conf));
}


static char *
test_status(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    return test_set_handler(cf, hlv_conf_set_num_slot(cf, cmd, conf));
}


static hlv_int_t
test_return_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, test_return_vars);
}


static hlv_int_t
test_pid_variable(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    u_char  *p;

    (void) data;

    p = hlv_pnalloc_type<u_char>(r->pool, HLV_INT64_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    v->len = hlv_sprintf(p, "%P", hlv_pid) - p;
    v->data = p;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return HLV_OK;
}


static void *
test_return_create_loc_conf(hlv_conf_t *cf)
{
    /* the handler is the location's own: nothing to merge */
    return hlv_palloc_init<test_return_loc_conf_t>(cf->pool);
}


extern "C" {

hlv_module_t  *hlv_modules[] = { &hlv_test_return_module, NULL };
char          *hlv_module_names[] = { (char *) "hlv_test_return_module", NULL };

}
