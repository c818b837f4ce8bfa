#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>
#include <hlv_http_ssi_filter_module.h>

#include "hlv_fuzz_http.h"

/*
 * A response body cut into buffers as the include filter receives them:
 * the parser runs over each buffer as the filter runs it, with the same
 * context, and what it reports must stay inside the buffer it was given;
 * a complete command has a name and parameters within their limits.  The
 * input's first byte picks the longest parameter value, its second the
 * size of the buffers.
 */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hlv_log_t            log{};
    hlv_connection_t     c{};
    hlv_http_request_t  *r;
    hlv_http_ssi_ctx_t   ctx{};
    hlv_int_t            rc;
    size_t               value_len;

    if (size < 2) {
        return 0;
    }

    value_len = data[0] % 64 + 1;

    hlv_fuzz_input  in(data + 1, size - 1);

    r = hlv_fuzz_request();
    if (r == NULL) {
        return 0;
    }

    log.log_level = HLV_LOG_EMERG;
    c.log = &log;
    r->connection = &c;
    r->pool = hlv_create_pool(4096, &log);

    if (r->pool == NULL) {
        free(r);
        return 0;
    }

    hlv_http_ssi_init_ctx(r, &ctx, value_len);

    while (in.more()) {
        /* each piece a buffer of its own, as the filter takes them */
        hlv_buf_t  b = in.b;

        b.pos = in.b.pos;
        ctx.buf = &b;
        ctx.pos = b.pos;

        if (ctx.state == 0) {
            ctx.copy_start = ctx.pos;
            ctx.copy_end = ctx.pos;
        }

        while (ctx.pos < b.last) {
            u_char  *start = ctx.pos;

            rc = hlv_http_ssi_parse(r, &ctx);

            hlv_fuzz_check(rc == HLV_OK || rc == HLV_AGAIN
                           || rc == HLV_HTTP_SSI_ERROR);
            hlv_fuzz_check(ctx.pos > start && ctx.pos <= b.last);
            hlv_fuzz_check(in.span(ctx.copy_start, ctx.copy_end));
            hlv_fuzz_check(ctx.copy_start == NULL
                           || ctx.copy_start >= b.pos);
            hlv_fuzz_check(ctx.copy_end == NULL || ctx.copy_end <= ctx.pos);
            hlv_fuzz_check(ctx.looked <= 4 && ctx.saved <= 4);

            if (rc == HLV_OK) {
                auto  *p = hlv_array_elts<hlv_table_elt_t>(&ctx.params);

                hlv_fuzz_check(ctx.command.len >= 1
                               && ctx.command.len
                                  <= HLV_HTTP_SSI_COMMAND_LEN);

                for (hlv_uint_t i = 0; i < ctx.params.nelts; i++) {
                    hlv_fuzz_check(p[i].key.len >= 1
                                   && p[i].key.len <= HLV_HTTP_SSI_PARAM_LEN
                                   && p[i].value.len <= value_len);
                }
            }

            if (rc != HLV_AGAIN) {
                hlv_fuzz_check(ctx.state == 0);
            }

            if (ctx.state == 0) {
                ctx.copy_start = ctx.pos;
                ctx.copy_end = ctx.pos;

            } else {
                ctx.copy_start = NULL;
                ctx.copy_end = NULL;
            }

            /* the filter's part: held-back bytes used up by the text */
            ctx.saved = 0;
        }

        ctx.saved = ctx.looked;
        in.b.pos = b.last;
    }

    hlv_destroy_pool(r->pool);
    free(r);
    return 0;
}
