#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_fuzz_http.h"

/*
 * A chunked request body as a client sends it, read as the body reader
 * reads it: the parser says how much data follows, the reader takes it,
 * and the parser goes on after it.
 */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hlv_fuzz_input       in(data, size);
    hlv_http_request_t  *r;
    hlv_http_chunked_t   ctx{};
    hlv_int_t            rc;

    /* the default large header buffer, as a request body gets it */
    ctx.max_line = 8192;

    r = hlv_fuzz_request();
    if (r == NULL) {
        return 0;
    }

    rc = HLV_AGAIN;

    while (true) {
        if (rc == HLV_AGAIN && !in.more()) {
            break;
        }

        rc = hlv_http_parse_chunked(r, &in.b, &ctx);

        hlv_fuzz_check(in.b.pos >= in.data && in.b.pos <= in.b.last);
        hlv_fuzz_check(ctx.size >= 0);

        if (rc == HLV_OK) {
            hlv_fuzz_check(ctx.size > 0 && ctx.length > ctx.size);

            size_t  n = (size_t) ctx.size < (size_t) (in.b.last - in.b.pos)
                        ? (size_t) ctx.size : (size_t) (in.b.last - in.b.pos);

            in.b.pos += n;
            ctx.size -= n;

            if (in.b.pos == in.b.last) {
                rc = HLV_AGAIN;
            }

            continue;
        }

        if (rc == HLV_AGAIN) {
            hlv_fuzz_check(in.b.pos == in.b.last && ctx.length > 0);
            continue;
        }

        hlv_fuzz_check(rc == HLV_DONE || rc == HLV_ERROR);

        if (rc == HLV_DONE) {
            /* the last chunk starts the next request's bytes, if any */
            hlv_fuzz_check(ctx.state == 0);
        }

        break;
    }

    free(r);
    return 0;
}
