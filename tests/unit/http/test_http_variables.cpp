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
    hlv_str_t  *name = (hlv_str_t *) data;

    (void) r;

    v->data = name->data;
    v->len = name->len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return HLV_OK;
}


hlv_int_t
var_preconfiguration(hlv_conf_t *cf)
{
    static const struct {
        const char          *name;
        hlv_uint_t           flags;
        hlv_http_get_variable_pt  get;
        const char          *value;
    } vars[] = {
        { "pre", 0, get_fixed, "P" },
        { "px_", HLV_HTTP_VAR_PREFIX, get_name, nullptr },
        { "px_weak", HLV_HTTP_VAR_CHANGEABLE|HLV_HTTP_VAR_WEAK, get_fixed,
          "W" },
        { "px_strong", 0, get_fixed, "S" },
    };

    for (const auto &d : vars) {
        hlv_str_t             name = { strlen(d.name), (u_char *) d.name };
        hlv_http_variable_t  *v = hlv_http_add_variable(cf, &name, d.flags);

        if (v == NULL) {
            return HLV_ERROR;
        }

        v->get_handler = d.get;
        v->data = (uintptr_t) d.value;
    }

    return HLV_OK;
}


std::vector<hlv_int_t>                   indexes;
std::vector<hlv_http_complex_value_t *>  values;
std::vector<hlv_http_variable_t *>       added;


/* tv NAME FLAGS: registers a variable with a fixed value "D" */
char *
var_add(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                 *value = hlv_array_elts<hlv_str_t>(cf->args);
    hlv_http_variable_t  *v;

    (void) cmd;
    (void) conf;

    v = hlv_http_add_variable(cf, &value[1],
                              hlv_atoi(value[2].data, value[2].len));
    if (v == NULL) {
        return HLV_CONF_ERROR;
    }

    if (v->get_handler == NULL) {
        v->get_handler = get_fixed;
        v->data = (uintptr_t) "D";
    }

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

    hlv_int_t  index = hlv_http_get_variable_index(cf, &value[1]);

    if (index == HLV_ERROR) {
        return HLV_CONF_ERROR;
    }

    indexes.push_back(index);

    return HLV_CONF_OK;
}


/* tcv VALUE: a complex value */
char *
var_cv(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto                              *value = hlv_array_elts<hlv_str_t>(
                                                   cf->args);
    hlv_http_compile_complex_value_t   ccv;
    auto                              *cv = hlv_pcalloc_type<
                                                hlv_http_complex_value_t>(
                                                cf->pool);

    (void) cmd;
    (void) conf;

    hlv_memzero(&ccv, sizeof(hlv_http_compile_complex_value_t));
    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = cv;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    values.push_back(cv);

    return HLV_CONF_OK;
}


hlv_command_t  var_commands[] = {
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
    var_preconfiguration, NULL, NULL, NULL, NULL, NULL, NULL, NULL
};

hlv_module_t  var_module = {
    HLV_MODULE_V1,
    &var_module_ctx,
    var_commands,
    HLV_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    HLV_MODULE_V1_PADDING
};


struct var_test : hlv_test_http {
    var_test()
    {
        indexes.clear();
        values.clear();
        added.clear();
        EXPECT_EQ(add(&var_module, "test_var_module"), HLV_OK);
    }

    /* what the indexed variable reads on a request */
    std::string
    value(hlv_http_request_t *r, hlv_int_t index)
    {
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

    ASSERT_EQ(t.load("tcv abc;\n"
                     "tcv a$pre;\n"
                     "tcv ${pre}x$px_y;\n"
                     "tcv $1-$2;\n"
                     "tcv \"\";\n"
                     "server { location ~ ^/(a)(b) { } }\n"), HLV_CONF_OK)
        << t.last();

    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0]->lengths, nullptr);
    EXPECT_EQ(values[4]->lengths, nullptr);
    EXPECT_NE(values[1]->lengths, nullptr);

    hlv_http_request_t  *r = t.request(0, "/abc");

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

}  // namespace
