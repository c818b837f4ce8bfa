/*
 * Hooks into the precontent phase and starts the copies of a request there, either at once or
 * after the client's body has been read. In the second case the handler runs twice: the first pass
 * stores a context, starts the read and returns HLV_DONE; the body callback then creates the
 * subrequests, saves the outcome in the context and runs the phases again. The second pass finds
 * the context and returns the saved status, so the subrequests are not created again.
 */
#include <hlv_http.h>

/*
 * mirror: each main request of the location starts one background
 * subrequest per mirror URI, with its method and arguments, whose
 * responses nobody reads; the request itself goes on as it would.
 */

typedef struct {
    /* the URIs in order; null when the location mirrors nothing */
    hlv_array_t  *mirror = HLV_CONF_UNSET_PTR;
    hlv_flag_t    request_body = HLV_CONF_UNSET;
} hlv_http_mirror_loc_conf_t;


/* the handler's answer once the body is in, HLV_DONE while it is read */
typedef struct {
    hlv_int_t  status;
} hlv_http_mirror_ctx_t;


static hlv_int_t hlv_http_mirror_handler_internal(hlv_http_request_t *r);
static char *hlv_http_mirror(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static void *hlv_http_mirror_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_mirror_merge_loc_conf(hlv_conf_t *cf, void *parent,
    void *child);
static hlv_int_t hlv_http_mirror_init(hlv_conf_t *cf);


static hlv_command_t  hlv_http_mirror_commands[] = {

    { .name = hlv_string("mirror"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_mirror,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("mirror_request_body"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_mirror_loc_conf_t, request_body) },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_mirror_module_ctx = {
    .postconfiguration = hlv_http_mirror_init,
    .create_loc_conf = hlv_http_mirror_create_loc_conf,
    .merge_loc_conf = hlv_http_mirror_merge_loc_conf,
};


hlv_module_t  hlv_http_mirror_module = {
    .ctx = &hlv_http_mirror_module_ctx,
    .commands = hlv_http_mirror_commands,
    .type = HLV_HTTP_MODULE,
};


/* the phases go on from here once the body is in */
static void
hlv_http_mirror_body_handler(hlv_http_request_t *r)
{
    auto  *ctx = static_cast<hlv_http_mirror_ctx_t *>(
                     r->ctx[hlv_http_mirror_module.ctx_index]);

    ctx->status = hlv_http_mirror_handler_internal(r);

    r->preserve_body = 1;

    r->write_event_handler = hlv_http_core_run_phases;
    hlv_http_core_run_phases(r);
}


static hlv_int_t
hlv_http_mirror_handler(hlv_http_request_t *r)
{
    hlv_int_t                    rc;
    hlv_http_mirror_ctx_t       *ctx;
    hlv_http_mirror_loc_conf_t  *mlcf;

    // Subrequests are passed over. Otherwise a mirror subrequest that lands in a location with
    // mirror set would start further ones, without end if it mirrors to itself.
    if (r != r->main) {
        return HLV_DECLINED;
    }

    mlcf = hlv_http_get_module_loc_conf<hlv_http_mirror_loc_conf_t>(
               r, hlv_http_mirror_module);

    if (mlcf->mirror == NULL) {
        return HLV_DECLINED;
    }

    if (!mlcf->request_body) {
        return hlv_http_mirror_handler_internal(r);
    }

    ctx = static_cast<hlv_http_mirror_ctx_t *>(
              r->ctx[hlv_http_mirror_module.ctx_index]);

    // Reached when the phases run again. HLV_DONE here means that the body is still being read.
    if (ctx) {
        return ctx->status;
    }

    ctx = hlv_palloc_type<hlv_http_mirror_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    // The status and the context pointer must be in place before the read starts, since the
    // callback may run inside that call and uses both.
    ctx->status = HLV_DONE;

    r->ctx[hlv_http_mirror_module.ctx_index] = ctx;

    rc = hlv_http_read_client_request_body(r, hlv_http_mirror_body_handler);
    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    // Gives back the reference that the body read took on the request; without this the request
    // would not be freed.
    hlv_http_finalize_request(r, HLV_DONE);

    return HLV_DONE;
}


// The caller has to make sure that the mirror list is not null. HLV_DECLINED lets the phases go on
// to the content.
static hlv_int_t
hlv_http_mirror_handler_internal(hlv_http_request_t *r)
{
    hlv_str_t                   *name;
    hlv_uint_t                   i;
    hlv_http_request_t          *sr;
    hlv_http_mirror_loc_conf_t  *mlcf;

    mlcf = hlv_http_get_module_loc_conf<hlv_http_mirror_loc_conf_t>(
               r, hlv_http_mirror_module);

    name = hlv_array_elts<hlv_str_t>(mlcf->mirror);

    for (i = 0; i < mlcf->mirror->nelts; i++) {
        if (hlv_http_subrequest(r, &name[i], &r->args, &sr, NULL,
                                HLV_HTTP_SUBREQUEST_BACKGROUND)
            != HLV_OK)
        {
            // Subrequests created earlier in the loop are not taken back: if the second of two
            // URIs fails, the first copy stays and the client's request still gets the error.
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // Set on the new subrequest afterwards because the creating call takes no method.
        sr->header_only = 1;
        sr->method = r->method;
        sr->method_name = r->method_name;
    }

    return HLV_DECLINED;
}


// The pointer has three states: unset until the first directive, null after "off", and otherwise
// the list. "off" must therefore stand alone at its level, and any directive before or after it is
// reported as a duplicate, while repeated URIs add up.
static char *
hlv_http_mirror(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *mlcf = static_cast<hlv_http_mirror_loc_conf_t *>(conf);

    hlv_str_t  *value, *s;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (hlv_strcmp(value[1].data, "off") == 0) {
        if (mlcf->mirror != HLV_CONF_UNSET_PTR) {
            return (char *) "is duplicate";
        }

        mlcf->mirror = NULL;
        return HLV_CONF_OK;
    }

    if (mlcf->mirror == NULL) {
        return (char *) "is duplicate";
    }

    if (mlcf->mirror == HLV_CONF_UNSET_PTR) {
        mlcf->mirror = hlv_array_create(cf->pool, 4, sizeof(hlv_str_t));
        if (mlcf->mirror == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    s = hlv_array_push_type<hlv_str_t>(mlcf->mirror);
    if (s == NULL) {
        return HLV_CONF_ERROR;
    }

    *s = value[1];

    return HLV_CONF_OK;
}


static void *
hlv_http_mirror_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_mirror_loc_conf_t>(cf->pool);
}


static char *
hlv_http_mirror_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_mirror_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_mirror_loc_conf_t *>(child);

    (void) cf;

    // "off" is null and not unset, so it holds against a parent's list. A level with URIs of its
    // own replaces the parent's list and does not extend it.
    hlv_conf_merge_ptr_value(conf->mirror, prev->mirror, nullptr);
    hlv_conf_merge_value(conf->request_body, prev->request_body, 1);

    return HLV_CONF_OK;
}


// The handler is registered once for all locations, which is why it checks for itself whether the
// location mirrors anything.
static hlv_int_t
hlv_http_mirror_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_PRECONTENT_PHASE,
                                      hlv_http_mirror_handler);
}
