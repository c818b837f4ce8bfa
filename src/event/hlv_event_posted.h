#ifndef HLV_EVENT_POSTED_H_INCLUDED_
#define HLV_EVENT_POSTED_H_INCLUDED_

#ifndef HLV_EVENT_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_event.h> before <hlv_event_posted.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

/* an event already posted stays where it is */
static inline void
hlv_post_event(hlv_event_t *ev, hlv_queue_t *q)
{
    if (!ev->posted) {
        ev->posted = 1;
        hlv_queue_insert_tail(q, &ev->queue);
    }
}


static inline void
hlv_delete_posted_event(hlv_event_t *ev)
{
    ev->posted = 0;
    hlv_queue_remove(&ev->queue);
}


void hlv_event_process_posted(hlv_cycle_t *cycle, hlv_queue_t *posted);
void hlv_event_move_posted_next(hlv_cycle_t *cycle);


extern hlv_queue_t  hlv_posted_accept_events;
extern hlv_queue_t  hlv_posted_next_events;
extern hlv_queue_t  hlv_posted_events;

HLV_C_END

#endif /* HLV_EVENT_POSTED_H_INCLUDED_ */
