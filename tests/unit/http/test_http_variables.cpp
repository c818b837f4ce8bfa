/*
 * Checks how HTTP variables, complex values and script codes are registered, compiled and
 * evaluated, using a small module of its own and requests built by hand. The module's directives
 * run while a configuration loads and leave their results in namespace-level vectors and code
 * arrays; the tests then evaluate those results on a request and compare the text. Constructing a
 * fixture clears that shared state, so a test must finish with the recorded indexes, values and
 * programs before it constructs another one. Script programs are run by small loops that call the
 * code at the instruction pointer until they meet a zero word.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

#include "hlv_test_http.h"
#include "hlv_test_log.h"

#include <string>
#include <vector>

/*
 * A module that registers variables the way other modules do: some before
 * the block is read, others from its own directives, and that compiles
 * complex values.
 */

namespace {

// The data argument is the address of a NUL-terminated string. The value points straight at that
// text and keeps its length without the NUL, so the string has to outlive the request; the string
// literals used here do.
hlv_int_t
get_fixed(hlv_http_request_t *r, hlv_http_variable_value_t *v, uintptr_t data)
{
    (void) r;

    v->data = (u_char *) data;
    v->len = hlv_strlen((u_char *) data);
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return HLV_OK;
}


/* a prefix variable: the value is the full name it was asked under */
hlv_int_t
get_name(hlv_http_request_t *r, hlv_http_variable_value_t *v, uintptr_t data)
{
    // The px_ entry in var_table carries 0 as its data, but this handler receives the address of
    // the name that was asked for. That is how one entry can answer px_abc with "px_abc" and px_y
    // with "px_y".
    hlv_str_t  *name = (hlv_str_t *) data;

    (void) r;

    v->data = name->data;
    v->len = name->len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return HLV_OK;
}


/* a variable that reads itself: data points at its index */
hlv_uint_t  self_calls;

hlv_int_t
get_self(hlv_http_request_t *r, hlv_http_variable_value_t *v, uintptr_t data)
{
    // The lookup below runs this same handler again for the same index, so the recursion stops
    // only when the lookup itself refuses and returns NULL. The error then passes back through
    // each level, and the copy of *vv is not reached in a cycle.
    hlv_http_variable_value_t  *vv;

    self_calls++;

    vv = hlv_http_get_indexed_variable(r, *(hlv_int_t *) data);
    if (vv == NULL) {
        return HLV_ERROR;
    }

    *v = *vv;

    return HLV_OK;
}


// The slots are filled by the test after the configuration is loaded, because the indexes do not
// exist earlier. The table stores only the addresses of the slots, and get_self reads them at
// evaluation time.
hlv_int_t  self_index[2];


// px_weak and px_strong both fall under the px_ prefix and differ in the weak flag: asking for
// px_weak reaches the prefix handler and gives "px_weak", while px_strong keeps its own handler
// and gives "S". The null entry ends the table.
hlv_http_variable_t  var_table[] = {
    { hlv_string("pre"), NULL, get_fixed, (uintptr_t) "P", 0, 0 },
    { hlv_string("px_"), NULL, get_name, 0, HLV_HTTP_VAR_PREFIX, 0 },
    { hlv_string("px_weak"), NULL, get_fixed, (uintptr_t) "W",
      HLV_HTTP_VAR_CHANGEABLE|HLV_HTTP_VAR_WEAK, 0 },
    { hlv_string("px_strong"), NULL, get_fixed, (uintptr_t) "S", 0, 0 },
    { hlv_string("self0"), NULL, get_self, (uintptr_t) &self_index[0], 0, 0 },
    { hlv_string("self1"), NULL, get_self, (uintptr_t) &self_index[1], 0, 0 },
    hlv_http_null_variable
};


// Since these names exist before the first directive is handled, "tv pre 0;" collides with the
// table's entry, and "ti pre;" finds it without any earlier registration in the configuration.
hlv_int_t
var_preconfiguration(hlv_conf_t *cf)
{
    return hlv_http_add_variables(cf, var_table);
}


// Results are appended in the order the directives are read, so the tests address them by
// position. The tset and tcmp directives append to indexes as well, one entry each, even when the
// same variable is named twice.
std::vector<hlv_int_t>                   indexes;
std::vector<hlv_http_complex_value_t *>  values;
std::vector<hlv_http_variable_t *>       added;


/* tv NAME FLAGS: registers a variable with a fixed value "D" */
char *
var_add(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    // Element 0 is the directive's own name, so the arguments start at 1. The other directive
    // handlers here count in the same way.
    auto                 *value = hlv_array_elts<hlv_str_t>(cf->args);
    hlv_http_variable_t  *v;

    (void) cmd;
    (void) conf;

    v = hlv_http_add_variable(cf, &value[1],
                              hlv_atoi(value[2].data, value[2].len));
    if (v == NULL) {
        return HLV_CONF_ERROR;
    }

    // A second registration of a changeable variable can return the entry that already exists. Its
    // handler is then set, and the first definition is kept instead of being overwritten with "D".
    if (v->get_handler == NULL) {
        v->get_handler = get_fixed;
        v->data = (uintptr_t) "D";
    }

    // The pointer is recorded even when it repeats an earlier one; the registration test compares
    // the two to see that they are a single entry.
    added.push_back(v);

    return HLV_CONF_OK;
}


/* ti NAME: asks for the variable's index */
char *
var_index(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *value = hlv_array_elts<hlv_str_t>(cf->args);

    (void) cmd;
    (void) conf;

    // Getting an index does not require a definition at this point. A name that stays undefined,
    // as in "ti nothing;", still makes the load as a whole fail with an unknown variable error.
    hlv_int_t  index = hlv_http_get_variable_index(cf, &value[1]);

    if (index == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    indexes.push_back(index);

    return HLV_CONF_OK;
}


/*
 * tcv VALUE: a complex value; tcvz VALUE: a file name, NUL-terminated and
 * relative to the configuration prefix
 */
char *
var_cv(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                              *value = hlv_array_elts<hlv_str_t>(
                                                   cf->args);
    hlv_http_compile_complex_value_t   ccv;
    auto                              *cv = hlv_pcalloc_type<
                                                hlv_http_complex_value_t>(
                                                cf->pool);

    (void) conf;

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = cv;
    // One handler serves both directives and tells them apart by the length of the name: "tcvz"
    // has 4 characters and "tcv" has 3. Both file name options follow from that single result.
    ccv.zero = cmd->name.len == sizeof("tcvz") - 1;
    ccv.conf_prefix = ccv.zero;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    values.push_back(cv);

    return HLV_CONF_OK;
}


/*
 * trw REGEX REPLACEMENT [add_args]: a rewrite program as the rewrite
 * module builds one: the regex code, the replacement's value codes and
 * the end code; without variables and repeated captures the size is left
 * to the regex code.
 */
hlv_array_t  *rewrite_codes;

char *
var_rewrite(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                          *value = hlv_array_elts<hlv_str_t>(cf->args);
    u_char                         errstr[HLV_MAX_CONF_ERRSTR];
    hlv_array_t                   *lengths = NULL;
    hlv_regex_compile_t            rc;
    hlv_http_script_compile_t      sc;
    hlv_http_script_regex_code_t  *regex;
    hlv_http_script_regex_end_code_t  *end;

    (void) cmd;
    (void) conf;

    hlv_memzero(&rc, sizeof(hlv_regex_compile_t));
    // The regex compiler needs somewhere to write its error text, so the buffer and its length are
    // set before the call. The buffer lives on this stack frame and must not be used after the
    // return.
    rc.pattern = value[1];
    rc.err.len = HLV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    // The regex code has to come first in the program, and passing the address of rewrite_codes
    // lets the call create the array when the pointer is still null. A second trw in the same
    // configuration would append to the same program.
    regex = (hlv_http_script_regex_code_t *) hlv_http_script_start_code(
                cf->pool, &rewrite_codes,
                sizeof(hlv_http_script_regex_code_t));
    if (regex == NULL) {
        return HLV_CONF_ERROR;
    }

    // Fields that are not assigned below have to read as 0 when the code runs.
    hlv_memzero(regex, sizeof(hlv_http_script_regex_code_t));

    regex->regex = hlv_http_regex_compile(cf, &rc);
    if (regex->regex == NULL) {
        return HLV_CONF_ERROR;
    }

    regex->code = hlv_http_script_regex_start_code;
    regex->uri = 1;
    regex->name = value[1];
    // The count includes the directive's name, so 4 means that a third argument was given. Its
    // text is not compared with "add_args"; its presence is enough.
    regex->add_args = cf->args->nelts == 4;

    sc.cf = cf;
    sc.source = &value[2];
    sc.lengths = &lengths;
    sc.values = &rewrite_codes;
    sc.variables = hlv_http_script_variables_count(&value[2]);
    // The replacement's codes are appended to the same array that holds the regex code, and that
    // array can move as it grows. Handing the pointer over as sc.main lets it be carried along,
    // which is why regex is read back from sc.main after the compile.
    sc.main = regex;
    sc.complete_lengths = 1;
    sc.compile_args = 1;

    if (hlv_http_script_compile(&sc) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    regex = (hlv_http_script_regex_code_t *) sc.main;

    // "/new/$1" has neither a variable nor a repeated capture, so a fixed size is stored and
    // lengths stays NULL. "/$1$1" repeats a capture and "/$pre" has a variable, so both keep the
    // length codes that compute the size on each request.
    if (sc.variables == 0 && !sc.dup_capture) {
        regex->lengths = NULL;
        regex->size = sc.size;

    } else {
        regex->lengths = lengths;
    }

    regex->args = sc.args;

    end = (hlv_http_script_regex_end_code_t *) hlv_array_push_n(
              rewrite_codes, sizeof(hlv_http_script_regex_end_code_t));
    if (end == NULL) {
        return HLV_CONF_ERROR;
    }

    end->code = hlv_http_script_regex_end_code;
    end->uri = 1;
    end->args = sc.args;
    end->add_args = cf->args->nelts == 4;
    end->redirect = 0;

    regex = (hlv_http_script_regex_code_t *) sc.main;
    regex->next = (u_char *) rewrite_codes->elts + rewrite_codes->nelts
                  - (u_char *) regex;

    // The zero word marks the end of the program; run_rewrite stops when the instruction pointer
    // reaches it.
    auto  *null = (uintptr_t *) hlv_array_push_n(rewrite_codes,
                                                 sizeof(uintptr_t));
    if (null == NULL) {
        return HLV_CONF_ERROR;
    }

    *null = 0;

    return HLV_CONF_OK;
}


/*
 * tset NAME VALUE, as the rewrite module's "set": the value from a
 * complex value code (or a plain value code), stored by a setter or into
 * the variable's slot; tcmp NAME TEXT pushes whether the two are equal.
 */
hlv_array_t  *set_codes;

/* appends a code of type T to the "set" program and lets fill set it */
template <typename T, typename F>
bool
emit_set_code(hlv_conf_t *cf, F fill)
{
    // Appending may move the whole array, so a code pointer is good only until the next append.
    // That is why fill is called at once and the pointer is not handed back to the caller.
    T  *code = (T *) hlv_http_script_start_code(cf->pool, &set_codes,
                                                 sizeof(T));

    if (code == NULL) {
        return false;
    }

    fill(code);

    return true;
}


char *
var_set(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                 *value = hlv_array_elts<hlv_str_t>(cf->args);
    bool                  ok, compare;
    hlv_int_t             index;
    hlv_http_variable_t  *v;

    (void) conf;

    // The second letter decides: "tcmp" has 'c' there and "tset" has 's'.
    compare = cmd->name.data[1] == 'c';

    // The changeable flag allows the same name to be set by several directives, as the two "tset
    // limit_rate" lines do, and allows names that are already defined, such as args.
    v = hlv_http_add_variable(cf, &value[1], HLV_HTTP_VAR_CHANGEABLE);
    index = hlv_http_get_variable_index(cf, &value[1]);

    if (v == NULL || index == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    // A name that only tset or tcmp mentions has no definition of its own. This handler gives it
    // one, so the name counts as known and reads as not found until something is stored in it.
    if (v->get_handler == NULL) {
        v->get_handler = hlv_http_variable_not_found;
    }

    using var_code = hlv_http_script_var_code_t;

    // The order of the codes matters because they work on a stack. A comparison pushes the
    // variable, then the text, then replaces both with the result; a set pushes the value and then
    // stores it. For "tcmp x aP" with x holding "aP", the two pushes are equal and "1" remains.
    ok = !compare || emit_set_code<var_code>(cf, [&](var_code *c) {
        c->code = hlv_http_script_var_code;
        c->index = index;
    });

    // Text without a '$' reference, such as "lit", becomes one plain value code that points at the
    // directive's argument. "a$pre" takes the other branch, where a complex value code is followed
    // by the codes that build its parts.
    if (ok && hlv_http_script_variables_count(&value[2]) == 0) {
        using value_code = hlv_http_script_value_code_t;

        ok = emit_set_code<value_code>(cf, [&](value_code *c) {
            c->code = hlv_http_script_value_code;
            c->text_len = value[2].len;
            c->text_data = (uintptr_t) value[2].data;
        });

    } else if (ok) {
        using cv_code = hlv_http_script_complex_value_code_t;

        hlv_http_script_compile_t  sc;

        ok = emit_set_code<cv_code>(cf, [&](cv_code *c) {
            c->code = hlv_http_script_complex_value_code;
            c->lengths = NULL;
            // The address is taken inside the callback because the new code is visible only there.
            // If the append fails the callback does not run and sc.lengths stays unset; the "ok
            // &&" before the compile keeps it from being used in that case.
            sc.lengths = &c->lengths;
        });

        sc.cf = cf;
        sc.source = &value[2];
        sc.values = &set_codes;
        sc.variables = hlv_http_script_variables_count(&value[2]);
        sc.complete_lengths = 1;

        ok = ok && hlv_http_script_compile(&sc) == HLV_OK;
    }

    // The last code consumes what was pushed. A comparison leaves its result on the stack, a
    // variable with a setter, such as args or limit_rate, hands the value to that setter, and any
    // other variable has the value written to its slot by index.
    if (compare) {
        ok = ok && emit_set_code<uintptr_t>(cf, [](uintptr_t *c) {
            *c = (uintptr_t) hlv_http_script_equal_code;
        });

    } else if (v->set_handler) {
        using handler_code = hlv_http_script_var_handler_code_t;

        ok = ok && emit_set_code<handler_code>(cf, [&](handler_code *c) {
            c->code = hlv_http_script_var_set_handler_code;
            c->handler = v->set_handler;
            c->data = v->data;
        });

    } else {
        ok = ok && emit_set_code<var_code>(cf, [&](var_code *c) {
            c->code = hlv_http_script_set_var_code;
            c->index = index;
        });
    }

    indexes.push_back(index);

    return ok ? HLV_CONF_OK : HLV_CONF_ERROR;
}


// The argument counts leave out the directive's name, so TAKE2 gives a handler three elements.
// TAKE23 is what makes the last argument of trw optional.
hlv_command_t  var_commands[] = {
    { .name = hlv_string("tset"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE2,
      .set = var_set },
    { .name = hlv_string("tcmp"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE2,
      .set = var_set },
    { .name = hlv_string("trw"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE23,
      .set = var_rewrite },
    { .name = hlv_string("tcvz"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = var_cv },
    { .name = hlv_string("tv"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE2,
      .set = var_add },
    { .name = hlv_string("ti"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = var_index },
    { .name = hlv_string("tcv"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_CONF_TAKE1,
      .set = var_cv },
    hlv_null_command
};

hlv_http_module_t  var_module_ctx = {
    .preconfiguration = var_preconfiguration,
};

hlv_module_t  var_module = {
    .ctx = &var_module_ctx,
    .commands = var_commands,
    .type = HLV_HTTP_MODULE,
};


// Joins the test module to the HTTP test fixture. The shared vectors and program pointers outlive
// a fixture, so the constructor resets them; without that, a program from one case would be
// continued by the next, and positions in the vectors would no longer start at 0.
struct var_test : hlv_test_http {
    var_test()
    {
        indexes.clear();
        values.clear();
        added.clear();
        rewrite_codes = nullptr;
        set_codes = nullptr;
        // The module has to be added before load, or its directives would be unknown. EXPECT is
        // used because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(add(&var_module, "test_var_module"), HLV_OK);
    }

    /* what the indexed variable reads on a request */
    std::string
    value(hlv_http_request_t *r, hlv_int_t index)
    {
        // NULL means the evaluation failed, which differs from a variable that was evaluated and
        // has no value. The three outcomes get distinct texts, so one string comparison covers
        // them, and an empty value still comes back as "".
        hlv_http_variable_value_t  *v = hlv_http_get_indexed_variable(r,
                                                                      index);

        if (v == NULL) {
            return "(error)";
        }

        if (v->not_found) {
            return "(not found)";
        }

        return std::string((char *) v->data, v->len);
    }
};


TEST(HttpVariables, RegistrationDuplicatesAndChangeableOnes)
{
    // The first registration decides whether a repeat is accepted: "tv c 1; tv c 0;" passes
    // although the second has no flags, while "tv a 0; tv a 0;" fails. Names are compared without
    // regard to case, yet the error quotes the spelling of the later directive, hence "A" in the
    // third case.
    static const struct {
        const char  *conf;
        const char  *error;     /* null: accepted */
    } cases[] = {
        { "tv a 0; tv b 0;", nullptr },
        { "tv a 0; tv a 0;", "the duplicate \"a\" variable" },
        { "tv a 0; tv A 0;", "the duplicate \"A\" variable" },
        { "tv pre 0;", "the duplicate \"pre\" variable" },
        { "tv c 1; tv c 0;", nullptr },
        { "tv px_ 0;", nullptr },         /* a prefix is a name space apart */
        { "ti \"\";", "invalid variable name \"$\"" },
        { "tv \"\" 0;", "invalid variable name \"$\"" },
        { "ti nothing;", "unknown \"nothing\" variable" },
    };

    for (const auto &c : cases) {
        // Each case gets a new fixture, so a name registered by one line of the table cannot
        // become a duplicate in the next.
        var_test  t;
        char     *rc = t.load(std::string(c.conf) + "\nserver { }\n");

        if (c.error == nullptr) {
            EXPECT_EQ(rc, HLV_CONF_OK) << c.conf << ": " << t.last();
            continue;
        }

        EXPECT_NE(rc, HLV_CONF_OK) << c.conf;
        EXPECT_NE(t.last().find(c.error), std::string::npos)
            << c.conf << ": " << t.last();
    }

    /* a changeable variable registered twice is one entry */
    var_test  t;

    ASSERT_EQ(t.load("tv c 1; tv C 1;\nserver { }\n"), HLV_CONF_OK)
        << t.last();
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0], added[1]);
    EXPECT_EQ(hlv_test_http::str(added[0]->name), "c");
}


TEST(HttpVariables, IndexesBindToDefinitionsAndPrefixes)
{
    var_test  t;

    // The variable late is registered by a directive and not by the table, and it binds to its
    // definition like the others. The last name, px_, is the bare prefix with nothing after it,
    // and it is answered with itself.
    ASSERT_EQ(t.load("ti pre; ti px_abc; ti PRE; ti px_weak; ti px_strong;\n"
                     "tv late 0; ti late; ti px_;\n"
                     "server { }\n"), HLV_CONF_OK) << t.last();

    ASSERT_EQ(indexes.size(), 7u);
    EXPECT_EQ(indexes[0], indexes[2]);       /* names are caseless */
    EXPECT_NE(indexes[0], indexes[1]);

    hlv_http_request_t  *r = t.request(0, "/");

    EXPECT_EQ(t.value(r, indexes[0]), "P");
    EXPECT_EQ(t.value(r, indexes[1]), "px_abc");
    EXPECT_EQ(t.value(r, indexes[3]), "px_weak");   /* a weak one yields */
    EXPECT_EQ(t.value(r, indexes[4]), "S");
    EXPECT_EQ(t.value(r, indexes[5]), "D");
    EXPECT_EQ(t.value(r, indexes[6]), "px_");

    /* the registered entry learns its index */
    auto  *v = hlv_array_elts<hlv_http_variable_t>(&t.cmcf()->variables);

    // Positions in the variables array are the indexes that lookups use, so an index recorded by
    // ti can address the entry directly. The entry keeps the lower-case name although one of the
    // requests spelled it PRE.
    EXPECT_TRUE(v[indexes[0]].flags & HLV_HTTP_VAR_INDEXED);
    EXPECT_EQ(hlv_test_http::str(v[indexes[2]].name), "pre");
}


TEST(HttpVariables, NamedCapturesBecomeVariables)
{
    var_test  t;

    ASSERT_EQ(t.load("server {\n"
                     "  location ~ ^/(?<first>[a-z]+)/(\\d+)/(?<third>.*)$ { }\n"
                     "  location ~ ^/(?<first>x)$ { }\n"
                     "}\n"), HLV_CONF_OK) << t.last();

    // No ti directive asks for these names, so their indexes are found by searching the array; -1
    // stands for not found yet. Both locations name a group "first", and the check inside the loop
    // makes sure that this gives one entry and not two.
    hlv_int_t  first = -1, third = -1;
    auto      *v = hlv_array_elts<hlv_http_variable_t>(&t.cmcf()->variables);

    for (hlv_uint_t i = 0; i < t.cmcf()->variables.nelts; i++) {
        std::string  name = hlv_test_http::str(v[i].name);

        if (name == "first") {
            EXPECT_EQ(first, -1) << "indexed once";
            first = i;
        }

        if (name == "third") {
            third = i;
        }
    }

    ASSERT_GE(first, 0);
    ASSERT_GE(third, 0);

    /* three groups: (3 + 1) x 3 integers */
    EXPECT_EQ(t.cmcf()->ncaptures, 12u);

    hlv_http_request_t  *r = t.request(0, "/abc/42/rest/of");

    EXPECT_EQ(t.value(r, first), "(not found)");   /* before a match */

    // A new request is used because the first one has already read the variable as not found, and
    // a stored result could hide the capture. The location search runs the regex, so it must come
    // before the reads.
    r = t.request(0, "/abc/42/rest/of");
    ASSERT_EQ(hlv_http_core_find_location(r), HLV_OK);
    EXPECT_EQ(t.value(r, first), "abc");
    EXPECT_EQ(t.value(r, third), "rest/of");

    /* a name a module defined for itself cannot be a capture */
    var_test  u;

    EXPECT_NE(u.load("server { location ~ (?<pre>x) { } }\n"), HLV_CONF_OK);
    EXPECT_NE(u.last().find("the duplicate \"pre\" variable"),
              std::string::npos) << u.last();
}


TEST(HttpComplexValues, ConstantsStayTextVariablesAndCapturesAreRun)
{
    var_test  t;

    // The braces in ${pre}x end the name before the x; without them the name would be "prex".
    // $px_y has no entry of its own and goes to the prefix handler, so the third value becomes
    // "P", "x" and "px_y" joined.
    ASSERT_EQ(t.load("tcv abc;\n"
                     "tcv a$pre;\n"
                     "tcv ${pre}x$px_y;\n"
                     "tcv $1-$2;\n"
                     "tcv \"\";\n"
                     "server { location ~ ^/(a)(b) { } }\n"), HLV_CONF_OK)
        << t.last();

    ASSERT_EQ(values.size(), 5u);
    // Null lengths mark a value that is plain text and needs no codes to run. The empty string
    // counts as such a constant too.
    EXPECT_EQ(values[0]->lengths, nullptr);
    EXPECT_EQ(values[4]->lengths, nullptr);
    EXPECT_NE(values[1]->lengths, nullptr);

    hlv_http_request_t  *r = t.request(0, "/abc");

    // This matches "/abc" against ^/(a)(b) and leaves the captures on the request. Without it
    // "$1-$2" would have nothing to read.
    ASSERT_EQ(hlv_http_core_find_location(r), HLV_OK);

    static const char  *expected[] = { "abc", "aP", "Pxpx_y", "a-b", "" };

    for (hlv_uint_t i = 0; i < values.size(); i++) {
        hlv_str_t  out;

        ASSERT_EQ(hlv_http_complex_value(r, values[i], &out), HLV_OK) << i;
        EXPECT_EQ(hlv_test_http::str(out), expected[i]) << i;
    }

    static const struct {
        const char  *conf;
        const char  *error;
    } bad[] = {
        { "tcv a${pre;", "the closing bracket in \"pre\" variable is missing" },
        { "tcv a$;", "invalid variable name" },
        { "tcv a${};", "invalid variable name" },
        { "tcv a$unknown_one;", "unknown \"unknown_one\" variable" },
    };

    for (const auto &c : bad) {
        // Constructing this fixture empties the shared values vector, which is why the values of
        // the first fixture are evaluated before this loop.
        var_test  u;

        EXPECT_NE(u.load(std::string(c.conf) + "\nserver { }\n"),
                  HLV_CONF_OK) << c.conf;
        EXPECT_NE(u.last().find(c.error), std::string::npos)
            << c.conf << ": " << u.last();
    }
}

TEST(HttpScriptCodes, APointerIntoMovedCodesMovesAlongAndANullOneStays)
{
    hlv_test_log  tl;
    hlv_pool_t   *pool = hlv_create_pool(4096, &tl.log);

    for (bool null_start : { false, true }) {
        /* full, and followed by another allocation: the next push moves it */
        hlv_array_t  *codes = hlv_array_create(pool, 16, 1);
        ASSERT_NE(codes, nullptr);
        ASSERT_NE(hlv_array_push_n(codes, 16), nullptr);
        ASSERT_NE(hlv_palloc(pool, 8), nullptr);

        u_char  *old = static_cast<u_char *>(codes->elts);
        // The pointer is set 4 bytes into the old storage and must end up 4 bytes into the new
        // one. A null pointer must not be shifted by the distance of the move, since null means
        // that there is nothing to follow.
        u_char  *start = null_start ? nullptr : old + 4;

        ASSERT_NE(hlv_http_script_add_code(codes, 8, &start), nullptr);
        ASSERT_NE(codes->elts, old);

        if (null_start) {
            EXPECT_EQ(start, nullptr);
        } else {
            EXPECT_EQ(start, static_cast<u_char *>(codes->elts) + 4);
        }
    }

    hlv_destroy_pool(pool);
}


TEST(HttpVariables, CoreVariablesReadTheRequest)
{
    var_test  t;

    static const struct {
        const char  *name;
        const char  *value;
    } cases[] = {
        /* any case, '-' as '_'; a removed line no longer counts */
        { "http_x_custom_header", "a, b" },
        { "http_cookie", "a=1; b=2; c=3" },
        { "cookie_b", "2" },
        { "cookie_c", "3" },
        { "cookie_d", "(not found)" },
        { "arg_a", "5" },
        { "arg_", "(not found)" },
        { "args", "a=5&x=1" },
        { "is_args", "?" },
        { "status", "009" },
        { "body_bytes_sent", "0" },
        { "bytes_sent", "10" },
        { "content_length", "(not found)" },
        { "host", "example.org" },
        { "sent_http_x_out", "o" },
        { "sent_http_content_length", "(not found)" },
        { "sent_http_connection", "close" },
        { "uri", "/p" },
        { "request_method", "GET" },
        { "pipe", "." },
        { "request_completion", "" },
        { "request_body", "(not found)" },
        { "halvo_version", "1.23.1" },
        { "hostname", "testhost" },
        { "http_user_agent", "(not found)" },
    };

    std::string  conf;

    // The ti directives are written in table order, so indexes[i] belongs to cases[i]. request_id
    // has no fixed value to compare; it goes last and is reached with indexes.back().
    for (const auto &c : cases) {
        conf += std::string("ti ") + c.name + ";\n";
    }

    conf += "ti request_id;\n";

    ASSERT_EQ(t.load(conf + "server { server_name example.org; }\n"),
              HLV_CONF_OK) << t.last();

    hlv_http_request_t  *r = t.request(0, "/p");

    // Three lines of one header are added under two spellings. Setting the hash of the third to 0
    // marks it as removed, so the joined value is "a, b" without "c".
    for (const char *v : { "a", "b", "c" }) {
        hlv_table_elt_t  *h = t.add_header(r, &r->headers_in.headers,
                                           v[0] == 'b' ? "x-CUSTOM-header"
                                                       : "X-Custom-Header",
                                           v);
        if (v[0] == 'c') {
            h->hash = 0;
        }
    }

    hlv_table_elt_t  *c1 = t.add_header(r, &r->headers_in.headers, "Cookie",
                                        "a=1; b=2");
    // Cookie lines are followed through the next pointer from headers_in.cookie, so the two are
    // linked by hand. Without the link $cookie_c, which is only in the second line, would not be
    // found.
    c1->next = t.add_header(r, &r->headers_in.headers, "Cookie", "c=3");
    r->headers_in.cookie = c1;

    t.add_header(r, &r->headers_out.headers, "X-Out", "o");

    hlv_str_set(&r->args, "a=5&x=1");
    hlv_str_set(&r->method_name, "GET");
    // No response status is set on this request, and with HTTP/0.9 $status then reads 009, padded
    // to three digits.
    r->http_version = HLV_HTTP_VERSION_9;
    // Fewer bytes were sent than the header is long, 10 against 50, so the body count would be
    // -40; $body_bytes_sent must give 0 instead. $bytes_sent still gives the plain 10.
    r->connection->sent = 10;
    r->header_size = 50;

    for (hlv_uint_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(t.value(r, indexes[i]), cases[i].value) << cases[i].name;
    }

    /* one id per request, however often it is read */
    std::string  id = t.value(r, indexes.back());

    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Clearing the flag discards the stored value, so the next read has to generate a new id. The
    // difference shows that the earlier id was kept by the request and is not a constant.
    r->variables[indexes.back()].valid = 0;
    EXPECT_NE(t.value(r, indexes.back()), id);

    // This reads the same variable by name and hash, without an index. The name is already in
    // lower case, as the hash lookup needs it.
    hlv_str_t  name = hlv_string("http_x_custom_header");

    hlv_http_variable_value_t  *v = hlv_http_get_variable(r, &name,
                                        hlv_hash_key(name.data, name.len));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string((char *) v->data, v->len), "a, b");
}


/*
 * Runs the loaded rewrite program on r as the rewrite module would; after
 * every code the replacement written so far must fit in what the regex
 * code allocated.  Returns the program's status.
 */
hlv_int_t
run_rewrite(hlv_http_request_t *r)
{
    hlv_http_variable_value_t  stack[4];
    hlv_http_script_engine_t   e;
    size_t                     allocated = 0;

    e.ip = (u_char *) rewrite_codes->elts;
    e.sp = stack;
    e.request = r;
    e.quote = 1;
    e.status = HLV_DECLINED;

    while (*(uintptr_t *) e.ip) {
        // The kind of code is noted before the call because each code moves e.ip forward while it
        // runs.
        bool  start = *(hlv_http_script_code_pt *) e.ip
                      == hlv_http_script_regex_start_code;

        (*(hlv_http_script_code_pt *) e.ip)(&e);

        if (start) {
            // The size is kept apart from e.buf.len, so a later code that changes that field does
            // not change the limit being checked.
            allocated = e.buf.len;
        }

        EXPECT_LE((size_t) (e.pos - e.buf.data), allocated)
            << hlv_test_http::str(r->uri);
    }

    return e.status;
}


/*
 * Overlapping captures, both escaped into the arguments: the buffer sized
 * by the regex code holds both whole.  The replacement is allocated apart
 * from the pool's blocks, so the sanitizer build sees any overrun.
 */
TEST(HttpScript, RewriteBufferHoldsOverlappingEscapedCaptures)
{
    var_test  t;

    ASSERT_EQ(t.load("server { trw ^/(a/(.*))$ /x?p=$1&q=$2; }\n"),
              HLV_CONF_OK) << t.last();
    ASSERT_NE(rewrite_codes, nullptr);

    auto  times = [](const std::string &s, int n) {
        std::string  out;

        while (n--) {
            out += s;
        }

        return out;
    };

    // In the first case each '&' grows from 1 to 3 bytes when escaped, so 40 of them add 80. Both
    // captures contain the same 40, and the growth counts twice: $1 takes 2 + 120 bytes and $2
    // takes 120. A size that added the URI's growth only once would be 80 bytes short. The last
    // two cases differ only in quoted_uri, which decides whether the space becomes %20.
    static const struct {
        std::string  uri;
        bool         quoted;
        std::string  args;
    } cases[] = {
        { "/a/" + times("&", 40), true,
          "p=a/" + times("%26", 40) + "&q=" + times("%26", 40) },
        { "/a/b c", true, "p=a/b%20c&q=b%20c" },
        { "/a/b c", false, "p=a/b c&q=b c" },
    };

    for (const auto &c : cases) {
        hlv_http_request_t  *r = t.request(0, c.uri);

        // Each request gets a small pool of its own, which sends the long replacement to a
        // separate allocation. The pool is destroyed only after the comparisons, because the
        // rewritten URI and arguments may lie in it.
        r->pool = hlv_create_pool(256, &t.conn_log);
        ASSERT_NE(r->pool, nullptr);
        r->quoted_uri = c.quoted;

        EXPECT_EQ(run_rewrite(r), HLV_DECLINED);
        EXPECT_EQ(hlv_test_http::str(r->uri), "/x") << c.uri;
        EXPECT_EQ(hlv_test_http::str(r->args), c.args) << c.uri;

        hlv_destroy_pool(r->pool);
    }
}


/* what a rewrite does to the URI and the arguments */
TEST(HttpScript, RewritesReplaceTheUriAndTheArguments)
{
    static const struct {
        const char  *rewrite;
        const char  *uri, *args;
        const char  *new_uri, *new_args;
        hlv_int_t    status;
    } cases[] = {
        /* without '?' the old arguments go, unless added */
        { "^/old/(.*)$ /new/$1", "/old/x", "a=1", "/new/x", "", HLV_DECLINED },
        { "^/old/(.*)$ /new/$1 add_args", "/old/x", "a=1", "/new/x", "a=1",
          HLV_DECLINED },
        /* with '?' the replacement's arguments replace them or come first */
        { "^/(.*)$ /p?q=$1", "/z", "a=1", "/p", "q=z", HLV_DECLINED },
        { "^/(.*)$ /p?q=$1 add_args", "/z", "a=1", "/p", "q=z&a=1",
          HLV_DECLINED },
        { "^/(.*)$ /p?q=$1 add_args", "/z", "", "/p", "q=z", HLV_DECLINED },
        /* a capture used twice, and a variable, are sized by length codes */
        { "^/(a)$ /$1$1", "/a", "", "/aa", "", HLV_DECLINED },
        { "^/v$ /$pre", "/v", "", "/P", "", HLV_DECLINED },
        /* no match: nothing changes */
        { "^/nomatch$ /other", "/x", "a=1", "/x", "a=1", HLV_DECLINED },
        /* a URI rewritten to nothing ends the request */
        { "^/x(.*)$ $1", "/x", "", "", "", HLV_HTTP_INTERNAL_SERVER_ERROR },
    };

    for (const auto &c : cases) {
        // The new fixture resets rewrite_codes, so each case runs only its own rewrite and not
        // those of the cases before it.
        var_test  t;

        ASSERT_EQ(t.load(std::string("server { trw ") + c.rewrite + "; }\n"),
                  HLV_CONF_OK) << t.last();

        hlv_http_request_t  *r = t.request(0, c.uri);

        r->args.len = strlen(c.args);
        r->args.data = (u_char *) c.args;

        EXPECT_EQ(run_rewrite(r), c.status) << c.rewrite;

        if (c.status != HLV_DECLINED) {
            EXPECT_EQ(t.last(), "the rewritten URI has a zero length")
                << c.rewrite;
            continue;
        }

        EXPECT_EQ(hlv_test_http::str(r->uri), c.new_uri) << c.rewrite;
        EXPECT_EQ(hlv_test_http::str(r->args), c.new_args) << c.rewrite;
        // In this table the URI differs from the original exactly in the cases where the regex
        // matched, so comparing the two strings gives the expected flag.
        EXPECT_EQ((bool) r->uri_changed, strcmp(c.uri, c.new_uri) != 0)
            << c.rewrite;
    }
}


/*
 * File names: the NUL is part of the value, and a name is made absolute
 * against the configuration prefix, when it is read if it begins with a
 * variable, else once at configuration time.
 */
TEST(HttpComplexValues, FileNamesEndInANulAndBecomeAbsolute)
{
    var_test  t;

    ASSERT_EQ(t.load("tcvz rel/x;\ntcvz a/$pre;\ntcvz $pre/x;\ntcvz /abs$pre;\n"
                     "tcv $1;\nserver { }\n"), HLV_CONF_OK) << t.last();

    std::string  prefix((const char *) hlv_cycle->conf_prefix.data,
                         hlv_cycle->conf_prefix.len);

    /* the constant was made absolute and given its NUL at once */
    EXPECT_EQ(values[0]->lengths, nullptr);
    // The length of the constant leaves out its NUL, so it compares equal to the plain path. The
    // values built on a request do count the NUL, as the expected strings below show.
    EXPECT_EQ(hlv_test_http::str(values[0]->value), prefix + "rel/x");

    // The NUL is added with the count-and-character constructor, because a "\0" literal would be
    // taken as an empty C string. The name that starts with "/" gets no prefix. The list begins
    // with the second value, hence the i - 1 in the loop.
    static const std::string  expected[] = {
        prefix + "a/P" + std::string(1, '\0'),
        prefix + "P/x" + std::string(1, '\0'),
        "/absP" + std::string(1, '\0'),
        /* no captures at all: $1 is empty */
        "",
    };

    hlv_http_request_t  *r = t.request(0, "/");

    for (hlv_uint_t i = 1; i < values.size(); i++) {
        hlv_str_t  out;

        ASSERT_EQ(hlv_http_complex_value(r, values[i], &out), HLV_OK) << i;
        EXPECT_EQ(hlv_test_http::str(out), expected[i - 1]) << i;
    }
}


/* a stack program laid out as the rewrite module lays one out */
struct script_program {
    // The storage is aligned for pointers because the codes are written directly into it, so the
    // size of each code must be a multiple of a pointer's. It does not grow or move, so pointers
    // returned by add stay usable; all codes and the closing zero word together have to fit in 512
    // bytes.
    alignas(uintptr_t) u_char  code[512];
    size_t                     len = 0;

    template <typename T>
    T *
    add()
    {
        T  *c = reinterpret_cast<T *>(code + len);

        // The new code starts zeroed, and a zero word is written behind it. The next add
        // overwrites that word, so the program is properly ended after each step without a
        // separate closing call.
        hlv_memzero(c, sizeof(T));
        len += sizeof(T);
        *reinterpret_cast<uintptr_t *>(code + len) = 0;

        return c;
    }

    void
    value(const char *text)
    {
        auto  *v = add<hlv_http_script_value_code_t>();

        v->code = hlv_http_script_value_code;
        v->text_len = strlen(text);
        // Only the address of the text is stored, so the text has to live until the program has
        // run.
        v->text_data = (uintptr_t) text;
    }
};


/* what a one-code test leaves on the stack: "1" true, "" false */
std::string
run_program(hlv_http_request_t *r, script_program &p,
    hlv_http_variable_value_t *stack)
{
    hlv_http_script_engine_t  e;

    e.ip = p.code;
    e.sp = stack;
    e.request = r;
    e.status = HLV_DECLINED;

    while (*(uintptr_t *) e.ip) {
        (*(hlv_http_script_code_pt *) e.ip)(&e);
    }

    // The stack pointer addresses the next free slot, so the result is one below it. If it still
    // equals the start, nothing was left, and sp[-1] must not be read.
    return e.sp > stack ? std::string((char *) e.sp[-1].data, e.sp[-1].len)
                        : "(empty stack)";
}


TEST(HttpScript, ConditionsComparisonsAndFileTests)
{
    var_test  t;

    ASSERT_EQ(t.load("tcv 0;\ntcv \"\";\ntcv 1;\ntcv 00;\nserver { }\n"),
              HLV_CONF_OK) << t.last();

    hlv_http_request_t         *r = t.request(0, "/");
    hlv_http_variable_value_t   stack[4];

    /* if: only "" and exactly "0" skip the block */
    static const struct {
        const char  *value;
        bool         taken;
    } ifs[] = {
        { "", false }, { "0", false }, { "00", true }, { "1", true },
        { "a", true },
    };

    for (const auto &c : ifs) {
        script_program  p;

        p.value(c.value);
        auto  *code = p.add<hlv_http_script_if_code_t>();
        code->code = hlv_http_script_if_code;
        // The offset is counted from the start of the if code and is larger than the whole
        // 512-byte program. The resulting address is only compared and not followed, so the test
        // calls the two codes itself instead of using run_program.
        code->next = 1000;
        size_t  after = p.len;

        hlv_http_script_engine_t  e;

        /* run the two codes alone: the jump leaves the program */
        e.ip = p.code;
        e.sp = stack;
        e.request = r;
        hlv_http_script_value_code(&e);
        hlv_http_script_if_code(&e);

        EXPECT_EQ(e.ip, c.taken ? p.code + after
                              : (u_char *) code + 1000) << c.value;
    }

    /* comparisons */
    static const struct {
        const char  *a, *b;
        bool         equal;
    } cmps[] = {
        { "abc", "abc", true }, { "abc", "abd", false }, { "ab", "abc", false },
        { "", "", true },
    };

    for (const auto &c : cmps) {
        for (bool eq : { true, false }) {
            script_program  p;

            p.value(c.a);
            p.value(c.b);
            // The comparison codes have no fields beyond the function pointer, so a single word is
            // enough.
            p.add<uintptr_t>()[0] = (uintptr_t) (eq
                                        ? hlv_http_script_equal_code
                                        : hlv_http_script_not_equal_code);

            // The expected result is true when the operator agrees with the data: "abc" != "abd"
            // has equal false and eq false, which match, so "1" is expected.
            EXPECT_EQ(run_program(r, p, stack), c.equal == eq ? "1" : "")
                << c.a << (eq ? " = " : " != ") << c.b;
        }
    }

    /* file tests; the path value counts its NUL */
    std::string  dir = t.prefix + "ftest";
    std::string  file = t.write("ftest-f", "");
    std::string  missing = dir + "/none";

    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

    static const struct {
        int          which;     /* 0 dir, 1 file, 2 missing */
        uintptr_t    op;
        const char  *result;
    } files[] = {
        { 0, hlv_http_script_file_exists, "1" },
        { 0, hlv_http_script_file_dir, "1" },
        { 0, hlv_http_script_file_plain, "" },
        { 1, hlv_http_script_file_plain, "1" },
        { 1, hlv_http_script_file_not_dir, "1" },
        { 1, hlv_http_script_file_exec, "" },
        { 2, hlv_http_script_file_exists, "" },
        { 2, hlv_http_script_file_not_plain, "1" },
        { 2, hlv_http_script_file_not_exists, "1" },
    };

    for (const auto &c : files) {
        // All three choices are named strings of the same type, so the reference binds to the
        // string itself and not to a temporary. The pointer from c_str() below therefore stays
        // valid while the program runs.
        const std::string  &path = c.which == 0 ? dir
                                   : c.which == 1 ? file : missing;
        script_program      p;

        auto  *v = p.add<hlv_http_script_value_code_t>();
        v->code = hlv_http_script_value_code;
        v->text_len = path.size() + 1;
        v->text_data = (uintptr_t) path.c_str();

        auto  *fc = p.add<hlv_http_script_file_code_t>();
        fc->code = hlv_http_script_file_code;
        fc->op = c.op;

        EXPECT_EQ(run_program(r, p, stack), c.result)
            << path << " op " << c.op;
    }

    /* predicates: all unset gives OK, one set value declines */
    auto  pred = [&](std::initializer_list<int> which) {
        hlv_array_t  *a = hlv_array_create(t.pool, 4,
                                           sizeof(hlv_http_complex_value_t));
        for (int i : which) {
            *hlv_array_push_type<hlv_http_complex_value_t>(a) = *values[i];
        }
        return a;
    };

    EXPECT_EQ(hlv_http_test_predicates(r, pred({ 0, 1 })), HLV_OK);
    EXPECT_EQ(hlv_http_test_predicates(r, pred({ 0, 3 })), HLV_DECLINED);
    EXPECT_EQ(hlv_http_test_predicates(r, nullptr), HLV_OK);
    EXPECT_EQ(hlv_http_test_required_predicates(r, pred({ 2, 3 })), HLV_OK);
    EXPECT_EQ(hlv_http_test_required_predicates(r, pred({ 2, 0 })),
              HLV_DECLINED);
}


/*
 * The value codes of "set": a value built by a complex value code into
 * the variable's slot, or handed to its setter ($args); a later read
 * pushes what was stored.
 */
TEST(HttpScript, SetStoresValuesAndReadsThemBack)
{
    var_test  t;

    // The sets cover the different paths: x is built from codes and stored in its slot, y is plain
    // text stored in its slot, and args and limit_rate go to their setters. The comparisons come
    // last, so they read what the earlier codes stored.
    ASSERT_EQ(t.load("tset x a$pre;\ntset y lit;\ntset args q=$pre;\n"
                     "tset limit_rate 10k;\ntset limit_rate bad;\n"
                     "tcmp x aP;\ntcmp y lit;\ntcmp x other;\nserver { }\n"),
              HLV_CONF_OK) << t.last();

    hlv_http_request_t  *r = t.request(0, "/");

    hlv_str_set(&r->args, "old=1");
    // The flag is set here so that the check after the run can show that storing new arguments
    // clears it.
    r->valid_unparsed_uri = 1;

    hlv_http_variable_value_t  stack[8];
    hlv_http_script_engine_t   e;

    e.ip = (u_char *) set_codes->elts;
    e.sp = stack;
    e.request = r;
    e.status = HLV_DECLINED;

    /* the null code that ends the program */
    *(uintptr_t *) hlv_array_push_n(set_codes, sizeof(uintptr_t)) = 0;

    while (*(uintptr_t *) e.ip) {
        (*(hlv_http_script_code_pt *) e.ip)(&e);
    }

    EXPECT_EQ(e.status, HLV_DECLINED);
    EXPECT_EQ(t.value(r, indexes[0]), "aP");
    EXPECT_EQ(t.value(r, indexes[1]), "lit");
    EXPECT_EQ(hlv_test_http::str(r->args), "q=P");
    EXPECT_FALSE(r->valid_unparsed_uri);

    /* a size sets the rate; what is not one changes nothing */
    EXPECT_EQ(r->limit_rate, 10240u);
    EXPECT_TRUE(r->limit_rate_set);
    EXPECT_EQ(t.last(), "invalid $limit_rate \"bad\"");

    /* the three comparisons, in order */
    ASSERT_EQ(e.sp - stack, 3);
    EXPECT_EQ(std::string((char *) stack[0].data, stack[0].len), "1");
    EXPECT_EQ(std::string((char *) stack[1].data, stack[1].len), "1");
    EXPECT_EQ(stack[2].len, 0u);

    /* return with an error status and no text only sets the status */
    script_program  p;
    auto           *ret = p.add<hlv_http_script_return_code_t>();

    ret->code = hlv_http_script_return_code;
    ret->status = HLV_HTTP_FORBIDDEN;

    e = {};
    e.ip = p.code;
    e.request = r;
    e.status = HLV_DECLINED;
    // The return code must also leave the instruction pointer on a zero word, because a loop that
    // runs programs stops only there and does not look at the status.
    hlv_http_script_return_code(&e);
    EXPECT_EQ(e.status, HLV_HTTP_FORBIDDEN);
    EXPECT_EQ(*(uintptr_t *) e.ip, 0u);

    /* break after a URI change: the location search is not repeated */
    r->uri_changed = 1;
    r->valid_location = 1;
    hlv_http_script_break_code(&e);
    EXPECT_FALSE(r->uri_changed);
    EXPECT_FALSE(r->valid_location);
}


/*
 * A variable that needs itself ends when the depth budget of 100 is spent,
 * and the budget is whole again afterwards; an index past the table is an
 * alert.
 */
TEST(HttpVariables, CyclesEndAtTheDepthBudget)
{
    var_test  t;

    ASSERT_EQ(t.load("ti self0;\nti self1;\nti pre;\nserver { }\n"),
              HLV_CONF_OK) << t.last();

    // The slots must be filled before the first read. Each then holds the index of the variable
    // whose handler reads it, which closes the cycle.
    self_index[0] = indexes[0];
    self_index[1] = indexes[1];

    hlv_http_request_t  *r = t.request(0, "/");

    for (hlv_uint_t i = 0; i < 2; i++) {
        // The counter starts again for each variable. Exactly 100 calls in the second round as
        // well show that the first failure gave back the whole budget; anything it kept would make
        // the second count smaller.
        self_calls = 0;
        EXPECT_EQ(hlv_http_get_indexed_variable(r, indexes[i]), nullptr);
        EXPECT_EQ(self_calls, 100u) << i;
        EXPECT_EQ(t.last(), "cycle while evaluating variable \"self"
                            + std::to_string(i) + "\"");
    }

    EXPECT_EQ(t.value(r, indexes[2]), "P");

    EXPECT_EQ(hlv_http_get_indexed_variable(r, 1000), nullptr);
    EXPECT_EQ(t.last(), "unknown variable index: 1000");
}

}  // namespace
