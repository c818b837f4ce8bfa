#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_fuzz_http.h"

/*
 * Header lines up to the empty line, as a client sends them, then the
 * token search of headers that may repeat (Cache-Control, Cookie and
 * friends) over the values found. Flag bit 4 allows underscores in names.
 */

static constexpr size_t  max_headers = 64;


static void
check_header(hlv_fuzz_input &in, hlv_http_request_t *r)
{
    hlv_fuzz_check(in.span(r->header_name_start, r->header_name_end));
    hlv_fuzz_check(in.span(r->header_start, r->header_end));
    hlv_fuzz_check(r->header_name_end <= r->header_start);
    hlv_fuzz_check(r->header_end < in.b.pos);
    hlv_fuzz_check(r->lowcase_index <= HLV_HTTP_LC_HEADER_LEN);
    hlv_fuzz_check(r->state == 0);

    /* the lowercased copy is of the name's own first bytes; its index
     * wraps, and the reader then lowercases the name itself */
    size_t  n = r->header_name_end - r->header_name_start;

    if (!r->invalid_header) {
        hlv_fuzz_check(r->lowcase_index == n % HLV_HTTP_LC_HEADER_LEN);

        hlv_uint_t  hash = 0;

        for (size_t i = 0; i < n; i++) {
            if (n < HLV_HTTP_LC_HEADER_LEN) {
                hlv_fuzz_check(r->lowcase_header[i]
                               == hlv_tolower(r->header_name_start[i]));
            }
            hash = hlv_hash(hash, hlv_tolower(r->header_name_start[i]));
        }

        hlv_fuzz_check(r->header_hash == hash);
    }
}


static void
search(hlv_table_elt_t *headers, size_t n)
{
    hlv_str_t         name, value;
    hlv_table_elt_t  *h;

    if (n == 0) {
        return;
    }

    for (size_t i = 0; i + 1 < n; i++) {
        headers[i].next = &headers[i + 1];
    }

    /* tokens of every length up to the longest value, from the first one */
    hlv_str_t  *v = &headers[0].value;

    for (size_t len = 1; len <= v->len && len <= 32; len++) {
        name.data = v->data;
        name.len = len;

        h = hlv_http_parse_multi_header_lines(NULL, headers, &name, &value);

        if (h) {
            hlv_fuzz_check(value.data >= h->value.data
                           && value.data + value.len
                              <= h->value.data + h->value.len);
        }

        (void) hlv_http_parse_multi_header_lines(NULL, headers, &name, NULL);
    }
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hlv_fuzz_input       in(data, size);
    hlv_http_request_t  *r;
    hlv_int_t            rc;
    hlv_table_elt_t      headers[max_headers];
    size_t               n = 0;
    hlv_uint_t           underscores = (in.flags & 0x10) ? 1 : 0;

    r = hlv_fuzz_request();
    if (r == NULL) {
        return 0;
    }

    rc = HLV_AGAIN;

    while (true) {
        if (rc == HLV_AGAIN && !in.more()) {
            break;
        }

        rc = hlv_http_parse_header_line(r, &in.b, underscores);

        hlv_fuzz_check(in.b.pos >= in.data && in.b.pos <= in.b.last);

        if (rc == HLV_OK) {
            check_header(in, r);

            if (n < max_headers) {
                hlv_table_elt_t  &h = headers[n++];

                memset(&h, 0, sizeof(hlv_table_elt_t));
                h.value.data = r->header_start;
                h.value.len = r->header_end - r->header_start;
            }

            continue;
        }

        if (rc == HLV_AGAIN) {
            hlv_fuzz_check(in.b.pos == in.b.last);
            continue;
        }

        hlv_fuzz_check(rc == HLV_HTTP_PARSE_HEADER_DONE
                       || rc == HLV_HTTP_PARSE_INVALID_HEADER);
        break;
    }

    search(headers, n);

    free(r);
    return 0;
}
