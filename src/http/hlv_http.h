#ifndef HLV_HTTP_H_INCLUDED_
#define HLV_HTTP_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>

HLV_C_BEGIN

typedef struct hlv_http_request_s     hlv_http_request_t;
typedef struct hlv_http_upstream_s    hlv_http_upstream_t;
typedef struct hlv_http_cache_s       hlv_http_cache_t;
typedef struct hlv_http_file_cache_s  hlv_http_file_cache_t;
typedef struct hlv_http_log_ctx_s     hlv_http_log_ctx_t;
typedef struct hlv_http_chunked_s     hlv_http_chunked_t;
typedef struct hlv_http_v2_stream_s   hlv_http_v2_stream_t;
typedef struct hlv_http_conf_ctx_s    hlv_http_conf_ctx_t;
typedef struct hlv_http_regex_s       hlv_http_regex_t;
typedef struct hlv_http_addr_conf_s   hlv_http_addr_conf_t;

typedef hlv_variable_value_t          hlv_http_variable_value_t;

/* a phase handler or a location's content handler */
typedef hlv_int_t (*hlv_http_handler_pt)(hlv_http_request_t *r);
typedef void (*hlv_http_event_handler_pt)(hlv_http_request_t *r);

typedef hlv_int_t (*hlv_http_header_handler_pt)(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset);
typedef u_char *(*hlv_http_log_handler_pt)(hlv_http_request_t *r,
    hlv_http_request_t *sr, u_char *buf, size_t len);

HLV_C_END

/*
 * A module registers itself through the helpers of these headers, the same
 * way in every module: hlv_http_add_phase_handler (hlv_http_core_module.h),
 * hlv_http_add_variables (hlv_http_variables.h), the typed configurations
 * of a context (hlv_http_config.h); with hlv_core.h come the directive
 * parameter table (hlv_conf_match_param) and the typed allocation of a
 * configuration (hlv_palloc_init). src/http/modules/template shows them.
 */

#include <hlv_http_variables.h>
#include <hlv_http_config.h>
#include <hlv_http_request.h>
#include <hlv_http_parse.h>
#include <hlv_http_script.h>
#include <hlv_http_core_module.h>
#include <hlv_http_ssl_module.h>
#include <hlv_http_upstream.h>
#include <hlv_http_upstream_round_robin.h>
#include <hlv_http_cache.h>
#include <hlv_http_huff.h>

#endif /* HLV_HTTP_H_INCLUDED_ */
