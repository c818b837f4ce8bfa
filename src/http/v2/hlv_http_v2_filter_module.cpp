/*
 * Sends a request's response over its HTTP/2 stream. The header filter settles status and
 * Location, queues promised resources, measures and then writes the HPACK block, and installs a
 * send_chain that cuts body buffers into DATA frames. A finished frame is either absorbed, that is
 * copied into the connection's output buffer, or queued; its handler then recycles its links and
 * counts it out. The streams of a connection share its send window, the count of queued blocks and
 * the table_update flag, so header blocks must leave in the order they were encoded.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_v2.h>
#include <hlv_http_v2_server.h>


/*
 * The response of a stream: its header as an HPACK block in HEADERS and
 * CONTINUATION frames, its body as DATA frames within the flow-control
 * windows, its trailers as a closing HEADERS frame.  The HTTP/1 header
 * serialiser never runs for a stream.
 */


#define HLV_HTTP_V2_NO_TRAILERS  ((hlv_http_v2_out_frame_t *) -1)


static hlv_int_t hlv_http_v2_filter_init(hlv_conf_t *cf);
static hlv_int_t hlv_http_v2_push_resources(hlv_http_request_t *r);
static hlv_int_t hlv_http_v2_header_filter(hlv_http_request_t *r);
static hlv_http_v2_out_frame_t *hlv_http_v2_create_headers_frame(
    hlv_http_request_t *r, u_char *pos, u_char *end, hlv_uint_t fin);
static hlv_http_v2_out_frame_t *hlv_http_v2_create_trailers_frame(
    hlv_http_request_t *r);
static hlv_chain_t *hlv_http_v2_send_chain(hlv_connection_t *fc,
    hlv_chain_t *in, off_t limit);
static hlv_chain_t *hlv_http_v2_filter_get_shadow(
    hlv_http_v2_stream_t *stream, hlv_buf_t *buf, off_t offset, off_t size);
static hlv_http_v2_out_frame_t *hlv_http_v2_filter_get_data_frame(
    hlv_http_v2_stream_t *stream, size_t len, hlv_chain_t *first,
    hlv_chain_t *last);
static hlv_int_t hlv_http_v2_flow_control(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_stream_t *stream);
static bool hlv_http_v2_flow_blocked(hlv_connection_t *fc,
    hlv_http_v2_connection_t *h2c, hlv_http_v2_stream_t *stream);
static void hlv_http_v2_waiting_queue(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_stream_t *stream);
static hlv_int_t hlv_http_v2_filter_send(hlv_connection_t *fc,
    hlv_http_v2_stream_t *stream);
static hlv_int_t hlv_http_v2_headers_frame_handler(
    hlv_http_v2_connection_t *h2c, hlv_http_v2_out_frame_t *frame);
static hlv_int_t hlv_http_v2_data_frame_handler(
    hlv_http_v2_connection_t *h2c, hlv_http_v2_out_frame_t *frame);
static bool hlv_http_v2_absorb_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame, hlv_http_v2_out_frame_t **later);
static void hlv_http_v2_absorbed(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame);
static void hlv_http_v2_handle_frame(hlv_http_v2_stream_t *stream,
    hlv_http_v2_out_frame_t *frame);
static void hlv_http_v2_handle_stream(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_stream_t *stream);
static void hlv_http_v2_filter_cleanup(void *data);


static hlv_http_module_t  hlv_http_v2_filter_module_ctx = {
    .postconfiguration = hlv_http_v2_filter_init,
};


hlv_module_t  hlv_http_v2_filter_module = {
    .ctx = &hlv_http_v2_filter_module_ctx,
    .type = HLV_HTTP_MODULE,
};


static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;


/* a smaller body is read into memory whatever sendfile says */
#define HLV_HTTP_V2_SENDFILE_MIN  (64 * 1024)


/*
 * The literal fields of a header or trailer list: their upper bound in the
 * block and the longest string the Huffman scratch must hold; a field too
 * long for a block fails the response.
 */
static hlv_int_t
hlv_http_v2_fields_size(hlv_connection_t *fc, hlv_list_t *fields,
    const char *kind, size_t *len, size_t *tmp_len)
{
    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(fields)) {

        // The same entries are skipped in hlv_http_v2_write_fields; a field left out here but
        // written there would overrun the measured block.
        if (h.hash == 0 || hlv_http_v2_connection_header(&h.key)) {
            continue;
        }

        // The limit is 127 + 2097152 - 1 = 2097278, the largest length that fits 4 bytes with a
        // 7-bit prefix, and 4 is what the sum below reserves for each length. A name of 10 bytes
        // and a value of 20 add 1 + 4 + 10 + 4 + 20 = 39.
        if (h.key.len > HLV_HTTP_V2_MAX_FIELD) {
            hlv_log_error(HLV_LOG_CRIT, fc->log, 0,
                          "too long response %s name: \"%V\"",
                          kind, &h.key);
            return HLV_ERROR;
        }

        if (h.value.len > HLV_HTTP_V2_MAX_FIELD) {
            hlv_log_error(HLV_LOG_CRIT, fc->log, 0,
                          "too long response %s value: \"%V: %V\"",
                          kind, &h.key, &h.value);
            return HLV_ERROR;
        }

        *len += 1 + 4 + h.key.len + 4 + h.value.len;

        *tmp_len = hlv_max(*tmp_len, h.key.len);
        *tmp_len = hlv_max(*tmp_len, h.value.len);
    }

    return HLV_OK;
}


/*
 * Each field, its name lower-cased; with indexing the client's table
 * keeps those that repeat, never a cookie.
 */
static u_char *
hlv_http_v2_write_fields(hlv_http_v2_connection_t *h2c, u_char *pos,
    hlv_list_t *fields, u_char *tmp, hlv_uint_t indexing)
{
    static const hlv_str_t  secrets[] = { hlv_string("set-cookie") };

    for (hlv_table_elt_t &h : hlv_list_items<hlv_table_elt_t>(fields)) {

        if (h.hash == 0 || hlv_http_v2_connection_header(&h.key)) {
            continue;
        }

        // Index 0 goes with a name to be sent as text; the calls that use a static table entry
        // pass its index and a null name.
        pos = hlv_http_v2_encode_field(h2c, pos, 0, &h.key, h.value.data,
                                       h.value.len, tmp,
                                       indexing
                                       && !hlv_http_v2_name_in(&h.key,
                                                               secrets));
    }

    return pos;
}


/*
 * What the block says beyond the response's own fields, settled once so
 * that measuring and writing it agree.
 */
typedef struct {
    u_char                     status;     /* the indexed field, 0: literal */
    // The target to send; with a length of 0 no Location is written.
    hlv_str_t                  location;
    hlv_http_core_loc_conf_t  *clcf;
    size_t                     len;        /* upper bound of the block */
    size_t                     tmp_len;    /* longest string to encode */
} hlv_http_v2_header_parts_t;


/* the static table holds 200, 204, 206, 304, 400, 404 and 500 */
static u_char
hlv_http_v2_header_status(hlv_http_request_t *r)
{
    // The result is the whole first byte of an indexed field: 200 is entry 8 and gives 128 + 8 =
    // 0x88, and 404, five entries on, gives 0x8d. 0 makes the writer spell the code out. The
    // switch also edits headers_out, so it has to run before the header is measured.
    switch (r->headers_out.status) {

    case HLV_HTTP_OK:
        return hlv_http_v2_indexed(HLV_HTTP_V2_STATUS_INDEX);

    case HLV_HTTP_NO_CONTENT:
        // A 204 has no body: its type, length and modification time are dropped, and header_only
        // makes the HEADERS frame end the stream.
        r->header_only = 1;

        hlv_str_null(&r->headers_out.content_type);

        r->headers_out.content_length = NULL;
        r->headers_out.content_length_n = -1;

        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = NULL;

        return hlv_http_v2_indexed(HLV_HTTP_V2_STATUS_INDEX + 1);

    case HLV_HTTP_PARTIAL_CONTENT:
        return hlv_http_v2_indexed(HLV_HTTP_V2_STATUS_INDEX + 2);

    case HLV_HTTP_NOT_MODIFIED:
        // A 304 ends with its header too, but keeps its Last-Modified, which the default branch
        // removes.
        r->header_only = 1;
        return hlv_http_v2_indexed(HLV_HTTP_V2_STATUS_INDEX + 3);

    default:
        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = NULL;

        switch (r->headers_out.status) {

        case HLV_HTTP_BAD_REQUEST:
            return hlv_http_v2_indexed(HLV_HTTP_V2_STATUS_INDEX + 4);

        case HLV_HTTP_NOT_FOUND:
            return hlv_http_v2_indexed(HLV_HTTP_V2_STATUS_INDEX + 5);

        case HLV_HTTP_INTERNAL_SERVER_ERROR:
            return hlv_http_v2_indexed(HLV_HTTP_V2_STATUS_INDEX + 6);

        default:
            return 0;
        }
    }
}


/*
 * The decisions the block is written from: header_only, the status, an
 * absolute Location (kept for the log as sent), Vary.
 */
static hlv_int_t
hlv_http_v2_header_settle(hlv_http_request_t *r,
    hlv_http_v2_header_parts_t *hp)
{
    // Set before fin is computed in the header filter, so a HEAD response ends with its HEADERS
    // frame even when it states a non-zero Content-Length.
    if (r->method == HLV_HTTP_HEAD) {
        r->header_only = 1;
    }

    hp->status = hlv_http_v2_header_status(r);
    hp->clcf = hlv_http_core_loc_conf(r);

    hlv_str_null(&hp->location);

    if (hlv_http_location_is_relative(r)) {
        if (hlv_http_absolute_location(r, &r->headers_out.location->value,
                                       &hp->location)
            != HLV_OK)
        {
            return HLV_ERROR;
        }

        r->headers_out.location->value = hp->location;
        hlv_str_set(&r->headers_out.location->key, "Location");
    }

    // Takes a target that was absolute from the start as well as one just rewritten. A present but
    // empty value leaves the length at 0, and nothing is sent.
    if (r->headers_out.location && r->headers_out.location->value.len) {
        hp->location = r->headers_out.location->value;
    }

    // A zero hash makes the loops over headers_out.headers skip the entry; otherwise Location
    // would be sent twice, once from there and once from hp->location.
    if (r->headers_out.location) {
        r->headers_out.location->hash = 0;
    }

    return HLV_OK;
}


/* upper bounds of every part of the block and of the Huffman scratch */
static hlv_int_t
hlv_http_v2_header_len(hlv_http_request_t *r, hlv_http_v2_header_parts_t *hp)
{
    // len sums upper bounds and tmp_len keeps the longest single string. Values are counted at
    // their raw length, because Huffman coding is chosen only when it is shorter. Each condition
    // below has its twin in hlv_http_v2_header_write, and the two have to change together.
    size_t  len, len_ct, tmp_len;

    /* a table size update, then the status */
    len = 1 + (hp->status ? 1 : 1 + 1 + 3);

    /* room for a date, for Vary and for the server strings */
    tmp_len = sizeof("Mon, 28 Sep 1970 06:00:00 GMT");

    if (r->headers_out.server == NULL) {
        if (hp->clcf->server_tokens == HLV_HTTP_SERVER_TOKENS_OFF) {
            len += 2 + sizeof("halvo") - 1 + 4;

        } else {
            len += 2 + sizeof(HALVO_VER) - 1 + 4;
        }

        tmp_len = hlv_max(tmp_len, sizeof(HALVO_VER));
    }

    if (r->headers_out.date == NULL) {
        len += 2 + 1 + hlv_cached_http_time.len;
    }

    if (r->headers_out.content_type.len) {
        len += 2 + 4 + r->headers_out.content_type.len;

        len_ct = r->headers_out.content_type.len;

        // The charset is added only while content_type_len still equals the full length. The type
        // text/html with the charset utf-8 becomes 9 + 10 + 5 = 24 bytes.
        if (r->headers_out.content_type_len
                == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            /* the type, "; charset=" and the charset itself */
            len_ct += sizeof("; charset=") - 1 + r->headers_out.charset.len;
            len += sizeof("; charset=") - 1 + r->headers_out.charset.len;
        }

        tmp_len = hlv_max(tmp_len, len_ct);
    }

    // A negative content_length_n means that no length is known; 0 is a real length and is sent.
    if (r->headers_out.content_length == NULL
        && r->headers_out.content_length_n >= 0)
    {
        len += 2 + 1 + HLV_OFF_T_LEN;
    }

    if (r->headers_out.last_modified == NULL
        && r->headers_out.last_modified_time != -1)
    {
        len += 2 + 1 + sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1;
    }

    if (hp->location.len) {
        // The 2 is for the name's index: a field that is not to be indexed has a 4-bit prefix,
        // under which 46 takes two bytes, 15 and 31. The 4 is for the length of the value.
        len += 2 + 4 + hp->location.len;
        tmp_len = hlv_max(tmp_len, hp->location.len);
    }

    if (r->gzip_vary) {
        len += 2 + 1 + sizeof("Accept-Encoding") - 1;
    }

    if (hlv_http_v2_fields_size(r->connection, &r->headers_out.headers,
                                "header", &len, &tmp_len)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    hp->len = len;
    hp->tmp_len = tmp_len;

    return HLV_OK;
}


/* the text of the time, the last one kept: the same files are asked for */
static u_char *
hlv_http_v2_last_modified(hlv_http_request_t *r)
{
    // One text is kept for the process and overwritten by the next different time, so it has to be
    // encoded before another call. The caller tests for -1 beforehand, so the first call always
    // finds a different time and fills the text.
    static time_t  last = -1;
    static u_char  text[sizeof("Mon, 28 Sep 1970 06:00:00 GMT")];

    if (r->headers_out.last_modified_time != last) {
        last = r->headers_out.last_modified_time;
        (void) hlv_http_time(text, last);
    }

    return text;
}


/*
 * The block into pos, which has room for what hlv_http_v2_header_len
 * measured; tmp is the Huffman scratch it measured.  The Content-Type as
 * sent is kept for the log.  Null when an allocation fails.
 */
static u_char *
hlv_http_v2_header_write(hlv_http_request_t *r,
    hlv_http_v2_header_parts_t *hp, u_char *pos, u_char *tmp,
    hlv_uint_t indexing)
{
    u_char                    *p, *start_ct;
    u_char                     text[32];
    size_t                     len;
    hlv_uint_t                 i;
    hlv_http_v2_connection_t  *h2c;

    // text receives the status digits and the printed Content-Length, so it has to be larger than
    // the longest off_t.
    static_assert(sizeof(text) >= sizeof("Mon, 28 Sep 1970 06:00:00 GMT")
                  && sizeof(text) > HLV_OFF_T_LEN);

    h2c = r->stream->connection;

    // HPACK allows a size update only at the start of a block, hence before the status. Clearing
    // the flag leaves the update to a single block, that of whichever stream writes one first.
    if (h2c->table_update) {
        /* the client's table became smaller: the encoder's is 0 now */
        pos = hlv_http_v2_write_table_size(pos, 0);
        h2c->table_update = 0;
    }

    if (hp->status) {
        *pos++ = hp->status;

    } else {
        // The remainder keeps the number within three digits, so that each of the three divisions
        // gives one digit: 503 is split into '5', '0' and '3'.
        i = r->headers_out.status % 1000;
        text[0] = (u_char) ('0' + i / 100);
        text[1] = (u_char) ('0' + i / 10 % 10);
        text[2] = (u_char) ('0' + i % 10);

        // Entry 8 lends only its name, :status; the digits follow as the value.
        pos = hlv_http_v2_encode_field(h2c, pos, HLV_HTTP_V2_STATUS_INDEX,
                                       NULL, text, 3, tmp,
                                       indexing | HLV_HTTP_V2_ENC_RAW);
    }

    if (r->headers_out.server == NULL) {
        if (hp->clcf->server_tokens == HLV_HTTP_SERVER_TOKENS_OFF) {
            pos = hlv_http_v2_encode_field(h2c, pos, HLV_HTTP_V2_SERVER_INDEX,
                                           NULL, (u_char *) "halvo",
                                           sizeof("halvo") - 1, tmp,
                                           indexing);

        } else {
            pos = hlv_http_v2_encode_field(h2c, pos, HLV_HTTP_V2_SERVER_INDEX,
                                           NULL, (u_char *) HALVO_VER,
                                           sizeof(HALVO_VER) - 1, tmp,
                                           indexing);
        }
    }

    if (r->headers_out.date == NULL) {
        pos = hlv_http_v2_encode_field(h2c, pos, HLV_HTTP_V2_DATE_INDEX, NULL,
                                       hlv_cached_http_time.data,
                                       hlv_cached_http_time.len, tmp,
                                       indexing);
    }

    if (r->headers_out.content_type.len) {
        if (r->headers_out.content_type_len
                == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            len = r->headers_out.content_type.len + sizeof("; charset=") - 1
                  + r->headers_out.charset.len;

            // Allocated from the request's pool because headers_out goes on pointing at the joined
            // text after the block has been written.
            start_ct = (u_char *) hlv_pnalloc(r->pool, len);
            if (start_ct == NULL) {
                return NULL;
            }

            p = hlv_cpymem(start_ct, r->headers_out.content_type.data,
                           r->headers_out.content_type.len);
            p = hlv_cpymem(p, "; charset=", sizeof("; charset=") - 1);
            hlv_memcpy(p, r->headers_out.charset.data,
                       r->headers_out.charset.len);

            /* the log shows the type as sent */
            r->headers_out.content_type.data = start_ct;
            // With the length now past content_type_len the test above no longer holds, so the
            // charset cannot be appended a second time.
            r->headers_out.content_type.len = len;
        }

        pos = hlv_http_v2_encode_field(h2c, pos,
                                       HLV_HTTP_V2_CONTENT_TYPE_INDEX, NULL,
                                       r->headers_out.content_type.data,
                                       r->headers_out.content_type.len, tmp,
                                       indexing);
    }

    if (r->headers_out.content_length == NULL
        && r->headers_out.content_length_n >= 0)
    {
        p = hlv_sprintf(text, "%O", r->headers_out.content_length_n);
        pos = hlv_http_v2_encode_field(h2c, pos,
                                       HLV_HTTP_V2_CONTENT_LENGTH_INDEX, NULL,
                                       text, p - text, tmp, indexing);
    }

    if (r->headers_out.last_modified == NULL
        && r->headers_out.last_modified_time != -1)
    {
        // 29 is the length of the date text without its terminating zero.
        pos = hlv_http_v2_encode_field(h2c, pos,
                                       HLV_HTTP_V2_LAST_MODIFIED_INDEX, NULL,
                                       hlv_http_v2_last_modified(r), 29, tmp,
                                       indexing);
    }

    /* a redirect's target rarely repeats: never indexed */
    if (hp->location.len) {
        pos = hlv_http_v2_encode_field(h2c, pos, HLV_HTTP_V2_LOCATION_INDEX,
                                       NULL, hp->location.data,
                                       hp->location.len, tmp, 0);
    }

    if (r->gzip_vary) {
        pos = hlv_http_v2_encode_field(h2c, pos, HLV_HTTP_V2_VARY_INDEX, NULL,
                                       (u_char *) "Accept-Encoding",
                                       sizeof("Accept-Encoding") - 1, tmp,
                                       indexing);
    }

    return hlv_http_v2_write_fields(h2c, pos, &r->headers_out.headers, tmp,
                                    indexing);
}


static hlv_int_t
hlv_http_v2_header_filter(hlv_http_request_t *r)
{
    u_char                      *pos, *start, *tmp;
    hlv_uint_t                   fin;
    hlv_connection_t            *fc;
    hlv_http_cleanup_t          *cln;
    hlv_http_v2_stream_t        *stream;
    hlv_http_v2_out_frame_t     *frame;
    hlv_http_v2_connection_t    *h2c;
    hlv_http_v2_header_parts_t   hp;

    // A request without a stream is not HTTP/2 and goes to the filter that was installed before
    // this one. For a stream the chain of header filters ends here.
    if (!r->stream) {
        return hlv_http_next_header_filter(r);
    }

    if (r->header_sent) {
        return HLV_OK;
    }

    /* a field with CR, LF or NUL is refused as on HTTP/1 */
    if (r == r->main) {
        // header_sent is still 0 at this point, so a response sent in place of a refused one is
        // not swallowed by the test above.
        hlv_int_t  rc = hlv_http_refuse_unsafe_header(r);

        if (rc != HLV_OK) {
            return rc;
        }
    }

    r->header_sent = 1;

    // A subrequest only notes its header as sent: the client sees one header, that of the main
    // request.
    if (r != r->main) {
        return HLV_OK;
    }

    fc = r->connection;

    if (fc->error) {
        return HLV_ERROR;
    }

    stream = r->stream;
    h2c = stream->connection;

    // The order of the next steps matters. Settling edits headers_out, pushes are queued so that
    // their promises go before this response, and measuring has to come after the last edit, since
    // the writer relies on the measured bounds.
    if (hlv_http_v2_header_settle(r, &hp) != HLV_OK) {
        return HLV_ERROR;
    }

    // Odd ids belong to streams opened by the client. A pushed stream has an even id, and HTTP/2
    // lets a promise be sent only on a stream of the client's.
    if (!h2c->goaway && !h2c->push_disabled && stream->node->id % 2 == 1
        && r->method != HLV_HTTP_HEAD)
    {
        if (hlv_http_v2_push_resources(r) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    // Cleared before measuring, so that the flag alone tells both hlv_http_v2_header_len and
    // hlv_http_v2_header_write whether Vary is sent.
    if (r->gzip_vary && !hp.clcf->gzip_vary) {
        r->gzip_vary = 0;
    }

    if (hlv_http_v2_header_len(r, &hp) != HLV_OK) {
        return HLV_ERROR;
    }

    tmp = (u_char *) hlv_palloc(r->pool, hp.tmp_len + 1);
    start = (u_char *) hlv_pnalloc(r->pool, hp.len);

    if (tmp == NULL || start == NULL) {
        return HLV_ERROR;
    }

    // The last argument allows fields to enter the table shared by the whole connection. That ties
    // this block to its place in the order: it is absorbed or queued below, before another block
    // can be encoded.
    pos = hlv_http_v2_header_write(r, &hp, start, tmp, 1);
    if (pos == NULL) {
        return HLV_ERROR;
    }

    // END_STREAM goes on the HEADERS frame when nothing follows it. A body of length 0 with
    // trailers expected keeps the stream open, because the trailers need a frame of their own.
    fin = r->header_only
          || (r->headers_out.content_length_n == 0 && !r->expect_trailers);

    frame = hlv_http_v2_create_headers_frame(r, start, pos, fin);
    if (frame == NULL) {
        return HLV_ERROR;
    }

    // Absorbing is refused while the stream has queued frames or any header block is waiting, such
    // as a PUSH_PROMISE queued just above. Then this frame joins the queue, and both counters are
    // raised here to be lowered when its handler has seen it out.
    if (!hlv_http_v2_absorb_frame(h2c, frame, NULL)) {
        hlv_http_v2_queue_blocked_frame(h2c, frame);
        stream->queued++;
        h2c->queued_blocks++;
    }

    /* a small body goes out of memory in the buffer: sendfile would make
     * each of its DATA frames a write and a sendfile */

    if (r->headers_out.content_length_n >= 0
        && r->headers_out.content_length_n < HLV_HTTP_V2_SENDFILE_MIN)
    {
        fc->sendfile = 0;
    }

    // When the request is cleaned up, the handler takes the stream out of the waiting queue and
    // its unsent DATA frames off the output queue.
    cln = hlv_http_cleanup_add(r, 0);
    if (cln == NULL) {
        return HLV_ERROR;
    }

    cln->handler = hlv_http_v2_filter_cleanup;
    cln->data = stream;

    // From here on the body goes through hlv_http_v2_send_chain. It recognises the end of the
    // stream by last_buf, which may sit on a buffer without any bytes, so such buffers have to
    // reach it too.
    fc->send_chain = hlv_http_v2_send_chain;
    fc->need_last_buf = 1;
    fc->need_flush_buf = 1;

    // HLV_AGAIN from this call means that frames of the stream are still queued, not that the
    // response failed.
    return hlv_http_v2_filter_send(fc, stream);
}


static hlv_http_v2_out_frame_t *
hlv_http_v2_create_headers_frame(hlv_http_request_t *r, u_char *pos,
    u_char *end, hlv_uint_t fin)
{
    u_char                    type, flags;
    size_t                    rest, frame_size;
    hlv_buf_t                *b;
    hlv_chain_t              *cl, **ll;
    hlv_http_v2_stream_t     *stream;
    hlv_http_v2_out_frame_t  *frame;

    stream = r->stream;
    rest = end - pos;

    frame = hlv_palloc_type<hlv_http_v2_out_frame_t>(r->pool);
    if (frame == NULL) {
        return NULL;
    }

    frame->handler = hlv_http_v2_headers_frame_handler;
    frame->stream = stream;
    // Covers the payloads and, as they are added below, the heads of CONTINUATION frames; the
    // first head is added by hlv_http_v2_handle_frame. A block of 20000 bytes in frames of 16384
    // is split into 16384 and 3616: length becomes 20009 and the connection counts 20018 bytes.
    frame->length = rest;
    // Keeps hlv_http_v2_filter_cleanup from removing the frame. The encoder's table may already
    // reflect this block, so the client has to receive it even when the request is over.
    frame->blocked = 1;
    frame->fin = fin;
    frame->next = NULL;

    // ll is the place where the next link goes. The chain comes out as pairs, a frame head and
    // then a slice of the block.
    ll = &frame->first;

    type = HLV_HTTP_V2_HEADERS_FRAME;
    flags = fin ? HLV_HTTP_V2_END_STREAM_FLAG : HLV_HTTP_V2_NO_FLAG;
    frame_size = stream->connection->frame_size;

    for ( ;; ) {
        // The last slice takes what is left and the END_HEADERS flag. A block of exactly
        // frame_size bytes needs no CONTINUATION frame.
        if (rest <= frame_size) {
            frame_size = rest;
            flags |= HLV_HTTP_V2_END_HEADERS_FLAG;
        }

        b = hlv_calloc_buf(r->pool);
        if (b == NULL) {
            return NULL;
        }

        b->pos = (u_char *) hlv_pnalloc(r->pool, HLV_HTTP_V2_FRAME_HEADER_SIZE);
        if (b->pos == NULL) {
            return NULL;
        }

        b->start = b->pos;
        b->end = b->pos + HLV_HTTP_V2_FRAME_HEADER_SIZE;
        b->last = hlv_http_v2_write_frame_head(b->pos, frame_size, type,
                                               flags, stream->node->id);
        // The tag tells the frame's handler that this is a head, to be put on free_frame_headers.
        // A DATA frame can then reuse the 9 bytes at b->start.
        b->tag = (hlv_buf_tag_t) &hlv_http_v2_module;
        b->memory = 1;

        cl = hlv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;
        *ll = cl;
        ll = &cl->next;

        b = hlv_calloc_buf(r->pool);
        if (b == NULL) {
            return NULL;
        }

        // The slice points into the block without copying it, so the block has to stay in place
        // until the frame has been sent.
        b->pos = pos;
        b->start = pos;
        pos += frame_size;
        b->last = pos;
        b->end = pos;
        b->temporary = 1;

        cl = hlv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;
        *ll = cl;
        ll = &cl->next;

        rest -= frame_size;

        if (rest) {
            frame->length += HLV_HTTP_V2_FRAME_HEADER_SIZE;

            // END_STREAM stays on the HEADERS frame. CONTINUATION has no flag but END_HEADERS,
            // which the last pass adds.
            type = HLV_HTTP_V2_CONTINUATION_FRAME;
            flags = HLV_HTTP_V2_NO_FLAG;
            continue;
        }

        b->last_buf = fin;
        cl->next = NULL;
        frame->last = cl;

        return frame;
    }
}


static hlv_http_v2_out_frame_t *
hlv_http_v2_create_trailers_frame(hlv_http_request_t *r)
{
    u_char            *pos, *start, *tmp;
    size_t             len, tmp_len;
    hlv_connection_t  *fc;

    fc = r->connection;
    // The 1 is room for a table size update. If len is still 1 after measuring, there is no field
    // to send and the sentinel is returned, since null already means failure.
    len = 1;
    tmp_len = 0;

    // Comes before measuring, so that a dropped line is neither counted nor written.
    hlv_http_drop_unsafe_lines(fc, &r->headers_out.trailers);

    if (hlv_http_v2_fields_size(fc, &r->headers_out.trailers, "trailer", &len,
                                &tmp_len)
        != HLV_OK)
    {
        return NULL;
    }

    if (len == 1) {
        return HLV_HTTP_V2_NO_TRAILERS;
    }

    tmp = (u_char *) hlv_palloc(r->pool, tmp_len + 1);
    start = (u_char *) hlv_pnalloc(r->pool, len);

    if (tmp == NULL || start == NULL) {
        return NULL;
    }

    pos = start;

    // Looked at only once it is certain that a block will be written; earlier, the flag could be
    // cleared without an update being sent.
    if (r->stream->connection->table_update) {
        pos = hlv_http_v2_write_table_size(pos, 0);
        r->stream->connection->table_update = 0;
    }

    /* the block may wait in the queue: it leaves the client's table alone */
    pos = hlv_http_v2_write_fields(r->stream->connection, pos,
                                   &r->headers_out.trailers, tmp, 0);

    // The trailers carry END_STREAM, so the DATA frame in front of them must not:
    // hlv_http_v2_send_chain clears its last_buf for that.
    return hlv_http_v2_create_headers_frame(r, start, pos, 1);
}


static hlv_chain_t *
hlv_http_v2_send_chain(hlv_connection_t *fc, hlv_chain_t *in, off_t limit)
{
    // Returns the part of the chain that is still to be framed, or null when all of it was taken.
    // If a buffer was cut in the middle, its link comes back holding a shadow, a descriptor of the
    // unsent rest, which the next call turns into the buffer and an offset again.
    off_t                      size, offset;
    size_t                     rest, frame_size;
    hlv_chain_t               *cl, *out, **ln;
    hlv_http_request_t        *r;
    hlv_http_v2_stream_t      *stream;
    hlv_http_v2_loc_conf_t    *h2lcf;
    hlv_http_v2_out_frame_t   *frame, *trailers, *absorbed;
    hlv_http_v2_connection_t  *h2c;

    r = static_cast<hlv_http_request_t *>(fc->data);
    stream = r->stream;

    // Empty buffers that do not end the response are passed over, so a flush alone makes no frame.
    while (in) {
        size = hlv_buf_size(in->buf);

        if (size || in->buf->last_buf) {
            break;
        }

        in = in->next;
    }

    if (in == NULL || stream->out_closed) {

        if (size) {
            hlv_log_error(HLV_LOG_ERR, fc->log, 0,
                          "output on closed stream");
            return HLV_CHAIN_ERROR;
        }

        if (hlv_http_v2_filter_send(fc, stream) == HLV_ERROR) {
            return HLV_CHAIN_ERROR;
        }

        return NULL;
    }

    h2c = stream->connection;

    // Only buffers with bytes need a window; an empty last buffer goes on to carry END_STREAM.
    // With a window closed, frames queued earlier are still given a chance to go out before the
    // stream is put to wait.
    if (size && hlv_http_v2_flow_control(h2c, stream) == HLV_DECLINED) {

        if (hlv_http_v2_filter_send(fc, stream) == HLV_ERROR) {
            return HLV_CHAIN_ERROR;
        }

        if (hlv_http_v2_flow_blocked(fc, h2c, stream)) {
            return in;
        }
    }

    // The shadow left by an earlier call is exchanged for the body buffer it describes. The offset
    // counts from the buffer's present position, which frame handlers move on as data is sent:
    // with 16384 bytes framed and 10000 of them written, it is 6384.
    if (in->buf->tag == (hlv_buf_tag_t) &hlv_http_v2_filter_get_shadow) {
        cl = hlv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return HLV_CHAIN_ERROR;
        }

        cl->buf = in->buf;
        in->buf = cl->buf->shadow;

        offset = hlv_buf_in_memory(in->buf)
                 ? (cl->buf->pos - in->buf->pos)
                 : (cl->buf->file_pos - in->buf->file_pos);

        cl->next = stream->free_bufs;
        stream->free_bufs = cl;

    } else {
        offset = 0;
    }

    // A limit of 0 from the caller means none. The result is the smallest of the caller's limit
    // and the two windows; a stream's window can be negative after the client has lowered the
    // initial window size, and then counts as 0.
    if (limit == 0 || limit > (off_t) h2c->send_window) {
        limit = h2c->send_window;
    }

    if (limit > stream->send_window) {
        limit = (stream->send_window > 0) ? stream->send_window : 0;
    }

    h2lcf = hlv_http_get_module_loc_conf<hlv_http_v2_loc_conf_t>(
                r, hlv_http_v2_module);

    // chunk_size can make frames shorter but cannot take them past the connection's frame_size.
    frame_size = (h2lcf->chunk_size < h2c->frame_size)
                 ? h2lcf->chunk_size : h2c->frame_size;

    trailers = HLV_HTTP_V2_NO_TRAILERS;
    absorbed = NULL;

    // Each turn makes one DATA frame. With a limit of 20000, frames of 16384 and a buffer of 30000
    // bytes, the first turn frames 16384, the second is cut to 3616, and the loop ends with offset
    // 20000 and size 10000 for the bytes left over.
    for ( ;; ) {
        if ((off_t) frame_size > limit) {
            frame_size = (size_t) limit;
        }

        ln = &out;
        rest = frame_size;
        // Stays null when the limit is 0 and the next buffer has bytes. Nothing can be framed
        // then, and the loop is left below.
        cl = NULL;

        // Takes whole buffers while they fit. Because of the equality, empty buffers are still
        // taken once rest is 0, so an empty last buffer joins the frame in front of it and
        // END_STREAM needs no frame of its own.
        while ((off_t) rest >= size) {

            // Only the first buffer can begin in its middle; the shadow covers its tail, and the
            // buffers after it start at 0.
            if (offset) {
                cl = hlv_http_v2_filter_get_shadow(stream, in->buf,
                                                   offset, size);
                if (cl == NULL) {
                    return HLV_CHAIN_ERROR;
                }

                offset = 0;

            } else {
                cl = hlv_alloc_chain_link(r->pool);
                if (cl == NULL) {
                    return HLV_CHAIN_ERROR;
                }

                cl->buf = in->buf;
            }

            *ln = cl;
            ln = &cl->next;

            rest -= (size_t) size;
            in = in->next;

            if (in == NULL) {
                // The chain ended before the frame was full. The unused part is taken off, so that
                // the head and the windows get the true length.
                frame_size -= rest;
                rest = 0;
                break;
            }

            size = hlv_buf_size(in->buf);
        }

        if (rest) {
            cl = hlv_http_v2_filter_get_shadow(stream, in->buf, offset, rest);
            if (cl == NULL) {
                return HLV_CHAIN_ERROR;
            }

            // The shadow copied these flags from the whole buffer, but it covers only a part whose
            // end is still to come; left set, last_buf would close the stream too early.
            cl->buf->flush = 0;
            cl->buf->last_buf = 0;

            *ln = cl;

            offset += rest;
            size -= rest;
        }

        if (cl == NULL) {
            break;
        }

        // The response ends in this frame. If there are trailers, END_STREAM passes to them and
        // the DATA frame gives up last_buf.
        if (cl->buf->last_buf) {
            trailers = hlv_http_v2_create_trailers_frame(r);

            if (trailers == NULL) {
                return HLV_CHAIN_ERROR;
            }

            if (trailers != HLV_HTTP_V2_NO_TRAILERS) {
                cl->buf->last_buf = 0;
            }
        }

        // A frame without bytes is made only to carry END_STREAM. When an empty last buffer is
        // followed by trailers, no DATA frame is needed.
        if (frame_size || cl->buf->last_buf) {
            frame = hlv_http_v2_filter_get_data_frame(stream, frame_size,
                                                      out, cl);
            if (frame == NULL) {
                return HLV_CHAIN_ERROR;
            }

            // The windows are charged when the frame is made, not when it is written.
            // hlv_http_v2_filter_cleanup returns the connection's share for frames it removes.
            h2c->send_window -= frame_size;
            stream->send_window -= frame_size;

            if (!hlv_http_v2_absorb_frame(h2c, frame, &absorbed)) {
                hlv_http_v2_queue_frame(h2c, frame);
                stream->queued++;
            }
        }

        // Trailers go right behind the last DATA frame. They join the same list of absorbed
        // frames, so the handlers run in the order of sending.
        if (in == NULL) {

            if (trailers != HLV_HTTP_V2_NO_TRAILERS
                && !hlv_http_v2_absorb_frame(h2c, trailers, &absorbed))
            {
                hlv_http_v2_queue_frame(h2c, trailers);
                stream->queued++;
                h2c->queued_blocks++;
            }

            break;
        }

        limit -= frame_size;

        if (limit == 0) {
            break;
        }
    }

    // The unsent rest is left in in->buf as a shadow for the next call. Only the link is freed
    // here; the descriptor now belongs to the chain being returned.
    if (offset) {
        cl = hlv_http_v2_filter_get_shadow(stream, in->buf, offset, size);
        if (cl == NULL) {
            return HLV_CHAIN_ERROR;
        }

        in->buf = cl->buf;
        hlv_free_chain(r->pool, cl);
    }

    /* only now: disposing of a frame moves its buffers' positions, which
     * the offsets above are counted from */
    hlv_http_v2_absorbed(h2c, absorbed);

    if (hlv_http_v2_filter_send(fc, stream) == HLV_ERROR) {
        return HLV_CHAIN_ERROR;
    }

    // What is left was held back by a window or by the caller's limit alone. Only in the first
    // case is the write event parked here.
    if (in) {
        (void) hlv_http_v2_flow_blocked(fc, h2c, stream);
    }

    return in;
}


/* a descriptor over [offset, offset + size) of a body buffer */
static hlv_chain_t *
hlv_http_v2_filter_get_shadow(hlv_http_v2_stream_t *stream, hlv_buf_t *buf,
    off_t offset, off_t size)
{
    hlv_buf_t    *chunk;
    hlv_chain_t  *cl;

    cl = hlv_chain_get_free_buf(stream->request->pool, &stream->free_bufs);
    if (cl == NULL) {
        return NULL;
    }

    chunk = cl->buf;

    // The descriptor may be a recycled one; the copy replaces all its fields, and the tag, the
    // shadow and the range are set after it.
    hlv_memcpy(chunk, buf, sizeof(hlv_buf_t));

    // The function's own address serves as the tag. By it the DATA frame's handler and the next
    // hlv_http_v2_send_chain call know that shadow leads to the body buffer.
    chunk->tag = (hlv_buf_tag_t) &hlv_http_v2_filter_get_shadow;
    chunk->shadow = buf;

    if (hlv_buf_in_memory(chunk)) {
        chunk->pos += offset;
        chunk->last = chunk->pos + size;
    }

    if (chunk->in_file) {
        chunk->file_pos += offset;
        chunk->file_last = chunk->file_pos + size;
    }

    return cl;
}


static hlv_http_v2_out_frame_t *
hlv_http_v2_filter_get_data_frame(hlv_http_v2_stream_t *stream, size_t len,
    hlv_chain_t *first, hlv_chain_t *last)
{
    u_char                    flags;
    hlv_buf_t                *buf;
    hlv_chain_t              *cl;
    hlv_http_v2_out_frame_t  *frame;
    hlv_http_v2_connection_t *h2c;

    frame = stream->free_frames;
    h2c = stream->connection;

    // Frames already sent are reused first. Only newly allocated ones count towards the
    // connection's cap of 10000, so the cap is met when frames pile up unsent; the connection is
    // then marked as failed.
    if (frame) {
        stream->free_frames = frame->next;

    } else if (h2c->frames < 10000) {
        frame = hlv_palloc_type<hlv_http_v2_out_frame_t>(
                    stream->request->pool);
        if (frame == NULL) {
            return NULL;
        }

        stream->frames++;
        h2c->frames++;

    } else {
        hlv_log_error(HLV_LOG_INFO, h2c->connection->log, 0,
                      "http2 flood detected");

        h2c->connection->error = 1;
        return NULL;
    }

    flags = last->buf->last_buf ? HLV_HTTP_V2_END_STREAM_FLAG : 0;

    cl = hlv_chain_get_free_buf(stream->request->pool,
                                &stream->free_frame_headers);
    if (cl == NULL) {
        return NULL;
    }

    buf = cl->buf;

    // A new buffer has no memory yet, while one that comes back from free_frame_headers keeps its
    // start. Only the former needs an allocation; the head is written anew for both.
    if (buf->start == NULL) {
        buf->start = (u_char *) hlv_palloc(stream->request->pool,
                                           HLV_HTTP_V2_FRAME_HEADER_SIZE);
        if (buf->start == NULL) {
            return NULL;
        }

        buf->end = buf->start + HLV_HTTP_V2_FRAME_HEADER_SIZE;
        buf->last = buf->end;

        buf->tag = (hlv_buf_tag_t) &hlv_http_v2_module;
        buf->memory = 1;
    }

    buf->pos = buf->start;
    buf->last = hlv_http_v2_write_frame_head(buf->pos, len,
                                             HLV_HTTP_V2_DATA_FRAME, flags,
                                             stream->node->id);

    cl->next = first;
    first = cl;

    last->buf->flush = 1;

    frame->first = first;
    frame->last = last;
    frame->handler = hlv_http_v2_data_frame_handler;
    frame->stream = stream;
    frame->length = len;
    // DATA does not touch the HPACK tables, so the frame may be dropped from the queue if the
    // request ends first.
    frame->blocked = 0;
    frame->fin = last->buf->last_buf;
    frame->next = NULL;

    return frame;
}


static hlv_int_t
hlv_http_v2_flow_control(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_stream_t *stream)
{
    // The stream's window is tested first, and it may be negative. The two causes are recorded
    // differently: exhausted marks a stream whose own window is closed, and the waiting queue
    // holds those stopped by the connection's window.
    if (stream->send_window <= 0) {
        stream->exhausted = 1;
        return HLV_DECLINED;
    }

    if (h2c->send_window == 0) {
        hlv_http_v2_waiting_queue(h2c, stream);
        return HLV_DECLINED;
    }

    return HLV_OK;
}


/* a stream the windows hold back waits for its write event */
static bool
hlv_http_v2_flow_blocked(hlv_connection_t *fc, hlv_http_v2_connection_t *h2c,
    hlv_http_v2_stream_t *stream)
{
    if (hlv_http_v2_flow_control(h2c, stream) == HLV_OK) {
        return false;
    }

    // To the writer this looks like a socket that would block: it stops until the event is marked
    // ready again.
    fc->write->active = 1;
    fc->write->ready = 0;

    return true;
}


/*
 * What a stream may read of a file now: what its window and the
 * connection's let it send at once.  A stream whose window stays closed
 * so holds no body data, only its request; it waits as one whose DATA
 * the windows hold back, and is woken the same way.
 */
off_t
hlv_http_v2_read_ahead(hlv_http_request_t *r)
{
    hlv_connection_t          *fc;
    hlv_http_v2_stream_t      *stream;
    hlv_http_v2_connection_t  *h2c;

    fc = r->connection;
    stream = r->stream;
    h2c = stream->connection;

    // A result of 0 also parks the write event, so the caller has nothing to read until the stream
    // is woken.
    if (hlv_http_v2_flow_blocked(fc, h2c, stream)) {
        return 0;
    }

    // Both windows are open here, so the result is above 0. A stream window of 65535 and a
    // connection window of 20000 allow 20000 bytes.
    return hlv_min((off_t) stream->send_window, (off_t) h2c->send_window);
}


static void
hlv_http_v2_waiting_queue(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_stream_t *stream)
{
    hlv_queue_t           *q;
    hlv_http_v2_stream_t  *s;

    // The stream has a single queue link, and flow control comes here each time it finds the
    // connection's window closed; a second insertion would break the list.
    if (stream->waiting) {
        return;
    }

    stream->waiting = 1;

    // The queue is ordered by ascending rank and, within a rank, by descending rel_weight. The
    // scan runs from the tail to the first stream that may stay ahead, and equals keep their order
    // of arrival. With ranks 1, 2 and 3 waiting, a lighter stream of rank 2 goes just before rank
    // 3; if no stream may stay ahead, q ends as the sentinel and the new one becomes the head.
    for (q = hlv_queue_last(&h2c->waiting);
         q != hlv_queue_sentinel(&h2c->waiting);
         q = hlv_queue_prev(q))
    {
        s = hlv_queue_data(q, hlv_http_v2_stream_t, queue);

        if (s->node->rank < stream->node->rank
            || (s->node->rank == stream->node->rank
                && s->node->rel_weight >= stream->node->rel_weight))
        {
            break;
        }
    }

    hlv_queue_insert_after(q, &stream->queue);
}


static hlv_int_t
hlv_http_v2_filter_send(hlv_connection_t *fc, hlv_http_v2_stream_t *stream)
{
    hlv_connection_t  *c;

    // c is the connection that all the streams share, while fc stands for this stream alone.
    c = stream->connection->connection;

    if (stream->queued == 0 && !c->buffered) {
        fc->buffered &= ~HLV_HTTP_V2_BUFFERED;

        /* outside the read handler, which writes once it has read, what
         * went into the output buffer is written once this turn of the
         * event loop is over, with what other streams add to it */

        if (stream->connection->out_queued && !stream->connection->blocked
            && !c->write->posted)
        {
            hlv_post_event(c->write, &hlv_posted_events);
        }

        return HLV_OK;
    }

    /* inside the connection's read handler, which writes the whole queue
     * once it has read, the frames wait for that one write; the frame
     * handlers wake the stream when they are out */

    if (!stream->connection->blocked || stream->queued == 0) {
        // While this is set, hlv_http_v2_handle_stream does not post the stream's event. The
        // stream is running right now and sees the outcome in the queued counter.
        stream->blocked = 1;

        if (hlv_http_v2_send_output_queue(stream->connection) == HLV_ERROR) {
            fc->error = 1;
            return HLV_ERROR;
        }

        stream->blocked = 0;
    }

    // Frames of this stream are still waiting. The event becomes ready again when one of their
    // handlers reaches hlv_http_v2_handle_stream.
    if (stream->queued) {
        fc->buffered |= HLV_HTTP_V2_BUFFERED;
        fc->write->active = 1;
        fc->write->ready = 0;
        return HLV_AGAIN;
    }

    fc->buffered &= ~HLV_HTTP_V2_BUFFERED;

    return HLV_OK;
}


static hlv_int_t
hlv_http_v2_headers_frame_handler(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    hlv_chain_t           *cl, *ln;
    hlv_http_v2_stream_t  *stream;

    stream = frame->stream;
    cl = frame->first;

    for ( ;; ) {
        // A buffer with bytes left means that the write stopped here. first is moved up to it, so
        // the next attempt does not go over links already recycled.
        if (cl->buf->pos != cl->buf->last) {
            frame->first = cl;
            return HLV_AGAIN;
        }

        // Read before the link goes on a free list, which overwrites next.
        ln = cl->next;

        if (cl->buf->tag == (hlv_buf_tag_t) &hlv_http_v2_module) {
            cl->next = stream->free_frame_headers;
            stream->free_frame_headers = cl;

        } else {
            // Slices of the block carry no tag. Their descriptors can serve as shadows later,
            // because hlv_http_v2_filter_get_shadow overwrites them.
            cl->next = stream->free_bufs;
            stream->free_bufs = cl;
        }

        if (cl == frame->last) {
            break;
        }

        cl = ln;
    }

    // Reached once for each frame, when its last buffer is out. Only with this count at 0 can
    // hlv_http_v2_absorb_frame copy a HEADERS frame again.
    h2c->queued_blocks--;

    hlv_http_v2_handle_frame(stream, frame);

    hlv_http_v2_handle_stream(h2c, stream);

    return HLV_OK;
}


static hlv_int_t
hlv_http_v2_data_frame_handler(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    hlv_buf_t             *buf;
    hlv_chain_t           *cl, *ln;
    hlv_http_v2_stream_t  *stream;

    stream = frame->stream;
    cl = frame->first;

    // The head comes first only until it has been sent. After a partial write first can be a body
    // buffer, and this step is passed over.
    if (cl->buf->tag == (hlv_buf_tag_t) &hlv_http_v2_module) {

        if (cl->buf->pos != cl->buf->last) {
            return HLV_AGAIN;
        }

        ln = cl->next;

        cl->next = stream->free_frame_headers;
        stream->free_frame_headers = cl;

        if (cl == frame->last) {
            goto done;
        }

        cl = ln;
    }

    for ( ;; ) {
        if (cl->buf->tag == (hlv_buf_tag_t) &hlv_http_v2_filter_get_shadow) {
            // Progress is recorded in the descriptor and copied to the body buffer here, so that
            // its owner sees how much was consumed.
            buf = cl->buf->shadow;

            if (hlv_buf_in_memory(buf)) {
                buf->pos = cl->buf->pos;
            }

            if (buf->in_file) {
                buf->file_pos = cl->buf->file_pos;
            }
        }

        if (hlv_buf_size(cl->buf) != 0) {

            // At least one link was finished since the last call. The stream is woken although the
            // frame is not complete, because the buffers already sent may be used again.
            if (cl != frame->first) {
                frame->first = cl;
                hlv_http_v2_handle_stream(h2c, stream);
            }

            return HLV_AGAIN;
        }

        ln = cl->next;

        if (cl->buf->tag == (hlv_buf_tag_t) &hlv_http_v2_filter_get_shadow) {
            cl->next = stream->free_bufs;
            stream->free_bufs = cl;

        } else {
            // The link was allocated for the frame, but the buffer belongs to the body chain, so
            // only the link is released.
            hlv_free_chain(stream->request->pool, cl);
        }

        if (cl == frame->last) {
            goto done;
        }

        cl = ln;
    }

done:

    // The head of a DATA frame is counted in header_size; its payload is not.
    stream->request->header_size += HLV_HTTP_V2_FRAME_HEADER_SIZE;

    hlv_http_v2_handle_frame(stream, frame);

    hlv_http_v2_handle_stream(h2c, stream);

    return HLV_OK;
}


/*
 * A frame whose stream has nothing in the queue, all of it in memory,
 * copied into the output buffer when it fits there, and disposed of as if
 * sent (at once, or by hlv_http_v2_absorbed when later is given): the
 * stream need not wait for the write.
 */
static bool
hlv_http_v2_absorb_frame(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame, hlv_http_v2_out_frame_t **later)
{
    u_char                *p;
    size_t                 size;
    hlv_buf_t             *b;
    hlv_chain_t           *cl;
    hlv_http_v2_stream_t  *stream;

    stream = frame->stream;

    // Two orders have to hold: a frame must not pass earlier frames of its own stream, and a
    // header block must not pass a queued block of any stream, or the client would decode them in
    // another order than they were encoded. DATA may pass frames of other streams.
    if (stream->queued
        || (frame->handler == hlv_http_v2_headers_frame_handler
            && h2c->queued_blocks))
    {
        return false;
    }

    size = 0;

    // This pass only measures and changes nothing, so after a refusal the caller can queue the
    // frame as it is. Data that exists only in a file is refused, while an empty buffer is
    // accepted wherever it lies.
    for (cl = frame->first; ; cl = cl->next) {
        b = cl->buf;

        if (hlv_buf_size(b) && !hlv_buf_in_memory(b)) {
            return false;
        }

        if (hlv_buf_in_memory(b)) {
            size += b->last - b->pos;
        }

        if (cl == frame->last) {
            break;
        }
    }

    p = hlv_http_v2_out_reserve(h2c, size);
    if (p == NULL) {
        return false;
    }

    for (cl = frame->first; ; cl = cl->next) {
        b = cl->buf;

        // The positions are moved the way a write would move them, so the frame's handler finds
        // all its buffers sent and goes through to the end.
        if (hlv_buf_in_memory(b)) {
            p = hlv_cpymem(p, b->pos, b->last - b->pos);
            b->pos = b->last;
        }

        if (b->in_file) {
            b->file_pos = b->file_last;
        }

        if (cl == frame->last) {
            break;
        }
    }

    hlv_http_v2_out_commit(h2c, p);

    if (later) {
        /* oldest first */
        frame->next = NULL;

        while (*later) {
            later = &(*later)->next;
        }

        *later = frame;
        return true;
    }

    hlv_http_v2_absorbed(h2c, frame);

    return true;
}


/* the handlers count the frames out; the stream is not woken for them */
static void
hlv_http_v2_absorbed(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    unsigned                  blocked;
    hlv_http_v2_stream_t     *stream;
    hlv_http_v2_out_frame_t  *next;

    for ( ; frame; frame = next) {
        // Saved because the handler puts the frame on the stream's free list, which overwrites
        // next.
        next = frame->next;
        stream = frame->stream;

        // The handler lowers queued, and for a header block queued_blocks too. An absorbed frame
        // never entered the queue, so both are raised first to come out even.
        stream->queued++;

        if (frame->handler == hlv_http_v2_headers_frame_handler) {
            h2c->queued_blocks++;
        }

        // Put back afterwards and not merely cleared, since the stream may already have been
        // blocked when this was called.
        blocked = stream->blocked;
        stream->blocked = 1;

        (void) frame->handler(h2c, frame);

        stream->blocked = blocked;
    }
}


static void
hlv_http_v2_handle_frame(hlv_http_v2_stream_t *stream,
    hlv_http_v2_out_frame_t *frame)
{
    hlv_http_request_t        *r;
    hlv_http_v2_connection_t  *h2c;

    r = stream->request;

    // A PUSH_PROMISE has a handler of its own and is left out of header_size, though it counts in
    // sent like the others.
    if (frame->handler == hlv_http_v2_headers_frame_handler) {
        r->header_size += frame->length + HLV_HTTP_V2_FRAME_HEADER_SIZE;
    }

    r->connection->sent += HLV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    h2c = stream->connection;

    h2c->payload_bytes += frame->length;
    h2c->total_bytes += HLV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    // Once the frame with END_STREAM is out, hlv_http_v2_send_chain treats further data for the
    // stream as an error.
    if (frame->fin) {
        stream->out_closed = 1;
    }

    // A frame of either kind can come back as a DATA frame: hlv_http_v2_filter_get_data_frame sets
    // all its fields again.
    frame->next = stream->free_frames;
    stream->free_frames = frame;

    stream->queued--;
}


static void
hlv_http_v2_handle_stream(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_stream_t *stream)
{
    hlv_event_t       *wev;
    hlv_connection_t  *fc;

    (void) h2c;

    // A waiting stream is woken when the connection's window opens, and a blocked one is being
    // served at this moment.
    if (stream->waiting || stream->blocked) {
        return;
    }

    fc = stream->request->connection;

    // Without window of its own the stream could send nothing, so it sleeps on. After an error it
    // is woken regardless, so that the request can come to its end.
    if (!fc->error && stream->exhausted) {
        return;
    }

    wev = fc->write;

    wev->active = 0;
    wev->ready = 1;

    // A delayed event is marked as ready but not posted, unless the connection has failed.
    if (!fc->error && wev->delayed) {
        return;
    }

    if (!wev->posted) {
        hlv_post_event(wev, &hlv_posted_events);
    }
}


static void
hlv_http_v2_filter_cleanup(void *data)
{
    auto  *stream = static_cast<hlv_http_v2_stream_t *>(data);

    size_t                     window;
    hlv_event_t               *wev;
    hlv_queue_t               *q;
    hlv_http_v2_out_frame_t   *frame, **fn;
    hlv_http_v2_connection_t  *h2c;

    if (stream->waiting) {
        stream->waiting = 0;
        hlv_queue_remove(&stream->queue);
    }

    if (stream->queued == 0) {
        return;
    }

    window = 0;
    h2c = stream->connection;
    // fn is the address of the pointer that leads to the current frame, so the first frame of the
    // list is unlinked in the same way as any other.
    fn = &h2c->last_out;

    for ( ;; ) {
        frame = *fn;

        if (frame == NULL) {
            break;
        }

        // Only frames without the blocked mark go. Header blocks stay and still count in queued,
        // because the client needs them to keep its HPACK table in step.
        if (frame->stream == stream && !frame->blocked) {
            *fn = frame->next;

            // These bytes were charged to the connection's window and will not be sent. Removing
            // frames of 16384 and 3616 bytes returns 20000.
            window += frame->length;

            if (--stream->queued == 0) {
                break;
            }

            continue;
        }

        fn = &frame->next;
    }

    hlv_http_v2_find_last_data(h2c);

    // With the window at 0 other streams may be waiting for it. They are taken from the head, the
    // lowest rank first, and their events are only posted, so they run after the window has been
    // raised below.
    if (h2c->send_window == 0 && window) {

        while (!hlv_queue_empty(&h2c->waiting)) {
            q = hlv_queue_head(&h2c->waiting);

            hlv_queue_remove(q);

            // From here stream is the one being woken; the stream that is cleaned up is not needed
            // any more.
            stream = hlv_queue_data(q, hlv_http_v2_stream_t, queue);

            stream->waiting = 0;

            wev = stream->request->connection->write;

            wev->active = 0;
            wev->ready = 1;

            if (!wev->delayed && !wev->posted) {
                hlv_post_event(wev, &hlv_posted_events);
            }
        }
    }

    h2c->send_window += window;
}


/* server push */

typedef struct {
    hlv_str_t                    name;
    // The static table entry that supplies the field's name.
    u_char                       index;
    // Position in headers_in of the pointer to the header, for hlv_http_v2_request_header.
    hlv_uint_t                   offset;
} hlv_http_v2_push_header_t;


// Fields of the client's request that are repeated in each promise. :authority has to stay first:
// hlv_http_v2_push_resource looks at entry 0 to learn whether the encoded copies have been made.
static const hlv_http_v2_push_header_t  hlv_http_v2_push_headers[] = {
    { hlv_string(":authority"), 1,
      offsetof(hlv_http_headers_in_t, host) },
    { hlv_string("accept-encoding"), 16,
      offsetof(hlv_http_headers_in_t, accept_encoding) },
    { hlv_string("accept-language"), 17,
      offsetof(hlv_http_headers_in_t, accept_language) },
    { hlv_string("user-agent"), 58,
      offsetof(hlv_http_headers_in_t, user_agent) },
};

#define HLV_HTTP_V2_PUSH_HEADERS                                            \
    (sizeof(hlv_http_v2_push_headers) / sizeof(hlv_http_v2_push_header_t))

// The largest even id in 31 bits. Promised ids grow by 2, so none can follow it.
#define HLV_HTTP_V2_MAX_PUSH_ID             0x7ffffffe


static hlv_table_elt_t *
hlv_http_v2_request_header(hlv_http_request_t *r, hlv_uint_t offset)
{
    // The member at offset is itself a pointer, null when the request had no such header.
    return *(hlv_table_elt_t **) ((char *) &r->headers_in + offset);
}


static hlv_int_t hlv_http_v2_push_resource(hlv_http_request_t *r,
    hlv_str_t *path, hlv_str_t *binary);


static hlv_int_t
hlv_http_v2_push_link(hlv_http_request_t *r, hlv_table_elt_t *h,
    hlv_str_t *binary)
{
    // Goes through one Link value, which may name several links. If it lists /a.css with
    // rel=preload, and /b.js with rel=preload and nopush, only /a.css is pushed. Text that cannot
    // be parsed ends the scan without an error, so the response is still sent.
    u_char     *start, *end, *last;
    hlv_int_t   rc;
    hlv_str_t   path;
    hlv_uint_t  push;

    start = h->value.data;
    end = h->value.data + h->value.len;

next_link:

    while (start < end && *start == ' ') { start++; }

    if (start == end || *start++ != '<') {
        return HLV_OK;
    }

    while (start < end && *start == ' ') { start++; }

    for (last = start; last < end && *last != '>'; last++) {
        /* void */
    }

    if (last == start || last == end) {
        return HLV_OK;
    }

    path.len = last - start;
    path.data = start;

    start = last + 1;

    while (start < end && *start == ' ') { start++; }

    if (start == end) {
        return HLV_OK;
    }

    // A link directly followed by a comma has no parameters, hence no preload.
    if (*start == ',') {
        start++;
        goto next_link;
    }

    if (*start++ != ';') {
        return HLV_OK;
    }

    // last bounds the parameters of this link, so that none is read from the link after the comma.
    last = (u_char *) hlv_strlchr(start, end, ',');
    if (last == NULL) {
        last = end;
    }

    push = 0;

    for ( ;; ) {

        while (start < last && *start == ' ') { start++; }

        // nopush wins over a preload seen before it and ends the search. It must be followed by a
        // space, a semicolon or the end, so a longer word that begins the same way does not count.
        if (last - start >= 6
            && hlv_strncasecmp(start, (u_char *) "nopush", 6) == 0)
        {
            start += 6;

            if (start == last || *start == ' ' || *start == ';') {
                push = 0;
                break;
            }

            goto next_param;
        }

        if (last - start >= 11
            && hlv_strncasecmp(start, (u_char *) "rel=preload", 11) == 0)
        {
            start += 11;

            if (start == last || *start == ' ' || *start == ';') {
                push = 1;
            }

            goto next_param;
        }

        // Reached for the quoted form, in which rel may list several words. They are compared one
        // at a time, and preload has to end at a space or at the closing quote to count.
        if (last - start >= 4
            && hlv_strncasecmp(start, (u_char *) "rel=", 4) == 0)
        {
            start += 4;

            while (start < last && *start == ' ') { start++; }

            if (start == last || *start++ != '"') {
                goto next_param;
            }

            for ( ;; ) {

                while (start < last && *start == ' ') { start++; }

                if (last - start >= 7
                    && hlv_strncasecmp(start, (u_char *) "preload", 7) == 0)
                {
                    start += 7;

                    if (start < last && (*start == ' ' || *start == '"')) {
                        push = 1;
                        break;
                    }
                }

                while (start < last && *start != ' ' && *start != '"') {
                    start++;
                }

                if (start == last) {
                    break;
                }

                if (*start == '"') {
                    break;
                }

                start++;
            }
        }

    next_param:

        // Wherever the last parameter stopped, the next one starts after the following semicolon.
        // Without one the loop ends and push keeps its value.
        start = (u_char *) hlv_strlchr(start, last, ';');

        if (start == NULL) {
            break;
        }

        start++;
    }

    if (push) {
        while (path.len && path.data[path.len - 1] == ' ') {
            path.len--;
        }
    }

    // A path that begins with two slashes names another host and is passed over; a single slash
    // alone is a valid path.
    if (push && path.len
        && !(path.len > 1 && path.data[0] == '/' && path.data[1] == '/'))
    {
        rc = hlv_http_v2_push_resource(r, &path, binary);

        // HLV_DECLINED concerns this path only, so the scan goes on to the next link.
        if (rc == HLV_ERROR || rc == HLV_ABORT) {
            return rc;
        }
    }

    if (last < end) {
        start = last + 1;
        goto next_link;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_v2_push_resources(hlv_http_request_t *r)
{
    hlv_int_t                  rc;
    hlv_str_t                  path;
    hlv_uint_t                 i;
    hlv_table_elt_t           *h;
    hlv_http_v2_loc_conf_t    *h2lcf;
    hlv_http_complex_value_t  *pushes;
    hlv_str_t                  binary[HLV_HTTP_V2_PUSH_HEADERS];

    h2lcf = hlv_http_get_module_loc_conf<hlv_http_v2_loc_conf_t>(
                r, hlv_http_v2_module);

    if (h2lcf->pushes == NULL && !h2lcf->push_preload) {
        return HLV_OK;
    }

    // Holds the copied request fields in encoded form, made at the first push and shared by the
    // others of this response. Null data in entry 0 means that they do not exist yet, hence the
    // zeroing.
    hlv_memzero(binary, HLV_HTTP_V2_PUSH_HEADERS * sizeof(hlv_str_t));

    if (h2lcf->pushes) {
        pushes = static_cast<hlv_http_complex_value_t *>(h2lcf->pushes->elts);

        for (i = 0; i < h2lcf->pushes->nelts; i++) {

            if (hlv_http_complex_value(r, &pushes[i], &path) != HLV_OK) {
                return HLV_ERROR;
            }

            if (path.len == 0) {
                continue;
            }

            // An evaluated value that is empty or reads off switches off this one entry; the
            // others are still tried.
            if (path.len == 3 && hlv_strncmp(path.data, "off", 3) == 0) {
                continue;
            }

            rc = hlv_http_v2_push_resource(r, &path, binary);

            if (rc == HLV_ERROR) {
                return HLV_ERROR;
            }

            // HLV_ABORT means that no further push is possible for now, for instance at the limit
            // of concurrent pushes. The response itself goes on.
            if (rc == HLV_ABORT) {
                return HLV_OK;
            }
        }
    }

    if (!h2lcf->push_preload) {
        return HLV_OK;
    }

    for (h = r->headers_out.link; h; h = h->next) {
        rc = hlv_http_v2_push_link(r, h, binary);

        if (rc == HLV_ERROR) {
            return HLV_ERROR;
        }

        if (rc == HLV_ABORT) {
            return HLV_OK;
        }
    }

    return HLV_OK;
}


static hlv_http_v2_stream_t *
hlv_http_v2_push_stream(hlv_http_v2_stream_t *parent, hlv_str_t *path)
{
    hlv_int_t                  rc;
    hlv_str_t                  value;
    hlv_uint_t                 i;
    hlv_pool_t                *pool;
    hlv_table_elt_t           *h;
    hlv_connection_t          *fc;
    hlv_http_request_t        *r;
    hlv_http_v2_node_t        *node;
    hlv_http_v2_stream_t      *stream;
    hlv_http_v2_connection_t  *h2c;

    // Sets up the stream that will produce the promised response, with a request made up from the
    // parent's. The promise has been queued and last_push is its id, so a failure here has to be
    // told to the client.
    h2c = parent->connection;

    pool = hlv_http_v2_get_stream_pool(h2c->connection->log);
    if (pool == NULL) {
        goto rst_stream;
    }

    node = hlv_http_v2_get_node_by_id(h2c, h2c->last_push, 1);
    if (node == NULL) {
        hlv_http_v2_free_stream_pool(pool);
        goto rst_stream;
    }

    stream = hlv_http_v2_create_stream(h2c, 1);
    if (stream == NULL) {
        if (node->parent == NULL) {
            /* never attached: keep it out of the tree's recycling */
            node->parent = HLV_HTTP_V2_ROOT;
            hlv_queue_insert_tail(&h2c->closed, &node->reuse);
            h2c->closed_nodes++;
        }

        hlv_http_v2_free_stream_pool(pool);
        goto rst_stream;
    }

    // A node that already has a parent was kept on the reuse list; back in use, it leaves the list
    // and the count.
    if (node->parent) {
        hlv_queue_remove(&node->reuse);
        h2c->closed_nodes--;
    }

    stream->pool = pool;

    r = stream->request;
    fc = r->connection;

    // The client sends nothing on a promised stream, so its receiving side is closed from the
    // start.
    stream->in_closed = 1;
    stream->node = node;

    node->stream = stream;

    node->weight = HLV_HTTP_V2_DEFAULT_WEIGHT;
    hlv_http_v2_set_dependency(h2c, node, parent->node->id, 0);

    hlv_str_set(&r->method_name, "GET");
    r->method = HLV_HTTP_GET;

    // This and the strings below are copied into the new stream's pool, because the parent's
    // request can end before the pushed one.
    r->schema.data = (u_char *) hlv_pstrdup(pool, &parent->request->schema);
    if (r->schema.data == NULL) {
        goto close;
    }

    r->schema.len = parent->request->schema.len;

    value.data = (u_char *) hlv_pstrdup(pool, path);
    if (value.data == NULL) {
        goto close;
    }

    value.len = path->len;

    rc = hlv_http_v2_parse_path(r, &value);

    if (rc != HLV_OK) {
        goto error;
    }

    for (i = 0; i < 4; i++) {
        h = hlv_http_v2_request_header(parent->request,
                                       hlv_http_v2_parse_headers[i].offset);

        if (h == NULL) {
            continue;
        }

        value.len = h->value.len;

        value.data = (u_char *) hlv_pnalloc(pool, value.len + 1);
        if (value.data == NULL) {
            goto close;
        }

        hlv_memcpy(value.data, h->value.data, value.len);
        // The extra byte is for this terminating zero, which value.len does not include.
        value.data[value.len] = '\0';

        rc = hlv_http_v2_parse_header(r, &hlv_http_v2_parse_headers[i],
                                      &value);

        if (rc != HLV_OK) {
            goto error;
        }
    }

    // The pushed request is not run here, in the middle of the parent's header filter; its handler
    // is posted to run later.
    fc->write->handler = hlv_http_v2_run_request_handler;
    hlv_post_event(fc->write, &hlv_posted_events);

    return stream;

error:

    if (rc == HLV_ABORT) {
        /* the request is finalised already */
        hlv_http_run_posted_requests(fc);
        return NULL;
    }

    // A field or path that the parser declines is answered with 400 on the pushed stream itself.
    // Other failures fall through to the close below.
    if (rc == HLV_DECLINED) {
        hlv_http_finalize_request(r, HLV_HTTP_BAD_REQUEST);
        hlv_http_run_posted_requests(fc);
        return NULL;
    }

close:

    hlv_http_v2_close_stream(stream, HLV_HTTP_INTERNAL_SERVER_ERROR);

    return NULL;

rst_stream:

    // Reached while there is no stream object to close. RST_STREAM takes the promise back, and if
    // not even that can be sent, the connection is marked as failed.
    if (hlv_http_v2_send_rst_stream(h2c, h2c->last_push,
                                    HLV_HTTP_V2_INTERNAL_ERROR)
        != HLV_OK)
    {
        h2c->connection->error = 1;
    }

    return NULL;
}


static hlv_int_t
hlv_http_v2_push_frame_handler(hlv_http_v2_connection_t *h2c,
    hlv_http_v2_out_frame_t *frame)
{
    // The work is the same as for HEADERS, but the separate address lets hlv_http_v2_handle_frame
    // tell a promise from a response header.
    return hlv_http_v2_headers_frame_handler(h2c, frame);
}


static hlv_http_v2_out_frame_t *
hlv_http_v2_create_push_frame(hlv_http_request_t *r, u_char *pos, u_char *end)
{
    u_char                    type, flags;
    size_t                    rest, frame_size, len, head;
    hlv_buf_t                *b;
    hlv_chain_t              *cl, **ll;
    hlv_http_v2_stream_t     *stream;
    hlv_http_v2_out_frame_t  *frame;
    hlv_http_v2_connection_t *h2c;

    stream = r->stream;
    h2c = stream->connection;
    // The 4 bytes are the promised stream id, which comes before the block and counts towards the
    // frame size. With frames of 16384 a block of 20000 bytes puts 16380 into the PUSH_PROMISE and
    // 3620 into a CONTINUATION.
    rest = 4 + (end - pos);

    frame = hlv_palloc_type<hlv_http_v2_out_frame_t>(r->pool);
    if (frame == NULL) {
        return NULL;
    }

    frame->handler = hlv_http_v2_push_frame_handler;
    frame->stream = stream;
    frame->length = rest;
    frame->blocked = 1;
    frame->fin = 0;
    frame->next = NULL;

    ll = &frame->first;

    type = HLV_HTTP_V2_PUSH_PROMISE_FRAME;
    flags = HLV_HTTP_V2_NO_FLAG;
    frame_size = h2c->frame_size;

    // Raised before the head is written, and hlv_http_v2_push_stream uses the same value for its
    // node. Streams opened by the server have even ids, hence the step of 2.
    h2c->last_push += 2;

    for (head = HLV_HTTP_V2_FRAME_HEADER_SIZE + 4; ; ) {
        len = frame_size;

        if (rest <= len) {
            len = rest;
            flags |= HLV_HTTP_V2_END_HEADERS_FLAG;
        }

        b = hlv_create_temp_buf(r->pool, head);
        if (b == NULL) {
            return NULL;
        }

        b->last = hlv_http_v2_write_frame_head(b->last, len, type, flags,
                                               stream->node->id);

        if (type == HLV_HTTP_V2_PUSH_PROMISE_FRAME) {
            b->last = hlv_put_be32(b->last,
                                               (uint32_t) h2c->last_push);
            // From here len is the number of block bytes in this frame. The subtraction from rest
            // below adds the 4 back for the first frame.
            len -= 4;
        }

        b->tag = (hlv_buf_tag_t) &hlv_http_v2_module;

        cl = hlv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;
        *ll = cl;
        ll = &cl->next;

        b = hlv_calloc_buf(r->pool);
        if (b == NULL) {
            return NULL;
        }

        b->pos = pos;
        b->start = pos;
        pos += len;
        b->last = pos;
        b->end = pos;
        b->temporary = 1;

        cl = hlv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;
        *ll = cl;
        ll = &cl->next;

        rest -= (type == HLV_HTTP_V2_PUSH_PROMISE_FRAME) ? len + 4 : len;

        if (rest == 0) {
            cl->next = NULL;
            frame->last = cl;
            return frame;
        }

        frame->length += HLV_HTTP_V2_FRAME_HEADER_SIZE;

        type = HLV_HTTP_V2_CONTINUATION_FRAME;
        flags = HLV_HTTP_V2_NO_FLAG;
        head = HLV_HTTP_V2_FRAME_HEADER_SIZE;
    }
}


static hlv_int_t
hlv_http_v2_push_resource(hlv_http_request_t *r, hlv_str_t *path,
    hlv_str_t *binary)
{
    u_char                    *start, *pos, *tmp;
    size_t                     len;
    hlv_uint_t                 i;
    hlv_table_elt_t           *h;
    hlv_http_v2_stream_t      *stream;
    hlv_http_v2_out_frame_t   *frame;
    hlv_http_v2_connection_t  *h2c;

    if (path->len == 0 || path->data[0] != '/') {
        hlv_log_error(HLV_LOG_WARN, r->connection->log, 0,
                      "non-absolute path \"%V\" not pushed", path);
        return HLV_DECLINED;
    }

    h2c = r->stream->connection;

    // HLV_ABORT ends pushing for the whole response, whereas HLV_DECLINED gives up only the path
    // at hand.
    if (h2c->pushing >= h2c->concurrent_pushes
        || h2c->last_push == HLV_HTTP_V2_MAX_PUSH_ID)
    {
        return HLV_ABORT;
    }

    if (path->len > HLV_HTTP_V2_MAX_FIELD) {
        return HLV_DECLINED;
    }

    // The promise has to name an :authority, which is taken from the request's Host.
    if (r->headers_in.host == NULL) {
        return HLV_ABORT;
    }

    // First the longest string to be encoded, for the scratch buffer; further down len is used
    // again for the bound of the block.
    len = hlv_max(path->len, r->schema.len);

    for (i = 0; i < HLV_HTTP_V2_PUSH_HEADERS; i++) {
        h = hlv_http_v2_request_header(r, hlv_http_v2_push_headers[i].offset);

        if (h) {
            len = hlv_max(len, h->value.len);
        }
    }

    tmp = (u_char *) hlv_palloc(r->pool, len + 1);
    if (tmp == NULL) {
        return HLV_ERROR;
    }

    // True for the first push of a response only: entry 0 is the host, checked just above, so its
    // data is set from then on.
    if (binary[0].len == 0 && binary[0].data == NULL) {
        for (i = 0; i < HLV_HTTP_V2_PUSH_HEADERS; i++) {
            h = hlv_http_v2_request_header(r,
                                           hlv_http_v2_push_headers[i].offset);

            if (h == NULL) {
                binary[i].data = (u_char *) "";
                continue;
            }

            pos = (u_char *) hlv_pnalloc(r->pool, 2 + 4 + h->value.len);
            if (pos == NULL) {
                return HLV_ERROR;
            }

            binary[i].data = pos;

            /* PUSH_PROMISE waits in the queue: the client's table is not
             * touched */
            pos = hlv_http_v2_encode_field(h2c, pos,
                                           hlv_http_v2_push_headers[i].index,
                                           NULL, h->value.data, h->value.len,
                                           tmp, 0);

            binary[i].len = pos - binary[i].data;
        }
    }

    // In order: the size update, :method, and then :path and :scheme, each with an index byte, up
    // to 4 length bytes and its text. For /a.css over https that is 3 + 4 + 6 + 1 + 4 + 5 = 23
    // bytes, to which the copied fields are added.
    len = 1 + 1 + 1 + 4 + path->len + 1 + 4 + r->schema.len;

    for (i = 0; i < HLV_HTTP_V2_PUSH_HEADERS; i++) {
        len += binary[i].len;
    }

    start = (u_char *) hlv_pnalloc(r->pool, len);
    if (start == NULL) {
        return HLV_ERROR;
    }

    pos = start;

    // The promise goes out ahead of the response's own header, so a pending size update belongs in
    // this block.
    if (h2c->table_update) {
        pos = hlv_http_v2_write_table_size(pos, 0);
        h2c->table_update = 0;
    }

    *pos++ = hlv_http_v2_indexed(2);                     /* :method GET */

    /* :path */
    pos = hlv_http_v2_encode_field(h2c, pos, 4, NULL, path->data, path->len,
                                   tmp, 0);

    // Both usual schemes are complete static entries and take one byte. Any other is sent as text
    // under the name of entry 6.
    if (r->schema.len == 5 && hlv_strncmp(r->schema.data, "https", 5) == 0) {
        *pos++ = hlv_http_v2_indexed(7);

    } else if (r->schema.len == 4
               && hlv_strncmp(r->schema.data, "http", 4) == 0)
    {
        *pos++ = hlv_http_v2_indexed(6);

    } else {
        pos = hlv_http_v2_encode_field(h2c, pos, 6, NULL, r->schema.data,
                                       r->schema.len, tmp, 0);
    }

    for (i = 0; i < HLV_HTTP_V2_PUSH_HEADERS; i++) {
        pos = hlv_cpymem(pos, binary[i].data, binary[i].len);
    }

    frame = hlv_http_v2_create_push_frame(r, start, pos);
    if (frame == NULL) {
        return HLV_ERROR;
    }

    // Queued before the new stream exists, because the client has to see the promise before any
    // frame on the promised stream. It is not offered for absorbing, so the response's HEADERS
    // will find a queued block and line up behind it.
    hlv_http_v2_queue_blocked_frame(h2c, frame);

    r->stream->queued++;
    h2c->queued_blocks++;

    stream = hlv_http_v2_push_stream(r->stream, path);

    if (stream) {
        // The client sent no bytes for this request, so the size of the promised block is recorded
        // as its length.
        stream->request->request_length = pos - start;
        return HLV_OK;
    }

    return HLV_ERROR;
}


static hlv_int_t
hlv_http_v2_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    // The previous top filter is saved before it is replaced, since requests without a stream are
    // handed on to it.
    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_v2_header_filter;

    return HLV_OK;
}
