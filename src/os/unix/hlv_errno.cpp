/*
 * Keeps a table of system error texts that hlv_strerror_init() builds once and hlv_strerror()
 * reads. Codes outside the table, and lookups made before it exists, get a shared fallback text.
 */
#include <hlv_config.h>
#include <hlv_core.h>

/*
 * The texts are copied once at start-up: strerror() is neither
 * async-signal-safe nor cheap, and log lines are written from signal
 * handlers too.
 */

#define HLV_FIRST_ERROR  0
// The bound is exclusive: the table holds codes 0 to 134.
#define HLV_LAST_ERROR   135

static hlv_str_t  *hlv_sys_errlist;
static hlv_str_t   hlv_unknown_error = hlv_string("Unknown error");


u_char *
hlv_strerror(hlv_err_t err, u_char *errstr, size_t size)
{
    hlv_str_t  *msg;

    if (err >= HLV_FIRST_ERROR && err < HLV_LAST_ERROR && hlv_sys_errlist) {
        msg = &hlv_sys_errlist[err];

    } else {
        msg = &hlv_unknown_error;
    }

    // A text longer than the caller's buffer is cut to fit, not refused.
    size = hlv_min(size, msg->len);

    return hlv_cpymem(errstr, msg->data, size);
}


hlv_int_t
hlv_strerror_init(void)
{
    char       *msg;
    u_char     *p;
    size_t      len;
    hlv_err_t   err;
    hlv_str_t  *list;

    if (hlv_sys_errlist) {
        return HLV_OK;
    }

    len = HLV_LAST_ERROR * sizeof(hlv_str_t);

    list = (hlv_str_t *) malloc(len);
    if (list == NULL) {
        goto failed;
    }

    for (err = HLV_FIRST_ERROR; err < HLV_LAST_ERROR; err++) {
        msg = strerror(err);

        if (msg == NULL) {
            list[err] = hlv_unknown_error;
            continue;
        }

        len = hlv_strlen(msg);

        // The copy has no terminating zero, so readers must go by len.
        p = (u_char *) malloc(len);
        if (p == NULL) {
            goto failed;
        }

        hlv_memcpy(p, msg, len);
        list[err].len = len;
        list[err].data = p;
    }

    /* published whole: a half-built table is never read */
    hlv_sys_errlist = list;

    return HLV_OK;

failed:

    // Here len is the size of whichever malloc() failed, the table's or that of a single text.
    err = errno;
    hlv_log_stderr(0, "malloc(%uz) failed (%d: %s)", len, err, strerror(err));

    return HLV_ERROR;
}
