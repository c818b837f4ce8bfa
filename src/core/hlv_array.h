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

/* a container's element size is not the one its caller asked for */
void hlv_elt_size_mismatch(const char *what, size_t size, size_t want);

HLV_C_END


/*
 * Typed access for C++ callers.  The sanitizer build checks that the array
 * holds elements of the type asked for; elsewhere it costs nothing.
 */

template <typename T>
static inline void
hlv_check_elt_size(const char *what, size_t size)
{
#if (HLV_CHECK_TYPES)
    if (size != sizeof(T)) {
        hlv_elt_size_mismatch(what, size, sizeof(T));
    }
#else
    (void) what;
    (void) size;
#endif
}

template <typename T>
static inline hlv_array_t *
hlv_array_create_type(hlv_pool_t *p, hlv_uint_t n)
{
    return hlv_array_create(p, n, sizeof(T));
}

template <typename T>
static inline hlv_int_t
hlv_array_init_type(hlv_array_t *a, hlv_pool_t *p, hlv_uint_t n)
{
    return hlv_array_init(a, p, n, sizeof(T));
}

/* an array left all zero, never initialised, holds nothing to misread */
template <typename T>
static inline T *
hlv_array_elts(hlv_array_t *a)
{
    if (a->size) {
        hlv_check_elt_size<T>("array", a->size);
    }

    return static_cast<T *>(a->elts);
}

template <typename T>
static inline T *
hlv_array_push_type(hlv_array_t *a)
{
    hlv_check_elt_size<T>("array", a->size);
    return static_cast<T *>(hlv_array_push(a));
}

template <typename T>
static inline T *
hlv_array_push_n_type(hlv_array_t *a, hlv_uint_t n)
{
    hlv_check_elt_size<T>("array", a->size);
    return static_cast<T *>(hlv_array_push_n(a, n));
}

#endif /* HLV_ARRAY_H_INCLUDED_ */
