#ifndef HLV_OPEN_FILE_CACHE_H_INCLUDED_
#define HLV_OPEN_FILE_CACHE_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_open_file_cache.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

#define HLV_OPEN_FILE_DIRECTIO_OFF  HLV_MAX_OFF_T_VALUE

/*
 * A file that would not go out with sendfile() anyway is answered from
 * memory; a cache holds at most HLV_OPEN_FILE_MEMORY_TOTAL bytes of them.
 */
#define HLV_OPEN_FILE_MEMORY_MAX    HLV_SENDFILE_MIN
#define HLV_OPEN_FILE_MEMORY_TOTAL  (4 * 1024 * 1024)


/*
 * What a cached regular file's response says of it, built once: the
 * texts of its Last-Modified, ETag and Content-Length, and its bytes
 * when it is small.  Each request that uses it holds a reference until
 * its pool goes; the entry holds one while the texts are current.
 */
typedef struct hlv_open_file_cache_s  hlv_open_file_cache_t;

typedef struct {
    hlv_uint_t               refs;
    hlv_file_uniq_t          uniq;
    time_t                   mtime;
    off_t                    size;

    hlv_str_t                last_modified;
    hlv_str_t                etag;
    hlv_str_t                content_length;

    /*
     * the file's first len bytes: all size of them up to
     * HLV_OPEN_FILE_MEMORY_MAX, above it the head a caller asked for, or
     * NULL
     */
    u_char                  *data;
    size_t                   len;

    /*
     * the callers': which of their own writes into the file in place the
     * held bytes have seen (0 when read)
     */
    hlv_uint_t               tag;

    /*
     * one caller's form of the held bytes, built once from them and freed
     * with them (hlv_open_file_data_keep); its bytes count in the cache's
     * memory while the data is the entry's
     */
    void                    *kept;
    size_t                   kept_len;

    /* the cache whose memory counts these bytes, NULL once dropped */
    hlv_open_file_cache_t   *cache;
} hlv_open_file_data_t;


typedef struct {
    hlv_fd_t                 fd;
    hlv_file_uniq_t          uniq;
    time_t                   mtime;
    off_t                    size;
    off_t                    fs_size;
    off_t                    directio;
    size_t                   read_ahead;

    hlv_err_t                err;
    char                    *failed;

    time_t                   valid;

    hlv_uint_t               min_uses;

    size_t                   disable_symlinks_from;
    unsigned                 disable_symlinks:2;

    unsigned                 test_dir:1;
    unsigned                 test_only:1;
    unsigned                 log:1;
    unsigned                 errors:1;
    unsigned                 events:1;

    unsigned                 is_dir:1;
    unsigned                 is_file:1;
    unsigned                 is_link:1;
    unsigned                 is_exec:1;
    unsigned                 is_directio:1;

    /* in: the caller sends the file and wants its hlv_open_file_data_t */
    unsigned                 want_data:1;

    /* in, with want_data: of a larger file, keep this many first bytes */
    size_t                   want_head;

    /* out: the texts and perhaps the bytes, alive while the pool is */
    hlv_open_file_data_t    *data;
} hlv_open_file_info_t;


typedef struct hlv_cached_open_file_s  hlv_cached_open_file_t;

struct hlv_cached_open_file_s {
    hlv_rbtree_node_t        node;
    hlv_queue_t              queue;

    u_char                  *name;
    time_t                   created;
    time_t                   accessed;

    hlv_fd_t                 fd;
    hlv_file_uniq_t          uniq;
    time_t                   mtime;
    off_t                    size;
    off_t                    fs_size;
    hlv_err_t                err;

    uint32_t                 uses;

    size_t                   disable_symlinks_from;
    unsigned                 disable_symlinks:2;

    unsigned                 count:24;
    unsigned                 close:1;
    unsigned                 use_event:1;

    unsigned                 is_dir:1;
    unsigned                 is_file:1;
    unsigned                 is_link:1;
    unsigned                 is_exec:1;
    unsigned                 is_directio:1;

    hlv_event_t             *event;

    hlv_open_file_data_t    *data;
};


struct hlv_open_file_cache_s {
    hlv_rbtree_t             rbtree;
    hlv_rbtree_node_t        sentinel;
    hlv_queue_t              expire_queue;

    hlv_uint_t               current;
    hlv_uint_t               max;
    time_t                   inactive;

    /* bytes of file contents the entries hold */
    size_t                   memory;

    /* the entry found last, in the tree */
    hlv_cached_open_file_t  *last;
};


typedef struct {
    hlv_open_file_cache_t   *cache;
    hlv_cached_open_file_t  *file;
    hlv_uint_t               min_uses;
    hlv_log_t               *log;
    hlv_open_file_data_t    *data;
} hlv_open_file_cache_cleanup_t;


hlv_open_file_cache_t *hlv_open_file_cache_init(hlv_pool_t *pool,
    hlv_uint_t max, time_t inactive);
hlv_int_t hlv_open_cached_file(hlv_open_file_cache_t *cache, hlv_str_t *name,
    hlv_open_file_info_t *of, hlv_pool_t *pool);
void *hlv_open_file_data_keep(hlv_open_file_data_t *d, size_t len,
    hlv_log_t *log);

HLV_C_END

#endif /* HLV_OPEN_FILE_CACHE_H_INCLUDED_ */
