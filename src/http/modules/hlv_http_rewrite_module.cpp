/*
 * Compiles rewrite directives into byte programs while the configuration is read, and interprets
 * those programs for requests. Directives append records to the codes array of their level; the
 * first word of a record is the function that runs it, and the request handler calls these
 * functions until it meets a null word. Operands are pushed on a small value stack before the code
 * that uses them, so append order is evaluation order. The array may move when it grows, so a
 * pointer into it holds only until the next append. Merging adds the final null word.
 */
#include <hlv_http.h>

/*
 * rewrite, return, break, if and set: each configuration level's
 * directives become one program of script codes, run for the server in
 * the server rewrite phase and for the location in the rewrite phase.
 */

typedef struct {
    /* this level's program; null when it has no rewrite directive */
    hlv_array_t  *codes = nullptr;
    // The number of values the run-time stack can hold. No directive in the table sets it, so
    // merging settles it at 10.
    hlv_uint_t    stack_size = HLV_CONF_UNSET_UINT;

    // Both flags start unset so that merging can tell a level that gave no value from one that
    // said "off".
    hlv_flag_t    log = HLV_CONF_UNSET;
    hlv_flag_t    uninitialized_variable_warn = HLV_CONF_UNSET;
} hlv_http_rewrite_loc_conf_t;


static void *hlv_http_rewrite_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_rewrite_merge_loc_conf(hlv_conf_t *cf,
    void *parent, void *child);
static hlv_int_t hlv_http_rewrite_init(hlv_conf_t *cf);
static char *hlv_http_rewrite(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static char *hlv_http_rewrite_return(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_rewrite_break(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_rewrite_if(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_rewrite_if_condition(hlv_conf_t *cf,
    hlv_http_rewrite_loc_conf_t *lcf);
static char *hlv_http_rewrite_variable(hlv_conf_t *cf,
    hlv_http_rewrite_loc_conf_t *lcf, hlv_str_t *var, bool alone);
static char *hlv_http_rewrite_set(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);
static char *hlv_http_rewrite_value(hlv_conf_t *cf,
    hlv_http_rewrite_loc_conf_t *lcf, hlv_str_t *value);


// The contexts include "if" blocks at server and location level, because the directives inside a
// block are compiled by the same functions as those outside.
#define HLV_HTTP_REWRITE_CTX                                                  \
    (HLV_HTTP_SRV_CONF|HLV_HTTP_SIF_CONF|HLV_HTTP_LOC_CONF|HLV_HTTP_LIF_CONF)

// The entries use the location configuration slot even at server level, so one structure and one
// request handler serve both phases. "if" does not list the two "if" contexts among its own, so
// blocks cannot be nested.
static hlv_command_t  hlv_http_rewrite_commands[] = {

    { .name = hlv_string("rewrite"),
      .type = HLV_HTTP_REWRITE_CTX|HLV_CONF_TAKE23,
      .set = hlv_http_rewrite,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("return"),
      .type = HLV_HTTP_REWRITE_CTX|HLV_CONF_TAKE12,
      .set = hlv_http_rewrite_return,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("break"),
      .type = HLV_HTTP_REWRITE_CTX|HLV_CONF_NOARGS,
      .set = hlv_http_rewrite_break,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("if"),
      .type = HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|HLV_CONF_BLOCK
              |HLV_CONF_1MORE,
      .set = hlv_http_rewrite_if,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("set"),
      .type = HLV_HTTP_REWRITE_CTX|HLV_CONF_TAKE2,
      .set = hlv_http_rewrite_set,
      .conf = HLV_HTTP_LOC_CONF_OFFSET },

    { .name = hlv_string("rewrite_log"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_REWRITE_CTX|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_rewrite_loc_conf_t, log) },

    { .name = hlv_string("uninitialized_variable_warn"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_REWRITE_CTX|HLV_CONF_FLAG,
      .set = hlv_conf_set_flag_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_rewrite_loc_conf_t,
                         uninitialized_variable_warn) },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_rewrite_module_ctx = {
    .postconfiguration = hlv_http_rewrite_init,
    .create_loc_conf = hlv_http_rewrite_create_loc_conf,
    .merge_loc_conf = hlv_http_rewrite_merge_loc_conf,
};


hlv_module_t  hlv_http_rewrite_module = {
    .ctx = &hlv_http_rewrite_module_ctx,
    .commands = hlv_http_rewrite_commands,
    .type = HLV_HTTP_MODULE,
};


// Runs one program from start to end. It is registered for two phases and tells them apart by
// comparing the request's current phase index with the index of the location rewrite phase.
static hlv_int_t
hlv_http_rewrite_handler(hlv_http_request_t *r)
{
    hlv_int_t                     index;
    hlv_http_script_code_pt       code;
    hlv_http_script_engine_t     *e;
    hlv_http_core_srv_conf_t     *cscf;
    hlv_http_core_main_conf_t    *cmcf;
    hlv_http_rewrite_loc_conf_t  *rlcf;

    cmcf = hlv_http_core_main_conf(r);
    cscf = hlv_http_core_srv_conf(r);
    index = cmcf->phase_engine.location_rewrite_index;

    /* no location was found: the server's program ran already */
    if (r->phase_handler == index && r->loc_conf == cscf->ctx->loc_conf) {
        return HLV_DECLINED;
    }

    rlcf = hlv_http_get_module_loc_conf<hlv_http_rewrite_loc_conf_t>(
               r, hlv_http_rewrite_module);

    // A null program means this level has no rewrite directive; it is never inherited, so the
    // request simply goes on to the next handler.
    if (rlcf->codes == NULL) {
        return HLV_DECLINED;
    }

    e = hlv_palloc_init<hlv_http_script_engine_t>(r->pool);
    if (e == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The stack is allocated afresh for each run and lives as long as the request pool.
    e->sp = hlv_pcalloc_type<hlv_http_variable_value_t>(r->pool,
                                                         rlcf->stack_size);
    if (e->sp == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    e->ip = static_cast<u_char *>(rlcf->codes->elts);
    e->request = r;
    e->quote = 1;
    e->log = rlcf->log;
    // This is the result when no code sets another status: a program that only assigns variables,
    // for example, lets the request continue.
    e->status = HLV_DECLINED;

    // The loop never advances e->ip itself. Each code must move it past its own record, or to a
    // jump target, before it returns; a code that left it alone would be called again forever.
    while (*(uintptr_t *) e->ip) {
        code = *(hlv_http_script_code_pt *) e->ip;
        code(e);
    }

    return e->status;
}


/* the value of a "set" variable before any "set" of it ran */
static hlv_int_t
hlv_http_rewrite_var(hlv_http_request_t *r, hlv_http_variable_value_t *v,
    uintptr_t data)
{
    hlv_http_variable_t          *var;
    hlv_http_core_main_conf_t    *cmcf;
    hlv_http_rewrite_loc_conf_t  *rlcf;

    rlcf = hlv_http_get_module_loc_conf<hlv_http_rewrite_loc_conf_t>(
               r, hlv_http_rewrite_module);

    // The flag is read from the location configuration the request has now, so the warning can be
    // on in one location and off in another.
    if (rlcf->uninitialized_variable_warn) {
        cmcf = hlv_http_core_main_conf(r);
        // data is the variable's index, stored by the "set" directive, and serves here only to
        // find the name for the message.
        var = hlv_array_elts<hlv_http_variable_t>(&cmcf->variables);

        hlv_log_error(HLV_LOG_WARN, r->connection->log, 0,
                      "using uninitialized \"%V\" variable", &var[data].name);
    }

    *v = hlv_http_variable_null_value;

    return HLV_OK;
}


static void *
hlv_http_rewrite_create_loc_conf(hlv_conf_t *cf)
{
    // The structure's member initializers supply the null program and the unset marks that merging
    // depends on.
    return hlv_palloc_init<hlv_http_rewrite_loc_conf_t>(cf->pool);
}


static char *
hlv_http_rewrite_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_rewrite_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_rewrite_loc_conf_t *>(child);

    uintptr_t  *code;

    (void) cf;

    // A value given at this level wins, then the enclosing level's, then the default: logging off,
    // warning on.
    hlv_conf_merge_value(conf->log, prev->log, 0);
    hlv_conf_merge_value(conf->uninitialized_variable_warn,
                         prev->uninitialized_variable_warn, 1);
    hlv_conf_merge_uint_value(conf->stack_size, prev->stack_size, 10);

    /* a program is this level's own, never the enclosing one's */
    if (conf->codes == NULL || conf->codes == prev->codes) {
        return HLV_CONF_OK;
    }

    // The elements of the array are single bytes, so room for the terminator is asked for as
    // sizeof(uintptr_t) elements. It is added here, after the level's directives have been parsed,
    // because anything appended behind it would be reached only by a jump.
    code = static_cast<uintptr_t *>(hlv_array_push_n(conf->codes,
                                                     sizeof(uintptr_t)));
    if (code == NULL) {
        return HLV_CONF_ERROR;
    }

    *code = (uintptr_t) NULL;

    return HLV_CONF_OK;
}


// The same handler goes into both phases. If either registration fails, the error is returned to
// the caller.
static hlv_int_t
hlv_http_rewrite_init(hlv_conf_t *cf)
{
    if (hlv_http_add_phase_handler(cf, HLV_HTTP_SERVER_REWRITE_PHASE,
                                   hlv_http_rewrite_handler)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    return hlv_http_add_phase_handler(cf, HLV_HTTP_REWRITE_PHASE,
                                      hlv_http_rewrite_handler);
}


/* a zeroed record of type T at the end of the level's program */
template <typename T>
static T *
hlv_http_rewrite_code(hlv_conf_t *cf, hlv_http_rewrite_loc_conf_t *lcf)
{
    // The address of lcf->codes is passed, not its value, because the pointer is null until the
    // first directive of the level and is set when the array is created.
    T  *code = static_cast<T *>(hlv_http_script_start_code(cf->pool,
                                                            &lcf->codes,
                                                            sizeof(T)));

    // Callers fill in only the fields they need and count on the rest being zero, as with the
    // redirect and test flags of a regex record. The returned pointer is stale as soon as more
    // codes are appended, unless it is corrected for the move.
    if (code != nullptr) {
        hlv_memzero(code, sizeof(T));
    }

    return code;
}


/* appends a null code: the program stops there */
static char *
hlv_http_rewrite_stop(hlv_http_rewrite_loc_conf_t *lcf, void *held)
{
    // held is the address of a pointer into the program that the caller will go on using; it is
    // handed on so that the pointer can follow the array if this append moves it.
    auto  *code = static_cast<uintptr_t *>(
                      hlv_http_script_add_code(lcf->codes, sizeof(uintptr_t),
                                               held));
    if (code == NULL) {
        return HLV_CONF_ERROR;
    }

    *code = (uintptr_t) NULL;

    return HLV_CONF_OK;
}


/* replacements and return texts that make an absolute redirect */
static bool
hlv_http_rewrite_is_url(hlv_str_t *value)
{
    // The length is tested before the bytes are compared, so a short value is never read past its
    // end. "$scheme" counts as a URL prefix because it expands to the protocol name.
    return (value->len >= 7 && hlv_strncmp(value->data, "http://", 7) == 0)
           || (value->len >= 8 && hlv_strncmp(value->data, "https://", 8) == 0)
           || (value->len >= 7 && hlv_strncmp(value->data, "$scheme", 7) == 0);
}


// Appends a regex record, the codes that build the replacement, an end record and, for a final
// rule, a null word. For "rewrite ^/old/(.*)$ /new/$1 last" the replacement is not a URL, so
// redirect stays 0, add_args becomes 1, and "last" adds the null word.
static char *
hlv_http_rewrite(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *lcf = static_cast<hlv_http_rewrite_loc_conf_t *>(conf);

    bool                               last;
    u_char                             errstr[HLV_MAX_CONF_ERRSTR];
    hlv_str_t                         *value;
    hlv_array_t                       *lengths;
    hlv_regex_compile_t                rc;
    hlv_http_script_compile_t          sc;
    hlv_http_script_regex_code_t      *regex;
    hlv_http_script_regex_end_code_t  *regex_end;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (value[2].len == 0) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "empty replacement");
        return HLV_CONF_ERROR;
    }

    // The record goes in before the pattern is compiled, so a bad pattern leaves a half-filled
    // record behind. The error return makes the directive fail, so that the configuration is
    // refused.
    regex = hlv_http_rewrite_code<hlv_http_script_regex_code_t>(cf, lcf);
    if (regex == NULL) {
        return HLV_CONF_ERROR;
    }

    hlv_memzero(&rc, sizeof(hlv_regex_compile_t));

    rc.pattern = value[1];
    rc.err.len = HLV_MAX_CONF_ERRSTR;
    // The buffer for the error text is on this function's stack, so rc must not be used after the
    // function returns.
    rc.err.data = errstr;

    regex->regex = hlv_http_regex_compile(cf, &rc);
    if (regex->regex == NULL) {
        return HLV_CONF_ERROR;
    }

    regex->code = hlv_http_script_regex_start_code;
    // The pattern is matched against the request URI, unlike the regex test of an "if" condition,
    // which leaves this field zero.
    regex->uri = 1;
    regex->name = value[1];

    // The last byte can be read because an empty replacement was refused above. Only the length
    // shrinks: "/new?" becomes "/new" and add_args stays 0.
    if (value[2].data[value[2].len - 1] == '?') {
        /* the request's arguments are dropped */
        value[2].len--;

    } else {
        regex->add_args = 1;
    }

    last = false;

    // This comes before the optional flag is read, so the flag can still change the result: a URL
    // with "permanent" ends with status 301 instead of 302, while a URL with "last" remains a 302
    // redirect.
    if (hlv_http_rewrite_is_url(&value[2])) {
        regex->status = HLV_HTTP_MOVED_TEMPORARILY;
        regex->redirect = 1;
        last = true;
    }

    // nelts counts the directive name too, so 4 means that the optional flag was given.
    if (cf->args->nelts == 4) {
        if (hlv_strcmp(value[3].data, "last") == 0) {
            last = true;

        } else if (hlv_strcmp(value[3].data, "break") == 0) {
            // "last" and "break" both end the program after a match; this field is the only
            // difference between their records.
            regex->break_cycle = 1;
            last = true;

        } else if (hlv_strcmp(value[3].data, "redirect") == 0) {
            regex->status = HLV_HTTP_MOVED_TEMPORARILY;
            regex->redirect = 1;
            last = true;

        } else if (hlv_strcmp(value[3].data, "permanent") == 0) {
            regex->status = HLV_HTTP_MOVED_PERMANENTLY;
            regex->redirect = 1;
            last = true;

        } else {
            hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[3]);
            return HLV_CONF_ERROR;
        }
    }

    lengths = NULL;

    sc.cf = cf;
    sc.source = &value[2];
    sc.lengths = &lengths;
    // The codes that build the replacement go straight into the program, directly behind the regex
    // record, while the codes that compute its length go to a separate array.
    sc.values = &lcf->codes;
    sc.variables = hlv_http_script_variables_count(&value[2]);
    // Compiling appends to the array that holds the record, so the record's address is handed over
    // here and must be read back from sc.main afterwards.
    sc.main = regex;
    sc.complete_lengths = 1;
    // Arguments are handled separately only for a rewrite that stays inside the server; sc.args
    // then reports the outcome, which both the regex and end records keep.
    sc.compile_args = !regex->redirect;

    if (hlv_http_script_compile(&sc) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    regex = static_cast<hlv_http_script_regex_code_t *>(sc.main);

    regex->size = sc.size;
    regex->args = sc.args;

    /*
     * Without length codes the regex code sizes the result from the
     * literal size and the captures, each counted once: a capture used
     * twice needs the codes.
     */
    regex->lengths = (sc.variables == 0 && !sc.dup_capture) ? NULL : lengths;

    // The end record runs after the replacement has been built, and it carries copies of the regex
    // record's flags, so it needs no pointer back to that record.
    regex_end = static_cast<hlv_http_script_regex_end_code_t *>(
                    hlv_http_script_add_code(
                        lcf->codes, sizeof(hlv_http_script_regex_end_code_t),
                        &regex));
    if (regex_end == NULL) {
        return HLV_CONF_ERROR;
    }

    hlv_memzero(regex_end, sizeof(hlv_http_script_regex_end_code_t));

    regex_end->code = hlv_http_script_regex_end_code;
    regex_end->uri = regex->uri;
    regex_end->args = regex->args;
    regex_end->add_args = regex->add_args;
    regex_end->redirect = regex->redirect;

    // The null word lies behind the end record, so it is reached only when the pattern matched.
    if (last && hlv_http_rewrite_stop(lcf, &regex) != HLV_CONF_OK) {
        return HLV_CONF_ERROR;
    }

    // Computed last, when nothing more will be appended, this distance covers the whole rule
    // including its null word. A URI that does not match can thus jump to the next directive; a
    // shorter distance would land on the null word and end the program. Being relative, it stays
    // right when the array moves.
    regex->next = static_cast<u_char *>(lcf->codes->elts) + lcf->codes->nelts
                  - (u_char *) regex;

    return HLV_CONF_OK;
}


// Accepts a code, a code with text, or a URL alone. "return 404" stores only the status, "return
// 301 /new" also compiles the text, and a lone URL becomes status 302 with the URL as text.
static char *
hlv_http_rewrite_return(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *lcf = static_cast<hlv_http_rewrite_loc_conf_t *>(conf);

    hlv_int_t                          status;
    hlv_str_t                         *value, *text;
    hlv_http_script_return_code_t     *ret;
    hlv_http_compile_complex_value_t   ccv;

    (void) cmd;

    ret = hlv_http_rewrite_code<hlv_http_script_return_code_t>(cf, lcf);
    if (ret == NULL) {
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    ret->code = hlv_http_script_return_code;

    status = hlv_atoi(value[1].data, value[1].len);

    // Text that is not a number is accepted only when it is the sole argument and looks like a
    // URL. With two arguments the first must be a code.
    if (status == HLV_ERROR) {
        if (cf->args->nelts == 2 && hlv_http_rewrite_is_url(&value[1])) {
            ret->status = HLV_HTTP_MOVED_TEMPORARILY;
            text = &value[1];
            goto compile;
        }

        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid return code \"%V\"", &value[1]);
        return HLV_CONF_ERROR;
    }

    /* below 100 no status line can carry it */
    if (status < 100 || status > 999) {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid return code \"%V\"", &value[1]);
        return HLV_CONF_ERROR;
    }

    ret->status = status;

    // Without a text argument ret->text keeps the zeros it was created with.
    if (cf->args->nelts == 2) {
        return HLV_CONF_OK;
    }

    text = &value[2];

compile:

    ccv.cf = cf;
    ccv.value = text;
    // The compiled text is written into the record itself. That is sound because nothing has been
    // appended to the program since ret was obtained, so the pointer still holds.
    ccv.complex_value = &ret->text;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


static char *
hlv_http_rewrite_break(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *lcf = static_cast<hlv_http_rewrite_loc_conf_t *>(conf);
    // The record is a single word, the function's address, since "break" has no operands.
    auto  *code = hlv_http_rewrite_code<uintptr_t>(cf, lcf);

    (void) cmd;

    if (code == NULL) {
        return HLV_CONF_ERROR;
    }

    *code = (uintptr_t) hlv_http_script_break_code;

    return HLV_CONF_OK;
}


// Emits the condition, then an "if" record, then the block's directives, all into the enclosing
// program. For "if ($a = b) { return 404; }" the records are variable, value, comparison, "if" and
// return. The block also gets its own configuration context, so that other directives inside it
// have somewhere to store their settings.
static char *
hlv_http_rewrite_if(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *lcf = static_cast<hlv_http_rewrite_loc_conf_t *>(conf);

    char                         *rv;
    u_char                       *elts;
    hlv_conf_t                    save;
    hlv_http_conf_ctx_t          *ctx, *pctx;
    hlv_http_core_loc_conf_t     *clcf, *pclcf;
    hlv_http_script_if_code_t    *if_code;
    hlv_http_rewrite_loc_conf_t  *nlcf;

    (void) cmd;

    pctx = static_cast<hlv_http_conf_ctx_t *>(cf->ctx);

    ctx = hlv_http_create_conf_ctx(cf, pctx, false);
    if (ctx == NULL) {
        return HLV_CONF_ERROR;
    }

    pclcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
                pctx, hlv_http_core_module);

    clcf = hlv_http_conf_ctx_loc_conf<hlv_http_core_loc_conf_t>(
               ctx, hlv_http_core_module);
    // The block is added to the enclosing level as a nameless location that borrows the parent's
    // name, which puts its configuration among the parent's locations.
    clcf->loc_conf = ctx->loc_conf;
    clcf->name = pclcf->name;
    clcf->noname = 1;

    if (hlv_http_add_location(cf, &pclcf->locations, clcf) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // The condition must be compiled before the "if" record, because that record tests the result
    // the condition leaves on the stack.
    if (hlv_http_rewrite_if_condition(cf, lcf) != HLV_CONF_OK) {
        return HLV_CONF_ERROR;
    }

    if_code = hlv_http_rewrite_code<hlv_http_script_if_code_t>(cf, lcf);
    if (if_code == NULL) {
        return HLV_CONF_ERROR;
    }

    if_code->code = hlv_http_script_if_code;

    // The array's address is remembered because parsing the block may make the array grow and
    // move, which would leave if_code pointing into the old memory.
    elts = static_cast<u_char *>(lcf->codes->elts);

    /* the block's directives are compiled inline, into this program */
    nlcf = hlv_http_conf_ctx_loc_conf<hlv_http_rewrite_loc_conf_t>(
               ctx, hlv_http_rewrite_module);
    // This has to follow the condition: until the first code is added, lcf->codes may still be
    // null, and the block would then start a program of its own.
    nlcf->codes = lcf->codes;

    save = *cf;
    cf->ctx = ctx;

    // The kind of block decides which directives are allowed inside, and whether the record
    // carries a configuration to switch to: only a location-level block has one.
    if (cf->cmd_type == HLV_HTTP_SRV_CONF) {
        if_code->loc_conf = NULL;
        cf->cmd_type = HLV_HTTP_SIF_CONF;

    } else {
        if_code->loc_conf = ctx->loc_conf;
        cf->cmd_type = HLV_HTTP_LIF_CONF;
    }

    rv = hlv_conf_parse(cf, NULL);

    *cf = save;

    // The parser's state has already been restored at this point, so the caller gets its own
    // context back on failure too.
    if (rv != HLV_CONF_OK) {
        return rv;
    }

    // The record keeps its offset when the array moves. If the array went from 1000 to 5000 and
    // the record was at 1064, it is now at 5064.
    if (elts != lcf->codes->elts) {
        if_code = (hlv_http_script_if_code_t *)
                      ((u_char *) if_code
                       + (static_cast<u_char *>(lcf->codes->elts) - elts));
    }

    // The distance spans the "if" record and everything the block added, so a false condition
    // continues with the first directive after the block.
    if_code->next = static_cast<u_char *>(lcf->codes->elts)
                    + lcf->codes->nelts - (u_char *) if_code;

    // The program belongs to the enclosing level. If the block's configuration kept it, a handler
    // entered with that configuration would run the whole program again from its start.
    nlcf->codes = NULL;

    return HLV_CONF_OK;
}


static bool
hlv_http_rewrite_word_is(hlv_str_t *word, const char *text)
{
    size_t  len = hlv_strlen(text);

    // The lengths are compared first, so "=" does not match a longer word that begins with it.
    return word->len == len && hlv_strncmp(word->data, text, len) == 0;
}


// Always returns the error value, so a caller can log and fail in one statement.
static char *
hlv_http_rewrite_invalid_condition(hlv_conf_t *cf, hlv_str_t *value)
{
    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0, "invalid condition \"%V\"", value);

    return HLV_CONF_ERROR;
}


// Strips the parentheses, then chooses between a variable test and a file test. Words are split at
// spaces, so a parenthesis may be attached or stand alone: "($a = b)" gives cur 1 and last 3,
// while "( $a = b )" gives cur 2 and last 4.
static char *
hlv_http_rewrite_if_condition(hlv_conf_t *cf, hlv_http_rewrite_loc_conf_t *lcf)
{
    u_char                        *p;
    size_t                         len;
    hlv_str_t                     *value;
    hlv_uint_t                     cur, last;
    hlv_http_script_file_code_t   *fop;

    value = hlv_array_elts<hlv_str_t>(cf->args);
    last = cf->args->nelts - 1;

    if (value[1].len < 1 || value[1].data[0] != '(') {
        return hlv_http_rewrite_invalid_condition(cf, &value[1]);
    }

    // A lone "(" is skipped as a word; otherwise it is cut off the front of the first operand.
    if (value[1].len == 1) {
        cur = 2;

    } else {
        cur = 1;
        value[1].len--;
        value[1].data++;
    }

    if (value[last].len < 1 || value[last].data[value[last].len - 1] != ')') {
        return hlv_http_rewrite_invalid_condition(cf, &value[last]);
    }

    if (value[last].len == 1) {
        last--;

    } else {
        value[last].len--;
        // The byte that held ")" becomes the terminator, so the shortened word still ends as a C
        // string.
        value[last].data[value[last].len] = '\0';
    }

    // Catches an empty condition. For "()" the first step leaves ")", the second then lowers last
    // to 0, and cur is still 1.
    if (cur > last) {
        return hlv_http_rewrite_invalid_condition(cf, &value[1]);
    }

    len = value[cur].len;
    p = value[cur].data;

    // A "$" with no name after it does not qualify and ends up as an invalid condition.
    if (len > 1 && p[0] == '$') {

        // A variable stands either alone or with exactly an operator and one operand after it.
        // This check is what allows the called function to read the next two words.
        if (cur != last && cur + 2 != last) {
            return hlv_http_rewrite_invalid_condition(cf, &value[cur]);
        }

        return hlv_http_rewrite_variable(cf, lcf, &value[cur], cur == last);
    }

    // Accepts forms such as "-f" and "!-f", which must be followed by exactly one path.
    if ((len == 2 && p[0] == '-') || (len == 3 && p[0] == '!' && p[1] == '-'))
    {
        if (cur + 1 != last) {
            return hlv_http_rewrite_invalid_condition(cf, &value[cur]);
        }

        /* the path is tested as a C string: its NUL is part of the value */
        value[last].data[value[last].len] = '\0';
        value[last].len++;

        // The path is pushed first, since the file test takes its operand from the stack. It may
        // contain variables; the added terminator is then part of the literal text after them.
        if (hlv_http_rewrite_value(cf, lcf, &value[last]) != HLV_CONF_OK) {
            return HLV_CONF_ERROR;
        }

        fop = hlv_http_rewrite_code<hlv_http_script_file_code_t>(cf, lcf);
        if (fop == NULL) {
            return HLV_CONF_ERROR;
        }

        fop->code = hlv_http_script_file_code;

        // The last letter selects the test, whether or not the word starts with "!".
        switch (p[len - 1]) {
        case 'f':
            fop->op = hlv_http_script_file_plain;
            break;
        case 'd':
            fop->op = hlv_http_script_file_dir;
            break;
        case 'e':
            fop->op = hlv_http_script_file_exists;
            break;
        case 'x':
            fop->op = hlv_http_script_file_exec;
            break;
        default:
            return hlv_http_rewrite_invalid_condition(cf, &value[cur]);
        }

        /* each negated test follows its own */
        if (p[0] == '!') {
            fop->op++;
        }

        return HLV_CONF_OK;
    }

    return hlv_http_rewrite_invalid_condition(cf, &value[cur]);
}


/* a condition on a variable: the variable alone, compared or matched */
static char *
hlv_http_rewrite_variable(hlv_conf_t *cf, hlv_http_rewrite_loc_conf_t *lcf,
    hlv_str_t *var, bool alone)
{
    u_char                         errstr[HLV_MAX_CONF_ERRSTR];
    hlv_int_t                      index;
    hlv_str_t                      name, *op, *arg;
    uintptr_t                     *code;
    hlv_regex_compile_t            rc;
    hlv_http_script_var_code_t    *var_code;
    hlv_http_script_regex_code_t  *regex;

    // Skips the "$", since variables are looked up by their bare names.
    name.len = var->len - 1;
    name.data = var->data + 1;

    index = hlv_http_get_variable_index(cf, &name);
    if (index == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    var_code = hlv_http_rewrite_code<hlv_http_script_var_code_t>(cf, lcf);
    if (var_code == NULL) {
        return HLV_CONF_ERROR;
    }

    var_code->code = hlv_http_script_var_code;
    var_code->index = index;

    // A variable alone needs no further code: its value stays on the stack as the result of the
    // condition.
    if (alone) {
        return HLV_CONF_OK;
    }

    // The operator and operand are the words next to var in the argument array, so var must point
    // into that array and not to a copy.
    op = &var[1];
    arg = &var[2];

    if (hlv_http_rewrite_word_is(op, "=") || hlv_http_rewrite_word_is(op, "!="))
    {
        // The operand is pushed on top of the variable, so the comparison finds both on the stack.
        if (hlv_http_rewrite_value(cf, lcf, arg) != HLV_CONF_OK) {
            return HLV_CONF_ERROR;
        }

        code = hlv_http_rewrite_code<uintptr_t>(cf, lcf);
        if (code == NULL) {
            return HLV_CONF_ERROR;
        }

        *code = (op->len == 1) ? (uintptr_t) hlv_http_script_equal_code
                               : (uintptr_t) hlv_http_script_not_equal_code;
        return HLV_CONF_OK;
    }

    if (hlv_http_rewrite_word_is(op, "~") || hlv_http_rewrite_word_is(op, "~*")
        || hlv_http_rewrite_word_is(op, "!~")
        || hlv_http_rewrite_word_is(op, "!~*"))
    {
        regex = hlv_http_rewrite_code<hlv_http_script_regex_code_t>(cf, lcf);
        if (regex == NULL) {
            return HLV_CONF_ERROR;
        }

        hlv_memzero(&rc, sizeof(hlv_regex_compile_t));

        rc.pattern = *arg;
        rc.err.len = HLV_MAX_CONF_ERRSTR;
        rc.err.data = errstr;

        // The operator's ends carry the options: a final "*" ignores case and a leading "!"
        // negates the test, so "!~*" does both.
        if (op->data[op->len - 1] == '*') {
            rc.options = HLV_REGEX_CASELESS;
        }

        regex->regex = hlv_http_regex_compile(cf, &rc);
        if (regex->regex == NULL) {
            return HLV_CONF_ERROR;
        }

        regex->code = hlv_http_script_regex_start_code;
        // A test has no replacement codes behind it, so the next record follows directly whether
        // or not the pattern matches.
        regex->next = sizeof(hlv_http_script_regex_code_t);
        regex->test = 1;
        regex->negative_test = op->data[0] == '!';
        regex->name = *arg;

        return HLV_CONF_OK;
    }

    hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                       "unexpected \"%V\" in condition", op);

    return HLV_CONF_ERROR;
}


// Registers the variable, then emits the code for its value followed by the code that stores it.
static char *
hlv_http_rewrite_set(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *lcf = static_cast<hlv_http_rewrite_loc_conf_t *>(conf);

    hlv_int_t                            index;
    hlv_str_t                           *value;
    hlv_http_variable_t                 *v;
    hlv_http_script_var_code_t          *vcode;
    hlv_http_script_var_handler_code_t  *vhcode;

    (void) cmd;

    value = hlv_array_elts<hlv_str_t>(cf->args);

    if (value[1].data[0] != '$') {
        hlv_conf_log_error(HLV_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", &value[1]);
        return HLV_CONF_ERROR;
    }

    value[1].len--;
    value[1].data++;

    v = hlv_http_add_variable(cf, &value[1],
                              HLV_HTTP_VAR_CHANGEABLE|HLV_HTTP_VAR_WEAK);
    if (v == NULL) {
        return HLV_CONF_ERROR;
    }

    index = hlv_http_get_variable_index(cf, &value[1]);
    if (index == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    // A variable that already has a getter, from an earlier "set" or from elsewhere, keeps it and
    // its data. Otherwise the fallback getter is installed, with the index it needs to find the
    // name.
    if (v->get_handler == NULL) {
        v->get_handler = hlv_http_rewrite_var;
        v->data = index;
    }

    if (hlv_http_rewrite_value(cf, lcf, &value[2]) != HLV_CONF_OK) {
        return HLV_CONF_ERROR;
    }

    // A variable with its own setter is assigned through that function, and the record carries the
    // setter's data; other variables are stored by index.
    if (v->set_handler) {
        vhcode = hlv_http_rewrite_code<hlv_http_script_var_handler_code_t>(
                     cf, lcf);
        if (vhcode == NULL) {
            return HLV_CONF_ERROR;
        }

        vhcode->code = hlv_http_script_var_set_handler_code;
        vhcode->handler = v->set_handler;
        vhcode->data = v->data;

        return HLV_CONF_OK;
    }

    vcode = hlv_http_rewrite_code<hlv_http_script_var_code_t>(cf, lcf);
    if (vcode == NULL) {
        return HLV_CONF_ERROR;
    }

    vcode->code = hlv_http_script_set_var_code;
    vcode->index = (uintptr_t) index;

    return HLV_CONF_OK;
}


/* pushes a value: a constant, or one evaluated by the codes after it */
static char *
hlv_http_rewrite_value(hlv_conf_t *cf, hlv_http_rewrite_loc_conf_t *lcf,
    hlv_str_t *value)
{
    hlv_uint_t                             n;
    hlv_array_t                           *lengths;
    hlv_http_script_compile_t              sc;
    hlv_http_script_value_code_t          *val;
    hlv_http_script_complex_value_code_t  *complex;

    n = hlv_http_script_variables_count(value);

    if (n == 0) {
        val = hlv_http_rewrite_code<hlv_http_script_value_code_t>(cf, lcf);
        if (val == NULL) {
            return HLV_CONF_ERROR;
        }

        val->code = hlv_http_script_value_code;
        // The number is worked out once, here: "10" gives the number 10 along with a text of 2
        // bytes. Text that is not a number is no error, so the result is deliberately not checked.
        val->value = (uintptr_t) hlv_atoi(value->data, value->len);
        val->text_len = (uintptr_t) value->len;
        // The record points at the argument's bytes instead of copying them, so they must live as
        // long as the program.
        val->text_data = (uintptr_t) value->data;

        return HLV_CONF_OK;
    }

    complex = hlv_http_rewrite_code<hlv_http_script_complex_value_code_t>(
                  cf, lcf);
    if (complex == NULL) {
        return HLV_CONF_ERROR;
    }

    complex->code = hlv_http_script_complex_value_code;

    lengths = NULL;

    sc.cf = cf;
    sc.source = value;
    sc.lengths = &lengths;
    sc.values = &lcf->codes;
    sc.variables = n;
    sc.main = complex;
    sc.complete_lengths = 1;

    if (hlv_http_script_compile(&sc) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    // Compiling may have moved the program, so the record is fetched again from sc.main before the
    // length codes are attached to it.
    complex = static_cast<hlv_http_script_complex_value_code_t *>(sc.main);
    complex->lengths = lengths;

    return HLV_CONF_OK;
}
