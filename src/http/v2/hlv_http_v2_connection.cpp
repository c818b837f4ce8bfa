/*
 * Runs an HTTP/2 connection from its set-up to its close and sends its frames. Reads go into a
 * buffer shared by the worker's connections and through a chain of state handlers; the frames they
 * cause are queued and sent together once the read is done. With no streams and nothing to send,
 * the connection drops its working pool and waits in the idle handler, which rebuilds the pool
 * before reading resumes. An ending connection sends GOAWAY, lets or makes its streams finish,
 * then lingers. The blocked flag marks code that will send the queue, or handle its failure,
 * itself.
 */
#include <hlv_http_v2.h>
#include <hlv_http_v2_server.h>

/*
 * A connection's set-up, its read and write handlers, idle and
 * lingering close, finalisation, and the queue of frames it sends.
 */


#define HLV_HTTP_V2_FLOOD_ALLOWANCE     1048576
#define HLV_HTTP_V2_LINGERING_BUFFER    4096

/* the worker's graceful shutdown reaches a connection not yet going away */
static inline bool
hlv_http_v2_may_drain(hlv_http_v2_connection_t *h2c)
{
    hlv_connection_t  *c;

    c = h2c->connection;

    // A close request counts as a graceful shutdown only while the worker is exiting; otherwise
    // the caller treats it as a plain request to go away.
    return c->close && hlv_exiting && !c->error && !h2c->goaway
           && !h2c->draining;
}


static void hlv_http_v2_read_handler(hlv_event_t *rev);
static void hlv_http_v2_write_handler(hlv_event_t *wev);
static void hlv_http_v2_handle_connection(hlv_http_v2_connection_t *h2c);
static void hlv_http_v2_idle_handler(hlv_event_t *rev);
static void hlv_http_v2_lingering_close(hlv_connection_t *c);
static void hlv_http_v2_lingering_close_handler(hlv_event_t *rev);
static void hlv_http_v2_pool_cleanup(void *data);
static hlv_int_t hlv_http_v2_drain(hlv_http_v2_connection_t *h2c);
static void hlv_http_v2_drain_handler(hlv_event_t *ev);
static void hlv_http_v2_go_away(hlv_http_v2_connection_t *h2c);


/* connection set-up and life cycle */

void
hlv_http_v2_init(hlv_event_t *rev)
{
    hlv_connection_t          *c;
    hlv_pool_cleanup_t        *cln;
    hlv_http_connection_t     *hc;
    hlv_http_v2_srv_conf_t    *h2scf;
    hlv_http_v2_main_conf_t   *h2mcf;
    hlv_http_v2_connection_t  *h2c;
    hlv_http_core_srv_conf_t  *cscf;

    c = static_cast<hlv_connection_t *>(rev->data);
    hc = static_cast<hlv_http_connection_t *>(c->data);

    c->log->action = (char *) "processing HTTP/2 connection";

    h2mcf = hlv_http_conf_ctx_main_conf<hlv_http_v2_main_conf_t>(
                hc->conf_ctx, hlv_http_v2_module);

    // Allocated by the first HTTP/2 connection and then shared, so it lives in the cycle's pool,
    // not the connection's.
    if (h2mcf->recv_buffer == NULL) {
        h2mcf->recv_buffer = static_cast<u_char *>(
            hlv_palloc(hlv_cycle->pool, h2mcf->recv_buffer_size));
        if (h2mcf->recv_buffer == NULL) {
            hlv_http_close_connection(c);
            return;
        }
    }

    h2c = hlv_pcalloc_type<hlv_http_v2_connection_t>(c->pool);
    if (h2c == NULL) {
        hlv_http_close_connection(c);
        return;
    }

    h2c->connection = c;
    h2c->http_connection = hc;

    h2c->send_window = HLV_HTTP_V2_DEFAULT_WINDOW;
    h2c->recv_window = HLV_HTTP_V2_MAX_WINDOW;
    h2c->init_window = HLV_HTTP_V2_DEFAULT_WINDOW;
    h2c->frame_size = HLV_HTTP_V2_DEFAULT_FRAME_SIZE;

    h2scf = hlv_http_v2_h2scf(h2c);

    h2c->concurrent_pushes = h2scf->concurrent_pushes;
    // At least 100 even with few streams allowed: concurrent_streams of 32 gives 100, 128 stays
    // 128.
    h2c->priority_limit = hlv_max(h2scf->concurrent_streams, (hlv_uint_t) 100);

    h2c->hpack.size = HLV_HTTP_V2_TABLE_SIZE;
    h2c->hpack.free = HLV_HTTP_V2_TABLE_SIZE;

    // Holds the working data that is released when the connection goes idle; h2c itself is in
    // c->pool and outlives it.
    h2c->pool = hlv_create_pool(h2scf->pool_size, h2c->connection->log);
    if (h2c->pool == NULL) {
        hlv_http_close_connection(c);
        return;
    }

    cln = hlv_pool_cleanup_add(c->pool, 0);
    if (cln == NULL) {
        /* the pool is not the client connection's: nothing destroys it */
        hlv_destroy_pool(h2c->pool);
        hlv_http_close_connection(c);
        return;
    }

    // From here on, closing the connection also frees h2c->pool, so the failures below need no
    // clean-up of their own.
    cln->handler = hlv_http_v2_pool_cleanup;
    cln->data = h2c;

    // One slot per hash value, 0 to the mask; zeroed, as an empty slot must read as NULL.
    h2c->streams_index = hlv_pcalloc_type<hlv_http_v2_node_t *>(
                             c->pool, h2scf->streams_index_mask + 1);
    if (h2c->streams_index == NULL) {
        hlv_http_close_connection(c);
        return;
    }

    if (hlv_http_v2_send_settings(h2c) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }

    // Stream 0 is the connection itself: the update raises the protocol's default window to the
    // recv_window recorded above.
    if (hlv_http_v2_send_window_update(h2c, 0, HLV_HTTP_V2_MAX_WINDOW
                                       - HLV_HTTP_V2_DEFAULT_WINDOW)
        != HLV_OK)
    {
        hlv_http_close_connection(c);
        return;
    }

    /* a TLS connection read its PROXY header before the handshake, so the
     * connection's own mark decides, not the address's */

    if (hc->proxy_protocol) {
        c->log->action = (char *) "reading PROXY protocol";
        h2c->state.handler = hlv_http_v2_state_proxy_protocol;

    } else {
        h2c->state.handler = hlv_http_v2_state_preface;
    }

    hlv_queue_init(&h2c->waiting);
    hlv_queue_init(&h2c->dependencies);
    hlv_queue_init(&h2c->closed);

    /* the streams' tcp_nopush off reaches only their fake connections:
     * without this every DATA frame of a file would cork the client's */

    if (!hlv_http_v2_clcf(h2c)->tcp_nopush
        && c->tcp_nopush == HLV_TCP_NOPUSH_UNSET)
    {
        c->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;
    }

    // The event handlers find h2c through c->data; the HTTP connection stays reachable as
    // h2c->http_connection.
    c->data = h2c;

    rev->handler = hlv_http_v2_read_handler;
    c->write->handler = hlv_http_v2_write_handler;

    // A timer already running is kept, so time spent before this point still counts.
    if (!rev->timer_set) {
        cscf = hlv_http_v2_cscf(h2c);
        hlv_add_timer(rev, cscf->client_header_timeout);
    }

    c->idle = 1;

    /* until its first stream, as a request header on HTTP/1.x; after a
     * TLS handshake it keeps the place it took for that */
    hlv_unfinished_connection(c, 1);

    // Called directly, as data may already be waiting; it also sends the SETTINGS and window
    // update if they are still queued.
    hlv_http_v2_read_handler(rev);
}


// Handles timeouts and close requests first, then reads and parses until the socket is empty,
// sends what the parsing queued, and decides whether the connection goes idle.
static void
hlv_http_v2_read_handler(hlv_event_t *rev)
{
    u_char                    *p, *end;
    size_t                     available;
    ssize_t                    n;
    hlv_connection_t          *c;
    hlv_http_v2_main_conf_t   *h2mcf;
    hlv_http_v2_connection_t  *h2c;

    c = static_cast<hlv_connection_t *>(rev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    if (rev->timedout) {
        hlv_log_error(HLV_LOG_INFO, c->log, HLV_ETIMEDOUT, "client timed out");
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_PROTOCOL_ERROR);
        return;
    }

    // The close mark is consumed here, so that the check below doesn't end the connection and the
    // first drain step can do its work.
    if (hlv_http_v2_may_drain(h2c)) {
        c->close = 0;

        if (hlv_http_v2_drain(h2c) != HLV_OK) {
            hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
            return;
        }
    }

    if (c->close) {
        c->close = 0;
        hlv_http_v2_go_away(h2c);
        return;
    }

    // Keeps the streams from sending on their own for each frame parsed; the queue goes out in one
    // piece after the loop.
    h2c->blocked = 1;

    h2mcf = hlv_http_conf_ctx_main_conf<hlv_http_v2_main_conf_t>(
                h2c->http_connection->conf_ctx, hlv_http_v2_module);

    // Leaves space at the front for the bytes kept from the previous read, which are copied in
    // before the new ones.
    available = h2mcf->recv_buffer_size - 2 * HLV_HTTP_V2_STATE_BUFFER_SIZE;

    do {
        p = h2mcf->recv_buffer;

        // The shared buffer may have served another connection since, so only state.buffer carries
        // an unfinished piece over to this read.
        hlv_memcpy(p, h2c->state.buffer, h2c->state.buffer_used);
        end = p + h2c->state.buffer_used;

        n = c->recv(c, end, available);

        if (n == HLV_AGAIN) {
            break;
        }

        if (n == 0 || n == HLV_ERROR) {
            // A client that closes between frames with no streams open has ended normally and
            // isn't logged.
            if (n == 0
                && (h2c->state.incomplete || h2c->processing
                    || h2c->pushing))
            {
                hlv_log_error(HLV_LOG_INFO, c->log, 0,
                              "client prematurely closed connection");
            }

            // Set before finalising, so no GOAWAY is tried on a dead connection.
            c->error = 1;
            hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
            return;
        }

        end += n;

        // Cleared only once data has arrived: on HLV_AGAIN the saved bytes must stay for the next
        // read.
        h2c->state.buffer_used = 0;
        h2c->state.incomplete = 0;

        do {
            p = h2c->state.handler(h2c, p, end);

            // NULL means the state handler has ended the processing; h2c isn't touched after it.
            if (p == NULL) {
                return;
            }

        } while (p != end);

        h2c->total_bytes += n;

        // Compares all bytes read with the useful ones: with no payload at all, the limit is
        // passed at 8388616 bytes, since that divided by 8 is 1048577. Each payload byte allows
        // eight more in total.
        if (h2c->total_bytes / 8 > h2c->payload_bytes
                                   + HLV_HTTP_V2_FLOOD_ALLOWANCE)
        {
            hlv_log_error(HLV_LOG_INFO, c->log, 0, "http2 flood detected");
            hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
            return;
        }

    } while (rev->ready);

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
        return;
    }

    if (h2c->last_out && hlv_http_v2_send_output_queue(h2c) == HLV_ERROR) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    // Cleared before the next call, which may send and set the flag again for itself.
    h2c->blocked = 0;

    hlv_http_v2_handle_connection(h2c);
}


// Sends the queue when the socket becomes writable. With nothing queued or buffered it stops the
// send timer and checks whether the connection can go idle.
static void
hlv_http_v2_write_handler(hlv_event_t *wev)
{
    hlv_int_t                  rc;
    hlv_connection_t          *c;
    hlv_http_v2_connection_t  *h2c;

    c = static_cast<hlv_connection_t *>(wev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    if (wev->timedout) {
        c->timedout = 1;
        c->error = 1;
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    if (h2c->last_out == NULL && !c->buffered) {
        if (wev->timer_set) {
            hlv_del_timer(wev);
        }

        hlv_http_v2_handle_connection(h2c);
        return;
    }

    h2c->blocked = 1;

    rc = hlv_http_v2_send_output_queue(h2c);

    if (rc == HLV_ERROR) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    h2c->blocked = 0;

    if (rc == HLV_AGAIN) {
        return;
    }

    hlv_http_v2_handle_connection(h2c);
}


// Called after reads and writes to decide the connection's next phase: it does nothing while
// frames or streams remain, and otherwise closes, lingers or goes idle.
static void
hlv_http_v2_handle_connection(hlv_http_v2_connection_t *h2c)
{
    hlv_int_t                  rc;
    hlv_connection_t          *c;
    hlv_http_core_loc_conf_t  *clcf;

    if (h2c->last_out || h2c->processing || h2c->pushing) {
        return;
    }

    c = h2c->connection;

    if (c->error) {
        hlv_http_close_connection(c);
        return;
    }

    // No frame is left, but the lower layer still holds bytes, so sending an empty queue flushes
    // them.
    if (c->buffered) {
        h2c->blocked = 1;

        rc = hlv_http_v2_send_output_queue(h2c);

        h2c->blocked = 0;

        if (rc == HLV_ERROR) {
            hlv_http_close_connection(c);
            return;
        }

        if (rc == HLV_AGAIN) {
            return;
        }
    }

    // GOAWAY has been sent and the last stream is done, so this is where the announced close
    // happens.
    if (h2c->goaway) {
        hlv_http_v2_lingering_close(c);
        return;
    }

    clcf = hlv_http_v2_clcf(h2c);

    if (!c->read->timer_set) {
        hlv_add_timer(c->read, clcf->keepalive_timeout);
    }

    hlv_reusable_connection(c, 1);

    // An unfinished frame still needs its parsing state, so the pool and the read handler stay.
    if (h2c->state.incomplete) {
        return;
    }

    hlv_destroy_pool(h2c->pool);

    // These pointed into the destroyed pool; left in place they would be used again after the
    // connection wakes.
    h2c->pool = NULL;
    h2c->free_frames = NULL;
    h2c->frames = 0;
    h2c->free_fake_connections = NULL;
    h2c->out_buf = NULL;

    /* the client keeps its table: the next entries are numbered on, and
     * the client evicts the forgotten ones first */
    h2c->enc.entries = NULL;
    h2c->enc.hints = NULL;
    // Numbers continue instead of restarting: with 40 entries added and 25 deleted, deleted
    // becomes 40, so no old entry is referred to and added stays 40.
    h2c->enc.deleted = h2c->enc.added;
    h2c->enc.size = 0;

    c->destroyed = 1;

    c->write->handler = hlv_http_empty_handler;
    // The ordinary read handler must not run without the pool; the idle handler creates a new one
    // first.
    c->read->handler = hlv_http_v2_idle_handler;

    if (c->write->timer_set) {
        hlv_del_timer(c->write);
    }
}


// Wakes an idle connection. A timeout or a plain close request ends it, anything else restores the
// pool and the handlers and goes on as a normal read.
static void
hlv_http_v2_idle_handler(hlv_event_t *rev)
{
    hlv_connection_t          *c;
    hlv_http_v2_srv_conf_t    *h2scf;
    hlv_http_v2_connection_t  *h2c;
    hlv_http_core_loc_conf_t  *clcf;

    c = static_cast<hlv_connection_t *>(rev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    /* a graceful shutdown wakes the connection: the read handler drains */

    if (rev->timedout || (c->close && !hlv_http_v2_may_drain(h2c))) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    clcf = hlv_http_v2_clcf(h2c);

    // Limits wake-ups that may carry no request. With keepalive_requests at 100, a wake-up passes
    // while the counter is 0 to 1000 and ends the connection when it is 1001.
    if (h2c->idle++ > 10 * clcf->keepalive_requests) {
        hlv_log_error(HLV_LOG_INFO, c->log, 0, "http2 flood detected");
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    c->destroyed = 0;
    hlv_reusable_connection(c, 0);

    h2scf = hlv_http_v2_h2scf(h2c);

    // Needed before any frame is built: hlv_http_v2_out_reserve gives no space without a pool.
    h2c->pool = hlv_create_pool(h2scf->pool_size, h2c->connection->log);
    if (h2c->pool == NULL) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_INTERNAL_ERROR);
        return;
    }

    c->write->handler = hlv_http_v2_write_handler;

    rev->handler = hlv_http_v2_read_handler;
    hlv_http_v2_read_handler(rev);
}


// Brings the connection back to its normal read handler: pending input is read at once, otherwise
// queued frames are sent and the idle check runs.
void
hlv_http_v2_handle_connection_handler(hlv_event_t *rev)
{
    hlv_connection_t          *c;
    hlv_http_v2_connection_t  *h2c;

    c = static_cast<hlv_connection_t *>(rev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    if (c->error) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    rev->handler = hlv_http_v2_read_handler;

    // The read handler sends the queue and makes the idle check itself, so nothing more is done
    // here.
    if (rev->ready) {
        hlv_http_v2_read_handler(rev);
        return;
    }

    if (h2c->last_out && hlv_http_v2_send_output_queue(h2c) == HLV_ERROR) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    hlv_http_v2_handle_connection(h2c);
}


// Closes only the sending side and discards what the client still sends. Closing the socket with
// unread input could reset it and lose the last frames, GOAWAY among them, before the client reads
// them.
static void
hlv_http_v2_lingering_close(hlv_connection_t *c)
{
    hlv_event_t               *rev, *wev;
    hlv_http_v2_connection_t  *h2c;
    hlv_http_core_loc_conf_t  *clcf;

    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);
    clcf = hlv_http_v2_clcf(h2c);

    if (clcf->lingering_close == HLV_HTTP_LINGERING_OFF) {
        hlv_http_close_connection(c);
        return;
    }

    // The deadline is set once, so another call doesn't extend it; it is in seconds, the setting
    // in milliseconds: 30000 gives 30 seconds from now.
    if (h2c->lingering_time == 0) {
        h2c->lingering_time = hlv_time()
                              + (time_t) (clcf->lingering_time / 1000);
    }

    rev = c->read;
    rev->handler = hlv_http_v2_lingering_close_handler;

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }

    wev = c->write;
    wev->handler = hlv_http_empty_handler;

    // A level-triggered event method would keep reporting the socket writable to a handler that
    // does nothing.
    if (wev->active && (hlv_event_flags & HLV_USE_LEVEL_EVENT)) {
        if (hlv_del_event(wev, HLV_WRITE_EVENT, 0) != HLV_OK) {
            hlv_http_close_connection(c);
            return;
        }
    }

    if (hlv_shutdown_socket(c->fd, HLV_WRITE_SHUTDOWN) == -1) {
        hlv_connection_error(c, hlv_socket_errno,
                             hlv_shutdown_socket_n " failed");
        hlv_http_close_connection(c);
        return;
    }

    // An earlier close request is dropped; from here on c->close tells the lingering handler to
    // give up the connection.
    c->close = 0;
    hlv_reusable_connection(c, 1);

    hlv_add_timer(rev, clcf->lingering_timeout);

    // An edge-triggered method won't announce this data again, so it is read now.
    if (rev->ready) {
        hlv_http_v2_lingering_close_handler(rev);
    }
}


// Reads and throws away input until the client closes, an error occurs, a wait times out or the
// overall deadline passes.
static void
hlv_http_v2_lingering_close_handler(hlv_event_t *rev)
{
    ssize_t                    n;
    hlv_msec_t                 timer;
    hlv_connection_t          *c;
    hlv_http_v2_connection_t  *h2c;
    hlv_http_core_loc_conf_t  *clcf;
    u_char                     buffer[HLV_HTTP_V2_LINGERING_BUFFER];

    c = static_cast<hlv_connection_t *>(rev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    if (rev->timedout || c->close) {
        hlv_http_close_connection(c);
        return;
    }

    // The difference is unsigned, so the sign test needs the cast: three seconds past the deadline
    // reads as -3 and closes.
    timer = (hlv_msec_t) (h2c->lingering_time - hlv_time());
    if ((hlv_msec_int_t) timer <= 0) {
        hlv_http_close_connection(c);
        return;
    }

    do {
        n = c->recv(c, buffer, HLV_HTTP_V2_LINGERING_BUFFER);

        if (n == HLV_AGAIN) {
            break;
        }

        if (n == HLV_ERROR || n == 0) {
            hlv_http_close_connection(c);
            return;
        }

    } while (rev->ready);

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        hlv_http_close_connection(c);
        return;
    }

    clcf = hlv_http_v2_clcf(h2c);

    timer *= 1000;

    // The wait ends at whichever comes first: with 12 seconds left and a lingering_timeout of 5000
    // the timer is 5000, with 3 seconds left it is 3000.
    if (timer > clcf->lingering_timeout) {
        timer = clcf->lingering_timeout;
    }

    hlv_add_timer(rev, timer);
}


/*
 * A graceful shutdown in two steps, so that a stream the client sends
 * meanwhile is not lost: a GOAWAY with the largest stream id tells the
 * client to start no more streams, and the PING sent after it comes back
 * once the client has seen it.  Every stream the client started before
 * then has arrived, and the second GOAWAY, with the last id, is sent
 * when the PING's acknowledgement is read (or lingering_timeout passed
 * without it): those streams are all answered.
 */

static hlv_int_t
hlv_http_v2_drain(hlv_http_v2_connection_t *h2c)
{
    u_char             wire[HLV_HTTP_V2_FRAME_HEADER_SIZE
                            + HLV_HTTP_V2_PING_SIZE], *end;
    hlv_connection_t  *c;

    c = h2c->connection;

    // Set first, so hlv_http_v2_may_drain is false from now on and the drain starts only once.
    h2c->draining = 1;

    h2c->drain.handler = hlv_http_v2_drain_handler;
    // The handler gets the connection and finds h2c through c->data, as the other handlers here
    // do.
    h2c->drain.data = c;
    h2c->drain.log = c->log;

    hlv_add_timer(&h2c->drain, hlv_http_v2_clcf(h2c)->lingering_timeout);

    // HTTP/2 limits windows and stream ids to the same 31 bits, so the window constant serves as
    // the largest id.
    if (hlv_http_v2_send_goaway_upto(h2c, HLV_HTTP_V2_MAX_WINDOW,
                                     HLV_HTTP_V2_NO_ERROR)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    end = hlv_http_v2_write_ping(wire, HLV_HTTP_V2_NO_FLAG,
                                 (u_char *) HLV_HTTP_V2_DRAIN_PING);

    // The order of the two frames matters: the acknowledgement proves the client has seen the
    // GOAWAY only because the PING follows it.
    return hlv_http_v2_send_control(h2c, wire, end);
}


// The wait for the PING's acknowledgement is over, so the second GOAWAY is sent without it, unless
// one has gone out or the connection has failed.
static void
hlv_http_v2_drain_handler(hlv_event_t *ev)
{
    hlv_connection_t          *c;
    hlv_http_v2_connection_t  *h2c;

    c = static_cast<hlv_connection_t *>(ev->data);
    h2c = static_cast<hlv_http_v2_connection_t *>(c->data);

    if (!c->error && !h2c->goaway) {
        hlv_http_v2_go_away(h2c);
    }
}


/* GOAWAY with the last stream id: the streams up to it finish, no other
 * starts, and the connection closes after the last of them */

static void
hlv_http_v2_go_away(hlv_http_v2_connection_t *h2c)
{
    hlv_connection_t  *c;

    c = h2c->connection;

    // With no streams to wait for, finalising sends the GOAWAY itself and closes.
    if (c->error || (h2c->processing == 0 && h2c->pushing == 0)) {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    if (h2c->goaway) {
        return;
    }

    // The final GOAWAY is being sent, which is all the drain timer was waiting to do.
    if (h2c->drain.timer_set) {
        hlv_del_timer(&h2c->drain);
    }

    // A send failure is handled right below, so the queue must not post a write event for it as
    // well.
    h2c->blocked = 1;
    h2c->goaway = 1;

    if (hlv_http_v2_send_goaway(h2c, HLV_HTTP_V2_NO_ERROR) != HLV_OK
        || hlv_http_v2_send_output_queue(h2c) == HLV_ERROR)
    {
        hlv_http_v2_finalize_connection(h2c, HLV_HTTP_V2_NO_ERROR);
        return;
    }

    h2c->blocked = 0;
}


// Ends the connection now: sends GOAWAY with the status if that is still possible, breaks off the
// streams, then closes or lingers. If streams remain afterwards, the close is left until they are
// gone.
void
hlv_http_v2_finalize_connection(hlv_http_v2_connection_t *h2c,
    hlv_uint_t status)
{
    hlv_uint_t             i, size;
    hlv_event_t           *ev;
    hlv_connection_t      *c, *fc;
    hlv_http_v2_node_t    *node;
    hlv_http_v2_stream_t  *stream;

    c = h2c->connection;

    h2c->blocked = 1;

    if (h2c->drain.timer_set) {
        hlv_del_timer(&h2c->drain);
    }

    if (!c->error && !h2c->goaway) {
        h2c->goaway = 1;

        /* what the streams of this read left for its write goes before
         * GOAWAY, as it would have gone at once */

        if (h2c->last_out) {
            (void) hlv_http_v2_send_output_queue(h2c);
        }

        if (hlv_http_v2_send_goaway(h2c, status) != HLV_ERROR) {
            (void) hlv_http_v2_send_output_queue(h2c);
        }
    }

    // Streams are still alive, so the connection's own events are silenced while the streams are
    // told of the end.
    if (h2c->processing || h2c->pushing) {
        c->read->handler = hlv_http_empty_handler;
        c->write->handler = hlv_http_empty_handler;

        // The frames belong to streams being broken off and will not be sent, so the queue and its
        // bookkeeping are emptied together.
        h2c->last_out = NULL;
        h2c->last_data = NULL;
        h2c->out_queued = 0;
        h2c->queued_blocks = 0;

        size = hlv_http_v2_h2scf(h2c)->streams_index_mask + 1;

        for (i = 0; i < size; i++) {

            for (node = h2c->streams_index[i]; node; node = node->index) {
                stream = node->stream;

                if (stream == NULL) {
                    continue;
                }

                stream->waiting = 0;

                fc = stream->request->connection;
                fc->error = 1;

                // This stream was waiting for its frames to be sent, and those were just dropped;
                // its write event is made ready so that it notices the error there.
                if (stream->queued) {
                    stream->queued = 0;
                    ev = fc->write;
                    ev->active = 0;
                    ev->ready = 1;

                } else {
                    ev = fc->read;
                }

                // The stream's own handler does the ending: a body read, for example, finds
                // fc->error set and finalises the request.
                ev->eof = 1;
                ev->handler(ev);
            }
        }
    }

    h2c->blocked = 0;

    // The counts are checked again because the handlers just called may have closed streams. With
    // c->error set, hlv_http_v2_handle_connection closes the connection once none is left.
    if (h2c->processing || h2c->pushing) {
        c->error = 1;
        return;
    }

    if (c->error) {
        hlv_http_close_connection(c);
        return;
    }

    hlv_http_v2_lingering_close(c);
}


// Runs when c->pool is destroyed. The drain event is part of h2c in that pool, so its timer must
// go first, or it would fire on freed memory.
static void
hlv_http_v2_pool_cleanup(void *data)
{
    auto  *h2c = static_cast<hlv_http_v2_connection_t *>(data);

    if (h2c->drain.timer_set) {
        hlv_del_timer(&h2c->drain);
    }

    if (h2c->state.pool) {
        hlv_http_v2_free_stream_pool(h2c->state.pool);
    }

    // NULL while the connection is idle, as the pool has been destroyed by then.
    if (h2c->pool) {
        hlv_destroy_pool(h2c->pool);
    }
}


/* the output queue */

hlv_int_t
hlv_http_v2_send_output_queue(hlv_http_v2_connection_t *h2c)
{
    hlv_chain_t               *cl;
    hlv_event_t               *wev;
    hlv_connection_t          *c;
    hlv_http_v2_out_frame_t   *out, *frame, *fn;
    hlv_http_core_loc_conf_t  *clcf;

    c = h2c->connection;
    wev = c->write;

    if (c->error) {
        goto error;
    }

    // The queue stays as it is; the write event will send it when the socket is writable again.
    if (!wev->ready) {
        return HLV_AGAIN;
    }

    cl = NULL;
    out = NULL;

    /* newest first becomes oldest first, the chains linked behind */
    for (frame = h2c->last_out; frame; frame = fn) {
        // With last_out at C, then B, then A, where A was queued first, this builds a single chain
        // A, B, C and turns the frame list round to match.
        frame->last->next = cl;
        cl = frame->first;

        fn = frame->next;
        frame->next = out;
        out = frame;
    }

    // An empty chain is passed on too: that is how hlv_http_v2_handle_connection flushes bytes
    // still buffered below.
    cl = c->send_chain(c, cl, 0);

    if (cl == HLV_CHAIN_ERROR) {
        goto error;
    }

    clcf = hlv_http_v2_clcf(h2c);

    if (hlv_handle_write_event(wev, clcf->send_lowat) != HLV_OK) {
        goto error;
    }

    if (c->tcp_nopush == HLV_TCP_NOPUSH_SET) {
        if (hlv_tcp_push(c->fd) == -1) {
            hlv_connection_error(c, hlv_socket_errno,
                                 hlv_tcp_push_n " failed");
            goto error;
        }

        c->tcp_nopush = HLV_TCP_NOPUSH_UNSET;
    }

    /* even just uncorked: other streams' segments are in flight, and under
     * Nagle the pushed rest would wait for the client's delayed ACK */

    if (clcf->tcp_nodelay && hlv_tcp_nodelay(c) != HLV_OK) {
        goto error;
    }

    // Frames report completion in sending order, and the first one not fully sent stops the loop,
    // as those behind it can't be done either.
    for ( ; out; out = fn) {
        fn = out->next;

        if (out->handler(h2c, out) != HLV_OK) {
            // Part of it may be on the wire already, so no other frame may be put before it.
            out->blocked = 1;
            break;
        }
    }

    frame = NULL;

    /* what is left goes back newest first */
    for ( ; out; out = fn) {
        fn = out->next;
        out->next = frame;
        frame = out;
    }

    h2c->last_out = frame;

    hlv_http_v2_find_last_data(h2c);

    // The socket is full, whether or not frames are left; send_timeout limits how long the client
    // may take to make room.
    if (!wev->ready) {
        hlv_add_timer(wev, clcf->send_timeout);
        return HLV_AGAIN;
    }

    if (wev->timer_set) {
        hlv_del_timer(wev);
    }

    return HLV_OK;

error:

    c->error = 1;

    // Outside a blocked section nobody may be left to act on the failure, so the write event is
    // posted and its handler closes or finalises the connection.
    if (!h2c->blocked && !wev->posted) {
        hlv_post_event(wev, &hlv_posted_events);
    }

    return HLV_ERROR;
}


/* the output buffer's frame is out when all its bytes are */
static hlv_int_t
hlv_http_v2_out_frame_handler(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    hlv_buf_t  *b;

    (void) frame;

    b = h2c->out_buf;

    // Partly sent: the frame stays queued and later commits may still add bytes to it. Only a
    // fully sent buffer is rewound.
    if (b->pos != b->last) {
        return HLV_AGAIN;
    }

    b->pos = b->start;
    b->last = b->start;
    h2c->out_queued = 0;

    return HLV_OK;
}


// Gives a place for size bytes in the shared output buffer, created on first use, or NULL if there
// is no pool or not enough room. The queue must not be sent between this call and the commit,
// since a completed send rewinds the buffer and leaves the returned pointer stale.
u_char *
hlv_http_v2_out_reserve(hlv_http_v2_connection_t *h2c, size_t size)
{
    hlv_buf_t  *b;

    b = h2c->out_buf;

    if (b == NULL) {
        if (h2c->pool == NULL) {
            return NULL;
        }

        b = hlv_create_temp_buf(h2c->pool, HLV_HTTP_V2_OUT_BUFFER_SIZE);
        if (b == NULL) {
            return NULL;
        }

        /* a TLS layer writes it at once, not when its own buffer fills */
        b->flush = 1;
        b->tag = (hlv_buf_tag_t) &hlv_http_v2_out_reserve;

        h2c->out_buf = b;
    }

    // Only the tail counts as room; space already sent at the front comes back when the buffer is
    // rewound.
    if ((size_t) (b->end - b->last) < size) {
        return NULL;
    }

    return b->last;
}


// Makes the bytes written up to last part of the output and queues the buffer's single frame if it
// isn't queued yet.
void
hlv_http_v2_out_commit(hlv_http_v2_connection_t *h2c, u_char *last)
{
    hlv_http_v2_out_frame_t  *frame;

    h2c->out_buf->last = last;

    // The queued frame already refers to this buffer, so moving its end is enough; linking the
    // same frame twice would corrupt the list.
    if (h2c->out_queued) {
        return;
    }

    /* a frame of the queue, behind the control frames already there, as
     * a HEADERS frame would be */

    h2c->out_link.buf = h2c->out_buf;
    h2c->out_link.next = NULL;

    frame = &h2c->out;
    frame->first = &h2c->out_link;
    frame->last = &h2c->out_link;
    frame->handler = hlv_http_v2_out_frame_handler;
    frame->stream = NULL;
    frame->length = 0;
    // Keeps DATA frames queued later from being placed ahead of it.
    frame->blocked = 1;
    frame->fin = 0;

    h2c->out_queued = 1;

    hlv_http_v2_queue_blocked_frame(h2c, frame);
}


// Places a stream's frame by priority. The list runs from the newest, sent last, to the oldest,
// and the walk stops at a blocked or streamless frame, which is never overtaken.
void
hlv_http_v2_queue_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    hlv_http_v2_out_frame_t  **out;

    for (out = &h2c->last_out; *out; out = &(*out)->next) {

        if ((*out)->blocked || (*out)->stream == NULL) {
            break;
        }

        // A lower rank is sent first, and within a rank a higher weight. Equal frames stop the
        // walk too, so they keep their order of arrival: a frame of rank 1 passes waiting ones of
        // rank 2 but stays behind those of rank 1 with the same weight.
        if ((*out)->stream->node->rank < frame->stream->node->rank
            || ((*out)->stream->node->rank == frame->stream->node->rank
                && (*out)->stream->node->rel_weight
                   >= frame->stream->node->rel_weight))
        {
            break;
        }
    }

    // The frame lands at the old end of the run of movable frames, which is what last_data points
    // to.
    if (*out == NULL || (*out)->blocked || (*out)->stream == NULL) {
        h2c->last_data = frame;
    }

    frame->next = *out;
    *out = frame;
}


/* the frames of the queue changed other than by the three below */
void
hlv_http_v2_find_last_data(hlv_http_v2_connection_t *h2c)
{
    hlv_http_v2_out_frame_t  *frame;

    h2c->last_data = NULL;

    for (frame = h2c->last_out; frame; frame = frame->next) {

        if (frame->blocked || frame->stream == NULL) {
            break;
        }

        h2c->last_data = frame;
    }
}


// Puts the frame behind the blocked ones already waiting but ahead of the movable DATA frames;
// last_data gives the place without walking the list.
void
hlv_http_v2_queue_blocked_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    hlv_http_v2_out_frame_t  **out;

    out = h2c->last_data ? &h2c->last_data->next : &h2c->last_out;

    frame->next = *out;
    *out = frame;
}


// Puts the frame at the newest end, so it is sent after all that is queued now, DATA included.
void
hlv_http_v2_queue_ordered_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    frame->next = h2c->last_out;
    h2c->last_out = frame;
    // Blocked frames queued after this one must follow it, and without last_data they go in at the
    // newest end.
    h2c->last_data = NULL;
}
