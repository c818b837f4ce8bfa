/*
 * An HTTP/1.0 or HTTP/1.1 backend behind a location: the backend request
 * built from the pass URL, the header lines and the client body (whole,
 * streamed, or chunked to an HTTP/1.1 backend), and the backend response
 * parsed into the upstream object and cut into body buffers by length,
 * by chunks or up to the close.
 *
 *     location /a/ { proxy_pass http://backend/x/; }
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_proxy.h>


// Zeroed when hlv_http_proxy_handler makes it, and reset in part by hlv_http_proxy_reinit_request
// when the exchange starts over. The parser states and header_sent begin anew then, while the
// target's parts, head and the body length stay as they were.
typedef struct {
    hlv_http_status_t          status;
    hlv_http_chunked_t         chunked;
    hlv_http_proxy_vars_t      vars;
    // Negative means that no length is announced: $proxy_internal_body_length is then not found
    // and its header line drops out. Zero is a real length and is sent as "0".
    off_t                      internal_body_length;

    /* the chunked body writer's buffers */
    hlv_chain_t               *free;
    // Chunk framing buffers that the writer still holds; once sent they move to the free list and
    // are used again by hlv_http_proxy_chunk_buf.
    hlv_chain_t               *busy;

    // Follows the method sent to the backend, which proxy_method or the upstream object may have
    // changed, and not the client's own method. It tells the response side that no body follows,
    // whatever Content-Length says.
    unsigned                   head:1;
    unsigned                   internal_chunked:1;
    // Cleared by hlv_http_proxy_reinit_request, so that a repeated request has its header passed
    // through unframed again.
    unsigned                   header_sent:1;
    /* the header lines being read belong to an interim 1xx response */
    unsigned                   interim:1;

    /* the hashes as parsed of the lines pushed, while a cached file's
     * header is parsed to be kept */
    hlv_array_t               *kept_hashes;
} hlv_http_proxy_ctx_t;


static hlv_int_t hlv_http_proxy_process_status_line(hlv_http_request_t *r);
static hlv_int_t hlv_http_proxy_process_header(hlv_http_request_t *r);
static hlv_int_t hlv_http_proxy_copy_filter(hlv_event_pipe_t *p,
    hlv_buf_t *buf);
static hlv_int_t hlv_http_proxy_chunked_filter(hlv_event_pipe_t *p,
    hlv_buf_t *buf);
static hlv_int_t hlv_http_proxy_non_buffered_copy_filter(void *data,
    ssize_t bytes);
static hlv_int_t hlv_http_proxy_non_buffered_chunked_filter(void *data,
    ssize_t bytes);


static hlv_conf_bitmask_t  hlv_http_proxy_http_version[] = {
    { hlv_string("1.0"), HLV_HTTP_VERSION_10 },
    { hlv_string("1.1"), HLV_HTTP_VERSION_11 },
    { hlv_null_string, 0 }
};


/* the default lines: an empty value removes the client's header */
static hlv_keyval_t  hlv_http_proxy_headers[] = {
    { hlv_string("Host"), hlv_string("$proxy_host") },
    { hlv_string("Connection"), hlv_string("close") },
    { hlv_string("Content-Length"), hlv_string("$proxy_internal_body_length") },
    { hlv_string("Transfer-Encoding"), hlv_string("$proxy_internal_chunked") },
    { hlv_string("TE"), hlv_string("") },
    { hlv_string("Keep-Alive"), hlv_string("") },
    { hlv_string("Expect"), hlv_string("") },
    { hlv_string("Upgrade"), hlv_string("") },
    { hlv_null_string, hlv_null_string }
};

/* with caching, after the lines above: the validators come from the
 * cached entry alone */
static hlv_keyval_t  hlv_http_proxy_cache_headers[] = {
    { hlv_string("If-Modified-Since"),
      hlv_string("$upstream_cache_last_modified") },
    { hlv_string("If-Unmodified-Since"), hlv_string("") },
    { hlv_string("If-None-Match"), hlv_string("$upstream_cache_etag") },
    { hlv_string("If-Match"), hlv_string("") },
    { hlv_string("Range"), hlv_string("") },
    { hlv_string("If-Range"), hlv_string("") },
    { hlv_null_string, hlv_null_string }
};


// The command table is built from the same entry, so the index here and the one given to
// hlv_http_proxy_commands must stay equal.
static hlv_http_upstream_module_conf_t  *const  hlv_http_proxy_record =
    &hlv_http_upstream_module_confs[0];


/* request target */

/* bytes that would end or split the request line: escaped in the target */
static inline bool
hlv_http_proxy_target_unsafe(u_char ch)
{
    // Space is 0x20, so one comparison takes it together with the control bytes below it. Bytes
    // from 0x80 up go through unchanged.
    return ch <= ' ' || ch == 0x7f;
}


/* bytes that would end a header line or the whole header early */
static bool
hlv_http_proxy_value_unsafe(const hlv_str_t *v)
{
    // Other control bytes, a tab among them, are let through, as they do not end a line.
    for (size_t i = 0; i < v->len; i++) {
        if (v->data[i] == CR || v->data[i] == LF || v->data[i] == '\0') {
            return true;
        }
    }

    return false;
}


/* a client header name the parser let through with ignore_invalid_headers
 * off: with whitespace or control bytes it would change the line's sense */
static bool
hlv_http_proxy_name_unsafe(const hlv_str_t *k)
{
    // A colon counts here, unlike in a value: it would move the point where the name ends.
    for (size_t i = 0; i < k->len; i++) {
        if (k->data[i] <= ' ' || k->data[i] == 0x7f || k->data[i] == ':') {
            return true;
        }
    }

    // An empty name is refused as well, since the line would begin with its colon.
    return k->len == 0;
}


/* the URI of the backend request, unescaped as the rules give it */
static hlv_int_t
hlv_http_proxy_target(hlv_http_request_t *r, hlv_http_proxy_ctx_t *ctx,
    hlv_http_proxy_loc_conf_t *plcf, hlv_str_t *uri)
{
    // Tried in order: the evaluated URI of a pass URL with variables, the client's URI as
    // received, and last a URI put together from the pass URI, the rest of the request's URI and
    // its arguments. The first two return strings that are not copied, so callers must not write
    // through the result.
    size_t      len, loc_len;
    u_char     *p;
    uintptr_t   escape;

    // Taken whole: neither the rest of the client's URI nor its arguments are added to it.
    if (plcf->proxy_url && ctx->vars.uri.len) {
        *uri = ctx->vars.uri;
        return HLV_OK;
    }

    // With no URI part in the pass URL the client's spelling goes on, escapes and arguments
    // included, as long as it still stands for this request.
    if (ctx->vars.uri.len == 0 && r->valid_unparsed_uri) {
        *uri = r->unparsed_uri;
        return HLV_OK;
    }

    // The location prefix is cut off just when a pass URI takes its place; otherwise the request's
    // URI is used from its first byte.
    loc_len = (r->valid_location && ctx->vars.uri.len) ? plcf->location.len
                                                       : 0;

    // A URI shorter than the prefix would make the unsigned subtractions below wrap around to a
    // huge length.
    if (loc_len > r->uri.len) {
        loc_len = r->uri.len;
    }

    // With no destination hlv_escape_uri counts the bytes to escape. Each becomes %XX, two bytes
    // more than before, hence the doubling. The count covers the part after the prefix, the same
    // part that is copied below.
    if (r->quoted_uri || r->internal) {
        escape = 2 * hlv_escape_uri(NULL, r->uri.data + loc_len,
                                    r->uri.len - loc_len, HLV_ESCAPE_URI);
    } else {
        escape = 0;
    }

    // For location /a/, pass URI /x/ and a request for /a/b?c=1 the prefix is 3 bytes and the sum
    // is 3 + 4 - 3 + 0 + 4 = 8, the length of /x/b?c=1. The extra 1 for the arguments is the
    // question mark.
    len = (r->valid_location ? ctx->vars.uri.len : 0) + r->uri.len - loc_len
          + escape + (r->args.len ? 1 + r->args.len : 0);

    p = hlv_pnalloc_type<u_char>(r->pool, len);
    if (p == NULL) {
        return HLV_ERROR;
    }

    uri->data = p;

    /* no URI part: no data to copy */
    if (r->valid_location && ctx->vars.uri.len) {
        p = hlv_cpymem(p, ctx->vars.uri.data, ctx->vars.uri.len);
    }

    if (escape) {
        hlv_escape_uri(p, r->uri.data + loc_len, r->uri.len - loc_len,
                       HLV_ESCAPE_URI);
        // Moves on by the source length plus the growth counted above, so both calls must be given
        // the same range and escape type.
        p += r->uri.len - loc_len + escape;

    } else {
        p = hlv_cpymem(p, r->uri.data + loc_len, r->uri.len - loc_len);
    }

    if (r->args.len) {
        *p++ = '?';
        p = hlv_cpymem(p, r->args.data, r->args.len);
    }

    uri->len = p - uri->data;

    return HLV_OK;
}


/* the target with the bytes that would break the request line escaped */
static hlv_int_t
hlv_http_proxy_safe_target(hlv_http_request_t *r, hlv_str_t *uri)
{
    static const u_char  hex[] = "0123456789ABCDEF";
    size_t               n = 0;
    u_char              *p;

    for (size_t i = 0; i < uri->len; i++) {
        n += hlv_http_proxy_target_unsafe(uri->data[i]);
    }

    // The usual case costs no allocation, and uri goes on pointing at the string it came with.
    if (n == 0) {
        return HLV_OK;
    }

    // Each escaped byte grows by two: "/a b" has one, so 4 + 2 = 6 bytes are taken for "/a%20b".
    // Writing to a new string keeps the request's own URI, which uri may point at, unchanged.
    p = hlv_pnalloc_type<u_char>(r->pool, uri->len + 2 * n);
    if (p == NULL) {
        return HLV_ERROR;
    }

    u_char  *d = p;

    for (size_t i = 0; i < uri->len; i++) {
        u_char  ch = uri->data[i];

        if (hlv_http_proxy_target_unsafe(ch)) {
            *d++ = '%';
            *d++ = hex[ch >> 4];
            *d++ = hex[ch & 0xf];

        } else {
            *d++ = ch;
        }
    }

    uri->data = p;
    uri->len = d - p;

    return HLV_OK;
}


/* backend request */

typedef struct {
    // Holds a line's evaluated value between the counting of the request's length and the writing
    // of it, so that both work from the same bytes.
    hlv_str_t                  key;
    hlv_str_t                  value;
} hlv_http_proxy_line_t;


// A method already set in the upstream object comes before proxy_method, and that before the
// client's own. The text is not copied when it comes from the upstream object or the request.
static hlv_int_t
hlv_http_proxy_method(hlv_http_request_t *r, hlv_http_proxy_loc_conf_t *plcf,
    hlv_str_t *method)
{
    hlv_http_upstream_t  *u = r->upstream;

    if (u->method.len) {
        *method = u->method;

    } else if (plcf->method) {
        if (hlv_http_complex_value(r, plcf->method, method) != HLV_OK) {
            return HLV_ERROR;
        }

    } else {
        *method = r->method_name;
    }

    // Unlike the target, a method has no escaped form, so a byte that would split the request line
    // fails the request instead of being replaced.
    for (size_t i = 0; i < method->len; i++) {
        if (hlv_http_proxy_target_unsafe(method->data[i])) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "proxy method \"%V\" holds a control byte or "
                          "space, not sent", method);
            return HLV_ERROR;
        }
    }

    // An evaluated proxy_method may turn out empty, and a request line cannot start without a
    // method.
    return method->len ? HLV_OK : HLV_ERROR;
}


/* the program's lines evaluated: empty ones are left out */
static hlv_int_t
hlv_http_proxy_eval_lines(hlv_http_request_t *r,
    hlv_http_proxy_headers_t *headers, hlv_http_proxy_line_t **lines,
    hlv_uint_t *n, size_t *len)
{
    // Each value is evaluated once and stored, and its line length is added to the caller's
    // running total. The caller must therefore write exactly the lines returned here, n of them.
    hlv_uint_t                i, nelts;
    hlv_http_proxy_line_t    *l;
    hlv_http_proxy_header_t  *h;

    nelts = headers->lines->nelts;
    h = hlv_array_elts<hlv_http_proxy_header_t>(headers->lines);

    // Room for at least one entry, so that an empty list does not ask for zero bytes and have the
    // result taken for a failure.
    l = hlv_palloc_type<hlv_http_proxy_line_t>(r->pool, nelts ? nelts : 1);
    if (l == NULL) {
        return HLV_ERROR;
    }

    *lines = l;
    *n = 0;

    for (i = 0; i < nelts; i++) {
        hlv_str_t  value;

        if (hlv_http_complex_value(r, &h[i].value, &value) != HLV_OK) {
            return HLV_ERROR;
        }

        // This is how a default line such as Transfer-Encoding vanishes: its variable is not
        // found, evaluates to nothing, and the line is skipped.
        if (value.len == 0) {
            continue;
        }

        // A configured line with such a byte fails the whole request, while hlv_http_proxy_passes
        // merely leaves out a client header of that kind.
        if (hlv_http_proxy_value_unsafe(&value)) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "proxy header \"%V\" holds CR, LF or NUL, "
                          "request refused", &h[i].key);
            return HLV_ERROR;
        }

        // Slots are filled without gaps, so skipped lines leave no holes. A line "Host: a.b" adds
        // 4 + 2 + 3 + 2 = 11 bytes to len.
        l[*n].key = h[i].key;
        l[*n].value = value;
        (*n)++;

        *len += h[i].key.len + sizeof(": ") - 1 + value.len
                + sizeof(CRLF) - 1;
    }

    return HLV_OK;
}


/* whether a client header goes on to the backend as received */
static bool
hlv_http_proxy_passes(hlv_http_request_t *r, hlv_http_proxy_headers_t *headers,
    hlv_table_elt_t *h)
{
    // The hash also holds names whose configured value is empty, so a client's Expect or
    // Keep-Alive stops here although no line replaces it. The lookup relies on the hash and
    // lower-cased name made when the client's header was parsed.
    if (hlv_hash_find(&headers->hash, h->hash, h->lowcase_key, h->key.len)) {
        return false;
    }

    if (hlv_http_proxy_name_unsafe(&h->key)
        || hlv_http_proxy_value_unsafe(&h->value))
    {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client header \"%V\" not passed to upstream",
                      &h->key);
        return false;
    }

    return true;
}


/* the length announced for the body that follows the header; -1 when
 * none is announced (chunked, or no body follows at all) */
static void
hlv_http_proxy_body_length(hlv_http_request_t *r, hlv_http_proxy_ctx_t *ctx,
    hlv_http_proxy_loc_conf_t *plcf, size_t body_len)
{
    // Runs before the header lines are evaluated, because the Content-Length and Transfer-Encoding
    // defaults read these two fields. At most one of the two lines results: a length of -1 goes
    // with the chunked flag, and the flag is off wherever a length is set.
    ctx->internal_chunked = 0;

    // A configured body replaces the client's, so the client's length and chunking no longer
    // matter.
    if (plcf->body) {
        ctx->internal_body_length = body_len;

    } else if (r->headers_in.chunked && r->reading_body) {
        // The body is still arriving in chunks, so its total is not known when the header is
        // written. It goes on in chunks through hlv_http_proxy_body_output_filter.
        ctx->internal_body_length = -1;
        ctx->internal_chunked = 1;

    } else if (!plcf->upstream.pass_request_body
               || r->request_body == NULL)
    {
        /* no body follows: a length would make the backend read the next
         * request on this connection as body */
        ctx->internal_body_length = -1;

    } else {
        ctx->internal_body_length = r->headers_in.content_length_n;
    }
}


static hlv_int_t hlv_http_proxy_body_output_filter(void *data,
    hlv_chain_t *in);


// Works in two passes: first the method, target, body and lines are evaluated and their lengths
// summed, then one buffer of that size is filled. The copying has no bounds checks, so whatever is
// written in the second pass must have been counted in the first, byte for byte. The client's body
// is linked behind this buffer or streamed later.
static hlv_int_t
hlv_http_proxy_create_request(hlv_http_request_t *r)
{
    size_t                      len;
    hlv_str_t                   method, uri, body;
    hlv_buf_t                  *b;
    hlv_uint_t                  i, nlines;
    hlv_chain_t                *cl;
    hlv_http_upstream_t        *u = r->upstream;
    hlv_http_proxy_ctx_t       *ctx;
    hlv_http_proxy_line_t      *lines;
    hlv_http_proxy_headers_t   *headers;
    hlv_http_proxy_loc_conf_t  *plcf;

    ctx = hlv_http_get_ctx<hlv_http_proxy_ctx_t>(r, hlv_http_proxy_module);
    plcf = hlv_http_get_module_loc_conf<hlv_http_proxy_loc_conf_t>(
               r, hlv_http_proxy_module);

    /* made only for an exchange with the backend: a cache hit needs none */
    if (u->pipe == NULL) {
        u->pipe = hlv_pcalloc_type<hlv_event_pipe_t>(r->pool);
        if (u->pipe == NULL) {
            return HLV_ERROR;
        }

        // A start by length; hlv_http_proxy_input_filter_init puts the chunked filter here when
        // the response header asks for it.
        u->pipe->input_filter = hlv_http_proxy_copy_filter;
        u->pipe->input_ctx = r;
    }

    // The cache's list drops the client's Range and conditional headers too, so that the backend
    // answers with a whole response fit to be stored, or with a 304 to the cached entry's own
    // validators.
    headers = u->cacheable && plcf->headers_cache.lines ? &plcf->headers_cache
                                                        : &plcf->headers;

    if (hlv_http_proxy_method(r, plcf, &method) != HLV_OK) {
        return HLV_ERROR;
    }

    // Taken from the final method: when a client's HEAD goes out as GET a body is expected, and
    // when proxy_method turns a GET into HEAD none is.
    ctx->head = method.len == 4
                && hlv_strncasecmp(method.data, (u_char *) "HEAD", 4) == 0;

    if (hlv_http_proxy_target(r, ctx, plcf, &uri) != HLV_OK
        || hlv_http_proxy_safe_target(r, &uri) != HLV_OK)
    {
        return HLV_ERROR;
    }

    // An empty target would leave two spaces in a row in the request line, which no backend could
    // read as intended.
    if (uri.len == 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "zero length URI to proxy");
        return HLV_ERROR;
    }

    // Stays at zero length without proxy_set_body, so the sums and the copy below need no test of
    // their own for that case.
    body.len = 0;
    body.data = NULL;

    if (plcf->body && hlv_http_complex_value(r, plcf->body, &body) != HLV_OK) {
        return HLV_ERROR;
    }

    /* the variables of the program read the body's length */
    hlv_http_proxy_body_length(r, ctx, plcf, body.len);

    // For GET and /x this gives 3 + 1 + 2 + 11 + 2 = 19 bytes: the request line with its line end,
    // and the empty line that closes the header. Header lines are added to the sum afterwards.
    len = method.len + 1 + uri.len + sizeof(" HTTP/1.x" CRLF) - 1
          + sizeof(CRLF) - 1 + body.len;

    if (hlv_http_proxy_eval_lines(r, headers, &lines, &nlines, &len)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // The same walk with the same test is repeated when the lines are written. If the two ever
    // chose different headers, the buffer would be too small.
    if (plcf->upstream.pass_request_headers) {
        for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(
                                      &r->headers_in.headers))
        {
            if (hlv_http_proxy_passes(r, headers, &h)) {
                len += h.key.len + sizeof(": ") - 1 + h.value.len
                       + sizeof(CRLF) - 1;
            }
        }
    }

    b = hlv_create_temp_buf(r->pool, len);
    cl = hlv_alloc_chain_link(r->pool);
    if (b == NULL || cl == NULL) {
        return HLV_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    b->last = hlv_cpymem(b->last, method.data, method.len);
    *b->last++ = ' ';

    // Points into the request buffer, so u->uri is the target in its escaped form and is good as
    // long as that buffer is.
    u->uri.data = b->last;
    b->last = hlv_cpymem(b->last, uri.data, uri.len);
    u->uri.len = uri.len;

    // The count of 11 is the 9 characters of " HTTP/1.1" with CR and LF, the terminating zero left
    // out.
    if (plcf->http_version == HLV_HTTP_VERSION_11) {
        b->last = hlv_cpymem(b->last, " HTTP/1.1" CRLF, 11);

    } else {
        b->last = hlv_cpymem(b->last, " HTTP/1.0" CRLF, 11);
    }

    for (i = 0; i < nlines; i++) {
        b->last = hlv_cpymem(b->last, lines[i].key.data, lines[i].key.len);
        *b->last++ = ':'; *b->last++ = ' ';
        b->last = hlv_cpymem(b->last, lines[i].value.data,
                             lines[i].value.len);
        *b->last++ = CR; *b->last++ = LF;
    }

    // Client headers follow the configured lines. A name present in the configured list was
    // already excluded, so the two groups do not repeat each other's names.
    if (plcf->upstream.pass_request_headers) {
        for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(
                                      &r->headers_in.headers))
        {
            if (!hlv_http_proxy_passes(r, headers, &h)) {
                continue;
            }

            b->last = hlv_cpymem(b->last, h.key.data, h.key.len);
            *b->last++ = ':'; *b->last++ = ' ';
            b->last = hlv_cpymem(b->last, h.value.data, h.value.len);
            *b->last++ = CR; *b->last++ = LF;
        }
    }

    *b->last++ = CR; *b->last++ = LF;

    if (body.len) {
        b->last = hlv_cpymem(b->last, body.data, body.len);
    }

    if (r->request_body_no_buffering) {
        /* the machinery appends the body's buffers as they are read */
        u->request_bufs = cl;

        // A body with a known length is streamed as it is; the output filter is exchanged just for
        // a body that has to be framed in chunks.
        if (ctx->internal_chunked) {
            u->output.output_filter = hlv_http_proxy_body_output_filter;
            u->output.filter_ctx = r;
        }

    } else if (plcf->body == NULL && plcf->upstream.pass_request_body
               && ctx->internal_body_length != -1)
    {
        /* descriptors of their own, so that a retry rewinds them without
         * touching the client's */
        if (hlv_http_upstream_link_body(r, cl) != HLV_OK) {
            return HLV_ERROR;
        }

    } else {
        // The body, if there is one, is the configured text already copied into this buffer, so
        // the chain has a single link.
        u->request_bufs = cl;
    }

    // Finds the last buffer of the chain, which may belong to the linked body, and marks it for
    // flushing so that the end of the request is not held back for more output.
    for (cl = u->request_bufs; cl->next; cl = cl->next) { /* void */ }

    cl->buf->flush = 1;

    return HLV_OK;
}


/* a chunk per call of a body streamed to an HTTP/1.1 backend */

static hlv_chain_t *
hlv_http_proxy_chunk_buf(hlv_http_request_t *r, hlv_http_proxy_ctx_t *ctx)
{
    // Takes a spent framing buffer from the free list, or a new one. The tag is what lets
    // hlv_chain_update_chains tell these buffers from the body's and give them back to the list.
    hlv_chain_t  *cl;

    cl = hlv_chain_get_free_buf(r->pool, &ctx->free);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf->tag = (hlv_buf_tag_t) &hlv_http_proxy_body_output_filter;
    // Marked as read-only memory, since some of these buffers point at string constants that must
    // not be written to.
    cl->buf->temporary = 0;
    cl->buf->memory = 1;

    return cl;
}


// Frames what one call brings as one chunk. Five bytes of body go out as "5" CR LF, the five bytes
// and CR LF; if they end the body, "0" CR LF CR LF follows in the same buffer as the closing CR
// LF. The body's buffers are linked in, not copied.
static hlv_int_t
hlv_http_proxy_body_output_filter(void *data, hlv_chain_t *in)
{
    off_t                  size;
    u_char                *chunk;
    hlv_buf_t             *b;
    hlv_int_t              rc;
    hlv_chain_t           *out, *cl, *tl, **ll, *last;
    hlv_http_request_t    *r = static_cast<hlv_http_request_t *>(data);
    hlv_http_proxy_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_proxy_ctx_t>(r, hlv_http_proxy_module);

    // A call without input just lets the writer go on with what it still holds from earlier calls.
    if (in == NULL) {
        out = in;
        goto out;
    }

    out = NULL;
    ll = &out;

    if (!ctx->header_sent) {
        /* the request header goes first, as it is */

        tl = hlv_alloc_chain_link(r->pool);
        if (tl == NULL) {
            return HLV_ERROR;
        }

        tl->buf = in->buf;
        *ll = tl;
        ll = &tl->next;

        in = in->next;
        // Set before the data is sent, because the header buffer belongs to the writer from here
        // on, even if the writer cannot send it at once.
        ctx->header_sent = 1;

        // No body yet: the header goes out alone, without a chunk around nothing.
        if (in == NULL) {
            tl->next = NULL;
            goto out;
        }
    }

    // Sums the data of the whole input first, since the size line has to stand before the data.
    // The loop also finds the last link, whose last_buf flag decides how the chunk is closed; in
    // is not empty here, so last is set.
    size = 0;
    cl = in;
    last = NULL;

    for ( ;; ) {
        b = cl->buf;
        size += hlv_buf_size(b);
        last = cl;

        if (cl->next == NULL) {
            break;
        }

        cl = cl->next;
    }

    // A size line of zero would tell the backend that the body is over, so a call with nothing but
    // flags writes none.
    if (size) {
        tl = hlv_http_proxy_chunk_buf(r, ctx);
        if (tl == NULL) {
            return HLV_ERROR;
        }

        b = tl->buf;
        chunk = b->start;

        // A reused buffer may bring its memory along from an earlier size line; one that is new or
        // has held just constants has no start yet.
        if (chunk == NULL) {
            /* the size and CR LF of a 64-bit length */
            chunk = hlv_pnalloc_type<u_char>(r->pool,
                                             sizeof("0000000000000000" CRLF)
                                             - 1);
            if (chunk == NULL) {
                return HLV_ERROR;
            }

            b->start = chunk;
            b->end = chunk + sizeof("0000000000000000" CRLF) - 1;
        }

        b->pos = chunk;
        // The size is in hexadecimal, as chunked coding asks: 26 bytes give "1a" CR LF. Sixteen
        // digits hold the largest 64-bit value, so the memory taken is enough for any size.
        b->last = hlv_sprintf(chunk, "%xO" CRLF, size);

        *ll = tl;
        ll = &tl->next;
    }

    for (cl = in; cl; cl = cl->next) {
        b = cl->buf;

        /* a buffer that only ends the body is replaced by the last chunk */
        if (hlv_buf_size(b) == 0 && !b->flush && !b->sync
            && !(b->in_file || hlv_buf_in_memory(b)))
        {
            continue;
        }

        tl = hlv_alloc_chain_link(r->pool);
        if (tl == NULL) {
            return HLV_ERROR;
        }

        tl->buf = b;
        *ll = tl;
        ll = &tl->next;
    }

    // Whether this input ends the body is known from its last buffer alone.
    if (last->buf->last_buf) {
        tl = hlv_http_proxy_chunk_buf(r, ctx);
        if (tl == NULL) {
            return HLV_ERROR;
        }

        b = tl->buf;
        // Seven bytes: the CR LF that closes the data chunk, then the zero size, its line end and
        // the empty line.
        b->pos = (u_char *) CRLF "0" CRLF CRLF;
        b->last = b->pos + 7;

        // With no data in this call there is no open chunk to close, so the first CR LF is skipped
        // and five bytes remain.
        if (size == 0) {
            b->pos += 2;
        }

        // The end mark moves to the closing buffer: left on the body's buffer it would announce
        // the end before the zero chunk was out.
        b->last_buf = 1;
        last->buf->last_buf = 0;

        *ll = tl;
        ll = &tl->next;

    } else if (size) {
        // More of the body is to come: the chunk is closed now, and the next call begins one of
        // its own.
        tl = hlv_http_proxy_chunk_buf(r, ctx);
        if (tl == NULL) {
            return HLV_ERROR;
        }

        b = tl->buf;
        b->pos = (u_char *) CRLF;
        b->last = b->pos + 2;

        *ll = tl;
        ll = &tl->next;
    }

    *ll = NULL;

out:

    // The result is handed on only after the chains are updated, so buffers are sorted into busy
    // and free even when the writer asks to be called again or fails.
    rc = hlv_chain_writer(&r->upstream->writer, out);

    hlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (hlv_buf_tag_t) &hlv_http_proxy_body_output_filter);

    return rc;
}


/* the disk cache's key: proxy_cache_key, or the scheme and host of the
 * target followed by the URI the backend request would carry */
static hlv_int_t
hlv_http_proxy_create_key(hlv_http_request_t *r)
{
    hlv_str_t                  *key;
    hlv_http_upstream_t        *u = r->upstream;
    hlv_http_proxy_ctx_t       *ctx;
    hlv_http_proxy_loc_conf_t  *plcf;

    ctx = hlv_http_get_ctx<hlv_http_proxy_ctx_t>(r, hlv_http_proxy_module);
    plcf = hlv_http_get_module_loc_conf<hlv_http_proxy_loc_conf_t>(
               r, hlv_http_proxy_module);

    // Tells by the text pointer whether proxy_cache_key was set at this level or inherited, in
    // which case the default parts are not added.
    if (plcf->cache_key.value.data) {
        return hlv_http_upstream_cache_key(r, &plcf->cache_key);
    }

    key = hlv_array_push_type<hlv_str_t>(&r->cache->keys);
    if (key == NULL) {
        return HLV_ERROR;
    }

    *key = ctx->vars.key_start;

    // The target is stored without the later escaping of hlv_http_proxy_safe_target, as
    // hlv_http_proxy_target gave it.
    key = hlv_array_push_type<hlv_str_t>(&r->cache->keys);
    if (key == NULL
        || hlv_http_proxy_target(r, ctx, plcf, key) != HLV_OK)
    {
        return HLV_ERROR;
    }

    // Needed here too, because on a cache hit hlv_http_proxy_create_request, which otherwise sets
    // it, has nothing to build.
    u->uri = *key;

    return HLV_OK;
}


// Puts the response side back to the start for a new exchange on the same request. Anything that
// parsing or streaming changes and that must not leak into the next attempt has to be reset here.
static hlv_int_t
hlv_http_proxy_reinit_request(hlv_http_request_t *r)
{
    hlv_http_proxy_ctx_t  *ctx;
    hlv_http_upstream_t   *u = r->upstream;

    ctx = hlv_http_get_ctx<hlv_http_proxy_ctx_t>(r, hlv_http_proxy_module);

    if (ctx == NULL) {
        return HLV_OK;
    }

    ctx->status.code = 0;
    ctx->status.count = 0;
    ctx->status.start = NULL;
    ctx->status.end = NULL;
    ctx->chunked.state = 0;
    ctx->interim = 0;
    ctx->kept_hashes = NULL;

    // The last attempt may have stopped among the header lines, where the hook points at
    // hlv_http_proxy_process_header.
    u->process_header = hlv_http_proxy_process_status_line;
    // An earlier response may have been chunked and left its own filters behind, on this hook and
    // on the pipe's.
    u->input_filter = hlv_http_proxy_non_buffered_copy_filter;

    if (u->pipe) {
        u->pipe->input_filter = hlv_http_proxy_copy_filter;
    }

    ctx->header_sent = 0;

    // The request's parser state is shared by the status line and header line parsers, and both
    // expect to begin at 0.
    r->state = 0;

    return HLV_OK;
}


/* response */

static hlv_int_t hlv_http_proxy_header_done(hlv_http_request_t *r,
    hlv_http_proxy_ctx_t *ctx);


/* a cached file's header as parsed before, when it is kept */
static hlv_int_t
hlv_http_proxy_kept_header(hlv_http_request_t *r, hlv_http_proxy_ctx_t *ctx)
{
    // Fills headers_in from the kept copy instead of parsing. HLV_DECLINED means there is none,
    // and the caller goes on to parse the file's header in the usual way.
    hlv_int_t             rc;
    hlv_http_upstream_t  *u = r->upstream;

    rc = hlv_http_upstream_header_replay(r, u, &hlv_http_proxy_module);

    if (rc != HLV_OK) {
        return rc;
    }

    if (u->state && u->state->status == 0) {
        u->state->status = u->headers_in.status_n;
    }

    // Sets what parsing would have left behind, so later steps see the same state either way.
    ctx->status.code = u->headers_in.status_n;
    u->process_header = hlv_http_proxy_process_header;

    return hlv_http_proxy_header_done(r, ctx);
}


// The first reader of a response, called again with more bytes while the line is incomplete. It
// hands over to hlv_http_proxy_process_header, which comes back here after an interim response, so
// one call may go through several responses' headers.
static hlv_int_t
hlv_http_proxy_process_status_line(hlv_http_request_t *r)
{
    hlv_int_t              rc;
    hlv_http_upstream_t   *u = r->upstream;
    hlv_http_proxy_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_proxy_ctx_t>(r, hlv_http_proxy_module);

    if (ctx == NULL) {
        return HLV_ERROR;
    }

    if (r->cached) {
        rc = hlv_http_proxy_kept_header(r, ctx);

        if (rc != HLV_DECLINED) {
            return rc;
        }
    }

    rc = hlv_http_parse_status_line(r, &u->buffer, &ctx->status);

    // The hook is left unchanged, and ctx->status keeps what was read so far, so the next call
    // picks up in the middle of the line.
    if (rc == HLV_AGAIN) {
        return rc;
    }

    // No status line at all: the bytes are taken as a bare body in the manner of HTTP/0.9, and the
    // request goes on with HLV_OK instead of failing.
    if (rc == HLV_ERROR) {

        if (r->cache == NULL) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent no valid HTTP/1.0 header");

            u->state->status = HLV_HTTP_OK;
            // Such a response has no length to go by: its end is the close of the connection,
            // which therefore cannot be reused.
            u->headers_in.connection_close = 1;
        }

        /* an HTTP/2 stream cannot go without a status: it gets a 200 */
        if (r->stream) {
            u->headers_in.status_n = HLV_HTTP_OK;

        } else {
            r->http_version = HLV_HTTP_VERSION_9;
        }

        return HLV_OK;
    }

    /*
     * an interim answer, asked for or not, is never the response: skipped,
     * headers and all; the header buffer, never emptied between them,
     * bounds how many may come
     */
    ctx->interim = ctx->status.code >= 100 && ctx->status.code < 200
                   && ctx->status.code != HLV_HTTP_SWITCHING_PROTOCOLS;

    // Nothing of an interim response is stored, so the final one finds status and headers unset.
    if (!ctx->interim) {
        if (u->state && u->state->status == 0) {
            u->state->status = ctx->status.code;
        }

        u->headers_in.status_n = ctx->status.code;

        // Copied, since start and end point into the header buffer, while the status line is kept
        // with the response's other headers in the request's pool.
        u->headers_in.status_line.len = ctx->status.end - ctx->status.start;
        u->headers_in.status_line.data = hlv_pnalloc_type<u_char>(
                                   r->pool, u->headers_in.status_line.len);
        if (u->headers_in.status_line.data == NULL) {
            return HLV_ERROR;
        }

        hlv_memcpy(u->headers_in.status_line.data, ctx->status.start,
                   u->headers_in.status_line.len);

        // Before HTTP/1.1 a connection ends with its response unless agreed otherwise.
        if (ctx->status.http_version < HLV_HTTP_VERSION_11) {
            u->headers_in.connection_close = 1;
        }
    }

    // The array is made once: after an interim response this point is reached again with the array
    // in place and still empty, as skipped lines are not recorded.
    if (ctx->kept_hashes == NULL && hlv_http_upstream_header_keepable(r)) {
        ctx->kept_hashes = hlv_array_create(r->pool, 16, sizeof(hlv_uint_t));
        if (ctx->kept_hashes == NULL) {
            return HLV_ERROR;
        }
    }

    // Set before the direct call, so that when the header is cut short the next bytes go to the
    // line parser and not back to the status line.
    u->process_header = hlv_http_proxy_process_header;

    return hlv_http_proxy_process_header(r);
}


/* one line pushed into the backend header list: name, value and the
 * lower-cased name in one allocation; its hash recorded when the header
 * is to be kept */
static hlv_table_elt_t *
hlv_http_proxy_push_header(hlv_http_request_t *r, hlv_http_proxy_ctx_t *ctx,
    hlv_uint_t hash, const u_char *name, size_t name_len, const u_char *value,
    size_t value_len)
{
    hlv_uint_t       *kept;
    hlv_table_elt_t  *h;

    // One hash is recorded for each line in the order of the list, so that the two can be matched
    // up when the header is kept. A line pushed by some other way would put them out of step.
    if (ctx->kept_hashes) {
        kept = hlv_array_push_type<hlv_uint_t>(ctx->kept_hashes);
        if (kept == NULL) {
            return NULL;
        }

        *kept = hash;
    }

    h = hlv_list_push_type<hlv_table_elt_t>(&r->upstream->headers_in.headers);
    if (h == NULL) {
        return NULL;
    }

    h->key.len = name_len;
    h->value.len = value_len;

    // Name, zero byte, value, zero byte, lower-cased name: "Date" with the value "x" takes 4 + 1 +
    // 1 + 1 + 4 = 11 bytes. The lower-cased name has no zero byte after it and must be read by
    // key.len.
    h->key.data = hlv_pnalloc_type<u_char>(r->pool,
                                           name_len + 1 + value_len + 1
                                           + name_len);
    if (h->key.data == NULL) {
        // The entry is already in the list at this point, with nothing behind its pointers; a zero
        // hash marks it as void.
        h->hash = 0;
        return NULL;
    }

    h->hash = hash;
    h->value.data = h->key.data + name_len + 1;
    // Just the place is set here. The callers fill it in, as one has the lower-cased name ready
    // and the other may have to make it.
    h->lowcase_key = h->key.data + name_len + 1 + value_len + 1;
    h->next = NULL;

    hlv_memcpy(h->key.data, name, name_len);
    h->key.data[name_len] = '\0';
    hlv_memcpy(h->value.data, value, value_len);
    h->value.data[value_len] = '\0';

    return h;
}


/* an empty Server or Date keeps the server's own off when the backend's
 * are passed */
static hlv_int_t
hlv_http_proxy_empty_header(hlv_http_request_t *r, hlv_http_proxy_ctx_t *ctx,
    const char *name, const char *lowcase)
{
    // Goes the same way as a line that the backend sent, so that the upstream object treats the
    // empty header by its usual rules, hiding and passing included.
    size_t            len = strlen(name);
    hlv_table_elt_t  *h;

    h = hlv_http_proxy_push_header(r, ctx,
                                   hlv_hash_key((u_char *) lowcase, len),
                                   (const u_char *) name, len,
                                   (const u_char *) "", 0);
    if (h == NULL) {
        return HLV_ERROR;
    }

    hlv_memcpy(h->lowcase_key, lowcase, len);

    return hlv_http_upstream_header_in(r, h);
}


/* the end of the header: whether the connection may be kept */
static hlv_int_t
hlv_http_proxy_header_done(hlv_http_request_t *r, hlv_http_proxy_ctx_t *ctx)
{
    // Shared by parsed and replayed headers. The checks that follow assume that every line has
    // already been given to hlv_http_upstream_header_in, since that is what sets the fields they
    // read.
    hlv_int_t             rc;
    hlv_http_upstream_t  *u = r->upstream;

    if (u->headers_in.server == NULL) {
        rc = hlv_http_proxy_empty_header(r, ctx, "Server", "server");
        if (rc != HLV_OK) {
            return rc;
        }
    }

    if (u->headers_in.date == NULL) {
        rc = hlv_http_proxy_empty_header(r, ctx, "Date", "date");
        if (rc != HLV_OK) {
            return rc;
        }
    }

    // Chunked framing overrides a Content-Length sent along with it; a length left in place would
    // cut the body at the wrong byte.
    if (u->headers_in.chunked) {
        u->headers_in.content_length_n = -1;
    }

    // No body follows in these cases, so the body filters may have nothing to run on and the
    // connection's fate is settled here. For other responses it stays open until the filters have
    // seen the end of the body.
    if (u->headers_in.status_n == HLV_HTTP_NO_CONTENT
        || u->headers_in.status_n == HLV_HTTP_NOT_MODIFIED
        || ctx->head
        || (!u->headers_in.chunked && u->headers_in.content_length_n == 0))
    {
        u->keepalive = !u->headers_in.connection_close;
    }

    // After the switch the connection carries another protocol, so it cannot go back for further
    // HTTP requests. It is passed through just when the client had asked for an upgrade.
    if (u->headers_in.status_n == HLV_HTTP_SWITCHING_PROTOCOLS) {
        u->keepalive = 0;

        if (r->headers_in.upgrade) {
            u->upgrade = 1;
        }
    }

    return HLV_OK;
}


// Reads lines until the buffer runs dry or the header ends, and may be entered again in the middle
// of a line, since the parser's position is kept in the request and the buffer.
static hlv_int_t
hlv_http_proxy_process_header(hlv_http_request_t *r)
{
    u_char                *p;
    hlv_int_t              rc;
    hlv_table_elt_t       *h;
    hlv_http_upstream_t   *u = r->upstream;
    hlv_http_proxy_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_proxy_ctx_t>(r, hlv_http_proxy_module);

    for ( ;; ) {

        rc = hlv_http_parse_header_line(r, &u->buffer, 1);

        if (rc == HLV_OK) {

            // Lines of an interim response still have to be parsed to find where it ends, but they
            // are dropped.
            if (ctx->interim) {
                continue;
            }

            h = hlv_http_proxy_push_header(r, ctx, r->header_hash,
                                           r->header_name_start,
                                           r->header_name_end
                                           - r->header_name_start,
                                           r->header_start,
                                           r->header_end - r->header_start);
            if (h == NULL) {
                return HLV_ERROR;
            }

            // The parser lower-cases into a buffer of limited size. Its copy is used when the
            // index shows that the whole name fitted; a longer name is lowered again from the
            // text.
            if (h->key.len == r->lowcase_index) {
                hlv_memcpy(h->lowcase_key, r->lowcase_header, h->key.len);

            } else {
                hlv_strlow(h->lowcase_key, h->key.data, h->key.len);
            }

            // Lets the upstream object pick out the headers it knows, such as the length or the
            // connection's state, that hlv_http_proxy_header_done relies on.
            rc = hlv_http_upstream_header_in(r, h);
            if (rc != HLV_OK) {
                return rc;
            }

            continue;
        }

        if (rc == HLV_HTTP_PARSE_HEADER_DONE) {

            if (ctx->interim) {
                /* the final response follows */
                hlv_memzero(&ctx->status, sizeof(hlv_http_status_t));
                // Back to the start for the next response: the status is cleared, as the parser
                // would otherwise add to the digits already read, and the line parser's state goes
                // to 0.
                ctx->interim = 0;
                r->state = 0;
                u->process_header = hlv_http_proxy_process_status_line;

                // Called directly, since the final status line may already be in the buffer and no
                // further read event need come for it.
                return hlv_http_proxy_process_status_line(r);
            }

            rc = hlv_http_proxy_header_done(r, ctx);

            // Kept after hlv_http_proxy_header_done, so the empty Server and Date lines it may add
            // are in the list and have their hashes recorded. The array is then let go, which ends
            // the recording.
            if (rc == HLV_OK && ctx->kept_hashes) {
                hlv_http_upstream_header_keep(r, u, &hlv_http_proxy_module,
                                              ctx->kept_hashes);
                ctx->kept_hashes = NULL;
            }

            return rc;
        }

        if (rc == HLV_AGAIN) {
            return HLV_AGAIN;
        }

        /* rc == HLV_HTTP_PARSE_INVALID_HEADER: the line up to the
         * offending byte */

        p = r->header_end;

        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header: \"%*s\\x%02xd...\"",
                      (size_t) (p - r->header_name_start),
                      r->header_name_start, (int) *p);

        return HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }
}


/* body */

static hlv_int_t
hlv_http_proxy_input_filter_init(void *data)
{
    // Runs once the header is known and chooses how the end of the body is found. Both ways of
    // reading are set up together, the pipe's for buffered and the upstream object's for
    // unbuffered responses, so the two settings must be changed in step.
    hlv_http_request_t    *r = static_cast<hlv_http_request_t *>(data);
    hlv_http_upstream_t   *u = r->upstream;
    hlv_http_proxy_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_proxy_ctx_t>(r, hlv_http_proxy_module);

    if (ctx == NULL) {
        return HLV_ERROR;
    }

    // These have no body even if a Content-Length is given: the answer to HEAD may say 5000 and
    // still end with its header. A length of 0 stops the reading at once.
    if (u->headers_in.status_n == HLV_HTTP_NO_CONTENT
        || u->headers_in.status_n == HLV_HTTP_NOT_MODIFIED
        || ctx->head)
    {
        u->pipe->length = 0;
        u->length = 0;
        u->keepalive = !u->headers_in.connection_close;

    } else if (u->headers_in.chunked) {
        hlv_memzero(&ctx->chunked, sizeof(hlv_http_chunked_t));
        /* the framing between two chunks' data may fill a header buffer */
        ctx->chunked.max_line = u->conf->buffer_size;

        u->pipe->input_filter = hlv_http_proxy_chunked_filter;
        // For a chunked body the pipe's length is not the body's size but the least number of
        // bytes still to come. The filter renews it after each buffer and sets it to 0 after the
        // last chunk.
        u->pipe->length = 3;

        u->input_filter = hlv_http_proxy_non_buffered_chunked_filter;
        // Serves as a mark that more is to come: the unbuffered filter leaves it alone until the
        // last chunk and then sets it to 0.
        u->length = 1;

    } else if (u->headers_in.content_length_n == 0) {
        u->pipe->length = 0;
        u->length = 0;
        u->keepalive = !u->headers_in.connection_close;

    } else {
        // A negative length means that none was announced, and the body then runs up to the close
        // of the connection.
        u->pipe->length = u->headers_in.content_length_n;
        u->length = u->headers_in.content_length_n;
    }

    return HLV_OK;
}


/* the pipe's and the machinery's length filters, and what their result
 * says of the connection: reusable once the length is reached exactly */
static void
hlv_http_proxy_length_keepalive(hlv_http_upstream_t *u, off_t before,
    off_t size, off_t after)
{
    // With 100 bytes due, 100 received leave 0 and the connection may be kept; 120 received mean
    // stray bytes, and it may not. With 40 received nothing is decided yet. A negative length, a
    // body up to the close, changes nothing.
    if (before == 0 || (before > 0 && size > before)) {
        u->keepalive = 0;

    } else if (before > 0 && after == 0) {
        u->keepalive = !u->headers_in.connection_close;
    }
}


// Adds the connection's fate to the pipe's own length filter, which does the passing on of the
// data.
static hlv_int_t
hlv_http_proxy_copy_filter(hlv_event_pipe_t *p, hlv_buf_t *buf)
{
    off_t                before;
    hlv_int_t            rc;
    hlv_http_request_t  *r = static_cast<hlv_http_request_t *>(p->input_ctx);

    if (buf->pos == buf->last || p->upstream_done) {
        return HLV_OK;
    }

    // Read beforehand, because the call below lowers p->length and the comparison needs the value
    // from before this buffer.
    before = p->length;

    rc = hlv_event_pipe_copy_input_filter(p, buf);

    if (rc == HLV_OK) {
        hlv_http_proxy_length_keepalive(r->upstream, before,
                                        buf->last - buf->pos, p->length);
    }

    return rc;
}


// The unbuffered twin of hlv_http_proxy_copy_filter: same rule, with the length kept in the
// upstream object and the size given by the caller.
static hlv_int_t
hlv_http_proxy_non_buffered_copy_filter(void *data, ssize_t bytes)
{
    off_t                before;
    hlv_int_t            rc;
    hlv_http_request_t  *r = static_cast<hlv_http_request_t *>(data);

    before = r->upstream->length;

    rc = hlv_http_upstream_non_buffered_filter(data, bytes);

    if (rc == HLV_OK) {
        hlv_http_proxy_length_keepalive(r->upstream, before, bytes,
                                        r->upstream->length);
    }

    return rc;
}


/*
 * The chunks in buf from its pos on: data(pos, n) for each run of chunk
 * data.  HLV_DONE after the last chunk (the connection then reusable
 * unless bytes follow it), HLV_AGAIN for more bytes, HLV_ERROR.
 */
template <typename F>
static hlv_int_t
hlv_http_proxy_parse_chunks(hlv_http_request_t *r, hlv_http_proxy_ctx_t *ctx,
    hlv_buf_t *buf, F data)
{
    // The parser consumes the framing and stops at data; the data itself is passed on and skipped
    // here. Since ctx->chunked keeps the place, a chunk or its size line may be spread over
    // several buffers.
    hlv_int_t             rc;
    hlv_http_upstream_t  *u = r->upstream;

    for ( ;; ) {

        rc = hlv_http_parse_chunked(r, buf, &ctx->chunked);

        if (rc == HLV_OK) {
            // With 10 bytes left in the chunk and 4 in the buffer, 4 are passed on and 6 stay in
            // chunked.size for the next buffer. The comparison is made in off_t, as a chunk may be
            // larger than size_t can hold; the smaller of the two always fits.
            size_t  n = (size_t) hlv_min((off_t) (buf->last - buf->pos),
                                         ctx->chunked.size);

            if (data(buf->pos, n) != HLV_OK) {
                return HLV_ERROR;
            }

            buf->pos += n;
            ctx->chunked.size -= n;

            continue;
        }

        if (rc == HLV_DONE) {
            // The body ended by its own framing, so the connection is at a clean boundary unless
            // the backend asked for a close.
            u->keepalive = !u->headers_in.connection_close;

            // Bytes after the end belong to no request, and the next one on this connection would
            // take them for its answer.
            if (buf->pos != buf->last) {
                hlv_log_error(HLV_LOG_WARN, r->connection->log, 0,
                              "upstream sent data after final chunk");
                u->keepalive = 0;
            }

            return HLV_DONE;
        }

        if (rc == HLV_AGAIN) {
            return HLV_AGAIN;
        }

        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid chunked response");

        return HLV_ERROR;
    }
}


// Cuts the data out of a raw buffer without copying it: the new buffers point into buf's memory,
// which therefore cannot be reused until they have been sent.
static hlv_int_t
hlv_http_proxy_chunked_filter(hlv_event_pipe_t *p, hlv_buf_t *buf)
{
    hlv_int_t              rc;
    hlv_buf_t             *b, **prev;
    hlv_http_request_t    *r = static_cast<hlv_http_request_t *>(p->input_ctx);
    hlv_http_proxy_ctx_t  *ctx;

    if (buf->pos == buf->last) {
        return HLV_OK;
    }

    ctx = hlv_http_get_ctx<hlv_http_proxy_ctx_t>(r, hlv_http_proxy_module);

    if (ctx == NULL) {
        return HLV_ERROR;
    }

    if (p->upstream_done) {
        return HLV_OK;
    }

    // The last chunk was seen in an earlier buffer, so these bytes are surplus. They are dropped,
    // the response still counts as complete, and just the connection is given up.
    if (p->length == 0) {
        hlv_log_error(HLV_LOG_WARN, p->log, 0,
                      "upstream sent data after final chunk");
        r->upstream->keepalive = 0;
        p->upstream_done = 1;
        return HLV_OK;
    }

    b = NULL;
    // Tracks where the next shadow is to be hooked in, first on buf itself and then on the latest
    // run, so the chain follows the order of the data.
    prev = &buf->shadow;

    /* each run of data is a shadow of the raw buffer */
    rc = hlv_http_proxy_parse_chunks(r, ctx, buf,
                                     [&](u_char *pos, size_t n) -> hlv_int_t {
        b = hlv_http_upstream_pipe_buf(p, buf, pos, n);

        if (b == NULL) {
            return HLV_ERROR;
        }

        *prev = b;
        prev = &b->shadow;

        return HLV_OK;
    });

    if (rc == HLV_ERROR) {
        return HLV_ERROR;
    }

    /* the least the parser needs before it is called again */
    p->length = rc == HLV_DONE ? 0 : ctx->chunked.length;

    // b is the last run made from buf, or null when buf held nothing but framing, such as a size
    // line cut off from its data.
    return hlv_http_upstream_pipe_release(p, buf, b);
}


static hlv_int_t
hlv_http_proxy_non_buffered_chunked_filter(void *data, ssize_t bytes)
{
    hlv_int_t              rc;
    hlv_buf_t             *buf;
    hlv_http_request_t    *r = static_cast<hlv_http_request_t *>(data);
    hlv_http_upstream_t   *u = r->upstream;
    hlv_http_proxy_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_proxy_ctx_t>(r, hlv_http_proxy_module);

    if (ctx == NULL) {
        return HLV_ERROR;
    }

    buf = &u->buffer;

    // The new bytes lie behind buf->last, where the read has put them, so pos moves there and last
    // goes past them before parsing starts.
    buf->pos = buf->last;
    buf->last += bytes;

    rc = hlv_http_proxy_parse_chunks(r, ctx, buf,
                                     [&](u_char *pos, size_t n) -> hlv_int_t {
        return hlv_http_upstream_out_buf(r, u, pos, n) ? HLV_OK : HLV_ERROR;
    });

    // A length of 0 tells the reading side that the response is complete.
    if (rc == HLV_DONE) {
        u->length = 0;
    }

    // Needing more bytes is no special result for the caller: the input is used up, and reading
    // goes on while u->length is not 0.
    return rc == HLV_ERROR ? HLV_ERROR : HLV_OK;
}


// Nothing to undo: the context and the buffers made here come from the request's pool.
static void
hlv_http_proxy_abort_request(hlv_http_request_t *r)
{
    (void) r;
}


static void
hlv_http_proxy_finalize_request(hlv_http_request_t *r, hlv_int_t rc)
{
    (void) r;
    (void) rc;
}


/* target */

/* the parts of a parsed URL; key_start already holds the scheme */
static void
hlv_http_proxy_set_vars(hlv_url_t *u, hlv_http_proxy_vars_t *v)
{
    // Builds its strings by pointing into the URL's text where it can, so that text must live as
    // long as the vars. key_start must hold the scheme at its start when this is called, since its
    // length is added to and not set.
    if (u->family != AF_UNIX) {

        if (u->no_port || u->port == u->default_port) {

            v->host_header = u->host;

            if (u->default_port == 80) {
                hlv_str_set(&v->port, "80");

            } else {
                hlv_str_set(&v->port, "443");
            }

        } else {
            // Host, colon and port lie next to each other in the URL's text, so a longer length is
            // enough: backend:8080 gives 7 + 1 + 4 = 12.
            v->host_header.len = u->host.len + 1 + u->port_text.len;
            v->host_header.data = u->host.data;
            v->port = u->port_text;
        }

        v->key_start.len += v->host_header.len;

    } else {
        // A socket path is no use as a Host, so a fixed name is sent instead. The key still covers
        // the path, with the "unix:" before it and the colon after it, so different sockets keep
        // different cache keys.
        hlv_str_set(&v->host_header, "localhost");
        hlv_str_null(&v->port);
        v->key_start.len += sizeof("unix:") - 1 + u->host.len + 1;
    }

    v->uri = u->uri;
}


/* a pass URL with variables, for this request */
static hlv_int_t
hlv_http_proxy_eval(hlv_http_request_t *r, hlv_http_proxy_ctx_t *ctx,
    hlv_http_proxy_loc_conf_t *plcf)
{
    // Does for one request what hlv_http_proxy_pass does when the configuration is read, and
    // leaves its results in the request's context and upstream object instead of the location's
    // settings.
    size_t                add;
    u_short               port;
    hlv_str_t             proxy;
    hlv_url_t             url;
    hlv_http_upstream_t  *u = r->upstream;

    if (hlv_http_complex_value(r, plcf->proxy_url, &proxy) != HLV_OK) {
        return HLV_ERROR;
    }

    if (proxy.len > 7
        && hlv_strncasecmp(proxy.data, (u_char *) "http://", 7) == 0)
    {
        add = 7;
        port = 80;

    } else if (proxy.len > 8
               && hlv_strncasecmp(proxy.data, (u_char *) "https://", 8) == 0)
    {
        add = 8;
        port = 443;
        // Set for this request alone: the same location may reach one backend with TLS and another
        // without, as the variables decide.
        u->ssl = 1;

    } else {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "invalid URL prefix in \"%V\"", &proxy);
        return HLV_ERROR;
    }

    u->schema.len = add;
    u->schema.data = proxy.data;

    hlv_memzero(&url, sizeof(hlv_url_t));

    url.url.len = proxy.len - add;
    url.url.data = proxy.data + add;
    url.default_port = port;
    url.uri_part = 1;

    if (hlv_http_upstream_parse_target(r, &url) != HLV_OK) {
        return HLV_ERROR;
    }

    if (url.uri.len && url.uri.data[0] == '?') {
        u_char  *p = hlv_pnalloc_type<u_char>(r->pool, url.uri.len + 1);
        if (p == NULL) {
            return HLV_ERROR;
        }

        *p = '/';
        hlv_memcpy(p + 1, url.uri.data, url.uri.len);

        url.uri.len++;
        url.uri.data = p;
    }

    // The scheme goes in first, as hlv_http_proxy_set_vars adds the host's length to it.
    ctx->vars.key_start = u->schema;
    ctx->vars.schema = u->schema;

    hlv_http_proxy_set_vars(&url, &ctx->vars);

    if (hlv_http_upstream_set_resolved(r, &url) != HLV_OK) {
        return HLV_ERROR;
    }

    // Without a port in the URL the scheme decides, 80 or 443.
    if (url.no_port) {
        u->resolved->port = port;
    }

    return HLV_OK;
}


// Prepares the upstream object and then lets the reading of the client's body start the exchange.
// The hooks have to be in place before that call, which may run hlv_http_upstream_init at once.
static hlv_int_t
hlv_http_proxy_handler(hlv_http_request_t *r)
{
    hlv_int_t                   rc;
    hlv_http_upstream_t        *u;
    hlv_http_proxy_ctx_t       *ctx;
    hlv_http_proxy_loc_conf_t  *plcf;

    if (hlv_http_upstream_create(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = hlv_pcalloc_type<hlv_http_proxy_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Stored before the target is evaluated, since the hooks and the variables find the context
    // through the request.
    hlv_http_set_ctx(r, ctx, hlv_http_proxy_module);

    plcf = hlv_http_get_module_loc_conf<hlv_http_proxy_loc_conf_t>(
               r, hlv_http_proxy_module);

    u = r->upstream;

    if (plcf->proxy_url == NULL) {
        // A copy in the request's context, so variables and request building read the same place
        // whether the target is fixed or evaluated.
        ctx->vars = plcf->vars;
        u->schema = plcf->vars.schema;
        u->ssl = plcf->ssl.ssl;

    } else if (hlv_http_proxy_eval(r, ctx, plcf) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u->output.tag = (hlv_buf_tag_t) &hlv_http_proxy_module;
    u->conf = &plcf->upstream;
    if (plcf->upstream.cache) {
        u->create_key = hlv_http_proxy_create_key;
    }

    u->create_request = hlv_http_proxy_create_request;
    u->reinit_request = hlv_http_proxy_reinit_request;
    u->process_header = hlv_http_proxy_process_status_line;
    u->abort_request = hlv_http_proxy_abort_request;
    u->finalize_request = hlv_http_proxy_finalize_request;
    r->state = 0;

    // The rewriting hooks are set just where there are rules, which spares other locations the
    // calls on every Location or Set-Cookie header.
    if (plcf->redirects) {
        u->rewrite_redirect = hlv_http_proxy_rewrite_redirect;
    }

    if (plcf->cookie_domains || plcf->cookie_paths || plcf->cookie_flags) {
        u->rewrite_cookie = hlv_http_proxy_rewrite_cookie;
    }

    u->buffering = plcf->upstream.buffering;

    u->input_filter_init = hlv_http_proxy_input_filter_init;
    u->input_filter = hlv_http_proxy_non_buffered_copy_filter;
    u->input_filter_ctx = r;

    u->accel = 1;

    // Streams the body to the backend as it arrives. A configured body has no use for it, and a
    // chunked one can be streamed only to HTTP/1.1, as HTTP/1.0 has no chunks; it is then read in
    // full first so that its length is known.
    if (!plcf->upstream.request_buffering
        && plcf->body == NULL && plcf->upstream.pass_request_body
        && (!r->headers_in.chunked
            || plcf->http_version == HLV_HTTP_VERSION_11))
    {
        r->request_body_no_buffering = 1;
    }

    rc = hlv_http_read_client_request_body(r, hlv_http_upstream_init);

    // An error status is returned for the server to answer with. Otherwise the request is in the
    // hands of the body reader and the upstream code, and HLV_DONE keeps the caller from going on
    // with it.
    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return HLV_DONE;
}


// Takes one of two ways. A URL with variables is just compiled, to be taken apart for each request
// by hlv_http_proxy_eval; a fixed one is resolved to its upstream now and its parts are stored in
// vars.
static char *
hlv_http_proxy_pass(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    size_t                      add;
    u_short                     port;
    hlv_str_t                  *value, *url;
    hlv_url_t                   u;
    hlv_http_core_loc_conf_t   *clcf;
    hlv_http_proxy_loc_conf_t  *plcf;

    (void) cmd;

    plcf = static_cast<hlv_http_proxy_loc_conf_t *>(conf);

    // Either field shows an earlier proxy_pass at this level, as each of the two ways sets one of
    // them.
    if (plcf->upstream.upstream || plcf->proxy_url) {
        return (char *) "is duplicate";
    }

    clcf = hlv_http_upstream_pass_location(cf, hlv_http_proxy_handler, true);

    value = hlv_array_elts<hlv_str_t>(cf->args);

    url = &value[1];

    if (hlv_http_script_variables_count(url)) {
        hlv_http_compile_complex_value_t  ccv{};

        plcf->proxy_url = hlv_pcalloc_type<hlv_http_complex_value_t>(
                              cf->pool);
        if (plcf->proxy_url == NULL) {
            return HLV_CONF_ERROR;
        }

        ccv.cf = cf;
        ccv.value = url;
        ccv.complex_value = plcf->proxy_url;

        if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
            return HLV_CONF_ERROR;
        }

        // The scheme is not known before a request comes, so TLS is prepared in case it turns out
        // to be https; u->ssl then decides for each request.
        plcf->ssl.ssl = 1;

        return HLV_CONF_OK;
    }

    if (hlv_strncasecmp(url->data, (u_char *) "http://", 7) == 0) {
        add = 7;
        port = 80;

    } else if (hlv_strncasecmp(url->data, (u_char *) "https://", 8) == 0) {
        plcf->ssl.ssl = 1;
        add = 8;
        port = 443;

    } else {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid URL prefix");
        return HLV_CONF_ERROR;
    }

    plcf->upstream.upstream = hlv_http_upstream_pass_add(cf, &u, url, add,
                                                         port, true);
    if (plcf->upstream.upstream == NULL) {
        return HLV_CONF_ERROR;
    }

    // The parts point into the directive's own text, and key_start begins as the scheme for
    // hlv_http_proxy_set_vars to extend.
    plcf->vars.schema.len = add;
    plcf->vars.schema.data = url->data;
    plcf->vars.key_start = plcf->vars.schema;

    hlv_http_proxy_set_vars(&u, &plcf->vars);

    plcf->location = clcf->name;

    // In these locations there is no fixed prefix that a URI part could replace, so just a URL
    // without one is accepted, and the client's URI goes on whole.
    if (clcf->named || clcf->regex || clcf->noname) {
        if (plcf->vars.uri.len) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "\"proxy_pass\" cannot have URI part in "
                               "location given by regular expression, "
                               "or inside named location, "
                               "or inside \"if\" statement, "
                               "or inside \"limit_except\" block");
            return HLV_CONF_ERROR;
        }

        plcf->location.len = 0;
    }

    // Set for a fixed URL alone. hlv_http_proxy_merge_own takes its presence as the sign that this
    // level has such a URL.
    plcf->url = *url;

    return HLV_CONF_OK;
}


/* variables */

static hlv_http_proxy_ctx_t *
hlv_http_proxy_ctx_of(hlv_http_request_t *r, hlv_http_variable_value_t *v)
{
    // The variables may be used in a request that was never proxied, in a log line for example.
    // They are then not found instead of failing.
    hlv_http_proxy_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_proxy_ctx_t>(r, hlv_http_proxy_module);

    if (ctx == NULL) {
        v->not_found = 1;
    }

    return ctx;
}


// The text is shared with s and not copied, so s must point at memory that lives at least as long
// as the request.
static void
hlv_http_proxy_set_value(hlv_http_variable_value_t *v, const hlv_str_t *s)
{
    v->len = s->len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = s->data;
}


static hlv_int_t
hlv_http_proxy_host_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    // One handler for two variables: data is 0 for $proxy_host and 1 for $proxy_port in the table
    // below.
    hlv_http_proxy_ctx_t  *ctx = hlv_http_proxy_ctx_of(r, v);

    if (ctx) {
        hlv_http_proxy_set_value(v, data ? &ctx->vars.port
                                         : &ctx->vars.host_header);
    }

    return HLV_OK;
}


// Appends the client's address to the addresses received. Two header lines "a" and "b" and the
// address "c" give "a, b, c".
static hlv_int_t
hlv_http_proxy_add_x_forwarded_for_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    size_t            len;
    u_char           *p;
    hlv_table_elt_t  *h, *xfwd;

    (void) data;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    xfwd = r->headers_in.x_forwarded_for;

    len = 0;

    // Each received line is counted with a separator behind it, as the address always follows: in
    // the example 3 + 3, and 1 for the address, make 7.
    for (h = xfwd; h; h = h->next) {
        len += h->value.len + sizeof(", ") - 1;
    }

    // No header came in, so the address is the whole value and can be shared without a copy.
    if (len == 0) {
        v->len = r->connection->addr_text.len;
        v->data = r->connection->addr_text.data;
        return HLV_OK;
    }

    len += r->connection->addr_text.len;

    p = hlv_pnalloc_type<u_char>(r->pool, len);
    if (p == NULL) {
        return HLV_ERROR;
    }

    v->len = len;
    v->data = p;

    for (h = xfwd; h; h = h->next) {
        p = hlv_cpymem(p, h->value.data, h->value.len);
        *p++ = ','; *p++ = ' ';
    }

    hlv_memcpy(p, r->connection->addr_text.data,
               r->connection->addr_text.len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_proxy_internal_body_length_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_http_proxy_ctx_t  *ctx = hlv_http_proxy_ctx_of(r, v);

    (void) data;

    // Not found, and not an error, so the Content-Length line evaluates to nothing and is left out
    // of the request.
    if (ctx == NULL || ctx->internal_body_length < 0) {
        v->not_found = 1;
        return HLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    v->data = hlv_pnalloc_type<u_char>(r->pool, HLV_OFF_T_LEN);
    if (v->data == NULL) {
        return HLV_ERROR;
    }

    // hlv_sprintf returns the end of what it wrote and adds no zero byte, so the length is the
    // difference of the two pointers.
    v->len = hlv_sprintf(v->data, "%O", ctx->internal_body_length) - v->data;

    return HLV_OK;
}


static hlv_int_t
hlv_http_proxy_internal_chunked_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    static hlv_str_t       chunked = hlv_string("chunked");
    hlv_http_proxy_ctx_t  *ctx = hlv_http_proxy_ctx_of(r, v);

    (void) data;

    // As with the length, being not found is what removes the Transfer-Encoding line.
    if (ctx == NULL || !ctx->internal_chunked) {
        v->not_found = 1;
        return HLV_OK;
    }

    hlv_http_proxy_set_value(v, &chunked);

    return HLV_OK;
}


static hlv_http_variable_t  hlv_http_proxy_vars[] = {

    hlv_http_var_row("proxy_host", NULL, hlv_http_proxy_host_variable, 0,
                     HLV_HTTP_VAR_CHANGEABLE|HLV_HTTP_VAR_NOCACHEABLE
                     |HLV_HTTP_VAR_NOHASH),
    hlv_http_var_row("proxy_port", NULL, hlv_http_proxy_host_variable, 1,
                     HLV_HTTP_VAR_CHANGEABLE|HLV_HTTP_VAR_NOCACHEABLE
                     |HLV_HTTP_VAR_NOHASH),
    hlv_http_var_row("proxy_add_x_forwarded_for", NULL,
                     hlv_http_proxy_add_x_forwarded_for_variable, 0,
                     HLV_HTTP_VAR_NOHASH),
    hlv_http_var_row("proxy_internal_body_length", NULL,
                     hlv_http_proxy_internal_body_length_variable, 0,
                     HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_NOHASH),
    hlv_http_var_row("proxy_internal_chunked", NULL,
                     hlv_http_proxy_internal_chunked_variable, 0,
                     HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_NOHASH),

    hlv_http_null_variable
};


// Runs before the configuration is read, so that directives can already name these variables.
static hlv_int_t
hlv_http_proxy_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_proxy_vars);
}


/* configuration */

static hlv_command_t  hlv_http_proxy_own_commands[] = {

    { .name = hlv_string("proxy_pass"),
      .type = HLV_HTTP_LOC_CONF|HLV_HTTP_LIF_CONF|HLV_HTTP_LMT_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_proxy_pass,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("proxy_redirect"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE12,
      .set = hlv_http_proxy_redirect,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("proxy_cookie_domain"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE12,
      .set = hlv_http_proxy_cookie_domain,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("proxy_cookie_path"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE12,
      .set = hlv_http_proxy_cookie_path,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("proxy_cookie_flags"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1234,
      .set = hlv_http_proxy_cookie_flags,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("proxy_set_header"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE2,
      .set = hlv_conf_set_keyval_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_proxy_loc_conf_t, headers_source) },

    { .name = hlv_string("proxy_headers_hash_max_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_proxy_loc_conf_t, headers_hash_max_size) },

    { .name = hlv_string("proxy_headers_hash_bucket_size"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_proxy_loc_conf_t,
                         headers_hash_bucket_size) },

    { .name = hlv_string("proxy_cache_key"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_upstream_cache_key_set_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_proxy_loc_conf_t, cache_key) },

    { .name = hlv_string("proxy_set_body"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_set_complex_value_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_proxy_loc_conf_t, body) },

    { .name = hlv_string("proxy_method"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_set_complex_value_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_proxy_loc_conf_t, method) },

    { .name = hlv_string("proxy_http_version"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_enum_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_proxy_loc_conf_t, http_version),
      .post = hlv_http_proxy_http_version },

      hlv_null_command
};

// The 12 is the number of directives in the table above, its closing null row not counted; it has
// to change when a directive is added or taken out.
static hlv_http_upstream_commands_t<HLV_HTTP_UPSTREAM_FAMILY_ROWS + 12>
    hlv_http_proxy_commands(hlv_http_upstream_module_confs[0],
                            hlv_http_proxy_own_commands);


// The initialisers in hlv_http_proxy_loc_conf_t supply the unset marks that the merge looks for,
// so a new field needs its mark there and not here.
static void *
hlv_http_proxy_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_proxy_loc_conf_t>(cf->pool);
}


/* the compiled lines of one default table with this level's pairs */
static hlv_int_t
hlv_http_proxy_init_headers(hlv_conf_t *cf, hlv_http_proxy_loc_conf_t *conf,
    hlv_http_proxy_headers_t *headers, hlv_keyval_t *cache_headers)
{
    // Builds two things from the same pairs: the lines to send, without the empty ones, and a hash
    // of all the names, which hlv_http_proxy_passes uses to hold back client headers.
    hlv_uint_t                i, n;
    hlv_array_t               names;
    hlv_keyval_t             *src, *d;
    hlv_hash_key_t           *hk;
    hlv_hash_init_t           hash;
    hlv_http_proxy_header_t  *h;

    // Already built, here or at the level it was copied from, so the call costs nothing for an
    // inherited list.
    if (headers->lines) {
        return HLV_OK;
    }

    headers->lines = hlv_array_create(cf->pool, 8,
                                      sizeof(hlv_http_proxy_header_t));
    if (headers->lines == NULL) {
        return HLV_ERROR;
    }

    if (hlv_array_init(&names, cf->temp_pool, 16, sizeof(hlv_hash_key_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    src = conf->headers_source ? hlv_array_elts<hlv_keyval_t>(
                                     conf->headers_source) : NULL;
    n = conf->headers_source ? conf->headers_source->nelts : 0;

    // The name is recorded before the value is looked at: an empty value sends no line but must
    // still block the client's header of that name.
    auto  add = [&](hlv_keyval_t *kv) -> hlv_int_t {
        hk = hlv_array_push_type<hlv_hash_key_t>(&names);
        if (hk == NULL) {
            return HLV_ERROR;
        }

        hk->key = kv->key;
        hk->key_hash = hlv_hash_key_lc(kv->key.data, kv->key.len);
        hk->value = (void *) 1;

        if (kv->value.len == 0) {
            return HLV_OK;
        }

        h = hlv_array_push_type<hlv_http_proxy_header_t>(headers->lines);
        if (h == NULL) {
            return HLV_ERROR;
        }

        hlv_http_compile_complex_value_t  ccv{};

        h->key = kv->key;

        ccv.cf = cf;
        ccv.value = &kv->value;
        ccv.complex_value = &h->value;

        return hlv_http_compile_complex_value(&ccv);
    };

    // The configured pairs come first and are taken as they are, so a name given twice yields two
    // lines.
    for (i = 0; i < n; i++) {
        if (add(&src[i]) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    hlv_keyval_t  *tables[] = { hlv_http_proxy_headers, cache_headers };

    for (hlv_keyval_t *table : tables) {
        // The table of cache headers is null for the plain list, which the test of d covers;
        // otherwise the row with an empty name ends the loop.
        for (d = table; d && d->key.len; d++) {
            bool  set = false;

            // A default gives way to a configured pair of the same name in whatever case: with
            // "proxy_set_header host x" the default Host line is not added.
            for (i = 0; i < n; i++) {
                if (src[i].key.len == d->key.len
                    && hlv_strncasecmp(src[i].key.data, d->key.data,
                                       d->key.len) == 0)
                {
                    set = true;
                    break;
                }
            }

            if (!set && add(d) != HLV_OK) {
                return HLV_ERROR;
            }
        }
    }

    // The names array was just needed to build this: it lives in the temporary pool, while the
    // hash goes into the configuration's.
    hash.hash = &headers->hash;
    hash.key = hlv_hash_key_lc;
    hash.max_size = conf->headers_hash_max_size;
    hash.bucket_size = conf->headers_hash_bucket_size;
    hash.name = (char *) "proxy_headers_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    return hlv_hash_init(&hash, hlv_array_elts<hlv_hash_key_t>(&names),
                         names.nelts);
}


/* the proxy's own settings, within the shared merge */
static char *
hlv_http_proxy_merge_own(hlv_conf_t *cf, void *child, void *parent)
{
    // Called back from hlv_http_upstream_merge_conf. The hash sizes have to be settled here, as
    // the caller compares them with the parent's once that call is back.
    auto  *prev = static_cast<hlv_http_proxy_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_proxy_loc_conf_t *>(child);

    hlv_conf_merge_ptr_value(conf->method, prev->method, NULL);

    // The last argument tells whether this level itself has a fixed pass URL.
    if (hlv_http_proxy_merge_rewrites(cf, conf, prev,
                                      conf->url.data
                                      && conf->proxy_url == NULL)
        != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    hlv_conf_merge_uint_value(conf->http_version, prev->http_version,
                              HLV_HTTP_VERSION_10);
    hlv_conf_merge_uint_value(conf->headers_hash_max_size,
                              prev->headers_hash_max_size, 512);
    hlv_conf_merge_uint_value(conf->headers_hash_bucket_size,
                              prev->headers_hash_bucket_size, 64);

    // Rounded up to whole cache lines: 64 stays 64 with lines of 64 bytes and becomes 128 with
    // lines of 128.
    conf->headers_hash_bucket_size = hlv_align(conf->headers_hash_bucket_size,
                                               hlv_cacheline_size);

    return HLV_CONF_OK;
}


static bool
hlv_http_proxy_target_vars(const void *conf)
{
    return static_cast<const hlv_http_proxy_loc_conf_t *>(conf)->proxy_url
           != NULL;
}


// Copies the target as a unit. The location's name has to come along with the vars, since the
// prefix to cut off is that of the location where proxy_pass stood, not of the one inheriting it.
static void
hlv_http_proxy_inherit_target(void *child, const void *parent)
{
    auto  *conf = static_cast<hlv_http_proxy_loc_conf_t *>(child);
    auto  *prev = static_cast<const hlv_http_proxy_loc_conf_t *>(parent);

    conf->location = prev->location;
    conf->vars = prev->vars;
    conf->proxy_url = prev->proxy_url;
    conf->url = prev->url;
}


// Runs the shared merge first, with the proxy's own parts hooked in, and then settles the body and
// the header lines, which depend on its results.
static char *
hlv_http_proxy_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_proxy_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_proxy_loc_conf_t *>(child);

    hlv_http_upstream_merge_t  own{};

    // Gives the shared code the addresses of the proxy's fields and its callbacks, so it can merge
    // them without knowing the type of the settings.
    own.conf = conf;
    own.prev = prev;
    own.cache_key = &conf->cache_key;
    own.prev_cache_key = &prev->cache_key;
    own.ssl = &conf->ssl;
    own.prev_ssl = &prev->ssl;
    own.merge = hlv_http_proxy_merge_own;
    own.target_vars = hlv_http_proxy_target_vars;
    own.inherit_target = hlv_http_proxy_inherit_target;
    own.handler = hlv_http_proxy_handler;
    own.hash_max_size = &conf->headers_hash_max_size;
    own.hash_bucket_size = &conf->headers_hash_bucket_size;

    if (hlv_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                     hlv_http_proxy_record, &own)
        != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    /* the body */

    if (conf->body == NULL) {
        conf->body = prev->body;
    }

    /* the header lines, built once where the lists are the same */

    bool  same = conf->headers_source == HLV_CONF_UNSET_PTR
                 && conf->headers_hash_max_size == prev->headers_hash_max_size
                 && conf->headers_hash_bucket_size
                    == prev->headers_hash_bucket_size;

    // Done after the comparison above, which has to see whether this level had pairs of its own.
    // From here on null means that no level set any.
    if (conf->headers_source == HLV_CONF_UNSET_PTR) {
        conf->headers_source = prev->headers_source == HLV_CONF_UNSET_PTR
                               ? NULL : prev->headers_source;
    }

    // Copies the structures but shares the lines and hash behind them, which must therefore not be
    // changed after they are built.
    if (same) {
        conf->headers = prev->headers;
        conf->headers_cache = prev->headers_cache;
    }

    if (hlv_http_proxy_init_headers(cf, conf, &conf->headers, NULL)
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    // Built just where the cache is on; elsewhere lines stays null and
    // hlv_http_proxy_create_request falls back to the plain list.
    if (conf->upstream.cache == 1
        && hlv_http_proxy_init_headers(cf, conf, &conf->headers_cache,
                                       hlv_http_proxy_cache_headers)
           != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    // The first child to build the lists hands them up, so that its siblings with the same
    // settings find them in the parent and do not build them again.
    if (same && prev->headers.lines == NULL) {
        prev->headers = conf->headers;
        prev->headers_cache = conf->headers_cache;
    }

    return HLV_CONF_OK;
}


static hlv_http_module_t  hlv_http_proxy_module_ctx = {
    .preconfiguration = hlv_http_proxy_add_variables,
    .create_loc_conf = hlv_http_proxy_create_loc_conf,
    .merge_loc_conf = hlv_http_proxy_merge_loc_conf,
};


hlv_module_t  hlv_http_proxy_module = {
    .ctx = &hlv_http_proxy_module_ctx,
    .commands = hlv_http_proxy_commands.rows,
    .type = HLV_HTTP_MODULE,
};
