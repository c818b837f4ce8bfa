/*
 * Holds the state of one HTTP request, from the first header byte to the log line, and declares
 * the calls that move it along. A connection is initialised, a request is created for it, its URI
 * and headers are processed, and the response leaves through the header and body filter chains
 * before the request is finalised and freed. Main requests and subrequests share one structure,
 * tied together by the main, parent, postponed and posted_requests links. Modules keep their own
 * state in the request's ctx array through the accessors at the end. The general HTTP header must
 * be included first, or the build stops.
 */
#ifndef HLV_HTTP_REQUEST_H_INCLUDED_
#define HLV_HTTP_REQUEST_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_request.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* URI changes served; the request's budget is one more */
#define HLV_HTTP_MAX_URI_CHANGES           10
/* subrequests below the main request; the request's budget is one more */
#define HLV_HTTP_MAX_SUBREQUESTS           50

/* must be 2^n */
#define HLV_HTTP_LC_HEADER_LEN             32


#define HLV_HTTP_DISCARD_BUFFER_SIZE       4096

/*
 * Header lines a request's lists hold before they take another part: most
 * requests and responses carry fewer, and a response held open for long
 * keeps its lists all the while
 */
#define HLV_HTTP_HEADER_LINES_PART         8
#define HLV_HTTP_LINGERING_BUFFER_SIZE     4096


#define HLV_HTTP_VERSION_9                 9
#define HLV_HTTP_VERSION_10                1000
#define HLV_HTTP_VERSION_11                1001
#define HLV_HTTP_VERSION_20                2000

#define HLV_HTTP_UNKNOWN                   0x00000001
#define HLV_HTTP_GET                       0x00000002
#define HLV_HTTP_HEAD                      0x00000004
#define HLV_HTTP_POST                      0x00000008
#define HLV_HTTP_PUT                       0x00000010
#define HLV_HTTP_DELETE                    0x00000020
#define HLV_HTTP_MKCOL                     0x00000040
#define HLV_HTTP_COPY                      0x00000080
#define HLV_HTTP_MOVE                      0x00000100
#define HLV_HTTP_OPTIONS                   0x00000200
#define HLV_HTTP_PROPFIND                  0x00000400
#define HLV_HTTP_PROPPATCH                 0x00000800
#define HLV_HTTP_LOCK                      0x00001000
#define HLV_HTTP_UNLOCK                    0x00002000
#define HLV_HTTP_PATCH                     0x00004000
#define HLV_HTTP_TRACE                     0x00008000
#define HLV_HTTP_CONNECT                   0x00010000

#define HLV_HTTP_CONNECTION_CLOSE          1
#define HLV_HTTP_CONNECTION_KEEP_ALIVE     2


#define HLV_NONE                           1


#define HLV_HTTP_PARSE_HEADER_DONE         1

#define HLV_HTTP_CLIENT_ERROR              10
#define HLV_HTTP_PARSE_INVALID_METHOD      10
#define HLV_HTTP_PARSE_INVALID_REQUEST     11
#define HLV_HTTP_PARSE_INVALID_VERSION     12
#define HLV_HTTP_PARSE_INVALID_09_METHOD   13

#define HLV_HTTP_PARSE_INVALID_HEADER      14


/* unused                                  1 */
#define HLV_HTTP_SUBREQUEST_IN_MEMORY      2
#define HLV_HTTP_SUBREQUEST_WAITED         4
#define HLV_HTTP_SUBREQUEST_CLONE          8
#define HLV_HTTP_SUBREQUEST_BACKGROUND     16

#define HLV_HTTP_LOG_UNSAFE                1


#define HLV_HTTP_CONTINUE                  100
#define HLV_HTTP_SWITCHING_PROTOCOLS       101
#define HLV_HTTP_PROCESSING                102

#define HLV_HTTP_OK                        200
#define HLV_HTTP_CREATED                   201
#define HLV_HTTP_ACCEPTED                  202
#define HLV_HTTP_NO_CONTENT                204
#define HLV_HTTP_PARTIAL_CONTENT           206

#define HLV_HTTP_SPECIAL_RESPONSE          300
#define HLV_HTTP_MOVED_PERMANENTLY         301
#define HLV_HTTP_MOVED_TEMPORARILY         302
#define HLV_HTTP_SEE_OTHER                 303
#define HLV_HTTP_NOT_MODIFIED              304
#define HLV_HTTP_TEMPORARY_REDIRECT        307
#define HLV_HTTP_PERMANENT_REDIRECT        308

#define HLV_HTTP_BAD_REQUEST               400
#define HLV_HTTP_UNAUTHORIZED              401
#define HLV_HTTP_FORBIDDEN                 403
#define HLV_HTTP_NOT_FOUND                 404
#define HLV_HTTP_NOT_ALLOWED               405
#define HLV_HTTP_REQUEST_TIME_OUT          408
#define HLV_HTTP_CONFLICT                  409
#define HLV_HTTP_LENGTH_REQUIRED           411
#define HLV_HTTP_PRECONDITION_FAILED       412
#define HLV_HTTP_REQUEST_ENTITY_TOO_LARGE  413
#define HLV_HTTP_REQUEST_URI_TOO_LARGE     414
#define HLV_HTTP_UNSUPPORTED_MEDIA_TYPE    415
#define HLV_HTTP_RANGE_NOT_SATISFIABLE     416
#define HLV_HTTP_MISDIRECTED_REQUEST       421
#define HLV_HTTP_TOO_MANY_REQUESTS         429


/* internal statuses: logged, never sent as such */

/* the request is closed without a response */
#define HLV_HTTP_CLOSE                     444

#define HLV_HTTP_REQUEST_HEADER_TOO_LARGE  494

#define HLV_HTTPS_CERT_ERROR               495
#define HLV_HTTPS_NO_CERT                  496

/* plain HTTP sent to a TLS address */
#define HLV_HTTP_TO_HTTPS                  497

/* the client closed the connection before the response was sent */
#define HLV_HTTP_CLIENT_CLOSED_REQUEST     499


#define HLV_HTTP_INTERNAL_SERVER_ERROR     500
#define HLV_HTTP_NOT_IMPLEMENTED           501
#define HLV_HTTP_BAD_GATEWAY               502
#define HLV_HTTP_SERVICE_UNAVAILABLE       503
#define HLV_HTTP_GATEWAY_TIME_OUT          504
#define HLV_HTTP_VERSION_NOT_SUPPORTED     505
#define HLV_HTTP_INSUFFICIENT_STORAGE      507


#define HLV_HTTP_LOWLEVEL_BUFFERED         0xf0
#define HLV_HTTP_WRITE_BUFFERED            0x10
#define HLV_HTTP_GZIP_BUFFERED             0x20
#define HLV_HTTP_SSI_BUFFERED              0x01
#define HLV_HTTP_SUB_BUFFERED              0x02
#define HLV_HTTP_COPY_BUFFERED             0x04


typedef enum {
    /* Being 0, this is the state of a request whose memory has just been zeroed. The request
       stores the state in the 4-bit http_state, which holds 0 to 15; the last value here is 8, so
       seven more states can be added before that field must grow. */
    HLV_HTTP_INITING_REQUEST_STATE = 0,
    HLV_HTTP_READING_REQUEST_STATE,
    HLV_HTTP_PROCESS_REQUEST_STATE,

    HLV_HTTP_CONNECT_UPSTREAM_STATE,
    HLV_HTTP_WRITING_UPSTREAM_STATE,
    HLV_HTTP_READING_UPSTREAM_STATE,

    HLV_HTTP_WRITING_REQUEST_STATE,
    HLV_HTTP_LINGERING_CLOSE_STATE,
    HLV_HTTP_KEEPALIVE_STATE
} hlv_http_state_e;


/* files a known request header line; HLV_OK, or HLV_ERROR once finalised */

/* appends the request's part of an error-log line */


typedef struct {
    /* A row of the hlv_http_headers_in table. The handler lets each known header be filed in its
       own way, with the offset there for handlers that serve more than one header. */
    hlv_str_t                         name;
    hlv_uint_t                        offset;
    hlv_http_header_handler_pt        handler;
} hlv_http_header_t;


/* A row of the hlv_http_headers_out table. Response lines are produced by the server and not
   parsed, so a row has no handler, unlike its request counterpart. */
typedef struct {
    hlv_str_t                         name;
    hlv_uint_t                        offset;
} hlv_http_header_out_t;


/* The list owns the header lines; the named pointers below lead to single lines, so that code
   needing one of them does not have to search the list. They point at elements and hold no copies,
   so a change made through a pointer is a change to the line in the list. */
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

    /* Two bits hold 0 to 3, enough for HLV_HTTP_CONNECTION_CLOSE (1) and
       HLV_HTTP_CONNECTION_KEEP_ALIVE (2), with 0 left for a request where neither has been
       recorded. */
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

    /* the browser flags above hold: read them through hlv_http_browser() */
    unsigned                          browser_known:1;
} hlv_http_headers_in_t;


/* The response header as the filters see it before it is written. Several facts are held twice,
   once as a value and once as a pointer to a line in the list, for example content_length_n and
   content_length. Code that changes one must bring the other into step, which is what the clear
   functions at the end of the header do. */
typedef struct {
    hlv_list_t                        headers;
    /* Trailers travel after the body, while headers go out before it, so the two lists cannot be
       merged. */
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

    /* A pointer, where charset below is a plain string, so that null can stand for no override at
       all. */
    hlv_str_t                        *override_charset;

    /* Separate from content_type.len, because the type may still be needed when the string's own
       length no longer gives it, as in the not_modified case. Code that wants the type of the
       original response should pair this length with content_type.data. */
    size_t                            content_type_len;
    hlv_str_t                         content_type;
    hlv_str_t                         charset;
    u_char                           *content_type_lowcase;
    hlv_uint_t                        content_type_hash;

    /* -1 means that the length is unknown, as hlv_http_clear_content_length() sets it. 0 is
       different: it states a known, empty body. */
    off_t                             content_length_n;
    off_t                             content_offset;
    time_t                            date_time;
    time_t                            last_modified_time;

    /*
     * the cached texts of the file sent; each is used only while the
     * value it was built from is still the response's
     */
    hlv_open_file_data_t             *file_data;
} hlv_http_headers_out_t;


typedef void (*hlv_http_client_body_handler_pt)(hlv_http_request_t *r);

/* State of reading the client's body, kept outside the request structure and reached by a pointer.
   It has to persist between read events, since a body may arrive over many of them. */
typedef struct {
    hlv_temp_file_t                  *temp_file;
    hlv_chain_t                      *bufs;
    hlv_buf_t                        *buf;
    off_t                             rest;
    off_t                             received;
    hlv_chain_t                      *free;
    hlv_chain_t                      *busy;
    hlv_http_chunked_t               *chunked;
    /* Stored because hlv_http_read_client_request_body() can return HLV_AGAIN: the body is then
       completed by a later event, when the arguments of the original call are gone. */
    hlv_http_client_body_handler_pt   post_handler;
    unsigned                          filter_need_buffering:1;
    unsigned                          last_sent:1;
    unsigned                          last_saved:1;
} hlv_http_request_body_t;


/* State that belongs to the connection and not to one request. A request reaches it through its
   http_connection pointer, so a change made by one request is seen by whatever uses the same
   connection next. */
typedef struct {
    hlv_http_addr_conf_t             *addr_conf;
    hlv_http_conf_ctx_t              *conf_ctx;

    hlv_str_t                        *ssl_servername;
    hlv_http_regex_t                 *ssl_servername_regex;

    /* large header buffers in use, newest first */
    hlv_chain_t                      *busy;
    hlv_int_t                         nbusy;

    hlv_chain_t                      *free;

    unsigned                          ssl:1;
    unsigned                          proxy_protocol:1;
} hlv_http_connection_t;


typedef void (*hlv_http_cleanup_pt)(void *data);

typedef struct hlv_http_cleanup_s  hlv_http_cleanup_t;

/* An entry in the singly linked list headed by the request's cleanup field. The handler is given
   data and nothing else, not even the request, so everything it has to release must be reachable
   from data. */
struct hlv_http_cleanup_s {
    hlv_http_cleanup_pt               handler;
    void                             *data;
    hlv_http_cleanup_t               *next;
};


/* Receives the result code of the subrequest as well as the registered data, and returns a code
   itself, so it can pass rc on or report another result. */
typedef hlv_int_t (*hlv_http_post_subrequest_pt)(hlv_http_request_t *r,
    void *data, hlv_int_t rc);

/* Bundles the callback with its argument so that hlv_http_subrequest() takes one pointer for both.
   The request refers to such a pair by pointer in post_subrequest, so the pair it points to must
   stay valid until the subrequest has ended. */
typedef struct {
    hlv_http_post_subrequest_pt       handler;
    void                             *data;
} hlv_http_post_subrequest_t;


typedef struct hlv_http_postponed_request_s  hlv_http_postponed_request_t;

/* One node has room for a request and for a chain of output, so a single list can keep subrequests
   and pieces of output in sequence. The list starts at the request's postponed field. */
struct hlv_http_postponed_request_s {
    hlv_http_request_t               *request;
    hlv_chain_t                      *out;
    hlv_http_postponed_request_t     *next;
};


typedef struct hlv_http_posted_request_s  hlv_http_posted_request_t;

/* A node of the queue that starts at posted_requests and is worked off by
   hlv_http_run_posted_requests(). It is small on purpose of reuse: one fits into the parser fields
   of a terminating request. */
struct hlv_http_posted_request_s {
    hlv_http_request_t               *request;
    hlv_http_posted_request_t        *next;
};


/* One structure serves main requests and subrequests alike. The order of the fields matters at the
   end: from uri_start on, the memory is overwritten when hlv_http_ephemeral() is used, so a field
   that is still needed while a request terminates must be placed above uri_start. */
struct hlv_http_request_s {
    uint32_t                          signature;         /* "HTTP" */

    hlv_connection_t                 *connection;

    /* One slot per module, indexed by the module's ctx_index. A slot is null until the module
       stores a context, so read it through hlv_http_get_ctx() and test the result. */
    void                            **ctx;
    void                            **main_conf;
    void                            **srv_conf;
    void                            **loc_conf;

    /* run by the connection's read and write events for this request */
    hlv_http_event_handler_pt         read_event_handler;
    hlv_http_event_handler_pt         write_event_handler;

    hlv_http_cache_t                 *cache;

    hlv_http_upstream_t              *upstream;
    hlv_array_t                      *upstream_states;

    hlv_pool_t                       *pool;
    hlv_buf_t                        *header_in;

    hlv_http_headers_in_t             headers_in;
    hlv_http_headers_out_t            headers_out;

    hlv_http_request_body_t          *request_body;

    time_t                            lingering_time;
    time_t                            start_sec;
    hlv_msec_t                        start_msec;

    /* One of the HLV_HTTP_GET family, each a bit of its own, so several methods can be tested at
       once. For example, HLV_HTTP_GET | HLV_HTTP_HEAD is 0x2 | 0x4 = 0x6, and a POST (0x8) masked
       with it gives 0. */
    hlv_uint_t                        method;
    /* Major version times 1000 plus the minor: 1.1 gives 1 * 1000 + 1 = 1001 and 0.9 gives 9.
       Versions therefore compare as plain integers, and "older than 1.1" is a test for less than
       HLV_HTTP_VERSION_11. */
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
    /* main leads straight to the top of the tree of subrequests, parent goes up a single level.
       State that concerns the whole exchange with the client belongs to the main request and
       should be reached through main. */
    hlv_http_request_t               *main;
    hlv_http_request_t               *parent;
    hlv_http_postponed_request_t     *postponed;
    hlv_http_post_subrequest_t       *post_subrequest;
    /* Head of the queue of requests waiting to run; hlv_http_post_request() adds to it. */
    hlv_http_posted_request_t        *posted_requests;

    hlv_int_t                         phase_handler;
    hlv_http_handler_pt               content_handler;
    hlv_uint_t                        access_code;

    hlv_http_variable_value_t        *variables;

    hlv_uint_t                        ncaptures;
    /* Integer positions that have meaning only together with captures_data, the text they refer
       to, and ncaptures, which bounds them. Replace the three together, or a capture would be cut
       from the wrong text. */
    int                              *captures;
    u_char                           *captures_data;

    size_t                            limit_rate;
    size_t                            limit_rate_after;

    size_t                            header_size;

    off_t                             request_length;

    hlv_uint_t                        err_status;

    hlv_http_connection_t            *http_connection;
    hlv_http_v2_stream_t             *stream;

    hlv_http_log_handler_pt           log_handler;

    hlv_http_cleanup_t               *cleanup;

    /* An unsigned 16-bit counter: it holds at most 65535, and one more increment would wrap it to
       0. Each increment needs its matching decrement. */
    unsigned                          count:16;
    /* The budget starts one above HLV_HTTP_MAX_SUBREQUESTS, at 51, and eight bits hold up to 255.
       The limit can thus be raised to 254 before this field has to be widened. */
    unsigned                          subrequests:8;
    unsigned                          blocked:8;

    unsigned                          aio:1;

    /* Holds an hlv_http_state_e value. */
    unsigned                          http_state:4;

    /* URI with "/.", "//" or "#": to be normalised */
    unsigned                          complex_uri:1;

    /* URI with "%" */
    unsigned                          quoted_uri:1;

    /* URI with "+" */
    unsigned                          plus_in_uri:1;

    /* URI with empty path */
    unsigned                          empty_path_in_uri:1;

    unsigned                          invalid_header:1;

    unsigned                          add_uri_to_alias:1;
    unsigned                          valid_location:1;
    unsigned                          valid_unparsed_uri:1;
    unsigned                          uri_changed:1;
    /* The budget starts one above HLV_HTTP_MAX_URI_CHANGES, at 11, and four bits hold up to 15.
       Raising the limit to 15 would need 16 here, which is stored as 0, so widen the field first. */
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

    /* Tells "not decided yet" from "decided against": gzip_ok is 0 in both cases, so it means
       something only once this bit is set. */
    unsigned                          gzip_tested:1;
    unsigned                          gzip_ok:1;
    unsigned                          gzip_vary:1;

    unsigned                          realloc_captures:1;

    unsigned                          proxy:1;
    unsigned                          bypass_cache:1;
    unsigned                          no_cache:1;

    /* Two bits here and three in the next field allow values up to 3 and 7. A larger status would
       lose its high bits silently. */
    unsigned                          limit_conn_status:2;
    unsigned                          limit_req_status:3;

    /* Records that limit_rate was given a value explicitly. The number cannot say so itself, since
       0 could be either a chosen value or an untouched field. */
    unsigned                          limit_rate_set:1;
    unsigned                          limit_rate_after_set:1;

    unsigned                          pipeline:1;
    unsigned                          chunked:1;
    unsigned                          header_only:1;
    unsigned                          expect_trailers:1;
    unsigned                          keepalive:1;
    /* the header said "keep-alive": keepalive itself may be cleared
     * before the request is logged */
    unsigned                          keepalive_sent:1;
    unsigned                          lingering_close:1;
    unsigned                          discard_body:1;
    unsigned                          reading_body:1;
    unsigned                          internal:1;
    unsigned                          error_page:1;
    unsigned                          filter_finalize:1;
    /* the header guard's own 500: sent without the configured lines */
    unsigned                          header_refused:1;
    unsigned                          post_action:1;
    unsigned                          request_complete:1;
    unsigned                          request_output:1;
    unsigned                          header_sent:1;
    unsigned                          expect_tested:1;
    unsigned                          root_tested:1;
    unsigned                          done:1;
    unsigned                          logged:1;

    /* Holds only the low four bits, which suits HLV_HTTP_SSI_BUFFERED, HLV_HTTP_SUB_BUFFERED and
       HLV_HTTP_COPY_BUFFERED (0x01, 0x02, 0x04). The flags under the HLV_HTTP_LOWLEVEL_BUFFERED
       mask do not fit: 0x10 stored here becomes 0. */
    unsigned                          buffered:4;

    unsigned                          main_filter_need_in_memory:1;
    unsigned                          filter_need_in_memory:1;
    unsigned                          filter_need_temporary:1;
    unsigned                          preserve_body:1;
    unsigned                          allow_ranges:1;
    unsigned                          subrequest_ranges:1;
    unsigned                          single_range:1;
    unsigned                          disable_not_modified:1;
    /*
     * a 304 the not-modified filter made of a 200 without Content-Encoding:
     * content_type_len and content_type.data still give the 200's type
     */
    unsigned                          not_modified:1;
    unsigned                          stat_reading:1;
    unsigned                          stat_writing:1;
    unsigned                          stat_processing:1;

    unsigned                          background:1;
    unsigned                          health_check:1;

    /* parser state: everything below is scratch once the header is read */

    hlv_uint_t                        state;

    hlv_uint_t                        header_hash;
    hlv_uint_t                        lowcase_index;
    /* With a size of 2^n, an index can be wrapped by a mask instead of a division: 31 & 31 is 31
       and 32 & 31 is 0. The array has 32 bytes and no room for a terminator after a 32-byte name,
       so it must be read by length, and a longer name cannot be held whole. */
    u_char                            lowcase_header[HLV_HTTP_LC_HEADER_LEN];

    /* These mark places in the bytes being parsed and own nothing. If those bytes move to another
       buffer before the line is finished, the pointers must be moved by the same distance. */
    u_char                           *header_name_start;
    u_char                           *header_name_end;
    u_char                           *header_start;
    u_char                           *header_end;

    /* request-line parser pointers; reused by a terminating request */
    u_char                           *uri_start;
    u_char                           *uri_end;
    u_char                           *uri_ext;
    u_char                           *args_start;
    u_char                           *request_start;
    u_char                           *request_end;
    u_char                           *method_end;
    u_char                           *schema_start;
    u_char                           *schema_end;
    u_char                           *host_start;
    u_char                           *host_end;
    u_char                           *port_start;
    u_char                           *port_end;

    unsigned                          http_minor:16;
    unsigned                          http_major:16;
};


/* the parser pointers a terminating request no longer needs */
typedef struct {
    /* A queue node in memory the request already has, so a terminating request can be posted
       without an allocation that might fail. */
    hlv_http_posted_request_t         terminal_posted_request;
} hlv_http_ephemeral_t;

/* With 8-byte pointers the node takes 16 bytes, while the thirteen pointers from uri_start on take
   104, followed by the version bits. Only the room is checked here, not the use of the fields:
   anything inserted after uri_start becomes part of the memory that may be overwritten. */
static_assert(sizeof(hlv_http_ephemeral_t)
              <= sizeof(hlv_http_request_t) - offsetof(hlv_http_request_t,
                                                       uri_start),
              "the terminal posted request fits the parser pointers");


/* Gives the address of uri_start as raw memory, to be cast to hlv_http_ephemeral_t. Once something
   is written there, uri_start and the fields under the node no longer hold parser pointers and
   must not be read. */
#define hlv_http_ephemeral(r)  (void *) (&r->uri_start)


/* What the error log needs to describe the request at work. The log's data pointer leads here;
   request and current_request are separate, so that a subrequest can be named while the request it
   belongs to is kept. */
struct hlv_http_log_ctx_s {
    hlv_connection_t                 *connection;
    hlv_http_request_t               *request;
    hlv_http_request_t               *current_request;
};


/* Both tables are declared without a size, so sizeof cannot be applied to them where only these
   declarations are seen. */
extern hlv_http_header_t       hlv_http_headers_in[];
extern hlv_http_header_out_t   hlv_http_headers_out[];


/* flags of hlv_http_send_special() */
#define HLV_HTTP_LAST   1
/* A separate bit from HLV_HTTP_LAST, so both can be asked for in one call as 1 | 2 = 3. */
#define HLV_HTTP_FLUSH  2

void hlv_http_init_connection(hlv_connection_t *c);
hlv_http_request_t *hlv_http_create_request(hlv_connection_t *c);
hlv_int_t hlv_http_process_request_uri(hlv_http_request_t *r);
hlv_int_t hlv_http_process_request_header(hlv_http_request_t *r);
/* the request's headers with the browser flags (msie, gecko, ...) set
 * from its User-Agent, examined on the first call */
hlv_http_headers_in_t *hlv_http_browser(hlv_http_request_t *r);
void hlv_http_process_request(hlv_http_request_t *r);
hlv_int_t hlv_http_validate_host(hlv_str_t *host, hlv_pool_t *pool,
    hlv_uint_t alloc);
hlv_int_t hlv_http_set_virtual_server(hlv_http_request_t *r, hlv_str_t *host);

/* installed on every server context by the TLS settings' merge */
int hlv_http_ssl_servername(SSL *ssl_conn, int *ad, void *arg);
/* Has the signature of OpenSSL's certificate callback, which reports success with 1 and failure
   with 0. The application's own codes must be translated to these and not returned directly. */
int hlv_http_ssl_certificate(SSL *ssl_conn, void *arg);

/* Takes the connection and not a request, because a request taken from the queue may be finished
   and freed while the queue is being run. */
void hlv_http_run_posted_requests(hlv_connection_t *c);
/* The caller may supply the queue node in pr, which is how terminal_posted_request gets into the
   queue. */
hlv_int_t hlv_http_post_request(hlv_http_request_t *r,
    hlv_http_posted_request_t *pr);
/* Returns nothing, so the caller is not told whether the request still exists. Treat r as gone
   after this call, and do not read its fields or its pool. */
void hlv_http_finalize_request(hlv_http_request_t *r, hlv_int_t rc);
void hlv_http_free_request(hlv_http_request_t *r, hlv_int_t rc);
void hlv_http_close_request(hlv_http_request_t *r, hlv_int_t rc);
void hlv_http_close_connection(hlv_connection_t *c);

/* Takes an event, while the next function takes a request: the first fits an event's handler, the
   second the request's read_event_handler and write_event_handler. */
void hlv_http_empty_handler(hlv_event_t *wev);
void hlv_http_request_empty_handler(hlv_http_request_t *r);
void hlv_http_block_reading(hlv_http_request_t *r);
void hlv_http_test_reading(hlv_http_request_t *r);
/* The delay is in milliseconds, so 1500 is one and a half seconds. The handler has the same type
   as the request's read and write handlers, and hlv_http_held() answers whether a request is being
   held. */
hlv_int_t hlv_http_hold_request(hlv_http_request_t *r, hlv_msec_t delay,
    hlv_http_event_handler_pt handler);
bool hlv_http_held(hlv_http_request_t *r);

/* Combines HLV_HTTP_LAST and HLV_HTTP_FLUSH in flags. */
hlv_int_t hlv_http_send_special(hlv_http_request_t *r, hlv_uint_t flags);

hlv_int_t hlv_http_special_response_handler(hlv_http_request_t *r,
    hlv_int_t error);
hlv_int_t hlv_http_filter_finalize_request(hlv_http_request_t *r,
    hlv_module_t *m, hlv_int_t error);
void hlv_http_clean_header(hlv_http_request_t *r);

/* Has the signature of hlv_http_output_body_filter_pt, so it can stand in the body filter chain
   like any other filter. */
hlv_int_t hlv_http_write_filter(hlv_http_request_t *r, hlv_chain_t *chain);
/*
 * A header or trailer line that holds CR, LF or NUL, which would split the
 * response; logged, and not to be sent
 */
bool hlv_http_header_unsafe(hlv_connection_t *c, hlv_table_elt_t *h);
/*
 * HLV_OK when every line of the response header may be sent; else what a
 * header filter returns instead: the 500 that replaces the response, or
 * HLV_ERROR when that one is refused too
 */
hlv_int_t hlv_http_refuse_unsafe_header(hlv_http_request_t *r);
/* lines of a list that hlv_http_header_unsafe() refuses are not sent */
void hlv_http_drop_unsafe_lines(hlv_connection_t *c, hlv_list_t *lines);

/*
 * The request body: read for a handler, whose function is called once the
 * body is there (HLV_AGAIN: later; 300 or more: the caller finalises with
 * it); or pulled as it arrives in no-buffering mode.
 */
hlv_int_t hlv_http_read_client_request_body(hlv_http_request_t *r,
    hlv_http_client_body_handler_pt post_handler);
/* Takes no callback, unlike the function above: the caller comes back for more itself and handles
   what has arrived so far. */
hlv_int_t hlv_http_read_unbuffered_request_body(hlv_http_request_t *r);

/* the request body filters: 0 or an HTTP status; the save filter is last */
typedef hlv_int_t (*hlv_http_request_body_filter_pt)(hlv_http_request_t *r,
    hlv_chain_t *chain);

/* Only the first filter is reachable from here; each filter has to remember and call the one after
   it. A filter that does not do so cuts off the rest, including the save filter. */
extern hlv_http_request_body_filter_pt  hlv_http_top_request_body_filter;

hlv_int_t hlv_http_request_body_save_filter(hlv_http_request_t *r,
    hlv_chain_t *chain);

hlv_int_t hlv_http_discard_request_body(hlv_http_request_t *r);
/* Has the form of a request event handler, so discarding can go on at later read events when the
   body has not all arrived at once. */
void hlv_http_discarded_request_body_handler(hlv_http_request_t *r);

hlv_int_t hlv_http_internal_redirect(hlv_http_request_t *r, hlv_str_t *uri,
    hlv_str_t *args);
hlv_int_t hlv_http_named_location(hlv_http_request_t *r, hlv_str_t *name);
/* HLV_OK with *sr set, or HLV_ERROR; the subrequest runs when posted */
hlv_int_t hlv_http_subrequest(hlv_http_request_t *r, hlv_str_t *uri,
    hlv_str_t *args, hlv_http_request_t **sr, hlv_http_post_subrequest_t *ps,
    hlv_uint_t flags);


/* the filter chains; set at configuration time only */
typedef hlv_int_t (*hlv_http_output_header_filter_pt)(hlv_http_request_t *r);
/* Unlike the header filter, which finds all it needs in r->headers_out, a body filter is handed
   the buffers to pass on, and it can be called many times for one response as more output is
   produced. */
typedef hlv_int_t (*hlv_http_output_body_filter_pt)(hlv_http_request_t *r,
    hlv_chain_t *chain);

/* Head of a chain without a list: a filter joins by saving the current top and putting itself in
   its place. The last to join therefore runs first: if A joins and then B, a response passes
   through B and then A. */
extern hlv_http_output_header_filter_pt  hlv_http_top_header_filter;
extern hlv_http_output_body_filter_pt    hlv_http_top_body_filter;


/* Changes current_request only and leaves request as it was. The log's data must already point to
   an hlv_http_log_ctx_t, since the cast is not checked. The expansion is a bare assignment, so the
   caller adds the semicolon. */
#define hlv_http_set_log_request(log, r)                                      \
    ((hlv_http_log_ctx_t *) log->data)->current_request = r

/* Must come before hlv_http_get_ctx(): C++ does not allow a template to have C linkage. */
HLV_C_END


/* a module's per-request context, or null */
template <typename T>
static inline T *
hlv_http_get_ctx(hlv_http_request_t *r, hlv_module_t &module)
{
    /* The slot holds a void pointer and the cast is unchecked, so T must be the type that was
       stored with hlv_http_set_ctx() for the same module. A wrong T still compiles and reads the
       memory as something else. */
    return static_cast<T *>(r->ctx[module.ctx_index]);
}

/* Stores the pointer and copies nothing, so the context must live as long as the request may use
   it. Memory from r->pool is the usual choice. Any earlier pointer in the slot is replaced without
   being released, and storing null makes hlv_http_get_ctx() return null again. */
static inline void
hlv_http_set_ctx(hlv_http_request_t *r, void *c, hlv_module_t &module)
{
    r->ctx[module.ctx_index] = c;
}

/* the header line is not sent */
static inline void
hlv_http_clear_header_line(hlv_table_elt_t **h)
{
    /* Takes the address of a pointer such as r->headers_out.etag. The line stays in the list, and
       its hash of 0 marks it as not to be sent. The hash has to be cleared first, while the
       pointer still leads to the line; the null left behind makes a second call do nothing. */
    if (*h) {
        (*h)->hash = 0;
        *h = NULL;
    }
}

/* the response's length becomes unknown */
static inline void
hlv_http_clear_content_length(hlv_http_request_t *r)
{
    /* Filters that change the size of the body need this: the old number would no longer match the
       bytes sent. */
    r->headers_out.content_length_n = -1;

    /* Resetting the number is not enough when a Content-Length line is already in the list,
       because that line would still go out with the old value. If there is no such line, the
       pointer is null and nothing more is needed. */
    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }
}

/* the response is not to be served in ranges */
static inline void
hlv_http_clear_accept_ranges(hlv_http_request_t *r)
{
    /* The flag is cleared whether or not an Accept-Ranges line exists, since ranges may be allowed
       before the line has been added. */
    r->allow_ranges = 0;

    /* Withdraws a line that was already added, so the client is not told of range support that
       allow_ranges now denies. */
    if (r->headers_out.accept_ranges) {
        r->headers_out.accept_ranges->hash = 0;
        r->headers_out.accept_ranges = NULL;
    }
}

#endif /* HLV_HTTP_REQUEST_H_INCLUDED_ */
