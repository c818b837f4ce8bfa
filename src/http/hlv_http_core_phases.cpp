/*
 * Drives a request through a table of phase handlers until something answers it or it has to wait.
 * hlv_http_handler picks the starting index, and hlv_http_core_run_phases then calls the checker
 * of the entry at r->phase_handler until one returns HLV_OK. The index lives in the request, so a
 * later write event resumes the walk where it stopped. r->loc_conf is the other shared state: the
 * location search sets it, hlv_http_update_location_config applies its settings, and a changed URI
 * sets it back to the server's. The last functions pass a response's header and body to the filter
 * chains.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_v2.h>


static hlv_int_t hlv_http_core_find_static_location(hlv_http_request_t *r,
    hlv_http_location_tree_node_t *node);
static hlv_int_t hlv_http_core_auth_delay(hlv_http_request_t *r);
static void hlv_http_core_auth_delay_handler(hlv_http_request_t *r);


/* a Location header set earlier is not sent */
static void
hlv_http_core_disable_location(hlv_http_request_t *r)
{
    // The element stays in the header list; a zero hash marks it as one to skip, and dropping the
    // pointer lets a new one take its place.
    if (r->headers_out.location) {
        r->headers_out.location->hash = 0;
        r->headers_out.location = NULL;
    }
}


// Replaces the Location header instead of adding a second one. The returned element has no value
// yet, so the caller must set it, or disable the header again, before a response goes out. On NULL
// the earlier header is already gone.
static hlv_table_elt_t *
hlv_http_core_push_location(hlv_http_request_t *r)
{
    hlv_table_elt_t  *h;

    hlv_http_core_disable_location(r);

    h = static_cast<hlv_table_elt_t *>(hlv_list_push(&r->headers_out.headers));
    if (h == NULL) {
        return NULL;
    }

    h->hash = 1;
    h->next = NULL;
    hlv_str_set(&h->key, "Location");
    r->headers_out.location = h;

    return h;
}


// Starts the phases, for a fresh request or for an internal one. The connection-dependent flags
// are worked out on the first pass only: an internal pass keeps keepalive and lingering_close as
// they are and begins at the server rewrite handlers, not at index 0.
void
hlv_http_handler(hlv_http_request_t *r)
{
    hlv_http_core_main_conf_t  *cmcf;

    r->connection->log->action = NULL;

    if (!r->internal) {
        switch (r->headers_in.connection_type) {
        // With no Connection header to go by, the version decides: above HTTP/1.0 the connection
        // is kept, at 1.0 or below it is closed.
        case 0:
            r->keepalive = (r->http_version > HLV_HTTP_VERSION_10);
            break;

        case HLV_HTTP_CONNECTION_CLOSE:
            r->keepalive = 0;
            break;

        case HLV_HTTP_CONNECTION_KEEP_ALIVE:
            r->keepalive = 1;
            break;
        }

        r->lingering_close = (r->headers_in.content_length_n > 0
                              || r->headers_in.chunked);
        r->phase_handler = 0;

    } else {
        cmcf = hlv_http_core_main_conf(r);
        r->phase_handler = cmcf->phase_engine.server_rewrite_index;
    }

    r->valid_location = 1;
    r->gzip_tested = 0;
    r->gzip_ok = 0;
    r->gzip_vary = 0;

    // Set before the first run, since a handler may suspend the request at once; the next write
    // event then enters the same loop at the saved index.
    r->write_event_handler = hlv_http_core_run_phases;
    hlv_http_core_run_phases(r);
}


// The contract with the checkers: HLV_OK means stop and leave the request alone, as it may have
// been finalized already; any other result means go on at r->phase_handler, which the checker must
// have moved. An entry with no checker ends the table.
void
hlv_http_core_run_phases(hlv_http_request_t *r)
{
    hlv_int_t                   rc;
    hlv_http_phase_handler_t   *ph;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_core_main_conf(r);

    ph = cmcf->phase_engine.handlers;

    while (ph[r->phase_handler].checker) {

        rc = ph[r->phase_handler].checker(r, &ph[r->phase_handler]);

        if (rc == HLV_OK) {
            return;
        }
    }
}


// HLV_OK from the handler skips to ph->next, the start of what follows this phase, while
// HLV_DECLINED tries the next entry in the table.
hlv_int_t
hlv_http_core_generic_phase(hlv_http_request_t *r, hlv_http_phase_handler_t *ph)
{
    hlv_int_t  rc;

    rc = ph->handler(r);

    if (rc == HLV_OK) {
        r->phase_handler = ph->next;
        return HLV_AGAIN;
    }

    if (rc == HLV_DECLINED) {
        r->phase_handler++;
        return HLV_AGAIN;
    }

    // The index is left alone, so the same handler is called again when the request resumes.
    if (rc == HLV_AGAIN || rc == HLV_DONE) {
        return HLV_OK;
    }

    /* an error or a status ends the request here */

    hlv_http_finalize_request(r, rc);

    return HLV_OK;
}


// Unlike the generic checker, this one has no skip to ph->next: HLV_DECLINED goes on to the next
// entry, HLV_DONE suspends, and all else, HLV_OK and HLV_AGAIN included, is given to finalize.
hlv_int_t
hlv_http_core_rewrite_phase(hlv_http_request_t *r, hlv_http_phase_handler_t *ph)
{
    hlv_int_t  rc;

    rc = ph->handler(r);

    if (rc == HLV_DECLINED) {
        r->phase_handler++;
        return HLV_AGAIN;
    }

    if (rc == HLV_DONE) {
        return HLV_OK;
    }

    hlv_http_finalize_request(r, rc);

    return HLV_OK;
}


hlv_int_t
hlv_http_core_find_config_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph)
{
    u_char                    *p;
    size_t                     len;
    hlv_int_t                  rc;
    hlv_http_core_loc_conf_t  *clcf;

    (void) ph;

    // A request can pass here more than once, after a rewrite, so the handler chosen for the
    // former location must not survive into the new one.
    r->content_handler = NULL;
    r->uri_changed = 0;

    rc = hlv_http_core_find_location(r);

    if (rc == HLV_ERROR) {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_OK;
    }

    clcf = hlv_http_core_loc_conf(r);

    // A location marked internal answers a client's direct request with 404, as if it did not
    // exist. This is tested on the location found, before its limit_except part can replace it.
    if (!r->internal && clcf->internal) {
        hlv_http_finalize_request(r, HLV_HTTP_NOT_FOUND);
        return HLV_OK;
    }

    hlv_http_update_location_config(r);

    // Read again because the update may have switched r->loc_conf to the limit_except
    // configuration, whose body size limit is then the one that counts.
    clcf = hlv_http_core_loc_conf(r);

    /* a body being discarded (on a stream: its DATA skipped) was measured
     * where it was refused, and is never measured again */
    if (r->headers_in.content_length_n != -1
        && !r->discard_body
        && !(r->stream && r->stream->skip_data)
        && clcf->client_max_body_size
        && clcf->client_max_body_size < r->headers_in.content_length_n)
    {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "client intended to send too large body: %O bytes",
                      r->headers_in.content_length_n);

        r->expect_tested = 1;
        (void) hlv_http_discard_request_body(r);
        hlv_http_finalize_request(r, HLV_HTTP_REQUEST_ENTITY_TOO_LARGE);
        return HLV_OK;
    }

    // The URI lacks just the final slash of a location's name, so the client is redirected. With
    // escaped name "/docs/" and arguments "a=1" the length is 6 + 1 + 3 = 10, giving "/docs/?a=1".
    if (rc == HLV_DONE) {
        if (hlv_http_core_push_location(r) == NULL) {
            hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return HLV_OK;
        }

        if (r->args.len == 0) {
            r->headers_out.location->value = clcf->escaped_name;

        } else {
            len = clcf->escaped_name.len + 1 + r->args.len;
            p = hlv_pnalloc_type<u_char>(r->pool, len);

            if (p == NULL) {
                // The header is already in the list but has no value; without this the error
                // response would carry it.
                hlv_http_core_disable_location(r);
                hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
                return HLV_OK;
            }

            r->headers_out.location->value.len = len;
            r->headers_out.location->value.data = p;

            p = hlv_cpymem(p, clcf->escaped_name.data, clcf->escaped_name.len);
            *p++ = '?';
            hlv_memcpy(p, r->args.data, r->args.len);
        }

        hlv_http_finalize_request(r, HLV_HTTP_MOVED_PERMANENTLY);
        return HLV_OK;
    }

    r->phase_handler++;
    return HLV_AGAIN;
}


// Goes on when the URI is unchanged. Otherwise it spends one unit of r->uri_changes and jumps to
// ph->next with the server's own configuration, so that the new URI is searched from the top level
// and not below the old location.
hlv_int_t
hlv_http_core_post_rewrite_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph)
{
    hlv_http_core_srv_conf_t  *cscf;

    if (!r->uri_changed) {
        r->phase_handler++;
        return HLV_AGAIN;
    }

    /*
     * the budget starts one above the number of changes served, so a
     * loop of rewrites and internal redirects ends here
     */

    r->uri_changes--;

    if (r->uri_changes == 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while processing \"%V\"", &r->uri);

        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_OK;
    }

    r->phase_handler = ph->next;

    cscf = hlv_http_core_srv_conf(r);
    r->loc_conf = cscf->ctx->loc_conf;

    return HLV_AGAIN;
}


// Combines the answers of several access handlers under the satisfy setting. With "all", the first
// refusal ends the request and HLV_OK just moves on; otherwise one HLV_OK is enough and refusals
// are kept in r->access_code for the post access phase to judge.
hlv_int_t
hlv_http_core_access_phase(hlv_http_request_t *r, hlv_http_phase_handler_t *ph)
{
    hlv_int_t                  rc;
    hlv_table_elt_t           *h;
    hlv_http_core_loc_conf_t  *clcf;

    // Subrequests are not checked again; access was decided on the main request.
    if (r != r->main) {
        r->phase_handler = ph->next;
        return HLV_AGAIN;
    }

    rc = ph->handler(r);

    if (rc == HLV_DECLINED) {
        r->phase_handler++;
        return HLV_AGAIN;
    }

    if (rc == HLV_AGAIN || rc == HLV_DONE) {
        return HLV_OK;
    }

    clcf = hlv_http_core_loc_conf(r);

    if (clcf->satisfy == HLV_HTTP_SATISFY_ALL) {

        if (rc == HLV_OK) {
            r->phase_handler++;
            return HLV_AGAIN;
        }

    } else {
        if (rc == HLV_OK) {
            // One handler has agreed, so an earlier refusal is forgotten, and the WWW-Authenticate
            // headers it left are disabled lest a granted response ask for credentials.
            r->access_code = 0;

            for (h = r->headers_out.www_authenticate; h; h = h->next) {
                h->hash = 0;
            }

            r->phase_handler = ph->next;
            return HLV_AGAIN;
        }

        if (rc == HLV_HTTP_FORBIDDEN || rc == HLV_HTTP_UNAUTHORIZED) {
            // A 401 outranks a 403, whatever their order: 403 then 401 ends as 401, and 401 then
            // 403 stays 401, so the client is still asked for credentials.
            if (r->access_code != HLV_HTTP_UNAUTHORIZED) {
                r->access_code = rc;
            }

            r->phase_handler++;
            return HLV_AGAIN;
        }
    }

    if (rc == HLV_HTTP_UNAUTHORIZED) {
        return hlv_http_core_auth_delay(r);
    }

    hlv_http_finalize_request(r, rc);
    return HLV_OK;
}


// Reached with a nonzero r->access_code when handlers refused and none agreed. The code is cleared
// before it is acted on, so it cannot leak into a later pass through the phases.
hlv_int_t
hlv_http_core_post_access_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph)
{
    hlv_int_t  access_code;

    (void) ph;

    access_code = r->access_code;

    if (access_code) {
        r->access_code = 0;

        if (access_code == HLV_HTTP_FORBIDDEN) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "access forbidden by rule");
        }

        if (access_code == HLV_HTTP_UNAUTHORIZED) {
            return hlv_http_core_auth_delay(r);
        }

        hlv_http_finalize_request(r, access_code);
        return HLV_OK;
    }

    r->phase_handler++;
    return HLV_AGAIN;
}


// Ends the request with 401, at once or after auth_delay. It returns HLV_OK on each path, so a
// checker can return its result directly and the phase loop stops.
static hlv_int_t
hlv_http_core_auth_delay(hlv_http_request_t *r)
{
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_http_core_loc_conf(r);

    if (clcf->auth_delay == 0) {
        hlv_http_finalize_request(r, HLV_HTTP_UNAUTHORIZED);
        return HLV_OK;
    }

    hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                  "delaying unauthorized request");

    if (hlv_http_hold_request(r, clcf->auth_delay,
                              hlv_http_core_auth_delay_handler)
        != HLV_OK)
    {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_OK;
    }

    /* one more loop pass before the timer, so a 401 takes as long as any */

    hlv_post_event(r->connection->write, &hlv_posted_next_events);

    return HLV_OK;
}


static void
hlv_http_core_auth_delay_handler(hlv_http_request_t *r)
{
    // A write event can call this before the delay is over; the request is then still held and
    // nothing is sent.
    if (hlv_http_held(r)) {
        return;
    }

    hlv_http_finalize_request(r, HLV_HTTP_UNAUTHORIZED);
}


// A location's own content handler, when set, is the sole candidate and its result is final.
// Otherwise the phase's handlers are tried in turn until one does not decline; when all decline, a
// URI ending in a slash gets 403 and any other 404.
hlv_int_t
hlv_http_core_content_phase(hlv_http_request_t *r,
    hlv_http_phase_handler_t *ph)
{
    size_t     root;
    hlv_int_t  rc;
    hlv_str_t  path;

    if (r->content_handler) {
        // Must come before the handler runs: a write event arriving while it works would otherwise
        // re-enter the phase loop and call it a second time.
        r->write_event_handler = hlv_http_request_empty_handler;
        hlv_http_finalize_request(r, r->content_handler(r));
        return HLV_OK;
    }

    rc = ph->handler(r);

    if (rc != HLV_DECLINED) {
        hlv_http_finalize_request(r, rc);
        return HLV_OK;
    }

    // Looks one entry ahead: a missing checker there is the end of the table, so no handler is
    // left to try.
    ph++;

    if (ph->checker) {
        r->phase_handler++;
        return HLV_AGAIN;
    }

    /* every content handler declined */

    if (r->uri.data[r->uri.len - 1] == '/') {

        // The path is needed for the log line alone; if it cannot be built, the 403 is sent all
        // the same.
        if (hlv_http_map_uri_to_path(r, &path, &root, 0) != NULL) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "directory index of \"%s\" is forbidden", path.data);
        }

        hlv_http_finalize_request(r, HLV_HTTP_FORBIDDEN);
        return HLV_OK;
    }

    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0, "no handler found");

    hlv_http_finalize_request(r, HLV_HTTP_NOT_FOUND);
    return HLV_OK;
}


/* the connection's lines go to the location's log from now on */
static void
hlv_http_core_set_connection_log(hlv_connection_t *c, hlv_log_t *log)
{
    // Fields are copied into the connection's own log object instead of swapping the pointer, so
    // its other fields, such as action, are kept.
    c->log->file = log->file;
    c->log->next = log->next;
    c->log->writer = log->writer;
    c->log->wdata = log->wdata;

    // A connection selected for debugging keeps its level; the location's level would silence it.
    if (!(c->log->log_level & HLV_LOG_DEBUG_CONNECTION)) {
        c->log->log_level = log->log_level;
    }
}


// Applies the settings of r->loc_conf to the request and its connection. It must run after each
// change of location, and it may itself change r->loc_conf, so callers have to read the
// configuration again afterwards.
void
hlv_http_update_location_config(hlv_http_request_t *r)
{
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_http_core_loc_conf(r);

    // Methods are bits, and limit_except holds the set that is switched to the other
    // configuration.
    if (r->method & clcf->limit_except) {
        r->loc_conf = clcf->limit_except_loc_conf;
        clcf = hlv_http_core_loc_conf(r);
    }

    if (r == r->main) {
        hlv_http_core_set_connection_log(r->connection, clcf->error_log);
    }

    if ((hlv_io.flags & HLV_IO_SENDFILE) && clcf->sendfile) {
        r->connection->sendfile = 1;

    } else {
        r->connection->sendfile = 0;
    }

    if (clcf->client_body_in_file_only) {
        r->request_body_in_file_only = 1;
        r->request_body_in_persistent_file = 1;
        r->request_body_in_clean_file =
            clcf->client_body_in_file_only == HLV_HTTP_REQUEST_BODY_FILE_CLEAN;
        r->request_body_file_log_level = HLV_LOG_NOTICE;

    } else {
        r->request_body_file_log_level = HLV_LOG_WARN;
    }

    r->request_body_in_single_buf = clcf->client_body_in_single_buffer;

    // These tests can clear keepalive but not set it: a connection the client asked to close is
    // not kept open by a location's settings.
    if (r->keepalive) {
        if (clcf->keepalive_timeout == 0) {
            r->keepalive = 0;

        } else if (r->connection->requests >= clcf->keepalive_requests) {
            r->keepalive = 0;

        } else if (hlv_current_msec - r->connection->start_time
                   > clcf->keepalive_time)
        {
            r->keepalive = 0;

        } else if (r->method == HLV_HTTP_POST
                   && (clcf->keepalive_disable
                       & HLV_HTTP_KEEPALIVE_DISABLE_MSIE6)
                   && hlv_http_browser(r)->msie6)
        {
            r->keepalive = 0;

        } else if ((clcf->keepalive_disable
                    & HLV_HTTP_KEEPALIVE_DISABLE_SAFARI)
                   && hlv_http_browser(r)->safari)
        {
            r->keepalive = 0;
        }
    }

    if (!clcf->tcp_nopush) {
        r->connection->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;
    }

    if (clcf->handler) {
        r->content_handler = clcf->handler;
    }
}


/*
 * Sets r->loc_conf to the best location under the current one: HLV_OK for
 * an exact name or a regex, HLV_AGAIN for a prefix, HLV_DONE for a
 * redirect to the name with its slash, HLV_DECLINED for none.
 */

hlv_int_t
hlv_http_core_find_location(hlv_http_request_t *r)
{
    hlv_int_t                  rc;
    hlv_http_core_loc_conf_t  *pclcf;
    hlv_http_core_loc_conf_t  *clcf, **clcfp;
    hlv_uint_t                 noregex;

    noregex = 0;

    pclcf = hlv_http_core_loc_conf(r);

    rc = hlv_http_core_find_static_location(r, pclcf->static_locations);

    if (rc == HLV_AGAIN) {

        // Taken before the nested search, which may move r->loc_conf deeper: it is the prefix
        // found at this level that decides whether this level's regexes are tried.
        clcf = hlv_http_core_loc_conf(r);
        noregex = clcf->noregex;

        rc = hlv_http_core_find_location(r);
    }

    if (rc == HLV_OK || rc == HLV_DONE) {
        return rc;
    }

    /* the longest prefix is known; a regex may still beat it */

    if (noregex == 0 && pclcf->regex_locations) {

        // Regexes are tried in array order and the first match wins. The nested levels were
        // searched by the call above, so a regex inside the matched prefix comes before those
        // listed here.
        for (clcfp = pclcf->regex_locations; *clcfp; clcfp++) {

            hlv_int_t  n = hlv_http_regex_exec(r, (*clcfp)->regex, &r->uri);

            if (n == HLV_OK) {
                r->loc_conf = (*clcfp)->loc_conf;

                rc = hlv_http_core_find_location(r);

                return (rc == HLV_ERROR) ? rc : HLV_OK;
            }

            if (n == HLV_DECLINED) {
                continue;
            }

            return HLV_ERROR;
        }
    }

    return rc;
}


/* the walk of one level's tree, results as above */

static hlv_int_t
hlv_http_core_find_static_location(hlv_http_request_t *r,
    hlv_http_location_tree_node_t *node)
{
    u_char     *uri;
    size_t      len, n;
    hlv_int_t   rc, rv;

    len = r->uri.len;
    uri = r->uri.data;

    rv = HLV_DECLINED;

    for ( ;; ) {

        if (node == NULL) {
            return rv;
        }

        // The comparison covers the shorter of the two lengths, so a zero result means that one is
        // a prefix of the other; the lengths then decide the case.
        n = (len <= (size_t) node->len) ? len : node->len;

        rc = hlv_filename_cmp(uri, node->name, n);

        if (rc != 0) {
            node = (rc < 0) ? node->left : node->right;

            continue;
        }

        if (len > (size_t) node->len) {

            if (node->inclusive) {

                // A prefix matched: it is remembered as the best so far and the search goes down
                // into names that extend it. For "/abc" and node "/a", the subtree is searched
                // with "bc". If nothing there fits, rv and r->loc_conf still hold this node.
                r->loc_conf = node->inclusive->loc_conf;
                rv = HLV_AGAIN;

                node = node->tree;
                uri += n;
                len -= n;

                continue;
            }

            // An exact-only name cannot match a longer URI, and longer names sort after it, hence
            // to the right.
            node = node->right;

            continue;
        }

        if (len == (size_t) node->len) {

            if (node->exact) {
                r->loc_conf = node->exact->loc_conf;
                return HLV_OK;

            } else {
                r->loc_conf = node->inclusive->loc_conf;
                return HLV_AGAIN;
            }
        }

        /* the URI ends inside this node's name */

        if (len + 1 == (size_t) node->len && node->auto_redirect) {

            // For "/docs" and node "/docs/", 5 + 1 equals 6, so a redirect is noted. The walk
            // still goes left, because a location named "/docs" itself would match exactly and
            // win.
            r->loc_conf = (node->exact) ? node->exact->loc_conf:
                                          node->inclusive->loc_conf;
            rv = HLV_DONE;
        }

        node = node->left;
    }
}


// Sends the header once; a second call is logged and fails. During a post action nothing is sent
// and the call reports success.
hlv_int_t
hlv_http_send_header(hlv_http_request_t *r)
{
    if (r->post_action) {
        return HLV_OK;
    }

    if (r->header_sent) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "header already sent");
        return HLV_ERROR;
    }

    if (r->err_status) {
        r->headers_out.status = r->err_status;
        // The text belonged to the status being replaced, so it must not go out with err_status.
        r->headers_out.status_line.len = 0;
    }

    return hlv_http_top_header_filter(r);
}


// An error from the body filters is recorded on the connection too, as part of the response may be
// on the wire and the connection cannot carry another one.
hlv_int_t
hlv_http_output_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_int_t          rc;
    hlv_connection_t  *c;

    c = r->connection;

    rc = hlv_http_top_body_filter(r, in);

    if (rc == HLV_ERROR) {
        c->error = 1;
    }

    return rc;
}


// Answers with one evaluated string. For the five redirect statuses the string becomes the
// Location value and the status is returned unsent, for the caller to finalize with; for others it
// is the body. A null ct takes the type from the request.
hlv_int_t
hlv_http_send_response(hlv_http_request_t *r, hlv_uint_t status,
    hlv_str_t *ct, hlv_http_complex_value_t *cv)
{
    hlv_int_t     rc;
    hlv_str_t     val;
    hlv_buf_t    *b;
    hlv_chain_t   out;

    rc = hlv_http_discard_request_body(r);

    if (rc != HLV_OK) {
        return rc;
    }

    r->headers_out.status = status;

    if (hlv_http_complex_value(r, cv, &val) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (status == HLV_HTTP_MOVED_PERMANENTLY
        || status == HLV_HTTP_MOVED_TEMPORARILY
        || status == HLV_HTTP_SEE_OTHER
        || status == HLV_HTTP_TEMPORARY_REDIRECT
        || status == HLV_HTTP_PERMANENT_REDIRECT)
    {
        if (hlv_http_core_push_location(r) == NULL) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        r->headers_out.location->value = val;

        return status;
    }

    r->headers_out.content_length_n = val.len;

    if (ct) {
        r->headers_out.content_type_len = ct->len;
        r->headers_out.content_type = *ct;

    } else {
        if (hlv_http_set_content_type(r) != HLV_OK) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    // A subrequest's empty body would give a buffer with neither data nor the last_buf flag, so
    // the header goes alone.
    if (r != r->main && val.len == 0) {
        return hlv_http_send_header(r);
    }

    b = hlv_pcalloc_type<hlv_buf_t>(r->pool);
    if (b == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->pos = val.data;
    b->last = val.data + val.len;
    b->memory = val.len ? 1 : 0;
    // The last buffer of the whole response belongs to the main request; a subrequest marks just
    // the end of its own chain.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    rc = hlv_http_send_header(r);

    if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
        return rc;
    }

    return hlv_http_output_filter(r, &out);
}
