#ifndef HLV_HTTP_PROXY_H_INCLUDED_
#define HLV_HTTP_PROXY_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_http.h> before <hlv_http_proxy.h>"
#include <the build stops at the error above>
#endif

/*
 * The HTTP proxy's location settings, shared by its request and response
 * side (hlv_http_proxy_module.cpp) and its rewriting of redirects and
 * cookies (hlv_http_proxy_rewrite.cpp).
 */

HLV_C_BEGIN

typedef struct hlv_http_proxy_rewrite_s  hlv_http_proxy_rewrite_t;

/* rewrites value[prefix, prefix + len): HLV_OK, HLV_DECLINED (no match)
 * or HLV_ERROR */
typedef hlv_int_t (*hlv_http_proxy_rewrite_pt)(hlv_http_request_t *r,
    hlv_str_t *value, size_t prefix, size_t len,
    hlv_http_proxy_rewrite_t *pr);

/* one rule of proxy_redirect, proxy_cookie_domain or proxy_cookie_path */
struct hlv_http_proxy_rewrite_s {
    hlv_http_proxy_rewrite_pt        handler;
    /* the handler tells which of the two the pattern is */
    hlv_http_complex_value_t         complex;
    hlv_http_regex_t                *regex;
    hlv_http_complex_value_t         replacement;
};


/* one rule of proxy_cookie_flags */
typedef struct {
    hlv_http_complex_value_t         cookie;
    hlv_http_regex_t                *regex;
    /* of hlv_http_complex_value_t, one per flag argument */
    hlv_array_t                      flags_values;
} hlv_http_proxy_cookie_flags_t;


/* the parts of a target URL */
typedef struct {
    hlv_str_t                        key_start;
    hlv_str_t                        schema;
    hlv_str_t                        host_header;
    hlv_str_t                        port;
    hlv_str_t                        uri;
} hlv_http_proxy_vars_t;


/* one header line of the backend request: a value that is empty when
 * evaluated leaves the line out */
typedef struct {
    hlv_str_t                        key;
    hlv_http_complex_value_t         value;
} hlv_http_proxy_header_t;


typedef struct {
    /* of hlv_http_proxy_header_t, the lines with a value */
    hlv_array_t                     *lines;
    /* every name of the merged list, lower-cased: client headers of these
     * names are not copied */
    hlv_hash_t                       hash;
} hlv_http_proxy_headers_t;


typedef struct {
    hlv_http_upstream_conf_t         upstream;
    hlv_http_upstream_ssl_conf_t     ssl;

    /* proxy_set_body; null when not set */
    hlv_http_complex_value_t        *body = nullptr;
    hlv_str_t                        body_source{};

    hlv_http_proxy_headers_t         headers{};
    hlv_http_proxy_headers_t         headers_cache{};
    /* the proxy_set_header pairs, of hlv_keyval_t */
    hlv_array_t                     *headers_source = HLV_CONF_UNSET_PTR;

    /* a pass URL with variables; null otherwise */
    hlv_http_complex_value_t        *proxy_url = nullptr;

    /* rules of hlv_http_proxy_rewrite_t (flags: hlv_http_proxy_cookie_
     * flags_t); null is off */
    hlv_array_t                     *redirects = HLV_CONF_UNSET_PTR;
    hlv_array_t                     *cookie_domains = HLV_CONF_UNSET_PTR;
    hlv_array_t                     *cookie_paths = HLV_CONF_UNSET_PTR;
    hlv_array_t                     *cookie_flags = HLV_CONF_UNSET_PTR;

    hlv_http_complex_value_t        *method = HLV_CONF_UNSET_PTR;
    /* the location prefix the pass URI replaces */
    hlv_str_t                        location{};
    /* the pass URL as written */
    hlv_str_t                        url{};

    /* the disk cache's key; no text when not set */
    hlv_http_complex_value_t         cache_key{};

    hlv_http_proxy_vars_t            vars{};

    hlv_flag_t                       redirect = HLV_CONF_UNSET;

    hlv_uint_t                       http_version = HLV_CONF_UNSET_UINT;

    hlv_uint_t                       headers_hash_max_size =
                                         HLV_CONF_UNSET_UINT;
    hlv_uint_t                       headers_hash_bucket_size =
                                         HLV_CONF_UNSET_UINT;
} hlv_http_proxy_loc_conf_t;


/* the Location / Refresh and Set-Cookie entry points of the header copy */
hlv_int_t hlv_http_proxy_rewrite_redirect(hlv_http_request_t *r,
    hlv_table_elt_t *h, size_t prefix);
hlv_int_t hlv_http_proxy_rewrite_cookie(hlv_http_request_t *r,
    hlv_table_elt_t *h);

/* the directives of the rewriting */
char *hlv_http_proxy_redirect(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
char *hlv_http_proxy_cookie_domain(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
char *hlv_http_proxy_cookie_path(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
char *hlv_http_proxy_cookie_flags(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);

/* the rules' part of the merge; pass_here: this very level has a pass
 * URL without variables.  HLV_CONF_OK or HLV_CONF_ERROR */
char *hlv_http_proxy_merge_rewrites(hlv_conf_t *cf,
    hlv_http_proxy_loc_conf_t *conf, hlv_http_proxy_loc_conf_t *prev,
    bool pass_here);

HLV_C_END

#endif /* HLV_HTTP_PROXY_H_INCLUDED_ */
