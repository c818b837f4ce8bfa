#ifndef HLV_HTTP_SSI_FILTER_MODULE_H_INCLUDED_
#define HLV_HTTP_SSI_FILTER_MODULE_H_INCLUDED_

/*
 * The include command parser's state, shared by the filter and its fuzz
 * target: the parser runs over one buffer at a time and keeps whatever a
 * command cut by a buffer's end needs in the context.
 */

#ifndef HLV_HTTP_H_INCLUDED_
#error "hlv_http_ssi_filter_module.h needs hlv_http.h first"
#endif


#define HLV_HTTP_SSI_MAX_PARAMS       16

#define HLV_HTTP_SSI_COMMAND_LEN      32
#define HLV_HTTP_SSI_PARAM_LEN        32
#define HLV_HTTP_SSI_PARAMS_N         4

#define HLV_HTTP_SSI_ERROR            1

#define HLV_HTTP_SSI_BUFFERED         0x01


typedef struct {
    hlv_str_t                  name;
    hlv_uint_t                 key;
    hlv_str_t                  value;
} hlv_http_ssi_var_t;


typedef struct {
    hlv_str_t                  name;
    hlv_chain_t               *bufs;
    hlv_uint_t                 count;
} hlv_http_ssi_block_t;


typedef struct {
    hlv_buf_t                 *buf;

    u_char                    *pos;
    u_char                    *copy_start;
    u_char                    *copy_end;

    hlv_uint_t                 key;
    hlv_str_t                  command;
    hlv_array_t                params;
    hlv_table_elt_t           *param;
    hlv_table_elt_t            params_array[HLV_HTTP_SSI_PARAMS_N];

    hlv_chain_t               *in;
    hlv_chain_t               *out;
    hlv_chain_t              **last_out;
    hlv_chain_t               *busy;
    hlv_chain_t               *free;

    hlv_uint_t                 state;
    hlv_uint_t                 saved_state;
    size_t                     saved;
    size_t                     looked;

    size_t                     value_len;

    hlv_list_t                *variables;
    hlv_array_t               *blocks;

    hlv_uint_t                 ncaptures;
    int                       *captures;
    u_char                    *captures_data;

    unsigned                   conditional:2;
    unsigned                   encoding:2;
    unsigned                   block:1;
    unsigned                   output:1;
    unsigned                   output_chosen:1;

    hlv_http_request_t        *wait;
    void                      *value_buf;
    hlv_str_t                  timefmt;
    hlv_str_t                  errmsg;
} hlv_http_ssi_ctx_t;


/* a context as a response to be parsed starts with; HLV_OK or HLV_ERROR */
hlv_int_t hlv_http_ssi_init_ctx(hlv_http_request_t *r,
    hlv_http_ssi_ctx_t *ctx, size_t value_len);

/*
 * Parses ctx->buf from ctx->pos on: HLV_OK for a complete command (name,
 * key and params set), HLV_HTTP_SSI_ERROR for a malformed one (skipped),
 * HLV_AGAIN at the buffer's end, HLV_ERROR when memory runs out.  The
 * plain text seen is copy_start..copy_end.
 */
hlv_int_t hlv_http_ssi_parse(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx);

#endif /* HLV_HTTP_SSI_FILTER_MODULE_H_INCLUDED_ */
