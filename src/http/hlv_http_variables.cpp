/*
 * Defines the variables that configuration names with a dollar sign and evaluates them for each
 * request. During configuration the built-in table is registered first, further names are then
 * added or given an index in either order, and a last pass ties every index to a getter and builds
 * the hash for lookups by name. At run time a value is reached by index through the request's own
 * array, or by name through the hash and then the prefixes, and a getter fills it in. Getters
 * report an absent value with not_found and HLV_OK, and keep HLV_ERROR for failures. Text that
 * they build goes into the request pool, while other values point at memory that already exists.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include <openssl/rand.h>


// Neither this value nor the next belongs to a request. Both are writable globals, so a change
// made through a pointer to one is seen by everyone who uses it.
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


// Names match without regard to case, so $Host and $host are one variable. The lengths are
// compared first because the strings carry their own length and need not end in a NUL.
static bool
hlv_http_variable_name_eq(hlv_str_t *a, hlv_str_t *b)
{
    return a->len == b->len && hlv_strncasecmp(a->data, b->data, a->len) == 0;
}


// Prefix variables live in a plain array, apart from the hashed names, because a lookup has to
// compare the start of a name and not the whole of it. Registering the same prefix twice is
// allowed only if the first registration was changeable, and then yields the existing entry.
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

        // A single registration without the weak flag makes the variable strong for good. A later
        // weak registration does not turn it back.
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
    v->name.data = hlv_pnalloc_type<u_char>(cf->pool, name->len);
    if (v->name.data == NULL) {
        return NULL;
    }

    // The stored name is a lower-case copy in the configuration pool, so it does not depend on the
    // caller's string, and the lookups can compare it byte by byte.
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

    // The comparison starts at the first byte, so "sent_http_x" matches the prefix "sent_http_"
    // but not "http_". It respects case, which works because both the stored prefixes and the
    // indexed names passed in were lowered when they were added.
    pv = hlv_array_elts<hlv_http_variable_t>(&cmcf->prefix_variables);
    found = NULL;

    for (n = 0; n < cmcf->prefix_variables.nelts; n++) {
        // A prefix as long as the name itself is an exact match, so no later entry can be better
        // and the scan stops.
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


// Strips the dollar sign from a configuration argument. The result is not a copy: for "$foo" of
// length 4 the name points at the second byte of the argument with length 3, so it lives only as
// long as the argument. A lone "$" passes with an empty name, which the functions that add or
// index a variable then refuse.
hlv_int_t
hlv_http_variable_arg(hlv_conf_t *cf, hlv_str_t *arg, hlv_str_t *name)
{
    if (arg->len == 0 || arg->data[0] != '$') {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", arg);
        return HLV_ERROR;
    }

    name->len = arg->len - 1;
    name->data = arg->data + 1;

    return HLV_OK;
}


hlv_http_variable_t *
hlv_http_add_variable_arg(hlv_conf_t *cf, hlv_str_t *arg, hlv_uint_t flags)
{
    hlv_str_t  name;

    if (hlv_http_variable_arg(cf, arg, &name) != HLV_OK) {
        return NULL;
    }

    return hlv_http_add_variable(cf, &name, flags);
}


// Defines a variable, or returns the one already defined under that name if it is changeable. The
// caller sets the handlers on the returned entry, since a new one has none. It needs the key
// arrays, so it works only after the core variables were added and before the final pass drops
// those arrays.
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

    // Prefixes leave here before the key list is touched, so a prefix and a full name never clash
    // as duplicates.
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

        // With the built-in table, adding "args" again returns its entry because that row is
        // changeable, while adding "host" again fails because that row has no such flag.
        if (!(v->flags & HLV_HTTP_VAR_CHANGEABLE)) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "the duplicate \"%V\" variable", name);
            return NULL;
        }

        // Once any definition comes without the weak flag, the entry stays strong. This decides in
        // the final pass whether a matching prefix may take the variable over.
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
    v->name.data = hlv_pnalloc_type<u_char>(cf->pool, name->len);
    if (v->name.data == NULL) {
        return NULL;
    }

    hlv_strlow(v->name.data, name->data, name->len);

    v->set_handler = NULL;
    v->get_handler = NULL;
    v->data = 0;
    v->flags = flags;
    v->index = 0;

    // The key is the entry's own lowered name and the value is the entry itself, so the entry has
    // to live as long as the hash. That is why it comes from the configuration pool and not from a
    // temporary one.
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


// Registers a table of variables that ends at the first row with an empty name. The first failure
// stops the loop, and the rows before it stay registered.
hlv_int_t
hlv_http_add_variables(hlv_conf_t *cf, const hlv_http_variable_t *vars)
{
    hlv_str_t                   name;
    hlv_http_variable_t        *v;
    const hlv_http_variable_t  *cv;

    for (cv = vars; cv->name.len; cv++) {
        // The name is copied to a local because the rows are const while the function that adds a
        // variable takes a pointer to a plain string.
        name = cv->name;

        v = hlv_http_add_variable(cf, &name, cv->flags);
        if (v == NULL) {
            return HLV_ERROR;
        }

        // The handlers are written even when the entry already existed, so for a changeable
        // variable the last table to name it decides how it is read.
        v->set_handler = cv->set_handler;
        v->get_handler = cv->get_handler;
        v->data = cv->data;
    }

    return HLV_OK;
}


// Gives a name its slot in each request's array of values. The name need not be defined yet: the
// slot starts without a getter and the final pass looks for one, so a directive may use a variable
// that a later line defines. Asking again for the same name returns the same index.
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

    // The array is created on first use, and a null element pointer is the sign that this has not
    // happened yet.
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
    v->name.data = hlv_pnalloc_type<u_char>(cf->pool, name->len);
    if (v->name.data == NULL) {
        return HLV_ERROR;
    }

    hlv_strlow(v->name.data, name->data, name->len);

    v->set_handler = NULL;
    v->get_handler = NULL;
    v->data = 0;
    v->flags = 0;
    // The push has already counted the new element, so the first name gets 1 - 1 = 0. The index
    // equals the position in the array, which the run-time functions rely on.
    v->index = cmcf->variables.nelts - 1;
    // The place of the first use is kept because an unknown name is only detected in the final
    // pass, when the parser is no longer at that line.
    v->named_at = hlv_conf_line_here(cf);

    return v->index;
}


// Prepares the key arrays and the prefix array and then registers the built-in table. This has to
// run before anything else adds a variable, since adding reads both containers.
hlv_int_t
hlv_http_variables_add_core_vars(hlv_conf_t *cf)
{
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_variables_cmcf(cf);

    // The holder comes from the temporary pool because it is needed only until the hash is built.
    // The names and entries that outlive it are allocated from the configuration pool.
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

    return hlv_http_add_variables(cf, hlv_http_core_variables);
}


// The closing step of configuration: it finds a getter for every indexed name and then turns the
// collected keys into the run-time hash. A name that was used but never defined makes it fail.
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

            // An exact comparison is enough here, because both the indexed names and the keys were
            // lowered when they were stored.
            if (v[i].name.len == key[n].key.len
                && hlv_strncmp(v[i].name.data, key[n].key.data, v[i].name.len)
                   == 0)
            {
                v[i].get_handler = av->get_handler;
                v[i].data = av->data;

                // The mark and the index tie the hashed definition to the slot. A later lookup by
                // name then goes through the same cached value as a lookup by index.
                av->flags |= HLV_HTTP_VAR_INDEXED;
                v[i].flags = av->flags;

                av->index = i;

                // A strong definition with a getter settles the name. A weak one, or one without a
                // getter, falls through so that a matching prefix can replace it. If no prefix
                // matches, a weak definition keeps the getter copied above.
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
            // A prefix getter receives the whole variable name instead of the row's own data: for
            // $http_x_token it is handed "http_x_token" and cuts off the prefix itself. The
            // pointer leads into the element of the array, so the array must not be moved once
            // this has been stored.
            v[i].data = (uintptr_t) &v[i].name;
            v[i].flags = av->flags;

            goto next;
        }

        // Nothing provided a getter. Configuration has to fail here, because the run-time code
        // calls the getter of a slot without testing it for null.
        if (v[i].get_handler == NULL) {
            if (v[i].named_at.file) {
                hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                              "unknown \"%V\" variable in %s:%ui",
                              &v[i].name, v[i].named_at.file,
                              v[i].named_at.line);
            } else {
                hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                              "unknown \"%V\" variable", &v[i].name);
            }

            return HLV_ERROR;
        }

    next:
        continue;
    }


    // Clearing the key has to wait until the names above were compared, since that loop reads the
    // key data of every entry.
    for (n = 0; n < cmcf->variables_keys->keys.nelts; n++) {
        av = static_cast<hlv_http_variable_t *>(key[n].value);

        if (av->flags & HLV_HTTP_VAR_NOHASH) {
            key[n].key.data = NULL;
        }
    }


    hash.hash = &cmcf->variables_hash;
    // Lookups by name must bring a key computed with this same function, or they look in the wrong
    // bucket.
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

    // No variable can be added from here on: the hash is fixed, and the function that adds one
    // would follow this null pointer.
    cmcf->variables_keys = NULL;

    return HLV_OK;
}


// The getter of a named capture. A successful match writes the value straight into the request's
// slot, so this runs only when no pattern has filled it, and the variable then reads as absent.
hlv_int_t
hlv_http_variable_not_found(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) r;
    (void) data;

    v->not_found = 1;

    return HLV_OK;
}


// Compiles a pattern and makes a variable out of each of its named groups. The groups are
// registered while configuration is read, so that the final pass finds a getter for them.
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
    // The largest capture count of all patterns is kept, because a request uses one vector of
    // offsets for whichever pattern it runs.
    cmcf->ncaptures = hlv_max(cmcf->ncaptures, re->ncaptures);

    n = (hlv_uint_t) rc->named_captures;

    // Without named groups there is nothing to register, and the zeroed structure already holds a
    // variable count of 0.
    if (n == 0) {
        return re;
    }

    rv = hlv_palloc_type<hlv_http_regex_variable_t>(rc->pool, n);
    if (rv == NULL) {
        return NULL;
    }

    re->variables = rv;
    re->nvariables = n;

    // PCRE describes named groups in a table of rows of equal size. Each row has the group number
    // in two bytes, high byte first, followed by the name ending in a NUL.
    size = rc->name_size;
    p = rc->names;

    for (i = 0; i < n; i++) {
        // Offsets come in pairs, a start and an end for each group, so the number is doubled. Row
        // bytes 0 and 3 mean group 3, whose start is at offset 6 and whose end is at 7.
        rv[i].capture = 2 * ((p[0] << 8) + p[1]);

        name.data = &p[2];
        name.len = hlv_strlen(name.data);

        // The changeable flag lets several patterns use the same group name and share one
        // variable. A group named like a built-in variable that is not changeable fails as a
        // duplicate.
        v = hlv_http_add_variable(cf, &name, HLV_HTTP_VAR_CHANGEABLE);
        if (v == NULL) {
            return NULL;
        }

        // The index is taken now so that a match can store the value without looking up a name.
        rv[i].index = hlv_http_get_variable_index(cf, &name);
        if (rv[i].index == HLV_ERROR) {
            return NULL;
        }

        v->get_handler = hlv_http_variable_not_found;

        p += size;
    }

    return re;
}


// Returns the value in the slot and evaluates it only if it is still unknown. The result is null
// on failure, whereas an absent variable comes back as a value with not_found set, so callers have
// to check for both.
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

    // Either flag means that the slot was already decided, so an absent variable is remembered
    // just like a present one. Whether the value may be cached is not looked at here; the flushed
    // variant does that.
    if (r->variables[index].not_found || r->variables[index].valid) {
        return &r->variables[index];
    }

    v = hlv_array_elts<hlv_http_variable_t>(&cmcf->variables);

    // Getters may evaluate other variables through this same function, so each nested evaluation
    // takes one from the budget. With a budget of 100, a chain 100 deep still works and the next
    // step is refused.
    if (hlv_http_variable_depth == 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "cycle while evaluating variable \"%V\"",
                      &v[index].name);
        return NULL;
    }

    // The counter is one static shared by all requests. Each way out below has to give the unit
    // back, or the budget would shrink for every later request.
    hlv_http_variable_depth--;

    if (v[index].get_handler(r, &r->variables[index], v[index].data)
        == HLV_OK)
    {
        hlv_http_variable_depth++;

        // This has to follow the getter, because the common setter clears no_cacheable. The flag
        // is only ever raised here, so a getter can also mark a single value by itself, as the
        // content length getter does.
        if (v[index].flags & HLV_HTTP_VAR_NOCACHEABLE) {
            r->variables[index].no_cacheable = 1;
        }

        return &r->variables[index];
    }

    hlv_http_variable_depth++;

    // A getter may have set valid before it failed, so both flags are written. Later reads of the
    // slot find it marked as not found and do not run the getter again, unless it is flushed.
    r->variables[index].valid = 0;
    r->variables[index].not_found = 1;

    return NULL;
}


// Like the read by index, but a value that must not be cached is computed again. It is meant for
// variables that can change while the request is processed, such as $uri or $args.
hlv_http_variable_value_t *
hlv_http_get_flushed_variable(hlv_http_request_t *r, hlv_uint_t index)
{
    hlv_http_variable_value_t  *v;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
               r, hlv_http_core_module);

    // An index out of range is passed on so that the range check there logs it. The slot below may
    // be touched only after this test.
    if (cmcf->variables.nelts <= index) {
        return hlv_http_get_indexed_variable(r, index);
    }

    v = &r->variables[index];

    if (v->valid || v->not_found) {
        if (!v->no_cacheable) {
            return v;
        }

        // With both flags cleared the slot counts as unknown and the getter runs again. The mark
        // against caching is left alone and may be renewed or cleared by that evaluation.
        v->valid = 0;
        v->not_found = 0;
    }

    return hlv_http_get_indexed_variable(r, index);
}


// Runs a pattern on a string and publishes its groups. The result is HLV_OK on a match,
// HLV_DECLINED without one and HLV_ERROR when the engine or an allocation fails. Variables change
// only on a match, so a failed attempt leaves values from an earlier match in place.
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

        // The vector is reused from one match to the next. When a new one is requested, the old
        // one is left untouched, so whoever still holds it keeps its offsets.
        if (r->captures == NULL || r->realloc_captures) {
            r->realloc_captures = 0;

            r->captures = hlv_palloc_type<int>(r->pool, len);
            if (r->captures == NULL) {
                return HLV_ERROR;
            }
        }

    } else {
        // A pattern without groups needs no offsets, so nothing is allocated and a length of 0 is
        // passed.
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

        // For "/user/42" and a pattern whose named group 1 catches the digits, c is 2, the offsets
        // are 6 and 8, and the value is the 2 bytes "42".
        vv->len = r->captures[c + 1] - r->captures[c];
        vv->valid = 1;
        vv->no_cacheable = 0;
        vv->not_found = 0;
        // The value points into the matched string and is not copied, so that string has to
        // outlive every use of the variable.
        vv->data = &s->data[r->captures[c]];
    }

    // PCRE returns one more than the highest group that matched. One matching group gives 2, hence
    // 4 offsets in use. The offsets mean nothing without the string, so its data pointer is kept
    // beside them.
    r->ncaptures = rc * 2;
    r->captures_data = s->data;

    return HLV_OK;
}


/* lookups by name at run time (SSI, modules that take a name per request) */

hlv_http_variable_value_t *
hlv_http_get_variable(hlv_http_request_t *r, hlv_str_t *name, hlv_uint_t key)
{
    size_t                      len;
    hlv_uint_t                  i, n;
    hlv_http_variable_t        *v;
    hlv_http_variable_value_t  *vv;
    hlv_http_core_main_conf_t  *cmcf;

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
               r, hlv_http_core_module);

    // The key is the hash of the name and is computed by the caller. Stored names are in lower
    // case, so the name has to be lowered as well.
    v = static_cast<hlv_http_variable_t *>(
            hlv_hash_find(&cmcf->variables_hash, key, name->data, name->len));

    if (v) {
        // An indexed variable is read through its slot, so both ways of access agree and the
        // getter runs no more often than needed.
        if (v->flags & HLV_HTTP_VAR_INDEXED) {
            return hlv_http_get_flushed_variable(r, v->index);
        }

        if (hlv_http_variable_depth == 0) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "cycle while evaluating variable \"%V\"", name);
            return NULL;
        }

        hlv_http_variable_depth--;

        // A variable without a slot gets a new value on every call. Nothing is cached, and its
        // getter runs each time.
        vv = hlv_pcalloc_type<hlv_http_variable_value_t>(r->pool);

        // The getter is skipped when the allocation failed. Both outcomes then return the unit
        // taken from the budget.
        if (vv && v->get_handler(r, vv, v->data) == HLV_OK) {
            hlv_http_variable_depth++;
            return vv;
        }

        hlv_http_variable_depth++;
        return NULL;
    }

    vv = hlv_pcalloc_type<hlv_http_variable_value_t>(r->pool);
    if (vv == NULL) {
        return NULL;
    }

    len = 0;

    v = hlv_array_elts<hlv_http_variable_t>(&cmcf->prefix_variables);
    // An index equal to the number of prefixes stands for no match.
    n = cmcf->prefix_variables.nelts;

    for (i = 0; i < cmcf->prefix_variables.nelts; i++) {
        // The second condition stops further replacement once the chosen prefix is as long as the
        // name, the same rule that is applied to indexed names during configuration.
        if (name->len >= v[i].name.len && name->len > len
            && hlv_strncmp(name->data, v[i].name.data, v[i].name.len) == 0)
        {
            len = v[i].name.len;
            n = i;
        }
    }

    if (n != cmcf->prefix_variables.nelts) {
        // The getter is handed the caller's own name, so the string has to stay valid during the
        // call.
        if (v[n].get_handler(r, vv, (uintptr_t) name) == HLV_OK) {
            return vv;
        }

        return NULL;
    }

    // A name that nothing matches is no error at run time. The caller gets an absent value, while
    // the same name in the configuration would have stopped the start.
    vv->not_found = 1;

    return vv;
}


/* the value of a map for the text, or null when nothing matches */

void *
hlv_http_map_find(hlv_http_request_t *r, hlv_http_map_t *map, hlv_str_t *match)
{
    void        *value;
    u_char      *low;
    size_t       len;
    hlv_uint_t   key;

    len = match->len;

    // An empty string needs no buffer. It still goes through the hash below, so a map can have a
    // value for it.
    if (len) {
        low = hlv_pnalloc_type<u_char>(r->pool, len);
        if (low == NULL) {
            return NULL;
        }

    } else {
        low = NULL;
    }

    // One pass both writes the lower-case copy and computes the key, so the hash part of a map
    // ignores case.
    key = hlv_hash_strlow(low, match->data, len);

    value = hlv_hash_find_combined(&map->hash, key, low, len);
    if (value) {
        return value;
    }

    // The patterns come after the hash, so an exact or wildcard entry wins over them. They are not
    // tried on an empty string.
    if (len && map->nregex) {
        hlv_int_t   n;
        hlv_uint_t  i;

        for (i = 0; i < map->nregex; i++) {

            // The pattern sees the original text and not the lowered copy. A match also sets the
            // request's captures and named groups, and those point into that text. The first
            // pattern that matches wins.
            n = hlv_http_regex_exec(r, map->regex[i].regex, match);

            if (n == HLV_OK) {
                return map->regex[i].value;
            }

            if (n == HLV_DECLINED) {
                continue;
            }

            /* HLV_ERROR */

            return NULL;
        }
    }

    return NULL;
}


/* the core variables' getters */

static inline void
hlv_http_variable_set(hlv_http_variable_value_t *v, u_char *data, size_t len)
{
    // Stores the pointer without copying, so the data has to live as long as the value may be
    // read. It also clears no_cacheable, and a getter that wants the mark has to set it
    // afterwards.
    v->len = len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = data;
}


/* a pool buffer of n bytes, or null */
static inline u_char *
hlv_http_variable_buf(hlv_http_request_t *r, size_t n)
{
    return hlv_pnalloc_type<u_char>(r->pool, n);
}


/* a string of the request at the offset; not found when it has no data */
static hlv_int_t
hlv_http_variable_request(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    hlv_str_t  *s;

    s = (hlv_str_t *) ((char *) r + data);

    // The pointer decides and not the length, so a string that was set but is empty counts as a
    // present, empty value.
    if (s->data) {
        hlv_http_variable_set(v, s->data, s->len);

    } else {
        v->not_found = 1;
    }

    return HLV_OK;
}


/* a chain of header lines joined by sep and a blank */
static hlv_int_t
hlv_http_variable_headers_internal(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, hlv_table_elt_t *h, u_char sep)
{
    size_t            len;
    u_char           *p;
    hlv_table_elt_t  *th;

    len = 0;

    for (th = h; th; th = th->next) {

        // Lines with a hash of 0 are ignored. The copying loop has to skip exactly the same ones,
        // or the text would not fit the length computed here.
        if (th->hash == 0) {
            continue;
        }

        // Each line is counted with its separator and blank, and one pair is taken off below: "a"
        // and "bc" give 3 + 4 - 2 = 5 bytes for "a, bc". An empty value still adds 2, so a total
        // of 0 means that no line was counted.
        len += th->value.len + 2;
    }

    if (len == 0) {
        v->not_found = 1;
        return HLV_OK;
    }

    len -= 2;

    // The flags are set before the buffer is allocated. If that fails, the read by index clears
    // valid again.
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // A single line is used in place and costs no copy.
    if (h->next == NULL) {
        v->len = h->value.len;
        v->data = h->value.data;

        return HLV_OK;
    }

    p = hlv_http_variable_buf(r, len);
    if (p == NULL) {
        return HLV_ERROR;
    }

    v->len = len;
    v->data = p;

    for (th = h; th; th = th->next) {

        if (th->hash == 0) {
            continue;
        }

        p = hlv_cpymem(p, th->value.data, th->value.len);

        // The end is recognised by position and not by the last link, because lines that are
        // skipped may follow. No separator is written after the last value.
        if (p == v->data + v->len) {
            break;
        }

        *p++ = sep; *p++ = ' ';
    }

    return HLV_OK;
}


// The data is the offset of a field in the request that points to the first line of a header. A
// null pointer there means that the header is missing, and the variable is then absent.
static hlv_int_t
hlv_http_variable_header(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    return hlv_http_variable_headers_internal(r, v,
               *(hlv_table_elt_t **) ((char *) r + data), ',');
}


// Cookies are joined with a semicolon and not a comma, because that is what separates pairs within
// a Cookie header.
static hlv_int_t
hlv_http_variable_cookies(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    return hlv_http_variable_headers_internal(r, v,
               *(hlv_table_elt_t **) ((char *) r + data), ';');
}


// Finds header lines by a variable name and joins their values. The name has to be in lower case,
// since only the header's side is converted. For "http_x_token" and a prefix of 5, the header
// "X-Token" matches: both parts have 7 characters, and it reads as "x_token".
hlv_int_t
hlv_http_variable_unknown_header(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, hlv_str_t *var, hlv_list_part_t *part,
    size_t prefix)
{
    u_char            ch;
    hlv_uint_t        i, n;
    hlv_table_elt_t  *header, *h, **ph;

    // The matching lines are chained in list order through their own next fields. Starting with
    // the address of the head lets the first match be stored like the others, and gives a null
    // head when nothing matches.
    ph = &h;

    header = static_cast<hlv_table_elt_t *>(part->elts);

    for (i = 0; /* void */ ; i++) {

        // The list is stored in parts, so the index restarts at 0 with each part and the array
        // pointer moves along with it.
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = static_cast<hlv_table_elt_t *>(part->elts);
            i = 0;
        }

        // Entries with a hash of 0 do not count as headers and are left out of the chain.
        if (header[i].hash == 0) {
            continue;
        }

        if (header[i].key.len != var->len - prefix) {
            continue;
        }

        for (n = 0; n < var->len - prefix; n++) {
            ch = header[i].key.data[n];

            // Setting the bit 0x20 turns an upper-case ASCII letter into its lower-case one, as in
            // 0x58 "X" to 0x78 "x". A dash becomes an underscore because variable names are
            // written that way.
            if (ch >= 'A' && ch <= 'Z') {
                ch |= 0x20;

            } else if (ch == '-') {
                ch = '_';
            }

            if (var->data[n + prefix] != ch) {
                break;
            }
        }

        // The loop ended early, so some character differed. Equal lengths were ensured above,
        // which makes a full run an exact match.
        if (n != var->len - prefix) {
            continue;
        }

        *ph = &header[i];
        ph = &header[i].next;
    }

    *ph = NULL;

    return hlv_http_variable_headers_internal(r, v, h, ',');
}


// The data is the whole variable name, as stored by the final pass or passed by the lookup by
// name. The prefix length given here has to agree with the name of the table row, which holds for
// the next two getters too.
static hlv_int_t
hlv_http_variable_unknown_header_in(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    return hlv_http_variable_unknown_header(r, v, (hlv_str_t *) data,
                                            &r->headers_in.headers.part,
                                            sizeof("http_") - 1);
}


static hlv_int_t
hlv_http_variable_unknown_header_out(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    return hlv_http_variable_unknown_header(r, v, (hlv_str_t *) data,
                                            &r->headers_out.headers.part,
                                            sizeof("sent_http_") - 1);
}


static hlv_int_t
hlv_http_variable_unknown_trailer_out(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    return hlv_http_variable_unknown_header(r, v, (hlv_str_t *) data,
                                            &r->headers_out.trailers.part,
                                            sizeof("sent_trailer_") - 1);
}


static hlv_int_t
hlv_http_variable_cookie(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    hlv_str_t  *name = (hlv_str_t *) data;
    hlv_str_t   cookie, s;

    // For $cookie_id the name that is searched for is "id", pointing into the variable name
    // itself.
    s.len = name->len - (sizeof("cookie_") - 1);
    s.data = name->data + sizeof("cookie_") - 1;

    if (hlv_http_parse_multi_header_lines(r, r->headers_in.cookie, &s, &cookie)
        == NULL)
    {
        v->not_found = 1;
        return HLV_OK;
    }

    // The value points to the text found in the header and is not a copy.
    hlv_http_variable_set(v, cookie.data, cookie.len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_argument(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_str_t  *name = (hlv_str_t *) data;
    u_char     *arg;
    size_t      len;
    hlv_str_t   value;

    len = name->len - (sizeof("arg_") - 1);
    arg = name->data + sizeof("arg_") - 1;

    // For $arg_page the length is 8 - 4 = 4 and the argument is "page". A bare $arg_ leaves
    // nothing to search for and is absent.
    if (len == 0 || hlv_http_arg(r, arg, len, &value) != HLV_OK) {
        v->not_found = 1;
        return HLV_OK;
    }

    hlv_http_variable_set(v, value.data, value.len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_content_length(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p;

    (void) data;

    // The header text as received is preferred, and the number is formatted only when there is no
    // such line.
    if (r->headers_in.content_length) {
        hlv_http_variable_set(v, r->headers_in.content_length->value.data,
                              r->headers_in.content_length->value.len);
        return HLV_OK;
    }

    // While the body is still being read its length may become known later, so the absence must
    // not be cached. With the mark set, a flushed read asks again, and once there is a length the
    // setter clears the mark and the value stays.
    if (r->reading_body) {
        v->not_found = 1;
        v->no_cacheable = 1;
        return HLV_OK;
    }

    // A negative length means that it is not known.
    if (r->headers_in.content_length_n >= 0) {
        p = hlv_http_variable_buf(r, HLV_OFF_T_LEN);
        if (p == NULL) {
            return HLV_ERROR;
        }

        hlv_http_variable_set(v, p,
            hlv_sprintf(p, "%O", r->headers_in.content_length_n) - p);
        return HLV_OK;
    }

    // A chunked body has no announced length, and this answer is kept open for the same reason as
    // above.
    if (r->headers_in.chunked) {
        v->not_found = 1;
        v->no_cacheable = 1;
        return HLV_OK;
    }

    v->not_found = 1;

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_host(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    hlv_http_core_srv_conf_t  *cscf;

    (void) data;

    // A host sent with the request comes first, and the configured server name takes its place
    // when that is empty.
    if (r->headers_in.server.len) {
        hlv_http_variable_set(v, r->headers_in.server.data,
                              r->headers_in.server.len);

    } else {
        cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                   r, hlv_http_core_module);
        hlv_http_variable_set(v, cscf->server_name.data,
                              cscf->server_name.len);
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_binary_remote_addr(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_connection_t  *c = r->connection;

    (void) data;

    // The value is raw bytes and not text: 16 for IPv6 and 4 for IPv4. A Unix socket has no such
    // address, so its text form is used. The bytes stay in the connection's address and are not
    // copied.
    switch (c->sockaddr->sa_family) {

    case AF_INET6:
        hlv_http_variable_set(v,
            ((struct sockaddr_in6 *) c->sockaddr)->sin6_addr.s6_addr, 16);
        break;

    case AF_UNIX:
        hlv_http_variable_set(v, c->addr_text.data, c->addr_text.len);
        break;

    default:
        hlv_http_variable_set(v,
            (u_char *) &((struct sockaddr_in *) c->sockaddr)->sin_addr, 4);
        break;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_remote_addr(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    hlv_http_variable_set(v, r->connection->addr_text.data,
                          r->connection->addr_text.len);

    return HLV_OK;
}


/* a port as text, empty when 0 */
static hlv_int_t
hlv_http_variable_port(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    hlv_uint_t port)
{
    u_char  *p;

    // Five bytes hold the longest port, 65535. The NUL is not counted because values carry their
    // length.
    p = hlv_http_variable_buf(r, sizeof("65535") - 1);
    if (p == NULL) {
        return HLV_ERROR;
    }

    // The range check also protects the buffer, since a number of more than five digits would not
    // fit.
    if (port > 0 && port < 65536) {
        hlv_http_variable_set(v, p, hlv_sprintf(p, "%ui", port) - p);

    } else {
        hlv_http_variable_set(v, p, 0);
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_remote_port(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    return hlv_http_variable_port(r, v,
                                  hlv_inet_get_port(r->connection->sockaddr));
}


/* the addresses a PROXY header announced; not found without one */
static hlv_int_t
hlv_http_variable_proxy_protocol(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char                *p;
    size_t                 len;
    in_port_t              port;
    hlv_proxy_protocol_t  *pp;

    /* data: 0 source address, 1 source port, 2 and 3 the destination's */

    pp = r->connection->proxy_protocol;

    // This test comes first because everything below reads the announced addresses.
    if (pp == NULL) {
        v->not_found = 1;
        return HLV_OK;
    }

    if (data == 0 || data == 2) {
        hlv_str_t  *addr = data == 0 ? &pp->src_addr : &pp->dst_addr;

        hlv_http_variable_set(v, addr->data, addr->len);
        return HLV_OK;
    }

    p = hlv_http_variable_buf(r, sizeof("65535") - 1);
    if (p == NULL) {
        return HLV_ERROR;
    }

    // The address cases have returned above, so only 1 and 3 arrive here, and anything but 1 takes
    // the destination port.
    port = data == 1 ? pp->src_port : pp->dst_port;

    /* a port of 0 is shown as nothing */
    len = port ? hlv_sprintf(p, "%ui", (hlv_uint_t) port) - p : 0;

    hlv_http_variable_set(v, p, len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_server_addr(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_str_t  s;
    u_char     addr[HLV_SOCKADDR_STRLEN];

    (void) data;

    // On input the length is the room in the buffer, and the call replaces it with the length of
    // the text, which the copy below then uses.
    s.len = HLV_SOCKADDR_STRLEN;
    s.data = addr;

    if (hlv_connection_local_sockaddr(r->connection, &s, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    // The text was written to the stack, so it has to move to the request pool before the function
    // returns.
    s.data = (u_char *) hlv_pstrdup(r->pool, &s);
    if (s.data == NULL) {
        return HLV_ERROR;
    }

    hlv_http_variable_set(v, s.data, s.len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_server_port(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    // The local address may not have been determined yet, so the call has to come before
    // local_sockaddr is read. No text is wanted here, hence the null string.
    if (hlv_connection_local_sockaddr(r->connection, NULL, 0) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_http_variable_port(r, v,
               hlv_inet_get_port(r->connection->local_sockaddr));
}


static hlv_int_t
hlv_http_variable_scheme(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    (void) data;

    if (r->connection->ssl) {
        hlv_http_variable_set(v, (u_char *) "https", 5);

    } else {
        hlv_http_variable_set(v, (u_char *) "http", 4);
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_https(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    (void) data;

    // Without TLS the value is empty but present, so a use of the variable expands to nothing and
    // is not treated as absent.
    if (r->connection->ssl) {
        hlv_http_variable_set(v, (u_char *) "on", 2);

    } else {
        hlv_http_variable_set(v, (u_char *) "", 0);
    }

    return HLV_OK;
}


// Runs when the configuration assigns to $args. The arguments then share the memory of the
// assigned value.
static void
hlv_http_variable_set_args(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    r->args.len = v->len;
    r->args.data = v->data;
    // The URI kept as the client sent it no longer agrees with the new arguments, so it must not
    // be taken for the current one.
    r->valid_unparsed_uri = 0;
}


static hlv_int_t
hlv_http_variable_is_args(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    // Placed between $uri and $args, this gives "/a?b=1" for arguments "b=1" and plain "/a" when
    // there are none.
    if (r->args.len == 0) {
        hlv_http_variable_set(v, (u_char *) "", 0);

    } else {
        hlv_http_variable_set(v, (u_char *) "?", 1);
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_document_root(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_str_t                  path;
    hlv_http_core_loc_conf_t  *clcf;

    (void) data;

    clcf = hlv_http_core_loc_conf(r);

    // Without a compiled script the root is a fixed string and can be used as it is. Otherwise it
    // contains variables and has to be evaluated for this request.
    if (clcf->root_lengths == NULL) {
        hlv_http_variable_set(v, clcf->root.data, clcf->root.len);
        return HLV_OK;
    }

    if (hlv_http_script_run(r, &path, clcf->root_lengths->elts, 0,
                            clcf->root_values->elts)
        == NULL)
    {
        return HLV_ERROR;
    }

    // An evaluated root may be relative, so it is completed with the server's prefix directory.
    if (hlv_get_full_name(r->pool, (hlv_str_t *) &hlv_cycle->prefix, &path)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    hlv_http_variable_set(v, path.data, path.len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_realpath_root(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char                    *real;
    size_t                     len;
    hlv_str_t                  path;
    hlv_http_core_loc_conf_t  *clcf;
    u_char                     buffer[PATH_MAX];

    (void) data;

    clcf = hlv_http_core_loc_conf(r);

    if (clcf->root_lengths == NULL) {
        path = clcf->root;

    } else {
        // One extra byte is asked for at the end of the result, and it is taken off again below so
        // that it does not become part of the path.
        if (hlv_http_script_run(r, &path, clcf->root_lengths->elts, 1,
                                clcf->root_values->elts)
            == NULL)
        {
            return HLV_ERROR;
        }

        path.len--;

        if (hlv_get_full_name(r->pool, (hlv_str_t *) &hlv_cycle->prefix,
                              &path)
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    /* the root may not end in a NUL: give realpath() its own copy */
    real = hlv_http_variable_buf(r, path.len + 1);
    if (real == NULL) {
        return HLV_ERROR;
    }

    *hlv_cpymem(real, path.data, path.len) = '\0';

    // realpath() resolves symbolic links and needs the directory to exist. A missing one is logged
    // and makes the variable fail instead of reading as absent.
    if (realpath((char *) real, (char *) buffer) == NULL) {
        hlv_log_error(HLV_LOG_CRIT, r->connection->log, hlv_errno,
                      "realpath() \"%s\" failed", real);
        return HLV_ERROR;
    }

    // The result is on the stack and ends in a NUL. Only its text is copied to the request pool,
    // without that byte.
    len = hlv_strlen(buffer);

    real = hlv_http_variable_buf(r, len);
    if (real == NULL) {
        return HLV_ERROR;
    }

    hlv_memcpy(real, buffer, len);
    hlv_http_variable_set(v, real, len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_request_filename(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    size_t     root;
    hlv_str_t  path;

    (void) data;

    // The mapped path is counted with its final NUL, which is why the value is one byte shorter.
    if (hlv_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
        return HLV_ERROR;
    }

    /* without the NUL */
    hlv_http_variable_set(v, path.data, path.len - 1);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_server_name(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_http_core_srv_conf_t  *cscf;

    (void) data;

    cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
               r, hlv_http_core_module);

    hlv_http_variable_set(v, cscf->server_name.data, cscf->server_name.len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_request_method(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    // The method is taken from the main request, so a subrequest shows what the client sent.
    if (r->main->method_name.data) {
        hlv_http_variable_set(v, r->main->method_name.data,
                              r->main->method_name.len);

    } else {
        v->not_found = 1;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_remote_user(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_int_t  rc;

    (void) data;

    rc = hlv_http_auth_basic_user(r);

    // HLV_DECLINED means that there is no user name, which is a normal state and not an error.
    if (rc == HLV_DECLINED) {
        v->not_found = 1;
        return HLV_OK;
    }

    // The user name may be read from the request only after this test, because the call above has
    // to have succeeded in providing it.
    if (rc == HLV_ERROR) {
        return HLV_ERROR;
    }

    hlv_http_variable_set(v, r->headers_in.user.data, r->headers_in.user.len);

    return HLV_OK;
}


/* an off_t of the request at the offset */
static hlv_int_t
hlv_http_variable_request_off(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p;

    p = hlv_http_variable_buf(r, HLV_OFF_T_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    // The data is an offset into the request, and the field there has to be of type off_t. A row
    // for a field of another size would read the wrong bytes.
    hlv_http_variable_set(v, p,
        hlv_sprintf(p, "%O", *(off_t *) ((char *) r + data)) - p);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_bytes_sent(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p;

    (void) data;

    p = hlv_http_variable_buf(r, HLV_OFF_T_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    hlv_http_variable_set(v, p,
                          hlv_sprintf(p, "%O", r->connection->sent) - p);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_body_bytes_sent(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    off_t    sent;
    u_char  *p;

    (void) data;

    // What the connection has sent includes the response header, so that is taken off: 1500 bytes
    // with a header of 300 give 1200. Before the header is out the difference is negative and is
    // shown as 0.
    sent = r->connection->sent - r->header_size;

    if (sent < 0) {
        sent = 0;
    }

    p = hlv_http_variable_buf(r, HLV_OFF_T_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    hlv_http_variable_set(v, p, hlv_sprintf(p, "%O", sent) - p);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_pipe(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    (void) data;

    hlv_http_variable_set(v, (u_char *) (r->pipeline ? "p" : "."), 1);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_request_completion(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    if (r->request_complete) {
        hlv_http_variable_set(v, (u_char *) "OK", 2);

    } else {
        hlv_http_variable_set(v, (u_char *) "", 0);
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_request_body(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char       *p;
    size_t        len;
    hlv_buf_t    *buf;
    hlv_chain_t  *cl;

    (void) data;

    // A body that was not read, or that was written to a temporary file, is not available as text.
    // For the latter the name of the file can be had from $request_body_file.
    if (r->request_body == NULL
        || r->request_body->bufs == NULL
        || r->request_body->temp_file)
    {
        v->not_found = 1;
        return HLV_OK;
    }

    cl = r->request_body->bufs;
    buf = cl->buf;

    // A body in a single buffer is used in place.
    if (cl->next == NULL) {
        hlv_http_variable_set(v, buf->pos, buf->last - buf->pos);
        return HLV_OK;
    }

    len = 0;

    for ( /* void */ ; cl; cl = cl->next) {
        // A buffer that exists only in a file has no bytes to copy, so the whole value is absent
        // rather than incomplete.
        if (cl->buf->in_file && !hlv_buf_in_memory(cl->buf)) {
            v->not_found = 1;
            return HLV_OK;
        }

        // The sizes are added first so that one allocation holds the whole body.
        len += cl->buf->last - cl->buf->pos;
    }

    p = hlv_http_variable_buf(r, len);
    if (p == NULL) {
        return HLV_ERROR;
    }

    // The start is saved here because the copying loop moves p to the end of the text.
    v->data = p;

    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        /* the closing buffer of a body may be empty and hold no memory */
        if (cl->buf->last != cl->buf->pos) {
            p = hlv_cpymem(p, cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
    }

    hlv_http_variable_set(v, v->data, len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_request_body_file(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    // The variable exists only if the body went to a file. The name belongs to that file's record
    // and is not copied.
    if (r->request_body == NULL || r->request_body->temp_file == NULL) {
        v->not_found = 1;
        return HLV_OK;
    }

    hlv_http_variable_set(v, r->request_body->temp_file->file.name.data,
                          r->request_body->temp_file->file.name.len);

    return HLV_OK;
}


/* milliseconds as "%T.%03M", at least 0 */
static hlv_int_t
hlv_http_variable_msec_value(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, hlv_msec_int_t ms)
{
    u_char  *p;

    // A clock that was set back can make a difference negative. It is shown as 0, which also keeps
    // a minus sign out of the buffer.
    if (ms < 0) {
        ms = 0;
    }

    // The 4 extra bytes are for the point and three digits.
    p = hlv_http_variable_buf(r, HLV_TIME_T_LEN + 4);
    if (p == NULL) {
        return HLV_ERROR;
    }

    // The remainder is padded to three digits: 1234 gives "1.234" and 50 gives "0.050". Without
    // the padding 50 would read as half a second.
    hlv_http_variable_set(v, p,
        hlv_sprintf(p, "%T.%03M", (time_t) ms / 1000, ms % 1000) - p);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_request_time(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_time_t  *tp;

    (void) data;

    tp = hlv_timeofday();

    // Seconds and milliseconds are subtracted separately, and the second part may be negative:
    // from 10.900 to 12.100 it is 2000 - 800 = 1200, shown as "1.200".
    return hlv_http_variable_msec_value(r, v,
               (hlv_msec_int_t) ((tp->sec - r->start_sec) * 1000
                                 + (tp->msec - r->start_msec)));
}


static hlv_int_t
hlv_http_variable_request_id(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *id;
    u_char   random_bytes[16];

    (void) data;

    // 16 random bytes written in hexadecimal take 32 characters. The table row allows caching, so
    // repeated reads by index give the same id within a request. A row without caching would give
    // a new id at each read.
    id = hlv_http_variable_buf(r, 32);
    if (id == NULL) {
        return HLV_ERROR;
    }

    hlv_http_variable_set(v, id, 32);

    // RAND_bytes() returns 1 on success, and every other result has to be treated as a failure.
    if (RAND_bytes(random_bytes, 16) == 1) {
        hlv_hex_dump(id, random_bytes, 16);
        return HLV_OK;
    }

    hlv_ssl_error(HLV_LOG_ERR, r->connection->log, 0, "RAND_bytes() failed");

    // The fallback writes four numbers of 8 digits each and so fills the same 32 bytes, which the
    // length set above depends on.
    hlv_sprintf(id, "%08xD%08xD%08xD%08xD",
                (uint32_t) random(), (uint32_t) random(),
                (uint32_t) random(), (uint32_t) random());

    return HLV_OK;
}


/* the status the access log shows: 494..497 and 499 included */
hlv_uint_t
hlv_http_log_status(hlv_http_request_t *r)
{
    // An error status has priority over the one in the response header, since the two can differ.
    if (r->err_status) {
        return r->err_status;
    }

    if (r->headers_out.status) {
        return r->headers_out.status;
    }

    // An HTTP/0.9 response has no status line, so the protocol version stands in for a code.
    if (r->http_version == HLV_HTTP_VERSION_9) {
        return 9;
    }

    return 0;
}


static hlv_int_t
hlv_http_variable_status(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p;

    (void) data;

    p = hlv_http_variable_buf(r, HLV_INT_T_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    // At least three digits are written: 200 stays "200", the 9 of an HTTP/0.9 request becomes
    // "009", and an unknown status becomes "000".
    hlv_http_variable_set(v, p,
                          hlv_sprintf(p, "%03ui", hlv_http_log_status(r)) - p);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_sent_content_type(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    // The content type has a field of its own in the response, so this exact name needs a getter.
    // An exact name is tried before the "sent_http_" prefix, which only searches the header list.
    if (r->headers_out.content_type.len) {
        hlv_http_variable_set(v, r->headers_out.content_type.data,
                              r->headers_out.content_type.len);

    } else {
        v->not_found = 1;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_sent_content_length(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p;

    (void) data;

    // An explicit header line wins over the number, and a negative number means that the length is
    // not known.
    if (r->headers_out.content_length) {
        hlv_http_variable_set(v, r->headers_out.content_length->value.data,
                              r->headers_out.content_length->value.len);
        return HLV_OK;
    }

    if (r->headers_out.content_length_n >= 0) {
        p = hlv_http_variable_buf(r, HLV_OFF_T_LEN);
        if (p == NULL) {
            return HLV_ERROR;
        }

        hlv_http_variable_set(v, p,
            hlv_sprintf(p, "%O", r->headers_out.content_length_n) - p);
        return HLV_OK;
    }

    v->not_found = 1;

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_sent_location(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_str_t  name;

    (void) data;

    if (r->headers_out.location) {
        hlv_http_variable_set(v, r->headers_out.location->value.data,
                              r->headers_out.location->value.len);
        return HLV_OK;
    }

    // Without the direct pointer the header list is searched for a line named Location. The name
    // may live on the stack because it is only compared, and the value points to the header.
    hlv_str_set(&name, "sent_http_location");

    return hlv_http_variable_unknown_header(r, v, &name,
                                            &r->headers_out.headers.part,
                                            sizeof("sent_http_") - 1);
}


static hlv_int_t
hlv_http_variable_sent_last_modified(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p;

    (void) data;

    if (r->headers_out.last_modified) {
        hlv_http_variable_set(v, r->headers_out.last_modified->value.data,
                              r->headers_out.last_modified->value.len);
        return HLV_OK;
    }

    // A negative time means that none is set. The buffer has exactly the 29 characters of an HTTP
    // date.
    if (r->headers_out.last_modified_time >= 0) {
        p = hlv_http_variable_buf(r,
                                  sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1);
        if (p == NULL) {
            return HLV_ERROR;
        }

        hlv_http_variable_set(v, p,
            hlv_http_time(p, r->headers_out.last_modified_time) - p);
        return HLV_OK;
    }

    v->not_found = 1;

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_sent_connection(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    // The order matters: a switched protocol shows "upgrade" whatever the state of keep-alive. The
    // value is derived from the request's state and not read from a header line.
    if (r->headers_out.status == HLV_HTTP_SWITCHING_PROTOCOLS) {
        hlv_http_variable_set(v, (u_char *) "upgrade", 7);

    } else if (r->keepalive || r->keepalive_sent) {
        hlv_http_variable_set(v, (u_char *) "keep-alive", 10);

    } else {
        hlv_http_variable_set(v, (u_char *) "close", 5);
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_sent_keep_alive(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char                    *p;
    hlv_http_core_loc_conf_t  *clcf;

    (void) data;

    if (r->keepalive || r->keepalive_sent) {
        clcf = hlv_http_core_loc_conf(r);

        // A configured time of 0 means that no such header is sent, so the variable is absent even
        // on a persistent connection.
        if (clcf->keepalive_header) {

            p = hlv_http_variable_buf(r,
                                      sizeof("timeout=") - 1 + HLV_TIME_T_LEN);
            if (p == NULL) {
                return HLV_ERROR;
            }

            hlv_http_variable_set(v, p,
                hlv_sprintf(p, "timeout=%T", clcf->keepalive_header) - p);
            return HLV_OK;
        }
    }

    v->not_found = 1;

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_sent_transfer_encoding(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    if (r->chunked) {
        hlv_http_variable_set(v, (u_char *) "chunked", 7);

    } else {
        v->not_found = 1;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_limit_rate(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p;

    (void) data;

    p = hlv_http_variable_buf(r, HLV_SIZE_T_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    hlv_http_variable_set(v, p, hlv_sprintf(p, "%uz", r->limit_rate) - p);

    return HLV_OK;
}


static void
hlv_http_variable_set_limit_rate(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    ssize_t    s;
    hlv_str_t  val;

    (void) data;

    val.len = v->len;
    val.data = v->data;

    // The assigned value is text, so it has to be parsed. If it is not a size, the message is
    // logged and the previous limit stays in force.
    s = hlv_parse_size(&val);

    if (s == HLV_ERROR) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "invalid $limit_rate \"%V\"", &val);
        return;
    }

    r->limit_rate = s;
    // Marks that the limit was given for this request, so that a value of 0 can be told from one
    // that was never set.
    r->limit_rate_set = 1;
}


static hlv_int_t
hlv_http_variable_connection(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p;

    (void) data;

    p = hlv_http_variable_buf(r, HLV_ATOMIC_T_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    // The number belongs to the connection, so requests that share a connection show the same one.
    hlv_http_variable_set(v, p,
                          hlv_sprintf(p, "%uA", r->connection->number) - p);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_connection_requests(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p;

    (void) data;

    p = hlv_http_variable_buf(r, HLV_INT_T_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    hlv_http_variable_set(v, p,
                          hlv_sprintf(p, "%ui", r->connection->requests) - p);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_connection_time(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    // Both times are in the same millisecond clock, so a plain difference gives the age of the
    // connection.
    return hlv_http_variable_msec_value(r, v,
               (hlv_msec_int_t) (hlv_current_msec
                                 - r->connection->start_time));
}


static hlv_int_t
hlv_http_variable_version(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) r;
    (void) data;

    hlv_http_variable_set(v, (u_char *) HALVO_VERSION,
                          sizeof(HALVO_VERSION) - 1);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_hostname(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) r;
    (void) data;

    // The name is kept in the server's global cycle and is not copied for each request.
    hlv_http_variable_set(v, hlv_cycle->hostname.data, hlv_cycle->hostname.len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_pid(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    u_char  *p;

    (void) data;

    p = hlv_http_variable_buf(r, HLV_INT64_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    hlv_http_variable_set(v, p, hlv_sprintf(p, "%P", hlv_pid) - p);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_msec(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    hlv_time_t  *tp;

    (void) data;

    tp = hlv_timeofday();

    // The time is given in seconds with a fraction. It is multiplied out to milliseconds only
    // because the shared formatter expects them.
    return hlv_http_variable_msec_value(r, v,
               (hlv_msec_int_t) (tp->sec * 1000 + tp->msec));
}


/* a copy of one of the cached time strings: they change under the value */
static hlv_int_t
hlv_http_variable_time(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    u_char     *p;
    hlv_str_t   s;

    // The data is the address of the cached string's descriptor and not of its text. Reading
    // through volatile makes the compiler fetch it anew, since the cache moves on to other text as
    // time passes.
    s.len = ((volatile hlv_str_t *) data)->len;
    s.data = ((volatile hlv_str_t *) data)->data;

    p = hlv_http_variable_buf(r, s.len);
    if (p == NULL) {
        return HLV_ERROR;
    }

    hlv_memcpy(p, s.data, s.len);
    hlv_http_variable_set(v, p, s.len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_variable_tcpinfo(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    uint32_t         value;
    u_char          *p;
    socklen_t        len;
    struct tcp_info  ti;

    len = sizeof(struct tcp_info);

    // The call fails on a socket that is not TCP, such as a Unix one, and the variable is then
    // absent instead of failing.
    if (getsockopt(r->connection->fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == -1)
    {
        v->not_found = 1;
        return HLV_OK;
    }

    // One getter serves four rows of the table, and the data picks the field. A new field needs
    // its own case, because any other number shows the receive space.
    switch (data) {
    case 0:
        value = ti.tcpi_rtt;
        break;
    case 1:
        value = ti.tcpi_rttvar;
        break;
    case 2:
        value = ti.tcpi_snd_cwnd;
        break;
    default:
        value = ti.tcpi_rcv_space;
        break;
    }

    p = hlv_http_variable_buf(r, HLV_INT32_LEN);
    if (p == NULL) {
        return HLV_ERROR;
    }

    hlv_http_variable_set(v, p, hlv_sprintf(p, "%uD", value) - p);

    return HLV_OK;
}

/* the request line: stored once it was cut out of the header buffer */
static hlv_int_t
hlv_http_variable_request_line(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p, *s;

    (void) data;

    // Either the parser or an earlier call of this getter has stored the line, so the scan below
    // is done at most once for a line that is not empty.
    if (r->request_line.len) {
        hlv_http_variable_set(v, r->request_line.data, r->request_line.len);
        return HLV_OK;
    }

    s = r->request_start;

    // Nothing was received that could be shown, for example when the request ended before its
    // first line began.
    if (s == NULL || r->header_in == NULL) {
        v->not_found = 1;
        return HLV_OK;
    }

    // An unfinished or rejected line may have no line end yet, so the scan also stops at the end
    // of the received data.
    for (p = s; p < r->header_in->last; p++) {
        if (*p == CR || *p == LF) {
            break;
        }
    }

    // The found line is stored without a copy and points into the header buffer, as the value
    // does.
    r->request_line.len = p - s;
    r->request_line.data = s;

    hlv_http_variable_set(v, s, p - s);

    return HLV_OK;
}


// The table gives getters offsets instead of pointers, because a request does not exist yet when
// the table is built. Each getter adds the offset to the request that it is called for.
#define hlv_http_r_offset(f)  offsetof(hlv_http_request_t, f)
// The field is two levels deep, so the offset of the header structure and that of the field within
// it are added.
#define hlv_http_hin_offset(f)                                                \
    offsetof(hlv_http_request_t, headers_in) + offsetof(hlv_http_headers_in_t, f)
#define hlv_http_hout_offset(f)                                               \
    offsetof(hlv_http_request_t, headers_out)                                 \
    + offsetof(hlv_http_headers_out_t, f)

// Each row gives a name, an optional function for assignments, a getter, the getter's data and
// flags. The type of the field behind an offset has to be the one its getter reads: a string, a
// header pointer or an off_t. Rows marked against caching are computed anew by flushed reads, as
// suits values that change during a request. Prefix rows carry 0 as data because the full name
// replaces it. The empty row at the end stops the registration loop and has to stay last.
hlv_http_variable_t  hlv_http_core_variables[] = {

    hlv_http_var_row("http_host", NULL, hlv_http_variable_header,
                     hlv_http_hin_offset(host), 0),
    hlv_http_var_row("http_user_agent", NULL, hlv_http_variable_header,
                     hlv_http_hin_offset(user_agent), 0),
    hlv_http_var_row("http_referer", NULL, hlv_http_variable_header,
                     hlv_http_hin_offset(referer), 0),
    hlv_http_var_row("http_via", NULL, hlv_http_variable_header,
                     hlv_http_hin_offset(via), 0),
    hlv_http_var_row("http_x_forwarded_for", NULL, hlv_http_variable_header,
                     hlv_http_hin_offset(x_forwarded_for), 0),
    hlv_http_var_row("http_cookie", NULL, hlv_http_variable_cookies,
                     hlv_http_hin_offset(cookie), 0),
    hlv_http_var_row("content_length", NULL, hlv_http_variable_content_length,
                     0, 0),
    hlv_http_var_row("content_type", NULL, hlv_http_variable_header,
                     hlv_http_hin_offset(content_type), 0),
    hlv_http_var_row("host", NULL, hlv_http_variable_host, 0, 0),
    hlv_http_var_row("binary_remote_addr", NULL,
                     hlv_http_variable_binary_remote_addr, 0, 0),
    hlv_http_var_row("remote_addr", NULL, hlv_http_variable_remote_addr, 0, 0),
    hlv_http_var_row("remote_port", NULL, hlv_http_variable_remote_port, 0, 0),
    hlv_http_var_row("proxy_protocol_addr", NULL,
                     hlv_http_variable_proxy_protocol, 0, 0),
    hlv_http_var_row("proxy_protocol_port", NULL,
                     hlv_http_variable_proxy_protocol, 1, 0),
    hlv_http_var_row("proxy_protocol_server_addr", NULL,
                     hlv_http_variable_proxy_protocol, 2, 0),
    hlv_http_var_row("proxy_protocol_server_port", NULL,
                     hlv_http_variable_proxy_protocol, 3, 0),
    hlv_http_var_row("server_addr", NULL, hlv_http_variable_server_addr, 0, 0),
    hlv_http_var_row("server_port", NULL, hlv_http_variable_server_port, 0, 0),
    hlv_http_var_row("server_protocol", NULL, hlv_http_variable_request,
                     hlv_http_r_offset(http_protocol), 0),
    hlv_http_var_row("scheme", NULL, hlv_http_variable_scheme, 0, 0),
    hlv_http_var_row("https", NULL, hlv_http_variable_https, 0, 0),
    hlv_http_var_row("request_uri", NULL, hlv_http_variable_request,
                     hlv_http_r_offset(unparsed_uri), 0),
    hlv_http_var_row("uri", NULL, hlv_http_variable_request,
                     hlv_http_r_offset(uri), HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("document_uri", NULL, hlv_http_variable_request,
                     hlv_http_r_offset(uri), HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("request", NULL, hlv_http_variable_request_line, 0, 0),
    hlv_http_var_row("document_root", NULL, hlv_http_variable_document_root,
                     0, HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("realpath_root", NULL, hlv_http_variable_realpath_root,
                     0, HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("query_string", NULL, hlv_http_variable_request,
                     hlv_http_r_offset(args), HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("args", hlv_http_variable_set_args,
                     hlv_http_variable_request, hlv_http_r_offset(args),
                     HLV_HTTP_VAR_CHANGEABLE|HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("is_args", NULL, hlv_http_variable_is_args, 0,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("request_filename", NULL,
                     hlv_http_variable_request_filename, 0,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("server_name", NULL, hlv_http_variable_server_name, 0, 0),
    hlv_http_var_row("request_method", NULL, hlv_http_variable_request_method,
                     0, HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("remote_user", NULL, hlv_http_variable_remote_user, 0, 0),
    hlv_http_var_row("bytes_sent", NULL, hlv_http_variable_bytes_sent, 0, 0),
    hlv_http_var_row("body_bytes_sent", NULL,
                     hlv_http_variable_body_bytes_sent, 0, 0),
    hlv_http_var_row("pipe", NULL, hlv_http_variable_pipe, 0, 0),
    hlv_http_var_row("request_completion", NULL,
                     hlv_http_variable_request_completion, 0, 0),
    hlv_http_var_row("request_body", NULL, hlv_http_variable_request_body,
                     0, 0),
    hlv_http_var_row("request_body_file", NULL,
                     hlv_http_variable_request_body_file, 0, 0),
    hlv_http_var_row("request_length", NULL, hlv_http_variable_request_off,
                     hlv_http_r_offset(request_length),
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("request_time", NULL, hlv_http_variable_request_time,
                     0, HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("request_id", NULL, hlv_http_variable_request_id, 0, 0),
    hlv_http_var_row("status", NULL, hlv_http_variable_status, 0,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("sent_http_content_type", NULL,
                     hlv_http_variable_sent_content_type, 0, 0),
    hlv_http_var_row("sent_http_content_length", NULL,
                     hlv_http_variable_sent_content_length, 0, 0),
    hlv_http_var_row("sent_http_location", NULL,
                     hlv_http_variable_sent_location, 0, 0),
    hlv_http_var_row("sent_http_last_modified", NULL,
                     hlv_http_variable_sent_last_modified, 0, 0),
    hlv_http_var_row("sent_http_connection", NULL,
                     hlv_http_variable_sent_connection, 0, 0),
    hlv_http_var_row("sent_http_keep_alive", NULL,
                     hlv_http_variable_sent_keep_alive, 0, 0),
    hlv_http_var_row("sent_http_transfer_encoding", NULL,
                     hlv_http_variable_sent_transfer_encoding, 0, 0),
    hlv_http_var_row("sent_http_cache_control", NULL,
                     hlv_http_variable_header,
                     hlv_http_hout_offset(cache_control), 0),
    hlv_http_var_row("sent_http_link", NULL, hlv_http_variable_header,
                     hlv_http_hout_offset(link), 0),
    hlv_http_var_row("limit_rate", hlv_http_variable_set_limit_rate,
                     hlv_http_variable_limit_rate, 0,
                     HLV_HTTP_VAR_CHANGEABLE|HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("connection", NULL, hlv_http_variable_connection, 0, 0),
    hlv_http_var_row("connection_requests", NULL,
                     hlv_http_variable_connection_requests, 0, 0),
    hlv_http_var_row("connection_time", NULL,
                     hlv_http_variable_connection_time, 0,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("halvo_version", NULL, hlv_http_variable_version, 0, 0),
    hlv_http_var_row("hostname", NULL, hlv_http_variable_hostname, 0, 0),
    hlv_http_var_row("pid", NULL, hlv_http_variable_pid, 0, 0),
    hlv_http_var_row("msec", NULL, hlv_http_variable_msec, 0,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("time_iso8601", NULL, hlv_http_variable_time,
                     &hlv_cached_http_log_iso8601, HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("time_local", NULL, hlv_http_variable_time,
                     &hlv_cached_http_log_time, HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("tcpinfo_rtt", NULL, hlv_http_variable_tcpinfo, 0,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("tcpinfo_rttvar", NULL, hlv_http_variable_tcpinfo, 1,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("tcpinfo_snd_cwnd", NULL, hlv_http_variable_tcpinfo, 2,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("tcpinfo_rcv_space", NULL, hlv_http_variable_tcpinfo, 3,
                     HLV_HTTP_VAR_NOCACHEABLE),
    hlv_http_var_row("http_", NULL, hlv_http_variable_unknown_header_in, 0,
                     HLV_HTTP_VAR_PREFIX),
    hlv_http_var_row("sent_http_", NULL, hlv_http_variable_unknown_header_out,
                     0, HLV_HTTP_VAR_PREFIX),
    hlv_http_var_row("sent_trailer_", NULL,
                     hlv_http_variable_unknown_trailer_out, 0,
                     HLV_HTTP_VAR_PREFIX),
    hlv_http_var_row("cookie_", NULL, hlv_http_variable_cookie, 0,
                     HLV_HTTP_VAR_PREFIX),
    hlv_http_var_row("arg_", NULL, hlv_http_variable_argument, 0,
                     HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_PREFIX),

    hlv_http_null_variable
};
