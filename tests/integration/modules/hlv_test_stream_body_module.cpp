/*
 * Reads a request body in a chosen way and at a chosen pace, then reports how it came.
 * stream_body_handler sets up a context for the request and starts the reading, at once or from a
 * timer. stream_body_post then either answers from the buffered body or leaves the work to
 * stream_body_read, which runs again on read events and when the hold ends. A body filter, placed
 * in front of the others, counts and discards data where drop is set. The context carries the
 * timer, the collected chain and the byte count between these steps.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * A body consumer with timing for the tests:
 *
 *     test_stream_body [unbuffered] [drop] [start=MS] [hold=MS];
 *
 * asks for the request body MS after the request starts (start=), reads
 * it buffered or streamed (unbuffered), and while streaming leaves what
 * arrives unconsumed for the first MS (hold=). It answers with one line,
 * "memory N", "file N" or "unbuffered N" (how the body came and its
 * size), followed by the body. With drop a request body filter takes the
 * data away as it comes, and the answer is "dropped N" alone.
 */

typedef struct {
    hlv_flag_t    unbuffered;
    hlv_flag_t    drop;
    hlv_msec_t    start;
    hlv_msec_t    hold;
} stream_body_conf_t;


typedef struct {
    hlv_http_request_t  *request;
    // One timer serves both delays: the start delay has run out before the body is read, and the
    // hold begins after that.
    hlv_event_t          timer;
    hlv_chain_t         *out;
    // The address of the link to fill next: &out at first, later the next field of the newest
    // link, so appending needs no walk.
    hlv_chain_t        **last;
    // Bytes taken by stream_body_take or discarded by the drop filter.
    off_t                size;
    unsigned             holding:1;
} stream_body_ctx_t;


extern hlv_module_t  hlv_test_stream_body_module;


static void stream_body_post(hlv_http_request_t *r);

static hlv_http_request_body_filter_pt  next_request_body_filter;


static void
stream_body_cleanup(void *data)
{
    auto  *ctx = static_cast<stream_body_ctx_t *>(data);

    // The timer lies in the request's pool. If the request ends while it is pending, it has to
    // leave the timer tree before that memory is freed.
    if (ctx->timer.timer_set) {
        hlv_del_timer(&ctx->timer);
    }
}


/* the line "how n", then the size bytes of in */
static void
stream_body_respond(hlv_http_request_t *r, const char *how, off_t n,
    hlv_chain_t *in, off_t size)
{
    hlv_int_t     rc;
    hlv_buf_t    *b;
    hlv_chain_t  *out, *cl;

    // 64 bytes are enough for the longest line: "unbuffered", a space, at most 20 characters of a
    // 64-bit number and the newline.
    b = hlv_create_temp_buf(r->pool, 64);
    out = hlv_alloc_chain_link(r->pool);

    if (b == NULL || out == NULL) {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    b->last = hlv_sprintf(b->last, "%s %O\n", how, n);

    out->buf = b;
    out->next = in;

    // last_buf belongs on the final buffer of the chain, which is the line itself when in is NULL.
    for (cl = out; cl->next; cl = cl->next) { /* void */ }
    cl->buf->last_buf = 1;

    r->headers_out.status = HLV_HTTP_OK;
    // For a body of 5 bytes in memory, "memory 5" with its newline is 9 bytes and the length 14. A
    // dropped body passes size 0, so the line alone is counted.
    r->headers_out.content_length_n = b->last - b->pos + size;
    hlv_str_set(&r->headers_out.content_type, "text/plain");

    rc = hlv_http_send_header(r);

    if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
        hlv_http_finalize_request(r, rc);
        return;
    }

    hlv_http_finalize_request(r, hlv_http_output_filter(r, out));
}


/* copies of the descriptors of the body's buffers, memory or file */
static hlv_chain_t *
stream_body_buffered(hlv_http_request_t *r, off_t *size)
{
    hlv_chain_t   *cl, *out, **ll;

    out = NULL;
    ll = &out;
    *size = 0;

    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        // Empty buffers carry no data to echo and are left out of the copy.
        if (hlv_buf_size(cl->buf) == 0) {
            continue;
        }

        *ll = hlv_alloc_chain_link(r->pool);
        if (*ll == NULL) {
            return NULL;
        }

        (*ll)->buf = hlv_calloc_buf(r->pool);
        if ((*ll)->buf == NULL) {
            return NULL;
        }

        *(*ll)->buf = *cl->buf;
        (*ll)->buf->last_buf = 0;
        *size += hlv_buf_size(cl->buf);
        // ll moves to the new link's next field, which the following turn fills or the end of the
        // loop sets to NULL.
        ll = &(*ll)->next;
    }

    *ll = NULL;

    return out;
}


/* takes the streamed body's buffers: copied, and marked consumed */
static hlv_int_t
stream_body_take(hlv_http_request_t *r, stream_body_ctx_t *ctx)
{
    size_t        n;
    hlv_buf_t    *b;
    hlv_chain_t  *cl, *ln;

    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        n = cl->buf->last - cl->buf->pos;

        if (n == 0) {
            continue;
        }

        // The bytes are copied because the source buffer is about to be given back for further
        // reading.
        b = hlv_create_temp_buf(r->pool, n);
        ln = hlv_alloc_chain_link(r->pool);

        if (b == NULL || ln == NULL) {
            return HLV_ERROR;
        }

        b->last = hlv_cpymem(b->last, cl->buf->pos, n);
        // Moving pos up to last marks the data as consumed, so the space can be used again.
        cl->buf->pos = cl->buf->last;

        ln->buf = b;
        ln->next = NULL;
        *ctx->last = ln;
        ctx->last = &ln->next;
        ctx->size += n;
    }

    // An empty list is also what stream_body_read tests to learn that nothing new has arrived.
    r->request_body->bufs = NULL;

    return HLV_OK;
}


static void
stream_body_read(hlv_http_request_t *r)
{
    hlv_int_t           rc;
    stream_body_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<stream_body_ctx_t>(r, hlv_test_stream_body_module);

    /* reading again after taking frees the buffer and reopens the window */

    for ( ;; ) {
        // Taking comes before the test of reading_body, so the data that arrived with the end of
        // the body is collected before the loop is left. During the hold it stays in
        // request_body->bufs.
        if (!ctx->holding && stream_body_take(r, ctx) != HLV_OK) {
            hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        if (!r->reading_body) {
            break;
        }

        rc = hlv_http_read_unbuffered_request_body(r);

        // Values from here up are HTTP error statuses. For other results the state of the request,
        // not rc, decides how to go on.
        if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
            hlv_http_finalize_request(r, rc);
            return;
        }

        // Returns to wait for the next read event or the end of the hold. If buffers did arrive,
        // or the body is complete, the loop turns once more to take them.
        if (ctx->holding
            || (r->reading_body && r->request_body->bufs == NULL))
        {
            return;
        }
    }

    // Replaces this function as the read handler, so that later read events do not produce a
    // second answer.
    r->read_event_handler = hlv_http_block_reading;
    stream_body_respond(r, "unbuffered", ctx->size, ctx->out, ctx->size);
}


static void
stream_body_hold_done(hlv_event_t *ev)
{
    auto               *ctx = static_cast<stream_body_ctx_t *>(ev->data);
    hlv_connection_t   *c;

    // Fetched first, because stream_body_read may finalize the request, after which ctx and the
    // request may be gone.
    c = ctx->request->connection;

    // Cleared before the call, or the read would again leave the data where it is.
    ctx->holding = 0;
    stream_body_read(ctx->request);

    // A timer handler runs outside the usual request processing, so requests posted meanwhile have
    // to be run here.
    hlv_http_run_posted_requests(c);
}


static void
stream_body_post(hlv_http_request_t *r)
{
    off_t                size;
    hlv_chain_t         *in;
    stream_body_ctx_t   *ctx;
    stream_body_conf_t  *conf;

    ctx = hlv_http_get_ctx<stream_body_ctx_t>(r, hlv_test_stream_body_module);
    conf = hlv_http_get_module_loc_conf<stream_body_conf_t>(
               r, hlv_test_stream_body_module);

    // Set while part of a streamed body is still to come. An unbuffered body that was complete at
    // once goes on below and is reported like a buffered one.
    if (r->reading_body) {
        r->read_event_handler = stream_body_read;

        if (conf->hold) {
            // Must precede the first stream_body_read, which would otherwise take what has already
            // arrived.
            ctx->holding = 1;
            ctx->timer.handler = stream_body_hold_done;
            hlv_add_timer(&ctx->timer, conf->hold);
        }

        stream_body_read(r);
        return;
    }

    if (conf->drop) {
        stream_body_respond(r, "dropped", ctx->size, NULL, 0);
        return;
    }

    if (r->request_body == NULL) {
        stream_body_respond(r, "memory", 0, NULL, 0);
        return;
    }

    in = stream_body_buffered(r, &size);

    if (in == NULL && size) {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Where the body was stored decides the word: "file" if a temporary file was made for it.
    stream_body_respond(r, r->request_body->temp_file ? "file" : "memory",
                        size, in, size);
}


static hlv_int_t
stream_body_start(hlv_http_request_t *r)
{
    stream_body_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<stream_body_conf_t>(
               r, hlv_test_stream_body_module);

    // Has to be set before the reading starts, since it selects streaming or buffering for the
    // call below.
    r->request_body_no_buffering = conf->unbuffered;

    return hlv_http_read_client_request_body(r, stream_body_post);
}


static void
stream_body_start_later(hlv_event_t *ev)
{
    auto                *ctx = static_cast<stream_body_ctx_t *>(ev->data);
    hlv_int_t            rc;
    hlv_connection_t    *c;
    hlv_http_request_t  *r;

    r = ctx->request;
    // Kept aside because finalizing may free r, while the connection is still needed for the
    // posted requests.
    c = r->connection;

    rc = stream_body_start(r);

    /* the reference the handler kept for this moment goes */
    hlv_http_finalize_request(r, rc >= HLV_HTTP_SPECIAL_RESPONSE ? rc
                                                                 : HLV_DONE);

    hlv_http_run_posted_requests(c);
}


static hlv_int_t
stream_body_handler(hlv_http_request_t *r)
{
    hlv_int_t            rc;
    stream_body_ctx_t   *ctx;
    hlv_http_cleanup_t  *cln;
    stream_body_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<stream_body_conf_t>(
               r, hlv_test_stream_body_module);

    ctx = hlv_pcalloc_type<stream_body_ctx_t>(r->pool);
    cln = hlv_http_cleanup_add(r, 0);

    if (ctx == NULL || cln == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->request = r;
    // The zeroed context is an empty chain once last points at its head.
    ctx->last = &ctx->out;
    ctx->timer.data = ctx;
    ctx->timer.log = r->connection->log;

    cln->handler = stream_body_cleanup;
    cln->data = ctx;

    // Stored before any reading, as the filter and stream_body_post fetch it as soon as data
    // comes.
    hlv_http_set_ctx(r, ctx, hlv_test_stream_body_module);

    if (conf->start) {
        // Holds the request open across the delay, when no reading is under way yet;
        // stream_body_start_later gives this reference back.
        r->main->count++;
        ctx->timer.handler = stream_body_start_later;
        hlv_add_timer(&ctx->timer, conf->start);
        return HLV_DONE;
    }

    rc = stream_body_start(r);

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    // The answer is produced from stream_body_post or later, so no status is returned for the core
    // to send.
    return HLV_DONE;
}


static char *
stream_body_set(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                      *sbcf = static_cast<stream_body_conf_t *>(conf);
    hlv_str_t                 *value;
    size_t                     n;
    hlv_uint_t                 i;
    hlv_msec_t                *ms;
    hlv_http_core_loc_conf_t  *clcf;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 1; i < cf->args->nelts; i++) {

        if (hlv_strcmp(value[i].data, "unbuffered") == 0) {
            sbcf->unbuffered = 1;
            continue;
        }

        if (hlv_strcmp(value[i].data, "drop") == 0) {
            sbcf->drop = 1;
            continue;
        }

        // ms chooses the field and n the length of the prefix: "hold=250" skips 5 characters and
        // stores 250 in hold.
        if (hlv_strncmp(value[i].data, "start=", 6) == 0) {
            ms = &sbcf->start;
            n = 6;

        } else if (hlv_strncmp(value[i].data, "hold=", 5) == 0) {
            ms = &sbcf->hold;
            n = 5;

        } else {
            return (char *) "has an unknown parameter";
        }

        *ms = hlv_atoi(value[i].data + n, value[i].len - n);

        // The error value is cast to the field's type, the form in which the assignment has stored
        // it.
        if (*ms == (hlv_msec_t) HLV_ERROR) {
            return (char *) "has an invalid time";
        }
    }

    clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               cf, hlv_http_core_module);
    clcf->handler = stream_body_handler;

    return HLV_CONF_OK;
}


/* takes the data away, and passes on only the mark of the last buffer */
static hlv_int_t
stream_body_drop_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_buf_t           *b;
    hlv_uint_t           last;
    hlv_chain_t         *cl, out;
    stream_body_ctx_t   *ctx;
    stream_body_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<stream_body_conf_t>(
               r, hlv_test_stream_body_module);

    // The filter sees the bodies of other locations as well, and passes them on untouched. Where
    // drop is set the context exists, since the same directive installs the handler that creates
    // it.
    if (!conf->drop || in == NULL) {
        return next_request_body_filter(r, in);
    }

    ctx = hlv_http_get_ctx<stream_body_ctx_t>(r, hlv_test_stream_body_module);
    last = 0;

    for (cl = in; cl; cl = cl->next) {
        // Counted before pos moves. If 3 bytes come in one call and 4 with the last buffer in
        // another, size goes from 3 to 7 and the answer is "dropped 7".
        ctx->size += cl->buf->last - cl->buf->pos;
        cl->buf->pos = cl->buf->last;
        last |= cl->buf->last_buf;
    }

    // Without the end mark there is nothing to tell the following filters, so this part of the
    // body stops here.
    if (!last) {
        return HLV_OK;
    }

    // A fresh buffer holds no data, so the next filter learns of the end of the body and stores
    // nothing.
    b = hlv_calloc_buf(r->pool);
    if (b == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->last_buf = 1;
    out.buf = b;
    out.next = NULL;

    return next_request_body_filter(r, &out);
}


static hlv_int_t
stream_body_init(hlv_conf_t *cf)
{
    (void) cf;

    // The old head is saved before it is replaced; in the other order the filter would call
    // itself.
    next_request_body_filter = hlv_http_top_request_body_filter;
    hlv_http_top_request_body_filter = stream_body_drop_filter;

    return HLV_OK;
}


static void *
stream_body_create_loc_conf(hlv_conf_t *cf)
{
    // Zeroed memory means buffered reading, no drop and no delays.
    return hlv_pcalloc_type<stream_body_conf_t>(cf->pool);
}


static hlv_command_t  stream_body_commands[] = {
    { .name = hlv_string("test_stream_body"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_ANY,
      .set = stream_body_set,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

      hlv_null_command
};


// The filter is installed from the second slot, after the configuration has been read; the seventh
// creates the location's settings.
static hlv_http_module_t  stream_body_ctx = {
    NULL, stream_body_init, NULL, NULL, NULL, NULL,
    stream_body_create_loc_conf, NULL
};


hlv_module_t  hlv_test_stream_body_module = {
    .ctx = &stream_body_ctx,
    .commands = stream_body_commands,
    .type = HLV_HTTP_MODULE,
};


extern "C" {

hlv_module_t  *hlv_modules[] = { &hlv_test_stream_body_module, NULL };
char          *hlv_module_names[] = {
    (char *) "hlv_test_stream_body_module", NULL
};

}
