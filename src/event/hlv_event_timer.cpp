#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


hlv_rbtree_t              hlv_event_timer_rbtree;
static hlv_rbtree_node_t  hlv_event_timer_sentinel;


hlv_int_t
hlv_event_timer_init(hlv_log_t *log)
{
    (void) log;

    hlv_rbtree_init(&hlv_event_timer_rbtree, &hlv_event_timer_sentinel,
                    hlv_rbtree_insert_timer_value);

    return HLV_OK;
}


hlv_msec_t
hlv_event_find_timer(void)
{
    hlv_msec_int_t      timer;
    hlv_rbtree_node_t  *node, *root, *sentinel;

    if (hlv_event_timer_rbtree.root == &hlv_event_timer_sentinel) {
        return HLV_TIMER_INFINITE;
    }

    root = hlv_event_timer_rbtree.root;
    sentinel = hlv_event_timer_rbtree.sentinel;

    node = hlv_rbtree_min(root, sentinel);

    timer = (hlv_msec_int_t) (node->key - hlv_current_msec);

    return (hlv_msec_t) (timer > 0 ? timer : 0);
}


void
hlv_event_expire_timers(void)
{
    hlv_event_t        *ev;
    hlv_rbtree_node_t  *node, *root, *sentinel;

    sentinel = hlv_event_timer_rbtree.sentinel;

    for ( ;; ) {
        /* handlers add and delete timers: start from the root each time */
        root = hlv_event_timer_rbtree.root;

        if (root == sentinel) {
            return;
        }

        node = hlv_rbtree_min(root, sentinel);

        if ((hlv_msec_int_t) (node->key - hlv_current_msec) > 0) {
            return;
        }

        ev = (hlv_event_t *) ((char *) node - offsetof(hlv_event_t, timer));

        hlv_rbtree_delete(&hlv_event_timer_rbtree, &ev->timer);

        ev->timer.left = NULL;
        ev->timer.right = NULL;
        ev->timer.parent = NULL;

        ev->timer_set = 0;

        ev->timedout = 1;

        ev->handler(ev);
    }
}


hlv_int_t
hlv_event_no_timers_left(void)
{
    hlv_event_t        *ev;
    hlv_rbtree_node_t  *node, *root, *sentinel;

    sentinel = hlv_event_timer_rbtree.sentinel;
    root = hlv_event_timer_rbtree.root;

    if (root == sentinel) {
        return HLV_OK;
    }

    for (node = hlv_rbtree_min(root, sentinel);
         node;
         node = hlv_rbtree_next(&hlv_event_timer_rbtree, node))
    {
        ev = (hlv_event_t *) ((char *) node - offsetof(hlv_event_t, timer));

        if (!ev->cancelable) {
            return HLV_AGAIN;
        }
    }

    /* only cancelable timers left */

    return HLV_OK;
}
