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

    escape = 2 * hlv_escape_uri(NULL, r->uri.data, r->uri.len,
                                HLV_ESCAPE_URI);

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
    hlv_buf_t                 *b;
    hlv_chain_t                out;
    hlv_open_file_info_t       of;
    hlv_http_core_loc_conf_t  *clcf;

    if (!(r->method & (HLV_HTTP_GET|HLV_HTTP_HEAD|HLV_HTTP_POST))) {
        return HLV_HTTP_NOT_ALLOWED;
    }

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

    hlv_memzero(&of, sizeof(hlv_open_file_info_t));

    of.read_ahead = clcf->read_ahead;
    of.directio = clcf->directio;
    of.valid = clcf->open_file_cache_valid;
    of.min_uses = clcf->open_file_cache_min_uses;
    of.errors = clcf->open_file_cache_errors;
    of.events = clcf->open_file_cache_events;

    if (hlv_http_set_disable_symlinks(r, clcf, &path, &of) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (hlv_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
        != HLV_OK)
    {
        switch (of.err) {

        case 0:
            return HLV_HTTP_INTERNAL_SERVER_ERROR;

        case HLV_ENOENT:
        case HLV_ENOTDIR:
        case HLV_ENAMETOOLONG:

            level = HLV_LOG_ERR;
            rc = HLV_HTTP_NOT_FOUND;
            break;

        case HLV_EACCES:
        case HLV_EMLINK:
        case HLV_ELOOP:

            level = HLV_LOG_ERR;
            rc = HLV_HTTP_FORBIDDEN;
            break;

        default:

            level = HLV_LOG_CRIT;
            rc = HLV_HTTP_INTERNAL_SERVER_ERROR;
            break;
        }

        if (rc != HLV_HTTP_NOT_FOUND || clcf->log_not_found) {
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

    log->action = (char *) "sending response to client";

    r->headers_out.status = HLV_HTTP_OK;
    r->headers_out.content_length_n = of.size;
    r->headers_out.last_modified_time = of.mtime;

    if (hlv_http_set_etag(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (hlv_http_set_content_type(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (r != r->main && of.size == 0) {
        return hlv_http_send_header(r);
    }

    r->allow_ranges = 1;

    /* we need to allocate all before the header would be sent */

    b = hlv_calloc_buf(r->pool);
    if (b == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->file = hlv_pcalloc_type<hlv_file_t>(r->pool);
    if (b->file == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    rc = hlv_http_send_header(r);

    if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
        return rc;
    }

    b->file_pos = 0;
    b->file_last = of.size;

    b->in_file = b->file_last ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    b->file->fd = of.fd;
    b->file->name = path;
    b->file->log = log;
    b->file->directio = of.is_directio;

    out.buf = b;
    out.next = NULL;

    return hlv_http_output_filter(r, &out);
}


static hlv_int_t
hlv_http_static_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_CONTENT_PHASE,
                                      hlv_http_static_handler);
}
