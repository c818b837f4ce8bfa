/*
 * The CGI variables of the FastCGI, uwsgi and SCGI gateways, and the
 * CGI-style response header of uwsgi and SCGI.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_cgi.h>


// Turns compiled parameter sets and client headers into gateway variables, reads CGI-style
// response headers back, and sets up the upstream for both. At configuration time each set becomes
// two byte programs, one yielding lengths and one writing bytes. Per request, hlv_http_cgi_size
// runs the length programs and records the headers to leave out; hlv_http_cgi_write then replays
// both sources into the buffer, so the two must run in that order on one hlv_http_cgi_t. On the
// way back, hlv_http_cgi_process_header resumes through r->state and the context until the header
// ends, then settles the status.
hlv_keyval_t  hlv_http_cgi_cache_headers[] = {
    { hlv_string("HTTP_IF_MODIFIED_SINCE"),
      hlv_string("$upstream_cache_last_modified") },
    { hlv_string("HTTP_IF_UNMODIFIED_SINCE"), hlv_string("") },
    { hlv_string("HTTP_IF_NONE_MATCH"), hlv_string("$upstream_cache_etag") },
    { hlv_string("HTTP_IF_MATCH"), hlv_string("") },
    { hlv_string("HTTP_RANGE"), hlv_string("") },
    { hlv_string("HTTP_IF_RANGE"), hlv_string("") },
    { hlv_null_string, hlv_null_string }
};


/* a constant the length program yields: a name's length or a flag */
static hlv_int_t
hlv_http_cgi_add_len(hlv_array_t *lengths, size_t len)
{
    /* the programs are arrays of bytes */
    auto  *copy = static_cast<hlv_http_script_copy_code_t *>(
                      hlv_array_push_n(lengths,
                                       sizeof(hlv_http_script_copy_code_t)));
    if (copy == NULL) {
        return HLV_ERROR;
    }

    // The cast goes through void * because a length code returns a size while the field is typed
    // for codes that return nothing; the walk casts it back before calling.
    copy->code = (hlv_http_script_code_pt) (void *)
                     hlv_http_script_copy_len_code;
    copy->len = len;

    return HLV_OK;
}


// Appends the zero word that ends a program. Readers test the word at ip before calling through
// it, so a program without this end would run on into whatever bytes follow.
static hlv_int_t
hlv_http_cgi_add_null(hlv_array_t *codes)
{
    auto  *code = static_cast<uintptr_t *>(hlv_array_push_n(codes,
                                                            sizeof(uintptr_t)));
    if (code == NULL) {
        return HLV_ERROR;
    }

    *code = (uintptr_t) NULL;

    return HLV_OK;
}


/* one parameter: its name, its skip_empty flag and its value's codes */
static hlv_int_t
hlv_http_cgi_compile_param(hlv_conf_t *cf, hlv_http_cgi_params_t *params,
    hlv_http_upstream_param_t *src)
{
    size_t                        size;
    hlv_http_script_compile_t     sc;
    hlv_http_script_copy_code_t  *copy;

    // These two records must come first and in this order, since the walk calls them blindly as
    // name length and skip_empty before it looks for the end of the value. For a name A with the
    // value xy the lengths program yields 1, the flag, then 2, and a null word closes it.
    if (hlv_http_cgi_add_len(params->lengths, src->key.len) != HLV_OK
        || hlv_http_cgi_add_len(params->lengths, src->skip_empty) != HLV_OK)
    {
        return HLV_ERROR;
    }

    // The name's bytes sit right behind the record, and the size is rounded up so that the next
    // code pointer in the byte array stays aligned. With a 16-byte record and 8-byte pointers,
    // QUERY_STRING takes 16 + 12 = 28 bytes, rounded to 32.
    size = hlv_align(sizeof(hlv_http_script_copy_code_t) + src->key.len,
                     sizeof(uintptr_t));

    copy = static_cast<hlv_http_script_copy_code_t *>(
               hlv_array_push_n(params->values, size));
    // The push may move the array, so this pointer is good only until the next push to values; the
    // record is filled in completely before the value is compiled.
    if (copy == NULL) {
        return HLV_ERROR;
    }

    copy->code = hlv_http_script_copy_code;
    copy->len = src->key.len;

    hlv_memcpy((u_char *) copy + sizeof(hlv_http_script_copy_code_t),
               src->key.data, src->key.len);

    sc.cf = cf;
    sc.source = &src->value;
    // The arrays are handed over by address, and the value's codes are appended to the same two
    // programs right after the name. Nothing else here sets flushes, which hlv_http_cgi_size later
    // reads.
    sc.flushes = &params->flushes;
    sc.lengths = &params->lengths;
    sc.values = &params->values;

    if (hlv_http_script_compile(&sc) != HLV_OK) {
        return HLV_ERROR;
    }

    // One null in each program closes this parameter, which keeps the two in step: the walk leaves
    // a value in lengths and in values at matching places.
    if (hlv_http_cgi_add_null(params->lengths) != HLV_OK
        || hlv_http_cgi_add_null(params->values) != HLV_OK)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* the source list: params_source, then the defaults it does not name */
static hlv_array_t *
hlv_http_cgi_source(hlv_conf_t *cf, hlv_http_cgi_conf_t *conf,
    hlv_keyval_t *defaults)
{
    hlv_uint_t                  i, n;
    hlv_keyval_t               *h;
    hlv_array_t                *a;
    hlv_http_upstream_param_t  *src, *s;

    n = conf->params_source ? conf->params_source->nelts : 0;

    // Without defaults the configured array itself is returned, not a copy. The caller has already
    // dealt with both being null, so a null result from here can be taken as a failure.
    if (defaults == NULL) {
        return conf->params_source;
    }

    // The merged list lives in the temporary pool because it is needed only while the programs are
    // built; the names are copied into the programs themselves.
    a = hlv_array_create(cf->temp_pool, n + 8,
                         sizeof(hlv_http_upstream_param_t));
    if (a == NULL) {
        return NULL;
    }

    src = conf->params_source
          ? hlv_array_elts<hlv_http_upstream_param_t>(conf->params_source)
          : NULL;

    for (i = 0; i < n; i++) {
        s = hlv_array_push_type<hlv_http_upstream_param_t>(a);
        if (s == NULL) {
            return NULL;
        }

        *s = src[i];
    }

    // The table ends at the first entry with an empty key. The comparison ignores case, so a
    // configured http_range line also keeps the HTTP_RANGE default out.
    for (h = defaults; h->key.len; h++) {

        for (i = 0; i < n; i++) {
            if (src[i].key.len == h->key.len
                && hlv_strncasecmp(src[i].key.data, h->key.data, h->key.len)
                   == 0)
            {
                break;
            }
        }

        if (i < n) {
            continue;
        }

        s = hlv_array_push_type<hlv_http_upstream_param_t>(a);
        if (s == NULL) {
            return NULL;
        }

        // With skip_empty set, a default whose variable turns out empty is not sent at all. A
        // request with nothing in $upstream_cache_etag thus carries no HTTP_IF_NONE_MATCH rather
        // than an empty one.
        s->key = h->key;
        s->value = h->value;
        s->skip_empty = 1;
    }

    return a;
}


// Works through the merged source once, filling two things: the programs that write the
// parameters, and a hash of header names that hlv_http_cgi_suppressed looks up per request. The
// built flag is set only on success and makes later calls return at once, which lets inherited
// sets be passed in again.
hlv_int_t
hlv_http_cgi_init_params(hlv_conf_t *cf, hlv_http_cgi_conf_t *conf,
    hlv_http_cgi_params_t *params, hlv_keyval_t *defaults,
    const char *hash_name)
{
    hlv_uint_t                  i;
    hlv_array_t                 headers_names, *source;
    hlv_hash_key_t             *hk;
    hlv_hash_init_t             hash;
    hlv_http_upstream_param_t  *src;

    if (params->built) {
        return HLV_OK;
    }

    // Nothing to send still counts as built. The programs stay null, and the request code checks
    // lengths for null before it uses them.
    if (conf->params_source == NULL && defaults == NULL) {
        params->built = 1;
        return HLV_OK;
    }

    source = hlv_http_cgi_source(cf, conf, defaults);
    if (source == NULL) {
        return HLV_ERROR;
    }

    // The element size is 1, so the arrays hold raw bytes and the counts are starting capacities
    // in bytes. Records of different sizes can then be pushed one after another.
    params->lengths = hlv_array_create(cf->pool, 64, 1);
    params->values = hlv_array_create(cf->pool, 512, 1);

    if (params->lengths == NULL || params->values == NULL
        || hlv_array_init(&headers_names, cf->temp_pool, 4,
                          sizeof(hlv_hash_key_t))
           != HLV_OK)
    {
        return HLV_ERROR;
    }

    src = hlv_array_elts<hlv_http_upstream_param_t>(source);

    for (i = 0; i < source->nelts; i++) {

        // The name must be longer than the prefix, as a bare HTTP_ would leave an empty header
        // name to hash.
        if (src[i].key.len > sizeof("HTTP_") - 1
            && hlv_strncmp(src[i].key.data, "HTTP_", sizeof("HTTP_") - 1)
               == 0)
        {
            hk = hlv_array_push_type<hlv_hash_key_t>(&headers_names);
            if (hk == NULL) {
                return HLV_ERROR;
            }

            // The key points into the parameter's own name past the prefix: HTTP_IF_RANGE, 13
            // bytes, becomes IF_RANGE, 8 bytes. It is hashed in lower case because the request
            // side lowers the client's header names too.
            hk->key.len = src[i].key.len - 5;
            hk->key.data = src[i].key.data + 5;
            hk->key_hash = hlv_hash_key_lc(hk->key.data, hk->key.len);
            // The lookup reports a match by a non-null value, so the value only has to differ from
            // null.
            hk->value = (void *) 1;

            /* an empty one only suppresses the client's header */
            if (src[i].value.len == 0) {
                continue;
            }
        }

        if (hlv_http_cgi_compile_param(cf, params, &src[i]) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    // A second null after the last parameter's own one ends the whole set. Only lengths needs it,
    // because the walk is driven by lengths and never looks for the end of values. A set with
    // names to suppress but nothing to send is just this one word.
    if (hlv_http_cgi_add_null(params->lengths) != HLV_OK) {
        return HLV_ERROR;
    }

    // This counts names to suppress, not parameters to send; at zero a request skips the lowering
    // and the hash lookup.
    params->number = headers_names.nelts;

    hash.hash = &params->hash;
    hash.key = hlv_hash_key_lc;
    hash.max_size = 512;
    hash.bucket_size = 64;
    hash.name = (char *) hash_name;
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (hlv_hash_init(&hash, hlv_array_elts<hlv_hash_key_t>(&headers_names),
                      headers_names.nelts)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    params->built = 1;

    return HLV_OK;
}


char *
hlv_http_cgi_merge_params(hlv_conf_t *cf, hlv_http_cgi_conf_t *conf,
    hlv_http_cgi_conf_t *prev, bool cache, const char *hash_name)
{
    // The structures are copied, so both levels share the same arrays and hash. If the outer level
    // is already built, its built flag comes along and the calls below have nothing to do.
    if (conf->params_source == NULL) {
        conf->params = prev->params;
        conf->params_cache = prev->params_cache;
        conf->params_source = prev->params_source;
    }

    if (hlv_http_cgi_init_params(cf, conf, &conf->params, NULL, hash_name)
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    // The cache set is compiled from the same params_source as the plain one and differs only by
    // the defaults added to it.
    if (cache
        && hlv_http_cgi_init_params(cf, conf, &conf->params_cache,
                                    hlv_http_cgi_cache_headers, hash_name)
           != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    /* the http level's sets are built once, for every server */
    if (!prev->params.built && conf->params_source == prev->params_source) {
        prev->params = conf->params;
        prev->params_cache = conf->params_cache;
    }

    return HLV_CONF_OK;
}


/* the parameters, a pass over the set's programs: their sizes added to
 * *len (pp null), or their bytes written at *pp */
static void
hlv_http_cgi_params(hlv_http_cgi_t *cgi, u_char **pp, size_t *len)
{
    size_t                        n, v;
    hlv_uint_t                    skip_empty;
    hlv_http_script_code_pt       code;
    hlv_http_script_len_code_pt   lcode;
    hlv_http_cgi_params_t        *params = cgi->params;
    hlv_http_script_engine_t      e, le;

    if (params->lengths == NULL) {
        return;
    }

    // The two engines advance separately: le through the lengths program and e through the values
    // program. Every parameter must move both past its closing null, even one that is dropped, or
    // the next parameter would pair one name's length with another's bytes.
    le.ip = static_cast<u_char *>(params->lengths->elts);
    le.request = cgi->request;
    // The variables were flushed once in hlv_http_cgi_size, before both passes. Flushing again
    // between them could give a value another length than the one already counted.
    le.flushed = 1;

    e.ip = params->values ? static_cast<u_char *>(params->values->elts)
                          : NULL;
    e.pos = pp ? *pp : NULL;
    e.request = cgi->request;
    e.flushed = 1;

    while (*(uintptr_t *) le.ip) {

        lcode = *(hlv_http_script_len_code_pt *) le.ip;
        n = lcode(&le);

        lcode = *(hlv_http_script_len_code_pt *) le.ip;
        skip_empty = lcode(&le);

        // The body fetches the code and the loop step runs it, which also advances le.ip. A value
        // made of a 3-byte literal and a 4-byte variable ends with v = 7; an empty value has no
        // codes and leaves 0.
        for (v = 0; *(uintptr_t *) le.ip; v += lcode(&le)) {
            lcode = *(hlv_http_script_len_code_pt *) le.ip;
        }

        le.ip += sizeof(uintptr_t);

        if (pp == NULL) {
            if (!(skip_empty && v == 0)) {
                *len += cgi->encoder->size(n, v);
            }

            continue;
        }

        /* a dropped parameter's codes run without writing */
        e.skip = skip_empty && v == 0;

        // The encoder gets both lengths before the name because a protocol may put them ahead of
        // the pair.
        if (!e.skip) {
            e.pos = cgi->encoder->name(e.pos, n, v);
        }

        // The first code of each parameter copies its name. It is run apart from the rest so that
        // the encoder can write its bytes between name and value.
        code = *(hlv_http_script_code_pt *) e.ip;
        code(&e);

        if (!e.skip) {
            e.pos = cgi->encoder->value(e.pos, v);
        }

        while (*(uintptr_t *) e.ip) {
            code = *(hlv_http_script_code_pt *) e.ip;
            code(&e);
        }

        e.ip += sizeof(uintptr_t);

        if (!e.skip) {
            e.pos = cgi->encoder->end(e.pos);
        }

        e.skip = 0;
    }

    if (pp) {
        *pp = e.pos;
    }
}


// A linear search by address, not by name: the entries recorded are the request's own header
// elements, so two lines with the same name remain distinct.
static bool
hlv_http_cgi_is_ignored(hlv_http_cgi_t *cgi, hlv_table_elt_t *h)
{
    for (hlv_uint_t i = 0; i < cgi->nignored; i++) {
        if (cgi->ignored[i] == h) {
            return true;
        }
    }

    return false;
}


/*
 * Whether a client header stays out: an HTTP_ parameter names it, or it
 * is Proxy, which CGI programs take for their outgoing proxy (a
 * *_param HTTP_PROXY line still sets that variable).
 */
static hlv_int_t
hlv_http_cgi_suppressed(hlv_http_cgi_t *cgi, hlv_table_elt_t *h)
{
    size_t                  n;
    hlv_uint_t              key;
    hlv_http_cgi_params_t  *params = cgi->params;

    if (h->key.len == sizeof("Proxy") - 1
        && hlv_strncasecmp(h->key.data, (u_char *) "Proxy", sizeof("Proxy") - 1) == 0)
    {
        return 1;
    }

    if (params->number == 0) {
        return 0;
    }

    // The scratch buffer is kept across headers and grown only for a longer name, with 16 bytes to
    // spare: a 20-byte name allocates 36, and a later 30-byte one reuses them. Its content need
    // not survive, as each lookup rewrites it. The size must start at zero for the first
    // allocation to happen.
    if (cgi->lowcase_size < h->key.len) {
        cgi->lowcase_size = h->key.len + 16;
        cgi->lowcase = hlv_pnalloc_type<u_char>(cgi->request->pool,
                                                cgi->lowcase_size);
        if (cgi->lowcase == NULL) {
            return HLV_ERROR;
        }
    }

    key = 0;

    for (n = 0; n < h->key.len; n++) {
        u_char  ch = h->key.data[n];

        // Lower case and underscores give the form in which the parameter names were hashed, so
        // If-Range becomes if_range and meets HTTP_IF_RANGE. The hash is computed in the same
        // pass.
        if (ch >= 'A' && ch <= 'Z') {
            ch |= 0x20;

        } else if (ch == '-') {
            ch = '_';
        }

        key = hlv_hash(key, ch);
        cgi->lowcase[n] = ch;
    }

    return hlv_hash_find(&params->hash, key, cgi->lowcase, n) != NULL;
}


/* "HTTP_" and the name upper-cased with '-' as '_' */
static u_char *
hlv_http_cgi_header_name(u_char *p, hlv_str_t *name)
{
    p = hlv_cpymem(p, "HTTP_", sizeof("HTTP_") - 1);

    for (size_t n = 0; n < name->len; n++) {
        u_char  ch = name->data[n];

        // Each byte maps to one byte, so the name always takes 5 + key.len bytes, as the size pass
        // counted.
        if (ch >= 'a' && ch <= 'z') {
            ch &= ~0x20;

        } else if (ch == '-') {
            ch = '_';
        }

        *p++ = ch;
    }

    return p;
}


/* the value with the values of the lines linked to it: Cookie lines
 * joined with "; ", the others with ", " */
static u_char *
hlv_http_cgi_header_value(u_char *p, hlv_table_elt_t *h)
{
    // Both separators are followed by a space and so take two bytes, which is why the size pass
    // can add 2 for each linked line without looking at the name.
    u_char  sep = (h->key.len == sizeof("Cookie") - 1
                   && hlv_strncasecmp(h->key.data, (u_char *) "Cookie",
                                      sizeof("Cookie") - 1) == 0)
                  ? ';' : ',';

    p = hlv_cpymem(p, h->value.data, h->value.len);

    for (hlv_table_elt_t *th = h->next; th; th = th->next) {
        *p++ = sep;
        *p++ = ' ';
        p = hlv_cpymem(p, th->value.data, th->value.len);
    }

    return p;
}


/* the client's headers: their sizes added to *len (pp null; decides
 * what is left out), or their bytes written at *pp */
static hlv_int_t
hlv_http_cgi_headers(hlv_http_cgi_t *cgi, u_char **pp, size_t *len)
{
    u_char            *p;
    size_t             n, v;
    hlv_int_t          rc;
    hlv_uint_t         i;
    hlv_list_part_t   *part;
    hlv_table_elt_t   *header, *th;

    part = &cgi->request->headers_in.headers.part;
    header = static_cast<hlv_table_elt_t *>(part->elts);

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = static_cast<hlv_table_elt_t *>(part->elts);
            i = 0;
        }

        // In the size pass this skips lines already joined to an earlier header; in the write pass
        // it also skips the suppressed ones. That is how the second pass repeats the first one's
        // choices without a lookup.
        if (hlv_http_cgi_is_ignored(cgi, &header[i])) {
            continue;
        }

        // The lengths are computed the same way in both passes. Two Accept lines with the values a
        // and b give n = 5 + 6 = 11 and v = 1 + 2 + 1 = 4, for "a, b".
        n = 5 + header[i].key.len;
        v = header[i].value.len;

        for (th = header[i].next; th; th = th->next) {
            v += 2 + th->value.len;
        }

        if (pp) {
            p = cgi->encoder->name(*pp, n, v);
            p = hlv_http_cgi_header_name(p, &header[i].key);
            p = cgi->encoder->value(p, v);
            p = hlv_http_cgi_header_value(p, &header[i]);
            *pp = cgi->encoder->end(p);
            continue;
        }

        rc = hlv_http_cgi_suppressed(cgi, &header[i]);

        if (rc == HLV_ERROR) {
            return HLV_ERROR;
        }

        // Only this entry is recorded. Lines linked to it have the same name, so they fail the
        // same test when the walk reaches them.
        if (rc) {
            cgi->ignored[cgi->nignored++] = &header[i];
            continue;
        }

        /* the linked lines go with this one */
        for (th = header[i].next; th; th = th->next) {
            cgi->ignored[cgi->nignored++] = th;
        }

        *len += cgi->encoder->size(n, v);
    }

    return HLV_OK;
}


hlv_int_t
hlv_http_cgi_size(hlv_http_cgi_t *cgi, size_t *len)
{
    hlv_uint_t           n;
    hlv_list_part_t     *part;
    hlv_http_request_t  *r = cgi->request;

    *len = 0;
    // Starting from zero lets the size pass be run again on the same structure without keeping the
    // earlier list.
    cgi->nignored = 0;

    if (cgi->params->lengths) {
        hlv_http_script_flush_no_cacheable_variables(r,
                                                     cgi->params->flushes);
    }

    hlv_http_cgi_params(cgi, NULL, len);

    if (!cgi->headers) {
        return HLV_OK;
    }

    // Lines of the same name must be linked before the walk, which follows the next pointers to
    // add up and join their values.
    if (hlv_http_link_multi_headers(r) != HLV_OK) {
        return HLV_ERROR;
    }

    n = 0;

    // An entry is recorded at most once, so the number of header lines bounds the ignored array
    // and the appends need no check. One slot is asked for even when there are no headers.
    for (part = &r->headers_in.headers.part; part; part = part->next) {
        n += part->nelts;
    }

    cgi->ignored = hlv_palloc_type<hlv_table_elt_t *>(r->pool, n ? n : 1);
    if (cgi->ignored == NULL) {
        return HLV_ERROR;
    }

    return hlv_http_cgi_headers(cgi, NULL, len);
}


u_char *
hlv_http_cgi_write(hlv_http_cgi_t *cgi, u_char *p)
{
    hlv_http_cgi_params(cgi, &p, NULL);

    // The result can be dropped because the write pass never reaches the lookup, the only step
    // that can fail. The bytes written are not checked against a limit, so the caller's buffer
    // must have at least the length the size pass gave.
    if (cgi->headers) {
        (void) hlv_http_cgi_headers(cgi, &p, NULL);
    }

    return p;
}


hlv_int_t
hlv_http_cgi_eval_address(hlv_http_request_t *r, hlv_http_cgi_conf_t *conf,
    size_t (*scheme)(hlv_http_request_t *r, hlv_str_t *url))
{
    size_t      skip;
    hlv_url_t   u;
    hlv_str_t   url;

    if (hlv_http_script_run(r, &url, conf->lengths->elts, 0,
                            conf->values->elts)
        == NULL)
    {
        return HLV_ERROR;
    }

    skip = scheme ? scheme(r, &url) : 0;

    hlv_memzero(&u, sizeof(hlv_url_t));

    u.url.len = url.len - skip;
    u.url.data = url.data + skip;

    if (hlv_http_upstream_parse_target(r, &u) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_http_upstream_set_resolved(r, &u);
}


char *
hlv_http_cgi_pass(hlv_conf_t *cf, hlv_http_upstream_conf_t *uc,
    hlv_http_cgi_conf_t *conf, hlv_http_handler_pt handler, size_t skip,
    bool redirect_vars)
{
    hlv_str_t   *value;
    hlv_url_t    u;
    hlv_uint_t   n;

    // Either a literal address or a compiled one marks the directive as already given at this
    // level.
    if (uc->upstream || conf->lengths) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    n = hlv_http_script_variables_count(&value[1]);

    /* FastCGI's location redirects whatever its address; uwsgi's and
     * SCGI's only with a literal one */
    hlv_http_upstream_pass_location(cf, handler, n == 0 || redirect_vars);

    // The skip count is not used for an address with variables, since its text is known only per
    // request; hlv_http_cgi_eval_address drops the scheme then.
    if (n) {
        return hlv_http_upstream_pass_compile(cf, &value[1], n, &conf->lengths,
                                              &conf->values);
    }

    uc->upstream = hlv_http_upstream_pass_add(cf, &u, &value[1], skip);
    if (uc->upstream == NULL) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


hlv_int_t
hlv_http_cgi_header_line(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_table_elt_t  *h;

    h = hlv_list_push_type<hlv_table_elt_t>(&u->headers_in.headers);
    if (h == NULL) {
        return HLV_ERROR;
    }

    h->hash = r->header_hash;
    h->key.len = r->header_name_end - r->header_name_start;
    h->value.len = r->header_end - r->header_start;

    // One allocation holds the name and the value, each with a closing zero, and then the
    // lower-case name without one. A name of 3 bytes and a value of 5 take 3 + 1 + 5 + 1 + 3 = 13.
    // The copies are needed because the parser's pointers lead into its read buffer.
    h->key.data = hlv_pnalloc_type<u_char>(r->pool,
                                           h->key.len + 1 + h->value.len + 1
                                           + h->key.len);
    if (h->key.data == NULL) {
        // The entry is already in the list at this point, so a zero hash marks it as one to pass
        // over.
        h->hash = 0;
        return HLV_ERROR;
    }

    h->value.data = h->key.data + h->key.len + 1;
    h->lowcase_key = h->key.data + h->key.len + 1 + h->value.len + 1;

    hlv_memcpy(h->key.data, r->header_name_start, h->key.len);
    h->key.data[h->key.len] = '\0';
    hlv_memcpy(h->value.data, r->header_start, h->value.len);
    h->value.data[h->value.len] = '\0';

    // The parser's lowered copy can be used only when it covers the whole name; if the index
    // differs from the length, the name is lowered again from the copy.
    if (h->key.len == r->lowcase_index) {
        hlv_memcpy(h->lowcase_key, r->lowcase_header, h->key.len);

    } else {
        hlv_strlow(h->lowcase_key, h->key.data, h->key.len);
    }

    h->next = NULL;

    return hlv_http_upstream_header_in(r, h);
}


// Reads the first three bytes only, so a value such as "404 Not Found" gives 404 and the reason
// text plays no part. The length check comes first because a shorter value has no three bytes to
// read.
hlv_int_t
hlv_http_cgi_status_code(const hlv_str_t *value)
{
    hlv_int_t  status;

    if (value->len < 3) {
        return HLV_ERROR;
    }

    status = hlv_atoi(value->data, 3);

    /* "000" and "099" are digits, and no status */
    if (status == HLV_ERROR || status < 100) {
        return HLV_ERROR;
    }

    return status;
}


hlv_int_t
hlv_http_cgi_status(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_int_t  status;

    if (u->headers_in.status) {
        status = hlv_http_cgi_status_code(&u->headers_in.status->value);

        if (status == HLV_ERROR) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent invalid status \"%V\"",
                          &u->headers_in.status->value);
            return HLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        // The number and the whole value are both kept, so the backend's own reason text stays in
        // the status line.
        u->headers_in.status_n = status;
        u->headers_in.status_line = u->headers_in.status->value;

    } else if (u->headers_in.location) {
        u->headers_in.status_n = 302;
        hlv_str_set(&u->headers_in.status_line, "302 Moved Temporarily");

    } else {
        u->headers_in.status_n = 200;
        hlv_str_set(&u->headers_in.status_line, "200 OK");
    }

    // A status recorded earlier for this attempt is left as it is, and the state may be absent.
    if (u->state && u->state->status == 0) {
        u->state->status = u->headers_in.status_n;
    }

    return HLV_OK;
}


/* the optional status line: none leaves the bytes to the header lines */
static hlv_int_t
hlv_http_cgi_status_line(hlv_http_request_t *r, hlv_http_cgi_ctx_t *ctx)
{
    hlv_int_t             rc;
    hlv_http_upstream_t  *u = r->upstream;

    rc = hlv_http_parse_status_line(r, &u->buffer, &ctx->status);

    // in_headers is still zero here, so the next call with more data comes back to the status line
    // and goes on from the saved state.
    if (rc == HLV_AGAIN) {
        return HLV_AGAIN;
    }

    // The status line and header line parsers share r->state, so it has to be cleared before the
    // second one starts.
    ctx->in_headers = 1;
    r->state = 0;

    // No status line is not a failure. The code is cleared because the parser may have stored part
    // of one, and a zero code is what later tells hlv_http_cgi_process_header to take the status
    // from the headers.
    if (rc == HLV_ERROR) {
        ctx->status.code = 0;
        return HLV_OK;
    }

    if (u->state && u->state->status == 0) {
        u->state->status = ctx->status.code;
    }

    u->headers_in.status_n = ctx->status.code;
    u->headers_in.status_line.len = ctx->status.end - ctx->status.start;
    u->headers_in.status_line.data = ctx->status.start;
    // The text is copied into the request's pool, so the status line no longer depends on the
    // upstream buffer.
    u->headers_in.status_line.data = hlv_pstrdup(r->pool,
                                                 &u->headers_in.status_line);

    if (u->headers_in.status_line.data == NULL) {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Can be called repeatedly as data arrives: HLV_AGAIN leaves the state in r and ctx, and the next
// call continues there. HLV_OK means the header is complete and the status is set.
hlv_int_t
hlv_http_cgi_process_header(hlv_http_request_t *r, hlv_http_cgi_ctx_t *ctx)
{
    hlv_int_t             rc;
    hlv_http_upstream_t  *u = r->upstream;

    if (ctx == NULL) {
        return HLV_ERROR;
    }

    if (!ctx->in_headers) {
        rc = hlv_http_cgi_status_line(r, ctx);
        if (rc != HLV_OK) {
            return rc;
        }
    }

    for ( ;; ) {

        rc = hlv_http_parse_header_line(r, &u->buffer, 1);

        if (rc == HLV_OK) {
            rc = hlv_http_cgi_header_line(r, u);
            if (rc != HLV_OK) {
                return rc;
            }

            continue;
        }

        if (rc == HLV_HTTP_PARSE_HEADER_DONE) {

            // A status line takes precedence: with one present, the Status and Location headers do
            // not change the code.
            if (ctx->status.code == 0) {
                rc = hlv_http_cgi_status(r, u);
                if (rc != HLV_OK) {
                    return rc;
                }
            }

            // A 101 switches the connection only if the client asked for an upgrade, and the check
            // must follow the step above, which may be what sets status_n.
            if (u->headers_in.status_n == HLV_HTTP_SWITCHING_PROTOCOLS
                && r->headers_in.upgrade)
            {
                u->upgrade = 1;
            }

            return HLV_OK;
        }

        if (rc == HLV_AGAIN) {
            return HLV_AGAIN;
        }

        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header: \"%*s\\x%02xd...\"",
                      r->header_end - r->header_name_start,
                      r->header_name_start, *r->header_end);

        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }
}


// Clearing the context resets in_headers and the status code together, so an answer from the next
// backend is parsed from its first byte and inherits no code from the failed one.
void
hlv_http_cgi_reinit(hlv_http_request_t *r, hlv_http_cgi_ctx_t *ctx)
{
    if (ctx) {
        hlv_memzero(ctx, sizeof(hlv_http_cgi_ctx_t));
    }

    r->state = 0;
}


hlv_int_t
hlv_http_cgi_input_filter_init(void *data)
{
    off_t                 length;
    hlv_http_request_t   *r = static_cast<hlv_http_request_t *>(data);
    hlv_http_upstream_t  *u = r->upstream;

    // A 204 or 304 has no body whatever its headers say, so this test comes before the one for
    // HEAD and before the announced length is used.
    if (u->headers_in.status_n == HLV_HTTP_NO_CONTENT
        || u->headers_in.status_n == HLV_HTTP_NOT_MODIFIED)
    {
        length = 0;

    } else if (r->method == HLV_HTTP_HEAD) {
        length = -1;

    } else {
        length = u->headers_in.content_length_n;
    }

    u->length = length;

    // The length is kept in two places, and both must agree whether the body goes through the pipe
    // or not.
    if (u->pipe) {
        u->pipe->length = length;
    }

    return HLV_OK;
}


static bool
hlv_http_cgi_target_vars(const void *conf)
{
    return static_cast<const hlv_http_cgi_loc_conf_t *>(conf)->cgi.lengths
           != NULL;
}


// Both arrays are taken together, because the lengths program only makes sense with the values
// program compiled beside it. The casts here rely on the location settings beginning with
// hlv_http_cgi_loc_conf_t.
static void
hlv_http_cgi_inherit_target(void *conf, const void *prev)
{
    auto  *c = static_cast<hlv_http_cgi_loc_conf_t *>(conf);
    auto  *p = static_cast<const hlv_http_cgi_loc_conf_t *>(prev);

    c->cgi.lengths = p->cgi.lengths;
    c->cgi.values = p->cgi.values;
}


char *
hlv_http_cgi_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child,
    const hlv_http_upstream_module_conf_t *m, hlv_http_handler_pt handler,
    char *(*own_merge)(hlv_conf_t *cf, void *conf, void *prev),
    hlv_http_upstream_ssl_conf_t *ssl, hlv_http_upstream_ssl_conf_t *prev_ssl)
{
    auto  *prev = static_cast<hlv_http_cgi_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_cgi_loc_conf_t *>(child);

    // The braces zero the record, so fields not set below are null rather than stray values.
    hlv_http_upstream_merge_t  own{};

    own.conf = conf;
    own.prev = prev;
    own.cache_key = &conf->cgi.cache_key;
    own.prev_cache_key = &prev->cgi.cache_key;
    own.ssl = ssl;
    own.prev_ssl = prev_ssl;
    own.merge = own_merge;
    own.target_vars = hlv_http_cgi_target_vars;
    own.inherit_target = hlv_http_cgi_inherit_target;
    own.handler = handler;

    return hlv_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                        m, &own);
}


// Nothing has to be undone on abort; the empty function gives the callback a target, as the
// finalize one below does.
static void
hlv_http_cgi_abort_request(hlv_http_request_t *r)
{
    (void) r;
}


static void
hlv_http_cgi_finalize_request(hlv_http_request_t *r, hlv_int_t rc)
{
    (void) r;
    (void) rc;
}


/* the disk cache's key: the value of the gateway's *_cache_key */
static hlv_int_t
hlv_http_cgi_create_key(hlv_http_request_t *r)
{
    /* the shared record begins every gateway's location settings */
    auto  *conf = reinterpret_cast<hlv_http_cgi_loc_conf_t *>(
                      r->upstream->conf);

    // The settings are reached back from u->conf, which points at the upstream member. That works
    // because upstream is the first member of the record, so moving it would break the cast.
    return hlv_http_upstream_cache_key(r, &conf->cgi.cache_key);
}


hlv_int_t
hlv_http_cgi_handler(hlv_http_request_t *r, const hlv_http_cgi_gateway_t *g)
{
    void                      *ctx;
    hlv_int_t                  rc;
    hlv_event_pipe_t          *p;
    hlv_http_upstream_t       *u;
    hlv_http_cgi_loc_conf_t   *conf;

    if (hlv_http_upstream_create(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* replaces what an earlier look at a module's variables made */
    ctx = hlv_pcalloc(r->pool, g->ctx_size);
    if (ctx == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    hlv_http_set_ctx(r, ctx, *g->module);

    conf = hlv_http_get_module_loc_conf<hlv_http_cgi_loc_conf_t>(r,
                                                                 *g->module);

    u = r->upstream;

    // The upstream must exist before this, as the scheme step and the resolved address are stored
    // in it. With a literal address the step is still called, with a null url, to set the schema
    // and the TLS choice; the count it returns has no use then.
    if (conf->cgi.lengths) {
        if (hlv_http_cgi_eval_address(r, &conf->cgi, g->scheme) != HLV_OK) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

    } else if (g->scheme) {
        (void) g->scheme(r, NULL);
    }

    if (g->scheme == NULL) {
        u->schema.len = strlen(g->schema);
        u->schema.data = (u_char *) g->schema;
    }

    u->output.tag = (hlv_buf_tag_t) g->module;

    u->conf = &conf->upstream;

    /* without a key every request would be one entry: such a location is
     * not cached (its merge warned) */
    if (conf->upstream.cache && conf->cgi.cache_key.value.data) {
        u->create_key = hlv_http_cgi_create_key;
    }

    u->create_request = g->create_request;
    u->reinit_request = g->reinit_request;
    u->process_header = g->process_header;
    u->abort_request = hlv_http_cgi_abort_request;
    u->finalize_request = hlv_http_cgi_finalize_request;
    r->state = 0;

    u->buffering = conf->upstream.buffering;

    // The pipe is allocated whether or not buffering is on, and zeroed so that only the filter and
    // its context need setting here.
    p = hlv_pcalloc_type<hlv_event_pipe_t>(r->pool);
    if (p == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    p->input_filter = g->pipe_input_filter;
    p->input_ctx = r;
    u->pipe = p;

    u->input_filter_init = g->input_filter_init;
    u->input_filter = g->input_filter;
    u->input_filter_ctx = r;

    // The body is streamed only if it is passed at all and the gateway can take its form: a
    // chunked body is read in full first unless stream_chunked is set. The flag must be set before
    // the read below starts.
    if (!conf->upstream.request_buffering
        && conf->upstream.pass_request_body
        && (g->stream_chunked || !r->headers_in.chunked))
    {
        r->request_body_no_buffering = 1;
    }

    rc = hlv_http_read_client_request_body(r, hlv_http_upstream_init);

    // Only an error status goes back to the caller. Otherwise hlv_http_upstream_init carries the
    // request on once the body is ready, and HLV_DONE tells the caller that it is no longer its to
    // finish.
    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return HLV_DONE;
}
