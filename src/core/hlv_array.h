#ifndef HLV_ARRAY_H_INCLUDED_
#define HLV_ARRAY_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_array.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct {
    void        *elts;
    hlv_uint_t   nelts;
    size_t       size;
    hlv_uint_t   nalloc;
    hlv_pool_t  *pool;
} hlv_array_t;

hlv_array_t *hlv_array_create(hlv_pool_t *p, hlv_uint_t n, size_t size);
void hlv_array_destroy(hlv_array_t *a);
void *hlv_array_push(hlv_array_t *a);
void *hlv_array_push_n(hlv_array_t *a, hlv_uint_t n);


static inline hlv_int_t
hlv_array_init(hlv_array_t *array, hlv_pool_t *pool, hlv_uint_t n, size_t size)
{
    array->nelts = 0;
    array->size = size;
    array->nalloc = n;
    array->pool = pool;

    array->elts = hlv_palloc(pool, n * size);
    if (array->elts == NULL) {
        return HLV_ERROR;
    }

    return HLV_OK;
}

HLV_C_END

/* typed access for C++ callers */
template <typename T>
static inline T *
hlv_array_elts(hlv_array_t *a)
{
    return static_cast<T *>(a->elts);
}

template <typename T>
static inline T *
hlv_array_push_type(hlv_array_t *a)
{
    return static_cast<T *>(hlv_array_push(a));
}

#endif /* HLV_ARRAY_H_INCLUDED_ */
