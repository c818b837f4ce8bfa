#ifndef HLV_HTTP_REQUEST_H_INCLUDED_
#define HLV_HTTP_REQUEST_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

HLV_C_BEGIN

#define HLV_HTTP_VERSION_9                 9
#define HLV_HTTP_VERSION_10                1000
#define HLV_HTTP_VERSION_11                1001
#define HLV_HTTP_VERSION_20                2000

#define HLV_HTTP_CONNECTION_CLOSE          1
#define HLV_HTTP_CONNECTION_KEEP_ALIVE     2

#define HLV_HTTP_LC_HEADER_LEN             32

#define HLV_HTTP_OK                        200
#define HLV_HTTP_MOVED_PERMANENTLY         301
#define HLV_HTTP_MOVED_TEMPORARILY         302
#define HLV_HTTP_SEE_OTHER                 303
#define HLV_HTTP_TEMPORARY_REDIRECT        307
#define HLV_HTTP_PERMANENT_REDIRECT        308
#define HLV_HTTP_BAD_REQUEST               400
#define HLV_HTTP_UNAUTHORIZED              401
#define HLV_HTTP_FORBIDDEN                 403
#define HLV_HTTP_NOT_FOUND                 404
#define HLV_HTTP_REQUEST_ENTITY_TOO_LARGE  413
#define HLV_HTTP_CLIENT_CLOSED_REQUEST     499
#define HLV_HTTP_INTERNAL_SERVER_ERROR     500


typedef struct {
    hlv_list_t                        headers;

    hlv_table_elt_t                  *host;
    hlv_table_elt_t                  *connection;
    hlv_table_elt_t                  *if_modified_since;
    hlv_table_elt_t                  *if_unmodified_since;
    hlv_table_elt_t                  *if_match;
    hlv_table_elt_t                  *if_none_match;
    hlv_table_elt_t                  *user_agent;
    hlv_table_elt_t                  *referer;
    hlv_table_elt_t                  *content_length;
    hlv_table_elt_t                  *content_range;
    hlv_table_elt_t                  *content_type;

    hlv_table_elt_t                  *range;
    hlv_table_elt_t                  *if_range;

    hlv_table_elt_t                  *transfer_encoding;
    hlv_table_elt_t                  *te;
    hlv_table_elt_t                  *expect;
    hlv_table_elt_t                  *upgrade;

    hlv_table_elt_t                  *accept_encoding;
    hlv_table_elt_t                  *via;

    hlv_table_elt_t                  *authorization;

    hlv_table_elt_t                  *keep_alive;

    hlv_table_elt_t                  *x_forwarded_for;

    hlv_table_elt_t                  *accept;
    hlv_table_elt_t                  *accept_language;

    hlv_table_elt_t                  *cookie;

    hlv_str_t                         user;
    hlv_str_t                         passwd;

    hlv_str_t                         server;
    off_t                             content_length_n;
    time_t                            keep_alive_n;

    unsigned                          connection_type:2;
    unsigned                          chunked:1;
    unsigned                          multi:1;
    unsigned                          multi_linked:1;
    unsigned                          msie:1;
    unsigned                          msie6:1;
    unsigned                          opera:1;
    unsigned                          gecko:1;
    unsigned                          chrome:1;
    unsigned                          safari:1;
    unsigned                          konqueror:1;
} hlv_http_headers_in_t;


typedef struct {
    hlv_list_t                        headers;
    hlv_list_t                        trailers;

    hlv_uint_t                        status;
    hlv_str_t                         status_line;

    hlv_table_elt_t                  *server;
    hlv_table_elt_t                  *date;
    hlv_table_elt_t                  *content_length;
    hlv_table_elt_t                  *content_encoding;
    hlv_table_elt_t                  *location;
    hlv_table_elt_t                  *refresh;
    hlv_table_elt_t                  *last_modified;
    hlv_table_elt_t                  *content_range;
    hlv_table_elt_t                  *accept_ranges;
    hlv_table_elt_t                  *www_authenticate;
    hlv_table_elt_t                  *expires;
    hlv_table_elt_t                  *etag;

    hlv_table_elt_t                  *cache_control;
    hlv_table_elt_t                  *link;

    hlv_str_t                        *override_charset;

    size_t                            content_type_len;
    hlv_str_t                         content_type;
    hlv_str_t                         charset;
    u_char                           *content_type_lowcase;
    hlv_uint_t                        content_type_hash;

    off_t                             content_length_n;
    off_t                             content_offset;
    time_t                            date_time;
    time_t                            last_modified_time;
} hlv_http_headers_out_t;


/* a row of the known request headers */
typedef hlv_int_t (*hlv_http_header_handler_pt)(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset);

typedef struct {
    hlv_str_t                         name;
    hlv_uint_t                        offset;
    hlv_http_header_handler_pt        handler;
} hlv_http_header_t;


typedef struct {
    hlv_http_addr_conf_t             *addr_conf;
    hlv_http_conf_ctx_t              *conf_ctx;

    hlv_str_t                        *ssl_servername;
    hlv_http_regex_t                 *ssl_servername_regex;

    hlv_chain_t                      *busy;
    hlv_int_t                         nbusy;

    hlv_chain_t                      *free;

    unsigned                          ssl:1;
    unsigned                          proxy_protocol:1;
} hlv_http_connection_t;


struct hlv_http_request_s {
    uint32_t                          signature;         /* "HTTP" */

    hlv_connection_t                 *connection;

    void                            **ctx;
    void                            **main_conf;
    void                            **srv_conf;
    void                            **loc_conf;

    hlv_http_event_handler_pt         read_event_handler;
    hlv_http_event_handler_pt         write_event_handler;

    hlv_http_cache_t                 *cache;

    hlv_http_upstream_t              *upstream;
    hlv_array_t                      *upstream_states;

    hlv_pool_t                       *pool;
    hlv_buf_t                        *header_in;

    hlv_http_headers_in_t             headers_in;
    hlv_http_headers_out_t            headers_out;

    void                             *request_body;

    time_t                            lingering_time;
    time_t                            start_sec;
    hlv_msec_t                        start_msec;

    hlv_uint_t                        method;
    hlv_uint_t                        http_version;

    hlv_str_t                         request_line;
    hlv_str_t                         uri;
    hlv_str_t                         args;
    hlv_str_t                         exten;
    hlv_str_t                         unparsed_uri;

    hlv_str_t                         method_name;
    hlv_str_t                         http_protocol;
    hlv_str_t                         schema;

    hlv_chain_t                      *out;
    hlv_http_request_t               *main;
    hlv_http_request_t               *parent;
    void                             *postponed;
    void                             *post_subrequest;
    void                             *posted_requests;

    hlv_int_t                         phase_handler;
    hlv_http_handler_pt               content_handler;
    hlv_uint_t                        access_code;

    hlv_http_variable_value_t        *variables;

    hlv_uint_t                        ncaptures;
    int                              *captures;
    u_char                           *captures_data;

    size_t                            limit_rate;
    size_t                            limit_rate_after;

    size_t                            header_size;

    off_t                             request_length;

    hlv_uint_t                        err_status;

    hlv_http_connection_t            *http_connection;
    hlv_http_v2_stream_t             *stream;

    void                             *log_handler;

    struct hlv_http_cleanup_s        *cleanup;

    unsigned                          count:16;
    unsigned                          subrequests:8;
    unsigned                          blocked:8;

    unsigned                          aio:1;

    unsigned                          http_state:4;

    unsigned                          complex_uri:1;
    unsigned                          quoted_uri:1;
    unsigned                          plus_in_uri:1;
    unsigned                          empty_path_in_uri:1;

    unsigned                          invalid_header:1;

    unsigned                          add_uri_to_alias:1;
    unsigned                          valid_location:1;
    unsigned                          valid_unparsed_uri:1;
    unsigned                          uri_changed:1;
    unsigned                          uri_changes:4;

    unsigned                          request_body_in_single_buf:1;
    unsigned                          request_body_in_file_only:1;
    unsigned                          request_body_in_persistent_file:1;
    unsigned                          request_body_in_clean_file:1;
    unsigned                          request_body_file_group_access:1;
    unsigned                          request_body_file_log_level:3;
    unsigned                          request_body_no_buffering:1;

    unsigned                          subrequest_in_memory:1;
    unsigned                          waited:1;

    unsigned                          cached:1;

    unsigned                          gzip_tested:1;
    unsigned                          gzip_ok:1;
    unsigned                          gzip_vary:1;

    unsigned                          realloc_captures:1;

    unsigned                          proxy:1;
    unsigned                          bypass_cache:1;
    unsigned                          no_cache:1;

    unsigned                          limit_conn_status:2;
    unsigned                          limit_req_status:3;

    unsigned                          limit_rate_set:1;
    unsigned                          limit_rate_after_set:1;

    unsigned                          pipeline:1;
    unsigned                          chunked:1;
    unsigned                          header_only:1;
    unsigned                          expect_trailers:1;
    unsigned                          keepalive:1;
    unsigned                          lingering_close:1;
    unsigned                          discard_body:1;
    unsigned                          reading_body:1;
    unsigned                          internal:1;
    unsigned                          error_page:1;
    unsigned                          filter_finalize:1;
    unsigned                          post_action:1;
    unsigned                          request_complete:1;
    unsigned                          request_output:1;
    unsigned                          header_sent:1;
    unsigned                          expect_tested:1;
    unsigned                          root_tested:1;
    unsigned                          done:1;
    unsigned                          logged:1;

    unsigned                          buffered:4;

    unsigned                          main_filter_need_in_memory:1;
    unsigned                          filter_need_in_memory:1;
    unsigned                          filter_need_temporary:1;
    unsigned                          preserve_body:1;
    unsigned                          allow_ranges:1;
    unsigned                          subrequest_ranges:1;
    unsigned                          single_range:1;
    unsigned                          disable_not_modified:1;
    unsigned                          stat_reading:1;
    unsigned                          stat_writing:1;
    unsigned                          stat_processing:1;

    unsigned                          background:1;
    unsigned                          health_check:1;
};


typedef hlv_int_t (*hlv_http_output_header_filter_pt)(hlv_http_request_t *r);
typedef hlv_int_t (*hlv_http_output_body_filter_pt)(hlv_http_request_t *r,
    hlv_chain_t *chain);


void hlv_http_init_connection(hlv_connection_t *c);
void hlv_http_finalize_request(hlv_http_request_t *r, hlv_int_t rc);
hlv_int_t hlv_http_discard_request_body(hlv_http_request_t *r);
void hlv_http_test_reading(hlv_http_request_t *r);
void hlv_http_request_empty_handler(hlv_http_request_t *r);
hlv_table_elt_t *hlv_http_parse_multi_header_lines(hlv_http_request_t *r,
    hlv_table_elt_t *headers, hlv_str_t *name, hlv_str_t *value);


extern hlv_http_header_t                 hlv_http_headers_in[];

extern hlv_http_output_header_filter_pt  hlv_http_top_header_filter;
extern hlv_http_output_body_filter_pt    hlv_http_top_body_filter;

HLV_C_END

#endif /* HLV_HTTP_REQUEST_H_INCLUDED_ */
