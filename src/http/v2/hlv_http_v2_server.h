/*
 * Gives the server side of HTTP/2 one set of prototypes and lookups, so that the reader, the
 * stream code and the request code can call one another across files. The state functions take the
 * connection and a byte range from pos to end and return a pointer; hlv_http_v2_state_save() takes
 * a handler as well. The inline helpers resolve configuration through the context of the
 * connection's http_connection.
 */
#ifndef HLV_HTTP_V2_SERVER_H_INCLUDED_
#define HLV_HTTP_V2_SERVER_H_INCLUDED_

/*
 * What the files of a server connection share: the reader's states and
 * the steps one file hands to another.  Nothing outside src/http/v2
 * includes it.
 */

#ifndef HLV_HTTP_V2_H_INCLUDED_
#error "include <hlv_http_v2.h> before <hlv_http_v2_server.h>"
#include <the build stops at the error above>
#endif


/* Eight characters, the fixed length of the opaque data in an HTTP/2 PING frame; a replacement has
   to keep that length. */
#define HLV_HTTP_V2_DRAIN_PING          "shutdown"

/* Looked up on each call instead of being kept in h2c, so a change of conf_ctx takes effect at the
   next call. */
static inline hlv_http_core_srv_conf_t *
hlv_http_v2_cscf(hlv_http_v2_connection_t *h2c)
{
    return hlv_http_conf_ctx_srv_conf<hlv_http_core_srv_conf_t>(
               h2c->http_connection->conf_ctx, hlv_http_core_module);
}

/* Comes from the connection's context and not from a request, so a location chosen for one stream
   has no effect here. */
static inline hlv_http_core_loc_conf_t *
hlv_http_v2_clcf(hlv_http_v2_connection_t *h2c)
{
    return hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
               h2c->http_connection->conf_ctx, hlv_http_core_module);
}

static inline hlv_http_v2_srv_conf_t *
hlv_http_v2_h2scf(hlv_http_v2_connection_t *h2c)
{
    return hlv_http_conf_ctx_srv_conf<hlv_http_v2_srv_conf_t>(
               h2c->http_connection->conf_ctx, hlv_http_v2_module);
}


/* hlv_http_v2_close_stream() makes this the connection's read handler once no stream is open and
   the connection is not blocked. */
void hlv_http_v2_handle_connection_handler(hlv_event_t *rev);
hlv_int_t hlv_http_v2_send_goaway_upto(hlv_http_v2_connection_t *h2c,
    hlv_uint_t sid, hlv_uint_t status);
hlv_int_t hlv_http_v2_send_control(hlv_http_v2_connection_t *h2c,
    u_char *wire, u_char *end);
hlv_int_t hlv_http_v2_send_settings(hlv_http_v2_connection_t *h2c);
/* The node must be without a stream, and either new, with a NULL parent, or already in the closed
   queue. */
void hlv_http_v2_node_used_closed(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_node_t *node);
/* May run the stream's write handler before it returns. That handler can close the stream, so a
   caller must not count on the stream afterwards. */
void hlv_http_v2_wake_stream(hlv_http_v2_stream_t *stream);
u_char *hlv_http_v2_state_proxy_protocol(
    hlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *hlv_http_v2_state_preface(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_read_data(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
hlv_int_t hlv_http_v2_process_request_body(hlv_http_request_t *r,
    u_char *pos, size_t size, hlv_uint_t last, hlv_uint_t flush);
u_char *hlv_http_v2_state_headers(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
hlv_int_t hlv_http_v2_validate_header(hlv_http_request_t *r,
    hlv_http_v2_header_t *header);
hlv_int_t hlv_http_v2_pseudo_header(hlv_http_request_t *r,
    hlv_http_v2_header_t *header);
hlv_int_t hlv_http_v2_cookie(hlv_http_request_t *r,
    hlv_http_v2_header_t *header);
void hlv_http_v2_run_request(hlv_http_request_t *r);
u_char *hlv_http_v2_state_priority(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_rst_stream(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_settings(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_push_promise(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_ping(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_goaway(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_window_update(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_skip(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_skip_padded(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_complete(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end);
u_char *hlv_http_v2_state_save(hlv_http_v2_connection_t *h2c,
    u_char *pos, u_char *end, hlv_http_v2_handler_pt handler);
u_char *hlv_http_v2_connection_error(hlv_http_v2_connection_t *h2c,
    hlv_uint_t err);
hlv_uint_t hlv_http_v2_secret_header(hlv_str_t *name);
u_char *hlv_http_v2_protocol_error(hlv_http_v2_connection_t *h2c, const char *text);




/* whether a field name is one of the names, in any case */
template <size_t N>
static hlv_uint_t
hlv_http_v2_name_in(hlv_str_t *name, const hlv_str_t (&names)[N])
{
    /* N is deduced from the array. The lengths are compared first, so a mere prefix does not
       match: "cookie" is not found by "cookie2". */
    for (const hlv_str_t &n : names) {
        if (name->len == n.len
            && hlv_strncasecmp(name->data, n.data, n.len) == 0)
        {
            return 1;
        }
    }

    return 0;
}


#endif /* HLV_HTTP_V2_SERVER_H_INCLUDED_ */
