#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * What the request path defines. Until it is linked in, a connection on
 * an HTTP socket is closed at once and nothing else here is reached: no
 * request is ever created.
 */

__attribute__((weak)) hlv_http_header_t  hlv_http_headers_in[] = {
    { hlv_null_string, 0, NULL }
};

__attribute__((weak)) hlv_http_variable_t  hlv_http_core_variables[] = {
    hlv_http_null_variable
};

__attribute__((weak)) hlv_http_output_header_filter_pt
    hlv_http_top_header_filter;
__attribute__((weak)) hlv_http_output_body_filter_pt
    hlv_http_top_body_filter;


__attribute__((weak)) void
hlv_http_init_connection(hlv_connection_t *c)
{
    hlv_log_error(HLV_LOG_ALERT, c->log, 0,
                  "no HTTP request handling is built in");
    hlv_close_connection(c);
}


__attribute__((weak)) void
hlv_http_finalize_request(hlv_http_request_t *r, hlv_int_t rc)
{
    (void) r;
    (void) rc;
}


__attribute__((weak)) hlv_int_t
hlv_http_discard_request_body(hlv_http_request_t *r)
{
    (void) r;
    return HLV_OK;
}


__attribute__((weak)) void
hlv_http_test_reading(hlv_http_request_t *r)
{
    (void) r;
}


__attribute__((weak)) void
hlv_http_request_empty_handler(hlv_http_request_t *r)
{
    (void) r;
}


__attribute__((weak)) hlv_table_elt_t *
hlv_http_parse_multi_header_lines(hlv_http_request_t *r,
    hlv_table_elt_t *headers, hlv_str_t *name, hlv_str_t *value)
{
    (void) r;
    (void) headers;
    (void) name;
    (void) value;
    return NULL;
}
