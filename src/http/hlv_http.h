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
typedef struct hlv_http_addr_conf_s   hlv_http_addr_conf_t;

/* a phase handler or a location's content handler */
typedef hlv_int_t (*hlv_http_handler_pt)(hlv_http_request_t *r);
typedef void (*hlv_http_event_handler_pt)(hlv_http_request_t *r);

HLV_C_END

#include <hlv_http_variables.h>
#include <hlv_http_config.h>
#include <hlv_http_request.h>
#include <hlv_http_parse.h>
#include <hlv_http_script.h>
#include <hlv_http_core_module.h>
#include <hlv_http_ssl_module.h>

#endif /* HLV_HTTP_H_INCLUDED_ */
