/*
 * The upstream's steps of the disk cache: the lookup before connecting,
 * answers from a cached file (fresh, stale or revalidated), and what the
 * relay and the finalisation keep in or release from the cache.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


/* the cache of this request: the fixed zone's, or the one named per
 * request among the module's */
static hlv_int_t
hlv_http_upstream_cache_get(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_http_file_cache_t **cache)
{
    // Three outcomes matter to the callers: HLV_OK with *cache set, HLV_DECLINED when the value
    // switches caching off, and HLV_ERROR when the value cannot be evaluated or names no known
    // zone.
    hlv_str_t                         val;
    hlv_array_t                      *caches;
    hlv_http_file_cache_t           **c;
    hlv_http_upstream_module_conf_t  *m;
    hlv_http_upstream_main_conf_t    *umcf;

    if (u->conf->cache_zone) {
        *cache = static_cast<hlv_http_file_cache_t *>(
                     u->conf->cache_zone->data);
        return HLV_OK;
    }

    if (hlv_http_complex_value(r, u->conf->cache_value, &val) != HLV_OK) {
        return HLV_ERROR;
    }

    // An empty value and the exact, case-sensitive word "off" both mean no caching for this
    // request, so neither is looked up as a zone name.
    if (val.len == 0
        || (val.len == 3 && hlv_strncmp(val.data, "off", 3) == 0))
    {
        return HLV_DECLINED;
    }

    umcf = hlv_http_get_module_main_conf<hlv_http_upstream_main_conf_t>(
               r, hlv_http_upstream_module);
    caches = &umcf->caches;

    c = hlv_array_elts<hlv_http_file_cache_t *>(caches);

    for (hlv_uint_t i = 0; i < caches->nelts; i++) {
        // The tag is cast without a check, so a zone may be listed in caches only if its tag is an
        // upstream module configuration.
        m = static_cast<hlv_http_upstream_module_conf_t *>(
                c[i]->shm_zone->tag);

        // Both the owning module and the zone name must match, so a zone set up for another module
        // is not picked up by name alone. The lengths are compared first because strncmp() over
        // val.len bytes would also accept a longer name: "one" would match "one_big".
        if (m->word.len == u->conf->module.len
            && hlv_strncmp(m->word.data, u->conf->module.data,
                           m->word.len) == 0
            && c[i]->shm_zone->shm.name.len == val.len
            && hlv_strncmp(c[i]->shm_zone->shm.name.data, val.data,
                           val.len) == 0)
        {
            *cache = c[i];
            return HLV_OK;
        }
    }

    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                  "cache \"%V\" not found", &val);

    return HLV_ERROR;
}


/* a range from an offset past the limit is not worth caching */
static void
hlv_http_upstream_cache_check_range(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    // Only clears u->cacheable and never sets it, so it can run after other steps have already
    // decided against storing. Just the start of the first range is looked at. With a limit of
    // 1000, "bytes=500-" stays cacheable, while "bytes=1000-" does not, as the comparison includes
    // the limit itself.
    off_t             offset;
    u_char           *p, *start;
    hlv_table_elt_t  *h;

    h = r->headers_in.range;

    if (h == NULL || !u->cacheable
        || u->conf->cache_max_range_offset == HLV_MAX_OFF_T_VALUE)
    {
        return;
    }

    // A zero limit rules out every request with a Range header, whatever its unit or syntax, so it
    // is handled before any parsing.
    if (u->conf->cache_max_range_offset == 0) {
        u->cacheable = 0;
        return;
    }

    // Seven bytes are the prefix "bytes=" and at least one character after it. Other units leave
    // the request cacheable.
    if (h->value.len < 7
        || hlv_strncasecmp(h->value.data, (u_char *) "bytes=", 6) != 0)
    {
        return;
    }

    p = h->value.data + 6;

    // This loop and the digit loop below have no end pointer: they stop at the first other
    // character, so they rely on the header value being followed by a terminating byte.
    while (*p == ' ') { p++; }

    // A suffix range such as "bytes=-500" counts from the end of the file. Its start offset is
    // unknown here and cannot be compared with the limit, so it is not cached.
    if (*p == '-') {
        u->cacheable = 0;
        return;
    }

    start = p;

    while (*p >= '0' && *p <= '9') { p++; }

    offset = hlv_atoof(start, p - start);

    if (offset >= u->conf->cache_max_range_offset) {
        u->cacheable = 0;
    }
}


/* the stale entry is served while a subrequest fetches it anew */
static hlv_int_t
hlv_http_upstream_cache_background_update(hlv_http_request_t *r)
{
    hlv_http_request_t  *sr;

    // The request body has to outlive the parent's own use of it, because the cloned subrequest
    // may have to send it to the backend.
    r->preserve_body = 1;

    if (hlv_http_subrequest(r, &r->uri, &r->args, &sr, NULL,
                            HLV_HTTP_SUBREQUEST_CLONE
                            |HLV_HTTP_SUBREQUEST_BACKGROUND)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // The subrequest runs to refresh the cache, so its body must not go into the client's
    // response.
    sr->header_only = 1;

    return HLV_OK;
}


// Evaluates one key part into a new element of r->cache->keys. r->cache must exist already, which
// is why hlv_http_upstream_cache_start() calls hlv_http_file_cache_new() before create_key.
// Several calls append several parts, in call order.
hlv_int_t
hlv_http_upstream_cache_key(hlv_http_request_t *r,
    hlv_http_complex_value_t *key)
{
    hlv_str_t  *k;

    k = hlv_array_push_type<hlv_str_t>(&r->cache->keys);
    if (k == NULL) {
        return HLV_ERROR;
    }

    return hlv_http_complex_value(r, key, k);
}


/* the request's cache state, keyed and configured; DECLINED: no cache */
static hlv_int_t
hlv_http_upstream_cache_start(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    size_t                  need;
    hlv_int_t               rc;
    hlv_http_cache_t       *c;
    hlv_http_file_cache_t  *cache;

    /* a module that builds no key is never cached: a null create_key
     * would be called below */
    if (!(r->method & u->conf->cache_methods) || u->create_key == NULL) {
        return HLV_DECLINED;
    }

    rc = hlv_http_upstream_cache_get(r, u, &cache);

    if (rc != HLV_OK) {
        return rc;
    }

    // Asking the backend for GET yields an answer with a body, so the stored entry can serve later
    // GET requests too. Only u->method changes, r->method stays HEAD.
    if (r->method == HLV_HTTP_HEAD && u->conf->cache_convert_head) {
        hlv_str_set(&u->method, "GET");
    }

    if (hlv_http_file_cache_new(r) != HLV_OK) {
        return HLV_ERROR;
    }

    if (u->create_key(r) != HLV_OK) {
        return HLV_ERROR;
    }

    // Needs the key parts that create_key has just collected, and has to precede the test of
    // c->header_start below.
    hlv_http_file_cache_create_key(r);

    c = r->cache;

    // The cache header and key go in front of the response header in the same buffer, with at
    // least 256 bytes left for the latter. With a header_start of 3900 and a buffer of 4096, 4156
    // bytes are needed, and the message suggests the next multiple of 1024, 5120.
    if (c->header_start + 256 > u->conf->buffer_size) {
        need = hlv_align(c->header_start + 256, 1024);

        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "%V_buffer_size %uz is not enough for cache key, "
                      "it should be increased to at least %uz",
                      &u->conf->module, u->conf->buffer_size, need);

        // Later steps test r->cache to see whether the cache takes part, so clearing it makes them
        // all skip this request.
        r->cache = NULL;
        return HLV_DECLINED;
    }

    // Set before the bypass test on purpose: a bypassed lookup still lets the fresh answer be
    // stored, unless a later step clears the flag.
    u->cacheable = 1;

    c->body_start = u->conf->buffer_size;
    c->min_uses = u->conf->cache_min_uses;
    c->file_cache = cache;

    switch (hlv_http_test_predicates(r, u->conf->cache_bypass)) {

    case HLV_ERROR:
        return HLV_ERROR;

    // HLV_DECLINED from the predicates means that one of them matched. The entry is not opened in
    // this case, and hlv_http_upstream_cache_prepare() makes up for it by creating the entry when
    // the answer may be stored.
    case HLV_DECLINED:
        u->cache_status = HLV_HTTP_CACHE_BYPASS;
        return HLV_DECLINED;

    default: /* HLV_OK */
        break;
    }

    c->lock = u->conf->cache_lock;
    c->lock_timeout = u->conf->cache_lock_timeout;
    c->lock_age = u->conf->cache_lock_age;

    u->cache_status = HLV_HTTP_CACHE_MISS;

    return HLV_OK;
}


/* whether a stale entry may be served while it is being updated */
static bool
hlv_http_upstream_stale_updating(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    // A background request is itself the update. If it were allowed to take the stale entry, it
    // would never reach the backend, and could start a further background update.
    return ((u->conf->cache_use_stale & HLV_HTTP_UPSTREAM_FT_UPDATING)
            || r->cache->stale_updating)
           && !r->background;
}


// HLV_OK means that the opened entry can be sent, HLV_DECLINED that the backend has to be asked,
// and HLV_BUSY that the lookup is not finished and has to be repeated. Any other value is an error
// or a status to answer with.
hlv_int_t
hlv_http_upstream_cache(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_int_t          rc;
    hlv_http_cache_t  *c;

    // On a repeated call after HLV_BUSY the cache state is already there, so the key is not built
    // twice and only the open is tried again.
    if (r->cache == NULL) {
        rc = hlv_http_upstream_cache_start(r, u);

        if (rc != HLV_OK) {
            return rc;
        }
    }

    c = r->cache;

    rc = hlv_http_file_cache_open(r);

    switch (rc) {

    case HLV_HTTP_CACHE_STALE:
        if (hlv_http_upstream_stale_updating(r, u)
            && u->conf->cache_background_update)
        {
            if (hlv_http_upstream_cache_background_update(r) != HLV_OK) {
                return HLV_ERROR;
            }

            c->background = 1;
            u->cache_status = HLV_HTTP_CACHE_STALE;
            return HLV_OK;
        }

        break;

    case HLV_HTTP_CACHE_UPDATING:
        if (hlv_http_upstream_stale_updating(r, u)) {
            u->cache_status = HLV_HTTP_CACHE_UPDATING;
            return HLV_OK;
        }

        // Another request is updating the entry, but this one may not serve it stale, so it goes
        // to the backend as for any expired entry.
        rc = HLV_HTTP_CACHE_STALE;
        break;

    case HLV_OK:
        u->cache_status = HLV_HTTP_CACHE_HIT;
        return HLV_OK;
    }

    switch (rc) {

    case HLV_HTTP_CACHE_STALE:
        // These times belong to the old file. Zero means "not set" further on, so anything
        // non-zero found later comes from the backend's new answer and not from the expired entry.
        c->valid_sec = 0;
        c->updating_sec = 0;
        c->error_sec = 0;

        u->buffer.start = NULL;
        u->cache_status = HLV_HTTP_CACHE_EXPIRED;
        break;

    case HLV_DECLINED:
        // No entry to send. A buffer of full size is reused, with the first header_start bytes
        // left free: the response header is read behind them, and
        // hlv_http_upstream_cache_prepare() later fills in the cache header at the buffer's start.
        if ((size_t) (u->buffer.end - u->buffer.start)
            < u->conf->buffer_size)
        {
            u->buffer.start = NULL;

        } else {
            u->buffer.pos = u->buffer.start + c->header_start;
            u->buffer.last = u->buffer.pos;
        }

        break;

    // The answer is fetched from the backend but not stored.
    case HLV_HTTP_CACHE_SCARCE:
        u->cacheable = 0;
        break;

    case HLV_AGAIN:
        return HLV_BUSY;

    case HLV_ERROR:
        return HLV_ERROR;

    default:
        /* an error status cached in the index */
        u->cache_status = HLV_HTTP_CACHE_HIT;
        return rc;
    }

    hlv_http_upstream_cache_check_range(r, u);

    // The answer will now come from the backend. A leftover flag would make
    // hlv_http_upstream_cache_shareable() accept it without looking at its Cache-Control.
    r->cached = 0;

    return HLV_DECLINED;
}


/* the body length the stored answer declares, -1 when it says none */
static off_t
hlv_http_upstream_cache_length(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    // With -1 the length declared in the headers is not held against the file size. A stored HEAD
    // answer may declare 5000 bytes and have none, which would otherwise look like a truncated
    // file.
    hlv_uint_t  status = u->headers_in.status_n;

    /* an answer to a HEAD may have been stored as it came, without body */
    if ((r->method == HLV_HTTP_HEAD && !u->conf->cache_convert_head)
        || status < HLV_HTTP_OK || status == HLV_HTTP_NO_CONTENT
        || status == HLV_HTTP_NOT_MODIFIED)
    {
        return -1;
    }

    return u->headers_in.content_length_n;
}


// Replays the stored response header through the module's own process_header, as if it had just
// come from the backend, then sends the body from the file. HLV_DONE means that the request has
// been dealt with and the caller must not finalise it again.
hlv_int_t
hlv_http_upstream_cache_send(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_int_t          rc;
    hlv_http_cache_t  *c;

    r->cached = 1;
    c = r->cache;

    // Equal offsets mean that no response header was stored between the cache header and the body,
    // so there is nothing to parse and the answer is sent as HTTP/0.9.
    if (c->header_start == c->body_start) {
        r->http_version = HLV_HTTP_VERSION_9;
        return hlv_http_cache_send(r);
    }

    // The structure is copied, so moving pos past the cache header leaves c->buf itself unchanged.
    u->buffer = *c->buf;
    u->buffer.pos += c->header_start;

    if (hlv_http_upstream_reset_headers_in(r, u) != HLV_OK) {
        return HLV_ERROR;
    }

    rc = u->process_header(r);

    if (rc == HLV_OK) {

        /* a file of the wrong size is no answer: the caller takes it as
         * an invalid one */
        if (hlv_http_file_cache_check_size(r,
                hlv_http_upstream_cache_length(r, u))
            != HLV_OK)
        {
            return HLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        if (hlv_http_upstream_process_headers(r, u) != HLV_OK) {
            return HLV_DONE;
        }

        return hlv_http_cache_send(r);
    }

    if (rc == HLV_ERROR) {
        return HLV_ERROR;
    }

    // The parser wants more data, but unlike a connection the cached header has no more to come,
    // so it counts as invalid.
    if (rc == HLV_AGAIN) {
        rc = HLV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    hlv_log_error(HLV_LOG_CRIT, r->connection->log, 0,
                  "cache file \"%s\" contains invalid header",
                  c->file.name.data);

    return rc;
}


/* the cached answer instead of the backend's: the exchange ends with it */
static void
hlv_http_upstream_cache_answer(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_uint_t status)
{
    // Every path but HLV_DONE finalises the request here, so the callers must not use it
    // afterwards. The reinit comes first because the parser may hold state from the backend's
    // failed answer, which must not mix with the stored header.
    hlv_int_t  rc;

    rc = u->reinit_request(r);

    if (rc != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u, rc);
        return;
    }

    u->cache_status = status;

    rc = hlv_http_upstream_cache_send(r, u);

    if (rc == HLV_DONE) {
        return;
    }

    if (rc == HLV_HTTP_UPSTREAM_INVALID_HEADER) {
        rc = HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    hlv_http_upstream_finalize_request(r, u, rc);
}


// HLV_OK says that the request was answered or finalised, not that sending succeeded. Only an
// entry found expired qualifies. Once it is used the status becomes STALE, so a second call
// declines.
hlv_int_t
hlv_http_upstream_cache_stale(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_uint_t ft_type, bool if_error)
{
    if (u->cache_status != HLV_HTTP_CACHE_EXPIRED
        || !((u->conf->cache_use_stale & ft_type)
             || (if_error && r->cache->stale_error)))
    {
        return HLV_DECLINED;
    }

    hlv_http_upstream_cache_answer(r, u, HLV_HTTP_CACHE_STALE);

    return HLV_OK;
}


// Handles a 304 to a conditional request: the stored answer is sent and its lifetime renewed.
// HLV_OK means that the request is finished, on failures too; HLV_DECLINED leaves the answer to
// the caller.
hlv_int_t
hlv_http_upstream_cache_revalidate(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    time_t             now, valid, updating, error;
    hlv_int_t          rc;
    hlv_http_cache_t  *c;

    if (u->headers_in.status_n != HLV_HTTP_NOT_MODIFIED
        || u->cache_status != HLV_HTTP_CACHE_EXPIRED
        || !u->conf->cache_revalidate)
    {
        return HLV_DECLINED;
    }

    c = r->cache;
    now = hlv_time();

    // The lookup zeroed these times, so what they hold now comes from the 304. They are saved
    // before the stored header is replayed, since parsing it can set them again from the old
    // answer.
    valid = c->valid_sec;
    updating = c->updating_sec;
    error = c->error_sec;

    rc = u->reinit_request(r);

    if (rc != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u, rc);
        return HLV_OK;
    }

    u->cache_status = HLV_HTTP_CACHE_REVALIDATED;

    rc = hlv_http_upstream_cache_send(r, u);

    if (rc == HLV_DONE) {
        return HLV_OK;
    }

    if (rc == HLV_HTTP_UPSTREAM_INVALID_HEADER) {
        rc = HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The lifetime is taken from the 304 first, then from the replayed header, and last from the
    // configured validity. The three times are replaced together so that they stay from one
    // source.
    if (valid == 0) {
        valid = c->valid_sec;
        updating = c->updating_sec;
        error = c->error_sec;
    }

    if (valid == 0) {
        // After the replay status_n is the stored status, for example 200, so the configured time
        // for 200 applies and not one for 304. The result is a duration: 600 seconds at time 1000
        // become an expiry of 1600.
        valid = hlv_http_file_cache_valid(u->conf->cache_valid,
                                          u->headers_in.status_n);
        if (valid) {
            valid = now + valid;
        }
    }

    if (valid) {
        c->valid_sec = valid;
        c->updating_sec = updating;
        c->error_sec = error;
        c->date = now;

        hlv_http_file_cache_update_header(r);
    }

    hlv_http_upstream_finalize_request(r, u, rc);

    return HLV_OK;
}


static hlv_temp_file_t *
hlv_http_upstream_cache_temp_file(hlv_http_upstream_t *u)
{
    // A request can end before it has a pipe, so the file may be NULL here.
    return u->pipe ? u->pipe->temp_file : NULL;
}


/* a status with a validity is kept in the index as a cached error */
static void
hlv_http_upstream_cache_error(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_uint_t status, time_t valid)
{
    // A non-zero valid is an expiry time already held in the cache state, while the configured
    // value is a duration and needs the current time added. With neither, no error is recorded.
    // Callers must run this before hlv_http_file_cache_free(), which is handed the same cache
    // state.
    if (valid == 0) {
        valid = hlv_http_file_cache_valid(u->conf->cache_valid, status);

        if (valid) {
            valid += hlv_time();
            r->cache->valid_sec = valid;
        }
    }

    if (valid) {
        r->cache->error = status;
    }
}


bool
hlv_http_upstream_cache_shareable(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    u_char           *p, *last;
    hlv_table_elt_t  *h;

    static const hlv_str_t  grants[] = {
        hlv_string("public"), hlv_string("s-maxage"),
        hlv_string("must-revalidate")
    };

    // Only answers to requests with an Authorization header need an explicit grant to be shared
    // between clients. An answer served from the cache is not judged again.
    if (r->headers_in.authorization == NULL || r->cached) {
        return true;
    }

    // The header may occur several times, so the whole list is searched. One grant in any of them
    // is enough, in any letter case.
    for (h = u->headers_in.cache_control; h; h = h->next) {
        p = h->value.data;
        last = p + h->value.len;

        for (const hlv_str_t &g : grants) {
            if (hlv_strlcasestrn(p, last, g.data, g.len - 1)) {
                return true;
            }
        }
    }

    return false;
}


void
hlv_http_upstream_cache_intercepted(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_uint_t status)
{
    if (r->cache == NULL) {
        return;
    }

    // The backend's own refusal, an expired answer and a missing grant each prevent the status
    // from being remembered. The cache state is released below in either case.
    if (u->headers_in.no_cache || u->headers_in.expired
        || !hlv_http_upstream_cache_shareable(r, u))
    {
        u->cacheable = 0;
    }

    if (u->cacheable) {
        hlv_http_upstream_cache_error(r, u, status, r->cache->valid_sec);
    }

    hlv_http_file_cache_free(r->cache, hlv_http_upstream_cache_temp_file(u));
}


void
hlv_http_upstream_cache_finalize(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_int_t rc)
{
    if (r->cache == NULL) {
        return;
    }

    // Only 502 and 504 are remembered here. Zero is passed as the validity, so the configured time
    // for that status decides alone, and a time left over from an earlier answer has no influence.
    if (u->cacheable
        && (rc == HLV_HTTP_BAD_GATEWAY || rc == HLV_HTTP_GATEWAY_TIME_OUT))
    {
        hlv_http_upstream_cache_error(r, u, rc, 0);
    }

    hlv_http_file_cache_free(r->cache, hlv_http_upstream_cache_temp_file(u));
}


void
hlv_http_upstream_cache_release(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    // Gives the cache state up without recording any status, unlike the two functions above.
    if (r->cache) {
        hlv_http_file_cache_free(r->cache,
                                 hlv_http_upstream_cache_temp_file(u));
    }
}


// Runs after the response header has been parsed and before the body is stored, since it takes the
// body's offset from u->buffer.pos. If it returns HLV_OK with u->cacheable clear, the answer is
// relayed without being stored and the cache state has been released.
hlv_int_t
hlv_http_upstream_cache_prepare(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    time_t             now, valid;
    hlv_http_cache_t  *c = r->cache;

    if (c == NULL) {
        return HLV_OK;
    }

    // An expired entry's file is still open from the lookup. Its pool cleanup is run now instead
    // of at the end of the request, and the descriptor is reset so that nothing uses the closed
    // number, which the system may hand out again.
    if (c->file.fd != HLV_INVALID_FILE) {
        hlv_pool_run_cleanup_file(r->pool, c->file.fd);
        c->file.fd = HLV_INVALID_FILE;
    }

    switch (hlv_http_test_predicates(r, u->conf->no_cache)) {

    case HLV_ERROR:
        return HLV_ERROR;

    case HLV_DECLINED:
        u->cacheable = 0;
        break;

    default: /* HLV_OK */
        // The lookup was skipped for a bypassed request, so the entry has to be created before
        // anything can be stored under it.
        if (u->cache_status == HLV_HTTP_CACHE_BYPASS) {
            if (hlv_http_file_cache_create(r) != HLV_OK) {
                return HLV_ERROR;
            }
        }

        break;
    }

    if (u->cacheable) {
        now = hlv_time();

        valid = c->valid_sec;

        if (valid == 0) {
            valid = hlv_http_file_cache_valid(u->conf->cache_valid,
                                              u->headers_in.status_n);
            if (valid) {
                c->valid_sec = now + valid;
            }
        }

        // Here valid is either an expiry time or a duration, so only its being non-zero counts.
        // The expiry itself is in c->valid_sec.
        if (valid) {
            c->date = now;
            // Until now body_start was the whole buffer size. It becomes the real offset: with 400
            // bytes of cache header and 250 of response header it is 650.
            c->body_start = (u_short) (u->buffer.pos - u->buffer.start);

            if (u->headers_in.status_n == HLV_HTTP_OK
                || u->headers_in.status_n == HLV_HTTP_PARTIAL_CONTENT)
            {
                c->last_modified = u->headers_in.last_modified_time;

                if (u->headers_in.etag) {
                    c->etag = u->headers_in.etag->value;

                } else {
                    hlv_str_null(&c->etag);
                }

            } else {
                // After an expired lookup the fields may still describe the old entry, so they are
                // reset to keep old validators from being stored with this answer.
                c->last_modified = -1;
                hlv_str_null(&c->etag);
            }

            // Has to come after the dates, body_start and validators are set, as the header is
            // written from the cache state into the space kept at the buffer's start.
            if (hlv_http_file_cache_set_header(r, u->buffer.start)
                != HLV_OK)
            {
                return HLV_ERROR;
            }

        } else {
            u->cacheable = 0;
        }
    }

    // Also reached when the range check or the lookup cleared the flag earlier, so every answer
    // that will not be stored gives up its entry here.
    if (!u->cacheable) {
        hlv_http_file_cache_free(c, hlv_http_upstream_cache_temp_file(u));
    }

    return HLV_OK;
}


/* the pipe's file becomes the cache file once the body is whole */
void
hlv_http_upstream_cache_commit(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    // Needs u->pipe to be set, as it is read before any test. While the pipe reports neither an
    // end nor an error nothing happens, so the call can be made repeatedly during the relay.
    off_t              length;
    hlv_event_pipe_t  *p = u->pipe;
    hlv_temp_file_t   *tf = p->temp_file;

    if (!u->cacheable || r->cache == NULL) {
        return;
    }

    /* the pipe could not write the file: nothing half-written is kept */
    if (!p->cacheable) {
        u->cacheable = 0;
        hlv_http_file_cache_free(r->cache, tf);
        return;
    }

    if (p->upstream_done) {
        hlv_http_file_cache_update(r, tf);
        return;
    }

    if (p->upstream_eof) {
        length = u->headers_in.content_length_n;

        // The temporary file also holds the headers, so body_start is subtracted to get the body's
        // size. With a Content-Length of 5000 and a body_start of 650, an offset of 5650 is
        // complete, while 5600 gives 4950 and the file is dropped. Without a declared length the
        // closed connection is taken as the end of the body.
        if (p->length == -1
            && (length == -1
                || length == tf->offset - (off_t) r->cache->body_start))
        {
            hlv_http_file_cache_update(r, tf);

        } else {
            hlv_http_file_cache_free(r->cache, tf);
        }

        return;
    }

    if (p->upstream_error) {
        hlv_http_file_cache_free(r->cache, tf);
    }
}


/* without the temporary path the file is written beside its final name */
void
hlv_http_upstream_cache_temp_path(hlv_http_request_t *r, hlv_temp_file_t *tf)
{
    hlv_http_file_cache_t  *cache;

    if (r->cache == NULL) {
        return;
    }

    cache = r->cache->file_cache;

    // Both the path and the base name are replaced, so the temporary file is created under the
    // cache's own directory. With use_temp_path set, the caller's settings in tf stay as they are.
    if (!cache->use_temp_path) {
        tf->path = cache->path;
        tf->file.name = r->cache->file.name;
    }
}
