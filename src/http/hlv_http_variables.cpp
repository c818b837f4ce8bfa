#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


hlv_http_variable_value_t  hlv_http_variable_null_value =
    hlv_http_variable("");
hlv_http_variable_value_t  hlv_http_variable_true_value =
    hlv_http_variable("1");


/* the evaluation budget: a cycle between variables ends when it runs out */
static hlv_uint_t  hlv_http_variable_depth = 100;


static hlv_http_core_main_conf_t *
hlv_http_variables_cmcf(hlv_conf_t *cf)
{
    return hlv_http_conf_get_module_main_conf<hlv_http_core_main_conf_t>(
               cf, hlv_http_core_module);
}


static bool
hlv_http_variable_name_eq(hlv_str_t *a, hlv_str_t *b)
{
    return a->len == b->len && hlv_strncasecmp(a->data, b->data, a->len) == 0;
}


static hlv_http_variable_t *
hlv_http_add_prefix_variable(hlv_conf_t *cf, hlv_str_t *name, hlv_uint_t flags)
{
    hlv_uint_t                  i;
    hlv_http_variable_t        *v;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_variables_cmcf(cf);

    v = hlv_array_elts<hlv_http_variable_t>(&cmcf->prefix_variables);
    for (i = 0; i < cmcf->prefix_variables.nelts; i++) {
        if (!hlv_http_variable_name_eq(name, &v[i].name)) {
            continue;
        }

        v = &v[i];

        if (!(v->flags & HLV_HTTP_VAR_CHANGEABLE)) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "the duplicate \"%V\" variable", name);
            return NULL;
        }

        if (!(flags & HLV_HTTP_VAR_WEAK)) {
            v->flags &= ~HLV_HTTP_VAR_WEAK;
        }

        return v;
    }

    v = hlv_array_push_type<hlv_http_variable_t>(&cmcf->prefix_variables);
    if (v == NULL) {
        return NULL;
    }

    v->name.len = name->len;
    v->name.data = (u_char *) hlv_pnalloc(cf->pool, name->len);
    if (v->name.data == NULL) {
        return NULL;
    }

    hlv_strlow(v->name.data, name->data, name->len);

    v->set_handler = NULL;
    v->get_handler = NULL;
    v->data = 0;
    v->flags = flags;
    v->index = 0;

    return v;
}


/* a later prefix replaces an earlier one unless that one is the whole name */
static hlv_http_variable_t *
hlv_http_find_prefix_variable(hlv_http_core_main_conf_t *cmcf,
    hlv_str_t *name)
{
    hlv_uint_t            n;
    hlv_http_variable_t  *pv, *found;

    pv = hlv_array_elts<hlv_http_variable_t>(&cmcf->prefix_variables);
    found = NULL;

    for (n = 0; n < cmcf->prefix_variables.nelts; n++) {
        if (found && found->name.len == name->len) {
            break;
        }

        if (name->len >= pv[n].name.len
            && hlv_strncmp(name->data, pv[n].name.data, pv[n].name.len) == 0)
        {
            found = &pv[n];
        }
    }

    return found;
}


hlv_http_variable_t *
hlv_http_add_variable(hlv_conf_t *cf, hlv_str_t *name, hlv_uint_t flags)
{
    hlv_int_t                   rc;
    hlv_uint_t                  i;
    hlv_hash_key_t             *key;
    hlv_http_variable_t        *v;
    hlv_http_core_main_conf_t  *cmcf;

    if (name->len == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid variable name \"$\"");
        return NULL;
    }

    if (flags & HLV_HTTP_VAR_PREFIX) {
        return hlv_http_add_prefix_variable(cf, name, flags);
    }

    cmcf = hlv_http_variables_cmcf(cf);

    key = hlv_array_elts<hlv_hash_key_t>(&cmcf->variables_keys->keys);
    for (i = 0; i < cmcf->variables_keys->keys.nelts; i++) {
        if (!hlv_http_variable_name_eq(name, &key[i].key)) {
            continue;
        }

        v = static_cast<hlv_http_variable_t *>(key[i].value);

        if (!(v->flags & HLV_HTTP_VAR_CHANGEABLE)) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "the duplicate \"%V\" variable", name);
            return NULL;
        }

        if (!(flags & HLV_HTTP_VAR_WEAK)) {
            v->flags &= ~HLV_HTTP_VAR_WEAK;
        }

        return v;
    }

    v = hlv_palloc_type<hlv_http_variable_t>(cf->pool);
    if (v == NULL) {
        return NULL;
    }

    v->name.len = name->len;
    v->name.data = (u_char *) hlv_pnalloc(cf->pool, name->len);
    if (v->name.data == NULL) {
        return NULL;
    }

    hlv_strlow(v->name.data, name->data, name->len);

    v->set_handler = NULL;
    v->get_handler = NULL;
    v->data = 0;
    v->flags = flags;
    v->index = 0;

    rc = hlv_hash_add_key(cmcf->variables_keys, &v->name, v, 0);

    if (rc == HLV_ERROR) {
        return NULL;
    }

    if (rc == HLV_BUSY) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "conflicting variable name \"%V\"", name);
        return NULL;
    }

    return v;
}


hlv_int_t
hlv_http_get_variable_index(hlv_conf_t *cf, hlv_str_t *name)
{
    hlv_uint_t                  i;
    hlv_http_variable_t        *v;
    hlv_http_core_main_conf_t  *cmcf;

    if (name->len == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid variable name \"$\"");
        return HLV_ERROR;
    }

    cmcf = hlv_http_variables_cmcf(cf);

    v = hlv_array_elts<hlv_http_variable_t>(&cmcf->variables);

    if (v == NULL) {
        if (hlv_array_init(&cmcf->variables, cf->pool, 4,
                           sizeof(hlv_http_variable_t))
            != HLV_OK)
        {
            return HLV_ERROR;
        }

    } else {
        for (i = 0; i < cmcf->variables.nelts; i++) {
            if (hlv_http_variable_name_eq(name, &v[i].name)) {
                return i;
            }
        }
    }

    v = hlv_array_push_type<hlv_http_variable_t>(&cmcf->variables);
    if (v == NULL) {
        return HLV_ERROR;
    }

    v->name.len = name->len;
    v->name.data = (u_char *) hlv_pnalloc(cf->pool, name->len);
    if (v->name.data == NULL) {
        return HLV_ERROR;
    }

    hlv_strlow(v->name.data, name->data, name->len);

    v->set_handler = NULL;
    v->get_handler = NULL;
    v->data = 0;
    v->flags = 0;
    v->index = cmcf->variables.nelts - 1;

    return v->index;
}


hlv_int_t
hlv_http_variables_add_core_vars(hlv_conf_t *cf)
{
    hlv_http_variable_t        *cv, *v;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_variables_cmcf(cf);

    cmcf->variables_keys = hlv_pcalloc_type<hlv_hash_keys_arrays_t>(
                               cf->temp_pool);
    if (cmcf->variables_keys == NULL) {
        return HLV_ERROR;
    }

    cmcf->variables_keys->pool = cf->pool;
    cmcf->variables_keys->temp_pool = cf->pool;

    if (hlv_hash_keys_array_init(cmcf->variables_keys, HLV_HASH_SMALL)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (hlv_array_init(&cmcf->prefix_variables, cf->pool, 8,
                       sizeof(hlv_http_variable_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    for (cv = hlv_http_core_variables; cv->name.len; cv++) {
        v = hlv_http_add_variable(cf, &cv->name, cv->flags);
        if (v == NULL) {
            return HLV_ERROR;
        }

        *v = *cv;
    }

    return HLV_OK;
}


hlv_int_t
hlv_http_variables_init_vars(hlv_conf_t *cf)
{
    hlv_uint_t                  i, n;
    hlv_hash_key_t             *key;
    hlv_hash_init_t             hash;
    hlv_http_variable_t        *v, *av;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_variables_cmcf(cf);

    v = hlv_array_elts<hlv_http_variable_t>(&cmcf->variables);
    key = hlv_array_elts<hlv_hash_key_t>(&cmcf->variables_keys->keys);

    for (i = 0; i < cmcf->variables.nelts; i++) {

        for (n = 0; n < cmcf->variables_keys->keys.nelts; n++) {

            av = static_cast<hlv_http_variable_t *>(key[n].value);

            if (v[i].name.len == key[n].key.len
                && hlv_strncmp(v[i].name.data, key[n].key.data, v[i].name.len)
                   == 0)
            {
                v[i].get_handler = av->get_handler;
                v[i].data = av->data;

                av->flags |= HLV_HTTP_VAR_INDEXED;
                v[i].flags = av->flags;

                av->index = i;

                if (av->get_handler == NULL
                    || (av->flags & HLV_HTTP_VAR_WEAK))
                {
                    break;
                }

                goto next;
            }
        }

        av = hlv_http_find_prefix_variable(cmcf, &v[i].name);

        if (av) {
            v[i].get_handler = av->get_handler;
            v[i].data = (uintptr_t) &v[i].name;
            v[i].flags = av->flags;

            goto next;
        }

        if (v[i].get_handler == NULL) {
            hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                          "unknown \"%V\" variable", &v[i].name);

            return HLV_ERROR;
        }

    next:
        continue;
    }


    for (n = 0; n < cmcf->variables_keys->keys.nelts; n++) {
        av = static_cast<hlv_http_variable_t *>(key[n].value);

        if (av->flags & HLV_HTTP_VAR_NOHASH) {
            key[n].key.data = NULL;
        }
    }


    hash.hash = &cmcf->variables_hash;
    hash.key = hlv_hash_key;
    hash.max_size = cmcf->variables_hash_max_size;
    hash.bucket_size = cmcf->variables_hash_bucket_size;
    hash.name = (char *) "variables_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (hlv_hash_init(&hash, key, cmcf->variables_keys->keys.nelts) != HLV_OK)
    {
        return HLV_ERROR;
    }

    cmcf->variables_keys = NULL;

    return HLV_OK;
}


hlv_int_t
hlv_http_variable_not_found(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) r;
    (void) data;

    v->not_found = 1;

    return HLV_OK;
}


hlv_http_regex_t *
hlv_http_regex_compile(hlv_conf_t *cf, hlv_regex_compile_t *rc)
{
    u_char                     *p;
    size_t                      size;
    hlv_str_t                   name;
    hlv_uint_t                  i, n;
    hlv_http_variable_t        *v;
    hlv_http_regex_t           *re;
    hlv_http_regex_variable_t  *rv;
    hlv_http_core_main_conf_t  *cmcf;

    rc->pool = cf->pool;

    if (hlv_regex_compile(rc) != HLV_OK) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "%V", &rc->err);
        return NULL;
    }

    re = hlv_pcalloc_type<hlv_http_regex_t>(cf->pool);
    if (re == NULL) {
        return NULL;
    }

    re->regex = rc->regex;
    re->ncaptures = rc->captures;
    re->name = rc->pattern;

    cmcf = hlv_http_variables_cmcf(cf);
    cmcf->ncaptures = hlv_max(cmcf->ncaptures, re->ncaptures);

    n = (hlv_uint_t) rc->named_captures;

    if (n == 0) {
        return re;
    }

    rv = hlv_palloc_type<hlv_http_regex_variable_t>(rc->pool, n);
    if (rv == NULL) {
        return NULL;
    }

    re->variables = rv;
    re->nvariables = n;

    size = rc->name_size;
    p = rc->names;

    for (i = 0; i < n; i++) {
        rv[i].capture = 2 * ((p[0] << 8) + p[1]);

        name.data = &p[2];
        name.len = hlv_strlen(name.data);

        v = hlv_http_add_variable(cf, &name, HLV_HTTP_VAR_CHANGEABLE);
        if (v == NULL) {
            return NULL;
        }

        rv[i].index = hlv_http_get_variable_index(cf, &name);
        if (rv[i].index == HLV_ERROR) {
            return NULL;
        }

        v->get_handler = hlv_http_variable_not_found;

        p += size;
    }

    return re;
}


hlv_http_variable_value_t *
hlv_http_get_indexed_variable(hlv_http_request_t *r, hlv_uint_t index)
{
    hlv_http_variable_t        *v;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
               r, hlv_http_core_module);

    if (cmcf->variables.nelts <= index) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "unknown variable index: %ui", index);
        return NULL;
    }

    if (r->variables[index].not_found || r->variables[index].valid) {
        return &r->variables[index];
    }

    v = hlv_array_elts<hlv_http_variable_t>(&cmcf->variables);

    if (hlv_http_variable_depth == 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "cycle while evaluating variable \"%V\"",
                      &v[index].name);
        return NULL;
    }

    hlv_http_variable_depth--;

    if (v[index].get_handler(r, &r->variables[index], v[index].data)
        == HLV_OK)
    {
        hlv_http_variable_depth++;

        if (v[index].flags & HLV_HTTP_VAR_NOCACHEABLE) {
            r->variables[index].no_cacheable = 1;
        }

        return &r->variables[index];
    }

    hlv_http_variable_depth++;

    r->variables[index].valid = 0;
    r->variables[index].not_found = 1;

    return NULL;
}


hlv_http_variable_value_t *
hlv_http_get_flushed_variable(hlv_http_request_t *r, hlv_uint_t index)
{
    hlv_http_variable_value_t  *v;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
               r, hlv_http_core_module);

    if (cmcf->variables.nelts <= index) {
        return hlv_http_get_indexed_variable(r, index);
    }

    v = &r->variables[index];

    if (v->valid || v->not_found) {
        if (!v->no_cacheable) {
            return v;
        }

        v->valid = 0;
        v->not_found = 0;
    }

    return hlv_http_get_indexed_variable(r, index);
}


hlv_int_t
hlv_http_regex_exec(hlv_http_request_t *r, hlv_http_regex_t *re, hlv_str_t *s)
{
    hlv_int_t                   rc, index;
    hlv_uint_t                  n, len;
    hlv_http_variable_value_t  *vv;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
               r, hlv_http_core_module);

    if (re->ncaptures) {
        len = cmcf->ncaptures;

        if (r->captures == NULL || r->realloc_captures) {
            r->realloc_captures = 0;

            r->captures = hlv_palloc_type<int>(r->pool, len);
            if (r->captures == NULL) {
                return HLV_ERROR;
            }
        }

    } else {
        len = 0;
    }

    rc = hlv_regex_exec(re->regex, s, r->captures, len);

    if (rc == HLV_REGEX_NO_MATCHED) {
        return HLV_DECLINED;
    }

    if (rc < 0) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "pcre_exec() failed: %i on \"%V\" using \"%V\"",
                      rc, s, &re->name);
        return HLV_ERROR;
    }

    for (n = 0; n < re->nvariables; n++) {
        hlv_uint_t  c = re->variables[n].capture;

        index = re->variables[n].index;
        vv = &r->variables[index];

        vv->len = r->captures[c + 1] - r->captures[c];
        vv->valid = 1;
        vv->no_cacheable = 0;
        vv->not_found = 0;
        vv->data = &s->data[r->captures[c]];
    }

    r->ncaptures = rc * 2;
    r->captures_data = s->data;

    return HLV_OK;
}
