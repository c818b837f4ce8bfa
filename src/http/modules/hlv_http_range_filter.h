#ifndef HLV_HTTP_RANGE_FILTER_H_INCLUDED_
#define HLV_HTTP_RANGE_FILTER_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_range_filter.h>"
#include <the build stops at the error above>
#endif

/*
 * What the range header filter decides and the range body filter cuts by:
 * the context lives in the body filter module's slot of the request.
 */

typedef struct {
    off_t         start;
    off_t         end;              /* after the last byte */
    /* multipart only: "start-last/length" CRLF CRLF, ending a part header */
    hlv_str_t     content_range;
} hlv_http_range_t;


typedef struct {
    /* entity offset of the next body byte */
    off_t         offset;
    /* multipart only: a part header up to "Content-Range: bytes " */
    hlv_str_t     boundary_header;
    hlv_array_t   ranges;           /* hlv_http_range_t, in request order */
} hlv_http_range_filter_ctx_t;

#endif /* HLV_HTTP_RANGE_FILTER_H_INCLUDED_ */
