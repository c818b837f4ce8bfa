#ifndef HLV_EVENT_TIMER_H_INCLUDED_
#define HLV_EVENT_TIMER_H_INCLUDED_

#ifndef HLV_EVENT_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_event.h> before <hlv_event_timer.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define HLV_TIMER_INFINITE  (hlv_msec_t) -1

/* a re-armed timer that moves by less than this stays where it is */
#define HLV_TIMER_LAZY_DELAY  300


hlv_int_t hlv_event_timer_init(hlv_log_t *log);
hlv_msec_t hlv_event_find_timer(void);
void hlv_event_expire_timers(void);
hlv_int_t hlv_event_no_timers_left(void);


extern hlv_rbtree_t  hlv_event_timer_rbtree;


static inline void
hlv_event_del_timer(hlv_event_t *ev)
{
    hlv_rbtree_delete(&hlv_event_timer_rbtree, &ev->timer);

    ev->timer.left = NULL;
    ev->timer.right = NULL;
    ev->timer.parent = NULL;

    ev->timer_set = 0;
}


static inline void
hlv_event_add_timer(hlv_event_t *ev, hlv_msec_t timer)
{
    hlv_msec_t      key;
    hlv_msec_int_t  diff;

    key = hlv_current_msec + timer;

    if (ev->timer_set) {

        /*
         * keep-alive and read timeouts are re-armed on every call:
         * a small move is not worth a tree operation
         */

        diff = (hlv_msec_int_t) (key - ev->timer.key);

        if (hlv_abs(diff) < HLV_TIMER_LAZY_DELAY) {
            return;
        }

        hlv_event_del_timer(ev);
    }

    ev->timer.key = key;

    hlv_rbtree_insert(&hlv_event_timer_rbtree, &ev->timer);

    ev->timer_set = 1;
}

HLV_C_END

#endif /* HLV_EVENT_TIMER_H_INCLUDED_ */
