#ifndef HLV_HTTP_UPSTREAM_H_INCLUDED_
#define HLV_HTTP_UPSTREAM_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_http.h> before <hlv_http_upstream.h>"
#include <the build stops at the error above>
#endif

/*
 * The generic client side of every backend protocol: one request's
 * exchange with a backend, the backend groups, and the settings record
 * every protocol module's location configuration starts with.
 *
 * A protocol module's content handler calls hlv_http_upstream_create(),
 * fills in u->conf, u->output.tag and its callbacks, and reads the client
 * body with hlv_http_upstream_init() as the post handler.  From then on
 * every failed attempt goes to the next-server logic with one of the
 * failure kinds below, and the exchange ends exactly once, in
 * hlv_http_upstream_finalize_request().
 */

#include <hlv_event_connect.h>
#include <hlv_event_pipe.h>

HLV_C_BEGIN

/* failure kinds, matched against the next-upstream masks */
#define HLV_HTTP_UPSTREAM_FT_ERROR           0x00000002
#define HLV_HTTP_UPSTREAM_FT_TIMEOUT         0x00000004
#define HLV_HTTP_UPSTREAM_FT_INVALID_HEADER  0x00000008
#define HLV_HTTP_UPSTREAM_FT_HTTP_500        0x00000010
#define HLV_HTTP_UPSTREAM_FT_HTTP_502        0x00000020
#define HLV_HTTP_UPSTREAM_FT_HTTP_503        0x00000040
#define HLV_HTTP_UPSTREAM_FT_HTTP_504        0x00000080
#define HLV_HTTP_UPSTREAM_FT_HTTP_403        0x00000100
#define HLV_HTTP_UPSTREAM_FT_HTTP_404        0x00000200
#define HLV_HTTP_UPSTREAM_FT_HTTP_429        0x00000400
#define HLV_HTTP_UPSTREAM_FT_UPDATING        0x00000800
#define HLV_HTTP_UPSTREAM_FT_BUSY_LOCK       0x00001000
#define HLV_HTTP_UPSTREAM_FT_MAX_WAITING     0x00002000
#define HLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT  0x00004000
#define HLV_HTTP_UPSTREAM_FT_NOLIVE          0x40000000
#define HLV_HTTP_UPSTREAM_FT_OFF             0x80000000

#define HLV_HTTP_UPSTREAM_FT_STATUS  (HLV_HTTP_UPSTREAM_FT_HTTP_500            \
                                      |HLV_HTTP_UPSTREAM_FT_HTTP_502           \
                                      |HLV_HTTP_UPSTREAM_FT_HTTP_503           \
                                      |HLV_HTTP_UPSTREAM_FT_HTTP_504           \
                                      |HLV_HTTP_UPSTREAM_FT_HTTP_403           \
                                      |HLV_HTTP_UPSTREAM_FT_HTTP_404           \
                                      |HLV_HTTP_UPSTREAM_FT_HTTP_429)

/* the marker bit the merge defaults of the bitmask settings carry */
#ifndef HLV_CONF_BITMASK_SET
#define HLV_CONF_BITMASK_SET                 1
#endif

/* what a protocol module's header parser returns for a broken header */
#define HLV_HTTP_UPSTREAM_INVALID_HEADER     40

/* group flags: made by an upstream block, then the server-line
 * parameters the group's balancer accepts */
#define HLV_HTTP_UPSTREAM_CREATE        0x0001
#define HLV_HTTP_UPSTREAM_WEIGHT        0x0002
#define HLV_HTTP_UPSTREAM_MAX_FAILS     0x0004
#define HLV_HTTP_UPSTREAM_FAIL_TIMEOUT  0x0008
#define HLV_HTTP_UPSTREAM_DOWN          0x0010
#define HLV_HTTP_UPSTREAM_BACKUP        0x0020
#define HLV_HTTP_UPSTREAM_MAX_CONNS     0x0100

#define HLV_HTTP_UPSTREAM_IGN_XA_REDIRECT    0x00000002
#define HLV_HTTP_UPSTREAM_IGN_XA_EXPIRES     0x00000004
#define HLV_HTTP_UPSTREAM_IGN_EXPIRES        0x00000008
#define HLV_HTTP_UPSTREAM_IGN_CACHE_CONTROL  0x00000010
#define HLV_HTTP_UPSTREAM_IGN_SET_COOKIE     0x00000020
#define HLV_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE  0x00000040
#define HLV_HTTP_UPSTREAM_IGN_XA_BUFFERING   0x00000080
#define HLV_HTTP_UPSTREAM_IGN_XA_CHARSET     0x00000100
#define HLV_HTTP_UPSTREAM_IGN_VARY           0x00000200


typedef struct hlv_http_upstream_srv_conf_s  hlv_http_upstream_srv_conf_t;


typedef struct {
    hlv_hash_t                       headers_in_hash;
    /* of hlv_http_upstream_srv_conf_t *, in order of creation */
    hlv_array_t                      upstreams;
    /* of hlv_http_file_cache_t *, every protocol module's; a cache's zone
     * tag is its module's record */
    hlv_array_t                      caches;
} hlv_http_upstream_main_conf_t;


/* at configuration time, once per group; HLV_OK or HLV_ERROR */
typedef hlv_int_t (*hlv_http_upstream_init_pt)(hlv_conf_t *cf,
    hlv_http_upstream_srv_conf_t *us);
/* per request, before the first attempt: installs the balancer's
 * operations and data in r->upstream->peer; HLV_OK or HLV_ERROR */
typedef hlv_int_t (*hlv_http_upstream_init_peer_pt)(hlv_http_request_t *r,
    hlv_http_upstream_srv_conf_t *us);


typedef struct {
    /* the balancer's set-up; null is round robin */
    hlv_http_upstream_init_pt        init_upstream;
    hlv_http_upstream_init_peer_pt   init;
    /* the balancer's group data: the round-robin lists */
    void                            *data;
} hlv_http_upstream_peer_t;


typedef struct {
    hlv_str_t                        name;
    hlv_addr_t                      *addrs;
    hlv_uint_t                       naddrs;
    hlv_uint_t                       weight;
    hlv_uint_t                       max_conns;
    hlv_uint_t                       max_fails;
    time_t                           fail_timeout;
    hlv_msec_t                       slow_start;
    hlv_uint_t                       down;

    unsigned                         backup:1;
} hlv_http_upstream_server_t;


struct hlv_http_upstream_srv_conf_s {
    hlv_http_upstream_peer_t         peer;
    void                           **srv_conf;

    /* of hlv_http_upstream_server_t; null for an implicit group of a
     * host with several addresses */
    hlv_array_t                     *servers;

    hlv_uint_t                       flags;
    hlv_str_t                        host;
    u_char                          *file_name;
    hlv_uint_t                       line;
    in_port_t                        port;
    hlv_uint_t                       no_port;  /* unsigned no_port:1 */

    hlv_shm_zone_t                  *shm_zone;
};


typedef struct {
    hlv_addr_t                      *addr;
    hlv_http_complex_value_t        *value;
    hlv_uint_t                       transparent; /* unsigned transparent:1 */
} hlv_http_upstream_local_t;


typedef struct {
    hlv_str_t                        key;
    hlv_str_t                        value;
    hlv_uint_t                       skip_empty;
} hlv_http_upstream_param_t;


/*
 * A location's backend settings, the first member of every protocol
 * module's location configuration.  The initialisers are the values at
 * creation (unset, or zero where the merge reads zero as unset); a module
 * whose values differ (gRPC, memcached) sets them after creating it.
 */
typedef struct {
    hlv_http_upstream_srv_conf_t    *upstream = nullptr;

    hlv_msec_t                       connect_timeout = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                       send_timeout = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                       read_timeout = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                       next_upstream_timeout =
                                         HLV_CONF_UNSET_MSEC;

    size_t                           send_lowat = HLV_CONF_UNSET_SIZE;
    size_t                           buffer_size = HLV_CONF_UNSET_SIZE;
    size_t                           limit_rate = HLV_CONF_UNSET_SIZE;

    size_t                           busy_buffers_size = 0;
    size_t                           max_temp_file_size = 0;
    size_t                           temp_file_write_size = 0;

    size_t                           busy_buffers_size_conf =
                                         HLV_CONF_UNSET_SIZE;
    size_t                           max_temp_file_size_conf =
                                         HLV_CONF_UNSET_SIZE;
    size_t                           temp_file_write_size_conf =
                                         HLV_CONF_UNSET_SIZE;

    hlv_bufs_t                       bufs{};

    hlv_uint_t                       ignore_headers = 0;
    hlv_uint_t                       next_upstream = 0;
    hlv_uint_t                       store_access = HLV_CONF_UNSET_UINT;
    hlv_uint_t                       next_upstream_tries = HLV_CONF_UNSET_UINT;
    hlv_flag_t                       buffering = HLV_CONF_UNSET;
    hlv_flag_t                       request_buffering = HLV_CONF_UNSET;
    hlv_flag_t                       pass_request_headers = HLV_CONF_UNSET;
    hlv_flag_t                       pass_request_body = HLV_CONF_UNSET;

    hlv_flag_t                       ignore_client_abort = HLV_CONF_UNSET;
    hlv_flag_t                       intercept_errors = HLV_CONF_UNSET;
    hlv_flag_t                       cyclic_temp_file = 0;
    hlv_flag_t                       force_ranges = HLV_CONF_UNSET;

    hlv_path_t                      *temp_path = nullptr;

    hlv_hash_t                       hide_headers_hash{};
    hlv_array_t                     *hide_headers = HLV_CONF_UNSET_PTR;
    hlv_array_t                     *pass_headers = HLV_CONF_UNSET_PTR;

    hlv_http_upstream_local_t       *local = HLV_CONF_UNSET_PTR;
    hlv_flag_t                       socket_keepalive = HLV_CONF_UNSET;

    /* the disk cache's settings: read once the cache is built */
    hlv_shm_zone_t                  *cache_zone = nullptr;
    hlv_http_complex_value_t        *cache_value = nullptr;

    hlv_uint_t                       cache_min_uses = HLV_CONF_UNSET_UINT;
    hlv_uint_t                       cache_use_stale = 0;
    hlv_uint_t                       cache_methods = 0;

    off_t                            cache_max_range_offset = HLV_CONF_UNSET;

    hlv_flag_t                       cache_lock = HLV_CONF_UNSET;
    hlv_msec_t                       cache_lock_timeout = HLV_CONF_UNSET_MSEC;
    hlv_msec_t                       cache_lock_age = HLV_CONF_UNSET_MSEC;

    hlv_flag_t                       cache_revalidate = HLV_CONF_UNSET;
    hlv_flag_t                       cache_convert_head = HLV_CONF_UNSET;
    hlv_flag_t                       cache_background_update = HLV_CONF_UNSET;

    hlv_array_t                     *cache_valid = HLV_CONF_UNSET_PTR;
    hlv_array_t                     *cache_bypass = HLV_CONF_UNSET_PTR;
    hlv_array_t                     *cache_purge = nullptr;
    hlv_array_t                     *no_cache = HLV_CONF_UNSET_PTR;

    hlv_array_t                     *store_lengths = nullptr;
    hlv_array_t                     *store_values = nullptr;

    signed                           cache:2 = -1;
    signed                           store:2 = -1;
    unsigned                         intercept_404:1 = 0;
    unsigned                         change_buffering:1 = 1;
    unsigned                         pass_trailers:1 = 0;
    unsigned                         preserve_output:1 = 0;

    /* TLS to the backend: the context is made by the merge, used once
     * connections to backends speak TLS */
    hlv_ssl_t                       *ssl = nullptr;
    hlv_flag_t                       ssl_session_reuse = HLV_CONF_UNSET;

    hlv_http_complex_value_t        *ssl_name = HLV_CONF_UNSET_PTR;
    hlv_flag_t                       ssl_server_name = HLV_CONF_UNSET;
    hlv_flag_t                       ssl_verify = HLV_CONF_UNSET;

    hlv_http_complex_value_t        *ssl_certificate = HLV_CONF_UNSET_PTR;
    hlv_http_complex_value_t        *ssl_certificate_key = HLV_CONF_UNSET_PTR;
    hlv_array_t                     *ssl_passwords = HLV_CONF_UNSET_PTR;
    /* where the two were named, for a file that cannot be loaded */
    hlv_conf_line_t                  ssl_certificate_at = { nullptr, 0 };
    hlv_conf_line_t                  ssl_certificate_key_at = { nullptr, 0 };

    /* the module's directive word ("proxy"), in messages */
    hlv_str_t                        module{};
} hlv_http_upstream_conf_t;


/* one try of an exchange; a record without peer separates exchanges */
typedef struct {
    hlv_uint_t                       status;
    hlv_msec_t                       response_time;
    hlv_msec_t                       connect_time;
    hlv_msec_t                       header_time;
    hlv_msec_t                       queue_time;
    off_t                            response_length;
    off_t                            bytes_received;
    off_t                            bytes_sent;

    hlv_str_t                       *peer;
} hlv_http_upstream_state_t;


typedef struct {
    hlv_list_t                       headers;
    hlv_list_t                       trailers;

    hlv_uint_t                       status_n;
    hlv_str_t                        status_line;

    hlv_table_elt_t                 *status;
    hlv_table_elt_t                 *date;
    hlv_table_elt_t                 *server;
    hlv_table_elt_t                 *connection;

    hlv_table_elt_t                 *expires;
    hlv_table_elt_t                 *etag;
    hlv_table_elt_t                 *x_accel_expires;
    hlv_table_elt_t                 *x_accel_redirect;
    hlv_table_elt_t                 *x_accel_limit_rate;

    hlv_table_elt_t                 *content_type;
    hlv_table_elt_t                 *content_length;

    hlv_table_elt_t                 *last_modified;
    hlv_table_elt_t                 *location;
    hlv_table_elt_t                 *refresh;
    hlv_table_elt_t                 *www_authenticate;
    hlv_table_elt_t                 *transfer_encoding;
    hlv_table_elt_t                 *vary;

    hlv_table_elt_t                 *cache_control;
    hlv_table_elt_t                 *set_cookie;

    off_t                            content_length_n;
    time_t                           last_modified_time;

    /* the rows of the lines, in order, when they were pushed again from
     * a cached file's kept parse (hlv_http_upstream_header_replay) */
    void                            *kept;

    unsigned                         connection_close:1;
    unsigned                         chunked:1;
    unsigned                         no_cache:1;
    unsigned                         expired:1;
} hlv_http_upstream_headers_in_t;


/* a backend address computed per request by the protocol module */
typedef struct {
    hlv_str_t                        host;
    in_port_t                        port;
    hlv_uint_t                       no_port; /* unsigned no_port:1 */

    hlv_uint_t                       naddrs;
    hlv_resolver_addr_t             *addrs;

    struct sockaddr                 *sockaddr;
    socklen_t                        socklen;
    hlv_str_t                        name;

    hlv_resolver_ctx_t              *ctx;
} hlv_http_upstream_resolved_t;


typedef void (*hlv_http_upstream_handler_pt)(hlv_http_request_t *r,
    hlv_http_upstream_t *u);


struct hlv_http_upstream_s {
    hlv_http_upstream_handler_pt     read_event_handler;
    hlv_http_upstream_handler_pt     write_event_handler;

    hlv_peer_connection_t            peer;

    /* the buffered relay; the protocol module allocates it */
    hlv_event_pipe_t                *pipe;

    hlv_chain_t                     *request_bufs;

    hlv_output_chain_ctx_t           output;
    hlv_chain_writer_ctx_t           writer;

    hlv_http_upstream_conf_t        *conf;
    hlv_http_upstream_srv_conf_t    *upstream;

    hlv_http_upstream_headers_in_t   headers_in;

    hlv_http_upstream_resolved_t    *resolved;

    hlv_buf_t                        from_client;

    hlv_buf_t                        buffer;
    off_t                            length;

    hlv_chain_t                     *out_bufs;
    hlv_chain_t                     *busy_bufs;
    hlv_chain_t                     *free_bufs;

    /*
     * Called when the body relay starts, in both modes: sets u->length
     * (unbuffered) or pipe->length (buffered).  HLV_OK or HLV_ERROR.
     */
    hlv_int_t                      (*input_filter_init)(void *data);
    /*
     * Unbuffered mode, after each read: takes the bytes just read at
     * u->buffer.last, appends buffers to u->out_bufs, advances
     * buffer.last and lowers u->length.  HLV_OK or HLV_ERROR.
     */
    hlv_int_t                      (*input_filter)(void *data, ssize_t bytes);
    void                            *input_filter_ctx;

    /* when the disk cache looks the request up: adds the key parts to
     * r->cache->keys.  HLV_OK or HLV_ERROR */
    hlv_int_t                      (*create_key)(hlv_http_request_t *r);
    /*
     * Once, after the client body is read and before the address is
     * chosen: builds u->request_bufs (preset to the client body's
     * buffers).  A streamed body (r->request_body_no_buffering) is the
     * machinery's to send as it comes: leave its buffers out.  HLV_OK,
     * anything else ends the request with 500.
     */
    hlv_int_t                      (*create_request)(hlv_http_request_t *r);
    /*
     * Before a retry of a request already sent (and before answering from
     * a stale cache entry): resets the parser and per-request output
     * state.  HLV_OK, or a status the exchange ends with.
     */
    hlv_int_t                      (*reinit_request)(hlv_http_request_t *r);
    /*
     * Each time bytes arrive while the header is incomplete: parses
     * u->buffer from pos to last into u->headers_in (status_n,
     * status_line, the header list), leaves buffer.pos at the first body
     * byte, sets u->keepalive and u->upgrade where its protocol says so.
     * HLV_OK, HLV_AGAIN (more bytes), HLV_HTTP_UPSTREAM_INVALID_HEADER or
     * HLV_ERROR (the exchange ends with 500).
     */
    hlv_int_t                      (*process_header)(hlv_http_request_t *r);
    /* never called by the machinery */
    void                           (*abort_request)(hlv_http_request_t *r);
    /* once, when the exchange ends, before the peer is given back:
     * releases the protocol's state; rc is what the exchange ends with */
    void                           (*finalize_request)(hlv_http_request_t *r,
                                        hlv_int_t rc);
    /* by the Location and Refresh copy handlers: rewrites the value from
     * prefix on.  HLV_OK, HLV_DECLINED (left as is), HLV_ERROR */
    hlv_int_t                      (*rewrite_redirect)(hlv_http_request_t *r,
                                        hlv_table_elt_t *h, size_t prefix);
    /* by the Set-Cookie copy handler.  HLV_OK, HLV_DECLINED, HLV_ERROR */
    hlv_int_t                      (*rewrite_cookie)(hlv_http_request_t *r,
                                        hlv_table_elt_t *h);

    hlv_msec_t                       start_time;

    hlv_http_upstream_state_t       *state;

    hlv_str_t                        method;
    hlv_str_t                        schema;
    hlv_str_t                        uri;

    hlv_str_t                        ssl_name;

    /* the request cleanup's handler slot; null once finalised */
    hlv_http_cleanup_pt             *cleanup;

    unsigned                         store:1;
    unsigned                         cacheable:1;
    unsigned                         accel:1;
    unsigned                         ssl:1;
    unsigned                         cache_status:3;

    unsigned                         buffering:1;
    unsigned                         keepalive:1;
    unsigned                         upgrade:1;
    unsigned                         error:1;

    unsigned                         request_sent:1;
    unsigned                         request_body_sent:1;
    unsigned                         request_body_blocked:1;
    unsigned                         header_sent:1;
};


/* the failure kind of a backend status, for the next-upstream masks */
typedef struct {
    hlv_uint_t                       status;
    hlv_uint_t                       mask;
} hlv_http_upstream_next_t;


/*
 * What one protocol module gives the shared settings: its directive word,
 * the families of directives it has (HLV_HTTP_UPSTREAM_HAS_* of the module
 * column), its next-upstream names, its default hidden headers and its
 * temporary directory.
 */
#define HLV_HTTP_UPSTREAM_PROXY      0x01
#define HLV_HTTP_UPSTREAM_FASTCGI    0x02
#define HLV_HTTP_UPSTREAM_UWSGI      0x04
#define HLV_HTTP_UPSTREAM_SCGI       0x08
#define HLV_HTTP_UPSTREAM_GRPC       0x10
#define HLV_HTTP_UPSTREAM_MEMCACHED  0x20

typedef struct {
    hlv_str_t                        word;
    /* one of the module bits above: the column of the families table */
    hlv_uint_t                       column;
    hlv_conf_bitmask_t              *next_upstream_masks;
    /* ended by an empty name; null: no hidden headers */
    hlv_str_t                       *hide_headers;
    /* name "<word>_temp", levels 1 2; an empty name: no temporary files */
    hlv_path_init_t                  temp_path;
    /* the hide hash's name in messages */
    const char                      *hide_hash_name;
} hlv_http_upstream_module_conf_t;


/* the modules with a disk cache, and those with TLS to the backend */
#define HLV_HTTP_UPSTREAM_CACHING    (HLV_HTTP_UPSTREAM_PROXY               \
                                      |HLV_HTTP_UPSTREAM_FASTCGI            \
                                      |HLV_HTTP_UPSTREAM_UWSGI              \
                                      |HLV_HTTP_UPSTREAM_SCGI)
#define HLV_HTTP_UPSTREAM_TLS        (HLV_HTTP_UPSTREAM_PROXY               \
                                      |HLV_HTTP_UPSTREAM_UWSGI              \
                                      |HLV_HTTP_UPSTREAM_GRPC)


/*
 * TLS to the backend kept in the module's own location settings (proxy,
 * uwsgi, gRPC).  The initialisers are the values at creation.
 */
typedef struct {
    /* the pass URL names the TLS scheme or holds variables */
    hlv_flag_t                       ssl = 0;
    hlv_uint_t                       ssl_protocols = 0;
    hlv_str_t                        ssl_ciphers{};
    hlv_uint_t                       ssl_verify_depth = HLV_CONF_UNSET_UINT;
    hlv_str_t                        ssl_trusted_certificate{};
    hlv_str_t                        ssl_crl{};
    hlv_array_t                     *ssl_conf_commands = HLV_CONF_UNSET_PTR;
} hlv_http_upstream_ssl_conf_t;


/* a module with TLS to the backend begins its location settings with
 * both records, the shared one and then its TLS one */
typedef struct {
    hlv_http_upstream_conf_t         upstream;
    hlv_http_upstream_ssl_conf_t     ssl;
} hlv_http_upstream_tls_conf_t;


/*
 * What a module's own location settings give the shared merge, filled by
 * its merge_loc_conf for one merge.  Every member may be left null.
 */
typedef struct {
    /* the module's whole location settings: this level and the enclosing */
    void                            *conf;
    void                            *prev;

    /* the module's cache key, this level's and the enclosing level's */
    hlv_http_complex_value_t        *cache_key;
    hlv_http_complex_value_t        *prev_cache_key;

    /* the module's TLS settings, this level's and the enclosing level's */
    hlv_http_upstream_ssl_conf_t    *ssl;
    hlv_http_upstream_ssl_conf_t    *prev_ssl;

    /* called after the TLS settings and before the hidden headers: merges
     * the module's own settings.  HLV_CONF_OK, or HLV_CONF_ERROR after an
     * EMERG */
    char                          *(*merge)(hlv_conf_t *cf, void *conf,
                                        void *prev);
    /* whether a level's pass target holds variables */
    bool                           (*target_vars)(const void *conf);
    /* called for an unnamed location without a target of its own: copies
     * the enclosing level's target parts other than the group */
    void                           (*inherit_target)(void *conf,
                                        const void *prev);
    /* installed in a limit_except block that has a target and no handler */
    hlv_http_handler_pt              handler;
    /* the module's own sizes of the hidden headers' hash, read once its
     * merge has run; null: 512 and 64 */
    const hlv_uint_t                *hash_max_size;
    const hlv_uint_t                *hash_bucket_size;
} hlv_http_upstream_merge_t;


/* the six protocol modules' records, in the order of the bits above */
extern hlv_http_upstream_module_conf_t  hlv_http_upstream_module_confs[];

/* how many rows of directives a module's families can make at most */
#define HLV_HTTP_UPSTREAM_FAMILY_ROWS  80


hlv_int_t hlv_http_upstream_create(hlv_http_request_t *r);
void hlv_http_upstream_init(hlv_http_request_t *r);
void hlv_http_upstream_finalize_request(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_int_t rc);
void hlv_http_upstream_next(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_uint_t ft_type);

/*
 * The backend header table.  A protocol parser calls
 * hlv_http_upstream_header_in() for each line it pushes onto
 * u->headers_in.headers (hash, lower-cased key and NUL-terminated value
 * set): HLV_OK, HLV_HTTP_UPSTREAM_INVALID_HEADER or HLV_ERROR, to be
 * returned as the parser's result.  hlv_http_upstream_process_headers()
 * copies the lines into the client response: HLV_OK, or HLV_DONE when it
 * has taken the request over (an X-Accel-Redirect, or an error).
 */
/* fresh header lists and the values at creation, for another header */
hlv_int_t hlv_http_upstream_reset_headers_in(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
hlv_int_t hlv_http_upstream_init_headers_in_hash(hlv_conf_t *cf,
    hlv_hash_t *hash);
hlv_int_t hlv_http_upstream_header_in(hlv_http_request_t *r,
    hlv_table_elt_t *h);
hlv_int_t hlv_http_upstream_process_headers(hlv_http_request_t *r,
    hlv_http_upstream_t *u);

/*
 * A cached file's header parsed once.  While a protocol parser reads the
 * stored header of a hit whose bytes the open file cache holds with no
 * form kept yet (hlv_http_upstream_header_keepable), it records the hash
 * of each line it pushes as parsed, and once the header is complete keeps
 * the status and lines with those bytes (hlv_http_upstream_header_keep;
 * owner tells the parsers apart).  A later hit of the same bytes pushes
 * them again, each through its handler as the parse would, instead of
 * parsing (hlv_http_upstream_header_replay): HLV_DECLINED when nothing is
 * kept, else as hlv_http_upstream_header_in() would have.
 */
bool hlv_http_upstream_header_keepable(hlv_http_request_t *r);
void hlv_http_upstream_header_keep(hlv_http_request_t *r,
    hlv_http_upstream_t *u, const void *owner, hlv_array_t *hashes);
hlv_int_t hlv_http_upstream_header_replay(hlv_http_request_t *r,
    hlv_http_upstream_t *u, const void *owner);
/* the seconds of a max-age up to ',', ';', ' ' or last; HLV_ERROR for
 * another byte or a value that now + n cannot hold */
hlv_int_t hlv_http_upstream_parse_seconds(u_char *p, u_char *last,
    time_t *n);
/* a Content-Type value's media type length and charset parameter */
void hlv_http_upstream_split_content_type(hlv_str_t *value, size_t *type_len,
    hlv_str_t *charset);

/*
 * The relay, once the header was processed: sends it and relays the body
 * buffered (u->pipe, set up by the protocol module with its input
 * filter), unbuffered (u->input_filter, or the default one below) or as a
 * tunnel (u->upgrade).
 */
void hlv_http_upstream_send_response(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
/* a body buffer over n bytes at pos, appended to u->out_bufs; null when
 * out of memory */
hlv_buf_t *hlv_http_upstream_out_buf(hlv_http_request_t *r,
    hlv_http_upstream_t *u, u_char *pos, size_t n);
/* a pipe input filter's body buffer over n bytes at pos inside the raw
 * buffer buf, appended to p->in; null when out of memory */
hlv_buf_t *hlv_http_upstream_pipe_buf(hlv_event_pipe_t *p, hlv_buf_t *buf,
    u_char *pos, size_t n);
/* the end of a pipe input filter's pass over the raw buffer buf: the
 * last body buffer taken from it (b, may be null) frees it once sent, or
 * with none taken it goes back to the pipe's free list */
hlv_int_t hlv_http_upstream_pipe_release(hlv_event_pipe_t *p, hlv_buf_t *buf,
    hlv_buf_t *b);
/* a pass target with variables, evaluated into url->url, parsed for the
 * request without resolving; a refusal is logged; HLV_OK or HLV_ERROR */
hlv_int_t hlv_http_upstream_parse_target(hlv_http_request_t *r,
    hlv_url_t *url);
/* the request's backend, r->upstream->resolved, from a parsed target
 * (its first address when it has one); HLV_OK or HLV_ERROR */
hlv_int_t hlv_http_upstream_set_resolved(hlv_http_request_t *r,
    const hlv_url_t *url);
/* cl's buffer followed by copied descriptors of the buffered client body
 * in u->request_bufs, which becomes the chain: the body goes out as it
 * is and a retry finds its own descriptors untouched; HLV_OK or
 * HLV_ERROR */
hlv_int_t hlv_http_upstream_link_body(hlv_http_request_t *r,
    hlv_chain_t *cl);
hlv_int_t hlv_http_upstream_non_buffered_filter_init(void *data);
hlv_int_t hlv_http_upstream_non_buffered_filter(void *data, ssize_t bytes);
void hlv_http_upstream_store(hlv_http_request_t *r, hlv_http_upstream_t *u);
/* false for a path with "/../", "/./" or a NUL: not stored */
bool hlv_http_upstream_store_path_safe(const hlv_str_t *path);
char *hlv_http_upstream_store_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
/* "<word>_cache"; post is the module's record, the zone's owner tag */
char *hlv_http_upstream_cache_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
/* "<word>_cache_key": the key, a complex value at offset in the module's
 * own location settings */
char *hlv_http_upstream_cache_key_set_slot(hlv_conf_t *cf,
    hlv_command_t *cmd, void *conf);
/* a create_key step: the value of the key as the one key string.  HLV_OK
 * or HLV_ERROR */
hlv_int_t hlv_http_upstream_cache_key(hlv_http_request_t *r,
    hlv_http_complex_value_t *key);

/* a pending error on a backend connection (logged): HLV_ERROR, else OK */
hlv_int_t hlv_http_upstream_test_connect(hlv_connection_t *c);
/* the TLS step is over on the peer connection: the request goes out */
void hlv_http_upstream_connected(hlv_http_request_t *r,
    hlv_http_upstream_t *u);

/*
 * TLS to the backend.  hlv_http_upstream_ssl_name() settles u->ssl_name
 * before a peer is chosen (a kept connection is matched on it): HLV_OK or
 * HLV_ERROR.  hlv_http_upstream_ssl_init_connection() runs the handshake
 * on a new connection and goes on with hlv_http_upstream_connected(), or
 * to the next peer, or ends the exchange.
 */
hlv_int_t hlv_http_upstream_ssl_name(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
void hlv_http_upstream_ssl_init_connection(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_connection_t *c);
char *hlv_http_upstream_ssl_certificate(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
char *hlv_http_upstream_ssl_password_file(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);

hlv_http_upstream_srv_conf_t *hlv_http_upstream_add(hlv_conf_t *cf,
    hlv_url_t *u, hlv_uint_t flags);

/*
 * The shared steps of a *_pass directive: the location gets the module's
 * handler and, when redirect is set and its name ends in '/', the
 * redirect that adds the slash; the location's core conf is returned.
 */
hlv_http_core_loc_conf_t *hlv_http_upstream_pass_location(hlv_conf_t *cf,
    hlv_http_handler_pt handler, bool redirect);
/* a target with n variables, compiled into complete length and value
 * programs; HLV_CONF_OK or HLV_CONF_ERROR */
char *hlv_http_upstream_pass_compile(hlv_conf_t *cf, hlv_str_t *url,
    hlv_uint_t n, hlv_array_t **lengths, hlv_array_t **values);
/* a literal target, from skip on, added as a group left unresolved;
 * u is filled for the caller; NULL on error */
hlv_http_upstream_srv_conf_t *hlv_http_upstream_pass_add(hlv_conf_t *cf,
    hlv_url_t *u, const hlv_str_t *url, size_t skip,
    in_port_t default_port = 0, bool uri_part = false);
char *hlv_http_upstream_bind_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
char *hlv_http_upstream_param_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
hlv_int_t hlv_http_upstream_hide_headers_hash(hlv_conf_t *cf,
    hlv_http_upstream_conf_t *conf, hlv_http_upstream_conf_t *prev,
    hlv_str_t *default_hide_headers, hlv_hash_init_t *hash);

/*
 * The module's directive table: its own rows (ended by a null command)
 * followed by the rows of every family its column has, named
 * "<word>_<suffix>"; names are written into names.  HLV_ERROR when rows
 * or names run short (a build mistake, caught by the unit tests).
 */
hlv_int_t hlv_http_upstream_make_commands(
    const hlv_http_upstream_module_conf_t *m, const hlv_command_t *own,
    hlv_command_t *rows, size_t nrows, u_char *names, size_t size);

/*
 * The shared settings' merge: each setting of a family the module has
 * takes this level's value, the enclosing level's or the default, then
 * the cross-checks (EMERG, the load stops); own (may be null) brings the
 * steps on the module's own settings, the pass target's inheritance and
 * the limit_except handler.  HLV_CONF_OK or HLV_CONF_ERROR.
 */
char *hlv_http_upstream_merge_conf(hlv_conf_t *cf,
    hlv_http_upstream_conf_t *conf, hlv_http_upstream_conf_t *prev,
    const hlv_http_upstream_module_conf_t *m,
    const hlv_http_upstream_merge_t *own = nullptr);


extern hlv_module_t        hlv_http_upstream_module;
extern hlv_conf_bitmask_t  hlv_http_upstream_cache_method_mask[];
extern hlv_conf_bitmask_t  hlv_http_upstream_ignore_headers_masks[];

HLV_C_END


/* whether a group is the one of this host name (case is not told apart) */
static inline bool
hlv_http_upstream_host_is(const hlv_http_upstream_srv_conf_t *uscf,
    const hlv_str_t *host)
{
    return uscf->host.len == host->len
           && hlv_strncasecmp(uscf->host.data, host->data, host->len) == 0;
}


/* a directive table built from the families when the module is loaded */
template <size_t N>
struct hlv_http_upstream_commands_t {
    hlv_command_t  rows[N];
    u_char         names[N * 48];

    hlv_http_upstream_commands_t(const hlv_http_upstream_module_conf_t &m,
        const hlv_command_t *own)
    {
        (void) hlv_http_upstream_make_commands(&m, own, rows, N, names,
                                               sizeof(names));
    }
};

#endif /* HLV_HTTP_UPSTREAM_H_INCLUDED_ */
