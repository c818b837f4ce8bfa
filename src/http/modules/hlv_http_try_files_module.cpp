#include <hlv_http.h>

/*
 * try_files: the names are probed in order below the location's root or
 * alias; the first that exists becomes the URI, and when none does the
 * last argument decides: a status, a named location or a URI.
 */

typedef struct {
    /* the codes of a name with variables; null for a constant one */
    hlv_array_t  *lengths;
    hlv_array_t  *values;
    /* a constant name's length counts its NUL */
    hlv_str_t     name;

    /* the terminating entry's status of a final "=code" */
    unsigned      code:10;
    /* the name ended with "/": only a directory matches */
    unsigned      test_dir:1;
} hlv_http_try_file_t;


typedef struct {
    /* the entries, up to an all-zero one; null without try_files */
    hlv_http_try_file_t  *try_files = nullptr;
} hlv_http_try_files_loc_conf_t;


static char *hlv_http_try_files(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static void *hlv_http_try_files_create_loc_conf(hlv_conf_t *cf);
static hlv_int_t hlv_http_try_files_init(hlv_conf_t *cf);


static hlv_command_t  hlv_http_try_files_commands[] = {

    { .name = hlv_string("try_files"),
      .type = HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|HLV_CONF_2MORE,
      .set = hlv_http_try_files,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

      hlv_null_command
};


/* no merge: a server's try_files serves no location */
static hlv_http_module_t  hlv_http_try_files_module_ctx = {
    .postconfiguration = hlv_http_try_files_init,
    .create_loc_conf = hlv_http_try_files_create_loc_conf,
};


hlv_module_t  hlv_http_try_files_module = {
    .ctx = &hlv_http_try_files_module_ctx,
    .commands = hlv_http_try_files_commands,
    .type = HLV_HTTP_MODULE,
};


/* the bytes an entry's expansion needs, its NUL included */
static size_t
hlv_http_try_files_len(hlv_http_request_t *r, hlv_http_try_file_t *tf,
    hlv_http_script_engine_t *e)
{
    size_t                        len;
    hlv_http_script_len_code_pt   lcode;

    if (tf->lengths == NULL) {
        return tf->name.len;
    }

    *e = hlv_http_script_engine_t{};
    e->ip = static_cast<u_char *>(tf->lengths->elts);
    e->request = r;

    for (len = 1; *(uintptr_t *) e->ip; len += lcode(e)) {
        lcode = *(hlv_http_script_len_code_pt *) e->ip;
    }

    return len;
}


/*
 * Writes the entry at name, NUL-terminated, and sets path's length; an
 * expansion that repeats the location prefix of an alias loses it.
 * False for an expansion with a "." or ".." segment or a NUL: a name
 * made from request data must not climb out of the root.
 */
static bool
hlv_http_try_files_write(hlv_http_request_t *r, hlv_http_try_file_t *tf,
    hlv_http_script_engine_t *e, hlv_str_t *path, u_char *name, size_t len,
    size_t alias)
{
    hlv_http_script_code_pt  code;

    if (tf->values == NULL) {
        hlv_memcpy(name, tf->name.data, tf->name.len);
        path->len = (name + tf->name.len - 1) - path->data;
        return true;
    }

    /* the values the length codes read, not fresh ones */
    e->ip = static_cast<u_char *>(tf->values->elts);
    e->pos = name;
    e->flushed = 1;

    while (*(uintptr_t *) e->ip) {
        code = *(hlv_http_script_code_pt *) e->ip;
        code(e);
    }

    path->len = e->pos - path->data;
    *e->pos = '\0';

    if (alias && alias != HLV_MAX_SIZE_T_VALUE
        && hlv_strncmp(name, r->uri.data, alias) == 0)
    {
        hlv_memmove(name, name + alias, len - alias);
        path->len -= alias;
    }

    /* a fallback's arguments are not part of any name */
    u_char  *end = path->data + path->len;
    u_char  *q = hlv_strlchr(name, end, (u_char) '?');

    if (q != NULL && tf[1].lengths == NULL && tf[1].name.len == 0) {
        end = q;
    }

    if (hlv_http_segments_safe(name, end - name)) {
        return true;
    }

    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                  "try_files name \"%*s\" holds a \".\" or \"..\" segment "
                  "or a NUL byte, not used", (size_t) (end - name), name);

    return false;
}


/* the found name, after the root, as the request's URI */
static hlv_int_t
hlv_http_try_files_set_uri(hlv_http_request_t *r, hlv_str_t *path,
    size_t alias, hlv_uint_t test_dir)
{
    u_char  *p, *uri;

    if (!alias) {
        r->uri = *path;

    } else if (alias == HLV_MAX_SIZE_T_VALUE) {
        if (!test_dir) {
            r->uri = *path;
            r->add_uri_to_alias = 1;
        }

    } else {
        uri = r->uri.data;

        r->uri.len = alias + path->len;
        r->uri.data = hlv_pnalloc_type<u_char>(r->pool, r->uri.len);
        if (r->uri.data == NULL) {
            r->uri.len = 0;
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        p = hlv_cpymem(r->uri.data, uri, alias);
        hlv_memcpy(p, path->data, path->len);
    }

    hlv_http_set_exten(r);

    return HLV_DECLINED;
}


static hlv_int_t
hlv_http_try_files_handler(hlv_http_request_t *r)
{
    bool                            safe;
    size_t                          len, root, alias, reserve, allocated;
    u_char                         *name;
    hlv_str_t                       path, args;
    hlv_uint_t                      test_dir;
    hlv_http_try_file_t            *tf;
    hlv_open_file_info_t            of;
    hlv_http_script_engine_t        e;
    hlv_http_core_loc_conf_t       *clcf;
    hlv_http_try_files_loc_conf_t  *tlcf;

    tlcf = hlv_http_get_module_loc_conf<hlv_http_try_files_loc_conf_t>(
               r, hlv_http_try_files_module);

    if (tlcf->try_files == NULL) {
        return HLV_DECLINED;
    }

    allocated = 0;
    root = 0;
    name = NULL;
    path.len = 0;
    path.data = NULL;

    tf = tlcf->try_files;

    clcf = hlv_http_core_loc_conf(r);

    alias = clcf->alias;

    for ( ;; ) {

        len = hlv_http_try_files_len(r, tf, &e);

        /* what the name needs beyond the URI tail the mapping writes */
        if (!alias) {
            reserve = len > r->uri.len ? len - r->uri.len : 0;

        } else if (alias == HLV_MAX_SIZE_T_VALUE) {
            reserve = len;

        } else {
            reserve = len > r->uri.len - alias ? len - (r->uri.len - alias)
                                               : 0;
        }

        if (reserve > allocated || allocated == 0) {

            /* some room to spare, so that the next name may fit as well */
            allocated = reserve + 16;

            if (hlv_http_map_uri_to_path(r, &path, &root, allocated) == NULL) {
                /* a set path means the URI climbed out of its alias */
                return path.data ? HLV_HTTP_NOT_FOUND
                                 : HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            name = path.data + root;
        }

        safe = hlv_http_try_files_write(r, tf, &e, &path, name, len, alias);

        test_dir = tf->test_dir;

        tf++;

        if (tf->lengths == NULL && tf->name.len == 0) {
            break;
        }

        if (!safe) {
            continue;
        }

        switch (hlv_http_test_file(r, &path, &of)) {
        case HLV_ERROR:
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        case HLV_DECLINED:
            continue;
        default:
            break;
        }

        if (of.is_dir != test_dir) {
            continue;
        }

        path.len -= root;
        path.data += root;

        return hlv_http_try_files_set_uri(r, &path, alias, test_dir);
    }

    /* the last argument: a status, a named location or a URI */

    if (tf->code) {
        return tf->code;
    }

    if (!safe) {
        return HLV_HTTP_NOT_FOUND;
    }

    path.len -= root;
    path.data += root;

    if (path.len && path.data[0] == '@') {
        (void) hlv_http_named_location(r, &path);

    } else {
        hlv_http_split_args(r, &path, &args);

        (void) hlv_http_internal_redirect(r, &path, &args);
    }

    hlv_http_finalize_request(r, HLV_DONE);

    return HLV_DONE;
}


static char *
hlv_http_try_files(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *tlcf = static_cast<hlv_http_try_files_loc_conf_t *>(conf);

    hlv_str_t                  *value;
    hlv_int_t                   code;
    hlv_uint_t                  i, n;
    hlv_http_try_file_t        *tf;
    hlv_http_script_compile_t   sc;

    (void) cmd;

    if (tlcf->try_files) {
        return (char *) "is duplicate";
    }

    tf = hlv_pcalloc_type<hlv_http_try_file_t>(cf->pool, cf->args->nelts);
    if (tf == NULL) {
        return HLV_CONF_ERROR;
    }

    tlcf->try_files = tf;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 0; i < cf->args->nelts - 1; i++) {

        tf[i].name = value[i + 1];

        if (tf[i].name.len > 0
            && tf[i].name.data[tf[i].name.len - 1] == '/'
            && i + 2 < cf->args->nelts)
        {
            tf[i].test_dir = 1;
            tf[i].name.len--;
            tf[i].name.data[tf[i].name.len] = '\0';
        }

        n = hlv_http_script_variables_count(&tf[i].name);

        if (n) {
            sc = {};

            sc.cf = cf;
            sc.source = &tf[i].name;
            sc.lengths = &tf[i].lengths;
            sc.values = &tf[i].values;
            sc.variables = n;
            sc.complete_lengths = 1;
            sc.complete_values = 1;

            if (hlv_http_script_compile(&sc) != HLV_OK) {
                return HLV_CONF_ERROR;
            }

        } else {
            /* the NUL the parser left after each word */
            tf[i].name.len++;
        }
    }

    if (value[i].len && value[i].data[0] == '=') {

        code = hlv_atoi(value[i].data + 1, value[i].len - 1);

        if (code == HLV_ERROR || code > 999) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid code \"%*s\"",
                               value[i].len, value[i].data);
            return HLV_CONF_ERROR;
        }

        tf[i].code = code;
    }

    return HLV_CONF_OK;
}


static void *
hlv_http_try_files_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_try_files_loc_conf_t>(cf->pool);
}


static hlv_int_t
hlv_http_try_files_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_PRECONTENT_PHASE,
                                      hlv_http_try_files_handler);
}
