/*
 * A content handler for the range tests: `test_split_body N;` answers N
 * bytes ("0123456789" over and over) in two memory buffers and lets ranges
 * be cut, as a proxied body under force_ranges may arrive;
 * `test_split_flush on;` sets flush on the first.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


typedef struct {
    // Set by the same directive that installs the handler, so the handler finds a parsed number
    // here.
    hlv_int_t   size;
    /* the first buffer carries flush */
    hlv_flag_t  flush;
} test_split_conf_t;


extern hlv_module_t  hlv_test_split_body_module;


static hlv_int_t
test_split_handler(hlv_http_request_t *r)
{
    off_t               i, half;
    hlv_int_t           rc;
    hlv_buf_t          *b[2];
    hlv_chain_t         out[2];
    test_split_conf_t  *conf;

    conf = hlv_http_get_module_loc_conf<test_split_conf_t>(
               r, hlv_test_split_body_module);

    if (hlv_http_discard_request_body(r) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // An odd size leaves the extra byte to the second buffer: 5 gives half = 2 and the buffers
    // "01" and "234".
    half = conf->size / 2;

    for (i = 0; i < 2; i++) {
        off_t  len = i ? conf->size - half : half;

        // With a size of 0 or 1 the first half is empty; one byte is asked for so that the
        // allocation is never of zero length.
        b[i] = hlv_create_temp_buf(r->pool, len ? len : 1);
        if (b[i] == NULL) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        for (off_t k = 0; k < len; k++) {
            *b[i]->last++ = '0' + (i * half + k) % 10;
        }

        out[i].buf = b[i];
        out[i].next = i ? NULL : &out[1];
    }

    // Compared with 1 because flush still holds HLV_CONF_UNSET where test_split_flush is not
    // given, and that is not zero either.
    b[0]->flush = (conf->flush == 1);
    b[1]->last_buf = 1;

    r->headers_out.status = HLV_HTTP_OK;
    r->headers_out.content_length_n = conf->size;
    // Must be set before the header is sent, as that is when it is decided whether a Range request
    // gets a partial answer.
    r->allow_ranges = 1;

    rc = hlv_http_send_header(r);
    if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
        return rc;
    }

    /* the buffers go one call each, as a relay passes them on */
    out[0].next = NULL;

    rc = hlv_http_output_filter(r, &out[0]);
    // Just an error ends the answer here; if the first buffer is merely held back, the second,
    // which carries last_buf, must still follow.
    if (rc == HLV_ERROR) {
        return rc;
    }

    return hlv_http_output_filter(r, &out[1]);
}


static char *
test_split_body(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    char                      *rv;
    hlv_http_core_loc_conf_t  *clcf;

    rv = hlv_conf_set_num_slot(cf, cmd, conf);

    // A number that cannot be parsed leaves the location's handler alone and returns the setter's
    // message.
    if (rv == HLV_CONF_OK) {
        clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
                   cf, hlv_http_core_module);
        clcf->handler = test_split_handler;
    }

    return rv;
}


static void *
test_split_create_loc_conf(hlv_conf_t *cf)
{
    test_split_conf_t  *conf;

    conf = hlv_pcalloc_type<test_split_conf_t>(cf->pool);
    if (conf != NULL) {
        // Zero is a valid size and a valid flag, so "not given" needs a mark of its own in place
        // of the zeroed memory.
        conf->size = HLV_CONF_UNSET;
        conf->flush = HLV_CONF_UNSET;
    }

    return conf;
}


static hlv_command_t  test_split_commands[] = {
    { .name = hlv_string("test_split_body"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_TAKE1,
      .set = test_split_body,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(test_split_conf_t, size) },

    { .name = hlv_string("test_split_flush"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(test_split_conf_t, flush) },

      hlv_null_command
};


static hlv_http_module_t  test_split_ctx = {
    .create_loc_conf = test_split_create_loc_conf,
};


hlv_module_t  hlv_test_split_body_module = {
    .ctx = &test_split_ctx,
    .commands = test_split_commands,
    .type = HLV_HTTP_MODULE,
};


extern "C" {

hlv_module_t  *hlv_modules[] = { &hlv_test_split_body_module, NULL };
char          *hlv_module_names[] = { (char *) "hlv_test_split_body_module",
                                      NULL };

}
