/*
 * Helpers that a request passes through between its URI and its response: they find the extension
 * and content type, map the URI to a file path, decode credentials, decide on gzip, pick the
 * client address, test files, and build and send headers and file bodies. The request structure is
 * the shared state, and what they store in it or return is mostly allocated from its pool. The
 * extension must be set before the content type is looked up by it, and size, modification time
 * and cached file data must be set before the ETag is made. For an opened file,
 * hlv_http_set_open_file_header() fills the header fields and hlv_http_send_open_file() then sends
 * header and body through the output filter. Header lines are dropped by setting their hash to
 * zero, which the two functions that measure and write lines both honour.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


static hlv_int_t hlv_http_gzip_accept_encoding(hlv_str_t *ae);
static bool hlv_http_gzip_quantity(u_char *p, u_char *last);
static hlv_int_t hlv_http_get_forwarded_addr_internal(hlv_http_request_t *r,
    hlv_addr_t *addr, u_char *xff, size_t xfflen, hlv_array_t *proxies,
    int recursive);


// A type that is already set is kept. Otherwise the extension is hashed and looked up in the
// location's types, and a missing or unknown extension gets the default type. HLV_ERROR means only
// that memory ran out.
hlv_int_t
hlv_http_set_content_type(hlv_http_request_t *r)
{
    u_char                     c, *exten;
    hlv_str_t                 *type;
    hlv_uint_t                 i, hash;
    hlv_http_core_loc_conf_t  *clcf;

    if (r->headers_out.content_type.len) {
        return HLV_OK;
    }

    clcf = hlv_http_core_loc_conf(r);

    if (r->exten.len) {

        hash = 0;

        for (i = 0; i < r->exten.len; i++) {
            c = r->exten.data[i];

            // The types are looked up in lower case. The first capital ends this loop: the whole
            // extension is copied in lower case and its hash computed afresh, so the partial hash
            // is thrown away. "JPG" stops at "J" and is looked up as "jpg". A copy is needed
            // because the extension points into the URI, which must keep its case.
            if (c >= 'A' && c <= 'Z') {

                exten = hlv_pnalloc_type<u_char>(r->pool, r->exten.len);
                if (exten == NULL) {
                    return HLV_ERROR;
                }

                hash = hlv_hash_strlow(exten, r->exten.data, r->exten.len);

                r->exten.data = exten;

                break;
            }

            hash = hlv_hash(hash, c);
        }

        type = static_cast<hlv_str_t *>(
                   hlv_hash_find(&clcf->types_hash, hash, r->exten.data,
                                 r->exten.len));

        if (type) {
            // hlv_http_test_content_type() searches with content_type_len, not content_type.len,
            // so the two have to be set together.
            r->headers_out.content_type_len = type->len;
            r->headers_out.content_type = *type;

            return HLV_OK;
        }
    }

    r->headers_out.content_type_len = clcf->default_type.len;
    r->headers_out.content_type = clcf->default_type;

    return HLV_OK;
}


// Looks back from the end of the URI for a dot in the last segment: "/a.tar.gz" gives "gz", while
// "/dir/.profile" gives nothing because the dot follows a slash. The extension is a slice of the
// URI, not a copy, and it is empty for a name that ends in a dot.
void
hlv_http_set_exten(hlv_http_request_t *r)
{
    hlv_int_t  i;

    hlv_str_null(&r->exten);

    // The index is signed so that an empty URI starts at -1 and skips the loop. Stopping above 1
    // keeps data[i - 1] in range.
    for (i = r->uri.len - 1; i > 1; i--) {
        if (r->uri.data[i] == '.' && r->uri.data[i - 1] != '/') {

            r->exten.len = r->uri.len - i - 1;
            r->exten.data = &r->uri.data[i + 1];

            return;

        } else if (r->uri.data[i] == '/') {
            return;
        }
    }
}


// The tag is the quoted modification time and length joined by a dash, so last_modified_time and
// content_length_n must be final before the call. When the location has ETags turned off, nothing
// is added and HLV_OK is returned.
hlv_int_t
hlv_http_set_etag(hlv_http_request_t *r)
{
    u_char                    *p;
    hlv_table_elt_t           *etag;
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_http_core_loc_conf(r);

    if (!clcf->etag) {
        return HLV_OK;
    }

    etag = static_cast<hlv_table_elt_t *>(
               hlv_list_push(&r->headers_out.headers));
    if (etag == NULL) {
        return HLV_ERROR;
    }

    // A nonzero hash marks the line as one to send.
    etag->hash = 1;
    etag->next = NULL;
    hlv_str_set(&etag->key, "ETag");

    r->headers_out.etag = etag;

    // A current cached copy of the file brings its own tag. The bytes are shared with the cache,
    // so whoever changes the tag later must write to new memory, as hlv_http_weak_etag() does.
    if (hlv_http_file_data_current(r)) {
        etag->value = r->headers_out.file_data->etag;
        return HLV_OK;
    }

    // The 3 extra bytes are the two quotes and the dash.
    p = hlv_pnalloc_type<u_char>(r->pool, HLV_OFF_T_LEN + HLV_TIME_T_LEN + 3);
    if (p == NULL) {
        // The element is already in the header list and cannot be taken out, so the zero hash
        // makes the writers skip it, and the pointer is cleared so that nobody reads its unset
        // value.
        etag->hash = 0;
        r->headers_out.etag = NULL;
        return HLV_ERROR;
    }

    etag->value.data = p;

    *p++ = '"';
    p = hlv_write_int(p, r->headers_out.last_modified_time, 1);
    *p++ = '-';
    p = hlv_write_int(p, r->headers_out.content_length_n, 1);
    *p++ = '"';

    etag->value.len = p - etag->value.data;

    r->headers_out.etag = etag;

    return HLV_OK;
}


// For a response whose bytes will no longer match the strong tag exactly: "abc" in its quotes
// becomes W/"abc". If the tag cannot be made weak, it is removed, since sending no tag is better
// than sending a strong one that is untrue.
void
hlv_http_weak_etag(hlv_http_request_t *r)
{
    size_t            len;
    u_char           *p;
    hlv_table_elt_t  *etag;

    etag = r->headers_out.etag;

    if (etag == NULL) {
        return;
    }

    // A tag that is already weak stays as it is. A bare W/ of two bytes does not pass this test
    // and is dropped by the next one.
    if (etag->value.len > 2
        && etag->value.data[0] == 'W'
        && etag->value.data[1] == '/')
    {
        return;
    }

    if (etag->value.len < 1 || etag->value.data[0] != '"') {
        r->headers_out.etag->hash = 0;
        r->headers_out.etag = NULL;
        return;
    }

    p = hlv_pnalloc_type<u_char>(r->pool, etag->value.len + 2);
    if (p == NULL) {
        r->headers_out.etag->hash = 0;
        r->headers_out.etag = NULL;
        return;
    }

    len = hlv_sprintf(p, "W/%V", &etag->value) - p;

    etag->value.data = p;
    etag->value.len = len;
}


/*
 * An alias ending in "/" must take the rest of the URI as segments of its
 * own: under "location /img" the URI "/img../etc/x" is no dot segment, yet
 * "/srv/img/" + "../etc/x" climbs out of the alias.
 */
static bool
hlv_http_alias_escapes(hlv_http_request_t *r, hlv_str_t *value, size_t alias)
{
    // The caller must make sure that alias is not zero, because data[alias - 1] is read, and the
    // length test must come before data[alias] is read. With an alias of 4, "/img/a" has a slash
    // at index 4 and passes, while "/img../etc/x" has "g" and "." around the boundary and is
    // refused.
    if (value->len == 0 || value->data[value->len - 1] != '/'
        || r->uri.len <= alias
        || r->uri.data[alias - 1] == '/' || r->uri.data[alias] == '/')
    {
        return false;
    }

    hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                  "URI \"%V\" leads outside the alias \"%V\"",
                  &r->uri, value);

    return true;
}


// Writes the root followed by the URI less its first alias bytes, and returns the address of the
// final NUL, or NULL. path->len is the size of the buffer, with the NUL and the caller's reserved
// bytes, not the length of the name. For the root "/srv/img/", the URI "/img/a" and an alias of 5
// it is 9 + 6 - 5 + 1 = 11 with nothing reserved.
static u_char *
hlv_http_map_path(hlv_http_request_t *r, hlv_str_t *path, size_t *root_length,
    size_t reserved, bool *escapes)
{
    u_char                    *last;
    size_t                     alias;
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_http_core_loc_conf(r);

    alias = clcf->alias;

    // The alias is a count of bytes at the start of the URI that the location matched. After a
    // rewrite the URI need not start with them, and cutting them off would give a wrong path.
    if (alias && !r->valid_location) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "\"alias\" cannot be used in location \"%V\" "
                      "where URI was rewritten", &clcf->name);
        return NULL;
    }

    // The largest size_t is a mark and not an offset, so it must not be used as an index here. A
    // root with variables is checked further down, once its value is known.
    if (alias && alias != (size_t) HLV_MAX_SIZE_T_VALUE
        && clcf->root_lengths == NULL
        && hlv_http_alias_escapes(r, &clcf->root, alias))
    {
        *escapes = true;
        return NULL;
    }

    if (clcf->root_lengths == NULL) {

        *root_length = clcf->root.len;

        path->len = clcf->root.len + reserved + r->uri.len - alias + 1;

        path->data = hlv_pnalloc_type<u_char>(r->pool, path->len);
        if (path->data == NULL) {
            return NULL;
        }

        last = hlv_cpymem(path->data, clcf->root.data, clcf->root.len);

    } else {

        // With this mark the evaluated alias is the whole path, unless the request asks for its
        // URI to be added. Only the room for the URI and the NUL, or for the NUL alone, is needed.
        if (alias == (size_t) HLV_MAX_SIZE_T_VALUE) {
            reserved += r->add_uri_to_alias ? r->uri.len + 1 : 1;

        } else {
            reserved += r->uri.len - alias + 1;
        }

        if (hlv_http_script_run(r, path, clcf->root_lengths->elts, reserved,
                                clcf->root_values->elts)
            == NULL)
        {
            return NULL;
        }

        // This may put the prefix in front and so change both the address and the length of path,
        // which is why the root's length and the write position are worked out only afterwards.
        if (hlv_get_full_name(r->pool, (hlv_str_t *) &hlv_cycle->prefix, path)
            != HLV_OK)
        {
            return NULL;
        }

        *root_length = path->len - reserved;
        last = path->data + *root_length;

        if (alias == (size_t) HLV_MAX_SIZE_T_VALUE) {
            if (!r->add_uri_to_alias) {
                *last = '\0';
                return last;
            }

            // The mark must not reach the copy below as an offset. Zero makes it take the whole
            // URI.
            alias = 0;

        } else if (alias) {
            hlv_str_t  value = { *root_length, path->data };

            if (hlv_http_alias_escapes(r, &value, alias)) {
                *escapes = true;
                return NULL;
            }
        }
    }

    last = hlv_cpymem(last, r->uri.data + alias, r->uri.len - alias);
    *last = '\0';

    return last;
}


// On failure path->len is 0 and path->data tells the reason: it is not NULL when the URI would
// leave the alias, and NULL for other failures. The pointer is then only a sign and not a path to
// open.
u_char *
hlv_http_map_uri_to_path(hlv_http_request_t *r, hlv_str_t *path,
    size_t *root_length, size_t reserved)
{
    bool     escapes = false;
    u_char  *last;

    last = hlv_http_map_path(r, path, root_length, reserved, &escapes);

    if (last == NULL) {
        path->len = 0;
        path->data = escapes ? r->uri.data : NULL;
    }

    return last;
}


// Splits the decoded credentials at the first colon: "bob:a:b" gives the user "bob" and the
// password "a:b", and "bob:" gives an empty password. HLV_DECLINED means there are no usable
// credentials, and HLV_ERROR that memory ran out.
hlv_int_t
hlv_http_auth_basic_user(hlv_http_request_t *r)
{
    hlv_str_t   auth, encoded;
    hlv_uint_t  len;

    // An empty name with a pointer that is not NULL records that an earlier call found nothing
    // usable, so the header is not parsed again. The declining paths below leave this mark, while
    // an allocation failure leaves none and a later call can try again.
    if (r->headers_in.user.len == 0 && r->headers_in.user.data != NULL) {
        return HLV_DECLINED;
    }

    if (r->headers_in.authorization == NULL) {
        r->headers_in.user.data = (u_char *) "";
        return HLV_DECLINED;
    }

    encoded = r->headers_in.authorization->value;

    if (encoded.len < sizeof("Basic ") - 1
        || hlv_strncasecmp(encoded.data, (u_char *) "Basic ",
                           sizeof("Basic ") - 1)
           != 0)
    {
        r->headers_in.user.data = (u_char *) "";
        return HLV_DECLINED;
    }

    encoded.len -= sizeof("Basic ") - 1;
    encoded.data += sizeof("Basic ") - 1;

    while (encoded.len && encoded.data[0] == ' ') {
        encoded.len--;
        encoded.data++;
    }

    if (encoded.len == 0) {
        r->headers_in.user.data = (u_char *) "";
        return HLV_DECLINED;
    }

    auth.len = hlv_base64_decoded_length(encoded.len);
    auth.data = hlv_pnalloc_type<u_char>(r->pool, auth.len + 1);
    if (auth.data == NULL) {
        return HLV_ERROR;
    }

    if (hlv_decode_base64(&auth, &encoded) != HLV_OK) {
        r->headers_in.user.data = (u_char *) "";
        return HLV_DECLINED;
    }

    auth.data[auth.len] = '\0';

    for (len = 0; len < auth.len; len++) {
        if (auth.data[len] == ':') {
            break;
        }
    }

    /* a name goes into $remote_user and log lines: no line breaks in it */
    if (len == 0 || len == auth.len
        || hlv_strlchr(auth.data, auth.data + len, CR)
        || hlv_strlchr(auth.data, auth.data + len, LF)
        || hlv_strlchr(auth.data, auth.data + len, '\0'))
    {
        r->headers_in.user.data = (u_char *) "";
        return HLV_DECLINED;
    }

    // Name and password are slices of the one decoded buffer. The password is followed by the NUL
    // added above, but the name is followed by the colon, so the name must be used with its
    // length.
    r->headers_in.user.len = len;
    r->headers_in.user.data = auth.data;
    r->headers_in.passwd.len = auth.len - len - 1;
    r->headers_in.passwd.data = &auth.data[len + 1];

    return HLV_OK;
}


/* whether a Cache-Control item of the response allows compression */
static bool
hlv_http_gzip_cache_control(hlv_http_request_t *r, hlv_uint_t proxied,
    hlv_uint_t flag, hlv_str_t *item)
{
    // The flag is tested first, so the header lines are not parsed for a directive that the
    // configuration does not ask about.
    return (proxied & flag)
           && hlv_http_parse_multi_header_lines(r, r->headers_out.cache_control,
                                                item, NULL)
              != NULL;
}


// Refusals that depend on the client come first, then, for requests with a Via header, the rules
// of gzip_proxied, and last the User-Agent patterns. gzip_tested is set at once and gzip_ok only
// on success, so the two together tell "refused" from "not yet asked".
hlv_int_t
hlv_http_gzip_ok(hlv_http_request_t *r)
{
    time_t                     date, expires;
    hlv_uint_t                 p;
    hlv_table_elt_t           *e, *d, *ae, *cc;
    hlv_http_core_loc_conf_t  *clcf;

    static hlv_str_t  no_cache = hlv_string("no-cache");
    static hlv_str_t  no_store = hlv_string("no-store");
    static hlv_str_t  priv = hlv_string("private");

    r->gzip_tested = 1;

    if (r != r->main) {
        return HLV_DECLINED;
    }

    ae = r->headers_in.accept_encoding;
    if (ae == NULL) {
        return HLV_DECLINED;
    }

    if (ae->value.len < sizeof("gzip") - 1) {
        return HLV_DECLINED;
    }

    /* the common forms take no parsing */

    if ((ae->value.len < sizeof("gzip,") - 1
         || hlv_memcmp(ae->value.data, "gzip,", 5) != 0)
        && hlv_http_gzip_accept_encoding(&ae->value) != HLV_OK)
    {
        return HLV_DECLINED;
    }

    clcf = hlv_http_core_loc_conf(r);

    if (clcf->gzip_disable_msie6 && hlv_http_browser(r)->msie6) {
        return HLV_DECLINED;
    }

    if (r->http_version < clcf->gzip_http_version) {
        return HLV_DECLINED;
    }

    // Without a Via header the request is taken as direct, and the proxy rules are skipped.
    if (r->headers_in.via == NULL) {
        goto ok;
    }

    p = clcf->gzip_proxied;

    if (p & HLV_HTTP_GZIP_PROXIED_OFF) {
        return HLV_DECLINED;
    }

    if (p & HLV_HTTP_GZIP_PROXIED_ANY) {
        goto ok;
    }

    if (r->headers_in.authorization && (p & HLV_HTTP_GZIP_PROXIED_AUTH)) {
        goto ok;
    }

    e = r->headers_out.expires;

    // An Expires header settles the matter here, and Cache-Control is then not looked at. The
    // response must have expired strictly before its Date, or before the present time if it has
    // none. Equal times or a date that cannot be parsed mean no gzip.
    if (e) {

        if (!(p & HLV_HTTP_GZIP_PROXIED_EXPIRED)) {
            return HLV_DECLINED;
        }

        expires = hlv_parse_http_time(e->value.data, e->value.len);
        if (expires == HLV_ERROR) {
            return HLV_DECLINED;
        }

        d = r->headers_out.date;

        if (d) {
            date = hlv_parse_http_time(d->value.data, d->value.len);
            if (date == HLV_ERROR) {
                return HLV_DECLINED;
            }

        } else {
            date = hlv_time();
        }

        if (expires < date) {
            goto ok;
        }

        return HLV_DECLINED;
    }

    cc = r->headers_out.cache_control;

    if (cc) {

        if (hlv_http_gzip_cache_control(r, p, HLV_HTTP_GZIP_PROXIED_NO_CACHE,
                                        &no_cache)
            || hlv_http_gzip_cache_control(r, p, HLV_HTTP_GZIP_PROXIED_NO_STORE,
                                           &no_store)
            || hlv_http_gzip_cache_control(r, p, HLV_HTTP_GZIP_PROXIED_PRIVATE,
                                           &priv))
        {
            goto ok;
        }

        return HLV_DECLINED;
    }

    // Reached when the response has neither Expires nor Cache-Control. It is compressed unless one
    // of these two flags is set and the header it names is present.
    if ((p & HLV_HTTP_GZIP_PROXIED_NO_LM) && r->headers_out.last_modified) {
        return HLV_DECLINED;
    }

    if ((p & HLV_HTTP_GZIP_PROXIED_NO_ETAG) && r->headers_out.etag) {
        return HLV_DECLINED;
    }

ok:

    if (clcf->gzip_disable && r->headers_in.user_agent) {

        // Only HLV_DECLINED, no match, lets gzip through. An error while matching refuses it as a
        // match does.
        if (hlv_regex_exec_array(clcf->gzip_disable,
                                 &r->headers_in.user_agent->value,
                                 r->connection->log)
            != HLV_DECLINED)
        {
            return HLV_DECLINED;
        }
    }

    r->gzip_ok = 1;

    return HLV_OK;
}


/*
 * gzip is accepted unless its q-value is zero; "gzip" must stand as a
 * token of its own, at the start or after "," or " "
 */

static hlv_int_t
hlv_http_gzip_accept_encoding(hlv_str_t *ae)
{
    u_char  *p, *start, *last;

    start = ae->data;
    last = start + ae->len;

    for ( ;; ) {
        p = hlv_strlcasestrn(start, last, (u_char *) "gzip", 4 - 1);
        if (p == NULL) {
            return HLV_DECLINED;
        }

        // In "x-gzip, gzip;q=0.5" the match at index 2 follows a dash and is passed over, and the
        // one at index 8 follows a space and is taken. The first test keeps p - 1 from reading
        // before the value.
        if (p == ae->data || *(p - 1) == ',' || *(p - 1) == ' ') {
            break;
        }

        start = p + 4;
    }

    p += 4;

    while (p < last && *p == ' ') {
        p++;
    }

    if (p == last || *p == ',') {
        return HLV_OK;
    }

    // Once a token is taken, the search does not go on: other text straight after it, as in
    // "gzipx", refuses gzip.
    if (*p++ != ';') {
        return HLV_DECLINED;
    }

    while (p < last && *p == ' ') {
        p++;
    }

    if (p == last) {
        return HLV_OK;
    }

    if (*p != 'q' && *p != 'Q') {
        return HLV_DECLINED;
    }

    p++;

    // At least two bytes must be left, "=" and a digit, so that hlv_http_gzip_quantity() can read
    // its first byte without a check.
    if (last - p < 2 || *p++ != '=') {
        return HLV_DECLINED;
    }

    return hlv_http_gzip_quantity(p, last) ? HLV_OK : HLV_DECLINED;
}


/* a q-value of 0 or 1 with up to three decimals; false for zero or junk */
static bool
hlv_http_gzip_quantity(u_char *p, u_char *last)
{
    bool        one, nonzero;
    hlv_uint_t  decimals;

    // "0.001" and "1.000" give true. "0.000" is zero, "1.5" is above one and "0.1234" has a fourth
    // decimal, so these give false.
    if (*p != '0' && *p != '1') {
        return false;
    }

    one = (*p++ == '1');
    nonzero = one;

    if (p == last || *p == ',' || *p == ' ') {
        return nonzero;
    }

    if (*p++ != '.') {
        return false;
    }

    for (decimals = 0; p < last && *p != ',' && *p != ' '; p++) {

        if (*p < '0' || *p > '9' || ++decimals > 3) {
            return false;
        }

        if (*p != '0') {
            if (one) {
                return false;
            }

            nonzero = true;
        }
    }

    return nonzero;
}


// addr holds the peer's address on entry and is replaced by one from the header when the peer is a
// listed proxy. HLV_OK means replaced, HLV_DECLINED left as it was, and HLV_DONE that a recursive
// walk replaced it and then stopped at an address or item it could not go past. Without header
// lines the single value is used.
hlv_int_t
hlv_http_get_forwarded_addr(hlv_http_request_t *r, hlv_addr_t *addr,
    hlv_table_elt_t *headers, hlv_str_t *value, hlv_array_t *proxies,
    int recursive)
{
    hlv_int_t         rc;
    hlv_uint_t        found;
    hlv_table_elt_t  *h, *next;

    if (headers == NULL) {
        return hlv_http_get_forwarded_addr_internal(r, addr, value->data,
                                                    value->len, proxies,
                                                    recursive);
    }

    /* the last line is walked first: reverse the chain, restore it after */

    h = headers;
    headers = NULL;

    while (h) {
        next = h->next;
        h->next = headers;
        headers = h;
        h = next;
    }

    found = 0;
    rc = HLV_DECLINED;

    // The exits from this loop are breaks and not returns, because the chain is still reversed and
    // must be put back below.
    for (h = headers; h; h = h->next) {
        rc = hlv_http_get_forwarded_addr_internal(r, addr, h->value.data,
                                                  h->value.len, proxies,
                                                  recursive);

        if (!recursive) {
            break;
        }

        // This line changed nothing, but a later line of the header already replaced addr, so the
        // caller must not be told that the address is the original one.
        if (rc == HLV_DECLINED && found) {
            rc = HLV_DONE;
            break;
        }

        if (rc != HLV_OK) {
            break;
        }

        found = 1;
    }

    h = headers;
    headers = NULL;

    while (h) {
        next = h->next;
        h->next = headers;
        headers = h;
        h = next;
    }

    return rc;
}


static hlv_int_t
hlv_http_get_forwarded_addr_internal(hlv_http_request_t *r, hlv_addr_t *addr,
    u_char *xff, size_t xfflen, hlv_array_t *proxies, int recursive)
{
    u_char      *p;
    hlv_addr_t   paddr;
    hlv_uint_t   found;

    found = 0;

    do {

        // Checked on each round: an address is believed to have added the item before it only if
        // it is itself a listed proxy.
        if (hlv_cidr_match(addr->sockaddr, proxies) != HLV_OK) {
            return found ? HLV_DONE : HLV_DECLINED;
        }

        if (xfflen == 0) {
            return found ? HLV_DONE : HLV_DECLINED;
        }

        /* the rightmost item, trailing separators skipped */

        for (p = xff + xfflen - 1; p > xff; p--, xfflen--) {
            if (*p != ' ' && *p != ',') {
                break;
            }
        }

        for ( /* void */ ; p > xff; p--) {
            if (*p == ' ' || *p == ',') {
                p++;
                break;
            }
        }

        // Parsed into a local address, so that a malformed item leaves addr at the last good one.
        if (hlv_parse_addr_port(r->pool, &paddr, p, xfflen - (p - xff))
            != HLV_OK)
        {
            return found ? HLV_DONE : HLV_DECLINED;
        }

        *addr = paddr;
        found = 1;
        xfflen = (p > xff) ? (size_t) (p - 1 - xff) : 0;

    } while (recursive && p > xff);

    return HLV_OK;
}


// The entry goes on the main request's list even when a subrequest asks. It is linked only after
// both allocations succeed, at the head, so the newest comes first. The caller fills in the
// handler and the data.
hlv_http_cleanup_t *
hlv_http_cleanup_add(hlv_http_request_t *r, size_t size)
{
    hlv_http_cleanup_t  *cln;

    r = r->main;

    cln = hlv_palloc_type<hlv_http_cleanup_t>(r->pool);
    if (cln == NULL) {
        return NULL;
    }

    if (size) {
        cln->data = hlv_palloc(r->pool, size);
        if (cln->data == NULL) {
            return NULL;
        }

    } else {
        cln->data = NULL;
    }

    cln->handler = NULL;
    cln->next = r->cleanup;

    r->cleanup = cln;

    return cln;
}


// Finds how much of the path is exempt from the symlink check. The prefix counts only if it ends
// at a segment: for "/srv/www/a" both "/srv/www" and "/srv/www/" give 8, while "/srv/ww" gives no
// exemption. The structure must have been cleared before, as disable_symlinks_from is not set in
// that last case.
hlv_int_t
hlv_http_set_disable_symlinks(hlv_http_request_t *r,
    hlv_http_core_loc_conf_t *clcf, hlv_str_t *path, hlv_open_file_info_t *of)
{
    u_char     *p;
    hlv_str_t   from;

    of->disable_symlinks = clcf->disable_symlinks;

    if (clcf->disable_symlinks_from == NULL) {
        return HLV_OK;
    }

    if (hlv_http_complex_value(r, clcf->disable_symlinks_from, &from)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    if (from.len == 0
        || from.len > path->len
        || hlv_memcmp(path->data, from.data, from.len) != 0)
    {
        return HLV_OK;
    }

    // The prefix covers the whole path, so nothing is left to check. This also keeps the read of
    // the byte after the prefix inside the path.
    if (from.len == path->len) {
        of->disable_symlinks = HLV_DISABLE_SYMLINKS_OFF;
        return HLV_OK;
    }

    p = path->data + from.len;

    if (*p == '/') {
        of->disable_symlinks_from = from.len;
        return HLV_OK;
    }

    p--;

    if (*p == '/') {
        of->disable_symlinks_from = from.len - 1;
    }

    return HLV_OK;
}


// Looks a file up through the open file cache with test_only set. HLV_DECLINED means the file
// cannot be had and the caller may try another name, and HLV_ERROR is an internal failure.
hlv_int_t
hlv_http_test_file(hlv_http_request_t *r, hlv_str_t *path,
    hlv_open_file_info_t *of)
{
    hlv_http_core_loc_conf_t  *clcf;

    clcf = hlv_http_core_loc_conf(r);

    // This clears the whole structure, so it must come before test_only and the symlink settings.
    hlv_http_open_file_info(clcf, of);
    of->test_only = 1;

    if (hlv_http_set_disable_symlinks(r, clcf, path, of) != HLV_OK) {
        return HLV_ERROR;
    }

    if (hlv_open_cached_file(clcf->open_file_cache, path, of, r->pool)
        == HLV_OK)
    {
        return HLV_OK;
    }

    // A failure without a system error code did not come from the file itself.
    if (of->err == 0) {
        return HLV_ERROR;
    }

    /* a name that is not there is no fault of the server */
    if (of->err != HLV_ENOENT
        && of->err != HLV_ENOTDIR
        && of->err != HLV_ENAMETOOLONG)
    {
        hlv_log_error(HLV_LOG_CRIT, r->connection->log, of->err,
                      "%s \"%s\" failed", of->failed, path->data);
    }

    return HLV_DECLINED;
}


// Chains request header lines of the same name, ignoring case, in the order they arrived. For
// lines A, B, A, A the first A points to the third line and that one to the fourth. The work is
// done once per request, and its cost grows with the square of the number of lines.
hlv_int_t
hlv_http_link_multi_headers(hlv_http_request_t *r)
{
    hlv_uint_t        i, j;
    hlv_list_part_t  *part, *ppart;
    hlv_table_elt_t  *header, *pheader, **ph;

    if (r->headers_in.multi_linked) {
        return HLV_OK;
    }

    r->headers_in.multi_linked = 1;

    part = &r->headers_in.headers.part;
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

        // The search for the end of a chain stops at NULL, so the link must be cleared before this
        // line is added to one.
        header[i].next = NULL;

        /* the first earlier line of the same name heads the chain */

        ppart = &r->headers_in.headers.part;
        pheader = static_cast<hlv_table_elt_t *>(ppart->elts);

        for (j = 0; /* void */; j++) {

            if (j >= ppart->nelts) {
                if (ppart->next == NULL) {
                    break;
                }

                ppart = ppart->next;
                pheader = static_cast<hlv_table_elt_t *>(ppart->elts);
                j = 0;
            }

            // Only earlier lines are compared. Reaching the line itself means that it is the first
            // of its name.
            if (part == ppart && i == j) {
                break;
            }

            if (header[i].key.len == pheader[j].key.len
                && hlv_strncasecmp(header[i].key.data, pheader[j].key.data,
                                   header[i].key.len)
                   == 0)
            {
                ph = &pheader[j].next;
                while (*ph) {
                    ph = &(*ph)->next;
                }

                *ph = &header[i];

                // Tells others that at least one name occurs more than once.
                r->headers_in.multi = 1;

                break;
            }
        }
    }

    return HLV_OK;
}


// The result serves as a yes or no. An empty hash accepts any response, even one without a content
// type, and the pointer returned then must not be dereferenced. NULL means no match, or no memory
// for the lower case copy.
void *
hlv_http_test_content_type(hlv_http_request_t *r, hlv_hash_t *types_hash)
{
    u_char      c, *lowcase;
    size_t      len;
    hlv_uint_t  i, hash;

    if (types_hash->size == 0) {
        return (void *) 4;
    }

    if (r->headers_out.content_type.len == 0) {
        return NULL;
    }

    len = r->headers_out.content_type_len;

    // The copy and its hash are kept for later calls with other hashes. Code that changes the
    // content type afterwards has to reset content_type_lowcase, or the old type is looked up.
    if (r->headers_out.content_type_lowcase == NULL) {

        lowcase = hlv_pnalloc_type<u_char>(r->pool, len);
        if (lowcase == NULL) {
            return NULL;
        }

        r->headers_out.content_type_lowcase = lowcase;

        hash = 0;

        for (i = 0; i < len; i++) {
            c = hlv_tolower(r->headers_out.content_type.data[i]);
            hash = hlv_hash(hash, c);
            lowcase[i] = c;
        }

        r->headers_out.content_type_hash = hash;
    }

    return hlv_hash_find(types_hash, r->headers_out.content_type_hash,
                         r->headers_out.content_type_lowcase, len);
}


// True when a redirect holds only a path and the location wants it made absolute.
bool
hlv_http_location_is_relative(hlv_http_request_t *r)
{
    hlv_table_elt_t  *h;

    h = r->headers_out.location;

    return h != NULL
           && h->value.len
           && h->value.data[0] == '/'
           && hlv_http_core_loc_conf(r)->absolute_redirect;
}


// Builds scheme, host, optional port and path. The host is the configured server name, else the
// one the client asked for, else the local address. The result has no NUL at its end.
hlv_int_t
hlv_http_absolute_location(hlv_http_request_t *r, hlv_str_t *path,
    hlv_str_t *url)
{
    bool                       bracket;
    u_char                    *p, addr[HLV_SOCKADDR_STRLEN];
    hlv_str_t                  host;
    hlv_uint_t                 port;
    hlv_connection_t          *c;
    hlv_http_core_loc_conf_t  *clcf;
    hlv_http_core_srv_conf_t  *cscf;

    c = r->connection;
    clcf = hlv_http_core_loc_conf(r);
    bracket = false;

    if (clcf->server_name_in_redirect) {
        cscf = hlv_http_core_srv_conf(r);
        host = cscf->server_name;

    } else if (r->headers_in.server.len) {
        host = r->headers_in.server;

    } else {
        host.len = HLV_SOCKADDR_STRLEN;
        host.data = addr;

        if (hlv_connection_local_sockaddr(c, &host, 0) != HLV_OK) {
            return HLV_ERROR;
        }

        /* an IPv6 address is a host only in brackets */
        bracket = c->local_sockaddr->sa_family == AF_INET6;
    }

    // Zero means that no port is written, which is also the outcome for 443 with TLS and 80
    // without.
    port = 0;

    if (clcf->port_in_redirect) {
        port = hlv_inet_get_port(c->local_sockaddr);

        if (port == (c->ssl ? 443 : 80)) {
            port = 0;
        }
    }

    // An upper bound, cut down to the real length at the end. For plain HTTP, "example.com", port
    // 8080 and "/a/" it reserves 16 + 11 + 3 = 30 bytes and uses 26.
    url->len = sizeof("https://[]:65535") - 1 + host.len + path->len;
    url->data = hlv_pnalloc_type<u_char>(r->pool, url->len);
    if (url->data == NULL) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(url->data, "http", sizeof("http") - 1);

    if (c->ssl) {
        *p++ = 's';
    }

    *p++ = ':'; *p++ = '/'; *p++ = '/';

    if (bracket) {
        *p++ = '[';
    }

    p = hlv_cpymem(p, host.data, host.len);

    if (bracket) {
        *p++ = ']';
    }

    if (port) {
        p = hlv_sprintf(p, ":%ui", port);
    }

    p = hlv_cpymem(p, path->data, path->len);

    url->len = p - url->data;

    return HLV_OK;
}


// Gives the exact size that hlv_http_write_header_lines() will fill: "ETag: x" with its line end
// is 4 + 2 + 1 + 2 = 9. Both must skip the same lines, or the buffer sized here would not fit.
size_t
hlv_http_header_lines_len(hlv_list_t *headers)
{
    size_t  len;

    len = 0;

    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(headers)) {
        if (h.hash) {
            len += h.key.len + sizeof(": ") - 1 + h.value.len
                   + sizeof(CRLF) - 1;
        }
    }

    return len;
}


// Returns the position after the last line. There is no bounds check, and the empty line that ends
// a header is left to the caller.
u_char *
hlv_http_write_header_lines(u_char *p, hlv_list_t *headers)
{
    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(headers)) {
        if (h.hash == 0) {
            continue;
        }

        p = hlv_cpymem(p, h.key.data, h.key.len);
        *p++ = ':'; *p++ = ' ';

        p = hlv_cpymem(p, h.value.data, h.value.len);
        *p++ = CR; *p++ = LF;
    }

    return p;
}


// Clears everything before copying the location's settings, so fields set by the caller beforehand
// are lost.
void
hlv_http_open_file_info(hlv_http_core_loc_conf_t *clcf,
    hlv_open_file_info_t *of)
{
    hlv_memzero(of, sizeof(hlv_open_file_info_t));

    of->read_ahead = clcf->read_ahead;
    of->directio = clcf->directio;
    of->valid = clcf->open_file_cache_valid;
    of->min_uses = clcf->open_file_cache_min_uses;
    of->errors = clcf->open_file_cache_errors;
    of->events = clcf->open_file_cache_events;
}


// Turns a failed open into a response status and a log level. Level 0 goes with a failure that has
// no system error code to report.
hlv_int_t
hlv_http_open_file_status(hlv_open_file_info_t *of, hlv_uint_t *level)
{
    switch (of->err) {

    case 0:
        *level = 0;
        return HLV_HTTP_INTERNAL_SERVER_ERROR;

    case HLV_ENOENT:
    case HLV_ENOTDIR:
    case HLV_ENAMETOOLONG:
        *level = HLV_LOG_ERR;
        return HLV_HTTP_NOT_FOUND;

    // With O_NOFOLLOW, open() reports a symbolic link as ELOOP, or as EMLINK on FreeBSD, so a
    // refused link ends up as forbidden and not as a server error.
    case HLV_EACCES:
    case HLV_EMLINK:
    case HLV_ELOOP:
        *level = HLV_LOG_ERR;
        return HLV_HTTP_FORBIDDEN;

    default:
        *level = HLV_LOG_CRIT;
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }
}


hlv_int_t
hlv_http_set_open_file_header(hlv_http_request_t *r, hlv_open_file_info_t *of)
{
    r->connection->log->action = (char *) "sending response to client";

    r->headers_out.status = HLV_HTTP_OK;
    r->headers_out.content_length_n = of->size;
    r->headers_out.last_modified_time = of->mtime;
    r->headers_out.file_data = of->data;

    // Must follow the assignments above, since the tag is made from the size and time or taken
    // from the cached file data.
    if (hlv_http_set_etag(r) != HLV_OK) {
        return HLV_ERROR;
    }

    return hlv_http_set_content_type(r);
}


// Sends the bytes from start up to but not including end. Without data they come from the file,
// and with data and no usable head they come from memory. With a head shorter than the range, that
// many bytes come from memory and the rest from the file. data is not copied here, so it must stay
// valid until it is sent.
hlv_int_t
hlv_http_send_file_range(hlv_http_request_t *r, hlv_fd_t fd, hlv_str_t *name,
    off_t start, off_t end, hlv_uint_t directio, u_char *data, off_t head)
{
    hlv_int_t     rc;
    hlv_buf_t    *b, *mb;
    hlv_chain_t   out[2];

    // A head that covers the whole range needs no file part, so it becomes -1, which together with
    // data selects the memory path.
    if (data == NULL || head >= end - start) {
        head = -1;
    }

    /* everything is allocated while a 500 can still be sent */

    b = hlv_calloc_buf(r->pool);
    if (b == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    mb = NULL;

    if (data == NULL || head != -1) {
        b->file = hlv_pcalloc_type<hlv_file_t>(r->pool);
        if (b->file == NULL) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    if (head > 0) {
        mb = hlv_calloc_buf(r->pool);
        if (mb == NULL) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    // Past this point the status has gone out and an error can no longer become a 500. A request
    // for the header alone ends here.
    rc = hlv_http_send_header(r);

    if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
        return rc;
    }

    // The end of a subrequest is not the end of the response, so only the main request marks its
    // last buffer.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out[0].buf = b;
    out[0].next = NULL;

    if (data && head == -1) {
        b->pos = data;
        b->last = data + (end - start);

        /* an empty one stays a special buf, as an empty file range is */
        b->memory = (end - start) ? 1 : 0;

        return hlv_http_output_filter(r, &out[0]);
    }

    if (mb) {
        /* the start from memory, so that the file goes from where it is
         * read best, a page's start */
        mb->pos = data;
        mb->last = data + head;
        mb->memory = 1;

        // The memory part goes first and the file part moves to second place. For a range of 0 to
        // 10000 and a head of 4096, the file is sent from 4096 to 10000.
        out[1] = out[0];
        out[0].buf = mb;
        out[0].next = &out[1];

        start += head;
    }

    b->file_pos = start;
    b->file_last = end;

    // A buffer for an empty range must not claim file content. It then carries only the end flags.
    b->in_file = (end - start) ? 1 : 0;

    b->file->fd = fd;
    b->file->name = *name;
    b->file->log = r->connection->log;
    b->file->directio = directio;

    return hlv_http_output_filter(r, &out[0]);
}


hlv_int_t
hlv_http_send_open_file(hlv_http_request_t *r, hlv_open_file_info_t *of,
    hlv_str_t *path)
{
    /* a small file goes out of the cache's copy: no read, no sendfile() */
    u_char  *data = (of->data && of->data->len == (size_t) of->size)
                    ? of->data->data : NULL;

    // The range is the whole file. The cached copy is passed only when its length equals the
    // file's size, and otherwise the descriptor is read.
    return hlv_http_send_file_range(r, of->fd, path, 0, of->size,
                                    of->is_directio, data);
}
