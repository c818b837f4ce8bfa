/*
 * Values from a memcached server: one text-protocol "get" for the key in
 * $memcached_key, the stored value relayed unbuffered as the body.
 *
 *     location / { set $memcached_key $uri; memcached_pass 127.0.0.1:11211; }
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_memcached.h>


// The initializers are the "unset" marks that the merge tests for, so an object has to be built
// with them and not merely zeroed: with index 0, a location without its own memcached_pass would
// keep 0 instead of taking its parent's index.
typedef struct {
    hlv_http_upstream_conf_t   upstream;
    hlv_int_t                  index = HLV_CONF_UNSET;
    hlv_uint_t                 gzip_flag = HLV_CONF_UNSET_UINT;
} hlv_http_memcached_loc_conf_t;


// key is the escaped form that goes out to the server and points into the request buffer. rest
// counts the marker bytes still to come. request is kept because the input filters are handed this
// context and not the request.
typedef struct {
    size_t                     rest;
    hlv_http_request_t        *request;
    hlv_str_t                  key;
} hlv_http_memcached_ctx_t;


static const u_char  hlv_http_memcached_end[] = "\r\nEND\r\n";

// The header measures its own copy of the literal; this ties it to the array, which the body
// parser reads at offsets derived from that size. The - 1 leaves out the array's closing NUL.
static_assert(sizeof(hlv_http_memcached_end) - 1 == HLV_HTTP_MEMCACHED_END,
              "the end marker is 7 bytes");

static hlv_str_t  hlv_http_memcached_key = hlv_string("memcached_key");


// Works on a whole line or not at all: until an LF has arrived, neither the buffer nor *reply is
// touched, so the caller can try again from the same pos with more bytes. For key "foo" the line
// "VALUE foo 0 5" gives line.len 13, length 5 and next at the first byte of the value.
hlv_http_memcached_rc_e
hlv_http_memcached_parse_reply(u_char *pos, u_char *last, const hlv_str_t *key,
    hlv_uint_t gzip_flag, hlv_http_memcached_reply_t *reply)
{
    u_char  *p, *lf, *start, *end;

    lf = hlv_strlchr(pos, last, LF);
    if (lf == NULL) {
        return hlv_http_memcached_again;
    }

    reply->line.data = pos;
    reply->line.len = lf - pos;
    reply->next = lf + 1;
    reply->length = 0;
    reply->gzip = 0;

    // Testing lf == pos first keeps lf[-1] from reading before the buffer. On this return line
    // still holds all that came before the LF, which is what the caller logs.
    if (lf == pos || lf[-1] != CR) {
        return hlv_http_memcached_invalid;
    }

    *lf = '\0';
    reply->line.len--;

    // end is the CR and bounds every later step, so no field can run on into the value's bytes
    // behind the line.
    end = lf - 1;

    // The length has to match as well: "END" is a miss, while a longer line that starts with it
    // goes on and fails the "VALUE " test.
    if (reply->line.len == 3 && hlv_strncmp(pos, "END", 3) == 0) {
        return hlv_http_memcached_not_found;
    }

    if (reply->line.len < 6 || hlv_strncmp(pos, "VALUE ", 6) != 0) {
        return hlv_http_memcached_invalid;
    }

    p = pos + 6;

    // key is the escaped form, as the server echoes what it was sent. This compares a prefix: for
    // key "foo" a reply for "foobar" passes here and then fails the test for a space below, so it
    // is reported as invalid and not as invalid_key.
    if ((size_t) (end - p) < key->len
        || hlv_strncmp(p, key->data, key->len) != 0)
    {
        return hlv_http_memcached_invalid_key;
    }

    p += key->len;

    if (p == end || *p++ != ' ') {
        return hlv_http_memcached_invalid;
    }

    start = p;

    p = hlv_strlchr(p, end, ' ');
    if (p == NULL) {
        return hlv_http_memcached_invalid;
    }

    // One common bit is enough: with gzip_flag 2, stored flags 6 set gzip and stored flags 5 do
    // not. With gzip_flag 0 the field is skipped unread, so its content cannot make the reply
    // fail.
    if (gzip_flag) {
        hlv_int_t  flags = hlv_atoi(start, p - start);

        if (flags == HLV_ERROR) {
            return hlv_http_memcached_invalid_flags;
        }

        reply->gzip = ((hlv_uint_t) flags & gzip_flag) != 0;
    }

    p++;

    // The length is read from all that is left up to the CR. It counts the value alone; the marker
    // is added when the body filter is set up.
    reply->length = hlv_atoof(p, end - p);
    if (reply->length == HLV_ERROR) {
        return hlv_http_memcached_invalid_length;
    }

    return hlv_http_memcached_value;
}


// Example with a 5-byte value: length is 12 and rest 7. The chunk "hello\r\nE" gives *value 5,
// matches 3 marker bytes and leaves both counters at 4; the next chunk, "ND\r\n", is compared from
// offset 3 and brings both to 0. Bytes past the marker count as a broken marker.
hlv_int_t
hlv_http_memcached_body(const u_char *p, size_t n, off_t *length,
    size_t *rest, size_t *value)
{
    size_t  in_value, marker;

    *value = 0;

    // Equal counters mean that no value bytes are left. The marker bytes already matched, 7 less
    // rest, give the offset to go on from. An empty value starts in this branch, with both
    // counters at 7.
    if ((size_t) *length == *rest) {
        marker = HLV_HTTP_MEMCACHED_END - *rest;
        in_value = 0;

    } else {
        // No marker byte is consumed before the value is complete, so rest is still 7 here and the
        // difference is exactly what the value lacks.
        in_value = *length - HLV_HTTP_MEMCACHED_END;

        // A chunk that ends exactly with the value returns here too: length drops to 7, equal to
        // rest, and the next call starts with the marker.
        if (n <= in_value) {
            *length -= n;
            *value = n;
            return HLV_OK;
        }

        marker = 0;
        *value = in_value;
    }

    /* the rest of the chunk is (part of) the marker */
    n -= in_value;
    p += in_value;

    // The size test comes first because it keeps the compare inside the marker array: offset plus
    // rest is 7. On failure *value stays set, so value bytes ahead of a bad marker are still
    // reported.
    if (n > *rest
        || hlv_memcmp(p, hlv_http_memcached_end + marker, n) != 0)
    {
        *length = 0;
        *rest = 0;
        return HLV_ERROR;
    }

    *rest -= n;
    *length = *rest;

    return HLV_OK;
}


// Builds "get <key>\r\n" in one buffer of exactly the needed size and records in the context where
// the key lies. The context must therefore be attached to the request before this runs.
static hlv_int_t
hlv_http_memcached_create_request(hlv_http_request_t *r)
{
    size_t                          len;
    uintptr_t                       escape;
    hlv_buf_t                      *b;
    hlv_chain_t                    *cl;
    hlv_http_memcached_ctx_t       *ctx;
    hlv_http_variable_value_t      *vv;
    hlv_http_memcached_loc_conf_t  *mlcf;

    mlcf = hlv_http_get_module_loc_conf<hlv_http_memcached_loc_conf_t>(
               r, hlv_http_memcached_module);

    vv = hlv_http_get_indexed_variable(r, mlcf->index);

    if (vv == NULL || vv->not_found || vv->len == 0) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "the \"$memcached_key\" variable is not set");
        return HLV_ERROR;
    }

    // With no destination the call counts the bytes to escape, and each grows by two as it becomes
    // %XX. A 4-byte key with one such byte needs 4 + 4 + 2 + 2 = 12 bytes for the whole command.
    escape = 2 * hlv_escape_uri(NULL, vv->data, vv->len,
                                HLV_ESCAPE_MEMCACHED);

    len = sizeof("get ") - 1 + vv->len + escape + sizeof(CRLF) - 1;

    b = hlv_create_temp_buf(r->pool, len);
    cl = hlv_alloc_chain_link(r->pool);
    if (b == NULL || cl == NULL) {
        return HLV_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    r->upstream->request_bufs = cl;

    b->last = hlv_cpymem(b->last, "get ", 4);

    ctx = hlv_http_get_ctx<hlv_http_memcached_ctx_t>(
              r, hlv_http_memcached_module);

    // Taken before the key is written, and the length after it, so that the pair covers the
    // escaped key without the CR LF.
    ctx->key.data = b->last;

    if (escape == 0) {
        b->last = hlv_cpymem(b->last, vv->data, vv->len);

    } else {
        b->last = (u_char *) hlv_escape_uri(b->last, vv->data, vv->len,
                                            HLV_ESCAPE_MEMCACHED);
    }

    ctx->key.len = b->last - ctx->key.data;

    *b->last++ = CR;
    *b->last++ = LF;

    return HLV_OK;
}


// Nothing has to be reset for another attempt: the key stays as it was built, and the filter setup
// assigns rest anew for each hit.
static hlv_int_t
hlv_http_memcached_reinit_request(hlv_http_request_t *r)
{
    (void) r;

    return HLV_OK;
}


// Puts the header on the output list and points content_encoding at the same element, so that the
// list and the field agree.
static hlv_int_t
hlv_http_memcached_gzip(hlv_http_request_t *r)
{
    hlv_table_elt_t  *h;

    h = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.headers);
    if (h == NULL) {
        return HLV_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    hlv_str_set(&h->key, "Content-Encoding");
    hlv_str_set(&h->value, "gzip");
    h->lowcase_key = (u_char *) "content-encoding";

    r->headers_out.content_encoding = h;

    return HLV_OK;
}


static hlv_int_t
hlv_http_memcached_process_header(hlv_http_request_t *r)
{
    hlv_http_upstream_t            *u = r->upstream;
    hlv_http_memcached_ctx_t       *ctx;
    hlv_http_memcached_reply_t      reply;
    hlv_http_memcached_loc_conf_t  *mlcf;

    ctx = hlv_http_get_ctx<hlv_http_memcached_ctx_t>(
              r, hlv_http_memcached_module);
    mlcf = hlv_http_get_module_loc_conf<hlv_http_memcached_loc_conf_t>(
               r, hlv_http_memcached_module);

    // On "again" the buffer position stays put, so the next call parses the line from its start.
    // On a hit or a miss it moves to the byte after the line, where the body begins.
    switch (hlv_http_memcached_parse_reply(u->buffer.pos, u->buffer.last,
                                           &ctx->key, mlcf->gzip_flag,
                                           &reply))
    {
    case hlv_http_memcached_again:
        return HLV_AGAIN;

    case hlv_http_memcached_value:
        // Done before the reply is accepted, so a failed allocation leaves the status and the
        // buffer position unset.
        if (reply.gzip && hlv_http_memcached_gzip(r) != HLV_OK) {
            return HLV_ERROR;
        }

        u->headers_in.content_length_n = reply.length;
        u->headers_in.status_n = HLV_HTTP_OK;
        u->state->status = HLV_HTTP_OK;
        u->buffer.pos = reply.next;

        return HLV_OK;

    case hlv_http_memcached_not_found:
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "key: \"%V\" was not found by memcached", &ctx->key);

        u->headers_in.content_length_n = 0;
        u->headers_in.status_n = HLV_HTTP_NOT_FOUND;
        u->state->status = HLV_HTTP_NOT_FOUND;
        u->buffer.pos = reply.next;
        // A miss ends with its "END" line and has no trailer for the body filter to check, so the
        // connection is marked reusable here.
        u->keepalive = 1;

        return HLV_OK;

    case hlv_http_memcached_invalid_key:
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "memcached sent invalid key in response \"%V\" "
                      "for key \"%V\"", &reply.line, &ctx->key);
        break;

    case hlv_http_memcached_invalid_flags:
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "memcached sent invalid flags in response \"%V\" "
                      "for key \"%V\"", &reply.line, &ctx->key);
        break;

    case hlv_http_memcached_invalid_length:
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "memcached sent invalid length in response \"%V\" "
                      "for key \"%V\"", &reply.line, &ctx->key);
        break;

    case hlv_http_memcached_invalid:
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "memcached sent invalid response: \"%V\"",
                      &reply.line);
        break;
    }

    return HLV_HTTP_UPSTREAM_INVALID_HEADER;
}


// Sets the counters the body parser needs: length covers value and marker together, 12 for a
// 5-byte value. A miss expects no more bytes at all.
static hlv_int_t
hlv_http_memcached_filter_init(void *data)
{
    hlv_http_memcached_ctx_t  *ctx = static_cast<hlv_http_memcached_ctx_t *>(
                                         data);
    hlv_http_upstream_t       *u = ctx->request->upstream;

    if (u->headers_in.status_n == HLV_HTTP_NOT_FOUND) {
        u->length = 0;

    } else {
        u->length = u->headers_in.content_length_n + HLV_HTTP_MEMCACHED_END;
        ctx->rest = HLV_HTTP_MEMCACHED_END;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_memcached_filter(void *data, ssize_t bytes)
{
    size_t                     value;
    u_char                    *last;
    hlv_http_memcached_ctx_t  *ctx = static_cast<hlv_http_memcached_ctx_t *>(
                                         data);
    hlv_http_upstream_t       *u = ctx->request->upstream;

    // The new bytes start at the old end of the buffer, so that address is saved before the end is
    // moved past them.
    last = u->buffer.last;
    u->buffer.last += bytes;

    // Reuse of the connection is decided by the marker: allowed once it has matched to its last
    // byte, refused when it is broken, since the position in the stream is then unknown.
    if (hlv_http_memcached_body(last, bytes, &u->length, &ctx->rest, &value)
        != HLV_OK)
    {
        hlv_log_error(HLV_LOG_ERR, ctx->request->connection->log, 0,
                      "memcached sent invalid trailer");
        u->keepalive = 0;

    } else if (u->length == 0) {
        u->keepalive = 1;
    }

    // Runs after a broken marker too, so value bytes that came ahead of it in the same chunk are
    // still passed on. A chunk with marker bytes alone produces no output buffer.
    if (value
        && hlv_http_upstream_out_buf(ctx->request, u, last, value) == NULL)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Nothing to release here or on finalizing: the context and the request buffer come from the
// request's pool.
static void
hlv_http_memcached_abort_request(hlv_http_request_t *r)
{
    (void) r;
}


static void
hlv_http_memcached_finalize_request(hlv_http_request_t *r, hlv_int_t rc)
{
    (void) r;
    (void) rc;
}


static hlv_int_t
hlv_http_memcached_handler(hlv_http_request_t *r)
{
    hlv_int_t                       rc;
    hlv_http_upstream_t            *u;
    hlv_http_memcached_ctx_t       *ctx;
    hlv_http_memcached_loc_conf_t  *mlcf;

    if (!(r->method & (HLV_HTTP_GET|HLV_HTTP_HEAD))) {
        return HLV_HTTP_NOT_ALLOWED;
    }

    rc = hlv_http_discard_request_body(r);
    if (rc != HLV_OK) {
        return rc;
    }

    if (hlv_http_set_content_type(r) != HLV_OK
        || hlv_http_upstream_create(r) != HLV_OK)
    {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    u = r->upstream;

    hlv_str_set(&u->schema, "memcached://");
    u->output.tag = (hlv_buf_tag_t) &hlv_http_memcached_module;

    mlcf = hlv_http_get_module_loc_conf<hlv_http_memcached_loc_conf_t>(
               r, hlv_http_memcached_module);

    u->conf = &mlcf->upstream;

    u->create_request = hlv_http_memcached_create_request;
    u->reinit_request = hlv_http_memcached_reinit_request;
    u->process_header = hlv_http_memcached_process_header;
    u->abort_request = hlv_http_memcached_abort_request;
    u->finalize_request = hlv_http_memcached_finalize_request;

    // Zeroed memory matters for a miss, where the filter setup leaves rest alone and it has to be
    // 0 like length.
    ctx = hlv_pcalloc_type<hlv_http_memcached_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->request = r;

    hlv_http_set_ctx(r, ctx, hlv_http_memcached_module);

    u->input_filter_init = hlv_http_memcached_filter_init;
    u->input_filter = hlv_http_memcached_filter;
    u->input_filter_ctx = ctx;

    // The extra reference has to be taken before the upstream starts, because the exchange goes on
    // after this handler has returned HLV_DONE.
    r->main->count++;

    hlv_http_upstream_init(r);

    return HLV_DONE;
}


static char *
hlv_http_memcached_pass(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t                      *value;
    hlv_url_t                       u;
    hlv_http_memcached_loc_conf_t  *mlcf;

    (void) cmd;

    mlcf = static_cast<hlv_http_memcached_loc_conf_t *>(conf);

    if (mlcf->upstream.upstream) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // value[0] is the directive's name and value[1] its argument.
    mlcf->upstream.upstream = hlv_http_upstream_pass_add(cf, &u, &value[1], 0);
    if (mlcf->upstream.upstream == NULL) {
        return HLV_CONF_ERROR;
    }

    hlv_http_upstream_pass_location(cf, hlv_http_memcached_handler, true);

    // The variable is looked up by name once, at configuration time; requests then use the index.
    mlcf->index = hlv_http_get_variable_index(cf, &hlv_http_memcached_key);

    if (mlcf->index == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


static hlv_command_t  hlv_http_memcached_own_commands[] = {

    { .name = hlv_string("memcached_pass"),
      .type = HLV_HTTP_LOC_CONF|HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_memcached_pass,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("memcached_gzip_flag"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_num_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_memcached_loc_conf_t, gzip_flag) },

      hlv_null_command
};

// The 3 rows of its own are the two directives above and the terminating null command. The merge
// below has to name the same entry of the shared table.
static hlv_http_upstream_commands_t<HLV_HTTP_UPSTREAM_FAMILY_ROWS + 3>
    hlv_http_memcached_commands(hlv_http_upstream_module_confs[5],
                                hlv_http_memcached_own_commands);


static void *
hlv_http_memcached_create_loc_conf(hlv_conf_t *cf)
{
    hlv_http_memcached_loc_conf_t  *conf;

    conf = hlv_palloc_init<hlv_http_memcached_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    /* what this protocol fixes: values are relayed as they come */
    conf->upstream.intercept_404 = 1;
    conf->upstream.change_buffering = 0;

    conf->upstream.buffering = 0;
    conf->upstream.intercept_errors = 1;
    // The command is built from the key alone, and the handler has already discarded the client's
    // body, so neither headers nor body are passed on.
    conf->upstream.pass_request_headers = 0;
    conf->upstream.pass_request_body = 0;
    conf->upstream.force_ranges = 1;
    conf->upstream.ignore_client_abort = 0;
    conf->upstream.send_lowat = 0;
    conf->upstream.request_buffering = 1;
    conf->upstream.store = 0;

    return conf;
}


/* the module's own settings, within the shared merge */
static char *
hlv_http_memcached_merge_own(hlv_conf_t *cf, void *child, void *parent)
{
    auto  *prev = static_cast<hlv_http_memcached_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_memcached_loc_conf_t *>(child);

    (void) cf;

    // The default 0 switches off the flags test in the reply parser.
    hlv_conf_merge_uint_value(conf->gzip_flag, prev->gzip_flag, 0);

    // memcached_pass sets the upstream and the index together, so a location without one inherits
    // both.
    if (conf->upstream.upstream == NULL) {
        conf->upstream.upstream = prev->upstream.upstream;
    }

    if (conf->index == HLV_CONF_UNSET) {
        conf->index = prev->index;
    }

    return HLV_CONF_OK;
}


// The arguments come as parent, child here but as child, parent in the callback above; since all
// are void pointers, the compiler would not notice a swap.
static char *
hlv_http_memcached_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_memcached_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_memcached_loc_conf_t *>(child);

    hlv_http_upstream_merge_t  own{};

    own.conf = conf;
    own.prev = prev;
    own.merge = hlv_http_memcached_merge_own;
    own.handler = hlv_http_memcached_handler;

    return hlv_http_upstream_merge_conf(cf, &conf->upstream, &prev->upstream,
                                        &hlv_http_upstream_module_confs[5],
                                        &own);
}


static hlv_http_module_t  hlv_http_memcached_module_ctx = {
    .create_loc_conf = hlv_http_memcached_create_loc_conf,
    .merge_loc_conf = hlv_http_memcached_merge_loc_conf,
};


hlv_module_t  hlv_http_memcached_module = {
    .ctx = &hlv_http_memcached_module_ctx,
    .commands = hlv_http_memcached_commands.rows,
    .type = HLV_HTTP_MODULE,
};
