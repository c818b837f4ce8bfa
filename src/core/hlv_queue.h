/*
 * Provides an intrusive circular doubly linked list: the links are embedded in the callers'
 * structures, and a separate hlv_queue_t acts as head and sentinel. An empty queue is a sentinel
 * linked to itself, so linking and unlinking need no NULL checks. The linking macros expand to
 * several statements and evaluate their arguments repeatedly, so they need braces under an if and
 * arguments without side effects. Nothing is allocated or freed here.
 */
#ifndef HLV_QUEUE_H_INCLUDED_
#define HLV_QUEUE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_queue.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct hlv_queue_s  hlv_queue_t;

struct hlv_queue_s {
    hlv_queue_t  *prev;
    hlv_queue_t  *next;
};


#define hlv_queue_init(q)                                                     \
    (q)->prev = q;                                                            \
    (q)->next = q


#define hlv_queue_empty(h)                                                    \
    (h == (h)->prev)


/* The order matters: x takes over the old (h)->next before that link is overwritten. */
#define hlv_queue_insert_head(h, x)                                           \
    (x)->next = (h)->next;                                                    \
    (x)->next->prev = x;                                                      \
    (x)->prev = h;                                                            \
    (h)->next = x


/* The sentinel is linked like an element, so h may be any element here. */
#define hlv_queue_insert_after   hlv_queue_insert_head


#define hlv_queue_insert_tail(h, x)                                           \
    (x)->prev = (h)->prev;                                                    \
    (x)->prev->next = x;                                                      \
    (x)->next = h;                                                            \
    (h)->prev = x


#define hlv_queue_insert_before   hlv_queue_insert_tail


/* On an empty queue this yields the sentinel, which must not be given to hlv_queue_data(). */
#define hlv_queue_head(h)                                                     \
    (h)->next


#define hlv_queue_last(h)                                                     \
    (h)->prev


#define hlv_queue_sentinel(h)                                                 \
    (h)


#define hlv_queue_next(q)                                                     \
    (q)->next


#define hlv_queue_prev(q)                                                     \
    (q)->prev


/* Only the neighbours change; x keeps its old links until it is inserted again. */
#define hlv_queue_remove(x)                                                   \
    (x)->next->prev = (x)->prev;                                              \
    (x)->prev->next = (x)->next


/* Moves q and all that follows it to n, whose former links are overwritten. With a, b, c, d in h
   and q at c, h keeps a, b and n gets c, d. */
#define hlv_queue_split(h, q, n)                                              \
    (n)->prev = (h)->prev;                                                    \
    (n)->prev->next = n;                                                      \
    (n)->next = q;                                                            \
    (h)->prev = (q)->prev;                                                    \
    (h)->prev->next = h;                                                      \
    (q)->prev = n;


/* Appends the elements of n to h. The sentinel n is left with stale links and needs
   hlv_queue_init() before reuse. */
#define hlv_queue_add(h, n)                                                   \
    (h)->prev->next = (n)->next;                                              \
    (n)->next->prev = (h)->prev;                                              \
    (h)->prev = (n)->prev;                                                    \
    (h)->prev->next = h;


/* Steps back from the embedded link to the start of its structure, so link must name the very
   field that was queued. */
#define hlv_queue_data(q, type, link)                                         \
    ((type *) ((u_char *) (q) - offsetof(type, link)))


hlv_queue_t *hlv_queue_middle(hlv_queue_t *queue);
void hlv_queue_sort(hlv_queue_t *queue,
    hlv_int_t (*cmp)(const hlv_queue_t *, const hlv_queue_t *));

HLV_C_END

#endif /* HLV_QUEUE_H_INCLUDED_ */
