/*
 * The shape of a module that only adds variables, to copy when writing
 * one: a table of variables registered by the helper before the http block
 * is read, each getter told apart by its data.
 *
 *     $template_uri_length     the length of the request's URI
 *     $template_args_length    the length of its arguments
 *
 * Built apart and loaded by the tests; a real module gets its row in
 * cmake/modules.cmake.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


static hlv_int_t hlv_http_template_add_variables(hlv_conf_t *cf);
static hlv_int_t hlv_http_template_length_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);


static hlv_http_module_t  hlv_http_template_variables_module_ctx = {
    .preconfiguration = hlv_http_template_add_variables,
};


hlv_module_t  hlv_http_template_variables_module = {
    .ctx = &hlv_http_template_variables_module_ctx,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_variable_t  hlv_http_template_vars[] = {

    { hlv_string("template_uri_length"), NULL,
      hlv_http_template_length_variable,
      offsetof(hlv_http_request_t, uri), HLV_HTTP_VAR_NOCACHEABLE, 0 },

    { hlv_string("template_args_length"), NULL,
      hlv_http_template_length_variable,
      offsetof(hlv_http_request_t, args), HLV_HTTP_VAR_NOCACHEABLE, 0 },

      hlv_http_null_variable
};


static hlv_int_t
hlv_http_template_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_template_vars);
}


/* data: the offset of an hlv_str_t in the request */
static hlv_int_t
hlv_http_template_length_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char     *p;
    hlv_str_t  *s;

    s = reinterpret_cast<hlv_str_t *>(reinterpret_cast<char *>(r) + data);

    p = hlv_pnalloc_type<u_char>(r->pool, HLV_SIZE_T_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    v->len = hlv_sprintf(p, "%uz", s->len) - p;
    v->data = p;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return HLV_OK;
}


extern "C" {

hlv_module_t  *hlv_modules[] = { &hlv_http_template_variables_module, NULL };
char          *hlv_module_names[] = {
    (char *) "hlv_http_template_variables_module", NULL
};

}
