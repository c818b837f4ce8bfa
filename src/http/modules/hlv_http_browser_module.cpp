/*
 * Classifies a client as modern or ancient from its User-Agent and exposes the result through
 * request variables. The directives fill one record per configuration level: minimum versions by
 * browser kind, ancient substrings, two switches and two output values. Merging inherits what a
 * level left unset and turns a modern list from table row numbers into search offsets and tokens,
 * which must happen exactly once per list and before a request reads it. At request time the
 * modern list is tried first; the Netscape check and the ancient substrings follow only if that
 * list is absent or unlisted browsers count as modern.
 */
#include <hlv_http.h>

/*
 * $modern_browser, $ancient_browser and $msie from the User-Agent: modern
 * browsers by a minimum version of their kind, ancient ones by substrings,
 * the others as "unlisted" says.
 */

#define HLV_HTTP_MODERN_BROWSER   0
#define HLV_HTTP_ANCIENT_BROWSER  1


// One row per browser kind. browser is the word accepted in the configuration, name is the token
// searched for in the User-Agent, skip is the offset where that search begins, and add is the
// distance from the start of the token to the version digits.
typedef struct {
    u_char                      browser[12];
    size_t                      skip;
    size_t                      add;
    // Twelve bytes hold the longest token, "Konqueror/", with its terminating zero (11 bytes). The
    // array of the same name in hlv_http_modern_browser_t must keep this size, because the whole
    // field is copied with one memcpy.
    u_char                      name[12];
} hlv_http_modern_browser_mask_t;


// Until preparation only version and skip are filled in. Preparation copies skip, add and name
// from the table row, so a request must see only prepared entries: an unprepared row number would
// be taken for a byte offset.
typedef struct {
    hlv_uint_t                  version;
    /* the kind's row in the table until the list is prepared */
    size_t                      skip;
    size_t                      add;
    u_char                      name[12];
} hlv_http_modern_browser_t;


// NULL pointers and zero bits mean that the level set nothing, and the merge relies on that. After
// the merge a level's two value pointers are not NULL, and its arrays may be the very ones its
// parent uses.
typedef struct {
    hlv_array_t                *modern_browsers;
    hlv_array_t                *ancient_browsers;
    hlv_http_variable_value_t  *modern_browser_value;
    hlv_http_variable_value_t  *ancient_browser_value;

    unsigned                    modern_unlisted_browsers:1;
    unsigned                    netscape4:1;
    /* the list has its tokens: a level's own once merged, or inherited */
    unsigned                    prepared:1;
} hlv_http_browser_conf_t;


static hlv_int_t hlv_http_msie_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);
static hlv_int_t hlv_http_browser_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);
static hlv_int_t hlv_http_browser_add_variables(hlv_conf_t *cf);
static void *hlv_http_browser_create_conf(hlv_conf_t *cf);
static char *hlv_http_browser_merge_conf(hlv_conf_t *cf, void *parent,
    void *child);
static char *hlv_http_modern_browser(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_ancient_browser(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_modern_browser_value(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_ancient_browser_value(hlv_conf_t *cf,
    hlv_command_t *cmd, void *conf);


static hlv_command_t  hlv_http_browser_commands[] = {

    { .name = hlv_string("modern_browser"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE12,
      .set = hlv_http_modern_browser,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("ancient_browser"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_1MORE,
      .set = hlv_http_ancient_browser,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("modern_browser_value"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_modern_browser_value,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("ancient_browser_value"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_ancient_browser_value,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_browser_module_ctx = {
    .preconfiguration = hlv_http_browser_add_variables,
    .create_loc_conf = hlv_http_browser_create_conf,
    .merge_loc_conf = hlv_http_browser_merge_conf,
};


hlv_module_t  hlv_http_browser_module = {
    .ctx = &hlv_http_browser_module_ctx,
    .commands = hlv_http_browser_commands,
    .type = HLV_HTTP_MODULE,
};


/* opera first: its User-Agent may carry the MSIE token too */
static const hlv_http_modern_browser_mask_t  hlv_http_modern_browser_masks[] = {
    { "opera", 0, sizeof("Opera ") - 1, "Opera" },
    { "msie", sizeof("Mozilla/0.0 (compatible; ") - 1,
      sizeof("MSIE ") - 1, "MSIE " },
    { "gecko", sizeof("Mozilla/0.0 (") - 1, sizeof("rv:") - 1, "rv:" },
    { "safari", sizeof("Mozilla/0.0 (") - 1, sizeof("Safari/") - 1,
      "Safari/" },
    { "konqueror", sizeof("Mozilla/0.0 (compatible; ") - 1,
      sizeof("Konqueror/") - 1, "Konqueror/" },
};


// Both browser variables share one getter and differ only in the data number. That number uses the
// same constants as the result of hlv_http_browser, so the getter can compare the two directly.
static hlv_http_variable_t  hlv_http_browser_vars[] = {

    { hlv_string("msie"), NULL, hlv_http_msie_variable, 0,
      HLV_HTTP_VAR_CHANGEABLE, 0 },

    { hlv_string("modern_browser"), NULL, hlv_http_browser_variable,
      HLV_HTTP_MODERN_BROWSER, HLV_HTTP_VAR_CHANGEABLE, 0 },

    { hlv_string("ancient_browser"), NULL, hlv_http_browser_variable,
      HLV_HTTP_ANCIENT_BROWSER, HLV_HTTP_VAR_CHANGEABLE, 0 },

      hlv_http_null_variable
};


static hlv_int_t
hlv_http_browser_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_browser_vars);
}


/* a.b.c.d as a * 1000000 + b * 10000 + c * 100 + d */
static hlv_uint_t
hlv_http_browser_version_step(hlv_uint_t *version, hlv_uint_t *ver,
    hlv_uint_t *scale)
{
    *version += *ver * *scale;
    *ver = 0;
    *scale /= 100;

    return *version;
}


/* the client's version after the token against the minimum */
static hlv_uint_t
hlv_http_browser_compare(u_char *p, u_char *last, hlv_uint_t minimum)
{
    // Works like the parser in hlv_http_modern_browser, but ends at the first character that is
    // neither digit nor dot, since other text follows the version in a User-Agent. With a minimum
    // of 5.5 (5050000), "5.01;" gives 5000000 + 1 * 10000 = 5010000 and is ancient. With no digits
    // at all the version is 0.
    u_char      c;
    hlv_uint_t  version, ver, scale;

    version = 0;
    ver = 0;
    scale = 1000000;

    while (p < last) {
        c = *p++;

        if (c >= '0' && c <= '9') {
            ver = ver * 10 + (c - '0');
            continue;
        }

        if (c == '.') {
            // The total never shrinks, so once it exceeds the minimum the remaining components
            // cannot change the answer. For "6.0" against 5050000 the first dot already gives
            // 6000000 and the scan ends.
            if (hlv_http_browser_version_step(&version, &ver, &scale)
                > minimum)
            {
                return HLV_HTTP_MODERN_BROWSER;
            }

            continue;
        }

        break;
    }

    // The last component has no dot after it and is added here. After four components the scale
    // has gone 1000000, 10000, 100, 1 and then 0, so a fifth one adds nothing.
    version += ver * scale;

    return version >= minimum ? HLV_HTTP_MODERN_BROWSER
                              : HLV_HTTP_ANCIENT_BROWSER;
}


static hlv_uint_t
hlv_http_browser(hlv_http_request_t *r, hlv_http_browser_conf_t *cf)
{
    size_t                      len;
    u_char                     *name, *ua, *last;
    hlv_str_t                  *ancient;
    hlv_uint_t                  i;
    hlv_http_modern_browser_t  *modern;

    // Without the header there is nothing to search, so neither list nor the netscape4 switch is
    // consulted.
    if (r->headers_in.user_agent == NULL) {
        return cf->modern_unlisted_browsers ? HLV_HTTP_MODERN_BROWSER
                                            : HLV_HTTP_ANCIENT_BROWSER;
    }

    ua = r->headers_in.user_agent->value.data;
    len = r->headers_in.user_agent->value.len;
    last = ua + len;

    if (cf->modern_browsers) {
        modern = hlv_array_elts<hlv_http_modern_browser_t>(cf->modern_browsers);

        // The first entry whose token is found decides alone: if its version is too low the client
        // is ancient, and later entries are not tried. The order made by hlv_http_browser_prepare
        // therefore matters.
        for (i = 0; i < cf->modern_browsers->nelts; i++) {

            // Keeps the search start inside the string, whose length is known only from len. An
            // empty User-Agent fails this test for every entry, even opera with its skip of 0.
            if (modern[i].skip >= len) {
                continue;
            }

            // In "Mozilla/4.0 (compatible; MSIE 6.0; ...", the msie skip of 25 lands on "MSIE
            // 6.0", and adding 5 to the match leaves "6.0; ..." for the version comparison. The
            // search runs to the end of the string, so the token may also stand further on.
            name = ua + modern[i].skip;

            name = hlv_strnstr(name, (char *) modern[i].name, last - name);
            if (name == NULL) {
                continue;
            }

            // At least one character must follow the token, or there is no version to read and the
            // next entry is tried.
            if (modern[i].add >= (size_t) (last - name)) {
                continue;
            }

            return hlv_http_browser_compare(name + modern[i].add, last,
                                            modern[i].version);
        }

        // With a modern list and no "unlisted", whatever matched no entry is ancient at once. The
        // ancient checks below can change the result only when unlisted browsers count as modern.
        if (!cf->modern_unlisted_browsers) {
            return HLV_HTTP_ANCIENT_BROWSER;
        }
    }

    if (cf->netscape4) {
        // The length test ensures that ua[8], the major version digit after "Mozilla/", exists.
        // Digits 1 to 4 match, so "Mozilla/4.08 [en] ..." is ancient while "Mozilla/5.0 ..." goes
        // on to the substrings. Any other browser that announces itself as Mozilla/4 matches too,
        // unless the modern list has already decided.
        if (len > sizeof("Mozilla/4.72 ") - 1
            && hlv_strncmp(ua, "Mozilla/", sizeof("Mozilla/") - 1) == 0
            && ua[8] > '0' && ua[8] < '5')
        {
            return HLV_HTTP_ANCIENT_BROWSER;
        }
    }

    if (cf->ancient_browsers) {
        ancient = hlv_array_elts<hlv_str_t>(cf->ancient_browsers);

        for (i = 0; i < cf->ancient_browsers->nelts; i++) {
            // A User-Agent shorter than the substring cannot contain it, so the search is skipped.
            if (len >= ancient[i].len
                && hlv_strnstr(ua, (char *) ancient[i].data, len) != NULL)
            {
                return HLV_HTTP_ANCIENT_BROWSER;
            }
        }
    }

    return cf->modern_unlisted_browsers ? HLV_HTTP_MODERN_BROWSER
                                        : HLV_HTTP_ANCIENT_BROWSER;
}


static hlv_int_t
hlv_http_browser_variable(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    hlv_uint_t                rc;
    hlv_http_browser_conf_t  *cf;

    cf = hlv_http_get_module_loc_conf<hlv_http_browser_conf_t>(
             r, hlv_http_browser_module);

    // The classification is run anew whenever either variable is evaluated; nothing is stored on
    // the request here.
    rc = hlv_http_browser(r, cf);

    // For a given request one of the two variables gets its configured value and the other the
    // null value. The value pointers can be followed without a check because the merge has given
    // both a default.
    if (data == HLV_HTTP_MODERN_BROWSER && rc == HLV_HTTP_MODERN_BROWSER) {
        *v = *cf->modern_browser_value;
        return HLV_OK;
    }

    if (data == HLV_HTTP_ANCIENT_BROWSER && rc == HLV_HTTP_ANCIENT_BROWSER) {
        *v = *cf->ancient_browser_value;
        return HLV_OK;
    }

    *v = hlv_http_variable_null_value;

    return HLV_OK;
}


static hlv_int_t
hlv_http_msie_variable(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    (void) data;

    *v = hlv_http_browser(r)->msie ? hlv_http_variable_true_value
                            : hlv_http_variable_null_value;

    return HLV_OK;
}


// The merge depends on this memory being zeroed: it reads NULL and 0 as "not set at this level".
static void *
hlv_http_browser_create_conf(hlv_conf_t *cf)
{
    return hlv_pcalloc_type<hlv_http_browser_conf_t>(cf->pool);
}


static int hlv_libc_cdecl
hlv_http_modern_browser_sort(const void *one, const void *two)
{
    auto  *first = static_cast<const hlv_http_modern_browser_t *>(one);
    auto  *second = static_cast<const hlv_http_modern_browser_t *>(two);

    // At this point skip is still a table row from 0 to 4, so the difference fits an int. Sorting
    // by the real offsets would not keep the table order, as msie and konqueror share 25, and
    // gecko and safari share 13.
    return (int) first->skip - (int) second->skip;
}


/* a level's own list: an opera entry first, then by kind, then the rows */
static hlv_int_t
hlv_http_browser_prepare(hlv_http_browser_conf_t *conf)
{
    hlv_uint_t                  i, n;
    hlv_http_modern_browser_t  *browsers, *opera;

    // A parent comes here again for each of its children, and a level with an inherited list
    // shares its parent's array. A second pass would read an offset such as 25 as a row number and
    // index beyond the five-row table.
    if (conf->modern_browsers == NULL || conf->prepared) {
        return HLV_OK;
    }

    conf->prepared = 1;

    browsers = hlv_array_elts<hlv_http_modern_browser_t>(conf->modern_browsers);

    for (i = 0; i < conf->modern_browsers->nelts; i++) {
        // Row 0 is opera, so a skip of 0 means the level has configured it and needs no extra
        // entry.
        if (browsers[i].skip == 0) {
            goto found;
        }
    }

    opera = hlv_array_push_type<hlv_http_modern_browser_t>(
                conf->modern_browsers);
    if (opera == NULL) {
        return HLV_ERROR;
    }

    // This entry catches Opera clients before the msie entry can match their MSIE token. Its
    // minimum stands for version 4001.0, so Opera 9, at 9000000, comes out ancient. The value
    // still fits an unsigned 32-bit integer; add and name are filled in by the loop below.
    opera->skip = 0;
    opera->version = 4001000000U;

    // The push may have moved the elements, so the pointer is fetched again before sorting.
    browsers = hlv_array_elts<hlv_http_modern_browser_t>(conf->modern_browsers);

found:

    hlv_qsort(browsers, (size_t) conf->modern_browsers->nelts,
              sizeof(hlv_http_modern_browser_t), hlv_http_modern_browser_sort);

    for (i = 0; i < conf->modern_browsers->nelts; i++) {
        // The row number has to be saved first, because the next assignment overwrites it with the
        // offset.
        n = browsers[i].skip;

        browsers[i].skip = hlv_http_modern_browser_masks[n].skip;
        browsers[i].add = hlv_http_modern_browser_masks[n].add;
        hlv_memcpy(browsers[i].name, hlv_http_modern_browser_masks[n].name,
                   sizeof(browsers[i].name));
    }

    return HLV_OK;
}


static char *
hlv_http_browser_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_browser_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_browser_conf_t *>(child);

    (void) cf;

    /* the http level is only ever a parent: its list is prepared here */
    if (hlv_http_browser_prepare(prev) != HLV_OK
        || hlv_http_browser_prepare(conf) != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    // The list and the unlisted switch are inherited together, and only if the level set neither.
    // A level that says just "modern_browser unlisted" therefore drops its parent's list, and one
    // that names a browser drops the parent's switch.
    if (conf->modern_browsers == NULL && conf->modern_unlisted_browsers == 0) {
        conf->modern_browsers = prev->modern_browsers;
        conf->modern_unlisted_browsers = prev->modern_unlisted_browsers;
    }

    // The same rule holds for the ancient substrings and netscape4: setting either one at a level
    // replaces both.
    if (conf->ancient_browsers == NULL && conf->netscape4 == 0) {
        conf->ancient_browsers = prev->ancient_browsers;
        conf->netscape4 = prev->netscape4;
    }

    if (conf->modern_browser_value == NULL) {
        conf->modern_browser_value = prev->modern_browser_value;
    }

    // Tested again after inheriting, so the default applies only when the parent had no value
    // either.
    if (conf->modern_browser_value == NULL) {
        conf->modern_browser_value = &hlv_http_variable_true_value;
    }

    if (conf->ancient_browser_value == NULL) {
        conf->ancient_browser_value = prev->ancient_browser_value;
    }

    if (conf->ancient_browser_value == NULL) {
        conf->ancient_browser_value = &hlv_http_variable_true_value;
    }

    /* an inherited list was prepared where it was given */
    conf->prepared = 1;

    return HLV_CONF_OK;
}


static char *
hlv_http_modern_browser(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *bcf = static_cast<hlv_http_browser_conf_t *>(conf);

    u_char                                *p, c;
    hlv_str_t                             *value;
    hlv_uint_t                             i, n, version, ver, scale;
    hlv_http_modern_browser_t             *browser;
    const hlv_http_modern_browser_mask_t  *mask;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // The count includes the directive name, so 2 means a single argument, for which only
    // "unlisted" is valid. Otherwise there are a browser kind and a version.
    if (cf->args->nelts == 2) {
        if (hlv_strcmp(value[1].data, "unlisted") == 0) {
            bcf->modern_unlisted_browsers = 1;
            return HLV_CONF_OK;
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[1]);
        return HLV_CONF_ERROR;
    }

    n = sizeof(hlv_http_modern_browser_masks)
        / sizeof(hlv_http_modern_browser_masks[0]);

    for (i = 0; i < n; i++) {
        mask = &hlv_http_modern_browser_masks[i];

        if (hlv_strcasecmp((u_char *) mask->browser, value[1].data) == 0) {
            break;
        }
    }

    if (i == n) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "unknown browser name \"%V\"", &value[1]);
        return HLV_CONF_ERROR;
    }

    version = 0;
    ver = 0;
    scale = 1000000;

    // Unlike the User-Agent scan, any character other than a digit or a dot rejects the directive.
    // "5.5" becomes 5 * 1000000 + 5 * 10000 = 5050000; components are whole numbers, so 5.10
    // (5100000) ranks above 5.5.
    for (p = value[2].data; p < value[2].data + value[2].len; p++) {
        c = *p;

        if (c >= '0' && c <= '9') {
            ver = ver * 10 + (c - '0');
            continue;
        }

        if (c == '.') {
            hlv_http_browser_version_step(&version, &ver, &scale);
            continue;
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid browser version \"%V\"", &value[2]);
        return HLV_CONF_ERROR;
    }

    version += ver * scale;

    // The array is created at the first entry, so that a NULL pointer keeps meaning "no list here"
    // to the merge.
    if (bcf->modern_browsers == NULL) {
        bcf->modern_browsers =
            hlv_array_create_type<hlv_http_modern_browser_t>(cf->pool, 5);
        if (bcf->modern_browsers == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    browser = hlv_array_push_type<hlv_http_modern_browser_t>(
                  bcf->modern_browsers);
    if (browser == NULL) {
        return HLV_CONF_ERROR;
    }

    // Stores the table row, not an offset. hlv_http_browser_prepare needs it for sorting and for
    // finding the token, and replaces it afterwards.
    browser->skip = i;
    browser->version = version;

    return HLV_CONF_OK;
}


static char *
hlv_http_ancient_browser(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *bcf = static_cast<hlv_http_browser_conf_t *>(conf);

    hlv_str_t   *value, *browser;
    hlv_uint_t   i;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 1; i < cf->args->nelts; i++) {

        // This word is a keyword and is not added to the substrings; it turns on the Mozilla
        // version check. It may stand among ordinary substrings in the same directive.
        if (hlv_strcmp(value[i].data, "netscape4") == 0) {
            bcf->netscape4 = 1;
            continue;
        }

        if (bcf->ancient_browsers == NULL) {
            bcf->ancient_browsers = hlv_array_create_type<hlv_str_t>(cf->pool,
                                                                     4);
            if (bcf->ancient_browsers == NULL) {
                return HLV_CONF_ERROR;
            }
        }

        browser = hlv_array_push_type<hlv_str_t>(bcf->ancient_browsers);
        if (browser == NULL) {
            return HLV_CONF_ERROR;
        }

        *browser = value[i];
    }

    return HLV_CONF_OK;
}


static char *
hlv_http_browser_value(hlv_conf_t *cf, hlv_http_variable_value_t **slot)
{
    hlv_str_t                  *value;
    hlv_http_variable_value_t  *v;

    v = hlv_palloc_type<hlv_http_variable_value_t>(cf->pool);
    if (v == NULL) {
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // The value refers to the bytes of the directive's argument instead of copying them, so they
    // must last as long as the configuration. If the directive is repeated at one level, the last
    // value wins, because the slot is overwritten unconditionally.
    v->len = value[1].len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = value[1].data;

    *slot = v;

    return HLV_CONF_OK;
}


static char *
hlv_http_modern_browser_value(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    (void) cmd;

    return hlv_http_browser_value(
               cf, &static_cast<hlv_http_browser_conf_t *>(conf)
                        ->modern_browser_value);
}


static char *
hlv_http_ancient_browser_value(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    (void) cmd;

    return hlv_http_browser_value(
               cf, &static_cast<hlv_http_browser_conf_t *>(conf)
                        ->ancient_browser_value);
}
