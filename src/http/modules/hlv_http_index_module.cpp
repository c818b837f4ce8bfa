#include <hlv_http.h>

/*
 * A request for a directory ("/" at the end) is redirected internally to
 * the first of the location's index files that exists.
 */

typedef struct {
    hlv_str_t                name;
    hlv_array_t             *lengths;
    hlv_array_t             *values;
} hlv_http_index_t;


typedef struct {
    hlv_array_t             *indices;    /* array of hlv_http_index_t */
    size_t                   max_index_len;
} hlv_http_index_loc_conf_t;


#define HLV_HTTP_DEFAULT_INDEX   "index.html"


static hlv_int_t hlv_http_index_test_dir(hlv_http_request_t *r,
    hlv_http_core_loc_conf_t *clcf, u_char *path, u_char *last);
static hlv_int_t hlv_http_index_error(hlv_http_request_t *r,
    hlv_http_core_loc_conf_t *clcf, u_char *file, hlv_err_t err);

static hlv_int_t hlv_http_index_init(hlv_conf_t *cf);
static void *hlv_http_index_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_index_merge_loc_conf(hlv_conf_t *cf,
    void *parent, void *child);
static char *hlv_http_index_set_index(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


static hlv_command_t  hlv_http_index_commands[] = {

    { .name = hlv_string("index"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_1MORE,
      .set = hlv_http_index_set_index,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_index_module_ctx = {
    .postconfiguration = hlv_http_index_init,
    .create_loc_conf = hlv_http_index_create_loc_conf,
    .merge_loc_conf = hlv_http_index_merge_loc_conf,
};


hlv_module_t  hlv_http_index_module = {
    .ctx = &hlv_http_index_module_ctx,
    .commands = hlv_http_index_commands,
    .type = HLV_HTTP_MODULE,
};


/* the lookup of one candidate through the open file cache */
static void
hlv_http_index_file_info(hlv_http_core_loc_conf_t *clcf,
    hlv_open_file_info_t *of)
{
    hlv_http_open_file_info(clcf, of);

    of->test_only = 1;
}


static hlv_int_t
hlv_http_index_handler(hlv_http_request_t *r)
{
    u_char                       *p, *name;
    size_t                        len, root, reserve, allocated;
    hlv_int_t                     rc;
    hlv_str_t                     path, uri;
    hlv_uint_t                    i, dir_tested;
    hlv_http_index_t             *index;
    hlv_open_file_info_t          of;
    hlv_http_script_code_pt       code;
    hlv_http_script_engine_t      e;
    hlv_http_core_loc_conf_t     *clcf;
    hlv_http_index_loc_conf_t    *ilcf;
    hlv_http_script_len_code_pt   lcode;

    if (r->uri.data[r->uri.len - 1] != '/') {
        return HLV_DECLINED;
    }

    if (!(r->method & (HLV_HTTP_GET|HLV_HTTP_HEAD|HLV_HTTP_POST))) {
        return HLV_DECLINED;
    }

    ilcf = hlv_http_get_module_loc_conf<hlv_http_index_loc_conf_t>(
               r, hlv_http_index_module);
    clcf = hlv_http_core_loc_conf(r);

    allocated = 0;
    root = 0;
    dir_tested = 0;
    name = NULL;
    path.data = NULL;

    index = hlv_array_elts<hlv_http_index_t>(ilcf->indices);
    for (i = 0; i < ilcf->indices->nelts; i++) {

        if (index[i].lengths == NULL) {

            if (index[i].name.data[0] == '/') {
                return hlv_http_internal_redirect(r, &index[i].name, &r->args);
            }

            reserve = ilcf->max_index_len;
            len = index[i].name.len;

        } else {
            e = {};

            e.ip = static_cast<u_char *>(index[i].lengths->elts);
            e.request = r;
            e.flushed = 1;

            /* 1 is for terminating '\0' as in static names */
            len = 1;

            while (*(uintptr_t *) e.ip) {
                lcode = *(hlv_http_script_len_code_pt *) e.ip;
                len += lcode(&e);
            }

            /* 16 bytes are preallocation */

            reserve = len + 16;
        }

        if (reserve > allocated) {

            name = hlv_http_map_uri_to_path(r, &path, &root, reserve);
            if (name == NULL) {
                /* a set path means the URI climbed out of its alias */
                return path.data ? HLV_HTTP_NOT_FOUND
                                 : HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            allocated = path.data + path.len - name;
        }

        if (index[i].values == NULL) {

            /* index[i].name.len includes the terminating '\0' */

            hlv_memcpy(name, index[i].name.data, index[i].name.len);

            path.len = (name + index[i].name.len - 1) - path.data;

        } else {
            e.ip = static_cast<u_char *>(index[i].values->elts);
            e.pos = name;

            while (*(uintptr_t *) e.ip) {
                code = *(hlv_http_script_code_pt *) e.ip;
                code(&e);
            }

            /* an empty name would name the directory itself, again */
            if (e.pos == name) {
                continue;
            }

            if (!hlv_http_segments_safe(name, e.pos - name)) {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "index \"%*s\" holds a \".\" or \"..\" "
                              "segment or a NUL byte, not used",
                              (size_t) (e.pos - name), name);
                continue;
            }

            if (*name == '/') {
                uri.len = len - 1;
                uri.data = name;
                return hlv_http_internal_redirect(r, &uri, &r->args);
            }

            path.len = e.pos - path.data;

            *e.pos = '\0';
        }

        hlv_http_index_file_info(clcf, &of);

        if (hlv_http_set_disable_symlinks(r, clcf, &path, &of) != HLV_OK) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (hlv_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
            != HLV_OK)
        {
            if (of.err == 0) {
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            if (of.err == HLV_EMLINK || of.err == HLV_ELOOP) {
                return HLV_HTTP_FORBIDDEN;
            }

            if (of.err == HLV_ENOTDIR
                || of.err == HLV_ENAMETOOLONG
                || of.err == HLV_EACCES)
            {
                return hlv_http_index_error(r, clcf, path.data, of.err);
            }

            if (!dir_tested) {
                rc = hlv_http_index_test_dir(r, clcf, path.data, name - 1);

                if (rc != HLV_OK) {
                    return rc;
                }

                dir_tested = 1;
            }

            if (of.err == HLV_ENOENT) {
                continue;
            }

            hlv_log_error(HLV_LOG_CRIT, r->connection->log, of.err,
                          "%s \"%s\" failed", of.failed, path.data);

            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        uri.len = r->uri.len + len - 1;

        if (!clcf->alias) {
            uri.data = path.data + root;

        } else {
            uri.data = hlv_pnalloc_type<u_char>(r->pool, uri.len);
            if (uri.data == NULL) {
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            p = hlv_cpymem(uri.data, r->uri.data, r->uri.len);
            hlv_memcpy(p, name, len - 1);
        }

        return hlv_http_internal_redirect(r, &uri, &r->args);
    }

    return HLV_DECLINED;
}


static hlv_int_t
hlv_http_index_test_dir(hlv_http_request_t *r, hlv_http_core_loc_conf_t *clcf,
    u_char *path, u_char *last)
{
    u_char                c;
    hlv_str_t             dir;
    hlv_open_file_info_t  of;

    if (last > path && *last == '/') {
        /* the directory itself, without the slash before the index name */

    } else {
        /* an alias without a trailing slash */
        last++;
    }

    c = *last;
    *last = '\0';

    dir.len = last - path;
    dir.data = path;

    hlv_memzero(&of, sizeof(hlv_open_file_info_t));

    of.test_dir = 1;
    of.test_only = 1;
    of.valid = clcf->open_file_cache_valid;
    of.errors = clcf->open_file_cache_errors;

    if (hlv_http_set_disable_symlinks(r, clcf, &dir, &of) != HLV_OK) {
        *last = c;
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (hlv_open_cached_file(clcf->open_file_cache, &dir, &of, r->pool)
        != HLV_OK)
    {
        if (of.err) {

            if (of.err == HLV_EMLINK || of.err == HLV_ELOOP) {
                *last = c;
                return HLV_HTTP_FORBIDDEN;
            }

            if (of.err == HLV_ENOENT) {
                hlv_int_t  rc = hlv_http_index_error(r, clcf, dir.data,
                                                     HLV_ENOENT);
                *last = c;
                return rc;
            }

            if (of.err == HLV_EACCES) {

                *last = c;

                /* the candidate failed otherwise: searching is allowed */

                return HLV_OK;
            }

            hlv_log_error(HLV_LOG_CRIT, r->connection->log, of.err,
                          "%s \"%s\" failed", of.failed, dir.data);
        }

        *last = c;
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (of.is_dir) {
        *last = c;
        return HLV_OK;
    }

    hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                  "\"%s\" is not a directory", dir.data);

    *last = c;
    return HLV_HTTP_INTERNAL_SERVER_ERROR;
}


static hlv_int_t
hlv_http_index_error(hlv_http_request_t *r, hlv_http_core_loc_conf_t *clcf,
    u_char *file, hlv_err_t err)
{
    if (err == HLV_EACCES) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, err,
                      "\"%s\" is forbidden", file);

        return HLV_HTTP_FORBIDDEN;
    }

    if (clcf->log_not_found) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, err,
                      "\"%s\" is not found", file);
    }

    return HLV_HTTP_NOT_FOUND;
}


static void *
hlv_http_index_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_index_loc_conf_t>(cf->pool);
}


static char *
hlv_http_index_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_index_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_index_loc_conf_t *>(child);

    hlv_http_index_t  *index;

    if (prev->indices == NULL) {
        prev->indices = hlv_array_create_type<hlv_http_index_t>(cf->pool, 1);
        if (prev->indices == NULL) {
            return HLV_CONF_ERROR;
        }

        index = hlv_array_push_type<hlv_http_index_t>(prev->indices);
        if (index == NULL) {
            return HLV_CONF_ERROR;
        }

        index->name.len = sizeof(HLV_HTTP_DEFAULT_INDEX);
        index->name.data = (u_char *) HLV_HTTP_DEFAULT_INDEX;
        index->lengths = NULL;
        index->values = NULL;

        prev->max_index_len = sizeof(HLV_HTTP_DEFAULT_INDEX);
    }

    if (conf->indices == NULL) {
        conf->indices = prev->indices;
        conf->max_index_len = prev->max_index_len;
    }

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_index_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_CONTENT_PHASE,
                                      hlv_http_index_handler);
}


static char *
hlv_http_index_set_index(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *ilcf = static_cast<hlv_http_index_loc_conf_t *>(conf);

    hlv_str_t                  *value;
    hlv_uint_t                  i, n;
    hlv_http_index_t           *index;
    hlv_http_script_compile_t   sc;

    (void) cmd;

    if (ilcf->indices == NULL) {
        ilcf->indices = hlv_array_create_type<hlv_http_index_t>(cf->pool, 2);
        if (ilcf->indices == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 1; i < cf->args->nelts; i++) {

        if (value[i].data[0] == '/' && i != cf->args->nelts - 1) {
            hlv_conf_log_error(HLV_LOG_WARN, cf, 0,
                               "only the last index in \"index\" directive "
                               "should be absolute");
        }

        if (value[i].len == 0) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "index \"%V\" in \"index\" directive is invalid",
                               &value[i]);
            return HLV_CONF_ERROR;
        }

        index = hlv_array_push_type<hlv_http_index_t>(ilcf->indices);
        if (index == NULL) {
            return HLV_CONF_ERROR;
        }

        index->name.len = value[i].len;
        index->name.data = value[i].data;
        index->lengths = NULL;
        index->values = NULL;

        n = hlv_http_script_variables_count(&value[i]);

        if (n == 0) {
            if (ilcf->max_index_len < index->name.len) {
                ilcf->max_index_len = index->name.len;
            }

            if (index->name.data[0] == '/') {
                continue;
            }

            /* the length takes the NUL along, so one copy ends the path */
            index->name.len++;

            continue;
        }

        sc = {};

        sc.cf = cf;
        sc.source = &value[i];
        sc.lengths = &index->lengths;
        sc.values = &index->values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (hlv_http_script_compile(&sc) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}
