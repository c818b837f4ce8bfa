#ifndef HLV_EVENT_PIPE_H_INCLUDED_
#define HLV_EVENT_PIPE_H_INCLUDED_

#ifndef HLV_EVENT_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_event.h> before <hlv_event_pipe.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

typedef struct hlv_event_pipe_s  hlv_event_pipe_t;

typedef hlv_int_t (*hlv_event_pipe_input_filter_pt)(hlv_event_pipe_t *p,
    hlv_buf_t *buf);
typedef hlv_int_t (*hlv_event_pipe_output_filter_pt)(void *data,
    hlv_chain_t *chain);


struct hlv_event_pipe_s {
    hlv_connection_t  *upstream;
    hlv_connection_t  *downstream;

    /* raw buffers ready to receive; the first may be partly filled */
    hlv_chain_t       *free_raw_bufs;
    /*
     * raw buffers whose memory went back to the heap while nothing moved,
     * their descriptors kept for the next read (not counted in allocated)
     */
    hlv_chain_t       *hollow_raw_bufs;
    /* the caller's buffer the preread bytes came in: not one of allocated */
    hlv_buf_t         *preread_buf;
    /* body buffers made by the input filter, appended through last_in */
    hlv_chain_t       *in;
    hlv_chain_t      **last_in;

    /* body buffers in the temporary file, not yet passed on */
    hlv_chain_t       *out;
    /* spare links with buffer descriptors */
    hlv_chain_t       *free;
    /* passed to the output filter and not yet sent */
    hlv_chain_t       *busy;

    /*
     * called by the reading side with one complete raw buffer: appends
     * shadow body buffers to in, or hands the buffer back with
     * hlv_event_pipe_add_free_buf; may lower length and set upstream_done;
     * HLV_ERROR aborts the pipe
     */
    hlv_event_pipe_input_filter_pt   input_filter;
    void                            *input_ctx;

    /*
     * called by the writing side with a chain (null to flush); HLV_ERROR
     * marks downstream_error, anything else is success
     */
    hlv_event_pipe_output_filter_pt  output_filter;
    void                            *output_ctx;

    unsigned           read:1;
    unsigned           cacheable:1;
    unsigned           single_buf:1;
    unsigned           free_bufs:1;
    unsigned           upstream_done:1;
    unsigned           upstream_error:1;
    unsigned           upstream_eof:1;
    unsigned           upstream_blocked:1;
    unsigned           downstream_done:1;
    unsigned           downstream_error:1;
    /*
     * write the temporary file afresh from 0 once all of it was sent;
     * never while the client connection uses sendfile
     */
    unsigned           cyclic_temp_file:1;

    hlv_int_t          allocated;
    hlv_bufs_t         bufs;
    hlv_buf_tag_t      tag;

    ssize_t            busy_size;

    off_t              read_length;
    off_t              length;

    off_t              max_temp_file_size;
    ssize_t            temp_file_write_size;

    hlv_msec_t         read_timeout;
    hlv_msec_t         send_timeout;
    ssize_t            send_lowat;

    hlv_pool_t        *pool;
    hlv_log_t         *log;

    /*
     * body bytes that came with the response header: preread_size of them
     * from the first buffer's last on; the buffer then serves as a raw one
     */
    hlv_chain_t       *preread_bufs;
    size_t             preread_size;
    hlv_buf_t         *buf_to_file;

    size_t             limit_rate;
    time_t             start_sec;

    hlv_temp_file_t   *temp_file;

    int                num;
};


hlv_int_t hlv_event_pipe(hlv_event_pipe_t *p, hlv_int_t do_write);
hlv_int_t hlv_event_pipe_copy_input_filter(hlv_event_pipe_t *p,
    hlv_buf_t *buf);
hlv_int_t hlv_event_pipe_add_free_buf(hlv_event_pipe_t *p, hlv_buf_t *b);

/* appends a body buffer's link to in, as input filters do */
static inline void
hlv_event_pipe_append_in(hlv_event_pipe_t *p, hlv_chain_t *cl)
{
    if (p->in) {
        *p->last_in = cl;

    } else {
        p->in = cl;
    }

    p->last_in = &cl->next;
}

HLV_C_END

#endif /* HLV_EVENT_PIPE_H_INCLUDED_ */
