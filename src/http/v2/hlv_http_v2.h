#ifndef HLV_HTTP_V2_H_INCLUDED_
#define HLV_HTTP_V2_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_v2_encode.h>


#define HLV_HTTP_V2_STATE_BUFFER_SIZE      16

#define HLV_HTTP_V2_DEFAULT_WEIGHT         16

/* the fake connection's output waits in the connection's queue */
#define HLV_HTTP_V2_BUFFERED               0x02


typedef struct hlv_http_v2_connection_s  hlv_http_v2_connection_t;
typedef struct hlv_http_v2_node_s        hlv_http_v2_node_t;
typedef struct hlv_http_v2_stream_s      hlv_http_v2_stream_t;
typedef struct hlv_http_v2_out_frame_s   hlv_http_v2_out_frame_t;


/*
 * A reader state: consumes from [pos, end) and returns where it stopped,
 * or null once the connection has been finalised.
 */
typedef u_char *(*hlv_http_v2_handler_pt)(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);


typedef struct {
    hlv_str_t                    name;
    hlv_str_t                    value;
} hlv_http_v2_header_t;


typedef struct {
    hlv_uint_t                   sid;
    size_t                       length;
    size_t                       padding;

    unsigned                     flags:8;

    unsigned                     incomplete:1;
    unsigned                     keep_pool:1;

    /* HPACK */
    unsigned                     parse_name:1;
    unsigned                     parse_value:1;
    unsigned                     index:1;
    hlv_http_v2_header_t         header;
    size_t                       header_limit;
    u_char                       field_state;
    u_char                      *field_start;
    u_char                      *field_end;
    size_t                       field_rest;
    hlv_pool_t                  *pool;

    hlv_http_v2_stream_t        *stream;

    u_char                       buffer[HLV_HTTP_V2_STATE_BUFFER_SIZE];
    size_t                       buffer_used;
    hlv_http_v2_handler_pt       handler;
} hlv_http_v2_state_t;


/*
 * The decoder's dynamic table: a ring of entry records over a ring of
 * bytes; the k-th entry ever inserted sits at entries[k % allocated], the
 * live ones are numbers deleted to added - 1, evicted records free for
 * reuse are numbers reused to deleted - 1.
 */
typedef struct {
    hlv_http_v2_header_t       **entries;

    hlv_uint_t                   added;
    hlv_uint_t                   deleted;
    hlv_uint_t                   reused;
    hlv_uint_t                   allocated;

    size_t                       size;
    size_t                       free;
    u_char                      *storage;
    u_char                      *pos;
} hlv_http_v2_hpack_t;


/*
 * The encoder's view of the client's dynamic table: the fields the
 * response blocks inserted, newest last; entry k of all inserted sits at
 * entries[k % HLV_HTTP_V2_ENC_ENTRIES].  It may forget entries the client
 * still holds, never hold one the client has evicted.
 */
#define HLV_HTTP_V2_ENC_ENTRIES            32
#define HLV_HTTP_V2_ENC_FIELD              72

typedef struct {
    uint16_t                     name_len;
    uint16_t                     value_len;
    hlv_uint_t                   name_index;   /* static, 0: data */
    u_char                       data[HLV_HTTP_V2_ENC_FIELD];
} hlv_http_v2_enc_entry_t;

typedef struct {
    hlv_http_v2_enc_entry_t     *entries;
    /* by static name: the entry last used, looked at first */
    uint32_t                    *hints;
    hlv_uint_t                   added;
    hlv_uint_t                   deleted;
    size_t                       size;
} hlv_http_v2_hpack_enc_t;


/* the output buffer: frames written in place, sent ahead of what the
 * queue holds after it, 64 KiB from the connection's working pool */
#define HLV_HTTP_V2_OUT_BUFFER_SIZE        65536


struct hlv_http_v2_out_frame_s {
    hlv_http_v2_out_frame_t     *next;
    hlv_chain_t                 *first;
    hlv_chain_t                 *last;

    /* called by the send loop after each write of the queue: HLV_OK when
     * the frame is fully sent and disposed of, HLV_AGAIN to keep it */
    hlv_int_t                  (*handler)(hlv_http_v2_connection_t *h2c,
                                    hlv_http_v2_out_frame_t *frame);

    hlv_http_v2_stream_t        *stream;
    size_t                       length;

    unsigned                     blocked:1;
    unsigned                     fin:1;
};


struct hlv_http_v2_connection_s {
    hlv_connection_t            *connection;
    hlv_http_connection_t       *http_connection;

    off_t                        total_bytes;
    off_t                        payload_bytes;

    hlv_uint_t                   processing;
    hlv_uint_t                   frames;
    hlv_uint_t                   idle;
    hlv_uint_t                   priority_limit;

    hlv_uint_t                   pushing;
    hlv_uint_t                   concurrent_pushes;

    size_t                       send_window;
    size_t                       recv_window;
    size_t                       init_window;

    size_t                       frame_size;

    hlv_queue_t                  waiting;

    hlv_http_v2_state_t          state;

    hlv_http_v2_hpack_t          hpack;
    hlv_http_v2_hpack_enc_t      enc;

    /* the output buffer as a frame of the queue while it holds bytes */
    hlv_http_v2_out_frame_t      out;
    hlv_chain_t                  out_link;
    hlv_buf_t                   *out_buf;

    hlv_pool_t                  *pool;

    hlv_http_v2_out_frame_t     *free_frames;
    hlv_connection_t            *free_fake_connections;

    hlv_http_v2_node_t         **streams_index;

    hlv_http_v2_out_frame_t     *last_out;
    /* the oldest of the DATA frames at the head of the queue, which the
     * blocked and control frames go behind; null for none */
    hlv_http_v2_out_frame_t     *last_data;
    /* header blocks (HEADERS, PUSH_PROMISE) of the queue: none may go into
     * the output buffer meanwhile, so the client decodes all in the order
     * they were encoded */
    hlv_uint_t                   queued_blocks;

    hlv_queue_t                  dependencies;
    hlv_queue_t                  closed;

    hlv_uint_t                   closed_nodes;
    hlv_uint_t                   last_sid;
    hlv_uint_t                   last_push;

    time_t                       lingering_time;

    /* a graceful shutdown: how long the client may take to answer the PING
     * sent with the first GOAWAY */
    hlv_event_t                  drain;

    unsigned                     settings_ack:1;
    unsigned                     table_update:1;
    /* the client's table became smaller than the default: the encoder
     * keeps nothing in it */
    unsigned                     enc_off:1;
    unsigned                     out_queued:1;
    unsigned                     blocked:1;
    unsigned                     goaway:1;
    unsigned                     push_disabled:1;
    unsigned                     draining:1;
};


struct hlv_http_v2_node_s {
    hlv_uint_t                   id;
    hlv_http_v2_node_t          *index;
    hlv_http_v2_node_t          *parent;     /* HLV_HTTP_V2_ROOT under root */
    hlv_queue_t                  queue;
    hlv_queue_t                  children;
    hlv_queue_t                  reuse;
    hlv_uint_t                   rank;
    hlv_uint_t                   weight;
    double                       rel_weight;
    hlv_http_v2_stream_t        *stream;

    /* closed before the client ended it: its late frames are dropped */
    unsigned                     reset:1;
};

#define HLV_HTTP_V2_ROOT  ((hlv_http_v2_node_t *) -1)


struct hlv_http_v2_stream_s {
    hlv_http_request_t          *request;
    hlv_http_v2_connection_t    *connection;
    hlv_http_v2_node_t          *node;

    hlv_uint_t                   queued;

    /* may become negative after a SETTINGS change of the initial window */
    ssize_t                      send_window;
    size_t                       recv_window;

    hlv_buf_t                   *preread;

    hlv_uint_t                   frames;
    hlv_http_v2_out_frame_t     *free_frames;
    hlv_chain_t                 *free_frame_headers;
    hlv_chain_t                 *free_bufs;

    hlv_queue_t                  queue;

    hlv_array_t                 *cookies;

    hlv_pool_t                  *pool;

    unsigned                     waiting:1;
    unsigned                     blocked:1;
    unsigned                     exhausted:1;
    unsigned                     in_closed:1;
    unsigned                     out_closed:1;
    unsigned                     rst_sent:1;
    unsigned                     no_flow_control:1;
    unsigned                     skip_data:1;
};


HLV_C_BEGIN

/* HPACK */

hlv_str_t *hlv_http_v2_get_static_name(hlv_uint_t index);
hlv_str_t *hlv_http_v2_get_static_value(hlv_uint_t index);

hlv_int_t hlv_http_v2_get_indexed_header(hlv_http_v2_connection_t *h2c,
    hlv_uint_t index, hlv_uint_t name_only);
hlv_int_t hlv_http_v2_add_header(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_header_t *header);
hlv_int_t hlv_http_v2_table_size(hlv_http_v2_connection_t *h2c, size_t size);

/*
 * A response field: its name the static entry index, or name (lower-cased)
 * when index is 0.  With indexing, a field the client's table holds is one
 * index and another goes into it; without, a literal the table never sees.
 * Blocks must reach the client in the order they were encoded.  Room: 2 +
 * 4 + name + 4 + value bytes, tmp as for the strings.
 */
u_char *hlv_http_v2_encode_field(hlv_http_v2_connection_t *h2c, u_char *pos,
    hlv_uint_t index, hlv_str_t *name, u_char *value, size_t len, u_char *tmp,
    hlv_uint_t indexing);

/* with indexing: the value as it is, not Huffman-coded */
#define HLV_HTTP_V2_ENC_RAW                2

HLV_C_END


typedef struct {
    size_t                       recv_buffer_size = HLV_CONF_UNSET_SIZE;
    u_char                      *recv_buffer;
} hlv_http_v2_main_conf_t;


typedef struct {
    size_t                       pool_size = HLV_CONF_UNSET_SIZE;
    hlv_uint_t                   concurrent_streams = HLV_CONF_UNSET_UINT;
    hlv_uint_t                   concurrent_pushes = HLV_CONF_UNSET_UINT;
    size_t                       preread_size = HLV_CONF_UNSET_SIZE;
    hlv_uint_t                   streams_index_mask = HLV_CONF_UNSET_UINT;
} hlv_http_v2_srv_conf_t;


typedef struct {
    size_t                       chunk_size = HLV_CONF_UNSET_SIZE;

    hlv_flag_t                   push_preload = HLV_CONF_UNSET;

    hlv_flag_t                   push = HLV_CONF_UNSET;
    hlv_array_t                 *pushes;
} hlv_http_v2_loc_conf_t;


/* request headers that pushed requests copy from the client's request */
typedef struct {
    hlv_str_t                    name;
    hlv_uint_t                   offset;
    hlv_uint_t                   hash;
    hlv_http_header_t           *hh;
} hlv_http_v2_parse_header_t;


HLV_C_BEGIN

/* host, accept-encoding, accept-language, user-agent */
extern hlv_http_v2_parse_header_t  hlv_http_v2_parse_headers[4];

hlv_int_t hlv_http_v2_parse_header(hlv_http_request_t *r,
    hlv_http_v2_parse_header_t *header, hlv_str_t *value);
hlv_int_t hlv_http_v2_parse_path(hlv_http_request_t *r, hlv_str_t *value);
/* Connection, Keep-Alive and the other fields HTTP/2 never carries */
hlv_uint_t hlv_http_v2_connection_header(hlv_str_t *name);
void hlv_http_v2_run_request_handler(hlv_event_t *ev);

/* response bodies: the copy filter asks how much of a file a stream may
 * read now */
off_t hlv_http_v2_read_ahead(hlv_http_request_t *r);

/* request bodies: the HTTP core's body reader hands a stream's here */
hlv_int_t hlv_http_v2_read_request_body(hlv_http_request_t *r);
hlv_int_t hlv_http_v2_read_unbuffered_request_body(hlv_http_request_t *r);

/* connections: the HTTP core's entry */
void hlv_http_v2_init(hlv_event_t *rev);

void hlv_http_v2_finalize_connection(hlv_http_v2_connection_t *h2c,
    hlv_uint_t status);
hlv_int_t hlv_http_v2_send_output_queue(hlv_http_v2_connection_t *h2c);

void hlv_http_v2_queue_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame);
void hlv_http_v2_queue_blocked_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame);
void hlv_http_v2_queue_ordered_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame);
void hlv_http_v2_find_last_data(hlv_http_v2_connection_t *h2c);

/* a frame of a payload of up to 15 bytes, its buffer empty */
hlv_http_v2_out_frame_t *hlv_http_v2_get_frame(hlv_http_v2_connection_t *h2c,
    size_t length);

/*
 * Room for size bytes at the end of the output buffer, null without it;
 * the bytes written are added with hlv_http_v2_out_commit.
 */
u_char *hlv_http_v2_out_reserve(hlv_http_v2_connection_t *h2c, size_t size);
void hlv_http_v2_out_commit(hlv_http_v2_connection_t *h2c, u_char *last);
hlv_int_t hlv_http_v2_send_goaway(hlv_http_v2_connection_t *h2c,
    hlv_uint_t status);
hlv_int_t hlv_http_v2_send_rst_stream(hlv_http_v2_connection_t *h2c,
    hlv_uint_t sid, hlv_uint_t status);
hlv_int_t hlv_http_v2_send_window_update(hlv_http_v2_connection_t *h2c,
    hlv_uint_t sid, size_t window);
hlv_int_t hlv_http_v2_terminate_stream(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_stream_t *stream, hlv_uint_t status);

/* the 1 KiB pools header blocks are decoded into and streams live in,
 * kept by the worker for the next streams */
hlv_pool_t *hlv_http_v2_get_stream_pool(hlv_log_t *log);
void hlv_http_v2_free_stream_pool(hlv_pool_t *pool);

/* streams: the HTTP core's request close hands a request with one here */
hlv_http_v2_stream_t *hlv_http_v2_create_stream(hlv_http_v2_connection_t *h2c,
    hlv_uint_t push);
void hlv_http_v2_close_stream(hlv_http_v2_stream_t *stream, hlv_int_t rc);

hlv_http_v2_node_t *hlv_http_v2_get_node_by_id(hlv_http_v2_connection_t *h2c,
    hlv_uint_t sid, hlv_uint_t alloc);
void hlv_http_v2_set_dependency(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_node_t *node, hlv_uint_t depend, hlv_uint_t exclusive);
void hlv_http_v2_node_children_update(hlv_http_v2_node_t *node);

HLV_C_END


#endif /* HLV_HTTP_V2_H_INCLUDED_ */
