#ifndef HLV_HTTP_CGI_H_INCLUDED_
#define HLV_HTTP_CGI_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_http.h> before <hlv_http_cgi.h>"
#include <the build stops at the error above>
#endif

/*
 * What the FastCGI, uwsgi and SCGI gateways share: the CGI variables of a
 * request (the configured parameters, then the client's headers as HTTP_
 * variables), built by one walk and written by each protocol's encoder;
 * the parameter sets they are compiled into; and the CGI-style response
 * header (an optional status line, header lines, Status or Location).
 */

HLV_C_BEGIN

/* one compiled set of parameters */
typedef struct {
    hlv_array_t                *flushes;
    hlv_array_t                *lengths;
    hlv_array_t                *values;
    /* the names after "HTTP_" of the HTTP_ parameters: the client headers
     * they replace or suppress */
    hlv_uint_t                  number;
    hlv_hash_t                  hash;
    unsigned                    built:1;
} hlv_http_cgi_params_t;


/* the part of a gateway's location settings the three modules share */
typedef struct {
    hlv_http_cgi_params_t       params{};
    /* for requests whose response may be cached */
    hlv_http_cgi_params_t       params_cache{};
    /* of hlv_http_upstream_param_t, the *_param lines of this level */
    hlv_array_t                *params_source = nullptr;
    /* a pass address with variables */
    hlv_array_t                *lengths = nullptr;
    hlv_array_t                *values = nullptr;
    hlv_http_complex_value_t    cache_key{};
} hlv_http_cgi_conf_t;


/*
 * How a protocol lays one variable out: size() is the bytes of a pair
 * with a name of n and a value of v bytes; name() writes what precedes
 * the name, value() what lies between name and value, end() what follows
 * the value.
 */
typedef struct {
    size_t                    (*size)(size_t n, size_t v);
    u_char                   *(*name)(u_char *p, size_t n, size_t v);
    u_char                   *(*value)(u_char *p, size_t v);
    u_char                   *(*end)(u_char *p);
} hlv_http_cgi_encoder_t;


/* the start of every gateway's location settings: the shared record, the
 * TLS one after it as the TLS families want it (uwsgi's; FastCGI and SCGI
 * have no TLS and leave it unused), then the CGI part */
typedef struct {
    hlv_http_upstream_conf_t        upstream;
    hlv_http_upstream_ssl_conf_t    ssl;
    hlv_http_cgi_conf_t             cgi;
} hlv_http_cgi_loc_conf_t;


/* what a gateway's content handler installs */
typedef struct {
    hlv_module_t               *module;
    /* the scheme of the address: null is schema; given the script's result
     * (or null without a script) it sets u->schema and u->ssl and returns
     * the bytes of the result to leave out */
    size_t                    (*scheme)(hlv_http_request_t *r,
                                   hlv_str_t *url);
    const char                 *schema;
    /* the per-request context put in r->ctx, zeroed */
    size_t                      ctx_size;

    hlv_int_t                 (*create_request)(hlv_http_request_t *r);
    hlv_int_t                 (*reinit_request)(hlv_http_request_t *r);
    hlv_int_t                 (*process_header)(hlv_http_request_t *r);
    hlv_int_t                 (*input_filter_init)(void *data);
    hlv_int_t                 (*input_filter)(void *data, ssize_t bytes);
    hlv_event_pipe_input_filter_pt  pipe_input_filter;

    /* a chunked client body is streamed too */
    unsigned                    stream_chunked:1;
} hlv_http_cgi_gateway_t;


/* one request's variables, between the size pass and the write pass */
typedef struct {
    hlv_http_request_t             *request;
    hlv_http_cgi_params_t          *params;
    const hlv_http_cgi_encoder_t   *encoder;
    /* the client's headers are passed */
    hlv_uint_t                      headers;

    /* the header entries not to send: suppressed, or joined to another */
    hlv_table_elt_t               **ignored;
    hlv_uint_t                      nignored;
    u_char                         *lowcase;
    size_t                          lowcase_size;
} hlv_http_cgi_t;


/* the response side's per-request state of uwsgi and SCGI */
typedef struct {
    hlv_http_status_t           status;
    /* the status line is behind: header lines follow */
    hlv_uint_t                  in_headers;
} hlv_http_cgi_ctx_t;


/*
 * The content handler's steps: the upstream, the context, the address of
 * a script, the callbacks, the pipe, and the client body read (streamed
 * when request buffering is off).  An HTTP status or HLV_DONE.
 */
hlv_int_t hlv_http_cgi_handler(hlv_http_request_t *r,
    const hlv_http_cgi_gateway_t *g);

/*
 * The merge of a gateway's location settings: the shared settings with
 * the pass target's inheritance, TLS (ssl may be null) and the module's
 * own step, own, which ends with hlv_http_cgi_merge_params.
 */
char *hlv_http_cgi_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child,
    const hlv_http_upstream_module_conf_t *m, hlv_http_handler_pt handler,
    char *(*own)(hlv_conf_t *cf, void *conf, void *prev),
    hlv_http_upstream_ssl_conf_t *ssl, hlv_http_upstream_ssl_conf_t *prev_ssl);

/* the cache set's defaults: the client's validators and ranges never
 * reach the backend of a cacheable request */
extern hlv_keyval_t  hlv_http_cgi_cache_headers[];

/*
 * Builds a parameter set from params_source, adding the defaults (null:
 * none) that no source parameter names.  HLV_OK or HLV_ERROR.
 */
hlv_int_t hlv_http_cgi_init_params(hlv_conf_t *cf, hlv_http_cgi_conf_t *conf,
    hlv_http_cgi_params_t *params, hlv_keyval_t *defaults,
    const char *hash_name);

/*
 * The parameter sets at merge time: inherited when this level has no
 * *_param lines, built, and the http level's shared back into it so that
 * they are built once.  HLV_CONF_OK or HLV_CONF_ERROR.
 */
char *hlv_http_cgi_merge_params(hlv_conf_t *cf, hlv_http_cgi_conf_t *conf,
    hlv_http_cgi_conf_t *prev, bool cache, const char *hash_name);

/*
 * The size pass: *len is the bytes every variable takes with the
 * encoder's framing.  Must run before hlv_http_cgi_write, which writes
 * the same variables at p and returns their end.  HLV_OK or HLV_ERROR.
 */
hlv_int_t hlv_http_cgi_size(hlv_http_cgi_t *cgi, size_t *len);
u_char *hlv_http_cgi_write(hlv_http_cgi_t *cgi, u_char *p);

/*
 * The backend of a pass target with variables: the script's result (its
 * first skip bytes, a scheme, left out) into u->resolved; HLV_OK, or
 * HLV_ERROR after logging.
 */
hlv_int_t hlv_http_cgi_eval_address(hlv_http_request_t *r,
    hlv_http_cgi_conf_t *conf, size_t (*scheme)(hlv_http_request_t *r,
    hlv_str_t *url));

/*
 * The pass directive's common part: an address with variables is
 * compiled into conf->lengths and conf->values, a literal one (after
 * skip bytes of a scheme) becomes an implicit group; the handler is
 * installed, and a location whose name ends in "/" redirects when the
 * address is literal, or also with variables when redirect_vars is set.
 * HLV_CONF_OK or an error text.
 */
char *hlv_http_cgi_pass(hlv_conf_t *cf, hlv_http_upstream_conf_t *uc,
    hlv_http_cgi_conf_t *conf, hlv_http_handler_pt handler, size_t skip,
    bool redirect_vars);

/* a header line the parser just took from u->buffer, into the backend
 * header table; as hlv_http_upstream_header_in */
hlv_int_t hlv_http_cgi_header_line(hlv_http_request_t *r,
    hlv_http_upstream_t *u);

/* the status at the end of a CGI header: Status, else Location (302),
 * else 200; HLV_OK or HLV_HTTP_UPSTREAM_INVALID_HEADER */
hlv_int_t hlv_http_cgi_status(hlv_http_request_t *r, hlv_http_upstream_t *u);

/* whether a Status value is one: three digits from 100 to 999 */
hlv_int_t hlv_http_cgi_status_code(const hlv_str_t *value);

/*
 * uwsgi's and SCGI's response header from u->buffer: an optional HTTP
 * status line, then header lines; as a process_header callback.
 */
hlv_int_t hlv_http_cgi_process_header(hlv_http_request_t *r,
    hlv_http_cgi_ctx_t *ctx);
/* the parser back at the status line, for a retry */
void hlv_http_cgi_reinit(hlv_http_request_t *r, hlv_http_cgi_ctx_t *ctx);
/* the body's length of a plain HTTP response (data: the request) */
hlv_int_t hlv_http_cgi_input_filter_init(void *data);

HLV_C_END

#endif /* HLV_HTTP_CGI_H_INCLUDED_ */
