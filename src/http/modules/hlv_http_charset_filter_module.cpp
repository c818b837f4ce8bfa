/*
 * Header and body filters that rewrite a response from one charset to another. Directives fill the
 * charset list and record the source and destination pairs that locations need; postconfiguration
 * checks these pairs against the maps, gives each mapped charset an array of tables indexed by the
 * other charset, and puts both filters on top of the chains. For a response, the header filter
 * settles the two charsets and, if they differ and a table exists, leaves a context on the
 * request. The body filter acts only on a context with a table, so the header filter has to run
 * first.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * charset: the charset parameter of Content-Type, and bodies recoded
 * between two charsets by the tables of charset_map blocks: single-byte
 * to single-byte in place, single-byte to UTF-8 and back into new
 * buffers. What the destination cannot hold becomes '?' or, from UTF-8,
 * a numeric character reference.
 */


#define HLV_HTTP_CHARSET_OFF    -2
// Stands for a charset whose name is known but is not in the configured list, so it has no index
// and no tables. It is negative and must not be used to index the charsets array.
#define HLV_HTTP_NO_CHARSET     -3
// Added to a variable's index so that one integer can hold either kind of setting. A charset index
// stays below this value; variable 5 is stored as 0x10005 and is turned back into 5 by subtraction
// when a request is handled.
#define HLV_HTTP_CHARSET_VAR    0x10000

/* room for "&#1114111;" */
#define HLV_HTML_ENTITY_LEN     (sizeof("&#1114111;") - 1)


// One charset named by the configuration. Its position in the charsets array is its identity
// everywhere else, so entries are appended and not reordered.
typedef struct {
    // Indexed by the number of the charset to convert to. NULL until postconfiguration, and
    // afterwards still NULL for a charset that no map mentions; single slots are NULL where that
    // pair has no map.
    u_char      **tables;
    hlv_str_t     name;

    // Bytes per converted character, used to estimate output buffers. The map lines add to it for
    // a UTF-8 destination, and the block handler then divides it by the number of lines.
    unsigned      length:16;
    unsigned      utf8:1;
} hlv_http_charset_t;


// A conversion that some location asks for with fixed names, kept so that postconfiguration can
// refuse to start when no map covers it.
typedef struct {
    hlv_int_t     src;
    hlv_int_t     dst;
} hlv_http_charset_recode_t;


// Both directions of one charset_map block. If dst is UTF-8, src2dst holds 256 entries of 4 bytes,
// a length and up to three bytes, and dst2src is really an array of 256 page pointers. Otherwise
// both are plain 256-byte tables.
typedef struct {
    hlv_int_t     src;
    hlv_int_t     dst;
    u_char       *src2dst;
    u_char       *dst2src;
} hlv_http_charset_tables_t;


typedef struct {
    hlv_array_t   charsets;               /* hlv_http_charset_t */
    hlv_array_t   tables;                 /* hlv_http_charset_tables_t */
    hlv_array_t   recodes;                /* hlv_http_charset_recode_t */
} hlv_http_charset_main_conf_t;


// Both charset fields hold a charset index, a variable index raised by HLV_HTTP_CHARSET_VAR, or
// HLV_HTTP_CHARSET_OFF after merging. The unset defaults matter: the directive handler takes any
// other value for a duplicate.
typedef struct {
    hlv_int_t     charset = HLV_CONF_UNSET;
    hlv_int_t     source_charset = HLV_CONF_UNSET;
    hlv_flag_t    override_charset = HLV_CONF_UNSET;

    hlv_hash_t    types = {};
    hlv_array_t  *types_keys = nullptr;
} hlv_http_charset_loc_conf_t;


// The state of one response. On a main request it may also exist without a table, just to remember
// the charset that subrequests have to match.
typedef struct {
    // The table for this source and destination. When from_utf8 is set it is cast back to an array
    // of page pointers before use.
    u_char       *table;
    hlv_int_t     charset;
    hlv_str_t     charset_name;

    // Output links not yet sent, and links that can be used again. The body filter moves them from
    // busy to free after each call of the next filter.
    hlv_chain_t  *busy;
    hlv_chain_t  *free;

    // The first bytes of a UTF-8 sequence split between two input buffers. A saved_len of 0 means
    // that nothing is held; four bytes are enough for the longest UTF-8 sequence.
    size_t        saved_len;
    u_char        saved[4];

    unsigned      length:16;
    unsigned      from_utf8:1;
    unsigned      to_utf8:1;
} hlv_http_charset_ctx_t;


// Passed through cf->ctx to the handler of the lines inside a charset_map block. It counts the
// UTF-8 lines so that the block handler can work out the destination's length at the end.
typedef struct {
    hlv_http_charset_tables_t  *table;
    hlv_http_charset_t         *charset;
    hlv_uint_t                  characters;
} hlv_http_charset_conf_ctx_t;


static hlv_int_t hlv_http_destination_charset(hlv_http_request_t *r,
    hlv_str_t *name);
static hlv_int_t hlv_http_main_request_charset(hlv_http_request_t *r,
    hlv_str_t *name);
static hlv_int_t hlv_http_source_charset(hlv_http_request_t *r,
    hlv_str_t *name);
static hlv_int_t hlv_http_charset_value(hlv_http_request_t *r,
    hlv_int_t charset, hlv_str_t *name);
static hlv_int_t hlv_http_get_charset(hlv_http_request_t *r,
    hlv_str_t *name);
static void hlv_http_set_charset(hlv_http_request_t *r, hlv_str_t *charset);
static hlv_int_t hlv_http_charset_ctx(hlv_http_request_t *r,
    hlv_http_charset_t *charsets, hlv_int_t charset, hlv_int_t source_charset);
static hlv_uint_t hlv_http_charset_recode(hlv_buf_t *b, u_char *table);
static hlv_chain_t *hlv_http_charset_recode_from_utf8(hlv_pool_t *pool,
    hlv_buf_t *buf, hlv_http_charset_ctx_t *ctx);
static hlv_chain_t *hlv_http_charset_recode_to_utf8(hlv_pool_t *pool,
    hlv_buf_t *buf, hlv_http_charset_ctx_t *ctx);

static hlv_chain_t *hlv_http_charset_get_buf(hlv_pool_t *pool,
    hlv_http_charset_ctx_t *ctx);
static hlv_chain_t *hlv_http_charset_get_buffer(hlv_pool_t *pool,
    hlv_http_charset_ctx_t *ctx, size_t size);

static char *hlv_http_charset_map_block(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_charset_map(hlv_conf_t *cf, hlv_command_t *dummy,
    void *conf);

static char *hlv_http_set_charset_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static hlv_int_t hlv_http_add_charset(hlv_array_t *charsets, hlv_str_t *name);

static void *hlv_http_charset_create_main_conf(hlv_conf_t *cf);
static void *hlv_http_charset_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_charset_merge_loc_conf(hlv_conf_t *cf,
    void *parent, void *child);
static hlv_int_t hlv_http_charset_postconfiguration(hlv_conf_t *cf);


// Used when charset_types is not given. The types are tested only for a response that has no
// charset yet.
static hlv_str_t  hlv_http_charset_default_types[] = {
    hlv_string("text/html"),
    hlv_string("text/xml"),
    hlv_string("text/plain"),
    hlv_string("text/vnd.wap.wml"),
    hlv_string("application/javascript"),
    hlv_string("application/rss+xml"),
    hlv_null_string
};


// The charset and source_charset directives share one handler, which tells them apart by the field
// offset. The charset_map block is allowed at the main level only, since its tables are shared by
// all locations.
static hlv_command_t  hlv_http_charset_filter_commands[] = {

    { .name = hlv_string("charset"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_set_charset_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_charset_loc_conf_t, charset) },

    { .name = hlv_string("source_charset"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_HTTP_LIF_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_set_charset_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_charset_loc_conf_t, source_charset) },

    { .name = hlv_string("override_charset"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_HTTP_LIF_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_charset_loc_conf_t, override_charset) },

    { .name = hlv_string("charset_types"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_1MORE,
      .set = hlv_http_types_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_charset_loc_conf_t, types_keys),
      .post = &hlv_http_charset_default_types[0] },

    { .name = hlv_string("charset_map"),
      .type = HLV_HTTP_MAIN_CONF|HLV_CONF_BLOCK|HLV_CONF_TAKE2,
      .set = hlv_http_charset_map_block,
      .conf = HLV_HTTP_MAIN_CONF_OFFSET },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_charset_filter_module_ctx = {
    .postconfiguration = hlv_http_charset_postconfiguration,
    .create_main_conf = hlv_http_charset_create_main_conf,
    .create_loc_conf = hlv_http_charset_create_loc_conf,
    .merge_loc_conf = hlv_http_charset_merge_loc_conf,
};


hlv_module_t  hlv_http_charset_filter_module = {
    .ctx = &hlv_http_charset_filter_module_ctx,
    .commands = hlv_http_charset_filter_commands,
    .type = HLV_HTTP_MODULE,
};


// The filters that were on top before this module was added. Each path through the filters below
// that does not fail ends by calling them.
static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;
static hlv_http_output_body_filter_pt    hlv_http_next_body_filter;


// Decides between leaving the response alone, only naming its charset, and recoding it. Declining,
// a content encoding and a missing map all let the response go on unchanged; HLV_ERROR stops it.
static hlv_int_t
hlv_http_charset_header_filter(hlv_http_request_t *r)
{
    hlv_int_t                      charset, source_charset;
    hlv_str_t                      dst, src;
    hlv_http_charset_t            *charsets;
    hlv_http_charset_main_conf_t  *mcf;

    // A subrequest's output becomes part of the main response, so its destination is the main
    // request's charset and not its own location's setting.
    if (r == r->main) {
        charset = hlv_http_destination_charset(r, &dst);

    } else {
        charset = hlv_http_main_request_charset(r, &dst);
    }

    if (charset == HLV_ERROR) {
        return HLV_ERROR;
    }

    if (charset == HLV_DECLINED) {
        return hlv_http_next_header_filter(r);
    }

    /* charset: charset index or HLV_HTTP_NO_CHARSET */

    source_charset = hlv_http_source_charset(r, &src);

    if (source_charset == HLV_ERROR) {
        return HLV_ERROR;
    }

    /*
     * source_charset: charset index, HLV_HTTP_NO_CHARSET,
     *                 or HLV_HTTP_CHARSET_OFF
     */

    if (source_charset == HLV_HTTP_CHARSET_OFF) {
        hlv_http_set_charset(r, &dst);

        return hlv_http_next_header_filter(r);
    }

    // A charset outside the list cannot be recoded, but two unlisted names that are equal without
    // regard to case need no recoding. If one side is listed and the other is not, the values
    // differ and the missing map is logged.
    if (charset == HLV_HTTP_NO_CHARSET
        || source_charset == HLV_HTTP_NO_CHARSET)
    {
        if (source_charset != charset
            || dst.len != src.len
            || hlv_strncasecmp(dst.data, src.data, dst.len) != 0)
        {
            goto no_charset_map;
        }

        hlv_http_set_charset(r, &dst);

        return hlv_http_next_header_filter(r);
    }

    // Content-Type is cut back to content_type_len here and on the recoding path, so that text
    // after the bare type, such as an older charset parameter, does not stay beside the new
    // charset.
    if (source_charset == charset) {
        r->headers_out.content_type.len = r->headers_out.content_type_len;

        hlv_http_set_charset(r, &dst);

        return hlv_http_next_header_filter(r);
    }

    /* source_charset != charset */

    if (r->headers_out.content_encoding
        && r->headers_out.content_encoding->value.len)
    {
        return hlv_http_next_header_filter(r);
    }

    mcf = hlv_http_get_module_main_conf<hlv_http_charset_main_conf_t>(
              r, hlv_http_charset_filter_module);
    charsets = hlv_array_elts<hlv_http_charset_t>(&mcf->charsets);

    // Postconfiguration has checked only the pairs fixed in the configuration. A pair that comes
    // from a variable or from the response itself can still lack a map, and the tables array is
    // NULL if the source is in no map at all.
    if (charsets[source_charset].tables == NULL
        || charsets[source_charset].tables[charset] == NULL)
    {
        goto no_charset_map;
    }

    r->headers_out.content_type.len = r->headers_out.content_type_len;

    // The header changes only after the table is known to exist; otherwise a response with no map
    // would announce a charset that its body does not have.
    hlv_http_set_charset(r, &dst);

    if (hlv_http_charset_ctx(r, charsets, charset, source_charset) != HLV_OK)
    {
        return HLV_ERROR;
    }

    return hlv_http_next_header_filter(r);

no_charset_map:

    // A missing map is logged but does not fail the request: the client gets the original body and
    // header.
    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                  "no \"charset_map\" between the charsets \"%V\" and \"%V\"",
                  &src, &dst);

    return hlv_http_next_header_filter(r);
}


/* the charset index, HLV_HTTP_NO_CHARSET, HLV_DECLINED or HLV_ERROR */
static hlv_int_t
hlv_http_destination_charset(hlv_http_request_t *r, hlv_str_t *name)
{
    hlv_int_t                      charset;
    hlv_http_charset_loc_conf_t   *mlcf;

    // Without a Content-Type there is nothing to attach a charset to.
    if (r->headers_out.content_type.len == 0) {
        return HLV_DECLINED;
    }

    // An override carried by the response is looked at before the location's settings, so it
    // applies even where charset is off, and the type list is not consulted. An unlisted name is
    // logged and the response is left alone.
    if (r->headers_out.override_charset
        && r->headers_out.override_charset->len)
    {
        *name = *r->headers_out.override_charset;

        charset = hlv_http_get_charset(r, name);

        if (charset != HLV_HTTP_NO_CHARSET) {
            return charset;
        }

        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "unknown charset \"%V\" to override", name);

        return HLV_DECLINED;
    }

    mlcf = hlv_http_get_module_loc_conf<hlv_http_charset_loc_conf_t>(
               r, hlv_http_charset_filter_module);
    charset = mlcf->charset;

    if (charset == HLV_HTTP_CHARSET_OFF) {
        return HLV_DECLINED;
    }

    // A charset already present is replaced only with override_charset on. Without one, the type
    // has to be in the configured list, which keeps images and other binary types from being
    // labelled or recoded.
    if (r->headers_out.charset.len) {
        if (mlcf->override_charset == 0) {
            return HLV_DECLINED;
        }

    } else {
        if (hlv_http_test_content_type(r, &mlcf->types) == NULL) {
            return HLV_DECLINED;
        }
    }

    return hlv_http_charset_value(r, charset, name);
}


/* a configured charset's index and name; one given as a variable looked up */
static hlv_int_t
hlv_http_charset_value(hlv_http_request_t *r, hlv_int_t charset,
    hlv_str_t *name)
{
    hlv_http_charset_t            *charsets;
    hlv_http_variable_value_t     *vv;
    hlv_http_charset_main_conf_t  *mcf;

    // Callers must have handled HLV_HTTP_CHARSET_OFF already: it is negative and would pass this
    // test as an array index.
    if (charset < HLV_HTTP_CHARSET_VAR) {
        mcf = hlv_http_get_module_main_conf<hlv_http_charset_main_conf_t>(
                  r, hlv_http_charset_filter_module);
        charsets = hlv_array_elts<hlv_http_charset_t>(&mcf->charsets);
        *name = charsets[charset].name;
        return charset;
    }

    vv = hlv_http_get_indexed_variable(r, charset - HLV_HTTP_CHARSET_VAR);

    // A variable without a value is an error here and fails the header filter, while a value that
    // is not a listed charset gives HLV_HTTP_NO_CHARSET.
    if (vv == NULL || vv->not_found) {
        return HLV_ERROR;
    }

    name->len = vv->len;
    name->data = vv->data;

    return hlv_http_get_charset(r, name);
}


// Gives a subrequest the charset of the main response. A context on the main request is the first
// source; failing that, the charset in the main headers is looked up once and kept in a new
// context. HLV_DECLINED means that the main response names no charset, so the subrequest is not
// recoded.
static hlv_int_t
hlv_http_main_request_charset(hlv_http_request_t *r, hlv_str_t *src)
{
    hlv_int_t                charset;
    hlv_str_t               *main_charset;
    hlv_http_charset_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_charset_ctx_t>(
              r->main, hlv_http_charset_filter_module);

    if (ctx) {
        *src = ctx->charset_name;
        return ctx->charset;
    }

    main_charset = &r->main->headers_out.charset;

    if (main_charset->len == 0) {
        return HLV_DECLINED;
    }

    // This context is zeroed and gets no table, so the body filter passes the main request's own
    // body through. It spares later subrequests the search through the list.
    ctx = hlv_pcalloc_type<hlv_http_charset_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_http_set_ctx(r->main, ctx, hlv_http_charset_filter_module);

    charset = hlv_http_get_charset(r, main_charset);

    ctx->charset = charset;
    ctx->charset_name = *main_charset;
    *src = *main_charset;

    return charset;
}


// Finds what the body is encoded in now. A charset set on the response comes before
// source_charset, because it describes this very body; the configured value is the fallback.
static hlv_int_t
hlv_http_source_charset(hlv_http_request_t *r, hlv_str_t *name)
{
    hlv_int_t                      charset;
    hlv_http_charset_loc_conf_t   *lcf;

    if (r->headers_out.charset.len) {
        *name = r->headers_out.charset;
        return hlv_http_get_charset(r, name);
    }

    lcf = hlv_http_get_module_loc_conf<hlv_http_charset_loc_conf_t>(
              r, hlv_http_charset_filter_module);

    charset = lcf->source_charset;

    if (charset == HLV_HTTP_CHARSET_OFF) {
        // There is no name to report when the source is off, and the header filter does not read
        // it in that case.
        name->len = 0;
        return charset;
    }

    return hlv_http_charset_value(r, charset, name);
}


// Searches the configured list without regard to case and returns the index. It does not add
// unknown names: the arrays of tables were sized at configuration time, and a new index would lie
// beyond their end.
static hlv_int_t
hlv_http_get_charset(hlv_http_request_t *r, hlv_str_t *name)
{
    hlv_uint_t                     i, n;
    hlv_http_charset_t            *charset;
    hlv_http_charset_main_conf_t  *mcf;

    mcf = hlv_http_get_module_main_conf<hlv_http_charset_main_conf_t>(
              r, hlv_http_charset_filter_module);

    charset = hlv_array_elts<hlv_http_charset_t>(&mcf->charsets);
    n = mcf->charsets.nelts;

    for (i = 0; i < n; i++) {
        if (charset[i].name.len != name->len) {
            continue;
        }

        // The comparison is bounded by the length, so the name, which may come from a header or a
        // variable, need not end in a zero byte.
        if (hlv_strncasecmp(charset[i].name.data, name->data, name->len) == 0)
        {
            return i;
        }
    }

    return HLV_HTTP_NO_CHARSET;
}


// Changes the charset of main requests only, since a subrequest sends no header of its own to the
// client.
static void
hlv_http_set_charset(hlv_http_request_t *r, hlv_str_t *charset)
{
    if (r != r->main) {
        return;
    }

    if (r->headers_out.status == HLV_HTTP_MOVED_PERMANENTLY
        || r->headers_out.status == HLV_HTTP_MOVED_TEMPORARILY)
    {
        /* a redirect's charset could be taken for its target's */

        r->headers_out.charset.len = 0;
        return;
    }

    r->headers_out.charset = *charset;
}


// Sets up recoding for the body filter. The caller has checked that the table for this pair is not
// NULL.
static hlv_int_t
hlv_http_charset_ctx(hlv_http_request_t *r, hlv_http_charset_t *charsets,
    hlv_int_t charset, hlv_int_t source_charset)
{
    hlv_http_charset_ctx_t  *ctx;

    ctx = hlv_pcalloc_type<hlv_http_charset_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_http_set_ctx(r, ctx, hlv_http_charset_filter_module);

    ctx->table = charsets[source_charset].tables[charset];
    ctx->charset = charset;
    ctx->charset_name = charsets[charset].name;
    ctx->length = charsets[charset].length;
    ctx->from_utf8 = charsets[source_charset].utf8;
    ctx->to_utf8 = charsets[charset].utf8;

    // Recoding reads the bytes through pos and last, so data that exists only in a file must be
    // loaded before it gets here.
    r->filter_need_in_memory = 1;

    if (r == r->main) {
        /* a recoded body is not the same bytes, even of the same length */
        hlv_http_weak_etag(r);
    }

    // With UTF-8 on either side the length can change, as when one byte becomes two, so a length
    // computed earlier would be wrong. In the other case bytes may be overwritten in place, which
    // needs buffers that can be written to.
    if ((ctx->to_utf8 || ctx->from_utf8) && r == r->main) {
        hlv_http_clear_content_length(r);

    } else {
        r->filter_need_temporary = 1;
    }

    return HLV_OK;
}


// Passes the chain on in one of three ways: untouched without a table, through new links when
// UTF-8 is involved, or recoded in place. In the second way, links are taken from ctx->free and
// come back to it after the next filter has sent them.
static hlv_int_t
hlv_http_charset_body_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_int_t                rc;
    hlv_buf_t               *b;
    hlv_chain_t             *cl, *out, **ll;
    hlv_http_charset_ctx_t  *ctx;

    ctx = hlv_http_get_ctx<hlv_http_charset_ctx_t>(
              r, hlv_http_charset_filter_module);

    if (ctx == NULL || ctx->table == NULL) {
        return hlv_http_next_body_filter(r, in);
    }

    if ((ctx->to_utf8 || ctx->from_utf8) || ctx->busy) {

        out = NULL;
        ll = &out;

        for (cl = in; cl; cl = cl->next) {
            b = cl->buf;

            /* an empty last buffer still ends a sequence held back */

            if (hlv_buf_size(b) == 0
                && !(ctx->from_utf8 && ctx->saved_len && b->last_buf))
            {
                *ll = hlv_alloc_chain_link(r->pool);
                if (*ll == NULL) {
                    return HLV_ERROR;
                }

                (*ll)->buf = b;
                (*ll)->next = NULL;

                ll = &(*ll)->next;

                continue;
            }

            if (ctx->to_utf8) {
                *ll = hlv_http_charset_recode_to_utf8(r->pool, b, ctx);

            } else {
                *ll = hlv_http_charset_recode_from_utf8(r->pool, b, ctx);
            }

            if (*ll == NULL) {
                return HLV_ERROR;
            }

            // A recoder can return several links, for example a prefix and two buffers, so the
            // tail pointer is moved to the last of them before the next input is handled.
            while (*ll) {
                ll = &(*ll)->next;
            }
        }

        rc = hlv_http_next_body_filter(r, out);

        // Sorts what the next filter has sent from what it still holds. Whatever remains in busy
        // must not be written to, because its bytes have yet to go out.
        hlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                                (hlv_buf_tag_t) &hlv_http_charset_filter_module);

        /* an input passed on by reference is free once that is sent */

        for (cl = ctx->free; cl; cl = cl->next) {
            if (cl->buf->shadow) {
                cl->buf->shadow->pos = cl->buf->shadow->last;
                cl->buf->shadow = NULL;
            }
        }

        return rc;
    }

    for (cl = in; cl; cl = cl->next) {
        (void) hlv_http_charset_recode(cl->buf, ctx->table);
    }

    return hlv_http_next_body_filter(r, in);
}


// Replaces each byte by its table entry. The first loop only looks for a byte that changes, so a
// buffer that needs no change, such as plain ASCII, is not written to and keeps its in_file flag.
// An empty buffer returns 0 at once.
static hlv_uint_t
hlv_http_charset_recode(hlv_buf_t *b, u_char *table)
{
    u_char  *p, *last;

    last = b->last;

    for (p = b->pos; p < last; p++) {

        if (*p != table[*p]) {
            goto recode;
        }
    }

    return 0;

recode:

    do {
        if (*p != table[*p]) {
            *p = table[*p];
        }

        p++;

    } while (p < last);

    // The memory now differs from the file range that the buffer may also describe, so a later
    // filter must not send the file's bytes instead.
    b->in_file = 0;

    return 1;
}


/*
 * A descriptor over the first len bytes of buf: buf stays busy until it
 * is sent, so it must not wait for postpone_output when buf is the
 * reader's own (recycled) buffer.
 */
static hlv_chain_t *
hlv_http_charset_prefix(hlv_pool_t *pool, hlv_buf_t *buf, size_t len,
    hlv_http_charset_ctx_t *ctx)
{
    hlv_buf_t    *b;
    hlv_chain_t  *out;

    out = hlv_http_charset_get_buf(pool, ctx);
    if (out == NULL) {
        return NULL;
    }

    b = out->buf;

    b->temporary = buf->temporary;
    b->memory = buf->memory;
    b->mmap = buf->mmap;
    b->flush = buf->flush;

    b->recycled = buf->recycled;

    // Neither start nor end is set, and that is how hlv_http_charset_get_free later recognises a
    // link without memory of its own.
    b->pos = buf->pos;
    b->last = buf->pos + len;

    // Leads the body filter back to the input, so that it can be marked as read once this
    // descriptor has been sent.
    b->shadow = buf;

    out->next = NULL;

    return out;
}


/*
 * The end of a conversion: the last output buffer takes the input's flags.
 * The input is copied or held whole, so the reader gets it back now, not
 * when the write filter sends the copy (which postpone_output may keep for
 * long), unless the first output link is a descriptor over it.
 */
static void
hlv_http_charset_finish(hlv_buf_t *b, u_char *dst, hlv_buf_t *buf,
    hlv_chain_t *out)
{
    b->last = dst;

    b->last_buf = buf->last_buf;
    b->last_in_chain = buf->last_in_chain;
    b->flush = buf->flush;

    // If the first link does refer to the input, pos has to stay where it is; the body filter
    // moves it after that link has been sent.
    if (out->buf->shadow != buf) {
        buf->pos = buf->last;
    }
}


// Writes one decoded character and returns the new end of the output. There must be room for
// HLV_HTML_ENTITY_LEN bytes, 10, at dst. For 0x20AC it looks in page 0x20 at slot 0xAC; if that is
// empty it writes "&#8364;".
static u_char *
hlv_http_charset_from_code(u_char *dst, uint32_t n, u_char **table)
{
    u_char  *p, c;

    if (n < 0x10000) {
        p = table[n >> 8];

        // A high byte that no map line used has no page. Pages start zero-filled, so a zero slot
        // likewise means that the character has no counterpart.
        if (p) {
            c = p[n & 0xff];

            if (c) {
                *dst++ = c;
                return dst;
            }
        }

        return hlv_sprintf(dst, "&#%uD;", n);
    }

    // The failure values of hlv_utf8_decode lie above the last code point, so callers can pass
    // them here without a test of their own.
    if (n > 0x10ffff) {
        /* an invalid or a truncated sequence */
        *dst++ = '?';
        return dst;
    }

    return hlv_sprintf(dst, "&#%uD;", n);
}


// Returns a chain that replaces buf, or NULL on failure. With nothing held over, it skips leading
// ASCII and converts from the first other byte; with bytes held over, it first completes that
// sequence and then joins the same loop at recode. An unfinished sequence at the end goes to
// ctx->saved for the next call.
static hlv_chain_t *
hlv_http_charset_recode_from_utf8(hlv_pool_t *pool, hlv_buf_t *buf,
    hlv_http_charset_ctx_t *ctx)
{
    size_t        len, size;
    u_char       *src, *dst, *saved, **table;
    uint32_t      n;
    hlv_buf_t    *b;
    hlv_uint_t    i;
    hlv_chain_t  *out, *cl, **ll;

    table = reinterpret_cast<u_char **>(ctx->table);

    if (ctx->saved_len == 0) {

        for (src = buf->pos; src < buf->last; src++) {

            if (*src < 0x80) {
                continue;
            }

            len = src - buf->pos;

            // More than 512 unchanged bytes are passed by reference instead of copied. In a
            // 2000-byte buffer whose first non-ASCII byte is at 600, the first 600 bytes go out
            // through a descriptor and a new buffer is made for the other 1400. A shorter run is
            // simply copied along with the rest.
            if (len > 512) {
                out = hlv_http_charset_prefix(pool, buf, len, ctx);
                if (out == NULL) {
                    return NULL;
                }

                size = buf->last - src;

                // Decoding is tried on a copy of the pointer, because src must still point to the
                // start of the sequence for the memcpy or the conversion below.
                saved = src;
                n = hlv_utf8_decode(&saved, size);

                // In the last buffer nothing can follow to complete the sequence, so that case
                // goes on to the loop, which drops it and still produces a buffer to carry the end
                // flag.
                if (n == HLV_UTF8_INCOMPLETE && !buf->last_buf) {

                    /* the rest is one sequence, to be completed later */

                    if (size < sizeof(ctx->saved)) {
                        hlv_memcpy(ctx->saved, src, size);
                        ctx->saved_len = size;

                        return out;
                    }
                }

            } else {
                out = NULL;
                size = buf->last - buf->pos;
                src = buf->pos;
            }

            // A tiny input can still expand to a full reference, so there is always room for at
            // least one.
            if (size < HLV_HTML_ENTITY_LEN) {
                size += HLV_HTML_ENTITY_LEN;
            }

            cl = hlv_http_charset_get_buffer(pool, ctx, size);
            if (cl == NULL) {
                return NULL;
            }

            if (out) {
                out->next = cl;

            } else {
                out = cl;
            }

            b = cl->buf;
            dst = b->pos;

            goto recode;
        }

        // The whole buffer is ASCII, which these tables leave unchanged, so the input itself is
        // passed on without a copy.
        out = hlv_alloc_chain_link(pool);
        if (out == NULL) {
            return NULL;
        }

        out->buf = buf;
        out->next = NULL;

        return out;
    }

    /* a sequence begun in the previous buffer */

    i = ctx->saved_len;

    /* only continuation bytes can complete it */

    for (src = buf->pos;
         i < sizeof(ctx->saved) && src < buf->last && (*src & 0xc0) == 0x80;
         /* void */)
    {
        ctx->saved[i++] = *src++;
    }

    saved = ctx->saved;
    // Decodes the held bytes together with those just added. The decoder moves saved, which shows
    // below how many bytes the character really took.
    n = hlv_utf8_decode(&saved, i);

    // Waiting is right only if the input ran out. If a byte that is not a continuation stopped the
    // loop, the sequence can no longer be completed and becomes one '?' below.
    if (n == HLV_UTF8_INCOMPLETE && src == buf->last
        && i < sizeof(ctx->saved) && !buf->last_buf)
    {
        /* still incomplete: held whole, this buffer's bytes included */

        ctx->saved_len = i;

        cl = hlv_http_charset_get_buf(pool, ctx);
        if (cl == NULL) {
            return NULL;
        }

        b = cl->buf;

        /* empty: the bytes are in saved, and the input is free */

        b->sync = 1;

        // The bytes have been copied to ctx->saved, so the owner of the input may reuse it at
        // once.
        buf->pos = buf->last;

        cl->next = NULL;

        return cl;
    }

    // Covers the whole input, because the completed character's bytes and everything after them
    // are written to this one buffer first.
    size = buf->last - buf->pos;

    if (size < HLV_HTML_ENTITY_LEN) {
        size += HLV_HTML_ENTITY_LEN;
    }

    cl = hlv_http_charset_get_buffer(pool, ctx, size);
    if (cl == NULL) {
        return NULL;
    }

    out = cl;

    b = cl->buf;

    if (n == HLV_UTF8_INCOMPLETE && src == buf->last && buf->last_buf
        && i < sizeof(ctx->saved))
    {
        /*
         * a last character cut off by the end of the body is dropped,
         * and the buffer left empty only marks that end
         */
        dst = b->pos;
        // With no bytes to send, the buffer must not claim to hold memory. The end-of-body flag is
        // added by hlv_http_charset_finish.
        b->temporary = 0;

    } else {
        dst = hlv_http_charset_from_code(b->pos, n, table);
    }

    /* the bytes of this buffer that the sequence took */

    if (n != HLV_UTF8_INCOMPLETE) {
        // More continuation bytes may have been collected than the character needed, so the
        // position is worked out again. With E2 82 held and AC 80 arriving, four bytes are
        // collected and three are used: src is pos + 3 - 2, and 80 is decoded afresh. If decoding
        // stopped within the held bytes, the result lies before pos and is moved up to it.
        src = buf->pos + (saved - ctx->saved) - ctx->saved_len;

        if (src < buf->pos) {
            src = buf->pos;
        }
    }

    // Cleared before the loop, which may store a new unfinished sequence from the end of this same
    // buffer.
    ctx->saved_len = 0;

recode:

    ll = &cl->next;

    table = reinterpret_cast<u_char **>(ctx->table);

    while (src < buf->last) {

        // Checked before each character, even an ASCII one, so that whatever is written next fits.
        // The new buffer has a byte for each remaining input byte plus room for one reference; if
        // many references follow, further buffers are added in the same way.
        if ((size_t) (b->end - dst) < HLV_HTML_ENTITY_LEN) {
            b->last = dst;

            size = buf->last - src + HLV_HTML_ENTITY_LEN;

            cl = hlv_http_charset_get_buffer(pool, ctx, size);
            if (cl == NULL) {
                return NULL;
            }

            *ll = cl;
            ll = &cl->next;

            b = cl->buf;
            dst = b->pos;
        }

        if (*src < 0x80) {
            *dst++ = *src++;
            continue;
        }

        len = buf->last - src;

        /* an invalid byte is one '?', and decoding resumes after it */

        n = hlv_utf8_decode(&src, len);

        // Both branches use src as the start of the sequence and len as all that remains, so they
        // rely on the decoder leaving src in place when it reports an incomplete sequence.
        if (n == HLV_UTF8_INCOMPLETE) {

            if (buf->last_buf) {
                /* cut off by the end of the body: dropped */
                src += len;

                if (b->pos == dst) {
                    b->temporary = 0;
                }

                continue;
            }

            /* held for the next buffer */

            hlv_memcpy(ctx->saved, src, len);
            ctx->saved_len = len;

            // Nothing was written before the held bytes, so this buffer goes out as an empty
            // marker: sync is set and the claim to hold memory is dropped.
            if (b->pos == dst) {
                b->sync = 1;
                b->temporary = 0;
            }

            break;
        }

        dst = hlv_http_charset_from_code(dst, n, table);
    }

    hlv_http_charset_finish(b, dst, buf, out);

    return out;
}


// Replaces each byte by the one to three bytes in its table entry. No state is carried between
// buffers, since each input byte is a whole character. Returns a chain that replaces buf, or NULL
// on failure.
static hlv_chain_t *
hlv_http_charset_recode_to_utf8(hlv_pool_t *pool, hlv_buf_t *buf,
    hlv_http_charset_ctx_t *ctx)
{
    size_t        len, size;
    u_char       *p, *src, *dst, *table;
    hlv_buf_t    *b;
    hlv_chain_t  *out, *cl, **ll;

    table = ctx->table;

    for (src = buf->pos; src < buf->last; src++) {
        // An entry leaves the byte alone if its length is 1 and its single byte is the same, as
        // for all ASCII unless a map line changed it. A buffer made up of such bytes is passed on
        // as it is.
        if (table[*src * 4] == 1 && table[*src * 4 + 1] == *src) {
            continue;
        }

        goto recode;
    }

    out = hlv_alloc_chain_link(pool);
    if (out == NULL) {
        return NULL;
    }

    out->buf = buf;
    out->next = NULL;

    return out;

recode:

    /* sized as if half the bytes change, to entries of the usual length */

    len = src - buf->pos;

    // As when converting from UTF-8, only a long unchanged start is worth a separate link.
    if (len > 512) {
        out = hlv_http_charset_prefix(pool, buf, len, ctx);
        if (out == NULL) {
            return NULL;
        }

        size = buf->last - src;
        // With 1000 bytes left and a length of 2 this gives 500 + 1000 = 1500. It is only an
        // estimate; the loop below adds a buffer when it proves too small.
        size = size / 2 + size / 2 * ctx->length;

    } else {
        out = NULL;

        size = buf->last - src;
        size = len + size / 2 + size / 2 * ctx->length;

        src = buf->pos;
    }

    /* an entry is at most 3 bytes */
    size = hlv_max(size, (size_t) 4);

    cl = hlv_http_charset_get_buffer(pool, ctx, size);
    if (cl == NULL) {
        return NULL;
    }

    if (out) {
        out->next = cl;

    } else {
        out = cl;
    }

    ll = &cl->next;

    b = cl->buf;
    dst = b->pos;

    while (src < buf->last) {

        p = &table[*src++ * 4];
        len = *p++;

        // An entry is not split between buffers, so a UTF-8 sequence stays whole in the output.
        // Since src has already moved past this byte, len is added to the estimate for the rest.
        if ((size_t) (b->end - dst) < len) {
            b->last = dst;

            size = buf->last - src;
            size = len + size / 2 + size / 2 * ctx->length;

            cl = hlv_http_charset_get_buffer(pool, ctx, size);
            if (cl == NULL) {
                return NULL;
            }

            *ll = cl;
            ll = &cl->next;

            b = cl->buf;
            dst = b->pos;
        }

        while (len) {
            *dst++ = *p++;
            len--;
        }
    }

    hlv_http_charset_finish(b, dst, buf, out);

    return out;
}


/* a free link of this module: a descriptor for size 0, else a buffer */
static hlv_chain_t *
hlv_http_charset_get_free(hlv_http_charset_ctx_t *ctx, size_t size)
{
    hlv_buf_t    *b;
    hlv_chain_t  *cl, **ll;

    for (ll = &ctx->free; *ll; ll = &(*ll)->next) {
        cl = *ll;
        b = cl->buf;

        // The two kinds are kept apart by start. A link with memory must not serve as a
        // descriptor, because clearing it would lose that memory; among buffers, the first one
        // that is large enough is taken.
        if (size == 0 ? b->start == NULL
                      : b->start && (size_t) (b->end - b->start) >= size)
        {
            *ll = cl->next;
            cl->next = NULL;

            return cl;
        }
    }

    return NULL;
}


/* a descriptor without memory of its own */
static hlv_chain_t *
hlv_http_charset_get_buf(hlv_pool_t *pool, hlv_http_charset_ctx_t *ctx)
{
    hlv_chain_t  *cl, *none;

    cl = hlv_http_charset_get_free(ctx, 0);

    if (cl == NULL) {
        // An empty list makes the call allocate a new link. Passing ctx->free instead could hand
        // out a buffer with memory, which the hlv_memzero below would then forget.
        none = NULL;

        cl = hlv_chain_get_free_buf(pool, &none);
        if (cl == NULL) {
            return NULL;
        }
    }

    hlv_memzero(cl->buf, sizeof(hlv_buf_t));
    cl->buf->tag = (hlv_buf_tag_t) &hlv_http_charset_filter_module;

    return cl;
}


/* a buffer of at least size bytes */
static hlv_chain_t *
hlv_http_charset_get_buffer(hlv_pool_t *pool, hlv_http_charset_ctx_t *ctx,
    size_t size)
{
    u_char       *start, *end;
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    cl = hlv_http_charset_get_free(ctx, size);

    if (cl) {
        b = cl->buf;

        // The bounds are kept across the clearing, which removes old flags such as last_buf, sync
        // and shadow that would otherwise be sent again.
        start = b->start;
        end = b->end;

        hlv_memzero(b, sizeof(hlv_buf_t));

        b->start = start;
        b->pos = start;
        b->last = start;
        b->end = end;

    } else {
        cl = hlv_alloc_chain_link(pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = hlv_create_temp_buf(pool, size);
        if (cl->buf == NULL) {
            return NULL;
        }

        cl->next = NULL;
        b = cl->buf;
    }

    b->temporary = 1;
    // The same tag is given to hlv_chain_update_chains, which needs it to tell this module's
    // buffers from inputs passed through.
    b->tag = (hlv_buf_tag_t) &hlv_http_charset_filter_module;

    return cl;
}


// Handles one charset_map block: registers both names, fills the tables with defaults, and parses
// the inner lines with hlv_http_charset_map, which overwrites single entries. Characters without a
// line therefore keep a usable default: ASCII maps to itself, and an upper byte becomes '?'.
static char *
hlv_http_charset_map_block(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *mcf = static_cast<hlv_http_charset_main_conf_t *>(conf);

    char                         *rv;
    u_char                       *p, *dst2src, **pp;
    hlv_int_t                     src, dst;
    hlv_uint_t                    i, n;
    hlv_str_t                    *value;
    hlv_conf_t                    pvcf;
    hlv_http_charset_t           *charset;
    hlv_http_charset_tables_t    *table;
    hlv_http_charset_conf_ctx_t   ctx;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    src = hlv_http_add_charset(&mcf->charsets, &value[1]);
    if (src == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    dst = hlv_http_add_charset(&mcf->charsets, &value[2]);
    if (dst == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    if (src == dst) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"charset_map\" between the same charsets "
                           "\"%V\" and \"%V\"", &value[1], &value[2]);
        return HLV_CONF_ERROR;
    }

    charset = hlv_array_elts<hlv_http_charset_t>(&mcf->charsets);

    /* the UTF-8 tables are built for UTF-8 as the second name only */

    if (charset[src].utf8) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "\"charset_map\" must name \"%V\" second",
                           &value[1]);
        return HLV_CONF_ERROR;
    }

    table = hlv_array_elts<hlv_http_charset_tables_t>(&mcf->tables);
    // One block fills both directions, so a map with the names exchanged counts as a duplicate
    // too.
    for (i = 0; i < mcf->tables.nelts; i++) {
        if ((src == table->src && dst == table->dst)
             || (src == table->dst && dst == table->src))
        {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "duplicate \"charset_map\" between "
                               "\"%V\" and \"%V\"", &value[1], &value[2]);
            return HLV_CONF_ERROR;
        }

        table++;
    }

    table = hlv_array_push_type<hlv_http_charset_tables_t>(&mcf->tables);
    if (table == NULL) {
        return HLV_CONF_ERROR;
    }

    table->src = src;
    table->dst = dst;

    charset = hlv_array_elts<hlv_http_charset_t>(&mcf->charsets);

    if (charset[dst].utf8) {
        // Four bytes for each source byte: the length comes first, then up to three UTF-8 bytes.
        // With a fixed size, the entry is found by multiplying by 4.
        table->src2dst = static_cast<u_char *>(
                             hlv_pcalloc(cf->pool, 256 * 4));
        if (table->src2dst == NULL) {
            return HLV_CONF_ERROR;
        }

        // The array of pages is selected by the high byte of the code. It is zeroed because a NULL
        // page means that nothing is mapped there; pages other than the first are allocated when a
        // line needs them.
        table->dst2src = static_cast<u_char *>(
                             hlv_pcalloc(cf->pool, 256 * sizeof(void *)));
        if (table->dst2src == NULL) {
            return HLV_CONF_ERROR;
        }

        dst2src = static_cast<u_char *>(hlv_pcalloc(cf->pool, 256));
        if (dst2src == NULL) {
            return HLV_CONF_ERROR;
        }

        pp = reinterpret_cast<u_char **>(table->dst2src);
        // Page 0 always exists and holds ASCII. Its upper half stays zero, so characters from 128
        // to 255 without a line become numeric references and not '?'.
        pp[0] = dst2src;

        for (i = 0; i < 128; i++) {
            p = &table->src2dst[i * 4];
            p[0] = 1;
            p[1] = (u_char) i;
            dst2src[i] = (u_char) i;
        }

        for (/* void */; i < 256; i++) {
            p = &table->src2dst[i * 4];
            p[0] = 1;
            p[1] = '?';
        }

    } else {
        // These tables need no clearing, as the two loops below fill all 256 entries.
        table->src2dst = static_cast<u_char *>(hlv_palloc(cf->pool, 256));
        if (table->src2dst == NULL) {
            return HLV_CONF_ERROR;
        }

        table->dst2src = static_cast<u_char *>(hlv_palloc(cf->pool, 256));
        if (table->dst2src == NULL) {
            return HLV_CONF_ERROR;
        }

        for (i = 0; i < 128; i++) {
            table->src2dst[i] = (u_char) i;
            table->dst2src[i] = (u_char) i;
        }

        for (/* void */; i < 256; i++) {
            table->src2dst[i] = '?';
            table->dst2src[i] = '?';
        }
    }

    // The nested parse needs its own handler and context. The whole structure is saved and put
    // back even if parsing fails, so that the directives after the block are handled as before.
    pvcf = *cf;
    ctx.table = table;
    // A pointer into the array is good here, because the lines inside the block add no charsets
    // and so cannot move it.
    ctx.charset = &charset[dst];
    ctx.characters = 0;
    cf->ctx = &ctx;
    cf->handler = hlv_http_charset_map;
    cf->handler_conf = conf;

    rv = hlv_conf_parse(cf, NULL);

    *cf = pvcf;

    // Turns the byte total into a rounded value per character. A total of 270 over 100 lines gives
    // 2, and as 2700 / 100 = 27 ends in 7 it is raised to 3. A block without UTF-8 lines is
    // skipped, which also avoids a division by zero.
    if (ctx.characters) {
        n = ctx.charset->length;
        ctx.charset->length /= ctx.characters;

        if (((n * 10) / ctx.characters) % 10 > 4) {
            ctx.charset->length++;
        }
    }

    return rv;
}


// Handles one line of a charset_map block: a source byte and its counterpart, both hexadecimal. It
// stores the pair in both directions, and a later line for the same byte replaces the earlier
// entry.
static char *
hlv_http_charset_map(hlv_conf_t *cf, hlv_command_t *dummy, void *conf)
{
    u_char                        *p, *dst2src, **pp;
    uint32_t                       n;
    hlv_int_t                      src, dst;
    hlv_str_t                     *value;
    hlv_uint_t                     i;
    hlv_http_charset_tables_t     *table;
    hlv_http_charset_conf_ctx_t   *ctx;

    (void) dummy;
    (void) conf;

    if (cf->args->nelts != 2) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid parameters number");
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    src = hlv_hextoi(value[0].data, value[0].len);
    // The source indexes tables of 256 entries, so a larger value would write past their end.
    if (src == HLV_ERROR || src > 255) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid value \"%V\"", &value[0]);
        return HLV_CONF_ERROR;
    }

    ctx = static_cast<hlv_http_charset_conf_ctx_t *>(cf->ctx);
    table = ctx->table;

    if (ctx->charset->utf8) {

        /* one to three bytes, two hexadecimal digits each */

        if (value[1].len == 0 || value[1].len % 2 || value[1].len > 6) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid value \"%V\"", &value[1]);
            return HLV_CONF_ERROR;
        }

        // For the line "C0 D18E" the entry at 0xC0 * 4 becomes 2, D1, 8E. Decoding gives 0x44E, so
        // slot 0x4E of page 4 is set to C0 for the way back.
        p = &table->src2dst[src * 4];

        *p++ = (u_char) (value[1].len / 2);

        for (i = 0; i < value[1].len; i += 2) {
            dst = hlv_hextoi(&value[1].data[i], 2);
            if (dst == HLV_ERROR || dst > 255) {
                hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                                   "invalid value \"%V\"", &value[1]);
                return HLV_CONF_ERROR;
            }

            *p++ = (u_char) dst;
        }

        i /= 2;

        ctx->charset->length += i;
        ctx->characters++;

        p = &table->src2dst[src * 4] + 1;

        n = hlv_utf8_decode(&p, i);

        // There are only 256 pages, so the code has to fit in 16 bits. This also rejects byte
        // strings that are not valid or complete UTF-8, since the decoder's failure values are far
        // larger.
        if (n > 0xffff) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid value \"%V\"", &value[1]);
            return HLV_CONF_ERROR;
        }

        pp = reinterpret_cast<u_char **>(table->dst2src);

        dst2src = pp[n >> 8];

        if (dst2src == NULL) {
            dst2src = static_cast<u_char *>(hlv_pcalloc(cf->pool, 256));
            if (dst2src == NULL) {
                return HLV_CONF_ERROR;
            }

            pp[n >> 8] = dst2src;
        }

        dst2src[n & 0xff] = (u_char) src;

    } else {
        dst = hlv_hextoi(value[1].data, value[1].len);
        if (dst == HLV_ERROR || dst > 255) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid value \"%V\"", &value[1]);
            return HLV_CONF_ERROR;
        }

        table->src2dst[src] = (u_char) dst;
        table->dst2src[dst] = (u_char) src;
    }

    return HLV_CONF_OK;
}


// Stores a charset setting as a number in the field given by the command's offset. A name that is
// not yet known is added to the list, so directives and charset_map blocks can come in either
// order.
static char *
hlv_http_set_charset_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    char  *p = static_cast<char *>(conf);

    hlv_int_t                     *cp;
    hlv_str_t                     *value, var;
    hlv_http_charset_main_conf_t  *mcf;

    cp = reinterpret_cast<hlv_int_t *>(p + cmd->offset);

    if (*cp != HLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    // The word has this meaning for charset only. In source_charset it is treated as a charset
    // name like any other.
    if (cmd->offset == offsetof(hlv_http_charset_loc_conf_t, charset)
        && hlv_strcmp(value[1].data, "off") == 0)
    {
        *cp = HLV_HTTP_CHARSET_OFF;
        return HLV_CONF_OK;
    }


    // The variable's value is known only when a request is handled, so its index is stored here
    // and no pair is checked at startup.
    if (value[1].data[0] == '$') {
        var.len = value[1].len - 1;
        var.data = value[1].data + 1;

        *cp = hlv_http_get_variable_index(cf, &var);

        if (*cp == HLV_ERROR) {
            return HLV_CONF_ERROR;
        }

        *cp += HLV_HTTP_CHARSET_VAR;

        return HLV_CONF_OK;
    }

    mcf = hlv_http_conf_get_module_main_conf<hlv_http_charset_main_conf_t>(
              cf, hlv_http_charset_filter_module);

    *cp = hlv_http_add_charset(&mcf->charsets, &value[1]);
    if (*cp == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Returns the index of a name, adding it if it is new, or HLV_ERROR when memory runs out. Adding
// may move the array, so callers have to fetch their element pointers again afterwards, while
// indexes remain good.
static hlv_int_t
hlv_http_add_charset(hlv_array_t *charsets, hlv_str_t *name)
{
    hlv_uint_t           i;
    hlv_http_charset_t  *c;

    c = hlv_array_elts<hlv_http_charset_t>(charsets);
    for (i = 0; i < charsets->nelts; i++) {
        if (name->len != c[i].name.len) {
            continue;
        }

        // The lengths are already equal, and the comparison relies on the zero byte at the end of
        // a configuration argument.
        if (hlv_strcasecmp(name->data, c[i].name.data) == 0) {
            break;
        }
    }

    if (i < charsets->nelts) {
        return i;
    }

    c = hlv_array_push_type<hlv_http_charset_t>(charsets);
    if (c == NULL) {
        return HLV_ERROR;
    }

    c->tables = NULL;
    c->name = *name;
    c->length = 0;

    if (hlv_strcasecmp(name->data, (u_char *) "utf-8") == 0) {
        c->utf8 = 1;

    } else {
        c->utf8 = 0;
    }

    // The loop ended at the old number of elements, which is the index of the entry just added.
    return i;
}


// Creates the three lists that directives and merging add to. A failure in any of them returns
// NULL, which stops the configuration.
static void *
hlv_http_charset_create_main_conf(hlv_conf_t *cf)
{
    hlv_http_charset_main_conf_t  *mcf;

    mcf = hlv_pcalloc_type<hlv_http_charset_main_conf_t>(cf->pool);
    if (mcf == NULL) {
        return NULL;
    }

    if (hlv_array_init(&mcf->charsets, cf->pool, 2,
                       sizeof(hlv_http_charset_t))
        != HLV_OK)
    {
        return NULL;
    }

    if (hlv_array_init(&mcf->tables, cf->pool, 1,
                       sizeof(hlv_http_charset_tables_t))
        != HLV_OK)
    {
        return NULL;
    }

    if (hlv_array_init(&mcf->recodes, cf->pool, 2,
                       sizeof(hlv_http_charset_recode_t))
        != HLV_OK)
    {
        return NULL;
    }

    return mcf;
}


static void *
hlv_http_charset_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_charset_loc_conf_t>(cf->pool);
}


// Inherits settings from the outer level and then records the pair of charsets that this location
// will convert between. It runs once the directives have been read, and postconfiguration uses the
// recorded pairs afterwards.
static char *
hlv_http_charset_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_charset_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_charset_loc_conf_t *>(child);

    hlv_uint_t                     i;
    hlv_http_charset_recode_t     *recode;
    hlv_http_charset_main_conf_t  *mcf;

    if (hlv_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             hlv_http_charset_default_types)
        != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    hlv_conf_merge_value(conf->override_charset, prev->override_charset, 0);
    hlv_conf_merge_value(conf->charset, prev->charset, HLV_HTTP_CHARSET_OFF);
    hlv_conf_merge_value(conf->source_charset, prev->source_charset,
                         HLV_HTTP_CHARSET_OFF);

    // No conversion is needed if either side is off or both are the same, so no map is demanded.
    if (conf->charset == HLV_HTTP_CHARSET_OFF
        || conf->source_charset == HLV_HTTP_CHARSET_OFF
        || conf->charset == conf->source_charset)
    {
        return HLV_CONF_OK;
    }

    // A variable may name any charset, so its pair can be judged only in the header filter.
    if (conf->source_charset >= HLV_HTTP_CHARSET_VAR
        || conf->charset >= HLV_HTTP_CHARSET_VAR)
    {
        return HLV_CONF_OK;
    }

    mcf = hlv_http_conf_get_module_main_conf<hlv_http_charset_main_conf_t>(
              cf, hlv_http_charset_filter_module);
    recode = hlv_array_elts<hlv_http_charset_recode_t>(&mcf->recodes);
    // Many locations inherit the same pair; it is recorded once, so a missing map is checked and
    // reported once.
    for (i = 0; i < mcf->recodes.nelts; i++) {
        if (conf->source_charset == recode[i].src
            && conf->charset == recode[i].dst)
        {
            return HLV_CONF_OK;
        }
    }

    recode = hlv_array_push_type<hlv_http_charset_recode_t>(&mcf->recodes);
    if (recode == NULL) {
        return HLV_CONF_ERROR;
    }

    recode->src = conf->source_charset;
    recode->dst = conf->charset;

    return HLV_CONF_OK;
}


// Runs when all charsets, maps and pairs are known. It first makes sure that each recorded pair
// has a map, then builds the lookup arrays, and last links in the filters, so an error returns
// before the filter chains are changed.
static hlv_int_t
hlv_http_charset_postconfiguration(hlv_conf_t *cf)
{
    u_char                       **src, **dst;
    hlv_int_t                      c;
    hlv_uint_t                     i, t;
    hlv_http_charset_t            *charset;
    hlv_http_charset_recode_t     *recode;
    hlv_http_charset_tables_t     *tables;
    hlv_http_charset_main_conf_t  *mcf;

    mcf = hlv_http_conf_get_module_main_conf<hlv_http_charset_main_conf_t>(
              cf, hlv_http_charset_filter_module);

    recode = hlv_array_elts<hlv_http_charset_recode_t>(&mcf->recodes);
    tables = hlv_array_elts<hlv_http_charset_tables_t>(&mcf->tables);
    charset = hlv_array_elts<hlv_http_charset_t>(&mcf->charsets);

    for (i = 0; i < mcf->recodes.nelts; i++) {

        c = recode[i].src;

        for (t = 0; t < mcf->tables.nelts; t++) {

            if (c == tables[t].src && recode[i].dst == tables[t].dst) {
                goto next;
            }

            // A map serves both directions, so a pair is also covered by a map with its names the
            // other way round.
            if (c == tables[t].dst && recode[i].dst == tables[t].src) {
                goto next;
            }
        }

        // A pair without a map stops the startup here, instead of sending unconverted pages later.
        hlv_log_error(HLV_LOG_EMERG, cf->log, 0,
                   "no \"charset_map\" between the charsets \"%V\" and \"%V\"",
                   &charset[c].name, &charset[recode[i].dst].name);
        return HLV_ERROR;

    next:
        continue;
    }


    for (t = 0; t < mcf->tables.nelts; t++) {

        src = charset[tables[t].src].tables;

        if (src == NULL) {
            // One slot for each charset, zeroed so that a pair without a map reads as NULL. The
            // size is final because no charsets are added after the configuration has been read.
            src = hlv_pcalloc_type<u_char *>(cf->pool, mcf->charsets.nelts);
            if (src == NULL) {
                return HLV_ERROR;
            }

            charset[tables[t].src].tables = src;
        }

        dst = charset[tables[t].dst].tables;

        if (dst == NULL) {
            dst = hlv_pcalloc_type<u_char *>(cf->pool, mcf->charsets.nelts);
            if (dst == NULL) {
                return HLV_ERROR;
            }

            charset[tables[t].dst].tables = dst;
        }

        // With a map from charset 0 to charset 1, charset 0 gets src2dst in slot 1 and charset 1
        // gets dst2src in slot 0. The header filter then finds a table by the source first and the
        // destination second.
        src[tables[t].dst] = tables[t].src2dst;
        dst[tables[t].src] = tables[t].dst2src;
    }

    // The old top must be saved before it is replaced, or the rest of the chain would be lost.
    // From here on, this module's filters run before those added earlier.
    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_charset_header_filter;

    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_charset_body_filter;

    return HLV_OK;
}
