/*
 * Turns each map block into a variable evaluated on demand. While the configuration is read,
 * hlv_http_map_block sets up a temporary pool and a parse context, then hands the block's lines to
 * hlv_http_map, which collects keys, regexes and shared value records. hlv_http_map_build then
 * moves the result into a map context that lives in the configuration pool. At request time
 * hlv_http_map_variable gets that context through the variable's data, evaluates the source text,
 * looks it up and copies out or evaluates the record found.
 */
#include <hlv_http.h>

/*
 * map source $name { key value; ... }: a variable whose value is looked up
 * by the value of another, among exact keys, host name wildcards and
 * regular expressions, with a default.
 */

typedef struct {
    // Stays unset until a directive or the first map block fills it in.
    hlv_uint_t                  hash_max_size = HLV_CONF_UNSET_UINT;
    hlv_uint_t                  hash_bucket_size = HLV_CONF_UNSET_UINT;
} hlv_http_map_conf_t;


/* one block's state while its lines are read */
typedef struct {
    // Its pool is the configuration's and its temp_pool the block's, so what must outlive parsing
    // has to come from keys.pool.
    hlv_hash_keys_arrays_t      keys;

    /* value records by the hash of their text, to share equal ones */
    hlv_array_t                *values_hash;
    // Allocated in the configuration pool, because the finished map keeps a pointer to the
    // elements.
    hlv_array_t                 regexes;

    // NULL until a default line is read, which is also how a second one is detected.
    hlv_http_variable_value_t  *default_value;
    // The saved outer configuration, not the one being parsed with, whose pool and ctx are swapped
    // for the block.
    hlv_conf_t                 *cf;
    unsigned                    hostnames:1;
    unsigned                    no_cacheable:1;
} hlv_http_map_conf_ctx_t;


// What remains of a block for request time. It is allocated zeroed, so a block without regexes
// keeps a zero nregex.
typedef struct {
    hlv_http_map_t              map;
    hlv_http_complex_value_t    value;
    hlv_http_variable_value_t  *default_value;
    hlv_uint_t                  hostnames;
} hlv_http_map_ctx_t;


static void *hlv_http_map_create_conf(hlv_conf_t *cf);
static char *hlv_http_map_block(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_map(hlv_conf_t *cf, hlv_command_t *dummy, void *conf);


static hlv_command_t  hlv_http_map_commands[] = {

    { .name = hlv_string("map"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_TAKE2,
      .set = hlv_http_map_block,
      .conf = HLV_HTTP_MAIN_CONF_OFFSET },

    { .name = hlv_string("map_hash_max_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_MAIN_CONF_OFFSET,
      .offset = offsetof(hlv_http_map_conf_t, hash_max_size) },

    { .name = hlv_string("map_hash_bucket_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_MAIN_CONF_OFFSET,
      .offset = offsetof(hlv_http_map_conf_t, hash_bucket_size) },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_map_module_ctx = {
    .create_main_conf = hlv_http_map_create_conf,
};


hlv_module_t  hlv_http_map_module = {
    .ctx = &hlv_http_map_module_ctx,
    .commands = hlv_http_map_commands,
    .type = HLV_HTTP_MODULE,
};


// A record with valid set holds literal text. One with valid clear holds in data a pointer to a
// compiled complex value, which has to be evaluated for this request.
static hlv_int_t
hlv_http_map_variable(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    auto  *map = reinterpret_cast<hlv_http_map_ctx_t *>(data);

    hlv_str_t                   val, str;
    hlv_http_complex_value_t   *cv;
    hlv_http_variable_value_t  *value;

    if (hlv_http_complex_value(r, &map->value, &val) != HLV_OK) {
        return HLV_ERROR;
    }

    // A host name may be written with its root dot: "example.com." is looked up as "example.com".
    // Only the local length shrinks, the bytes stay untouched.
    if (map->hostnames && val.len > 0 && val.data[val.len - 1] == '.') {
        val.len--;
    }

    value = static_cast<hlv_http_variable_value_t *>(
                hlv_http_map_find(r, &map->map, &val));

    // default_value is never NULL here, as hlv_http_map_build substitutes the null value when the
    // block has no default.
    if (value == NULL) {
        value = map->default_value;
    }

    // Copying such a record as it stands would expose the compiled structure's address as text, so
    // the result is built field by field.
    if (!value->valid) {
        cv = reinterpret_cast<hlv_http_complex_value_t *>(value->data);

        if (hlv_http_complex_value(r, cv, &str) != HLV_OK) {
            return HLV_ERROR;
        }

        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->len = str.len;
        v->data = str.data;

    } else {
        *v = *value;
    }

    return HLV_OK;
}


static void *
hlv_http_map_create_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_map_conf_t>(cf->pool);
}


/* the parse-time state of a block; its collector and arrays in pool */
static hlv_int_t
hlv_http_map_init_parse(hlv_http_map_conf_ctx_t *ctx, hlv_conf_t *cf,
    hlv_pool_t *pool)
{
    // Clears the flags and default_value, which the line handler tests before anything has set
    // them.
    hlv_memzero(ctx, sizeof(hlv_http_map_conf_ctx_t));

    ctx->keys.pool = cf->pool;
    ctx->keys.temp_pool = pool;

    if (hlv_hash_keys_array_init(&ctx->keys, HLV_HASH_LARGE) != HLV_OK) {
        return HLV_ERROR;
    }

    // Must follow the key array setup, which determines hsize. Zeroed buckets have no elements and
    // NULL elts, and hlv_http_map_value relies on both.
    ctx->values_hash = hlv_pcalloc_type<hlv_array_t>(pool,
                                                     ctx->keys.hsize);
    if (ctx->values_hash == NULL) {
        return HLV_ERROR;
    }

    if (hlv_array_init(&ctx->regexes, cf->pool, 2,
                       sizeof(hlv_http_map_regex_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_map_build(hlv_conf_t *cf, hlv_http_map_conf_t *mcf,
    hlv_http_map_conf_ctx_t *ctx, hlv_http_map_ctx_t *map)
{
    hlv_hash_init_t  hash;

    map->default_value = ctx->default_value ? ctx->default_value
                                            : &hlv_http_variable_null_value;
    map->hostnames = ctx->hostnames;

    hash.key = hlv_hash_key_lc;
    hash.max_size = mcf->hash_max_size;
    hash.bucket_size = mcf->hash_bucket_size;
    hash.name = (char *) "map_hash";
    hash.pool = cf->pool;

    if (hlv_http_hash_keys_init(&hash, &ctx->keys, &map->map.hash.hash,
                                &map->map.hash.wc_head,
                                &map->map.hash.wc_tail)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // Taken after the last line is parsed, since a push may move the elements while the array
    // grows.
    if (ctx->regexes.nelts) {
        map->map.regex = hlv_array_elts<hlv_http_map_regex_t>(&ctx->regexes);
        map->map.nregex = ctx->regexes.nelts;
    }

    return HLV_OK;
}


static char *
hlv_http_map_block(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *mcf = static_cast<hlv_http_map_conf_t *>(conf);

    char                              *rv;
    hlv_str_t                         *value;
    hlv_conf_t                         save;
    hlv_pool_t                        *pool;
    hlv_http_map_ctx_t                *map;
    hlv_http_variable_t               *var;
    hlv_http_map_conf_ctx_t            ctx;
    hlv_http_compile_complex_value_t   ccv;

    (void) cmd;

    // The first block settles both sizes for the blocks after it, so a size directive placed later
    // finds them already set.
    hlv_conf_init_uint_value(mcf->hash_max_size, 2048);

    if (hlv_conf_is_unset(mcf->hash_bucket_size)) {
        mcf->hash_bucket_size = hlv_cacheline_size;

    } else {
        // Rounds up to whole cache lines: with 64-byte lines, 100 becomes 128.
        mcf->hash_bucket_size = hlv_align(mcf->hash_bucket_size,
                                          hlv_cacheline_size);
    }

    map = hlv_pcalloc_type<hlv_http_map_ctx_t>(cf->pool);
    if (map == NULL) {
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &map->value;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    var = hlv_http_add_variable_arg(cf, &value[2], HLV_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return HLV_CONF_ERROR;
    }

    var->get_handler = hlv_http_map_variable;
    var->data = reinterpret_cast<uintptr_t>(map);

    // Holds data needed just while the block is read and built; every path from here on has to
    // destroy it.
    pool = hlv_create_pool(HLV_HASH_LARGE_ASIZE, cf->log);
    if (pool == NULL) {
        return HLV_CONF_ERROR;
    }

    // Has to run before cf->pool is replaced below, because it takes the long-lived pool from cf.
    if (hlv_http_map_init_parse(&ctx, cf, pool) != HLV_OK) {
        hlv_destroy_pool(pool);
        return HLV_CONF_ERROR;
    }

    // The whole structure is saved so that one assignment after parsing restores pool, ctx and
    // handler, on failure too.
    save = *cf;

    /* values and regexes are compiled at the enclosing level */
    ctx.cf = &save;

    cf->pool = pool;
    cf->ctx = &ctx;
    cf->handler = hlv_http_map;
    cf->handler_conf = conf;

    rv = hlv_conf_parse(cf, NULL);

    *cf = save;

    if (rv != HLV_CONF_OK) {
        hlv_destroy_pool(pool);
        return rv;
    }

    // The volatile mark is carried by the variable's flags, not by the value records, which all
    // have no_cacheable clear.
    if (ctx.no_cacheable) {
        var->flags |= HLV_HTTP_VAR_NOCACHEABLE;
    }

    // The collected keys are still partly in the temporary pool, so the hash is built before that
    // pool goes.
    if (hlv_http_map_build(cf, mcf, &ctx, map) != HLV_OK) {
        hlv_destroy_pool(pool);
        return HLV_CONF_ERROR;
    }

    hlv_destroy_pool(pool);

    return HLV_CONF_OK;
}


/* the block's record for a value text, shared by equal texts */
static hlv_http_variable_value_t *
hlv_http_map_value(hlv_http_map_conf_ctx_t *ctx, hlv_str_t *text)
{
    hlv_uint_t                         i, key;
    hlv_array_t                       *bucket;
    hlv_http_complex_value_t           cv, *cvp;
    hlv_http_variable_value_t         *var, **vp;
    hlv_http_compile_complex_value_t   ccv;

    key = 0;

    // The hash is taken over the text as written, before variables are expanded, so two lines with
    // the value "$uri" meet in one bucket.
    for (i = 0; i < text->len; i++) {
        key = hlv_hash(key, text->data[i]);
    }

    key %= ctx->keys.hsize;
    bucket = &ctx->values_hash[key];

    vp = hlv_array_elts<hlv_http_variable_value_t *>(bucket);

    for (i = 0; i < bucket->nelts; i++) {

        if (vp[i]->valid) {
            if ((size_t) vp[i]->len == text->len
                && hlv_strncmp(text->data, vp[i]->data, text->len) == 0)
            {
                return vp[i];
            }

            continue;
        }

        // The compiled value keeps its source text, which is what gets compared.
        cvp = reinterpret_cast<hlv_http_complex_value_t *>(vp[i]->data);

        if (text->len == cvp->value.len
            && hlv_strncmp(text->data, cvp->value.data, text->len) == 0)
        {
            return vp[i];
        }
    }

    var = hlv_palloc_type<hlv_http_variable_value_t>(ctx->keys.pool);
    if (var == NULL) {
        return NULL;
    }

    // The text comes from the parser's temporary pool, while the record may point at it for as
    // long as the configuration lives. The caller passes a copy of the string header, so its
    // argument is not altered.
    text->data = hlv_pstrdup(ctx->keys.pool, text);
    if (text->data == NULL) {
        return NULL;
    }

    hlv_memzero(&cv, sizeof(hlv_http_complex_value_t));

    ccv.cf = ctx->cf;
    ccv.value = text;
    ccv.complex_value = &cv;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return NULL;
    }

    // Lengths are present when the text contains variables; plain text needs no evaluation and is
    // stored directly.
    if (cv.lengths != NULL) {
        cvp = hlv_palloc_type<hlv_http_complex_value_t>(ctx->keys.pool);
        if (cvp == NULL) {
            return NULL;
        }

        *cvp = cv;

        var->len = 0;
        var->data = reinterpret_cast<u_char *>(cvp);
        var->valid = 0;

    } else {
        var->len = text->len;
        var->data = text->data;
        var->valid = 1;
    }

    var->no_cacheable = 0;
    var->not_found = 0;

    // Buckets get their array on first use, from the temporary pool: the index is dropped after
    // parsing, while the records it points to stay.
    if (bucket->elts == NULL
        && hlv_array_init(bucket, ctx->keys.temp_pool, 4,
                          sizeof(hlv_http_variable_value_t *))
           != HLV_OK)
    {
        return NULL;
    }

    vp = hlv_array_push_type<hlv_http_variable_value_t *>(bucket);
    if (vp == NULL) {
        return NULL;
    }

    *vp = var;

    return var;
}


// Strips the markers from the key and compiles the rest. "~*^foo" loses "~", then "*", and becomes
// the caseless pattern "^foo", while "~^foo" stays case-sensitive.
static char *
hlv_http_map_regex(hlv_http_map_conf_ctx_t *ctx, hlv_str_t *key,
    hlv_http_variable_value_t *var)
{
    u_char                 errstr[HLV_MAX_CONF_ERRSTR];
    hlv_regex_compile_t    rc;
    hlv_http_map_regex_t  *regex;

    regex = hlv_array_push_type<hlv_http_map_regex_t>(&ctx->regexes);
    if (regex == NULL) {
        return HLV_CONF_ERROR;
    }

    key->len--;
    key->data++;

    hlv_memzero(&rc, sizeof(hlv_regex_compile_t));

    if (key->data[0] == '*') {
        key->len--;
        key->data++;
        rc.options = HLV_REGEX_CASELESS;
    }

    rc.pattern = *key;
    rc.err.len = HLV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    // Compiled with the saved outer configuration, so the regex does not end up in the block's
    // temporary pool.
    regex->regex = hlv_http_regex_compile(ctx->cf, &rc);
    if (regex->regex == NULL) {
        return HLV_CONF_ERROR;
    }

    regex->value = var;

    return HLV_CONF_OK;
}


// Called for each line of the block, with the key as the first argument. The special words are
// tested before the backslash is removed, so "\default" or "\~x" gives the literal key "default"
// or "~x".
static char *
hlv_http_map(hlv_conf_t *cf, hlv_command_t *dummy, void *conf)
{
    auto  *ctx = static_cast<hlv_http_map_conf_ctx_t *>(cf->ctx);

    hlv_int_t                   rv;
    hlv_str_t                  *value, v;
    hlv_http_variable_value_t  *var;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // The argument count matters: "hostnames 1;" is an ordinary key with the value "1".
    if (cf->args->nelts == 1
        && hlv_strcmp(value[0].data, "hostnames") == 0)
    {
        ctx->hostnames = 1;
        return HLV_CONF_OK;
    }

    if (cf->args->nelts == 1
        && hlv_strcmp(value[0].data, "volatile") == 0)
    {
        ctx->no_cacheable = 1;
        return HLV_CONF_OK;
    }

    if (cf->args->nelts != 2) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid number of the map parameters");
        return HLV_CONF_ERROR;
    }

    // Tested before the value is recorded, as the second argument here is a file name.
    if (hlv_strcmp(value[0].data, "include") == 0) {
        return hlv_conf_include(cf, dummy, conf);
    }

    v = value[1];

    var = hlv_http_map_value(ctx, &v);
    if (var == NULL) {
        return HLV_CONF_ERROR;
    }

    if (hlv_strcmp(value[0].data, "default") == 0) {

        // A repeated default is refused even if both lines have the same value.
        if (ctx->default_value) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "duplicate default map parameter");
            return HLV_CONF_ERROR;
        }

        ctx->default_value = var;

        return HLV_CONF_OK;
    }

    if (value[0].len && value[0].data[0] == '~') {
        return hlv_http_map_regex(ctx, &value[0], var);
    }

    if (value[0].len && value[0].data[0] == '\\') {
        value[0].len--;
        value[0].data++;
    }

    // The flag is read as each key is added, so keys placed above the "hostnames" line are not
    // treated as wildcards.
    rv = hlv_hash_add_key(&ctx->keys, &value[0], var,
                          ctx->hostnames ? HLV_HASH_WILDCARD_KEY : 0);

    if (rv == HLV_OK) {
        return HLV_CONF_OK;
    }

    // Any other failure falls through to the error return without a message from here.
    if (rv == HLV_DECLINED) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid hostname or wildcard \"%V\"", &value[0]);
    }

    if (rv == HLV_BUSY) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "conflicting parameter \"%V\"", &value[0]);
    }

    return HLV_CONF_ERROR;
}
