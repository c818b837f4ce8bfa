#ifndef HLV_HTTP_CACHE_H_INCLUDED_
#define HLV_HTTP_CACHE_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_cache.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define HLV_HTTP_CACHE_MISS          1
#define HLV_HTTP_CACHE_BYPASS        2
#define HLV_HTTP_CACHE_EXPIRED       3
#define HLV_HTTP_CACHE_STALE         4
#define HLV_HTTP_CACHE_UPDATING      5
#define HLV_HTTP_CACHE_REVALIDATED   6
#define HLV_HTTP_CACHE_HIT           7
/* only a result of the lookup: not to be stored */
#define HLV_HTTP_CACHE_SCARCE        8

#define HLV_HTTP_CACHE_KEY_LEN       16
#define HLV_HTTP_CACHE_ETAG_LEN      128
#define HLV_HTTP_CACHE_VARY_LEN      128

#define HLV_HTTP_CACHE_VERSION       5

/* the header record's 16-bit offsets: a cached buffer may not exceed it */
#define HLV_HTTP_CACHE_MAX_BUFFER    65535


typedef struct {
    hlv_uint_t                       status;
    time_t                           valid;
} hlv_http_cache_valid_t;


typedef struct {
    hlv_rbtree_node_t                node;
    hlv_queue_t                      queue;

    u_char                           key[HLV_HTTP_CACHE_KEY_LEN
                                         - sizeof(hlv_rbtree_key_t)];

    unsigned                         count:20;
    unsigned                         uses:10;
    unsigned                         valid_msec:10;
    unsigned                         error:10;
    unsigned                         exists:1;
    unsigned                         updating:1;
    unsigned                         deleting:1;

    hlv_file_uniq_t                  uniq;
    time_t                           expire;
    time_t                           valid_sec;
    size_t                           body_start;
    off_t                            fs_size;
    hlv_msec_t                       lock_time;

    /* the header record's rewrites in place: a copy held of an older one
     * is out of date */
    hlv_uint_t                       rewrites;
} hlv_http_file_cache_node_t;


struct hlv_http_cache_s {
    hlv_file_t                       file;
    hlv_array_t                      keys;
    uint32_t                         crc32;
    u_char                           key[HLV_HTTP_CACHE_KEY_LEN];
    u_char                           main[HLV_HTTP_CACHE_KEY_LEN];

    hlv_file_uniq_t                  uniq;
    /* the node's rewrites when it was looked up */
    hlv_uint_t                       rewrites;
    /* the start of the file, or all of it, kept by the open file cache */
    hlv_open_file_data_t            *data;
    time_t                           valid_sec;
    time_t                           updating_sec;
    time_t                           error_sec;
    time_t                           last_modified;
    time_t                           date;

    hlv_str_t                        etag;
    hlv_str_t                        vary;
    u_char                           variant[HLV_HTTP_CACHE_KEY_LEN];

    size_t                           buffer_size;
    size_t                           header_start;
    size_t                           body_start;
    off_t                            length;
    off_t                            fs_size;

    hlv_uint_t                       min_uses;
    hlv_uint_t                       error;
    hlv_uint_t                       valid_msec;

    hlv_buf_t                       *buf;

    hlv_http_file_cache_t           *file_cache;
    hlv_http_file_cache_node_t      *node;

    hlv_msec_t                       lock_timeout;
    hlv_msec_t                       lock_age;
    hlv_msec_t                       lock_time;
    hlv_msec_t                       wait_time;

    hlv_event_t                      wait_event;

    unsigned                         lock:1;
    unsigned                         waiting:1;

    unsigned                         updated:1;
    unsigned                         updating:1;
    unsigned                         exists:1;
    unsigned                         temp_file:1;
    unsigned                         secondary:1;
    unsigned                         update_variant:1;
    unsigned                         background:1;

    unsigned                         stale_updating:1;
    unsigned                         stale_error:1;

    /* buf is data's bytes, read only: a form kept with those fits */
    unsigned                         held:1;
};


/* the start of every cache file, as it lies on disk */
typedef struct {
    uint64_t                         version;
    int64_t                          valid_sec;
    int64_t                          updating_sec;
    int64_t                          error_sec;
    int64_t                          last_modified;
    int64_t                          date;
    uint32_t                         crc32;
    uint16_t                         valid_msec;
    uint16_t                         header_start;
    uint16_t                         body_start;
    u_char                           etag_len;
    u_char                           etag[HLV_HTTP_CACHE_ETAG_LEN];
    u_char                           vary_len;
    u_char                           vary[HLV_HTTP_CACHE_VARY_LEN];
    u_char                           variant[HLV_HTTP_CACHE_KEY_LEN];
} hlv_http_file_cache_header_t;

static_assert(offsetof(hlv_http_file_cache_header_t, crc32) == 48
              && offsetof(hlv_http_file_cache_header_t, header_start) == 54
              && offsetof(hlv_http_file_cache_header_t, etag_len) == 58
              && offsetof(hlv_http_file_cache_header_t, vary_len) == 187
              && offsetof(hlv_http_file_cache_header_t, variant) == 316
              && sizeof(hlv_http_file_cache_header_t) == 336,
              "the cache file's header record keeps its layout");


typedef struct {
    hlv_rbtree_t                     rbtree;
    hlv_rbtree_node_t                sentinel;
    hlv_queue_t                      queue;
    hlv_atomic_t                     cold;
    hlv_atomic_t                     loading;
    off_t                            size;
    hlv_uint_t                       count;
    hlv_uint_t                       watermark;
} hlv_http_file_cache_sh_t;


struct hlv_http_file_cache_s {
    hlv_http_file_cache_sh_t        *sh;
    hlv_slab_pool_t                 *shpool;

    hlv_path_t                      *path;

    off_t                            min_free;
    off_t                            max_size;
    size_t                           bsize;

    time_t                           inactive;

    time_t                           fail_time;

    hlv_uint_t                       files;
    hlv_uint_t                       loader_files;
    hlv_msec_t                       last;
    hlv_msec_t                       loader_sleep;
    hlv_msec_t                       loader_threshold;

    hlv_uint_t                       manager_files;
    hlv_msec_t                       manager_sleep;
    hlv_msec_t                       manager_threshold;

    hlv_shm_zone_t                  *shm_zone;

    hlv_uint_t                       use_temp_path;
                                     /* unsigned use_temp_path:1 */
};


hlv_int_t hlv_http_file_cache_new(hlv_http_request_t *r);
hlv_int_t hlv_http_file_cache_create(hlv_http_request_t *r);
void hlv_http_file_cache_create_key(hlv_http_request_t *r);
/* the cache file's name under path, built once */
hlv_int_t hlv_http_file_cache_name(hlv_http_request_t *r, hlv_path_t *path);
hlv_int_t hlv_http_file_cache_open(hlv_http_request_t *r);
hlv_int_t hlv_http_file_cache_set_header(hlv_http_request_t *r, u_char *buf);
void hlv_http_file_cache_update(hlv_http_request_t *r, hlv_temp_file_t *tf);
void hlv_http_file_cache_update_header(hlv_http_request_t *r);
/* HLV_OK, or HLV_DECLINED (logged) when the open file's size disagrees
 * with the stored answer's length (-1: not known) */
hlv_int_t hlv_http_file_cache_check_size(hlv_http_request_t *r,
    off_t length);
hlv_int_t hlv_http_cache_send(hlv_http_request_t *r);
void hlv_http_file_cache_free(hlv_http_cache_t *c, hlv_temp_file_t *tf);
time_t hlv_http_file_cache_valid(hlv_array_t *cache_valid, hlv_uint_t status);

/* the 32 hexadecimal digits of a key, file names' last part */
u_char *hlv_http_file_cache_hex_key(u_char *p, const u_char *key);
/* a file's size on disk in whole blocks of the cache's bsize */
off_t hlv_http_file_cache_fs_size(hlv_http_file_cache_t *cache,
    off_t fs_size);

/*
 * post is the module's shared-settings record: it is the zone's owner
 * tag and the module whose caches a zone name is looked up in.
 */
char *hlv_http_file_cache_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
char *hlv_http_file_cache_valid_set_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);

/*
 * The upstream's steps, in the order of an exchange: the lookup before
 * connecting (HLV_OK: answer from the cache; HLV_DECLINED: go to the
 * backend; HLV_BUSY: waiting for the lock; HLV_ERROR; or a cached error
 * status), the cached answer (HLV_DONE, the output's result or 40), a
 * stale or revalidated answer when the backend fails or says 304 (HLV_OK:
 * the exchange was ended with it), then what the relay keeps.
 */
hlv_int_t hlv_http_upstream_cache(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
hlv_int_t hlv_http_upstream_cache_send(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
hlv_int_t hlv_http_upstream_cache_stale(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_uint_t ft_type, bool if_error);
hlv_int_t hlv_http_upstream_cache_revalidate(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
/* a response to a request with credentials is kept for others only when
 * its Cache-Control says it may be (public, s-maxage, must-revalidate) */
bool hlv_http_upstream_cache_shareable(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
void hlv_http_upstream_cache_intercepted(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_uint_t status);
hlv_int_t hlv_http_upstream_cache_prepare(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
void hlv_http_upstream_cache_temp_path(hlv_http_request_t *r,
    hlv_temp_file_t *tf);
void hlv_http_upstream_cache_commit(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
void hlv_http_upstream_cache_release(hlv_http_request_t *r,
    hlv_http_upstream_t *u);
void hlv_http_upstream_cache_finalize(hlv_http_request_t *r,
    hlv_http_upstream_t *u, hlv_int_t rc);

/* the zone's init: the index, or the previous generation's one */
hlv_int_t hlv_http_file_cache_init(hlv_shm_zone_t *shm_zone, void *data);
hlv_msec_t hlv_http_file_cache_manager(void *data);
void hlv_http_file_cache_loader(void *data);



HLV_C_END

#endif /* HLV_HTTP_CACHE_H_INCLUDED_ */
