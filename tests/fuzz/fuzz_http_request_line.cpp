/*
 * Drives the request line parser over input that arrives in pieces, until it gives a result other
 * than HLV_AGAIN or the input runs out. A parsed line first has its recorded pointers and version
 * checked against the input. The same request then goes through the argument lookup and split, and
 * last through URI normalisation. All steps share the one request object, so the later ones rely
 * on the pointers the parser left in it.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_fuzz_http.h"

/*
 * The request line as a client sends it, then the URI normalised into a
 * buffer sized as the request reader sizes it, then the arguments split
 * and looked up. Flag bit 4 turns merge_slashes off.
 */

static void
check_line(hlv_fuzz_input &in, hlv_http_request_t *r)
{
    hlv_fuzz_check(in.span(r->request_start, r->request_end));
    hlv_fuzz_check(in.span(r->request_start, r->method_end));
    hlv_fuzz_check(in.span(r->uri_start, r->uri_end));
    hlv_fuzz_check(r->uri_start != NULL);
    hlv_fuzz_check(r->method_end < r->uri_start);
    hlv_fuzz_check(in.inside(r->args_start));
    hlv_fuzz_check(in.inside(r->uri_ext));
    hlv_fuzz_check(in.span(r->schema_start, r->schema_end));
    hlv_fuzz_check(in.span(r->host_start, r->host_end));
    /* the parser marks only where the port ends */
    hlv_fuzz_check(r->port_start == NULL && in.inside(r->port_end));

    // The upper bound is inclusive: a URI ending in its question mark has empty arguments, with
    // args_start equal to uri_end.
    if (r->args_start) {
        hlv_fuzz_check(r->args_start > r->uri_start
                       && r->args_start <= r->uri_end);
    }

    if (r->uri_ext) {
        hlv_fuzz_check(r->uri_ext > r->uri_start && r->uri_ext <= r->uri_end);
    }

    // Version 9 is HTTP/0.9 and skips these checks; otherwise HTTP/1.1 must give 1 * 1000 + 1 =
    // 1001.
    if (r->http_version != 9) {
        hlv_fuzz_check(r->uri_end <= r->request_end);
        hlv_fuzz_check(r->http_major <= 1 && r->http_minor <= 999);
        hlv_fuzz_check(r->http_version == r->http_major * 1000
                                          + r->http_minor);
    }

    hlv_fuzz_check(r->state == 0);
}


static void
check_normalised(const u_char *p, size_t len, bool merge)
{
    hlv_fuzz_check(len > 0 && p[0] == '/');

    for (size_t i = 0; i < len; i++) {
        if (p[i] != '/') {
            continue;
        }

        // rest is tested before s is read, so no check looks past len. In "/a/.." the slash at i =
        // 2 leaves rest = 2 and s = "..", which fails.
        size_t  rest = len - i - 1;
        const u_char  *s = p + i + 1;

        /* no dot segment is left, at the end or before a slash */
        hlv_fuzz_check(!(rest == 1 && s[0] == '.'));
        hlv_fuzz_check(!(rest >= 2 && s[0] == '.' && s[1] == '/'));
        hlv_fuzz_check(!(rest == 2 && s[0] == '.' && s[1] == '.'));
        hlv_fuzz_check(!(rest >= 3 && s[0] == '.' && s[1] == '.'
                         && s[2] == '/'));

        if (merge) {
            hlv_fuzz_check(!(rest >= 1 && s[0] == '/'));
        }
    }
}


// Works only on a URI the parser flagged as needing it. The path length leaves out the question
// mark: in "/a?b=1" args_start is at offset 3, so len is 3 - 1 = 2.
static void
normalise(hlv_http_request_t *r, bool merge)
{
    hlv_int_t  rc;
    size_t     len, size;

    /* the sizing of the request reader, which the parser must keep to */
    len = r->args_start ? (size_t) (r->args_start - 1 - r->uri_start)
                        : (size_t) (r->uri_end - r->uri_start);

    if (!(r->complex_uri || r->quoted_uri || r->empty_path_in_uri)) {
        return;
    }

    // An empty path still normalises to at least "/", which needs a byte the URI itself does not
    // supply.
    size = len + (r->empty_path_in_uri ? 1 : 0);

    // malloc(0) may return NULL, so one byte is asked for and NULL means only a failed allocation.
    u_char  *out = (u_char *) malloc(size ? size : 1);
    if (out == NULL) {
        return;
    }

    r->uri.len = size;
    r->uri.data = out;

    rc = hlv_http_parse_complex_uri(r, merge);

    hlv_fuzz_check(rc == HLV_OK || rc == HLV_HTTP_PARSE_INVALID_REQUEST);

    if (rc == HLV_OK) {
        hlv_fuzz_check(r->uri.data == out && r->uri.len <= size);
        check_normalised(out, r->uri.len, merge);

        if (r->exten.len) {
            hlv_fuzz_check(r->exten.data >= out
                           && r->exten.data + r->exten.len <= out + r->uri.len);
        }
    }

    // r->uri still points into this block, so nothing may read it after this call; that is why
    // normalise comes last.
    free(out);
}


static void
arguments(hlv_fuzz_input &in, hlv_http_request_t *r)
{
    hlv_str_t  uri, args, value;

    if (r->args_start == NULL) {
        return;
    }

    r->args.data = r->args_start;
    r->args.len = r->uri_end - r->args_start;

    /* look up the first argument's own name, lowercased as callers do */
    u_char  name[16];
    size_t  n = 0;

    // Stops at 16 bytes, so a longer name is looked up by its prefix and may not be found; a
    // failed lookup is therefore accepted below. "Foo=1" gives "foo" with n = 3.
    for (u_char *p = r->args.data;
         p < r->args.data + r->args.len && *p != '=' && *p != '&' && n < 16;
         p++)
    {
        name[n++] = hlv_tolower(*p);
    }

    if (n) {
        if (hlv_http_arg(r, name, n, &value) == HLV_OK) {
            hlv_fuzz_check(value.data >= r->args.data
                           && value.data + value.len
                              <= r->args.data + r->args.len);
        }
    }

    uri.data = r->uri_start;
    uri.len = r->uri_end - r->uri_start;
    // Cleared beforehand, so a URI for which no arguments are set skips the check on them below.
    args.len = 0;
    args.data = NULL;

    hlv_http_split_args(r, &uri, &args);

    hlv_fuzz_check(in.span(uri.data, uri.data + uri.len));
    if (args.len) {
        hlv_fuzz_check(in.span(args.data, args.data + args.len));
    }
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hlv_fuzz_input       in(data, size);
    hlv_http_request_t  *r;
    hlv_int_t            rc;

    r = hlv_fuzz_request();
    if (r == NULL) {
        return 0;
    }

    rc = HLV_AGAIN;

    while (rc == HLV_AGAIN && in.more()) {
        rc = hlv_http_parse_request_line(r, &in.b);
        hlv_fuzz_check(in.b.pos >= in.data && in.b.pos <= in.b.last);
    }

    switch (rc) {
    case HLV_OK:
        check_line(in, r);
        hlv_fuzz_check(r->request_end == NULL || r->request_end < in.b.pos);
        arguments(in, r);
        normalise(r, !(in.flags & 0x10));
        break;
    // Asking for more is valid only once every byte given has been consumed.
    case HLV_AGAIN:
        hlv_fuzz_check(in.b.pos == in.b.last);
        break;
    case HLV_HTTP_PARSE_INVALID_METHOD:
    case HLV_HTTP_PARSE_INVALID_REQUEST:
    case HLV_HTTP_PARSE_INVALID_VERSION:
    case HLV_HTTP_PARSE_INVALID_09_METHOD:
        break;
    default:
        // A negated string literal is false, so reaching this always fails the check.
        hlv_fuzz_check(!"a result the reader does not know");
    }

    free(r);
    return 0;
}
