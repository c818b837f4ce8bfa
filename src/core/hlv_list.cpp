/*
 * Creates pool-allocated lists and appends to them by chaining parts of equal capacity, so a push
 * does not move elements handed out earlier.
 */
#include <hlv_config.h>
#include <hlv_core.h>


hlv_list_t *
hlv_list_create(hlv_pool_t *pool, hlv_uint_t n, size_t size)
{
    hlv_list_t  *list;

    list = (hlv_list_t *) hlv_palloc(pool, sizeof(hlv_list_t));
    if (list == NULL) {
        return NULL;
    }

    if (hlv_list_init(list, pool, n, size) != HLV_OK) {
        return NULL;
    }

    return list;
}


// Returns an uninitialized slot that is already counted in nelts, so the caller must fill it.
void *
hlv_list_push(hlv_list_t *l)
{
    void             *elt;
    hlv_list_part_t  *last;

    last = l->last;

    if (last->nelts == l->nalloc) {

        /* the last part is full, allocate a new list part */

        last = (hlv_list_part_t *) hlv_palloc(l->pool, sizeof(hlv_list_part_t));
        if (last == NULL) {
            return NULL;
        }

        last->elts = hlv_palloc(l->pool, l->nalloc * l->size);
        if (last->elts == NULL) {
            return NULL;
        }

        last->nelts = 0;
        last->next = NULL;

        // Linking waits until both allocations have succeeded, so a failed push leaves the list
        // unchanged.
        l->last->next = last;
        l->last = last;
    }

    elt = (char *) last->elts + l->size * last->nelts;
    last->nelts++;

    return elt;
}
