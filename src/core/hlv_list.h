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


/*
 * Typed access for C++ callers; the element size is checked as for arrays.
 * A walk goes part by part and sees what is pushed while it runs:
 *
 *     for (hlv_open_file_t &file : hlv_list_items<hlv_open_file_t>(list)) {
 */

template <typename T>
static inline hlv_list_t *
hlv_list_create_type(hlv_pool_t *pool, hlv_uint_t n)
{
    return hlv_list_create(pool, n, sizeof(T));
}

template <typename T>
static inline hlv_int_t
hlv_list_init_type(hlv_list_t *list, hlv_pool_t *pool, hlv_uint_t n)
{
    return hlv_list_init(list, pool, n, sizeof(T));
}

template <typename T>
static inline T *
hlv_list_push_type(hlv_list_t *list)
{
    hlv_check_elt_size<T>("list", list->size);
    return static_cast<T *>(hlv_list_push(list));
}


/* the position of an element: a part and an index in it, or the end */
template <typename T>
struct hlv_list_iter_t {
    hlv_list_part_t  *part;
    hlv_uint_t        i;

    /* past the parts that have nothing left to give */
    void settle() {
        while (part != NULL && i >= part->nelts) {
            part = part->next;
            i = 0;
        }
    }

    T &operator*() const { return static_cast<T *>(part->elts)[i]; }

    hlv_list_iter_t &operator++() {
        i++;
        settle();
        return *this;
    }

    bool operator!=(const hlv_list_iter_t &other) const {
        return part != other.part || i != other.i;
    }
};


template <typename T>
struct hlv_list_items_t {
    hlv_list_t  *list;

    hlv_list_iter_t<T> begin() const {
        hlv_list_iter_t<T>  it = { &list->part, 0 };

        it.settle();
        return it;
    }

    hlv_list_iter_t<T> end() const { return { NULL, 0 }; }
};


/* as with arrays, a list left all zero walks as an empty one */
template <typename T>
static inline hlv_list_items_t<T>
hlv_list_items(hlv_list_t *list)
{
    if (list->size) {
        hlv_check_elt_size<T>("list", list->size);
    }

    return { list };
}

#endif /* HLV_LIST_H_INCLUDED_ */
