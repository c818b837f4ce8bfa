#ifndef HLV_FUZZ_HTTP_H_INCLUDED_
#define HLV_FUZZ_HTTP_H_INCLUDED_

/*
 * What the HTTP/1.x parser targets share: a request as the reader leaves
 * it before the first byte, and the input in a buffer of its own that
 * grows by a step the input's first byte picks, as reads from a socket
 * would grow it, so that every state is also entered mid-way.
 */

#include <cstdlib>
#include <cstring>

#define hlv_fuzz_check(cond)  do { if (!(cond)) __builtin_trap(); } while (0)


struct hlv_fuzz_input {
    u_char     *data;
    size_t      size;
    size_t      step;
    unsigned    flags;
    hlv_buf_t   b;

    hlv_fuzz_input(const uint8_t *in, size_t len) {
        flags = len ? in[0] : 0;
        step = (flags & 0x0f) + 1;
        if (step == 16) {
            step = len;    /* all at once */
        }

        in += len ? 1 : 0;
        size = len ? len - 1 : 0;

        /* exactly sized, so that a read past the end is caught */
        data = (u_char *) malloc(size ? size : 1);
        if (size) {
            memcpy(data, in, size);
        }

        memset(&b, 0, sizeof(hlv_buf_t));
        b.start = b.pos = b.last = data;
        b.end = data + size;
        b.temporary = 1;
    }

    ~hlv_fuzz_input() { free(data); }

    /* false when everything has been handed over already */
    bool more() {
        if (b.last == b.end) {
            return false;
        }
        b.last = (size_t) (b.end - b.last) > step ? b.last + step : b.end;
        return true;
    }

    bool inside(const u_char *p) const {
        return p == NULL || (p >= data && p <= data + size);
    }

    /* both set and in order, or neither set */
    bool span(const u_char *start, const u_char *end) const {
        if (start == NULL || end == NULL) {
            return start == end || end == NULL;
        }
        return inside(start) && inside(end) && start <= end;
    }
};


static inline hlv_http_request_t *
hlv_fuzz_request()
{
    hlv_http_request_t  *r;

    r = (hlv_http_request_t *) calloc(1, sizeof(hlv_http_request_t));
    if (r) {
        r->method = HLV_HTTP_UNKNOWN;
    }

    return r;
}

#endif /* HLV_FUZZ_HTTP_H_INCLUDED_ */
