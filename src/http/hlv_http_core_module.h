#ifndef HLV_HTTP_CORE_MODULE_H_INCLUDED_
#define HLV_HTTP_CORE_MODULE_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_core_module.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define HLV_HTTP_GZIP_PROXIED_OFF       0x0002
#define HLV_HTTP_GZIP_PROXIED_EXPIRED   0x0004
#define HLV_HTTP_GZIP_PROXIED_NO_CACHE  0x0008
#define HLV_HTTP_GZIP_PROXIED_NO_STORE  0x0010
#define HLV_HTTP_GZIP_PROXIED_PRIVATE   0x0020
#define HLV_HTTP_GZIP_PROXIED_NO_LM     0x0040
#define HLV_HTTP_GZIP_PROXIED_NO_ETAG   0x0080
#define HLV_HTTP_GZIP_PROXIED_AUTH      0x0100
#define HLV_HTTP_GZIP_PROXIED_ANY       0x0200

#define HLV_HTTP_AIO_OFF                0

#define HLV_HTTP_SATISFY_ALL            0
#define HLV_HTTP_SATISFY_ANY            1

#define HLV_HTTP_LINGERING_OFF          0
#define HLV_HTTP_LINGERING_ON           1
#define HLV_HTTP_LINGERING_ALWAYS       2

#define HLV_HTTP_IMS_OFF                0
#define HLV_HTTP_IMS_EXACT              1
#define HLV_HTTP_IMS_BEFORE             2

#define HLV_HTTP_KEEPALIVE_DISABLE_NONE    0x0002
#define HLV_HTTP_KEEPALIVE_DISABLE_MSIE6   0x0004
#define HLV_HTTP_KEEPALIVE_DISABLE_SAFARI  0x0008

#define HLV_HTTP_SERVER_TOKENS_OFF      0
#define HLV_HTTP_SERVER_TOKENS_ON       1
#define HLV_HTTP_SERVER_TOKENS_BUILD    2

#define HLV_HTTP_REQUEST_BODY_FILE_OFF    0
#define HLV_HTTP_REQUEST_BODY_FILE_ON     1
#define HLV_HTTP_REQUEST_BODY_FILE_CLEAN  2


typedef struct hlv_http_location_tree_node_s  hlv_http_location_tree_node_t;
typedef struct hlv_http_core_loc_conf_s       hlv_http_core_loc_conf_t;


/* listen options of one address */
typedef struct {
    struct sockaddr            *sockaddr;
    socklen_t                   socklen;
    hlv_str_t                   addr_text;

    unsigned                    set:1;
    unsigned                    default_server:1;
    unsigned                    bind:1;
    unsigned                    wildcard:1;
    unsigned                    ssl:1;
    unsigned                    http2:1;
    unsigned                    ipv6only:1;
    unsigned                    deferred_accept:1;
    unsigned                    reuseport:1;
    unsigned                    so_keepalive:2;
    unsigned                    proxy_protocol:1;

    int                         backlog;
    int                         rcvbuf;
    int                         sndbuf;
    int                         fastopen;
    int                         tcp_keepidle;
    int                         tcp_keepintvl;
    int                         tcp_keepcnt;
} hlv_http_listen_opt_t;


typedef enum {
    HLV_HTTP_POST_READ_PHASE = 0,

    HLV_HTTP_SERVER_REWRITE_PHASE,

    HLV_HTTP_FIND_CONFIG_PHASE,
    HLV_HTTP_REWRITE_PHASE,
    HLV_HTTP_POST_REWRITE_PHASE,

    HLV_HTTP_PREACCESS_PHASE,

    HLV_HTTP_ACCESS_PHASE,
    HLV_HTTP_POST_ACCESS_PHASE,

    HLV_HTTP_PRECONTENT_PHASE,

    HLV_HTTP_CONTENT_PHASE,

    HLV_HTTP_LOG_PHASE
} hlv_http_phases;


typedef struct hlv_http_phase_handler_s  hlv_http_phase_handler_t;

/*
 * A checker knows the rules of its phase: HLV_AGAIN makes the runner go
 * on with the entry now in r->phase_handler, HLV_OK stops it.
 */
typedef hlv_int_t (*hlv_http_phase_handler_pt)(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph);

struct hlv_http_phase_handler_s {
    hlv_http_phase_handler_pt   checker;
    /* a module's phase handler, called by the checker */
    hlv_http_handler_pt         handler;
    /* where the following phase begins */
    hlv_uint_t                  next;
};


typedef struct {
    hlv_http_phase_handler_t   *handlers;
    hlv_uint_t                  server_rewrite_index;
    hlv_uint_t                  location_rewrite_index;
} hlv_http_phase_engine_t;


typedef struct {
    hlv_array_t                 handlers;
} hlv_http_phase_t;


typedef struct {
    hlv_array_t                 servers;    /* hlv_http_core_srv_conf_t * */

    hlv_http_phase_engine_t     phase_engine;

    hlv_hash_t                  headers_in_hash;

    hlv_hash_t                  variables_hash;

    hlv_array_t                 variables;
    hlv_array_t                 prefix_variables;
    hlv_uint_t                  ncaptures;

    hlv_uint_t                  server_names_hash_max_size
                                    = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  server_names_hash_bucket_size
                                    = HLV_CONF_UNSET_UINT;

    hlv_uint_t                  variables_hash_max_size = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  variables_hash_bucket_size
                                    = HLV_CONF_UNSET_UINT;

    hlv_hash_keys_arrays_t     *variables_keys;

    hlv_array_t                *ports;

    hlv_http_phase_t            phases[HLV_HTTP_LOG_PHASE + 1];
} hlv_http_core_main_conf_t;


typedef struct {
    /* array of the hlv_http_server_name_t, "server_name" directive */
    hlv_array_t                 server_names;

    /* server ctx */
    hlv_http_conf_ctx_t        *ctx;

    u_char                     *file_name;
    hlv_uint_t                  line;

    hlv_str_t                   server_name;

    size_t                      connection_pool_size = HLV_CONF_UNSET_SIZE;
    size_t                      request_pool_size = HLV_CONF_UNSET_SIZE;
    size_t                      client_header_buffer_size = HLV_CONF_UNSET_SIZE;

    hlv_bufs_t                  large_client_header_buffers;

    hlv_msec_t                  client_header_timeout = HLV_CONF_UNSET_MSEC;

    hlv_flag_t                  ignore_invalid_headers = HLV_CONF_UNSET;
    hlv_flag_t                  merge_slashes = HLV_CONF_UNSET;
    hlv_flag_t                  underscores_in_headers = HLV_CONF_UNSET;

    unsigned                    listen:1;
    unsigned                    captures:1;

    hlv_http_core_loc_conf_t  **named_locations;
} hlv_http_core_srv_conf_t;


typedef struct {
    hlv_http_regex_t           *regex;
    hlv_http_core_srv_conf_t   *server;
    hlv_str_t                   name;
} hlv_http_server_name_t;


typedef struct {
    hlv_hash_combined_t         names;

    hlv_uint_t                  nregex;
    hlv_http_server_name_t     *regex;
} hlv_http_virtual_names_t;


struct hlv_http_addr_conf_s {
    /* the default server configuration for this address:port */
    hlv_http_core_srv_conf_t   *default_server;

    hlv_http_virtual_names_t   *virtual_names;

    unsigned                    ssl:1;
    unsigned                    http2:1;
    unsigned                    proxy_protocol:1;
};


typedef struct {
    in_addr_t                   addr;
    hlv_http_addr_conf_t        conf;
} hlv_http_in_addr_t;


typedef struct {
    struct in6_addr             addr6;
    hlv_http_addr_conf_t        conf;
} hlv_http_in6_addr_t;


typedef struct {
    /* hlv_http_in_addr_t or hlv_http_in6_addr_t */
    void                       *addrs;
    hlv_uint_t                  naddrs;
} hlv_http_port_t;


typedef struct {
    hlv_int_t                   family;
    in_port_t                   port;
    hlv_array_t                 addrs;
} hlv_http_conf_port_t;


typedef struct {
    hlv_http_listen_opt_t       opt;

    hlv_hash_t                  hash;
    hlv_hash_wildcard_t        *wc_head;
    hlv_hash_wildcard_t        *wc_tail;

    hlv_uint_t                  nregex;
    hlv_http_server_name_t     *regex;

    /* the default server configuration for this address:port */
    hlv_http_core_srv_conf_t   *default_server;
    hlv_array_t                 servers;  /* hlv_http_core_srv_conf_t * */
} hlv_http_conf_addr_t;


typedef struct {
    hlv_int_t                   status;
    hlv_int_t                   overwrite;
    hlv_http_complex_value_t    value;
    hlv_str_t                   args;
} hlv_http_err_page_t;


struct hlv_http_core_loc_conf_s {
    hlv_str_t                   name;
    hlv_str_t                   escaped_name;

    hlv_http_regex_t           *regex;

    unsigned                    noname:1;
    unsigned                    lmt_excpt:1;
    unsigned                    named:1;

    unsigned                    exact_match:1;
    unsigned                    noregex:1;

    unsigned                    auto_redirect:1;
    unsigned                    gzip_disable_msie6:2 = 3;
    unsigned                    gzip_disable_degradation:2;

    hlv_http_location_tree_node_t   *static_locations;
    hlv_http_core_loc_conf_t       **regex_locations;

    /* pointer to the modules' loc_conf */
    void                      **loc_conf;

    uint32_t                    limit_except;
    void                      **limit_except_loc_conf;

    /* the location's content handler; null when it has none */
    hlv_http_handler_pt         handler;

    /* 0 for root; the length of the URI prefix that an alias replaces */
    size_t                      alias;
    hlv_str_t                   root;
    hlv_str_t                   post_action;

    hlv_array_t                *root_lengths;
    hlv_array_t                *root_values;

    hlv_array_t                *types;
    hlv_hash_t                  types_hash;
    hlv_str_t                   default_type;

    off_t                       client_max_body_size = HLV_CONF_UNSET;
    off_t                       directio = HLV_CONF_UNSET;
    off_t                       directio_alignment = HLV_CONF_UNSET;

    size_t                      client_body_buffer_size = HLV_CONF_UNSET_SIZE;
    size_t                      send_lowat = HLV_CONF_UNSET_SIZE;
    size_t                      postpone_output = HLV_CONF_UNSET_SIZE;
    size_t                      sendfile_max_chunk = HLV_CONF_UNSET_SIZE;
    size_t                      read_ahead = HLV_CONF_UNSET_SIZE;
    size_t                      subrequest_output_buffer_size
                                    = HLV_CONF_UNSET_SIZE;

    hlv_http_complex_value_t   *limit_rate = HLV_CONF_UNSET_PTR;
    hlv_http_complex_value_t   *limit_rate_after = HLV_CONF_UNSET_PTR;

    hlv_msec_t                  client_body_timeout = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                  send_timeout = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                  keepalive_time = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                  keepalive_timeout = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                  lingering_time = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                  lingering_timeout = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                  resolver_timeout = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                  auth_delay = HLV_CONF_UNSET_MSEC;

    hlv_resolver_t             *resolver;

    time_t                      keepalive_header = HLV_CONF_UNSET;

    hlv_uint_t                  keepalive_requests = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  keepalive_disable;
    hlv_uint_t                  satisfy = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  lingering_close = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  if_modified_since = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  max_ranges = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  client_body_in_file_only = HLV_CONF_UNSET_UINT;

    hlv_flag_t                  client_body_in_single_buffer = HLV_CONF_UNSET;
    hlv_flag_t                  internal = HLV_CONF_UNSET;
    hlv_flag_t                  sendfile = HLV_CONF_UNSET;
    hlv_flag_t                  aio = HLV_CONF_UNSET;
    hlv_flag_t                  aio_write = HLV_CONF_UNSET;
    hlv_flag_t                  tcp_nopush = HLV_CONF_UNSET;
    hlv_flag_t                  tcp_nodelay = HLV_CONF_UNSET;
    hlv_flag_t                  reset_timedout_connection = HLV_CONF_UNSET;
    hlv_flag_t                  absolute_redirect = HLV_CONF_UNSET;
    hlv_flag_t                  server_name_in_redirect = HLV_CONF_UNSET;
    hlv_flag_t                  port_in_redirect = HLV_CONF_UNSET;
    hlv_flag_t                  msie_padding = HLV_CONF_UNSET;
    hlv_flag_t                  msie_refresh = HLV_CONF_UNSET;
    hlv_flag_t                  log_not_found = HLV_CONF_UNSET;
    hlv_flag_t                  log_subrequest = HLV_CONF_UNSET;
    hlv_flag_t                  recursive_error_pages = HLV_CONF_UNSET;
    hlv_uint_t                  server_tokens = HLV_CONF_UNSET_UINT;
    hlv_flag_t                  chunked_transfer_encoding = HLV_CONF_UNSET;
    hlv_flag_t                  etag = HLV_CONF_UNSET;

    hlv_flag_t                  gzip_vary = HLV_CONF_UNSET;

    hlv_uint_t                  gzip_http_version = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  gzip_proxied;

    hlv_array_t                *gzip_disable = HLV_CONF_UNSET_PTR;

    hlv_uint_t                  disable_symlinks = HLV_CONF_UNSET_UINT;
    hlv_http_complex_value_t   *disable_symlinks_from = HLV_CONF_UNSET_PTR;

    hlv_array_t                *error_pages;

    hlv_path_t                 *client_body_temp_path;

    hlv_open_file_cache_t      *open_file_cache = HLV_CONF_UNSET_PTR;
    time_t                      open_file_cache_valid = HLV_CONF_UNSET;
    hlv_uint_t                  open_file_cache_min_uses = HLV_CONF_UNSET_UINT;
    hlv_flag_t                  open_file_cache_errors = HLV_CONF_UNSET;
    hlv_flag_t                  open_file_cache_events = HLV_CONF_UNSET;

    hlv_log_t                  *error_log;

    hlv_uint_t                  types_hash_max_size = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  types_hash_bucket_size = HLV_CONF_UNSET_UINT;

    hlv_queue_t                *locations;
};


typedef struct {
    hlv_queue_t                 queue;
    hlv_http_core_loc_conf_t   *exact;
    hlv_http_core_loc_conf_t   *inclusive;
    hlv_str_t                  *name;
    u_char                     *file_name;
    hlv_uint_t                  line;
    hlv_queue_t                 list;
} hlv_http_location_queue_t;


struct hlv_http_location_tree_node_s {
    hlv_http_location_tree_node_t   *left;
    hlv_http_location_tree_node_t   *right;
    hlv_http_location_tree_node_t   *tree;

    hlv_http_core_loc_conf_t        *exact;
    hlv_http_core_loc_conf_t        *inclusive;

    u_char                           auto_redirect;
    u_char                           len;
    u_char                           name[1];
};


/* configuration */

/* a level's context: its own location arrays, and server ones when srv */
hlv_http_conf_ctx_t *hlv_http_create_conf_ctx(hlv_conf_t *cf,
    hlv_http_conf_ctx_t *parent, bool srv);

hlv_int_t hlv_http_add_location(hlv_conf_t *cf, hlv_queue_t **locations,
    hlv_http_core_loc_conf_t *clcf);
hlv_int_t hlv_http_add_listen(hlv_conf_t *cf, hlv_http_core_srv_conf_t *cscf,
    hlv_http_listen_opt_t *lsopt);

/*
 * The exact and both wildcard hashes of a key collector (hash names the
 * key function, sizes, name and pool; scratch comes from the collector's
 * temporary pool); an empty kind leaves its hash as it was.
 */
hlv_int_t hlv_http_hash_keys_init(hlv_hash_init_t *hash,
    hlv_hash_keys_arrays_t *ha, hlv_hash_t *exact,
    hlv_hash_wildcard_t **wc_head, hlv_hash_wildcard_t **wc_tail);

char *hlv_http_types_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
char *hlv_http_merge_types(hlv_conf_t *cf, hlv_array_t **keys,
    hlv_hash_t *types_hash, hlv_array_t **prev_keys,
    hlv_hash_t *prev_types_hash, hlv_str_t *default_types);
hlv_int_t hlv_http_set_default_types(hlv_conf_t *cf, hlv_array_t **types,
    hlv_str_t *default_type);

/* the phase engine and the checkers */

void hlv_http_handler(hlv_http_request_t *r);
void hlv_http_core_run_phases(hlv_http_request_t *r);
hlv_int_t hlv_http_core_generic_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph);
hlv_int_t hlv_http_core_rewrite_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph);
hlv_int_t hlv_http_core_find_config_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph);
hlv_int_t hlv_http_core_post_rewrite_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph);
hlv_int_t hlv_http_core_access_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph);
hlv_int_t hlv_http_core_post_access_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph);
hlv_int_t hlv_http_core_content_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph);

hlv_int_t hlv_http_core_find_location(hlv_http_request_t *r);
void hlv_http_update_location_config(hlv_http_request_t *r);

hlv_int_t hlv_http_send_header(hlv_http_request_t *r);
hlv_int_t hlv_http_output_filter(hlv_http_request_t *r, hlv_chain_t *chain);
hlv_int_t hlv_http_send_response(hlv_http_request_t *r, hlv_uint_t status,
    hlv_str_t *ct, hlv_http_complex_value_t *cv);

/* request utilities */

hlv_int_t hlv_http_set_content_type(hlv_http_request_t *r);
void hlv_http_set_exten(hlv_http_request_t *r);
hlv_int_t hlv_http_set_etag(hlv_http_request_t *r);

/* the cached file texts still describe the response's length and date */
static inline bool
hlv_http_file_data_current(hlv_http_request_t *r)
{
    hlv_open_file_data_t  *d = r->headers_out.file_data;

    return d && d->size == r->headers_out.content_length_n
           && d->mtime == r->headers_out.last_modified_time;
}
void hlv_http_weak_etag(hlv_http_request_t *r);
/*
 * null with name->data null on failure (500); null with name->data set
 * when the URI leads outside the location's alias, which is a 404
 */
u_char *hlv_http_map_uri_to_path(hlv_http_request_t *r, hlv_str_t *name,
    size_t *root_length, size_t reserved);
hlv_int_t hlv_http_auth_basic_user(hlv_http_request_t *r);
hlv_int_t hlv_http_gzip_ok(hlv_http_request_t *r);
hlv_int_t hlv_http_get_forwarded_addr(hlv_http_request_t *r, hlv_addr_t *addr,
    hlv_table_elt_t *headers, hlv_str_t *value, hlv_array_t *proxies,
    int recursive);
hlv_http_cleanup_t *hlv_http_cleanup_add(hlv_http_request_t *r, size_t size);
hlv_int_t hlv_http_set_disable_symlinks(hlv_http_request_t *r,
    hlv_http_core_loc_conf_t *clcf, hlv_str_t *path, hlv_open_file_info_t *of);
/*
 * Looks a NUL-terminated path up through the location's open file cache,
 * opening nothing: HLV_OK with of filled, HLV_DECLINED when it cannot be
 * had (an error other than a missing name logged at crit), HLV_ERROR when
 * nothing says why
 */
hlv_int_t hlv_http_test_file(hlv_http_request_t *r, hlv_str_t *path,
    hlv_open_file_info_t *of);
hlv_int_t hlv_http_link_multi_headers(hlv_http_request_t *r);
/* the open file cache settings of a location, for one lookup */
void hlv_http_open_file_info(hlv_http_core_loc_conf_t *clcf,
    hlv_open_file_info_t *of);
/*
 * What a failed open of a location's file answers with: 404, 403, or 500
 * (also for no memory, which level 0 tells, as it is not to be logged);
 * level is that of the "%s \"%s\" failed" message
 */
hlv_int_t hlv_http_open_file_status(hlv_open_file_info_t *of,
    hlv_uint_t *level);
/*
 * A 200 of the file that of holds open: its length, time and ETag, the
 * type of the request's URI; HLV_OK or HLV_ERROR
 */
hlv_int_t hlv_http_set_open_file_header(hlv_http_request_t *r,
    hlv_open_file_info_t *of);
/*
 * The response header, then the whole file that of holds open: the
 * header's result when that ends the response, else the body's; 500 when
 * memory runs short before the header
 */
/* the header, then the bytes start to end of an open file as the body,
 * or data (the same bytes in memory) when not null; with head, data holds
 * only the first head bytes and the rest comes from the file (500 when
 * that cannot be set up before the header goes) */
hlv_int_t hlv_http_send_file_range(hlv_http_request_t *r, hlv_fd_t fd,
    hlv_str_t *name, off_t start, off_t end, hlv_uint_t directio,
    u_char *data, off_t head = -1);
hlv_int_t hlv_http_send_open_file(hlv_http_request_t *r,
    hlv_open_file_info_t *of, hlv_str_t *path);

/*
 * Adds a module's handler to a phase, from its postconfiguration; the
 * phases the engine runs itself (find config, post rewrite, post access)
 * take none
 */
hlv_int_t hlv_http_add_phase_handler(hlv_conf_t *cf, hlv_http_phases phase,
    hlv_http_handler_pt handler);

/* the HTTP/1 lines of a header list: "name: value" and CRLF for each
 * element with a hash, measured and then written at p (the end returned) */
size_t hlv_http_header_lines_len(hlv_list_t *headers);
u_char *hlv_http_write_header_lines(u_char *p, hlv_list_t *headers);

/* whether the header filters make headers_out.location absolute */
bool hlv_http_location_is_relative(hlv_http_request_t *r);
/*
 * path made absolute for the request's connection, in pool memory: the
 * scheme, the host of the redirect (an IPv6 address bracketed) and the
 * local port unless it is the scheme's default or port_in_redirect is off;
 * HLV_ERROR when memory or the local address cannot be had
 */
hlv_int_t hlv_http_absolute_location(hlv_http_request_t *r, hlv_str_t *path,
    hlv_str_t *url);
void *hlv_http_test_content_type(hlv_http_request_t *r, hlv_hash_t *types_hash);


extern hlv_str_t  hlv_http_html_default_types[];
extern hlv_str_t  hlv_http_core_get_method;

HLV_C_END


/* a module's structure at each level, for a running request */

template <typename T>
static inline T *
hlv_http_get_module_main_conf(hlv_http_request_t *r, hlv_module_t &module)
{
    return static_cast<T *>(r->main_conf[module.ctx_index]);
}

template <typename T>
static inline T *
hlv_http_get_module_srv_conf(hlv_http_request_t *r, hlv_module_t &module)
{
    return static_cast<T *>(r->srv_conf[module.ctx_index]);
}

template <typename T>
static inline T *
hlv_http_get_module_loc_conf(hlv_http_request_t *r, hlv_module_t &module)
{
    return static_cast<T *>(r->loc_conf[module.ctx_index]);
}

static inline hlv_http_core_main_conf_t *
hlv_http_core_main_conf(hlv_http_request_t *r)
{
    return hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
               r, hlv_http_core_module);
}

static inline hlv_http_core_srv_conf_t *
hlv_http_core_srv_conf(hlv_http_request_t *r)
{
    return hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
               r, hlv_http_core_module);
}

static inline hlv_http_core_loc_conf_t *
hlv_http_core_loc_conf(hlv_http_request_t *r)
{
    return hlv_http_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               r, hlv_http_core_module);
}

#endif /* HLV_HTTP_CORE_MODULE_H_INCLUDED_ */
