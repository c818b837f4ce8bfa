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
        hlv_str_null(&r->args);
    }

    hlv_http_set_exten(r);

    /* clear the modules contexts */
    hlv_memzero(r->ctx, sizeof(void *) * hlv_http_max_module);

    cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
               r, hlv_http_core_module);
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

            if (name->len != (*clcfp)->name.len
                || hlv_strncmp(name->data, (*clcfp)->name.data, name->len)
                   != 0)
            {
                continue;
            }

            r->internal = 1;
            r->content_handler = NULL;
            r->uri_changed = 0;
            r->loc_conf = (*clcfp)->loc_conf;

            /* clear the modules contexts */
            hlv_memzero(r->ctx, sizeof(void *) * hlv_http_max_module);

            hlv_http_update_location_config(r);

            cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
                       r, hlv_http_core_module);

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
