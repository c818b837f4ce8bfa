#include <hlv_http.h>
#include <hlv_http_v2.h>

/*
 * Discarding a request body that no handler reads, so that the
 * connection can serve the next request (or close cleanly).
 */

static hlv_int_t hlv_http_read_discarded_request_body(hlv_http_request_t *r);
static hlv_int_t hlv_http_discard_request_body_filter(hlv_http_request_t *r,
    hlv_buf_t *b);
static hlv_int_t hlv_http_test_expect(hlv_http_request_t *r);
static hlv_int_t hlv_http_copy_pipelined_header(hlv_http_request_t *r,
    hlv_buf_t *buf);


hlv_int_t
hlv_http_discard_request_body(hlv_http_request_t *r)
{
    ssize_t       size;
    hlv_int_t     rc;
    hlv_event_t  *rev;

    if (r != r->main || r->discard_body || r->request_body) {
        return HLV_OK;
    }

    if (r->stream) {
        /* the stream's DATA frames are dropped as they arrive */
        r->stream->skip_data = 1;
        return HLV_OK;
    }

    if (hlv_http_test_expect(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    rev = r->connection->read;

    if (rev->timer_set) {
        hlv_del_timer(rev);
    }

    if (r->headers_in.content_length_n <= 0 && !r->headers_in.chunked) {
        return HLV_OK;
    }

    size = r->header_in->last - r->header_in->pos;

    if (size || r->headers_in.chunked) {
        rc = hlv_http_discard_request_body_filter(r, r->header_in);

        if (rc != HLV_OK) {
            return rc;
        }

        if (r->headers_in.content_length_n == 0) {
            return HLV_OK;
        }
    }

    rc = hlv_http_read_discarded_request_body(r);

    if (rc == HLV_OK) {
        r->lingering_close = 0;
        return HLV_OK;
    }

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    /* rc == HLV_AGAIN */

    r->read_event_handler = hlv_http_discarded_request_body_handler;

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->count++;
    r->discard_body = 1;

    return HLV_OK;
}


void
hlv_http_discarded_request_body_handler(hlv_http_request_t *r)
{
    hlv_int_t                  rc;
    hlv_msec_t                 timer;
    hlv_event_t               *rev;
    hlv_connection_t          *c;
    hlv_http_core_loc_conf_t  *clcf;

    c = r->connection;
    rev = c->read;

    if (rev->timedout) {
        c->timedout = 1;
        c->error = 1;
        hlv_http_finalize_request(r, HLV_ERROR);
        return;
    }

    if (r->lingering_time) {
        timer = (hlv_msec_t) r->lingering_time - (hlv_msec_t) hlv_time();

        if ((hlv_msec_int_t) timer <= 0) {
            r->discard_body = 0;
            r->lingering_close = 0;
            hlv_http_finalize_request(r, HLV_ERROR);
            return;
        }

    } else {
        timer = 0;
    }

    rc = hlv_http_read_discarded_request_body(r);

    if (rc == HLV_OK) {
        r->discard_body = 0;
        r->lingering_close = 0;
        r->lingering_time = 0;
        hlv_http_finalize_request(r, HLV_DONE);
        return;
    }

    if (rc >= HLV_HTTP_SPECIAL_RESPONSE) {
        c->error = 1;
        hlv_http_finalize_request(r, HLV_ERROR);
        return;
    }

    /* rc == HLV_AGAIN */

    if (hlv_handle_read_event(rev, 0) != HLV_OK) {
        c->error = 1;
        hlv_http_finalize_request(r, HLV_ERROR);
        return;
    }

    if (timer) {

        clcf = hlv_http_core_loc_conf(r);

        timer *= 1000;

        if (timer > clcf->lingering_timeout) {
            timer = clcf->lingering_timeout;
        }

        hlv_add_timer(rev, timer);
    }
}


static hlv_int_t
hlv_http_read_discarded_request_body(hlv_http_request_t *r)
{
    size_t     size;
    ssize_t    n;
    hlv_int_t  rc;
    hlv_buf_t  b;
    u_char     buffer[HLV_HTTP_DISCARD_BUFFER_SIZE];

    hlv_memzero(&b, sizeof(hlv_buf_t));

    b.temporary = 1;

    for ( ;; ) {
        if (r->headers_in.content_length_n == 0) {
            break;
        }

        if (!r->connection->read->ready) {
            return HLV_AGAIN;
        }

        size = (size_t) hlv_min(r->headers_in.content_length_n,
                                HLV_HTTP_DISCARD_BUFFER_SIZE);

        n = r->connection->recv(r->connection, buffer, size);

        if (n == HLV_ERROR) {
            r->connection->error = 1;
            return HLV_OK;
        }

        if (n == HLV_AGAIN) {
            return HLV_AGAIN;
        }

        if (n == 0) {
            return HLV_OK;
        }

        b.pos = buffer;
        b.last = buffer + n;

        rc = hlv_http_discard_request_body_filter(r, &b);

        if (rc != HLV_OK) {
            return rc;
        }
    }

    if (hlv_http_copy_pipelined_header(r, &b) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->read_event_handler = hlv_http_block_reading;

    return HLV_OK;
}


static hlv_int_t
hlv_http_discard_request_body_filter(hlv_http_request_t *r, hlv_buf_t *b)
{
    size_t                     size;
    hlv_int_t                  rc;
    hlv_http_request_body_t   *rb;
    hlv_http_core_srv_conf_t  *cscf;

    if (r->headers_in.chunked) {

        rb = r->request_body;

        if (rb == NULL) {

            rb = (hlv_http_request_body_t *) hlv_pcalloc(r->pool,
                                               sizeof(hlv_http_request_body_t));
            if (rb == NULL) {
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            rb->chunked = (hlv_http_chunked_t *) hlv_pcalloc(r->pool,
                                                    sizeof(hlv_http_chunked_t));
            if (rb->chunked == NULL) {
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            r->request_body = rb;
        }

        for ( ;; ) {

            rc = hlv_http_parse_chunked(r, b, rb->chunked);

            if (rc == HLV_OK) {

                /* a chunk has been parsed successfully */

                size = b->last - b->pos;

                if ((off_t) size > rb->chunked->size) {
                    b->pos += (size_t) rb->chunked->size;
                    rb->chunked->size = 0;

                } else {
                    rb->chunked->size -= size;
                    b->pos = b->last;
                }

                continue;
            }

            if (rc == HLV_DONE) {

                /* a whole response has been parsed successfully */

                r->headers_in.content_length_n = 0;
                break;
            }

            if (rc == HLV_AGAIN) {

                /* set amount of data we want to see next time */

                cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                           r, hlv_http_core_module);

                r->headers_in.content_length_n = hlv_max(rb->chunked->length,
                               (off_t) cscf->large_client_header_buffers.size);
                break;
            }

            /* invalid */

            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "client sent invalid chunked body");

            return HLV_HTTP_BAD_REQUEST;
        }

    } else {
        size = b->last - b->pos;

        if ((off_t) size > r->headers_in.content_length_n) {
            b->pos += (size_t) r->headers_in.content_length_n;
            r->headers_in.content_length_n = 0;

        } else {
            b->pos = b->last;
            r->headers_in.content_length_n -= size;
        }
    }

    return HLV_OK;
}


/*
 * Bytes read past the discarded body belong to the next request: they
 * are appended to the header buffer (or a large one), where the
 * keep-alive path finds a pipelined request.
 */
static hlv_int_t
hlv_http_copy_pipelined_header(hlv_http_request_t *r, hlv_buf_t *buf)
{
    size_t                     n;
    hlv_buf_t                 *b;
    hlv_chain_t               *cl;
    hlv_http_connection_t     *hc;
    hlv_http_core_srv_conf_t  *cscf;

    b = r->header_in;
    n = buf->last - buf->pos;

    if (buf == b || n == 0) {
        return HLV_OK;
    }

    if (n > (size_t) (b->end - b->last)) {

        hc = r->http_connection;

        if (hc->free) {
            cl = hc->free;
            hc->free = cl->next;

            b = cl->buf;

            if ((size_t) (b->end - b->start) < n) {
                hlv_free_chain(r->connection->pool, cl);
                return HLV_ERROR;
            }

        } else {
            cscf = hlv_http_get_module_srv_conf<hlv_http_core_srv_conf_t>(
                       r, hlv_http_core_module);

            if (n > cscf->large_client_header_buffers.size) {
                return HLV_ERROR;
            }

            b = hlv_create_temp_buf(r->connection->pool,
                                    cscf->large_client_header_buffers.size);
            if (b == NULL) {
                return HLV_ERROR;
            }

            cl = hlv_alloc_chain_link(r->connection->pool);
            if (cl == NULL) {
                return HLV_ERROR;
            }

            cl->buf = b;
        }

        cl->next = hc->busy;
        hc->busy = cl;
        hc->nbusy++;

        r->header_in = b;
    }

    b->last = hlv_cpymem(b->last, buf->pos, n);
    buf->pos = buf->last;

    r->request_length -= n;

    return HLV_OK;
}


static hlv_int_t
hlv_http_test_expect(hlv_http_request_t *r)
{
    ssize_t  n;

    if (r->expect_tested
        || r->headers_in.expect == NULL
        || r->http_version < HLV_HTTP_VERSION_11
        || r->stream)
    {
        return HLV_OK;
    }

    r->expect_tested = 1;

    if (r->headers_in.expect->value.len != sizeof("100-continue") - 1
        || hlv_strncasecmp(r->headers_in.expect->value.data,
                           (u_char *) "100-continue",
                           sizeof("100-continue") - 1)
           != 0)
    {
        return HLV_OK;
    }

    n = r->connection->send(r->connection,
                            (u_char *) "HTTP/1.1 100 Continue" CRLF CRLF,
                            sizeof("HTTP/1.1 100 Continue" CRLF CRLF) - 1);

    if (n == sizeof("HTTP/1.1 100 Continue" CRLF CRLF) - 1) {
        return HLV_OK;
    }

    /* 25 bytes on a fresh connection: a short write is a broken one */

    r->connection->error = 1;

    return HLV_ERROR;
}
