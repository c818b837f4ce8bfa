/*
 * Matches the host of the Referer header, and a path prefix where one was given, against lists
 * built from the configuration. The directive collects hosts as hash keys and regexes in an array,
 * and merging the levels turns the keys into a lookup hash. At run time the variable handler tries
 * the hash first, then the server name regexes, then the regexes from the directive. The hash is
 * built over lowercase keys, so the lookup has to lower the host in the same way.
 */
#include <hlv_http.h>

/*
 * $invalid_referer: empty when the Referer names a site that
 * valid_referers allows, "1" otherwise.
 */

/* the value of a host that any path of it may follow; no allocation's */
#define HLV_HTTP_REFERER_NO_URI_PART  reinterpret_cast<void *>(4)


// Settings of one configuration level. The unset marks let merging tell a value that was given
// from one to inherit; once merged, absent regex lists are null and no_referer and blocked_referer
// are 0 or 1, which the request code relies on.
typedef struct {
    hlv_hash_combined_t       hash = {};

    hlv_array_t              *regex = HLV_CONF_UNSET_PTR;
    // Kept apart from regex because these see the host alone, while those see everything after the
    // scheme.
    hlv_array_t              *server_name_regex = HLV_CONF_UNSET_PTR;

    hlv_flag_t                no_referer = HLV_CONF_UNSET;
    hlv_flag_t                blocked_referer = HLV_CONF_UNSET;
    // Read while this level is merged and not inherited; the names themselves go into the keys and
    // the regex list.
    hlv_flag_t                server_names = HLV_CONF_UNSET;

    /* the level's hosts while it is read; null after merging */
    hlv_hash_keys_arrays_t   *keys = nullptr;

    hlv_uint_t                referer_hash_max_size = HLV_CONF_UNSET_UINT;
    hlv_uint_t                referer_hash_bucket_size = HLV_CONF_UNSET_UINT;
} hlv_http_referer_conf_t;


static hlv_int_t hlv_http_referer_add_variables(hlv_conf_t *cf);
static void *hlv_http_referer_create_conf(hlv_conf_t *cf);
static char *hlv_http_referer_merge_conf(hlv_conf_t *cf, void *parent,
    void *child);
static char *hlv_http_valid_referers(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static hlv_int_t hlv_http_referer_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);


static hlv_command_t  hlv_http_referer_commands[] = {

    { .name = hlv_string("valid_referers"),
      .type = HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|HLV_CONF_1MORE,
      .set = hlv_http_valid_referers,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("referer_hash_max_size"),
      .type = HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_referer_conf_t, referer_hash_max_size) },

    { .name = hlv_string("referer_hash_bucket_size"),
      .type = HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_referer_conf_t, referer_hash_bucket_size) },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_referer_module_ctx = {
    .preconfiguration = hlv_http_referer_add_variables,
    .create_loc_conf = hlv_http_referer_create_conf,
    .merge_loc_conf = hlv_http_referer_merge_conf,
};


hlv_module_t  hlv_http_referer_module = {
    .ctx = &hlv_http_referer_module_ctx,
    .commands = hlv_http_referer_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_variable_t  hlv_http_referer_vars[] = {

    { hlv_string("invalid_referer"), NULL, hlv_http_referer_variable, 0,
      HLV_HTTP_VAR_CHANGEABLE, 0 },

      hlv_http_null_variable
};


static hlv_int_t
hlv_http_referer_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_referer_vars);
}


/* HLV_OK: allowed, HLV_DECLINED: not, HLV_ERROR: a regex failed */
static hlv_int_t
hlv_http_referer_check(hlv_http_request_t *r, hlv_http_referer_conf_t *rlcf)
{
    u_char      *p, *ref, *last;
    size_t       len;
    hlv_int_t    rc;
    hlv_str_t   *uri, host, rest;
    hlv_uint_t   i, key;
    u_char       buf[256];

    // With no host, wildcard or regex to compare with, the request is allowed before its header is
    // looked at.
    if (rlcf->regex == NULL && rlcf->server_name_regex == NULL
        && rlcf->hash.hash.buckets == NULL
        && rlcf->hash.wc_head == NULL && rlcf->hash.wc_tail == NULL)
    {
        return HLV_OK;
    }

    if (r->headers_in.referer == NULL) {
        return rlcf->no_referer ? HLV_OK : HLV_DECLINED;
    }

    len = r->headers_in.referer->value.len;
    ref = r->headers_in.referer->value.data;
    last = ref + len;

    if (len > 10 && hlv_strncasecmp(ref, (u_char *) "http://", 7) == 0) {
        ref += 7;

    } else if (len > 10
               && hlv_strncasecmp(ref, (u_char *) "https://", 8) == 0)
    {
        ref += 8;

    } else {
        return rlcf->blocked_referer ? HLV_OK : HLV_DECLINED;
    }

    key = 0;
    i = 0;

    // Lowers the host and hashes it in one pass, stopping at the port or the path. A host of 256
    // bytes just fits buf, and one more byte means not allowed.
    for (p = ref; p < last; p++) {
        if (*p == '/' || *p == ':') {
            break;
        }

        if (i == sizeof(buf)) {
            return HLV_DECLINED;
        }

        buf[i] = hlv_tolower(*p);
        key = hlv_hash(key, buf[i++]);
    }

    uri = static_cast<hlv_str_t *>(
              hlv_hash_find_combined(&rlcf->hash, key, buf, p - ref));

    if (uri) {
        /* a port is not part of the match */
        while (p < last && *p != '/') {
            p++;
        }

        // Has to come before uri is read, since this value is a marker and not the address of a
        // string.
        if (static_cast<void *>(uri) == HLV_HTTP_REFERER_NO_URI_PART) {
            return HLV_OK;
        }

        // A prefix test that respects case: "/docs" allows "/docs/a" and also "/docs2". A Referer
        // without a path has nothing left here and fails.
        if ((size_t) (last - p) < uri->len
            || hlv_strncmp(uri->data, p, uri->len) != 0)
        {
            // Once the host is found in the hash the answer is final, and the regexes are not
            // tried.
            return HLV_DECLINED;
        }

        return HLV_OK;
    }

    if (rlcf->server_name_regex) {
        // buf is not NUL-ended, so the length goes with it; p still stands at the end of the host.
        host.len = p - ref;
        host.data = buf;

        rc = hlv_regex_exec_array(rlcf->server_name_regex, &host,
                                  r->connection->log);
        // A match or an error ends the search; no match falls through to the regexes of the
        // directive.
        if (rc != HLV_DECLINED) {
            return rc;
        }
    }

    if (rlcf->regex) {
        // Unlike the host above, this text keeps its original case and includes the port and the
        // path.
        rest.len = last - ref;
        rest.data = ref;

        return hlv_regex_exec_array(rlcf->regex, &rest, r->connection->log);
    }

    return HLV_DECLINED;
}


static hlv_int_t
hlv_http_referer_variable(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    hlv_int_t                 rc;
    hlv_http_referer_conf_t  *rlcf;

    (void) data;

    rlcf = hlv_http_get_module_loc_conf<hlv_http_referer_conf_t>(
               r, hlv_http_referer_module);

    rc = hlv_http_referer_check(r, rlcf);

    // A failed regex gives no verdict, so v is left unset and the error is passed up.
    if (rc == HLV_ERROR) {
        return HLV_ERROR;
    }

    *v = (rc == HLV_OK) ? hlv_http_variable_null_value
                        : hlv_http_variable_true_value;

    return HLV_OK;
}


static void *
hlv_http_referer_create_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_referer_conf_t>(cf->pool);
}


// Stores a host with either the marker for no path or a path prefix as its hash value. Both kinds
// come back from the lookup as a plain pointer, and the request code tells them apart by comparing
// with the marker.
static hlv_int_t
hlv_http_add_referer(hlv_conf_t *cf, hlv_hash_keys_arrays_t *keys,
    hlv_str_t *value, hlv_str_t *uri)
{
    hlv_int_t   rc;
    hlv_str_t  *u;
    void       *part;

    if (uri == NULL || uri->len == 0) {
        part = HLV_HTTP_REFERER_NO_URI_PART;

    } else {
        // The caller's uri is a local variable, so the string header is copied to the pool; the
        // bytes it points to are not copied.
        u = hlv_palloc_type<hlv_str_t>(cf->pool);
        if (u == NULL) {
            return HLV_ERROR;
        }

        *u = *uri;
        part = u;
    }

    // The wildcard flag lets names with a wildcard be sorted into lists of their own. Refused and
    // duplicate names get a message each, and other failures return an error without one here.
    rc = hlv_hash_add_key(keys, value, part, HLV_HASH_WILDCARD_KEY);

    if (rc == HLV_OK) {
        return HLV_OK;
    }

    if (rc == HLV_DECLINED) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid hostname or wildcard \"%V\"", value);
    }

    if (rc == HLV_BUSY) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "conflicting parameter \"%V\"", value);
    }

    return HLV_ERROR;
}


static hlv_int_t
hlv_http_add_regex_referer(hlv_conf_t *cf, hlv_http_referer_conf_t *rlcf,
    hlv_str_t *name)
{
    u_char               errstr[HLV_MAX_CONF_ERRSTR];
    hlv_regex_elt_t     *re;
    hlv_regex_compile_t  rc;

    // The name still has its leading "~", so a length of 1 means there is no pattern.
    if (name->len == 1) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "empty regex in \"%V\"",
                           name);
        return HLV_ERROR;
    }

    // Created at the first regex, so that a level without one keeps the unset mark and can
    // inherit.
    if (rlcf->regex == HLV_CONF_UNSET_PTR) {
        rlcf->regex = hlv_array_create_type<hlv_regex_elt_t>(cf->pool, 2);
        if (rlcf->regex == NULL) {
            return HLV_ERROR;
        }
    }

    re = hlv_array_push_type<hlv_regex_elt_t>(rlcf->regex);
    if (re == NULL) {
        return HLV_ERROR;
    }

    hlv_memzero(&rc, sizeof(hlv_regex_compile_t));

    rc.pattern.len = name->len - 1;
    rc.pattern.data = name->data + 1;
    rc.pool = cf->pool;
    rc.options = HLV_REGEX_CASELESS;
    rc.err.len = HLV_MAX_CONF_ERRSTR;
    // The error text lives on this stack frame and must be logged before returning.
    rc.err.data = errstr;

    if (hlv_regex_compile(&rc) != HLV_OK) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "%V", &rc.err);
        return HLV_ERROR;
    }

    re->regex = rc.regex;
    re->name = rc.pattern.data;

    return HLV_OK;
}


// May run several times at one level, each time adding to the same lists. Keywords set flags, "~"
// starts a regex, and the rest are hosts with an optional path.
static char *
hlv_http_valid_referers(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *rlcf = static_cast<hlv_http_referer_conf_t *>(conf);

    u_char      *p;
    hlv_str_t   *value, uri;
    hlv_uint_t   i;

    (void) cmd;

    // Created even when just keywords or regexes follow, because merging takes a non-null keys as
    // the sign that this level has a list of its own.
    if (rlcf->keys == NULL) {
        rlcf->keys = hlv_pcalloc_type<hlv_hash_keys_arrays_t>(cf->pool);
        if (rlcf->keys == NULL) {
            return HLV_CONF_ERROR;
        }

        rlcf->keys->pool = cf->pool;
        rlcf->keys->temp_pool = cf->pool;

        if (hlv_hash_keys_array_init(rlcf->keys, HLV_HASH_SMALL) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // Argument 0 is the directive's own name.
    for (i = 1; i < cf->args->nelts; i++) {

        if (value[i].len == 0) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid referer \"%V\"", &value[i]);
            return HLV_CONF_ERROR;
        }

        if (hlv_strcmp(value[i].data, "none") == 0) {
            rlcf->no_referer = 1;
            continue;
        }

        if (hlv_strcmp(value[i].data, "blocked") == 0) {
            rlcf->blocked_referer = 1;
            continue;
        }

        if (hlv_strcmp(value[i].data, "server_names") == 0) {
            rlcf->server_names = 1;
            continue;
        }

        if (value[i].data[0] == '~') {
            if (hlv_http_add_regex_referer(cf, rlcf, &value[i]) != HLV_OK) {
                return HLV_CONF_ERROR;
            }

            continue;
        }

        uri.len = 0;
        uri.data = NULL;

        // Splits at the first slash: "host/docs" becomes the key "host" and the path "/docs". The
        // path keeps its slash because the request path it is compared with starts with one.
        p = static_cast<u_char *>(memchr(value[i].data, '/', value[i].len));

        if (p) {
            uri.len = (value[i].data + value[i].len) - p;
            uri.data = p;
            value[i].len = p - value[i].data;
        }

        if (hlv_http_add_referer(cf, rlcf->keys, &value[i], &uri) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}


/* the enclosing server's names, for "server_names" */
static hlv_int_t
hlv_http_referer_server_names(hlv_conf_t *cf, hlv_http_referer_conf_t *conf)
{
    // Runs while merging and not while the directive is read, so server names given after
    // valid_referers count too.
    hlv_uint_t                 n;
    hlv_regex_elt_t           *re;
    hlv_http_server_name_t    *sn;
    hlv_http_core_srv_conf_t  *cscf;

    cscf = hlv_http_conf_get_module_srv_conf<hlv_http_core_srv_conf_t>(
               cf, hlv_http_core_module);

    sn = hlv_array_elts<hlv_http_server_name_t>(&cscf->server_names);

    for (n = 0; n < cscf->server_names.nelts; n++) {

        if (sn[n].regex) {

            if (conf->server_name_regex == HLV_CONF_UNSET_PTR) {
                conf->server_name_regex =
                    hlv_array_create_type<hlv_regex_elt_t>(cf->pool, 2);
                if (conf->server_name_regex == NULL) {
                    return HLV_ERROR;
                }
            }

            re = hlv_array_push_type<hlv_regex_elt_t>(
                     conf->server_name_regex);
            if (re == NULL) {
                return HLV_ERROR;
            }

            // The server's compiled regex is shared, not compiled again.
            re->regex = sn[n].regex->regex;
            re->name = sn[n].name.data;

            continue;
        }

        // No path is given, so a server's own name is allowed with whatever path follows.
        if (hlv_http_add_referer(cf, conf->keys, &sn[n].name, NULL)
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


static char *
hlv_http_referer_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_referer_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_referer_conf_t *>(child);

    hlv_hash_init_t  hash;

    // No valid_referers at this level: the parent's finished hash is shared, not rebuilt, and the
    // rest is inherited or gets its default.
    if (conf->keys == NULL) {
        conf->hash = prev->hash;

        hlv_conf_merge_ptr_value(conf->regex, prev->regex, nullptr);
        hlv_conf_merge_ptr_value(conf->server_name_regex,
                                 prev->server_name_regex, nullptr);
        hlv_conf_merge_value(conf->no_referer, prev->no_referer, 0);
        hlv_conf_merge_value(conf->blocked_referer, prev->blocked_referer, 0);
        hlv_conf_merge_uint_value(conf->referer_hash_max_size,
                                  prev->referer_hash_max_size, 2048);
        hlv_conf_merge_uint_value(conf->referer_hash_bucket_size,
                                  prev->referer_hash_bucket_size, 64);

        return HLV_CONF_OK;
    }

    // Has to come before the count below and before the hash is built, since it adds keys to both.
    if (conf->server_names == 1
        && hlv_http_referer_server_names(cf, conf) != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    // The count covers hosts and wildcards. Regexes are not in these lists, so "none" or "blocked"
    // beside regexes alone is refused as well.
    if ((conf->no_referer == 1 || conf->blocked_referer == 1)
        && conf->keys->keys.nelts == 0
        && conf->keys->dns_wc_head.nelts == 0
        && conf->keys->dns_wc_tail.nelts == 0)
    {
        hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                      "the \"none\" or \"blocked\" referers are specified "
                      "in the \"valid_referers\" directive "
                      "without any valid referer");
        return HLV_CONF_ERROR;
    }

    hlv_conf_merge_uint_value(conf->referer_hash_max_size,
                              prev->referer_hash_max_size, 2048);
    hlv_conf_merge_uint_value(conf->referer_hash_bucket_size,
                              prev->referer_hash_bucket_size, 64);
    // Rounded up to whole cache lines: with lines of 64 bytes, 64 stays and 100 becomes 128.
    conf->referer_hash_bucket_size = hlv_align(conf->referer_hash_bucket_size,
                                               hlv_cacheline_size);

    // Must agree with the way the request code lowers and hashes the host, or no lookup would
    // match.
    hash.key = hlv_hash_key_lc;
    hash.max_size = conf->referer_hash_max_size;
    hash.bucket_size = conf->referer_hash_bucket_size;
    hash.name = (char *) "referer_hash";
    hash.pool = cf->pool;

    if (hlv_http_hash_keys_init(&hash, conf->keys, &conf->hash.hash,
                                &conf->hash.wc_head, &conf->hash.wc_tail)
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    // The hosts come from this level alone, but a regex list that was not started here is still
    // taken from the parent.
    hlv_conf_merge_ptr_value(conf->regex, prev->regex, nullptr);
    hlv_conf_merge_ptr_value(conf->server_name_regex,
                             prev->server_name_regex, nullptr);

    /* a level of its own allows no missing or blocked header by default */
    hlv_conf_init_value(conf->no_referer, 0);
    hlv_conf_init_value(conf->blocked_referer, 0);

    // The keys have served their purpose once the hash is built; levels below inherit the hash.
    conf->keys = NULL;

    return HLV_CONF_OK;
}
