#include <hlv_http.h>

/*
 * gzip_static: a request whose file is F gets the precompressed F.gz with
 * "Content-Encoding: gzip" when the client takes gzip (or always); when
 * there is none, or the client may not have it, the static handler after
 * this one serves F.
 */

#define HLV_HTTP_GZIP_STATIC_OFF     0
#define HLV_HTTP_GZIP_STATIC_ON      1
#define HLV_HTTP_GZIP_STATIC_ALWAYS  2


typedef struct {
    hlv_uint_t  enable = HLV_CONF_UNSET_UINT;
} hlv_http_gzip_static_conf_t;


static hlv_int_t hlv_http_gzip_static_init(hlv_conf_t *cf);
static void *hlv_http_gzip_static_create_conf(hlv_conf_t *cf);
static char *hlv_http_gzip_static_merge_conf(hlv_conf_t *cf, void *parent,
    void *child);


static hlv_conf_enum_t  hlv_http_gzip_static[] = {
    { hlv_string("off"), HLV_HTTP_GZIP_STATIC_OFF },
    { hlv_string("on"), HLV_HTTP_GZIP_STATIC_ON },
    { hlv_string("always"), HLV_HTTP_GZIP_STATIC_ALWAYS },
    { hlv_null_string, 0 }
};


static hlv_command_t  hlv_http_gzip_static_commands[] = {

    { .name = hlv_string("gzip_static"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_enum_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_gzip_static_conf_t, enable),
      .post = &hlv_http_gzip_static },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_gzip_static_module_ctx = {
    .postconfiguration = hlv_http_gzip_static_init,
    .create_loc_conf = hlv_http_gzip_static_create_conf,
    .merge_loc_conf = hlv_http_gzip_static_merge_conf,
};


hlv_module_t  hlv_http_gzip_static_module = {
    .ctx = &hlv_http_gzip_static_module_ctx,
    .commands = hlv_http_gzip_static_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_int_t
hlv_http_gzip_static_handler(hlv_http_request_t *r)
{
    u_char                       *p;
    size_t                        len;
    hlv_str_t                     path;
    hlv_int_t                     rc;
    hlv_uint_t                    level;
    hlv_table_elt_t              *h;
    hlv_open_file_info_t          of;
    hlv_http_core_loc_conf_t     *clcf;
    hlv_http_gzip_static_conf_t  *gzcf;

    if (!(r->method & (HLV_HTTP_GET|HLV_HTTP_HEAD))) {
        return HLV_DECLINED;
    }

    if (r->uri.data[r->uri.len - 1] == '/') {
        return HLV_DECLINED;
    }

    gzcf = hlv_http_get_module_loc_conf<hlv_http_gzip_static_conf_t>(
               r, hlv_http_gzip_static_module);

    if (gzcf->enable == HLV_HTTP_GZIP_STATIC_OFF) {
        return HLV_DECLINED;
    }

    clcf = hlv_http_core_loc_conf(r);

    if (gzcf->enable == HLV_HTTP_GZIP_STATIC_ON) {
        rc = hlv_http_gzip_ok(r);

        /* with gzip_vary the file is looked for, so Vary can tell */
        if (rc != HLV_OK && !clcf->gzip_vary) {
            return HLV_DECLINED;
        }

    } else {
        rc = HLV_OK;
    }

    p = hlv_http_map_uri_to_path(r, &path, &len, sizeof(".gz") - 1);
    if (p == NULL) {
        return path.data ? HLV_DECLINED : HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    *p++ = '.';
    *p++ = 'g';
    *p++ = 'z';
    *p = '\0';

    path.len = p - path.data;

    hlv_http_open_file_info(clcf, &of);

    if (hlv_http_set_disable_symlinks(r, clcf, &path, &of) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (hlv_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
        != HLV_OK)
    {
        /* a missing copy is no news; without memory nothing else works */

        if (hlv_http_open_file_status(&of, &level) == HLV_HTTP_NOT_FOUND) {
            return HLV_DECLINED;
        }

        if (level == 0) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        hlv_log_error(level, r->connection->log, of.err,
                      "%s \"%s\" failed", of.failed, path.data);

        return HLV_DECLINED;
    }

    if (gzcf->enable == HLV_HTTP_GZIP_STATIC_ON) {
        r->gzip_vary = 1;

        if (rc != HLV_OK) {
            return HLV_DECLINED;
        }
    }

    if (of.is_dir) {
        return HLV_DECLINED;
    }

    if (!of.is_file) {
        hlv_log_error(HLV_LOG_CRIT, r->connection->log, 0,
                      "\"%s\" is not a regular file", path.data);

        return HLV_HTTP_NOT_FOUND;
    }

    r->root_tested = !r->error_page;

    rc = hlv_http_discard_request_body(r);

    if (rc != HLV_OK) {
        return rc;
    }

    if (hlv_http_set_open_file_header(r, &of) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    h = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.headers);
    if (h == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    hlv_str_set(&h->key, "Content-Encoding");
    hlv_str_set(&h->value, "gzip");
    r->headers_out.content_encoding = h;

    return hlv_http_send_open_file(r, &of, &path);
}


static void *
hlv_http_gzip_static_create_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_gzip_static_conf_t>(cf->pool);
}


static char *
hlv_http_gzip_static_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_gzip_static_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_gzip_static_conf_t *>(child);

    (void) cf;

    hlv_conf_merge_uint_value(conf->enable, prev->enable,
                              HLV_HTTP_GZIP_STATIC_OFF);

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_gzip_static_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_CONTENT_PHASE,
                                      hlv_http_gzip_static_handler);
}
