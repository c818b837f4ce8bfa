/*
 * A content handler for the body filters' tests: `test_pieces_body;`
 * answers the file the URI maps to as text/html, cut into memory buffers
 * at the offsets of the argument cuts (?cuts=3,7,12), each buffer passed
 * on in an output call of its own, as a relay passes reads on.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include <fcntl.h>
#include <unistd.h>


extern hlv_module_t  hlv_test_pieces_body_module;


static hlv_int_t
test_pieces_handler(hlv_http_request_t *r)
{
    int           fd;
    off_t         at, cut;
    u_char       *data, *p, *end;
    size_t        root, size;
    ssize_t       n;
    hlv_int_t     rc;
    hlv_str_t     path, cuts;
    hlv_buf_t    *b;
    hlv_chain_t   out;

    if (hlv_http_discard_request_body(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (hlv_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    fd = open((char *) path.data, O_RDONLY);
    if (fd == -1) {
        return HLV_HTTP_NOT_FOUND;
    }

    // The file is taken in one read of at most 65536 bytes, and the count read, not the file's
    // size, becomes the Content-Length.
    size = 65536;
    data = hlv_pnalloc_type<u_char>(r->pool, size);
    // A failed allocation is turned into a failed read, so that both pass through close() before
    // the error is returned.
    n = data ? read(fd, data, size) : -1;
    close(fd);

    if (n < 0) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->headers_out.status = HLV_HTTP_OK;
    r->headers_out.content_length_n = n;
    hlv_str_set(&r->headers_out.content_type, "text/html");
    r->headers_out.content_type_len = r->headers_out.content_type.len;

    rc = hlv_http_send_header(r);
    if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
        return rc;
    }

    if (hlv_http_arg(r, (u_char *) "cuts", 4, &cuts) != HLV_OK) {
        cuts.len = 0;
    }

    p = cuts.data;
    end = cuts.data + cuts.len;
    at = 0;

    // Each turn sends the bytes from at to cut. With a file of 10 bytes and cuts=3,7 the pieces
    // are 0-3, 3-7 and, once the list is used up, 7-10 with last_buf.
    for ( ;; ) {
        cut = n;

        if (p < end) {
            u_char  *q = p;

            while (q < end && *q != ',') {
                q++;
            }

            cut = hlv_atoof(p, q - p);
            // The position moves on before the cut is judged; a refused cut would otherwise be
            // read again without end.
            p = q < end ? q + 1 : q;

            // Cuts that go backwards or past the end are skipped. One equal to at is kept and
            // makes an empty piece: cuts=3,3 sends nothing between the two.
            if (cut < at || cut > n) {
                continue;
            }
        }

        b = hlv_calloc_buf(r->pool);
        if (b == NULL) {
            return HLV_ERROR;
        }

        b->pos = data + at;
        b->last = data + cut;
        /* an empty piece is a special buffer, not data */
        b->memory = b->pos != b->last;
        // Both conditions are needed: with cuts=10,10 on 10 bytes the first piece reaches the end
        // while another is still due.
        b->last_buf = cut == n && p == end;
        b->sync = b->pos == b->last;

        out.buf = b;
        out.next = NULL;

        rc = hlv_http_output_filter(r, &out);
        // Results other than HLV_ERROR do not stop the loop, so the remaining pieces are still
        // handed over when output is delayed.
        if (rc == HLV_ERROR || b->last_buf) {
            return rc;
        }

        at = cut;
    }
}


static char *
test_pieces_body(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_http_core_loc_conf_t  *clcf;

    (void) cmd;
    (void) conf;

    clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               cf, hlv_http_core_module);
    clcf->handler = test_pieces_handler;

    return HLV_CONF_OK;
}


static hlv_command_t  test_pieces_commands[] = {
    { .name = hlv_string("test_pieces_body"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_NOARGS,
      .set = test_pieces_body },

      hlv_null_command
};


// No callbacks: the module keeps no configuration, and its directive acts on the core's location
// alone.
static hlv_http_module_t  test_pieces_ctx = {};


hlv_module_t  hlv_test_pieces_body_module = {
    .ctx = &test_pieces_ctx,
    .commands = test_pieces_commands,
    .type = HLV_HTTP_MODULE,
};


extern "C" {

hlv_module_t  *hlv_modules[] = { &hlv_test_pieces_body_module, NULL };
char          *hlv_module_names[] = { (char *) "hlv_test_pieces_body_module",
                                      NULL };

}
