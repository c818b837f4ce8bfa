#include <hlv_http.h>

/*
 * empty_gif: every request of the location is answered with a transparent
 * one-pixel GIF89a held in memory.
 */

static char *hlv_http_empty_gif(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


static hlv_command_t  hlv_http_empty_gif_commands[] = {

    { .name = hlv_string("empty_gif"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_NOARGS,
      .set = hlv_http_empty_gif },

      hlv_null_command
};


/* numbers are little-endian, as GIF89a has them */
static u_char  hlv_empty_gif[] = {
    'G', 'I', 'F', '8', '9', 'a',

    /* screen: 1 x 1, a global table of 2 colours, background 1 */
    0x01, 0x00, 0x01, 0x00, 0x80, 0x01, 0x00,

    /* the colours: black, white */
    0x00, 0x00, 0x00, 0xff, 0xff, 0xff,

    /* graphic control: colour 1 is transparent, no delay */
    0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00,

    /* the image: at 0, 0, 1 x 1, no local table, not interlaced */
    0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,

    /* LZW code size 2; one block of 2 bytes: clear, 1, end; terminator */
    0x02, 0x02, 0x4c, 0x01, 0x00,

    0x3b
};

static_assert(sizeof(hlv_empty_gif) == 43, "the image is 43 bytes");


static hlv_http_module_t  hlv_http_empty_gif_module_ctx = {};


hlv_module_t  hlv_http_empty_gif_module = {
    .ctx = &hlv_http_empty_gif_module_ctx,
    .commands = hlv_http_empty_gif_commands,
    .type = HLV_HTTP_MODULE,
};


static hlv_str_t  hlv_http_gif_type = hlv_string("image/gif");


static hlv_int_t
hlv_http_empty_gif_handler(hlv_http_request_t *r)
{
    hlv_http_complex_value_t  cv = {};

    if (!(r->method & (HLV_HTTP_GET|HLV_HTTP_HEAD))) {
        return HLV_HTTP_NOT_ALLOWED;
    }

    cv.value.len = sizeof(hlv_empty_gif);
    cv.value.data = hlv_empty_gif;

    /* 28 Sep 1970 06:00:00 GMT */
    r->headers_out.last_modified_time = 23349600;

    return hlv_http_send_response(r, HLV_HTTP_OK, &hlv_http_gif_type, &cv);
}


static char *
hlv_http_empty_gif(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_http_core_loc_conf_t  *clcf;

    (void) cmd;
    (void) conf;

    clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               cf, hlv_http_core_module);
    clcf->handler = hlv_http_empty_gif_handler;

    return HLV_CONF_OK;
}
