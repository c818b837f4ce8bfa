/*
 * Opens and closes the streams of a connection and keeps the tree that weighs them against each
 * other. A stream gets a request and a fake connection with its own events and log; closing it
 * puts the fake connection on a free list for the next stream. The priority node outlives its
 * stream: it stays in the id index and the tree, waits in the closed queue and is recycled from
 * the head of that queue. The counters processing, pushing and closed_nodes have to move in step
 * with these steps.
 */
#include <hlv_http_v2.h>
#include <hlv_http_v2_server.h>

/*
 * Streams and their priority tree: creation, nodes kept after close,
 * dependencies and weights, closing a stream.
 */


#define HLV_HTTP_V2_CLOSED_NODES        32

// Returns the address of the bucket's head, so that callers can both walk the chain and relink it.
// The lowest bit is dropped because a client's ids are odd: 1, 3 and 5 go to buckets 0, 1 and 2 if
// the mask is wide enough. A pushed stream 2 shares bucket 1 with stream 3, so a lookup still
// compares ids.
static inline hlv_http_v2_node_t **
hlv_http_v2_index(hlv_http_v2_connection_t *h2c, hlv_uint_t sid)
{
    return &h2c->streams_index[(sid >> 1)
                               & hlv_http_v2_h2scf(h2c)->streams_index_mask];
}


static void hlv_http_v2_close_stream_handler(hlv_event_t *ev);
static void hlv_http_v2_retry_close_stream_handler(hlv_event_t *ev);
static hlv_http_v2_node_t *hlv_http_v2_get_closed_node(
    hlv_http_v2_connection_t *h2c);


/* streams and priorities */

#define HLV_HTTP_V2_STREAM_POOL_SIZE   1024

// One list for the whole process, not one per connection.
static hlv_pool_keep_t  hlv_http_v2_stream_pools;


hlv_pool_t *
hlv_http_v2_get_stream_pool(hlv_log_t *log)
{
    return hlv_pool_kept(&hlv_http_v2_stream_pools,
                         HLV_HTTP_V2_STREAM_POOL_SIZE, log);
}


void
hlv_http_v2_free_stream_pool(hlv_pool_t *pool)
{
    hlv_pool_keep(&hlv_http_v2_stream_pools, pool);
}

// Builds the fake connection, then the request, then the stream in the request's pool. NULL means
// that something could not be allocated; processing and pushing are raised after the last step
// that can fail, so they are unchanged then. The stream's node is not set here.
hlv_http_v2_stream_t *
hlv_http_v2_create_stream(hlv_http_v2_connection_t *h2c, hlv_uint_t push)
{
    hlv_log_t                 *log;
    hlv_event_t               *rev, *wev;
    hlv_connection_t          *fc;
    hlv_http_log_ctx_t        *ctx;
    hlv_http_request_t        *r;
    hlv_http_v2_stream_t      *stream;
    hlv_http_v2_srv_conf_t    *h2scf;

    fc = h2c->free_fake_connections;

    if (fc) {
        // While a fake connection is free, its data field is the link of the list. Its events, log
        // and log context are still attached and are used again.
        h2c->free_fake_connections = static_cast<hlv_connection_t *>(fc->data);

        rev = fc->read;
        wev = fc->write;
        log = fc->log;
        ctx = static_cast<hlv_http_log_ctx_t *>(log->data);

    } else {
        // These come from h2c->pool and not from the request's pool, since later streams use them
        // after this request is gone.
        fc = hlv_palloc_type<hlv_connection_t>(h2c->pool);
        rev = hlv_palloc_type<hlv_event_t>(h2c->pool);
        wev = hlv_palloc_type<hlv_event_t>(h2c->pool);
        log = hlv_palloc_type<hlv_log_t>(h2c->pool);
        ctx = hlv_palloc_type<hlv_http_log_ctx_t>(h2c->pool);

        if (fc == NULL || rev == NULL || wev == NULL || log == NULL
            || ctx == NULL)
        {
            return NULL;
        }

        ctx->connection = fc;
        ctx->request = NULL;
        ctx->current_request = NULL;
    }

    *log = *h2c->connection->log;
    log->data = ctx;
    log->action = (char *) (push ? "processing pushed request headers"
                                 : "reading client request headers");

    // Wiping the event would corrupt a timer or a posted entry that is still linked, which is why
    // hlv_http_v2_close_stream() removes both before it frees the connection.
    hlv_memzero(rev, sizeof(hlv_event_t));

    rev->data = fc;
    rev->ready = 1;
    // As long as no other handler is installed, an event in either direction closes the stream;
    // the write event gets the same handler by the copy below.
    rev->handler = hlv_http_v2_close_stream_handler;
    rev->log = log;

    *wev = *rev;
    wev->write = 1;

    /* a connection with a stream is never reclaimed; and the copy below
     * must not carry the link of a queue */
    hlv_reusable_connection(h2c->connection, 0);

    *fc = *h2c->connection;

    // hlv_http_create_request() is called with data pointing to the HTTP connection. After it data
    // is switched to the request, where the close handlers look for it.
    fc->data = h2c->http_connection;
    fc->read = rev;
    fc->write = wev;
    // The copy brought along the real connection's state; what counts output has to start afresh
    // for the stream.
    fc->sent = 0;
    fc->log = log;
    fc->buffered = 0;
    fc->sndlowat = 1;
    fc->tcp_nodelay = HLV_TCP_NODELAY_DISABLED;

    r = hlv_http_create_request(fc);
    if (r == NULL) {
        return NULL;
    }

    hlv_str_set(&r->http_protocol, "HTTP/2.0");

    r->http_version = HLV_HTTP_VERSION_20;
    r->valid_location = 1;

    fc->data = r;
    h2c->connection->requests++;

    /* the fields arrive in HEADERS frames: nothing is read into it */
    r->header_in = hlv_calloc_buf(r->pool);
    if (r->header_in == NULL) {
        hlv_http_free_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return NULL;
    }

    if (hlv_list_init(&r->headers_in.headers, r->pool,
                      HLV_HTTP_HEADER_LINES_PART, sizeof(hlv_table_elt_t))
        != HLV_OK)
    {
        hlv_http_free_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return NULL;
    }

    r->headers_in.connection_type = HLV_HTTP_CONNECTION_CLOSE;

    stream = hlv_pcalloc_type<hlv_http_v2_stream_t>(r->pool);
    if (stream == NULL) {
        hlv_http_free_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return NULL;
    }

    r->stream = stream;

    stream->request = r;
    stream->connection = h2c;

    h2scf = hlv_http_v2_h2scf(h2c);

    stream->send_window = h2c->init_window;
    stream->recv_window = h2scf->preread_size;

    if (push) {
        h2c->pushing++;

    } else {
        h2c->processing++;
    }

    h2c->priority_limit += h2scf->concurrent_streams;

    // A read timer left from the time without streams must not fire while a request is running.
    if (h2c->connection->read->timer_set) {
        hlv_del_timer(h2c->connection->read);
    }

    return stream;
}


// Without alloc a miss returns NULL and changes nothing; with it NULL means that memory ran out. A
// new node has a NULL parent, which marks it as not yet placed in the tree. The other functions
// test for that.
hlv_http_v2_node_t *
hlv_http_v2_get_node_by_id(hlv_http_v2_connection_t *h2c, hlv_uint_t sid,
    hlv_uint_t alloc)
{
    hlv_http_v2_node_t  *node;

    for (node = *hlv_http_v2_index(h2c, sid); node; node = node->index) {
        if (node->id == sid) {
            return node;
        }
    }

    if (!alloc) {
        return NULL;
    }

    // Each closed stream adds its node, so closed_nodes can go beyond the limit; the limit decides
    // when new ids stop taking memory from the connection's pool and reuse a node instead.
    if (h2c->closed_nodes < HLV_HTTP_V2_CLOSED_NODES) {
        node = hlv_pcalloc_type<hlv_http_v2_node_t>(h2c->connection->pool);
        if (node == NULL) {
            return NULL;
        }

    } else {
        node = hlv_http_v2_get_closed_node(h2c);
    }

    node->id = sid;

    hlv_queue_init(&node->children);

    node->index = *hlv_http_v2_index(h2c, sid);
    *hlv_http_v2_index(h2c, sid) = node;

    return node;
}


// Takes the longest unused node out of the closed queue, the index chain and the tree before
// wiping it, since a link left in one of them would lead to a node that now has another id. Its
// children move up to its parent.
static hlv_http_v2_node_t *
hlv_http_v2_get_closed_node(hlv_http_v2_connection_t *h2c)
{
    hlv_uint_t            weight;
    hlv_queue_t          *q, *children;
    hlv_http_v2_node_t   *node, **next, *n, *parent, *child;

    h2c->closed_nodes--;

    q = hlv_queue_head(&h2c->closed);

    hlv_queue_remove(q);

    node = hlv_queue_data(q, hlv_http_v2_node_t, reuse);

    next = hlv_http_v2_index(h2c, node->id);

    // A node in the closed queue is also in the index, so the walk needs no test for the end of
    // the chain.
    for ( ;; ) {
        n = *next;

        if (n == node) {
            *next = n->index;
            break;
        }

        next = &n->index;
    }

    hlv_queue_remove(&node->queue);

    weight = 0;

    for (q = hlv_queue_head(&node->children);
         q != hlv_queue_sentinel(&node->children);
         q = hlv_queue_next(q))
    {
        child = hlv_queue_data(q, hlv_http_v2_node_t, queue);
        weight += child->weight;
    }

    parent = node->parent;

    for (q = hlv_queue_head(&node->children);
         q != hlv_queue_sentinel(&node->children);
         q = hlv_queue_next(q))
    {
        child = hlv_queue_data(q, hlv_http_v2_node_t, queue);
        child->parent = parent;
        // The children share the weight of the node they replace in proportion to their own: below
        // a weight of 16, children of 3 and 1 get 12 and 4. The division can give 0, as in 1 * 3 /
        // 4, and is then raised to 1. Without children the sum is 0, but nothing is divided.
        child->weight = node->weight * child->weight / weight;

        if (child->weight == 0) {
            child->weight = 1;
        }
    }

    // The node borrows its parent's rank and share for a moment, so that the common update gives
    // the children the values of one level up. At the top these are 0 and 1.0, which makes the
    // children rank 1.
    if (parent == HLV_HTTP_V2_ROOT) {
        node->rank = 0;
        node->rel_weight = 1.0;

        children = &h2c->dependencies;

    } else {
        node->rank = parent->rank;
        node->rel_weight = parent->rel_weight;

        children = &parent->children;
    }

    hlv_http_v2_node_children_update(node);
    hlv_queue_add(children, &node->children);

    hlv_memzero(node, sizeof(hlv_http_v2_node_t));

    return node;
}


// Places node below stream depend, or at the top if depend is 0 or unknown. The weight has to be
// set before, because the share is computed from it. The rank counts levels from 1, and rel_weight
// multiplies weight / 256 along the path: a weight of 64 at the top gives 0.25, and 128 below it
// gives 0.125.
void
hlv_http_v2_set_dependency(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_node_t *node, hlv_uint_t depend, hlv_uint_t exclusive)
{
    hlv_queue_t         *children, *q;
    hlv_http_v2_node_t  *parent, *child, *next;

    parent = depend ? hlv_http_v2_get_node_by_id(h2c, depend, 0) : NULL;

    if (parent == NULL) {
        parent = HLV_HTTP_V2_ROOT;

        if (depend != 0) {
            // With an unknown parent the node must not capture all top-level nodes, so the
            // exclusive flag is dropped.
            exclusive = 0;
        }

        node->rank = 1;
        node->rel_weight = (1.0 / 256) * node->weight;

        children = &h2c->dependencies;

    } else {
        if (node->parent != NULL) {

            // A node may be moved below its own descendant, which would close a loop. Ranks fall
            // towards the top, so the search can stop at a smaller rank than the node's. In a
            // chain A, B, C, moving A below C first lifts C to the old place of A; then A goes
            // below C and keeps B.
            for (next = parent->parent;
                 next != HLV_HTTP_V2_ROOT && next->rank >= node->rank;
                 next = next->parent)
            {
                if (next != node) {
                    continue;
                }

                hlv_queue_remove(&parent->queue);
                hlv_queue_insert_after(&node->queue, &parent->queue);

                parent->parent = node->parent;

                if (node->parent == HLV_HTTP_V2_ROOT) {
                    parent->rank = 1;
                    parent->rel_weight = (1.0 / 256) * parent->weight;

                } else {
                    parent->rank = node->parent->rank + 1;
                    parent->rel_weight = (node->parent->rel_weight / 256)
                                         * parent->weight;
                }

                // In the exclusive case the parent's children are about to move below node, and
                // the update at the end reaches them there.
                if (!exclusive) {
                    hlv_http_v2_node_children_update(parent);
                }

                break;
            }
        }

        node->rank = parent->rank + 1;
        node->rel_weight = (parent->rel_weight / 256) * node->weight;

        // A parent without a stream waits in the closed queue; it was just referred to, so it goes
        // to the tail and is recycled later.
        if (parent->stream == NULL) {
            hlv_queue_remove(&parent->reuse);
            hlv_queue_insert_tail(&h2c->closed, &parent->reuse);
        }

        children = &parent->children;
    }

    if (exclusive) {
        for (q = hlv_queue_head(children);
             q != hlv_queue_sentinel(children);
             q = hlv_queue_next(q))
        {
            child = hlv_queue_data(q, hlv_http_v2_node_t, queue);
            child->parent = node;
        }

        hlv_queue_add(&node->children, children);
        hlv_queue_init(children);
    }

    // If node already was a child of this parent, the exclusive splice has put it into its own
    // list of children and set its parent to itself. The removal takes it out again and therefore
    // has to follow the splice; the assignment below corrects the parent.
    if (node->parent != NULL) {
        hlv_queue_remove(&node->queue);
    }

    hlv_queue_insert_tail(children, &node->queue);

    node->parent = parent;

    hlv_http_v2_node_children_update(node);
}


// Expects rank and rel_weight of node itself to be right and derives those of the subtree from
// them, one recursion per level.
void
hlv_http_v2_node_children_update(hlv_http_v2_node_t *node)
{
    hlv_queue_t         *q;
    hlv_http_v2_node_t  *child;

    for (q = hlv_queue_head(&node->children);
         q != hlv_queue_sentinel(&node->children);
         q = hlv_queue_next(q))
    {
        child = hlv_queue_data(q, hlv_http_v2_node_t, queue);

        child->rank = node->rank + 1;
        child->rel_weight = (node->rel_weight / 256) * child->weight;

        hlv_http_v2_node_children_update(child);
    }
}


/* a node without a stream was just used: it is recycled last */
void
hlv_http_v2_node_used_closed(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_node_t *node)
{
    // A NULL parent means a fresh node that is in no queue and not counted yet. This has to run
    // before hlv_http_v2_set_dependency(), which sets the parent.
    if (node->parent == NULL) {
        h2c->closed_nodes++;

    } else {
        hlv_queue_remove(&node->reuse);
    }

    hlv_queue_insert_tail(&h2c->closed, &node->reuse);
}


void
hlv_http_v2_close_stream(hlv_http_v2_stream_t *stream, hlv_int_t rc)
{
    hlv_pool_t                *pool;
    hlv_uint_t                 sid;
    hlv_event_t               *ev;
    hlv_connection_t          *fc;
    hlv_http_v2_node_t        *node;
    hlv_http_v2_connection_t  *h2c;

    h2c = stream->connection;
    node = stream->node;

    fc = stream->request->connection;

    // A queued stream has to stay in memory. Both events get a handler that tries the close again;
    // rc is not kept for that.
    if (stream->queued) {
        fc->error = 1;
        fc->write->handler = hlv_http_v2_retry_close_stream_handler;
        fc->read->handler = hlv_http_v2_retry_close_stream_handler;
        return;
    }

    if (!stream->rst_sent && !h2c->connection->error) {

        // An unfinished response is reset as an error. If only the client's side is still open,
        // the response is complete and NO_ERROR tells the client that the rest of its request is
        // not needed. With both sides closed no frame is sent.
        if (!stream->out_closed) {
            if (hlv_http_v2_send_rst_stream(h2c, node->id,
                                     fc->timedout ? HLV_HTTP_V2_PROTOCOL_ERROR
                                                  : HLV_HTTP_V2_INTERNAL_ERROR)
                != HLV_OK)
            {
                h2c->connection->error = 1;
            }

        } else if (!stream->in_closed) {
            if (hlv_http_v2_send_rst_stream(h2c, node->id,
                                            HLV_HTTP_V2_NO_ERROR)
                != HLV_OK)
            {
                h2c->connection->error = 1;
            }
        }
    }

    // The reader must not follow this pointer once the request is freed.
    if (h2c->state.stream == stream) {
        h2c->state.stream = NULL;
    }

    node->stream = NULL;
    // Records that the client had not finished sending, so frames for this id may still arrive.
    node->reset = !stream->in_closed;

    hlv_queue_insert_tail(&h2c->closed, &node->reuse);
    h2c->closed_nodes++;

    /*
     * Freeing the request destroys the pool the stream lives in: what is
     * needed of the stream afterwards is taken first.
     */

    sid = node->id;
    pool = stream->pool;

    h2c->frames -= stream->frames;

    hlv_http_free_request(stream->request, rc);

    if (pool == h2c->state.pool) {
        /* the reader is still decoding into it and destroys it */
        h2c->state.keep_pool = 0;

    } else if (pool) {
        hlv_http_v2_free_stream_pool(pool);
    }

    ev = fc->read;

    // The next stream may take this fake connection and overwrites its events, so no timer or
    // posted entry may be left on them.
    if (ev->timer_set) {
        hlv_del_timer(ev);
    }

    if (ev->posted) {
        hlv_delete_posted_event(ev);
    }

    ev = fc->write;

    if (ev->timer_set) {
        hlv_del_timer(ev);
    }

    if (ev->posted) {
        hlv_delete_posted_event(ev);
    }

    fc->data = h2c->free_fake_connections;
    h2c->free_fake_connections = fc;

    // The client's ids are odd and pushed ones even, which tells the counter that was raised at
    // creation.
    if (sid % 2) {
        h2c->processing--;

    } else {
        h2c->pushing--;
    }

    if (h2c->processing || h2c->pushing || h2c->blocked) {
        return;
    }

    ev = h2c->connection->read;

    // Posted and not called, so the handler runs from the event queue and not inside the call that
    // closed the last stream.
    ev->handler = hlv_http_v2_handle_connection_handler;
    hlv_post_event(ev, &hlv_posted_events);
}


static void
hlv_http_v2_close_stream_handler(hlv_event_t *ev)
{
    hlv_connection_t    *fc;
    hlv_http_request_t  *r;

    fc = static_cast<hlv_connection_t *>(ev->data);
    r = static_cast<hlv_http_request_t *>(fc->data);

    if (ev->timedout) {
        hlv_log_error(HLV_LOG_INFO, fc->log, HLV_ETIMEDOUT, "client timed out");

        // Set before the close, which chooses the reset code by it.
        fc->timedout = 1;

        hlv_http_v2_close_stream(r->stream, HLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    hlv_http_v2_close_stream(r->stream, 0);
}


// Runs a close that was put off while the stream was queued. The status is 0 now, but fc->timedout
// is still set after a timeout, so the reset code stays the same.
static void
hlv_http_v2_retry_close_stream_handler(hlv_event_t *ev)
{
    hlv_connection_t    *fc;
    hlv_http_request_t  *r;

    fc = static_cast<hlv_connection_t *>(ev->data);
    r = static_cast<hlv_http_request_t *>(fc->data);

    hlv_http_v2_close_stream(r->stream, 0);
}


/* a stream's send window became positive again */
void
hlv_http_v2_wake_stream(hlv_http_v2_stream_t *stream)
{
    hlv_event_t  *wev;

    wev = stream->request->connection->write;

    wev->active = 0;
    wev->ready = 1;

    // A delayed event is marked ready, but its handler is left for later.
    if (!wev->delayed) {
        wev->handler(wev);
    }
}
