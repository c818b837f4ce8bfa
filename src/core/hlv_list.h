#ifndef HLV_LIST_H_INCLUDED_
#define HLV_LIST_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_list.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct hlv_list_part_s  hlv_list_part_t;

struct hlv_list_part_s {
    void             *elts;
    hlv_uint_t        nelts;
    hlv_list_part_t  *next;
};


typedef struct {
    hlv_list_part_t  *last;
    hlv_list_part_t   part;
    size_t            size;
    hlv_uint_t        nalloc;
    hlv_pool_t       *pool;
} hlv_list_t;


hlv_list_t *hlv_list_create(hlv_pool_t *pool, hlv_uint_t n, size_t size);

static inline hlv_int_t
hlv_list_init(hlv_list_t *list, hlv_pool_t *pool, hlv_uint_t n, size_t size)
{
    list->part.elts = hlv_palloc(pool, n * size);
    if (list->part.elts == NULL) {
        return HLV_ERROR;
    }

    list->part.nelts = 0;
    list->part.next = NULL;
    list->last = &list->part;
    list->size = size;
    list->nalloc = n;
    list->pool = pool;

    return HLV_OK;
}

void *hlv_list_push(hlv_list_t *list);

HLV_C_END

#endif /* HLV_LIST_H_INCLUDED_ */
