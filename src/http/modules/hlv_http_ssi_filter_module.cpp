/*
 * Server-side include commands in response bodies: the parser, the filter
 * that passes the text between commands on without copying it and runs the
 * commands, the command handlers and the $date_local and $date_gmt
 * variables.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_http_ssi_filter_module.h"


// States of the byte-driven parser. The start state has to stay 0: the context comes from zeroed
// memory and hlv_http_ssi_init_ctx does not set the state.
typedef enum {
    ssi_start_state = 0,
    ssi_tag_state,
    ssi_comment0_state,
    ssi_comment1_state,
    ssi_sharp_state,
    ssi_precommand_state,
    ssi_command_state,
    ssi_preparam_state,
    ssi_param_state,
    ssi_preequal_state,
    ssi_prevalue_state,
    ssi_double_quoted_value_state,
    ssi_quoted_value_state,
    ssi_quoted_symbol_state,
    ssi_postparam_state,
    ssi_comment_end0_state,
    ssi_comment_end1_state,
    ssi_error_state,
    ssi_error_end0_state,
    ssi_error_end1_state
} hlv_http_ssi_state_e;


// The opener without its '#'. When a buffer ends inside a possible opener, the matched bytes are
// not passed on; if they turn out to be text, their first ctx->saved bytes are sent from this
// string, since the old buffer is finished by then.
static u_char  hlv_http_ssi_string[] = "<!--";

// Handed to strftime() as a C string, so the NUL must stay, although the lengths built from it
// leave the NUL out.
static u_char  hlv_http_ssi_timefmt[] = "%A, %d-%b-%Y %H:%M:%S %Z";

static u_char  hlv_http_ssi_default_errmsg[] =
    "[an error occurred while processing the directive]";


// Fills in what must not be zero; the remaining members rely on the caller passing zeroed memory.
// After this call the context must not be moved or copied, because last_out and params.elts point
// into it.
hlv_int_t
hlv_http_ssi_init_ctx(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    size_t value_len)
{
    ctx->value_len = value_len;
    ctx->last_out = &ctx->out;

    // Stays in force for the request until an echo with an encoding parameter changes it.
    ctx->encoding = 2;    /* entity */
    ctx->output = 1;

    // The array is set up by hand over storage inside the context, which spares an allocation for
    // commands with few parameters.
    ctx->params.elts = ctx->params_array;
    ctx->params.size = sizeof(hlv_table_elt_t);
    ctx->params.nalloc = HLV_HTTP_SSI_PARAMS_N;
    ctx->params.pool = r->pool;

    ctx->timefmt.len = sizeof(hlv_http_ssi_timefmt) - 1;
    ctx->timefmt.data = hlv_http_ssi_timefmt;
    ctx->errmsg.len = sizeof(hlv_http_ssi_default_errmsg) - 1;
    ctx->errmsg.data = hlv_http_ssi_default_errmsg;

    return HLV_OK;
}


static inline bool
hlv_http_ssi_space(u_char ch)
{
    return ch == ' ' || ch == CR || ch == LF || ch == '\t';
}


/* the error state's target: error_end0 when the byte may start the closer */
static inline hlv_uint_t
hlv_http_ssi_error_after(u_char ch)
{
    return ch == '-' ? ssi_error_end0_state : ssi_error_state;
}


// Reads ctx->buf from ctx->pos and stops at the end of a command or of the buffer. HLV_OK is a
// complete command, HLV_HTTP_SSI_ERROR the end of a malformed one, HLV_AGAIN a used-up buffer and
// HLV_ERROR a failed allocation or unknown state. The text before the command is left as
// copy_start..copy_end: for ab<!--#echo var="x" --> that is ab, and pos stands after the '>'. A
// command may be split between buffers at any byte, as all progress is kept in the context.
hlv_int_t
hlv_http_ssi_parse(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx)
{
    u_char      *p, *value, *last, *copy_end, ch;
    size_t       looked;
    hlv_uint_t   state;
    hlv_log_t   *log = r->connection->log;

    // Working copies for speed in the loop; each return but HLV_ERROR must store them back, or the
    // next buffer would resume in the wrong place.
    state = ctx->state;
    looked = ctx->looked;
    last = ctx->buf->last;
    copy_end = ctx->copy_end;

    for (p = ctx->pos; p < last; p++) {

        ch = *p;

        if (state == ssi_start_state) {

            /* the tight loop */

            for ( ;; ) {
                // The text ends here for the time being. If the following bytes do not complete an
                // opener, copy_end is moved on; if they do, it already stands right before the
                // command.
                if (ch == '<') {
                    copy_end = p;
                    // looked counts the opener bytes matched so far. The body filter turns it into
                    // ctx->saved when the buffer ends.
                    looked = 1;
                    state = ssi_tag_state;

                    // A break would run into the end-of-buffer return below. The jump reaches the
                    // continue instead, and the outer loop's p++ steps over the '<'.
                    goto tag_started;
                }

                if (++p == last) {
                    break;
                }

                ch = *p;
            }

            ctx->state = state;
            ctx->pos = p;
            ctx->looked = looked;
            ctx->copy_end = p;

            // copy_start is NULL when this buffer began inside an opener or a command. Text found
            // after that is counted from the start of the buffer.
            if (ctx->copy_start == NULL) {
                ctx->copy_start = ctx->buf->pos;
            }

            return HLV_AGAIN;

        tag_started:

            continue;
        }

        switch (state) {

        case ssi_start_state:
            /* not reached */
            break;

        case ssi_tag_state:
            switch (ch) {
            case '!':
                looked = 2;
                state = ssi_comment0_state;
                break;

            // In <<!--#echo the first '<' is text and the second may open a command, so the text
            // end moves up by one and looked stays 1.
            case '<':
                copy_end = p;
                break;

            default:
                copy_end = p;
                looked = 0;
                state = ssi_start_state;
                break;
            }

            break;

        // The three states share their failure path: a byte that does not continue the opener
        // turns the matched bytes back into text, except that a '<' starts a new attempt at once.
        case ssi_comment0_state:
        case ssi_comment1_state:
        case ssi_sharp_state:
            if (state == ssi_comment0_state && ch == '-') {
                looked = 3;
                state = ssi_comment1_state;
                break;
            }

            if (state == ssi_comment1_state && ch == '-') {
                looked = 4;
                state = ssi_sharp_state;
                break;
            }

            if (state == ssi_sharp_state && ch == '#') {
                // The '#' is the fifth byte of the opener, so it lies at least 4 bytes after pos
                // when the whole opener is in this buffer. With <! held back and --# here the
                // distance is 2: the saved bytes belong to the command and must not be sent as
                // text. With <! held back and x<!--# here it is 5, and they stay text.
                if (p - ctx->pos < 4) {
                    /* the held-back prefix is this command's opener */
                    ctx->saved = 0;
                }
                // From here on a buffer end must not hold any opener bytes back.
                looked = 0;
                state = ssi_precommand_state;
                break;
            }

            if (ch == '<') {
                copy_end = p;
                looked = 1;
                state = ssi_tag_state;
                break;
            }

            copy_end = p;
            looked = 0;
            state = ssi_start_state;
            break;

        case ssi_precommand_state:
            if (hlv_http_ssi_space(ch)) {
                break;
            }

            // The name is collected in memory of its own because it may be spread over several
            // buffers.
            ctx->command.data = hlv_pnalloc_type<u_char>(
                                    r->pool, HLV_HTTP_SSI_COMMAND_LEN);
            if (ctx->command.data == NULL) {
                return HLV_ERROR;
            }

            ctx->command.data[0] = ch;
            ctx->command.len = 1;
            // The hash grows with the name, so that the lookup needs no second pass. It has to
            // give the same number as the key function in hlv_http_ssi_init_main_conf; the bytes
            // are not lowered, so <!--#ECHO does not match echo.
            ctx->key = ch;
            // Drops the parameters of the command before; pointers to their hlv_str_t entries are
            // stale from now on.
            ctx->params.nelts = 0;
            state = ssi_command_state;
            break;

        case ssi_command_state:
            if (hlv_http_ssi_space(ch)) {
                state = ssi_preparam_state;
                break;
            }

            // A '-' ends the name and starts the closer, so a command name cannot contain one
            // after its first byte.
            if (ch == '-') {
                state = ssi_comment_end0_state;
                break;
            }

            // A name of exactly HLV_HTTP_SSI_COMMAND_LEN bytes still fits; the next byte is the
            // one refused. That byte cannot be '-' here, so the plain error state is right.
            if (ctx->command.len == HLV_HTTP_SSI_COMMAND_LEN) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "the \"%V%c...\" SSI command is too long",
                              &ctx->command, ch);
                state = ssi_error_state;
                break;
            }

            ctx->command.data[ctx->command.len++] = ch;
            ctx->key = hlv_hash(ctx->key, ch);
            break;

        case ssi_preparam_state:
            if (hlv_http_ssi_space(ch)) {
                break;
            }

            if (ch == '-') {
                state = ssi_comment_end0_state;
                break;
            }

            // ctx->param follows the newest element. It is set again on each push, since a growing
            // array may move its elements.
            ctx->param = hlv_array_push_type<hlv_table_elt_t>(&ctx->params);
            if (ctx->param == NULL) {
                return HLV_ERROR;
            }

            ctx->param->key.len = 1;
            ctx->param->key.data = hlv_pnalloc_type<u_char>(
                                       r->pool, HLV_HTTP_SSI_PARAM_LEN);
            if (ctx->param->key.data == NULL) {
                return HLV_ERROR;
            }

            ctx->param->key.data[0] = ch;
            ctx->param->value.len = 0;

            // A full-size value buffer left over by a short earlier value is used again; without
            // one a new buffer for the longest permitted value is taken.
            if (ctx->value_buf == NULL) {
                ctx->param->value.data = hlv_pnalloc_type<u_char>(
                                             r->pool, ctx->value_len + 1);
                if (ctx->param->value.data == NULL) {
                    return HLV_ERROR;
                }

            } else {
                ctx->param->value.data = static_cast<u_char *>(ctx->value_buf);
            }

            state = ssi_param_state;
            break;

        case ssi_param_state:
            if (hlv_http_ssi_space(ch)) {
                state = ssi_preequal_state;
                break;
            }

            if (ch == '=') {
                state = ssi_prevalue_state;
                break;
            }

            // Unlike the end of a command name, a '-' here is an error, but it may already be the
            // first byte of the closer, so the search for --> goes on from its second state.
            if (ch == '-') {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "unexpected \"-\" symbol after \"%V\" "
                              "parameter in \"%V\" SSI command",
                              &ctx->param->key, &ctx->command);
                state = ssi_error_end0_state;
                break;
            }

            if (ctx->param->key.len == HLV_HTTP_SSI_PARAM_LEN) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "too long \"%V%c...\" parameter in "
                              "\"%V\" SSI command",
                              &ctx->param->key, ch, &ctx->command);
                state = ssi_error_state;
                break;
            }

            ctx->param->key.data[ctx->param->key.len++] = ch;
            break;

        case ssi_preequal_state:
        case ssi_prevalue_state:
            if (hlv_http_ssi_space(ch)) {
                break;
            }

            // After a name and white space only '=' may follow; once it has been seen, white space
            // is skipped again until an opening quote.
            if (state == ssi_preequal_state) {
                if (ch == '=') {
                    state = ssi_prevalue_state;
                    break;
                }

                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "unexpected \"%c\" symbol after \"%V\" "
                              "parameter in \"%V\" SSI command",
                              ch, &ctx->param->key, &ctx->command);
                state = hlv_http_ssi_error_after(ch);
                break;
            }

            if (ch == '"') {
                state = ssi_double_quoted_value_state;
                break;
            }

            if (ch == '\'') {
                state = ssi_quoted_value_state;
                break;
            }

            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "unexpected \"%c\" symbol before value of "
                          "\"%V\" parameter in \"%V\" SSI command",
                          ch, &ctx->param->key, &ctx->command);
            state = hlv_http_ssi_error_after(ch);
            break;

        // A value keeps its backslashes: a\"b is stored as 4 bytes. hlv_http_ssi_evaluate_string
        // takes them out later, and hlv_http_ssi_record_command depends on them to write the
        // command down as it was read.
        case ssi_double_quoted_value_state:
        case ssi_quoted_value_state:
        case ssi_quoted_symbol_state:
            if (state != ssi_quoted_symbol_state) {
                if (ch == (state == ssi_double_quoted_value_state ? '"' : '\''))
                {
                    state = ssi_postparam_state;
                    break;
                }

                // No break: the backslash itself falls through to be stored, and the state makes
                // sure that the next byte cannot end the value.
                if (ch == '\\') {
                    ctx->saved_state = state;
                    state = ssi_quoted_symbol_state;
                }

            } else {
                // The escaped byte is stored whatever it is, and parsing returns to the kind of
                // quote the value was opened with.
                state = ctx->saved_state;
            }

            // The limit counts the stored bytes, backslashes included.
            if (ctx->param->value.len == ctx->value_len) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "too long \"%V%c...\" value of \"%V\" "
                              "parameter in \"%V\" SSI command",
                              &ctx->param->value, ch, &ctx->param->key,
                              &ctx->command);
                state = ssi_error_state;
                break;
            }

            ctx->param->value.data[ctx->param->value.len++] = ch;
            break;

        case ssi_postparam_state:
            // A short value moves to memory of its own size and the large buffer is kept for the
            // next parameter. With value_len 255 the limit is 127: a value of 10 bytes is copied,
            // one of 126 keeps its buffer and value_buf becomes NULL. Either way no later
            // parameter overwrites the bytes, which is why variables and block names may keep
            // pointing at them.
            if (ctx->param->value.len + 1 < ctx->value_len / 2) {
                value = hlv_pnalloc_type<u_char>(r->pool,
                                                 ctx->param->value.len + 1);
                if (value == NULL) {
                    return HLV_ERROR;
                }

                hlv_memcpy(value, ctx->param->value.data,
                           ctx->param->value.len);

                ctx->value_buf = ctx->param->value.data;
                ctx->param->value.data = value;

            } else {
                ctx->value_buf = NULL;
            }

            if (hlv_http_ssi_space(ch)) {
                state = ssi_preparam_state;
                break;
            }

            if (ch == '-') {
                state = ssi_comment_end0_state;
                break;
            }

            // Something stuck to the closing quote, as in var="a"b.
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "unexpected \"%c\" symbol after \"%V\" value of "
                          "\"%V\" parameter in \"%V\" SSI command",
                          ch, &ctx->param->value, &ctx->param->key,
                          &ctx->command);
            state = ssi_error_state;
            break;

        // The first '-' of the closer has been read. Only a second '-' and then '>' end the
        // command; anything else makes it malformed.
        case ssi_comment_end0_state:
        case ssi_comment_end1_state:
            if (state == ssi_comment_end0_state && ch == '-') {
                state = ssi_comment_end1_state;
                break;
            }

            if (state == ssi_comment_end1_state && ch == '>') {
                ctx->state = ssi_start_state;
                ctx->pos = p + 1;
                ctx->looked = looked;
                ctx->copy_end = copy_end;

                // A copy_end without a copy_start means that this buffer opened with text after a
                // broken-off opener, as in x<!--#endif --> after a buffer ending in <!. If both
                // are NULL the command itself began in an earlier buffer and there is no text to
                // pass.
                if (ctx->copy_start == NULL && copy_end) {
                    ctx->copy_start = ctx->buf->pos;
                }

                return HLV_OK;
            }

            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "unexpected \"%c\" symbol in \"%V\" SSI command",
                          ch, &ctx->command);
            state = ssi_error_state;
            break;

        // The rest of a malformed command is swallowed up to its -->, so that a single error text
        // can replace all of it.
        case ssi_error_state:
            if (ch == '-') {
                state = ssi_error_end0_state;
            }
            break;

        case ssi_error_end0_state:
            state = ch == '-' ? ssi_error_end1_state : ssi_error_state;
            break;

        case ssi_error_end1_state:
            if (ch == '>') {
                ctx->state = ssi_start_state;
                ctx->pos = p + 1;
                ctx->looked = looked;
                ctx->copy_end = copy_end;

                if (ctx->copy_start == NULL && copy_end) {
                    ctx->copy_start = ctx->buf->pos;
                }

                // Reported at the closer, not where the fault was found; pos is already behind the
                // command, and parsing can go on with the text after it.
                return HLV_HTTP_SSI_ERROR;
            }

            state = ssi_error_state;
            break;

        default:
            hlv_log_error(HLV_LOG_ALERT, log, 0,
                          "ssi parser: unknown state %ui", state);
            return HLV_ERROR;
        }
    }

    // The buffer ended inside an opener or a command, or right after a broken-off opener.
    ctx->state = state;
    ctx->pos = p;
    ctx->looked = looked;

    // In the start state all bytes up to the end are text. Otherwise copy_end stays before the
    // '<', or NULL if this buffer held just a middle part of a command.
    ctx->copy_end = (state == ssi_start_state) ? p : copy_end;

    if (ctx->copy_start == NULL && ctx->copy_end) {
        ctx->copy_start = ctx->buf->pos;
    }

    return HLV_AGAIN;
}


// commands gathers the names while the configuration is set up; hash is built from it in
// hlv_http_ssi_init_main_conf and is what requests search.
typedef struct {
    hlv_hash_t                 hash;
    hlv_hash_keys_arrays_t     commands;
} hlv_http_ssi_main_conf_t;


// The unset marks let the merge tell a missing directive from one set to 0.
typedef struct {
    hlv_flag_t                 enable = HLV_CONF_UNSET;
    hlv_flag_t                 silent_errors = HLV_CONF_UNSET;
    hlv_flag_t                 ignore_recycled_buffers = HLV_CONF_UNSET;
    hlv_flag_t                 last_modified = HLV_CONF_UNSET;

    hlv_hash_t                 types = {};

    size_t                     min_file_chunk = HLV_CONF_UNSET_SIZE;
    size_t                     value_len = HLV_CONF_UNSET_SIZE;

    hlv_array_t               *types_keys = NULL;
} hlv_http_ssi_loc_conf_t;


typedef hlv_int_t (*hlv_http_ssi_command_pt)(hlv_http_request_t *r,
    hlv_http_ssi_ctx_t *ctx, hlv_str_t **);


// One accepted parameter of a command. Tables of these end with an empty name, and index is the
// slot of the params array where the handler looks for the value.
typedef struct {
    hlv_str_t                  name;
    hlv_uint_t                 index;

    unsigned                   mandatory:1;
    unsigned                   multiple:1;
} hlv_http_ssi_param_t;


typedef struct {
    hlv_str_t                  name;
    hlv_http_ssi_command_pt    handler;
    hlv_http_ssi_param_t      *params;

    // 0 is a command valid anywhere. 1 needs an open if without an else yet, 2 an open if with or
    // without one; see the comparison in hlv_http_ssi_run_command.
    unsigned                   conditional:2;
    // Runs even while output is off, which is what lets endblock end the recording that keeps
    // output off.
    unsigned                   block:1;
    // The pending output is sent to the next filter before the handler runs.
    unsigned                   flush:1;
} hlv_http_ssi_command_t;


static hlv_int_t hlv_http_ssi_output(hlv_http_request_t *r,
    hlv_http_ssi_ctx_t *ctx);
static hlv_int_t hlv_http_ssi_date_gmt_local_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t gmt);

static hlv_int_t hlv_http_ssi_preconfiguration(hlv_conf_t *cf);
static void *hlv_http_ssi_create_main_conf(hlv_conf_t *cf);
static char *hlv_http_ssi_init_main_conf(hlv_conf_t *cf, void *conf);
static void *hlv_http_ssi_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_ssi_merge_loc_conf(hlv_conf_t *cf, void *parent,
    void *child);
static hlv_int_t hlv_http_ssi_filter_init(hlv_conf_t *cf);


static hlv_command_t  hlv_http_ssi_filter_commands[] = {

    { .name = hlv_string("ssi"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_HTTP_LIF_CONF|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssi_loc_conf_t, enable) },

    { .name = hlv_string("ssi_silent_errors"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssi_loc_conf_t, silent_errors) },

    { .name = hlv_string("ssi_ignore_recycled_buffers"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssi_loc_conf_t, ignore_recycled_buffers) },

    { .name = hlv_string("ssi_min_file_chunk"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_size_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssi_loc_conf_t, min_file_chunk) },

    { .name = hlv_string("ssi_value_length"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_size_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssi_loc_conf_t, value_len) },

    { .name = hlv_string("ssi_types"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_1MORE,
      .set = hlv_http_types_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssi_loc_conf_t, types_keys),
      .post = &hlv_http_html_default_types[0] },

    { .name = hlv_string("ssi_last_modified"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_ssi_loc_conf_t, last_modified) },

      hlv_null_command
};


// create_main_conf has to come before preconfiguration, which adds to the arrays it sets up, and
// init_main_conf after it, to build the hash from them.
static hlv_http_module_t  hlv_http_ssi_filter_module_ctx = {
    .preconfiguration = hlv_http_ssi_preconfiguration,
    .postconfiguration = hlv_http_ssi_filter_init,
    .create_main_conf = hlv_http_ssi_create_main_conf,
    .init_main_conf = hlv_http_ssi_init_main_conf,
    .create_loc_conf = hlv_http_ssi_create_loc_conf,
    .merge_loc_conf = hlv_http_ssi_merge_loc_conf,
};


hlv_module_t  hlv_http_ssi_filter_module = {
    .ctx = &hlv_http_ssi_filter_module_ctx,
    .commands = hlv_http_ssi_filter_commands,
    .type = HLV_HTTP_MODULE,
};


// The filters that were first in the chains before this module; hlv_http_ssi_filter_init sets
// them, and each path that passes data on goes through them.
static hlv_http_output_header_filter_pt  hlv_http_next_header_filter;
static hlv_http_output_body_filter_pt    hlv_http_next_body_filter;


// One handler serves both names and gets 0 for local time or 1 for GMT as its data. They are not
// cacheable because the clock moves on and a config command can change the format in the middle of
// a page.
static hlv_http_variable_t  hlv_http_ssi_vars[] = {

    { hlv_string("date_local"), NULL, hlv_http_ssi_date_gmt_local_variable,
      0, HLV_HTTP_VAR_NOCACHEABLE, 0 },

    { hlv_string("date_gmt"), NULL, hlv_http_ssi_date_gmt_local_variable,
      1, HLV_HTTP_VAR_NOCACHEABLE, 0 },

      hlv_http_null_variable
};




// Decides whether the response is parsed at all. The context created here is the switch: without
// one hlv_http_ssi_body_filter passes the body through untouched.
static hlv_int_t
hlv_http_ssi_header_filter(hlv_http_request_t *r)
{
    hlv_http_ssi_ctx_t       *ctx;
    hlv_http_ssi_loc_conf_t  *slcf;

    slcf = hlv_http_get_module_loc_conf<hlv_http_ssi_loc_conf_t>(
               r, hlv_http_ssi_filter_module);

    // An empty body has nothing to parse, so it keeps its headers.
    if (!slcf->enable
        || r->headers_out.content_length_n == 0
        || hlv_http_test_content_type(r, &slcf->types) == NULL)
    {
        return hlv_http_next_header_filter(r);
    }

    ctx = hlv_pcalloc_type<hlv_http_ssi_ctx_t>(r->pool);
    if (ctx == NULL) {
        return HLV_ERROR;
    }

    hlv_http_ssi_init_ctx(r, ctx, slcf->value_len);
    hlv_http_set_ctx(r, ctx, hlv_http_ssi_filter_module);

    // The parser reads the bytes between pos and last, so buffers that are only in a file will not
    // do.
    r->filter_need_in_memory = 1;

    // Only the main request's header describes what the client receives. Commands change the
    // length of the body, so the length goes, and byte ranges would refer to a page that is put
    // together anew each time.
    if (r == r->main) {
        hlv_http_clear_content_length(r);

        r->allow_ranges = 0;
        hlv_http_clear_header_line(&r->headers_out.accept_ranges);

        r->preserve_body = 1;

        // Off by default, as the page can change with its includes and variables while the file
        // stays the same.
        if (!slcf->last_modified) {
            r->headers_out.last_modified_time = -1;
            hlv_http_clear_header_line(&r->headers_out.last_modified);
            hlv_http_clear_header_line(&r->headers_out.etag);

        } else {
            // The file's date is kept, but the bytes sent need not equal the file's, so the entity
            // tag may be no more than weak.
            hlv_http_weak_etag(r);
        }
    }

    return hlv_http_next_header_filter(r);
}


/* a buffer descriptor from free, cleared, or a new one */
static hlv_chain_t *
hlv_http_ssi_get_buf(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx)
{
    hlv_chain_t  *cl;

    cl = hlv_chain_get_free_buf(r->pool, &ctx->free);
    if (cl == NULL) {
        return NULL;
    }

    // A descriptor used before still carries its old flags and shadow; left in place, they would
    // mark the wrong buffer as last or release a foreign one.
    hlv_memzero(cl->buf, sizeof(hlv_buf_t));

    return cl;
}


// last_out points at the next field of the last link, or at ctx->out when the chain is empty.
// Whoever empties out must reset last_out as well, as hlv_http_ssi_output does.
static void
hlv_http_ssi_append(hlv_http_ssi_ctx_t *ctx, hlv_chain_t *cl)
{
    cl->next = NULL;
    *ctx->last_out = cl;
    ctx->last_out = &cl->next;
}


/* a memory buffer over len bytes at data appended to out */
static hlv_buf_t *
hlv_http_ssi_append_memory(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    u_char *data, size_t len)
{
    hlv_chain_t  *cl;

    cl = hlv_http_ssi_get_buf(r, ctx);
    if (cl == NULL) {
        return NULL;
    }

    // The bytes are not copied: data has to live until it is sent, so callers pass pool memory or
    // static strings. It is marked as memory rather than temporary because such strings must not
    // be changed by later filters.
    cl->buf->memory = 1;
    cl->buf->pos = data;
    cl->buf->last = data + len;

    hlv_http_ssi_append(ctx, cl);

    return cl->buf;
}


/*
 * The variables, blocks and captures an include shares with the page
 * around it: the main request's, or this request's own when another
 * module made the subrequest of a page the main request does not parse.
 */
static hlv_http_ssi_ctx_t *
hlv_http_ssi_shared_ctx(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx)
{
    hlv_http_ssi_ctx_t  *mctx;

    mctx = hlv_http_get_ctx<hlv_http_ssi_ctx_t>(r->main,
                                                hlv_http_ssi_filter_module);

    // Output state, conditions, encoding and formats stay in each request's own ctx, so an include
    // cannot switch off the output of the page around it; a variable it sets is seen by that page.
    return mctx ? mctx : ctx;
}


/* bytes recorded into the block being defined */
static hlv_int_t
hlv_http_ssi_record(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    u_char *p1, size_t n1, u_char *p2, size_t n2)
{
    hlv_buf_t             *b;
    hlv_chain_t           *cl, **ll;
    hlv_http_ssi_ctx_t    *mctx;
    hlv_http_ssi_block_t  *bl;

    // The block being recorded is the newest in the array. If no block exists the bytes are
    // dropped without an error.
    mctx = hlv_http_ssi_shared_ctx(r, ctx);
    if (mctx->blocks == NULL || mctx->blocks->nelts == 0) {
        return HLV_OK;
    }

    bl = hlv_array_elts<hlv_http_ssi_block_t>(mctx->blocks)
         + mctx->blocks->nelts - 1;

    // The text is copied because the input buffer is given back to its owner long before the block
    // is used. Two sources are taken so that held-back opener bytes and the text after them land
    // in one buffer.
    b = hlv_create_temp_buf(r->pool, n1 + n2);
    if (b == NULL) {
        return HLV_ERROR;
    }

    b->last = hlv_cpymem(b->last, p1, n1);

    if (n2) {
        b->last = hlv_cpymem(b->last, p2, n2);
    }

    cl = hlv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return HLV_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    // Recording appends at the end, so a block is read back in page order.
    for (ll = &bl->bufs; *ll; ll = &(*ll)->next) { /* void */ }
    *ll = cl;

    return HLV_OK;
}


/* the plain text copy_start..copy_end, after the opener bytes held back */
static hlv_int_t
hlv_http_ssi_pass_text(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_http_ssi_loc_conf_t *slcf, hlv_buf_t **pb)
{
    size_t        len;
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    len = ctx->copy_end - ctx->copy_start;

    // With output off the text is dropped, or recorded if a block is open.
    if (!ctx->output) {
        if (ctx->block && ctx->saved + len != 0
            && hlv_http_ssi_record(r, ctx, hlv_http_ssi_string, ctx->saved,
                                   ctx->copy_start, len)
               != HLV_OK)
        {
            return HLV_ERROR;
        }

        // The held-back bytes are settled here too; left counted, they would turn up in the next
        // visible text. No buffer is reported to the caller, which then makes an empty one to
        // carry the shadow.
        ctx->saved = 0;
        *pb = NULL;
        return HLV_OK;
    }

    // These bytes come before this buffer's text and their own buffer is finished, so they are
    // taken from the static opener.
    if (ctx->saved) {
        if (hlv_http_ssi_append_memory(r, ctx, hlv_http_ssi_string,
                                       ctx->saved)
            == NULL)
        {
            return HLV_ERROR;
        }

        ctx->saved = 0;
    }

    if (len == 0) {
        return HLV_OK;
    }

    cl = hlv_http_ssi_get_buf(r, ctx);
    if (cl == NULL) {
        return HLV_ERROR;
    }

    b = cl->buf;
    // The whole descriptor is copied to keep the memory and file fields, then narrowed to the
    // text. A buffer may be cut into several pieces, so shadow, last_buf and recycled are cleared
    // here and put by the body filter on the last piece alone.
    hlv_memcpy(b, ctx->buf, sizeof(hlv_buf_t));

    b->pos = ctx->copy_start;
    b->last = ctx->copy_end;
    b->shadow = NULL;
    b->last_buf = 0;
    b->recycled = 0;

    // A buffer that is also in a file keeps the file range when the piece is larger than the
    // limit. For a buffer at file offset 4096, text at bytes 100 to 2148 becomes 4196 to 6244; its
    // 2048 bytes exceed the default 1024. Smaller pieces are sent from memory.
    if (b->in_file) {
        if (slcf->min_file_chunk < (size_t) (b->last - b->pos)) {
            b->file_pos = ctx->buf->file_pos + (b->pos - ctx->buf->pos);
            b->file_last = ctx->buf->file_pos + (b->last - ctx->buf->pos);

        } else {
            b->in_file = 0;
        }
    }

    hlv_http_ssi_append(ctx, cl);
    *pb = b;

    return HLV_OK;
}


/* the parameters matched against the command's table; HLV_HTTP_SSI_ERROR */
static hlv_int_t
hlv_http_ssi_match_params(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_http_ssi_command_t *cmd, hlv_str_t **params)
{
    hlv_uint_t             i;
    hlv_table_elt_t       *param;
    hlv_http_ssi_param_t  *prm;
    hlv_log_t             *log = r->connection->log;

    if (ctx->params.nelts > HLV_HTTP_SSI_MAX_PARAMS) {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "too many SSI command parameters: \"%V\"",
                      &ctx->command);
        return HLV_HTTP_SSI_ERROR;
    }

    // Handlers tell an absent parameter by its NULL, so all slots are cleared, including the extra
    // one at the end.
    hlv_memzero(params, (HLV_HTTP_SSI_MAX_PARAMS + 1) * sizeof(hlv_str_t *));

    param = hlv_array_elts<hlv_table_elt_t>(&ctx->params);

    for (i = 0; i < ctx->params.nelts; i++) {

        // Names are compared byte for byte, with their length first, so a prefix or another letter
        // case does not match.
        for (prm = cmd->params; prm->name.len; prm++) {
            if (param[i].key.len == prm->name.len
                && hlv_strncmp(param[i].key.data, prm->name.data,
                               prm->name.len) == 0)
            {
                break;
            }
        }

        if (prm->name.len == 0) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "invalid parameter name: \"%V\" "
                          "in \"%V\" SSI command",
                          &param[i].key, &ctx->command);
            return HLV_HTTP_SSI_ERROR;
        }

        hlv_uint_t  index = prm->index;

        // A second value for a taken slot is an error, unless the parameter is marked multiple;
        // then it goes to the next free slot.
        if (params[index]) {
            if (!prm->multiple) {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "duplicate \"%V\" parameter "
                              "in \"%V\" SSI command",
                              &param[i].key, &ctx->command);
                return HLV_HTTP_SSI_ERROR;
            }

            while (index < HLV_HTTP_SSI_MAX_PARAMS && params[index]) {
                index++;
            }
        }

        // A pointer into ctx->params, good until the next command starts. Handlers that keep a
        // value copy the hlv_str_t, not the pointer.
        params[index] = &param[i].value;
    }

    // Done after the loop, since parameters may come in any order.
    for (prm = cmd->params; prm->name.len; prm++) {
        if (prm->mandatory && params[prm->index] == NULL) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "mandatory \"%V\" parameter is absent "
                          "in \"%V\" SSI command",
                          &prm->name, &ctx->command);
            return HLV_HTTP_SSI_ERROR;
        }
    }

    return HLV_OK;
}


/*
 * A command recorded into a block as written, so that it reads back the
 * same: a value in double quotes, or in single quotes when it holds a
 * double quote that is not escaped (it came in single quotes, where every
 * single quote it holds is escaped); an escape added would be read back.
 */
static hlv_int_t
hlv_http_ssi_record_command(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx)
{
    u_char           *p, *s, *end;
    size_t            len;
    hlv_uint_t        i;
    hlv_table_elt_t  *param;

    param = hlv_array_elts<hlv_table_elt_t>(&ctx->params);

    // The exact length is worked out first. <!--#echo var="x" --> counts 5 + 4 + 4 for the frame
    // and name, and 1 + 3 + 2 + 1 + 1 = 8 for the parameter, 21 in all.
    len = sizeof("<!--#") - 1 + ctx->command.len + sizeof(" -->") - 1;

    for (i = 0; i < ctx->params.nelts; i++) {
        len += 1 + param[i].key.len + 2 + param[i].value.len + 1;
    }

    s = hlv_pnalloc_type<u_char>(r->pool, len);
    if (s == NULL) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(s, "<!--#", 5);
    p = hlv_cpymem(p, ctx->command.data, ctx->command.len);

    for (i = 0; i < ctx->params.nelts; i++) {
        u_char  *v = param[i].value.data;
        u_char   quote = '"';

        end = v + param[i].value.len;

        // An escaped byte is stepped over together with its backslash. A value such as say "hi"
        // stops at its first bare double quote and is written in single quotes.
        for ( /* void */ ; v < end; v++) {
            if (*v == '\\' && v + 1 < end) {
                v++;

            } else if (*v == '"') {
                quote = '\'';
                break;
            }
        }

        *p++ = ' ';
        p = hlv_cpymem(p, param[i].key.data, param[i].key.len);
        *p++ = '=';
        *p++ = quote;
        p = hlv_cpymem(p, param[i].value.data, param[i].value.len);
        *p++ = quote;
    }

    p = hlv_cpymem(p, " -->", 4);

    return hlv_http_ssi_record(r, ctx, s, p - s, NULL, 0);
}


/*
 * A complete command: HLV_OK to go on parsing, HLV_HTTP_SSI_ERROR to put
 * the error text in its place, or the result the filter stops with.
 */
static hlv_int_t
hlv_http_ssi_run_command(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_http_ssi_main_conf_t *smcf)
{
    hlv_int_t                rc;
    hlv_str_t               *params[HLV_HTTP_SSI_MAX_PARAMS + 1];
    hlv_http_ssi_command_t  *cmd;
    hlv_log_t               *log = r->connection->log;

    cmd = static_cast<hlv_http_ssi_command_t *>(
              hlv_hash_find(&smcf->hash, ctx->key, ctx->command.data,
                            ctx->command.len));

    // Where output is off an unknown command is dropped silently, so that a branch not taken
    // cannot produce error text.
    if (cmd == NULL) {
        if (!ctx->output) {
            return HLV_OK;
        }

        hlv_log_error(HLV_LOG_ERR, log, 0, "invalid SSI command: \"%V\"",
                      &ctx->command);
        return HLV_HTTP_SSI_ERROR;
    }

    // With output off there are two cases. Inside a block each known command but endblock is
    // written down to run when the block is used. Inside a branch not taken only elif, else and
    // endif go on, because they decide where output starts again.
    if (!ctx->output && !cmd->block) {

        if (ctx->block) {
            return hlv_http_ssi_record_command(r, ctx) == HLV_OK
                   ? HLV_OK : HLV_ERROR;
        }

        if (cmd->conditional == 0) {
            return HLV_OK;
        }
    }

    // ctx->conditional is 1 after if or elif and 2 after else. An elif or else (1) is refused
    // after an else, since 2 > 1; an endif (2) is accepted after either; with no if open, 0
    // refuses all three.
    if (cmd->conditional
        && (ctx->conditional == 0 || ctx->conditional > cmd->conditional))
    {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "invalid context of SSI command: \"%V\"",
                      &ctx->command);
        return HLV_HTTP_SSI_ERROR;
    }

    rc = hlv_http_ssi_match_params(r, ctx, cmd, params);
    if (rc != HLV_OK) {
        return rc;
    }

    // Text before an include has to reach the next filter before the subrequest exists, or the
    // included output could overtake it. A result other than HLV_ERROR, such as HLV_AGAIN, does
    // not stop the command.
    if (cmd->flush && ctx->out) {
        if (hlv_http_ssi_output(r, ctx) == HLV_ERROR) {
            return HLV_ERROR;
        }
    }

    return cmd->handler(r, ctx, params);
}


// Input still waiting here must show in r->buffered, or the request could be finished while an
// include it waits for is running.
static void
hlv_http_ssi_set_buffered(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx)
{
    if (ctx->in || ctx->buf) {
        r->buffered |= HLV_HTTP_SSI_BUFFERED;

    } else {
        r->buffered &= ~HLV_HTTP_SSI_BUFFERED;
    }
}


// Takes the input apart buffer by buffer and collects text, command output and error texts in
// ctx->out, which hlv_http_ssi_output sends. A command may stop it in the middle of a buffer;
// ctx->in, ctx->buf and ctx->pos then keep the place, and a later call, possibly with in NULL,
// goes on from there.
static hlv_int_t
hlv_http_ssi_body_filter(hlv_http_request_t *r, hlv_chain_t *in)
{
    hlv_int_t                  rc;
    hlv_buf_t                 *b;
    hlv_chain_t               *cl;
    hlv_http_ssi_ctx_t        *ctx;
    hlv_http_ssi_loc_conf_t   *slcf;
    hlv_http_ssi_main_conf_t  *smcf;

    ctx = hlv_http_get_ctx<hlv_http_ssi_ctx_t>(r, hlv_http_ssi_filter_module);

    // With no context there is nothing to parse, and with nothing queued or in flight there is
    // nothing to resume.
    if (ctx == NULL
        || (in == NULL && ctx->buf == NULL && ctx->in == NULL
            && ctx->busy == NULL))
    {
        return hlv_http_next_body_filter(r, in);
    }

    if (in) {
        // The links are copied because the chain belongs to the caller; the buffers themselves are
        // shared and are released through shadow later.
        if (hlv_chain_add_copy(r->pool, &ctx->in, in) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    // An include with wait is outstanding. Input is queued above, but no byte after the include
    // may be parsed before it is done.
    if (ctx->wait) {

        // Another request currently owns the connection's output, so this one cannot go on yet.
        if (r != r->connection->data) {
            return HLV_AGAIN;
        }

        if (ctx->wait->done) {
            ctx->wait = NULL;

        } else {
            // Nothing new to send; the call lets the next filter push out what it already holds.
            return hlv_http_next_body_filter(r, NULL);
        }
    }

    slcf = hlv_http_get_module_loc_conf<hlv_http_ssi_loc_conf_t>(
               r, hlv_http_ssi_filter_module);
    smcf = hlv_http_get_module_main_conf<hlv_http_ssi_main_conf_t>(
               r, hlv_http_ssi_filter_module);

    while (ctx->in || ctx->buf) {

        if (ctx->buf == NULL) {
            ctx->buf = ctx->in->buf;
            ctx->in = ctx->in->next;
            ctx->pos = ctx->buf->pos;
        }

        // Between commands the text starts at pos. In other states copy_start stays NULL, left so
        // by the buffer before, and the parser relies on that.
        if (ctx->state == ssi_start_state) {
            ctx->copy_start = ctx->pos;
            ctx->copy_end = ctx->pos;
        }

        // The last piece made from this buffer, or NULL if a command came after it; it decides
        // below who carries the shadow.
        b = NULL;

        while (ctx->pos < ctx->buf->last) {

            rc = hlv_http_ssi_parse(r, ctx);

            if (rc == HLV_ERROR) {
                return rc;
            }

            /*
             * Opener bytes held back from the last buffer are text as
             * soon as a text or a command starts in this one: they go
             * before it, not after a command's output, nor lost.
             */
            if (ctx->copy_start != ctx->copy_end
                || (ctx->saved && ctx->copy_end))
            {
                if (hlv_http_ssi_pass_text(r, ctx, slcf, &b) != HLV_OK) {
                    return HLV_ERROR;
                }
            }

            // The range just handled is closed. Inside an opener or a command the pointers become
            // NULL, so that bytes of the command are not taken for text.
            if (ctx->state == ssi_start_state) {
                ctx->copy_start = ctx->pos;
                ctx->copy_end = ctx->pos;

            } else {
                ctx->copy_start = NULL;
                ctx->copy_end = NULL;
            }

            // The buffer is used up, so the loop condition ends the loop; b is kept, as the text
            // may be the last piece.
            if (rc == HLV_AGAIN) {
                continue;
            }

            // The text before the command is no longer last: the command may add output after it
            // or may already have sent it, so it must not be given the shadow.
            b = NULL;

            if (rc == HLV_OK) {
                rc = hlv_http_ssi_run_command(r, ctx, smcf);

                if (rc == HLV_OK) {
                    continue;
                }

                // The handler wants the filter to stop, for example an include that waits.
                // ctx->buf and pos stay set, so the next call continues right after the command.
                if (rc == HLV_ERROR || rc == HLV_AGAIN || rc == HLV_DONE) {
                    hlv_http_ssi_set_buffered(r, ctx);
                    return rc;
                }
            }

            /* a malformed or failed command */

            if (!slcf->silent_errors) {
                b = hlv_http_ssi_append_memory(r, ctx, ctx->errmsg.data,
                                               ctx->errmsg.len);
                if (b == NULL) {
                    return HLV_ERROR;
                }
            }
        }

        // The original buffer may be released only after its last piece has been sent, and the end
        // of the response must not get lost even if the buffer gave no output.
        if (ctx->buf->last_buf || hlv_buf_in_memory(ctx->buf)) {
            if (b == NULL) {
                cl = hlv_http_ssi_get_buf(r, ctx);
                if (cl == NULL) {
                    return HLV_ERROR;
                }

                // An empty sync buffer stands in when the buffer ended with a command or its text
                // was dropped. It carries only the flags and the shadow.
                b = cl->buf;
                b->sync = 1;

                hlv_http_ssi_append(ctx, cl);
            }

            b->last_buf = ctx->buf->last_buf;
            b->shadow = ctx->buf;

            // Passing the recycled mark on tells later filters that the owner wants its buffer
            // back soon; the directive trades that for larger writes.
            if (!slcf->ignore_recycled_buffers) {
                b->recycled = ctx->buf->recycled;
            }
        }

        ctx->buf = NULL;
        // Opener bytes matched at the end of the buffer are held back. After hello<!- looked is 3:
        // hello went out, and the next buffer decides whether the 3 bytes are text or a command.
        ctx->saved = ctx->looked;
    }

    if (ctx->out == NULL && ctx->busy == NULL) {
        return HLV_OK;
    }

    return hlv_http_ssi_output(r, ctx);
}


// Sends ctx->out and keeps the buffers in busy until the next filter has used them up. It is
// called at the end of the body filter and, for commands with the flush mark, in the middle of it.
static hlv_int_t
hlv_http_ssi_output(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx)
{
    hlv_int_t     rc;
    hlv_buf_t    *b;
    hlv_chain_t  *cl;

    // One buffer in two neighbouring links would be sent twice and released early, so this is
    // treated as an internal error.
    for (cl = ctx->out; cl && cl->next; cl = cl->next) {
        if (cl->buf == cl->next->buf) {
            hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                          "the same buf was used in ssi");
            hlv_debug_point();
            return HLV_ERROR;
        }
    }

    rc = hlv_http_next_body_filter(r, ctx->out);

    // New buffers go behind those still unsent, which keeps busy in the order of sending.
    if (ctx->busy == NULL) {
        ctx->busy = ctx->out;

    } else {
        for (cl = ctx->busy; cl->next; cl = cl->next) { /* void */ }
        cl->next = ctx->out;
    }

    // Both have to be reset together; otherwise the next append would hang its link on a buffer
    // already sent.
    ctx->out = NULL;
    ctx->last_out = &ctx->out;

    while (ctx->busy) {

        cl = ctx->busy;
        b = cl->buf;

        // A buffer counts as sent when its size is down to 0. The loop stops at the first unsent
        // one, as the ones behind it come later in the output.
        if (hlv_buf_size(b) != 0) {
            break;
        }

        // Marks the input buffer as consumed, which is how its owner learns that it can be filled
        // again. Only the last piece of a buffer has a shadow, so this cannot happen too early.
        if (b->shadow) {
            b->shadow->pos = b->shadow->last;
        }

        ctx->busy = cl->next;

        if (hlv_buf_in_memory(b) || b->in_file) {
            /* add data bufs only to the free buf chain */

            cl->next = ctx->free;
            ctx->free = cl;
        }
    }

    hlv_http_ssi_set_buffered(r, ctx);

    return rc;
}


// Flags of hlv_http_ssi_evaluate_string: the first puts the directory of the request URI before a
// relative result, the second reserves a byte for a NUL that the caller writes.
#define HLV_HTTP_SSI_ADD_PREFIX       1
#define HLV_HTTP_SSI_ADD_ZERO         2


// What echo prints for an unknown variable without a default parameter.
static hlv_str_t  hlv_http_ssi_none = hlv_string("(none)");


// Searches the list part by part. name must already be in lower case and key must be its hash; the
// callers get both from hlv_hash_strlow. Comparing the length and key first avoids most string
// comparisons.
static hlv_http_ssi_var_t *
hlv_http_ssi_find_var(hlv_http_ssi_ctx_t *mctx, hlv_str_t *name,
    hlv_uint_t key)
{
    hlv_uint_t           i;
    hlv_list_part_t     *part;
    hlv_http_ssi_var_t  *var;

    if (mctx->variables == NULL) {
        return NULL;
    }

    part = &mctx->variables->part;
    var = static_cast<hlv_http_ssi_var_t *>(part->elts);

    for (i = 0; /* void */ ; i++) {

        // The end of one part is not the end of the list; the index starts again at 0 in the next
        // part.
        if (i >= part->nelts) {
            if (part->next == NULL) {
                return NULL;
            }

            part = part->next;
            var = static_cast<hlv_http_ssi_var_t *>(part->elts);
            i = 0;
        }

        if (name->len == var[i].name.len && key == var[i].key
            && hlv_strncmp(name->data, var[i].name.data, name->len) == 0)
        {
            return &var[i];
        }
    }
}


/* the variable of that name, made with value when there is none; null */
static hlv_http_ssi_var_t *
hlv_http_ssi_add_var(hlv_http_request_t *r, hlv_http_ssi_ctx_t *mctx,
    hlv_str_t *name, hlv_uint_t key, hlv_str_t *value)
{
    hlv_http_ssi_var_t  *var;

    if (mctx->variables == NULL) {
        // A list and not an array: include with set= gives a subrequest the address of a
        // variable's value, and that address must survive later additions.
        mctx->variables = hlv_list_create_type<hlv_http_ssi_var_t>(r->pool,
                                                                   4);
        if (mctx->variables == NULL) {
            return NULL;
        }
    }

    var = hlv_http_ssi_find_var(mctx, name, key);

    if (var == NULL) {
        var = hlv_list_push_type<hlv_http_ssi_var_t>(mctx->variables);
        if (var == NULL) {
            return NULL;
        }

        var->name = *name;
        var->key = key;
    }

    // Reached for a variable found as well as for a new one, so an existing value is replaced.
    var->value = *value;

    return var;
}


// Looks among the captures and variables of the page, not among the server's own variables; NULL
// sends the callers on to hlv_http_get_variable.
static hlv_str_t *
hlv_http_ssi_get_variable(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t *name, hlv_uint_t key)
{
    hlv_uint_t           n;
    hlv_str_t           *value;
    hlv_http_ssi_var_t  *var;
    hlv_http_ssi_ctx_t  *mctx;

    mctx = hlv_http_ssi_shared_ctx(r, ctx);

    // A single digit means a capture of the last matching regular expression. A number beyond the
    // groups it set falls through to the ordinary variables.
    if (name->len == 1 && name->data[0] >= '0' && name->data[0] <= '9') {
        n = name->data[0] - '0';

        if (n < mctx->ncaptures) {
            value = hlv_palloc_type<hlv_str_t>(r->pool);
            if (value == NULL) {
                return NULL;
            }

            // Captures are pairs of start and end offsets into captures_data: $1 reads entries 2
            // and 3.
            n *= 2;
            value->data = mctx->captures_data + mctx->captures[n];
            value->len = mctx->captures[n + 1] - mctx->captures[n];

            return value;
        }
    }

    var = hlv_http_ssi_find_var(mctx, name, key);

    return var ? &var->value : NULL;
}


/* text without its escapes into dst; the end of what was written */
static u_char *
hlv_http_ssi_unescape(u_char *dst, u_char *src, size_t len)
{
    // Only a backslash before a double quote, '$', a single quote or another backslash is removed,
    // so \$ becomes $ while \d stays for a regular expression. The result never grows, which
    // allows dst and src to be the same memory.
    u_char  *end = src + len;

    while (src < end) {
        if (*src == '\\' && src + 1 < end
            && (src[1] == '"' || src[1] == '$' || src[1] == '\''
                || src[1] == '\\'))
        {
            src++;
        }

        *dst++ = *src++;
    }

    return dst;
}


/* the request URI up to and with its last '/' */
static size_t
hlv_http_ssi_uri_prefix(hlv_http_request_t *r)
{
    // For /a/b.html the result is 3, which covers /a/; without a slash it is 0 and nothing is put
    // in front.
    size_t  n;

    for (n = r->uri.len; n; n--) {
        if (r->uri.data[n - 1] == '/') {
            break;
        }
    }

    return n;
}


// Replaces *text with its value: escapes taken out, $name and ${name} expanded and, if asked for,
// the prefix added. HLV_HTTP_SSI_ERROR is a mistake in the text, HLV_ERROR a failure inside. The
// text's own bytes may be changed on the way.
static hlv_int_t
hlv_http_ssi_evaluate_string(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t *text, hlv_uint_t flags)
{
    u_char                     *p, *end, *start, *data;
    size_t                      prefix, len;
    hlv_uint_t                  key, bracket;
    hlv_str_t                   name, *part, *value;
    hlv_array_t                 parts;
    hlv_http_variable_value_t  *vv;
    hlv_log_t                  *log = r->connection->log;

    p = text->data;
    end = p + text->len;

    prefix = 0;

    /* the prefix goes before the first part that is not empty */

    if (flags & HLV_HTTP_SSI_ADD_PREFIX) {
        prefix = hlv_http_ssi_uri_prefix(r);
    }

    // The common case without variables skips the list of parts. An escaped \$ also contains a '$'
    // and takes the long way, where it is told from a real variable.
    if (memchr(p, '$', text->len) == NULL) {

        if (prefix && text->len && text->data[0] != '/') {
            data = hlv_pnalloc_type<u_char>(r->pool, prefix + text->len + 1);
            if (data == NULL) {
                return HLV_ERROR;
            }

            p = hlv_cpymem(data, r->uri.data, prefix);
            p = hlv_http_ssi_unescape(p, text->data, text->len);

            text->len = p - data;
            text->data = data;

            return HLV_OK;
        }

        // Unescaped in place, so the parameter's memory is reused and no NUL or spare byte is
        // added.
        text->len = hlv_http_ssi_unescape(text->data, text->data, text->len)
                    - text->data;

        return HLV_OK;
    }

    if (hlv_array_init(&parts, r->pool, 8, sizeof(hlv_str_t)) != HLV_OK) {
        return HLV_ERROR;
    }

    len = 0;

    while (p < end) {

        part = hlv_array_push_type<hlv_str_t>(&parts);
        if (part == NULL) {
            return HLV_ERROR;
        }

        if (*p != '$') {
            /* a plain part up to an unescaped '$' */

            start = p;

            // The byte after a backslash is skipped with it, so \$ does not end the plain part.
            while (p < end && *p != '$') {
                if (*p == '\\' && p + 1 < end) {
                    p++;
                }
                p++;
            }

            if (p > end) {
                p = end;
            }

            part->data = hlv_pnalloc_type<u_char>(r->pool, p - start);
            if (part->data == NULL) {
                return HLV_ERROR;
            }

            part->len = hlv_http_ssi_unescape(part->data, start, p - start)
                        - part->data;
            len += part->len;

            continue;
        }

        /* a variable */

        p++;
        bracket = 0;

        if (p < end && *p == '{') {
            bracket = 1;
            p++;
        }

        name.data = p;

        while (p < end) {
            // The first byte outside letters, digits and '_' ends the name: $a.b is the variable a
            // followed by the text .b, and ${a}b is needed to join a letter.
            u_char  ch = *p;

            if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')
                || (ch >= '0' && ch <= '9') || ch == '_')
            {
                p++;
                continue;
            }

            break;
        }

        name.len = p - name.data;

        // A lone '$' or an empty ${} is refused rather than taken as text.
        if (name.len == 0) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "invalid variable name in \"%V\"", text);
            return HLV_HTTP_SSI_ERROR;
        }

        if (bracket) {
            if (p == end || *p != '}') {
                hlv_log_error(HLV_LOG_ERR, log, 0,
                              "the closing bracket in \"%V\" "
                              "variable is missing", &name);
                return HLV_HTTP_SSI_ERROR;
            }

            p++;
        }

        // Lowers the name in place as it hashes, which makes variable names independent of letter
        // case.
        key = hlv_hash_strlow(name.data, name.data, name.len);

        value = hlv_http_ssi_get_variable(r, ctx, &name, key);

        if (value == NULL) {
            // The page's own variables come first; only a name not found among them is looked up
            // as a server variable.
            vv = hlv_http_get_variable(r, &name, key);
            if (vv == NULL) {
                return HLV_ERROR;
            }

            // An unknown variable counts as empty text. data stays unset, so the code below must
            // check len before reading it.
            if (vv->not_found) {
                part->len = 0;
                continue;
            }

            part->data = vv->data;
            part->len = vv->len;

        } else {
            *part = *value;
        }

        len += part->len;
    }

    part = hlv_array_elts<hlv_str_t>(&parts);

    // Whether a path is absolute can depend on a variable: with $dir/x and $dir set to /img the
    // first part that is not empty starts with a slash, and the prefix is dropped.
    for (hlv_uint_t i = 0; i < parts.nelts; i++) {
        if (part[i].len) {
            if (part[i].data[0] == '/') {
                prefix = 0;
            }
            break;
        }
    }

    // Parts point at their sources until this point; here they are joined in new memory, so the
    // result no longer depends on them.
    data = hlv_pnalloc_type<u_char>(r->pool,
               prefix + len + ((flags & HLV_HTTP_SSI_ADD_ZERO) ? 1 : 0));
    if (data == NULL) {
        return HLV_ERROR;
    }

    p = hlv_cpymem(data, r->uri.data, prefix);

    for (hlv_uint_t i = 0; i < parts.nelts; i++) {
        p = hlv_cpymem(p, part[i].data, part[i].len);
    }

    text->len = p - data;
    text->data = data;

    return HLV_OK;
}


// Prints a variable into ctx->out. The page's variables are tried first, then the server's; params
// holds var, default and encoding in this order.
static hlv_int_t
hlv_http_ssi_echo(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t **params)
{
    u_char                     *p;
    uintptr_t                   n;
    hlv_uint_t                  key;
    hlv_str_t                  *var, *value, *enc, text;
    hlv_http_variable_value_t  *vv;

    var = params[0];

    key = hlv_hash_strlow(var->data, var->data, var->len);

    value = hlv_http_ssi_get_variable(r, ctx, var, key);

    if (value == NULL) {
        vv = hlv_http_get_variable(r, var, key);
        if (vv == NULL) {
            return HLV_HTTP_SSI_ERROR;
        }

        // The default is used for a variable that does not exist. One that exists with an empty
        // value prints nothing.
        if (vv->not_found) {
            value = params[1] ? params[1] : &hlv_http_ssi_none;

        } else {
            text.data = vv->data;
            text.len = vv->len;
            value = &text;
        }
    }

    if (value->len == 0) {
        return HLV_OK;
    }

    enc = params[2];

    // The choice is stored in the context and so also applies to later echo commands. An unknown
    // name is logged and the encoding in force is kept.
    if (enc) {
        if (enc->len == 4 && hlv_strncmp(enc->data, "none", 4) == 0) {
            ctx->encoding = 0;

        } else if (enc->len == 3 && hlv_strncmp(enc->data, "url", 3) == 0) {
            ctx->encoding = 1;

        } else if (enc->len == 6
                   && hlv_strncmp(enc->data, "entity", 6) == 0)
        {
            ctx->encoding = 2;

        } else {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "unknown encoding \"%V\" in the \"echo\" command",
                          enc);
        }
    }

    p = value->data;
    text.len = value->len;

    if (ctx->encoding == 1) {
        // With NULL as target the call counts the bytes to escape. Each turns from 1 byte into 3,
        // so 2 more are needed per byte: a b has one and grows from 3 to 5 bytes as a%20b.
        n = 2 * hlv_escape_uri(NULL, value->data, value->len,
                               HLV_ESCAPE_HTML);
        // With nothing to escape, the value's own bytes are sent without a copy.
        if (n) {
            p = hlv_pnalloc_type<u_char>(r->pool, value->len + n);
            if (p == NULL) {
                return HLV_HTTP_SSI_ERROR;
            }

            hlv_escape_uri(p, value->data, value->len, HLV_ESCAPE_HTML);
            text.len = value->len + n;
        }

    } else if (ctx->encoding == 2) {
        // Here the count is already the number of extra bytes: a<b needs 3 more and becomes the 6
        // bytes of a&lt;b.
        n = hlv_escape_html(NULL, value->data, value->len);
        if (n) {
            p = hlv_pnalloc_type<u_char>(r->pool, value->len + n);
            if (p == NULL) {
                return HLV_HTTP_SSI_ERROR;
            }

            hlv_escape_html(p, value->data, value->len);
            text.len = value->len + n;
        }
    }

    if (hlv_http_ssi_append_memory(r, ctx, p, text.len) == NULL) {
        return HLV_HTTP_SSI_ERROR;
    }

    return HLV_OK;
}


// Changes settings in this request's own context, so they apply from this point of the page on and
// not to pages it includes, which have their own context.
static hlv_int_t
hlv_http_ssi_config(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t **params)
{
    hlv_str_t  *value;

    value = params[1];

    if (value) {
        ctx->timefmt.len = value->len;
        // Copied for the NUL: the date variables give the format to strftime(), while a parsed
        // value has no terminator.
        ctx->timefmt.data = hlv_pnalloc_type<u_char>(r->pool, value->len + 1);
        if (ctx->timefmt.data == NULL) {
            return HLV_ERROR;
        }

        hlv_cpystrn(ctx->timefmt.data, value->data, value->len + 1);
    }

    value = params[0];

    if (value) {
        // The bytes stay where the parser put them; the parser does not reuse them for later
        // values.
        ctx->errmsg = *value;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_ssi_set(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t **params)
{
    hlv_int_t   rc;
    hlv_uint_t  key;
    hlv_str_t  *name, *value;

    name = params[0];
    value = params[1];

    // Variables inside the value are expanded now, so a later change to one of them does not
    // affect the result.
    rc = hlv_http_ssi_evaluate_string(r, ctx, value, 0);
    if (rc != HLV_OK) {
        return rc;
    }

    key = hlv_hash_strlow(name->data, name->data, name->len);

    // Stored in the shared context, which makes the variable visible to the page and to its other
    // includes.
    if (hlv_http_ssi_add_var(r, hlv_http_ssi_shared_ctx(r, ctx), name, key,
                             value)
        == NULL)
    {
        return HLV_ERROR;
    }

    return HLV_OK;
}


// Returns HLV_OK for a match and HLV_DECLINED for none. A match also publishes the groups as $0 to
// $9 and named groups as variables; without a match the captures of the last one stay in place.
// The pattern has to end with a NUL, which hlv_http_ssi_if writes.
static hlv_int_t
hlv_http_ssi_regex_match(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t *pattern, hlv_str_t *str)
{
    int                   *captures, n;
    u_char                *p, errstr[1024];
    hlv_int_t              rc;
    hlv_str_t              name, value;
    hlv_regex_compile_t    rgc;
    hlv_http_ssi_ctx_t    *mctx;

    hlv_memzero(&rgc, sizeof(hlv_regex_compile_t));

    rgc.pattern = *pattern;
    rgc.pool = r->pool;
    rgc.err.len = sizeof(errstr);
    rgc.err.data = errstr;

    if (hlv_regex_compile(&rgc) != HLV_OK) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0, "%V", &rgc.err);
        return HLV_HTTP_SSI_ERROR;
    }

    // PCRE wants three ints per group, counting the whole match as one: two for the offsets and
    // one as work space. Two groups need 9.
    n = (rgc.captures + 1) * 3;

    // From the pool and not the stack, as the offsets are read by commands further down the page.
    captures = hlv_palloc_type<int>(r->pool, n);
    if (captures == NULL) {
        return HLV_ERROR;
    }

    rc = hlv_regex_exec(rgc.regex, str, captures, n);

    if (rc < -1) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "pcre_exec() failed: %i on \"%V\" using \"%V\"",
                      rc, str, pattern);
        return HLV_HTTP_SSI_ERROR;
    }

    // -1 is PCRE's answer for no match; lower values are real failures.
    if (rc == -1) {
        return HLV_DECLINED;
    }

    mctx = hlv_http_ssi_shared_ctx(r, ctx);

    // rc is one more than the highest group that was set, so it works directly as the upper limit
    // for capture numbers. The offsets mean nothing without the subject, so all three fields are
    // replaced together.
    mctx->ncaptures = rc;
    mctx->captures = captures;
    mctx->captures_data = str->data;

    p = rgc.names;

    for (int i = 0; i < rgc.named_captures; i++, p += rgc.name_size) {
        // An entry of PCRE's name table is the group number in two bytes, high byte first, then
        // the name with a NUL. The bytes 0 and 2 give group 2, whose offsets start at entry 4.
        int  group = 2 * ((p[0] << 8) + p[1]);

        name.data = &p[2];
        name.len = hlv_strlen(name.data);

        // A group that took no part in the match gets an empty value, which also overwrites what
        // an earlier match left under that name.
        if (group >= 2 * rc || captures[group] < 0) {
            value.len = 0;
            value.data = str->data;

        } else {
            value.data = str->data + captures[group];
            value.len = captures[group + 1] - captures[group];
        }

        /* the name is the pattern's: a copy of it in lower case */
        u_char  *low = hlv_pnalloc_type<u_char>(r->pool, name.len);
        if (low == NULL) {
            return HLV_ERROR;
        }

        hlv_uint_t  key = hlv_hash_strlow(low, name.data, name.len);

        name.data = low;

        if (hlv_http_ssi_add_var(r, mctx, &name, key, &value) == NULL) {
            return HLV_ERROR;
        }
    }

    return HLV_OK;
}


// Bytes that may stand in the left operand. Capitals are missing because the caller lowers them
// first; any other byte, a space included, ends the operand.
static inline bool
hlv_http_ssi_operand_byte(u_char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')
           || ch == '$' || ch == '{' || ch == '}' || ch == '_'
           || ch == '"' || ch == '\'';
}


// Serves if and elif. The expression is a left operand alone, true when it is not empty, or a
// comparison by = or != with text or with a /regular expression/. The outcome goes into
// ctx->output.
static hlv_int_t
hlv_http_ssi_if(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t **params)
{
    u_char     *p, *last;
    hlv_int_t   rc;
    hlv_str_t  *expr, left, right;
    hlv_uint_t  negative, noregex, flags;
    bool        match;

    // The length tells the commands apart: 2 is if, 4 is elif. A nested if is refused because a
    // single set of fields holds the state of the condition.
    if (ctx->command.len == 2) {
        if (ctx->conditional) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "the \"if\" command inside the \"if\" command");
            return HLV_HTTP_SSI_ERROR;
        }
    }

    // An earlier branch was taken. The expression is not evaluated at all, so its regular
    // expression cannot replace the captures.
    if (ctx->output_chosen) {
        ctx->output = 0;
        return HLV_OK;
    }

    expr = params[0];

    p = expr->data;
    last = p + expr->len;

    left.data = p;

    while (p < last) {
        // Setting bit 0x20 turns A (0x41) into a (0x61). Only the text written in the page is
        // lowered; values that variables bring in keep their case.
        if (*p >= 'A' && *p <= 'Z') {
            *p |= 0x20;
            p++;
            continue;
        }

        if (!hlv_http_ssi_operand_byte(*p)) {
            break;
        }

        p++;
    }

    left.len = p - left.data;

    while (p < last && *p == ' ') {
        p++;
    }

    flags = 0;

    rc = hlv_http_ssi_evaluate_string(r, ctx, &left, flags);
    if (rc != HLV_OK) {
        return rc;
    }

    // p == last means that no operator follows, so the test is just for a value that is not empty.
    if (p == last) {
        match = left.len != 0;
        negative = 0;
        goto done;
    }

    if (*p == '=') {
        negative = 0;
        p++;

    } else if (*p == '!' && p + 1 < last && p[1] == '=') {
        negative = 1;
        p += 2;

    } else {
        goto invalid_expression;
    }

    while (p < last && *p == ' ') {
        p++;
    }

    noregex = 1;

    // Two bytes are needed for a pair of slashes, so a single / is compared as plain text.
    if (last - p >= 2 && *p == '/') {
        if (last[-1] != '/') {
            goto invalid_expression;
        }

        noregex = 0;
        p++;
        // Takes the closing slash off the pattern; the position it stood on is still part of the
        // expression's memory.
        last--;

    } else if (last - p >= 2 && p[0] == '\\' && p[1] == '/') {
        p++;
    }

    right.data = p;
    right.len = last - p;

    if (noregex) {
        rc = hlv_http_ssi_evaluate_string(r, ctx, &right, 0);
        if (rc != HLV_OK) {
            return rc;
        }

        // Text is compared byte for byte, so letter case counts.
        match = left.len == right.len
                && hlv_memcmp(left.data, right.data, right.len) == 0;

    } else {
        rc = hlv_http_ssi_evaluate_string(r, ctx, &right,
                                          HLV_HTTP_SSI_ADD_ZERO);
        if (rc != HLV_OK) {
            return rc;
        }

        // The byte written is the one reserved by the flag or, if the pattern held no '$' and was
        // left in place, at most the position of its closing slash.
        right.data[right.len] = '\0';

        rc = hlv_http_ssi_regex_match(r, ctx, &right, &left);

        // HLV_DECLINED is left out on purpose of this test: no match is a valid result and makes
        // the comparison false.
        if (rc == HLV_HTTP_SSI_ERROR || rc == HLV_ERROR) {
            return rc;
        }

        match = rc == HLV_OK;
    }

done:

    if (negative) {
        match = !match;
    }

    // output_chosen remembers that a branch was taken until endif, so that a later elif or else
    // stays off whatever its expression says.
    if (match) {
        ctx->output = 1;
        ctx->output_chosen = 1;

    } else {
        ctx->output = 0;
    }

    // Opens the condition for elif, else and endif. It is set on success only, so an if with an
    // invalid expression opens none.
    ctx->conditional = 1;

    return HLV_OK;

invalid_expression:

    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                  "invalid expression in \"%V\"", expr);

    return HLV_HTTP_SSI_ERROR;
}


static hlv_int_t
hlv_http_ssi_else(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t **params)
{
    (void) r;
    (void) params;

    // Shown if no branch before it was taken.
    ctx->output = !ctx->output_chosen;
    // The value 2 makes a further elif or else invalid until endif.
    ctx->conditional = 2;

    return HLV_OK;
}


static hlv_int_t
hlv_http_ssi_endif(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t **params)
{
    (void) r;
    (void) params;

    // All three fields go back to the state outside a condition, whichever branch was taken.
    ctx->conditional = 0;
    ctx->output = 1;
    ctx->output_chosen = 0;

    return HLV_OK;
}


static hlv_str_t  hlv_http_ssi_null_string = hlv_null_string;


/* a subrequest that produced nothing gets the block's text in its place */
static hlv_int_t
hlv_http_ssi_stub_output(hlv_http_request_t *r, void *data, hlv_int_t rc)
{
    auto  *out = static_cast<hlv_chain_t *>(data);

    if (rc == HLV_ERROR || r->connection->error || r->request_output) {
        return rc;
    }

    // The body needs a header first. The parent's content type is taken over because the text
    // belongs to the parent's page.
    if (!r->header_sent) {
        r->headers_out.content_type_len =
                                  r->parent->headers_out.content_type_len;
        r->headers_out.content_type = r->parent->headers_out.content_type;

        if (hlv_http_send_header(r) == HLV_ERROR) {
            return HLV_ERROR;
        }
    }

    // Sent through the whole filter chain, so commands recorded in the block can be run at this
    // point.
    return hlv_http_output_filter(r, out);
}


/* the body of an in-memory subrequest becomes the variable's value */
static hlv_int_t
hlv_http_ssi_set_variable(hlv_http_request_t *r, void *data, hlv_int_t rc)
{
    auto  *value = static_cast<hlv_str_t *>(data);

    // Runs when the subrequest finishes. With an error status or no body the variable keeps the
    // value it had before.
    if (r->headers_out.status < HLV_HTTP_SPECIAL_RESPONSE
        && r->out && r->out->buf)
    {
        // The value points into the subrequest's output buffer without copying it.
        value->len = r->out->buf->last - r->out->buf->pos;
        value->data = r->out->buf->pos;
    }

    return rc;
}


// The search runs from the oldest block, so of two blocks with the same name the first is used.
static hlv_http_ssi_block_t *
hlv_http_ssi_find_block(hlv_http_ssi_ctx_t *mctx, hlv_str_t *name)
{
    hlv_uint_t             i;
    hlv_http_ssi_block_t  *bl;

    if (mctx->blocks == NULL) {
        return NULL;
    }

    bl = hlv_array_elts<hlv_http_ssi_block_t>(mctx->blocks);

    for (i = 0; i < mctx->blocks->nelts; i++) {
        if (bl[i].name.len == name->len
            && hlv_strncmp(bl[i].name.data, name->data, name->len) == 0)
        {
            return &bl[i];
        }
    }

    return NULL;
}


/* the block's text for one more use: its own chain first, copies later */
static hlv_chain_t *
hlv_http_ssi_block_chain(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_http_ssi_block_t *bl)
{
    hlv_chain_t  *out, *cl, *tl, **ll;

    // Sending moves a buffer's pos forward, so one chain cannot be sent twice. The first user gets
    // the original buffers, later ones get new descriptors over the same bytes.
    if (bl->count++ == 0) {
        return bl->bufs;
    }

    out = NULL;
    ll = &out;

    for (cl = bl->bufs; cl; cl = cl->next) {
        tl = hlv_http_ssi_get_buf(r, ctx);
        if (tl == NULL) {
            // NULL is also the answer for an empty block, so the caller looks at bl->bufs to tell
            // a failure from that.
            return NULL;
        }

        hlv_memcpy(tl->buf, cl->buf, sizeof(hlv_buf_t));
        // The original may have been sent already, so the copy goes back to the start of the
        // bytes.
        tl->buf->pos = tl->buf->start;

        *ll = tl;
        ll = &tl->next;
    }

    *ll = NULL;

    return out;
}


// Starts a subrequest for a URI. Its output takes the place of the command, or goes into a
// variable with set; stub names a block to show if it produces nothing. HLV_AGAIN makes the body
// filter stop until the subrequest is done.
static hlv_int_t
hlv_http_ssi_include(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t **params)
{
    hlv_int_t                    rc;
    hlv_str_t                   *uri, *file, *wait, *set, *stub, args;
    hlv_uint_t                   flags, key;
    hlv_chain_t                 *out;
    hlv_http_request_t          *sr;
    hlv_http_ssi_var_t          *var;
    hlv_http_ssi_ctx_t          *mctx;
    hlv_http_ssi_block_t        *bl;
    hlv_http_post_subrequest_t  *psr;
    hlv_log_t                   *log = r->connection->log;

    uri = params[0];
    file = params[1];
    wait = params[2];
    set = params[3];
    stub = params[4];

    if (uri && file) {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "inclusion may be either virtual=\"%V\" or file=\"%V\"",
                      uri, file);
        return HLV_HTTP_SSI_ERROR;
    }

    if (uri == NULL && file == NULL) {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "no parameter in \"include\" SSI command");
        return HLV_HTTP_SSI_ERROR;
    }

    // A subrequest has one completion handler, and each of the two parameters needs it.
    if (set && stub) {
        hlv_log_error(HLV_LOG_ERR, log, 0,
                      "\"set\" and \"stub\" cannot be used together "
                      "in \"include\" SSI command");
        return HLV_HTTP_SSI_ERROR;
    }

    bool  waited = false;

    if (wait) {
        if (uri == NULL) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "\"wait\" cannot be used with file=\"%V\"", file);
            return HLV_HTTP_SSI_ERROR;
        }

        if (wait->len == 3 && hlv_strncasecmp(wait->data, (u_char *) "yes", 3)
                              == 0)
        {
            waited = true;

        } else if (wait->len != 2
                   || hlv_strncasecmp(wait->data, (u_char *) "no", 2) != 0)
        {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "invalid value \"%V\" in the \"wait\" parameter",
                          wait);
            return HLV_HTTP_SSI_ERROR;
        }
    }

    // A file is included through a subrequest as well, but the page always waits for it.
    if (uri == NULL) {
        uri = file;
        waited = true;
    }

    // A relative name is resolved against the directory of the current URI: b.html in
    // /a/index.html gives /a/b.html.
    rc = hlv_http_ssi_evaluate_string(r, ctx, uri, HLV_HTTP_SSI_ADD_PREFIX);
    if (rc != HLV_OK) {
        return rc;
    }

    args.len = 0;
    args.data = NULL;
    flags = HLV_HTTP_LOG_UNSAFE;

    // Splits the query string off into args and refuses a URI it considers unsafe; the flag asks
    // for a log entry in that case.
    if (hlv_http_parse_unsafe_uri(r, uri, &args, &flags) != HLV_OK) {
        return HLV_HTTP_SSI_ERROR;
    }

    psr = NULL;
    mctx = hlv_http_ssi_shared_ctx(r, ctx);

    // The block must have been defined earlier in the page, since it is looked up now and not when
    // the subrequest ends.
    if (stub) {
        bl = hlv_http_ssi_find_block(mctx, stub);

        if (bl == NULL) {
            hlv_log_error(HLV_LOG_ERR, log, 0,
                          "\"stub\"=\"%V\" for \"include\" not found", stub);
            return HLV_HTTP_SSI_ERROR;
        }

        // From the pool because the subrequest reads it after this function has returned.
        psr = hlv_palloc_type<hlv_http_post_subrequest_t>(r->pool);
        if (psr == NULL) {
            return HLV_ERROR;
        }

        out = hlv_http_ssi_block_chain(r, ctx, bl);
        if (out == NULL && bl->bufs) {
            return HLV_ERROR;
        }

        psr->handler = hlv_http_ssi_stub_output;
        psr->data = out;
    }

    flags = waited ? HLV_HTTP_SUBREQUEST_WAITED : 0;

    if (set) {
        key = hlv_hash_strlow(set->data, set->data, set->len);

        var = hlv_http_ssi_find_var(mctx, set, key);

        // The variable has to exist before the subrequest starts, as its address is handed over as
        // the place for the result.
        if (var == NULL) {
            var = hlv_http_ssi_add_var(r, mctx, set, key,
                                       &hlv_http_ssi_null_string);
            if (var == NULL) {
                return HLV_ERROR;
            }
        }

        psr = hlv_palloc_type<hlv_http_post_subrequest_t>(r->pool);
        if (psr == NULL) {
            return HLV_ERROR;
        }

        psr->handler = hlv_http_ssi_set_variable;
        psr->data = &var->value;

        // The body is to stay in memory for hlv_http_ssi_set_variable instead of being sent. The
        // page waits in any case, so that later commands see the value.
        flags |= HLV_HTTP_SUBREQUEST_IN_MEMORY|HLV_HTTP_SUBREQUEST_WAITED;
    }

    if (hlv_http_subrequest(r, uri, &args, &sr, psr, flags) != HLV_OK) {
        return HLV_HTTP_SSI_ERROR;
    }

    // Without a reason to wait, the rest of the page is parsed while the subrequest runs.
    if (!waited && set == NULL) {
        return HLV_OK;
    }

    // The body filter checks ctx->wait on each call and resumes after this command once the
    // subrequest is marked done.
    if (ctx->wait == NULL) {
        ctx->wait = sr;
        return HLV_AGAIN;
    }

    hlv_log_error(HLV_LOG_ERR, log, 0,
                  "can only wait for one subrequest at a time");

    return HLV_OK;
}


// Opens a named block in the shared context and turns output off. From here hlv_http_ssi_pass_text
// and hlv_http_ssi_run_command record text and commands instead of showing them, until endblock.
static hlv_int_t
hlv_http_ssi_block(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t **params)
{
    hlv_http_ssi_ctx_t    *mctx;
    hlv_http_ssi_block_t  *bl;

    mctx = hlv_http_ssi_shared_ctx(r, ctx);

    if (mctx->blocks == NULL) {
        mctx->blocks = hlv_array_create_type<hlv_http_ssi_block_t>(r->pool,
                                                                   4);
        if (mctx->blocks == NULL) {
            return HLV_HTTP_SSI_ERROR;
        }
    }

    bl = hlv_array_push_type<hlv_http_ssi_block_t>(mctx->blocks);
    if (bl == NULL) {
        return HLV_HTTP_SSI_ERROR;
    }

    bl->name = *params[0];
    bl->bufs = NULL;
    bl->count = 0;

    ctx->output = 0;
    ctx->block = 1;

    return HLV_OK;
}


// Output goes back to 1 because a block command runs only while output is on, so that is the state
// it was opened in.
static hlv_int_t
hlv_http_ssi_endblock(hlv_http_request_t *r, hlv_http_ssi_ctx_t *ctx,
    hlv_str_t **params)
{
    (void) r;
    (void) params;

    ctx->output = 1;
    ctx->block = 0;

    return HLV_OK;
}


// The columns are name, slot, mandatory, multiple. The slots must match the params[n] that the
// handler reads; changing a number here means changing the handler too.
static hlv_http_ssi_param_t  hlv_http_ssi_echo_params[] = {
    { hlv_string("var"), 0, 1, 0 },
    { hlv_string("default"), 1, 0, 0 },
    { hlv_string("encoding"), 2, 0, 0 },
    { hlv_null_string, 0, 0, 0 }
};


static hlv_http_ssi_param_t  hlv_http_ssi_config_params[] = {
    { hlv_string("errmsg"), 0, 0, 0 },
    { hlv_string("timefmt"), 1, 0, 0 },
    { hlv_null_string, 0, 0, 0 }
};


static hlv_http_ssi_param_t  hlv_http_ssi_set_params[] = {
    { hlv_string("var"), 0, 1, 0 },
    { hlv_string("value"), 1, 1, 0 },
    { hlv_null_string, 0, 0, 0 }
};


static hlv_http_ssi_param_t  hlv_http_ssi_if_params[] = {
    { hlv_string("expr"), 0, 1, 0 },
    { hlv_null_string, 0, 0, 0 }
};


// For commands without parameters: the end mark comes first, so a parameter given to them is an
// error.
static hlv_http_ssi_param_t  hlv_http_ssi_no_params[] = {
    { hlv_null_string, 0, 0, 0 }
};


// virtual and file are both optional here because the table cannot express that exactly one is
// needed; hlv_http_ssi_include checks it.
static hlv_http_ssi_param_t  hlv_http_ssi_include_params[] = {
    { hlv_string("virtual"), 0, 0, 0 },
    { hlv_string("file"), 1, 0, 0 },
    { hlv_string("wait"), 2, 0, 0 },
    { hlv_string("set"), 3, 0, 0 },
    { hlv_string("stub"), 4, 0, 0 },
    { hlv_null_string, 0, 0, 0 }
};


static hlv_http_ssi_param_t  hlv_http_ssi_block_params[] = {
    { hlv_string("name"), 0, 1, 0 },
    { hlv_null_string, 0, 0, 0 }
};


/* name, handler, parameters, conditional, block, flush */
static hlv_http_ssi_command_t  hlv_http_ssi_commands[] = {
    { hlv_string("include"), hlv_http_ssi_include,
      hlv_http_ssi_include_params, 0, 0, 1 },
    { hlv_string("echo"), hlv_http_ssi_echo, hlv_http_ssi_echo_params,
      0, 0, 0 },
    { hlv_string("config"), hlv_http_ssi_config, hlv_http_ssi_config_params,
      0, 0, 0 },
    { hlv_string("set"), hlv_http_ssi_set, hlv_http_ssi_set_params,
      0, 0, 0 },
    { hlv_string("if"), hlv_http_ssi_if, hlv_http_ssi_if_params, 0, 0, 0 },
    { hlv_string("elif"), hlv_http_ssi_if, hlv_http_ssi_if_params, 1, 0, 0 },
    { hlv_string("else"), hlv_http_ssi_else, hlv_http_ssi_no_params,
      1, 0, 0 },
    { hlv_string("endif"), hlv_http_ssi_endif, hlv_http_ssi_no_params,
      2, 0, 0 },
    { hlv_string("block"), hlv_http_ssi_block, hlv_http_ssi_block_params,
      0, 0, 0 },
    { hlv_string("endblock"), hlv_http_ssi_endblock, hlv_http_ssi_no_params,
      0, 1, 0 },
    { hlv_null_string, NULL, NULL, 0, 0, 0 }
};


// Formats the current time with the format of the request's own context, or with the default where
// the request is not parsed for commands. gmt is the data value from hlv_http_ssi_vars.
static hlv_int_t
hlv_http_ssi_date_gmt_local_variable(hlv_http_request_t *r,
    hlv_http_variable_value_t *v, uintptr_t gmt)
{
    time_t               now;
    size_t               len;
    hlv_str_t           *timefmt;
    struct tm            tm;
    hlv_http_ssi_ctx_t  *ctx;
    static hlv_str_t     deflt = { sizeof(hlv_http_ssi_timefmt) - 1,
                                   hlv_http_ssi_timefmt };
    char                 buf[2048];

    ctx = hlv_http_get_ctx<hlv_http_ssi_ctx_t>(r, hlv_http_ssi_filter_module);

    now = hlv_time();
    timefmt = ctx ? &ctx->timefmt : &deflt;

    // %s, the seconds since the epoch, is not part of standard strftime(), so it is written here.
    // It does not depend on the time zone, so no conversion is needed.
    if (timefmt->len == 2 && timefmt->data[0] == '%'
        && timefmt->data[1] == 's')
    {
        len = hlv_sprintf((u_char *) buf, "%T", now) - (u_char *) buf;

    } else {
        if (gmt) {
            hlv_libc_gmtime(now, &tm);

        } else {
            hlv_libc_localtime(now, &tm);
        }

        /* timefmt is zero-terminated after its length */
        len = strftime(buf, sizeof(buf), (char *) timefmt->data, &tm);
        // strftime() returns 0 when the text does not fit into buf, whose contents are then
        // undefined.
        if (len == 0) {
            return HLV_ERROR;
        }
    }

    // buf is on the stack, and the value is used after the return.
    v->data = hlv_pnalloc_type<u_char>(r->pool, len);
    if (v->data == NULL) {
        return HLV_ERROR;
    }

    hlv_memcpy(v->data, buf, len);

    v->len = len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return HLV_OK;
}


// Registers the date variables and puts the built-in commands into the key arrays from which the
// command hash is built later.
static hlv_int_t
hlv_http_ssi_preconfiguration(hlv_conf_t *cf)
{
    hlv_int_t                  rc;
    hlv_http_ssi_command_t    *cmd;
    hlv_http_ssi_main_conf_t  *smcf;

    if (hlv_http_add_variables(cf, hlv_http_ssi_vars) != HLV_OK) {
        return HLV_ERROR;
    }

    smcf = hlv_http_conf_get_module_main_conf<hlv_http_ssi_main_conf_t>(
               cf, hlv_http_ssi_filter_module);

    for (cmd = hlv_http_ssi_commands; cmd->name.len; cmd++) {
        rc = hlv_hash_add_key(&smcf->commands, &cmd->name, cmd,
                              HLV_HASH_READONLY_KEY);

        if (rc == HLV_OK) {
            continue;
        }

        // HLV_BUSY means that the name is already taken. It gets its own message; other failures
        // just stop the start.
        if (rc == HLV_BUSY) {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "conflicting SSI command \"%V\"",
                               &cmd->name);
        }

        return HLV_ERROR;
    }

    return HLV_OK;
}


static void *
hlv_http_ssi_create_main_conf(hlv_conf_t *cf)
{
    hlv_http_ssi_main_conf_t  *smcf;

    smcf = hlv_pcalloc_type<hlv_http_ssi_main_conf_t>(cf->pool);
    if (smcf == NULL) {
        return NULL;
    }

    // The arrays get both pools before they are initialised, as the initialisation allocates from
    // them.
    smcf->commands.pool = cf->pool;
    smcf->commands.temp_pool = cf->temp_pool;

    if (hlv_hash_keys_array_init(&smcf->commands, HLV_HASH_SMALL) != HLV_OK) {
        return NULL;
    }

    return smcf;
}


// Turns the collected names into the hash for requests. Commands added after this point would not
// be found.
static char *
hlv_http_ssi_init_main_conf(hlv_conf_t *cf, void *conf)
{
    auto  *smcf = static_cast<hlv_http_ssi_main_conf_t *>(conf);

    hlv_hash_init_t  hash;

    hash.hash = &smcf->hash;
    // Must agree with the hash the parser builds up byte by byte in ctx->key, or no command would
    // be found.
    hash.key = hlv_hash_key;
    hash.max_size = 1024;
    hash.bucket_size = hlv_cacheline_size;
    hash.name = (char *) "ssi_command_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (hlv_hash_init(&hash, hlv_array_elts<hlv_hash_key_t>(
                                 &smcf->commands.keys),
                      smcf->commands.keys.nelts)
        != HLV_OK)
    {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


static void *
hlv_http_ssi_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_ssi_loc_conf_t>(cf->pool);
}


// A value not set at this level comes from the parent and, if it is missing there too, from the
// default given here. Parsing is thus off unless a directive turns it on.
static char *
hlv_http_ssi_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_ssi_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_ssi_loc_conf_t *>(child);

    hlv_conf_merge_value(conf->enable, prev->enable, 0);
    hlv_conf_merge_value(conf->silent_errors, prev->silent_errors, 0);
    hlv_conf_merge_value(conf->ignore_recycled_buffers,
                         prev->ignore_recycled_buffers, 0);
    hlv_conf_merge_value(conf->last_modified, prev->last_modified, 0);

    hlv_conf_merge_size_value(conf->min_file_chunk, prev->min_file_chunk,
                              1024);
    // The default length limit of a parameter value; hlv_http_ssi_header_filter copies it into
    // each context.
    hlv_conf_merge_size_value(conf->value_len, prev->value_len, 255);

    if (hlv_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             hlv_http_html_default_types)
        != HLV_CONF_OK)
    {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Puts both filters at the head of their chains. The old head has to be saved before it is
// replaced, or the filters registered earlier would be cut off.
static hlv_int_t
hlv_http_ssi_filter_init(hlv_conf_t *cf)
{
    (void) cf;

    hlv_http_next_header_filter = hlv_http_top_header_filter;
    hlv_http_top_header_filter = hlv_http_ssi_header_filter;

    hlv_http_next_body_filter = hlv_http_top_body_filter;
    hlv_http_top_body_filter = hlv_http_ssi_body_filter;

    return HLV_OK;
}
