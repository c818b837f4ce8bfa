/*
 * Implements growable arrays of equal-sized elements in pool memory. An array that ends where its
 * pool block's used part ends grows in place; otherwise it moves to a larger area, and the old one
 * stays with the pool. A pointer to an element is therefore good only until the next push.
 */
#include <hlv_config.h>
#include <hlv_core.h>


/* a caller that misreads a container would corrupt what lies past it */

void
hlv_elt_size_mismatch(const char *what, size_t size, size_t want)
{
    (void) fprintf(stderr, "%s of %zu-byte elements read as %zu-byte ones\n",
                   what, size, want);
    abort();
}


hlv_array_t *
hlv_array_create(hlv_pool_t *p, hlv_uint_t n, size_t size)
{
    hlv_array_t *a;

    a = (hlv_array_t *) hlv_palloc(p, sizeof(hlv_array_t));
    if (a == NULL) {
        return NULL;
    }

    if (hlv_array_init(a, p, n, size) != HLV_OK) {
        return NULL;
    }

    return a;
}


// Memory goes back only if it is the last used part of the block. The elements are tried first,
// because hlv_array_create() puts the header before them.
void
hlv_array_destroy(hlv_array_t *a)
{
    hlv_pool_t  *p;

    p = a->pool;

    if ((u_char *) a->elts + a->size * a->nalloc == p->d.last) {
        p->d.last -= a->size * a->nalloc;
    }

    if ((u_char *) a + sizeof(hlv_array_t) == p->d.last) {
        p->d.last = (u_char *) a;
    }
}


void *
hlv_array_push(hlv_array_t *a)
{
    void        *elt, *nw;
    size_t       size;
    hlv_uint_t   nalloc;
    hlv_pool_t  *p;

    if (a->nelts == a->nalloc) {

        /* the array is full */

        size = a->size * a->nalloc;

        p = a->pool;

        if ((u_char *) a->elts + size == p->d.last
            && p->d.last + a->size <= p->d.end)
        {
            /* the array was the last allocation and the block has room */

            p->d.last += a->size;
            a->nalloc++;

        } else {
            /* an array made with room for none gets room for one */

            nalloc = a->nalloc ? 2 * a->nalloc : 1;

            // Doubling keeps copies rare: room for 4 becomes room for 8. On failure the array is
            // unchanged.
            nw = hlv_palloc(p, nalloc * a->size);
            if (nw == NULL) {
                return NULL;
            }

            hlv_memcpy(nw, a->elts, size);
            a->elts = nw;
            a->nalloc = nalloc;
        }
    }

    elt = (u_char *) a->elts + a->size * a->nelts;
    a->nelts++;

    return elt;
}


void *
hlv_array_push_n(hlv_array_t *a, hlv_uint_t n)
{
    void        *elt, *nw;
    size_t       size;
    hlv_uint_t   nalloc;
    hlv_pool_t  *p;

    size = n * a->size;

    if (a->nelts + n > a->nalloc) {

        p = a->pool;

        if ((u_char *) a->elts + a->size * a->nalloc == p->d.last
            && p->d.last + size <= p->d.end)
        {
            // Adds room for all n, even if some slots were free: 3 used of 4 plus 2 gives 6.
            p->d.last += size;
            a->nalloc += n;

        } else {
            // Doubles the larger count, so the new elements fit: room for 4 and n of 10 gives 20.
            nalloc = 2 * ((n >= a->nalloc) ? n : a->nalloc);

            nw = hlv_palloc(p, nalloc * a->size);
            if (nw == NULL) {
                return NULL;
            }

            hlv_memcpy(nw, a->elts, a->nelts * a->size);
            a->elts = nw;
            a->nalloc = nalloc;
        }
    }

    elt = (u_char *) a->elts + a->size * a->nelts;
    a->nelts += n;

    return elt;
}
