/*
 * A FastCGI responder as the content handler: the CGI variables in one
 * PARAMS record, the body in STDIN records, the STDOUT records' CGI
 * header and body relayed, STDERR logged.
 *
 *     location ~ \.php$ {
 *         fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
 *         fastcgi_pass unix:/run/php-fpm.sock;
 *     }
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_cgi.h>
#include <hlv_http_fastcgi.h>


// The settings of one location. Members with an initialiser start as unset or empty, which the
// merge uses to tell whether to inherit from the outer level.
typedef struct {
    hlv_http_upstream_conf_t    upstream;
    /* unused: no TLS to FastCGI backends */
    hlv_http_upstream_ssl_conf_t  ssl;
    hlv_http_cgi_conf_t         cgi;

    hlv_str_t                   index{};
    hlv_array_t                *catch_stderr = HLV_CONF_UNSET_PTR;
    hlv_flag_t                  keep_conn = HLV_CONF_UNSET;

    // Null means no split: the whole URI is then the script name. split_name keeps the pattern's
    // text for the log.
    hlv_regex_t                *split_regex = nullptr;
    hlv_str_t                   split_name{};
} hlv_http_fastcgi_loc_conf_t;

static_assert(offsetof(hlv_http_fastcgi_loc_conf_t, cgi)
              == offsetof(hlv_http_cgi_loc_conf_t, cgi),
              "the settings start as every gateway's do");


static hlv_int_t hlv_http_fastcgi_add_variables(hlv_conf_t *cf);
static hlv_int_t hlv_http_fastcgi_input_filter(hlv_event_pipe_t *p,
    hlv_buf_t *buf);
static hlv_int_t hlv_http_fastcgi_non_buffered_filter(void *data,
    ssize_t bytes);
static hlv_int_t hlv_http_fastcgi_input_filter_init(void *data);

static hlv_http_fastcgi_ctx_t *hlv_http_fastcgi_split(hlv_http_request_t *r,
    hlv_http_fastcgi_loc_conf_t *flcf);


/* ---- the record codec ---- */

hlv_int_t
hlv_http_fastcgi_process_record(hlv_http_fastcgi_ctx_t *f, hlv_log_t *log)
{
    u_char                    ch, *p;
    hlv_http_fastcgi_state_e  state;

    // The parser takes one byte per turn and keeps its place in f->state, so a header may be cut
    // between two reads at any byte. The bytes 01 06 00 01 01 00 00 00 give type 6, length 256 and
    // padding 0.
    state = f->state;

    for (p = f->pos; p < f->last; p++) {

        ch = *p;

        switch (state) {

        case hlv_http_fastcgi_st_version:
            if (ch != 1) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "upstream sent unsupported FastCGI "
                              "protocol version: %d", ch);
                return HLV_ERROR;
            }
            state = hlv_http_fastcgi_st_type;
            break;

        // END_REQUEST passes here, but process_header refuses it while the response header is
        // incomplete.
        case hlv_http_fastcgi_st_type:
            switch (ch) {
            case HLV_HTTP_FASTCGI_STDOUT:
            case HLV_HTTP_FASTCGI_STDERR:
            case HLV_HTTP_FASTCGI_END_REQUEST:
                f->type = (hlv_uint_t) ch;
                break;
            default:
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "upstream sent invalid FastCGI "
                              "record type: %d", ch);
                return HLV_ERROR;

            }
            state = hlv_http_fastcgi_st_request_id_hi;
            break;

        /* the request id is always 1 */

        case hlv_http_fastcgi_st_request_id_hi:
            if (ch != 0) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "upstream sent unexpected FastCGI "
                              "request id high byte: %d", ch);
                return HLV_ERROR;
            }
            state = hlv_http_fastcgi_st_request_id_lo;
            break;

        case hlv_http_fastcgi_st_request_id_lo:
            if (ch != 1) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "upstream sent unexpected FastCGI "
                              "request id low byte: %d", ch);
                return HLV_ERROR;
            }
            state = hlv_http_fastcgi_st_content_length_hi;
            break;

        case hlv_http_fastcgi_st_content_length_hi:
            // A plain assignment, which also clears the length of the record before. High byte
            // 0x12 and low byte 0x34 give 0x1234, 4660.
            f->length = ch << 8;
            state = hlv_http_fastcgi_st_content_length_lo;
            break;

        case hlv_http_fastcgi_st_content_length_lo:
            f->length |= (size_t) ch;
            state = hlv_http_fastcgi_st_padding_length;
            break;

        case hlv_http_fastcgi_st_padding_length:
            f->padding = (size_t) ch;
            state = hlv_http_fastcgi_st_reserved;
            break;

        // The value of the reserved byte is not checked. pos is left on the first content byte,
        // and the state becomes data even for an empty record, so callers must handle length 0.
        case hlv_http_fastcgi_st_reserved:
            f->state = hlv_http_fastcgi_st_data;
            f->pos = p + 1;
            return HLV_OK;

        // Callers enter with a state below data; the content and padding states are theirs to
        // handle.
        default:
            break;
        }
    }

    // The bytes ran out inside the header: the next call goes on from this state with new pos and
    // last.
    f->state = state;
    f->pos = p;

    return HLV_AGAIN;
}


// Writes 8 bytes without a bounds check, so the caller must have room. A length over 65535 would
// lose its high bits, which is why callers limit the content first.
u_char *
hlv_http_fastcgi_record(u_char *p, hlv_uint_t type, size_t length,
    size_t padding)
{
    *p++ = 1;
    *p++ = (u_char) type;
    *p++ = 0;
    *p++ = 1;
    *p++ = (u_char) ((length >> 8) & 0xff);
    *p++ = (u_char) (length & 0xff);
    *p++ = (u_char) padding;
    *p++ = 0;

    return p;
}


u_char *
hlv_http_fastcgi_length(u_char *p, size_t len)
{
    // The top bit of the first byte marks the four-byte form, leaving 31 bits for the length: 127
    // is written as 7f, 300 as 80 00 01 2c.
    if (len > 127) {
        *p++ = (u_char) (((len >> 24) & 0x7f) | 0x80);
        *p++ = (u_char) ((len >> 16) & 0xff);
        *p++ = (u_char) ((len >> 8) & 0xff);
        *p++ = (u_char) (len & 0xff);

    } else {
        *p++ = (u_char) len;
    }

    return p;
}


size_t
hlv_http_fastcgi_stderr_trim(const u_char *p, size_t len)
{
    // "done." followed by CR LF is cut from 7 bytes to 4. A message of dots alone keeps its first
    // one, and length 0 is returned as it is.
    while (len > 1) {
        u_char  ch = p[len - 1];

        if (ch != LF && ch != CR && ch != '.' && ch != ' ') {
            break;
        }

        len--;
    }

    return len;
}


void
hlv_http_fastcgi_stderr_cover(u_char *start, size_t region)
{
    size_t  c;

    // A remainder of 1 to 7 bytes could not hold a record header, so it must not arise. For a
    // region of 65545, a full record of 65543 would leave 2; the content is cut to 65527 instead,
    // the record takes 65535, and the last one gets 10 bytes: a header and 2 of content. Only
    // headers are written; the text between them stays and becomes content.
    while (region >= HLV_HTTP_FASTCGI_HEADER_LEN) {

        if (region <= HLV_HTTP_FASTCGI_HEADER_LEN
                      + HLV_HTTP_FASTCGI_MAX_CONTENT)
        {
            c = region - HLV_HTTP_FASTCGI_HEADER_LEN;

        } else if (region - HLV_HTTP_FASTCGI_HEADER_LEN
                   - HLV_HTTP_FASTCGI_MAX_CONTENT
                   < HLV_HTTP_FASTCGI_HEADER_LEN)
        {
            /* leave the last record room for its header */
            c = HLV_HTTP_FASTCGI_MAX_CONTENT - HLV_HTTP_FASTCGI_HEADER_LEN;

        } else {
            c = HLV_HTTP_FASTCGI_MAX_CONTENT;
        }

        (void) hlv_http_fastcgi_record(start, HLV_HTTP_FASTCGI_STDERR, c, 0);

        start += HLV_HTTP_FASTCGI_HEADER_LEN + c;
        region -= HLV_HTTP_FASTCGI_HEADER_LEN + c;
    }
}


/* ---- the request ---- */

static size_t
hlv_http_fastcgi_pair_size(size_t n, size_t v)
{
    // Must agree with what the other encoder functions write, since the buffer is allocated from
    // this sum. A name of 15 bytes and a value of 200 take 1 + 4 + 15 + 200 = 220.
    return hlv_http_fastcgi_length_size(n) + hlv_http_fastcgi_length_size(v)
           + n + v;
}


static u_char *
hlv_http_fastcgi_pair_name(u_char *p, size_t n, size_t v)
{
    // Both lengths stand before both strings, so the value's length must be known before the name
    // is written.
    p = hlv_http_fastcgi_length(p, n);
    return hlv_http_fastcgi_length(p, v);
}


static u_char *
hlv_http_fastcgi_pair_value(u_char *p, size_t v)
{
    (void) v;
    // The value follows the name directly, with no separator to add.
    return p;
}


static u_char *
hlv_http_fastcgi_pair_end(u_char *p)
{
    return p;
}


// The members are set by position, so their order must stay that of the encoder type.
static const hlv_http_cgi_encoder_t  hlv_http_fastcgi_encoder = {
    hlv_http_fastcgi_pair_size,
    hlv_http_fastcgi_pair_name,
    hlv_http_fastcgi_pair_value,
    hlv_http_fastcgi_pair_end
};


static hlv_http_fastcgi_loc_conf_t *
hlv_http_fastcgi_conf(hlv_http_request_t *r)
{
    return hlv_http_get_module_loc_conf<hlv_http_fastcgi_loc_conf_t>(
               r, hlv_http_fastcgi_module);
}


static hlv_http_fastcgi_ctx_t *
hlv_http_fastcgi_get_ctx(hlv_http_request_t *r)
{
    return hlv_http_get_ctx<hlv_http_fastcgi_ctx_t>(r,
                                                    hlv_http_fastcgi_module);
}


/* a memory buffer with its link; null when out of memory */
static hlv_chain_t *
hlv_http_fastcgi_temp_link(hlv_http_request_t *r, size_t size)
{
    hlv_chain_t  *cl;

    cl = hlv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = hlv_create_temp_buf(r->pool, size);
    if (cl->buf == NULL) {
        return NULL;
    }

    cl->next = NULL;

    return cl;
}


/*
 * The buffered body as STDIN records after the request buffer: each
 * record's header goes at the end of the buffer before it, its content
 * is a descriptor over the body's own memory or file range, its padding
 * a small buffer with room for the next header.
 */
static hlv_int_t
hlv_http_fastcgi_stdin(hlv_http_request_t *r, hlv_chain_t **tail)
{
    off_t         file_pos;
    size_t        n, padding;
    u_char       *pos;
    hlv_buf_t    *b, *body;
    hlv_chain_t  *in, *cl;

    // request_bufs still holds the client's body here; create_request puts the framed chain in its
    // place afterwards.
    for (in = r->upstream->request_bufs; in; in = in->next) {

        body = in->buf;

        // A buffer that is only a mark has no content, and a STDIN record of length 0 would tell
        // the backend that the body has ended.
        if (hlv_buf_special(body)) {
            continue;
        }

        pos = body->pos;
        file_pos = body->file_pos;

        while (body->in_file ? file_pos < body->file_last
                             : pos < body->last)
        {
            // A body of 70001 bytes becomes pieces of 32768, 32768 and 4465. The last is padded
            // with 7 zero bytes, the others need none.
            n = body->in_file ? (size_t) hlv_min(body->file_last - file_pos,
                                                 (off_t)
                                                 HLV_HTTP_FASTCGI_STDIN_PIECE)
                              : hlv_min((size_t) (body->last - pos),
                                        (size_t)
                                        HLV_HTTP_FASTCGI_STDIN_PIECE);

            padding = hlv_http_fastcgi_padding(n);

            // The tail must have 8 bytes free. Both kinds of buffer that can be the tail here, the
            // request buffer and a padding buffer, are allocated with that room.
            b = (*tail)->buf;
            b->last = hlv_http_fastcgi_record(b->last, HLV_HTTP_FASTCGI_STDIN,
                                              n, padding);

            b = hlv_alloc_buf(r->pool);
            cl = hlv_alloc_chain_link(r->pool);
            if (b == NULL || cl == NULL) {
                return HLV_ERROR;
            }

            // The copy keeps the file and the buffer's flags; the ranges are then narrowed to this
            // piece, while the body's own buffer is not changed.
            hlv_memcpy(b, body, sizeof(hlv_buf_t));

            if (body->in_file) {
                b->file_pos = file_pos;
                file_pos += n;
                b->file_last = file_pos;
            }

            if (hlv_buf_in_memory(body)) {
                /* a retry rewinds a buffer to its start: the piece's */
                b->start = pos;
                b->pos = pos;
                b->last = pos + n;
            }

            // For a file the position moved on in file_pos above, and the loop condition looks at
            // that instead.
            pos += body->in_file ? 0 : n;

            cl->buf = b;
            (*tail)->next = cl;
            *tail = cl;

            // The room for a header serves the next piece or, after the last one, the empty STDIN
            // record that create_request adds.
            cl = hlv_http_fastcgi_temp_link(r, padding
                                               + HLV_HTTP_FASTCGI_HEADER_LEN);
            if (cl == NULL) {
                return HLV_ERROR;
            }

            hlv_memzero(cl->buf->last, padding);
            cl->buf->last += padding;

            (*tail)->next = cl;
            *tail = cl;
        }
    }

    return HLV_OK;
}


static hlv_int_t hlv_http_fastcgi_body_output_filter(void *data,
    hlv_chain_t *in);


static hlv_int_t
hlv_http_fastcgi_create_request(hlv_http_request_t *r)
{
    size_t                        len, padding;
    u_char                       *p;
    hlv_buf_t                    *b;
    hlv_chain_t                  *cl, *tail;
    hlv_http_cgi_t                cgi{};
    hlv_http_upstream_t          *u = r->upstream;
    hlv_http_fastcgi_loc_conf_t  *flcf = hlv_http_fastcgi_conf(r);

    // One description drives both passes: hlv_http_cgi_size measures the parameters,
    // hlv_http_cgi_write later writes them. Nothing it refers to may change between the two, or
    // the record's length would be wrong.
    cgi.request = r;
    cgi.params = u->cacheable ? &flcf->cgi.params_cache : &flcf->cgi.params;
    cgi.encoder = &hlv_http_fastcgi_encoder;
    cgi.headers = flcf->upstream.pass_request_headers;

    if (hlv_http_cgi_size(&cgi, &len) != HLV_OK) {
        return HLV_ERROR;
    }

    // The parameters go in a single record, whose content length has 16 bits, so a larger set is
    // refused rather than split.
    if (len > HLV_HTTP_FASTCGI_MAX_CONTENT) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "fastcgi request record is too big: %uz", len);
        return HLV_ERROR;
    }

    // The five times 8 bytes are the BEGIN_REQUEST header and its body, the PARAMS header, the
    // empty PARAMS record and one STDIN header. For 13 bytes of parameters the buffer has 13 + 3 +
    // 40 = 56 bytes.
    padding = hlv_http_fastcgi_padding(len);

    /* BEGIN_REQUEST, the PARAMS records, room for a STDIN header */
    cl = hlv_http_fastcgi_temp_link(r, len + padding
                                       + 5 * HLV_HTTP_FASTCGI_HEADER_LEN);
    if (cl == NULL) {
        return HLV_ERROR;
    }

    b = cl->buf;
    p = hlv_http_fastcgi_record(b->last, HLV_HTTP_FASTCGI_BEGIN_REQUEST,
                                sizeof(hlv_http_fastcgi_begin_request_t), 0);

    *p++ = 0;
    *p++ = HLV_HTTP_FASTCGI_RESPONDER;
    *p++ = flcf->keep_conn ? HLV_HTTP_FASTCGI_KEEP_CONN : 0;
    // The reserved bytes, which complete the 8-byte body announced in the header.
    hlv_memzero(p, 5);
    p += 5;

    p = hlv_http_fastcgi_record(p, HLV_HTTP_FASTCGI_PARAMS, len, padding);
    p = hlv_http_cgi_write(&cgi, p);

    hlv_memzero(p, padding);
    p += padding;

    // An empty PARAMS record tells the application that the parameters are complete.
    b->last = hlv_http_fastcgi_record(p, HLV_HTTP_FASTCGI_PARAMS, 0, 0);

    tail = cl;

    // The body is still arriving, so only the request buffer is queued and the output filter
    // frames the rest. That filter takes its headers from buffers of its own and leaves the room
    // for a STDIN header here unused.
    if (r->request_body_no_buffering) {
        u->request_bufs = cl;
        u->output.output_filter = hlv_http_fastcgi_body_output_filter;
        u->output.filter_ctx = r;
        return HLV_OK;
    }

    // With the body switched off the tail is still the request buffer, and the empty STDIN record
    // below goes straight into it.
    if (flcf->upstream.pass_request_body
        && hlv_http_fastcgi_stdin(r, &tail) != HLV_OK)
    {
        return HLV_ERROR;
    }

    u->request_bufs = cl;

    // The empty STDIN record ends the body and is sent even if there was none, as the application
    // may read up to it.
    tail->buf->last = hlv_http_fastcgi_record(tail->buf->last,
                                              HLV_HTTP_FASTCGI_STDIN, 0, 0);
    tail->next = NULL;

    return HLV_OK;
}


/* a header buffer of the streamed body, 15 bytes: padding and a header */
static hlv_buf_t *
hlv_http_fastcgi_header_buf(hlv_http_request_t *r, hlv_http_fastcgi_ctx_t *f,
    hlv_chain_t ***ll)
{
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    // ll is the caller's append position: the new link is stored through it and it is moved on, so
    // that the caller's next link follows this one.
    cl = hlv_chain_get_free_buf(r->pool, &f->free);
    if (cl == NULL) {
        return NULL;
    }

    b = cl->buf;

    b->tag = (hlv_buf_tag_t) &hlv_http_fastcgi_body_output_filter;
    b->temporary = 1;

    // start is null in a new buffer and in one that last served as a body piece. A recycled header
    // buffer keeps its 15 bytes and was already rewound at the end of the body filter.
    if (b->start == NULL) {
        b->start = hlv_pnalloc_type<u_char>(r->pool, 15);
        if (b->start == NULL) {
            return NULL;
        }

        b->pos = b->start;
        b->last = b->start;
        b->end = b->start + 15;
    }

    **ll = cl;
    *ll = &cl->next;

    return b;
}


/* the streamed body, wrapped in STDIN records as it comes */
static hlv_int_t
hlv_http_fastcgi_body_output_filter(void *data, hlv_chain_t *in)
{
    off_t                    file_pos;
    size_t                   n, padding;
    u_char                  *pos;
    hlv_int_t                rc;
    hlv_uint_t               last;
    hlv_buf_t               *b, *hb;
    hlv_chain_t             *out, *cl, **ll;
    hlv_http_request_t      *r = static_cast<hlv_http_request_t *>(data);
    hlv_http_fastcgi_ctx_t  *f = hlv_http_fastcgi_get_ctx(r);

    // The request buffer made by create_request is framed already, so it is cut off the input and
    // sent as it is. Only what follows it is body.
    if (!f->header_sent) {
        /* the first link is the request buffer */
        f->header_sent = 1;

        out = in;
        in = in->next;
        out->next = NULL;

        // No body has come yet. No buffer of this filter is in use on this path, so there is
        // nothing to recycle.
        if (in == NULL) {
            return hlv_chain_writer(&r->upstream->writer, out);
        }

        ll = &out->next;

    } else {
        out = NULL;
        ll = &out;
    }

    if (in == NULL) {
        /* only a flush: what was sent may free body buffers */
        goto send;
    }

    // A header buffer is always open at the end of the output while pieces are added: it takes the
    // padding of the piece before and the header of the piece after, at most 7 + 8 bytes.
    hb = hlv_http_fastcgi_header_buf(r, f, &ll);
    if (hb == NULL) {
        return HLV_ERROR;
    }

    last = 0;
    padding = 0;

    for ( ; in; in = in->next) {

        // Looked at before special buffers are skipped, because the end of the body may come as a
        // mark without data.
        if (in->buf->last_buf) {
            last = 1;
        }

        if (hlv_buf_special(in->buf)) {
            continue;
        }

        pos = in->buf->pos;
        file_pos = in->buf->file_pos;

        for ( ;; ) {
            if (in->buf->in_file) {
                if (file_pos >= in->buf->file_last) {
                    break;
                }

                // One input buffer may give several records. n is at most 32768, well within the
                // 16-bit content length.
                n = (size_t) hlv_min(in->buf->file_last - file_pos,
                                     (off_t) HLV_HTTP_FASTCGI_STDIN_PIECE);

            } else {
                if (pos >= in->buf->last) {
                    break;
                }

                n = hlv_min((size_t) (in->buf->last - pos),
                            (size_t) HLV_HTTP_FASTCGI_STDIN_PIECE);
            }

            padding = hlv_http_fastcgi_padding(n);

            hb->last = hlv_http_fastcgi_record(hb->last,
                                               HLV_HTTP_FASTCGI_STDIN, n,
                                               padding);

            cl = hlv_chain_get_free_buf(r->pool, &f->free);
            if (cl == NULL) {
                return HLV_ERROR;
            }

            // The piece shares the body's memory or file. shadow leads back to the original
            // buffer, which must not be given up before its last piece is sent; last_shadow marks
            // that piece.
            b = cl->buf;
            hlv_memcpy(b, in->buf, sizeof(hlv_buf_t));

            b->tag = (hlv_buf_tag_t) &hlv_http_fastcgi_body_output_filter;
            b->shadow = in->buf;
            // The end marks are removed from the copy, as the closing STDIN record still has to
            // follow it.
            b->last_buf = 0;
            b->last_in_chain = 0;
            b->last_shadow = 0;

            if (in->buf->in_file) {
                b->file_pos = file_pos;
                file_pos += n;
                b->file_last = file_pos;
                b->last_shadow = file_pos == in->buf->file_last;

            } else {
                b->pos = pos;
                pos += n;
                b->last = pos;
                b->last_shadow = pos == in->buf->last;
            }

            if (hlv_buf_in_memory(in->buf) && in->buf->in_file) {
                b->pos = in->buf->pos;
                b->last = in->buf->last;
            }

            *ll = cl;
            ll = &cl->next;

            // Replaces hb at once: the padding just computed belongs behind this piece, at the
            // front of the new buffer.
            hb = hlv_http_fastcgi_header_buf(r, f, &ll);
            if (hb == NULL) {
                return HLV_ERROR;
            }

            hlv_memzero(hb->last, padding);
            hb->last += padding;
        }
    }

    // For a final body of 10 bytes the output is a header with length 10 and padding 6, the 10
    // bytes, then 6 zero bytes and an empty STDIN header in one buffer.
    if (last) {
        hb->last = hlv_http_fastcgi_record(hb->last, HLV_HTTP_FASTCGI_STDIN,
                                           0, 0);
        hb->last_buf = 1;

    } else if (hb->last == hb->pos) {
        /* nothing to say yet: a buffer that only flushes */
        hb->temporary = 0;
        hb->sync = 1;
    }

    *ll = NULL;

send:

    // With neither a request buffer nor body, out is null here: the call then only pushes out what
    // is already queued.
    rc = hlv_chain_writer(&r->upstream->writer, out);

    // Buffers with this filter's tag that were sent completely move to the free list; the others
    // stay in busy until a later call.
    hlv_chain_update_chains(r->pool, &f->free, &f->busy, &out,
                            (hlv_buf_tag_t)
                            &hlv_http_fastcgi_body_output_filter);

    // The free list mixes pieces and header buffers, told apart by shadow. Both are put into the
    // state that header_buf and the piece code expect.
    for (cl = f->free; cl; cl = cl->next) {

        b = cl->buf;

        if (b->shadow) {
            // Only the last piece advances the original, to its end. The body buffer then counts
            // as consumed and its owner can fill it again; doing this for an earlier piece would
            // give up bytes still to be sent.
            if (b->last_shadow) {
                b->shadow->pos = b->shadow->last;
                b->shadow->file_pos = b->shadow->file_last;
            }

            /* a piece's memory is the body's: never a header's */
            b->shadow = NULL;
            b->start = NULL;
            b->in_file = 0;
            b->file = NULL;

        } else {
            // header_buf appends at last, so a used buffer has to be emptied before it is handed
            // out again.
            b->pos = b->start;
            b->last = b->start;
        }
    }

    return rc;
}


static hlv_int_t
hlv_http_fastcgi_reinit_request(hlv_http_request_t *r)
{
    hlv_http_fastcgi_ctx_t  *f = hlv_http_fastcgi_get_ctx(r);

    // Another attempt begins at a record boundary with no header seen. The array of line pieces is
    // emptied but kept; its old entries point at bytes of the response that is being given up.
    if (f) {
        f->state = hlv_http_fastcgi_st_version;
        f->fastcgi_stdout = 0;
        f->large_stderr = 0;

        if (f->split_parts) {
            f->split_parts->nelts = 0;
        }
    }

    // The header line parser may have stopped in the middle of a line of the earlier response.
    r->state = 0;

    return HLV_OK;
}


/* ---- the response ---- */

/* a stderr message of the record in the buffer, logged; whether a
 * catch_stderr string is in it */
static bool
hlv_http_fastcgi_stderr(hlv_http_request_t *r, hlv_http_fastcgi_ctx_t *f,
    u_char *pos, size_t n, hlv_array_t *catch_stderr)
{
    size_t      len;
    hlv_str_t  *pattern;

    // n is what the buffer holds of the record, so a long message may be logged in several parts.
    // The strings are searched for in the trimmed part of this call alone.
    len = hlv_http_fastcgi_stderr_trim(pos, n);

    // The text has no terminating zero; the length passed for "%*s" bounds it.
    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                  "FastCGI sent in stderr: \"%*s\"", len, pos);

    (void) f;

    // The body steps pass null: the response header is complete by then, and the text is only
    // logged.
    if (catch_stderr == NULL) {
        return false;
    }

    pattern = hlv_array_elts<hlv_str_t>(catch_stderr);

    for (hlv_uint_t i = 0; i < catch_stderr->nelts; i++) {
        if (hlv_strnstr(pos, (char *) pattern[i].data, len) != NULL) {
            return true;
        }
    }

    return false;
}


/* a line whose pieces ended at record ends, parsed again as one */
static hlv_int_t
hlv_http_fastcgi_join(hlv_http_request_t *r, hlv_http_fastcgi_ctx_t *f,
    u_char *start, u_char *end)
{
    size_t                          size;
    u_char                         *p;
    hlv_int_t                       rc;
    hlv_buf_t                       buf;
    hlv_uint_t                      i;
    hlv_http_fastcgi_split_part_t  *part;

    part = hlv_array_elts<hlv_http_fastcgi_split_part_t>(f->split_parts);

    // start to end is the part of the line in the current record; the saved pieces come before it.
    // "Content-Ty" and "pe: text/html" with CRLF join to 10 + 15 = 25 bytes.
    size = end - start;

    for (i = 0; i < f->split_parts->nelts; i++) {
        size += part[i].end - part[i].start;
    }

    // Pool memory, as the pointers that parsing leaves in the request go on pointing into it after
    // this function returns.
    p = hlv_pnalloc_type<u_char>(r->pool, size);
    if (p == NULL) {
        return HLV_ERROR;
    }

    buf.pos = p;

    for (i = 0; i < f->split_parts->nelts; i++) {
        p = hlv_cpymem(p, part[i].start, part[i].end - part[i].start);
    }

    p = hlv_cpymem(p, start, end - start);

    buf.last = p;

    // Emptied before the parse, so that the next line is not joined with pieces of this one.
    f->split_parts->nelts = 0;

    // The first parse ran across a record boundary, so its pointers into the upstream buffer could
    // span padding and a record header. Parsing the joined copy sets them anew over contiguous
    // bytes.
    rc = hlv_http_parse_header_line(r, &buf, 1);

    if (rc != HLV_OK) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "invalid header after joining FastCGI records");
        return HLV_ERROR;
    }

    return HLV_OK;
}


/* the header lines of a STDOUT record's bytes, [pos, record end) */
static hlv_int_t
hlv_http_fastcgi_header_lines(hlv_http_request_t *r,
    hlv_http_fastcgi_ctx_t *f, bool *done)
{
    u_char                         *start, *last;
    hlv_int_t                       rc;
    hlv_http_upstream_t            *u = r->upstream;
    hlv_http_fastcgi_split_part_t  *part;

    // The buffer is cut at the end of the record's content for the time of the parse; otherwise
    // padding and the next record's header would be read as header text. With 50 bytes present and
    // a length of 20, last becomes pos + 20. The true end is put back after the loop.
    last = u->buffer.last;

    if (u->buffer.pos + f->length < u->buffer.last) {
        u->buffer.last = u->buffer.pos + f->length;
    }

    rc = HLV_OK;
    start = u->buffer.pos;

    for ( ;; ) {

        start = u->buffer.pos;

        rc = hlv_http_parse_header_line(r, &u->buffer, 1);

        if (rc == HLV_OK) {

            // Saved pieces mean that this line began in an earlier record.
            if (f->split_parts && f->split_parts->nelts) {
                rc = hlv_http_fastcgi_join(r, f, start, u->buffer.pos);
                if (rc != HLV_OK) {
                    break;
                }
            }

            rc = hlv_http_cgi_header_line(r, u);
            if (rc != HLV_OK) {
                break;
            }

            if (u->buffer.pos < u->buffer.last) {
                continue;
            }

            // The content ended exactly behind a line. Moving start up to pos keeps the finished
            // line from being saved as a piece below.
            rc = HLV_AGAIN;
            start = u->buffer.pos;
            break;
        }

        // The empty line was read. done is set only if the status is accepted too; otherwise rc
        // carries the failure to the caller.
        if (rc == HLV_HTTP_PARSE_HEADER_DONE) {
            rc = hlv_http_cgi_status(r, u);
            *done = rc == HLV_OK;
            break;
        }

        if (rc == HLV_AGAIN) {
            break;
        }

        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header: \"%*s\\x%02xd...\"",
                      r->header_end - r->header_name_start,
                      r->header_name_start, *r->header_end);

        rc = HLV_HTTP_UPSTREAM_INVALID_HEADER;
        break;
    }

    u->buffer.last = last;

    // f->pos still marks where the caller began, so the difference is what the parser consumed. It
    // has to be taken before f->pos moves on.
    f->length -= u->buffer.pos - f->pos;
    f->pos = u->buffer.pos;

    if (f->length == 0) {
        f->state = hlv_http_fastcgi_st_padding;
    }

    if (rc != HLV_AGAIN) {
        return rc;
    }

    /* a line that goes on in the next record: keep its piece */
    if (f->length == 0 && start < u->buffer.pos) {

        if (f->split_parts == NULL) {
            f->split_parts = hlv_array_create(r->pool, 1,
                                       sizeof(hlv_http_fastcgi_split_part_t));
            if (f->split_parts == NULL) {
                return HLV_ERROR;
            }
        }

        part = hlv_array_push_type<hlv_http_fastcgi_split_part_t>(
                   f->split_parts);
        // The entry holds pointers into the upstream buffer, not a copy, so those bytes must stay
        // in place until the line is joined.
        if (part == NULL) {
            return HLV_ERROR;
        }

        /* the parser goes on in the next record; the line is joined
         * and parsed again once it is complete */
        part->start = start;
        part->end = u->buffer.pos;
    }

    return HLV_AGAIN;
}


static hlv_int_t
hlv_http_fastcgi_process_header(hlv_http_request_t *r)
{
    size_t                        n;
    bool                          done;
    hlv_int_t                     rc;
    hlv_http_upstream_t          *u = r->upstream;
    hlv_http_fastcgi_ctx_t       *f = hlv_http_fastcgi_get_ctx(r);
    hlv_http_fastcgi_loc_conf_t  *flcf = hlv_http_fastcgi_conf(r);

    if (f == NULL) {
        return HLV_ERROR;
    }

    for ( ;; ) {

        // u->buffer is what counts between turns and calls; f->pos and f->last are set from it
        // afresh on each turn.
        f->pos = u->buffer.pos;
        f->last = u->buffer.last;

        // Relies on the order of the enum: the states below data are the eight header bytes.
        if (f->state < hlv_http_fastcgi_st_data) {

            rc = hlv_http_fastcgi_process_record(f, r->connection->log);

            // The parsed bytes are taken off the buffer on every outcome, so a header cut short is
            // resumed by state and not read twice.
            u->buffer.pos = f->pos;

            if (rc == HLV_AGAIN) {
                return HLV_AGAIN;
            }

            if (rc == HLV_ERROR) {
                return HLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            if (f->type != HLV_HTTP_FASTCGI_STDOUT
                && f->type != HLV_HTTP_FASTCGI_STDERR)
            {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent unexpected FastCGI record: %ui",
                              f->type);
                return HLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            // An empty STDOUT record ends the stream, here before the CGI header was complete.
            if (f->type == HLV_HTTP_FASTCGI_STDOUT && f->length == 0) {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream prematurely closed FastCGI stdout");
                return HLV_HTTP_UPSTREAM_INVALID_HEADER;
            }
        }

        if (f->state == hlv_http_fastcgi_st_padding) {

            n = u->buffer.last - u->buffer.pos;

            // With 7 bytes of padding and 3 in the buffer, 4 remain for the next call. With
            // exactly as many bytes as padding, the buffer is used up and the next record starts
            // with the next read.
            if (f->padding < n) {
                u->buffer.pos += f->padding;
                f->state = hlv_http_fastcgi_st_version;
                continue;
            }

            u->buffer.pos = u->buffer.last;
            f->padding -= n;

            if (f->padding == 0) {
                f->state = hlv_http_fastcgi_st_version;
            }

            return HLV_AGAIN;
        }

        /* state data */

        if (f->type == HLV_HTTP_FASTCGI_STDERR) {

            if (f->length == 0) {
                f->state = hlv_http_fastcgi_st_padding;
                continue;
            }

            // Takes what has arrived of the message; the state stays data until the record's
            // length is used up.
            n = hlv_min(f->length, (size_t) (u->buffer.last - u->buffer.pos));

            if (n == 0) {
                return HLV_AGAIN;
            }

            bool  caught = hlv_http_fastcgi_stderr(r, f, u->buffer.pos, n,
                                                   flcf->catch_stderr);

            u->buffer.pos += n;
            f->length -= n;

            if (f->length == 0) {
                f->state = hlv_http_fastcgi_st_padding;
            }

            // A configured string was found: the response is treated like one with a malformed
            // header. The bytes are already consumed at this point.
            if (caught) {
                return HLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            if (u->buffer.pos < u->buffer.last) {
                continue;
            }

            /* stderr alone must not fill the buffer the header needs */
            if (!f->fastcgi_stdout) {
                // The stderr text is logged already and may be overwritten. After the first STDOUT
                // record the buffer is no longer rewound, since parsed header values and saved
                // line pieces point into it.
                u->buffer.pos = u->buffer.start;

                // With a cache the response bytes start at header_start, and what lies before them
                // must be kept.
                if (r->cache) {
                    u->buffer.pos += r->cache->header_start;
                }

                u->buffer.last = u->buffer.pos;
                f->large_stderr = 1;
            }

            return HLV_AGAIN;
        }

        /* STDOUT */

        if (f->large_stderr && r->cache) {
            /* the cache stores the backend's bytes from the header start
             * on: the stderr left before this record must read as STDERR
             * records there, each within the 16-bit length */
            u_char  *start = u->buffer.start + r->cache->header_start;
            size_t   region = u->buffer.pos - start
                              - HLV_HTTP_FASTCGI_HEADER_LEN;

            // pos is just behind the STDOUT header, so taking off 8 gives where that record
            // begins. With pos 48 bytes after start the region is 40: one STDERR record with 32
            // bytes of content. Fewer than 8 bytes cannot hold a header, so header_start moves
            // over them instead.
            if (region >= HLV_HTTP_FASTCGI_HEADER_LEN) {
                hlv_http_fastcgi_stderr_cover(start, region);

            } else {
                r->cache->header_start += region;
            }
        }

        // Cleared at the first STDOUT record, so the bytes before it are rewritten once.
        f->large_stderr = 0;
        f->fastcgi_stdout = 1;

        // The record header came without content; the state stays data for the next read.
        if (u->buffer.pos == u->buffer.last) {
            return HLV_AGAIN;
        }

        done = false;
        // header_lines measures its progress from f->pos, which has to equal the buffer's position
        // on entry.
        f->pos = u->buffer.pos;

        rc = hlv_http_fastcgi_header_lines(r, f, &done);

        // The header is complete. Bytes behind it stay in the buffer, and f keeps the place within
        // the record, from which the body steps go on.
        if (done) {
            return HLV_OK;
        }

        if (rc != HLV_AGAIN) {
            return rc;
        }

        // The record ended before the buffer did: its padding and the next record are handled in
        // further turns.
        if (u->buffer.pos < u->buffer.last) {
            continue;
        }

        return HLV_AGAIN;
    }
}


static hlv_int_t
hlv_http_fastcgi_input_filter_init(void *data)
{
    hlv_http_request_t           *r = static_cast<hlv_http_request_t *>(data);
    hlv_http_upstream_t          *u = r->upstream;
    hlv_http_fastcgi_ctx_t       *f = hlv_http_fastcgi_get_ctx(r);
    hlv_http_fastcgi_loc_conf_t  *flcf = hlv_http_fastcgi_conf(r);

    // With keep_conn the connection stays open after the response, so the pipe is given a byte
    // count, first that of one record header. Otherwise -1 sets no count.
    if (u->pipe) {
        u->pipe->length = flcf->keep_conn ? (off_t) HLV_HTTP_FASTCGI_HEADER_LEN
                                          : -1;
    }

    // These statuses have no body, so the first STDOUT byte is reported as excess and ends the
    // response.
    if (u->headers_in.status_n == HLV_HTTP_NO_CONTENT
        || u->headers_in.status_n == HLV_HTTP_NOT_MODIFIED)
    {
        f->rest = 0;

    } else if (r->method == HLV_HTTP_HEAD) {
        // An answer to HEAD may state a length and send nothing. -2 is not above 0, so an end
        // without data is not taken for a premature one; the first data replaces it with the real
        // length.
        f->rest = -2;

    } else {
        // -1 when the backend gave no length, which turns off both the excess and the shortage
        // checks.
        f->rest = u->headers_in.content_length_n;
    }

    return HLV_OK;
}


/* the relay's view of one step of the record stream */
typedef enum {
    hlv_http_fastcgi_more = 0,   /* go on with the bytes */
    hlv_http_fastcgi_stop,       /* the bytes are used up or left */
    hlv_http_fastcgi_done,       /* the response is complete */
    hlv_http_fastcgi_done_keep,  /* and the connection may be reused */
    hlv_http_fastcgi_short,      /* the application ended too soon */
    hlv_http_fastcgi_fail        /* a broken record or no memory */
} hlv_http_fastcgi_step_e;


/*
 * The body steps both relays share: record headers, padding, STDERR and
 * END_REQUEST at f->pos; on STDOUT content *data and *n are the bytes
 * (more, with *n > 0); the caller makes its buffer of them.
 */
static hlv_http_fastcgi_step_e
hlv_http_fastcgi_body_step(hlv_http_request_t *r, hlv_http_fastcgi_ctx_t *f,
    bool buffered, u_char **data, size_t *n)
{
    // Each call handles a single step, a header, a padding or a run of content, and moves f->pos
    // over what it used. The callers repeat it while it returns more and must use *n before they
    // look at the step, as done can come with bytes.
    size_t                        m;
    hlv_int_t                     rc;
    hlv_http_fastcgi_loc_conf_t  *flcf = hlv_http_fastcgi_conf(r);

    *n = 0;

    if (f->state < hlv_http_fastcgi_st_data) {

        rc = hlv_http_fastcgi_process_record(f, r->connection->log);

        if (rc == HLV_AGAIN) {
            return hlv_http_fastcgi_stop;
        }

        if (rc == HLV_ERROR) {
            return hlv_http_fastcgi_fail;
        }

        // The end of the STDOUT stream. An unbuffered relay passes over it and checks for missing
        // bytes at END_REQUEST.
        if (f->type == HLV_HTTP_FASTCGI_STDOUT && f->length == 0) {
            f->state = hlv_http_fastcgi_st_padding;

            if (!buffered) {
                return hlv_http_fastcgi_more;
            }

            if (f->rest > 0) {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream prematurely closed "
                              "FastCGI stdout");
                return hlv_http_fastcgi_short;
            }

            // The connection will not be used again, so nothing after the end of the stream is
            // needed. The caller still steps through the bytes it already has.
            if (!flcf->keep_conn) {
                r->upstream->pipe->upstream_done = 1;
            }

            return hlv_http_fastcgi_more;
        }

        if (f->type == HLV_HTTP_FASTCGI_END_REQUEST && buffered) {

            if (f->rest > 0) {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream prematurely closed "
                              "FastCGI request");
                return hlv_http_fastcgi_short;
            }

            // With keep_conn the record's content and padding must be read too; a leftover would
            // stand before the next response on that connection.
            if (!flcf->keep_conn) {
                return hlv_http_fastcgi_done;
            }
        }

        return hlv_http_fastcgi_more;
    }

    if (f->state == hlv_http_fastcgi_st_padding) {

        if (f->type == HLV_HTTP_FASTCGI_END_REQUEST) {

            if (!buffered && f->rest > 0) {
                hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                              "upstream prematurely closed "
                              "FastCGI request");
                return hlv_http_fastcgi_short;
            }

            // The content of END_REQUEST has been skipped, and m is what follows it. With 2 bytes
            // of padding: 5 bytes present mean something comes after the record, so the connection
            // is not kept; exactly 2 end it on the boundary; 1 means waiting for the other.
            m = f->last - f->pos;

            if (f->padding < m) {
                /* what follows is dropped */
                return hlv_http_fastcgi_done;
            }

            if (f->padding == m) {
                f->pos = f->last;
                return hlv_http_fastcgi_done_keep;
            }

            f->padding -= m;
            f->pos = f->last;

            return hlv_http_fastcgi_stop;
        }

        m = f->last - f->pos;

        if (f->padding < m) {
            f->pos += f->padding;
            f->state = hlv_http_fastcgi_st_version;
            return hlv_http_fastcgi_more;
        }

        f->padding -= m;
        f->pos = f->last;

        // The padding ended together with the bytes: the next read starts with a record header.
        if (f->padding == 0) {
            f->state = hlv_http_fastcgi_st_version;
        }

        return hlv_http_fastcgi_stop;
    }

    /* state data */

    m = hlv_min(f->length, (size_t) (f->last - f->pos));

    if (f->type == HLV_HTTP_FASTCGI_STDERR
        || f->type == HLV_HTTP_FASTCGI_END_REQUEST)
    {
        // m is 0 when no content has arrived yet, and an empty message is not logged.
        if (f->type == HLV_HTTP_FASTCGI_STDERR && m) {
            (void) hlv_http_fastcgi_stderr(r, f, f->pos, m, NULL);
        }

        // END_REQUEST content is skipped like logged text: the application's exit status is not
        // looked at.
        f->pos += m;
        f->length -= m;

        if (f->length == 0) {
            f->state = hlv_http_fastcgi_st_padding;
            return hlv_http_fastcgi_more;
        }

        return hlv_http_fastcgi_stop;
    }

    /* STDOUT */

    if (m == 0) {
        // Content is still due but none is here, so the caller has to read more.
        return f->length ? hlv_http_fastcgi_stop : hlv_http_fastcgi_more;
    }

    // First body data after a HEAD request: from here on the stated length applies.
    if (f->rest == -2) {
        f->rest = r->upstream->headers_in.content_length_n;
    }

    // All the promised bytes were relayed. The excess is not consumed, and done instead of
    // done_keep leaves the connection without reuse.
    if (f->rest == 0) {
        hlv_log_error(HLV_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");
        return hlv_http_fastcgi_done;
    }

    *data = f->pos;
    *n = m;

    // Counted before the check against rest: the bytes leave the record even if a part of them is
    // not relayed.
    f->pos += m;
    f->length -= m;

    if (f->length == 0) {
        f->state = hlv_http_fastcgi_st_padding;
    }

    if (f->rest > 0) {
        // With rest 10 and 25 bytes at hand, 10 are relayed, 15 are dropped and the response is
        // complete.
        if ((off_t) m > f->rest) {
            hlv_log_error(HLV_LOG_WARN, r->connection->log, 0,
                          "upstream sent more data than specified in "
                          "\"Content-Length\" header");
            *n = (size_t) f->rest;
            f->rest = 0;
            return hlv_http_fastcgi_done;
        }

        f->rest -= m;
    }

    return hlv_http_fastcgi_more;
}


static hlv_int_t
hlv_http_fastcgi_input_filter(hlv_event_pipe_t *p, hlv_buf_t *buf)
{
    u_char                       *data;
    size_t                        n;
    hlv_buf_t                    *b, *prev;
    hlv_http_request_t           *r;
    hlv_http_upstream_t          *u;
    hlv_http_fastcgi_ctx_t       *f;
    hlv_http_fastcgi_step_e       step;
    hlv_http_fastcgi_loc_conf_t  *flcf;

    if (buf->pos == buf->last) {
        return HLV_OK;
    }

    r = static_cast<hlv_http_request_t *>(p->input_ctx);
    u = r->upstream;
    f = hlv_http_fastcgi_get_ctx(r);
    flcf = hlv_http_fastcgi_conf(r);

    // Bytes arriving after the end mean the connection is not at a record boundary, so it must not
    // be reused. The buffer goes straight back to the pipe.
    if (p->upstream_done || f->closed) {
        r->upstream->keepalive = 0;
        return hlv_event_pipe_add_free_buf(p, buf);
    }

    // The buffers made for the content refer to bytes inside buf. They are linked through shadow,
    // starting from buf itself, and b ends as the last of them, or null if buf held no content.
    b = NULL;
    prev = buf;

    f->pos = buf->pos;
    f->last = buf->last;

    for ( ;; ) {

        step = hlv_http_fastcgi_body_step(r, f, true, &data, &n);

        // Comes before the step is examined, since the final bytes may arrive together with done.
        if (n) {
            b = hlv_http_upstream_pipe_buf(p, buf, data, n);
            if (b == NULL) {
                return HLV_ERROR;
            }

            prev->shadow = b;
            prev = b;
        }

        /* without bytes every step but the end of END_REQUEST's padding
         * stops */
        if (step == hlv_http_fastcgi_more) {
            continue;
        }

        if (step == hlv_http_fastcgi_stop) {
            break;
        }

        if (step == hlv_http_fastcgi_fail) {
            return HLV_ERROR;
        }

        // Reported to the pipe as an error and not as a normal end. closed makes later calls give
        // their buffers back unread.
        if (step == hlv_http_fastcgi_short) {
            p->upstream_error = 1;
            p->upstream_eof = 0;
            f->closed = 1;
            break;
        }

        p->upstream_done = 1;

        // Only this step shows that the bytes ended exactly with the END_REQUEST record.
        if (step == hlv_http_fastcgi_done_keep) {
            u->keepalive = 1;
        }

        break;
    }

    if (flcf->keep_conn) {
        /* what the parser needs next */
        if (f->state < hlv_http_fastcgi_st_data) {
            p->length = 1;

        } else if (f->state == hlv_http_fastcgi_st_padding) {
            p->length = f->padding;

        } else {
            p->length = f->length;
        }
    }

    // Passes the last content buffer, or null when buf had only headers, padding or stderr and
    // nothing refers to it.
    return hlv_http_upstream_pipe_release(p, buf, b);
}


static hlv_int_t
hlv_http_fastcgi_non_buffered_filter(void *data, ssize_t bytes)
{
    u_char                  *pos;
    size_t                   n;
    hlv_http_request_t      *r = static_cast<hlv_http_request_t *>(data);
    hlv_http_upstream_t     *u = r->upstream;
    hlv_http_fastcgi_ctx_t  *f = hlv_http_fastcgi_get_ctx(r);
    hlv_http_fastcgi_step_e  step;

    // The new bytes lie behind last, which does not count them yet. Starting there leaves earlier
    // content in the buffer alone, as output may still refer to it.
    f->pos = u->buffer.last;
    f->last = u->buffer.last + bytes;
    u->buffer.last = f->last;

    for ( ;; ) {

        step = hlv_http_fastcgi_body_step(r, f, false, &pos, &n);

        // Makes output that points into the buffer, before the step can end the loop.
        if (n && hlv_http_upstream_out_buf(r, u, pos, n) == NULL) {
            return HLV_ERROR;
        }

        switch (step) {

        case hlv_http_fastcgi_more:
            continue;

        case hlv_http_fastcgi_stop:
            return HLV_OK;

        case hlv_http_fastcgi_fail:
            return HLV_ERROR;

        case hlv_http_fastcgi_short:
            u->error = 1;
            return HLV_OK;

        // A length of 0 marks the response as complete in both done cases; only this one also
        // allows the connection to be reused.
        case hlv_http_fastcgi_done_keep:
            u->keepalive = 1;
            u->length = 0;
            return HLV_OK;

        case hlv_http_fastcgi_done:
            u->length = 0;
            return HLV_OK;
        }
    }
}


// Ties the functions above to the shared gateway handler. Of the two body filters, input_filter
// serves the unbuffered relay and pipe_input_filter the buffered one; both work through body_step
// on the context left by process_header.
static const hlv_http_cgi_gateway_t  hlv_http_fastcgi_gateway = {
    .module = &hlv_http_fastcgi_module,
    .scheme = NULL,
    .schema = "fastcgi://",
    .ctx_size = sizeof(hlv_http_fastcgi_ctx_t),
    .create_request = hlv_http_fastcgi_create_request,
    .reinit_request = hlv_http_fastcgi_reinit_request,
    .process_header = hlv_http_fastcgi_process_header,
    .input_filter_init = hlv_http_fastcgi_input_filter_init,
    .input_filter = hlv_http_fastcgi_non_buffered_filter,
    .pipe_input_filter = hlv_http_fastcgi_input_filter,
    .stream_chunked = 1,
};


static hlv_int_t
hlv_http_fastcgi_handler(hlv_http_request_t *r)
{
    return hlv_http_cgi_handler(r, &hlv_http_fastcgi_gateway);
}


/* ---- the variables ---- */

static hlv_http_fastcgi_ctx_t *
hlv_http_fastcgi_split(hlv_http_request_t *r, hlv_http_fastcgi_loc_conf_t *flcf)
{
    // Three pairs of offsets, for the whole match and two groups, plus the third of the array that
    // PCRE uses as its own workspace.
    int                      captures[(1 + 2) * 3];
    hlv_int_t                n;
    hlv_http_fastcgi_ctx_t  *f;

    f = hlv_http_fastcgi_get_ctx(r);

    // A variable may be asked for before a context exists. The new one is zeroed, which is a valid
    // start: state version and no saved pieces.
    if (f == NULL) {
        f = hlv_pcalloc_type<hlv_http_fastcgi_ctx_t>(r->pool);
        if (f == NULL) {
            return NULL;
        }

        hlv_http_set_ctx(r, f, hlv_http_fastcgi_module);
    }

    // The split is done once per request; both variables and later uses take the stored result.
    if (f->script_name.len) {
        return f;
    }

    if (flcf->split_regex == NULL) {
        f->script_name = r->uri;
        return f;
    }

    n = hlv_regex_exec(flcf->split_regex, &r->uri, captures, (1 + 2) * 3);

    // For "/a.php/x" and a pattern that splits behind ".php", captures 2 and 3 are 0 and 6,
    // captures 4 and 5 are 6 and 8: the name is "/a.php", the path info "/x". Both point into
    // r->uri and are not copied.
    if (n >= 0) {
        f->script_name.len = captures[3] - captures[2];
        f->script_name.data = r->uri.data + captures[2];

        f->path_info.len = captures[5] - captures[4];
        f->path_info.data = r->uri.data + captures[4];

        return f;
    }

    // No match is not an error: the whole URI is the script name and path_info stays empty.
    if (n == HLV_REGEX_NO_MATCHED) {
        f->script_name = r->uri;
        return f;
    }

    hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                  "pcre_exec() failed: %i on \"%V\" using \"%V\"",
                  n, &r->uri, &flcf->split_name);

    return NULL;
}


static hlv_int_t
hlv_http_fastcgi_script_name_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    u_char                       *p;
    hlv_http_fastcgi_ctx_t       *f;
    hlv_http_fastcgi_loc_conf_t  *flcf = hlv_http_fastcgi_conf(r);

    (void) data;

    f = hlv_http_fastcgi_split(r, flcf);
    if (f == NULL) {
        return HLV_ERROR;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // A name that does not end in a slash is given out as it is, pointing into the URI. The length
    // is tested first because the last byte is read.
    if (f->script_name.len == 0
        || f->script_name.data[f->script_name.len - 1] != '/')
    {
        v->len = f->script_name.len;
        v->data = f->script_name.data;
        return HLV_OK;
    }

    // "/blog/" with the index "index.php" gives "/blog/index.php", 6 + 9 = 15 bytes. Without a
    // configured index the name is copied unchanged.
    v->len = f->script_name.len + flcf->index.len;

    v->data = hlv_pnalloc_type<u_char>(r->pool, v->len);
    if (v->data == NULL) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(v->data, f->script_name.data, f->script_name.len);
    hlv_memcpy(p, flcf->index.data, flcf->index.len);

    return HLV_OK;
}


static hlv_int_t
hlv_http_fastcgi_path_info_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t data)
{
    hlv_http_fastcgi_ctx_t  *f;

    (void) data;

    // Goes through the same split as the script name, so the two values agree whichever is asked
    // for first.
    f = hlv_http_fastcgi_split(r, hlv_http_fastcgi_conf(r));
    if (f == NULL) {
        return HLV_ERROR;
    }

    v->len = f->path_info.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    /* an empty value still points somewhere: it is copied */
    v->data = f->path_info.data ? f->path_info.data : (u_char *) "";

    return HLV_OK;
}


static hlv_http_variable_t  hlv_http_fastcgi_vars[] = {

    { hlv_string("fastcgi_script_name"), NULL,
      hlv_http_fastcgi_script_name_variable, 0,
      HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_NOHASH, 0 },

    { hlv_string("fastcgi_path_info"), NULL,
      hlv_http_fastcgi_path_info_variable, 0,
      HLV_HTTP_VAR_NOCACHEABLE|HLV_HTTP_VAR_NOHASH, 0 },

      hlv_http_null_variable
};


static hlv_int_t
hlv_http_fastcgi_add_variables(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, hlv_http_fastcgi_vars);
}


/* ---- the configuration ---- */

static char *
hlv_http_fastcgi_pass(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *flcf = static_cast<hlv_http_fastcgi_loc_conf_t *>(conf);

    (void) cmd;

    return hlv_http_cgi_pass(cf, &flcf->upstream, &flcf->cgi,
                             hlv_http_fastcgi_handler, 0, true);
}


static char *
hlv_http_fastcgi_split_path_info(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    u_char                        errstr[HLV_MAX_CONF_ERRSTR];
    hlv_str_t                    *value;
    hlv_regex_compile_t           rc;
    hlv_http_fastcgi_loc_conf_t  *flcf;

    (void) cmd;

    flcf = static_cast<hlv_http_fastcgi_loc_conf_t *>(conf);

    // A second directive at the same level is refused; an inherited pattern does not count, as
    // merging comes later.
    if (flcf->split_regex) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // Kept for the log message when matching fails at run time.
    flcf->split_name = value[1];

    hlv_memzero(&rc, sizeof(hlv_regex_compile_t));

    rc.pattern = value[1];
    rc.pool = cf->pool;
    // The length given is the room in errstr, which lives only during this call, so a failure is
    // logged here.
    rc.err.len = HLV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    if (hlv_regex_compile(&rc) != HLV_OK) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "%V", &rc.err);
        return HLV_CONF_ERROR;
    }

    // hlv_http_fastcgi_split reads the offsets of groups 1 and 2 without a check of its own and
    // sizes its array for two groups.
    if (rc.captures != 2) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "pattern \"%V\" must have 2 captures", &value[1]);
        return HLV_CONF_ERROR;
    }

    flcf->split_regex = rc.regex;

    return HLV_CONF_OK;
}


static hlv_command_t  hlv_http_fastcgi_own_commands[] = {

    { .name = hlv_string("fastcgi_pass"),
      .type = HLV_HTTP_LOC_CONF|HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_fastcgi_pass,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("fastcgi_index"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_fastcgi_loc_conf_t, index) },

    { .name = hlv_string("fastcgi_split_path_info"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_fastcgi_split_path_info,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("fastcgi_cache_key"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_http_upstream_cache_key_set_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_fastcgi_loc_conf_t, cgi.cache_key) },

    { .name = hlv_string("fastcgi_param"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE23,
      .set = hlv_http_upstream_param_set_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_fastcgi_loc_conf_t, cgi.params_source) },

    { .name = hlv_string("fastcgi_keep_conn"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_fastcgi_loc_conf_t, keep_conn) },

    { .name = hlv_string("fastcgi_catch_stderr"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_str_array_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_fastcgi_loc_conf_t, catch_stderr) },

      hlv_null_command
};

// Joins the shared upstream directives with the module's own. The 8 counts the rows of the table
// above, seven directives and the closing null row, and has to follow when a row is added.
static hlv_http_upstream_commands_t<HLV_HTTP_UPSTREAM_FAMILY_ROWS + 8>
    hlv_http_fastcgi_commands(hlv_http_upstream_module_confs[1],
                              hlv_http_fastcgi_own_commands);


static void *
hlv_http_fastcgi_create_loc_conf(hlv_conf_t *cf)
{
    // The starting values come from the type's member initialisers. Zeroed memory would not do:
    // keep_conn as 0 would read as switched off on purpose and hide the outer level's setting.
    return hlv_palloc_init<hlv_http_fastcgi_loc_conf_t>(cf->pool);
}


/* the module's own settings, within the shared merge */
static char *
hlv_http_fastcgi_merge_own(hlv_conf_t *cf, void *child, void *parent)
{
    // The child comes before the parent here, the reverse of merge_loc_conf below.
    auto  *prev = static_cast<hlv_http_fastcgi_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_fastcgi_loc_conf_t *>(child);

    hlv_conf_merge_value(conf->keep_conn, prev->keep_conn, 0);
    hlv_conf_merge_ptr_value(conf->catch_stderr, prev->catch_stderr, NULL);
    hlv_conf_merge_str_value(conf->index, prev->index, "");

    // The pattern and its text are inherited together, so the log names the pattern in use.
    if (conf->split_regex == NULL) {
        conf->split_regex = prev->split_regex;
        conf->split_name = prev->split_name;
    }

    // The cached parameter set matters only with the cache on; comparing with 1 keeps other values
    // of the setting from counting as on.
    return hlv_http_cgi_merge_params(cf, &conf->cgi, &prev->cgi,
                                     conf->upstream.cache == 1,
                                     "fastcgi_params_hash");
}


static char *
hlv_http_fastcgi_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    // The entry at index 1 must be the one the directive table is built from, so that directives
    // and merge work on the same settings.
    return hlv_http_cgi_merge_loc_conf(cf, parent, child,
                                       &hlv_http_upstream_module_confs[1],
                                       hlv_http_fastcgi_handler,
                                       hlv_http_fastcgi_merge_own, NULL,
                                       NULL);
}


static hlv_http_module_t  hlv_http_fastcgi_module_ctx = {
    .preconfiguration = hlv_http_fastcgi_add_variables,
    .create_loc_conf = hlv_http_fastcgi_create_loc_conf,
    .merge_loc_conf = hlv_http_fastcgi_merge_loc_conf,
};


// Uses the rows of the joined table, not the module's own table, which lacks the shared
// directives.
hlv_module_t  hlv_http_fastcgi_module = {
    .ctx = &hlv_http_fastcgi_module_ctx,
    .commands = hlv_http_fastcgi_commands.rows,
    .type = HLV_HTTP_MODULE,
};
