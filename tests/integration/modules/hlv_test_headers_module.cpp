/*
 * Answers requests from a recipe fixed when the configuration is read. test_headers_set parses the
 * directive's arguments into the location's test_headers_conf_t, with test_headers_pair splitting
 * the NAME:VALUE ones, and makes test_headers_handler the content handler. On a request the
 * handler copies the stored pairs into the header and trailer lists through test_headers_add,
 * sends the header, then passes on one buffer. The pairs point into the argument text, so the
 * requests share those bytes and must not change them.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * A response made to order for the tests of response headers:
 *
 *     test_headers [status=N] [charset=NAME] [nolength] [size=N]
 *                  [header=NAME:VALUE]... [trailer=NAME:VALUE]...;
 *
 * answers with text/html (with the charset, if given) and a body of size
 * bytes "x" (default 6), with or without Content-Length, the response
 * headers and the trailers given; "Link" headers are linked where the
 * HTTP core keeps them, a "Server" header replaces the server's own, a
 * "Content-Encoding" one is the response's coding.
 */

typedef struct {
    // 0 stands for not given; the parser refuses numbers under 100, so it cannot be a configured
    // status.
    hlv_uint_t     status;
    hlv_str_t      charset;
    hlv_flag_t     nolength;
    size_t         size;
    // Stays NULL until the first header= argument, and trailers likewise, so the handler tests the
    // pointer before it reads nelts.
    hlv_array_t   *headers;      /* of hlv_keyval_t */
    hlv_array_t   *trailers;     /* of hlv_keyval_t */
} test_headers_conf_t;


extern hlv_module_t  hlv_test_headers_module;


static hlv_table_elt_t *
test_headers_add(hlv_http_request_t *r, hlv_list_t *list, hlv_keyval_t *kv)
{
    hlv_table_elt_t  *h;

    h = hlv_list_push_type<hlv_table_elt_t>(list);
    if (h == NULL) {
        return NULL;
    }

    h->hash = 1;
    h->key = kv->key;
    h->value = kv->value;
    h->lowcase_key = kv->key.data;
    h->next = NULL;

    (void) r;

    return h;
}


static hlv_int_t
test_headers_handler(hlv_http_request_t *r)
{
    hlv_int_t             rc;
    hlv_buf_t            *b;
    hlv_uint_t            i;
    hlv_chain_t           out;
    hlv_keyval_t         *kv;
    hlv_table_elt_t      *h, **link;
    test_headers_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<test_headers_conf_t>(
               r, hlv_test_headers_module);

    rc = hlv_http_discard_request_body(r);
    if (rc != HLV_OK) {
        return rc;
    }

    r->headers_out.status = conf->status ? conf->status : HLV_HTTP_OK;
    hlv_str_set(&r->headers_out.content_type, "text/html");
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.charset = conf->charset;
    // -1 says that the length is not known; otherwise it equals the bytes sent below, 6 by
    // default.
    r->headers_out.content_length_n = conf->nolength ? -1
                                                     : (off_t) conf->size;

    // Points at the place where the next Link element is to be hung. With two Link headers A and
    // B, headers_out.link becomes A and A->next becomes B, in the order of the arguments.
    link = &r->headers_out.link;

    kv = conf->headers ? hlv_array_elts<hlv_keyval_t>(conf->headers) : NULL;

    for (i = 0; kv && i < conf->headers->nelts; i++) {
        h = test_headers_add(r, &r->headers_out.headers, &kv[i]);
        if (h == NULL) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The comparison runs to a NUL, which stands there because test_headers_pair wrote it over
        // the colon.
        if (hlv_strcasecmp(kv[i].key.data, (u_char *) "link") == 0) {
            *link = h;
            link = &h->next;

        } else if (hlv_strcasecmp(kv[i].key.data, (u_char *) "server") == 0) {
            // With several Server headers each goes into the list, while this pointer ends up at
            // the last one.
            r->headers_out.server = h;

        } else if (hlv_strcasecmp(kv[i].key.data,
                                  (u_char *) "content-encoding") == 0)
        {
            r->headers_out.content_encoding = h;
        }
    }

    kv = conf->trailers ? hlv_array_elts<hlv_keyval_t>(conf->trailers)
                        : NULL;

    for (i = 0; kv && i < conf->trailers->nelts; i++) {
        if (test_headers_add(r, &r->headers_out.trailers, &kv[i]) == NULL) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    // The lists must be complete by now, since the header is built from headers_out in this call.
    rc = hlv_http_send_header(r);

    if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
        return rc;
    }

    /* an empty body is the last-buffer mark alone */
    b = conf->size ? hlv_create_temp_buf(r->pool, conf->size)
                   : hlv_calloc_buf(r->pool);
    if (b == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // A new temporary buffer is empty, with last equal to pos; moving last makes the filled bytes
    // count as data.
    if (conf->size) {
        hlv_memset(b->pos, 'x', conf->size);
        b->last = b->pos + conf->size;
    }

    b->last_buf = 1;

    out.buf = b;
    out.next = NULL;

    return hlv_http_output_filter(r, &out);
}


/* NAME:VALUE into a NUL-terminated pair */
static char *
test_headers_pair(hlv_conf_t *cf, hlv_array_t **a, hlv_str_t *s)
{
    u_char        *colon;
    hlv_keyval_t  *kv;

    // The first colon divides the pair, so a value may hold colons: "X-A:b:c" gives the key "X-A"
    // and the value "b:c", 7 - 4 = 3 bytes long. "X-A:" is accepted with an empty value, ":b" is
    // refused.
    colon = (u_char *) hlv_strlchr(s->data, s->data + s->len, ':');
    if (colon == NULL || colon == s->data) {
        return (char *) "has a pair without a name";
    }

    // The array is made for the first pair and stored through the caller's pointer, so one
    // function serves both headers and trailers.
    if (*a == NULL) {
        *a = hlv_array_create(cf->pool, 4, sizeof(hlv_keyval_t));
        if (*a == NULL) {
            return (char *) HLV_CONF_ERROR;
        }
    }

    kv = hlv_array_push_type<hlv_keyval_t>(*a);
    if (kv == NULL) {
        return (char *) HLV_CONF_ERROR;
    }

    *colon = '\0';
    // Nothing is copied: key and value are two views of the argument, parted by the NUL now in the
    // colon's place.
    kv->key.data = s->data;
    kv->key.len = colon - s->data;
    kv->value.data = colon + 1;
    kv->value.len = s->data + s->len - (colon + 1);

    return HLV_CONF_OK;
}


static char *
test_headers_set(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                      *thcf = static_cast<test_headers_conf_t *>(conf);
    char                      *rv;
    hlv_int_t                  n;
    hlv_str_t                 *value, s;
    hlv_uint_t                 i;
    hlv_http_core_loc_conf_t  *clcf;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);
    // Set before the arguments are read, so that size=0 can replace it and ask for an empty body.
    thcf->size = 6;

    for (i = 1; i < cf->args->nelts; i++) {
        // A copy of the descriptor, so stepping over a prefix below leaves the entry in cf->args
        // as it was; the bytes are still shared.
        s = value[i];

        if (hlv_strcmp(s.data, "nolength") == 0) {
            thcf->nolength = 1;
            continue;
        }

        if (hlv_strncmp(s.data, "status=", 7) == 0) {
            n = hlv_atoi(s.data + 7, s.len - 7);
            // Text that is not a number is refused here too, as the error value of hlv_atoi is
            // negative.
            if (n < 100 || n > 999) {
                return (char *) "has an invalid status";
            }
            thcf->status = n;
            continue;
        }

        if (hlv_strncmp(s.data, "size=", 5) == 0) {
            n = hlv_atoi(s.data + 5, s.len - 5);
            if (n < 0) {
                return (char *) "has an invalid size";
            }
            thcf->size = n;
            continue;
        }

        if (hlv_strncmp(s.data, "charset=", 8) == 0) {
            thcf->charset.data = s.data + 8;
            thcf->charset.len = s.len - 8;
            continue;
        }

        if (hlv_strncmp(s.data, "header=", 7) == 0) {
            s.data += 7;
            s.len -= 7;
            rv = test_headers_pair(cf, &thcf->headers, &s);

        } else if (hlv_strncmp(s.data, "trailer=", 8) == 0) {
            s.data += 8;
            s.len -= 8;
            rv = test_headers_pair(cf, &thcf->trailers, &s);

        } else {
            return (char *) "has an unknown parameter";
        }

        if (rv != HLV_CONF_OK) {
            return rv;
        }
    }

    clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               cf, hlv_http_core_module);
    // Reached when the whole argument list has been accepted; an error above returns before the
    // handler is installed.
    clcf->handler = test_headers_handler;

    return HLV_CONF_OK;
}


static void *
test_headers_create_loc_conf(hlv_conf_t *cf)
{
    // The zeroed memory is the set of defaults: no status, no charset, Content-Length sent, both
    // arrays NULL.
    return hlv_pcalloc_type<test_headers_conf_t>(cf->pool);
}


static hlv_command_t  test_headers_commands[] = {
    { .name = hlv_string("test_headers"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_ANY,
      .set = test_headers_set,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  test_headers_ctx = {
    NULL, NULL, NULL, NULL, NULL, NULL, test_headers_create_loc_conf, NULL
};


hlv_module_t  hlv_test_headers_module = {
    .ctx = &test_headers_ctx,
    .commands = test_headers_commands,
    .type = HLV_HTTP_MODULE,
};


extern "C" {

// C linkage keeps the two names unmangled, so they can be looked up in the loaded library. NULL
// ends each list, and the entries of both stand in the same order.
hlv_module_t  *hlv_modules[] = { &hlv_test_headers_module, NULL };
char          *hlv_module_names[] = { (char *) "hlv_test_headers_module", NULL };

}
