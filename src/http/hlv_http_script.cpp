/*
 * Compiles configuration strings made of literal text, $variables and $1 to $9 captures into code
 * programs, and runs those programs for a request. A program is a byte array of records that begin
 * with a function pointer; the engine's ip selects the record to run, each function moves ip on,
 * and a zero word ends the run. The lengths program runs first to size a pool buffer, then the
 * values program writes through pos without checking bounds, so both must agree on every record.
 * The codes in the second half serve rewrite programs and pass values between themselves on the
 * stack at sp.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>


static hlv_int_t hlv_http_script_init_arrays(hlv_http_script_compile_t *sc);
static hlv_int_t hlv_http_script_done(hlv_http_script_compile_t *sc);
static hlv_int_t hlv_http_script_add_var_code(hlv_http_script_compile_t *sc,
    hlv_str_t *name);
static hlv_int_t hlv_http_script_add_args_code(hlv_http_script_compile_t *sc);
static hlv_int_t hlv_http_script_add_capture_code(
    hlv_http_script_compile_t *sc, hlv_uint_t n);
static hlv_int_t hlv_http_script_add_full_name_code(
    hlv_http_script_compile_t *sc);


// A program of nothing but the ending zero word. The run loops test the word at ip before each
// call, so a code that must stop a program points ip at such a word instead of returning a result.
uintptr_t  hlv_http_script_exit_code = (uintptr_t) NULL;


/* a code's record, rounded up so the next one is pointer-aligned */
static inline size_t
hlv_http_script_code_size(size_t size)
{
    // With 8-byte pointers a record of 21 bytes takes 24, and one of 24 stays 24. The adding and
    // the running side must both use this rounding, or ip would land inside a record.
    return hlv_align(size, sizeof(uintptr_t));
}


// Marks the variables used by one value as not yet evaluated, if they are no_cacheable, so that
// the coming run sees fresh values. Other variables keep theirs.
void
hlv_http_script_flush_complex_value(hlv_http_request_t *r,
    hlv_http_complex_value_t *val)
{
    hlv_uint_t  *index;

    index = val->flushes;

    if (index == NULL) {
        return;
    }

    // The list has no count: hlv_http_compile_complex_value() ends it with -1. A value without
    // variables has no list at all, hence the NULL test above.
    while (*index != (hlv_uint_t) -1) {

        if (r->variables[*index].no_cacheable) {
            r->variables[*index].valid = 0;
            r->variables[*index].not_found = 0;
        }

        index++;
    }
}


// Evaluates a compiled value for one request. The result is either the configuration's own string
// or a buffer from the request pool.
hlv_int_t
hlv_http_complex_value(hlv_http_request_t *r, hlv_http_complex_value_t *val,
    hlv_str_t *value)
{
    size_t                        len;
    hlv_http_script_code_pt       code;
    hlv_http_script_len_code_pt   lcode;
    hlv_http_script_engine_t      e;

    // No lengths program means constant text. The string is handed out without copying, so its
    // bytes are shared by all requests and callers must not write to them.
    if (val->lengths == NULL) {
        *value = val->value;
        return HLV_OK;
    }

    // The flush comes once, before both passes, and not between them: a variable that changed its
    // length after the first pass would no longer fit the buffer.
    hlv_http_script_flush_complex_value(r, val);

    e.ip = static_cast<u_char *>(val->lengths);
    e.request = r;
    // Tells hlv_http_script_read_var() that the flush is already done, so the codes need not ask
    // for another one.
    e.flushed = 1;

    len = 0;

    while (*(uintptr_t *) e.ip) {
        lcode = *(hlv_http_script_len_code_pt *) e.ip;
        len += lcode(&e);
    }

    value->len = len;
    value->data = hlv_pnalloc_type<u_char>(r->pool, len);
    if (value->data == NULL) {
        return HLV_ERROR;
    }

    // The engine is reused for the second pass; only ip and the output fields are set anew.
    e.ip = static_cast<u_char *>(val->values);
    e.pos = value->data;
    // The result is read back from e.buf, not from value, because a full name code may replace the
    // buffer with another string of a different length.
    e.buf = *value;

    while (*(uintptr_t *) e.ip) {
        code = *(hlv_http_script_code_pt *) e.ip;
        code(&e);
    }

    *value = e.buf;

    return HLV_OK;
}


// Gives a size from a value that may hold variables. A missing value, a failed evaluation and text
// that is no size all give default_value, so a bad variable does not fail the request here.
size_t
hlv_http_complex_value_size(hlv_http_request_t *r,
    hlv_http_complex_value_t *val, size_t default_value)
{
    ssize_t    size;
    hlv_str_t  value;

    if (val == NULL) {
        return default_value;
    }

    // A constant was parsed once at configuration time by hlv_http_set_complex_value_size_slot().
    // A constant compiled in another way must have u.size filled in before it gets here.
    if (val->lengths == NULL) {
        return val->u.size;
    }

    if (hlv_http_complex_value(r, val, &value) != HLV_OK) {
        return default_value;
    }

    size = hlv_parse_size(&value);

    if (size == HLV_ERROR) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "invalid size \"%V\"", &value);
        return default_value;
    }

    return size;
}


// Turns ccv->value into a complex value: plain text is just stored, while text with a "$" also
// gets its two programs and its flush list. The counts made first serve to size the arrays and to
// tell the two cases apart.
hlv_int_t
hlv_http_compile_complex_value(hlv_http_compile_complex_value_t *ccv)
{
    hlv_str_t                  *v;
    hlv_uint_t                  i, n, nv, nc;
    hlv_array_t                 flushes, lengths, values, *pf, *pl, *pv;
    hlv_http_script_compile_t   sc;

    v = ccv->value;

    nv = 0;
    nc = 0;

    for (i = 0; i < v->len; i++) {
        if (v->data[i] == '$') {
            // "$1" to "$9" are captures; any other "$", even a last one, counts as a variable. For
            // "$1/$host" this gives nc = 1 and nv = 1. Wrong names are not caught here but in
            // hlv_http_script_compile().
            if (i + 1 < v->len && v->data[i + 1] >= '1'
                && v->data[i + 1] <= '9')
            {
                nc++;

            } else {
                nv++;
            }
        }
    }

    // Text that does not begin with a variable can get its path prefix now. Clearing both flags
    // then keeps hlv_http_script_done() from adding a code that would do it again per request. A
    // value such as "$dir/file" may turn out absolute, so its prefix has to wait until the
    // variable is known.
    if ((v->len == 0 || v->data[0] != '$')
        && (ccv->conf_prefix || ccv->root_prefix))
    {
        if (hlv_conf_full_name(ccv->cf->cycle, v, ccv->conf_prefix) != HLV_OK)
        {
            return HLV_ERROR;
        }

        ccv->conf_prefix = 0;
        ccv->root_prefix = 0;
    }

    // Stored after the prefix step, so that a constant holds the full name. The NULL pointers are
    // what marks the value as constant until the programs are ready.
    ccv->complex_value->value = *v;
    ccv->complex_value->flushes = NULL;
    ccv->complex_value->lengths = NULL;
    ccv->complex_value->values = NULL;

    if (nv == 0 && nc == 0) {
        return HLV_OK;
    }

    // One element more than there are variables, which leaves room for the -1 written behind the
    // list below.
    n = nv + 1;

    if (hlv_array_init(&flushes, ccv->cf->pool, n, sizeof(hlv_uint_t))
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // Room for text before and after each variable, the variable itself and the ending word.
    // Captures are not counted, so this is a starting size and the array may still grow.
    n = nv * (2 * sizeof(hlv_http_script_copy_code_t)
                  + sizeof(hlv_http_script_var_code_t))
        + sizeof(uintptr_t);

    if (hlv_array_init(&lengths, ccv->cf->pool, n, 1) != HLV_OK) {
        return HLV_ERROR;
    }

    // The values program also holds the literal text, so the source length is added and the sum
    // rounded up to a whole word. For "$1" with 8-byte words: 8 + 2 + 7 = 17, which is cut to 16.
    n = (nv * (2 * sizeof(hlv_http_script_copy_code_t)
                   + sizeof(hlv_http_script_var_code_t))
                + sizeof(uintptr_t)
                + v->len
                + sizeof(uintptr_t) - 1)
            & ~(sizeof(uintptr_t) - 1);

    if (hlv_array_init(&values, ccv->cf->pool, n, 1) != HLV_OK) {
        return HLV_ERROR;
    }

    // The array headers live on this stack frame and only their elements are kept. As these
    // pointers are not NULL, hlv_http_script_init_arrays() uses the arrays as they are.
    pf = &flushes;
    pl = &lengths;
    pv = &values;

    sc.cf = ccv->cf;
    sc.source = v;
    sc.flushes = &pf;
    sc.lengths = &pl;
    sc.values = &pv;
    // Asks hlv_http_script_done() for the zero word after both programs. Without it the run loops
    // would read on past the last record.
    sc.complete_lengths = 1;
    sc.complete_values = 1;
    sc.zero = ccv->zero;
    sc.conf_prefix = ccv->conf_prefix;
    sc.root_prefix = ccv->root_prefix;

    if (hlv_http_script_compile(&sc) != HLV_OK) {
        return HLV_ERROR;
    }

    // A value with captures only, such as "$1", has no variables to flush and keeps a NULL list.
    if (flushes.nelts) {
        ccv->complex_value->flushes = static_cast<hlv_uint_t *>(flushes.elts);
        ccv->complex_value->flushes[flushes.nelts] = (hlv_uint_t) -1;
    }

    // The elements are taken only after compiling, since an array that grew may have moved.
    ccv->complex_value->lengths = lengths.elts;
    ccv->complex_value->values = values.elts;

    return HLV_OK;
}


/* the slot setters: "field" is the pointer at the command's offset */

static hlv_http_complex_value_t **
hlv_http_cv_field(hlv_command_t *cmd, void *conf)
{
    return (hlv_http_complex_value_t **) ((char *) conf + cmd->offset);
}


// Common part of the setters: allocates the value in the configuration pool and compiles the
// directive's first argument into it. value[0] is the directive's name.
static char *
hlv_http_set_cv(hlv_conf_t *cf, hlv_http_complex_value_t **cv,
    hlv_uint_t zero)
{
    hlv_str_t                         *value;
    hlv_http_compile_complex_value_t   ccv;

    *cv = hlv_palloc_type<hlv_http_complex_value_t>(cf->pool);
    if (*cv == NULL) {
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = *cv;
    ccv.zero = zero;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}


// Accepts a field that is NULL or unset, so it serves configurations with either starting value.
// Any other pointer means that the directive was given before.
char *
hlv_http_set_complex_value_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_http_complex_value_t  **cv = hlv_http_cv_field(cmd, conf);

    if (*cv != NULL && *cv != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    return hlv_http_set_cv(cf, cv, 0);
}


// As the plain setter, but the result ends with a NUL byte that is counted in its length. Here the
// field must start as HLV_CONF_UNSET_PTR; a NULL field is reported as a duplicate.
char *
hlv_http_set_complex_value_zero_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    hlv_http_complex_value_t  **cv = hlv_http_cv_field(cmd, conf);

    if (*cv != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    return hlv_http_set_cv(cf, cv, 1);
}


// Compiles the argument and, if it is constant, parses its size at once, so that a wrong size
// stops the configuration and not a request.
char *
hlv_http_set_complex_value_size_slot(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf)
{
    char                       *rv;
    hlv_http_complex_value_t  **cv = hlv_http_cv_field(cmd, conf);

    rv = hlv_http_set_complex_value_slot(cf, cmd, conf);

    if (rv != HLV_CONF_OK) {
        return rv;
    }

    // With variables the text is known only per request; hlv_http_complex_value_size() parses it
    // then.
    if ((*cv)->lengths) {
        return HLV_CONF_OK;
    }

    ssize_t  size = hlv_parse_size(&(*cv)->value);

    if (size == HLV_ERROR) {
        return (char *) "invalid value";
    }

    (*cv)->u.size = (size_t) size;

    return HLV_CONF_OK;
}


// Collects conditions for hlv_http_test_predicates() and its required twin. Each argument becomes
// one array element, and a directive given again adds to the same array instead of being a
// duplicate.
char *
hlv_http_set_predicate_slot(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_str_t                         *value;
    hlv_uint_t                         i;
    hlv_array_t                      **a;
    hlv_http_complex_value_t          *cv;
    hlv_http_compile_complex_value_t   ccv;

    a = (hlv_array_t **) ((char *) conf + cmd->offset);

    if (*a == HLV_CONF_UNSET_PTR) {
        *a = hlv_array_create(cf->pool, 1, sizeof(hlv_http_complex_value_t));
        if (*a == NULL) {
            return HLV_CONF_ERROR;
        }
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    for (i = 1; i < cf->args->nelts; i++) {
        cv = hlv_array_push_type<hlv_http_complex_value_t>(*a);
        if (cv == NULL) {
            return HLV_CONF_ERROR;
        }

        // The structure is used again for each argument; the reset clears the zero and prefix
        // options, so conditions are compiled as plain text.
        ccv = {};

        ccv.cf = cf;
        ccv.value = &value[i];
        ccv.complex_value = cv;

        if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
            return HLV_CONF_ERROR;
        }
    }

    return HLV_CONF_OK;
}


// Counts each "$", captures included, so "$1-$host" gives 2. The number is an estimate for sizing
// arrays, not a check of the syntax.
hlv_uint_t
hlv_http_script_variables_count(hlv_str_t *value)
{
    hlv_uint_t  i, n;

    for (n = 0, i = 0; i < value->len; i++) {
        if (value->data[i] == '$') {
            n++;
        }
    }

    return n;
}


// Splits the source into variables, captures, an argument mark and literal text, and appends one
// record to each program per piece. "/a/$1?x=$arg" with compile_args set gives text "/a/", capture
// 1, the mark, text "x=" and a variable. Each turn of the loop takes at least one character, so it
// ends.
hlv_int_t
hlv_http_script_compile(hlv_http_script_compile_t *sc)
{
    u_char       ch;
    hlv_str_t    name;
    hlv_uint_t   i, bracket;

    if (hlv_http_script_init_arrays(sc) != HLV_OK) {
        return HLV_ERROR;
    }

    for (i = 0; i < sc->source->len; /* void */ ) {

        name.len = 0;

        if (sc->source->data[i] == '$') {

            if (++i == sc->source->len) {
                goto invalid_variable;
            }

            // Captures have one digit: "$10" is capture 1 followed by the text "0". "$0" does not
            // match and goes on as a variable named "0".
            if (sc->source->data[i] >= '1' && sc->source->data[i] <= '9') {
                hlv_uint_t  n = sc->source->data[i] - '0';

                // Bit n stands for capture n, so "$1$3" gives 2 + 8 = 10. Meeting a bit again sets
                // dup_capture, which tells the caller that a size counting each capture once will
                // not do.
                if (sc->captures_mask & ((hlv_uint_t) 1 << n)) {
                    sc->dup_capture = 1;
                }

                sc->captures_mask |= (hlv_uint_t) 1 << n;

                if (hlv_http_script_add_capture_code(sc, n) != HLV_OK) {
                    return HLV_ERROR;
                }

                i++;

                continue;
            }

            if (sc->source->data[i] == '{') {
                bracket = 1;

                if (++i == sc->source->len) {
                    goto invalid_variable;
                }

                name.data = &sc->source->data[i];

            } else {
                bracket = 0;
                name.data = &sc->source->data[i];
            }

            // The name ends at the first character that is not a letter, digit or underscore.
            // Brackets let text follow directly: "${a}b" is variable "a" and text "b", while "$ab"
            // is variable "ab".
            for ( /* void */ ; i < sc->source->len; i++, name.len++) {
                ch = sc->source->data[i];

                if (ch == '}' && bracket) {
                    i++;
                    bracket = 0;
                    break;
                }

                if ((ch >= 'A' && ch <= 'Z')
                    || (ch >= 'a' && ch <= 'z')
                    || (ch >= '0' && ch <= '9')
                    || ch == '_')
                {
                    continue;
                }

                break;
            }

            // Still set if the text ended or a foreign character came before "}", so "${a" and
            // "${a-b}" both fail here. "${}" passes and is caught by the length test that follows.
            if (bracket) {
                hlv_conf_log_error(HLV_LOG_EMERG, sc->cf, 0,
                                   "the closing bracket in \"%V\" "
                                   "variable is missing", &name);
                return HLV_ERROR;
            }

            if (name.len == 0) {
                goto invalid_variable;
            }

            sc->variables++;

            if (hlv_http_script_add_var_code(sc, &name) != HLV_OK) {
                return HLV_ERROR;
            }

            continue;
        }

        // Only the first "?" starts the arguments; with compile_args cleared, later ones are
        // copied as text. The "?" itself is not put into the values program.
        if (sc->source->data[i] == '?' && sc->compile_args) {
            sc->args = 1;
            sc->compile_args = 0;

            if (hlv_http_script_add_args_code(sc) != HLV_OK) {
                return HLV_ERROR;
            }

            i++;

            continue;
        }

        name.data = &sc->source->data[i];

        while (i < sc->source->len) {

            if (sc->source->data[i] == '$') {
                break;
            }

            // args records that a "?" was seen in either mode. With compile_args set the text
            // stops before it, and the next turn of the outer loop handles it as the mark.
            if (sc->source->data[i] == '?') {

                sc->args = 1;

                if (sc->compile_args) {
                    break;
                }
            }

            i++;
            name.len++;
        }

        // size sums the literal text only. hlv_http_script_regex_size() starts from such a size
        // and adds the captures.
        sc->size += name.len;

        // The last argument is true if the text reaches the end of the source; the closing NUL can
        // then go into the same record.
        if (hlv_http_script_add_copy_code(sc, &name, (i == sc->source->len))
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    return hlv_http_script_done(sc);

invalid_variable:

    hlv_conf_log_error(HLV_LOG_EMERG, sc->cf, 0, "invalid variable name");

    return HLV_ERROR;
}


// Runs a pair of programs without a complex value around them. len on entry is the number of bytes
// already counted by the caller, and the lengths codes add to it. Returns the end of the written
// bytes, or NULL if the allocation fails; value->len is the size of the buffer, which can be
// larger than what was written.
u_char *
hlv_http_script_run(hlv_http_request_t *r, hlv_str_t *value,
    void *code_lengths, size_t len, void *code_values)
{
    hlv_uint_t                    i;
    hlv_http_script_code_pt       code;
    hlv_http_script_len_code_pt   lcode;
    hlv_http_script_engine_t      e;
    hlv_http_core_main_conf_t    *cmcf;

    cmcf = hlv_http_get_module_main_conf<hlv_http_core_main_conf_t>(
               r, hlv_http_core_module);

    // There is no list of the variables used here, so all no_cacheable ones are flushed.
    for (i = 0; i < cmcf->variables.nelts; i++) {
        if (r->variables[i].no_cacheable) {
            r->variables[i].valid = 0;
            r->variables[i].not_found = 0;
        }
    }

    e.ip = static_cast<u_char *>(code_lengths);
    e.request = r;
    e.flushed = 1;

    while (*(uintptr_t *) e.ip) {
        lcode = *(hlv_http_script_len_code_pt *) e.ip;
        len += lcode(&e);
    }

    value->len = len;
    value->data = hlv_pnalloc_type<u_char>(r->pool, len);
    if (value->data == NULL) {
        return NULL;
    }

    e.ip = static_cast<u_char *>(code_values);
    e.pos = value->data;

    while (*(uintptr_t *) e.ip) {
        code = *(hlv_http_script_code_pt *) e.ip;
        code(&e);
    }

    return e.pos;
}


// The same flush for an index list kept as an array: its count is in nelts, so no -1 is needed.
void
hlv_http_script_flush_no_cacheable_variables(hlv_http_request_t *r,
    hlv_array_t *indices)
{
    hlv_uint_t  n, *index;

    if (indices == NULL) {
        return;
    }

    index = static_cast<hlv_uint_t *>(indices->elts);

    for (n = 0; n < indices->nelts; n++) {
        if (r->variables[index[n]].no_cacheable) {
            r->variables[index[n]].valid = 0;
            r->variables[index[n]].not_found = 0;
        }
    }
}


// Creates the arrays that the caller left NULL and leaves existing ones alone, so a program can be
// appended to one already begun. flushes itself may be NULL if no list is wanted; lengths and
// values must always point to a pointer.
static hlv_int_t
hlv_http_script_init_arrays(hlv_http_script_compile_t *sc)
{
    hlv_uint_t   n;

    if (sc->flushes && *sc->flushes == NULL) {
        n = sc->variables ? sc->variables : 1;
        *sc->flushes = hlv_array_create(sc->cf->pool, n, sizeof(hlv_uint_t));
        if (*sc->flushes == NULL) {
            return HLV_ERROR;
        }
    }

    if (*sc->lengths == NULL) {
        n = sc->variables * (2 * sizeof(hlv_http_script_copy_code_t)
                             + sizeof(hlv_http_script_var_code_t))
            + sizeof(uintptr_t);

        *sc->lengths = hlv_array_create(sc->cf->pool, n, 1);
        if (*sc->lengths == NULL) {
            return HLV_ERROR;
        }
    }

    if (*sc->values == NULL) {
        n = (sc->variables * (2 * sizeof(hlv_http_script_copy_code_t)
                              + sizeof(hlv_http_script_var_code_t))
                + sizeof(uintptr_t)
                + sc->source->len
                + sizeof(uintptr_t) - 1)
            & ~(sizeof(uintptr_t) - 1);

        *sc->values = hlv_array_create(sc->cf->pool, n, 1);
        if (*sc->values == NULL) {
            return HLV_ERROR;
        }
    }

    // Until here variables was the caller's estimate; from now on the compiler counts the ones it
    // really finds.
    sc->variables = 0;

    return HLV_OK;
}


// Closes the programs. The order matters: the NUL belongs to the text, the full name code works on
// the finished text, and the zero word must come last.
static hlv_int_t
hlv_http_script_done(hlv_http_script_compile_t *sc)
{
    hlv_str_t    zero;
    uintptr_t   *code;

    // Still set only if the source did not end in literal text; otherwise
    // hlv_http_script_add_copy_code() has already added the NUL and cleared the flag.
    if (sc->zero) {

        zero.len = 1;
        zero.data = (u_char *) "\0";

        if (hlv_http_script_add_copy_code(sc, &zero, 0) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    if (sc->conf_prefix || sc->root_prefix) {
        if (hlv_http_script_add_full_name_code(sc) != HLV_OK) {
            return HLV_ERROR;
        }
    }

    // A caller that wants to append more records leaves the complete flags off and writes the
    // ending word itself.
    if (sc->complete_lengths) {
        code = static_cast<uintptr_t *>(
                   hlv_http_script_add_code(*sc->lengths, sizeof(uintptr_t),
                                            NULL));
        if (code == NULL) {
            return HLV_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    if (sc->complete_values) {
        code = static_cast<uintptr_t *>(
                   hlv_http_script_add_code(*sc->values, sizeof(uintptr_t),
                                            &sc->main));
        if (code == NULL) {
            return HLV_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    return HLV_OK;
}


// Appends a record to a program and creates the array at the first call. The returned pointer
// holds only until the next append, which may move the array.
void *
hlv_http_script_start_code(hlv_pool_t *pool, hlv_array_t **codes, size_t size)
{
    if (*codes == NULL) {
        *codes = hlv_array_create(pool, 256, 1);
        if (*codes == NULL) {
            return NULL;
        }
    }

    return hlv_array_push_n(*codes, size);
}


// Appends size bytes and returns their start. code, if given, is the address of a pointer into the
// same array, not the pointer itself: if the elements move from 1000 to 5000, a pointer to 1040
// becomes 5040. Other pointers into the array are not adjusted and must not be used after a call.
void *
hlv_http_script_add_code(hlv_array_t *codes, size_t size, void *code)
{
    u_char  *elts, **p;
    void    *n;

    elts = static_cast<u_char *>(codes->elts);

    n = hlv_array_push_n(codes, size);
    if (n == NULL) {
        return NULL;
    }

    /*
     * the array moved: a code record that points into it moves along;
     * one that points nowhere (its user keeps no start) stays so
     */
    if (code && elts != codes->elts) {
        p = static_cast<u_char **>(code);

        if (*p) {
            *p += static_cast<u_char *>(codes->elts) - elts;
        }
    }

    return n;
}


// Gives the new record its type. size is passed apart from T because a copy record carries its
// text behind the structure. main belongs to the values array, so calls for the lengths array pass
// NULL.
template <typename T>
static T *
hlv_http_script_emit(hlv_array_t *codes, size_t size, void *main)
{
    return static_cast<T *>(hlv_http_script_add_code(codes, size, main));
}


// Adds literal text to both programs: the lengths record holds just the number, the values record
// also holds the bytes, so the source is not needed when the program runs.
hlv_int_t
hlv_http_script_add_copy_code(hlv_http_script_compile_t *sc, hlv_str_t *value,
    hlv_uint_t last)
{
    u_char                       *p;
    size_t                        size, len, zero;
    hlv_http_script_copy_code_t  *code;

    zero = (sc->zero && last);
    len = value->len + zero;

    code = hlv_http_script_emit<hlv_http_script_copy_code_t>(
               *sc->lengths, sizeof(hlv_http_script_copy_code_t), NULL);
    if (code == NULL) {
        return HLV_ERROR;
    }

    // The field has the type of a values code, but the first pass reads it back as
    // hlv_http_script_len_code_pt. Records of the two programs must therefore never be mixed.
    code->code = (hlv_http_script_code_pt) (void *)
                     hlv_http_script_copy_len_code;
    code->len = len;

    size = hlv_http_script_code_size(sizeof(hlv_http_script_copy_code_t)
                                     + len);

    code = hlv_http_script_emit<hlv_http_script_copy_code_t>(
               *sc->values, size, &sc->main);
    if (code == NULL) {
        return HLV_ERROR;
    }

    code->code = hlv_http_script_copy_code;
    code->len = len;

    // value->len is used here and not len, since the NUL is no part of the source; it is written
    // separately below.
    p = hlv_cpymem((u_char *) code + sizeof(hlv_http_script_copy_code_t),
                   value->data, value->len);

    if (zero) {
        *p = '\0';
        // Cleared so that hlv_http_script_done() does not add a second NUL.
        sc->zero = 0;
    }

    return HLV_OK;
}


// The lengths record has no text behind it, so ip moves by the bare structure, unlike in
// hlv_http_script_copy_code().
size_t
hlv_http_script_copy_len_code(hlv_http_script_engine_t *e)
{
    hlv_http_script_copy_code_t  *code;

    code = (hlv_http_script_copy_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_copy_code_t);

    return code->len;
}


void
hlv_http_script_copy_code(hlv_http_script_engine_t *e)
{
    u_char                       *p;
    hlv_http_script_copy_code_t  *code;

    code = (hlv_http_script_copy_code_t *) e->ip;

    p = e->pos;

    // skip suppresses the output only. ip has to move in any case, or the same record would run
    // again.
    if (!e->skip) {
        e->pos = hlv_cpymem(p, e->ip + sizeof(hlv_http_script_copy_code_t),
                          code->len);
    }

    e->ip += hlv_http_script_code_size(sizeof(hlv_http_script_copy_code_t)
                                       + code->len);
}


// Resolves the name to an index while the configuration is read, so requests need no lookup by
// name. The index goes into the flush list and into both records.
static hlv_int_t
hlv_http_script_add_var_code(hlv_http_script_compile_t *sc, hlv_str_t *name)
{
    hlv_int_t                    index, *p;
    hlv_http_script_var_code_t  *code;

    index = hlv_http_get_variable_index(sc->cf, name);

    if (index == HLV_ERROR) {
        return HLV_ERROR;
    }

    if (sc->flushes) {
        p = hlv_array_push_type<hlv_int_t>(*sc->flushes);
        if (p == NULL) {
            return HLV_ERROR;
        }

        *p = index;
    }

    code = hlv_http_script_emit<hlv_http_script_var_code_t>(
               *sc->lengths, sizeof(hlv_http_script_var_code_t), NULL);
    if (code == NULL) {
        return HLV_ERROR;
    }

    code->code = (hlv_http_script_code_pt) (void *)
                     hlv_http_script_copy_var_len_code;
    code->index = (uintptr_t) index;

    code = hlv_http_script_emit<hlv_http_script_var_code_t>(
               *sc->values, sizeof(hlv_http_script_var_code_t), &sc->main);
    if (code == NULL) {
        return HLV_ERROR;
    }

    code->code = hlv_http_script_copy_var_code;
    code->index = (uintptr_t) index;

    return HLV_OK;
}


// Both passes read through here, so they treat caching alike. Without flushed the engine makes no
// promise about earlier flushing, and the reading function that takes care of it is used.
static hlv_http_variable_value_t *
hlv_http_script_read_var(hlv_http_script_engine_t *e, hlv_uint_t index)
{
    if (e->flushed) {
        return hlv_http_get_indexed_variable(e->request, index);
    }

    return hlv_http_get_flushed_variable(e->request, index);
}


size_t
hlv_http_script_copy_var_len_code(hlv_http_script_engine_t *e)
{
    hlv_http_variable_value_t   *value;
    hlv_http_script_var_code_t  *code;

    code = (hlv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_var_code_t);

    value = hlv_http_script_read_var(e, code->index);

    if (value && !value->not_found) {
        return value->len;
    }

    // A missing variable counts as empty; the values code writes nothing for it either.
    return 0;
}


void
hlv_http_script_copy_var_code(hlv_http_script_engine_t *e)
{
    hlv_http_variable_value_t   *value;
    hlv_http_script_var_code_t  *code;

    code = (hlv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_var_code_t);

    if (e->skip) {
        return;
    }

    value = hlv_http_script_read_var(e, code->index);

    /* an empty value may have no data at all */
    if (value && !value->not_found && value->len) {
        e->pos = hlv_cpymem(e->pos, value->data, value->len);
    }
}


// These records are a single word, the function pointer, which is why their codes move ip by
// sizeof(uintptr_t).
static hlv_int_t
hlv_http_script_add_args_code(hlv_http_script_compile_t *sc)
{
    uintptr_t  *code;

    code = hlv_http_script_emit<uintptr_t>(*sc->lengths, sizeof(uintptr_t),
                                           NULL);
    if (code == NULL) {
        return HLV_ERROR;
    }

    *code = (uintptr_t) hlv_http_script_mark_args_code;

    code = hlv_http_script_emit<uintptr_t>(*sc->values, sizeof(uintptr_t),
                                           &sc->main);
    if (code == NULL) {
        return HLV_ERROR;
    }

    *code = (uintptr_t) hlv_http_script_start_args_code;

    return HLV_OK;
}


// Sets is_args so that captures after the mark are measured escaped, as the values pass will write
// them. The 1 counts the "?", for which no byte is written, so the total is one above the real
// length.
size_t
hlv_http_script_mark_args_code(hlv_http_script_engine_t *e)
{
    e->is_args = 1;
    e->ip += sizeof(uintptr_t);

    return 1;
}


void
hlv_http_script_start_args_code(hlv_http_script_engine_t *e)
{
    e->is_args = 1;
    // Remembers where the arguments begin in the buffer; hlv_http_script_regex_end_code() splits
    // the URI from them there.
    e->args = e->pos;
    e->ip += sizeof(uintptr_t);
}


// Adds a capture to both programs and keeps the highest number seen in ncaptures.
static hlv_int_t
hlv_http_script_add_capture_code(hlv_http_script_compile_t *sc, hlv_uint_t n)
{
    hlv_http_script_copy_capture_code_t  *code;

    code = hlv_http_script_emit<hlv_http_script_copy_capture_code_t>(
               *sc->lengths, sizeof(hlv_http_script_copy_capture_code_t),
               NULL);
    if (code == NULL) {
        return HLV_ERROR;
    }

    code->code = (hlv_http_script_code_pt) (void *)
                     hlv_http_script_copy_capture_len_code;
    // Each capture has a start and an end in r->captures, so "$2" becomes n = 4 and uses entries 4
    // and 5.
    code->n = 2 * n;

    code = hlv_http_script_emit<hlv_http_script_copy_capture_code_t>(
               *sc->values, sizeof(hlv_http_script_copy_capture_code_t),
               &sc->main);
    if (code == NULL) {
        return HLV_ERROR;
    }

    code->code = hlv_http_script_copy_capture_code;
    code->n = 2 * n;

    if (sc->ncaptures < n) {
        sc->ncaptures = n;
    }

    return HLV_OK;
}


/* captures go into arguments escaped when the URI came escaped */
static bool
hlv_http_script_escape_capture(hlv_http_script_engine_t *e)
{
    hlv_http_request_t  *r = e->request;

    return (e->is_args || e->quote) && (r->quoted_uri || r->plus_in_uri);
}


// Measures a capture with the same escape test that the values code makes. is_args and quote must
// be equal in both engines, or the lengths would differ.
size_t
hlv_http_script_copy_capture_len_code(hlv_http_script_engine_t *e)
{
    int                                  *cap;
    u_char                               *p;
    hlv_uint_t                            n;
    hlv_http_request_t                   *r;
    hlv_http_script_copy_capture_code_t  *code;

    r = e->request;

    code = (hlv_http_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_copy_capture_code_t);

    n = code->n;

    // n is a position in the captures array and r->ncaptures counts in the same unit. A group
    // beyond it, or any group after a failed match, gives no text.
    if (n < r->ncaptures) {

        cap = r->captures;

        if (hlv_http_script_escape_capture(e)) {
            p = r->captures_data;

            // With a NULL target the function returns how many bytes need escaping, and each of
            // them grows from one byte to three. A capture of 10 bytes with 2 such bytes takes 10
            // + 2 * 2 = 14.
            return cap[n + 1] - cap[n]
                   + 2 * hlv_escape_uri(NULL, &p[cap[n]], cap[n + 1] - cap[n],
                                        HLV_ESCAPE_ARGS);
        }

        return cap[n + 1] - cap[n];
    }

    return 0;
}


void
hlv_http_script_copy_capture_code(hlv_http_script_engine_t *e)
{
    int                                  *cap;
    u_char                               *p, *pos;
    hlv_uint_t                            n;
    hlv_http_request_t                   *r;
    hlv_http_script_copy_capture_code_t  *code;

    r = e->request;

    code = (hlv_http_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_copy_capture_code_t);

    n = code->n;

    pos = e->pos;

    if (n < r->ncaptures) {

        cap = r->captures;
        p = r->captures_data;

        if (hlv_http_script_escape_capture(e)) {
            e->pos = (u_char *) hlv_escape_uri(pos, &p[cap[n]],
                                               cap[n + 1] - cap[n],
                                               HLV_ESCAPE_ARGS);
        } else {
            e->pos = hlv_cpymem(pos, &p[cap[n]], cap[n + 1] - cap[n]);
        }
    }
}


// Adds the step that turns the finished text into a full path. It has to follow all codes that
// write text.
static hlv_int_t
hlv_http_script_add_full_name_code(hlv_http_script_compile_t *sc)
{
    hlv_http_script_full_name_code_t  *code;

    code = hlv_http_script_emit<hlv_http_script_full_name_code_t>(
               *sc->lengths, sizeof(hlv_http_script_full_name_code_t), NULL);
    if (code == NULL) {
        return HLV_ERROR;
    }

    code->code = (hlv_http_script_code_pt) (void *)
                     hlv_http_script_full_name_len_code;
    code->conf_prefix = sc->conf_prefix;

    code = hlv_http_script_emit<hlv_http_script_full_name_code_t>(
               *sc->values, sizeof(hlv_http_script_full_name_code_t),
               &sc->main);
    if (code == NULL) {
        return HLV_ERROR;
    }

    code->code = hlv_http_script_full_name_code;
    code->conf_prefix = sc->conf_prefix;

    return HLV_OK;
}


// Adds the length of the chosen prefix, so the total covers prefix and text.
size_t
hlv_http_script_full_name_len_code(hlv_http_script_engine_t *e)
{
    hlv_http_script_full_name_code_t  *code;

    code = (hlv_http_script_full_name_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_full_name_code_t);

    return code->conf_prefix ? hlv_cycle->conf_prefix.len
                             : hlv_cycle->prefix.len;
}


void
hlv_http_script_full_name_code(hlv_http_script_engine_t *e)
{
    hlv_str_t                          value, *prefix;
    hlv_http_script_full_name_code_t  *code;

    code = (hlv_http_script_full_name_code_t *) e->ip;

    // The text is measured up to pos because buf.len already includes the prefix: with 5 bytes of
    // text and a prefix of 10, buf.len is 15 but the name has 5.
    value.data = e->buf.data;
    value.len = e->pos - e->buf.data;

    prefix = code->conf_prefix ? (hlv_str_t *) &hlv_cycle->conf_prefix
                               : (hlv_str_t *) &hlv_cycle->prefix;

    if (hlv_get_full_name(e->request->pool, prefix, &value) != HLV_OK) {
        e->ip = hlv_http_script_exit;
        e->status = HLV_HTTP_INTERNAL_SERVER_ERROR;
        return;
    }

    // Only buf takes the new string; pos still belongs to the old one, so no code that writes may
    // come after this.
    e->buf = value;

    e->ip += sizeof(hlv_http_script_full_name_code_t);
}


/* conditions: all must be empty or "0" for the first, all set for the other */

static hlv_int_t
hlv_http_test_predicates_internal(hlv_http_request_t *r,
    hlv_array_t *predicates, bool required)
{
    bool                       unset;
    hlv_str_t                  val;
    hlv_uint_t                 i;
    hlv_http_complex_value_t  *cv;

    if (predicates == NULL) {
        return HLV_OK;
    }

    cv = static_cast<hlv_http_complex_value_t *>(predicates->elts);

    for (i = 0; i < predicates->nelts; i++) {
        if (hlv_http_complex_value(r, &cv[i], &val) != HLV_OK) {
            return HLV_ERROR;
        }

        // Only empty text and exactly "0" count as unset; "00" or "off" count as set.
        unset = val.len == 0 || (val.len == 1 && val.data[0] == '0');

        // Stops at the first condition that fails. Without required a set value declines, with it
        // an unset one does. No list, or an empty one, passes both tests.
        if (unset == required) {
            return HLV_DECLINED;
        }
    }

    return HLV_OK;
}


hlv_int_t
hlv_http_test_predicates(hlv_http_request_t *r, hlv_array_t *predicates)
{
    return hlv_http_test_predicates_internal(r, predicates, false);
}


hlv_int_t
hlv_http_test_required_predicates(hlv_http_request_t *r,
    hlv_array_t *predicates)
{
    return hlv_http_test_predicates_internal(r, predicates, true);
}


/* the stack codes of rewrite programs */

static inline bool
hlv_http_script_log(hlv_http_script_engine_t *e)
{
    return e->log
           || (e->request->connection->log->log_level & HLV_LOG_DEBUG_HTTP);
}


/* the space a replacement needs when it has no length codes */
static size_t
hlv_http_script_regex_size(hlv_http_script_engine_t *e,
    hlv_http_script_regex_code_t *code)
{
    size_t               len;
    u_char              *p;
    hlv_uint_t           n;
    hlv_http_request_t  *r;

    r = e->request;
    len = code->size;

    /*
     * Each capture is escaped on its own, and captures may overlap or
     * repeat text: the allowance is counted per capture, never once for
     * the subject as a whole.
     */

    for (n = 2; n < r->ncaptures; n += 2) {
        len += r->captures[n + 1] - r->captures[n];

        if (r->quoted_uri || r->plus_in_uri) {
            p = r->captures_data;
            len += 2 * hlv_escape_uri(NULL, &p[r->captures[n]],
                                      r->captures[n + 1] - r->captures[n],
                                      HLV_ESCAPE_ARGS);
        }
    }

    return len;
}


// Matches the URI or a value from the stack. As a test it leaves true or null on the stack; as a
// rewrite rule it prepares the buffer that the following codes fill and
// hlv_http_script_regex_end_code() finishes.
void
hlv_http_script_regex_start_code(hlv_http_script_engine_t *e)
{
    size_t                         len;
    hlv_int_t                      rc;
    hlv_http_request_t            *r;
    hlv_http_script_engine_t       le;
    hlv_http_script_len_code_pt    lcode;
    hlv_http_script_regex_code_t  *code;

    code = (hlv_http_script_regex_code_t *) e->ip;

    r = e->request;

    if (code->uri) {
        e->line = r->uri;

    } else {
        // The subject is taken off the stack here; a test puts its result into the same slot.
        e->sp--;
        e->line.len = e->sp->len;
        e->line.data = e->sp->data;
    }

    rc = hlv_http_regex_exec(r, code->regex, &e->line);

    if (rc == HLV_DECLINED) {
        if (hlv_http_script_log(e)) {
            hlv_log_error(HLV_LOG_NOTICE, r->connection->log, 0,
                          "\"%V\" does not match \"%V\"",
                          &code->name, &e->line);
        }

        // Captures of an earlier match must not show up in later codes after this one failed.
        r->ncaptures = 0;

        if (code->test) {
            if (code->negative_test) {
                *e->sp = hlv_http_variable_true_value;

            } else {
                *e->sp = hlv_http_variable_null_value;
            }

            e->sp++;
            e->ip += sizeof(hlv_http_script_regex_code_t);
            return;
        }

        // next is a distance in bytes from the start of this record, so it is added before ip has
        // moved. It leads past the codes of the replacement.
        e->ip += code->next;
        return;
    }

    if (rc == HLV_ERROR) {
        e->ip = hlv_http_script_exit;
        e->status = HLV_HTTP_INTERNAL_SERVER_ERROR;
        return;
    }

    if (hlv_http_script_log(e)) {
        hlv_log_error(HLV_LOG_NOTICE, r->connection->log, 0,
                      "\"%V\" matches \"%V\"", &code->name, &e->line);
    }

    if (code->test) {
        if (code->negative_test) {
            *e->sp = hlv_http_variable_null_value;

        } else {
            *e->sp = hlv_http_variable_true_value;
        }

        e->sp++;
        e->ip += sizeof(hlv_http_script_regex_code_t);
        return;
    }

    if (code->status) {
        e->status = code->status;

        // A status without a redirect needs no new URI, so the program ends here. A redirect still
        // has to build its target.
        if (!code->redirect) {
            e->ip = hlv_http_script_exit;
            return;
        }
    }

    if (code->uri) {
        r->internal = 1;
        r->valid_unparsed_uri = 0;

        // With break_cycle the new URI is used without another search for a location, so
        // uri_changed stays off; otherwise it is set to ask for one.
        if (code->break_cycle) {
            r->valid_location = 0;
            r->uri_changed = 0;

        } else {
            r->uri_changed = 1;
        }
    }

    if (code->lengths == NULL) {
        e->buf.len = hlv_http_script_regex_size(e, code);

    } else {

        le.ip = static_cast<u_char *>(code->lengths->elts);
        le.line = e->line;
        le.request = r;
        // e->quote gets the same value below, so that captures are escaped alike while measuring
        // and while writing.
        le.quote = code->redirect;
        /* an earlier rule's arguments escape this one's captures too */
        le.is_args = e->is_args;

        len = 0;

        while (*(uintptr_t *) le.ip) {
            lcode = *(hlv_http_script_len_code_pt *) le.ip;
            len += lcode(&le);
        }

        e->buf.len = len;
    }

    // Room for the request's arguments and one separator: "a=1" needs 3 + 1 bytes. The end code
    // appends them under the same condition.
    if (code->add_args && r->args.len) {
        e->buf.len += r->args.len + 1;
    }

    e->buf.data = hlv_pnalloc_type<u_char>(r->pool, e->buf.len);
    if (e->buf.data == NULL) {
        e->ip = hlv_http_script_exit;
        e->status = HLV_HTTP_INTERNAL_SERVER_ERROR;
        return;
    }

    e->quote = code->redirect;

    e->pos = e->buf.data;

    e->ip += sizeof(hlv_http_script_regex_code_t);
}


// Finishes a rule begun by hlv_http_script_regex_start_code(): the buffer becomes either the
// Location header or the request's new URI and arguments.
void
hlv_http_script_regex_end_code(hlv_http_script_engine_t *e)
{
    u_char                            *dst, *src;
    hlv_http_request_t                *r;
    hlv_http_script_regex_end_code_t  *code;

    code = (hlv_http_script_regex_end_code_t *) e->ip;

    r = e->request;

    e->quote = 0;

    /* the start code sized buf for this and the arguments added below */
    if (e->pos - e->buf.data
        > (ssize_t) (e->buf.len
                     - ((code->add_args && r->args.len) ? r->args.len + 1
                                                        : 0)))
    {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, 0,
                      "rewritten URI overran its buffer of %uz bytes",
                      e->buf.len);
        hlv_debug_point();
        e->ip = hlv_http_script_exit;
        e->status = HLV_HTTP_INTERNAL_SERVER_ERROR;
        return;
    }

    if (code->redirect) {

        dst = e->buf.data;
        src = e->buf.data;

        // Works in place, as unescaping can only shorten the text. It may stop before the end; the
        // untouched rest is then moved down to close the gap.
        hlv_unescape_uri(&dst, &src, e->pos - e->buf.data,
                         HLV_UNESCAPE_REDIRECT);

        if (src < e->pos) {
            dst = hlv_movemem(dst, src, e->pos - src);
        }

        e->pos = dst;

        if (code->add_args && r->args.len) {
            *e->pos++ = (u_char) (code->args ? '&' : '?');
            e->pos = hlv_cpymem(e->pos, r->args.data, r->args.len);
        }

        e->buf.len = e->pos - e->buf.data;

        if (hlv_http_script_log(e)) {
            hlv_log_error(HLV_LOG_NOTICE, r->connection->log, 0,
                          "rewritten redirect: \"%V\"", &e->buf);
        }

        // An earlier Location stays in the header list, but its zero hash takes it out of use; the
        // new one is pushed as a separate entry.
        if (r->headers_out.location) {
            r->headers_out.location->hash = 0;
            r->headers_out.location = NULL;
        }

        r->headers_out.location = static_cast<hlv_table_elt_t *>(
                                      hlv_list_push(&r->headers_out.headers));
        if (r->headers_out.location == NULL) {
            e->ip = hlv_http_script_exit;
            e->status = HLV_HTTP_INTERNAL_SERVER_ERROR;
            return;
        }

        r->headers_out.location->hash = 1;
        r->headers_out.location->next = NULL;
        hlv_str_set(&r->headers_out.location->key, "Location");
        r->headers_out.location->value = e->buf;

        e->ip += sizeof(hlv_http_script_regex_end_code_t);
        return;
    }

    // The "?" was never written, so path and arguments touch each other. "/a?x=1" lies in the
    // buffer as "/ax=1" with e->args at offset 2; with request arguments "y=2" the URI becomes
    // "/a" and the arguments "x=1&y=2".
    if (e->args) {
        e->buf.len = e->args - e->buf.data;

        if (code->add_args && r->args.len) {
            *e->pos++ = '&';
            e->pos = hlv_cpymem(e->pos, r->args.data, r->args.len);
        }

        r->args.len = e->pos - e->args;
        r->args.data = e->args;

        // Otherwise a later rule without a "?" would split its text at a pointer into this buffer.
        e->args = NULL;

    } else {
        e->buf.len = e->pos - e->buf.data;

        // Without new arguments the request's own ones stay in r->args if they are to be kept, and
        // are dropped if not.
        if (!code->add_args) {
            r->args.len = 0;
        }
    }

    if (hlv_http_script_log(e)) {
        hlv_log_error(HLV_LOG_NOTICE, r->connection->log, 0,
                      "rewritten data: \"%V\", args: \"%V\"",
                      &e->buf, &r->args);
    }

    if (code->uri) {
        r->uri = e->buf;

        if (r->uri.len == 0) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                          "the rewritten URI has a zero length");
            e->ip = hlv_http_script_exit;
            e->status = HLV_HTTP_INTERNAL_SERVER_ERROR;
            return;
        }

        // The extension is derived from the URI, so it has to be set again after each change.
        hlv_http_set_exten(r);
    }

    e->ip += sizeof(hlv_http_script_regex_end_code_t);
}


// Ends the program with a response. A status from HLV_HTTP_BAD_REQUEST up without any text is only
// stored; the rest, including an error status with text, is sent here and its result becomes the
// status.
void
hlv_http_script_return_code(hlv_http_script_engine_t *e)
{
    hlv_http_script_return_code_t  *code;

    code = (hlv_http_script_return_code_t *) e->ip;

    if (code->status < HLV_HTTP_BAD_REQUEST
        || code->text.value.len
        || code->text.lengths)
    {
        e->status = hlv_http_send_response(e->request, code->status, NULL,
                                           &code->text);
    } else {
        e->status = code->status;
    }

    e->ip = hlv_http_script_exit;
}


void
hlv_http_script_break_code(hlv_http_script_engine_t *e)
{
    hlv_http_request_t  *r;

    r = e->request;

    // Calls off the new location search that an earlier rule asked for; the changed URI itself
    // stays.
    if (r->uri_changed) {
        r->valid_location = 0;
        r->uri_changed = 0;
    }

    e->ip = hlv_http_script_exit;
}


// Takes the condition off the stack. Empty text and "0" are false, anything else such as "00" is
// true.
void
hlv_http_script_if_code(hlv_http_script_engine_t *e)
{
    hlv_http_script_if_code_t  *code;

    code = (hlv_http_script_if_code_t *) e->ip;

    e->sp--;

    if (e->sp->len && (e->sp->len > 1 || e->sp->data[0] != '0')) {
        // A block without its own configuration leaves the request's current one in place. After a
        // switch, settings copied into the request have to be updated too.
        if (code->loc_conf) {
            e->request->loc_conf = code->loc_conf;
            hlv_http_update_location_config(e->request);
        }

        e->ip += sizeof(hlv_http_script_if_code_t);
        return;
    }

    // Counted from the start of this record, so the codes of the block are passed over.
    e->ip += code->next;
}


// Compares the two upper stack values and replaces them with one result: the top is taken off and
// the one below is overwritten.
static void
hlv_http_script_compare(hlv_http_script_engine_t *e, bool equal)
{
    bool                        same;
    hlv_http_variable_value_t  *val, *res;

    e->sp--;
    val = e->sp;
    res = e->sp - 1;

    e->ip += sizeof(uintptr_t);

    // The lengths are compared first, so "ab" does not equal "abc" although the beginning matches.
    same = val->len == res->len
           && hlv_strncmp(res->data, val->data, res->len) == 0;

    *res = (same == equal) ? hlv_http_variable_true_value
                           : hlv_http_variable_null_value;
}


void
hlv_http_script_equal_code(hlv_http_script_engine_t *e)
{
    hlv_http_script_compare(e, true);
}


void
hlv_http_script_not_equal_code(hlv_http_script_engine_t *e)
{
    hlv_http_script_compare(e, false);
}


// Replaces the path on top of the stack with the result of a file test, so the stack keeps its
// height. The path must come with its NUL, or its last character would be lost.
void
hlv_http_script_file_code(hlv_http_script_engine_t *e)
{
    bool                          ok;
    hlv_int_t                     rc;
    hlv_str_t                     path;
    hlv_open_file_info_t          of;
    hlv_http_variable_value_t    *value;
    hlv_http_script_file_code_t  *code;

    value = e->sp - 1;

    code = (hlv_http_script_file_code_t *) e->ip;
    e->ip += sizeof(hlv_http_script_file_code_t);

    /* the value holds the path and its NUL */
    path.len = value->len - 1;
    path.data = value->data;

    rc = hlv_http_test_file(e->request, &path, &of);

    if (rc == HLV_ERROR) {
        e->ip = hlv_http_script_exit;
        e->status = HLV_HTTP_INTERNAL_SERVER_ERROR;
        return;
    }

    // There is no such file, so of is not looked at: the negated tests are true and the others
    // false.
    if (rc == HLV_DECLINED) {
        ok = code->op == hlv_http_script_file_not_plain
             || code->op == hlv_http_script_file_not_dir
             || code->op == hlv_http_script_file_not_exists
             || code->op == hlv_http_script_file_not_exec;

    } else {
        switch (code->op) {

        case hlv_http_script_file_plain:
            ok = of.is_file;
            break;

        case hlv_http_script_file_not_plain:
            ok = !of.is_file;
            break;

        case hlv_http_script_file_dir:
            ok = of.is_dir;
            break;

        case hlv_http_script_file_not_dir:
            ok = !of.is_dir;
            break;

        case hlv_http_script_file_exists:
            ok = of.is_file || of.is_dir || of.is_link;
            break;

        case hlv_http_script_file_not_exists:
            ok = !(of.is_file || of.is_dir || of.is_link);
            break;

        case hlv_http_script_file_exec:
            ok = of.is_exec;
            break;

        default: /* hlv_http_script_file_not_exec */
            ok = !of.is_exec;
            break;
        }
    }

    *value = ok ? hlv_http_variable_true_value : hlv_http_variable_null_value;
}


// Begins a text with variables: measures it, allocates the buffer and pushes it on the stack
// before it has any content. The codes that follow write the bytes through pos, and must do so
// before another code reads the value.
void
hlv_http_script_complex_value_code(hlv_http_script_engine_t *e)
{
    size_t                                 len;
    hlv_http_script_engine_t               le;
    hlv_http_script_len_code_pt            lcode;
    hlv_http_script_complex_value_code_t  *code;

    code = (hlv_http_script_complex_value_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_complex_value_code_t);

    le.ip = static_cast<u_char *>(code->lengths->elts);
    // The measuring engine takes over the escape state, so that captures get the same length here
    // as in the values codes.
    le.line = e->line;
    le.request = e->request;
    le.quote = e->quote;
    le.is_args = e->is_args;

    for (len = 0; *(uintptr_t *) le.ip; len += lcode(&le)) {
        lcode = *(hlv_http_script_len_code_pt *) le.ip;
    }

    e->buf.len = len;
    e->buf.data = hlv_pnalloc_type<u_char>(e->request->pool, len);
    if (e->buf.data == NULL) {
        e->ip = hlv_http_script_exit;
        e->status = HLV_HTTP_INTERNAL_SERVER_ERROR;
        return;
    }

    e->pos = e->buf.data;

    e->sp->len = e->buf.len;
    e->sp->data = e->buf.data;
    e->sp++;
}


// Pushes constant text. Only the pointer is stored, so the bytes belong to the configuration and
// must not be changed.
void
hlv_http_script_value_code(hlv_http_script_engine_t *e)
{
    hlv_http_script_value_code_t  *code;

    code = (hlv_http_script_value_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_value_code_t);

    e->sp->len = code->text_len;
    e->sp->data = (u_char *) code->text_data;
    e->sp->valid = 1;
    e->sp->no_cacheable = 0;
    e->sp->not_found = 0;

    e->sp++;
}


// Takes the top value off the stack and stores it in the request's variable. The data is not
// copied, so it must live as long as the request.
void
hlv_http_script_set_var_code(hlv_http_script_engine_t *e)
{
    hlv_http_request_t          *r;
    hlv_http_script_var_code_t  *code;

    code = (hlv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_var_code_t);

    r = e->request;

    e->sp--;

    r->variables[code->index].len = e->sp->len;
    r->variables[code->index].valid = 1;
    // Clearing this keeps the flush functions from throwing the assigned value away.
    r->variables[code->index].no_cacheable = 0;
    r->variables[code->index].not_found = 0;
    r->variables[code->index].data = e->sp->data;
}


void
hlv_http_script_var_set_handler_code(hlv_http_script_engine_t *e)
{
    hlv_http_script_var_handler_code_t  *code;

    code = (hlv_http_script_var_handler_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_var_handler_code_t);

    e->sp--;

    // The slot has been taken off the stack but still holds its value; the next push overwrites
    // it, so the handler must not keep the pointer.
    code->handler(e->request, e->sp, code->data);
}


// Pushes the value of a variable. A missing one is pushed as the null value, so the following
// codes always find an entry.
void
hlv_http_script_var_code(hlv_http_script_engine_t *e)
{
    hlv_http_variable_value_t   *value;
    hlv_http_script_var_code_t  *code;

    code = (hlv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(hlv_http_script_var_code_t);

    value = hlv_http_get_flushed_variable(e->request, code->index);

    if (value && !value->not_found) {
        *e->sp = *value;

    } else {
        *e->sp = hlv_http_variable_null_value;
    }

    e->sp++;
}


// Does nothing but step over its own record, which is a single word.
void
hlv_http_script_nop_code(hlv_http_script_engine_t *e)
{
    e->ip += sizeof(uintptr_t);
}
