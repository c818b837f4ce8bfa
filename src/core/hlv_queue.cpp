#include <hlv_config.h>
#include <hlv_core.h>


/*
 * find the middle queue element if the queue has odd number of elements
 * or the first element of the queue's second part otherwise
 */

hlv_queue_t *
hlv_queue_middle(hlv_queue_t *queue)
{
    hlv_queue_t  *middle, *next;

    middle = hlv_queue_head(queue);

    if (middle == hlv_queue_last(queue)) {
        return middle;
    }

    next = hlv_queue_head(queue);

    for ( ;; ) {
        middle = hlv_queue_next(middle);

        next = hlv_queue_next(next);

        if (next == hlv_queue_last(queue)) {
            return middle;
        }

        next = hlv_queue_next(next);

        if (next == hlv_queue_last(queue)) {
            return middle;
        }
    }
}


/* the stable insertion sort */

void
hlv_queue_sort(hlv_queue_t *queue,
    hlv_int_t (*cmp)(const hlv_queue_t *, const hlv_queue_t *))
{
    hlv_queue_t  *q, *prev, *next;

    q = hlv_queue_head(queue);

    if (q == hlv_queue_last(queue)) {
        return;
    }

    for (q = hlv_queue_next(q); q != hlv_queue_sentinel(queue); q = next) {

        prev = hlv_queue_prev(q);
        next = hlv_queue_next(q);

        hlv_queue_remove(q);

        do {
            if (cmp(prev, q) <= 0) {
                break;
            }

            prev = hlv_queue_prev(prev);

        } while (prev != hlv_queue_sentinel(queue));

        hlv_queue_insert_after(prev, q);
    }
}
