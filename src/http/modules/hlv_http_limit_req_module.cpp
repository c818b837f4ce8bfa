/*
 * Slows down or rejects requests that come faster than a key's rate allows. The handler tests the
 * limits in turn: those before the last hold their node by a count, while the last accounts the
 * request at once. If none refuses, the held nodes are accounted as well; if one does, they are
 * released uncharged. The longest delay found becomes a timer, after which the phases resume. Held
 * nodes hang on a pointer in the zone context, so each pass must account or release them before it
 * returns. A queue ordered by use tells which nodes to evict.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_limit.h>

/*
 * How fast requests sharing a key are served, over all the workers: a
 * leaky bucket per key in a shared zone. A request over the burst is
 * rejected, one over the delay threshold is held back by a timer.
 *
 * Rates are in thousandths of a request per second, excesses, bursts and
 * thresholds in thousandths of a request, times in milliseconds.
 */

#define HLV_HTTP_LIMIT_REQ_PASSED            1
#define HLV_HTTP_LIMIT_REQ_DELAYED           2
#define HLV_HTTP_LIMIT_REQ_REJECTED          3
#define HLV_HTTP_LIMIT_REQ_DELAYED_DRY_RUN   4
#define HLV_HTTP_LIMIT_REQ_REJECTED_DRY_RUN  5

// The node keeps the key length in 16 bits.
#define HLV_HTTP_LIMIT_REQ_MAX_KEY           65535

/* the largest count whose thousandths a signed word still holds */
#define HLV_HTTP_LIMIT_REQ_MAX_VALUE         (HLV_MAX_INT_T_VALUE / 1000)

/* the longest hold, in ms: a timer far beyond it is no delay but a stall */
#define HLV_HTTP_LIMIT_REQ_MAX_DELAY         HLV_MAX_INT32_VALUE


// Laid over the rbtree node from its color field on, so color must stay first; the expiry steps
// back by the offset of that field to find the tree node.
typedef struct {
    u_char                       color;
    u_char                       dummy;
    u_short                      len;
    hlv_queue_t                  queue;
    // When the bucket was last brought up to date. It is 0 in a node made for a hold, until that
    // hold is accounted.
    hlv_msec_t                   last;
    // How far the key is ahead of its rate: 2500 means two and a half requests.
    hlv_uint_t                   excess;
    // Requests between lookup and accounting. Above 0 the node must not be freed, as a worker
    // points to it without holding the mutex.
    hlv_uint_t                   count;
    u_char                       data[1];
} hlv_http_limit_req_node_t;


typedef struct {
    hlv_rbtree_t                 rbtree;
    hlv_rbtree_node_t            sentinel;
    hlv_queue_t                  queue;      /* most recently used first */
} hlv_http_limit_req_shctx_t;


typedef struct {
    hlv_http_limit_req_shctx_t  *sh;
    hlv_slab_pool_t             *shpool;
    hlv_uint_t                   rate;
    hlv_http_complex_value_t     key;
    // One pointer per zone suffices because a pass through the handler clears it before returning.
    // It also means that a pass can hold a zone once: a second hold would overwrite the pointer
    // and leave the first count raised for good.
    hlv_rbtree_node_t           *node;       /* per worker: held meanwhile */
} hlv_http_limit_req_ctx_t;


typedef struct {
    hlv_shm_zone_t              *shm_zone;
    // An excess above burst is rejected. One above delay is held back for as long as the part
    // beyond the threshold takes to leak.
    hlv_uint_t                   burst;
    hlv_uint_t                   delay;
} hlv_http_limit_req_limit_t;


typedef struct {
    hlv_array_t                  limits;  /* of hlv_http_limit_req_limit_t */
    hlv_uint_t                   limit_log_level = HLV_CONF_UNSET_UINT;
    // Worked out from limit_log_level in the merge.
    hlv_uint_t                   delay_log_level = HLV_CONF_UNSET_UINT;
    hlv_uint_t                   status_code = HLV_CONF_UNSET_UINT;
    hlv_flag_t                   dry_run = HLV_CONF_UNSET;
} hlv_http_limit_req_conf_t;


static void hlv_http_limit_req_delay(hlv_http_request_t *r);
static hlv_int_t hlv_http_limit_req_status_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data);
static hlv_int_t hlv_http_limit_req_init_zone(hlv_shm_zone_t *shm_zone,
    void *data);
static char *hlv_http_limit_req_zone(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_limit_req(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static void *hlv_http_limit_req_create_conf(hlv_conf_t *cf);
static char *hlv_http_limit_req_merge_conf(hlv_conf_t *cf, void *parent,
    void *child);
static hlv_int_t hlv_http_limit_req_add_variables(hlv_conf_t *cf);
static hlv_int_t hlv_http_limit_req_init(hlv_conf_t *cf);


static hlv_command_t  hlv_http_limit_req_commands[] = {

    { .name = hlv_string("limit_req_zone"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_TAKE3,
      .set = hlv_http_limit_req_zone },

    { .name = hlv_string("limit_req"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE123,
      .set = hlv_http_limit_req,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    HLV_HTTP_LIMIT_ROWS("limit_req", hlv_http_limit_req_conf_t,
                        limit_log_level),

      hlv_null_command
};


static hlv_http_module_t  hlv_http_limit_req_module_ctx = {
    .preconfiguration = hlv_http_limit_req_add_variables,
    .postconfiguration = hlv_http_limit_req_init,
    .create_loc_conf = hlv_http_limit_req_create_conf,
    .merge_loc_conf = hlv_http_limit_req_merge_conf,
};


hlv_module_t  hlv_http_limit_req_module = {
    .ctx = &hlv_http_limit_req_module_ctx,
    .commands = hlv_http_limit_req_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_variable_t  hlv_http_limit_req_vars[] = {

    { hlv_string("limit_req_status"), NULL,
      hlv_http_limit_req_status_variable, 0, HLV_HTTP_VAR_NOCACHEABLE, 0 },

      hlv_http_null_variable
};


// Listed in the order of the status codes, which start at 1: code 2 goes with DELAYED, code 5 with
// REJECTED_DRY_RUN.
static hlv_str_t  hlv_http_limit_req_status[] = {
    hlv_string("PASSED"),
    hlv_string("DELAYED"),
    hlv_string("REJECTED"),
    hlv_string("DELAYED_DRY_RUN"),
    hlv_string("REJECTED_DRY_RUN")
};


/* a * b / c without overflowing on the way, at most HLV_MAX_INT_T_VALUE */
static hlv_int_t
hlv_http_limit_req_muldiv(hlv_uint_t a, hlv_uint_t b, hlv_uint_t c)
{
    unsigned __int128  v;

    // The product of two words fits in 128 bits, so only the quotient needs a bound. The divisor
    // must not be 0: callers pass 1000 or the rate of a zone.
    v = (unsigned __int128) a * b / c;

    return (v > HLV_MAX_INT_T_VALUE) ? HLV_MAX_INT_T_VALUE : (hlv_int_t) v;
}


/* the time since last, a clock step back counting as (almost) nothing */
static hlv_msec_int_t
hlv_http_limit_req_elapsed(hlv_msec_t now, hlv_msec_t last)
{
    hlv_msec_int_t  ms;

    // Subtracting unsigned and reading the result as signed gives a negative number when the clock
    // has gone back.
    ms = (hlv_msec_int_t) (now - last);

    // Callers store the new time only when the result is not 0. After a step back of more than a
    // minute, 1 makes them move last to the new clock; with 0 the bucket would not leak until the
    // clock had caught up.
    if (ms < -60000) {
        return 1;
    }

    return (ms < 0) ? 0 : ms;
}


/* the excess after ms of leaking and one request more, never below 0 */
static hlv_uint_t
hlv_http_limit_req_excess(hlv_uint_t excess, hlv_uint_t rate,
    hlv_msec_int_t ms)
{
    hlv_int_t  e;

    // At 10 requests per second the rate is 10000. An excess of 3000 after 150 ms leaks 10000 *
    // 150 / 1000 = 1500, and the new request brings the remaining 1500 to 2500.
    e = (hlv_int_t) excess - hlv_http_limit_req_muldiv(rate, ms, 1000);

    // Idle time beyond what empties the bucket is not saved up as credit. At -500 the result is
    // 500, at -1000 or less it is 0.
    if (e < -1000) {
        return 0;
    }

    // Saturates instead of overflowing when the request is added.
    return (e > HLV_MAX_INT_T_VALUE - 1000) ? HLV_MAX_INT_T_VALUE : e + 1000;
}


static hlv_http_limit_req_node_t *
hlv_http_limit_req_node(hlv_rbtree_node_t *node)
{
    return hlv_http_limit_node<hlv_http_limit_req_node_t>(node);
}


/* removes up to three idle nodes from the tail; n = 0 takes one anyway */
static void
hlv_http_limit_req_expire(hlv_http_limit_req_ctx_t *ctx, hlv_uint_t n)
{
    hlv_msec_t                  now;
    hlv_queue_t                *q;
    hlv_msec_int_t              ms;
    hlv_rbtree_node_t          *node;
    hlv_http_limit_req_node_t  *lr;

    now = hlv_current_msec;

    while (n < 3) {

        if (hlv_queue_empty(&ctx->sh->queue)) {
            return;
        }

        q = hlv_queue_last(&ctx->sh->queue);
        lr = hlv_queue_data(q, hlv_http_limit_req_node_t, queue);

        // Ends the pass even with n = 0, since a worker still points to this node.
        if (lr->count) {
            return;
        }

        // Starting from 0, the first round skips the idle tests and gives up the least recently
        // used key to make room. Starting from 1, both rounds test, so at most two nodes go.
        if (n++ != 0) {
            ms = (hlv_msec_int_t) (now - lr->last);
            // Distance counts in either direction, so a node stamped before the clock was set back
            // can still age out.
            ms = hlv_abs(ms);

            if (ms < 60000) {
                return;
            }

            // Freed now, the node would take its excess with it and the key would start again from
            // 0. At a rate of 16, an excess of 2000 needs 125 seconds to leak away.
            if ((hlv_int_t) lr->excess
                - hlv_http_limit_req_muldiv(ctx->rate, ms, 1000) > 0)
            {
                return;
            }
        }

        // Both the queue and the tree lead to the node, so it has to leave both before its memory
        // is freed.
        hlv_queue_remove(q);

        node = reinterpret_cast<hlv_rbtree_node_t *>(
                   reinterpret_cast<u_char *>(lr)
                   - offsetof(hlv_rbtree_node_t, color));

        hlv_rbtree_delete(&ctx->sh->rbtree, node);
        hlv_slab_free_locked(ctx->shpool, node);
    }
}


/*
 * One key in one zone, under its mutex: HLV_OK passed (and accounted),
 * HLV_AGAIN held for the accounting, HLV_BUSY over the burst, HLV_ERROR
 * no memory for a node. *ep: the excess found.
 */
static hlv_int_t
hlv_http_limit_req_lookup(hlv_http_limit_req_limit_t *limit, uint32_t hash,
    hlv_str_t *key, hlv_uint_t *ep, hlv_uint_t account)
{
    size_t                      size;
    hlv_msec_t                  now;
    hlv_uint_t                  excess;
    hlv_msec_int_t              ms;
    hlv_rbtree_node_t          *node;
    hlv_http_limit_req_ctx_t   *ctx;
    hlv_http_limit_req_node_t  *lr;

    ctx = static_cast<hlv_http_limit_req_ctx_t *>(limit->shm_zone->data);
    now = hlv_current_msec;

    node = hlv_http_limit_lookup<hlv_http_limit_req_node_t>(
               &ctx->sh->rbtree, hash, key);

    if (node) {
        lr = hlv_http_limit_req_node(node);

        // Done for refused requests too, so the queue stays in order of use and its tail is the
        // best candidate for expiry.
        hlv_queue_remove(&lr->queue);
        hlv_queue_insert_head(&ctx->sh->queue, &lr->queue);

        ms = hlv_http_limit_req_elapsed(now, lr->last);
        excess = hlv_http_limit_req_excess(lr->excess, ctx->rate, ms);

        *ep = excess;

        // With a burst of 5000, seven requests at the same moment find 0, 1000 and so on up to
        // 6000: six pass and the seventh is refused. Excess and last are left as they were, so
        // refused attempts do not push the key further from being served.
        if (excess > limit->burst) {
            return HLV_BUSY;
        }

        if (account) {
            lr->excess = excess;

            // After a small step back of the clock ms is 0 and last is kept. Storing the earlier
            // time would let the same interval leak twice.
            if (ms) {
                lr->last = now;
            }

            return HLV_OK;
        }

        // A later limit may still refuse the request, so the new excess is not stored yet. The
        // count keeps the node from being expired once the mutex is released.
        lr->count++;
        ctx->node = node;

        return HLV_AGAIN;
    }

    *ep = 0;

    size = hlv_http_limit_node_size<hlv_http_limit_req_node_t>(key->len);

    // Each new key first clears up to two idle nodes, so old keys are removed as new ones come,
    // without a timer.
    hlv_http_limit_req_expire(ctx, 1);

    node = static_cast<hlv_rbtree_node_t *>(
               hlv_slab_alloc_locked(ctx->shpool, size));

    // The zone is full, so one node is taken from the tail although it may still carry an excess.
    // The second try can fail as well, for instance when the tail is held and nothing was freed.
    if (node == NULL) {
        hlv_http_limit_req_expire(ctx, 0);

        node = static_cast<hlv_rbtree_node_t *>(
                   hlv_slab_alloc_locked(ctx->shpool, size));
        if (node == NULL) {
            hlv_log_error(HLV_LOG_ALERT, hlv_cycle->log, 0,
                          "could not allocate node%s", ctx->shpool->log_ctx);
            return HLV_ERROR;
        }
    }

    node->key = hash;

    lr = hlv_http_limit_req_node(node);

    lr->len = (u_short) key->len;
    lr->excess = 0;
    hlv_memcpy(lr->data, key->data, key->len);

    hlv_rbtree_insert(&ctx->sh->rbtree, node);
    hlv_queue_insert_head(&ctx->sh->queue, &lr->queue);

    // The first request of a key adds no excess; a second one at the same moment finds 1000.
    if (account) {
        lr->last = now;
        lr->count = 0;
        return HLV_OK;
    }

    // Against a last of 0 the accounting sees a very long time elapsed, so the excess comes out as
    // 0, as for a node accounted at once.
    lr->last = 0;
    lr->count = 1;
    ctx->node = node;

    return HLV_AGAIN;
}


/*
 * Accounts the nodes the first n limits hold: the delay in ms, with the
 * excess and limit that gave it in *ep and *limit.
 */
static hlv_msec_t
hlv_http_limit_req_account(hlv_http_limit_req_limit_t *limits, hlv_uint_t n,
    hlv_uint_t *ep, hlv_http_limit_req_limit_t **limit)
{
    hlv_int_t                   delay, max_delay;
    hlv_msec_t                  now;
    hlv_uint_t                  excess;
    hlv_msec_int_t              ms;
    hlv_http_limit_req_ctx_t   *ctx;
    hlv_http_limit_req_node_t  *lr;

    ctx = static_cast<hlv_http_limit_req_ctx_t *>((*limit)->shm_zone->data);

    // Starts from the limit that the lookup has already accounted. An excess of 2500 over a
    // threshold of 1000 leaves 1500 to leak, which at a rate of 10000 takes 150 ms. An excess of 0
    // gives no delay.
    max_delay = (*ep > (*limit)->delay)
                ? hlv_http_limit_req_muldiv(*ep - (*limit)->delay, 1000,
                                            ctx->rate)
                : 0;

    while (n--) {
        ctx = static_cast<hlv_http_limit_req_ctx_t *>(
                  limits[n].shm_zone->data);

        if (ctx->node == NULL) {
            continue;
        }

        hlv_shmtx_lock(&ctx->shpool->mutex);

        // The node is still there although the mutex was released in between, because its count
        // kept expiry away.
        lr = hlv_http_limit_req_node(ctx->node);
        now = hlv_current_msec;

        // Computed afresh, as other workers may have accounted requests of this key since the
        // lookup. The result is not tested against the burst again.
        ms = hlv_http_limit_req_elapsed(now, lr->last);
        excess = hlv_http_limit_req_excess(lr->excess, ctx->rate, ms);

        if (ms) {
            lr->last = now;
        }

        lr->excess = excess;
        lr->count--;

        hlv_shmtx_unlock(&ctx->shpool->mutex);

        ctx->node = NULL;

        if (excess <= limits[n].delay) {
            continue;
        }

        delay = hlv_http_limit_req_muldiv(excess - limits[n].delay, 1000,
                                          ctx->rate);

        // Delays run side by side and are not added up: 250 ms from one limit and 100 ms from
        // another make 250 ms. *ep and *limit follow the longest, for the log message.
        if (delay > max_delay) {
            max_delay = delay;
            *ep = excess;
            *limit = &limits[n];
        }
    }

    return hlv_min(max_delay, (hlv_int_t) HLV_HTTP_LIMIT_REQ_MAX_DELAY);
}


/* gives back the nodes the first n limits hold, unaccounted */
static void
hlv_http_limit_req_unlock(hlv_http_limit_req_limit_t *limits, hlv_uint_t n)
{
    hlv_http_limit_req_ctx_t  *ctx;

    while (n--) {
        ctx = static_cast<hlv_http_limit_req_ctx_t *>(
                  limits[n].shm_zone->data);

        // A limit skipped for an unusable key holds nothing.
        if (ctx->node == NULL) {
            continue;
        }

        hlv_shmtx_lock(&ctx->shpool->mutex);
        hlv_http_limit_req_node(ctx->node)->count--;
        hlv_shmtx_unlock(&ctx->shpool->mutex);

        ctx->node = NULL;
    }
}


// HLV_DECLINED lets the request go on, HLV_AGAIN parks it until the timer fires, and other results
// end it. No mutex is held from one limit to the next, so two zones are not locked at the same
// time.
static hlv_int_t
hlv_http_limit_req_handler(hlv_http_request_t *r)
{
    uint32_t                     hash;
    hlv_int_t                    rc;
    hlv_str_t                    key;
    hlv_uint_t                   n, excess;
    hlv_msec_t                   delay;
    hlv_http_limit_req_ctx_t    *ctx;
    hlv_http_limit_req_conf_t   *lrcf;
    hlv_http_limit_req_limit_t  *limit, *limits;

    // This is also how a delayed request gets past: when the phases resume, the status is already
    // set, and the request is not accounted a second time.
    if (r->main->limit_req_status) {
        return HLV_DECLINED;
    }

    lrcf = hlv_http_get_module_loc_conf<hlv_http_limit_req_conf_t>(
               r, hlv_http_limit_req_module);
    limits = hlv_array_elts<hlv_http_limit_req_limit_t>(&lrcf->limits);

    excess = 0;
    // Stays so when there is no limit or no key is usable. The status is then left at 0.
    rc = HLV_DECLINED;
    limit = NULL;

    for (n = 0; n < lrcf->limits.nelts; n++) {

        limit = &limits[n];
        ctx = static_cast<hlv_http_limit_req_ctx_t *>(limit->shm_zone->data);

        if (hlv_http_complex_value(r, &ctx->key, &key) != HLV_OK) {
            // The limits before this one may hold nodes; this one has not been looked up yet.
            hlv_http_limit_req_unlock(limits, n);
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (hlv_http_limit_key_usable(r, &ctx->key, &key,
                                      HLV_HTTP_LIMIT_REQ_MAX_KEY)
            != HLV_OK)
        {
            continue;
        }

        hash = hlv_crc32_short(key.data, key.len);

        hlv_shmtx_lock(&ctx->shpool->mutex);

        // The last limit accounts within the same lock, as no later one can refuse. With a single
        // limit configured nothing is held at all.
        rc = hlv_http_limit_req_lookup(limit, hash, &key, &excess,
                                       n == lrcf->limits.nelts - 1);

        hlv_shmtx_unlock(&ctx->shpool->mutex);

        // Leaves n at the limit that decided, so the first n are those that may hold nodes. When
        // each limit tested was a hold, the loop runs out and n covers them all.
        if (rc != HLV_AGAIN) {
            break;
        }
    }

    if (rc == HLV_DECLINED) {
        return HLV_DECLINED;
    }

    // A zone without memory for the node rejects as well, but without this message, as the lookup
    // has logged its own alert.
    if (rc == HLV_BUSY || rc == HLV_ERROR) {

        if (rc == HLV_BUSY) {
            hlv_log_error(lrcf->limit_log_level, r->connection->log, 0,
                          "limiting requests%s, excess: %ui.%03ui by zone "
                          "\"%V\"", lrcf->dry_run ? ", dry run" : "",
                          excess / 1000, excess % 1000,
                          &limit->shm_zone->shm.name);
        }

        // Limits that had agreed are not charged for a request that was refused.
        hlv_http_limit_req_unlock(limits, n);

        if (lrcf->dry_run) {
            r->main->limit_req_status = HLV_HTTP_LIMIT_REQ_REJECTED_DRY_RUN;
            return HLV_DECLINED;
        }

        r->main->limit_req_status = HLV_HTTP_LIMIT_REQ_REJECTED;

        return lrcf->status_code;
    }

    /* held by every limit tested: the last one was skipped */

    if (rc == HLV_AGAIN) {
        // The value left by the last lookup belongs to a held node that is accounted below.
        // Zeroed, it does not count as a delay already found for the limit that was skipped.
        excess = 0;
    }

    delay = hlv_http_limit_req_account(limits, n, &excess, &limit);

    if (delay == 0) {
        r->main->limit_req_status = HLV_HTTP_LIMIT_REQ_PASSED;
        return HLV_DECLINED;
    }

    hlv_log_error(lrcf->delay_log_level, r->connection->log, 0,
                  "delaying request%s, excess: %ui.%03ui, by zone \"%V\"",
                  lrcf->dry_run ? ", dry run" : "",
                  excess / 1000, excess % 1000, &limit->shm_zone->shm.name);

    // Unlike a rejection in dry run, the request has been accounted here, so the excess builds up
    // although nothing is held back.
    if (lrcf->dry_run) {
        r->main->limit_req_status = HLV_HTTP_LIMIT_REQ_DELAYED_DRY_RUN;
        return HLV_DECLINED;
    }

    // Has to be set before the request is parked, as the handler tests it when the phases run
    // again.
    r->main->limit_req_status = HLV_HTTP_LIMIT_REQ_DELAYED;

    if (hlv_http_hold_request(r, delay, hlv_http_limit_req_delay) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    return HLV_AGAIN;
}


// Takes the request up again once the hold is over. A failure to rearm the read event ends it with
// a 500.
static void
hlv_http_limit_req_delay(hlv_http_request_t *r)
{
    /* woken for another reason than the timer */
    if (hlv_http_held(r)) {
        return;
    }

    if (hlv_handle_read_event(r->connection->read, 0) != HLV_OK) {
        hlv_http_finalize_request(r, HLV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // The hold is over, so later write events must drive the phases and not come back here.
    r->read_event_handler = hlv_http_block_reading;
    r->write_event_handler = hlv_http_core_run_phases;

    hlv_http_core_run_phases(r);
}


static void
hlv_http_limit_req_fresh_zone(hlv_http_limit_req_ctx_t *ctx)
{
    // Has to be an empty queue before the first lookup, which tests and fills it.
    hlv_queue_init(&ctx->sh->queue);

    /* a full zone is answered by expiring nodes, not worth a message */
    ctx->shpool->log_nomem = 0;
}


static hlv_int_t
hlv_http_limit_req_init_zone(hlv_shm_zone_t *shm_zone, void *data)
{
    return hlv_http_limit_init_zone<hlv_http_limit_req_ctx_t,
                                    hlv_http_limit_req_node_t>(
               shm_zone, data, "limit_req", "limit_req zone",
               hlv_http_limit_req_fresh_zone);
}


static hlv_int_t
hlv_http_limit_req_status_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    return hlv_http_limit_status_value(v, r->main->limit_req_status,
                                       hlv_http_limit_req_status);
}


static void *
hlv_http_limit_req_create_conf(hlv_conf_t *cf)
{
    /* limits: an empty array, made when a level applies a zone */
    return hlv_palloc_init<hlv_http_limit_req_conf_t>(cf->pool);
}


static char *
hlv_http_limit_req_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_limit_req_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_limit_req_conf_t *>(child);

    (void) cf;

    // Inherited as a whole or not at all: one limit at this level replaces all those of the
    // parent.
    if (conf->limits.elts == NULL) {
        conf->limits = prev->limits;
    }

    // Merged first, because the level for delays is derived from the final value.
    hlv_conf_merge_uint_value(conf->limit_log_level, prev->limit_log_level,
                              HLV_LOG_ERR);

    /* delays one step less severe, info staying info */
    conf->delay_log_level = (conf->limit_log_level == HLV_LOG_INFO)
                            ? HLV_LOG_INFO : conf->limit_log_level + 1;

    hlv_conf_merge_uint_value(conf->status_code, prev->status_code,
                              HLV_HTTP_SERVICE_UNAVAILABLE);
    hlv_conf_merge_value(conf->dry_run, prev->dry_run, 0);

    return HLV_CONF_OK;
}


/* a positive count no larger than its thousandths can hold, or -1 */
static hlv_int_t
hlv_http_limit_req_count(u_char *p, size_t len)
{
    hlv_int_t  n;

    n = hlv_atoi(p, len);

    // The upper bound is what lets both directives multiply the result by 1000 without overflow.
    return (n <= 0 || n > HLV_HTTP_LIMIT_REQ_MAX_VALUE) ? -1 : n;
}


static char *
hlv_http_limit_req_zone(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    size_t                              len;
    ssize_t                             size;
    hlv_int_t                           rate, scale;
    hlv_str_t                          *value, name, s;
    hlv_uint_t                          i;
    hlv_http_limit_req_ctx_t           *ctx;

    enum { LIMIT_ZONE, LIMIT_RATE };

    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("zone"), LIMIT_ZONE },
        { hlv_string("rate"), LIMIT_RATE },
        { hlv_null_string, 0 }
    };

    (void) conf;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    ctx = hlv_http_limit_zone_ctx<hlv_http_limit_req_ctx_t>(cf);
    if (ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    // These values stand when a parameter is not given: one request per second, and an empty name
    // and a size of 0 handed on to the binding.
    size = 0;
    rate = 1;
    scale = 1;
    name.len = 0;

    for (i = 2; i < cf->args->nelts; i++) {

        switch (hlv_conf_match_param(&value[i], params, &s)) {

        case LIMIT_ZONE:
            if (hlv_http_limit_zone_param(cf, &value[i], &s, &name, &size)
                != HLV_OK)
            {
                return HLV_CONF_ERROR;
            }

            // Goes on with the loop, not just out of the switch; code after the switch is reached
            // only by a parameter not recognised.
            continue;

        case LIMIT_RATE:
            len = s.len;

            // The length test asks for at least one character before the suffix. Without a suffix
            // the number is read as requests per second.
            if (len > 3 && hlv_strncmp(s.data + len - 3, "r/s", 3) == 0) {
                scale = 1;
                len -= 3;

            } else if (len > 3
                       && hlv_strncmp(s.data + len - 3, "r/m", 3) == 0)
            {
                scale = 60;
                len -= 3;
            }

            rate = hlv_http_limit_req_count(s.data, len);

            if (rate == -1) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid rate \"%V\"", &value[i]);
                return HLV_CONF_ERROR;
            }

            continue;
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[i]);
        return HLV_CONF_ERROR;
    }

    // 30r/m becomes 30 * 1000 / 60 = 500, half a request per second. The smallest rate, 1r/m,
    // rounds down to 16, so the result is not 0, which the delay computation needs as it divides
    // by it.
    ctx->rate = rate * 1000 / scale;

    return hlv_http_limit_zone_bind(cf, cmd, &name, size,
                                    &hlv_http_limit_req_module, ctx,
                                    hlv_http_limit_req_init_zone);
}


static char *
hlv_http_limit_req(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *lrcf = static_cast<hlv_http_limit_req_conf_t *>(conf);

    char                        *rv;
    hlv_int_t                    burst, delay, n, param;
    hlv_str_t                   *value, s;
    hlv_uint_t                   i;
    hlv_shm_zone_t              *shm_zone;
    hlv_http_limit_req_limit_t  *limit;

    enum { LIMIT_ZONE, LIMIT_BURST, LIMIT_DELAY };

    static const hlv_conf_param_name_t  params[] = {
        { hlv_string("zone"), LIMIT_ZONE },
        { hlv_string("burst"), LIMIT_BURST },
        { hlv_string("delay"), LIMIT_DELAY },
        { hlv_null_string, 0 }
    };

    value = hlv_array_elts<hlv_str_t>(cf->args);

    shm_zone = NULL;
    // Without burst, a request that comes ahead of the rate is rejected; without delay, any excess
    // within the burst is held back.
    burst = 0;
    delay = 0;

    for (i = 1; i < cf->args->nelts; i++) {

        param = hlv_conf_match_param(&value[i], params, &s);

        switch (param) {

        case LIMIT_ZONE:
            shm_zone = hlv_shared_memory_add(cf, &s, 0,
                                             &hlv_http_limit_req_module);
            if (shm_zone == NULL) {
                return HLV_CONF_ERROR;
            }

            continue;

        case LIMIT_BURST:
        case LIMIT_DELAY:
            // An explicit 0 is refused for both; leaving the parameter out has that effect.
            n = hlv_http_limit_req_count(s.data, s.len);

            if (n == -1) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid %s value \"%V\"",
                                   param == LIMIT_BURST ? "burst" : "delay",
                                   &value[i]);
                return HLV_CONF_ERROR;
            }

            *(param == LIMIT_BURST ? &burst : &delay) = n;

            continue;
        }

        // Puts the threshold at the largest value accepted, so requests within the burst pass
        // without a timer. Of nodelay and delay, the one given later wins.
        if (value[i].len == 7 && hlv_strcmp(value[i].data, "nodelay") == 0) {
            delay = HLV_HTTP_LIMIT_REQ_MAX_VALUE;
            continue;
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[i]);
        return HLV_CONF_ERROR;
    }

    // The parameters come in any order, so a missing zone shows only after the loop.
    if (shm_zone == NULL) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"zone\" parameter",
                           &cmd->name);
        return HLV_CONF_ERROR;
    }

    rv = hlv_http_limit_push(cf, &lrcf->limits, shm_zone, &limit);
    if (rv != HLV_CONF_OK) {
        return rv;
    }

    limit->shm_zone = shm_zone;
    // Into thousandths, to compare directly with the excess: burst=20 becomes 20000. The bound on
    // the parsed counts keeps both products in range.
    limit->burst = burst * 1000;
    limit->delay = delay * 1000;

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_limit_req_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_limit_req_vars);
}


static hlv_int_t
hlv_http_limit_req_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_PREACCESS_PHASE,
                                      hlv_http_limit_req_handler);
}
