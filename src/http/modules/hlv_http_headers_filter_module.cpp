#include <hlv_http.h>

/*
 * expires, add_header and add_trailer: the Expires and Cache-Control
 * lines and the configured header lines of a main request's response, and
 * its trailers when the last buffer passes.  Second in the header chain,
 * right after the not-modified filter, so a 304 is dressed too.
 */

typedef enum {
    HLV_HTTP_EXPIRES_OFF,
    HLV_HTTP_EXPIRES_EPOCH,
    HLV_HTTP_EXPIRES_MAX,
    HLV_HTTP_EXPIRES_ACCESS,
    HLV_HTTP_EXPIRES_MODIFIED,
    HLV_HTTP_EXPIRES_DAILY,
    HLV_HTTP_EXPIRES_UNSET
} hlv_http_expires_t;


typedef struct hlv_http_header_val_s  hlv_http_header_val_t;

/* applies an add_header entry with its evaluated value; HLV_OK or HLV_ERROR */
typedef hlv_int_t (*hlv_http_set_header_pt)(hlv_http_request_t *r,
    hlv_http_header_val_t *hv, hlv_str_t *value);


typedef struct {
    hlv_str_t                   name;
    hlv_uint_t                  offset;
    hlv_http_set_header_pt      handler;
} hlv_http_set_header_t;


struct hlv_http_header_val_s {
    hlv_http_complex_value_t    value;
    hlv_str_t                   key;
    hlv_http_set_header_pt      handler;
    /* the headers_out pointer the handler keeps, for the special names */
    hlv_uint_t                  offset;
    hlv_uint_t                  always;
};


typedef struct {
    hlv_http_expires_t          expires = HLV_HTTP_EXPIRES_UNSET;
    /* negative after '-'; after local midnight for daily; 0 with variables */
    time_t                      expires_time = 0;
    hlv_http_complex_value_t   *expires_value = nullptr;
    hlv_array_t                *headers = nullptr;   /* hlv_http_header_val_t */
    hlv_array_t                *trailers = nullptr;  /* hlv_http_header_val_t */
} hlv_http_headers_conf_t;


static hlv_int_t hlv_http_set_expires(hlv_http_request_t *r,
    hlv_http_headers_conf_t *conf);
static hlv_int_t hlv_http_parse_expires(hlv_str_t *value,
    hlv_http_expires_t *expires, time_t *expires_time, const char **err);
static hlv_int_t hlv_http_add_header(hlv_http_request_t *r,
    hlv_http_header_val_t *hv, hlv_str_t *value);
static hlv_int_t hlv_http_add_multi_header_lines(hlv_http_request_t *r,
    hlv_http_header_val_t *hv, hlv_str_t *value);
static hlv_int_t hlv_http_set_last_modified(hlv_http_request_t *r,
    hlv_http_header_val_t *hv, hlv_str_t *value);
static hlv_int_t hlv_http_set_response_header(hlv_http_request_t *r,
    hlv_http_header_val_t *hv, hlv_str_t *value);

static void *hlv_http_headers_create_conf(hlv_conf_t *cf);
static char *hlv_http_headers_merge_conf(hlv_conf_t *cf,
    void *parent, void *child);
static hlv_int_t hlv_http_headers_filter_init(hlv_conf_t *cf);
static char *hlv_http_headers_expires(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_headers_add(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


static hlv_http_set_header_t  hlv_http_set_headers[] = {

    { hlv_string("Cache-Control"),
                 offsetof(hlv_http_headers_out_t, cache_control),
                 hlv_http_add_multi_header_lines },

    { hlv_string("Link"),
                 offsetof(hlv_http_headers_out_t, link),
                 hlv_http_add_multi_header_lines },

    { hlv_string("Last-Modified"),
                 offsetof(hlv_http_headers_out_t, last_modified),
                 hlv_http_set_last_modified },

    { hlv_string("ETag"),
                 offsetof(hlv_http_headers_out_t, etag),
                 hlv_http_set_response_header },

    { hlv_null_string, 0, NULL }
};


#define HLV_HTTP_HEADERS_CTX                                                 \
    (HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|HLV_HTTP_LIF_CONF)

static hlv_command_t  hlv_http_headers_filter_commands[] = {

    { .name = hlv_string("expires"),
      .type = HLV_HTTP_HEADERS_CTX|HLV_CONF_TAKE12,
      .set = hlv_http_headers_expires,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("add_header"),
      .type = HLV_HTTP_HEADERS_CTX|HLV_CONF_TAKE23,
      .set = hlv_http_headers_add,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_headers_conf_t, headers) },

    { .name = hlv_string("add_trailer"),
      .type = HLV_HTTP_HEADERS_CTX|HLV_CONF_TAKE23,
      .set = hlv_http_headers_add,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_headers_conf_t, trailers) },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_headers_filter_module_ctx = {
    .postconfiguration = hlv_http_headers_filter_init,
    .create_loc_conf = hlv_http_headers_create_conf,
    .merge_loc_conf = hlv_http_headers_merge_conf,
};


hlv_module_t  hlv_http_headers_filter_module = {
    .ctx = &hlv_http_headers_filter_module_ctx,
    .commands = hlv_http_headers_filter_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;
static hlv_http_output_body_filter_pt    hlv_http_next_body_filter;


/* the statuses that take expiry and entries without "always" */
static bool
hlv_http_headers_safe_status(hlv_http_request_t *r)
{
    switch (r->headers_out.status) {

    case HLV_HTTP_OK:
    case HLV_HTTP_CREATED:
    case HLV_HTTP_NO_CONTENT:
    case HLV_HTTP_PARTIAL_CONTENT:
    case HLV_HTTP_MOVED_PERMANENTLY:
    case HLV_HTTP_MOVED_TEMPORARILY:
    case HLV_HTTP_SEE_OTHER:
    case HLV_HTTP_NOT_MODIFIED:
    case HLV_HTTP_TEMPORARY_REDIRECT:
    case HLV_HTTP_PERMANENT_REDIRECT:
        return true;

    default:
        return false;
    }
}


/* a new line of the response's header or trailer list; null without memory */
static hlv_table_elt_t *
hlv_http_headers_push(hlv_list_t *list, hlv_str_t *key, hlv_str_t *value)
{
    hlv_table_elt_t  *h;

    h = hlv_list_push_type<hlv_table_elt_t>(list);
    if (h == NULL) {
        return NULL;
    }

    h->hash = 1;
    h->key = *key;
    h->value = *value;
    h->next = NULL;

    return h;
}


static hlv_int_t
hlv_http_headers_filter(hlv_http_request_t *r)
{
    bool                      safe;
    hlv_str_t                 value;
    hlv_uint_t                i;
    hlv_http_header_val_t    *h;
    hlv_http_headers_conf_t  *conf;

    if (r != r->main || r->header_refused) {
        return hlv_http_next_header_filter(r);
    }

    conf = hlv_http_get_module_loc_conf<hlv_http_headers_conf_t>(
               r, hlv_http_headers_filter_module);

    if (conf->expires == HLV_HTTP_EXPIRES_OFF
        && conf->headers == NULL
        && conf->trailers == NULL)
    {
        return hlv_http_next_header_filter(r);
    }

    safe = hlv_http_headers_safe_status(r);

    if (conf->expires != HLV_HTTP_EXPIRES_OFF && safe) {
        if (hlv_http_set_expires(r, conf) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    if (conf->headers) {
        h = hlv_array_elts<hlv_http_header_val_t>(conf->headers);

        for (i = 0; i < conf->headers->nelts; i++) {

            if (!safe && !h[i].always) {
                continue;
            }

            if (hlv_http_complex_value(r, &h[i].value, &value) != HLV_OK) {
                return HLV_ERROR;
            }

            if (h[i].handler(r, &h[i], &value) != HLV_OK) {
                return HLV_ERROR;
            }
        }
    }

    if (conf->trailers) {
        h = hlv_array_elts<hlv_http_header_val_t>(conf->trailers);

        for (i = 0; i < conf->trailers->nelts; i++) {

            if (!safe && !h[i].always) {
                continue;
            }

            r->expect_trailers = 1;
            break;
        }
    }

    return hlv_http_next_header_filter(r);
}


static hlv_int_t
hlv_http_trailers_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    bool                      safe;
    hlv_str_t                 value;
    hlv_uint_t                i;
    hlv_chain_t              *cl;
    hlv_http_header_val_t    *t;
    hlv_http_headers_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<hlv_http_headers_conf_t>(
               r, hlv_http_headers_filter_module);

    if (in == NULL
        || r != r->main
        || conf->trailers == NULL
        || !r->expect_trailers
        || r->header_only)
    {
        return hlv_http_next_body_filter(r, in);
    }

    for (cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            break;
        }
    }

    if (cl == NULL) {
        return hlv_http_next_body_filter(r, in);
    }

    safe = hlv_http_headers_safe_status(r);

    t = hlv_array_elts<hlv_http_header_val_t>(conf->trailers);

    for (i = 0; i < conf->trailers->nelts; i++) {

        if (!safe && !t[i].always) {
            continue;
        }

        if (hlv_http_complex_value(r, &t[i].value, &value) != HLV_OK) {
            return HLV_ERROR;
        }

        if (value.len
            && hlv_http_headers_push(&r->headers_out.trailers, &t[i].key,
                                     &value) == NULL)
        {
            return HLV_ERROR;
        }
    }

    return hlv_http_next_body_filter(r, in);
}


/* the Expires line, reused or new; null without memory */
static hlv_table_elt_t *
hlv_http_expires_line(hlv_http_request_t *r)
{
    hlv_str_t         key = hlv_string("Expires");
    hlv_str_t         none = hlv_null_string;
    hlv_table_elt_t  *e;

    e = r->headers_out.expires;

    if (e == NULL) {
        e = hlv_http_headers_push(&r->headers_out.headers, &key, &none);
        if (e == NULL) {
            return NULL;
        }

        r->headers_out.expires = e;
    }

    return e;
}


/* the one Cache-Control line left, reused or new; null without memory */
static hlv_table_elt_t *
hlv_http_cache_control_line(hlv_http_request_t *r)
{
    hlv_str_t         key = hlv_string("Cache-Control");
    hlv_str_t         none = hlv_null_string;
    hlv_table_elt_t  *cc, *h;

    cc = r->headers_out.cache_control;

    if (cc == NULL) {
        cc = hlv_http_headers_push(&r->headers_out.headers, &key, &none);
        if (cc == NULL) {
            return NULL;
        }

        r->headers_out.cache_control = cc;
        return cc;
    }

    for (h = cc->next; h; h = h->next) {
        h->hash = 0;
    }

    cc->hash = 1;
    cc->next = NULL;

    return cc;
}


static hlv_int_t
hlv_http_set_expires(hlv_http_request_t *r, hlv_http_headers_conf_t *conf)
{
    const char          *err;
    size_t               len;
    time_t               now, expires_time, max_age;
    hlv_str_t            value;
    hlv_table_elt_t     *e, *cc;
    hlv_http_expires_t   expires;

    expires = conf->expires;
    expires_time = conf->expires_time;

    if (conf->expires_value != NULL) {

        if (hlv_http_complex_value(r, conf->expires_value, &value) != HLV_OK) {
            return HLV_ERROR;
        }

        if (hlv_http_parse_expires(&value, &expires, &expires_time, &err)
            != HLV_OK)
        {
            return HLV_OK;
        }

        if (expires == HLV_HTTP_EXPIRES_OFF) {
            return HLV_OK;
        }
    }

    e = hlv_http_expires_line(r);
    if (e == NULL) {
        return HLV_ERROR;
    }

    len = sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1;
    e->value.len = len;

    cc = hlv_http_cache_control_line(r);
    if (cc == NULL) {
        e->hash = 0;
        return HLV_ERROR;
    }

    if (expires == HLV_HTTP_EXPIRES_EPOCH) {
        hlv_str_set(&e->value, "Thu, 01 Jan 1970 00:00:01 GMT");
        hlv_str_set(&cc->value, "no-cache");
        return HLV_OK;
    }

    if (expires == HLV_HTTP_EXPIRES_MAX) {
        hlv_str_set(&e->value, "Thu, 31 Dec 2037 23:55:55 GMT");
        /* 10 years */
        hlv_str_set(&cc->value, "max-age=315360000");
        return HLV_OK;
    }

    e->value.data = hlv_pnalloc_type<u_char>(r->pool, len + 1);
    if (e->value.data == NULL) {
        e->hash = 0;
        cc->hash = 0;
        return HLV_ERROR;
    }

    if (expires_time == 0 && expires != HLV_HTTP_EXPIRES_DAILY) {
        hlv_memcpy(e->value.data, (u_char *) hlv_cached_http_time.data,
                   hlv_cached_http_time.len + 1);
        hlv_str_set(&cc->value, "max-age=0");
        return HLV_OK;
    }

    now = hlv_time();

    if (expires == HLV_HTTP_EXPIRES_DAILY) {
        expires_time = hlv_next_time(expires_time);
        max_age = expires_time - now;

    } else if (expires == HLV_HTTP_EXPIRES_ACCESS
               || r->headers_out.last_modified_time == (time_t) -1)
    {
        max_age = expires_time;
        expires_time += now;

    } else {
        expires_time += r->headers_out.last_modified_time;
        max_age = expires_time - now;
    }

    hlv_http_time(e->value.data, expires_time);

    if (conf->expires_time < 0 || max_age < 0) {
        hlv_str_set(&cc->value, "no-cache");
        return HLV_OK;
    }

    cc->value.data = hlv_pnalloc_type<u_char>(r->pool,
                         sizeof("max-age=") + HLV_TIME_T_LEN + 1);
    if (cc->value.data == NULL) {
        cc->hash = 0;
        return HLV_ERROR;
    }

    cc->value.len = hlv_sprintf(cc->value.data, "max-age=%T", max_age)
                    - cc->value.data;

    return HLV_OK;
}


static hlv_int_t
hlv_http_parse_expires(hlv_str_t *value, hlv_http_expires_t *expires,
    time_t *expires_time, const char **err)
{
    hlv_uint_t  minus;

    if (*expires != HLV_HTTP_EXPIRES_MODIFIED) {

        if (value->len == 5 && hlv_strncmp(value->data, "epoch", 5) == 0) {
            *expires = HLV_HTTP_EXPIRES_EPOCH;
            return HLV_OK;
        }

        if (value->len == 3 && hlv_strncmp(value->data, "max", 3) == 0) {
            *expires = HLV_HTTP_EXPIRES_MAX;
            return HLV_OK;
        }

        if (value->len == 3 && hlv_strncmp(value->data, "off", 3) == 0) {
            *expires = HLV_HTTP_EXPIRES_OFF;
            return HLV_OK;
        }
    }

    if (value->len && value->data[0] == '@') {
        value->data++;
        value->len--;
        minus = 0;

        if (*expires == HLV_HTTP_EXPIRES_MODIFIED) {
            *err = "daily time cannot be used with \"modified\" parameter";
            return HLV_ERROR;
        }

        *expires = HLV_HTTP_EXPIRES_DAILY;

    } else if (value->len && value->data[0] == '+') {
        value->data++;
        value->len--;
        minus = 0;

    } else if (value->len && value->data[0] == '-') {
        value->data++;
        value->len--;
        minus = 1;

    } else {
        minus = 0;
    }

    *expires_time = hlv_parse_time(value, 1);

    if (*expires_time == (time_t) HLV_ERROR) {
        *err = "invalid value";
        return HLV_ERROR;
    }

    if (*expires == HLV_HTTP_EXPIRES_DAILY
        && *expires_time > 24 * 60 * 60)
    {
        *err = "daily time value must be less than 24 hours";
        return HLV_ERROR;
    }

    if (minus) {
        *expires_time = - *expires_time;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_add_header(hlv_http_request_t *r, hlv_http_header_val_t *hv,
    hlv_str_t *value)
{
    if (value->len == 0) {
        return HLV_OK;
    }

    if (hlv_http_headers_push(&r->headers_out.headers, &hv->key, value)
        == NULL)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* the headers_out field an entry's handler keeps */
static hlv_table_elt_t **
hlv_http_headers_out_field(hlv_http_request_t *r, hlv_http_header_val_t *hv)
{
    return reinterpret_cast<hlv_table_elt_t **>(
               reinterpret_cast<char *>(&r->headers_out) + hv->offset);
}


static hlv_int_t
hlv_http_add_multi_header_lines(hlv_http_request_t *r,
    hlv_http_header_val_t *hv, hlv_str_t *value)
{
    hlv_table_elt_t  *h, **ph;

    if (value->len == 0) {
        return HLV_OK;
    }

    h = hlv_http_headers_push(&r->headers_out.headers, &hv->key, value);
    if (h == NULL) {
        return HLV_ERROR;
    }

    ph = hlv_http_headers_out_field(r, hv);

    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = h;

    return HLV_OK;
}


static hlv_int_t
hlv_http_set_last_modified(hlv_http_request_t *r, hlv_http_header_val_t *hv,
    hlv_str_t *value)
{
    if (hlv_http_set_response_header(r, hv, value) != HLV_OK) {
        return HLV_ERROR;
    }

    r->headers_out.last_modified_time =
        value->len ? hlv_parse_http_time(value->data, value->len) : -1;

    return HLV_OK;
}


static hlv_int_t
hlv_http_set_response_header(hlv_http_request_t *r, hlv_http_header_val_t *hv,
    hlv_str_t *value)
{
    hlv_table_elt_t  *h, **old;

    old = hlv_http_headers_out_field(r, hv);

    if (value->len == 0) {
        if (*old) {
            (*old)->hash = 0;
            *old = NULL;
        }

        return HLV_OK;
    }

    if (*old) {
        h = *old;
        h->hash = 1;
        h->key = hv->key;
        h->value = *value;
        return HLV_OK;
    }

    h = hlv_http_headers_push(&r->headers_out.headers, &hv->key, value);
    if (h == NULL) {
        return HLV_ERROR;
    }

    *old = h;

    return HLV_OK;
}


static void *
hlv_http_headers_create_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_headers_conf_t>(cf->pool);
}


static char *
hlv_http_headers_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_headers_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_headers_conf_t *>(child);

    (void) cf;

    if (conf->expires == HLV_HTTP_EXPIRES_UNSET) {
        conf->expires = prev->expires;
        conf->expires_time = prev->expires_time;
        conf->expires_value = prev->expires_value;

        if (conf->expires == HLV_HTTP_EXPIRES_UNSET) {
            conf->expires = HLV_HTTP_EXPIRES_OFF;
        }
    }

    if (conf->headers == NULL) {
        conf->headers = prev->headers;
    }

    if (conf->trailers == NULL) {
        conf->trailers = prev->trailers;
    }

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_headers_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_headers_filter;

    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_trailers_filter;

    return HLV_OK;
}


static char *
hlv_http_headers_expires(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *hcf = static_cast<hlv_http_headers_conf_t *>(conf);

    const char                        *err;
    hlv_str_t                         *value;
    hlv_http_complex_value_t           cv;
    hlv_http_compile_complex_value_t   ccv;

    (void) cmd;

    if (hcf->expires != HLV_HTTP_EXPIRES_UNSET) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (cf->args->nelts == 2) {
        hcf->expires = HLV_HTTP_EXPIRES_ACCESS;
        value = &value[1];

    } else { /* cf->args->nelts == 3 */

        if (value[1].len != 8
            || hlv_strncmp(value[1].data, "modified", 8) != 0)
        {
            return (char *) "invalid value";
        }

        hcf->expires = HLV_HTTP_EXPIRES_MODIFIED;
        value = &value[2];
    }

    ccv = {};
    ccv.cf = cf;
    ccv.value = value;
    ccv.complex_value = &cv;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    if (cv.lengths != NULL) {

        hcf->expires_value = hlv_palloc_type<hlv_http_complex_value_t>(
                                 cf->pool);
        if (hcf->expires_value == NULL) {
            return HLV_CONF_ERROR;
        }

        *hcf->expires_value = cv;

        return HLV_CONF_OK;
    }

    if (hlv_http_parse_expires(value, &hcf->expires, &hcf->expires_time, &err)
        != HLV_OK)
    {
        return (char *) err;
    }

    return HLV_CONF_OK;
}


static char *
hlv_http_headers_add(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t                         *value;
    hlv_array_t                      **headers;
    hlv_http_header_val_t             *hv;
    hlv_http_set_header_t             *set;
    hlv_http_compile_complex_value_t   ccv;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    headers = reinterpret_cast<hlv_array_t **>(
                  static_cast<char *>(conf) + cmd->offset);

    if (*headers == NULL) {
        *headers = hlv_array_create_type<hlv_http_header_val_t>(cf->pool, 1);
        if (*headers == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    hv = hlv_array_push_type<hlv_http_header_val_t>(*headers);
    if (hv == NULL) {
        return HLV_CONF_ERROR;
    }

    *hv = {};

    hv->key = value[1];

    if (headers == &static_cast<hlv_http_headers_conf_t *>(conf)->headers) {
        hv->handler = hlv_http_add_header;

        for (set = hlv_http_set_headers; set->name.len; set++) {
            if (hv->key.len == set->name.len
                && hlv_strcasecmp(hv->key.data, set->name.data) == 0)
            {
                hv->offset = set->offset;
                hv->handler = set->handler;
                break;
            }
        }
    }

    if (value[2].len) {
        ccv = {};
        ccv.cf = cf;
        ccv.value = &value[2];
        ccv.complex_value = &hv->value;

        if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    if (cf->args->nelts == 3) {
        return HLV_CONF_OK;
    }

    if (value[3].len != 6 || hlv_strcmp(value[3].data, "always") != 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[3]);
        return HLV_CONF_ERROR;
    }

    hv->always = 1;

    return HLV_CONF_OK;
}
