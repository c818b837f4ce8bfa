#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>


hlv_queue_t  hlv_posted_accept_events;
hlv_queue_t  hlv_posted_next_events;
hlv_queue_t  hlv_posted_events;


void
hlv_event_process_posted(hlv_cycle_t *cycle, hlv_queue_t *posted)
{
    hlv_queue_t  *q;
    hlv_event_t  *ev;

    (void) cycle;

    while (!hlv_queue_empty(posted)) {

        q = hlv_queue_head(posted);
        ev = hlv_queue_data(q, hlv_event_t, queue);

        hlv_delete_posted_event(ev);

        ev->handler(ev);
    }
}


void
hlv_event_move_posted_next(hlv_cycle_t *cycle)
{
    hlv_queue_t  *q;
    hlv_event_t  *ev;

    (void) cycle;

    for (q = hlv_queue_head(&hlv_posted_next_events);
         q != hlv_queue_sentinel(&hlv_posted_next_events);
         q = hlv_queue_next(q))
    {
        ev = hlv_queue_data(q, hlv_event_t, queue);

        ev->ready = 1;
        ev->available = -1;
    }

    hlv_queue_add(&hlv_posted_events, &hlv_posted_next_events);
    hlv_queue_init(&hlv_posted_next_events);
}
