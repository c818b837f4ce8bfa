/*
 * Runs in the content phase: the handler maps the URI to a path, opens it through the open file
 * cache and branches on the kind of object found. The handler and the redirect helper share the
 * path buffer, which the helper may extend by a slash and use as the Location value without a
 * copy. A URI that already ends in a slash is declined before any file is looked up.
 */
#include <hlv_http.h>

/*
 * Answers a request for a file with the file, and a request for a
 * directory without its trailing slash with a redirect to it.
 */

static hlv_int_t hlv_http_static_handler(hlv_http_request_t *r);
static hlv_int_t hlv_http_static_init(hlv_conf_t *cf);


static hlv_http_module_t  hlv_http_static_module_ctx = {
    .postconfiguration = hlv_http_static_init,
};


hlv_module_t  hlv_http_static_module = {
    .ctx = &hlv_http_static_module_ctx,
    .type = HLV_HTTP_MODULE,
};


/* "/" and the arguments after the URI, in place when nothing else is asked */
static hlv_int_t
hlv_http_static_redirect(hlv_http_request_t *r, hlv_str_t *path,
    size_t root, u_char *last, hlv_http_core_loc_conf_t *clcf)
{
    u_char           *p, *location;
    size_t            len;
    uintptr_t         escape;
    hlv_table_elt_t  *h;

    // Hash 0 withdraws an entry that stays in the header list, 1 marks a live one; an earlier
    // Location must not go out beside the new one.
    if (r->headers_out.location) {
        r->headers_out.location->hash = 0;
    }

    h = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.headers);
    if (h == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    hlv_str_set(&h->key, "Location");

    r->headers_out.location = h;

    // Without a destination the call counts the characters to escape, and each grows by two bytes.
    // "/a b" has one, so escape is 2 and the length below is 4 + 2 + 1 = 7, for "/a%20b/".
    escape = 2 * hlv_escape_uri(NULL, r->uri.data, r->uri.len,
                                HLV_ESCAPE_URI);

    // Without an alias the path is the root followed by the URI. With root "/srv" and URI "/docs",
    // root is 4 and last is at the NUL, so the buffer becomes "/srv/docs/" and the value is its
    // final 6 bytes. The path has no NUL after this.
    if (!clcf->alias && r->args.len == 0 && escape == 0) {
        len = r->uri.len + 1;
        location = path->data + root;

        *last = '/';

    } else {
        len = r->uri.len + escape + 1;

        if (r->args.len) {
            len += r->args.len + 1;
        }

        location = hlv_pnalloc_type<u_char>(r->pool, len);
        if (location == NULL) {
            // The entry is already on the list, so it is withdrawn before the error is returned;
            // its value has not been set yet.
            r->headers_out.location->hash = 0;
            r->headers_out.location = NULL;
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (escape) {
            p = (u_char *) hlv_escape_uri(location, r->uri.data, r->uri.len,
                                          HLV_ESCAPE_URI);

        } else {
            p = hlv_cpymem(location, r->uri.data, r->uri.len);
        }

        *p++ = '/';

        if (r->args.len) {
            *p++ = '?';
            hlv_memcpy(p, r->args.data, r->args.len);
        }
    }

    h->value.len = len;
    h->value.data = location;

    return HLV_HTTP_MOVED_PERMANENTLY;
}


static hlv_int_t
hlv_http_static_handler(hlv_http_request_t *r)
{
    u_char                    *last;
    size_t                     root;
    hlv_str_t                  path;
    hlv_int_t                  rc;
    hlv_uint_t                 level;
    hlv_log_t                 *log;
    hlv_open_file_info_t       of;
    hlv_http_core_loc_conf_t  *clcf;

    // POST passes here so that a directory can still answer with its redirect; a regular file
    // refuses it further down.
    if (!(r->method & (HLV_HTTP_GET|HLV_HTTP_HEAD|HLV_HTTP_POST))) {
        return HLV_HTTP_NOT_ALLOWED;
    }

    // Needs a URI of at least one byte.
    if (r->uri.data[r->uri.len - 1] == '/') {
        return HLV_DECLINED;
    }

    log = r->connection->log;

    /* the path's NUL leaves room for the '/' of a directory redirect */

    last = hlv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == NULL) {
        /* a set path means the URI climbed out of its alias */
        return path.data ? HLV_HTTP_NOT_FOUND : HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len = last - path.data;

    clcf = hlv_http_core_loc_conf(r);

    hlv_http_open_file_info(clcf, &of);
    of.want_data = 1;

    if (hlv_http_set_disable_symlinks(r, clcf, &path, &of) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (hlv_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
        != HLV_OK)
    {
        rc = hlv_http_open_file_status(&of, &level);

        // Level 0 means there is nothing to log; log_not_found silences only the not-found case.
        if (level && (rc != HLV_HTTP_NOT_FOUND || clcf->log_not_found)) {
            hlv_log_error(level, log, of.err,
                          "%s \"%s\" failed", of.failed, path.data);
        }

        return rc;
    }

    r->root_tested = !r->error_page;

    if (of.is_dir) {
        return hlv_http_static_redirect(r, &path, root, last, clcf);
    }

    if (!of.is_file) {
        hlv_log_error(HLV_LOG_CRIT, log, 0,
                      "\"%s\" is not a regular file", path.data);

        return HLV_HTTP_NOT_FOUND;
    }

    if (r->method == HLV_HTTP_POST) {
        return HLV_HTTP_NOT_ALLOWED;
    }

    rc = hlv_http_discard_request_body(r);

    if (rc != HLV_OK) {
        return rc;
    }

    if (hlv_http_set_open_file_header(r, &of) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // An empty file adds no bytes to a subrequest, so its header is enough; a main request goes on
    // even at size 0.
    if (r != r->main && of.size == 0) {
        return hlv_http_send_header(r);
    }

    r->allow_ranges = 1;

    return hlv_http_send_open_file(r, &of, &path);
}


static hlv_int_t
hlv_http_static_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_CONTENT_PHASE,
                                      hlv_http_static_handler);
}
