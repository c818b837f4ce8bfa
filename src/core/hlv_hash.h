#ifndef HLV_HASH_H_INCLUDED_
#define HLV_HASH_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_hash.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct {
    void             *value;
    u_short           len;
    u_char            name[1];
} hlv_hash_elt_t;


typedef struct {
    hlv_hash_elt_t  **buckets;
    hlv_uint_t        size;
} hlv_hash_t;


typedef struct {
    hlv_hash_t        hash;
    void             *value;
} hlv_hash_wildcard_t;


typedef struct {
    hlv_str_t         key;
    hlv_uint_t        key_hash;
    void             *value;
} hlv_hash_key_t;


typedef hlv_uint_t (*hlv_hash_key_pt) (u_char *data, size_t len);


typedef struct {
    hlv_hash_t            hash;
    hlv_hash_wildcard_t  *wc_head;
    hlv_hash_wildcard_t  *wc_tail;
} hlv_hash_combined_t;


typedef struct {
    hlv_hash_t       *hash;
    hlv_hash_key_pt   key;

    hlv_uint_t        max_size;
    hlv_uint_t        bucket_size;

    char             *name;
    hlv_pool_t       *pool;
    hlv_pool_t       *temp_pool;
} hlv_hash_init_t;


#define HLV_HASH_SMALL            1
#define HLV_HASH_LARGE            2

#define HLV_HASH_LARGE_ASIZE      16384
#define HLV_HASH_LARGE_HSIZE      10007

#define HLV_HASH_WILDCARD_KEY     1
#define HLV_HASH_READONLY_KEY     2


typedef struct {
    hlv_uint_t        hsize;

    hlv_pool_t       *pool;
    hlv_pool_t       *temp_pool;

    hlv_array_t       keys;
    hlv_array_t      *keys_hash;

    hlv_array_t       dns_wc_head;
    hlv_array_t      *dns_wc_head_hash;

    hlv_array_t       dns_wc_tail;
    hlv_array_t      *dns_wc_tail_hash;
} hlv_hash_keys_arrays_t;


typedef struct hlv_table_elt_s  hlv_table_elt_t;

struct hlv_table_elt_s {
    hlv_uint_t        hash;
    hlv_str_t         key;
    hlv_str_t         value;
    u_char           *lowcase_key;
    hlv_table_elt_t  *next;
};


void *hlv_hash_find(hlv_hash_t *hash, hlv_uint_t key, u_char *name,
    size_t len);
void *hlv_hash_find_wc_head(hlv_hash_wildcard_t *hwc, u_char *name,
    size_t len);
void *hlv_hash_find_wc_tail(hlv_hash_wildcard_t *hwc, u_char *name,
    size_t len);
void *hlv_hash_find_combined(hlv_hash_combined_t *hash, hlv_uint_t key,
    u_char *name, size_t len);

hlv_int_t hlv_hash_init(hlv_hash_init_t *hinit, hlv_hash_key_t *names,
    hlv_uint_t nelts);
hlv_int_t hlv_hash_wildcard_init(hlv_hash_init_t *hinit,
    hlv_hash_key_t *names, hlv_uint_t nelts);

#define hlv_hash(key, c)   ((hlv_uint_t) (key) * 31 + (c))

hlv_uint_t hlv_hash_key(u_char *data, size_t len);
hlv_uint_t hlv_hash_key_lc(u_char *data, size_t len);
hlv_uint_t hlv_hash_strlow(u_char *dst, u_char *src, size_t n);

hlv_int_t hlv_hash_keys_array_init(hlv_hash_keys_arrays_t *ha,
    hlv_uint_t type);
hlv_int_t hlv_hash_add_key(hlv_hash_keys_arrays_t *ha, hlv_str_t *key,
    void *value, hlv_uint_t flags);

HLV_C_END


/* the element layout that the builder's size arithmetic assumes */
static_assert(offsetof(hlv_hash_elt_t, len) == sizeof(void *));
static_assert(offsetof(hlv_hash_elt_t, name) == sizeof(void *) + 2);

#endif /* HLV_HASH_H_INCLUDED_ */
