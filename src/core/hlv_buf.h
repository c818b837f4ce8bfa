#ifndef HLV_BUF_H_INCLUDED_
#define HLV_BUF_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <hlv_buf.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef void *            hlv_buf_tag_t;

/*
 * A file range at most this long goes out copied into memory whatever
 * sendfile says: below it the copy costs less than sendfile() and the
 * extra system call it takes beside the header's.
 */
#define HLV_SENDFILE_MIN  (16 * 1024)

typedef struct hlv_buf_s  hlv_buf_t;

struct hlv_buf_s {
    u_char          *pos;
    u_char          *last;
    off_t            file_pos;
    off_t            file_last;

    u_char          *start;         /* start of buffer */
    u_char          *end;           /* end of buffer */
    hlv_buf_tag_t    tag;
    hlv_file_t      *file;
    hlv_buf_t       *shadow;


    /* the buf's content could be changed */
    unsigned         temporary:1;

    /*
     * the buf's content is in a memory cache or in a read only memory
     * and must not be changed
     */
    unsigned         memory:1;

    /* the buf's content is mmap()ed and must not be changed */
    unsigned         mmap:1;

    unsigned         recycled:1;
    unsigned         in_file:1;
    unsigned         flush:1;
    unsigned         sync:1;
    unsigned         last_buf:1;
    unsigned         last_in_chain:1;

    unsigned         last_shadow:1;
    unsigned         temp_file:1;

    int              num;
};


struct hlv_chain_s {
    hlv_buf_t    *buf;
    hlv_chain_t  *next;
};


typedef struct {
    hlv_int_t    num;
    size_t       size;
} hlv_bufs_t;


typedef hlv_int_t (*hlv_output_chain_filter_pt)(void *ctx, hlv_chain_t *in);

typedef struct hlv_output_chain_ctx_s  hlv_output_chain_ctx_t;

struct hlv_output_chain_ctx_s {
    hlv_buf_t                   *buf;
    hlv_chain_t                 *in;
    hlv_chain_t                 *free;
    hlv_chain_t                 *busy;

    unsigned                     sendfile:1;
    unsigned                     directio:1;
    unsigned                     unaligned:1;
    unsigned                     need_in_memory:1;
    unsigned                     need_in_temp:1;
    unsigned                     aio:1;

    off_t                        alignment;

    hlv_pool_t                  *pool;
    hlv_int_t                    allocated;
    hlv_bufs_t                   bufs;
    hlv_buf_tag_t                tag;

    hlv_output_chain_filter_pt   output_filter;
    void                        *filter_ctx;

    /* called by hlv_output_chain, with filter_ctx, before it reads file
     * data into memory: how many bytes it may read now; 0 holds the rest
     * back until the chain is called again (its owner wakes the request).
     * Null: no bound. */
    off_t                      (*read_ahead)(void *data);
};


typedef struct {
    hlv_chain_t                 *out;
    hlv_chain_t                **last;
    hlv_connection_t            *connection;
    hlv_pool_t                  *pool;
    off_t                        limit;
} hlv_chain_writer_ctx_t;


/* what a chain sender returns on failure: the pointer value -1 */
#define HLV_CHAIN_ERROR     ((hlv_chain_t *) HLV_ERROR)


#define hlv_buf_in_memory(b)       ((b)->temporary || (b)->memory || (b)->mmap)
#define hlv_buf_in_memory_only(b)  (hlv_buf_in_memory(b) && !(b)->in_file)

#define hlv_buf_special(b)                                                   \
    (((b)->flush || (b)->last_buf || (b)->sync)                              \
     && !hlv_buf_in_memory(b) && !(b)->in_file)

#define hlv_buf_sync_only(b)                                                 \
    ((b)->sync && !hlv_buf_in_memory(b)                                      \
     && !(b)->in_file && !(b)->flush && !(b)->last_buf)

#define hlv_buf_size(b)                                                      \
    (hlv_buf_in_memory(b) ? (off_t) ((b)->last - (b)->pos):                  \
                            ((b)->file_last - (b)->file_pos))

hlv_buf_t *hlv_create_temp_buf(hlv_pool_t *pool, size_t size);
hlv_chain_t *hlv_create_chain_of_bufs(hlv_pool_t *pool, hlv_bufs_t *bufs);


#define hlv_alloc_buf(pool)  hlv_palloc_type<hlv_buf_t>(pool)
#define hlv_calloc_buf(pool) hlv_pcalloc_type<hlv_buf_t>(pool)

hlv_chain_t *hlv_alloc_chain_link(hlv_pool_t *pool);
#define hlv_free_chain(pool, cl)                                             \
    (cl)->next = (pool)->chain;                                              \
    (pool)->chain = (cl)



hlv_int_t hlv_output_chain(hlv_output_chain_ctx_t *ctx, hlv_chain_t *in);
hlv_int_t hlv_chain_writer(void *ctx, hlv_chain_t *in);

hlv_int_t hlv_chain_add_copy(hlv_pool_t *pool, hlv_chain_t **chain,
    hlv_chain_t *in);
hlv_chain_t *hlv_chain_get_free_buf(hlv_pool_t *p, hlv_chain_t **free);
void hlv_chain_update_chains(hlv_pool_t *p, hlv_chain_t **free,
    hlv_chain_t **busy, hlv_chain_t **out, hlv_buf_tag_t tag);

off_t hlv_chain_coalesce_file(hlv_chain_t **in, off_t limit);

hlv_chain_t *hlv_chain_update_sent(hlv_chain_t *in, off_t sent);

/* reports a malformed buffer ("what t:.. r:.. f:.. ...") and hits the debug point */
void hlv_buf_bad(hlv_log_t *log, const char *what, hlv_buf_t *b);

HLV_C_END

#endif /* HLV_BUF_H_INCLUDED_ */
