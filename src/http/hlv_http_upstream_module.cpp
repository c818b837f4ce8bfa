/*
 * The configuration side of the upstream machinery: backend groups
 * (upstream blocks and the implicit groups of pass targets), the setters
 * protocol modules share, the hidden-header hash, the balancers' start
 * and the upstream variables.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


static hlv_int_t hlv_http_upstream_add_variables(hlv_conf_t *cf);
static void *hlv_http_upstream_create_main_conf(hlv_conf_t *cf);
static char *hlv_http_upstream_init_main_conf(hlv_conf_t *cf, void *conf);
static char *hlv_http_upstream(hlv_conf_t *cf, hlv_command_t *cmd,
    void *dummy);
static char *hlv_http_upstream_server(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


hlv_conf_bitmask_t  hlv_http_upstream_cache_method_mask[] = {
    { hlv_string("GET"), HLV_HTTP_GET },
    { hlv_string("HEAD"), HLV_HTTP_HEAD },
    { hlv_string("POST"), HLV_HTTP_POST },
    { hlv_null_string, 0 }
};


hlv_conf_bitmask_t  hlv_http_upstream_ignore_headers_masks[] = {
    { hlv_string("X-Accel-Redirect"), HLV_HTTP_UPSTREAM_IGN_XA_REDIRECT },
    { hlv_string("X-Accel-Expires"), HLV_HTTP_UPSTREAM_IGN_XA_EXPIRES },
    { hlv_string("X-Accel-Limit-Rate"), HLV_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE },
    { hlv_string("X-Accel-Buffering"), HLV_HTTP_UPSTREAM_IGN_XA_BUFFERING },
    { hlv_string("X-Accel-Charset"), HLV_HTTP_UPSTREAM_IGN_XA_CHARSET },
    { hlv_string("Expires"), HLV_HTTP_UPSTREAM_IGN_EXPIRES },
    { hlv_string("Cache-Control"), HLV_HTTP_UPSTREAM_IGN_CACHE_CONTROL },
    { hlv_string("Set-Cookie"), HLV_HTTP_UPSTREAM_IGN_SET_COOKIE },
    { hlv_string("Vary"), HLV_HTTP_UPSTREAM_IGN_VARY },
    { hlv_null_string, 0 }
};


static hlv_command_t  hlv_http_upstream_commands[] = {

    { .name = hlv_string("upstream"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_TAKE1,
      .set = hlv_http_upstream },

    { .name = hlv_string("server"),
      .type = HLV_HTTP_UPS_CONF|HLV_CONF_1MORE,
      .set = hlv_http_upstream_server,
      .conf = HLV_HTTP_SRV_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_upstream_module_ctx = {
    .preconfiguration = hlv_http_upstream_add_variables,
    .create_main_conf = hlv_http_upstream_create_main_conf,
    .init_main_conf = hlv_http_upstream_init_main_conf,
};


hlv_module_t  hlv_http_upstream_module = {
    .ctx = &hlv_http_upstream_module_ctx,
    .commands = hlv_http_upstream_commands,
    .type = HLV_HTTP_MODULE,
};


/* groups */

static char *
hlv_http_upstream(hlv_conf_t *cf, hlv_command_t *cmd, void *dummy)
{
    char                          *rv;
    hlv_url_t                      u;
    hlv_conf_t                     pcf;
    hlv_str_t                     *value;
    hlv_http_conf_ctx_t           *ctx;
    hlv_http_upstream_srv_conf_t  *uscf;

    (void) cmd;
    (void) dummy;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    hlv_memzero(&u, sizeof(hlv_url_t));

    u.host = value[1];
    u.no_resolve = 1;
    u.no_port = 1;

    uscf = hlv_http_upstream_add(cf, &u, HLV_HTTP_UPSTREAM_CREATE
                                         |HLV_HTTP_UPSTREAM_WEIGHT
                                         |HLV_HTTP_UPSTREAM_MAX_CONNS
                                         |HLV_HTTP_UPSTREAM_MAX_FAILS
                                         |HLV_HTTP_UPSTREAM_FAIL_TIMEOUT
                                         |HLV_HTTP_UPSTREAM_DOWN
                                         |HLV_HTTP_UPSTREAM_BACKUP);
    if (uscf == NULL) {
        return HLV_CONF_ERROR;
    }

    ctx = hlv_http_create_conf_ctx(cf,
                                   static_cast<hlv_http_conf_ctx_t *>(cf->ctx),
                                   true);
    if (ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    /* the balancer directives find their group here */
    ctx->srv_conf[hlv_http_upstream_module.ctx_index] = uscf;
    uscf->srv_conf = ctx->srv_conf;

    uscf->servers = hlv_array_create(cf->pool, 4,
                                     sizeof(hlv_http_upstream_server_t));
    if (uscf->servers == NULL) {
        return HLV_CONF_ERROR;
    }

    pcf = *cf;
    cf->ctx = ctx;
    cf->cmd_type = HLV_HTTP_UPS_CONF;

    rv = hlv_conf_parse(cf, NULL);

    *cf = pcf;

    if (rv != HLV_CONF_OK) {
        return rv;
    }

    if (uscf->servers->nelts == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "no servers are inside upstream");
        return HLV_CONF_ERROR;
    }

    return rv;
}


/* the server-line parameters that take a value, by their group flag */
static hlv_conf_param_name_t  hlv_http_upstream_server_params[] = {
    { hlv_string("weight"), HLV_HTTP_UPSTREAM_WEIGHT },
    { hlv_string("max_conns"), HLV_HTTP_UPSTREAM_MAX_CONNS },
    { hlv_string("max_fails"), HLV_HTTP_UPSTREAM_MAX_FAILS },
    { hlv_string("fail_timeout"), HLV_HTTP_UPSTREAM_FAIL_TIMEOUT },
    { hlv_null_string, 0 }
};


/* one parameter into the line; its group flag, or HLV_ERROR if invalid */
static hlv_int_t
hlv_http_upstream_server_param(hlv_http_upstream_server_t *us, hlv_str_t *arg)
{
    time_t     t;
    hlv_int_t  id, n;
    hlv_str_t  value;

    id = hlv_conf_match_param(arg, hlv_http_upstream_server_params, &value);

    switch (id) {

    case HLV_HTTP_UPSTREAM_FAIL_TIMEOUT:
        t = hlv_parse_time(&value, 1);

        if (t == (time_t) HLV_ERROR) {
            return HLV_ERROR;
        }

        us->fail_timeout = t;
        return id;

    case HLV_DECLINED:
        if (arg->len == 6 && hlv_strncmp(arg->data, "backup", 6) == 0) {
            us->backup = 1;
            return HLV_HTTP_UPSTREAM_BACKUP;
        }

        if (arg->len == 4 && hlv_strncmp(arg->data, "down", 4) == 0) {
            us->down = 1;
            return HLV_HTTP_UPSTREAM_DOWN;
        }

        return HLV_ERROR;

    default:
        n = hlv_atoi(value.data, value.len);

        if (n == HLV_ERROR || (n == 0 && id == HLV_HTTP_UPSTREAM_WEIGHT)) {
            return HLV_ERROR;
        }

        if (id == HLV_HTTP_UPSTREAM_WEIGHT) {
            us->weight = n;

        } else if (id == HLV_HTTP_UPSTREAM_MAX_CONNS) {
            us->max_conns = n;

        } else {
            us->max_fails = n;
        }

        return id;
    }
}


static char *
hlv_http_upstream_server(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t                     *value;
    hlv_url_t                      u;
    hlv_int_t                      flag;
    hlv_uint_t                     i;
    hlv_http_upstream_server_t    *us;
    hlv_http_upstream_srv_conf_t  *uscf;

    (void) cmd;

    uscf = static_cast<hlv_http_upstream_srv_conf_t *>(conf);

    us = hlv_array_push_type<hlv_http_upstream_server_t>(uscf->servers);
    if (us == NULL) {
        return HLV_CONF_ERROR;
    }

    hlv_memzero(us, sizeof(hlv_http_upstream_server_t));

    us->weight = 1;
    us->max_fails = 1;
    us->fail_timeout = 10;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 2; i < cf->args->nelts; i++) {

        flag = hlv_http_upstream_server_param(us, &value[i]);

        if (flag == HLV_ERROR) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[i]);
            return HLV_CONF_ERROR;
        }

        if (!(uscf->flags & (hlv_uint_t) flag)) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "balancing method does not support parameter "
                               "\"%V\"", &value[i]);
            return HLV_CONF_ERROR;
        }
    }

    hlv_memzero(&u, sizeof(hlv_url_t));

    u.url = value[1];
    u.default_port = 80;

    if (hlv_parse_url(cf->pool, &u) != HLV_OK) {
        if (u.err) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "%s in upstream \"%V\"", u.err, &u.url);
        }

        return HLV_CONF_ERROR;
    }

    us->name = u.url;
    us->addrs = u.addrs;
    us->naddrs = u.naddrs;

    return HLV_CONF_OK;
}


/* an existing group matching the reference u, or null and *failed */
static hlv_http_upstream_srv_conf_t *
hlv_http_upstream_match(hlv_conf_t *cf, hlv_url_t *u, hlv_uint_t flags,
    hlv_uint_t *failed)
{
    hlv_uint_t                      i;
    hlv_http_upstream_srv_conf_t   *uscf, **uscfp;
    hlv_http_upstream_main_conf_t  *umcf;

    umcf = hlv_http_conf_get_module_main_conf<hlv_http_upstream_main_conf_t>(
               cf, hlv_http_upstream_module);

    uscfp = hlv_array_elts<hlv_http_upstream_srv_conf_t *>(&umcf->upstreams);

    for (i = 0; i < umcf->upstreams.nelts; i++) {

        uscf = uscfp[i];

        if (!hlv_http_upstream_host_is(uscf, &u->host)) {
            continue;
        }

        if ((flags & HLV_HTTP_UPSTREAM_CREATE)
             && (uscf->flags & HLV_HTTP_UPSTREAM_CREATE))
        {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "duplicate upstream \"%V\"", &u->host);
            *failed = 1;
            return NULL;
        }

        if ((uscf->flags & HLV_HTTP_UPSTREAM_CREATE) && !u->no_port) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "upstream \"%V\" may not have port %d",
                               &u->host, (int) u->port);
            *failed = 1;
            return NULL;
        }

        if ((flags & HLV_HTTP_UPSTREAM_CREATE) && !uscf->no_port) {
            hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                          "upstream \"%V\" may not have port %d in %s:%ui",
                          &u->host, (int) uscf->port, uscf->file_name,
                          uscf->line);
            *failed = 1;
            return NULL;
        }

        if (uscf->port && u->port && uscf->port != u->port) {
            continue;
        }

        if (flags & HLV_HTTP_UPSTREAM_CREATE) {
            /* the block takes over the implicit group of its name */
            uscf->flags = flags;
            uscf->port = 0;
        }

        return uscf;
    }

    return NULL;
}


hlv_http_upstream_srv_conf_t *
hlv_http_upstream_add(hlv_conf_t *cf, hlv_url_t *u, hlv_uint_t flags)
{
    hlv_uint_t                      failed;
    hlv_http_upstream_server_t     *us;
    hlv_http_upstream_srv_conf_t   *uscf, **uscfp;
    hlv_http_upstream_main_conf_t  *umcf;

    if (!(flags & HLV_HTTP_UPSTREAM_CREATE)) {

        if (hlv_parse_url(cf->pool, u) != HLV_OK) {
            if (u->err) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "%s in upstream \"%V\"", u->err, &u->url);
            }

            return NULL;
        }
    }

    failed = 0;

    uscf = hlv_http_upstream_match(cf, u, flags, &failed);
    if (uscf || failed) {
        return uscf;
    }

    uscf = hlv_pcalloc_type<hlv_http_upstream_srv_conf_t>(cf->pool);
    if (uscf == NULL) {
        return NULL;
    }

    uscf->flags = flags;
    uscf->host = u->host;
    uscf->file_name = cf->conf_file->file.name.data;
    uscf->line = cf->conf_file->line;
    uscf->port = u->port;
    uscf->no_port = u->no_port;

    if (u->naddrs == 1 && (u->port || u->family == AF_UNIX)) {
        uscf->servers = hlv_array_create(cf->pool, 1,
                                         sizeof(hlv_http_upstream_server_t));
        if (uscf->servers == NULL) {
            return NULL;
        }

        us = hlv_array_push_type<hlv_http_upstream_server_t>(uscf->servers);
        if (us == NULL) {
            return NULL;
        }

        /* a single peer: round robin never reads the other values */
        hlv_memzero(us, sizeof(hlv_http_upstream_server_t));

        us->addrs = u->addrs;
        us->naddrs = 1;
    }

    umcf = hlv_http_conf_get_module_main_conf<hlv_http_upstream_main_conf_t>(
               cf, hlv_http_upstream_module);

    uscfp = hlv_array_push_type<hlv_http_upstream_srv_conf_t *>(
                &umcf->upstreams);
    if (uscfp == NULL) {
        return NULL;
    }

    *uscfp = uscf;

    return uscf;
}


static void *
hlv_http_upstream_create_main_conf(hlv_conf_t *cf)
{
    hlv_http_upstream_main_conf_t  *umcf;

    umcf = hlv_pcalloc_type<hlv_http_upstream_main_conf_t>(cf->pool);
    if (umcf == NULL) {
        return NULL;
    }

    if (hlv_array_init(&umcf->upstreams, cf->pool, 4,
                       sizeof(hlv_http_upstream_srv_conf_t *))
        != HLV_OK)
    {
        return NULL;
    }

    return umcf;
}


static char *
hlv_http_upstream_init_main_conf(hlv_conf_t *cf, void *conf)
{
    hlv_uint_t                      i;
    hlv_http_upstream_init_pt       init;
    hlv_http_upstream_srv_conf_t  **uscfp;
    hlv_http_upstream_main_conf_t  *umcf;

    umcf = static_cast<hlv_http_upstream_main_conf_t *>(conf);

    uscfp = hlv_array_elts<hlv_http_upstream_srv_conf_t *>(&umcf->upstreams);

    for (i = 0; i < umcf->upstreams.nelts; i++) {

        init = uscfp[i]->peer.init_upstream
                   ? uscfp[i]->peer.init_upstream
                   : hlv_http_upstream_init_round_robin;

        if (init(cf, uscfp[i]) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    if (hlv_http_upstream_init_headers_in_hash(cf, &umcf->headers_in_hash)
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


/* setters shared by the protocol modules */

char *
hlv_http_upstream_bind_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    hlv_int_t                           rc;
    hlv_str_t                          *value;
    hlv_http_complex_value_t            cv;
    hlv_http_upstream_local_t         **plocal, *local;
    hlv_http_compile_complex_value_t    ccv;

    plocal = hlv_conf_field<hlv_http_upstream_local_t *>(conf, cmd);

    if (*plocal != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (cf->args->nelts == 2 && hlv_strcmp(value[1].data, "off") == 0) {
        *plocal = NULL;
        return HLV_CONF_OK;
    }

    ccv = hlv_http_compile_complex_value_t{};

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &cv;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    local = hlv_pcalloc_type<hlv_http_upstream_local_t>(cf->pool);
    if (local == NULL) {
        return HLV_CONF_ERROR;
    }

    *plocal = local;

    if (cv.lengths) {
        local->value = hlv_palloc_type<hlv_http_complex_value_t>(cf->pool);
        if (local->value == NULL) {
            return HLV_CONF_ERROR;
        }

        *local->value = cv;

    } else {
        local->addr = hlv_palloc_type<hlv_addr_t>(cf->pool);
        if (local->addr == NULL) {
            return HLV_CONF_ERROR;
        }

        rc = hlv_parse_addr_port(cf->pool, local->addr, value[1].data,
                                 value[1].len);

        switch (rc) {
        case HLV_OK:
            local->addr->name = value[1];
            break;

        case HLV_DECLINED:
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid address \"%V\"", &value[1]);
            /* fall through */

        default:
            return HLV_CONF_ERROR;
        }
    }

    if (cf->args->nelts > 2) {
        if (hlv_strcmp(value[2].data, "transparent") == 0) {
            hlv_core_conf_t  *ccf;

            ccf = hlv_get_conf_type<hlv_core_conf_t>(cf->cycle->conf_ctx,
                                                     hlv_core_module);
            ccf->transparent = 1;
            local->transparent = 1;

        } else {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[2]);
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}


char *
hlv_http_upstream_param_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    hlv_str_t                   *value;
    hlv_array_t                **a;
    hlv_http_upstream_param_t   *param;

    a = hlv_conf_field<hlv_array_t *>(conf, cmd);

    if (*a == NULL) {
        *a = hlv_array_create(cf->pool, 4, sizeof(hlv_http_upstream_param_t));
        if (*a == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    param = hlv_array_push_type<hlv_http_upstream_param_t>(*a);
    if (param == NULL) {
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    param->key = value[1];
    param->value = value[2];
    param->skip_empty = 0;

    if (cf->args->nelts == 4) {
        if (hlv_strcmp(value[3].data, "if_not_empty") != 0) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[3]);
            return HLV_CONF_ERROR;
        }

        param->skip_empty = 1;
    }

    return HLV_CONF_OK;
}


/* whether name is in the collected keys, ignoring case */
static hlv_hash_key_t *
hlv_http_upstream_find_key(hlv_array_t *keys, hlv_str_t *name)
{
    hlv_uint_t       i;
    hlv_hash_key_t  *hk;

    hk = hlv_array_elts<hlv_hash_key_t>(keys);

    for (i = 0; i < keys->nelts; i++) {
        if (hk[i].key.len == name->len
            && hlv_strncasecmp(hk[i].key.data, name->data, name->len) == 0)
        {
            return &hk[i];
        }
    }

    return NULL;
}


hlv_int_t
hlv_http_upstream_hide_headers_hash(hlv_conf_t *cf,
    hlv_http_upstream_conf_t *conf, hlv_http_upstream_conf_t *prev,
    hlv_str_t *default_hide_headers, hlv_hash_init_t *hash)
{
    hlv_str_t       *h;
    hlv_uint_t       i, j;
    hlv_array_t      hide_headers;
    hlv_hash_key_t  *hk;

    if (conf->hide_headers == HLV_CONF_UNSET_PTR
        && conf->pass_headers == HLV_CONF_UNSET_PTR)
    {
        conf->hide_headers = prev->hide_headers;
        conf->pass_headers = prev->pass_headers;

        conf->hide_headers_hash = prev->hide_headers_hash;

        if (conf->hide_headers_hash.buckets) {
            return HLV_OK;
        }

    } else {
        if (conf->hide_headers == HLV_CONF_UNSET_PTR) {
            conf->hide_headers = prev->hide_headers;
        }

        if (conf->pass_headers == HLV_CONF_UNSET_PTR) {
            conf->pass_headers = prev->pass_headers;
        }
    }

    if (hlv_array_init(&hide_headers, cf->temp_pool, 4,
                       sizeof(hlv_hash_key_t)) != HLV_OK)
    {
        return HLV_ERROR;
    }

    for (h = default_hide_headers; h && h->len; h++) {
        hk = hlv_array_push_type<hlv_hash_key_t>(&hide_headers);
        if (hk == NULL) {
            return HLV_ERROR;
        }

        hk->key = *h;
        hk->key_hash = hlv_hash_key_lc(h->data, h->len);
        hk->value = (void *) 1;
    }

    if (conf->hide_headers != HLV_CONF_UNSET_PTR) {

        h = hlv_array_elts<hlv_str_t>(conf->hide_headers);

        for (i = 0; i < conf->hide_headers->nelts; i++) {

            if (hlv_http_upstream_find_key(&hide_headers, &h[i])) {
                continue;
            }

            hk = hlv_array_push_type<hlv_hash_key_t>(&hide_headers);
            if (hk == NULL) {
                return HLV_ERROR;
            }

            hk->key = h[i];
            hk->key_hash = hlv_hash_key_lc(h[i].data, h[i].len);
            hk->value = (void *) 1;
        }
    }

    if (conf->pass_headers != HLV_CONF_UNSET_PTR) {

        h = hlv_array_elts<hlv_str_t>(conf->pass_headers);

        for (i = 0; i < conf->pass_headers->nelts; i++) {

            hk = hlv_http_upstream_find_key(&hide_headers, &h[i]);
            if (hk == NULL) {
                continue;
            }

            /* removed from the set: the keys after it move down */
            j = hk - hlv_array_elts<hlv_hash_key_t>(&hide_headers);
            hlv_memmove(hk, hk + 1,
                        (hide_headers.nelts - j - 1) * sizeof(hlv_hash_key_t));
            hide_headers.nelts--;
        }
    }

    hash->hash = &conf->hide_headers_hash;
    hash->key = hlv_hash_key_lc;
    hash->pool = cf->pool;
    hash->temp_pool = NULL;

    if (hlv_hash_init(hash, hlv_array_elts<hlv_hash_key_t>(&hide_headers),
                      hide_headers.nelts) != HLV_OK)
    {
        return HLV_ERROR;
    }

    /* an enclosing level with the same lists shares the hash */

    if (prev->hide_headers_hash.buckets == NULL
        && conf->hide_headers == prev->hide_headers
        && conf->pass_headers == prev->pass_headers)
    {
        prev->hide_headers_hash = conf->hide_headers_hash;
    }

    return HLV_OK;
}


/* variables */

/* the length of the try records' texts, each at most len_one bytes */
static size_t
hlv_http_upstream_states_len(hlv_http_request_t *r, size_t len_one)
{
    return r->upstream_states->nelts * (len_one + 2);
}


typedef u_char *(*hlv_http_upstream_state_pt)(u_char *p,
    hlv_http_upstream_state_t *state, uintptr_t data);


/*
 * The try records joined: ", " between the tries of one exchange, " : "
 * where a record without peer separates exchanges.
 */
static hlv_int_t
hlv_http_upstream_states_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, size_t len_one,
    hlv_http_upstream_state_pt write, uintptr_t data)
{
    u_char                     *p;
    size_t                      len;
    hlv_uint_t                  i;
    hlv_http_upstream_state_t  *state;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    if (r->upstream_states == NULL || r->upstream_states->nelts == 0) {
        v->not_found = 1;
        return HLV_OK;
    }

    len = hlv_http_upstream_states_len(r, len_one);

    p = hlv_pnalloc_type<u_char>(r->pool, len);
    if (p == NULL) {
        return HLV_ERROR;
    }

    v->data = p;

    i = 0;
    state = hlv_array_elts<hlv_http_upstream_state_t>(r->upstream_states);

    for ( ;; ) {

        p = write(p, &state[i], data);

        if (++i == r->upstream_states->nelts) {
            break;
        }

        if (state[i].peer) {
            *p++ = ',';
            *p++ = ' ';

        } else {
            *p++ = ' ';
            *p++ = ':';
            *p++ = ' ';

            if (++i == r->upstream_states->nelts) {
                break;
            }

            continue;
        }
    }

    v->len = p - v->data;

    return HLV_OK;
}


static u_char *
hlv_http_upstream_write_addr(u_char *p, hlv_http_upstream_state_t *state,
    uintptr_t data)
{
    (void) data;

    if (state->peer) {
        p = hlv_cpymem(p, state->peer->data, state->peer->len);
    }

    return p;
}


static u_char *
hlv_http_upstream_write_status(u_char *p, hlv_http_upstream_state_t *state,
    uintptr_t data)
{
    (void) data;

    if (state->status) {
        return hlv_sprintf(p, "%ui", state->status);
    }

    *p++ = '-';

    return p;
}


static u_char *
hlv_http_upstream_write_time(u_char *p, hlv_http_upstream_state_t *state,
    uintptr_t data)
{
    hlv_msec_int_t  ms;

    ms = *reinterpret_cast<hlv_msec_t *>(reinterpret_cast<char *>(state)
                                         + data);

    if (ms == -1) {
        *p++ = '-';
        return p;
    }

    ms = hlv_max(ms, 0);

    return hlv_sprintf(p, "%T.%03M", (time_t) ms / 1000, ms % 1000);
}


static u_char *
hlv_http_upstream_write_length(u_char *p, hlv_http_upstream_state_t *state,
    uintptr_t data)
{
    return hlv_sprintf(p, "%O",
                       *reinterpret_cast<off_t *>(
                           reinterpret_cast<char *>(state) + data));
}


static hlv_int_t
hlv_http_upstream_addr_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    size_t                      len;
    hlv_uint_t                  i;
    hlv_http_upstream_state_t  *state;

    (void) data;

    /* the longest peer name of the records */
    len = 0;

    if (r->upstream_states) {
        state = hlv_array_elts<hlv_http_upstream_state_t>(r->upstream_states);

        for (i = 0; i < r->upstream_states->nelts; i++) {
            if (state[i].peer && state[i].peer->len > len) {
                len = state[i].peer->len;
            }
        }
    }

    return hlv_http_upstream_states_variable(r, v, len + 1,
                                             hlv_http_upstream_write_addr, 0);
}


static hlv_int_t
hlv_http_upstream_status_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    return hlv_http_upstream_states_variable(r, v, 3 + 1,
                                            hlv_http_upstream_write_status, 0);
}


static hlv_int_t
hlv_http_upstream_time_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    return hlv_http_upstream_states_variable(r, v, HLV_TIME_T_LEN + 4 + 1,
                                             hlv_http_upstream_write_time,
                                             data);
}


static hlv_int_t
hlv_http_upstream_length_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    return hlv_http_upstream_states_variable(r, v, HLV_OFF_T_LEN + 1,
                                             hlv_http_upstream_write_length,
                                             data);
}


static hlv_str_t  hlv_http_cache_status[] = {
    hlv_string("MISS"),
    hlv_string("BYPASS"),
    hlv_string("EXPIRED"),
    hlv_string("STALE"),
    hlv_string("UPDATING"),
    hlv_string("REVALIDATED"),
    hlv_string("HIT")
};


static hlv_int_t
hlv_http_upstream_cache_status_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_uint_t  n;

    (void) data;

    if (r->upstream == NULL || r->upstream->cache_status == 0) {
        v->not_found = 1;
        return HLV_OK;
    }

    n = r->upstream->cache_status - 1;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->len = hlv_http_cache_status[n].len;
    v->data = hlv_http_cache_status[n].data;

    return HLV_OK;
}


/* the expired entry's validators, for a revalidating request */
static hlv_int_t
hlv_http_upstream_cache_validator_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char            *p;
    hlv_http_cache_t  *c = r->cache;

    if (r->upstream == NULL || !r->upstream->conf->cache_revalidate
        || r->upstream->cache_status != HLV_HTTP_CACHE_EXPIRED || c == NULL)
    {
        v->not_found = 1;
        return HLV_OK;
    }

    if (data == 0) {
        if (c->last_modified == -1) {
            v->not_found = 1;
            return HLV_OK;
        }

        p = hlv_pnalloc_type<u_char>(r->pool, sizeof("Mon, 28 Sep 1970 "
                                                     "06:00:00 GMT") - 1);
        if (p == NULL) {
            return HLV_ERROR;
        }

        v->len = hlv_http_time(p, c->last_modified) - p;
        v->data = p;

    } else {
        if (c->etag.len == 0) {
            v->not_found = 1;
            return HLV_OK;
        }

        v->len = c->etag.len;
        v->data = c->etag.data;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return HLV_OK;
}


/* a backend header or trailer line; prefix is the family's prefix length */
static hlv_int_t
hlv_http_upstream_line_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, hlv_str_t *name, bool trailer,
    size_t prefix)
{
    hlv_list_t  *list;

    if (r->upstream == NULL) {
        v->not_found = 1;
        return HLV_OK;
    }

    list = trailer ? &r->upstream->headers_in.trailers
                   : &r->upstream->headers_in.headers;

    if (list->part.elts == NULL) {
        v->not_found = 1;
        return HLV_OK;
    }

    return hlv_http_variable_unknown_header(r, v, name, &list->part, prefix);
}


static hlv_int_t
hlv_http_upstream_header_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    return hlv_http_upstream_line_variable(r, v, (hlv_str_t *) data, false,
                                           sizeof("upstream_http_") - 1);
}


static hlv_int_t
hlv_http_upstream_trailer_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    return hlv_http_upstream_line_variable(r, v, (hlv_str_t *) data, true,
                                           sizeof("upstream_trailer_") - 1);
}


static hlv_int_t
hlv_http_upstream_cookie_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_str_t        *name, cookie, s;
    hlv_table_elt_t  *h;

    name = (hlv_str_t *) data;

    if (r->upstream == NULL || r->upstream->headers_in.set_cookie == NULL) {
        v->not_found = 1;
        return HLV_OK;
    }

    s.len = name->len - (sizeof("upstream_cookie_") - 1);
    s.data = name->data + sizeof("upstream_cookie_") - 1;

    h = hlv_http_parse_set_cookie_lines(r, r->upstream->headers_in.set_cookie,
                                        &s, &cookie);
    if (h == NULL) {
        v->not_found = 1;
        return HLV_OK;
    }

    v->len = cookie.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = cookie.data;

    return HLV_OK;
}


#define hlv_http_state_offset(f)  offsetof(hlv_http_upstream_state_t, f)

static hlv_http_variable_t  hlv_http_upstream_vars[] = {

    hlv_http_var_row("upstream_addr", NULL, hlv_http_upstream_addr_variable,
                     0, HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("upstream_status", NULL,
                     hlv_http_upstream_status_variable, 0,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("upstream_connect_time", NULL,
                     hlv_http_upstream_time_variable,
                     hlv_http_state_offset(connect_time),
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("upstream_header_time", NULL,
                     hlv_http_upstream_time_variable,
                     hlv_http_state_offset(header_time),
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("upstream_response_time", NULL,
                     hlv_http_upstream_time_variable,
                     hlv_http_state_offset(response_time),
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("upstream_response_length", NULL,
                     hlv_http_upstream_length_variable,
                     hlv_http_state_offset(response_length),
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("upstream_bytes_received", NULL,
                     hlv_http_upstream_length_variable,
                     hlv_http_state_offset(bytes_received),
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("upstream_bytes_sent", NULL,
                     hlv_http_upstream_length_variable,
                     hlv_http_state_offset(bytes_sent),
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("upstream_cache_status", NULL,
                     hlv_http_upstream_cache_status_variable, 0,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("upstream_cache_last_modified", NULL,
                     hlv_http_upstream_cache_validator_variable, 0,
                     HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_NOHASH),
    hlv_http_var_row("upstream_cache_etag", NULL,
                     hlv_http_upstream_cache_validator_variable, 1,
                     HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_NOHASH),
    hlv_http_var_row("upstream_http_", NULL,
                     hlv_http_upstream_header_variable, 0,
                     HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_PREFIX),
    hlv_http_var_row("upstream_trailer_", NULL,
                     hlv_http_upstream_trailer_variable, 0,
                     HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_PREFIX),
    hlv_http_var_row("upstream_cookie_", NULL,
                     hlv_http_upstream_cookie_variable, 0,
                     HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_PREFIX),

    hlv_http_null_variable
};


static hlv_int_t
hlv_http_upstream_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_upstream_vars);
}
