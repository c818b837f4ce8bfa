/*
 * One request's exchange with a backend: choosing the group and the
 * peer, connecting, sending the request, reading the response header
 * through the protocol module's parser, the next-server logic and the one
 * finalisation.  The backend groups, the upstream variables and the
 * module object are in hlv_http_upstream_module.cpp.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


static void hlv_http_upstream_init_request(hlv_http_request_t *r);
static hlv_int_t hlv_http_upstream_choose(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static void hlv_http_upstream_start(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_http_upstream_srv_conf_t *uscf);
static void hlv_http_upstream_resolve_handler(hlv_resolver_ctx_t *ctx);
static void hlv_http_upstream_rd_check_broken_connection(
    hlv_http_request_t *r);
static void hlv_http_upstream_wr_check_broken_connection(
    hlv_http_request_t *r);
static void hlv_http_upstream_check_broken_connection(hlv_http_request_t *r,
    hlv_event_t *ev);
static void hlv_http_upstream_connect(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static hlv_int_t hlv_http_upstream_reinit(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static void hlv_http_upstream_send_request(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_uint_t do_write);
static hlv_int_t hlv_http_upstream_send_request_body(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_uint_t do_write);
static void hlv_http_upstream_send_request_handler(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static void hlv_http_upstream_read_request_handler(hlv_http_request_t *r);
static void hlv_http_upstream_process_header(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static hlv_int_t hlv_http_upstream_test_next(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static hlv_int_t hlv_http_upstream_intercept_errors(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static void hlv_http_upstream_handler(hlv_event_t *ev);
static void hlv_http_upstream_dummy_handler(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static void hlv_http_upstream_cleanup(void *data);
static void hlv_http_upstream_close_peer_connection(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_uint_t no_send_shutdown);
static hlv_int_t hlv_http_upstream_process_trailers(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
static hlv_uint_t hlv_http_upstream_tries_over(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_uint_t ft_type);


// Maps a backend status to its bit in the retry policy; a zero status ends the list. A status that
// is not listed, such as 505, does not by itself cause another attempt.
static hlv_http_upstream_next_t  hlv_http_upstream_next_errors[] = {
    { 500, HLV_HTTP_UPSTREAM_FT_HTTP_500 },
    { 502, HLV_HTTP_UPSTREAM_FT_HTTP_502 },
    { 503, HLV_HTTP_UPSTREAM_FT_HTTP_503 },
    { 504, HLV_HTTP_UPSTREAM_FT_HTTP_504 },
    { 403, HLV_HTTP_UPSTREAM_FT_HTTP_403 },
    { 404, HLV_HTTP_UPSTREAM_FT_HTTP_404 },
    { 429, HLV_HTTP_UPSTREAM_FT_HTTP_429 },
    { 0, 0 }
};


/* fresh lists of backend header and trailer lines */
static hlv_int_t
hlv_http_upstream_header_lists(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    // Both lists come from the request pool, so lists made for an earlier attempt are just left
    // behind until the pool is destroyed.
    if (hlv_list_init_type<hlv_table_elt_t>(&u->headers_in.headers, r->pool,
                                            HLV_HTTP_HEADER_LINES_PART)
            != HLV_OK
        || hlv_list_init_type<hlv_table_elt_t>(&u->headers_in.trailers,
                                               r->pool, 2) != HLV_OK)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* the headers_in record as at creation, with fresh lists */
hlv_int_t
hlv_http_upstream_reset_headers_in(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    // Zeroing also clears the shortcut pointers into the old header lines, so nothing of the
    // failed attempt shows in the next one. The length and the date then need -1, because zero is
    // a valid value for both.
    hlv_memzero(&u->headers_in, sizeof(hlv_http_upstream_headers_in_t));
    u->headers_in.content_length_n = -1;
    u->headers_in.last_modified_time = -1;

    return hlv_http_upstream_header_lists(r, u);
}


// Gives the request a new, zeroed exchange record. The protocol module is expected to fill in its
// configuration and callbacks before hlv_http_upstream_init() runs.
hlv_int_t
hlv_http_upstream_create(hlv_http_request_t *r)
{
    hlv_http_upstream_t  *u;

    u = r->upstream;

    // An exchange that is still open is finalised first. That path ends in
    // hlv_http_finalize_request(), so a reference is taken beforehand to keep the request alive
    // while it is being given a new exchange.
    if (u && u->cleanup) {
        r->main->count++;
        hlv_http_upstream_cleanup(r);
    }

    u = hlv_pcalloc_type<hlv_http_upstream_t>(r->pool);
    if (u == NULL) {
        return HLV_ERROR;
    }

    r->upstream = u;

    u->peer.log = r->connection->log;
    u->peer.log_error = HLV_ERROR_ERR;

    // A cache record left by an earlier exchange must not be taken for this one's.
    r->cache = NULL;

    u->headers_in.content_length_n = -1;
    u->headers_in.last_modified_time = -1;

    return HLV_OK;
}


// Entry point once the request is ready to be passed on: prepares the client connection's events,
// then starts the exchange.
void
hlv_http_upstream_init(hlv_http_request_t *r)
{
    hlv_connection_t  *c;

    c = r->connection;

    // A request on a stream shares its connection with others, so the timer and events of that
    // connection are left alone.
    if (r->stream) {
        hlv_http_upstream_init_request(r);
        return;
    }

    // The client has done its part; a read timer left running would time it out while the backend
    // is working.
    if (c->read->timer_set) {
        hlv_del_timer(c->read);
    }

    // With edge-triggered events the write event is registered early. It helps notice a client
    // that goes away before there is something to write.
    if (hlv_event_flags & HLV_USE_CLEAR_EVENT) {

        if (!c->write->active) {
            if (hlv_add_event(c->write, HLV_WRITE_EVENT, HLV_CLEAR_EVENT)
                == HLV_ERROR)
            {
                hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }
        }
    }

    hlv_http_upstream_init_request(r);
}


/* whether a client closing early ends the exchange */
static hlv_uint_t
hlv_http_upstream_watches_client(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    // A stored response is wanted even without a client, and a post action has no client waiting,
    // so neither is cut short. Reads u->store, which must be set before the call.
    return !u->store && !r->post_action && !u->conf->ignore_client_abort;
}


/* the bind address of this request; HLV_ERROR is a 500 */
static hlv_int_t
hlv_http_upstream_set_local(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_http_upstream_local_t *local)
{
    hlv_int_t    rc;
    hlv_str_t    val;
    hlv_addr_t  *addr;

    // Without a configured address the choice is left to the kernel.
    if (local == NULL) {
        u->peer.local = NULL;
        return HLV_OK;
    }

    u->peer.transparent = local->transparent;

    if (local->value == NULL) {
        u->peer.local = local->addr;
        return HLV_OK;
    }

    if (hlv_http_complex_value(r, local->value, &val) != HLV_OK) {
        return HLV_ERROR;
    }

    // A variable may evaluate to nothing; the request then goes out unbound instead of failing.
    if (val.len == 0) {
        return HLV_OK;
    }

    addr = hlv_palloc_type<hlv_addr_t>(r->pool);
    if (addr == NULL) {
        return HLV_ERROR;
    }

    rc = hlv_parse_addr_port(r->pool, addr, val.data, val.len);
    if (rc == HLV_ERROR) {
        return HLV_ERROR;
    }

    // HLV_ERROR was dealt with above, so this is text that is not an address. It is logged and the
    // connection is made without binding, unlike the failures above, which end the request.
    if (rc != HLV_OK) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "invalid local address \"%V\"", &val);
        return HLV_OK;
    }

    addr->name = val;
    u->peer.local = addr;

    return HLV_OK;
}


// Prepares everything that is done once per exchange: the cache lookup, the watch on the client,
// the request itself, the output chain, the state records and the cleanup. Per-attempt work
// belongs in hlv_http_upstream_connect(). Up to the cleanup registration errors finalise the
// request directly; after it they must go through hlv_http_upstream_finalize_request().
static void
hlv_http_upstream_init_request(hlv_http_request_t *r)
{
    hlv_http_upstream_t        *u;
    hlv_http_cleanup_t         *cln;
    hlv_http_core_loc_conf_t   *clcf;
    hlv_http_upstream_state_t  *state;

    /* no asynchronous file operation is configured on this platform, so
     * none is ever in flight; the re-entry stays for when one is */
    if (r->aio) {
        return;
    }

    u = r->upstream;

    if (u->conf->cache) {
        hlv_int_t  rc = hlv_http_upstream_cache(r, u);

        // The cache asks to wait. This same function is set as the write handler, so the lookup is
        // repeated from the top when the request is woken.
        if (rc == HLV_BUSY) {
            r->write_event_handler = hlv_http_upstream_init_request;
            return;
        }

        // Removes the handler of an earlier wait, otherwise the next write event would start the
        // exchange again.
        r->write_event_handler = hlv_http_request_empty_handler;

        if (rc == HLV_ERROR) {
            hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        if (rc == HLV_OK) {
            rc = hlv_http_upstream_cache_send(r, u);

            if (rc == HLV_DONE) {
                return;
            }

            if (rc == HLV_HTTP_UPSTREAM_INVALID_HEADER) {
                /* a miss: the connect step resets the exchange */
                r->cached = 0;
                // With no buffer, hlv_http_upstream_process_header() allocates a new one. The
                // request_sent flag is set although nothing was sent, since it is what makes
                // hlv_http_upstream_connect() call hlv_http_upstream_reinit().
                u->buffer.start = NULL;
                u->cache_status = HLV_HTTP_CACHE_MISS;
                u->request_sent = 1;
                rc = HLV_DECLINED;
            }
        }

        // HLV_DECLINED means go to the backend; another result is the final answer of the cache
        // step.
        if (rc != HLV_DECLINED) {
            hlv_http_finalize_request(r, rc);
            return;
        }
    }

    r->write_event_handler = hlv_http_request_empty_handler;

    // Compared with zero, so a negative setting counts as off. It is set here because the test
    // just below depends on it.
    u->store = u->conf->store > 0;
    u->buffering = u->conf->buffering;

    if (hlv_http_upstream_watches_client(r, u)) {

        // Data already waiting may not be reported again by an edge-triggered mechanism, so the
        // event is posted by hand and the check runs soon.
        if (r->connection->read->ready) {
            hlv_post_event(r->connection->read, &hlv_posted_events);

        } else if (hlv_handle_read_event(r->connection->read, 0) != HLV_OK) {
            hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        r->read_event_handler = hlv_http_upstream_rd_check_broken_connection;
        r->write_event_handler = hlv_http_upstream_wr_check_broken_connection;
    }

    // Set before create_request(), so that the protocol module finds the client's body and can put
    // its own header in front of it.
    if (r->request_body) {
        u->request_bufs = r->request_body->bufs;
    }

    if (u->create_request(r) != HLV_OK) {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (hlv_http_upstream_set_local(r, u, u->conf->local) != HLV_OK) {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (u->conf->socket_keepalive) {
        u->peer.so_keepalive = 1;
    }

    clcf = hlv_http_core_loc_conf(r);

    u->output.alignment = clcf->directio_alignment;
    u->output.pool = r->pool;
    u->output.bufs.num = 1;
    u->output.bufs.size = clcf->client_body_buffer_size;

    // A protocol module may have installed its own filter; the plain chain writer is a default.
    if (u->output.output_filter == NULL) {
        u->output.output_filter = hlv_chain_writer;
        u->output.filter_ctx = &u->writer;
    }

    u->writer.pool = r->pool;

    // The first exchange of a request just creates the array and leaves u->state null until an
    // attempt is made.
    if (r->upstream_states == NULL) {

        r->upstream_states = hlv_array_create(r->pool, 1,
                                            sizeof(hlv_http_upstream_state_t));
        if (r->upstream_states == NULL) {
            hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

    } else {

        state = hlv_array_push_type<hlv_http_upstream_state_t>(
                    r->upstream_states);
        if (state == NULL) {
            hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        // A later exchange, as after an internal redirect, adds a zeroed record that separates its
        // attempts from the earlier ones. Its response_time is 0 and not -1, so the first new
        // attempt does not fill in a time for it.
        hlv_memzero(state, sizeof(hlv_http_upstream_state_t));
        u->state = state;
    }

    cln = hlv_http_cleanup_add(r, 0);
    if (cln == NULL) {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    cln->handler = hlv_http_upstream_cleanup;
    cln->data = r;
    // Keeps the address of the handler slot, not the handler. Finalising clears the slot through
    // it, so that the cleanup does not run a second time when the request is destroyed.
    u->cleanup = &cln->handler;

    // On failure the request has already been finalised and may be gone, so nothing may touch it
    // after this.
    if (hlv_http_upstream_choose(r, u) != HLV_OK) {
        return;
    }
}


/* the group of a computed target, if one is configured under its host */
static hlv_http_upstream_srv_conf_t *
hlv_http_upstream_find_group(hlv_http_request_t *r,
    hlv_http_upstream_resolved_t *resolved)
{
    hlv_uint_t                       i;
    hlv_http_upstream_srv_conf_t    *uscf, **uscfp;
    hlv_http_upstream_main_conf_t   *umcf;

    umcf = hlv_http_get_module_main_conf<hlv_http_upstream_main_conf_t>(
               r, hlv_http_upstream_module);

    uscfp = hlv_array_elts<hlv_http_upstream_srv_conf_t *>(&umcf->upstreams);

    // A group without a port matches a target that named none, even though resolved->port then may
    // hold a default. Otherwise the ports must be equal: a group with port 8080 matches a target
    // on 8080, not one on 80.
    for (i = 0; i < umcf->upstreams.nelts; i++) {

        uscf = uscfp[i];

        if (hlv_http_upstream_host_is(uscf, &resolved->host)
            && ((uscf->port == 0 && resolved->no_port)
                 || uscf->port == resolved->port))
        {
            return uscf;
        }
    }

    return NULL;
}


// Starts the clock for next_upstream_timeout and caps the attempts. A limit of 0 means no cap: 5
// tries with a limit of 3 become 3, and 2 stay 2.
static void
hlv_http_upstream_clamp_tries(hlv_http_upstream_t *u)
{
    u->peer.start_time = hlv_current_msec;

    if (u->conf->next_upstream_tries
        && u->peer.tries > u->conf->next_upstream_tries)
    {
        u->peer.tries = u->conf->next_upstream_tries;
    }
}


/* HLV_OK when the exchange goes on (connected or resolving) */
static hlv_int_t
hlv_http_upstream_choose(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_str_t                      *host;
    hlv_resolver_ctx_t             *ctx, temp;
    hlv_http_core_loc_conf_t       *clcf;
    hlv_http_upstream_srv_conf_t   *uscf;

    // No computed target: the group was fixed in the configuration.
    if (u->resolved == NULL) {
        hlv_http_upstream_start(r, u, u->conf->upstream);
        return HLV_OK;
    }

    u->ssl_name = u->resolved->host;

    host = &u->resolved->host;

    // Looked up before the port check below, because the name of a configured group is valid
    // without a port.
    uscf = hlv_http_upstream_find_group(r, u->resolved);
    if (uscf) {
        hlv_http_upstream_start(r, u, uscf);
        return HLV_OK;
    }

    // A Unix socket is the one kind of address that needs no port.
    if (u->resolved->port == 0
        && (u->resolved->sockaddr == NULL
            || u->resolved->sockaddr->sa_family != AF_UNIX))
    {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "no port in upstream \"%V\"", host);
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    // The target was given as an address, so there is nothing to resolve and the peer is made from
    // it at once.
    if (u->resolved->sockaddr) {

        if (hlv_http_upstream_create_round_robin_peer(r, u->resolved)
            != HLV_OK)
        {
            hlv_http_upstream_finalize_request(r, u,
                                               HLV_HTTP_INTERNAL_SERVER_ERROR);
            return HLV_ERROR;
        }

        hlv_http_upstream_connect(r, u);
        return HLV_OK;
    }

    clcf = hlv_http_core_loc_conf(r);

    // Only the name is filled in; the rest of this local record is not set and must not be relied
    // on.
    temp.name = *host;

    ctx = hlv_resolve_start(clcf->resolver, &temp);
    if (ctx == NULL) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    // A name to look up but no resolver configured is answered with 502, while a failed allocation
    // gives 500.
    if (ctx == HLV_NO_RESOLVER) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "no resolver defined to resolve %V", host);
        hlv_http_upstream_finalize_request(r, u, HLV_HTTP_BAD_GATEWAY);
        return HLV_ERROR;
    }

    ctx->name = *host;
    ctx->handler = hlv_http_upstream_resolve_handler;
    ctx->data = r;
    ctx->timeout = clcf->resolver_timeout;

    // Stored so that finalising can cancel a lookup still in progress; without it the resolver
    // would later call back into a request that no longer exists.
    u->resolved->ctx = ctx;

    // Cleared before finalising, or the context would be released a second time there.
    if (hlv_resolve_name(ctx) != HLV_OK) {
        u->resolved->ctx = NULL;
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Starts the exchange with a known group. A null group is an error of configuration and is
// reported as such.
static void
hlv_http_upstream_start(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_http_upstream_srv_conf_t *uscf)
{
    if (uscf == NULL) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "no upstream configuration");
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    u->upstream = uscf;
    // Replaces the name taken from the target, so that TLS uses the name of the group.
    u->ssl_name = uscf->host;

    // Runs before the clamp, because it is what sets the number of tries in u->peer.
    if (uscf->peer.init(r, uscf) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    hlv_http_upstream_clamp_tries(u);

    hlv_http_upstream_connect(r, u);
}


// Continues the exchange when the name lookup ends, well or badly; hlv_http_upstream_choose()
// returned long before in the asynchronous case.
static void
hlv_http_upstream_resolve_handler(hlv_resolver_ctx_t *ctx)
{
    hlv_uint_t                     run_posted;
    hlv_connection_t              *c;
    hlv_http_request_t            *r;
    hlv_http_upstream_t           *u;
    hlv_http_upstream_resolved_t  *ur;

    // Copied first, since the context is released below. When the answer came at once, the code
    // that started the exchange is still on the stack and runs the posted requests itself.
    run_posted = ctx->async;

    r = static_cast<hlv_http_request_t *>(ctx->data);
    // Kept in a local because finalising may free r, while the end of the function still needs the
    // connection.
    c = r->connection;

    u = r->upstream;
    ur = u->resolved;

    hlv_http_set_log_request(c->log, r);

    if (ctx->state) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "%V could not be resolved (%i: %s)",
                      &ctx->name, ctx->state,
                      hlv_resolver_strerror(ctx->state));

        hlv_http_upstream_finalize_request(r, u, HLV_HTTP_BAD_GATEWAY);
        goto failed;
    }

    // These point into the resolver's context, so the peers are built from them before
    // hlv_resolve_name_done() gives the context back.
    ur->naddrs = ctx->naddrs;
    ur->addrs = ctx->addrs;

    if (hlv_http_upstream_create_round_robin_peer(r, ur) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        goto failed;
    }

    hlv_resolve_name_done(ctx);
    // Cleared so that finalising does not release the context again.
    ur->ctx = NULL;

    hlv_http_upstream_clamp_tries(u);

    hlv_http_upstream_connect(r, u);

failed:

    if (run_posted) {
        hlv_http_run_posted_requests(c);
    }
}


// The common handler for read and write events on the backend connection. It passes the event to
// the step currently set in u, which is how the exchange moves from sending to reading without
// changing the handlers of the connection.
static void
hlv_http_upstream_handler(hlv_event_t *ev)
{
    hlv_connection_t     *c;
    hlv_http_request_t   *r;
    hlv_http_upstream_t  *u;

    c = static_cast<hlv_connection_t *>(ev->data);
    r = static_cast<hlv_http_request_t *>(c->data);

    u = r->upstream;
    // From here c is the client's connection. It is read before the step runs, as the step may
    // finalise the request.
    c = r->connection;

    hlv_http_set_log_request(c->log, r);

    // The timer belonged to a rate limit and not to a timeout, so the flag is cleared; otherwise
    // the step would report a timeout of the backend.
    if (ev->delayed && ev->timedout) {
        ev->delayed = 0;
        ev->timedout = 0;
    }

    if (ev->write) {
        u->write_event_handler(r, u);

    } else {
        u->read_event_handler(r, u);
    }

    // The step may have woken other requests of the same client connection, and they run now.
    hlv_http_run_posted_requests(c);
}


static void
hlv_http_upstream_rd_check_broken_connection(hlv_http_request_t *r)
{
    hlv_http_upstream_check_broken_connection(r, r->connection->read);
}


static void
hlv_http_upstream_wr_check_broken_connection(hlv_http_request_t *r)
{
    hlv_http_upstream_check_broken_connection(r, r->connection->write);
}


/* the client went away: end the exchange unless the response is kept */
static void
hlv_http_upstream_client_closed(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_err_t err, const char *how)
{
    // With a connection open and a response that is not for the cache, everything ends with 499.
    // If the response is to be cached, the exchange goes on without the client. Without a
    // connection there is nothing worth completing, so it ends below even then.
    if (!u->cacheable && u->peer.connection) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, err,
                      "%sclient prematurely closed connection, "
                      "so upstream connection is closed too", how);
        hlv_http_upstream_finalize_request(r, u,
                                         HLV_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    hlv_log_error(HLV_LOG_INFO, r->connection->log, err,
                  "%sclient prematurely closed connection", how);

    if (u->peer.connection == NULL) {
        hlv_http_upstream_finalize_request(r, u,
                                         HLV_HTTP_CLIENT_CLOSED_REQUEST);
    }
}


/* the socket's pending error, which the kernel hands out once */
static hlv_err_t
hlv_http_upstream_socket_error(hlv_connection_t *c)
{
    int        err;
    socklen_t  len;

    // If getsockopt() itself fails, its errno is returned, so the caller sees an error either way.
    // Zero means that none is pending.
    err = 0;
    len = sizeof(int);

    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (void *) &err, &len) == -1) {
        err = hlv_socket_errno;
    }

    return err;
}


/* a level-triggered client event is removed once the client is gone or
 * known to be there; HLV_ERROR after finalising with 500 */
static hlv_int_t
hlv_http_upstream_quiet_event(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_event_t *ev)
{
    // A level-triggered event would be reported again on each pass of the event loop while the
    // condition lasts. Other mechanisms need no removal.
    if (!(hlv_event_flags & HLV_USE_LEVEL_EVENT) || !ev->active) {
        return HLV_OK;
    }

    if (hlv_del_event(ev, ev->write ? HLV_WRITE_EVENT : HLV_READ_EVENT, 0)
        != HLV_OK)
    {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Runs on client events while the backend is working, to find out whether the client is still
// there. It must not consume data, since the bytes may be the start of the next request.
static void
hlv_http_upstream_check_broken_connection(hlv_http_request_t *r,
    hlv_event_t *ev)
{
    int                   n;
    char                  buf[1];
    hlv_err_t             err;
    hlv_connection_t     *c;
    hlv_http_upstream_t  *u;

    c = r->connection;
    u = r->upstream;

    // The connection was found broken earlier, so the socket is not tested again.
    if (c->error) {
        if (hlv_http_upstream_quiet_event(r, u, ev) != HLV_OK) {
            return;
        }

        if (!u->cacheable) {
            hlv_http_upstream_finalize_request(r, u,
                                               HLV_HTTP_CLIENT_CLOSED_REQUEST);
        }

        return;
    }

    // One stream's fate can't be read from a socket shared by several.
    if (r->stream) {
        return;
    }

    // epoll can report a half-closed peer by itself, so no system call is needed to detect it;
    // events without that mark are ignored.
    if ((hlv_event_flags & HLV_USE_EPOLL_EVENT) && hlv_use_epoll_rdhup) {
        if (!ev->pending_eof) {
            return;
        }

        ev->eof = 1;
        c->error = 1;

        err = hlv_http_upstream_socket_error(c);

        if (err) {
            ev->error = 1;
        }

        hlv_http_upstream_client_closed(r, u, err, "epoll_wait() reported "
                                        "that ");
        return;
    }

    // Peeks at one byte, leaving it in the socket. A positive result means data, zero a closed
    // connection, and -1 with EAGAIN a client that is there but silent.
    n = recv(c->fd, buf, 1, MSG_PEEK);

    err = hlv_socket_errno;

    // On a write event just a real error matters; data or an end of input is left to the read
    // event.
    if (ev->write && (n >= 0 || err == HLV_EAGAIN)) {
        return;
    }

    if (hlv_http_upstream_quiet_event(r, u, ev) != HLV_OK) {
        return;
    }

    // The client is there and has sent more, perhaps a pipelined request, which is read after this
    // response.
    if (n > 0) {
        return;
    }

    if (n == -1) {
        if (err == HLV_EAGAIN) {
            return;
        }

        ev->error = 1;

    } else { /* n == 0 */
        // recv() does not set errno on success, so the value saved above is stale and is dropped.
        err = 0;
    }

    ev->eof = 1;
    c->error = 1;

    hlv_http_upstream_client_closed(r, u, err, "");
}


/* the records of the new try; HLV_ERROR is a 500 */
static hlv_int_t
hlv_http_upstream_new_try(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    // Closes the record of the previous attempt. A time that is already set, or the zero of a
    // separating record, is left as it is.
    if (u->state && u->state->response_time == (hlv_msec_t) -1) {
        u->state->response_time = hlv_current_msec - u->start_time;
    }

    // Pushing may move the array, so u->state is replaced here and an older pointer to a record
    // must not be kept.
    u->state = hlv_array_push_type<hlv_http_upstream_state_t>(
                   r->upstream_states);
    if (u->state == NULL) {
        return HLV_ERROR;
    }

    hlv_memzero(u->state, sizeof(hlv_http_upstream_state_t));

    u->start_time = hlv_current_msec;

    // -1 marks a time not reached yet. hlv_http_upstream_send_request() and the finalising code
    // test for it, so that each time is written once.
    u->state->response_time = (hlv_msec_t) -1;
    u->state->connect_time = (hlv_msec_t) -1;
    u->state->header_time = (hlv_msec_t) -1;

    return HLV_OK;
}


/* the backend connection joins the request: handlers, logs, pool */
static hlv_int_t
hlv_http_upstream_adopt_connection(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_connection_t *c)
{
    // A connection taken from the keepalive pool counts the requests it has carried.
    c->requests++;

    c->data = r;

    c->write->handler = hlv_http_upstream_handler;
    c->read->handler = hlv_http_upstream_handler;

    // A new attempt starts over with sending, whatever step the failed one had come to.
    u->write_event_handler = hlv_http_upstream_send_request_handler;
    u->read_event_handler = hlv_http_upstream_process_header;

    // sendfile is used when both sides allow it.
    c->sendfile &= r->connection->sendfile;
    u->output.sendfile = c->sendfile;

    if (r->connection->tcp_nopush == HLV_TCP_NOPUSH_DISABLED) {
        c->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;
    }

    if (c->pool == NULL) {

        /* a kept connection holds its TLS state here */
        c->pool = hlv_create_pool(128, r->connection->log);
        if (c->pool == NULL) {
            return HLV_ERROR;
        }
    }

    // A kept connection still holds the log of the request that used it last, which may be gone.
    c->log = r->connection->log;
    c->pool->log = c->log;
    c->read->log = c->log;
    c->write->log = c->log;

    // The writer still points at what the previous connection had left unsent; that must not go
    // out on the new one.
    u->writer.out = NULL;
    u->writer.last = &u->writer.out;
    u->writer.connection = c;
    u->writer.limit = hlv_http_core_loc_conf(r)->sendfile_max_chunk;

    return HLV_OK;
}


// Makes one attempt: a new state record, a peer, a connection, and then the first send. The first
// attempt and each retry from hlv_http_upstream_next() come through here, so what the last attempt
// left behind has to be reset on this path.
static void
hlv_http_upstream_connect(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_int_t          rc;
    hlv_connection_t  *c;

    r->connection->log->action = (char *) "connecting to upstream";

    if (hlv_http_upstream_new_try(r, u) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    /* a kept connection is matched on the name */
    if (u->ssl && hlv_http_upstream_ssl_name(r, u) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    rc = hlv_event_connect_peer(&u->peer);

    if (rc == HLV_ERROR) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // The peer is chosen during the call above, so its name is known just now. It is recorded even
    // for a connection that failed.
    u->state->peer = u->peer.name;

    // No peer can be used at the moment; this still goes through the retry logic, which may serve
    // a stale cached response.
    if (rc == HLV_BUSY) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0, "no live upstreams");
        hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_NOLIVE);
        return;
    }

    if (rc == HLV_DECLINED) {
        hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    /* rc == HLV_OK || rc == HLV_AGAIN || rc == HLV_DONE */

    c = u->peer.connection;

    if (hlv_http_upstream_adopt_connection(r, u, c) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Something of the request was handed to an earlier connection, so buffers and headers are
    // rewound. Has to come before the flag is cleared below.
    if (u->request_sent) {
        if (hlv_http_upstream_reinit(r, u) != HLV_OK) {
            hlv_http_upstream_finalize_request(r, u,
                                               HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    if (r->request_body
        && r->request_body->buf
        && r->request_body->temp_file
        && r == r->main)
    {
        /* the body buffer is free once the body lies in its file */
        u->output.free = hlv_alloc_chain_link(r->pool);
        if (u->output.free == NULL) {
            hlv_http_upstream_finalize_request(r, u,
                                               HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        u->output.free->buf = r->request_body->buf;
        u->output.free->next = NULL;
        u->output.allocated = 1;

        // Emptied and given the tag of the output chain, which makes the buffer one of its own: it
        // can then be used for reading the body from the file.
        r->request_body->buf->pos = r->request_body->buf->start;
        r->request_body->buf->last = r->request_body->buf->start;
        r->request_body->buf->tag = u->output.tag;
    }

    u->request_sent = 0;
    u->request_body_sent = 0;
    u->request_body_blocked = 0;

    // The connection is still being set up. The write event tells when it is done, and its timer
    // guards the wait; hlv_http_upstream_send_request_handler() takes over in both cases.
    if (rc == HLV_AGAIN) {
        hlv_add_timer(c->write, u->conf->connect_timeout);
        return;
    }

    // A kept TLS connection already has c->ssl and skips the handshake.
    if (u->ssl && c->ssl == NULL) {
        hlv_http_upstream_ssl_init_connection(r, u, c);
        return;
    }

    hlv_http_upstream_send_request(r, u, 1);
}


// Called when the connection is ready for the request, with its event handlers set back to the
// common one.
void
hlv_http_upstream_connected(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_connection_t  *c;

    c = u->peer.connection;

    c->write->handler = hlv_http_upstream_handler;
    c->read->handler = hlv_http_upstream_handler;

    hlv_http_upstream_send_request(r, u, 1);
}


// Rewinds the exchange for another attempt. The protocol module resets its parser first, then the
// flags, headers and buffers return to their state before sending.
static hlv_int_t
hlv_http_upstream_reinit(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    off_t         file_pos;
    hlv_chain_t  *cl;

    if (u->reinit_request(r) != HLV_OK) {
        return HLV_ERROR;
    }

    u->keepalive = 0;
    u->upgrade = 0;
    u->error = 0;

    if (hlv_http_upstream_reset_headers_in(r, u) != HLV_OK) {
        return HLV_ERROR;
    }

    /* the request is rewound, not rebuilt */

    file_pos = 0;

    // Sending moved pos and file_pos forward, so both go back. If a body file is split in two
    // buffers, the first ending at 4096, they restart at 0 and at 4096, because each takes its
    // start from the end of the one before.
    for (cl = u->request_bufs; cl; cl = cl->next) {
        cl->buf->pos = cl->buf->start;

        /* there is at most one file */

        if (cl->buf->in_file) {
            cl->buf->file_pos = file_pos;
            file_pos = cl->buf->file_last;
        }
    }

    /* a subrequest's body in a file: its buffer is the copier's again */

    if (r->request_body && r->request_body->temp_file
        && r != r->main && u->output.buf)
    {
        u->output.free = hlv_alloc_chain_link(r->pool);
        if (u->output.free == NULL) {
            return HLV_ERROR;
        }

        u->output.free->buf = u->output.buf;
        u->output.free->next = NULL;

        u->output.buf->pos = u->output.buf->start;
        u->output.buf->last = u->output.buf->start;
    }

    // Forgets pieces of the failed attempt still queued in the output chain; the rewound request
    // is sent from its beginning.
    u->output.buf = NULL;
    u->output.in = NULL;
    u->output.busy = NULL;

    // Drops what was read of the failed response but keeps the memory. The start may be null if
    // nothing was read yet, and a buffer is then allocated on the first read.
    u->buffer.pos = u->buffer.start;

    /* room for the cache file's header before the backend's */
    if (r->cache) {
        u->buffer.pos += r->cache->header_start;
    }

    u->buffer.last = u->buffer.pos;

    return HLV_OK;
}


/* TCP_CORK off once the request is out */
static hlv_int_t
hlv_http_upstream_push(hlv_connection_t *c)
{
    // Corking holds back partial packets while the request is being written. If it stayed on, the
    // last piece could be delayed while the backend waits for it.
    if (c->tcp_nopush != HLV_TCP_NOPUSH_SET) {
        return HLV_OK;
    }

    if (hlv_tcp_push(c->fd) == -1) {
        hlv_log_error(HLV_LOG_CRIT, c->log, hlv_socket_errno,
                      "setsockopt(!TCP_CORK) failed");
        return HLV_ERROR;
    }

    c->tcp_nopush = HLV_TCP_NOPUSH_UNSET;

    return HLV_OK;
}


// Sends as much of the request as possible and sorts the result: a broken connection goes to the
// retry logic, a status code from reading the client's body ends the request, HLV_AGAIN waits, and
// HLV_OK moves on to reading the response. A do_write of 0 means that new client data arrived and
// is to be read first.
static void
hlv_http_upstream_send_request(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_uint_t do_write)
{
    hlv_int_t          rc;
    hlv_connection_t  *c;

    c = u->peer.connection;

    // Runs on each send, so the time is taken just once, on the first.
    if (u->state->connect_time == (hlv_msec_t) -1) {
        u->state->connect_time = hlv_current_msec - u->start_time;
    }

    /* a cached connection is known connected: a failure shows on the send */
    if (!u->request_sent && !u->peer.cached
        && hlv_http_upstream_test_connect(c) != HLV_OK)
    {
        hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    c->log->action = (char *) "sending request to upstream";

    rc = hlv_http_upstream_send_request_body(r, u, do_write);

    if (rc == HLV_ERROR) {
        hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        hlv_http_upstream_finalize_request(r, u, rc);
        return;
    }

    if (rc == HLV_AGAIN) {
        // The send timer measures the backend. If the backend can take more and the wait is for
        // the client's body, the timer is removed, or a slow client would be counted as a failed
        // backend.
        if (!c->write->ready || u->request_body_blocked) {
            hlv_add_timer(c->write, u->conf->send_timeout);

        } else if (c->write->timer_set) {
            hlv_del_timer(c->write);
        }

        if (hlv_handle_write_event(c->write, u->conf->send_lowat) != HLV_OK) {
            hlv_http_upstream_finalize_request(r, u,
                                               HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        // Nothing more will be written until the client sends, so what is held back by corking is
        // pushed out now.
        if (c->write->ready && hlv_http_upstream_push(c) != HLV_OK) {
            hlv_http_upstream_finalize_request(r, u,
                                               HLV_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        /* an answer that came while sending is not missed */
        if (c->read->ready) {
            hlv_post_event(c->read, &hlv_posted_events);
        }

        return;
    }

    /* rc == HLV_OK */

    if (c->write->timer_set) {
        hlv_del_timer(c->write);
    }

    if (hlv_http_upstream_push(c) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // The request is complete and further write events have nothing to do. With preserve_output
    // the handler stays, as the protocol may have more to send.
    if (!u->conf->preserve_output) {
        u->write_event_handler = hlv_http_upstream_dummy_handler;
    }

    if (hlv_handle_write_event(c->write, 0) != HLV_OK) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Reached for the first time when the whole request is out: from now on the read timer
    // measures the backend's answer. If the response header has already been passed on, reading is
    // under way elsewhere.
    if (!u->request_body_sent) {
        u->request_body_sent = 1;

        if (u->header_sent) {
            return;
        }

        hlv_add_timer(c->read, u->conf->read_timeout);

        // The answer may have arrived while the request was being sent, and an edge-triggered
        // event would not report it again.
        if (c->read->ready) {
            hlv_http_upstream_process_header(r, u);
            return;
        }
    }
}


// Has two modes. A buffered body is handed over in one chain. An unbuffered one is copied in
// turns, read from the client and written to the backend, until one side has to wait.
static hlv_int_t
hlv_http_upstream_send_request_body(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_uint_t do_write)
{
    hlv_int_t     rc;
    hlv_chain_t  *out, *cl, *ln;

    if (!r->request_body_no_buffering) {

        /* the whole body was read before */

        if (!u->request_sent) {
            // The chain is passed once; later calls pass null, which continues with what the
            // output chain still holds. Passing it again would send it twice.
            u->request_sent = 1;
            out = u->request_bufs;

        } else {
            out = NULL;
        }

        rc = hlv_output_chain(&u->output, out);

        if (rc == HLV_AGAIN) {
            // Remembers that the backend did not take everything; hlv_http_upstream_send_request()
            // uses this to decide on the send timer.
            u->request_body_blocked = 1;

        } else {
            u->request_body_blocked = 0;
        }

        return rc;
    }

    if (!u->request_sent) {
        u->request_sent = 1;
        out = u->request_bufs;

        if (r->request_body->bufs) {
            // The part of the body read so far goes behind the request header. request_bufs must
            // have at least one buffer here, as the loop looks at its next pointer at once.
            for (cl = out; cl->next; cl = cl->next) { /* void */ }
            cl->next = r->request_body->bufs;
            r->request_body->bufs = NULL;
        }

        // Body pieces can be small, and without this each could wait for the one before it to be
        // acknowledged.
        if (hlv_http_core_loc_conf(r)->tcp_nodelay
            && hlv_tcp_nodelay(u->peer.connection) != HLV_OK)
        {
            return HLV_ERROR;
        }

        // From now on client events bring body data, which has to be forwarded.
        r->read_event_handler = hlv_http_upstream_read_request_handler;

    } else {
        out = NULL;
    }

    for ( ;; ) {

        if (do_write) {
            rc = hlv_output_chain(&u->output, out);

            if (rc == HLV_ERROR) {
                return HLV_ERROR;
            }

            // The links are returned to the pool after each round. The chain is therefore gone and
            // the request can't be sent again, which is why hlv_http_upstream_tries_over() refuses
            // a retry in this mode.
            while (out) {
                ln = out;
                out = out->next;
                hlv_free_chain(r->pool, ln);
            }

            if (rc == HLV_AGAIN) {
                u->request_body_blocked = 1;

            } else {
                u->request_body_blocked = 0;
            }

            // Finished when everything is written and the client has no more to send.
            if (rc == HLV_OK && !r->reading_body) {
                break;
            }
        }

        if (r->reading_body) {
            /* read client request body */

            rc = hlv_http_read_unbuffered_request_body(r);

            if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
                return rc;
            }

            // The buffers are taken away from the request body, so that the next read starts with
            // an empty chain.
            out = r->request_body->bufs;
            r->request_body->bufs = NULL;
        }

        /* stop if there is nothing to send */

        if (out == NULL) {
            // Either the client has to send more or the backend has to take more; an event on one
            // of them brings control back.
            rc = HLV_AGAIN;
            break;
        }

        // A call made for client data skips the first write; once there is something to send,
        // writing is on.
        do_write = 1;
    }

    // The body is complete, so client events go back to meaning that the client may have left.
    if (!r->reading_body && hlv_http_upstream_watches_client(r, u)) {
        r->read_event_handler = hlv_http_upstream_rd_check_broken_connection;
    }

    return rc;
}


// The write step of an attempt. The first event after connecting arrives here too, so a write
// timeout covers a connection that was never made as well as a request that got stuck.
static void
hlv_http_upstream_send_request_handler(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    hlv_connection_t  *c;

    c = u->peer.connection;

    if (c->write->timedout) {
        hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_TIMEOUT);
        return;
    }

    if (u->ssl && c->ssl == NULL) {
        hlv_http_upstream_ssl_init_connection(r, u, c);
        return;
    }

    // The response is already on its way to the client and the rest of the request is not wanted
    // any more.
    if (u->header_sent && !u->conf->preserve_output) {
        u->write_event_handler = hlv_http_upstream_dummy_handler;

        (void) hlv_handle_write_event(c->write, 0);

        return;
    }

    hlv_http_upstream_send_request(r, u, 1);
}


// Runs when the client sends more of an unbuffered body.
static void
hlv_http_upstream_read_request_handler(hlv_http_request_t *r)
{
    hlv_connection_t     *c;
    hlv_http_upstream_t  *u;

    c = r->connection;
    u = r->upstream;

    // The client was too slow, not the backend: the request ends with 408 and no other server is
    // tried.
    if (c->read->timedout) {
        c->timedout = 1;
        hlv_http_upstream_finalize_request(r, u, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    hlv_http_upstream_send_request(r, u, 0);
}


/* the response-header buffer and the header lists, on the first read */
static hlv_int_t
hlv_http_upstream_header_buffer(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    // Allocated on the first read and kept for later attempts, which hlv_http_upstream_reinit()
    // allows by rewinding it.
    u->buffer.start = hlv_pnalloc_type<u_char>(r->pool,
                                               u->conf->buffer_size);
    if (u->buffer.start == NULL) {
        return HLV_ERROR;
    }

    u->buffer.pos = u->buffer.start;
    u->buffer.end = u->buffer.start + u->conf->buffer_size;
    u->buffer.temporary = 1;

    /* room for the cache file's header before the backend's */
    if (r->cache) {
        u->buffer.pos += r->cache->header_start;
    }

    u->buffer.last = u->buffer.pos;

    // Carries the tag of the output chain, so that the buffer is recognised as this module's when
    // it comes back.
    u->buffer.tag = u->output.tag;

    return hlv_http_upstream_header_lists(r, u);
}


// The read step until the response header is complete. Bytes are collected in u->buffer and the
// protocol module's parser runs after each read; it returns HLV_AGAIN while the header is
// unfinished. After that come the retry check, the interception of errors, and then the copying of
// headers and the body.
static void
hlv_http_upstream_process_header(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    ssize_t            n;
    hlv_int_t          rc;
    hlv_connection_t  *c;

    c = u->peer.connection;

    c->log->action = (char *) "reading response header from upstream";

    if (c->read->timedout) {
        hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_TIMEOUT);
        return;
    }

    // A read event can come before a byte was sent, when the connection was refused; the error is
    // then fetched here.
    if (!u->request_sent && !u->peer.cached
        && hlv_http_upstream_test_connect(c) != HLV_OK)
    {
        hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    if (u->buffer.start == NULL
        && hlv_http_upstream_header_buffer(r, u) != HLV_OK)
    {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    for ( ;; ) {

        // The room left in the buffer is never zero at this point: a full buffer ends the attempt
        // below.
        n = c->recv(c, u->buffer.last, u->buffer.end - u->buffer.last);

        // The read timer is not started again, so it limits the wait for the whole header.
        if (n == HLV_AGAIN) {
            if (hlv_handle_read_event(c->read, 0) != HLV_OK) {
                hlv_http_upstream_finalize_request(r, u,
                                               HLV_HTTP_INTERNAL_SERVER_ERROR);
                return;
            }

            return;
        }

        if (n == 0) {
            hlv_log_error(HLV_LOG_ERR, c->log, 0,
                          "upstream prematurely closed connection");
        }

        // A closed connection counts as a failed attempt like an error does, because the header
        // was not complete.
        if (n == HLV_ERROR || n == 0) {
            hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_ERROR);
            return;
        }

        u->state->bytes_received += n;

        u->buffer.last += n;

        rc = u->process_header(r);

        if (rc == HLV_AGAIN) {

            // The parser wants more but there is no room. With a 4096-byte buffer a header that
            // needs 4097 ends here and is treated as invalid.
            if (u->buffer.last == u->buffer.end) {
                hlv_log_error(HLV_LOG_ERR, c->log, 0,
                              "upstream sent too big header");

                hlv_http_upstream_next(r, u,
                                       HLV_HTTP_UPSTREAM_FT_INVALID_HEADER);
                return;
            }

            continue;
        }

        break;
    }

    // An answer that can't be parsed is the backend's failure and may be retried; HLV_ERROR is a
    // failure on this side and ends with 500.
    if (rc == HLV_HTTP_UPSTREAM_INVALID_HEADER) {
        hlv_http_upstream_next(r, u, HLV_HTTP_UPSTREAM_FT_INVALID_HEADER);
        return;
    }

    if (rc == HLV_ERROR) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    /* rc == HLV_OK */

    u->state->header_time = hlv_current_msec - u->start_time;

    // Successful responses skip both checks. The retry comes first, so that an error page is shown
    // only after other servers had their chance.
    if (u->headers_in.status_n >= HLV_HTTP_SPECIAL_RESPONSE) {

        if (hlv_http_upstream_test_next(r, u) == HLV_OK) {
            return;
        }

        if (hlv_http_upstream_intercept_errors(r, u) == HLV_OK) {
            return;
        }
    }

    if (hlv_http_upstream_process_headers(r, u) != HLV_OK) {
        return;
    }

    hlv_http_upstream_send_response(r, u);
}


/* the kind with non_idempotent when the sent request may not be repeated */
static hlv_uint_t
hlv_http_upstream_idempotence(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_uint_t ft_type)
{
    // Repeating a POST, LOCK or PATCH could carry it out twice. If nothing was sent the request is
    // free to move to another server.
    if (u->request_sent
        && (r->method & (HLV_HTTP_POST|HLV_HTTP_LOCK|HLV_HTTP_PATCH)))
    {
        ft_type |= HLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT;
    }

    return ft_type;
}


/* whether the policy forbids another attempt of this kind */
static hlv_uint_t
hlv_http_upstream_tries_over(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_uint_t mask)
{
    hlv_msec_t  timeout;

    timeout = u->conf->next_upstream_timeout;

    // Each bit of the mask must be allowed. With error and timeout configured, a sent POST that
    // failed has error and non_idempotent, one of which is not allowed, so it is over. A timeout
    // of 0 means no time limit.
    return (mask & u->conf->next_upstream) != mask
           || (u->request_sent && r->request_body_no_buffering)
           || (timeout && hlv_current_msec - u->peer.start_time >= timeout);
}


// Decides whether an error status from the backend leads to another server, to a stale cached
// response, or on to the client. HLV_OK means that the response has been dealt with and the caller
// must stop.
static hlv_int_t
hlv_http_upstream_test_next(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    hlv_uint_t                 mask, status;
    hlv_http_upstream_next_t  *un;

    status = u->headers_in.status_n;

    for (un = hlv_http_upstream_next_errors; un->status; un++) {

        if (status != un->status) {
            continue;
        }

        mask = hlv_http_upstream_idempotence(r, u, un->mask);

        // This attempt's peer has not been given back yet, so at least 2 tries must be left.
        // hlv_http_upstream_next() makes the same check against 0 after giving it back.
        if (u->peer.tries > 1 && !hlv_http_upstream_tries_over(r, u, mask)) {
            // Passes the plain bit, since that function adds the non-idempotent one itself and
            // needs the plain one to find the status.
            hlv_http_upstream_next(r, u, un->mask);
            return HLV_OK;
        }

        if (hlv_http_upstream_cache_stale(r, u, un->mask, false) == HLV_OK) {
            return HLV_OK;
        }

        break;
    }

    // Also reached by statuses outside the table, such as 304, which can confirm a cached
    // response.
    return hlv_http_upstream_cache_revalidate(r, u);
}


// Replaces the backend's error response with the location's own error page. HLV_OK means that the
// request was finalised, even if with 500; HLV_DECLINED lets the response through.
static hlv_int_t
hlv_http_upstream_intercept_errors(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    hlv_int_t                  status;
    hlv_uint_t                 i;
    hlv_table_elt_t           *h, *ho, **ph;
    hlv_http_err_page_t       *err_page;
    hlv_http_core_loc_conf_t  *clcf;

    status = u->headers_in.status_n;

    // Has its own switch and does not look for a matching error_page rule.
    if (status == HLV_HTTP_NOT_FOUND && u->conf->intercept_404) {
        hlv_http_upstream_finalize_request(r, u, HLV_HTTP_NOT_FOUND);
        return HLV_OK;
    }

    // A response is intercepted when there is a rule for exactly its status; otherwise the client
    // gets the backend's page.
    if (!u->conf->intercept_errors) {
        return HLV_DECLINED;
    }

    clcf = hlv_http_core_loc_conf(r);

    if (clcf->error_pages == NULL) {
        return HLV_DECLINED;
    }

    err_page = hlv_array_elts<hlv_http_err_page_t>(clcf->error_pages);

    for (i = 0; i < clcf->error_pages->nelts; i++) {

        if (err_page[i].status != status) {
            continue;
        }

        // A 401 without its challenge would be useless to the client, so those headers are copied
        // although the rest of the response is dropped.
        if (status == HLV_HTTP_UNAUTHORIZED
            && u->headers_in.www_authenticate)
        {
            h = u->headers_in.www_authenticate;
            ph = &r->headers_out.www_authenticate;

            while (h) {
                ho = hlv_list_push_type<hlv_table_elt_t>(
                         &r->headers_out.headers);

                if (ho == NULL) {
                    hlv_http_upstream_finalize_request(r, u,
                                               HLV_HTTP_INTERNAL_SERVER_ERROR);
                    return HLV_OK;
                }

                *ho = *h;
                // The copy brought along the link to the backend's next header, so it is cut and
                // the chain rebuilt from the copies through ph, in the same order.
                ho->next = NULL;

                *ph = ho;
                ph = &ho->next;

                h = h->next;
            }
        }

        // Told before finalising, which closes the cache side of the exchange.
        hlv_http_upstream_cache_intercepted(r, u, status);

        hlv_http_upstream_finalize_request(r, u, status);

        return HLV_OK;
    }

    return HLV_DECLINED;
}


// The result of a non-blocking connect() is found in the socket's pending error. Reading it clears
// it, so it is logged here at once.
hlv_int_t
hlv_http_upstream_test_connect(hlv_connection_t *c)
{
    hlv_err_t  err;

    err = hlv_http_upstream_socket_error(c);

    if (err) {
        c->log->action = (char *) "connecting to upstream";
        (void) hlv_connection_error(c, err, (char *) "connect() failed");
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Takes the place of a step that has nothing left to do, so that the common handler can call it
// without a test.
static void
hlv_http_upstream_dummy_handler(hlv_http_request_t *r, hlv_http_upstream_t *u)
{
    (void) r;
    (void) u;
}


/* the status the request ends with when no other attempt is made */
static hlv_uint_t
hlv_http_upstream_status_of(hlv_uint_t ft_type)
{
    // Expects a single bit. It must be called before the non-idempotent bit is added, or a timeout
    // would fall to the default and become 502.
    switch (ft_type) {

    case HLV_HTTP_UPSTREAM_FT_TIMEOUT:
    case HLV_HTTP_UPSTREAM_FT_HTTP_504:
        return HLV_HTTP_GATEWAY_TIME_OUT;

    case HLV_HTTP_UPSTREAM_FT_HTTP_500:
        return HLV_HTTP_INTERNAL_SERVER_ERROR;

    case HLV_HTTP_UPSTREAM_FT_HTTP_503:
        return HLV_HTTP_SERVICE_UNAVAILABLE;

    case HLV_HTTP_UPSTREAM_FT_HTTP_403:
        return HLV_HTTP_FORBIDDEN;

    case HLV_HTTP_UPSTREAM_FT_HTTP_404:
        return HLV_HTTP_NOT_FOUND;

    case HLV_HTTP_UPSTREAM_FT_HTTP_429:
        return HLV_HTTP_TOO_MANY_REQUESTS;

    default:
        /* error, invalid header, 502, no live peer */
        return HLV_HTTP_BAD_GATEWAY;
    }
}


// Ends a failed attempt: gives the peer back with a verdict, then tries another server if the
// policy allows, else serves a stale response or finalises with the matching status.
void
hlv_http_upstream_next(hlv_http_request_t *r, hlv_http_upstream_t *u,
    hlv_uint_t ft_type)
{
    hlv_uint_t  status, state;

    if (u->peer.sockaddr) {

        // Read before peer.free() runs, which may take the connection away; it is tested again
        // before closing.
        if (u->peer.connection) {
            u->state->bytes_sent = u->peer.connection->sent;
        }

        /* a kept-alive connection the backend closed while idle says
         * nothing of the server's health: no fail counted */
        if (ft_type == HLV_HTTP_UPSTREAM_FT_HTTP_403
            || ft_type == HLV_HTTP_UPSTREAM_FT_HTTP_404
            || (u->peer.cached && ft_type == HLV_HTTP_UPSTREAM_FT_ERROR))
        {
            // A 403 or 404 is a proper answer from a working server, so it does not count against
            // it.
            state = HLV_PEER_NEXT;

        } else {
            state = HLV_PEER_FAILED;
        }

        u->peer.free(&u->peer, u->peer.data, state);
        // A null address marks the peer as given back, so finalising does not release it twice.
        u->peer.sockaddr = NULL;
    }

    if (ft_type == HLV_HTTP_UPSTREAM_FT_TIMEOUT) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, HLV_ETIMEDOUT,
                      "upstream timed out");
    }

    if (u->peer.cached && ft_type == HLV_HTTP_UPSTREAM_FT_ERROR) {
        /* a cached connection that failed does not use up a try */
        u->peer.tries++;
    }

    status = hlv_http_upstream_status_of(ft_type);

    // Nobody is left to answer, so no other server is bothered.
    if (r->connection->error) {
        hlv_http_upstream_finalize_request(r, u,
                                           HLV_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    u->state->status = status;

    // Added after the status was worked out, because it is just for the policy test.
    ft_type = hlv_http_upstream_idempotence(r, u, ft_type);

    // tries was lowered by giving the peer back. When no attempt is left, a stale cached response
    // is preferred to an error.
    if (u->peer.tries == 0 || hlv_http_upstream_tries_over(r, u, ft_type)) {

        if (hlv_http_upstream_cache_stale(r, u, ft_type, true) == HLV_OK) {
            return;
        }

        hlv_http_upstream_finalize_request(r, u, status);
        return;
    }

    // The old connection may hold half a request or half a response. It is closed before
    // connecting, as u->peer.connection has room for one.
    if (u->peer.connection) {
        hlv_http_upstream_close_peer_connection(r, u, 1);
    }

    hlv_http_upstream_connect(r, u);
}


// Runs when the request is destroyed or gets a new exchange while this one is open. HLV_DONE says
// that there is no answer to send.
static void
hlv_http_upstream_cleanup(void *data)
{
    hlv_http_request_t  *r = static_cast<hlv_http_request_t *>(data);

    hlv_http_upstream_finalize_request(r, r->upstream, HLV_DONE);
}


// Needs an open connection in u->peer. Callers pass 1 after a failed attempt, to leave out the TLS
// closing alert, and 0 at the normal end.
static void
hlv_http_upstream_close_peer_connection(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_uint_t no_send_shutdown)
{
    hlv_pool_t        *pool;
    hlv_connection_t  *c;

    (void) r;

    c = u->peer.connection;

    if (c->ssl) {
        // Does not wait for the backend's own closing alert, since the connection is not used
        // again.
        c->ssl->no_wait_shutdown = 1;
        c->ssl->no_send_shutdown = no_send_shutdown;

        (void) hlv_ssl_shutdown(c);
    }

    // Saved first, because the connection record must not be read once it is closed. The pool
    // holds the TLS state, so it is destroyed last.
    pool = c->pool;

    hlv_close_connection(c);

    if (pool) {
        hlv_destroy_pool(pool);
    }

    u->peer.connection = NULL;
}


/* the backend's trailers the client may see, into the response's */
static hlv_int_t
hlv_http_upstream_process_trailers(hlv_http_request_t *r,
    hlv_http_upstream_t *u)
{
    hlv_table_elt_t  *ho;

    if (!u->conf->pass_trailers) {
        return HLV_OK;
    }

    // Trailers obey the same hide list as headers. The lines are copied but their text is shared,
    // which is fine as both belong to this request.
    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(
                                  &u->headers_in.trailers))
    {
        if (u->conf->hide_headers_hash.buckets
            && hlv_hash_find(&u->conf->hide_headers_hash, h.hash,
                          h.lowcase_key, h.key.len))
        {
            continue;
        }

        ho = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.trailers);
        if (ho == NULL) {
            return HLV_ERROR;
        }

        *ho = h;
    }

    return HLV_OK;
}


// The single end of an exchange. It releases the lookup, the peer, the connection and the
// temporary file, and then answers according to how far the response had got: with a status if no
// header was sent, else by ending or breaking off the body.
void
hlv_http_upstream_finalize_request(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_int_t rc)
{
    if (u->cleanup == NULL) {
        /* the exchange was already finalised */
        hlv_http_finalize_request(r, HLV_DONE);
        return;
    }

    *u->cleanup = NULL;
    // The null pointer is the mark of a finished exchange. It is set first, so a second call on
    // this path goes to the branch above and releases nothing twice.
    u->cleanup = NULL;

    // The client may leave while the name is still being looked up; the resolver must not call
    // back after this.
    if (u->resolved && u->resolved->ctx) {
        hlv_resolve_name_done(u->resolved->ctx);
        u->resolved->ctx = NULL;
    }

    if (u->state && u->state->response_time == (hlv_msec_t) -1) {
        u->state->response_time = hlv_current_msec - u->start_time;

        // Bytes read together with the header were already counted then. If 1000 bytes came first,
        // 300 of them body, and the body is 5000, the total is 1000 + 5000 - 300 = 5700.
        if (u->pipe && u->pipe->read_length) {
            u->state->bytes_received += u->pipe->read_length
                                        - u->pipe->preread_size;
            u->state->response_length = u->pipe->read_length;
        }

        if (u->peer.connection) {
            u->state->bytes_sent = u->peer.connection->sent;
        }
    }

    // The protocol module is told before the peer and the connection are released, so it can still
    // look at them.
    u->finalize_request(r, rc);

    if (u->peer.free && u->peer.sockaddr) {
        // State 0 carries no failure mark: the attempt ended here without a verdict against the
        // server.
        u->peer.free(&u->peer, u->peer.data, 0);
        u->peer.sockaddr = NULL;
    }

    if (u->peer.connection) {
        // A connection that was taken over for keepalive when the peer was freed is no longer set,
        // so what remains is closed.
        hlv_http_upstream_close_peer_connection(r, u, 0);
    }

    // The file was meant to be stored; if it is still here with storing on, it is an incomplete
    // leftover and is removed.
    if (u->store && u->pipe && u->pipe->temp_file
        && u->pipe->temp_file->file.fd != HLV_INVALID_FILE)
    {
        if (hlv_delete_file(u->pipe->temp_file->file.name.data)
            == HLV_FILE_ERROR)
        {
            hlv_log_error(HLV_LOG_CRIT, r->connection->log, hlv_errno,
                          hlv_delete_file_n " \"%s\" failed",
                          u->pipe->temp_file->file.name.data);
        }
    }

    hlv_http_upstream_cache_finalize(r, u, rc);

    r->read_event_handler = hlv_http_block_reading;

    // The caller goes on with the request by itself, so only the exchange is ended.
    if (rc == HLV_DECLINED) {
        return;
    }

    r->connection->log->action = (char *) "sending to client";

    // No header was sent, so a status can still become an ordinary error response. A timed-out or
    // departed client is handled by the same call, as there is no use in finishing its body.
    if (!u->header_sent
        || rc == HLV_HTTP_REQUEST_TIME_OUT
        || rc == HLV_HTTP_CLIENT_CLOSED_REQUEST)
    {
        hlv_http_finalize_request(r, rc);
        return;
    }

    hlv_uint_t  flush = 0;

    // The status line is already with the client and can't be changed, so the error can just be
    // shown by breaking off the response.
    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        rc = HLV_ERROR;
        flush = 1;
    }

    // There is no body to finish, or the client can't receive it.
    if (r->header_only
        || (u->pipe && u->pipe->downstream_error))
    {
        hlv_http_finalize_request(r, rc);
        return;
    }

    // Trailers must be in place before the last buffer goes out, as they are sent with the end of
    // the body.
    if (rc == 0) {
        if (hlv_http_upstream_process_trailers(r, u) != HLV_OK) {
            hlv_http_finalize_request(r, HLV_ERROR);
            return;
        }

        rc = hlv_http_send_special(r, HLV_HTTP_LAST);

    } else if (flush) {
        // What was received is flushed and the connection is not kept, so that the client can tell
        // the cut response from a complete one.
        r->keepalive = 0;
        rc = hlv_http_send_special(r, HLV_HTTP_FLUSH);
    }

    hlv_http_finalize_request(r, rc);
}
