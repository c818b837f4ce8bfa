/*
 * Moves a request to a new target, or creates a child request beside it, and hands it to the phase
 * handlers. The redirect and the named location rework the request in place: they spend one URI
 * change, clear the module contexts, switch loc_conf and restart processing. Both return HLV_DONE
 * on success and failure alike, with main->count raised by one on each path. The subrequest is
 * built from the parent's pool and fields, reports failure by its return value, and is posted
 * instead of being run directly.
 */
#include <hlv_http.h>

/*
 * Restarting a request's processing at another URI or in a named
 * location, within the request's budget of URI changes.
 */

hlv_int_t
hlv_http_internal_redirect(hlv_http_request_t *r, hlv_str_t *uri,
    hlv_str_t *args)
{
    hlv_http_core_srv_conf_t  *cscf;

    // Decremented before the test, so a counter starting at n lets n - 1 changes through and fails
    // on the nth.
    r->uri_changes--;

    if (r->uri_changes == 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while internally redirecting to \"%V\"", uri);

        r->main->count++;
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_DONE;
    }

    r->uri = *uri;

    if (args) {
        r->args = *args;

    } else {
        // Without new arguments the old query string is dropped, not carried over to the new URI.
        hlv_str_null(&r->args);
    }

    hlv_http_set_exten(r);

    /* clear the modules contexts */
    hlv_memzero(r->ctx, sizeof(void *) * hlv_http_max_module);

    cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
               r, hlv_http_core_module);
    // Back to the server's own loc_conf, so that nothing of the location being left applies while
    // the new URI is processed.
    r->loc_conf = cscf->ctx->loc_conf;

    hlv_http_update_location_config(r);

    r->cache = NULL;

    r->internal = 1;
    r->valid_unparsed_uri = 0;
    r->add_uri_to_alias = 0;
    r->main->count++;

    hlv_http_handler(r);

    return HLV_DONE;
}


hlv_int_t
hlv_http_named_location(hlv_http_request_t *r, hlv_str_t *name)
{
    hlv_http_core_srv_conf_t    *cscf;
    hlv_http_core_loc_conf_t   **clcfp;
    hlv_http_core_main_conf_t   *cmcf;

    r->main->count++;
    r->uri_changes--;

    if (r->uri_changes == 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while redirect to named location \"%V\"", name);

        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_DONE;
    }

    if (r->uri.len == 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "empty URI in redirect to named location \"%V\"", name);

        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_DONE;
    }

    cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
               r, hlv_http_core_module);

    if (cscf->named_locations) {

        for (clcfp = cscf->named_locations; *clcfp; clcfp++) {

            // Comparing lengths first makes this a match of the whole name: "@a" does not match
            // "@ab". The array ends with a NULL pointer.
            if (name->len != (*clcfp)->name.len
                || hlv_strncmp(name->data, (*clcfp)->name.data, name->len)
                   != 0)
            {
                continue;
            }

            r->internal = 1;
            // A content handler set for the previous location must not answer for this one.
            r->content_handler = NULL;
            r->uri_changed = 0;
            r->loc_conf = (*clcfp)->loc_conf;

            /* clear the modules contexts */
            hlv_memzero(r->ctx, sizeof(void *) * hlv_http_max_module);

            hlv_http_update_location_config(r);

            cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
                       r, hlv_http_core_module);

            // The location is already chosen by name, so processing enters the phases at the
            // location rewrite index instead of going through hlv_http_handler as the redirect
            // does.
            r->phase_handler = cmcf->phase_engine.location_rewrite_index;

            r->write_event_handler = hlv_http_core_run_phases;
            hlv_http_core_run_phases(r);

            return HLV_DONE;
        }
    }

    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                  "could not find named location \"%V\"", name);

    hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);

    return HLV_DONE;
}


/*
 * A further request on the same connection, run through the phases of
 * the parent's server; its output takes its place in the parent's (the
 * postpone filter orders it), is kept in memory, or is dropped.
 */
hlv_int_t
hlv_http_subrequest(hlv_http_request_t *r, hlv_str_t *uri, hlv_str_t *args,
    hlv_http_request_t **psr, hlv_http_post_subrequest_t *ps,
    hlv_uint_t flags)
{
    hlv_time_t                    *tp;
    hlv_connection_t              *c;
    hlv_http_request_t            *sr;
    hlv_http_core_srv_conf_t      *cscf;
    hlv_http_postponed_request_t  *pr, *p;

    // This limits nesting depth, not the number of subrequests: only the child's counter is
    // lowered, so a parent with 3 left gives each of its children 2.
    if (r->subrequests == 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "subrequests cycle while processing \"%V\"", uri);
        return HLV_ERROR;
    }

    /* 1000 references are kept back for what the subrequests themselves take */

    if (r->main->count >= 65535 - 1000) {
        hlv_log_error(HLV_LOG_CRIT, r->connection->log, 0,
                      "request reference counter overflow "
                      "while processing \"%V\"", uri);
        return HLV_ERROR;
    }

    if (r->subrequest_in_memory) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "nested in-memory subrequest \"%V\"", uri);
        return HLV_ERROR;
    }

    // Taken from the parent's pool, so the error returns below have nothing to free.
    sr = hlv_pcalloc_type<hlv_http_request_t>(r->pool);
    if (sr == NULL) {
        return HLV_ERROR;
    }

    sr->signature = HLV_HTTP_MODULE;

    c = r->connection;
    sr->connection = c;

    sr->ctx = hlv_pcalloc_type<void *>(r->pool, hlv_http_max_module);
    if (sr->ctx == NULL) {
        return HLV_ERROR;
    }

    if (hlv_list_init(&sr->headers_out.headers, r->pool,
                      HLV_HTTP_HEADER_LINES_PART, sizeof(hlv_table_elt_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (hlv_list_init(&sr->headers_out.trailers, r->pool, 4,
                      sizeof(hlv_table_elt_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
               r, hlv_http_core_module);
    sr->main_conf = cscf->ctx->main_conf;
    sr->srv_conf = cscf->ctx->srv_conf;
    sr->loc_conf = cscf->ctx->loc_conf;

    sr->pool = r->pool;

    sr->headers_in = r->headers_in;

    // The structure starts zeroed, and 0 would be a real length; -1 means not known.
    sr->headers_out.content_length_n = -1;
    sr->allow_ranges = 0;
    sr->headers_out.last_modified_time = -1;

    sr->request_body = r->request_body;

    sr->stream = r->stream;

    sr->method = HLV_HTTP_GET;
    sr->http_version = r->http_version;

    sr->request_line = r->request_line;
    sr->uri = *uri;

    if (args) {
        sr->args = *args;
    }

    sr->unparsed_uri = r->unparsed_uri;
    hlv_str_set(&sr->method_name, "GET");
    sr->http_protocol = r->http_protocol;
    sr->schema = r->schema;

    hlv_http_set_exten(sr);

    sr->main = r->main;
    sr->parent = r;
    sr->post_subrequest = ps;
    sr->read_event_handler = hlv_http_request_empty_handler;
    sr->write_event_handler = hlv_http_handler;

    sr->variables = r->variables;

    sr->log_handler = r->log_handler;

    if (flags & HLV_HTTP_SUBREQUEST_IN_MEMORY) {
        sr->filter_need_in_memory = 1;
    }

    sr->subrequest_in_memory = (flags & HLV_HTTP_SUBREQUEST_IN_MEMORY) != 0;
    sr->waited = (flags & HLV_HTTP_SUBREQUEST_WAITED) != 0;
    sr->background = (flags & HLV_HTTP_SUBREQUEST_BACKGROUND) != 0;

    if (!sr->background) {
        // The child takes over the connection's output only if the parent holds it and has nothing
        // queued ahead. This is tested before the child itself is queued, which makes r->postponed
        // non-NULL.
        if (c->data == r && r->postponed == NULL) {
            c->data = sr;
        }

        pr = hlv_palloc_type<hlv_http_postponed_request_t>(r->pool);
        if (pr == NULL) {
            return HLV_ERROR;
        }

        pr->request = sr;
        pr->out = NULL;
        pr->next = NULL;

        // Appended at the tail, so output keeps the order in which the subrequests were created.
        if (r->postponed) {
            for (p = r->postponed; p->next; p = p->next) { /* void */ }
            p->next = pr;

        } else {
            r->postponed = pr;
        }
    }

    sr->internal = 1;

    sr->discard_body = r->discard_body;
    sr->expect_tested = 1;
    sr->main_filter_need_in_memory = r->main_filter_need_in_memory;

    // A fresh budget, not the rest of the parent's. The extra one is there because a redirect
    // fails when the counter reaches 0, so exactly HLV_HTTP_MAX_URI_CHANGES pass.
    sr->uri_changes = HLV_HTTP_MAX_URI_CHANGES + 1;
    sr->subrequests = r->subrequests - 1;

    tp = hlv_timeofday();
    sr->start_sec = tp->sec;
    sr->start_msec = tp->msec;

    // Raised only after the allocations above, so their error returns leave the count as it was.
    r->main->count++;

    *psr = sr;

    // A clone continues from the parent's location and phase position instead of starting over.
    // This overrides the GET method, server loc_conf and write handler set earlier, so it has to
    // come after them.
    if (flags & HLV_HTTP_SUBREQUEST_CLONE) {
        sr->method = r->method;
        sr->method_name = r->method_name;
        sr->loc_conf = r->loc_conf;
        sr->valid_location = r->valid_location;
        sr->valid_unparsed_uri = r->valid_unparsed_uri;
        sr->content_handler = r->content_handler;
        sr->phase_handler = r->phase_handler;
        sr->write_event_handler = hlv_http_core_run_phases;

        sr->ncaptures = r->ncaptures;
        sr->captures = r->captures;
        sr->captures_data = r->captures_data;
        // Both requests now refer to the same captures, so both are marked, whichever of them
        // needs new ones first.
        sr->realloc_captures = 1;
        r->realloc_captures = 1;

        hlv_http_update_location_config(sr);
    }

    return hlv_http_post_request(sr, NULL);
}
