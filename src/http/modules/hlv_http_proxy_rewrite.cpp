/*
 * The proxy's rewriting of the URLs and cookies a backend sends back:
 * proxy_redirect rules over Location and the URL of Refresh,
 * proxy_cookie_domain and proxy_cookie_path over the attributes of
 * Set-Cookie, and proxy_cookie_flags adding or removing Secure, HttpOnly
 * and SameSite.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_proxy.h>


// Turns configured rules into edits of the redirect URLs and cookies in a backend's response.
// While the configuration is read, the directive handlers store arrays of rules, each rewrite rule
// carrying the handler that matches it, and the merge settles which array a level uses. At request
// time a redirect value goes straight through its rules, while a cookie is split into attributes,
// edited piece by piece and joined again into a new string. The outcome is reported as HLV_OK for
// a changed value, HLV_DECLINED for one left as it was, and HLV_ERROR for a failure. Request code
// tests the rule arrays against NULL, so the merge has to run first to turn unset pointers into
// NULL or a real array.
#define HLV_HTTP_PROXY_COOKIE_SECURE           0x0001
// The _ON, _OFF and value bits can be set together when one rule lists several flags, so the code
// that reads them decides by the order of its tests.
#define HLV_HTTP_PROXY_COOKIE_SECURE_ON        0x0002
#define HLV_HTTP_PROXY_COOKIE_SECURE_OFF       0x0004
#define HLV_HTTP_PROXY_COOKIE_HTTPONLY         0x0008
#define HLV_HTTP_PROXY_COOKIE_HTTPONLY_ON      0x0010
#define HLV_HTTP_PROXY_COOKIE_HTTPONLY_OFF     0x0020
#define HLV_HTTP_PROXY_COOKIE_SAMESITE         0x0040
#define HLV_HTTP_PROXY_COOKIE_SAMESITE_STRICT  0x0080
#define HLV_HTTP_PROXY_COOKIE_SAMESITE_LAX     0x0100
#define HLV_HTTP_PROXY_COOKIE_SAMESITE_NONE    0x0200
#define HLV_HTTP_PROXY_COOKIE_SAMESITE_OFF     0x0400


// Each word maps to its attribute's bit plus the bit for the action, so "secure" gives
// 0x0001|0x0002 = 0x0003 and "nosamesite" gives 0x0040|0x0400 = 0x0440. The entry with the empty
// name ends the lookup loop and must stay last.
static hlv_conf_bitmask_t  hlv_http_proxy_cookie_flags_masks[] = {

    { hlv_string("secure"),
      HLV_HTTP_PROXY_COOKIE_SECURE|HLV_HTTP_PROXY_COOKIE_SECURE_ON },

    { hlv_string("nosecure"),
      HLV_HTTP_PROXY_COOKIE_SECURE|HLV_HTTP_PROXY_COOKIE_SECURE_OFF },

    { hlv_string("httponly"),
      HLV_HTTP_PROXY_COOKIE_HTTPONLY|HLV_HTTP_PROXY_COOKIE_HTTPONLY_ON },

    { hlv_string("nohttponly"),
      HLV_HTTP_PROXY_COOKIE_HTTPONLY|HLV_HTTP_PROXY_COOKIE_HTTPONLY_OFF },

    { hlv_string("samesite=strict"),
      HLV_HTTP_PROXY_COOKIE_SAMESITE|HLV_HTTP_PROXY_COOKIE_SAMESITE_STRICT },

    { hlv_string("samesite=lax"),
      HLV_HTTP_PROXY_COOKIE_SAMESITE|HLV_HTTP_PROXY_COOKIE_SAMESITE_LAX },

    { hlv_string("samesite=none"),
      HLV_HTTP_PROXY_COOKIE_SAMESITE|HLV_HTTP_PROXY_COOKIE_SAMESITE_NONE },

    { hlv_string("nosamesite"),
      HLV_HTTP_PROXY_COOKIE_SAMESITE|HLV_HTTP_PROXY_COOKIE_SAMESITE_OFF },

    { hlv_null_string, 0 }
};


/* replacing */

/* value[prefix, prefix + len) becomes replacement; the value stays
 * NUL-terminated */
static hlv_int_t
hlv_http_proxy_rewrite(hlv_http_request_t *r, hlv_str_t *value, size_t prefix,
    size_t len, hlv_str_t *replacement)
{
    u_char  *p, *data;
    size_t   new_len;

    // A region as long as the value can only start at prefix 0, so nothing around it has to be
    // kept and the value just takes over the replacement's pointer and length.
    if (len == value->len) {
        *value = *replacement;
        return HLV_OK;
    }

    new_len = replacement->len + value->len - len;

    // Only a longer replacement needs new memory. One of equal or smaller length fits over the
    // region it replaces, so the value is then edited in place and the bytes it points to change.
    if (replacement->len > len) {

        data = hlv_pnalloc_type<u_char>(r->pool, new_len + 1);
        if (data == NULL) {
            return HLV_ERROR;
        }

        p = hlv_cpymem(data, value->data, prefix);
        p = hlv_cpymem(p, replacement->data, replacement->len);

        // The extra byte carries along whatever follows the value: the terminator for a whole
        // header, but possibly a ";" or a space for a cookie attribute, which is a slice of the
        // header.
        hlv_memcpy(p, value->data + prefix + len,
                   value->len - len - prefix + 1);

        value->data = data;

    } else {
        // The replacement goes in before the tail is moved. It is no longer than the region it
        // covers, so it cannot overwrite tail bytes that are still to be read.
        p = hlv_cpymem(value->data + prefix, replacement->data,
                       replacement->len);

        // Source and destination overlap whenever the tail is longer than the distance it moves,
        // so this has to be a memmove.
        hlv_memmove(p, value->data + prefix + len,
                    value->len - len - prefix + 1);
    }

    value->len = new_len;

    return HLV_OK;
}


/* prefix match on a text with variables */
static hlv_int_t
hlv_http_proxy_rewrite_complex_handler(hlv_http_request_t *r,
    hlv_str_t *value, size_t prefix, size_t len, hlv_http_proxy_rewrite_t *pr)
{
    hlv_str_t  pattern, replacement;

    if (hlv_http_complex_value(r, &pr->complex, &pattern) != HLV_OK) {
        return HLV_ERROR;
    }

    // The length test comes first so that the comparison stays inside the region. An empty pattern
    // matches any value, and its replacement is then inserted at prefix with nothing removed.
    if (pattern.len > len
        || hlv_memcmp(value->data + prefix, pattern.data, pattern.len) != 0)
    {
        return HLV_DECLINED;
    }

    // The replacement is evaluated after the match, so a rule that declines costs no more than its
    // pattern.
    if (hlv_http_complex_value(r, &pr->replacement, &replacement) != HLV_OK) {
        return HLV_ERROR;
    }

    // Only the matched pattern.len bytes are replaced, not the whole region: with "/one/" to "/",
    // the path "/one/x" keeps its "x" and becomes "/x".
    return hlv_http_proxy_rewrite(r, value, prefix, pattern.len,
                                  &replacement);
}


/* the whole region against a regular expression */
static hlv_int_t
hlv_http_proxy_rewrite_regex_handler(hlv_http_request_t *r, hlv_str_t *value,
    size_t prefix, size_t len, hlv_http_proxy_rewrite_t *pr)
{
    hlv_str_t  pattern, replacement;

    // The pattern here is the subject string, a view into the value and not a copy.
    pattern.len = len;
    pattern.data = value->data + prefix;

    if (hlv_http_regex_exec(r, pr->regex, &pattern) != HLV_OK) {
        return HLV_DECLINED;
    }

    if (hlv_http_complex_value(r, &pr->replacement, &replacement) != HLV_OK) {
        return HLV_ERROR;
    }

    // The whole region is replaced even if the expression matched only part of it, so the
    // replacement has to supply everything that should remain after prefix.
    return hlv_http_proxy_rewrite(r, value, prefix, len, &replacement);
}


/* a whole domain, case-insensitively; a leading dot stays */
static hlv_int_t
hlv_http_proxy_rewrite_domain_handler(hlv_http_request_t *r,
    hlv_str_t *value, size_t prefix, size_t len, hlv_http_proxy_rewrite_t *pr)
{
    u_char     *p;
    hlv_str_t   pattern, replacement;

    if (hlv_http_complex_value(r, &pr->complex, &pattern) != HLV_OK) {
        return HLV_ERROR;
    }

    p = value->data + prefix;

    // Stepping over the dot moves prefix as well, which is what keeps the dot in the result: for
    // ".b.example" prefix becomes 1 and len 9, and only "b.example" is compared and replaced. The
    // test of len keeps an empty attribute value from being read.
    if (len && p[0] == '.') {
        p++;
        prefix++;
        len--;
    }

    if (pattern.len != len
        || hlv_strncasecmp(pattern.data, p, len) != 0)
    {
        return HLV_DECLINED;
    }

    if (hlv_http_complex_value(r, &pr->replacement, &replacement) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_http_proxy_rewrite(r, value, prefix, len, &replacement);
}


/* the first rule that does not decline */
static hlv_int_t
hlv_http_proxy_apply_rules(hlv_http_request_t *r, hlv_str_t *value,
    size_t prefix, hlv_array_t *rules)
{
    hlv_int_t                  rc;
    hlv_http_proxy_rewrite_t  *pr;

    pr = hlv_array_elts<hlv_http_proxy_rewrite_t>(rules);

    for (hlv_uint_t i = 0; i < rules->nelts; i++) {
        // The region always runs from prefix to the end of the value. An error ends the loop just
        // as a rewrite does, so rules are tried in configuration order and at most one of them
        // changes the value.
        rc = pr[i].handler(r, value, prefix, value->len - prefix, &pr[i]);

        if (rc != HLV_DECLINED) {
            return rc;
        }
    }

    return HLV_DECLINED;
}


hlv_int_t
hlv_http_proxy_rewrite_redirect(hlv_http_request_t *r, hlv_table_elt_t *h,
    size_t prefix)
{
    hlv_http_proxy_loc_conf_t  *plcf;

    plcf = hlv_http_get_module_loc_conf<hlv_http_proxy_loc_conf_t>(
               r, hlv_http_proxy_module);

    // NULL means no rules apply here, either because of "off" or because none were set or
    // inherited.
    if (plcf->redirects == NULL) {
        return HLV_DECLINED;
    }

    // Passing prefix lets one set of rules serve a header that is all URL (prefix 0) and one where
    // the URL follows other text, which is kept untouched.
    return hlv_http_proxy_apply_rules(r, &h->value, prefix, plcf->redirects);
}


/* cookies */

/* one attribute of a Set-Cookie value; a null value.data is no "=" */
typedef struct {
    // Name and value point into the header's own bytes or at string constants, so they are not
    // NUL-terminated in general and must be used with their lengths. A null name.data marks an
    // attribute as removed, which is different from an empty name.
    hlv_str_t   name;
    hlv_str_t   value;
} hlv_http_proxy_attr_t;


static void
hlv_http_proxy_trim(u_char **start, u_char **end)
{
    // Only spaces are trimmed, and the start may not pass the end, so a run of nothing but spaces
    // becomes an empty range.
    while (*start < *end && **start == ' ') {
        (*start)++;
    }

    while (*end > *start && (*end)[-1] == ' ') {
        (*end)--;
    }
}


static hlv_int_t
hlv_http_proxy_parse_cookie(hlv_str_t *value, hlv_array_t *attrs)
{
    u_char                 *start, *end, *last, *eq, *semi;
    hlv_http_proxy_attr_t  *a;

    start = value->data;
    last = value->data + value->len;

    for ( ;; ) {
        // Every ";" separates, and the part is pushed before the end is tested, so even an empty
        // value yields one element and the caller may read element 0. A trailing ";" likewise
        // yields a last element with an empty name.
        semi = hlv_strlchr(start, last, ';');
        end = semi ? semi : last;

        a = hlv_array_push_type<hlv_http_proxy_attr_t>(attrs);
        if (a == NULL) {
            return HLV_ERROR;
        }

        // The search stops at this attribute's end, so an "=" in a later attribute is not taken
        // for this one. Only the first "=" splits: "a=b=c" has the name "a" and the value "b=c".
        eq = hlv_strlchr(start, end, '=');

        u_char  *ns = start, *ne = eq ? eq : end;

        hlv_http_proxy_trim(&ns, &ne);

        a->name.data = ns;
        a->name.len = ne - ns;

        if (eq) {
            u_char  *vs = eq + 1, *ve = end;

            hlv_http_proxy_trim(&vs, &ve);

            // For "Path=" the value is empty but its pointer is not null, which is how the rebuild
            // knows to write the "=" again.
            a->value.data = vs;
            a->value.len = ve - vs;

        } else {
            a->value.data = NULL;
            a->value.len = 0;
        }

        if (semi == NULL) {
            return HLV_OK;
        }

        start = semi + 1;
    }
}


static bool
hlv_http_proxy_attr_is(hlv_http_proxy_attr_t *a, const char *name)
{
    size_t  len = strlen(name);

    // The null test makes a removed attribute match no name.
    return a->name.data && a->name.len == len
           && hlv_strncasecmp(a->name.data, (u_char *) name, len) == 0;
}


/* the masks the first rule matching the cookie's name asks for */
static hlv_int_t
hlv_http_proxy_cookie_flags_of(hlv_http_request_t *r, hlv_array_t *rules,
    hlv_str_t *name, hlv_uint_t *mask)
{
    hlv_int_t                       rc;
    hlv_str_t                       text;
    hlv_http_proxy_cookie_flags_t  *pcf;

    *mask = 0;

    pcf = hlv_array_elts<hlv_http_proxy_cookie_flags_t>(rules);

    for (hlv_uint_t i = 0; i < rules->nelts; i++) {

        // A rule holds either a regex or a plain name; the rule's memory is cleared when it is
        // created, so a null regex means the plain name is to be compared.
        if (pcf[i].regex) {
            rc = hlv_http_regex_exec(r, pcf[i].regex, name);

            if (rc == HLV_ERROR) {
                return HLV_ERROR;
            }

            if (rc == HLV_DECLINED) {
                continue;
            }

        } else {
            if (hlv_http_complex_value(r, &pcf[i].cookie, &text) != HLV_OK) {
                return HLV_ERROR;
            }

            // Plain names are compared in full and without regard to case.
            if (text.len != name->len
                || hlv_strncasecmp(text.data, name->data, name->len) != 0)
            {
                continue;
            }
        }

        auto  *fv = hlv_array_elts<hlv_http_complex_value_t>(
                        &pcf[i].flags_values);

        for (hlv_uint_t j = 0; j < pcf[i].flags_values.nelts; j++) {

            // Flags may contain variables, so they are resolved and looked up for each response. A
            // text that is in no table entry, including an empty one, adds no bits.
            if (hlv_http_complex_value(r, &fv[j], &text) != HLV_OK) {
                return HLV_ERROR;
            }

            for (hlv_conf_bitmask_t *m = hlv_http_proxy_cookie_flags_masks;
                 m->name.len; m++)
            {
                if (m->name.len == text.len
                    && hlv_strncasecmp(m->name.data, text.data, text.len)
                       == 0)
                {
                    *mask |= m->mask;
                    break;
                }
            }
        }

        // The first matching rule ends the search even if its flags came to nothing, so a rule for
        // one cookie has to stand before a broader one that also covers it.
        return HLV_OK;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_proxy_push_attr(hlv_array_t *attrs, const char *name,
    const char *value)
{
    hlv_http_proxy_attr_t  *a;

    a = hlv_array_push_type<hlv_http_proxy_attr_t>(attrs);
    if (a == NULL) {
        return HLV_ERROR;
    }

    // The casts drop const from string literals, so these attributes must never be edited in
    // place. They are not, because the domain and path rules run before any attribute is pushed.
    a->name.data = (u_char *) name;
    a->name.len = strlen(name);

    if (value) {
        a->value.data = (u_char *) value;
        a->value.len = strlen(value);

    } else {
        a->value.data = NULL;
        a->value.len = 0;
    }

    return HLV_OK;
}


// The order of the entries is the precedence: when a rule asks for both "samesite=lax" and
// "samesite=strict", Strict is found first and wins.
static const struct {
    hlv_uint_t   bit;
    const char  *lower;
    const char  *value;
} hlv_http_proxy_samesite[] = {
    { HLV_HTTP_PROXY_COOKIE_SAMESITE_STRICT, "strict", "Strict" },
    { HLV_HTTP_PROXY_COOKIE_SAMESITE_LAX, "lax", "Lax" },
    { HLV_HTTP_PROXY_COOKIE_SAMESITE_NONE, "none", "None" },
};


/* the samesite value asked for, strongest first; null for none */
static const char *
hlv_http_proxy_samesite_of(hlv_uint_t *mask, const char **lower)
{
    // The lower output is written only on a match, so callers may read it only when the result is
    // not null.
    for (const auto &s : hlv_http_proxy_samesite) {
        if (*mask & s.bit) {
            *lower = s.lower;
            return s.value;
        }
    }

    return NULL;
}


static hlv_int_t
hlv_http_proxy_edit_cookie_flags(hlv_array_t *attrs, hlv_uint_t mask)
{
    const char             *lower, *same;
    hlv_http_proxy_attr_t  *a;

    a = hlv_array_elts<hlv_http_proxy_attr_t>(attrs);

    // Element 0 is the cookie's own name and value, so the loop starts at 1; a cookie that happens
    // to be called "secure" is not mistaken for the flag.
    for (hlv_uint_t i = 1; i < attrs->nelts; i++) {

        if (hlv_http_proxy_attr_is(&a[i], "secure")) {
            if (mask & HLV_HTTP_PROXY_COOKIE_SECURE_ON) {
                mask &= ~HLV_HTTP_PROXY_COOKIE_SECURE_ON;

            } else if (mask & HLV_HTTP_PROXY_COOKIE_SECURE_OFF) {
                // Removal only marks the element, so indexes stay valid during the loop and the
                // rebuild skips it.
                a[i].name.data = NULL;
            }

        } else if (hlv_http_proxy_attr_is(&a[i], "httponly")) {
            if (mask & HLV_HTTP_PROXY_COOKIE_HTTPONLY_ON) {
                mask &= ~HLV_HTTP_PROXY_COOKIE_HTTPONLY_ON;

            } else if (mask & HLV_HTTP_PROXY_COOKIE_HTTPONLY_OFF) {
                a[i].name.data = NULL;
            }

        } else if (hlv_http_proxy_attr_is(&a[i], "samesite")) {
            same = hlv_http_proxy_samesite_of(&mask, &lower);

            if (same) {
                size_t  len = strlen(lower);

                // A value that already agrees apart from case is left as the backend wrote it, so
                // "samesite=LAX" stays unchanged for "samesite=lax", while "samesite=none" becomes
                // "SameSite=Lax".
                if (!(a[i].value.data && a[i].value.len == len
                      && hlv_strncasecmp(a[i].value.data, (u_char *) lower,
                                         len) == 0))
                {
                    hlv_str_set(&a[i].name, "SameSite");
                    a[i].value.data = (u_char *) same;
                    a[i].value.len = strlen(same);
                }

                // All three value bits are cleared, not just the one applied, or a weaker value
                // asked for by the same rule would be appended as a second SameSite.
                mask &= ~(HLV_HTTP_PROXY_COOKIE_SAMESITE_STRICT
                          |HLV_HTTP_PROXY_COOKIE_SAMESITE_LAX
                          |HLV_HTTP_PROXY_COOKIE_SAMESITE_NONE);

            } else if (mask & HLV_HTTP_PROXY_COOKIE_SAMESITE_OFF) {
                a[i].name.data = NULL;
            }
        }

        /* the array may have moved */
        a = hlv_array_elts<hlv_http_proxy_attr_t>(attrs);
    }

    if ((mask & HLV_HTTP_PROXY_COOKIE_SECURE_ON)
        && hlv_http_proxy_push_attr(attrs, "Secure", NULL) != HLV_OK)
    {
        return HLV_ERROR;
    }

    if ((mask & HLV_HTTP_PROXY_COOKIE_HTTPONLY_ON)
        && hlv_http_proxy_push_attr(attrs, "HttpOnly", NULL) != HLV_OK)
    {
        return HLV_ERROR;
    }

    same = hlv_http_proxy_samesite_of(&mask, &lower);

    if (same && hlv_http_proxy_push_attr(attrs, "SameSite", same) != HLV_OK) {
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* "name=value; attr=value; flag", removed attributes left out */
static hlv_int_t
hlv_http_proxy_rebuild_cookie(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_array_t *attrs)
{
    size_t                  len;
    u_char                 *p;
    hlv_http_proxy_attr_t  *a;

    a = hlv_array_elts<hlv_http_proxy_attr_t>(attrs);

    len = 0;

    for (hlv_uint_t i = 0; i < attrs->nelts; i++) {
        if (a[i].name.data == NULL) {
            continue;
        }

        // Two bytes are counted for "; " on every kept attribute although the first one has none,
        // so the sum is an upper bound. For "a=b; Secure" it is 5 + 8 = 13 against 11 bytes
        // written.
        len += a[i].name.len + 2;

        if (a[i].value.data) {
            len += 1 + a[i].value.len;
        }
    }

    p = hlv_pnalloc_type<u_char>(r->pool, len + 1);
    if (p == NULL) {
        return HLV_ERROR;
    }

    // The old bytes are no longer reachable through the header from here, but the attributes still
    // point into them, so the result needs memory of its own.
    h->value.data = p;

    for (hlv_uint_t i = 0; i < attrs->nelts; i++) {
        if (a[i].name.data == NULL) {
            continue;
        }

        // A pointer past the start means something has been written. Element 0 has a value by this
        // point, so it always writes at least its "=".
        if (p != h->value.data) {
            *p++ = ';'; *p++ = ' ';
        }

        p = hlv_cpymem(p, a[i].name.data, a[i].name.len);

        if (a[i].value.data) {
            *p++ = '=';
            p = hlv_cpymem(p, a[i].value.data, a[i].value.len);
        }
    }

    *p = '\0';

    // The length is taken from what was written, not from the estimate above.
    h->value.len = p - h->value.data;

    return HLV_OK;
}


hlv_int_t
hlv_http_proxy_rewrite_cookie(hlv_http_request_t *r, hlv_table_elt_t *h)
{
    hlv_int_t                   rc;
    hlv_uint_t                  mask;
    hlv_array_t                 attrs;
    hlv_http_proxy_attr_t      *a;
    hlv_http_proxy_loc_conf_t  *plcf;

    plcf = hlv_http_get_module_loc_conf<hlv_http_proxy_loc_conf_t>(
               r, hlv_http_proxy_module);

    if (hlv_array_init(&attrs, r->pool, 2, sizeof(hlv_http_proxy_attr_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (hlv_http_proxy_parse_cookie(&h->value, &attrs) != HLV_OK) {
        return HLV_ERROR;
    }

    // The element pointer is fetched only after parsing, since pushes can move the array. It stays
    // valid up to the flag editing, which is the next step that may push.
    a = hlv_array_elts<hlv_http_proxy_attr_t>(&attrs);

    // Without an "=" in the first part there is no cookie name to match, and the header is passed
    // on as it is.
    if (a[0].value.data == NULL) {
        return HLV_DECLINED;
    }

    bool  changed = false;

    for (hlv_uint_t i = 1; i < attrs.nelts; i++) {
        hlv_array_t  *rules;

        if (a[i].value.data == NULL) {
            continue;
        }

        if (plcf->cookie_domains && hlv_http_proxy_attr_is(&a[i], "domain")) {
            rules = plcf->cookie_domains;

        } else if (plcf->cookie_paths
                   && hlv_http_proxy_attr_is(&a[i], "path"))
        {
            rules = plcf->cookie_paths;

        } else {
            continue;
        }

        // The rewrite works on the slice and may shift bytes inside the header's text. With
        // "/one/" to "/", the "/one/x" in "a=b; Path=/one/x; Secure" shrinks to "/x" and leaves
        // stale bytes behind it, so any change must be followed by the rebuild.
        rc = hlv_http_proxy_apply_rules(r, &a[i].value, 0, rules);

        if (rc == HLV_ERROR) {
            return HLV_ERROR;
        }

        // An earlier change has to survive a later attribute that declines, hence the accumulated
        // flag.
        changed = changed || rc == HLV_OK;
    }

    if (plcf->cookie_flags) {
        if (hlv_http_proxy_cookie_flags_of(r, plcf->cookie_flags, &a[0].name,
                                           &mask)
            != HLV_OK)
        {
            return HLV_ERROR;
        }

        // A nonzero mask counts as a change even if the cookie already had the flags asked for;
        // the header is then rebuilt with normalized spacing.
        if (mask) {
            if (hlv_http_proxy_edit_cookie_flags(&attrs, mask) != HLV_OK) {
                return HLV_ERROR;
            }

            changed = true;
        }
    }

    // A declining rule writes nothing, so the original header is still intact here.
    if (!changed) {
        return HLV_DECLINED;
    }

    return hlv_http_proxy_rebuild_cookie(r, h, &attrs);
}


/* configuration */

static hlv_int_t
hlv_http_proxy_compile(hlv_conf_t *cf, hlv_str_t *text,
    hlv_http_complex_value_t *cv)
{
    // The empty braces zero the structure, so options not set below stay off.
    hlv_http_compile_complex_value_t  ccv{};

    ccv.cf = cf;
    ccv.value = text;
    ccv.complex_value = cv;

    return hlv_http_compile_complex_value(&ccv);
}


static hlv_http_regex_t *
hlv_http_proxy_regex(hlv_conf_t *cf, hlv_str_t *text, bool caseless)
{
    u_char               errstr[HLV_MAX_CONF_ERRSTR];
    hlv_regex_compile_t  rc;

    hlv_memzero(&rc, sizeof(hlv_regex_compile_t));

    rc.pattern = *text;
    // The error buffer is on this stack frame, so any message in it is usable only until this
    // function returns.
    rc.err.len = HLV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    if (caseless) {
        rc.options = HLV_REGEX_CASELESS;
    }

    return hlv_http_regex_compile(cf, &rc);
}


static hlv_int_t
hlv_http_proxy_rewrite_regex(hlv_conf_t *cf, hlv_http_proxy_rewrite_t *pr,
    hlv_str_t *regex, bool caseless)
{
    pr->regex = hlv_http_proxy_regex(cf, regex, caseless);
    if (pr->regex == NULL) {
        return HLV_ERROR;
    }

    pr->handler = hlv_http_proxy_rewrite_regex_handler;

    return HLV_OK;
}


/*
 * The rules of one directive at one level: "off" alone stops them, and a
 * level with "off" takes no rules.  HLV_DONE for "off", HLV_OK with a new
 * rule's room in *rule, or a message.
 */
static const char *
hlv_http_proxy_rule_slot(hlv_conf_t *cf, hlv_array_t **rules, size_t size,
    void **rule)
{
    // The pointer in *rules has three states: HLV_CONF_UNSET_PTR before the directive is seen,
    // NULL after "off", and otherwise an array. Callers pass a non-null return on as the error; on
    // a null return, a null *rule means "off" and anything else is the element to fill.
    hlv_str_t  *value = hlv_array_elts<hlv_str_t>(cf->args);

    if (*rules == NULL) {
        return "is duplicate";
    }

    if (cf->args->nelts == 2 && hlv_strcmp(value[1].data, "off") == 0) {
        // An "off" after a rule is refused here and a rule after "off" is refused above, so the
        // order of the two makes no difference.
        if (*rules != HLV_CONF_UNSET_PTR) {
            return "is duplicate";
        }

        *rules = NULL;
        *rule = NULL;

        return NULL;
    }

    if (*rules == HLV_CONF_UNSET_PTR) {
        *rules = hlv_array_create(cf->pool, 1, size);
        if (*rules == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    *rule = hlv_array_push(*rules);
    if (*rule == NULL) {
        return HLV_CONF_ERROR;
    }

    // Clearing the element matters to the callers, which set only the members their kind of rule
    // uses. The element lies inside the array, so it should be filled before the next push can
    // move it.
    hlv_memzero(*rule, size);

    return NULL;
}


/* the rule proxy_redirect default and the merge make from the pass URL */
static hlv_int_t
hlv_http_proxy_default_redirect(hlv_conf_t *cf,
    hlv_http_proxy_loc_conf_t *plcf, hlv_http_proxy_rewrite_t *pr)
{
    hlv_str_t  pattern;

    pr->handler = hlv_http_proxy_rewrite_complex_handler;

    if (plcf->vars.uri.len) {
        pr->complex.value = plcf->url;
        pr->replacement.value = plcf->location;

    } else {
        pattern.len = plcf->url.len + 1;
        pattern.data = hlv_pnalloc_type<u_char>(cf->pool, pattern.len);
        if (pattern.data == NULL) {
            return HLV_ERROR;
        }

        hlv_memcpy(pattern.data, plcf->url.data, plcf->url.len);
        pattern.data[plcf->url.len] = '/';

        pr->complex.value = pattern;
        hlv_str_set(&pr->replacement.value, "/");
    }

    return HLV_OK;
}


char *
hlv_http_proxy_redirect(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    void                       *room;
    hlv_str_t                  *value;
    const char                 *rv;
    hlv_http_proxy_rewrite_t   *pr;
    hlv_http_proxy_loc_conf_t  *plcf;

    (void) cmd;

    plcf = static_cast<hlv_http_proxy_loc_conf_t *>(conf);

    // Zero is stored only by an earlier "off" at this level; an unset or enabled value goes on.
    if (plcf->redirect == 0) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // The directive's own name is counted in nelts, so 2 means a single argument. It is checked
    // before a slot is taken, so a bad word adds no rule.
    if (cf->args->nelts == 2
        && hlv_strcmp(value[1].data, "off") != 0
        && hlv_strcmp(value[1].data, "default") != 0)
    {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[1]);
        return HLV_CONF_ERROR;
    }

    rv = hlv_http_proxy_rule_slot(cf, &plcf->redirects,
                                  sizeof(hlv_http_proxy_rewrite_t), &room);
    if (rv) {
        return (char *) rv;
    }

    if (room == NULL) {
        plcf->redirect = 0;
        return HLV_CONF_OK;
    }

    // Setting this explicitly lets rules at this level take effect below a level that has "off",
    // since the merge would otherwise inherit the 0.
    plcf->redirect = 1;

    pr = static_cast<hlv_http_proxy_rewrite_t *>(room);

    if (cf->args->nelts == 2) {

        /* default */

        if (plcf->proxy_url) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "\"proxy_redirect default\" cannot be used "
                               "with \"proxy_pass\" directive with "
                               "variables");
            return HLV_CONF_ERROR;
        }

        // The default rule is built at once from the pass URL, so the order of the two directives
        // in the configuration matters.
        if (plcf->url.data == NULL) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "\"proxy_redirect default\" should be placed "
                               "after the \"proxy_pass\" directive");
            return HLV_CONF_ERROR;
        }

        return hlv_http_proxy_default_redirect(cf, plcf, pr) == HLV_OK
               ? HLV_CONF_OK : HLV_CONF_ERROR;
    }

    if (value[1].data[0] == '~') {
        bool       caseless = value[1].len > 1 && value[1].data[1] == '*';
        hlv_str_t  re;

        re.len = value[1].len - (caseless ? 2 : 1);
        re.data = value[1].data + (caseless ? 2 : 1);

        if (hlv_http_proxy_rewrite_regex(cf, pr, &re, caseless) != HLV_OK) {
            return HLV_CONF_ERROR;
        }

    } else {
        if (hlv_http_proxy_compile(cf, &value[1], &pr->complex) != HLV_OK) {
            return HLV_CONF_ERROR;
        }

        pr->handler = hlv_http_proxy_rewrite_complex_handler;
    }

    if (hlv_http_proxy_compile(cf, &value[2], &pr->replacement) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


/* proxy_cookie_domain and proxy_cookie_path: rules over one attribute */
static char *
hlv_http_proxy_cookie_rule(hlv_conf_t *cf, hlv_array_t **rules, bool domain)
{
    void                      *room;
    hlv_str_t                 *value;
    const char                *rv;
    hlv_http_proxy_rewrite_t  *pr;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (cf->args->nelts == 2 && hlv_strcmp(value[1].data, "off") != 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[1]);
        return HLV_CONF_ERROR;
    }

    rv = hlv_http_proxy_rule_slot(cf, rules, sizeof(hlv_http_proxy_rewrite_t),
                                  &room);
    if (rv) {
        return (char *) rv;
    }

    if (room == NULL) {
        return HLV_CONF_OK;
    }

    pr = static_cast<hlv_http_proxy_rewrite_t *>(room);

    // An expression gets no dot handling, unlike a plain domain: it is run on the attribute value
    // as sent, including any leading dot.
    if (value[1].data[0] == '~') {
        /* a domain pattern is always caseless, "~*" is not special */
        bool       caseless = domain
                              || (value[1].len > 1 && value[1].data[1] == '*');
        size_t     skip = (!domain && caseless) ? 2 : 1;
        hlv_str_t  re;

        re.len = value[1].len - skip;
        re.data = value[1].data + skip;

        if (hlv_http_proxy_rewrite_regex(cf, pr, &re, caseless) != HLV_OK) {
            return HLV_CONF_ERROR;
        }

    } else {
        if (domain) {
            // The dot is dropped from both the pattern and the replacement because the domain
            // handler skips the one in the cookie. Left in the pattern it would never match
            // ".b.example", and left in the replacement it would be doubled. Dots that come from
            // variables are not covered, as only the configured text is seen here.
            for (hlv_uint_t i = 1; i <= 2; i++) {
                if (value[i].data[0] == '.') {
                    value[i].len--;
                    value[i].data++;
                }
            }
        }

        if (hlv_http_proxy_compile(cf, &value[1], &pr->complex) != HLV_OK) {
            return HLV_CONF_ERROR;
        }

        // A domain must match as a whole, a path only as a case-sensitive prefix.
        pr->handler = domain ? hlv_http_proxy_rewrite_domain_handler
                             : hlv_http_proxy_rewrite_complex_handler;
    }

    if (hlv_http_proxy_compile(cf, &value[2], &pr->replacement) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


char *
hlv_http_proxy_cookie_domain(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    (void) cmd;

    return hlv_http_proxy_cookie_rule(
               cf, &static_cast<hlv_http_proxy_loc_conf_t *>(conf)
                       ->cookie_domains, true);
}


char *
hlv_http_proxy_cookie_path(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    (void) cmd;

    return hlv_http_proxy_cookie_rule(
               cf, &static_cast<hlv_http_proxy_loc_conf_t *>(conf)
                       ->cookie_paths, false);
}


char *
hlv_http_proxy_cookie_flags(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    void                           *room;
    hlv_str_t                      *value;
    const char                     *rv;
    hlv_http_proxy_loc_conf_t      *plcf;
    hlv_http_proxy_cookie_flags_t  *pcf;

    (void) cmd;

    plcf = static_cast<hlv_http_proxy_loc_conf_t *>(conf);

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (cf->args->nelts == 2 && hlv_strcmp(value[1].data, "off") != 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[1]);
        return HLV_CONF_ERROR;
    }

    rv = hlv_http_proxy_rule_slot(cf, &plcf->cookie_flags,
                                  sizeof(hlv_http_proxy_cookie_flags_t),
                                  &room);
    if (rv) {
        return (char *) rv;
    }

    if (room == NULL) {
        return HLV_CONF_OK;
    }

    pcf = static_cast<hlv_http_proxy_cookie_flags_t *>(room);

    if (value[1].data[0] == '~') {
        hlv_str_t  re;

        re.len = value[1].len - 1;
        re.data = value[1].data + 1;

        // Cookie name expressions are always caseless, so only the "~" is skipped and a following
        // "*" would be part of the expression.
        pcf->regex = hlv_http_proxy_regex(cf, &re, true);
        if (pcf->regex == NULL) {
            return HLV_CONF_ERROR;
        }

    } else if (hlv_http_proxy_compile(cf, &value[1], &pcf->cookie) != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    // The directive's name and the cookie's name are not flags, so "proxy_cookie_flags one secure
    // samesite=lax" has nelts 4 and room for 2.
    if (hlv_array_init(&pcf->flags_values, cf->pool, cf->args->nelts - 2,
                       sizeof(hlv_http_complex_value_t))
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    for (hlv_uint_t i = 2; i < cf->args->nelts; i++) {
        auto  *cv = hlv_array_push_type<hlv_http_complex_value_t>(
                        &pcf->flags_values);
        // The words are only compiled here and not checked against the table of masks, since a
        // variable has its value only during a request.
        if (cv == NULL
            || hlv_http_proxy_compile(cf, &value[i], cv) != HLV_OK)
        {
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}


char *
hlv_http_proxy_merge_rewrites(hlv_conf_t *cf, hlv_http_proxy_loc_conf_t *conf,
    hlv_http_proxy_loc_conf_t *prev, bool pass_here)
{
    hlv_http_proxy_rewrite_t  *pr;

    // This is merged first because everything below depends on it. An inherited "off" arrives as 0
    // and drops the rules; with nothing set at either level the result is 1.
    hlv_conf_merge_value(conf->redirect, prev->redirect, 1);

    if (conf->redirect) {

        // Rules set at this level replace the inherited ones entirely; the two lists are never
        // joined.
        if (conf->redirects == HLV_CONF_UNSET_PTR) {
            conf->redirects = prev->redirects;
        }

        if (conf->redirects == HLV_CONF_UNSET_PTR) {
            conf->redirects = NULL;
        }

        // The default rule is made only if no rules were set or inherited and the caller says the
        // pass belongs to this level, because it is built from this level's own URL.
        if (conf->redirects == NULL && pass_here) {

            conf->redirects = hlv_array_create(cf->pool, 1,
                                            sizeof(hlv_http_proxy_rewrite_t));
            if (conf->redirects == NULL) {
                return HLV_CONF_ERROR;
            }

            pr = hlv_array_push_type<hlv_http_proxy_rewrite_t>(
                     conf->redirects);
            if (pr == NULL) {
                return HLV_CONF_ERROR;
            }

            // The default rule fills in only part of the structure, so the rest has to be zero, as
            // it is for a rule made by the directive.
            hlv_memzero(pr, sizeof(hlv_http_proxy_rewrite_t));

            if (hlv_http_proxy_default_redirect(cf, conf, pr) != HLV_OK) {
                return HLV_CONF_ERROR;
            }
        }

    } else {
        conf->redirects = NULL;
    }

    // An "off" has left NULL, which differs from the unset pointer, so it blocks the parent's
    // rules and does not inherit them.
    hlv_conf_merge_ptr_value(conf->cookie_domains, prev->cookie_domains, NULL);
    hlv_conf_merge_ptr_value(conf->cookie_paths, prev->cookie_paths, NULL);
    hlv_conf_merge_ptr_value(conf->cookie_flags, prev->cookie_flags, NULL);

    return HLV_CONF_OK;
}
