/*
 * The backend header table: what the known backend header lines mean
 * while the protocol parser reads them, and how they are copied into the
 * client response once the header is complete (or, for X-Accel-Redirect,
 * how the request is sent elsewhere instead).
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


// Classifies backend response header lines through one static table whose rows pair a parse-time
// handler with a copy handler. Each parsed line goes through hlv_http_upstream_header_in, whose
// handlers fill headers_in and settle framing, cacheability and cache validity;
// hlv_http_upstream_process_headers later walks the same list, either copying lines to headers_out
// or turning the request into an internal redirect. A handler drops a line by zeroing its hash,
// and the later walks skip such lines. For cached files, hlv_http_upstream_header_keep records a
// finished parse and hlv_http_upstream_header_replay pushes the lines again, running the handlers
// anew because their result depends on the request.
typedef hlv_int_t (*hlv_http_upstream_header_pt)(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset);

// One row of the table. Both the lookup hash and the kept parses store plain pointers to rows, so
// a row must stay at its address for as long as either exists.
typedef struct {
    hlv_str_t                    name;
    /* by the protocol parser, for each line of this name */
    hlv_http_upstream_header_pt  handler;
    // Handed to handler as its last argument. The generic handlers use it to find their field in
    // headers_in; handlers that know their field are given HLV_HTTP_UH_NONE and disregard it.
    hlv_uint_t                   offset;
    /* by hlv_http_upstream_process_headers, for each line kept */
    hlv_http_upstream_header_pt  copy_handler;
    // Handed to copy_handler in the same way, but counted from the start of headers_out.
    hlv_uint_t                   conf;
    /* passed on with an X-Accel-Redirect too */
    hlv_uint_t                   redirect;
} hlv_http_upstream_header_t;


/*
 * A cached file's header as its protocol module parsed it, kept with the
 * bytes the open file cache holds of the file: the status, then each line
 * pushed with its hash as parsed and its row in the table.  The names
 * (each NUL-terminated, then lower-cased) are read where they are kept;
 * the status text and the values (each NUL-terminated), which a rewrite
 * may change in place, are copied for each request.
 */
typedef struct {
    // Offset of the name in keys. The lower-cased name starts key_len + 1 bytes further on, just
    // after the NUL.
    size_t                       key_at;
    // Offset of the value in values. Being an offset, it fits both the kept block and the copy
    // made for a request.
    size_t                       value_at;
    size_t                       key_len;
    size_t                       value_len;
    // The hash from before any handler ran. A handler may have zeroed the one in the list element,
    // as for a duplicate, and a replay has to start from the original.
    hlv_uint_t                   hash;
    // NULL for a name the table does not know; such a line is pushed again without running a
    // handler.
    hlv_http_upstream_header_t  *row;
    /* of a Last-Modified line, the time it says */
    time_t                       time;
} hlv_http_upstream_kept_line_t;

// Header of one contiguous block: this structure, then nlines line records, then the name bytes,
// then the value bytes. The three pointers at its end point into that same block.
typedef struct {
    /* whose parse it is, and of which part of the file */
    const void                     *owner;
    // This and body_start are compared with the request's cache object before the parse is used
    // again, so a parse made for other offsets is refused.
    size_t                          header_start;
    size_t                          body_start;
    /* where the parse stopped, from the file's start */
    size_t                          end;

    hlv_uint_t                      status_n;
    // The status text sits at the very start of values, with no NUL of its own, so the first
    // line's value_at equals this length.
    size_t                          status_len;
    // Kept apart from the lines, because on a replay the table's handlers set this flag only for a
    // Connection line that contains "close".
    unsigned                        connection_close:1;

    hlv_uint_t                      nlines;
    // The status text plus each value and its NUL. With "200 OK" and a single 3-byte value that is
    // 6 + 3 + 1 = 10.
    size_t                          values_len;
    hlv_http_upstream_kept_line_t  *lines;
    u_char                         *keys;
    u_char                         *values;
} hlv_http_upstream_kept_t;


#define hlv_http_uh_in(f)   offsetof(hlv_http_upstream_headers_in_t, f)
#define hlv_http_uh_out(f)  offsetof(hlv_http_headers_out_t, f)

/* no field: 0 is the list at the start of both structures, never named */
#define HLV_HTTP_UH_NONE    0


// Turns a table offset into the address of a headers_in field. The offset must come from
// hlv_http_uh_in and name a field of type hlv_table_elt_t *, as the cast checks neither.
static hlv_table_elt_t **
hlv_http_upstream_in_field(hlv_http_request_t *r, hlv_uint_t offset)
{
    return (hlv_table_elt_t **) ((char *) &r->upstream->headers_in + offset);
}


// The same for headers_out, with offsets from hlv_http_uh_out. Mixing the two macros would compile
// and write to an unrelated field.
static hlv_table_elt_t **
hlv_http_upstream_out_field(hlv_http_request_t *r, hlv_uint_t offset)
{
    return (hlv_table_elt_t **) ((char *) &r->headers_out + offset);
}


// Tests one bit of the configured ignore_headers mask. Most handlers that call it record the line
// first, so an ignored header loses its effect on this server but can still be copied to the
// client.
static bool
hlv_http_upstream_ignored(hlv_http_request_t *r, hlv_uint_t bit)
{
    return (r->upstream->conf->ignore_headers & bit) != 0;
}


/* processing handlers */

static hlv_int_t
hlv_http_upstream_duplicate(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_table_elt_t *old, hlv_uint_t level)
{
    // The level decides the outcome as well as the log entry: HLV_LOG_WARN drops the new line and
    // goes on, while any other level makes the whole header invalid.
    hlv_log_error(level, r->connection->log, 0,
                  "upstream sent duplicate header line: \"%V: %V\", "
                  "previous value: \"%V: %V\"%s",
                  &h->key, &h->value, &old->key, &old->value,
                  level == HLV_LOG_WARN ? ", ignored" : "");

    if (level == HLV_LOG_WARN) {
        // A zero hash marks the line as dropped. It stays in the list, so the positions of the
        // lines after it do not shift.
        h->hash = 0;
        return HLV_OK;
    }

    return HLV_HTTP_UPSTREAM_INVALID_HEADER;
}


/* a single-valued line: the first one counts */
static hlv_int_t
hlv_http_upstream_store_single(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    // HLV_OK is returned for a dropped duplicate too, so a caller that goes on to use the value
    // must also check that h->hash is not zero.
    hlv_table_elt_t  **ph = hlv_http_upstream_in_field(r, offset);

    if (*ph) {
        return hlv_http_upstream_duplicate(r, h, *ph, HLV_LOG_WARN);
    }

    h->next = NULL;
    *ph = h;

    return HLV_OK;
}


// Walks to the end of the chain so that repeated lines keep the order in which they arrived. When
// the chain is empty, ph still addresses the field itself, and the first line becomes its head.
static void
hlv_http_upstream_append(hlv_table_elt_t **ph, hlv_table_elt_t *h)
{
    while (*ph) {
        ph = &(*ph)->next;
    }

    h->next = NULL;
    *ph = h;
}


static hlv_int_t
hlv_http_upstream_process_header_line(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    return hlv_http_upstream_store_single(r, h, offset);
}


static hlv_int_t
hlv_http_upstream_process_multi_header_lines(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    hlv_http_upstream_append(hlv_http_upstream_in_field(r, offset), h);
    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_ignore_header_line(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    (void) r;
    (void) h;
    (void) offset;

    return HLV_OK;
}


/* Content-Length and Transfer-Encoding frame the body: one of them, once */
static hlv_int_t
hlv_http_upstream_framing(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_table_elt_t **ph, hlv_table_elt_t *other)
{
    // Both conflicts are errors rather than warnings, because choosing one of two framings could
    // misplace the end of the body. A second Content-Length is refused even when it repeats the
    // same number.
    if (*ph) {
        return hlv_http_upstream_duplicate(r, h, *ph, HLV_LOG_ERR);
    }

    if (other) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent \"Content-Length\" and "
                      "\"Transfer-Encoding\" headers at the same time");
        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    h->next = NULL;
    *ph = h;

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_process_content_length(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    hlv_int_t                        rc;
    hlv_http_upstream_headers_in_t  *in = &r->upstream->headers_in;

    (void) offset;

    // The framing check comes first, so content_length_n is not overwritten by a line that is
    // about to be refused.
    rc = hlv_http_upstream_framing(r, h, &in->content_length,
                                   in->transfer_encoding);
    if (rc != HLV_OK) {
        return rc;
    }

    in->content_length_n = hlv_atoof(h->value.data, h->value.len);

    if (in->content_length_n == HLV_ERROR) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid \"Content-Length\" header: "
                      "\"%V: %V\"", &h->key, &h->value);
        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_process_transfer_encoding(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    hlv_int_t                        rc;
    hlv_http_upstream_headers_in_t  *in = &r->upstream->headers_in;

    (void) offset;

    rc = hlv_http_upstream_framing(r, h, &in->transfer_encoding,
                                   in->content_length);
    if (rc != HLV_OK) {
        return rc;
    }

    // Only the single word "chunked", in any letter case, is accepted. A list such as "gzip,
    // chunked" has a different length and makes the header invalid.
    if (h->value.len == 7
        && hlv_strncasecmp(h->value.data, (u_char *) "chunked", 7) == 0)
    {
        in->chunked = 1;
        return HLV_OK;
    }

    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                  "upstream sent unknown \"Transfer-Encoding\": \"%V\"",
                  &h->value);

    return HLV_HTTP_UPSTREAM_INVALID_HEADER;
}


/* a Last-Modified line whose time is known already */
static hlv_int_t
hlv_http_upstream_last_modified_at(hlv_http_request_t *r, hlv_table_elt_t *h,
    time_t time)
{
    // Shared by the parser path, which works the time out from the text, and by the replay, which
    // passes the time stored with the kept line.
    hlv_int_t  rc;

    rc = hlv_http_upstream_store_single(r, h, hlv_http_uh_in(last_modified));

    // A dropped duplicate also returns HLV_OK, with its hash zeroed; without the second test its
    // time would replace that of the first line.
    if (rc == HLV_OK && h->hash) {
        r->upstream->headers_in.last_modified_time = time;
    }

    return rc;
}


static hlv_int_t
hlv_http_upstream_process_last_modified(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    (void) offset;

    return hlv_http_upstream_last_modified_at(r, h,
               hlv_parse_http_time(h->value.data, h->value.len));
}


static hlv_int_t
hlv_http_upstream_process_set_cookie(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    (void) offset;

    // Every cookie line is chained, since each is a separate cookie. One is enough to make the
    // response uncacheable, unless the configuration ignores Set-Cookie for this purpose.
    hlv_http_upstream_append(&r->upstream->headers_in.set_cookie, h);

    if (!hlv_http_upstream_ignored(r, HLV_HTTP_UPSTREAM_IGN_SET_COOKIE)) {
        r->upstream->cacheable = 0;
    }

    return HLV_OK;
}


// Reads decimal digits up to a comma, semicolon, space or the end: "60, public" gives 60. Any
// other character, such as a quote or a minus sign, is an error. With no digits at all the result
// is 0. *n is written only on success.
hlv_int_t
hlv_http_upstream_parse_seconds(u_char *p, u_char *last, time_t *n)
{
    time_t  v = 0;

    for ( /* void */ ; p < last; p++) {
        if (*p == ',' || *p == ';' || *p == ' ') {
            break;
        }

        if (*p < '0' || *p > '9') {
            return HLV_ERROR;
        }

        // Tests before multiplying, so v cannot overflow. If the maximum were 99 and the digit 9,
        // the bound would be (99 - 9) / 10 = 9: v = 9 may become 99, but v = 10 is refused.
        if (v > (HLV_MAX_TIME_T_VALUE - (*p - '0')) / 10) {
            return HLV_ERROR;
        }

        v = v * 10 + (*p - '0');
    }

    /* the expiry is now + v: a value past that reach is no validity */
    if (v > HLV_MAX_TIME_T_VALUE - hlv_time()) {
        return HLV_ERROR;
    }

    *n = v;

    return HLV_OK;
}


/* the seconds after name=, if the value has it; HLV_DECLINED: it has not */
static hlv_int_t
hlv_http_upstream_cache_control_seconds(u_char *p, u_char *last,
    const char *name, time_t *n)
{
    size_t   len = strlen(name);
    u_char  *v;

    // The search function takes the length of the name less one, hence len - 1, while the number
    // starts at v + len. In "public, max-age=60" the name has 8 characters and v + 8 points at the
    // 6.
    v = hlv_strlcasestrn(p, last, (u_char *) name, len - 1);

    if (v == NULL) {
        return HLV_DECLINED;
    }

    return hlv_http_upstream_parse_seconds(v + len, last, n);
}


static hlv_int_t
hlv_http_upstream_process_cache_control(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    u_char                *p, *last;
    time_t                 n;
    hlv_int_t              rc;
    hlv_http_upstream_t   *u = r->upstream;

    (void) offset;

    // Chained before any test, so that hlv_http_upstream_copy_multi_header_lines and other users
    // of headers_in see the line even when it has no say in caching.
    hlv_http_upstream_append(&u->headers_in.cache_control, h);

    if (hlv_http_upstream_ignored(r, HLV_HTTP_UPSTREAM_IGN_CACHE_CONTROL)
        || !u->cacheable || r->cache == NULL)
    {
        return HLV_OK;
    }

    p = h->value.data;
    last = p + h->value.len;

    /* an X-Accel-Expires validity stands: only the extensions count */
    if (!(r->cache->valid_sec != 0 && u->headers_in.x_accel_expires)) {

        if (hlv_strlcasestrn(p, last, (u_char *) "no-cache", 8 - 1)
            || hlv_strlcasestrn(p, last, (u_char *) "no-store", 8 - 1)
            || hlv_strlcasestrn(p, last, (u_char *) "private", 7 - 1))
        {
            // Only a flag, not cacheable = 0: an X-Accel-Expires line that comes later may still
            // clear it. hlv_http_upstream_process_headers turns what is left of it into the final
            // decision.
            u->headers_in.no_cache = 1;
            return HLV_OK;
        }

        // s-maxage is tried first and max-age only if it is absent, so "max-age=60, s-maxage=10"
        // gives 10 seconds. A malformed s-maxage does not fall back to max-age; it makes the
        // response uncacheable.
        rc = hlv_http_upstream_cache_control_seconds(p, last, "s-maxage=",
                                                     &n);
        if (rc == HLV_DECLINED) {
            rc = hlv_http_upstream_cache_control_seconds(p, last,
                                                         "max-age=", &n);
        }

        if (rc == HLV_ERROR) {
            u->cacheable = 0;
            return HLV_OK;
        }

        if (rc == HLV_OK) {
            if (n == 0) {
                u->headers_in.no_cache = 1;
                return HLV_OK;
            }

            // Replaces a validity taken from an earlier Expires line and clears the mark that a
            // past Expires left, so Cache-Control wins whichever of the two lines comes first.
            r->cache->valid_sec = hlv_time() + n;
            u->headers_in.expired = 0;
        }
    }

    // The wider setting is read first: stale-while-revalidate fills both periods, then
    // stale-if-error replaces error_sec. With 30 and 300 the result is updating_sec = 30 and
    // error_sec = 300. Swapping the two steps would lose the 300.
    rc = hlv_http_upstream_cache_control_seconds(p, last,
                                                 "stale-while-revalidate=",
                                                 &n);
    if (rc == HLV_ERROR) {
        u->cacheable = 0;
        return HLV_OK;
    }

    if (rc == HLV_OK) {
        r->cache->updating_sec = n;
        r->cache->error_sec = n;
    }

    rc = hlv_http_upstream_cache_control_seconds(p, last, "stale-if-error=",
                                                 &n);
    if (rc == HLV_ERROR) {
        u->cacheable = 0;
        return HLV_OK;
    }

    if (rc == HLV_OK) {
        r->cache->error_sec = n;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_process_expires(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    time_t                expires;
    hlv_int_t             rc;
    hlv_http_upstream_t  *u = r->upstream;

    (void) offset;

    rc = hlv_http_upstream_store_single(r, h, hlv_http_uh_in(expires));

    // A validity already set by Cache-Control or X-Accel-Expires stands, so Expires counts only
    // while valid_sec is still zero.
    if (rc != HLV_OK || h->hash == 0
        || hlv_http_upstream_ignored(r, HLV_HTTP_UPSTREAM_IGN_EXPIRES)
        || !u->cacheable || r->cache == NULL || r->cache->valid_sec != 0)
    {
        return rc;
    }

    expires = hlv_parse_http_time(h->value.data, h->value.len);

    // A date that cannot be parsed is treated like one in the past. The flag is weighed at the end
    // of the header, because a later max-age or X-Accel-Expires may still give the response a
    // validity.
    if (expires == HLV_ERROR || expires < hlv_time()) {
        u->headers_in.expired = 1;
        return HLV_OK;
    }

    r->cache->valid_sec = expires;

    return HLV_OK;
}


// Has the last word on validity: it overwrites valid_sec and clears no_cache and expired whatever
// earlier lines said. The cacheable flag is not restored, so a response already ruled out stays
// out.
static hlv_int_t
hlv_http_upstream_process_accel_expires(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    u_char               *p;
    size_t                len;
    hlv_int_t             rc, n;
    hlv_http_upstream_t  *u = r->upstream;

    (void) offset;

    rc = hlv_http_upstream_store_single(r, h,
                                        hlv_http_uh_in(x_accel_expires));

    if (rc != HLV_OK || h->hash == 0
        || hlv_http_upstream_ignored(r, HLV_HTTP_UPSTREAM_IGN_XA_EXPIRES)
        || !u->cacheable || r->cache == NULL)
    {
        return rc;
    }

    len = h->value.len;
    p = h->value.data;

    // "@" introduces an absolute time, stored as it is; without it the number counts seconds from
    // now. The length test comes first because the value may be empty.
    if (len && p[0] == '@') {
        n = hlv_atotm(p + 1, len - 1);

        if (n != HLV_ERROR) {
            r->cache->valid_sec = n;
            u->headers_in.no_cache = 0;
            u->headers_in.expired = 0;
        }

        return HLV_OK;
    }

    n = hlv_atoi(p, len);

    // Zero forbids caching outright. The upper bound below keeps hlv_time() + n from overflowing,
    // and a value that is malformed or too large leaves the earlier state as it was.
    if (n == 0) {
        u->cacheable = 0;

    } else if (n != HLV_ERROR && n <= HLV_MAX_TIME_T_VALUE - hlv_time()) {
        r->cache->valid_sec = hlv_time() + n;
        u->headers_in.no_cache = 0;
        u->headers_in.expired = 0;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_process_limit_rate(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    hlv_int_t  rc, n;

    (void) offset;

    rc = hlv_http_upstream_store_single(r, h,
                                        hlv_http_uh_in(x_accel_limit_rate));

    if (rc != HLV_OK || h->hash == 0
        || hlv_http_upstream_ignored(r, HLV_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE))
    {
        return rc;
    }

    n = hlv_atoi(h->value.data, h->value.len);

    // A malformed number leaves the rate as it was. Zero passes the test and is stored like any
    // other rate, with limit_rate_set marking it as given.
    if (n != HLV_ERROR) {
        r->limit_rate = (size_t) n;
        r->limit_rate_set = 1;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_process_buffering(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    hlv_http_upstream_t  *u = r->upstream;

    (void) offset;

    // The backend may switch buffering only where change_buffering permits it. Values other than
    // "yes" and "no" leave the current mode alone.
    if (hlv_http_upstream_ignored(r, HLV_HTTP_UPSTREAM_IGN_XA_BUFFERING)
        || !u->conf->change_buffering)
    {
        return HLV_OK;
    }

    if (h->value.len == 2
        && hlv_strncasecmp(h->value.data, (u_char *) "no", 2) == 0)
    {
        u->buffering = 0;

    } else if (h->value.len == 3
               && hlv_strncasecmp(h->value.data, (u_char *) "yes", 3) == 0)
    {
        u->buffering = 1;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_process_charset(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    (void) offset;

    if (!hlv_http_upstream_ignored(r, HLV_HTTP_UPSTREAM_IGN_XA_CHARSET)) {
        // Points at the value inside the list element and copies nothing, so the element must
        // outlive the use of headers_out. With several such lines the last one counts.
        r->headers_out.override_charset = &h->value;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_process_connection(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    (void) offset;

    hlv_http_upstream_append(&r->upstream->headers_in.connection, h);

    // Looks for "close" anywhere in the value, in any letter case, so "Keep-Alive, Close" matches
    // as well. The flag is only set here, so a later line without the word does not undo it.
    if (hlv_strlcasestrn(h->value.data, h->value.data + h->value.len,
                         (u_char *) "close", 5 - 1))
    {
        r->upstream->headers_in.connection_close = 1;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_process_vary(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    hlv_http_upstream_t  *u = r->upstream;

    (void) offset;

    hlv_http_upstream_append(&u->headers_in.vary, h);

    if (hlv_http_upstream_ignored(r, HLV_HTTP_UPSTREAM_IGN_VARY)
        || !u->cacheable)
    {
        return HLV_OK;
    }

    if (r->cache == NULL) {
        return HLV_OK;
    }

    // "*" means that no later request can be matched to this response, so it is not stored at all.
    if (h->value.len == 1 && h->value.data[0] == '*') {
        u->cacheable = 0;
        return HLV_OK;
    }

    /* the variant key is over every line's names */
    if (u->headers_in.vary == h) {
        r->cache->vary = h->value;

    } else {
        hlv_str_t  *vary = &r->cache->vary;
        u_char     *p;

        // Joins in fresh memory, as the bytes of the first value belong to the parsed line and
        // have no room behind them. "Accept" followed by "Origin" becomes "Accept, Origin", 6 + 2
        // + 6 = 14 bytes.
        p = hlv_pnalloc_type<u_char>(r->pool, vary->len + 2 + h->value.len);
        if (p == NULL) {
            return HLV_ERROR;
        }

        u_char  *q = hlv_cpymem(p, vary->data, vary->len);

        *q++ = ',';
        *q++ = ' ';
        hlv_memcpy(q, h->value.data, h->value.len);

        vary->len += 2 + h->value.len;
        vary->data = p;
    }

    // Checked on the joined length, so several short lines can exceed the limit together even
    // though each would fit alone.
    if (r->cache->vary.len > HLV_HTTP_CACHE_VARY_LEN) {
        u->cacheable = 0;
    }

    return HLV_OK;
}


/* copy handlers */

static hlv_table_elt_t *
hlv_http_upstream_push_copy(hlv_http_request_t *r, hlv_table_elt_t *h)
{
    // Copies the element but not the text: key and value still point to the bytes of the parsed
    // line. A rewrite that assigns a new value to the copy leaves the element in headers_in
    // unchanged.
    hlv_table_elt_t  *ho;

    ho = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.headers);
    if (ho == NULL) {
        return NULL;
    }

    *ho = *h;
    // The copied link would lead into the chain of headers_in; it is cleared so that headers_out
    // builds chains of its own.
    ho->next = NULL;

    return ho;
}


static hlv_int_t
hlv_http_upstream_copy_header_line(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    hlv_table_elt_t  *ho = hlv_http_upstream_push_copy(r, h);

    if (ho == NULL) {
        return HLV_ERROR;
    }

    // Without an offset the line is just sent. With one, the field ends up pointing at the last
    // line copied, which suits headers that occur once.
    if (offset) {
        *hlv_http_upstream_out_field(r, offset) = ho;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_copy_multi_header_lines(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    // Unlike hlv_http_upstream_copy_header_line, this does not test the offset for zero, so a row
    // that uses it must name a field in its conf column.
    hlv_table_elt_t  *ho = hlv_http_upstream_push_copy(r, h);

    if (ho == NULL) {
        return HLV_ERROR;
    }

    hlv_http_upstream_append(hlv_http_upstream_out_field(r, offset), ho);

    return HLV_OK;
}


// Finds the charset parameter without altering the value. For text/html; charset="utf-8" it sets
// type_len to 9 and charset to the 5 bytes utf-8, which still point into value. With no charset,
// type_len covers the whole value and charset is empty with NULL data.
void
hlv_http_upstream_split_content_type(hlv_str_t *value, size_t *type_len,
    hlv_str_t *charset)
{
    u_char  *p, *last;

    *type_len = value->len;
    charset->len = 0;
    charset->data = NULL;

    last = value->data + value->len;

    for (p = value->data; p < last; p++) {

        if (*p != ';') {
            continue;
        }

        u_char  *semicolon = p;

        while (++p < last && *p == ' ') { /* void */ }

        if (p == last) {
            return;
        }

        // The length is tested before the comparison so that it does not read past the value. A
        // different parameter is passed over and stays part of the type: "text/plain;
        // format=flowed; charset=koi8-r" gives a type_len of 25.
        if ((size_t) (last - p) < 8
            || hlv_strncasecmp(p, (u_char *) "charset=", 8) != 0)
        {
            continue;
        }

        *type_len = semicolon - value->data;

        p += 8;

        if (p < last && *p == '"') {
            p++;
        }

        /* a lone quote is no pair: only the closing one of two goes */
        if (last > p && *(last - 1) == '"') {
            last--;
        }

        charset->len = last - p;
        charset->data = p;

        return;
    }
}


static hlv_int_t
hlv_http_upstream_copy_content_type(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    (void) offset;

    // The type is not pushed to the header list but held in fields of its own. The lower-cased
    // form is reset because one made from an earlier type would no longer match.
    r->headers_out.content_type = h->value;
    r->headers_out.content_type_lowcase = NULL;

    hlv_http_upstream_split_content_type(&h->value,
                                         &r->headers_out.content_type_len,
                                         &r->headers_out.charset);

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_copy_last_modified(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    hlv_table_elt_t  *ho = hlv_http_upstream_push_copy(r, h);

    (void) offset;

    if (ho == NULL) {
        return HLV_ERROR;
    }

    // The parsed time travels with the line, so the text does not have to be parsed a second time
    // for headers_out.
    r->headers_out.last_modified = ho;
    r->headers_out.last_modified_time =
        r->upstream->headers_in.last_modified_time;

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_rewrite_location(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    hlv_int_t         rc;
    hlv_table_elt_t  *ho = hlv_http_upstream_push_copy(r, h);

    (void) offset;

    if (ho == NULL) {
        return HLV_ERROR;
    }

    // The callback works on the pushed copy, and the 0 says that the URL starts at the beginning
    // of the value. HLV_DECLINED means nothing was rewritten: the line is still sent, but
    // headers_out.location stays unset.
    if (r->upstream->rewrite_redirect) {
        rc = r->upstream->rewrite_redirect(r, ho, 0);

        if (rc == HLV_DECLINED) {
            return HLV_OK;
        }

        if (rc == HLV_OK) {
            r->headers_out.location = ho;
        }

        return rc;
    }

    /* a relative one is completed by the header filter otherwise */
    if (ho->value.len == 0 || ho->value.data[0] != '/') {
        r->headers_out.location = ho;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_upstream_rewrite_refresh(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_uint_t offset)
{
    u_char           *p;
    hlv_int_t         rc;
    hlv_table_elt_t  *ho = hlv_http_upstream_push_copy(r, h);

    (void) offset;

    if (ho == NULL) {
        return HLV_ERROR;
    }

    if (r->upstream->rewrite_redirect == NULL) {
        r->headers_out.refresh = ho;
        return HLV_OK;
    }

    p = hlv_strlcasestrn(ho->value.data, ho->value.data + ho->value.len,
                         (u_char *) "url=", 4 - 1);
    if (p == NULL) {
        return HLV_OK;
    }

    // Passes the position of the URL within the value. In "5; url=/next" the match is at 3, so the
    // callback gets 3 + 4 = 7, the index of the slash.
    rc = r->upstream->rewrite_redirect(r, ho, p + 4 - ho->value.data);

    if (rc == HLV_DECLINED) {
        return HLV_OK;
    }

    if (rc == HLV_OK) {
        r->headers_out.refresh = ho;
    }

    return rc;
}


static hlv_int_t
hlv_http_upstream_rewrite_set_cookie(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    hlv_int_t         rc;
    hlv_table_elt_t  *ho = hlv_http_upstream_push_copy(r, h);

    (void) offset;

    if (ho == NULL) {
        return HLV_ERROR;
    }

    if (r->upstream->rewrite_cookie == NULL) {
        return HLV_OK;
    }

    // The line is already in the output list, so when the callback declines, the cookie goes out
    // as the backend sent it.
    rc = r->upstream->rewrite_cookie(r, ho);

    return rc == HLV_DECLINED ? HLV_OK : rc;
}


static hlv_int_t
hlv_http_upstream_copy_allow_ranges(hlv_http_request_t *r,
    hlv_table_elt_t *h, hlv_uint_t offset)
{
    // In the first three cases the backend's line is not copied; flags on the request decide about
    // ranges instead. For force_ranges, hlv_http_upstream_process_headers sets them after all
    // lines are copied.
    if (r->upstream->conf->force_ranges) {
        return HLV_OK;
    }

    if (r->cached) {
        r->allow_ranges = 1;
        return HLV_OK;
    }

    // A response that is being stored is offered with single ranges only, whereas one served from
    // the cache, handled above, has no such limit set here.
    if (r->upstream->cacheable) {
        r->allow_ranges = 1;
        r->single_range = 1;
        return HLV_OK;
    }

    return hlv_http_upstream_copy_header_line(r, h, offset);
}


// Builds a row from handler names without their common prefix. The arguments are the name,
// handler, headers_in offset, copy handler, headers_out offset and the redirect flag.
#define hlv_http_uh_row(n, h, o, c, co, rd)                                   \
    { hlv_string(n), hlv_http_upstream_##h, o, hlv_http_upstream_##c, co, rd }

// The row with the empty name ends the table and must stay last, as
// hlv_http_upstream_init_headers_in_hash stops there. Headers that describe the backend connection
// or the framing have ignore_header_line as copy handler, so they do not reach the client. A
// header that is not listed gets no handler and is copied unchanged.
static hlv_http_upstream_header_t  hlv_http_upstream_headers_in[] = {

    hlv_http_uh_row("Status", process_header_line, hlv_http_uh_in(status),
                    copy_header_line, HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("Content-Type", process_header_line,
                    hlv_http_uh_in(content_type), copy_content_type,
                    HLV_HTTP_UH_NONE, 1),
    hlv_http_uh_row("Content-Length", process_content_length,
                    HLV_HTTP_UH_NONE, ignore_header_line,
                    HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("Date", process_header_line, hlv_http_uh_in(date),
                    copy_header_line, hlv_http_uh_out(date), 0),
    hlv_http_uh_row("Last-Modified", process_last_modified,
                    HLV_HTTP_UH_NONE, copy_last_modified,
                    HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("ETag", process_header_line, hlv_http_uh_in(etag),
                    copy_header_line, hlv_http_uh_out(etag), 0),
    hlv_http_uh_row("Server", process_header_line, hlv_http_uh_in(server),
                    copy_header_line, hlv_http_uh_out(server), 0),
    hlv_http_uh_row("WWW-Authenticate", process_multi_header_lines,
                    hlv_http_uh_in(www_authenticate), copy_header_line,
                    HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("Location", process_header_line,
                    hlv_http_uh_in(location), rewrite_location,
                    HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("Refresh", process_header_line, hlv_http_uh_in(refresh),
                    rewrite_refresh, HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("Set-Cookie", process_set_cookie, HLV_HTTP_UH_NONE,
                    rewrite_set_cookie, HLV_HTTP_UH_NONE, 1),
    hlv_http_uh_row("Content-Disposition", ignore_header_line,
                    HLV_HTTP_UH_NONE, copy_header_line, HLV_HTTP_UH_NONE, 1),
    hlv_http_uh_row("Cache-Control", process_cache_control, HLV_HTTP_UH_NONE,
                    copy_multi_header_lines, hlv_http_uh_out(cache_control),
                    1),
    hlv_http_uh_row("Expires", process_expires, HLV_HTTP_UH_NONE,
                    copy_header_line, hlv_http_uh_out(expires), 1),
    hlv_http_uh_row("Accept-Ranges", ignore_header_line, HLV_HTTP_UH_NONE,
                    copy_allow_ranges, hlv_http_uh_out(accept_ranges), 1),
    hlv_http_uh_row("Content-Range", ignore_header_line, HLV_HTTP_UH_NONE,
                    copy_header_line, hlv_http_uh_out(content_range), 0),
    hlv_http_uh_row("Connection", process_connection, HLV_HTTP_UH_NONE,
                    ignore_header_line, HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("Keep-Alive", ignore_header_line, HLV_HTTP_UH_NONE,
                    ignore_header_line, HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("Vary", process_vary, HLV_HTTP_UH_NONE,
                    copy_header_line, HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("Link", ignore_header_line, HLV_HTTP_UH_NONE,
                    copy_multi_header_lines, hlv_http_uh_out(link), 0),
    hlv_http_uh_row("X-Accel-Expires", process_accel_expires,
                    HLV_HTTP_UH_NONE, copy_header_line, HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("X-Accel-Redirect", process_header_line,
                    hlv_http_uh_in(x_accel_redirect), copy_header_line,
                    HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("X-Accel-Limit-Rate", process_limit_rate,
                    HLV_HTTP_UH_NONE, copy_header_line, HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("X-Accel-Buffering", process_buffering,
                    HLV_HTTP_UH_NONE, copy_header_line, HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("X-Accel-Charset", process_charset, HLV_HTTP_UH_NONE,
                    copy_header_line, HLV_HTTP_UH_NONE, 0),
    hlv_http_uh_row("Transfer-Encoding", process_transfer_encoding,
                    HLV_HTTP_UH_NONE, ignore_header_line, HLV_HTTP_UH_NONE,
                    0),
    hlv_http_uh_row("Content-Encoding", ignore_header_line, HLV_HTTP_UH_NONE,
                    copy_header_line, hlv_http_uh_out(content_encoding), 0),

    { hlv_null_string, NULL, 0, NULL, 0, 0 }
};

static_assert(offsetof(hlv_http_upstream_headers_in_t, headers) == 0
              && offsetof(hlv_http_headers_out_t, headers) == 0,
              "offset 0 names no field of either table");


// Builds the hash from lower-cased name to row when the configuration is read. The key array is
// needed only during the build and comes from the temporary pool, while the hash itself lives in
// cf->pool.
hlv_int_t
hlv_http_upstream_init_headers_in_hash(hlv_conf_t *cf, hlv_hash_t *hash)
{
    hlv_array_t                  names;
    hlv_hash_key_t              *hk;
    hlv_hash_init_t              hinit;
    hlv_http_upstream_header_t  *header;

    if (hlv_array_init(&names, cf->temp_pool, 32, sizeof(hlv_hash_key_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    for (header = hlv_http_upstream_headers_in; header->name.len; header++) {
        hk = hlv_array_push_type<hlv_hash_key_t>(&names);
        if (hk == NULL) {
            return HLV_ERROR;
        }

        hk->key = header->name;
        // Has to be the same function that produces the hash of a parsed line, otherwise lookups
        // would miss names that are in the table.
        hk->key_hash = hlv_hash_key_lc(header->name.data, header->name.len);
        hk->value = header;
    }

    hinit.hash = hash;
    hinit.key = hlv_hash_key_lc;
    hinit.max_size = 512;
    hinit.bucket_size = hlv_align(64, hlv_cacheline_size);
    hinit.name = (char *) "upstream_headers_in_hash";
    hinit.pool = cf->pool;
    hinit.temp_pool = NULL;

    return hlv_hash_init(&hinit, hlv_array_elts<hlv_hash_key_t>(&names),
                         names.nelts);
}


// Needs the hash as parsed and a lower-cased name of key.len bytes. For a line whose hash was
// zeroed the lookup is not meaningful, so callers skip such lines or put the original hash back
// first.
static hlv_http_upstream_header_t *
hlv_http_upstream_header_row(hlv_http_request_t *r, hlv_table_elt_t *h)
{
    hlv_http_upstream_main_conf_t  *umcf;

    umcf = hlv_http_get_module_main_conf<hlv_http_upstream_main_conf_t>(
               r, hlv_http_upstream_module);

    return static_cast<hlv_http_upstream_header_t *>(
               hlv_hash_find(&umcf->headers_in_hash, h->hash,
                             h->lowcase_key, h->key.len));
}


// Called for a line already pushed to headers_in.headers, since handlers store the pointer h in
// headers_in. An unknown name is no error. Any result but HLV_OK means that the header is invalid
// or memory ran out.
hlv_int_t
hlv_http_upstream_header_in(hlv_http_request_t *r, hlv_table_elt_t *h)
{
    hlv_http_upstream_header_t  *hh = hlv_http_upstream_header_row(r, h);

    if (hh == NULL) {
        return HLV_OK;
    }

    return hh->handler(r, h, hh->offset);
}


/* the lines an X-Accel-Redirect takes along, then the redirect itself */
static hlv_int_t
hlv_http_upstream_accel_redirect(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    hlv_str_t                    uri, args;
    hlv_uint_t                   flags;
    hlv_http_upstream_header_t  *hh;

    // The upstream side is finished first; the header lines are read from u after that, so they
    // have to survive this call.
    hlv_http_upstream_finalize_request(r, u, HLV_DECLINED);

    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(
                                  &u->headers_in.headers))
    {
        if (h.hash == 0) {
            continue;
        }

        hh = hlv_http_upstream_header_row(r, &h);

        // Only rows with the redirect flag are taken along, such as Content-Type or Set-Cookie.
        // Unknown lines stay behind, as the response proper will come from the new location.
        if (hh && hh->redirect
            && hh->copy_handler(r, &h, hh->conf) != HLV_OK)
        {
            hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return HLV_DONE;
        }
    }

    uri = u->headers_in.x_accel_redirect->value;

    // A value such as "@fallback" names a location and leaves the method as it is. Anything else
    // is parsed as a URI with optional arguments, and a rejected one ends in a 404.
    if (uri.len && uri.data[0] == '@') {
        hlv_http_named_location(r, &uri);

    } else {
        hlv_str_null(&args);
        flags = HLV_HTTP_LOG_UNSAFE;

        if (hlv_http_parse_unsafe_uri(r, &uri, &args, &flags) != HLV_OK) {
            hlv_http_finalize_request(r, HLV_HTTP_NOT_FOUND);
            return HLV_DONE;
        }

        // The new location is to be fetched and not posted to, so a POST goes on as GET. HEAD is
        // kept, since its response must not carry a body.
        if (r->method != HLV_HTTP_HEAD) {
            r->method = HLV_HTTP_GET;
            hlv_str_set(&r->method_name, "GET");
        }

        hlv_http_internal_redirect(r, &uri, &args);
    }

    hlv_http_finalize_request(r, HLV_DONE);

    // Each path has finalized the request by now; HLV_DONE tells the caller to leave it alone.
    return HLV_DONE;
}


hlv_int_t
hlv_http_upstream_process_headers(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    bool                         known;
    hlv_uint_t                   i;
    hlv_http_upstream_header_t  *hh;
    hlv_http_upstream_kept_t    *kept;
    hlv_http_upstream_conf_t    *conf = u->conf;

    // The flags collected by the handlers are settled here, once every line has been seen. It must
    // precede the copying, because hlv_http_upstream_copy_allow_ranges reads cacheable.
    if (u->headers_in.no_cache || u->headers_in.expired
        || !hlv_http_upstream_cache_shareable(r, u))
    {
        u->cacheable = 0;
    }

    if (u->headers_in.x_accel_redirect
        && !hlv_http_upstream_ignored(r, HLV_HTTP_UPSTREAM_IGN_XA_REDIRECT))
    {
        return hlv_http_upstream_accel_redirect(r, u);
    }

    /* lines pushed again from a kept parse come with their rows */
    kept = static_cast<hlv_http_upstream_kept_t *>(u->headers_in.kept);
    i = 0;

    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(
                                  &u->headers_in.headers))
    {
        // The first nlines elements are those pushed by the replay, in the order of the kept
        // records, so position alone finds the row. Elements added after them are looked up by
        // name.
        known = kept && i < kept->nlines;
        hh = known ? kept->lines[i].row : NULL;
        // Counted before the tests below: a dropped or hidden line must still use up its position,
        // or later lines would get the wrong row.
        i++;

        if (h.hash == 0) {
            continue;
        }

        /* a module without hidden headers builds no hash */
        if (conf->hide_headers_hash.buckets
            && hlv_hash_find(&conf->hide_headers_hash, h.hash,
                             h.lowcase_key, h.key.len))
        {
            continue;
        }

        if (!known) {
            hh = hlv_http_upstream_header_row(r, &h);
        }

        // A line without a row is passed on as it is, with offset 0 so that no field is set.
        hlv_int_t  rc = hh ? hh->copy_handler(r, &h, hh->conf)
                           : hlv_http_upstream_copy_header_line(r, &h, 0);

        if (rc != HLV_OK) {
            hlv_http_upstream_finalize_request(r, u,
                                               HLV_HTTP_INTERNAL_SERVER_ERROR);
            return HLV_DONE;
        }
    }

    /* empty lines a module added keep the server's own from being sent */
    if (r->headers_out.server && r->headers_out.server->value.len == 0) {
        r->headers_out.server->hash = 0;
    }

    if (r->headers_out.date && r->headers_out.date->value.len == 0) {
        r->headers_out.date->hash = 0;
    }

    r->headers_out.status = u->headers_in.status_n;
    r->headers_out.status_line = u->headers_in.status_line;
    r->headers_out.content_length_n = u->headers_in.content_length_n;

    r->disable_not_modified = !u->cacheable;

    // Comes after the copy handlers and so has the final say. A response from the backend is
    // limited to a single range, one from the cache is not.
    if (conf->force_ranges) {
        r->allow_ranges = 1;
        r->single_range = r->cached ? 0 : 1;
    }

    u->length = -1;

    return HLV_OK;
}


/* the form kept of this request's cached file by this module, or NULL */
static hlv_http_upstream_kept_t *
hlv_http_upstream_kept(hlv_http_request_t *r, const void *owner)
{
    hlv_http_cache_t          *c = r->cache;
    hlv_http_upstream_kept_t  *k;

    // A kept parse is used only while the request holds the file data, and only if the module and
    // both offsets agree with the request's own.
    if (c == NULL || !c->held || c->data == NULL || c->data->kept == NULL) {
        return NULL;
    }

    k = static_cast<hlv_http_upstream_kept_t *>(c->data->kept);

    if (k->owner != owner || k->header_start != c->header_start
        || k->body_start != c->body_start)
    {
        return NULL;
    }

    return k;
}


// True only for a cached response whose file data is held and has no kept parse yet, so the first
// parse recorded is not replaced. Callers can ask beforehand whether collecting the hashes is
// worthwhile.
bool
hlv_http_upstream_header_keepable(hlv_http_request_t *r)
{
    hlv_http_cache_t  *c = r->cache;

    return r->cached && c && c->held && c->data && c->data->kept == NULL
           && c->data->cache;
}


// Records a finished parse. The hashes array must hold one entry for each pushed line, in list
// order, taken before the line's handler ran. If the parse cannot be kept the function just
// returns, and the request goes on unaffected.
void
hlv_http_upstream_header_keep(hlv_http_request_t *r, hlv_http_upstream_t *u,
    const void *owner, hlv_array_t *hashes)
{
    u_char                         *kp, *vp;
    size_t                          klen, vlen;
    hlv_uint_t                      n, *hash;
    hlv_http_cache_t               *c = r->cache;
    hlv_http_upstream_kept_t       *k;
    hlv_http_upstream_kept_line_t  *line;

    if (!hlv_http_upstream_header_keepable(r)) {
        return;
    }

    n = 0;
    klen = 0;
    vlen = u->headers_in.status_line.len;

    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(
                                  &u->headers_in.headers))
    {
        n++;
        // Room for the name, its NUL and the lower-cased name: "ETag" takes 2 * 4 + 1 = 9 bytes.
        // The copying loop below must write exactly what is counted here.
        klen += 2 * h.key.len + 1;
        vlen += h.value.len + 1;
    }

    /* a line pushed but not recorded: what the parse did is not known */
    if (n != hashes->nelts) {
        return;
    }

    k = static_cast<hlv_http_upstream_kept_t *>(hlv_open_file_data_keep(
            c->data, sizeof(hlv_http_upstream_kept_t)
                     + n * sizeof(hlv_http_upstream_kept_line_t)
                     + klen + vlen,
            r->connection->log));
    if (k == NULL) {
        return;
    }

    k->owner = owner;
    k->header_start = c->header_start;
    k->body_start = c->body_start;
    // Stored as a distance, because another request will read the file into a buffer at a
    // different address.
    k->end = u->buffer.pos - c->buf->pos;
    k->status_n = u->headers_in.status_n;
    k->status_len = u->headers_in.status_line.len;
    k->connection_close = u->headers_in.connection_close;
    k->nlines = n;
    k->values_len = vlen;
    // The records come directly after the structure and the byte areas last, since bytes need no
    // alignment.
    k->lines = reinterpret_cast<hlv_http_upstream_kept_line_t *>(k + 1);
    k->keys = reinterpret_cast<u_char *>(k->lines + n);
    k->values = k->keys + klen;

    kp = k->keys;
    vp = hlv_cpymem(k->values, u->headers_in.status_line.data,
                    k->status_len);

    line = k->lines;
    hash = hlv_array_elts<hlv_uint_t>(hashes);

    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(
                                  &u->headers_in.headers))
    {
        line->key_at = kp - k->keys;
        line->value_at = vp - k->values;
        line->key_len = h.key.len;
        line->value_len = h.value.len;
        line->hash = *hash++;

        /* the row a lookup of the line as parsed finds */
        hlv_table_elt_t  probe = h;
        // The lookup uses a copy with the original hash, so a duplicate whose hash was zeroed
        // still finds its row, and the list element itself is not changed.
        probe.hash = line->hash;
        line->row = hlv_http_upstream_header_row(r, &probe);
        line->time = (line->row && line->row->handler
                                   == hlv_http_upstream_process_last_modified)
                     ? hlv_parse_http_time(h.value.data, h.value.len) : -1;

        kp = hlv_cpymem(kp, h.key.data, h.key.len);
        *kp++ = '\0';
        kp = hlv_cpymem(kp, h.lowcase_key, h.key.len);
        vp = hlv_cpymem(vp, h.value.data, h.value.len);
        *vp++ = '\0';

        line++;
    }
}


// Rebuilds headers_in from a kept parse, pushing each line and running its handler as the parser
// would. HLV_DECLINED comes before anything is changed, so the caller can parse normally. After
// any other failure some lines may already be in the list. The list must be empty on entry, as
// rows are later matched by position.
hlv_int_t
hlv_http_upstream_header_replay(hlv_http_request_t *r, hlv_http_upstream_t *u,
    const void *owner)
{
    u_char                         *values;
    hlv_int_t                       rc;
    hlv_table_elt_t                *h;
    hlv_http_upstream_kept_t       *k;
    hlv_http_upstream_kept_line_t  *line;

    k = hlv_http_upstream_kept(r, owner);

    if (k == NULL) {
        return HLV_DECLINED;
    }

    // One allocation serves the status text and all the values. They are private to the request
    // because rewrites may write into them; names are read from the kept block, which must
    // therefore outlive their use.
    values = hlv_pnalloc_type<u_char>(r->pool, k->values_len);
    if (values == NULL) {
        return HLV_ERROR;
    }

    hlv_memcpy(values, k->values, k->values_len);

    u->headers_in.status_n = k->status_n;
    u->headers_in.status_line.len = k->status_len;
    u->headers_in.status_line.data = values;

    if (k->connection_close) {
        u->headers_in.connection_close = 1;
    }

    line = k->lines;

    for (hlv_uint_t i = 0; i < k->nlines; i++, line++) {
        h = hlv_list_push_type<hlv_table_elt_t>(&u->headers_in.headers);
        if (h == NULL) {
            return HLV_ERROR;
        }

        h->hash = line->hash;
        h->key.len = line->key_len;
        h->key.data = k->keys + line->key_at;
        h->value.len = line->value_len;
        h->value.data = values + line->value_at;
        // Skips the name and its NUL: for "ETag" stored at 0 the lower-cased form begins at 5.
        h->lowcase_key = h->key.data + line->key_len + 1;
        h->next = NULL;

        if (line->row == NULL) {
            continue;
        }

        // Handlers run again since their outcome depends on the request: its ignore_headers mask,
        // its cache object and the current time. Last-Modified alone takes a shortcut and uses the
        // stored time.
        rc = (line->row->handler == hlv_http_upstream_process_last_modified)
             ? hlv_http_upstream_last_modified_at(r, h, line->time)
             : line->row->handler(r, h, line->row->offset);

        if (rc != HLV_OK) {
            return rc;
        }
    }

    u->buffer.pos = r->cache->buf->pos + k->end;
    // Set last, once all nlines elements are in the list; hlv_http_upstream_process_headers relies
    // on this when it takes rows by position.
    u->headers_in.kept = k;

    return HLV_OK;
}
